// The compute helper's arithmetic: MLX affine re-quantization of a parent tensor's packed codes
// plus one signed 8-bit correction per value, and float32 to float16 prediction, on the CPU; the
// batch records both engines take; the GPU executor's interface; the persistent CPU/GPU scheduler.
//
// The kernels are pure functions of their batch and may run on any thread. Every binary32
// operation is rounded on its own (the sources build without fused multiply-add), so results are
// bit-identical to every other engine that follows the same order of operations.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

namespace vellox_razod_agent::mlx_compute {

// The helper's compute failures; their texts travel in error frames.
class MlxComputeError : public std::runtime_error {
 public:
  enum class Kind {
    InvalidGeometry,
    InvalidLength,
    InvalidCorrection,
    InvalidCorrectionAt,
    GpuUnavailable,
    GpuFailure,
    Cancelled,
  };
  explicit MlxComputeError(Kind kind);
  // InvalidCorrectionAt: the failing value's index, its predicted code and its correction.
  MlxComputeError(std::uint32_t index, std::int16_t predicted, std::int16_t correction);

  Kind kind() const noexcept { return kind_; }
  std::uint32_t index() const noexcept { return index_; }
  std::int16_t predicted() const noexcept { return predicted_; }
  std::int16_t correction() const noexcept { return correction_; }
  // The variant's name ("InvalidGeometry", ...), with the fields for InvalidCorrectionAt.
  std::string debug() const;

 private:
  Kind kind_;
  std::uint32_t index_ = 0;
  std::int16_t predicted_ = 0;
  std::int16_t correction_ = 0;
};

enum class ScaleFormat : std::uint8_t { BFloat16 = 1, Float16 = 2 };

// One affine batch as the frame reader hands it over: six parts and the descriptor's values.
struct OwnedMlxAffineBatch {
  base::Bytes parent_weight;
  base::Bytes parent_scales;
  base::Bytes parent_biases;
  base::Bytes child_scales;
  base::Bytes child_biases;
  base::Bytes correction_i8;
  std::uint64_t output_offset = 0;
  std::uint64_t row_count = 0;
  std::uint64_t values_per_row = 0;
  std::uint64_t groups_per_row = 0;
  std::uint64_t group_size = 0;
  std::uint8_t parent_bits = 0;
  std::uint8_t child_bits = 0;
  ScaleFormat scale_format = ScaleFormat::Float16;
};

struct OwnedF32ToF16Batch {
  base::Bytes input;  // little-endian binary32 values
  std::uint64_t output_offset = 0;
};

using OwnedComputeBatch = std::variant<OwnedMlxAffineBatch, OwnedF32ToF16Batch>;

// One batch's result, in the request's batch order.
struct MlxBatchExecution {
  base::Bytes output;
  std::uint64_t output_offset = 0;
  double wall_seconds = 0.0;
  bool gpu = false;
};

inline constexpr std::uint64_t MAX_ROWS_PER_BATCH = 4096;
inline constexpr std::uint64_t MAX_VALUES_PER_BATCH = 8388608;
inline constexpr std::uint64_t F32_F16_MAX_INPUT_BYTES = 2097152;

struct ValidatedBatch {
  std::uint64_t values = 0;
  std::uint64_t output_bytes = 0;
};

// Checks geometry and part lengths; throws MlxComputeError InvalidGeometry or InvalidLength.
ValidatedBatch validate(const OwnedMlxAffineBatch& batch);

// The binary32 value of group `group`'s 16-bit float in `part` (float16 or bfloat16).
float decode_metadata(base::ByteView part, std::uint64_t group, bool float16);

// binary32 bits to binary16 bits, round to nearest with ties to even; NaNs become quiet NaNs that
// keep the top ten fraction bits.
std::uint16_t f32_to_f16_bits(std::uint32_t bits);

// The child's packed codes; throws MlxComputeError (InvalidGeometry, InvalidLength,
// InvalidCorrection). No partial output on failure.
base::Bytes reconstruct_affine_batch_cpu(const OwnedMlxAffineBatch& batch);

// Two output bytes per input value; throws MlxComputeError InvalidLength.
base::Bytes predict_f32_to_f16_batch_cpu(const OwnedF32ToF16Batch& batch);

// Monotonic seconds, as the helper reports batch times.
double monotonic_seconds();

// ---- GPU executor -----------------------------------------------------------------------------

struct GpuAdapterInfo {
  std::string name;     // as the adapter reports it
  std::string backend;  // the graphics back-end's name, lower case ("metal")
};

// Runs the two operations on the machine's GPU, one batch at a time on the calling thread. Used
// by one thread at a time; each call blocks until the batch is read back or fails.
class GpuMlxExecutor {
 public:
  virtual ~GpuMlxExecutor() = default;
  virtual const GpuAdapterInfo& info() const = 0;
  // Throws MlxComputeError: InvalidGeometry (also for a child width that does not divide 32),
  // InvalidLength, InvalidCorrectionAt, GpuFailure.
  virtual base::Bytes reconstruct(const OwnedMlxAffineBatch& batch) = 0;
  virtual base::Bytes predict_f32_to_f16(const OwnedF32ToF16Batch& batch) = 0;
};

// Opens the GPU executor: adapter, device and both compute pipelines. Throws MlxComputeError
// GpuUnavailable when there is no adapter or device; this build has no GPU compute interface, so
// it always does.
std::unique_ptr<GpuMlxExecutor> open_gpu_executor();

// Whether the GPU kernels take an affine batch with this child width (codes never cross a word).
inline bool gpu_eligible_child_bits(unsigned child_bits) {
  return child_bits == 1 || child_bits == 2 || child_bits == 4 || child_bits == 8;
}

// ---- Persistent CPU/GPU scheduler ------------------------------------------------------------

// One GPU thread holding the executor and 1 to 64 CPU worker threads, created once and serving
// every request. Each request's batches are shared between them by the throughput measured on
// earlier batches; affine batches the GPU cannot take go to the workers. Used from one thread.
// Destruction stops and joins every thread.
class PersistentScheduler {
 public:
  // Throws MlxComputeError InvalidGeometry for a worker count outside 1 to 64, GpuFailure when a
  // thread cannot be started (those already started are stopped and joined).
  PersistentScheduler(std::unique_ptr<GpuMlxExecutor> gpu, unsigned cpu_workers);
  ~PersistentScheduler();
  PersistentScheduler(const PersistentScheduler&) = delete;
  PersistentScheduler& operator=(const PersistentScheduler&) = delete;

  // Results in request order. Throws the first batch error for the whole request; after any
  // failure every later request throws Cancelled.
  std::vector<MlxBatchExecution> execute(std::vector<OwnedComputeBatch> batches);
  std::vector<MlxBatchExecution> execute(std::vector<OwnedMlxAffineBatch> batches);
  std::vector<MlxBatchExecution> predict_f32_to_f16(std::vector<OwnedF32ToF16Batch> batches);

  struct Rates {
    double affine_cpu = 0, affine_gpu = 0, prediction_cpu = 0, prediction_gpu = 0;
  };
  Rates rates() const { return rates_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Rates rates_;
  bool usable_ = true;
};

}  // namespace vellox_razod_agent::mlx_compute
