// The public hub's search and variant listing. A refused input and an unreachable hub answer the
// same 503, without the error's message.
#include <exception>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/model_search/model_search.hpp"

namespace vellox::console::local_models::detail {

using base::Json;

// Without a limit the search asks for 12 results; accepted values run from 1 to 40, so 0 and 41
// are both outside the declared range.
base::http::Route network_search_route() {
  base::http::Route route =
      declared_route("GET", "/api/v1/network/models/search", 200, "network_model_search");
  route.params.push_back(
      base::http::query_param("query", base::model::text().min_length(1).max_length(200)));
  route.params.push_back(base::http::query_param(
      "limit", base::model::integer().ge(1).le(40).default_value(Json(12))));
  route.json = [](base::http::Call& call) -> Json {
    // Kept outside the try block because the document is still edited after the search, and only
    // errors of the search itself should turn into the 503.
    Json document;
    try {
      document = model_search::search_huggingface_models(call.params.text("query"),
                                                         call.params.integer("limit"));
    } catch (const errors::VelloxError&) {
      std::throw_with_nested(base::http::HttpError(503, Json("model_search_unavailable")));
    }
    // The answer gets this route's own envelope: the provider is removed, and format and version
    // are set whatever the search put there.
    document.as_object().erase("provider");
    document["format"] = Json("vellox-network-model-search");
    document["version"] = Json(1);
    return document;
  };
  return route;
}

// A request without a revision asks for "main". Unlike the search, the listing is returned exactly
// as the hub module built it.
base::http::Route network_variants_route() {
  base::http::Route route =
      declared_route("GET", "/api/v1/network/models/variants", 200, "network_model_variants");
  route.params.push_back(
      base::http::query_param("repository", base::model::text().min_length(3).max_length(193)));
  route.params.push_back(base::http::query_param(
      "revision", base::model::text().min_length(1).max_length(200).default_value(Json("main"))));
  route.json = [](base::http::Call& call) -> Json {
    try {
      return model_search::list_huggingface_variants(call.params.text("repository"),
                                                     call.params.text("revision"));
    } catch (const errors::VelloxError&) {
      // Nesting keeps the original error attached for the server side, while the client sees only
      // the code.
      std::throw_with_nested(base::http::HttpError(503, Json("model_variants_unavailable")));
    }
  };
  return route;
}

}  // namespace vellox::console::local_models::detail
