// Analysing and protecting Ollama models as one family (both queued as jobs after the live
// inventory shows every requested model eligible), and validating a protected family archive on
// request.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/json_file.hpp"
#include "vellox/console/ollama_api/internal.hpp"
#include "vellox/console/ollama_api/ollama_api.hpp"
#include "vellox/library/model_family_service.hpp"

namespace vellox::console::ollama_api {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::member_or_null;
using base::http::Call;

// The route builders here return handlers that hold the shared router state. Analyze and protect
// pass the policy gate, turn the requested names into a Selection from a fresh inventory, and hand
// enqueue the endpoint, the names and a byte total. Protect also probes the family's archive paths
// before queueing. Validate has no gate and needs no inventory: it works on the families folder
// and answers with the finished result. Refusals leave by exception, so a job is queued only after
// the checks before it have passed.
constexpr const char* INTRAMODEL_CODEC = "zediduradi-v1";
constexpr const char* GENERIC_CODEC = "generic-v1";

std::int64_t byte_count(const Json& value) {
  if (value.is_integer()) return value.to_int64().value_or(0);
  if (value.is_float()) return static_cast<std::int64_t>(value.as_float());
  return 0;  // missing, null or false
}

// The total is summed over the requested names, so a name listed twice is counted twice.
struct Selection {
  std::string base_url;
  std::int64_t total_bytes = 0;
};

// The live inventory's view of the requested models: 409 "ollama_unavailable" unless Ollama
// itself answered, 409 "ollama_model_not_eligible" unless every model is an eligible source.
Selection select_models(const RouterState& state, const JsonArray& requested) {
  const Json inventory(current_inventory(state));
  const Json& endpoint = member_or_null(inventory, "endpoint");
  // This must come before base_url is read as a string below, because the unavailable document
  // carries null there.
  if (member_or_null(endpoint, "state") != Json("connected")) refuse(409, "ollama_unavailable");
  std::map<std::string, std::int64_t, std::less<>> eligible;
  const Json& models = member_or_null(inventory, "models");
  if (models.is_array()) {
    for (const Json& model : models.as_array()) {
      const Json& name = member_or_null(model, "name");
      // A model that is listed but not eligible is dropped here, so it meets the same refusal as a
      // name Ollama does not have.
      if (!name.is_string() || !base::json_truthy(member_or_null(model, "eligible"))) continue;
      eligible[name.as_string()] =
          byte_count(member_or_null(member_or_null(model, "source"), "bytes"));
    }
  }
  Selection selection{.base_url = member_or_null(endpoint, "base_url").as_string()};
  for (const Json& name : requested) {
    const auto found = eligible.find(name.as_string());
    if (found == eligible.end()) refuse(409, "ollama_model_not_eligible");
    // Two models of 4000 and 2500 bytes give a total of 6500.
    selection.total_bytes += found->second;
  }
  return selection;
}

// A service error while finding the folder answers 409 here, unlike in current_inventory, which
// makes the same call outside execute. The lambda returns the path by value, so nothing refers to
// the roots object once it is gone.
fs::path families_folder(const RouterState& state) {
  return execute(
      [&] { return model_family_service::model_family_roots(state.state_root).families; });
}

// The path depends on the codec as well as the name, so one family name has a separate path for
// each codec, and callers must probe each codec they care about.
fs::path archive_path(const std::string& name, const fs::path& families, const std::string& codec) {
  return execute([&] {
    return model_family_service::managed_model_family_path(name, families, "gguf", codec);
  });
}

// Present in the sense of the archive checks: something is there, a dangling link included.
std::optional<base::FileStatus> entry_at(const fs::path& path) { return base::lstat_path(path); }

}  // namespace

base::http::Route analyze_route(const State& state) {
  base::http::Route route = declare("POST", "/analyze", 202, "analyze");
  route.params = {idempotency_key_header()};
  route.body = base::http::BodyKind::Model;
  route.model = &analyze_request();
  route.json = [state](Call& call) {
    // The gate runs first, so a refused mode costs no scan of Ollama.
    require_mode(*state, "inventory");
    const JsonArray& models = call.body->list("models");
    const Selection selection = select_models(*state, models);
    return enqueue(*state, "ollama_analyze",
                   JsonObject{{"base_url", Json(selection.base_url)}, {"models", Json(models)}},
                   call.params.text(IDEMPOTENCY_KEY), selection.total_bytes);
  };
  return route;
}

