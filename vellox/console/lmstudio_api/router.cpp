// The LM Studio routes: request models, the shared roots, execute and enqueue steps, and the
// fourteen handlers in their registration order.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/lmstudio_api/lmstudio_api.hpp"
#include "vellox/creation/model_family.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::console::lmstudio_api {
namespace {

namespace fs = std::filesystem;
namespace model = base::model;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::http::Call;
using base::http::HttpError;
using errors::VelloxError;

// At most 128 characters, the first a letter or digit. That rules out separators, a leading dot
// and therefore "..", which matters because a family's name goes into the path of its archive.
constexpr const char* SAFE_NAME = "[A-Za-z0-9][A-Za-z0-9._-]{0,127}";
// Exactly one slash between two parts of at most 96 characters each, both starting with a letter
// or digit.
constexpr const char* USER_REPO = "[A-Za-z0-9][A-Za-z0-9._-]{0,95}/[A-Za-z0-9][A-Za-z0-9._-]{0,95}";
constexpr const char* IDEMPOTENCY_KEY = "Idempotency-Key";

model::Field format_field() { return model::enumeration({"gguf", "mlx"}).default_value("gguf"); }
// Carries no default on purpose: protect adds null, meaning that the handler chooses, while the
// routes for an existing family add generic-v1.
model::Field codec_field() {
  return model::enumeration({"generic-v1", "cross-quant-v2", "zediduradi-v1", "zediduradi-mlx-v1"});
}
// The minimum of one refuses an empty text with 422, so handlers need not test for it.
model::Field bounded_text(std::int64_t max) { return model::text().min_length(1).max_length(max); }

// Like the other request models, built once on first use and kept for the life of the process.
// Routes store a pointer to their model, so a model must never be a temporary.
const model::Model& member_request() {
  static const model::Model m =
      model::Model("MemberRequest", model::Extra::Ignore)
          .field("label", model::text().pattern(SAFE_NAME))
          .field("paths", model::list(model::text()).min_items(1).max_items(1024));
  return m;
}

model::Field members_field() {
  return model::list(model::nested(member_request())).min_items(1).max_items(10000);
}

const model::Model& analyze_request() {
  static const model::Model m = model::Model("AnalyzeRequest", model::Extra::Ignore)
                                    .field("format", format_field())
                                    .field("members", members_field())
                                    .field("hash_tensors", model::boolean().default_value(true));
  return m;
}

// The field rules look at one value at a time; the rule added at the end compares fields with one
// another and refuses with a message of its own.
const model::Model& protect_request() {
  static const model::Model m =
      model::Model("ProtectRequest", model::Extra::Ignore)
          .field("format", format_field())
          .field("codec", codec_field().nullable().default_value(nullptr))
          .field("allow_codec_fallback", model::boolean().default_value(false))
          .field("name", model::text().pattern(SAFE_NAME))
          .field("parent", model::text().pattern(SAFE_NAME))
          .field("members", members_field())
          .after("parent_exists", [](model::Record& r) {
            const JsonArray& members = r.list("members");
            std::vector<std::string> labels;
            for (const Json& member : members) labels.push_back(member.at("label").as_string());
            // Sorting a copy puts equal labels side by side: q8_0, q5_0, q8_0 becomes q5_0, q8_0,
            // q8_0, and the adjacent pair is found. The members keep their request order, which
            // the queued job preserves.
            std::vector<std::string> sorted = labels;
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
                std::find(labels.begin(), labels.end(), r.text("parent")) == labels.end()) {
              throw model::RuleError("members must have unique labels and include the parent");
            }
            // A null codec becomes an empty text, which matches none of the checks below, so a
            // request that leaves the choice to the handler passes here.
            const std::string codec = r.is_null("codec") ? "" : r.text("codec");
            const std::string& format = r.text("format");
            // One member with two paths fails this just as two members with one path each do.
            const bool one_path = members.size() == 1 && members[0].at("paths").size() == 1;
            // Each special codec ties the format and the member count together. As format defaults
            // to gguf, a request for an MLX codec must also say mlx, or it is refused here
            // whatever its members are.
            if (codec == "cross-quant-v2" && (format != "mlx" || members.size() != 2)) {
              throw model::RuleError("cross-quant-v2 requires exactly two MLX members");
            }
            if (codec == "zediduradi-v1" && (format != "gguf" || !one_path)) {
              throw model::RuleError("zediduradi-v1 requires exactly one GGUF file");
            }
            if (codec == "zediduradi-mlx-v1" && (format != "mlx" || !one_path)) {
              throw model::RuleError("zediduradi-mlx-v1 requires exactly one MLX directory");
            }
          });
  return m;
}

