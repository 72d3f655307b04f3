// The small contextual MLX family archive that the fuzz target and its seeds share: an 8-bit
// parent and a 4-bit child of one layer, coded by the tests' archive writer with every record
// codec, the other members fixed while an input stands for the manifest or for one member.
#pragma once

#include <filesystem>
#include <string>

#include "vellox/intramodel/private_mlx_context_reader/testing/archive_writer.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace fuzz {

inline vellox::private_mlx_context_reader::testing::ArchiveParts context_family(
    const std::filesystem::path& work) {
  vellox::testing::MlxModelOptions options{.bits = 8, .layers = 2, .rows = 4, .shards = 1};
  vellox::testing::write_mlx_model(work / "parent", options);
  options.bits = 4;
  vellox::testing::write_mlx_model(work / "child", options);
  return vellox::private_mlx_context_reader::testing::encode_archive(
      work / "parent" / "model.safetensors", work / "child" / "model.safetensors", 8,
      {.independent = {"model.layers.1.input_layernorm.weight"}});
}

}  // namespace fuzz
