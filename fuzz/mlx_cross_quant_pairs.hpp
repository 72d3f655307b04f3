// The small child/parent pairs of MLX folders that the cross-quant target and its seed maker share:
// the target writes the parents once per process, the seed maker writes both and encodes the child,
// so that the seeds' parent tree digests match the folders the target restores against.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>

#include "vellox/models/testing/mlx_fixtures.hpp"

namespace fuzz::mlx_cross_quant_pairs {

struct Pair {
  vellox::testing::MlxModelOptions parent;
  vellox::testing::MlxModelOptions child;
};

// 8 -> 4 bits over BF16 metadata in two child shards, 8 -> 3 bits and 6 -> 2 bits over F16, so
// that the generic code unpacking and both half-float forms are reached.
inline const std::array<Pair, 3>& pairs() {
  static const std::array<Pair, 3> all{{
      {{.bits = 8, .group_size = 64, .layers = 2, .rows = 4, .cols = 128, .shards = 1},
       {.bits = 4,
        .group_size = 64,
        .layers = 2,
        .rows = 4,
        .cols = 128,
        .shards = 2,
        .bias_offset = 0.5f}},
      {{.bits = 8,
        .group_size = 32,
        .layers = 1,
        .rows = 3,
        .cols = 128,
        .shards = 1,
        .scale_dtype = "F16"},
       {.bits = 3,
        .group_size = 32,
        .layers = 1,
        .rows = 3,
        .cols = 128,
        .shards = 1,
        .scale_dtype = "F16"}},
      {{.bits = 6,
        .group_size = 32,
        .layers = 2,
        .rows = 2,
        .cols = 64,
        .shards = 1,
        .scale_dtype = "F16"},
       {.bits = 2,
        .group_size = 32,
        .layers = 2,
        .rows = 2,
        .cols = 64,
        .shards = 1,
        .scale_dtype = "F16"}},
  }};
  return all;
}

inline void write_parent(std::size_t index, const std::filesystem::path& folder) {
  vellox::testing::write_mlx_model(folder, pairs()[index].parent);
}

inline void write_child(std::size_t index, const std::filesystem::path& folder) {
  vellox::testing::write_mlx_model(folder, pairs()[index].child);
}

}  // namespace fuzz::mlx_cross_quant_pairs
