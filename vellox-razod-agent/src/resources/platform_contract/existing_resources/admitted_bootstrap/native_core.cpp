/*
 * Turns pool-keeper codes into resource errors, marks threads that run an asynchronous runtime,
 * and decides what the native core refuses. The gates build on each other: the preference read,
 * the database check and the backend gate all go through the custody gate, which answers with an
 * error on each path, so whatever follows it in them waits on that answer. The owner gate and the
 * path check don't consult custody and can succeed on their own. State is fixed at construction
 * except for the thread mark and whatever the seams report when called.
 */
#include "vellox-razod-agent/src/resources/platform_contract/existing_resources/admitted_bootstrap/native_core.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "base/fs.hpp"

namespace vellox_razod_agent::platform_contract::native_core {
namespace {

thread_local bool in_runtime = false;

using Contract = CommonAgentContractError;

CommonAgentStateError contract(Contract error) { return CommonAgentStateError::contract(error); }

// Compares component by component, so a doubled slash makes no difference, but ".." and symbolic
// links are not resolved. The four-iterator form also makes paths of different length unequal.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

ResourceError resource_error(std::uint8_t keeper_code) {
  if (keeper_code == 0) return ResourceError::Invalid;
  if (keeper_code <= 5) return ResourceError::Storage;
  if (keeper_code >= 12) return ResourceError::RecoveryRequired;
  // The cast relies on the numeric order of ResourceError: code 6 becomes 2, which must be
  // OwnerChanged, and code 11 becomes 7, InvalidTransition. Reordering that enum silently changes
  // this mapping.
  return static_cast<ResourceError>(keeper_code - 4);  // 6 OwnerChanged .. 11 InvalidTransition
}

std::optional<ResourceError> signed_resource_error(std::int16_t keeper_code) {
  if (keeper_code == -1) return std::nullopt;
  if (keeper_code < 0) return ResourceError::Invalid;
  // Clamping comes before the narrowing: 256 would otherwise wrap to 0 and read as Invalid,
  // whereas 12 gives RecoveryRequired.
  return resource_error(static_cast<std::uint8_t>(std::min<std::int16_t>(keeper_code, 12)));
}

bool inside_async_runtime() { return in_runtime; }
AsyncRuntimeScope::AsyncRuntimeScope() : previous_(in_runtime) { in_runtime = true; }
// Restores the earlier mark rather than clearing it, so an inner scope that ends leaves the outer
// one in force.
AsyncRuntimeScope::~AsyncRuntimeScope() { in_runtime = previous_; }

bool existing_sqlite_file_sound(const std::filesystem::path& path) {
  try {
    const base::ReadableFile file = base::open_read_only(path, base::Links::Refuse);
    const base::FileStatus& status = file.status;
    // The mask keeps the set-user-ID, set-group-ID and sticky bits, so a mode of 04600 is refused
    // as well as 0644.
    if (!status.is_regular() || status.link_count != 1 || (status.mode & 07777) != 0600 ||
        status.owner != ::geteuid()) {
      return false;
    }
    std::array<std::uint8_t, 100> header{};
    if (!base::read_exact_at(file.fd.get(), header, 0)) return false;
    // A database in write-ahead-log form (versions 2) would need its side files reopened too.
    return std::memcmp(header.data(), "SQLite format 3", 16) == 0 && header[18] == 1 &&
           header[19] == 1;
  } catch (const std::system_error&) {
    return false;
  }
}

NativeCoreBootstrap::NativeCoreBootstrap(
    Seams seams, std::string current_actor_epoch,
    std::variant<CommonResourcePreferences, std::uint8_t> preferences, NativeCoreFacts facts,
    std::uint8_t product_class)
    : seams_(std::move(seams)),
      current_actor_epoch_(std::move(current_actor_epoch)),
      preferences_(std::move(preferences)),
      facts_(std::move(facts)),
      product_class_(product_class) {}

bool NativeCoreBootstrap::origin_holds() const {
  // An empty std::function throws when called, so its presence is tested first.
  return seams_.programme_origin_holds && seams_.programme_origin_holds();
}

std::variant<CommonResourcePreferences, CommonAgentStateError>
NativeCoreBootstrap::revalidate_custody_preferences() const {
  // Only one program check applies: the installed programme's origin if there is one, else the
  // agent's own program. A failure here returns before the prelude is asked.
  if (installed_programme() ? !origin_holds() : !seams_.own_program_holds()) {
    return contract(Contract::UnknownProduct);
  }
  // The prelude is still asked, so that a lost custody is noticed where it is kept, but the native
  // core grants no custody whatever it answers.
  (void)seams_.prelude_custody();
  return contract(Contract::ReservedProduct);
}

std::optional<CommonAgentStateError> NativeCoreBootstrap::revalidate_custody() const {
  const auto result = revalidate_custody_preferences();
  if (const auto* refusal = std::get_if<CommonAgentStateError>(&result)) return *refusal;
  return std::nullopt;
}

std::optional<ResourceError> NativeCoreBootstrap::require_owner_epoch_and_preferences(
    std::string_view owner_id) const {
  // The epoch is compared first, so a stale owner learns nothing of the journal. An installed
  // programme then skips both the journal and the stored preferences code; otherwise a journal
  // failure takes precedence over that code.
  if (owner_id != current_actor_epoch_) return ResourceError::OwnerChanged;
  if (installed_programme()) return std::nullopt;
  if (const auto keeper = seams_.journal_verify()) return resource_error(*keeper);
  if (const auto* code = std::get_if<std::uint8_t>(&preferences_)) return resource_error(*code);
  return std::nullopt;
}

bool NativeCoreBootstrap::factory_path_allowed(std::uint8_t kind,
                                               const std::filesystem::path& path) const {
  if (!installed_programme()) return true;
  // Under an installed programme kinds 0 and 1 share one database, 2 and 3 have their own, and
  // higher kinds have no permitted path.
  if (kind >= 4) return false;
  const std::filesystem::path expected =
      kind <= 1   ? facts_.state_directory / "agent-state.db"
      : kind == 2 ? facts_.state_directory / "coverage-authorizations.sqlite"
                  : facts_.existing_database_path;
  return same_components(path, expected);
}

std::variant<CommonResourcePreferences, CommonAgentStateError>
NativeCoreBootstrap::resource_preferences() const {
  if (inside_async_runtime()) return CommonAgentStateError::Kind::Storage;
  if (const auto refusal = revalidate_custody()) return *refusal;
  // Not reached while the custody gate refuses; kept so that the read stays whole.
  const auto* preferences = std::get_if<CommonResourcePreferences>(&preferences_);
  if (seams_.journal_verify() || !preferences) return contract(Contract::IncompatibleProtocol);
  return *preferences;
}

std::optional<CommonAgentStateError> NativeCoreBootstrap::verify_existing_sqlite(
    const std::filesystem::path& path) const {
  if (inside_async_runtime()) return CommonAgentStateError::Kind::Storage;
  if (const auto refusal = revalidate_custody()) return *refusal;
  if (!installed_programme() || !origin_holds()) return contract(Contract::UnknownProduct);
  const CommonAgentStateError invalid = contract(Contract::InvalidAdapter);
  if (!facts_.existing_native_projection) return invalid;
  if (!same_components(path, facts_.existing_database_path)) return invalid;
  // The file must be examined before SQLite or an external transport is in use, so either fact
  // refuses it.
  if (facts_.sqlite_opened || facts_.external_transport_constructed) return invalid;
  if (!existing_sqlite_file_sound(path)) return invalid;
  return std::nullopt;
}

std::optional<ResourceError> backend_gate(const NativeCoreBootstrap& bootstrap,
                                          std::string_view owner_id) {
  if (!bootstrap.installed_programme()) return ResourceError::RecoveryRequired;
  // The particular custody error is dropped here; callers see only RecoveryRequired.
  if (bootstrap.revalidate_custody()) return ResourceError::RecoveryRequired;
  return bootstrap.require_owner_epoch_and_preferences(owner_id);
}

std::optional<std::uint8_t> validate_native_preferences_update(
    const resource_preferences::CommonResourcePreferencesUpdate& update) {
  // Code 0 is a failure, which resource_error maps to Invalid; success is the empty optional.
  if (!update.validate()) return std::uint8_t{0};
  return std::nullopt;
}

}  // namespace vellox_razod_agent::platform_contract::native_core
