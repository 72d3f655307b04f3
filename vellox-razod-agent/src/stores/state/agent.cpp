// The download agent: construction from the state database, enqueue, cancel, resume, status,
// listing, the plan bindings of a stored download and the acceptance of signed resolutions.
#include "vellox-razod-agent/src/stores/state/agent.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::state {
namespace {

using repository::RepositoryFailure;
using repository::StoredDownload;
using runtime_resolution::ResolutionSourceError;
using runtime_resolution::ResolutionSourceFailure;

// Runs a repository call, turning its error into the state machine's.
template <class F>
decltype(auto) mapped(F&& call) {
  // Exceptions of other types pass through unchanged. The deduced return type lets the same
  // wrapper serve calls that yield a value and calls that yield nothing.
  try {
    return call();
  } catch (const RepositoryFailure& failure) {
    fail(repository::agent_error(failure.error()));
  }
}

// Code after a call may rely on the condition: validate_origin_binding, for one, dereferences the
// transport plan right after checking here that it exists.
void corrupt_unless(bool holds) {
  if (!holds) fail(AgentError::StateCorrupt);
}

// Ids have the shape that SystemIds::next_id makes: 32 lowercase hex digits. A malformed id gets
// InvalidDownloadId here, before the store is asked.
void require_id(std::string_view id) {
  if (!is_lower_hex(id, 32)) fail(AgentError::InvalidDownloadId);
}

// Appends the low bytes of value, most significant first: 258 in 4 bytes becomes 00 00 01 02.
// Higher bytes that do not fit are dropped, so the caller picks a width that holds the value. The
// width must lie between 1 and 8, since a shift of 64 bits or more is undefined.
void put_be(base::Bytes& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Ties the three stored forms of the transport side together: the plan must be valid by itself,
// agree with the resolution on revision and totals, and match the progress rows one by one.
// Progress counters are not compared here, only the identity, path, size and hash of each asset.
void validate_transport_binding(const StoredDownload& stored, const transport::TransportPlan& plan,
                                const std::vector<repository::AssetProgress>& rows) {
  // A stored plan that fails its own validation is damaged state to the caller, whatever the
  // validator threw.
  try {
    plan.validate();
  } catch (const std::exception&) {
    fail(AgentError::StateCorrupt);
  }
  // The presence test comes first, so that the comparisons after it never read an empty
  // resolution.
  corrupt_unless(stored.resolution && stored.resolution->transport_revision == plan.revision_id &&
                 stored.resolution->assets == plan.totals.assets &&
                 stored.resolution->physical_bytes == plan.totals.physical_bytes);
  // Equal sizes rule out missing and surplus rows, and keep plan.assets[i] in range in the loop
  // below.
  corrupt_unless(rows.size() == plan.assets.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const repository::AssetProgress& row = rows[i];
    const transport::TransportAsset& asset = plan.assets[i];
    // Rows and plan are compared by position, so the repository has to return rows in plan order.
    // The same rows in another order count as corrupt.
    corrupt_unless(row.download_id == stored.record.id && row.ordinal == asset.ordinal &&
                   row.kind == asset.kind && row.transport_id == asset.transport_id &&
                   row.path == asset.path && row.expected_bytes == asset.bytes &&
                   row.expected_sha256 == asset.sha256);
  }
}

// The origin counterpart of validate_transport_binding. An origin plan is checked against the
// transport plan, so one stored without a transport plan is corrupt.
void validate_origin_binding(const StoredDownload& stored, const origin::OriginPlan& plan,
                             const std::vector<repository::OriginFileProgress>& rows) {
  corrupt_unless(stored.transport_plan.has_value());
  try {
    plan.validate_against(*stored.transport_plan);
  } catch (const std::exception&) {
    fail(AgentError::StateCorrupt);
  }
  // Both revisions must agree: the transport revision links the origin plan to the same transport
  // plan, and the resolved commit links it to the revision the download was resolved to.
  corrupt_unless(stored.resolution &&
                 stored.resolution->transport_revision == plan.transport_revision_id &&
                 stored.resolution->resolved_revision == plan.resolved_commit);
  corrupt_unless(rows.size() == plan.files.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const repository::OriginFileProgress& row = rows[i];
    const origin::OriginFile& file = plan.files[i];
    corrupt_unless(row.download_id == stored.record.id && row.ordinal == file.ordinal &&
                   row.artifact_id == file.artifact_id && row.path == file.path &&
                   row.origin_path == file.origin_path && row.expected_bytes == file.bytes &&
                   row.expected_sha256 == file.sha256 && row.xet_file_id == file.xet_file_id);
  }
}

}  // namespace

// ---- Clock and ids ----

std::string SystemClock::now() {
  // Builds a UTC time with milliseconds. For 1500 ms after the epoch, the day is 1970-01-01 and
  // 1500 ms remain, which gives "1970-01-01T00:00:01Z" and finally "1970-01-01T00:00:01.500Z".
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fail(AgentError::InvalidTimestamp);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since);
  // Flooring to whole days leaves a remainder from zero up to just under 24 hours, which hh_mm_ss
  // then splits.
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_time<std::chrono::milliseconds>(millis));
  const std::chrono::year_month_day date(day);
  // "%04d" sets only a minimum width, so a later year would take a fifth digit. The fixed width
  // also lets these strings sort as text in time order, which downloads() and oldest_terminal()
  // depend on.
  if (static_cast<int>(date.year()) > 9999) fail(AgentError::InvalidTimestamp);
  const auto in_day =
      millis - std::chrono::duration_cast<std::chrono::milliseconds>(day.time_since_epoch());
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> time(in_day);
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02ld:%02ld:%02lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  std::string out(text.data());
  // Drops the trailing Z, so that the fraction can follow the seconds and bring its own Z.
  out.pop_back();
  std::array<char, 8> fraction{};
  std::snprintf(fraction.data(), fraction.size(), ".%03lldZ",
                static_cast<long long>(time.subseconds().count()));
  out += fraction.data();
  return out;
}

