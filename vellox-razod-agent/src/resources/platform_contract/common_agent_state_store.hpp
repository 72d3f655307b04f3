// The common agent state store: one SQLite database ("state-v1/common-agent-state.sqlite" under
// the shared root) that holds the product leases, authority revocations and single-use operation
// nonces, the durable mutations, the resource preferences row and the physical resource owner and
// claim rows. It runs in rollback-journal mode with full synchronous commits; every write is one
// immediate transaction, so a process killed in the middle leaves the last committed state.
//
// One connection, used by one thread at a time; callers that share a store serialise their use.
// Errors are returned; nothing here throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/claim_rows.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_error.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/documents.hpp"
#include "vellox-razod-agent/src/resources/resource_preferences/resource_preferences.hpp"

namespace vellox_razod_agent::platform_contract {

inline constexpr std::int64_t STATE_SCHEMA = 6;
inline constexpr int BUSY_TIMEOUT_MS = 5000;

using StateError = std::optional<CommonAgentStateError>;  // none is success

// A real directory owned by the effective user with mode 0700, created with its missing ancestors
// when absent; an existing one is never re-permissioned.
StateError ensure_private_directory(const std::filesystem::path& directory);
// A regular file, no link, one hard link, owned by the effective user, mode 0600.
StateError validate_private_file(const std::filesystem::path& path);
// An absolute path without "." or "..", every ancestor a real directory, itself private.
StateError existing_directory(const std::filesystem::path& directory);

// A database file kept open to prove later that its path still names the same file.
class ExistingDatabase {
 public:
  ExistingDatabase(base::UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  // The path still names the pinned file, privately, with one link.
  StateError verify() const;

 private:
  base::UniqueFd fd_;
  std::filesystem::path path_;
};

class CommonAgentStateStore {
 public:
  // Refuses with InvalidTransition while a "native-pool" entry stands beside the file, then
  // creates or opens it privately, applies the connection settings and migrates it to schema 6.
  static std::unique_ptr<CommonAgentStateStore> open(std::filesystem::path path,
                                                     CommonAgentStateError& error);
  // A second connection to an existing schema-6 database; never creates or migrates anything.
  static std::unique_ptr<CommonAgentStateStore> open_existing_resource_connection(
      const std::filesystem::path& path, CommonAgentStateError& error);

  const std::filesystem::path& path() const { return path_; }
  base::sqlite::Connection& connection() { return connection_; }
  bool has_pinned_database() const { return pinned_ != nullptr; }

  StateError verify_custody() const;
  StateError verify_existing_resource_state();

  // ---- Leases, authority, mutations, preferences ----
  std::optional<ProductLeaseSnapshot> record_owner_lease(CommonAgentProduct product,
                                                         std::string_view member_session,
                                                         std::uint64_t expires_unix,
                                                         CommonAgentStateError& error);
  // None with no error set: no live lease.
  std::optional<ProductLeaseSnapshot> lease(CommonAgentProduct product, std::uint64_t now,
                                            StateError& error);
  std::optional<bool> session_authorized(CommonAgentProduct product,
                                         std::string_view member_session, std::uint64_t now,
                                         CommonAgentStateError& error);
  StateError detach(CommonAgentProduct product, std::string_view member_session, std::uint64_t now);
  std::optional<ProductOperationAuthorizationReceipt> authorize_operation(
      const ProductOperationAuthorizationRequest& request, std::uint64_t now,
      CommonAgentStateError& error);
  std::optional<ProductAuthorityRevocationReceipt> revoke_authority(
      const ProductAuthorityRevocationRequest& request, std::uint64_t now,
      CommonAgentStateError& error);
  std::optional<DurableMutationRecord> prepare_durable_mutation(
      const DurableMutationPrepareRequest& request, std::uint64_t now,
      CommonAgentStateError& error);
  std::optional<DurableMutationRecord> transition_durable_mutation(
      const DurableMutationTransitionRequest& request, std::uint64_t now,
      CommonAgentStateError& error);
  // None with no error set: no such mutation.
  std::optional<DurableMutationRecord> mutation(CommonAgentProduct product,
                                                std::string_view mutation_id, StateError& error);
  // Every PREPARED mutation of both products becomes RECOVERY_REQUIRED at `now`.
  std::optional<std::uint64_t> recover_incomplete_mutations(std::uint64_t now,
                                                            CommonAgentStateError& error);
  std::optional<resource_preferences::CommonResourcePreferences> resource_preferences(
      resource_preferences::CommonResourcePreferencesError& error);
  std::optional<resource_preferences::CommonResourcePreferences> update_resource_preferences(
      const resource_preferences::CommonResourcePreferencesUpdate& update,
      resource_preferences::CommonResourcePreferencesError& error);

