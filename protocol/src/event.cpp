/*
 * Converts DadidEvent and its parsed failures to and from JSON, with custom handling for the
 * metadata map. The event table sends that one field through MetadataMapCodec, which walks the
 * object and hands each value to json_read, json_write or json_to_value. Metadata values are
 * limited to null, bool, number and string; nested values fail the decode, and so does a string
 * over its byte cap.
 */
#include "dadid_protocol/event.hpp"

#include <fmt/format.h>

namespace dadid::protocol {

namespace {

constexpr auto kParsedFailure = json::record<ParsedFailure>(
    "ParsedFailure", json::required("errorMessage", &ParsedFailure::error_message),
    json::required("file", &ParsedFailure::file));

// metadata is required even when the object is empty, while an empty parsedFailures is dropped on
// writing.
constexpr auto kDadidEvent = json::record<DadidEvent>(
    "DadidEvent",
    json::required("id", &DadidEvent::id),
    json::required("kind", &DadidEvent::kind),
    json::required("occurredAt", &DadidEvent::occurred_at),
    json::required("observedAt", &DadidEvent::observed_at),
    json::required("workspaceRoot", &DadidEvent::workspace_root),
    json::required("repo", &DadidEvent::repo),
    json::required("branch", &DadidEvent::branch),
    json::optional("commit", &DadidEvent::commit),
    json::optional("agentSessionId", &DadidEvent::agent_session_id),
    json::required("summary", &DadidEvent::summary),
    json::required("changedPaths", &DadidEvent::changed_paths),
    json::required("metadata", &DadidEvent::metadata).with_codec<MetadataMapCodec>(),
    json::defaulted("parsedFailures", &DadidEvent::parsed_failures).omit_when_empty());

}  // namespace

DADID_JSON_RECORD_IMPL(ParsedFailure, kParsedFailure)
DADID_JSON_RECORD_IMPL(DadidEvent, kDadidEvent)

bool json_read(json::Reader& r, MetadataValue& out) {
  using T = json::Reader::Type;
  // peek picks the case without consuming the value, so each branch still reads it in full.
  switch (r.peek()) {
    case T::kNull:
      out.value = nullptr;
      return r.read_null();
    case T::kBool: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out.value = b;
      return true;
    }
    case T::kNumber: {
      json::Reader::Number n;
      if (!r.read_number(n)) return false;
      switch (n.kind) {
        case json::Reader::Number::Kind::kInt: out.value = n.i; break;
        // Above the signed range an integer becomes the nearest float.
        case json::Reader::Number::Kind::kUInt: out.value = static_cast<double>(n.u); break;
        case json::Reader::Number::Kind::kFloat: out.value = n.f; break;
      }
      return true;
    }
    case T::kString: {
      std::string s;
      if (!r.read_string(s)) return false;
      // The length is that of the decoded string in bytes, so escapes count by what they stand
      // for.
      if (s.size() > kMetadataTextCap) {
        return r.fail(fmt::format("metadata string value exceeds {}-byte cap: {} bytes", kMetadataTextCap, s.size()));
      }
      out.value = std::move(s);
      return true;
    }
    case T::kArray:
    case T::kObject:
      // Read whole (well-formed) before it is judged.
      if (!r.skip_value()) return false;
      // Malformed nested input therefore reports its syntax error, and only well-formed nesting
      // gets this message.
      return r.fail(
          "metadata values must be scalar (string, number, bool, or null); nested objects and arrays are not "
          "permitted");
    case T::kInvalid: break;
  }
  return r.fail_type("a metadata value");
}

// Visits whichever alternative is held; the last branch is for null. An integer is formatted apart
// from a double so that it stays an integer when read back.
void json_write(std::string& out, const MetadataValue& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          json::append_string(out, x);
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_same_v<X, double>) {
          json::append_double(out, x);
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else {
          out += "null";
        }
      },
      v.value);
}

nlohmann::json json_to_value(const MetadataValue& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using X = std::decay_t<decltype(x)>;
        // Doubles take the codec's route so that they follow the same conversion as typed double
        // fields.
        if constexpr (std::is_same_v<X, double>) {
          return json::Codec<double>::to_value(x);
        } else {
          return nlohmann::json(x);
        }
      },
      v.value);
}

// Fails on the first bad value, by then holding the members read before it, so the map is usable
// only after true.
bool MetadataMapCodec::read(json::Reader& r, std::map<std::string, MetadataValue>& value) {
  if (!r.begin_object()) return false;
  value.clear();
  bool first = true;
  std::string_view key_view;
  for (;;) {
    const auto step = r.next_member(first, key_view);
    if (step == json::Reader::Step::kEnd) return true;
    if (step == json::Reader::Step::kError) return false;
    // key_view is a borrowed view refilled by next_member, so the key is copied before the reader
    // moves on to the value.
    std::string key(key_view);
    r.push_key(key);
    MetadataValue v;
    if (!json_read(r, v)) return false;
    r.pop_path();
    // A repeated key replaces the earlier value: {"a":1,"a":2} ends with a = 2.
    value.insert_or_assign(std::move(key), std::move(v));
  }
}

// std::map iterates in key order, so equal maps give identical text whatever order the members
// arrived in.
void MetadataMapCodec::write(std::string& out, const std::map<std::string, MetadataValue>& value) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : value) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, k);
    out.push_back(':');
    json_write(out, v);
  }
  out.push_back('}');
}

nlohmann::json MetadataMapCodec::to_value(const std::map<std::string, MetadataValue>& value) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : value) obj[k] = json_to_value(v);
  return obj;
}

std::expected<DadidEvent, json::DecodeError> read_dadid_event(std::string_view text) {
  return json::read_text<DadidEvent>(text);
}
std::expected<DadidEvent, json::DecodeError> read_dadid_event_body(std::string_view body) {
  return json::read_body<DadidEvent>(body);
}
std::string write_dadid_event(const DadidEvent& event) { return json::write(event); }
nlohmann::json to_value(const DadidEvent& event) { return json::to_value(event); }

}  // namespace dadid::protocol