// Hashes 24 bytes, made of seconds, nanoseconds, process id and counter, and keeps half of the hex
// digest, which is 128 bits. The counter separates two ids made by one object at the same clock
// reading; the process id separates processes that share a clock reading.
std::string SystemIds::next_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // At the maximum, counter_ + 1 would wrap to zero and counter values would start to repeat, so
  // no further id is given out.
  if (since.count() < 0 || counter_ == std::numeric_limits<std::uint64_t>::max()) {
    fail(AgentError::InvalidDownloadId);
  }
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  base::Bytes input;
  // Splitting the time keeps each part within its width: 1500000007 ns becomes 1 second and
  // 500000007 ns, and a remainder below 1000000000 fits in 4 bytes.
  put_be(input, static_cast<std::uint64_t>(nanos / 1000000000), 8);
  put_be(input, static_cast<std::uint64_t>(nanos % 1000000000), 4);
  put_be(input, static_cast<std::uint32_t>(::getpid()), 4);
  put_be(input, counter_ + 1, 8);
  ++counter_;
  return base::sha256_hex(input).substr(0, 32);
}

// ---- Construction ----

Agent::Agent(std::unique_ptr<runtime_resolution::Resolver> resolver, std::unique_ptr<IdSource> ids,
             std::uint64_t cache_limit, Mode mode, repository::SqliteStateRepository repository,
             std::unique_ptr<Clock> clock)
    : repository_(std::move(repository)),
      cache_limit_(cache_limit),
      mode_(mode),
      resolver_(std::move(resolver)),
      ids_(std::move(ids)),
      clock_(std::move(clock)) {}

namespace {

// The in-memory form of a stored download that failed its checks: failed with "state_corrupt",
// its times kept where they hold, so that listing shows it and nothing resumes, offers or
// publishes it. The row itself is left exactly as it is.
std::optional<DownloadRecord> unusable_record(const repository::LoadedRow& row,
                                              const std::string& now) {
  // The stored record is preferred. Without one, a readable command is enough to rebuild a queued
  // record under the row's id; with neither, there is nothing to show and the caller counts the
  // row as hidden.
  std::optional<DownloadRecord> base = row.record;
  if (!base && row.command) {
    base = DownloadRecord::queued(*row.command, row.id,
                                  is_timestamp(row.created_at) ? row.created_at : now);
  }
  if (!base) return std::nullopt;
  DownloadRecord record = std::move(*base);
  record.status = DownloadStatus::Failed;
  record.stage = std::string(json_text(record.status));
  record.error = PublicError::StateCorrupt;
  record.cancel_requested = false;
  // The missing times are filled in because the record is now a finished one: oldest_terminal, for
  // example, reads finished_at of terminal records without testing it.
  if (!record.started_at) record.started_at = record.created_at;
  if (!record.finished_at) record.finished_at = now;
  try {
    record.validate_observable();
  } catch (const AgentFailure&) {
    // The kept fields may themselves be what fails validation. The second attempt therefore
    // discards them and starts again from the command, with the present time throughout; without a
    // command there is no second attempt.
    if (!row.command) return std::nullopt;
    record = DownloadRecord::queued(*row.command, row.id, now);
    record.status = DownloadStatus::Failed;
    record.stage = std::string(json_text(record.status));
    record.error = PublicError::StateCorrupt;
    record.started_at = now;
    record.finished_at = now;
  }
  return record;
}

}  // namespace

