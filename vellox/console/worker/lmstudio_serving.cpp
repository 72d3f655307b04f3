// The LM Studio jobs that serve a protected family member: its restore into the materialization
// cache, its registration with LM Studio, loading, the inference check, unloading and eviction.
// Each validates its whole request before it looks at anything, and each refuses to remove a
// cached copy unless the archive it came from is still there byte for byte.
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Port and bind address apply only when the server has to be started here; one that is already
// running keeps its own settings.
inline constexpr std::int64_t SERVER_PORT = 1234;
inline constexpr std::string_view SERVER_BIND = "127.0.0.1";
// Used when the request has no max_output_tokens key. An explicit null is not the same: it fails
// the integer check and makes the request malformed.
inline constexpr std::int64_t DEFAULT_MAX_OUTPUT_TOKENS = 16;
inline constexpr std::int64_t MAX_OUTPUT_TOKENS = 128;

// Returns null for a missing key, but a key holding JSON null gives a pointer to that null value.
// Callers rely on the difference: a test against nullptr accepts only a missing key, while
// is_absent accepts both. The pointer refers into job and must not outlive it.
const Json* parameter(const Json& job, std::string_view key) {
  const Json* parameters = job.find("parameters");
  return parameters == nullptr ? nullptr : parameters->find(key);
}

// "publisher/repository": two non-empty parts without "/" or "\".
bool is_user_repo(std::string_view text) {
  const std::size_t slash = text.find('/');
  // Rejects a text with no slash, with nothing before it or with nothing after it. For "a/" the
  // slash is at 1 and the size is 2, so slash + 1 equals the size and the repository part is
  // empty.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  const std::string_view rest = text.substr(slash + 1);
  // The first part is cut at the first slash and cannot contain another, so only a backslash is
  // looked for there. The rest is searched for both, which turns away a/b/c because its rest is
  // b/c.
  return text.substr(0, slash).find('\\') == std::string_view::npos &&
         rest.find_first_of("/\\") == std::string_view::npos;
}

bool is_non_empty_string(const Json* value) {
  return value != nullptr && value->is_string() && !value->as_string_view().empty();
}

bool is_absent(const Json* value) { return value == nullptr || value->is_null(); }

// An integer that is not a boolean, within [low, high].
std::optional<std::int64_t> bounded_integer(const Json* value, std::int64_t low,
                                            std::int64_t high) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  const std::optional<std::int64_t> number = value->to_int64();
  if (!number || *number < low || *number > high) return std::nullopt;
  return number;
}

bool one_of(const Json* value, std::initializer_list<std::string_view> choices) {
  if (value == nullptr || !value->is_string()) return false;
  for (const std::string_view choice : choices) {
    if (value->as_string_view() == choice) return true;
  }
  return false;
}

// The library reports unsigned byte counts; the job's progress figures are signed.
base::Progress job_progress(const LMStudioCallbacks& callbacks) {
  return [progress = callbacks.progress](std::uint64_t done, std::uint64_t total) {
    // Counts above the largest signed value are capped before the cast, because 2^63 would
    // otherwise turn negative; it is reported as 2^63 - 1.
    constexpr std::uint64_t top = std::numeric_limits<std::int64_t>::max();
    progress(static_cast<std::int64_t>(std::min(done, top)),
             static_cast<std::int64_t>(std::min(total, top)));
  };
}

// The intact cache entries by id, a later one replacing an earlier one.
std::map<std::string, Json> entries_by_id(const materialization::MaterializationCache& cache) {
  std::map<std::string, Json> entries;
  // Kept in a named variable because the loop walks a list inside it; looping over the call's
  // temporary could leave the list dangling. The entries are copied into the map, which outlives
  // the status.
  const Json status = cache.status();
  for (const Json& entry : status.at("entries").as_array()) {
    entries.insert_or_assign(entry.at("id").as_string(), entry);
  }
  return entries;
}

