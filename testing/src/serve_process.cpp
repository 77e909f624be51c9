#include "dadid_testing/serve_process.hpp"

#include <chrono>
#include <stdexcept>

#include "dadid_testing/run.hpp"

namespace dadid::testing {
namespace {

std::map<std::string, std::string> serve_environment(const std::filesystem::path& home,
                                                     const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> environment{{"NO_COLOR", "1"}, {"HOME", home.string()}};
  for (const auto& [name, value] : env) environment[name] = value;
  return environment;
}

}  // namespace

ServeProcess::ServeProcess(const std::filesystem::path& config, const std::filesystem::path& home,
                           const std::map<std::string, std::string>& env)
    : proc_(bin_path("daziv-ivozer"), {"serve", "--config", config.string()}, serve_environment(home, env)) {
  const auto line = proc_.wait_for_line(BackgroundProcess::Stream::kErr, "http server listening",
                                        std::chrono::seconds(30));
  if (!line) {
    std::string err;
    for (const auto& l : proc_.lines(BackgroundProcess::Stream::kErr)) err += l + "\n";
    throw std::runtime_error("daemon did not start:\n" + err);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

}  // namespace dadid::testing
