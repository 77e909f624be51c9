/*
 * Runs two local HTTP servers, a hub and a CDN, over one shared set of in-memory repositories. A
 * test adds repositories, points the client at endpoint(), and can then inspect the recorded
 * requests. Hub requests are resolved by model, revision and file, and are answered with content,
 * a redirect to the CDN or a 404; the CDN finds its content by hash alone. Switches for cut
 * bodies, ignored ranges, corrupt content and a different commit let tests provoke failures.
 */
#pragma once

// A stand-in for the model hub and its content CDN on loopback, serving a
// few tiny generated repositories the way the hub does: small files answered
// directly with a Git blob SHA-1 ETag, large ones redirected to the CDN with
// their SHA-256 as X-Linked-Etag.

#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dadid_testing/mock_http.hpp"

namespace qx_slm::hub::testing {

// Writes the high half of each byte first, so 0xa7 becomes "a7". SHA-1's 20 bytes give 40 digits
// and SHA-256's 32 give 64, the two lengths is_etag accepts.
inline std::string hex_digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s.push_back(kHex[out[i] >> 4]);
    s.push_back(kHex[out[i] & 15]);
  }
  return s;
}
inline std::string sha256_hex(const std::string& data) { return hex_digest(EVP_sha256(), data); }
inline std::string git_blob_sha1(const std::string& data) {
  // Git hashes a header before the content: "abc" is hashed as "blob 3", a NUL, then "abc". The
  // NUL is built as a one-character string because appending the literal "\0" would add nothing.
  return hex_digest(EVP_sha1(), "blob " + std::to_string(data.size()) + std::string(1, '\0') + data);
}

// Deterministic bytes of a given size.
inline std::string generated(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    // Unsigned arithmetic wraps around, so a seed gives the same sequence on each run; the byte is
    // taken from the top 8 bits.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct RepoFile {
  std::string content;
  bool lfs = false;
  // Served instead of `content` while the tag still names `content`.
  std::optional<std::string> corrupt;
  // Computed from `content` even when `corrupt` is set, so a client that hashes a corrupt body
  // gets a mismatch.
  std::string etag() const { return lfs ? sha256_hex(content) : git_blob_sha1(content); }
};

struct MockRepo {
  std::string commit;
  std::map<std::string, RepoFile> files;
};

struct SeenRequest {
  std::string server;  // "hub" or "cdn"
  std::string method;
  std::string target;
  std::string authorization;
  std::string range;
};

class MockHub {
 public:
  MockHub()
      : cdn_([this](const dadid::testing::RecordedRequest& r) { return answer_cdn(r); }),
        hub_([this](const dadid::testing::RecordedRequest& r) { return answer_hub(r); }) {}

  std::string endpoint() const { return hub_.base_url(); }
  std::string cdn_url() const { return cdn_.base_url(); }

