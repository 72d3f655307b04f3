// The contribution-narrowed source graph and the worker's view of the contribution ledger.
#include <chrono>
#include <stdexcept>

#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::background {
namespace {

// Gives nothing when the clock stands before the epoch, because a negative count cast to unsigned
// would become an enormous time. The cast to whole seconds drops the fraction, so 1.9 s gives 1.
std::optional<std::uint64_t> system_unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool is_seed(const source::Source& source) {
  const state::SourceClass source_class = source.source_class();
  return source_class == state::SourceClass::OrganizationSeed ||
         source_class == state::SourceClass::ManagedSeed;
}

}  // namespace

// The methods below use ledger_ without a null check, so a missing ledger has to be refused here.
LedgerContributionController::LedgerContributionController(
    std::shared_ptr<contribution_store::ContributionController> ledger)
    : ledger_(std::move(ledger)) {
  if (!ledger_) throw std::invalid_argument("a contribution ledger is required");
}

void LedgerContributionController::settle_completed_download_from_record(
    const state::DownloadRecord& record) {
  ledger_->settle_completed_download_from_record(record);
}

std::optional<base::Json> LedgerContributionController::snapshot_document() {
  return ledger_->snapshot_now().to_json();
}

// Translates the ledger's level into the worker's own enum by name, not by number, so the two
// enums need not share an order. What the ledger throws passes through to the caller.
ContributionSnapshot LedgerContributionController::snapshot(std::uint64_t now) {
  using L = contribution_store::ContributionLevel;
  switch (ledger_->snapshot(now).level) {
    case L::Welcome:
      return {ContributionLevel::Welcome};
    case L::Healthy:
      return {ContributionLevel::Healthy};
    case L::Low:
      return {ContributionLevel::Low};
    case L::OriginBacked:
      return {ContributionLevel::OriginBacked};
  }
  // Reached when the level matches none of the four names; the answer is then the one level that
  // narrows the graph.
  return {ContributionLevel::OriginBacked};
}

void apply_contribution_level(SourceGraph& graph, ContributionLevel level) {
  if (level != ContributionLevel::OriginBacked) return;
  std::vector<discovery::SourceHandle> seeds;
  for (discovery::SourceHandle& source : graph.sources) {
    if (is_seed(*source)) {
      // The move leaves an empty handle behind in graph.sources, which must not be read until the
      // whole vector is replaced after the loop.
      seeds.push_back(std::move(source));
    } else {
      source->close();
    }
  }
  graph.sources = std::move(seeds);
  // Set whenever the level is OriginBacked, even if no source was dropped or no seed was left.
  graph.outcome = discovery::OutcomeContributionLimited{};
}

ContributionSourceGraphProvider::ContributionSourceGraphProvider(
    std::shared_ptr<TransportSourceGraphProvider> graphs,
    std::shared_ptr<ContributionController> contribution, Clock clock)
    : graphs_(std::move(graphs)),
      contribution_(std::move(contribution)),
      clock_(clock ? std::move(clock) : Clock(system_unix_now)) {}

SourceGraph ContributionSourceGraphProvider::build(const state::PullCommand& command,
                                                   const transport::TransportPlan& plan,
                                                   const origin::OriginPlan& origin_plan) {
  // The graph comes first, so its sources are already open here, and every later way out must hand
  // them over or close them.
  SourceGraph graph = graphs_->build(command, plan, origin_plan);
  std::optional<ContributionSnapshot> snapshot;
  // The snapshot stays empty when the clock gives nothing, when there is no controller, or when
  // the ledger throws a std::exception; the three end in the same failure below.
  if (const std::optional<std::uint64_t> now = clock_(); now && contribution_) {
    try {
      snapshot = contribution_->snapshot(*now);
    } catch (const std::exception&) {
    }
  }
  if (!snapshot) {
    // The sources the graph opened go with it.
    for (const discovery::SourceHandle& source : graph.sources) source->close();
    throw discovery::DiscoveryFailure(discovery::DiscoveryError::Source);
  }
  apply_contribution_level(graph, snapshot->level);
  return graph;
}

}  // namespace vellox_razod_agent::background
