// K2K superframes into the staging store: decide per asset what is on disk, stream the rest into
// the partial files while hashing, publish each asset at its last byte, and report what became
// durable whether the exchange succeeded or not.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/fs.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/transfer/staging/internal.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::staging {

namespace fs = std::filesystem;
using detail::fail;
using K = StagingErrorKind;
using Clock = std::chrono::steady_clock;

// Records name only the members that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

DurableSuperframeFailure::DurableSuperframeFailure(
    StagingError error, std::optional<InterruptedAsset> interrupted,
    std::optional<DurableSuperframeReceipt> completed)
    : std::runtime_error(std::string(error.code())),
      error_(error),
      interrupted_(interrupted),
      completed_(std::move(completed)) {}

// Hands the receipt over once: moving out of an optional leaves it engaged with a moved-from
// value, so the reset is what makes a second call return nullopt instead of a hollow receipt.
std::optional<DurableSuperframeReceipt> DurableSuperframeFailure::take_completed() {
  std::optional<DurableSuperframeReceipt> taken = std::move(completed_);
  completed_.reset();
  return taken;
}

namespace {

// Rounds down to a whole resume unit: a length of 2621440 has remainder 524288 and gives 2097152,
// and anything below 1048576 gives 0.
std::uint64_t floor_unit(std::uint64_t length) { return length - length % SUPERFRAME_RESUME_UNIT; }

// Saturating addition: the room left is compared before adding, so the sum cannot wrap around and
// a counter near its maximum simply stays there.
void add(std::uint64_t& counter, std::uint64_t value) {
  counter = value > std::numeric_limits<std::uint64_t>::max() - counter
                ? std::numeric_limits<std::uint64_t>::max()
                : counter + value;
}

// The clock is steady, so the difference is not negative and the cast to unsigned keeps its value.
std::uint64_t nanos_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

bool syncs_files(SyncPolicy policy) { return policy != NO_SYNC_POLICY; }
// Policies 0 and 1 sync the folder inside the publishing step; 2 and 3 collect folders for one
// later pass. Policy 4 matches none of the three predicates, so neither files nor folders are
// synced by the writer.
bool syncs_directories_now(SyncPolicy policy) { return policy <= 1; }
bool defers_directories(SyncPolicy policy) { return policy == 2 || policy == 3; }

// Errors raised while the source is driving the writer are std::system_error and not
// StagingFailure. stage_superframe_inner catches them around the read and then asks the writer's
// failed() whether the content itself was bad.
[[noreturn]] void stream_error(std::errc kind, const char* message) {
  throw std::system_error(std::make_error_code(kind), message);
}

// An ordinal doubles as the index into the plan's assets, so it must be in range and the asset
// found there must carry the same ordinal. The reference points into the caller's vector, which
// has to outlive it.
const transport::TransportAsset& plan_asset(const std::vector<transport::TransportAsset>& assets,
                                            std::uint64_t ordinal) {
  if (ordinal >= assets.size() || assets[ordinal].ordinal != ordinal) fail(K::Invalid);
  return assets[ordinal];
}

// One asset still to be fetched. The digest state, the position and the file's offset must
// describe the same prefix; a resumed entry gets all three set together before it reaches the
// writer.
struct Entry {
  transport::TransportAsset asset;
  AssetPaths paths;
  base::Sha256 hasher;
  // Offset within the whole asset, not within the stream, so it begins at the resumed length.
  // Bytes fetched are position minus start.
  std::uint64_t position = 0;
  std::uint64_t start = 0;
  // Empty until the first byte arrives for a fresh asset; already open when a partial file is
  // being resumed.
  base::UniqueFd file;
  bool complete = false;
};

// The byte sink handed to the source: it cuts the stream into the entries' partial files.
class SuperframeStageWriter final : public source::ByteSink {
 public:
  // Entries must be in the same order as the ranges requested from the source, because the stream
  // carries no boundaries that the writer looks at: it cuts by byte count alone.
  SuperframeStageWriter(std::vector<Entry> entries, SyncPolicy policy)
      : entries_(std::move(entries)), policy_(policy) {}

