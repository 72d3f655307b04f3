/*
 * Drives the engine choice through its public entry points, steered by environment variables and
 * backed by a real or a fake helper process. The choice is cached for the whole process, so the
 * fixture runs the close-all pass before and after its tests, and within a test a new setting
 * counts only after such a pass, a failed choice or a fallback. Process ids show whether a helper
 * was kept or replaced. The exit hook is tested in a child process, since the check has to end the
 * process it runs in.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing/environment.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/creation/mlx_accelerator/internal.hpp"
#include "vellox/creation/testing/mlx_affine_reference.hpp"

namespace vellox::mlx_accelerator {
namespace {

namespace ref = vellox::testing::mlx_reference;
using base::testing::ScopedEnvironment;

// Both strings stay empty when nothing was thrown; `cause` alone stays empty when the exception
// carries no nested one.
struct Failure {
  std::string text;
  std::string cause;
};

Failure failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    Failure out{error.what(), ""};
    try {
      // Does nothing for an exception without a nested one, so control then goes on to the return
      // below.
      std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
      out.cause = cause.what();
    }
    return out;
  }
  return {};
}

// One dtype fills all four dtype fields, which the native engine requires. Tests that want a mixed
// request or a cancel callback change the result afterwards.
AffineCodesRequest request_of(const ref::RandomBatch& b) {
  const std::string& d = b.inputs.parent_scale_dtype;
  return {.parent_weight = b.parent_weight,
          .parent_scales = b.parent_scales,
          .parent_biases = b.parent_biases,
          .child_scales = b.child_scales,
          .child_biases = b.child_biases,
          .correction = b.correction,
          .parent_bits = b.inputs.parent_bits,
          .child_bits = b.inputs.child_bits,
          .values_per_row = b.inputs.values_per_row,
          .groups_per_row = b.inputs.groups_per_row,
          .group_size = b.inputs.group_size,
          .batch_rows = b.inputs.batch_rows,
          .parent_scale_dtype = d,
          .parent_bias_dtype = d,
          .child_scale_dtype = d,
          .child_bias_dtype = d,
          .cancel = {}};
}

class AcceleratorSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_accelerator_for_tests(); }
  // Runs before env_ is destroyed, so helpers are closed while the test's own settings still
  // apply.
  void TearDown() override { reset_accelerator_for_tests(); }
  ScopedEnvironment env_;
};

TEST_F(AcceleratorSelectionTest, RequestedEnginesWithoutAHelper) {
  env_.set(NATIVE_HELPER_ENVIRONMENT, "/nonexistent/vellox-mlx-compute-helper");
  env_.set(ACCELERATOR_ENVIRONMENT, std::nullopt);
  EXPECT_EQ(accelerator_name(), "cpu");  // auto, no helper, no tensor library
  EXPECT_FALSE(accelerator_telemetry());
  const ref::RandomBatch b = ref::random_batch(1, 8, 4, 2, 1, 32, "F16");
  // An empty optional is how these entry points tell the caller to compute the result itself;
  // under "cpu" both do so.
  EXPECT_FALSE(reconstruct_affine_codes(request_of(b)));
  EXPECT_FALSE(predict_f32_to_f16(base::Bytes(8)));
  // A helper that appears later changes nothing until the close-all pass.
  env_.set(NATIVE_HELPER_ENVIRONMENT, VELLOX_MLX_HELPER);
  env_.set(NATIVE_BACKEND_ENVIRONMENT, "cpu");
  EXPECT_EQ(accelerator_name(), "cpu");
  reset_accelerator_for_tests();
  EXPECT_EQ(accelerator_name(), "native");
  // Drops the cached "native" choice, which would otherwise answer each row of the table below.
  reset_accelerator_for_tests();

  env_.set(NATIVE_HELPER_ENVIRONMENT, "/nonexistent/helper");
  const struct {
    std::optional<std::string> requested;
    std::string text;
    std::string cause;
  } cases[] = {
      {"", "MLX reconstruction accelerator must be auto, cpu, native, mps or cuda", ""},
      {"tpu", "MLX reconstruction accelerator must be auto, cpu, native, mps or cuda", ""},
      {"native", "requested native MLX accelerator is unavailable", ""},
      {"cuda", "requested MLX cuda accelerator is unavailable",
       "no GPU tensor library is part of this build"},
      {"mps", "requested MLX mps accelerator is unavailable",
       "no GPU tensor library is part of this build"},
      {" CPU\t", "", ""},
  };
  // No pass is needed between the rows, because a choice that throws is not cached. The one row
  // that succeeds, " CPU\t", has to stay last, or its cached choice would answer the rows after
  // it. The "native" row has no cause, since the helper was not found rather than failing to
  // start.
  for (const auto& c : cases) {
    env_.set(ACCELERATOR_ENVIRONMENT, c.requested);
    const Failure got = failure_of([] { accelerator_name(); });
    EXPECT_EQ(got.text, c.text) << *c.requested;
    EXPECT_EQ(got.cause, c.cause) << *c.requested;
  }
  // A failed choice is not cached: once the setting is sound the next request succeeds.
  reset_accelerator_for_tests();
  env_.set(ACCELERATOR_ENVIRONMENT, "bogus");
  EXPECT_THROW(accelerator_name(), errors::VelloxError);
  // Shows the difference from accelerator_name above: the same bad setting throws there and gives
  // an empty result here.
  EXPECT_FALSE(predict_f32_to_f16(base::Bytes(8)));  // prediction falls back instead
  env_.set(ACCELERATOR_ENVIRONMENT, "cpu");
  EXPECT_EQ(accelerator_name(), "cpu");
}

TEST_F(AcceleratorSelectionTest, HelperSearch) {
  base::testing::TempDir dir;
  const std::filesystem::path plain = dir.path() / "not-executable";
  std::ofstream(plain) << "x";
  // Three ways to be unusable: a directory, a regular file without the execute bit, and a path
  // that does not exist.
  for (const std::string& candidate :
       {dir.path().string(), plain.string(), std::string("/nonexistent")}) {
    env_.set(NATIVE_HELPER_ENVIRONMENT, candidate);
    EXPECT_FALSE(find_native_helper()) << candidate;  // no helper beside the test either
  }
  const std::filesystem::path link = dir.path() / "link";
  std::filesystem::create_symlink(VELLOX_MLX_HELPER, link);
  env_.set(NATIVE_HELPER_ENVIRONMENT, link.string());
  // The search answers with the link's target, so the comparison is against the canonical path.
  EXPECT_EQ(find_native_helper(), std::filesystem::canonical(VELLOX_MLX_HELPER));
  // HOME now points at the temporary directory, so "~/link" leads to the same link as the absolute
  // path did.
  env_.set("HOME", dir.path().string());
  env_.set(NATIVE_HELPER_ENVIRONMENT, "~/link");
  EXPECT_EQ(find_native_helper(), std::filesystem::canonical(VELLOX_MLX_HELPER));
}

TEST_F(AcceleratorSelectionTest, FailingHelperStarts) {
  env_.set(NATIVE_HELPER_ENVIRONMENT, VELLOX_FAKE_MLX_HELPER);
  env_.set("VELLOX_FAKE_MLX_MODE", "exit");
  env_.set(ACCELERATOR_ENVIRONMENT, "native");
  Failure got = failure_of([] { accelerator_name(); });
  EXPECT_EQ(got.text, "requested native MLX accelerator is unavailable");
  // The outer message names the refused request, and the reason why the start failed is kept as
  // the nested exception.
  EXPECT_EQ(got.cause, "native MLX helper response is truncated");
  env_.set(ACCELERATOR_ENVIRONMENT, "auto");
  // The failed "native" choice was not cached, so no pass is needed before this call. The "cpu" it
  // yields is cached, hence the pass that follows.
  EXPECT_EQ(accelerator_name(), "cpu");
  reset_accelerator_for_tests();
  env_.set("VELLOX_FAKE_MLX_MODE", std::nullopt);
  env_.set(NATIVE_BACKEND_ENVIRONMENT, "turbo");
  // The helper file is usable here, so the backend name does get checked; under "auto" its refusal
  // leads to "cpu" instead of an error.
  EXPECT_EQ(accelerator_name(), "cpu");
  reset_accelerator_for_tests();
  env_.set(ACCELERATOR_ENVIRONMENT, "native");
  got = failure_of([] { accelerator_name(); });
  EXPECT_EQ(got.text, "requested native MLX accelerator is unavailable");
  EXPECT_EQ(got.cause, "native MLX backend must be hybrid, cpu or gpu");
  // Trimmed and lowered to "hybrid". The preceding choice threw and left nothing cached, so this
  // one is made afresh.
  env_.set(NATIVE_BACKEND_ENVIRONMENT, "HYBRID ");
  EXPECT_EQ(accelerator_name(), "native");
  // The cached choice ignores later settings.
  env_.set(ACCELERATOR_ENVIRONMENT, "cpu");
  EXPECT_EQ(accelerator_name(), "native");
}

TEST_F(AcceleratorSelectionTest, NativeEngineThroughTheRealHelper) {
  env_.set(NATIVE_HELPER_ENVIRONMENT, VELLOX_MLX_HELPER);
  env_.set(NATIVE_BACKEND_ENVIRONMENT, "cpu");
  env_.set(ACCELERATOR_ENVIRONMENT, " NATIVE ");
  const AcceleratorChoice choice = accelerator();
  ASSERT_EQ(choice.name, "native");
  const ref::RandomBatch b = ref::random_batch(5, 6, 3, 9, 2, 32, "BF16");
  EXPECT_EQ(reconstruct_affine_codes(request_of(b)), b.expected);
  const std::optional<AcceleratorTelemetry> telemetry = accelerator_telemetry();
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->output_bytes, b.expected.size());
  // Only the part of the JSON before the throughput figure is compared, because that figure
  // depends on timing.
  const std::string head = R"({"engine":"cpu","operation":"mlx-affine","output_bytes":)" +
                           std::to_string(b.expected.size()) + R"(,"throughput_bytes_per_second":)";
  EXPECT_EQ(write_json(telemetry->to_json()).substr(0, head.size()), head);
  AffineCodesRequest mixed = request_of(b);
  mixed.child_scale_dtype = "F16";
  // Different dtypes are not an engine failure: even under "native" the result is just empty, and
  // the engine stays open for the next request.
  EXPECT_FALSE(reconstruct_affine_codes(mixed));
  // Under "native" a failure of the engine reaches the caller.
  ref::RandomBatch invalid = b;
  invalid.correction[0] = -128;
  const Failure got = failure_of([&] { reconstruct_affine_codes(request_of(invalid)); });
  EXPECT_EQ(got.text,
            "native compute helper rejected the batch: mlx accelerator correction "
            "reconstructs an invalid code");
  // The rejected batch closed the client, but under "native" no close-all pass follows. The cached
  // choice still holds the closed client, and a valid request fails on it.
  EXPECT_EQ(failure_of([&] { reconstruct_affine_codes(request_of(b)); }).text,
            "native MLX helper is closed");
  // A cancel callback's own exception reaches the caller as itself.
  AffineCodesRequest cancelled = request_of(b);
  // The client is closed by now, yet the callback's exception is what arrives, because cancel is
  // polled before the client is used.
  cancelled.cancel = [] { throw std::out_of_range("stop here"); };
  EXPECT_THROW(reconstruct_affine_codes(cancelled), std::out_of_range);
}

// Under "auto", a failed native engine is closed and the caller computes the result itself; the
// next request starts a new helper instead of failing on the closed one.
TEST_F(AcceleratorSelectionTest, AutoFallsBackAndChoosesAgainAfterANativeFailure) {
  env_.set(NATIVE_HELPER_ENVIRONMENT, VELLOX_MLX_HELPER);
  env_.set(NATIVE_BACKEND_ENVIRONMENT, "cpu");
  env_.set(ACCELERATOR_ENVIRONMENT, "auto");
  const ref::RandomBatch b = ref::random_batch(6, 8, 2, 4, 1, 64, "F16");
  ref::RandomBatch invalid = b;
  invalid.correction[1] = 100;
  const pid_t first = accelerator().native->pid();
  // The failure runs the close-all pass, so the valid request after it chooses again and starts a
  // second helper. The different process id below confirms that.
  EXPECT_FALSE(reconstruct_affine_codes(request_of(invalid)));
  EXPECT_EQ(reconstruct_affine_codes(request_of(b)), b.expected);
  EXPECT_NE(accelerator().native->pid(), first);

  const base::Bytes input(16, 0);
  // Sixteen zero bytes are four F32 zeros, which become four F16 zeros in eight bytes.
  EXPECT_EQ(predict_f32_to_f16(input), base::Bytes(8, 0));
  // Six bytes are no whole number of four-byte values. This failure also closes the engine, so the
  // next prediction has to start another helper.
  EXPECT_FALSE(predict_f32_to_f16(base::Bytes(6)));  // an input error still falls back
  EXPECT_EQ(predict_f32_to_f16(input), base::Bytes(8, 0));
  int calls = 0;
  // The callback throws on its first call only. Had that exception been swallowed as an engine
  // failure, no later poll would raise it again and the check would fail.
  EXPECT_THROW(predict_f32_to_f16(input,
                                  [&] {
                                    if (++calls == 1) throw std::logic_error("cancelled");
                                  }),
               std::logic_error);
}

// A cancel callback that fires while the helper computes: the caller gets its own exception, the
// helper is stopped, and the closed client is replaced once a later request has fallen back.
TEST_F(AcceleratorSelectionTest, CancellationDuringAnExchange) {
  env_.set(NATIVE_HELPER_ENVIRONMENT, VELLOX_FAKE_MLX_HELPER);
  env_.set(NATIVE_BACKEND_ENVIRONMENT, "cpu");
  env_.set(ACCELERATOR_ENVIRONMENT, "auto");
  env_.set("VELLOX_FAKE_MLX_RESPONSE", "stall");
  const ref::RandomBatch b = ref::random_batch(7, 8, 4, 2, 1, 32, "F16");
  AffineCodesRequest request = request_of(b);
  int checks = 0;
  // The first five polls pass and the sixth throws, so the request is under way before it is
  // stopped. The fake helper's "stall" setting keeps an answer from ending the exchange first.
  request.cancel = [&] {
    if (++checks > 5) throw std::domain_error("user stopped");
  };
  const pid_t first = accelerator().native->pid();
  EXPECT_THROW(reconstruct_affine_codes(request), std::domain_error);
  // A cancellation does not run the close-all pass, so the cached choice still refers to the
  // client that the cancellation closed.
  EXPECT_EQ(accelerator().native->pid(), -1);             // closed, its helper reaped
  EXPECT_FALSE(reconstruct_affine_codes(request_of(b)));  // the closed client falls back
  // Set before the next request, which starts the replacement helper. The request before it ran
  // the close-all pass when it fell back.
  env_.set("VELLOX_FAKE_MLX_RESPONSE", "zeros");
  EXPECT_TRUE(reconstruct_affine_codes(request_of(b)));
  EXPECT_NE(accelerator().native->pid(), first);
}

}  // namespace
}  // namespace vellox::mlx_accelerator

namespace vellox::mlx_accelerator {
namespace {

// At exit the hook stops every helper and joins the IO thread of an exchange still waiting for
// the helper's answer; nothing is left blocked in a pipe read while the process ends.
TEST(AcceleratorExitHook, StopsHelpersAndJoinsTheirThreads) {
  // In this style the child runs the test binary anew instead of going on from a fork of this
  // process, so threads and cached state of earlier tests are not carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 means that the request never polled its callback. The pattern demands empty
  // standard error, so a message printed by the exit hook fails the test even with code 0. The
  // thread object is placed in raw storage because destroying a std::thread that is still joinable
  // calls std::terminate.
  EXPECT_EXIT(
      {
        ::setenv(NATIVE_HELPER_ENVIRONMENT, VELLOX_FAKE_MLX_HELPER, 1);
        ::setenv("VELLOX_FAKE_MLX_RESPONSE", "stall", 1);
        ::setenv(ACCELERATOR_ENVIRONMENT, "native", 1);
        ::setenv(NATIVE_BACKEND_ENVIRONMENT, "cpu", 1);
        static const ref::RandomBatch batch = ref::random_batch(1, 8, 4, 2, 1, 32, "F16");
        static std::atomic<bool> waiting = false;
        // Held in static storage and never destroyed: the process ends under it.
        alignas(std::thread) static unsigned char storage[sizeof(std::thread)];
        new (storage) std::thread([] {
          // The hook closes the client under this request, which then fails. An exception that
          // left the thread function would end the process through std::terminate instead of with
          // code 0.
          try {
            AffineCodesRequest request = request_of(batch);
            // The first poll may still belong to the engine choice, so the flag only says that the
            // request has begun. The 300 ms pause that follows gives it time to reach the wait for
            // the answer.
            request.cancel = [] { waiting = true; };
            reconstruct_affine_codes(request);
          } catch (...) {
          }
        });
        if (!base::testing::eventually([] { return waiting.load(); })) std::_Exit(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace vellox::mlx_accelerator
