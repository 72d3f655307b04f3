/*
 * Follows a text task from its free-text intent to an admitted local run, checking the refusals
 * and digests along the way. Builder functions give valid values; a test changes one of them,
 * constructs the real type and compares the refusal message, where empty text means accepted. The
 * values are tied together by digest: calibrations and offers name a profile's digest, a selector
 * takes the digests it may accept, and a plan records its request, catalog, profile and offer. A
 * changed profile therefore needs its offers and evidence built again. World gathers the
 * selector's inputs, Admission those of the final check, and the atlas tests load the same records
 * from JSON.
 */
#include "vellox/inference/selection.hpp"

#include <gtest/gtest.h>

#include "vellox/archive/format.hpp"
#include "vellox/network/testing/compute_inference_documents.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vellox::inference::selection {
namespace {

using base::Json;
using contracts::InferenceContractError;

// Turns a refusal into its message so that tables can compare text. An action that completes gives
// the empty string, which is why an empty expected message stands for acceptance. An exception of
// another type is not caught here and fails the test that called it.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const InferenceContractError& error) {
    return error.what();
  }
  return "";
}

// The function returns the first family with a matching word, so the order of the families matters
// as much as their words. Text that matches none falls back to conversation, blank text included.
TEST(TaskFamily, TheFirstFamilyWithAWholeWordDecidesCaseIgnoredPerCharacter) {
  struct Case {
    const char* text;
    const char* family;
  };
  // Accented letters are written as UTF-8 bytes in hex escapes. A hex escape takes in as many hex
  // digits as follow it, so the long-s row splits its literal: joined up, the c of "cript" would
  // be read as part of the escape before it.
  const std::vector<Case> cases = {
      {"Traduce este texto", "translation"},
      {"Translate this JavaScript function", "translation"},  // translation is tried first
      {"Write a JavaScript function", "code"},
      {"Please RESUME this article", "writing"},
      {"\xC2\xBFQu\xC3\xA9 es una funci\xC3\xB3n?", "code"},
      {"TRADU\xC3\x87\xC3\x83O do texto", "translation"},
      {"traducci\xC3\xB3n autom\xC3\xA1tica", "conversation"},
      {"r\xC3\xA9sum\xC3\xA9", "conversation"},
      {"   ", "conversation"},
      {"translated codebase code_review typescript5 funciones", "conversation"},
      {"re-write it", "writing"},
      {"(javascript)", "code"},
      {"code.", "code"},
      // Numerics of any script are word characters, so nothing ends the word there.
      {"code\xC2\xB2", "conversation"},      // superscript two
      {"code\xE2\x85\xAB", "conversation"},  // Roman numeral twelve
      {"code\xD9\xA0", "conversation"},      // Arabic-Indic zero
      // A combining mark is not a word character: the word ends before it.
      {"code\xCC\x81 this", "code"},
      // The simple one-to-one case mappings: long s, dotted capital I, dotless i.
      {"java\xC5\xBF"
       "cript",
       "code"},
      {"javascr\xC4\xB0pt", "code"},
      {"funct\xC4\xB1on", "code"},
      // No accent folding or normalization.
      {"traducao", "conversation"},
      {"funcion", "conversation"},
      {"traduc\xCC\xA7\xC3\xA3o", "conversation"},  // c and a combining cedilla
  };
  for (const Case& c : cases) EXPECT_EQ(infer_task_family(c.text), c.family) << c.text;
}

// The limit is 196608 bytes inclusive. Empty, overlong and badly encoded text share one message,
// so a caller cannot tell from it which of the three rules was broken.
TEST(TaskFamily, TheTextMustBeNonEmptyUtf8OfAtMostTheInputBound) {
  EXPECT_EQ(refusal([] { infer_task_family(""); }), "invalid intent text");
  EXPECT_EQ(refusal([] { infer_task_family(std::string(196609, 'a')); }), "invalid intent text");
  // The text holds the whole word "code", yet the stray byte refuses it: the encoding has to be
  // valid for the entire text before a family is returned.
  EXPECT_EQ(refusal([] { infer_task_family("code \xFF"); }), "invalid intent text");
  // 196608 bytes in fewer characters.
  std::string two_byte;
  while (two_byte.size() < 196608) two_byte += "\xC3\xA9";
  // The loop adds two bytes at a time and 196608 is even, so it stops exactly on the limit after
  // 98304 characters. The bound itself is therefore accepted.
  EXPECT_EQ(infer_task_family(two_byte), "conversation");
}

// Sets six of the twelve request fields and leaves the rest at their defaults. One default matters
// to later tests: the minimum quality is 1000000 ppm, so a test that wants a less than perfect or
// unmeasured profile has to lower it.
SelectionRequestV1::Fields valid() {
  return {.request_sha256 = std::string(64, 'a'),
          .family = "code",
          .language = "en",
          .input_bytes = 100,
          .context_tokens = 4096,
          .output_tokens = 1024};
}

// Rows change a valid request and expect the message of the rule they break. Rows with two faults
// fix the order of the rules, which callers see through the message they get.
TEST(SelectionRequest, EachRuleRefusesWithItsMessageAndTheEarlierRuleWins) {
  struct Case {
    const char* name;
    std::function<void(SelectionRequestV1::Fields&)> change;
    const char* message;  // empty: accepted
  };
  // The returned closure keeps the pointer, not a copy of the text. That works because the callers
  // pass string literals, which live for the whole program.
  const auto language = [](const char* tag) {
    return [tag](SelectionRequestV1::Fields& f) { f.language = tag; };
  };
  // Sets both token counts at once, because whether the output fits depends on the pair and not on
  // either number alone. The closure copies the numbers, since it outlives this call.
  const auto capacity = [](std::int64_t context, std::int64_t output) {
    return [=](SelectionRequestV1::Fields& f) {
      f.context_tokens = context;
      f.output_tokens = output;
    };
  };
  // In the capacity rows the context bucket is judged first (3000 / 5000), then the output bucket
  // (4096 / 5000), then the fit. An output of 7168 passes in a context of 8192. The 16384 output
  // is a case apart: it passes with a context of 2048, smaller than itself, but not with 1024.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"upper-case digest", [](auto& f) { f.request_sha256 = std::string(64, 'A'); },
       "request_sha256 must be a lowercase SHA-256 digest"},
      {"short digest", [](auto& f) { f.request_sha256 = std::string(63, 'a'); },
       "request_sha256 must be a lowercase SHA-256 digest"},
      {"family Code", [](auto& f) { f.family = "Code"; }, "invalid task family or language"},
      {"EN", language("EN"), "invalid task family or language"},
      {"pt-br", language("pt-br"), "invalid task family or language"},
      {"en_US", language("en_US"), "invalid task family or language"},
      {"es-419", language("es-419"), "invalid task family or language"},
      {"zh-Hans", language("zh-Hans"), "invalid task family or language"},
      {"en-US-x", language("en-US-x"), "invalid task family or language"},
      {"en newline", language("en\n"), "invalid task family or language"},
      {"fil", language("fil"), ""},
      {"pt-BR", language("pt-BR"), ""},
      {"family before context",
       [](auto& f) {
         // Both values are faulty: the family is unknown and 3000 is no context bucket. The
         // expected message names the family, so that check has to stay ahead of the capacity
         // checks.
         f.family = "poetry";
         f.context_tokens = 3000;
       },
       "invalid task family or language"},
      {"input 196608", [](auto& f) { f.input_bytes = 196608; }, ""},
      {"input 0", [](auto& f) { f.input_bytes = 0; }, "invalid selector integer"},
      {"input 196609", [](auto& f) { f.input_bytes = 196609; }, "invalid selector integer"},
      {"3000 / 5000", capacity(3000, 5000), "unsupported context bucket"},
      {"4096 / 5000", capacity(4096, 5000), "unsupported output bucket"},
      {"512 / 512", capacity(512, 512), "output does not fit context"},
      {"1024 / 512", capacity(1024, 512), ""},
      {"8192 / 7168", capacity(8192, 7168), ""},
      {"2048 / 16384", capacity(2048, 16384), ""},
      {"8192 / 16384", capacity(8192, 16384), ""},
      {"1024 / 16384", capacity(1024, 16384), "output does not fit context"},
      {"negative cost", [](auto& f) { f.maximum_cost_cu = -1; }, "invalid selector integer"},
      {"cost 2^53", [](auto& f) { f.maximum_cost_cu = 9007199254740992; },
       "invalid selector integer"},
      {"quality over 1e6", [](auto& f) { f.minimum_quality_ppm = 1000001; },
       "invalid selector integer"},
      {"latency 0", [](auto& f) { f.latency_limit_millis = 0; }, "invalid selector integer"},
      {"latency 1", [](auto& f) { f.latency_limit_millis = 1; }, ""},
      {"remote", [](auto& f) { f.locality = "remote"; }, "unsupported selection constraint"},
      {"speed", [](auto& f) { f.priority = "speed"; }, "unsupported selection constraint"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so a change made by one case cannot leak into the next.
    SelectionRequestV1::Fields fields = valid();
    c.change(fields);
    // The object needs a name here. Without one, the statement SelectionRequestV1(fields); would
    // be read as the declaration of a new variable called fields, and the prepared values would
    // not be checked at all.
    EXPECT_EQ(refusal([&] { SelectionRequestV1 request(fields); }), c.message) << c.name;
  }
}

// The digest is taken over the canonical text of the whole field map, with defaults written out. A
// request that relies on a default and one that states the same value therefore have the same
// identity.
TEST(SelectionRequest, ItsDigestCoversEveryFieldDefaultsIncluded) {
  const SelectionRequestV1 plain(valid());
  const Json map = plain.field_map();
  EXPECT_EQ(map.as_object().size(), 12u);
  // An absent latency limit is present in the map as null instead of being left out. Dropping the
  // key would change the hashed text, and with it the digest of requests without a limit.
  EXPECT_EQ(map.at("latency_limit_millis"), Json(nullptr));
  EXPECT_EQ(map.at("locality"), Json("local"));
  EXPECT_EQ(map.at("minimum_quality_ppm"), Json(1000000));
  // Two digests are in play: request_sha256 is a value the caller supplies, while record_sha256 is
  // computed over the whole record. Plans are bound to the second one.
  EXPECT_NE(plain.record_sha256(), plain.fields().request_sha256);
  // The hashed text: sorted keys, no spaces, and the final line feed.
  EXPECT_EQ(plain.record_sha256(),
            format::sha256_bytes(
                "{\"allow_unmeasured_baseline\":false,\"context_tokens\":4096,\"family\":\"code\","
                "\"input_bytes\":100,\"language\":\"en\",\"latency_limit_millis\":null,"
                "\"locality\":\"local\",\"maximum_cost_cu\":0,\"minimum_quality_ppm\":1000000,"
                "\"output_tokens\":1024,\"priority\":\"quality\",\"request_sha256\":\"" +
                std::string(64, 'a') + "\"}\n"));
  // These are the six fields that the valid request leaves at their defaults. Each is moved to
  // another accepted value, so a digest that skipped one of them would come out equal to the plain
  // one.
  const std::vector<std::function<void(SelectionRequestV1::Fields&)>> changes = {
      [](auto& f) { f.locality = "shared"; },
      [](auto& f) { f.maximum_cost_cu = 1; },
      [](auto& f) { f.minimum_quality_ppm = 999999; },
      [](auto& f) { f.latency_limit_millis = 10; },
      [](auto& f) { f.priority = "cost"; },
      [](auto& f) { f.allow_unmeasured_baseline = true; },
  };
  for (const auto& change : changes) {
    SelectionRequestV1::Fields fields = valid();
    change(fields);
    EXPECT_NE(SelectionRequestV1(fields).record_sha256(), plain.record_sha256());
  }
}

// The check takes a JSON value and not a C++ integer, because converting first would turn true
// into 1 and 1.0 into 1 and so hide the wrong type.
TEST(SelectorIntegers, BooleansAreNeverIntegersAndBothBoundsAreIncluded) {
  EXPECT_EQ(refusal([] { detail::check_integer(Json(true), 0, 1); }), "invalid selector integer");
  // The value 1.0 lies inside the range 0 to 1 but is a floating-point number, and the type
  // decides before the range does.
  EXPECT_EQ(refusal([] { detail::check_integer(Json(1.0), 0, 1); }), "invalid selector integer");
  EXPECT_EQ(refusal([] { detail::check_integer(Json(0), 0, 1); }), "");
  // Without explicit bounds the upper limit is 9007199254740991, that is 2^53 - 1. Up to there a
  // double holds each integer exactly, so a JSON reader that stores numbers as doubles still sees
  // the same value.
  EXPECT_EQ(refusal([] { detail::check_integer(Json(9007199254740991)); }), "");
  EXPECT_EQ(refusal([] { detail::check_integer(Json(9007199254740992)); }),
            "invalid selector integer");
}

// A profile that is valid on its own terms. Its four digests are different digits so that a mix-up
// between fields shows in a comparison, but they do not match the test catalog; the selector tests
// go through catalog_profile for that.
ExecutionProfileV1::Fields profile() {
  return {.model_artifact_sha256 = std::string(64, '1'),
          .runtime_pack_sha256 = std::string(64, '2'),
          .kernel_sha256 = std::string(64, '3'),
          .recipe_sha256 = std::string(64, '4'),
          .model_revision = std::string(40, 'a'),
          .license_spdx = "Apache-2.0",
          .languages = {"en"},
          .families = {"code"},
          .placement_profile = "cpu-v0",
          .output_tokens = 1024,
          .resources = compute_inference_adapter::ResourceVectorV1::from_dict(
              vellox::testing::resource_vector_document())};
}

