#pragma once

// Answers of GET routes kept between writes to the ledger
// (`AppState::kept_answers`).

#include <string>
#include <utility>

#include "dadid_json/codec.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http {

// `read()` as the ledger stands now, or the answer kept for `key`, which
// names everything besides the ledger that the answer follows from (the
// route, the zone, the local day, the query).
template <class Read>
Answer kept_answer(const AppState& state, const std::string& key, Read&& read) {
  if (!state.kept_answers) return read();
  return state.kept_answers->get(key, std::forward<Read>(read));
}

// A feature function's result as its route answers it: the record written,
// 200 application/json, or the error in the route's form.
template <class A>
Answer written(ErrorForm form, const Result<A>& result) {
  if (!result) return error_response(form, result.error());
  return Response::json(200, json::write(*result));
}

}  // namespace dadid::daemon::http
