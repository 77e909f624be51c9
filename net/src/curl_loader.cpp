// libcurl is opened on first use rather than linked: with its TLS, Kerberos,
// LDAP, RTMP and SSH libraries it is about twenty shared objects, and most
// commands of both programs never make an outgoing request, yet would load
// and relocate them all before main. The calls this code makes are defined
// here and forwarded to the library's own, looked up once.

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <initializer_list>

namespace {

struct Curl {
  bool loaded = false;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
};

template <class F>
bool bind(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

// The library, loaded once; `loaded` is false when it or one of its
// functions is missing, and every call then fails as libcurl's own do when
// it cannot start.
const Curl& curl() {
  static const Curl lib = [] {
    Curl c;
    void* handle = nullptr;
    // The runtime name of the development library this was built against
    // first (the OpenSSL build), then the other builds Debian ships.
    for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl-nss.so.4", "libcurl.so"}) {
      if ((handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    }
    if (handle == nullptr) return c;
    c.loaded = bind(handle, c.global_init, "curl_global_init") && bind(handle, c.free, "curl_free") &&
               bind(handle, c.easy_init, "curl_easy_init") && bind(handle, c.easy_cleanup, "curl_easy_cleanup") &&
               bind(handle, c.easy_reset, "curl_easy_reset") && bind(handle, c.easy_perform, "curl_easy_perform") &&
               bind(handle, c.easy_setopt, "curl_easy_setopt") && bind(handle, c.easy_getinfo, "curl_easy_getinfo") &&
               bind(handle, c.easy_strerror, "curl_easy_strerror") && bind(handle, c.multi_init, "curl_multi_init") &&
               bind(handle, c.multi_cleanup, "curl_multi_cleanup") &&
               bind(handle, c.multi_add_handle, "curl_multi_add_handle") &&
               bind(handle, c.multi_remove_handle, "curl_multi_remove_handle") &&
               bind(handle, c.multi_perform, "curl_multi_perform") && bind(handle, c.multi_poll, "curl_multi_poll") &&
               bind(handle, c.multi_info_read, "curl_multi_info_read") &&
               bind(handle, c.slist_append, "curl_slist_append") &&
               bind(handle, c.slist_free_all, "curl_slist_free_all") && bind(handle, c.url, "curl_url") &&
               bind(handle, c.url_cleanup, "curl_url_cleanup") && bind(handle, c.url_get, "curl_url_get") &&
               bind(handle, c.url_set, "curl_url_set");
    return c;
  }();
  return lib;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  if (curl().loaded) curl().free(p);
}

CURL* curl_easy_init() { return curl().loaded ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
  if (curl().loaded) curl().easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  if (curl().loaded) curl().easy_reset(h);
}

CURLcode curl_easy_perform(CURL* h) { return curl().loaded ? curl().easy_perform(h) : CURLE_FAILED_INIT; }

// The one argument after the option, passed on as the type the option's
// number range gives it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode out = CURLE_OK;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    out = curl().easy_setopt(h, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    out = curl().easy_setopt(h, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Fn = void (*)();
    out = curl().easy_setopt(h, option, va_arg(args, Fn));
  } else if (option < CURLOPTTYPE_BLOB) {
    out = curl().easy_setopt(h, option, va_arg(args, curl_off_t));
  } else {
    out = curl().easy_setopt(h, option, va_arg(args, void*));
  }
  va_end(args);
  return out;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* where = va_arg(args, void*);
  va_end(args);
  return curl().easy_getinfo(h, info, where);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().loaded ? curl().easy_strerror(code) : "libcurl could not be loaded";
}

CURLM* curl_multi_init() { return curl().loaded ? curl().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* m) { return curl().loaded ? curl().multi_cleanup(m) : CURLM_INTERNAL_ERROR; }

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return curl().loaded ? curl().multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return curl().loaded ? curl().multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return curl().loaded ? curl().multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  return curl().loaded ? curl().multi_poll(m, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* msgs_in_queue) {
  return curl().loaded ? curl().multi_info_read(m, msgs_in_queue) : nullptr;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return curl().loaded ? curl().slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (curl().loaded) curl().slist_free_all(list);
}

CURLU* curl_url() { return curl().loaded ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
  if (curl().loaded) curl().url_cleanup(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return curl().loaded ? curl().url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return curl().loaded ? curl().url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
