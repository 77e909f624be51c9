#include "daemon/setup/spool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "dadid_json/writer.hpp"
#include "dadid_net/http_client.hpp"
#include "daemon/base/paths.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::setup {

namespace fs = std::filesystem;

namespace {

// The extension is what follows the last dot; a name whose only dot is its
// first character (".json") has none.
bool has_json_extension(const fs::path& p) {
  const std::string name = p.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// A record the agent hook spooled: {"sessionCapture": {"session": ...}} or
// {"sessionCapture": {"event": ..., "session": ...}}. It goes back to the
// session route the hook would have posted it to, so that the session
// itself comes back. Null when the file is not one.
const nlohmann::json* session_capture(const nlohmann::json& value) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find("sessionCapture");
  return it == value.end() ? nullptr : &*it;
}

// Where a capture goes, or why it cannot go anywhere.
std::expected<std::string, std::string> capture_path(const nlohmann::json& capture) {
  if (!capture.is_object()) return std::unexpected("sessionCapture is not an object");
  if (const auto event = capture.find("event"); event != capture.end()) {
    const auto id = event->is_object() ? event->find("sessionId") : event->end();
    if (!event->is_object() || id == event->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return std::unexpected("its event has no sessionId");
    }
    return "/sessions/" + net::encode_path_segment(id->get_ref<const std::string&>()) + "/events";
  }
  if (const auto session = capture.find("session"); session != capture.end() && session->is_object()) {
    return std::string("/sessions");
  }
  return std::unexpected("it holds neither an event nor a session");
}

}  // namespace

Result<std::vector<fs::path>> collect_spool_files(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::vector<fs::path>{};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(DaemonError::io(ec));
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_json_extension(it->path())) files.push_back(it->path());
  }
  // fs::path compares component by component, names byte by byte.
  std::stable_sort(files.begin(), files.end());
  if (files.size() > kMaxSpoolFilesPerRun) files.resize(kMaxSpoolFilesPerRun);
  return files;
}

Result<void> check_loopback_base_url(std::string_view base_url) {
  // A base URL: plain http to a loopback origin, nothing after the port.
  auto url = net::check_loopback_url(base_url);
  if (!url || url->scheme != "http" || !url->path.empty()) {
    return fail(DaemonError::config(fmt::format(
        "spool-drain sends the bearer token only to a loopback address with a numeric port; got {}", base_url)));
  }
  return {};
}

Result<std::uint64_t> drain_spool(const fs::path& dir, std::string_view base_url, std::string_view bearer_token) {
  net::HttpClient client;

  auto files = collect_spool_files(dir);
  if (!files) return fail(files.error());
  const std::string dir_text = path_text(dir);
  if (files->empty()) {
    spdlog::info("spool directory is empty; nothing to drain");
    return 0;
  }
  if (auto r = check_loopback_base_url(base_url); !r) return fail(r.error());
  spdlog::info("draining spool count={} dir={}", files->size(), dir_text);

  net::Request request;
  request.method = "POST";
  request.headers = {{"Authorization", "Bearer " + std::string(bearer_token), true},
                     {"Content-Type", "application/json", false}};
  request.connect_timeout = std::chrono::milliseconds(3000);
  request.timeout = std::chrono::milliseconds(10000);
  // The answer's status; no answer at all ends the drain.
  auto post = [&](std::string_view path, const nlohmann::json& body) -> Result<long> {
    request.url = std::string(base_url) + std::string(path);
    request.body = json::write_value(body);
    auto response = client.send(request);
    if (!response) return fail(DaemonError::http(fmt::format("spool POST {}: {}", request.url, response.error().message)));
    return response->status;
  };

  std::uint64_t drained = 0;
  for (const fs::path& file : *files) {
    const std::string shown = path_text(file);
    auto text = read_file_text(file);
    if (!text) {
      spdlog::warn("spool: failed to read file; skipping path={} err={}", shown, text.error().payload());
      continue;
    }
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
      spdlog::warn("spool: invalid JSON; skipping path={} err={}", shown, e.what());
      continue;
    }

    Result<long> status = 0;
    if (const auto* capture = session_capture(value)) {
      auto path = capture_path(*capture);
      if (!path) {
        spdlog::warn("spool: not a session record; skipping path={} err={}", shown, path.error());
        continue;
      }
      if (*path == "/sessions") {
        status = post(*path, capture->at("session"));
      } else {
        status = post(*path, capture->at("event"));
        // The session was never announced (its start was not spooled, or
        // was refused): announce it, then deliver the event again.
        const auto session = capture->find("session");
        if (status && *status == 404 && session != capture->end() && session->is_object()) {
          status = post("/sessions", *session);
          if (status && is_2xx(*status)) status = post(*path, capture->at("event"));
        }
      }
    } else {
      status = post("/events", value);
    }
    if (!status) return fail(status.error());
    if (is_2xx(*status)) {
      std::error_code ec;
      if (fs::remove(file, ec) && !ec) {
        ++drained;
        spdlog::info("spool: drained successfully path={}", shown);
      } else {
        spdlog::warn("spool: drained but failed to delete file path={} err={}", shown,
                     ec ? ec.message() : std::string("file vanished before removal"));
      }
    } else {
      spdlog::error("spool: daemon rejected event; leaving file for manual inspection path={} status={}", shown,
                    *status);
    }
  }
  spdlog::info("spool drain complete drained={}", drained);
  return drained;
}

}  // namespace dadid::daemon::setup
