/*
 * Checks how a contribution level narrows a freshly built source graph. The first two tests wrap a
 * fixed graph of four in-memory sources in the real provider, then read both the graph that comes
 * back and the number of closes on each source. The last test leaves the graph out and drives the
 * ledger-backed controller over a SQLite store in a temporary directory. Close counts matter
 * because a dropped source has to be closed, while a kept one must reach the worker open.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/time.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/program/background/testing/fixture.hpp"

namespace vellox_razod_agent::background {
namespace {

using state::SourceClass;

// Answers with one preset level and records the time it was asked for, so a test can tell that the
// provider's clock value reached it.
class FixedLevel final : public ContributionController {
 public:
  explicit FixedLevel(ContributionLevel level) : level_(level) {}
  void settle_completed_download_from_record(const state::DownloadRecord&) override {}
  ContributionSnapshot snapshot(std::uint64_t now) override {
    asked_at = now;
    return {level_};
  }
  std::uint64_t asked_at = 0;

 private:
  ContributionLevel level_;
};

// Builds four sources, a peer, an organization seed, a relay and a managed seed, so that seeds and
// other classes alternate and a change of order would show. The typed pointers stay in sources,
// since the close counters cannot be read through the base handles given to the provider.
struct Graph {
  // Declared ahead of the other members and so ready when the constructor body reads its revision
  // id for the sources.
  testing::TestPull pull =
      testing::test_pull(state::PullCommand::huggingface("owner/model", "main", state::Mode::Auto,
                                                         state::Target::Cache),
                         {{"weights.bin", testing::content(1000, 'w')}});
  std::vector<std::shared_ptr<testing::MemorySource>> sources;
  std::shared_ptr<testing::FixedGraph> provider;

  Graph() {
    const std::pair<const char*, SourceClass> made[] = {{"peer-a", SourceClass::Peer},
                                                        {"seed-org", SourceClass::OrganizationSeed},
                                                        {"relay-a", SourceClass::Relay},
                                                        {"seed-managed", SourceClass::ManagedSeed}};
    // A separate vector of base pointers is needed, because a vector of derived pointers does not
    // convert to one.
    std::vector<std::shared_ptr<source::Source>> handles;
    for (const auto& [id, source_class] : made) {
      // The file map is empty: these tests look at ids, classes and closes and read no bytes.
      sources.push_back(std::make_shared<testing::MemorySource>(
          id, source_class, pull.plan.revision_id, std::map<std::string, std::string>{}));
      handles.push_back(sources.back());
    }
    provider = std::make_shared<testing::FixedGraph>(handles);
  }
  std::vector<std::string> ids(const SourceGraph& graph) const {
    std::vector<std::string> out;
    for (const auto& source : graph.sources) out.push_back(source->source_id());
    return out;
  }
  // Reads the counters in creation order, so {1, 0, 1, 0} means that peer-a and relay-a were
  // closed once and both seeds were left open.
  std::vector<int> closes() const {
    std::vector<int> out;
    for (const auto& source : sources) out.push_back(source->closes.load());
    return out;
  }
};

TEST(ContributionSourceGraph, AnOriginBackedNodeKeepsOnlyItsSeedsInTheirOrder) {
  const std::vector<std::string> all = {"peer-a", "seed-org", "relay-a", "seed-managed"};
  struct Case {
    ContributionLevel level;
    std::vector<std::string> kept;
    bool limited;
  } cases[] = {
      {ContributionLevel::Welcome, all, false},
      {ContributionLevel::Healthy, all, false},
      {ContributionLevel::Low, all, false},
      {ContributionLevel::OriginBacked, {"seed-org", "seed-managed"}, true},
  };
  for (const Case& c : cases) {
    // A new graph for each case, because the close counters add up and would carry over from one
    // level to the next.
    Graph graph;
    auto level = std::make_shared<FixedLevel>(c.level);
    ContributionSourceGraphProvider provider(graph.provider, level,
                                             [] { return std::optional<std::uint64_t>(1234); });
    const SourceGraph built =
        provider.build(graph.pull.command, graph.pull.plan, graph.pull.origin);
    EXPECT_EQ(graph.ids(built), c.kept) << static_cast<int>(c.level);
    EXPECT_EQ(std::holds_alternative<discovery::OutcomeContributionLimited>(built.outcome),
              c.limited);
    // Narrowing touches the sources and the outcome; the origin plan must come through unchanged.
    EXPECT_EQ(built.origin_plan, graph.pull.origin);
    EXPECT_EQ(level->asked_at, 1234u);
    // The sources left out are closed; the kept ones stay open for the worker.
    const std::vector<int> closed =
        c.limited ? std::vector<int>{1, 0, 1, 0} : std::vector<int>{0, 0, 0, 0};
    EXPECT_EQ(graph.closes(), closed);
  }
}

TEST(ContributionSourceGraph, AStandingThatCannotBeToldSendsTheDownloadToItsOrigin) {
  const base::testing::TempDir ledger_dir;
  // Two ways to lose the snapshot. In the first the clock works but returns 18446744073709551615,
  // beyond a signed 64-bit integer, and the ledger has to throw; in the second the clock returns
  // nothing, so the Healthy level of the controller is not asked for.
  struct Case {
    const char* name;
    std::shared_ptr<ContributionController> contribution;
    ContributionSourceGraphProvider::Clock clock;
  } cases[] = {
      {"a ledger past the database's time",
       std::make_shared<LedgerContributionController>(
           std::make_shared<contribution_store::ContributionController>(
               contribution_store::SqliteContributionStore::open(
                   ledger_dir.path() / "agent-state.contribution.sqlite", {}, 1234))),
       [] { return std::optional<std::uint64_t>(~std::uint64_t{0}); }},
      {"a clock before 1970", std::make_shared<FixedLevel>(ContributionLevel::Healthy),
       [] { return std::optional<std::uint64_t>(); }},
  };
  for (const Case& c : cases) {
    Graph graph;
    ContributionSourceGraphProvider provider(graph.provider, c.contribution, c.clock);
    try {
      provider.build(graph.pull.command, graph.pull.plan, graph.pull.origin);
      // Without this line a build that returned normally would slip past the checks in the catch
      // block.
      ADD_FAILURE() << c.name << ": built";
    } catch (const discovery::DiscoveryFailure& failure) {
      EXPECT_EQ(discovery::code(failure.code()), "discovery_source_invalid") << c.name;
    }
    // Seeds are closed too, as no graph is handed back that could own the open sources; a count of
    // 2 would show a double close.
    EXPECT_EQ(graph.closes(), (std::vector<int>{1, 1, 1, 1})) << c.name;
  }
}

// The worker reads the ledger's own level: a fresh store welcomes, one whose allowance a large
// peer download used up stands low, and settling the same record at the next start changes nothing.
TEST(ContributionSourceGraph, TheLedgerGivesTheLevelAndSettlesARecordOnce) {
  const base::testing::TempDir dir;
  auto ledger = std::make_shared<contribution_store::ContributionController>(
      contribution_store::SqliteContributionStore::open(
          dir.path() / "agent-state.contribution.sqlite", {}, 1800000000));
  LedgerContributionController controller(ledger);
  // The level is read at the time the store was opened with, before any record is settled.
  EXPECT_EQ(controller.snapshot(1800000000).level, ContributionLevel::Welcome);
  state::DownloadRecord record;
  record.id = "d1";
  record.status = state::DownloadStatus::Completed;
  // 214748364800 bytes is 200 GiB. One byte more brings the balance to -1 below, which shows that
  // the fresh store started with exactly that allowance.
  record.sources.peer_bytes = 214748364800 + 1;
  record.finished_at = base::utc_now_timestamp();
  controller.settle_completed_download_from_record(record);
  // Same id, same record. Were it charged again, the balance would be -214748364802 and not -1.
  controller.settle_completed_download_from_record(record);
  const auto now = ledger->snapshot_now();
  EXPECT_EQ(now.karma_balance_bytes, -1);
  // Asks at the moment the ledger has just evaluated, so both readings rest on the same time.
  EXPECT_EQ(controller.snapshot(now.evaluated_unix).level, ContributionLevel::Low);
  // A finish time that is no timestamp is refused even though the record's id has been settled
  // before.
  record.finished_at = "yesterday";
  EXPECT_THROW(controller.settle_completed_download_from_record(record),
               contribution_store::ContributionFailure);
}

}  // namespace
}  // namespace vellox_razod_agent::background
