// The records of the machine's physical-resource accounting: resource sets, claim requests, stored
// claims with their lifecycle, and the error every pool operation reports. Both claim backends
// (the SQL rows of the common agent state and the native pool keeper's journal) keep these records
// unchanged. JSON is written compactly with members in field order; readers only parse, and
// validation is separate. Plain values; nothing here throws but std::bad_alloc, except where said.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"
#include "vellox_common_agent_contract/negotiation.hpp"

namespace vellox_razod_agent::physical_resources {

// The largest count the agent's canonical JSON admits (2^53 - 1).
inline constexpr std::uint64_t SAFE_LIMIT = 9007199254740991ULL;
inline constexpr std::uint32_t MAX_CPU_THREADS = 4096;
inline constexpr std::size_t MAX_GPUS = 64;

enum class ResourceError : std::uint8_t {
  Invalid,
  Storage,
  OwnerChanged,
  CapacityStale,
  CapacityUnavailable,
  Conflict,
  NotFound,
  InvalidTransition,
  RecoveryRequired,
};
std::string_view debug_name(ResourceError error);

using CommonAgentProduct = vellox_common_agent_contract::negotiation::CommonAgentProduct;
std::string_view product_text(CommonAgentProduct product);  // "ai", "quarn"

struct PhysicalResources {
  std::uint32_t cpu_threads = 0;
  std::uint64_t ram_bytes = 0;
  std::map<std::string, std::uint64_t> gpu_memory_bytes;  // byte order of the identifiers

  bool is_zero() const { return cpu_threads == 0 && ram_bytes == 0 && gpu_memory_bytes.empty(); }
  bool validate() const;
  // Whether this set fits within `available`: no more threads or RAM, and every GPU of this set is
  // one of `available` with at least as many bytes.
  bool fits(const PhysicalResources& available) const;
  // `available` less a claim's holding: threads and RAM floored at zero, and every GPU the holding
  // names removed whole, since a GPU is held by one claim at a time.
  static PhysicalResources subtract_claim(const PhysicalResources& available,
                                          const PhysicalResources& held);

  base::Json to_json() const;
  static std::optional<PhysicalResources> from_json(const base::Json& value);
  friend bool operator==(const PhysicalResources&, const PhysicalResources&) = default;
};

struct CpuEnvelopeParent {
  std::string reservation_id;
  std::string programme_sha256;
  base::Json to_json() const;
  static std::optional<CpuEnvelopeParent> from_json(const base::Json& value);
  friend bool operator==(const CpuEnvelopeParent&, const CpuEnvelopeParent&) = default;
};

struct ResourceClaimRequest {
  bool in_process_memory = false;
  std::optional<CpuEnvelopeParent> cpu_envelope_parent;
  std::string reservation_id;
  CommonAgentProduct product = CommonAgentProduct::Quarn;
  std::string context_sha256;
  std::optional<std::string> localize_job_sha256;
  PhysicalResources resources;

  bool validate() const;
  base::Json to_json() const;
  static std::optional<ResourceClaimRequest> from_json(const base::Json& value);
  friend bool operator==(const ResourceClaimRequest&, const ResourceClaimRequest&) = default;
};

enum class ResourceLifecycle : std::uint8_t {
  Reserved,
  Starting,
  Active,
  RecoveryRequired,
  Released,
};
// "RESERVED", "STARTING", "ACTIVE", "RECOVERY_REQUIRED", "RELEASED".
std::string_view lifecycle_text(ResourceLifecycle lifecycle);
std::optional<ResourceLifecycle> lifecycle_from_text(std::string_view text);

struct ResourceClaim {
  ResourceClaimRequest request;
  std::string owner_epoch;
  std::optional<std::string> boot_sha256;
  ResourceLifecycle lifecycle = ResourceLifecycle::Reserved;
  PhysicalResources held;
  std::optional<std::string> custody_sha256;
  std::optional<native_process_scope::NativeProcessScope> custody_scope;
  std::uint64_t revision = 1;
  std::uint64_t updated_unix = 0;

  // Whether a backend may keep this claim: a valid request and holding, digests where digests go,
  // a holding within the request, zero exactly when released, custody only where the lifecycle
  // allows it and bound by its digest, and no threads on an envelope member.
  bool validate() const;
  base::Json to_json() const;
  static std::optional<ResourceClaim> from_json(const base::Json& value);
  friend bool operator==(const ResourceClaim&, const ResourceClaim&) = default;
};

// A capacity snapshot the resource owner measures and hands to every reserve, grow and
// availability call; good for the second it was taken and the 5 seconds after. Never stored.
struct PhysicalResourceBudget {
  std::string owner_epoch;
  std::uint64_t captured_unix = 0;
  PhysicalResources capacity;
  friend bool operator==(const PhysicalResourceBudget&, const PhysicalResourceBudget&) = default;
};
inline constexpr std::uint64_t BUDGET_LIFETIME_SECONDS = 5;
// Invalid for a budget or time outside its forms; CapacityStale for a budget taken after `now`
// or more than 5 seconds before it.
std::optional<ResourceError> validate_budget(const PhysicalResourceBudget& budget,
                                             std::uint64_t now);

// The release of an in-process memory claim, by the process that holds the memory; both claim
// backends accept it.
struct InProcessMemoryReleased {
  std::string reservation_id;
  std::string custody_sha256;
  // The claim is this one's, an in-process claim of RAM only bound to that digest, and the scope
  // captured now for the calling process is the claim's own.
  bool matches(const ResourceClaim& claim) const;
};

// Readers of a complete text: one object and nothing after it but whitespace.
std::optional<ResourceClaimRequest> read_request(std::string_view text);
std::optional<ResourceClaim> read_claim(std::string_view text);
// The compact text of a record.
std::string write_record(const base::Json& record);

}  // namespace vellox_razod_agent::physical_resources