  void write_all(base::ByteView bytes) override { write(bytes); }

  // Consumes the whole view or throws. One call may span several assets: with 10 and 5 bytes
  // outstanding, a view of 12 writes 10, publishes the first asset, then opens the second and
  // writes 2.
  std::size_t write(base::ByteView bytes) {
    std::size_t used = 0;
    while (used < bytes.size()) {
      // All assets are published by now, so there is no current entry to blame. Setting the flag
      // turns the outcome into an integrity failure instead of an interruption that could be
      // resumed.
      if (current_ == entries_.size()) {
        failed_ = true;
        stream_error(std::errc::illegal_byte_sequence, "K2K superframe has extra bytes");
      }
      Entry& entry = entries_[current_];
      if (!entry.file) {
        const Clock::time_point start = Clock::now();
        entry.file = detail::create_private_file(entry.paths.partial_path, O_RDWR);
        add(timings_.open_nanos, nanos_since(start));
      }
      // Guards the unsigned subtraction below, which would wrap to a huge length if the position
      // were past the asset's end.
      if (entry.position > entry.asset.bytes) {
        stream_error(std::errc::illegal_byte_sequence, "K2K asset byte count overflow");
      }
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(bytes.size() - used, entry.asset.bytes - entry.position));
      const base::ByteView piece = bytes.subspan(used, n);
      Clock::time_point start = Clock::now();
      // The write comes first and the hash and position follow only if it succeeded, so the
      // position never counts a piece whose write threw.
      base::write_all(entry.file.get(), piece);
      entry.hasher.update(piece);
      add(timings_.write_nanos, nanos_since(start));
      entry.position += n;
      used += n;
      // Publishing happens inside the write that brings the last byte, so assets finished earlier
      // survive a stream that breaks later.
      if (entry.position == entry.asset.bytes) complete(entry);
    }
    return bytes.size();
  }

  // Called after a read that failed or came up short. It syncs the file being filled, if one is
  // open, and then the folders of assets already renamed, since under the deferring policies those
  // renames have not been synced yet.
  void sync_partial() {
    if (current_ < entries_.size() && entries_[current_].file && syncs_files(policy_)) {
      const Clock::time_point start = Clock::now();
      try {
        base::sync_fd(entries_[current_].file.get());
      } catch (const std::system_error&) {
        fail(K::Io);
      }
      add(timings_.file_sync_nanos, nanos_since(start));
    }
    sync_pending_directories();
  }

  // Runs outside the source's read, so a failure is reported as a StagingFailure. The set is
  // cleared only after every folder was synced.
  void sync_pending_directories() {
    for (const fs::path& directory : pending_) {
      const Clock::time_point start = Clock::now();
      try {
        base::sync_directory(directory);
      } catch (const std::system_error&) {
        fail(K::Io);
      }
      add(timings_.directory_sync_nanos, nanos_since(start));
    }
    pending_.clear();
  }

  // Succeeds only when every entry was published; a stream that stopped early or a content failure
  // is an integrity error. Deferred folder syncs must finish before the results are built, because
  // the caller treats those as published.
  std::vector<StagedAsset> finish() {
    if (failed_ || current_ != entries_.size()) fail(K::Integrity);
    for (const Entry& entry : entries_) {
      if (!entry.complete || entry.position != entry.asset.bytes) fail(K::Integrity);
    }
    sync_pending_directories();
    std::vector<StagedAsset> staged;
    for (Entry& entry : entries_) {
      entry.file.reset();
      // For a 10 MiB asset resumed at 4 MiB this gives a resume offset of 4 MiB and 6 MiB
      // downloaded, which together make up the asset's size.
      staged.push_back({.transport_id = entry.asset.transport_id,
                        .path = entry.asset.path,
                        .sha256 = entry.asset.sha256,
                        .bytes = entry.asset.bytes,
                        .resume_offset = entry.start,
                        .downloaded_bytes = entry.asset.bytes - entry.start,
                        .reused_bytes = 0});
    }
    return staged;
  }

