/*
 * Checks the adaptive superframe rounds on two levels. The MarginalLanes tests call the lane
 * helpers directly with hand-built frames and fixed times, so no thread or real clock is involved.
 * The AdaptiveRoundTest cases start a whole background agent on a temporary directory, give it
 * in-memory or loopback TLS peers, and follow a download until it completes, is cancelled or falls
 * back to its origin. The agent's worker thread hands a report to the fixture after each round,
 * and the tests compare those reports with the download record and with the counters kept by the
 * fakes. Tests that start several agents in a loop stop one and clear its reports before the next.
 */
#include "vellox-razod-agent/src/program/background/adaptive_round.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox-razod-agent/src/program/background/testing/fixture.hpp"
#include "vellox-razod-agent/src/program/background/testing/tls_peer.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::background {
namespace {

using namespace std::chrono_literals;
using source::SourceError;
using state::DownloadStatus;
using testing::FakeAdapter;
using testing::MemorySource;
using testing::TestPull;
using testing::TlsPeer;

constexpr std::uint64_t MIB = 1048576;

// Runs the call and turns an AgentFailure into its error value, with nullopt when nothing was
// thrown. Other exception types are not caught, so they fail the test instead of passing for an
// expected error.
template <class F>
std::optional<AgentError> error_of(F&& call) {
  try {
    call();
    return std::nullopt;
  } catch (const AgentFailure& failure) {
    return failure.error();
  }
}

// ---- Marginal lanes ----------------------------------------------------------------------------

PlannedAdaptiveSuperframe frame(std::uint64_t sequence, std::uint64_t bytes,
                                std::vector<std::size_t> eligible,
                                std::vector<std::size_t> failed = {}) {
  // Only the fields the lane helpers are tested on are filled in; the rest of the frame keeps its
  // defaults.
  PlannedAdaptiveSuperframe planned;
  planned.superframe.sequence = sequence;
  planned.superframe.total_bytes = bytes;
  planned.eligible_sources = std::move(eligible);
  planned.failed_sources = std::move(failed);
  return planned;
}

// The inner frame has sequence 0 and its own source as the only eligible one. Several active
// frames in a test are told apart by their map key, not by their sequence.
ActiveAdaptiveFrame active(std::size_t source, std::uint64_t bytes, std::uint64_t received = 0) {
  ActiveAdaptiveFrame out;
  out.frame = frame(0, bytes, {source});
  out.source = source;
  out.received = received;
  return out;
}

scheduler::ThroughputCreditScheduler credit(std::size_t sources) {
  return scheduler::ThroughputCreditScheduler::new_for_corpus(sources, {}, 64 * MIB);
}

// A peer without assets, enough for the cancel tests: they only read back which request ids it was
// asked to cancel.
std::shared_ptr<MemorySource> lane_source(const std::string& id) {
  return std::make_shared<MemorySource>(id, state::SourceClass::Peer, std::string(64, 'a'),
                                        std::map<std::string, std::string>{});
}

TEST(MarginalLanes, CandidatesFollowEachSourcesCreditState) {
  auto scheduler = credit(4);
  const RoundDuration t0{10, 0};
  // Source 1 is busy while untried; source 2 failed for good; source 3 backs off until t0 + 1 s.
  scheduler.dispatched_at(1, MIB, t0);
  scheduler.dispatched_at(2, MIB, t0);
  // The last argument separates the two kinds of failure: true rules the source out for good,
  // false, as for source 3 below, only makes it back off.
  scheduler.failed_at(2, MIB, 0, t0, true);
  scheduler.dispatched_at(3, MIB, t0);
  scheduler.failed_at(3, MIB, 0, t0, false);
  // Frames share sources; one has already failed on source 0 (which stays eligible elsewhere).
  const PendingSuperframes pending = {frame(0, MIB, {0, 1, 2, 3}, {0}), frame(1, MIB, {0, 3}),
                                      frame(2, MIB, {5})};
  // Frame 1 is what makes source 0 a candidate, since frame 0 has already failed there. Source 5
  // of frame 2 lies beyond the scheduler's four sources and is passed over without an error.
  EXPECT_EQ(marginal_candidates(pending, scheduler, t0), (std::vector<std::size_t>{0}));
  // One nanosecond before the back-off ends source 3 is still left out; at exactly 11 s it is
  // back, so the end of the back-off is inclusive.
  EXPECT_EQ(marginal_candidates(pending, scheduler, RoundDuration{10, 999999999}),
            (std::vector<std::size_t>{0}));
  EXPECT_EQ(marginal_candidates(pending, scheduler, RoundDuration{11, 0}),
            (std::vector<std::size_t>{0, 3}));
  // Only the frame that failed on source 0 is left: source 0 is no candidate for it.
  EXPECT_EQ(marginal_candidates({pending[0]}, scheduler, RoundDuration{11, 0}),
            (std::vector<std::size_t>{3}));

  // A proven source takes a second frame at once only after two completed transfers.
  RoundDuration at{20, 0};
  // One whole transfer of 2 MiB on source 0: dispatched, all bytes durable after 200 ms, completed
  // after 400 ms. The lambda moves the shared time forward, so events reach the scheduler in
  // increasing time.
  const auto transfer = [&] {
    scheduler.dispatched_at(0, 2 * MIB, at);
    at = *at.checked_add(RoundDuration::from_millis(200));
    scheduler.durable_progress_at(0, 2 * MIB, at);
    at = *at.checked_add(RoundDuration::from_millis(200));
    scheduler.completed_at(0, 2 * MIB, 0, at);
  };
  transfer();
  // A single completion already gives the status Proven, yet that is not enough for two frames at
  // once: with the next frame in flight the candidate list is empty.
  ASSERT_EQ(scheduler.state(0)->status, scheduler::CreditStatus::Proven);
  const PendingSuperframes zero_only = {frame(0, MIB, {0})};
  scheduler.dispatched_at(0, MIB, at);
  EXPECT_TRUE(marginal_candidates(zero_only, scheduler, at).empty());
  scheduler.completed_at(0, MIB, 0, at);
  EXPECT_EQ(marginal_candidates(zero_only, scheduler, at), (std::vector<std::size_t>{0}));
  // Source 0 now has two completions behind it, the 2 MiB transfer and the 1 MiB frame, so it
  // stays a candidate although one frame is in flight.
  scheduler.dispatched_at(0, MIB, at);
  EXPECT_EQ(marginal_candidates(zero_only, scheduler, at), (std::vector<std::size_t>{0}));

  // Usable: anything not failed for good, busy or backing off included.
  EXPECT_TRUE(has_usable_marginal_candidate({frame(0, MIB, {1})}, scheduler));
  // Source 3 still counts although it failed once, because a back-off ends by itself. No time is
  // passed in, so the answer cannot depend on whether it has ended yet.
  EXPECT_TRUE(has_usable_marginal_candidate({frame(0, MIB, {3})}, scheduler));
  // Neither source helps here: 2 has failed for good and 7 is not held by the scheduler. With no
  // pending frames at all the answer is false too.
  EXPECT_FALSE(has_usable_marginal_candidate({frame(0, MIB, {2}), frame(1, MIB, {7})}, scheduler));
  EXPECT_FALSE(has_usable_marginal_candidate({}, scheduler));
}

TEST(MarginalLanes, ContextSumsOutstandingBytes) {
  const RoundDuration now{3, 5};
  const auto empty = marginal_context({}, {}, now);
  EXPECT_EQ(empty.remaining_bytes, 0u);
  EXPECT_EQ(empty.in_flight_bytes, 0u);
  EXPECT_EQ(empty.now, now);

  ActiveAdaptiveFrames frames;
  // This frame has 5 - 2 = 3 MiB outstanding and the next one 1 MiB, which gives the 4 MiB in
  // flight expected below.
  frames.emplace("a", active(0, 5 * MIB, 2 * MIB));
  frames.emplace("b", active(1, MIB));
  const auto context = marginal_context({frame(0, 3 * MIB, {0}), frame(1, 7, {1})}, frames, now);
  EXPECT_EQ(context.in_flight_bytes, 4 * MIB);
  // The remaining bytes include those in flight: 3 MiB and 7 bytes pending plus 4 MiB outstanding
  // make 7 MiB + 7.
  EXPECT_EQ(context.remaining_bytes, 7 * MIB + 7);
  EXPECT_FALSE(context.rate_ceiling.has_value());

  // One byte more received than the frame holds. The subtraction would wrap around to a huge
  // number, so such a frame has to be refused.
  frames.emplace("c", active(0, MIB, MIB + 1));
  EXPECT_EQ(error_of([&] { marginal_context({}, frames, now); }), AgentError::InvalidTransfer);
  // The largest 64-bit value plus one more byte cannot be summed, and the error differs from the
  // one for a bad frame.
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(error_of([&] {
              marginal_context({frame(0, most, {0}), frame(1, 1, {0})}, {}, now);
            }),
            AgentError::CounterOverflow);
}

TEST(MarginalLanes, SyncWritesEverySourcesLanesWithinTheLimits) {
  auto marginal =
      marginal_scheduler::MarginalCapacityScheduler::new_joint(3, default_marginal_policy());
  ActiveAdaptiveFrames frames;
  frames.emplace("a", active(0, MIB));
  frames.emplace("b", active(2, MIB));
  frames.emplace("c", active(2, MIB));
  // Lanes are counted from the active frames for all three sources, so source 1, which has none,
  // gets an explicit 0 instead of keeping an older count.
  sync_marginal_current_lanes(marginal, frames, 3, RoundDuration{1, 0});
  EXPECT_EQ(marginal.source(0).active_lanes, 1u);
  EXPECT_EQ(marginal.source(1).active_lanes, 0u);
  EXPECT_EQ(marginal.source(2).active_lanes, 2u);

  struct Case {
    const char* name;
    std::vector<std::size_t> sources;  // one active frame each
  };
  // The limits are two lanes per source and four in total. Three frames on source 1 break the
  // first; the last case spreads 2 + 2 + 1 = 5 frames so that only the total is exceeded.
  for (const Case& c : {Case{"a source beyond the sources", {3}},
                        Case{"more lanes on one source than it may hold", {1, 1, 1}},
                        Case{"more lanes than all sources may hold", {0, 0, 1, 1, 2}}}) {
    ActiveAdaptiveFrames bad;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      bad.emplace("f" + std::to_string(i), active(c.sources[i], MIB));
    }
    // The same scheduler is used for each bad case, at a later time than the good sync above.
    EXPECT_EQ(error_of([&] {
                sync_marginal_current_lanes(marginal, bad, 3, RoundDuration{2, 0});
              }),
              AgentError::InvalidTransfer)
        << c.name;
  }
}

