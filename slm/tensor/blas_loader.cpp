// The BLAS calls of this program and its benchmarks, defined here and
// forwarded to the library's own, looked up once on first use (see blas.hpp).

#include <cblas.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "slm/tensor/blas.hpp"

namespace qx_slm::tensor {
namespace {

// OpenBLAS by its own name first, then whatever Debian's alternatives make
// the system BLAS (OpenBLAS too, by default).
constexpr const char* kLibraries[] = {"libopenblas.so.0", "libblas.so.3"};

struct Blas {
  void* handle = nullptr;
  std::string error;  // empty when every required call was found
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&cblas_sgemv) sgemv = nullptr;
  // OpenBLAS's own; another BLAS has no thread count to set.
  decltype(&openblas_set_num_threads) set_num_threads = nullptr;
};

template <class F>
bool bind(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

Blas open(std::span<const char* const> names) {
  Blas b;
  std::string tried;
  const char* opened = nullptr;
  for (const char* name : names) {
    if ((b.handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) {
      opened = name;
      break;
    }
    const char* why = ::dlerror();
    tried += std::string(tried.empty() ? "" : "; ") + (why ? why : name);
  }
  if (b.handle == nullptr) {
    b.error = "cannot load the BLAS library (OpenBLAS, package libopenblas0): " + tried;
    return b;
  }
  for (auto [ok, symbol] : {std::pair{bind(b.handle, b.sgemm, "cblas_sgemm"), "cblas_sgemm"},
                            std::pair{bind(b.handle, b.sgemv, "cblas_sgemv"), "cblas_sgemv"}}) {
    if (!ok) {
      b.error = std::string("the BLAS library ") + opened + " has no " + symbol;
      return b;
    }
  }
  bind(b.handle, b.set_num_threads, "openblas_set_num_threads");
  return b;
}

const Blas& blas() {
  static const Blas lib = open(kLibraries);
  return lib;
}

// A direct call with no library to forward to: nothing sound to return.
[[noreturn]] void missing() {
  std::fprintf(stderr, "%s\n", blas().error.c_str());
  std::abort();
}

}  // namespace

Result<void> blas_ready() {
  if (!blas().error.empty()) return std::unexpected(Error(blas().error));
  return {};
}

Result<void> probe_blas(std::span<const char* const> names) {
  Blas b = open(names);
  if (b.handle != nullptr) ::dlclose(b.handle);
  if (!b.error.empty()) return std::unexpected(Error(b.error));
  return {};
}

}  // namespace qx_slm::tensor

using qx_slm::tensor::blas;
using qx_slm::tensor::missing;

extern "C" {

void cblas_sgemm(const enum CBLAS_ORDER order, const enum CBLAS_TRANSPOSE trans_a,
                 const enum CBLAS_TRANSPOSE trans_b, const blasint m, const blasint n, const blasint k,
                 const float alpha, const float* a, const blasint lda, const float* b, const blasint ldb,
                 const float beta, float* c, const blasint ldc) {
  if (!blas().error.empty()) missing();
  blas().sgemm(order, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void cblas_sgemv(const enum CBLAS_ORDER order, const enum CBLAS_TRANSPOSE trans, const blasint m, const blasint n,
                 const float alpha, const float* a, const blasint lda, const float* x, const blasint incx,
                 const float beta, float* y, const blasint incy) {
  if (!blas().error.empty()) missing();
  blas().sgemv(order, trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

void openblas_set_num_threads(int num_threads) {
  if (blas().set_num_threads) blas().set_num_threads(num_threads);
}

}  // extern "C"
