// Transfer attempts and progress of transport assets and origin files, the origin fallback, and
// verification, materialization and completion.
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/stores/state/agent.hpp"

namespace vellox_razod_agent::state {
namespace {

using repository::AssetProgress;
using repository::AssetProgressState;
using repository::DownloadClosure;
using repository::OriginFileProgress;
using repository::RepositoryFailure;
using repository::StoredDownload;

// Runs a repository call and turns its RepositoryFailure into the agent's own error; other
// exceptions pass through unchanged. decltype(auto) keeps the call's exact return type, so it
// serves calls that return nothing as well.
template <class F>
decltype(auto) mapped(F&& call) {
  try {
    return call();
  } catch (const RepositoryFailure& failure) {
    fail(repository::agent_error(failure.error()));
  }
}

// Checks the form only, 32 lower-case hex digits, before the id is used for a lookup.
void require_id(std::string_view id) {
  if (!is_lower_hex(id, 32)) fail(AgentError::InvalidDownloadId);
}

// The condition states what must hold, not what is wrong. As this is a plain function, the whole
// condition is worked out before the call, so checks that fill a variable such as `end` rely on
// the order of their && terms.
void unless(bool holds, AgentError error) {
  if (!holds) fail(error);
}

// Adds counters and fails with CounterOverflow where the sum would wrap round to a small number.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (base::add_overflows(a, b, sum)) fail(AgentError::CounterOverflow);
  return sum;
}

// The states in which a row may take bytes or be committed. A quarantined row is not among them:
// it first has to go through open_attempt, which sets it back to Pending.
bool open_for_bytes(AssetProgressState state) {
  return state == AssetProgressState::Pending || state == AssetProgressState::Partial;
}

// Opens an attempt on one row: finished rows refuse, a quarantined one restarts, the rest resume.
template <class Row>
void open_attempt(Row& row) {
  if (row.state == AssetProgressState::CompleteUnverified ||
      row.state == AssetProgressState::Verified) {
    fail(AgentError::InvalidTransition);
  }
  // The bytes of a quarantined row no longer count, so its next range has to start at offset 0. A
  // Partial row skips this and keeps its completed bytes, from which the new attempt goes on.
  if (row.state == AssetProgressState::Quarantined) {
    row.completed_bytes = 0;
    row.state = AssetProgressState::Pending;
    row.verified_at.reset();
  }
  // The generation rises with each change made to a row in these functions, while attempts rises
  // only here. The row is the caller's copy, so an overflow leaves the stored one as it was.
  row.attempts = plus(row.attempts, 1);
  row.generation = plus(row.generation, 1);
}

// Moves the row to the end of the range; callers have already checked that offset equals
// completed_bytes. With 1000 bytes expected, 600 + 300 gives 900 and Partial, a further 100 gives
// CompleteUnverified, and a further 200 fails with InvalidAsset. Reaching the end does not mean
// Verified, because a byte count says nothing about the content.
template <class Row>
void advance(Row& row, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t end = plus(offset, length);
  unless(end <= row.expected_bytes, AgentError::InvalidAsset);
  row.completed_bytes = end;
  row.state = end == row.expected_bytes ? AssetProgressState::CompleteUnverified
                                        : AssetProgressState::Partial;
  row.generation = plus(row.generation, 1);
}

}  // namespace

// Returns a changed copy of the record and stores nothing. The caller writes it to the repository
// together with the progress rows, and only then puts it into records_, so a failed check or write
// leaves both as they were.
DownloadRecord Agent::credited(std::string_view id, SourceClass source, std::uint64_t bytes) const {
  DownloadRecord record = record_of(id);
  const bool peer_like =
      source == SourceClass::Peer || source == SourceClass::Lan || source == SourceClass::Relay;
  // Direct mode refuses bytes from other machines, but a peer-like source that brought 0 bytes is
  // let through.
  if (record.mode == Mode::Direct && peer_like && bytes != 0) {
    fail(AgentError::DirectSourceViolation);
  }
  const std::uint64_t downloaded = plus(record.downloaded_bytes, bytes);
  SourceAccounting sources = record.sources;
  sources.add(source, bytes);
  // The total and the sum over the sources are raised separately and must still agree, which
  // catches bytes that one side counted and the other did not.
  unless(sources.downloaded() == downloaded, AgentError::InvalidTransfer);
  record.downloaded_bytes = downloaded;
  record.sources = sources;
  record.validate_observable();
  return record;
}

// ---- Transport assets ----

