#pragma once

// Runs a program in the background for tests of long-lived processes: start
// it, read its standard output and error line by line with a time-out, send
// it a signal and wait for its exit. A process still running when the object
// goes away is killed and reaped.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dadid::testing {

class BackgroundProcess {
 public:
  enum class Stream { kOut, kErr };

  // Starts `program` with `args` (no shell); `env` entries are added to the
  // environment (an empty value unsets the name). Throws std::runtime_error
  // when the program cannot be started.
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of the stream not yet handed out (without its line feed);
  // nullopt on time-out or once the stream ended.
  std::optional<std::string> next_line(Stream stream, std::chrono::milliseconds timeout);
  // Hands out lines until one contains `needle`; that line, or nullopt.
  std::optional<std::string> wait_for_line(Stream stream, std::string_view needle, std::chrono::milliseconds timeout);
  // Every line read so far from the stream, handed out or not.
  std::vector<std::string> lines(Stream stream) const;

  void send_signal(int signal);
  // The exit status (128 + signal number for a signal), or nullopt when the
  // process is still running at the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  struct Pipe {
    int fd = -1;
    std::vector<std::string> all;
    std::size_t handed = 0;
    std::string partial;
    bool ended = false;
    std::thread reader;
  };
  void read_loop(Pipe& pipe);
  Pipe& pipe(Stream s) { return s == Stream::kOut ? out_ : err_; }
  const Pipe& pipe(Stream s) const { return s == Stream::kOut ? out_ : err_; }

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Pipe out_;
  Pipe err_;
};

}  // namespace dadid::testing
