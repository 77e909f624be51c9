/*
 * Builds receipts that point to a file, with an optional line range, or quote the start of a
 * prompt, and converts them to and from JSON. A "kind" tag tells the two forms apart. The reader
 * and both writers take the tag from one table, indexed by the variant's alternative.
 */
#include "daemon/pause/receipt.hpp"

#include <charconv>

#include "dadid_json/variant.hpp"
#include "daemon/base/text.hpp"
#include "daemon/base/unicode.hpp"

namespace dadid::daemon::pause {
namespace {

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> parse_line(std::string_view text) {
  // Removed by hand because from_chars accepts no plus sign. Only one is dropped, so "++5" fails,
  // as does "-5" for an unsigned value.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text such as "12a", which from_chars would read as 12. The
  // error check catches values beyond 32 bits, such as 4294967296.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr auto kFileReceipt = json::record<FileReceipt>("FileReceipt", json::required("path", &FileReceipt::path),
                                                        json::optional("startLine", &FileReceipt::start_line),
                                                        json::optional("endLine", &FileReceipt::end_line))
                                  .struct_variant();
constexpr auto kPromptReceipt =
    json::record<PromptReceipt>("PromptReceipt", json::required("text", &PromptReceipt::text)).struct_variant();

// The order must match the alternatives of Receipt's variant: index 0 is the file, index 1 the
// prompt.
constexpr std::string_view kKinds[] = {"file", "prompt"};

}  // namespace

DADID_JSON_RECORD_IMPL(FileReceipt, kFileReceipt)
DADID_JSON_RECORD_IMPL(PromptReceipt, kPromptReceipt)

std::optional<Receipt> Receipt::for_file_in(std::string_view path, const std::optional<std::string>& summary) {
  const std::string_view trimmed = trim_unicode(path);
  if (trimmed.empty()) return std::nullopt;
  FileReceipt file{std::string(trimmed), std::nullopt, std::nullopt};
  if (summary) {
    // Trailing white space holds no colon and the numbers are trimmed, so
    // cutting at the last colon of the whole summary reads the same range.
    const std::string_view tail = *summary;
    const auto colon = tail.rfind(':');
    if (colon != std::string_view::npos) {
      const std::string_view range = tail.substr(colon + 1);
      const auto dash = range.find('-');
      if (dash != std::string_view::npos) {
        const auto start = parse_line(trim_unicode(range.substr(0, dash)));
        const auto end = parse_line(trim_unicode(range.substr(dash + 1)));
        if (start && end && *end >= *start) {
          file.start_line = start;
          file.end_line = end;
        }
      }
    }
  }
  return Receipt{std::move(file)};
}

Receipt Receipt::prompt(std::string_view text) {
  // Trimming comes first so that leading white space does not use up the quote's character limit.
  return Receipt{PromptReceipt{std::string(unicode::first_chars(trim_unicode(text), kReceiptQuoteChars))}};
}

bool json_read(json::Reader& reader, Receipt& value) {
  return json::read_internally_tagged(
      reader, json::TagSpec{"kind", kKinds, "internally tagged enum Receipt"},
      [&](std::size_t index, json::Reader& held) {
        // The variant is read into a local and moved over only on success, so a failed read does
        // not leave `value` half filled.
        if (index == 0) {
          FileReceipt file;
          if (!json_read(held, file)) return false;
          value.value = std::move(file);
        } else {
          PromptReceipt prompt;
          if (!json_read(held, prompt)) return false;
          value.value = std::move(prompt);
        }
        return true;
      });
}

void json_write(std::string& out, const Receipt& value) {
  // The tag first, then the variant's own members.
  std::string body;
  std::visit([&](const auto& v) { json_write(body, v); }, value.value);
  out += R"({"kind":)";
  json::append_string(out, kKinds[value.value.index()]);
  // A body longer than "{}" has members, so a comma follows the tag and the body is appended
  // without its opening brace: {"text":"hi"} becomes {"kind":"prompt","text":"hi"}.
  if (body.size() > 2) {
    out += ',';
    out.append(body, 1);
  } else {
    out += '}';
  }
}

nlohmann::json json_to_value(const Receipt& value) {
  nlohmann::json v = std::visit([](const auto& r) { return json_to_value(r); }, value.value);
  // This object keeps its keys sorted, so "kind" need not come first as it does in json_write.
  v["kind"] = std::string(kKinds[value.value.index()]);
  return v;
}

}  // namespace dadid::daemon::pause
