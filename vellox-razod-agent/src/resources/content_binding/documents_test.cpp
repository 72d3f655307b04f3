/*
 * Runs the manifest verifier, the canonical writer and the keyring against fixed vectors and
 * against manifests altered one case at a time. The vector test ties the C++ output to bytes
 * signed and written by Python, so a change in either byte form shows up as a mismatch. The
 * refusal test starts from a manifest that verifies, changes it before or after signing, and
 * compares the error with the expected one. The keyring test does the same for key entries.
 */
#include "vellox-razod-agent/src/resources/content_binding/documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/resources/content_binding/inference.hpp"
#include "vellox-razod-agent/src/resources/content_binding/testing/binding.hpp"

namespace vellox_razod_agent::content_binding {
namespace {

using base::Json;
using base::JsonObject;
using testing::manifest_bytes;
using testing::payload_for;
using testing::python_vectors;
using testing::signed_envelope;
using testing::test_keyring;
using testing::vector_bytes;

std::string h(std::string_view text) { return base::sha256_hex(base::as_bytes(text)); }

std::variant<VerifiedContentBinding, ContentBindingError> verify(std::string_view bytes) {
  return test_keyring().verify_bytes(bytes);
}

// Turns the variant into an optional error, so that nullopt means the bytes verified and a table
// case can be compared with a single EXPECT_EQ.
std::optional<ContentBindingError> error_of(std::string_view bytes) {
  const auto result = verify(bytes);
  if (const auto* error = std::get_if<ContentBindingError>(&result)) return *error;
  return std::nullopt;
}

TEST(ContentBindingVectors, PythonSignedManifestsVerifyAndTheFormsAgree) {
  const auto vectors = python_vectors();
  // Pins the number of vectors, so that a vector added to or dropped from the file fails here
  // until this test is brought in line.
  ASSERT_EQ(vectors.size(), 11u);
  EXPECT_EQ(base::hex_encode(testing::test_key().public_key()), vectors.at("public_key"));

  // Shortest numbers, a whole float keeping ".0", integers beyond 2^53 in full.
  const Json numbers(
      JsonObject{{"whole", 1.0},
                 {"tenth", 0.1},
                 {"negative", -5},
                 {"big", 9007199254740993ull},
                 {"text", "\x01\t\n\x1f/\x7f\xc3\xa9\xe2\x80\xa8\"\\"},
                 {"nested", JsonObject{{"b", base::Json::array()}, {"a", nullptr}}}});
  // The integer 9007199254740993 is 2^53 + 1, which a double cannot hold, so a writer that went
  // through double would print ...992. The text mixes control bytes, a slash, DEL, two multi-byte
  // characters, a quote and a backslash to fix which of them are escaped. Member names are given
  // out of order, in the nested object too, so sorting is covered as well.
  EXPECT_EQ(std::get<std::string>(canonical_document(numbers)), vector_bytes("canonical_numbers"));

  const auto v1 = verify(vector_bytes("manifest_v1"));
  ASSERT_TRUE(std::holds_alternative<VerifiedContentBinding>(v1));
  EXPECT_EQ(std::get<VerifiedContentBinding>(v1).publisher_sha256, h("publisher"));
  // Without an authority digest the result must hold an empty optional and a false flag. The
  // version 2 vector below checks the opposite pair, so the two fields are tested together in both
  // states.
  EXPECT_FALSE(std::get<VerifiedContentBinding>(v1).inference_authority_sha256);
  EXPECT_FALSE(std::get<VerifiedContentBinding>(v1).references_inference_authority);

  const auto v2 = verify(vector_bytes("manifest_v2"));
  ASSERT_TRUE(std::holds_alternative<VerifiedContentBinding>(v2));
  EXPECT_EQ(std::get<VerifiedContentBinding>(v2).inference_authority_sha256,
            vectors.at("authority_sha256"));
  EXPECT_TRUE(std::get<VerifiedContentBinding>(v2).references_inference_authority);

  // The signed bytes are the payload alone in canonical form: the C++ envelope of the same
  // payload writes the same bytes.
  const ContentBindingEnvelope ours =
      signed_envelope(payload_for(h("publisher"), vectors.at("authority_sha256")));
  // The payload is copied and its source revision replaced before writing, because the vector was
  // made with the digest of "source revision". The signature in `ours` plays no part in this
  // comparison.
  ContentBindingPayload payload = ours.payload;
  payload.source_revision = h("source revision");
  EXPECT_EQ(std::get<std::string>(canonical_document(payload.to_json())),
            vector_bytes("payload_v2"));

  // The authority: canonical, digest as Python took it, programs and envelopes by their digests.
  const std::string document = vector_bytes("authority_document");
  EXPECT_EQ(base::sha256_hex(base::as_bytes(document)), vectors.at("authority_sha256"));
  // The result is an optional error, so false here means the document was accepted.
  EXPECT_FALSE(validate_document(document));
  const Json parsed = base::parse_json(document);
  namespace ccr = common_compute_runtime;
  // The first entry of the array is written again through the canonical writer of the other
  // namespace and then hashed, which shows that both sides digest the same bytes for a program.
  // The next check does this for a profile.
  EXPECT_EQ(ccr::sha256_hex(ccr::canonical_json(parsed.find("codec_programs")->as_array()[0])),
            vectors.at("program_sha256"));
  EXPECT_EQ(ccr::sha256_hex(ccr::canonical_json(parsed.find("codec_profiles")->as_array()[0])),
            vectors.at("envelope_sha256"));
}

// The manifest text with one replacement made.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  // Replaces the first match only. A search text that is missing fails the test, since otherwise
  // the case would run on an unchanged manifest and its result would say nothing about the rule.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ContentBindingVerification, EachRuleRefusesWithItsErrorInOrder) {
  using E = ContentBindingError;
  const std::string good = testing::signed_manifest(h("publisher"));
  // Both baselines must verify first. If they did not, the refusals below could come from the
  // baseline and not from the change under test.
  ASSERT_EQ(error_of(good), std::nullopt);
  const std::string v2 = testing::signed_manifest(h("publisher"), h("authority"));
  ASSERT_EQ(error_of(v2), std::nullopt);

