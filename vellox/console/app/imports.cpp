// Routes that bring models into the catalog and undo local-model reclaims: the two steps of an
// import (analysis, then commit), the sample families, and unarchive-all.
//
// Each route answers with the record of the job it queued; the worker does the work later. Every
// check comes before the enqueue, so a refused request leaves the queue as it was.
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/json_file.hpp"
#include "base/model.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/app/route_support.hpp"
#include "vellox/console/imports.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/public_demo.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/console/sample.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/library/local_model_policy.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::member_or_null;
using base::http::Call;

// Usable only on routes that declare idempotency_key_header(), as those in add_import_routes that
// queue a job do. A request with a missing, empty or over-long key (201 characters, say) is
// answered 422 and never reaches the code that reads it here.
const std::string& key_of(const Call& call) { return call.params.text(IDEMPOTENCY_KEY); }

// ---- Imports ------------------------------------------------------------------------------------

struct ProviderLabel {
  // The display name an analysis records as its source's "provider". commit_import compares the
  // two and also picks the source label's field by it.
  std::string_view label;
  // The detected kinds this provider may be committed as. A kind outside the list is refused with
  // 409.
  std::vector<std::string_view> kinds;
  // The operation of the job that the commit queues, which decides what the worker runs.
  std::string_view operation;
};

// What the analysis job's "provider" parameter admits; none for anything unknown.
std::optional<ProviderLabel> provider_label(const Json& provider) {
  // Callers pass whatever member_or_null found, so a job without a "provider" arrives here as null
  // and counts as unknown.
  if (!provider.is_string()) return std::nullopt;
  if (provider.as_string() == "huggingface") {
    return ProviderLabel{"Hugging Face", {"checkpoint", "adapter"}, "import_huggingface"};
  }
  // A local folder may also hold activations or generic files. The same "generic" result is
  // committable here and refused for "huggingface".
  if (provider.as_string() == "local") {
    return ProviderLabel{
        "Local folder", {"activations", "generic", "checkpoint", "adapter"}, "import_local"};
  }
  // No label means no commit: the caller turns this into 409 "analysis_not_committable".
  return std::nullopt;
}

// Exact, case-sensitive match against the provider's kinds. A null kind, from an analysis that
// detected nothing, is not admitted.
bool admits(const ProviderLabel& label, const Json& kind) {
  if (!kind.is_string()) return false;
  for (std::string_view admitted : label.kinds) {
    if (kind.as_string() == admitted) return true;
  }
  return false;
}

// Queues the first step of an import. The parameters are completed before the subject is hashed
// from them, and only then is the job queued, so an unavailable selection is refused with nothing
// in the queue.
Json analyze_import(AppContext& context, Call& call) {
  // Absent and null fields are both left out, so the subject only depends on what was given.
  Json parameters = call.body->to_json();
  // The lookups here and below are dereferenced unchecked. They rely on the request model having
  // refused a body without a provider, or a local one without a token, with 422.
  if (parameters.find("provider")->as_string() == "local") {
    Json selection;
    // Only the lookup is guarded. An unknown or revoked token ends as 409
    // "native_selection_unavailable".
    try {
      selection = context.state.selections->public_selection(
          parameters.find("selection_token")->as_string());
    } catch (const errors::VelloxError&) {
      refuse_with_cause(409, "native_selection_unavailable");
    }
    // Only looked at here; the analysis job claims the selection when it runs.
    parameters["source_label"] = member_or_null(selection, "name");
  }
  jobs::EnqueueRequest request;
  request.operation = "analyze_import";
  // Hashing the canonical JSON gives equal parameters the same subject under any client key. The
  // token and the folder name are part of it, so one folder picked twice makes two subjects, as
  // does a repository with and without a revision. Anything added to the parameters after this
  // line would not be covered by the digest.
  request.artifact_id = "source:" + format::sha256_bytes(format::canonical_json(parameters));
  request.idempotency_key = key_of(call);
  request.parameters = parameters.as_object();
  // The same key with the same request answers with the earlier job again. The same key with other
  // parameters is a 409 "idempotency_conflict".
  return queue_job(*context.state.jobs, request);
}

