/*
 * Takes genuine attestations from the testing issuer, breaks one rule at a time and checks which
 * error the verifier answers. The path is the same in most tests: an envelope is issued, perhaps
 * changed and sealed again, written as canonical text, and read back through the verifier under a
 * fixed clock and the test keyring. Because the verifier reports the first failure in its order,
 * each case has to satisfy the checks that come before the one it is about. The keyring's own
 * limits and the error texts are tested without a document.
 */
#include "vellox-razod-agent/src/documents/coverage/attestation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vellox-razod-agent/src/documents/coverage/testing/issuer.hpp"

namespace vellox_razod_agent::coverage {
namespace {

using testing::issue;
using E = CoverageError;
// The clock of the tests. Times in the cases are offsets from it, so results don't depend on when
// the tests run.
constexpr std::uint64_t NOW = 1'800'000'000;

// Fixes the keyring, the issuer and the clock, which leaves the document and the expectation as
// the two things a case can vary.
CoverageResult<CoverageAttestationEnvelope> verify(const std::string& document,
                                                   const CoverageExpectation& expectation) {
  return parse_coverage_attestation(document, testing::test_keyring(), testing::TEST_ISSUER, NOW,
                                    expectation);
}

// Turns a result into its error, with nullopt for a verified document, so that a case can state
// success and failure in the same field.
std::optional<E> failure(const CoverageResult<CoverageAttestationEnvelope>& result) {
  if (const auto* error = std::get_if<E>(&result)) return *error;
  return std::nullopt;
}

// Issued 60 s before the clock, which leaves a case room to move one time limit without crossing
// another.
testing::AttestationSpec spec() { return {.content = "covered bytes", .issued = NOW - 60}; }

TEST(CoverageAttestation, AGenuineAttestationVerifiesAndReadsBackItsClaims) {
  const CoverageAttestationEnvelope envelope = issue(spec());
  const std::string document = std::get<std::string>(envelope.canonical_bytes());
  const auto verified = verify(document, testing::expectation_of(envelope));
  // Stops the test here on a refusal; the std::get calls below would otherwise throw on the error
  // alternative.
  ASSERT_FALSE(failure(verified));
  const auto& claims = std::get<CoverageAttestationEnvelope>(verified).payload;
  EXPECT_EQ(claims.sha256, sha256_hex("covered bytes"));
  EXPECT_EQ(claims.placements.size(), 2u);
  // Writing the verified envelope again must give the same text, so a field lost or altered while
  // reading would show here.
  EXPECT_EQ(
      std::get<std::string>(std::get<CoverageAttestationEnvelope>(verified).canonical_bytes()),
      document);
}

// Each case changes one thing of a genuine attestation (re-signed unless it says otherwise) and
// names the one code the verifier must answer.
TEST(CoverageAttestation, EachBrokenRuleAnswersItsOwnCode) {
  // `change` may edit the envelope, the expectation or both. An `expected` of nullopt means the
  // document must still verify, which pins the accepted side of a limit.
  struct Case {
    const char* name;
    std::function<void(CoverageAttestationEnvelope&, CoverageExpectation&)> change;
    // Seals again after the change. Signatures are checked before claims, so a changed claim left
    // unsealed would answer InvalidSignature and hide the rule under test.
    bool reseal;
    std::optional<E> expected;
  };
  using Env = CoverageAttestationEnvelope;
  using Exp = CoverageExpectation;
  const std::vector<Case> cases = {
      {"issued 120 s ahead",
       [](Env& e, Exp&) {
         // The accepted edge of the clock allowance. The lifetime is 900 - 120 = 780 s and the
         // placements are verified 120 s before the issue, so neither the lifetime rule nor the
         // 300 s verification rule interferes.
         e.payload.issued_unix = NOW + 120;
         e.payload.expires_unix = NOW + 900;
         for (auto& p : e.payload.placements) {
           p.verified_unix = NOW;
           p.expires_unix = NOW + 900;
         }
       },
       true, std::nullopt},
      {"issued 121 s ahead",
       [](Env& e, Exp&) {
         // One second past the accepted case. The verification times move by one second too,
         // keeping their 120 s distance from the issue, so the issue time alone causes the
         // refusal.
         e.payload.issued_unix = NOW + 121;
         e.payload.expires_unix = NOW + 900;
         for (auto& p : e.payload.placements) {
           p.verified_unix = NOW + 1;
           p.expires_unix = NOW + 900;
         }
       },
       true, E::InvalidTime},
      {"lifetime 901 s",
       [](Env& e, Exp&) {
         // From an issue at NOW - 60 this expires at NOW + 841, still in the future, so the
         // refusal comes from the length of the lifetime and not from expiry.
         e.payload.expires_unix = e.payload.issued_unix + 901;
         for (auto& p : e.payload.placements) p.expires_unix = e.payload.expires_unix;
       },
       true, E::InvalidTime},
      {"expired now",
       [](Env& e, Exp&) {
         // The lifetime is 900 s, one below the refused 901, and the expiry equals the clock: an
         // attestation is already expired in the second it names.
         e.payload.issued_unix = NOW - 900;
         e.payload.expires_unix = NOW;
         // The placements follow the earlier issue, so that none is verified later than the
         // attestation was issued.
         for (auto& p : e.payload.placements) p.verified_unix = NOW - 900;
       },
       true, E::InvalidTime},
      {"one placement required", [](Env& e, Exp&) { e.payload.minimum_verified_placements = 1; },
       true, E::InvalidSchema},
      {"fewer placements than the minimum",
       [](Env& e, Exp&) { e.payload.minimum_verified_placements = 3; }, true, E::InvalidSchema},
      {"expectation asks more", [](Env&, Exp& x) { x.minimum_verified_placements = 3; }, true,
       E::InvalidBinding},
      {"uppercase digest expected",
       [](Env&, Exp& x) {
         // The same digest in other letters. The binding compares text, so the case of the hex
         // digits matters.
         for (char& c : x.sha256)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       true, E::InvalidBinding},
      {"another asset expected", [](Env&, Exp& x) { x.asset_id = testing::hex64('b'); }, true,
       E::InvalidBinding},
      {"another size expected", [](Env&, Exp& x) { x.bytes += 1; }, true, E::InvalidBinding},
      {"peers out of order",
       [](Env& e, Exp&) { std::swap(e.payload.placements[0], e.payload.placements[1]); }, true,
       E::InvalidSchema},
      {"a shared lease",
       [](Env& e, Exp&) { e.payload.placements[1].lease_id = e.payload.placements[0].lease_id; },
       true, E::InvalidSchema},
      {"verified 301 s before issue",
       [](Env& e, Exp&) { e.payload.placements[0].verified_unix = e.payload.issued_unix - 301; },
       true, E::InvalidSchema},
      {"verified 300 s before issue",
       [](Env& e, Exp&) { e.payload.placements[0].verified_unix = e.payload.issued_unix - 300; },
       true, std::nullopt},
      {"another issuer", [](Env& e, Exp&) { e.payload.issuer = "elsewhere.test"; }, true,
       E::InvalidSchema},
      {"removal not authorized", [](Env& e, Exp&) { e.payload.authorizes_local_removal = false; },
       true, E::InvalidSchema},
      {"unknown key", [](Env& e, Exp&) { e.key_id = "vx-other"; }, true, E::UnknownKey},
      {"claims changed after signing", [](Env& e, Exp&) { e.payload.coverage_generation = 9; },
       false, E::InvalidSignature},
      {"id not the claims' digest",
       [](Env& e, Exp&) {
         // Changing a receipt id changes the claims, so the attestation id saved on the next line
         // belongs to claims that no longer exist.
         e.payload.placements[0].receipt_id = testing::hex64('c');
         const std::string id = e.payload.attestation_id;
         testing::seal(e);
         // Puts the stale id back after sealing, then signs by hand. The signature is then valid
         // over the wrong id, and the verifier gets past the signature check to the id itself.
         // `reseal` is false so the loop doesn't undo this.
         e.payload.attestation_id = id;
         const std::string signed_bytes = std::get<std::string>(e.signing_bytes());
         e.signature =
             base::base64url_encode(testing::test_key().sign(base::as_bytes(signed_bytes)));
       },
       false, E::InvalidBinding},
      {"signature with padding", [](Env& e, Exp&) { e.signature += "=="; }, false,
       E::InvalidSchema},
      {"signature with '+'", [](Env& e, Exp&) { e.signature[0] = '+'; }, false,
       E::InvalidSignature},
      {"signature with stray trailing bits",
       [](Env& e, Exp&) {
         // A 64-byte signature takes 86 characters, 516 bits for 512, so the last character has
         // four spare bits. 'A' to 'B' touches a spare bit alone, while any other letter to 'A'
         // alters signature bits; both must answer InvalidSignature.
         char& last = e.signature.back();
         last = last == 'A' ? 'B' : 'A';
       },
       false, E::InvalidSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh envelope for each case, so no change carries over into the next.
    CoverageAttestationEnvelope envelope = issue(spec());
    // Taken before the change, so it describes the attestation as issued. A case that edits a
    // claim named here would also break the binding, yet the schema cases must answer
    // InvalidSchema first.
    CoverageExpectation expectation = testing::expectation_of(envelope);
    c.change(envelope, expectation);
    if (c.reseal) testing::seal(envelope);
    EXPECT_EQ(failure(verify(std::get<std::string>(envelope.canonical_bytes()), expectation)),
              c.expected);
  }
}

TEST(CoverageAttestation, OnlyItsOwnCanonicalTextIsRead) {
  const CoverageAttestationEnvelope envelope = issue(spec());
  const CoverageExpectation expectation = testing::expectation_of(envelope);
  const std::string good = std::get<std::string>(envelope.canonical_bytes());
  std::string spaced = good;
  // The parsed value stays the same and just the text differs, which is what separates
  // NonCanonical from InvalidJson.
  spaced.insert(spaced.find(':') + 1, " ");
  std::string escaped = good;
  escaped.replace(escaped.find("ed25519"), 1, "\\u0065");
  base::Json extra = envelope.to_json();
  // The envelope has six members. Written canonically with a seventh, the document passes the text
  // check and fails on shape; it needs no new signature, because shape is checked before the
  // signature.
  extra["comment"] = "x";
  base::Json as_array = base::JsonArray{envelope.to_json()};
  // The size check answers at both ends: an empty document is TooLarge as well, and so are 32769
  // spaces, one byte over the limit, before any JSON is read.
  const struct {
    const char* name;
    std::string document;
    E expected;
  } cases[] = {
      {"empty", "", E::TooLarge},
      {"too long", std::string(32769, ' '), E::TooLarge},
      {"not JSON", "{\"algorithm\"\n", E::InvalidJson},
      {"no final newline", good.substr(0, good.size() - 1), E::NonCanonical},
      {"two final newlines", good + "\n", E::NonCanonical},
      {"a space after a colon", spaced, E::NonCanonical},
      {"an escaped letter", escaped, E::NonCanonical},
      {"a seventh member", testing::canonical(extra), E::InvalidSchema},
      {"an array", testing::canonical(as_array), E::InvalidSchema},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(verify(c.document, expectation)), c.expected);
  }
}

TEST(CoverageAttestation, KeyringsTakeOneToEightDistinctCurvePoints) {
  const auto key = testing::test_key().public_key();
  using Keys = std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>>;
  Keys nine;
  // Nine different ids, k0 to k8, with a valid key, so the count is the one rule broken.
  for (int i = 0; i < 9; ++i) nine.emplace_back("k" + std::to_string(i), key);
  // The array type already fixes the length at 32 bytes, so this key can be refused just for not
  // being a curve point.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point.fill(0xff);
  const struct {
    const char* name;
    Keys keys;
    bool accepted;
  } cases[] = {
      {"one key", {{"vx-1", key}}, true},
      {"none", {}, false},
      {"nine", nine, false},
      {"a duplicate id", {{"vx-1", key}, {"vx-1", key}}, false},
      {"an id of 101 bytes", {{std::string(101, 'k'), key}}, false},
      {"not a curve point", {{"vx-1", not_a_point}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = CoverageKeyring::create(c.keys);
    EXPECT_EQ(std::holds_alternative<CoverageKeyring>(made), c.accepted);
    // The refusals share one code; the keyring doesn't tell a caller which of its rules was
    // broken.
    if (!c.accepted) {
      EXPECT_EQ(std::get<E>(made), E::InvalidSchema);
    }
  }
}

// Clients see these strings, and they can't be derived from the enumerator names: Unauthorized
// gains "removal", and NonCanonical is written as one word.
TEST(CoverageErrors, CodesAreTheSystemsOwnTexts) {
  EXPECT_EQ(code(E::Unauthorized), "k2k_coverage_removal_unauthorized");
  EXPECT_EQ(code(E::NonCanonical), "k2k_coverage_noncanonical");
  EXPECT_EQ(code(CoverageFetchError::Unavailable), "k2k_coverage_fetch_unavailable");
}

}  // namespace
}  // namespace vellox_razod_agent::coverage
