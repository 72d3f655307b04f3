/*
 * Exercises the background worker's admissions and the memory of one job, on owners activated over
 * temporary directories. Worker tests go through the real admission and expect refusals, while job
 * tests build their memory directly through JobMemoryUnderTest, because no admission gives one.
 * Two shared flags, the slot and the shutdown, decide whether a job is live, and the tests flip
 * them from outside to watch the checks answer. Later tests swap the owner's answers for
 * permitting ones, claim the resolution and then the origin, and only then ask for materialization
 * or public transport. That order matters, since an origin claim is refused until the resolution
 * is claimed.
 */
#include "vellox-razod-agent/src/models/common_compute_resources/core_background/core_background.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/testing/job_memory.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::common_compute_resources::core_background {

namespace {

// One activated owner over its own temporary directory. The directory is declared before the
// state, so it is destroyed after it and the state never outlives its files. Two of these in one
// test give two distinct owners, which is how leases and jobs of a foreign owner are made.
struct Owned {
  base::testing::TempDir dir;
  std::optional<ActivatedCommonState> state;
  Owned() {
    ActivationFailure failure;
    state =
        activate_common_state(dir.path(), testing::fixed_seams(), nullptr, std::nullopt, failure);
  }
  CommonComputeResourceOwner& owner() { return state->owner; }
};

// The repository here must agree with the plans the tests build by hand, which also name
// org/model. Only the target varies, so two commands with different targets stand for two
// different pulls.
state::PullCommand command(state::Target target = state::Target::Model) {
  return state::PullCommand::huggingface("org/model", "main", state::Mode::Auto, target);
}

// The caller keeps the same pointer it hands to a job, so a store made in the test is seen by the
// job's next check.
Flag flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

// The context is the SHA-256 of the command's compact text, so whatever changes that text changes
// the digest, and a command that does not validate gets none.
TEST(ResolutionCommandContext, DigestOfTheCompactDocument) {
  ResourceError error{};
  state::PullCommand plain = command(state::Target::Cache);
  const std::string text = plain.compact_json();
  // An unset selection is left out of the text altogether, not written as null, so a plain
  // command's digest does not depend on that field.
  EXPECT_EQ(text.find("selection"), std::string::npos);
  EXPECT_EQ(resolution_command_context(plain, error), common_compute_runtime::sha256_hex(text));
  state::PullCommand file = plain;
  file.source.selection = state::PullSelection{.mode = state::PullSelectionMode::File,
                                               .path = std::string("weights.safetensors")};
  // The key order is pinned, mode before path, because the digest covers the bytes and a
  // reordering would give the same command another digest.
  EXPECT_NE(file.compact_json().find("\"selection\":{\"mode\":\"file\",\"path\":"),
            std::string::npos);
  EXPECT_NE(resolution_command_context(file, error), resolution_command_context(plain, error));
  state::PullCommand broken = plain;
  broken.source.repository.clear();
  EXPECT_FALSE(resolution_command_context(broken, error));
  EXPECT_EQ(error, ResourceError::Invalid);
}

TEST(BackgroundWorker, NoJobIsAdmittedAndTheSlotStaysFree) {
  Owned owned;
  auto worker = NativeBackgroundWorker(owned.owner()).retain_until_join();
  ResourceError error{};
  // An empty optional would not equal false, so this asks for a definite no and not just for the
  // absence of a yes.
  EXPECT_EQ(NativeBackgroundWorker(owned.owner()).resolution_jobs_permitted(error), false);
  // A command that differs in its provider gets the same code as the ordinary ones, so the code
  // does not tell which check refused.
  state::PullCommand other_provider = command();
  other_provider.source.provider = "elsewhere";
  for (const state::PullCommand& c : {command(), command(state::Target::Cache), other_provider}) {
    EXPECT_FALSE(worker->admit_resolution_job(c, error));
    EXPECT_EQ(error, ResourceError::Invalid);
    EXPECT_FALSE(worker->admit_cached_origin_resume(c, error));
    EXPECT_EQ(error, ResourceError::Invalid);
    // Checked after both kinds of admission on every round: a refusal that left the slot taken
    // would block later jobs, since only a job's end frees it.
    EXPECT_FALSE(worker->slot_taken());
  }
  worker->begin_shutdown();
  EXPECT_FALSE(worker->admit_resolution_job(command(), error));
  EXPECT_EQ(error, ResourceError::Invalid);
}

// Custody accepts a peer only for a lease of its own owner, with a thread count the lease permits,
// and while the worker exists.
TEST(BackgroundWorker, ControllerCustodyEndsWithTheWorker) {
  Owned owned;
  Owned other;
  auto worker = NativeBackgroundWorker(owned.owner()).retain_until_join();
  const NativeBackgroundControllerCustody custody = worker->control_custody();
  ResourceError error{};
  // Both leases carry the same product, context and size, so the owner is the only thing that can
  // make the foreign one fail below.
  const Lease lease = owned.owner().reserve_in_process_memory(
      physical_resources::CommonAgentProduct::Ai, std::string(64, 'd'), 1048576, error);
  const Lease foreign = other.owner().reserve_in_process_memory(
      physical_resources::CommonAgentProduct::Ai, std::string(64, 'd'), 1048576, error);
  ASSERT_TRUE(lease && foreign);
  // The peer's own thread is not counted against the lease: two threads ask it for one.
  EXPECT_TRUE(custody.accepts_public_peer(*lease, 2));
  EXPECT_FALSE(custody.accepts_public_peer(*lease, 1));  // a lease is never permitted no threads
  EXPECT_FALSE(custody.accepts_public_peer(*foreign, 2));
  // Dropping the worker releases its liveness token, which the custody holds only weakly. The
  // custody keeps its own copy of the owner, and the same lease with two threads was accepted
  // above, so the refusal that follows comes from the worker's end alone.
  RetainedNativeBackgroundWorker::confirmed_join(std::move(worker));
  EXPECT_FALSE(custody.accepts_public_peer(*lease, 2));
}

// Covers a live job under the owner's real answers: each claim is refused with Invalid, and
// liveness follows the slot and shutdown flags.
TEST(JobMemory, ChecksOfALiveJobRefuseWithoutTheInstalledPermission) {
  Owned owned;
  Owned other;
  // A job is live while its slot is true and its shutdown is false. Both jobs below share these
  // flags, so one store affects the two of them.
  const Flag slot = flag(true);
  const Flag shutdown = flag(false);
  auto job = JobMemoryUnderTest::make(owned.owner(), command(), false, slot, shutdown);
  auto resume = JobMemoryUnderTest::make(owned.owner(), command(), true, slot, shutdown);
  ASSERT_TRUE(job->currently_permitted());
  ResourceError error{};
  struct Case {
    const char* name;
    NativeResolutionJobMemory* memory;
    CommonComputeResourceOwner* owner;
    state::PullCommand command;
  };
  // The first three cases each depart from a proper claim in one respect. The last departs in
  // none, so what refuses it is the owner's missing installed permission.
  const Case cases[] = {
      {"a cached-origin resume", resume.get(), &owned.owner(), command()},
      {"another owner", job.get(), &other.owner(), command()},
      {"another command", job.get(), &owned.owner(), command(state::Target::Cache)},
      {"no installed permission", job.get(), &owned.owner(), command()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.memory->claim(*c.owner, c.command, error));
    EXPECT_EQ(error, ResourceError::Invalid);
  }
  origin::OriginPlan plan;
  plan.repository = "org/model";
  plan.files.resize(1);
  // The resolution of a normal job was never claimed; a resume's is claimed from the start.
  EXPECT_EQ(job->claim_origin(owned.owner(), plan), ResourceError::Invalid);
  EXPECT_EQ(resume->claim_origin(owned.owner(), plan), ResourceError::Invalid);
  // Nothing has been admitted under this job yet, and having had no consumer counts as closed.
  EXPECT_TRUE(job->materialization_consumers_closed());
  EXPECT_TRUE(job->public_transport_consumers_closed());

  shutdown->store(true);
  EXPECT_FALSE(job->currently_permitted());
  // The shutdown is lifted again so that the next refusal can only come from the freed slot.
  shutdown->store(false);
  { NativeResolutionSlot held(slot); }
  EXPECT_FALSE(slot->load());  // a dropped slot frees the worker
  EXPECT_FALSE(job->currently_permitted());
  // The slot is taken once more, otherwise the last check would pass on the value the dropped
  // holder left behind.
  slot->store(true);
  // The test still holds the job's memory at this point, so the slot is freed by the completion
  // itself and not by the memory's destructor.
  RetainedNativeBackgroundJob::confirmed_completion(
      NativeBackgroundJob(job).retain_until_completion());
  EXPECT_FALSE(slot->load());
}

}  // namespace
// What a native pool would answer: the installed permission, product inference and the facts.
// `installed` may be withdrawn while the job runs.
JobQueries permitting(std::shared_ptr<bool> installed = std::make_shared<bool>(true),
                      std::optional<std::uint64_t> core_work_memory = 123456789) {
  JobQueries queries;
  // The closure shares the pointer and reads it on every call, so a test can withdraw the
  // permission after the job was built and the next check sees it.
  queries.installed = [installed](CommonComputeResourceOwner&, ResourceError&) {
    return std::optional<bool>(*installed);
  };
  queries.product_inference = [](CommonComputeResourceOwner&, ResourceError&) {
    return std::optional<bool>(true);
  };
  queries.control_facts = [core_work_memory](CommonComputeResourceOwner&, ResourceError&) {
    return std::optional<NativeInstalledControlFacts>(
        NativeInstalledControlFacts{core_work_memory});
  };
  return queries;
}

