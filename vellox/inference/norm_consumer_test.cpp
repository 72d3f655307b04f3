/*
 * Exercises the norm comparison from end to end, and its hashing and decoding helpers on their
 * own. A test turns a fixture payload into a profile, builds a selection from that profile's
 * digest, constructs a PreparedNormComparison and hands it the sample objects. Refusals are told
 * apart by error code, so code_of reduces an action to a string that can be compared.
 * CountedPermission shows how often the code under test asks whether it may go on. TextCase swaps
 * the fixture's embedding workload for a one-sample text workload that needs a preprocessor.
 */
#include "vellox/inference/norm_consumer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "vellox/archive/format.hpp"
#include "vellox/inference/testing/norm_fixture.hpp"

namespace vellox::inference::norm_consumer {
namespace {

using testing::NormFixture;
using testing::repeat_digit;

// Only InferenceNormError becomes a code. Any other exception type escapes and fails the test, so
// a matching code also proves that the error was converted to the norm type.
std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const InferenceNormError& error) {
    return error.code();
  }
  return "accepted";
}

Permission always() {
  return [] { return true; };
}

// Answers true `allowed` times, then false; counts every call.
struct CountedPermission {
  // Held by shared pointer because the callback is copied into a Permission: the copies and this
  // struct must count into the same integer for a test to read the total afterwards.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  int allowed = 1 << 30;
  Permission callback() const {
    // The increment comes before the comparison, so a refused question is counted too. With
    // allowed = 0 the first call returns false and leaves the count at 1.
    return [calls = calls, allowed = allowed] { return ++*calls <= allowed; };
  }
};

ProposedNormProfile profile_of(const base::Json& payload) {
  return ProposedNormProfile::from_json(payload);
}

TEST(NormComparison, MeasuresEverySampleAndMatchesIndependentValues) {
  const NormFixture fixture;
  const ProposedNormProfile profile = profile_of(fixture.profile());
  // No preprocessor is given because the fixture's workload is an embedding, whose profile carries
  // a null preprocessor revision.
  const PreparedNormComparison comparison(profile, fixture.selection(profile.sha256), std::nullopt,
                                          always());
  const NormComparisonObservation observation = comparison.compare(fixture.objects());
  EXPECT_EQ(observation.job_id, "0123abcd-0000-4000-8000-00000000beef");
  EXPECT_EQ(observation.output_contract_sha256, NormFixture::SHA256);
  EXPECT_EQ(observation.sample_coverage_sha256, NormFixture::SAMPLE_COVERAGE);
  EXPECT_EQ(observation.reference_inventory_sha256, NormFixture::REFERENCE_INVENTORY);
  EXPECT_EQ(observation.observed_output_inventory_sha256, NormFixture::OUTPUT_INVENTORY);
  EXPECT_EQ(observation.sample_count, 2);
  ASSERT_EQ(observation.peaks.size(), 2u);
  EXPECT_EQ(observation.peaks[0], (NormMetricPeak{"vector_cosine_distance_ppm",
                                                  "ai-vector-cosine-half-distance-ceil-ppm-v1",
                                                  NormFixture::COSINE_PEAK, 100000}));
  EXPECT_EQ(observation.peaks[1].observed_error_ppm, NormFixture::ABSOLUTE_PEAK);

  // Objects are matched to samples by id, not by position, so the reversed list must give an equal
  // observation.
  std::vector<NormOriginalObjects> reversed = fixture.objects();
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(comparison.compare(reversed), observation);
}

TEST(NormComparison, TheDeclaredMaximumIsInclusive) {
  const NormFixture fixture;
  // The first round declares exactly the observed peak and passes; the second declares one ppm
  // less and must be refused.
  for (const std::int64_t maximum : {NormFixture::COSINE_PEAK, NormFixture::COSINE_PEAK - 1}) {
    base::Json payload = fixture.profile();
    payload["metrics"].as_array()[0]["maximum_error_ppm"] = maximum;
    const ProposedNormProfile profile = profile_of(payload);
    // The selection is rebuilt in each round because the maximum is part of the hashed document,
    // so every new maximum gives another profile digest.
    const PreparedNormComparison comparison(profile, fixture.selection(profile.sha256),
                                            std::nullopt, always());
    EXPECT_EQ(
        code_of([&] { comparison.compare(fixture.objects()); }),
        maximum == NormFixture::COSINE_PEAK ? "accepted" : "inference_norm_tolerance_exceeded");
  }
}