// The names a registered entry is known by in LM Studio: its model key and its identifiers,
// non-empty texts only.
std::set<std::string> registration_identities(const Json& entry) {
  // An entry without a registration yields an empty set, which matches no loaded instance. Empty
  // texts are dropped because instance_matches compares plainly, and an empty name would match an
  // instance whose field is empty.
  std::set<std::string> identities;
  const Json* registration = entry.find("lmstudio");
  if (registration == nullptr || !registration->is_object()) return identities;
  if (const Json* key = registration->find("model_key"); is_non_empty_string(key)) {
    identities.insert(key->as_string());
  }
  if (const Json* identifiers = registration->find("identifiers");
      identifiers != nullptr && identifiers->is_array()) {
    for (const Json& identifier : identifiers->as_array()) {
      if (is_non_empty_string(&identifier)) identities.insert(identifier.as_string());
    }
  }
  return identities;
}

// One shared name is enough. The four fields are the same ones lmstudio_loaded_keys collects, and
// the two lists must stay alike, or eviction and the other loaded checks would disagree on what is
// loaded.
bool instance_matches(const Json& instance, const std::set<std::string>& identities) {
  for (const char* field : {"modelKey", "identifier", "indexedModelIdentifier", "path"}) {
    const Json* value = instance.find(field);
    if (value != nullptr && value->is_string() && identities.contains(value->as_string())) {
      return true;
    }
  }
  return false;
}

// Whether a value counts as set where LM Studio's fields may hold anything.
bool is_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_bool()) return value.as_bool();
  if (value.is_integer()) return !value.to_int64() || *value.to_int64() != 0;
  if (value.is_float()) return value.as_float() != 0.0;
  if (value.is_string()) return !value.as_string_view().empty();
  return value.size() != 0;
}

bool is_true(const Json* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

}  // namespace

// ---- LM Studio server access
// ----------------------------------------------------------------------

std::set<std::string> JobWorker::lmstudio_loaded_keys(lmstudio::LMSClient& client) {
  // The names of all instances go into one set, so callers can ask by model key, identifier or
  // path alike. A name shared by two instances appears once, so the size is not a count of
  // instances.
  std::set<std::string> keys;
  const Json loaded = client.loaded();
  for (const Json& instance : loaded.as_array()) {
    for (const char* field : {"modelKey", "identifier", "indexedModelIdentifier", "path"}) {
      const Json* value = instance.find(field);
      if (value != nullptr && value->is_string()) keys.insert(value->as_string());
    }
  }
  return keys;
}

void JobWorker::lmstudio_inference_server(
    const std::function<void(const std::string& base_url)>& block) {
  lmstudio::LMSClient client;
  Json status = client.server_status();
  // Records who owns the server. Only a server started here is stopped again; one that was running
  // beforehand is left running.
  bool started = false;
  if (!status.at("running").as_bool()) {
    try {
      status = client.start_server({.port = SERVER_PORT, .bind = std::string(SERVER_BIND)});
    } catch (const errors::VelloxError& start_error) {
      // A server that came up half-way (on another port, say) is stopped before the start error
      // reaches the caller; a failing clean-up travels with it as its cause.
      try {
        if (client.server_status().at("running").as_bool()) client.stop_server();
      } catch (...) {
        std::throw_with_nested(start_error);
      }
      throw;
    }
    started = true;
  }
  // The port comes from the reported status and not from SERVER_PORT, since a server that was
  // already running may listen on another one.
  const std::string base_url = "http://127.0.0.1:" + std::to_string(*status.at("port").to_int64());
  try {
    block(base_url);
  } catch (...) {
    // The server is stopped before the block's error goes on, so a failed check does not leave it
    // running. The success path below needs its own stop because this handler is skipped there.
    if (started) client.stop_server();
    throw;
  }
  if (started) client.stop_server();
}

// ---- Registration
// ----------------------------------------------------------------------------------

