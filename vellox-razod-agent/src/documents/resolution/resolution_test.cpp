/*
 * Exercises the resolution reader, the payload rules, the keyring and the text helpers against one
 * signed sample. The tables start from a good document, apply one edit and compare the resulting
 * error code, so the sample has to be valid for a refusal to mean anything. Two paths are used:
 * the envelope tests go through parse_resolution_envelope with bytes, while the payload tests call
 * validate directly and need no signature. Edits to a payload are normally followed by refresh,
 * which has to run after the edit and before signing or validation, because the identities are
 * digests of the edited content. Expected codes also fix the order of the checks, since several
 * cases break two rules at once.
 */
#include "vellox-razod-agent/src/documents/resolution/resolution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"

namespace vellox_razod_agent::resolution {
namespace {

using testing::h;
using testing::ISSUED;
using testing::refresh;
using testing::sample_payload;
using testing::sign;
using testing::test_keyring;
using E = ResolutionError;

// Turns the reader's outcome into a comparable value: nullopt for an accepted envelope, otherwise
// the failure's code. An exception of another type is not caught here, so it fails the calling
// test instead of passing as a refusal.
std::optional<E> parse_error(std::string_view bytes, const ResolutionKeyring& keyring,
                             std::uint64_t now = ISSUED) {
  try {
    parse_resolution_envelope(bytes, keyring, now);
    return std::nullopt;
  } catch (const ResolutionFailure& failure) {
    return failure.code();
  }
}

// Runs the payload rules alone, without bytes, keyring or signature, so a case can reach a late
// rule such as the identity check without building an envelope.
std::optional<E> validate_error(const ResolutionPayload& payload, std::uint64_t now = ISSUED) {
  try {
    payload.validate(now);
    return std::nullopt;
  } catch (const ResolutionFailure& failure) {
    return failure.code();
  }
}

// Replaces the first occurrence only. A missing `from` is reported as a test failure and the text
// comes back unchanged; without that check a case could silently test the good envelope.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A second signing key for signatures that are well formed but made by the wrong key. The static
// local builds it once, on the first call.
const base::testing::Ed25519TestKey& other_key() {
  static const base::testing::Ed25519TestKey key(h("another resolution key"));
  return key;
}

// Written and signed by testdata/vectors.py from the same sample.
TEST(ResolutionEnvelope, CanonicalBytesIdentitiesAndSignatureMatchTheIndependentWriter) {
  const ResolutionEnvelope envelope = sign(sample_payload());
  // The literals pin the whole chain: the policy id is part of the payload, the resolution id is
  // part of the signed bytes, and the signature is part of the hashed envelope. A change in
  // canonical writing therefore shows up at the first value it touches and in those after it.
  EXPECT_EQ(envelope.payload.policy.policy_id,
            "82eefd56f1ca62281ed467c303118bf5b188cf6459d51b10f95a1f63bc568992");
  EXPECT_EQ(envelope.payload.resolution_id,
            "b374428a11698350d0880c0214933ca24beadab36cccac665cdbd1838bf3ae05");
  // An exact comparison is possible because Ed25519 signing is deterministic: the same key and
  // message give the same 64 bytes, here 86 base64url characters without padding.
  EXPECT_EQ(
      envelope.signature,
      "hDQhY5zl_ENRD_PtPw5jqTqs8UhYYcn5v8h5NPjmsZYWJegT5BozSPtgQBdYg89OHvrvWwF3QQ6mPqXTR2lBDw");
  const std::string bytes = envelope.canonical_bytes();
  EXPECT_EQ(base::sha256_hex(base::as_bytes(bytes)),
            "91c529c10935e550307ad24e459cf4907650be9f43094300f6504386b2455d8f");
  EXPECT_EQ(bytes.size(), 4393u);
  // The two kinds of absence differ on the wire: a missing scope_id is written as null, a missing
  // digest is left out. Both forms feed the digests, so swapping them would change the identities.
  EXPECT_NE(bytes.find("\"scope_id\":null"), std::string::npos);
  EXPECT_EQ(bytes.find("module_manifest_sha256"), std::string::npos);
  EXPECT_EQ(bytes.find("runtime_catalog_sha256"), std::string::npos);

  const std::string signing = envelope.signing_bytes();
  // The explicit length keeps the zero byte in the string: 26 characters of tag plus the zero make
  // 27. Built from the bare literal, the string would stop before the zero.
  EXPECT_TRUE(signing.starts_with(std::string("VELLOX-RAZOD-RESOLUTION-V1\0", 27)));
  EXPECT_EQ(signing.find("\"signature\""), std::string::npos);
  EXPECT_TRUE(signing.ends_with("}\n"));
  // Replacing the signature must leave the signing bytes alone, since a signature that covered
  // itself could not be computed, while the canonical bytes, which carry it, must change.
  ResolutionEnvelope resigned = envelope;
  resigned.signature = base::base64url_encode(other_key().sign(signing));
  EXPECT_EQ(resigned.signing_bytes(), signing);
  EXPECT_NE(resigned.canonical_bytes(), bytes);

  const ResolutionEnvelope read = parse_resolution_envelope(bytes, test_keyring(), ISSUED);
  EXPECT_EQ(read, envelope);
  // The policy scope is the class prefix followed by the policy id, as this public sample has no
  // scope_id to put between them. The organization form is checked in the DistributionClasses
  // test.
  EXPECT_EQ(read.resolved_pull(),
            (state::ResolvedPull{.resolved_revision = h("commit").substr(0, 40),
                                 .transport_revision = envelope.payload.transport.revision_id,
                                 .policy_scope = "public:" + envelope.payload.policy.policy_id,
                                 .assets = 4,
                                 .logical_bytes = 5310,
                                 .physical_bytes = 1350,
                                 .local_reused_bytes = 0}));
  // A stored resolution is checked again at its own issue time, long after its window closed.
  EXPECT_EQ(parse_error(bytes, test_keyring(), ISSUED + 3600), E::InvalidTime);
  EXPECT_EQ(parse_error(bytes, test_keyring(), read.payload.issued_unix), std::nullopt);
}

// Covers the reader's steps from the size bound to the payload rules. Where an edit breaks two
// steps, the expected code is that of the earlier one.
TEST(ResolutionEnvelope, ReaderRefusesInFirstFailingCheckOrder) {
  const ResolutionEnvelope envelope = sign(sample_payload());
  const std::string good = envelope.canonical_bytes();
  const std::string& signature = envelope.signature;
  // Edits the envelope and keeps the old signature unless the edit replaces it. Cases that still
  // expect InvalidSchema thus show that the shape is checked before the signature, and the changed
  // expires_unix, which also makes the resolution id stale, must stop at InvalidSignature.
  const auto with_envelope = [&](const std::function<void(ResolutionEnvelope&)>& edit) {
    ResolutionEnvelope copy = envelope;
    edit(copy);
    return copy.canonical_bytes();
  };
  // Edits the payload, recomputes the identities and then signs, in that order, so the signature
  // verifies and only the payload rule under test can refuse it.
  const auto signed_payload = [&](const std::function<void(ResolutionPayload&)>& edit) {
    ResolutionPayload payload = sample_payload();
    edit(payload);
    refresh(payload);
    return sign(payload).canonical_bytes();
  };
  // The identity key (a point of small order) passes the keyring's decoding check; with it,
  // R = B and S = 1 satisfy the plain equation for every message.
  const ResolutionKeyring small_order_ring = [] {
    // Point encodings are little-endian, so 01 followed by 31 zero bytes is y = 1, whose x is 0:
    // the identity point.
    const base::Bytes identity = base::hex_decode("01" + std::string(62, '0'));
    std::pair<std::string, Ed25519PublicKey> pair{"small-order", {}};
    std::copy(identity.begin(), identity.end(), pair.second.begin());
    return ResolutionKeyring::create(std::span(&pair, 1));
  }();
  // The first 32 bytes, 58 and then 31 times 66, encode the base point B as R; the last 32 are S =
  // 1 in little-endian. In S*B = R + k*A the term k*A vanishes when A is the identity, leaving B =
  // B whatever the message hash k is.
  base::Bytes b_and_one =
      base::hex_decode("58" + std::string(62, '6') + "01" + std::string(62, '0'));
  const std::string small_order_signature = base::base64url_encode(b_and_one);
  // S + L in place of S.
  base::Bytes raw = base::base64url_decode(signature);
  // The group order L in little-endian bytes. L*B is the identity, so S + L satisfies the same
  // equation as S, and only a range check on the scalar can tell them apart.
  const base::Bytes order =
      base::hex_decode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds the two 32-byte numbers from the least significant byte up. For example ff + ed = 1ec
  // stores ec and carries 1. No carry is lost at the end: S is below L, so the sum is below 2L,
  // which is under 2^254.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = raw[32 + i] + order[i] + carry;
    raw[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  const std::string unreduced_signature = base::base64url_encode(raw);

  // A null keyring selects the shared test keyring; only the small-order case brings its own.
  struct Case {
    const char* name;
    std::string bytes;
    E error;
    const ResolutionKeyring* keyring = nullptr;
  };
  // The two blank inputs show that length is checked before parsing: both are spaces, yet one
  // extra byte turns InvalidJson into TooLarge. In the case with unused bits, 86 characters carry
  // 516 bits for 512 bits of signature, so four are spare; changing the final w (48) to x (49)
  // sets one of them without altering the decoded bytes.
  const std::vector<Case> cases = {
      {"one byte over the bound", std::string(MAX_RESOLUTION_BYTES + 1, ' '), E::TooLarge},
      {"exactly the bound", std::string(MAX_RESOLUTION_BYTES, ' '), E::InvalidJson},
      {"not JSON", "\xff\n", E::InvalidJson},
      {"no final newline", good.substr(0, good.size() - 1), E::NonCanonical},
      {"a space after a colon", replaced(good, "\"version\":1}", "\"version\": 1}"),
       E::NonCanonical},
      {"declaration order", base::write_json(envelope.to_json()) + "\n", E::NonCanonical},
      {"a member given twice",
       replaced(good, "{\"algorithm\":", "{\"algorithm\":\"ed25519\",\"algorithm\":"),
       E::NonCanonical},
      {"scope_id left out", replaced(good, "\"scope_id\":null,", ""), E::NonCanonical},
      {"a digest written as null",
       replaced(good, "\"permitted_sources\"",
                "\"module_manifest_sha256\":null,\"permitted_sources\""),
       E::NonCanonical},
      {"the envelope as an array",
       [&] {
         // The same six values in declaration order but without names. The array itself is written
         // canonically, so the refusal cannot come from spacing or member order.
         base::JsonArray values;
         for (const char* member :
              {"format", "version", "key_id", "algorithm", "payload", "signature"}) {
           values.push_back(*envelope.to_json().find(member));
         }
         return transport::canonical_json(base::Json(std::move(values)));
       }(),
       E::NonCanonical},
      {"an extra envelope member",
       replaced(good, "\"format\":\"vellox-razod-resolution\"",
                "\"extra\":1,\"format\":\"vellox-razod-resolution\""),
       E::InvalidSchema},
      {"an extra payload member", replaced(good, "\"expires_unix\"", "\"aaa\":1,\"expires_unix\""),
       E::InvalidSchema},
      {"an extra policy member",
       replaced(good, "\"allowed_regions\"", "\"aa\":1,\"allowed_regions\""), E::InvalidSchema},
      {"another algorithm", replaced(good, "\"ed25519\"", "\"ed448\""), E::InvalidSchema},
      {"version 2", with_envelope([](ResolutionEnvelope& e) { e.version = 2; }), E::InvalidSchema},
      {"another format", with_envelope([](ResolutionEnvelope& e) { e.format = "vellox-razod"; }),
       E::InvalidSchema},
      {"a key id holding a solidus", with_envelope([](ResolutionEnvelope& e) { e.key_id = "a/b"; }),
       E::InvalidSchema},
      {"a key id of 101 bytes",
       with_envelope([](ResolutionEnvelope& e) { e.key_id = std::string(101, 'k'); }),
       E::InvalidSchema},
      {"a padded signature", with_envelope([](ResolutionEnvelope& e) { e.signature += "=="; }),
       E::InvalidSchema},
      {"a signature holding +", with_envelope([](ResolutionEnvelope& e) { e.signature[10] = '+'; }),
       E::InvalidSignature},
      {"unused bits set in the last character",
       with_envelope([](ResolutionEnvelope& e) { e.signature.back() = 'x'; }), E::InvalidSignature},
      {"an unknown key with a malformed signature", with_envelope([](ResolutionEnvelope& e) {
         // The character / is outside the base64url alphabet but leaves the length at 86, so the
         // shape still passes. InvalidSignature rather than UnknownKey shows that the signature is
         // decoded before the key is looked up.
         e.key_id = "unknown";
         e.signature[0] = '/';
       }),
       E::InvalidSignature},
      {"an unknown key", with_envelope([](ResolutionEnvelope& e) { e.key_id = "unknown"; }),
       E::UnknownKey},
      {"another key's signature", with_envelope([&](ResolutionEnvelope& e) {
         // The message is the right one, because signing_bytes leaves the old signature out, and
         // key_id still names the test key; only the signer differs.
         e.signature = base::base64url_encode(other_key().sign(e.signing_bytes()));
       }),
       E::InvalidSignature},
      {"a signature without the tag", with_envelope([](ResolutionEnvelope& e) {
         // Dropping 27 bytes removes the tag and its zero byte and leaves the bare canonical JSON.
         const std::string message = e.signing_bytes().substr(27);
         e.signature = base::base64url_encode(testing::test_key().sign(message));
       }),
       E::InvalidSignature},
      {"a signature under the peer ticket tag", with_envelope([](ResolutionEnvelope& e) {
         // The other tag is 21 characters plus a zero byte, hence 22. The resolution keys can also
         // serve as peer ticket keys through peer_ticket_keyring, so the tag is what keeps a
         // signature for one kind of document from counting for the other.
         const std::string message =
             std::string("VELLOX-PEER-TICKET-V1\0", 22) + e.signing_bytes().substr(27);
         e.signature = base::base64url_encode(testing::test_key().sign(message));
       }),
       E::InvalidSignature},
      {"a signature over the signed envelope", with_envelope([&](ResolutionEnvelope& e) {
         // Uses the right tag, but signs the envelope with its signature member instead of the
         // form without it.
         const std::string message = std::string("VELLOX-RAZOD-RESOLUTION-V1\0", 27) + good;
         e.signature = base::base64url_encode(testing::test_key().sign(message));
       }),
       E::InvalidSignature},
      {"a changed payload value",
       with_envelope([](ResolutionEnvelope& e) { e.payload.expires_unix -= 1; }),
       E::InvalidSignature},
      {"a non-canonical signature scalar",
       with_envelope([&](ResolutionEnvelope& e) { e.signature = unreduced_signature; }),
       E::InvalidSignature},
      {"a key of small order", with_envelope([&](ResolutionEnvelope& e) {
         // The id has to match the entry in small_order_ring; otherwise the case would end at
         // UnknownKey and not reach the strict verification.
         e.key_id = "small-order";
         e.signature = small_order_signature;
       }),
       E::InvalidSignature, &small_order_ring},
      {"a signed broken policy",
       signed_payload([](ResolutionPayload& p) { p.policy.gated = true; }), E::InvalidPolicy},
      {"a signed closed window",
       signed_payload([](ResolutionPayload& p) { p.expires_unix = ISSUED; }), E::InvalidTime},
  };
  const ResolutionKeyring keyring = test_keyring();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.bytes, c.keyring ? *c.keyring : keyring), c.error);
  }
  // The unedited envelope passes under the same keyring, so the refusals above are due to the
  // edits.
  EXPECT_EQ(parse_error(good, keyring), std::nullopt);
}

