// The admission of a state-6 move into a keeper pool and the projection of an installed state.
// The agent checks these records but admits nothing: the native state-6 admission is closed, and
// its revalidation (with the journal, in migration_admission/admission.hpp) always refuses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/base_records.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::migration_admission {

enum class Phase : std::uint8_t { Admitted, Recovered, Transferred };
std::string_view phase_text(Phase phase);  // "Admitted", "Recovered", "Transferred"

struct InstalledState6Projection {
  std::string creation_epoch;
  std::string context_sha256;
  std::string infrastructure_claim_id;
  base::Json to_json() const;
  static std::optional<InstalledState6Projection> from_json(const base::Json& value);
  friend bool operator==(const InstalledState6Projection&,
                         const InstalledState6Projection&) = default;
};

struct AdmissionRecord {
  std::string pool_sha256;
  std::array<std::uint64_t, 5> database_identity{};
  native_process_scope::NativeProcessScope process;
  ResourceClaim claim;
  Phase phase = Phase::Admitted;

  // The claim passes the keeper's claim check, the scope its own, the pool is a digest; then an
  // "ai" claim of a plain process with no envelope, in-process memory, localize job or GPU, with
  // custody and a boot digest, in the lifecycle and revision its phase fixes. Inconsistent
  // otherwise.
  std::optional<KeeperError> validate() const;
  base::Json to_json() const;
  static std::optional<AdmissionRecord> from_json(const base::Json& value);
  friend bool operator==(const AdmissionRecord&, const AdmissionRecord&) = default;
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper::migration_admission
