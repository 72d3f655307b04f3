/*
 * Checks that CPU, RAM and GPU claims are granted, followed and given back correctly, mostly
 * against a store in a temporary directory and with real child processes. A test activates the
 * state, reserves through the owner and reads the row back from the store, so the handle in memory
 * is compared with what was recorded. A claim moves from Reserved through Starting and Active to
 * Released, or to RecoveryRequired when its process may still be running. Lifecycle calls such as
 * begin_spawn, bind and finish return an error that is empty on success, so EXPECT_FALSE means
 * success there, while on a reservation it means a refusal. The recovery tests kill a helper
 * process that holds claims and then activate the same directory again.
 */
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "base/process.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"

namespace vellox_razod_agent::common_compute_resources {
namespace {

using native_gpu_inventory::Clock;
using native_gpu_inventory::NativeGpuDevice;
using native_gpu_inventory::NativeGpuInventory;
using native_process_scope::NativeScopeError;
using native_process_scope::NativeScopeKind;
using physical_resources::ResourceLifecycle;
using testing::fixed_seams;
using testing::GIB;

constexpr std::uint64_t MIB = 1048576;

// Repeats one character 64 times, the length of a SHA-256 digest in hex, so each letter gives a
// distinct identity that is easy to spot. Pass a lowercase hex digit: the codec reservation id
// refuses a context with an uppercase letter in it.
std::string hex(char c) { return std::string(64, c); }

// Owns a fresh directory together with the state activated in it. The member order matters: the
// state is destroyed before the directory, so the store is closed while its files still exist.
struct Activated {
  base::testing::TempDir dir;
  // Empty when activation failed. The constructor doesn't report that, and owner() and store()
  // dereference it unchecked, so a test that may fail here asserts on it first.
  std::optional<ActivatedCommonState> state;

