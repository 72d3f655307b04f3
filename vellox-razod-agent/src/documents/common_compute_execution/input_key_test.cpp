/*
 * Runs the input key envelope from the requester's side to the recipient's and decrypts the input
 * objects behind it. A fixture supplies one spec, requester and content key, wraps and signs that
 * key for the provider's transport key, and opens the text again with matching lease values.
 * Refusals start from a good envelope whose payload is taken out, changed and signed again, so
 * that the altered binding is what fails and not the signature. Thrown failures are turned into
 * values, which lets each case compare the exact kind. The last two tests encrypt objects under
 * the same content key and open them directly or through a provider's context.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/input_key.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"

namespace vellox_razod_agent::common_compute_execution {
namespace {

using E = CommonComputeExecutionError;
namespace ccr = common_compute_runtime;
using testing::counting;
using testing::FixedRandom;
using testing::NOW;
using testing::provider_transport;
using testing::requester_signer;

// An action that returns normally gives nullopt, so a refusal that fails to happen shows up as a
// failed comparison. Exceptions of another type are not caught here and fail the test by
// themselves.
std::optional<E> kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CommonComputeExecutionFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

// The job and the opening context point into this object (spec, requester, key), so a fixture has
// to outlive what job() and opening() return.
struct Fixture {
  ccr::CommonComputeExecutionSpec spec = testing::envelope_spec();
  ccr::CommonComputeRecipient requester = testing::requester_recipient();
  base::Bytes key = testing::content_key();

  // Fingerprint and public key come from the same transport key and therefore agree; tests that
  // need a mismatch overwrite one of them afterwards.
  CommonComputeInputKeyTarget target(std::uint64_t expires) const {
    return CommonComputeInputKeyTarget{
        .lease_id = std::string(testing::LEASE_ID),
        .provider_transport_key_fingerprint = provider_transport().key_fingerprint(),
        .lease_generation = testing::LEASE_GENERATION,
        .expires_unix = expires,
        .provider_transport_public_key = provider_transport().public_key()};
  }
  InputKeyEnvelopeJob job() const {
    return InputKeyEnvelopeJob{
        .account_ref = requester_signer().account_ref(), .spec = &spec, .content_key = key};
  }
  // The default target outlives the 300 s limit, so an envelope made with the defaults expires at
  // NOW + 300 and not at NOW + 1000.
  std::string envelope(std::uint64_t now = NOW, std::uint64_t expires = NOW + 1000) const {
    return input_key_envelope(job(), target(expires), requester_signer(), now);
  }
  // The context keeps only a view of the document; the caller's string must stay alive until the
  // opening is done.
  InputKeyOpeningContext opening(std::string_view document) const {
    return InputKeyOpeningContext{
        .envelope_document = document,
        .spec = &spec,
        .requester = &requester,
        .lease_id = std::string(testing::LEASE_ID),
        .transport_key_fingerprint = provider_transport().key_fingerprint(),
        .lease_generation = testing::LEASE_GENERATION,
        .lease_expires_unix = NOW + 1000};
  }
  // Copies the opened key into plain bytes so that it can be compared with the fixture's key after
  // the secret buffer is gone.
  base::Bytes open(std::string_view document, std::uint64_t now = NOW,
                   const CommonComputeKeyAgreement& agreement = provider_transport()) const {
    const SecretBytes opened = open_input_key_for_recipient(opening(document), agreement, now);
    return base::Bytes(opened.view().begin(), opened.view().end());
  }
};

// Decodes the base64url payload member without looking at the signature, which is enough to
// compare members or to build a changed payload.
base::Json payload_of(const std::string& envelope) {
  const base::Json document = base::parse_json(envelope);
  const base::Bytes text =
      base::base64url_decode(document.as_object().find("payload")->as_string_view());
  return base::parse_json(base::as_chars(text));
}

// The signature is valid in every case. The digest is computed again over the changed members
// unless fix_aad is false; a payload that no longer reads as an envelope keeps its old digest,
// since there is nothing to compute it from.
std::string resign(base::Json payload, bool fix_aad = true) {
  const std::optional<InputKeyEnvelopePayload> read = InputKeyEnvelopePayload::read(payload);
  if (fix_aad && read) {
    payload.as_object().insert_or_assign("aad_sha256", input_key_envelope_aad_sha256(*read));
  }
  return sign_device_payload(requester_signer(), INPUT_KEY_ENVELOPE_DOMAIN, payload,
                             INPUT_KEY_ENVELOPE_PROOF_BYTES);
}

// A key agreement that counts its calls and answers with a fixed secret.
class CountingAgreement final : public CommonComputeKeyAgreement {
 public:
  explicit CountingAgreement(base::Bytes secret) : secret_(std::move(secret)) {}
  std::string key_fingerprint() const override { return provider_transport().key_fingerprint(); }
  // Ignores the peer's key and reports success whatever the secret is, so refusing a bad secret is
  // left to the caller. The secret must not be longer than the 32 bytes of out.
  bool x25519_shared_secret(base::ByteView,
                            std::span<std::uint8_t, X25519_BYTES> out) const override {
    ++calls;
    std::copy(secret_.begin(), secret_.end(), out.begin());
    return true;
  }
  // Mutable because the interface's method is const.
  mutable int calls = 0;

 private:
  base::Bytes secret_;
};

// Checks agreement with the Python script in both directions: its envelope opens here, equal draws
// give an equal payload, and the envelopes made here are verified there.
TEST(InputKeyEnvelope, TheScriptsEnvelopeOpensAndTheAgentsMatchesItAndVerifiesThere) {
  const Fixture f;
  const auto vectors = testing::python_vectors();
  const base::Bytes script = base::hex_decode(vectors.at("input_key_envelope"));
  const std::string script_text(base::as_chars(script));
  EXPECT_EQ(f.open(script_text), f.key);
  // The same draws give the script's payload member for member (the signatures differ: ECDSA
  // draws its own nonce).
  FixedRandom random;
  // The 32-byte ephemeral secret is queued before the 12-byte nonce, so this comparison also fixes
  // the order in which the envelope code draws.
  random.then(counting(0x61)).then(counting(0x71, 12));
  const std::string ours =
      input_key_envelope(f.job(), f.target(NOW + 300), requester_signer(), NOW, random);
  EXPECT_EQ(payload_of(ours), payload_of(script_text));
  // The vector is the hex form of the digest's own text, so one decoding gives the string to
  // compare and not the raw digest.
  EXPECT_EQ(payload_of(ours).as_object().find("aad_sha256")->as_string_view(),
            std::string(base::as_chars(base::hex_decode(vectors.at("input_key_envelope_aad")))));
  EXPECT_EQ(f.open(ours), f.key);
  // One envelope with fixed draws and one with system randomness go to the script, hence the count
  // of two in its verdict.
  const std::optional<std::string> verdict = testing::python_verdict(
      {{"input_key_envelope:drawn", ours}, {"input_key_envelope:fresh", f.envelope()}});
  // By now the comparisons with the stored vectors have run, so a machine without Python loses
  // only the last check.
  if (!verdict) GTEST_SKIP() << "no python3 with the cryptography package";
  EXPECT_EQ(*verdict, "verified 2\n");
}

TEST(InputKeyEnvelope, TwoEnvelopesDifferAndBothOpenAndSecretsAreWiped) {
  const Fixture f;
  // Set up before the first envelope so that the secrets of the wrapping are watched as well as
  // those of the opening.
  testing::SecretWatch watch;
  const std::string first = f.envelope();
  const std::string second = f.envelope();
  const base::Json a = payload_of(first), b = payload_of(second);
  // The spec and the clock are the same for both envelopes; these members differ because each wrap
  // draws its own ephemeral secret and nonce.
  for (const char* member : {"ephemeral_public_key", "nonce", "sealed_key"}) {
    EXPECT_NE(*a.as_object().find(member), *b.as_object().find(member)) << member;
  }
  EXPECT_EQ(f.open(first), f.key);
  EXPECT_EQ(f.open(second), f.key);
  // A wrap uses an ephemeral secret, a shared secret and a wrap key; an unwrap uses a shared
  // secret, a wrap key and the opened key. Two of each come to about twelve buffers of 32 bytes,
  // so ten is a lower bound with some room.
  EXPECT_GE(watch.released_of(32), 10u);
  EXPECT_TRUE(watch.all_wiped());
}

TEST(InputKeyEnvelope, ExpiryIsTheEarlierOfTheTargetAndFiveMinutes) {
  const Fixture f;
  // The earlier of NOW + 1000 and NOW + 300 is taken; in the next check the target's NOW + 100 is
  // the earlier one.
  EXPECT_EQ(payload_of(f.envelope(NOW, NOW + 1000)).as_object().find("expires_unix")->to_uint64(),
            NOW + 300);
  EXPECT_EQ(payload_of(f.envelope(NOW, NOW + 100)).as_object().find("expires_unix")->to_uint64(),
            NOW + 100);
  // A target that expires at this very second already counts as expired.
  EXPECT_EQ(kind_of([&] { f.envelope(NOW, NOW); }), E::KeyTargetExpired);
  // A target that does not fit the job, or a signer that is not the job's.
  CommonComputeInputKeyTarget other = f.target(NOW + 100);
  // The fingerprint no longer matches the public key beside it.
  other.provider_transport_key_fingerprint = testing::digest("other");
  EXPECT_EQ(kind_of([&] { input_key_envelope(f.job(), other, requester_signer(), NOW); }),
            E::BindingMismatch);
  EXPECT_EQ(kind_of([&] {
              input_key_envelope(f.job(), f.target(NOW + 100), testing::provider_signer(), NOW);
            }),
            E::BindingMismatch);
  // Nothing is queued in this random source, so the first draw fails.
  EXPECT_EQ(kind_of([&] {
              input_key_envelope(f.job(), f.target(NOW + 100), requester_signer(), NOW,
                                 FixedRandom());
            }),
            E::CryptoFailed);
  // A low-order transport key gives no contributory secret.
  CommonComputeInputKeyTarget low = f.target(NOW + 100);
  // The array becomes a 1 followed by 31 zeros, which X25519 reads as the low-order point u = 1;
  // any clamped secret multiplied with it gives zero.
  low.provider_transport_public_key = {1};
  // The fingerprint is computed again so that the target is consistent and the refusal comes from
  // the key agreement, not from the fingerprint check.
  low.provider_transport_key_fingerprint = base::sha256_hex(low.provider_transport_public_key);
  EXPECT_EQ(kind_of([&] { input_key_envelope(f.job(), low, requester_signer(), NOW); }),
            E::KeyAgreementFailed);
}

TEST(InputKeyEnvelope, TheOpenerRefusesEachBrokenBindingWithItsKind) {
  const Fixture f;
  const base::Json good = payload_of(f.envelope());
  // Each call starts from a fresh copy of the good payload, so changes do not add up from case to
  // case.
  const auto changed = [&](std::string_view member, base::Json value, bool fix_aad = true) {
    base::Json payload = good;
    payload.as_object().insert_or_assign(member, std::move(value));
    return resign(std::move(payload), fix_aad);
  };
  struct Case {
    const char* what;
    std::string document;
    std::uint64_t now;
    E kind;
  };
  const std::uint64_t issued = NOW;
  // Times sit one step past their limits: an issue time of NOW read at NOW - 61 is 61 s ahead
  // where 60 are allowed, and an expiry of NOW + 301 makes a span of 301 s where 300 are allowed.
  // An expiry of NOW + 100 read at NOW + 100 shows that the last second is already too late.
  const std::vector<Case> cases = {
      {"issued 61 s ahead", changed("issued_unix", issued), NOW - 61, E::BindingMismatch},
      {"issued 301 s ago", changed("expires_unix", NOW + 302), NOW + 301, E::BindingMismatch},
      {"span of 301 s", changed("expires_unix", NOW + 301), NOW, E::BindingMismatch},
      {"expiry equal to now", changed("expires_unix", NOW + 100), NOW + 100, E::BindingMismatch},
      {"beyond the lease", changed("expires_unix", NOW + 1001), NOW, E::BindingMismatch},
      {"another lease generation", changed("lease_generation", 8), NOW, E::BindingMismatch},
      {"another job", changed("job_id", "3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a6a"), NOW,
       E::BindingMismatch},
      {"digest not recomputed", changed("lease_generation", 8, false), NOW, E::BindingMismatch},
      {"upper-case digest",
       changed("input_root_sha256",
               [] {
                 // Upper-casing touches only the hex letters, so the text still stands for the
                 // same digest value and is refused for its spelling.
                 std::string text = testing::digest("input root");
                 for (char& c : text) c = static_cast<char>(std::toupper(c));
                 return text;
               }()),
       NOW, E::BindingMismatch},
      {"role provider", changed("role", "provider"), NOW, E::BindingMismatch},
      {"short nonce", changed("nonce", "AAECAwQFBgcICQo"), NOW, E::InvalidDocument},
      {"unknown member", changed("extra", 1), NOW, E::InvalidDocument},
      {"sealed key of another key",
       changed("sealed_key", base::base64url_encode(counting(0x90, 48))), NOW, E::ValueMismatch},
      {"not signed by a device", std::string("{}\n"), NOW, E::Rejected},
  };
  // The replaced sealed key has the proper 48 bytes, 32 of key and 16 of tag, so it passes the
  // shape checks and fails only when the cipher tests the tag: ValueMismatch, not InvalidDocument.
  for (const Case& c : cases) {
    EXPECT_EQ(kind_of([&] { f.open(c.document, c.now); }), c.kind) << c.what;
  }
  // The limits themselves: issued exactly 60 s ahead, a span of exactly 300 s.
  EXPECT_EQ(f.open(changed("issued_unix", NOW + 60), NOW), f.key) << "60 s ahead";
  // Addressed to another transport key: refused before any key agreement.
  Fixture elsewhere;
  CountingAgreement counting_agreement(counting(1));
  const std::string document = f.envelope();
  InputKeyOpeningContext context = elsewhere.opening(document);
  const std::string other_fingerprint = testing::digest("other transport");
  // The envelope itself is intact here; it is the recipient that claims another transport key.
  context.transport_key_fingerprint = other_fingerprint;
  EXPECT_EQ(kind_of([&] { open_input_key_for_recipient(context, counting_agreement, NOW); }),
            E::BindingMismatch);
  // The secret key must not be used for an envelope addressed elsewhere, so the count has to stay
  // at zero.
  EXPECT_EQ(counting_agreement.calls, 0);
  // An all-zero agreement (a low-order ephemeral key) is refused as such.
  CountingAgreement zeros(base::Bytes(32, 0));
  // The agreement reports success with 32 zero bytes, so the refusal has to come from the check on
  // the secret itself; the count of one shows that it got that far.
  EXPECT_EQ(kind_of([&] { f.open(document, NOW, zeros); }), E::KeyAgreementFailed);
  EXPECT_EQ(zeros.calls, 1);
}

TEST(PhysicalInputs, TheProviderOpensItsEnvelopeAndObjectsThroughItsContext) {
  Fixture f;
  const Nonce nonce = testing::counting_array<12>(0x55);
  const base::Bytes plaintext = counting(0x60, 50);
  // Encrypted under the same key that the envelope wraps, as the provider has no other source for
  // it.
  const base::Bytes sealed = encrypt_object(f.key, nonce, plaintext);
  ccr::CommonComputeEncryptedInput input;
  input.cipher = "aes-256-gcm";
  // Counts the tag too: 50 bytes of plaintext make 66 bytes here, while plaintext_bytes stays 50.
  input.ciphertext_bytes = sealed.size();
  input.ciphertext_sha256 = base::sha256_hex(sealed);
  input.media_type = "text/plain";
  input.nonce = base::base64url_encode(nonce);
  input.object_id = testing::digest("only object");
  input.plaintext_bytes = plaintext.size();
  // Set before the envelope is made, so that the requester and the provider's context work from
  // the same spec.
  f.spec.inputs = {input};
  provider_assignment::PhysicalExecutionContext context;
  context.spec = &f.spec;
  context.input_key_envelope_document = f.envelope();
  context.lease_id = std::string(testing::LEASE_ID);
  context.provider.transport_key_fingerprint = provider_transport().key_fingerprint();
  context.lease_generation = testing::LEASE_GENERATION;
  context.lease_expires_unix = NOW + 1000;
  ccr::CommonComputeRecipient verifier;
  verifier.role = ccr::CommonComputeRecipientRole::Verifier;
  // The verifier comes first so that the requester has to be found by its role and not by its
  // position.
  context.recipients = {verifier, f.requester};
  const std::vector<CommonComputeFetchedInput> fetched = {{input.object_id, sealed}};
  const std::vector<CommonComputePlainInput> plain =
      open_physical_inputs(context, fetched, provider_transport(), NOW);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(base::Bytes(plain[0].plaintext.view().begin(), plain[0].plaintext.view().end()),
            plaintext);
  context.recipients = {verifier};
  EXPECT_EQ(kind_of([&] { open_physical_inputs(context, fetched, provider_transport(), NOW); }),
            E::BindingMismatch);
}

TEST(InputObjects, DecryptInDescriptorOrderAndWipeWhatCameBeforeAFailure) {
  const base::Bytes key = testing::content_key();
  std::vector<ccr::CommonComputeEncryptedInput> descriptors;
  std::vector<CommonComputeFetchedInput> fetched;
  // Lengths of 100, 101 and 102 bytes let the watch below tell the three plaintexts apart by size
  // alone.
  for (std::uint8_t i = 0; i < 3; ++i) {
    const base::Bytes plaintext = counting(static_cast<std::uint8_t>(0x30 + i), 100 + i);
    const Nonce nonce = testing::counting_array<12>(static_cast<std::uint8_t>(0x50 + i));
    const base::Bytes sealed = encrypt_object(key, nonce, plaintext);
    ccr::CommonComputeEncryptedInput d;
    d.cipher = "aes-256-gcm";
    d.ciphertext_bytes = sealed.size();
    d.ciphertext_sha256 = base::sha256_hex(sealed);
    d.media_type = "application/octet-stream";
    d.nonce = base::base64url_encode(nonce);
    d.object_id = testing::digest("object " + std::to_string(i));
    d.plaintext_bytes = plaintext.size();
    descriptors.push_back(d);
    fetched.push_back({d.object_id, sealed});
  }
  const std::vector<CommonComputePlainInput> plain = open_input_objects(descriptors, fetched, key);
  ASSERT_EQ(plain.size(), 3u);
  // The last object, i = 2, starts at 0x30 + 2 = 0x32 and has 100 + 2 = 102 bytes.
  EXPECT_EQ(base::Bytes(plain[2].plaintext.view().begin(), plain[2].plaintext.view().end()),
            counting(0x32, 102));

  std::vector<CommonComputeFetchedInput> swapped = fetched;
  std::swap(swapped[0], swapped[1]);
  // Objects are matched to descriptors by position: the same set in another order is refused, not
  // sorted.
  EXPECT_EQ(kind_of([&] { open_input_objects(descriptors, swapped, key); }), E::InvalidInput);
  std::vector<CommonComputeFetchedInput> fewer(fetched.begin(), fetched.end() - 1);
  EXPECT_EQ(kind_of([&] { open_input_objects(descriptors, fewer, key); }), E::InvalidInput);
  testing::SecretWatch watch;
  std::vector<ccr::CommonComputeEncryptedInput> wrong_size = descriptors;
  // The descriptor now promises 103 bytes while the ciphertext holds 102. Its digest and length
  // still fit, so the mismatch appears only at the third object, after two have been decrypted.
  wrong_size[2].plaintext_bytes += 1;
  EXPECT_EQ(kind_of([&] { open_input_objects(wrong_size, fetched, key); }), E::DecryptionFailed);
  // The two plaintexts opened before the failure and the third were all wiped.
  EXPECT_EQ(watch.released_of(100) + watch.released_of(101) + watch.released_of(102), 3u);
  EXPECT_TRUE(watch.all_wiped());
  // The ciphertext digests still hold with a wrong key, so this failure comes from the cipher's
  // tag.
  EXPECT_EQ(kind_of([&] { open_input_objects(descriptors, fetched, counting(0x12)); }),
            E::DecryptionFailed);
  std::vector<CommonComputeFetchedInput> altered = fetched;
  // One flipped bit breaks the descriptor's ciphertext digest, which gives InvalidInput; a failure
  // at the tag would have been DecryptionFailed.
  altered[1].bytes[0] ^= 1;
  EXPECT_EQ(kind_of([&] { open_input_objects(descriptors, altered, key); }), E::InvalidInput);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_execution
