// The libcrypto calls of both programs (digests, random bytes, the daemon's
// artifact cipher), defined here and forwarded to libcrypto, opened on the
// first call. Linked from its archive, libcrypto's method and name tables
// were the largest block of relocations the loader applies at every start,
// though `--help`, `validate-config` and the MCP server's start call none.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "lazy_library.hpp"

namespace {

// The runtime name of the OpenSSL 3 these headers belong to. libssh2,
// itself opened on first use, links the same object, so both share it.
void* library() {
  static void* const handle = dadid::lazy::open("libcrypto.so.3", "libssl3");
  return handle;
}

template <class F>
F resolve(const char* name) {
  return dadid::lazy::resolve<F>(library(), name);
}

// The digest callers take success for granted, so a digest without the
// library stops the program with the reason rather than hash garbage.
template <class F>
F required(F fn, const char* name) {
  if (fn == nullptr) {
    std::fprintf(stderr, "libcrypto.so.3 has no %s: needed to hash data\n", name);
    std::abort();
  }
  return fn;
}

}  // namespace

// Each entry point looks its function up once.
#define DADID_CRYPTO(name) static const auto real = resolve<decltype(&name)>(#name)
#define DADID_CRYPTO_REQUIRED(name) static const auto real = required(resolve<decltype(&name)>(#name), #name)

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new() {
  DADID_CRYPTO_REQUIRED(EVP_MD_CTX_new);
  return real();
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  if (ctx == nullptr) return;
  DADID_CRYPTO_REQUIRED(EVP_MD_CTX_free);
  real(ctx);
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  DADID_CRYPTO_REQUIRED(EVP_DigestInit_ex);
  return real(ctx, type, impl);
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t n) {
  DADID_CRYPTO_REQUIRED(EVP_DigestUpdate);
  return real(ctx, data, n);
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  DADID_CRYPTO_REQUIRED(EVP_DigestFinal_ex);
  return real(ctx, md, size);
}

int EVP_Digest(const void* data, size_t n, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl) {
  DADID_CRYPTO_REQUIRED(EVP_Digest);
  return real(data, n, md, size, type, impl);
}

const EVP_MD* EVP_sha1() {
  DADID_CRYPTO_REQUIRED(EVP_sha1);
  return real();
}

const EVP_MD* EVP_sha256() {
  DADID_CRYPTO_REQUIRED(EVP_sha256);
  return real();
}

const EVP_MD* EVP_sha384() {
  DADID_CRYPTO_REQUIRED(EVP_sha384);
  return real();
}

unsigned char* SHA256(const unsigned char* data, size_t n, unsigned char* md) {
  DADID_CRYPTO_REQUIRED(SHA256);
  return real(data, n, md);
}

// Failure is an answer callers handle, from here down.
int RAND_bytes(unsigned char* buf, int num) {
  DADID_CRYPTO(RAND_bytes);
  return real == nullptr ? 0 : real(buf, num);
}

const EVP_CIPHER* EVP_chacha20_poly1305() {
  DADID_CRYPTO(EVP_chacha20_poly1305);
  return real == nullptr ? nullptr : real();
}

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new() {
  DADID_CRYPTO(EVP_CIPHER_CTX_new);
  return real == nullptr ? nullptr : real();
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx) {
  if (ctx == nullptr) return;
  DADID_CRYPTO(EVP_CIPHER_CTX_free);
  if (real != nullptr) real(ctx);
}

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  DADID_CRYPTO(EVP_CIPHER_CTX_ctrl);
  return real == nullptr ? 0 : real(ctx, type, arg, ptr);
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  DADID_CRYPTO(EVP_EncryptInit_ex);
  return real == nullptr ? 0 : real(ctx, type, impl, key, iv);
}

int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  DADID_CRYPTO(EVP_EncryptUpdate);
  return real == nullptr ? 0 : real(ctx, out, outl, in, inl);
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  DADID_CRYPTO(EVP_EncryptFinal_ex);
  return real == nullptr ? 0 : real(ctx, out, outl);
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  DADID_CRYPTO(EVP_DecryptInit_ex);
  return real == nullptr ? 0 : real(ctx, type, impl, key, iv);
}

int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  DADID_CRYPTO(EVP_DecryptUpdate);
  return real == nullptr ? 0 : real(ctx, out, outl, in, inl);
}

int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  DADID_CRYPTO(EVP_DecryptFinal_ex);
  return real == nullptr ? 0 : real(ctx, out, outl);
}

unsigned long ERR_get_error() {
  DADID_CRYPTO(ERR_get_error);
  return real == nullptr ? 0 : real();
}

void ERR_clear_error() {
  DADID_CRYPTO(ERR_clear_error);
  if (real != nullptr) real();
}

void ERR_error_string_n(unsigned long code, char* buf, size_t len) {
  DADID_CRYPTO(ERR_error_string_n);
  if (real != nullptr) {
    real(code, buf, len);
  } else if (len > 0) {
    buf[0] = '\0';
  }
}

}  // extern "C"
