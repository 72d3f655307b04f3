/*
 * Drives the background download worker from the outside: a test enqueues pulls through the
 * agent's ipc_ calls, then polls the stored record, the operation registry and the staging
 * directories until they show the expected outcome. Fakes play the resolution source, the origin,
 * the peers and the publisher, and their counters tell which path served a download. The fixture
 * builds the agent on a SQLite state file and staging roots inside one temporary directory, so
 * what start() copies into its options has to be set before it is called. One suite spawns the
 * worker as a child process and kills it to check recovery from disk. The tests near the operation
 * guards, the adapter factory, the channel and the retry wait run those parts without a background
 * agent.
 */
#include "vellox-razod-agent/src/program/background/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/raw_client.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/testing/job_memory.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/program/background/testing/fixture.hpp"
#include "vellox-razod-agent/src/program/background/testing/tls_peer.hpp"
#include "vellox-razod-agent/src/program/background/worker.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/testing/staging_custody.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::background {
namespace {

using namespace std::chrono_literals;
using origin_transfer::OriginAdapterError;
using state::DownloadStatus;
using state::PublicError;
using testing::FakeAdapter;
using testing::FakeResolution;
using testing::FixedFactory;
using testing::TestPull;

// Turns a thrown AgentFailure into a value that EXPECT_EQ can compare. An empty result means the
// call returned normally, and its own return value is dropped. Another exception type is not
// caught here, so it ends the test as an unexpected throw instead of passing as some error.
template <class F>
std::optional<AgentError> error_of(F&& call) {
  try {
    call();
    return std::nullopt;
  } catch (const AgentFailure& failure) {
    return failure.error();
  }
}

// Converts the raw bytes to a string, because the fakes hold their file contents as strings and
// the tests compare the two directly.
std::string read_file(const std::filesystem::path& path) {
  const auto bytes = base::testing::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

class WorkerTest : public ::testing::Test {
 protected:
  // Creates the staging roots before the origin store is opened on one of them. The parent
  // directory of db() is not created here, so opening the repository has to cope with its absence.
  WorkerTest() {
    std::filesystem::create_directories(origin_root());
    std::filesystem::create_directories(staging_root());
    std::filesystem::create_directories(dir_.path() / "models");
    origin_staging_ = std::make_shared<origin_transfer::OriginStagingStore>(
        origin_transfer::OriginStagingStore::open(origin_root()));
  }
  // The agent is let go while the temporary directory and the fakes are still alive. The injected
  // faults go afterwards: they are set through free functions, outside the fixture, and an action
  // may hold references to locals of a finished test body, so one left behind could fire in a
  // later test.
  ~WorkerTest() override {
    agent_.reset();
    base::clear_fs_faults();
  }

  std::filesystem::path db() const { return dir_.path() / "state-v1" / "agent-state.db"; }
  std::filesystem::path origin_root() const { return dir_.path() / "origin-staging"; }
  std::filesystem::path staging_root() const { return dir_.path() / "staging"; }

  // Opens the same database path on each call. A test can therefore write records with a
  // short-lived state agent, let it go out of scope, and have start() find them as if left by an
  // earlier run.
  state::Agent open_state() {
    return state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(0),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(db(), std::nullopt));
  }

  // Builds a two-file pull and registers its answer with the fake resolution, so the command can
  // be started right away, before or after start(). With the default size the files hold 300 and
  // 3000 bytes. The contents do not depend on the repository name, which lets one adapter serve
  // several pulls of this helper.
  TestPull pull(std::string repository, state::Target target = state::Target::Cache,
                std::size_t file_bytes = 3000) {
    TestPull made = testing::test_pull(
        state::PullCommand::huggingface(std::move(repository), "main", state::Mode::Auto, target),
        {{"config.json", testing::content(300, 'c')},
         {"model.gguf", testing::content(file_bytes, 'g')}});
    resolution_->add(made);
    return made;
  }

  // Assembles the options from the fixture's members and starts the worker on the database at
  // db(). native_job_ and origin_staging_ are copied at this moment, so assigning them later does
  // not reach the running agent. Without a transport the downloads use their origin plan; without
  // a materializer a model stops at Materializing. The returned reference is valid while agent_
  // holds the agent.
  BackgroundOriginAgent& start(std::shared_ptr<FakeAdapter> adapter,
                               std::shared_ptr<model_store::ModelMaterializer> materializer = {},
                               std::optional<TransportWorker> transport = std::nullopt) {
    adapter_ = std::move(adapter);
    StartOptions options;
    options.resolution_source = resolution_;
    factory_ = std::make_shared<FixedFactory>(adapter_);
    options.origin_factory = factory_;
    options.native_job = native_job_;
    options.origin_staging = origin_staging_;
    options.transport = std::move(transport);
    options.materializer = std::move(materializer);
    agent_ = BackgroundOriginAgent::start_internal(open_state(), std::move(options));
    return *agent_;
  }

  // Returns the record by value, so a test can compare it after the worker has moved on.
  state::DownloadRecord record(const std::string& id) {
    return agent_->shared_agent()->with(
        [&](state::Agent& machine) { return machine.download(id); });
  }
  // Polls until the record shows the status or the bound runs out. A status that the worker passes
  // through between two polls can be missed, so the tests wait here for states in which a download
  // comes to rest: Completed, Failed, or Materializing when there is no materializer.
  bool reaches(const std::string& id, DownloadStatus status,
               std::chrono::milliseconds bound = base::testing::STEP_BOUND) {
    const bool reached =
        base::testing::eventually([&] { return record(id).status == status; }, bound);
    if (!reached) {
      // Read afresh after the wait, so the message tells where the download got stuck and with
      // which error. ADD_FAILURE does not stop the test; the caller's ASSERT_TRUE on the result
      // does.
      const auto now = record(id);
      ADD_FAILURE() << "download " << id << " is " << state::json_text(now.status) << " ("
                    << (now.error ? state::json_text(*now.error) : "no error") << ")";
    }
    return reached;
  }
  // Waits until the registry has no entry for the download. A cancel answers with a cancelled
  // record while the operation may still be winding down, so the status alone does not prove that
  // the work has ended. The entry is also absent before an operation registers, which is why the
  // cancel tests wait for has_operation first.
  bool released(const std::string& id) {
    return base::testing::eventually([&] {
      return agent_->registry()->with([&](auto& entries) { return !entries.contains(id); });
    });
  }
  // Waits until the download is registered with this exact kind of operation. This places a
  // following cancel inside the intended step and not in the gap between two steps. It needs a
  // fake that holds or stalls, since a quick operation could come and go between two polls.
  bool has_operation(const std::string& id, OperationKind kind) {
    return base::testing::eventually([&] {
      return agent_->registry()->with([&](auto& entries) {
        const auto found = entries.find(id);
        return found != entries.end() && found->second.kind == kind;
      });
    });
  }

  // Declared first and so destroyed last: the stores and the agent below keep files in this
  // directory.
  base::testing::TempDir dir_;
  std::shared_ptr<FakeResolution> resolution_ = std::make_shared<FakeResolution>();
  std::shared_ptr<origin_transfer::OriginStagingStore> origin_staging_;
  std::shared_ptr<FixedFactory> factory_;
  // Stays empty in tests without a native job. Tests that need one assign it before start(), which
  // copies it.
  NativeJobLookup native_job_;
  std::shared_ptr<FakeAdapter> adapter_;
  std::shared_ptr<BackgroundOriginAgent> agent_;
};

// Both pulls have equal file contents, so the one adapter built from cache.files serves them both.
// The cache pull is started first, which is why the first recorded requests are expected to carry
// its id.
TEST_F(WorkerTest, OriginPathFetchesEveryFileVerifiedWithRetries) {
  const TestPull cache = pull("owner/cache");
  const TestPull model = pull("owner/model", state::Target::Model);
  auto adapter = std::make_shared<FakeAdapter>(cache.files);
  // Two io failures on the first read: retried after 250 and 500 ms with counted request ids.
  adapter->failures = {OriginAdapterError::Io, OriginAdapterError::Io};
  BackgroundOriginAgent& agent = start(adapter);

  const auto first = agent.ipc_start_download(cache.command, "key-cache");
  const auto second = agent.ipc_start_download(model.command, "key-model");
  EXPECT_EQ(first.status, DownloadStatus::Queued);
  ASSERT_TRUE(reaches(first.id, DownloadStatus::Completed));
  // Without a materializer a model download ends its finishing step materializing.
  ASSERT_TRUE(reaches(second.id, DownloadStatus::Materializing));

  for (const auto& file : cache.origin.files) {
    EXPECT_EQ(read_file(origin_staging_->verified_path(first.id, file)),
              cache.files.at(file.origin_path));
  }
  // The last field of a request id counts the attempts at one read. Two failures give ":0:0:0" and
  // ":0:0:1", and the third attempt, ":0:0:2", succeeds. The size is asserted first because the
  // lines below index the list.
  const auto requests = adapter->requests();
  ASSERT_GE(requests.size(), 3U);
  EXPECT_EQ(requests[0], first.id + ":0:0:0");
  EXPECT_EQ(requests[1], first.id + ":0:0:1");
  EXPECT_EQ(requests[2], first.id + ":0:0:2");
  const state::DownloadRecord done = record(first.id);
  // Equal to the plan's total although the first read took three attempts, so failed attempts add
  // nothing to the count.
  EXPECT_EQ(done.sources.origin_bytes, cache.origin.totals.physical_bytes);

  // The same key answers the completed record and schedules nothing.
  EXPECT_EQ(agent.ipc_start_download(cache.command, "key-cache"), done);
}

// With a materializer given to start() the finishing step goes on past Materializing to Completed.
// The removal of the staged session is polled, because it may come a moment after the completed
// status is visible.
TEST_F(WorkerTest, ModelDownloadIsMaterializedAndItsStagingDiscarded) {
  const TestPull model = pull("owner/model", state::Target::Model);
  auto store = model_store::ModelStore::open(dir_.path() / "models");
  BackgroundOriginAgent& agent = start(std::make_shared<FakeAdapter>(model.files), store);
  const auto started = agent.ipc_start_download(model.command, "key");
  ASSERT_TRUE(reaches(started.id, DownloadStatus::Completed));
  // A completed model keeps no staged session.
  EXPECT_TRUE(base::testing::eventually(
      [&] { return !std::filesystem::exists(origin_root() / started.id); }));
}

// Runs three adapter errors through one agent, with a new key for each so that the same command
// makes a new download. The table pairs the public error with the fate of the file that was staged
// before the failure.
TEST_F(WorkerTest, OriginFailuresMapToPublicErrors) {
  struct Case {
    const char* name;
    std::vector<OriginAdapterError> failures;
    PublicError expected;
    bool staging_kept;
  };
  const std::vector<Case> cases{
      {"adapter storage", {OriginAdapterError::Storage}, PublicError::StorageUnavailable, true},
      {"adapter integrity", {OriginAdapterError::Integrity}, PublicError::OperationFailed, false},
      {"adapter unauthorized",
       {OriginAdapterError::Unauthorized},
       PublicError::OperationFailed,
       false},
  };
  const TestPull made = pull("owner/failing");
  auto adapter = std::make_shared<FakeAdapter>(made.files);
  BackgroundOriginAgent& agent = start(adapter);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One entry is enough. A worker that tried the read again would find the list used up and
    // succeed, so reaching Failed shows that these errors are not retried, unlike the Io errors in
    // the origin test.
    adapter->failures.assign(c.failures.begin(), c.failures.end());
    // Calls add up over the cases, so the threshold is taken relative to the count so far. In the
    // first case no call has been made and the value is 1: the call numbered 0 fetches the first
    // file and the next one fails.
    adapter->fail_from_read = adapter->call_count() + 1;  // the second file fails
    const std::string key = "key-" + std::to_string(n++);
    const std::string id = agent.ipc_start_download(made.command, key).id;
    ASSERT_TRUE(reaches(id, DownloadStatus::Failed));
    EXPECT_EQ(record(id).error, c.expected);
    // The wait also separates the cases: the next turn of the loop rewrites fields of the shared
    // adapter, which must not happen while this download is still using it.
    ASSERT_TRUE(released(id));
    // The first file was staged before the failing one: a storage failure keeps it for a resume.
    EXPECT_TRUE(base::testing::eventually(
        [&] { return std::filesystem::exists(origin_root() / id) == c.staging_kept; }));
  }
}