// Rows set fields on an already parsed resource vector, so they also prove that the profile's
// constructor checks the vector again and does not rely on the earlier parse.
TEST(ExecutionProfile, EachRuleRefusesWithItsMessageInFieldOrder) {
  using Fields = ExecutionProfileV1::Fields;
  struct Case {
    const char* name;
    std::function<void(Fields&)> change;
    const char* message;  // empty: accepted
  };
  // GPU count, VRAM and placement are judged together, so a row has to set the three as one. With
  // a GPU count of 5 and an unknown placement, the placement is the fault reported.
  const auto placement = [](const char* profile, std::int64_t gpus, std::int64_t vram) {
    return [=](Fields& f) {
      f.placement_profile = profile;
      f.resources.gpu_count = gpus;
      f.resources.vram_bytes = vram;
    };
  };
  // The context size is held in the resource vector and the output size in the profile itself, so
  // the fit is a rule between two structures.
  const auto capacity = [](std::int64_t context, std::int64_t output) {
    return [=](Fields& f) {
      f.resources.context_tokens = context;
      f.output_tokens = output;
    };
  };
  // The capacity checks run in another order than for a request: 3000 / 5000 breaks both buckets
  // and here reports the output bucket, where a request reports the context bucket. The fit is
  // judged after the buckets, and again 16384 passes with a context of 2048 but not with 1024.
  const std::vector<Case> cases = {
      {"valid", [](Fields&) {}, ""},
      {"two bad digests",
       [](Fields& f) {
         // Both digests are malformed; the message names the kernel because the digests are
         // checked in field order.
         f.kernel_sha256 = "x";
         f.recipe_sha256 = "y";
       },
       "kernel_sha256 must be a lowercase SHA-256 digest"},
      {"upper-case artifact", [](Fields& f) { f.model_artifact_sha256 = std::string(64, 'A'); },
       "model_artifact_sha256 must be a lowercase SHA-256 digest"},
      {"revision 64", [](Fields& f) { f.model_revision = std::string(64, 'b'); }, ""},
      {"revision 39", [](Fields& f) { f.model_revision = std::string(39, 'b'); },
       "model revision must be immutable"},
      {"revision 65", [](Fields& f) { f.model_revision = std::string(65, 'b'); },
       "model revision must be immutable"},
      {"revision upper", [](Fields& f) { f.model_revision = std::string(40, 'B'); },
       "model revision must be immutable"},
      {"MIT", [](Fields& f) { f.license_spdx = "MIT"; }, ""},
      {"GPL-2.0+", [](Fields& f) { f.license_spdx = "GPL-2.0+"; }, "invalid license identifier"},
      {"spaces", [](Fields& f) { f.license_spdx = "MIT OR Apache-2.0"; },
       "invalid license identifier"},
      {"empty licence", [](Fields& f) { f.license_spdx = ""; }, "invalid license identifier"},
      {"65 characters", [](Fields& f) { f.license_spdx = std::string(65, 'a'); },
       "invalid license identifier"},
      {"five families",
       [](Fields& f) {
         // Five entries are over the limit even though they repeat one family: the list's length
         // is judged, not the number of different families. The same message covers empty and
         // overlong lists.
         f.families = {"code", "code", "code", "code", "code"};
       },
       "empty task coverage"},
      {"129 languages", [](Fields& f) { f.languages.assign(129, "en"); }, "empty task coverage"},
      {"no language", [](Fields& f) { f.languages.clear(); }, "empty task coverage"},
      {"code and ES",
       [](Fields& f) {
         // The first entry of each list is valid, so the refusal shows that the check goes on past
         // the first language to the faulty "ES".
         f.families = {"code", "writing"};
         f.languages = {"en", "ES"};
       },
       "invalid task family or language"},
      {"watchdog below poll", [](Fields& f) { f.resources.poll_interval_millis = 40000; },
       "compute_inference_invalid_schema"},
      {"no CPU thread", [](Fields& f) { f.resources.cpu_threads = 0; },
       "compute_inference_invalid_schema"},
      {"cuda-full-v1", placement("cuda-full-v1", 5, 0), "unsupported single-device profile"},
      {"cuda without GPU", placement("cuda-full-v0", 0, 0),
       "v1 profile requires zero or exactly one GPU"},
      {"metal with two", placement("metal-full-v0", 2, 0),
       "v1 profile requires zero or exactly one GPU"},
      {"cpu with a GPU", placement("cpu-v0", 1, 0), "v1 profile requires zero or exactly one GPU"},
      {"cpu with VRAM", placement("cpu-v0", 0, 1), "CPU profile cannot reserve VRAM"},
      {"metal without VRAM", placement("metal-full-v0", 1, 0), ""},
      {"2048 / 16384", capacity(2048, 16384), ""},
      {"1024 / 16384", capacity(1024, 16384), "profile output does not fit context"},
      {"8192 / 8192", capacity(8192, 8192), "unsupported output bucket"},
      {"3000 / 5000", capacity(3000, 5000), "unsupported output bucket"},
      {"3000 / 1024", capacity(3000, 1024), "unsupported context bucket"},
  };
  for (const Case& c : cases) {
    Fields fields = profile();
    c.change(fields);
    // Stays empty when construction succeeds, which is the value the accepted rows expect.
    std::string message;
    try {
      // Like the request test, this needs a named object to be a construction from the fields and
      // not a declaration of a second variable named fields.
      ExecutionProfileV1 built(fields);
    } catch (const InferenceContractError& error) {
      // Two error types can come out of one constructor. The profile's own rules carry their text
      // in what(), while a fault in the nested resource vector arrives as the adapter's error and
      // is recognized by its code.
      message = error.what();
    } catch (const compute_inference_adapter::ComputeInferenceAdapterError& error) {
      message = error.code();
    }
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// The digest is the SHA-256 of the canonical JSON of field_map(). A field missing from that map
// would not count toward the profile's identity, and approval by digest would not notice a change
// to it.
TEST(ExecutionProfile, ItsDigestIsTheCanonicalFieldMapWithListsInTheirOrder) {
  const ExecutionProfileV1 plain(profile());
  EXPECT_EQ(plain.profile_sha256(),
            format::sha256_bytes(format::canonical_json(plain.field_map())));
  EXPECT_EQ(plain.field_map().at("conservative_baseline"), Json(false));
  EXPECT_EQ(plain.field_map().at("resources").as_object().size(), 15u);
  // Writing out the default value has to give the same digest as leaving it alone; otherwise one
  // profile would have two identities and need two approvals.
  ExecutionProfileV1::Fields explicit_false = profile();
  explicit_false.conservative_baseline = false;
  EXPECT_EQ(ExecutionProfileV1(explicit_false).profile_sha256(), plain.profile_sha256());

  // Object members are sorted in canonical JSON but list entries are not, so "en, es" and "es, en"
  // are two different profiles to anything that compares digests.
  ExecutionProfileV1::Fields two = profile();
  two.languages = {"en", "es"};
  ExecutionProfileV1::Fields swapped = two;
  swapped.languages = {"es", "en"};
  EXPECT_NE(ExecutionProfileV1(two).profile_sha256(), ExecutionProfileV1(swapped).profile_sha256());
  ExecutionProfileV1::Fields baseline = profile();
  baseline.conservative_baseline = true;
  EXPECT_NE(ExecutionProfileV1(baseline).profile_sha256(), plain.profile_sha256());
}

}  // namespace
}  // namespace vellox::inference::selection

namespace vellox::inference::selection {
namespace {

// The short form of one benchmark run: which case it belongs to, whether the cache was cold or
// warm, its time in milliseconds and whether the answer was accepted. The case digit is repeated
// 64 times to make the case digest, so it has to be a lowercase hex digit.
struct SampleSpec {
  char case_digit;
  const char* state;
  std::int64_t wall;
  bool accepted = true;
};

// Expands the short specs into checked samples and numbers their receipts, because a calibration
// refuses a receipt that occurs twice. The numbering starts at zero in each call, so two lists
// made here share receipts; joining them into one calibration would be refused as a replay.
std::vector<CalibrationSampleV1> samples(const std::vector<SampleSpec>& specs) {
  std::vector<CalibrationSampleV1> out;
  int receipt = 0;
  for (const SampleSpec& spec : specs) {
    // The counter is written into the digest in hex, its lowest digit last and the next two at
    // positions 59 and 58. Receipt 300 is 0x12c, so position 63 gets c, 59 gets 2 and 58 gets 1.
    // That keeps 4096 receipts distinct, enough for the list of 1025 used below.
    std::string digest =
        std::string(60, 'e') + "000" + std::string(1, "0123456789abcdef"[receipt % 16]);
    digest[59] = "0123456789abcdef"[(receipt / 16) % 16];
    digest[58] = "0123456789abcdef"[(receipt / 256) % 16];
    ++receipt;
    // The outcome and the time are passed as JSON values because the sample's constructor checks
    // their types itself: it has to be able to refuse 1 as an outcome and true as a time.
    out.emplace_back(CalibrationSampleV1::Fields{.case_sha256 = std::string(64, spec.case_digit),
                                                 .receipt_sha256 = digest,
                                                 .accepted = Json(spec.accepted),
                                                 .cache_state = spec.state,
                                                 .wall_millis = Json(spec.wall)});
  }
  return out;
}

// Wraps a list of samples in otherwise valid fields. The profile and machine digests are
// placeholders; a test that wants the selector to use the evidence has to set both to those of its
// profile and offer.
TaskCalibrationV1::Fields calibration(std::vector<CalibrationSampleV1> list) {
  return {.profile_sha256 = std::string(64, '1'),
          .machine_dna_sha256 = std::string(64, '2'),
          .suite_sha256 = std::string(64, '3'),
          .provenance_sha256 = std::string(64, '4'),
          .family = "code",
          .language = "en",
          .samples = std::move(list)};
}

// Six runs over two cases, with the single rejected one in case a. The numbers are chosen so that
// both results need rounding, in opposite directions.
TEST(Calibration, TheWorkedExampleGivesItsQualityAndLatency) {
  const TaskCalibrationV1 example(calibration(samples({{'a', "cold", 901},
                                                       {'a', "warm", 400},
                                                       {'a', "warm", 440, false},
                                                       {'b', "cold", 700},
                                                       {'b', "warm", 300},
                                                       {'b', "warm", 320}})));
  // Five of six runs were accepted: 5 * 1000000 / 6 is 833333.33, rounded down so that the figure
  // does not claim more than was measured.
  EXPECT_EQ(example.quality_ppm(), 833333);
  // The slowest run, the cold 901 ms, plus a quarter: 901 * 1.25 = 1126.25, rounded up to 1127.
  // Cold runs count here, so a start without a warm cache still lies within the estimate.
  EXPECT_EQ(example.latency_estimate_millis(), 1127);
  EXPECT_EQ(example.calibration_sha256(),
            format::sha256_bytes(format::canonical_json(example.field_map())));
  // The warm runs of case b are now 300 and 420. Each lies 60 from their middle of 360, a ratio of
  // about 0.167 and over the 0.15 allowed, so no latency is given. Case a is steady at 400 and
  // 440, but one unstable case is enough to drop the estimate.
  const TaskCalibrationV1 unstable(calibration(samples({{'a', "cold", 901},
                                                        {'a', "warm", 400},
                                                        {'a', "warm", 440},
                                                        {'b', "cold", 700},
                                                        {'b', "warm", 300},
                                                        {'b', "warm", 420}})));
  EXPECT_EQ(unstable.latency_estimate_millis(), std::nullopt);

  // Reordering changes the digest only.
  std::vector<CalibrationSampleV1> reordered = example.fields().samples;
  // Exchanging the first and last sample mixes the cases and cache states, which shows that the
  // figures come from grouping by case and not from position.
  std::swap(reordered[0], reordered[5]);
  const TaskCalibrationV1 other(calibration(reordered));
  EXPECT_NE(other.calibration_sha256(), example.calibration_sha256());
  EXPECT_EQ(other.quality_ppm(), example.quality_ppm());
  EXPECT_EQ(other.latency_estimate_millis(), example.latency_estimate_millis());
}

// Checks the edges of the calibration arithmetic on one case of three runs, where the expected
// values can be worked out by hand.
TEST(Calibration, StabilityBoundQualityRoundingAndTheLatencyMargin) {
  struct Case {
    std::int64_t cold, warm1, warm2;
    int accepted;  // of the three
    std::int64_t quality;
    std::optional<std::int64_t> latency;
  };
  // Runs of 84 and 116 lie 16 from their middle of 100, a ratio of 0.16, so there is no latency;
  // the quality of 666666 is still given, since the two results are independent. In the last row
  // 801 * 1.25 = 1001.25 rounds up to 1002, one millisecond more than plain rounding would give.
  const std::vector<Case> cases = {
      {100, 85, 115, 3, 1000000, 144},  // ratio exactly 0.15 passes; 115 * 1.25 = 143.75
      {100, 84, 116, 2, 666666, std::nullopt},
      {800, 500, 500, 0, 0, 1000},  // no deviation; 800 * 1.25
      {801, 500, 500, 1, 333333, 1002},
  };
  for (const Case& c : cases) {
    // Comparing with 0, 1 and 2 accepts the first runs up to the wanted number: with two accepted,
    // the cold run and the first warm one pass and the last is rejected.
    const TaskCalibrationV1 built(calibration(samples({{'a', "cold", c.cold, c.accepted > 0},
                                                       {'a', "warm", c.warm1, c.accepted > 1},
                                                       {'a', "warm", c.warm2, c.accepted > 2}})));
    EXPECT_EQ(built.quality_ppm(), c.quality) << c.warm1 << " " << c.warm2;
    EXPECT_EQ(built.latency_estimate_millis(), c.latency) << c.warm1 << " " << c.warm2;
  }
}

// Covers the sample's rules first and then those of the calibration, which can see faults that lie
// between samples: their number, repeated receipts and cases that were not measured fully.
TEST(Calibration, EveryRefusalCarriesItsMessage) {
  const auto sample_refusal = [](CalibrationSampleV1::Fields f) {
    return refusal([&] { CalibrationSampleV1 built(f); });
  };
  const CalibrationSampleV1::Fields good{.case_sha256 = std::string(64, 'a'),
                                         .receipt_sha256 = std::string(64, 'b'),
                                         .accepted = Json(true),
                                         .cache_state = "warm",
                                         .wall_millis = Json(5)};
  // The copy is reset from the valid sample before each change, so a message can come only from
  // the field set just before it.
  auto f = good;
  f.case_sha256 = "A";
  EXPECT_EQ(sample_refusal(f), "case_sha256 must be a lowercase SHA-256 digest");
  f = good;
  f.receipt_sha256 = std::string(63, 'b');
  EXPECT_EQ(sample_refusal(f), "receipt_sha256 must be a lowercase SHA-256 digest");
  f = good;
  f.accepted = Json(1);
  EXPECT_EQ(sample_refusal(f), "invalid benchmark outcome");
  f = good;
  f.cache_state = "Warm";
  EXPECT_EQ(sample_refusal(f), "invalid benchmark outcome");
  f = good;
  f.wall_millis = Json(0);
  EXPECT_EQ(sample_refusal(f), "invalid selector integer");
  f = good;
  f.wall_millis = Json(true);
  EXPECT_EQ(sample_refusal(f), "invalid selector integer");

  const auto calibration_refusal = [](TaskCalibrationV1::Fields fields) {
    return refusal([&] { TaskCalibrationV1 built(std::move(fields)); });
  };
  // Two samples are under the minimum. A single case needs one cold and two warm runs, so three is
  // the smallest list that can be complete.
  EXPECT_EQ(calibration_refusal(calibration(samples({{'a', "cold", 1}, {'a', "warm", 1}}))),
            "calibration requires bounded repeated evidence");
  // One more run than 1024, built so that the count is its single fault: the first run is made
  // cold to complete the case, and the receipts are all different.
  std::vector<SampleSpec> many(1025, {'a', "warm", 1});
  many[0].state = "cold";
  EXPECT_EQ(calibration_refusal(calibration(samples(many))),
            "calibration requires bounded repeated evidence");
  // The fourth sample differs in case, outcome, state and time and repeats the first one's receipt
  // alone. Its case f would also be incomplete with one cold run, so the expected message shows
  // that receipts are checked before coverage.
  std::vector<CalibrationSampleV1> replayed =
      samples({{'a', "cold", 1}, {'a', "warm", 1}, {'a', "warm", 2}});
  replayed.push_back(CalibrationSampleV1({.case_sha256 = std::string(64, 'f'),
                                          .receipt_sha256 = replayed[0].fields().receipt_sha256,
                                          .accepted = Json(false),
                                          .cache_state = "cold",
                                          .wall_millis = Json(9)}));
  EXPECT_EQ(calibration_refusal(calibration(replayed)), "replayed receipt is not another sample");
  // Per case: the complete case b does not make up for case a.
  EXPECT_EQ(calibration_refusal(calibration(samples({{'a', "cold", 1},
                                                     {'a', "warm", 1},
                                                     {'b', "cold", 1},
                                                     {'b', "warm", 1},
                                                     {'b', "warm", 1}}))),
            "every case needs cold and two warm observations");
  // Three runs satisfy the count, but with no cold run among them the case is not covered.
  EXPECT_EQ(calibration_refusal(
                calibration(samples({{'a', "warm", 1}, {'a', "warm", 1}, {'a', "warm", 1}}))),
            "every case needs cold and two warm observations");
  // Two digests are broken at once; the suite is reported because it is checked before the
  // provenance.
  auto bad = calibration(samples({{'a', "cold", 1}, {'a', "warm", 1}, {'a', "warm", 1}}));
  bad.suite_sha256 = "x";
  bad.provenance_sha256 = "y";
  EXPECT_EQ(calibration_refusal(bad), "suite_sha256 must be a lowercase SHA-256 digest");
  bad = calibration(samples({{'a', "cold", 1}, {'a', "warm", 1}, {'a', "warm", 1}}));
  bad.language = "EN";
  EXPECT_EQ(calibration_refusal(bad), "invalid task family or language");
}

}  // namespace
}  // namespace vellox::inference::selection

