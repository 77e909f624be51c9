/*
 * Runs a program whose standard error is a pseudo-terminal, so that it behaves as if a user were
 * watching, and collects what it writes. Standard output is a pipe and standard input is
 * /dev/null. After the fork the parent reads the pipe and the master side in one poll loop until
 * both have ended, then waits for the exit code.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "dadid_testing/run.hpp"

extern char** environ;

namespace dadid::testing {

RunResult run_program_with_tty_stderr(const std::string& program, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
  const char* slave_name = ::ptsname(master);
  if (slave_name == nullptr) throw std::runtime_error("ptsname failed");
  const int slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  // Raw mode turns off output processing, so a newline written by the program arrives as \n and
  // not as \r\n.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // A name in env replaces the inherited entry, and one with an empty value removes it.
    if (!env.contains(entry.substr(0, entry.find('=')))) envs.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) envs.push_back(k + "=" + v);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(slave, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(null_in);
  ::close(out_pipe[1]);

  RunResult result;
  // Both ends can be seen only because the parent closed its own copies of slave and the pipe's
  // write end above.
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[2];
    int n = 0, out_i = -1, err_i = -1;
    if (out_open) fds[out_i = n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[err_i = n++] = {master, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int i, int fd, std::string& into, bool& open) {
      if (i < 0 || fds[i].revents == 0) return;
      // Any event leads to a read, whose result tells data from the end; EINTR leaves the stream
      // open for another round.
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open = false;  // a pseudo-terminal reports its closed end as EIO
      }
    };
    drain(out_i, out_pipe[0], result.out, out_open);
    drain(err_i, master, result.err, err_open);
  }
  ::close(out_pipe[0]);
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // 128 plus the signal number marks a killed program: SIGTERM, 15, gives 143.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace dadid::testing
