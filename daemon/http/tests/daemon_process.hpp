#pragma once

// The built `daziv-ivozer serve` in the background on 127.0.0.1, with its
// ledger, configuration and HOME in a temp folder, for route tests over real
// HTTP. Extra configuration lines (such as claude_projects_dir) and extra
// environment entries (such as TZ) are passed in.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace dadid::daemon::http::testfix {

class DaemonProcess {
 public:
  using Stream = testing::BackgroundProcess::Stream;

  // `env` adds to (or replaces) the daemon's environment, e.g. TZ.
  DaemonProcess(const std::filesystem::path& dir, const std::string& extra_config,
                const std::map<std::string, std::string>& env = {})
      : ledger_(dir / "ledger.sqlite") {
    const auto config = dir / "config.toml";
    proc_.emplace(config,
                  "bearer_token = \"tok\"\ncapture_token = \"cap\"\nledger_path = \"" + ledger_.string() + "\"\n" +
                      extra_config,
                  dir / "home", env);
  }

  std::uint16_t port() const { return proc_->port(); }
  const std::filesystem::path& ledger() const { return ledger_; }
  testing::BackgroundProcess& process() { return proc_->process(); }

  testing::RawResponse get(const std::string& target, const std::string& token = "tok") {
    return testing::raw_http(port(), "GET " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token +
                                        "\r\nConnection: close\r\n\r\n");
  }
  testing::RawResponse post(const std::string& target, const std::string& body, const std::string& token = "tok") {
    return send("POST", target, body, token);
  }
  testing::RawResponse put(const std::string& target, const std::string& body, const std::string& token = "tok") {
    return send("PUT", target, body, token);
  }
  // A JSON body with any method.
  testing::RawResponse send(const std::string& method, const std::string& target, const std::string& body,
                            const std::string& token = "tok") {
    return testing::raw_http(port(), method + " " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " +
                                        token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // Any method with an explicit token; a body goes as application/json, and
  // a POST or PUT without one as an empty body.
  testing::RawResponse request(const std::string& method, const std::string& target, const std::string& token,
                               const std::optional<std::string>& body = std::nullopt) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token + "\r\n";
    if (body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    else if (method == "POST" || method == "PUT") req += "Content-Length: 0\r\n";
    return testing::raw_http(port(), req + "Connection: close\r\n\r\n" + body.value_or(""));
  }
  // Whether a standard-error line containing `needle` has been logged. The
  // reader thread may not have picked the line up yet when the answer that
  // followed it arrives, so this waits a little before saying no.
  bool logged(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& l : process().lines(Stream::kErr)) {
        if (l.find(needle) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::filesystem::path ledger_;
  std::optional<testing::ServeProcess> proc_;
};

}  // namespace dadid::daemon::http::testfix
