/*
 * Pins down how plan_text_turn picks a context size, output band and placement from a prompt, a
 * device probe and a list of backends, and which public error code comes out when it refuses. The
 * fixture registers one tiny GGUF model and then declares it to be 4 GiB, so the free-memory
 * figures in the tests are weighed against that size. Small helpers build the probe JSON and turn
 * a thrown planning error into a string to compare. The last test needs no model and checks the
 * capacity rules and the prompt estimate directly.
 */
#include "vellox/inference/planning.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::inference::planning {
namespace {

using base::Json;
using base::JsonObject;
namespace fs = std::filesystem;

// The shift starts from a 64-bit one, so products such as 32 * GiB are computed in 64 bits and do
// not overflow int.
constexpr std::int64_t GiB = std::int64_t{1} << 30;
constexpr std::int64_t MiB = std::int64_t{1} << 20;

Json device(const char* kind, std::int64_t free, std::int64_t total) {
  return Json(JsonObject{{"class", Json(kind)},
                         {"memory_free_bytes", Json(free)},
                         {"memory_total_bytes", Json(total)}});
}

Json probe(std::initializer_list<Json> devices) {
  return Json(JsonObject{{"devices", Json(base::JsonArray(devices))}});
}

// Runs the call and gives its public error code, or the marker "<planned>" when nothing is thrown.
// Only AutoPlanningError is caught, so an exception of another type still fails the test instead
// of passing for a code.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const AutoPlanningError& error) {
    return error.public_error();
  }
  return "<planned>";
}

// A registered model whose capsule claims a 4 GiB file and a training context of 32768.
class PlanningTest : public ::testing::Test {
 protected:
  PlanningTest() : root_(base::real_path_strict(dir_.path())) {
    const fs::path model = root_ / "m.gguf";
    base::testing::write_file(model,
                              vellox::testing::gguf_model_file(
                                  {{"general.architecture", std::string("llama")},
                                   {"llama.context_length", std::uint32_t{32768}},
                                   {"tokenizer.chat_template", std::string("{{ messages }}")}},
                                  {{"w", 8, 32, base::Bytes(34, 3)}}));
    registration_ = capsules::detail::register_bundle({model}, {.approved_root = root_,
                                                                .display_name = "M",
                                                                .source_class = "lmstudio",
                                                                .source_identity = "m"});
    // The memory rules read the capsule's declared sizes only.
    registration_.capsule.files.front().bytes = 4 * GiB;
    // The fingerprint is computed from the capsule, so it is taken again after the size above was
    // changed; the stored one would otherwise belong to the capsule as first registered.
    registration_.private_fingerprint = capsules::detail::private_capsule_fingerprint(
        registration_.capsule, registration_.snapshots, registration_.expected_sha256);
  }
  // Must stay declared before root_: members are built in declaration order, and root_ is
  // initialised from this directory's path.
  base::testing::TempDir dir_;
  fs::path root_;
  capsules::RegisteredTextCapsule registration_;
};

