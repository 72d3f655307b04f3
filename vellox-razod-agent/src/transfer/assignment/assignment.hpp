// Which source delivers which missing transport asset of a download. The planner probes every
// usable source (in batches of at most eight, on threads of their own when asked) for the assets
// still missing, then gives each asset to one source that holds it: the source an interrupted
// transfer was using if it still qualifies, otherwise the one with the least bytes planned so far.
// Apart from the probes it is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"

namespace vellox_razod_agent::source {
class Source;
enum class SourceError : std::uint8_t;
}  // namespace vellox_razod_agent::source

namespace vellox_razod_agent::assignment {

inline constexpr std::size_t MAX_SOURCES = 64;
inline constexpr std::size_t PROBE_BATCH_SOURCES = 8;
inline constexpr std::uint64_t MAX_PROBE_ASSETS = 4096;
inline constexpr std::uint64_t NO_ASSET_LIMIT = std::numeric_limits<std::uint64_t>::max();

struct AssignmentError {
  enum class Kind : std::uint8_t { InvalidSource, Source, NoAuthorizedSource, CounterOverflow };
  Kind kind = Kind::InvalidSource;
  source::SourceError source{};  // Source only

  friend bool operator==(const AssignmentError&, const AssignmentError&) = default;
};
// "InvalidSource", "Source(Stalled)", "NoAuthorizedSource", "CounterOverflow".
std::string debug_text(const AssignmentError& error);

// What the planner throws.
class AssignmentFailure : public std::runtime_error {
 public:
  explicit AssignmentFailure(AssignmentError error);
  const AssignmentError& error() const noexcept { return error_; }

 private:
  AssignmentError error_;
};

struct PlannedAssetAssignment {
  std::string transport_id;
  std::string source_id;
  std::vector<std::size_t> candidates;  // ascending source indexes; the chosen one among them
  std::uint64_t ordinal = 0;
  std::size_t source_index = 0;
  std::uint64_t resume_offset = 0;
  std::uint64_t bytes = 0;  // still to fetch
  state::SourceClass source_class = state::SourceClass::Peer;

  friend bool operator==(const PlannedAssetAssignment&, const PlannedAssetAssignment&) = default;
};

struct PlannedSourceLoad {
  std::string source_id;
  std::size_t source_index = 0;
  std::uint64_t planned_bytes = 0;
  state::SourceClass source_class = state::SourceClass::Peer;

  friend bool operator==(const PlannedSourceLoad&, const PlannedSourceLoad&) = default;
};

struct AssignmentPlan {
  std::vector<PlannedAssetAssignment> assignments;  // planning order
  std::vector<PlannedSourceLoad> loads;             // probing order
};

// (asset ordinal, source id) pairs that must not be paired again.
using Exclusions = std::set<std::pair<std::uint64_t, std::string>>;

struct PlanningOptions {
  bool exclude_peer_classes = false;  // no Peer, Lan or Relay source takes part
  bool parallel_probes = false;       // each source of a probe batch on a thread of its own
  std::uint64_t asset_limit = NO_ASSET_LIMIT;
};

// Throws AssignmentFailure.
AssignmentPlan plan_asset_assignments_excluding_with_probes(
    const transport::TransportPlan& plan, const std::vector<repository::AssetProgress>& progress,
    const std::vector<std::shared_ptr<source::Source>>& sources, const Exclusions& excluded,
    const PlanningOptions& options);

// One row of the probe table (one entry per asset of the plan, by ordinal), or nothing when the
// source is not usable now. Throws AssignmentFailure.
std::optional<std::vector<bool>> probe_source(const transport::TransportPlan& plan,
                                              const std::vector<transport::TransportAsset>& missing,
                                              source::Source& source);

}  // namespace vellox_razod_agent::assignment