TEST_F(WorkerTest, TooLittleFreeSpaceFailsBeforeAnyTransfer) {
  const TestPull made = pull("owner/big");
  auto adapter = std::make_shared<FakeAdapter>(made.files);
  // Reports 100 free bytes for whatever path is asked about, far less than the 3300 bytes of the
  // two files. It is in place before the download starts, so the worker's space check meets it.
  base::set_free_space_override(
      [](const std::filesystem::path&) -> std::optional<std::uint64_t> { return 100; });
  BackgroundOriginAgent& agent = start(adapter);
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Failed));
  EXPECT_EQ(record(id).error, PublicError::StorageUnavailable);
  // No read at all: the check comes before the first request to the origin, not after a write has
  // failed.
  EXPECT_EQ(adapter->reads.load(), 0);
}

// Cancellation reaches each kind of running operation through the registry and ends it quickly.
TEST_F(WorkerTest, CancelEndsTheResolutionAndTheOriginTransferQuickly) {
  const TestPull held = pull("owner/held");
  const TestPull stalled = pull("owner/stalled");
  auto adapter = std::make_shared<FakeAdapter>(held.files);
  BackgroundOriginAgent& agent = start(adapter);

  // The fake resolution holds its answer, so the Resolution entry stays in the registry long
  // enough to be seen and cancelled. The flag is set before the start; otherwise the resolution
  // could finish first.
  resolution_->hold = true;
  const std::string resolving = agent.ipc_start_download(held.command, "key-1").id;
  ASSERT_TRUE(has_operation(resolving, OperationKind::Resolution));
  // The clock starts before the cancel call, so the two-second bound covers both the call and the
  // winding down of the operation.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.ipc_cancel_download(resolving).status, DownloadStatus::Cancelled);
  ASSERT_TRUE(released(resolving));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // The cancel was passed on to the resolution source; the worker did not merely ignore a late
  // answer.
  EXPECT_GE(resolution_->cancels.load(), 1);
  // A cancelled resolution records no failure.
  EXPECT_EQ(record(resolving).status, DownloadStatus::Cancelled);
  EXPECT_EQ(record(resolving).error, std::nullopt);

  // From here resolution answers again and the origin read blocks instead, which moves the second
  // cancel into the transfer step.
  resolution_->hold = false;
  adapter->stall = true;
  const std::string transferring = agent.ipc_start_download(stalled.command, "key-2").id;
  ASSERT_TRUE(has_operation(transferring, OperationKind::OriginTransfer));
  before = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.ipc_cancel_download(transferring).status, DownloadStatus::Cancelled);
  ASSERT_TRUE(released(transferring));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // The id handed to the adapter's cancel is that of the first attempt at the first read, the
  // request that is stalled at that moment.
  EXPECT_EQ(adapter->cancelled_ids().front(), transferring + ":0:0:0");
  EXPECT_EQ(record(transferring).status, DownloadStatus::Cancelled);
}

// A materializer that prepares until its download is cancelled, or answers `error`.
class HeldMaterializer final : public model_store::ModelMaterializer {
 public:
  // Once set, prepare throws it at once instead of waiting. It is a plain field, so a test changes
  // it while no materialization is running.
  std::optional<model_store::ModelMaterializationError> error;
  // Mutable because prepare is const and a prepared object counts its commit through a pointer to
  // const.
  mutable std::atomic<int> commits{0};
  // Refuses outright, so an ordinary download that was sent down the native-job path would fail
  // visibly and not hang.
  std::unique_ptr<model_store::PreparedModelMaterialization> prepare_native_job(
      std::string_view, const origin::OriginPlan&, const model_store::VerifiedOriginFiles&,
      model_store::CancelFlag, const model_store::NativeResolutionJobMemory*) const override {
    throw model_store::ModelMaterializationFailure(model_store::ModelMaterializationError::Invalid);
  }
  // Waits for the cancel flag and then still returns a usable prepared model instead of throwing.
  // The decision not to commit is thereby left to the worker, and the commits counter shows
  // whether it took it.
  std::unique_ptr<model_store::PreparedModelMaterialization> prepare(
      std::string_view, const origin::OriginPlan& plan, const model_store::VerifiedOriginFiles&,
      model_store::CancelFlag cancel) const override {
    if (error) throw model_store::ModelMaterializationFailure(*error);
    while (!cancel->load()) std::this_thread::sleep_for(5ms);
    // Keeps a plain pointer to its materializer, which must outlive it, and its own copy of the
    // plan, so commit does not depend on the caller's reference still being valid.
    struct Prepared final : model_store::PreparedModelMaterialization {
      const HeldMaterializer* owner;
      origin::OriginPlan plan;
      model_store::CommittedModel commit() override {
        ++owner->commits;
        return {plan.origin_plan_id, plan.totals, false};
      }
    };
    auto prepared = std::make_unique<Prepared>();
    prepared->owner = this;
    prepared->plan = plan;
    return prepared;
  }
};

// Covers two ends of the same step with one materializer: a cancel while the model is being
// prepared, and an error thrown by the preparation.
TEST_F(WorkerTest, MaterializationIsCancelledOrFailsByItsError) {
  const TestPull held = pull("owner/held-model", state::Target::Model);
  auto materializer = std::make_shared<HeldMaterializer>();
  BackgroundOriginAgent& agent = start(std::make_shared<FakeAdapter>(held.files), materializer);
  const std::string id = agent.ipc_start_download(held.command, "key").id;
  ASSERT_TRUE(has_operation(id, OperationKind::Materialization));
  const auto before = std::chrono::steady_clock::now();
  agent.ipc_cancel_download(id);
  ASSERT_TRUE(released(id));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // The prepared model is not committed and the download is not failed.
  EXPECT_EQ(materializer->commits.load(), 0);
  EXPECT_EQ(record(id).status, DownloadStatus::Cancelled);
  EXPECT_EQ(record(id).error, std::nullopt);

  // Set after released() has confirmed that the first materialization is over. A new key then
  // makes a new download of the same command.
  materializer->error = model_store::ModelMaterializationError::Integrity;
  const std::string failing = agent.ipc_start_download(held.command, "key-2").id;
  ASSERT_TRUE(reaches(failing, DownloadStatus::Failed));
  // An integrity error from the materializer is published as VerificationFailed, while the
  // adapter's integrity error in the table of origin failures becomes OperationFailed.
  EXPECT_EQ(record(failing).error, PublicError::VerificationFailed);
}

