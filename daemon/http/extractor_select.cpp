#include "daemon/http/extractor_select.hpp"

#include "daemon/extract/model.hpp"
#include "daemon/model/key_store.hpp"

namespace dadid::daemon::http {

Result<std::unique_ptr<extract::Extractor>> active_extractor(const AppState& state) {
  if (state.model_keys && state.model_api) {
    auto credential = state.model_keys->get_credential();
    if (!credential) return std::unexpected(credential.error());
    if (*credential) {
      return std::unique_ptr<extract::Extractor>(
          std::make_unique<extract::ModelExtractor>(state.model_api, std::move(*credential), true));
    }
  }
  return std::unique_ptr<extract::Extractor>(std::make_unique<extract::StructuredExtractor>());
}

}  // namespace dadid::daemon::http
