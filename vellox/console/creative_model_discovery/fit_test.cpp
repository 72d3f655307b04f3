// Hardware fit on the machines of the product's planning examples and at each threshold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/console/creative_model_discovery/creative_model_discovery.hpp"

namespace vellox::console::creative_model_discovery {
namespace {

using base::Json;
using base::JsonObject;

// Builds the hardware document that the functions under test read. The two sizes are set apart
// from each other because the budget and the total memory decide different fit levels. A null
// accelerator name leaves only the chip text to classify the machine by, and the speed cases below
// rely on that default.
Json machine(std::int64_t budget, std::int64_t total, const std::string& backend,
             const std::string& chip, Json name = Json(nullptr), std::int64_t cores = 8) {
  return Json(JsonObject{{"inference_budget_bytes", Json(budget)},
                         {"memory_bytes", Json(total)},
                         {"chip", Json(chip)},
                         {"accelerator", JsonObject{{"backend", Json(backend)}, {"name", name}}},
                         {"logical_cores", Json(cores)}});
}

// Returns a reference into the given array, so the caller must keep that array alive. An unknown
// id throws with the id as its message, so a renamed category fails the test by name instead of
// comparing against an empty document.
const Json& category(const base::JsonArray& categories, const std::string& id) {
  for (const Json& c : categories) {
    if (c.at("id").as_string() == id) return c;
  }
  throw std::out_of_range(id);
}

// Takes one category document, so a lookup is chained as model(category(all, "audio"), id). The
// reference points into that document, and an unknown id throws.
const Json& model(const Json& category, const std::string& id) {
  for (const Json& m : category.at("models").as_array()) {
    if (m.at("id").as_string() == id) return m;
  }
  throw std::out_of_range(id);
}

// Collects the configuration ids in recommendation order and keeps duplicates, because the
// small-machine test checks that one model can fill several places.
std::vector<std::string> recommended(const Json& category) {
  std::vector<std::string> ids;
  for (const Json& r : category.at("recommendations").as_array()) {
    ids.push_back(r.at("configuration").at("id").as_string());
  }
  return ids;
}

// Keeps the order of the models array, which the tests check as part of the result.
std::vector<std::string> listed(const Json& category) {
  std::vector<std::string> ids;
  for (const Json& m : category.at("models").as_array()) ids.push_back(m.at("id").as_string());
  return ids;
}

// Finds the axis by its id, not its position, so reordering the radar axes does not matter. The
// value has to convert to an integer because the result is dereferenced without a check.
std::int64_t headroom(const Json& configuration) {
  for (const Json& axis : configuration.at("radar_axes").as_array()) {
    if (axis.at("id").as_string() == "memory_headroom") return *axis.at("value").to_int64();
  }
  throw std::out_of_range("memory_headroom");
}

// Each limit is tested at the exact byte and, where a level ends, one byte above. With a 100 GiB
// budget and 200 GiB in total, comfortable ends at 72 percent of the budget, fits at the whole
// budget, and tight at 90 percent of the total, 180 GiB.
TEST(CreativeFit, ThresholdsIncludeEquality) {
  const Json hardware = machine(100 * GIB, 200 * GIB, "CPU", "x");
  EXPECT_EQ(fit_level(72 * GIB, hardware), "comfortable");
  EXPECT_EQ(fit_level(72 * GIB + 1, hardware), "fits");
  EXPECT_EQ(fit_level(100 * GIB, hardware), "fits");
  EXPECT_EQ(fit_level(180 * GIB, hardware), "tight");
  EXPECT_EQ(fit_level(180 * GIB + 1, hardware), "too_large");

  struct Tier {
    std::int64_t budget;
    const char* label;
  };
  // The planner tiers change at 24 GiB and 6 GiB of budget, and the limit itself belongs to the
  // higher tier. One byte less drops the label, and a zero budget still gets the lowest one.
  for (const Tier& t :
       {Tier{24 * GIB, "XL + 4B planner"}, Tier{24 * GIB - 1, "XL + 1.7B planner"},
        Tier{6 * GIB, "2B + 0.6B planner"}, Tier{6 * GIB - 1, "DiT only"}, Tier{0, "DiT only"}}) {
    EXPECT_EQ(hardware_tier_label(machine(t.budget, 0, "CPU", "x")), t.label) << t.budget;
  }

  // A 12 GiB budget is used up by this audio model: it still counts as fits while its headroom is
  // 0. The same budget checks that the music entry named for the DiT alone keeps its own tier text
  // and does not take the planner label of the machine.
  const base::JsonArray exact = creative_categories(machine(12 * GIB, 16 * GIB, "CPU", "x"));
  const Json& medium = model(category(exact, "audio"), "stable-audio-3-medium");
  EXPECT_EQ(medium.at("fit").as_string(), "fits");
  EXPECT_EQ(headroom(medium), 0);
  EXPECT_EQ(model(category(exact, "music"), "ace-step-1.5-dit-only").at("performance").at("value"),
            Json("DiT-only tier"));
}

// The pairs are compared exactly, so bounds that are not short decimals are written as the
// division that yields them, such as 16.0 / 48.0.
TEST(CreativeFit, SpeedScaleFollowsTheChipClassAndTheCores) {
  struct Case {
    Json hardware;
    std::pair<double, double> scale;
  };
  // The M3 row shows that a given accelerator name wins over the chip text, and the M3 Pro row
  // that the chip is used when the name is null. Lowercase "metal" with 16 cores gets the
  // core-based scale, 16/64 = 0.25 to 16/48. That scale has floors of 0.1 and 0.16, which zero and
  // negative core counts also get, and ceilings of 0.4 and 0.6: 29 cores would give 0.45 and
  // 0.604.
  const std::vector<Case> cases = {
      {machine(0, 0, "Metal", "Apple M2 Ultra"), {1.25, 1.55}},
      {machine(0, 0, "Metal", "Apple M3", Json("Apple M3 Max")), {0.9, 1.1}},
      {machine(0, 0, "Metal", "Apple M3 Pro"), {0.55, 0.78}},
      {machine(0, 0, "Metal", "Apple M2", Json("")), {0.32, 0.55}},
      {machine(0, 0, "CUDA", "x", Json(nullptr), 1), {0.55, 1.4}},
      {machine(0, 0, "metal", "Apple M2 Ultra", Json(nullptr), 16), {0.25, 16.0 / 48.0}},
      {machine(0, 0, "CPU", "x", Json(nullptr), 0), {0.1, 0.16}},
      {machine(0, 0, "CPU", "x", Json(nullptr), -3), {0.1, 0.16}},
      {machine(0, 0, "CPU", "x", Json(nullptr), 8), {0.125, 8.0 / 48.0}},
      {machine(0, 0, "CPU", "x", Json(nullptr), 29), {0.4, 0.6}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speed_scale(c.hardware), c.scale) << base::write_json(c.hardware);
  }
  // A document without an accelerator is refused with an exception, not given a default scale.
  EXPECT_THROW(speed_scale(Json(JsonObject{{"chip", Json("x")}})), std::out_of_range);
}

// With a 48 GiB budget the comfortable limit is 34.56 GiB, so the 20 GiB estimate of z-image-turbo
// lies well below it. The test also pins the category order and the exact display texts.
TEST(CreativeFit, LargeAppleMachineRunsEverything) {
  const base::JsonArray categories = creative_categories(
      machine(48 * GIB, 64 * GIB, "Metal", "Apple M3 Max", Json("Apple M3 Max")));
  ASSERT_EQ(categories.size(), 5u);
  std::vector<std::string> ids;
  for (const Json& c : categories) {
    ids.push_back(c.at("id").as_string());
    for (const Json& m : c.at("models").as_array()) {
      EXPECT_EQ(m.at("fit").as_string(), "comfortable") << m.at("id").as_string();
      // The scores used for ranking must not appear in the documents handed out.
      EXPECT_FALSE(m.as_object().contains("_profile_scores"));
    }
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("image", "video", "voice", "music", "audio"));
  const Json& image = category(categories, "image");
  const Json& turbo = model(image, "z-image-turbo");
  // The value is a whole percentage of the budget: (48 - 20) / 48 = 58.3, given as 58.
  EXPECT_EQ(headroom(turbo), 58);
  EXPECT_EQ(turbo.at("performance").at("value").as_string(), "~6–16 s / image");
  EXPECT_EQ(turbo.at("facts").as_array().front().at("value").as_string(), "~20 GiB");
  EXPECT_EQ(turbo.at("facts").as_array().front().at("note").as_string(), "~30.7 GiB model payload");
  EXPECT_EQ(turbo.at("variant").at("estimated_runtime_bytes"), Json(20 * GIB));
  EXPECT_EQ(model(category(categories, "video"), "wan-2.2-ti2v-5b").at("performance").at("value"),
            Json("~273–600 s / 5 s clip"));
  const Json& voice = category(categories, "voice");
  EXPECT_EQ(model(voice, "chatterbox-multilingual-v3").at("performance").at("value"),
            Json("~0.9–2.4× realtime"));
  EXPECT_EQ(model(category(categories, "music"), "ace-step-1.5").at("performance").at("value"),
            Json("XL + 4B planner"));
  EXPECT_EQ(model(category(categories, "music"), "ace-step-1.5-xl").at("performance").at("value"),
            Json("XL + 4B planner"));
  EXPECT_THAT(recommended(image),
              ::testing::ElementsAre("z-image-turbo", "qwen-image", "sdxl-lightning", "ssd-1b"));
  EXPECT_THAT(recommended(voice), ::testing::ElementsAre("chatterbox-multilingual-v3", "f5-tts",
                                                         "chatterbox-turbo", "chatterbox-nano"));
  // A recommendation carries the complete model document, equal to the one in the models list, not
  // just its id.
  EXPECT_EQ(image.at("recommendations").as_array()[0].at("configuration"), turbo);
  EXPECT_TRUE(image.at("safety_notice").is_null());
  EXPECT_TRUE(voice.at("safety_notice").is_string());
}

// Four recommendations are expected even when fewer models are suitable, so the suitable ones
// repeat. The three machines step down from 12 GiB to 4 GiB and 1 GiB of budget.
TEST(CreativeFit, SmallMachinesRecommendWhatTheyCanRun) {
  const base::JsonArray b =
      creative_categories(machine(12 * GIB, 16 * GIB, "Metal", "Apple M2", Json("Apple M2")));
  const Json& image = category(b, "image");
  EXPECT_THAT(recommended(image),
              ::testing::ElementsAre("sdxl-lightning", "ssd-1b", "sdxl-lightning", "ssd-1b"));
  // The two recommended models also lead the full list, while the larger ones stay listed behind
  // them.
  EXPECT_THAT(listed(image), ::testing::ElementsAre("sdxl-lightning", "ssd-1b", "z-image-turbo",
                                                    "flux-1-schnell", "qwen-image"));
  const Json& music = category(b, "music");
  const Json& ace = model(music, "ace-step-1.5");
  EXPECT_EQ(ace.at("fit").as_string(), "fits");
  // Headroom is rounded to the nearest whole percent: 2 GiB left of 12 GiB would be 16.7, given as
  // 17.
  EXPECT_EQ(headroom(ace), 17);
  EXPECT_EQ(ace.at("performance").at("value").as_string(), "2B + 1.7B planner");
  EXPECT_EQ(listed(music).front(), "ace-step-1.5");
  EXPECT_EQ(model(category(b, "voice"), "chatterbox-multilingual-v3").at("performance").at("value"),
            Json("~0.3–1.2× realtime"));

  const base::JsonArray c = creative_categories(machine(4 * GIB, 8 * GIB, "CPU", "x", Json(), 8));
  EXPECT_THAT(recommended(category(c, "image")),
              ::testing::ElementsAre("ssd-1b", "ssd-1b", "ssd-1b", "ssd-1b"));
  EXPECT_THAT(recommended(category(c, "voice")),
              ::testing::ElementsAre("chatterbox-nano", "chatterbox-nano", "chatterbox-nano",
                                     "chatterbox-nano"));

  // At 1 GiB the image picks are the same four, in the same order, as on the 48 GiB machine, so
  // the list is neither empty nor made of repeats.
  base::JsonArray tiny = creative_categories(machine(1 * GIB, 2 * GIB, "CPU", "x", Json(), 2));
  EXPECT_THAT(recommended(category(tiny, "image")),
              ::testing::ElementsAre("z-image-turbo", "qwen-image", "sdxl-lightning", "ssd-1b"));
  // Documents are the caller's own.
  tiny.front().as_object().insert_or_assign("label", Json("changed"));
  // A second call must not see the changed label, so the categories cannot share state between
  // calls. The temporary array lives until the end of the comparison, which keeps the reference
  // from category() valid.
  EXPECT_EQ(category(creative_categories(machine(GIB, 2 * GIB, "CPU", "x", Json(), 2)), "image")
                .at("label"),
            Json("Image"));
}

}  // namespace
}  // namespace vellox::console::creative_model_discovery
