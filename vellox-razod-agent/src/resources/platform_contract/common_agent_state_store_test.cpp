/*
 * Runs the state store against real SQLite files in temporary directories, with the current time
 * passed in as a number so that expiry edges need no waiting. One fixture opens a new database; a
 * second builds on it with an activated owner epoch and a budget from which the claim tests
 * reserve. Calls within a test share one store and depend on their order, so the revisions,
 * generations and times named later follow from earlier calls. Some tests also go past the store
 * through its raw connection, to read what was written or to plant rows that a read must refuse.
 */
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::platform_contract {
namespace {

namespace fs = std::filesystem;
using Kind = CommonAgentStateError::Kind;
using physical_resources::ResourceClaimRequest;
using physical_resources::ResourceError;
using physical_resources::ResourceLifecycle;
using physical_resources::ResourceReleaseProof;
using resource_preferences::CommonResourcePreferencesError;
using resource_preferences::CommonResourcePreferencesUpdate;

// Base for the times in these tests. Limits are written as offsets from it, so NOW + 60 is a
// lease's end and NOW + 59 its last live second.
constexpr std::uint64_t NOW = 1'800'000'000;

// Builds a 64-character string such as "aaaa...a", the length of a SHA-256 digest in hex, which
// also serves as session, nonce, epoch and reservation id. An upper-case letter gives the right
// length in a form the store refuses.
std::string hex(char c) { return std::string(64, c); }

// Members are destroyed in reverse order, so the connection closes before its directory is
// removed; `path` is also built from `dir`, which must therefore come first. The constructor
// asserts nothing: after a failed open, `store` is null.
struct Store {
  base::testing::TempDir dir;
  fs::path path = dir.path() / "state-v1" / "common-agent-state.sqlite";
  std::unique_ptr<CommonAgentStateStore> store;
  Store() {
    CommonAgentStateError error(Kind::Storage);
    store = CommonAgentStateStore::open(path, error);
  }
};

// Opens a path that must be refused and hands back the reason. If the open succeeded after all,
// the starting value Storage would come back, which no caller here expects, so the comparison
// fails as well.
CommonAgentStateError open_error(const fs::path& path) {
  CommonAgentStateError error(Kind::Storage);
  const auto store = CommonAgentStateStore::open(path, error);
  EXPECT_FALSE(store);
  return error;
}

TEST(CommonAgentStateStore, OpensAPrivateDatabaseAtSchemaSix) {
  base::testing::TempDir dir;
  // With no umask, the modes checked below can come only from what the store asks for. Under a
  // umask of 077 even a plain create would give private modes. The umask belongs to the whole
  // process, so it is put back before the first assertion can leave the test.
  const mode_t previous = ::umask(0);
  CommonAgentStateError error(Kind::Storage);
  const fs::path path = dir.path() / "state-v1" / "common-agent-state.sqlite";
  auto store = CommonAgentStateStore::open(path, error);
  ::umask(previous);
  ASSERT_TRUE(store) << error.debug_name();
  struct stat status {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &status), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  auto& db = store->connection();
  EXPECT_EQ(db.query_one("PRAGMA user_version")->operator[](0).integer(), 6);
  // "delete" is SQLite's name for its default rollback-journal mode, where the journal file is
  // removed at commit.
  EXPECT_EQ(db.query_one("PRAGMA journal_mode")->operator[](0).text(), "delete");
  const auto meta = db.query_one("SELECT component_version,schema_version FROM common_agent_meta");
  EXPECT_EQ((*meta)[0].text(), "1.1.0");
  EXPECT_EQ((*meta)[1].integer(), 6);
  CommonResourcePreferencesError preferences_error{};
  // A new database already has its preferences row, at generation 0 with default limits, so a
  // first reader gets a record and not an error.
  const auto preferences = store->resource_preferences(preferences_error);
  ASSERT_TRUE(preferences);
  EXPECT_EQ(preferences->generation, 0u);
  EXPECT_EQ(preferences->limits, resource_preferences::CommonResourceLimits{});
  // Closes the connection first, so that the second open meets a finished schema 6 file that
  // nobody else holds.
  store.reset();
  // Opening again changes nothing.
  ASSERT_TRUE(CommonAgentStateStore::open(path, error));
}

TEST(CommonAgentStateStore, RefusesUnsafeOrForeignState) {
  // `arrange` prepares the surroundings of a database path that does not exist yet, and `expected`
  // is the refusal that open must then give.
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> arrange;
    Kind expected;
  };
  // Leaves a valid, closed schema 6 database for a case to spoil. The store lives only within the
  // assertion, so its connection is gone before the case changes the file.
  const auto make_db = [](const fs::path& db) {
    CommonAgentStateError error(Kind::Storage);
    ASSERT_TRUE(CommonAgentStateStore::open(db, error));
  };
  const std::vector<Case> cases = {
      {"native-pool directory",
       [](const fs::path& db) { fs::create_directories(db.parent_path() / "native-pool"); },
       Kind::InvalidTransition},
      {"native-pool dangling link",
       [](const fs::path& db) {
         fs::create_directories(db.parent_path());
         // The link's target does not exist, so a test that follows links would report no entry
         // here. The refusal depends on looking at the directory entry itself.
         fs::create_symlink("nowhere", db.parent_path() / "native-pool");
       },
       Kind::InvalidTransition},
      {"future schema",
       [&](const fs::path& db) {
         make_db(db);
         auto c = base::sqlite::Connection::open(db);
         // One above STATE_SCHEMA, as a newer program would leave it. Opening must refuse the file
         // and not treat it as something to migrate.
         c.execute_script("PRAGMA user_version=7;");
       },
       Kind::FutureSchema},
      {"frozen by the native pool",
       [&](const fs::path& db) {
         make_db(db);
         auto c = base::sqlite::Connection::open(db);
         // The table's name alone is enough to turn the open away; it has no rows and its column
         // means nothing.
         c.execute_script("CREATE TABLE VX_NATIVE_POOL_projection(x);");
       },
       Kind::InvalidTransition},
      {"database is a link",
       [&](const fs::path& db) {
         // The link points to a complete, private database in the same directory, so what remains
         // to refuse is the link itself.
         const fs::path real = db.parent_path() / "real.sqlite";
         make_db(real);
         fs::create_symlink(real, db);
       },
       Kind::UnsafePath},
      {"two hard links",
       [&](const fs::path& db) {
         make_db(db);
         // Raises the file's link count to 2. The content could then be reached under a name that
         // the path checks never see.
         fs::create_hard_link(db, db.parent_path() / "second");
       },
       Kind::UnsafePath},
      {"readable by others",
       [&](const fs::path& db) {
         make_db(db);
         // Adds read permission for group and others to a file that was created with 0600.
         fs::permissions(db, fs::perms(0644));
       },
       Kind::UnsafePath},
      {"directory open to others",
       [](const fs::path& db) {
         fs::create_directories(db.parent_path());
         fs::permissions(db.parent_path(), fs::perms(0755));
       },
       Kind::UnsafePath},
  };
  // Each case gets its own directory, so nothing that one case arranges can cause the refusal seen
  // in the next.
  for (const Case& c : cases) {
    base::testing::TempDir dir;
    const fs::path db = dir.path() / "state-v1" / "common-agent-state.sqlite";
    c.arrange(db);
    EXPECT_EQ(open_error(db), CommonAgentStateError(c.expected)) << c.name;
  }
  // The refused open must leave the directory's mode alone. It is still 0755 afterwards, not
  // quietly narrowed to 0700.
  base::testing::TempDir dir;
  fs::create_directories(dir.path() / "state-v1");
  fs::permissions(dir.path() / "state-v1", fs::perms(0755));
  open_error(dir.path() / "state-v1" / "db");
  EXPECT_EQ(fs::status(dir.path() / "state-v1").permissions(), fs::perms(0755));
  // A relative path is refused outright, since what it names would depend on the working
  // directory.
  EXPECT_EQ(open_error("common-agent-state.sqlite"), CommonAgentStateError(Kind::UnsafePath));
}

TEST(CommonAgentStateStore, AResourceConnectionNoticesAReplacedFile) {
  Store s;
  ASSERT_TRUE(s.store);
  CommonAgentStateError error(Kind::Storage);
  auto second = CommonAgentStateStore::open_existing_resource_connection(s.path, error);
  ASSERT_TRUE(second) << error.debug_name();
  // These checks return an optional error, so false here means that the state was accepted.
  EXPECT_FALSE(second->verify_existing_resource_state());
  // The file is untouched at this point. The refusal concerns the connection, which came from
  // `open` and not from `open_existing_resource_connection`.
  EXPECT_EQ(s.store->verify_existing_resource_state(), CommonAgentStateError(Kind::UnsafePath));
  // After the rename, the second connection still holds the old file open. The copy has the same
  // bytes at the same path but is a different inode, so only a comparison of file identity can
  // tell them apart.
  fs::rename(s.path, s.path.string() + ".moved");
  fs::copy_file(s.path.string() + ".moved", s.path);
  // Gives the copy the private mode, so that a wrong mode cannot be what causes the refusal below.
  fs::permissions(s.path, fs::perms(0600));
  EXPECT_EQ(second->verify_existing_resource_state(), CommonAgentStateError(Kind::UnsafePath));
  // A write through the stale connection is refused too, and the custody failure reaches claim
  // callers as Storage. Otherwise the owner row would go into a file that the path no longer
  // names.
  EXPECT_EQ(second->activate_resource_owner(hex('1'), std::nullopt, NOW), ResourceError::Storage);
}

TEST(CommonAgentStateStore, LeasesFollowTheirLatestSession) {
  Store s;
  CommonAgentStateError error(Kind::Storage);
  EXPECT_FALSE(
      s.store->record_owner_lease(CommonAgentProduct::Ai, std::string(64, 'A'), NOW, error));
  EXPECT_EQ(error, CommonAgentStateError(Kind::InvalidSession));
  // Both ends of the refused range: zero, and 2^53 = 9007199254740992. The largest integer below
  // which a double, and so many JSON readers, holds every integer exactly is 2^53 - 1.
  for (const std::uint64_t expiry : {std::uint64_t{0}, std::uint64_t{1} << 53}) {
    EXPECT_FALSE(s.store->record_owner_lease(CommonAgentProduct::Ai, hex('a'), expiry, error));
    EXPECT_EQ(error, CommonAgentStateError(Kind::InvalidLease));
  }
  const auto first = s.store->record_owner_lease(CommonAgentProduct::Ai, hex('a'), NOW + 60, error);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(first->state_prefix, "products/ai/v1");
  // Pins the exact text: keys in alphabetical order and no spaces. The member session is not part
  // of it, so a snapshot does not reveal who holds the lease.
  EXPECT_EQ(base::write_json(first->to_json()),
            "{\"adapter_version\":1,\"audience\":\"vellox-ai\",\"authority_domain\":"
            "\"vellox-ai-adapter-authority-v1\",\"expires_unix\":1800000060,\"format\":"
            "\"vellox-common-agent-product-lease\",\"generation\":1,\"product\":\"ai\","
            "\"state_prefix\":\"products/ai/v1\",\"version\":1}");
  // A new session takes the lease over without waiting for the old one to expire. The expiry is
  // the same as before, so the generation, now 2, is what sets the two snapshots apart.
  const auto second =
      s.store->record_owner_lease(CommonAgentProduct::Ai, hex('b'), NOW + 60, error);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);
  EXPECT_NE(*first, *second);
  // Session a is displaced at once although its own expiry is still 60 seconds away. Session b is
  // authorized for the product it leased and not for the other one.
  EXPECT_EQ(s.store->session_authorized(CommonAgentProduct::Ai, hex('a'), NOW, error), false);
  EXPECT_EQ(s.store->session_authorized(CommonAgentProduct::Ai, hex('b'), NOW, error), true);
  EXPECT_EQ(s.store->session_authorized(CommonAgentProduct::Quarn, hex('b'), NOW, error), false);
  StateError read_error;
  // The expiry second itself is already outside the lease: NOW + 59 finds it and NOW + 60 does
  // not. An expired lease is an ordinary empty answer, so `read_error` stays unset.
  EXPECT_TRUE(s.store->lease(CommonAgentProduct::Ai, NOW + 59, read_error));
  EXPECT_FALSE(s.store->lease(CommonAgentProduct::Ai, NOW + 60, read_error));
  EXPECT_FALSE(read_error);
  // Only the session that holds the lease may drop it. Without this rule a late detach from the
  // displaced session a would end the lease of its successor.
  EXPECT_EQ(s.store->detach(CommonAgentProduct::Ai, hex('a'), NOW),
            CommonAgentStateError(Kind::Unauthorized));
  EXPECT_FALSE(s.store->detach(CommonAgentProduct::Ai, hex('b'), NOW));
  EXPECT_FALSE(s.store->lease(CommonAgentProduct::Ai, NOW, read_error));
  // 2^63 does not fit SQLite's signed 64-bit integer. It is reported as a Clock error, so a caller
  // can tell an unusable time from a missing lease.
  EXPECT_FALSE(s.store->lease(CommonAgentProduct::Ai, std::uint64_t{1} << 63, read_error));
  EXPECT_EQ(read_error, CommonAgentStateError(Kind::Clock));
}

