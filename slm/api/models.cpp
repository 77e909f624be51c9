/*
 * Builds the model list JSON by hand in one string: id and owner go through append_string as JSON
 * strings, created is a bare number, and no models gives "data":[].
 */
#include "slm/api/models.hpp"

#include <dadid_json/writer.hpp>

namespace qx_slm::api {

std::string write_model_list(std::span<const ModelCard> models) {
  std::string body = R"({"object":"list","data":[)";
  bool first = true;
  for (const ModelCard& m : models) {
    if (!first) body += ',';
    first = false;
    body += R"({"id":)";
    dadid::json::append_string(body, m.id);
    body += R"(,"object":"model","created":)" + std::to_string(m.created) + R"(,"owned_by":)";
    dadid::json::append_string(body, m.owned_by);
    body += '}';
  }
  body += "]}";
  return body;
}

}  // namespace qx_slm::api