TEST(NormComparison, RefusesObjectsThatDoNotCoverOrMatchTheProfile) {
  const NormFixture fixture;
  const ProposedNormProfile profile = profile_of(fixture.profile());
  const PreparedNormComparison comparison(profile, fixture.selection(profile.sha256), std::nullopt,
                                          always());
  using Objects = std::vector<NormOriginalObjects>;
  // The expected codes separate the kinds of check. Wrong sets of ids are a coverage mismatch, a
  // wrong input id or payload length is an object mismatch, and bytes that differ at the right
  // length are a reference mismatch. The cases that flip one bit keep the length, so they get past
  // the length check and reach the hash check.
  const struct {
    const char* name;
    std::function<void(Objects&)> change;
    const char* code;
  } cases[] = {
      {"one element fewer", [](Objects& o) { o.pop_back(); }, "inference_norm_coverage_mismatch"},
      {"a sample twice", [](Objects& o) { o[1] = o[0]; }, "inference_norm_coverage_mismatch"},
      {"unknown sample", [](Objects& o) { o[1].sample_id = repeat_digit('9'); },
       "inference_norm_coverage_mismatch"},
      {"uppercase output id", [](Objects& o) { o[0].output_object_id = std::string(64, 'F'); },
       "inference_norm_coverage_mismatch"},
      {"output id reuses an input id",
       [](Objects& o) { o[1].output_object_id = repeat_digit('a'); },
       "inference_norm_coverage_mismatch"},
      {"two equal output ids", [](Objects& o) { o[1].output_object_id = o[0].output_object_id; },
       "inference_norm_coverage_mismatch"},
      {"wrong input object", [](Objects& o) { o[0].input_object_id = repeat_digit('c'); },
       "inference_norm_object_mismatch"},
      {"input one byte short", [](Objects& o) { o[0].input_payload.pop_back(); },
       "inference_norm_object_mismatch"},
      {"empty output", [](Objects& o) { o[0].output_payload.clear(); },
       "inference_norm_object_mismatch"},
      {"output over its bound", [](Objects& o) { o[0].output_payload.assign(65, 'x'); },
       "inference_norm_object_mismatch"},
      {"input with other bytes", [](Objects& o) { o[1].input_payload[0] ^= 1; },
       "inference_norm_reference_mismatch"},
      {"reference with other bytes", [](Objects& o) { o[1].reference_payload[3] ^= 1; },
       "inference_norm_reference_mismatch"},
      {"output not doubles", [](Objects& o) { o[0].output_payload = "abc"; },
       "inference_norm_representation_invalid"},
      {"output of another length",
       [](Objects& o) {
         // Two whole doubles decode without trouble; they are refused because the reference vector
         // has a different number of items.
         o[0].output_payload = testing::doubles({1.0, 2.0});
       },
       "inference_norm_representation_invalid"},
      {"output not finite",
       [](Objects& o) {
         o[0].output_payload = testing::doubles({1.0, 2.0, 1.0 / 0.0});
       },
       "inference_norm_representation_invalid"},
      {"output all zero",
       [](Objects& o) {
         // A vector of zeros has no direction, so a cosine distance to it is undefined. Negative
         // zero counts as zero here.
         o[0].output_payload = testing::doubles({0, 0, -0.0});
       },
       "inference_norm_representation_invalid"},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh objects, so one change cannot hide behind an earlier one.
    Objects objects = fixture.objects();
    c.change(objects);
    EXPECT_EQ(code_of([&] { comparison.compare(objects); }), c.code) << c.name;
  }
}

