/*
 * Runs the scheduler with a fake GPU executor that computes on the CPU, counts its calls and can
 * be slowed down. Affine batches come from a reference generator that also supplies the expected
 * bytes, so outputs can be compared exactly. The gpu flag of each result and the call counter show
 * which engine did the work. The cases cover routing by child width, the first hand-outs, refusal
 * after a failure, the worker limits and opening the real executor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vellox-razod-agent/src/mlx/mlx_compute/mlx_compute.hpp"
#include "vellox/creation/testing/mlx_affine_reference.hpp"

namespace vellox_razod_agent::mlx_compute {
namespace {

namespace ref = vellox::testing::mlx_reference;
using Kind = MlxComputeError::Kind;

// A GPU stand-in with the GPU kernels' limits: it refuses children whose codes cross words and
// computes the rest with the CPU kernels, after an optional delay.
class FakeGpu : public GpuMlxExecutor {
 public:
  // The counter is raised on the GPU thread and read by the test, so it is atomic. It must outlive
  // the scheduler, which is why tests declare it first.
  explicit FakeGpu(std::chrono::milliseconds delay, std::atomic<int>* calls)
      : delay_(delay), calls_(calls) {}
  const GpuAdapterInfo& info() const override { return info_; }
  base::Bytes reconstruct(const OwnedMlxAffineBatch& batch) override {
    ++*calls_;
    validate(batch);
    if (!gpu_eligible_child_bits(batch.child_bits)) throw MlxComputeError(Kind::InvalidGeometry);
    // The sleep falls inside the time the scheduler measures, so a delay also lowers the GPU rate.
    std::this_thread::sleep_for(delay_);
    return reconstruct_affine_batch_cpu(batch);
  }
  base::Bytes predict_f32_to_f16(const OwnedF32ToF16Batch& batch) override {
    ++*calls_;
    std::this_thread::sleep_for(delay_);
    return predict_f32_to_f16_batch_cpu(batch);
  }

 private:
  GpuAdapterInfo info_{"fake", "none"};
  std::chrono::milliseconds delay_;
  std::atomic<int>* calls_;
};

// Builds count batches of 4 rows with 64 values each, in 2 groups of 32. The seed is 100 plus the
// index, so every run sees the same data.
std::vector<OwnedMlxAffineBatch> batches(unsigned child_bits, std::size_t count,
                                         std::vector<base::Bytes>* expected) {
  std::vector<OwnedMlxAffineBatch> out;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ref::RandomBatch r =
        ref::random_batch(static_cast<std::uint32_t>(100 + i), 8, child_bits, 4, 2, 32, "F16");
    OwnedMlxAffineBatch b;
    b.parent_weight = r.parent_weight;
    b.parent_scales = r.parent_scales;
    b.parent_biases = r.parent_biases;
    b.child_scales = r.child_scales;
    b.child_biases = r.child_biases;
    // Keeps the low eight bits, the two's complement form: -3 becomes 0xFD.
    for (const std::int16_t c : r.correction)
      b.correction_i8.push_back(static_cast<std::uint8_t>(c));
    b.output_offset = offset;
    b.row_count = 4;
    b.values_per_row = 64;
    b.groups_per_row = 2;
    b.group_size = 32;
    b.parent_bits = 8;
    b.child_bits = static_cast<std::uint8_t>(child_bits);
    // Offsets are running sums of the expected sizes, as if the outputs lay end to end.
    offset += r.expected.size();
    if (expected) expected->push_back(r.expected);
    out.push_back(std::move(b));
  }
  return out;
}

TEST(PersistentScheduler, ChildrenTheGpuCannotTakeRunOnTheWorkers) {
  std::atomic<int> gpu_calls = 0;
  PersistentScheduler scheduler(std::make_unique<FakeGpu>(std::chrono::milliseconds(0), &gpu_calls),
                                3);
  // These widths do not divide 32, so a code can cross a word boundary and the batches go to the
  // CPU queue.
  for (const unsigned bits : {3u, 5u, 6u, 7u}) {
    std::vector<base::Bytes> expected;
    const std::vector<MlxBatchExecution> results = scheduler.execute(batches(bits, 9, &expected));
    ASSERT_EQ(results.size(), 9u);
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].output, expected[i]) << bits;
      EXPECT_FALSE(results[i].gpu);
    }
  }
  EXPECT_EQ(gpu_calls, 0);
  std::vector<base::Bytes> expected;
  const std::vector<MlxBatchExecution> four_bit = scheduler.execute(batches(4, 6, &expected));
  for (std::size_t i = 0; i < four_bit.size(); ++i) EXPECT_EQ(four_bit[i].output, expected[i]);
  // At least one call is certain, because the first shared batch goes to the GPU before any worker
  // is served.
  EXPECT_GT(gpu_calls, 0);
}

TEST(PersistentScheduler, FirstRequestKeepsTheGpuBusyAndOneWorkerBeside) {
  std::atomic<int> gpu_calls = 0;
  // The 30 ms delay keeps the GPU on batch 0 while worker 0 finishes batch 1. The GPU rate is
  // still unknown then, so batch 2 waits for the GPU.
  PersistentScheduler scheduler(
      std::make_unique<FakeGpu>(std::chrono::milliseconds(30), &gpu_calls), 4);
  const std::vector<MlxBatchExecution> results = scheduler.execute(batches(4, 3, nullptr));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].gpu);
  EXPECT_FALSE(results[1].gpu);
  EXPECT_TRUE(results[2].gpu);  // workers get no second batch while a rate is unknown
  EXPECT_EQ(results[1].output_offset, results[0].output.size());
  // The GPU takes the only batch, which leaves nothing for the workers, whatever the rates are.
  const std::vector<MlxBatchExecution> single = scheduler.execute(batches(4, 1, nullptr));
  EXPECT_TRUE(single[0].gpu);
  EXPECT_GT(scheduler.rates().affine_gpu, 0.0);
  EXPECT_GT(scheduler.rates().affine_cpu, 0.0);
  // Affine requests leave the prediction rates untouched.
  EXPECT_EQ(scheduler.rates().prediction_cpu, 0.0);
}

TEST(PersistentScheduler, AFailedRequestMakesItUnusable) {
  std::atomic<int> gpu_calls = 0;
  PersistentScheduler scheduler(std::make_unique<FakeGpu>(std::chrono::milliseconds(0), &gpu_calls),
                                2);
  std::vector<OwnedMlxAffineBatch> bad = batches(4, 2, nullptr);
  // A 4-bit code is at most 15, and 15 - 128 is -113, so the batch fails whatever code was
  // predicted.
  bad[1].correction_i8[0] = 0x80;  // -128 takes any code below 0
  bad[1].correction_i8[1] = 0x80;
  try {
    scheduler.execute(std::move(bad));
    ADD_FAILURE();
  } catch (const MlxComputeError& error) {
    EXPECT_EQ(error.kind(), Kind::InvalidCorrection);
  }
  try {
    scheduler.execute(batches(4, 1, nullptr));
    ADD_FAILURE();
  } catch (const MlxComputeError& error) {
    EXPECT_EQ(error.kind(), Kind::Cancelled);
  }
  // An empty request returns before the usable check, so it still succeeds.
  EXPECT_TRUE(scheduler.execute(std::vector<OwnedMlxAffineBatch>{}).empty());
}

TEST(PersistentScheduler, WorkerCountBounds) {
  std::atomic<int> calls = 0;
  // The counts just outside the allowed range of 1 to 64; the upper limit itself is used below.
  for (const unsigned count : {0u, 65u}) {
    try {
      PersistentScheduler(std::make_unique<FakeGpu>(std::chrono::milliseconds(0), &calls), count);
      ADD_FAILURE();
    } catch (const MlxComputeError& error) {
      EXPECT_EQ(error.kind(), Kind::InvalidGeometry);
    }
  }
  PersistentScheduler many(std::make_unique<FakeGpu>(std::chrono::milliseconds(0), &calls), 64);
  std::vector<OwnedF32ToF16Batch> inputs(3);
  std::uint64_t offset = 0;
  for (OwnedF32ToF16Batch& b : inputs) {
    // 16 zero bytes are four binary32 values, which become 8 output bytes, hence the offsets 0, 8
    // and 16.
    b.input.assign(16, 0);
    b.output_offset = offset;
    offset += 8;
  }
  EXPECT_EQ(many.predict_f32_to_f16(std::move(inputs)).size(), 3u);
}

TEST(GpuExecutor, ThisBuildHasNoAdapter) {
  try {
    open_gpu_executor();
    ADD_FAILURE();
  } catch (const MlxComputeError& error) {
    EXPECT_EQ(error.kind(), Kind::GpuUnavailable);
    EXPECT_STREQ(error.what(), "mlx GPU accelerator is unavailable");
  }
}

}  // namespace
}  // namespace vellox_razod_agent::mlx_compute