  explicit Activated(OwnerSeams seams = fixed_seams(),
                     std::optional<std::string> boot = std::nullopt) {
    ActivationFailure failure;
    state = activate_common_state(dir.path(), std::move(seams), nullptr, boot, failure);
  }
  CommonComputeResourceOwner& owner() { return state->owner; }
  CommonAgentStateStore& store() { return *state->store; }
  // Reads the claim afresh from the store instead of from a handle, so a test sees what another
  // owner would see. A missing row records a test failure and yields a default claim, which lets
  // the remaining expectations run without dereferencing an empty optional.
  ResourceClaim row(const std::string& id) {
    ResourceError error{};
    auto claim = store().physical_resource_claim(id, error);
    EXPECT_TRUE(claim) << physical_resources::debug_name(error);
    return claim.value_or(ResourceClaim{});
  }
};

// Activates a directory that has already been activated, as a restarted agent would. The new owner
// takes the pool over, and any earlier owner of the same directory is refused from then on.
// Passing a boot identity lets a test pretend that the machine has or hasn't restarted.
ActivatedCommonState reactivate(const std::filesystem::path& root, std::optional<std::string> boot,
                                OwnerSeams seams = fixed_seams()) {
  ActivationFailure failure;
  auto state = activate_common_state(root, std::move(seams), nullptr, boot, failure);
  // Throwing ends the test at once; an ASSERT can't be used in a function that returns a value.
  if (!state) throw std::runtime_error("activation failed");
  return std::move(*state);
}

// Asks for 4 threads, all that the default seams offer, so two of these can't be held together
// however little RAM they want. Tests use this to provoke CapacityUnavailable through threads
// alone.
ResidentProfile whole_machine(std::uint64_t ram = GIB) {
  return {.cpu_threads = 4, .ram_bytes = ram, .gpu_id = std::nullopt, .gpu_bytes = 0};
}

// Builds the smallest spec the reservation tests need. The workspace limit feeds the RAM charged
// for a runner, and the output limit of 10 bytes reappears as the 4 * 10 term in the result
// consumer's RAM.
common_compute_runtime::CommonComputeExecutionSpec spec_with_workspace(std::uint64_t workspace) {
  common_compute_runtime::CommonComputeExecutionSpec spec;
  spec.execution_spec_sha256 = hex('5');
  spec.execution_spec_id = "spec-1";
  spec.limits.maximum_workspace_bytes = workspace;
  spec.limits.maximum_output_bytes = 10;
  return spec;
}

// Makes a CPU plan with a correct format, version and backend, so a refusal in a test can be put
// down to the threads or the RAM.
CommonComputeRunnerResourcePlan cpu_plan(std::uint32_t threads, std::uint64_t ram) {
  return {CommonComputeCpuResourcePlan{.format = std::string(RUNNER_RESOURCES_FORMAT),
                                       .version = 1,
                                       .backend = "cpu",
                                       .cpu_threads = threads,
                                       .runner_ram_bytes = ram}};
}

// Builds a GPU snapshot from (id, total, free) tuples. The capture time matters because device
// choice refuses an old snapshot; tests that check the age pass a fixed time, the others take the
// present.
std::shared_ptr<const NativeGpuInventory> inventory(
    std::initializer_list<std::tuple<std::string, std::uint64_t, std::uint64_t>> devices,
    Clock::time_point captured = Clock::now()) {
  std::map<std::string, NativeGpuDevice> map;
  for (const auto& [id, total, free] : devices) {
    // The map is keyed by device id, so a repeated id would keep its first entry and drop the
    // later one.
    map.emplace(id, NativeGpuDevice{.id = id,
                                    .dedicated_memory =
                                        native_gpu_inventory::DedicatedMemory{.capacity = total,
                                                                              .placeable = free},
                                    .occupancy = std::nullopt,
                                    .excluded = false,
                                    .registry_id = 1});
  }
  return std::make_shared<NativeGpuInventory>(std::move(map), captured);
}

// ---- The runner's claim follows its child ----

TEST(ResourceOwner, ARunnerClaimFollowsItsChildFromReserveToFinish) {
  Activated a;
  ASSERT_TRUE(a.state);
  ResourceError error{};
  auto claim = a.owner().reserve_resident_with_identity(
      CommonAgentProduct::Quarn, hex('c'), std::nullopt, whole_machine(), false, error);
  ASSERT_TRUE(claim) << physical_resources::debug_name(error);
  EXPECT_EQ(a.row(claim->stored().request.reservation_id).lifecycle, ResourceLifecycle::Reserved);
  // Moves the claim to Starting before any process exists, so that a crash between here and bind
  // leaves a record that a child may have been started.
  ASSERT_FALSE(claim->begin_spawn());

  base::process::Child child = base::process::Child::spawn({.argv = {"/bin/sleep", "30"}});
  NativeScopeError scope_error{};
  // The scope identifies this particular child and is captured while it is alive. Binding it turns
  // the claim Active and stores both the scope and its digest, which a later owner needs to find
  // out whether the process has ended.
  const auto scope =
      NativeProcessScope::capture_owned(child.pid(), NativeScopeKind::Process, scope_error);
  ASSERT_TRUE(scope);
  ASSERT_FALSE(claim->bind(*scope));
  const ResourceClaim bound = a.row(claim->stored().request.reservation_id);
  EXPECT_EQ(bound.lifecycle, ResourceLifecycle::Active);
  EXPECT_EQ(bound.custody_sha256, scope->sha256(scope_error));
  EXPECT_EQ(bound.custody_scope, scope);
  EXPECT_TRUE(claim->currently_permitted());

  // Finishing a running claim needs the proof that its holder has ended.
  EXPECT_EQ(claim->finish(), ResourceError::RecoveryRequired);
  // Killing and reaping come before the observation, because finish needs evidence of a process
  // that has really ended.
  child.send_signal(SIGKILL);
  child.wait();
  const auto ended = native_process_scope::observe_quiescence(*scope, scope_error);
  ASSERT_TRUE(ended && ended->quiescent);
  // A digest that differs from the one observed is refused, and the claim stays unreleased so that
  // the right digest can still be supplied on the next try.
  claim->set_release_custody_sha256(std::string(64, '0'));
  EXPECT_EQ(claim->finish(), ResourceError::InvalidTransition);
  claim->set_release_custody_sha256(ended->sha256);
  EXPECT_FALSE(claim->finish());
  const ResourceClaim released = a.row(claim->stored().request.reservation_id);
  EXPECT_EQ(released.lifecycle, ResourceLifecycle::Released);
  EXPECT_TRUE(released.held.is_zero());
  // Release clears the held resources but keeps the digest of the process that held them, so the
  // row still tells who the holder was.
  EXPECT_EQ(released.custody_sha256, bound.custody_sha256);
  EXPECT_FALSE(claim->finish());  // already released: nothing to do
}

TEST(ResourceOwner, AFailedSpawnGivesTheClaimBackUnlessAChildStarted) {
  Activated a;
  ResourceError error{};
  auto claim = a.owner().reserve_resident_with_identity(
      CommonAgentProduct::Ai, hex('c'), std::nullopt, whole_machine(), false, error);
  ASSERT_TRUE(claim);
  ASSERT_FALSE(claim->begin_spawn());
  // The argument says whether a child may have started. With true the claim can't be given back,
  // as a process might be using the resources, so it stays in Starting; with false nothing can be
  // running and it is released.
  EXPECT_EQ(claim->spawn_failed(true), ResourceError::RecoveryRequired);
  EXPECT_EQ(a.row(claim->stored().request.reservation_id).lifecycle, ResourceLifecycle::Starting);
  EXPECT_FALSE(claim->spawn_failed(false));
  EXPECT_EQ(a.row(claim->stored().request.reservation_id).lifecycle, ResourceLifecycle::Released);
}

TEST(ResourceOwner, DroppedClaimsAreReleasedOrKeptForRecovery) {
  Activated a;
  ResourceError error{};
  std::string reserved_id, starting_id, active_id;
  base::process::Child child = base::process::Child::spawn({.argv = {"/bin/sleep", "30"}});
  {
    // Each block below ends the life of a handle in a different state, and the row is read
    // afterwards by the id saved inside the block. A claim that was merely Reserved has no process
    // behind it, so dropping it releases it.
    auto reserved = a.owner().reserve_resident_with_identity(
        CommonAgentProduct::Quarn, hex('1'), std::nullopt, whole_machine(), false, error);
    ASSERT_TRUE(reserved);
    reserved_id = reserved->stored().request.reservation_id;
  }
  EXPECT_EQ(a.row(reserved_id).lifecycle, ResourceLifecycle::Released);
  {
    auto starting = a.owner().reserve_resident_with_identity(
        CommonAgentProduct::Quarn, hex('2'), std::nullopt, whole_machine(), false, error);
    ASSERT_TRUE(starting);
    // Once begin_spawn has run, dropping the handle can't prove that no child exists. The row
    // becomes RecoveryRequired and keeps what it holds.
    ASSERT_FALSE(starting->begin_spawn());
    starting_id = starting->stored().request.reservation_id;
  }
  const ResourceClaim marked = a.row(starting_id);
  EXPECT_EQ(marked.lifecycle, ResourceLifecycle::RecoveryRequired);
  EXPECT_FALSE(marked.held.is_zero());
  // The marked claim still holds the machine's threads: nothing else fits until it is recovered.
  EXPECT_FALSE(a.owner().reserve_resident_with_identity(
      CommonAgentProduct::Quarn, hex('3'), std::nullopt, whole_machine(), false, error));
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);