// Follows one download through its whole life: refused while running, cancelled, resumed,
// completed, and then discarded.
TEST_F(WorkerTest, ResumeWaitsForTheWorkerAndDiscardOnlyTouchesTerminalDownloads) {
  const TestPull made = pull("owner/resume");
  auto adapter = std::make_shared<FakeAdapter>(made.files);
  adapter->stall = true;
  BackgroundOriginAgent& agent = start(adapter);
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(has_operation(id, OperationKind::OriginTransfer));

  // The stalled transfer is not terminal, so neither discarding nor resuming applies. Both calls
  // must be refused without disturbing the running operation.
  EXPECT_EQ(error_of([&] { agent.ipc_discard_download(id); }), AgentError::InvalidTransition);
  EXPECT_EQ(error_of([&] { agent.ipc_resume_download(id); }), AgentError::InvalidTransition);
  // There is no released() between this cancel and the resume, so the resume itself has to wait
  // until the worker has let the download go. The stall is lifted before the resume, or the new
  // transfer would block in the same place.
  agent.ipc_cancel_download(id);
  // The worker releases the download within the wait; the resume then goes through.
  adapter->stall = false;
  const auto resumed = agent.ipc_resume_download(id);
  EXPECT_EQ(resumed.status, DownloadStatus::Downloading);
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));
  ASSERT_TRUE(released(id));
  // Completed is terminal as well, but unlike a cancelled download it cannot be resumed.
  EXPECT_EQ(error_of([&] { agent.ipc_resume_download(id); }), AgentError::InvalidTransition);

  // Discarding a completed cache download removes its staged files, the record stays.
  EXPECT_TRUE(base::testing::eventually([&] {
    return !agent.registry()->with([&](auto& entries) { return entries.contains(id); });
  }));
  std::optional<state::DownloadRecord> discarded;
  // Even after the registry entry is gone the worker may briefly count the download as scheduled
  // and refuse the discard. The loop treats a refusal as "not yet", and the deadline of
  // eventually() keeps a lasting refusal from passing.
  ASSERT_TRUE(base::testing::eventually([&] {
    try {
      discarded = agent.ipc_discard_download(id);
      return true;
    } catch (const AgentFailure&) {
      return false;  // still scheduled for a moment
    }
  }));
  // The discard returns the record as it stands, still completed; what goes is the directory
  // checked on the next line.
  EXPECT_EQ(*discarded, record(id));
  EXPECT_FALSE(std::filesystem::exists(origin_root() / id));
  // Thirty-two hex digits make a well-formed id that no download has, so the answer is
  // DownloadNotFound. A malformed id gets a different error, as the runtime receipt test shows.
  EXPECT_EQ(error_of([&] { agent.ipc_discard_download(std::string(32, 'f')); }),
            AgentError::DownloadNotFound);
}

// Forces the overlap of a discard and a resume without relying on timing: the resume is issued
// from inside the discard's own file removal.
TEST_F(WorkerTest, ResumeIsRefusedWhileTheStagingOfItsDownloadIsDiscarded) {
  const TestPull made = pull("owner/discard");
  auto adapter = std::make_shared<FakeAdapter>(made.files);
  adapter->stall = true;
  BackgroundOriginAgent& agent = start(adapter);
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(has_operation(id, OperationKind::OriginTransfer));
  agent.ipc_cancel_download(id);
  // The discard needs a terminal download whose worker has let go, so both the cancel and the
  // release come first.
  ASSERT_TRUE(released(id));
  adapter->stall = false;

  // A resume that lands while the discard removes the session must not re-activate the download.
  std::optional<std::optional<AgentError>> resume_error;
  // The fault carries an action and no error code. It fires at the first Remove on a path
  // containing the id, in the middle of the discard, and calls resume from there. The outer
  // optional records that the action ran; the inner one holds the result of the resume, empty if
  // it had been accepted.
  base::inject_fs_fault({.operation = base::FsOperation::Remove,
                         .nth = 1,
                         .path_contains = id,
                         .action = [&](std::string_view) {
                           // Keeps the answer from the first firing, since a later one could come
                           // when the discard is already over.
                           if (!resume_error) {
                             resume_error = error_of([&] { agent.ipc_resume_download(id); });
                           }
                         }});
  std::optional<AgentError> discard_error;
  // The discard may be refused while the worker still counts the download as scheduled, so it is
  // repeated until it goes through.
  ASSERT_TRUE(base::testing::eventually([&] {
    discard_error = error_of([&] { agent.ipc_discard_download(id); });
    return !discard_error.has_value();
  }));
  // Without this check a removal that did not trigger the action would leave nothing to compare,
  // and the dereference below would be invalid.
  ASSERT_TRUE(resume_error.has_value());
  EXPECT_EQ(*resume_error, AgentError::InvalidTransition);
  EXPECT_EQ(record(id).status, DownloadStatus::Cancelled);
  // Once the discard is over the download resumes from nothing and completes.
  agent.ipc_resume_download(id);
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));
}

// The stalled transfer keeps the download scheduled for the whole test, so the second schedule
// call meets a live entry and shutdown meets a running operation.
TEST_F(WorkerTest, SchedulingIsDeduplicatedAndRefusedAfterShutdown) {
  const TestPull made = pull("owner/shutdown");
  auto adapter = std::make_shared<FakeAdapter>(made.files);
  adapter->stall = true;
  BackgroundOriginAgent& agent = start(adapter);
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(has_operation(id, OperationKind::OriginTransfer));
  // The transfer has begun its one read, where it stalls.
  ASSERT_TRUE(base::testing::eventually([&] { return adapter->reads.load() == 1; }));
  agent.schedule(id);  // already scheduled: nothing is sent
  agent.shutdown();    // signals the transfer, which ends; then the worker stops
  // After the shutdown the worker takes no more work, and schedule reports this as an error and
  // does not drop the id silently.
  EXPECT_EQ(error_of([&] { agent.schedule(id); }), AgentError::RepositoryStorage);
  // Still one read: the duplicate schedule did not start a second transfer, and ending the stalled
  // one did not lead to another attempt.
  EXPECT_EQ(adapter->reads.load(), 1);
}

// Adds the peer path to the fixture. A test passes the result of transport() to start(), and the
// graph and the publisher stay reachable here so that their counters and switches can be used
// while the agent runs.
class TransportTest : public WorkerTest {
 protected:
  // Opens a staging store on the root the fixture has created and offers exactly the given
  // sources. Tests that need more parallel work raise settings.workers on the returned value
  // before handing it to start().
  TransportWorker transport(std::vector<std::shared_ptr<source::Source>> sources) {
    TransportWorker worker;
    worker.staging =
        std::make_shared<staging::StagingStore>(staging::StagingStore::open(staging_root()));
    worker.settings.workers = 4;
    graph_ = std::make_shared<testing::FixedGraph>(std::move(sources));
    worker.provider = graph_;
    worker.publisher = publisher_;
    return worker;
  }
  // Makes a peer that serves one asset, the manifest, under its transport id. That is enough for
  // the plans built by pull(): such a download completes with the manifest's size as its peer
  // bytes.
  std::shared_ptr<testing::MemorySource> peer(const TestPull& made, std::string id = "peer-a") {
    return std::make_shared<testing::MemorySource>(
        std::move(id), state::SourceClass::Peer, made.plan.revision_id,
        std::map<std::string, std::string>{{made.plan.assets[0].transport_id, made.manifest}});
  }
  // Tells which of its two plans a download is following, or finished on: the transport plan or
  // the origin plan.
  repository::DownloadClosure closure(const std::string& id) {
    return agent_->shared_agent()->with(
        [&](state::Agent& machine) { return machine.active_closure(id); });
  }

  // Null until transport() has been called.
  std::shared_ptr<testing::FixedGraph> graph_;
  std::shared_ptr<testing::CheckingPublisher> publisher_ =
      std::make_shared<testing::CheckingPublisher>();
};

// The counters are read together: peer bytes equal to the manifest and no origin read prove the
// path, and one publication proves that the finished cache download was handed on.
TEST_F(TransportTest, CacheDownloadFromAPeerIsPublishedAndCheckedAgainstThePlan) {
  const TestPull made = pull("owner/peer");
  auto source = peer(made);
  auto adapter = std::make_shared<FakeAdapter>(made.files);
  BackgroundOriginAgent& agent = start(adapter, {}, transport({source}));
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));
  EXPECT_EQ(closure(id), repository::DownloadClosure::Transport);
  EXPECT_EQ(record(id).sources.peer_bytes, made.manifest.size());
  EXPECT_EQ(adapter->reads.load(), 0);
  EXPECT_EQ(publisher_->publications.load(), 1);
  EXPECT_GE(source->closes.load(), 1);  // the worker closes its sources after the rounds

  // A publisher that answers another revision fails the download as unverified.
  publisher_->lie = true;
  const TestPull other = pull("owner/peer-2");
  // A new key and a new pull, so the false answer of the publisher meets a fresh download and not
  // the completed record.
  const std::string second = agent.ipc_start_download(other.command, "key-2").id;
  ASSERT_TRUE(reaches(second, DownloadStatus::Failed));
  EXPECT_EQ(record(second).error, PublicError::VerificationFailed);
}

