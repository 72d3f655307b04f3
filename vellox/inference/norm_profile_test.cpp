/*
 * Checks that a norm profile is accepted only in its one canonical form and that its digests
 * follow just the parts they cover. NormFixture supplies a valid payload, which the tests alter
 * and pass to ProposedNormProfile::from_json, or turn into document bytes and pass to from_bytes.
 * code_of reduces the result to a string, so tables of cases can compare it with "accepted" or the
 * error code.
 */
#include "vellox/inference/norm_profile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vellox/archive/format.hpp"
#include "vellox/inference/testing/norm_fixture.hpp"

namespace vellox::inference::norm_profile {
namespace {

using testing::NormFixture;
using testing::repeat_digit;

// Gives the code of an InferenceNormError, or "accepted" when nothing is thrown. Any other
// exception type escapes, so the calling test fails instead of counting it as a rejection.
std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const InferenceNormError& error) {
    EXPECT_STREQ(error.what(), error.code().c_str());
    return error.code();
  }
  return "accepted";
}

TEST(NormProfile, ReadsTheDocumentWithIndependentlyComputedDigests) {
  const NormFixture fixture;
  const ProposedNormProfile profile = ProposedNormProfile::from_json(fixture.profile());
  EXPECT_EQ(profile.sha256, NormFixture::SHA256);
  EXPECT_EQ(profile.sample_coverage_sha256, NormFixture::SAMPLE_COVERAGE);
  EXPECT_EQ(profile.reference_inventory_sha256, NormFixture::REFERENCE_INVENTORY);
  EXPECT_EQ(profile.document.back(), '\n');
  // An embedding profile has no preprocessor. The optional is empty here, although the key itself
  // must be present in the payload, as the rule table below shows.
  EXPECT_FALSE(profile.preprocessor_revision_sha256);
  ASSERT_EQ(profile.metrics.size(), 2u);
  EXPECT_EQ(profile.metrics[1].scale, metrics::AbsoluteScale(1, 1));
  EXPECT_EQ(profile.samples[1].reference_object_id, repeat_digit('d'));
  EXPECT_EQ(profile.consumer_ram_bytes, 1073741824);

  const ProposedNormProfile again = ProposedNormProfile::from_bytes(profile.document);
  EXPECT_EQ(again, profile);
}

// Each case makes one change to an accepted document, and several of them leave the decoded values
// as they were. If those passed, one profile could have several byte forms and so several digests.
TEST(NormProfile, AcceptsOnlyTheCanonicalBytes) {
  const std::string document = ProposedNormProfile::from_json(NormFixture().profile()).document;
  const std::string body = document.substr(0, document.size() - 1);
  std::string spaced = document;
  spaced.replace(spaced.find("\":"), 2, "\": ");
  std::string swapped = document;
  // "backend" and "cpu_threads" swapped inside consumer_resources.
  swapped.replace(swapped.find("\"backend\":\"cpu\",\"cpu_threads\":1"),
                  std::string("\"backend\":\"cpu\",\"cpu_threads\":1").size(),
                  "\"cpu_threads\":1,\"backend\":\"cpu\"");
  std::string escaped = document;
  escaped.replace(escaped.find("\"ai\""), 4, "\"\\u0061i\"");
  std::string repeated = document;
  repeated.replace(repeated.find("\"version\":1"), 11, "\"version\":1,\"version\":1");
  // Nesting 60000 deep must be refused with the normal error code instead of exhausting the stack
  // during parsing.
  std::string deep(60000, '[');
  deep += std::string(60000, ']') + "\n";

  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"space after a colon", spaced},
      {"keys out of order", swapped},
      {"no final line feed", body},
      {"carriage return", body + "\r\n"},
      {"two line feeds", document + "\n"},
      {"byte-order mark", "\xEF\xBB\xBF" + document},
      {"needless escape", escaped},
      {"repeated key", repeated},
      {"invalid UTF-8", "\"\xff\"\n"},
      {"empty", ""},
      {"too long", std::string(MAX_PROFILE_BYTES + 1, ' ')},
      {"deeply nested", deep},
      {"top-level array", "[]\n"},
      {"top-level null", "null\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of([&] { ProposedNormProfile::from_bytes(c.raw); }),
              "inference_norm_profile_invalid")
        << c.name;
  }
}

