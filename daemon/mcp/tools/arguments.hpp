#pragma once

// A tool's arguments are a record, read from the call's "arguments" value
// by its codec, as an HTTP route's body is read into its record. Two rules
// set arguments apart from a body: a member of a JSON type the tool does not
// take counts as missing (or is ignored, for some optional ones), and the
// refusal names the first argument at fault in the tool's own order, in the
// tool's own words. So each member is read into an `Arg` by a codec that
// never refuses on its own, and the record's check reports the first fault
// in field order:
//
//   // header
//   struct ReviewArgs {
//     Arg<std::string> id;
//     Arg<std::string> reviewer;
//   };
//   DADID_JSON_READ_RECORD(ReviewArgs);
//
//   // .cpp
//   constexpr auto kReviewFields = json::record<ReviewArgs>(
//       "ReviewArgs", arg<Text>("id", &ReviewArgs::id), arg<Reviewer>("reviewer", &ReviewArgs::reviewer));
//   DADID_JSON_READ_RECORD_IMPL(ReviewArgs, checked<kReviewFields>())
//
// A codec here is a struct with
//   static bool read(json::Reader&, Arg<T>&);   // false only when the reader fails
//   static std::optional<std::string> fault(std::string_view key, const Arg<T>&);

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "dadid_json/codec.hpp"
#include "dadid_json/reader.hpp"
#include "dadid_json/record.hpp"
#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools {

// One argument as read.
template <class T>
struct Arg {
  std::optional<T> value;   // the member as the tool takes it
  bool other_type = false;  // present, but of a JSON type the argument does not take
  std::string refusal;      // present and refused, in the tool's words
};

// Field `key` of an arguments record, read with codec `C`; a missing member
// leaves the Arg empty.
template <class C, class R, class T>
constexpr auto arg(std::string_view key, Arg<T> R::*member) {
  return json::defaulted(key, member).template with_codec<C>();
}

namespace detail {

template <class Spec>
struct RecordOf;
template <class R, class... F>
struct RecordOf<json::RecordSpec<R, F...>> {
  using type = R;
};

template <const auto& kFields>
using ArgsOf = typename RecordOf<std::remove_cvref_t<decltype(kFields)>>::type;

template <const auto& kFields>
std::optional<std::string> first_fault(const ArgsOf<kFields>& args) {
  std::optional<std::string> fault;
  std::apply(
      [&](const auto&... field) {
        (void)((fault = std::remove_cvref_t<decltype(field)>::FieldCodec::fault(field.key, args.*(field.member)),
                fault.has_value()) ||
               ...);
      },
      kFields.fields);
  return fault;
}

}  // namespace detail

// The record of `kFields`, refusing with its first fault. Arguments are
// always an object when read (see read_arguments).
template <const auto& kFields>
constexpr auto checked() {
  return kFields.check(&detail::first_fault<kFields>).objects_only();
}

// The call's arguments as the tool's record. Arguments that are not a JSON
// object have no members; a refusal is InvalidArguments with the fault.
template <class Args>
std::expected<Args, ToolCallError> read_arguments(const nlohmann::json& arguments) {
  static const nlohmann::json kNoMembers = nlohmann::json::object();
  auto read = json::read_value<Args>(arguments.is_object() ? arguments : kNoMembers);
  if (!read) return std::unexpected(ToolCallError::invalid_arguments(read.error().text()));
  return std::move(*read);
}

// ---------------------------------------------------------------- codecs

// A required text: "{key} is required" when missing or not a string.
struct Text {
  static bool read(json::Reader& r, Arg<std::string>& out);
  static std::optional<std::string> fault(std::string_view key, const Arg<std::string>& in);
};

// An optional text: anything but a string counts as absent.
struct OptionalText {
  static bool read(json::Reader& r, Arg<std::string>& out) { return Text::read(r, out); }
  static std::optional<std::string> fault(std::string_view, const Arg<std::string>&) { return std::nullopt; }
};

// An optional text of at most kCap bytes; null is absent. Longer: "{key}
// exceeds {cap}-byte cap"; another type: "{key} must be a string".
template <std::size_t kCap>
struct BoundedText {
  static bool read(json::Reader& r, Arg<std::string>& out) {
    if (r.peek() == json::Reader::Type::kNull) return r.read_null();
    return Text::read(r, out);
  }
  static std::optional<std::string> fault(std::string_view key, const Arg<std::string>& in) {
    if (in.other_type) return fmt::format("{} must be a string", key);
    if (in.value && in.value->size() > kCap) return fmt::format("{} exceeds {}-byte cap", key, kCap);
    return std::nullopt;
  }
};

// A required boolean: "missing or non-boolean `{key}`".
struct Flag {
  static bool read(json::Reader& r, Arg<bool>& out);
  static std::optional<std::string> fault(std::string_view key, const Arg<bool>& in);
};

// A reviewer: a required text, trimmed of Unicode white space, then 1 to
// 128 bytes of [A-Za-z0-9._@-]; taken with the "mcp-local:" prefix.
inline constexpr std::size_t kMaxReviewerBytes = 128;
inline constexpr std::string_view kReviewerPrefix = "mcp-local:";
struct Reviewer {
  static bool read(json::Reader& r, Arg<std::string>& out);
  static std::optional<std::string> fault(std::string_view key, const Arg<std::string>& in) {
    if (!in.refusal.empty()) return in.refusal;
    return Text::fault(key, in);
  }
};

// A required text naming one value of E exactly: "{key} is required" when
// missing or not a string, `Words::unknown(text)` when it names none.
template <json::JsonEnum E, class Words>
struct Choice {
  static bool read(json::Reader& r, Arg<E>& out) {
    Arg<std::string> text;
    if (!Text::read(r, text)) return false;
    out.other_type = text.other_type;
    if (text.value) {
      if (auto value = json::from_wire<E>(*text.value)) {
        out.value = *value;
      } else {
        out.refusal = Words::unknown(*text.value);
      }
    }
    return true;
  }
  static std::optional<std::string> fault(std::string_view key, const Arg<E>& in) {
    if (!in.refusal.empty()) return in.refusal;
    if (!in.value) return fmt::format("{} is required", key);
    return std::nullopt;
  }
};

// A list's optional status filter: a text naming one value of E exactly,
// else "unknown status filter: {}"; any other JSON type is no filter.
struct FilterWords {
  static std::string unknown(std::string_view text) { return fmt::format("unknown status filter: {}", text); }
};
template <json::JsonEnum E>
struct StatusFilter {
  static bool read(json::Reader& r, Arg<E>& out) { return Choice<E, FilterWords>::read(r, out); }
  static std::optional<std::string> fault(std::string_view, const Arg<E>& in) {
    if (!in.refusal.empty()) return in.refusal;
    return std::nullopt;
  }
};

}  // namespace dadid::daemon::mcp::tools