// Builds a request whose authority and operation agree on product, audience, domain, authority id
// and revision. The authority runs from NOW - 3600 to NOW + 3600, and the caller chooses the
// operation's window. The default nonce is the same on each call, so a second acceptance in one
// store needs another nonce.
ProductOperationAuthorizationRequest operation(std::uint64_t issued, std::uint64_t expires,
                                               std::string nonce = hex('7')) {
  const ProductAdapterContract contract =
      ProductAdapterContract::canonical(CommonAgentProduct::Quarn);
  ProductOperationAuthorizationRequest request;
  request.format = "vellox-common-agent-operation-request";
  request.version = 1;
  request.authority = {.adapter_version = 1,
                       .audience = contract.audience,
                       .authority_domain = contract.authority_domain,
                       .authority_id = "authority-1",
                       .expires_unix = NOW + 3600,
                       .format = "vellox-common-agent-product-authority",
                       .issued_unix = NOW - 3600,
                       .product = CommonAgentProduct::Quarn,
                       .revision_id = "revision-1",
                       .version = 1};
  request.operation = {.adapter_version = 1,
                       .audience = contract.audience,
                       .authority_domain = contract.authority_domain,
                       .authority_id = "authority-1",
                       .expires_unix = expires,
                       .format = "vellox-common-agent-operation",
                       .issued_unix = issued,
                       .nonce = std::move(nonce),
                       .operation_schema = "quarn.localize.pipeline.v1",
                       .product = CommonAgentProduct::Quarn,
                       .revision_id = "revision-1",
                       .version = 1};
  return request;
}

