// The family routes: the list that merges the catalog's families with the managed ones, one
// family's detail and graph, where its bytes are wished to live, and the deletion of a catalog
// family (queued as a job; the worker deletes).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/json_file.hpp"
#include "base/model.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/app/route_support.hpp"
#include "vellox/console/app/storage.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/library/model_residency.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::member_or_null;
using base::http::Call;

// A byte count of a detail record; a missing one counts 0.
std::int64_t byte_count(const Json& value, std::string_view key) {
  // A missing key and a key that holds null both read as null here, so a caller gets 0 for either.
  // Other values go through integer_value.
  const Json& found = member_or_null(value, key);
  return found.is_null() ? 0 : integer_value(found);
}

std::optional<std::string> optional_param(const Call& call, std::string_view name) {
  return call.params.optional_text(name);
}

const std::string& family_id_of(const Call& call) { return call.params.text("family_id"); }

// ---- List, detail and graph ---------------------------------------------------------------------

Json families(AppContext& context, const Call& call) {
  // The refresh runs before the query, so a family published while the server is running is
  // already in this answer.
  refresh_catalog_index(context);
  const std::optional<std::string> search = optional_param(call, "search");
  const std::optional<std::string> kind = optional_param(call, "kind");

  std::vector<Json> entries;
  // The repository applies both filters itself. The managed families come from another source and
  // are filtered by hand below, with matching rules of their own.
  for (Json& family : context.repository->families(search, kind)) {
    // An own copy of the id, taken before the object is given new members and moved away.
    const std::string id(base::text_member_or(family, "id"));
    // Catalog entries get their "management" and "href" here. The managed summaries are appended
    // as they come, so they have to carry both members already.
    family["management"] = Json("catalog");
    family["href"] = Json("/families/" + id);
    entries.push_back(std::move(family));
  }

  std::vector<Json> managed =
      managed_family_summaries(context, context.state.managed_model_roots.families);
  if (search && !search->empty()) {
    // The search text is folded once, outside the predicate. Names are compared folded and by
    // containment: "LLAMA" becomes "llama" and is found in "org/TinyLLAMA". Ids are compared with
    // the text as typed, and only at their beginning, so an id prefix in the wrong case finds
    // nothing.
    const std::string folded = base::case_fold(*search);
    std::erase_if(managed, [&](const Json& family) {
      const bool name_matches =
          base::case_fold(base::text_member_or(family, "name")).find(folded) != std::string::npos;
      const bool id_matches = base::text_member_or(family, "id").starts_with(*search);
      return !name_matches && !id_matches;
    });
  }
  // Managed families are checkpoints.
  if (kind && *kind != "checkpoint") managed.clear();
  for (Json& family : managed) entries.push_back(std::move(family));

  // Sorting after the two sources are joined mixes catalog and managed families by name; without
  // it they would stand in two blocks.
  JsonArray sorted = sorted_families(std::move(entries));
  // Counted before the array is moved into the answer, since its size cannot be relied on
  // afterwards.
  const auto count = static_cast<std::int64_t>(sorted.size());
  return Json(JsonObject{{"count", Json(count)}, {"families", Json(std::move(sorted))}});
}

// Looks in the catalog first and then among the managed families, so a catalog family wins should
// both know the id. The catalog's record is passed on unchanged: the "management" and "href"
// members that the list adds do not appear here. The function has no return after the refusal and
// so relies on refuse not returning.
Json family(AppContext& context, const Call& call) {
  refresh_catalog_index(context);
  const std::string& family_id = family_id_of(call);
  if (std::optional<Json> detail = context.repository->family(family_id)) return *detail;
  if (std::optional<Json> detail = managed_family_detail(context, family_id)) return *detail;
  refuse(404, "family_not_found");
}

// Answers the catalog's own graph where there is one. For a managed family the graph is derived
// from its detail record: the artifacts become the nodes and the edges are taken over, so both
// answers have the same outline.
Json graph(AppContext& context, const Call& call) {
  refresh_catalog_index(context);
  const std::string& family_id = family_id_of(call);
  if (std::optional<Json> graph = context.repository->graph(family_id)) return *graph;
  if (std::optional<Json> detail = managed_family_detail(context, family_id)) {
    return Json(JsonObject{{"family_id", Json(family_id)},
                           {"nodes", member_or_null(*detail, "artifacts")},
                           {"edges", member_or_null(*detail, "edges")}});
  }
  refuse(404, "family_not_found");
}

// ---- Residency ----------------------------------------------------------------------------------

Json managed_residency(const std::string& family_id, std::int64_t physical_bytes) {
  // A constant answer in which only the id and the byte count vary. Its members match those of the
  // residency status of a catalog family, so a client can read both alike; a member added to one
  // has to be added to the other.
  return Json(JsonObject{
      {"format", Json("vellox-model-residency")},
      {"version", Json(1)},
      {"family_id", Json(family_id)},
      {"desired", Json("device")},
      {"actual", Json("device")},
      {"device",
       Json(JsonObject{{"present", Json(true)}, {"physical_bytes", Json(physical_bytes)}})},
      {"k2k", Json(JsonObject{{"requested", Json(false)},
                              {"availability", Json("not_requested")},
                              {"verified", Json(false)}})},
      {"release", Json(JsonObject{{"allowed", Json(false)},
                                  {"performed", Json(false)},
                                  {"blocking_reason", Json("managed_family_residency_is_local")}})},
  });
}