// The serving peer goes away mid-download: it is excluded, the sources are exhausted and the
// download switches once to its origin plan, where it completes.
TEST_F(TransportTest, PeerThatDiesSwitchesOnceToTheOrigin) {
  const TestPull made = pull("owner/dying");
  auto source = peer(made);
  // The source answers its read with Closed, as a peer would whose connection has gone.
  source->failure = source::SourceError::Closed;
  auto adapter = std::make_shared<FakeAdapter>(made.files);
  BackgroundOriginAgent& agent = start(adapter, {}, transport({source}));
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));
  EXPECT_EQ(closure(id), repository::DownloadClosure::Origin);
  // One read and one build of the graph: the dead peer is not asked again, and the sources are not
  // gathered a second time before the download moves to its origin plan.
  EXPECT_EQ(source->reads.load(), 1);
  EXPECT_EQ(graph_->builds.load(), 1);
  EXPECT_EQ(record(id).sources.origin_bytes, made.origin.totals.physical_bytes);
  EXPECT_EQ(publisher_->publications.load(), 0);  // an origin download is not published
}

// Eight workers, one peer: no more than two of its requests run at once.
TEST_F(TransportTest, APeerNeverServesMoreThanTwoRequestsAtOnce) {
  // Twelve artifacts give the workers enough separate requests to compete for the single peer.
  const TestPull made = testing::multi_artifact_pull(
      state::PullCommand::huggingface("owner/wide", "main", state::Mode::Auto,
                                      state::Target::Cache),
      12);
  resolution_->add(made);
  auto source = std::make_shared<testing::MemorySource>("peer-a", state::SourceClass::Peer,
                                                        made.plan.revision_id, made.assets);
  // The chunk size and the pause stretch each request, so that requests overlap and the high-water
  // mark says something.
  source->chunk = 65536;
  source->pause = 5ms;
  TransportWorker worker = transport({source});
  // Overrides the four workers set by transport(), so that more workers than allowed requests are
  // waiting for the peer.
  worker.settings.workers = 8;
  BackgroundOriginAgent& agent = start(std::make_shared<FakeAdapter>(made.files), {}, worker);
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));
  // One read for each of the twelve artifacts, so nothing was fetched twice or turned away and
  // tried again.
  EXPECT_EQ(source->reads.load(), 12);
  // The lower bound matters as much as the upper one: if the requests ran one after another, the
  // limit of two would hold without being tested.
  EXPECT_GT(source->most_at_once.load(), 1);
  EXPECT_LE(source->most_at_once.load(), 2);
}

// A public peer over TLS serves two connections per client address and turns a third away before
// its handshake; a wide batch from it still arrives whole from the peer instead of marking it
// stalled and falling back to the origin.
TEST_F(TransportTest, AWideBatchFromAPublicPeerOverTlsIsNotTurnedAway) {
  const TestPull made = testing::multi_artifact_pull(
      state::PullCommand::huggingface("owner/wide-tls", "main", state::Mode::Auto,
                                      state::Target::Cache),
      12);
  resolution_->add(made);
  testing::TlsPeer peer(made.plan, made.assets);
  // Slows the served side so that connections stay open together; quick answers might never need a
  // second one.
  peer.served->chunk = 65536;
  peer.served->pause = 2ms;
  TransportWorker worker = transport({std::make_shared<testing::RangesOnly>(peer.client())});
  worker.settings.workers = 8;
  auto adapter = std::make_shared<FakeAdapter>(made.files);
  BackgroundOriginAgent& agent = start(adapter, {}, worker);
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));
  EXPECT_EQ(closure(id), repository::DownloadClosure::Transport);
  // The peer supplied the full total of the plan. Together with the zero origin reads this rules
  // out a download that lost the peer midway and finished elsewhere.
  EXPECT_EQ(record(id).sources.peer_bytes, made.plan.totals.physical_bytes);
  EXPECT_EQ(adapter->reads.load(), 0);
}

// Cancels the two operations that exist on the peer path alone: first the batch of requests, then
// the publication that follows it.
TEST_F(TransportTest, CancelReachesTheBatchAndThePublication) {
  const TestPull made = pull("owner/batch");
  auto source = peer(made);
  // Keeps the batch running until it is cancelled, so has_operation can see it.
  source->stall = true;
  BackgroundOriginAgent& agent =
      start(std::make_shared<FakeAdapter>(made.files), {}, transport({source}));
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(has_operation(id, OperationKind::Batch));
  auto before = std::chrono::steady_clock::now();
  agent.ipc_cancel_download(id);
  ASSERT_TRUE(released(id));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // Exactly one request was in flight and it was cancelled once. A batch request id has two
  // numbers after the download id, where an origin request has three.
  ASSERT_EQ(source->cancelled().size(), 1U);
  EXPECT_EQ(source->cancelled()[0], id + ":0:0");
  EXPECT_EQ(record(id).status, DownloadStatus::Cancelled);

  // The publication sees the flag; a cancelled publication leaves the record cancelled.
  source->stall = false;
  // The source now answers, so the second download passes its batch and is held in the publisher
  // instead.
  publisher_->hold = true;
  const TestPull next = pull("owner/publication");
  const std::string publishing = agent.ipc_start_download(next.command, "key-2").id;
  ASSERT_TRUE(has_operation(publishing, OperationKind::Publication));
  before = std::chrono::steady_clock::now();
  agent.ipc_cancel_download(publishing);
  ASSERT_TRUE(released(publishing));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(record(publishing).status, DownloadStatus::Cancelled);
  EXPECT_EQ(record(publishing).error, std::nullopt);
}

// The worker process is killed in the middle of its downloads; at the next start every unfinished
// download is scheduled again and completes with verified bytes.
class WorkerKillTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The child gets the three paths, the path kind from the test parameter and a speed. Its stdout
  // is a pipe so the test can wait for the "ready" line, while stderr is inherited so the child's
  // messages appear in the test's output.
  base::process::Child spawn(const char* speed) {
    return base::process::Child::spawn(
        {.argv = {VELLOX_BACKGROUND_WORKER_TEST_CHILD, db().string(), origin_root().string(),
                  staging_root().string(), GetParam(), speed},
         .stdout_spec = {.kind = base::process::Stream::Pipe},
         .stderr_spec = {.kind = base::process::Stream::Inherit}});
  }
  std::filesystem::path db() const { return dir_.path() / "state" / "agent-state.db"; }
  std::filesystem::path origin_root() const { return dir_.path() / "origin-staging"; }
  std::filesystem::path staging_root() const { return dir_.path() / "staging"; }
  // Looks for a non-empty ".part" file under either root, since the test parameter decides which
  // store is being written. Both roots must exist beforehand, because the directory iterator
  // throws on a missing one; the test creates them first.
  bool partial_file_exists() const {
    for (const auto& root : {origin_root(), staging_root()}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.path().extension() == ".part" && entry.file_size() > 0) return true;
      }
    }
    return false;
  }
  // Opens the state database in the test process to see what the child left. Both calls come after
  // the child has been waited for, so the two processes do not have the database open together.
  std::vector<state::DownloadRecord> records() {
    return state::Agent::with_repository(
               state::testing::test_resolver(), std::make_unique<state::SystemIds>(0),
               state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
               repository::SqliteStateRepository::open_selected(db(), std::nullopt))
        .downloads()
        .downloads;
  }

  base::testing::TempDir dir_;
};