AssetProgress Agent::asset_progress(std::string_view id, std::uint64_t ordinal) {
  require_id(id);
  (void)record_of(id);
  std::optional<AssetProgress> row = mapped([&] { return repository_.asset(id, ordinal); });
  // An ordinal without a row is an error here, so callers get a real row and need no check of
  // their own.
  unless(row.has_value(), AgentError::InvalidAsset);
  return std::move(*row);
}

std::vector<AssetProgress> Agent::asset_progresses(std::string_view id) {
  require_id(id);
  (void)record_of(id);
  return mapped([&] { return repository_.assets(id); });
}

// The gate for changes to transport assets. Once activate_origin_fallback has switched the closure
// to Origin, it fails with InvalidTransition although the status is still Downloading.
void Agent::require_transport_downloading(std::string_view id) {
  require_id(id);
  unless(record_of(id).status == DownloadStatus::Downloading, AgentError::InvalidTransition);
  const std::optional<StoredDownload> stored = mapped([&] { return repository_.get(id); });
  unless(stored.has_value(), AgentError::DownloadNotFound);
  unless(stored->active_closure == DownloadClosure::Transport, AgentError::InvalidTransition);
}

// Must come before any range or commit for the asset, since both need the selected source that is
// set here. The changes are made to a copy and stored in one write at the end, so a refused
// attempt leaves the stored row alone.
AssetProgress Agent::begin_asset_attempt(std::string_view id, std::uint64_t ordinal,
                                         std::string_view source) {
  require_transport_downloading(id);
  unless(is_identifier(source), AgentError::InvalidAsset);
  AssetProgress row = asset_progress(id, ordinal);
  open_attempt(row);
  row.selected_source = std::string(source);
  mapped([&] { repository_.replace_asset(row); });
  return row;
}

std::pair<DownloadRecord, AssetProgress> Agent::record_asset_transfer_range(std::string_view id,
                                                                            std::uint64_t ordinal,
                                                                            SourceClass source,
                                                                            std::uint64_t offset,
                                                                            std::uint64_t length) {
  require_transport_downloading(id);
  AssetProgress row = asset_progress(id, ordinal);
  // Ranges must follow on without gaps or overlap. After bytes 0 to 300 the next offset must be
  // 300, so a range reported twice fails the second time and is not counted again.
  unless(open_for_bytes(row.state) && source != SourceClass::Local && length != 0 &&
             row.selected_source && row.completed_bytes == offset,
         AgentError::InvalidAsset);
  advance(row, offset, length);
  const DownloadRecord record = credited(id, source, length);
  // Record and row go to the repository in one call, so that the byte count and the progress move
  // together. The copy in records_ follows only when that call has not thrown.
  mapped([&] { repository_.replace_record_and_asset(record, row); });
  records_[record.id] = record;
  return {record, row};
}

std::pair<DownloadRecord, AssetProgress> Agent::commit_staged_asset(std::string_view id,
                                                                    std::uint64_t ordinal,
                                                                    std::string_view source,
                                                                    SourceClass source_class,
                                                                    const StagedAsset& staged) {
  require_transport_downloading(id);
  unless(is_identifier(source), AgentError::InvalidAsset);
  AssetProgress row = asset_progress(id, ordinal);
  // The staged data must be the very asset of the row, come from the source named when the attempt
  // began, and start where the row's progress stands.
  unless(open_for_bytes(row.state) && row.selected_source == source &&
             staged.transport_id == row.transport_id && staged.path == row.path &&
             staged.bytes == row.expected_bytes && staged.sha256 == row.expected_sha256 &&
             staged.start_offset == row.completed_bytes,
         AgentError::InvalidAsset);
  // The staged bytes must fill exactly what is missing: with 1000 expected and 400 completed, n
  // must be 600. They are either all transferred or all prestaged, never a mix. A Local source may
  // commit only when n is 0, so it adds no downloaded bytes.
  const std::uint64_t n = plus(staged.transferred_bytes, staged.prestaged_bytes);
  std::uint64_t end = 0;
  unless(!base::add_overflows(row.completed_bytes, n, end) && end == row.expected_bytes &&
             (staged.transferred_bytes == 0 || staged.prestaged_bytes == 0) &&
             !(source_class == SourceClass::Local && n != 0),
         AgentError::InvalidTransfer);
  std::string now = timestamp();
  const DownloadRecord record = credited(id, source_class, n);
  row.completed_bytes = row.expected_bytes;
  row.state = AssetProgressState::Verified;
  row.verified_at = std::move(now);
  row.generation = plus(row.generation, 1);
  mapped([&] { repository_.replace_record_and_asset(record, row); });
  records_[record.id] = record;
  return {record, row};
}