TEST(CommonAgentStateStore, OperationsNestInTheirAuthorityAndAreAcceptedOnce) {
  const auto authority_error =
      CommonAgentStateError::contract(CommonAgentContractError::InvalidAuthority);
  const auto operation_error =
      CommonAgentStateError::contract(CommonAgentContractError::InvalidOperation);
  // `change` edits a request issued at NOW - 10 and expiring at NOW + 600. An empty `expected`
  // means that the changed request must be accepted.
  struct Case {
    const char* name;
    std::function<void(ProductOperationAuthorizationRequest&)> change;
    std::optional<CommonAgentStateError> expected;
  };
  // The length limits are inclusive: 900 seconds for an operation and 604800, which is 7 * 24 *
  // 3600, for an authority; one second more is refused. An authority issued at NOW + 1 also starts
  // after its operation does, yet the answer is the authority error, so the authority is judged
  // first. The identifier cases change both halves alike, so that the two still match each other.
  const std::vector<Case> cases = {
      {"fifteen minutes", [](auto& r) { r.operation.expires_unix = r.operation.issued_unix + 900; },
       std::nullopt},
      {"a second longer", [](auto& r) { r.operation.expires_unix = r.operation.issued_unix + 901; },
       operation_error},
      {"ends with its authority",
       [](auto& r) {
         // Both windows end at NOW + 100, which is allowed: an operation may last until the very
         // end of its authority.
         r.authority.expires_unix = NOW + 100;
         r.operation.expires_unix = NOW + 100;
       },
       std::nullopt},
      {"outlives its authority",
       [](auto& r) {
         r.authority.expires_unix = NOW + 100;
         // One second past the authority's end. The operation's own length, 111 seconds, is well
         // under the limit, so the nesting rule is what refuses it.
         r.operation.expires_unix = NOW + 101;
       },
       operation_error},
      {"seven days", [](auto& r) { r.authority.expires_unix = r.authority.issued_unix + 604800; },
       std::nullopt},
      {"seven days and a second",
       [](auto& r) { r.authority.expires_unix = r.authority.issued_unix + 604801; },
       authority_error},
      {"authority from the future", [](auto& r) { r.authority.issued_unix = NOW + 1; },
       authority_error},
      {"issued before its authority",
       [](auto& r) { r.operation.issued_unix = r.authority.issued_unix - 1; }, operation_error},
      {"upper-case nonce", [](auto& r) { r.operation.nonce = std::string(64, 'A'); },
       operation_error},
      {"long authority id",
       [](auto& r) { r.authority.authority_id = r.operation.authority_id = std::string(97, 'a'); },
       authority_error},
      {"authority id starting with a dash",
       [](auto& r) { r.authority.authority_id = r.operation.authority_id = "-a"; },
       authority_error},
      {"capability of the other product",
       [](auto& r) { r.operation.operation_schema = "ai.compute.session.v1"; }, operation_error},
      {"other audience", [](auto& r) { r.authority.audience = "vellox-ai"; }, authority_error},
      {"request format", [](auto& r) { r.format = "x"; }, operation_error},
  };
  char nonce = 'a';
  for (const Case& c : cases) {
    Store s;
    auto request = operation(NOW - 10, NOW + 600, hex(nonce++));
    c.change(request);
    CommonAgentStateError error(Kind::Storage);
    const auto receipt = s.store->authorize_operation(request, NOW, error);
    EXPECT_EQ(receipt.has_value(), !c.expected) << c.name;
    if (c.expected) {
      EXPECT_EQ(error, *c.expected) << c.name << ": " << error.debug_name();
    }
  }

  Store s;
  CommonAgentStateError error(Kind::Storage);
  const auto request = operation(NOW - 10, NOW + 600);
  const auto receipt = s.store->authorize_operation(request, NOW, error);
  ASSERT_TRUE(receipt);
  // `accepted_unix` is the time passed to the call, NOW, and not the operation's issue time of NOW
  // - 10.
  EXPECT_EQ(base::write_json(receipt->to_json()),
            "{\"accepted_unix\":1800000000,\"authority_id\":\"authority-1\",\"format\":"
            "\"vellox-common-agent-operation-receipt\",\"nonce\":\"" +
                hex('7') +
                "\",\"product\":\"quarn\",\"revision_id\":\"revision-1\",\"version\":1}");
  // The request is still within its window, so only the remembered nonce stands in the way. A
  // caller that lost its receipt cannot get it again by resending.
  EXPECT_FALSE(s.store->authorize_operation(request, NOW, error));
  EXPECT_EQ(error, CommonAgentStateError(Kind::Replay));
  EXPECT_EQ(error.status(), 409);
  // Past its expiry the request is refused as such, and its nonce is forgotten.
  EXPECT_FALSE(s.store->authorize_operation(request, NOW + 600, error));
  // At NOW + 600 the window has just closed. The answer is the operation error and not Replay, so
  // the time check comes before the nonce lookup.
  EXPECT_EQ(error, operation_error);
  ASSERT_TRUE(
      s.store->authorize_operation(operation(NOW + 590, NOW + 700, hex('8')), NOW + 600, error));
  // Nonce 8 is the one row left. Nonce 7 expired at NOW + 600 and could be dropped, because its
  // request is now refused by time alone.
  EXPECT_EQ(s.store->connection()
                .query_one("SELECT count(*) FROM replay_nonces")
                ->
                operator[](0)
                .integer(),
            1);

  const ProductAuthorityRevocationRequest revocation{
      .authority_id = "authority-1",
      .format = "vellox-common-agent-revocation-request",
      .product = CommonAgentProduct::Quarn,
      .revision_id = "revision-1",
      .version = 1};
  ASSERT_TRUE(s.store->revoke_authority(revocation, NOW + 601, error));
  // Revoking twice succeeds. The second receipt carries the time of its own call, NOW + 602, while
  // the stored row keeps the first time, NOW + 601, as the query below shows.
  const auto again = s.store->revoke_authority(revocation, NOW + 602, error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revoked_unix, NOW + 602);
  EXPECT_EQ(s.store->connection()
                .query_one("SELECT revoked_unix FROM authority_revocations")
                ->
                operator[](0)
                .integer(),
            static_cast<std::int64_t>(NOW + 601));
  EXPECT_FALSE(
      s.store->authorize_operation(operation(NOW + 600, NOW + 700, hex('9')), NOW + 603, error));
  EXPECT_EQ(error, CommonAgentStateError(Kind::Revoked));
  // A revocation covers one authority id together with one revision, so revision-2 of the same
  // authority still works. It reuses nonce 9 from the request refused just above, which shows that
  // a refused request does not use up its nonce.
  auto other_revision = operation(NOW + 600, NOW + 700, hex('9'));
  other_revision.authority.revision_id = other_revision.operation.revision_id = "revision-2";
  EXPECT_TRUE(s.store->authorize_operation(other_revision, NOW + 603, error));
  auto bad = revocation;
  // The leading dash breaks the identifier rule. Here that gives InvalidRecord, whereas
  // `authorize_operation` answers the same id with the contract's authority error.
  bad.authority_id = "-a";
  EXPECT_FALSE(s.store->revoke_authority(bad, NOW, error));
  EXPECT_EQ(error, CommonAgentStateError(Kind::InvalidRecord));
}