// Fills the in-memory maps from the store. A single bad row does not end the start: it is kept as
// an unusable record or counted as hidden. Errors that concern the store as a whole, such as too
// many rows or a duplicate id or key, do end it. The agent is built first because the loop already
// needs its resolver, repository and clock.
Agent Agent::with_repository(std::unique_ptr<runtime_resolution::Resolver> resolver,
                             std::unique_ptr<IdSource> ids, std::uint64_t cache_limit, Mode mode,
                             repository::SqliteStateRepository repository,
                             std::unique_ptr<Clock> clock) {
  Agent agent(std::move(resolver), std::move(ids), cache_limit, mode, std::move(repository),
              std::move(clock));
  const std::vector<repository::LoadedRow> rows =
      mapped([&] { return agent.repository_.list_rows(); });
  if (rows.size() > MAX_DOWNLOADS) fail(AgentError::StateCorrupt);
  for (const repository::LoadedRow& row : rows) {
    // A finished download is checked in full where it is used, so a damaged old row or one signed
    // by a retired key does not stop the agent; an unfinished one is checked in full now.
    bool usable = row.stored.has_value();
    if (usable && !is_terminal(row.stored->record.status)) {
      try {
        validate_repository_download(*agent.resolver_, agent.repository_, *row.stored);
      } catch (const AgentFailure& failure) {
        // A storage error says that the database could not be read, not that this row is bad.
        // Marking the row unusable would turn a failed read into a lasting verdict for this run,
        // so the error ends construction instead.
        if (failure.error() == AgentError::RepositoryStorage) throw;
        usable = false;
      }
    }
    if (usable) {
      const StoredDownload& download = *row.stored;
      // The presence of an entry here later decides whether a resumed download goes on downloading
      // or resolves again.
      if (download.resolution) agent.resolutions_[download.record.id] = *download.resolution;
      // An emplace that inserts nothing means that two rows share an id, or below, a key. Lookups
      // could not tell them apart, so construction fails.
      corrupt_unless(agent.records_.emplace(download.record.id, download.record).second);
      corrupt_unless(agent.idempotency_
                         .emplace(download.idempotency_key,
                                  IdempotencyEntry{download.command, download.record.id})
                         .second);
      continue;
    }
    // From here on require_usable refuses this id, even where the repository itself can still read
    // the row.
    agent.unusable_.insert(row.id);
    const std::optional<DownloadRecord> record = unusable_record(row, agent.timestamp());
    if (!record) {
      // Nothing of it reads: it still holds its id and key, and its place in the store.
      corrupt_unless(agent.unreadable_keys_.insert(row.idempotency_key).second);
      // Hidden rows are absent from records_ but still occupy the store, so enqueueing adds this
      // count when it tests for a full store.
      ++agent.hidden_rows_;
      continue;
    }
    corrupt_unless(agent.records_.emplace(row.id, *record).second);
    // With a readable command the key still answers a repeated request with the failed record.
    // Without one, the two commands could not be compared, so the key is set aside and an enqueue
    // that uses it gets StateCorrupt.
    if (row.command) {
      corrupt_unless(
          agent.idempotency_.emplace(row.idempotency_key, IdempotencyEntry{*row.command, row.id})
              .second);
    } else {
      corrupt_unless(agent.unreadable_keys_.insert(row.idempotency_key).second);
    }
  }
  return agent;
}

