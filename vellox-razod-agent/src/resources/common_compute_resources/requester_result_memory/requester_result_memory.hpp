// Memory the owner holds for data kept in process: a quarn requester result (its metadata, then
// its payload once the ciphertext size is known) and a verified inference authority. Each wraps
// shared in-process leases of the owner; the last holder's drop releases the reservation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::state {
struct DownloadRecord;
struct ResolvedPull;
}  // namespace vellox_razod_agent::state

namespace vellox_razod_agent::common_compute_resources::requester_result_memory {

using Lease = std::shared_ptr<CommonComputeMemoryLease>;

inline constexpr std::uint64_t METADATA_BYTES = 562040432;
inline constexpr std::uint64_t MAX_PAYLOAD_BYTES = 134217728;
inline constexpr std::uint64_t MAX_AUTHORITY_BYTES = 553648128;
inline constexpr std::string_view ALLOCATION_FORMAT = "vellox-quarn-requester-result-allocation-v1";

class QuarnResultMemory {
 public:
  static std::optional<QuarnResultMemory> metadata(const CommonComputeResourceOwner& owner,
                                                   std::string_view binding_sha256,
                                                   ResourceError& error);
  // Consumes the memory; on a refusal it is dropped with its claims.
  static std::optional<QuarnResultMemory> with_payload(QuarnResultMemory memory,
                                                       std::uint64_t ciphertext_bytes,
                                                       ResourceError& error);
  QuarnResultMemory metadata_only() const { return {owner_, binding_, metadata_, nullptr}; }
  bool belongs_to_owner(const CommonComputeResourceOwner& owner) const;
  bool covers_ciphertext(std::uint64_t bytes) const;
  bool currently_permitted() const;
  const Lease& payload() const { return payload_; }

  // A claim under a context digest of a fresh allocation document: two reservations for one
  // binding and kind never share a digest.
  static Lease reserve(CommonComputeResourceOwner owner, std::string_view binding,
                       std::string_view kind, std::uint64_t ram_bytes, ResourceError& error);

 private:
  QuarnResultMemory(CommonComputeResourceOwner owner, std::string binding, Lease metadata,
                    Lease payload)
      : owner_(std::move(owner)),
        binding_(std::move(binding)),
        metadata_(std::move(metadata)),
        payload_(std::move(payload)) {}

  CommonComputeResourceOwner owner_;
  std::string binding_;
  Lease metadata_;
  Lease payload_;
};

// The memory under which the download state machine may cache an accepted resolution.
class ResolutionMemory {
 public:
  explicit ResolutionMemory(Lease claim) : claim_(std::move(claim)) {}
  bool currently_permitted() const;
  bool belongs_to_owner(const CommonComputeResourceOwner& owner) const;
  // A claim sized for the record and its resolved pull held in memory, under this claim's product
  // class and context.
  Lease retained_cache(const state::DownloadRecord& record, const state::ResolvedPull& pull,
                       ResourceError& error) const;
  // 1 and the length of the compact array of the record and the pull; none past 64 bits.
  static std::optional<std::uint64_t> cache_json_bytes(const state::DownloadRecord& record,
                                                       const state::ResolvedPull& pull);

 private:
  Lease claim_;
};

// The memory of a verified inference authority. The SQL pool holds it as an in-process claim.
class AuthorityMemory {
 public:
  explicit AuthorityMemory(Lease claim) : claim_(std::move(claim)) {}
  bool currently_permitted() const { return claim_ && claim_->currently_permitted(); }
  const Lease& claim() const { return claim_; }

 private:
  Lease claim_;
};

std::optional<AuthorityMemory> reserve_authority_memory(CommonComputeResourceOwner& owner,
                                                        std::string_view digest,
                                                        std::uint64_t bytes, ResourceError& error);

}  // namespace vellox_razod_agent::common_compute_resources::requester_result_memory
