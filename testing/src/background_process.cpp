/*
 * Forks and executes a program with its output and error on two pipes, each drained by its own
 * reader thread. The readers split the bytes into lines under mu_ and wake cv_, on which next_line
 * sleeps; wait_for_line is a loop over next_line. Exit is tracked apart from output: wait polls
 * for it and stores the status, which send_signal checks first. That status is not guarded by mu_,
 * so wait and send_signal belong on one thread.
 */
#include "dadid_testing/background_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace dadid::testing {

using Clock = std::chrono::steady_clock;

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other programs; a stray copy of a write end would hold
  // back end of file. dup2 clears the flag on the child's descriptors 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  // argv and envp are built before fork: only async-signal-safe calls in the child.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Drops inherited entries that env names. With TZ mapped to an empty value, TZ is dropped here
    // and not added below, so it ends up unset.
    if (!env.contains(entry.substr(0, entry.find('=')))) envs.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) envs.push_back(k + "=" + v);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers refer into envs, which must not change from here until the fork.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // execve does no PATH search, so program must be a path. If it fails, the child exits with 127
  // through _exit, which skips the exit handlers and stream buffers copied from the parent.
  if (pid_ == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The descriptors are set before the threads that read them start.
  out_.fd = out_pipe[0];
  err_.fd = err_pipe[0];
  out_.reader = std::thread([this] { read_loop(out_); });
  err_.reader = std::thread([this] { read_loop(err_); });
}

BackgroundProcess::~BackgroundProcess() {
  if (!wait(std::chrono::milliseconds(0))) {
    // The child must die before the joins, because a reader blocks in read while the child holds
    // its write end. The descriptors are closed last, when no reader uses them.
    send_signal(SIGKILL);
    wait(std::chrono::seconds(30));
  }
  if (out_.reader.joinable()) out_.reader.join();
  if (err_.reader.joinable()) err_.reader.join();
  if (out_.fd >= 0) ::close(out_.fd);
  if (err_.fd >= 0) ::close(err_.fd);
}

void BackgroundProcess::read_loop(Pipe& p) {
  char buf[8192];
  while (true) {
    const auto n = ::read(p.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after read returns, so a silent child does not block callers.
    std::lock_guard lock(mu_);
    if (n <= 0) {
      // Keeps a last line that has no line feed.
      if (!p.partial.empty()) p.all.push_back(std::move(p.partial));
      p.partial.clear();
      p.ended = true;
      cv_.notify_all();
      return;
    }
    p.partial.append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    // "ab\ncd" stores "ab" and leaves "cd" for the next read to complete.
    while ((pos = p.partial.find('\n')) != std::string::npos) {
      p.all.push_back(p.partial.substr(0, pos));
      p.partial.erase(0, pos + 1);
    }
    cv_.notify_all();
  }
}

std::optional<std::string> BackgroundProcess::next_line(Stream stream, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  Pipe& p = pipe(stream);
  // Lines still queued after the stream ended are handed out before nullopt is returned.
  if (!cv_.wait_for(lock, timeout, [&] { return p.handed < p.all.size() || p.ended; })) return std::nullopt;
  if (p.handed < p.all.size()) return p.all[p.handed++];
  return std::nullopt;
}

std::optional<std::string> BackgroundProcess::wait_for_line(Stream stream, std::string_view needle,
                                                            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Passes on only the time left, so a chatty stream cannot extend the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next_line(stream, left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::vector<std::string> BackgroundProcess::lines(Stream stream) const {
  std::lock_guard lock(mu_);
  return pipe(stream).all;
}

void BackgroundProcess::send_signal(int signal) {
  // Once reaped, the pid may be reused by another process, so it must not be signalled.
  if (!exit_status_) ::kill(pid_, signal);
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Tested after waitpid, so a zero time-out still polls once, as the destructor needs.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace dadid::testing