namespace vellox::inference::selection {
namespace {

// A valid offer for a machine '5', observed at 1000 and expiring at 1030. The two time estimates
// are left at their default of zero. Its profile digest belongs to no real profile, so selection
// tests use offer_for in its place.
ExecutionOfferV1::Fields offer() {
  return {.route = compute_inference_adapter::OpaqueRouteCandidateV1::from_dict(
              vellox::testing::route_candidate_document('7', "local")),
          .platform = "linux",
          .architecture = "x86_64",
          .backend_class = "cpu",
          .logical_cpu_count = 8,
          .machine_dna_sha256 = std::string(64, '5'),
          .profile_sha256 = std::string(64, '6'),
          .quote_sha256 = std::string(64, '8'),
          .observed_unix = 1000,
          .expires_unix = 1030,
          .maximum_cost_cu = 0,
          .model_state = "ready"};
}

// An offer can be well formed and still unusable: a corrupt model is accepted here and turned away
// later by the selector. The window has to last from 1 to 60 seconds, so 1060 passes, while 1061
// and an expiry equal to the observation are refused.
TEST(ExecutionOffer, EachRuleRefusesWithItsMessage) {
  using Fields = ExecutionOfferV1::Fields;
  struct Case {
    const char* name;
    std::function<void(Fields&)> change;
    const char* message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"valid", [](Fields&) {}, ""},
      {"macos", [](Fields& f) { f.platform = "macos"; }, "unsupported offer hardware"},
      {"vulkan", [](Fields& f) { f.backend_class = "vulkan"; }, "unsupported offer hardware"},
      {"bad quote", [](Fields& f) { f.quote_sha256 = "q"; },
       "quote_sha256 must be a lowercase SHA-256 digest"},
      {"route class", [](Fields& f) { f.route.route_class = "remote"; },
       "compute_inference_invalid_schema"},
      {"4096 CPUs", [](Fields& f) { f.logical_cpu_count = 4096; }, ""},
      {"0 CPUs", [](Fields& f) { f.logical_cpu_count = 0; }, "invalid selector integer"},
      {"4097 CPUs", [](Fields& f) { f.logical_cpu_count = 4097; }, "invalid selector integer"},
      {"one GPU",
       [](Fields& f) {
         f.route.capacity.gpu_count = 1;
         f.route.capacity.vram_bytes = 1 << 30;
       },
       ""},
      {"two GPUs",
       [](Fields& f) {
         // The capacity of one offer has to come from a single device. Without this rule the
         // summed VRAM of two GPUs could appear to hold a model that fits on neither.
         f.route.capacity.gpu_count = 2;
         f.route.capacity.vram_bytes = 1 << 30;
       },
       "an offer cannot aggregate multiple GPUs"},
      {"sixty seconds", [](Fields& f) { f.expires_unix = 1060; }, ""},
      {"sixty-one", [](Fields& f) { f.expires_unix = 1061; }, "offers expire within sixty seconds"},
      {"no window", [](Fields& f) { f.expires_unix = 1000; }, "offers expire within sixty seconds"},
      {"corrupt model", [](Fields& f) { f.model_state = "corrupt"; }, ""},
      {"unknown model", [](Fields& f) { f.model_state = "unknown"; }, "invalid model availability"},
      {"no estimates",
       [](Fields& f) {
         f.transfer_estimate_millis.reset();
         f.queue_estimate_millis.reset();
       },
       ""},
      {"negative estimate", [](Fields& f) { f.queue_estimate_millis = -1; },
       "invalid selector integer"},
  };
  for (const Case& c : cases) {
    Fields fields = offer();
    c.change(fields);
    // The route inside the offer has rules of its own and reports them by code, so two kinds of
    // error are gathered into one string, as in the profile test.
    std::string message;
    try {
      ExecutionOfferV1 built(fields);
    } catch (const InferenceContractError& error) {
      message = error.what();
    } catch (const compute_inference_adapter::ComputeInferenceAdapterError& error) {
      message = error.code();
    }
    EXPECT_EQ(message, c.message) << c.name;
  }
  // Omitted estimates are 0, not none, and the digest tells them apart.
  ExecutionOfferV1::Fields absent = offer();
  // Resetting gives null, meaning that no estimate exists, while the default zero means no
  // waiting. The selector treats the two differently once a request has a latency limit.
  absent.transfer_estimate_millis.reset();
  EXPECT_NE(ExecutionOfferV1(absent).offer_sha256(), ExecutionOfferV1(offer()).offer_sha256());
  EXPECT_EQ(ExecutionOfferV1(absent).field_map().at("transfer_estimate_millis"), Json(nullptr));
}

// The public form is meant to be shown, so it tells whether figures exist without giving the
// quality figure or the evidence digest. The plan's own digest serves as its public identifier.
TEST(SelectionPlan, ThePublicFormShowsTheOutcomeAndNoPrivateDigest) {
  const ExecutionProfileV1 chosen(profile());
  const SelectionPlanV1 unmeasured{.request_sha256 = std::string(64, 'c'),
                                   .catalog_sha256 = std::string(64, 'd'),
                                   .profile = chosen,
                                   .offer = ExecutionOfferV1(offer()),
                                   .calibration_sha256 = std::nullopt,
                                   .quality_ppm = std::nullopt,
                                   .quality_samples = 0,
                                   .quality_cases = 0,
                                   .latency_estimate_millis = std::nullopt,
                                   .action = "execute"};
  const Json shown = unmeasured.public_dict();
  // The whole document is compared and not single members, so a member added to the public form by
  // accident makes this fail.
  EXPECT_EQ(shown, base::parse_json(
                       R"({"format":"vellox-task-selection-v1","version":1,"selection_id":")" +
                       unmeasured.plan_sha256() +
                       R"(","action":"execute","execution_locality":"local",)"
                       R"("quality_status":"NOT_RUN","quality_scope":"bounded-task-cases",)"
                       R"("quality_samples":0,"quality_cases":0,"latency_status":"NOT_RUN",)"
                       R"("latency_estimate_millis":null,"maximum_cost_cu":0})"));

  // The evidence members are filled in together while the latency is left out, because unstable
  // runs give a quality and no estimate. The two statuses have to be able to differ.
  SelectionPlanV1 measured = unmeasured;
  measured.calibration_sha256 = std::string(64, 'f');
  measured.quality_ppm = 900000;
  measured.quality_samples = 6;
  measured.quality_cases = 2;
  const Json with_evidence = measured.public_dict();
  EXPECT_EQ(with_evidence.at("quality_status"), Json("MEDIDO"));
  EXPECT_EQ(with_evidence.at("latency_status"), Json("NOT_RUN"));
  EXPECT_EQ(with_evidence.at("latency_estimate_millis"), Json(nullptr));
  measured.latency_estimate_millis = 1127;
  EXPECT_EQ(measured.public_dict().at("latency_status"), Json("ESTIMADO"));
  EXPECT_EQ(measured.public_dict().at("latency_estimate_millis"), Json(1127));
  // The written text is searched, not the top-level members, so the calibration digest or the
  // quality figure would also be found if it were nested deeper.
  const std::string text = base::write_json(measured.public_dict());
  EXPECT_EQ(text.find(std::string(64, 'f')), std::string::npos);
  EXPECT_EQ(text.find("quality_ppm"), std::string::npos);

  // Every offer field, its observation time too, is part of the plan's identity.
  ExecutionOfferV1::Fields later = offer();
  // Both times move by one second, which keeps the window at thirty seconds and the offer valid.
  // The times are the single difference, so the changed digests must come from them.
  later.observed_unix += 1;
  later.expires_unix += 1;
  EXPECT_NE(ExecutionOfferV1(later).offer_sha256(), unmeasured.offer.offer_sha256());
  SelectionPlanV1 replanned = unmeasured;
  replanned.offer = ExecutionOfferV1(later);
  EXPECT_NE(replanned.plan_sha256(), unmeasured.plan_sha256());
}

}  // namespace
}  // namespace vellox::inference::selection

