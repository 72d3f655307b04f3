// Valid common compute documents for tests, built as JSON values that a test edits before it
// writes them canonically: one job of each kind, its provider assignment and a work partition.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/original_partition.hpp"

namespace vellox_razod_agent::common_compute_runtime::testing {

// A fixed clock keeps the documents, and so their digests, the same on every run. Code under test
// must be given this time and not the real one.
inline constexpr std::uint64_t NOW = 1800000000;
inline constexpr std::uint64_t CREATED = NOW - 10;
// CREATED is 1799999990 and this is 1800086390, so NOW falls ten seconds into the spec's lifetime
// of one day.
inline constexpr std::uint64_t EXPIRES = CREATED + 86400;
// The ids are lower-case version 4 UUIDs, a form recipient_set_sha256 insists on for the job and
// the lease.
inline constexpr std::string_view JOB_ID = "3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a69";
inline constexpr std::string_view LEASE_ID = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
inline constexpr std::string_view SPEC_ID = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
// Must not be zero, which recipient_set_sha256 refuses.
inline constexpr std::uint64_t LEASE_GENERATION = 7;

// The error `action` fails with; nothing when it succeeds.
inline std::optional<CommonComputeRuntimeError> error_of(const std::function<void()>& action) {
  // Only the runtime's own failure type is turned into a value. Any other exception passes through
  // and fails the test, so it cannot be mistaken for an expected refusal.
  try {
    action();
  } catch (const CommonComputeRuntimeFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// A digest text named by a label, so that documents read as what they hold.
inline std::string digest(std::string_view label) { return sha256_hex(label); }

// Unpadded base64url of `size` bytes counting up from `first`.
inline std::string counting_key(std::uint8_t first, std::size_t size = 32) {
  base::Bytes bytes(size);
  // The cast wraps past 255, so counting_key(254, 4) holds 254, 255, 0, 1. The default of 32 bytes
  // encodes to 43 characters, and the 12 bytes of a nonce to 16.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return base::base64url_encode(bytes);
}
// Hashes the decoded key bytes, not their base64url text, so the fingerprint belongs to the key
// and not to one way of writing it.
inline std::string key_fingerprint(std::string_view key) {
  const base::Bytes bytes = base::base64url_decode(key);
  return sha256_hex(base::ByteView(bytes));
}

// Builds one manifest object that agrees with itself: AES-GCM adds a 16-byte tag, so 100 bytes of
// plaintext are listed with 116 of ciphertext. Objects in one manifest need different nonce_byte
// values, since repeated nonces are refused; 1 and 2 give the distinct runs 1 to 12 and 2 to 13.
inline base::Json input_json(std::string object_id, std::uint64_t plaintext,
                             CommonComputeInputRole role, std::uint8_t nonce_byte,
                             std::string media_type = "application/octet-stream") {
  // Braced initializers are evaluated from left to right. The ciphertext digest therefore reads
  // object_id before the later entry moves it away, and must stay above that entry.
  return base::JsonObject{{"cipher", "aes-256-gcm"},
                          {"ciphertext_bytes", plaintext + 16},
                          {"ciphertext_sha256", digest("ciphertext " + object_id)},
                          {"media_type", std::move(media_type)},
                          {"nonce", counting_key(nonce_byte, 12)},
                          {"object_id", std::move(object_id)},
                          {"plaintext_bytes", plaintext},
                          {"role", wire_json(role)}};
}

// Every object must already have the shape that read accepts, because the result is dereferenced
// directly. A test of malformed objects has to call read itself.
inline std::vector<CommonComputeEncryptedInput> read_inputs(const base::JsonArray& objects) {
  std::vector<CommonComputeEncryptedInput> inputs;
  for (const base::Json& object : objects)
    inputs.push_back(*CommonComputeEncryptedInput::read(object));
  return inputs;
}

// Sorts the manifest's objects by id and sets its root to theirs, as a requester writes it.
inline void seal_manifest(base::Json& spec) {
  base::Json& manifest = spec["input_manifest"];
  base::JsonArray& objects = manifest["objects"].as_array();
  // validate_inputs requires strictly ascending ids. Plain text comparison gives that order, but
  // two equal ids stay side by side and are still refused later.
  std::sort(objects.begin(), objects.end(), [](const base::Json& a, const base::Json& b) {
    return a.at("object_id").as_string() < b.at("object_id").as_string();
  });
  // The root covers the objects in their order, so it is computed after the sort. A test that
  // edits an object afterwards has to seal again, unless a stale root is what it wants.
  manifest["root_sha256"] = input_root(read_inputs(manifest.at("objects").as_array()));
}

// Fields whose value contains the ordinal differ from unit to unit, such as the plan, seed and
// segment. The others are the same in every unit, which lets batch_json take the batch-wide values
// from any one of them.
inline base::Json unit_json(std::uint64_t ordinal, std::uint64_t cardinality) {
  const std::string n = std::to_string(ordinal);
  return base::JsonObject{
      {"action_kind", "dialogue-natural-performance-batch"},
      {"action_schema_revision", "quarn-localization-natural-performance-action-v3"},
      {"attempt_id", "attempt-" + n},
      {"attempt_number", 1},
      {"batch_identity_sha256", digest("batch identity")},
      {"cardinality", cardinality},
      {"execution_mode", "fresh-recipe-candidates"},
      {"frozen_pass_set_sha256", digest("frozen pass set")},
      {"input_state", "VOICE_AUTHORITY_BOUND"},
      {"job_set_sha256", digest("job set")},
      {"ordinal", ordinal},
      {"parent_attempt_id", nullptr},
      {"partition_sha256", digest("partition")},
      {"plan_sha256", digest("plan " + n)},
      {"policy_revision", "dialogue-natural-performance-v3"},
      {"policy_sha256", digest("policy")},
      {"residual_set_sha256", digest("residual set")},
      {"seed_domain", "seed-" + n},
      {"segment_id", digest("segment " + n)},
      {"source_plaintext_sha256", digest("source " + n)},
      {"text_authority_sha256", digest("text authority " + n)}};
}

inline base::Json batch_json(std::uint64_t units) {
  base::JsonArray list;
  // Ordinals run from 0 without gaps, and each unit carries the full count: for 3 units they are
  // 0, 1 and 2, each with cardinality 3.
  for (std::uint64_t i = 0; i < units; ++i) list.push_back(unit_json(i, units));
  // The batch starts as a copy of the first unit, so the fields they share cannot drift apart. At
  // least one unit is needed for this, and the copy must come before the list is moved into the
  // batch.
  base::Json batch = list.front();
  // These keys describe a single unit and have no place at batch level. A new per-unit field in
  // unit_json has to be added here as well, or the first unit's value stays on the batch.
  for (const char* key :
       {"attempt_id", "attempt_number", "ordinal", "parent_attempt_id", "plan_sha256",
        "seed_domain", "segment_id", "source_plaintext_sha256", "text_authority_sha256"})
    batch.as_object().erase(key);
  batch["binding_scope"] = "complete-batch";
  batch["cardinality"] = units;
  batch["units"] = base::Json(std::move(list));
  return batch;
}

// Describes units consecutive records out of total_records, starting at first_source. Each unit
// has two numbers: ordinal counts within the batch and source_ordinal within the whole source.
// With 10, 3 and 23 the ordinals 0, 1, 2 stand for source records 10, 11, 12.
inline base::Json original_binding_json(std::uint64_t first_source, std::uint64_t units,
                                        std::uint64_t total_records) {
  base::JsonArray list;
  for (std::uint64_t k = 0; k < units; ++k)
    list.push_back(base::JsonObject{{"ordinal", k},
                                    {"source_ordinal", first_source + k},
                                    {"request_sha256", digest("request " + std::to_string(k))}});
  // The "input batch" and "source coverage" labels occur again in partition_json, and spec_json
  // derives an object id from the first. Changing a label in one place makes the documents name
  // different digests.
  return base::JsonObject{
      {"format", "vellox-quarn-original-compute-binding-v1"},
      {"schema_version", 1},
      {"action_kind", "dialogue-original-audio-dub-batch"},
      {"action_schema_revision", "quarn-localization-original-audio-dub-action-v1"},
      {"binding_scope", "original-complete-batch"},
      {"input_state", "ORIGINAL_INPUTS_BOUND"},
      {"input_batch_sha256", digest("input batch")},
      {"original_text_policy_sha256", original::ORIGINAL_TEXT_POLICY_SHA256},
      {"natural_action_schema_revision", "quarn-localization-natural-performance-action-v3"},
      {"natural_policy_sha256", original::NATURAL_POLICY_SHA256},
      {"natural_execution_mode", "fresh-recipe-candidates"},
      {"recipe_revision", original::RECIPE_REVISION},
      {"recipe_sha256", original::RECIPE_SHA256},
      {"runtime_sha256", digest("runtime")},
      {"source_coverage_sha256", digest("source coverage")},
      {"total_record_count", total_records},
      {"cardinality", units},
      {"units", base::Json(std::move(list))}};
}

// The object id an original-compute batch names its input-batch object by.
inline std::string original_batch_object_id(const std::string& input_batch_sha256) {
  // The id follows from what the object is, not from a free label: the same batch digest gives the
  // same id every time. The media type and role hashed here must be those that spec_json gives the
  // object, or the id no longer describes it.
  return sha256_hex(
      canonical_json(base::JsonObject{{"media_type", original::ORIGINAL_INPUT_BATCH_MEDIA_TYPE},
                                      {"plaintext_sha256", input_batch_sha256},
                                      {"role", "context.metadata"}}));
}

// The kinds correspond to spec schema versions 1, 2 and 3 in this order.
enum class Job { Inference, QuarnBatch, OriginalDub };

// A valid spec of the given kind: text inference over two inputs, a complete batch of 3 units,
// or an original-compute batch of 3 records from record 10 of 23.
inline base::Json spec_json(Job job) {
  base::JsonArray objects;
  // Holds the fields common to all kinds. The requester's device label and transport key are the
  // ones that recipient() uses for the requester, so a spec and its assignment name the same
  // party. The two binding fields stay null for inference and are replaced for the other kinds.
  base::Json spec =
      base::JsonObject{{"artifact_ref_sha256", digest("artifact")},
                       {"created_unix", CREATED},
                       {"execution_spec_id", SPEC_ID},
                       {"expires_unix", EXPIRES},
                       {"format", "vellox-common-compute-execution-spec"},
                       {"job_id", JOB_ID},
                       {"limits", base::JsonObject{{"maximum_output_bytes", 1u << 20},
                                                   {"maximum_runtime_seconds", 3600},
                                                   {"maximum_workspace_bytes", 1u << 24}}},
                       {"model_profile_sha256", digest("model profile")},
                       {"network_policy", "object-grants-only"},
                       {"pipeline_revision_sha256", digest("pipeline")},
                       {"requester_device_key_fingerprint", digest("requester device")},
                       {"requester_transport",
                        base::JsonObject{{"key_fingerprint", key_fingerprint(counting_key(1))},
                                         {"public_key", counting_key(1)}}},
                       {"workload_binding", nullptr},
                       {"workload_binding_sha256", nullptr}};
  base::JsonArray roles;
  if (job == Job::Inference) {
    // The labels are hashed into ids, so the final order of the two objects follows their digests
    // and not the letters a and b.
    objects.push_back(
        input_json(digest("object a"), 100, CommonComputeInputRole::InferenceInput, 1));
    objects.push_back(
        input_json(digest("object b"), 200, CommonComputeInputRole::ContextMetadata, 2));
    spec["product_namespace"] = "ai";
    spec["workload_kind"] = "inference.text";
    spec["runner"] =
        base::JsonObject{{"id", "inference.text.v1"}, {"revision_sha256", digest("runner")}};
    spec["schema_version"] = 1;
    // Output roles are listed in rank order, with the inference output ahead of the result
    // metadata.
    roles = {"inference.output", "result.metadata"};
  } else {
    spec["product_namespace"] = "quarn";
    spec["workload_kind"] = "quarn.localization";
    spec["runner"] =
        base::JsonObject{{"id", "quarn.localization.v1"}, {"revision_sha256", digest("runner")}};
    roles = {"localization.audio.segment", "localization.index", "localization.natural.custody",
             "result.metadata"};
    base::Json binding;
    if (job == Job::QuarnBatch) {
      objects.push_back(
          input_json(digest("segment text"), 300, CommonComputeInputRole::SourceTextSegment, 3));
      binding = batch_json(3);
      spec["schema_version"] = 2;
    } else {
      // This object cannot use a label as its id: the id is derived from the "input batch" digest
      // that the binding also holds, which ties the encrypted object to the binding.
      objects.push_back(input_json(original_batch_object_id(digest("input batch")), 4000,
                                   CommonComputeInputRole::ContextMetadata, 4,
                                   std::string(original::ORIGINAL_INPUT_BATCH_MEDIA_TYPE)));
      objects.push_back(
          input_json(digest("source audio"), 50000, CommonComputeInputRole::SourceAudioSegment, 5));
      binding = original_binding_json(10, 3, 23);
      spec["schema_version"] = 3;
    }
    // The digest is taken from the parsed binding, not from the JSON text, so the binding must be
    // one that read accepts. It has to be computed before the next statement moves the binding
    // into the spec.
    spec["workload_binding_sha256"] =
        QuarnNaturalPerformanceWorkloadBinding::read(binding)->document_sha256();
    spec["workload_binding"] = std::move(binding);
  }
  // The root is only a placeholder until seal_manifest fills it in below.
  spec["input_manifest"] =
      base::JsonObject{{"objects", base::Json(std::move(objects))}, {"root_sha256", ""}};
  spec["output_contract"] = base::JsonObject{{"contract_sha256", digest("output contract")},
                                             {"required_roles", base::Json(std::move(roles))}};
  // Comes after the objects are in place, since it reorders them and hashes the result.
  seal_manifest(spec);
  return spec;
}

// The provider is known by fingerprints alone. Its transport fingerprint is the digest of a label,
// so no key in these helpers matches it.
inline CommonComputeProviderIdentity provider_identity() {
  return {.account_ref = digest("provider account"),
          .device_key_fingerprint = digest("provider device"),
          .transport_key_fingerprint = digest("provider transport")};
}

inline CommonComputeRecipient recipient(CommonComputeRecipientRole role) {
  const bool requester = role == CommonComputeRecipientRole::Requester;
  // The requester gets bytes 1 to 32 and the verifier 101 to 132, so the two never share a key or
  // a fingerprint.
  const std::string key = counting_key(requester ? 1 : 101);
  return {.account_ref = digest(requester ? "requester account" : "verifier account"),
          .device_key_fingerprint = digest(requester ? "requester device" : "verifier device"),
          .role = role,
          .transport_key_fingerprint = key_fingerprint(key),
          .transport_public_key = key};
}

// Recomputes the context's recipient-set digest from what it holds now.
inline void seal_context(base::Json& assignment) {
  // Call this again after changing the lease, the provider or a recipient in the context, or the
  // stored digest goes stale. The ids and generation must still be acceptable, because
  // recipient_set_sha256 fails on bad ones. Position decides the party: recipient 0 is the
  // requester and recipient 1 the verifier, and both must be present.
  base::Json& context = assignment["output_key_envelope_context"];
  const OutputKeyEnvelopeContext read = *OutputKeyEnvelopeContext::read(context);
  context["recipient_set_sha256"] =
      recipient_set_sha256(read.job_id, read.lease_id, read.lease_generation, read.provider,
                           read.recipients.at(0), read.recipients.at(1));
}

// A valid provider assignment carrying `spec` (a spec's JSON value).
inline base::Json assignment_json(const base::Json& spec) {
  // The same text is embedded, hashed and parsed, so the stated digest covers exactly the bytes of
  // the embedded document. Writing the spec again in another form would break that match.
  const std::string spec_text = canonical_json(spec);
  const std::string spec_sha256 = sha256_hex(spec_text);
  base::JsonArray grants;
  // One grant is made for each input object, in manifest order, repeating its id, ciphertext size
  // and digest. The grant digest covers the document with its final newline.
  for (const base::Json& object : spec.at("input_manifest").at("objects").as_array()) {
    const std::string document = "read grant for " + object.at("object_id").as_string() + "\n";
    grants.push_back(base::JsonObject{{"ciphertext_bytes", object.at("ciphertext_bytes")},
                                      {"ciphertext_sha256", object.at("ciphertext_sha256")},
                                      {"grant_document", document},
                                      {"grant_sha256", sha256_hex(document)},
                                      {"object_id", object.at("object_id")}});
  }
  // The spec has to parse at NOW, because the context takes its input root and output contract
  // digest from the result. To get an assignment with a broken spec, build a valid one first and
  // edit it afterwards. The last argument is true only for schema version 3, the original-compute
  // kind.
  const CommonComputeExecutionSpec parsed =
      parse_execution_spec_kind(spec_text, NOW, spec.at("schema_version").to_uint64() == 3u);
  // The assignment expires an hour after NOW, at 1800003600, well before the spec does at
  // 1800086390. The context is written with an empty recipient-set digest at first.
  base::Json assignment = base::JsonObject{
      {"accepted_measurement", CommonComputeMeasurement{1, 2, 3, 4}.to_json()},
      {"accepted_work_cu", 25},
      {"artifact_ref_sha256", spec.at("artifact_ref_sha256")},
      {"execution_spec_document", spec_text},
      {"execution_spec_sha256", spec_sha256},
      {"expires_unix", NOW + 3600},
      {"format", "vellox-common-compute-work-assignment"},
      {"input_key_envelope_document", "{\"input\":\"key envelope\"}\n"},
      {"input_key_envelope_request", nullptr},
      {"input_object_read_grants", base::Json(std::move(grants))},
      {"input_object_upload_grants", base::Json::array()},
      {"job_id", spec.at("job_id")},
      {"lease_generation", LEASE_GENERATION},
      {"lease_id", LEASE_ID},
      {"object_read_grants", base::Json::array()},
      {"output_key_envelope_context",
       OutputKeyEnvelopeContext{.execution_spec_sha256 = spec_sha256,
                                .format = "vellox-common-compute-output-key-envelope-context",
                                .input_root_sha256 = parsed.input_root_sha256,
                                .job_id = std::string(JOB_ID),
                                .lease_generation = LEASE_GENERATION,
                                .lease_id = std::string(LEASE_ID),
                                .output_contract_sha256 = parsed.output_contract_sha256,
                                .provider = provider_identity(),
                                .recipient_set_sha256 = "",
                                .recipients = {recipient(CommonComputeRecipientRole::Requester),
                                               recipient(CommonComputeRecipientRole::Verifier)},
                                .schema_version = 1}
           .to_json()},
      {"pipeline_revision_sha256", spec.at("pipeline_revision_sha256")},
      {"product_namespace", spec.at("product_namespace")},
      {"result_manifest_document", nullptr},
      {"result_sha256", nullptr},
      {"role", "provider"},
      {"runner_ready", true},
      {"schema_version", 1},
      {"state", "leased"},
      {"workload_kind", spec.at("workload_kind")}};
  // Fills in the digest left empty above, which needs the complete context.
  seal_context(assignment);
  return assignment;
}

// Batch 1 of 3 over 23 records (10, 3, 10), as an original audio dub bound to the
// OriginalDub spec.
inline base::Json partition_json(const base::Json& spec) {
  const std::string spec_text = canonical_json(spec);
  // Adds up the ciphertext sizes, tags included. For the OriginalDub spec that is 4016 + 50016 =
  // 54032.
  std::uint64_t encrypted = 0;
  for (const base::Json& object : spec.at("input_manifest").at("objects").as_array())
    encrypted += *object.at("ciphertext_bytes").to_uint64();
  // The record numbers fit the binding in the spec: batch 0 covers records 0 to 9, this batch 10
  // to 12, and the last 13 to 22. The spec and binding digests are taken from the spec as passed
  // in, so a test that edits the spec must build the partition again. Execution expires at the
  // same moment as the spec, CREATED plus 86400.
  return base::JsonObject{{"format", "vellox-common-compute-work-partition"},
                          {"schema_version", 3},
                          {"financial_scope", "parent-only"},
                          {"fulfillment_class", "executed_compute"},
                          {"parent_job_id", "5e4d3c2b-1a09-4f8e-b7d6-c5b4a3928170"},
                          {"job_id", JOB_ID},
                          {"reservation_id", "9c8b7a69-5847-4362-a514-0f1e2d3c4b5a"},
                          {"quote_id", "1a2b3c4d-5e6f-4a7b-9c8d-e9f0a1b2c3d4"},
                          {"authority_quote_id", digest("authority quote")},
                          {"work_plan_sha256", digest("work plan")},
                          {"summary_sha256", digest("summary")},
                          {"coverage_sha256", digest("source coverage")},
                          {"source_coverage_sha256", digest("source coverage")},
                          {"analysis_document_sha256", digest("analysis")},
                          {"batch_ordinal", 1},
                          {"first_record", 10},
                          {"record_count", 3},
                          {"total_record_count", 23},
                          {"total_batch_count", 3},
                          {"total_leaf_count", 23},
                          {"media_duration_ms", 60000},
                          {"encrypted_input_bytes", encrypted},
                          {"inputs_sha256", digest("inputs")},
                          {"workload_binding_sha256", spec.at("workload_binding_sha256")},
                          {"execution_spec_sha256", sha256_hex(spec_text)},
                          {"created_unix", CREATED},
                          {"original_expires_unix", CREATED + 3600},
                          {"execution_expires_unix", CREATED + 86400},
                          {"local_record_count", 0},
                          {"local_prefix_sha256", nullptr},
                          {"partition_kind", "original-audio-dub"},
                          {"original_input_batch_sha256", digest("input batch")}};
}

}  // namespace vellox_razod_agent::common_compute_runtime::testing