  std::string lease_id;
  {
    // A memory lease is Active from the start because its holder is this very process, with no
    // spawn or bind step. It takes RAM and no threads, so it fits although the marked claim still
    // has all 4.
    auto lease = a.owner().reserve_in_process_memory(CommonAgentProduct::Ai, hex('4'), MIB, error);
    ASSERT_TRUE(lease) << physical_resources::debug_name(error);
    lease_id = lease->claim().request.reservation_id;
    EXPECT_EQ(a.row(lease_id).lifecycle, ResourceLifecycle::Active);
    EXPECT_TRUE(lease->currently_permitted());
  }
  EXPECT_EQ(a.row(lease_id).lifecycle, ResourceLifecycle::Released);
}

TEST(ResourceOwner, CapacityIsNeverHandedOutTwice) {
  Activated a;
  ResourceError error{};
  // 16 GiB installed keeps 2 GiB back: 14 GiB of RAM to give.
  auto budget = a.owner().capacity(error);
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->budget.capacity.ram_bytes, 14 * GIB);
  // Takes all 4 threads and 6 of the 14 GiB, which leaves 8 GiB of RAM but no thread.
  auto first = a.owner().reserve_resident_with_identity(
      CommonAgentProduct::Quarn, hex('1'), std::nullopt, whole_machine(6 * GIB), false, error);
  ASSERT_TRUE(first);
  // Refused for its threads: the 1 GiB it asks for would still fit.
  auto second = a.owner().reserve_resident_with_identity(
      CommonAgentProduct::Quarn, hex('2'), std::nullopt, whole_machine(GIB), false, error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);
  std::vector<std::shared_ptr<CommonComputeMemoryLease>> leases;
  for (int i = 0; i < 3; ++i) {
    // Adding i to 'a' gives the identities a, b and c, so the three leases are separate claims and
    // their sizes add up instead of one being handed out again.
    auto lease =
        a.owner().reserve_in_process_memory(CommonAgentProduct::Ai, hex('a' + i), 2 * GIB, error);
    ASSERT_TRUE(lease) << i;
    leases.push_back(lease);
  }
  // 6 + 3 x 2 GiB held of 14: one more fits, then not a byte, and nothing goes below zero.
  leases.push_back(
      a.owner().reserve_in_process_memory(CommonAgentProduct::Ai, hex('d'), 2 * GIB, error));
  ASSERT_TRUE(leases[3]) << physical_resources::debug_name(error);
  EXPECT_FALSE(a.owner().reserve_in_process_memory(CommonAgentProduct::Ai, hex('f'), 1, error));
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);
  // Asks the store directly what remains of the same budget, so the zero is computed from the
  // recorded claims and not from the owner's refusal.
  auto left =
      a.store().available_physical_resources(budget->budget, budget->budget.captured_unix, error);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->ram_bytes, 0u);
  EXPECT_EQ(left->cpu_threads, 0u);
  // Dropping the last lease returns its 2 GiB, after which 1 GiB fits again. The vector holds the
  // only reference, so pop_back really ends the lease.
  leases.pop_back();
  EXPECT_TRUE(a.owner().reserve_in_process_memory(CommonAgentProduct::Ai, hex('f'), GIB, error));
}

TEST(ResourceOwner, ALeaseIsRefusedAtTheFirstCheckAfterItsOwnerIsReplaced) {
  Activated a;
  ResourceError error{};
  auto lease = a.owner().reserve_in_process_memory(CommonAgentProduct::Quarn, hex('1'), MIB, error);
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->currently_permitted_for_work());
  // With no thread preference set, even 64 threads are allowed, since a memory lease holds none
  // itself. Zero threads is refused as a request that makes no sense.
  EXPECT_TRUE(lease->currently_permitted_for_threads(64));
  EXPECT_FALSE(lease->currently_permitted_for_threads(0));

  resource_preferences::CommonResourcePreferencesError preferences_error{};
  resource_preferences::CommonResourcePreferencesUpdate update;
  // An update names the generation it was based on, and a successful one raises it by one: 0, then
  // 1, then 2 in this test. A change based on older preferences can thus be told apart from a
  // current one.
  update.expected_generation = 0;
  update.limits.maximum_cpu_threads = 4;
  ASSERT_TRUE(a.owner().update_resource_preferences(update, preferences_error));
  EXPECT_TRUE(lease->currently_permitted_for_threads(4));
  EXPECT_FALSE(lease->currently_permitted_for_threads(5));
  // The update object is reused, so the cap of 4 threads stays in force while the RAM cap drops to
  // zero.
  update.expected_generation = 1;
  update.limits.maximum_ram_bytes = 0;
  ASSERT_TRUE(a.owner().update_resource_preferences(update, preferences_error));
  EXPECT_FALSE(lease->currently_permitted_for_work());
  EXPECT_FALSE(lease->currently_permitted());  // the cap leaves its bytes nowhere to live
  update.expected_generation = 2;
  // Empty limits lift both caps, and the same lease is permitted again. A cap suspends a lease at
  // the moment of checking; it doesn't release or destroy it.
  update.limits = {};
  ASSERT_TRUE(a.owner().update_resource_preferences(update, preferences_error));
  ASSERT_TRUE(lease->currently_permitted());

  // Another owner run takes the pool over: the old owner's lease is refused at once, and the
  // old owner can reserve nothing more.
  ActivatedCommonState next = reactivate(a.dir.path(), std::nullopt);
  EXPECT_FALSE(lease->currently_permitted());
  EXPECT_EQ(a.owner().verify_current_owner(a.owner().owner_id()), ResourceError::OwnerChanged);
  EXPECT_FALSE(
      a.owner().reserve_in_process_memory(CommonAgentProduct::Quarn, hex('2'), MIB, error));
  EXPECT_EQ(error, ResourceError::OwnerChanged);
  EXPECT_FALSE(next.owner.verify_current_owner(next.owner.owner_id()));
}