// The codec has a default but may not be null, unlike protect's: the handler needs it to find one
// particular archive.
const model::Model& activate_request() {
  static const model::Model m =
      model::Model("ActivateRequest", model::Extra::Ignore)
          .field("archive", model::text().pattern(SAFE_NAME))
          .field("format", format_field())
          .field("codec", codec_field().default_value("generic-v1"))
          .field("user_repo", model::text().pattern(USER_REPO).nullable().default_value(nullptr));
  return m;
}

// Both the strategy and dry_run have defaults and are queued with the job, so the job's parameters
// spell out what will be done.
const model::Model& register_request() {
  static const model::Model m =
      model::Model("RegisterRequest", model::Extra::Ignore)
          .field("user_repo", model::text().pattern(USER_REPO))
          .field("strategy", model::enumeration({"symbolic-link", "hard-link", "copy"})
                                 .default_value("symbolic-link"))
          .field("dry_run", model::boolean().default_value(false));
  return m;
}

// The whole validated body becomes the job's parameters, so a field added here reaches the job,
// and changes its artifact id, without any change to the handler.
const model::Model& load_request() {
  static const model::Model m =
      model::Model("LoadRequest", model::Extra::Ignore)
          .field("model_key", bounded_text(1024))
          .field("identifier", bounded_text(1024).nullable().default_value(nullptr))
          .field("context_length",
                 model::integer().ge(1).le(10000000).nullable().default_value(nullptr))
          .field("gpu", bounded_text(64).nullable().default_value(nullptr))
          .field("estimate_only", model::boolean().default_value(false));
  return m;
}

const model::Model& unload_request() {
  static const model::Model m =
      model::Model("UnloadRequest", model::Extra::Ignore).field("identifier", bounded_text(1024));
  return m;
}

// As with load, this body is queued as a whole, with max_output_tokens filled in as 16 when it is
// left out.
const model::Model& verify_inference_request() {
  static const model::Model m =
      model::Model("VerifyInferenceRequest", model::Extra::Ignore)
          .field("model_key", bounded_text(1024))
          .field("entry_id",
                 model::text().pattern("[0-9a-f]{64}").nullable().default_value(nullptr))
          .field("nonce",
                 model::text().pattern("[A-Za-z0-9._-]{4,128}").nullable().default_value(nullptr))
          .field("max_output_tokens", model::integer().ge(1).le(128).default_value(16));
  return m;
}

// Both digests are checked only for form, 64 lowercase hex digits. The handler neither hashes the
// source nor compares the two values; it hands them to the job.
const model::Model& retire_original_request() {
  static const model::Model m =
      model::Model("RetireOriginalRequest", model::Extra::Ignore)
          .field("format", format_field())
          .field("codec", codec_field().default_value("generic-v1"))
          .field("archive", model::text().pattern(SAFE_NAME))
          .field("source", bounded_text(32768))
          .field("expected_sha256", model::text().pattern("[0-9a-f]{64}"))
          .field("confirmation_sha256", model::text().pattern("[0-9a-f]{64}"))
          .field("model_key", bounded_text(1024));
  return m;
}

// The phrase must match exactly, including case, so a delete cannot be queued by sending the
// family and label alone.
const model::Model& delete_model_request() {
  static const model::Model m = model::Model("DeleteModelRequest", model::Extra::Ignore)
                                    .field("archive", model::text().pattern(SAFE_NAME))
                                    .field("format", format_field())
                                    .field("codec", codec_field().default_value("generic-v1"))
                                    .field("confirmation", model::literal({Json("delete model")}));
  return m;
}

// Runs one blocking step; a service error answers 409 with its message.
template <class F>
auto execute(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const VelloxError& error) {
    // The service error stays nested inside the HTTP error, so its cause is not lost. Exceptions
    // of other types are not caught here and pass through unchanged.
    std::throw_with_nested(HttpError(409, Json(error.what())));
  }
}

// What the handlers share. Each handler's lambda holds a shared pointer to it, so it lives as long
// as the routes do. It keeps only the state folder, not the roots: those are worked out for each
// request.
struct Shared {
  fs::path state_root;
  std::shared_ptr<jobs::JobRepository> jobs;

  lmstudio_service::LMStudioRoots roots() const {
    return execute([&] { return lmstudio_service::lmstudio_roots(state_root); });
  }