TEST(CommonAgentStateStore, DurableMutationsMoveOnlyAsTheirLifecycleAllows) {
  Store s;
  CommonAgentStateError error(Kind::Storage);
  DurableMutationPrepareRequest prepare{.authority_id = "authority-1",
                                        .format = "vellox-common-agent-mutation-prepare",
                                        .mutation_id = "m-1",
                                        .product = CommonAgentProduct::Ai,
                                        .value_sha256 = hex('a'),
                                        .version = 1};
  const auto first = s.store->prepare_durable_mutation(prepare, NOW, error);
  ASSERT_TRUE(first);
  // Preparing again with the same content returns the first record unchanged, still dated NOW, so
  // a caller that got no answer can simply retry.
  EXPECT_EQ(s.store->prepare_durable_mutation(prepare, NOW + 5, error), first);
  auto other = prepare;
  // The same mutation id with another digest is a different change, so it is refused and the first
  // record stands.
  other.value_sha256 = hex('b');
  EXPECT_FALSE(s.store->prepare_durable_mutation(other, NOW, error));
  EXPECT_EQ(error.code(), "common_agent_state_conflict");
  other = prepare;
  other.value_sha256 = std::string(63, 'a');
  EXPECT_FALSE(s.store->prepare_durable_mutation(other, NOW, error));
  EXPECT_EQ(error, CommonAgentStateError(Kind::InvalidRecord));
  other = prepare;
  // Mutation ids are separate for each product. If they were shared, this digest would collide
  // with the record already stored under m-1.
  other.product = CommonAgentProduct::Quarn;
  other.value_sha256 = hex('c');
  EXPECT_TRUE(s.store->prepare_durable_mutation(other, NOW, error));  // another product's own

  using L = DurableMutationLifecycle;
  // Moves the m-1 record of the Ai product. A refusal leaves its reason in the `error` shared with
  // the rest of the test.
  const auto move = [&](L to, std::uint64_t at) {
    return s.store->transition_durable_mutation(
        {.format = "vellox-common-agent-mutation-transition",
         .lifecycle = to,
         .mutation_id = "m-1",
         .product = CommonAgentProduct::Ai,
         .version = 1},
        at, error);
  };
  // Moving to the state it is already in succeeds without touching the row, so the time stays NOW
  // and does not become NOW + 1.
  EXPECT_EQ(move(L::Prepared, NOW + 1)->updated_unix, NOW);
  auto recovered = s.store->recover_incomplete_mutations(NOW + 10, error);
  // The two records are m-1 of each product. The refused prepares above left nothing behind to
  // count.
  EXPECT_EQ(recovered, 2u);
  // A mutation under recovery cannot be committed directly. It must go back to Prepared first, as
  // the next step does, and only then to Committed.
  EXPECT_FALSE(move(L::Committed, NOW + 11));
  EXPECT_EQ(error, CommonAgentStateError(Kind::InvalidTransition));
  EXPECT_EQ(move(L::Prepared, NOW + 12)->lifecycle, L::Prepared);
  const auto committed = move(L::Committed, NOW + 13);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->updated_unix, NOW + 13);
  // Repeating the commit returns the record as it was, dated NOW + 13. Committed is an end state,
  // so the cancellation after it is refused.
  EXPECT_EQ(move(L::Committed, NOW + 14), committed);
  EXPECT_FALSE(move(L::Cancelled, NOW + 15));
  EXPECT_EQ(error.status(), 409);
  // Preparing an already committed mutation returns the committed record and does not start it
  // over. Callers must therefore look at the lifecycle they get back before doing the work.
  EXPECT_EQ(s.store->prepare_durable_mutation(prepare, NOW + 16, error), committed);
  // The spaces make this id malformed, and a transition answers that like any id it has no record
  // for: NotFound.
  EXPECT_FALSE(
      s.store->transition_durable_mutation({.format = "vellox-common-agent-mutation-transition",
                                            .lifecycle = L::Committed,
                                            .mutation_id = "not an id",
                                            .product = CommonAgentProduct::Ai,
                                            .version = 1},
                                           NOW, error));
  EXPECT_EQ(error, CommonAgentStateError(Kind::NotFound));
  EXPECT_EQ(error.status(), 404);
  EXPECT_EQ(
      base::write_json(committed->to_json()),
      "{\"authority_id\":\"authority-1\",\"format\":\"vellox-common-agent-mutation-record\","
      "\"lifecycle\":\"COMMITTED\",\"mutation_id\":\"m-1\",\"product\":\"ai\",\"updated_unix\":"
      "1800000013,\"value_sha256\":\"" +
          hex('a') + "\",\"version\":1}");
}

