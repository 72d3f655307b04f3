/*
 * Planning runs the resolver's call operator: it takes one authority snapshot, binds registered
 * capsules to approved models by content hash, keeps the ready offers for those models, and asks
 * the selector about one capacity after another until a plan may execute. The result carries a
 * callback that leads to admit, which takes a second snapshot with the worker's real probe and
 * facts and repeats the selection for the same model. The two phases share an immutable
 * Resolution, so admission can compare what is about to run with what was planned. Planning
 * reports failure by exception, while admission turns contract, adapter and system errors into a
 * refusal.
 */
#include "vellox/inference/selection_consumer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <system_error>
#include <tuple>

#include "vellox/inference/model_artifact.hpp"
#include "vellox/inference/planning.hpp"
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"

namespace vellox::inference::selection_consumer {
namespace {

namespace cia = compute_inference_adapter;
using base::Json;
using contracts::InferenceContractError;
using selection::ExecutionOfferV1;
using selection::ExecutionProfileV1;
using selection::SelectionPlanV1;
using selection::SelectionRequestV1;
using supervisor::InferenceModelUnavailableError;
using supervisor::InferenceRuntimeUnavailableError;

// Adds up the sizes the capsule's file list states, without touching the files. That makes it
// cheap enough to decide which capsules are worth hashing, and to compare again at admission.
std::int64_t declared_bytes(const capsules::RegisteredTextCapsule& registration) {
  std::int64_t total = 0;
  for (const contracts::TextCapsuleFileV0& file : registration.capsule.files) total += file.bytes;
  return total;
}

// Whole seconds of the clock, toward zero, as the selector's time.
Json unix_seconds(const Clock& clock) {
  // A reading of 1700.9 becomes 1700. The range test below is written as a negation so that NaN,
  // which fails both comparisons, also ends as -1 instead of reaching the integer cast.
  const double now = std::trunc(clock());
  // Outside the 64-bit range the selector refuses the time anyway.
  if (!(now >= -9.2e18 && now <= 9.2e18)) return Json(-1);
  return Json(static_cast<std::int64_t>(now));
}

const Json* member(const Json& object, std::string_view key) { return object.find(key); }

// Absent and wrongly typed members both give nullopt; the flag tells them apart. It is set but not
// cleared here, so a caller can pass one flag through several reads and test it once at the end.
std::optional<std::string> text_member(const Json& object, std::string_view key,
                                       bool& present_but_not_text) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    present_but_not_text = true;
    return std::nullopt;
  }
  return value->as_string();
}

}  // namespace

double system_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SelectionAuthoritySnapshot::SelectionAuthoritySnapshot(
    std::shared_ptr<const selection::TaskSelectorV1> selector,
    std::vector<selection::ExecutionOfferV1> offers, std::set<std::string> approved_offer_digests)
    : selector_(std::move(selector)),
      offers_(std::move(offers)),
      approved_offer_digests_(std::move(approved_offer_digests)) {
  // Tests the members, because the parameters have already been moved from. The null check is what
  // lets selector() dereference without a test of its own.
  if (!selector_ || offers_.size() > selection::MAX_SELECTION_OFFERS) {
    throw InferenceContractError("invalid internal selection snapshot");
  }
}

// What an admission check keeps from its resolution, never changed afterwards.
struct LocalTaskInferenceResolver::Resolution {
  capsules::RegisteredTextCapsule registration;
  std::string artifact_id;
  std::string execution_digest;
  // Output tokens of the capacity that was selected; admission treats it as a ceiling, not as an
  // exact value.
  std::int64_t output = 0;
  // The request the selector accepted. Admission copies it and replaces just the context and
  // output sizes.
  SelectionRequestV1 request;
};

LocalTaskInferenceResolver::LocalTaskInferenceResolver(SelectionSource source, Clock clock)
    : source_(std::move(source)), clock_(std::move(clock)) {
  if (!source_ || !clock_) {
    throw InferenceContractError("selection source and clock must be callable");
  }
}

SelectionAuthoritySnapshot LocalTaskInferenceResolver::snapshot(const Json& probe,
                                                                const Json& facts) const {
  std::optional<SelectionAuthoritySnapshot> answer = source_(probe, facts);
  if (!answer) {
    throw InferenceRuntimeUnavailableError("automatic inference authority is unavailable");
  }
  return std::move(*answer);
}

