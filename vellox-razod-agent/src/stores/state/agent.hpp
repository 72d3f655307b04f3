// The download state machine: one record per download, loaded from the state database at start
// and changed only after the database took the change. The agent has no lock of its own: its
// owner gives every call exclusive access.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/runtime_resolution/runtime_resolution.hpp"

namespace vellox_razod_agent::state {

inline constexpr std::size_t MAX_DOWNLOADS = 1000;
inline constexpr std::uint64_t PRODUCT_CACHE_LIMIT_BYTES = 107374182400;

// The agent clock: the current UTC time as text ("2026-12-28T05:43:13.120Z").
class Clock {
 public:
  virtual ~Clock() = default;
  // Throws InvalidTimestamp.
  virtual std::string now() = 0;
};
class SystemClock final : public Clock {
 public:
  std::string now() override;
};

// New download ids.
class IdSource {
 public:
  virtual ~IdSource() = default;
  // Throws InvalidDownloadId.
  virtual std::string next_id() = 0;
};
// 32 hex digits of the SHA-256 of the time, the process id and a counter.
class SystemIds final : public IdSource {
 public:
  explicit SystemIds(std::uint64_t counter = 0) : counter_(counter) {}
  std::string next_id() override;

 private:
  std::uint64_t counter_;
};

// What the staging store holds, in full and verified by SHA-256, for one transport asset or origin
// file: at most one of the two counts is non-zero and start_offset plus both counts is the size.
struct StagedAsset {
  std::string transport_id;
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t prestaged_bytes = 0;
};
struct StagedOriginFile {
  std::string artifact_id;
  std::string path;
  std::string origin_path;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t prestaged_bytes = 0;
};

// A completed public model the node may serve to peers: the signed command and plans.
struct PublicModelOffer {
  PullCommand command;
  transport::TransportPlan transport_plan;
  origin::OriginPlan origin_plan;

  friend bool operator==(const PublicModelOffer&, const PublicModelOffer&) = default;
};

// Whether a pull is a public model of bounded size, consistent in its command, plans and resolved
// pull: the only kind a node offers to peers or lets the relay carry.
bool native_public_plan_bounded(const PullCommand& command, const transport::TransportPlan& plan,
                                const origin::OriginPlan& origin, const ResolvedPull& resolved);

// What the staging store answers after writing a K2K superframe durably: the assets it staged in
// full, by plan ordinal in superframe order, for one transport revision.
struct DurableSuperframeReceipt {
  std::string download_id;
  std::string revision_id;
  std::vector<std::pair<std::uint64_t, StagedAsset>> entries;
  std::uint8_t marker = 0;
};
// A marker the staging store never stages under.
inline constexpr std::uint8_t REFUSED_SUPERFRAME_MARKER = 4;

struct Enqueued {
  DownloadRecord record;
  bool created = false;
};

class Agent {
 public:
  // Loads every stored download. An unfinished one is checked in full; a finished one is checked
  // again where it is used. A row that fails its checks is kept as it is on disk and listed as
  // failed with "state_corrupt": it is never resumed, offered or published, and any change to it
  // is StateCorrupt. More than 1,000 downloads or a storage failure refuse construction.
  static Agent with_repository(std::unique_ptr<runtime_resolution::Resolver> resolver,
                               std::unique_ptr<IdSource> ids, std::uint64_t cache_limit, Mode mode,
                               repository::SqliteStateRepository repository,
                               std::unique_ptr<Clock> clock = std::make_unique<SystemClock>());

  // With 1,000 downloads stored, the oldest finished one (never the completed model offered to
  // peers) is dropped to make room: its key then starts a new download and its id is not found.
  // CapacityExceeded when all are active.
  Enqueued enqueue_download_inner(const PullCommand& command, std::string_view idempotency_key);
  // The agent alone has no resolution source: a new pull fails at once with origin_unavailable.
  DownloadRecord ipc_start_download(const PullCommand& command, std::string_view idempotency_key);
  DownloadRecord cancel(std::string_view id);
  DownloadRecord resume_after_storage_available(std::string_view id);
  AgentStatus status() const;
  DownloadList downloads() const;

  DownloadRecord download(std::string_view id) const;
  PullCommand command(std::string_view id) const;
  std::string timestamp();
  DownloadRecord fail_internal(std::string_view id, PublicError error);
  repository::DownloadClosure active_closure(std::string_view id);
  void prepare_download_for_work(std::string_view id);

  // Resolution.
  std::pair<DownloadRecord, PullCommand> begin_resolution(std::string_view id);
  DownloadRecord fail_resolution(std::string_view id,
                                 runtime_resolution::ResolutionSourceError error);
  DownloadRecord accept_owned_resolution_bytes(std::string_view id,
                                               runtime_resolution::ResolutionBytes bytes);
  DownloadRecord commit_signed_resolution(std::string_view id, const ResolvedPull& resolved,
                                          const resolution::ResolutionEnvelope& envelope);
  // The signed origin plan of a completed model download, after its stored resolution verified
  // again; answers the control API's request for the plan of a materialized model.
  origin::OriginPlan verified_materialized_model_plan(std::string_view id);
  // The same, with the row read through `admission` (its refusal answered mapped).
  origin::OriginPlan verified_materialized_model_plan_admitted(
      std::string_view id, const repository::Admission& admission);
  // The stored envelope of a completed quarn runtime (or module) download, verified again; it backs
  // the materialization receipts of quarn artifacts.
  resolution::ResolutionEnvelope verified_quarn_binary_resolution(std::string_view id,
                                                                  bool runtime);
  ResolvedPull resolved_pull(std::string_view id) const;

