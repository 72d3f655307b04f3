/*
 * Proves which codes the gates of a custody give, that a refusal leaves leases, jobs and requests
 * untouched, and how the request loop, the reservation sizes and names and the release of a client
 * behave. The owner built here answers RecoveryRequired at its custody gate, so Invalid or
 * CapacityUnavailable shows that an earlier check spoke first; the tables pair inputs to make that
 * order visible. Since such an owner gives no custody, CustodyUnderTest builds them directly.
 * AsyncRuntimeScope marks the thread as inside a runtime for as long as it lives.
 */
#include "vellox-razod-agent/src/models/common_compute_resources/core_transport/core_transport.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/testing/job_memory.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"
#include "vellox-razod-agent/src/transfer/coverage_relay_owned/admission.hpp"

namespace vellox_razod_agent::common_compute_resources::core_transport {

// The friend that the custody class names, which is why it stands outside the unnamed namespace
// below: in there it would be a different type without access to the private constructor. A
// custody made this way has passed no gate, holds no lease and has no close flag.
struct CustodyUnderTest {
  static std::unique_ptr<NativeCoreTransportCustody> make(const CommonComputeResourceOwner& owner,
                                                          std::uint8_t purpose) {
    return std::unique_ptr<NativeCoreTransportCustody>(
        new NativeCoreTransportCustody(owner, purpose));
  }
};

namespace {

using platform_contract::native_core::AsyncRuntimeScope;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An activated state in a directory of its own. The directory is declared first, so it is
// destroyed last, after the state that was opened in it. The context of a lease is one character
// repeated 64 times: lease('1') reserves 1048576 bytes under sixty-four 1s.
struct Owned {
  base::testing::TempDir dir;
  std::optional<ActivatedCommonState> state;
  explicit Owned(RuntimeCustody custody = nullptr) {
    ActivationFailure failure;
    state = activate_common_state(dir.path(), testing::fixed_seams(), std::move(custody),
                                  std::nullopt, failure);
  }
  CommonComputeResourceOwner& owner() { return state->owner; }
  Lease lease(char context) {
    ResourceError error{};
    return owner().reserve_in_process_memory(physical_resources::CommonAgentProduct::Ai,
                                             std::string(64, context), 1048576, error);
  }
};

// A request that answers after `duration`, honouring each slice's budget as a real exchange would.
Request<int> timed_request(milliseconds duration, int answer,
                           std::shared_ptr<int> alive = nullptr) {
  // The end is fixed when the request is made, not at its first poll. With 350 ms and slices of
  // 100 ms the polls return empty at about 100, 200 and 300 ms and answer at 350; with 0 ms the
  // first poll answers at once.
  const auto done = Clock::now() + duration;
  return [done, answer, alive](milliseconds budget) -> std::optional<int> {
    const auto until = std::min(done, Clock::now() + budget);
    std::this_thread::sleep_until(until);
    if (Clock::now() >= done) return answer;
    return std::nullopt;
  };
}

// Counts how often run_gated asks its gate, which is once before each slice and once after the
// answer. An answer in the first slice gives 1 + 1 = 2 checks, and four slices give 4 + 1 = 5.
TEST(TransportGateLoop, TheGateIsAskedAroundEverySliceAndAfterTheAnswer) {
  struct Case {
    const char* name;
    milliseconds duration;
    int close_at_check;  // the gate closes at this check (0: never)
    int result;
    int checks;
  };
  // A gate that closes at check 3 lets two slices of the 10 s request run and abandons it at about
  // 200 ms. One that closes at check 2 does so after the answer 7 arrived, and the answer is
  // discarded for -1.
  const Case cases[] = {
      {"answer within the first slice", milliseconds(0), 0, 7, 2},
      {"answer after 350 ms: four slices", milliseconds(350), 0, 7, 5},
      {"gate closed before the request", milliseconds(0), 1, -1, 1},
      {"gate closed while streaming", milliseconds(10000), 3, -1, 3},
      {"gate closed as the answer came", milliseconds(0), 2, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int checks = 0;
    auto alive = std::make_shared<int>(0);
    const auto started = Clock::now();
    // The counter is 1 at the first check, so a closing check of 0 never matches and the gate
    // stays open.
    const int result = run_gated<int>([&] { return ++checks != c.close_at_check; },
                                      timed_request(c.duration, 7, alive), -1);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(alive.use_count(), 1);  // the abandoned request is gone
    EXPECT_LT(Clock::now() - started, std::max(c.duration, milliseconds(0)) + milliseconds(2000));
  }
}

TEST(TransportCustodyOwner, NoCustodyIsHandedOut) {
  Owned open;
  bool custody_holds = true;
  Owned lost([&] { return custody_holds; });
  // The custody callback reads this variable by reference: it held while the second owner was
  // activated and is lost from here on.
  custody_holds = false;
  struct Case {
    const char* name;
    Owned* owned;
    bool in_runtime;
    ResourceError error;
  };
  const Case cases[] = {
      {"the SQL pool", &open, false, ResourceError::RecoveryRequired},
      {"inside an asynchronous runtime", &open, true, ResourceError::RecoveryRequired},
      {"the start-up custody lost", &lost, false, ResourceError::RecoveryRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<AsyncRuntimeScope> scope;
    if (c.in_runtime) scope.emplace();
    for (const std::uint8_t purpose : {COORDINATOR, COVERAGE_FETCHER, COVERAGE_RELAY,
                                       RESOLUTION_SOURCE, ORIGIN_ADAPTERS, PUBLIC_PEER}) {
      ResourceError error{};
      EXPECT_FALSE(retain_native_transport(c.owned->owner(), purpose, error));
      EXPECT_EQ(error, c.error);
    }
  }
  ResourceError error{};
  // The answer false, unlike an empty one, shows that the query itself worked, so the
  // RecoveryRequired of the plain case above came from the custody gate. core_factory_custody
  // tells the two owners apart where retain_native_transport gave the same code: it raises no
  // objection for the open one and refuses the one that lost its custody.
  EXPECT_EQ(open.owner().installed_programme(error), false);
  EXPECT_EQ(open.owner().installed_cached_origin_resume_permitted(error), false);
  EXPECT_FALSE(open.owner().core_factory_custody(0, open.dir.path() / "agent-state.db"));
  EXPECT_EQ(lost.owner().core_factory_custody(0, lost.dir.path() / "agent-state.db"),
            ResourceError::RecoveryRequired);
}

TEST(TransportCustodyOwner, AnAdoptedOwnerHandsOutNone) {
  Owned owned;
  ResourceError error{};
  auto same = CommonComputeResourceOwner::from_existing_adopted_ai_state(
      *owned.state->store, owned.owner().owner_id(), testing::fixed_seams(), error);
  ASSERT_TRUE(same);
  EXPECT_FALSE(retain_native_transport(*same, 4, error));
  EXPECT_EQ(error, ResourceError::RecoveryRequired);
}

TEST(TransportCustodyGates, EveryGateRefusesWithItsCode) {
  Owned owned;
  Owned other;
  auto custody = CustodyUnderTest::make(owned.owner(), ORIGIN_ADAPTERS);
  using Gate = std::function<Result(NativeCoreTransportCustody&)>;
  struct Case {
    const char* name;
    Gate gate;
    Result expected;
  };
  // public_peer would give Invalid after its entry checks, so RecoveryRequired shows that it
  // stopped within them. The empty list of leases has nothing to be tested and falls through to
  // the gate.
  const Case cases[] = {
      {"require_io, class 0", [](auto& c) { return c.require_io(0); },
       ResourceError::RecoveryRequired},
      {"require_io, class 1", [](auto& c) { return c.require_io(1); },
       ResourceError::RecoveryRequired},
      {"before_open", [](auto& c) { return c.before_open(ORIGIN_ADAPTERS); },
       ResourceError::RecoveryRequired},
      {"before_open, another purpose", [](auto& c) { return c.before_open(COVERAGE_RELAY); },
       ResourceError::Invalid},
      {"public_peer", [](auto& c) { return c.public_peer(); }, ResourceError::RecoveryRequired},
      {"configure_client",
       [](auto& c) -> Result {
         ResourceError error{};
         if (c.configure_client(std::string("builder"), error)) return std::nullopt;
         return error;
       },
       ResourceError::RecoveryRequired},
      {"retain_work_memory, none", [](auto& c) { return c.retain_work_memory({}); },
       ResourceError::RecoveryRequired},
      {"require_work_buffer_bytes", [](auto& c) { return c.require_work_buffer_bytes(1); },
       ResourceError::RecoveryRequired},
      {"private origin endpoint", [](auto& c) { return c.compiled_private_origin_endpoint(); },
       ResourceError::RecoveryRequired},
      {"private resolution endpoint, another purpose",
       [](auto& c) { return c.compiled_private_resolution_endpoint(); }, ResourceError::Invalid},
      {"retain_work_memory, another owner's lease",
       [&](auto& c) {
         // The second lease is foreign, and the loop finds it before the gate is asked; otherwise
         // the code would be RecoveryRequired.
         return c.retain_work_memory({owned.lease('1'), other.lease('2')});
       },
       ResourceError::CapacityUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.gate(*custody), c.expected);
  }
  {
    // The same mismatched purpose gave Invalid outside a runtime, so the runtime test must come
    // before the purpose test. require_io has no runtime test of its own; its code comes from the
    // owner's gate.
    AsyncRuntimeScope runtime;
    EXPECT_EQ(custody->before_open(COVERAGE_RELAY), ResourceError::RecoveryRequired);
    EXPECT_EQ(custody->require_io(0), ResourceError::RecoveryRequired);
  }
  auto flag = std::make_shared<std::atomic<bool>>(true);
  custody->set_close_flag(flag);
  EXPECT_EQ(custody->require_io(0), ResourceError::CapacityUnavailable);
  EXPECT_EQ(custody->before_open(ORIGIN_ADAPTERS), ResourceError::CapacityUnavailable);
  // Clearing the flag brings the owner's code back, which shows that the flag is read at each call
  // and not remembered.
  flag->store(false);
  EXPECT_EQ(custody->require_io(0), ResourceError::RecoveryRequired);
}

TEST(TransportCustodyGates, WorkMemoryMustBeTheOwnersAndTheCustodyGoesOnRefusal) {
  Owned owned;
  Owned other;
  struct Case {
    const char* name;
    Lease lease;
    ResourceError error;
  };
  // The first two are turned away by the ownership test; only the third lease is stored in a
  // custody and then meets the gate.
  const Case cases[] = {
      {"no lease", nullptr, ResourceError::Invalid},
      {"another owner's lease", other.lease('3'), ResourceError::Invalid},
      {"the owner's lease, gate refusing", owned.lease('4'), ResourceError::RecoveryRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A weak pointer adds nothing to the use count. The local handle is moved into the call, so a
    // count of 1 afterwards means that only the table still holds the lease.
    const std::weak_ptr<CommonComputeMemoryLease> watched = c.lease;
    Lease lease = c.lease;
    ResourceError error{};
    EXPECT_FALSE(NativeCoreTransportCustody::with_work_memory(
        CustodyUnderTest::make(owned.owner(), COVERAGE_FETCHER), std::move(lease), error));
    EXPECT_EQ(error, c.error);
    if (c.lease) {
      EXPECT_EQ(watched.use_count(), 1);  // the custody let go of it
    }
  }
}

// The request would answer 1 on its first poll, so -1 with no poll shows that it was never
// started. On a plain thread run_gated meets the closed gate before its first slice; inside a
// runtime block returns before it gets that far.
TEST(TransportCustodyBlock, ARefusedGateNeverRunsTheRequest) {
  Owned owned;
  auto custody = CustodyUnderTest::make(owned.owner(), RESOLUTION_SOURCE);
  for (const bool in_runtime : {false, true}) {
    SCOPED_TRACE(in_runtime ? "inside a runtime" : "plain thread");
    std::optional<AsyncRuntimeScope> scope;
    if (in_runtime) scope.emplace();
    int polls = 0;
    const int result = custody->block<int>(
        1,
        [&](milliseconds) -> std::optional<int> {
          ++polls;
          return 1;
        },
        -1);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(polls, 0);
  }
}

origin::OriginPlan plan_with(std::vector<std::uint64_t> sizes) {
  origin::OriginPlan plan;
  plan.origin_plan_id = std::string(64, 'a');
  for (const std::uint64_t bytes : sizes) {
    origin::OriginFile file;
    file.bytes = bytes;
    plan.files.push_back(file);
  }
  return plan;
}

TEST(TransportBufferAdmissions, SizesAndNamesOfTheReservations) {
  struct Sized {
    std::vector<std::uint64_t> files;
    std::uint64_t bytes;
  };
  // The figures fit 8388608 plus four times the largest file, with that file taken as at least 1
  // and at most 16777216 bytes. For 5, 1000 and 3 this is 8388608 + 4000 = 8392608; an empty file
  // gives 8388608 + 4, and 16777217 gives the same as 16777216.
  for (const Sized& c : {Sized{{0}, 8388612}, Sized{{16777217}, 75497472},
                         Sized{{5, 1000, 3}, 8392608}, Sized{{16777216, 1}, 75497472}}) {
    EXPECT_EQ(origin_buffer_bytes(plan_with(c.files)), c.bytes);
  }
  // Both figures are four times the fetched bytes plus 25427968: 4 * 67108864 + 25427968 =
  // 293863424, and 4 + 25427968 = 25427972.
  EXPECT_EQ(coverage_buffer_bytes(MAX_COVERAGE_FETCH_BYTES), 293863424u);
  EXPECT_EQ(coverage_buffer_bytes(1), 25427972u);

  const std::string owner(64, '0');
  // Newlines separate the tag, the owner and the id here, whereas the resolution name below puts
  // the JSON directly after the owner id.
  EXPECT_EQ(origin_transfer_name(owner, std::string(64, 'a')),
            common_compute_runtime::sha256_hex("native-origin-transfer-v1\n" + owner + "\n" +
                                               std::string(64, 'a')));
  EXPECT_EQ(coverage_phase_name(owner, std::string(64, 'b')),
            common_compute_runtime::sha256_hex("native-coverage-fetch-phase-v1\n" + owner + "\n" +
                                               std::string(64, 'b')));
  // No selection key without a selection, no path key without a path: the streamed name is the
  // digest of exactly these bytes.
  auto command = state::PullCommand::huggingface("org/mo\"del", "main", state::Mode::Auto,
                                                 state::Target::Cache);
  // Written out by hand so that the field order and the escaped quote in the repository name are
  // checked against fixed text, not against compact_json.
  const std::string bare =
      "{\"format\":\"vellox-razod-pull-request\",\"version\":2,\"source\":{\"provider\":"
      "\"huggingface\",\"repository\":\"org/mo\\\"del\",\"requested_revision\":\"main\"},"
      "\"mode\":\"auto\",\"target\":\"cache\"}";
  EXPECT_EQ(resolution_phase_name(owner, command),
            common_compute_runtime::sha256_hex("native-resolution-phase-v1\n" + owner + bare));
  command.source.selection = state::PullSelection{};
  EXPECT_EQ(resolution_phase_name(owner, command),
            common_compute_runtime::sha256_hex("native-resolution-phase-v1\n" + owner +
                                               command.compact_json()));
  // Without this the comparison above would also hold if both sides left the selection out.
  EXPECT_NE(command.compact_json().find("\"selection\":{\"mode\":\"auto\"}"), std::string::npos);
}

TEST(TransportBufferAdmissions, EveryAdmissionRefusesAtItsEntryChecks) {
  Owned owned;
  const auto command =
      state::PullCommand::huggingface("org/model", "main", state::Mode::Auto, state::Target::Cache);
  const auto plan = plan_with({10});
  struct Case {
    const char* name;
    std::uint8_t purpose;
    bool in_runtime;
    std::function<bool(NativeCoreTransportCustody&, ResourceError&)> admit;
    ResourceError error;
  };
  const auto origin = [&](auto& c, auto& e) { return c.admit_origin_buffers(plan, e) != nullptr; };
  // An amount of 0 and a malformed id are passed on purpose: the expected codes are those of the
  // entry checks, which shows that neither was examined first.
  const auto coverage = [&](auto& c, auto& e) {
    return c.admit_coverage_buffers(0, "not an id", e).has_value();
  };
  const auto resolution = [&](auto& c, auto& e) {
    return c.admit_resolution_buffers(command, e).has_value();
  };
  // The origin case in a runtime has the wrong purpose too, and the runtime wins:
  // RecoveryRequired, not Invalid.
  const Case cases[] = {
      {"origin", ORIGIN_ADAPTERS, false, origin, ResourceError::RecoveryRequired},
      {"origin, another purpose", COVERAGE_FETCHER, false, origin, ResourceError::Invalid},
      {"origin, in a runtime", COVERAGE_FETCHER, true, origin, ResourceError::RecoveryRequired},
      {"coverage, bad input unread", COVERAGE_FETCHER, false, coverage,
       ResourceError::RecoveryRequired},
      {"coverage, another purpose", RESOLUTION_SOURCE, false, coverage, ResourceError::Invalid},
      {"resolution", RESOLUTION_SOURCE, false, resolution, ResourceError::RecoveryRequired},
      {"resolution, in a runtime", RESOLUTION_SOURCE, true, resolution,
       ResourceError::RecoveryRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto custody = CustodyUnderTest::make(owned.owner(), c.purpose);
    std::optional<AsyncRuntimeScope> scope;
    if (c.in_runtime) scope.emplace();
    ResourceError error{};
    EXPECT_FALSE(c.admit(*custody, error));
    EXPECT_EQ(error, c.error);
  }
}

// Records the thread that released it and where it came in the order.
struct Released {
  std::shared_ptr<std::vector<std::string>> log;
  std::string what;
  Released(std::shared_ptr<std::vector<std::string>> l, std::string w)
      : log(std::move(l)), what(std::move(w)) {}
  // The destructor below would otherwise suppress the implicit move and leave a copy, and each
  // copy would log a release of its own.
  Released(Released&& other) noexcept = default;
  ~Released() {
    // Moving leaves the source's pointer null, so only the last holder writes an entry.
    if (!log) return;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    log->push_back(what + "@" + name);
  }
};

TEST(TransportCustodyDrop, ReleasesInOrderOffTheRuntimeThread) {
  Owned owned;
  pthread_setname_np(pthread_self(), "drop-test");
  for (const bool in_runtime : {false, true}) {
    SCOPED_TRACE(in_runtime ? "inside a runtime" : "plain thread");
    auto log = std::make_shared<std::vector<std::string>>();
    std::optional<Released> client(Released(log, "client"));
    std::optional<Released> runtime(Released(log, "runtime"));
    std::unique_ptr<NativeCoreTransportCustody> custody =
        CustodyUnderTest::make(owned.owner(), COVERAGE_FETCHER);
    log->clear();  // the moves above leave nothing behind to log
    std::optional<AsyncRuntimeScope> scope;
    if (in_runtime) scope.emplace();
    drop_http_runtime(client, runtime, custody, "vellox-coverage-runtime-drop");
    EXPECT_FALSE(client);
    EXPECT_FALSE(runtime);
    EXPECT_FALSE(custody);
    // The two literals join to vellox-coverage, the first 15 characters of the name passed in. The
    // log proves client before runtime; the custody writes no entry, so only its emptied slot is
    // checked.
    const std::string thread = in_runtime ? "vellox-coverag"
                                            "e"
                                          : "drop-test";
    EXPECT_EQ(*log, (std::vector<std::string>{"client@" + thread, "runtime@" + thread}));
  }
}

TEST(TransportChildCustodies, RefusedAtTheEntryChecksWithNothingTaken) {
  Owned owned;
  const auto command =
      state::PullCommand::huggingface("org/model", "main", state::Mode::Auto, state::Target::Model);
  const auto slot = std::make_shared<std::atomic<bool>>(true);
  const auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto job =
      core_background::JobMemoryUnderTest::make(owned.owner(), command, false, slot, shutdown);
  origin::OriginPlan plan = plan_with({1024});
  plan.repository = "org/model";
  struct Case {
    const char* name;
    std::uint8_t purpose;
    bool closed;
    bool in_runtime;
    ResourceError error;
  };
  using Child = std::function<bool(NativeCoreTransportCustody&, ResourceError&)>;
  struct Operation {
    const char* name;
    std::uint8_t purpose;
    Child run;
  };
  Lease coverage = owned.lease('5');
  const std::weak_ptr<CommonComputeMemoryLease> watched = coverage;
  // A relay session's admission, as the coverage relay would hand it over.
  struct Admission final : coverage_relay_owned::CoverageRelayAdmission {
    Lease held;
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    // Counts the ownership question, the first thing relay_child asks of an admission. The answer
    // is true, so a refusal cannot come from it.
    mutable int asked = 0;
    Lease lease() const override { return held; }
    std::shared_ptr<std::atomic<bool>> close_flag() const override { return closed; }
    bool belongs_to_owner(const CommonComputeResourceOwner&) const override {
      ++asked;
      return true;
    }
    std::optional<coverage_relay_owned::CoverageRelayError> require_object(
        std::uint64_t) const override {
      return std::nullopt;
    }
  } relay;
  relay.held = owned.lease('6');
  const auto [transport_plan, public_origin] = state::testing::test_plans(command);
  const state::ResolvedPull resolved = state::testing::signed_envelope(command).resolved_pull();
  const Operation operations[] = {
      {"with_coverage_admission", COVERAGE_FETCHER,
       [&](auto& custody, auto& error) {
         return custody.with_coverage_admission(coverage, error) != nullptr;
       }},
      {"bind_resolution_job", RESOLUTION_SOURCE,
       [&](auto& custody, auto& error) {
         return custody.bind_resolution_job(command, *job, error).has_value();
       }},
      {"admit_origin_job_buffers", ORIGIN_ADAPTERS,
       [&](auto& custody, auto& error) {
         return custody.admit_origin_job_buffers(plan, *job, error) != nullptr;
       }},
      {"relay_child", COVERAGE_RELAY,
       [&](auto& custody, auto& error) { return custody.relay_child(relay, error) != nullptr; }},
      {"admit_public_transport", ORIGIN_ADAPTERS,
       [&](auto& custody, auto& error) {
         return custody.admit_public_transport(*job, command, transport_plan, public_origin,
                                               resolved, error) != nullptr;
       }},
  };
  for (const Operation& operation : operations) {
    // PUBLIC_PEER is the purpose of none of the five operations, so it mismatches in each. The
    // closed custody and the last case differ only in the flag, which is read before the owner's
    // gate and so changes the code from RecoveryRequired to CapacityUnavailable.
    const Case cases[] = {
        {"another purpose", PUBLIC_PEER, false, false, ResourceError::Invalid},
        {"inside an asynchronous runtime", operation.purpose, false, true,
         ResourceError::RecoveryRequired},
        {"a closed custody", operation.purpose, true, false, ResourceError::CapacityUnavailable},
        {"the SQL pool", operation.purpose, false, false, ResourceError::RecoveryRequired},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(operation.name) + ": " + c.name);
      auto custody = CustodyUnderTest::make(owned.owner(), c.purpose);
      if (c.closed) custody->set_close_flag(std::make_shared<std::atomic<bool>>(true));
      std::optional<AsyncRuntimeScope> scope;
      if (c.in_runtime) scope.emplace();
      ResourceError error{};
      EXPECT_FALSE(operation.run(*custody, error));
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(watched.use_count(), 1);  // no refused child kept the admitted lease
  EXPECT_EQ(relay.asked, 0);          // nor asked the relay admission
  EXPECT_EQ(relay.held.use_count(), 1);
  // A build without a coverage relay has only the closed admission: it belongs to no owner.
  const coverage_relay_owned::ClosedCoverageRelayAdmission closed;
  EXPECT_FALSE(closed.belongs_to_owner(owned.owner()));
  EXPECT_TRUE(closed.close_flag()->load());
  EXPECT_EQ(closed.require_object(1), coverage_relay_owned::CoverageRelayError::Unavailable);
  // The job was never touched: its resolution is still unclaimed and its slot held.
  EXPECT_TRUE(job->currently_permitted());
  EXPECT_TRUE(job->public_transport_consumers_closed());
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_resources::core_transport