// Checks a stored download from the inside out: command, record, signed resolution, plain
// resolution, then each plan against its progress rows. It changes nothing. Failures arrive as
// AgentFailure, and with_repository treats all but RepositoryStorage as a verdict on the row.
void validate_repository_download(runtime_resolution::Resolver& resolver,
                                  repository::SqliteStateRepository& repository,
                                  const StoredDownload& stored) {
  if (!stored.command.validate()) fail(AgentError::InvalidCommand);
  stored.record.validate_observable();
  if (stored.signed_resolution) {
    try {
      resolver.validate_persisted_signed_resolution(stored.command, *stored.signed_resolution);
    } catch (const ResolutionSourceFailure&) {
      fail(AgentError::StateCorrupt);
    }
  }
  if (stored.resolution) stored.resolution->validate();
  const std::vector<repository::AssetProgress> assets =
      mapped([&] { return repository.assets(stored.record.id); });
  if (stored.transport_plan) {
    validate_transport_binding(stored, *stored.transport_plan, assets);
  } else {
    // Progress rows without a plan have nothing to be measured against, so their mere presence is
    // corruption.
    corrupt_unless(assets.empty());
  }
  const std::vector<repository::OriginFileProgress> files =
      mapped([&] { return repository.origin_files(stored.record.id); });
  if (stored.origin_plan) {
    validate_origin_binding(stored, *stored.origin_plan, files);
    // Only when the origin closure is active must the file rows account for the record's byte
    // count. With files at 300 and 200 bytes, 560 downloaded and 60 discarded, both sides come to
    // 500.
    if (stored.active_closure == repository::DownloadClosure::Origin) {
      std::uint64_t completed = 0;
      for (const repository::OriginFileProgress& file : files) {
        corrupt_unless(!base::add_overflows(completed, file.completed_bytes, completed));
      }
      const DownloadRecord& record = stored.record;
      // The first comparison keeps the subtraction from going below zero.
      corrupt_unless(record.downloaded_bytes >= record.sources.discarded_bytes &&
                     completed == record.downloaded_bytes - record.sources.discarded_bytes);
    }
  } else {
    // A download without an origin plan cannot have the origin closure active.
    corrupt_unless(files.empty() &&
                   stored.active_closure == repository::DownloadClosure::Transport);
  }
}

namespace {

// The stored download is exactly what its signed resolution says; StateCorrupt otherwise.
void require_signed_state(runtime_resolution::Resolver& resolver, const StoredDownload& stored) {
  // Dereferenced without a test: both callers have already refused a download that has no signed
  // resolution.
  const resolution::ResolutionEnvelope& envelope = *stored.signed_resolution;
  try {
    resolver.validate_persisted_signed_resolution(stored.command, envelope);
  } catch (const ResolutionSourceFailure&) {
    fail(AgentError::StateCorrupt);
  }
  // After validation, each separately stored copy must equal the part of the envelope it came
  // from. The callers can then return data from the envelope, knowing that the stored rows say the
  // same.
  corrupt_unless(envelope.payload.request == stored.command);
  corrupt_unless(stored.resolution && *stored.resolution == envelope.resolved_pull());
  corrupt_unless(stored.transport_plan && *stored.transport_plan == envelope.payload.transport);
  corrupt_unless(stored.origin_plan && *stored.origin_plan == envelope.payload.origin);
}

bool quarn_command(const PullCommand& command, bool runtime) {
  // The provider rule of validation already admitted only allow-listed quarn pulls.
  return command.validate() &&
         command.source.provider == (runtime ? QUARN_RUNTIME_PROVIDER : QUARN_MODULE_PROVIDER);
}

}  // namespace

// Separates two kinds of refusal: a download that is not a completed, signed model gives
// InvalidTransition, while one whose stored parts disagree with the envelope gives StateCorrupt.
void validate_materialized_model_plan(runtime_resolution::Resolver& resolver,
                                      const StoredDownload& stored) {
  if (!stored.command.validate()) fail(AgentError::InvalidCommand);
  stored.record.validate_observable();
  if (stored.record.target != Target::Model || stored.record.status != DownloadStatus::Completed ||
      !stored.signed_resolution) {
    fail(AgentError::InvalidTransition);
  }
  require_signed_state(resolver, stored);
}

