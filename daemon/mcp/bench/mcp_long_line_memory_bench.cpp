// Memory of `daziv-ivozer mcp` fed over-long lines through a pipe: one
// 100 MB JSON line (an initialize request padded with a 100 MB string, then a
// line feed and a short request), and, in a second server, 200 MB with no
// line feed at all. For each: resident memory after start-up (before), the
// peak (VmHWM) once the input is in, and the resident memory 60 seconds
// later (DADID_BENCH_SETTLE_SECONDS shortens the wait).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/config_home.hpp"
#include "dadid_testing/run.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLongLine = 100 * 1000 * 1000;
constexpr std::size_t kNoNewline = 200 * 1000 * 1000;
constexpr std::size_t kPiece = 1 << 20;

double status_mib(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024;
  }
  return -1;
}

// `mcp` with pipes on its standard input and output; standard error is
// dropped.
class Server {
 public:
  explicit Server(const dadid::testing::ConfigHome& home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string program = dadid::testing::bin_path("daziv-ivozer");
    const std::string config = home.config().string();
    std::string home_env = "HOME=" + home.path().string();
    std::string level = "SPDLOG_LEVEL=error";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("mcp"),
                            const_cast<char*>("--config"), const_cast<char*>(config.c_str()), nullptr};
    std::vector<char*> envp{home_env.data(), level.data(), nullptr};
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // Replies are read as they come, so a reply never blocks the server.
    reader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) lines_ += chunk[i] == '\n' ? 1 : 0;
      }
    });
  }
  ~Server() {
    close_input();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
    ::close(out_);
  }

  pid_t pid() const { return pid_; }
  int replies() const { return lines_.load(); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("write to the server");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // `size` bytes of `fill`, a piece at a time.
  void send_fill(std::size_t size, char fill) {
    const std::string piece(kPiece, fill);
    for (std::size_t sent = 0; sent < size; sent += kPiece) send(std::string_view(piece).substr(0, size - sent));
  }
  bool wait_replies(int want) const {
    for (int i = 0; i < 6000 && replies() < want; ++i) std::this_thread::sleep_for(10ms);
    return replies() >= want;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::atomic<int> lines_{0};
  std::thread reader_;
};

const std::string kInit = R"({"id":1,"method":"initialize"})" "\n";

void BM_McpOverLongLines(benchmark::State& state) {
  const char* settle_env = std::getenv("DADID_BENCH_SETTLE_SECONDS");
  const auto settle = std::chrono::seconds(settle_env ? std::atoi(settle_env) : 60);
  for (auto _ : state) {
    dadid::testing::ConfigHome home;
    {
      Server first(home);  // creates and migrates the ledger
      first.send(kInit);
      if (!first.wait_replies(1)) throw std::runtime_error("no reply to initialize");
    }

    Server line(home);
    line.send(kInit);
    Server endless(home);
    endless.send(kInit);
    if (!line.wait_replies(1) || !endless.wait_replies(1)) throw std::runtime_error("no reply to initialize");
    const double line_before = status_mib(line.pid(), "VmRSS:");
    const double endless_before = status_mib(endless.pid(), "VmRSS:");

    const std::string head = R"({"id":2,"method":"initialize","pad":")";
    line.send(head);
    line.send_fill(kLongLine - head.size() - 2, 'x');
    line.send("\"}\n" + kInit);
    // The long line's answer (a parse error, or the reply when it is
    // served) and the short request's.
    const bool line_answered = line.wait_replies(3);
    const double line_peak = status_mib(line.pid(), "VmHWM:");

    endless.send_fill(kNoNewline, 'x');
    // All but what the pipe holds has been read once the writes return.
    std::this_thread::sleep_for(1s);
    const double endless_peak = status_mib(endless.pid(), "VmHWM:");
    const int endless_replies = endless.replies() - 1;

    std::this_thread::sleep_for(settle);
    state.counters["line_before_mib"] = line_before;
    state.counters["line_peak_mib"] = line_peak;
    state.counters["line_after_mib"] = status_mib(line.pid(), "VmRSS:");
    state.counters["line_answered"] = line_answered ? 1 : 0;
    state.counters["endless_before_mib"] = endless_before;
    state.counters["endless_peak_mib"] = endless_peak;
    state.counters["endless_after_mib"] = status_mib(endless.pid(), "VmRSS:");
    state.counters["endless_replies_before_eof"] = endless_replies;
    state.counters["settle_s"] = static_cast<double>(settle.count());
  }
}

BENCHMARK(BM_McpOverLongLines)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
