/*
 * Keeps the claims on a machine's resources, with a journal as the lasting record and a header and
 * claim map in memory as its current view. Loading replays the journal into that view. A change
 * first checks that the caller still owns the pool, finds the claim, compares the expected
 * revision and builds the next one; the step is then checked against the old claim, written to the
 * journal, and only after that applied in memory. Released claims leave the map, so looking one up
 * falls back to scanning the journal.
 */
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/native_pool_keeper.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/record_reading.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper {
namespace {

using native_process_scope::NativeProcessScope;
using native_process_scope::NativeScopeError;
using native_process_scope::NativeScopeKind;
using reading::is_digest_text;
using Lifecycle = ResourceLifecycle;

// The table of allowed steps. Active to Active is there for reduce() and reacquire(), which change
// only what is held. Nothing leads back to Reserved, a claim in recovery can only stay there or be
// released, and Released is final.
bool lifecycle_step_allowed(Lifecycle from, Lifecycle to) {
  switch (from) {
    case Lifecycle::Reserved:
      return to == Lifecycle::Starting || to == Lifecycle::RecoveryRequired ||
             to == Lifecycle::Released;
    case Lifecycle::Starting:
    case Lifecycle::Active:
      return to == Lifecycle::Active || to == Lifecycle::RecoveryRequired ||
             to == Lifecycle::Released;
    case Lifecycle::RecoveryRequired:
      return to == Lifecycle::RecoveryRequired || to == Lifecycle::Released;
    case Lifecycle::Released:
      return false;
  }
  // Reached only by a value outside the enum, which is refused like any step not listed.
  return false;
}

// Staleness keeps its own code, so a caller can tell an outdated budget from a malformed one;
// other budget errors become Invalid.
KeeperError keeper_error(ResourceError error) {
  return error == ResourceError::CapacityStale ? KeeperError::CapacityStale : KeeperError::Invalid;
}

// The next revision of a claim at `now`.
std::optional<ResourceClaim> revised(const ResourceClaim& claim, std::uint64_t now,
                                     KeeperError& error) {
  // Tested before adding, so the new revision is at most SAFE_LIMIT.
  if (claim.revision > SAFE_LIMIT - 1) {
    error = KeeperError::Invalid;
    return std::nullopt;
  }
  ResourceClaim next = claim;
  next.revision = claim.revision + 1;
  // The time never runs backwards, even if the clock does: with 1700000000 stored and a `now` of
  // 1699999990, the claim keeps 1700000000. check_change refuses an earlier time.
  next.updated_unix = std::max(claim.updated_unix, now);
  return next;
}

// Says whether a proof fits the claim's present state. Each kind of proof covers its own
// lifecycles, so a proof of a failed start cannot free a claim that is already active.
bool proof_allowed(const ReleaseProof& proof, const ResourceClaim& claim,
                   std::string_view keeper_epoch) {
  const bool held =
      claim.lifecycle == Lifecycle::Active || claim.lifecycle == Lifecycle::RecoveryRequired;
  switch (proof.kind) {
    case ReleaseProof::Kind::Reserved:
      return claim.lifecycle == Lifecycle::Reserved;
    case ReleaseProof::Kind::StartFailed:
      // Only the epoch that owns the claim can state that its start failed. A starting claim from
      // another epoch has to go through recovery instead.
      return claim.lifecycle == Lifecycle::Starting && claim.owner_epoch == keeper_epoch;
    case ReleaseProof::Kind::CustodyDigest:
      // The digest must be the one bound to this claim, so that the end of some other scope does
      // not release it.
      return held && claim.custody_scope && claim.custody_sha256 == proof.custody_sha256;
    case ReleaseProof::Kind::InProcessMemory:
      return held && proof.memory && proof.memory->matches(claim);
  }
  return false;
}

}  // namespace

// Returns an error when the claim is bad and nothing when it is good, so a plain `if
// (claim_valid(x))` is the failure branch.
std::optional<KeeperError> claim_valid(const ResourceClaim& claim) {
  if (!claim.validate()) return KeeperError::Inconsistent;
  return std::nullopt;
}

// Judges one step from `previous` to the proposed claim without changing anything. Broken rules
// give Inconsistent, apart from a custody scope already used by another claim, which gives
// Conflict. commit_claim runs it before anything is written.
std::optional<KeeperError> check_change(const ClaimMap& claims, const ResourceClaim& previous,
                                        const ClaimChange& change) {
  const ResourceClaim& next = change.claim;
  if (const auto failed = claim_valid(next)) return failed;
  for (const auto& [id, other] : claims) {
    const auto& parent = other.request.cpu_envelope_parent;
    // Looks for a live member of the envelope this claim provides. While one exists, the parent
    // can neither be released nor change its thread count: a parent holding 4 threads cannot drop
    // to 2, though a change of RAM alone passes this loop.
    if (!parent || parent->reservation_id != next.request.reservation_id) continue;
    if (next.lifecycle == Lifecycle::Released ||
        next.held.cpu_threads != previous.held.cpu_threads) {
      return KeeperError::Inconsistent;
    }
    // One member is enough, as the test above depends only on the parent's own change.
    break;
  }
  // Revisions advance by exactly one from the revision the change names: 5 may become 6, not 7.
  // The limit is tested before the addition.
  if (!change.previous_revision || previous.revision > SAFE_LIMIT - 1 ||
      *change.previous_revision != previous.revision || next.revision != previous.revision + 1) {
    return KeeperError::Inconsistent;
  }
  // The request, owner epoch and boot digest are fixed for the life of a claim; a new epoch does
  // not take over an old claim by rewriting it.
  if (next.request != previous.request || next.owner_epoch != previous.owner_epoch ||
      next.boot_sha256 != previous.boot_sha256 || next.updated_unix < previous.updated_unix) {
    return KeeperError::Inconsistent;
  }
  if (previous.lifecycle == Lifecycle::Released ||
      !lifecycle_step_allowed(previous.lifecycle, next.lifecycle)) {
    return KeeperError::Inconsistent;
  }
  // Going from Starting to Active is the one step that binds custody, and the rules below treat it
  // apart from Active to Active.
  const bool binding =
      previous.lifecycle == Lifecycle::Starting && next.lifecycle == Lifecycle::Active;
  // Custody counts as changed if the digest differs, a scope disappears or one scope replaces
  // another. Comparing the scopes as well as the digests catches a scope swapped under an
  // unchanged digest.
  const bool custody_changed = previous.custody_sha256 != next.custody_sha256 ||
                               (previous.custody_scope && !next.custody_scope) ||
                               (previous.custody_scope && next.custody_scope &&
                                *previous.custody_scope != *next.custody_scope);
  if (custody_changed && !binding) return KeeperError::Inconsistent;
  // Held resources may change while a claim stays active or when it is released. Binding, starting
  // and marking for recovery must carry them over unchanged, so those steps cannot alter the
  // capacity that is counted.
  const bool may_change_held =
      !binding && (next.lifecycle == Lifecycle::Active || next.lifecycle == Lifecycle::Released);
  if (!may_change_held && next.held != previous.held) return KeeperError::Inconsistent;
  // A release with unchanged custody takes no scope for itself, so it skips the search for a rival
  // and cannot be blocked by one.
  const bool releasing_with_custody = next.lifecycle == Lifecycle::Released && !custody_changed;
  if (!releasing_with_custody && next.custody_sha256 && !next.request.in_process_memory) {
    for (const auto& [id, other] : claims) {
      // Two ordinary claims may not share a scope, or the end of one process would prove the
      // release of both. In-process memory claims are left out because bind_custody ties them to
      // the keeper's own scope, which several of them can share.
      if (id != next.request.reservation_id && !other.request.in_process_memory &&
          other.custody_sha256 == next.custody_sha256) {
        return KeeperError::Conflict;
      }
    }
  }
  return std::nullopt;
}

// Rebuilds the keeper from the journal. It does not ask who is calling: claims and preferences can
// then be read by a process that is not the owner, while the changing methods test that through
// owned().
std::optional<NativePoolKeeper> NativePoolKeeper::load(journal::Journal journal,
                                                       KeeperError& error) {
  // The records are verified before the replay, so nothing is built from a journal that fails its
  // own check.
  if (const auto failed = journal.verify_records(true)) {
    error = *failed;
    return std::nullopt;
  }
  std::optional<LedgerHeader> header;
  ClaimMap claims;
  const std::optional<Tip> end = journal.walk(
      journal.anchor().bank, journal.tip().length,
      [&](std::uint64_t sequence, std::uint64_t, const journal::Digest&,
          base::ByteView payload) -> std::optional<KeeperError> {
        // Starts as Inconsistent and is replaced by whatever error the decoder reports.
        KeeperError failure = KeeperError::Inconsistent;
        std::optional<Event> event = journal::decode_event(payload, failure);
        if (!event) return failure;
        // The first frame states the header; later ones may replace its owner or preferences.
        if (sequence == 1) {
          // A journal starts either with its genesis or, after compaction, with a checkpoint. Any
          // other first frame leaves no header to apply later events to.
          if (event->kind == EventKind::Genesis) {
            header = std::get<LedgerHeader>(event->data);
          } else if (event->kind == EventKind::Checkpoint) {
            header = std::get<CheckpointHeader>(event->data).header;
          } else {
            return KeeperError::Inconsistent;
          }
          return std::nullopt;
        }
        // A second header would silently replace the state replayed so far, so it is refused.
        if (event->kind == EventKind::Genesis || event->kind == EventKind::Checkpoint) {
          return KeeperError::Inconsistent;
        }
        // The header can be dereferenced here because the first frame either set it or returned an
        // error.
        if (event->kind == EventKind::Owner) header->owner = std::get<KeeperOwner>(event->data);
        if (event->kind == EventKind::Preferences) {
          header->preferences = std::get<PreferencesChange>(event->data).preferences;
        }
        if (const ResourceClaim* claim = event->recorded_claim()) {
          // A true result means the claim is invalid, and one bad claim fails the whole load.
          if (claim_valid(*claim)) return KeeperError::Inconsistent;
          // Later records override earlier ones, and a release removes the claim, so the map ends
          // up with the live claims alone. available_except and has_member rely on that.
          if (claim->lifecycle == Lifecycle::Released) {
            claims.erase(claim->request.reservation_id);
          } else {
            claims.insert_or_assign(claim->request.reservation_id, *claim);
          }
        }
        return std::nullopt;
      },
      error);
  if (!end) return std::nullopt;
  // A walk that visited no frame succeeds without a header, and that is no usable pool.
  if (!header) {
    error = KeeperError::Inconsistent;
    return std::nullopt;
  }
  return NativePoolKeeper(std::move(*header), std::move(journal), std::move(claims));
}

// The gate for changes. It verifies the journal and then compares the caller with the recorded
// owner.
std::optional<KeeperError> NativePoolKeeper::owned() const {
  if (const auto failed = journal_.verify_records(false)) return failed;
  KeeperError error{};
  // The current owner is built with the epoch already in the header, so the epoch cannot differ
  // and only the boot digest and process scope are compared. A reboot or another process shows up
  // as OwnerChanged.
  const std::optional<KeeperOwner> current = KeeperOwner::current(header_.owner.epoch, error);
  if (!current) return error;
  if (current->boot_sha256 != header_.owner.boot_sha256 || current->scope != header_.owner.scope) {
    return KeeperError::OwnerChanged;
  }
  return std::nullopt;
}

// Has three outcomes: false with an error, true with `found` empty when no such claim exists, and
// true with the claim. Callers must test both the return value and `found`.
bool NativePoolKeeper::lookup(std::string_view id, std::optional<ResourceClaim>& found,
                              KeeperError& error) const {
  // Cleared first because callers may pass the same variable twice, as
  // verify_localize_job_released does, and must not see the earlier answer.
  found.reset();
  if (!is_digest_text(id)) {
    error = KeeperError::Invalid;
    return false;
  }
  if (const auto failed = journal_.verify_records(false)) {
    error = *failed;
    return false;
  }
  // Live claims are answered from memory. What is not there may have been released, and the scan
  // below then finds its last record.
  if (const auto held = claims_.find(std::string(id)); held != claims_.end()) {
    found = held->second;
    return true;
  }
  return journal_.scan(journal_.tip().length, id, found, error).has_value();
}

// The outer optional is empty on failure. The inner one is empty when the lookup worked but there
// is no such claim.
std::optional<std::optional<ResourceClaim>> NativePoolKeeper::claim(std::string_view reservation_id,
                                                                    KeeperError& error) const {
  std::optional<ResourceClaim> found;
  if (!lookup(reservation_id, found, error)) return std::nullopt;
  return found;
}

std::optional<CommonResourcePreferences> NativePoolKeeper::preferences(KeeperError& error) const {
  // The cached preferences are given out only while the journal still verifies.
  if (const auto failed = journal_.verify_records(false)) {
    error = *failed;
    return std::nullopt;
  }
  return header_.preferences;
}

// When the journal is full, a checkpoint writes the present header and claims together with the
// new event. The state in memory must therefore still be the one before the event, so callers
// update header_ and claims_ only after this returns success.
std::optional<KeeperError> NativePoolKeeper::append_or_checkpoint(const Event& event) {
  const std::optional<KeeperError> appended = journal_.append(event);
  // Success is an empty value, which also differs from JournalFull and is returned here along with
  // the other errors.
  if (appended != KeeperError::JournalFull) return appended;
  return journal_.checkpoint(header_, claims_, event);
}

std::optional<CommonResourcePreferences> NativePoolKeeper::update_preferences(
    std::uint64_t expected_generation, const CommonResourceLimits& limits, KeeperError& error) {
  if (const auto failed = owned()) {
    error = *failed;
    return std::nullopt;
  }
  // Set in advance for the limit checks and for the generation bound further down. The conflict
  // branch overwrites it but returns at once.
  error = KeeperError::Invalid;
  // A limit that is not given is not checked; the bounds apply only to limits that are set.
  if ((limits.maximum_cpu_threads && *limits.maximum_cpu_threads > MAX_CPU_THREADS) ||
      (limits.maximum_ram_bytes && *limits.maximum_ram_bytes > SAFE_LIMIT)) {
    return std::nullopt;
  }
  // The caller names the generation it read, so two editors starting from 2 cannot both write 3:
  // the second one gets Conflict.
  if (expected_generation != header_.preferences.generation) {
    error = KeeperError::Conflict;
    return std::nullopt;
  }
  if (expected_generation >= SAFE_LIMIT) return std::nullopt;
  const CommonResourcePreferences next{.generation = expected_generation + 1, .limits = limits};
  if (const auto failed = append_or_checkpoint(Event::preferences(
          PreferencesChange{.previous_generation = expected_generation, .preferences = next}))) {
    error = *failed;
    return std::nullopt;
  }
  // Changed only after the write. Doing it earlier would leave memory ahead of the journal if the
  // write failed.
  header_.preferences = next;
  return next;
}

// Works out what is free: the budget's capacity, cut down by the preferences, less what the live
// claims hold. `left_out` names a claim that is not to be counted against itself.
std::optional<PhysicalResources> NativePoolKeeper::available_except(
    const PhysicalResourceBudget& budget, std::uint64_t expected_generation,
    std::optional<std::string_view> left_out, std::uint64_t now, KeeperError& error) const {
  if (const auto failed = validate_budget(budget, now)) {
    error = keeper_error(*failed);
    return std::nullopt;
  }
  // A budget measured for another epoch says nothing about this keeper's pool.
  if (budget.owner_epoch != header_.owner.epoch) {
    error = KeeperError::OwnerChanged;
    return std::nullopt;
  }
  if (expected_generation != header_.preferences.generation) {
    error = KeeperError::Conflict;
    return std::nullopt;
  }
  PhysicalResources available = header_.preferences.limits.apply(budget.capacity);
  for (const auto& [id, claim] : claims_) {
    // With 8 threads available after limits and claims of 3 and 2, leaving out the second gives 5.
    // Counting it would give 3 and charge that claim twice.
    if (left_out && id == *left_out) continue;
    available = PhysicalResources::subtract_claim(available, claim.held);
  }
  return available;
}

// Searches the live claims, so a member that has been released no longer ties its parent.
bool NativePoolKeeper::has_member(std::string_view parent_id) const {
  return std::any_of(claims_.begin(), claims_.end(), [&](const auto& entry) {
    const auto& parent = entry.second.request.cpu_envelope_parent;
    return parent && parent->reservation_id == parent_id;
  });
}

// The single path by which a claim's new revision is stored: check, write, then update memory. If
// either of the first two fails, claims_ stays as it was. `previous` must be the claim as just
// looked up, since the step is judged against it.
std::optional<ResourceClaim> NativePoolKeeper::commit_claim(const ResourceClaim& previous,
                                                            ResourceClaim next,
                                                            KeeperError& error) {
  const ClaimChange change{.previous_revision = previous.revision, .claim = next};
  if (const auto failed = check_change(claims_, previous, change)) {
    error = *failed;
    return std::nullopt;
  }
  // This comes before the map is touched because a checkpoint made here writes claims_ as the
  // state before the change.
  if (const auto failed = append_or_checkpoint(Event::claim(change))) {
    error = *failed;
    return std::nullopt;
  }
  // A released claim is dropped so that it no longer counts against capacity; lookup() then turns
  // to the journal for it.
  if (next.lifecycle == Lifecycle::Released) {
    claims_.erase(next.request.reservation_id);
  } else {
    claims_.insert_or_assign(next.request.reservation_id, next);
  }
  return next;
}

// The common entry check for starting, binding and resizing a claim. release() and
// mark_recovery_required() do their own checks, as they must also accept envelope members, which
// are turned away here.
std::optional<ResourceClaim> NativePoolKeeper::changeable(std::string_view id,
                                                          std::uint64_t expected_revision,
                                                          std::uint64_t now,
                                                          KeeperError& error) const {
  if (const auto failed = owned()) {
    error = *failed;
    return std::nullopt;
  }
  if (now > SAFE_LIMIT) {
    error = KeeperError::Invalid;
    return std::nullopt;
  }
  std::optional<ResourceClaim> claim;
  if (!lookup(id, claim, error)) return std::nullopt;
  // From here on the error is set before each test, so a bare return reports the reason for the
  // test that failed.
  error = KeeperError::NotFound;
  if (!claim) return std::nullopt;
  error = KeeperError::Conflict;
  // A caller acting on an outdated view is stopped here, before the lifecycle is considered.
  if (claim->revision != expected_revision) return std::nullopt;
  error = KeeperError::InvalidTransition;
  if (claim->lifecycle == Lifecycle::Released || claim->request.cpu_envelope_parent) {
    return std::nullopt;
  }
  return claim;
}

// Moves a reserved claim to Starting after checking capacity again, since the budget or the
// preferences may have changed since it was reserved.
std::optional<ResourceClaim> NativePoolKeeper::begin_execution(std::string_view reservation_id,
                                                               std::uint64_t expected_revision,
                                                               const PhysicalResourceBudget& budget,
                                                               std::uint64_t expected_generation,
                                                               std::uint64_t now,
                                                               KeeperError& error) {
  std::optional<ResourceClaim> claim = changeable(reservation_id, expected_revision, now, error);
  if (!claim) return std::nullopt;
  // A reservation from an earlier epoch cannot be started; it has to be settled by recovery.
  if (claim->owner_epoch != header_.owner.epoch) {
    error = KeeperError::RecoveryRequired;
    return std::nullopt;
  }
  if (claim->lifecycle != Lifecycle::Reserved) {
    error = KeeperError::InvalidTransition;
    return std::nullopt;
  }
  // The claim's own share is already in the map, so it is left out. With 8 threads and two claims
  // of 4, counting itself would leave 0 and refuse a start that fits.
  const std::optional<PhysicalResources> available =
      available_except(budget, expected_generation, reservation_id, now, error);
  if (!available) return std::nullopt;
  if (!claim->held.fits(*available)) {
    error = KeeperError::CapacityUnavailable;
    return std::nullopt;
  }
  std::optional<ResourceClaim> next = revised(*claim, now, error);
  if (!next) return std::nullopt;
  next->lifecycle = Lifecycle::Starting;
  return commit_claim(*claim, std::move(*next), error);
}

// Answers yes or no without changing the claim. An empty result means the question could not be
// answered, for instance because of a stale budget or an unknown id, and must not be read as a
// plain no.
std::optional<bool> NativePoolKeeper::execution_permitted(std::string_view reservation_id,
                                                          std::uint64_t expected_revision,
                                                          const PhysicalResourceBudget& budget,
                                                          std::uint64_t expected_generation,
                                                          std::uint64_t now,
                                                          KeeperError& error) const {
  if (const auto failed = owned()) {
    error = *failed;
    return std::nullopt;
  }
  const std::optional<PhysicalResources> available =
      available_except(budget, expected_generation, reservation_id, now, error);
  if (!available) return std::nullopt;
  std::optional<ResourceClaim> claim;
  if (!lookup(reservation_id, claim, error)) return std::nullopt;
  if (!claim) {
    error = KeeperError::NotFound;
    return std::nullopt;
  }
  // An envelope member is never permitted on this path, whatever its state.
  if (claim->request.cpu_envelope_parent) return false;
  const bool live = claim->lifecycle == Lifecycle::Reserved ||
                    claim->lifecycle == Lifecycle::Starting ||
                    claim->lifecycle == Lifecycle::Active;
  // An outdated revision gives false here, not Conflict as in the changing methods. The epoch, the
  // boot and the capacity must all still match as well.
  return claim->revision == expected_revision && claim->owner_epoch == header_.owner.epoch &&
         claim->boot_sha256 == header_.owner.boot_sha256 && live && claim->held.fits(*available);
}

// Ties a starting claim to the process scope that will use it and makes it active. From then on,
// the end of that scope can prove the release.
std::optional<ResourceClaim> NativePoolKeeper::bind_custody(std::string_view reservation_id,
                                                            std::uint64_t expected_revision,
                                                            const NativeProcessScope& scope,
                                                            std::uint64_t now, KeeperError& error) {
  std::optional<ResourceClaim> claim = changeable(reservation_id, expected_revision, now, error);
  if (!claim) return std::nullopt;
  if (claim->owner_epoch != header_.owner.epoch) {
    error = KeeperError::RecoveryRequired;
    return std::nullopt;
  }
  if (claim->lifecycle != Lifecycle::Starting) {
    error = KeeperError::InvalidTransition;
    return std::nullopt;
  }
  error = KeeperError::Invalid;
  // In-process memory lives in the keeper itself, so no other scope can hold it.
  if (claim->request.in_process_memory && scope != header_.owner.scope) return std::nullopt;
  std::optional<ResourceClaim> next = revised(*claim, now, error);
  if (!next) return std::nullopt;
  NativeScopeError scope_error{};
  // A failed digest is reported below as Invalid; the scope's own error code is not passed on.
  next->custody_sha256 = scope.sha256(scope_error);
  if (!next->custody_sha256) {
    error = KeeperError::Invalid;
    return std::nullopt;
  }
  // Digest, scope and lifecycle change in the same revision, because check_change allows custody
  // to change only on the step from Starting to Active. It also refuses a scope that another
  // ordinary claim holds.
  next->custody_scope = scope;
  next->lifecycle = Lifecycle::Active;
  return commit_claim(*claim, std::move(*next), error);
}

// The shared checks of reduce() and reacquire(). On success `error` is left at InvalidTransition,
// and both callers rely on it when their own comparison fails and they return without setting one.
std::optional<ResourceClaim> NativePoolKeeper::held_changeable(std::string_view reservation_id,
                                                               std::uint64_t expected_revision,
                                                               std::string_view custody_sha256,
                                                               const PhysicalResources& held,
                                                               std::uint64_t now,
                                                               KeeperError& error) const {
  // Holding nothing is not a reduction; a claim is emptied through release(), which asks for
  // proof.
  if (!held.validate() || held.is_zero() || !is_digest_text(custody_sha256)) {
    error = KeeperError::Invalid;
    return std::nullopt;
  }
  std::optional<ResourceClaim> claim = changeable(reservation_id, expected_revision, now, error);
  if (!claim) return std::nullopt;
  error = KeeperError::InvalidTransition;
  // A claim held by a Linux cgroup keeps its amounts: only a call that repeats the same values
  // gets past this point.
  if (claim->custody_scope && claim->custody_scope->scope == NativeScopeKind::LinuxCgroup &&
      held != claim->held) {
    return std::nullopt;
  }
  if (claim->owner_epoch != header_.owner.epoch) {
    error = KeeperError::RecoveryRequired;
    return std::nullopt;
  }
  // The caller must name the custody it believes it holds, so a resize meant for another scope is
  // refused even if the revision matches.
  if (claim->lifecycle != Lifecycle::Active || claim->custody_sha256 != custody_sha256) {
    return std::nullopt;
  }
  return claim;
}

std::optional<ResourceClaim> NativePoolKeeper::reduce(std::string_view reservation_id,
                                                      std::uint64_t expected_revision,
                                                      std::string_view custody_sha256,
                                                      const PhysicalResources& held,
                                                      std::uint64_t now, KeeperError& error) {
  std::optional<ResourceClaim> claim =
      held_changeable(reservation_id, expected_revision, custody_sha256, held, now, error);
  // The new amounts must lie within the present ones: 4 threads may become 2, but 2 may not become
  // 4 here. Equal amounts pass and still make a new revision.
  if (!claim || !held.fits(claim->held)) return std::nullopt;
  std::optional<ResourceClaim> next = revised(*claim, now, error);
  if (!next) return std::nullopt;
  next->held = held;
  return commit_claim(*claim, std::move(*next), error);
}

// Raises a claim again after a reduction. Unlike reduce(), it needs a budget, since other claims
// may have taken the freed capacity in the meantime.
std::optional<ResourceClaim> NativePoolKeeper::reacquire(std::string_view reservation_id,
                                                         std::uint64_t expected_revision,
                                                         std::string_view custody_sha256,
                                                         const PhysicalResources& held,
                                                         const PhysicalResourceBudget& budget,
                                                         std::uint64_t expected_generation,
                                                         std::uint64_t now, KeeperError& error) {
  std::optional<ResourceClaim> claim =
      held_changeable(reservation_id, expected_revision, custody_sha256, held, now, error);
  // The new amounts lie between what is held and what was requested. With 8 threads requested and
  // 2 held, 6 passes, while 1 and 10 are refused.
  if (!claim || !claim->held.fits(held) || !held.fits(claim->request.resources)) {
    return std::nullopt;
  }
  const std::optional<PhysicalResources> available =
      available_except(budget, expected_generation, reservation_id, now, error);
  if (!available) return std::nullopt;
  // The claim was left out of the sum, so the whole new amount is compared with what is free, not
  // just the increase.
  if (!held.fits(*available)) {
    error = KeeperError::CapacityUnavailable;
    return std::nullopt;
  }
  std::optional<ResourceClaim> next = revised(*claim, now, error);
  if (!next) return std::nullopt;
  next->held = held;
  return commit_claim(*claim, std::move(*next), error);
}

// Ends a claim if the proof fits its state.
std::optional<ResourceClaim> NativePoolKeeper::release(std::string_view reservation_id,
                                                       std::uint64_t expected_revision,
                                                       const ReleaseProof& proof, std::uint64_t now,
                                                       KeeperError& error) {
  if (const auto failed = owned()) {
    error = *failed;
    return std::nullopt;
  }
  // A parent with live members stays, because their threads come out of its envelope.
  if (has_member(reservation_id)) {
    error = KeeperError::RecoveryRequired;
    return std::nullopt;
  }
  if (now > SAFE_LIMIT) {
    error = KeeperError::Invalid;
    return std::nullopt;
  }
  std::optional<ResourceClaim> claim;
  if (!lookup(reservation_id, claim, error)) return std::nullopt;
  if (!claim) {
    error = KeeperError::NotFound;
    return std::nullopt;
  }
  // Tested before the revision, so repeating a release succeeds: the caller still has the old
  // revision and simply gets the released claim back, without a new journal entry.
  if (claim->lifecycle == Lifecycle::Released) return claim;
  if (claim->revision != expected_revision) {
    error = KeeperError::Conflict;
    return std::nullopt;
  }
  if (!proof_allowed(proof, *claim, header_.owner.epoch)) {
    error = KeeperError::InvalidTransition;
    return std::nullopt;
  }
  std::optional<ResourceClaim> next = revised(*claim, now, error);
  if (!next) return std::nullopt;
  next->lifecycle = Lifecycle::Released;
  // Custody is left in place and only the held amounts are cleared, so the journal still shows
  // which scope the claim had.
  next->held = PhysicalResources{};
  return commit_claim(*claim, std::move(*next), error);
}

// Flags a claim whose fate is uncertain. It keeps its held resources, so its capacity stays
// counted until a release is proven.
std::optional<ResourceClaim> NativePoolKeeper::mark_recovery_required(
    std::string_view reservation_id, std::uint64_t expected_revision, std::uint64_t now,
    KeeperError& error) {
  if (const auto failed = owned()) {
    error = *failed;
    return std::nullopt;
  }
  if (now > SAFE_LIMIT) {
    error = KeeperError::Invalid;
    return std::nullopt;
  }
  std::optional<ResourceClaim> claim;
  if (!lookup(reservation_id, claim, error)) return std::nullopt;
  error = KeeperError::NotFound;
  if (!claim) return std::nullopt;
  error = KeeperError::Conflict;
  if (claim->revision != expected_revision) return std::nullopt;
  error = KeeperError::InvalidTransition;
  if (claim->lifecycle == Lifecycle::Released) return std::nullopt;
  // Already marked: the claim is returned without a new revision. The revision was compared first,
  // so an outdated caller still gets Conflict, unlike in release().
  if (claim->lifecycle == Lifecycle::RecoveryRequired) return claim;
  std::optional<ResourceClaim> next = revised(*claim, now, error);
  if (!next) return std::nullopt;
  next->lifecycle = Lifecycle::RecoveryRequired;
  return commit_claim(*claim, std::move(*next), error);
}

// Goes through the live claims, releases those whose scope has ended and marks the doubtful ones.
// It returns the number released. If it stops on an error, the changes already made stay in the
// journal, and a later call goes on from there.
std::optional<std::uint64_t> NativePoolKeeper::recover_known_scopes(std::uint64_t now,
                                                                    KeeperError& error) {
  if (const auto failed = owned()) {
    error = *failed;
    return std::nullopt;
  }
  if (now > SAFE_LIMIT) {
    error = KeeperError::Invalid;
    return std::nullopt;
  }
  // Envelope members last, so that a parent is seen before the members that hold it.
  std::vector<std::string> ids;
  // The ids are copied out first because release() erases from claims_, which would invalidate an
  // iterator over the map.
  for (const auto& [id, claim] : claims_) {
    if (!claim.request.cpu_envelope_parent) ids.push_back(id);
  }
  for (const auto& [id, claim] : claims_) {
    if (claim.request.cpu_envelope_parent) ids.push_back(id);
  }
  std::uint64_t released = 0;
  for (const std::string& id : ids) {
    const auto entry = claims_.find(id);
    if (entry == claims_.end()) {
      error = KeeperError::Inconsistent;
      return std::nullopt;
    }
    // A copy, since marking overwrites this entry and releasing removes it.
    const ResourceClaim claim = entry->second;
    const Lifecycle lifecycle = claim.lifecycle;
    const bool held = lifecycle == Lifecycle::Active || lifecycle == Lifecycle::RecoveryRequired;
    if (held && claim.custody_scope) {
      NativeScopeError scope_error{};
      const std::optional<native_process_scope::Quiescence> seen =
          native_process_scope::observe_quiescence(*claim.custody_scope, scope_error);
      if (seen && seen->quiescent) {
        // A finished parent with live members is only marked. As parents come first, one whose
        // members are released later in this same pass remains until the next call.
        if (has_member(id)) {
          if (lifecycle != Lifecycle::RecoveryRequired &&
              !mark_recovery_required(id, claim.revision, now, error)) {
            return std::nullopt;
          }
        } else {
          // The proof carries the digest just observed, and release() compares it with the one
          // stored in the claim.
          const ReleaseProof proof{.kind = ReleaseProof::Kind::CustodyDigest,
                                   .custody_sha256 = seen->sha256,
                                   .memory = std::nullopt};
          if (!release(id, claim.revision, proof, now, error)) return std::nullopt;
          ++released;
        }
        continue;
      }
      // The scope was seen and is still running under this epoch, so the claim is left alone. If
      // the observation failed, `seen` is empty and the claim goes on to be marked below.
      if (seen && lifecycle == Lifecycle::Active && claim.owner_epoch == header_.owner.epoch) {
        continue;
      }
    }
    // Marks claims of another epoch and any starting or active claim that got this far. A
    // reservation of the present epoch is left as it is, since nothing has been started for it.
    if (lifecycle != Lifecycle::RecoveryRequired &&
        (claim.owner_epoch != header_.owner.epoch || lifecycle == Lifecycle::Starting ||
         lifecycle == Lifecycle::Active)) {
      if (!mark_recovery_required(id, claim.revision, now, error)) return std::nullopt;
    }
  }
  return released;
}

// An empty result confirms that the named claim belongs to this job, is released, and that no live
// claim still carries the job. It may release the claim itself on the way, so it is not a mere
// query.
std::optional<KeeperError> NativePoolKeeper::verify_localize_job_released(
    std::string_view reservation_id, CommonAgentProduct product, std::string_view context_sha256,
    std::string_view localize_job_sha256, std::uint64_t now) {
  if (const auto failed = owned()) return failed;
  if (!is_digest_text(reservation_id) || !is_digest_text(context_sha256) ||
      !is_digest_text(localize_job_sha256) || now > SAFE_LIMIT) {
    return KeeperError::Invalid;
  }
  const auto matches = [&](const ResourceClaim& claim) {
    return claim.request.product == product && claim.request.context_sha256 == context_sha256 &&
           claim.request.localize_job_sha256 == localize_job_sha256;
  };
  KeeperError error{};
  std::optional<ResourceClaim> claim;
  if (!lookup(reservation_id, claim, error)) return error;
  if (!claim) return KeeperError::NotFound;
  // The id alone is not enough: product, context and job must match too, so the release of an
  // unrelated claim cannot vouch for this job.
  if (!matches(*claim)) return KeeperError::Conflict;
  // Only a claim in recovery is settled here. An active one is not touched and ends in
  // RecoveryRequired below, even if its scope has already ended.
  if (claim->lifecycle == Lifecycle::RecoveryRequired && claim->custody_scope) {
    NativeScopeError scope_error{};
    const std::optional<native_process_scope::Quiescence> seen =
        native_process_scope::observe_quiescence(*claim->custody_scope, scope_error);
    if (seen && seen->quiescent) {
      const ReleaseProof proof{.kind = ReleaseProof::Kind::CustodyDigest,
                               .custody_sha256 = seen->sha256,
                               .memory = std::nullopt};
      if (!release(reservation_id, claim->revision, proof, now, error)) return error;
    }
  }
  // Looked up again because a release has replaced the claim; the new state now comes from the
  // journal instead of the map.
  if (!lookup(reservation_id, claim, error)) return error;
  if (!claim) return KeeperError::NotFound;
  if (!matches(*claim)) return KeeperError::Conflict;
  if (claim->lifecycle != Lifecycle::Released) return KeeperError::RecoveryRequired;
  // Another reservation may have been made for the same job, so the live claims are searched as
  // well.
  return verify_localize_job_unclaimed(localize_job_sha256);
}

std::optional<KeeperError> NativePoolKeeper::verify_localize_job_unclaimed(
    std::string_view localize_job_sha256) const {
  if (const auto failed = owned()) return failed;
  if (!is_digest_text(localize_job_sha256)) return KeeperError::Invalid;
  for (const auto& [id, claim] : claims_) {
    // A claim without a localize job has an empty value here, which never equals a digest.
    if (claim.request.localize_job_sha256 == localize_job_sha256) {
      return KeeperError::RecoveryRequired;
    }
  }
  return std::nullopt;
}

// Refuses in every case, so it returns an error and not an optional. A lost ownership or a journal
// failure is reported in its own right; otherwise the answer is RecoveryRequired, whatever the
// custody check finds.
KeeperError NativePoolKeeper::refuse_cpu_member(
    const cpu_envelope::NativeCpuEnvelope& envelope) const {
  if (const auto failed = owned()) return *failed;
  (void)envelope.prelude.revalidate_custody();
  return KeeperError::RecoveryRequired;
}

// The request plays no part, as the answer does not depend on it. The same holds for the two
// methods below.
KeeperError NativePoolKeeper::begin_cpu_member(const cpu_envelope::NativeCpuEnvelope& envelope,
                                               const ResourceClaimRequest&) const {
  return refuse_cpu_member(envelope);
}

KeeperError NativePoolKeeper::reserve_cpu_member(const cpu_envelope::NativeCpuEnvelope& envelope,
                                                 const ResourceClaimRequest&) const {
  return refuse_cpu_member(envelope);
}

KeeperError NativePoolKeeper::cpu_member_execution_permitted(
    const cpu_envelope::NativeCpuEnvelope& envelope, const ResourceClaimRequest&) const {
  return refuse_cpu_member(envelope);
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper
