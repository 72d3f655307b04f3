/*
 * Pins the exact output of the identifier and bucket functions, so a change to the token format or
 * to a bucket boundary fails here. Tokens are compared with values computed outside this code,
 * under fixed secrets. The bucket tests are tables of input and expected result, chosen around
 * powers of two, absent values and the top of the integer range.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"

namespace {

using namespace vellox::local_executor;
using Shape = std::optional<std::vector<std::uint64_t>>;

// With counting set, the bytes become 00, 01, 02 and so on and the first argument is overwritten;
// otherwise it fills the whole secret.
base::Bytes secret_of(std::uint8_t first, bool counting) {
  base::Bytes secret(ARCHIVE_SECRET_BYTES, first);
  if (counting) {
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  }
  return secret;
}

TEST(OpaqueIdentifier, IsAKeyedTokenBehindAReadablePrefix) {
  // Expected tokens from an independent HMAC-SHA-256 and URL-safe base64 (Python's hmac and
  // base64 modules) over the secret 00 01 .. 1f.
  const base::Bytes secret = secret_of(0, true);
  EXPECT_EQ(opaque_identifier(secret, "target", "target:0"), "tammkv_zWiKmw2JVCZkxSkpINm5tm5f");
  // This token holds an underscore and the next a hyphen, the two characters in which URL-safe
  // base64 differs from the standard alphabet.
  EXPECT_EQ(opaque_identifier(secret, "session", "family"), "seztkto_Vf2hONVBsbeIPVPcBQ_0WvIS");
  EXPECT_EQ(opaque_identifier(secret, "family", "archive"), "family_G-oNXcqgz1H2jTdBgizdfquO");
  EXPECT_EQ(opaque_identifier(secret, "session", "batch:7"), "senwzcm_tC3IcA2PdJNs-9PHRLXeNCWt");
  // The prefix is outside the MAC; another secret gives an unrelated token.
  EXPECT_EQ(opaque_identifier(secret, "relation", "target:0"), "reiqzmlm_jYrPvj8WNFMajStgGZl6nl0w");
  EXPECT_EQ(opaque_identifier(secret_of(0xff, false), "target", "target:0"),
            "target_ivE59SW01tkkK6y8BINQmCB0");
}

TEST(PrivacyBuckets, RoundCountsUpAndDescribeTensorsCoarsely) {
  // The pairs sit on both sides of a boundary: 4194304 is 2^22 and stays, while one more goes to
  // 2^23. INT64_MAX rounds up to 2^63, which fits the unsigned result but not the signed input
  // type.
  for (const auto& [value, bucket] :
       std::vector<std::pair<std::int64_t, std::uint64_t>>{{1, 1},
                                                           {2, 2},
                                                           {3, 4},
                                                           {4, 4},
                                                           {5, 8},
                                                           {4194304, 4194304},
                                                           {4194305, 8388608},
                                                           {8388609, 16777216},
                                                           {INT64_MAX, std::uint64_t{1} << 63}}) {
    EXPECT_EQ(privacy_bucket(value), bucket) << value;
  }
  // INT64_MIN matters because its unsigned cast is 2^63, itself a power of two, so it would pass
  // for a valid bucket if the sign were checked after the cast.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    EXPECT_THAT([&] { privacy_bucket(bad); },
                testing::ThrowsMessage<vellox::errors::IntegrityError>(
                    testing::StrEq("privacy bucket input must be positive")));
  }

  struct ShapeCase {
    Shape shape;
    const char* rank;
    std::uint64_t elements;
  };
  // Both functions run on the same shape, which shows that they treat absence and emptiness apart:
  // no shape gives "none" and 0, an empty one "scalar" and 1. The product of 1, 2, 3 and 4 is 24
  // and rounds to 32. Ranks 4, 8 and 9 test the edges of the grouped ranks.
  for (const ShapeCase& c : std::vector<ShapeCase>{
           {std::nullopt, "none", 0},
           {std::vector<std::uint64_t>{}, "scalar", 1},
           {std::vector<std::uint64_t>{0}, "1", 1},
           {std::vector<std::uint64_t>{7}, "1", 8},
           {std::vector<std::uint64_t>{0, 4096}, "2", 4096},
           {std::vector<std::uint64_t>{3, 5}, "2", 16},
           {std::vector<std::uint64_t>{4096, 4096}, "2", 16777216},
           {std::vector<std::uint64_t>{1, 2, 3, 4}, "3-4", 32},
           {std::vector<std::uint64_t>(8, 1), "5-8", 1},
           {std::vector<std::uint64_t>(9, 2), "9+", 512},
           // A product a hostile header could declare stays a power of two the documents carry.
           {std::vector<std::uint64_t>{std::uint64_t{1} << 40, std::uint64_t{1} << 40}, "2",
            std::uint64_t{1} << 63},
       }) {
    EXPECT_EQ(rank_privacy_bucket(c.shape), c.rank);
    EXPECT_EQ(element_count_privacy_bucket(c.shape), c.elements);
  }

  // The 8-bit float names and the lower-case "f32" match no rule and fall through to "opaque", as
  // do an empty and an absent dtype.
  for (const auto& [dtype, bucket] :
       std::vector<std::pair<std::optional<std::string_view>, const char*>>{
           {"F16", "float16"},
           {"BF16", "float16"},
           {"F32", "float32"},
           {"F64", "float64"},
           {"BOOL", "boolean"},
           {"U8", "integer"},
           {"I4", "integer"},
           {"U64", "integer"},
           {"F8_E5M2", "opaque"},
           {"F8_E4M3", "opaque"},
           {"f32", "opaque"},
           {"", "opaque"},
           {std::nullopt, "opaque"}}) {
    EXPECT_EQ(dtype_privacy_bucket(dtype), bucket) << dtype.value_or("(none)");
  }
}

}  // namespace
