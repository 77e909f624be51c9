// libgit2 is linked from its archive and calls libssh2 for SSH remotes;
// linked from its archive too, libssh2 brought all of libcrypto's tables
// into every start. The calls libgit2 makes are defined here and forwarded
// to libssh2.so.1, opened on the first one; without it they fail as libssh2
// does for a session it could not create.

#include <libssh2.h>

#include <atomic>
#include <mutex>

#include "lazy_library.hpp"

namespace {

// What a call answers without the library. A session, agent or host list
// cannot exist then (their constructors answer null), so this is reached
// only through a caller's mistake.
constexpr int kMissing = LIBSSH2_ERROR_BAD_USE;

// The library is opened once, by the first thread to get here, and stays open for the life of the
// process, because the pointers resolve() hands out lead into it. A failed open is kept as null in
// the same way, so the message about the package is printed once and the open is not tried again.
void *library() {
  static void *const handle = dadid::lazy::open("libssh2.so.1", "libssh2-1");
  return handle;
}

// Looks `name` up through the library's own handle. A search of the whole process could find the
// function of that name defined below, which would then call itself without end.
template <class F>
F resolve(const char *name) {
  return dadid::lazy::resolve<F>(library(), name);
}

// libgit2 calls libssh2_init when it starts, SSH or not; the library's own
// initialisation waits for the first call that needs it, and runs again
// after libssh2_exit if libgit2 is started again.
std::mutex state_mutex;
// The flags of the latest libssh2_init call, guarded by state_mutex and held until ready() passes
// them to the real one.
int init_flags = 0;
// True from a successful real initialisation until the next libssh2_exit. It changes only with
// state_mutex held, and is atomic so that ready() can test it without the lock.
std::atomic<bool> initialised{false};

// Tells whether calls may be forwarded, initialising the library if that has not happened since
// the last exit. When two threads arrive together, both can find the flag false; the first to get
// the mutex calls real_init, and the second looks again under the mutex, finds the flag set and
// skips it.
bool ready() {
  // The acquire pairs with the release store below: a thread that sees true here also sees
  // everything real_init set up on another thread.
  if (initialised.load(std::memory_order_acquire)) return true;
  static const auto real_init = resolve<decltype(&libssh2_init)>("libssh2_init");
  if (real_init == nullptr) return false;
  std::lock_guard lock(state_mutex);
  if (!initialised.load(std::memory_order_relaxed)) {
    // The flag stays false after a failed initialisation, so the next forwarded call tries again.
    // A missing library is final by contrast, since its null pointer is kept.
    if (real_init(init_flags) != 0) return false;
    initialised.store(true, std::memory_order_release);
  }
  return true;
}

}  // namespace

