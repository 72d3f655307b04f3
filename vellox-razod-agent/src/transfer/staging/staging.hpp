// The peer staging store: where the transport assets of a download land while they arrive from
// peers and relays. Every asset is written under "<final>.part", verified for its exact size and
// SHA-256 and only then renamed to its final name inside the download's session folder; a file
// that fails a check is moved into ".razod-quarantine/<session>/" (at most two files, or twice the
// asset's size, per session: the oldest go). K2K superframes are cut into their assets as they
// stream in, each asset hashed on the way and published at its last byte; what became durable is
// reported asset by asset so a later attempt resumes there. Folders are made 0700 and files 0600
// whatever the umask. The store keeps no open file and takes no lock: exclusive creation and
// rename keep concurrent writers of one session apart. Every file effect passes base/fs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"
#include "vellox-razod-agent/src/transfer/source/transfer_errors.hpp"

namespace vellox_razod_agent::k2k {
struct K2kSuperframe;
}  // namespace vellox_razod_agent::k2k
namespace vellox_razod_agent::common_compute_resources::core_background {
class NativePublicTransportMemory;
}  // namespace vellox_razod_agent::common_compute_resources::core_background
namespace vellox_razod_agent::origin_transfer {
class NativeOriginStaging;
}  // namespace vellox_razod_agent::origin_transfer

namespace vellox_razod_agent::staging {

inline constexpr std::string_view QUARANTINE_DIRECTORY = ".razod-quarantine";
inline constexpr std::string_view PARTIAL_SUFFIX = ".part";
inline constexpr std::size_t HASH_READ_BYTES = 1048576;
// Durable superframe progress counts whole MiB only.
inline constexpr std::uint64_t SUPERFRAME_RESUME_UNIT = 1048576;
// Per session, the quarantine keeps at most this many files, and at most this many times the
// size of the asset just quarantined.
inline constexpr std::size_t QUARANTINE_MAX_FILES = 2;
inline constexpr std::uint64_t QUARANTINE_MAX_ASSET_MULTIPLE = 2;

// The result of staging one asset: resume_offset + downloaded_bytes + reused_bytes == bytes, and at
// most one of the last two is non-zero.
struct StagedAsset {
  std::string transport_id;
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t resume_offset = 0;     // durable before this call
  std::uint64_t downloaded_bytes = 0;  // fetched by this call
  std::uint64_t reused_bytes = 0;      // found complete and verified on disk

  friend bool operator==(const StagedAsset&, const StagedAsset&) = default;
};

struct AssetPaths {
  std::filesystem::path final_path;
  std::filesystem::path partial_path;
};

// The eleven timings of a superframe writer (nanoseconds, saturating) and its count of assets
// completed.
struct SuperframeTimings {
  std::uint64_t read_nanos = 0;
  std::uint64_t observed_nanos = 0;
  std::uint64_t open_nanos = 0;
  std::uint64_t write_nanos = 0;
  std::uint64_t flush_nanos = 0;
  std::uint64_t file_sync_nanos = 0;
  std::uint64_t digest_nanos = 0;
  std::uint64_t close_nanos = 0;
  std::uint64_t rename_nanos = 0;
  std::uint64_t directory_sync_nanos = 0;
  std::uint64_t completed_assets = 0;

