/*
 * Runs the pool keeper against journal files in a temporary directory, with forked child processes
 * standing as the holders of claims. The fixture writes a pool from its header, records prepared
 * claims straight into the journal and then loads a keeper from what was recorded; each test
 * drives that keeper and checks the returned claim, the error and the claims left in memory. The
 * header, the paths and the pool are tied together: a test that changes the header must make a new
 * pool before it loads a keeper. An error value says something only after a call that returned
 * nothing, since one variable serves many calls.
 */
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/native_pool_keeper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/native_foundation_prelude/testing/running_program.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/installed_control.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/journal/testing/journal_files.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper {
namespace {

using journal::testing::digest_of;
using native_process_scope::NativeProcessScope;
using native_process_scope::NativeScopeError;
using native_process_scope::NativeScopeKind;
using Lifecycle = ResourceLifecycle;

// One fixed time is passed to the keeper's operations, so staleness does not depend on the
// machine's clock: a budget captured at NOW is accepted below and one captured at NOW - 6 is
// refused.
constexpr std::uint64_t NOW = 1800000000;

// A child that waits on a pipe; its scope is captured while it runs.
struct Child {
  pid_t pid = -1;
  // The write end of the pipe. A negative value means the child has already been ended and reaped.
  int release_fd = -1;
  NativeProcessScope scope;
  // The scope is captured from the parent while the child is blocked in its read, so the process
  // still exists at that moment.
  Child() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid = ::fork();
    // The child has to close its own copy of the write end. Otherwise its read would never see end
    // of file and end() would wait for it without end.
    if (pid == 0) {
      ::close(fds[1]);
      char byte;
      // Nothing is ever written to the pipe. The read returns 0 once the last write end is closed,
      // and that ends the loop and the child.
      while (::read(fds[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_fd = fds[1];
    NativeScopeError error{};
    scope = *NativeProcessScope::capture_owned(pid, NativeScopeKind::Process, error);
  }
  // Closing the write end lets the child exit, and waitpid then reaps it, so on return the process
  // is gone rather than a zombie. A second call does nothing, which lets a test end a child early
  // and leave the destructor to run as usual.
  void end() {
    if (release_fd < 0) return;
    ::close(release_fd);
    release_fd = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ~Child() { end(); }
};

// Each test gets a fresh directory and a pool named "pool". Tests that need another header or
// other claims make a further pool beside it.
class KeeperPool : public ::testing::Test {
 protected:
  void SetUp() override { make_pool("pool"); }
  // Stores header_ as it is at this moment and points paths_ at the new journal. A later edit of
  // header_ does not reach the pool, and load() works on the pool made last.
  void make_pool(const std::string& name) {
    paths_ = journal::testing::create_journal(dir_.path() / name, header_);
  }

  // Builds a claim that asks for 4 threads and 4096 bytes and holds all of it. Two calls with the
  // same `id` give the same reservation, and an empty `epoch` stands for the current owner's. The
  // revision keeps its default, which the tests address as 1.
  ResourceClaim reserved(char id, std::string epoch = "") const {
    ResourceClaim claim;
    claim.request.reservation_id = digest_of(id);
    claim.request.context_sha256 = digest_of('c');
    claim.request.resources = {.cpu_threads = 4, .ram_bytes = 4096, .gpu_memory_bytes = {}};
    claim.owner_epoch = epoch.empty() ? header_.owner.epoch : epoch;
    claim.boot_sha256 = header_.owner.boot_sha256;
    claim.held = claim.request.resources;
    claim.updated_unix = NOW - 100;
    return claim;
  }
  // Moves a claim to `lifecycle` without the keeper, so a test can start from any state. Revision
  // 2 stands for the one change that led out of Reserved. A null scope leaves the claim without
  // custody, as a claim that is still Starting has to be.
  static ResourceClaim holding(ResourceClaim claim, Lifecycle lifecycle,
                               const NativeProcessScope* scope) {
    claim.lifecycle = lifecycle;
    claim.revision = lifecycle == Lifecycle::Reserved ? 1 : 2;
    if (scope != nullptr) {
      claim.custody_scope = *scope;
      NativeScopeError error{};
      claim.custody_sha256 = scope->sha256(error);
    }
    return claim;
  }
  // Records claims as the installed core would have, then loads the keeper.
  NativePoolKeeper load(const std::vector<ResourceClaim>& claims,
                        std::uint64_t capacity = journal::MAX_BANK) {
    KeeperError error{};
    {
      // The writer lives only inside this block, so it is destroyed before the journal is opened
      // again for the keeper.
      std::optional<journal::Journal> writer = journal::Journal::open(paths_, capacity, error);
      for (const ResourceClaim& claim : claims) {
        // Claims go in as checkpoint records because the keeper has no operation that adds one.
        // The order matters when a reservation appears twice: the later record has to carry the
        // newer revision.
        EXPECT_EQ(writer->append(Event::checkpoint_claim(claim)), std::nullopt);
      }
    }
    std::optional<journal::Journal> opened = journal::Journal::open(paths_, capacity, error);
    std::optional<NativePoolKeeper> keeper = NativePoolKeeper::load(std::move(*opened), error);
    if (!keeper) ADD_FAILURE() << debug_name(error);
    return std::move(*keeper);
  }
  // Offers 10 threads, so two claims of 4 leave 2 free. A test passes an older `captured` to get a
  // stale budget.
  PhysicalResourceBudget budget(std::uint64_t captured = NOW) const {
    return PhysicalResourceBudget{
        .owner_epoch = header_.owner.epoch,
        .captured_unix = captured,
        .capacity = {.cpu_threads = 10, .ram_bytes = 1 << 20, .gpu_memory_bytes = {}}};
  }

  base::testing::TempDir dir_;
  LedgerHeader header_ = journal::testing::sample_header();
  journal::JournalPaths paths_;
};

// Three records describe two reservations. The second record of '1' releases it, so only '2' stays
// in the live map, while claim() still answers for '1' from the bank.
TEST_F(KeeperPool, LoadsTheLiveClaimsAndFindsReleasedOnesInTheBank) {
  ResourceClaim gone = reserved('1');
  ResourceClaim released = gone;
  released.lifecycle = Lifecycle::Released;
  // A released claim holds nothing, so its held resources are cleared together with the lifecycle.
  released.held = {};
  released.revision = 2;
  NativePoolKeeper keeper = load({gone, released, reserved('2')});
  ASSERT_EQ(keeper.claims().size(), 1u);
  EXPECT_EQ(keeper.claims().begin()->first, digest_of('2'));

  KeeperError error{};
  // The answer has two layers: an empty outer optional is a failure with `error` set, and an empty
  // inner one means that the bank has no record of the claim.
  const auto found = keeper.claim(digest_of('1'), error);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->lifecycle, Lifecycle::Released);
  const auto none = keeper.claim(digest_of('3'), error);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // One id has the right length but upper-case letters, the other is one character short. Both are
  // Invalid, which differs from a well-formed id that is simply unknown.
  for (const std::string& bad : {std::string(64, 'A'), digest_of('1').substr(1)}) {
    EXPECT_FALSE(keeper.claim(bad, error));
    EXPECT_EQ(error, KeeperError::Invalid);
  }
  EXPECT_EQ(keeper.owned(), std::nullopt);
}

// Follows one claim through each accepted change, each raising the revision by one: Reserved 1,
// Starting 2, Active 3, reduced 4, reacquired 5, RecoveryRequired 6, Released 7. The refused calls
// in between leave the revision as it was, so the next accepted call still names the old number.
TEST_F(KeeperPool, AClaimMovesThroughItsLifecycleOnlyByTheRulesOfEachStep) {
  Child holder;
  NativePoolKeeper keeper = load({reserved('1'), reserved('2')});
  KeeperError error{};
  const std::string id = digest_of('1');

  // The stored revision is 1, so a caller expecting 2 is working from another state of the claim
  // and gets Conflict.
  EXPECT_FALSE(keeper.begin_execution(id, 2, budget(), 0, NOW, error));
  EXPECT_EQ(error, KeeperError::Conflict);
  EXPECT_FALSE(keeper.begin_execution(id, 1, budget(NOW - 6), 0, NOW, error));
  EXPECT_EQ(error, KeeperError::CapacityStale);
  PhysicalResourceBudget foreign = budget();
  foreign.owner_epoch = digest_of('9');
  EXPECT_FALSE(keeper.begin_execution(id, 1, foreign, 0, NOW, error));
  EXPECT_EQ(error, KeeperError::OwnerChanged);
  // The claim is still Reserved and has no custody bound, so a proof by custody digest does not
  // fit its state.
  ReleaseProof custody{.kind = ReleaseProof::Kind::CustodyDigest,
                       .custody_sha256 = digest_of('5'),
                       .memory = std::nullopt};
  EXPECT_FALSE(keeper.release(id, 1, custody, NOW, error));
  EXPECT_EQ(error, KeeperError::InvalidTransition);

  std::optional<ResourceClaim> claim = keeper.begin_execution(id, 1, budget(), 0, NOW, error);
  ASSERT_TRUE(claim) << debug_name(error);
  EXPECT_EQ(claim->lifecycle, Lifecycle::Starting);
  EXPECT_EQ(claim->revision, 2u);
  EXPECT_EQ(claim->updated_unix, NOW);
  // The revision given is the current one, so the refusal comes from the lifecycle: a claim that
  // is Starting cannot be started again.
  EXPECT_FALSE(keeper.begin_execution(id, 2, budget(), 0, NOW, error));
  EXPECT_EQ(error, KeeperError::InvalidTransition);

  claim = keeper.bind_custody(id, 2, holder.scope, NOW, error);
  ASSERT_TRUE(claim) << debug_name(error);
  EXPECT_EQ(claim->lifecycle, Lifecycle::Active);
  const std::string digest = *claim->custody_sha256;
  // A failed start can be asserted only before custody is bound. Once the claim is Active, its
  // release needs the custody digest.
  ReleaseProof start_failed{
      .kind = ReleaseProof::Kind::StartFailed, .custody_sha256 = "", .memory = std::nullopt};
  EXPECT_FALSE(keeper.release(id, 3, start_failed, NOW, error));
  EXPECT_EQ(error, KeeperError::InvalidTransition);

  // Shrinking and growing within the request and what the other claim leaves free (10 threads:
  // 4 held by the other claim).
  const PhysicalResources two{.cpu_threads = 2, .ram_bytes = 1024, .gpu_memory_bytes = {}};
  // Reducing to nothing is Invalid, as an Active claim must keep holding something; giving
  // everything back is a release.
  EXPECT_FALSE(keeper.reduce(id, 3, digest, PhysicalResources{}, NOW, error));
  EXPECT_EQ(error, KeeperError::Invalid);
  // The claim holds 4 threads, so 5 would be growth. One larger resource is enough to refuse,
  // although the memory asked for is smaller.
  EXPECT_FALSE(keeper.reduce(
      id, 3, digest, {.cpu_threads = 5, .ram_bytes = 1, .gpu_memory_bytes = {}}, NOW, error));
  EXPECT_EQ(error, KeeperError::InvalidTransition);
  claim = keeper.reduce(id, 3, digest, two, NOW, error);
  ASSERT_TRUE(claim) << debug_name(error);
  EXPECT_EQ(claim->held, two);
  // The budget would allow this, since 10 threads less the other claim's 4 leave 6. The refusal
  // comes from the request, which was for 4 threads.
  EXPECT_FALSE(keeper.reacquire(id, 4, digest,
                                {.cpu_threads = 5, .ram_bytes = 4096, .gpu_memory_bytes = {}},
                                budget(), 0, NOW, error));
  EXPECT_EQ(error, KeeperError::InvalidTransition);  // beyond the request
  PhysicalResourceBudget small = budget();
  // With 7 threads in all and 4 held by the other claim, 3 are left, fewer than the 4 asked for.
  small.capacity.cpu_threads = 7;
  EXPECT_FALSE(keeper.reacquire(id, 4, digest,
                                {.cpu_threads = 4, .ram_bytes = 4096, .gpu_memory_bytes = {}},
                                small, 0, NOW, error));
  EXPECT_EQ(error, KeeperError::CapacityUnavailable);
  claim =
      keeper.reacquire(id, 4, digest, {.cpu_threads = 4, .ram_bytes = 4096, .gpu_memory_bytes = {}},
                       budget(), 0, NOW, error);
  ASSERT_TRUE(claim) << debug_name(error);

  claim = keeper.mark_recovery_required(id, 5, NOW, error);
  ASSERT_TRUE(claim);
  claim = keeper.mark_recovery_required(id, 6, NOW, error);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->revision, 6u);  // already marked: unchanged

  // A claim marked for recovery can still be released when the proof names the digest bound to it.
  // The released record keeps that digest, though it holds no resources any more.
  custody.custody_sha256 = digest;
  claim = keeper.release(id, 6, custody, NOW, error);
  ASSERT_TRUE(claim) << debug_name(error);
  EXPECT_EQ(claim->lifecycle, Lifecycle::Released);
  EXPECT_TRUE(claim->held.is_zero());
  EXPECT_EQ(claim->custody_sha256, digest);
  EXPECT_EQ(keeper.claims().count(id), 0u);
  // Released once, a claim answers every later release as it is, whatever the revision.
  const std::optional<ResourceClaim> again = keeper.release(id, 1, custody, NOW, error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, 7u);

  // What memory holds is what the journal holds.
  KeeperError reload_error{};
  std::optional<journal::Journal> reopened =
      journal::Journal::open(paths_, journal::MAX_BANK, reload_error);
  const std::optional<NativePoolKeeper> reloaded =
      NativePoolKeeper::load(std::move(*reopened), reload_error);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->claims(), keeper.claims());
}

// Outside in-process memory, one custody digest may stand behind one claim only, or the end of a
// single process would be taken as proof for two.
TEST_F(KeeperPool, ACustodyBoundToOneClaimCannotBindAnother) {
  Child holder;
  ResourceClaim first = holding(reserved('1'), Lifecycle::Active, &holder.scope);
  ResourceClaim second = holding(reserved('2'), Lifecycle::Starting, nullptr);
  NativePoolKeeper keeper = load({first, second});
  KeeperError error{};
  EXPECT_FALSE(keeper.bind_custody(digest_of('2'), 2, holder.scope, NOW, error));
  EXPECT_EQ(error, KeeperError::Conflict);
  // The refused binding left the claim as it was, in memory too.
  EXPECT_EQ(keeper.claims().at(digest_of('2')).lifecycle, Lifecycle::Starting);

  // In-process memory: bound to the agent's own process, and only to it.
  ResourceClaim memory = reserved('3');
  // Such a claim asks for memory and no CPU threads; its held amount has to be set again to match
  // the changed request.
  memory.request.in_process_memory = true;
  memory.request.resources = {.cpu_threads = 0, .ram_bytes = 64, .gpu_memory_bytes = {}};
  memory.held = memory.request.resources;
  memory = holding(memory, Lifecycle::Starting, nullptr);
  ResourceClaim other_memory = memory;
  other_memory.request.reservation_id = digest_of('4');
  // The first pool already has other claims recorded, so these two go into a journal of their own.
  make_pool("memories");
  NativePoolKeeper memories = load({memory, other_memory});
  EXPECT_FALSE(memories.bind_custody(digest_of('3'), 2, holder.scope, NOW, error));
  EXPECT_EQ(error, KeeperError::Invalid);
  ASSERT_TRUE(memories.bind_custody(digest_of('3'), 2, header_.owner.scope, NOW, error));
  // Both memory claims are held by the same process and so carry the same digest, which is
  // accepted here although it was a Conflict above.
  const std::optional<ResourceClaim> shared =
      memories.bind_custody(digest_of('4'), 2, header_.owner.scope, NOW, error);
  ASSERT_TRUE(shared) << debug_name(error);
  // The digest is shared and cannot tell the two claims apart, so the proof names the reservation
  // as well.
  const ReleaseProof proof{
      .kind = ReleaseProof::Kind::InProcessMemory,
      .custody_sha256 = "",
      .memory = InProcessMemoryReleased{.reservation_id = digest_of('4'),
                                        .custody_sha256 = *shared->custody_sha256}};
  EXPECT_TRUE(memories.release(digest_of('4'), 3, proof, NOW, error));
}

TEST_F(KeeperPool, StartUpRecoveryReleasesEndedHoldersAndMarksWhatItCannotProve) {
  // The child forked second inherits a copy of the first one's write end, so `running` could not
  // see end of file while `ended` is alive. Children therefore have to be ended in the reverse
  // order of their creation, as happens here and in the destructors.
  Child running;
  Child ended;
  const NativeProcessScope ended_scope = ended.scope;
  ended.end();
  // In order: a holder still running, a holder that has ended, a claim of an earlier owner epoch,
  // a start that never bound custody, and a plain reservation of the current owner.
  const std::vector<ResourceClaim> claims = {
      holding(reserved('1'), Lifecycle::Active, &running.scope),
      holding(reserved('2'), Lifecycle::Active, &ended_scope),
      holding(reserved('3', digest_of('9')), Lifecycle::Reserved, nullptr),
      holding(reserved('4'), Lifecycle::Starting, nullptr),
      holding(reserved('5'), Lifecycle::Reserved, nullptr),
  };
  NativePoolKeeper keeper = load(claims);
  KeeperError error{};
  EXPECT_EQ(keeper.recover_known_scopes(NOW, error), 1u);
  // No lifecycle means that the claim has left the live map. Only '2' does, which is the 1 counted
  // above; the two marked claims stay live and keep holding their resources.
  const std::vector<std::pair<char, std::optional<Lifecycle>>> expected = {
      {'1', Lifecycle::Active},           {'2', std::nullopt},
      {'3', Lifecycle::RecoveryRequired}, {'4', Lifecycle::RecoveryRequired},
      {'5', Lifecycle::Reserved},
  };
  for (const auto& [id, lifecycle] : expected) {
    SCOPED_TRACE(id);
    const auto held = keeper.claims().find(digest_of(id));
    ASSERT_EQ(held != keeper.claims().end(), lifecycle.has_value());
    if (lifecycle) {
      EXPECT_EQ(held->second.lifecycle, *lifecycle);
    }
  }
  EXPECT_EQ((*keeper.claim(digest_of('2'), error))->lifecycle, Lifecycle::Released);
  // Nothing more is provable: a second pass changes nothing.
  EXPECT_EQ(keeper.recover_known_scopes(NOW, error), 0u);
}

TEST_F(KeeperPool, PreferencesAndLocalizeJobsFollowTheirRules) {
  ResourceClaim job = reserved('1');
  job.request.localize_job_sha256 = digest_of('7');
  NativePoolKeeper keeper = load({job});
  KeeperError error{};
  // The generation given is the current one, so the refusal comes from the limits: 4097 threads is
  // more than the keeper accepts.
  EXPECT_FALSE(keeper.update_preferences(
      0, {.gpu_enabled = false, .maximum_cpu_threads = 4097, .maximum_ram_bytes = {}}, error));
  EXPECT_EQ(error, KeeperError::Invalid);
  // Nothing has been updated yet and the generation is still 0, so expecting 1 is a Conflict. The
  // accepted update below moves it from 0 to 1.
  EXPECT_FALSE(keeper.update_preferences(1, {}, error));
  EXPECT_EQ(error, KeeperError::Conflict);
  const std::optional<CommonResourcePreferences> updated = keeper.update_preferences(
      0, {.gpu_enabled = false, .maximum_cpu_threads = 2, .maximum_ram_bytes = {}}, error);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->generation, 1u);
  EXPECT_EQ(keeper.preferences(error), updated);
  // The limits cap what a budget offers.
  const std::optional<PhysicalResources> available =
      keeper.available_except(budget(), 1, std::nullopt, NOW, error);
  ASSERT_TRUE(available);
  EXPECT_EQ(available->cpu_threads, 0u);  // 2 allowed, 4 held
  // After the update, a caller still naming generation 0 has not seen the new limits and is
  // refused.
  EXPECT_FALSE(keeper.available_except(budget(), 0, std::nullopt, NOW, error));
  EXPECT_EQ(error, KeeperError::Conflict);

  // While a live claim carries the job, it does not count as unclaimed. Asking after its release
  // gives Conflict for a job the claim does not carry and RecoveryRequired for the right job that
  // is not released yet.
  EXPECT_EQ(keeper.verify_localize_job_unclaimed(digest_of('7')), KeeperError::RecoveryRequired);
  EXPECT_EQ(keeper.verify_localize_job_released(digest_of('1'), CommonAgentProduct::Quarn,
                                                digest_of('c'), digest_of('6'), NOW),
            KeeperError::Conflict);
  EXPECT_EQ(keeper.verify_localize_job_released(digest_of('1'), CommonAgentProduct::Quarn,
                                                digest_of('c'), digest_of('7'), NOW),
            KeeperError::RecoveryRequired);
  // The claim was never started, so the Reserved proof is enough and needs neither digest nor
  // memory.
  const ReleaseProof proof{
      .kind = ReleaseProof::Kind::Reserved, .custody_sha256 = "", .memory = std::nullopt};
  ASSERT_TRUE(keeper.release(digest_of('1'), 1, proof, NOW, error));
  EXPECT_EQ(keeper.verify_localize_job_unclaimed(digest_of('7')), std::nullopt);
  EXPECT_EQ(keeper.verify_localize_job_released(digest_of('1'), CommonAgentProduct::Quarn,
                                                digest_of('c'), digest_of('7'), NOW),
            std::nullopt);
}

TEST_F(KeeperPool, AFullBankIsCarriedOnByACheckpoint) {
  KeeperError error{};
  // A bank that has just been created holds only its opening record, so its size is the fixed part
  // of the capacity worked out below.
  const std::uint64_t genesis = base::stat_fd(base::open_file(paths_.bank0, O_RDONLY).get()).size;
  const std::uint64_t frame =
      journal::encode(Event::checkpoint_claim(reserved('1')), Tip{}, error)->frame.size();
  // Room for the two claims and one change: the second change starts a checkpoint.
  NativePoolKeeper keeper = load({reserved('1'), reserved('2')}, genesis + 3 * frame + 200);
  ASSERT_TRUE(keeper.begin_execution(digest_of('1'), 1, budget(), 0, NOW, error));
  EXPECT_EQ(keeper.journal().anchor().bank, 0);
  ASSERT_TRUE(keeper.begin_execution(digest_of('2'), 1, budget(), 0, NOW, error))
      << debug_name(error);
  // The second change no longer fits, so it is carried by a checkpoint and the anchor moves from
  // bank 0 to bank 1. The caller sees an ordinary success.
  EXPECT_EQ(keeper.journal().anchor().bank, 1);
  const ReleaseProof failed_start{
      .kind = ReleaseProof::Kind::StartFailed, .custody_sha256 = "", .memory = std::nullopt};
  for (const char id : {'1', '2'}) {
    ASSERT_TRUE(keeper.release(digest_of(id), 2, failed_start, NOW, error)) << debug_name(error);
  }
  EXPECT_TRUE(keeper.claims().empty());
  // Both releases can still be looked up although the live map is empty.
  for (const char id : {'1', '2'}) {
    EXPECT_EQ((*keeper.claim(digest_of(id), error))->lifecycle, Lifecycle::Released);
  }
  // Opened with the same capacity as before, the journal must give back the same header and no
  // live claims.
  std::optional<journal::Journal> reopened =
      journal::Journal::open(paths_, genesis + 3 * frame + 200, error);
  const std::optional<NativePoolKeeper> reloaded =
      NativePoolKeeper::load(std::move(*reopened), error);
  ASSERT_TRUE(reloaded) << debug_name(error);
  EXPECT_TRUE(reloaded->claims().empty());
  EXPECT_EQ(reloaded->header(), keeper.header());
}

TEST_F(KeeperPool, AnotherOwnerOrAnOpenedUpFileStopsEveryOperation) {
  Child other;
  // The pool now belongs to the child process, so this process is not its owner. Loading still
  // works; it is the operations that check ownership.
  header_.owner.scope = other.scope;
  make_pool("foreign");
  NativePoolKeeper keeper = load({reserved('1')});
  KeeperError error{};
  EXPECT_EQ(keeper.owned(), KeeperError::OwnerChanged);
  EXPECT_FALSE(keeper.begin_execution(digest_of('1'), 1, budget(), 0, NOW, error));
  EXPECT_EQ(error, KeeperError::OwnerChanged);
  EXPECT_TRUE(keeper.preferences(error));  // reading the preferences needs no ownership

  ::chmod(paths_.bank0.c_str(), 0644);
  // Group and others may now read the bank. Every operation verifies the journal again, so even
  // reading the preferences, which worked a moment ago, is refused.
  EXPECT_FALSE(keeper.preferences(error));
  EXPECT_EQ(error, KeeperError::Custody);
  // Callers outside the keeper see this custody failure as a storage error.
  EXPECT_EQ(resource_error(error), ResourceError::Storage);
}

// A retained copy of a claim is matched against the journal by its custody, owner epoch, boot and
// request, while lifecycle and revision may have moved on.
TEST_F(KeeperPool, ARetainedWorkerIsFollowedOnlyWhileItIsTheSameClaim) {
  Child holder;
  const ResourceClaim active = holding(reserved('1'), Lifecycle::Active, &holder.scope);
  NativePoolKeeper keeper = load({active});
  KeeperError error{};
  const ReleaseProof proof{.kind = ReleaseProof::Kind::CustodyDigest,
                           .custody_sha256 = *active.custody_sha256,
                           .memory = std::nullopt};
  ASSERT_TRUE(keeper.release(digest_of('1'), 2, proof, NOW, error));

  using installed_control::NativeInstalledRetainedEnvelope;
  // An envelope without a retained worker is not a failure: the call succeeds and carries no
  // claim.
  EXPECT_FALSE(NativeInstalledRetainedEnvelope{}.worker(keeper, error)->claim);
  // Released with a new revision, it is still the same claim.
  const auto followed =
      NativeInstalledRetainedEnvelope{.retained_worker = active}.worker(keeper, error);
  ASSERT_TRUE(followed && followed->claim);
  // The retained copy still says Active, so the answer comes from the journal and not from the
  // copy.
  EXPECT_EQ(followed->claim->lifecycle, Lifecycle::Released);

  using Edit = std::function<void(ResourceClaim&)>;
  // Each edit changes one part of the claim's identity and leaves the rest matching, so each
  // refusal can be put down to that part alone.
  const std::vector<std::pair<std::string, Edit>> differing = {
      {"no custody scope", [](ResourceClaim& c) { c.custody_scope.reset(); }},
      {"another custody digest", [](ResourceClaim& c) { c.custody_sha256->back() ^= 1; }},
      {"another owner epoch", [](ResourceClaim& c) { c.owner_epoch = digest_of('8'); }},
      {"no boot", [](ResourceClaim& c) { c.boot_sha256.reset(); }},
      {"another request", [](ResourceClaim& c) { c.request.resources.ram_bytes += 1; }},
      {"an unknown reservation",
       [](ResourceClaim& c) { c.request.reservation_id = digest_of('7'); }},
  };
  for (const auto& [name, edit] : differing) {
    SCOPED_TRACE(name);
    ResourceClaim retained = active;
    edit(retained);
    // Reset to a value the call is not expected to give, so that RecoveryRequired left by the
    // previous round cannot pass for this one.
    error = KeeperError::Invalid;
    EXPECT_FALSE(
        NativeInstalledRetainedEnvelope{.retained_worker = retained}.worker(keeper, error));
    EXPECT_EQ(error, KeeperError::RecoveryRequired);
  }
  // Even a matching worker does not make the envelope valid again.
  EXPECT_EQ(NativeInstalledRetainedEnvelope{.retained_worker = active}.revalidate(keeper),
            KeeperError::RecoveryRequired);
  ::chmod(paths_.anchors.c_str(), 0644);
  // With the anchors file opened up the answer becomes Custody, so the journal check comes before
  // the refusal.
  EXPECT_EQ(NativeInstalledRetainedEnvelope{.retained_worker = active}.revalidate(keeper),
            KeeperError::Custody);
}

TEST_F(KeeperPool, EveryCpuEnvelopeMemberOperationRefusesOnceOwnershipPasses) {
  // The body runs in a separate process, whose result comes back as the value checked here.
  EXPECT_TRUE(native_foundation_prelude::testing::in_capturing_process([&] {
    // The child owns a pool of its own.
    header_ = journal::testing::sample_header();
    // The header is sampled again first, so that it names the child as owner. With the parent's
    // header the ownership check would stop each call with OwnerChanged.
    make_pool("child");
    native_foundation_prelude::testing::RuntimeCustody runtime;
    runtime.holds = false;  // what the prelude finds does not change the answer
    const auto prelude = native_foundation_prelude::NativeFoundationPrelude::capture(
        runtime, native_foundation_prelude::testing::running_program(dir_.path()));
    ASSERT_TRUE(prelude);
    const ResourceClaim envelope_claim = reserved('1');
    NativePoolKeeper keeper = load({envelope_claim});
    const cpu_envelope::NativeCpuEnvelope envelope{.claim = envelope_claim, .prelude = *prelude};
    ResourceClaimRequest member = reserved('2').request;
    // The member correctly names the envelope's claim as its parent, so the refusals below do not
    // come from a mismatched parent.
    member.cpu_envelope_parent =
        CpuEnvelopeParent{.reservation_id = digest_of('1'), .programme_sha256 = digest_of('p')};
    EXPECT_EQ(keeper.begin_cpu_member(envelope, member), KeeperError::RecoveryRequired);
    EXPECT_EQ(keeper.reserve_cpu_member(envelope, member), KeeperError::RecoveryRequired);
    EXPECT_EQ(keeper.cpu_member_execution_permitted(envelope, member),
              KeeperError::RecoveryRequired);
    // Capturing an installed envelope refuses with the same error, without any keeper taking part.
    EXPECT_EQ(cpu_envelope::NativeInstalledCpuEnvelope::capture(*prelude, envelope_claim),
              KeeperError::RecoveryRequired);
    ::chmod(paths_.extra.c_str(), 0640);
    // A journal file with loosened permissions is reported first: the ownership check runs before
    // the fixed refusal, so Custody replaces RecoveryRequired.
    EXPECT_EQ(keeper.begin_cpu_member(envelope, member), KeeperError::Custody);
  }));
}

}  // namespace
}  // namespace vellox_razod_agent::physical_resources::native_keeper