// Reads the store afresh instead of relying on records_, and repeats the signature check on each
// call, because finished downloads were not checked in full at construction.
origin::OriginPlan Agent::verified_materialized_model_plan(std::string_view id) {
  require_id(id);
  const std::optional<StoredDownload> stored = mapped([&] { return repository_.get(id); });
  if (!stored) fail(AgentError::DownloadNotFound);
  // An id found damaged at construction stays refused, even if this read succeeded.
  require_usable(id);
  validate_materialized_model_plan(*resolver_, *stored);
  return stored->signed_resolution->payload.origin;
}

origin::OriginPlan Agent::verified_materialized_model_plan_admitted(
    std::string_view id, const repository::Admission& admission) {
  require_id(id);
  // The same steps as verified_materialized_model_plan, except that the read goes through the
  // caller's admission.
  const std::optional<StoredDownload> stored =
      mapped([&] { return repository_.get_admitted(id, admission); });
  if (!stored) fail(AgentError::DownloadNotFound);
  require_usable(id);
  validate_materialized_model_plan(*resolver_, *stored);
  return stored->signed_resolution->payload.origin;
}

resolution::ResolutionEnvelope Agent::verified_quarn_binary_resolution(std::string_view id,
                                                                       bool runtime) {
  require_id(id);
  const std::optional<StoredDownload> stored = mapped([&] { return repository_.get(id); });
  if (!stored) fail(AgentError::DownloadNotFound);
  require_usable(id);
  if (!stored->command.validate()) fail(AgentError::InvalidCommand);
  stored->record.validate_observable();
  // The wrong provider, an unfinished download and a missing signed resolution all end in
  // InvalidTransition; runtime selects which of the two providers is expected.
  if (!quarn_command(stored->command, runtime) ||
      stored->record.status != DownloadStatus::Completed || !stored->signed_resolution) {
    fail(AgentError::InvalidTransition);
  }
  require_signed_state(*resolver_, *stored);
  return *stored->signed_resolution;
}

// ---- Lookups ----

const DownloadRecord& Agent::record_of(std::string_view id) const {
  // The id's form is not checked here, so a malformed one is simply not found. The reference
  // points into records_; a method that changes the record works on a copy.
  const auto found = records_.find(id);
  if (found == records_.end()) fail(AgentError::DownloadNotFound);
  return found->second;
}

DownloadRecord Agent::download(std::string_view id) const { return record_of(id); }

void Agent::require_usable(std::string_view id) const {
  if (unusable_.contains(id)) fail(AgentError::StateCorrupt);
}

PullCommand Agent::command(std::string_view id) const {
  require_id(id);
  // The map is keyed by idempotency key, so finding a download id takes a scan. A damaged download
  // whose command could not be read has no entry here and gives DownloadNotFound, although
  // record_of knows it.
  for (const auto& [key, entry] : idempotency_) {
    if (entry.download_id == id) return entry.command;
  }
  fail(AgentError::DownloadNotFound);
}

// The clock is supplied from outside, so its text is checked before it enters a record.
std::string Agent::timestamp() {
  std::string now = clock_->now();
  if (!is_timestamp(now)) fail(AgentError::InvalidTimestamp);
  return now;
}

repository::DownloadClosure Agent::active_closure(std::string_view id) {
  require_id(id);
  const std::optional<StoredDownload> stored = mapped([&] { return repository_.get(id); });
  if (!stored) fail(AgentError::DownloadNotFound);
  return stored->active_closure;
}

void Agent::prepare_download_for_work(std::string_view id) {
  // Everything was loaded and checked at construction; native custody is never granted here.
  require_id(id);
  (void)record_of(id);
  require_usable(id);
}

// ---- Changes ----

std::optional<std::string> Agent::oldest_terminal() const {
  // The newest completed model, and the one last offered to peers when that is another.
  const std::optional<std::string> newest = public_model_generation();
  const DownloadRecord* oldest = nullptr;
  for (const auto& [id, record] : records_) {
    // An empty newest or offered_ equals no id and so protects nothing. Unusable records are
    // passed over, which keeps pruning from deleting damaged rows.
    if (!is_terminal(record.status) || newest == id || offered_ == id || unusable_.contains(id)) {
      continue;
    }
    // Terminal records must carry finished_at, as it is dereferenced untested. When two finished
    // at the same time, the smaller id goes first, so the choice does not depend on map order.
    if (oldest == nullptr ||
        std::tie(*record.finished_at, record.id) < std::tie(*oldest->finished_at, oldest->id)) {
      oldest = &record;
    }
  }
  if (oldest == nullptr) return std::nullopt;
  return oldest->id;
}

