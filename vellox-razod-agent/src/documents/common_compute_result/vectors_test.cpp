/*
 * Parses assignments written by a separate script, so that the digests and the canonical form are
 * checked against a second implementation and not only against fixtures built with the same C++
 * code. The first test reads both roles' documents and compares roots and envelope digests with
 * the script's values. The second edits the requester's document and expects a certain kind of
 * refusal for each edit.
 */
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/result_assignment.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/results.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/vectors.hpp"

namespace vellox_razod_agent::common_compute_result {
namespace {

using testing::kind_of;
using testing::vector_bytes;
using testing::vector_text;
using Role = CommonComputeResultRole;
using E = CommonComputeExecutionError;

runtime::CommonComputeExecutionSpec vector_spec() {
  return runtime::parse_execution_spec_kind(vector_text("spec_document"), testing::NOW, false);
}

// Rebuilds the identity from the same labels and secret that VectorRecipient uses, without needing
// a whole recipient. The signer is made only for its device key fingerprint.
runtime::CommonComputeProviderIdentity vector_identity(std::string_view role,
                                                       const std::string& secret_name) {
  // Only the secret is in the vectors. The public key is derived from it, and its SHA-256 is the
  // transport fingerprint that the assignment has to name.
  const auto key = base::crypto::x25519_public_key(vector_bytes(secret_name));
  return {.account_ref = testing::digest(std::string(role) + " account"),
          .device_key_fingerprint = common_compute_execution::testing::TestDeviceSigner(
                                        std::string(role) + " device key", "")
                                        .device_key_fingerprint(),
          .transport_key_fingerprint = runtime::sha256_hex(base::ByteView(*key))};
}

TEST(ResultVectors, TheScriptsAssignmentsParseForBothRolesWithTheirRootAndEnvelopeDigests) {
  const runtime::CommonComputeExecutionSpec spec = vector_spec();
  const CommonComputeResultAssignment requester = CommonComputeResultAssignment::parse(
      vector_text("requester_assignment"), testing::NOW, Role::Requester,
      vector_identity("requester", "requester_transport_secret"), &spec);
  // With null for the expected spec, the verifier's spec can come only from the document, so the
  // comparison with the separately parsed one below is a real check.
  const CommonComputeResultAssignment verifier = CommonComputeResultAssignment::parse(
      vector_text("verifier_assignment"), testing::NOW, Role::Verifier,
      vector_identity("verifier", "verifier_transport_secret"), nullptr);
  EXPECT_EQ(verifier.spec, spec);
  // The two roles receive separate documents but must see the same objects in the same order.
  EXPECT_EQ(requester.result_objects, verifier.result_objects);
  EXPECT_EQ(output_root(requester.result_objects), vector_text("output_root"));
  EXPECT_EQ(requester.result_manifest_document, vector_text("manifest_document"));
  ASSERT_EQ(requester.key_envelopes.size(), 2u);
  // The script stores this digest as raw bytes and the envelope carries it as hex text, hence the
  // encoding. Envelope 0 is the requester's and envelope 1 the verifier's.
  EXPECT_EQ(requester.key_envelopes[0].aad_sha256,
            base::hex_encode(vector_bytes("envelope_aad_requester")));
  EXPECT_EQ(requester.key_envelopes[1].aad_sha256,
            base::hex_encode(vector_bytes("envelope_aad_verifier")));
  // Rebuilt here from the spec and the context, the authenticated-data digests are the script's.
  EXPECT_EQ(output_key_envelope_aad_sha256(requester.key_envelopes[1].ephemeral_public_key, spec,
                                           requester.lease_id, requester.lease_generation,
                                           vector_text("output_root"), requester.recipients[1]),
            requester.key_envelopes[1].aad_sha256);
}

TEST(ResultVectors, TheScriptsAssignmentRefusesEditsWithTheirKinds) {
  const runtime::CommonComputeExecutionSpec spec = vector_spec();
  const auto identity = vector_identity("requester", "requester_transport_secret");
  const std::string text = vector_text("requester_assignment");
  // Role, identity and spec stay fixed, so a refusal can come only from the edited text or from
  // the clock.
  const auto parse = [&](const std::string& edited, std::uint64_t now = testing::NOW) {
    CommonComputeResultAssignment::parse(edited, now, Role::Requester, identity, &spec);
  };
  // The unedited text has to parse first; otherwise the refusals below would prove nothing about
  // the edits.
  EXPECT_FALSE(kind_of([&] { parse(text); }));
  // The assignment's expiry equal to the clock is past.
  EXPECT_EQ(kind_of([&] { parse(text, spec.expires_unix); }), E::InvalidDocument);
  // An upper-case digest names the same bytes and is still refused.
  base::Json value = base::parse_json(text);
  // A copy is changed and then written back, and the document goes through canonical_json again,
  // so its form stays canonical and only the digest's spelling is at issue.
  std::string digest = value.at("result_sha256").as_string();
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  value["result_sha256"] = digest;
  EXPECT_EQ(kind_of([&] { parse(runtime::canonical_json(value)); }), E::InvalidResult);
  // Two objects under one nonce: the manifest is refused.
  base::Json manifest = base::parse_json(vector_text("manifest_document"));
  base::JsonArray& objects = manifest["output_manifest"]["objects"].as_array();
  // Both objects are otherwise left alone. Under AES-GCM a nonce must not be used twice with one
  // key, which is why a repeat is not tolerated.
  objects[1]["nonce"] = objects[0].at("nonce");
  base::Json repeated = base::parse_json(text);
  const std::string manifest_text = runtime::canonical_json(manifest);
  repeated["result_manifest_document"] = manifest_text;
  // Recomputed for the edited manifest, so that the refusal comes from the manifest's content and
  // not from a digest that no longer fits its text.
  repeated["result_sha256"] = runtime::sha256_hex(manifest_text);
  EXPECT_EQ(kind_of([&] { parse(runtime::canonical_json(repeated)); }), E::InvalidResult);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result
