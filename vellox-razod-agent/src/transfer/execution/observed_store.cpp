// Observed execution on the peer staging store.
#include "vellox-razod-agent/src/transfer/execution/execution.hpp"

namespace vellox_razod_agent::execution {

ExecutionBatch execute_asset_assignments_observed(
    const transport::TransportPlan& plan, std::span<const PlannedAssetAssignment> assignments,
    std::span<const SourceHandle> sources, staging::StagingStore& store,
    std::string_view download_id, bool exclude_peer_classes, std::size_t requested_workers,
    const staging::PublicTransportMemory* lease, const ExecutionObserver& observer) {
  // The store refuses every call that carries a transport memory lease (the worker count is at
  // least 1), so no worker ever runs under one.
  const auto permits = [&](std::size_t workers) {
    return store.permits_transport_workers(lease, workers);
  };
  const std::string session(download_id);
  const auto stage = [&](const transport::TransportAsset& asset, std::uint64_t first_byte,
                         source::Source& source, const std::string& label) {
    return store.stage_asset(session, asset, first_byte, source, label);
  };
  return detail::execute_with(plan, assignments, sources, download_id, exclude_peer_classes,
                              requested_workers, permits, stage, observer);
}

}  // namespace vellox_razod_agent::execution