TEST(CommonAgentStateStore, PreferencesChangeOneGenerationAtATime) {
  Store s;
  CommonResourcePreferencesError error{};
  CommonResourcePreferencesUpdate update;
  update.limits.maximum_cpu_threads = 2;
  const auto first = s.store->update_resource_preferences(update, error);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  // The resent update still expects the generation before the change. Because its limits equal the
  // stored ones, it is answered with the existing record and not with a conflict.
  EXPECT_EQ(s.store->update_resource_preferences(update, error), first);  // sent twice
  update.expected_generation = 1;
  // An update that changes nothing does not advance the generation: it stays at 1 even though the
  // expected generation was correct.
  EXPECT_EQ(s.store->update_resource_preferences(update, error), first);  // unchanged limits
  update.limits.gpu_enabled = false;
  // Now the limits differ while the expected generation is 0 against a stored 1. Accepting this
  // would overwrite a change that the caller has not seen.
  update.expected_generation = 0;
  EXPECT_FALSE(s.store->update_resource_preferences(update, error));
  EXPECT_EQ(error, CommonResourcePreferencesError::GenerationConflict);
  EXPECT_EQ(resource_preferences::error_code(error),
            "common_resource_preferences_generation_conflict");
  // This is 2^53 - 1, so the generation after it would leave the permitted range. It is refused as
  // Invalid before being compared with the stored 1, which would have given a conflict.
  update.expected_generation = 9007199254740991ULL;
  EXPECT_FALSE(s.store->update_resource_preferences(update, error));
  EXPECT_EQ(error, CommonResourcePreferencesError::Invalid);
  update.expected_generation = 1;
  // The expected generation is current again, so the limit alone is at fault: 4097 threads where
  // 4096 is the most allowed.
  update.limits.maximum_cpu_threads = 4097;
  EXPECT_FALSE(s.store->update_resource_preferences(update, error));
  EXPECT_EQ(error, CommonResourcePreferencesError::Invalid);
  // None of the refused updates left a trace: the GPU is still enabled and the thread limit is
  // still 2. The stored form ends in a newline and writes an unset limit as null.
  EXPECT_EQ(s.store->connection()
                .query_one("SELECT limits_json FROM common_resource_preferences")
                ->
                operator[](0)
                .text(),
            "{\"gpu_enabled\":true,\"maximum_cpu_threads\":2,\"maximum_ram_bytes\":null}\n");

  // Only the canonical text of a sound record reads back.
  for (const char* stored : {
           "{\"gpu_enabled\":true,\"maximum_cpu_threads\":null,\"maximum_ram_bytes\":null}",
           "{\"gpu_enabled\": true,\"maximum_cpu_threads\":null,\"maximum_ram_bytes\":null}\n",
           "{\"maximum_cpu_threads\":null,\"gpu_enabled\":true,\"maximum_ram_bytes\":null}\n",
           "[true,null,null]\n",
           "{\"gpu_enabled\":true,\"maximum_cpu_threads\":4097,\"maximum_ram_bytes\":null}\n",
           "{\"gpu_enabled\":true,\"maximum_cpu_threads\":null,\"maximum_ram_bytes\":"
           "9007199254740992}\n",
           "{\"gpu_enabled\":true,\"maximum_cpu_thread\":null,\"maximum_ram_bytes\":null}\n",
       }) {
    // Writes past the store's own checks. The texts are, in order: no final newline, a stray
    // space, keys out of order, an array, too many threads, a RAM size of 2^53, and a misspelt
    // key. The reader reports them as Unavailable, because the stored record is at fault and not
    // the caller's input.
    s.store->connection().execute("UPDATE common_resource_preferences SET limits_json=?1",
                                  {stored});
    EXPECT_FALSE(s.store->resource_preferences(error)) << stored;
    EXPECT_EQ(error, CommonResourcePreferencesError::Unavailable);
  }
  // The highest permitted values, 4096 threads and 2^53 - 1 bytes, still read back, so both limits
  // are inclusive.
  s.store->connection().execute("UPDATE common_resource_preferences SET limits_json=?1",
                                {"{\"gpu_enabled\":true,\"maximum_cpu_threads\":4096,\"maximum_ram_"
                                 "bytes\":9007199254740991}\n"});
  EXPECT_TRUE(s.store->resource_preferences(error));
  s.store->connection().execute("UPDATE common_resource_preferences SET limits_json=?1",
                                {std::string(1025, ' ')});
  EXPECT_FALSE(s.store->resource_preferences(error));

  // A limit of 0 is a real cap and differs from an unset one: 8 threads become 0 while the 1000
  // bytes of RAM pass through. Disabling the GPU removes the memory entries of both devices.
  resource_preferences::CommonResourceLimits off{
      .gpu_enabled = false, .maximum_cpu_threads = 0, .maximum_ram_bytes = std::nullopt};
  physical_resources::PhysicalResources machine;
  machine.cpu_threads = 8;
  machine.ram_bytes = 1000;
  machine.gpu_memory_bytes = {{"a", 1}, {"b", 2}};
  const auto capped = off.apply(machine);
  EXPECT_EQ(capped.cpu_threads, 0u);
  EXPECT_EQ(capped.ram_bytes, 1000u);
  EXPECT_TRUE(capped.gpu_memory_bytes.empty());
}

