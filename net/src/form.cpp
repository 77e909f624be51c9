/*
 * Turns each '+' into a space before percent_decode runs, so pluses it produces survive.
 */
#include "dadid_net/form.hpp"

#include "dadid_net/http_server.hpp"

namespace dadid::net::server {

std::string form_decode(std::string_view text) {
  std::string plus(text);
  for (auto& c : plus) {
    if (c == '+') c = ' ';
  }
  return percent_decode(plus);
}

}  // namespace dadid::net::server
