/*
 * Opens the agent's state, smart offload and coverage stores through the resource owner's gates,
 * and answers whether a custody's one store kind at one path may still be used. An opener asks the
 * owner first: a refusal becomes that store's own Storage error, and an empty custody leads to the
 * ordinary open. A custody's checks compare kind or path, then ask the owner's pool, and coverage
 * and document memory is reserved only after they and the work limits pass. A Result is empty on
 * success and holds the refusing code otherwise, so the bool answers given to repository and
 * staging code negate it. No verdict is stored between calls, so a change in the pool shows at the
 * next question.
 */
#include "vellox-razod-agent/src/transfer/common_compute_resources/core_factory/core_factory.hpp"

#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/core_background/public_transport_memory.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/core_control/core_control.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/existing_resources/admitted_bootstrap/native_core.hpp"

namespace vellox_razod_agent::common_compute_resources::core_factory {
namespace {

// Splits a path into the parts that count for same_path. "/s/dir/" iterates as "/", "s", "dir" and
// an empty part, which is dropped, so it equals "/s/dir". A leading "." is kept, so "./s" and "s"
// differ, and ".." stays as written because nothing is resolved on disk.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  bool first = true;
  for (const std::filesystem::path& part : path) {
    const std::string text = part.native();
    if (text.empty() || (text == "." && !first)) continue;
    first = false;
    parts.push_back(text);
  }
  return parts;
}

// Only an exact zero in either limit stops work; a limit of one thread still lets it through.
bool limits_forbid_work(const resource_preferences::CommonResourcePreferences& preferences) {
  return preferences.limits.maximum_cpu_threads == std::uint32_t{0} ||
         preferences.limits.maximum_ram_bytes == std::uint64_t{0};
}

std::string context_digest(std::string_view domain, std::string_view owner_id,
                           std::string_view tail) {
  // The two newlines, counted by the + 2, keep the fields apart: without them owner "ab" with tail
  // "c" would hash like owner "a" with tail "bc". The tail comes last, so newlines inside a
  // document cannot shift the fields before it.
  std::string text;
  text.reserve(domain.size() + owner_id.size() + tail.size() + 2);
  text.append(domain).append("\n").append(owner_id).append("\n").append(tail);
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// What the repository holds of a grant: the lease of a document reservation, or the control
// reservation drawn from the metadata pool.
class LeaseGrant final : public repository::RepositoryMemoryGrant {
 public:
  // Shares ownership of the lease, so the reservation object lives at least as long as the
  // repository keeps the grant. Size and permission are read from the lease at each call, not
  // copied here.
  explicit LeaseGrant(std::shared_ptr<CommonComputeMemoryLease> lease) : lease_(std::move(lease)) {}
  std::uint64_t bytes() const override { return lease_->claim().held.ram_bytes; }
  bool currently_permitted() const override { return lease_->currently_permitted(); }

 private:
  std::shared_ptr<CommonComputeMemoryLease> lease_;
};

class MetadataGrant final : public repository::RepositoryMemoryGrant {
 public:
  explicit MetadataGrant(std::shared_ptr<core_control::MetadataReservation> reservation)
      : reservation_(std::move(reservation)) {}
  std::uint64_t bytes() const override { return reservation_->bytes(); }
  // Asks the control allocation behind the reservation, so a permission withdrawn after the grant
  // was made shows up here.
  bool currently_permitted() const override {
    return reservation_->allocation().control.currently_permitted();
  }

 private:
  std::shared_ptr<core_control::MetadataReservation> reservation_;
};

// configure takes true as proof that no log file exists, so a lookup that fails for another
// reason, such as denied access, has to come out as false and lead to a refusal.
bool absent(const std::filesystem::path& path) {
  try {
    return !base::lstat_path(path);
  } catch (const std::system_error&) {
    return false;  // only "not found" passes
  }
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::string coverage_context(std::string_view owner_id, std::string_view label) {
  return context_digest("native-coverage-store-phase-v1", owner_id, label);
}

std::string repository_context(std::string_view owner_id, std::string_view document) {
  return context_digest("native-repository-documents-v1", owner_id, document);
}

Result sqlite::configure(const std::filesystem::path& path, base::sqlite::Connection& connection) {
  std::filesystem::path wal = path;
  // += appends to the file name itself, giving "store.sqlite-wal"; /= would name a child of the
  // database path instead.
  wal += "-wal";
  std::filesystem::path shm = path;
  shm += "-shm";
  if (!absent(wal) || !absent(shm)) return ResourceError::Storage;
  try {
    // Exclusive locking is set before the journal mode is touched, so the change runs without
    // other connections in between. The negative cache size counts KiB, here 2 MiB. Temporary
    // tables stay in memory and the database file is not memory-mapped.
    connection.execute_script(
        "PRAGMA locking_mode=EXCLUSIVE; PRAGMA mmap_size=0; PRAGMA cache_size=-2048; "
        "PRAGMA temp_store=MEMORY; PRAGMA synchronous=FULL;");
    const std::optional<base::sqlite::Row> mode =
        connection.query_one("PRAGMA journal_mode=DELETE");
    // SQLite reports a journal mode it could not change by returning the mode still in force, not
    // by an error, so the returned text has to be compared.
    if (!mode || !(*mode)[0].is_text() || (*mode)[0].text() != "delete") {
      return ResourceError::Storage;
    }
    connection.execute_script("PRAGMA locking_mode=NORMAL;");
    // Setting NORMAL does not by itself drop the exclusive lock; SQLite releases it at the next
    // access to the database. This read is that access, and its value is not needed.
    connection.query_one("PRAGMA schema_version");
  } catch (const base::sqlite::Error&) {
    return ResourceError::Storage;
  }
  return std::nullopt;
}

Result projection_matches(base::sqlite::Connection& connection, std::string_view pool_sha256,
                          std::string_view owner_epoch) {
  std::optional<base::sqlite::Row> row;
  try {
    row = connection.query_one(
        "SELECT pool_sha256,owner_epoch FROM vx_native_pool_projection WHERE singleton=1");
  } catch (const base::sqlite::Error&) {
    return ResourceError::Storage;
  }
  // The type test comes before text() is read. A missing row or a non-text column counts as
  // unreadable, which is Storage, while a readable row with other values means another pool or
  // epoch and gives RecoveryRequired.
  if (!row || !(*row)[0].is_text() || !(*row)[1].is_text()) return ResourceError::Storage;
  if ((*row)[0].text() != pool_sha256 || (*row)[1].text() != owner_epoch) {
    return ResourceError::RecoveryRequired;
  }
  return std::nullopt;
}

Result core_factory_custody(CommonComputeResourceOwner& owner, std::uint8_t kind,
                            const std::filesystem::path& path,
                            std::unique_ptr<NativeCoreFactoryCustody>& custody) {
  // Clearing first means a pointer left by an earlier call cannot be taken for this call's
  // custody, even when the owner refuses.
  custody.reset();  // the SQL pool's stores open without one
  return owner.core_factory_custody(kind, path);
}

repository::SqliteStateRepository open_core_repository(CommonComputeResourceOwner& owner,
                                                       const std::filesystem::path& path) {
  std::unique_ptr<NativeCoreFactoryCustody> custody;
  if (core_factory_custody(owner, STATE_REPOSITORY, path, custody)) {
    // The owner's exact code is dropped here: callers of the repository see a RepositoryFailure
    // with Storage, whichever ResourceError refused.
    repository::fail(repository::RepositoryError::Storage);
  }
  // Only a native pool's grant gives a custody; the SQL pool's repository opens the ordinary way.
  if (custody) return repository::SqliteStateRepository::open_native(path, std::move(custody));
  return repository::SqliteStateRepository::open_selected(path, std::nullopt);
}

smart_offload::Result<smart_offload::SqliteSmartOffloadStore> open_core_smart_offload(
    CommonComputeResourceOwner& owner, const std::filesystem::path& path) {
  std::unique_ptr<NativeCoreFactoryCustody> custody;
  if (core_factory_custody(owner, SMART_OFFLOAD, path, custody)) {
    return smart_offload::SmartOffloadError::Storage;
  }
  // Only a native pool's grant gives a custody, and the preview store has no custody form here:
  // refused rather than opened outside the custody it was granted under.
  if (custody) return smart_offload::SmartOffloadError::Storage;
  return smart_offload::SqliteSmartOffloadStore::open_selected(path);
}

coverage::CoverageResult<std::unique_ptr<coverage::SqliteCoverageAuthorizationStore>>
open_core_coverage_store(CommonComputeResourceOwner& owner, const std::filesystem::path& path) {
  std::unique_ptr<NativeCoreFactoryCustody> custody;
  // The order matters only for the refusal; an owner that refuses and a custody that is present
  // both end in the same Storage code.
  if (core_factory_custody(owner, COVERAGE_AUTHORIZATIONS, path, custody) || custody) {
    return coverage::CoverageError::Storage;
  }
  return coverage::SqliteCoverageAuthorizationStore::open(path);
}

Result NativeCoreFactoryCustody::pool_gates() const {
  return owner_.native_custody_gate(ResourceError::RecoveryRequired);
}

// The common gate behind the other checks. A custody made for kind 0 and asked about kind 2
// answers Invalid without consulting the owner; asked about kind 0 it passes on the pool's answer.
Result NativeCoreFactoryCustody::revalidate(std::uint8_t kind) const {
  if (kind != kind_) return ResourceError::Invalid;  // decided before the lock is taken
  // A native pool with an installed programme would go on to the bootstrap's custody and owner
  // gates and then its factory paths; the SQL pool stops here.
  return pool_gates();
}

Result NativeCoreFactoryCustody::before_open(std::uint8_t kind,
                                             const std::filesystem::path& path) const {
  // Tested before the path, so a call from inside an async runtime gets RecoveryRequired even when
  // the path is wrong as well.
  if (platform_contract::native_core::inside_async_runtime())
    return ResourceError::RecoveryRequired;
  if (!same_path(path, path_)) return ResourceError::Invalid;
  return revalidate(kind);
}

Result NativeCoreFactoryCustody::limits_allow_work() const {
  resource_preferences::CommonResourcePreferencesError error{};
  const auto preferences = owner_.resource_preferences(error);
  // Preferences that cannot be read count as a refusal, reported as Storage in place of the
  // owner's own code, so unknown limits are not taken as no limits.
  if (!preferences) return ResourceError::Storage;
  if (limits_forbid_work(*preferences)) return ResourceError::CapacityUnavailable;
  return std::nullopt;
}

std::shared_ptr<CommonComputeMemoryLease> NativeCoreFactoryCustody::reserve(
    const std::string& context, std::uint64_t bytes, ResourceError& error) const {
  // The product the memory is charged to has to be known first; without it nothing is reserved and
  // error keeps what that lookup left in it.
  const std::optional<CommonAgentProduct> product = owner_.native_infrastructure_product(error);
  if (!product) return nullptr;
  return owner_.reserve_in_process_memory(*product, context, bytes, error);
}

std::shared_ptr<CommonComputeMemoryLease> NativeCoreFactoryCustody::coverage_memory(
    std::string_view label, std::uint64_t bytes, ResourceError& error) const {
  Result refusal = revalidate(COVERAGE_AUTHORIZATIONS);
  // The limits are asked only after the gate has passed, so the gate's code wins when both would
  // refuse.
  if (!refusal) refusal = limits_allow_work();
  if (refusal) {
    error = *refusal;
    return nullptr;
  }
  return reserve(coverage_context(owner_.owner_id(), label), bytes, error);
}

std::shared_ptr<CommonComputeMemoryLease> NativeCoreFactoryCustody::repository_memory(
    std::string_view document, std::uint64_t bytes, ResourceError& error) const {
  // Work permission is settled before the owner is asked for bytes, so a refused document leaves
  // no reservation behind.
  if (const Result refusal = repository_work_permitted()) {
    error = *refusal;
    return nullptr;
  }
  return reserve(repository_context(owner_.owner_id(), document), bytes, error);
}

// Runs from the pool gate through the installed programme to the limits, and stops at the first
// refusal. With a programme installed, resuming from the cached origin must also be permitted;
// without one that question is skipped. A denied resume and a zero limit both give
// CapacityUnavailable.
Result NativeCoreFactoryCustody::repository_work_permitted() const {
  if (const Result refusal = revalidate(STATE_REPOSITORY)) return refusal;
  ResourceError error{};
  const std::optional<bool> installed = owner_.installed_programme(error);
  if (!installed) return error;
  if (*installed) {
    const std::optional<bool> permitted = owner_.installed_cached_origin_resume_permitted(error);
    if (!permitted) return error;
    if (!*permitted) return ResourceError::CapacityUnavailable;
  }
  return limits_allow_work();
}

bool NativeCoreFactoryCustody::accepts_memory(std::uint8_t kind,
                                              const CommonComputeMemoryLease& lease) const {
  // A lease is judged only once the custody itself passes, so even the owner's own valid lease is
  // refused while the gate refuses.
  if (revalidate(kind)) return false;
  // The leases of this pool are in-process claims, bound to the owner by the epoch their claim
  // records and the pool they were reserved from.
  if (!lease.belongs_to(owner_)) return false;
  return lease.currently_permitted_for_work();
}

bool NativeCoreFactoryCustody::accepts_coverage_memory(
    const CommonComputeMemoryLease& lease) const {
  return accepts_memory(COVERAGE_AUTHORIZATIONS, lease);
}

bool NativeCoreFactoryCustody::model_store_accepts_memory(
    const CommonComputeMemoryLease& lease) const {
  return accepts_memory(MODEL_STORE, lease);
}

Result NativeCoreFactoryCustody::model_store_permitted(const std::filesystem::path& path) const {
  if (!same_path(path, path_)) return ResourceError::Invalid;
  ResourceError error{};
  // Asked before the pool gate, so a denied resume gives Invalid here, while
  // repository_work_permitted reports the same denial as CapacityUnavailable.
  const std::optional<bool> permitted = owner_.installed_cached_origin_resume_permitted(error);
  if (!permitted) return error;
  if (!*permitted) return ResourceError::Invalid;
  return revalidate(MODEL_STORE);
}

Result NativeCoreFactoryCustody::origin_staging_permitted(const std::filesystem::path& path) const {
  if (!same_path(path, path_)) return ResourceError::Invalid;
  return revalidate(STAGING_AREAS);
}

Result NativeCoreFactoryCustody::verify_common_projection(base::sqlite::Connection&) const {
  if (const Result refusal = revalidate(COMMON_STATE)) return refusal;
  // Only the native backend holds a projection binding; the SQL pool has none to compare with.
  return pool_gates().value_or(ResourceError::RecoveryRequired);
}

Result NativeCoreFactoryCustody::configure_requester_connection(
    base::sqlite::Connection& connection) const {
  if (const Result refusal = revalidate(COMPUTE_JOURNAL)) return refusal;
  if (const Result refusal = sqlite::configure(path_, connection)) return refusal;
  return revalidate(COMPUTE_JOURNAL);
}

// Does not look at the custody's kind. Without an installed programme it succeeds and leaves the
// connection alone. The connection must be open on path_, since configure looks for log files
// beside that path and not beside the connection's own file.
Result NativeCoreFactoryCustody::configure_installed_control_connection(
    base::sqlite::Connection& connection) const {
  ResourceError error{};
  const std::optional<bool> installed = owner_.installed_programme(error);
  if (!installed) return error;
  if (!*installed) return std::nullopt;
  return sqlite::configure(path_, connection);
}

bool NativeCoreFactoryCustody::origin_staging_public_work(
    const origin_transfer::PublicTransportMemory& memory) const {
  return !revalidate(STAGING_AREAS) && memory.belongs_to_owner(owner_);
}

// ---- The staging stores' questions

bool NativeCoreFactoryCustody::revalidate_origin_staging() const {
  return !revalidate(STAGING_AREAS);
}

bool NativeCoreFactoryCustody::permits_origin_staging(const std::filesystem::path& root) const {
  return !origin_staging_permitted(root);
}

bool NativeCoreFactoryCustody::owns_public_memory(
    const origin_transfer::PublicTransportMemory& memory) const {
  return memory.belongs_to_owner(owner_);
}

bool NativeCoreFactoryCustody::same_binding(
    const origin_transfer::OriginStagingCustody& other) const {
  // A custody of another class casts to null and is no match. Kind and path are left out of the
  // comparison, so two custodies of one owner match even when they serve different stores.
  const auto* custody = dynamic_cast<const NativeCoreFactoryCustody*>(&other);
  return custody != nullptr && owner_.same_owner(custody->owner_);
}

// ---- The repository's questions

bool NativeCoreFactoryCustody::revalidate_repository() const {
  return !revalidate(STATE_REPOSITORY);
}

bool NativeCoreFactoryCustody::before_open_repository(const std::filesystem::path& path) const {
  return !before_open(STATE_REPOSITORY, path);
}

std::optional<bool> NativeCoreFactoryCustody::installed_programme() const {
  ResourceError error{};
  // An empty optional means the owner could not answer, which callers must keep apart from false,
  // the answer that no programme is installed.
  return owner_.installed_programme(error);
}

// Applies the settings without asking the pool gate; that question is revalidate_repository's.
bool NativeCoreFactoryCustody::configure_connection(base::sqlite::Connection& connection) const {
  return !sqlite::configure(path_, connection);
}

bool NativeCoreFactoryCustody::documents_permitted() const { return !repository_work_permitted(); }

std::shared_ptr<const repository::RepositoryMemoryGrant> NativeCoreFactoryCustody::document_memory(
    std::string_view id, std::uint64_t bytes) const {
  ResourceError error{};
  std::shared_ptr<CommonComputeMemoryLease> lease = repository_memory(id, bytes, error);
  if (!lease) return nullptr;
  // The grant takes over the lease, so dropping the last grant also drops this reference to it.
  // The refusal code ends here: the repository sees only null.
  return std::make_shared<LeaseGrant>(std::move(lease));
}

std::shared_ptr<const repository::RepositoryMemoryGrant> NativeCoreFactoryCustody::control_memory(
    std::uint64_t bytes) const {
  ResourceError error{};
  // Drawn from the owner's metadata memory, not as an in-process lease, and without this custody's
  // kind or limit checks.
  std::shared_ptr<core_control::MetadataReservation> reservation =
      owner_.retain_native_metadata_memory(bytes, error);
  if (!reservation) return nullptr;
  return std::make_shared<MetadataGrant>(std::move(reservation));
}

std::shared_ptr<core_control::NativeCoreControlCustody> NativeCoreFactoryCustody::control_custody()
    const {
  std::unique_ptr<core_control::NativeCoreControlCustody> custody;
  // A refusal and an absent custody both become null, so the repository cannot tell them apart. On
  // success, ownership moves from the unique pointer to a shared one.
  if (owner_.native_control_custody_if_selected(custody) || !custody) return nullptr;
  return std::shared_ptr<core_control::NativeCoreControlCustody>(std::move(custody));
}

}  // namespace vellox_razod_agent::common_compute_resources::core_factory