// The analysis document of a completed analysis job; refuses with the commit's 409 answers.
Json committable_analysis(const jobs::JobRepository& jobs, const Json& analysis_job) {
  // The job record only refers to its receipt. The analysis itself is the "result" of the stored
  // receipt, which has to be loaded by id.
  const Json& receipt = member_or_null(analysis_job, "receipt");
  const Json& receipt_id = member_or_null(receipt, "id");
  const std::optional<Json> stored =
      receipt_id.is_string() ? jobs.receipt(receipt_id.as_string()) : std::nullopt;
  // The test for a missing receipt comes first because the second operand dereferences it. A
  // result such as [1] is stored but is no object, and is refused the same way.
  if (!stored || !member_or_null(*stored, "result").is_object())
    refuse(409, "analysis_not_committable");
  // Returned by value, since the receipt it belongs to is a local of this function.
  return member_or_null(*stored, "result");
}

// The analysis's "inventory" "logical_bytes" as an integer (fractions cut toward zero, decimal
// texts parsed), 0 when absent; std::invalid_argument for anything else.
std::int64_t byte_count(const Json& analysis) {
  const Json* inventory = analysis.find("inventory");
  // An analysis without an inventory is still committable and its job has a total of 0.
  if (inventory == nullptr) return 0;
  // Present but malformed is an error rather than 0: an inventory of [4096] ends as 422
  // "invalid_job" in commit_import.
  if (!inventory->is_object()) throw std::invalid_argument("analysis inventory is malformed");
  const Json* logical = inventory->find("logical_bytes");
  if (logical == nullptr) return 0;
  return integer_value(*logical);
}

