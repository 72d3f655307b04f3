// The recovery sources of smart offload bound to the clients that reach them: the catalog's K2K
// callbacks over the product service's coverage attestations and the local network agent, and its
// custody callbacks over the Rerorizor Avirire client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vellox/console/k2k_coverage/k2k_coverage.hpp"
#include "vellox/console/protected_storage/protected_storage.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/library/model_residency.hpp"
#include "vellox/library/smart_offload_coordinator.hpp"

namespace vellox::console::smart_offload_sources {

// Every coverage request of smart offload asks for this many verified placements.
inline constexpr std::int64_t MINIMUM_VERIFIED_PLACEMENTS = 2;

// The K2K handle: none unless both a coverage client and an agent client are given. The
// callbacks neither retry nor translate what the clients throw.
std::shared_ptr<const smart_offload_coordinator::K2kStorage> k2k_storage(
    std::shared_ptr<const k2k_coverage::K2kCoverageClient> coverage,
    std::shared_ptr<razod::RazodAgentClient> razod);

// The account a custody document kept in an offload receipt belongs to, from its verified claims;
// errors::IntegrityError when that is not the installation's account.
using CustodyDocumentAccount = std::function<std::string(std::string_view document)>;

// The custody handle: uploads under the installation's `account` with a reservation and an
// idempotency key derived from the account, the object and the offload's operation, so that every
// retry of one offload meets the same reservation; restores and releases under the account the
// kept document names. None without a client.
std::shared_ptr<const smart_offload_coordinator::ProtectedStorage> protected_storage(
    std::shared_ptr<const protected_storage::ProtectedStorageReader> client, std::string account,
    CustodyDocumentAccount document_account);

// Whether a family's desired residency is the peer network; an unreadable policy (or none) keeps
// every family on the device.
smart_offload_coordinator::K2kResidency k2k_residency(
    std::shared_ptr<const model_residency::ModelResidencyStore> residency);

}  // namespace vellox::console::smart_offload_sources
