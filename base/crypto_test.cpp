/*
 * Checks the crypto helpers, and the name-based UUIDs beside them, against published vectors,
 * fixed sample signatures and deliberately broken inputs. Most tests first prove that a good input
 * works, then change one thing and expect refusal, so a failure points at a single rule. Binary
 * values are written as hex and decoded at the point of use. The Ed25519 tests share one vector
 * table, and they compare the strict verifier with both the standard one and OpenSSL called
 * directly. The tests keep no mutable state between them and can run in any order.
 */
#include "base/crypto.hpp"
#include "base/name_uuid.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/testing/ed25519.hpp"

namespace base::crypto {
namespace {

// The refused texts cover one character too few and too many, a difference at the last and at the
// first position, another case, the empty text and a trailing space.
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
  // With an empty secret there is no byte to compare, so the refusal has to come from the lengths.
  EXPECT_FALSE(constant_time_equal("x", ""));
}

TEST(RandomBytes, FreshBytesOfTheLengthAsked) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(18).size(), 18u);
  // Two honest 32-byte draws match with probability 2^-256, so equality here would mean the source
  // repeats itself.
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(NameUuid, MatchesTheVersion5ValuesOfTheStandardNamespaces) {
  EXPECT_EQ(name_uuid_v5(UUID_URL_NAMESPACE, "vellox:test"),
            "a62fc9e3-f72d-5972-9715-b57648713d67");
  EXPECT_EQ(name_uuid_v5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // Each namespace breaks one rule of the canonical form: the first has 35 characters, the second
  // has upper-case digits, and the third has 36 characters and four hyphens but in the wrong
  // places.
  for (const char* bad :
       {"6ba7b811-9dad-11d1-80b4-00c04fd430c", "6BA7B811-9dad-11d1-80b4-00c04fd430c8",
        "6ba7b8119dad-11d1-80b4-00c04fd430c8-"}) {
    EXPECT_THROW(name_uuid_v5(bad, "x"), std::invalid_argument) << bad;
  }
}

TEST(RandomUuid, IsVersion4InLowerCaseAndFresh) {
  const std::string first = random_uuid();
  // Fatal on mismatch, because the fixed indices read below need all 36 characters.
  ASSERT_EQ(first.size(), 36u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+1+4 = 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(first[i], '-');
    } else {
      EXPECT_TRUE((first[i] >= '0' && first[i] <= '9') || (first[i] >= 'a' && first[i] <= 'f'));
    }
  }
  EXPECT_EQ(first[14], '4');
  // Index 19 opens the fourth group. Its top two bits are the variant, fixed at binary 10, which
  // leaves 1000 to 1011, that is 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos);
  EXPECT_NE(random_uuid(), first);
}

