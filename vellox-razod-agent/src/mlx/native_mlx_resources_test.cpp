/*
 * Checks hand-computed sizes and compares the category of the error thrown, so the tests don't
 * depend on message text. Single batches come from the affine and prediction factories, and lists
 * of them go through the frame check, some with one field overwritten to reach a single rule.
 */
#include "vellox-razod-agent/src/mlx/native_mlx_resources.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vellox_razod_agent::native_mlx_resources {
namespace {

using Category = GeometryError::Category;

// Success becomes nullopt, so accepted and refused frames are compared in the same way.
std::optional<Category> fault(const std::vector<NativeMlxBatchGeometry>& geometries) {
  try {
    NativeMlxFrameBuffers::checked(geometries);
  } catch (const GeometryError& error) {
    return error.category();
  }
  return std::nullopt;
}

TEST(NativeMlxResources, BatchGeometryCategories) {
  // The parts sum to 32+2+2+2+2+32 = 72 input bytes, and the output is 1 x 32 x 4 / 8 = 16.
  const std::array<std::uint64_t, 6> parts = {32, 2, 2, 2, 2, 32};
  const NativeMlxBatchGeometry ok = NativeMlxBatchGeometry::affine(0, 1, 32, 1, 32, 8, 4, parts);
  EXPECT_EQ(ok.input_bytes, 72u);
  EXPECT_EQ(ok.output_bytes, 16u);
  EXPECT_TRUE(ok.gpu_eligible);
  // 3 does not divide 32, yet the batch is still accepted.
  EXPECT_FALSE(NativeMlxBatchGeometry::affine(0, 1, 32, 1, 32, 8, 3, parts).gpu_eligible);
  auto category = [](auto body) -> std::optional<Category> {
    try {
      body();
    } catch (const GeometryError& error) {
      return error.category();
    }
    return std::nullopt;
  };
  EXPECT_EQ(category([&] { NativeMlxBatchGeometry::affine(0, 1, 32, 1, 32, 9, 4, parts); }),
            Category::Geometry);
  EXPECT_EQ(category([&] {
              NativeMlxBatchGeometry::affine(0, 1, 32, 1, 32, 8, 4, {33, 2, 2, 2, 2, 32});
            }),
            Category::Length);
}

TEST(NativeMlxResources, FrameChecks) {
  const NativeMlxBatchGeometry a = NativeMlxBatchGeometry::prediction(0, 8);
  // Batch a yields 8 / 2 = 4 bytes from offset 0, so the next one must start at 4; 5 leaves a gap.
  NativeMlxBatchGeometry b = NativeMlxBatchGeometry::prediction(4, 8);
  EXPECT_EQ(fault({a, b}), std::nullopt);
  EXPECT_EQ(NativeMlxFrameBuffers::checked(std::vector{a, b}).output_bytes, 8u);
  NativeMlxBatchGeometry gap = NativeMlxBatchGeometry::prediction(5, 8);
  EXPECT_EQ(fault({a, gap}), Category::Chain);
  NativeMlxBatchGeometry other = b;
  // The offset still continues a, so only the operation differs.
  other.operation = Operation::Affine;
  EXPECT_EQ(fault({a, other}), Category::Geometry);
  EXPECT_EQ(fault({}), Category::Limit);
  EXPECT_EQ(
      fault(std::vector<NativeMlxBatchGeometry>(65, NativeMlxBatchGeometry::prediction(0, 0))),
      Category::Limit);
  NativeMlxBatchGeometry big = NativeMlxBatchGeometry::prediction(0, 0);
  // One byte above 64 MiB.
  big.output_bytes = 67108865;
  EXPECT_EQ(fault({big}), Category::Limit);
  NativeMlxBatchGeometry wraps = NativeMlxBatchGeometry::prediction(~0ull, 8);
  EXPECT_EQ(fault({wraps}), Category::Chain);
}

}  // namespace
}  // namespace vellox_razod_agent::native_mlx_resources