// Catalog families are answered from the residency store, managed ones from the fixed record. The
// managed branch never touches the store, so an unreadable residency policy does not affect it.
Json family_residency(AppContext& context, const Call& call) {
  refresh_catalog_index(context);
  const std::string& family_id = family_id_of(call);
  const std::optional<Json> detail = context.repository->family(family_id);
  if (!detail) {
    const std::optional<Json> managed = managed_family_detail(context, family_id);
    if (!managed) refuse(404, "family_not_found");
    return managed_residency(family_id, byte_count(*managed, "physical_bytes"));
  }
  // Read outside the try block, so that only a failure of the residency store is answered as
  // "model_residency_unavailable".
  const std::int64_t physical_bytes = byte_count(*detail, "physical_bytes");
  try {
    return context.residency->status(family_id, physical_bytes);
  } catch (const errors::VelloxError&) {
    refuse_with_cause(409, "model_residency_unavailable");
  }
}

// Records the wish and then reads the status back, so the answer shows what the store now holds
// and not just an echo of the request.
Json set_family_residency(AppContext& context, const Call& call) {
  refresh_catalog_index(context);
  const std::string& family_id = family_id_of(call);
  // Managed families keep their bytes on this device: their wish cannot be set.
  const std::optional<Json> detail = context.repository->family(family_id);
  // A managed family ends here as well: its residency can be read, but setting it answers 404
  // because only the catalog is asked.
  if (!detail) refuse(404, "family_not_found");
  const std::int64_t physical_bytes = byte_count(*detail, "physical_bytes");
  try {
    context.residency->set_desired(family_id, call.body->text("desired"));
    return context.residency->status(family_id, physical_bytes);
  } catch (const errors::VelloxError&) {
    refuse_with_cause(409, "model_residency_unavailable");
  }
}

// ---- Deletion -----------------------------------------------------------------------------------

// The typed phrase, trimmed and case-folded, against the fixed phrase in constant time. Folding
// cannot turn text holding anything but ASCII into the phrase, so such text is a mismatch as it is.
bool confirms_deletion(std::string_view typed) {
  // Trimming must come before the ASCII test. A no-break space in front of the phrase is two
  // non-ASCII bytes; once trimmed it does no harm, otherwise it would make the phrase a mismatch.
  const std::string_view trimmed = base::strip_unicode_space(typed);
  // In UTF-8 each byte of a non-ASCII character has its top bit set, so one such byte is enough to
  // reject the text.
  if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return (c & 0x80) != 0; })) {
    return false;
  }
  // Only ASCII is left, so lowering ASCII letters is the whole of the folding. Spaces inside the
  // phrase are not collapsed: "delete  family" with two spaces fails.
  return base::crypto::constant_time_equal(base::ascii_lower(trimmed), DELETE_FAMILY_CONFIRMATION);
}

// Whether a job other than this family's own deletion is working on one of its artifacts. The
// family's id is its root artifact's id as well, so without this exception a repeated deletion
// request would find its own queued job and be refused instead of answered with it.
bool family_is_busy(const jobs::JobRepository& jobs, const std::string& family_id,
                    const std::vector<std::string>& artifact_ids) {
  // The family's own id is kept apart because a job on it needs a closer look, while a job on
  // another artifact blocks the deletion whatever its operation.
  std::vector<std::string> others;
  bool names_family = false;
  for (const std::string& id : artifact_ids) {
    if (id == family_id) {
      names_family = true;
    } else {
      others.push_back(id);
    }
  }
  if (jobs.has_active_for_artifacts(others)) return true;
  if (!names_family) return false;
  // The job records are fetched, up to 1000 of them, because a yes or no would not tell which
  // operation is active.
  const std::vector<Json> active =
      jobs.list({.limit = 1000, .artifact_id = family_id, .active_only = true});
  // A record without an "operation" reads as null, which differs from "delete_family", so it
  // counts as busy.
  return std::any_of(active.begin(), active.end(), [](const Json& job) {
    return member_or_null(job, "operation") != Json("delete_family");
  });
}

