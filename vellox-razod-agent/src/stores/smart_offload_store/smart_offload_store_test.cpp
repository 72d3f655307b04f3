/*
 * Exercises the preview store on real database files in a temporary directory. The tests cover
 * replay and conflict, damaged rows, a newer schema, sharing the file with the download
 * repository, and a process killed in the middle of a write. The fixture opens stores at one fixed
 * path, while its helpers use separate connections to count or alter rows behind the store's back.
 * Damage is done with a store closed, and a fresh store then has to notice it.
 */
#include "vellox-razod-agent/src/stores/smart_offload_store/smart_offload_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/smart_offload/testing/requests.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"

namespace vellox_razod_agent::smart_offload {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Connection;
using testing::k2k_request;
using E = SmartOffloadError;

// A fixed time keeps requests, digests and plan ids the same on each run; the store takes its time
// from the request.
constexpr std::uint64_t NOW = 1700000000;

template <class T>
std::optional<E> error_of(const Result<T>& result) {
  if (const auto* error = std::get_if<E>(&result)) return *error;
  return std::nullopt;
}

class PreviewStoreTest : public ::testing::Test {
 protected:
  // The state-v1 directory does not exist in a fresh temporary directory, so the first open also
  // shows that the store creates it.
  fs::path db_path() const { return dir_.path() / "state-v1" / "agent-state.db"; }
  SqliteSmartOffloadStore open() {
    auto opened = SqliteSmartOffloadStore::open_selected(db_path());
    if (const auto* error = std::get_if<E>(&opened)) {
      ADD_FAILURE() << code(*error);
      // There is no store to return here, so the process stops after the error code has been
      // reported.
      std::abort();
    }
    return std::get<SqliteSmartOffloadStore>(std::move(opened));
  }
  // Uses its own connection and commits explicitly, then returns the number of rows changed so
  // that a test can tell its statement found the row.
  std::int64_t change(std::string_view sql) {
    Connection db = Connection::open(db_path());
    const std::int64_t changed = db.execute(sql);
    db.commit();
    return changed;
  }
  std::int64_t rows() {
    return Connection::open(db_path())
        .query_one("SELECT COUNT(*) FROM smart_offload_preview")
        ->
        operator[](0)
        .integer();
  }
  // On an error the test is marked failed and an empty decision is returned, so the remaining
  // expectations still run.
  static SmartOffloadPreviewDecision decided(Result<SmartOffloadPreviewDecision> result) {
    if (const auto* error = std::get_if<E>(&result)) {
      ADD_FAILURE() << code(*error);
      return {};
    }
    return std::get<SmartOffloadPreviewDecision>(std::move(result));
  }

