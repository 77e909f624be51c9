// Oniguruma lives only in this file: ICU's headers define UChar as well.
#include "slm/tokenizer/regex.hpp"

#include <oniguruma.h>

#include <mutex>

namespace qx_slm::tokenizer {

namespace {

// Oniguruma's global setup runs on the first compile only. Threads that compile at the same moment
// wait in call_once until it has finished, so onig_new never starts on a half-prepared library.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// Some compile errors carry a parameter, such as the offending name, which Oniguruma formats from
// `info`. Search errors have none, so find_all passes null and the shorter call is used. A length
// of zero or less gives an empty string.
std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A match may backtrack over its whole input (a run of white space before a
// failing alternative), so the limit follows the input, not a fixed count.
constexpr unsigned long kRetriesPerByte = 64;
// Floor for short inputs. 64 retries per byte overtakes it only above 156,250 bytes, since 156,250
// * 64 = 10,000,000.
constexpr unsigned long kMinRetries = 10'000'000;

}  // namespace

struct Regex::Impl {
  regex_t* re = nullptr;
  ~Impl() {
    if (re) onig_free(re);
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern) {
  init_once();
  auto impl = std::make_unique<Impl>();
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&impl->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
  // Clearing the pointer keeps ~Impl from calling onig_free on a pattern that was never built.
  if (rc != ONIG_NORMAL) {
    impl->re = nullptr;
    return fail("invalid pattern `" + std::string(pattern) + "`: " + onig_message(rc, &info));
  }
  return Regex(std::move(impl));
}

Result<std::vector<std::pair<std::size_t, std::size_t>>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  OnigRegion* region = onig_region_new();
  OnigMatchParam* param = onig_new_match_param();
  onig_initialize_match_param(param);
  unsigned long limit = std::max(kMinRetries, static_cast<unsigned long>(text.size()) * kRetriesPerByte);
  onig_set_retry_limit_in_match_of_match_param(param, limit);
  onig_set_retry_limit_in_search_of_match_param(param, limit);

  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t pos = 0;
  std::string error;
  // Each search starts at `pos` but is still given the true start of the text, so look-behind and
  // anchors see what comes before `pos`. ONIG_MISMATCH is itself negative and must be tested
  // before the general error check, or running out of matches would be reported as a failure.
  // Empty text skips the loop and gives an empty list.
  while (pos < text.size()) {
    int r = onig_search_with_param(impl_->re, begin, end, begin + pos, end, region, ONIG_OPTION_NONE, param);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      error = onig_message(r, nullptr);
      break;
    }
    auto b = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    // Moving to `e` keeps matches from overlapping. An empty match would leave `pos` in place
    // forever, so the other branch moves past one whole UTF-8 character: at the start of a
    // three-byte character, b + 1 lands on a continuation byte and the inner loop skips two of
    // them.
    if (e > b) {
      out.emplace_back(b, e);
      pos = e;
    } else {
      // An empty match: step over one character and look again.
      pos = b + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
  }
  // The loop leaves by `break` even on an error, so both objects are released here on either
  // outcome.
  onig_free_match_param(param);
  onig_region_free(region, 1);
  if (!error.empty()) return fail("cannot split text: " + error);
  return out;
}

}  // namespace qx_slm::tokenizer
