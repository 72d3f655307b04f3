// The claim rows of the common agent state database: the reader that turns a row back into a
// ResourceClaim and refuses any row that breaks the claim rules, the owner-epoch check, the
// frozen-database barrier, what is still free, the localize-job guard and the schema batch runner.
// None of these opens or ends a transaction except the two barrier operations: the caller runs
// each claim operation inside its own immediate transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::physical_resources {

inline constexpr std::size_t MAX_LIVE_CLAIMS = 4096;
inline constexpr std::size_t MAX_REQUEST_JSON = 32768;
inline constexpr std::size_t MAX_HELD_JSON = 16384;
inline constexpr std::size_t MAX_CUSTODY_JSON = 4096;
inline constexpr std::string_view RELEASED_HELD_JSON =
    "{\"cpu_threads\":0,\"ram_bytes\":0,\"gpu_memory_bytes\":{}}";

struct ResourceReleaseProof {
  enum class Kind : std::uint8_t { Reserved, Starting, Custody, InProcessMemory };
  Kind kind = Kind::Reserved;
  std::string custody_sha256;          // Custody: the quiescence proof of the claim's scope
  InProcessMemoryReleased in_process;  // InProcessMemory
  bool accepts(const ResourceClaim& claim) const;
};

// Whether the schema holds an object named with the native pool's prefixes; the error is
// InvalidTransition when frozen and Storage when the check fails.
std::optional<ResourceError> verify_ordinary_open_not_frozen(base::sqlite::Connection& connection);
// Runs a "BEGIN IMMEDIATE; ... COMMIT;" batch in its own write transaction while not frozen.
// False on any failure (the transaction is rolled back).
bool execute_ordinary_schema_batch(base::sqlite::Connection& connection, std::string_view batch);
bool ensure_ordinary_active_claim_index(base::sqlite::Connection& connection);

std::optional<ResourceError> verify_owner(base::sqlite::Connection& connection,
                                          std::string_view owner_epoch);
std::optional<ResourceError> verify_sql_resource_authority(base::sqlite::Connection& connection,
                                                           std::string_view owner_epoch);

// The claim row, none without one, or Storage for a row that breaks any rule.
std::optional<ResourceClaim> read_claim_row(base::sqlite::Connection& connection,
                                            std::string_view reservation_id, ResourceError& error);

struct Availability {
  PhysicalResources available;
  std::size_t live_claims = 0;  // the excepted claim included
};
// `capacity` (as the user's stored caps already allow it) less what every claim not RELEASED
// holds (`except` left out).
std::optional<Availability> available_resources_except(base::sqlite::Connection& connection,
                                                       const PhysicalResources& capacity,
                                                       const std::optional<std::string>& except,
                                                       ResourceError& error);
std::optional<ResourceError> verify_no_held_localize_claims(base::sqlite::Connection& connection,
                                                            std::string_view job_sha256);

// The held set as stored (keys cpu_threads, ram_bytes, gpu_memory_bytes).
std::string held_json(const PhysicalResources& held);

}  // namespace vellox_razod_agent::physical_resources