  bool failed() const noexcept { return failed_; }
  // The entry being filled, or null once all are published. After a digest mismatch it is still
  // the offending entry, because the index moves on only at the end of complete(). The pointer is
  // valid while the writer lives.
  const Entry* current() const noexcept {
    return current_ < entries_.size() ? &entries_[current_] : nullptr;
  }
  // Sums whole-asset positions, resumed prefixes included: one asset finished at 10 MiB and the
  // next stopped at 3 MiB give 13 MiB. Assets reused from disk are not entries and do not count.
  std::uint64_t durable_positions() const noexcept {
    std::uint64_t sum = 0;
    for (const Entry& entry : entries_) add(sum, entry.position);
    return sum;
  }
  SuperframeTimings& timings() noexcept { return timings_; }

 private:
  // Publishes one asset in a fixed order: sync the contents, check the digest, close, rename, then
  // sync or queue the folder. Renaming earlier would let the final name refer to bytes that are
  // unverified or not yet synced.
  void complete(Entry& entry) {
    Clock::time_point start = Clock::now();
    add(timings_.flush_nanos, nanos_since(start));  // nothing is buffered here
    if (syncs_files(policy_)) {
      start = Clock::now();
      base::sync_fd(entry.file.get());
      add(timings_.file_sync_nanos, nanos_since(start));
    }
    start = Clock::now();
    const std::string digest = entry.hasher.finish_hex();
    add(timings_.digest_nanos, nanos_since(start));
    if (digest != entry.asset.sha256) {
      // Marks the content as bad before throwing. Without the flag the caller would see an
      // ordinary write error, keep the partial file and resume from it.
      failed_ = true;
      stream_error(std::errc::illegal_byte_sequence, "K2K asset fails SHA-256 verification");
    }
    start = Clock::now();
    entry.file.close();
    add(timings_.close_nanos, nanos_since(start));
    start = Clock::now();
    base::rename_no_replace(entry.paths.partial_path, entry.paths.final_path);
    add(timings_.rename_nanos, nanos_since(start));
    // Set right after the rename, before the folder sync, which can still throw; the index then
    // stays on this entry even though its file already has the final name.
    entry.complete = true;
    const fs::path parent = entry.paths.final_path.parent_path();
    if (defers_directories(policy_)) {
      if (parent.empty()) {
        stream_error(std::errc::invalid_argument, "K2K asset has no parent directory");
      }
      // A set, so several assets in one folder cost a single folder sync at the end.
      pending_.insert(parent);
    } else if (syncs_directories_now(policy_)) {
      start = Clock::now();
      try {
        base::sync_directory(parent);
      } catch (const std::system_error&) {
        stream_error(std::errc::io_error, "cannot durably publish K2K staged asset");
      }
      add(timings_.directory_sync_nanos, nanos_since(start));
    }
    ++timings_.completed_assets;
    // Advances last, so any throw above leaves current() at this entry.
    ++current_;
  }

  std::vector<Entry> entries_;
  std::size_t current_ = 0;
  SuperframeTimings timings_;
  // Folders holding renamed assets whose folder sync is still owed; filled only under policies 2
  // and 3.
  std::set<fs::path> pending_;
  // True only for bad content, meaning extra bytes or a wrong digest. Open, write, sync and rename
  // errors leave it false and count as an interruption.
  bool failed_ = false;
  SyncPolicy policy_;
};

}  // namespace