JobOutcome JobWorker::lmstudio_register(const Json& job,
                                        std::optional<std::int64_t> progress_offset) {
  const Json* entry_id = parameter(job, "entry_id");
  const Json* user_repo = parameter(job, "user_repo");
  const Json* strategy = parameter(job, "strategy");
  const Json* dry_run = parameter(job, "dry_run");
  // All four values are required here, dry_run included, and the whole request is judged before
  // the cache is opened or the job's phase changes. Activation builds such a request itself and
  // goes through the same tests.
  if (!detail::is_digest(entry_id) || user_repo == nullptr || !user_repo->is_string() ||
      !is_user_repo(user_repo->as_string_view()) ||
      !one_of(strategy, {"hard-link", "symbolic-link", "copy"}) || dry_run == nullptr ||
      !dry_run->is_bool()) {
    throw std::invalid_argument("LM Studio registration parameters are malformed");
  }
  const lmstudio_service::LMStudioRoots roots =
      lmstudio_service::lmstudio_roots(database_.path().parent_path());
  const materialization::MaterializationCache cache =
      lmstudio_service::materialization_cache(roots.cache);
  const std::map<std::string, Json> entries = entries_by_id(cache);
  const auto entry = entries.find(entry_id->as_string());
  if (entry == entries.end()) throw errors::VelloxError("materialization is unavailable");

  const std::string& id = job.at("id").as_string();
  jobs_.advance(id, "registering");
  // Run on its own, the job passes a progress offset of 0. When activation calls it, the offset is
  // the size of the restored entry, so after a restore of 1000 bytes the registration starts from
  // 1000 instead of falling back to 0.
  const LMStudioCallbacks callbacks =
      lmstudio_callbacks(job, "registering", progress_offset.value_or(0),
                         progress_offset ? std::optional<std::int64_t>(0) : std::nullopt);
  lmstudio::LMSClient client;
  // The client is a local passed by address, so the call must be done with it when it returns. The
  // waiting callback copies the id and moves the job to waiting_for_lmstudio if the library
  // reports a wait.
  const Json reply = cache.register_lmstudio(
      entry_id->as_string(), user_repo->as_string(),
      {.strategy = strategy->as_string(),
       .client = &client,
       .models_root = roots.models,
       .dry_run = dry_run->as_bool(),
       .progress = job_progress(callbacks),
       .cancel = callbacks.cancel,
       .waiting = [this, id] { jobs_.advance(id, "waiting_for_lmstudio"); }});
  return {.result = reply, .progress_bytes = detail::integer_of(entry->second.at("bytes"))};
}

// ---- Activation
// -----------------------------------------------------------------------------------