namespace vellox::inference::selection {
namespace {

// Writes the low 32 bits of a number as the last eight hex digits of a digest, lowest digit at the
// end, with zeros before them: 18 ends in 12. This gives as many distinct digests as a bound test
// needs.
std::string hex_of(std::size_t n) {
  std::string out(64, '0');
  for (std::size_t i = 0; i < 8; ++i) out[63 - i] = "0123456789abcdef"[(n >> (4 * i)) & 15];
  return out;
}

// The recipe is the field that varies because it takes any well-formed digest; changing it alone
// gives a new profile digest without touching another rule.
ExecutionProfileV1 numbered_profile(std::size_t n) {
  ExecutionProfileV1::Fields fields = profile();
  fields.recipe_sha256 = hex_of(n);
  return ExecutionProfileV1(fields);
}

// The smallest complete calibration for a profile and language. The suite digit can be changed to
// get evidence with another digest that still covers the same profile and language, which is what
// the ambiguity test needs.
TaskCalibrationV1 cohort(const std::string& profile_sha256, const char* language,
                         char suite = '3') {
  TaskCalibrationV1::Fields fields =
      calibration(samples({{'a', "cold", 10}, {'a', "warm", 10}, {'a', "warm", 10}}));
  fields.profile_sha256 = profile_sha256;
  fields.language = language;
  fields.suite_sha256 = std::string(64, suite);
  return TaskCalibrationV1(fields);
}

// Approves whatever it is given, so a selector built from it passes the approval checks. A test of
// those checks takes digests out again afterwards.
TaskSelectorV1::Arguments arguments(std::vector<ExecutionProfileV1> profiles,
                                    std::vector<TaskCalibrationV1> calibrations) {
  TaskSelectorV1::Arguments out{
      .catalog = compute_inference_adapter::ApprovedExecutionCatalogV1::from_dict(
          vellox::testing::compute_catalog_document()),
      .policy = compute_inference_adapter::ComputeInferencePolicyV1::from_dict(
          vellox::testing::compute_policy_document()),
      .profiles = std::move(profiles),
      .calibrations = std::move(calibrations),
      .approved_profile_digests = {},
      .approved_calibration_digests = {},
      .allowed_licenses = {"Apache-2.0", "MIT"}};
  // The digests are read from the stored lists because the parameters have been moved from by now
  // and may be empty.
  for (const auto& p : out.profiles) out.approved_profile_digests.insert(p.profile_sha256());
  for (const auto& c : out.calibrations) {
    out.approved_calibration_digests.insert(c.calibration_sha256());
  }
  return out;
}

// Where two faults are present, the expected message fixes which check runs first. The order runs
// from bounds, through repeated and unapproved profiles, to the calibrations.
TEST(TaskSelector, ConstructionRefusesInItsOrder) {
  const ExecutionProfileV1 first = numbered_profile(1);
  const auto build = [](TaskSelectorV1::Arguments a) {
    return refusal([&] { TaskSelectorV1 selector(std::move(a)); });
  };
  // A selector without profiles is valid.
  EXPECT_EQ(build(arguments({}, {})), "");

  // The bounds come before anything else, even repeats.
  std::vector<ExecutionProfileV1> at_bound;
  // Numbered profiles are needed because repeated ones would be refused, and the test has to show
  // that the bound itself is still accepted.
  for (std::size_t i = 0; i < MAX_SELECTOR_PROFILES; ++i) at_bound.push_back(numbered_profile(i));
  EXPECT_EQ(build(arguments(at_bound, {})), "");
  EXPECT_EQ(build(arguments(std::vector<ExecutionProfileV1>(MAX_SELECTOR_PROFILES + 1, first), {})),
            "selector atlas exceeds bound");
  // The same record fills the oversized list. Its entries would also be an ambiguous cohort, so
  // the bound message shows that the size is checked first.
  const TaskCalibrationV1 evidence = cohort(first.profile_sha256(), "en");
  EXPECT_EQ(build(arguments(
                {first}, std::vector<TaskCalibrationV1>(MAX_SELECTOR_CALIBRATIONS + 1, evidence))),
            "selector atlas exceeds bound");

  // With the approvals cleared both profiles are also unapproved, yet the repeat is reported: for
  // profiles the repeat is checked before the approval.
  auto duplicate = arguments({first, first}, {});
  duplicate.approved_profile_digests.clear();
  EXPECT_EQ(build(duplicate), "duplicate profile");
  // The first profile stays approved, so the message must come from the second one; approval is a
  // matter of each profile and not of the list.
  auto unapproved = arguments({first, numbered_profile(2)}, {});
  unapproved.approved_profile_digests.erase(numbered_profile(2).profile_sha256());
  EXPECT_EQ(build(unapproved), "unapproved profile");

  // Unapproved evidence is reported before its repeated cohort.
  auto repeated_unapproved = arguments({first}, {evidence, evidence});
  repeated_unapproved.approved_calibration_digests.clear();
  EXPECT_EQ(build(repeated_unapproved), "unapproved benchmark evidence");
  EXPECT_EQ(build(arguments({first}, {evidence, evidence})), "ambiguous calibration cohort");
  // The second record names suite '9', so it has its own digest and its own approval. It is still
  // refused, because a cohort is not told apart by its suite: the selector would have two quality
  // figures and no rule to choose between them.
  EXPECT_EQ(build(arguments({first}, {evidence, cohort(first.profile_sha256(), "en", '9')})),
            "ambiguous calibration cohort");
  EXPECT_EQ(build(arguments({first}, {evidence, cohort(first.profile_sha256(), "es")})), "");
  // Evidence of a profile the selector does not hold is accepted.
  EXPECT_EQ(build(arguments({first}, {cohort(std::string(64, 'f'), "en")})), "");
}

// The catalog digest goes into a plan, and a plan is valid only while the digest stays the same.
// It therefore has to react to whatever may affect a decision, but not to the order in which lists
// happen to be given.
TEST(TaskSelector, TheCatalogDigestIgnoresOrderAndRepeatsButNoField) {
  const ExecutionProfileV1 a = numbered_profile(1), b = numbered_profile(2);
  const TaskCalibrationV1 x = cohort(a.profile_sha256(), "en"),
                          y = cohort(b.profile_sha256(), "en");
  const std::string base = TaskSelectorV1(arguments({a, b}, {x, y})).catalog_sha256();
  EXPECT_EQ(TaskSelectorV1(arguments({b, a}, {y, x})).catalog_sha256(), base);

  auto more_licences = arguments({a, b}, {x, y});
  // No profile here uses the added licence, so no decision would change, but the digest does. It
  // covers the selector's inputs and not their effect.
  more_licences.allowed_licenses.insert("BSD-3-Clause");
  EXPECT_NE(TaskSelectorV1(more_licences).catalog_sha256(), base);
  auto other_catalog = arguments({a, b}, {x, y});
  // One byte more in a model is enough: the approved execution catalog counts with its contents.
  other_catalog.catalog.models.front().artifact_bytes += 1;
  EXPECT_NE(TaskSelectorV1(other_catalog).catalog_sha256(), base);
  auto other_policy = arguments({a, b}, {x, y});
  other_policy.policy.maximum_cpu_threads += 1;
  EXPECT_NE(TaskSelectorV1(other_policy).catalog_sha256(), base);
  // The calibration of the dropped profile is kept in the list, which is allowed, so the missing
  // profile is the single difference.
  EXPECT_NE(TaskSelectorV1(arguments({a}, {x, y})).catalog_sha256(), base);

  // An empty licence set is a valid selector.
  auto none = arguments({a}, {});
  // Such a selector can be built although it has no licence to approve a profile with; an empty
  // set does not mean that licences go unchecked.
  none.allowed_licenses.clear();
  EXPECT_TRUE(TaskSelectorV1(none).allowed_licenses().empty());
}

}  // namespace
}  // namespace vellox::inference::selection

// ---- The selector's decisions ------------------------------------------------------------------

namespace vellox::inference::selection {
namespace {

namespace cia = compute_inference_adapter;

// One selector over the test catalog (model '7', CPU runtime '8', kernel '9'), its profiles and
// calibrations, the offers it is asked about and the request.
struct World {
  // The parts are kept as plain documents and field sets and are built when a selection runs. A
  // test can then change a value first, also to one that a constructor would refuse, and the
  // digests are taken from the values as they are at that moment.
  Json catalog = vellox::testing::compute_catalog_document();
  Json policy = vellox::testing::compute_policy_document();
  std::vector<ExecutionProfileV1::Fields> profiles;
  std::vector<TaskCalibrationV1::Fields> calibrations;
  std::set<std::string> licenses = {"Apache-2.0"};
  std::vector<ExecutionOfferV1::Fields> offers;
  // Offers whose digests are not vouched for, by index.
  std::set<std::size_t> unapproved;
  // The default request demands full quality of 1000000 ppm and allows no cost, so a profile with
  // even one rejected run is passed over until a test lowers the minimum.
  SelectionRequestV1::Fields request = valid();
  // Within the standard offer's window, which starts at 1000 and ends before 1030. It is a JSON
  // value so that tests can pass in times of the wrong type.
  Json now = Json(1010);

