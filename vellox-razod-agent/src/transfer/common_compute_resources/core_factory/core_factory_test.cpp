/*
 * Checks the factory custody against real activated SQL pools, on which the owner hands out no
 * custody, so custodies are built directly through a friend to reach their checks. Pure helpers
 * come first, then the openers, then the refusal codes, and last the SQLite set-up, the projection
 * row and the repository interface. Many cases turn on which refusal comes first, so the expected
 * code shows how far a check got. EXPECT_FALSE on a Result means success, because a Result is
 * empty when nothing was refused.
 */
#include "vellox-razod-agent/src/transfer/common_compute_resources/core_factory/core_factory.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/existing_resources/admitted_bootstrap/native_core.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/testing/staging_custody.hpp"

namespace vellox_razod_agent::common_compute_resources::core_factory {

// Reaches the private constructor through friendship, which std::make_unique could not do, hence
// the plain new. No gate is asked on the way, so a custody can exist here on a pool that would
// refuse it.
struct FactoryCustodyUnderTest {
  static std::unique_ptr<NativeCoreFactoryCustody> make(const CommonComputeResourceOwner& owner,
                                                        std::uint8_t kind,
                                                        std::filesystem::path path) {
    return std::unique_ptr<NativeCoreFactoryCustody>(
        new NativeCoreFactoryCustody(owner, kind, std::move(path)));
  }
};

namespace {

using platform_contract::native_core::AsyncRuntimeScope;

// An activated common state in its own temporary directory. The directory is declared first, so it
// is destroyed last and outlives the state that uses it. owner() needs the activation to have
// succeeded.
struct Owned {
  base::testing::TempDir dir;
  std::optional<ActivatedCommonState> state;
  explicit Owned(RuntimeCustody custody = nullptr) {
    ActivationFailure failure;
    state = activate_common_state(dir.path(), testing::fixed_seams(), std::move(custody),
                                  std::nullopt, failure);
  }
  CommonComputeResourceOwner& owner() { return state->owner; }
};

// Lets the tests spell out the hashed text by hand, so a change of domain string, field order or
// separator in the contexts shows as a mismatch.
std::string hex_of(std::string_view text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(FactoryCustodyPaths, ComparedComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Only spelling counts: "/s/x/../agent-state.db" names the same file as its shorter form, yet
  // has two more components and so differs. A leading "." is kept, which makes "./s" unequal to
  // "s".
  const Case cases[] = {
      {"/s/agent-state.db", "/s/agent-state.db", true},
      {"/s/dir", "/s/dir/", true},
      {"/s/./agent-state.db", "/s/agent-state.db", true},
      {"/s//agent-state.db", "/s/agent-state.db", true},
      {"/s/x/../agent-state.db", "/s/agent-state.db", false},
      {"s/agent-state.db", "/s/agent-state.db", false},
      {"./s", "s", false},
      {"/s/agent-state.db", "/s/agent-state.sqlite", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    // Asked in both directions, because equality must not depend on which path the custody holds.
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
}

TEST(FactoryCustodyContexts, DigestsBindTheOwnerAndTheStore) {
  const std::string owner(64, 'a');
  EXPECT_EQ(coverage_context(owner, "phase-1"),
            hex_of("native-coverage-store-phase-v1\n" + owner + "\nphase-1"));
  // The length is given because a plain C string would end at the embedded NUL. 14 counts seven
  // characters of JSON, the newline, the NUL, the four letters of "tail" and the literal's own
  // terminator.
  const std::string document("{\"k\":1}\n\0tail", 14);  // document bytes go in unchanged
  EXPECT_EQ(repository_context(owner, document),
            hex_of("native-repository-documents-v1\n" + owner + "\n" + document));
  EXPECT_NE(coverage_context(owner, "x"), coverage_context(std::string(64, 'b'), "x"));
}

TEST(FactoryCustodyOwner, TheSqlPoolGivesNoCustody) {
  Owned owned;
  bool holds = true;
  Owned lost([&] { return holds; });
  // Switched off only after activation, so the owner exists but has lost its runtime custody. The
  // lambda holds a reference, and the flag is declared before the owner that asks it.
  holds = false;
  std::unique_ptr<NativeCoreFactoryCustody> custody;
  for (const std::uint8_t kind : {STATE_REPOSITORY, COVERAGE_AUTHORIZATIONS, COMPUTE_JOURNAL}) {
    // Success with an empty pointer is the signal to open the ordinary way; the lost owner below
    // also leaves the pointer empty, so only the Result tells the two apart.
    EXPECT_FALSE(core_factory_custody(owned.owner(), kind, owned.dir.path() / "store", custody));
    EXPECT_FALSE(custody);
    EXPECT_EQ(core_factory_custody(lost.owner(), kind, lost.dir.path() / "store", custody),
              ResourceError::RecoveryRequired);
    EXPECT_FALSE(custody);
  }
}

TEST(ResourceOwner, OpensTheDownloadRepositoryTheOrdinaryWay) {
  Owned a;
  const std::filesystem::path path = a.dir.path() / "state-v1" / "agent-state.db";
  repository::SqliteStateRepository opened = open_core_repository(a.owner(), path);
  EXPECT_TRUE(opened.list().empty());
  // No custody on the opened repository shows that the ordinary branch was taken.
  EXPECT_FALSE(opened.native_custody());
  // An owner whose pool another run took over opens nothing.
  ActivationFailure failure;
  std::optional<ActivatedCommonState> next =
      activate_common_state(a.dir.path(), testing::fixed_seams(), nullptr, std::nullopt, failure);
  ASSERT_TRUE(next);
  try {
    open_core_repository(a.owner(), path);
    // Without this line a call that failed to throw would let the test pass unnoticed.
    ADD_FAILURE() << "a replaced owner opened the repository";
  } catch (const repository::RepositoryFailure& failure) {
    EXPECT_EQ(failure.error(), repository::RepositoryError::Storage);
  }
  // The same path opens under the new owner, so the refusal above came from the replaced owner and
  // not from the file.
  EXPECT_TRUE(open_core_repository(next->owner, path).list().empty());
}

// The staging stores' questions: on the SQL pool no custody permits origin staging or public work,
// and custodies are one binding exactly when they share the owner.
TEST(FactoryCustodyStaging, TheSqlPoolPermitsNoStagingWork) {
  Owned owned;
  Owned other;
  const std::filesystem::path root = owned.dir.path();
  auto custody = FactoryCustodyUnderTest::make(owned.owner(), STAGING_AREAS, root);
  const auto command =
      state::PullCommand::huggingface("org/model", "main", state::Mode::Auto, state::Target::Model);
  const auto [plan, origin] = state::testing::test_plans(command);
  const auto memory =
      origin_transfer::testing::public_memory(owned.owner(), command, plan, origin).memory;
  EXPECT_TRUE(memory->belongs_to_owner(owned.owner()));
  // Ownership is shown to hold first, so the false answer for public work on the next line must
  // come from the pool gate.
  EXPECT_TRUE(custody->owns_public_memory(*memory));
  EXPECT_FALSE(custody->origin_staging_public_work(*memory));
  EXPECT_FALSE(custody->revalidate_origin_staging());
  EXPECT_FALSE(custody->permits_origin_staging(root));
  // Kind 0 against a staging custody still matches, as only the owner is compared. The next line
  // keeps kind and root the same and changes the owner, which breaks the match.
  EXPECT_TRUE(custody->same_binding(*FactoryCustodyUnderTest::make(owned.owner(), 0, root)));
  EXPECT_FALSE(custody->same_binding(*FactoryCustodyUnderTest::make(other.owner(), 4, root)));
  // Nor is a root held under it.
  EXPECT_THROW(origin_transfer::NativeOriginStaging::create(std::move(custody), root),
               origin_transfer::OriginStagingFailure);
}

TEST(FactoryCustodyChecks, EveryCheckRefusesWithItsCode) {
  Owned owned;
  const std::filesystem::path path = owned.dir.path() / "agent-state.db";
  const std::filesystem::path other = owned.dir.path() / "elsewhere.db";
  ResourceError reserve_error{};
  // A real lease of 1 MiB from the same owner, kept for the acceptance checks at the end, where a
  // foreign or invalid lease would be refused for another reason.
  const std::shared_ptr<CommonComputeMemoryLease> lease = owned.owner().reserve_in_process_memory(
      physical_resources::CommonAgentProduct::Ai, std::string(64, 'c'), 1048576, reserve_error);
  ASSERT_TRUE(lease);
  using Check = std::function<Result(const NativeCoreFactoryCustody&)>;
  struct Case {
    const char* name;
    std::uint8_t kind;
    Check check;
    Result expected;
  };
  // Turns a reservation into a Result so that it fits the table: a lease gives an empty Result,
  // and null gives the code left in error.
  const auto memory = [](const auto& reserve) {  // the reservation's refusal, if any
    ResourceError error{};
    return reserve(error) ? Result() : Result(error);
  };
  // The codes tell which step answered. The path with an extra "." gets RecoveryRequired and not
  // Invalid, so it passed the path comparison and stopped at the pool gate. The model store at its
  // own path gets Invalid, because the resume permission is asked before that gate.
  const Case cases[] = {
      {"revalidate for another kind", 0, [](auto& c) { return c.revalidate(2); },
       ResourceError::Invalid},
      {"revalidate on the SQL pool", 0, [](auto& c) { return c.revalidate(0); },
       ResourceError::RecoveryRequired},
      {"before_open elsewhere", 0, [&](auto& c) { return c.before_open(0, other); },
       ResourceError::Invalid},
      {"before_open spelt with a trailing dot component", 0,
       [&](auto& c) { return c.before_open(0, path.parent_path() / "." / "agent-state.db"); },
       ResourceError::RecoveryRequired},
      {"before_open inside an asynchronous runtime", 0,
       [&](auto& c) {
         // Marks the thread as inside an async runtime only until the lambda returns, so the cases
         // after it run outside one.
         AsyncRuntimeScope scope;
         return c.before_open(0, path);
       },
       ResourceError::RecoveryRequired},
      {"coverage memory", 2,
       [&](auto& c) {
         return memory([&](ResourceError& e) { return c.coverage_memory("phase", 1024, e); });
       },
       ResourceError::RecoveryRequired},
      {"coverage memory from another kind's custody", 0,
       [&](auto& c) {
         return memory([&](ResourceError& e) { return c.coverage_memory("phase", 1024, e); });
       },
       ResourceError::Invalid},
      {"repository memory", 0,
       [&](auto& c) {
         return memory([&](ResourceError& e) { return c.repository_memory("{}", 1024, e); });
       },
       ResourceError::RecoveryRequired},
      {"repository work", 0, [](auto& c) { return c.repository_work_permitted(); },
       ResourceError::RecoveryRequired},
      {"model store elsewhere", 5, [&](auto& c) { return c.model_store_permitted(other); },
       ResourceError::Invalid},
      {"model store without the installed permission", 5,
       [&](auto& c) { return c.model_store_permitted(path); }, ResourceError::Invalid},
      {"origin staging elsewhere", 4, [&](auto& c) { return c.origin_staging_permitted(other); },
       ResourceError::Invalid},
      {"origin staging", 4, [&](auto& c) { return c.origin_staging_permitted(path); },
       ResourceError::RecoveryRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh custody for each row, since the kind differs while the owner and path stay the same.
    auto custody = FactoryCustodyUnderTest::make(owned.owner(), c.kind, path);
    EXPECT_EQ(c.check(*custody), c.expected);
  }
  // The owner's own lease is still refused: acceptance needs the custody's gate first.
  EXPECT_TRUE(lease->currently_permitted_for_work());
  EXPECT_FALSE(
      FactoryCustodyUnderTest::make(owned.owner(), 2, path)->accepts_coverage_memory(*lease));
  EXPECT_FALSE(
      FactoryCustodyUnderTest::make(owned.owner(), 5, path)->model_store_accepts_memory(*lease));
}

TEST(FactoryCustodyConnections, RefusedBeforeTheConnectionIsTouched) {
  Owned owned;
  bool holds = true;
  Owned lost([&] { return holds; });
  holds = false;
  const std::filesystem::path path = owned.dir.path() / "journal.sqlite";
  auto connection = base::sqlite::Connection::open(path);
  // Creating a table in WAL mode leaves a live log beside the database. configure would answer
  // Storage there, so another code shows that a gate refused before it was reached.
  connection.execute_script("PRAGMA journal_mode=WAL; CREATE TABLE t(x);");
  const auto mode = [&] {
    return connection.query_one("PRAGMA journal_mode")->operator[](0).text();
  };

  auto journal = FactoryCustodyUnderTest::make(owned.owner(), COMPUTE_JOURNAL, path);
  EXPECT_EQ(journal->configure_requester_connection(connection), ResourceError::RecoveryRequired);
  // The journal custody has the wrong kind for the common projection, which gives Invalid; the
  // custody of the right kind below gets as far as the pool gate.
  EXPECT_EQ(journal->verify_common_projection(connection), ResourceError::Invalid);
  auto common = FactoryCustodyUnderTest::make(owned.owner(), COMMON_STATE, path);
  EXPECT_EQ(common->verify_common_projection(connection), ResourceError::RecoveryRequired);
  // Without an installed programme the control connection is left as it is.
  EXPECT_FALSE(journal->configure_installed_control_connection(connection));
  EXPECT_EQ(mode(), "wal");
  // This owner cannot say whether a programme is installed. Its error has to come through, since
  // taking it as "not installed" would report success.
  auto unbound = FactoryCustodyUnderTest::make(lost.owner(), COMPUTE_JOURNAL, path);
  EXPECT_EQ(unbound->configure_installed_control_connection(connection),
            ResourceError::RecoveryRequired);
  EXPECT_EQ(mode(), "wal");
}

TEST(FactorySqliteSetup, RefusesBesideALogAndOtherwiseSetsTheStoreUp) {
  base::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "store.sqlite";
  {
    // Made and closed in its own scope, so the database file exists before the connection under
    // test opens it.
    auto connection = base::sqlite::Connection::open(path);
    connection.execute_script("CREATE TABLE t(x);");
  }
  auto connection = base::sqlite::Connection::open(path);
  const auto pragma = [&](const char* sql) { return (*connection.query_one(sql))[0]; };
  // Each file is tried alone and removed again, so the second round proves the "-shm" check by
  // itself and the set-up after the loop finds neither file.
  for (const char* beside : {"-wal", "-shm"}) {
    SCOPED_TRACE(beside);
    std::filesystem::path log = path;
    log += beside;
    const std::vector<std::uint8_t> byte{0x78};
    base::atomic_write_file(log, byte);
    EXPECT_EQ(sqlite::configure(path, connection), ResourceError::Storage);
    // -2048 is the value configure sets, so a different one shows that its first script did not
    // run.
    EXPECT_NE(pragma("PRAGMA cache_size").integer(), -2048);  // untouched
    base::remove_file(log);
  }
  EXPECT_FALSE(sqlite::configure(path, connection));
  EXPECT_EQ(pragma("PRAGMA cache_size").integer(), -2048);
  // 2 is SQLite's number for FULL. The normal locking mode checked below shows that the exclusive
  // mode used during set-up does not stay on.
  EXPECT_EQ(pragma("PRAGMA synchronous").integer(), 2);
  EXPECT_EQ(pragma("PRAGMA journal_mode").text(), "delete");
  EXPECT_EQ(pragma("PRAGMA locking_mode").text(), "normal");
}

TEST(FactoryProjection, TheRowMustCarryTheBoundDigestAndEpoch) {
  base::testing::TempDir dir;
  auto connection = base::sqlite::Connection::open(dir.path() / "state.sqlite");
  const std::string pool(64, 'p');
  const std::string epoch(64, 'e');
  EXPECT_EQ(projection_matches(connection, pool, epoch), ResourceError::Storage);  // no table
  // The two value columns have no declared type, so the bound strings are stored as text, which
  // projection_matches insists on.
  connection.execute_script(
      "CREATE TABLE vx_native_pool_projection(singleton INTEGER, pool_sha256, owner_epoch);");
  // The values are right but the singleton is 2, so the query finds no row. That is Storage, as
  // with the missing table, and not RecoveryRequired.
  connection.execute("INSERT INTO vx_native_pool_projection VALUES(2,?,?)", {pool, epoch});
  EXPECT_EQ(projection_matches(connection, pool, epoch), ResourceError::Storage);  // no row 1
  connection.execute("INSERT INTO vx_native_pool_projection VALUES(1,?,?)", {pool, epoch});
  connection.commit();
  EXPECT_FALSE(projection_matches(connection, pool, epoch));
  // One value is changed at a time, here the digest and next the epoch, so each comparison is
  // shown to refuse alone.
  EXPECT_EQ(projection_matches(connection, std::string(64, 'q'), epoch),
            ResourceError::RecoveryRequired);
  EXPECT_EQ(projection_matches(connection, pool, std::string(64, 'f')),
            ResourceError::RecoveryRequired);
}

// The repository is opened under the custody itself; on the SQL pool every answer refuses, so a
// repository handed one is never opened.
TEST(FactoryCustodyRepository, EveryAnswerRefusesOnTheSqlPool) {
  Owned owned;
  const std::filesystem::path db = owned.dir.path() / "state-v1" / "agent-state.db";
  std::shared_ptr<NativeCoreFactoryCustody> custody =
      FactoryCustodyUnderTest::make(owned.owner(), STATE_REPOSITORY, db);
  // Asked through the base class, as the repository does, so the overrides are tested and not the
  // custody's own Result methods.
  const repository::RepositoryCustody& asked = *custody;
  EXPECT_EQ(asked.repository_path(), db);
  EXPECT_FALSE(asked.revalidate_repository());
  EXPECT_FALSE(asked.before_open_repository(db));
  // Compared with false instead of tested for truth: an empty optional would fail here, so the SQL
  // pool is shown to give a definite answer.
  EXPECT_EQ(asked.installed_programme(), false);
  EXPECT_FALSE(asked.documents_permitted());
  EXPECT_FALSE(asked.document_memory(std::string(32, '1'), 1024));
  EXPECT_FALSE(asked.control_memory(31391744));
  EXPECT_FALSE(asked.control_custody());
  try {
    repository::SqliteStateRepository::open_native(db, custody);
    ADD_FAILURE() << "a refusing custody opened the repository";
  } catch (const repository::RepositoryFailure& failure) {
    // A refusing custody handed straight to open_native gives UnsafePath, unlike the Storage that
    // open_core_repository reports when the owner itself refuses.
    EXPECT_EQ(failure.error(), repository::RepositoryError::UnsafePath);
  }
  EXPECT_FALSE(std::filesystem::exists(db));  // refused before the file was made
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_resources::core_factory