JobOutcome JobWorker::lmstudio_activate(const Json& job,
                                        std::optional<std::int64_t> progress_offset,
                                        const std::optional<fs::path>& parent_source) {
  const Json* archive = parameter(job, "archive");
  const Json* label = parameter(job, "label");
  const Json* format = parameter(job, "format");
  const Json* codec = parameter(job, "codec");
  const Json* user_repo = parameter(job, "user_repo");
  // A missing format or codec falls back to gguf and generic-v1 below, but an explicit null fails
  // here, since one_of accepts strings only. For user_repo, missing and null both mean that no
  // registration is wanted.
  const bool format_ok = format == nullptr || one_of(format, {"gguf", "mlx"});
  const bool codec_ok = codec == nullptr || one_of(codec, {"generic-v1", "cross-quant-v2",
                                                           "zediduradi-v1", "zediduradi-mlx-v1"});
  if (archive == nullptr || !archive->is_string() || label == nullptr || !label->is_string() ||
      !format_ok || !codec_ok || !lmstudio_service::is_safe_name(label->as_string_view()) ||
      !(is_absent(user_repo) ||
        (user_repo->is_string() && is_user_repo(user_repo->as_string_view())))) {
    throw std::invalid_argument("LM Studio activation parameters are malformed");
  }
  const lmstudio_service::LMStudioRoots roots =
      lmstudio_service::lmstudio_roots(database_.path().parent_path());
  const fs::path archive_path = lmstudio_service::managed_archive_path(
      archive->as_string(), roots.families, format ? format->as_string() : "gguf",
      codec ? codec->as_string() : "generic-v1");
  if (!detail::is_regular_file_no_link(archive_path)) {
    throw errors::VelloxError("model family archive is unavailable");
  }

  const std::string& id = job.at("id").as_string();
  jobs_.advance(id, "restoring", progress_offset);
  const LMStudioCallbacks callbacks =
      lmstudio_callbacks(job, "restoring", progress_offset.value_or(0),
                         progress_offset ? std::optional<std::int64_t>(0) : std::nullopt);
  const materialization::MaterializationCache cache =
      lmstudio_service::materialization_cache(roots.cache);
  Json entry = cache.materialize(archive_path, label->as_string(),
                                 {.progress = job_progress(callbacks),
                                  .cancel = callbacks.cancel,
                                  .parent_source = parent_source});
  const std::int64_t bytes = detail::integer_of(entry.at("bytes"));
  if (is_absent(user_repo)) return {.result = entry, .progress_bytes = bytes};

  // Runs the registration step inside this job: the derived job still carries the id, which that
  // step reads, and gets a fresh set of parameters. The entry's size goes along as the progress
  // offset.
  const Json registered =
      lmstudio_register(detail::with_parameters(job, JsonObject{{"entry_id", entry.at("id")},
                                                                {"user_repo", *user_repo},
                                                                {"strategy", Json("symbolic-link")},
                                                                {"dry_run", Json(false)}}),
                        bytes)
          .result;
  // A reply alone is not taken as success. The mapping must be verified, the model indexed and the
  // state ready; if one of these is lacking the job fails, though the restored entry is not
  // removed here.
  const Json* registration = registered.find("registration");
  if (registration == nullptr || !registration->is_object() ||
      !is_true(registration->find("mapping_verified")) || !is_true(registration->find("indexed")) ||
      registration->find("state") == nullptr || *registration->find("state") != Json("ready")) {
    throw errors::VelloxError("LM Studio did not confirm that the restored model is visible");
  }
  entry.as_object().insert_or_assign("lmstudio", *registration);
  entry.as_object().insert_or_assign("registration", registered);
  entry.as_object().insert_or_assign("available_in_lmstudio", Json(true));
  return {.result = entry, .progress_bytes = bytes};
}

// ---- Load, unload and the inference check
// ----------------------------------------------------------

JobOutcome JobWorker::lmstudio_load(const Json& job) {
  const Json* model_key = parameter(job, "model_key");
  const Json* identifier = parameter(job, "identifier");
  const Json* context_length = parameter(job, "context_length");
  const Json* gpu = parameter(job, "gpu");
  const Json* estimate_only = parameter(job, "estimate_only");
  if (!is_non_empty_string(model_key) || !(is_absent(identifier) || identifier->is_string()) ||
      !(is_absent(context_length) ||
        bounded_integer(context_length, 1, std::numeric_limits<std::int64_t>::max())) ||
      !(is_absent(gpu) || gpu->is_string()) ||
      !(estimate_only == nullptr || estimate_only->is_bool())) {
    throw std::invalid_argument("LM Studio load parameters are malformed");
  }
  const bool estimate = estimate_only != nullptr && estimate_only->as_bool();
  lmstudio::LMSClient client;
  const std::set<std::string> keys = lmstudio_loaded_keys(client);
  // Lets a repeated job succeed without a second load: a model already listed under its key or the
  // wanted identifier is reported as it stands. An estimate skips this shortcut, because its
  // answer is the estimate and not the loaded state.
  if (!estimate && (keys.contains(model_key->as_string()) ||
                    (!is_absent(identifier) && keys.contains(identifier->as_string())))) {
    return {.result = JsonObject{{"model_key", *model_key},
                                 {"identifier", is_absent(identifier) ? Json() : *identifier},
                                 {"loaded", client.loaded()},
                                 {"already_loaded", Json(true)}},
            .progress_bytes = 0};
  }
  jobs_.advance(job.at("id").as_string(), "loading");
  lmstudio::LoadOptions options;
  if (!is_absent(identifier)) options.identifier = identifier->as_string();
  if (!is_absent(context_length)) options.context_length = context_length->to_int64();
  if (!is_absent(gpu)) options.gpu = gpu->as_string();
  options.estimate_only = estimate;
  return {.result = client.load(model_key->as_string(), options), .progress_bytes = 0};
}

