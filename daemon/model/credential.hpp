#pragma once

// The one stored model credential of the installation and its stored text.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/model/local_runtime.hpp"
#include "daemon/model/provider.hpp"

namespace dadid::daemon::model {

// Never printed or logged: `key` is a secret.
struct ModelCredential {
  ModelProvider provider = ModelProvider::Anthropic;
  // Empty for local-slm.
  std::string key;
  // The verified local server address; local-slm only.
  std::optional<LocalRuntimeBaseUrl> local_runtime_base_url;

  friend bool operator==(const ModelCredential&, const ModelCredential&) = default;

  // local-slm: empty key and an address; hosted: no address.
  static Result<void> validate_shape(const ModelCredential& credential);
  // The compact JSON object {"provider","key"[,"localRuntimeBaseUrl"]}.
  static Result<std::string> encode(const ModelCredential& credential);
  // The JSON form, or any other text as a bare Anthropic key (trimmed).
  static Result<ModelCredential> decode(std::string_view stored);
};

}  // namespace dadid::daemon::model