// Checks in a fixed order: the family exists in the catalog, the phrase matches, no other job is
// at work, and only then is the job queued. A wrong phrase is therefore reported even while the
// family is busy. Nothing is deleted here.
Json delete_family(AppContext& context, const Call& call) {
  // No index refresh: deletion acts on the families the user was shown.
  const std::string& family_id = family_id_of(call);
  // This one record supplies the artifact ids, the name and the byte count, so the queued job
  // describes a single state of the family.
  const std::optional<Json> detail = context.repository->family(family_id);
  if (!detail) refuse(404, "family_not_found");
  if (!confirms_deletion(call.body->text("confirm_name"))) {
    // The header tells the client which phrase was expected, for example "confirm_name: delete
    // family".
    base::http::Headers expected;
    expected.set(std::string(EXPECTED_HEADER),
                 "confirm_name: " + std::string(DELETE_FAMILY_CONFIRMATION));
    throw base::http::HttpError(409, Json("delete_confirmation_mismatch"), std::move(expected));
  }
  // The same ids in two forms: strings for the busy check, JSON values for the job's parameters.
  // If "artifacts" is not an array, both stay empty.
  std::vector<std::string> artifact_ids;
  JsonArray artifact_list;
  const Json& artifacts = member_or_null(*detail, "artifacts");
  if (artifacts.is_array()) {
    for (const Json& artifact : artifacts.as_array()) {
      artifact_ids.emplace_back(base::text_member_or(artifact, "id"));
      artifact_list.push_back(member_or_null(artifact, "id"));
    }
  }
  const jobs::JobRepository& jobs = *context.state.jobs;
  // A deletion of this family that is already queued passes this check, so a repeated request
  // reaches queue_job. There the idempotency key decides between the first job and a conflict.
  if (family_is_busy(jobs, family_id, artifact_ids)) refuse(409, "family_has_active_jobs");

  jobs::EnqueueRequest request;
  request.operation = "delete_family";
  request.artifact_id = family_id;
  request.idempotency_key = call.params.text(IDEMPOTENCY_KEY);
  // The worker checks the family's own name, not the phrase the user typed.
  request.parameters = JsonObject{
      {"confirm_name", member_or_null(*detail, "name")},
      {"artifact_ids", Json(std::move(artifact_list))},
      {"reclaim_outputs", Json(call.body->boolean("reclaim_outputs"))},
  };
  request.total_bytes = byte_count(*detail, "physical_bytes");
  return queue_job(jobs, request);
}

}  // namespace

JsonArray sorted_families(std::vector<Json> families) {
  std::vector<std::pair<std::pair<std::string, std::string>, Json>> keyed;
  keyed.reserve(families.size());
  for (Json& family : families) {
    // The key strings are built before the family is moved: std::move is only a cast, and the
    // object is emptied later, when the pair is constructed from the finished arguments.
    keyed.emplace_back(std::pair{base::case_fold(base::text_member_or(family, "name")),
                                 std::string(base::text_member_or(family, "id"))},
                       std::move(family));
  }
  // Compares the keys alone, name before id. Families equal in both keep their input order, which
  // for the list route puts the catalog's before the managed ones.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonArray sorted;
  sorted.reserve(keyed.size());
  for (auto& entry : keyed) sorted.push_back(std::move(entry.second));
  return sorted;
}

// Fills the route set, one entry per handler above. The handlers hold the context by reference, so
// it must outlive the routes.
void add_family_routes(AppContext& context, RouteSet& routes) {
  using base::http::Route;
  {
    Route declared = route("GET", "/api/v1/families", 200, "families");
    // Both parameters default to null, which the handler sees as an absent optional and treats as
    // no filter. A longer search or an unknown kind is refused before the handler runs.
    declared.params = {
        base::http::query_param(
            "search", base::model::text().max_length(256).nullable().default_value(Json())),
        base::http::query_param("kind", artifact_kind().nullable().default_value(Json())),
    };
    declared.json = [&context](Call& call) { return families(context, call); };
    routes["families"] = std::move(declared);
  }
  {
    Route declared = route("GET", "/api/v1/families/{family_id}", 200, "family");
    declared.params = {base::http::path_param("family_id")};
    declared.json = [&context](Call& call) { return family(context, call); };
    routes["family"] = std::move(declared);
  }
  {
    Route declared =
        route("GET", "/api/v1/families/{family_id}/residency", 200, "family_residency");
    declared.params = {base::http::path_param("family_id")};
    declared.json = [&context](Call& call) { return family_residency(context, call); };
    routes["family_residency"] = std::move(declared);
  }
  {
    Route declared =
        route("POST", "/api/v1/families/{family_id}/residency", 200, "set_family_residency");
    declared.params = {base::http::path_param("family_id")};
    declared.body = base::http::BodyKind::Model;
    // The model checks the body first, so the handler can read "desired" without testing for its
    // presence or type.
    declared.model = &model_residency_request();
    declared.json = [&context](Call& call) { return set_family_residency(context, call); };
    routes["set_family_residency"] = std::move(declared);
  }
  {
    Route declared = route("GET", "/api/v1/families/{family_id}/graph", 200, "graph");
    declared.params = {base::http::path_param("family_id")};
    declared.json = [&context](Call& call) { return graph(context, call); };
    routes["graph"] = std::move(declared);
  }
  {
    // Answers 202 because the request only queues the deletion; the returned job record is what a
    // client can follow.
    Route declared = route("DELETE", "/api/v1/families/{family_id}", 202, "delete_family");
    declared.params = {
        base::http::path_param("family_id"),
        idempotency_key_header(),
    };
    declared.body = base::http::BodyKind::Model;
    declared.model = &delete_family_request();
    declared.json = [&context](Call& call) { return delete_family(context, call); };
    routes["delete_family"] = std::move(declared);
  }
}

}  // namespace vellox::console::app