// Follows the analyze steps and then refuses a family name whose archive already exists, under any
// codec the job may end up using.
base::http::Route protect_route(const State& state) {
  base::http::Route route = declare("POST", "/protect", 202, "protect");
  route.params = {idempotency_key_header()};
  route.body = base::http::BodyKind::Model;
  route.model = &protect_request();
  route.json = [state](Call& call) {
    require_mode(*state, "protect");
    const base::model::Record& body = *call.body;
    const JsonArray& models = body.list("models");
    const Selection selection = select_models(*state, models);
    const fs::path families = families_folder(*state);
    // Every Ollama model is one GGUF file.
    const auto [codec, allow_fallback] = model_family_service::preferred_model_family_codec(
        "gguf", std::vector<std::size_t>(models.size(), 1));
    // A single model may fall back to the generic form, so that archive blocks it too.
    const bool fallback = codec == INTRAMODEL_CODEC && allow_fallback;
    // With zediduradi-v1 preferred and fallback allowed there are two candidates. If the preferred
    // codec is already generic-v1 there is one, since falling back would change nothing.
    std::vector<std::string> candidates{codec};
    if (fallback) candidates.emplace_back(GENERIC_CODEC);
    std::vector<fs::path> paths;
    for (const std::string& candidate : candidates) {
      paths.push_back(archive_path(body.text("name"), families, candidate));
    }
    for (const fs::path& path : paths) {
      if (entry_at(path).has_value()) refuse(409, "model_family_already_exists");
    }
    // The job receives the narrowed fallback flag, not the service's raw answer, so it is allowed
    // the generic codec only when that path was checked above.
    return enqueue(*state, "ollama_protect",
                   JsonObject{{"base_url", Json(selection.base_url)},
                              {"models", Json(models)},
                              {"name", Json(body.text("name"))},
                              {"parent_model", Json(body.text("parent_model"))},
                              {"codec", Json(codec)},
                              {"allow_codec_fallback", Json(fallback)}},
                   call.params.text(IDEMPOTENCY_KEY), selection.total_bytes);
  };
  return route;
}

// Runs within the request, so it takes no idempotency key and answers 200 with the outcome instead
// of a job.
base::http::Route validate_route(const State& state) {
  base::http::Route route = declare("POST", "/validate", 200, "validate");
  route.body = base::http::BodyKind::Model;
  route.model = &verify_request();
  route.json = [state](Call& call) {
    const base::model::Record& body = *call.body;
    const std::string& family = body.text("family");
    const fs::path families = families_folder(*state);
    std::vector<std::pair<fs::path, base::FileStatus>> found;
    for (const char* codec : {INTRAMODEL_CODEC, GENERIC_CODEC}) {
      const fs::path path = archive_path(family, families, codec);
      // The status is kept beside the path, so the checks below judge the same reading that found
      // the entry.
      if (std::optional<base::FileStatus> status = entry_at(path))
        found.emplace_back(path, *status);
    }
    if (found.empty()) refuse(404, "model_family_not_found");
    // The empty case is refused first, which makes front() valid here. Archives under both codecs,
    // a symlink, or something other than a regular file such as a directory all count as
    // ambiguous, because no single archive can then be picked.
    if (found.size() > 1 || found.front().second.is_symlink() ||
        !found.front().second.is_regular()) {
      refuse(409, "model_family_ambiguous");
    }
    const fs::path& archive = found.front().first;
    // The whole archive is verified before the member is looked for.
    Json verification =
        execute([&] { return model_family_service::verify_gguf_model_family(archive); });
    Json inspection =
        execute([&] { return model_family_service::inspect_gguf_model_family(archive).second; });
    // Without a member in the request this check is skipped. If the inspection has no members
    // array, a requested member is simply not found.
    if (const std::optional<std::string> member = body.optional_text("member")) {
      bool known = false;
      const Json& members = member_or_null(inspection, "members");
      if (members.is_array()) {
        for (const Json& item : members.as_array()) {
          known = known || member_or_null(item, "label") == Json(*member);
        }
      }
      if (!known) refuse(404, "model_member_not_found");
    }
    // The literal true holds because a verification that throws never gets this far. Moving the
    // inspection out has to wait until the member search, which reads from it, is over.
    return Json(JsonObject{{"verified", Json(true)},
                           {"verification", std::move(verification)},
                           {"family", std::move(inspection)}});
  };
  return route;
}

}  // namespace vellox::console::ollama_api
