#pragma once

// Answers of GET routes kept between writes to the ledger
// (`AppState::kept_answers`).

#include <string>
#include <utility>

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

}  // namespace dadid::daemon::http
