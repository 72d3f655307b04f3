// The creative model catalogue: its shape, the rules every row keeps, and a few rows in full.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vellox/console/creative_model_discovery/creative_model_discovery.hpp"

namespace vellox::console::creative_model_discovery {
namespace {

// Walks the built-in catalogue and checks it from three sides: rules that hold for each row, exact
// figures of chosen rows, and the settings of each category. The tests reach rows through
// models_of and category_meta, and find() looks a row up by id across the categories. Many of the
// rules back assumptions in the fit code, which indexes profile scores by position and matches
// radar axes by id. The order of this array also fixes the order of the sizes compared in the
// first test.
constexpr Category CATEGORIES[] = {Category::image, Category::video, Category::voice,
                                   Category::music, Category::audio};

bool is_speed(MetricKind kind) {
  return kind == MetricKind::image_seconds || kind == MetricKind::video_seconds ||
         kind == MetricKind::realtime;
}

// Scans the categories in order and returns a reference into the catalogue itself, not a copy. An
// unknown id throws, so a renamed row fails its test at the lookup.
const CreativeModel& find(const std::string& id) {
  for (Category category : CATEGORIES) {
    for (const CreativeModel& row : models_of(category)) {
      if (row.id == id) return row;
    }
  }
  throw std::out_of_range(id);
}

TEST(CreativeCatalogue, HoldsTwentyFourRowsThatKeepTheCatalogueRules) {
  std::vector<std::size_t> sizes;
  std::set<std::string> ids;
  std::size_t total = 0;
  for (Category category : CATEGORIES) {
    const std::vector<CreativeModel>& rows = models_of(category);
    sizes.push_back(rows.size());
    for (const CreativeModel& row : rows) {
      // Names the row in any failure below, since the same checks run for each of them.
      SCOPED_TRACE(row.id);
      ++total;
      ids.insert(row.id);
      EXPECT_EQ(row.category, category);
      // Equality of the two booleans tests both directions: a speed kind must have a range, and
      // any other kind must not.
      EXPECT_EQ(row.metric_range.has_value(), is_speed(row.metric_kind));
      // EXPECT_EQ does not stop the test, so the range is checked again before it is read.
      if (row.metric_range) {
        EXPECT_LT(row.metric_range->first, row.metric_range->second);
      }
      if (is_speed(row.metric_kind)) {
        EXPECT_TRUE(row.metric_value.empty());
      }
      // A duration is shown exactly as stored, so an empty value would show as blank. A hardware
      // tier may be empty, because performance_metric then derives it from the memory budget.
      if (row.metric_kind == MetricKind::duration) {
        EXPECT_FALSE(row.metric_value.empty());
      }
      // One score per profile: creative_category reads them by profile index with at(), which
      // throws on a shorter list.
      EXPECT_EQ(row.profile_scores.size(), 4u);
      EXPECT_GE(row.facts.size(), 2u);
      EXPECT_LE(row.facts.size(), 3u);
      EXPECT_NE(row.repository.find('/'), std::string::npos);
      const bool visual = category == Category::image || category == Category::video;
      EXPECT_EQ(row.compatible_runtimes,
                visual ? std::vector<std::string>{"comfyui"} : std::vector<std::string>{});
      EXPECT_EQ(row.runtime_status,
                visual ? RuntimeStatus::storage_integrated : RuntimeStatus::external);
      // Music and audio rows compare with their own kind, so this check binds only image, video
      // and voice.
      const MetricKind expected = category == Category::image   ? MetricKind::image_seconds
                                  : category == Category::video ? MetricKind::video_seconds
                                  : category == Category::voice ? MetricKind::realtime
                                                                : row.metric_kind;
      EXPECT_EQ(row.metric_kind, expected);
      for (int score : {row.quality, row.speed, row.range_score, row.control}) {
        EXPECT_GE(score, 0);
        EXPECT_LE(score, 100);
      }
    }
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre(5u, 5u, 4u, 5u, 5u));
  EXPECT_EQ(total, 24u);
  // The set drops duplicates, so 24 here together with a total of 24 proves that ids are unique
  // across categories, not just within one.
  EXPECT_EQ(ids.size(), 24u);
  EXPECT_EQ(image_models().front().id, "z-image-turbo");
  EXPECT_EQ(audio_models().back().id, "resemble-enhance");
}

TEST(CreativeCatalogue, RowsCarryTheirExactFigures) {
  const CreativeModel& flux = find("flux-1-schnell");
  EXPECT_EQ(flux.repository, "black-forest-labs/FLUX.1-schnell");
  EXPECT_EQ(flux.access, Access::gated);
  EXPECT_EQ(flux.runtime_gib, 24.0);
  EXPECT_EQ(flux.package_gib, 38.2);
  EXPECT_EQ(flux.metric_range, (std::pair{5.0, 11.0}));
  EXPECT_EQ(flux.metric_note, "1024 × 1024 · 1–4 steps");
  EXPECT_THAT(flux.profile_scores, ::testing::ElementsAre(84, 88, 90, 35));
  EXPECT_EQ(flux.warning, "Hugging Face access must be accepted before acquisition.");

  const CreativeModel& wan = find("wan-2.2-ti2v-5b");
  EXPECT_EQ(wan.facts.size(), 3u);
  EXPECT_EQ(wan.facts[2], (Fact{"Official floor", "24 GB VRAM", "With offload at 1280 × 704"}));
  EXPECT_EQ(wan.runtime_label, "ComfyUI storage");

  // Two rows of one repository stay two rows.
  const CreativeModel& ace = find("ace-step-1.5");
  const CreativeModel& dit = find("ace-step-1.5-dit-only");
  EXPECT_EQ(ace.repository, dit.repository);
  EXPECT_NE(ace.runtime_gib, dit.runtime_gib);
  EXPECT_EQ(dit.metric_kind, MetricKind::hardware_tier);
  EXPECT_EQ(dit.metric_value, "DiT-only tier");
  EXPECT_TRUE(ace.metric_value.empty());
  EXPECT_EQ(find("stable-audio-3-small-music").category, Category::music);
  EXPECT_EQ(find("stable-audio-3-small-sfx").category, Category::audio);
  EXPECT_EQ(find("qwen-image").package_gib, 53.7);
  EXPECT_EQ(find("ace-step-1.5-xl").package_gib, 18.6);
  EXPECT_EQ(find("chatterbox-nano").metric_range, (std::pair{3.0, 6.0}));
  EXPECT_FALSE(find("resemble-enhance").warning->empty());
  EXPECT_FALSE(find("z-image-turbo").warning.has_value());
}

TEST(CreativeCatalogue, CategorySettingsNameFourProfilesAndFiveAxes) {
  for (Category category : CATEGORIES) {
    const CategoryMeta& meta = category_meta(category);
    SCOPED_TRACE(meta.label);
    // ASSERT rather than EXPECT, so that front() below is not reached with an empty list.
    ASSERT_EQ(meta.profiles.size(), 4u);
    // The model list is sorted by the score at index 0, so the first profile also decides the
    // display order.
    EXPECT_EQ(meta.profiles.front().first, "balanced");
    std::vector<std::string> axes;
    for (const auto& axis : meta.radar) axes.push_back(axis.first);
    // model_configuration picks scores by these ids, and an unknown id would silently get the
    // control score.
    EXPECT_THAT(axes,
                ::testing::ElementsAre("quality", "speed", "memory_headroom", "range", "control"));
    EXPECT_EQ(meta.safety_notice.has_value(), category == Category::voice);
  }
  EXPECT_EQ(category_meta(Category::audio).profiles[2],
            (std::pair<std::string, std::string>{"specialist", "Synced video"}));
  // Axis ids are the same everywhere, while labels vary: "quality" reads "Motion" for video.
  EXPECT_EQ(category_meta(Category::video).radar[0].second, "Motion");
  EXPECT_EQ(category_id(Category::music), "music");
  EXPECT_EQ(runtime_status_id(RuntimeStatus::storage_integrated), "storage_integrated");
  EXPECT_EQ(access_id(Access::public_), "public");
  EXPECT_EQ(metric_kind_id(MetricKind::hardware_tier), "hardware_tier");
}

}  // namespace
}  // namespace vellox::console::creative_model_discovery