// Any byte changed in a signed canonical envelope is refused with a resolution error, never
// accepted and never reported as anything else.
TEST(ResolutionEnvelope, EveryChangedByteIsRefused) {
  const std::string good = sign(sample_payload()).canonical_bytes();
  const ResolutionKeyring keyring = test_keyring();
  // Steps through every third position, which gives 1465 positions for the sample's 4393 bytes and
  // keeps the number of full parses down.
  for (std::size_t at = 0; at < good.size(); at += 3) {
    // The three values fail in different ways: 0 can leave valid JSON with another digit or
    // letter, a quote disturbs the string structure, and ff cannot occur in UTF-8.
    for (const char replacement : {'0', '"', '\xff'}) {
      // Writing the byte already there would leave the good envelope, which is accepted and would
      // fail the expectation.
      if (good[at] == replacement) continue;
      std::string bytes = good;
      bytes[at] = replacement;
      EXPECT_THROW(parse_resolution_envelope(bytes, keyring, ISSUED), ResolutionFailure)
          << "byte " << at;
    }
  }
}

// Checks both sides of the window's limits: the allowance of 300 seconds for an issue time ahead
// of the clock, the lifetime of 86400 seconds, and an expiry that is itself already outside the
// window.
TEST(ResolutionPayload, ValidityWindow) {
  // For the rows near the top of the range: now = MAX - 300 plus the allowance of 300 is exactly
  // MAX and still fits, while MAX - 299 plus 300 would wrap to 0. That last row is refused
  // although now lies between issue and expiry.
  constexpr std::uint64_t MAX = UINT64_MAX;
  struct Case {
    std::uint64_t issued;
    std::uint64_t expires;
    std::uint64_t now;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {1000, 2000, 700, true},     // issued = now + 300
           {1000, 2000, 699, false},    // issued = now + 301
           {1000, 87400, 1000, true},   // one day
           {1000, 87401, 1000, false},  // one day and a second
           {1000, 1000, 1000, false},   // expires = issued
           {1000, 999, 900, false},     // expires < issued
           {1000, 2000, 1999, true},    // now = expires - 1
           {1000, 2000, 2000, false},   // now = expires
           {MAX - 400, MAX - 100, MAX - 300, true},
           {MAX - 400, MAX - 100, MAX - 299, false},  // past the overflow guard
       }) {
    SCOPED_TRACE(std::to_string(c.issued) + " " + std::to_string(c.expires) + " " +
                 std::to_string(c.now));
    ResolutionPayload payload = sample_payload();
    payload.issued_unix = c.issued;
    payload.expires_unix = c.expires;
    // The times are part of the resolution id's digest. Without recomputing it, the valid rows
    // would pass the window and then fail the identity check with InvalidBinding.
    refresh(payload);
    EXPECT_EQ(validate_error(payload, c.now),
              c.valid ? std::nullopt : std::optional(E::InvalidTime));
  }
}