  // The change is applied after signing, so the signature still covers the original payload unless
  // the change sets a new one. This suits faults in the envelope itself and faults that must be
  // reported before the signature is looked at.
  const auto resigned = [](auto change) {
    ContentBindingPayload payload = payload_for(h("publisher"), std::nullopt);
    ContentBindingEnvelope envelope = signed_envelope(payload);
    change(envelope);
    return manifest_bytes(envelope);
  };
  // The change is applied before signing, so the signature matches the altered payload and the
  // refusal comes from the payload rule alone.
  const auto with_payload = [](auto change) {
    ContentBindingPayload payload = payload_for(h("publisher"), std::nullopt);
    change(payload);
    return manifest_bytes(signed_envelope(payload));
  };
  const std::string padded = [&] {
    std::string text = good;
    // The 13 is the length of the text `"signature":"`, so `at` points to the first signature
    // character and the next quote found is the closing one. A 64-byte signature takes 86
    // characters without padding, and "==" makes it the padded 88.
    const std::size_t at = text.find("\"signature\":\"") + 13;
    text.insert(text.find('"', at), "==");
    return text;
  }();
  const std::string payload_text = std::get<std::string>(
      canonical_document(payload_for(h("publisher"), std::nullopt).to_json()));
  // Signs the canonical payload minus its last byte, the line feed. The key and text are right, so
  // the case shows that the line feed belongs to the signed message.
  const std::string unterminated_signature = resigned([&](ContentBindingEnvelope& envelope) {
    envelope.signature = base::base64url_encode(testing::test_key().sign(
        std::string_view(payload_text).substr(0, payload_text.size() - 1)));
  });
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<E> error;
  };
  // Added members sit where ascending order puts them ("a" before "adapter", "x" after "version"),
  // so those cases fail for the extra member and not for the order. The oversize case adds up to
  // 16385 bytes: the manifest less its line feed, 16385 minus its size in spaces, then the line
  // feed.
  const std::vector<Case> cases = {
      {"empty", "", E::Invalid},
      {"over 16384 bytes",
       good.substr(0, good.size() - 1) + std::string(16385 - good.size(), ' ') + "\n", E::Invalid},
      {"no final line feed", good.substr(0, good.size() - 1), E::Invalid},
      {"carriage return and line feed", good.substr(0, good.size() - 1) + "\r\n", E::Invalid},
      {"two line feeds", good + "\n", E::Invalid},
      {"space after a colon", edited(good, "\"algorithm\":", "\"algorithm\": "), E::Invalid},
      {"members in another order",
       edited(edited(good, "\"algorithm\":\"ed25519\",", ""), "\"version\":1}\n",
              "\"version\":1,\"algorithm\":\"ed25519\"}\n"),
       E::Invalid},
      {"a member name repeated",
       edited(good, "\"algorithm\":\"ed25519\",",
              "\"algorithm\":\"ed25519\",\"algorithm\":\"ed25519\","),
       E::Invalid},
      {"an extra envelope member", edited(good, "\"version\":1}\n", "\"version\":1,\"x\":1}\n"),
       E::Invalid},
      {"an extra payload member", edited(good, "\"adapter\"", "\"a\":1,\"adapter\""), E::Invalid},
      {"authority digest null",
       edited(good, "\"format\":\"vellox-content-binding-payload\",",
              "\"format\":\"vellox-content-binding-payload\","
              "\"inference_authority_sha256\":null,"),
       E::Invalid},
      {"version 1 with an authority digest",
       with_payload([](ContentBindingPayload& p) { p.inference_authority_sha256 = h("a"); }),
       E::Invalid},
      {"version 2 without an authority digest",
       with_payload([](ContentBindingPayload& p) { p.version = 2; }), E::Invalid},
      {"payload version differs", resigned([](ContentBindingEnvelope& e) { e.version = 2; }),
       E::Invalid},
      {"algorithm", resigned([](ContentBindingEnvelope& e) { e.algorithm = "ed448"; }), E::Invalid},
      {"version 3", resigned([](ContentBindingEnvelope& e) {
         // Envelope and payload both get 3, so the versions agree and the refusal is for the
         // number itself, unlike the case where only the envelope changes.
         e.version = 3;
         e.payload.version = 3;
       }),
       E::Invalid},
      {"quarn before an unknown key and a bad signature", resigned([](ContentBindingEnvelope& e) {
         // Three faults at once: the expected error shows that the namespace is judged before the
         // key lookup and the signature.
         e.payload.namespace_ = "quarn";
         e.key_id = "someone-else";
         e.signature = "AAAA";
       }),
       E::InactiveNamespace},
      {"another catalog root",
       with_payload([](ContentBindingPayload& p) { p.catalog_root = "ai-default-v2"; }),
       E::Invalid},
      {"upper-case publisher digest", with_payload([](ContentBindingPayload& p) {
         for (char& c : p.publisher_sha256) c = static_cast<char>(std::toupper(c));
       }),
       E::Invalid},
      {"short source revision",
       with_payload([](ContentBindingPayload& p) { p.source_revision.pop_back(); }), E::Invalid},
      {"key id of 97 bytes",
       resigned([](ContentBindingEnvelope& e) { e.key_id = std::string(97, 'k'); }), E::Invalid},
      {"key id with a slash", resigned([](ContentBindingEnvelope& e) { e.key_id = "a/b"; }),
       E::Invalid},
      {"unknown key", resigned([](ContentBindingEnvelope& e) { e.key_id = "another-key"; }),
       E::UnknownKey},
      {"padded signature", padded, E::Signature},
      {"standard alphabet", resigned([](ContentBindingEnvelope& e) {
         std::replace(e.signature.begin(), e.signature.end(), '-', '+');
         std::replace(e.signature.begin(), e.signature.end(), '_', '/');
         // A signature may happen to contain neither "-" nor "_", and the replacements would then
         // change nothing. Forcing a "+" keeps a character outside the URL alphabet in the case.
         if (e.signature.find_first_of("+/") == std::string::npos) e.signature[0] = '+';
       }),
       E::Signature},
      {"63 bytes", resigned([](ContentBindingEnvelope& e) {
         const base::Bytes bytes = base::base64url_decode(e.signature);
         // 63 bytes encode to exactly 84 characters, so the text is well-formed base64url and the
         // length is what gets refused.
         e.signature = base::base64url_encode(base::ByteView(bytes.data(), 63));
       }),
       E::Signature},
      {"signed without the final line feed", unterminated_signature, E::Signature},
      {"changed after signing", edited(good, "\"source_revision\":\"a", "\"source_revision\":\"b"),
       E::Signature},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << c.name;
}

TEST(ContentBindingKeyring, RefusesEmptyRepeatedMalformedAndOffCurveEntries) {
  const auto error = [](std::vector<ContentBindingKeyring::Entry> entries) {
    const auto made = ContentBindingKeyring::create(entries);
    return std::holds_alternative<ContentBindingError>(made);
  };
  const auto key = testing::test_key().public_key();
  std::array<std::uint8_t, 32> off_curve{};
  // Steps the first byte up from 2 until the 32 bytes no longer decode as a curve point, so the
  // entry has the right size and fails only the point check.
  for (off_curve[0] = 2; base::crypto::ed25519_point_decodes(off_curve); ++off_curve[0]) {
  }
  // The one accepted entry shows that the same key and id pass alone, so the refusals below come
  // from the empty list, the repeated id, the 97-byte id, the space and the off-curve key.
  EXPECT_FALSE(error({{"k1", key}}));
  EXPECT_TRUE(error({}));
  EXPECT_TRUE(error({{"k1", key}, {"k1", key}}));
  EXPECT_TRUE(error({{std::string(97, 'k'), key}}));
  EXPECT_TRUE(error({{"k 1", key}}));
  EXPECT_TRUE(error({{"k1", off_curve}}));
}

}  // namespace
}  // namespace vellox_razod_agent::content_binding
