// The archive creation driver: spans in, chunks chosen by the planner out, the manifest last and
// one rename. The batch flush measures and commits plain batches; in a family session it hands
// measured targets to the family page, whose commit writes their chunks.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/json_file.hpp"
#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/local_executor/batch_pool.hpp"
#include "vellox/creation/local_executor/internal.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/creation/local_executor/span_reader.hpp"

namespace vellox::local_executor {

// ---- Planner adapters ---------------------------------------------------------------------------

namespace {
// The common answer of the default family methods below. It is a logic error because the driver
// calls them only after supports_family() has returned true, so reaching this means the planner
// and its answer disagree.
[[noreturn]] void no_family_sessions() {
  throw std::logic_error("this planner offers no family sessions");
}
}  // namespace

// A planner that works with plain batches can leave the three family methods as they are; one that
// reports family support has to override them together, since a session uses open, page commit and
// close.
planning::VerifiedFamilyCapability ArchivePlanner::open_family(std::string_view, const std::string&,
                                                               const std::string&) const {
  no_family_sessions();
}
planning::VerifiedFamilyPageCommit ArchivePlanner::commit_family_page(
    const planning::VerifiedFamilyCapability&, const std::vector<planning::FamilyMeasuredTarget>&,
    std::int64_t, const std::optional<std::string>&) const {
  no_family_sessions();
}
planning::VerifiedFamilyReceipt ArchivePlanner::close_family(
    const planning::VerifiedFamilyCapability&, std::int64_t, const std::optional<std::string>&,
    std::int64_t, std::int64_t) const {
  no_family_sessions();
}

// The returned JSON document belongs to the challenge beside it; the caller hands both back to
// commit unchanged.
std::pair<base::Json, planning::VerifiedChallenge> PlannerClientPlanner::discover(
    const std::vector<planning::DiscoveryTarget>& targets, std::string_view profile,
    const std::string& session_id) const {
  return client_.discover(targets, profile, session_id);
}
planning::VerifiedCommit PlannerClientPlanner::commit(
    const base::Json& discovery, const planning::VerifiedChallenge& challenge,
    const std::vector<planning::TargetMeasurement>& measurements) const {
  return client_.commit(discovery, challenge, measurements);
}
planning::VerifiedFamilyCapability PlannerClientPlanner::open_family(
    std::string_view profile, const std::string& session_id, const std::string& family_id) const {
  return client_.open_family(profile, session_id, family_id);
}
// The page index and the previous commit's hash travel together: the first page has index 0 and no
// previous hash, and each later page names the one before it.
planning::VerifiedFamilyPageCommit PlannerClientPlanner::commit_family_page(
    const planning::VerifiedFamilyCapability& capability,
    const std::vector<planning::FamilyMeasuredTarget>& targets, std::int64_t page_index,
    const std::optional<std::string>& previous_commit_sha256) const {
  return client_.commit_family_page(capability, targets, page_index, previous_commit_sha256);
}
planning::VerifiedFamilyReceipt PlannerClientPlanner::close_family(
    const planning::VerifiedFamilyCapability& capability, std::int64_t page_count,
    const std::optional<std::string>& last_commit_sha256, std::int64_t target_count,
    std::int64_t recipe_measurement_count) const {
  return client_.close_family(capability, page_count, last_commit_sha256, target_count,
                              recipe_measurement_count);
}

namespace {

using base::Json;
using errors::IntegrityError;
using errors::VelloxError;

// Sizes and counts are unsigned here and signed in JSON and in the planner's structures; the
// conversion keeps the value up to 2^63 - 1.
std::int64_t as_int(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// ---- Scheduling ---------------------------------------------------------------------------------

// About what measuring `recipe` on `raw_size` bytes costs beside the other recipes of a batch, so
// that the pool starts the long LZMA encodings first and fills in with the short ones: only the
// order matters, never the value.
std::uint64_t recipe_cost(const planning::ChallengeRecipe& recipe, std::uint64_t raw_size) {
  // For 1000 raw bytes, store costs 1000, xz 256000, deflate at level 9 costs (8 + 9) * 1000 =
  // 17000, and a difference at level 6 costs (8 + 6 + 2) * 1000 = 16000. A missing level counts as
  // 6 here; the encoder is the one that refuses it.
  std::uint64_t weight = 1;  // "store": a copy
  if (recipe.opcode == "xz") {
    weight = 256;
  } else if (recipe.opcode != "store") {
    // Deflate, directly or of a difference (whose base is read back and combined first).
    weight = 8 +
             static_cast<std::uint64_t>(std::clamp<std::int64_t>(recipe.level.value_or(6), 0, 9)) +
             (recipe.base_target_id ? 2 : 0);
  }
  // An empty target counts as one byte, so its recipes still rank by weight instead of all costing
  // 0.
  return weight * std::max<std::uint64_t>(raw_size, 1);
}

// ---- The state of one creation ------------------------------------------------------------------

struct CreationState {
  // The thread count is clamped, so a schedule that asks for 0 workers still gets 1.
  CreationState(const ArchivePlanner& planner, const CreateOptions& options,
                const detail::Schedule& schedule)
      : planner(planner),
        profile(options.profile),
        progress_callback(options.progress_callback),
        check_cancelled(options.check_cancelled),
        workers(std::clamp<std::size_t>(schedule.workers, 1, MAX_RECIPE_WORKERS)) {}

  // Held by reference: the planner must outlive the state, which holds because both live within
  // one call of the driver.
  const ArchivePlanner& planner;
  std::string profile;
  std::function<void(std::uint64_t)> progress_callback;
  std::function<void()> check_cancelled;
  std::size_t workers;  // threads of each pool at most
  // Points at a writer local to the driver's try block; null before it is opened and after it is
  // finished, so chunks can be stored only in between.
  base::ZipWriter* archive = nullptr;
  // Fresh random bytes per archive, passed to each opaque_identifier call, which ties the ids sent
  // to the planner to this one creation.
  base::Bytes archive_secret;
  base::JsonObject chunks;  // digest to chunk record, in the order they were stored
  // Digest to the id under which the chunk was sent to the planner. Later files need it to name an
  // earlier span as a base.
  std::unordered_map<std::string, std::string> chunk_target_ids;
  // The current batch, with raw bytes in memory. The digest set and the byte count below describe
  // the same targets, so the three are filled and cleared together.
  std::vector<PendingTarget> pending;
  std::unordered_set<std::string> pending_digests;
  std::uint64_t pending_raw_bytes = 0;
  std::uint64_t batch_counter = 0;
  // Bytes of the files already finished, repeats included; size holds the same count for the file
  // being read. Their sum is the position that progress reports.
  std::uint64_t referenced_bytes = 0;
  std::uint64_t size = 0;
  std::set<std::string> policy_versions;
  std::vector<Json> transcript_receipts;
  std::optional<planning::VerifiedFamilyCapability> family_capability;
  // Targets measured but not yet committed, without their raw bytes. Their position in this vector
  // is their position in the page, which the planner's recipes depend on.
  std::vector<FamilyPendingTarget> family_pending;
  std::unordered_set<std::string> family_pending_digests;
  std::int64_t family_page_index = 0;
  // Hash of the last page's commit, empty before the first page. Passing it along chains the
  // pages, and close_family receives the last one.
  std::optional<std::string> family_previous_commit;
  std::int64_t family_target_count = 0;
  std::int64_t family_recipe_measurement_count = 0;
  base::UniqueFd family_payload_cache;  // read and write; its name is gone
  std::uint64_t family_cache_size = 0;  // its write position
  std::mutex family_cache_lock;

  // A cancellation arrives as an exception from the callback; this method returns nothing to test,
  // so callers simply let it unwind.
  void cancelled() const {
    if (check_cancelled) check_cancelled();
  }
  void progress(std::uint64_t value) const {
    if (progress_callback) progress_callback(value);
  }
};

// Writes the chosen payload and records it under its digest in both maps. From then on a span with
// this digest is a repeat, and the driver can offer it as a base. Both batch paths end here, so a
// chunk enters the archive only after the planner's commit has chosen it.
void store_chunk(CreationState& state, const PendingTarget& target, const LocalCandidate& chosen) {
  state.chunks.insert_or_assign(target.digest, chosen.metadata);
  state.chunk_target_ids[target.digest] = target.identifier;
  state.archive->add(format::zip_info(std::string(format::CHUNK_PREFIX) + target.digest),
                     chosen.payload);
}

// Turns encoded candidates into the numbers the planner decides on: sizes, work and depth, with no
// payload.
planning::TargetMeasurement measurement_of(const PendingTarget& target,
                                           const std::vector<LocalCandidate>& candidates,
                                           const std::vector<planning::ChallengeRecipe>& recipes) {
  // The loop pairs the two lists by position, so a different length would read past the end or
  // give a candidate the depth of another recipe.
  if (candidates.size() != recipes.size()) {
    throw std::invalid_argument("candidates and recipes differ in number");
  }
  planning::TargetMeasurement measurement{.target_id = target.identifier, .recipes = {}};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // metadata_bytes is the length of the record as canonical JSON, the form in which the manifest
    // is written, so a smaller payload with a longer record is weighed at its full cost.
    measurement.recipes.push_back(
        {.recipe_id = candidates[i].identifier,
         .encoded_bytes = as_int(candidates[i].payload.size()),
         .metadata_bytes = as_int(format::canonical_json(candidates[i].metadata).size()),
         .restore_work = candidates[i].restore_work,
         .dependency_depth = recipes[i].dependency_depth});
  }
  return measurement;
}

// What the planner learns of a target before measuring: an opaque id, bucketed sizes and kinds,
// and its possible bases. Paths, tensor names and digests are not put in.
planning::DiscoveryTarget discovery_of(const CreationState& state, const PendingTarget& target) {
  planning::DiscoveryTarget discovery{
      .target_id = target.identifier,
      .raw_bytes_bucket = as_int(privacy_bucket(as_int(target.raw_size))),
      .dtype_bucket = target.dtype_bucket,
      .rank_bucket = target.rank_bucket,
      .element_count_bucket = as_int(target.element_count_bucket),
      .relations = {}};
  // The position is part of the hashed text because two bases can share a target id, when one
  // chunk occurs in several files; "t:b:0" and "t:b:1" still give them separate relation ids.
  for (std::size_t i = 0; i < target.bases.size(); ++i) {
    const LocalBase& base = target.bases[i];
    discovery.relations.push_back(
        {.relation_id =
             opaque_identifier(state.archive_secret, "relation",
                               target.identifier + ":" + base.target_id + ":" + std::to_string(i)),
         .base_target_id = base.target_id,
         .base_depth = base.depth});
  }
  return discovery;
}

// ---- Family pages -------------------------------------------------------------------------------

std::vector<CachedFamilyCandidate> cache_family_candidates(
    CreationState& state, const PendingTarget& target,
    const std::vector<LocalCandidate>& candidates) {
  // Moves a page's payloads from memory to the cache file and keeps a record of where each one
  // lies, so a page can span several batches without holding its encodings in memory.
  std::vector<CachedFamilyCandidate> cached;
  cached.reserve(candidates.size());
  for (const LocalCandidate& candidate : candidates) {
    const Json* codec = candidate.metadata.find("codec");
    // A raw payload equals the source span, so it is not cached; it is read from the source again
    // at commit time, and the target's digest serves as its hash.
    const bool raw = codec != nullptr && codec->is_string() && codec->as_string_view() == "raw";
    CachedFamilyCandidate record{
        .identifier = candidate.identifier,
        .metadata = candidate.metadata,
        .offset = std::nullopt,
        .size = candidate.payload.size(),
        .sha256 = raw ? target.digest : format::sha256_bytes(candidate.payload),
        .restore_work = candidate.restore_work};
    if (!raw) {
      // Payloads are laid end to end. With the cache at 100, candidates of raw, 40 and 30 bytes
      // get no offset, 100 and 140, and the next write starts at 170.
      record.offset = state.family_cache_size;
      base::write_all_at(state.family_payload_cache.get(), candidate.payload,
                         state.family_cache_size);
      // Advanced after the write has returned, so a failed write does not leave a record pointing
      // at bytes that were not written.
      state.family_cache_size += candidate.payload.size();
    }
    cached.push_back(std::move(record));
  }
  return cached;
}

// Page targets drop their raw bytes once measured; this reads them back from the recorded file and
// offset and returns a filled copy, leaving the page's own item unchanged.
PendingTarget reload_target(const PendingTarget& target) {
  base::Bytes raw(static_cast<std::size_t>(target.raw_size));
  bool complete = false;
  {
    const base::UniqueFd fd = base::open_file(target.source, O_RDONLY);
    complete = base::read_exact_at(fd.get(), raw, target.offset);
  }
  // The file may have been edited between measuring and commit. A short read and a different
  // digest are the same failure: the measurement no longer describes the source.
  if (!complete || format::sha256_bytes(raw) != target.digest) {
    throw IntegrityError("local source changed after its protected measurement");
  }
  PendingTarget copy = target;
  copy.raw = std::move(raw);
  return copy;
}

// Runs on the pool's workers, several items at a time, so it only reads the page and its state. It
// finds the chosen recipe, checks that the source and any base are unchanged, and returns the
// payload that was measured instead of encoding it a second time.
LocalCandidate encode_selected(CreationState& state,
                               const planning::VerifiedFamilyPageCommit& commit,
                               std::size_t item_index, const FamilyPendingTarget& item) {
  state.cancelled();
  const std::string* choice = planning::find_entry(commit.choices, item.target.identifier);
  // Derived again from the same discovery, page index and position as during measurement. This is
  // why the page index must not advance until the whole page has been stored.
  const std::vector<planning::ChallengeRecipe> recipes =
      planning::family_recipes(item.discovery, *state.family_capability,
                               static_cast<std::uint64_t>(state.family_page_index), item_index);
  const planning::ChallengeRecipe* recipe = nullptr;
  for (const planning::ChallengeRecipe& candidate : recipes) {
    // A target the commit does not mention has a null choice, matches nothing and is refused just
    // below; past that point choice can be dereferenced.
    if (choice != nullptr && candidate.recipe_id == *choice) {
      recipe = &candidate;
      break;
    }
  }
  if (recipe == nullptr) throw IntegrityError("signed family commit selected an unmeasured recipe");
  PendingTarget reloaded = reload_target(item.target);
  if (recipe->base_target_id) {
    const LocalBase* base = nullptr;
    for (const LocalBase& candidate : item.target.bases) {
      if (candidate.target_id == *recipe->base_target_id) {
        base = &candidate;
        break;
      }
    }
    if (base == nullptr || base->length != item.target.raw_size) {
      throw IntegrityError("signed challenge selected an unavailable relation");
    }
    read_local_base(*base);  // proves the base is still what was measured against
  }
  const CachedFamilyCandidate* cached = nullptr;
  for (const CachedFamilyCandidate& candidate : item.candidates) {
    if (candidate.identifier == *choice) {
      cached = &candidate;
      break;
    }
  }
  if (cached == nullptr) throw IntegrityError("signed family commit selected an uncached recipe");
  base::Bytes payload;
  // No offset marks the raw candidate. Codec, digest and size are all compared before the reloaded
  // bytes stand in for the payload that was measured.
  if (!cached->offset) {
    const Json* codec = cached->metadata.find("codec");
    if (codec == nullptr || !codec->is_string() || codec->as_string_view() != "raw" ||
        cached->sha256 != item.target.digest || cached->size != reloaded.raw.size()) {
      throw IntegrityError("measured raw family payload changed before commit");
    }
    payload = std::move(reloaded.raw);
  } else {
    payload.resize(static_cast<std::size_t>(cached->size));
    bool complete = false;
    {
      // The workers share one cache descriptor, so reads from it take turns; hashing and the
      // source reads stay outside the lock.
      std::lock_guard lock(state.family_cache_lock);
      complete = base::read_exact_at(state.family_payload_cache.get(), payload, *cached->offset);
    }
    // Checks the cached bytes against the hash taken when they were written, before they can reach
    // the archive.
    if (!complete || format::sha256_bytes(payload) != cached->sha256) {
      throw IntegrityError("measured family payload changed before commit");
    }
  }
  return {.identifier = cached->identifier,
          .metadata = cached->metadata,
          .payload = std::move(payload),
          .restore_work = cached->restore_work};
}

// Commits the open page and stores its choices, then resets the page for the next one. An empty
// page returns at once, so callers can flush without asking whether anything is waiting, and no
// page index is spent on it.
void flush_family_page(CreationState& state) {
  if (state.family_pending.empty()) return;
  if (!state.family_capability) throw IntegrityError("family planner capability is unavailable");
  state.cancelled();
  std::vector<planning::FamilyMeasuredTarget> page;
  page.reserve(state.family_pending.size());
  for (const FamilyPendingTarget& item : state.family_pending) {
    page.push_back({.discovery = item.discovery, .measurement = item.measurement});
  }
  // The measurements go out in page order, which has to match the positions used when the recipes
  // were derived.
  const planning::VerifiedFamilyPageCommit commit = state.planner.commit_family_page(
      *state.family_capability, page, state.family_page_index, state.family_previous_commit);
  // The first callback prepares a payload on a worker; the second receives the results in page
  // order and is the one that changes the state and writes to the archive.
  detail::run_ordered<LocalCandidate>(
      state.family_pending.size(), state.workers, "vellox-family-choice",
      [&](std::size_t index) {
        return encode_selected(state, commit, index, state.family_pending[index]);
      },
      [&](std::size_t index, LocalCandidate&& chosen) {
        store_chunk(state, state.family_pending[index].target, chosen);
      });
  // A page of two targets with 5 and 3 recipes adds 2 to the target count and 8 to the measurement
  // count. Both totals are reported when the family is closed.
  std::int64_t measurements = 0;
  for (const FamilyPendingTarget& item : state.family_pending) {
    measurements += as_int(item.measurement.recipes.size());
  }
  state.family_target_count += as_int(state.family_pending.size());
  state.family_recipe_measurement_count += measurements;
  // The state advances after every chunk of the page is stored, because encode_selected reads the
  // current page index while the page is being worked on.
  state.family_previous_commit = commit.commit_sha256;
  state.family_page_index += 1;
  state.family_pending.clear();
  state.family_pending_digests.clear();
  // The records holding offsets into the cache were cleared above, so the space can be given back;
  // the write position then returns to 0 to match the empty file.
  if (::ftruncate(state.family_payload_cache.get(), 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "truncating the candidate cache");
  }
  state.family_cache_size = 0;
}

// ---- The batch flush ----------------------------------------------------------------------------

void ordinary_batch(CreationState& state, const std::vector<planning::DiscoveryTarget>& discovery,
                    std::uint64_t progress_base) {
  // The counter makes the text different for each batch of one archive, so no two batches ask for
  // the same session.
  const std::string session_id = opaque_identifier(state.archive_secret, "session",
                                                   "batch:" + std::to_string(state.batch_counter));
  // The plain path takes two planner requests: discover offers recipes for the whole batch, and
  // commit picks one per target from their measured sizes. Between the two, all candidates stay in
  // memory.
  auto [document, challenge] = state.planner.discover(discovery, state.profile, session_id);
  std::unordered_map<std::string, std::vector<LocalCandidate>> candidates_by_target;
  std::vector<planning::TargetMeasurement> measurements;
  std::uint64_t processed = 0;
  // Every (target, recipe) pair is a task of its own, so that one long encoding does not hold a
  // worker's other recipes behind it; a target's candidates still arrive together, in order.
  std::vector<const std::vector<planning::ChallengeRecipe>*> offered(state.pending.size());
  // One inner list per target and one cost per recipe in it; the pool reads the shape of the work
  // from this, so the order must match the recipe lists.
  std::vector<std::vector<std::uint64_t>> costs(state.pending.size());
  for (std::size_t index = 0; index < state.pending.size(); ++index) {
    const PendingTarget& target = state.pending[index];
    offered[index] = planning::find_entry(challenge.targets, target.identifier);
    // A target the challenge left out still gets a task, since a group without tasks would have
    // nowhere to raise the error.
    if (offered[index] == nullptr || offered[index]->empty()) {
      costs[index] = {0};  // one task, which reports the omission in the target's turn
      continue;
    }
    for (const planning::ChallengeRecipe& recipe : *offered[index]) {
      costs[index].push_back(recipe_cost(recipe, target.raw_size));
    }
  }
  // The first callback checks for cancellation, the second encodes one recipe on a worker, and the
  // third receives a target's finished candidates as one list.
  detail::run_grouped<LocalCandidate>(
      costs, state.workers, "vellox-recipe", [&](std::size_t) { state.cancelled(); },
      [&](std::size_t index, std::size_t recipe) {
        const std::vector<planning::ChallengeRecipe>* recipes = offered[index];
        if (recipes == nullptr || recipes->empty()) {
          throw IntegrityError("signed challenge omitted a local discovery target");
        }
        state.cancelled();
        return encode_recipe_candidate(state.pending[index], (*recipes)[recipe]);
      },
      [&](std::size_t index, std::vector<LocalCandidate>&& candidates) {
        const PendingTarget& target = state.pending[index];
        processed += target.raw_size;
        state.progress(progress_base + processed);
        // Measured before the candidates are moved into the map on the next line, while the
        // payload sizes can still be read.
        measurements.push_back(measurement_of(target, candidates, *offered[index]));
        candidates_by_target[target.identifier] = std::move(candidates);
      });
  state.cancelled();
  const planning::VerifiedCommit commit = state.planner.commit(document, challenge, measurements);
  state.policy_versions.insert(commit.policy_version);
  // Identifies the planner's answer in the manifest: one receipt per plain batch, so their number
  // also gives the request count in the summary.
  Json receipt = Json::object();
  receipt["session_id"] = commit.session_id;
  receipt["transcript_sha256"] = commit.transcript_sha256;
  receipt["key_id"] = commit.key_id;
  state.transcript_receipts.push_back(std::move(receipt));
  // Stored in batch order, so the order of the archive's members does not depend on which worker
  // finished first.
  for (const PendingTarget& target : state.pending) {
    state.cancelled();
    const std::string* choice = planning::find_entry(commit.choices, target.identifier);
    const LocalCandidate* chosen = nullptr;
    // The signed choice is accepted only if it names a recipe encoded above for this target; a
    // missing or unknown choice leaves chosen null and ends the creation.
    for (const LocalCandidate& candidate : candidates_by_target[target.identifier]) {
      if (choice != nullptr && candidate.identifier == *choice) {
        chosen = &candidate;
        break;
      }
    }
    if (chosen == nullptr) throw IntegrityError("signed commit did not select a measured recipe");
    store_chunk(state, target, *chosen);
  }
}

// Measures a batch as part of the open page. Unlike the plain path it asks for no commit here: the
// recipes come from the session's capability, and the planner is called once per page.
void family_batch(CreationState& state, const std::vector<planning::DiscoveryTarget>& discovery,
                  std::uint64_t progress_base) {
  const auto max_page = static_cast<std::size_t>(state.family_capability->max_page_targets);
  // With a limit of 100, 80 waiting targets and 30 new ones would make 110, so the 80 are
  // committed first. This must come before the recipes are derived, because they depend on the
  // page index and position.
  if (!state.family_pending.empty() &&
      state.family_pending.size() + state.pending.size() > max_page) {
    flush_family_page(state);
  }
  // Where the new targets start in the page, 0 after a flush. Adding the index gives the same
  // position that encode_selected later receives for the item.
  const std::size_t page_offset = state.family_pending.size();
  std::uint64_t processed = 0;
  // The recipes of every target first (a failure waits for its target's turn), then every
  // (target, recipe) pair as a task of its own.
  std::vector<std::vector<planning::ChallengeRecipe>> recipes(state.pending.size());
  std::vector<std::exception_ptr> refused(state.pending.size());
  std::vector<std::vector<std::uint64_t>> costs(state.pending.size());
  for (std::size_t index = 0; index < state.pending.size(); ++index) {
    try {
      recipes[index] = planning::family_recipes(discovery[index], *state.family_capability,
                                                static_cast<std::uint64_t>(state.family_page_index),
                                                page_offset + index);
    } catch (...) {
      refused[index] = std::current_exception();
      costs[index] = {0};
      continue;
    }
    for (const planning::ChallengeRecipe& recipe : recipes[index]) {
      costs[index].push_back(recipe_cost(recipe, state.pending[index].raw_size));
    }
  }
  detail::run_grouped<LocalCandidate>(
      costs, state.workers, "vellox-family-measure", [&](std::size_t) { state.cancelled(); },
      [&](std::size_t index, std::size_t recipe) {
        // A target whose recipes could not be derived has one task of cost 0, and the kept
        // exception is raised from it; its empty recipe list is not touched.
        if (refused[index]) std::rethrow_exception(refused[index]);
        return encode_recipe_candidate(state.pending[index], recipes[index][recipe]);
      },
      [&](std::size_t index, std::vector<LocalCandidate>&& candidates) {
        PendingTarget& target = state.pending[index];
        processed += target.raw_size;
        state.progress(progress_base + processed);
        planning::TargetMeasurement measurement =
            measurement_of(target, candidates, recipes[index]);
        // Cached before the target is added to the page, because the page entry carries the
        // offsets that this call assigns.
        std::vector<CachedFamilyCandidate> cached =
            cache_family_candidates(state, target, candidates);
        // The page keeps the digest, source and offset but drops the bytes; reload_target reads
        // them again at commit.
        PendingTarget kept = target;
        kept.raw = {};
        // Recorded here before pending_digests is cleared below, so the driver recognises a repeat
        // of this span at any moment between its measurement and its storage.
        state.family_pending_digests.insert(target.digest);
        state.family_pending.push_back({.target = std::move(kept),
                                        .discovery = discovery[index],
                                        .measurement = std::move(measurement),
                                        .candidates = std::move(cached)});
      });
  // The batch is finished once its targets have moved to the page, even though their chunks may
  // not be stored until a later batch fills it.
  state.pending.clear();
  state.pending_digests.clear();
  state.pending_raw_bytes = 0;
  state.batch_counter += 1;
  // Commits early when the page is full or the cache file has reached its limit. The limit is
  // tested after the batch was written, so the cache can grow past it by part of one batch.
  if (state.family_pending.size() >= max_page ||
      state.family_cache_size >= MAX_FAMILY_CANDIDATE_CACHE_BYTES) {
    flush_family_page(state);
  }
}

// Encodes the waiting batch by the path that fits the session. After a normal return the batch is
// empty, but in a family session its chunks may still wait in the open page, so a caller that
// needs them stored must also flush the page.
void flush(CreationState& state) {
  if (state.pending.empty()) return;
  state.cancelled();
  // The position before this batch. With finished files of 100 bytes, 12 read from this one and 8
  // of them pending, it is 104; the other 4 were repeats or already handled. The batch then
  // reports up to 112.
  const std::uint64_t progress_base = state.referenced_bytes + state.size - state.pending_raw_bytes;
  std::vector<planning::DiscoveryTarget> discovery;
  discovery.reserve(state.pending.size());
  for (const PendingTarget& target : state.pending)
    discovery.push_back(discovery_of(state, target));
  // The family path clears the batch itself, since it may flush a page afterwards; the plain path
  // is cleared below.
  if (state.family_capability) {
    family_batch(state, discovery, progress_base);
    return;
  }
  ordinary_batch(state, discovery, progress_base);
  state.pending.clear();
  state.pending_digests.clear();
  state.pending_raw_bytes = 0;
  state.batch_counter += 1;
}

// ---- Manifest and summary -----------------------------------------------------------------------

Json directory_entry(const LocalSource& entry) {
  Json record = Json::object();
  record["path"] = entry.archive_path;
  record["type"] = "directory";
  record["mode"] = static_cast<std::int64_t>(entry.mode);
  record["size"] = 0;
  // An empty list and not a missing key, so the loop that counts references can read "chunks" from
  // directories and files alike.
  record["chunks"] = Json::array();
  return record;
}

Json string_array(const std::vector<std::string>& values) {
  base::JsonArray array;
  for (const std::string& value : values) array.emplace_back(value);
  return Json(std::move(array));
}

// A semantic key: tensor name, element type, shape and the span's ordinal within the tensor.
using SemanticKey = std::tuple<std::string, std::string, std::vector<std::uint64_t>, std::uint64_t>;
// A tensor span met in the current file. It is kept until the file's chunks are stored, because
// its delta depth is not known before the planner has chosen a recipe.
struct Occurrence {
  SemanticKey key;
  std::uint64_t offset;
  std::uint64_t length;
  std::string digest;
};

}  // namespace

// The public form runs with the default schedule; the form below lets a caller set the worker
// count and the reading ahead.
base::Json create_local_archive(std::span<const std::filesystem::path> inputs,
                                const std::filesystem::path& output, const ArchivePlanner& planner,
                                CreateOptions options) {
  return detail::create_local_archive(inputs, output, planner, std::move(options), {});
}

// Checks the options, then writes to a temporary file beside the destination. Files are handled
// one after another: spans are read and hashed, new ones are collected into batches and stored,
// and the file's tensor spans then become bases for later files. The manifest can be written only
// after the last chunk, since it lists them all. The rename comes after the archive is complete,
// so an unfinished one does not appear under the final name.
base::Json detail::create_local_archive(std::span<const std::filesystem::path> inputs,
                                        const std::filesystem::path& output,
                                        const ArchivePlanner& planner, CreateOptions options,
                                        const Schedule& schedule) {
  // The option checks come before any folder or file is created, so a refused call leaves nothing
  // behind.
  if (!LOCAL_PROFILES.contains(options.profile)) {
    throw VelloxError("protected creation does not support profile: " + options.profile);
  }
  if (options.chunk_size < format::MIN_CHUNK_SIZE || options.chunk_size > format::MAX_CHUNK_SIZE) {
    throw VelloxError("chunk size must be between " + std::to_string(format::MIN_CHUNK_SIZE) +
                      " and " + std::to_string(format::MAX_CHUNK_SIZE) + " bytes");
  }
  const std::optional<std::filesystem::path> expanded = base::expand_user(output);
  if (!expanded) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot expand the home folder of " + output.string());
  }
  const std::filesystem::path destination = base::real_path(*expanded);
  const std::filesystem::path folder = destination.parent_path();
  base::make_directories(folder);
  if (base::lstat_path(destination) && !options.overwrite) {
    throw VelloxError("output already exists: " + destination.string());
  }
  const std::vector<LocalSource> entries = collect_local_sources(inputs, destination);
  const std::string kind = detail::kind(entries, options.kind);
  const auto started = std::chrono::steady_clock::now();
  const std::string final_name = destination.filename().string();
  // In the destination's own folder, because a rename is atomic only within one file system.
  std::filesystem::path temporary = base::create_temp_file(folder, final_name, ".tmp").path;