TEST(NormComparison, BindsTheSelectionAndTheProfileRecord) {
  const NormFixture fixture;
  const ProposedNormProfile profile = profile_of(fixture.profile());
  const struct {
    const char* name;
    std::function<void(NormComparisonSelection&)> change;
  } cases[] = {
      {"uppercase job id", [](auto& s) { s.job_id = "0123ABCD-0000-4000-8000-00000000beef"; }},
      {"job id without hyphens", [](auto& s) { s.job_id = std::string(32, 'a'); }},
      {"another contract", [](auto& s) { s.output_contract_sha256 = repeat_digit('1'); }},
      {"platform differing in case", [](auto& s) { s.requester_platform = "MacOS-aarch64"; }},
      {"another input root", [](auto& s) { s.input_root_sha256 = repeat_digit('1'); }},
      {"execution spec not a digest", [](auto& s) { s.execution_spec_sha256 = "x"; }},
  };
  // Construction alone has to refuse these selections; compare is not called, so a bad binding is
  // found before any payload is read.
  for (const auto& c : cases) {
    NormComparisonSelection selection = fixture.selection(profile.sha256);
    c.change(selection);
    EXPECT_EQ(code_of([&] { PreparedNormComparison(profile, selection, std::nullopt, always()); }),
              "inference_norm_selection_mismatch")
        << c.name;
  }
  // The profile has no execution spec field to compare with, so the selection's value is checked
  // for its form only: any well-formed digest passes, while the "x" above does not.
  NormComparisonSelection any_spec = fixture.selection(profile.sha256);
  any_spec.execution_spec_sha256 = repeat_digit('b');
  EXPECT_EQ(code_of([&] { PreparedNormComparison(profile, any_spec, std::nullopt, always()); }),
            "accepted");

  // The members are public, so a copy can be altered after parsing. The forged copy keeps its
  // original sha256 and still agrees with the selection, so the constructor must notice the
  // changed derived digest itself.
  ProposedNormProfile forged = profile;
  forged.sample_coverage_sha256 = repeat_digit('0');
  EXPECT_EQ(code_of([&] {
              PreparedNormComparison(forged, fixture.selection(profile.sha256), std::nullopt,
                                     always());
            }),
            "inference_norm_profile_invalid");
  // A preprocessor supplied for an embedding profile is refused as well, rather than ignored.
  EXPECT_EQ(code_of([&] {
              PreparedNormComparison(profile, fixture.selection(profile.sha256),
                                     BoundNormPreprocessor{repeat_digit('1'), "inference.embedding",
                                                           [](auto...) { return NormItems{}; }},
                                     always());
            }),
            "inference_norm_preprocessor_mismatch");
}

// A text profile of one sample whose preprocessor reads the payload's bytes as tokens.
struct TextCase {
  std::string input = "prompt";
  std::string reference = "abcdef";
  // Starts from the embedding payload and replaces what a text workload needs: a preprocessor
  // digest instead of null, the one metric allowed for text, and a minimum of one sample to suit
  // the single entry. The limit of eight tokens leaves room for the six-byte reference but not for
  // three more.
  base::Json payload() const {
    base::Json p = NormFixture().profile();
    p["workload_kind"] = "inference.text";
    p["preprocessor_revision_sha256"] = repeat_digit('2');
    p["minimum_samples"] = 1;
    base::Json metric = base::Json::object();
    metric["name"] = "token_edit_distance_ppm";
    metric["algorithm"] = "ai-token-levenshtein-max-length-ceil-ppm-v1";
    metric["maximum_error_ppm"] = 500000;
    p["metrics"] = base::JsonArray{metric};
    p["work_bounds"]["maximum_token_items"] = 8;
    p["samples"] = base::JsonArray{NormFixture().sample('1', 'a', input, 'b', reference)};
    return p;
  }
  // One token for each byte, so "abcdef" gives six tokens and edit distances can be counted by
  // eye.
  static NormItems tokens(std::string_view raw) {
    std::vector<std::int64_t> out(raw.begin(), raw.end());
    return out;
  }
  // The revision and workload repeat those in payload(), so the result binds to that profile
  // unless a test changes a member. A null extract selects the default byte reader; a test that
  // wants a missing extractor has to clear the member afterwards.
  BoundNormPreprocessor preprocessor(Preprocess extract = nullptr) const {
    if (!extract)
      extract = [](std::string_view, std::string_view raw, auto&, auto&) { return tokens(raw); };
    return {repeat_digit('2'), "inference.text", std::move(extract)};
  }
  // The sample, input and reference ids must stay equal to those payload() declares, or the
  // comparison would stop at the ids before reaching the preprocessor.
  std::vector<NormOriginalObjects> objects(std::string output) const {
    return {{repeat_digit('1'), repeat_digit('a'), repeat_digit('b'), repeat_digit('f'), input,
             reference, std::move(output)}};
  }
};

