#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(SecureZero, ClearsBytesAndTextInPlace) {
  Bytes bytes{1, 2, 3};
  secure_zero(bytes);
  EXPECT_EQ(bytes, (Bytes{0, 0, 0}));
  std::string text = "secret";
  secure_zero(text);
  EXPECT_EQ(text, std::string(6, '\0'));
  secure_zero(std::span<std::uint8_t>());  // nothing to clear
}

}  // namespace
}  // namespace base::crypto
