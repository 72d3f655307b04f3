/*
 * Reads and checks the policy that says what the adapter may do, and the catalog of models,
 * runtimes and kernels it may use. load turns a file into JSON and from_dict turns JSON into a
 * policy, section by section, storing the parts that can vary and merely comparing the fixed
 * terms. The same set of workload ids bounds the policy's workloads and the catalog's entries.
 * After parsing, the lookups are plain scans that return a reference into the parsed object or
 * fail with a code for that kind of entry, while route_enabled answers false instead of failing.
 */
#include <fstream>
#include <sstream>
#include <utility>

#include "base/text.hpp"
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"

namespace vellox::compute_inference_adapter {

using base::Json;
using detail::digest;
using detail::fail;
using detail::integer;
using detail::label;
using detail::object;

namespace {

constexpr const char* SCHEMA = "compute_inference_invalid_schema";

bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.as_string_view() == expected;
}

// The set's transparent comparator allows lookup by string_view without building a string. A value
// that is not a string gives false.
bool member_of(const Json& value, const std::set<std::string, std::less<>>& set) {
  return value.is_string() && set.contains(value.as_string_view());
}

// Compared by value, as the policy's privacy terms are: 1 and 1.0 stand for true, 0 for false.
bool value_is(const Json& value, bool expected) {
  if (value.is_bool()) return value.as_bool() == expected;
  if (value.is_integer()) return value.to_int64() == (expected ? 1 : 0);
  if (value.is_float()) return value.as_float() == (expected ? 1.0 : 0.0);
  return false;
}

// Accepts a float of equal value, so 8.0 matches an expected 8 and 8.5 does not.
bool number_is(const Json& value, std::int64_t expected) {
  if (value.is_integer()) return value.to_int64() == expected;
  if (value.is_float()) return value.as_float() == static_cast<double>(expected);
  return false;
}

}  // namespace

WorkloadPolicyV1 WorkloadPolicyV1::from_dict(const Json& payload) {
  object(payload,
         {"workload_id", "kernel_id", "kernel_revision", "verification_metrics",
          "maximum_context_tokens", "maximum_input_tokens", "maximum_output_tokens",
          "maximum_embedding_dimensions", "maximum_audio_duration_millis"},
         "workload policy");
  // This also proves the value is a string, which as_string below relies on.
  if (!member_of(payload.at("workload_id"), WORKLOAD_IDS)) fail(SCHEMA);
  WorkloadPolicyV1 out;
  out.workload_id = payload.at("workload_id").as_string();
  out.kernel_id = label(payload.at("kernel_id"));
  out.kernel_revision = label(payload.at("kernel_revision"));
  out.verification_metrics = detail::string_tuple(payload.at("verification_metrics"));
  out.maximum_context_tokens = integer(payload.at("maximum_context_tokens"));
  out.maximum_input_tokens = integer(payload.at("maximum_input_tokens"));
  out.maximum_output_tokens = integer(payload.at("maximum_output_tokens"));
  out.maximum_embedding_dimensions = integer(payload.at("maximum_embedding_dimensions"));
  out.maximum_audio_duration_millis = integer(payload.at("maximum_audio_duration_millis"));
  return out;
}

