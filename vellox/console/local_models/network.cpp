// The public hub's search and variant listing. This build has no hub search: both routes validate
// their parameters and answer the 503 that an unreachable hub gives.
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/local_models/internal.hpp"

namespace vellox::console::local_models::detail {

using base::Json;

base::http::Route network_search_route() {
  base::http::Route route =
      declared_route("GET", "/api/v1/network/models/search", 200, "network_model_search");
  route.blocks = false;  // validates the query, then refuses it
  route.params.push_back(
      base::http::query_param("query", base::model::text().min_length(1).max_length(200)));
  route.params.push_back(base::http::query_param(
      "limit", base::model::integer().ge(1).le(40).default_value(Json(12))));
  route.json = [](base::http::Call&) -> Json {
    throw base::http::HttpError(503, Json("model_search_unavailable"));
  };
  return route;
}

base::http::Route network_variants_route() {
  base::http::Route route =
      declared_route("GET", "/api/v1/network/models/variants", 200, "network_model_variants");
  route.blocks = false;  // validates the query, then refuses it
  route.params.push_back(
      base::http::query_param("repository", base::model::text().min_length(3).max_length(193)));
  route.params.push_back(base::http::query_param(
      "revision", base::model::text().min_length(1).max_length(200).default_value(Json("main"))));
  route.json = [](base::http::Call&) -> Json {
    throw base::http::HttpError(503, Json("model_variants_unavailable"));
  };
  return route;
}

}  // namespace vellox::console::local_models::detail