Bindings LocalTaskInferenceResolver::verified_bindings(
    const SelectionAuthoritySnapshot& snapshot, const supervisor::CapsuleMap& registrations) {
  // Keys and pointers refer to the snapshot's catalog rather than to copies, so this map must not
  // outlive the snapshot.
  std::map<std::string_view, const cia::ApprovedModelV1*> approved;
  std::set<std::int64_t> sizes;
  for (const cia::ApprovedModelV1& model : snapshot.selector().catalog().models) {
    approved.emplace(model.artifact_sha256, &model);
    sizes.insert(model.artifact_bytes);
  }
  // Sorting pointers fixes the order without copying the registrations.
  std::vector<const std::pair<std::string, capsules::RegisteredTextCapsule>*> ordered;
  for (const auto& entry : registrations) ordered.push_back(&entry);
  // Byte order of the ids is their code-point order; equal ids keep the mapping's order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });

  Bindings bindings;
  std::set<std::string> bound;
  for (const auto* entry : ordered) {
    const auto& [capsule_id, registration] = *entry;
    // The map key must agree with the id inside the capsule, and a capsule with no snapshots or
    // approved roots is passed over. The size test comes last before the capture, so files are not
    // hashed when their total could not match an approved model.
    if (capsule_id != registration.capsule.capsule_id || registration.snapshots.empty() ||
        registration.approved_roots.empty() || !sizes.contains(declared_bytes(registration))) {
      continue;
    }
    Json artifact;
    // A capsule that cannot be captured is skipped, so one damaged registration does not hide a
    // usable one later in the order. Other exception types still reach the caller.
    try {
      artifact = model_artifact::capture_model_artifact(registration);
    } catch (const InferenceContractError&) {
      continue;
    } catch (const std::system_error&) {
      continue;
    }
    const auto model = approved.find(artifact.at("artifact_id").as_string_view());
    if (model == approved.end()) continue;
    // The earlier size test used declared sizes and accepted the size of any approved model. This
    // one adds up the captured sizes and compares them with the very model whose digest matched.
    std::int64_t captured = 0;
    for (const Json& file : artifact.at("files").as_array()) {
      captured += *file.at("bytes").to_int64();
    }
    if (captured != model->second->artifact_bytes) continue;
    // Two capsules with identical content share a digest; the first in id order wins, so "a" is
    // bound and "b" dropped whatever order the registrations came in.
    if (bound.insert(model->second->artifact_sha256).second) {
      bindings.emplace_back(model->second->artifact_sha256, registration);
    }
  }
  return bindings;
}

std::vector<ExecutionOfferV1> LocalTaskInferenceResolver::ready_offers(
    const SelectionAuthoritySnapshot& snapshot, const Bindings& bindings,
    const std::optional<std::string>& placement_profile,
    const std::optional<std::string>& runtime_digest) {
  // Offers name their profile by digest, so profiles are indexed that way; an offer whose profile
  // the selector does not hold is dropped below.
  std::map<std::string_view, const ExecutionProfileV1*> profiles;
  for (const ExecutionProfileV1& profile : snapshot.selector().profiles()) {
    profiles.emplace(profile.profile_sha256(), &profile);
  }
  std::set<std::string_view> bound;
  for (const auto& [artifact, registration] : bindings) bound.insert(artifact);
  std::vector<ExecutionOfferV1> ready;
  for (const ExecutionOfferV1& offer : snapshot.offers()) {
    const ExecutionOfferV1::Fields& o = offer.fields();
    if (o.model_state != "ready" || o.route.route_class != "local" || o.maximum_cost_cu != 0) {
      continue;
    }
    const auto found = profiles.find(o.profile_sha256);
    if (found == profiles.end()) continue;
    const ExecutionProfileV1::Fields& p = found->second->fields();
    if (!bound.contains(p.model_artifact_sha256) ||
        (placement_profile && *placement_profile != p.placement_profile) ||
        (runtime_digest && *runtime_digest != p.runtime_pack_sha256)) {
      continue;
    }
    // Approval is not tested here. Callers pass the approved digests to select together with this
    // list.
    ready.push_back(offer);
  }
  return ready;
}