  // Queues the job under the artifact id its canonical parameters name.
  Json enqueue(const std::string& operation, JsonObject parameters, const Call& call,
               std::int64_t total_bytes = 0) const {
    jobs::EnqueueRequest request;
    request.operation = operation;
    // Has to come before the parameters are moved into the request below. The key takes no part in
    // the hash, so equal parameters give the same artifact id under any key; an empty object
    // always hashes the text "{}" and a newline.
    request.artifact_id =
        "lmstudio:" + format::sha256_bytes(format::canonical_json(Json(parameters)));
    // Only routes declared with queues set have this header parameter, so a handler that enqueues
    // must not be declared without it.
    request.idempotency_key = call.params.text(IDEMPOTENCY_KEY);
    request.parameters = std::move(parameters);
    request.total_bytes = total_bytes;
    try {
      // Repeating a request with the same key and parameters answers the job already queued; the
      // same key with other parameters ends in the conflict below.
      return jobs->enqueue(request).job;
    } catch (const jobs::JobConflictError&) {
      std::throw_with_nested(HttpError(409, Json("idempotency_conflict")));
    } catch (const std::invalid_argument&) {
      std::throw_with_nested(HttpError(422, Json("invalid_job")));
    }
  }
};

// Declares everything about a route but its handler and path parameters, which the caller adds.
// Without a body model the handler must not read call.body, and the handler name given here serves
// only as the summary.
base::http::Route route(const char* method, const std::string& path, int status,
                        const char* handler, const model::Model* body = nullptr,
                        bool queues = true) {
  base::http::Route declared;
  declared.method = method;
  declared.path = std::string(PREFIX) + path;
  declared.status = status;
  declared.summary = handler;
  if (body != nullptr) {
    declared.body = base::http::BodyKind::Model;
    declared.model = body;
  }
  // Set for the routes that answer 202. The length limits refuse a missing, empty or overlong key
  // before the handler runs.
  if (queues) {
    declared.params.push_back(
        base::http::header_param(IDEMPOTENCY_KEY, model::text().min_length(1).max_length(200)));
  }
  return declared;
}

// The request members as (label, declared paths) pairs, in request order.
std::vector<std::pair<std::string, std::vector<std::string>>> declared_members(
    const model::Record& body) {
  // Unpacks the validated JSON into plain types for the approval. The order is kept, because it
  // ends up in the job's parameters and so in the artifact id.
  std::vector<std::pair<std::string, std::vector<std::string>>> members;
  for (const Json& member : body.list("members")) {
    std::vector<std::string> paths;
    for (const Json& path : member.at("paths").as_array()) paths.push_back(path.as_string());
    members.emplace_back(member.at("label").as_string(), std::move(paths));
  }
  return members;
}

// The approved members as the jobs read them, and their total bytes.
std::pair<Json, std::int64_t> approved_members(
    const std::vector<std::pair<std::string, std::vector<fs::path>>>& approved) {
  // Writes the paths as the approval returned them, not as the request spelled them: a path given
  // with a tilde or ".." is queued resolved. Sizes are added per listed path, so a family of two
  // files of 300 and 200 bytes gives 500.
  JsonArray members;
  std::int64_t total = 0;
  for (const auto& [label, paths] : approved) {
    JsonArray texts;
    for (const fs::path& path : paths) {
      texts.emplace_back(path.string());
      total += source_bytes(path);
    }
    members.push_back(JsonObject{{"label", Json(label)}, {"paths", Json(std::move(texts))}});
  }
  return {Json(std::move(members)), total};
}

bool is_regular_not_link(const fs::path& path) {
  // Looks at the entry itself without following links, so a link to a regular file is refused
  // here, and so is a missing path.
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  return status.has_value() && status->is_regular();
}