  // The public model offered to peers: the newest of the four newest completed model downloads
  // whose signed resolution verifies again, permits peers and passes the public plan bound; each
  // row is read through `admission`. Repository errors end the search.
  std::optional<PublicModelOffer> public_model_offer(const repository::Admission& admission);
  // The id of the newest completed model download: it changes when a newer one completes.
  std::optional<std::string> public_model_generation() const;
  // Whether the download's signed resolution is exactly these command and plans, permits the
  // relay and passes the public plan bound; the record's status is not consulted.
  bool permits_model_relay(std::string_view id, const PullCommand& command,
                           const transport::TransportPlan& plan, const origin::OriginPlan& origin);
  transport::TransportPlan transport_plan(std::string_view id);
  origin::OriginPlan origin_plan(std::string_view id);

  // Transfer of transport assets.
  repository::AssetProgress asset_progress(std::string_view id, std::uint64_t ordinal);
  std::vector<repository::AssetProgress> asset_progresses(std::string_view id);
  void require_transport_downloading(std::string_view id);
  repository::AssetProgress begin_asset_attempt(std::string_view id, std::uint64_t ordinal,
                                                std::string_view source);
  std::pair<DownloadRecord, repository::AssetProgress> record_asset_transfer_range(
      std::string_view id, std::uint64_t ordinal, SourceClass source, std::uint64_t offset,
      std::uint64_t length);
  std::pair<DownloadRecord, repository::AssetProgress> commit_staged_asset(
      std::string_view id, std::uint64_t ordinal, std::string_view source, SourceClass source_class,
      const StagedAsset& staged);
  // Opens one attempt from `source` on every asset of a superframe, all rows or none.
  std::vector<repository::AssetProgress> begin_superframe_attempt(
      std::string_view id, const std::vector<std::uint64_t>& ordinals, std::string_view source);
  // Marks every asset of a durably staged superframe verified and counts its bytes, in one write.
  std::pair<DownloadRecord, std::vector<repository::AssetProgress>> commit_durable_superframe(
      std::string_view id, std::string_view source, SourceClass source_class,
      DurableSuperframeReceipt receipt);

  // Origin fallback and origin files.
  DownloadRecord activate_origin_fallback(std::string_view id);
  repository::OriginFileProgress origin_file_progress(std::string_view id, std::uint64_t ordinal);
  void require_origin_downloading(std::string_view id);
  repository::OriginFileProgress begin_origin_file_attempt(std::string_view id,
                                                           std::uint64_t ordinal,
                                                           std::string_view adapter);
  std::pair<DownloadRecord, repository::OriginFileProgress> record_origin_file_transfer_range(
      std::string_view id, std::uint64_t ordinal, std::uint64_t offset, std::uint64_t length);
  std::pair<DownloadRecord, repository::OriginFileProgress> commit_staged_origin_file(
      std::string_view id, std::uint64_t ordinal, std::string_view adapter,
      const StagedOriginFile& staged);

  // Closing a download.
  DownloadRecord begin_verification(std::string_view id);
  DownloadRecord begin_materialization(std::string_view id);
  DownloadRecord complete(std::string_view id);

  // The repository's native control custody, its errors mapped onto the agent's; none in plain
  // mode.
  std::optional<repository::ControlCustodyHandle> control_custody();

  repository::SqliteStateRepository& repository() noexcept { return repository_; }

 private:
  struct IdempotencyEntry {
    PullCommand command;
    std::string download_id;
  };

  Agent(std::unique_ptr<runtime_resolution::Resolver> resolver, std::unique_ptr<IdSource> ids,
        std::uint64_t cache_limit, Mode mode, repository::SqliteStateRepository repository,
        std::unique_ptr<Clock> clock);

  // Validates, stores, and only then takes the record into memory.
  void write_changed(const DownloadRecord& record);
  const DownloadRecord& record_of(std::string_view id) const;  // DownloadNotFound
  void require_usable(std::string_view id) const;              // StateCorrupt
  // The finished download a full store gives up first, by finished_at then id.
  std::optional<std::string> oldest_terminal() const;
  void forget(const std::string& id);
  // A copy of the record with `bytes` more from `source`, checked.
  DownloadRecord credited(std::string_view id, SourceClass source, std::uint64_t bytes) const;

  repository::SqliteStateRepository repository_;
  std::uint64_t cache_limit_;
  Mode mode_;
  std::unique_ptr<runtime_resolution::Resolver> resolver_;
  std::unordered_map<std::string, IdempotencyEntry> idempotency_;
  std::unique_ptr<IdSource> ids_;
  std::map<std::string, DownloadRecord, std::less<>> records_;
  std::map<std::string, ResolvedPull, std::less<>> resolutions_;
  std::unique_ptr<Clock> clock_;
  // Stored downloads that failed their checks at start-up, and the keys of rows of which not even
  // the command reads (those have no record in memory but keep their place in the store).
  std::set<std::string, std::less<>> unusable_;
  std::set<std::string, std::less<>> unreadable_keys_;
  std::size_t hidden_rows_ = 0;
  // The download last offered to peers, kept when a full store makes room.
  std::optional<std::string> offered_;
};

// Whether a completed model download may be used: its signed resolution verifies again and the
// stored resolution and plans are the signed ones.
void validate_materialized_model_plan(runtime_resolution::Resolver& resolver,
                                      const repository::StoredDownload& stored);

// The whole-download check of a stored download: documents, persisted signature, resolution and
// the progress rows against the plans.
void validate_repository_download(runtime_resolution::Resolver& resolver,
                                  repository::SqliteStateRepository& repository,
                                  const repository::StoredDownload& stored);

}  // namespace vellox_razod_agent::state
