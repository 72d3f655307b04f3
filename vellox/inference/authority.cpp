/*
 * Turns an inference authority document into an immutable record, refusing it unless its parts
 * agree with one another. Loading compares the digest of the bytes with the approved one, parses
 * them, demands the exact canonical form and runs the assembly; preparing writes canonical bytes
 * from a JSON value and runs the same assembly on what is read back from them. The assembly reads
 * the sections, compares the sets of models, engine packs, kernels and profiles, and then tests
 * each profile and calibration. That order matters, because the later lookups rely on keys which
 * the set comparisons have shown to exist.
 */
#include "vellox/inference/authority.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

#include "vellox/archive/format.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/model_artifact.hpp"
#include "vellox/inference/planning.hpp"

namespace vellox::inference::authority {
namespace {

using base::Json;
using compute_inference_adapter::ApprovedExecutionCatalogV1;
using compute_inference_adapter::ComputeInferencePolicyV1;
using contracts::InferenceContractError;
using selection::ExecutionProfileV1;

// Marked noreturn so that code after a failed check can rely on the condition, for instance when
// it dereferences a pointer just tested for null.
[[noreturn]] void fail(const char* message) { throw InferenceContractError(message); }

// The nine members of a version 1 document. The match is exact in both directions, so a name added
// here becomes mandatory as well as allowed; check_top_level extends a copy for versions 2 and 3.
const std::set<std::string> BASE_FIELDS = {"format",         "version",      "catalog",
                                           "policy",         "task_atlas",   "allowed_licenses",
                                           "model_bindings", "engine_packs", "profile_bindings"};
const std::set<std::string> MODEL_BINDING_FIELDS = {"repository", "revision", "license_spdx",
                                                    "artifact", "chat_template"};
const std::set<std::string> PROFILE_BINDING_FIELDS = {"profile_sha256", "sampling_profile"};

// The count limits are inclusive: a list of exactly this many entries is accepted.
constexpr std::size_t MAX_LICENSES = 256;
constexpr std::size_t MAX_MODEL_BINDINGS = 4096;
constexpr std::size_t MAX_ENGINE_PACKS = 1024;
constexpr std::size_t MAX_PROFILE_BINDINGS = 4096;
// Measured on the canonical JSON of one manifest.
constexpr std::size_t MAX_ENGINE_PACK_BYTES = 65536;

// Spelled out as ASCII ranges, so the result does not depend on the locale and a negative char is
// simply outside them.
bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Capitals are refused, so a digest or revision has just one accepted spelling and can be compared
// as text.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "[A-Za-z0-9.-]{1,64}"
bool is_license(const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view text = value.as_string_view();
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return is_alnum(c) || c == '.' || c == '-';
  });
}