// Whether `path` lies strictly inside `root`, compared component by component.
bool strictly_inside(const fs::path& path, const fs::path& root) {
  // Whole components are compared, not text, so /m/models-old/a is not taken to be inside
  // /m/models. Nothing is resolved on the way, neither links nor "..", so the path must be
  // resolved before the call, as both callers do.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  // Something has to remain after the root's components. A path equal to the root leaves nothing
  // and is therefore not inside it.
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

// The one family of the inventory with this name, format and codec, or 409.
Json matching_family(const fs::path& family_root, const model::Record& body) {
  const Json inventory =
      execute([&] { return lmstudio_service::protected_family_inventory(family_root); });
  // Points into the local inventory, so the family is returned as a copy.
  const Json* found = nullptr;
  int matches = 0;
  for (const Json& family : inventory.at("families").as_array()) {
    if (family.at("name") == body.get("archive") && family.at("format") == body.get("format") &&
        family.at("codec") == body.get("codec")) {
      found = &family;
      ++matches;
    }
  }
  // Two matches are refused like none, because picking one of them would be a guess about which
  // family the job should touch.
  if (matches != 1) throw HttpError(409, Json("model_family_not_found"));
  return *found;
}

fs::path existing_archive(const fs::path& family_root, const model::Record& body) {
  // Two kinds of refusal are possible: a combination for which no managed path can be formed
  // answers in the service's own words, and a path with no regular file at it answers that the
  // family was not found.
  const fs::path archive = execute([&] {
    return lmstudio_service::managed_archive_path(body.text("archive"), family_root,
                                                  body.text("format"), body.text("codec"));
  });
  if (!is_regular_not_link(archive)) throw HttpError(409, Json("model_family_not_found"));
  return archive;
}

// Built for the result of find, which is null when a key is absent. A value that is not an integer
// counts as zero too, so odd metadata only lowers a byte total and does not fail the request.
std::int64_t integer_or_zero(const Json* value) {
  if (value == nullptr) return 0;
  return value->to_int64().value_or(0);
}

// Shared by the integration document and the scan. The order is fixed by the data: the cache
// status gives the entries, the entries give the excluded folders, and the inventory needs those
// folders.
Json current_inventory(const Shared& shared, bool include_cache) {
  const lmstudio_service::LMStudioRoots roots = shared.roots();
  // Read even when the caller does not want the cache in the answer, because the exclusions below
  // come from its entries. A cache that cannot be opened therefore refuses the scan as well.
  const Json status =
      execute([&] { return lmstudio_service::materialization_cache(roots.cache).status(); });
  // Folders that the console registered itself are left out of the inventory, so its own
  // materializations are not offered as models to protect.
  const std::vector<fs::path> excluded =
      managed_registration_roots(status.at("entries").as_array(), roots.models);
  Json document = execute([&] {
    return lmstudio::inventory_lmstudio(
        {.cli = lmstudio::FindCommandLineClient{},
         .models_root = roots.models,
         .discover_families = true,
         .excluded_model_roots = excluded,
         .gguf_family_discovery = [](const std::vector<lmstudio::GGUFFamilyMember>& offered) {
           // The inventory and the family search use separate member types with the same two
           // fields, so the offered members are copied across before the search.
           std::vector<model_family::FamilyMember> members;
           for (const lmstudio::GGUFFamilyMember& member : offered) {
             members.push_back({.label = member.label, .paths = member.paths});
           }
           return model_family::discover_gguf_family_candidates(members);
         }});
  });
  // The three keys are added after the inventory's own, and the first two come from the status
  // read above, so the budget and the entries describe the same moment.
  if (include_cache) {
    document["cache"] = status.at("budget");
    document["materializations"] = status.at("entries");
    document["protected_families"] =
        execute([&] { return lmstudio_service::protected_family_inventory(roots.families); });
  }
  return document;
}

// An empty result means that the cache has no such entry, which callers turn into a 404; a failure
// to open the cache is a 409 instead.
std::optional<Json> cache_entry(const Shared& shared, const std::string& entry_id) {
  const lmstudio_service::LMStudioRoots roots = shared.roots();
  return execute(
      [&] { return lmstudio_service::materialization_cache(roots.cache).entry_summary(entry_id); });
}

// Builds the table that the router is filled from, in this order. Each lambda captures the shared
// pointer by value, so the handlers stay valid after this function and the router's builder have
// returned.
std::vector<base::http::Route> routes(const std::shared_ptr<const Shared>& shared) {
  std::vector<base::http::Route> table;

  // No body model and no idempotency key, as nothing is queued; the scan and the cache status are
  // declared the same way.
  base::http::Route integration = route("GET", "", 200, "integration", nullptr, false);
  integration.json = [shared](Call&) { return current_inventory(*shared, true); };
  table.push_back(std::move(integration));

  base::http::Route scan = route("POST", "/scan", 200, "scan", nullptr, false);
  scan.json = [shared](Call&) { return current_inventory(*shared, false); };
  table.push_back(std::move(scan));

  base::http::Route analyze = route("POST", "/analyze", 202, "analyze", &analyze_request());
  analyze.json = [shared](Call& call) {
    const model::Record& body = *call.body;
    const lmstudio_service::LMStudioRoots roots = shared->roots();
    // Approval comes before the sizes are counted, so no path that was refused is ever walked for
    // its bytes.
    const auto approved = execute([&] {
      return lmstudio_service::approved_member_paths(declared_members(body), roots.models,
                                                     body.text("format"));
    });
    auto [members, total] = approved_members(approved);
    return shared->enqueue("lmstudio_analyze",
                           JsonObject{{"format", body.get("format")},
                                      {"members", std::move(members)},
                                      {"hash_tensors", body.get("hash_tensors")}},
                           call, total);
  };
  table.push_back(std::move(analyze));

  base::http::Route protect = route("POST", "/protect", 202, "protect", &protect_request());
  // Approves the sources, settles the codec, makes sure that each archive the job may write is
  // still free, and only then measures the files and queues.
  protect.json = [shared](Call& call) {
    const model::Record& body = *call.body;
    const std::string& format = body.text("format");
    const lmstudio_service::LMStudioRoots roots = shared->roots();
    const auto approved = execute([&] {
      return lmstudio_service::approved_member_paths(declared_members(body), roots.models, format);
    });
    // The preferred codec depends on how many paths each member has: a single GGUF file gives a
    // count of 1 and zediduradi-v1 with fallback, two members of one file each give 1 and 1 and
    // generic-v1 without.
    std::vector<std::size_t> counts;
    for (const auto& [label, paths] : approved) counts.push_back(paths.size());
    const auto [default_codec, default_fallback] =
        model_family_service::preferred_model_family_codec(format, counts);
    // Codec and fallback are taken together from one side. Without a codec in the request its
    // allow_codec_fallback is ignored, so false there can still be queued as true.
    const bool given = !body.is_null("codec");
    const std::string codec = given ? body.text("codec") : default_codec;
    const bool fallback = given ? body.boolean("allow_codec_fallback") : default_fallback;
    std::vector<std::string> candidates = {codec};
    // With fallback allowed, the job may end up writing a generic-v1 archive instead, so that path
    // has to be free as well. For zediduradi-v1 without fallback only one path is tested.
    if ((codec == "zediduradi-v1" || codec == "zediduradi-mlx-v1") && fallback) {
      candidates.emplace_back("generic-v1");
    }
    std::vector<fs::path> archives;
    for (const std::string& candidate : candidates) {
      archives.push_back(execute([&] {
        return lmstudio_service::managed_archive_path(body.text("name"), roots.families, format,
                                                      candidate);
      }));
    }
    for (const fs::path& archive : archives) {
      // Checks the entry itself, so a link whose target is gone still counts as taken. Jobs
      // already queued for the same name are not considered, only what is on disk.
      if (base::lstat_path(archive).has_value()) {
        throw HttpError(409, Json("model_family_already_exists"));
      }
    }
    auto [members, total] = approved_members(approved);
    // The codec and fallback queued are the settled ones, never null, so the job does not have to
    // repeat the choice.
    return shared->enqueue("lmstudio_protect",
                           JsonObject{{"format", Json(format)},
                                      {"codec", Json(codec)},
                                      {"allow_codec_fallback", Json(fallback)},
                                      {"name", body.get("name")},
                                      {"parent", body.get("parent")},
                                      {"members", std::move(members)}},
                           call, total);
  };
  table.push_back(std::move(protect));

  base::http::Route cache = route("GET", "/cache", 200, "cache_status", nullptr, false);
  cache.json = [shared](Call&) {
    const lmstudio_service::LMStudioRoots roots = shared->roots();
    return execute([&] { return lmstudio_service::materialization_cache(roots.cache).status(); });
  };
  table.push_back(std::move(cache));

  base::http::Route activate =
      route("POST", "/models/{label}/activate", 202, "activate", &activate_request());
  activate.params.push_back(base::http::path_param("label"));
  activate.json = [shared](Call& call) {
    const model::Record& body = *call.body;
    const std::string& label = call.params.text("label");
    const lmstudio_service::LMStudioRoots roots = shared->roots();
    // Called only for its check: it answers quickly when the archive file is missing, before the
    // inventory is read for the family's members.
    existing_archive(roots.families, body);
    const Json family = matching_family(roots.families, body);
    const Json* member = nullptr;
    // Exactly one member must carry the label; two with the same label are refused like none. The
    // pointer refers into the family copy above, which lives until the handler returns.
    int matches = 0;
    for (const Json& candidate : family.at("members").as_array()) {
      if (candidate.at("label").as_string_view() == label) {
        member = &candidate;
        ++matches;
      }
    }
    if (matches != 1) throw HttpError(404, Json("model_family_member_not_found"));
    JsonObject parameters{{"archive", body.get("archive")},
                          {"label", Json(label)},
                          {"format", body.get("format")},
                          {"codec", body.get("codec")}};
    // Left out when not given, instead of queued as null, so the parameters and their hash hold
    // only what was asked for.
    if (!body.is_null("user_repo")) parameters.insert_or_assign("user_repo", body.get("user_repo"));
    // The size comes from the family's own metadata, so a missing value counts as 0 and a negative
    // one is raised to 0.
    return shared->enqueue("lmstudio_activate", std::move(parameters), call,
                           std::max<std::int64_t>(0, integer_or_zero(member->find("size"))));
  };
  table.push_back(std::move(activate));

  base::http::Route register_route =
      route("POST", "/models/{entry_id}/register", 202, "register", &register_request());
  register_route.params.push_back(base::http::path_param("entry_id"));
  register_route.json = [shared](Call& call) {
    const model::Record& body = *call.body;
    const std::string& entry_id = call.params.text("entry_id");
    // Looked up before queueing, both to refuse an unknown entry at once and to get its byte count
    // for the job's total.
    const std::optional<Json> entry = cache_entry(*shared, entry_id);
    if (!entry.has_value()) throw HttpError(404, Json("materialization_not_found"));
    return shared->enqueue("lmstudio_register",
                           JsonObject{{"entry_id", Json(entry_id)},
                                      {"user_repo", body.get("user_repo")},
                                      {"strategy", body.get("strategy")},
                                      {"dry_run", body.get("dry_run")}},
                           call, integer_or_zero(entry->find("bytes")));
  };
  table.push_back(std::move(register_route));

  base::http::Route load = route("POST", "/load", 202, "load", &load_request());
  load.json = [shared](Call& call) {
    // Validation has already filled in the defaults, and optional fields left null do not show up
    // in the job. No byte total is given, so it stays 0.
    return shared->enqueue("lmstudio_load", call.body->to_json().as_object(), call);
  };
  table.push_back(std::move(load));

  base::http::Route unload = route("POST", "/unload", 202, "unload", &unload_request());
  unload.json = [shared](Call& call) {
    return shared->enqueue("lmstudio_unload",
                           JsonObject{{"identifier", call.body->get("identifier")}}, call);
  };
  table.push_back(std::move(unload));

  base::http::Route verify =
      route("POST", "/verify-inference", 202, "verify_inference", &verify_inference_request());
  verify.json = [shared](Call& call) {
    return shared->enqueue("lmstudio_verify_inference", call.body->to_json().as_object(), call);
  };
  table.push_back(std::move(verify));

  base::http::Route evict = route("POST", "/models/{entry_id}/evict", 202, "evict");
  evict.params.push_back(base::http::path_param("entry_id"));
  // Has no body to read: the entry comes from the path, and unloading a loaded model first is
  // fixed to true, not left to the caller.
  evict.json = [shared](Call& call) {
    const std::string& entry_id = call.params.text("entry_id");
    const std::optional<Json> entry = cache_entry(*shared, entry_id);
    if (!entry.has_value()) throw HttpError(404, Json("materialization_not_found"));
    return shared->enqueue(
        "lmstudio_evict",
        JsonObject{{"entry_id", Json(entry_id)}, {"unload_if_loaded", Json(true)}}, call,
        integer_or_zero(entry->find("bytes")));
  };
  table.push_back(std::move(evict));

  base::http::Route remove =
      route("DELETE", "/models/{label}", 202, "delete_model", &delete_model_request());
  remove.params.push_back(base::http::path_param("label"));
  // Checks that the archive, the family and the member exist, estimates the space to be gained,
  // and queues a picture of the archive as it stands now.
  remove.json = [shared](Call& call) {
    const model::Record& body = *call.body;
    const std::string& label = call.params.text("label");
    const lmstudio_service::LMStudioRoots roots = shared->roots();
    const fs::path archive = existing_archive(roots.families, body);
    const Json family = matching_family(roots.families, body);
    const JsonArray& members = family.at("members").as_array();
    // One match is enough here, since nothing is read from the member itself.
    if (std::none_of(members.begin(), members.end(), [&](const Json& member) {
          return member.at("label").as_string_view() == label;
        })) {
      throw HttpError(404, Json("model_family_member_not_found"));
    }
    const Json status =
        execute([&] { return lmstudio_service::materialization_cache(roots.cache).status(); });
    // Adds up what the delete would free: the cache entries made from this label of this archive,
    // plus the archive itself if no other member needs it.
    std::int64_t reclaimable = 0;
    for (const Json& entry : status.at("entries").as_array()) {
      const Json* entry_label = entry.find("label");
      const Json* entry_archive = entry.find("archive");
      // The archive is compared as a full path, because two families may use the same label.
      // Entries without a label, or whose archive is not a text, are skipped and not counted.
      if (entry_label == nullptr || *entry_label != Json(label) || entry_archive == nullptr ||
          !entry_archive->is_string() || fs::path(entry_archive->as_string()) != archive) {
        continue;
      }
      reclaimable += integer_or_zero(entry.find("bytes"));
    }
    // With three members and no cache entries the sum stays 0. With one member, an archive of 500
    // bytes and a cache entry of 200, it is 700.
    if (members.size() == 1) reclaimable += integer_or_zero(family.find("archive_bytes"));
    // Read again because the file may have gone since the first check; the size and time queued
    // below must come from a file that is there.
    const std::optional<base::FileStatus> metadata = base::lstat_path(archive);
    if (!metadata.has_value()) throw HttpError(409, Json("model_family_not_found"));
    // The expected size, modification time and member count describe the archive at the time of
    // the request, which may be well before the job runs. They are part of the hashed parameters,
    // so a changed archive gives another artifact id.
    return shared->enqueue(
        "lmstudio_delete_model",
        JsonObject{{"archive", body.get("archive")},
                   {"label", Json(label)},
                   {"format", body.get("format")},
                   {"codec", body.get("codec")},
                   {"expected_archive_bytes", Json(static_cast<std::int64_t>(metadata->size))},
                   {"expected_archive_mtime_ns", Json(metadata->modification_ns)},
                   {"expected_active_members", Json(static_cast<std::int64_t>(members.size()))},
                   {"reclaimable_bytes", Json(reclaimable)}},
        call, reclaimable);
  };
  table.push_back(std::move(remove));

  base::http::Route retire =
      route("POST", "/models/{label}/retire-original", 202, "retire", &retire_original_request());
  retire.params.push_back(base::http::path_param("label"));
  retire.json = [shared](Call& call) {
    const model::Record& body = *call.body;
    const lmstudio_service::LMStudioRoots roots = shared->roots();
    const fs::path archive = execute([&] {
      return lmstudio_service::managed_archive_path(body.text("archive"), roots.families,
                                                    body.text("format"), body.text("codec"));
    });
    // If the tilde cannot be expanded, the text is used as it came, and the checks below decide
    // about it.
    fs::path source =
        base::expand_user(body.text("source")).value_or(fs::path(body.text("source")));
    std::optional<base::FileStatus> own;
    std::error_code error;
    // Must look at the path before it is resolved, since resolving would replace a link by its
    // target. Only the last component is tested this way; a link among the parent folders is
    // resolved, and the result still has to lie in the models root.
    own = base::lstat_path(source);
    if (own.has_value() && own->is_symlink()) throw HttpError(409, Json("original_is_symlink"));
    // The strict form fails when something on the path does not exist, which is what gives a
    // missing source its own answer.
    const fs::path resolved = base::real_path_strict(source, error);
    if (error) throw HttpError(409, Json("original_not_found"));
    const std::optional<base::FileStatus> kind = base::lstat_path(resolved);
    // GGUF models are single files and MLX models are directories, so a file sent with format mlx
    // is refused.
    const bool right_kind =
        kind.has_value() &&
        (body.text("format") == "gguf" ? kind->is_regular() : kind->is_directory());
    // Three conditions share one answer: the right kind of source, a place strictly inside the
    // models root, and an archive that is a regular file. The last keeps an original from being
    // queued for retirement when no archive stands in for it.
    if (!right_kind || !strictly_inside(resolved, roots.models) || !is_regular_not_link(archive)) {
      throw HttpError(409, Json("retirement_preflight_failed"));
    }
    // The resolved source is queued, not the text from the request, so the job works on the path
    // that was checked here even if the request spelled it with "..".
    return shared->enqueue("lmstudio_retire",
                           JsonObject{{"format", body.get("format")},
                                      {"codec", body.get("codec")},
                                      {"archive", body.get("archive")},
                                      {"source", Json(resolved.string())},
                                      {"label", Json(call.params.text("label"))},
                                      {"expected_sha256", body.get("expected_sha256")},
                                      {"confirmation_sha256", body.get("confirmation_sha256")},
                                      {"model_key", body.get("model_key")}},
                           call, source_bytes(resolved));
  };
  table.push_back(std::move(retire));

  base::http::Route recover = route("POST", "/recover-retirements", 202, "recover");
  // With no parameters, every call names the same artifact; a new key still queues a new job, so
  // recovery can be asked for repeatedly.
  recover.json = [shared](Call& call) {
    return shared->enqueue("lmstudio_recover_retirements", JsonObject{}, call);
  };
  table.push_back(std::move(recover));
  return table;
}

}  // namespace

