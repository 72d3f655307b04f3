/*
 * Checks the value helpers with literal inputs and exact expected results, including the JSON text
 * of whole records. Each test stands alone, and the one that reads file sizes makes its files in a
 * temporary directory. Much of the weight is on edge cases: repeated ids, labels with nothing left
 * to keep, clamped projections and sums at the top of the 64-bit range.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/local_models/internal.hpp"

namespace vellox::console::local_models::detail {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using ::testing::ElementsAre;

TEST(DiscoveryValues, StableIdsAndSafeLabels) {
  // Both lists join to abc unless a separator marks where one part ends.
  EXPECT_NE(stable_id({"ab", "c"}), stable_id({"a", "bc"}));
  EXPECT_EQ(stable_id({"a"}).size(), 64u);
  EXPECT_EQ(stable_id({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  struct Case {
    std::string value;
    std::string expected;
  };
  // Replaced characters are not merged, so a space and a parenthesis give two dashes, while
  // separators at either end are trimmed. In the last row the 96-character cut falls after the
  // trim and leaves a closing dash.
  for (const Case& c : std::vector<Case>{
           {"  Hello World!! ", "hello-world"},
           {"Llama 3.1 8B Instruct Q4_K_M", "llama-3.1-8b-instruct-q4_k_m"},
           {"Qwen2.5-Coder 7B (MLX 4-bit)", "qwen2.5-coder-7b--mlx-4-bit"},
           {"model/name:tag", "model-name-tag"},
           {"--x--", "x"},
           {"Ünïcödé", "ünïcödé"},
           {"İstanbul", "i\u0307stanbul"},
           {"ΣΑΣ", "σασ"},  // each letter alone: no final sigma
           {"...", "model"},
           {"", "model"},
           {std::string(95, 'a') + "-b" + std::string(10, 'c'), std::string(95, 'a') + "-"},
       }) {
    EXPECT_EQ(safe_label(c.value), c.expected) << c.value;
  }
  // Each question mark becomes a dash, the trim removes all three, and the caller's fallback takes
  // over.
  EXPECT_EQ(safe_label("???", "diffusion-model"), "diffusion-model");
}

TEST(DiscoveryValues, SpaceProjection) {
  EXPECT_EQ(
      base::write_json(space_projection(100, 30, 50)),
      R"({"projected_model_bytes":80,"estimated_compaction_reclaimable_bytes":20,"estimated_reclaimable_bytes":20,"additional_protection_bytes":0,"net_disk_change_bytes":-20})");
  EXPECT_EQ(
      base::write_json(space_projection(100, 60, 50)),
      R"({"projected_model_bytes":110,"estimated_compaction_reclaimable_bytes":0,"estimated_reclaimable_bytes":0,"additional_protection_bytes":10,"net_disk_change_bytes":10})");
  // More is retirable than exists: 10 + 5 - 50 is raised to 0, so only the 10 present bytes count
  // as reclaimable while compaction still reports 45.
  EXPECT_EQ(
      base::write_json(space_projection(10, 5, 50)),
      R"({"projected_model_bytes":0,"estimated_compaction_reclaimable_bytes":45,"estimated_reclaimable_bytes":10,"additional_protection_bytes":0,"net_disk_change_bytes":-10})");
}

TEST(DiscoveryValues, AllocatedBytesPublicRecordAndLabelKeys) {
  base::testing::TempDir dir;
  base::testing::write_file(dir / "empty", "");
  base::testing::write_file(dir / "small", std::string(100, 'x'));
  EXPECT_EQ(allocated_bytes(dir / "empty"), 0);
  // A lower bound, because a file system may allot whole blocks for 100 bytes.
  EXPECT_GE(allocated_bytes(dir / "small"), 100);
  EXPECT_THROW(allocated_bytes(dir / "missing"), std::system_error);

  const Json record = JsonObject{{"id", Json("i")},
                                 {"source_paths", Json::array()},
                                 {"label", Json("l")},
                                 {"allocation_ids", Json::array()}};
  EXPECT_EQ(base::write_json(public_record(record)), R"({"id":"i","label":"l"})");

  const JsonArray members{JsonObject{{"label", Json("Q4_K_M")}},
                          JsonObject{{"label", Json("q4_k_m")}},
                          JsonObject{{"label", Json("")}},
                          Json("plain"),
                          JsonObject{},
                          JsonObject{{"label", Json("Straße")}},
                          JsonObject{{"label", Json()}},
                          JsonObject{{"label", Json("???")}}};
  EXPECT_THAT(member_label_key("GGUF", members), ElementsAre("gguf", "model", "q4_k_m", "strasse"));
  EXPECT_THAT(member_label_key("MLX", {}), ElementsAre("mlx"));
}

}  // namespace
}  // namespace vellox::console::local_models::detail

namespace vellox::console::local_models::detail {
namespace {

TEST(DiscoveryValues, ByteSumsRefuseToLeaveTheSignedRange) {
  EXPECT_EQ(add_bytes(1, 2), 3);
  EXPECT_THROW(add_bytes(std::numeric_limits<std::int64_t>::max(), 1), std::overflow_error);
  AllocationMap map;
  map.record("a", std::numeric_limits<std::int64_t>::max());
  map.record("a", 5);  // the first value of an id stands
  EXPECT_EQ(map.total(), std::numeric_limits<std::int64_t>::max());
  // Recording does no arithmetic, so the overflow shows only when total adds the entries up.
  map.record("b", 1);
  EXPECT_THROW(map.total(), std::overflow_error);
}

}  // namespace
}  // namespace vellox::console::local_models::detail
