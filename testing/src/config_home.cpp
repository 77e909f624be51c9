/*
 * Builds a small TOML config and writes it under a directory held by ConfigHome. The constructor
 * writes it at once, and write_config can be called again to write it with another bind address
 * and extra text.
 */
#include "dadid_testing/config_home.hpp"

#include <utility>

namespace dadid::testing {

namespace {

// A TOML basic string.
std::string toml_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // A backslash goes in front, so the value a"b is written as "a\"b" and the string does not end
    // early.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string minimal_config(const std::filesystem::path& ledger, const std::string& bind_addr,
                           const std::string& bearer_token, const std::string& extra) {
  return "bearer_token = " + toml_string(bearer_token) + "\nbind_addr = " + toml_string(bind_addr) +
         "\nledger_path = " + toml_string(ledger.string()) + "\n" + extra;
}

ConfigHome::ConfigHome(Options options)
    : options_(std::move(options)), config_(dir_ / options_.config), ledger_(dir_ / options_.ledger) {
  write_config(options_.bind_addr, options_.extra);
}

void ConfigHome::write_config(const std::string& bind_addr, const std::string& extra) const {
  write_file(config_, minimal_config(ledger_, bind_addr, options_.bearer_token, extra));
}

}  // namespace dadid::testing
