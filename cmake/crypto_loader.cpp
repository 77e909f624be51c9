// The model server's libcrypto calls (digests of downloaded files and
// adapters, random ids; its tests' one-shot digests too), defined here and forwarded to libcrypto, opened on
// the first call. Linked from its archive, libcrypto's method and name
// tables were most of the relocations the loader applies at every start,
// though no command calls it before serving or downloading.

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Crypto {
  bool loaded = false;
  decltype(&EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&EVP_DigestInit_ex) digest_init_ex = nullptr;
  decltype(&EVP_DigestUpdate) digest_update = nullptr;
  decltype(&EVP_DigestFinal_ex) digest_final_ex = nullptr;
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_sha1) sha1 = nullptr;
  decltype(&RAND_bytes) rand_bytes = nullptr;
};

template <class F>
bool bind(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

// The runtime name of the OpenSSL 3 these headers belong to.
const Crypto& crypto() {
  static const Crypto lib = [] {
    Crypto c;
    void* h = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return c;
    c.loaded = bind(h, c.md_ctx_new, "EVP_MD_CTX_new") && bind(h, c.md_ctx_free, "EVP_MD_CTX_free") &&
               bind(h, c.digest_init_ex, "EVP_DigestInit_ex") && bind(h, c.digest_update, "EVP_DigestUpdate") &&
               bind(h, c.digest_final_ex, "EVP_DigestFinal_ex") && bind(h, c.digest, "EVP_Digest") &&
               bind(h, c.sha256, "EVP_sha256") &&
               bind(h, c.sha1, "EVP_sha1") && bind(h, c.rand_bytes, "RAND_bytes");
    return c;
  }();
  return lib;
}

// The digest callers take success for granted, so a digest without the
// library stops the program with the reason rather than hash garbage.
const Crypto& digests() {
  if (!crypto().loaded) {
    std::fputs("cannot load libcrypto.so.3 (package libssl3): needed to hash files\n", stderr);
    std::abort();
  }
  return crypto();
}

}  // namespace

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new() { return digests().md_ctx_new(); }

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  if (ctx != nullptr) digests().md_ctx_free(ctx);
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return digests().digest_init_ex(ctx, type, impl);
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t n) { return digests().digest_update(ctx, data, n); }

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  return digests().digest_final_ex(ctx, md, size);
}

int EVP_Digest(const void* data, size_t n, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl) {
  return digests().digest(data, n, md, size, type, impl);
}

const EVP_MD* EVP_sha256() { return digests().sha256(); }

const EVP_MD* EVP_sha1() { return digests().sha1(); }

// Failure is an answer callers handle.
int RAND_bytes(unsigned char* buf, int num) { return crypto().loaded ? crypto().rand_bytes(buf, num) : 0; }

}  // extern "C"