// Clears memory only; the row itself is removed by insert_pruning. The id must not refer into
// records_, because the first erase would destroy it while the later lines still need it.
void Agent::forget(const std::string& id) {
  records_.erase(id);
  resolutions_.erase(id);
  std::erase_if(idempotency_, [&](const auto& entry) { return entry.second.download_id == id; });
  if (offered_ == id) offered_.reset();
}

void Agent::write_changed(const DownloadRecord& record) {
  require_usable(record.id);
  record.validate_observable();
  // The store is written before memory. If the write throws, records_ keeps the old record and
  // both still agree.
  mapped([&] { repository_.replace(record, std::nullopt); });
  records_[record.id] = record;
}

Enqueued Agent::enqueue_download_inner(const PullCommand& command,
                                       std::string_view idempotency_key) {
  if (!command.validate()) fail(AgentError::InvalidCommand);
  if (!is_identifier(idempotency_key)) fail(AgentError::InvalidIdempotencyKey);
  const auto existing = idempotency_.find(std::string(idempotency_key));
  if (existing != idempotency_.end()) {
    // The same key with the same command is a repeat and returns the existing download with
    // created false. The same key with another command is a conflict, not a new download.
    if (!(existing->second.command == command)) fail(AgentError::IdempotencyConflict);
    return {.record = record_of(existing->second.download_id), .created = false};
  }
  if (unreadable_keys_.contains(idempotency_key)) fail(AgentError::StateCorrupt);
  // A full store makes room by dropping its oldest finished download, never an active one and
  // never the completed model that may be offered to peers; a store of active downloads is full.
  std::optional<std::string> pruned;
  // Only the victim is chosen here. Nothing is removed until the new id and record have passed
  // their checks, so a failure in between costs no old download.
  if (records_.size() + hidden_rows_ >= MAX_DOWNLOADS) {
    pruned = oldest_terminal();
    if (!pruned) fail(AgentError::CapacityExceeded);
  }
  std::string id = ids_->next_id();
  if (!is_lower_hex(id, 32)) fail(AgentError::InvalidDownloadId);
  // Both sets are needed, since the id of a hidden row appears only in unusable_.
  if (records_.contains(id) || unusable_.contains(id)) fail(AgentError::DuplicateDownloadId);
  DownloadRecord record = DownloadRecord::queued(command, id, timestamp());
  record.validate_observable();
  if (pruned) {
    // The row is read again for its current generation, which insert_pruning receives along with
    // the id. A row known in memory but gone from the store is a StateConflict.
    const std::optional<StoredDownload> stored = mapped([&] { return repository_.get(*pruned); });
    if (!stored) fail(AgentError::StateConflict);
    mapped([&] {
      repository_.insert_pruning(idempotency_key, command, record, *pruned, stored->generation);
    });
    // Memory lets go of the old download only after the repository call that replaces it has
    // returned.
    forget(*pruned);
  } else {
    mapped([&] { repository_.insert(idempotency_key, command, record); });
  }
  records_.emplace(id, record);
  idempotency_.emplace(std::string(idempotency_key), IdempotencyEntry{command, id});
  return {.record = download(id), .created = true};
}

DownloadRecord Agent::ipc_start_download(const PullCommand& command,
                                         std::string_view idempotency_key) {
  const Enqueued enqueued = enqueue_download_inner(command, idempotency_key);
  // A repeated request returns the existing record as it stands and does not start resolution a
  // second time.
  if (!enqueued.created) return enqueued.record;
  begin_resolution(enqueued.record.id);
  resolver_->discard_pending();
  fail_internal(enqueued.record.id, PublicError::OriginUnavailable);
  return download(enqueued.record.id);
}

