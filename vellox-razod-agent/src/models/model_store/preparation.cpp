// Preparing a model in a private folder and publishing it by one rename; the native operations,
// which this build refuses.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/models/model_store/internal.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"

namespace vellox_razod_agent::model_store {

namespace fs = std::filesystem;
using detail::fail;
using transport::document::is_lower_hex;

namespace {

// Shared by the whole process, so two stores opened on the same root do not choose the same
// preparation name either.
std::atomic<std::uint64_t> PREPARATION_SEQUENCE{0};

bool cancelled(const CancelFlag& cancel) {
  // A null flag stands for work that cannot be cancelled.
  return cancel != nullptr && cancel->load(std::memory_order_acquire);
}

// Runs before anything is created, and its checks protect the paths built later: the ids become
// folder names, so 32, 64 or 40 lower-case hex digits leave no room for a separator or "..".
void check_plan(std::string_view download_id, const origin::OriginPlan& plan) {
  if (!is_lower_hex(download_id, 32) || !is_lower_hex(plan.origin_plan_id, 64) ||
      !is_lower_hex(plan.transport_revision_id, 64) || !is_lower_hex(plan.resolved_commit, 40)) {
    fail(ModelMaterializationError::Invalid);
  }
  if (plan.files.empty() || plan.files.size() != plan.totals.files) {
    fail(ModelMaterializationError::Invalid);
  }
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const origin::OriginFile& file = plan.files[i];
    // The ordinal must equal the index, which rules out gaps, duplicates and reordering at once:
    // ordinals 1, 0, 2 fail at index 0.
    if (file.ordinal != i || !is_lower_hex(file.artifact_id, 64) ||
        !is_lower_hex(file.sha256, 64) || !is_safe_path(file.path)) {
      fail(ModelMaterializationError::Invalid);
    }
  }
}

// Hard link where the volume allows, otherwise a copy whose length is checked against the source.
void place_file(const fs::path& staged, const fs::path& destination) {
  try {
    base::link_path(staged, destination);
    return;
  } catch (const std::system_error&) {
  }
  try {
    base::copy_file(staged, destination, {.mode = base::PRIVATE_FILE_MODE});
    const std::optional<base::FileStatus> source = base::lstat_path(staged);
    const std::optional<base::FileStatus> copy = base::lstat_path(destination);
    // This failure passes through the handler below, because ModelMaterializationFailure is not a
    // std::system_error.
    if (!source || !copy || source->size != copy->size) fail(ModelMaterializationError::Storage);
  } catch (const std::system_error&) {
    fail(ModelMaterializationError::Storage);
  }
}

void sync_file(const fs::path& path, int flags) {
  try {
    base::UniqueFd fd = base::open_file(path, flags);
    base::sync_fd(fd.get());
    fd.close();
  } catch (const std::system_error&) {
    fail(ModelMaterializationError::Storage);
  }
}

// Fills an empty preparation folder: files first, then the manifest, then a check of the whole
// tree. It removes nothing when it throws; prepare does that.
void populate(const fs::path& preparation, std::string_view download_id,
              const origin::OriginPlan& plan, const std::string& manifest,
              const VerifiedOriginFiles& staging, const CancelFlag& cancel) {
  const fs::path artifacts = create_child_directory(preparation, ARTIFACTS_DIRECTORY);
  for (const origin::OriginFile& file : plan.files) {
    if (cancelled(cancel)) fail(ModelMaterializationError::Cancelled);
    const fs::path staged = staging.verified_path(download_id, file);
    const fs::path destination = materialized_file_path(artifacts, file, false);
    std::optional<base::FileStatus> existing;
    try {
      existing = base::lstat_path(destination);
    } catch (const std::system_error&) {
      fail(ModelMaterializationError::Storage);
    }
    // The folder is new and private, so anything already at the destination, for example from two
    // entries with the same artifact id and path, is refused and not overwritten.
    if (existing) fail(ModelMaterializationError::UnsafePath);
    place_file(staged, destination);
    sync_file(destination, O_WRONLY);
    // Hashes the file at its destination, so a change made after verified_path looked at the
    // staged one is noticed.
    verify_regular_file(destination, file.bytes, file.sha256);
  }
  const fs::path manifest_path = preparation / std::string(MANIFEST_FILE_NAME);
  try {
    // O_EXCL makes an existing manifest an error instead of overwriting it.
    base::UniqueFd fd = base::open_file(manifest_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    base::write_all(fd.get(), base::ByteView(reinterpret_cast<const std::uint8_t*>(manifest.data()),
                                             manifest.size()));
    base::sync_fd(fd.get());
    fd.close();
  } catch (const std::system_error&) {
    fail(ModelMaterializationError::Storage);
  }
  verify_materialized_model(preparation, manifest, plan);
  sync_directory(preparation);
  // A cancellation seen here still lets prepare remove the folder; one seen later, by commit,
  // leaves it in place.
  if (cancelled(cancel)) fail(ModelMaterializationError::Cancelled);
}

}  // namespace

std::uint64_t next_preparation_sequence() noexcept {
  // Relaxed order is enough, since the number only has to be unique and orders no other memory.
  return PREPARATION_SEQUENCE.fetch_add(1, std::memory_order_relaxed);
}

class PreparedModel final : public PreparedModelMaterialization {
 public:
  // An empty preparation means that prepare found the model already published and there is nothing
  // to rename.
  PreparedModel(fs::path root, fs::path model_directory, std::string manifest,
                origin::OriginPlan plan, std::optional<fs::path> preparation, CancelFlag cancel)
      : root_(std::move(root)),
        model_directory_(std::move(model_directory)),
        manifest_(std::move(manifest)),
        plan_(std::move(plan)),
        preparation_(std::move(preparation)),
        cancel_(std::move(cancel)) {}