  // Builds a new selector from the current fields at each call. The links between records are not
  // renewed: an offer or calibration keeps the profile digest it was given, so a test that changes
  // a profile has to rebuild those itself.
  TaskSelectorV1 selector() const {
    std::vector<ExecutionProfileV1> built;
    for (const auto& p : profiles) built.emplace_back(p);
    std::vector<TaskCalibrationV1> evidence;
    for (const auto& c : calibrations) evidence.emplace_back(c);
    return TaskSelectorV1(arguments_for(built, evidence));
  }
  TaskSelectorV1::Arguments arguments_for(std::vector<ExecutionProfileV1> built,
                                          std::vector<TaskCalibrationV1> evidence) const {
    TaskSelectorV1::Arguments out{.catalog = cia::ApprovedExecutionCatalogV1::from_dict(catalog),
                                  .policy = cia::ComputeInferencePolicyV1::from_dict(policy),
                                  .profiles = std::move(built),
                                  .calibrations = std::move(evidence),
                                  .approved_profile_digests = {},
                                  .approved_calibration_digests = {},
                                  .allowed_licenses = licenses};
    // Approval follows the values just built, so a changed profile or calibration is approved in
    // its new form. What the selection tests see refused is then due to the selector's other
    // rules.
    for (const auto& p : out.profiles) out.approved_profile_digests.insert(p.profile_sha256());
    for (const auto& c : out.calibrations) {
      out.approved_calibration_digests.insert(c.calibration_sha256());
    }
    return out;
  }
  std::vector<ExecutionOfferV1> built_offers() const {
    std::vector<ExecutionOfferV1> out;
    for (const auto& o : offers) out.emplace_back(o);
    return out;
  }
  // The digests of the offers someone vouches for, without those the test has withdrawn. The
  // selector receives them apart from the offers, so an offer cannot vouch for itself.
  std::set<std::string> approved_digests() const {
    std::set<std::string> out;
    for (std::size_t i = 0; i < offers.size(); ++i) {
      // Withdrawal goes by position but approval by digest. If two equal offers are listed,
      // leaving out one index has no effect while the other still puts the same digest into the
      // set.
      if (!unapproved.contains(i)) out.insert(ExecutionOfferV1(offers[i]).offer_sha256());
    }
    return out;
  }
  // The full path from fields to plan. Errors of the constructors and of the selection itself are
  // passed on to the caller, so a test that expects no plan has to tell that apart from an
  // exception.
  std::optional<SelectionPlanV1> select() const {
    return selector().select(SelectionRequestV1(request), built_offers(), now, approved_digests());
  }
};

// The profile that the test catalog can approve: its artifact, runtime and kernel are the entries
// '7', '8' and '9'. The recipe digit makes two such profiles different in digest and equal in
// whatever else the rank looks at.
ExecutionProfileV1::Fields catalog_profile(char recipe = '4') {
  ExecutionProfileV1::Fields f = profile();
  f.model_artifact_sha256 = std::string(64, '7');
  f.runtime_pack_sha256 = std::string(64, '8');
  f.kernel_sha256 = std::string(64, '9');
  f.recipe_sha256 = std::string(64, recipe);
  return f;
}

// Ties an offer to a profile by digest and puts the machine's processor count at the number of
// threads the profile reserves, the largest count that is still accepted. Call it after the last
// change to the profile, or the digest names a profile that no longer exists.
ExecutionOfferV1::Fields offer_for(const ExecutionProfileV1::Fields& p, char quote = '8') {
  ExecutionOfferV1::Fields o = offer();
  o.profile_sha256 = ExecutionProfileV1(p).profile_sha256();
  o.logical_cpu_count = p.resources.cpu_threads;
  o.quote_sha256 = std::string(64, quote);
  return o;
}

// Three cases of one cold and two warm runs of `wall` ms each, `rejected` of them not accepted,
// measured on the offers' machine '5'.
TaskCalibrationV1::Fields evidence_for(const ExecutionProfileV1::Fields& p, std::int64_t wall = 100,
                                       int rejected = 0) {
  std::vector<SampleSpec> specs;
  for (char c : {'a', 'b', 'c'}) {
    for (const char* state : {"cold", "warm", "warm"}) {
      // The size is read before the new entry is added, so it is the index of this run. With 3
      // rejected, the indexes 6, 7 and 8 fail, which is the whole of case c, and 6 of 9 gives
      // 666666 ppm.
      specs.push_back(
          {c, state, wall, static_cast<int>(specs.size()) >= 9 - rejected ? false : true});
    }
  }
  TaskCalibrationV1::Fields f = calibration(samples(specs));
  // Evidence counts only for the same profile on the same machine, so both digests have to match
  // the offer's or the profile is treated as not measured.
  f.profile_sha256 = ExecutionProfileV1(p).profile_sha256();
  f.machine_dna_sha256 = std::string(64, '5');
  return f;
}

// The starting point in which each gate is passed. The profile comes first because the evidence
// and the offer are both made from its digest.
World one_offer_world() {
  World w;
  w.profiles = {catalog_profile()};
  w.calibrations = {evidence_for(w.profiles[0])};
  w.offers = {offer_for(w.profiles[0])};
  return w;
}

// Rows turn one condition against a selection that otherwise succeeds. An offer that fails a gate
// is passed over and gives no plan, not an error.
TEST(TaskSelection, EveryOfferAndProfileGateDecidesWhetherAPlanIsMade) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    const char* action;  // empty: no plan
  };
  // A request's locality is the farthest route it accepts: local, then personal, then shared. A
  // local offer therefore serves a shared request, but a personal offer does not serve a local
  // one.
  const auto route_class = [](const char* offered, const char* requested) {
    return [=](World& w) {
      w.offers[0].route.route_class = offered;
      w.request.locality = requested;
    };
  };
  // Moves both the offer and the request to the personal route before changing the policy. These
  // switches do not hold back a local route, as the case with execution off shows, so on a local
  // offer the change would have no effect.
  const auto policy = [](const char* group, const char* key, Json value) {
    return [=](World& w) {
      w.offers[0].route.route_class = "personal";
      w.request.locality = "personal";
      w.policy[group][key] = value;
    };
  };
  // Context and output have to equal the profile's exactly: 2048 is refused although the profile
  // could hold it. Input size and cost are upper limits that may be reached. The window includes
  // the observation second 1000 and excludes the expiry second 1030.
  const std::vector<Case> cases = {
      {"valid", [](World&) {}, "execute"},
      {"no offers", [](World& w) { w.offers.clear(); }, ""},
      {"offer not vouched for", [](World& w) { w.unapproved = {0}; }, ""},
      {"observed now", [](World& w) { w.now = Json(1000); }, "execute"},
      {"before observation", [](World& w) { w.now = Json(999); }, ""},
      {"last valid second", [](World& w) { w.now = Json(1029); }, "execute"},
      {"expiry second", [](World& w) { w.now = Json(1030); }, ""},
      {"unavailable", [](World& w) { w.offers[0].route.available = false; }, ""},
      {"not foreground safe", [](World& w) { w.offers[0].route.foreground_safe = false; }, ""},
      {"personal for a local request", route_class("personal", "local"), ""},
      {"shared for a personal request", route_class("shared", "personal"), ""},
      {"personal for a personal request", route_class("personal", "personal"), "execute"},
      {"shared for a shared request", route_class("shared", "shared"), "execute"},
      {"local for a shared request", route_class("local", "shared"), "execute"},
      {"personal while execution is off", policy("activation", "execution_enabled", Json(false)),
       ""},
      {"personal unregistered",
       policy("common_authority", "registration_state", Json("required_not_registered")), ""},
      {"personal route disabled", policy("activation", "personal_route_enabled", Json(false)), ""},
      {"local while execution is off",
       [](World& w) { w.policy["activation"]["execution_enabled"] = false; }, "execute"},
      {"corrupt model", [](World& w) { w.offers[0].model_state = "corrupt"; }, ""},
      {"missing model", [](World& w) { w.offers[0].model_state = "missing"; }, "acquire_model"},
      {"missing model under a latency limit",
       [](World& w) {
         // While the model still has to be fetched there is no latency to compare, and a missing
         // figure cannot satisfy a limit. Even one million milliseconds refuses the offer.
         w.offers[0].model_state = "missing";
         w.request.latency_limit_millis = 1000000;
       },
       ""},
      {"cost at the maximum",
       [](World& w) {
         // The offer's digest is taken when the selection runs, so the changed price is vouched
         // for and the row tests just the comparison of 5 with 5.
         w.offers[0].maximum_cost_cu = 5;
         w.request.maximum_cost_cu = 5;
       },
       "execute"},
      {"cost above a zero maximum", [](World& w) { w.offers[0].maximum_cost_cu = 1; }, ""},
      {"other platform", [](World& w) { w.offers[0].platform = "darwin"; }, ""},
      {"other backend", [](World& w) { w.offers[0].backend_class = "metal"; }, ""},
      {"offer of an unknown profile",
       [](World& w) { w.offers[0].profile_sha256 = std::string(64, 'f'); }, ""},
      {"family not covered", [](World& w) { w.request.family = "writing"; }, ""},
      {"language not covered", [](World& w) { w.request.language = "es"; }, ""},
      {"smaller context requested", [](World& w) { w.request.context_tokens = 2048; }, ""},
      {"other output requested", [](World& w) { w.request.output_tokens = 512; }, ""},
      {"input at the profile's bound", [](World& w) { w.request.input_bytes = 1024; }, "execute"},
      {"input beyond it", [](World& w) { w.request.input_bytes = 1025; }, ""},
      {"machine has more processors", [](World& w) { w.offers[0].logical_cpu_count = 8; }, ""},
      {"route capacity short of memory",
       [](World& w) { w.offers[0].route.capacity.ram_bytes -= 1; }, ""},
      {"route capacity short of scratch",
       [](World& w) { w.offers[0].route.capacity.scratch_bytes -= 1; }, ""},
      {"unapproved licence", [](World& w) { w.licenses = {"MIT"}; }, ""},
      {"quality at the minimum",
       [](World& w) {
         w.calibrations = {evidence_for(w.profiles[0], 100, 3)};  // 6 of 9 accepted
         w.request.minimum_quality_ppm = 666666;
       },
       "execute"},
      {"quality below the minimum",
       [](World& w) {
         // Six of nine is 666666.67 ppm, rounded down to 666666. One more in the minimum is
         // therefore already too much.
         w.calibrations = {evidence_for(w.profiles[0], 100, 3)};
         w.request.minimum_quality_ppm = 666667;
       },
       ""},
      {"quality zero with no minimum",
       [](World& w) {
         // Measured zero quality is refused even when the minimum is zero. A minimum of zero opens
         // the way to an unmeasured baseline, not to a profile that has been seen to fail each
         // run.
         w.calibrations = {evidence_for(w.profiles[0], 100, 9)};
         w.request.minimum_quality_ppm = 0;
       },
       ""},
      {"evidence of another machine",
       [](World& w) { w.calibrations[0].machine_dna_sha256 = std::string(64, '6'); }, ""},
      {"uncalibrated conservative baseline allowed",
       [](World& w) {
         // The baseline flag is part of the profile's digest, so the offer has to be built again
         // after setting it. The minimum drops to zero because an unmeasured profile has no figure
         // to set against a higher one.
         w.profiles[0].conservative_baseline = true;
         w.offers[0] = offer_for(w.profiles[0]);
         w.calibrations.clear();
         w.request.allow_unmeasured_baseline = true;
         w.request.minimum_quality_ppm = 0;
       },
       "execute"},
      {"uncalibrated baseline with a quality minimum",
       [](World& w) {
         // A minimum of 1 ppm is enough to shut out the baseline: no measurement is not the same
         // as a low measurement.
         w.profiles[0].conservative_baseline = true;
         w.offers[0] = offer_for(w.profiles[0]);
         w.calibrations.clear();
         w.request.allow_unmeasured_baseline = true;
         w.request.minimum_quality_ppm = 1;
       },
       ""},
      {"uncalibrated profile not a baseline",
       [](World& w) {
         // The request permits an unmeasured baseline, but the profile does not carry the flag.
         // Both sides have to agree.
         w.calibrations.clear();
         w.request.allow_unmeasured_baseline = true;
         w.request.minimum_quality_ppm = 0;
       },
       ""},
      {"uncalibrated baseline not allowed",
       [](World& w) {
         // The mirror image: the profile is a baseline, while the request keeps its default of not
         // allowing one.
         w.profiles[0].conservative_baseline = true;
         w.offers[0] = offer_for(w.profiles[0]);
         w.calibrations.clear();
         w.request.minimum_quality_ppm = 0;
       },
       ""},
      // 100 ms runs give the estimate 125; the offer adds 0 + 0.
      {"latency at the limit", [](World& w) { w.request.latency_limit_millis = 125; }, "execute"},
      {"latency over the limit", [](World& w) { w.request.latency_limit_millis = 124; }, ""},
      {"transfer counts toward the limit",
       [](World& w) {
         // The sum is compared with the limit, not the run alone: 125 + 1 + 0 = 126 exceeds 125.
         w.offers[0].transfer_estimate_millis = 1;
         w.request.latency_limit_millis = 125;
       },
       ""},
      {"no queue estimate under a limit",
       [](World& w) {
         // One missing part makes the total unknown, and an unknown total fails a limit of any
         // size. Counting it as zero would promise a latency that nobody estimated.
         w.offers[0].queue_estimate_millis.reset();
         w.request.latency_limit_millis = 1000000;
       },
       ""},
      {"unstable runs under a limit",
       [](World& w) {
         // Warm runs of 100 and 200 lie 50 from their middle of 150, a ratio of 0.33, so there is
         // no latency estimate. The runs are all accepted, which leaves the quality at its maximum
         // and the latency as the thing that refuses.
         w.calibrations = {
             calibration(samples({{'a', "cold", 100}, {'a', "warm", 100}, {'a', "warm", 200}}))};
         // A new calibration comes with placeholder digests. Without these two lines it would
         // belong to another profile and machine, and the row would end in no plan for the wrong
         // reason.
         w.calibrations[0].profile_sha256 = ExecutionProfileV1(w.profiles[0]).profile_sha256();
         w.calibrations[0].machine_dna_sha256 = std::string(64, '5');
         w.request.latency_limit_millis = 1000000;
       },
       ""},
  };
  for (const Case& c : cases) {
    World w = one_offer_world();
    c.change(w);
    // An exception is reported under the row's name and the loop goes on, so one faulty row does
    // not hide the results of those after it.
    try {
      const std::optional<SelectionPlanV1> plan = w.select();
      EXPECT_EQ(plan ? plan->action : "", c.action) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// A plan has to say what it was decided from, so its members are compared with values built
// independently from the same fields.
TEST(TaskSelection, ThePlanCarriesTheRequestRecordAndTheEvidence) {
  World w = one_offer_world();
  // Two different estimates, so that leaving one out or counting one twice changes the sum.
  w.offers[0].transfer_estimate_millis = 7;
  w.offers[0].queue_estimate_millis = 3;
  const std::optional<SelectionPlanV1> plan = w.select();
  ASSERT_TRUE(plan);
  const TaskSelectorV1 selector = w.selector();
  EXPECT_EQ(plan->request_sha256, SelectionRequestV1(w.request).record_sha256());
  // The plan is bound to the whole record and not to the digest inside it. Two requests with the
  // same request_sha256 but other limits must not share a plan.
  EXPECT_NE(plan->request_sha256, w.request.request_sha256);
  EXPECT_EQ(plan->catalog_sha256, selector.catalog_sha256());
  EXPECT_EQ(plan->profile, ExecutionProfileV1(w.profiles[0]));
  EXPECT_EQ(plan->offer, ExecutionOfferV1(w.offers[0]));
  EXPECT_EQ(plan->calibration_sha256, TaskCalibrationV1(w.calibrations[0]).calibration_sha256());
  EXPECT_EQ(plan->quality_ppm, 1000000);
  EXPECT_EQ(plan->quality_samples, 9);
  EXPECT_EQ(plan->quality_cases, 3);
  // The slowest run of 100 ms with its margin gives 125; transfer and queue add 10, for 135 in
  // all.
  EXPECT_EQ(plan->latency_estimate_millis, 125 + 7 + 3);

  // Acquiring the model first: no latency, whatever the estimates.
  w.offers[0].model_state = "missing";
  EXPECT_EQ(w.select()->latency_estimate_millis, std::nullopt);
  // An uncalibrated baseline carries no evidence.
  World baseline = one_offer_world();
  // The same steps as for the baseline row above: flag first, then a new offer for the new digest,
  // then no evidence, and a request that accepts this.
  baseline.profiles[0].conservative_baseline = true;
  baseline.offers[0] = offer_for(baseline.profiles[0]);
  baseline.calibrations.clear();
  baseline.request.allow_unmeasured_baseline = true;
  baseline.request.minimum_quality_ppm = 0;
  const std::optional<SelectionPlanV1> unmeasured = baseline.select();
  ASSERT_TRUE(unmeasured);
  EXPECT_EQ(unmeasured->calibration_sha256, std::nullopt);
  EXPECT_EQ(unmeasured->quality_ppm, std::nullopt);
  // The counts are zero and not absent, while quality and calibration are absent. A reader can
  // then tell no measurement from a measured quality of zero.
  EXPECT_EQ(unmeasured->quality_samples, 0);
  EXPECT_EQ(unmeasured->quality_cases, 0);
  EXPECT_EQ(unmeasured->latency_estimate_millis, std::nullopt);
}

// Rows set two usable offers against each other. Most of them give each side one advantage, so the
// winner shows which criterion comes first.
TEST(TaskSelection, TheRankPrefersExecutionEvidenceThePriorityLocalityThenDigests) {
  // Two profiles ('a' and 'b' recipes), one offer each; the case sets them apart.
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    std::size_t winner;  // index of the chosen offer
  };
  // Replaces the evidence of one profile, and with it both its speed and its quality. The profile
  // itself stays unchanged, so its offer remains valid.
  const auto evidence = [](std::size_t which, std::int64_t ms, int rejected) {
    return [=](World& w) { w.calibrations[which] = evidence_for(w.profiles[which], ms, rejected); };
  };
  const auto quality = [=](std::size_t which, int rejected) {
    return evidence(which, 100, rejected);
  };
  // The request's maximum has to rise as well: with the default of zero the dearer offer would be
  // sorted out before it could be ranked.
  const auto cost = [](std::size_t which, std::int64_t cu) {
    return [=](World& w) {
      w.offers[which].maximum_cost_cu = cu;
      w.request.maximum_cost_cu = 10;
    };
  };
  // Runs two changes one after the other on the same world, so a row can combine them; the second
  // sees what the first has done.
  const auto both = [](std::function<void(World&)> a, std::function<void(World&)> b) {
    return [=](World& w) {
      a(w);
      b(w);
    };
  };
  const auto priority = [](const char* p) { return [=](World& w) { w.request.priority = p; }; };
  // Turns one profile into an unmeasured baseline. Erasing its calibration moves the later ones
  // down by one, so after this an index no longer fits both the profiles and the calibrations.
  const auto uncalibrated = [](std::size_t which) {
    return [=](World& w) {
      w.profiles[which].conservative_baseline = true;
      w.offers[which] = offer_for(w.profiles[which]);
      w.calibrations.erase(w.calibrations.begin() + static_cast<std::ptrdiff_t>(which));
      w.request.allow_unmeasured_baseline = true;
      w.request.minimum_quality_ppm = 0;
    };
  };
  // One rejected run of nine gives 888888 ppm against 1000000. That better profile costs 5 against
  // 0, so it wins under quality and loses under cost. Runs of 10 ms give an estimate of 13 against
  // 125, which wins under latency even with the lower quality. Having to fetch the model loses
  // whatever the quality.
  const std::vector<Case> cases = {
      {"quality: the better quality over a cheaper offer",
       both(quality(0, 1), both(cost(1, 5), priority("quality"))), 1},
      {"quality: the better quality over a faster one", evidence(1, 10, 1), 0},
      {"cost: the cheaper over the better quality",
       both(quality(0, 1), both(cost(1, 5), priority("cost"))), 0},
      {"latency: the faster over the better quality", both(evidence(1, 10, 1), priority("latency")),
       1},
      {"latency: an estimate over none",
       both(priority("latency"), [](World& w) { w.offers[0].queue_estimate_millis.reset(); }), 1},
      {"executing over acquiring a better model",
       both(quality(0, 1), [](World& w) { w.offers[1].model_state = "missing"; }), 0},
      {"calibrated over an unmeasured baseline", uncalibrated(0), 1},
      {"the more local route at equal measures",
       [](World& w) {
         w.offers[0].route.route_class = "shared";
         w.offers[1].route.route_class = "personal";
         w.request.locality = "shared";
       },
       1},
  };
  for (const Case& c : cases) {
    World w;
    w.profiles = {catalog_profile('a'), catalog_profile('b')};
    w.calibrations = {evidence_for(w.profiles[0]), evidence_for(w.profiles[1])};
    w.offers = {offer_for(w.profiles[0]), offer_for(w.profiles[1])};
    // The default minimum would remove the profile with a rejected run, leaving nothing to
    // compare. It is lowered before the change is applied, so a row can still set its own value.
    w.request.minimum_quality_ppm = 0;
    c.change(w);
    const std::optional<SelectionPlanV1> plan = w.select();
    ASSERT_TRUE(plan) << c.name;
    // The offers are built again after the change to get the winner's digest, because a row may
    // have altered the offer it expects to win.
    EXPECT_EQ(plan->offer.offer_sha256(), ExecutionOfferV1(w.offers[c.winner]).offer_sha256())
        << c.name;
  }

  // Everything equal: the smaller profile digest, then the smaller offer digest; an offer listed
  // twice yields its first occurrence.
  World tie;
  tie.profiles = {catalog_profile('a'), catalog_profile('b')};
  tie.calibrations = {evidence_for(tie.profiles[0]), evidence_for(tie.profiles[1])};
  tie.offers = {offer_for(tie.profiles[0]), offer_for(tie.profiles[1])};
  const std::string a = ExecutionProfileV1(tie.profiles[0]).profile_sha256();
  const std::string b = ExecutionProfileV1(tie.profiles[1]).profile_sha256();
  EXPECT_EQ(tie.select()->profile.profile_sha256(), std::min(a, b));
  // With the list turned round the same profile has to win. The result depends on digests, so
  // callers that gather offers in another order still agree.
  std::swap(tie.offers[0], tie.offers[1]);
  EXPECT_EQ(tie.select()->profile.profile_sha256(), std::min(a, b));
  // Two quotes for one profile, so the profile digest cannot decide and the comparison goes on to
  // the offer digests.
  World quotes = one_offer_world();
  quotes.offers = {offer_for(quotes.profiles[0], 'c'), offer_for(quotes.profiles[0], 'd')};
  const std::string c = ExecutionOfferV1(quotes.offers[0]).offer_sha256();
  const std::string d = ExecutionOfferV1(quotes.offers[1]).offer_sha256();
  EXPECT_EQ(quotes.select()->offer.offer_sha256(), std::min(c, d));
  quotes.offers = {quotes.offers[0], quotes.offers[0]};
  EXPECT_EQ(quotes.select()->offer.offer_sha256(), c);
}

// Both checks run before an offer is looked at. A wrong time or an overlong list is an error of
// the caller and is raised as one, unlike an offer that merely does not fit.
TEST(TaskSelection, TheTimeIsCheckedFirstThenTheOfferBound) {
  World w = one_offer_world();
  for (const Json& bad : {Json(true), Json(-1), Json(9007199254740992), Json(1010.0)}) {
    w.now = bad;
    EXPECT_EQ(refusal([&] { w.select(); }), "invalid selector integer") << base::write_json(bad);
  }
  w.now = Json(9007199254740991);
  // The largest permitted integer is a valid time. It lies long after the expiry, so the answer is
  // no plan and not a refusal.
  EXPECT_EQ(w.select(), std::nullopt);
  w.now = Json(1010);
  const TaskSelectorV1 selector = w.selector();
  // The same offer many times over is enough, since the length of the list is what counts. No
  // digest is approved in these calls, so the bound is checked without regard to approval.
  const std::vector<ExecutionOfferV1> many(MAX_SELECTION_OFFERS + 1, ExecutionOfferV1(w.offers[0]));
  EXPECT_EQ(refusal([&] { selector.select(SelectionRequestV1(w.request), many, Json(1010), {}); }),
            "too many offers");
  // Time and length are both wrong here, and the time is the one reported.
  EXPECT_EQ(refusal([&] { selector.select(SelectionRequestV1(w.request), many, Json(false), {}); }),
            "invalid selector integer");
  const std::vector<ExecutionOfferV1> bound(MAX_SELECTION_OFFERS, ExecutionOfferV1(w.offers[0]));
  EXPECT_TRUE(
      selector.select(SelectionRequestV1(w.request), bound, Json(1010), w.approved_digests()));
}

// Asks the selector directly whether a profile may run at all, apart from offers and requests. The
// selector holds no profiles in these rows, so the answer does not depend on the profile being in
// its list.
TEST(TaskSelection, ApprovalNeedsTheCatalogTheMemoryFloorsTheLicenceAndThePolicyLimits) {
  struct Case {
    const char* name;
    std::function<void(World&, ExecutionProfileV1::Fields&)> change;
    bool approved;
  };
  // An 8,000,000,000-byte model with 4096 context tokens.
  const auto large_model = [](World& w, ExecutionProfileV1::Fields& p, const char* placement,
                              std::int64_t ram) {
    w.catalog["models"].as_array()[0]["artifact_bytes"] = 8000000000;
    p.placement_profile = placement;
    p.resources.ram_bytes = ram;
    // The placement arrives as a C string, so it is compared through a string view; a plain ==
    // would compare addresses. GPU placements need exactly one GPU, or the profile could not be
    // constructed.
    if (std::string_view(placement) != "cpu-v0") {
      p.resources.gpu_count = 1;
      p.resources.vram_bytes = 1;
    }
  };
  // Takes the profile although it does not use it, so that it has the signature of a row's change
  // and can serve as one directly.
  const auto metal_runtime = [](World& w, ExecutionProfileV1::Fields&) {
    Json& runtime = w.catalog["runtimes"].as_array()[0];
    runtime["backend_class"] = "metal";
  };
  // A CUDA profile has two floors, one for main memory and one for device memory, so both are
  // parameters and a row can go one byte under either while the other holds.
  const auto cuda = [](World& w, ExecutionProfileV1::Fields& p, std::int64_t ram,
                       std::int64_t vram) {
    w.catalog["runtimes"].as_array()[0]["backend_class"] = "cuda";
    p.placement_profile = "cuda-full-v0";
    p.resources.context_tokens = 2048;
    p.resources.gpu_count = 1;
    p.resources.ram_bytes = ram;
    p.resources.vram_bytes = vram;
  };
  // The expected floors follow from the model's size. For 8,000,000,000 bytes, 11221225472 is that
  // plus 3 GiB on the CPU and 10952790016 is that plus 2.75 GiB on Metal. For 4,000,000,000 bytes,
  // the CUDA rows need 2 GiB more in main memory and 1 GiB more on the device. A floor itself
  // passes; one byte less fails.
  const std::vector<Case> cases = {
      {"valid", [](World&, auto&) {}, true},
      {"unknown model", [](World&, auto& p) { p.model_artifact_sha256 = std::string(64, 'e'); },
       false},
      {"unknown runtime", [](World&, auto& p) { p.runtime_pack_sha256 = std::string(64, 'e'); },
       false},
      {"unknown kernel", [](World&, auto& p) { p.kernel_sha256 = std::string(64, 'e'); }, false},
      {"model not for text",
       [](World& w, auto&) {
         w.catalog["models"].as_array()[0]["workloads"] = base::JsonArray{"inference.embedding.v1"};
       },
       false},
      {"kernel not for text",
       [](World& w, auto&) {
         w.catalog["kernels"].as_array()[0]["workload_id"] = "inference.audio.v1";
       },
       false},
      {"cpu floor, 8 GB model",
       [&](World& w, auto& p) { large_model(w, p, "cpu-v0", 11221225472); }, true},
      {"one byte under it", [&](World& w, auto& p) { large_model(w, p, "cpu-v0", 11221225471); },
       false},
      {"metal floor on a metal runtime",
       [&](World& w, auto& p) {
         // A Metal placement needs a Metal runtime, so the runtime is changed too; otherwise the
         // row would fail on the backend and say nothing about memory. The reverse is looser: a
         // CPU placement is approved on a Metal runtime.
         metal_runtime(w, p);
         large_model(w, p, "metal-full-v0", 10952790016);
       },
       true},
      {"one byte under the metal floor",
       [&](World& w, auto& p) {
         metal_runtime(w, p);
         large_model(w, p, "metal-full-v0", 10952790015);
       },
       false},
      {"cpu placement on a metal runtime", metal_runtime, true},
      {"metal placement on a cuda runtime",
       [&](World& w, auto& p) {
         // The memory given here clears the Metal floor of 10952790016, which leaves the runtime's
         // backend as the mismatch the row sets up.
         large_model(w, p, "metal-full-v0", 16000000000);
         w.catalog["runtimes"].as_array()[0]["backend_class"] = "cuda";
       },
       false},
      {"cuda floors, 4 GB model", [&](World& w, auto& p) { cuda(w, p, 6147483648, 5073741824); },
       true},
      {"cuda one byte under the memory floor",
       [&](World& w, auto& p) { cuda(w, p, 6147483647, 5073741824); }, false},
      {"cuda one byte under the device floor",
       [&](World& w, auto& p) { cuda(w, p, 6147483648, 5073741823); }, false},
      {"context beyond the model's",
       [](World& w, auto&) { w.catalog["models"].as_array()[0]["maximum_context_tokens"] = 2048; },
       false},
      {"output beyond the model's",
       [](World& w, auto&) { w.catalog["models"].as_array()[0]["maximum_output_tokens"] = 512; },
       false},
      {"licence in another case", [](World&, auto& p) { p.license_spdx = "apache-2.0"; }, false},
      {"threads over the policy",
       [](World& w, auto&) { w.policy["limits"]["maximum_cpu_threads"] = 3; }, false},
      {"memory over the policy",
       [](World& w, auto&) { w.policy["limits"]["maximum_ram_bytes"] = 8589934591; }, false},
      {"device memory over the policy",
       [&](World& w, auto& p) {
         // The reservation sits exactly on the model's floor and the policy allows one byte less,
         // so it is enough for the model but over the limit.
         cuda(w, p, 6147483648, 5073741824);
         w.policy["limits"]["maximum_vram_bytes"] = 5073741823;
       },
       false},
  };
  for (const Case& c : cases) {
    World w;
    ExecutionProfileV1::Fields p = catalog_profile();
    c.change(w, p);
    try {
      EXPECT_EQ(w.selector().approved(ExecutionProfileV1(p)), c.approved) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// Revalidation selects again from current inputs and gives the plan back just when the result is
// the same. It is meant for the moment before execution, when offers may have expired or prices
// changed.
TEST(TaskSelection, RevalidationReturnsTheSamePlanOnlyWhileNothingChanged) {
  World w = one_offer_world();
  const std::optional<SelectionPlanV1> plan = w.select();
  ASSERT_TRUE(plan);
  // Rebuilds the selector, offers and approvals from the given world while the plan stays the
  // first one, as happens when a stored plan meets a newer state.
  const auto again = [&](const World& fresh) {
    return fresh.selector().revalidate(*plan, SelectionRequestV1(fresh.request),
                                       fresh.built_offers(), fresh.now, fresh.approved_digests());
  };
  const std::optional<SelectionPlanV1> same = again(w);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->plan_sha256(), plan->plan_sha256());

  World later = w;
  later.now = Json(1029);
  // Time may pass as long as the offer is valid: the current time is not part of the plan's
  // digest, so the plan made at 1010 still holds at 1029.
  EXPECT_TRUE(again(later));
  later.now = Json(1030);
  EXPECT_EQ(again(later), std::nullopt);  // expired

  World other_request = w;
  other_request.request.input_bytes += 1;
  EXPECT_EQ(again(other_request), std::nullopt);
  World other_licences = w;
  // The extra licence would not change the choice, but it changes the catalog digest recorded in
  // the plan, and that is enough to refuse it.
  other_licences.licenses.insert("MIT");
  EXPECT_EQ(again(other_licences), std::nullopt);
  World reissued = w;
  // The terms are the same and the offer is newer, but its digest differs. A renewed offer needs a
  // new selection.
  reissued.offers[0].observed_unix += 1;
  reissued.offers[0].expires_unix += 1;
  EXPECT_EQ(again(reissued), std::nullopt);
  World new_estimate = w;
  new_estimate.offers[0].queue_estimate_millis = 1;
  EXPECT_EQ(again(new_estimate), std::nullopt);
  // Adds a second profile whose 10 ms runs give an estimate of 13 against 125, and asks for
  // latency, so it is the clear winner once its offer is there.
  World better = w;
  better.profiles.push_back(catalog_profile('b'));
  better.calibrations.push_back(evidence_for(better.profiles[1], 10));
  better.offers.push_back(offer_for(better.profiles[1]));
  better.request.priority = "latency";
  World baseline = better;
  // Just the offer is taken away; the profile and its evidence stay. The slow plan thus has the
  // same catalog and request digests as the later check, and its refusal comes from the better
  // offer alone.
  baseline.offers.pop_back();
  const std::optional<SelectionPlanV1> slow = baseline.select();
  ASSERT_TRUE(slow);
  EXPECT_EQ(
      better.selector().revalidate(*slow, SelectionRequestV1(better.request), better.built_offers(),
                                   better.now, better.approved_digests()),
      std::nullopt);
  // Nothing changes between the two calls here. The plan is refused for its action: a plan to
  // fetch a model is not one that may be executed.
  World acquiring = w;
  acquiring.offers[0].model_state = "missing";
  const std::optional<SelectionPlanV1> acquire = acquiring.select();
  ASSERT_TRUE(acquire);
  EXPECT_EQ(acquiring.selector().revalidate(*acquire, SelectionRequestV1(acquiring.request),
                                            acquiring.built_offers(), acquiring.now,
                                            acquiring.approved_digests()),
            std::nullopt);
}

}  // namespace
}  // namespace vellox::inference::selection

// ---- Local recipe and admission ----------------------------------------------------------------

namespace vellox::inference::selection {
namespace {

// What the worker reports about itself. The recipe uses the adapter, the worker digest, the engine
// pack and the upstream revision; the backend list is there to show that other members are left
// out.
Json worker_facts() {
  return base::parse_json(R"({"adapter_version":"vellox-worker-llama-v0.1",)"
                          R"("worker_sha256":")" +
                          std::string(64, 'a') + R"(","engine_pack_sha256":")" +
                          std::string(64, 'b') + R"(","upstream_revision":")" +
                          std::string(40, 'c') + R"(","backend_classes":["cpu"]})");
}

// The five members that a recipe's plan has to consist of, with parameters for the values the
// tests change. The band and the profile name belong to the output size: 16384 goes with the
// rolling names.
Json worker_plan(std::int64_t output = 1024, const char* band = "deep-reasoning-v0",
                 const char* profile_name = "auto-text-v0", std::int64_t context = 4096) {
  return Json(base::JsonObject{{"profile", Json(profile_name)},
                               {"placement_profile", Json("cpu-v0")},
                               {"context_tokens", Json(context)},
                               {"output_tokens", Json(output)},
                               {"output_reserve_band", Json(band)}});
}

// The expected document is written out by hand, so it pins the names and nesting as well as the
// values. The worker's adapter_version appears in it as adapter_id, and the final line feed is
// hashed too.
TEST(LocalRecipe, TheDigestIsThatOfTheCanonicalRecipeDocument) {
  const std::string expected_document =
      R"({"model_artifact":")" + std::string(64, '7') +
      R"(","plan":{"context_tokens":4096,"output_reserve_band":"deep-reasoning-v0",)"
      R"("output_tokens":1024,"placement_profile":"cpu-v0","profile":"auto-text-v0"},)"
      R"("runtime":{"adapter_id":"vellox-worker-llama-v0.1","engine_pack_sha256":")" +
      std::string(64, 'b') + R"(","upstream_revision":")" + std::string(40, 'c') +
      R"(","worker_sha256":")" + std::string(64, 'a') + R"("},"sampler":{"profile":"explore"}})" +
      "\n";
  const std::string digest =
      local_execution_recipe_sha256(std::string(64, '7'), worker_facts(), worker_plan(), "explore");
  EXPECT_EQ(digest, format::sha256_bytes(expected_document));
  // Other facts are not part of the recipe; the plan's values are, exactly as given.
  Json more = worker_facts();
  more["pid"] = 7;
  EXPECT_EQ(local_execution_recipe_sha256(std::string(64, '7'), more, worker_plan(), "explore"),
            digest);
  Json text_context = worker_plan();
  // The text "4096" is not converted to the number 4096 and is not refused here either; it just
  // gives another digest, which then matches no profile.
  text_context["context_tokens"] = "4096";
  EXPECT_NE(
      local_execution_recipe_sha256(std::string(64, '7'), worker_facts(), text_context, "explore"),
      digest);
  EXPECT_NE(local_execution_recipe_sha256(std::string(64, '7'), worker_facts(), worker_plan(),
                                          "reproducible"),
            digest);
}

