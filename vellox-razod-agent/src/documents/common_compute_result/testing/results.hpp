// Valid result documents for tests, built as JSON values that a test edits before it writes them
// canonically: a result manifest for a job, and the result assignment that carries it for the
// requester or the verifier.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vellox-razod-agent/src/documents/common_compute_result/result_assignment.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace vellox_razod_agent::common_compute_result::testing {

using runtime::testing::counting_key;
using runtime::testing::digest;
using runtime::testing::JOB_ID;
using runtime::testing::LEASE_GENERATION;
using runtime::testing::LEASE_ID;
using runtime::testing::NOW;

// The run starts 5 seconds before the test clock and completes 2 seconds before it, so the start
// comes before the completion and neither lies in the future.
inline constexpr std::uint64_t STARTED = NOW - 5;
inline constexpr std::uint64_t COMPLETED = NOW - 2;

// The kind `action` fails with; nothing when it succeeds.
inline std::optional<CommonComputeExecutionError> kind_of(const std::function<void()>& action) {
  // Only CommonComputeExecutionFailure is turned into a kind. Any other exception leaves this
  // function and fails the test as unexpected, so it can't be mistaken for a refusal.
  try {
    action();
  } catch (const CommonComputeExecutionFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

// Describes an object without encrypting anything: the ciphertext digest is the digest of a label.
// Such an object is good for parsing and validation, but there are no bytes behind it to open.
inline base::Json result_object_json(std::string label, std::uint64_t plaintext,
                                     runtime::CommonComputeOutputRole role, std::uint8_t nonce_byte,
                                     const std::string& recipient_set_sha256) {
  // AES-GCM adds a 16-byte tag, so 64 plaintext bytes are listed as 80 ciphertext bytes and 32 as
  // 48. The nonce is asked for with 12, the usual GCM nonce length in bytes.
  return base::JsonObject{{"cipher", "aes-256-gcm"},
                          {"ciphertext_bytes", plaintext + 16},
                          {"ciphertext_sha256", digest("ciphertext " + label)},
                          {"media_type", "application/octet-stream"},
                          {"nonce", counting_key(nonce_byte, 12)},
                          {"object_id", digest(label)},
                          {"plaintext_bytes", plaintext},
                          {"recipient_set_sha256", recipient_set_sha256},
                          {"role", runtime::wire_json(role)}};
}

// Sorts the objects by id and sets the root over them.
inline void seal_objects(base::Json& manifest) {
  base::Json& output = manifest["output_manifest"];
  base::JsonArray& objects = output["objects"].as_array();
  // Sorting comes before the root, so that the root is computed over the same order the manifest
  // carries. The ids are digests of labels, so the order doesn't follow the order in which the
  // objects were added.
  std::sort(objects.begin(), objects.end(), [](const base::Json& a, const base::Json& b) {
    return a.at("object_id").as_string() < b.at("object_id").as_string();
  });
  std::vector<CommonComputeEncryptedResultObject> read;
  // Every object must still be readable at this point, because the result of read is dereferenced.
  // A test that wants a malformed object edits the manifest after sealing and then calls
  // reseal_assignment.
  for (const base::Json& object : objects)
    read.push_back(*CommonComputeEncryptedResultObject::read(object));
  output["root_sha256"] = output_root(read);
}

// Rewrites every envelope's `aad_sha256` for what the manifest and context hold now.
inline void seal_envelopes(base::Json& manifest, const runtime::CommonComputeExecutionSpec& spec,
                           const runtime::OutputKeyEnvelopeContext& context) {
  base::JsonArray& envelopes = manifest["output_key_envelopes"].as_array();
  // Envelope i belongs to recipient i. The loop stops at the shorter of the two lists, so a test
  // may add or remove envelopes, and one without a recipient keeps the digest it had.
  for (std::size_t i = 0; i < envelopes.size() && i < context.recipients.size(); ++i) {
    // The digest takes in the output root, so seal_objects has to run first. A later change to the
    // objects, the lease or a recipient leaves it stale until the envelopes are sealed again.
    envelopes[i]["aad_sha256"] = output_key_envelope_aad_sha256(
        envelopes[i].at("ephemeral_public_key").as_string(), spec, context.lease_id,
        context.lease_generation, manifest.at("output_manifest").at("root_sha256").as_string(),
        context.recipients[i]);
  }
}

// The digest of the authenticated data stays blank here because it depends on the root, which
// isn't known yet; seal_envelopes fills it in.
inline base::Json envelope_json(const runtime::CommonComputeRecipient& recipient,
                                std::uint8_t key_byte) {
  // Offsets keep the values of one envelope apart: key byte 11 gives 61 for the nonce and 111 for
  // the sealed key, and 21 gives 71 and 121. The sealed key is 48 bytes long, a 32-byte AES-256
  // key and its 16-byte tag.
  return base::JsonObject{
      {"aad_sha256", ""},
      {"algorithm", "x25519-hkdf-sha256-aes-256-gcm"},
      {"ephemeral_public_key", counting_key(key_byte)},
      {"nonce", counting_key(static_cast<std::uint8_t>(key_byte + 50), 12)},
      {"recipient_account_ref", recipient.account_ref},
      {"recipient_device_key_fingerprint", recipient.device_key_fingerprint},
      {"recipient_transport_key_fingerprint", recipient.transport_key_fingerprint},
      {"role", runtime::wire_json(recipient.role)},
      {"schema_version", 1},
      {"sealed_key", counting_key(static_cast<std::uint8_t>(key_byte + 100), 48)}};
}

// The provider's assignment of `spec` turned into its result assignment for `role`, with a
// valid manifest of two objects (an output and its metadata) for an inference spec.
struct ResultFixture {
  base::Json spec;
  // Parsed once in the constructor. Editing the JSON spec afterwards doesn't change it, and
  // sealing keeps using this one.
  runtime::CommonComputeExecutionSpec parsed;
  base::Json assignment;  // the result assignment, manifest text included
  base::Json manifest;    // the manifest as a value, sealed

  explicit ResultFixture(base::Json spec_value,
                         CommonComputeResultRole role = CommonComputeResultRole::Requester)
      : spec(std::move(spec_value)) {
    const std::string spec_text = runtime::canonical_json(spec);
    // The last argument is true for a spec of schema version 3 and false for the others, so one
    // fixture serves both kinds.
    parsed = runtime::parse_execution_spec_kind(spec_text, NOW,
                                                spec.at("schema_version").to_uint64() == 3u);
    // Starts as the provider's assignment, so the job, the lease, the recipients and the input
    // grants already agree with the spec; sealing then changes the members in which a result
    // assignment differs.
    assignment = runtime::testing::assignment_json(spec);
    const runtime::OutputKeyEnvelopeContext context =
        *runtime::OutputKeyEnvelopeContext::read(assignment.at("output_key_envelope_context"));
    // The two objects get different nonces, 1 and 2, because a manifest that repeats a nonce is
    // refused.
    base::JsonArray objects{
        result_object_json("output", 64, runtime::CommonComputeOutputRole::InferenceOutput, 1,
                           context.recipient_set_sha256),
        result_object_json("metadata", 32, runtime::CommonComputeOutputRole::ResultMetadata, 2,
                           context.recipient_set_sha256)};
    // The members are copied from the spec, the lease and the context, since the parser compares
    // them with those. The root and the envelope digests are placeholders until the seal at the
    // end.
    manifest = base::JsonObject{
        {"accepted_measurement", runtime::CommonComputeMeasurement{1, 2, 3, 4}.to_json()},
        {"completed_unix", COMPLETED},
        {"execution_spec_sha256", parsed.execution_spec_sha256},
        {"expires_unix", parsed.expires_unix},
        {"format", "vellox-common-compute-result-manifest"},
        {"input_root_sha256", parsed.input_root_sha256},
        {"job_id", parsed.job_id},
        {"lease_generation", LEASE_GENERATION},
        {"lease_id", LEASE_ID},
        {"output_contract_sha256", parsed.output_contract_sha256},
        {"output_key_envelopes", base::JsonArray{envelope_json(context.recipients[0], 11),
                                                 envelope_json(context.recipients[1], 21)}},
        {"output_manifest",
         base::JsonObject{{"objects", base::Json(std::move(objects))}, {"root_sha256", ""}}},
        {"pipeline_revision_sha256", parsed.pipeline_revision_sha256},
        {"provider_device_key_fingerprint", context.provider.device_key_fingerprint},
        {"runner_revision_sha256", parsed.runner.revision_sha256},
        {"schema_version", 1},
        {"started_unix", STARTED}};
    seal(role);
  }

  // Read from the assignment on each call, so sealing sees a test's edits to the context. The
  // context must still be there and readable: a test that nulls it can no longer call seal.
  runtime::OutputKeyEnvelopeContext context() const {
    return *runtime::OutputKeyEnvelopeContext::read(assignment.at("output_key_envelope_context"));
  }

  // Re-derives every digest of the manifest and assignment after a test's edit, and sets the
  // members that `role` asks for.
  void seal(CommonComputeResultRole role) {
    // The order matters, as each step feeds the next: the root goes into the envelope digests, and
    // both are part of the manifest text that the assignment carries and digests.
    seal_objects(manifest);
    seal_envelopes(manifest, parsed, context());
    reseal_assignment(role);
  }
  // Puts the manifest text as it stands into the assignment, without touching the manifest.
  void reseal_assignment(CommonComputeResultRole role) {
    // One string serves as both the carried document and the digest's input, so the two can't
    // differ.
    const std::string text = runtime::canonical_json(manifest);
    assignment["result_manifest_document"] = text;
    assignment["result_sha256"] = runtime::sha256_hex(text);
    // A result stays readable until its spec expires.
    assignment["expires_unix"] = parsed.expires_unix;
    // The provider's assignment says true here, while a result assignment must leave it null; even
    // false is refused.
    assignment["runner_ready"] = nullptr;
    assignment["state"] = "result_ready";
    assignment["role"] = std::string(role_text(role));
    base::JsonArray grants;
    for (const base::Json& object : manifest.at("output_manifest").at("objects").as_array()) {
      // The text ends in a line feed because a grant document without one is refused. The object
      // id in it makes each grant's text and digest different.
      const std::string grant = "result read grant " + object.at("object_id").as_string() + "\n";
      // Grants are made in the manifest's object order, as grant i has to match object i in id,
      // size and ciphertext digest.
      grants.push_back(base::JsonObject{{"ciphertext_bytes", object.at("ciphertext_bytes")},
                                        {"ciphertext_sha256", object.at("ciphertext_sha256")},
                                        {"grant_document", grant},
                                        {"grant_sha256", runtime::sha256_hex(grant)},
                                        {"object_id", object.at("object_id")}});
    }
    assignment["object_read_grants"] = base::Json(std::move(grants));
    // A requester gets neither the spec text nor the input material, while a verifier keeps what
    // the provider's assignment held. The cleared members aren't restored, so a fixture sealed
    // once for the requester can't be sealed again into a valid one for the verifier.
    if (role == CommonComputeResultRole::Requester) {
      assignment["execution_spec_document"] = nullptr;
      assignment["input_key_envelope_document"] = nullptr;
      assignment["input_object_read_grants"] = base::Json::array();
    }
  }

  // Written afresh on each call, so edits to the assignment show up at once; edits to the manifest
  // reach it only through one of the seal methods.
  std::string text() const { return runtime::canonical_json(assignment); }
  std::string manifest_text() const { return runtime::canonical_json(manifest); }
};

inline runtime::CommonComputeProviderIdentity identity_of(
    const runtime::CommonComputeRecipient& recipient) {
  // Leaves out the recipient's role and public key, which an identity doesn't hold. The three
  // members kept are the ones compared with the caller.
  return {.account_ref = recipient.account_ref,
          .device_key_fingerprint = recipient.device_key_fingerprint,
          .transport_key_fingerprint = recipient.transport_key_fingerprint};
}

}  // namespace vellox_razod_agent::common_compute_result::testing