// An owner object can be built on an existing store only with the id that activated the pool. Such
// a second object counts as the same owner, while any other id gets OwnerChanged.
TEST(ResourceOwner, AnOwnerThatDidNotActivateThePoolIsRefused) {
  Activated a;
  ResourceError error{};
  auto second = CommonComputeResourceOwner::from_existing_adopted_ai_state(a.store(), hex('9'),
                                                                           fixed_seams(), error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error, ResourceError::OwnerChanged);
  auto same = CommonComputeResourceOwner::from_existing_adopted_ai_state(
      a.store(), a.owner().owner_id(), fixed_seams(), error);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->verify_current_owner(hex('9')), ResourceError::OwnerChanged);
  EXPECT_FALSE(same->verify_adopted_binding());
  // Three malformed paths are turned away as Invalid: a relative one, one with a parent step, and
  // one of 4097 characters counting its slash. The well-formed path after them gets a different
  // error, which shows that it passed these checks.
  EXPECT_EQ(same->retain_native_factory(0, "relative/path"), ResourceError::Invalid);
  EXPECT_EQ(same->retain_native_factory(0, "/a/../b"), ResourceError::Invalid);
  EXPECT_EQ(same->retain_native_factory(0, "/" + std::string(4096, 'a')), ResourceError::Invalid);
  EXPECT_EQ(same->retain_native_factory(0, "/a/b"), ResourceError::RecoveryRequired);
  const auto roots = same->runtime_model_roots();
  // Both model directories are siblings of the store file, so moving the store moves them along
  // with it.
  EXPECT_EQ(roots.first, a.store().path().parent_path() / "agent-state.models");
  EXPECT_EQ(roots.second, a.store().path().parent_path() / "agent-state.staging");
}

// ---- Crashed owners ----

struct HeldByChild {
  // Kept so that the test can kill and reap the helper; the runner is the helper's child, not this
  // process's, and can only be reached by its pid.
  base::process::Child owner;
  std::string runner_id;
  pid_t runner_pid = 0;
  std::string lease_id;
};

// Starts a helper that activates the directory, takes a runner claim and a memory lease, and then
// stays alive holding them. It prints the runner's claim id, the runner's pid and the lease id on
// one line.
HeldByChild spawn_holder(const std::filesystem::path& root, const std::string& boot) {
  HeldByChild held{.owner = base::process::Child::spawn(
                       {.argv = {VELLOX_COMMON_STATE_TEST_CHILD, "hold", root.string(), boot},
                        .stdout_spec = {.kind = base::process::Stream::Pipe},
                        .stderr_spec = {.kind = base::process::Stream::Inherit}}),
                   .runner_id = {},
                   .runner_pid = 0,
                   .lease_id = {}};
  // Waiting for the line is also the synchronisation: once it has arrived the claims exist, so the
  // caller may kill the helper straight away. The time limit keeps a stuck helper from hanging the
  // test.
  const auto line =
      base::testing::read_line(held.owner.stdout_pipe().get(), std::chrono::seconds(30));
  if (!line) throw std::runtime_error("the holder printed nothing");
  std::istringstream words(*line);
  int pid = 0;
  words >> held.runner_id >> pid >> held.lease_id;
  held.runner_pid = pid;
  return held;
}

TEST(ResourceOwnerRecovery, ClaimsOfAKilledOwnerWaitForTheirProcessesToEnd) {
  base::testing::TempDir dir;
  HeldByChild held = spawn_holder(dir.path(), "current");
  held.owner.send_signal(SIGKILL);
  // Reaping makes sure that the old owner is gone before the next activation looks at its claims;
  // otherwise the lease might still seem to have a living holder.
  held.owner.wait();

  // The next owner: the runner still runs, so its claim waits; the killed owner's own memory
  // claim belonged to a process that is gone, so it is released at once.
  ActivatedCommonState next = reactivate(dir.path(), std::nullopt);
  ResourceError error{};
  auto runner = next.store->physical_resource_claim(held.runner_id, error);
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->lifecycle, ResourceLifecycle::RecoveryRequired);
  EXPECT_EQ(runner->held.cpu_threads, 4u);
  EXPECT_EQ(next.store->physical_resource_claim(held.lease_id, error)->lifecycle,
            ResourceLifecycle::Released);
  EXPECT_EQ(next.recovered_claims, 1u);
  EXPECT_FALSE(next.owner.reserve_resident_with_identity(
      CommonAgentProduct::Quarn, hex('7'), std::nullopt, whole_machine(), false, error));
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);

  // The runner isn't a child of this process, so it can't be waited for here. The loop instead
  // observes the scope stored in the claim until it reports that the process has ended.
  ASSERT_EQ(::kill(held.runner_pid, SIGKILL), 0);
  ASSERT_TRUE(base::testing::eventually([&] {
    NativeScopeError scope_error{};
    const auto ended =
        native_process_scope::observe_quiescence(*runner->custody_scope, scope_error);
    return ended && ended->quiescent;
  }));
  // Recovery runs before every reservation: the runner's threads come back.
  auto claim = next.owner.reserve_resident_with_identity(
      CommonAgentProduct::Quarn, hex('7'), std::nullopt, whole_machine(), false, error);
  ASSERT_TRUE(claim) << physical_resources::debug_name(error);
  const auto released = next.store->physical_resource_claim(held.runner_id, error);
  EXPECT_EQ(released->lifecycle, ResourceLifecycle::Released);
  // Exactly one write separates the two reads. The refused reservation in between therefore left
  // the waiting row untouched, and recovery changed it once, on release.
  EXPECT_EQ(released->revision, runner->revision + 1);
}

TEST(ResourceOwnerRecovery, AnotherBootReleasesEveryClaimAtOnce) {
  base::testing::TempDir dir;
  // An explicit boot identity takes the place of the machine's own, so a reboot can be simulated
  // by activating with another value.
  const std::string first_boot = hex('b');
  HeldByChild held = spawn_holder(dir.path(), first_boot);
  held.owner.send_signal(SIGKILL);
  held.owner.wait();

  // Same boot and a living runner: the claim must wait. This is the control case, showing that the
  // release further down comes from the changed boot and not from the second activation.
  ActivatedCommonState same_boot = reactivate(dir.path(), first_boot);
  ResourceError error{};
  EXPECT_EQ(same_boot.store->physical_resource_claim(held.runner_id, error)->lifecycle,
            ResourceLifecycle::RecoveryRequired);

  // The runner still lives, but a claim recorded on another boot cannot hold anything now.
  ActivatedCommonState rebooted = reactivate(dir.path(), hex('f'));
  const auto runner = rebooted.store->physical_resource_claim(held.runner_id, error);
  EXPECT_EQ(runner->lifecycle, ResourceLifecycle::Released);
  EXPECT_TRUE(runner->held.is_zero());
  ::kill(held.runner_pid, SIGKILL);
}