DownloadRecord Agent::cancel(std::string_view id) {
  const DownloadRecord& current = record_of(id);
  // Cancelling a finished download returns it unchanged. A failure from unavailable storage is the
  // exception: resume_after_storage_available would still accept it, so it can be cancelled too.
  if (current.status == DownloadStatus::Completed || current.status == DownloadStatus::Cancelled ||
      (current.status == DownloadStatus::Failed &&
       current.error != PublicError::StorageUnavailable)) {
    return current;
  }
  // The changes go into a copy, so a failed write leaves the record in records_ untouched.
  DownloadRecord record = current;
  std::string now = timestamp();
  require_id(id);
  record.cancel_requested = true;
  record.status = DownloadStatus::Cancelled;
  record.stage = std::string(json_text(record.status));
  record.finished_at = std::move(now);
  record.error.reset();
  write_changed(record);
  return record;
}

DownloadRecord Agent::resume_after_storage_available(std::string_view id) {
  DownloadRecord record = record_of(id);
  // A damaged download is failed with StateCorrupt and therefore does not qualify.
  const bool may_resume = (record.status == DownloadStatus::Failed &&
                           record.error == PublicError::StorageUnavailable) ||
                          record.status == DownloadStatus::Cancelled;
  if (!may_resume) fail(AgentError::InvalidTransition);
  // A download cancelled before its resolution was committed returns to Resolving; one with a
  // resolution in memory goes straight back to Downloading.
  record.status =
      resolutions_.contains(record.id) ? DownloadStatus::Downloading : DownloadStatus::Resolving;
  require_id(id);
  record.stage = std::string(json_text(record.status));
  // Finish time, cancel request and error belong to the ended state and are cleared before the
  // record is validated as an active one.
  record.finished_at.reset();
  record.cancel_requested = false;
  record.error.reset();
  write_changed(record);
  return record;
}

// Does not look at the current status, so a caller that allows failure only from a certain state
// checks that first, as fail_resolution does.
DownloadRecord Agent::fail_internal(std::string_view id, PublicError error) {
  std::string now = timestamp();
  require_id(id);
  DownloadRecord record = record_of(id);
  record.status = DownloadStatus::Failed;
  record.stage = std::string(json_text(record.status));
  record.finished_at = std::move(now);
  record.error = error;
  write_changed(record);
  return record;
}

// ---- Documents ----

AgentStatus Agent::status() const {
  AgentStatus status;
  status.available = true;
  status.state = AgentState::Ready;
  status.mode = mode_;
  status.cache.limit_bytes = cache_limit_;
  for (const auto& [id, record] : records_) {
    if (!is_terminal(record.status)) ++status.active_downloads;
    if (record.status != DownloadStatus::Completed) continue;
    // The two parts add up to the physical size, as commit_signed_resolution splits it: 100
    // physical bytes with 30 reused are stored as 70 and 30, and count as 100 here.
    for (const std::uint64_t part : {record.required_transport_bytes, record.local_reused_bytes}) {
      if (base::add_overflows(status.cache.verified_bytes, part, status.cache.verified_bytes)) {
        // A sum too large for 64 bits stays at the maximum instead of wrapping to a small number.
        status.cache.verified_bytes = std::numeric_limits<std::uint64_t>::max();
      }
    }
  }
  return status;
}

std::optional<repository::ControlCustodyHandle> Agent::control_custody() {
  return mapped([&] { return repository_.control_custody(); });
}

DownloadList Agent::downloads() const {
  DownloadList list;
  list.downloads.reserve(records_.size());
  for (const auto& [id, record] : records_) list.downloads.push_back(record);
  std::sort(list.downloads.begin(), list.downloads.end(),
            [](const DownloadRecord& a, const DownloadRecord& b) {
              // Oldest first, with the id deciding between equal creation times, so that the
              // listing order is stable from call to call.
              return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
            });
  return list;
}

// ---- Resolution ----

std::pair<DownloadRecord, PullCommand> Agent::begin_resolution(std::string_view id) {
  require_id(id);
  PullCommand command = this->command(id);
  DownloadRecord record = record_of(id);
  // A second call during resolution returns the record as it is, so started_at keeps the time of
  // the first.
  if (record.status == DownloadStatus::Resolving) return {record, command};
  if (record.status != DownloadStatus::Queued) fail(AgentError::InvalidTransition);
  record.started_at = timestamp();
  record.status = DownloadStatus::Resolving;
  record.stage = std::string(json_text(record.status));
  write_changed(record);
  return {record, command};
}