TEST(CommonAgentStateError, CodesAndStatuses) {
  EXPECT_EQ(CommonAgentStateError::contract(CommonAgentContractError::InvalidOperation).code(),
            "common_agent_invalid_operation");
  EXPECT_EQ(CommonAgentStateError::contract(CommonAgentContractError::InvalidOperation).status(),
            400);
  EXPECT_EQ(CommonAgentStateError::contract(CommonAgentContractError::UnknownProduct).status(),
            403);
  EXPECT_EQ(
      CommonAgentStateError::contract(CommonAgentContractError::InvalidAuthority).debug_name(),
      "Contract(InvalidAuthority)");
  int not_found = 0;
  // A kind travels as its number plus 7, and `kind()` turns it back: 1 becomes 8 and 14 becomes
  // 21. The loop also counts the 404 answers, so a second kind given that status would fail the
  // check below.
  for (std::uint8_t kind = 1; kind <= 14; ++kind) {
    const CommonAgentStateError error(static_cast<Kind>(kind));
    EXPECT_EQ(error.byte(), kind + 7);
    EXPECT_EQ(error.kind(), static_cast<Kind>(kind));
    if (error.status() == 404) ++not_found;
  }
  EXPECT_EQ(not_found, 1);
  // These kinds tell of trouble with the store or the clock and not with the request, hence 503
  // and not a 4xx status.
  for (const Kind kind : {Kind::UnsafePath, Kind::FutureSchema, Kind::Storage, Kind::Clock}) {
    EXPECT_EQ(CommonAgentStateError(kind).status(), 503);
  }
  EXPECT_EQ(CommonAgentStateError(Kind::NotFound).code(), "common_agent_state_not_found");
  EXPECT_EQ(CommonAgentStateError(Kind::NotFound).debug_name(), "NotFound");
  // An identifier has 1 to 96 characters. Dash, dot, colon and underscore are accepted inside it,
  // but a dash may not come first, and spaces and slashes are refused anywhere.
  EXPECT_TRUE(valid_identifier("a"));
  EXPECT_TRUE(valid_identifier("A-1.b:c_d"));
  EXPECT_TRUE(valid_identifier(std::string(96, 'x')));
  for (const char* bad : {"", "-a", "a b", "a/b"}) EXPECT_FALSE(valid_identifier(bad)) << bad;
  EXPECT_FALSE(valid_identifier(std::string(97, 'x')));
}

// ---- Claim rows ----

// A scope of a process that stays alive for the test: this one.
std::optional<native_process_scope::NativeProcessScope> NativeProcessScopeFixture() {
  native_process_scope::NativeScopeError error{};
  return native_process_scope::NativeProcessScope::capture_current_process(error);
}

// Adds an active owner to the opened store. The budget names the same epoch, so it stops working
// as soon as a test activates another owner. The base class has opened the database by the time
// this constructor uses it.
struct OwnedStore : Store {
  std::string epoch = hex('e');
  physical_resources::PhysicalResourceBudget budget;
  OwnedStore() {
    EXPECT_FALSE(store->activate_resource_owner(epoch, hex('b'), NOW));
    budget.owner_epoch = epoch;
    budget.captured_unix = NOW;
    budget.capacity.cpu_threads = 8;
    budget.capacity.ram_bytes = 1 << 30;
  }
  // Builds a claim for `threads` CPU threads and 1 MiB of RAM. With 8 threads and 1 GiB in the
  // budget, the threads run out long before the memory does.
  ResourceClaimRequest request(char id, std::uint32_t threads) {
    ResourceClaimRequest r;
    r.reservation_id = hex(id);
    r.context_sha256 = hex('c');
    r.resources.cpu_threads = threads;
    r.resources.ram_bytes = 1 << 20;
    return r;
  }
};