bool LocalTaskInferenceResolver::fits_local_probe(const ExecutionProfileV1& profile,
                                                  const Json& probe) {
  // Without a usable memory reading nothing can be shown to fit, so the answer is no.
  const std::optional<std::pair<std::int64_t, std::int64_t>> memory = planning::cpu_memory(probe);
  if (!memory) return false;
  const auto [free, total] = *memory;
  const cia::ResourceVectorV1& resources = profile.fields().resources;
  const std::string& placement = profile.fields().placement_profile;
  // The reserve is the larger of a fixed minimum and an eighth of total memory. With 64 GiB in
  // total and 20 GiB free, an eighth is 8 GiB, so a profile may need at most 12 GiB, or less if
  // the fixed minimum exceeds 8 GiB. This applies to GPU placements too.
  if (resources.ram_bytes > free - std::max(planning::MINIMUM_SYSTEM_MEMORY_RESERVE, total / 8)) {
    return false;
  }
  if (placement == "cpu-v0") return true;
  // Any placement other than the CPU and Metal ones falls under the discrete GPU rule at the end.
  const bool metal = placement == "metal-full-v0";
  const Json* device = nullptr;
  std::size_t count = 0;
  for (const Json& entry : probe.at("devices").as_array()) {
    const Json* kind = entry.is_object() ? entry.find("class") : nullptr;
    if (kind == nullptr || !kind->is_string()) continue;
    const std::string_view name = kind->as_string_view();
    // An integrated GPU counts for Metal alone. Entries that are not objects or have no text class
    // are ignored rather than failing the probe.
    if (name == "gpu" || (metal && name == "integrated-gpu")) {
      device = &entry;
      ++count;
    }
  }
  // With several matching devices the probe does not settle which one would hold the model, so the
  // fit is refused. With none, device is still null, which is why this test must precede the reads
  // below.
  if (count != 1) return false;
  const std::optional<std::int64_t> device_free =
      planning::bounded_memory(device->find("memory_free_bytes"));
  const std::optional<std::int64_t> device_total =
      planning::bounded_memory(device->find("memory_total_bytes"));
  // More free than total memory is a contradictory reading and is refused like a missing one.
  if (!device_free || !device_total || *device_free > *device_total) return false;
  // Metal compares the profile's RAM figure, not its VRAM figure, with the device's free memory,
  // on top of the system check above.
  if (metal) return resources.ram_bytes <= *device_free - planning::MINIMUM_METAL_MEMORY_RESERVE;
  // The reserve is the larger of a fixed minimum and a tenth of the device. With 40 GiB in total
  // and 30 GiB free, at most 26 GiB may be used, or less if the minimum exceeds 4 GiB.
  return resources.vram_bytes <=
         *device_free - std::max(planning::CUDA_MINIMUM_DEVICE_RESERVE, *device_total / 10);
}

