/*
 * Decides whether an inference job is acceptable and which route it takes, builds the execution
 * request for it, and condenses benchmark observations into statistics. A job goes through
 * validate_job first, which parses it and holds it against the policy and the catalog;
 * select_route then picks a candidate with enough capacity, and compile_common_execution_request
 * combines job and selection into JSON. The later two steps do not repeat the job checks, so
 * callers have to keep that order. A refusal ends the call through fail with an error code. The
 * benchmark functions stand apart and share only the parsing helpers.
 */
#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"

namespace vellox::compute_inference_adapter {

using base::Json;
using detail::digest;
using detail::fail;
using detail::integer;
using detail::object;

namespace {
constexpr const char* SCHEMA = "compute_inference_invalid_schema";

// A linear scan, so the policy and catalog lists need not be sorted.
bool contains(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}
}  // namespace

OpaqueRouteCandidateV1 OpaqueRouteCandidateV1::from_dict(const Json& payload) {
  // This has to run first, because the at() calls below count on the listed members being present.
  object(payload,
         {"route_binding_sha256", "device_binding_sha256", "route_class",
          "capability_manifest_sha256", "available", "foreground_safe", "capacity"},
         "route candidate");
  const Json& route_class = payload.at("route_class");
  // The string test comes before as_string_view, and the boolean tests before the as_bool calls
  // further down, so no value is read as a type it does not have.
  if (!route_class.is_string() || !ROUTE_CLASSES.contains(route_class.as_string_view()) ||
      !payload.at("available").is_bool() || !payload.at("foreground_safe").is_bool()) {
    fail(SCHEMA);
  }
  OpaqueRouteCandidateV1 out;
  out.route_binding_sha256 = digest(payload.at("route_binding_sha256"));
  out.device_binding_sha256 = digest(payload.at("device_binding_sha256"));
  out.capability_manifest_sha256 = digest(payload.at("capability_manifest_sha256"));
  out.capacity = ResourceVectorV1::from_dict(payload.at("capacity"));
  out.route_class = route_class.as_string();
  out.available = payload.at("available").as_bool();
  out.foreground_safe = payload.at("foreground_safe").as_bool();
  return out;
}

Json OpaqueRouteSelectionV1::public_dict() const {
  Json out = Json::object();
  // Just the fixed label goes out. The selection's bindings, manifest digest and route class stay
  // internal.
  out["route"] = PUBLIC_ROUTE_LABEL;
  return out;
}

// Compares ten amounts, and one that falls short rejects the candidate. Equality fits: a demand
// for 8 threads is met by a capacity of 8 but not by 7. The slice, polling and grace settings in
// the vector are not amounts to hold in reserve and take no part.
bool capacity_fits(const ResourceVectorV1& capacity, const ResourceVectorV1& demand) noexcept {
  return capacity.cpu_threads >= demand.cpu_threads && capacity.ram_bytes >= demand.ram_bytes &&
         capacity.gpu_count >= demand.gpu_count && capacity.vram_bytes >= demand.vram_bytes &&
         capacity.scratch_bytes >= demand.scratch_bytes &&
         capacity.context_tokens >= demand.context_tokens &&
         capacity.input_bytes >= demand.input_bytes &&
         capacity.output_bytes >= demand.output_bytes &&
         capacity.max_runtime_millis >= demand.max_runtime_millis &&
         capacity.energy_budget_millijoules >= demand.energy_budget_millijoules;
}

// Returns the parsed job once the checks have passed. They run in a fixed order and the first
// failure decides the code the caller sees, so moving a check changes which error is reported for
// a job with several problems.
ComputeInferenceJobV1 ComputeInferenceAdapterV1::validate_job(const Json& payload,
                                                              const Json& now_unix) const {
  // Tested before the payload is parsed, so a disabled adapter answers with the same code whatever
  // it is given.
  if (!policy.adapter_validation_enabled) fail("compute_inference_adapter_disabled");
  const std::int64_t now = integer(now_unix);
  ComputeInferenceJobV1 job = ComputeInferenceJobV1::from_dict(payload);
  // The expiry second itself is too late: a lease with expires_unix 1000 is accepted at 999 and
  // refused at 1000.
  if (job.lease.expires_unix <= now) fail("compute_inference_lease_expired");
  const WorkloadPolicyV1& workload = policy.workload(job.workload_id);
  // The revision must equal the policy's, so a lease for a newer revision of the same kernel is
  // refused until the policy names it.
  if (job.lease.kernel_id != workload.kernel_id ||
      job.lease.kernel_revision != workload.kernel_revision) {
    fail("compute_inference_kernel_not_approved");
  }
  // The state is text, and a value other than verified counts as unregistered, including one this
  // code has never heard of.
  if (policy.common_registration_state != "verified") {
    fail("compute_inference_common_kernel_unregistered");
  }
  validate_resources(job);
  // Has to pass before validate_workload_shape, which looks up the same model again and applies
  // its caps without asking whether the model serves this workload.
  validate_artifacts(job, workload);
  validate_workload_shape(job, workload);
  return job;
}

// The ceilings are inclusive and cover four amounts. The context tokens in the same vector are
// checked in validate_workload_shape.
void ComputeInferenceAdapterV1::validate_resources(const ComputeInferenceJobV1& job) const {
  const ResourceVectorV1& r = job.resources;
  if (r.cpu_threads > policy.maximum_cpu_threads || r.ram_bytes > policy.maximum_ram_bytes ||
      r.gpu_count > policy.maximum_gpu_count || r.vram_bytes > policy.maximum_vram_bytes) {
    fail("compute_inference_resource_limit_exceeded");
  }
}

void ComputeInferenceAdapterV1::validate_artifacts(const ComputeInferenceJobV1& job,
                                                   const WorkloadPolicyV1& workload) const {
  const ApprovedModelV1& model = catalog.model(job.execution.model_artifact_sha256);
  const ApprovedRuntimeV1& runtime = catalog.runtime(job.execution.runtime_pack_sha256);
  const ApprovedKernelV1& kernel = catalog.kernel(job.execution.kernel_sha256);
  // A model and a runtime can serve several workloads, so they are tested for membership, while a
  // kernel names one workload and must equal it. The kernel digest also has to lead to the id and
  // revision that the policy approved, and the model must be listed among the lineage's sources.
  if (!contains(model.workloads, job.workload_id) ||
      !contains(runtime.workloads, job.workload_id) || kernel.workload_id != job.workload_id ||
      kernel.kernel_id != workload.kernel_id ||
      kernel.kernel_revision != workload.kernel_revision ||
      !contains(job.lineage.source_artifact_sha256s, model.artifact_sha256)) {
    fail("compute_inference_artifact_binding_mismatch");
  }
}

void ComputeInferenceAdapterV1::validate_workload_shape(const ComputeInferenceJobV1& job,
                                                        const WorkloadPolicyV1& workload) const {
  const ApprovedModelV1& model = catalog.model(job.execution.model_artifact_sha256);
  if (!contains(workload.verification_metrics, job.verification.metric)) {
    fail("compute_inference_verifier_not_approved");
  }
  // Output that may differ between runs cannot be matched exactly, so this mode needs a
  // deterministic execution. Other modes do not look at the flag.
  if (job.verification.mode == "exact" && !job.execution.deterministic) {
    fail("compute_inference_verification_incompatible");
  }
  // For each cap the stricter side wins: a workload limit of 8192 with a model limit of 4096 gives
  // 4096.
  const std::int64_t context_cap =
      std::min(workload.maximum_context_tokens, model.maximum_context_tokens);
  const std::int64_t input_cap =
      std::min(workload.maximum_input_tokens, model.maximum_input_tokens);
  const std::int64_t output_cap =
      std::min(workload.maximum_output_tokens, model.maximum_output_tokens);
  const std::int64_t embedding_cap =
      std::min(workload.maximum_embedding_dimensions, model.maximum_embedding_dimensions);
  const std::int64_t audio_cap =
      std::min(workload.maximum_audio_duration_millis, model.maximum_audio_duration_millis);

  const InferenceExecutionIdentityV1& e = job.execution;
  // An absent value fails, so a call to within also says that the field is required. Fields
  // foreign to a workload are tested with ! instead.
  const auto within = [](const std::optional<std::int64_t>& value, std::int64_t cap) {
    return value && *value <= cap;
  };
  bool fits = false;
  if (job.workload_id == "inference.text.v1") {
    // Input and output share one context: with 4096 tokens, 3000 in and 1000 out fit, but 3000 and
    // 1200 do not. The within calls stand first so that the values are known to exist before they
    // are dereferenced. The resource vector must repeat the context size because capacity_fits
    // sees that vector and not the execution.
    fits = within(e.context_tokens, context_cap) && within(e.input_token_cap, input_cap) &&
           within(e.output_token_cap, output_cap) &&
           *e.input_token_cap + *e.output_token_cap <= *e.context_tokens &&
           !e.embedding_dimensions && !e.audio_duration_millis &&
           job.resources.context_tokens == *e.context_tokens;
  } else if (job.workload_id == "inference.embedding.v1") {
    // An embedding produces no output tokens, so the input alone has to fit the context, and a
    // dimension count is required in place of an output cap.
    fits = within(e.context_tokens, context_cap) && within(e.input_token_cap, input_cap) &&
           *e.input_token_cap <= *e.context_tokens && !e.output_token_cap &&
           within(e.embedding_dimensions, embedding_cap) && !e.audio_duration_millis &&
           job.resources.context_tokens == *e.context_tokens;
  } else {
    // Takes every id not matched above and expects audio: a duration, no token fields, and zero
    // context tokens in the resources. A new kind of workload lands here until it gets its own
    // branch.
    fits = !e.context_tokens && !e.input_token_cap && !e.output_token_cap &&
           !e.embedding_dimensions && within(e.audio_duration_millis, audio_cap) &&
           job.resources.context_tokens == 0;
  }
  if (!fits) fail("compute_inference_workload_cap_exceeded");
}

// Drops unusable candidates, groups the rest by class, and takes the smallest route digest from
// the first preferred class that has one. The order of the candidates therefore does not affect
// the result, except between equal digests, where the stable sort keeps the given order.
OpaqueRouteSelectionV1 ComputeInferenceAdapterV1::select_route(
    const ComputeInferenceJobV1& job, const std::vector<OpaqueRouteCandidateV1>& candidates,
    const std::vector<Json>& attempted_route_bindings, bool foreground_activity) const {
  if (!policy.execution_enabled) fail("compute_inference_execution_disabled");
  // Lets a caller move on after a failed attempt: if routes 1a and 3c survive in the best class,
  // 1a is chosen, and passing 1a as attempted makes the next call choose 3c.
  std::set<std::string, std::less<>> attempted;
  for (const Json& binding : attempted_route_bindings) attempted.insert(digest(binding));

  // Holds pointers into candidates, which stays unchanged during the call. The result is built
  // from the chosen candidate's fields and keeps no pointer.
  std::map<std::string, std::vector<const OpaqueRouteCandidateV1*>, std::less<>> by_class;
  for (const OpaqueRouteCandidateV1& candidate : candidates) {
    // foreground_safe is demanded of each candidate, busy or not. Foreground activity on top of
    // that rules out only the shared class.
    if (attempted.contains(candidate.route_binding_sha256) ||
        !policy.route_enabled(candidate.route_class) || !candidate.available ||
        !candidate.foreground_safe || (foreground_activity && candidate.route_class == "shared") ||
        !capacity_fits(candidate.capacity, job.resources)) {
      continue;
    }
    by_class[candidate.route_class].push_back(&candidate);
  }
  // The policy's order ranks the classes, so a class that is enabled but missing from this list is
  // not chosen.
  for (const std::string& route_class : policy.route_preference) {
    auto found = by_class.find(route_class);
    if (found == by_class.end() || found->second.empty()) continue;
    std::vector<const OpaqueRouteCandidateV1*>& list = found->second;
    std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
      return a->route_binding_sha256 < b->route_binding_sha256;
    });
    const OpaqueRouteCandidateV1& chosen = *list.front();
    return {chosen.route_binding_sha256, chosen.device_binding_sha256,
            chosen.capability_manifest_sha256, chosen.route_class};
  }
  // Reached when no preferred class has a survivor, which includes an empty candidate list.
  fail("compute_inference_no_route");
}