std::int64_t source_bytes(const fs::path& path) {
  std::error_code error;
  // This test follows links, so a link given as the path itself counts as the file behind it.
  // Inside a folder, links are handled the other way, as seen below.
  if (fs::is_regular_file(path, error)) {
    const std::uintmax_t size = fs::file_size(path);
    return static_cast<std::int64_t>(size);
  }
  // A missing path, or one that is neither a file nor a folder, counts as 0 and raises no error.
  if (!fs::is_directory(path, error)) return 0;
  std::int64_t total = 0;
  // A list of folders still to visit takes the place of recursion, so a deep tree does not use up
  // the call stack.
  std::vector<fs::path> pending = {path};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> names;
    try {
      names = base::list_directory(folder);
    } catch (const std::system_error&) {
      continue;  // a folder that cannot be listed adds nothing
    }
    for (const std::string& name : names) {
      // Inside the tree the entries are examined without following links, so a link is neither a
      // file nor a folder here and adds nothing. That keeps the count to the tree and stops a link
      // to a parent folder from causing an endless walk.
      const std::optional<base::FileStatus> status = base::lstat_path(folder / name);
      if (!status.has_value()) continue;
      if (status->is_regular()) {
        total += static_cast<std::int64_t>(status->size);
      } else if (status->is_directory()) {
        pending.push_back(folder / name);
      }
    }
  }
  return total;
}