TEST(ResourceOwnerRecovery, AMutationKilledInsideItsTransactionIsMarkedForRecovery) {
  base::testing::TempDir dir;
  base::process::Child child = base::process::Child::spawn(
      {.argv = {VELLOX_COMMON_STATE_TEST_CHILD, "mutate", dir.path().string()},
       .stdout_spec = {.kind = base::process::Stream::Pipe},
       .stderr_spec = {.kind = base::process::Stream::Inherit}});
  // The helper prints this once it is in the middle of its change, so the kill lands there and not
  // before the change began.
  ASSERT_EQ(base::testing::read_line(child.stdout_pipe().get(), std::chrono::seconds(30)),
            "ready\n");
  child.send_signal(SIGKILL);
  child.wait();

  ActivatedCommonState next = reactivate(dir.path(), std::nullopt);
  EXPECT_EQ(next.recovered_mutations, 1u);
  platform_contract::StateError error;
  const auto record = next.store->mutation(CommonAgentProduct::Quarn, "m-1", error);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lifecycle, platform_contract::DurableMutationLifecycle::RecoveryRequired);
  EXPECT_EQ(record->updated_unix, 1'800'000'000u);
  // No journal may be left beside the store after activation, as a leftover would mean that the
  // interrupted transaction had not been settled.
  EXPECT_FALSE(std::filesystem::exists(next.store->path().string() + "-journal"));
}

// ---- Capacity, GPUs and plans ----

TEST(ResourceCapacity, RamKeepsItsReserveAndTheMachineMustBeCounted) {
  struct Case {
    std::uint64_t total;
    std::uint64_t threads;
    std::optional<std::uint64_t> ram;  // none: CapacityUnavailable
  };
  // The RAM kept back in these cases fits an eighth of the total with a floor of 1 GiB: 16 keeps
  // 2, 8 keeps 1, and 4 keeps 1 instead of half. For threads, 4096 is still accepted and 4097 is
  // not.
  for (const Case& c :
       {Case{16 * GIB, 4, 14 * GIB}, Case{8 * GIB, 4, 7 * GIB}, Case{4 * GIB, 4, 3 * GIB},
        Case{4 * GIB, 4096, 3 * GIB}, Case{4 * GIB, 4097, std::nullopt}}) {
    // Half the memory is reported as available, yet the 16 GiB case expects 14. Capacity is thus
    // worked out from the physical total, while current availability plays its part elsewhere.
    auto pressure = std::make_shared<CommonComputeHostPressure>(
        CommonComputeHostPressure{.memory_cap_bytes = std::nullopt,
                                  .physical_memory_bytes = c.total,
                                  .available_memory_bytes = c.total / 2,
                                  .free_storage_bytes = 100 * GIB});
    Activated a(fixed_seams(pressure, c.threads));
    ASSERT_TRUE(a.state);
    ResourceError error{};
    const auto budget = a.owner().capacity(error);
    ASSERT_EQ(budget.has_value(), c.ram.has_value()) << c.total << " " << c.threads;
    if (budget) {
      EXPECT_EQ(budget->budget.capacity.ram_bytes, *c.ram);
    } else {
      EXPECT_EQ(error, ResourceError::CapacityUnavailable);
    }
  }
}

TEST(ResourceCapacity, HostPressureRules) {
  const auto sample = [](std::uint64_t total, std::uint64_t available, std::uint64_t storage) {
    return CommonComputeHostPressure{.memory_cap_bytes = std::nullopt,
                                     .physical_memory_bytes = total,
                                     .available_memory_bytes = available,
                                     .free_storage_bytes = storage};
  };
  // Usable memory is what is available less the reserve: 3 - 2 = 1 GiB here and 3 - 1 = 2 GiB on
  // the next line. When the reserve is larger than what is available the result is zero, without
  // wrapping round.
  EXPECT_EQ(sample(16 * GIB, 3 * GIB, 0).usable_memory_bytes(), GIB);
  EXPECT_EQ(sample(8 * GIB, 3 * GIB, 0).usable_memory_bytes(), 2 * GIB);
  EXPECT_EQ(sample(4 * GIB, GIB / 2, GIB).usable_memory_bytes(), 0u);
  EXPECT_FALSE(sample(4 * GIB, GIB / 2, GIB).can_continue());
  // Continuing needs 8 MiB of memory above the 1 GiB reserve and 8 MiB of free storage. The two
  // lines after this one take a single byte from each in turn.
  EXPECT_TRUE(sample(4 * GIB, GIB + 8 * MIB, 8 * MIB).can_continue());
  EXPECT_FALSE(sample(4 * GIB, GIB + 8 * MIB - 1, 8 * MIB).can_continue());
  EXPECT_FALSE(sample(4 * GIB, GIB + 8 * MIB, 8 * MIB - 1).can_continue());
  // Staging 1 MiB asks for more than merely continuing: 12 MiB above the reserve and 10 MiB of
  // storage, again tested to the byte. A stage of zero bytes is refused however much is free.
  EXPECT_TRUE(sample(4 * GIB, GIB + 12 * MIB, 10 * MIB).can_stage(MIB));
  EXPECT_FALSE(sample(4 * GIB, GIB + 12 * MIB - 1, 10 * MIB).can_stage(MIB));
  EXPECT_FALSE(sample(4 * GIB, GIB + 12 * MIB, 10 * MIB - 1).can_stage(MIB));
  EXPECT_FALSE(sample(4 * GIB, 4 * GIB, 4 * GIB).can_stage(0));
  // Without a cap this sample would have 8 - 2 = 6 GiB usable; the smaller of that and the cap
  // counts.
  auto capped = sample(16 * GIB, 8 * GIB, 0);
  capped.memory_cap_bytes = MIB;
  EXPECT_EQ(capped.usable_memory_bytes(), MIB);
  EXPECT_EQ(CommonComputeHostPressure::retained_json_memory_bytes(0), std::nullopt);
  // The estimate is 132 bytes of memory for each byte of JSON. For 2^57 bytes the product exceeds
  // 64 bits, so there is no answer rather than a wrapped, far too small one.
  EXPECT_EQ(CommonComputeHostPressure::retained_json_memory_bytes(1000), 132000u);
  EXPECT_EQ(CommonComputeHostPressure::retained_json_memory_bytes(std::uint64_t{1} << 57),
            std::nullopt);
}

