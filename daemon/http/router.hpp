#pragma once

// The router of the daemon's HTTP API, built once from the route table and
// served unchanged until the daemon stops. Per request, in this order: path
// match (404, empty), the group's authentication layer (401, or 503 on
// control routes without a control token), method (405 with Allow; GET
// implies HEAD), path captures (400 "Invalid URL: ..."), the query record
// (400), the content type of JSON routes (415), the body under the route's
// limit (413), JSON syntax (400), the body record (422), then the handler on
// the blocking pool.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dadid_net/http_server.hpp"
#include "dadid_net/path_trie.hpp"
#include "daemon/http/heavy_reads.hpp"
#include "daemon/http/route_table.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http {

class Router final : public net::server::Service {
 public:
  // Fails on a method registered twice for one path.
  // History routes share `heavy` (a pool of HeavyReads::default_permits()
  // when unset).
  static std::expected<std::shared_ptr<const Router>, std::string> build(
      SharedState state, std::span<const RouteSpec> routes, std::shared_ptr<HeavyReads> heavy = nullptr);

  net::server::Admission admit(Request& head) const override;
  Response body_too_large(const Request& head) const override;

  const AppState& state() const { return *state_; }
  std::size_t path_count() const { return paths_.size(); }
  std::size_t route_count() const { return route_count_; }
  // The Allow value of a pattern ("GET,HEAD,PUT"); empty for an unknown one.
  std::string allow(std::string_view pattern) const;
  const HeavyReads& heavy_reads() const { return *heavy_; }

 private:
  struct PathEntry {
    std::vector<const RouteSpec*> routes;  // table order
    Group last_group = Group::Open;        // the layer for methods the path does not serve
    std::string allow;
  };

  Router() = default;

  SharedState state_;
  std::shared_ptr<const Deps> deps_;  // built once from state_
  net::server::PathTrie trie_;
  std::vector<PathEntry> paths_;
  std::size_t route_count_ = 0;
  std::shared_ptr<HeavyReads> heavy_;
};

// The daemon's router over the whole route table. A method registered twice
// for one path is a programming error: start-up stops at once.
std::shared_ptr<const Router> router(SharedState state);

// The content type of a JSON body: application/json or application/<x>+json,
// parameters allowed.
bool is_json_content_type(std::string_view value);

}  // namespace dadid::daemon::http