TEST(NormComparison, HandsTextPayloadsToTheBoundPreprocessor) {
  const TextCase text;
  const ProposedNormProfile profile = profile_of(text.payload());
  // The fixture's selection still fits, since payload() leaves the platforms and the bound
  // revision digests as they were; only the profile digest is new.
  const NormComparisonSelection selection = NormFixture().selection(profile.sha256);
  // Construction and comparison run inside one code_of, so the returned code may come from either
  // step. A null extract means the default byte reader.
  const auto compare = [&](Preprocess extract, std::string output) {
    return code_of([&] {
      const PreparedNormComparison comparison(profile, selection, text.preprocessor(extract),
                                              always());
      const NormComparisonObservation observation = comparison.compare(text.objects(output));
      // Two edits over six tokens: 333334 ppm rounded up.
      EXPECT_EQ(observation.peaks.at(0).observed_error_ppm, 333334);
    });
  };
  EXPECT_EQ(compare(nullptr, "abXdeY"), "accepted");
  // The extractor throws a plain runtime_error, which code_of would not catch, so the comparison
  // has to translate it.
  EXPECT_EQ(compare([](auto, auto, auto&, auto&) -> NormItems { throw std::runtime_error("x"); },
                    "abXdeY"),
            "inference_norm_preprocessor_failed");
  EXPECT_EQ(compare(
                [](auto, std::string_view raw, auto&, auto&) {
                  return TextCase::tokens(std::string(raw) + "123");  // nine tokens, limit eight
                },
                "abXdeY"),
            "inference_norm_representation_invalid");
  // Only the reference yields no tokens here. The input and output are read normally, and the
  // distinct code shows that the fault is placed on the reference.
  EXPECT_EQ(
      compare([&](auto, std::string_view raw, auto&,
                  auto&) { return raw == text.reference ? NormItems{} : TextCase::tokens(raw); },
              "abXdeY"),
      "inference_norm_reference_invalid");
  // The item count is right and within the limit, but a text workload needs integer tokens, so a
  // list of fractional numbers is refused.
  EXPECT_EQ(compare([](auto, std::string_view raw, auto&,
                       auto&) { return NormItems{std::vector<metrics::Number>(raw.size(), 0.5)}; },
                    "abXdeY"),
            "inference_norm_representation_invalid");

  // A text profile needs a preprocessor with the same revision and a callable extractor. The three
  // refusals from here on drop one of these at a time, and all happen at construction.
  EXPECT_EQ(code_of([&] { PreparedNormComparison(profile, selection, std::nullopt, always()); }),
            "inference_norm_preprocessor_mismatch");
  BoundNormPreprocessor other = text.preprocessor();
  other.revision_sha256 = repeat_digit('3');
  EXPECT_EQ(code_of([&] { PreparedNormComparison(profile, selection, other, always()); }),
            "inference_norm_preprocessor_mismatch");
  BoundNormPreprocessor empty = text.preprocessor();
  empty.extract = nullptr;
  EXPECT_EQ(code_of([&] { PreparedNormComparison(profile, selection, empty, always()); }),
            "inference_norm_preprocessor_mismatch");
}

