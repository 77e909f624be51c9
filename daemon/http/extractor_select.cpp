/*
 * Leaves the choice of extractor to `reextract::choose_extractor`, given the state's key store and
 * model API.
 */
#include "daemon/http/extractor_select.hpp"

#include "daemon/extract/reextract.hpp"

namespace dadid::daemon::http {

Result<std::unique_ptr<extract::Extractor>> active_extractor(const AppState& state) {
  return reextract::choose_extractor(state.model_keys, state.model_api);
}

}  // namespace dadid::daemon::http