// A change gets the four inputs by reference in the order artifact, facts, plan and trial profile,
// and uses the one it needs. Messages come in three groups: a digest by name, the overall shape,
// and the identity values.
TEST(LocalRecipe, EachFaultRefusesWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(std::string&, Json&, Json&, std::string&)> change;
    const char* message;
  };
  const auto fact = [](const char* key, Json value) {
    return [=](std::string&, Json& facts, Json&, std::string&) { facts[key] = value; };
  };
  // A missing digest gives the same message as a malformed one, so the reader of the facts does
  // not need a separate check for absence.
  const auto drop_fact = [](const char* key) {
    return [=](std::string&, Json& facts, Json&, std::string&) { facts.as_object().erase(key); };
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&, auto&, auto&) {}, ""},
      {"artifact upper case", [](std::string& a, auto&, auto&, auto&) { a = std::string(64, 'A'); },
       "model_artifact_sha256 must be a lowercase SHA-256 digest"},
      {"facts not an object", [](auto&, Json& f, auto&, auto&) { f = Json::array(); },
       "invalid local recipe facts"},
      {"plan not an object", [](auto&, auto&, Json& p, auto&) { p = Json("plan"); },
       "invalid local recipe facts"},
      {"no worker digest", drop_fact("worker_sha256"),
       "worker_sha256 must be a lowercase SHA-256 digest"},
      {"no worker digest and no adapter",
       [](auto&, Json& f, auto&, auto&) {
         // Two members are missing, and the digest is reported before the adapter.
         f.as_object().erase("worker_sha256");
         f.as_object().erase("adapter_version");
       },
       "worker_sha256 must be a lowercase SHA-256 digest"},
      {"numeric engine pack digest", fact("engine_pack_sha256", Json(7)),
       "engine_pack_sha256 must be a lowercase SHA-256 digest"},
      {"no adapter", drop_fact("adapter_version"), "invalid local recipe identity"},
      {"adapter of 128", fact("adapter_version", Json(std::string(128, 'a'))), ""},
      {"adapter of 129", fact("adapter_version", Json(std::string(129, 'a'))),
       "invalid local recipe identity"},
      {"adapter after a dot", fact("adapter_version", Json(".v1")),
       "invalid local recipe identity"},
      {"adapter after a hyphen", fact("adapter_version", Json("-v1")),
       "invalid local recipe identity"},
      {"adapter after an underscore", fact("adapter_version", Json("_v1")),
       "invalid local recipe identity"},
      {"adapter in capitals", fact("adapter_version", Json("Vellox")),
       "invalid local recipe identity"},
      {"upstream of 64", fact("upstream_revision", Json(std::string(64, 'c'))),
       "invalid local recipe identity"},
      {"upstream in capitals", fact("upstream_revision", Json(std::string(40, 'C'))),
       "invalid local recipe identity"},
      {"trial profile Explore", [](auto&, auto&, auto&, std::string& t) { t = "Explore"; },
       "invalid local recipe identity"},
      {"sixth plan member", [](auto&, auto&, Json& p, auto&) { p["native"] = nullptr; },
       "invalid local recipe identity"},
      {"missing plan member",
       [](auto&, auto&, Json& p, auto&) { p.as_object().erase("output_reserve_band"); },
       "invalid local recipe identity"},
  };
  // The inputs are made anew for each row, because a change may erase members or replace a whole
  // document.
  for (const Case& c : cases) {
    std::string artifact(64, '7');
    Json facts = worker_facts();
    Json plan = worker_plan();
    std::string trial = "explore";
    c.change(artifact, facts, plan, trial);
    EXPECT_EQ(refusal([&] { local_execution_recipe_sha256(artifact, facts, plan, trial); }),
              c.message)
        << c.name;
  }
}