TEST(ClaimStore, ChangesNeedTheCurrentRevisionAndAllowedLifecycle) {
  OwnedStore s;
  ResourceError error{};
  const auto reserved =
      s.store->reserve_physical_resources(s.request('1', 4), s.budget, NOW, error);
  ASSERT_TRUE(reserved) << physical_resources::debug_name(error);
  EXPECT_EQ(reserved->boot_sha256, hex('b'));
  // The identical request returns the claim it already made, at the same revision, and holds
  // nothing more. The same reservation id with another context is a conflict.
  EXPECT_EQ(s.store->reserve_physical_resources(s.request('1', 4), s.budget, NOW, error), reserved);
  auto conflicting = s.request('1', 4);
  conflicting.context_sha256 = hex('d');
  EXPECT_FALSE(s.store->reserve_physical_resources(conflicting, s.budget, NOW, error));
  EXPECT_EQ(error, ResourceError::Conflict);
  // Claim 1 holds 4 of the 8 threads, so 5 more would make 9. The refused request leaves no row,
  // and looking it up gives NotFound.
  EXPECT_FALSE(s.store->reserve_physical_resources(s.request('2', 5), s.budget, NOW, error));
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);
  EXPECT_FALSE(s.store->physical_resource_claim(hex('2'), error));
  EXPECT_EQ(error, ResourceError::NotFound);

  // Revision 1 is the current one, so the refusal comes from the lifecycle: a scope can be bound
  // only after execution has begun.
  EXPECT_FALSE(s.store->bind_resource_custody(s.epoch, hex('1'), 1, *NativeProcessScopeFixture(),
                                              NOW, error));
  EXPECT_EQ(error, ResourceError::InvalidTransition);
  // The clock passed in has gone back by 100 seconds. The claim still moves on to revision 2, but
  // keeps the later of the two times.
  const auto starting = s.store->begin_resource_execution(s.epoch, hex('1'), 1, NOW - 100, error);
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->updated_unix, NOW);  // never goes back
  EXPECT_FALSE(s.store->begin_resource_execution(s.epoch, hex('1'), 2, NOW, error));
  EXPECT_EQ(error, ResourceError::InvalidTransition);
  // Two different refusals: revision 1 is out of date, since the claim is now at 2, and then the
  // right revision under a foreign epoch gives OwnerChanged.
  EXPECT_FALSE(s.store->mark_resource_recovery(s.epoch, hex('1'), 1, NOW, error));
  EXPECT_EQ(error, ResourceError::Conflict);
  EXPECT_FALSE(s.store->mark_resource_recovery(hex('f'), hex('1'), 2, NOW, error));
  EXPECT_EQ(error, ResourceError::OwnerChanged);

  const auto scope = NativeProcessScopeFixture();
  const auto active = s.store->bind_resource_custody(s.epoch, hex('1'), 2, *scope, NOW, error);
  ASSERT_TRUE(active);
  native_process_scope::NativeScopeError scope_error{};
  const std::string digest = *scope->sha256(scope_error);
  // A second held claim cannot be bound to the same scope.
  ASSERT_TRUE(s.store->reserve_physical_resources(s.request('3', 1), s.budget, NOW, error));
  // Claim 3 needs 1 thread, 5 of 8 in all, so capacity is no obstacle. Binding it fails because
  // claim 1 already holds this scope, and that comes back as Storage and not as Conflict.
  ASSERT_TRUE(s.store->begin_resource_execution(s.epoch, hex('3'), 1, NOW, error));
  EXPECT_FALSE(s.store->bind_resource_custody(s.epoch, hex('3'), 2, *scope, NOW, error));
  EXPECT_EQ(error, ResourceError::Storage);

  // A claim cannot be reduced to nothing. Giving up everything goes through release, which demands
  // a proof.
  physical_resources::PhysicalResources zero;
  EXPECT_FALSE(s.store->reduce_resource_claim(s.epoch, hex('1'), 3, digest, zero, NOW, error));
  EXPECT_EQ(error, ResourceError::Invalid);
  auto smaller = active->held;
  // Gives back all 4 threads but keeps the 1 MiB of RAM, so the held amount is not zero and the
  // reduction to revision 4 is allowed.
  smaller.cpu_threads = 0;
  const auto reduced =
      s.store->reduce_resource_claim(s.epoch, hex('1'), 3, digest, smaller, NOW, error);
  ASSERT_TRUE(reduced);
  auto larger = active->held;
  // 5 threads would fit the budget, since claim 3 uses just 1 of the 8. It is refused because the
  // claim first reserved 4, and reacquiring can restore that amount but not exceed it.
  larger.cpu_threads = 5;
  EXPECT_FALSE(
      s.store->reacquire_physical_resources(hex('1'), 4, digest, larger, s.budget, NOW, error));
  EXPECT_EQ(error, ResourceError::InvalidTransition);
  EXPECT_TRUE(s.store->reacquire_physical_resources(hex('1'), 4, digest, active->held, s.budget,
                                                    NOW, error));

  // An outdated revision is answered with a plain false and not with an error. Reacquiring moved
  // the claim from revision 4 to 5.
  EXPECT_EQ(s.store->resource_execution_permitted(hex('1'), 4, s.budget, NOW, error), false);
  EXPECT_EQ(s.store->resource_execution_permitted(hex('1'), 5, s.budget, NOW, error), true);
  // The proof must carry the digest of the scope that was bound. With any other digest the claim
  // stays held.
  const ResourceReleaseProof wrong{
      .kind = ResourceReleaseProof::Kind::Custody, .custody_sha256 = hex('0'), .in_process = {}};
  EXPECT_FALSE(s.store->release_physical_resources(s.epoch, hex('1'), 5, wrong, NOW, error));
  EXPECT_EQ(error, ResourceError::InvalidTransition);
  const ResourceReleaseProof proof{
      .kind = ResourceReleaseProof::Kind::Custody, .custody_sha256 = digest, .in_process = {}};
  const auto released =
      s.store->release_physical_resources(s.epoch, hex('1'), 5, proof, NOW, error);
  ASSERT_TRUE(released);
  // The row stays after release, with its held amount replaced by one fixed text, so later lookups
  // still find the claim.
  EXPECT_EQ(s.store->connection()
                .query_one("SELECT held_json FROM physical_resource_claims WHERE reservation_id=?1",
                           {hex('1')})
                ->
                operator[](0)
                .text(),
            physical_resources::RELEASED_HELD_JSON);
  // Released is final: asking again answers the same row, whatever revision is named.
  EXPECT_EQ(s.store->release_physical_resources(s.epoch, hex('1'), 1, wrong, NOW, error), released);
}

TEST(ClaimStore, ANewOwnerRunReleasesWhatCannotBeRunning) {
  OwnedStore s;
  ResourceError error{};
  // Claim 1 stays merely reserved, while claim 2 is active and bound to this process. The new
  // owner must treat the two differently.
  ASSERT_TRUE(s.store->reserve_physical_resources(s.request('1', 1), s.budget, NOW, error));
  ASSERT_TRUE(s.store->reserve_physical_resources(s.request('2', 1), s.budget, NOW, error));
  ASSERT_TRUE(s.store->begin_resource_execution(s.epoch, hex('2'), 1, NOW, error));
  ASSERT_TRUE(s.store->bind_resource_custody(s.epoch, hex('2'), 2, *NativeProcessScopeFixture(),
                                             NOW, error));

  // A new epoch within the same boot. The claim that never began execution can have nothing
  // running and is released at once. The active one keeps its resources and waits for recovery at
  // revision 4, after reserve, begin, bind and this change.
  ASSERT_FALSE(s.store->activate_resource_owner(hex('a'), hex('b'), NOW + 1));
  auto reserved = s.store->physical_resource_claim(hex('1'), error);
  auto active = s.store->physical_resource_claim(hex('2'), error);
  EXPECT_EQ(reserved->lifecycle, ResourceLifecycle::Released);
  EXPECT_TRUE(reserved->held.is_zero());
  EXPECT_EQ(active->lifecycle, ResourceLifecycle::RecoveryRequired);
  EXPECT_EQ(active->revision, 4u);
  EXPECT_FALSE(active->held.is_zero());
  // The holder (this process) lives: recovery keeps the claim.
  EXPECT_EQ(s.store->recover_physical_resources(hex('a'), NOW + 2, error), 0u);
  EXPECT_EQ(s.store->physical_resource_claim(hex('2'), error)->revision, 4u);
  // Epoch and revision are both right. The claim is already waiting for recovery, and marking it
  // again is not accepted as a repeat.
  EXPECT_FALSE(s.store->mark_resource_recovery(hex('a'), hex('2'), 4, NOW, error));
  EXPECT_EQ(error, ResourceError::InvalidTransition);
  // The old owner is refused everywhere.
  EXPECT_FALSE(s.store->reserve_physical_resources(s.request('3', 1), s.budget, NOW, error));
  EXPECT_EQ(error, ResourceError::OwnerChanged);

  // The boot digest changes from b to c. No process outlives a reboot, so the claim is released
  // although the process named in its scope is, in this test, still alive.
  ASSERT_FALSE(s.store->activate_resource_owner(hex('9'), hex('c'), NOW + 3));
  active = s.store->physical_resource_claim(hex('2'), error);
  EXPECT_EQ(active->lifecycle, ResourceLifecycle::Released);
  EXPECT_TRUE(active->held.is_zero());
}