TEST(MarginalLanes, SurplusLanesGiveUpTheirLeastAdvancedFrames) {
  auto marginal =
      marginal_scheduler::MarginalCapacityScheduler::new_joint(2, default_marginal_policy());
  // One request source for each scheduler source, so that the cancelled ids show which lane was
  // given up on which side.
  auto zero = lane_source("zero");
  auto one = lane_source("one");
  RequestMap requests;
  ActiveAdaptiveFrames frames;
  // Source 0: three eligible frames and one timed out, a target of one lane.
  frames.emplace("a", active(0, 4 * MIB, 3 * MIB));
  frames.emplace("b", active(0, 4 * MIB, MIB));
  frames.emplace("c", active(0, 4 * MIB, MIB));
  frames.emplace("d", active(0, 4 * MIB, 0));
  // A frame that timed out is neither counted as a lane nor picked. Were it counted, four frames
  // against a target of one would cost three of them, and this one, with no bytes received, would
  // be the first to go.
  frames.at("d").timed_out = true;
  // Source 1: a target of zero lanes gives up every eligible frame.
  frames.emplace("e", active(1, MIB, 0));
  // The cancel reaches a source through this map from request id to source, so each active frame
  // needs an entry under the same id.
  requests.with([&](auto& map) {
    for (const char* id : {"a", "b", "c", "d"}) map.emplace(id, zero);
    map.emplace("e", one);
  });
  marginal.source_state(0).target_lanes = 1;
  marginal.source_state(1).target_lanes = 0;
  // Source 0 holds three countable frames for a target of one, so two have to go. Frames b and c
  // have 1 MiB each and a has 3 MiB, so a is kept and the least received work is lost.
  cancel_surplus_marginal_lanes(marginal, frames, requests);
  EXPECT_EQ(zero->cancelled(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(one->cancelled(), (std::vector<std::string>{"e"}));
  for (const auto& [id, expected] :
       std::map<std::string, bool>{{"a", false}, {"b", true}, {"c", true}, {"d", false}}) {
    // The mark is set only on the frames given up in this call. The timed-out frame d stays
    // unmarked, as does the survivor a.
    EXPECT_EQ(frames.at(id).cancel_requested, expected) << id;
  }
  // A frame given up once is not chosen again.
  cancel_surplus_marginal_lanes(marginal, frames, requests);
  EXPECT_EQ(zero->cancelled().size(), 2u);

  // A frame of a source the scheduler does not hold.
  frames.emplace("z", active(5, MIB));
  EXPECT_EQ(error_of([&] { cancel_surplus_marginal_lanes(marginal, frames, requests); }),
            AgentError::InvalidTransfer);
}

TEST(MarginalLanes, CancellingRequestsAsksEverySourceAndKeepsTheEntries) {
  RequestMap requests;
  cancel_adaptive_requests(requests);  // nothing in flight: nothing to do
  auto zero = lane_source("zero");
  auto one = lane_source("one");
  requests.with([&](auto& map) {
    map.emplace("x:k2k:1:1:2", one);
    map.emplace("x:k2k:0:0:1", zero);
    map.emplace("x:k2k:2:0:3", zero);
  });
  cancel_adaptive_requests(requests);
  // Each source is asked only for the ids mapped to it, although the entries of both are mixed in
  // one map.
  EXPECT_EQ(zero->cancelled(), (std::vector<std::string>{"x:k2k:0:0:1", "x:k2k:2:0:3"}));
  EXPECT_EQ(one->cancelled(), (std::vector<std::string>{"x:k2k:1:1:2"}));
  // Cancelling only asks the sources to stop. All three entries are still present afterwards, so
  // code that needs them gone has to remove them itself.
  EXPECT_EQ(requests.with([](auto& map) { return map.size(); }), 3u);
}

// ---- Rounds in the running agent ---------------------------------------------------------------

class AdaptiveRoundTest : public ::testing::Test {
 protected:
  // The origin staging store is opened once and shared by each agent a test starts, while start()
  // opens the transport staging store anew on the directory made here.
  AdaptiveRoundTest() {
    std::filesystem::create_directories(dir_.path() / "origin-staging");
    std::filesystem::create_directories(staging_root());
    origin_staging_ = std::make_shared<origin_transfer::OriginStagingStore>(
        origin_transfer::OriginStagingStore::open(dir_.path() / "origin-staging"));
  }
  // Dropping the agent stops and joins its worker thread. That thread's observer captures this
  // fixture and writes to its reports, so it has to end while the fixture is still whole.
  ~AdaptiveRoundTest() override { agent_.reset(); }

  std::filesystem::path staging_root() const { return dir_.path() / "staging"; }

  // Six artifacts of 1.5 MiB: with 2 MiB frames, one asset per frame.
  TestPull model(const std::string& repository) {
    // Two artifacts would need 3 MiB and do not fit a 2 MiB frame, hence six frames, the number
    // the tests below count on. The pull is also registered with the fake resolution, so that the
    // agent can resolve its command.
    TestPull made = testing::multi_artifact_pull(
        state::PullCommand::huggingface(repository, "main", state::Mode::Auto,
                                        state::Target::Cache),
        6, 3 * MIB / 2);
    resolution_->add(made);
    return made;
  }

  // Starts an agent on the fixture's state database and staging directories with the given
  // sources. Adapter, factory and graph are made anew, so their counters start at zero for each
  // agent, whereas the publisher, the resolution and the reports carry over. A test that starts a
  // second agent shuts the first one down before it does so.
  BackgroundOriginAgent& start(const TestPull& made,
                               std::vector<std::shared_ptr<source::Source>> sources,
                               const std::function<void(TransferSettings&)>& adjust = {}) {
    adapter_ = std::make_shared<FakeAdapter>(made.files);
    factory_ = std::make_shared<testing::FixedFactory>(adapter_);
    graph_ = std::make_shared<testing::FixedGraph>(std::move(sources));
    TransportWorker worker;
    worker.staging =
        std::make_shared<staging::StagingStore>(staging::StagingStore::open(staging_root()));
    worker.settings.workers = 4;
    worker.settings.superframe_bytes = 2 * MIB;
    // The observer runs on the worker thread while the test thread reads the reports, so both
    // sides take the mutex.
    worker.settings.observer = [this](const AdaptiveRoundReport& report) {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
    };
    // Runs after the defaults above, so a test can override any of them, such as the attempt limit
    // or the credit timeouts.
    if (adjust) adjust(worker.settings);
    worker.provider = graph_;
    worker.publisher = publisher_;
    StartOptions options;
    options.resolution_source = resolution_;
    options.origin_factory = factory_;
    options.origin_staging = origin_staging_;
    options.transport = std::move(worker);
    agent_ = BackgroundOriginAgent::start_internal(
        state::Agent::with_repository(state::testing::test_resolver(),
                                      std::make_unique<state::SystemIds>(0),
                                      state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
                                      repository::SqliteStateRepository::open_selected(
                                          dir_.path() / "agent-state.db", std::nullopt)),
        std::move(options));
    return *agent_;
  }

  state::DownloadRecord record(const std::string& id) {
    return agent_->shared_agent()->with(
        [&](state::Agent& machine) { return machine.download(id); });
  }
  // Polls for up to 60 seconds. On a timeout the status that was reached is added to the test log,
  // since a bare false would not tell where the download got stuck.
  bool reaches(const std::string& id, DownloadStatus status) {
    const bool reached =
        base::testing::eventually([&] { return record(id).status == status; }, 60s);
    if (!reached) ADD_FAILURE() << "download is " << state::json_text(record(id).status);
    return reached;
  }
  repository::DownloadClosure closure(const std::string& id) {
    return agent_->shared_agent()->with(
        [&](state::Agent& machine) { return machine.active_closure(id); });
  }
  // Hands out a copy, so that a test can go through the reports without holding the lock the
  // observer needs.
  std::vector<AdaptiveRoundReport> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  base::testing::TempDir dir_;
  std::shared_ptr<testing::FakeResolution> resolution_ =
      std::make_shared<testing::FakeResolution>();
  std::shared_ptr<origin_transfer::OriginStagingStore> origin_staging_;
  std::shared_ptr<FakeAdapter> adapter_;
  std::shared_ptr<testing::FixedFactory> factory_;
  std::shared_ptr<testing::FixedGraph> graph_;
  std::shared_ptr<testing::CheckingPublisher> publisher_ =
      std::make_shared<testing::CheckingPublisher>();
  std::mutex mutex_;
  std::vector<AdaptiveRoundReport> reports_;
  // Declared last and therefore the first member to be destroyed, ahead of the mutex and the
  // reports its worker uses.
  std::shared_ptr<BackgroundOriginAgent> agent_;
};

// Two public peers over TLS on loopback serve a download in adaptive superframe rounds; every
// byte comes from them, verified, and the download is published.
TEST_F(AdaptiveRoundTest, DownloadFromTlsPeersArrivesInSuperframesAndIsPublished) {
  const TestPull made = model("owner/adaptive");
  TlsPeer first(made.plan, made.assets);
  TlsPeer second(made.plan, made.assets);
  BackgroundOriginAgent& agent =
      start(made, {first.client("public-peer-a"), second.client("public-peer-b")});
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));

  EXPECT_EQ(closure(id), repository::DownloadClosure::Transport);
  EXPECT_EQ(record(id).sources.peer_bytes, made.plan.totals.physical_bytes);
  EXPECT_EQ(record(id).sources.origin_bytes, 0u);
  // Together with the zero origin bytes this shows that the origin was not read at all, not even
  // for a part of one file.
  EXPECT_EQ(adapter_->reads.load(), 0);
  EXPECT_EQ(publisher_->publications.load(), 1);
  // A store opened anew on the same directory has to find the session verified, so the check rests
  // on what is on disk and not on what the agent's own store holds in memory.
  EXPECT_NO_THROW(staging::StagingStore::open(staging_root()).verified_session_path(id, made.plan));
  // How the frames are split between the two peers is up to the scheduler, so only the sum is
  // checked.
  EXPECT_GE(first.served->reads.load() + second.served->reads.load(), 6);
  const auto seen = reports();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().outcome, AdaptiveRoundOutcome::Completed);
  // Summed over all reports, because a download may take more than one round. Exactly six
  // dispatches means that no frame was sent twice.
  std::uint64_t dispatched = 0;
  for (const auto& report : seen) dispatched += report.frames_dispatched;
  EXPECT_EQ(dispatched, 6u);
  EXPECT_EQ(seen.front().marginal_sources.size(), 2u);
  EXPECT_FALSE(seen.front().marginal_decisions.empty());
  EXPECT_GT(seen.front().elapsed_nanos, 0u);
}