  CommittedModel commit() override {
    if (cancelled(cancel_)) fail(ModelMaterializationError::Cancelled);
    // Taken before the branches below, which reset preparation_; read afterwards it would be true
    // for new models as well.
    const bool reused = !preparation_.has_value();
    if (preparation_) {
      std::optional<base::FileStatus> status;
      try {
        status = base::lstat_path(model_directory_);
      } catch (const std::system_error&) {
        fail(ModelMaterializationError::Storage);
      }
      bool won = false;
      if (!status) {
        try {
          // The check above can be out of date by now, so the rename itself must refuse an
          // existing target; otherwise it could replace a model published in between.
          base::rename_no_replace(*preparation_, model_directory_);
          won = true;
        } catch (const std::system_error& error) {
          // Another preparation of the plan landed first: its folder is judged below.
          if (error.code() != std::errc::file_exists &&
              error.code() != std::errc::directory_not_empty) {
            fail(ModelMaterializationError::Storage);
          }
          status = examine_again();
        }
      }
      if (won) {
        // After the rename the old path no longer exists. Syncing the root then makes the new name
        // last through a power cut.
        preparation_.reset();
        sync_directory(root_);
      } else if (status->is_directory()) {
        // The winner's folder is judged before this object's own copy is removed, so if it fails
        // the verified preparation is still on disk.
        verify_materialized_model(model_directory_, manifest_, plan_);
        remove_preparation(root_, *preparation_);
        preparation_.reset();
      } else {
        fail(ModelMaterializationError::UnsafePath);
      }
    }
    // Reached on every successful path, so a model found by prepare is checked again here in case
    // it changed since.
    verify_materialized_model(model_directory_, manifest_, plan_);
    return {.origin_plan_id = plan_.origin_plan_id, .totals = plan_.totals, .reused = reused};
  }

 private:
  std::optional<base::FileStatus> examine_again() {
    std::optional<base::FileStatus> status;
    try {
      status = base::lstat_path(model_directory_);
    } catch (const std::system_error&) {
      fail(ModelMaterializationError::Storage);
    }
    // The rename met an existing entry that has since gone. Failing here also ensures that the
    // caller may dereference the status.
    if (!status) fail(ModelMaterializationError::Storage);
    return status;
  }