// A profile the test worker facts and plan admit, on a machine of `cpu_threads` processors.
ExecutionProfileV1 admitted_profile(std::int64_t cpu_threads, std::int64_t output = 1024,
                                    std::int64_t context = 4096, const char* trial = "explore") {
  ExecutionProfileV1::Fields f = catalog_profile();
  // The profile's runtime pack has to be the engine pack that the worker reports, which is 'b'
  // here and not the catalog's '8'.
  f.runtime_pack_sha256 = std::string(64, 'b');
  f.output_tokens = output;
  f.resources.context_tokens = context;
  f.resources.cpu_threads = cpu_threads;
  // Chooses the band that belongs to the output size. The recipe below takes the same output and
  // context as the profile's own fields; if the two drifted apart, the recipe digest would
  // describe another run than the profile.
  const char* band = output == 16384 ? "rolling-text-16k-v1" : "deep-reasoning-v0";
  f.recipe_sha256 = local_execution_recipe_sha256(
      f.model_artifact_sha256, worker_facts(),
      worker_plan(output, band, output == 16384 ? "auto-text-rolling-v1" : "auto-text-v0", context),
      trial);
  return ExecutionProfileV1(f);
}

// An executable plan on the local route without measurements. An admission check needs no more
// than that: it compares what is to run with the profile and does not look at evidence.
SelectionPlanV1 plan_of(const ExecutionProfileV1& profile) {
  ExecutionOfferV1::Fields o = offer();
  o.profile_sha256 = profile.profile_sha256();
  return SelectionPlanV1{.request_sha256 = std::string(64, 'c'),
                         .catalog_sha256 = std::string(64, 'd'),
                         .profile = profile,
                         .offer = ExecutionOfferV1(o),
                         .calibration_sha256 = std::nullopt,
                         .quality_ppm = std::nullopt,
                         .quality_samples = 0,
                         .quality_cases = 0,
                         .latency_estimate_millis = std::nullopt,
                         .action = "execute"};
}

// Holds what a run presents for admission and counts the calls of the freshness callback. The
// check's callback keeps a pointer to this object, so the object has to outlive the check and stay
// where it is.
struct Admission {
  capsules::RegisteredTextCapsule registration;
  Json plan = worker_plan();
  Json facts = worker_facts();
  contracts::CreateLocalInferenceRequestV1 request;
  bool fresh = true;
  int fresh_calls = 0;

  Admission() {
    registration.capsule.capsule_id = std::string(64, 'd');
    // The fingerprint stands for the registered content. The identifier can stay the same while
    // the files behind it change, so the check is bound to both.
    registration.private_fingerprint = std::string(64, 'e');
    request = {.model_id = std::string(64, 'd'),
               .text = "Say hello",
               .intent = {.surface = "model_lab",
                          .pack_id = "writing-scene",
                          .pack_version = 1,
                          .mode = "guided",
                          .trial_profile = "explore"}};
  }
  // Fixes the approved identifiers and the request digest at the time of this call. Later changes
  // to the members are then differences from what was approved. The callback reads its flag at
  // each run, so that one can still be changed afterwards.
  LocalAdmissionCheck check(const ExecutionProfileV1& profile) {
    return local_admission_check(plan_of(profile), registration.capsule.capsule_id,
                                 registration.private_fingerprint, request.request_sha256(),
                                 [this](const Json&, const Json&) {
                                   ++fresh_calls;
                                   return fresh;
                                 });
  }
};

TEST(LocalAdmission, OnlyTheApprovedRunOnThisMachineIsAdmitted) {
  // The check compares with the processors of the machine the test runs on, so the profile is made
  // for that number and not for a constant.
  const std::int64_t cpus = compute_inference_adapter::logical_cpu_count();
  struct Case {
    const char* name;
    std::function<void(Admission&)> change;
    bool admitted;
  };
  const auto plan_member = [](const char* key, Json value) {
    return [=](Admission& a) { a.plan[key] = value; };
  };
  const std::vector<Case> cases = {
      {"the approved run", [](Admission&) {}, true},
      {"fresh admission refused", [](Admission& a) { a.fresh = false; }, false},
      {"another request", [](Admission& a) { a.request.text = "Say goodbye"; }, false},
      {"another capsule", [](Admission& a) { a.registration.capsule.capsule_id[0] = 'f'; }, false},
      {"registered again from changed files",
       [](Admission& a) { a.registration.private_fingerprint[0] = 'f'; }, false},
      {"another engine pack",
       [](Admission& a) { a.facts["engine_pack_sha256"] = std::string(64, 'f'); }, false},
      {"no engine pack", [](Admission& a) { a.facts.as_object().erase("engine_pack_sha256"); },
       false},
      {"rolling plan profile", plan_member("profile", Json("auto-text-rolling-v1")), false},
      {"another placement", plan_member("placement_profile", Json("metal-full-v0")), false},
      {"another context", plan_member("context_tokens", Json(2048)), false},
      {"context as text", plan_member("context_tokens", Json("4096")), false},
      {"another output", plan_member("output_tokens", Json(512)), false},
      {"another band", plan_member("output_reserve_band", Json("extended-text-2k-v1")), false},
      {"no such band", plan_member("output_reserve_band", Json("deep-reasoning-v9")), false},
      {"malformed upstream revision",
       [](Admission& a) { a.facts["upstream_revision"] = "not-hex"; }, false},
      {"another worker", [](Admission& a) { a.facts["worker_sha256"] = std::string(64, '9'); },
       false},
      {"another sampler profile",
       [](Admission& a) { a.request.intent.trial_profile = "reproducible"; }, false},
      {"other facts ignored", [](Admission& a) { a.facts["pid"] = 42; }, true},
  };
  for (const Case& c : cases) {
    Admission a;
    // The check has to be made before the change is applied. In the other order it would be bound
    // to the changed values and would admit them.
    const LocalAdmissionCheck check = a.check(admitted_profile(cpus));
    c.change(a);
    EXPECT_EQ(check(a.registration, a.plan, Json::object(), a.facts, a.request), c.admitted)
        << c.name;
    // The callback is asked exactly once even in the rows that are refused for another reason, so
    // a mismatch elsewhere does not skip it.
    EXPECT_EQ(a.fresh_calls, 1) << c.name;
  }

  // The machine's processors: fewer than the profile reserves pass, more fail.
  Admission a;
  EXPECT_TRUE(a.check(admitted_profile(cpus + 1))(a.registration, a.plan, Json::object(), a.facts,
                                                  a.request));
  // On a machine with one processor the profile would reserve zero threads, which its constructor
  // refuses, so the comparison is left out there.
  if (cpus > 1) {
    EXPECT_FALSE(a.check(admitted_profile(cpus - 1))(a.registration, a.plan, Json::object(),
                                                     a.facts, a.request));
  }
  // The rolling band admits only the rolling plan profile.
  const LocalAdmissionCheck rolling = a.check(admitted_profile(cpus, 16384, 2048));
  Json rolling_plan = worker_plan(16384, "rolling-text-16k-v1", "auto-text-rolling-v1", 2048);
  EXPECT_TRUE(rolling(a.registration, rolling_plan, Json::object(), a.facts, a.request));
  rolling_plan["profile"] = "auto-text-v0";
  EXPECT_FALSE(rolling(a.registration, rolling_plan, Json::object(), a.facts, a.request));
  // Every run asks again; facts that are not an object reach the caller.
  const LocalAdmissionCheck check = a.check(admitted_profile(cpus));
  // The checks before this one used the same object and have already raised the counter.
  a.fresh_calls = 0;
  EXPECT_TRUE(check(a.registration, a.plan, Json::object(), a.facts, a.request));
  EXPECT_TRUE(check(a.registration, a.plan, Json::object(), a.facts, a.request));
  EXPECT_EQ(a.fresh_calls, 2);
  // Facts that are an object with bad contents make the check answer false, as the malformed
  // revision does above. Facts of the wrong shape mean the caller made a mistake, so they raise an
  // error.
  EXPECT_THROW(check(a.registration, a.plan, Json::object(), Json::array(), a.request),
               InferenceContractError);
}

// Making the check has its own refusals, raised before any run: the two identifiers have to be
// digests, and the plan has to be one that executes on this machine.
TEST(LocalAdmission, OnlyAnExecutableLocalPlanBecomesACheck) {
  const ExecutionProfileV1 profile = admitted_profile(4);
  const auto create = [&](SelectionPlanV1 plan, std::string capsule, std::string request) {
    return refusal([&] {
      // The callback agrees to everything and is of no account here, since the tests stop at the
      // creation of the check.
      local_admission_check(plan, capsule, "fingerprint", request,
                            [](const Json&, const Json&) { return true; });
    });
  };
  const std::string id(64, 'd'), digest(64, 'e');
  EXPECT_EQ(create(plan_of(profile), id, digest), "");
  EXPECT_EQ(create(plan_of(profile), "D", digest), "capsule_id must be a lowercase SHA-256 digest");
  EXPECT_EQ(create(plan_of(profile), id, std::string(63, 'e')),
            "execution_request_sha256 must be a lowercase SHA-256 digest");
  SelectionPlanV1 acquire = plan_of(profile);
  acquire.action = "acquire_model";
  EXPECT_EQ(create(acquire, id, digest), "local admission requires an executable local plan");
  SelectionPlanV1 personal = plan_of(profile);
  // The route is changed on a copy of the fields and the offer is built again, so it goes through
  // its rules once more and gets a digest that fits its contents.
  ExecutionOfferV1::Fields o = personal.offer.fields();
  o.route.route_class = "personal";
  personal.offer = ExecutionOfferV1(o);
  EXPECT_EQ(create(personal, id, digest), "local admission requires an executable local plan");
}

}  // namespace
}  // namespace vellox::inference::selection