// The serving peer goes away in the middle of a round: the round ends exhausted and the download
// switches once to its origin plan, where it completes.
TEST_F(AdaptiveRoundTest, PeerKilledMidRoundSwitchesOnceToTheOrigin) {
  const TestPull made = model("owner/killed-peer");
  TlsPeer peer(made.plan, made.assets);
  // In chunks of 64 KiB a 1.5 MiB asset takes 24 of them, about 240 ms with the 10 ms pauses. The
  // stop 50 ms after the first read therefore falls in the middle of a transfer.
  peer.served->chunk = 65536;
  peer.served->pause = 10ms;
  BackgroundOriginAgent& agent = start(made, {peer.client()});
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(base::testing::eventually([&] { return peer.served->reads.load() >= 1; }));
  std::this_thread::sleep_for(50ms);
  peer.stop();
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));

  EXPECT_EQ(closure(id), repository::DownloadClosure::Origin);
  // The source graph was built once: after the exhausted round the download did not go back to the
  // peers.
  EXPECT_EQ(graph_->builds.load(), 1);
  EXPECT_EQ(factory_->creates.load(), 1);  // one switch to the origin
  EXPECT_EQ(adapter_->call_count(), made.origin.files.size());
  // The origin accounts for all of the bytes. What the peer had sent before it stopped does not
  // reduce them.
  EXPECT_EQ(record(id).sources.origin_bytes, made.origin.totals.physical_bytes);
  EXPECT_EQ(publisher_->publications.load(), 0);
  const auto seen = reports();
  ASSERT_FALSE(seen.empty());
  // The last report is the one to look at, as the round that ran out of sources comes right before
  // the switch.
  EXPECT_EQ(seen.back().outcome, AdaptiveRoundOutcome::Exhausted);
  EXPECT_GE(seen.back().frames_failed, 1u);
}

