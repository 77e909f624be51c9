// libssh2 is opened when libgit2 first needs it rather than linked in: an SSH
// remote must still reach it and report what the server did, also after
// libgit2 was shut down and started again (libssh2's own start runs again).

#include <arpa/inet.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// A loopback listener that accepts `count` connections and closes each
// without a word: not an SSH server.
class SilentServer {
 public:
  explicit SilentServer(int count) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
  }
  ~SilentServer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string connect_error(const std::string& url) {
  git_remote* remote = nullptr;
  if (git_remote_create_detached(&remote, url.c_str()) != 0) return "create failed";
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
#if defined(__SANITIZE_ADDRESS__)
  // libgit2 1.5 leaks a few strings of an SSH connection whose handshake
  // fails (inside _git_ssh_setup_conn); the daemon never connects to a
  // remote, so only this test takes that path.
  __lsan::ScopedDisabler libgit2_leaks_on_this_path;
#endif
  const int rc = git_remote_connect(remote, GIT_DIRECTION_FETCH, &callbacks, nullptr, nullptr);
  std::string message = rc == 0 ? "connected" : git_error_last()->message;
  git_remote_free(remote);
  return message;
}

TEST(SshRemote, ReachesLibssh2AndReportsTheServersFailure) {
  SilentServer server(2);
  const std::string url = "ssh://git@127.0.0.1:" + std::to_string(server.port()) + "/repo.git";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_GE(git_libgit2_init(), 1);
    const std::string message = connect_error(url);
    // The session was made and its handshake failed: libssh2 answered.
    EXPECT_NE(message.find("failed to start SSH session"), std::string::npos) << message;
    EXPECT_NE(message.find("banner"), std::string::npos) << message;
    git_libgit2_shutdown();
  }
}

}  // namespace
