// The factory custody: under the native core every store the agent opens, and every memory
// reservation made for one, is held by a custody retained for one store kind and one path. Each
// check recomputes from the owner's pool whether that store may still be used by the same owner.
// The owner retains a custody only on a native pool whose gates pass, which no pool of this build
// is: the SQL pool answers none and its stores open the ordinary way, so the checks here define the
// codes the stores would report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/stores/coverage/store.hpp"
#include "vellox-razod-agent/src/stores/repository/native_custody.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/smart_offload_store/smart_offload_store.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"

namespace vellox_razod_agent::common_compute_resources::core_factory {

// NativeStoreKind: the stores a custody is retained for (8 to 10 have none).
inline constexpr std::uint8_t STATE_REPOSITORY = 0;
inline constexpr std::uint8_t SMART_OFFLOAD = 1;
inline constexpr std::uint8_t COVERAGE_AUTHORIZATIONS = 2;
inline constexpr std::uint8_t COMMON_STATE = 3;
inline constexpr std::uint8_t STAGING_AREAS = 4;
inline constexpr std::uint8_t MODEL_STORE = 5;
inline constexpr std::uint8_t NETWORK_RESERVE = 6;
inline constexpr std::uint8_t COVERAGE_RELAY = 7;
inline constexpr std::uint8_t COMPUTE_JOURNAL = 11;

// Paths compared component by component: a trailing separator and "." components after the first
// do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The reservation contexts that bind in-process memory to the owner and the store.
std::string coverage_context(std::string_view owner_id, std::string_view label);
std::string repository_context(std::string_view owner_id, std::string_view document);

namespace sqlite {
// The standard set-up of a store connection under a custody; refused before the connection is
// touched when a write-ahead log or its index lies beside the database.
Result configure(const std::filesystem::path& path, base::sqlite::Connection& connection);
}  // namespace sqlite

// Does the projection row on `connection` carry the pool digest and owner epoch bound to the
// native backend? Storage when it cannot be read, RecoveryRequired when it differs.
Result projection_matches(base::sqlite::Connection& connection, std::string_view pool_sha256,
                          std::string_view owner_epoch);

class NativeCoreFactoryCustody;

// The factory custody a store of `kind` at `path` opens under, through `owner`'s gates: none on the
// SQL pool, whose stores open the ordinary way.
Result core_factory_custody(CommonComputeResourceOwner& owner, std::uint8_t kind,
                            const std::filesystem::path& path,
                            std::unique_ptr<NativeCoreFactoryCustody>& custody);

// The download state repository at `path` under `owner`. The SQL pool gives no factory custody, so
// the repository is opened the ordinary way; an owner that cannot answer, or a native pool whose
// custody this build cannot grant, gives Storage (a RepositoryFailure, as every opening error of
// the repository).
repository::SqliteStateRepository open_core_repository(CommonComputeResourceOwner& owner,
                                                       const std::filesystem::path& path);
// The coverage authorization store at `path` under `owner`, opened the ordinary way on the SQL
// pool; an owner that cannot answer, or a native pool's custody this build cannot open under, is
// Storage.
coverage::CoverageResult<std::unique_ptr<coverage::SqliteCoverageAuthorizationStore>>
open_core_coverage_store(CommonComputeResourceOwner& owner, const std::filesystem::path& path);

// The smart offload store in the state database at `path` under `owner`: the ordinary store on the
// SQL pool, which gives no custody; an owner that cannot answer, or a custody this build cannot
// hold the store under, is Storage.
smart_offload::Result<smart_offload::SqliteSmartOffloadStore> open_core_smart_offload(
    CommonComputeResourceOwner& owner, const std::filesystem::path& path);

// A custody of kind STATE_REPOSITORY is also what the download repository is opened under, and one
// of kind STAGING_AREAS what the staging stores are held under.
class NativeCoreFactoryCustody final : public repository::RepositoryCustody,
                                       public origin_transfer::OriginStagingCustody {
 public:
  NativeCoreFactoryCustody(const NativeCoreFactoryCustody&) = delete;
  NativeCoreFactoryCustody& operator=(const NativeCoreFactoryCustody&) = delete;

  std::uint8_t kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }

  Result revalidate(std::uint8_t kind) const;
  Result before_open(std::uint8_t kind, const std::filesystem::path& path) const;
  std::shared_ptr<CommonComputeMemoryLease> coverage_memory(std::string_view label,
                                                            std::uint64_t bytes,
                                                            ResourceError& error) const;
  std::shared_ptr<CommonComputeMemoryLease> repository_memory(std::string_view document,
                                                              std::uint64_t bytes,
                                                              ResourceError& error) const;
  bool accepts_coverage_memory(const CommonComputeMemoryLease& lease) const;
  bool model_store_accepts_memory(const CommonComputeMemoryLease& lease) const;
  Result model_store_permitted(const std::filesystem::path& path) const;
  Result origin_staging_permitted(const std::filesystem::path& path) const;
  // Revalidates for origin staging, and `memory` belongs to this custody's owner.
  bool origin_staging_public_work(
      const origin_transfer::PublicTransportMemory& memory) const override;
  Result repository_work_permitted() const;
  Result verify_common_projection(base::sqlite::Connection& connection) const;
  Result configure_requester_connection(base::sqlite::Connection& connection) const;
  Result configure_installed_control_connection(base::sqlite::Connection& connection) const;

  // The repository's questions, answered by the checks above for kind STATE_REPOSITORY.
  const std::filesystem::path& repository_path() const override { return path_; }
  bool revalidate_repository() const override;
  bool before_open_repository(const std::filesystem::path& path) const override;
  std::optional<bool> installed_programme() const override;
  bool configure_connection(base::sqlite::Connection& connection) const override;
  bool documents_permitted() const override;
  std::shared_ptr<const repository::RepositoryMemoryGrant> document_memory(
      std::string_view id, std::uint64_t bytes) const override;
  std::shared_ptr<const repository::RepositoryMemoryGrant> control_memory(
      std::uint64_t bytes) const override;
  std::shared_ptr<core_control::NativeCoreControlCustody> control_custody() const override;

  // The staging stores' questions, answered by the checks above for kind STAGING_AREAS.
  bool revalidate_origin_staging() const override;
  bool permits_origin_staging(const std::filesystem::path& root) const override;
  bool owns_public_memory(const origin_transfer::PublicTransportMemory& memory) const override;
  bool same_binding(const origin_transfer::OriginStagingCustody& other) const override;

 private:
  friend struct FactoryCustodyUnderTest;  // the checks are proved on custodies no pool gives

  NativeCoreFactoryCustody(CommonComputeResourceOwner owner, std::uint8_t kind,
                           std::filesystem::path path)
      : path_(std::move(path)), owner_(std::move(owner)), kind_(kind) {}

  Result pool_gates() const;  // the pool lock and the bootstrap gates
  Result limits_allow_work() const;
  bool accepts_memory(std::uint8_t kind, const CommonComputeMemoryLease& lease) const;
  std::shared_ptr<CommonComputeMemoryLease> reserve(const std::string& context, std::uint64_t bytes,
                                                    ResourceError& error) const;

  std::filesystem::path path_;
  mutable CommonComputeResourceOwner owner_;  // a handle: its queries lock the shared pool
  std::uint8_t kind_;
};

}  // namespace vellox_razod_agent::common_compute_resources::core_factory
