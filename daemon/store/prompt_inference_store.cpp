/*
 * Checks inference ids and records, removes and lists their dismissals, one row per id. dismiss
 * and restore bind the id exactly as given and do not call validated, so a caller should pass the
 * text validated returned, or stray white space makes a different key. Each store method takes its
 * own pooled connection and hands the first error back to its caller.
 */
#include "daemon/store/prompt_inference_store.hpp"

#include <fmt/format.h>

#include "daemon/base/unicode.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

Result<std::string> validated(std::string_view inference_id) {
  const auto trimmed = unicode::trim_white_space(inference_id);
  if (trimmed.empty()) return fail(DaemonError::invalid_input("a dismissal must name an inference"));
  // Counted in characters after trimming, so an id of 128 multi-byte characters passes although it
  // takes more than 128 bytes.
  if (unicode::count_chars(trimmed) > kInferenceIdMaxChars) {
    return fail(DaemonError::invalid_input(fmt::format("inference id longer than {} characters", kInferenceIdMaxChars)));
  }
  return std::string(trimmed);
}

Result<void> PromptInferenceStore::dismiss(std::string_view inference_id, std::string_view now) const {
  constexpr std::string_view kContext = "dismiss inference";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // The conflict clause needs a unique inference_id column; without one SQLite rejects the
  // statement.
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("INSERT INTO prompt_inference_dismissal (inference_id, dismissed_at) "
                                                "VALUES (?, ?) ON CONFLICT(inference_id) DO "
                                                "UPDATE SET dismissed_at = excluded.dismissed_at",
                                                std::string(kContext)));
  DADID_TRY(st.bind_all(inference_id, now));
  return st.run();
}

Result<void> PromptInferenceStore::restore(std::string_view inference_id) const {
  constexpr std::string_view kContext = "restore inference";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(
      auto st, conn->prepare("DELETE FROM prompt_inference_dismissal WHERE inference_id = ?", std::string(kContext)));
  DADID_TRY(st.bind(1, inference_id));
  return st.run();
}

Result<std::set<std::string>> PromptInferenceStore::dismissed_ids() const {
  constexpr std::string_view kContext = "read inference dismissals";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st,
                         conn->prepare("SELECT inference_id FROM prompt_inference_dismissal", std::string(kContext)));
  DADID_ASSIGN_OR_RETURN(auto ids, rows::texts(st));
  // The query sets no order; the set sorts the ids and gives callers a quick membership test.
  return std::set<std::string>(ids.begin(), ids.end());
}

}  // namespace dadid::daemon::store