Json ComputeInferenceAdapterV1::compile_common_execution_request(
    const ComputeInferenceJobV1& job, const OpaqueRouteSelectionV1& selection,
    const Json& idempotency_key_sha256, const Json& started_unix_millis) const {
  // The selection arrives as a plain value from the caller, so its class is held against the
  // policy again. A disabled class gives the same code as disabled execution.
  if (!policy.execution_enabled || !policy.route_enabled(selection.route_class)) {
    fail("compute_inference_execution_disabled");
  }
  const std::string& key = digest(idempotency_key_sha256);
  const std::int64_t started = integer(started_unix_millis);
  const ResourceVectorV1& r = job.resources;
  // Carries the energy, runtime, slice and polling settings only. Threads and memory served to
  // choose the route and are not repeated in the request.
  Json limits = Json::object();
  limits["energy_budget_millijoules"] = r.energy_budget_millijoules;
  limits["max_runtime_millis"] = r.max_runtime_millis;
  limits["max_slice_duration_millis"] = r.max_slice_duration_millis;
  limits["max_slice_energy_millijoules"] = r.max_slice_energy_millijoules;
  limits["poll_interval_millis"] = r.poll_interval_millis;
  limits["preemption_grace_millis"] = r.preemption_grace_millis;
  limits["progress_watchdog_millis"] = r.progress_watchdog_millis;
  Json out = Json::object();
  // The one thing taken from the selection is the device binding; the route binding and class are
  // left out. Kernel, input root and output contract come from the lease, whose kernel
  // validate_job compared with the policy.
  out["device_binding_sha256"] = selection.device_binding_sha256;
  out["idempotency_key_sha256"] = key;
  out["input_root_sha256"] = job.lease.input_root_sha256;
  out["kernel_id"] = job.lease.kernel_id;
  out["kernel_revision"] = job.lease.kernel_revision;
  out["limits"] = std::move(limits);
  out["output_contract_sha256"] = job.lease.output_contract_sha256;
  out["started_unix_millis"] = started;
  return out;
}