  CreationState state(planner, options, schedule);
  state.archive_secret = base::crypto::random_bytes(ARCHIVE_SECRET_BYTES);
  std::vector<Json> family_receipts;
  base::JsonArray manifest_entries;
  // Earlier spans by tensor name, type, shape and ordinal, newest first and at most four per key.
  // It lives across files, which is how a second checkpoint finds the matching span of the first.
  std::map<SemanticKey, std::vector<LocalBase>> semantic_bases;
  // Counts new spans over the whole archive and not per batch, so no two targets hash the same
  // text for their id.
  std::uint64_t target_counter = 0;
  try {
    // Opens the one family session that covers the whole archive. Whether the capability is set
    // afterwards decides between the family and the plain path everywhere below.
    if (planner.supports_family()) {
      state.family_capability = planner.open_family(
          options.profile, opaque_identifier(state.archive_secret, "session", "family"),
          opaque_identifier(state.archive_secret, "family", "archive"));
      state.policy_versions.insert(state.family_capability->policy_version);
      // The cache has no name once open: closing it frees its space whatever happens.
      base::TempFile cache = base::create_temp_file(folder, final_name + ".candidates", "");
      state.family_payload_cache = base::open_file(cache.path, O_RDWR);
      base::remove_file(cache.path);
    }
    // Declared inside the try block, so unwinding destroys the writer before the handler removes
    // its file.
    base::ZipWriter archive(temporary);
    state.archive = &archive;

    for (const LocalSource& entry : entries) {
      state.cancelled();
      if (entry.entry_type == "directory") {
        manifest_entries.push_back(directory_entry(entry));
        continue;
      }
      base::Sha256 file_hash;
      std::vector<std::string> span_digests;
      // Reset only here. After a file is finished its size has been added to referenced_bytes, so
      // the two must not be summed again until this line has run.
      state.size = 0;
      auto [spans, index] = plan_source_spans(entry.source, options.chunk_size);
      std::map<std::string, base::Sha256> tensor_hashes;
      std::map<std::string, std::vector<std::string>> tensor_references;
      std::map<std::string, const safetensors::TensorDescriptor*> tensor_descriptors;
      // Entries are made for every tensor up front, so the lookups that build the tensor index
      // succeed even for one that received no span. The descriptors are pointers into index, which
      // stays alive until the file's record is built.
      if (index) {
        for (const safetensors::TensorDescriptor& tensor : index->tensors) {
          tensor_hashes.try_emplace(tensor.name);
          tensor_references.try_emplace(tensor.name);
          tensor_descriptors.emplace(tensor.name, &tensor);
        }
      }
      std::map<std::string, std::uint64_t> tensor_ordinals;
      std::vector<Occurrence> semantic_occurrences;
      {
        const base::UniqueFd fd = base::open_file(entry.source, O_RDONLY);
        std::vector<base::Sha256*> span_tensor_hashes;
        for (const safetensors::FileSpan& span : spans) {
          // A span outside any tensor, such as the header of a safetensors file, gets a null
          // pointer and feeds the file's digest alone. Pointers into the map stay valid because no
          // entry is added afterwards.
          const auto found = span.tensor ? tensor_hashes.find(*span.tensor) : tensor_hashes.end();
          span_tensor_hashes.push_back(found == tensor_hashes.end() ? nullptr : &found->second);
        }
        // Feeds the file's and the tensors' digests itself; they are read once it is done.
        detail::SpanReader reader(fd.get(), entry.source, spans, std::move(span_tensor_hashes),
                                  file_hash);
        // Grows by each span's length, so after the loop it is the offset at which the planned
        // file ends.
        std::uint64_t position = 0;
        for (const safetensors::FileSpan& span : spans) {
          state.cancelled();
          auto [bytes, digest] = reader.next();
          // Counted, and the digest listed, before the check for repeats: the file's size and its
          // chunk list need each span, stored or not.
          position += span.length;
          state.size += span.length;
          span_digests.push_back(digest);
          std::optional<SemanticKey> key;
          std::string dtype_bucket = "opaque";
          std::string rank_bucket = "none";
          std::uint64_t element_bucket = 0;
          if (span.tensor) {
            const safetensors::TensorDescriptor& tensor = *tensor_descriptors.at(*span.tensor);
            tensor_references.at(tensor.name).push_back(digest);
            std::uint64_t& ordinal = tensor_ordinals[tensor.name];
            // A tensor cut into three spans gets ordinals 0, 1 and 2. Repeated spans are counted
            // too, otherwise the later ones would be matched with the wrong part of an earlier
            // tensor.
            key = SemanticKey{tensor.name, tensor.dtype, tensor.shape, ordinal++};
            dtype_bucket = dtype_privacy_bucket(tensor.dtype);
            // The planner accepts an opaque element type only without rank and element count
            // (the F8 types among them), so such a tensor is described like a span of no tensor.
            if (dtype_bucket != "opaque") {
              rank_bucket = rank_privacy_bucket(tensor.shape);
              element_bucket = element_count_privacy_bucket(tensor.shape);
            }
            // Recorded ahead of the check for repeats, so a span that is already stored still
            // enters the history with its newest location.
            semantic_occurrences.push_back({*key, span.offset, span.length, digest});
          }
          // A known digest is in one of three places: already stored, in the current batch, or
          // measured in the open family page. Leaving one out would store the same chunk twice.
          if (state.chunks.find(digest) != nullptr || state.pending_digests.contains(digest) ||
              state.family_pending_digests.contains(digest)) {
            continue;  // a repeated span costs one reference and no member
          }
          const std::string identifier = opaque_identifier(
              state.archive_secret, "target", "target:" + std::to_string(target_counter));
          ++target_counter;
          std::vector<LocalBase> bases;
          if (key) {
            const auto history = semantic_bases.find(*key);
            if (history != semantic_bases.end()) {
              for (const LocalBase& base : history->second) {
                // Difference recipes need equal lengths, and the depth limit keeps restore chains
                // short: a base at depth 3 is still offered, one at depth 4 is not. The history
                // runs from newest to oldest, so newer bases come first.
                if (base.length == span.length && base.depth <= 3) bases.push_back(base);
                if (bases.size() == 4) break;
              }
            }
          }
          state.pending_digests.insert(digest);
          state.pending_raw_bytes += span.length;
          // Source and offset are kept beside the bytes because a family page drops the bytes and
          // reads the span again from there.
          state.pending.push_back({.identifier = identifier,
                                   .digest = digest,
                                   .raw_size = span.length,
                                   .raw = std::move(bytes),
                                   .dtype_bucket = std::move(dtype_bucket),
                                   .rank_bucket = std::move(rank_bucket),
                                   .element_count_bucket = element_bucket,
                                   .bases = std::move(bases),
                                   .source = entry.source,
                                   .offset = span.offset});
          // Tested after the span was added, so a batch can pass the byte limit by less than one
          // span, and a single large span still makes a batch.
          if (state.pending.size() >= MAX_BATCH_TARGETS ||
              state.pending_raw_bytes >= MAX_BATCH_RAW_BYTES) {
            // The next batch is read and hashed while this one encodes.
            if (schedule.read_ahead) reader.read_ahead(MAX_BATCH_TARGETS, MAX_BATCH_RAW_BYTES);
            flush(state);
            reader.pause();
          }
        }
        // Asks for one byte past the planned end. Getting it means the file grew after its spans
        // were planned, so its recorded size and digest would cover just a part of it.
        std::uint8_t extra = 0;
        if (base::read_at(fd.get(), std::span<std::uint8_t>(&extra, 1), position) != 0) {
          throw IntegrityError("source grew while archiving: " + entry.source.string());
        }
      }
      // The last batch is usually below the limits and has to be flushed by hand.
      flush(state);
      // The page is closed at the end of each file, full or not, because the loop below looks up
      // stored records and target ids, which exist only after the commit.
      if (state.family_capability) flush_family_page(state);
      // Covers what no batch reported: a file made wholly of repeated spans has nothing to flush,
      // yet its bytes count as done.
      state.progress(state.referenced_bytes + state.size);
      for (const Occurrence& occurrence : semantic_occurrences) {
        const auto target_id = state.chunk_target_ids.find(occurrence.digest);
        const Json* record = state.chunks.find(occurrence.digest);
        // After the two flushes each tensor span must be stored, by this file or an earlier one; a
        // gap here would otherwise yield a base that no chunk stands for.
        if (target_id == state.chunk_target_ids.end() || record == nullptr) {
          throw IntegrityError("protected transcript omitted a semantic local span");
        }
        std::vector<LocalBase>& history = semantic_bases[occurrence.key];
        // Put in front to keep the newest first. The location is this file's, while the target id
        // is that of the first occurrence; both name the same bytes because the digest is equal. A
        // record without delta_depth was stored directly and has depth 0.
        history.insert(
            history.begin(),
            LocalBase{.source = entry.source,
                      .offset = occurrence.offset,
                      .length = occurrence.length,
                      .digest = occurrence.digest,
                      .target_id = target_id->second,
                      .depth = base::optional_integer_member(*record, "delta_depth").value_or(0)});
        // Drops the oldest entry when a fifth arrives, which bounds the history for tensors that
        // occur in many files.
        if (history.size() > 4) history.resize(4);
      }
      // From here the file counts as finished. Done after the progress call above, which adds size
      // itself.
      state.referenced_bytes += state.size;
      Json record = Json::object();
      record["path"] = entry.archive_path;
      record["type"] = "file";
      record["mode"] = static_cast<std::int64_t>(entry.mode);
      record["size"] = as_int(state.size);
      record["sha256"] = file_hash.finish_hex();
      record["chunks"] = string_array(span_digests);
      // Present for files with a tensor index alone; its absence is how the totals below tell
      // plain files from tensor files.
      if (index) {
        Json tensor_index = Json::object();
        tensor_index["format"] = "safetensors";
        tensor_index["data_offset"] = as_int(index->data_offset);
        Json metadata = Json::object();
        for (const auto& [name, value] : index->metadata) metadata[name] = value;
        tensor_index["metadata"] = std::move(metadata);
        base::JsonArray tensors;
        for (const safetensors::TensorDescriptor& tensor : index->tensors) {
          Json item = Json::object();
          item["name"] = tensor.name;
          item["dtype"] = tensor.dtype;
          base::JsonArray shape;
          for (std::uint64_t dimension : tensor.shape) shape.emplace_back(as_int(dimension));
          item["shape"] = Json(std::move(shape));
          item["offset"] = as_int(tensor.offset);
          item["length"] = as_int(tensor.length);
          item["sha256"] = tensor_hashes.at(tensor.name).finish_hex();
          item["chunks"] = string_array(tensor_references.at(tensor.name));
          tensors.push_back(std::move(item));
        }
        tensor_index["tensors"] = Json(std::move(tensors));
        record["tensor_index"] = std::move(tensor_index);
      }
      manifest_entries.push_back(std::move(record));
    }

    flush(state);
    if (state.family_capability) {
      flush_family_page(state);
      // Called after the last page is committed, since it reports the number of pages, the hash of
      // the last one and the two totals for the planner to confirm.
      const planning::VerifiedFamilyReceipt receipt = planner.close_family(
          *state.family_capability, state.family_page_index, state.family_previous_commit,
          state.family_target_count, state.family_recipe_measurement_count);
      Json record = Json::object();
      record["session_id"] = receipt.session_id;
      record["family_id"] = receipt.family_id;
      record["receipt_sha256"] = receipt.receipt_sha256;
      record["key_id"] = receipt.key_id;
      record["page_count"] = receipt.page_count;
      record["target_count"] = receipt.target_count;
      family_receipts.push_back(std::move(record));
    }
    state.progress(state.referenced_bytes);

    // The manifest, last.
    std::int64_t files = 0, directories = 0, references = 0, tensor_files = 0, tensors = 0;
    for (const Json& record : manifest_entries) {
      (record.at("type").as_string_view() == "file" ? files : directories) += 1;
      // Counts mentions, not chunks: a file listing a, b, a adds 3 references but 2 unique chunks.
      references += as_int(record.at("chunks").as_array().size());
      if (const Json* tensor_index = record.find("tensor_index")) {
        tensor_files += 1;
        tensors += as_int(tensor_index->at("tensors").as_array().size());
      }
    }
    std::int64_t unique_raw = 0, stored = 0, delta_chunks = 0, delta_stored = 0;
    std::map<std::string, std::int64_t> delta_transforms;
    // Walks each stored chunk once, so unique_raw leaves out repeats. The delta figures are a
    // subset of stored and not an addition to it.
    for (const auto& member : state.chunks) {
      const Json& chunk = member.value;
      unique_raw += base::optional_integer_member(chunk, "raw_size").value_or(0);
      stored += base::optional_integer_member(chunk, "stored_size").value_or(0);
      if (chunk.at("codec").as_string_view() == "delta") {
        delta_chunks += 1;
        delta_stored += base::optional_integer_member(chunk, "stored_size").value_or(0);
        delta_transforms[std::string(chunk.at("delta_transform").as_string_view())] += 1;
      }
    }
    Json manifest = Json::object();
    manifest["format"] = std::string(format::FORMAT_NAME);
    manifest["version"] = format::FORMAT_VERSION;
    manifest["kind"] = kind;
    manifest["profile"] = options.profile;
    Json features = Json::object();
    features["tensor_index"] = tensor_files > 0;
    features["tensor_delta"] = delta_chunks > 0;
    manifest["features"] = features;
    manifest["chunk_size"] = as_int(options.chunk_size);
    manifest["entries"] = Json(std::move(manifest_entries));
    manifest["chunks"] = Json(state.chunks);
    Json totals = Json::object();
    totals["files"] = files;
    totals["directories"] = directories;
    totals["raw_bytes"] = as_int(state.referenced_bytes);
    totals["unique_raw_bytes"] = unique_raw;
    totals["stored_payload_bytes"] = stored;
    totals["unique_chunks"] = as_int(state.chunks.size());
    totals["chunk_references"] = references;
    totals["tensor_files"] = tensor_files;
    totals["tensors"] = tensors;
    totals["delta_chunks"] = delta_chunks;
    totals["delta_stored_bytes"] = delta_stored;
    manifest["totals"] = totals;
    Json runtime = Json::object();
    runtime["format"] = "vellox-protected-runtime";
    // The version tells a reader whether family_sessions is present: 3 with a family session, 2
    // without one.
    runtime["version"] = state.family_capability ? 3 : 2;
    runtime["policy_versions"] =
        string_array({state.policy_versions.begin(), state.policy_versions.end()});
    runtime["transcripts"] =
        Json(base::JsonArray(state.transcript_receipts.begin(), state.transcript_receipts.end()));
    if (state.family_capability) {
      runtime["family_sessions"] =
          Json(base::JsonArray(family_receipts.begin(), family_receipts.end()));
    }
    manifest["protected_runtime"] = std::move(runtime);
    // Extensions are looked at only when they are an object with members; anything else adds
    // nothing.
    if (options.manifest_extensions && options.manifest_extensions->is_object() &&
        !options.manifest_extensions->as_object().empty()) {
      // Clashing names are collected first and reported in one sorted message, before any
      // extension is copied. An extension can therefore add a field but not replace one written
      // above.
      std::set<std::string> reserved;
      for (const auto& member : options.manifest_extensions->as_object()) {
        if (manifest.find(member.key) != nullptr) reserved.insert(std::string(member.key));
      }
      if (!reserved.empty()) {
        std::string names;
        for (const std::string& name : reserved) names += (names.empty() ? "" : ", ") + name;
        throw VelloxError("manifest extensions replace reserved fields: " + names);
      }
      for (const auto& member : options.manifest_extensions->as_object()) {
        manifest[member.key] = member.value;
      }
    }
    // Runs after the extensions are merged, so the check covers the manifest exactly as it will be
    // written.
    format::validate_manifest(manifest);
    archive.add(format::zip_info(std::string(format::MANIFEST_NAME), 0644),
                base::as_bytes(format::canonical_json(manifest)));
    archive.finish();  // central directory, flushed and synced
    // The writer is finished, so the state must no longer lead store_chunk to it.
    state.archive = nullptr;
    base::rename_path(temporary, destination);
    // The file now has its final name. An empty path tells the handler below that there is nothing
    // to remove, so a failure after this point leaves the archive in place.
    temporary.clear();
    // The rename itself is an entry in the folder, and syncing the folder makes that entry last
    // through a crash.
    base::sync_directory(folder);

    // The summary.
    const std::uint64_t archive_bytes = base::lstat_path(destination).value().size;
    // Raised to 1 so that inputs without any bytes do not divide by zero.
    const double denominator =
        static_cast<double>(std::max<std::uint64_t>(state.referenced_bytes, 1));
    Json summary = Json::object();
    summary["archive"] = destination.string();
    summary["kind"] = kind;
    summary["profile"] = options.profile;
    summary["tensor_delta"] = delta_chunks > 0;
    summary["files"] = files;
    summary["directories"] = directories;
    summary["raw_bytes"] = as_int(state.referenced_bytes);
    summary["unique_raw_bytes"] = unique_raw;
    summary["stored_payload_bytes"] = stored;
    summary["tensor_files"] = tensor_files;
    summary["tensors"] = tensors;
    summary["delta_chunks"] = delta_chunks;
    summary["delta_stored_bytes"] = delta_stored;
    Json transforms = Json::object();
    for (const auto& [name, count] : delta_transforms) transforms[name] = count;
    summary["delta_transforms"] = std::move(transforms);
    summary["archive_bytes"] = as_int(archive_bytes);
    // Smaller is better for both ratios. With 1000 raw bytes, 500 of them unique, and an archive
    // of 250, this is 0.25 and the deduplication ratio 0.5.
    summary["compression_ratio"] = static_cast<double>(archive_bytes) / denominator;
    summary["deduplication_ratio"] = static_cast<double>(unique_raw) / denominator;
    summary["seconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    summary["policy_versions"] =
        string_array({state.policy_versions.begin(), state.policy_versions.end()});
    summary["transcripts"] = as_int(state.transcript_receipts.size());
    summary["family_sessions"] = as_int(family_receipts.size());
    // A family session takes one request to open, one to close and one per page, so 3 pages make
    // 5. A plain batch takes a discover and a commit, so 3 batches make 6.
    summary["planner_requests"] = state.family_capability
                                      ? state.family_page_index + 2
                                      : 2 * as_int(state.transcript_receipts.size());
    return summary;
  } catch (...) {
    // Removes the partial archive unless the rename has already happened, then passes the original
    // exception on unchanged.
    if (!temporary.empty()) {
      try {
        base::remove_file(temporary);
      } catch (...) {
        // The failure that got us here is the one the caller needs to see.
      }
    }
    throw;
  }
}

}  // namespace vellox::local_executor