DownloadRecord Agent::fail_resolution(std::string_view id, ResolutionSourceError error) {
  if (record_of(id).status != DownloadStatus::Resolving) fail(AgentError::InvalidTransition);
  return fail_internal(id, runtime_resolution::public_error(error));
}

DownloadRecord Agent::accept_owned_resolution_bytes(std::string_view id,
                                                    runtime_resolution::ResolutionBytes bytes) {
  // A plain repository takes only bytes held under no memory claim.
  if (!bytes.permitted() || bytes.has_memory_claim()) fail(AgentError::InvalidResolverOutput);
  if (record_of(id).status != DownloadStatus::Resolving) fail(AgentError::InvalidTransition);
  const PullCommand command = this->command(id);
  // Optional, so that it can be filled inside the try block and still be used after it.
  std::optional<std::pair<resolution::ResolutionEnvelope, ResolvedPull>> accepted;
  try {
    accepted = resolver_->validate_signed_resolution_bytes(command, bytes.bytes);
  } catch (const ResolutionSourceFailure& failure) {
    // A rejected resolution is recorded as the download's failure and returned, not thrown. Errors
    // about the call itself, such as a wrong state, are thrown and leave the record alone.
    return fail_internal(id, runtime_resolution::public_error(failure.error()));
  }
  const auto& [envelope, resolved] = *accepted;
  // The envelope must answer this very command, and the separately returned pull must equal the
  // one derived from the envelope. A valid envelope for a different request fails here.
  bool sound = envelope.payload.request == command && resolved == envelope.resolved_pull();
  if (sound) {
    try {
      resolved.validate();
    } catch (const AgentFailure&) {
      sound = false;
    }
  }
  if (!sound) return fail_internal(id, PublicError::OperationFailed);
  return commit_signed_resolution(id, resolved, envelope);
}

DownloadRecord Agent::commit_signed_resolution(std::string_view id, const ResolvedPull& resolved,
                                               const resolution::ResolutionEnvelope& envelope) {
  require_usable(id);
  DownloadRecord record = record_of(id);
  // Guards the subtraction below: 100 physical bytes with 30 reused leave 70 to transport, whereas
  // 120 reused would go below zero.
  if (resolved.physical_bytes < resolved.local_reused_bytes)
    fail(AgentError::InvalidResolverOutput);
  record.resolved_revision = resolved.resolved_revision;
  record.logical_bytes = resolved.logical_bytes;
  record.required_transport_bytes = resolved.physical_bytes - resolved.local_reused_bytes;
  record.local_reused_bytes = resolved.local_reused_bytes;
  record.status = DownloadStatus::Downloading;
  record.stage = std::string(json_text(record.status));
  record.validate_observable();
  // Record, resolution and envelope go to the store in one call, and both maps are updated only
  // after it returns.
  mapped([&] { repository_.commit_signed_resolution(record, resolved, envelope); });
  records_[record.id] = record;
  resolutions_[record.id] = resolved;
  return record;
}

ResolvedPull Agent::resolved_pull(std::string_view id) const {
  require_id(id);
  (void)record_of(id);
  // Answers from memory. A known download without a resolution there gives InvalidTransition,
  // which includes those found unusable at construction, as their resolutions are not loaded.
  const auto found = resolutions_.find(id);
  if (found == resolutions_.end()) fail(AgentError::InvalidTransition);
  return found->second;
}

transport::TransportPlan Agent::transport_plan(std::string_view id) {
  require_id(id);
  // Not const, so that the plan can be moved out of this local copy at the end. A download that
  // has no plan yet gives InvalidTransition, distinct from an unknown id.
  std::optional<StoredDownload> stored = mapped([&] { return repository_.get(id); });
  if (!stored) fail(AgentError::DownloadNotFound);
  if (!stored->transport_plan) fail(AgentError::InvalidTransition);
  return std::move(*stored->transport_plan);
}

origin::OriginPlan Agent::origin_plan(std::string_view id) {
  require_id(id);
  std::optional<StoredDownload> stored = mapped([&] { return repository_.get(id); });
  if (!stored) fail(AgentError::DownloadNotFound);
  if (!stored->origin_plan) fail(AgentError::InvalidTransition);
  return std::move(*stored->origin_plan);
}

}  // namespace vellox_razod_agent::state
