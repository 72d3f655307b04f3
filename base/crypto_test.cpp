#include "base/crypto.hpp"
#include "base/name_uuid.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"

namespace base::crypto {
namespace {

TEST(ConstantTimeEqual, AcceptsOnlyTheExactText) {
  const std::string secret(64, 'a');
  EXPECT_TRUE(constant_time_equal(secret, secret));
  EXPECT_TRUE(constant_time_equal("", ""));
  for (const std::string& other :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "b",
        "b" + std::string(63, 'a'), std::string(64, 'A'), std::string(), secret + " "}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(constant_time_equal(other, secret));
  }
  EXPECT_FALSE(constant_time_equal("x", ""));
}

TEST(RandomBytes, FreshBytesOfTheLengthAsked) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(18).size(), 18u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(NameUuid, MatchesTheVersion5ValuesOfTheStandardNamespaces) {
  EXPECT_EQ(name_uuid_v5(UUID_URL_NAMESPACE, "vellox:test"),
            "a62fc9e3-f72d-5972-9715-b57648713d67");
  EXPECT_EQ(name_uuid_v5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  for (const char* bad :
       {"6ba7b811-9dad-11d1-80b4-00c04fd430c", "6BA7B811-9dad-11d1-80b4-00c04fd430c8",
        "6ba7b8119dad-11d1-80b4-00c04fd430c8-"}) {
    EXPECT_THROW(name_uuid_v5(bad, "x"), std::invalid_argument) << bad;
  }
}

TEST(RandomUuid, IsVersion4InLowerCaseAndFresh) {
  const std::string first = random_uuid();
  ASSERT_EQ(first.size(), 36u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(first[i], '-');
    } else {
      EXPECT_TRUE((first[i] >= '0' && first[i] <= '9') || (first[i] >= 'a' && first[i] <= 'f'));
    }
  }
  EXPECT_EQ(first[14], '4');
  EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos);
  EXPECT_NE(random_uuid(), first);
}

TEST(SecureZero, WipesEveryByteAndKeepsTheLength) {
  Bytes secret{1, 2, 3, 4};
  secure_zero(secret);
  EXPECT_EQ(secret, Bytes(4, 0));
  Bytes empty;
  secure_zero(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(X25519, AgreesAsTheReferenceVectorsSay) {
  // RFC 7748, section 6.1.
  const Bytes alice =
      hex_decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = hex_decode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_public = x25519_public_key(alice);
  const auto bob_public = x25519_public_key(bob);
  ASSERT_TRUE(alice_public && bob_public);
  EXPECT_EQ(hex_encode(*alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(*bob_public),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex_encode(x25519_shared_secret(alice, *bob_public)), shared);
  EXPECT_EQ(hex_encode(x25519_shared_secret(bob, *alice_public)), shared);

  EXPECT_FALSE(x25519_public_key(Bytes(31, 1)));
  EXPECT_THROW(x25519_shared_secret(alice, Bytes(31, 1)), std::invalid_argument);
  // A low-order peer point gives the all-zero secret, which is refused.
  Bytes low_order(32, 0);
  low_order[0] = 1;
  EXPECT_THROW(x25519_shared_secret(alice, low_order), std::runtime_error);
  const Bytes generated = x25519_generate_private();
  EXPECT_EQ(generated.size(), X25519_KEY_BYTES);
  EXPECT_TRUE(x25519_public_key(generated));
}

TEST(P256PublicPoint, OnlyUncompressedPointsOnTheCurve) {
  // The generator of P-256.
  const Bytes generator = hex_decode(
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  EXPECT_TRUE(p256_public_point_valid(generator));
  Bytes off_curve = generator;
  off_curve.back() ^= 1;
  EXPECT_FALSE(p256_public_point_valid(off_curve));
  Bytes compressed_tag = generator;
  compressed_tag[0] = 0x02;
  EXPECT_FALSE(p256_public_point_valid(compressed_tag));
  EXPECT_FALSE(p256_public_point_valid(Bytes(generator.begin(), generator.end() - 1)));
}

}  // namespace
}  // namespace base::crypto
