/*
 * Tests job admission, controller custody and job memory against owners activated in temporary
 * directories. The installed permission is not given here, so the admission tests look for
 * refusals and a free slot. Job memory is built through JobMemoryUnderTest instead, which gets
 * past admission and lets the checks inside claim and claim_origin be reached. The tests keep the
 * slot and shutdown flags they pass in and flip them from outside.
 */
#include "vellox-razod-agent/src/common_compute_resources/core_background/core_background.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/common_compute_resources/testing/job_memory.hpp"
#include "vellox-razod-agent/src/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/origin/origin.hpp"
#include "vellox-razod-agent/src/state/state.hpp"

namespace vellox_razod_agent::common_compute_resources::core_background {

namespace {

// `dir` is declared before `state`, so the directory outlives the state activated in it. Two
// instances in one test give two separate owners, which the foreign-owner checks rely on.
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

// Only the target varies, so a Cache and a Model command differ in nothing else and still get
// different digests.
state::PullCommand command(state::Target target = state::Target::Model) {
  return state::PullCommand::huggingface("org/model", "main", state::Mode::Auto, target);
}

Flag flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

TEST(ResolutionCommandContext, DigestOfTheCompactDocument) {
  ResourceError error{};
  state::PullCommand plain = command(state::Target::Cache);
  const std::string text = plain.compact_json();
  // Without a selection the key is left out of the document altogether, so it cannot affect the
  // digest.
  EXPECT_EQ(text.find("selection"), std::string::npos);
  EXPECT_EQ(resolution_command_context(plain, error), common_compute_runtime::sha256_hex(text));
  state::PullCommand file = plain;
  file.source.selection = state::PullSelection{.mode = state::PullSelectionMode::File,
                                               .path = std::string("weights.safetensors")};
  EXPECT_NE(file.compact_json().find("\"selection\":{\"mode\":\"file\",\"path\":"),
            std::string::npos);
  // Choosing a single file changes the document and so the digest; a job admitted for the whole
  // repository could not be claimed with this command.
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
  EXPECT_EQ(NativeBackgroundWorker(owned.owner()).resolution_jobs_permitted(error), false);
  state::PullCommand other_provider = command();
  other_provider.source.provider = "elsewhere";
  // In admit_job the permission check comes before the provider check and the slot exchange, so
  // all three commands end with the same code and the slot is not touched.
  for (const state::PullCommand& c : {command(), command(state::Target::Cache), other_provider}) {
    EXPECT_FALSE(worker->admit_resolution_job(c, error));
    EXPECT_EQ(error, ResourceError::Invalid);
    EXPECT_FALSE(worker->admit_cached_origin_resume(c, error));
    EXPECT_EQ(error, ResourceError::Invalid);
    EXPECT_FALSE(worker->slot_taken());
  }
  worker->begin_shutdown();
  EXPECT_FALSE(worker->admit_resolution_job(command(), error));
  EXPECT_EQ(error, ResourceError::Invalid);
}

TEST(BackgroundWorker, ControllerCustodyEndsWithTheWorker) {
  Owned owned;
  Owned other;
  auto worker = NativeBackgroundWorker(owned.owner()).retain_until_join();
  const NativeBackgroundControllerCustody custody = worker->control_custody();
  ResourceError error{};
  // Both leases have the same product, digest and size, so the owner is the only thing that can
  // make custody treat them differently.
  const Lease lease = owned.owner().reserve_in_process_memory(
      physical_resources::CommonAgentProduct::Ai, std::string(64, 'd'), 1048576, error);
  const Lease foreign = other.owner().reserve_in_process_memory(
      physical_resources::CommonAgentProduct::Ai, std::string(64, 'd'), 1048576, error);
  ASSERT_TRUE(lease && foreign);
  // The peer's own thread is not counted against the lease: two threads ask it for one.
  EXPECT_TRUE(custody.accepts_public_peer(*lease, 2));
  EXPECT_FALSE(custody.accepts_public_peer(*lease, 1));  // a lease is never permitted no threads
  EXPECT_FALSE(custody.accepts_public_peer(*foreign, 2));
  // Joining consumes the worker, and the liveness that custody watches expires with it. The lease
  // and thread count are those accepted above, so the refusal comes from the worker's end alone.
  RetainedNativeBackgroundWorker::confirmed_join(std::move(worker));
  EXPECT_FALSE(custody.accepts_public_peer(*lease, 2));
}

TEST(JobMemory, ChecksOfALiveJobRefuseWithoutTheInstalledPermission) {
  Owned owned;
  Owned other;
  // The slot starts taken, as admission would leave it; with false, currently_permitted would
  // refuse before the checks under test. Both jobs share these two flags.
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
  // The cases follow the order of the checks in claim, each passing those before it. The last has
  // the right owner and command, so only the installed permission is left to refuse it.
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
  // The plan names the job's repository and holds one file, so neither refusal below can be blamed
  // on its contents.
  origin::OriginPlan plan;
  plan.repository = "org/model";
  plan.files.resize(1);
  // The resolution of a normal job was never claimed; a resume's is claimed from the start.
  EXPECT_EQ(job->claim_origin(owned.owner(), plan), ResourceError::Invalid);
  EXPECT_EQ(resume->claim_origin(owned.owner(), plan), ResourceError::Invalid);
  EXPECT_TRUE(job->materialization_consumers_closed());
  EXPECT_TRUE(job->public_transport_consumers_closed());

  shutdown->store(true);
  EXPECT_FALSE(job->currently_permitted());
  // Lowered again so that the refusal after the slot is dropped comes from the slot alone.
  shutdown->store(false);
  { NativeResolutionSlot held(slot); }
  EXPECT_FALSE(slot->load());  // a dropped slot frees the worker
  EXPECT_FALSE(job->currently_permitted());
  // Taken once more, so that there is something for the confirmed completion to free.
  slot->store(true);
  RetainedNativeBackgroundJob::confirmed_completion(
      NativeBackgroundJob(job).retain_until_completion());
  EXPECT_FALSE(slot->load());
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_resources::core_background