supervisor::ResolvedTaskInference LocalTaskInferenceResolver::operator()(
    const contracts::CreateTaskInferenceRequestV1& submitted,
    const supervisor::CapsuleMap& registrations) const {
  // The submitted task is rebuilt from its dictionary form, and everything below reads this copy.
  const contracts::CreateTaskInferenceRequestV1 task =
      contracts::CreateTaskInferenceRequestV1::from_dict(submitted.to_dict());
  // One snapshot serves the whole planning run, so models, profiles, offers and approvals come
  // from the same reading.
  const SelectionAuthoritySnapshot current = snapshot();
  supervisor::CapsuleMap candidates;
  // A named model narrows the search to its own registration. An unknown id leaves the candidates
  // empty and ends in the model-unavailable error below, not in a fallback to another model.
  if (task.model_id) {
    for (const auto& entry : registrations) {
      if (entry.first == *task.model_id) {
        candidates.push_back(entry);
        break;
      }
    }
  } else {
    candidates = registrations;
  }
  const Bindings bindings = verified_bindings(current, candidates);
  if (bindings.empty()) throw InferenceModelUnavailableError("no approved local model is present");

  // (output, context): larger outputs first, then smaller contexts.
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  std::vector<std::pair<std::int64_t, std::int64_t>> capacities;
  for (const ExecutionProfileV1& profile : current.selector().profiles()) {
    const std::int64_t output = profile.fields().output_tokens;
    const std::int64_t context = profile.fields().resources.context_tokens;
    // An output size outside the band table is skipped, since the approved plan must name its
    // band. The prompt must also fit beside the output in the profile's context.
    const bool band = std::any_of(std::begin(planning::OUTPUT_RESERVE_BANDS),
                                  std::end(planning::OUTPUT_RESERVE_BANDS),
                                  [&](const auto& entry) { return entry.second == output; });
    if (!band || !planning::text_profile_fits_prompt(task.text, Json(context), Json(output))) {
      continue;
    }
    // Several profiles may share a capacity; asking the selector once per pair is enough.
    if (seen.emplace(output, context).second) capacities.emplace_back(output, context);
  }
  // For example (1024, 8192), (512, 4096) and (1024, 4096) are tried as (1024, 4096), (1024,
  // 8192), (512, 4096).
  std::sort(capacities.begin(), capacities.end(), [](const auto& a, const auto& b) {
    return std::tuple(-a.first, a.second) < std::tuple(-b.first, b.second);
  });

  // No placement or engine pack is given, because neither is known until a worker reports its
  // facts.
  const std::vector<ExecutionOfferV1> offers = ready_offers(current, bindings);
  const std::string task_digest = task.request_sha256();
  std::optional<SelectionPlanV1> plan;
  std::optional<SelectionRequestV1> request;
  std::int64_t output = 0;
  for (const auto& [capacity_output, capacity_context] : capacities) {
    // The input size is the text's length in bytes, not characters. The digest is that of the
    // task, distinct from the local request's digest computed later.
    SelectionRequestV1 attempt({.request_sha256 = task_digest,
                                .family = task.family,
                                .language = task.language,
                                .input_bytes = static_cast<std::int64_t>(task.text.size()),
                                .context_tokens = capacity_context,
                                .output_tokens = capacity_output});
    std::optional<SelectionPlanV1> selected = current.selector().select(
        attempt, offers, unix_seconds(clock_), current.approved_offer_digests());
    // A plan with any other action counts as no answer, and the next capacity is tried. The first
    // executable one ends the search, so the sort order above decides the preference.
    if (selected && selected->action == "execute") {
      plan = std::move(selected);
      request = std::move(attempt);
      output = capacity_output;
      break;
    }
  }
  if (!plan) throw InferenceRuntimeUnavailableError("no approved local execution is available");

  const ExecutionProfileV1::Fields& profile = plan->profile.fields();
  const std::string& artifact_id = profile.model_artifact_sha256;
  // The offers were limited to profiles that run a bound model, so the plan's artifact is expected
  // among the bindings. The dereference below relies on that and has no end check.
  const auto binding = std::find_if(bindings.begin(), bindings.end(),
                                    [&](const auto& entry) { return entry.first == artifact_id; });
  const capsules::RegisteredTextCapsule& registration = binding->second;
  contracts::CreateLocalInferenceRequestV1 local{
      .model_id = registration.capsule.capsule_id, .text = task.text, .intent = task.intent};
  // Holds copies, because the snapshot and bindings end with this call. Copies of the callback
  // share this one constant object.
  auto resolved =
      std::make_shared<const Resolution>(Resolution{.registration = registration,
                                                    .artifact_id = artifact_id,
                                                    .execution_digest = local.request_sha256(),
                                                    .output = output,
                                                    .request = *request});
  std::string band;
  for (const auto& [name, tokens] : planning::OUTPUT_RESERVE_BANDS) {
    if (tokens == profile.output_tokens) {
      band = name;
      break;
    }
  }
  // The callback captures a copy of the resolver, with its source and clock, so it can be called
  // after this object is gone.
  const LocalTaskInferenceResolver resolver = *this;
  return supervisor::ResolvedTaskInference{
      .request = std::move(local),
      .admission_check =
          [resolver, resolved](const capsules::RegisteredTextCapsule& current_registration,
                               const Json& actual_plan, const Json& probe, const Json& facts,
                               const contracts::CreateLocalInferenceRequestV1& actual_request) {
            return resolver.admit(*resolved, current_registration, actual_plan, probe, facts,
                                  actual_request);
          },
      .approved_plan =
          planning::AutoExecutionPlanV0{.context_tokens = profile.resources.context_tokens,
                                        .output_tokens = profile.output_tokens,
                                        .output_reserve_band = band,
                                        .placement_profile = profile.placement_profile}};
}

