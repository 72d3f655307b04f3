// Superframe planning: whole assets, in asset order, grouped under a byte budget into frames that
// every source of a common set can serve.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "vellox-razod-agent/src/transfer/execution/execution.hpp"

namespace vellox_razod_agent::execution {
namespace {

[[noreturn]] void invalid() { throw ExecutionFailure(ExecutionError::invalid_input()); }

// The input must be in ascending order. Both lists passed in here keep to that: the planner sorts
// the candidates, and failed sources are inserted at their sorted place.
bool contains(const std::vector<std::size_t>& sorted, std::size_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

// An empty ranges list means that no frame is open. Otherwise eligible is the running intersection
// of the candidates of the assets taken in so far, and total is the sum of their sizes.
struct FrameUnderConstruction {
  std::vector<K2kRange> ranges;
  std::vector<std::size_t> eligible;  // ascending
  std::uint64_t total = 0;
};

// Sequence numbers follow from the position in the output, 0, 1, 2 and so on. An empty frame is
// skipped, so no frame without ranges is produced. The frame is reset at the end because its
// vectors have been moved from.
void flush_adaptive_frame(const transport::TransportPlan& plan, FrameUnderConstruction& frame,
                          std::vector<PlannedAdaptiveSuperframe>& planned) {
  if (frame.ranges.empty()) return;
  PlannedAdaptiveSuperframe out;
  out.superframe.revision_id = plan.revision_id;
  out.superframe.sequence = planned.size();
  out.superframe.total_bytes = frame.total;
  out.superframe.ranges = std::move(frame.ranges);
  out.eligible_sources = std::move(frame.eligible);
  planned.push_back(std::move(out));
  frame = FrameUnderConstruction{};
}

}  // namespace

std::string_view code(const ExecutionError& error) noexcept {
  switch (error.kind) {
    case ExecutionErrorKind::InvalidInput:
      return "execution_invalid_input";
    case ExecutionErrorKind::Incomplete:
      return "execution_incomplete";
    case ExecutionErrorKind::Agent:
      return state::code(error.agent);
  }
  return "execution_invalid_input";
}

ExecutionFailure::ExecutionFailure(ExecutionError error)
    : std::runtime_error(std::string(execution::code(error))), error_(error) {}

// A source that has failed is passed over as long as some other eligible source has not.
bool PlannedAdaptiveSuperframe::can_dispatch_to(std::size_t source) const noexcept {
  if (!contains(eligible_sources, source)) return false;
  if (!contains(failed_sources, source)) return true;
  return failed_sources.size() == eligible_sources.size();
}

// With eligible sources 0 and 2, a failure of 0 leaves only 2 dispatchable; a failure of 2 then
// empties the list and both may be tried again. With a single eligible source the list is emptied
// at once.
void PlannedAdaptiveSuperframe::record_failed_source(std::size_t source) {
  if (!contains(eligible_sources, source)) invalid();
  const auto at = std::lower_bound(failed_sources.begin(), failed_sources.end(), source);
  if (at == failed_sources.end() || *at != source) failed_sources.insert(at, source);
  // Once every eligible source has failed, all may be tried again.
  if (failed_sources.size() == eligible_sources.size()) failed_sources.clear();
}

std::vector<PlannedAdaptiveSuperframe> plan_adaptive_superframes(
    const transport::TransportPlan& plan, std::span<const PlannedAssetAssignment> assignments,
    std::span<const SourceHandle> sources, std::uint64_t byte_budget) {
  try {
    plan.validate();
  } catch (const transport::PlanDocumentFailure&) {
    invalid();
  }
  if (byte_budget < MIN_SUPERFRAME_BUDGET || byte_budget > k2k::MAX_SUPERFRAME_BYTES ||
      sources.empty() || assignments.empty()) {
    invalid();
  }
  std::vector<PlannedAssetAssignment> sorted(assignments.begin(), assignments.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });

  std::vector<PlannedAdaptiveSuperframe> planned;
  FrameUnderConstruction frame;
  std::set<std::uint64_t> seen;
  for (const PlannedAssetAssignment& assignment : sorted) {
    const std::uint64_t index = assignment.ordinal;
    if (index >= plan.assets.size()) invalid();
    const transport::TransportAsset& asset = plan.assets[index];
    // The offset is compared with the asset size before the subtraction, which would otherwise
    // wrap around. A second assignment for the same ordinal fails at the insert into seen.
    if (asset.ordinal != index || !seen.insert(index).second ||
        assignment.transport_id != asset.transport_id || assignment.resume_offset > asset.bytes ||
        assignment.bytes != asset.bytes - assignment.resume_offset ||
        assignment.candidates.empty() ||
        std::find(assignment.candidates.begin(), assignment.candidates.end(),
                  assignment.source_index) == assignment.candidates.end() ||
        asset.bytes == 0 || asset.bytes > k2k::MAX_SUPERFRAME_BYTES) {
      invalid();
    }
    for (const std::size_t candidate : assignment.candidates) {
      if (candidate >= sources.size() || !sources[candidate] ||
          !sources[candidate]->supports_k2k_superframes()) {
        invalid();
      }
    }
    std::vector<std::size_t> own(assignment.candidates.begin(), assignment.candidates.end());
    std::sort(own.begin(), own.end());
    if (std::adjacent_find(own.begin(), own.end()) != own.end()) invalid();

    std::vector<std::size_t> shared;
    if (frame.ranges.empty()) {
      shared = own;
    } else {
      // set_intersection needs both inputs sorted, which is why own is sorted above.
      std::set_intersection(frame.eligible.begin(), frame.eligible.end(), own.begin(), own.end(),
                            std::back_inserter(shared));
    }
    // An empty frame accepts its first asset without a look at the budget, so an asset above the
    // budget gets a frame to itself. With a budget of 100 and sizes 60, 30 and 20, the first two
    // share a frame of 90 and the third opens a new one.
    const bool joins = frame.ranges.empty() ||
                       (frame.total + asset.bytes <= byte_budget &&
                        frame.ranges.size() < k2k::MAX_SUPERFRAME_RANGES && !shared.empty());
    if (joins) {
      frame.eligible = std::move(shared);
    } else {
      flush_adaptive_frame(plan, frame, planned);
      frame.eligible = own;
    }
    // The resume offset is not carried over: the range starts at 0, and the full size counts
    // towards the frame's total.
    frame.ranges.push_back(
        K2kRange{asset.transport_id, asset.sha256, asset.ordinal, asset.bytes, 0, asset.bytes});
    frame.total += asset.bytes;
  }
  flush_adaptive_frame(plan, frame, planned);
  return planned;
}

}  // namespace vellox_razod_agent::execution
