/*
 * Reads, writes and checks execution specs. Each record's read turns JSON into a plain struct and
 * yields nothing when a field does not fit, while to_json writes the same keys back.
 * parse_execution_spec_kind drives the reading: it parses the bytes into an ExecutionSpecDocument,
 * tests its values against each other and the caller's clock, then moves them into a
 * CommonComputeExecutionSpec. That result is built only after the last check, so a failure leaves
 * no half-checked spec behind. Nothing is kept between calls.
 */
#include <limits>

#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_runtime {
namespace {

using detail::read_enum;
using detail::read_list;
using detail::read_optional;
using detail::read_optional_text;
using detail::read_record;
using detail::read_records;
using detail::read_text;
using detail::read_u64;
using detail::RecordFields;

// Position matters: ExecutionSpecDocument::read fetches fields by index into this list, so
// workload_binding must stay at 18 and workload_binding_sha256 at 19. A key inserted in the middle
// shifts the later indexes, and two neighbouring text fields could then swap without a type error.
constexpr std::string_view SPEC_KEYS[] = {"artifact_ref_sha256",
                                          "created_unix",
                                          "execution_spec_id",
                                          "expires_unix",
                                          "format",
                                          "input_manifest",
                                          "job_id",
                                          "limits",
                                          "model_profile_sha256",
                                          "network_policy",
                                          "output_contract",
                                          "pipeline_revision_sha256",
                                          "product_namespace",
                                          "requester_device_key_fingerprint",
                                          "requester_transport",
                                          "runner",
                                          "schema_version",
                                          "workload_kind",
                                          "workload_binding",
                                          "workload_binding_sha256"};
constexpr std::string_view MANIFEST_KEYS[] = {"objects", "root_sha256"};
constexpr std::string_view LIMITS_KEYS[] = {"maximum_output_bytes", "maximum_runtime_seconds",
                                            "maximum_workspace_bytes"};
constexpr std::string_view CONTRACT_KEYS[] = {"contract_sha256", "required_roles"};
constexpr std::string_view TRANSPORT_KEYS[] = {"key_fingerprint", "public_key"};
constexpr std::string_view RUNNER_KEYS[] = {"id", "revision_sha256"};

// Tolerance for a requester whose clock runs ahead of this machine's. It applies to the creation
// time only; expiry is compared with the clock exactly.
constexpr std::uint64_t MAX_CLOCK_SKEW_SECONDS = 60;
constexpr std::uint64_t MAX_SPEC_WINDOW_SECONDS = 86400;
constexpr std::uint64_t MAX_JOB_BYTES = 274877906944;           // 256 GiB
constexpr std::uint64_t MAX_ORIGINAL_OUTPUT_BYTES = 134217728;  // 128 MiB
constexpr std::uint64_t MAX_RUNTIME_SECONDS = 86400;
constexpr std::size_t MAX_OUTPUT_ROLES = 8;

// The one required-role list accepted once custody is asked for. It is compared element by element
// with a list that has already passed the strictly increasing check, so the entries here must
// follow the order of the enum values or no spec could satisfy both.
constexpr CommonComputeOutputRole COMPLETE_ROLES[] = {
    CommonComputeOutputRole::LocalizationAudioSegment, CommonComputeOutputRole::LocalizationIndex,
    CommonComputeOutputRole::LocalizationNaturalCustody, CommonComputeOutputRole::ResultMetadata};

bool holds(std::span<const CommonComputeOutputRole> roles, CommonComputeOutputRole role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Fixes read_enum to the role type, so that it can be handed to read_list as the reader of one
// element.
bool read_role(const base::Json* value, CommonComputeOutputRole& out) {
  return read_enum(value, out);
}

// Element reader for read_optional, which lets the binding stay unset in a document of schema
// version 1.
bool read_binding(const base::Json* value, QuarnNaturalPerformanceWorkloadBinding& out) {
  return read_record(value, out);
}

}  // namespace

std::optional<InputManifest> InputManifest::read(const base::Json& value) {
  const auto f = RecordFields::open(value, MANIFEST_KEYS);
  InputManifest m;
  // The test of f comes first because the later operands dereference it; short-circuiting keeps a
  // failed open from being read. The other read methods here rely on the same order, and a failure
  // at any field drops the partly filled record.
  if (!f || !read_records((*f)[0], m.objects) || !read_text((*f)[1], m.root_sha256))
    return std::nullopt;
  return m;
}

base::Json InputManifest::to_json() const {
  return base::JsonObject{{"objects", detail::records_json(objects)}, {"root_sha256", root_sha256}};
}

std::optional<ExecutionLimits> ExecutionLimits::read(const base::Json& value) {
  const auto f = RecordFields::open(value, LIMITS_KEYS);
  ExecutionLimits l;
  if (!f || !read_u64((*f)[0], l.maximum_output_bytes) ||
      !read_u64((*f)[1], l.maximum_runtime_seconds) ||
      !read_u64((*f)[2], l.maximum_workspace_bytes))
    return std::nullopt;
  return l;
}

base::Json ExecutionLimits::to_json() const {
  return base::JsonObject{{"maximum_output_bytes", maximum_output_bytes},
                          {"maximum_runtime_seconds", maximum_runtime_seconds},
                          {"maximum_workspace_bytes", maximum_workspace_bytes}};
}

std::optional<OutputContract> OutputContract::read(const base::Json& value) {
  const auto f = RecordFields::open(value, CONTRACT_KEYS);
  OutputContract c;
  if (!f || !read_text((*f)[0], c.contract_sha256) ||
      !read_list((*f)[1], c.required_roles, read_role))
    return std::nullopt;
  return c;
}

base::Json OutputContract::to_json() const {
  base::JsonArray roles;
  // Roles keep their list order when written, which matters because a spec's required roles are
  // accepted only in increasing order.
  for (const CommonComputeOutputRole role : required_roles) roles.push_back(wire_json(role));
  return base::JsonObject{{"contract_sha256", contract_sha256},
                          {"required_roles", base::Json(std::move(roles))}};
}

std::optional<RequesterTransport> RequesterTransport::read(const base::Json& value) {
  const auto f = RecordFields::open(value, TRANSPORT_KEYS);
  RequesterTransport t;
  if (!f || !read_text((*f)[0], t.key_fingerprint) || !read_text((*f)[1], t.public_key))
    return std::nullopt;
  return t;
}

base::Json RequesterTransport::to_json() const {
  return base::JsonObject{{"key_fingerprint", key_fingerprint}, {"public_key", public_key}};
}

std::optional<RunnerBinding> RunnerBinding::read(const base::Json& value) {
  const auto f = RecordFields::open(value, RUNNER_KEYS);
  RunnerBinding r;
  if (!f || !read_text((*f)[0], r.id) || !read_text((*f)[1], r.revision_sha256))
    return std::nullopt;
  return r;
}

base::Json RunnerBinding::to_json() const {
  return base::JsonObject{{"id", id}, {"revision_sha256", revision_sha256}};
}

std::optional<ExecutionSpecDocument> ExecutionSpecDocument::read(const base::Json& value) {
  const auto f = RecordFields::open(value, SPEC_KEYS);
  ExecutionSpecDocument d;
  // Settles shape and types only. A wrong format string, an expired time or an unsupported schema
  // version still reads successfully here and is refused later by parse_execution_spec_kind.
  if (!f || !read_text((*f)[0], d.artifact_ref_sha256) || !read_u64((*f)[1], d.created_unix) ||
      !read_text((*f)[2], d.execution_spec_id) || !read_u64((*f)[3], d.expires_unix) ||
      !read_text((*f)[4], d.format) || !read_record((*f)[5], d.input_manifest) ||
      !read_text((*f)[6], d.job_id) || !read_record((*f)[7], d.limits) ||
      !read_text((*f)[8], d.model_profile_sha256) || !read_text((*f)[9], d.network_policy) ||
      !read_record((*f)[10], d.output_contract) ||
      !read_text((*f)[11], d.pipeline_revision_sha256) ||
      !read_enum((*f)[12], d.product_namespace) ||
      !read_text((*f)[13], d.requester_device_key_fingerprint) ||
      !read_record((*f)[14], d.requester_transport) || !read_record((*f)[15], d.runner) ||
      !read_u64((*f)[16], d.schema_version) || !read_enum((*f)[17], d.workload_kind) ||
      !read_optional((*f)[18], d.workload_binding, read_binding) ||
      !read_optional_text((*f)[19], d.workload_binding_sha256))
    return std::nullopt;
  return d;
}

base::Json ExecutionSpecDocument::to_json() const {
  // The keys written here have to match SPEC_KEYS. A new member needs an entry in both places and
  // a matching index in read.
  return base::JsonObject{
      {"artifact_ref_sha256", artifact_ref_sha256},
      {"created_unix", created_unix},
      {"execution_spec_id", execution_spec_id},
      {"expires_unix", expires_unix},
      {"format", format},
      {"input_manifest", input_manifest.to_json()},
      {"job_id", job_id},
      {"limits", limits.to_json()},
      {"model_profile_sha256", model_profile_sha256},
      {"network_policy", network_policy},
      {"output_contract", output_contract.to_json()},
      {"pipeline_revision_sha256", pipeline_revision_sha256},
      {"product_namespace", wire_json(product_namespace)},
      {"requester_device_key_fingerprint", requester_device_key_fingerprint},
      {"requester_transport", requester_transport.to_json()},
      {"runner", runner.to_json()},
      {"schema_version", schema_version},
      {"workload_kind", wire_json(workload_kind)},
      {"workload_binding", workload_binding ? workload_binding->to_json() : base::Json(nullptr)},
      {"workload_binding_sha256", detail::optional_json(workload_binding_sha256)}};
}

void validate_output_roles(CommonComputeProduct product,
                           std::span<const CommonComputeOutputRole> roles) {
  constexpr auto invalid = CommonComputeRuntimeError::InvalidExecutionSpec;
  if (roles.empty() || roles.size() > MAX_OUTPUT_ROLES) fail(invalid);
  // Strict order also rules out duplicates, so a required list names a role at most once, however
  // many objects of that role a batch later delivers.
  if (!strictly_increasing(roles)) fail(invalid);
  for (const CommonComputeOutputRole role : roles) {
    if (!output_role_admitted(product, role)) fail(invalid);
  }
}

bool complete_batch_output_roles_valid(const CommonComputeExecutionSpec& spec,
                                       std::span<const CommonComputeOutputRole> roles) {
  // A unit binding is exempt, as is a spec with no binding. Past this line the form is a batch or
  // an original-compute binding, so when batch() is null original_compute() can be dereferenced.
  if (!spec.workload_binding || spec.workload_binding->unit() != nullptr) return true;
  const std::uint64_t n = spec.workload_binding->batch() != nullptr
                              ? spec.workload_binding->batch()->units.size()
                              : spec.workload_binding->original_compute()->units.size();
  // One slot per wire name, indexed by the enum's numeric value. This holds only while each
  // enumerator has its own entry in WireValues.
  std::uint64_t counts[std::size(WireValues<CommonComputeOutputRole>::values)] = {};
  for (const CommonComputeOutputRole role : roles) ++counts[static_cast<std::size_t>(role)];
  using R = CommonComputeOutputRole;
  auto count = [&](R role) { return counts[static_cast<std::size_t>(role)]; };
  // Order is not looked at, only totals. With n = 3 the list must hold 3 audio segments, 3
  // indexes, 3 custody objects and 1 metadata object, ten entries in all; a second metadata object
  // or a single text segment makes it false.
  return count(R::LocalizationAudioSegment) == n && count(R::LocalizationIndex) == n &&
         count(R::LocalizationNaturalCustody) == n && count(R::ResultMetadata) == 1 &&
         count(R::InferenceOutput) == 0 && count(R::LocalizationTextSegment) == 0;
}

// The checks run in sequence and the first broken rule decides the error thrown. Several later
// steps rely on earlier ones, such as the binding being present before it is hashed, so reordering
// them can change the reported error or dereference an empty optional.
CommonComputeExecutionSpec parse_execution_spec_kind(std::string_view bytes, std::uint64_t now_unix,
                                                     bool original_compute) {
  constexpr auto invalid = CommonComputeRuntimeError::InvalidExecutionSpec;
  ExecutionSpecDocument d =
      parse_canonical_document<ExecutionSpecDocument>(bytes, MAX_EXECUTION_SPEC_BYTES);

  if (d.format != EXECUTION_SPEC_FORMAT) fail(invalid);
  if (original_compute ? d.schema_version != 3 : (d.schema_version != 1 && d.schema_version != 2))
    fail(invalid);
  if (d.network_policy != "object-grants-only") fail(invalid);
  // The workload kind determines both the product and the runner id. The document repeats them,
  // and a disagreement is refused rather than resolved in favour of either; of the runner's
  // fields, only its revision is left to vary.
  if (product_of(d.workload_kind) != d.product_namespace) fail(invalid);
  if (d.runner.id != runner_id(d.workload_kind)) fail(invalid);
  // Only the form of these digests is tested, since nothing here recomputes them. The transport
  // key fingerprint, the input root and the binding digest are absent from the list because they
  // are compared with computed values further down.
  for (const std::string* digest :
       {&d.runner.revision_sha256, &d.artifact_ref_sha256, &d.pipeline_revision_sha256,
        &d.model_profile_sha256, &d.requester_device_key_fingerprint,
        &d.output_contract.contract_sha256}) {
    if (!is_digest_text(*digest)) fail(invalid);
  }
  if (!valid_uuid(d.execution_spec_id) || !valid_uuid(d.job_id)) fail(invalid);

  std::uint64_t latest_created = 0;
  // Saturates when the sum would wrap, as a wrapped limit would be tiny and refuse valid specs.
  // With now_unix = 1000 the limit is 1060: a spec created at 1060 passes and one created at 1061
  // fails.
  if (base::add_overflows(now_unix, MAX_CLOCK_SKEW_SECONDS, latest_created))
    latest_created = std::numeric_limits<std::uint64_t>::max();
  if (d.created_unix < 1 || d.created_unix > MAX_CANONICAL_INTEGER ||
      d.created_unix > latest_created)
    fail(invalid);
  // Expiry must be later than creation before the subtraction, which would otherwise wrap on
  // unsigned values. The window includes its end: created at 1000, a spec may expire at 87400 but
  // not at 87401. One that expires exactly at now_unix is already refused.
  if (d.expires_unix <= now_unix || d.expires_unix <= d.created_unix ||
      d.expires_unix > MAX_CANONICAL_INTEGER ||
      d.expires_unix - d.created_unix > MAX_SPEC_WINDOW_SECONDS)
    fail(invalid);

  const ExecutionLimits& limits = d.limits;
  if (limits.maximum_output_bytes < 1 || limits.maximum_output_bytes > MAX_JOB_BYTES ||
      limits.maximum_workspace_bytes < 1 || limits.maximum_workspace_bytes > MAX_JOB_BYTES ||
      limits.maximum_runtime_seconds < 1 || limits.maximum_runtime_seconds > MAX_RUNTIME_SECONDS)
    fail(invalid);

  const bool quarn_localization = d.workload_kind == CommonComputeWorkload::QuarnLocalization &&
                                  d.product_namespace == CommonComputeProduct::Quarn;
  if (d.schema_version == 1) {
    // Version 1 has no binding, so even a lone digest is refused. Versions 2 and 3 need both the
    // binding and its digest.
    if (d.workload_binding || d.workload_binding_sha256) fail(invalid);
  } else {
    if (!d.workload_binding || !d.workload_binding_sha256 ||
        !is_digest_text(*d.workload_binding_sha256) || !quarn_localization ||
        !d.workload_binding->validate())
      fail(invalid);
    // Works in both directions: version 3 must hold the original-compute form, and version 2 must
    // hold a unit or a batch.
    if ((d.workload_binding->original_compute() != nullptr) != (d.schema_version == 3))
      fail(invalid);
    // Hashes the binding as written back from the parsed form, which ties the declared digest to
    // the values actually used below. It runs after validate(), so only a well-formed binding is
    // hashed.
    if (d.workload_binding->document_sha256() != *d.workload_binding_sha256) fail(invalid);
  }

  const std::optional<std::array<std::uint8_t, 32>> transport_key =
      exact_base64url<32>(d.requester_transport.public_key);
  // The fingerprint is the hex SHA-256 of the 32 decoded key bytes, not of the base64url text.
  if (!transport_key ||
      sha256_hex(base::ByteView(*transport_key)) != d.requester_transport.key_fingerprint)
    fail(invalid);

  const std::vector<CommonComputeEncryptedInput>& objects = d.input_manifest.objects;
  validate_inputs(d.product_namespace, objects);

  const std::span<const CommonComputeOutputRole> required = d.output_contract.required_roles;
  constexpr auto custody = CommonComputeOutputRole::LocalizationNaturalCustody;
  if (const auto* original_binding =
          d.workload_binding ? d.workload_binding->original_compute() : nullptr) {
    // The input set must also agree with the binding, beyond the general input rules applied just
    // above.
    original_binding->validate_inputs(objects);
    // Original-compute jobs have a lower output ceiling than the general one: 134217728 bytes
    // passes, one more fails. Requiring custody here also forces the full COMPLETE_ROLES list
    // through the check below.
    if (limits.maximum_output_bytes > MAX_ORIGINAL_OUTPUT_BYTES || !holds(required, custody))
      fail(invalid);
  }

  // Recomputed from the listed objects, so a changed list cannot keep its old root. A mismatch has
  // its own error, distinct from a broken spec rule.
  const std::string root = input_root(objects);
  if (root != d.input_manifest.root_sha256) fail(CommonComputeRuntimeError::InvalidInputRoot);

  validate_output_roles(d.product_namespace, required);
  // A batch must ask for custody, while a unit binding may leave it out.
  if (d.workload_binding && d.workload_binding->batch() != nullptr && !holds(required, custody))
    fail(invalid);
  // Custody is all or nothing: asking for it demands exactly the four complete roles and a version
  // that carries a binding. A version 1 spec that lists custody is therefore refused.
  if (holds(required, custody)) {
    if (!std::equal(required.begin(), required.end(), std::begin(COMPLETE_ROLES),
                    std::end(COMPLETE_ROLES)) ||
        (d.schema_version != 2 && d.schema_version != 3))
      fail(invalid);
  }

  // The workspace must hold all decrypted inputs plus the largest permitted output at once. Inputs
  // of 100 and 200 bytes with a maximum output of 50 need maximum_workspace_bytes of at least 350.
  // Sums go through add_size so that a failed addition ends in a refusal.
  std::uint64_t workspace = 0;
  for (const CommonComputeEncryptedInput& input : objects) {
    if (!detail::add_size(workspace, input.plaintext_bytes)) fail(invalid);
  }
  if (!detail::add_size(workspace, limits.maximum_output_bytes) ||
      workspace > limits.maximum_workspace_bytes)
    fail(invalid);

  // From here d is emptied by moves. The names objects and required refer into its vectors, so any
  // new check that uses them belongs above this line; root and transport_key hold their own values
  // and stay usable.
  CommonComputeExecutionSpec spec;
  spec.artifact_ref_sha256 = std::move(d.artifact_ref_sha256);
  spec.execution_spec_sha256 = sha256_hex(bytes);
  spec.execution_spec_id = std::move(d.execution_spec_id);
  spec.inputs = std::move(d.input_manifest.objects);
  spec.input_root_sha256 = root;
  spec.job_id = std::move(d.job_id);
  spec.model_profile_sha256 = std::move(d.model_profile_sha256);
  spec.output_contract_sha256 = std::move(d.output_contract.contract_sha256);
  spec.pipeline_revision_sha256 = std::move(d.pipeline_revision_sha256);
  spec.requester_device_key_fingerprint = std::move(d.requester_device_key_fingerprint);
  spec.requester_transport_key_fingerprint = std::move(d.requester_transport.key_fingerprint);
  spec.required_output_roles = std::move(d.output_contract.required_roles);
  spec.runner = std::move(d.runner);
  spec.workload_binding_sha256 = std::move(d.workload_binding_sha256);
  spec.workload_binding = std::move(d.workload_binding);
  spec.created_unix = d.created_unix;
  spec.expires_unix = d.expires_unix;
  spec.limits = limits;
  spec.requester_transport_public_key = *transport_key;
  spec.schema_version = d.schema_version;
  spec.product_namespace = d.product_namespace;
  spec.workload_kind = d.workload_kind;
  return spec;
}

}  // namespace vellox_razod_agent::common_compute_runtime