// Opens the attempt on all the rows or on none: they are prepared as copies and written in one
// call, so one bad ordinal stops the batch before anything is stored.
std::vector<AssetProgress> Agent::begin_superframe_attempt(
    std::string_view id, const std::vector<std::uint64_t>& ordinals, std::string_view source) {
  require_transport_downloading(id);
  unless(!ordinals.empty() && is_identifier(source), AgentError::InvalidAsset);
  std::set<std::uint64_t> seen;
  std::vector<AssetProgress> rows;
  rows.reserve(ordinals.size());
  for (const std::uint64_t ordinal : ordinals) {
    // Each row is read afresh from the repository, so a repeated ordinal would yield two copies
    // with the same new generation and a single counted attempt.
    unless(seen.insert(ordinal).second, AgentError::InvalidAsset);
    AssetProgress row = asset_progress(id, ordinal);
    open_attempt(row);
    row.selected_source = std::string(source);
    rows.push_back(std::move(row));
  }
  mapped([&] { repository_.replace_assets(rows); });
  return rows;
}

// Commits several assets from one receipt. Unlike commit_staged_asset, it lets the staged data
// start elsewhere than at the row's completed bytes, as long as it reaches the asset's end, and it
// credits only what the row still lacked.
std::pair<DownloadRecord, std::vector<AssetProgress>> Agent::commit_durable_superframe(
    std::string_view id, std::string_view source, SourceClass source_class,
    DurableSuperframeReceipt receipt) {
  require_transport_downloading(id);
  unless(is_identifier(source), AgentError::InvalidAsset);
  const transport::TransportPlan plan = transport_plan(id);
  // The receipt is valid only for this download and this revision of the plan; one made for
  // another revision is refused even if its ordinals exist here.
  unless(receipt.download_id == id && receipt.revision_id == plan.revision_id &&
             receipt.marker != REFUSED_SUPERFRAME_MARKER && !receipt.entries.empty(),
         AgentError::InvalidAsset);
  std::set<std::uint64_t> seen;
  std::vector<AssetProgress> rows;
  rows.reserve(receipt.entries.size());
  std::uint64_t sum = 0;
  for (const auto& [ordinal, staged] : receipt.entries) {
    // The bound is checked before the ordinal indexes plan.assets further down.
    unless(ordinal < plan.assets.size(), AgentError::InvalidAsset);
    AssetProgress row = asset_progress(id, ordinal);
    const std::uint64_t staged_bytes = plus(staged.transferred_bytes, staged.prestaged_bytes);
    // A duplicate would be read again in its old state, as nothing is stored until the end, and
    // its missing bytes would be credited twice.
    unless(seen.insert(ordinal).second, AgentError::InvalidAsset);
    const transport::TransportAsset& asset = plan.assets[ordinal];
    std::uint64_t end = 0;
    unless(asset.ordinal == ordinal && open_for_bytes(row.state) && row.selected_source == source &&
               staged.transport_id == asset.transport_id && staged.path == asset.path &&
               staged.bytes == asset.bytes && staged.sha256 == asset.sha256 &&
               !base::add_overflows(staged.start_offset, staged_bytes, end) &&
               end == staged.bytes &&
               (staged.transferred_bytes == 0 || staged.prestaged_bytes == 0),
           AgentError::InvalidAsset);
    // Keeps the unsigned subtraction below from wrapping.
    unless(row.completed_bytes <= row.expected_bytes, AgentError::InvalidAsset);
    // With 1000 bytes expected and 400 completed, an entry staged from offset 0 with 1000
    // transferred bytes adds 600. The 400 were credited when their ranges were recorded.
    const std::uint64_t fresh = row.expected_bytes - row.completed_bytes;
    unless(!(source_class == SourceClass::Local && fresh != 0), AgentError::InvalidTransfer);
    sum = plus(sum, fresh);
    row.completed_bytes = row.expected_bytes;
    row.state = AssetProgressState::Verified;
    row.generation = plus(row.generation, 1);
    rows.push_back(std::move(row));
  }
  // One credit covers the sum of all entries, so the record is checked once and the rows share one
  // verification time.
  const DownloadRecord record = credited(id, source_class, sum);
  const std::string now = timestamp();
  for (AssetProgress& row : rows) row.verified_at = now;
  mapped([&] { repository_.replace_record_and_assets(record, rows); });
  records_[record.id] = record;
  return {record, std::move(rows)};
}