// Goes through the Bytes overload, which forwards to the span one. A span cannot resize its owner,
// so the result is four zeros and not an empty buffer.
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
  // Has to stop the test on failure, since both optionals are dereferenced below.
  ASSERT_TRUE(alice_public && bob_public);
  EXPECT_EQ(hex_encode(*alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(*bob_public),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(hex_encode(x25519_shared_secret(alice, *bob_public)), shared);
  EXPECT_EQ(hex_encode(x25519_shared_secret(bob, *alice_public)), shared);

  EXPECT_FALSE(x25519_public_key(Bytes(31, 1)));
  EXPECT_THROW(x25519_shared_secret(alice, Bytes(31, 1)), std::invalid_argument);
  // A low-order peer point gives the all-zero secret, which is refused.
  Bytes low_order(32, 0);
  // Keys are little-endian, so this is the u coordinate 1. X25519 clamps the private scalar to a
  // multiple of 8, which sends such a point to zero whatever the private key is.
  low_order[0] = 1;
  EXPECT_THROW(x25519_shared_secret(alice, low_order), std::runtime_error);
  const Bytes generated = x25519_generate_private();
  EXPECT_EQ(generated.size(), X25519_KEY_BYTES);
  // X25519 clamps the scalar itself, so 32 random bytes need no further selection to be a usable
  // private key.
  EXPECT_TRUE(x25519_public_key(generated));
}

TEST(P256PublicPoint, OnlyUncompressedPointsOnTheCurve) {
  // The generator of P-256.
  const Bytes generator = hex_decode(
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  EXPECT_TRUE(p256_public_point_valid(generator));
  Bytes off_curve = generator;
  // Y's last byte goes from f5 to f4. An X has at most two matching Y values, Y and p - Y, and the
  // changed one is neither.
  off_curve.back() ^= 1;
  EXPECT_FALSE(p256_public_point_valid(off_curve));
  Bytes compressed_tag = generator;
  // 0x02 marks a compressed point, which is 33 bytes long. The length here is still 65, so the tag
  // alone must cause the refusal.
  compressed_tag[0] = 0x02;
  EXPECT_FALSE(p256_public_point_valid(compressed_tag));
  EXPECT_FALSE(p256_public_point_valid(Bytes(generator.begin(), generator.end() - 1)));
}

TEST(P256VerifyRaw, AcceptsBothSignsOfSAndRefusesEverythingElse) {
  // A signature over "vellox" made by an independent implementation, and its high-s twin.
  const Bytes point = hex_decode(
      "0426efcebd0ee9e34a669187e18b3a9122b2f733945b649cc9f9f921e9f9dad81290238bde9cc7bb330d150c6770"
      "4dd25ae7055205744b6f31bf4070745872d0e6");
  const Bytes low = hex_decode(
      "7965093aa32133e3a2e5c67eccff5c416d7945afbd74b9017e5305efed038715d3335e4584dac6bdfe49345a60c7"
      "4439f9e11b88ef8c16393800009e7f113160");
  const Bytes high = hex_decode(
      "7965093aa32133e3a2e5c67eccff5c416d7945afbd74b9017e5305efed0387152ccca1b97b25394301b6cba59f38"
      "bbc5c305df24b78b884bbbb9ca247d51f3f1");
  const Bytes message = to_bytes("vellox");
  // The two s values add up to the group order n. Replacing s by n - s negates the computed point
  // but keeps its x coordinate, and r is compared with x alone, so both forms verify.
  EXPECT_TRUE(p256_verify_raw(point, message, low));
  EXPECT_TRUE(p256_verify_raw(point, message, high));
  EXPECT_FALSE(p256_verify_raw(point, to_bytes("vellox\n"), low));
  Bytes flipped = low;
  // Byte 40 lies in s, which fills bytes 32 to 63; r fills bytes 0 to 31.
  flipped[40] ^= 1;
  EXPECT_FALSE(p256_verify_raw(point, message, flipped));
  Bytes zero_r = low;
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  // The range check is tested by itself as well as through verification, because a false from
  // p256_verify_raw does not tell which rule refused.
  EXPECT_FALSE(p256_signature_scalars_valid(zero_r));
  EXPECT_FALSE(p256_verify_raw(point, message, zero_r));
  // s = n is out of range although it reduces to 0.
  Bytes order_s = low;
  const Bytes order =
      hex_decode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::copy(order.begin(), order.end(), order_s.begin() + 32);
  EXPECT_FALSE(p256_signature_scalars_valid(order_s));
  EXPECT_FALSE(p256_verify_raw(point, message, Bytes(low.begin(), low.end() - 1)));
  Bytes bad_point = point;
  bad_point.back() ^= 1;
  EXPECT_FALSE(p256_verify_raw(bad_point, message, low));
}

TEST(HkdfSha256, MatchesRfc5869TestCase1) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = hex_decode("000102030405060708090a0b0c");
  const Bytes info = hex_decode("f0f1f2f3f4f5f6f7f8f9");
  // 42 bytes exceed one 32-byte SHA-256 block, so the expand step has to run twice and use just 10
  // bytes of the second block.
  Bytes out(42);
  hkdf_sha256(salt, ikm, info, out);
  EXPECT_EQ(hex_encode(out),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  Bytes none;
  // An empty output is below the minimum of 1 byte and is reported by an exception, not treated as
  // nothing to do.
  EXPECT_THROW(hkdf_sha256(salt, ikm, info, none), std::runtime_error);
}

TEST(Aes256Gcm, MatchesTheGcmVectorInPlaceAndWipesWhatFailsToOpen) {
  // GCM test case 14: zero key, zero nonce, one zero block.
  const Bytes key(32, 0);
  const Bytes nonce(12, 0);
  Bytes buffer(16, 0);
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(aes_256_gcm_encrypt(key, nonce, {}, buffer, tag));
  EXPECT_EQ(hex_encode(buffer), "cea7403d4d606b6e074ec5d3baf39d18");
  EXPECT_EQ(hex_encode(tag), "d0d1c8a799996bf0265b98b5d48ab919");
  // Encryption works in place, so the ciphertext is copied before the decryption below overwrites
  // it.
  Bytes sealed = buffer;
  ASSERT_TRUE(aes_256_gcm_decrypt(key, nonce, {}, buffer, tag));
  EXPECT_EQ(buffer, Bytes(16, 0));
  // Associated data that differs, a flipped tag bit, a short nonce: refused, the buffer wiped.
  const Bytes aad = to_bytes("aad");
  // Variant 0 changes the associated data, variant 1 the tag and variant 2 the nonce length; the
  // other inputs stay correct in each pass.
  for (int variant = 0; variant < 3; ++variant) {
    // Decryption overwrites the buffer even when it fails, so each pass must start again from the
    // saved ciphertext.
    buffer = sealed;
    std::array<std::uint8_t, 16> given = tag;
    if (variant == 1) given[0] ^= 1;
    const Bytes short_nonce(11, 0);
    const bool opened =
        aes_256_gcm_decrypt(key, variant == 2 ? ByteView(short_nonce) : ByteView(nonce),
                            variant == 0 ? ByteView(aad) : ByteView(), buffer, given);
    EXPECT_FALSE(opened) << variant;
    EXPECT_EQ(buffer, Bytes(16, 0)) << variant;
  }
  EXPECT_FALSE(aes_256_gcm_encrypt(Bytes(31, 0), nonce, {}, buffer, tag));
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Rfc8032Vector {
  const char* public_key;
  // Hex like the other fields, so the empty string of the first vector stands for a message of
  // zero bytes.
  const char* message;
  // 64 bytes as 128 hex digits: R in the first 64 digits, S in the rest. Tests below cut the text
  // at digit 64 to replace one half.
  const char* signature;
};
// The order matters: the signing test pairs its seeds with these rows by index, and other tests
// pick rows 0 and 1 directly.
constexpr Rfc8032Vector RFC8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46"
     "bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8"
     "c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "65"
     "94a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519VerifyStrict, AcceptsTheRfcVectorsAndNothingChanged) {
  for (const Rfc8032Vector& vector : RFC8032) {
    SCOPED_TRACE(vector.public_key);
    const Bytes key = hex_decode(vector.public_key);
    const Bytes message = hex_decode(vector.message);
    const Bytes signature = hex_decode(vector.signature);
    EXPECT_TRUE(ed25519_verify_strict(key, message, signature));

    Bytes longer = message;
    longer.push_back(0);
    EXPECT_FALSE(ed25519_verify_strict(key, longer, signature));
    // Offsets 0 and 31 are the ends of R, 32 and 63 the ends of S. The top bytes of S in the three
    // vectors, 0b, 00 and 0a, become 0a, 01 and 0b, still under the order's top byte 10, so these
    // changes get past the range check and must fail the equation.
    for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
      Bytes flipped = signature;
      flipped[at] ^= 0x01;
      EXPECT_FALSE(ed25519_verify_strict(key, message, flipped)) << at;
    }
    // The loop variable is a reference into the table, so the pointer difference is its index.
    // Adding 1 modulo 3 takes the next row's key, and row 2 wraps round to row 0.
    Bytes other_key = hex_decode(RFC8032[(&vector - RFC8032 + 1) % 3].public_key);
    EXPECT_FALSE(ed25519_verify_strict(other_key, message, signature));
    EXPECT_FALSE(ed25519_verify_strict(key, message, ByteView(signature).first(63)));
    EXPECT_FALSE(ed25519_verify_strict(ByteView(key).first(31), message, signature));
  }
}

// Ed25519 derives its nonce from the seed and the message, so signing is deterministic and the
// output can be compared byte for byte.
TEST(Ed25519Sign, SigningTheRfcVectorsGivesTheirKeysAndSignatures) {
  constexpr const char* SEEDS[] = {
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
      "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
      "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Bytes seed = hex_decode(SEEDS[i]);
    const auto public_key = ed25519_public_key(seed);
    EXPECT_EQ(hex_encode(public_key), RFC8032[i].public_key);
    const auto signature = ed25519_sign(seed, hex_decode(RFC8032[i].message));
    EXPECT_EQ(hex_encode(signature), RFC8032[i].signature);
  }
  EXPECT_THROW(ed25519_sign(Bytes(31), Bytes{}), std::invalid_argument);
}

// Calls OpenSSL directly, so it shows what a verifier without the strict checks answers. The
// digest argument is null because Ed25519 does its own hashing, and results are compared with 1
// because OpenSSL also reports errors with other values. A key OpenSSL will not load gives a null
// pkey and so false.
bool plain_verify(ByteView key, ByteView message, ByteView signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  return pkey && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// Signatures that satisfy the plain equation, or that a lenient verifier accepts, but that the
// strict form refuses.
TEST(Ed25519VerifyStrict, RefusesSmallOrderPointsAndNonCanonicalEncodings) {
  // An encoding is y in little-endian order with the sign of x in the top bit of the last byte.
  // The identity is x = 0, y = 1, hence 01 and 31 zero bytes.
  const std::string identity = "01" + std::string(62, '0');
  // The curve's base point B, whose y is 4/5 modulo the field prime.
  const std::string base_point = "58" + std::string(62, '6');
  const Bytes key1 = hex_decode(RFC8032[0].public_key);
  const Bytes valid = hex_decode(RFC8032[0].signature);
  // S + L is below 2^256 since S < L < 2^253.
  Bytes s_plus_order = valid;
  {
    // The group order L in little-endian order, the byte order of S, so the two can be added from
    // index 0 upwards.
    const Bytes order =
        hex_decode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // Adds L to S byte by byte. The first step is 5f + ed = 14c, which stores 4c and carries 1;
    // the top byte ends as 0b + 10 = 1b with no carry left. S + L gives the same point as S, so
    // the equation cannot tell them apart and the range check has to refuse it.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned sum = s_plus_order[32 + i] + order[i] + carry;
      s_plus_order[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
  }
  struct Case {
    const char* name;
    Bytes key;
    std::string message;
    Bytes signature;
    // False makes no claim about OpenSSL, since the loop below checks its answer just for cases
    // marked true.
    bool plain_accepts = false;  // OpenSSL's own verification takes it
  };
  // In the encodings here, 01 followed by zeros in the second half is S = 1. The prime p = 2^255 -
  // 19 is written ed ff ... ff 7f, so a first byte of ee means p + 1, which reduces to 1.
  const std::vector<Case> cases = {
      // [1]B = R + [k]O for every message: the identity as a key signs anything.
      {"identity key", hex_decode(identity), "any message",
       hex_decode(base_point + "01" + std::string(62, '0')), true},
      // R = O and S = k a: [S]B = O + [k]A holds exactly.
      {"small-order R", key1, "small order R",
       hex_decode(identity + "f0a69ddebb802c89e405561d3315c191f2a6a984f8b7999f1f271e28c0a9850d"),
       true},
      {"S not below the order", key1, "", s_plus_order},
      {"S all ones", key1, "",
       hex_decode(std::string(RFC8032[0].signature).substr(0, 64) + std::string(64, 'f'))},
      // y = p + 1, the identity written a second way.
      {"non-canonical key", hex_decode("ee" + std::string(60, 'f') + "7f"), "any message",
       hex_decode(base_point + "01" + std::string(62, '0')), true},
      {"non-canonical R", key1, "",
       hex_decode("ee" + std::string(60, 'f') + "7f" +
                  std::string(RFC8032[0].signature).substr(64))},
      {"key of order 8",
       hex_decode("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), "m", valid},
      {"key off the curve", hex_decode("02" + std::string(62, '0')), "", valid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteView message(reinterpret_cast<const std::uint8_t*>(c.message.data()),
                           c.message.size());
    EXPECT_FALSE(ed25519_verify_strict(c.key, message, c.signature));
    if (c.plain_accepts) {
      // OpenSSL's acceptance proves that the equation holds, so the strict refusal above comes
      // from the extra rules and not from a badly built signature.
      EXPECT_TRUE(plain_verify(c.key, message, c.signature));
    }
  }
}

// The standard form takes what the equation takes, small-order points included, and still
// refuses a changed signature, an S beyond the order and a key that is no point.
TEST(Ed25519Verify, TheStandardFormAcceptsSmallOrderPointsTheStrictOneRefuses) {
  for (const Rfc8032Vector& vector : RFC8032) {
    const Bytes key = hex_decode(vector.public_key);
    const Bytes message = hex_decode(vector.message);
    Bytes signature = hex_decode(vector.signature);
    EXPECT_TRUE(ed25519_verify(key, message, signature));
    // Byte 40 is in S, so R and the key remain valid points and the equation is what fails.
    signature[40] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(key, message, signature));
  }
  const std::string identity = "01" + std::string(62, '0');
  const std::string base_point = "58" + std::string(62, '6');
  // R is B and S is 1. With the identity as key, [k]A vanishes for any k, so the message has no
  // influence on the result.
  const Bytes any = hex_decode(base_point + "01" + std::string(62, '0'));
  const std::string text = "any message";
  const ByteView message(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_TRUE(ed25519_verify(hex_decode(identity), message, any));
  // The same key, message and signature as the line above, which pins the difference between the
  // two forms to the small-order rule.
  EXPECT_FALSE(ed25519_verify_strict(hex_decode(identity), message, any));
  const Bytes all_ones_s =
      hex_decode(std::string(RFC8032[0].signature).substr(0, 64) + std::string(64, 'f'));
  // S is 2^256 - 1 here, far above the order, and the standard form refuses that too.
  EXPECT_FALSE(ed25519_verify(hex_decode(RFC8032[0].public_key), Bytes{}, all_ones_s));
  EXPECT_FALSE(ed25519_verify(hex_decode("02" + std::string(62, '0')), Bytes{},
                              hex_decode(RFC8032[0].signature)));
  EXPECT_FALSE(ed25519_verify(Bytes(31), Bytes{}, hex_decode(RFC8032[0].signature)));
}

TEST(Ed25519PointDecodes, FollowsTheRfcDecodingAndNamesTheSmallOrderPoints) {
  struct Case {
    std::string encoded;
    bool decodes;
    // True only together with decodes in this table, because an encoding that is no valid point
    // has no order to report.
    bool small_order;
  };
  // 30 bytes of ff, which with one byte before and one after make a 32-byte encoding.
  const std::string ff = std::string(60, 'f');
  for (const Case& c : std::vector<Case>{
           {"58" + std::string(62, '6'), true, false},  // the base point
           {RFC8032[1].public_key, true, false},
           {"03" + std::string(62, '0'), true, false},
           {"02" + std::string(62, '0'), false, false},         // no x for y = 2
           {"ed" + ff + "7f", false, false},                    // y = p
           {"f0" + ff + "7f", false, false},                    // y = p + 3 (3 decodes)
           {"01" + std::string(60, '0') + "80", false, false},  // x = 0 with the sign set
           {"00" + std::string(62, '0'), true, true},           // order 4
           {"00" + std::string(60, '0') + "80", true, true},    // order 4, other sign
           {"01" + std::string(62, '0'), true, true},           // the identity
           {"ec" + ff + "7f", true, true},                      // order 2
           {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true, true},
           {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true, true},
       }) {
    SCOPED_TRACE(c.encoded);
    const Bytes encoded = hex_decode(c.encoded);
    EXPECT_EQ(ed25519_point_decodes(encoded), c.decodes);
    // Rejected encodings matter here as well: y = p would reduce to 0, the y of the order 4
    // points, and 01 ... 80 carries the identity's y, yet neither may count as small order.
    EXPECT_EQ(ed25519_small_order(encoded), c.small_order);
  }
  EXPECT_FALSE(ed25519_point_decodes(Bytes(31)));
}

TEST(Ed25519VerifyStrict, AcceptsWhatTheTestSignerSigns) {
  // The second seed of the signing test above, so the public key must equal the one in row 1 of
  // the table.
  const testing::Ed25519TestKey key(
      "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  EXPECT_EQ(hex_encode(key.public_key()), RFC8032[1].public_key);
  // The table's messages have at most two bytes; this one makes the hash run over many blocks.
  const std::string message(100000, 'x');
  const auto signature = key.sign(message);
  // The view points into the string's own storage, so the string must outlive it.
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  EXPECT_TRUE(ed25519_verify_strict(key.public_key(), bytes, signature));
}

}  // namespace
}  // namespace base::crypto
