/*
 * Checks that the manifest reader refuses a repeated key, in nested objects and arrays too, with
 * one fixed message, and that it keeps the order and case of distinct keys.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellox/service/sidecar/sidecar.hpp"

namespace {

using base::Json;
using testing::StrEq;
using testing::ThrowsMessage;

TEST(EnginePackManifest, RefusesAKeyRepeatedInAnyObject) {
  for (const char* text : {R"({"a":1,"a":1})", R"({"a":1,"b":{"c":1,"c":2}})",
                           R"([{"x":1},{"y":2,"y":3}])", R"({"k":1,"\u006b":2})"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { sidecar::parse_engine_pack_manifest(text); },
                ThrowsMessage<std::invalid_argument>(StrEq("engine-pack manifest repeats a key")));
  }
  const Json kept = sidecar::parse_engine_pack_manifest(R"({"b":{"a":1},"a":{"a":2},"A":3})");
  std::vector<std::string> keys;
  for (const auto& member : kept.as_object()) keys.emplace_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "A"}));  // document order, case kept
  EXPECT_EQ(sidecar::parse_engine_pack_manifest("{}"), Json::object());
  // Other syntax errors keep their own type; only a repeated key becomes std::invalid_argument.
  EXPECT_THROW(sidecar::parse_engine_pack_manifest("{"), base::JsonParseError);

  EXPECT_EQ(sidecar::reject_duplicate_json_keys({{"x", 1}, {"y", 2}}).size(), 2u);
  // Equal values do not excuse the repeat.
  EXPECT_THROW(sidecar::reject_duplicate_json_keys({{"x", 1}, {"x", 1}}), std::invalid_argument);
}

}  // namespace