// A cancel reaches the round's requests in flight: a download whose bytes are streaming is
// cancelled at once, one whose peer has gone silent within the peer client's two-second read
// limit; nothing falls back to the origin.
TEST_F(AdaptiveRoundTest, CancelDuringTheRoundEndsItCancelled) {
  struct Case {
    const char* name;
    bool stalled;
    // The longest time allowed from the cancel until the operation has left the registry. The
    // silent case gets 3 s because the client's read limit of 2 s has to run out first.
    std::chrono::milliseconds bound;
  };
  int n = 0;
  for (const Case& c : {Case{"streaming", false, 2000ms}, Case{"silent peer", true, 3000ms}}) {
    SCOPED_TRACE(c.name);
    // Both passes share one state database, so each uses its own repository name and idempotency
    // key to get a download of its own.
    const TestPull made = model("owner/cancelled-" + std::to_string(n++));
    TlsPeer peer(made.plan, made.assets);
    peer.served->chunk = 65536;
    peer.served->pause = 20ms;
    peer.served->stall = c.stalled;
    BackgroundOriginAgent& agent = start(made, {peer.client()});
    const std::string id = agent.ipc_start_download(made.command, "key-" + std::to_string(n)).id;
    // Waits until the peer has been asked for data, so that the cancel meets a request in flight
    // and not a download still waiting in the queue.
    ASSERT_TRUE(base::testing::eventually([&] { return peer.served->reads.load() >= 1; }));
    const auto before = std::chrono::steady_clock::now();
    agent.ipc_cancel_download(id);
    // The cancel call only signals the operation and returns, so the time is taken until the
    // registry entry is gone.
    ASSERT_TRUE(base::testing::eventually([&] {
      return agent.registry()->with([&](auto& entries) { return !entries.contains(id); });
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - before, c.bound);
    EXPECT_EQ(record(id).status, DownloadStatus::Cancelled);
    EXPECT_EQ(adapter_->reads.load(), 0);
    EXPECT_EQ(factory_->creates.load(), 0);
    // The report comes from the worker thread and may arrive a little after the registry entry is
    // gone, hence the wait.
    ASSERT_TRUE(base::testing::eventually([&] { return !reports().empty(); }));
    EXPECT_EQ(reports().back().outcome, AdaptiveRoundOutcome::Cancelled);
    // Joins the worker before this pass's peer goes out of scope and before the reports are
    // cleared; a late report would otherwise be taken for one of the next pass.
    agent.shutdown();
    agent_.reset();
    std::lock_guard lock(mutex_);
    reports_.clear();
  }
}

// How a failing frame counts: a source that stalls, loses the asset or breaks is left out and the
// frame goes to the other one; bytes that fail their check end the round, and the download takes
// its origin.
TEST_F(AdaptiveRoundTest, FailedFramesMoveToTheOtherSourceOrEndTheRound) {
  struct Case {
    SourceError failure;
    bool from_peers;
  };
  int n = 0;
  for (const Case& c : {Case{SourceError::Stalled, true}, Case{SourceError::Missing, true},
                        Case{SourceError::Io, true}, Case{SourceError::Integrity, false}}) {
    SCOPED_TRACE(std::string(source::code(c.failure)));
    const TestPull made = model("owner/failing-" + std::to_string(n++));
    auto failing = std::make_shared<MemorySource>("peer-a", state::SourceClass::Peer,
                                                  made.plan.revision_id, made.assets);
    // The second source holds the same assets and has no failure set, so each frame has somewhere
    // else to go.
    auto good = std::make_shared<MemorySource>("peer-b", state::SourceClass::Peer,
                                               made.plan.revision_id, made.assets);
    failing->k2k = good->k2k = true;
    failing->failure = c.failure;
    BackgroundOriginAgent& agent = start(made, {failing, good});
    const std::string id = agent.ipc_start_download(made.command, "key-" + std::to_string(n)).id;
    ASSERT_TRUE(reaches(id, DownloadStatus::Completed));
    // An untried source gets one frame at a time, so the first failure comes back before a second
    // frame could be sent, and after it the source is left out.
    EXPECT_EQ(failing->superframes.load(), 1);  // never tried again
    if (c.from_peers) {
      EXPECT_EQ(closure(id), repository::DownloadClosure::Transport);
      EXPECT_EQ(record(id).sources.peer_bytes, made.plan.totals.physical_bytes);
      EXPECT_EQ(adapter_->reads.load(), 0);
      // All six frames come from the good source, including the one that had failed on the other.
      EXPECT_EQ(good->superframes.load(), 6);
    } else {
      // The second source could have served the frame, but bytes that fail their check are not
      // retried among peers, so the whole download closes from its origin.
      EXPECT_EQ(closure(id), repository::DownloadClosure::Origin);
      EXPECT_EQ(factory_->creates.load(), 1);
    }
    agent.shutdown();
    agent_.reset();
    std::lock_guard lock(mutex_);
    reports_.clear();
  }
}

// A frame whose assets have used up their attempts is not sent again: the round ends exhausted
// before dispatching it, and the download takes its origin.
TEST_F(AdaptiveRoundTest, AFrameOutOfAttemptsEndsTheRoundBeforeItIsSent) {
  const TestPull made = model("owner/attempts");
  auto failing = std::make_shared<MemorySource>("peer-a", state::SourceClass::Peer,
                                                made.plan.revision_id, made.assets);
  auto good = std::make_shared<MemorySource>("peer-b", state::SourceClass::Peer,
                                             made.plan.revision_id, made.assets);
  failing->k2k = good->k2k = true;
  failing->failure = SourceError::Stalled;
  // With a limit of one attempt, the failed send to the first source uses up all that the frame's
  // asset has.
  BackgroundOriginAgent& agent =
      start(made, {failing, good}, [](TransferSettings& settings) { settings.attempt_limit = 1; });
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));
  EXPECT_EQ(closure(id), repository::DownloadClosure::Origin);
  EXPECT_EQ(failing->superframes.load(), 1);
  // At most the five other frames can reach the good source, and fewer if the round ends before
  // they are sent.
  EXPECT_LT(good->superframes.load(), 6);  // the failed frame never reached it
  const auto seen = reports();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().outcome, AdaptiveRoundOutcome::Exhausted);
  EXPECT_EQ(seen.front().frames_failed, 1u);
  EXPECT_EQ(seen.front().frames_retried, 1u);  // put back, then found out of attempts
}

