/*
 * Holds the load state, the two engines and the permit pool behind one shared pointer, so a change
 * made through one copy of the state shows in the others. A load stores its result first, under
 * that result's own mutex, and moves the state last with a release that pairs with the acquire in
 * `load_state`. A thread that reads Ready therefore finds both engines in place. The route
 * handlers' permits come from the same shared pool, waited for or taken at once.
 */
#include "slm/server/state.hpp"

namespace qx_slm::server {

AppState::AppState(std::string qwen_model_name, std::uint64_t max_inference, TokenSet api_tokens)
    : qwen_model_name_(std::move(qwen_model_name)),
      max_inference_(max_inference),
      api_tokens_(std::make_shared<const TokenSet>(std::move(api_tokens))),
      shared_(std::make_shared<Shared>()) {
  shared_->permits = std::make_shared<PermitPool>(max_inference);
}

std::expected<InferencePermit, ApiError> AppState::acquire_inference_permit(const std::function<bool()>& gone) const {
  switch (shared_->permits->acquire(gone, std::chrono::milliseconds(50))) {
    case PermitPool::Outcome::Granted: return InferencePermit(shared_->permits);
    case PermitPool::Outcome::Closed: return std::unexpected(ApiError::service_unavailable("server is shutting down"));
    case PermitPool::Outcome::Abandoned: break;
  }
  return std::unexpected(ApiError::client_gone());
}

std::optional<InferencePermit> AppState::try_inference_permit() const {
  if (!shared_->permits->try_acquire()) return std::nullopt;
  return InferencePermit(shared_->permits);
}

LoadState AppState::load_state() const {
  return static_cast<LoadState>(shared_->load_state.load(std::memory_order_acquire));
}

// Moves the state only out of Loading. If draining began first, the exchange fails and changes
// nothing, although the engines or the error text stay stored.
void AppState::finish_loading(LoadState to) {
  auto expected = static_cast<std::uint8_t>(LoadState::Loading);
  shared_->load_state.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_release,
                                              std::memory_order_relaxed);
}

void AppState::set_ready(std::unique_ptr<ChatEngine> qwen, std::unique_ptr<EmbeddingEngine> nomic) {
  {
    std::lock_guard lock(shared_->qwen.mu);
    shared_->qwen.engine = std::move(qwen);
  }
  {
    std::lock_guard lock(shared_->nomic.mu);
    shared_->nomic.engine = std::move(nomic);
  }
  finish_loading(LoadState::Ready);
}

void AppState::set_failed(std::string text) {
  {
    std::lock_guard lock(shared_->load_error_mu);
    shared_->load_error = std::move(text);
  }
  finish_loading(LoadState::Failed);
}

// Unconditional, unlike `finish_loading`: it replaces Ready and Failed as well as Loading.
void AppState::begin_draining() {
  shared_->load_state.store(static_cast<std::uint8_t>(LoadState::Draining), std::memory_order_release);
}

// Ready shares the loading text, so a load that finishes between a caller's check and this call
// still yields a 503.
ApiError AppState::not_ready_error() const {
  switch (load_state()) {
    case LoadState::Failed: return ApiError::service_unavailable("model load failed");
    case LoadState::Draining: return ApiError::service_unavailable("server is shutting down");
    case LoadState::Loading:
    case LoadState::Ready: break;
  }
  return ApiError::service_unavailable("models are still loading");
}

std::optional<std::string> AppState::load_error() const {
  std::lock_guard lock(shared_->load_error_mu);
  return shared_->load_error;
}

}  // namespace qx_slm::server