// ---- Task atlas --------------------------------------------------------------------------------

namespace vellox::inference::selection {
namespace {

// Builds the document from real profiles and calibrations, so each entry has the full set of
// members that its own field map writes. A test then breaks the finished document.
Json atlas_of(const std::vector<ExecutionProfileV1::Fields>& profiles,
              const std::vector<TaskCalibrationV1::Fields>& calibrations) {
  base::JsonArray p, c;
  for (const auto& f : profiles) p.push_back(ExecutionProfileV1(f).field_map());
  for (const auto& f : calibrations) c.push_back(TaskCalibrationV1(f).field_map());
  return Json(base::JsonObject{{"format", Json("vellox-task-atlas-v1")},
                               {"version", Json(1)},
                               {"profiles", Json(std::move(p))},
                               {"calibrations", Json(std::move(c))}});
}

// The same canonical form that the loader's approval goes by. Taking the digest after a change
// amounts to approving the changed document.
std::string digest_of(const Json& atlas) {
  return format::sha256_bytes(format::canonical_json(atlas));
}

TaskSelectorV1 load(const Json& atlas, const std::string& approved) {
  return load_task_atlas_v1(atlas, approved,
                            compute_inference_adapter::ApprovedExecutionCatalogV1::from_dict(
                                vellox::testing::compute_catalog_document()),
                            compute_inference_adapter::ComputeInferencePolicyV1::from_dict(
                                vellox::testing::compute_policy_document()),
                            {"Apache-2.0"});
}

// The message, and whether it came with a cause attached.
std::pair<std::string, bool> load_refusal(const Json& atlas, const std::string& approved) {
  try {
    load(atlas, approved);
  } catch (const InferenceContractError& error) {
    // An error thrown with a cause also derives from std::nested_exception, so the cast finds out
    // whether one is attached without needing to know its type.
    return {error.what(), dynamic_cast<const std::nested_exception*>(&error) != nullptr};
  }
  return {"", false};
}

// The approval of one digest covers the whole document, so the profiles and calibrations in it do
// not need approvals of their own.
TEST(TaskAtlas, AnApprovedAtlasBecomesTheSelectorOfItsProfilesAndCalibrations) {
  const ExecutionProfileV1::Fields profile = catalog_profile();
  const Json atlas = atlas_of({profile}, {evidence_for(profile)});
  const TaskSelectorV1 selector = load(atlas, digest_of(atlas));
  ASSERT_EQ(selector.profiles().size(), 1u);
  EXPECT_EQ(selector.profiles()[0], ExecutionProfileV1(profile));
  ASSERT_EQ(selector.calibrations().size(), 1u);
  EXPECT_EQ(selector.calibrations()[0], TaskCalibrationV1(evidence_for(profile)));
  EXPECT_EQ(selector.allowed_licenses(), std::set<std::string>{"Apache-2.0"});

  // Member order and whitespace are not part of the identity.
  const std::string rewritten =
      "{ \"calibrations\" : " + base::write_json(atlas.at("calibrations")) +
      ",\n \"profiles\": " + base::write_json(atlas.at("profiles")) +
      ", \"version\": 1, \"format\": \"vellox-task-atlas-v1\" }";
  // The digest was taken from the original and still approves the rewritten text, because both
  // give the same canonical JSON.
  EXPECT_EQ(load(base::parse_json(rewritten), digest_of(atlas)).catalog_sha256(),
            selector.catalog_sha256());
  // An atlas without profiles or calibrations is valid.
  const Json empty = atlas_of({}, {});
  EXPECT_TRUE(load(empty, digest_of(empty)).profiles().empty());
  // A profile without its baseline flag is not a baseline.
  Json no_flag = atlas;
  // Removing the member changes the document, so its digest is taken anew. The profile that
  // results is still valid, since the flag defaults to false.
  no_flag["profiles"].as_array()[0].as_object().erase("conservative_baseline");
  EXPECT_FALSE(load(no_flag, digest_of(no_flag)).profiles()[0].fields().conservative_baseline);
  // Evidence of a profile the atlas does not hold still loads.
  TaskCalibrationV1::Fields stray = evidence_for(profile);
  // The stray calibration is kept, as in the selector's constructor, and simply has no profile it
  // could speak for.
  stray.profile_sha256 = std::string(64, 'f');
  const Json with_stray = atlas_of({profile}, {stray});
  EXPECT_EQ(load(with_stray, digest_of(with_stray)).calibrations().size(), 1u);
}

TEST(TaskAtlas, EveryRefusalCarriesItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
    bool caused = false;  // reported as a fault of shape, its fault attached
    // Keeps the digest of the unchanged document as the approved one. The other rows approve their
    // own changed document, without which they would all stop at the approval and not reach the
    // check they are about.
    bool keep_digest = false;
  };
  // Sets a member of the first profile in the raw JSON, so it can hold a value of the wrong type,
  // which the typed field sets could not express.
  const auto profile_member = [](const char* key, Json value) {
    return [=](Json& a) { a["profiles"].as_array()[0][key] = value; };
  };
  const auto sample_member = [](const char* key, Json value) {
    return [=](Json& a) { a["calibrations"].as_array()[0]["samples"].as_array()[0][key] = value; };
  };
  const auto calibration_member = [](const char* key, Json value) {
    return [=](Json& a) { a["calibrations"].as_array()[0][key] = value; };
  };
  // Faults of shape, such as a missing member or a number in place of text, become one general
  // message with the original error attached. Faults of value keep the message of the rule they
  // break. Digests, the baseline flag, outcomes and times are judged by their own rules even when
  // the type is wrong.
  const std::vector<Case> cases = {
      {"one wall time changed", sample_member("wall_millis", Json(101)),
       "unapproved or unsupported task atlas", false, true},
      {"a fifth member", [](Json& a) { a["comment"] = "x"; },
       "unapproved or unsupported task atlas"},
      {"version 2", [](Json& a) { a["version"] = 2; }, "unapproved or unsupported task atlas"},
      {"version true", [](Json& a) { a["version"] = true; },
       "unapproved or unsupported task atlas"},
      {"another format", [](Json& a) { a["format"] = "vellox-task-atlas-v2"; },
       "unapproved or unsupported task atlas"},
      {"not an object", [](Json& a) { a = Json::array(); }, "unapproved or unsupported task atlas"},
      {"profiles as an object", [](Json& a) { a["profiles"] = Json::object(); },
       "unbounded task atlas"},
      {"calibrations as null", [](Json& a) { a["calibrations"] = nullptr; },
       "unbounded task atlas"},
      {"profile entry as text", [](Json& a) { a["profiles"].as_array()[0] = "profile"; },
       "invalid task atlas entry", true},
      {"extra profile member", profile_member("notes", Json("x")), "invalid task atlas entry",
       true},
      {"no resources", [](Json& a) { a["profiles"].as_array()[0].as_object().erase("resources"); },
       "invalid task atlas entry", true},
      {"resources without a member",
       [](Json& a) { a["profiles"].as_array()[0]["resources"].as_object().erase("cpu_threads"); },
       "invalid task atlas entry", true},
      {"revision of 39 digits", profile_member("model_revision", Json(std::string(39, 'a'))),
       "model revision must be immutable"},
      {"numeric revision", profile_member("model_revision", Json(5)), "invalid task atlas entry",
       true},
      {"numeric licence", profile_member("license_spdx", Json(5)), "invalid task atlas entry",
       true},
      {"numeric digest", profile_member("kernel_sha256", Json(5)),
       "kernel_sha256 must be a lowercase SHA-256 digest"},
      {"languages as a number", profile_member("languages", Json(5)), "invalid task atlas entry",
       true},
      {"languages as null", profile_member("languages", Json(nullptr)), "invalid task atlas entry",
       true},
      {"families as text", profile_member("families", Json("code")), "invalid task atlas entry",
       true},
      {"a family as an array",
       profile_member("families", Json(base::JsonArray{Json(base::JsonArray{Json("code")})})),
       "invalid task atlas entry", true},
      {"an unknown family", profile_member("families", Json(base::JsonArray{Json("poetry")})),
       "invalid task family or language"},
      {"placement as an object", profile_member("placement_profile", Json::object()),
       "invalid task atlas entry", true},
      {"another placement", profile_member("placement_profile", Json("rocm-full-v0")),
       "unsupported single-device profile"},
      {"output not a band", profile_member("output_tokens", Json(1000)),
       "unsupported output bucket"},
      {"numeric baseline flag", profile_member("conservative_baseline", Json(1)),
       "invalid baseline flag"},
      {"two identical profiles",
       [](Json& a) { a["profiles"].as_array().push_back(a["profiles"].as_array()[0]); },
       "duplicate profile"},
      {"calibration of two samples",
       [](Json& a) { a["calibrations"].as_array()[0]["samples"].as_array().resize(2); },
       "calibration requires bounded repeated evidence"},
      {"samples as a number", calibration_member("samples", Json(3)), "invalid task atlas entry",
       true},
      {"calibration without a language",
       [](Json& a) { a["calibrations"].as_array()[0].as_object().erase("language"); },
       "invalid task atlas entry", true},
      {"numeric calibration language", calibration_member("language", Json(5)),
       "invalid task atlas entry", true},
      {"sample as text",
       [](Json& a) { a["calibrations"].as_array()[0]["samples"].as_array()[0] = "s"; },
       "invalid task atlas entry", true},
      {"sample accepted as 1", sample_member("accepted", Json(1)), "invalid benchmark outcome"},
      {"sample cache state as an array", sample_member("cache_state", Json::array()),
       "invalid task atlas entry", true},
      {"sample cache state hot", sample_member("cache_state", Json("hot")),
       "invalid benchmark outcome"},
      {"sample of no time", sample_member("wall_millis", Json(0)), "invalid selector integer"},
      {"sample time true", sample_member("wall_millis", Json(true)), "invalid selector integer"},
      {"two calibrations of one cohort",
       [](Json& a) {
         // Another suite makes the second record a different document for the same profile and
         // language, so this is a clash of evidence and not a plain repeat.
         Json second = a["calibrations"].as_array()[0];
         second["suite_sha256"] = std::string(64, '9');
         a["calibrations"].as_array().push_back(second);
       },
       "ambiguous calibration cohort"},
      {"a faulty profile before a faulty calibration",
       [](Json& a) {
         // Both lists hold a fault. The profile's message is expected, so the profiles are read
         // before the calibrations.
         a["profiles"].as_array()[0]["model_revision"] = std::string(39, 'a');
         a["calibrations"].as_array()[0]["samples"] = Json(3);
       },
       "model revision must be immutable"},
  };
  const ExecutionProfileV1::Fields profile = catalog_profile();
  const Json original = atlas_of({profile}, {evidence_for(profile)});
  for (const Case& c : cases) {
    // The change works on a copy, and the unchanged original stays at hand for the row that needs
    // its digest.
    Json atlas = original;
    c.change(atlas);
    const auto [message, caused] =
        load_refusal(atlas, c.keep_digest ? digest_of(original) : digest_of(atlas));
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(caused, c.caused) << c.name;
  }
  EXPECT_EQ(load_refusal(original, "A").first,
            "approved_atlas_sha256 must be a lowercase SHA-256 digest");
  // The resource reader's refusal is the cause.
  Json short_vector = original;
  short_vector["profiles"].as_array()[0]["resources"].as_object().erase("ram_bytes");
  try {
    load(short_vector, digest_of(short_vector));
    ADD_FAILURE() << "loaded";
  } catch (const InferenceContractError& error) {
    // Throws the attached error again so that its type can be checked. If none were attached
    // nothing would be thrown, and the expectation would fail.
    EXPECT_THROW(std::rethrow_if_nested(error),
                 compute_inference_adapter::ComputeInferenceAdapterError);
  }
}

// Size is judged once the document is approved and before its entries are, so an approved but
// oversized atlas is refused without building its profiles.
TEST(TaskAtlas, TheBoundsHoldAfterTheApproval) {
  const ExecutionProfileV1::Fields one = catalog_profile();
  Json at_bound = atlas_of({one}, {});
  base::JsonArray& profiles = at_bound["profiles"].as_array();
  for (std::size_t i = 1; i < MAX_SELECTOR_PROFILES; ++i) {
    profiles.push_back(profiles[0]);
    // Each copy gets its own recipe, because equal profiles would be refused as duplicates. The
    // numbered digests begin with zeros and so cannot meet the recipe of the first entry, which is
    // made of fours.
    profiles.back()["recipe_sha256"] = hex_of(i);
  }
  EXPECT_EQ(load(at_bound, digest_of(at_bound)).profiles().size(), MAX_SELECTOR_PROFILES);
  Json over = at_bound;
  over["profiles"].as_array().push_back(over["profiles"].as_array()[0]);
  // The added entry is also a duplicate, but the bound is reported, which shows that the size is
  // checked before the entries are compared.
  EXPECT_EQ(load_refusal(over, digest_of(over)).first, "unbounded task atlas");
  // The same oversized document with the digest of the smaller one: now the approval is the first
  // thing to fail, and the size is not mentioned.
  EXPECT_EQ(load_refusal(over, digest_of(at_bound)).first, "unapproved or unsupported task atlas");

  Json too_much = atlas_of({one}, {evidence_for(one)});
  base::JsonArray& calibrations = too_much["calibrations"].as_array();
  // The copies would be an ambiguous cohort, and again the bound has to speak first.
  calibrations.resize(MAX_SELECTOR_CALIBRATIONS + 1, calibrations[0]);
  EXPECT_EQ(load_refusal(too_much, digest_of(too_much)).first, "unbounded task atlas");
}

}  // namespace
}  // namespace vellox::inference::selection