ComputeInferencePolicyV1 ComputeInferencePolicyV1::from_dict(const Json& payload) {
  object(payload,
         {"format", "version", "activation", "common_authority", "limits", "privacy", "routing",
          "workloads"},
         "adapter policy");
  // The version must be an integer here: 1.0 is refused, although the payload limits further down
  // accept a float of equal value.
  if (!is_text(payload.at("format"), "vellox-compute-inference-adapter-policy-v1") ||
      !payload.at("version").is_integer() || payload.at("version").to_int64() != 1) {
    fail(SCHEMA);
  }
  ComputeInferencePolicyV1 out;

  const Json& activation =
      object(payload.at("activation"),
             {"adapter_validation_enabled", "execution_enabled", "local_route_enabled",
              "personal_route_enabled", "shared_route_enabled", "cross_user_dispatch_authorized"},
             "activation");
  // Checking the whole section first lets the six as_bool calls below run on booleans. A 1 in
  // place of true is refused here, unlike in the privacy section.
  for (const auto& member : activation.as_object()) {
    if (!member.value.is_bool()) fail(SCHEMA);
  }
  out.adapter_validation_enabled = activation.at("adapter_validation_enabled").as_bool();
  out.execution_enabled = activation.at("execution_enabled").as_bool();
  out.local_route_enabled = activation.at("local_route_enabled").as_bool();
  out.personal_route_enabled = activation.at("personal_route_enabled").as_bool();
  out.shared_route_enabled = activation.at("shared_route_enabled").as_bool();
  out.cross_user_dispatch_authorized = activation.at("cross_user_dispatch_authorized").as_bool();

  const Json& authority =
      object(payload.at("common_authority"),
             {"profile_namespace", "registration_state", "lease_type", "executor_request_type"},
             "common authority");
  // This is the one field of the section that can vary, so it is kept; the other three must equal
  // fixed texts and are not stored.
  const Json& state = authority.at("registration_state");
  if (!is_text(authority.at("profile_namespace"), COMMON_PROFILE_NAMESPACE) ||
      !(is_text(state, "required_not_registered") || is_text(state, "verified")) ||
      !is_text(authority.at("lease_type"), "razod-agent::ComputeJobLease") ||
      !is_text(authority.at("executor_request_type"),
               "razod-agent::MutualComputeExecutionRequest")) {
    fail(SCHEMA);
  }
  out.common_registration_state = state.as_string();

  const Json& limits = object(payload.at("limits"),
                              {"useful_payload_bytes", "wire_bytes", "maximum_cpu_threads",
                               "maximum_ram_bytes", "maximum_gpu_count", "maximum_vram_bytes"},
                              "policy limits");
  // These two entries must equal the built-in constants, so a policy document cannot raise or
  // lower them. The four hardware maxima in the same section are free to vary and are read at the
  // end.
  if (!number_is(limits.at("useful_payload_bytes"), USEFUL_PAYLOAD_LIMIT_BYTES) ||
      !number_is(limits.at("wire_bytes"), WIRE_LIMIT_BYTES)) {
    fail(SCHEMA);
  }

  const Json& privacy =
      object(payload.at("privacy"),
             {"encrypted_input_required", "encrypted_output_required",
              "plaintext_in_receipts_allowed", "paths_in_receipts_allowed", "retention"},
             "privacy policy");
  // The document can confirm these terms but not change them, and nothing from this section is
  // stored in the policy.
  if (!value_is(privacy.at("encrypted_input_required"), true) ||
      !value_is(privacy.at("encrypted_output_required"), true) ||
      !value_is(privacy.at("plaintext_in_receipts_allowed"), false) ||
      !value_is(privacy.at("paths_in_receipts_allowed"), false) ||
      !is_text(privacy.at("retention"), "delete-after-terminal-v1")) {
    fail("compute_inference_privacy_leak");
  }

  const Json& routing =
      object(payload.at("routing"), {"client_route_label", "route_details_public", "preference"},
             "routing policy");
  // Needs a real false: 0 is refused here, though value_is would take it. The type test stands
  // before as_bool.
  const Json& details = routing.at("route_details_public");
  if (!is_text(routing.at("client_route_label"), PUBLIC_ROUTE_LABEL) || !details.is_bool() ||
      details.as_bool()) {
    fail("compute_inference_privacy_leak");
  }
  out.route_preference = detail::string_tuple(routing.at("preference"), &ROUTE_CLASSES, 3);
  // A preference shorter than the full set of route classes is refused. The activation flags are
  // not consulted, so a disabled route still has to be listed.
  if (out.route_preference.size() != ROUTE_CLASSES.size()) fail(SCHEMA);

  // Matching the count first and the set of names afterwards means each workload appears exactly
  // once. With ids a, b, c, the entries a, a, b pass the count but collect just a and b, so the
  // final comparison fails.
  const Json& workloads = payload.at("workloads");
  if (!workloads.is_array() || workloads.size() != WORKLOAD_IDS.size()) fail(SCHEMA);
  std::set<std::string, std::less<>> seen;
  for (const Json& entry : workloads.as_array()) {
    out.workloads.push_back(WorkloadPolicyV1::from_dict(entry));
    seen.insert(out.workloads.back().workload_id);
  }
  if (seen != WORKLOAD_IDS) fail(SCHEMA);

  // The lower bound is 1 for GPUs and vram too, although a resource vector may ask for 0 of them.
  out.maximum_cpu_threads = integer(limits.at("maximum_cpu_threads"), 1);
  out.maximum_ram_bytes = integer(limits.at("maximum_ram_bytes"), 1);
  out.maximum_gpu_count = integer(limits.at("maximum_gpu_count"), 1);
  out.maximum_vram_bytes = integer(limits.at("maximum_vram_bytes"), 1);
  return out;
}

