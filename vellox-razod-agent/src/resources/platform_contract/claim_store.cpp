// The SQL backend of the physical resource pool: the claim operations of the common agent state
// store over the rows of physical_resource_owner and physical_resource_claims. Every change is one
// immediate transaction guarded by the owner epoch and the claim's revision, so a holder that
// raced another (a later owner run, another process on the database) fails with Conflict or
// OwnerChanged and changes nothing.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/claim_rows.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"
#include "vellox-razod-agent/src/resources/resource_preferences/resource_preferences.hpp"

namespace vellox_razod_agent::platform_contract {
namespace {

using common_compute_runtime::is_digest_text;
using physical_resources::Availability;
using physical_resources::PhysicalResourceBudget;
using physical_resources::PhysicalResources;
using physical_resources::ResourceClaim;
using physical_resources::ResourceClaimRequest;
using physical_resources::ResourceError;
using physical_resources::ResourceLifecycle;
using physical_resources::ResourceReleaseProof;
using physical_resources::SAFE_LIMIT;
namespace scope_ns = native_process_scope;

// The bound is inclusive. The callers here turn a time above SAFE_LIMIT into Invalid before they
// open a transaction, so such a value does not reach updated_unix.
bool sound_time(std::uint64_t now) { return now <= SAFE_LIMIT; }

// Rolls back whatever a failed claim operation left open.
struct OpenTransaction {
  // Held by reference, so the connection must outlive this guard. Build the guard only after
  // begin() has succeeded: when BEGIN fails because a transaction is already open, returning first
  // leaves that outer transaction alone.
  base::sqlite::Connection& connection;
  // Set only by commit(), once COMMIT has gone through. The read-only operations leave it false on
  // purpose, and their transaction then ends in a rollback that has nothing to undo.
  bool done = false;
  ~OpenTransaction() {
    if (!done) base::sqlite::rollback_quietly(connection);
  }
};

// SQLite does not nest BEGIN, so a call made while the connection is already in a transaction
// comes back as Storage. The operations that start here must therefore be called with no
// transaction open.
std::optional<ResourceError> begin(base::sqlite::Connection& connection, const char* sql) {
  try {
    connection.execute(sql);
  } catch (const std::exception&) {
    return ResourceError::Storage;
  }
  return std::nullopt;
}

// If COMMIT throws, done stays false and the guard rolls back when the caller returns. Without
// that, a COMMIT that failed on a busy database could leave the transaction open for the next
// operation to trip over.
std::optional<ResourceError> commit(base::sqlite::Connection& connection, OpenTransaction& open) {
  try {
    connection.execute("COMMIT");
    open.done = true;
  } catch (const std::exception&) {
    return ResourceError::Storage;
  }
  return std::nullopt;
}

// True when a set of resources holds nothing at all: no threads, no RAM and no GPU entry. A GPU
// entry with zero bytes still counts as something. The callers use it to refuse a held amount of
// nothing, as giving everything back is the release path's work.
bool gpu_free_is_zero(const PhysicalResources& resources) {
  return resources.cpu_threads == 0 && resources.ram_bytes == 0 &&
         resources.gpu_memory_bytes.empty();
}

// What a claim may still take: the capacity as the user's stored caps allow it, less what every
// other live claim holds. A preferences row that does not read is Storage, as a claim row is.
std::optional<Availability> available_within_preferences(base::sqlite::Connection& connection,
                                                         const PhysicalResources& capacity,
                                                         const std::optional<std::string>& except,
                                                         ResourceError& error) {
  // Set ahead because read_preferences hands back no reason of its own here. It may still read
  // Storage after a success, so callers must look at the returned value first and at error only
  // when that is empty.
  error = ResourceError::Storage;
  const auto preferences = resource_preferences::read_preferences(connection);
  if (!preferences) return std::nullopt;
  return physical_resources::available_resources_except(
      connection, preferences->limits.apply(capacity), except, error);
}

}  // namespace

// Common path of every change to an existing claim. The change callback edits an in-memory copy
// while the write lock is held, so whatever it reads on this connection still holds when the row
// is written. An empty return from the callback means go on, an error means roll back. The
// returned claim carries the new revision, which the caller must pass as expected_revision next
// time.
template <class Change>
std::optional<ResourceClaim> CommonAgentStateStore::guarded_update(
    std::string_view owner_epoch, std::string_view reservation_id, std::uint64_t expected_revision,
    std::uint64_t now, ResourceError& error, Change&& change) {
  if (!is_digest_text(owner_epoch) || !is_digest_text(reservation_id) || !sound_time(now)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  // A value from verify_custody means failure, so this branch is the bad case. Its own error is
  // folded into Storage.
  if (verify_custody()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  // IMMEDIATE takes the write lock before the first read. With a plain BEGIN another process could
  // change the row between the revision check and the UPDATE.
  if (const auto failure = begin(connection_, "BEGIN IMMEDIATE")) {
    error = *failure;
    return std::nullopt;
  }
  OpenTransaction open{connection_};
  // Checked inside the transaction, so the activation of a later owner, itself a write, cannot
  // land between this check and the UPDATE.
  if (const auto failure =
          physical_resources::verify_sql_resource_authority(connection_, owner_epoch)) {
    error = *failure;
    return std::nullopt;
  }
  std::optional<ResourceClaim> claim =
      physical_resources::read_claim_row(connection_, reservation_id, error);
  if (!claim) return std::nullopt;
  // Two holders may both have read revision 3. The first to get the lock writes revision 4, and
  // the second, still expecting 3, gets Conflict and must read the claim again.
  if (claim->revision != expected_revision) {
    error = ResourceError::Conflict;
    return std::nullopt;
  }
  // A claim of an earlier owner can be changed only while it waits for recovery, which is how the
  // current owner gets to release it. The row keeps its old owner_epoch, as the UPDATE below does
  // not write that column.
  if (claim->owner_epoch != owner_epoch &&
      claim->lifecycle != ResourceLifecycle::RecoveryRequired) {
    error = ResourceError::OwnerChanged;
    return std::nullopt;
  }
  if (const std::optional<ResourceError> refusal = change(*claim)) {
    error = *refusal;
    return std::nullopt;
  }
  // Checked before the increment, so a stored revision cannot pass SAFE_LIMIT. A claim that has
  // reached it takes no further change.
  if (claim->revision >= SAFE_LIMIT) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  claim->revision += 1;
  // The stored time does not run backwards when the clock does: with 1000 stored and now at 990 it
  // stays 1000.
  claim->updated_unix = std::max(claim->updated_unix, now);
  std::optional<std::string> custody_json;
  // The scope is stored whole beside its digest because recovery must observe the scope itself to
  // learn whether it has ended. A claim with no scope yet leaves custody_json empty.
  if (claim->custody_scope) {
    scope_ns::NativeScopeError scope_error{};
    custody_json = claim->custody_scope->canonical_bytes(scope_error);
    if (!custody_json) {
      error = ResourceError::Storage;
      return std::nullopt;
    }
  }
  try {
    // The values bind by number, not by their place in the SQL text: the reservation id is ?6 and
    // custody_json is ?7, though the text names ?7 first. The request, owner epoch and boot hash
    // are not written, so a callback that edited those would change only the returned copy.
    connection_.execute(
        "UPDATE physical_resource_claims SET lifecycle=?1,held_json=?2,custody_sha256=?3,"
        "revision=?4,updated_unix=?5,custody_json=?7 WHERE reservation_id=?6",
        {physical_resources::lifecycle_text(claim->lifecycle),
         physical_resources::held_json(claim->held), claim->custody_sha256, claim->revision,
         claim->updated_unix, std::string(reservation_id), custody_json});
  } catch (const std::exception&) {
    error = ResourceError::Storage;  // also two held claims bound to one scope
    return std::nullopt;
  }
  // The claim is handed back only after COMMIT, so a caller never acts on a revision that was
  // rolled back.
  if (const auto failure = commit(connection_, open)) {
    error = *failure;
    return std::nullopt;
  }
  return claim;
}

// Settles the claims left by earlier owners and then installs the new epoch, both in one
// transaction, so no reader sees the new owner beside unsettled claims. Repeating the call with
// the same epoch and the same boot hash leaves the claims as they are.
CommonAgentStateStore::ResourceResult CommonAgentStateStore::activate_resource_owner(
    std::string_view owner_epoch, const std::optional<std::string>& boot_sha256,
    std::uint64_t now) {
  if (verify_custody()) return ResourceError::Storage;
  if (!is_digest_text(owner_epoch) || (boot_sha256 && !is_digest_text(*boot_sha256)) ||
      !sound_time(now)) {
    return ResourceError::Invalid;
  }
  if (const auto failure = begin(connection_, "BEGIN IMMEDIATE")) return failure;
  OpenTransaction open{connection_};
  if (const auto frozen = physical_resources::verify_ordinary_open_not_frozen(connection_)) {
    return frozen;
  }
  try {
    // Reserved claims and every claim of another boot are over; running work of an earlier owner
    // on this boot waits for its scope to be seen ending.
    connection_.execute(
        "UPDATE physical_resource_claims SET "
        "lifecycle=CASE WHEN lifecycle='RESERVED' OR boot_sha256<>?2 THEN 'RELEASED' "
        "ELSE 'RECOVERY_REQUIRED' END,"
        "held_json=CASE WHEN lifecycle='RESERVED' OR boot_sha256<>?2 THEN ?4 ELSE held_json END,"
        "revision=revision+1,updated_unix=MAX(updated_unix,?3) "
        "WHERE lifecycle<>'RELEASED' AND (owner_epoch<>?1 OR boot_sha256<>?2) "
        "AND NOT (lifecycle='RECOVERY_REQUIRED' AND boot_sha256=?2)",
        {std::string(owner_epoch), boot_sha256, now,
         std::string(physical_resources::RELEASED_HELD_JSON)});
    // The fixed key 1 keeps the table to a single owner row: the first activation inserts it, and
    // later ones overwrite the epoch and boot hash in place.
    connection_.execute(
        "INSERT INTO physical_resource_owner(singleton,epoch,boot_sha256) VALUES(1,?1,?2) "
        "ON CONFLICT(singleton) DO UPDATE SET "
        "epoch=excluded.epoch,boot_sha256=excluded.boot_sha256",
        {std::string(owner_epoch), boot_sha256});
  } catch (const std::exception&) {
    return ResourceError::Storage;
  }
  return commit(connection_, open);
}

// An empty result means the epoch still owns the pool. It can be called both inside and outside a
// transaction and leaves the transaction state as it found it.
CommonAgentStateStore::ResourceResult CommonAgentStateStore::verify_resource_owner(
    std::string_view owner_epoch) {
  if (const auto failure = verify_custody()) {
    std::fprintf(stderr, "common_resource_owner_validation_failed stage=custody error=%s\n",
                 failure->debug_name().c_str());
    return ResourceError::Storage;
  }
  const auto check = [&]() -> ResourceResult {
    return physical_resources::verify_sql_resource_authority(connection_, owner_epoch);
  };
  // Inside a caller's transaction another BEGIN would fail, and the check has to see the caller's
  // own uncommitted rows, so it runs there directly.
  if (connection_.in_transaction()) return check();
  if (const auto failure = begin(connection_, "BEGIN")) return failure;
  const ResourceResult result = check();
  // Nothing was written, so a rollback is enough to end the read transaction.
  base::sqlite::rollback_quietly(connection_);
  if (result) {
    std::fprintf(stderr, "common_resource_owner_validation_failed stage=owner-read error=%s\n",
                 std::string(physical_resources::debug_name(*result)).c_str());
  }
  return result;
}

// Safe to repeat: the same id with the same request gives back the claim already stored and takes
// no capacity twice. Recovery runs first in transactions of its own, so what it released stays
// released even when the reservation itself is then refused.
std::optional<ResourceClaim> CommonAgentStateStore::reserve_physical_resources(
    const ResourceClaimRequest& request, const PhysicalResourceBudget& budget, std::uint64_t now,
    ResourceError& error) {
  if (request.cpu_envelope_parent) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  if (verify_custody()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  if (!request.validate()) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  if (const auto failure = physical_resources::validate_budget(budget, now)) {
    error = *failure;
    return std::nullopt;
  }
  // Claims whose processes have ended give back their resources before capacity is counted. This
  // must come before BEGIN, because each release opens its own transaction.
  if (!recover_physical_resources(budget.owner_epoch, now, error)) return std::nullopt;
  if (const auto failure = begin(connection_, "BEGIN IMMEDIATE")) {
    error = *failure;
    return std::nullopt;
  }
  OpenTransaction open{connection_};
  if (const auto failure =
          physical_resources::verify_sql_resource_authority(connection_, budget.owner_epoch)) {
    error = *failure;
    return std::nullopt;
  }
  // The boot hash comes from the owner row, not from the budget, so the claim records the boot its
  // owner was activated with. A later activation compares against this value to decide between
  // release and recovery. It stays empty when the owner row has none.
  std::optional<std::string> boot;
  try {
    const auto owner =
        connection_.query_one("SELECT boot_sha256 FROM physical_resource_owner WHERE singleton=1");
    if (!owner) {
      error = ResourceError::OwnerChanged;
      return std::nullopt;
    }
    if (!(*owner)[0].is_null()) {
      if (!(*owner)[0].is_text() || !is_digest_text((*owner)[0].text())) {
        error = ResourceError::Storage;
        return std::nullopt;
      }
      boot = (*owner)[0].text();
    }
  } catch (const std::exception&) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  ResourceError read_error{};
  if (std::optional<ResourceClaim> existing =
          physical_resources::read_claim_row(connection_, request.reservation_id, read_error)) {
    // One id stands for one request. Using it again with other content is a Conflict, even if the
    // new request would fit.
    if (existing->request != request) {
      error = ResourceError::Conflict;
      return std::nullopt;
    }
    switch (existing->lifecycle) {
      case ResourceLifecycle::RecoveryRequired:
        error = ResourceError::RecoveryRequired;
        return std::nullopt;
      // A released id is spent. Reserving again needs a new reservation id.
      case ResourceLifecycle::Released:
        error = ResourceError::InvalidTransition;
        return std::nullopt;
      // A claim that is still in use, such as Reserved or Active, is returned as it stands, with
      // its current revision and held amount. The guard then rolls back a transaction that wrote
      // nothing.
      default:
        return existing;
    }
  }
  // Only NotFound clears the way for an insert. A row that exists but cannot be read must not be
  // taken for a missing one.
  if (read_error != ResourceError::NotFound) {
    error = read_error;
    return std::nullopt;
  }
  const std::optional<Availability> availability =
      available_within_preferences(connection_, budget.capacity, std::nullopt, error);
  if (!availability) return std::nullopt;
  // Two limits apply: the number of live claims and the resources themselves. If the caps leave 16
  // threads and other claims hold 12, a request for 6 is refused because 4 are left. The count and
  // the insert share one write lock, so two reservations cannot both take the last free share.
  if (availability->live_claims >= physical_resources::MAX_LIVE_CLAIMS ||
      !request.resources.fits(availability->available)) {
    error = ResourceError::CapacityUnavailable;
    return std::nullopt;
  }
  // SQLite integers are signed 64-bit, so a larger time could not be stored as it is.
  if (now > static_cast<std::uint64_t>(INT64_MAX)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  try {
    // A new claim holds its full request from the start, at revision 1 and with no custody. The
    // amount held may shrink later and grow back, but not beyond this request.
    connection_.execute(
        "INSERT INTO physical_resource_claims(reservation_id,request_json,owner_epoch,boot_sha256,"
        "lifecycle,held_json,custody_sha256,revision,updated_unix,custody_json) "
        "VALUES(?1,?2,?3,?4,'RESERVED',?5,NULL,1,?6,NULL)",
        {request.reservation_id, physical_resources::write_record(request.to_json()),
         budget.owner_epoch, boot, physical_resources::held_json(request.resources), now});
  } catch (const std::exception&) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  // Read back before COMMIT, so a row that would not parse is rolled back instead of staying
  // behind. The caller also gets the claim exactly as later reads will see it.
  std::optional<ResourceClaim> stored =
      physical_resources::read_claim_row(connection_, request.reservation_id, read_error);
  if (!stored) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  if (const auto failure = commit(connection_, open)) {
    error = *failure;
    return std::nullopt;
  }
  return stored;
}

// Moves a claim from Reserved to Starting. The amounts are checked again because the user may have
// lowered the stored caps since the reservation. If they no longer fit, the claim stays Reserved
// and goes on holding its resources.
std::optional<ResourceClaim> CommonAgentStateStore::begin_resource_execution(
    std::string_view owner_epoch, std::string_view reservation_id, std::uint64_t expected_revision,
    std::uint64_t now, ResourceError& error) {
  return guarded_update(owner_epoch, reservation_id, expected_revision, now, error,
                        [&](ResourceClaim& claim) -> std::optional<ResourceError> {
                          if (claim.lifecycle != ResourceLifecycle::Reserved)
                            return ResourceError::InvalidTransition;
                          // No budget is passed in here, so the capacity is set to the upper
                          // limits and just the stored caps and the other claims can restrict it.
                          // With a cap of 8 threads and 4 held by others, a claim holding 6 gets
                          // CapacityUnavailable. Every GPU the claim holds needs its own entry for
                          // the caps to apply to.
                          PhysicalResources ceiling;
                          ceiling.cpu_threads = physical_resources::MAX_CPU_THREADS;
                          ceiling.ram_bytes = SAFE_LIMIT;
                          for (const auto& entry : claim.held.gpu_memory_bytes) {
                            ceiling.gpu_memory_bytes.emplace(entry.first, SAFE_LIMIT);
                          }
                          ResourceError availability_error{};
                          // The claim's own id is left out of the count. Otherwise its held amount
                          // would be subtracted first and then asked for a second time.
                          const auto availability = available_within_preferences(
                              connection_, ceiling, claim.request.reservation_id,
                              availability_error);
                          if (!availability) return availability_error;
                          if (!claim.held.fits(availability->available))
                            return ResourceError::CapacityUnavailable;
                          claim.lifecycle = ResourceLifecycle::Starting;
                          return std::nullopt;
                        });
}

// Ties a starting claim to the process scope that does its work and makes it Active. The digest is
// taken before the transaction, so a scope that cannot be hashed is Invalid without touching the
// database.
std::optional<ResourceClaim> CommonAgentStateStore::bind_resource_custody(
    std::string_view owner_epoch, std::string_view reservation_id, std::uint64_t expected_revision,
    const scope_ns::NativeProcessScope& scope, std::uint64_t now, ResourceError& error) {
  scope_ns::NativeScopeError scope_error{};
  const std::optional<std::string> digest = scope.sha256(scope_error);
  if (!digest) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  return guarded_update(
      owner_epoch, reservation_id, expected_revision, now, error,
      [&](ResourceClaim& claim) -> std::optional<ResourceError> {
        // Custody is bound once. A second bind is refused even with the same scope.
        if (claim.lifecycle != ResourceLifecycle::Starting || claim.custody_sha256) {
          return ResourceError::InvalidTransition;
        }
        // Work that uses this process's own memory can be held only by this process, so the scope
        // is compared with a fresh capture of the current one.
        if (claim.request.in_process_memory) {
          scope_ns::NativeScopeError capture_error{};
          const auto current = scope_ns::NativeProcessScope::capture_current_process(capture_error);
          if (!current || *current != scope) return ResourceError::Invalid;
        }
        // The three fields belong together: reduce and reacquire compare the digest, recovery
        // observes the scope, and both rely on Active claims having them.
        claim.custody_sha256 = digest;
        claim.custody_scope = scope;
        claim.lifecycle = ResourceLifecycle::Active;
        return std::nullopt;
      });
}

// Lowers what an active claim holds, so the rest is free for others once this commits. The
// original request stays untouched and remains the ceiling for reacquire_physical_resources.
std::optional<ResourceClaim> CommonAgentStateStore::reduce_resource_claim(
    std::string_view owner_epoch, std::string_view reservation_id, std::uint64_t expected_revision,
    std::string_view custody_sha256, const PhysicalResources& held, std::uint64_t now,
    ResourceError& error) {
  if (!held.validate() || gpu_free_is_zero(held) || !is_digest_text(custody_sha256)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  return guarded_update(owner_epoch, reservation_id, expected_revision, now, error,
                        [&](ResourceClaim& claim) -> std::optional<ResourceError> {
                          // The caller must name the digest bound to the claim; a claim with no
                          // digest matches none. An amount above the current one in some resource
                          // is refused here, as growing needs the capacity check in reacquire.
                          if (claim.lifecycle != ResourceLifecycle::Active ||
                              claim.custody_sha256 != custody_sha256 || !held.fits(claim.held)) {
                            return ResourceError::InvalidTransition;
                          }
                          claim.held = held;
                          return std::nullopt;
                        });
}

// Raises an active claim back towards its request after a reduction. The held argument is the new
// total, not the amount to add.
std::optional<ResourceClaim> CommonAgentStateStore::reacquire_physical_resources(
    std::string_view reservation_id, std::uint64_t expected_revision,
    std::string_view custody_sha256, const PhysicalResources& held,
    const PhysicalResourceBudget& budget, std::uint64_t now, ResourceError& error) {
  if (!held.validate() || gpu_free_is_zero(held) || !is_digest_text(custody_sha256)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  if (const auto failure = physical_resources::validate_budget(budget, now)) {
    error = *failure;
    return std::nullopt;
  }
  // This touches only claims waiting for recovery, so the expected revision of the Active claim
  // being grown stays valid.
  if (!recover_physical_resources(budget.owner_epoch, now, error)) return std::nullopt;
  return guarded_update(budget.owner_epoch, reservation_id, expected_revision, now, error,
                        [&](ResourceClaim& claim) -> std::optional<ResourceError> {
                          // The new total must lie between what is held now and what was
                          // requested. With 16 threads requested and 4 held, 8 passes, while 2 and
                          // 20 are both InvalidTransition.
                          if (claim.lifecycle != ResourceLifecycle::Active ||
                              claim.custody_sha256 != custody_sha256 || !claim.held.fits(held) ||
                              !held.fits(claim.request.resources)) {
                            return ResourceError::InvalidTransition;
                          }
                          ResourceError availability_error{};
                          // As the new total replaces the old one, the claim's own share is left
                          // out of the count. If the caps leave 16 threads and others hold 10,
                          // then 6 are available and a new total of 8 is refused, leaving the old
                          // amount in place.
                          const auto availability = available_within_preferences(
                              connection_, budget.capacity, claim.request.reservation_id,
                              availability_error);
                          if (!availability) return availability_error;
                          if (!held.fits(availability->available))
                            return ResourceError::CapacityUnavailable;
                          claim.held = held;
                          return std::nullopt;
                        });
}

// Used when the end of started work is in doubt. The held amount is kept, so the capacity stays
// taken until a release. A Reserved claim is refused, since it has not begun to start.
std::optional<ResourceClaim> CommonAgentStateStore::mark_resource_recovery(
    std::string_view owner_epoch, std::string_view reservation_id, std::uint64_t expected_revision,
    std::uint64_t now, ResourceError& error) {
  return guarded_update(owner_epoch, reservation_id, expected_revision, now, error,
                        [](ResourceClaim& claim) -> std::optional<ResourceError> {
                          if (claim.lifecycle != ResourceLifecycle::Starting &&
                              claim.lifecycle != ResourceLifecycle::Active) {
                            return ResourceError::InvalidTransition;
                          }
                          claim.lifecycle = ResourceLifecycle::RecoveryRequired;
                          return std::nullopt;
                        });
}

// Takes its own transaction through guarded_update despite its name, so it must not be called
// inside one. The proof decides whether the claim may end.
std::optional<ResourceClaim> CommonAgentStateStore::release_locked(
    std::string_view owner_epoch, std::string_view reservation_id, std::uint64_t expected_revision,
    const ResourceReleaseProof& proof, std::uint64_t now, ResourceError& error) {
  return guarded_update(owner_epoch, reservation_id, expected_revision, now, error,
                        [&](ResourceClaim& claim) -> std::optional<ResourceError> {
                          if (!proof.accepts(claim)) return ResourceError::InvalidTransition;
                          claim.lifecycle = ResourceLifecycle::Released;
                          // Clearing the held amount is what returns the capacity. The custody
                          // digest and scope stay on the row.
                          claim.held = PhysicalResources{};
                          return std::nullopt;
                        });
}

// Releasing twice is harmless: a claim already released is returned as it is, whatever revision or
// proof the caller passes.
std::optional<ResourceClaim> CommonAgentStateStore::release_physical_resources(
    std::string_view owner_epoch, std::string_view reservation_id, std::uint64_t expected_revision,
    const ResourceReleaseProof& proof, std::uint64_t now, ResourceError& error) {
  if (!is_digest_text(owner_epoch) || !is_digest_text(reservation_id) || !sound_time(now)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  if (verify_custody()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  if (const auto failure =
          physical_resources::verify_sql_resource_authority(connection_, owner_epoch)) {
    error = *failure;
    return std::nullopt;
  }
  // This read is outside a write transaction and serves only the shortcut below. If the claim
  // changes afterwards, release_locked repeats the checks under the lock and reports Conflict.
  std::optional<ResourceClaim> current =
      physical_resources::read_claim_row(connection_, reservation_id, error);
  if (!current) return std::nullopt;
  if (current->lifecycle == ResourceLifecycle::Released) return current;
  return release_locked(owner_epoch, reservation_id, expected_revision, proof, now, error);
}

// Releases the waiting claims whose process scope has been seen to end, and returns how many. Zero
// is a normal result. Each release commits by itself, so when a later claim fails the call returns
// an error but the earlier releases stand.
std::optional<std::uint64_t> CommonAgentStateStore::recover_physical_resources(
    std::string_view owner_epoch, std::uint64_t now, ResourceError& error) {
  if (verify_custody()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  if (!is_digest_text(owner_epoch) || !sound_time(now)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  if (const auto failure =
          physical_resources::verify_sql_resource_authority(connection_, owner_epoch)) {
    error = *failure;
    return std::nullopt;
  }
  // The ids are collected first, so the query is finished before the loop begins to update the
  // same table. Asking for one row more than MAX_LIVE_CLAIMS tells a full table from an overfull
  // one, and the latter is reported as Storage.
  std::vector<std::string> ids;
  try {
    for (const base::sqlite::Row& row :
         connection_.query("SELECT reservation_id FROM physical_resource_claims WHERE "
                           "lifecycle='RECOVERY_REQUIRED' ORDER BY reservation_id LIMIT ?1",
                           {static_cast<std::int64_t>(physical_resources::MAX_LIVE_CLAIMS + 1)})) {
      if (!row[0].is_text()) {
        error = ResourceError::Storage;
        return std::nullopt;
      }
      ids.push_back(row[0].text());
    }
  } catch (const std::exception&) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  if (ids.size() > physical_resources::MAX_LIVE_CLAIMS) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  std::uint64_t released = 0;
  for (const std::string& id : ids) {
    if (verify_custody()) {
      error = ResourceError::Storage;
      return std::nullopt;
    }
    if (!is_digest_text(id)) {
      error = ResourceError::Invalid;
      return std::nullopt;
    }
    ResourceError read_error{};
    const std::optional<ResourceClaim> claim =
        physical_resources::read_claim_row(connection_, id, read_error);
    if (!claim) {
      error = ResourceError::Storage;
      return std::nullopt;
    }
    // The row was read again, as another process may have settled it since the list was made. A
    // claim with no scope, such as one marked while Starting, has nothing to observe and stays
    // waiting.
    if (claim->lifecycle != ResourceLifecycle::RecoveryRequired || !claim->custody_scope) continue;
    scope_ns::NativeScopeError observe_error{};
    const auto quiescence = scope_ns::observe_quiescence(*claim->custody_scope, observe_error);
    // A failed observation counts as still running. The claim keeps its resources and is tried
    // again on the next call, since freeing them early could hand the same capacity to two
    // holders.
    if (!quiescence || !quiescence->quiescent) continue;
    const ResourceReleaseProof proof{.kind = ResourceReleaseProof::Kind::Custody,
                                     .custody_sha256 = quiescence->sha256,
                                     .in_process = {}};
    // The proof carries the digest of the scope just observed, and the revision comes from the
    // read above. If the claim changed in between, the Conflict ends the whole pass.
    if (!release_locked(owner_epoch, id, claim->revision, proof, now, error)) return std::nullopt;
    ++released;
  }
  return released;
}

// Reports what could be reserved now and keeps nothing for the caller; reserve_physical_resources
// counts again under the write lock. It does not run recovery, so claims that wait for it still
// count as held.
std::optional<PhysicalResources> CommonAgentStateStore::available_physical_resources(
    const PhysicalResourceBudget& budget, std::uint64_t now, ResourceError& error) {
  if (verify_custody()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  if (const auto failure = physical_resources::validate_budget(budget, now)) {
    error = *failure;
    return std::nullopt;
  }
  // One read transaction gives the owner, the preferences and the claims from the same snapshot.
  if (const auto failure = begin(connection_, "BEGIN")) {
    error = *failure;
    return std::nullopt;
  }
  OpenTransaction open{connection_};
  if (const auto failure =
          physical_resources::verify_sql_resource_authority(connection_, budget.owner_epoch)) {
    error = *failure;
    return std::nullopt;
  }
  const auto availability =
      available_within_preferences(connection_, budget.capacity, std::nullopt, error);
  if (!availability) return std::nullopt;
  return availability->available;
}

// Tells whether work under a claim may run at this moment, without changing the claim. False means
// the claim was read and may not run; an empty result means the question could not be answered,
// and error says why.
std::optional<bool> CommonAgentStateStore::resource_execution_permitted(
    std::string_view reservation_id, std::uint64_t expected_revision,
    const PhysicalResourceBudget& budget, std::uint64_t now, ResourceError& error) {
  if (verify_custody()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  if (const auto failure = physical_resources::validate_budget(budget, now)) {
    error = *failure;
    return std::nullopt;
  }
  if (!is_digest_text(reservation_id)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  if (const auto failure = begin(connection_, "BEGIN")) {
    error = *failure;
    return std::nullopt;
  }
  OpenTransaction open{connection_};
  if (const auto failure =
          physical_resources::verify_sql_resource_authority(connection_, budget.owner_epoch)) {
    error = *failure;
    return std::nullopt;
  }
  const std::optional<ResourceClaim> claim =
      physical_resources::read_claim_row(connection_, reservation_id, error);
  if (!claim) return std::nullopt;
  // A stale owner or revision is a plain false here, where guarded_update would report
  // OwnerChanged or Conflict.
  if (claim->owner_epoch != budget.owner_epoch || claim->revision != expected_revision ||
      claim->lifecycle == ResourceLifecycle::RecoveryRequired ||
      claim->lifecycle == ResourceLifecycle::Released) {
    return false;
  }
  // Caps lowered after the start count too: a claim holding 8 threads turns to false once the
  // user's cap drops to 6, even with no other claim live.
  const auto availability = available_within_preferences(connection_, budget.capacity,
                                                         claim->request.reservation_id, error);
  if (!availability) return std::nullopt;
  return claim->held.fits(availability->available);
}

// An empty result means no held claim stands against the job. The owner check and the search read
// the same snapshot, and nothing is reserved by asking.
CommonAgentStateStore::ResourceResult CommonAgentStateStore::verify_localize_job_unclaimed(
    std::string_view owner_epoch, std::string_view job_sha256) {
  if (!is_digest_text(owner_epoch) || !is_digest_text(job_sha256)) return ResourceError::Invalid;
  if (verify_custody()) return ResourceError::Storage;
  if (const auto failure = begin(connection_, "BEGIN")) return failure;
  OpenTransaction open{connection_};
  if (const auto failure =
          physical_resources::verify_sql_resource_authority(connection_, owner_epoch)) {
    return failure;
  }
  return physical_resources::verify_no_held_localize_claims(connection_, job_sha256);
}

// A plain lookup that takes no owner epoch and opens no transaction, so it also works inside a
// caller's. The revision it returns is a snapshot, which guarded_update checks again at the next
// change.
std::optional<ResourceClaim> CommonAgentStateStore::physical_resource_claim(
    std::string_view reservation_id, ResourceError& error) {
  if (verify_custody()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  if (!is_digest_text(reservation_id)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  return physical_resources::read_claim_row(connection_, reservation_id, error);
}

}  // namespace vellox_razod_agent::platform_contract