// ---- Origin fallback and origin files ----

DownloadRecord Agent::activate_origin_fallback(std::string_view id) {
  require_id(id);
  unless(record_of(id).status == DownloadStatus::Downloading, AgentError::InvalidTransition);
  const std::optional<StoredDownload> stored = mapped([&] { return repository_.get(id); });
  unless(stored.has_value(), AgentError::DownloadNotFound);
  // A repeated call is harmless: it returns the stored record and does not discard the downloaded
  // bytes a second time.
  if (stored->active_closure == DownloadClosure::Origin) return stored->record;
  unless(stored->origin_plan.has_value(), AgentError::InvalidTransition);
  (void)mapped([&] { return repository_.assets(id); });
  for (const OriginFileProgress& file : mapped([&] { return repository_.origin_files(id); })) {
    // The switch needs origin files nobody has begun. An empty file may already stand at
    // CompleteUnverified, since with 0 bytes expected there is nothing left to fetch.
    const bool untouched =
        !file.selected_adapter && file.completed_bytes == 0 && file.attempts == 0 &&
        (file.state == AssetProgressState::Pending ||
         (file.state == AssetProgressState::CompleteUnverified && file.expected_bytes == 0));
    unless(untouched, AgentError::InvalidTransition);
  }
  DownloadRecord record = stored->record;
  // downloaded_bytes is kept, and all of it is marked as discarded, so only later bytes count
  // towards the new goal. With 300 bytes downloaded and an origin plan of 4096, the download is
  // complete at 4396, because 4396 - 300 = 4096 is what begin_verification compares.
  record.required_transport_bytes = stored->origin_plan->totals.physical_bytes;
  record.local_reused_bytes = 0;
  record.sources.discarded_bytes = record.downloaded_bytes;
  record.validate_observable();
  mapped([&] { repository_.replace_record_and_closure(record, DownloadClosure::Origin); });
  records_[record.id] = record;
  return record;
}

OriginFileProgress Agent::origin_file_progress(std::string_view id, std::uint64_t ordinal) {
  require_id(id);
  (void)record_of(id);
  std::optional<OriginFileProgress> row =
      mapped([&] { return repository_.origin_file(id, ordinal); });
  unless(row.has_value(), AgentError::InvalidAsset);
  return std::move(*row);
}

// The counterpart of require_transport_downloading: it passes only after the fallback has made
// Origin the active closure.
void Agent::require_origin_downloading(std::string_view id) {
  require_id(id);
  unless(record_of(id).status == DownloadStatus::Downloading, AgentError::InvalidTransition);
  const std::optional<StoredDownload> stored = mapped([&] { return repository_.get(id); });
  unless(stored.has_value(), AgentError::DownloadNotFound);
  unless(stored->active_closure == DownloadClosure::Origin, AgentError::InvalidTransition);
}

// Works like begin_asset_attempt, with the adapter in place of the source. Later ranges need one
// to be set, and the commit must name the same one.
OriginFileProgress Agent::begin_origin_file_attempt(std::string_view id, std::uint64_t ordinal,
                                                    std::string_view adapter) {
  require_origin_downloading(id);
  unless(is_identifier(adapter), AgentError::InvalidAsset);
  OriginFileProgress row = origin_file_progress(id, ordinal);
  open_attempt(row);
  row.selected_adapter = std::string(adapter);
  mapped([&] { repository_.replace_origin_file(row); });
  return row;
}

std::pair<DownloadRecord, OriginFileProgress> Agent::record_origin_file_transfer_range(
    std::string_view id, std::uint64_t ordinal, std::uint64_t offset, std::uint64_t length) {
  require_origin_downloading(id);
  OriginFileProgress row = origin_file_progress(id, ordinal);
  // The next range must begin exactly at the completed bytes, as for transport assets. There is no
  // source to check, because the credit goes to Origin in any case.
  unless(open_for_bytes(row.state) && length != 0 && row.selected_adapter &&
             row.completed_bytes == offset,
         AgentError::InvalidAsset);
  advance(row, offset, length);
  // Origin bytes count as origin bytes whatever adapter brought them.
  const DownloadRecord record = credited(id, SourceClass::Origin, length);
  mapped([&] { repository_.replace_record_and_origin_file(record, row); });
  records_[record.id] = record;
  return {record, row};
}