// Starts the child twice on the same directories. The first run is killed while it writes; the
// second has to finish from what the first left on disk.
TEST_P(WorkerKillTest, KilledMidDownloadCompletesAtTheNextStart) {
  std::filesystem::create_directories(origin_root());
  std::filesystem::create_directories(staging_root());
  {
    base::process::Child child = spawn("slow");
    // The line confirms that the child is up; read_line gives up after 30 seconds.
    ASSERT_EQ(base::testing::read_line(child.stdout_pipe().get(), 30s), "ready\n");
    // Waits for bytes in an unfinished file, so that the kill falls inside a transfer and not
    // before the first one or after the last.
    ASSERT_TRUE(base::testing::eventually([&] { return partial_file_exists(); }));
    // SIGKILL cannot be caught, so the child gets no chance to clean up or to finish its records.
    child.send_signal(SIGKILL);
    // A signal in the exit status proves that the kill ended the child and that it had not already
    // exited by itself.
    ASSERT_TRUE(child.wait().signal);
  }
  const auto killed = records();
  ASSERT_EQ(killed.size(), 3U);
  // At least one download has to be unfinished, or the second run would have nothing to recover
  // and the test would prove nothing.
  EXPECT_TRUE(std::any_of(killed.begin(), killed.end(),
                          [](const auto& r) { return !state::is_terminal(r.status); }));

  base::process::Child child = spawn("fast");
  ASSERT_EQ(base::testing::read_line(child.stdout_pipe().get(), 30s), "ready\n");
  // This child is expected to finish its downloads and exit by itself; the bound turns a stuck
  // recovery into a failure instead of a hang.
  const auto status = child.wait_for(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // The stores are opened after the child has exited, so they show what is really on disk and not
  // a state in motion.
  const auto store = origin_transfer::OriginStagingStore::open(origin_root());
  const auto peers = staging::StagingStore::open(staging_root());
  for (const auto& record : records()) {
    EXPECT_EQ(record.status, DownloadStatus::Completed);
    // The full stored entry is needed here because it carries both plans, which are used below to
    // check the bytes.
    const auto stored =
        repository::SqliteStateRepository::open_selected(db(), std::nullopt).get(record.id);
    ASSERT_TRUE(stored && stored->origin_plan && stored->transport_plan);
    // The "transport" and "adaptive" parameters both take the other branch, so in those runs the
    // peer staging must hold the finished session.
    if (std::string(GetParam()) == "origin") {
      for (const auto& file : stored->origin_plan->files) {
        const std::string bytes = read_file(store.verified_path(record.id, file));
        // Hashes the bytes on disk and does not rely on the completed status, so a file damaged by
        // the kill would be noticed.
        EXPECT_EQ(testing::sha256_of(bytes), file.sha256);
      }
    } else {
      // The lookup verifies the session against the plan and throws if it does not hold, so
      // returning normally is the check.
      EXPECT_NO_THROW(peers.verified_session_path(record.id, *stored->transport_plan));
    }
  }
}

// The names are passed to the child unchanged as its fourth argument.
INSTANTIATE_TEST_SUITE_P(Paths, WorkerKillTest,
                         ::testing::Values("origin", "transport", "adaptive"));

// Transport content that does not rebuild into the model's files is thrown away, and the worker
// falls back to the origin plan.
TEST_F(WorkerTest, UnusableRawModelContentIsDiscarded) {
  // Without a materializer the model rests in Materializing and its registry entry is released, so
  // the test can call the restore step itself in the worker's place.
  const TestPull made = pull("owner/raw", state::Target::Model);
  BackgroundOriginAgent& agent = start(std::make_shared<FakeAdapter>(made.files));
  const std::string id = agent.ipc_start_download(made.command, "key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Materializing));
  ASSERT_TRUE(released(id));
  // Makes sure a staged session exists; otherwise its absence at the end would say nothing about
  // the discard.
  ASSERT_TRUE(std::filesystem::exists(origin_root() / id));
  const auto staging = staging::StagingStore::open(staging_root());
  {
    // A second operation on the download is refused before anything is restored.
    OperationGuard held = native_public::Operation::register_(agent.registry(), id);
    // While the guard holds the registry entry the restore is refused. The guard ends with this
    // block and frees the id, which lets the second call below get through.
    EXPECT_EQ(error_of([&] {
                restore_ordinary_model(agent.shared_agent(), staging, *origin_staging_,
                                       agent.registry(), id, made.plan, made.origin);
              }),
              AgentError::StateConflict);
    EXPECT_TRUE(std::filesystem::exists(origin_root() / id));
  }
  // The agent was started without a transport, so the peer staging has nothing for this download
  // and no model files can be rebuilt. The answer is Exhausted, and the session under the origin
  // root is removed.
  EXPECT_EQ(restore_ordinary_model(agent.shared_agent(), staging, *origin_staging_,
                                   agent.registry(), id, made.plan, made.origin),
            TransportOutcome::Exhausted);
  EXPECT_FALSE(std::filesystem::exists(origin_root() / id));
}

// A download that runs in a native job gets its origin adapters through the job's admission; any
// other through the ordinary slot.
TEST_F(WorkerTest, TheOriginAdaptersOfANativeJobComeFromItsAdmission) {
  // Starts one ordinary download and one that belongs to a native job, then reads from the
  // factory's counters which way each got its adapters.
  const TestPull plain = pull("owner/plain");
  const TestPull jobbed = pull("owner/jobbed");
  common_compute_resources::ActivationFailure failure;
  std::filesystem::create_directories(dir_.path() / "owner");
  auto owned = common_compute_resources::activate_common_state(
      dir_.path() / "owner", common_compute_resources::testing::fixed_seams(), nullptr,
      std::nullopt, failure);
  ASSERT_TRUE(owned);
  const std::shared_ptr<JobMemory> job =
      common_compute_resources::core_background::JobMemoryUnderTest::make(
          owned->owner, jobbed.command, false, std::make_shared<std::atomic<bool>>(true),
          std::make_shared<std::atomic<bool>>(false));
  std::mutex mutex;
  std::string job_id;
  // The worker looks jobs up from its own thread while the test writes job_id, hence the mutex.
  // Ids other than the job's get a null job and so count as ordinary downloads.
  native_job_ = [&](std::string_view id) -> std::shared_ptr<JobMemory> {
    std::lock_guard lock(mutex);
    return id == job_id ? job : nullptr;
  };
  resolution_->hold = true;  // nothing runs before the job's download is known
  BackgroundOriginAgent& agent = start(std::make_shared<FakeAdapter>(plain.files));
  const std::string plain_id = agent.ipc_start_download(plain.command, "plain").id;
  {
    // The lock is held across the start call. A lookup made as soon as the download exists has to
    // wait until job_id is stored, so it cannot miss the job.
    std::lock_guard lock(mutex);
    job_id = agent.ipc_start_download(jobbed.command, "jobbed").id;
  }
  resolution_->hold = false;
  ASSERT_TRUE(reaches(plain_id, DownloadStatus::Completed));
  ASSERT_TRUE(reaches(job_id, DownloadStatus::Completed));
  // One adapter set came through the ordinary slot and one through the job's admission, so neither
  // download used the other's way.
  EXPECT_EQ(factory_->creates.load(), 1);
  EXPECT_EQ(factory_->native_jobs.load(), 1);
}

// A model in a native job whose origin staging is held under native custody takes the public
// transfer its job admits; without one, the adapters admitted with it serve the origin plan.
TEST_F(WorkerTest, ANativeJobsModelTakesThePublicTransferItsJobAdmits) {
  common_compute_resources::ActivationFailure failure;
  std::filesystem::create_directories(dir_.path() / "owner");
  auto owned = common_compute_resources::activate_common_state(
      dir_.path() / "owner", common_compute_resources::testing::fixed_seams(), nullptr,
      std::nullopt, failure);
  ASSERT_TRUE(owned);
  // The second file is nine bytes longer than CHUNK, so it does not fit in a single chunk.
  const std::vector<model_store::testing::ModelFile> files = {
      {"config.json", "{\"a\":1}"},
      {"weights.bin", model_store::testing::pattern(model_store::testing::CHUNK + 9, 4)}};
  // Keeps together what belongs to one download: its command, its model, its job and the admitted
  // memory. The id is filled in once the download has been started.
  struct Pull {
    state::PullCommand command;
    model_store::testing::CatalogModel model;
    std::shared_ptr<JobMemory> job;
    origin_transfer::testing::PublicMemory memory;
    std::string id;
  };
  std::vector<Pull> pulls;
  std::map<std::string, std::string> assets;
  std::map<std::string, std::string> contents;
  for (const char* repository : {"acme/peered", "acme/origin"}) {
    Pull made;
    made.command = state::PullCommand::huggingface(repository, "main", state::Mode::Auto,
                                                   state::Target::Model);
    made.model = model_store::testing::catalog_model(files, repository);
    // The commit the fake origin reports.
    made.model.origin.resolved_commit = std::string(40, 'c');
    // The plan id is computed from the plan's contents, so it has to be renewed after the commit
    // has changed. The memory and the signed envelope below are both made from this final plan.
    made.model.origin.origin_plan_id = made.model.origin.computed_origin_plan_id();
    made.job = common_compute_resources::core_background::JobMemoryUnderTest::make(
        owned->owner, made.command, false, std::make_shared<std::atomic<bool>>(true),
        std::make_shared<std::atomic<bool>>(false));
    made.memory = origin_transfer::testing::public_memory(owned->owner, made.command,
                                                          made.model.transport, made.model.origin);
    resolution_->add_signed(made.command, testing::public_model_envelope(
                                              made.command, made.model.transport, made.model.origin)
                                              .canonical_bytes());
    // One peer serves both models, so their assets are merged by transport id. On an equal id
    // insert keeps the entry that is already there.
    assets.insert(made.model.asset_bytes.begin(), made.model.asset_bytes.end());
    pulls.push_back(std::move(made));
  }
  for (const auto& file : files) contents[file.path] = file.content;
  // The same canonical path goes to the custody and to the native staging, so both mean the same
  // directory even if the temporary path contains symbolic links.
  const std::filesystem::path root = std::filesystem::canonical(origin_root());
  auto custody = std::make_shared<origin_transfer::testing::SwitchableStagingCustody>(
      owned->owner, std::vector<std::filesystem::path>{root});
  // Replaces the store opened by the fixture's constructor. This has to come before start(), which
  // copies the pointer.
  origin_staging_ = std::make_shared<origin_transfer::OriginStagingStore>(
      origin_transfer::OriginStagingStore::open_native(
          origin_transfer::NativeOriginStaging::create(custody, root)));

  std::mutex mutex;
  // Compares against the ids under the mutex, since the test thread fills them in later. An id
  // that is not known yet gets no job.
  native_job_ = [&](std::string_view id) -> std::shared_ptr<JobMemory> {
    std::lock_guard lock(mutex);
    for (const Pull& made : pulls) {
      if (made.id == id) return made.job;
    }
    return nullptr;
  };
  TransportWorker transport;
  transport.staging =
      std::make_shared<staging::StagingStore>(staging::StagingStore::open(staging_root()));
  auto peer = std::make_shared<testing::MemorySource>("peer-a", state::SourceClass::Peer,
                                                      pulls[0].model.transport.revision_id, assets);
  transport.provider =
      std::make_shared<testing::FixedGraph>(std::vector<std::shared_ptr<source::Source>>{peer});
  // Held until the ids are recorded and the transfer hook is set, so no download gets as far as
  // asking for a transfer before then.
  resolution_->hold = true;
  BackgroundOriginAgent& agent =
      start(std::make_shared<FakeAdapter>(contents), nullptr, std::move(transport));
  const auto admitting = std::make_shared<testing::AdmittingAdapter>();
  admitting->memory = pulls[0].memory.memory;
  // Set after start() has created the factory, but before a download has been started, so the
  // worker does not read it while it is being assigned.
  factory_->native_transfer =
      [&](const state::PullCommand& command, const transport::TransportPlan& plan,
          const origin::OriginPlan& origin, const state::ResolvedPull& resolved,
          JobMemory& job) -> std::shared_ptr<NativePublicTransfer> {
    // The second model is denied a public transfer. It then has to be served from its origin plan
    // by the adapters admitted with its job.
    if (command != pulls[0].command) return nullptr;
    return with_public_transfer({admitting, {}},
                                std::make_shared<const peer_ticket::PeerTicketKeyring>(
                                    state::testing::test_keyring().peer_ticket_keyring()),
                                command, plan, origin, resolved, job)
        .transfer;
  };
  {
    // Both starts run under the lock, so a lookup by the worker waits until the ids are stored.
    std::lock_guard lock(mutex);
    for (std::size_t n = 0; n < pulls.size(); ++n) {
      pulls[n].id = agent.ipc_start_download(pulls[n].command, "key-" + std::to_string(n)).id;
    }
  }
  resolution_->hold = false;
  for (const Pull& made : pulls) {
    SCOPED_TRACE(made.command.source.repository);
    // No materializer is given, so a model whose files have been fetched and verified rests here.
    // The loop then compares the staged bytes with the expected contents.
    ASSERT_TRUE(reaches(made.id, DownloadStatus::Materializing));
    for (const origin::OriginFile& file : made.model.origin.files) {
      EXPECT_EQ(read_file(origin_staging_->verified_path(made.id, file)), contents.at(file.path));
    }
  }
  // The hook was asked for both downloads, including the one it refused, and neither of the two
  // other ways of getting adapters was used.
  EXPECT_EQ(factory_->native_transfers.load(), 2);
  EXPECT_EQ(factory_->creates.load(), 0);
  EXPECT_EQ(factory_->native_jobs.load(), 0);
  // The peer was really read, so the first model did not simply come from the origin with the same
  // bytes.
  EXPECT_GT(peer->reads.load(), 0);
}

// At start the stale staging of failed downloads goes (a storage failure keeps its bytes for a
// resume) and every unfinished download is scheduled, in list order.
TEST_F(WorkerTest, StartDiscardsStaleStagingAndSchedulesUnfinishedDownloads) {
  std::vector<TestPull> pulls;
  for (const char* name : {"owner/failed", "owner/storage", "owner/first", "owner/second"}) {
    pulls.push_back(pull(name));
  }
  std::vector<std::string> ids;
  {
    // Prepares the database as an earlier run would have left it. The state agent goes out of
    // scope at the end of this block, before start() opens the same file.
    state::Agent machine = open_state();
    for (std::size_t n = 0; n < pulls.size(); ++n) {
      ids.push_back(
          machine.enqueue_download_inner(pulls[n].command, "key-" + std::to_string(n)).record.id);
      std::this_thread::sleep_for(2ms);  // distinct creation times keep the list order
    }
    // Resolution has to begin before it can fail. The first download fails with an invalid
    // response and the second with a storage error, the one kind of failure here whose staging
    // must survive.
    machine.begin_resolution(ids[0]);
    machine.fail_resolution(ids[0], runtime_resolution::ResolutionSourceError::InvalidResponse);
    machine.begin_resolution(ids[1]);
    machine.fail_resolution(ids[1], runtime_resolution::ResolutionSourceError::StorageUnavailable);
  }
  // No worker has run yet, so the sessions are made by hand; an existing directory is enough to
  // tell a discard from a keep.
  for (const auto& id : {ids[0], ids[1]}) {
    std::filesystem::create_directories(origin_root() / id / "origin");
  }
  // The files of the third pull also suit the fourth, since pull() gives them equal contents.
  start(std::make_shared<FakeAdapter>(pulls[2].files));
  // Checked without polling: the stale staging has to be gone by the time start() returns, before
  // the caller can use the agent.
  EXPECT_FALSE(std::filesystem::exists(origin_root() / ids[0]));
  EXPECT_TRUE(std::filesystem::exists(origin_root() / ids[1]));
  ASSERT_TRUE(reaches(ids[2], DownloadStatus::Completed));
  ASSERT_TRUE(reaches(ids[3], DownloadStatus::Completed));
  // The order of the list shows in the order of the fetches. The two failed downloads are missing
  // from it, so a start does not retry them.
  EXPECT_EQ(resolution_->fetched(), (std::vector<std::string>{"owner/first", "owner/second"}));
  EXPECT_EQ(record(ids[0]).status, DownloadStatus::Failed);
}

// A poisoned agent answers the fallback documents and refuses every other operation.
TEST_F(WorkerTest, PoisonedAgentAnswersFallbacks) {
  const TestPull made = pull("owner/poison");
  BackgroundOriginAgent& agent = start(std::make_shared<FakeAdapter>(made.files));
  agent.shared_agent()->poison();
  const state::AgentStatus status = agent.ipc_status();
  // The status and the list are answered even though the state cannot be used, which lets a client
  // show the agent as unavailable instead of meeting an error.
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.state, state::AgentState::Unavailable);
  EXPECT_TRUE(agent.ipc_downloads().downloads.empty());
  EXPECT_EQ(error_of([&] { agent.ipc_start_download(made.command, "key"); }),
            AgentError::StateCorrupt);
  // The id is well formed but unknown. The answer is still StateCorrupt and not DownloadNotFound,
  // so the poisoned state is noticed before the lookup.
  EXPECT_EQ(error_of([&] { agent.ipc_cancel_download(std::string(32, 'a')); }),
            AgentError::StateCorrupt);
}

// Checks the registry's rules directly: one entry for a download at a time, and a guard that
// removes its own entry and no other.
TEST(OperationGuards, RegistrationRulesAndOwnEntryRelease) {
  auto registry = std::make_shared<Registry>();
  const std::string id(32, 'a');
  auto adapter = std::make_shared<FakeAdapter>(std::map<std::string, std::string>{});
  // Held in an optional so that the test can end this guard at a chosen moment, after its entry
  // has been replaced.
  std::optional<OperationGuard> resolution =
      ActiveResolutionGuard::register_(registry, id, std::make_shared<FakeResolution>());
  // A second resolution is refused as InvalidTransition, while the transfer and the restore
  // operation below get StateConflict against the same entry.
  EXPECT_EQ(error_of([&] { ActiveResolutionGuard::register_(registry, id, nullptr); }),
            AgentError::InvalidTransition);
  EXPECT_EQ(error_of([&] { ActiveTransferGuard::register_(registry, id, adapter, "t"); }),
            AgentError::StateConflict);
  EXPECT_EQ(error_of([&] { native_public::Operation::register_(registry, id); }),
            AgentError::StateConflict);
  // An old guard whose entry was replaced leaves the newer entry in place.
  registry->with([&](auto& entries) { entries.erase(id); });
  // Registers a newer operation under the same id while the old guard is still alive. Resetting
  // the old guard must then recognise that the entry is no longer its own.
  OperationGuard transfer = ActiveTransferGuard::register_(registry, id, adapter, "t");
  resolution.reset();
  EXPECT_TRUE(registry->with([&](auto& entries) { return entries.contains(id); }));
  // Ends the entry explicitly; the next line checks that the current owner, unlike the stale
  // guard, does remove it.
  transfer.release();
  EXPECT_FALSE(registry->with([&](auto& entries) { return entries.contains(id); }));
  // The restore operations are named after the download; the registry stays keyed by its id.
  for (const std::string_view suffix :
       {native_public::PUBLIC_OPERATION, native_public::RESTORE_OPERATION}) {
    // The guard lives for one turn of the loop, which frees the id before the next suffix
    // registers.
    const OperationGuard named = native_public::Operation::register_(registry, id, suffix);
    EXPECT_EQ(named.operation().operation_id, id + std::string(suffix));
    EXPECT_TRUE(registry->with([&](auto& entries) {
      return entries.contains(id) && entries.at(id).operation_id == id + std::string(suffix);
    }));
  }
  // Comes last, because from here on the registry refuses work with StateCorrupt.
  registry->poison();
  EXPECT_EQ(error_of([&] { native_public::Operation::register_(registry, id); }),
            AgentError::StateCorrupt);
}

TEST(AdapterFactory, TokenRulesAndPlansItServes) {
  using origin_transfer::OriginAdapterFailure;
  // True when the constructor throws with Invalid. Another error of the same exception type gives
  // false, so the check covers the reason as well as the refusal.
  const auto invalid = [](std::optional<std::string> token) {
    try {
      HuggingFaceOriginAdapterFactory factory({}, std::move(token));
      return false;
    } catch (const OriginAdapterFailure& failure) {
      return failure.error() == OriginAdapterError::Invalid;
    }
  };
  EXPECT_FALSE(invalid(std::nullopt));
  // The length limit is tested on both sides: 4096 characters are accepted and 4097 refused.
  EXPECT_FALSE(invalid(std::string(4096, 'x')));
  EXPECT_TRUE(invalid(std::string(4097, 'x')));
  EXPECT_TRUE(invalid(std::string()));
  // A tab and the DEL byte are both control characters and must not end up in a token. In the next
  // line the hex escape stops at "s", which is not a hex digit, so it stands for the one byte
  // 0x7F.
  EXPECT_TRUE(invalid(std::string("hf_\tsecret")));
  EXPECT_TRUE(invalid(std::string("hf_\x7fsecret")));

  HuggingFaceOriginAdapterFactory factory({}, std::string("hf_secret"));
  TestPull made = testing::test_pull(state::testing::hub_command(), {{"a.bin", "abc"}});
  // Gives the file a Xet id, so the absence of a Xet adapter below cannot be explained by a plan
  // that does not mention one.
  made.origin.files[0].xet_file_id = std::string(64, 'e');
  const OriginAdapterSet set = factory.create(made.origin);
  ASSERT_TRUE(set.http);
  EXPECT_EQ(set.http->adapter_id(), "huggingface:http");
  EXPECT_FALSE(set.xet);  // no Xet client in this build: every file comes over HTTP
  // The same plan is now refused because of its provider alone; create throws instead of returning
  // an empty set.
  made.origin.provider = origin::OriginProvider::InstalledRuntime;
  EXPECT_THROW(factory.create(made.origin), OriginAdapterFailure);
  made.origin.provider = origin::OriginProvider::QuarnModule;  // a repository off the allow-list
  EXPECT_THROW(factory.create(made.origin), OriginAdapterFailure);
}

TEST(WorkerChannelTest, OrderBoundAndEnds) {
  // Room for one message. The first send returns nothing, which means accepted; the second finds
  // the channel full and gets its message back, so the caller still has the id that was not
  // queued.
  auto bounded = std::make_shared<WorkerChannel>(1);
  WorkerSender sender(bounded);
  EXPECT_FALSE(sender.send({WorkerMessage::Kind::Download, "a"}));
  const auto back = sender.send({WorkerMessage::Kind::Download, "b"});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->download_id, "b");

  auto channel = std::make_shared<WorkerChannel>();
  // Owned by pointer so that the sending side can be dropped while its messages are still queued.
  auto first = std::make_unique<WorkerSender>(channel);
  first->send({WorkerMessage::Kind::Download, "1"});
  first->send({WorkerMessage::Kind::Download, "2"});
  first->send({WorkerMessage::Kind::Stop, {}});
  first.reset();
  // Messages that are already queued survive the end of their sender and come out in the order
  // they were sent. Stop is therefore seen after both downloads, not ahead of them.
  EXPECT_EQ(channel->receive()->download_id, "1");
  EXPECT_EQ(channel->receive()->download_id, "2");
  EXPECT_EQ(channel->receive()->kind, WorkerMessage::Kind::Stop);
  EXPECT_FALSE(channel->receive());  // no sender left
  // With the receiver gone a send is refused even though the channel has room, and the message is
  // handed back as it is when the channel is full.
  channel->drop_receiver();
  WorkerSender late(channel);
  EXPECT_TRUE(late.send({WorkerMessage::Kind::Download, "3"}));
}