// "[A-Za-z0-9][A-Za-z0-9_.-]{0,95}" for one half of owner/name.
bool is_repository_part(std::string_view part) {
  // The emptiness test has to come before front(). As the first character must be a letter or
  // digit, "." and ".." are refused.
  return !part.empty() && part.size() <= 96 && is_alnum(part.front()) &&
         std::all_of(part.begin(), part.end(),
                     [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool is_repository(const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view text = value.as_string_view();
  // Splits at the first slash. A second one lands in the right half, where it is not an allowed
  // character: "a/b/c" gives "a" and "b/c" and is refused.
  const std::size_t slash = text.find('/');
  return slash != std::string_view::npos && is_repository_part(text.substr(0, slash)) &&
         is_repository_part(text.substr(slash + 1));
}

// Dereferences the lookup without testing it, so the member must already be known to exist, for
// example through detail::object or the validation of the artifact.
const Json& member(const Json& object, std::string_view key) { return *object.find(key); }

bool contains(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The top-level member set for the document's own version claim, then its format and version.
std::int64_t check_top_level(const Json& payload) {
  // The claimed version picks the expected members before the version itself is judged: 9 for
  // version 1, 11 for version 2, 12 for version 3. Any other claim, such as 7, is held to the 9
  // and then fails as unsupported. An integer that does not fit int64 gives an empty optional,
  // which equals neither 2 nor 3.
  const Json* claim = payload.is_object() ? payload.find("version") : nullptr;
  std::set<std::string> expected = BASE_FIELDS;
  if (claim != nullptr && claim->is_integer() &&
      (claim->to_int64() == 2 || claim->to_int64() == 3)) {
    expected.insert({"codec_programs", "codec_profiles"});
    if (claim->to_int64() == 3) expected.insert("compute_result_profiles");
  }
  // Must precede the two lookups below, which assume that both members are present.
  detail::object(payload, expected);
  const Json& version = member(payload, "version");
  const Json& document_format = member(payload, "format");
  // A plain integer, 0 for none: an optional here reads as uninitialised to the optimiser.
  const std::int64_t number = version.is_integer() ? version.to_int64().value_or(0) : 0;
  // The 0 that stands for "not a usable integer" is below 1, so it is refused here without a case
  // of its own.
  if (!document_format.is_string() || document_format.as_string_view() != FORMAT || number < 1 ||
      number > 3) {
    fail("unsupported inference authority");
  }
  return number;
}

void check_component_version(const Json& component) {
  const Json* version = component.is_object() ? component.find("version") : nullptr;
  if (version == nullptr || !version->is_integer()) {
    fail("invalid inference authority component version");
  }
  // An integer too large for int64 yields an empty optional, which differs from 1 and is refused
  // as unsupported.
  if (version->to_int64() != 1) fail("unsupported inference authority component version");
}

std::vector<std::string> read_licenses(const Json& value) {
  std::vector<std::string> licenses;
  for (const Json& entry : detail::bounded_list(value, MAX_LICENSES)) {
    if (!is_license(entry)) fail("invalid approved inference license");
    licenses.push_back(entry.as_string());
  }
  // Strictly ascending by code point, which for these ASCII identifiers is byte order.
  for (std::size_t i = 1; i < licenses.size(); ++i) {
    // One strict comparison covers both rules: "MIT", "MIT" fails as a duplicate and "MIT",
    // "Apache-2.0" fails for its order.
    if (!(licenses[i - 1] < licenses[i])) {
      fail("approved inference licenses must be unique and ordered");
    }
  }
  return licenses;
}

// Adds up the sizes of an artifact's files for comparison with the catalog. The artifact must
// already be validated, since its members are read unchecked.
std::int64_t artifact_file_bytes(const Json& artifact) {
  std::int64_t total = 0;
  for (const Json& file : member(artifact, "files").as_array()) {
    const std::optional<std::int64_t> bytes = member(file, "bytes").to_int64();
    // Signed overflow would be undefined, so the builtin reports it instead. The overflow_error
    // thrown here is one of the kinds that typed() turns into a contract error.
    if (!bytes || __builtin_add_overflow(total, *bytes, &total)) {
      throw std::overflow_error("model artifact file sizes overflow");
    }
  }
  return total;
}

using ModelKey = std::pair<std::string, std::string>;  // artifact id, revision

// Looks up the band name from its token count. The logic_error at the end is not among the kinds
// typed() catches, so it reaches the caller unchanged as a programming error.
std::string output_band(std::int64_t output_tokens) {
  for (const auto& [name, tokens] : planning::OUTPUT_RESERVE_BANDS) {
    if (tokens == output_tokens) return std::string(name);
  }
  // Every approved profile's output reserve is a band count: the profile refuses any other.
  throw std::logic_error("approved profile without output band");
}

}  // namespace

// ---- The readers the assembly shares -----------------------------------------------------------

namespace detail {

void bounded_json(const Json& value, std::size_t depth) {
  // A value at exactly MAX_DEPTH passes; one level further fails before its children are visited,
  // which also limits this function's own recursion.
  if (depth > MAX_DEPTH) fail("inference authority exceeds its depth limit");
  switch (value.kind()) {
    case base::JsonKind::Integer: {
      const std::optional<std::int64_t> number = value.to_int64();
      // The range is symmetric, and an integer that does not even fit int64 is refused in the same
      // way.
      if (!number || *number > MAX_INTEGER || *number < -MAX_INTEGER) {
        fail("inference authority integer is out of range");
      }
      return;
    }
    case base::JsonKind::Object:
      // Member names of a base::Json object are always text.
      for (const auto& entry : value.as_object()) bounded_json(entry.value, depth + 1);
      return;
    case base::JsonKind::Array:
      for (const Json& element : value.as_array()) bounded_json(element, depth + 1);
      return;
    case base::JsonKind::String:
    case base::JsonKind::Bool:
    case base::JsonKind::Null:
      return;
    // Leaves the switch for the failure below; the other kinds have returned by then.
    case base::JsonKind::Float:
      break;
  }
  fail("inference authority requires integer JSON");
}

const base::JsonObject& object(const Json& value, const std::set<std::string>& fields) {
  // Equal size plus only known names means that none is missing, as long as names do not repeat
  // within an object. The result refers into value and must not outlive it.
  if (!value.is_object() || value.size() != fields.size()) {
    fail("inference authority fields do not match the contract");
  }
  for (const auto& entry : value.as_object()) {
    if (!fields.contains(std::string(entry.key))) {
      fail("inference authority fields do not match the contract");
    }
  }
  return value.as_object();
}

const base::JsonArray& bounded_list(const Json& value, std::size_t maximum) {
  // An empty list is an error, not a way to say "none". The returned reference points into value,
  // which has to stay alive while the caller iterates.
  if (!value.is_array() || value.size() < 1 || value.size() > maximum) {
    fail("inference authority entries must be bounded and nonempty");
  }
  return value.as_array();
}

InferenceModelBindingV1 model_binding(const Json& value) {
  object(value, MODEL_BINDING_FIELDS);
  // Validation comes first because the members of the artifact are then read without further
  // checks.
  const Json& artifact = model_artifact::validate_model_artifact(member(value, "artifact"));
  // The binding carries the artifact as canonical text; the assembly parses it again when it needs
  // single fields.
  std::string artifact_document = format::canonical_json(artifact);

  const Json& repository = member(value, "repository");
  const Json& revision = member(value, "revision");
  const Json& license = member(value, "license_spdx");
  const Json& chat_template = member(value, "chat_template");
  const Json& dialogue = member(artifact, "dialogue");
  // The order inside this chain matters: each is_string test stands before the text is read. The
  // last condition ties the template to the artifact, since the SHA-256 of its bytes must equal
  // the template_sha256 in the artifact's dialogue. A template that is empty or holds a zero byte
  // is refused even if its digest matches.
  const bool valid = artifact_document.size() <= MAX_ARTIFACT_DOCUMENT_BYTES &&
                     is_repository(repository) && revision.is_string() &&
                     is_lower_hex(revision.as_string_view(), 40) && is_license(license) &&
                     chat_template.is_string() &&
                     chat_template.as_string_view().find('\0') == std::string_view::npos &&
                     !chat_template.as_string_view().empty() &&
                     chat_template.as_string_view().size() <= MAX_TEMPLATE_BYTES &&
                     member(dialogue, "profile") == Json("stock-gguf-v0") &&
                     Json(format::sha256_bytes(chat_template.as_string_view())) ==
                         member(dialogue, "template_sha256");
  if (!valid) fail("inference model source or template binding is invalid");

  return {.artifact_id = member(artifact, "artifact_id").as_string(),
          .artifact_document = std::move(artifact_document),
          .repository = repository.as_string(),
          .revision = revision.as_string(),
          .license_spdx = license.as_string(),
          .chat_template = chat_template.as_string()};
}

}  // namespace detail

// ---- The record ---------------------------------------------------------------------------------

InferenceAuthorityV1::InferenceAuthorityV1(Fields fields)
    : body_(std::make_shared<const Fields>(std::move(fields))) {}

InferenceAuthorityV1 InferenceAuthorityV1::with_request_version(
    std::optional<std::int64_t> version) const {
  // The copy shares the immutable body through its shared pointer, so only the request version
  // differs and the original record is left as it was.
  InferenceAuthorityV1 copy = *this;
  copy.request_version_ = version;
  return copy;
}

// ---- The assembly -------------------------------------------------------------------------------

InferenceAuthorityV1 build_inference_authority(std::string_view raw, const Json& payload) {
  const std::int64_t version = check_top_level(payload);

  // Stays default-constructed for version 1, as the list of result profiles stays empty below
  // version 3.
  mlx_cpu_program::CpuAuthorityMetadata cpu;
  if (version >= 2) cpu = mlx_cpu_program::validate_cpu_authority_metadata(payload);
  std::vector<compute_result_profile::AiComputeExactResultProfileV1> result_profiles;
  if (version == 3) {
    result_profiles = compute_result_profile::validate_compute_result_profiles(
        member(payload, "compute_result_profiles"));
  }

  // Runs before the readers of these components, so a wrong component version is reported as such
  // and not as some later mismatch.
  for (const char* component : {"catalog", "policy", "task_atlas"}) {
    check_component_version(member(payload, component));
  }
  const std::vector<std::string> licenses = read_licenses(member(payload, "allowed_licenses"));
  ApprovedExecutionCatalogV1 catalog =
      ApprovedExecutionCatalogV1::from_dict(member(payload, "catalog"));
  ComputeInferencePolicyV1 policy = ComputeInferencePolicyV1::from_dict(member(payload, "policy"));

  // The atlas is approved by being part of the approved document: its digest is its own.
  const Json& atlas = member(payload, "task_atlas");
  selection::TaskSelectorV1 selector = selection::load_task_atlas_v1(
      atlas, format::sha256_bytes(format::canonical_json(atlas)), catalog, policy,
      std::set<std::string>(licenses.begin(), licenses.end()));
  if (selector.profiles().empty() || selector.calibrations().empty()) {
    fail("inference authority requires profiles and calibration");
  }

  std::vector<InferenceModelBindingV1> models;
  for (const Json& entry :
       detail::bounded_list(member(payload, "model_bindings"), MAX_MODEL_BINDINGS)) {
    models.push_back(detail::model_binding(entry));
  }
  // Holds pointers into models, so that vector must not grow from here on.
  std::map<ModelKey, const InferenceModelBindingV1*> by_model;
  for (const InferenceModelBindingV1& model : models) {
    by_model.emplace(ModelKey{model.artifact_id, model.revision}, &model);
  }
  // emplace leaves an existing key alone, so two bindings of the same artifact and revision give a
  // map smaller than the list. The same artifact under two revisions is not a duplicate.
  if (by_model.size() != models.size()) fail("duplicate inference model binding");
  std::map<ModelKey, Json> artifacts;  // the parsed artifact document of each binding
  for (const InferenceModelBindingV1& model : models) {
    Json artifact = base::parse_json(model.artifact_document);
    const compute_inference_adapter::ApprovedModelV1& approved = catalog.model(model.artifact_id);
    // The approved size must equal the sum of the artifact's files: files of 100 and 50 bytes need
    // an approved 150.
    if (approved.artifact_bytes != artifact_file_bytes(artifact) ||
        !selector.allowed_licenses().contains(model.license_spdx) ||
        !contains(approved.workloads, WORKLOAD)) {
      fail("inference model disagrees with the approved catalog");
    }
    // Kept for the profile loop, which reads the training context and would otherwise parse the
    // same document once per profile.
    artifacts.emplace(ModelKey{model.artifact_id, model.revision}, std::move(artifact));
  }

  std::vector<engine_pack::EnginePackManifestV0> packs;
  std::vector<std::string> pack_digests;
  for (const Json& entry :
       detail::bounded_list(member(payload, "engine_packs"), MAX_ENGINE_PACKS)) {
    const Json* pack_version = entry.is_object() ? entry.find("version") : nullptr;
    if (pack_version == nullptr || !pack_version->is_integer()) fail("invalid engine pack version");
    // The entry is known to be an object here: anything else left pack_version null and has
    // already failed.
    const Json* protocol_version = entry.find("protocol_version");
    if (protocol_version == nullptr || !protocol_version->is_integer()) {
      fail("invalid engine protocol version");
    }
    engine_pack::EnginePackManifestV0 pack = engine_pack::EnginePackManifestV0::from_dict(entry);
    if (format::canonical_json(entry).size() > MAX_ENGINE_PACK_BYTES) {
      fail("engine pack manifest exceeds native bounds");
    }
    // This digest is the pack's identity from here on: it finds the catalog runtime, keys by_pack
    // and is what a profile names as its runtime pack.
    std::string digest = pack.sha256();
    const compute_inference_adapter::ApprovedRuntimeV1& runtime = catalog.runtime(digest);
    if (runtime.platform != pack.platform || runtime.architecture != pack.architecture ||
        runtime.backend_class != pack.backend_class || !contains(runtime.workloads, WORKLOAD)) {
      fail("engine pack disagrees with the approved catalog");
    }
    // Both lists grow together, so index i means the same pack in each; by_pack is built on that.
    packs.push_back(std::move(pack));
    pack_digests.push_back(std::move(digest));
  }
  std::map<std::string, const engine_pack::EnginePackManifestV0*> by_pack;
  // The pointers are taken only once packs is complete, since a later push_back could move its
  // elements.
  for (std::size_t i = 0; i < packs.size(); ++i) by_pack.emplace(pack_digests[i], &packs[i]);
  if (by_pack.size() != packs.size()) fail("duplicate inference engine pack");

  std::vector<InferenceProfileBindingV1> bindings;
  for (const Json& entry :
       detail::bounded_list(member(payload, "profile_bindings"), MAX_PROFILE_BINDINGS)) {
    detail::object(entry, PROFILE_BINDING_FIELDS);
    std::string profile_sha256 =
        contracts::detail::sha256(member(entry, "profile_sha256"), "profile_sha256");
    const Json& sampling = member(entry, "sampling_profile");
    if (sampling != Json("explore") && sampling != Json("reproducible")) {
      fail("unsupported inference sampling profile");
    }
    bindings.push_back(
        {.profile_sha256 = std::move(profile_sha256), .sampling_profile = sampling.as_string()});
  }
  // Repeated digests collapse in this map, and the size comparison further down detects them.
  std::map<std::string, const InferenceProfileBindingV1*> by_binding;
  for (const InferenceProfileBindingV1& binding : bindings) {
    by_binding.emplace(binding.profile_sha256, &binding);
  }
  // Points at profiles owned by the selector, so the selector must stay in place until the last
  // lookup.
  std::map<std::string, const ExecutionProfileV1*> profiles;
  for (const ExecutionProfileV1& profile : selector.profiles()) {
    profiles.emplace(profile.profile_sha256(), &profile);
  }
  std::set<std::string> bound_digests;
  for (const auto& [digest, binding] : by_binding) bound_digests.insert(digest);
  std::set<std::string> profile_digests;
  for (const auto& [digest, profile] : profiles) profile_digests.insert(digest);
  // Demands exactly one binding per profile. With profiles A and B, the binding A alone is
  // incomplete; A, A, B has matching digest sets but gives 2 map entries for 3 bindings, which is
  // ambiguous.
  if (by_binding.size() != bindings.size() || bound_digests != profile_digests) {
    fail("inference profile bindings are incomplete or ambiguous");
  }

  {
    // Gathers what is bound, what the profiles use and what the catalog approves. Sets are used
    // because several profiles may share a model, pack or kernel.
    std::set<ModelKey> bound_models;
    std::set<std::string> bound_artifacts;
    for (const InferenceModelBindingV1& model : models) {
      bound_models.insert({model.artifact_id, model.revision});
      bound_artifacts.insert(model.artifact_id);
    }
    std::set<ModelKey> profile_models;
    std::set<std::string> profile_runtimes;
    std::set<std::string> profile_kernels;
    for (const ExecutionProfileV1& profile : selector.profiles()) {
      const ExecutionProfileV1::Fields& f = profile.fields();
      profile_models.insert({f.model_artifact_sha256, f.model_revision});
      profile_runtimes.insert(f.runtime_pack_sha256);
      profile_kernels.insert(f.kernel_sha256);
    }
    std::set<std::string> catalog_models;
    for (const auto& model : catalog.models) catalog_models.insert(model.artifact_sha256);
    std::set<std::string> catalog_runtimes;
    for (const auto& runtime : catalog.runtimes)
      catalog_runtimes.insert(runtime.runtime_pack_sha256);
    std::set<std::string> catalog_kernels;
    for (const auto& kernel : catalog.kernels) catalog_kernels.insert(kernel.kernel_sha256);
    const std::set<std::string> packed(pack_digests.begin(), pack_digests.end());
    // Equality works in both directions: a profile cannot name something unbound, and an approved
    // kernel that no profile uses is refused too. Models are compared with the profiles by
    // artifact and revision, but with the catalog by artifact alone.
    if (bound_models != profile_models || bound_artifacts != catalog_models ||
        packed != profile_runtimes || packed != catalog_runtimes ||
        profile_kernels != catalog_kernels) {
      fail("inference authority has missing or unused bindings");
    }
  }

  const compute_inference_adapter::WorkloadPolicyV1& workload = policy.workload(WORKLOAD);
  for (const ExecutionProfileV1& profile : selector.profiles()) {
    const ExecutionProfileV1::Fields& f = profile.fields();
    // The at() lookups for model and pack find their keys because the sets compared above were
    // equal.
    const InferenceModelBindingV1& model =
        *by_model.at({f.model_artifact_sha256, f.model_revision});
    const engine_pack::EnginePackManifestV0& pack = *by_pack.at(f.runtime_pack_sha256);
    const compute_inference_adapter::ApprovedKernelV1& kernel = catalog.kernel(f.kernel_sha256);
    const Json& artifact = artifacts.at({model.artifact_id, model.revision});
    const compute_inference_adapter::ApprovedModelV1& approved = catalog.model(model.artifact_id);
    const std::optional<std::int64_t> training_context =
        member(member(artifact, "gguf"), "training_context").to_int64();
    const std::int64_t context_tokens = f.resources.context_tokens;
    // The context must fit both the model's training context and the workload policy: 8192 tokens
    // fail against a training context of 4096 even if the policy allows 16384. An unreadable
    // training context is tested before it is dereferenced and makes the profile unfit. The
    // license must be the one in the model binding, not just any allowed one.
    const bool capable =
        selector.approved(profile) && f.license_spdx == model.license_spdx &&
        kernel.kernel_id == workload.kernel_id &&
        kernel.kernel_revision == workload.kernel_revision && kernel.workload_id == WORKLOAD &&
        training_context && context_tokens <= *training_context &&
        context_tokens <= workload.maximum_context_tokens &&
        f.output_tokens <= workload.maximum_output_tokens && approved.maximum_input_tokens >= 1 &&
        approved.maximum_input_tokens <= workload.maximum_input_tokens;
    if (!capable) fail("inference profile does not match approved capabilities");

    // Rebuilds the execution plan from the profile's own fields, as input for the recipe digest
    // computed below.
    const planning::AutoExecutionPlanV0 plan{.context_tokens = context_tokens,
                                             .output_tokens = f.output_tokens,
                                             .output_reserve_band = output_band(f.output_tokens),
                                             .placement_profile = f.placement_profile};
    const Json worker_facts(
        base::JsonObject{{"adapter_version", Json(engine_pack::ADAPTER_VERSION)},
                         {"worker_sha256", Json(pack.worker.sha256)},
                         {"engine_pack_sha256", Json(f.runtime_pack_sha256)},
                         {"upstream_revision", Json(engine_pack::LLAMA_UPSTREAM_REVISION)}});
    // The digest is computed anew from the artifact, the worker facts, the plan and the bound
    // sampling profile, and must equal the one the profile states. That is how a profile is tied
    // to one engine build and one sampler. The binding exists because bound and profile digests
    // were found equal.
    const std::string recipe = selection::local_execution_recipe_sha256(
        model.artifact_id, worker_facts, plan.to_worker_dict(),
        by_binding.at(profile.profile_sha256())->sampling_profile);
    if (recipe != f.recipe_sha256) fail("inference recipe does not bind its engine and sampler");
  }

  // Declared outside the loop so that a receipt counts once for the whole document, not once per
  // calibration.
  std::set<std::string> receipts;
  std::set<std::string> calibrated;
  for (const selection::TaskCalibrationV1& calibration : selector.calibrations()) {
    const selection::TaskCalibrationV1::Fields& c = calibration.fields();
    // Uses find, not at(), because calibrations have not been compared with the profiles yet and
    // may name an unknown one.
    const auto found = profiles.find(c.profile_sha256);
    if (found == profiles.end() || !contains(found->second->fields().families, c.family) ||
        !contains(found->second->fields().languages, c.language)) {
      fail("inference calibration has no matching profile coverage");
    }
    calibrated.insert(c.profile_sha256);
    for (const selection::CalibrationSampleV1& sample : c.samples) {
      // insert reports false in second when the receipt is already present, so the test and the
      // recording are one step.
      if (!receipts.insert(sample.fields().receipt_sha256).second) {
        fail("inference calibration reuses a measurement receipt");
      }
    }
  }
  // Each calibrated digest was found among the profiles, so a difference here can only mean a
  // profile without any calibration.
  if (calibrated != profile_digests) fail("inference authority has an uncalibrated profile");

  // Digest and document come from the raw bytes, not from the parsed value. The moves come last
  // because the maps above point into selector, models, packs and bindings.
  return InferenceAuthorityV1(
      InferenceAuthorityV1::Fields{.sha256 = format::sha256_bytes(raw),
                                   .document = std::string(raw),
                                   .selector = std::move(selector),
                                   .model_bindings = std::move(models),
                                   .engine_packs = std::move(packs),
                                   .profile_bindings = std::move(bindings),
                                   .codec_programs = std::move(cpu.programs),
                                   .codec_profiles = std::move(cpu.envelopes),
                                   .compute_result_profiles = std::move(result_profiles)});
}

// ---- Loading and preparing ----------------------------------------------------------------------

namespace {

// Every failure of a document, whatever reader found it, reaches the caller as one error with the
// specific failure nested as its cause; failures of other kinds (memory, programming errors)
// pass unchanged.
template <class Step>
auto typed(Step&& step) -> decltype(step()) {
  // throw_with_nested attaches the exception being handled, so this lambda only does its job when
  // called from inside a catch block.
  const auto rethrow = [] {
    std::throw_with_nested(InferenceContractError("invalid typed inference authority"));
  };
  try {
    return step();
  } catch (const std::invalid_argument&) {  // contract, adapter and member-type errors
    rethrow();
  } catch (const std::out_of_range&) {  // a missing member
    rethrow();
  } catch (const std::overflow_error&) {
    rethrow();
  } catch (const base::JsonParseError&) {  // invalid UTF-8, syntax, nesting beyond the parser
    rethrow();
  }
  // Each handler throws, but the lambda is not marked noreturn, so this line keeps the function
  // from running off its end without a value.
  throw std::logic_error("unreachable");
}

// Python's reader: the last of repeated members wins (so such bytes fail as not canonical), the
// non-finite literals are read (and refused by the value rules).
base::JsonReadOptions document_read_options() {
  base::JsonReadOptions options = base::JsonReadOptions::lenient();
  // Gives the parser the same byte limit that both entry points check themselves.
  options.max_bytes = MAX_DOCUMENT_BYTES;
  return options;
}

}  // namespace

InferenceAuthorityV1 load_inference_authority(std::string_view raw,
                                              const std::optional<std::string>& approved_sha256) {
  return typed([&] {
    // An absent digest is passed on as JSON null, so the same reader judges it as it would a
    // malformed one.
    const std::string approved = contracts::detail::sha256(
        approved_sha256 ? Json(*approved_sha256) : Json(), "approved inference authority digest");
    // Bytes that are not approved are never decoded.
    if (raw.empty() || raw.size() > MAX_DOCUMENT_BYTES || format::sha256_bytes(raw) != approved) {
      fail("inference authority bytes are not approved");
    }
    const Json payload = base::parse_json(raw, document_read_options());
    // Depth, integer range and the ban on floats are settled before the value is written out again
    // or assembled.
    detail::bounded_json(payload);
    // Two byte strings that parse to the same value cannot both pass, so an authority has a single
    // accepted encoding and therefore a single digest.
    if (format::canonical_json(payload) != raw) {
      fail("inference authority must use exact canonical UTF-8");
    }
    return build_inference_authority(raw, payload);
  });
}

// Needs no approved digest, since it produces the bytes to which one can be given. The limits are
// tested before and after writing: first the shape of the value, then the length of its canonical
// form.
std::string prepare_inference_authority(const Json& payload) {
  return typed([&] {
    detail::bounded_json(payload);
    std::string raw = format::canonical_json(payload);
    if (raw.empty() || raw.size() > MAX_DOCUMENT_BYTES) {
      fail("inference authority exceeds its byte limit");
    }
    // The assembly judges the value read back from the bytes, never the caller's.
    build_inference_authority(raw, base::parse_json(raw, document_read_options()));
    // The record assembled above is dropped; what counts is that the assembly did not throw for
    // these bytes.
    return raw;
  });
}

}  // namespace vellox::inference::authority
