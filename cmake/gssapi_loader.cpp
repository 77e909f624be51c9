// libgit2 is linked from its archive, but it calls GSSAPI for Kerberos
// ("Negotiate") authentication over HTTP, and the Kerberos libraries come as
// shared objects only: seven of them, loaded before main by every command
// although only a fetch from a Kerberos-protected remote uses them. The calls
// libgit2 makes are defined here and forwarded to libgssapi_krb5, opened on
// the first call; without it they fail as GSSAPI does when no mechanism is
// available.

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// The GSSAPI types as the MIT library defines them (the development
// headers need not be installed to build this).
using OM_uint32 = std::uint32_t;
struct gss_name_struct;
struct gss_ctx_id_struct;
struct gss_cred_id_struct;
struct gss_channel_bindings_struct;
using gss_name_t = gss_name_struct*;
using gss_ctx_id_t = gss_ctx_id_struct*;
using gss_cred_id_t = gss_cred_id_struct*;
using gss_channel_bindings_t = gss_channel_bindings_struct*;
struct gss_OID_desc {
  OM_uint32 length;
  void* elements;
};
using gss_OID = gss_OID_desc*;
struct gss_OID_set_desc {
  std::size_t count;
  gss_OID elements;
};
using gss_OID_set = gss_OID_set_desc*;
struct gss_buffer_desc {
  std::size_t length;
  void* value;
};
using gss_buffer_t = gss_buffer_desc*;

OM_uint32 gss_init_sec_context(OM_uint32*, gss_cred_id_t, gss_ctx_id_t*, gss_name_t, gss_OID, OM_uint32, OM_uint32,
                               gss_channel_bindings_t, gss_buffer_t, gss_OID*, gss_buffer_t, OM_uint32*, OM_uint32*);
OM_uint32 gss_import_name(OM_uint32*, gss_buffer_t, gss_OID, gss_name_t*);
OM_uint32 gss_release_buffer(OM_uint32*, gss_buffer_t);
OM_uint32 gss_release_name(OM_uint32*, gss_name_t*);
OM_uint32 gss_delete_sec_context(OM_uint32*, gss_ctx_id_t*, gss_buffer_t);
OM_uint32 gss_display_status(OM_uint32*, OM_uint32, int, gss_OID, OM_uint32*, gss_buffer_t);
OM_uint32 gss_indicate_mechs(OM_uint32*, gss_OID_set*);
OM_uint32 gss_release_oid_set(OM_uint32*, gss_OID_set*);

}  // extern "C"

namespace {

// GSS_S_FAILURE: what every call answers when the library is missing.
constexpr OM_uint32 kFailure = 13u << 16;

struct Gss {
  bool loaded = false;
  decltype(&gss_init_sec_context) init_sec_context = nullptr;
  decltype(&gss_import_name) import_name = nullptr;
  decltype(&gss_release_buffer) release_buffer = nullptr;
  decltype(&gss_release_name) release_name = nullptr;
  decltype(&gss_delete_sec_context) delete_sec_context = nullptr;
  decltype(&gss_display_status) display_status = nullptr;
  decltype(&gss_indicate_mechs) indicate_mechs = nullptr;
  decltype(&gss_release_oid_set) release_oid_set = nullptr;
};

template <class F>
bool bind(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

const Gss& gss() {
  static const Gss lib = [] {
    Gss g;
    void* handle = ::dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return g;
    g.loaded = bind(handle, g.init_sec_context, "gss_init_sec_context") &&
               bind(handle, g.import_name, "gss_import_name") &&
               bind(handle, g.release_buffer, "gss_release_buffer") &&
               bind(handle, g.release_name, "gss_release_name") &&
               bind(handle, g.delete_sec_context, "gss_delete_sec_context") &&
               bind(handle, g.display_status, "gss_display_status") &&
               bind(handle, g.indicate_mechs, "gss_indicate_mechs") &&
               bind(handle, g.release_oid_set, "gss_release_oid_set");
    return g;
  }();
  return lib;
}

OM_uint32 missing(OM_uint32* minor) {
  if (minor != nullptr) *minor = 0;
  return kFailure;
}

// 1.2.840.113554.1.2.1.4, the host-based service name type; the library
// compares name types by value.
gss_OID_desc host_based_service{10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

}  // namespace

extern "C" {

gss_OID GSS_C_NT_HOSTBASED_SERVICE = &host_based_service;

OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t cred, gss_ctx_id_t* ctx, gss_name_t target,
                               gss_OID mech, OM_uint32 flags, OM_uint32 time_req, gss_channel_bindings_t bindings,
                               gss_buffer_t input, gss_OID* actual_mech, gss_buffer_t output, OM_uint32* ret_flags,
                               OM_uint32* time_rec) {
  if (!gss().loaded) return missing(minor);
  return gss().init_sec_context(minor, cred, ctx, target, mech, flags, time_req, bindings, input, actual_mech, output,
                                ret_flags, time_rec);
}

OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t name, gss_OID type, gss_name_t* out) {
  return gss().loaded ? gss().import_name(minor, name, type, out) : missing(minor);
}

OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer) {
  return gss().loaded ? gss().release_buffer(minor, buffer) : missing(minor);
}

OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) {
  return gss().loaded ? gss().release_name(minor, name) : missing(minor);
}

OM_uint32 gss_delete_sec_context(OM_uint32* minor, gss_ctx_id_t* ctx, gss_buffer_t output) {
  return gss().loaded ? gss().delete_sec_context(minor, ctx, output) : missing(minor);
}

OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int type, gss_OID mech, OM_uint32* context,
                             gss_buffer_t text) {
  return gss().loaded ? gss().display_status(minor, status, type, mech, context, text) : missing(minor);
}

OM_uint32 gss_indicate_mechs(OM_uint32* minor, gss_OID_set* mechs) {
  return gss().loaded ? gss().indicate_mechs(minor, mechs) : missing(minor);
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set) {
  return gss().loaded ? gss().release_oid_set(minor, set) : missing(minor);
}

}  // extern "C"