TEST(ResourceCapacity, TheHostSampleIsConsistent) {
  base::testing::TempDir dir;
  // Reads the real host, whose numbers differ from machine to machine, so the test checks
  // relations between the fields and no fixed amounts.
  const auto sample = CommonComputeHostPressure::sample(dir.path());
  ASSERT_TRUE(sample);
  EXPECT_GT(sample->physical_memory_bytes, 0u);
  EXPECT_LE(sample->available_memory_bytes, sample->physical_memory_bytes);
  EXPECT_FALSE(sample->memory_cap_bytes);
}

TEST(ResourceCapacity, CudaDeviceChoice) {
  const std::string a = "nvidia-uuid:gpu-aaaa", b = "nvidia-uuid:gpu-bbbb";
  // One fixed time serves as both capture time and present, so the snapshot's age is exactly zero
  // until a test adds seconds to it.
  const auto now = Clock::now();
  // Gives the listed devices far more budget than they have memory, so the choice depends on the
  // snapshot alone.
  const auto plenty = [](std::initializer_list<std::string> ids) {
    std::map<std::string, std::uint64_t> map;
    for (const auto& id : ids) map.emplace(id, 100 * GIB);
    return map;
  };
  // Equal free memory: the later id wins.
  EXPECT_EQ(select_cuda_device(*inventory({{a, 24 * GIB, 20 * GIB}, {b, 24 * GIB, 20 * GIB}}, now),
                               plenty({a, b}), GIB, now),
            b);
  EXPECT_EQ(select_cuda_device(*inventory({{a, 24 * GIB, 21 * GIB}, {b, 24 * GIB, 20 * GIB}}, now),
                               plenty({a, b}), GIB, now),
            a);
  // 24 GiB total keeps 3 GiB back: 5 GiB free takes 2 GiB, not a byte more.
  const auto one = inventory({{a, 24 * GIB, 5 * GIB}}, now);
  EXPECT_EQ(select_cuda_device(*one, plenty({a}), 2 * GIB, now), a);
  EXPECT_EQ(select_cuda_device(*one, plenty({a}), 2 * GIB + 1, now), std::nullopt);
  // An eighth of 2 GiB would be 256 MiB, but the reserve doesn't go below 512 MiB.
  EXPECT_EQ(gpu_reserve(2 * GIB), 512 * MIB);
  // The budget left for a device limits the choice as well: the snapshot would allow 2 GiB, but
  // the budget is one byte short.
  EXPECT_EQ(select_cuda_device(*one, {{a, 2 * GIB - 1}}, 2 * GIB, now), std::nullopt);
  EXPECT_EQ(select_cuda_device(*one, plenty({a}), 0, now), std::nullopt);
  // A snapshot 6 seconds old is no longer believed, even though the same request fits when it is
  // fresh.
  EXPECT_EQ(select_cuda_device(*one, plenty({a}), GIB, now + std::chrono::seconds(6)),
            std::nullopt);
  // The device has ample memory, but its id doesn't have the NVIDIA form, so it can't be chosen
  // for CUDA.
  const auto other = inventory({{"metal-registry:0000000000000001", 24 * GIB, 20 * GIB}}, now);
  EXPECT_EQ(select_cuda_device(*other, plenty({"metal-registry:0000000000000001"}), GIB, now),
            std::nullopt);
}

TEST(ResourceCapacity, CudaCapacityCountsAtMostEightDevices) {
  auto seams = fixed_seams();
  // The device with the most free memory comes last on purpose: if the first eight were simply
  // taken, it would be missed.
  std::initializer_list<std::tuple<std::string, std::uint64_t, std::uint64_t>> nine = {
      {"nvidia-uuid:gpu-1", 8 * GIB, 4 * GIB}, {"nvidia-uuid:gpu-2", 8 * GIB, 4 * GIB},
      {"nvidia-uuid:gpu-3", 8 * GIB, 4 * GIB}, {"nvidia-uuid:gpu-4", 8 * GIB, 4 * GIB},
      {"nvidia-uuid:gpu-5", 8 * GIB, 4 * GIB}, {"nvidia-uuid:gpu-6", 8 * GIB, 4 * GIB},
      {"nvidia-uuid:gpu-7", 8 * GIB, 4 * GIB}, {"nvidia-uuid:gpu-8", 8 * GIB, 4 * GIB},
      {"nvidia-uuid:gpu-9", 8 * GIB, 6 * GIB}};
  auto devices = inventory(nine);
  seams.gpus = [devices] { return devices; };
  Activated a(seams);
  ResourceError error{};
  const auto capacity = a.owner().cuda_capacity(GIB, error);
  ASSERT_TRUE(capacity) << physical_resources::debug_name(error);
  EXPECT_EQ(capacity->devices, 8);
  EXPECT_EQ(capacity->largest_usable_bytes, 6 * GIB - GIB);
  // After a 1 GiB reserve each, gpu-9 offers 5 GiB and the others 3 GiB. Eight devices count, so
  // the sum is 5 + 7 * 3 = 26 GiB, which shows that one of the smaller ones was left out.
  EXPECT_EQ(capacity->total_usable_bytes, 5 * GIB + 7 * (3 * GIB));
  EXPECT_FALSE(a.owner().cuda_capacity(0, error));
  EXPECT_EQ(error, ResourceError::Invalid);
  // The request must fit on a single device, so one byte more than the largest offers is refused
  // although the total is 26 GiB.
  EXPECT_FALSE(a.owner().cuda_capacity(5 * GIB + 1, error));
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);
}