// Fixes the order of the groups in validate: parts, policy, binding, window, identity. Cases with
// two faults expect the earlier group's code, and the rest probe one rule or one limit.
TEST(ResolutionPayload, RulesInGroupOrder) {
  using S = AuthorizedSourceClass;
  // Exactly 64 two-letter codes in ascending order: AA to AZ, BA to BZ, then CA to CL, which is 26
  // + 26 + 12. Being ordered, they can only be refused for their count.
  std::vector<std::string> regions64;
  for (char a = 'A'; regions64.size() < 64; ++a) {
    for (char b = 'A'; b <= 'Z' && regions64.size() < 64; ++b) regions64.push_back({a, b});
  }
  struct Case {
    const char* name;
    std::function<void(ResolutionPayload&)> edit;
    std::optional<E> error;
    bool keep_ids = false;  // the edit sets the identities itself
  };
  // Makes the window empty, which alone gives InvalidTime. It serves as the second, later fault in
  // the cases about order.
  const auto closed = [](ResolutionPayload& p) { p.expires_unix = p.issued_unix; };
  const std::vector<Case> cases = {
      {"an invalid request", [](ResolutionPayload& p) { p.request.version = 1; },
       E::InvalidBinding},
      {"an invalid transport plan", [](ResolutionPayload& p) { p.transport.totals.assets = 9; },
       E::InvalidBinding},
      {"an origin plan of another revision",
       [](ResolutionPayload& p) {
         // Sixty-four ones have the shape of a digest, so it is the disagreement with the
         // transport plan that is refused, not the form of the id.
         p.origin.transport_revision_id = std::string(64, '1');
         refresh(p.origin);
       },
       E::InvalidBinding},
      {"a broken policy and a closed window",
       [&](ResolutionPayload& p) {
         // A publisher id must start with a letter or digit. The licence id has no such rule, as
         // the accepted "-mit" case further down shows.
         p.policy.publisher_id = "-acme";
         closed(p);
       },
       E::InvalidPolicy},
      {"a broken binding and a closed window",
       [&](ResolutionPayload& p) {
         p.request.source.repository = "acme/other";
         closed(p);
       },
       E::InvalidBinding},
      {"an upper-case resolution id and a closed window",
       [&](ResolutionPayload& p) {
         // The window is closed before refresh so that the id is computed over the final times;
         // only then is its first character spoiled. The bad id alone would give InvalidSchema, so
         // InvalidTime proves that the window comes first.
         closed(p);
         refresh(p);
         p.resolution_id[0] = 'B';
       },
       E::InvalidTime, true},
      {"a resolution id of zeros",
       [](ResolutionPayload& p) {
         refresh(p);
         // Well formed but not the computed digest, so the code is InvalidBinding; the next case,
         // with a malformed id, gets InvalidSchema instead.
         p.resolution_id = std::string(64, '0');
       },
       E::InvalidBinding, true},
      {"an upper-case resolution id",
       [](ResolutionPayload& p) {
         refresh(p);
         // The sample's id starts with a lower-case b, so this is the same hexadecimal number in
         // another case, and it is refused for its form.
         p.resolution_id = "B" + p.resolution_id.substr(1);
       },
       E::InvalidSchema, true},
      {"a resolution id over the payload with its id",
       [](ResolutionPayload& p) {
         refresh(p);
         // The digest is taken while the payload still holds its old id, whereas
         // computed_resolution_id leaves that member out, so the two differ.
         p.resolution_id = base::sha256_hex(base::as_bytes(canonical_json(p.to_json())));
       },
       E::InvalidBinding, true},
      {"a policy id over the policy without scope_id",
       [](ResolutionPayload& p) {
         // The null scope_id counts towards the policy's digest, so leaving it out gives another
         // id. The resolution id is then recomputed over the altered policy, which leaves the
         // policy id as the only wrong value; refresh would overwrite it, hence keep_ids.
         base::Json value = p.policy.to_json();
         value.as_object().erase("policy_id");
         value.as_object().erase("scope_id");
         p.policy.policy_id = base::sha256_hex(base::as_bytes(canonical_json(value)));
         p.resolution_id = p.computed_resolution_id();
       },
       E::InvalidPolicy, true},
      {"two digests", [](ResolutionPayload& p) { p.policy.runtime_catalog_sha256 = h("x"); },
       E::InvalidPolicy},
      {"no digest", [](ResolutionPayload& p) { p.policy.model_card_sha256.reset(); },
       E::InvalidPolicy},
      {"origin twice",
       [](ResolutionPayload& p) {
         p.policy.permitted_sources = {S::Origin, S::Origin};
       },
       E::InvalidPolicy},
      {"peer before origin",
       [](ResolutionPayload& p) {
         // Sources must follow the order of the enum, strictly ascending, so a swapped pair is
         // refused just like the repeated origin above.
         p.policy.permitted_sources = {S::Peer, S::Origin};
       },
       E::InvalidPolicy},
      {"no permitted source", [](ResolutionPayload& p) { p.policy.permitted_sources.clear(); },
       E::InvalidPolicy},
      {"no region", [](ResolutionPayload& p) { p.policy.allowed_regions.clear(); }, std::nullopt},
      {"64 regions", [&](ResolutionPayload& p) { p.policy.allowed_regions = regions64; },
       std::nullopt},
      {"65 regions",
       [&](ResolutionPayload& p) {
         // ZZ sorts after CL, so the list stays strictly ordered and the 65th entry is the only
         // fault.
         p.policy.allowed_regions = regions64;
         p.policy.allowed_regions.push_back("ZZ");
       },
       E::InvalidPolicy},
      {"a lower-case region", [](ResolutionPayload& p) { p.policy.allowed_regions = {"de"}; },
       E::InvalidPolicy},
      {"equal regions",
       [](ResolutionPayload& p) {
         p.policy.allowed_regions = {"DE", "DE"};
       },
       E::InvalidPolicy},
      {"a publisher of 200 bytes",
       [](ResolutionPayload& p) { p.policy.publisher_id = std::string(200, 'p'); }, std::nullopt},
      {"a publisher of 201 bytes",
       [](ResolutionPayload& p) { p.policy.publisher_id = std::string(201, 'p'); },
       E::InvalidPolicy},
      {"a licence starting with -", [](ResolutionPayload& p) { p.policy.license_id = "-mit"; },
       std::nullopt},
      {"a licence of 129 bytes",
       [](ResolutionPayload& p) { p.policy.license_id = std::string(129, 'l'); }, E::InvalidPolicy},
      {"public content that is gated", [](ResolutionPayload& p) { p.policy.gated = true; },
       E::InvalidPolicy},
      {"a hub pull bound by a module manifest",
       [](ResolutionPayload& p) {
         // Swaps one digest for another, so the policy still has exactly one and passes its own
         // rules. The refusal comes from the later check that the digest fits the kind of pull.
         p.policy.model_card_sha256.reset();
         p.policy.module_manifest_sha256 = h("manifest");
       },
       E::InvalidBinding},
      {"a pinned commit that differs",
       [](ResolutionPayload& p) { p.request.source.requested_revision = h("other").substr(0, 40); },
       E::InvalidBinding},
      {"a pinned commit that matches",
       [](ResolutionPayload& p) { p.request.source.requested_revision = p.origin.resolved_commit; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolutionPayload payload = sample_payload();
    c.edit(payload);
    // The default is to recompute the identities after the edit, so that a case fails for the rule
    // it names and not for a stale digest.
    if (!c.keep_ids) refresh(payload);
    EXPECT_EQ(validate_error(payload), c.error);
  }
}

// Each class fixes a combination of the other policy members. The helpers build a complete valid
// combination, and the failing cases then change one member, so the refusal is tied to that
// member.
TEST(ResolutionPayload, DistributionClasses) {
  using S = AuthorizedSourceClass;
  const auto origin_only = [](DistributionPolicy& p) {
    p.distribution_class = DistributionClass::OriginOnly;
    p.redistribution = Redistribution::OriginOnly;
    p.discovery = DiscoveryScope::Disabled;
    p.seeding = SeedingScope::Disabled;
    p.permitted_sources = {S::Origin};
  };
  const auto organization = [](DistributionPolicy& p) {
    p.distribution_class = DistributionClass::OrganizationPrivate;
    p.scope_id = "org:acme";
    p.redistribution = Redistribution::Organization;
    p.discovery = DiscoveryScope::Organization;
    p.seeding = SeedingScope::Organization;
    p.audit = AuditScope::Required;
    p.permitted_sources = {S::Origin, S::OrganizationSeed};
  };
  struct Case {
    const char* name;
    std::function<void(DistributionPolicy&)> edit;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"origin-only, gated and session-only",
       [&](DistributionPolicy& p) {
         // Gated content and session-only retention are both allowed for this class, while the
         // public sample is refused as soon as it is gated.
         origin_only(p);
         p.gated = true;
         p.retention = RetentionScope::SessionOnly;
       },
       true},
      {"origin-only with a peer",
       [&](DistributionPolicy& p) {
         origin_only(p);
         p.permitted_sources = {S::Origin, S::Peer};
       },
       false},
      {"organization-private", organization, true},
      {"organization-private with standard audit",
       [&](DistributionPolicy& p) {
         organization(p);
         p.audit = AuditScope::Standard;
       },
       false},
      {"organization-private and session-only",
       [&](DistributionPolicy& p) {
         organization(p);
         p.retention = RetentionScope::SessionOnly;
       },
       false},
      {"organization-private without a scope",
       [&](DistributionPolicy& p) {
         organization(p);
         p.scope_id.reset();
       },
       false},
      {"public with an organization seed",
       [](DistributionPolicy& p) {
         p.permitted_sources = {S::Origin, S::OrganizationSeed};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolutionPayload payload = sample_payload();
    c.edit(payload.policy);
    refresh(payload);
    EXPECT_EQ(validate_error(payload), c.valid ? std::nullopt : std::optional(E::InvalidPolicy));
  }
  ResolutionPayload payload = sample_payload();
  organization(payload.policy);
  refresh(payload);
  // Class, scope id and policy id are joined with colons. The scope id here, org:acme, has a colon
  // of its own, so splitting the text at colons does not give three parts.
  EXPECT_EQ(sign(payload).resolved_pull().policy_scope,
            "organization:org:acme:" + payload.policy.policy_id);
}

// Checks the rules that tie a policy to the kind of Quarn pull. The policies stay valid by
// themselves, which is why the failing cases expect InvalidBinding and not InvalidPolicy.
TEST(ResolutionPayload, QuarnBindings) {
  using testing::QuarnKind;
  struct Case {
    const char* name;
    QuarnKind kind;
    std::function<void(ResolutionPayload&)> edit;
    std::optional<E> error;
  };
  const auto none = [](ResolutionPayload&) {};
  const std::vector<Case> cases = {
      {"the runtime", QuarnKind::Runtime, none, std::nullopt},
      {"a legacy module", QuarnKind::LegacyModule, none, std::nullopt},
      {"a shared module", QuarnKind::SharedModule, none, std::nullopt},
      {"a runtime of another publisher", QuarnKind::Runtime,
       [](ResolutionPayload& p) { p.policy.publisher_id = "acme"; }, E::InvalidBinding},
      {"a runtime whose catalogue digest differs", QuarnKind::Runtime,
       [](ResolutionPayload& p) { p.policy.runtime_catalog_sha256 = h("other"); },
       E::InvalidBinding},
      {"a runtime with an archive too large", QuarnKind::Runtime,
       [](ResolutionPayload& p) {
         // 536870913 is 512 MiB (536870912) plus one byte. The total is raised with the file so
         // that the two still agree and the size limit is what refuses the plan.
         p.origin.files[0].bytes = 536870913;
         p.origin.totals.physical_bytes = 536870913;
         refresh(p.origin);
       },
       E::InvalidBinding},
      {"a runtime asked at another revision", QuarnKind::Runtime,
       [](ResolutionPayload& p) { p.request.source.requested_revision = h("other"); },
       E::InvalidBinding},
      {"a shared module marked origin-only", QuarnKind::SharedModule,
       [](ResolutionPayload& p) {
         // All five members move together to form a valid origin-only policy. Changing the class
         // alone would break the policy's own rules and end at InvalidPolicy before the binding is
         // looked at.
         p.policy.distribution_class = DistributionClass::OriginOnly;
         p.policy.redistribution = Redistribution::OriginOnly;
         p.policy.discovery = DiscoveryScope::Disabled;
         p.policy.seeding = SeedingScope::Disabled;
         p.policy.permitted_sources = {AuthorizedSourceClass::Origin};
       },
       E::InvalidBinding},
      {"a legacy module marked public", QuarnKind::LegacyModule,
       [](ResolutionPayload& p) {
         // The reverse of the case above: a consistent public policy, whose only source, origin,
         // is allowed for that class too, on a module that may not be public.
         p.policy.distribution_class = DistributionClass::PublicRedistributable;
         p.policy.redistribution = Redistribution::Public;
         p.policy.discovery = DiscoveryScope::Public;
         p.policy.seeding = SeedingScope::Public;
         p.policy.permitted_sources = {AuthorizedSourceClass::Origin};
       },
       E::InvalidBinding},
      {"a module of another licence", QuarnKind::SharedModule,
       [](ResolutionPayload& p) { p.policy.license_id = "mit"; }, E::InvalidBinding},
      {"a module whose evidence is not its manifest", QuarnKind::LegacyModule,
       [](ResolutionPayload& p) { p.policy.license_evidence_id = h("other"); }, E::InvalidBinding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolutionPayload payload = testing::quarn_payload(c.kind);
    c.edit(payload);
    refresh(payload);
    EXPECT_EQ(validate_error(payload), c.error);
  }
}

// Makes 17 distinct keys, one more than MAX_RESOLUTION_KEYS, and takes prefixes of them to test
// both ends of the permitted count.
TEST(ResolutionKeyring, ConstructionRulesAndThePeerTicketKeyring) {
  std::vector<std::pair<std::string, Ed25519PublicKey>> pairs;
  for (int i = 0; i < 17; ++i) {
    const base::testing::Ed25519TestKey key(h("key " + std::to_string(i)));
    pairs.emplace_back("key-" + std::to_string(i), key.public_key());
  }
  const auto first = [&](std::size_t n) {
    return std::span<const std::pair<std::string, Ed25519PublicKey>>(pairs.data(), n);
  };
  EXPECT_EQ(ResolutionKeyring::create(first(16)).keys().size(), 16u);
  // True only for a refusal with InvalidSchema; an accepted keyring or a failure with another code
  // both count as false.
  const auto refused = [](std::span<const std::pair<std::string, Ed25519PublicKey>> keys) {
    try {
      ResolutionKeyring::create(keys);
      return false;
    } catch (const ResolutionFailure& failure) {
      return failure.code() == E::InvalidSchema;
    }
  };
  EXPECT_TRUE(refused(first(17)));
  EXPECT_TRUE(refused(first(0)));
  // The two entries keep different keys, so the repeated id alone is the reason for the refusal.
  auto repeated = std::vector(pairs.begin(), pairs.begin() + 2);
  repeated[1].first = repeated[0].first;
  EXPECT_TRUE(refused(repeated));
  auto long_id = std::vector(pairs.begin(), pairs.begin() + 1);
  long_id[0].first = std::string(101, 'k');
  EXPECT_TRUE(refused(long_id));
  auto off_curve = std::vector(pairs.begin(), pairs.begin() + 1);
  // The initializer sets the first byte and zeroes the other 31, which in little-endian is the
  // number 2.
  off_curve[0].second = {2};  // y = 2 has no x
  EXPECT_TRUE(refused(off_curve));

  const peer_ticket::PeerTicketKeyring tickets =
      ResolutionKeyring::create(first(2)).peer_ticket_keyring();
  ASSERT_EQ(tickets.keys().size(), 2u);
  EXPECT_NE(tickets.find("key-0"), nullptr);
  EXPECT_NE(tickets.find("key-1"), nullptr);

  // The product keyring holds the one pair it is given, its key in lower-case hex only.
  const std::string hex = base::hex_encode(testing::test_key().public_key());
  const ResolutionKeyring product = product_keyring(testing::TEST_KEY_ID, hex);
  ASSERT_EQ(product.keys().size(), 1u);
  EXPECT_EQ(*product.find(testing::TEST_KEY_ID), testing::test_key().public_key());
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // In turn: no digits, 62 digits, the right length in upper case, and 66 digits. Only exactly 64
  // lower-case digits are taken, so a mistyped setting stops start-up.
  for (const std::string& text : {std::string(), hex.substr(2), upper, hex + "00"}) {
    EXPECT_THROW(product_keyring(testing::TEST_KEY_ID, text), ResolutionFailure) << text;
  }
  EXPECT_THROW(product_keyring("", hex), ResolutionFailure);
}

TEST(ResolutionText, IdentifiersAndOrder) {
  // The third row is exactly at the limit: 1 + 50 + 3 + 46 = 100 bytes, with each permitted
  // punctuation mark after the first byte. The last row ends in a two-byte UTF-8 letter, which is
  // refused because only ASCII letters count.
  for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{
           {"a", true},
           {"7", true},
           {"a" + std::string(50, '.') + "_:-" + std::string(46, 'Z'), true},
           {"", false},
           {std::string(101, 'a'), false},
           {".a", false},
           {"_a", false},
           {":a", false},
           {"-a", false},
           {"a b", false},
           {"a/b", false},
           {"a\xc3\xa9", false},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_identifier(text, 100), valid);
  }
  EXPECT_TRUE(strictly_ordered(std::vector<std::string>{"AT", "DE", "US"}));
  // A text sorts before a longer one that begins with it. Equal neighbours fail because the order
  // is strict, which is how duplicates are caught without a separate check.
  EXPECT_TRUE(strictly_ordered(std::vector<std::string>{"A", "AB"}));
  EXPECT_FALSE(strictly_ordered(std::vector<std::string>{"DE", "DE"}));
  EXPECT_FALSE(strictly_ordered(std::vector<std::string>{"US", "DE"}));
}

}  // namespace
}  // namespace vellox_razod_agent::resolution
