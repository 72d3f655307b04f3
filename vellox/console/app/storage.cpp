// The dashboard and storage routes: the overview figures and the storage report, which says where
// the bytes the service keeps on disk lie and how much room the volume has.
//
// Both read only; the storage report walks every folder it reports on each time, without a cache,
// so its figures always describe the disk as it is (parts measured a moment apart need not add up
// exactly, hence the floors at zero).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/ratio.hpp"
#include "base/sqlite.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/family_details.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/app/network_families.hpp"
#include "vellox/console/app/route_support.hpp"
#include "vellox/console/app/runtime_families.hpp"
#include "vellox/console/app/storage.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/local_models/local_models.hpp"
#include "vellox/console/paths.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/console/smart_offload_sources.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/library/smart_offload_coordinator.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;

// Adds byte counts that must not wrap. The builtin stores the wrapped value in total when it
// reports overflow, but the throw discards it, so a caller gets the exact sum or an exception.
std::int64_t checked_sum(std::initializer_list<std::int64_t> parts) {
  std::int64_t total = 0;
  for (const std::int64_t part : parts) {
    if (__builtin_add_overflow(total, part, &total)) {
      throw std::overflow_error("storage byte counts exceed the integer range");
    }
  }
  return total;
}

// a - b - ..., at least 0.
std::int64_t remainder_of(std::int64_t whole, std::initializer_list<std::int64_t> parts) {
  // The subtraction runs in 128 bits, so it cannot overflow however large the parts are. For
  // example, 100 less {70, 40} gives -10 and is reported as 0.
  __extension__ __int128 rest = whole;
  for (const std::int64_t part : parts) rest -= part;
  return rest > 0 ? static_cast<std::int64_t>(rest) : 0;
}

// A missing id or one that is not a string gives an empty text instead of an exception, so one odd
// family record does not stop the report.
std::string id_of(const Json& family) {
  const Json* id = family.find("id");
  return id != nullptr && id->is_string() ? id->as_string() : "";
}

struct CatalogCounts {
  std::int64_t objects = 0;
  std::int64_t raw_bytes = 0;
  std::int64_t stored_bytes = 0;
  std::int64_t outputs = 0;
};

// Runs both queries in one database session. An aggregate without GROUP BY always yields exactly
// one row, so the optionals are dereferenced directly. COALESCE turns the NULL that SUM gives for
// an empty table into 0.
CatalogCounts catalog_counts(const database::Database& database) {
  return database.session([](base::sqlite::Connection& connection) {
    CatalogCounts counts;
    const std::optional<base::sqlite::Row> objects = connection.query_one(
        "SELECT COUNT(*) AS objects, COALESCE(SUM(raw_bytes), 0) AS raw_bytes, "
        "COALESCE(SUM(stored_bytes), 0) AS stored_bytes FROM catalog_object");
    counts.objects = (*objects)["objects"].integer();
    counts.raw_bytes = (*objects)["raw_bytes"].integer();
    counts.stored_bytes = (*objects)["stored_bytes"].integer();
    // Counts job rows that have a result path recorded. It does not look at the disk, so the
    // number can differ from the files found under the output folder.
    const std::optional<base::sqlite::Row> outputs = connection.query_one(
        "SELECT COUNT(*) AS outputs FROM job WHERE private_result_path IS NOT NULL");
    counts.outputs = (*outputs)["outputs"].integer();
    return counts;
  });
}

}  // namespace