TEST(NormComparison, AsksThePermissionThroughoutAndStopsWhenItIsWithdrawn) {
  const NormFixture fixture;
  const ProposedNormProfile profile = profile_of(fixture.profile());
  const NormComparisonSelection selection = fixture.selection(profile.sha256);

  CountedPermission first{.allowed = 0};
  EXPECT_EQ(
      code_of([&] { PreparedNormComparison(profile, selection, std::nullopt, first.callback()); }),
      "inference_norm_permission_withdrawn");
  // One call only: the constructor stops at the first refusal and does not ask again.
  EXPECT_EQ(*first.calls, 1);
  // A null callback and one that throws both count as withdrawn, so permission has to be given by
  // an actual true.
  EXPECT_EQ(code_of([&] { PreparedNormComparison(profile, selection, std::nullopt, nullptr); }),
            "inference_norm_permission_withdrawn");
  EXPECT_EQ(code_of([&] {
              PreparedNormComparison(profile, selection, std::nullopt,
                                     []() -> bool { throw std::runtime_error("callback"); });
            }),
            "inference_norm_permission_withdrawn");

  // Count a whole comparison, then withdraw at its very last question: the finished observation
  // is discarded.
  CountedPermission counting;
  // The total depends on the work done, so it is measured instead of written down. The same
  // profile and objects are used again below, which makes the count repeatable.
  const PreparedNormComparison counted(profile, selection, std::nullopt, counting.callback());
  const int after_construction = *counting.calls;
  EXPECT_EQ(after_construction, 2);
  counted.compare(fixture.objects());
  const int per_compare = *counting.calls - after_construction;
  // Allows all questions but the last. If compare asks n times, the total is 2 + n and the limit
  // is 1 + n.
  CountedPermission last{.allowed = after_construction + per_compare - 1};
  const PreparedNormComparison stopped(profile, selection, std::nullopt, last.callback());
  EXPECT_EQ(code_of([&] { stopped.compare(fixture.objects()); }),
            "inference_norm_permission_withdrawn");
  // The count equals that of a full run, so the refusal came at the final question and not at an
  // earlier one.
  EXPECT_EQ(*last.calls, after_construction + per_compare);
}

TEST(NormComparison, HashesAndDecodesInPiecesBetweenPermissionChecks) {
  // Here 64 is the vector item limit, which the 64-value vector below meets exactly.
  const metrics::MetricWorkBounds bounds(16, 64, 0);
  const struct {
    std::size_t bytes;
    int checks;
  } hashes[] = {{0, 1}, {65536, 2}, {65537, 3}};
  // One question is asked beyond the number of 65536-byte pieces: 0 bytes give 0 + 1, 65536 give 1
  // + 1, and 65537 give 2 + 1. The digest must still equal the one computed in a single pass.
  for (const auto& h : hashes) {
    CountedPermission counting;
    const std::string raw(h.bytes, 'z');
    EXPECT_EQ(detail::chunked_sha256(raw, counting.callback()), format::sha256_bytes(raw));
    EXPECT_EQ(*counting.calls, h.checks) << h.bytes;
  }
  CountedPermission second{.allowed = 1};
  EXPECT_EQ(code_of([&] { detail::chunked_sha256(std::string(65537, 'z'), second.callback()); }),
            "inference_norm_permission_withdrawn");
  // The input would take three questions; the count of 2 shows that hashing ended at the refused
  // one.
  EXPECT_EQ(*second.calls, 2);

  CountedPermission decode;
  const std::vector<double> one =
      detail::float64_vector(testing::doubles({1.5}), bounds, decode.callback());
  EXPECT_EQ(one, std::vector<double>{1.5});
  EXPECT_EQ(*decode.calls, 2);
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += testing::doubles({-0.0});
  CountedPermission full;
  const std::vector<double> zeros = detail::float64_vector(sixty_four, bounds, full.callback());
  // Negative zero compares equal to zero, so only the sign bit shows that decoding kept the exact
  // value.
  EXPECT_TRUE(std::signbit(zeros[63]));
  EXPECT_EQ(*full.calls, 2);
  CountedPermission none;
  // An empty string, 12 bytes that are not a whole number of doubles, and 128 values against a
  // limit of 64.
  for (const std::string& raw : {std::string(), std::string(12, '\0'), sixty_four + sixty_four}) {
    EXPECT_EQ(code_of([&] { detail::float64_vector(raw, bounds, none.callback()); }),
              "inference_norm_representation_invalid");
  }
  // The length is judged before the first permission question, so none of the three inputs causes
  // a call.
  EXPECT_EQ(*none.calls, 0);
}

}  // namespace
}  // namespace vellox::inference::norm_consumer
