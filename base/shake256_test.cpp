#include "base/shake256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace {

TEST(Shake256, MatchesKnownOutputsAndExtendsThem) {
  EXPECT_EQ(base::hex_encode(base::shake256({}, 32)),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
  const base::Bytes abc = base::to_bytes("abc");
  EXPECT_EQ(base::hex_encode(base::shake256(abc, 40)),
            "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739d5a15bef186a5386");
  // A longer output begins with every shorter one (it is one stream, not a keyed length).
  const base::Bytes long_output = base::shake256(abc, 10000);
  EXPECT_EQ(base::sha256_hex(long_output),
            "4a2df1d3141c15016d5e87ddd4f3b290074335360910f1860bd30f2399009605");
  EXPECT_TRUE(base::shake256(abc, 0).empty());
}

}  // namespace
