#include "daemon/http/extractor_select.hpp"

#include <spdlog/spdlog.h>

#include "daemon/model/key_store.hpp"

namespace dadid::daemon::http {

Result<std::unique_ptr<extract::Extractor>> active_extractor(const AppState& state) {
  if (state.model_keys && state.model_api) {
    auto credential = state.model_keys->get_credential();
    if (!credential) return std::unexpected(credential.error());
    // A stored credential asks for the model extractor, which is not built
    // yet. Drafting with the structured one keeps sessions drafted; the draft
    // names the extractor that really made it.
    if (*credential)
      spdlog::warn("the model extractor is not built yet; drafting with the structured extractor");
  }
  return std::unique_ptr<extract::Extractor>(std::make_unique<extract::StructuredExtractor>());
}

}  // namespace dadid::daemon::http