// A frame whose request runs past its deadline is cancelled and goes to the other source; the slow
// source is not disabled for it, and the download still arrives from the peers.
TEST_F(AdaptiveRoundTest, FrameOverItsDeadlineIsRetriedElsewhere) {
  const TestPull made = model("owner/deadline");
  auto slow = std::make_shared<MemorySource>("peer-a", state::SourceClass::Peer,
                                             made.plan.revision_id, made.assets);
  auto good = std::make_shared<MemorySource>("peer-b", state::SourceClass::Peer,
                                             made.plan.revision_id, made.assets);
  slow->k2k = good->k2k = true;
  // The source takes the request and then sends nothing, so only the frame's deadline can end it.
  slow->stall = true;
  BackgroundOriginAgent& agent = start(made, {slow, good}, [](TransferSettings& settings) {
    // A floor of 200 ms and a multiplier of 1.0 keep the deadline short, so that the stalled frame
    // times out within the test's waiting time.
    settings.credit.minimum_timeout = RoundDuration::from_millis(200);
    settings.credit.timeout_multiplier = 1.0;
  });
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));
  EXPECT_EQ(closure(id), repository::DownloadClosure::Transport);
  EXPECT_EQ(record(id).sources.peer_bytes, made.plan.totals.physical_bytes);
  EXPECT_EQ(adapter_->reads.load(), 0);
  // A timeout does not rule the source out, so it may be tried more than once and only a lower
  // bound holds.
  ASSERT_GE(slow->superframes.load(), 1);
  // Each superframe sent to the slow source was cancelled exactly once: none was left running and
  // none was cancelled twice.
  EXPECT_EQ(slow->cancelled().size(), static_cast<std::size_t>(slow->superframes.load()));
  const auto seen = reports();
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(seen.front().frames_retried, 1u);
  ASSERT_EQ(seen.front().marginal_sources.size(), 2u);
  // Index 0 is the slow source, the first one passed to start(). Contrast this with a source that
  // returns an error, which gets no second frame.
  EXPECT_NE(seen.front().marginal_sources[0].status,
            marginal_scheduler::MarginalSourceStatus::Disabled);
}

}  // namespace
}  // namespace vellox_razod_agent::background