JobOutcome JobWorker::lmstudio_unload(const Json& job) {
  const Json* identifier = parameter(job, "identifier");
  if (!is_non_empty_string(identifier)) {
    throw std::invalid_argument("LM Studio unload parameters are malformed");
  }
  lmstudio::LMSClient client;
  // An identifier that is not listed counts as success, so a repeated job completes. Eviction
  // gains from this too: when two matching instances share one target and the first call removed
  // both, the second finds nothing left to do.
  if (!lmstudio_loaded_keys(client).contains(identifier->as_string())) {
    return {.result = JsonObject{{"identifier", *identifier},
                                 {"loaded", client.loaded()},
                                 {"already_unloaded", Json(true)}},
            .progress_bytes = 0};
  }
  jobs_.advance(job.at("id").as_string(), "unloading");
  Json reply = client.unload(identifier->as_string());
  // LM Studio may answer that it unloaded while the instance is still listed.
  if (lmstudio_loaded_keys(client).contains(identifier->as_string())) {
    throw errors::VelloxError("LM Studio did not confirm that the model was unloaded");
  }
  return {.result = std::move(reply), .progress_bytes = 0};
}

JobOutcome JobWorker::lmstudio_verify_inference(const Json& job,
                                                const std::optional<std::string>& api_base_url) {
  const Json* model_key = parameter(job, "model_key");
  const Json* entry_id = parameter(job, "entry_id");
  const Json* nonce = parameter(job, "nonce");
  const Json* max_output_tokens = parameter(job, "max_output_tokens");
  // A missing key gives 16, and a given number must lie from 1 to 128; 0 and 129 both leave the
  // optional empty, which the check below reports as malformed.
  const std::optional<std::int64_t> max_tokens =
      max_output_tokens == nullptr ? std::optional<std::int64_t>(DEFAULT_MAX_OUTPUT_TOKENS)
                                   : bounded_integer(max_output_tokens, 1, MAX_OUTPUT_TOKENS);
  if (!is_non_empty_string(model_key) || !(is_absent(entry_id) || detail::is_digest(entry_id)) ||
      !(is_absent(nonce) || nonce->is_string()) || !max_tokens) {
    throw std::invalid_argument("LM Studio inference verification parameters are malformed");
  }
  const std::string& id = job.at("id").as_string();
  lmstudio::LMSClient client;
  // The model is not loaded on demand; a job for one that is not listed fails before the phase
  // changes.
  if (!lmstudio_loaded_keys(client).contains(model_key->as_string())) {
    throw errors::VelloxError("LM Studio inference verification requires the model to be loaded");
  }
  jobs_.advance(id, "verifying");
  check_cancelled(id);
  const lmstudio::LMStudioRESTClient rest(api_base_url);
  Json result = rest.verify_inference(
      model_key->as_string(),
      {.nonce = is_absent(nonce) ? std::nullopt : std::optional<std::string>(nonce->as_string()),
       .max_output_tokens = *max_tokens});
  if (!is_absent(entry_id)) {
    const lmstudio_service::LMStudioRoots roots =
        lmstudio_service::lmstudio_roots(database_.path().parent_path());
    // The evidence is recorded from the plain reply, before entry_id and persisted_evidence are
    // added to it, so what is handed over for the record does not contain itself.
    const Json evidence = lmstudio_service::materialization_cache(roots.cache)
                              .record_inference(entry_id->as_string(), result);
    result.as_object().insert_or_assign("entry_id", *entry_id);
    result.as_object().insert_or_assign("persisted_evidence", evidence);
  }
  // A cancellation that arrives during the request takes effect here, after any evidence was
  // already recorded.
  check_cancelled(id);
  return {.result = std::move(result), .progress_bytes = 0};
}

// ---- Eviction
// --------------------------------------------------------------------------------------

