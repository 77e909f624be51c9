/*
 * Decodes the event intake query by cutting pairs off the front of `query` until it is empty. Only
 * `noSync` matters; a repeat or a bad value ends the walk with an error, and without the key the
 * default params are returned.
 */
#include "daemon/http/event_intake.hpp"

#include "dadid_net/form.hpp"

namespace dadid::daemon::http::event_intake_route {

std::expected<pipeline::EventIntakeParams, std::string> read_query(std::string_view query) {
  pipeline::EventIntakeParams params;
  bool seen = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = net::server::form_decode(pair.substr(0, eq));
    // A key without `=` gets an empty value, so a bare `noSync` is refused as neither word.
    const std::string value = eq == std::string_view::npos ? std::string() : net::server::form_decode(pair.substr(eq + 1));
    if (key != "noSync") continue;
    // Tested before the value, so `noSync=true&noSync=x` reports the duplicate.
    if (seen) return std::unexpected(std::string("duplicate field `noSync`"));
    seen = true;
    if (value == "true") params.no_sync = true;
    else if (value == "false") params.no_sync = false;
    else return std::unexpected(std::string("provided string was not `true` or `false`"));
  }
  return params;
}

}  // namespace dadid::daemon::http::event_intake_route
