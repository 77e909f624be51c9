/*
 * Creates or refreshes the app's data folder: it assembles a complete config.toml, writes it and
 * returns a record of paths, address and tokens, which is printed as one JSON line. What the old
 * file holds steers the new one: tokens are taken from it where it loads, and tables the generated
 * text does not define are carried over by comparing parsed header lines. The old file therefore
 * has to be read before it is replaced. New text that does not load is refused while the old file
 * still works, and the written file is loaded once more before success is reported.
 */
#include "daemon/setup/provision.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "dadid_json/writer.hpp"
#include "daemon/config/config.hpp"
#include "daemon/base/read_file.hpp"
#include "daemon/setup/init.hpp"
#include "daemon/base/paths.hpp"
#include "daemon/base/atomic_file.hpp"
#include "daemon/setup/config_file.hpp"
#include "daemon/base/output.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::setup {

namespace fs = std::filesystem;

namespace {

// Feeds both bind_addr and the record's url, so the two agree; the address is loopback, which
// other machines cannot reach.
constexpr std::string_view kBind = "127.0.0.1:4321";
constexpr std::string_view kScoringMarker = "scoring.disabled";

// A missing, unreadable or non-UTF-8 file all give nullopt, so the callers go on as if there were
// no earlier text.
std::optional<std::string> read_text(const fs::path& p) {
  auto text = read_file_text(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The pieces are views into text, which has to outlive them. "a\r\n\nb\n" gives "a", "" and "b":
// an empty line in the middle counts, the end after the last line feed does not.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Starts with a table header, so it has to follow the top-level keys: TOML assigns a key to the
// last header above it.
std::string scoring_section(bool enabled) {
  std::string s;
  s += "[scoring]\n";
  s += "# Automatic scoring is on by default: the Helm score IS the product, and\n";
  s += "# an install that captures but never scores reads as broken. Bounded by\n";
  s += "# construction \u2014 no model key means no provider calls at all.\n";
  s += "# To turn it off on this machine, create the file `" + std::string(kScoringMarker) + "`\n";
  s += "# next to this config; re-provisioning honours it.\n";
  s += "#\n";
  s += "# Scoring is NOT rationed (owner direction 2026-07-30): no\n";
  s += "# `daily_call_cap` is written, which selects the unlimited default.\n";
  s += "# Judging is already bounded by real work \u2014 one queued job per\n";
  s += "# session, replaced rather than duplicated as a session grows \u2014 so a\n";
  s += "# ceiling only ever stopped a heavy day from being measured. Add\n";
  s += "# `daily_call_cap = N` here to impose one (a shared key, a trial\n";
  s += "# budget); it is honoured across re-provisioning.\n";
  s += std::string("enabled = ") + (enabled ? "true" : "false") + "\n";
  s += "poll_interval_secs = 5\n";
  return s;
}

// A table header line: whether it opens an array of tables, and its key
// parts with quotes removed, so `[ scoring ]  # mine` and `["scoring"]` both
// name the table scoring. Anything else, such as a line inside a multi-line
// array that happens to start with "[", is no header.
struct TableHeader {
  bool array = false;
  std::vector<std::string> parts;
  friend bool operator==(const TableHeader&, const TableHeader&) = default;
};

// Reads one line from left to right by shortening s. [[a."b.c"]] gives array true with the parts a
// and b.c, so a dot inside quotes does not split; what does not fit the form returns nullopt.
std::optional<TableHeader> table_header(std::string_view line) {
  std::string_view s = trim_ascii(line);
  TableHeader h;
  if (!s.starts_with('[')) return std::nullopt;
  h.array = s.starts_with("[[");
  s.remove_prefix(h.array ? 2 : 1);
  auto skip_blank = [&s] {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  };
  for (;;) {
    skip_blank();
    if (s.empty()) return std::nullopt;
    std::string part;
    if (s.front() == '"' || s.front() == '\'') {
      const char quote = s.front();
      s.remove_prefix(1);
      for (;;) {
        if (s.empty()) return std::nullopt;
        const char c = s.front();
        s.remove_prefix(1);
        if (c == quote) break;
        if (c == '\\' && quote == '"') {
          if (s.empty()) return std::nullopt;
          // Only the escapes a table name plausibly holds; others keep their
          // text, which at worst treats the table as the user's own.
          if (s.front() == '"' || s.front() == '\\') {
            part.push_back(s.front());
            s.remove_prefix(1);
            continue;
          }
        }
        part.push_back(c);
      }
    } else {
      while (!s.empty() && (std::isalnum(static_cast<unsigned char>(s.front())) || s.front() == '_' ||
                            s.front() == '-')) {
        part.push_back(s.front());
        s.remove_prefix(1);
      }
      if (part.empty()) return std::nullopt;
    }
    h.parts.push_back(std::move(part));
    skip_blank();
    if (s.starts_with('.')) {
      s.remove_prefix(1);
      continue;
    }
    // The closing brackets have to match the opening ones, so [[a] is no header, nor is the array
    // line [1, 2], which stops at its comma.
    const std::string_view close = h.array ? "]]" : "]";
    if (!s.starts_with(close)) return std::nullopt;
    s.remove_prefix(close.size());
    break;
  }
  skip_blank();
  if (!s.empty() && s.front() != '#') return std::nullopt;
  return h;
}

}  // namespace

// Compares with all white space removed, so "daily_call_cap = 50" matches, while a cap of 500 or
// the same line with a comment after it does not.
bool is_legacy_seeded_cap(std::string_view line) {
  std::string squeezed;
  const std::string text = lossy_utf8(line);
  for (const char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) squeezed.push_back(c);
  }
  return squeezed == "daily_call_cap=50";
}

// Keeps the tables of the old file that the generated text does not define. With [raw_storage]
// generated, an old file of top-level keys, [raw_storage] and [extra] gives back just [extra] with
// its lines. Old text before the first line that starts with a bracket is dropped, since top-level
// keys cannot follow a table header.
std::string preserve_user_sections(std::string_view generated, std::string_view existing) {
  std::vector<TableHeader> headers;
  for (auto line : split_lines(generated)) {
    if (auto h = table_header(line)) headers.push_back(std::move(*h));
  }
  std::string out;
  bool keeping = false;
  for (auto line : split_lines(existing)) {
    const auto t = trim_ascii(line);
    if (!t.empty() && t.starts_with("[")) {
      // Matched by table name: a comment or spacing after a generated header
      // must not make the user's copy of it a second definition.
      const auto h = table_header(line);
      // The whole header is compared, the array flag included, so [raw_storage.x] or
      // [[raw_storage]] is not taken for [raw_storage]. A table defined twice would be a TOML
      // error.
      if (h && std::find(headers.begin(), headers.end(), *h) != headers.end()) {
        keeping = false;
        continue;
      }
      keeping = true;
    } else if (!keeping) {
      continue;
    }
    if (is_legacy_seeded_cap(line)) continue;
    out.append(line);
    out.push_back('\n');
    keeping = true;
  }
  return out;
}

Result<ProvisionRecord> provision_app(const fs::path& dir) {
  // Every path below is written into the file and the record as text; one
  // that is not UTF-8 would be recorded as another path.
  if (utf8_error(dir.native())) {
    return fail(DaemonError::config("path contains invalid UTF-8 characters: " + path_text(dir)));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error_at(dir, ec.value()));
  const fs::path config_path = dir / "config.toml";
  const fs::path artifact_key = dir / "artifact.key";
  const fs::path model_key = dir / "model-api.key";
  const std::string url = "http://" + std::string(kBind);

  ProvisionRecord record;
  record.config_path = config_path;
  record.url = url;
  record.bearer_token = resolve_bearer_token(config_path).token;
  record.control_token = resolve_control_token(config_path);
  record.capture_token = resolve_capture_token(config_path);
  record.ledger_path = dir / "ledger.sqlite";

  std::string projects_line;
  // An unset HOME just leaves the projects line out; one that is not UTF-8 stops the run, as
  // quoting would alter the path.
  if (auto home = home_dir(); home && utf8_error(home->native())) {
    return fail(DaemonError::config("path contains invalid UTF-8 characters: " + path_text(*home)));
  }
  if (auto home = home_dir()) {
    projects_line = "claude_projects_dir = " + toml_path_string(*home / ".claude" / "projects") + "\n";
  }

  std::string scoring;
  const std::optional<std::string> before = read_text(config_path);
  bool has_scoring = false;
  if (before) {
    const TableHeader scoring_header{false, {"scoring"}};
    for (auto line : split_lines(*before)) {
      // A scoring table of the user's own, whatever its spacing or quotes, means none is
      // generated; preserve_user_sections then carries the user's over.
      if (table_header(line) == scoring_header) has_scoring = true;
    }
  }
  if (!has_scoring) scoring = scoring_section(path_exists(dir / kScoringMarker) ? false : true);

  // Tokens go through TOML quoting as well: a reused token cannot add keys.
  std::string text;
  text += "# Generated by `daziv-ivozer provision-app` for the desktop app shell.\n";
  text += "# All three tokens are loopback-only secrets read from this file (0600).\n";
  text += "bearer_token = " + toml_basic_string(record.bearer_token) + "\n";
  text += "control_token = " + toml_basic_string(record.control_token) + "\n";
  text += "# capture_token authorizes ONLY the ingest routes; it is the credential\n";
  text += "# written into agent hook settings (combined-review item B).\n";
  text += "capture_token = " + toml_basic_string(record.capture_token) + "\n";
  text += "bind_addr = " + toml_basic_string(kBind) + "\n";
  text += "ledger_path = " + toml_path_string(record.ledger_path) + "\n";
  text += "memory_backend = \"sqlite\"\n";
  text += projects_line + "# Headless escape hatch: source the model API key from a 0600 file so\n";
  text += "# an unsigned macOS binary never re-prompts for Keychain access on\n";
  text += "# every rebuild (each rebuild changes the binary's code identity,\n";
  text += "# which invalidates a prior 'Always Allow' grant).\n";
  text += "model_key_file_path = " + toml_path_string(model_key) + "\n";
  text += "\n";
  text += "[raw_storage]\n";
  text += "# Headless escape hatch: source the artifact key from a 0600 file so an\n";
  text += "# unsigned macOS binary never blocks on Keychain access during boot.\n";
  text += "key_file_path = " + toml_path_string(artifact_key) + "\n";
  text += "\n";
  text += scoring;

  if (auto existing = read_text(config_path)) {
    const std::string kept = preserve_user_sections(text, *existing);
    // Without the trim, the line feeds added around the kept text would add a blank line at the
    // end on each run.
    const std::string_view trimmed = trim_end(kept);
    if (!trimmed.empty()) {
      text += "\n";
      text.append(trimmed);
      text += "\n";
    }
  }

  // A file that loads is never replaced by one that does not: the user's
  // daemon would stop starting, and every later run would mint new tokens.
  if (before && config::Config::load_from_path(config_path)) {
    // Done on the text in memory, before the write. An earlier file that does not load skips this
    // check and is replaced.
    if (auto checked = config::Config::load_from_text(text, config_path); !checked) {
      const DaemonError& e = checked.error();
      return fail(DaemonError(e.kind(), fmt::format("{} (in the regenerated text; {} was left unchanged)",
                                                    e.payload(), path_text(config_path))));
    }
  }
  if (auto r = write_config_file(config_path, text); !r) return fail(r.error());
  // Also covers a first run, where no earlier file was checked against; an error here leaves the
  // new file in place.
  if (auto loaded = config::Config::load_from_path(config_path); !loaded) return fail(loaded.error());
  return record;
}

// Gives one line without a final line feed, with the keys in a fixed order. It holds the three
// tokens, so whatever receives it holds credentials. The path check is repeated because a record
// can be built without provision_app.
Result<std::string> provision_record_json(const ProvisionRecord& r) {
  const std::string& cfg = r.config_path.native();
  const std::string& ledger = r.ledger_path.native();
  if (utf8_error(cfg) || utf8_error(ledger)) {
    return fail(DaemonError::config("path contains invalid UTF-8 characters"));
  }
  std::string out = "{";
  const auto field = [&out](std::string_view key, std::string_view value, bool last = false) {
    json::append_string(out, key);
    out.push_back(':');
    json::append_string(out, value);
    if (!last) out.push_back(',');
  };
  field("config_path", cfg);
  field("url", r.url);
  field("bearer_token", r.bearer_token);
  field("capture_token", r.capture_token);
  field("control_token", r.control_token);
  field("ledger_path", ledger, true);
  out.push_back('}');
  return out;
}

// The config is already in place when the record is printed, so a failed write to out does not
// undo it.
Result<void> handle_provision_app(const fs::path& data_dir, std::FILE* out) {
  auto record = provision_app(data_dir);
  if (!record) return fail(record.error());
  auto json = provision_record_json(*record);
  if (!json) return fail(json.error());
  return write_checked(out, *json + "\n");
}

}  // namespace dadid::daemon::setup