TEST_F(PlanningTest, TheWorkedExamplesOfTheMemoryRules) {
  // Ten bytes. Both estimates asserted in these tests fit bytes / 3 rounded up, plus 96: here 4 +
  // 96 = 100.
  const std::string text(3 * 4 - 2, 'a');  // an estimate of 100 tokens
  ASSERT_EQ(estimate_prompt_tokens(text), 100);
  const Json cpu_only = Json(base::JsonArray{Json("cpu")});
  struct Case {
    const char* name;
    Json probe;
    Json backends;
    std::int64_t context;
    const char* band;
    const char* placement;
  };
  // The accelerator rows come in pairs around a limit. For the 4 GiB file, Metal is taken with 12
  // GiB free but not with 10, and CUDA with 9 GiB but not with 8 GiB + 800 MiB. A miss falls back
  // to cpu-v0 with the same context and band. The final row lists only cuda as a backend and still
  // expects the CPU, although 20 GiB are free on the GPU.
  const std::vector<Case> cases = {
      {"roomy CPU", probe({device("cpu", 16 * GiB, 32 * GiB)}), cpu_only, 8192,
       "extended-text-7k-v1", "cpu-v0"},
      {"1024-token cap", probe({device("cpu", 6 * GiB, 8 * GiB)}), cpu_only, 1024,
       "deliberate-long-v0", "cpu-v0"},
      {"Metal fits",
       probe({device("cpu", 16 * GiB, 32 * GiB), device("integrated-gpu", 12 * GiB, 32 * GiB)}),
       Json(base::JsonArray{Json("cpu"), Json("metal")}), 8192, "extended-text-7k-v1",
       "metal-full-v0"},
      {"Metal too small",
       probe({device("cpu", 16 * GiB, 32 * GiB), device("integrated-gpu", 10 * GiB, 32 * GiB)}),
       Json(base::JsonArray{Json("cpu"), Json("metal")}), 8192, "extended-text-7k-v1", "cpu-v0"},
      {"CUDA fits", probe({device("cpu", 16 * GiB, 32 * GiB), device("gpu", 9 * GiB, 24 * GiB)}),
       Json(base::JsonArray{Json("cpu"), Json("cuda")}), 8192, "extended-text-7k-v1",
       "cuda-full-v0"},
      {"CUDA short",
       probe({device("cpu", 16 * GiB, 32 * GiB), device("gpu", 8 * GiB + 800 * MiB, 24 * GiB)}),
       Json(base::JsonArray{Json("cpu"), Json("cuda")}), 8192, "extended-text-7k-v1", "cpu-v0"},
      {"accelerator without CPU",
       probe({device("cpu", 16 * GiB, 32 * GiB), device("gpu", 20 * GiB, 24 * GiB)}),
       Json(base::JsonArray{Json("cuda")}), 8192, "extended-text-7k-v1", "cpu-v0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AutoExecutionPlanV0 plan = plan_text_turn(registration_, text, c.probe, c.backends);
    EXPECT_EQ(plan.context_tokens, c.context);
    EXPECT_EQ(plan.output_reserve_band, c.band);
    EXPECT_EQ(plan.placement_profile, c.placement);
  }
  // Two CPU readings that disagree, a fraction, or too little memory: no plan.
  EXPECT_EQ(code_of([&] {
              plan_text_turn(
                  registration_, text,
                  probe({device("cpu", 16 * GiB, 32 * GiB), device("cpu", 8 * GiB, 32 * GiB)}));
            }),
            "insufficient_memory");
  // Together with the "1024-token cap" row this brackets the smallest CPU plan: 6 GiB free still
  // gives a context of 1024, while 5 GiB + 600 MiB gives no plan at all.
  EXPECT_EQ(code_of([&] {
              plan_text_turn(registration_, text,
                             probe({device("cpu", 5 * GiB + 600 * MiB, 8 * GiB)}));
            }),
            "insufficient_memory");
  EXPECT_EQ(code_of([&] {
              plan_text_turn(registration_, "", probe({device("cpu", 16 * GiB, 32 * GiB)}));
            }),
            "input_too_large");
}

TEST_F(PlanningTest, AnApprovedPlanIsCheckedNeverMovedToAnotherAccelerator) {
  const Json roomy =
      probe({device("cpu", 16 * GiB, 32 * GiB), device("integrated-gpu", 20 * GiB, 32 * GiB)});
  const Json both = Json(base::JsonArray{Json("cpu"), Json("metal"), Json("cuda")});
  // Approved for CUDA, but the probe has no "gpu" device. The expected result is the CPU, even
  // though the integrated GPU has 20 GiB free and metal is among the backends.
  const AutoExecutionPlanV0 approved{4096, 2048, "extended-text-2k-v1", "cuda-full-v0"};
  EXPECT_EQ(plan_text_turn(registration_, "hi", roomy, both, approved).placement_profile, "cpu-v0");
  // The first three plans each spoil one thing: a context of 3000, an output of 1024 under the
  // band that goes with 2048, and an unknown placement name. They are refused as a whole rather
  // than adjusted to the nearest usable plan.
  const struct {
    AutoExecutionPlanV0 plan;
    const char* code;
  } cases[] = {
      {{3000, 2048, "extended-text-2k-v1", "cpu-v0"}, "runtime_unavailable"},
      {{4096, 1024, "extended-text-2k-v1", "cpu-v0"}, "runtime_unavailable"},
      {{4096, 2048, "extended-text-2k-v1", "tpu-v0"}, "runtime_unavailable"},
      {{512, 256, "interactive-medium-v0", "cpu-v0"}, "<planned>"},
      {{512, 256, "interactive-medium-v0", "cpu-v0"}, "<planned>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of([&] { plan_text_turn(registration_, "hi", roomy, both, c.plan); }), c.code);
  }
  // The plan itself is acceptable, as the table above shows, but 3000 bytes are estimated at about
  // 1096 tokens, far beyond its context of 512.
  EXPECT_EQ(code_of([&] {
              plan_text_turn(registration_, std::string(3000, 'x'), roomy, both,
                             AutoExecutionPlanV0{512, 256, "interactive-medium-v0", "cpu-v0"});
            }),
            "input_too_large");
  EXPECT_EQ(approved.to_worker_dict(),
            Json(JsonObject{{"profile", Json("auto-text-v0")},
                            {"context_tokens", Json(4096)},
                            {"output_tokens", Json(2048)},
                            {"output_reserve_band", Json("extended-text-2k-v1")},
                            {"placement_profile", Json("cuda-full-v0")}}));
}

TEST(TextCapacity, ValidPairsAndPromptFit) {
  EXPECT_TRUE(text_capacity_is_valid(Json(512), Json(256)));
  EXPECT_FALSE(text_capacity_is_valid(Json(512), Json(512)));
  // The output may be larger than the context, but not with every context: 16384 goes with 2048
  // and not with 1024.
  EXPECT_TRUE(text_capacity_is_valid(Json(2048), Json(16384)));
  EXPECT_FALSE(text_capacity_is_valid(Json(1024), Json(16384)));
  // Type matters as well as value: a boolean and the float 512.0 are refused, although 512 as an
  // integer is a valid context.
  EXPECT_FALSE(text_capacity_is_valid(Json(true), Json(64)));
  EXPECT_FALSE(text_capacity_is_valid(Json(512.0), Json(64)));
  EXPECT_FALSE(text_capacity_is_valid(Json(8192), Json(8192)));
  // 416 estimated tokens plus 64 and the 32 framing tokens fill 512 exactly.
  const std::string fits(3 * 320 - 2, 'a');
  EXPECT_EQ(estimate_prompt_tokens(fits), 416);
  EXPECT_TRUE(text_profile_fits_prompt(fits, Json(512), Json(64)));
  // Three more bytes raise the estimate by one token, to 417, and 417 + 64 + 32 = 513 no longer
  // fits.
  EXPECT_FALSE(text_profile_fits_prompt(fits + "aaa", Json(512), Json(64)));
  EXPECT_FALSE(text_profile_fits_prompt("", Json(3), Json(64)));
  EXPECT_EQ(preferred_text_buckets("hello"), (std::pair<std::int64_t, std::int64_t>{8192, 7168}));
  EXPECT_EQ(execution_plan_profile(16384), "auto-text-rolling-v1");
}

}  // namespace
}  // namespace vellox::inference::planning
