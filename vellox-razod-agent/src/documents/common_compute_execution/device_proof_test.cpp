/*
 * Checks device proofs in both directions: proofs made by a Python script must verify here, and a
 * proof signed here must verify here and, where Python can run, in the script. The tests build on
 * one small statement and one requester signer, so a verified payload can be compared with a known
 * value. Refusals come from altering a good proof, its limits or its signer and comparing the
 * error kind through kind_of. The last test exercises the base64url and digest decoders on their
 * own.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"

namespace vellox_razod_agent::common_compute_execution {
namespace {

using E = CommonComputeExecutionError;
using testing::digest;
using testing::requester_signer;

// Nothing means the action returned normally, so comparing with a kind also fails when a bad proof
// is accepted. Other exception types pass through and fail the test by themselves.
std::optional<E> kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CommonComputeExecutionFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

std::string vector_text(const std::string& name) {
  const base::Bytes bytes = base::hex_decode(testing::python_vectors().at(name));
  return std::string(base::as_chars(bytes));
}

// Must stay equal to the payload inside the script's vectors, which are compared with it. The note
// holds a two-byte UTF-8 character, so text outside ASCII is covered too. The space after \xa9
// ends the escape; a hex digit there would be read as part of it.
base::Json statement() {
  return base::JsonObject{{"account_ref", requester_signer().account_ref()},
                          {"device_key_fingerprint", requester_signer().device_key_fingerprint()},
                          {"format", "vellox-test-statement"},
                          {"note", "\xc3\xa9 text"}};
}

constexpr std::size_t LIMIT = OBJECT_UPLOAD_PROOF_BYTES;

TEST(DeviceProof, TheScriptsProofsVerifyAndThoseOfAnotherDomainDoNot) {
  const auto vectors = testing::python_vectors();
  // Comparing the public points first shows a difference in the test keys as such, not as an
  // unexplained signature failure below.
  EXPECT_EQ(base::hex_encode(requester_signer().point()), vectors.at("requester_device_point"));
  EXPECT_EQ(base::hex_encode(testing::provider_signer().point()),
            vectors.at("provider_device_point"));
  // In ECDSA, if (r, s) verifies then so does (r, n - s), with n the order of the curve. Both
  // forms have to be accepted, so a verifier that insisted on the smaller s would fail here.
  for (const char* name : {"proof_object_upload", "proof_object_upload_high_s"}) {
    const VerifiedDeviceProof proof = verify_device_proof(vector_text(name), OBJECT_UPLOAD_DOMAIN,
                                                          "vellox-test-statement", LIMIT);
    EXPECT_EQ(proof.payload, statement()) << name;
    EXPECT_EQ(proof.account_ref, requester_signer().account_ref());
    EXPECT_EQ(proof.device_key_fingerprint, requester_signer().device_key_fingerprint());
  }
  EXPECT_EQ(kind_of([&] {
              verify_device_proof(vector_text("proof_other_domain"), OBJECT_UPLOAD_DOMAIN,
                                  "vellox-test-statement", LIMIT);
            }),
            E::Rejected);
  // The domain's zero byte is signed: the tag alone does not verify.
  const std::string_view bare = OBJECT_UPLOAD_DOMAIN.substr(0, OBJECT_UPLOAD_DOMAIN.size() - 1);
  EXPECT_EQ(kind_of([&] {
              verify_device_proof(vector_text("proof_object_upload"), bare, "vellox-test-statement",
                                  LIMIT);
            }),
            E::Rejected);
}

TEST(DeviceProof, WhatTheAgentSignsVerifiesHereAndInTheScript) {
  const std::string proof =
      sign_device_payload(requester_signer(), OBJECT_UPLOAD_DOMAIN, statement(), LIMIT);
  // The canonical text ends in a line feed, which the cases below rely on when they cut off the
  // last character.
  EXPECT_EQ(proof.back(), '\n');
  EXPECT_EQ(
      verify_device_proof(proof, OBJECT_UPLOAD_DOMAIN, "vellox-test-statement", LIMIT).payload,
      statement());
  // Asked only after the checks in this process, so these still count on a machine where the
  // script cannot run and the test is skipped.
  const std::optional<std::string> verdict =
      testing::python_verdict({{"proof_object_upload:statement", proof}});
  if (!verdict) GTEST_SKIP() << "no python3 with the cryptography package";
  EXPECT_EQ(*verdict, "verified 1\n");
}

TEST(DeviceProof, EveryBrokenRuleIsRejected) {
  const std::string proof =
      sign_device_payload(requester_signer(), OBJECT_UPLOAD_DOMAIN, statement(), LIMIT);
  const base::Json envelope = base::parse_json(proof);
  // Writes the changed envelope as canonical text again, so that a refusal comes from the changed
  // member and not from the way the JSON is spelled. The signature stays the old one unless it is
  // the member being replaced.
  const auto with = [&](std::string_view key, base::Json value) {
    base::Json changed = envelope;
    changed.as_object().insert_or_assign(key, std::move(value));
    return testing::canonical(changed);
  };
  // The payload is encoded without the final line feed of its canonical text, hence the pop_back.
  // The case that keeps the line feed encodes the text directly.
  const auto payload_of = [&](base::Json payload) {
    std::string text = testing::canonical(payload);
    text.pop_back();
    return base::base64url_encode(base::as_bytes(text));
  };
  base::Json other_device = statement();
  other_device.as_object().insert_or_assign("device_key_fingerprint", digest("other"));
  base::Json no_account = statement();
  no_account.as_object().erase("account_ref");
  std::string fingerprint(envelope.as_object().find("device_key_fingerprint")->as_string_view());
  for (char& c : fingerprint) c = static_cast<char>(std::toupper(c));
  base::JsonArray positional;
  // Keeps the values in member order and drops the names, which gives the array form of the same
  // envelope.
  for (const base::JsonMember& member : envelope.as_object().members()) {
    positional.push_back(member.value);
  }
  // Each text differs from the good proof in one respect. The last two parse to the same JSON
  // value as the proof, so only the comparison with the canonical text can refuse them.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"schema 2", with("schema_version", 2)},
      {"upper-case fingerprint", with("device_key_fingerprint", fingerprint)},
      {"padded signature",
       with("signature",
            std::string(envelope.as_object().find("signature")->as_string_view()) + "==")},
      {"extra member", with("extra", 1)},
      {"other algorithm", with("algorithm", "ecdsa-p384-sha384")},
      {"payload of another device", with("payload", payload_of(other_device))},
      {"payload without account", with("payload", payload_of(no_account))},
      {"payload with its line feed",
       with("payload", base::base64url_encode(base::as_bytes(testing::canonical(statement()))))},
      {"positional document", testing::canonical(base::Json(positional))},
      {"no final line feed", proof.substr(0, proof.size() - 1)},
      {"white space", proof.substr(0, proof.size() - 1) + " \n"},
  };
  for (const auto& [what, text] : refused) {
    EXPECT_EQ(kind_of([&] {
                verify_device_proof(text, OBJECT_UPLOAD_DOMAIN, "vellox-test-statement", LIMIT);
              }),
              E::Rejected)
        << what;
  }
  // The proof itself is good here; the format named inside the payload is not the one the caller
  // expects.
  EXPECT_EQ(kind_of([&] {
              verify_device_proof(proof, OBJECT_UPLOAD_DOMAIN, "vellox-other-statement", LIMIT);
            }),
            E::Rejected);
  // Exactly at the limit both sides accept; one byte under, neither does (the signer has been
  // asked by then).
  base::Json long_statement = statement();
  // 3000 characters take 4000 in base64url, so the proof is far above the 1024-byte floor used
  // further down, and still within LIMIT. The length checks below therefore meet the envelope's
  // own limit.
  long_statement.as_object().insert_or_assign("note", std::string(3000, 'n'));
  const std::string long_proof =
      sign_device_payload(requester_signer(), OBJECT_UPLOAD_DOMAIN, long_statement, LIMIT);
  EXPECT_NO_THROW(verify_device_proof(long_proof, OBJECT_UPLOAD_DOMAIN, "vellox-test-statement",
                                      long_proof.size()));
  // Signing again gives the same length even if the signature differs, because its 64 bytes fill
  // 86 base64url characters whatever their values.
  EXPECT_NO_THROW(sign_device_payload(requester_signer(), OBJECT_UPLOAD_DOMAIN, long_statement,
                                      long_proof.size()));
  EXPECT_EQ(kind_of([&] {
              verify_device_proof(long_proof, OBJECT_UPLOAD_DOMAIN, "vellox-test-statement",
                                  long_proof.size() - 1);
            }),
            E::Rejected);
  // A signer of its own, so that the count below covers this single call.
  testing::TestDeviceSigner counted("requester device key", digest("requester account"));
  EXPECT_EQ(kind_of([&] {
              sign_device_payload(counted, OBJECT_UPLOAD_DOMAIN, long_statement,
                                  long_proof.size() - 1);
            }),
            E::ServiceFailed);
  EXPECT_EQ(counted.signatures, 1);
  // Below 1024 bytes no payload can pass.
  EXPECT_EQ(kind_of([&] {
              verify_device_proof(proof, OBJECT_UPLOAD_DOMAIN, "vellox-test-statement", 1000);
            }),
            E::Rejected);
}

TEST(DeviceProof, ASignerThatIsNotItselfSignsNothing) {
  testing::TestDeviceSigner refuses("requester device key", digest("requester account"));
  refuses.refuse_signing = true;
  testing::TestDeviceSigner corrupt("requester device key", digest("requester account"));
  corrupt.corrupt_signature = true;
  testing::TestDeviceSigner mismatched("requester device key", digest("requester account"));
  mismatched.override_fingerprint(digest("someone else"));
  testing::TestDeviceSigner bad_account("requester device key", "ABC");
  // The first two signers have a consistent identity and fail at the signature, while the other
  // two fail on who they say they are. The caller sees ServiceFailed in all four cases.
  for (const testing::TestDeviceSigner* signer : {&refuses, &corrupt, &mismatched, &bad_account}) {
    EXPECT_EQ(
        kind_of([&] { sign_device_payload(*signer, OBJECT_UPLOAD_DOMAIN, statement(), LIMIT); }),
        E::ServiceFailed);
  }
  // The identity is checked before the key is used: a wrong fingerprint or a malformed account
  // must not lead to a signature.
  EXPECT_EQ(mismatched.signatures + bad_account.signatures, 0);
  EXPECT_EQ(kind_of([&] { validate_signer_identity(mismatched); }), E::ServiceFailed);
  EXPECT_NO_THROW(validate_signer_identity(requester_signer()));
}

TEST(DeviceProofEncodings, Base64urlAndDigestsHaveOneTextEach) {
  // Two characters carry 12 bits, of which a byte uses 8. "AB" leaves 0001 in the spare four bits,
  // so its byte 0 would encode back as "AA" and the text is refused.
  EXPECT_FALSE(decode_canonical_base64url("AB", 10, false));
  EXPECT_EQ(decode_canonical_base64url("AA", 10, false), base::Bytes(1, 0));
  EXPECT_FALSE(decode_canonical_base64url("AA", 10, true));
  EXPECT_FALSE(decode_canonical_base64url("", 10, false));
  EXPECT_FALSE(decode_canonical_base64url("AQ==", 10, false));
  EXPECT_FALSE(decode_canonical_base64url("+/8", 10, false));
  // Four characters decode to three bytes, one more than allowed; the limit counts decoded bytes,
  // not characters.
  EXPECT_FALSE(decode_canonical_base64url("AQID", 2, false));
  EXPECT_EQ(decode_canonical_base64url("AQID", 3, false), (base::Bytes{1, 2, 3}));
  const std::string lower = digest("x");
  EXPECT_TRUE(digest_bytes(lower));
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(digest_bytes(upper));
  // 63 digits and then 65: only exactly 64 will do.
  EXPECT_FALSE(digest_bytes(lower.substr(1)));
  EXPECT_FALSE(digest_bytes(lower + "0"));
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_execution
