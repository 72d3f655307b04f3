/*
 * Exercises the requester's side of a job from staging to upload: inputs are created, sealed,
 * bound into a spec, then used to answer a polled assignment and an upload grant. The tests for
 * envelopes and uploads start from bound_job(), which chains sealing and binding with a fixed
 * signer and time. Refusal cases mostly take a valid value, change one thing and compare the
 * failure kind, so a valid counterpart shows that the change is what was refused. Two tests go
 * past the requester's code: the envelope is opened with the provider's transport, and the upload
 * proof is handed to a Python script.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/requester.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {
namespace {

using E = CommonComputeExecutionError;
namespace ccr = common_compute_runtime;
namespace docs = ccr::testing;
using ccr::CommonComputeInputRole;
using ccr::CommonComputeProduct;
using testing::counting;
using testing::digest;
using testing::FixedRandom;
using testing::NOW;

// Turns a refusal into a value to compare: the failure's kind, or nullopt when the action returns
// normally.
std::optional<E> kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CommonComputeExecutionFailure& failure) {
    // A different exception type is not caught here, so it fails the test instead of passing for
    // the expected refusal.
    return failure.kind();
  }
  return std::nullopt;
}

// The id is derived from the label, so equal labels give equal ids, which the duplicate test
// relies on. The content depends on the size alone, so a test can rebuild the expected plaintext
// from a recorded length.
CommonComputeRequesterInput input(std::string_view id_label, CommonComputeInputRole role,
                                  std::size_t size) {
  return CommonComputeRequesterInput::create(digest(id_label), role, "application/octet-stream",
                                             counting(7, size));
}

// Two roles that the Ai product accepts. The inputs are move-only, so they are pushed one by one;
// an initializer list would have to copy them.
std::vector<CommonComputeRequesterInput> ai_inputs() {
  std::vector<CommonComputeRequesterInput> inputs;
  inputs.push_back(input("prompt", CommonComputeInputRole::InferenceInput, 100));
  inputs.push_back(input("context", CommonComputeInputRole::ContextMetadata, 40));
  return inputs;
}

// The inference spec of the runtime's fixtures without the members the requester binds.
base::Json proposal() {
  base::Json spec = docs::spec_json(docs::Job::Inference);
  // Binding writes these members itself, and a proposal that still carries requester_transport is
  // refused, so the complete fixture spec has to lose them first.
  for (const char* member :
       {"input_manifest", "requester_device_key_fingerprint", "requester_transport"}) {
    spec.as_object().erase(member);
  }
  return spec;
}

// Sealing draws from the system random source here, so two calls give jobs with different content
// keys and input roots. A test must therefore compare against the same job object throughout.
CommonComputePreparedRequesterJob bound_job() {
  return CommonComputePreparedRequesterInputs::bind_kind(
      CommonComputePreparedRequesterInputs::seal(CommonComputeProduct::Ai, ai_inputs()), proposal(),
      testing::requester_signer(), counting(0x51), NOW, false);
}

TEST(RequesterInput, OnlyLowerHexIdsValidMediaTypesAndBoundedPlaintexts) {
  const std::string id = digest("x");
  std::string upper = id;
  // The length stays right and 'A' is still a hex digit, so the letter's case is the one thing
  // wrong with this id.
  upper[0] = 'A';
  const std::vector<std::function<void()>> refused = {
      [&] { CommonComputeRequesterInput::create(upper, {}, "text/plain", counting(1, 4)); },
      [&] { CommonComputeRequesterInput::create(id.substr(1), {}, "text/plain", counting(1, 4)); },
      [&] { CommonComputeRequesterInput::create(id + "0", {}, "text/plain", counting(1, 4)); },
      [&] { CommonComputeRequesterInput::create(id, {}, "Text/Plain", counting(1, 4)); },
      [&] { CommonComputeRequesterInput::create(id, {}, "text/plain", {}); },
      [&] {
        // One byte over the limit: 67108849 bytes. The limit itself is 67108848, which with a
        // 16-byte tag makes a ciphertext of exactly 67108864 bytes, or 64 MiB.
        CommonComputeRequesterInput::create(id, {}, "text/plain",
                                            base::Bytes(MAX_REQUESTER_PLAINTEXT_BYTES + 1));
      },
  };
  for (const auto& action : refused) EXPECT_EQ(kind_of(action), E::InvalidInput);
  // The bound is inclusive: a plaintext of exactly the maximum is accepted and reports its size
  // without the room kept for the tag.
  EXPECT_EQ(CommonComputeRequesterInput::create(id, {}, "text/plain",
                                                base::Bytes(MAX_REQUESTER_PLAINTEXT_BYTES))
                .plaintext_bytes(),
            MAX_REQUESTER_PLAINTEXT_BYTES);
}

TEST(RequesterSeal, SortsEncryptsAndBindsEachObjectToItsNonceAndDigest) {
  const CommonComputePreparedRequesterInputs sealed =
      CommonComputePreparedRequesterInputs::seal(CommonComputeProduct::Ai, ai_inputs());
  ASSERT_EQ(sealed.encrypted_inputs.size(), 2u);
  // The comparison is strict on the id text, so it checks the ascending order and the absence of
  // duplicates together.
  EXPECT_LT(sealed.encrypted_inputs[0].object_id, sealed.encrypted_inputs[1].object_id);
  EXPECT_EQ(sealed.input_root_sha256, ccr::input_root(sealed.encrypted_inputs));
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& document = sealed.encrypted_inputs[i];
    const auto& object = sealed.ciphertext_objects[i];
    // The ciphertext carries its 16-byte tag: 100 plaintext bytes become 116, and 40 become 56.
    EXPECT_EQ(document.ciphertext_bytes, document.plaintext_bytes + 16);
    EXPECT_EQ(document.ciphertext_sha256, base::sha256_hex(object.bytes));
    // Decrypting object i with the nonce of document i shows that the two vectors run in parallel;
    // sorting one without the other would break this.
    const SecretBytes plain = decrypt_object(
        sealed.content_key.view(), *ccr::exact_base64url<12>(document.nonce), object.bytes);
    // Comparing by recorded length avoids having to know which of the two inputs sorted first.
    EXPECT_EQ(base::Bytes(plain.view().begin(), plain.view().end()),
              counting(7, document.plaintext_bytes));
  }
  // What the provider side opens is what was sealed.
  const std::vector<CommonComputePlainInput> opened = open_input_objects(
      sealed.encrypted_inputs, sealed.ciphertext_objects, sealed.content_key.view());
  EXPECT_EQ(opened.size(), 2u);
  const CommonComputePreparedRequesterInputs again =
      CommonComputePreparedRequesterInputs::seal(CommonComputeProduct::Ai, ai_inputs());
  // The same plaintexts sealed again get a new content key and new nonces, so the ciphertext
  // digests differ and the root with them.
  EXPECT_NE(again.input_root_sha256, sealed.input_root_sha256);
}

TEST(RequesterSeal, RefusesRolesCountsTotalsDuplicatesAndARepeatedNonce) {
  // Gives the kind of the refusal, or nullopt when sealing succeeds. The inputs are taken by value
  // and moved on, so a vector passed here is spent.
  const auto seal = [](CommonComputeProduct product,
                       std::vector<CommonComputeRequesterInput> inputs,
                       const CommonComputeRandom& random = system_random()) {
    return kind_of(
        [&] { CommonComputePreparedRequesterInputs::seal(product, std::move(inputs), random); });
  };
  // Roles are tied to products: a source text segment is refused for Ai, and an inference input
  // for Quarn.
  std::vector<CommonComputeRequesterInput> text_for_ai;
  text_for_ai.push_back(input("a", CommonComputeInputRole::SourceTextSegment, 5));
  EXPECT_EQ(seal(CommonComputeProduct::Ai, std::move(text_for_ai)), E::InvalidInput);
  std::vector<CommonComputeRequesterInput> inference_for_quarn;
  inference_for_quarn.push_back(input("a", CommonComputeInputRole::InferenceInput, 5));
  EXPECT_EQ(seal(CommonComputeProduct::Quarn, std::move(inference_for_quarn)), E::InvalidInput);
  // The sizes differ, 5 and 6 bytes, so it is the repeated id that is refused, not repeated
  // content.
  std::vector<CommonComputeRequesterInput> twice;
  twice.push_back(input("a", CommonComputeInputRole::ContextMetadata, 5));
  twice.push_back(input("a", CommonComputeInputRole::ContextMetadata, 6));
  EXPECT_EQ(seal(CommonComputeProduct::Quarn, std::move(twice)), E::InvalidInput);
  // A job needs at least one input; an empty list is refused as invalid input.
  EXPECT_EQ(seal(CommonComputeProduct::Quarn, {}), E::InvalidInput);
  // Four objects of 64 MiB with their tags are exactly 256 MiB; one byte more is over.
  std::vector<CommonComputeRequesterInput> full;
  for (int i = 0; i < 4; ++i) {
    full.push_back(input("big " + std::to_string(i), CommonComputeInputRole::ContextMetadata,
                         MAX_REQUESTER_PLAINTEXT_BYTES));
  }
  // The first object is 16 bytes shorter, so four ciphertexts come to 268435440 bytes. The fifth
  // adds 1 byte and its 16-byte tag, which gives 268435457, one more than the limit. Each object
  // is within its own bound, so the total is what refuses them.
  std::vector<CommonComputeRequesterInput> over;
  for (int i = 0; i < 4; ++i) {
    over.push_back(
        input("big " + std::to_string(i), CommonComputeInputRole::ContextMetadata,
              i == 0 ? MAX_REQUESTER_PLAINTEXT_BYTES - 16 : MAX_REQUESTER_PLAINTEXT_BYTES));
  }
  over.push_back(input("one more", CommonComputeInputRole::ContextMetadata, 1));
  EXPECT_EQ(seal(CommonComputeProduct::Quarn, std::move(full)), std::nullopt);
  EXPECT_EQ(seal(CommonComputeProduct::Quarn, std::move(over)), E::InvalidInput);
  // A random source that repeats a nonce under the job's key is refused, not worked round.
  FixedRandom repeats;
  // The draws come in the order sealing asks for them: the content key, then a 12-byte nonce per
  // input. Both nonces are the same here, and AES-GCM must not encrypt two messages under one key
  // and nonce.
  repeats.then(counting(0x11)).then(counting(0x21, 12)).then(counting(0x21, 12));
  EXPECT_EQ(seal(CommonComputeProduct::Ai, ai_inputs(), repeats), E::CryptoFailed);
  // With no draws scripted, the source has nothing to give, and that surfaces as a crypto failure
  // too.
  EXPECT_EQ(seal(CommonComputeProduct::Ai, ai_inputs(), FixedRandom()), E::CryptoFailed);
}

TEST(RequesterBind, WritesTheManifestAndTransportIntoAValidSpec) {
  const CommonComputePreparedRequesterJob job = bound_job();
  // The document ends in a newline, and the digest compared next covers the text with that newline
  // included.
  EXPECT_EQ(job.execution_spec_document.back(), '\n');
  EXPECT_EQ(job.spec.execution_spec_sha256, ccr::sha256_hex(job.execution_spec_document));
  EXPECT_EQ(job.spec.input_root_sha256, job.inputs.input_root_sha256);
  // The fingerprint and the account reference come out as the signer's own, so the job belongs to
  // the device that bound it.
  EXPECT_EQ(job.spec.requester_device_key_fingerprint,
            testing::requester_signer().device_key_fingerprint());
  EXPECT_EQ(job.account_ref, testing::requester_signer().account_ref());
  const base::Json manifest =
      *base::parse_json(job.execution_spec_document).as_object().find("input_manifest");
  EXPECT_EQ(manifest.as_object().size(), 2u);

  // Seals one input and binds it, with one argument at a time differing from the valid call at the
  // end. The input is context metadata because sealing accepts that role for Ai and Quarn alike,
  // so a product mismatch is refused by the binding and not earlier.
  const auto bind = [](base::Json given, CommonComputeProduct sealed_for, bool v3,
                       base::Bytes transport = counting(0x51)) {
    std::vector<CommonComputeRequesterInput> inputs;
    inputs.push_back(input("prompt", CommonComputeInputRole::ContextMetadata, 10));
    return kind_of([&] {
      CommonComputePreparedRequesterInputs::bind_kind(
          CommonComputePreparedRequesterInputs::seal(sealed_for, std::move(inputs)),
          std::move(given), testing::requester_signer(), transport, NOW, v3);
    });
  };
  // An empty object is enough to be refused: the presence of the member counts, not its content.
  base::Json carries_transport = proposal();
  carries_transport.as_object().insert_or_assign("requester_transport", base::JsonObject{});
  EXPECT_EQ(bind(carries_transport, CommonComputeProduct::Ai, false), E::InvalidInput);
  // The inputs were sealed for Quarn while the proposal is an inference spec, so the product
  // recorded at sealing has to agree with the spec.
  EXPECT_EQ(bind(proposal(), CommonComputeProduct::Quarn, false), E::InvalidInput);
  // The same proposal binds with the flag off in the last case, so asking for schema version 3 is
  // what refuses it.
  EXPECT_EQ(bind(proposal(), CommonComputeProduct::Ai, true), E::InvalidInput);
  EXPECT_EQ(bind(proposal(), CommonComputeProduct::Ai, false, base::Bytes(32, 0)), E::InvalidInput);
  EXPECT_EQ(bind(base::Json(base::JsonArray{}), CommonComputeProduct::Ai, false), E::InvalidInput);
  // The unchanged call succeeds, which shows that the refusals above come from their one changed
  // argument.
  EXPECT_EQ(bind(proposal(), CommonComputeProduct::Ai, false), std::nullopt);
}

// A requester work assignment in state leased asking for the provider's key.
base::Json leased_assignment(const CommonComputePreparedRequesterJob& job) {
  const auto& spec = job.spec;
  const auto& transport = testing::provider_transport();
  // Identifiers and digests are copied from the job's own spec, because an assignment for another
  // job is refused. The request's expiry, NOW + 600, must lie after the current time and no later
  // than the spec's expiry. The grant arrays stay empty and the result null, as a leased
  // assignment with a request requires.
  return base::JsonObject{
      {"accepted_measurement", nullptr},
      {"accepted_work_cu", 0},
      {"artifact_ref_sha256", spec.artifact_ref_sha256},
      {"execution_spec_document", nullptr},
      {"execution_spec_sha256", spec.execution_spec_sha256},
      {"expires_unix", spec.expires_unix},
      {"format", "vellox-common-compute-work-assignment"},
      {"input_key_envelope_document", nullptr},
      {"input_key_envelope_request",
       base::JsonObject{
           {"algorithm", "x25519-hkdf-sha256-aes-256-gcm"},
           {"execution_spec_sha256", spec.execution_spec_sha256},
           {"expires_unix", NOW + 600},
           {"input_root_sha256", spec.input_root_sha256},
           {"provider_transport_key_fingerprint", transport.key_fingerprint()},
           {"provider_transport_public_key", base::base64url_encode(transport.public_key())}}},
      {"input_object_read_grants", base::JsonArray{}},
      {"input_object_upload_grants", base::JsonArray{}},
      {"job_id", spec.job_id},
      {"lease_generation", 3},
      {"lease_id", std::string(testing::LEASE_ID)},
      {"object_read_grants", base::JsonArray{}},
      {"output_key_envelope_context", nullptr},
      {"pipeline_revision_sha256", spec.pipeline_revision_sha256},
      {"product_namespace", "ai"},
      {"result_manifest_document", nullptr},
      {"result_sha256", nullptr},
      {"role", "requester"},
      {"runner_ready", nullptr},
      {"schema_version", 1},
      {"state", "leased"},
      {"workload_kind", "inference.text"}};
}

TEST(RequesterEnvelopeTarget, ALeasedRequestGivesTheProviderWhoseEnvelopeOpens) {
  const CommonComputePreparedRequesterJob job = bound_job();
  const base::Json assignment = leased_assignment(job);
  const std::optional<CommonComputeInputKeyTarget> target =
      input_key_target(job, testing::canonical(assignment), NOW);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->lease_generation, 3u);
  // The target's expiry is the one in the key request, not the later end of the assignment.
  EXPECT_EQ(target->expires_unix, NOW + 600);
  const std::string envelope =
      input_key_envelope(job.envelope_job(), *target, testing::requester_signer(), NOW);
  ccr::CommonComputeRecipient requester = testing::requester_recipient();
  // The lease generation and expiry are written out again instead of being read from the target,
  // so a target that carried wrong values would not open.
  const InputKeyOpeningContext context{
      .envelope_document = envelope,
      .spec = &job.spec,
      .requester = &requester,
      .lease_id = target->lease_id,
      .transport_key_fingerprint = target->provider_transport_key_fingerprint,
      .lease_generation = 3,
      .lease_expires_unix = NOW + 600};
  const SecretBytes key =
      open_input_key_for_recipient(context, testing::provider_transport(), NOW + 1);
  // The provider must recover exactly the content key the inputs were sealed under; otherwise it
  // could not decrypt them.
  EXPECT_EQ(
      base::Bytes(key.view().begin(), key.view().end()),
      base::Bytes(job.inputs.content_key.view().begin(), job.inputs.content_key.view().end()));

  // Applies one change to a copy of the valid assignment and writes it in canonical form again, so
  // the change itself is tested and not the spelling of the document.
  const auto target_of = [&](std::function<void(base::JsonObject&)> change,
                             std::uint64_t now = NOW) {
    base::Json changed = assignment;
    change(changed.as_object());
    return kind_of([&] { input_key_target(job, testing::canonical(changed), now); });
  };
  // The return type is spelled out because a lambda would otherwise return a copy, and the changes
  // to the request would be lost.
  const auto request = [](base::JsonObject& a) -> base::JsonObject& {
    return a.find("input_key_envelope_request")->as_object();
  };
  // The calls run while this table is being built; the loop below merely compares the kinds it
  // holds.
  const std::vector<std::pair<const char*, std::optional<E>>> cases = {
      {"a member short", target_of([](auto& a) { a.erase("accepted_work_cu"); })},
      {"a member more", target_of([](auto& a) { a.insert_or_assign("extra", 1); })},
      {"object grants while leased",
       target_of([](auto& a) { a.insert_or_assign("object_read_grants", base::JsonArray{1}); })},
      {"a result while leased",
       target_of([](auto& a) { a.insert_or_assign("result_sha256", digest("result")); })},
      {"upload grants beside a request", target_of([](auto& a) {
         a.insert_or_assign("input_object_upload_grants", base::JsonArray{1});
       })},
      {"past the assignment", target_of([&](auto& a) {
         // One second past the spec's expiry: a request may not outlive the assignment it belongs
         // to.
         request(a).insert_or_assign("expires_unix", job.spec.expires_unix + 1);
       })},
      {"not after now",
       target_of([&](auto& a) { request(a).insert_or_assign("expires_unix", NOW); })},
      {"now zero", target_of([](auto&) {}, 0)},
      {"upper-case fingerprint", target_of([&](auto& a) {
         // The same fingerprint value in capitals is refused, so fingerprints have one accepted
         // spelling.
         std::string upper = testing::provider_transport().key_fingerprint();
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         request(a).insert_or_assign("provider_transport_key_fingerprint", upper);
       })},
      {"a queued assignment asking",
       target_of([](auto& a) { a.insert_or_assign("state", "queued"); })},
      {"another job", target_of([&](auto& a) {
         // A well-formed job id that differs from the job's, with the digests left matching:
         // agreement on the spec digest alone is not enough.
         a.insert_or_assign("job_id", "3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a6a");
       })},
  };
  for (const auto& [what, kind] : cases) EXPECT_EQ(kind, E::BindingMismatch) << what;
  // Without a request, any state gives no target.
  for (const char* state : {"queued", "leased", "settled"}) {
    // A null request means that nothing is asked for yet, which is an ordinary answer while
    // polling and not an error.
    base::Json quiet = assignment;
    quiet.as_object().insert_or_assign("state", state);
    quiet.as_object().insert_or_assign("input_key_envelope_request", nullptr);
    EXPECT_EQ(input_key_target(job, testing::canonical(quiet), NOW), std::nullopt) << state;
  }
  // The whole document as an array is not the assignment.
  base::JsonArray positional;
  // Keeps the values in member order and drops the names. The nested upload grant may come in
  // positional form, but the outer document may not.
  for (const base::JsonMember& m : assignment.as_object().members()) positional.push_back(m.value);
  EXPECT_EQ(
      kind_of([&] { input_key_target(job, testing::canonical(base::Json(positional)), NOW); }),
      E::BindingMismatch);
}

TEST(RequesterInputUpload, SignsForAGrantOfTheJobAndTheScriptVerifiesIt) {
  const CommonComputePreparedRequesterJob job = bound_job();
  const auto& object = job.spec.inputs[0];
  // A grant document is canonical JSON closed by a newline; the refusals below take away one of
  // these properties at a time.
  const std::string grant_document = "{\"grant\":\"input\"}\n";
  const CommonComputeInputUploadGrant grant = {
      .ciphertext_bytes = object.ciphertext_bytes,
      .ciphertext_sha256 = object.ciphertext_sha256,
      .grant_document = grant_document,
      .grant_sha256 = base::sha256_hex(base::as_bytes(grant_document)),
      .object_id = object.object_id};
  const CommonComputePreparedInputUpload upload =
      prepare_input_upload(job, grant, testing::requester_signer(), NOW);
  EXPECT_EQ(upload.binding.object_id, object.object_id);
  EXPECT_EQ(upload.binding.job_id, job.spec.job_id);
  // Each case alters a copy of the valid grant, or the time, and leaves the job and the signer as
  // they were.
  const auto refused = [&](std::function<void(CommonComputeInputUploadGrant&)> change,
                           std::uint64_t now = NOW) {
    CommonComputeInputUploadGrant changed = grant;
    change(changed);
    return kind_of([&] { prepare_input_upload(job, changed, testing::requester_signer(), now); });
  };
  // Recomputes the digest for the altered text, so the refusal is due to the document's form and
  // not to a digest that no longer matches.
  const auto regrant = [](CommonComputeInputUploadGrant& g, std::string document) {
    g.grant_document = document;
    g.grant_sha256 = base::sha256_hex(base::as_bytes(document));
  };
  // The first document has a space after the colon, the second lacks the final newline; both are
  // valid JSON but not in canonical form.
  EXPECT_EQ(refused([&](auto& g) { regrant(g, "{\"grant\": \"input\"}\n"); }), E::InvalidInput);
  EXPECT_EQ(refused([&](auto& g) { regrant(g, "{\"grant\":\"input\"}"); }), E::InvalidInput);
  EXPECT_EQ(refused([](auto& g) { g.object_id = digest("unknown"); }), E::InvalidInput);
  // The id still names an input of the job, but the size is one byte off, so the grant is checked
  // against the spec and not just looked up.
  EXPECT_EQ(refused([](auto& g) { g.ciphertext_bytes += 1; }), E::InvalidInput);
  // The expiry second itself is already too late, and the second before creation is too early.
  EXPECT_EQ(refused([](auto&) {}, job.spec.expires_unix), E::InvalidInput);
  EXPECT_EQ(refused([](auto&) {}, job.spec.created_unix - 1), E::InvalidInput);
  // The provider's device signs nothing here: the signer must be the requester's device named in
  // the job.
  EXPECT_EQ(kind_of([&] { prepare_input_upload(job, grant, testing::provider_signer(), NOW); }),
            E::InvalidInput);
  // An independent check of the proof's bytes. Without a usable Python the test is skipped at this
  // point, after the checks above have run.
  const std::optional<std::string> verdict =
      testing::python_verdict({{"input_object_upload:grant", upload.proof}});
  if (!verdict) GTEST_SKIP() << "no python3 with the cryptography package";
  EXPECT_EQ(*verdict, "verified 1\n");
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_execution::requester