TEST(ClaimStore, RowsThatBreakAnyRuleAreRefusedWhole) {
  OwnedStore s;
  ResourceError error{};
  ASSERT_TRUE(s.store->reserve_physical_resources(s.request('1', 1), s.budget, NOW, error));
  ASSERT_TRUE(s.store->begin_resource_execution(s.epoch, hex('1'), 1, NOW, error));
  ASSERT_TRUE(s.store->bind_resource_custody(s.epoch, hex('1'), 2, *NativeProcessScopeFixture(),
                                             NOW, error));
  auto& db = s.store->connection();
  // Takes the text as stored, so that the variants below differ from a row the store wrote itself
  // by just the intended change.
  const auto original = db.query_one(
      "SELECT request_json,custody_json FROM physical_resource_claims WHERE reservation_id=?1",
      {hex('1')});
  const std::string request = (*original)[0].text();
  const std::string custody = (*original)[1].text();
  // One column of the stored claim and the value to plant in it.
  struct Case {
    const char* name;
    const char* column;
    base::sqlite::Value value;
  };
  std::string spaced = custody;
  // A space after the opening brace leaves the JSON meaning the same, but the text is no longer
  // the canonical one.
  spaced.insert(1, " ");
  std::string with_parent = request;
  // Swaps the opening brace for a brace plus one more member, so the rest of the request follows
  // unchanged.
  with_parent.replace(0, 1,
                      "{\"cpu_envelope_parent\":{\"reservation_id\":\"" + hex('4') +
                          "\",\"programme_sha256\":\"" + hex('5') + "\"},");
  std::string other_key = request;
  // The reservation id inside the request becomes 2 while the row's key stays 1. A row must agree
  // with the key it is found under.
  other_key.replace(other_key.find(hex('1')), 64, hex('2'));
  // The padding brings the request to 32769 bytes in all, whatever its own length. The revision
  // case uses 2^53, one past the largest permitted number.
  const std::vector<Case> cases = {
      {"oversized request", "request_json", std::string(32769 - request.size(), ' ') + request},
      {"oversized custody", "custody_json", std::string(4097, ' ')},
      {"custody not canonical", "custody_json", spaced},
      {"stored under another key", "request_json", other_key},
      {"an envelope member", "request_json", with_parent},
      {"revision beyond the range", "revision", std::int64_t{9007199254740992}},
      {"a real time", "updated_unix", 1.5},
      {"a text time", "updated_unix", "soon"},
      {"upper-case epoch", "owner_epoch", std::string(64, 'E')},
  };
  for (const Case& c : cases) {
    // The savepoint undoes each planted value. ROLLBACK TO leaves the savepoint itself open, so
    // RELEASE is needed to end it; without that the transaction would stay open into the next
    // case.
    db.execute("SAVEPOINT broken");
    // No WHERE is needed because claim 1 is the table's only row.
    db.execute(std::string("UPDATE physical_resource_claims SET ") + c.column + "=?1", {c.value});
    EXPECT_FALSE(s.store->physical_resource_claim(hex('1'), error)) << c.name;
    EXPECT_EQ(error, ResourceError::Storage) << c.name;
    db.execute("ROLLBACK TO broken");
    db.execute("RELEASE broken");
  }
  // The row reads back once the changes are undone, so the refusals above came from the planted
  // values and not from lasting damage.
  EXPECT_TRUE(s.store->physical_resource_claim(hex('1'), error));
  // A recovery row from before scopes were stored is still a claim.
  db.execute("UPDATE physical_resource_claims SET lifecycle='RECOVERY_REQUIRED',custody_json=NULL");
  EXPECT_TRUE(s.store->physical_resource_claim(hex('1'), error));
  // The prefix freezes in any case, and only with its underscore.
  db.execute_script("CREATE TABLE vx_b140(x);");
  EXPECT_FALSE(physical_resources::verify_ordinary_open_not_frozen(db));
  db.execute_script("CREATE TABLE VX_B140_marker(x);");
  EXPECT_EQ(physical_resources::verify_ordinary_open_not_frozen(db),
            ResourceError::InvalidTransition);
  // The store was opened before the marker table appeared and is refused all the same. The freeze
  // is therefore checked when claims are written and not only on opening.
  EXPECT_FALSE(s.store->reserve_physical_resources(s.request('2', 1), s.budget, NOW, error));
  EXPECT_EQ(error, ResourceError::InvalidTransition);
}

TEST(ClaimStore, ADiskThatFailsTheCommitLeavesNoClaim) {
  OwnedStore s;
  ResourceError error{};
  // Makes the first matching fsync fail with an I/O error. SQLite's rollback journal has the
  // database's name as its beginning, so the filter matches the journal as well.
  base::inject_fs_fault({.operation = base::FsOperation::Fsync,
                         .nth = 1,
                         .path_contains = "common-agent-state.sqlite",
                         .error = EIO});
  EXPECT_FALSE(s.store->reserve_physical_resources(s.request('1', 1), s.budget, NOW, error));
  // Cleared before the lookups, so that they run on a working disk and show what the failed commit
  // left behind.
  base::clear_fs_faults();
  EXPECT_EQ(error, ResourceError::Storage);
  // NotFound and not Storage: the transaction was rolled back as a whole. The same reservation
  // then succeeds on the same connection, so the failure does not leave the store stuck.
  EXPECT_FALSE(s.store->physical_resource_claim(hex('1'), error));
  EXPECT_EQ(error, ResourceError::NotFound);
  EXPECT_TRUE(s.store->reserve_physical_resources(s.request('1', 1), s.budget, NOW, error));
}

TEST(ClaimStore, TheOwnerIsCheckedByEpochAndAnEmptyTableHasNone) {
  Store s;
  // Without an owner row no epoch can match, and the answer is the same as for a wrong epoch.
  EXPECT_EQ(physical_resources::verify_owner(s.store->connection(), hex('1')),
            ResourceError::OwnerChanged);
  // The boot digest is optional: an owner can be activated without one.
  ASSERT_FALSE(s.store->activate_resource_owner(hex('1'), std::nullopt, NOW));
  EXPECT_FALSE(physical_resources::verify_owner(s.store->connection(), hex('1')));
  EXPECT_EQ(s.store->activate_resource_owner(std::string(64, 'A'), std::nullopt, NOW),
            ResourceError::Invalid);
  // The batch carries its own COMMIT, which would end a surrounding transaction halfway and make
  // the table permanent. The lookup below finds no table t, so nothing of the batch remains.
  EXPECT_FALSE(physical_resources::execute_ordinary_schema_batch(s.store->connection(),
                                                                 "CREATE TABLE t(x); COMMIT;"));
  EXPECT_FALSE(s.store->connection().query_one("SELECT 1 FROM sqlite_schema WHERE name='t'"));
}

}  // namespace
}  // namespace vellox_razod_agent::platform_contract
