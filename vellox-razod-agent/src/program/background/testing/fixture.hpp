// Tests only: pulls whose plans describe real bytes, signed with the test resolution key, and small
// fakes of the worker's outside parties: a resolution source and an origin adapter serving files
// from memory, with knobs for failures, stalls and throttling.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/documents/transport_publication/transport_publication.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::background::testing {

inline std::string sha256_of(const std::string& bytes) {
  // The string's chars are only viewed as bytes for the hash; nothing is copied.
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Deterministic content of `n` bytes.
inline std::string content(std::size_t n, char seed) {
  std::string out(n, '\0');
  // The seed fixes the whole sequence, and the unsigned arithmetic wraps by definition. Seed 0
  // starts at x = 1, the first step gives 1015568748, and its top eight bits make the first byte
  // 60. A shorter result is a prefix of a longer one with the same seed.
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A pull together with the bytes its two plans describe. test_pull fills `manifest` and leaves
// `assets` empty; multi_artifact_pull does the reverse, so a consumer must read the field that
// matches the builder.
struct TestPull {
  state::PullCommand command;
  transport::TransportPlan plan;
  origin::OriginPlan origin;
  std::string manifest;                       // the transport asset's bytes
  std::map<std::string, std::string> files;   // origin path to bytes
  std::map<std::string, std::string> assets;  // transport id to bytes (multi-artifact pulls)
};

// One artifact whose manifest is the one transport asset; its origin is `files` (origin path to
// bytes) in that order.
inline TestPull test_pull(const state::PullCommand& command,
                          const std::vector<std::pair<std::string, std::string>>& files,
                          std::string manifest = content(700, 'm')) {
  TestPull pull;
  pull.command = command;
  pull.manifest = std::move(manifest);
  const std::string artifact = state::testing::hex_of('a');
  transport::TransportAsset asset{.ordinal = 0,
                                  .kind = transport::AssetKind::ArtifactManifest,
                                  .transport_id = {},
                                  .path = "manifests/" + artifact + ".json",
                                  .bytes = pull.manifest.size(),
                                  .sha256 = sha256_of(pull.manifest)};
  // Computed once the other fields are set, and before the asset is copied into the plan, since
  // the copy would otherwise carry an empty id.
  asset.transport_id = transport::transport_id(asset);
  pull.plan = {.format = std::string(transport::TRANSPORT_PLAN_FORMAT),
               .version = transport::TRANSPORT_PLAN_VERSION,
               .revision_id = {},
               .artifacts = {transport::TransportArtifact{
                   .id = artifact,
                   .name = "model",
                   .kind = transport::TransportArtifactKind::Checkpoint,
                   .base_artifact = std::nullopt,
                   .manifest_size = pull.manifest.size(),
                   .codec = std::nullopt}},
               .objects = {},
               .assets = {asset},
               .totals = {.assets = 1, .physical_bytes = pull.manifest.size()}};
  // The revision id is derived from the finished plan. Changing the plan after this point requires
  // computing it again, and then the origin plan that names it.
  pull.plan.revision_id = pull.plan.computed_revision_id();
  std::uint64_t total = 0;
  std::vector<origin::OriginFile> origin_files;
  for (const auto& [path, bytes] : files) {
    // The ordinal is the list's size before the push, so files are numbered from 0 in the caller's
    // order. Files of 100 and 50 bytes get ordinals 0 and 1 and a total of 150.
    origin_files.push_back({.ordinal = origin_files.size(),
                            .artifact_id = artifact,
                            .path = path,
                            .origin_path = path,
                            .bytes = bytes.size(),
                            .sha256 = sha256_of(bytes),
                            .xet_file_id = std::nullopt});
    total += bytes.size();
    // Paths should be unique: `emplace` keeps the first bytes for a repeated path, while the
    // origin plan would list both entries.
    pull.files.emplace(path, bytes);
  }
  pull.origin = {.format = std::string(origin::ORIGIN_PLAN_FORMAT),
                 .version = origin::ORIGIN_PLAN_VERSION,
                 .origin_plan_id = {},
                 .transport_revision_id = pull.plan.revision_id,
                 .provider = origin::OriginProvider::HuggingFace,
                 .repository = command.source.repository,
                 .resolved_commit = std::string(40, 'c'),
                 .files = std::move(origin_files),
                 .totals = {.files = files.size(), .physical_bytes = total}};
  // Must come last, after the transport revision and the file list are in place.
  pull.origin.origin_plan_id = pull.origin.computed_origin_plan_id();
  return pull;
}

// `artifacts` artifacts of one manifest (of `manifest_bytes`) and one origin file each.
inline TestPull multi_artifact_pull(const state::PullCommand& command, std::size_t artifacts,
                                    std::size_t manifest_bytes = 200000) {
  TestPull pull;
  // The command is stored whole for the later answer, while the origin plan takes just its
  // repository.
  pull.command = command;
  pull.plan = {.format = std::string(transport::TRANSPORT_PLAN_FORMAT),
               .version = transport::TRANSPORT_PLAN_VERSION,
               .revision_id = {},
               .artifacts = {},
               .objects = {},
               .assets = {},
               .totals = {}};
  // Ids, files and totals stay empty here and are filled in by the loop and the lines after it.
  pull.origin = {.format = std::string(origin::ORIGIN_PLAN_FORMAT),
                 .version = origin::ORIGIN_PLAN_VERSION,
                 .origin_plan_id = {},
                 .transport_revision_id = {},
                 .provider = origin::OriginProvider::HuggingFace,
                 .repository = command.source.repository,
                 .resolved_commit = std::string(40, 'c'),
                 .files = {},
                 .totals = {}};
  for (std::size_t i = 0; i < artifacts; ++i) {
    char id[65];
    // Pads the number to 64 hex digits, and the array's 65th char holds the terminator. Index 0
    // becomes 63 zeros followed by 1, so no artifact gets an all-zero id.
    std::snprintf(id, sizeof id, "%064zx", i + 1);
    // The index is the seed, so neighbouring artifacts get different manifests of equal size.
    const std::string manifest = content(manifest_bytes, static_cast<char>(i));
    pull.plan.artifacts.push_back({.id = id,
                                   .name = "part-" + std::to_string(i),
                                   .kind = transport::TransportArtifactKind::Checkpoint,
                                   .base_artifact = std::nullopt,
                                   .manifest_size = manifest.size(),
                                   .codec = std::nullopt});
    transport::TransportAsset asset{.ordinal = i,
                                    .kind = transport::AssetKind::ArtifactManifest,
                                    .transport_id = {},
                                    .path = "manifests/" + std::string(id) + ".json",
                                    .bytes = manifest.size(),
                                    .sha256 = sha256_of(manifest)};
    // The id has to exist before the next two lines, which use it as the key of `assets` and copy
    // it into the plan.
    asset.transport_id = transport::transport_id(asset);
    pull.assets.emplace(asset.transport_id, manifest);
    pull.plan.assets.push_back(asset);
    // Totals grow along with the lists. Three artifacts at the default size give 600000 transport
    // bytes and 300 origin bytes.
    pull.plan.totals.physical_bytes += manifest.size();
    // The seed is shifted by 50 so that a part's file does not start with the same bytes as its
    // own manifest.
    const std::string file = content(100, static_cast<char>(i + 50));
    const std::string path = "part-" + std::to_string(i) + ".bin";
    pull.origin.files.push_back({.ordinal = i,
                                 .artifact_id = id,
                                 .path = path,
                                 .origin_path = path,
                                 .bytes = file.size(),
                                 .sha256 = sha256_of(file),
                                 .xet_file_id = std::nullopt});
    pull.origin.totals.physical_bytes += file.size();
    pull.files.emplace(path, file);
  }
  // Counts first, then the ids that depend on them: the transport revision covers the finished
  // plan, the origin plan names that revision, and the origin plan id is computed over the result.
  pull.plan.totals.assets = artifacts;
  pull.plan.revision_id = pull.plan.computed_revision_id();
  pull.origin.transport_revision_id = pull.plan.revision_id;
  pull.origin.totals.files = artifacts;
  pull.origin.origin_plan_id = pull.origin.computed_origin_plan_id();
  return pull;
}

// The coordination server's signed answer for the pull, by the test resolution key unless another
// is given.
inline std::string signed_resolution(
    const TestPull& pull, const std::string& key_id = state::testing::TEST_KEY_ID,
    const base::testing::Ed25519TestKey& key = state::testing::test_key()) {
  // Read once and used for both times, so the answer is valid for exactly 3600 seconds from its
  // issue.
  const std::uint64_t issued = state::testing::unix_now();
  // The policy permits the origin as the only source and turns discovery and seeding off, so this
  // answer authorises no peer or relay.
  resolution::DistributionPolicy policy{
      .policy_id = {},
      .distribution_class = resolution::DistributionClass::OriginOnly,
      .publisher_id = "test-publisher",
      .scope_id = std::nullopt,
      .model_card_sha256 = state::testing::hex_of('e'),
      .module_manifest_sha256 = std::nullopt,
      .runtime_catalog_sha256 = std::nullopt,
      .license_id = "apache-2.0",
      .license_evidence_id = state::testing::hex_of('f'),
      .gated = false,
      .redistribution = resolution::Redistribution::OriginOnly,
      .permitted_sources = {resolution::AuthorizedSourceClass::Origin},
      .discovery = resolution::DiscoveryScope::Disabled,
      .seeding = resolution::SeedingScope::Disabled,
      .retention = resolution::RetentionScope::PersistentCache,
      .audit = resolution::AuditScope::Standard,
      .allowed_regions = {}};
  // Each id is computed after the fields it sits beside, from the inside out: policy id, then
  // resolution id, then the signature over the envelope.
  policy.policy_id = policy.computed_policy_id();
  resolution::ResolutionPayload payload{.resolution_id = {},
                                        .request = pull.command,
                                        .transport = pull.plan,
                                        .origin = pull.origin,
                                        .policy = std::move(policy),
                                        .issued_unix = issued,
                                        .expires_unix = issued + 3600};
  // The payload already holds the policy with its id and both plans, so the resolution id must be
  // taken after them.
  payload.resolution_id = payload.computed_resolution_id();
  resolution::ResolutionEnvelope envelope{.format = std::string(resolution::RESOLUTION_FORMAT),
                                          .version = resolution::RESOLUTION_VERSION,
                                          .key_id = key_id,
                                          .algorithm = resolution::ResolutionAlgorithm::Ed25519,
                                          .payload = std::move(payload),
                                          .signature = {}};
  // The signature is taken while the envelope's own signature field is still empty. Nothing checks
  // that `key` belongs to `key_id`, so a caller can build an envelope that names one key and is
  // signed by another.
  const auto signature = key.sign(envelope.signing_bytes());
  envelope.signature = base::base64url_encode(base::ByteView(signature.data(), signature.size()));
  // Returns the canonical form of the signed envelope, the same bytes FakeResolution hands out for
  // this pull.
  return envelope.canonical_bytes();
}

// Answers the signed resolution of the pulls it knows; `hold` makes every fetch wait until it is
// cancelled (through the flag or `cancel`).
class FakeResolution final : public ResolutionSource {
 public:
  void add(const TestPull& pull) { add_signed(pull.command, signed_resolution(pull)); }
  // Stores the bytes unchecked, so a malformed or wrongly signed answer can be served. The first
  // entry for an equal command wins, and adding a second one does not replace it.
  void add_signed(const state::PullCommand& command, std::string bytes) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(command, std::move(bytes));
  }
  // Read again on each round of the wait, so clearing it lets a held fetch go on to its normal
  // answer.
  std::atomic<bool> hold{false};
  std::atomic<int> fetches{0};
  std::atomic<int> cancels{0};

  // Passes a flag that is never set, so while `hold` is on only cancel() or clearing `hold` ends
  // this call.
  std::string fetch(const state::PullCommand& command) override {
    return fetch_owned_with_cancel(command, never_).bytes;
  }
  // The native path is refused every time, without counting in `fetches` or recording a
  // repository.
  runtime_resolution::ResolutionBytes fetch_native_job_with_cancel(
      const state::PullCommand&, const std::atomic<bool>&,
      const std::shared_ptr<common_compute_resources::NativeResolutionJobMemory>&) override {
    throw runtime_resolution::ResolutionSourceFailure(
        runtime_resolution::ResolutionSourceError::Unavailable);
  }
  runtime_resolution::ResolutionBytes fetch_owned_with_cancel(
      const state::PullCommand& command, const std::atomic<bool>& cancelled) override {
    // Counted on entry, before the wait, so a test can watch this number to learn that a fetch has
    // started.
    ++fetches;
    {
      std::lock_guard lock(mutex_);
      fetched_.push_back(command.source.repository);
    }
    // Taken before the wait, so only a later cancel() ends this fetch. After two earlier cancels
    // the snapshot is 2, and the next one makes the counter 3 and breaks the hold.
    const std::uint64_t generation = cancel_generation_.load();
    while (hold.load()) {
      // Tested only inside the hold. With `hold` off, a flag that is already set does not stop the
      // fetch from answering.
      if (cancelled.load() || cancel_generation_.load() != generation) {
        throw runtime_resolution::ResolutionSourceFailure(
            runtime_resolution::ResolutionSourceError::Cancelled);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Locked only after the wait, so answers can still be added while a fetch is held.
    std::lock_guard lock(mutex_);
    for (const auto& [known, bytes] : answers_) {
      if (known == command) return {.bytes = bytes};
    }
    // An unknown command looks like an unreachable source rather than an invalid answer.
    throw runtime_resolution::ResolutionSourceFailure(
        runtime_resolution::ResolutionSourceError::Unavailable);
  }
  std::string fetch_with_cancel(const state::PullCommand& command,
                                const std::atomic<bool>& cancelled) override {
    return fetch_owned_with_cancel(command, cancelled).bytes;
  }
  // Repositories in call order, including those of fetches that failed or were cancelled. It
  // returns a copy, so the caller needs no lock.
  std::vector<std::string> fetched() {
    std::lock_guard lock(mutex_);
    return fetched_;
  }
  // Ends every fetch held at this moment, since each compares the counter with its own snapshot.
  // Later fetches are unaffected.
  void cancel() override {
    ++cancels;
    ++cancel_generation_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<state::PullCommand, std::string>> answers_;
  std::vector<std::string> fetched_;
  std::atomic<std::uint64_t> cancel_generation_{0};
  // Backs fetch(), which has no flag of its own to offer.
  const std::atomic<bool> never_{false};
};

// An origin adapter over files in memory. Planned failures are thrown before any byte of a read;
// `chunk` and `pause` throttle reads (each chunk written, then a pause); `stall` holds a read until
// it is cancelled.
class FakeAdapter final : public origin_transfer::OriginAdapter {
 public:
  explicit FakeAdapter(std::map<std::string, std::string> files,
                       std::string id = "huggingface:http")
      : files_(std::move(files)), id_(std::move(id)) {}

  // Each planned failure is used up by one read, from the front. Once the queue is empty, reads
  // succeed again.
  std::deque<origin_transfer::OriginAdapterError> failures;  // set before use
  std::string resolved_commit = std::string(40, 'c');        // what the origin says it serves
  // With the value 2 and one planned failure, calls 0 and 1 succeed, call 2 throws and call 3
  // succeeds.
  std::size_t fail_from_read = 0;  // failures apply from this read (counted from 0) on
  // Must stay above zero: a chunk of 0 would write nothing and the read loop would never advance.
  std::size_t chunk = 1 << 20;
  std::chrono::milliseconds pause{0};
  std::atomic<bool> stall{false};
  // Counts only reads that got past the planned failures; call_count() includes the failed ones
  // too.
  std::atomic<int> reads{0};
  // Holds the ids of failed reads as well. While reads may be running, take the locked copy from
  // requests() instead.
  std::vector<std::string> request_ids;  // in call order

  std::string_view adapter_id() const override { return id_; }
  // The repository comes from the plan last given to serve(), and the commit from the knob above,
  // which a test can change to make the origin disagree with its plan.
  origin_transfer::OriginAdapterCapabilities capabilities() override {
    return {.adapter_id = id_,
            .repository = repository(),
            .resolved_commit = resolved_commit,
            .byte_ranges = true,
            .resumable = true};
  }
  // Echoes the plan's own size and hash without looking at the stored bytes, so wrong content
  // shows up only when it is read.
  origin_transfer::OriginFileHead head(const origin::OriginFile& file) override {
    check_open();
    return {.origin_path = file.origin_path,
            .sha256 = file.sha256,
            .xet_file_id = file.xet_file_id,
            .bytes = file.bytes};
  }
  // Writes the half-open range from `start` to `end`. The caller keeps `end` within the stored
  // file, because the length is not checked here.
  std::uint64_t read_range(const origin::OriginFile& file, std::uint64_t start, std::uint64_t end,
                           std::string_view request_id,
                           origin_transfer::ByteWriter& writer) override {
    check_open();
    // The lambda limits the lock to the bookkeeping. It must be released before the waiting below,
    // where `stopped` and cancel() take the same mutex.
    [&] {
      std::lock_guard lock(mutex_);
      request_ids.emplace_back(request_id);
      // Starting a read resets its flag, so a cancel that came before the read does not stop it.
      in_flight_[std::string(request_id)] = false;
      const std::size_t n = calls_++;
      // `n` is this call's index before the increment, which makes the count start at 0.
      if (!failures.empty() && n >= fail_from_read) {
        const auto error = failures.front();
        failures.pop_front();
        // A failed read is no longer in flight, so a later cancel of its id is recorded but marks
        // nothing.
        in_flight_.erase(std::string(request_id));
        throw origin_transfer::OriginAdapterFailure(error);
      }
    }();
    ++reads;
    // An origin path with no stored bytes makes `at` throw std::out_of_range, not an adapter
    // failure.
    const std::string& bytes = files_.at(file.origin_path);
    std::uint64_t at = start;
    // Takes the mutex itself, so it must be called without it: std::mutex cannot be locked twice
    // by one thread.
    const auto stopped = [&] {
      std::lock_guard lock(mutex_);
      return closed_ || in_flight_[std::string(request_id)];
    };
    while (stall.load() && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (at < end) {
      // Checked before each chunk, so a cancel or close can leave a partial range already written.
      // The reader has to cope with those bytes.
      if (stopped()) {
        std::lock_guard lock(mutex_);
        in_flight_.erase(std::string(request_id));
        throw origin_transfer::OriginAdapterFailure(origin_transfer::OriginAdapterError::Cancelled);
      }
      // The last chunk is cut to what remains: with `chunk` at 4, the range 10 to 20 is written as
      // 4, 4 and 2 bytes.
      const std::uint64_t n = std::min<std::uint64_t>(chunk, end - at);
      writer.write_all(base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n));
      at += n;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    std::lock_guard lock(mutex_);
    // Reached when the whole range is written; forgetting the id turns a late cancel into a mere
    // record.
    in_flight_.erase(std::string(request_id));
    return end - start;
  }
  // Every request to cancel is recorded, but only a read in flight is marked. The read notices the
  // mark at its next check and throws Cancelled by itself.
  void cancel(std::string_view request_id) override {
    std::lock_guard lock(mutex_);
    cancelled_ids_.emplace_back(request_id);
    const auto found = in_flight_.find(std::string(request_id));
    if (found != in_flight_.end()) found->second = true;
  }
  // Permanent for this object: new calls fail with Closed, while a read already waiting or writing
  // ends with Cancelled.
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::vector<std::string> cancelled_ids() {
    std::lock_guard lock(mutex_);
    return cancelled_ids_;
  }
  // The plan the adapter was made for (the factory sets it).
  void serve(const origin::OriginPlan& plan) {
    // Only the repository is taken from the plan. The files and the commit stay as the test set
    // them, and a second plan replaces the first one's repository.
    std::lock_guard lock(mutex_);
    repository_ = plan.repository;
  }
  std::string repository() {
    std::lock_guard lock(mutex_);
    return repository_;
  }
  std::size_t call_count() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return request_ids;
  }

 private:
  // Takes and releases the lock itself, so callers must not hold it.
  void check_open() {
    std::lock_guard lock(mutex_);
    if (closed_)
      throw origin_transfer::OriginAdapterFailure(origin_transfer::OriginAdapterError::Closed);
  }

  std::map<std::string, std::string> files_;
  std::string id_;
  std::mutex mutex_;
  // Request id to whether it was cancelled. An entry exists from the start of a read until it
  // finishes, fails as planned or is stopped.
  std::map<std::string, bool> in_flight_;
  std::vector<std::string> cancelled_ids_;
  bool closed_ = false;
  // Counts calls under the mutex, and supplies the index compared with `fail_from_read`.
  std::size_t calls_ = 0;
  std::string repository_;
};

// Hands out the same adapters for every plan.
class FixedFactory final : public OriginAdapterFactory {
 public:
  // `http` must not be null, since each method below uses it unchecked. `xet` may be left out, and
  // the set then carries a null second adapter.
  explicit FixedFactory(std::shared_ptr<FakeAdapter> http, std::shared_ptr<FakeAdapter> xet = {})
      : http_(std::move(http)), xet_(std::move(xet)) {}
  // The adapters are shared, not made anew, so their counters, planned failures and closed state
  // carry over from one plan to the next.
  OriginAdapterSet create(const origin::OriginPlan& plan) override {
    ++creates;
    http_->serve(plan);
    if (xet_) xet_->serve(plan);
    return {http_, xet_};
  }
  // Offers only the HTTP adapter, even when a xet adapter was given.
  OriginAdapterSet create_native_job(const origin::OriginPlan& plan, JobMemory&) override {
    ++native_jobs;
    http_->serve(plan);
    return {http_, {}};
  }
  // The HTTP adapter admitted for the plan, and what `native_transfer` makes of it (nothing
  // without one).
  NativeTransferSet create_native_transfer(const state::PullCommand& command,
                                           const transport::TransportPlan& plan,
                                           const origin::OriginPlan& origin_plan,
                                           const state::ResolvedPull& resolved,
                                           JobMemory& job) override {
    ++native_transfers;
    http_->serve(origin_plan);
    // The adapter is returned whether or not a transfer is made, so a caller that finds `transfer`
    // null still has the HTTP adapter at hand.
    NativeTransferSet set{.transfer = nullptr, .adapters = {http_, {}}};
    if (native_transfer) set.transfer = native_transfer(command, plan, origin_plan, resolved, job);
    return set;
  }
  // Called once for each create_native_transfer and may itself return null. It has to be set
  // before the factory is used, as nothing guards it.
  std::function<std::shared_ptr<NativePublicTransfer>(
      const state::PullCommand&, const transport::TransportPlan&, const origin::OriginPlan&,
      const state::ResolvedPull&, JobMemory&)>
      native_transfer;
  // Each counter belongs to one creation method, so a test can tell which path the worker took.
  std::atomic<int> creates{0};
  std::atomic<int> native_jobs{0};
  std::atomic<int> native_transfers{0};

 private:
  std::shared_ptr<FakeAdapter> http_;
  std::shared_ptr<FakeAdapter> xet_;
};

// A peer holding transport assets in memory (transport id to bytes). `failure` makes every read
// fail with that error; `stall` holds reads until they are cancelled.
class MemorySource final : public source::Source {
 public:
  // The bytes are not compared with any plan, so a test can give a peer wrong bytes or leave
  // assets out.
  MemorySource(std::string id, state::SourceClass source_class, std::string revision_id,
               std::map<std::string, std::string> assets)
      : id_(std::move(id)),
        class_(source_class),
        revision_(std::move(revision_id)),
        assets_(std::move(assets)) {}

  // Applied after the stall and the first cancellation check, so a stalled read that is cancelled
  // reports Cancelled and not this error.
  std::optional<source::SourceError> failure;
  std::atomic<bool> stall{false};
  // Must be above zero, or the read loops would never advance.
  std::size_t chunk = 1 << 20;  // each chunk written, then `pause`
  std::chrono::milliseconds pause{0};
  std::atomic<int> reads{0};
  std::atomic<int> closes{0};
  // The highest number of read_range calls that overlapped. Superframe reads are not part of it.
  std::atomic<int> most_at_once{0};

  std::string source_id() const override { return id_; }
  state::SourceClass source_class() const override { return class_; }
  source::SourceCapabilities capabilities() override {
    return {.source_id = id_,
            .revision_id = revision_,
            .max_probe_assets = 128,
            .supports_head = true,
            .supports_ranges = true,
            .supports_probe = true,
            .source_class = class_};
  }
  // One answer for each asset asked about, in the same order. The revision is ignored, so a
  // mismatch goes unnoticed here.
  std::vector<bool> probe(std::string_view,
                          std::span<const transport::TransportAsset> assets) override {
    std::vector<bool> held;
    for (const auto& asset : assets) held.push_back(assets_.contains(asset.transport_id));
    return held;
  }
  // Hashes the bytes actually held, so altered content gives a head that differs from the plan. An
  // asset not held makes `at` throw std::out_of_range.
  source::SourceHead head(const transport::TransportAsset& asset) override {
    const std::string& bytes = assets_.at(asset.transport_id);
    return {.transport_id = asset.transport_id, .sha256 = sha256_of(bytes), .bytes = bytes.size()};
  }
  std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                           std::uint64_t end, std::string_view request_id,
                           source::ByteSink& sink) override {
    ++reads;
    {
      std::lock_guard lock(mutex_);
      // Clears a mark left by an earlier use of the same id, and by any cancel that came before
      // this read.
      in_flight_[std::string(request_id)] = false;
      running_ += 1;
      // `running_` changes only under this mutex, and so does this maximum; reading it and storing
      // it therefore cannot lose a higher value from another thread.
      most_at_once = std::max(most_at_once.load(), running_);
    }
    // Lowers the running count on every way out, including the throws below and any from the sink.
    // Without it a failed read would count as running for good.
    struct Leave {
      MemorySource* self;
      ~Leave() {
        std::lock_guard lock(self->mutex_);
        self->running_ -= 1;
      }
    } leave{this};
    // Locks for each check, so it must not be called with the mutex held.
    const auto stopped = [&] {
      std::lock_guard lock(mutex_);
      return in_flight_[std::string(request_id)];
    };
    while (stall.load() && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (stopped()) throw source::SourceFailure(source::SourceError::Cancelled);
    // Thrown before the first byte, so a failing read leaves the sink untouched.
    if (failure) throw source::SourceFailure(*failure);
    const std::string& bytes = assets_.at(asset.transport_id);
    for (std::uint64_t at = start; at < end;) {
      // Checked again between chunks, so a cancelled read may already have written part of its
      // range.
      if (stopped()) throw source::SourceFailure(source::SourceError::Cancelled);
      const std::uint64_t n = std::min<std::uint64_t>(chunk, end - at);
      sink.write_all(base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n));
      at += n;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    // The number of bytes written, as the loop ends only when the whole range is out.
    return end - start;
  }
  // With `k2k` set the source reads superframes too: every range from its start, in order, under
  // the same failure, stall and pacing knobs as a ranged read.
  bool supports_k2k_superframes() const override { return k2k; }
  std::uint64_t read_superframe(const k2k::K2kSuperframe& superframe, std::string_view request_id,
                                source::ByteSink& sink) override {
    // Refused before any counter or id is touched, so a refused call leaves no trace in the
    // records.
    if (!k2k) throw source::SourceFailure(source::SourceError::Invalid);
    // A superframe counts as a read as well, so `reads` minus `superframes` gives the plain ranged
    // reads.
    ++reads;
    ++superframes;
    {
      std::lock_guard lock(mutex_);
      in_flight_[std::string(request_id)] = false;
      superframe_ids_.emplace_back(request_id);
    }
    const auto stopped = [&] {
      std::lock_guard lock(mutex_);
      return in_flight_[std::string(request_id)];
    };
    while (stall.load() && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (stopped()) throw source::SourceFailure(source::SourceError::Cancelled);
    if (failure) throw source::SourceFailure(*failure);
    // The ranges go to one sink back to back with no separators. Ranges of 10 and 20 bytes arrive
    // as 30 bytes, and the receiver must split them by the superframe's own list.
    for (const k2k::K2kRange& range : superframe.ranges) {
      const std::string& bytes = assets_.at(range.transport_id);
      for (std::uint64_t at = range.start; at < range.end;) {
        // Cancellation is seen between chunks in any of the ranges, so whole earlier ranges may
        // already be in the sink.
        if (stopped()) throw source::SourceFailure(source::SourceError::Cancelled);
        const std::uint64_t n = std::min<std::uint64_t>(chunk, range.end - at);
        sink.write_all(base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n));
        at += n;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    }
    // Returns the total the superframe declares, not a count kept while writing.
    return superframe.total_bytes;
  }
  // Also marks ids that are not being read. Such a mark has no effect, because a read clears it
  // when it starts.
  void cancel(std::string_view request_id) override {
    std::lock_guard lock(mutex_);
    cancelled_.emplace_back(request_id);
    in_flight_[std::string(request_id)] = true;
  }
  // Only counted: reads in progress and later reads go on as before, unlike with FakeAdapter.
  void close() override { ++closes; }
  std::vector<std::string> superframe_ids() {
    std::lock_guard lock(mutex_);
    return superframe_ids_;
  }
  // A plain bool, so set it before the source is shared between threads.
  bool k2k = false;
  std::atomic<int> superframes{0};
  std::vector<std::string> cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::string id_;
  state::SourceClass class_;
  std::string revision_;
  std::map<std::string, std::string> assets_;
  std::mutex mutex_;
  // Request id to whether it was cancelled. Entries stay after a read ends and are reset when the
  // id is used again.
  std::map<std::string, bool> in_flight_;
  std::vector<std::string> cancelled_;
  std::vector<std::string> superframe_ids_;
  int running_ = 0;
};

// A peer source read asset by asset only: the plain transport path over a K2K-capable peer.
class RangesOnly final : public source::Source {
 public:
  // The superframe methods are deliberately absent from the forwarding below, so the inner
  // source's support for them never shows through.
  explicit RangesOnly(std::shared_ptr<source::Source> inner) : inner_(std::move(inner)) {}
  std::string source_id() const override { return inner_->source_id(); }
  state::SourceClass source_class() const override { return inner_->source_class(); }
  source::SourceCapabilities capabilities() override { return inner_->capabilities(); }
  std::vector<bool> probe(std::string_view revision,
                          std::span<const transport::TransportAsset> assets) override {
    return inner_->probe(revision, assets);
  }
  source::SourceHead head(const transport::TransportAsset& asset) override {
    return inner_->head(asset);
  }
  std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                           std::uint64_t end, std::string_view request_id,
                           source::ByteSink& sink) override {
    return inner_->read_range(asset, start, end, request_id, sink);
  }
  void cancel(std::string_view request_id) override { inner_->cancel(request_id); }
  // Closes the shared inner source itself, which affects every other holder of it.
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<source::Source> inner_;
};

// An origin adapter admitted under a job-bound custody, as the native factory makes them: it hands
// out the public-transport memory it was given, or refuses.
class AdmittingAdapter final : public origin_transfer::OriginAdapter,
                               public PublicTransportAdmitter {
 public:
  // Null means that admission is refused. The adapter shares this memory with whoever it admits
  // and does not create any.
  std::shared_ptr<PublicTransportMemory> memory;
  std::string_view adapter_id() const override { return "huggingface:http"; }
  origin_transfer::OriginAdapterCapabilities capabilities() override { return {}; }
  // Neither this nor read_range can deliver anything, so the adapter serves only for tests of
  // admission.
  origin_transfer::OriginFileHead head(const origin_transfer::OriginFile&) override {
    throw origin_transfer::OriginAdapterFailure(origin_transfer::OriginAdapterError::Missing);
  }
  std::uint64_t read_range(const origin_transfer::OriginFile&, std::uint64_t, std::uint64_t,
                           std::string_view, origin_transfer::ByteWriter&) override {
    throw origin_transfer::OriginAdapterFailure(origin_transfer::OriginAdapterError::Missing);
  }
  void cancel(std::string_view) override {}
  void close() override {}
  std::shared_ptr<PublicTransportMemory> admit_public_transport(
      JobMemory&, const state::PullCommand&, const transport::TransportPlan&,
      const origin::OriginPlan&, const state::ResolvedPull&,
      physical_resources::ResourceError& error) override {
    // `error` is written only on refusal, so a caller must look at the returned pointer first.
    if (!memory) error = physical_resources::ResourceError::CapacityUnavailable;
    return memory;
  }
};

// The signed public resolution of a model that peers and relays may serve in its raw catalog form.
inline resolution::ResolutionEnvelope public_model_envelope(const state::PullCommand& command,
                                                            const transport::TransportPlan& plan,
                                                            const origin::OriginPlan& origin) {
  // Starts from an envelope allowing all three source classes, then swaps in the caller's plans.
  resolution::ResolutionEnvelope envelope = state::testing::public_envelope(
      command, {resolution::AuthorizedSourceClass::Origin, resolution::AuthorizedSourceClass::Peer,
                resolution::AuthorizedSourceClass::Relay});
  envelope.payload.transport = plan;
  envelope.payload.origin = origin;
  // Replacing the plans makes the earlier resolution id and signature stale. The id must be
  // renewed first, because the signature covers it.
  envelope.payload.resolution_id = envelope.payload.computed_resolution_id();
  const auto signature = state::testing::test_key().sign(envelope.signing_bytes());
  envelope.signature = base::base64url_encode(base::ByteView(signature.data(), signature.size()));
  return envelope;
}

// Answers every build with the same source objects, so their counters and cancellations accumulate
// across graphs. The command and the transport plan play no part; only the origin plan is passed
// on.
class FixedGraph final : public TransportSourceGraphProvider {
 public:
  explicit FixedGraph(std::vector<std::shared_ptr<source::Source>> sources)
      : sources_(std::move(sources)) {}
  SourceGraph build(const state::PullCommand&, const transport::TransportPlan&,
                    const origin::OriginPlan& origin_plan) override {
    ++builds;
    SourceGraph graph;
    graph.origin_plan = origin_plan;
    graph.sources = sources_;
    return graph;
  }
  std::atomic<int> builds{0};

 private:
  std::vector<std::shared_ptr<source::Source>> sources_;
};

// Checks that the session is staged and verified, then answers the plan's identities (or a
// changed revision when `lie` is set); `hold` waits for the flag.
class CheckingPublisher final : public transport_publication::TransportPublisher {
 public:
  // Changes just the revision id; the artifact ids and the byte count still match the plan, so a
  // caller finds the difference only by comparing revisions.
  std::atomic<bool> lie{false};
  std::atomic<bool> hold{false};
  std::atomic<int> publications{0};
  transport_publication::PublishedTransport publish(
      std::string_view download_id, const transport::TransportPlan& plan,
      const transport_publication::StagedSessions& staging,
      const std::atomic<bool>& cancelled) override {
    // Counted on entry, so publications that are held, cancelled or fail the staging check are
    // included.
    ++publications;
    // Ends when the test clears `hold` or the caller cancels, whichever comes first.
    while (hold.load() && !cancelled.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checked even when nothing was held, so a flag already set on entry stops the publication
    // before the staged session is looked at.
    if (cancelled.load()) {
      throw transport_publication::TransportPublicationFailure(
          transport_publication::TransportPublicationError::Cancelled);
    }
    (void)staging.verified_session_path(download_id, plan);
    transport_publication::PublishedTransport published;
    published.revision_id = lie.load() ? std::string(64, '0') : plan.revision_id;
    // Artifact ids are answered in the plan's order.
    for (const auto& artifact : plan.artifacts) published.artifact_ids.push_back(artifact.id);
    published.physical_bytes = plan.totals.physical_bytes;
    return published;
  }
};

}  // namespace vellox_razod_agent::background::testing