TEST(ResourceReservations, RunnerFitsAndIdentities) {
  Activated a(fixed_seams(nullptr, 8));
  ResourceError error{};
  const auto spec = spec_with_workspace(GIB);
  // A CPU runner takes the whole machine unless the caller allows fewer threads.
  EXPECT_FALSE(
      a.owner().reserve_runner(spec, cpu_plan(4, GIB), false, CommonAgentProduct::Quarn, error));
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);
  auto fewer = a.owner().reserve_result_consumer_for_product(spec, cpu_plan(1, GIB),
                                                             CommonAgentProduct::Quarn, error);
  ASSERT_TRUE(fewer) << physical_resources::debug_name(error);
  EXPECT_EQ(fewer->stored().request.resources.cpu_threads, 1u);
  EXPECT_EQ(fewer->stored().request.resources.ram_bytes, GIB + 4 * GIB + 8 * MIB);
  EXPECT_TRUE(fewer->can_start(spec));
  // The same spec gets a new reservation id each time, so two consumers of one spec are charged
  // separately.
  auto again = a.owner().reserve_result_consumer_for_product(spec, cpu_plan(1, MIB),
                                                             CommonAgentProduct::Quarn, error);
  ASSERT_TRUE(again);
  EXPECT_NE(again->stored().request.reservation_id, fewer->stored().request.reservation_id);
  // A result consumer runs on one thread; asking for two makes the plan Invalid instead of merely
  // too large.
  EXPECT_FALSE(a.owner().reserve_result_consumer_for_product(spec, cpu_plan(2, MIB),
                                                             CommonAgentProduct::Quarn, error));
  EXPECT_EQ(error, ResourceError::Invalid);
  // All 8 threads are requested here, so the thread rule is met and the workspace of zero is what
  // gets refused.
  EXPECT_FALSE(a.owner().reserve_runner(spec_with_workspace(0), cpu_plan(8, MIB), false,
                                        CommonAgentProduct::Quarn, error));
  EXPECT_EQ(error, ResourceError::Invalid);
  // 7 GiB of 8 usable: a workspace of 1 GiB needs runner RAM + 4 GiB + 8 MiB.
  EXPECT_FALSE(a.owner().reserve_result_consumer_for_product(spec, cpu_plan(1, 3 * GIB),
                                                             CommonAgentProduct::Quarn, error));
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);

  const std::string context = hex('6');
  // The codec id depends on the context alone, so it can be worked out again later. The general id
  // differs between two calls with the same input, which keeps separate reservations apart.
  EXPECT_EQ(cpu_codec_reservation_id(context, error), cpu_codec_reservation_id(context, error));
  EXPECT_NE(reservation_id_for(context, "resident", error),
            reservation_id_for(context, "resident", error));
  // The text has the right length of 64, so it is the uppercase letter that makes it Invalid.
  EXPECT_FALSE(cpu_codec_reservation_id(std::string(63, '6') + "A", error));
  EXPECT_EQ(error, ResourceError::Invalid);
}

TEST(ResourceReservations, AResidentOnAGpuNeedsItsMemoryKnown) {
  auto seams = fixed_seams();
  const std::string gpu = "nvidia-uuid:gpu-1234";
  auto devices = inventory({{gpu, 24 * GIB, 20 * GIB}});
  seams.gpus = [devices] { return devices; };
  Activated a(seams);
  ResourceError error{};
  ResidentProfile profile = whole_machine();
  profile.gpu_id = gpu;
  // Naming a GPU without saying how much of its memory is needed is an error in the request, not a
  // lack of capacity.
  profile.gpu_bytes = 0;
  EXPECT_FALSE(a.owner().reserve_resident_with_identity(CommonAgentProduct::Ai, hex('1'),
                                                        std::nullopt, profile, false, error));
  EXPECT_EQ(error, ResourceError::Invalid);
  // Just over the limit: 20 - 3 leaves 17 GiB.
  profile.gpu_bytes = 18 * GIB;  // 20 GiB free less a 3 GiB reserve
  EXPECT_FALSE(a.owner().reserve_resident_with_identity(CommonAgentProduct::Ai, hex('1'),
                                                        std::nullopt, profile, false, error));
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);
  profile.gpu_bytes = 4 * GIB;
  auto claim = a.owner().reserve_resident_with_identity(CommonAgentProduct::Ai, hex('1'),
                                                        std::nullopt, profile, true, error);
  ASSERT_TRUE(claim) << physical_resources::debug_name(error);
  EXPECT_EQ(claim->stored().request.resources.gpu_memory_bytes.at(gpu), 4 * GIB);
  const auto binding = claim->cuda_binding(error);
  ASSERT_TRUE(binding);
  // The binding is derived from the device id: the part up to the colon is dropped and gpu becomes
  // GPU.
  EXPECT_EQ(binding->binding, "GPU-1234");
  EXPECT_EQ(claim->stored().request.reservation_id, cpu_codec_reservation_id(hex('1'), error));
  // The same codec context again is the same claim.
  auto same = a.owner().reserve_resident_with_identity(CommonAgentProduct::Ai, hex('1'),
                                                       std::nullopt, profile, true, error);
  ASSERT_TRUE(same);
  // The first claim already has all 4 threads, so a second one couldn't fit. The unchanged
  // revision shows that the existing row was returned without a new charge.
  EXPECT_EQ(same->stored().revision, claim->stored().revision);
}