ComputeInferencePolicyV1 ComputeInferencePolicyV1::load(const std::filesystem::path& path) {
  // Declared outside the try block so that from_dict can run after it. Errors in opening, decoding
  // or parsing become the single invalid policy code, while from_dict's own codes reach the caller
  // unchanged.
  Json parsed;
  try {
    std::ifstream in(path, std::ios::binary);
    // Some platforms let a directory be opened as a stream, so a successful open is not enough.
    if (!in || std::filesystem::is_directory(path)) {
      throw std::runtime_error("the policy file cannot be opened");
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("the policy file cannot be read");
    const std::string bytes = text.str();
    if (!base::is_valid_utf8(bytes)) throw std::runtime_error("the policy file is not UTF-8");
    // The reader refuses a byte-order mark like any other stray byte.
    parsed = base::parse_json(bytes);
  } catch (const std::exception&) {
    fail("compute_inference_invalid_policy");
  }
  return from_dict(parsed);
}

// The reference points into the workloads vector, so it stays good as long as the policy lives and
// that vector is not changed.
const WorkloadPolicyV1& ComputeInferencePolicyV1::workload(std::string_view workload_id) const {
  for (const WorkloadPolicyV1& entry : workloads) {
    if (entry.workload_id == workload_id) return entry;
  }
  fail("compute_inference_workload_not_approved");
}

bool ComputeInferencePolicyV1::route_enabled(std::string_view route_class) const noexcept {
  if (route_class == "local") return local_route_enabled;
  if (route_class == "personal") return personal_route_enabled;
  // Shared routing needs two flags: with shared_route_enabled true and
  // cross_user_dispatch_authorized false the answer is false.
  if (route_class == "shared") return shared_route_enabled && cross_user_dispatch_authorized;
  // An unknown class counts as disabled. The function is noexcept, so an exception thrown here
  // would end the program.
  return false;
}

// ---- Catalog ---------------------------------------------------------------------------------

namespace {

// The list length is capped before any entry is read, and an empty list passes. Repeated digests
// are not looked for here; the catalog reader does that once the vector is complete.
std::vector<ApprovedModelV1> approved_models(const Json& value) {
  if (!value.is_array() || value.size() > 4096) fail(SCHEMA);
  std::vector<ApprovedModelV1> out;
  for (const Json& entry : value.as_array()) {
    object(entry,
           {"artifact_sha256", "workloads", "maximum_context_tokens", "maximum_input_tokens",
            "maximum_output_tokens", "maximum_embedding_dimensions",
            "maximum_audio_duration_millis", "artifact_bytes"},
           "approved model");
    ApprovedModelV1 model;
    model.artifact_sha256 = digest(entry.at("artifact_sha256"));
    model.workloads = detail::string_tuple(entry.at("workloads"), &WORKLOAD_IDS);
    model.maximum_context_tokens = integer(entry.at("maximum_context_tokens"));
    model.maximum_input_tokens = integer(entry.at("maximum_input_tokens"));
    model.maximum_output_tokens = integer(entry.at("maximum_output_tokens"));
    model.maximum_embedding_dimensions = integer(entry.at("maximum_embedding_dimensions"));
    model.maximum_audio_duration_millis = integer(entry.at("maximum_audio_duration_millis"));
    model.artifact_bytes = integer(entry.at("artifact_bytes"), 1);
    out.push_back(std::move(model));
  }
  return out;
}

std::vector<ApprovedRuntimeV1> approved_runtimes(const Json& value) {
  if (!value.is_array() || value.size() > 1024) fail(SCHEMA);
  std::vector<ApprovedRuntimeV1> out;
  for (const Json& entry : value.as_array()) {
    object(entry, {"runtime_pack_sha256", "workloads", "platform", "architecture", "backend_class"},
           "approved runtime");
    ApprovedRuntimeV1 runtime;
    runtime.runtime_pack_sha256 = digest(entry.at("runtime_pack_sha256"));
    // Workload names are checked against WORKLOAD_IDS, while platform, architecture and backend
    // class may be any text that label accepts.
    runtime.workloads = detail::string_tuple(entry.at("workloads"), &WORKLOAD_IDS);
    runtime.platform = label(entry.at("platform"));
    runtime.architecture = label(entry.at("architecture"));
    runtime.backend_class = label(entry.at("backend_class"));
    out.push_back(std::move(runtime));
  }
  return out;
}

std::vector<ApprovedKernelV1> approved_kernels(const Json& value) {
  if (!value.is_array() || value.size() > 1024) fail(SCHEMA);
  std::vector<ApprovedKernelV1> out;
  for (const Json& entry : value.as_array()) {
    object(entry, {"kernel_sha256", "kernel_id", "kernel_revision", "workload_id"},
           "approved kernel");
    // A kernel names one workload, not a list. Since the catalog refuses repeated kernel digests,
    // one digest cannot be listed for two workloads.
    if (!member_of(entry.at("workload_id"), WORKLOAD_IDS)) fail(SCHEMA);
    ApprovedKernelV1 kernel;
    kernel.kernel_sha256 = digest(entry.at("kernel_sha256"));
    kernel.kernel_id = label(entry.at("kernel_id"));
    kernel.kernel_revision = label(entry.at("kernel_revision"));
    kernel.workload_id = entry.at("workload_id").as_string();
    out.push_back(std::move(kernel));
  }
  return out;
}

// Key is a pointer to a string member, which lets one function serve the three entry types. The
// set holds views into the entries, so no strings are copied and the entries must stay unchanged
// while it runs.
template <class Entry, class Key>
bool has_repeats(const std::vector<Entry>& entries, Key key) {
  std::set<std::string_view> seen;
  for (const Entry& entry : entries) {
    if (!seen.insert(entry.*key).second) return true;
  }
  return false;
}

}  // namespace

ApprovedExecutionCatalogV1 ApprovedExecutionCatalogV1::from_dict(const Json& payload) {
  object(payload, {"format", "version", "models", "runtimes", "kernels"},
         "approved execution catalog");
  if (!is_text(payload.at("format"), "vellox-compute-inference-approved-catalog-v1") ||
      !payload.at("version").is_integer() || payload.at("version").to_int64() != 1) {
    fail(SCHEMA);
  }
  ApprovedExecutionCatalogV1 out{approved_models(payload.at("models")),
                                 approved_runtimes(payload.at("runtimes")),
                                 approved_kernels(payload.at("kernels"))};
  // The lookups below return the first match, so a repeated digest would hide the later entry and
  // its own settings.
  if (has_repeats(out.models, &ApprovedModelV1::artifact_sha256) ||
      has_repeats(out.runtimes, &ApprovedRuntimeV1::runtime_pack_sha256) ||
      has_repeats(out.kernels, &ApprovedKernelV1::kernel_sha256)) {
    fail(SCHEMA);
  }
  return out;
}

// The parameter digest hides the detail::digest function in this method. The text is compared as
// given, without a format check, so a malformed digest finds nothing and ends in the not approved
// code.
const ApprovedModelV1& ApprovedExecutionCatalogV1::model(std::string_view digest) const {
  for (const ApprovedModelV1& entry : models) {
    if (entry.artifact_sha256 == digest) return entry;
  }
  fail("compute_inference_model_not_approved");
}

const ApprovedRuntimeV1& ApprovedExecutionCatalogV1::runtime(std::string_view digest) const {
  for (const ApprovedRuntimeV1& entry : runtimes) {
    if (entry.runtime_pack_sha256 == digest) return entry;
  }
  fail("compute_inference_runtime_not_approved");
}

const ApprovedKernelV1& ApprovedExecutionCatalogV1::kernel(std::string_view digest) const {
  for (const ApprovedKernelV1& entry : kernels) {
    if (entry.kernel_sha256 == digest) return entry;
  }
  // No return follows, so fail must not come back to this point.
  fail("compute_inference_kernel_not_approved");
}

}  // namespace vellox::compute_inference_adapter
