// Model folders as the network agent materializes them, written for tests: a manifest
// "vellox-model.json" and the files under "artifacts/<artifact id>/".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vellox::testing {

struct NetworkModelFile {
  std::string path;
  std::string content;
  std::string artifact_id = std::string(64, 'a');
};

// 64 lower-case hexadecimal digits made from `seed` (distinct seeds give distinct ids).
std::string network_plan_id(int seed);

// The manifest that lists `files` in order, with consistent totals.
base::Json network_model_manifest(const std::string& origin_plan_id,
                                  const std::vector<NetworkModelFile>& files);

// Writes root/<origin_plan_id>/ with the files and `manifest` (compact JSON) and returns the
// model folder.
std::filesystem::path write_network_model(const std::filesystem::path& root,
                                          const std::string& origin_plan_id,
                                          const std::vector<NetworkModelFile>& files,
                                          const base::Json& manifest);
// The same with the manifest that lists the files.
std::filesystem::path write_network_model(const std::filesystem::path& root,
                                          const std::string& origin_plan_id,
                                          const std::vector<NetworkModelFile>& files);

}  // namespace vellox::testing