// Comparisons with the stored resolution come first, as they need neither the files nor the
// authority. Then the capsule is revalidated, a new selection is made for the same model, and the
// selector's own guard gives the final answer.
bool LocalTaskInferenceResolver::admit(
    const Resolution& resolved, const capsules::RegisteredTextCapsule& current,
    const Json& actual_plan, const Json& probe, const Json& facts,
    const contracts::CreateLocalInferenceRequestV1& actual_request) const {
  if (!(current == resolved.registration)) return false;
  // Ties the admission to the exact local request built at planning, through its digest.
  if (actual_request.request_sha256() != resolved.execution_digest) return false;
  const Json* planned_output = member(actual_plan, "output_tokens");
  // The actual plan may ask for less output than was resolved but not more: with 1024 resolved,
  // 512 passes and 2048 is refused. A missing, non-integer or 64-bit-overflowing value is refused
  // as well.
  if (planned_output == nullptr || !planned_output->is_integer() || !planned_output->to_int64() ||
      *planned_output->to_int64() > resolved.output) {
    return false;
  }
  try {
    current.revalidate();
    const SelectionAuthoritySnapshot fresh = snapshot(probe, facts);
    const cia::ApprovedModelV1& model = fresh.selector().catalog().model(resolved.artifact_id);
    // The catalog may differ from the one used at planning, so the declared size is checked
    // against the new entry.
    if (declared_bytes(current) != model.artifact_bytes) return false;

    // The task digest, family, language and input size stay as planned; the two token sizes come
    // from the actual plan, so the selector judges what will really run.
    SelectionRequestV1::Fields fields = resolved.request.fields();
    const Json* context = member(actual_plan, "context_tokens");
    // An absent or non-integer size is no bucket; the request's own check refuses it.
    fields.context_tokens =
        context && context->is_integer() && context->to_int64() ? *context->to_int64() : 0;
    fields.output_tokens = *planned_output->to_int64();
    const SelectionRequestV1 fresh_request(std::move(fields));

    // One flag covers both reads. It matters because a nullopt alone would mean "any" to
    // ready_offers and would widen the match.
    bool not_text = false;
    const std::optional<std::string> placement =
        text_member(actual_plan, "placement_profile", not_text);
    const std::optional<std::string> runtime = text_member(facts, "engine_pack_sha256", not_text);
    // A member of another type equals no profile's text: nothing is ready for it.
    const std::vector<ExecutionOfferV1> offers =
        not_text ? std::vector<ExecutionOfferV1>{}
                 : ready_offers(fresh, {{resolved.artifact_id, current}}, placement, runtime);
    // The selection may settle on a different profile or offer than at planning, as long as it
    // serves the same model and the actual plan's sizes.
    const std::optional<SelectionPlanV1> candidate = fresh.selector().select(
        fresh_request, offers, unix_seconds(clock_), fresh.approved_offer_digests());
    if (!candidate || candidate->action != "execute") return false;
    // The guard's callback keeps its own copy of the profile, but refers to the registration. That
    // is enough because the guard is called before this function returns.
    const ExecutionProfileV1 chosen = candidate->profile;
    const selection::LocalAdmissionCheck guard = selection::local_admission_check(
        *candidate, current.capsule.capsule_id, current.private_fingerprint,
        resolved.execution_digest, [&current, chosen](const Json& fresh_probe, const Json&) {
          // Checks the capsule once more when the guard runs its callback, then measures the
          // chosen profile against the probe handed in at that moment.
          current.revalidate();
          return fits_local_probe(chosen, fresh_probe);
        });
    return guard(current, actual_plan, probe, facts, actual_request);
  } catch (const InferenceContractError&) {  // the capsule's changes among them
    return false;
  } catch (const cia::ComputeInferenceAdapterError&) {
    return false;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vellox::inference::selection_consumer