TEST(ResourceReservations, ResidentCpuIsParkedAndTakenBack) {
  Activated a;
  ResourceError error{};
  auto claim = a.owner().reserve_resident_with_identity(
      CommonAgentProduct::Quarn, hex('1'), std::nullopt, whole_machine(), false, error);
  ASSERT_TRUE(claim);
  ASSERT_FALSE(claim->begin_spawn());
  base::process::Child child = base::process::Child::spawn({.argv = {"/bin/sleep", "30"}});
  NativeScopeError scope_error{};
  const auto scope =
      NativeProcessScope::capture_owned(child.pid(), NativeScopeKind::Process, scope_error);
  ASSERT_TRUE(scope && !claim->bind(*scope));
  auto own = NativeProcessScope::capture_current_process(scope_error);
  // Parking needs the scope that was bound to the claim; another process, even the one that owns
  // the claim, can't park it.
  EXPECT_EQ(claim->park_resident_cpu(*own), ResourceError::InvalidTransition);
  ASSERT_FALSE(claim->park_resident_cpu(*scope));
  EXPECT_EQ(claim->stored().held.cpu_threads, 0u);
  const auto revision = claim->stored().revision;
  // Repeating the call succeeds without writing, so a caller may park again without raising the
  // revision.
  EXPECT_FALSE(claim->park_resident_cpu(*scope));  // already parked: no change
  EXPECT_EQ(claim->stored().revision, revision);
  // While parked, another whole-machine claim fits; taking the threads back then does not.
  auto other = a.owner().reserve_resident_with_identity(
      CommonAgentProduct::Quarn, hex('2'), std::nullopt, whole_machine(), false, error);
  ASSERT_TRUE(other);
  EXPECT_EQ(claim->reacquire_resident_cpu(*scope), ResourceError::CapacityUnavailable);
  // The other claim was never spawned, so it can finish without proof that a process has ended.
  // That frees the 4 threads the parked claim is waiting for.
  ASSERT_FALSE(other->finish());
  ASSERT_FALSE(claim->reacquire_resident_cpu(*scope));
  EXPECT_EQ(claim->stored().held.cpu_threads, 4u);
}

TEST(RunnerPlan, ReadsEitherFormAndValidates) {
  const auto read = [](std::string_view text) {
    return CommonComputeRunnerResourcePlan::read(base::parse_json(text));
  };
  // Left without its closing brace so that each case can append its own fields.
  const std::string cpu =
      R"({"format":"vellox-common-compute-runner-resources","version":1,"backend":"cpu",)"
      R"("cpu_threads":2,"runner_ram_bytes":1048576)";
  auto plan = read(cpu + "}");
  ASSERT_TRUE(plan && plan->cpu());
  EXPECT_TRUE(plan->validate());
  // The extra VRAM field makes read choose the CUDA form while the backend still says cpu. Reading
  // goes by shape and validate by content, so this plan is read but isn't valid.
  auto cuda = read(cpu + R"(,"runner_vram_bytes":1})");
  ASSERT_TRUE(cuda && cuda->cuda());
  EXPECT_FALSE(cuda->validate());
  EXPECT_FALSE(read(cpu + R"(,"other":1})"));
  // The array form is strict about length as well: seven elements are refused, five are read as a
  // CPU plan, and a null in place of the thread count is refused.
  EXPECT_FALSE(read(R"(["vellox-common-compute-runner-resources",1,"cpu",2,1,1,1])"));
  auto array = read(R"(["vellox-common-compute-runner-resources",1,"cpu",2,1048576])");
  ASSERT_TRUE(array && array->cpu());
  EXPECT_FALSE(read(R"(["vellox-common-compute-runner-resources",1,"cpu",null,1048576])"));
  EXPECT_FALSE(cpu_plan(4097, 1).validate());
  // This is 2^53, one more than the largest whole number that a JSON reader using doubles can hold
  // without ambiguity.
  EXPECT_FALSE(cpu_plan(1, 9007199254740992ULL).validate());

  ResourceError error{};
  auto consumer =
      CommonComputeRunnerResourcePlan::for_result_consumption(spec_with_workspace(1), 1000, error);
  ASSERT_TRUE(consumer);
  // For 1000 input bytes and an output limit of 10 this comes to 3000 + 40 + 67108864 = 67111904
  // bytes.
  EXPECT_EQ(consumer->runner_ram_bytes(), 3 * 1000 + 4 * 10 + 67108864u);
  auto huge = spec_with_workspace(1);
  // Four times 2^62 is 2^64, which no longer fits in 64 bits, so the plan is refused instead of
  // wrapping round to a tiny amount.
  huge.limits.maximum_output_bytes = std::uint64_t{1} << 62;
  EXPECT_FALSE(CommonComputeRunnerResourcePlan::for_result_consumption(huge, 1, error));

  auto ai = spec_with_workspace(1);
  ai.schema_version = 1;
  common_compute_runtime::CommonComputeEncryptedInput input;
  input.plaintext_bytes = 100;
  input.ciphertext_bytes = 116;
  // Each ciphertext is 16 bytes longer than its plaintext. The plaintexts add up to 300, so the
  // consumer needs at least 900 + 16842752 bytes and the parent 900 + 21037056.
  ai.inputs = {input, input};
  ai.inputs[1].plaintext_bytes = 200;
  ai.inputs[1].ciphertext_bytes = 216;
  const auto parent = CommonComputeAiConsumerParentMemory::for_spec(ai);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->minimum_consumer_ram, 3 * 300 + 16842752u);
  EXPECT_EQ(parent->parent_memory_bytes, 3 * 300 + 21037056u);
  // Now the ciphertext is only as long as its plaintext, without the 16 extra bytes, and the whole
  // spec is refused.
  ai.inputs[1].ciphertext_bytes = 200;
  EXPECT_FALSE(CommonComputeAiConsumerParentMemory::for_spec(ai));
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_resources
