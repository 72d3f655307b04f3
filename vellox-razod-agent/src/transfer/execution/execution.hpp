// Execution of one transfer round's asset assignments: planning K2K superframes (whole assets
// grouped in asset order under a byte budget, each frame servable by every one of a common set of
// sources, with the sources that already failed it), and the observed execution of per-asset
// assignments on a pool of at most 32 worker threads that stage each asset from its source while
// the calling thread shows every staged asset to an observer as it arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/assignment/assignment.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"
#include "vellox-razod-agent/src/transfer/source/transfer_errors.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::execution {

using SourceHandle = std::shared_ptr<source::Source>;

// InvalidInput: an argument, plan or assignment breaks a rule; Incomplete: not every assignment
// got a result; Agent: the download state machine's error, passed on unchanged from an observer.
enum class ExecutionErrorKind : std::uint8_t { InvalidInput, Incomplete, Agent };
struct ExecutionError {
  ExecutionErrorKind kind = ExecutionErrorKind::InvalidInput;
  state::AgentError agent = state::AgentError::InvalidTransfer;  // Agent only

  static ExecutionError invalid_input() noexcept { return {ExecutionErrorKind::InvalidInput}; }
  static ExecutionError incomplete() noexcept { return {ExecutionErrorKind::Incomplete}; }
  static ExecutionError from_agent(state::AgentError error) noexcept {
    return {ExecutionErrorKind::Agent, error};
  }
  friend bool operator==(const ExecutionError&, const ExecutionError&) = default;
};
// "execution_invalid_input", "execution_incomplete", or the agent error's own code.
std::string_view code(const ExecutionError& error) noexcept;

class ExecutionFailure : public std::runtime_error {
 public:
  explicit ExecutionFailure(ExecutionError error);
  const ExecutionError& error() const noexcept { return error_; }

 private:
  ExecutionError error_;
};

using assignment::PlannedAssetAssignment;
using k2k::K2kRange;
using k2k::K2kSuperframe;

// ---- Superframe planning -----------------------------------------------------------------------

inline constexpr std::uint64_t MIN_SUPERFRAME_BUDGET = 1048576;

struct PlannedAdaptiveSuperframe {
  K2kSuperframe superframe;
  std::vector<std::size_t> eligible_sources;  // distinct, ascending, never empty
  std::vector<std::size_t> failed_sources;    // distinct, ascending

  // Whether the frame may go to `source` now: an eligible source that has not failed it, or any
  // eligible source once all have.
  bool can_dispatch_to(std::size_t source) const noexcept;
  // Throws ExecutionFailure(InvalidInput) for a source that was never eligible.
  void record_failed_source(std::size_t source);
};

// All frames or none: throws ExecutionFailure(InvalidInput). Reads its arguments only.
std::vector<PlannedAdaptiveSuperframe> plan_adaptive_superframes(
    const transport::TransportPlan& plan, std::span<const PlannedAssetAssignment> assignments,
    std::span<const SourceHandle> sources, std::uint64_t byte_budget);

// ---- Observed execution ------------------------------------------------------------------------

inline constexpr std::size_t MAX_EXECUTION_WORKERS = 32;

struct ExecutedAsset {
  std::string source_id;
  staging::StagedAsset staged;  // what stage_asset returned, unchanged
  std::uint64_t asset_index = 0;
  state::SourceClass source_class = state::SourceClass::Origin;
};

struct AssetExecutionFailure {
  std::string source_id;
  staging::StagingError error{staging::StagingErrorKind::Io};  // what stage_asset threw, unchanged
  std::uint64_t asset_index = 0;
  state::SourceClass source_class = state::SourceClass::Origin;
};

struct ExecutionBatch {
  std::vector<ExecutedAsset> executed;          // ascending asset index
  std::vector<AssetExecutionFailure> failures;  // ascending asset index
};

// Runs on the calling thread for every staged asset as it arrives; an ExecutionFailure it throws
// stops the call and is rethrown unchanged.
using ExecutionObserver = std::function<void(const ExecutedAsset&)>;

// The request label of one assignment: "<download id>:<asset index>:<source index>".
std::string request_label(std::string_view download_id, std::uint64_t asset_index,
                          std::size_t source_index);

// Throws ExecutionFailure: InvalidInput before anything runs, Incomplete, or the observer's error.
// Returns only after every worker has ended.
ExecutionBatch execute_asset_assignments_observed(
    const transport::TransportPlan& plan, std::span<const PlannedAssetAssignment> assignments,
    std::span<const SourceHandle> sources, staging::StagingStore& store,
    std::string_view download_id, bool exclude_peer_classes, std::size_t requested_workers,
    const staging::PublicTransportMemory* lease, const ExecutionObserver& observer);

namespace detail {
// The staging call a worker makes for one assignment; the store's own in the public call.
using StageAsset = std::function<staging::StagedAsset(
    const transport::TransportAsset& asset, std::uint64_t first_byte, source::Source& source,
    const std::string& request_label)>;
// The call after the store's permission check, staging through `stage`.
ExecutionBatch execute_with(const transport::TransportPlan& plan,
                            std::span<const PlannedAssetAssignment> assignments,
                            std::span<const SourceHandle> sources, std::string_view download_id,
                            bool exclude_peer_classes, std::size_t requested_workers,
                            const std::function<bool(std::size_t workers)>& permits,
                            const StageAsset& stage, const ExecutionObserver& observer);
}  // namespace detail

}  // namespace vellox_razod_agent::execution
