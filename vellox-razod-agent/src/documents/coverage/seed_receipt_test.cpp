/*
 * Builds seed receipts from a fixed seed and input, then checks them from the outside, recomputing
 * the probe id, the peer subject and the signed bytes without the builder's help. A second test
 * moves one input at a time across a limit and checks the error.
 */
#include "vellox-razod-agent/src/documents/coverage/seed_receipt.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace vellox_razod_agent::coverage {
namespace {

using E = CoverageError;
// Sixty-four hex digits give the 32 bytes an Ed25519 seed needs, each 0x77.
const base::Bytes SEED = base::hex_decode(std::string(64, '7'));

// A valid input that sits on two limits: the window is 2800 - 1000 = 1800 s, the longest accepted,
// and verification falls in the very second of issue. One more second of expiry therefore breaks
// it. Each identifier repeats a different digit, so swapped fields would change the text.
SeedVerificationInput input(const std::string& data) {
  return SeedVerificationInput{.product_namespace = "quarn",
                               .placement_id = std::string(64, '1'),
                               .account_subject = std::string(64, '2'),
                               .asset_id = std::string(64, '3'),
                               .revision_id = std::string(64, '4'),
                               .sha256 = sha256_hex(data),
                               .installation_subject = std::string(64, '5'),
                               .lease_id = std::string(64, '6'),
                               .bytes = data.size(),
                               .coverage_generation = 2,
                               .issued_unix = 1000,
                               .expires_unix = 2800,
                               .verified_unix = 1000};
}

TEST(SeedVerificationReceipt, IsCanonicalSignedAndNamesTheVerifiedBytes) {
  const std::string data = "seeded object";
  const auto built = build_seed_verification_receipt(SEED, input(data), data);
  ASSERT_TRUE(std::holds_alternative<std::string>(built));
  const std::string& receipt = std::get<std::string>(built);
  // Ed25519 signatures are deterministic and the times come from the input, so the same input must
  // give the same bytes.
  EXPECT_EQ(std::get<std::string>(build_seed_verification_receipt(SEED, input(data), data)),
            receipt);
  const base::Json value = base::parse_json(receipt);
  // Parsing and writing again must change nothing, which shows the receipt is in canonical form
  // with its signature included.
  EXPECT_EQ(std::get<std::string>(canonical_value(value)), receipt);
  // The probe's identifier over its own text, written out by hand.
  const std::string probe_text =
      "{\"bytes\":13,\"format\":\"vellox-k2k-restore-probe\","
      "\"placement_id\":\"" +
      std::string(64, '1') + "\",\"schema\":1,\"sha256\":\"" + sha256_hex(data) +
      "\",\"verified_unix\":1000}\n";
  // The hand-written text leaves out probe_id and ends in a newline, and both matter: the digest
  // is taken before the id exists and includes the final newline.
  EXPECT_EQ(value.at("payload").at("restore_probe").at("probe_id"),
            base::Json(sha256_hex(probe_text)));
  const auto public_key = base::crypto::ed25519_public_key(SEED);
  EXPECT_EQ(value.at("payload").at("peer_subject"),
            base::Json(sha256_hex(base::as_chars(base::ByteView(public_key)))));
  base::Json unsigned_envelope = value;
  // The signature can't cover itself, so it is removed before the signed text is rebuilt.
  unsigned_envelope.as_object().erase("signature");
  std::string signed_bytes(SEED_VERIFICATION_DOMAIN);
  signed_bytes.push_back('\0');
  signed_bytes += std::get<std::string>(canonical_value(unsigned_envelope));
  // Uses the public key derived from the seed, not the one printed in the receipt, so the check
  // doesn't rest on the receipt's own word.
  EXPECT_TRUE(base::crypto::ed25519_verify_strict(
      public_key, base::as_bytes(signed_bytes),
      base::base64url_decode(value.at("signature").as_string())));
}

TEST(SeedVerificationReceipt, RefusesWhatItCannotState) {
  const std::string data = "seeded object";
  std::string changed = data;
  // Keeps the length at 13 bytes, so the length check passes and the digest check has to catch the
  // change.
  changed[0] = 'S';
  // `change` edits the description of the object, while `data` is what the builder is given as the
  // object. Separating them lets the last two cases pair a valid description with the wrong bytes.
  const struct {
    const char* name;
    std::function<void(SeedVerificationInput&)> change;
    std::string data;
    std::optional<E> expected;
  } cases[] = {
      {"a 1800 s window", [](SeedVerificationInput&) {}, data, std::nullopt},
      {"a 1801 s window", [](SeedVerificationInput& i) { i.expires_unix = 2801; }, data,
       E::InvalidSchema},
      {"verified at expiry", [](SeedVerificationInput& i) { i.verified_unix = 2800; }, data,
       E::InvalidSchema},
      {"another namespace", [](SeedVerificationInput& i) { i.product_namespace = "x"; }, data,
       E::InvalidSchema},
      {"an uppercase digest",
       [](SeedVerificationInput& i) {
         // The digest still names the right bytes, but the format rule refuses uppercase before
         // any comparison, hence InvalidSchema and not DigestMismatch.
         for (char& c : i.sha256)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       data, E::InvalidSchema},
      {"a byte short", [](SeedVerificationInput&) {}, data.substr(1), E::SizeMismatch},
      {"a byte changed", [](SeedVerificationInput&) {}, changed, E::DigestMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Described from the original data in each case, even where the builder then receives altered
    // bytes.
    SeedVerificationInput in = input(data);
    c.change(in);
    const auto built = build_seed_verification_receipt(SEED, in, c.data);
    if (c.expected) {
      // Stops the test if a receipt was built, since std::get for the error would throw on it.
      ASSERT_TRUE(std::holds_alternative<E>(built));
      EXPECT_EQ(std::get<E>(built), *c.expected);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::string>(built));
    }
  }
}

}  // namespace
}  // namespace vellox_razod_agent::coverage
