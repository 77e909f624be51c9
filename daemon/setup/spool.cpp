#include "daemon/setup/spool.hpp"

#include <curl/curl.h>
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

#include "dadid_protocol/json/writer.hpp"
#include "daemon/setup/paths.hpp"
#include "daemon/setup/text.hpp"

namespace dadid::daemon::setup {

namespace fs = std::filesystem;

fs::path resolve_spool_dir(const std::optional<fs::path>& spool_dir) {
  if (spool_dir) return *spool_dir;
  if (const char* env = std::getenv("VUDIRI_DADID_SPOOL")) return fs::path(env);
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".cache" / "vudiri-dadid" / "spool";
}

namespace {

// The extension is what follows the last dot; a name whose only dot is its
// first character (".json") has none.
bool has_json_extension(const fs::path& p) {
  const std::string name = p.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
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
  auto refuse = [&] {
    return fail(DaemonError::config(fmt::format(
        "spool-drain sends the bearer token only to a loopback address with a numeric port; got {}", base_url)));
  };
  std::string_view rest;
  for (std::string_view prefix : {"http://127.0.0.1:", "http://[::1]:"}) {
    if (base_url.starts_with(prefix)) rest = base_url.substr(prefix.size());
  }
  if (rest.empty() || rest.size() > 5) return refuse();
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return refuse();
  const int port = std::atoi(std::string(rest).c_str());
  if (port < 1 || port > 65535) return refuse();
  return {};
}

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

}  // namespace

Result<std::uint64_t> drain_spool(const fs::path& dir, std::string_view base_url, std::string_view bearer_token) {
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, CurlDeleter> curl(global_init == CURLE_OK ? curl_easy_init() : nullptr);
  if (!curl) return fail(DaemonError::http("build HTTP client: curl_easy_init failed"));

  auto files = collect_spool_files(dir);
  if (!files) return fail(files.error());
  const std::string dir_text = path_text(dir);
  if (files->empty()) {
    spdlog::info("spool directory is empty; nothing to drain");
    return 0;
  }
  if (auto r = check_loopback_base_url(base_url); !r) return fail(r.error());
  spdlog::info("draining spool count={} dir={}", files->size(), dir_text);

  const std::string url = std::string(base_url) + "/events";
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  {
    curl_slist* h = nullptr;
    h = curl_slist_append(h, ("Authorization: Bearer " + std::string(bearer_token)).c_str());
    h = curl_slist_append(h, "Content-Type: application/json");
    h = curl_slist_append(h, "Expect:");
    headers.reset(h);
  }
  if (!headers) return fail(DaemonError::http("build HTTP client: cannot allocate headers"));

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
    const std::string body = protocol::json::write_value(value);

    CURL* c = curl.get();
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The token must reach the daemon itself: no proxy, no redirect, HTTP only.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      const std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return fail(DaemonError::http(fmt::format("spool POST {}: {}", url, why)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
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
                    status);
    }
  }
  spdlog::info("spool drain complete drained={}", drained);
  return drained;
}

}  // namespace dadid::daemon::setup
