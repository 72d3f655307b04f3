// The consent an automatic reclaim stands on: checked at its start and before every family, and
// held, under the policy store's lock, around every retirement commit so that it cannot change
// while an original is moved. Manual reclaims and other jobs only check for cancellation.
#include <memory>

#include "vellox/console/worker/worker.hpp"
#include "vellox/library/local_model_policy.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using local_model_policy::LocalModelConsentRevoked;
using local_model_policy::LocalModelPolicyStore;

const Json* parameter(const Json& job, std::string_view key) {
  const Json* parameters = job.find("parameters");
  if (parameters == nullptr || !parameters->is_object()) return nullptr;
  return parameters->find(key);
}

std::optional<std::string> consent_generation(const Json& job) {
  const Json* generation = parameter(job, "consent_generation");
  if (generation == nullptr || !generation->is_string()) return std::nullopt;
  return generation->as_string();
}

bool is_trigger(const Json& job, std::string_view wanted) {
  const Json* trigger = parameter(job, "trigger");
  return trigger != nullptr && trigger->is_string() && trigger->as_string_view() == wanted;
}

}  // namespace

void JobWorker::check_reclaim_consent(const Json& job) const {
  if (is_trigger(job, "manual")) return;
  if (!is_trigger(job, "automatic")) {
    throw LocalModelConsentRevoked("local_model_automation_authority_missing");
  }
  // A generation that is absent or not text never matches: the store refuses it.
  LocalModelPolicyStore(database_.path().parent_path()).require_generation(consent_generation(job));
}

retirement::GuardScope JobWorker::reclaim_retirement_guard(const std::string& job_id) {
  check_cancelled(job_id);
  const std::optional<Json> job = jobs_.get(job_id);
  if (!job) throw JobCancelled();
  if (job->at("operation").as_string() != "local_models_reclaim") {
    return {.held = std::make_shared<int>(0)};
  }
  check_reclaim_consent(*job);
  if (is_trigger(*job, "manual")) return {.held = std::make_shared<int>(0)};
  const LocalModelPolicyStore store(database_.path().parent_path());
  return {.held = std::make_shared<LocalModelPolicyStore::Guard>(
              store.commit_guard(consent_generation(*job)))};
}

}  // namespace vellox::console::worker