// ---- Benchmarks ------------------------------------------------------------------------------

BenchmarkObservationV1 BenchmarkObservationV1::from_dict(const Json& payload) {
  // Accepts only runs that succeeded, were verified as accepted and carry no payload. Others are
  // refused here, so they do not distort the statistics.
  object(payload,
         {"format", "version", "terminal_state", "verification_outcome", "contains_payload",
          "receipt_sha256", "workload_id", "model_artifact_sha256", "runtime_pack_sha256",
          "kernel_sha256", "resource_vector_sha256", "wall_millis", "time_to_first_unit_millis",
          "output_units", "peak_ram_bytes", "peak_vram_bytes"},
         "benchmark observation");
  const auto is_text = [](const Json& value, std::string_view expected) {
    return value.is_string() && value.as_string_view() == expected;
  };
  const Json& workload = payload.at("workload_id");
  const Json& contains_payload = payload.at("contains_payload");
  if (!is_text(payload.at("format"), "vellox-compute-inference-benchmark-observation-v1") ||
      !payload.at("version").is_integer() || payload.at("version").to_int64() != 1 ||
      !workload.is_string() || !WORKLOAD_IDS.contains(workload.as_string_view()) ||
      !is_text(payload.at("terminal_state"), "succeeded") ||
      !is_text(payload.at("verification_outcome"), "accepted") || !contains_payload.is_bool() ||
      contains_payload.as_bool()) {
    fail("compute_inference_invalid_benchmark");
  }
  BenchmarkObservationV1 out;
  out.workload_id = workload.as_string();
  // This must not be zero, because summarize_benchmarks divides by it.
  out.wall_millis = integer(payload.at("wall_millis"), 1);
  out.time_to_first_unit_millis = integer(payload.at("time_to_first_unit_millis"), 0);
  // The first unit cannot appear after the run ended. Equal times are allowed, as when the whole
  // output arrives at once.
  if (out.time_to_first_unit_millis > out.wall_millis) fail("compute_inference_invalid_benchmark");
  out.receipt_sha256 = digest(payload.at("receipt_sha256"));
  out.model_artifact_sha256 = digest(payload.at("model_artifact_sha256"));
  out.runtime_pack_sha256 = digest(payload.at("runtime_pack_sha256"));
  out.kernel_sha256 = digest(payload.at("kernel_sha256"));
  out.resource_vector_sha256 = digest(payload.at("resource_vector_sha256"));
  out.output_units = integer(payload.at("output_units"), 1);
  out.peak_ram_bytes = integer(payload.at("peak_ram_bytes"));
  out.peak_vram_bytes = integer(payload.at("peak_vram_bytes"));
  return out;
}