JobOutcome JobWorker::lmstudio_evict(const Json& job) {
  const Json* entry_id = parameter(job, "entry_id");
  const Json* unload_if_loaded = parameter(job, "unload_if_loaded");
  if (!detail::is_digest(entry_id) ||
      !(unload_if_loaded == nullptr || unload_if_loaded->is_bool())) {
    throw std::invalid_argument("LM Studio eviction parameters are malformed");
  }
  const bool unload = unload_if_loaded != nullptr && unload_if_loaded->as_bool();
  const lmstudio_service::LMStudioRoots roots =
      lmstudio_service::lmstudio_roots(database_.path().parent_path());
  const materialization::MaterializationCache cache =
      lmstudio_service::materialization_cache(roots.cache);
  // The registry's record, not the intact entries: an eviction stopped with its files set aside
  // still has its record, and the eviction below puts them back and finishes the job.
  const std::optional<Json> found = cache.entry_summary(entry_id->as_string());
  if (!found) {
    // A repeated run whose eviction already happened completes with that outcome; on the first
    // run an unknown id is an error, so an id that never existed is never reported as evicted.
    if (detail::integer_of(job.at("attempts")) > 1) {
      // The repeat frees nothing, so freed_bytes is 0, but the progress figure is set to the job's
      // total so that it reads as complete.
      return {.result = JsonObject{{"id", *entry_id},
                                   {"evicted", Json(true)},
                                   {"already_evicted", Json(true)},
                                   {"archive_preserved", Json(true)},
                                   {"freed_bytes", Json(0)}},
              .progress_bytes = detail::integer_of(job.at("total_bytes"))};
    }
    throw errors::VelloxError("materialization is unavailable");
  }
  const Json& entry = *found;

  // After eviction the archive is the only copy: prove it is the one the entry came from.
  const fs::path archive(entry.at("archive").as_string());
  // The type and link test comes first so that only a plain file is hashed. Both run before any
  // model is unloaded, so a changed archive stops the job while the loaded models are still
  // untouched.
  if (!detail::is_regular_file_no_link(archive) ||
      detail::file_sha256(archive) != entry.at("archive_sha256").as_string_view()) {
    throw errors::IntegrityError(
        "durable model archive is unavailable or changed; refusing to remove files");
  }

  lmstudio::LMSClient client;
  const Json loaded = client.loaded();
  const std::set<std::string> identities = registration_identities(entry);
  JsonArray matching;
  for (const Json& instance : loaded.as_array()) {
    if (instance_matches(instance, identities)) matching.push_back(instance);
  }
  // The matches are gathered before anything is unloaded, so without unload_if_loaded the job is
  // refused with all instances still in place.
  if (!matching.empty() && !unload) {
    throw errors::VelloxError("cannot archive tensors while the model is loaded");
  }
  for (const Json& instance : matching) {
    // The identifier is preferred, with the model key as fallback when it is missing, null or
    // empty. An identifier such as the number 5 counts as set but is no string, so it ends in the
    // error below instead of falling back.
    const Json* identifier = instance.find("identifier");
    const bool truthy_identifier = identifier != nullptr && is_truthy(*identifier);
    const Json* target = truthy_identifier ? identifier : instance.find("modelKey");
    if (!is_non_empty_string(target)) {
      throw errors::VelloxError("loaded LM Studio model has no unload identifier");
    }
    // Throws if the target is still in a fresh listing after the unload, so the eviction below is
    // not reached in that case. It may set the job's phase to unloading, which the next step
    // replaces.
    lmstudio_unload(detail::with_parameters(job, JsonObject{{"identifier", *target}}));
  }

  jobs_.advance(job.at("id").as_string(), "evicting");
  // The loaded names are fetched anew because the earlier list still holds the instances just
  // unloaded. Passing that list would show the cache a state that no longer holds.
  const Json evicted = cache.evict(entry_id->as_string(), lmstudio_loaded_keys(client));
  return {.result = evicted, .progress_bytes = detail::integer_of(evicted.at("freed_bytes"))};
}

}  // namespace vellox::console::worker
