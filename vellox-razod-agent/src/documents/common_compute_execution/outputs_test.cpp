/*
 * Runs the encryption of runner outputs, the sealing of their key, the upload statements, the
 * output checks and the result scopes against fixed inputs. Happy paths feed scripted random draws
 * through a shared job context and compare the canonical bytes with stored vectors. Where a Python
 * interpreter with the needed package is present, freshly made documents also go to a script for a
 * second verdict. Refusal tests mostly start from accepted input, change it and compare the
 * failure kind. Scripted draws are used up in order, so the order in which the code draws its key
 * and nonces is part of what is tested.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/outputs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/output_uploads.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"

namespace vellox_razod_agent::common_compute_execution {
namespace {

using E = CommonComputeExecutionError;
namespace ccr = common_compute_runtime;
using ccr::CommonComputeOutputRole;
using provider_assignment::PhysicalExecutionContext;
using testing::counting;
using testing::digest;
using testing::FixedRandom;
using testing::NOW;

// Nothing is returned when the action succeeds, so comparing with an expected kind also fails when
// no refusal came. An exception of another type is not caught here and fails the test by itself.
std::optional<E> kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CommonComputeExecutionFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

// The vectors are stored as hex, so the text is decoded before it is compared byte for byte.
std::string vector_text(const std::string& name) {
  const base::Bytes bytes = base::hex_decode(testing::python_vectors().at(name));
  return std::string(base::as_chars(bytes));
}

// Members are initialised in declaration order, and the context reads both the spec and the
// requester, so it must stay last. The context points at the spec of this same object: a later
// change to the spec is seen through it, but a copied fixture's context would still point at the
// first one's spec.
struct Fixture {
  ccr::CommonComputeExecutionSpec spec = [] {
    ccr::CommonComputeExecutionSpec s = testing::envelope_spec();
    s.output_contract_sha256 = digest("output contract");
    s.product_namespace = ccr::CommonComputeProduct::Ai;
    s.required_output_roles = {CommonComputeOutputRole::InferenceOutput,
                               CommonComputeOutputRole::ResultMetadata};
    // The total is 1048576 plaintext bytes over all outputs of the job; the script's three outputs
    // take 13 + 10 + 10 = 33 of them.
    s.limits.maximum_output_bytes = 1 << 20;
    s.schema_version = 1;
    return s;
  }();
  ccr::CommonComputeRecipient requester = [] {
    ccr::CommonComputeRecipient r = testing::requester_recipient();
    // Key and fingerprint are replaced together, because sealing refuses a recipient whose key
    // does not match its fingerprint.
    r.transport_public_key = base::base64url_encode(testing::provider_transport().public_key());
    r.transport_key_fingerprint = testing::provider_transport().key_fingerprint();
    return r;
  }();
  PhysicalExecutionContext context = [this] {
    PhysicalExecutionContext c;
    c.spec = &spec;
    c.lease_id = std::string(testing::LEASE_ID);
    c.provider = {.account_ref = testing::provider_signer().account_ref(),
                  .device_key_fingerprint = testing::provider_signer().device_key_fingerprint(),
                  .transport_key_fingerprint = digest("provider transport")};
    c.recipient_set_sha256 = digest("recipient set");
    // The recipient is copied here, so unlike the spec a later change to the requester does not
    // reach the context.
    c.recipients = {requester};
    // Upload tests lean on this bound: a statement at NOW + 999 is accepted and one at NOW + 1000
    // is refused.
    c.lease_expires_unix = NOW + 1000;
    c.lease_generation = testing::LEASE_GENERATION;
    c.signer = &testing::provider_signer();
    return c;
  }();
};

CommonComputePlainOutput output(std::string_view text, std::string media_type,
                                CommonComputeOutputRole role) {
  return {SecretBytes::copy_of(base::as_bytes(text)), std::move(media_type), role};
}

// The script's outputs, in the runner's order.
std::vector<CommonComputePlainOutput> script_outputs() {
  // The metadata output comes first and is the only one with its role, so erasing the first
  // element leaves a required role unfilled. The last two are equal on purpose, to show that equal
  // content still gets separate object ids.
  std::vector<CommonComputePlainOutput> outputs;
  outputs.push_back(
      output("{\"done\":true}", "application/json", CommonComputeOutputRole::ResultMetadata));
  outputs.push_back(output("tokens out", "text/plain", CommonComputeOutputRole::InferenceOutput));
  outputs.push_back(output("tokens out", "text/plain", CommonComputeOutputRole::InferenceOutput));
  return outputs;
}

FixedRandom script_draws() {
  FixedRandom random;
  // The first draw is the output key; each later one is a 12-byte nonce, one for each of the three
  // outputs. A change in the order of drawing would change the ciphertexts and break the
  // comparison with the vectors.
  random.then(counting(0x11))
      .then(counting(0x21, 12))
      .then(counting(0x22, 12))
      .then(counting(0x23, 12));
  return random;
}

TEST(RunnerOutputs, ObjectsRootAndEnvelopeAreTheScriptsBytes) {
  const Fixture f;
  const FixedRandom random = script_draws();
  const EncryptedRunnerOutputs encrypted =
      encrypt_runner_outputs(f.context, script_outputs(), random);
  // This one stops the test on failure, because the lines below index into the list.
  ASSERT_EQ(encrypted.outputs.size(), 3u);
  // Equal outputs get different ids (the index is named) and the list is in id order.
  EXPECT_NE(encrypted.outputs[0].object_id, encrypted.outputs[1].object_id);
  // The vectors hold the list in id order, not in the runner's order, and the root is computed
  // over the list as it stands.
  EXPECT_TRUE(std::is_sorted(encrypted.outputs.begin(), encrypted.outputs.end(),
                             [](auto& a, auto& b) { return a.object_id < b.object_id; }));
  EXPECT_EQ(testing::canonical(output_objects_json(encrypted.outputs)),
            vector_text("output_objects"));
  const std::string root = output_root_sha256(encrypted.outputs);
  EXPECT_EQ(root, vector_text("output_root"));
  FixedRandom wrap;
  // Sealing takes two draws of its own, the second being the 12-byte nonce, so the envelope too
  // can be compared byte for byte.
  wrap.then(counting(0x61)).then(counting(0x71, 12));
  const OutputKeyEnvelopeDocument envelope =
      seal_output_key(f.context, f.requester, root, encrypted.output_key.view(), wrap);
  EXPECT_EQ(testing::canonical(envelope.to_json()), vector_text("output_key_envelope"));
  // The ciphertexts open with the output key.
  for (const CommonComputeEncryptedOutput& o : encrypted.outputs) {
    // The nonce must decode to exactly 12 bytes; the result is dereferenced below without a test
    // of its own.
    const auto nonce = ccr::exact_base64url<12>(o.nonce);
    // Only the length is compared here, for example 13 for the metadata; the content is already
    // tied to the vectors through the object documents.
    EXPECT_EQ(decrypt_object(encrypted.output_key.view(), *nonce, o.ciphertext).size(),
              o.plaintext_bytes);
  }
  // Drawn afresh, the envelope is one the script opens; another root gives another digest.
  const OutputKeyEnvelopeDocument fresh =
      seal_output_key(f.context, f.requester, root, encrypted.output_key.view());
  // The earlier seal used up both draws, so the same two are queued again. With key, nonce and
  // recipient unchanged, the root is the only difference that can move the digest.
  EXPECT_NE(
      seal_output_key(f.context, f.requester, digest("other root"), encrypted.output_key.view(),
                      wrap.then(counting(0x61)).then(counting(0x71, 12)))
          .aad_sha256,
      envelope.aad_sha256);
  // The root is appended after the envelope because the authenticated data covers it while the
  // envelope has no member for it, so the script could not rebuild the digest from the envelope
  // alone.
  const std::optional<std::string> verdict = testing::python_verdict(
      {{"output_key_envelope:fresh", testing::canonical(fresh.to_json()) + root}});
  // The comparisons above have run by now, so without Python only the script's verdict is left
  // out.
  if (!verdict) GTEST_SKIP() << "no python3 with the cryptography package";
  EXPECT_EQ(*verdict, "verified 1\n");
}

TEST(RunnerOutputs, RefusesOutputsOutsideTheContract) {
  const Fixture f;
  using Outputs = std::vector<CommonComputePlainOutput>;
  // Each call builds a new set of outputs, so no change carries over from one case to the next.
  const auto with = [](std::function<void(Outputs&)> change) {
    Outputs outputs = script_outputs();
    change(outputs);
    return outputs;
  };
  // The list is not const because the loop below moves the outputs out of each case.
  std::vector<std::pair<const char*, Outputs>> refused = [&] {
    std::vector<std::pair<const char*, Outputs>> cases;
    // The other two outputs still fill both required roles, so it is the foreign role itself that
    // is refused.
    cases.emplace_back("a quarn role in an ai job", with([](Outputs& o) {
                         o[2].role = CommonComputeOutputRole::LocalizationIndex;
                       }));
    cases.emplace_back("a required role missing", with([](Outputs& o) { o.erase(o.begin()); }));
    cases.emplace_back("an empty output", with([](Outputs& o) { o[1].plaintext = SecretBytes(); }));
    cases.emplace_back("a bad media type", with([](Outputs& o) { o[1].media_type = "Text"; }));
    // The sum is 1048556 + 13 + 10 = 1048579 bytes, three more than the spec allows, though this
    // output alone would fit.
    cases.emplace_back("beyond the spec's total",
                       with([](Outputs& o) { o[1].plaintext = SecretBytes((1 << 20) - 20); }));
    cases.emplace_back("one byte over an object", with([](Outputs& o) {
                         o[1].plaintext = SecretBytes(MAX_OUTPUT_PLAINTEXT_BYTES + 1);
                       }));
    cases.emplace_back(
        "4097 outputs", with([](Outputs& o) {
          // From three outputs this adds 4094 of one byte, giving 4097 outputs but only 33 + 4094
          // = 4127 bytes, so the count is refused and not the total.
          while (o.size() < MAX_OUTPUTS + 1) {
            o.push_back(output("x", "text/plain", CommonComputeOutputRole::InferenceOutput));
          }
        }));
    cases.emplace_back("none", Outputs{});
    return cases;
  }();
  for (auto& [what, outputs] : refused) {
    EXPECT_EQ(kind_of([&] { encrypt_runner_outputs(f.context, std::move(outputs)); }),
              E::InvalidResult)
        << what;
  }
  // A quarn job refuses the inference role.
  Fixture quarn;
  // The context points at this fixture's own spec, so the new product is what the encryption sees.
  quarn.spec.product_namespace = ccr::CommonComputeProduct::Quarn;
  EXPECT_EQ(kind_of([&] { encrypt_runner_outputs(quarn.context, script_outputs()); }),
            E::InvalidResult);
}

TEST(RunnerOutputs, ARepeatedNonceIsDrawnAgainAndEveryPlaintextIsWiped) {
  const Fixture f;
  // The watch is set up before the plaintexts exist, so that their release falls within its life.
  testing::SecretWatch watch;
  FixedRandom random;
  random.then(counting(0x11))
      .then(counting(0x21, 12))
      .then(counting(0x21, 12))  // the same nonce again: drawn anew
      .then(counting(0x22, 12))
      .then(counting(0x23, 12));
  const EncryptedRunnerOutputs encrypted =
      encrypt_runner_outputs(f.context, script_outputs(), random);
  std::set<std::string> nonces;
  for (const auto& o : encrypted.outputs) nonces.insert(o.nonce);
  // Two outputs under one key must not share a nonce, since that would undo the protection of
  // both. The repeated draw therefore leaves three distinct nonces.
  EXPECT_EQ(nonces.size(), 3u);
  // All five draws are gone: one for the key, three for the nonces kept and one for the repeat
  // thrown away.
  EXPECT_EQ(random.left(), 0u);
  EXPECT_EQ(watch.released_of(13), 1u);  // the metadata plaintext
  // The two equal texts have 10 bytes each. The check is a lower bound, so another released buffer
  // of that length would not break it.
  EXPECT_GE(watch.released_of(10), 2u);
  EXPECT_TRUE(watch.all_wiped());
  // The random source failing for a nonce leaves nothing but wiped buffers.
  FixedRandom short_draws;
  // The key and one nonce can be drawn, then the next nonce finds nothing, so the failure comes
  // after secrets already exist.
  short_draws.then(counting(0x11)).then(counting(0x21, 12));
  EXPECT_EQ(kind_of([&] { encrypt_runner_outputs(f.context, script_outputs(), short_draws); }),
            E::CryptoFailed);
  EXPECT_TRUE(watch.all_wiped());
}

TEST(OutputKeySealing, RefusesARecipientKeyThatIsNotItsFingerprintsOrIsLowOrder) {
  const Fixture f;
  const base::Bytes key = counting(0x11);
  ccr::CommonComputeRecipient wrong = f.requester;
  // The key itself stays valid; only the fingerprint is changed, so the comparison of the two is
  // what refuses it.
  wrong.transport_key_fingerprint = digest("other");
  EXPECT_EQ(kind_of([&] { seal_output_key(f.context, wrong, digest("root"), key); }),
            E::KeyWrapFailed);
  ccr::CommonComputeRecipient low = f.requester;
  base::Bytes one(32, 0);
  // This is the number 1 in little-endian form, a low-order value with which a key agreement gives
  // a result that does not depend on the secret.
  one[0] = 1;
  low.transport_public_key = base::base64url_encode(one);
  // The fingerprint is made to match the bad key, so the mismatch tested above cannot be the
  // reason for this refusal.
  low.transport_key_fingerprint = base::sha256_hex(one);
  EXPECT_EQ(kind_of([&] { seal_output_key(f.context, low, digest("root"), key); }),
            E::KeyWrapFailed);
  // The recipient is good and the first draw already fails, which must be told apart from a bad
  // recipient key.
  EXPECT_EQ(
      kind_of([&] { seal_output_key(f.context, f.requester, digest("root"), key, FixedRandom()); }),
      E::CryptoFailed);
}

// ---- Upload grants and output checks ------------------------------------------------------

CommonComputeOutputUploadGrant grant_for(const CommonComputeEncryptedOutput& output,
                                         std::string document = "{\"grant\":1}\n") {
  // The digest is taken from whatever document is passed, so a case with an altered document still
  // has a matching digest and is refused for its form alone.
  return {.ciphertext_bytes = output.ciphertext_bytes,
          .ciphertext_sha256 = output.ciphertext_sha256,
          .grant_document = document,
          .grant_sha256 = base::sha256_hex(base::as_bytes(document)),
          .object_id = output.object_id};
}

TEST(OutputUploads, SignedForTheGrantedSubsetInIdOrderAndVerifiedByTheScript) {
  const Fixture f;
  // The draws are random here, so the ids and their order differ between runs; the test therefore
  // names objects by their place in the list.
  const EncryptedRunnerOutputs encrypted = encrypt_runner_outputs(f.context, script_outputs());
  const auto& outputs = encrypted.outputs;
  // The grants are given in reverse order and leave out the middle object, to show that the result
  // is sorted and that a part of the objects may be granted.
  const std::vector<CommonComputeOutputUploadGrant> grants = {grant_for(outputs[2]),
                                                              grant_for(outputs[0])};
  const auto& signer = testing::provider_signer();
  // NOW - 5 is the completion time and NOW + 999 the time of signing, the last second before the
  // lease expires.
  const std::vector<CommonComputePreparedOutputUpload> prepared =
      prepare_physical_output_uploads(f.context, outputs, NOW - 5, grants, signer, NOW + 999);
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_EQ(prepared[0].object_id, outputs[0].object_id);
  EXPECT_EQ(prepared[1].object_id, outputs[2].object_id);
  const VerifiedDeviceProof proof =
      verify_device_proof(prepared[0].statement, OBJECT_UPLOAD_DOMAIN,
                          "vellox-common-compute-object-upload", OBJECT_UPLOAD_PROOF_BYTES);
  // The time of signing goes into the signed payload unchanged.
  EXPECT_EQ(proof.payload.as_object().find("issued_unix")->to_uint64(), NOW + 999);
  EXPECT_EQ(base::base64url_decode(prepared[0].statement_base64url),
            base::to_bytes(prepared[0].statement));

  // The completion time stays at NOW - 5, so signing at NOW - 6 is one second too early.
  const auto rejected = [&](std::vector<CommonComputeOutputUploadGrant> given, std::uint64_t now,
                            const CommonComputeDeviceSigner& by) {
    return kind_of(
        [&] { prepare_physical_output_uploads(f.context, outputs, NOW - 5, given, by, now); });
  };
  CommonComputeOutputUploadGrant no_feed = grant_for(outputs[1], "{\"grant\":1}");
  // The line feed comes on top of a document already at the limit, so it is one byte too long but
  // ends correctly.
  CommonComputeOutputUploadGrant oversized =
      grant_for(outputs[1], std::string(MAX_GRANT_DOCUMENT_BYTES, 'g') + "\n");
  CommonComputeOutputUploadGrant wrong_digest = grant_for(outputs[1]);
  wrong_digest.grant_sha256 = digest("other");
  CommonComputeOutputUploadGrant wrong_size = grant_for(outputs[1]);
  // The size must be equal to the object's; a grant for one byte more is refused, not taken as an
  // upper limit.
  wrong_size.ciphertext_bytes += 1;
  CommonComputeOutputUploadGrant unknown = grant_for(outputs[1]);
  unknown.object_id = digest("unknown");
  const std::vector<std::pair<const char*, std::optional<E>>> cases = {
      {"at the lease expiry", rejected(grants, NOW + 1000, signer)},
      {"before completion", rejected(grants, NOW - 6, signer)},
      {"no grant", rejected({}, NOW, signer)},
      {"the same object twice", rejected({grants[0], grants[0]}, NOW, signer)},
      {"more grants than objects",
       rejected({grants[0], grants[1], grants[0], grants[1]}, NOW, signer)},
      {"no final line feed", rejected({no_feed}, NOW, signer)},
      {"65537 bytes", rejected({oversized}, NOW, signer)},
      {"grant digest", rejected({wrong_digest}, NOW, signer)},
      {"size", rejected({wrong_size}, NOW, signer)},
      {"unknown object", rejected({unknown}, NOW, signer)},
      {"another device", rejected(grants, NOW, testing::requester_signer())},
  };
  // The calls ran while the table was built; a case that was wrongly accepted holds no kind and
  // fails here under its name.
  for (const auto& [what, kind] : cases) EXPECT_EQ(kind, E::OutputUploadRejected) << what;

  const std::optional<std::string> verdict =
      testing::python_verdict({{"object_upload:first", prepared[0].statement},
                               {"object_upload:second", prepared[1].statement}});
  if (!verdict) GTEST_SKIP() << "no python3 with the cryptography package";
  EXPECT_EQ(*verdict, "verified 2\n");
}

TEST(OutputUploads, GrantsReadInBothFormsWithTheirFiveMembers) {
  // The digest is not that of the document, yet the grant reads: reading checks the shape, while
  // preparing the uploads checks that the values agree.
  const CommonComputeOutputUploadGrant grant = {.ciphertext_bytes = 29,
                                                .ciphertext_sha256 = digest("c"),
                                                .grant_document = "{}\n",
                                                .grant_sha256 = digest("g"),
                                                .object_id = digest("o")};
  const base::Json object = grant.to_json();
  base::JsonArray positional;
  // The positional form is the member values in the order in which the object writes them, without
  // their names.
  for (const base::JsonMember& m : object.as_object().members()) positional.push_back(m.value);
  EXPECT_TRUE(CommonComputeOutputUploadGrant::read(object));
  EXPECT_TRUE(CommonComputeOutputUploadGrant::read(base::Json(positional)));
  // With four values left the form is refused, so no member is filled in by default.
  positional.pop_back();
  EXPECT_FALSE(CommonComputeOutputUploadGrant::read(base::Json(positional)));
  base::Json extra = object;
  extra.as_object().insert_or_assign("extra", 1);
  EXPECT_FALSE(CommonComputeOutputUploadGrant::read(extra));
  base::Json wrong_type = object;
  wrong_type.as_object().insert_or_assign("ciphertext_bytes", "29");
  EXPECT_FALSE(CommonComputeOutputUploadGrant::read(wrong_type));
}

TEST(OutputChecks, OriginalScopeAndNaturalBindingFollowTheirRules) {
  Fixture f;
  // The document's own schema version is 1 and does not follow the spec's, which is set to 3
  // below.
  const base::Json good = base::JsonObject{{"binding_scope", "original-complete-batch"},
                                           {"execution_spec_sha256", f.spec.execution_spec_sha256},
                                           {"format", "vellox-quarn-original-compute-result-v1"},
                                           {"job_id", f.spec.job_id},
                                           {"schema_version", 1}};
  base::Json wrong_format = good;
  wrong_format.as_object().insert_or_assign("format", "other");
  // Kinds 1 and 2 look at nothing.
  for (std::uint64_t kind : {1u, 2u}) {
    f.spec.schema_version = kind;
    EXPECT_NO_THROW(validate_original_output_scope(wrong_format, f.spec));
  }
  f.spec.schema_version = 3;
  EXPECT_NO_THROW(validate_original_output_scope(good, f.spec));
  // Each entry changes one member. The value 1.0 equals 1 as a number but is refused, so the
  // version must be written as an integer.
  for (const auto& [key, value] : std::vector<std::pair<std::string, base::Json>>{
           {"format", "other"},
           {"schema_version", -1},
           {"schema_version", 1.0},
           {"binding_scope", "batch"},
           {"job_id", "3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a6a"},
           {"execution_spec_sha256", digest("other")}}) {
    base::Json changed = good;
    changed.as_object().insert_or_assign(key, value);
    EXPECT_EQ(kind_of([&] { validate_original_output_scope(changed, f.spec); }), E::InvalidResult)
        << key;
  }

  const std::string input = digest("input binding");
  const base::Json binding =
      base::JsonObject{{"input_workload_binding_sha256", input}, {"outcome", "SUCCESS"}};
  // The digest is taken over the canonical bytes, so the order in which members were added does
  // not matter.
  const std::string binding_sha256 = ccr::sha256_hex(testing::canonical(binding));
  // The input digest and the outcome stand both here and in the inner binding, and the two places
  // must agree.
  const base::Json natural = base::JsonObject{{"input_workload_binding_sha256", input},
                                              {"outcome", "SUCCESS"},
                                              {"output_binding", binding},
                                              {"output_binding_sha256", binding_sha256}};
  const NaturalOutputBinding read = validate_natural_output_binding(natural, input);
  EXPECT_EQ(read.output_binding_sha256, binding_sha256);
  EXPECT_EQ(read.outcome, "SUCCESS");
  base::Json inner_differs = binding;
  inner_differs.as_object().insert_or_assign("outcome", "RESIDUAL_OPEN");
  // The changed inner binding keeps the old digest beside it, and the outer RESIDUAL_OPEN stands
  // beside an inner SUCCESS; both are refused as contradictions. The lower-case outcome shows that
  // case counts.
  for (const auto& [key, value] : std::vector<std::pair<std::string, base::Json>>{
           {"outcome", "success"},
           {"outcome", "RESIDUAL_OPEN"},
           {"output_binding_sha256", digest("other")},
           {"output_binding", inner_differs},
           {"input_workload_binding_sha256", digest("other input")}}) {
    base::Json changed = natural;
    changed.as_object().insert_or_assign(key, value);
    EXPECT_EQ(kind_of([&] { validate_natural_output_binding(changed, input); }), E::InvalidResult)
        << key;
  }
  // The document agrees with itself but belongs to another input than the caller expects.
  EXPECT_EQ(kind_of([&] { validate_natural_output_binding(natural, digest("expected")); }),
            E::InvalidResult);
}

TEST(ResultScope, ManifestAndAttestationMembersOfEachForm) {
  const provider_assignment::ProviderResultScope original = provider_assignment::OriginalScope{
      .accepted_measurement = {.input_units = 3}, .accepted_work_cu = 12};
  const provider_assignment::ProviderResultScope child = provider_assignment::WorkChildScope{
      .parent_job_id = std::string(testing::JOB_ID), .work_partition_sha256 = digest("p")};
  // An original manifest repeats the spec's kind as its version, while a child's has its own
  // numbering: kind 2 gives 1 and kind 3 gives 2.
  EXPECT_EQ(original.manifest_fields(2).as_object().find("schema_version")->to_uint64(), 2u);
  EXPECT_EQ(child.manifest_fields(2).as_object().find("schema_version")->to_uint64(), 1u);
  EXPECT_EQ(child.manifest_fields(3).as_object().find("schema_version")->to_uint64(), 2u);
  const auto original_attestation = original.attestation_fields();
  EXPECT_EQ(*original_attestation.members.as_object().find("payouts_authorized"), false);
  EXPECT_EQ(original_attestation.domain, RESULT_ATTESTATION_DOMAIN);
  const auto child_attestation = child.attestation_fields();
  // A child's attestation must not carry the payout member at all, not even as false.
  EXPECT_FALSE(child_attestation.members.as_object().contains("payouts_authorized"));
  EXPECT_EQ(child_attestation.maximum_bytes, 3145728u);
  // A child admitted after its spec was made starts at its admission, one admitted before at the
  // spec's creation.
  const Fixture f;
  // Only the admission time varies between calls; the start is returned by value, so it outlives
  // the temporary context.
  const auto at = [&](std::uint64_t admitted) {
    return PhysicalExecutionContext::of_work_child(
               f.spec, "", std::string(testing::LEASE_ID), f.context.provider, digest("set"), {},
               NOW + 1000, 1, admitted, {}, testing::provider_signer())
        .earliest_start;
  };
  EXPECT_EQ(at(f.spec.created_unix + 5), f.spec.created_unix + 5);
  EXPECT_EQ(at(f.spec.created_unix - 5), f.spec.created_unix);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_execution
