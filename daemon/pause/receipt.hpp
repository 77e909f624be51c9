#pragma once

// The quoted evidence attached to a pause: a file (with a line range when the
// tool-call summary names one) or the words of a prompt. Written as a JSON
// object tagged by "kind"; absent line numbers leave their keys out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dadid_json/record.hpp"

namespace dadid::daemon::pause {

struct FileReceipt {
  std::string path;  // trimmed
  // Both present or both absent.
  std::optional<std::uint32_t> start_line;
  std::optional<std::uint32_t> end_line;

  friend bool operator==(const FileReceipt&, const FileReceipt&) = default;
};
DADID_JSON_RECORD(FileReceipt);

struct PromptReceipt {
  std::string text;

  friend bool operator==(const PromptReceipt&, const PromptReceipt&) = default;
};
DADID_JSON_RECORD(PromptReceipt);

struct Receipt {
  std::variant<FileReceipt, PromptReceipt> value;

  // A file receipt for the trimmed path; none when nothing is left. A summary
  // ending in ":{start}-{end}" (end not below start) adds the line range.
  static std::optional<Receipt> for_file_in(std::string_view path, const std::optional<std::string>& summary);
  // The first 200 characters of the trimmed text.
  static Receipt prompt(std::string_view text);

  friend bool operator==(const Receipt&, const Receipt&) = default;
};
// {"kind":"file","path":...,"startLine":...,"endLine":...} or {"kind":"prompt","text":...}.
DADID_JSON_RECORD(Receipt);

// Characters of the prompt receipts.
inline constexpr std::size_t kReceiptQuoteChars = 200;

}  // namespace dadid::daemon::pause
