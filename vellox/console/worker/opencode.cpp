// The OpenCode activation: a protected family member restored and registered with LM Studio,
// then added under LM Studio's model key to a provider the user configured in OpenCode, with the
// association recorded so that deleting the member later takes out exactly what was added.
#include <stdexcept>
#include <string>

#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using base::JsonObject;

// Gives null alike for a job without parameters, for parameters that are not an object and for a
// missing key, so callers need only one test.
const Json* parameter(const Json& job, std::string_view key) {
  const Json* parameters = job.find("parameters");
  return parameters == nullptr || !parameters->is_object() ? nullptr : parameters->find(key);
}

bool is_string(const Json* value) { return value != nullptr && value->is_string(); }

}  // namespace

// The order keeps a failure cheap: parameters first, then the program, then the long restore, and
// OpenCode's configuration only once a model key is known. The association comes last because it
// records whether that configuration changed.
JobOutcome JobWorker::opencode_activate(const Json& job) {
  const Json* provider_id = parameter(job, "provider_id");
  const Json* label = parameter(job, "label");
  const Json* user_repo = parameter(job, "user_repo");
  // The type test stands before the provider id check, which reads the string through the pointer.
  if (!is_string(provider_id) ||
      !opencode_integration::is_safe_provider_id(provider_id->as_string_view()) ||
      !is_string(label) || !is_string(user_repo)) {
    throw std::invalid_argument("OpenCode activation parameters are malformed");
  }
  // The program must be there before anything is restored for it.
  const Json discovery = opencode_integration::discover_opencode();
  const Json* executable = discovery.find("executable");
  const Json* available =
      executable != nullptr && executable->is_object() ? executable->find("available") : nullptr;
  // Anything other than a true boolean counts as unavailable, including a discovery result that
  // lacks the field.
  if (available == nullptr || !available->is_bool() || !available->as_bool()) {
    throw errors::VelloxError("OpenCode executable is unavailable");
  }

  // The same job is passed on, so its parameters must also satisfy the LM Studio activation.
  const JobOutcome activation = lmstudio_activate(job);
  const Json* lmstudio = activation.result.find("lmstudio");
  const Json* model_key =
      lmstudio != nullptr && lmstudio->is_object() ? lmstudio->find("model_key") : nullptr;
  // An empty key is refused like a missing one, before the user's OpenCode configuration is
  // touched.
  if (!is_string(model_key) || model_key->as_string_view().empty()) {
    throw errors::VelloxError("LM Studio did not return an OpenCode model identity");
  }
  // The restored byte count goes along with the new stage, so the progress already made is kept.
  jobs_.advance(job.at("id").as_string(), "registering", activation.progress_bytes);
  const Json registration = opencode_integration::register_opencode_model(
      provider_id->as_string(), model_key->as_string(), label->as_string());
  const Json* changed = registration.find("changed");
  // True only when the registration reports a change. If the entry was already there, the
  // association says it is not managed, so a later deletion can leave the user's own entry alone.
  const bool managed = changed != nullptr && changed->is_bool() && changed->as_bool();
  const Json association = opencode_integration::record_opencode_association(
      database_.path().parent_path(), parameter(job, "archive")->as_string(), label->as_string(),
      provider_id->as_string(), model_key->as_string(), managed);
  // The full LM Studio result is nested under "materialization", so the receipt covers both halves
  // of the activation.
  return {.result = JsonObject{{"format", Json("vellox-opencode-activation-result")},
                               {"version", Json(1)},
                               {"archive_owner", Json("vellox")},
                               {"runtime_target", Json("opencode")},
                               {"provider_id", *provider_id},
                               {"model_id", *model_key},
                               {"materialization", activation.result},
                               {"opencode", registration},
                               {"association", association}},
          .progress_bytes = activation.progress_bytes};
}

}  // namespace vellox::console::worker