// Declares `real`, the pointer a wrapper calls, or null when it must give its own answer. The name
// serves both as the type, taken from the header's declaration, and as the text looked up, so the
// two cannot drift apart. `fn` is a static of the wrapper it is expanded in, so each symbol is
// looked up once. ready() runs on every call, because libssh2_exit may have undone the
// initialisation in between. A library that loads but lacks one symbol fails in that one wrapper
// alone.
#define DADID_SSH2(name)                                  \
  static const auto fn = resolve<decltype(&name)>(#name); \
  const auto real = ready() ? fn : nullptr

extern "C" {

// Answers success without opening the library, so libgit2 starts even where it is not installed;
// the failure shows at the first session instead. Called while the library is already initialised,
// it only changes the flags for the next initialisation after an exit.
int libssh2_init(int flags) {
  std::lock_guard lock(state_mutex);
  init_flags = flags;
  return 0;
}

// Returns early when no call has initialised the library, so a program that never used SSH does
// not load it just to shut it down. The mutex is held until the flag is cleared, so ready() cannot
// start a new initialisation while the real exit is still running.
void libssh2_exit(void) {
  std::lock_guard lock(state_mutex);
  if (!initialised.load(std::memory_order_relaxed)) return;
  static const auto real_exit = resolve<decltype(&libssh2_exit)>("libssh2_exit");
  if (real_exit != nullptr) real_exit();
  initialised.store(false, std::memory_order_release);
}

int libssh2_agent_connect(LIBSSH2_AGENT *agent) {
  DADID_SSH2(libssh2_agent_connect);
  return real == nullptr ? kMissing : real(agent);
}

int libssh2_agent_disconnect(LIBSSH2_AGENT *agent) {
  DADID_SSH2(libssh2_agent_disconnect);
  return real == nullptr ? kMissing : real(agent);
}

void libssh2_agent_free(LIBSSH2_AGENT *agent) {
  DADID_SSH2(libssh2_agent_free);
  if (real != nullptr) real(agent);
}

// libssh2 answers 0 for an identity found, 1 at the end of the list and a negative code for an
// error, so kMissing is not mistaken for the end. `store` is left untouched then.
int libssh2_agent_get_identity(LIBSSH2_AGENT *agent, struct libssh2_agent_publickey **store,
                               struct libssh2_agent_publickey *prev) {
  DADID_SSH2(libssh2_agent_get_identity);
  return real == nullptr ? kMissing : real(agent, store, prev);
}

LIBSSH2_AGENT *libssh2_agent_init(LIBSSH2_SESSION *session) {
  DADID_SSH2(libssh2_agent_init);
  return real == nullptr ? nullptr : real(session);
}

int libssh2_agent_list_identities(LIBSSH2_AGENT *agent) {
  DADID_SSH2(libssh2_agent_list_identities);
  return real == nullptr ? kMissing : real(agent);
}

int libssh2_agent_userauth(LIBSSH2_AGENT *agent, const char *username, struct libssh2_agent_publickey *identity) {
  DADID_SSH2(libssh2_agent_userauth);
  return real == nullptr ? kMissing : real(agent, username, identity);
}

int libssh2_channel_close(LIBSSH2_CHANNEL *channel) {
  DADID_SSH2(libssh2_channel_close);
  return real == nullptr ? kMissing : real(channel);
}

int libssh2_channel_free(LIBSSH2_CHANNEL *channel) {
  DADID_SSH2(libssh2_channel_free);
  return real == nullptr ? kMissing : real(channel);
}

LIBSSH2_CHANNEL *libssh2_channel_open_ex(LIBSSH2_SESSION *session, const char *channel_type,
                                         unsigned int channel_type_len, unsigned int window_size,
                                         unsigned int packet_size, const char *message, unsigned int message_len) {
  DADID_SSH2(libssh2_channel_open_ex);
  return real == nullptr
             ? nullptr
             : real(session, channel_type, channel_type_len, window_size, packet_size, message, message_len);
}

int libssh2_channel_process_startup(LIBSSH2_CHANNEL *channel, const char *request, unsigned int request_len,
                                    const char *message, unsigned int message_len) {
  DADID_SSH2(libssh2_channel_process_startup);
  return real == nullptr ? kMissing : real(channel, request, request_len, message, message_len);
}

// The shorter libssh2_channel_read is a macro in libssh2.h that expands to this call with stream
// 0, so this is the symbol to define; the same holds for the other _ex functions here. A negative
// answer matters: 0 would read as no data rather than as an error.
ssize_t libssh2_channel_read_ex(LIBSSH2_CHANNEL *channel, int stream_id, char *buf, size_t buflen) {
  DADID_SSH2(libssh2_channel_read_ex);
  return real == nullptr ? kMissing : real(channel, stream_id, buf, buflen);
}

void libssh2_channel_set_blocking(LIBSSH2_CHANNEL *channel, int blocking) {
  DADID_SSH2(libssh2_channel_set_blocking);
  if (real != nullptr) real(channel, blocking);
}

ssize_t libssh2_channel_write_ex(LIBSSH2_CHANNEL *channel, int stream_id, const char *buf, size_t buflen) {
  DADID_SSH2(libssh2_channel_write_ex);
  return real == nullptr ? kMissing : real(channel, stream_id, buf, buflen);
}

const char *libssh2_hostkey_hash(LIBSSH2_SESSION *session, int hash_type) {
  DADID_SSH2(libssh2_hostkey_hash);
  return real == nullptr ? nullptr : real(session, hash_type);
}

// The check results of libssh2 run from 0, a match, to 3, a failure. kMissing is negative, so it
// cannot be taken for a matching host key.
int libssh2_knownhost_checkp(LIBSSH2_KNOWNHOSTS *hosts, const char *host, int port, const char *key, size_t keylen,
                             int typemask, struct libssh2_knownhost **knownhost) {
  DADID_SSH2(libssh2_knownhost_checkp);
  return real == nullptr ? kMissing : real(hosts, host, port, key, keylen, typemask, knownhost);
}

void libssh2_knownhost_free(LIBSSH2_KNOWNHOSTS *hosts) {
  DADID_SSH2(libssh2_knownhost_free);
  if (real != nullptr) real(hosts);
}

LIBSSH2_KNOWNHOSTS *libssh2_knownhost_init(LIBSSH2_SESSION *session) {
  DADID_SSH2(libssh2_knownhost_init);
  return real == nullptr ? nullptr : real(session);
}

// On success the answer is the number of hosts read, which may be 0; the negative kMissing stays
// distinct from an empty file.
int libssh2_knownhost_readfile(LIBSSH2_KNOWNHOSTS *hosts, const char *filename, int type) {
  DADID_SSH2(libssh2_knownhost_readfile);
  return real == nullptr ? kMissing : real(hosts, filename, type);
}

void **libssh2_session_abstract(LIBSSH2_SESSION *session) {
  DADID_SSH2(libssh2_session_abstract);
  return real == nullptr ? nullptr : real(session);
}

int libssh2_session_disconnect_ex(LIBSSH2_SESSION *session, int reason, const char *description, const char *lang) {
  DADID_SSH2(libssh2_session_disconnect_ex);
  return real == nullptr ? kMissing : real(session, reason, description, lang);
}

int libssh2_session_free(LIBSSH2_SESSION *session) {
  DADID_SSH2(libssh2_session_free);
  return real == nullptr ? kMissing : real(session);
}

int libssh2_session_handshake(LIBSSH2_SESSION *session, libssh2_socket_t sock) {
  DADID_SSH2(libssh2_session_handshake);
  return real == nullptr ? kMissing : real(session, sock);
}

const char *libssh2_session_hostkey(LIBSSH2_SESSION *session, size_t *len, int *type) {
  DADID_SSH2(libssh2_session_hostkey);
  return real == nullptr ? nullptr : real(session, len, type);
}

LIBSSH2_SESSION *libssh2_session_init_ex(void *(*my_alloc)(size_t count, void **abstract),
                                         void (*my_free)(void *ptr, void **abstract),
                                         void *(*my_realloc)(void *ptr, size_t count, void **abstract),
                                         void *abstract) {
  DADID_SSH2(libssh2_session_init_ex);
  return real == nullptr ? nullptr : real(my_alloc, my_free, my_realloc, abstract);
}

int libssh2_session_last_error(LIBSSH2_SESSION *session, char **errmsg, int *errmsg_len, int want_buf) {
  DADID_SSH2(libssh2_session_last_error);
  return real == nullptr ? kMissing : real(session, errmsg, errmsg_len, want_buf);
}

int libssh2_session_method_pref(LIBSSH2_SESSION *session, int method_type, const char *prefs) {
  DADID_SSH2(libssh2_session_method_pref);
  return real == nullptr ? kMissing : real(session, method_type, prefs);
}

void libssh2_session_set_blocking(LIBSSH2_SESSION *session, int blocking) {
  DADID_SSH2(libssh2_session_set_blocking);
  if (real != nullptr) real(session, blocking);
}

// The one int wrapper that does not answer kMissing: callers read the result as a truth value, and
// any nonzero code would count as logged in.
int libssh2_userauth_authenticated(LIBSSH2_SESSION *session) {
  DADID_SSH2(libssh2_userauth_authenticated);
  return real == nullptr ? 0 : real(session);
}

// ready() has released state_mutex before the real function runs, so response_callback may itself
// call other functions of this loader without deadlock.
int libssh2_userauth_keyboard_interactive_ex(
    LIBSSH2_SESSION *session, const char *username, unsigned int username_len,
    void (*response_callback)(const char *name, int name_len, const char *instruction, int instruction_len,
                              int num_prompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                              LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract)) {
  DADID_SSH2(libssh2_userauth_keyboard_interactive_ex);
  return real == nullptr ? kMissing : real(session, username, username_len, response_callback);
}

// Null has two meanings in libssh2: an error, or a server that let the user in without any method.
// libssh2_userauth_authenticated tells them apart, and without the library its 0 makes this null
// an error.
char *libssh2_userauth_list(LIBSSH2_SESSION *session, const char *username, unsigned int username_len) {
  DADID_SSH2(libssh2_userauth_list);
  return real == nullptr ? nullptr : real(session, username, username_len);
}

int libssh2_userauth_password_ex(LIBSSH2_SESSION *session, const char *username, unsigned int username_len,
                                 const char *password, unsigned int password_len,
                                 void (*passwd_change_cb)(LIBSSH2_SESSION *session, char **newpw, int *newpw_len,
                                                          void **abstract)) {
  DADID_SSH2(libssh2_userauth_password_ex);
  return real == nullptr ? kMissing : real(session, username, username_len, password, password_len, passwd_change_cb);
}

int libssh2_userauth_publickey(LIBSSH2_SESSION *session, const char *username, const unsigned char *pubkeydata,
                               size_t pubkeydata_len,
                               int (*sign_callback)(LIBSSH2_SESSION *session, unsigned char **sig, size_t *sig_len,
                                                    const unsigned char *data, size_t data_len, void **abstract),
                               void **abstract) {
  DADID_SSH2(libssh2_userauth_publickey);
  return real == nullptr ? kMissing : real(session, username, pubkeydata, pubkeydata_len, sign_callback, abstract);
}

int libssh2_userauth_publickey_fromfile_ex(LIBSSH2_SESSION *session, const char *username, unsigned int username_len,
                                           const char *publickey, const char *privatekey, const char *passphrase) {
  DADID_SSH2(libssh2_userauth_publickey_fromfile_ex);
  return real == nullptr ? kMissing : real(session, username, username_len, publickey, privatekey, passphrase);
}

int libssh2_userauth_publickey_frommemory(LIBSSH2_SESSION *session, const char *username, size_t username_len,
                                          const char *publickeyfiledata, size_t publickeyfiledata_len,
                                          const char *privatekeyfiledata, size_t privatekeyfiledata_len,
                                          const char *passphrase) {
  DADID_SSH2(libssh2_userauth_publickey_frommemory);
  return real == nullptr ? kMissing
                         : real(session, username, username_len, publickeyfiledata, publickeyfiledata_len,
                                privatekeyfiledata, privatekeyfiledata_len, passphrase);
}

}  // extern "C"
