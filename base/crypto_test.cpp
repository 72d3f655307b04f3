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

}  // namespace
}  // namespace base::crypto
