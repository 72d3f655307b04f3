/*
 * Reserves in-process memory for results, resolution caches and authority data through the owner's
 * reserve_in_process_memory(). A Quarn result starts with a metadata claim, to which a payload
 * claim can be added, and both must stay permitted for the whole to count as permitted. A
 * resolution cache is measured by writing its JSON into a counting sink and then gets a claim
 * under the product and context of the claim it belongs to. Quarn and authority claims are checked
 * for permission once more after they are made.
 */
#include "vellox-razod-agent/src/resources/common_compute_resources/requester_result_memory/requester_result_memory.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_host_pressure/common_compute_host_pressure.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"

namespace vellox_razod_agent::common_compute_resources::requester_result_memory {
namespace {

// Accepts 64 hex digits in lower case; the same digest in capitals is refused.
bool id_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

class CountingSink final : public state::CompactSink {
 public:
  void write(std::string_view bytes) override {
    // Written as a subtraction so that the test itself cannot wrap. cache_json_bytes() catches the
    // exception and gives no size.
    if (bytes.size() > UINT64_MAX - count) throw std::overflow_error("resolution cache size");
    count += bytes.size();
  }
  std::uint64_t count = 1;
};

}  // namespace

bool ResolutionMemory::currently_permitted() const {
  if (!claim_->currently_permitted()) return false;
  resource_preferences::CommonResourcePreferencesError error{};
  const auto preferences = claim_->owner().resource_preferences(error);
  // A limit of exactly zero for threads or RAM withdraws permission even while the claim stands,
  // and so do preferences that cannot be read.
  return preferences && preferences->limits.maximum_cpu_threads != std::uint32_t{0} &&
         preferences->limits.maximum_ram_bytes != std::uint64_t{0};
}

bool ResolutionMemory::belongs_to_owner(const CommonComputeResourceOwner& owner) const {
  return claim_->belongs_to(owner) && claim_->currently_permitted();
}

std::optional<std::uint64_t> ResolutionMemory::cache_json_bytes(const state::DownloadRecord& record,
                                                                const state::ResolvedPull& pull) {
  CountingSink sink;
  try {
    // The two parts are counted as one JSON array. The sink starts at 1, so a record of 100 bytes
    // and a pull of 50 give 1 + 3 + 150 = 154.
    sink.write("[");
    record.write_compact(sink);
    sink.write(",");
    pull.write_compact(sink);
    sink.write("]");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return sink.count;
}

Lease ResolutionMemory::retained_cache(const state::DownloadRecord& record,
                                       const state::ResolvedPull& pull,
                                       ResourceError& error) const {
  if (!currently_permitted()) {
    error = ResourceError::CapacityUnavailable;
    return nullptr;
  }
  const std::optional<std::uint64_t> json_bytes = cache_json_bytes(record, pull);
  const std::optional<std::uint64_t> bytes =
      json_bytes
          ? common_compute_host_pressure::CommonComputeHostPressure::retained_json_memory_bytes(
                *json_bytes)
          : std::nullopt;
  // A size that could not be counted and one that could not be converted both end here as Invalid.
  if (!bytes) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  const auto& request = claim_->claim().request;
  return claim_->owner().reserve_in_process_memory(request.product, request.context_sha256, *bytes,
                                                   error);
}

Lease QuarnResultMemory::reserve(CommonComputeResourceOwner owner, std::string_view binding,
                                 std::string_view kind, std::uint64_t ram_bytes,
                                 ResourceError& error) {
  base::Bytes nonce;
  try {
    // The nonce goes into the hashed document, so two reservations with the same binding, kind and
    // size get different contexts. reserve_in_process_memory() derives its reservation id from
    // that context.
    nonce = base::crypto::random_bytes(16);
  } catch (const std::exception&) {
    error = ResourceError::Storage;
    return nullptr;
  }
  base::JsonArray nonce_values;
  for (const std::uint8_t byte : nonce) nonce_values.emplace_back(std::uint64_t{byte});
  std::string document;
  try {
    document = common_compute_runtime::canonical_json(
        base::JsonObject{{"binding_sha256", std::string(binding)},
                         {"format", std::string(ALLOCATION_FORMAT)},
                         {"kind", std::string(kind)},
                         {"nonce", std::move(nonce_values)},
                         {"ram_bytes", ram_bytes}});
  } catch (const std::exception&) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  Lease lease = owner.reserve_in_process_memory(
      CommonAgentProduct::Quarn, common_compute_runtime::sha256_hex(document), ram_bytes, error);
  if (!lease) return nullptr;
  // Permission may have gone since the claim was made; the lease is then dropped on return.
  if (!lease->currently_permitted()) {
    error = ResourceError::CapacityUnavailable;
    return nullptr;
  }
  return lease;
}

std::optional<QuarnResultMemory> QuarnResultMemory::metadata(
    const CommonComputeResourceOwner& owner, std::string_view binding_sha256,
    ResourceError& error) {
  if (!id_text(binding_sha256)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  Lease claim = reserve(owner, binding_sha256, "metadata", METADATA_BYTES, error);
  if (!claim) return std::nullopt;
  return QuarnResultMemory(owner, std::string(binding_sha256), std::move(claim), nullptr);
}

std::optional<QuarnResultMemory> QuarnResultMemory::with_payload(QuarnResultMemory memory,
                                                                 std::uint64_t ciphertext_bytes,
                                                                 ResourceError& error) {
  if (ciphertext_bytes == 0 || ciphertext_bytes > MAX_PAYLOAD_BYTES ||
      !memory.currently_permitted()) {
    error = ResourceError::CapacityUnavailable;
    return std::nullopt;
  }
  // The new payload is claimed while an old one is still held, so both count for a moment. 1 MiB
  // of ciphertext claims 4 MiB. On failure the object passed in is not handed back.
  Lease payload = reserve(memory.owner_, memory.binding_, "payload", 4 * ciphertext_bytes, error);
  if (!payload) return std::nullopt;
  memory.payload_ = std::move(payload);  // a previous payload claim is released here
  return memory;
}

bool QuarnResultMemory::belongs_to_owner(const CommonComputeResourceOwner& owner) const {
  return metadata_->belongs_to(owner) && (!payload_ || payload_->belongs_to(owner));
}

bool QuarnResultMemory::covers_ciphertext(std::uint64_t bytes) const {
  // From 2^62 on, 4 * bytes wraps: 2^62 itself would become 0 and pass with a claim of any size. A
  // held claim of 4 MiB covers up to 1 MiB of ciphertext.
  if (bytes == 0 || bytes >= (std::uint64_t{1} << 62) || !payload_) return false;
  return payload_->claim().held.ram_bytes >= 4 * bytes && currently_permitted();
}

bool QuarnResultMemory::currently_permitted() const {
  return metadata_->currently_permitted() && (!payload_ || payload_->currently_permitted());
}

std::optional<AuthorityMemory> reserve_authority_memory(CommonComputeResourceOwner& owner,
                                                        std::string_view digest,
                                                        std::uint64_t bytes, ResourceError& error) {
  if (!id_text(digest) || bytes == 0 || bytes > MAX_AUTHORITY_BYTES) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  // The binding is verified before anything is claimed, and its own error goes to the caller, so a
  // changed owner can be told from a lack of memory.
  if (const Result failure = owner.verify_adopted_binding()) {
    error = *failure;
    return std::nullopt;
  }
  // The SQL pool holds authority memory in process; the native core would give none.
  Lease claim = owner.reserve_in_process_memory(CommonAgentProduct::Ai, digest, bytes, error);
  if (!claim) return std::nullopt;
  AuthorityMemory memory(std::move(claim));
  if (!memory.currently_permitted()) {
    error = ResourceError::CapacityUnavailable;
    return std::nullopt;
  }
  return memory;
}

}  // namespace vellox_razod_agent::common_compute_resources::requester_result_memory