// A model job whose resolution and origin are claimed, as the worker leaves it before the model
// store and the public source ask for their memory.
struct ClaimedJob {
  // Members are initialized in this order, which the plan relies on: it is derived from the pull
  // declared just above it.
  Owned owned;
  std::shared_ptr<bool> installed = std::make_shared<bool>(true);
  Flag slot = flag(true);
  Flag shutdown = flag(false);
  state::PullCommand pull = command();
  origin::OriginPlan plan = state::testing::test_plans(pull).second;
  std::shared_ptr<NativeResolutionJobMemory> job;

  // Only the default queries are wired to the installed member. With queries passed in, clearing
  // that member changes nothing for the job.
  explicit ClaimedJob(std::optional<JobQueries> given = std::nullopt) {
    JobQueries queries = given ? *given : permitting(installed);
    job = JobMemoryUnderTest::make(owned.owner(), pull, false, slot, shutdown, std::move(queries));
    ResourceError error{};
    EXPECT_TRUE(job->claim(owned.owner(), pull, error));
    // A Result holds the refusal, so false here means that the origin was claimed.
    EXPECT_FALSE(job->claim_origin(owned.owner(), plan));
  }
};

// Follows one materialization from admission to release: its claim, its line on standard error,
// the refusal of a second one, and the closing of its consumers.
TEST(JobMemory, MaterializationIsAdmittedOnceUnderItsPhaseClaim) {
  ClaimedJob c;
  ResourceError error{};
  ::testing::internal::CaptureStderr();
  std::shared_ptr<NativeModelMaterializationMemory> memory =
      c.job->admit_materialization(c.owned.owner(), c.plan, error);
  const std::string line = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(memory) << static_cast<int>(error);
  EXPECT_TRUE(memory->currently_permitted());
  EXPECT_EQ(memory->phase_claim()->claim().held.ram_bytes, MATERIALIZATION_PHASE_BYTES);
  // The phase claim has a context of its own, the digest of a versioned label, a newline and the
  // job's command digest, which keeps it apart from the retained claim made under the command
  // digest itself.
  EXPECT_EQ(memory->phase_claim()->claim().request.context_sha256,
            common_compute_runtime::sha256_hex("native-model-materialization-v1\n" +
                                               c.job->command_digest()));
  // The figures are the 1 MiB retained claim of the test job, not the production size, and the
  // default work memory of the permitting queries.
  EXPECT_EQ(line, materialization_admitted_line(MATERIALIZATION_PHASE_BYTES, 1048576,
                                                c.job->command_digest(), 123456789,
                                                c.plan.origin_plan_id, c.owned.owner().owner_id()));
  EXPECT_EQ(line.rfind("native_model_materialization_admitted {\"actual_phase_allocation_bytes\":"
                       "67108864,\"actual_retained_job_allocation_bytes\":1048576,",
                       0),
            0u);
  EXPECT_FALSE(c.job->materialization_consumers_closed());  // the memory is still held
  EXPECT_FALSE(c.job->admit_materialization(c.owned.owner(), c.plan, error));
  EXPECT_EQ(error, ResourceError::Invalid);  // once per job
  // The materialization shares the job's shutdown flag, so it loses its permission at once
  // although the object is still held.
  c.shutdown->store(true);
  EXPECT_FALSE(memory->currently_permitted());
  // Releasing the memory drops the consumer token the job watches weakly; the job reports its
  // consumers closed only after that.
  memory.reset();
  EXPECT_TRUE(c.job->materialization_consumers_closed());
  // Spells out the whole line with short values. A missing work memory is written as null and its
  // key stays, and the keys run in alphabetical order.
  EXPECT_EQ(materialization_admitted_line(1, 2, "d", std::nullopt, "p", "o"),
            "native_model_materialization_admitted {\"actual_phase_allocation_bytes\":1,"
            "\"actual_retained_job_allocation_bytes\":2,\"command_sha256\":\"d\",\"model_loaded\":"
            "true,\"observed_Core_work_memory_bytes\":null,\"origin_plan_id\":\"p\","
            "\"owner_epoch\":\"o\"}\n");
}

