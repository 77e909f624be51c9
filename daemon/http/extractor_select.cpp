#include "daemon/http/extractor_select.hpp"

#include "daemon/model/key_store.hpp"

namespace dadid::daemon::http {

Result<std::unique_ptr<extract::Extractor>> active_extractor(const AppState& state) {
  if (state.model_keys && state.model_api) {
    auto credential = state.model_keys->get_credential();
    if (!credential) return std::unexpected(credential.error());
    // The model extractor is not built yet; a stored credential asks for it,
    // so say so rather than quietly drafting with another extractor.
    if (*credential)
      return std::unexpected(DaemonError::unsupported("the model extractor is not available in this build"));
  }
  return std::unique_ptr<extract::Extractor>(std::make_unique<extract::StructuredExtractor>());
}

}  // namespace dadid::daemon::http
