#pragma once

#include "dadid_json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dadid::protocol {

// The kind of a repository event.
enum class DadidEventKind { kGitCommit, kGitMerge, kManual, kTestRun };
constexpr auto json_enum(DadidEventKind) {
  return json::enum_spec("DadidEventKind", "git_commit", "git_merge", "manual", "test_run");
}

// One scalar metadata value, written bare: text (at most 4096 bytes on
// reading), integer, float, boolean or null.
struct MetadataValue {
  std::variant<std::string, std::int64_t, double, bool, std::nullptr_t> value;
  friend bool operator==(const MetadataValue&, const MetadataValue&) = default;
};
DADID_JSON_RECORD(MetadataValue);

inline constexpr std::size_t kMetadataTextCap = 4096;

// Reads the metadata object: a key given twice keeps its later value; keys
// are kept in byte order.
struct MetadataMapCodec {
  static bool read(json::Reader& reader, std::map<std::string, MetadataValue>& value);
  static void write(std::string& out, const std::map<std::string, MetadataValue>& value);
  static nlohmann::json to_value(const std::map<std::string, MetadataValue>& value);
};

// One failed test parsed from a test run.
struct ParsedFailure {
  std::string error_message;
  std::string file;
  friend bool operator==(const ParsedFailure&, const ParsedFailure&) = default;
};
DADID_JSON_RECORD(ParsedFailure);

// One observed event of a watched repository. Copies are deep.
struct DadidEvent {
  std::string id;
  DadidEventKind kind = DadidEventKind::kManual;
  std::string occurred_at;
  std::string observed_at;
  std::string workspace_root;
  std::string repo;
  std::string branch;
  std::optional<std::string> commit;
  std::optional<std::string> agent_session_id;
  std::string summary;
  std::vector<std::string> changed_paths;
  std::map<std::string, MetadataValue> metadata;
  std::vector<ParsedFailure> parsed_failures;

  friend bool operator==(const DadidEvent&, const DadidEvent&) = default;
};
DADID_JSON_RECORD(DadidEvent);

std::expected<DadidEvent, json::DecodeError> read_dadid_event(std::string_view text);
std::expected<DadidEvent, json::DecodeError> read_dadid_event_body(std::string_view body);
std::string write_dadid_event(const DadidEvent& event);
nlohmann::json to_value(const DadidEvent& event);

}  // namespace dadid::protocol
