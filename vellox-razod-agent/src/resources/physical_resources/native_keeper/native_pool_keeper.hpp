// The journal-backed resource pool: the pool header, the claims that are not released and the
// journal that holds both. Every change is one "claim" or "preferences" record made durable in
// the journal (or carried by a checkpoint when the bank is full) before it shows in memory, and
// every operation re-verifies the journal's files first.
//
// The keeper adds no claim: claims enter the pool only with the state it is loaded with, and
// every CPU-envelope member operation refuses. Not safe for concurrent use: callers hold the
// resource pool's lock for each whole operation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/cpu_envelope.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/journal/journal.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/records.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper {

using ClaimMap = std::map<std::string, ResourceClaim>;  // byte order of the reservation ids

// The kind of release a caller asserts, and what it carries.
struct ReleaseProof {
  enum class Kind : std::uint8_t { Reserved, StartFailed, CustodyDigest, InProcessMemory };
  Kind kind = Kind::Reserved;
  std::string custody_sha256;                     // CustodyDigest
  std::optional<InProcessMemoryReleased> memory;  // InProcessMemory
};

// The claim rules every stored claim keeps (Inconsistent otherwise).
std::optional<KeeperError> claim_valid(const ResourceClaim& claim);
// Whether `change` may follow `previous` in a pool holding `claims`: Inconsistent for a broken
// rule, Conflict for a custody digest another claim already carries.
std::optional<KeeperError> check_change(const ClaimMap& claims, const ResourceClaim& previous,
                                        const ClaimChange& change);

class NativePoolKeeper {
 public:
  // The header and live claims the active bank describes, after a full verification. Inconsistent
  // when the bank does not open with a header or records a claim twice as new.
  static std::optional<NativePoolKeeper> load(journal::Journal journal, KeeperError& error);

  std::optional<CommonResourcePreferences> preferences(KeeperError& error) const;
  std::optional<CommonResourcePreferences> update_preferences(std::uint64_t expected_generation,
                                                              const CommonResourceLimits& limits,
                                                              KeeperError& error);
  // The latest record of the claim (a released one too while the bank records it), or none.
  std::optional<std::optional<ResourceClaim>> claim(std::string_view reservation_id,
                                                    KeeperError& error) const;
  std::optional<KeeperError> owned() const;
  std::optional<PhysicalResources> available_except(const PhysicalResourceBudget& budget,
                                                    std::uint64_t expected_generation,
                                                    std::optional<std::string_view> left_out,
                                                    std::uint64_t now, KeeperError& error) const;

  std::optional<ResourceClaim> begin_execution(std::string_view reservation_id,
                                               std::uint64_t expected_revision,
                                               const PhysicalResourceBudget& budget,
                                               std::uint64_t expected_generation, std::uint64_t now,
                                               KeeperError& error);
  std::optional<bool> execution_permitted(std::string_view reservation_id,
                                          std::uint64_t expected_revision,
                                          const PhysicalResourceBudget& budget,
                                          std::uint64_t expected_generation, std::uint64_t now,
                                          KeeperError& error) const;
  std::optional<ResourceClaim> bind_custody(std::string_view reservation_id,
                                            std::uint64_t expected_revision,
                                            const native_process_scope::NativeProcessScope& scope,
                                            std::uint64_t now, KeeperError& error);
  std::optional<ResourceClaim> reduce(std::string_view reservation_id,
                                      std::uint64_t expected_revision,
                                      std::string_view custody_sha256,
                                      const PhysicalResources& held, std::uint64_t now,
                                      KeeperError& error);
  std::optional<ResourceClaim> reacquire(std::string_view reservation_id,
                                         std::uint64_t expected_revision,
                                         std::string_view custody_sha256,
                                         const PhysicalResources& held,
                                         const PhysicalResourceBudget& budget,
                                         std::uint64_t expected_generation, std::uint64_t now,
                                         KeeperError& error);
  std::optional<ResourceClaim> release(std::string_view reservation_id,
                                       std::uint64_t expected_revision, const ReleaseProof& proof,
                                       std::uint64_t now, KeeperError& error);
  std::optional<ResourceClaim> mark_recovery_required(std::string_view reservation_id,
                                                      std::uint64_t expected_revision,
                                                      std::uint64_t now, KeeperError& error);
  // Releases the claims whose holders have provably ended and marks for recovery those of earlier
  // owners and unfinished starts; the number released.
  std::optional<std::uint64_t> recover_known_scopes(std::uint64_t now, KeeperError& error);
  std::optional<KeeperError> verify_localize_job_released(std::string_view reservation_id,
                                                          CommonAgentProduct product,
                                                          std::string_view context_sha256,
                                                          std::string_view localize_job_sha256,
                                                          std::uint64_t now);
  std::optional<KeeperError> verify_localize_job_unclaimed(
      std::string_view localize_job_sha256) const;
  // Members of an installed CPU envelope are never reserved, started or permitted here: after the
  // ownership check and a look at the prelude's custody (whatever it finds), RecoveryRequired.
  KeeperError begin_cpu_member(const cpu_envelope::NativeCpuEnvelope& envelope,
                               const ResourceClaimRequest& member) const;
  KeeperError reserve_cpu_member(const cpu_envelope::NativeCpuEnvelope& envelope,
                                 const ResourceClaimRequest& member) const;
  KeeperError cpu_member_execution_permitted(const cpu_envelope::NativeCpuEnvelope& envelope,
                                             const ResourceClaimRequest& member) const;

  const LedgerHeader& header() const { return header_; }
  const ClaimMap& claims() const { return claims_; }
  const journal::Journal& journal() const { return journal_; }

 private:
  NativePoolKeeper(LedgerHeader header, journal::Journal journal, ClaimMap claims)
      : header_(std::move(header)), journal_(std::move(journal)), claims_(std::move(claims)) {}
  bool lookup(std::string_view id, std::optional<ResourceClaim>& found, KeeperError& error) const;
  std::optional<ResourceClaim> commit_claim(const ResourceClaim& previous, ResourceClaim next,
                                            KeeperError& error);
  std::optional<KeeperError> append_or_checkpoint(const Event& event);
  bool has_member(std::string_view parent_id) const;
  KeeperError refuse_cpu_member(const cpu_envelope::NativeCpuEnvelope& envelope) const;
  // The claim a changing operation works on, after ownership, time, lookup, revision, release,
  // envelope and owner-epoch checks.
  // The active claim under `custody_sha256` whose held resources may become `held` (a cgroup's
  // never change); nothing otherwise, with `error` set (InvalidTransition for the claim's state).
  std::optional<ResourceClaim> held_changeable(std::string_view reservation_id,
                                               std::uint64_t expected_revision,
                                               std::string_view custody_sha256,
                                               const PhysicalResources& held, std::uint64_t now,
                                               KeeperError& error) const;
  std::optional<ResourceClaim> changeable(std::string_view id, std::uint64_t expected_revision,
                                          std::uint64_t now, KeeperError& error) const;

  LedgerHeader header_;
  journal::Journal journal_;
  ClaimMap claims_;
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper
