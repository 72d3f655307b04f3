// An MLX family archive on disk for the tests of the family listings: two quantizations of one
// small MLX model ("q8" the parent, "q4" the child), each archived whole under its folder name
// with the family contract in the manifest, as the family packer lays it out.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "vellox/creation/mlx_family.hpp"
#include "vellox/models/lmstudio_models/lmstudio_models.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace vellox::testing {

// Writes the two model folders under `work` and the archive at `output`.
inline void write_mlx_family_archive(const std::filesystem::path& work,
                                     const std::filesystem::path& output) {
  write_mlx_model(work / "Qwen-8bit", {.bits = 8, .shards = 1});
  write_mlx_model(work / "Qwen-4bit", {.bits = 4, .shards = 2});
  std::vector<std::pair<std::string, lmstudio_models::ModelBundle>> bundles;
  bundles.emplace_back("q8", lmstudio_models::inspect_mlx_bundle(work / "Qwen-8bit"));
  bundles.emplace_back("q4", lmstudio_models::inspect_mlx_bundle(work / "Qwen-4bit"));
  ArchiveBuilder builder;
  for (const auto& [label, bundle] : bundles) {
    builder.add_directory(bundle.name);
    for (const lmstudio_models::ModelFile& file : bundle.files) {
      builder.add_file(bundle.name + "/" + file.relative_path, base::testing::read_bytes(file.path),
                       {}, 0644);
    }
  }
  base::Json manifest = builder.manifest();
  manifest["lmstudio_family"] = mlx_family::build_mlx_family_contract(bundles, "q8");
  builder.write(output, {.manifest = manifest});
}

}  // namespace vellox::testing