// Passes each cache entry through a row of checks and skips it at the first that fails; nothing
// here throws for an entry with missing or odd fields. The given root is not resolved, so it must
// already be in resolved form to match.
std::vector<fs::path> managed_registration_roots(const JsonArray& entries,
                                                 const fs::path& models_root) {
  std::vector<fs::path> out;
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    const Json* format = entry.find("model_format");
    if (format == nullptr || (*format != Json("gguf") && *format != Json("mlx"))) continue;
    const Json* registration = entry.find("lmstudio");
    if (registration == nullptr || !registration->is_object()) continue;
    const Json* verified = registration->find("mapping_verified");
    // Compares with the boolean itself, so the text "true" is not accepted as proof of a verified
    // mapping.
    if (verified == nullptr || *verified != Json(true)) continue;
    const Json* user_repo = registration->find("user_repo");
    if (user_repo == nullptr || !user_repo->is_string()) continue;
    const std::string& repo = user_repo->as_string();
    const std::size_t slash = repo.find('/');
    // Accepts exactly one slash with something on both sides: org/kept passes, while one, /x, x/
    // and a/b/c do not. A backslash is refused because it can act as a separator on some
    // platforms.
    if (slash == std::string::npos || slash == 0 || slash + 1 == repo.size() ||
        repo.find('/', slash + 1) != std::string::npos || repo.find('\\') != std::string::npos) {
      continue;
    }
    const Json* root = registration->find("models_root");
    if (root == nullptr || !root->is_string()) continue;
    std::error_code error;
    const fs::path registered_root = base::real_path(fs::path(root->as_string()), error);
    // An entry registered under another models root is skipped, as its folder says nothing about
    // this one.
    if (error || registered_root != models_root) continue;
    const fs::path folder =
        base::real_path(models_root / repo.substr(0, slash) / repo.substr(slash + 1), error);
    // The slash test lets ../x through; resolving it gives a folder beside the root, and this
    // check drops it.
    if (error || !strictly_inside(folder, models_root)) continue;
    // Two entries for the same repository, for example one gguf and one mlx, add the same folder
    // twice; the result is not made unique.
    out.push_back(folder);
  }
  return out;
}

base::http::Router build_lmstudio_router(const fs::path& state_root,
                                         std::shared_ptr<jobs::JobRepository> jobs) {
  // Const, so handlers can read the shared state but not replace it; the job repository behind its
  // pointer is still used for queueing.
  auto shared = std::make_shared<const Shared>(Shared{state_root, std::move(jobs)});
  base::http::Router router;
  // The table is a temporary that lasts for the whole loop, so its routes can be moved into the
  // router one by one, which keeps their order.
  for (base::http::Route& declared : routes(shared)) router.add(std::move(declared));
  return router;
}

}  // namespace vellox::console::lmstudio_api