// Each case spoils one thing after the claims have succeeded, and shows that missing control facts
// answer RecoveryRequired where the other refusals answer Invalid.
TEST(JobMemory, MaterializationRefusals) {
  JobQueries no_facts = permitting();
  no_facts.control_facts = JobQueries{}.control_facts;  // the owner's answer in this build
  struct Case {
    const char* name;
    std::optional<JobQueries> queries;
    std::function<void(ClaimedJob&)> change;
    ResourceError error;
  };
  const auto none = [](ClaimedJob&) {};
  // The cases without queries use the permitting defaults, which the withdrawn permission needs in
  // order to take effect. The long path has 17 segments in only 33 characters.
  const Case cases[] = {
      {"the job shut down", std::nullopt, [](ClaimedJob& c) { c.shutdown->store(true); },
       ResourceError::Invalid},
      {"another repository", std::nullopt, [](ClaimedJob& c) { c.plan.repository = "org/other"; },
       ResourceError::Invalid},
      {"a path past the native bounds", std::nullopt,
       [](ClaimedJob& c) { c.plan.files[0].path = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q"; },
       ResourceError::Invalid},
      {"the installed permission withdrawn", std::nullopt,
       [](ClaimedJob& c) { *c.installed = false; }, ResourceError::Invalid},
      {"no installed control facts", no_facts, none, ResourceError::RecoveryRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a fresh job, because the changes alter its flags and plan and a
    // materialization is admitted once per job.
    ClaimedJob claimed(c.queries);
    // The change comes after construction, so the claims made there are not disturbed by it.
    c.change(claimed);
    ResourceError error{};
    EXPECT_FALSE(claimed.job->admit_materialization(claimed.owned.owner(), claimed.plan, error));
    EXPECT_EQ(error, c.error);
  }
}

// Public transport never succeeds here; the error code tells how far the request got before it was
// refused.
TEST(JobMemory, PublicTransportIsReservedThenRefused) {
  using S = resolution::AuthorizedSourceClass;
  ClaimedJob c;
  const resolution::ResolutionEnvelope envelope =
      state::testing::public_envelope(c.pull, {S::Origin});
  // Both plans are references into the envelope, which therefore has to stay alive through all the
  // calls below.
  const transport::TransportPlan& transport_plan = envelope.payload.transport;
  const origin::OriginPlan& origin_plan = envelope.payload.origin;
  ResourceError error{};
  // Checks before the reservation answer Invalid; a bound public plan is reserved and then refused.
  EXPECT_FALSE(c.job->admit_public_transport(c.owned.owner(), c.pull, transport_plan, c.plan,
                                             envelope.resolved_pull(), error));
  EXPECT_EQ(error, ResourceError::Invalid);  // the origin plan does not bind the transport plan
  EXPECT_FALSE(c.job->admit_public_transport(c.owned.owner(), command(state::Target::Cache),
                                             transport_plan, origin_plan, envelope.resolved_pull(),
                                             error));
  EXPECT_EQ(error, ResourceError::Invalid);
  EXPECT_FALSE(c.job->admit_public_transport(c.owned.owner(), c.pull, transport_plan, origin_plan,
                                             envelope.resolved_pull(), error));
  // With the matching plan and command the request gets past the binding checks, and the code
  // changes from Invalid to CapacityUnavailable.
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);
  EXPECT_TRUE(c.job->public_transport_consumers_closed());
  ResourceError reserve_error{};
  // The reservation was given back: the whole host budget is there again.
  EXPECT_TRUE(c.owned.owner().reserve_in_process_memory(
      CommonAgentProduct::Ai, std::string(64, 'f'), 37748736, reserve_error));

  JobQueries no_inference = permitting();
  no_inference.product_inference = [](CommonComputeResourceOwner&, ResourceError& e) {
    // The query fails with Storage, yet the job is expected to answer RecoveryRequired: the
    // query's own code is not passed on.
    e = ResourceError::Storage;
    return std::optional<bool>();
  };
  // The envelope was built for the other job's pull, but both pulls come from the same default
  // command, so it fits this job too.
  ClaimedJob failing(no_inference);
  EXPECT_FALSE(failing.job->admit_public_transport(failing.owned.owner(), failing.pull,
                                                   transport_plan, origin_plan,
                                                   envelope.resolved_pull(), error));
  EXPECT_EQ(error, ResourceError::RecoveryRequired);
}

}  // namespace vellox_razod_agent::common_compute_resources::core_background