  fs::path root_;
  fs::path model_directory_;
  std::string manifest_;
  origin::OriginPlan plan_;
  std::optional<fs::path> preparation_;
  CancelFlag cancel_;
};

std::unique_ptr<PreparedModelMaterialization> ModelStore::prepare_native_job(
    std::string_view, const origin::OriginPlan&, const VerifiedOriginFiles&, CancelFlag,
    const NativeResolutionJobMemory*) const {
  // Native jobs need a store under native custody, which this build never grants.
  fail(ModelMaterializationError::Invalid);
}

std::unique_ptr<PreparedModelMaterialization> ModelStore::prepare(
    std::string_view download_id, const origin::OriginPlan& plan,
    const VerifiedOriginFiles& staging, CancelFlag cancel) const {
  if (custody_) fail(ModelMaterializationError::Invalid);
  check_plan(download_id, plan);
  std::string manifest = model_manifest(plan);
  const fs::path model_directory = this->model_directory(plan.origin_plan_id);
  switch (safe_path_state(model_directory)) {
    case PathState::RegularFile:
      fail(ModelMaterializationError::UnsafePath);
    case PathState::Directory:
      // A damaged model throws here and is left untouched; it is not rebuilt.
      verify_materialized_model(model_directory, manifest, plan);
      return std::make_unique<PreparedModel>(root_, model_directory, std::move(manifest), plan,
                                             std::nullopt, std::move(cancel));
    case PathState::Absent:
      break;
  }
  if (cancelled(cancel)) fail(ModelMaterializationError::Cancelled);
  // For download D in process 4242 with sequence 7 the name is ".materializing-D-4242-7", so
  // repeated and parallel preparations of one download do not collide.
  const fs::path preparation =
      root_ / (std::string(PREPARATION_PREFIX) + std::string(download_id) + "-" +
               std::to_string(::getpid()) + "-" + std::to_string(next_preparation_sequence()));
  // Stands outside the try block, so a failure to make the folder does not lead to removing
  // whatever has that name.
  create_private_directory(preparation);
  try {
    populate(preparation, download_id, plan, manifest, staging, cancel);
  } catch (...) {
    // Removal failures are swallowed inside, so the caller receives the original error.
    remove_preparation(root_, preparation);
    throw;
  }
  return std::make_unique<PreparedModel>(root_, model_directory, std::move(manifest), plan,
                                         preparation, std::move(cancel));
}

void remove_preparation(const fs::path& root, const fs::path& path) {
  const std::string name = path.filename().string();
  // The parent is compared as a path without resolving it, so callers must spell the root the same
  // way in both arguments. The prefix is 15 bytes long, hence the size bound.
  if (path.parent_path() != root || !base::is_valid_utf8(name) || name.size() < 15 ||
      !name.starts_with(PREPARATION_PREFIX)) {
    return;
  }
  try {
    base::remove_tree(path);
  } catch (const std::system_error&) {
  }
}

bool native_plan_bounded(const origin::OriginPlan& plan) noexcept {
  if (plan.provider != origin::OriginProvider::HuggingFace || plan.files.empty() ||
      plan.files.size() > NATIVE_MAX_FILES) {
    return false;
  }
  for (const origin::OriginFile& file : plan.files) {
    if (file.path.size() > 512 || !is_safe_path(file.path)) return false;
    // Components are one more than the slashes: "a/b/c" has two slashes and three components. A
    // safe path has no empty components, so the count is exact.
    const auto components = std::count(file.path.begin(), file.path.end(), '/') + 1;
    if (static_cast<std::size_t>(components) > NATIVE_MAX_PATH_COMPONENTS) return false;
  }
  return true;
}

std::shared_ptr<PendingModelDemandState> ModelStore::reserve_native_demand() const {
  // Demand is served only through a native custody with demand enabled.
  fail(ModelMaterializationError::Invalid);
}

std::shared_ptr<NativeModelConsumer> ModelStore::native_consumer() const { return nullptr; }

std::shared_ptr<NativeModelConsumer> ModelStore::native_public_consumer(std::string_view) const {
  return nullptr;
}

void ModelStore::retire_unused_native_model(std::string_view) const {}

}  // namespace vellox_razod_agent::model_store
