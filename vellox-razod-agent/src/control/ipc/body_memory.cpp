/*
 * Turns a body's allocation document into a reservation: the document is completed, written
 * canonically and hashed, and the owner holds the bytes under that digest. Every failure before
 * the owner is asked answers Unavailable; only the owner's own refusal passes through
 * capacity_refusal and can become Busy.
 */
#include "vellox-razod-agent/src/control/ipc/body_memory.hpp"

#include <exception>
#include <string>
#include <utility>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::ipc {

using Error = common_compute_requester_service::CommonComputeRequesterError;
using physical_resources::ResourceError;

Error capacity_refusal(ResourceError error) {
  return error == ResourceError::CapacityUnavailable || error == ResourceError::CapacityStale
             ? Error::Busy
             : Error::Unavailable;
}

std::variant<BodyMemoryLease, Error> reserve_body_memory(
    const common_compute_requester_service::CommonComputeRequesterContext& context,
    base::Json members, std::uint64_t ram_bytes) {
  if (!context.resource_owner) return Error::Unavailable;
  const std::string journal_root = context.requester_root.string();
  // The root goes into a JSON string below, so its bytes are checked first.
  if (!base::is_valid_utf8(journal_root)) return Error::Unavailable;
  base::JsonArray nonce;
  try {
    // Two bodies with equal members still get different digests, because each draws its own nonce.
    for (const std::uint8_t byte : base::crypto::random_bytes(16)) nonce.emplace_back(byte);
  } catch (const std::exception&) {
    return Error::Unavailable;
  }
  std::string document;
  try {
    // These four are written last, over a caller's members of the same names.
    members["authorization"] = context.authorization.to_json();
    members["journal_root"] = journal_root;
    members["ram_bytes"] = ram_bytes;
    members["allocation_nonce"] = base::Json(std::move(nonce));
    document = common_compute_runtime::canonical_json(members);
  } catch (const std::exception&) {
    return Error::Unavailable;
  }
  common_compute_resources::CommonComputeResourceOwner owner = *context.resource_owner;
  ResourceError error{};
  BodyMemoryLease lease = owner.reserve_in_process_memory(
      physical_resources::CommonAgentProduct::Ai, common_compute_runtime::sha256_hex(document),
      ram_bytes, error);
  // A null lease is the refusal, and `error` is read only then.
  if (!lease) return capacity_refusal(error);
  return lease;
}

}  // namespace vellox_razod_agent::ipc