  void add(const std::string& model_id, MockRepo repo) {
    std::lock_guard lock(mu_);
    repos_[model_id] = std::move(repo);
  }
  // The next GET whose target holds `needle` sends only `bytes` of its body.
  void cut_next(const std::string& needle, std::size_t bytes) {
    std::lock_guard lock(mu_);
    // Stays armed until a matching GET gets a body, then is used up.
    cut_ = {needle, bytes};
  }
  void ignore_range(bool on) { ignore_range_ = on; }
  // The hub's own answers carry this commit instead of the repository's.
  void answer_commit(std::optional<std::string> commit) {
    std::lock_guard lock(mu_);
    commit_override_ = std::move(commit);
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear_seen() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  // Gives an empty string for an absent header; callers ask with lowercase names.
  static std::string header(const dadid::testing::RecordedRequest& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
  }

  // The caller must hold mu_, as both answer functions do; locking it again here would deadlock.
  void record(const std::string& server, const dadid::testing::RecordedRequest& r) {
    seen_.push_back({server, r.method, r.target, header(r, "authorization"), header(r, "range")});
  }

  dadid::testing::MockResponse content(const dadid::testing::RecordedRequest& r, const std::string& body) {
    dadid::testing::MockResponse out;
    out.content_type = "application/octet-stream";
    const std::string range = header(r, "range");
    if (!range.empty() && !ignore_range_ && r.method == "GET") {
      // Only the start of a range counts: for "bytes=100-" the number is read from "100-" and
      // stops at the dash, giving 100. An end position would be ignored.
      const std::size_t from = std::stoull(range.substr(range.find('=') + 1));
      if (from >= body.size()) {
        out.status = 416;
        out.headers.push_back({"Content-Range", "bytes */" + std::to_string(body.size())});
        return out;
      }
      out.status = 206;
      out.body = body.substr(from);
      // The end position is inclusive: 1000 bytes from 400 on give "bytes 400-999/1000".
      out.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(body.size() - 1) + "/" + std::to_string(body.size())});
    } else {
      out.body = body;
    }
    // Cuts one response only. A HEAD request or a 416 leaves the cut armed for a later GET.
    if (r.method == "GET" && cut_ && r.target.find(cut_->first) != std::string::npos) {
      out.cut_after = cut_->second;
      cut_.reset();
    }
    return out;
  }

  dadid::testing::MockResponse answer_hub(const dadid::testing::RecordedRequest& r) {
    std::lock_guard lock(mu_);
    record("hub", r);
    // /{owner}/{name}/resolve/{revision}/{file}
    const std::string& t = r.target;
    const auto resolve = t.find("/resolve/");
    dadid::testing::MockResponse missing;
    missing.status = 404;
    missing.headers.push_back({"X-Error-Code", "EntryNotFound"});
    if (resolve == std::string::npos) return missing;
    // For "/o/m/resolve/main/x" the marker is at 4, so the model is "o/m"; skipping the marker's 9
    // characters leaves "main/x".
    const std::string model = t.substr(1, resolve - 1);
    const std::string rest = t.substr(resolve + 9);
    const std::string revision = rest.substr(0, rest.find('/'));
    // The revision ends at the first slash, while the file name keeps any further ones, as in
    // "onnx/model.onnx".
    const std::string file = rest.substr(rest.find('/') + 1);
    auto repo = repos_.find(model);
    if (repo == repos_.end() || (revision != repo->second.commit && revision != "main")) return missing;
    auto f = repo->second.files.find(file);
    if (f == repo->second.files.end()) {
      missing.headers.push_back({"X-Error-Message", "Entry not found"});
      return missing;
    }
    const std::string commit = commit_override_.value_or(repo->second.commit);
    // Redirects without using content(), so range and cut settings take effect only at the CDN.
    if (f->second.lfs) {
      dadid::testing::MockResponse out;
      out.status = 302;
      out.headers = {{"Location", cdn_.base_url() + "/blobs/" + f->second.etag() + "?sig=x"},
                     {"X-Repo-Commit", commit},
                     {"X-Linked-Etag", "\"" + f->second.etag() + "\""},
                     {"X-Linked-Size", std::to_string(f->second.content.size())}};
      return out;
    }
    auto out = content(r, f->second.corrupt.value_or(f->second.content));
    out.headers.push_back({"X-Repo-Commit", commit});
    // Sent as a weak tag with a W/ prefix, unlike the plain quoted X-Linked-Etag, so clients meet
    // both forms.
    out.headers.push_back({"ETag", "W/\"" + f->second.etag() + "\""});
    return out;
  }

  dadid::testing::MockResponse answer_cdn(const dadid::testing::RecordedRequest& r) {
    std::lock_guard lock(mu_);
    record("cdn", r);
    // Skips the 7 characters of "/blobs/" and takes the 64 hash digits, leaving out the query. It
    // expects a target in the form answer_hub builds.
    const std::string sha = r.target.substr(7, 64);
    for (const auto& [id, repo] : repos_) {
      for (const auto& [name, f] : repo.files) {
        if (f.lfs && f.etag() == sha) return content(r, f.corrupt.value_or(f.content));
      }
    }
    dadid::testing::MockResponse missing;
    missing.status = 404;
    return missing;
  }

  mutable std::mutex mu_;
  std::map<std::string, MockRepo> repos_;
  std::optional<std::pair<std::string, std::size_t>> cut_;
  std::atomic<bool> ignore_range_{false};
  std::optional<std::string> commit_override_;
  std::vector<SeenRequest> seen_;
  // The servers' callbacks use the members above, so the servers come last: they are constructed
  // after that state and destroyed before it.
  dadid::testing::MockHttpServer cdn_;
  dadid::testing::MockHttpServer hub_;
};

}  // namespace qx_slm::hub::testing