// Sorts the ranges into assets already on disk and entries to fetch, requests only the missing
// bytes, and lets the writer publish each asset. An exception does not undo assets already
// published, so a caller that needs to know about them has to look at the disk, as the durable
// operation does.
StagedSuperframe StagingStore::stage_superframe_inner(
    std::string_view session, const transport::TransportPlan& plan,
    const k2k::K2kSuperframe& superframe, source::Source& source, std::string_view request_id,
    const source::RequestObserver* observer, SyncPolicy sync_policy, std::uint64_t budget) const {
  if (!is_session_id(session) || !source::is_identifier(request_id)) fail(K::Invalid);
  try {
    plan.validate();
  } catch (const transport::PlanDocumentFailure&) {
    fail(K::Invalid);
  }
  if (superframe.revision_id != plan.revision_id) fail(K::Invalid);

  std::vector<StagedAsset> reused;
  std::vector<Entry> entries;
  for (const k2k::K2kRange& range : superframe.ranges) {
    const transport::TransportAsset& asset = plan_asset(plan.assets, range.ordinal);
    // The caller's ranges must cover whole assets, from 0 to the asset's size, and agree with the
    // plan on identity. Resume offsets are not accepted from outside; they are worked out below
    // from the partial files.
    if (asset.transport_id != range.transport_id || asset.sha256 != range.sha256 ||
        asset.bytes != range.asset_bytes || range.start != 0 || range.end != asset.bytes ||
        !is_safe_path(asset.path)) {
      fail(K::Invalid);
    }
    AssetPaths paths = asset_paths(session, asset);
    const bool has_final = safe_regular_file_state(paths.final_path);
    const bool has_partial = safe_regular_file_state(paths.partial_path);
    Entry entry{.asset = asset, .paths = paths};
    // Publishing renames the partial file away, so finding both names is not a state this flow
    // leaves behind, and it does not choose between them.
    if (has_final && has_partial) fail(K::StateMismatch);
    if (has_final) {
      if (verified_file(paths.final_path, asset.bytes, asset.sha256)) {
        reused.push_back(recovered_asset(asset, asset.bytes));
        continue;
      }
      // The bad file has to leave the final name so the new download can be published there; the
      // entry then starts from byte 0.
      quarantine(session, asset, paths.final_path);
    } else if (has_partial) {
      const std::optional<base::FileStatus> status = detail::examine(paths.partial_path);
      if (!status) fail(K::StateMismatch);
      const std::uint64_t length = status->size;
      if (length > asset.bytes) {
        quarantine(session, asset, paths.partial_path);
        fail(K::Integrity);
      }
      // A full-length partial lacks only its rename, as when an earlier run stopped between the
      // last write and publishing. If it verifies it is adopted without any download; otherwise it
      // is quarantined and fetched again from 0.
      if (length == asset.bytes) {
        if (verified_file(paths.partial_path, asset.bytes, asset.sha256)) {
          try {
            base::rename_no_replace(paths.partial_path, paths.final_path);
          } catch (const std::system_error&) {
            fail(K::Io);
          }
          sync_parent(paths.final_path);
          reused.push_back(recovered_asset(asset, asset.bytes));
          continue;
        }
        quarantine(session, asset, paths.partial_path);
      } else {
        try {
          entry.file = base::open_file(paths.partial_path, O_RDWR);
        } catch (const std::system_error&) {
          fail(K::Io);
        }
        // Resuming happens at whole units only: a partial of 2621440 bytes is cut to 2097152 and
        // the remaining 524288 are fetched again. This is the same rounding the durable
        // operation's snapshot uses, so both agree on the starting point.
        const std::uint64_t kept = floor_unit(length);
        if (kept != length) {
          try {
            base::truncate_fd(entry.file.get(), kept);
            if (syncs_files(sync_policy)) base::sync_fd(entry.file.get());
          } catch (const std::system_error&) {
            fail(K::Io);
          }
        }
        // Rehashes the kept bytes so that the final digest covers the whole asset. It also leaves
        // the file positioned at the kept length, which is where the next write must land.
        entry.hasher = hash_prefix(entry.file.get(), kept);
        entry.start = kept;
        entry.position = kept;
      }
    }
    entries.push_back(std::move(entry));
  }

  StagedSuperframe result;
  // Everything was found on disk, so the source is not contacted and the timings stay zero.
  if (entries.empty()) {
    result.assets = std::move(reused);
    result.reused_assets = result.assets.size();
    return result;
  }
  // The request sent to the source: the same revision and sequence, but only unfinished assets,
  // each from its resume offset. Its ranges are built in entry order, which the writer's cutting
  // relies on.
  k2k::K2kSuperframe pending{.revision_id = superframe.revision_id,
                             .sequence = superframe.sequence};
  std::uint64_t total = 0;
  for (const Entry& entry : entries) {
    const std::uint64_t length = entry.asset.bytes - entry.start;
    if (length > std::numeric_limits<std::uint64_t>::max() - total) fail(K::Invalid);
    total += length;
    pending.ranges.push_back({.transport_id = entry.asset.transport_id,
                              .sha256 = entry.asset.sha256,
                              .ordinal = entry.asset.ordinal,
                              .asset_bytes = entry.asset.bytes,
                              .start = entry.start,
                              .end = entry.asset.bytes});
  }
  // The budget is compared with the bytes still to fetch, not with the asset sizes. It is checked
  // before the request, though quarantining and truncation above have already taken place.
  if (total > budget) fail(K::DiskBudget);
  pending.total_bytes = total;

  SuperframeStageWriter writer(std::move(entries), sync_policy);
  std::optional<Clock::time_point> first_observed;
  const Clock::time_point start = Clock::now();
  std::uint64_t delivered = 0;
  std::optional<source::SourceError> source_error;
  try {
    if (observer != nullptr) {
      // Notes only the first notification, then passes each one on. The pointer may refer to an
      // empty function, which would throw if called, hence the inner test.
      const source::RequestObserver wrapper = [&] {
        if (!first_observed) first_observed = Clock::now();
        if (*observer) (*observer)();
      };
      delivered = source.read_superframe_observed(pending, request_id, writer, wrapper);
    } else {
      delivered = source.read_superframe(pending, request_id, writer);
    }
  } catch (const source::SourceFailure& failure) {
    source_error = failure.code();
  } catch (const std::system_error&) {
    // A writer error that the source let through as it came.
    source_error = source::SourceError::Io;
  }
  // Measured for failed reads too. It includes the writer's own work, since writes, hashing and
  // publishing run inside the source's call.
  add(writer.timings().read_nanos, nanos_since(start));
  if (first_observed) add(writer.timings().observed_nanos, nanos_since(*first_observed));

  if (!source_error) {
    // The source reported an end without error but with a different byte count than requested.
    // What arrived is synced first, so that it can serve a later resume, and then the call fails.
    if (delivered != total) {
      writer.sync_partial();
      fail(K::Integrity);
    }
    // Must precede the copy of the timings: finish() runs the deferred folder syncs and adds their
    // time.
    std::vector<StagedAsset> finished = writer.finish();
    result.timings = writer.timings();
    result.reused_assets = reused.size();
    result.assets = std::move(reused);
    for (StagedAsset& asset : finished) result.assets.push_back(std::move(asset));
    // Reused assets were put first, so the range order has to be restored: for ranges A, B, C with
    // B reused, the list B, A, C becomes A, B, C. The keys view strings owned by the superframe,
    // not by the assets being moved during the sort.
    std::map<std::string_view, std::size_t> order;
    for (std::size_t i = 0; i < superframe.ranges.size(); ++i) {
      order.emplace(superframe.ranges[i].transport_id, i);
    }
    std::stable_sort(result.assets.begin(), result.assets.end(),
                     [&](const StagedAsset& a, const StagedAsset& b) {
                       return order[a.transport_id] < order[b.transport_id];
                     });
    return result;
  }
  // Syncs before anything is reported, so the position carried by the interruption below refers to
  // data already pushed to disk when the policy syncs files.
  writer.sync_partial();
  // Bad content takes precedence over the error the source reported, which may be no more than the
  // writer's own exception passed back.
  if (writer.failed()) {
    const Entry* entry = writer.current();
    // Moves the rejected partial out of the way so that a later attempt does not resume from it.
    // With extra bytes there is no current entry and nothing to move.
    if (entry != nullptr && safe_regular_file_state(entry->paths.partial_path)) {
      quarantine(session, entry->asset, entry->paths.partial_path);
    }
    fail(K::Integrity);
  }
  fail(StagingError::interrupted(*source_error, writer.durable_positions()));
}