  friend bool operator==(const SuperframeTimings&, const SuperframeTimings&) = default;
};

// File and folder syncs of a superframe: 0 and 1 sync each published asset's folder at once, 2
// and 3 defer the folder syncs to the end of the call, 4 syncs nothing (refused by the durable
// operation).
using SyncPolicy = std::uint8_t;
inline constexpr SyncPolicy NO_SYNC_POLICY = 4;

struct StagedSuperframe {
  std::vector<StagedAsset> assets;  // in range order
  SuperframeTimings timings;
  std::uint64_t reused_assets = 0;
};

struct DurableSuperframeReceipt {
  std::string session_id;
  std::string revision_id;
  std::vector<std::pair<std::uint64_t, StagedAsset>> assets;  // (ordinal, asset), range order
  std::uint64_t sequence = 0;
  SuperframeTimings timings;        // all zero in a receipt built after a failure
  std::uint64_t reused_assets = 0;  // the twelfth timing value
  SyncPolicy sync_policy = 0;
};

// One asset whose durable partial grew from `from` to `to` bytes (both whole MiB).
struct InterruptedAsset {
  std::uint64_t ordinal = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  friend bool operator==(const InterruptedAsset&, const InterruptedAsset&) = default;
};

// What the durable superframe operation throws: the error, and the work not lost to it.
class DurableSuperframeFailure : public std::runtime_error {
 public:
  DurableSuperframeFailure(StagingError error, std::optional<InterruptedAsset> interrupted,
                           std::optional<DurableSuperframeReceipt> completed);
  const StagingError& error() const noexcept { return error_; }
  const std::optional<InterruptedAsset>& interrupted() const noexcept { return interrupted_; }
  // The receipt of every asset found complete and verified after the failure; taken once.
  std::optional<DurableSuperframeReceipt> take_completed();

 private:
  StagingError error_;
  std::optional<InterruptedAsset> interrupted_;
  std::optional<DurableSuperframeReceipt> completed_;
};

struct DurableProgressEvent {
  std::uint64_t ordinal = 0;
  std::uint64_t bytes = 0;  // newly durable by this attempt
  bool partial = false;     // true: the asset is still incomplete and `bytes` is its growth

  friend bool operator==(const DurableProgressEvent&, const DurableProgressEvent&) = default;
};
using ProgressCallback = std::function<void(const DurableProgressEvent&)>;

// Before a superframe read: per range ordinal, whether the final file verified, and the partial
// length rounded down to whole MiB.
struct SuperframeSnapshotEntry {
  bool final_verified = false;
  std::uint64_t partial_floor = 0;
};
using SuperframeSnapshot = std::map<std::uint64_t, SuperframeSnapshotEntry>;

struct SuperframeFailureProgress {
  std::optional<InterruptedAsset> interrupted;
  std::optional<DurableSuperframeReceipt> completed;
};

// The memory a native public transport runs on; the resource owner admits it for one job.
using PublicTransportMemory =
    common_compute_resources::core_background::NativePublicTransportMemory;

class StagingStore {
 public:
  // Opens an existing folder (never creating it): nothing there is StateMismatch, a link, file or
  // other entry UnsafePath, another failure Io. The root is the canonical path.
  static StagingStore open(std::filesystem::path root);
  // The store of a native public transport: opened as `open` does, bound to the origin staging
  // root held under native custody (`binding`) and, when given, to the transport's memory.
  static StagingStore open_native(
      std::filesystem::path root,
      std::shared_ptr<const origin_transfer::NativeOriginStaging> binding,
      std::shared_ptr<const PublicTransportMemory> memory = nullptr);

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::shared_ptr<const origin_transfer::NativeOriginStaging>& native_binding()
      const noexcept {
    return native_;
  }
  const std::shared_ptr<const PublicTransportMemory>& public_memory() const noexcept {
    return memory_;
  }
  // Nothing to check without a native binding. With one: the binding verifies as an origin
  // staging root, the store's root is the binding's root (component by component) and, with
  // memory attached, the custody permits public work on origin staging with it. Throws
  // StagingFailure (UnsafePath; Io when the binding's handle cannot be examined).
  void verify_native() const;

  // True exactly when no public transport memory is given.
  bool permits_transport_workers(const PublicTransportMemory* memory,
                                 std::size_t workers) const noexcept;

