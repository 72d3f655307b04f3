/*
 * Checks the sizes of compute batches with overflow-aware arithmetic and reduces them to input and
 * output totals for a frame. A batch is first turned into a geometry by affine, which validates
 * its arguments, or by prediction, which does not; checked then takes the geometries in order and
 * tests them as a group. Failures leave as GeometryError, whose category selects the message. No
 * state is kept between calls.
 */
#include "vellox-razod-agent/src/mlx/native_mlx_resources.hpp"

#include <limits>

namespace vellox_razod_agent::native_mlx_resources {
namespace {

using Category = GeometryError::Category;

const char* text_of(Category category) {
  switch (category) {
    case Category::Geometry:
      return "compute batch geometry is invalid";
    case Category::Length:
      return "compute batch part length is invalid";
    case Category::Limit:
      return "compute batch exceeds a limit";
    case Category::Chain:
      return "compute batch outputs do not form one range";
  }
  return "compute batch is invalid";
}

// Returns true when the product fits, so callers can chain calls with || and stop at the first
// overflow. out must not be relied on after false.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

}  // namespace

GeometryError::GeometryError(Category category)
    : std::runtime_error(text_of(category)), category_(category) {}

NativeMlxBatchGeometry NativeMlxBatchGeometry::affine(
    std::uint64_t output_offset, std::uint64_t row_count, std::uint64_t values_per_row,
    std::uint64_t groups_per_row, std::uint64_t group_size, std::uint8_t parent_bits,
    std::uint8_t child_bits, const std::array<std::uint64_t, 6>& parts) {
  std::uint64_t group_values = 0;
  std::uint64_t values = 0;
  std::uint64_t parent_row_bits = 0;
  std::uint64_t child_row_bits = 0;
  // The order matters: each product is formed before a later term reads it. For 1 row of 32
  // values, 8-bit parents and 4-bit children, the rows have 256 and 128 bits, both multiples of
  // 32. The value limit is reached by 4096 rows of 2048.
  if (row_count < 1 || row_count > 4096 || values_per_row == 0 || groups_per_row == 0 ||
      group_size == 0 || parent_bits < 1 || parent_bits > 8 || child_bits < 1 || child_bits > 8 ||
      !mul(groups_per_row, group_size, group_values) || group_values != values_per_row ||
      !mul(row_count, values_per_row, values) ||
      !mul(values_per_row, parent_bits, parent_row_bits) ||
      !mul(values_per_row, child_bits, child_row_bits) || values > 8388608 ||
      parent_row_bits % 32 != 0 || child_row_bits % 32 != 0) {
    throw GeometryError(Category::Geometry);
  }
  std::uint64_t groups = 0;
  if (!mul(row_count, groups_per_row, groups) ||
      groups > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw GeometryError(Category::Limit);
  }
  const std::uint64_t metadata = 2 * groups;  // groups <= values <= 2^23
  // Rows fill whole 32-bit words, so the division is exact and the + 7 adds nothing. With 32
  // values in one group the parts must be 32, 2, 2, 2, 2 and 32 bytes.
  if (parts[0] != (values * parent_bits + 7) / 8 || parts[1] != metadata || parts[2] != metadata ||
      parts[3] != metadata || parts[4] != metadata || parts[5] != values) {
    throw GeometryError(Category::Length);
  }
  const std::uint64_t output = values * child_bits / 8;
  std::uint64_t padded = 0;
  std::uint64_t input = 0;
  for (const std::uint64_t part : parts) {
    // Without this guard, part + 3 below could wrap to a small number and pass.
    if (part > std::numeric_limits<std::uint64_t>::max() - 3) throw GeometryError(Category::Limit);
    // Parts are rounded up to 4 bytes for the padded sum only: 32, 2, 2, 2, 2, 32 gives 80 padded
    // but 72 as input.
    if (!add(padded, (part + 3) / 4 * 4, padded) || !add(input, part, input)) {
      throw GeometryError(Category::Limit);
    }
  }
  // Computed only to prove that the sum fits in 64 bits; the result is not returned. The example
  // above gives 80 + 32 + 16 + 16 = 144.
  std::uint64_t device = 0;
  if (!add(padded, 32, device) || !add(device, output, device) || !add(device, 16, device)) {
    throw GeometryError(Category::Limit);
  }
  // Eligibility needs child codes that divide a 32-bit word evenly, so widths 1, 2, 4 and 8
  // qualify, while 3 is valid but not eligible.
  return {.output_offset = output_offset,
          .input_bytes = input,
          .output_bytes = output,
          .operation = Operation::Affine,
          .gpu_eligible = 32 % child_bits == 0};
}

// Performs no checks; an odd length is rounded down, 7 giving 3.
NativeMlxBatchGeometry NativeMlxBatchGeometry::prediction(std::uint64_t output_offset,
                                                          std::uint64_t input_bytes) {
  return {.output_offset = output_offset,
          .input_bytes = input_bytes,
          .output_bytes = input_bytes / 2,
          .operation = Operation::Prediction,
          .gpu_eligible = true};
}

NativeMlxFrameBuffers NativeMlxFrameBuffers::checked(
    std::span<const NativeMlxBatchGeometry> geometries) {
  // Has to come first, since geometries[0] is read next.
  if (geometries.empty() || geometries.size() > MAX_FRAME_BATCHES) {
    throw GeometryError(Category::Limit);
  }
  // The first offset may be any value whose end fits. From there a batch must start where the
  // previous one ended: after offset 0 and 16 bytes, 16 passes and 17 is a Chain error.
  std::uint64_t end = 0;
  if (!add(geometries[0].output_offset, geometries[0].output_bytes, end)) {
    throw GeometryError(Category::Chain);
  }
  for (std::size_t i = 1; i < geometries.size(); ++i) {
    if (geometries[i].operation != geometries[0].operation) throw GeometryError(Category::Geometry);
    if (geometries[i].output_offset != end) throw GeometryError(Category::Chain);
    if (!add(end, geometries[i].output_bytes, end)) throw GeometryError(Category::Chain);
  }
  NativeMlxFrameBuffers totals;
  for (const NativeMlxBatchGeometry& geometry : geometries) {
    if (!add(totals.input_bytes, geometry.input_bytes, totals.input_bytes) ||
        !add(totals.output_bytes, geometry.output_bytes, totals.output_bytes)) {
      throw GeometryError(Category::Limit);
    }
  }
  // Limits apply to the frame's sums, so batches that fit singly can fail together; a total equal
  // to the limit passes.
  if (totals.input_bytes > MAX_FRAME_BYTES || totals.output_bytes > MAX_FRAME_BYTES) {
    throw GeometryError(Category::Limit);
  }
  return totals;
}

}  // namespace vellox_razod_agent::native_mlx_resources
