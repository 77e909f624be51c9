/*
 * Reports which catalog models are present in the local cache, or pulls them, through a hub client
 * made anew for each command. The status text, plain or JSON, is built completely in a string and
 * then written with the raw system call instead of stdio.
 */
#include "slm/cli/models.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "dadid_json/writer.hpp"
#include "slm/hub/catalog.hpp"
#include "slm/hub/client.hpp"

namespace qx_slm::cli {

namespace {

Result<void> write_stdout(std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop drops what was written and goes on with
    // the rest.
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    // A signal arrived before anything was written; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write to standard output");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Adds the colon but no comma; separating the members is up to the caller.
void append_key(std::string& out, std::string_view key) {
  dadid::json::append_string(out, key);
  out += ':';
}

}  // namespace

Result<void> run_models_status(bool json) {
  auto client = hub::HubClient::create(json ? hub::ProgressMode::Json : hub::ProgressMode::Auto);
  if (!client) return std::unexpected(std::move(client.error()));
  std::string out;
  if (!json) {
    out = "cache: " + hub::display_cache_root(*client) + "\n\n";
    for (const hub::ModelSpec& spec : hub::DEFAULT_MODELS) {
      const auto missing = client->missing_files(spec);
      const std::string head = std::string(spec.label) + " (" + std::string(spec.id) + ") \u2014 ";
      // No missing files is what counts as ready, here and in the JSON form.
      if (missing.empty()) {
        out += "\u2713 " + head + "ready\n";
        continue;
      }
      out += "\u2717 " + head + "missing:\n";
      for (const auto& file : missing) out += "    - " + file + "\n";
    }
    return write_stdout(out);
  }
  // Keys in ascending byte order.
  out = "{";
  append_key(out, "cache_dir");
  dadid::json::append_string(out, hub::display_cache_root(*client));
  out += ',';
  append_key(out, "models");
  out += '[';
  // Puts a comma before each model except the first, so an empty catalog still gives a valid empty
  // array.
  bool first = true;
  for (const hub::ModelSpec& spec : hub::DEFAULT_MODELS) {
    const auto missing = client->missing_files(spec);
    if (!first) out += ',';
    first = false;
    out += '{';
    append_key(out, "id");
    dadid::json::append_string(out, spec.id);
    out += ',';
    append_key(out, "label");
    dadid::json::append_string(out, spec.label);
    out += ',';
    append_key(out, "missing");
    out += '[';
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) out += ',';
      dadid::json::append_string(out, missing[i]);
    }
    out += "],";
    append_key(out, "ready");
    out += missing.empty() ? "true" : "false";
    out += ',';
    append_key(out, "revision");
    dadid::json::append_string(out, spec.revision);
    out += '}';
  }
  out += "]}\n";
  return write_stdout(out);
}

Result<void> run_models_pull(bool json, bool quiet) {
  // --json wins when --quiet is given as well.
  const hub::ProgressMode mode = json    ? hub::ProgressMode::Json
                                 : quiet ? hub::ProgressMode::Quiet
                                         : hub::ProgressMode::Auto;
  auto client = hub::HubClient::create(mode);
  if (!client) return std::unexpected(std::move(client.error()));
  return client->pull_bundle(hub::DEFAULT_MODELS);
}

}  // namespace qx_slm::cli