  // The final and ".part" paths of an asset, its folders made on the way.
  AssetPaths asset_paths(std::string_view session, const transport::TransportAsset& asset) const;
  // Fetches [offset, bytes) of the asset from `source`, verifies it and publishes it. Throws
  // StagingFailure (Interrupted with the synced length when the source failed part way).
  StagedAsset stage_asset(std::string_view session, const transport::TransportAsset& asset,
                          std::uint64_t offset, source::Source& source,
                          std::string_view request_id) const;
  // The final path, freshly verified (and the native binding with it).
  std::filesystem::path verified_path(std::string_view session,
                                      const transport::TransportAsset& asset) const;
  // The canonical session folder, after every asset of the plan verified.
  std::filesystem::path verified_session_path(std::string_view session,
                                              const transport::TransportPlan& plan) const;
  // Moves `file` into the session's quarantine, then trims the quarantine to its cap; returns the
  // bytes the trimming deleted.
  std::uint64_t quarantine(std::string_view session, const transport::TransportAsset& asset,
                           const std::filesystem::path& file) const;
  // UnsafePath unless the open file is a regular file of exactly `expected` bytes whose path lies
  // inside the root.
  void validate_open_file(const std::filesystem::path& path, int fd, std::uint64_t expected) const;
  // Removes the session folder and its quarantine; a missing session is fine.
  void discard_session(std::string_view session) const;
  // Bytes the quarantine cap has deleted since the store was opened.
  std::uint64_t discarded_bytes() const noexcept { return discarded_->load(); }

  // K2K superframes. The durable operation reports progress through `progress` and throws
  // DurableSuperframeFailure; the inner one throws StagingFailure.
  DurableSuperframeReceipt stage_superframe_durable_observed_detailed_with_progress(
      std::string_view session, const transport::TransportPlan& plan,
      const k2k::K2kSuperframe& superframe, source::Source& source, std::string_view request_id,
      const source::RequestObserver* observer, SyncPolicy sync_policy, std::uint64_t budget,
      const ProgressCallback& progress) const;
  StagedSuperframe stage_superframe_inner(std::string_view session,
                                          const transport::TransportPlan& plan,
                                          const k2k::K2kSuperframe& superframe,
                                          source::Source& source, std::string_view request_id,
                                          const source::RequestObserver* observer,
                                          SyncPolicy sync_policy, std::uint64_t budget) const;
  SuperframeFailureProgress superframe_failure_progress(
      std::string_view session, const std::vector<transport::TransportAsset>& assets,
      const k2k::K2kSuperframe& superframe, const SuperframeSnapshot& snapshot,
      SyncPolicy sync_policy) const;

 private:
  explicit StagingStore(std::filesystem::path root)
      : root_(std::move(root)), discarded_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  std::filesystem::path root_;
  std::shared_ptr<std::atomic<std::uint64_t>> discarded_;
  std::shared_ptr<const origin_transfer::NativeOriginStaging> native_;
  std::shared_ptr<const PublicTransportMemory> memory_;
};

// File-level operations, shared by asset and superframe staging. Each throws StagingFailure.
bool is_path_component(std::string_view text) noexcept;
bool is_safe_path(std::string_view text) noexcept;
// 32 lower-case hexadecimal digits.
bool is_session_id(std::string_view text) noexcept;
std::filesystem::path ensure_child_directory(const std::filesystem::path& parent,
                                             std::string_view name);
// False when nothing is there, true for a regular file, UnsafePath for anything else.
bool safe_regular_file_state(const std::filesystem::path& path);
void sync_parent(const std::filesystem::path& path);
// Size and SHA-256 from the start, with the file's status unchanged across the read.
bool verified_file(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256);
// The digest state over the first `length` bytes; the file is left positioned at `length`.
base::Sha256 hash_prefix(int fd, std::uint64_t length);
void discard_direct_child(const std::filesystem::path& parent, std::string_view name,
                          const std::filesystem::path& root);
StagedAsset recovered_asset(const transport::TransportAsset& asset, std::uint64_t size);
// Not found is StateMismatch, every other error Io.
StagingError map_path_error(const std::error_code& error) noexcept;

}  // namespace vellox_razod_agent::staging