std::pair<DownloadRecord, OriginFileProgress> Agent::commit_staged_origin_file(
    std::string_view id, std::uint64_t ordinal, std::string_view adapter,
    const StagedOriginFile& staged) {
  require_origin_downloading(id);
  unless(is_identifier(adapter), AgentError::InvalidAsset);
  OriginFileProgress row = origin_file_progress(id, ordinal);
  // Both paths are compared: `path` as well as `origin_path` must match the row.
  unless(open_for_bytes(row.state) && row.selected_adapter == adapter &&
             staged.artifact_id == row.artifact_id && staged.path == row.path &&
             staged.origin_path == row.origin_path && staged.bytes == row.expected_bytes &&
             staged.sha256 == row.expected_sha256 && staged.start_offset == row.completed_bytes,
         AgentError::InvalidAsset);
  const std::uint64_t n = plus(staged.transferred_bytes, staged.prestaged_bytes);
  std::uint64_t end = 0;
  // The staged bytes must take the row from its completed bytes to the full size, and only one of
  // the two counts may be non-zero. An empty file passes with both at 0.
  unless(!base::add_overflows(row.completed_bytes, n, end) && end == staged.bytes &&
             (staged.transferred_bytes == 0 || staged.prestaged_bytes == 0),
         AgentError::InvalidTransfer);
  const DownloadRecord record = credited(id, SourceClass::Origin, n);
  row.completed_bytes = row.expected_bytes;
  row.state = AssetProgressState::Verified;
  row.verified_at = timestamp();
  row.generation = plus(row.generation, 1);
  mapped([&] { repository_.replace_record_and_origin_file(record, row); });
  records_[record.id] = record;
  return {record, row};
}

// ---- Closing ----

DownloadRecord Agent::begin_verification(std::string_view id) {
  require_id(id);
  const std::optional<StoredDownload> stored = mapped([&] { return repository_.get(id); });
  unless(stored.has_value(), AgentError::DownloadNotFound);
  if (stored->active_closure == DownloadClosure::Transport) {
    // A download without a transport plan has no rows to check here and is held only to the byte
    // accounting below.
    if (stored->transport_plan) {
      for (const AssetProgress& row : mapped([&] { return repository_.assets(id); })) {
        unless(row.state == AssetProgressState::Verified, AgentError::AccountingIncomplete);
      }
    }
  } else {
    // The Origin closure is entered only with an origin plan, so a missing one means the stored
    // state contradicts itself.
    unless(stored->origin_plan.has_value(), AgentError::StateCorrupt);
    for (const OriginFileProgress& row : mapped([&] { return repository_.origin_files(id); })) {
      unless(row.state == AssetProgressState::Verified, AgentError::AccountingIncomplete);
    }
  }
  DownloadRecord record = record_of(id);
  unless(record.status == DownloadStatus::Downloading, AgentError::InvalidTransition);
  // The first comparison keeps the unsigned subtraction from wrapping. What remains after the
  // discarded bytes must equal the required bytes exactly; too many fail just as too few do.
  unless(record.downloaded_bytes >= record.sources.discarded_bytes &&
             record.downloaded_bytes - record.sources.discarded_bytes ==
                 record.required_transport_bytes,
         AgentError::AccountingIncomplete);
  record.status = DownloadStatus::Verifying;
  // The stage repeats the status as text, so the two are set together at each closing step.
  record.stage = std::string(json_text(record.status));
  write_changed(record);
  return record;
}

DownloadRecord Agent::begin_materialization(std::string_view id) {
  require_id(id);
  DownloadRecord record = record_of(id);
  // Only a Model target has this step. A Cache target goes from Verifying straight to complete.
  unless(record.status == DownloadStatus::Verifying && record.target == Target::Model,
         AgentError::InvalidTransition);
  record.status = DownloadStatus::Materializing;
  record.stage = std::string(json_text(record.status));
  write_changed(record);
  return record;
}

DownloadRecord Agent::complete(std::string_view id) {
  DownloadRecord record = record_of(id);
  // Each target has one state it may finish from: Model from Materializing, Cache from Verifying.
  // A Model download that skipped begin_materialization is therefore refused.
  unless((record.status == DownloadStatus::Materializing && record.target == Target::Model) ||
             (record.status == DownloadStatus::Verifying && record.target == Target::Cache),
         AgentError::InvalidTransition);
  record.finished_at = timestamp();
  record.status = DownloadStatus::Completed;
  record.stage = std::string(json_text(record.status));
  write_changed(record);
  return record;
}

}  // namespace vellox_razod_agent::state
