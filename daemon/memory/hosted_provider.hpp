#pragma once

// Memories kept in the hosted memory service and found by its semantic
// search, which answers with a retrieval receipt. Each memory is stored under
// the daemon's own id with a small metadata block; rows of the service
// without that block are not ours and are skipped when read back. Deleting is
// not available. Plain http is refused unless the host is loopback, since
// every request carries the API key.

#include <chrono>

#include "dadid_net/http_client.hpp"
#include "daemon/config/config.hpp"
#include "daemon/memory/provider.hpp"

namespace dadid::daemon::memory {

// The client in service: 3 s to connect, 10 s per whole request, answers up
// to 8 MiB, plain http only to a loopback host.
net::ClientOptions hosted_client_options();

// The base URL rule shared by negotiation, the start-up builder and every
// request: https, or plain http to a loopback host. A `Config` error naming
// the rule otherwise.
Result<void> check_vivuzedirivu_base_url(std::string_view base_url);

class VivuzeDirivuProvider final : public MemoryProvider {
 public:
  // `options` exists for tests (short time-outs); the daemon uses the default.
  explicit VivuzeDirivuProvider(const config::VivuzeDirivuConfig& config,
                                net::ClientOptions options = hosted_client_options(),
                                std::uint64_t limit = kEventHitLimit);

  ProviderCapabilities capabilities() const override;
  Result<std::vector<protocol::MemoryHit>> hits_for_event(const protocol::DadidEvent& event,
                                                          Seeds seeds) const override;
  Result<RetrievalOutcome> hits_for_event_with_receipt(const protocol::DadidEvent& event,
                                                       Seeds seeds) const override;
  Result<std::vector<protocol::MemoryHit>> search(std::string_view query, Seeds seeds,
                                                  std::uint64_t limit) const override;
  Result<RetrievalOutcome> search_with_receipt(std::string_view query, Seeds seeds,
                                               std::uint64_t limit) const override;
  Result<void> ingest(const protocol::MemoryAtom& atom) const override;
  Result<std::optional<protocol::MemoryAtom>> get(std::string_view id) const override;
  Result<std::vector<protocol::MemoryAtom>> list_recent(std::uint64_t limit) const override;
  Result<void> delete_(std::string_view id) const override;

  // GET {base_url}/v1/capabilities (without the API key) checked against the
  // minimum profile this client needs.
  Result<void> negotiate_capabilities() const;

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  // Sends and applies the status check for `op`; a 404 is handed back as is
  // when `pass_not_found` (for `get`).
  Result<Answer> call(std::string_view op, net::Request request, bool pass_not_found = false) const;
  net::Header authorization() const;

  std::string base_url_;
  std::string api_key_;
  std::string user_id_;
  std::string source_site_;
  std::shared_ptr<const net::HttpClient> client_;
  std::uint64_t limit_;
};

}  // namespace dadid::daemon::memory
