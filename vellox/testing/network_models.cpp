/*
 * Builds model folders for tests from files held in memory. One function derives a manifest whose
 * ordinals, sizes, hashes and totals come from the given files, and the writer puts the files and
 * a manifest into a folder named by the origin plan id. The shorter writer joins the two steps;
 * the longer one takes the manifest as it is, so a test can write one that disagrees with the
 * files.
 */
#include "vellox/testing/network_models.hpp"

#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::testing {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

std::string network_plan_id(int seed) {
  return format::sha256_bytes("network model " + std::to_string(seed));
}

Json network_model_manifest(const std::string& origin_plan_id,
                            const std::vector<NetworkModelFile>& files) {
  JsonArray descriptors;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The position in `files` becomes the ordinal, so the caller's order is part of the manifest.
    // Contents of 3 and 5 bytes give ordinals 0 and 1 and a physical_bytes total of 8.
    descriptors.emplace_back(
        JsonObject{{"ordinal", static_cast<std::int64_t>(i)},
                   {"artifact_id", files[i].artifact_id},
                   {"path", files[i].path},
                   {"bytes", static_cast<std::int64_t>(files[i].content.size())},
                   {"sha256", format::sha256_bytes(files[i].content)}});
    total += static_cast<std::int64_t>(files[i].content.size());
  }
  return JsonObject{
      {"format", "vellox-materialized-model"},
      {"version", 1},
      {"origin_plan_id", origin_plan_id},
      {"repository", "org/model"},
      {"resolved_commit", std::string(40, 'c')},
      {"transport_revision_id", std::string(64, 'd')},
      {"files", Json(std::move(descriptors))},
      {"totals",
       JsonObject{{"files", static_cast<std::int64_t>(files.size())}, {"physical_bytes", total}}},
  };
}

fs::path write_network_model(const fs::path& root, const std::string& origin_plan_id,
                             const std::vector<NetworkModelFile>& files, const Json& manifest) {
  const fs::path entry = root / origin_plan_id;
  fs::create_directories(entry / "artifacts");
  for (const NetworkModelFile& file : files) {
    const fs::path path = entry / "artifacts" / file.artifact_id / file.path;
    // `file.path` may hold folders of its own, so the parent is made for each file.
    fs::create_directories(path.parent_path());
    base::testing::write_file(path, file.content);
  }
  base::testing::write_file(entry / "vellox-model.json", base::write_json(manifest));
  return entry;
}

fs::path write_network_model(const fs::path& root, const std::string& origin_plan_id,
                             const std::vector<NetworkModelFile>& files) {
  return write_network_model(root, origin_plan_id, files,
                             network_model_manifest(origin_plan_id, files));
}

}  // namespace vellox::testing
