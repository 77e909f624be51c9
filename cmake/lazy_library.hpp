#pragma once

// A shared library opened on the first call that needs it, for the loaders
// that stand in for a library's symbols (crypto_loader.cpp, ssh2_loader.cpp).

#include <dlfcn.h>

#include <cstdio>

namespace dadid::lazy {

// Opens `soname`; on failure says which Debian package provides it and
// answers null, so each call then answers as the library would without it.
inline void* open(const char* soname, const char* package) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) std::fprintf(stderr, "cannot load %s (package %s): %s\n", soname, package, ::dlerror());
  return h;
}

// `name` in the library at `handle`, or null when either is missing.
template <class F>
F resolve(void* handle, const char* name) {
  return handle == nullptr ? nullptr : reinterpret_cast<F>(::dlsym(handle, name));
}

}  // namespace dadid::lazy
