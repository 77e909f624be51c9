#pragma once

// The answer of GET /v1/models: the list of model cards.

#include <cstdint>
#include <span>
#include <string>

namespace qx_slm::api {

struct ModelCard {
  std::string id;
  std::int64_t created = 0;  // seconds since the epoch
  std::string owned_by;
};

// {"object":"list","data":[{"id","object":"model","created","owned_by"},...]}
std::string write_model_list(std::span<const ModelCard> models);

}  // namespace qx_slm::api