  // ---- Physical resource owner and claims ----
  using ResourceError = physical_resources::ResourceError;
  using ResourceClaim = physical_resources::ResourceClaim;
  using ResourceResult = std::optional<ResourceError>;  // none is success

  ResourceResult activate_resource_owner(std::string_view owner_epoch,
                                         const std::optional<std::string>& boot_sha256,
                                         std::uint64_t now);
  ResourceResult verify_resource_owner(std::string_view owner_epoch);
  std::optional<ResourceClaim> reserve_physical_resources(
      const physical_resources::ResourceClaimRequest& request,
      const physical_resources::PhysicalResourceBudget& budget, std::uint64_t now,
      ResourceError& error);
  std::optional<ResourceClaim> begin_resource_execution(std::string_view owner_epoch,
                                                        std::string_view reservation_id,
                                                        std::uint64_t expected_revision,
                                                        std::uint64_t now, ResourceError& error);
  std::optional<ResourceClaim> bind_resource_custody(
      std::string_view owner_epoch, std::string_view reservation_id,
      std::uint64_t expected_revision, const native_process_scope::NativeProcessScope& scope,
      std::uint64_t now, ResourceError& error);
  std::optional<ResourceClaim> reduce_resource_claim(
      std::string_view owner_epoch, std::string_view reservation_id,
      std::uint64_t expected_revision, std::string_view custody_sha256,
      const physical_resources::PhysicalResources& held, std::uint64_t now, ResourceError& error);
  std::optional<ResourceClaim> reacquire_physical_resources(
      std::string_view reservation_id, std::uint64_t expected_revision,
      std::string_view custody_sha256, const physical_resources::PhysicalResources& held,
      const physical_resources::PhysicalResourceBudget& budget, std::uint64_t now,
      ResourceError& error);
  std::optional<ResourceClaim> mark_resource_recovery(std::string_view owner_epoch,
                                                      std::string_view reservation_id,
                                                      std::uint64_t expected_revision,
                                                      std::uint64_t now, ResourceError& error);
  std::optional<ResourceClaim> release_physical_resources(
      std::string_view owner_epoch, std::string_view reservation_id,
      std::uint64_t expected_revision, const physical_resources::ResourceReleaseProof& proof,
      std::uint64_t now, ResourceError& error);
  // Releases the claims waiting for recovery whose process scope has provably ended.
  std::optional<std::uint64_t> recover_physical_resources(std::string_view owner_epoch,
                                                          std::uint64_t now, ResourceError& error);
  std::optional<physical_resources::PhysicalResources> available_physical_resources(
      const physical_resources::PhysicalResourceBudget& budget, std::uint64_t now,
      ResourceError& error);
  std::optional<bool> resource_execution_permitted(
      std::string_view reservation_id, std::uint64_t expected_revision,
      const physical_resources::PhysicalResourceBudget& budget, std::uint64_t now,
      ResourceError& error);
  ResourceResult verify_localize_job_unclaimed(std::string_view owner_epoch,
                                               std::string_view job_sha256);
  // The claim, for the pool's lookup by reservation id (none with NotFound).
  std::optional<ResourceClaim> physical_resource_claim(std::string_view reservation_id,
                                                       ResourceError& error);

 private:
  CommonAgentStateStore(std::filesystem::path path, base::sqlite::Connection connection,
                        std::unique_ptr<ExistingDatabase> pinned)
      : path_(std::move(path)), connection_(std::move(connection)), pinned_(std::move(pinned)) {}

  // The guarded update shared by every claim change; `change` edits the claim in memory and
  // returns its refusal.
  template <class Change>
  std::optional<ResourceClaim> guarded_update(std::string_view owner_epoch,
                                              std::string_view reservation_id,
                                              std::uint64_t expected_revision, std::uint64_t now,
                                              ResourceError& error, Change&& change);
  std::optional<ResourceClaim> release_locked(std::string_view owner_epoch,
                                              std::string_view reservation_id,
                                              std::uint64_t expected_revision,
                                              const physical_resources::ResourceReleaseProof& proof,
                                              std::uint64_t now, ResourceError& error);

  std::filesystem::path path_;
  base::sqlite::Connection connection_;
  std::unique_ptr<ExistingDatabase> pinned_;
};

}  // namespace vellox_razod_agent::platform_contract