// Queues the second step of an import. The checks run from the job to its receipt, then the
// provider and kind, then the base, and the first that fails decides the code. What follows each
// refuse() depends on it not returning: optionals such as the analysis job, the label and the base
// are dereferenced without another test.
Json commit_import(AppContext& context, Call& call) {
  const base::model::Record& body = *call.body;
  const jobs::JobRepository& jobs = *context.state.jobs;

  // Cleared jobs count: an analysis stays committable after the user tidied the activity list.
  const std::optional<Json> analysis_job = jobs.get(body.text("analysis_job_id"), true);
  // Comparing whole Json values lets a missing member, read as null, fail the test like a wrong
  // one. A job that is queued, analyzing, failed or of another operation gets the same answer.
  if (!analysis_job || member_or_null(*analysis_job, "operation") != Json("analyze_import") ||
      member_or_null(*analysis_job, "status") != Json("completed") ||
      member_or_null(*analysis_job, "receipt").is_null()) {
    refuse(409, "analysis_not_ready");
  }
  // Kept by value for the whole function, because several references below point into it.
  const Json analysis = committable_analysis(jobs, *analysis_job);

  const Json& found = member_or_null(analysis, "detection");
  // A copy, so that a missing or malformed detection becomes an empty object and the lookups in it
  // give null. The kind is a reference into this copy.
  const Json detection = found.is_object() ? found : Json::object();
  const Json& kind = member_or_null(detection, "probable_kind");
  const Json& source = member_or_null(analysis, "source");
  // The provider comes from the parameters the analysis was queued with. The analysis document's
  // own provider is only compared with it.
  const std::optional<ProviderLabel> label =
      provider_label(member_or_null(member_or_null(*analysis_job, "parameters"), "provider"));

  const Json& source_provider = member_or_null(source, "provider");
  // A document that names no provider passes. One that names "Local folder" under a "huggingface"
  // job is refused, as the receipt then does not fit its job.
  if (!source_provider.is_null() && (!label || source_provider != Json(label->label))) {
    refuse(409, "analysis_not_committable");
  }
  // After this line the label is known to be set, which the operation and the source label below
  // rely on.
  if (!label || !admits(*label, kind)) refuse(409, "analysis_not_committable");

  const bool adapter = kind == Json("adapter");
  std::optional<std::string> base_id = body.optional_text("base_artifact_id");
  std::optional<Json> base_artifact;
  if (adapter) {
    // Must precede the lookup, which dereferences the id.
    if (!base_id) refuse(409, "adapter_base_required");
    base_artifact = context.repository->artifact(*base_id);
    // A base is a checkpoint that is not itself derived from another artifact.
    if (!base_artifact || member_or_null(*base_artifact, "kind") != Json("checkpoint") ||
        !member_or_null(*base_artifact, "base_artifact_id").is_null()) {
      refuse(409, "invalid_adapter_base");
    }
    const Json& relationship = member_or_null(detection, "relationship");
    const Json& declared = member_or_null(relationship, "declared_base");
    const Json& base_name = member_or_null(*base_artifact, "name");
    // Both names must be texts, so an adapter that declares no base never matches by itself. The
    // comparison is loose: a declared "  owner/MODEL-7b/ " matches a base named "Model-7B".
    const bool matches =
        declared.is_string() && base_name.is_string() &&
        imports::declared_base_matches(declared.as_string(), base_name.as_string());
    // The confirmation only waives a differing or missing declared name. A base of the wrong kind,
    // or a derived one, was already refused above whatever the flag says.
    if (!matches && !body.boolean("confirm_base_mismatch")) refuse(409, "declared_base_mismatch");
  } else if (base_id) {
    // A base sent with any other kind is refused rather than silently dropped.
    refuse(409, "non_adapter_cannot_have_base");
  }

  jobs::EnqueueRequest request;
  request.operation = std::string(label->operation);
  // The import keeps the subject of its analysis, so both jobs are listed under the same source.
  request.artifact_id = member_or_null(*analysis_job, "artifact_id").as_string();
  request.idempotency_key = key_of(call);
  // Building the parameters is inside the try as well, because byte_count throws
  // std::invalid_argument for a malformed inventory and that must become a 422.
  try {
    JsonObject parameters;
    parameters.insert_or_assign("analysis_job_id", Json(body.text("analysis_job_id")));
    parameters.insert_or_assign("name", Json(body.text("name")));
    // A local source is labelled by the chosen folder's name, any other by its repository. If the
    // analysis lacks that field the label is null, which is accepted.
    parameters.insert_or_assign(
        "source_label",
        member_or_null(source, label->label == "Local folder" ? "selection_name" : "repository"));
    if (adapter) {
      parameters.insert_or_assign("base_artifact_id", member_or_null(*base_artifact, "id"));
      // Recorded for every adapter, also when the names matched and no confirmation was needed.
      parameters.insert_or_assign("confirm_base_mismatch",
                                  Json(body.boolean("confirm_base_mismatch")));
    }
    request.parameters = std::move(parameters);
    request.total_bytes = byte_count(analysis);
    return jobs.enqueue(request).job;
  } catch (const jobs::JobConflictError&) {
    refuse_with_cause(409, "idempotency_conflict");
  } catch (const std::invalid_argument&) {
    // Also a byte count that is no integer or beyond 64 bits.
    refuse_with_cause(422, "invalid_job");
  }
}

// ---- Samples ------------------------------------------------------------------------------------

Json enqueue_sample(AppContext& context, const Call& call, const char* operation,
                    const std::string& subject, JsonObject parameters, std::uint64_t total_bytes) {
  // Subject, parameters and size are fixed by the route, so the client key alone tells requests
  // apart. Repeating a key returns its first job, and a new key queues another job for the same
  // subject. A key used on one sample route conflicts on the other.
  jobs::EnqueueRequest request;
  request.operation = operation;
  request.artifact_id = subject;
  request.idempotency_key = key_of(call);
  request.parameters = std::move(parameters);
  // The estimates are unsigned constants while a job's total is signed. Both are only a few
  // million bytes, far inside the signed range.
  request.total_bytes = static_cast<std::int64_t>(total_bytes);
  return queue_job(*context.state.jobs, request);
}

// ---- Unarchive all ------------------------------------------------------------------------------

bool is_terminal(const std::string& status) { return jobs::TERMINAL_STATUSES.contains(status); }

// Read-only summary for the client. Reclaims of 2, 1 and 3 actions with 100, 50 and 7 bytes give 3
// sources, 6 actions and 157 bytes. Once their rollbacks are queued, the sources drop to 0 and the
// active jobs rise to 3.
Json unarchive_all_status(AppContext& context) {
  const jobs::JobRepository& jobs = *context.state.jobs;
  const std::vector<jobs::RollbackableReclaim> reclaims = jobs.rollbackable_reclaims();
  const std::int64_t active = jobs.active_local_model_rollback_count();
  std::int64_t actions = 0;
  std::int64_t bytes = 0;
  for (const jobs::RollbackableReclaim& reclaim : reclaims) {
    actions += reclaim.action_count;
    bytes += reclaim.total_bytes;
  }
  JsonObject answer;
  // The members are written in the order they are inserted, and the route's test compares the
  // answer as text.
  answer.insert_or_assign("available", Json(!reclaims.empty()));
  answer.insert_or_assign("in_progress", Json(active > 0));
  answer.insert_or_assign("active_jobs", Json(active));
  answer.insert_or_assign("source_jobs", Json(static_cast<std::int64_t>(reclaims.size())));
  answer.insert_or_assign("restore_actions", Json(actions));
  answer.insert_or_assign("total_bytes", Json(bytes));
  return Json(std::move(answer));
}

// Shared by a first request and its replay, so both answers have the same shape. The "status"
// reads "queued" even in a replay whose jobs have ended; each job's real state is in "jobs".
Json started(std::int64_t sources, std::int64_t actions, std::int64_t bytes, JsonArray queued) {
  JsonObject answer;
  answer.insert_or_assign("status", Json("queued"));
  answer.insert_or_assign("source_jobs", Json(sources));
  answer.insert_or_assign("restore_actions", Json(actions));
  answer.insert_or_assign("total_bytes", Json(bytes));
  answer.insert_or_assign("jobs", Json(std::move(queued)));
  return Json(std::move(answer));
}

// The answer to a repeated request: the batch as it was queued, counted over the sources that
// still exist. Changes nothing.
Json replayed_batch(const jobs::JobRepository& jobs, std::vector<Json> batch) {
  std::int64_t sources = 0;
  std::int64_t actions = 0;
  std::int64_t bytes = 0;
  for (const Json& rollback : batch) {
    const Json& source_id = member_or_null(member_or_null(rollback, "parameters"), "source_job_id");
    // A rollback whose source cannot be found is left out of the counts but stays in the "jobs"
    // list.
    if (!source_id.is_string()) continue;
    const std::optional<Json> source = jobs.get(source_id.as_string());
    if (!source) continue;
    const Json checkpoint = jobs.checkpoint(source_id.as_string());
    const Json& listed = member_or_null(checkpoint, "rollback_actions");
    sources += 1;
    // A negative stored total counts as 0, so it cannot lower the sum of the other sources.
    bytes += std::max<std::int64_t>(0, integer_value(member_or_null(*source, "total_bytes")));
    if (listed.is_array()) actions += static_cast<std::int64_t>(listed.as_array().size());
  }
  // The jobs are moved out of the batch only here, after the loop has finished reading them.
  return started(
      sources, actions, bytes,
      JsonArray(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end())));
}

// The order matters: look for an earlier batch, refuse if there is nothing to undo, switch
// protection off, then stop each reclaim and queue its rollback.
Json unarchive_all(AppContext& context, const Call& call) {
  const jobs::JobRepository& jobs = *context.state.jobs;
  const std::string& key = key_of(call);
  // One batch per client key: the key finds its batch again however long ago it ran.
  const std::string batch_id = format::sha256_bytes(key);
  std::vector<Json> batch = jobs.rollback_jobs_for_batch(batch_id);
  // Must come before the reclaims are read. Once a batch is queued its sources are no longer
  // rollbackable, so a repeated request would otherwise be refused with "no_archived_models".
  if (!batch.empty()) return replayed_batch(jobs, std::move(batch));

  const std::vector<jobs::RollbackableReclaim> reclaims = jobs.rollbackable_reclaims();
  // Refused before the policy is written, so a request with nothing to undo leaves the protection
  // setting alone.
  if (reclaims.empty()) refuse(409, "no_archived_models");

  // Off first, so that no automatic reclaim starts again while the rollbacks run.
  local_model_policy::LocalModelPolicyStore(context.database.path().parent_path())
      .set_automatic_protection(Json(false));

  std::int64_t actions = 0;
  std::int64_t bytes = 0;
  JsonArray queued;
  for (const jobs::RollbackableReclaim& reclaim : reclaims) {
    const std::string& source = reclaim.id;
    // A reclaim may still be waiting or running. Cancelling a queued one ends it at once, while a
    // running one is only asked to stop.
    if (!is_terminal(reclaim.status)) jobs.request_cancel(source);
    jobs::EnqueueRequest request;
    request.operation = "local_models_rollback";
    request.artifact_id = "rollback:" + source;
    // 64 digits whatever the client key's length, so every accepted key stays usable.
    request.idempotency_key = format::sha256_bytes(key + ":" + source);
    JsonObject parameters;
    parameters.insert_or_assign("source_job_id", Json(source));
    // The same value that rollback_jobs_for_batch is given above, which is what ties the job to
    // its batch.
    parameters.insert_or_assign("bulk_request_id", Json(batch_id));
    request.parameters = std::move(parameters);
    request.total_bytes = reclaim.total_bytes;
    // A conflict on one source ends the request. The rollbacks queued for earlier sources stay in
    // the queue.
    try {
      queued.push_back(jobs.enqueue(request).job);
    } catch (const jobs::JobConflictError&) {
      refuse_with_cause(409, "idempotency_conflict");
    }
    actions += reclaim.action_count;
    bytes += reclaim.total_bytes;
  }
  return started(static_cast<std::int64_t>(reclaims.size()), actions, bytes, std::move(queued));
}

}  // namespace