// Each row applies one change to a valid payload. Several limits are probed from both sides, such
// as 1000000 accepted and 1000001 rejected for maximum_error_ppm, so an off-by-one makes a row
// fail.
TEST(NormProfile, AppliesEveryFieldAndCrossFieldRule) {
  // The returned closure holds its own copy of the new value, since it runs later, in the loop
  // below. A key the payload lacks is added, which is how the extra-key rows work.
  const auto set = [](const char* key, base::Json value) {
    return [key, value](base::Json& p) { p[key] = value; };
  };
  const auto metric = [](std::size_t index, const char* key, base::Json value) {
    return [=](base::Json& p) { p["metrics"].as_array()[index][key] = value; };
  };
  const auto sample = [](std::size_t index, const char* key, base::Json value) {
    return [=](base::Json& p) { p["samples"].as_array()[index][key] = value; };
  };
  const auto resources = [](const char* key, base::Json value) {
    return [=](base::Json& p) { p["consumer_resources"][key] = value; };
  };
  // This is 2 to the 64th times 10000, beyond any 64-bit integer, so it is built from text. A
  // conversion that wrapped around would see 0.
  const std::string big = "184467440737095516160000";
  const struct {
    const char* name;
    std::function<void(base::Json&)> change;
    bool accepted;
  } cases[] = {
      {"version true", set("version", true), false},
      {"version 1.0", set("version", 1.0), false},
      {"version 2", set("version", 2), false},
      {"unknown platform", set("producer_platform", "linux-aarch64"), false},
      {"uppercase digest", set("input_root_sha256", std::string(63, 'a') + "A"), false},
      {"short digest", set("input_root_sha256", std::string(63, 'a')), false},
      {"digest with line feed", set("input_root_sha256", std::string(64, 'a') + "\n"), false},
      {"huge integer", set("minimum_samples", base::Json::integer_from_text(big)), false},
      {"embedding with a preprocessor", set("preprocessor_revision_sha256", repeat_digit('1')),
       false},
      {"missing preprocessor key",
       [](base::Json& p) {
         // Copies every member but one, because absent and empty are different cases: the
         // unchanged fixture has no preprocessor and is accepted, while a missing key is an error.
         base::Json copy = base::Json::object();
         for (const auto& member : p.as_object()) {
           if (member.key != "preprocessor_revision_sha256") copy[member.key] = member.value;
         }
         p = copy;
       },
       false},
      {"extra key", set("comment", "x"), false},
      {"minimum samples 0", set("minimum_samples", 0), false},
      {"minimum samples 33", set("minimum_samples", 33), false},
      {"more samples required than given", set("minimum_samples", 3), false},
      {"backend gpu", resources("backend", "gpu"), false},
      {"two threads", resources("cpu_threads", 2), false},
      {"threads true", resources("cpu_threads", true), false},
      {"extra resource key", resources("gpu", 0), false},
      {"work bound the metric refuses",
       [](base::Json& p) { p["work_bounds"]["maximum_vector_items"] = 65537; }, false},
      {"maximum 0", metric(0, "maximum_error_ppm", 0), true},
      {"maximum a million", metric(0, "maximum_error_ppm", 1000000), true},
      {"maximum -1", metric(0, "maximum_error_ppm", -1), false},
      {"maximum above a million", metric(0, "maximum_error_ppm", 1000001), false},
      {"maximum 5.0", metric(0, "maximum_error_ppm", 5.0), false},
      {"wrong algorithm", metric(0, "algorithm", "ai-token-levenshtein-max-length-ceil-ppm-v1"),
       false},
      {"scale on the cosine metric", metric(0, "scale", nullptr), false},
      {"scale numerator 0",
       [](base::Json& p) { p["metrics"].as_array()[1]["scale"]["numerator"] = 0; }, false},
      {"scale at the safe limit",
       [](base::Json& p) {
         // This is 2 to the 53rd minus 1, the end of the range in which a double holds every
         // integer exactly. The next row adds one and must fail.
         p["metrics"].as_array()[1]["scale"]["denominator"] = std::int64_t{9007199254740991};
       },
       true},
      {"scale above the safe limit",
       [](base::Json& p) {
         p["metrics"].as_array()[1]["scale"]["denominator"] = std::int64_t{9007199254740992};
       },
       false},
      {"name not a text", metric(0, "name", 7), false},
      {"text metric for embeddings", metric(0, "name", "token_edit_distance_ppm"), false},
      {"metrics reversed",
       [](base::Json& p) {
         auto& list = p["metrics"].as_array();
         std::swap(list[0], list[1]);
       },
       false},
      {"one metric alone", [](base::Json& p) { p["metrics"].as_array().pop_back(); }, true},
      {"a metric twice",
       [](base::Json& p) { p["metrics"].as_array()[1] = p["metrics"].as_array()[0]; }, false},
      {"no metrics", set("metrics", base::Json::array()), false},
      {"repeated sample id", sample(1, "sample_id", repeat_digit('1')), false},
      {"shared reference object", sample(1, "reference_object_id", repeat_digit('b')), false},
      {"input is its own reference", sample(0, "reference_object_id", repeat_digit('a')), false},
      {"sample id equal to an object id", sample(0, "sample_id", repeat_digit('a')), true},
      {"object of the largest size",
       sample(0, "maximum_output_bytes", std::int64_t{MAX_OBJECT_BYTES}), true},
      {"object too large", sample(0, "maximum_output_bytes", std::int64_t{MAX_OBJECT_BYTES + 1}),
       false},
      {"output size 0", sample(0, "maximum_output_bytes", 0), false},
  };
  for (const auto& c : cases) {
    // A new payload per row keeps changes from piling up. from_json takes the altered JSON
    // directly, so these rows test the field rules and not the byte form.
    base::Json payload = NormFixture().profile();
    c.change(payload);
    EXPECT_EQ(code_of([&] { ProposedNormProfile::from_json(payload); }),
              c.accepted ? "accepted" : "inference_norm_profile_invalid")
        << c.name;
  }
}

