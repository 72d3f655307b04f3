// The Ollama jobs that change what Ollama holds for a registration, through the hydration manager
// (hydrate, load, verify, unload, release) and the compactor (compact, recover). Each validates
// its parameters, marks its stage and hands the work over with a cancellation bound to the job.
#include <set>
#include <stdexcept>

#include "base/hex.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/ollama_compaction.hpp"
#include "vellox/library/ollama_hydration.hpp"
#include "vellox/tools/ollama_repository.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::worker {

using base::Json;
using base::JsonObject;

namespace {

// The type test comes first so that the string view is only taken from a string. Length and case
// both count: 31 characters of 'a' fail, and so do 32 of 'A'.
bool is_registration_id(const Json& value) {
  return value.is_string() && base::is_lower_hex(value.as_string_view(), 32);
}

// A nonce is 4 to 128 characters, both ends included, from ASCII letters, digits, dot, underscore
// and hyphen. "abc" fails on length, while "a b/c" is long enough with five characters but fails
// at the space.
bool is_nonce(const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view text = value.as_string_view();
  if (text.size() < 4 || text.size() > 128) return false;
  for (const char c : text) {
    // The ranges are spelled out, so the current locale has no say in what counts as a letter.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

// A missing id and a malformed one give the same error. The jobs for a single registration call
// this before they advance, so a bad id leaves the stage where it was.
std::string JobWorker::ollama_registration_id(const Json& parameters) {
  const Json* value = parameters.find("registration_id");
  if (value == nullptr || !is_registration_id(*value)) {
    throw std::invalid_argument("Ollama registration identity is malformed");
  }
  return value->as_string();
}

// Each call builds a new manager over the worker's Ollama database. Passing a null job leaves the
// cancel callback empty.
std::unique_ptr<ollama_hydration::OllamaHydrationManager> JobWorker::ollama_manager(
    const Json* job) {
  ollama_hydration::Cancel cancel;
  // The callback holds its own copy of the job id but only a pointer to the worker, so the worker
  // has to outlive the manager.
  if (job != nullptr) cancel = [this, id = job->at("id").as_string()] { check_cancelled(id); };
  return std::make_unique<ollama_hydration::OllamaHydrationManager>(
      ollama_repository::OllamaRepository(*ollama_database_),
      ollama_hydration::ManagerOptions{.client_factory = {}, .cancel = std::move(cancel)});
}

JobOutcome JobWorker::ollama_hydrate(const Json& job) {
  const std::string registration_id = ollama_registration_id(job.at("parameters"));
  jobs_.advance(job.at("id").as_string(), "restoring");
  JsonObject result = ollama_manager(&job)->hydrate(registration_id);
  // The byte count is read before the result is moved into the outcome. Written inside the braces
  // it would come too late, because initializers run in order and the move stands first.
  const std::int64_t bytes = detail::integer_of(*result.find("bytes"));
  return {.result = std::move(result), .progress_bytes = bytes, .private_result_path = {}};
}

JobOutcome JobWorker::ollama_load(const Json& job) {
  const std::string registration_id = ollama_registration_id(job.at("parameters"));
  jobs_.advance(job.at("id").as_string(), "loading");
  JsonObject result = ollama_manager(&job)->load(registration_id);
  // Loading reports its hydration as a nested object, so the byte count sits one level deeper than
  // in the hydrate job.
  const std::int64_t bytes = detail::integer_of(result.find("hydration")->at("bytes"));
  return {.result = std::move(result), .progress_bytes = bytes, .private_result_path = {}};
}

JobOutcome JobWorker::ollama_verify_inference(const Json& job) {
  const Json& parameters = job.at("parameters");
  const std::string registration_id = ollama_registration_id(parameters);
  const Json* nonce = parameters.find("nonce");
  // An explicit null counts as no nonce. Other values that are not strings are refused by
  // is_nonce.
  if (nonce != nullptr && !nonce->is_null() && !is_nonce(*nonce)) {
    throw std::invalid_argument("Ollama verification nonce is malformed");
  }
  jobs_.advance(job.at("id").as_string(), "verifying");
  JsonObject result = ollama_manager(&job)->verify_inference(
      registration_id,
      nonce != nullptr && nonce->is_string() ? std::optional(nonce->as_string()) : std::nullopt);
  return {.result = std::move(result), .progress_bytes = 0, .private_result_path = {}};
}

JobOutcome JobWorker::ollama_unload(const Json& job) {
  const std::string registration_id = ollama_registration_id(job.at("parameters"));
  jobs_.advance(job.at("id").as_string(), "unloading");
  return {.result = ollama_manager(&job)->unload(registration_id),
          .progress_bytes = 0,
          .private_result_path = {}};
}

JobOutcome JobWorker::ollama_release_hydration(const Json& job) {
  const Json& parameters = job.at("parameters");
  const std::string registration_id = ollama_registration_id(parameters);
  const Json* force = parameters.find("force");
  // Only a real boolean will do: the number 1 is refused, and so is null. Leaving the parameter
  // out means false.
  if (force != nullptr && !force->is_bool()) {
    throw std::invalid_argument("Ollama release parameters are malformed");
  }
  jobs_.advance(job.at("id").as_string(), "evicting");
  return {.result =
              ollama_manager(&job)->release(registration_id, force != nullptr && force->as_bool()),
          .progress_bytes = 0,
          .private_result_path = {}};
}

JobOutcome JobWorker::ollama_compact_inventory(const Json& job) {
  const Json* ids = job.at("parameters").find("registration_ids");
  // Returns the exception rather than throwing it, so the checks below share one message.
  const auto malformed = [] {
    return std::invalid_argument("Ollama compaction parameters are malformed");
  };
  if (ids == nullptr || !ids->is_array() || ids->as_array().empty()) throw malformed();
  std::vector<std::string> registration_ids;
  for (const Json& id : ids->as_array()) {
    if (!is_registration_id(id)) throw malformed();
    registration_ids.push_back(id.as_string());
  }
  // The set collapses duplicates, so a size that differs from the list's means an id was repeated:
  // two equal ids give 1 against 2.
  if (std::set<std::string>(registration_ids.begin(), registration_ids.end()).size() !=
      registration_ids.size()) {
    throw malformed();
  }
  const std::string id = job.at("id").as_string();
  jobs_.advance(id, "retiring");
  ollama_compaction::OllamaCompactor compactor(
      ollama_repository::OllamaRepository(*ollama_database_),
      {.cancel = [this, id] { check_cancelled(id); },
       .retirement_guard = {},
       .client_factory = {}});
  // The whole selection goes to the compactor in one call, after every id has passed, so one bad
  // id stops the job before any model is touched.
  JsonObject result = compactor.compact(registration_ids);
  // Read before the move below; this figure becomes the job's progress.
  const std::int64_t released = detail::integer_of(*result.find("logical_bytes_released"));
  return {.result = std::move(result), .progress_bytes = released, .private_result_path = {}};
}

JobOutcome JobWorker::ollama_recover_compactions(const Json& job) {
  const Json& parameters = job.at("parameters");
  // Recovery takes no options. Null and an empty object are both accepted, while {"x": 1} is
  // refused instead of being ignored.
  if (!(parameters.is_null() || (parameters.is_object() && parameters.size() == 0))) {
    throw std::invalid_argument("Ollama recovery parameters are malformed");
  }
  const std::string id = job.at("id").as_string();
  jobs_.advance(id, "retiring");
  ollama_compaction::OllamaCompactor compactor(
      ollama_repository::OllamaRepository(*ollama_database_),
      {.cancel = [this, id] { check_cancelled(id); },
       .retirement_guard = {},
       .client_factory = {}});
  return {.result = compactor.recover(), .progress_bytes = 0, .private_result_path = {}};
}

}  // namespace vellox::console::worker