// The handlers hold the context by reference, so it must outlive the routes. Routes that queue a
// job answer 202 and declare the idempotency key; the status route answers 200 and takes none.
void add_import_routes(AppContext& context, RouteSet& routes) {
  {
    base::http::Route declared = route("POST", "/api/v1/imports/analyze", 202, "analyze_import");
    declared.params = {idempotency_key_header()};
    declared.body = base::http::BodyKind::Model;
    // The route keeps a pointer, so the model returned here must live as long as the route does.
    declared.model = &analyze_import_request();
    declared.json = [&context](Call& call) { return analyze_import(context, call); };
    routes["analyze_import"] = std::move(declared);
  }
  {
    base::http::Route declared = route("POST", "/api/v1/imports", 202, "commit_import");
    declared.params = {idempotency_key_header()};
    declared.body = base::http::BodyKind::Model;
    declared.model = &commit_import_request();
    declared.json = [&context](Call& call) { return commit_import(context, call); };
    routes["commit_import"] = std::move(declared);
  }
  {
    base::http::Route declared =
        route("POST", "/api/v1/samples/model-family", 202, "create_sample_family");
    declared.params = {idempotency_key_header()};
    declared.json = [&context](Call& call) {
      return enqueue_sample(context, call, "import_sample", sample::SAMPLE_SUBJECT_ID,
                            JsonObject{{"sample_version", Json(sample::SAMPLE_VERSION)}},
                            sample::SAMPLE_ESTIMATED_LOGICAL_BYTES);
    };
    routes["create_sample_family"] = std::move(declared);
  }
  {
    base::http::Route declared =
        route("POST", "/api/v1/samples/public-model-family", 202, "create_public_model_family");
    declared.params = {idempotency_key_header()};
    declared.json = [&context](Call& call) {
      return enqueue_sample(context, call, "import_public_demo",
                            public_demo::PUBLIC_DEMO_SUBJECT_ID,
                            JsonObject{{"sample_version", Json(public_demo::PUBLIC_DEMO_VERSION)},
                                       {"public_sources", Json(4)}},
                            public_demo::PUBLIC_DEMO_ESTIMATED_LOGICAL_BYTES);
    };
    routes["create_public_model_family"] = std::move(declared);
  }
  {
    base::http::Route declared =
        route("GET", "/api/v1/local-models/unarchive-all", 200, "unarchive_all_status");
    // Reads no key and queues nothing, so it can be polled freely.
    declared.json = [&context](Call&) { return unarchive_all_status(context); };
    routes["unarchive_all_status"] = std::move(declared);
  }
  {
    base::http::Route declared =
        route("POST", "/api/v1/local-models/unarchive-all", 202, "unarchive_all");
    declared.params = {idempotency_key_header()};
    declared.json = [&context](Call& call) { return unarchive_all(context, call); };
    routes["unarchive_all"] = std::move(declared);
  }
}

}  // namespace vellox::console::app