TEST(NormProfile, BoundsTheTotalOfAllObjectsExactly) {
  // Two samples whose sizes add up to the limit, then one byte more. The digests are not checked
  // here, so only the sizes change.
  const std::int64_t half = MAX_TOTAL_BYTES / 2;
  for (const std::int64_t extra : {std::int64_t{0}, std::int64_t{1}}) {
    base::Json payload = NormFixture().profile();
    for (std::size_t i = 0; i < 2; ++i) {
      // Each sample counts its input, its reference and its output ceiling: 1 + (half -
      // MAX_OBJECT_BYTES - 1) + MAX_OBJECT_BYTES = half, so the two together reach the limit. The
      // extra byte goes to the second sample alone; added to both, it would overshoot by two.
      base::Json& s = payload["samples"].as_array()[i];
      s["input_plaintext_bytes"] = std::int64_t{1};
      s["reference_plaintext_bytes"] = half - MAX_OBJECT_BYTES - 1 + (i == 1 ? extra : 0);
      s["maximum_output_bytes"] = MAX_OBJECT_BYTES;
    }
    EXPECT_EQ(code_of([&] { ProposedNormProfile::from_json(payload); }),
              extra == 0 ? "accepted" : "inference_norm_profile_invalid");
  }
}

TEST(NormProfile, InventoryDigestsFollowOnlyWhatTheyCover) {
  const NormFixture fixture;
  const ProposedNormProfile base_profile = ProposedNormProfile::from_json(fixture.profile());

  // The task binding belongs to the whole document but to neither inventory, so just the overall
  // digest moves.
  base::Json elsewhere = fixture.profile();
  elsewhere["task_binding_sha256"] = repeat_digit('0');
  const ProposedNormProfile other = ProposedNormProfile::from_json(elsewhere);
  EXPECT_NE(other.sha256, base_profile.sha256);
  EXPECT_EQ(other.sample_coverage_sha256, base_profile.sample_coverage_sha256);
  EXPECT_EQ(other.reference_inventory_sha256, base_profile.reference_inventory_sha256);

  base::Json inputs = fixture.profile();
  // Input and output fields of one sample change while its reference fields stay put, so the
  // coverage digest must move and the reference inventory must not.
  inputs["samples"].as_array()[0]["maximum_output_bytes"] = 65;
  inputs["samples"].as_array()[0]["input_object_id"] = repeat_digit('0');
  const ProposedNormProfile input_changed = ProposedNormProfile::from_json(inputs);
  EXPECT_NE(input_changed.sample_coverage_sha256, base_profile.sample_coverage_sha256);
  EXPECT_EQ(input_changed.reference_inventory_sha256, base_profile.reference_inventory_sha256);

  base::Json reordered = fixture.profile();
  auto& list = reordered["samples"].as_array();
  // The same references in another order must give another digest, so sample order is part of what
  // the inventory fixes.
  std::swap(list[0], list[1]);
  EXPECT_NE(ProposedNormProfile::from_json(reordered).reference_inventory_sha256,
            base_profile.reference_inventory_sha256);
}

}  // namespace
}  // namespace vellox::inference::norm_profile
