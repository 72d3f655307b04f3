// The model store: the agent's directory of materialized models, one private folder per origin
// plan, named by its "origin_plan_id", holding "vellox-model.json" and the plan's files below
// "artifacts". A model is built in a ".materializing-" folder, verified there and published by one
// rename; verification compares the whole tree with the plan. No symbolic link is ever followed.
// Native custody: this build grants none, so every native operation refuses as the native core
// does (its error code) and stores are opened plain only.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "vellox-razod-agent/src/documents/origin/origin.hpp"

namespace vellox_razod_agent::common_compute_resources::core_background {
class NativeResolutionJobMemory;
}  // namespace vellox_razod_agent::common_compute_resources::core_background

namespace vellox_razod_agent::model_store {

enum class ModelMaterializationError : std::uint8_t {
  Invalid,
  UnsafePath,
  Integrity,
  Storage,
  Cancelled,
};
// "model_materialization_invalid", ..., "model_materialization_cancelled".
std::string_view code(ModelMaterializationError error) noexcept;
// The variant's name ("UnsafePath").
std::string_view debug_name(ModelMaterializationError error) noexcept;

// What the model store throws; what() is the code.
class ModelMaterializationFailure : public std::runtime_error {
 public:
  explicit ModelMaterializationFailure(ModelMaterializationError error);
  ModelMaterializationError code() const noexcept { return code_; }

 private:
  ModelMaterializationError code_;
};

inline constexpr std::string_view MANIFEST_FILE_NAME = "vellox-model.json";
inline constexpr std::string_view ARTIFACTS_DIRECTORY = "artifacts";
inline constexpr std::string_view PREPARATION_PREFIX = ".materializing-";
inline constexpr std::string_view MANIFEST_FORMAT = "vellox-materialized-model";
inline constexpr std::uint64_t MANIFEST_VERSION = 1;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 33554432;  // newline included
inline constexpr std::size_t PLAIN_READ_CHUNK = 1048576;
inline constexpr std::size_t NATIVE_READ_CHUNK = 16777216;
inline constexpr std::uint64_t NATIVE_WALK_BUDGET = 2305;
inline constexpr std::uint64_t NATIVE_WALK_DEPTH = 18;
inline constexpr std::size_t NATIVE_MAX_FILES = 128;
inline constexpr std::size_t NATIVE_MAX_PATH_COMPONENTS = 16;

enum class PathState : std::uint8_t { Absent, RegularFile, Directory };

// The custody of a store held by the native resource governance. This build grants none: no value
// of it is ever made, and stores carry it only as an empty optional.
struct NativeModelStoreCustody {
  NativeModelStoreCustody() = delete;
};
// The admission of one native preparation; none exists in this build either.
struct NativeModelPhase {
  NativeModelPhase() = delete;
};

// The shared cancellation flag of a download.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// Path rules, shared with preparation, installed runtimes and public sources.
bool is_path_component(std::string_view text) noexcept;
bool is_safe_path(std::string_view text) noexcept;

// Directory routines: no link followed, folders made 0700 one level at a time. Each throws
// ModelMaterializationFailure.
PathState safe_path_state(const std::filesystem::path& path);
void create_private_directory(const std::filesystem::path& path);
std::filesystem::path create_child_directory(const std::filesystem::path& parent,
                                             std::string_view name);
std::filesystem::path existing_child_directory(const std::filesystem::path& parent,
                                               std::string_view name);
// Where `file` lives below the "artifacts" folder `base`; `existing` requires its folders,
// otherwise they are created.
std::filesystem::path materialized_file_path(const std::filesystem::path& base,
                                             const origin::OriginFile& file, bool existing);
void sync_directory(const std::filesystem::path& path);

// Not found is Integrity, every other failure Storage.
ModelMaterializationError map_path_error(const std::error_code& error) noexcept;
// The translation of an origin staging store's error, given by its code.
ModelMaterializationError map_staging_error(std::string_view origin_staging_code) noexcept;

// The manifest bytes of a plan (not validated here); Invalid above the size bound.
std::string model_manifest(const origin::OriginPlan& plan);
// Size and SHA-256 of one regular file, read in 1 MiB chunks.
void verify_regular_file(const std::filesystem::path& path, std::uint64_t bytes,
                         std::string_view sha256, const NativeModelPhase* custody = nullptr);
// Adds the "/"-separated path relative to `root` of every regular file below `directory`.
void collect_files(const std::filesystem::path& root, const std::filesystem::path& directory,
                   std::set<std::string>& found, std::optional<std::uint64_t>& budget,
                   std::uint64_t depth, const NativeModelPhase* custody = nullptr);
// The model folder holds exactly the manifest and the plan's files, each of its size and digest.
void verify_materialized_model(const std::filesystem::path& directory,
                               std::string_view manifest_bytes, const origin::OriginPlan& plan,
                               const NativeModelPhase* custody = nullptr);

// Where preparation finds the download's verified origin files: the origin staging store, or
// anything that answers as it does. `verified_path` hashes the file again on every call and
// throws ModelMaterializationFailure (an origin staging error translated by map_staging_error).
class VerifiedOriginFiles {
 public:
  virtual ~VerifiedOriginFiles() = default;
  virtual std::filesystem::path verified_path(std::string_view download_id,
                                              const origin::OriginFile& file) const = 0;
  // Removes the download's staged data (only native jobs ask, and none exists in this build).
  virtual void discard_session(std::string_view download_id) const = 0;
};

struct CommittedModel {
  std::string origin_plan_id;
  origin::OriginTotals totals;
  bool reused = false;
};

class PreparedModelMaterialization {
 public:
  virtual ~PreparedModelMaterialization() = default;
  // Publishes the prepared model; throws ModelMaterializationFailure. Call once.
  virtual CommittedModel commit() = 0;
};

// The native job's memory holder, from which a native job's materialization is admitted; no native
// job runs in this build.
using common_compute_resources::core_background::NativeResolutionJobMemory;

class ModelMaterializer {
 public:
  virtual ~ModelMaterializer() = default;
  virtual std::unique_ptr<PreparedModelMaterialization> prepare_native_job(
      std::string_view download_id, const origin::OriginPlan& plan,
      const VerifiedOriginFiles& staging, CancelFlag cancel,
      const NativeResolutionJobMemory* job_memory) const = 0;
  virtual std::unique_ptr<PreparedModelMaterialization> prepare(std::string_view download_id,
                                                                const origin::OriginPlan& plan,
                                                                const VerifiedOriginFiles& staging,
                                                                CancelFlag cancel) const = 0;
};

class PreparedModel;

// A demanded model's reservation under native custody; never made in this build.
struct PendingModelDemandState;
// A held claim on a native model; never made in this build.
struct NativeModelConsumer;

class ModelStore final : public ModelMaterializer, public std::enable_shared_from_this<ModelStore> {
 public:
  // Opens an existing store folder: a missing one is Integrity, a link or non-folder UnsafePath.
  static std::shared_ptr<ModelStore> open(const std::filesystem::path& path);

