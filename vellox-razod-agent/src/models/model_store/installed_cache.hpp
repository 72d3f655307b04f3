// Two further readers of a model store. The installed-runtime acquisition keeps a private cache
// of its own (a store without native custody) and takes a materialized model's artifact folder
// from it. The resident engine's admission takes chosen GGUF files of a materialized model as
// verified snapshots, bound to the metadata memory they will be read under. Failures are
// ModelMaterializationFailure; nothing is written but the folders ensure_installed_directory
// makes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/models/model_store/resident/resident.hpp"

namespace vellox_razod_agent::model_store {

// A folder of the acquisition's (mode 0700, one level made at most).
void ensure_installed_directory(const std::filesystem::path& path);
// The acquisition's cache: the folder ensured, then opened as a store without native custody.
std::shared_ptr<ModelStore> open_installed_cache(const std::filesystem::path& path);
// "<model>/artifacts/<transport revision>" of a verified installed-runtime model (one artifact);
// none when the model is not materialized.
std::optional<std::filesystem::path> installed_runtime_root(const ModelStore& store,
                                                            const origin::OriginPlan& plan);

// The resident inference approval: its checks run while files are read, and its binding must
// still hold once they are.
class ResidentApproval {
 public:
  virtual ~ResidentApproval() = default;
  virtual bool check() const = 0;
  virtual bool binding_holds() const = 0;
};

// Snapshots of the manifest and of the GGUF files at `ordinals` (1 to 64 distinct plan indexes),
// in the order given.
resident::ResidentModelFiles verified_admitted_resident_files(
    const ModelStore& store, const origin::OriginPlan& plan,
    const std::vector<std::uint64_t>& ordinals, std::string_view authority,
    std::shared_ptr<const resident::ResidentMetadataMemory> metadata_memory,
    const ResidentApproval& approval);

}  // namespace vellox_razod_agent::model_store