  base::testing::TempDir dir_;
};

TEST_F(PreviewStoreTest, APreviewIsDecidedOncePerRequestIdAndFetchedByItsPlan) {
  SqliteSmartOffloadStore store = open();
  EXPECT_EQ(fs::status(db_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto request = k2k_request(NOW);
  const SmartOffloadPreviewDecision first = decided(store.create_preview(request));
  EXPECT_EQ(decided(store.create_preview(request)), first);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(decided(store.get_preview("quarn", first.plan_id)), first);
  // The same id with one more second is another request; under the other product it is new.
  auto later = request;
  // The time is part of the stored request, so one second more changes its digest and the reused
  // id becomes a conflict.
  later.now_unix += 1;
  EXPECT_EQ(error_of(store.create_preview(later)), E::Conflict);
  // The id is again req-1; uniqueness covers product and id together, so this adds a second row.
  const SmartOffloadPreviewDecision ai =
      decided(store.create_preview(k2k_request(NOW, "req-1", "ai")));
  EXPECT_NE(ai.plan_id, first.plan_id);
  EXPECT_EQ(rows(), 2);
  // Plan ids are fetched only in their own form and by their own product.
  struct Case {
    std::string product;
    std::string plan_id;
    E error;
  };
  std::string upper = first.plan_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids of 63 and 65 characters and upper-case hex fail the form check before any query. The 64
  // zeros are well formed and simply match no row. The product ai is valid but does not own this
  // plan, so it gets the same NotFound, while an unknown product is refused before the lookup.
  for (const Case& c : std::vector<Case>{{"quarn", upper, E::InvalidRequest},
                                         {"quarn", first.plan_id.substr(1), E::InvalidRequest},
                                         {"quarn", first.plan_id + "0", E::InvalidRequest},
                                         {"quarn", std::string(64, '0'), E::NotFound},
                                         {"ai", first.plan_id, E::NotFound},
                                         {"fennet", first.plan_id, E::Unauthorized}}) {
    EXPECT_EQ(error_of(store.get_preview(c.product, c.plan_id)), c.error) << c.plan_id;
  }
  // An expired preview is still answered as it was.
  EXPECT_EQ(decided(store.get_preview("quarn", first.plan_id)).expires_unix, NOW + 900);
  // And all of it is there after a reopen.
  SqliteSmartOffloadStore again = open();
  // Read through a second connection while the first store is still open, which also shows that
  // the rows were committed.
  EXPECT_EQ(decided(again.get_preview("quarn", first.plan_id)), first);
}

// Damages the one stored row in ways that get past more and more of the checks, from a stale
// digest up to a fully consistent decision that the policy would not give.
TEST_F(PreviewStoreTest, StoredRowsAreTrustedOnlyAsTheirDigestsCanonicalFormAndPolicySay) {
  const auto request = k2k_request(NOW);
  std::string plan;
  {
    SqliteSmartOffloadStore store = open();
    plan = decided(store.create_preview(request)).plan_id;
  }
  struct Case {
    const char* name;
    std::string sql;
  };
  const std::string row = " WHERE plan_id='" + plan + "'";
  // Builds an SQL expression that edits a blob as text. The outer cast back to BLOB is required
  // because the column is in a STRICT table and would refuse text.
  const auto text = [](std::string_view column, std::string_view from, std::string_view to) {
    return "CAST(replace(CAST(" + std::string(column) + " AS TEXT),'" + std::string(from) + "','" +
           std::string(to) + "') AS BLOB)";
  };
  // The first and third cases leave the digest column alone, so comparing digests finds them. The
  // second has no SQL because its new digest must be computed in C++.
  for (const Case& c : std::vector<Case>{
           {"a flipped byte in the decision",
            "UPDATE smart_offload_preview SET decision_json=" +
                text("decision_json", "FREE_RECOVERABLE", "FREE_RECOVERABLF") + row},
           {"a decision changed with its digest column", ""},
           {"a flipped byte in the request", "UPDATE smart_offload_preview SET request_json=" +
                                                 text("request_json", "karma-v1", "karma-v2") +
                                                 row},
       }) {
    SCOPED_TRACE(c.name);
    // A plain file copy is enough because the earlier store is closed, and the last connection to
    // close moves the write-ahead log into the main file.
    fs::copy_file(db_path(), dir_.path() / "saved.db", fs::copy_options::overwrite_existing);
    if (std::string_view(c.name) == "a decision changed with its digest column") {
      // Recompute the column over the changed bytes, as someone who knows the layout would.
      Connection db = Connection::open(db_path());
      const auto stored = db.query_one("SELECT decision_json FROM smart_offload_preview" + row)
                              ->
                              operator[](0)
                              .blob();
      std::string changed(base::as_chars(stored));
      // The replaced text is 23 characters long: 15 for the quoted key, one colon and 7 digits.
      // The JSON stays canonical and its digest column matches, which leaves the decision's own
      // integrity check to object.
      changed.replace(changed.find("\"logical_bytes\":1048576"), 23, "\"logical_bytes\":1048577");
      db.execute("UPDATE smart_offload_preview SET decision_json=?1, decision_sha256=?2" + row,
                 {base::to_bytes(changed), base::sha256_hex(base::as_bytes(changed))});
      db.commit();
    } else {
      EXPECT_EQ(change(c.sql), 1);
    }
    SqliteSmartOffloadStore store = open();
    EXPECT_EQ(error_of(store.get_preview("quarn", plan)), E::Corrupt);
    // A replay decodes the stored row too, so creating the same request again must not hand out
    // the damaged answer.
    EXPECT_EQ(error_of(store.create_preview(request)), E::Corrupt);
    fs::copy_file(dir_.path() / "saved.db", db_path(), fs::copy_options::overwrite_existing);
  }
  // A stored decision the policy would not give its stored request.
  {
    Connection db = Connection::open(db_path());
    // The same request as the stored one, so the decision starts out identical and differs only in
    // the field changed below.
    auto other = classify_smart_offload_preview(k2k_request(NOW, "req-1"));
    auto decision = std::get<SmartOffloadPreviewDecision>(other);
    decision.protected_expansion_remaining_bytes = 5;
    // The inner digest is recomputed after the change and the outer one is stored with the new
    // bytes. Both now agree, so just the repeated classification in get_preview can find the
    // difference.
    decision.decision_digest = std::get<std::string>(decision_digest(decision));
    const std::string bytes = std::get<std::string>(canonical_document(decision));
    db.execute("UPDATE smart_offload_preview SET decision_json=?1, decision_sha256=?2" + row,
               {base::to_bytes(bytes), base::sha256_hex(base::as_bytes(bytes))});
    db.commit();
  }
  SqliteSmartOffloadStore store = open();
  EXPECT_EQ(error_of(store.get_preview("quarn", plan)), E::Corrupt);
}

// A version 2 database must give a store that answers with the future schema error, and the event
// must be logged; an error outside the store's data must still come back as an error.
TEST_F(PreviewStoreTest, ASchemaOfANewerAgentAttachesARefusingStore) {
  { open(); }
  change("UPDATE smart_offload_metadata SET schema_version=2");
  std::FILE* events = std::tmpfile();
  auto attached = store_health::open_or_refusing(
      "smart_offload", SqliteSmartOffloadStore::open_selected(db_path()), events);
  ASSERT_TRUE(std::holds_alternative<SqliteSmartOffloadStore>(attached));
  auto& store = std::get<SqliteSmartOffloadStore>(attached);
  EXPECT_EQ(error_of(store.create_preview(k2k_request(NOW))), E::FutureSchema);
  // The id is well formed but absent, so a working store would say NotFound. FutureSchema shows
  // that the refusal is checked first.
  EXPECT_EQ(error_of(store.get_preview("quarn", std::string(64, 'a'))), E::FutureSchema);
  std::rewind(events);
  char line[128] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, events));
  EXPECT_STREQ(line, "store_refusing store=smart_offload kind=smart_offload_future_schema\n");
  std::fclose(events);
  // The row is left as it was; a database path that is a link still ends start-up.
  EXPECT_EQ(Connection::open(db_path())
                .query_one("SELECT schema_version FROM smart_offload_metadata")
                ->
                operator[](0)
                .integer(),
            2);
  fs::create_symlink(db_path(), dir_.path() / "link.db");
  // Storage is not a data fault, so no refusing store is built and the error itself is returned.
  EXPECT_EQ(error_of(store_health::open_or_refusing(
                "smart_offload", SqliteSmartOffloadStore::open_selected(dir_.path() / "link.db"),
                nullptr)),
            E::Storage);
}

// Opens the repository before and after the store on one file, so each has to accept the tables
// the other one made.
TEST_F(PreviewStoreTest, SharesTheStateDatabaseWithTheDownloadRepository) {
  auto repository = repository::SqliteStateRepository::open_selected(db_path(), std::nullopt);
  SqliteSmartOffloadStore store = open();
  EXPECT_EQ(decided(store.create_preview(k2k_request(NOW))).request_id, "req-1");
  auto again = repository::SqliteStateRepository::open_selected(db_path(), std::nullopt);
  EXPECT_EQ(Connection::open(db_path()).query_one("PRAGMA journal_mode")->operator[](0).text(),
            "wal");
}

// SQLite calls a commit hook before the commit takes effect. SIGKILL can't be caught, so neither
// destructors nor a rollback run, much as in a sudden crash.
int kill_on_commit(void*) {
  ::raise(SIGKILL);
  return 0;
}
// An update hook runs once the row has changed but while the transaction is still open, so the
// process dies between the insert and the commit.
void kill_on_insert(void*, int, const char*, const char*, sqlite3_int64) { ::raise(SIGKILL); }

TEST_F(PreviewStoreTest, ACreateKilledInsideItsTransactionLeavesNothing) {
  SmartOffloadPreviewDecision first;
  {
    // The scope closes this store before another process is started, because an SQLite connection
    // must not be carried across a fork.
    SqliteSmartOffloadStore store = open();
    first = decided(store.create_preview(k2k_request(NOW)));
  }
  const auto request = k2k_request(NOW, "req-2");
  for (const bool at_commit : {false, true}) {
    SCOPED_TRACE(at_commit ? "at the commit" : "after the insert");
    // The child opens its own store and sets the hook after opening, so the schema transaction
    // can't trigger it. A false result is expected because the child is killed.
    EXPECT_FALSE(base::testing::in_other_process([&] {
      SqliteSmartOffloadStore store = open();
      sqlite3* handle = store.connection().handle();
      if (at_commit) {
        sqlite3_commit_hook(handle, kill_on_commit, nullptr);
      } else {
        sqlite3_update_hook(handle, kill_on_insert, nullptr);
      }
      (void)store.create_preview(request);
    }));
    // Opening again recovers the database: changes in the log without a commit are ignored, so the
    // first row is still the only one.
    SqliteSmartOffloadStore store = open();
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(decided(store.get_preview("quarn", first.plan_id)), first);
  }
  SqliteSmartOffloadStore store = open();
  // The interrupted request now succeeds, and the count of 2 shows that it was stored once.
  EXPECT_EQ(decided(store.create_preview(request)).request_id, "req-2");
  EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace vellox_razod_agent::smart_offload