// Works out what a failed attempt achieved by comparing the disk with the snapshot taken before
// it. The disk is the only evidence left, because the writer and its counters are gone once the
// exception leaves stage_superframe_inner.
SuperframeFailureProgress StagingStore::superframe_failure_progress(
    std::string_view session, const std::vector<transport::TransportAsset>& assets,
    const k2k::K2kSuperframe& superframe, const SuperframeSnapshot& snapshot,
    SyncPolicy sync_policy) const {
  SuperframeFailureProgress progress;
  std::vector<std::pair<std::uint64_t, StagedAsset>> completed;
  for (const k2k::K2kRange& range : superframe.ranges) {
    const transport::TransportAsset& asset = plan_asset(assets, range.ordinal);
    const auto seen = snapshot.find(range.ordinal);
    // The snapshot must cover every range of the same superframe; without a starting point, growth
    // could not be told from bytes that were there before.
    if (seen == snapshot.end()) fail(K::StateMismatch);
    const AssetPaths paths = asset_paths(session, asset);
    bool complete = false;
    if (safe_regular_file_state(paths.final_path) &&
        verified_file(paths.final_path, asset.bytes, asset.sha256)) {
      complete = true;
      // Already verified before the attempt, so it is listed as recovered and not credited as new
      // work.
      if (seen->second.final_verified) {
        completed.emplace_back(range.ordinal, recovered_asset(asset, asset.bytes));
      } else {
        // The asset was completed since the snapshot. With a floor of 2 MiB and a size of 5 MiB, 3
        // MiB count as downloaded. The subtraction cannot wrap, because the snapshot rejects
        // partials longer than their asset.
        const std::uint64_t from = seen->second.partial_floor;
        completed.emplace_back(range.ordinal, StagedAsset{.transport_id = asset.transport_id,
                                                          .path = asset.path,
                                                          .sha256 = asset.sha256,
                                                          .bytes = asset.bytes,
                                                          .resume_offset = from,
                                                          .downloaded_bytes = asset.bytes - from,
                                                          .reused_bytes = 0});
      }
    }
    // Only the first grown partial in range order is recorded; the writer fills one asset at a
    // time, so a single attempt leaves at most one part way.
    if (!complete && !progress.interrupted) {
      const std::optional<base::FileStatus> partial = detail::examine(paths.partial_path);
      if (partial) {
        if (!partial->is_regular()) fail(K::UnsafePath);
        if (partial->size > asset.bytes) fail(K::Integrity);
        const std::uint64_t reached = floor_unit(partial->size);
        // Growth below a whole unit is not reported: from a floor of 2 MiB, a partial of 2.5 MiB
        // still rounds to 2 MiB, while 3.2 MiB is recorded as 2 to 3. The strict comparison also
        // keeps the later subtraction of from from to positive.
        if (reached > seen->second.partial_floor) {
          progress.interrupted =
              InterruptedAsset{range.ordinal, seen->second.partial_floor, reached};
        }
      }
    }
  }
  // Without a completed asset the receipt stays absent rather than empty, so callers can test for
  // its presence.
  if (!completed.empty()) {
    progress.completed = DurableSuperframeReceipt{.session_id = std::string(session),
                                                  .revision_id = superframe.revision_id,
                                                  .assets = std::move(completed),
                                                  .sequence = superframe.sequence,
                                                  .sync_policy = sync_policy};
  }
  return progress;
}

