#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "dadid_json/reader.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::model {

// The only accepted address of a local model server:
// "http://127.0.0.1:{port}" with a port 1..65535 written without leading
// zeros.
class LocalRuntimeBaseUrl {
 public:
  static Result<LocalRuntimeBaseUrl> parse(std::string_view text);
  // The display text of parse's error on failure (the JSON reader's form).
  static std::expected<LocalRuntimeBaseUrl, std::string> try_from(std::string_view text);

  const std::string& text() const { return text_; }

  friend bool operator==(const LocalRuntimeBaseUrl&, const LocalRuntimeBaseUrl&) = default;

 private:
  explicit LocalRuntimeBaseUrl(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// JSON form: a string, parsed (and normalised) while reading.
struct LocalRuntimeBaseUrlCodec {
  static bool read(json::Reader& r, LocalRuntimeBaseUrl& v);
  static void write(std::string& out, const LocalRuntimeBaseUrl& v);
  static nlohmann::json to_value(const LocalRuntimeBaseUrl& v);
};

}  // namespace dadid::daemon::model