// Needs a real record in the state agent, since the wait looks up the download's status between
// its slices.
TEST(RetryWait, SlicesAndCancellation) {
  base::testing::TempDir dir;
  auto agent = std::make_shared<Poisonable<state::Agent>>(state::Agent::with_repository(
      state::testing::test_resolver(), std::make_unique<state::SystemIds>(0),
      state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
      repository::SqliteStateRepository::open_selected(dir.path() / "db" / "a.db", std::nullopt)));
  const std::string id = agent->with([&](state::Agent& machine) {
    return machine.enqueue_download_inner(state::testing::hub_command(), "k").record.id;
  });
  int checks = 0;
  const auto start = std::chrono::steady_clock::now();
  // The callback counts its calls and returns true each time, so the wait runs its full length and
  // ends as Elapsed.
  EXPECT_EQ(wait_for_transfer_retry(agent, id, 250ms, [&] { return ++checks > 0; }),
            RetryWait::Elapsed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(checks, 4);  // before the wait, then after slices of 100, 100 and 50 ms
  // Cancels the record from another thread after 150 ms, in the middle of a ten-second wait. The
  // waiter notices it at the end of a slice and does not sleep through the rest.
  std::thread cancel([&] {
    std::this_thread::sleep_for(150ms);
    agent->with([&](state::Agent& machine) { machine.cancel(id); });
  });
  EXPECT_EQ(wait_for_transfer_retry(agent, id, 10s, [] { return true; }), RetryWait::Cancelled);
  cancel.join();
  // The record is still cancelled here, yet the answer is InvalidTransition and not Cancelled: a
  // callback that returns false takes precedence over the status.
  EXPECT_EQ(error_of([&] { wait_for_transfer_retry(agent, id, 1s, [] { return false; }); }),
            AgentError::InvalidTransition);
  EXPECT_EQ(error_of([&] {
              wait_for_transfer_retry(agent, std::string(32, 'f'), 1s, [] { return true; });
            }),
            AgentError::DownloadNotFound);
}

// A quarn pull with real bytes, signed for the agent's test resolver: a runtime staged from its
// origin, or a module of the shared layout that peers may serve, whose artifact manifest and
// object metadata are the documents the agent rebuilds from the signed origin plan (or, with
// `other_metadata`, a metadata document the plan signs but that differs from that rebuild).
TestPull quarn_pull(resolution::testing::QuarnKind kind, const std::string& archive,
                    bool other_metadata = false) {
  using namespace transport;
  const bool runtime = kind == resolution::testing::QuarnKind::Runtime;
  resolution::ResolutionPayload payload = resolution::testing::quarn_payload(kind);
  // The hash of the archive serves as the commit and as the hash of the origin file; in the
  // runtime case it is the artifact id too. A change to the archive therefore runs through the
  // whole plan.
  const std::string commit = testing::sha256_of(archive);
  origin::OriginPlan& origin = payload.origin;
  origin.resolved_commit = commit;
  origin.files[0].sha256 = commit;
  origin.files[0].bytes = archive.size();
  origin.totals.physical_bytes = archive.size();
  TransportPlan& plan = payload.transport;
  TestPull made;
  std::string metadata;
  // A runtime's manifest is plain filler of 500 bytes, since the test checks its size and hash and
  // not its contents.
  if (runtime) {
    made.manifest = testing::content(500, 'r');
    plan.artifacts[0].id = commit;
    origin.files[0].artifact_id = commit;
  } else {
    base::Json entry = base::Json::object();
    // One chunk hash is enough, because the archives used here, of 2500 and 2600 bytes, are far
    // smaller than the chunk size below. The hash of the single chunk is that of the whole
    // archive.
    entry["chunks"] = base::parse_json("[\"" + commit + "\"]");
    entry["mode"] = 384;
    entry["path"] = "module.zip";
    entry["sha256"] = commit;
    entry["size"] = archive.size();
    entry["type"] = "file";
    base::Json content = base::Json::object();
    content["chunk_size"] = 67108864;
    content["entries"] = base::Json::array();
    content["entries"].as_array().push_back(entry);
    content["kind"] = "generic";
    content["profile"] = "store";
    // The artifact id is the hash of this object alone, written with sorted keys and a closing
    // newline. Format, id, name and version are added to a copy afterwards, so the id does not
    // have to contain itself.
    base::Json identity = base::Json::object();
    identity["content"] = content;
    identity["relationships"] = base::Json::object();
    const std::string artifact =
        testing::sha256_of(base::write_json(identity, {.sort_keys = true}) + "\n");
    base::Json manifest = identity;
    manifest["format"] = "vellox-catalog-artifact";
    manifest["id"] = artifact;
    manifest["name"] = origin.repository + "/" + commit;
    manifest["version"] = 1;
    made.manifest = base::write_json(manifest, {.sort_keys = true});
    // Written by hand to match the agent's rebuild byte for byte. With `other_metadata` raw_size
    // is one too large, for example 2601 for an archive of 2600 bytes. The asset's size and hash
    // are taken from this text further down, so the plan stays consistent in itself and differs
    // from the rebuild alone.
    metadata = "{\"code\":\"raw\",\"raw_size\":" +
               std::to_string(archive.size() + (other_metadata ? 1 : 0)) +
               ",\"stored_size\":" + std::to_string(archive.size()) + "}";
    plan.artifacts[0].id = artifact;
    origin.files[0].artifact_id = artifact;
    // Objects lie under a directory named after the first two hex digits of their hash, then under
    // the full hash.
    const std::string directory = "objects/" + commit.substr(0, 2) + "/" + commit + "/";
    // The physical size counts both stored files of the object, its payload and its metadata
    // document.
    plan.objects = {{.id = commit,
                     .stored_size = archive.size(),
                     .physical_size = archive.size() + metadata.size()}};
    plan.assets[1].path = directory + "metadata.json";
    plan.assets[1].bytes = metadata.size();
    plan.assets[1].sha256 = testing::sha256_of(metadata);
    plan.assets[2].path = directory + "payload";
    plan.assets[2].bytes = archive.size();
    plan.assets[2].sha256 = commit;
    payload.request.mode = state::Mode::Auto;
  }
  // From here on both kinds share the steps. The manifest's size and hash appear in more than one
  // place of the plan and have to agree.
  plan.artifacts[0].manifest_size = made.manifest.size();
  plan.assets[0].path = "manifests/" + plan.artifacts[0].id + ".json";
  plan.assets[0].bytes = made.manifest.size();
  plan.assets[0].sha256 = testing::sha256_of(made.manifest);
  // Summed again from nothing, because the sizes of the assets taken from the template have been
  // replaced above.
  plan.totals.physical_bytes = 0;
  for (const auto& asset : plan.assets) plan.totals.physical_bytes += asset.bytes;
  // The order matters: the plan is refreshed after its last edit, its revision id is then copied
  // into the origin plan, and the origin plan is refreshed after that. Swapping the steps would
  // leave an id that does not match the contents.
  resolution::testing::refresh(plan);
  origin.transport_revision_id = plan.revision_id;
  resolution::testing::refresh(origin);
  payload.request.source.requested_revision = commit;
  made.command = payload.request;
  made.plan = plan;
  made.origin = origin;
  // Keyed by the path in the origin plan, as the fake adapter serves files; the peers' assets
  // below use transport ids.
  made.files.emplace(origin.files[0].path, archive);
  // Keyed by transport id, as the peers serve them.
  made.assets.emplace(plan.assets[0].transport_id, made.manifest);
  if (!runtime) {
    made.assets.emplace(plan.assets[1].transport_id, metadata);
    made.assets.emplace(plan.assets[2].transport_id, archive);
  }
  return made;
}

// Takes a template payload of the matching kind, puts in the pull's own request and plans, and
// signs it with the test key. The kind is read back from the provider in the command.
std::string signed_quarn(const TestPull& made) {
  resolution::ResolutionPayload payload = resolution::testing::quarn_payload(
      made.command.source.provider == state::QUARN_RUNTIME_PROVIDER
          ? resolution::testing::QuarnKind::Runtime
          : resolution::testing::QuarnKind::SharedModule);
  payload.request = made.command;
  payload.transport = made.plan;
  payload.origin = made.origin;
  // A runtime's catalog is its manifest asset.
  if (payload.policy.runtime_catalog_sha256) {
    payload.policy.runtime_catalog_sha256 = made.plan.assets[0].sha256;
  }
  // Valid from now for 3600 seconds, one hour, so the document is current whenever the test runs.
  payload.issued_unix = state::testing::unix_now();
  payload.expires_unix = payload.issued_unix + 3600;
  // Refreshed after the last change and before signing, so the signature covers the final fields.
  resolution::testing::refresh(payload);
  return resolution::testing::sign(std::move(payload), state::testing::test_key(),
                                   state::testing::TEST_KEY_ID)
      .canonical_bytes();
}

// A receipt is checked against the signed plans and the bytes on disk, then asked for in ways that
// must be refused.
TEST_F(WorkerTest, AQuarnRuntimeFromItsOriginAnswersItsMaterializedReceipt) {
  const std::string archive = testing::content(1500, 'q');
  const TestPull made = quarn_pull(resolution::testing::QuarnKind::Runtime, archive);
  resolution_->add_signed(made.command, signed_quarn(made));
  auto adapter = std::make_shared<FakeAdapter>(made.files);
  // The fake origin has to report the commit named in the plan, which for this pull is the hash of
  // the archive and not a fixed value.
  adapter->resolved_commit = made.origin.resolved_commit;
  BackgroundOriginAgent& agent = start(adapter);
  const std::string id = agent.ipc_start_download(made.command, "quarn-runtime:key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));
  const quarn_runtime::MaterializedQuarnRuntime receipt = agent.ipc_materialized_quarn_runtime(id);
  EXPECT_EQ(receipt.download_id, id);
  EXPECT_EQ(receipt.family, "granite-frames-5307-kx42");
  EXPECT_EQ(receipt.artifact_sha256, testing::sha256_of(archive));
  EXPECT_EQ(receipt.artifact_bytes, archive.size());
  // Matches the hash that signed_quarn put into the policy, that of the manifest asset.
  EXPECT_EQ(receipt.runtime_catalog_sha256, testing::sha256_of(made.manifest));
  EXPECT_EQ(receipt.origin_plan_id, made.origin.origin_plan_id);
  EXPECT_EQ(read_file(receipt.path), archive);
  // Never a module receipt for a runtime, nor a receipt for what is not recorded.
  EXPECT_EQ(error_of([&] { agent.ipc_materialized_quarn_module(id); }),
            AgentError::InvalidTransition);
  EXPECT_EQ(error_of([&] { agent.ipc_materialized_quarn_runtime(std::string(32, 'f')); }),
            AgentError::DownloadNotFound);
  // Too short to be an id, so it is refused for its form before it is looked up as a download.
  EXPECT_EQ(error_of([&] { agent.ipc_materialized_quarn_runtime("ABC"); }),
            AgentError::InvalidDownloadId);
  // A staged archive that no longer verifies is never answered.
  base::testing::write_file(receipt.path, std::string_view("changed"));
  // The same call succeeded a few lines up. The archive is therefore checked again when a receipt
  // is requested, and the completed status is not taken as proof.
  EXPECT_EQ(error_of([&] { agent.ipc_materialized_quarn_runtime(id); }),
            AgentError::AssetVerificationFailed);
}

TEST_F(TransportTest, AQuarnModuleThatCameByTransportIsVerifiedAndMaterialized) {
  const std::string archive = testing::content(2500, 'w');
  const TestPull made = quarn_pull(resolution::testing::QuarnKind::SharedModule, archive);
  resolution_->add_signed(made.command, signed_quarn(made));
  // Unlike peer(), this source serves three assets: the manifest, the object metadata and the
  // payload.
  auto source = std::make_shared<testing::MemorySource>("peer-q", state::SourceClass::Peer,
                                                        made.plan.revision_id, made.assets);
  auto adapter = std::make_shared<FakeAdapter>(made.files);
  BackgroundOriginAgent& agent = start(adapter, {}, transport({source}));
  const std::string id = agent.ipc_start_download(made.command, "quarn-module:key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Completed));
  // The module came by transport and the origin was not read, so the receipt below has to be made
  // from content that the peer supplied.
  EXPECT_EQ(closure(id), repository::DownloadClosure::Transport);
  EXPECT_EQ(adapter->reads.load(), 0);
  EXPECT_EQ(publisher_->publications.load(), 0);  // a module goes into no catalog
  const module_materialization::MaterializedQuarnModule receipt =
      agent.ipc_materialized_quarn_module(id);
  EXPECT_EQ(receipt.family, "harbor-lantern-1");
  EXPECT_EQ(receipt.artifact_sha256, testing::sha256_of(archive));
  EXPECT_EQ(receipt.module_manifest_sha256, resolution::testing::h("quarn manifest"));
  EXPECT_EQ(read_file(receipt.path), archive);

  // Through the control API of a shared agent on this worker.
  const auto primary = network_runtime::NetworkProductRegistration::primary(
      network_runtime::NetworkProductNamespace::Quarn, "1.2.3", 7, "linux-x64");
  // Wraps the running agent itself and not a copy, so the request below finds the download that
  // has just completed.
  network_runtime::SharedNetworkAgent shared = network_runtime::SharedNetworkAgent::new_leased(
      std::shared_ptr<ipc::IpcAgent>(agent_), primary, state::testing::unix_now());
  // Has to be read before the shared agent is moved into the server on the next lines.
  const std::string session = *shared.own_member_session();
  const std::string token(64, 'c');
  // Port 0 lets the system pick a free port, which the request then reads from server->port().
  // Parallel test runs do not collide this way.
  auto server = ipc::LoopbackIpcServer::bind_shared_on_port(
      std::make_shared<ipc::SharedAgent>(std::move(shared)), token, 0);
  // Sends a hand-written request over a plain socket and reads until the server closes the
  // connection. The token passed to the server and the member session both travel as headers.
  const auto materialize = [&](const std::string& kind) {
    const std::string text =
        "POST /razod/v2/quarn/" + kind + "/" + id +
        "/materialize HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
        "\r\nX-Vellox-Razod-Session: " + token +
        "\r\nX-Vellox-Product: quarn\r\nX-Vellox-Member-Session: " + session + "\r\n\r\n";
    const int fd = ipc::testing::connect_loopback(server->port());
    ipc::testing::send_bytes(fd, text);
    const std::string raw = ipc::testing::read_to_end(fd);
    ::close(fd);
    return std::make_pair(ipc::testing::status_of(raw), ipc::testing::body_of(raw));
  };
  const auto [status, body] = materialize("modules");
  EXPECT_EQ(status, 200);
  // The HTTP answer is exactly the canonical form of the receipt obtained by the direct call.
  EXPECT_EQ(body, ipc::control_canonical(receipt.to_json()));
  // Asking for a module as a runtime is answered with download_not_found, even though the download
  // exists.
  EXPECT_EQ(materialize("runtimes").second, "{\"error\":\"download_not_found\"}\n");
}

// A module whose signed plan carries object metadata other than the one its origin describes
// fails its verification and is never completed.
TEST_F(TransportTest, AQuarnModuleWhoseStagedDocumentsDifferFromItsOriginFails) {
  // The last argument makes the signed metadata state one byte more than the archive has, 2601
  // instead of 2600. The peer's bytes still match the signed plan, so the transfer gives no reason
  // to fail; the comparison with the document rebuilt from the origin does.
  const TestPull forged =
      quarn_pull(resolution::testing::QuarnKind::SharedModule, testing::content(2600, 'x'), true);
  resolution_->add_signed(forged.command, signed_quarn(forged));
  auto source = std::make_shared<testing::MemorySource>("peer-r", state::SourceClass::Peer,
                                                        forged.plan.revision_id, forged.assets);
  BackgroundOriginAgent& agent =
      start(std::make_shared<FakeAdapter>(forged.files), {}, transport({source}));
  const std::string id = agent.ipc_start_download(forged.command, "quarn-module:key").id;
  ASSERT_TRUE(reaches(id, DownloadStatus::Failed));
  EXPECT_EQ(record(id).error, PublicError::VerificationFailed);
  EXPECT_EQ(publisher_->publications.load(), 0);
}

}  // namespace
}  // namespace vellox_razod_agent::background