// Takes a snapshot of the disk, runs the inner operation, and then reports either its result or
// what the failed attempt still left behind. Progress events are sent after the exchange has
// ended, not while bytes arrive.
DurableSuperframeReceipt StagingStore::stage_superframe_durable_observed_detailed_with_progress(
    std::string_view session, const transport::TransportPlan& plan,
    const k2k::K2kSuperframe& superframe, source::Source& source, std::string_view request_id,
    const source::RequestObserver* observer, SyncPolicy sync_policy, std::uint64_t budget,
    const ProgressCallback& progress) const {
  // An empty callback is allowed; calling an empty std::function would throw.
  const auto report = [&](const DurableProgressEvent& event) {
    if (progress) progress(event);
  };
  // Refused before any disk access, since a receipt of durable work would mean nothing without
  // syncs.
  if (sync_policy == NO_SYNC_POLICY) {
    throw DurableSuperframeFailure(StagingError(K::Invalid), std::nullopt, std::nullopt);
  }
  // Has to be taken before the inner call, which truncates, renames and quarantines these same
  // files and so destroys the starting state.
  SuperframeSnapshot snapshot;
  try {
    for (const k2k::K2kRange& range : superframe.ranges) {
      const transport::TransportAsset& asset = plan_asset(plan.assets, range.ordinal);
      const AssetPaths paths = asset_paths(session, asset);
      SuperframeSnapshotEntry entry;
      if (safe_regular_file_state(paths.final_path)) {
        entry.final_verified = verified_file(paths.final_path, asset.bytes, asset.sha256);
      }
      if (safe_regular_file_state(paths.partial_path)) {
        const std::optional<base::FileStatus> partial = detail::examine(paths.partial_path);
        const std::uint64_t length = partial ? partial->size : 0;
        if (length > asset.bytes) fail(K::Integrity);
        entry.partial_floor = floor_unit(length);
      }
      snapshot[range.ordinal] = entry;
    }
  } catch (const StagingFailure& failure) {
    // No transfer has begun, so there is neither an interruption nor completed work to attach.
    throw DurableSuperframeFailure(failure.code(), std::nullopt, std::nullopt);
  }

  std::optional<StagingError> error;
  StagedSuperframe staged;
  try {
    staged = stage_superframe_inner(session, plan, superframe, source, request_id, observer,
                                    sync_policy, budget);
  } catch (const StagingFailure& failure) {
    // Held back instead of thrown on, because the disk must be scanned first and the outcome
    // attached to the final exception.
    error = failure.code();
  }
  if (!error) {
    std::map<std::string_view, std::uint64_t> ordinals;
    for (const k2k::K2kRange& range : superframe.ranges) {
      ordinals.emplace(range.transport_id, range.ordinal);
    }
    // The map drops repeated transport ids, so a smaller map reveals duplicates that would make
    // the lookup from asset to ordinal ambiguous.
    if (staged.assets.size() != superframe.ranges.size() ||
        ordinals.size() != superframe.ranges.size()) {
      throw DurableSuperframeFailure(StagingError(K::StateMismatch), std::nullopt, std::nullopt);
    }
    DurableSuperframeReceipt receipt{.session_id = std::string(session),
                                     .revision_id = superframe.revision_id,
                                     .sequence = superframe.sequence,
                                     .timings = staged.timings,
                                     .reused_assets = staged.reused_assets,
                                     .sync_policy = sync_policy};
    for (StagedAsset& asset : staged.assets) {
      const auto found = ordinals.find(asset.transport_id);
      if (found == ordinals.end()) {
        throw DurableSuperframeFailure(StagingError(K::StateMismatch), std::nullopt, std::nullopt);
      }
      receipt.assets.emplace_back(found->second, std::move(asset));
    }
    // Reused assets have zero downloaded bytes and produce no event, so the events add up to what
    // this attempt fetched.
    for (const auto& [ordinal, asset] : receipt.assets) {
      if (asset.downloaded_bytes != 0) report({ordinal, asset.downloaded_bytes, false});
    }
    return receipt;
  }

  SuperframeFailureProgress scan;
  try {
    scan = superframe_failure_progress(session, plan.assets, superframe, snapshot, sync_policy);
  } catch (const StagingFailure& failure) {
    // If the scan itself fails, its error is thrown in place of the staging error, with no
    // progress attached.
    throw DurableSuperframeFailure(failure.code(), std::nullopt, std::nullopt);
  }
  // Completed assets are reported before the partial one. This must happen ahead of the throw
  // below, which moves the receipt into the exception.
  if (scan.completed) {
    for (const auto& [ordinal, asset] : scan.completed->assets) {
      if (asset.downloaded_bytes != 0) report({ordinal, asset.downloaded_bytes, false});
    }
  }
  if (scan.interrupted) {
    // Reports growth, not the total length: from 2 MiB to 5 MiB gives 3 MiB, with the flag marking
    // the asset as still incomplete.
    report({scan.interrupted->ordinal, scan.interrupted->to - scan.interrupted->from, true});
  }
  throw DurableSuperframeFailure(*error, scan.interrupted, std::move(scan.completed));
}

}  // namespace vellox_razod_agent::staging