  const std::filesystem::path& root() const noexcept { return root_; }
  bool native_custody() const noexcept { return custody_ != nullptr; }
  // The folder of a plan's model (it may not exist).
  std::filesystem::path model_directory(std::string_view origin_plan_id) const;

  std::unique_ptr<PreparedModelMaterialization> prepare_native_job(
      std::string_view download_id, const origin::OriginPlan& plan,
      const VerifiedOriginFiles& staging, CancelFlag cancel,
      const NativeResolutionJobMemory* job_memory) const override;
  std::unique_ptr<PreparedModelMaterialization> prepare(std::string_view download_id,
                                                        const origin::OriginPlan& plan,
                                                        const VerifiedOriginFiles& staging,
                                                        CancelFlag cancel) const override;

  // Native demand and consumers: Invalid without native custody, as the native core refuses.
  std::shared_ptr<PendingModelDemandState> reserve_native_demand() const;
  // No consumer is needed by a store without native custody (an empty pointer).
  std::shared_ptr<NativeModelConsumer> native_consumer() const;
  std::shared_ptr<NativeModelConsumer> native_public_consumer(
      std::string_view origin_plan_id) const;
  // Nothing to retire without native custody.
  void retire_unused_native_model(std::string_view model_id) const;

 private:
  explicit ModelStore(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path root_;
  std::shared_ptr<const NativeModelStoreCustody> custody_;
};

// Removes a preparation folder if, and only if, it is a direct child of `root` named
// ".materializing-...". Failures are ignored.
void remove_preparation(const std::filesystem::path& root, const std::filesystem::path& path);

// The extra bounds of native jobs (and of public sources): a hub plan of 1 to 128 files whose
// paths are safe and of at most 16 components.
bool native_plan_bounded(const origin::OriginPlan& plan) noexcept;

// The process-wide sequence of preparation names.
std::uint64_t next_preparation_sequence() noexcept;

}  // namespace vellox_razod_agent::model_store
