#pragma once

// Answers of GET routes kept between writes to the ledger
// (`AppState::kept_answers`). A kept answer's body is shared: every client
// it is handed to is written from the one copy.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "dadid_json/codec.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http {

// At most this many answers are kept, and this many bytes of them.
inline constexpr std::size_t kKeptAnswers = 64;
inline constexpr std::size_t kKeptAnswerBytes = 48u << 20;
// Requests that wait for another's read of their answer outside the history
// permits hold a handler thread each: a quarter of the threads at most, the
// rest wait for a permit as any history read does.
inline constexpr std::size_t kKeptAnswerJoiners = 16;

// What a kept answer holds, or none for one not to keep: only a success is
// kept, so a failed read (a busy ledger) is tried again by the next caller.
std::optional<std::size_t> kept_answer_weight(const Response& r);

// `read()` as the ledger stands now, or the answer kept for `key`, which
// names everything besides the ledger that the answer follows from (the
// route, the zone, the local day, the query).
template <class Read>
Answer kept_answer(const AppState& state, const std::string& key, Read&& read) {
  if (!state.kept_answers) return read();
  return state.kept_answers->get(key, [&]() -> Answer {
    Answer answer = read();
    if (answer) answer->share_body();
    return answer;
  });
}

// A feature function's result as its route answers it: the record written,
// 200 application/json, or the error in the route's form.
template <class A>
Answer written(ErrorForm form, const Result<A>& result) {
  if (!result) return error_response(form, result.error());
  return Response::json(200, ::dadid::json::write(*result));
}

}  // namespace dadid::daemon::http
