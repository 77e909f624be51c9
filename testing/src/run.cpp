/*
 * Runs a program as a child process and collects its output and exit code. run() does the work: it
 * sets up pipes, forks, then feeds standard input while it drains standard output and standard
 * error in one poll loop, and last waits for the child. The two public runners differ in whether
 * standard output is captured or goes to a descriptor that cannot be written.
 */
#include "dadid_testing/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace dadid::testing {

std::string bin_path(const std::string& name) {
  const char* dir = std::getenv("DADID_BIN_DIR");
  std::string base = dir ? dir : "";
#ifdef DADID_BIN_DIR
  if (base.empty()) base = DADID_BIN_DIR;
#endif
  return base + "/" + name;
}

namespace {

// `sink` < 0 captures standard output; otherwise the child's standard output
// is that descriptor.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& input, int sink) {
  // Close-on-exec keeps the extra pipe ends out of the new program; the copies made by dup2 lack
  // the flag and stay open as 0, 1 and 2. A leftover write end would keep the reader from seeing
  // the end.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Build argv/envp before fork: only async-signal-safe calls in the child.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) envs.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    // An empty value removes the variable, since the inherited entry was left out above.
    if (!v.empty()) envs.push_back(k + "=" + v);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(sink >= 0 ? sink : out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (sink >= 0) ::close(sink);

  RunResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // With a sink there is nothing to capture, so out_open starts false and result.out stays empty.
  bool out_open = sink < 0, err_open = true;
  char buf[65536];
  // All three streams are served together: writing the whole input first could block both sides
  // once the child fills an output pipe that nobody reads.
  while (out_open || err_open || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_i = n++; }
    if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_i = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int fd, std::string& sink, bool& open) {
      // A hang-up is read as well, because data may remain in the pipe; read then returns 0 at the
      // end.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) sink.append(buf, static_cast<std::size_t>(r));
      else open = false;
    };
    drain(out_i, out_pipe[0], result.out, out_open);
    drain(err_i, err_pipe[0], result.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal becomes 128 plus its number, as in shells: SIGKILL, 9, gives 137.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& input) {
  return run(program, args, env, input, -1);
}

RunResult run_with_unwritable_stdout(StdoutSink sink, const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env, const std::string& input) {
  int fd = -1;
  if (sink == StdoutSink::FullDevice) {
    // /dev/full can be opened, but a write to it fails with ENOSPC.
    fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open /dev/full");
  } else {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::close(p[0]);  // the reader is gone before the program starts
    // With no reader left, a write to this end raises SIGPIPE or, if that is ignored, fails with
    // EPIPE.
    fd = p[1];
  }
  return run(program, args, env, input, fd);
}

}  // namespace dadid::testing