namespace {

// Throughputs reach 73 bits (output units up to 2^53 - 1 over one millisecond).
__extension__ typedef unsigned __int128 Wide;

// Values above the 64-bit range are written out digit by digit, lowest first, each put in front of
// the last. The largest throughput, 9007199254740991000000, needs this path. Zero would leave the
// text empty but takes the early return.
Json wide_json(Wide value) {
  if (value <= static_cast<Wide>(INT64_MAX)) return Json(static_cast<std::int64_t>(value));
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return Json::integer_from_text(digits);
}

}  // namespace

// Gives one summary per combination of workload, model, runtime, kernel and resource vector, since
// timings from different setups cannot be pooled. The map keeps the groups in key order, so the
// output order does not depend on the input order. No observations give an empty list.
std::vector<Json> summarize_benchmarks(const std::vector<BenchmarkObservationV1>& observations) {
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  std::map<Key, std::vector<const BenchmarkObservationV1*>> groups;
  for (const BenchmarkObservationV1& o : observations) {
    groups[{o.workload_id, o.model_artifact_sha256, o.runtime_pack_sha256, o.kernel_sha256,
            o.resource_vector_sha256}]
        .push_back(&o);
  }
  std::vector<Json> out;
  for (const auto& [key, members] : groups) {
    std::vector<std::int64_t> wall, first;
    std::vector<Wide> throughput;
    std::vector<std::string> receipts;
    std::int64_t peak_ram = 0, peak_vram = 0;
    for (const BenchmarkObservationV1* o : members) {
      wall.push_back(o->wall_millis);
      first.push_back(o->time_to_first_unit_millis);
      // Counts thousandths of a unit per second: 50 units in 2000 ms give 50 * 1000000 / 2000 =
      // 25000, meaning 25 per second. The product is widened first because more than about 9.2e12
      // units would overflow 64 bits. The division rounds down.
      throughput.push_back(static_cast<Wide>(o->output_units) * 1000000u /
                           static_cast<Wide>(o->wall_millis));
      peak_ram = std::max(peak_ram, o->peak_ram_bytes);
      peak_vram = std::max(peak_vram, o->peak_vram_bytes);
      receipts.push_back(o->receipt_sha256);
    }
    // Sorted so that the same set of receipts gives the same list whatever order the runs came in.
    std::sort(receipts.begin(), receipts.end());
    // By the nearest-rank rule, the 90th percentile of nine samples is simply the largest one. Ten
    // is the first count where it picks the ninth and leaves a slower run above it.
    const bool measured = members.size() >= 10;
    Json summary = Json::object();
    summary["workload_id"] = std::get<0>(key);
    summary["model_artifact_sha256"] = std::get<1>(key);
    summary["runtime_pack_sha256"] = std::get<2>(key);
    summary["kernel_sha256"] = std::get<3>(key);
    summary["resource_vector_sha256"] = std::get<4>(key);
    summary["sample_count"] = static_cast<std::int64_t>(members.size());
    summary["wall_millis_p50"] = detail::nearest_rank(wall, 50);
    summary["wall_millis_p90"] = measured ? Json(detail::nearest_rank(wall, 90)) : Json(nullptr);
    summary["time_to_first_unit_millis_p50"] = detail::nearest_rank(first, 50);
    summary["time_to_first_unit_millis_p90"] =
        measured ? Json(detail::nearest_rank(first, 90)) : Json(nullptr);
    summary["output_units_per_second_milli_p50"] = wide_json(detail::nearest_rank(throughput, 50));
    // Here larger is better, so this p90 describes the fast runs, while the p90 of the times
    // describes the slow ones.
    summary["output_units_per_second_milli_p90"] =
        measured ? wide_json(detail::nearest_rank(throughput, 90)) : Json(nullptr);
    summary["peak_ram_bytes"] = peak_ram;
    summary["peak_vram_bytes"] = peak_vram;
    // Tells a reader why the p90 members are null, and must follow the same condition as they do.
    summary["p90_state"] = measured ? "measured" : "unknown_insufficient_samples";
    Json list = Json::array();
    for (std::string& receipt : receipts) list.as_array().emplace_back(std::move(receipt));
    summary["receipt_sha256s"] = std::move(list);
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace vellox::compute_inference_adapter