// Best effort: without a job store, or when the lookup throws a standard exception, the list is
// empty. The overview then leaves the key out, so a failed lookup looks the same as no originals
// being away.
base::JsonArray originals_away(AppContext& context) {
  if (!context.state.jobs) return {};
  try {
    return local_models::originals_away(*context.state.jobs);
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

// Starts from the repository's own overview document and fills in or replaces keys. The catalog
// index is refreshed first, so the families and figures are read after that.
Json overview(AppContext& context) {
  refresh_catalog_index(context);
  std::vector<Json> families;
  for (Json& family : context.repository->families()) families.push_back(std::move(family));
  // Adds runtime and network families to the catalog ones, so durable_storage covers both kinds.
  // It uses the roots held in the state, while the storage report works its roots out anew.
  for (Json& family :
       managed_family_summaries(context, context.state.managed_model_roots.families)) {
    families.push_back(std::move(family));
  }
  Json answer = context.repository->overview();
  // The key exists only when there is a problem, so clients test for its presence. The optional is
  // copied out of the temporary result and stays valid inside the block.
  if (const std::optional<std::string> problem = context.state.sync_result().problem) {
    answer["integrity"]["problem"] = *problem;
  }
  if (base::JsonArray away = originals_away(context); !away.empty()) {
    answer["integrity"]["originals_away"] = Json(std::move(away));
  }
  Json durable_storage = durable_storage_summary(families);
  Json restored_copies = restored_copies_summary(context);
  Json jobs = context.state.jobs->summary();
  // "jobs" keeps its place: it replaces the read model's placeholder.
  answer["durable_storage"] = std::move(durable_storage);
  answer["restored_copies"] = std::move(restored_copies);
  answer["jobs"] = std::move(jobs);
  return answer;
}

// Gives a percentage from 0 to 100. The guard prevents division by zero and keeps negative values
// from turning into huge unsigned ones. For example, 50 of 200 gives 25, and 300 of 200 is capped
// at 100.
std::int64_t percent_of(std::int64_t part, std::int64_t whole) {
  if (whole <= 0 || part <= 0) return 0;
  return std::min<std::int64_t>(
      100, static_cast<std::int64_t>(base::scaled_share(static_cast<std::uint64_t>(part), 100,
                                                        static_cast<std::uint64_t>(whole))));
}

bool smart_offload_active(AppContext& context) {
  const std::vector<Json> active =
      context.state.jobs->list({.limit = 100, .artifact_id = std::nullopt, .active_only = true});
  // Compares the whole JSON value, so a job with a missing or non-text operation simply does not
  // match.
  return std::any_of(active.begin(), active.end(), [](const Json& job) {
    const Json* operation = job.find("operation");
    return operation != nullptr && *operation == Json("smart_offload_apply");
  });
}

// What the storage page shows of smart offload. Every look at the page takes it, so it measures
// sizes only: no agent or coverage request, no payload hashed.
Json smart_offload_status(AppContext& context, const base::JsonArray& catalog_families,
                          std::int64_t managed_model_bytes) {
  std::vector<std::string> ids;
  for (const Json& family : catalog_families) ids.push_back(id_of(family));
  const bool custody = context.state.protected_storage != nullptr;
  // With sizes_only set, this snapshot is the light variant; apply_smart_offload takes one without
  // that flag before it queues anything.
  const Json snapshot = smart_offload_coordinator::smart_offload_snapshot(
      context.catalog, ids,
      {.protected_storage_available = custody,
       .k2k_storage = context.state.k2k_storage.get(),
       .k2k_residency = smart_offload_sources::k2k_residency(context.residency),
       .sizes_only = true});
  const std::int64_t current = *snapshot.find("current_offloaded_bytes")->to_int64();
  const std::int64_t safe = *snapshot.find("maximum_offloaded_bytes")->to_int64();
  // Local bytes plus bytes already offloaded give the size as if nothing had left, so the
  // denominator stays put while data moves. With 60 local and 40 offloaded the baseline is 100 and
  // the share 40%; moving 20 more gives 40 + 60, still 100, and 60%.
  const std::int64_t baseline = checked_sum({managed_model_bytes, current});
  const std::int64_t current_percent = percent_of(current, baseline);
  const bool active = smart_offload_active(context);
  // Both references point into snapshot, which therefore has to stay alive until the answer is
  // built.
  const Json& sources = *snapshot.find("sources");
  const Json& hub = *sources.find("huggingface_bytes");
  // Always yields an object, even when nothing blocks; the code is then "ready". Clients should
  // use can_apply to decide whether applying is possible.
  const auto reason = [&]() -> Json {
    // A running job is tested first, so it is reported even when there is also no recovery source.
    if (active) {
      return Json(JsonObject{
          {"code", Json("operation_in_progress")},
          {"message", Json("Smart Offload is applying the selected local storage target.")}});
    }
    if (safe == 0) {
      return Json(JsonObject{
          {"code", Json("verified_recovery_not_ready")},
          {"message", Json("No managed family has a complete verified recovery source yet.")}});
    }
    return Json(JsonObject{{"code", Json("ready")},
                           {"message", Json("Public Hugging Face revisions are restored from their "
                                            "exact commit. Their payload is never copied to "
                                            "Vellox storage.")}});
  };
  // Here managed_model_bytes is the baseline, offloaded bytes included. The storage report uses
  // the same key at its top level for local bytes only, so the two differ as soon as something is
  // offloaded.
  return Json(JsonObject{
      {"format", Json("vellox-smart-offload-status")},
      {"version", Json(2)},
      {"phase", Json(active ? "applying" : "ready")},
      {"can_apply", Json(safe > 0 && !active)},
      {"current_local_percent", Json(std::max<std::int64_t>(0, 100 - current_percent))},
      {"current_offload_percent", Json(current_percent)},
      {"maximum_safe_offload_percent", Json(percent_of(safe, baseline))},
      {"managed_model_bytes", Json(baseline)},
      {"safe_offloadable_bytes", Json(safe)},
      {"currently_offloaded_bytes", Json(current)},
      {"verified_recovery",
       Json(JsonObject{{"managed_cloud", Json(custody)},
                       {"independent_k2k_sources", Json(0)},
                       {"immutable_origin", Json(hub.to_int64().value_or(0) > 0)},
                       {"huggingface_bytes", hub},
                       {"k2k_bytes", *sources.find("k2k_bytes")},
                       {"protected_storage_bytes", *sources.find("protected_storage_bytes")}})},
      {"blocking_reason", reason()}});
}

// Measures first, then derives: each folder is sized, the totals are formed from those sizes, and
// the leftovers come last by subtraction. Most figures depend on earlier ones, so the order of the
// steps matters.
Json storage(AppContext& context) {
  refresh_catalog_index(context);
  const fs::path& catalog = context.catalog;
  // The folder must exist before fs::space is called on it below, which throws for a missing path.
  // A fresh installation thus gets a report too.
  base::make_directories(catalog);
  // The state root is the folder that holds the database file, with its path resolved.
  const fs::path state_root = base::real_path(context.database.path().parent_path());
  // Computed afresh, so a folder moved by its setting since start is measured where it is now.
  const model_family_service::ModelFamilyRoots model_roots =
      model_family_service::model_family_roots(state_root);
  const fs::path outputs = paths::result_root(context.database, catalog);
  const fs::path& network_models = context.state.managed_network_models;

  base::JsonArray catalog_families = context.repository->families();
  // This copy has to be made before the loop below, which moves each family out of
  // catalog_families. It also keeps the list to catalog families, the only ones smart offload is
  // asked about.
  const base::JsonArray offload_families = catalog_families;
  std::vector<Json> durable_families;
  for (Json& family : catalog_families) {
    // Marks the family as a catalog one and links it to its page. The families added by the next
    // loop keep whatever their own summaries carry.
    family["management"] = Json("catalog");
    family["href"] = Json("/families/" + id_of(family));
    durable_families.push_back(std::move(family));
  }
  for (Json& family : managed_family_summaries(context, model_roots.families)) {
    durable_families.push_back(std::move(family));
  }
  base::JsonArray families = sorted_families(std::move(durable_families));
  // Needs the complete list, so it runs before families is moved into the answer.
  const Json durable_storage = durable_storage_summary(families);

  const std::int64_t catalog_disk_bytes = path_disk_usage(catalog);
  const std::int64_t output_bytes = path_disk_usage(outputs);
  const std::int64_t family_disk_bytes = path_disk_usage(model_roots.families);
  const std::int64_t working_family_bytes = family_working_bytes(model_roots.families);
  // The family tree holds archives and working files together, so the archive share is what
  // remains: 100 bytes in the tree with 30 of them working gives 70.
  const std::int64_t family_archive_bytes = remainder_of(family_disk_bytes, {working_family_bytes});
  const std::int64_t model_cache_bytes = path_disk_usage(model_roots.cache);
  const std::int64_t network_model_bytes = path_disk_usage(network_models);
  const std::int64_t other_working_bytes = combined_disk_usage({
      paths::work_root(context.database, catalog),
      state_root / "razod" / "agent-state.staging",
      state_root / "comfyui" / "work",
  });
  // Working files inside the family tree count here and not as archives, so no byte of that tree
  // lands in both figures.
  const std::int64_t working_bytes = checked_sum({working_family_bytes, other_working_bytes});
  // The state root already contains the staging and comfyui work folders measured above, which is
  // why working_bytes is among the parts taken off this total for app_support_bytes.
  const std::int64_t managed_bytes = combined_disk_usage({
      state_root,
      catalog,
      outputs,
      model_roots.families,
      model_roots.cache,
      model_roots.receipts,
      network_models,
      network_models.parent_path() / "content-adapters" / "ai",
  });
  // Describes the volume holding the catalog; roots placed on another volume are not reflected in
  // it. The report uses available, the room an unprivileged process can use, which may be less
  // than the free space.
  const fs::space_info disk = fs::space(catalog);
  const CatalogCounts counts = catalog_counts(context.database);

  // The payload figure comes from the database records, not from measuring files. Catalog support
  // bytes are the difference: 1000 bytes on disk with 900 recorded leave 100, and more recorded
  // than on disk leaves 0.
  const std::int64_t cas_payload_bytes = counts.stored_bytes;
  // Working files and outputs are left out on purpose of this sum, since they are subtracted
  // separately just below. Adding one here would take it off the support figure twice.
  const std::int64_t managed_model_bytes = checked_sum(
      {cas_payload_bytes, family_archive_bytes, model_cache_bytes, network_model_bytes});
  // Whatever no other figure claims. With 1000 managed bytes, 700 of models, 100 working and 50 of
  // output, 150 remain.
  const std::int64_t app_support_bytes =
      remainder_of(managed_bytes, {managed_model_bytes, working_bytes, output_bytes});
  // Receives only the local model bytes; the status function adds the offloaded ones itself.
  Json smart_offload = smart_offload_status(context, offload_families, managed_model_bytes);

  return Json(JsonObject{
      {"logical_bytes", durable_storage.at("logical_bytes")},
      {"cas_payload_bytes", Json(cas_payload_bytes)},
      {"cas_raw_bytes", Json(counts.raw_bytes)},
      {"catalog_disk_bytes", Json(catalog_disk_bytes)},
      {"catalog_support_bytes", Json(remainder_of(catalog_disk_bytes, {cas_payload_bytes}))},
      {"family_archive_bytes", Json(family_archive_bytes)},
      {"model_cache_bytes", Json(model_cache_bytes)},
      {"network_model_bytes", Json(network_model_bytes)},
      {"managed_model_bytes", Json(managed_model_bytes)},
      {"working_bytes", Json(working_bytes)},
      {"app_support_bytes", Json(app_support_bytes)},
      {"output_bytes", Json(output_bytes)},
      {"managed_bytes", Json(managed_bytes)},
      {"disk_total_bytes", Json(static_cast<unsigned long long>(disk.capacity))},
      {"disk_free_bytes", Json(static_cast<unsigned long long>(disk.available))},
      {"objects", Json(counts.objects)},
      {"outputs", Json(counts.outputs)},
      {"restored_copies", restored_copies_summary(context)},
      {"families", Json(std::move(families))},
      {"smart_offload", std::move(smart_offload)},
      {"location",
       Json(JsonObject{{"processing", Json("This device")}, {"storage", Json("Local CAS")}})},
  });
}

}  // namespace

// Joins runtime archive families and network model families, in that order and unsorted. The
// caller chooses the family root, but the network folder always comes from the state.
std::vector<Json> managed_family_summaries(AppContext& context, const fs::path& family_root) {
  std::vector<Json> families = runtime_archive_families(family_root);
  for (Json& family : network_model_families(context.state.managed_network_models)) {
    families.push_back(std::move(family));
  }
  return families;
}

// Searches the roots held in the state, as the overview does, not freshly computed ones like the
// storage report.
std::optional<Json> managed_family_detail(AppContext& context, const std::string& family_id) {
  const model_family_service::ModelFamilyRoots& roots = context.state.managed_model_roots;
  return managed_family_detail(roots.families, roots.cache, context.state.managed_network_models,
                               family_id);
}

// Only VelloxError is turned into zeros; other exceptions reach the caller. A client cannot tell
// these zeros from an empty cache.
Json restored_copies_summary(AppContext& context) {
  try {
    return context.state.materialization_cache->summary();
  } catch (const errors::VelloxError&) {
    // A damaged cache registry must not take the dashboard down with it.
    return Json(JsonObject{{"entries", Json(0)}, {"bytes", Json(0)}});
  }
}

// Queues the one job that brings the catalog families to the requested share, once a full
// snapshot has proven that the recovery sources can carry it.
Json apply_smart_offload(AppContext& context, base::http::Call& call) {
  refresh_catalog_index(context);
  std::vector<std::string> ids;
  for (const Json& family : context.repository->families()) ids.push_back(id_of(family));
  // Duplicates must be adjacent for unique to remove them, hence the sort. It also makes the job's
  // family list independent of the order in which the repository returns families.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) refuse(409, "smart_offload_no_managed_families");
  const Json snapshot = smart_offload_coordinator::smart_offload_snapshot(
      context.catalog, ids,
      {.protected_storage_available = context.state.protected_storage != nullptr,
       .k2k_storage = context.state.k2k_storage.get(),
       .k2k_residency = smart_offload_sources::k2k_residency(context.residency)});
  const std::int64_t maximum = *snapshot.find("maximum_offloaded_bytes")->to_int64();
  // Sums local and offloaded bytes over the snapshot's families, so the total covers those alone,
  // without model caches or network models. The requested percentage is a share of this number.
  std::int64_t baseline = 0;
  for (const Json& family : snapshot.find("families")->as_array()) {
    baseline = checked_sum({baseline, *family.find("local_bytes")->to_int64(),
                            *family.find("offloaded_bytes")->to_int64()});
  }
  const std::int64_t percent = call.body->integer("target_percent");
  const std::int64_t target = call.body->integer("target_bytes");
  // The client sends both the percentage and the bytes it expects, and they must agree exactly.
  // With a baseline of 1,000,000 and 40 percent, only 400,000 passes. If the sizes changed since
  // the client worked out its target, the request is refused instead of moving an amount nobody
  // confirmed.
  const std::int64_t expected = static_cast<std::int64_t>(base::scaled_share(
      static_cast<std::uint64_t>(baseline), static_cast<std::uint64_t>(percent), 100));
  if (target != expected) refuse(422, "smart_offload_target_mismatch");
  // Checked after the match, so the target is known to be consistent by now. The answer carries
  // the maximum, from which the client can pick a lower share.
  if (target > maximum) {
    throw base::http::HttpError(
        409, Json(JsonObject{{"code", Json("smart_offload_target_exceeds_verified_recovery")},
                             {"maximum_offloaded_bytes", Json(maximum)}}));
  }
  const std::int64_t current = *snapshot.find("current_offloaded_bytes")->to_int64();
  base::JsonArray family_ids;
  for (const std::string& id : ids) family_ids.push_back(Json(id));
  // The target is an absolute level, so the job may offload or bring data back, and total_bytes is
  // the distance either way: from 500 offloaded to a target of 300 it is 200.
  jobs::EnqueueRequest request{
      .operation = "smart_offload_apply",
      .artifact_id = "smart-offload",
      .idempotency_key = call.params.text(IDEMPOTENCY_KEY),
      .parameters =
          JsonObject{{"family_ids", Json(std::move(family_ids))}, {"target_bytes", Json(target)}},
      .total_bytes = target > current ? target - current : current - target,
      .exclusive_operation = true};
  try {
    return context.state.jobs->enqueue(request).job;
  } catch (const jobs::JobConflictError& conflict) {
    // Both conflicts arrive as the same exception type and are told apart by the exact message. If
    // the job store rewords it, a running operation would be reported as an idempotency conflict.
    if (std::string_view(conflict.what()) == "operation already has an active job") {
      refuse_with_cause(409, "smart_offload_in_progress");
    }
    refuse_with_cause(409, "idempotency_conflict");
  } catch (const std::invalid_argument&) {
    refuse_with_cause(422, "invalid_job");
  }
}

// The handlers capture context by reference, so it must outlive the routes.
void add_storage_routes(AppContext& context, RouteSet& routes) {
  {
    base::http::Route declared = route("GET", "/api/v1/overview", 200, "overview");
    declared.json = [&context](base::http::Call&) { return overview(context); };
    routes["overview"] = std::move(declared);
  }
  {
    base::http::Route declared = route("GET", "/api/v1/storage", 200, "storage");
    declared.json = [&context](base::http::Call&) { return storage(context); };
    routes["storage"] = std::move(declared);
  }
  {
    // Answers 202 because the work is only queued when the response is sent.
    base::http::Route apply =
        route("POST", "/api/v1/smart-offload/apply", 202, "apply_smart_offload");
    // The key must start with a letter or digit, followed by at most 199 more characters from the
    // set, which agrees with the length limit of 200. So "a:1" passes and ":a1" does not.
    apply.params = {base::http::header_param(
        IDEMPOTENCY_KEY, base::model::text().min_length(1).max_length(200).pattern(
                             "^[A-Za-z0-9][A-Za-z0-9._:-]{0,199}$"))};
    apply.body = base::http::BodyKind::Model;
    // The route keeps a pointer, so the model object must live as long as the route.
    apply.model = &smart_offload_apply_request();
    apply.json = [&context](base::http::Call& call) { return apply_smart_offload(context, call); };
    routes["apply_smart_offload"] = std::move(apply);
  }
  add_family_routes(context, routes);
}

}  // namespace vellox::console::app
