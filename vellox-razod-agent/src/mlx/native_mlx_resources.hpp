// The geometry checks of compute batches that the frame reader runs before any payload is read:
// one batch's sizes, and a frame's batch chain and totals.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace vellox_razod_agent::native_mlx_resources {

inline constexpr std::uint64_t MAX_FRAME_BYTES = 67108864;
inline constexpr std::size_t MAX_FRAME_BATCHES = 64;

enum class Operation { Affine, Prediction };

class GeometryError : public std::runtime_error {
 public:
  enum class Category { Geometry, Length, Limit, Chain };
  explicit GeometryError(Category category);
  Category category() const noexcept { return category_; }

 private:
  Category category_;
};

struct NativeMlxBatchGeometry {
  std::uint64_t output_offset = 0;
  std::uint64_t input_bytes = 0;   // affine: the six parts; prediction: the input
  std::uint64_t output_bytes = 0;  // affine: R x V x child bits / 8; prediction: input / 2
  Operation operation = Operation::Affine;
  bool gpu_eligible = false;  // affine: the child width divides 32; prediction: always

  // The parts in wire order: parent weight, parent scales, parent biases, child scales, child
  // biases, corrections. Throws GeometryError (Geometry, Limit or Length).
  static NativeMlxBatchGeometry affine(std::uint64_t output_offset, std::uint64_t row_count,
                                       std::uint64_t values_per_row, std::uint64_t groups_per_row,
                                       std::uint64_t group_size, std::uint8_t parent_bits,
                                       std::uint8_t child_bits,
                                       const std::array<std::uint64_t, 6>& part_lengths);
  // For an input length already checked by the caller.
  static NativeMlxBatchGeometry prediction(std::uint64_t output_offset, std::uint64_t input_bytes);
};

struct NativeMlxFrameBuffers {
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;

  // The frame's totals. Throws GeometryError: Limit (no batch, more than 64, a total above 64 MiB
  // or overflowing), Geometry (mixed operations), Chain (an output range that does not continue
  // the previous one, or an overflowing end).
  static NativeMlxFrameBuffers checked(std::span<const NativeMlxBatchGeometry> geometries);
};

}  // namespace vellox_razod_agent::native_mlx_resources
