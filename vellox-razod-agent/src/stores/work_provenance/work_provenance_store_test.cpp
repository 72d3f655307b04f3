/*
 * Runs the ledger on real files in a temporary folder: a store is opened, observations are
 * recorded, and the receipts are compared with the rows and the checkpoint on disk. A second
 * connection to the same database reads those rows or damages them behind the store, and then a
 * new open, a replay or the whole-chain verification has to notice. The last test kills another
 * process inside an append and checks that the ledger before it is still there. The damage matches
 * pieces of the stored JSON and the kill points count three inserts per append, so a change to
 * either has to be carried into these tests.
 */
#include "vellox-razod-agent/src/stores/work_provenance/work_provenance_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/work_provenance/testing/observations.hpp"

namespace vellox_razod_agent::work_provenance {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Connection;
using testing::archive_observation;
using testing::body_of;
using testing::label_digest;
using E = WorkProvenanceError;

// Also spelled out as digits in the SQL that alters a stored "observed_unix" in the replay test;
// change both together.
constexpr std::uint64_t NOW = 1700000000;

// Gives nothing when the result holds a value, so one EXPECT_EQ can check either success
// (std::nullopt) or an exact error.
template <class T>
std::optional<E> error_of(const Result<T>& result) {
  if (const auto* error = std::get_if<E>(&result)) return *error;
  return std::nullopt;
}

class LedgerTest : public ::testing::Test {
 protected:
  // The fixture creates neither "shared" nor the folder below it, so the first open of each test
  // also has to make the missing directories.
  fs::path dir() const { return dir_.path() / "shared" / "work-provenance"; }
  fs::path db_path() const { return dir() / "work-provenance.sqlite3"; }
  fs::path checkpoint() const { return store_health::checkpoint_path(db_path()); }

  // Aborts the whole process on an error, because there is no store to hand back; the error code
  // is reported first. Tests that expect a refusal call WorkProvenanceStore::open themselves.
  WorkProvenanceStore open() {
    auto opened = WorkProvenanceStore::open(dir());
    if (const auto* error = std::get_if<E>(&opened)) {
      ADD_FAILURE() << code(*error);
      std::abort();
    }
    // The store can be moved but not copied, so it has to be moved out of the result.
    return std::get<WorkProvenanceStore>(std::move(opened));
  }
  // A separate connection, so it sees what the store has committed, not what the store holds in
  // memory.
  Connection raw() { return Connection::open(db_path()); }
  // Changes the stored data behind the store's back; the rows changed.
  std::int64_t change(std::string_view sql) {
    Connection db = raw();
    const std::int64_t changed = db.execute(sql);
    db.commit();
    return changed;
  }
  // The table name is pasted into the SQL, so pass fixed names only. COUNT(*) gives one row even
  // for an empty table, which is why the result is dereferenced unchecked.
  std::int64_t count(std::string_view table) {
    return raw().query_one("SELECT COUNT(*) FROM " + std::string(table))->operator[](0).integer();
  }

  // On an error the test is marked failed but goes on with a default receipt, so later comparisons
  // may fail as a consequence; look at the first failure.
  WorkObservationReceipt record(WorkProvenanceStore& store, const WorkObservationRequest& request,
                                const std::string& key) {
    auto result = store.record_observation(body_of(request), key, NOW);
    if (const auto* error = std::get_if<E>(&result)) {
      ADD_FAILURE() << code(*error);
      return {};
    }
    return std::get<WorkObservationReceipt>(result);
  }

  base::testing::TempDir dir_;
};

TEST_F(LedgerTest, ANewLedgerIsPrivateWithOneIdentityForGood) {
  std::string identity;
  {
    WorkProvenanceStore store = open();
    // Compared for equality, so an extra bit for group or others fails as much as a missing one
    // for the owner.
    EXPECT_EQ(fs::status(dir()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(db_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    auto db = raw();
    EXPECT_EQ(
        db.query_one("SELECT schema_version FROM work_provenance_meta")->operator[](0).integer(),
        1);
    identity = db.query_one("SELECT contributor_subject_sha256 FROM work_provenance_identity")
                   ->
                   operator[](0)
                   .text();
    EXPECT_TRUE(base::is_lower_hex(identity, 64));
    // WAL is the one journal mode SQLite keeps in the file itself, so a second connection would
    // report it here if the store had switched to it.
    EXPECT_EQ(db.query_one("PRAGMA journal_mode")->operator[](0).text(), "delete");
    EXPECT_EQ(count("work_provenance_event"), 0);
    EXPECT_FALSE(fs::exists(checkpoint()));  // nothing verified yet to name
  }
  // The first store was closed at the end of its scope, so the identity compared below has to come
  // from the file.
  WorkProvenanceStore again = open();
  EXPECT_EQ(raw()
                .query_one("SELECT contributor_subject_sha256 FROM work_provenance_identity")
                ->
                operator[](0)
                .text(),
            identity);
}

TEST_F(LedgerTest, ObservationsChainAndAreAnsweredOncePerKeyAndFact) {
  WorkProvenanceStore store = open();
  const std::string contributor =
      raw()
          .query_one("SELECT contributor_subject_sha256 FROM work_provenance_identity")
          ->
          operator[](0)
          .text();
  const WorkObservationRequest request = archive_observation();
  const std::string body = body_of(request);
  const WorkObservationReceipt first = record(store, request, "observation-key-1");
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.previous_event_sha256, std::nullopt);
  // The id is made from the contributor and the digest of the body alone; neither the key nor the
  // time goes into it.
  EXPECT_EQ(first.receipt_id, receipt_id(contributor, label_digest(body)));
  // For the first event the digest takes an empty string as the previous digest, while the receipt
  // shows the same absence as nullopt.
  EXPECT_EQ(first.event_sha256,
            event_sha256("", 1, "observation", first.receipt_id, label_digest(body)));
  EXPECT_EQ(first.observed_unix, NOW);
  EXPECT_FALSE(first.artifact_authority_granted || first.authorizes_local_removal ||
               first.distribution_authorized || first.economic_value_assigned);
  // The checkpoint already names event 1 while the store is still open: recording moves it, not
  // closing.
  EXPECT_EQ(store_health::read_checkpoint(checkpoint()),
            (store_health::ChainCheckpoint{1, first.event_sha256}));

  // The same key and bytes: the stored receipt, unchanged, and no new row.
  auto replayed = store.record_observation(body, "observation-key-1", NOW + 50);
  // The replay came 50 seconds later, yet equality includes observed_unix, so the receipt still
  // says NOW and not NOW + 50.
  EXPECT_EQ(std::get<WorkObservationReceipt>(replayed), first);
  EXPECT_EQ(count("work_provenance_event"), 1);
  // The same key with other bytes; a new key with a fact already recorded.
  auto other = request;
  // Only the lineage changes. That gives other bytes, hence the conflict under the old key, but
  // not another fact: under a new key the answer is Replay.
  other.lineage_root_sha256 = label_digest("other lineage");
  EXPECT_EQ(error_of(store.record_observation(body_of(other), "observation-key-1", NOW)),
            E::IdempotencyConflict);
  EXPECT_EQ(error_of(store.record_observation(body_of(other), "observation-key-2", NOW)),
            E::Replay);
  // The key is checked before the body, the clock before the body too.
  struct KeyCase {
    std::string key;
    std::optional<E> error;
  };
  // 15 and 129 characters are refused, while a key of 128 is accepted further down, so 128 is the
  // longest key allowed.
  for (const KeyCase& c : std::vector<KeyCase>{{std::string(15, 'k'), E::InvalidIdempotencyKey},
                                               {std::string(129, 'k'), E::InvalidIdempotencyKey},
                                               {"observation key", E::InvalidIdempotencyKey},
                                               {"observation/key1", E::InvalidIdempotencyKey}}) {
    EXPECT_EQ(error_of(store.record_observation("not json", c.key, NOW)), c.error) << c.key;
  }
  // 2^53, one above 9007199254740991. This body is already recorded under another key, so getting
  // InvalidSchema and not Replay shows that the time is checked before the fact is looked up.
  EXPECT_EQ(error_of(store.record_observation(body, "observation-key-9", 9007199254740992ull)),
            E::InvalidSchema);

  const WorkObservationReceipt second =
      record(store, archive_observation("second"), std::string(128, 'k'));
  // The refused attempts in between used up no sequence number; a gap would make the chain
  // Corrupt.
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.previous_event_sha256, first.event_sha256);
  EXPECT_EQ(count("work_provenance_event"), 2);
  EXPECT_EQ(count("work_provenance_observation"), 2);
  EXPECT_EQ(count("work_provenance_idempotency"), 2);
  // Counts cannot be negative, so a sum of 0 means both tables are empty.
  EXPECT_EQ(count("work_provenance_verification") + count("work_provenance_reuse"), 0);
  auto db = raw();
  EXPECT_EQ(validate_event_chain(db), std::nullopt);
}

TEST_F(LedgerTest, PathsThatAreNotPrivateAreRefused) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;  // gives the folder to open
    E error;
  };
  for (const Case& c : std::vector<Case>{
           {"a folder open to others",
            [](const fs::path& base) {
              fs::create_directories(base / "open");
              // Set explicitly after creation, so the mode does not depend on the umask of the
              // test run.
              fs::permissions(base / "open", fs::perms(0755));
              return base / "open";
            },
            E::UnsafeRoot},
           {"a database readable by others",
            [](const fs::path& base) {
              fs::create_directories(base / "db");
              // The folder itself is made private, so the refusal can only come from the mode of
              // the file.
              fs::permissions(base / "db", fs::perms::owner_all);
              std::FILE* f = std::fopen((base / "db" / "work-provenance.sqlite3").c_str(), "w");
              std::fclose(f);
              fs::permissions(base / "db" / "work-provenance.sqlite3", fs::perms(0644));
              return base / "db";
            },
            E::UnsafeRoot},
           {"a database with a second link",
            [](const fs::path& base) {
              fs::create_directories(base / "linked");
              fs::permissions(base / "linked", fs::perms::owner_all);
              const fs::path file = base / "linked" / "work-provenance.sqlite3";
              std::fclose(std::fopen(file.c_str(), "w"));
              fs::permissions(file, fs::perms(0600));
              // The file keeps its proper 0600 mode; what is wrong is its link count of 2, as it
              // can now be reached by a name outside the private folder.
              fs::create_hard_link(file, base / "second");
              return base / "linked";
            },
            E::UnsafeRoot},
           {"a database that is a link",
            [](const fs::path& base) {
              fs::create_directories(base / "symlinked");
              fs::permissions(base / "symlinked", fs::perms::owner_all);
              std::fclose(std::fopen((base / "target").c_str(), "w"));
              // The target is private and has one link, so the refusal is for the symbolic link
              // and not for what it points to.
              fs::permissions(base / "target", fs::perms(0600));
              fs::create_symlink(base / "target", base / "symlinked" / "work-provenance.sqlite3");
              return base / "symlinked";
            },
            E::UnsafeRoot},
           {"a dangling link at the database",
            [](const fs::path& base) {
              fs::create_directories(base / "dangling");
              fs::permissions(base / "dangling", fs::perms::owner_all);
              // Unlike the case before, the target does not exist, and the expected error changes
              // with it from UnsafeRoot to Storage.
              fs::create_symlink(base / "nowhere", base / "dangling" / "work-provenance.sqlite3");
              return base / "dangling";
            },
            E::Storage},
           {"an ancestor that is a link",
            [](const fs::path& base) {
              fs::create_directories(base / "real");
              fs::create_directory_symlink(base / "real", base / "via");
              // The last folder does not exist yet, so the open must refuse the linked ancestor
              // and not create the folder through it.
              return base / "via" / "work-provenance";
            },
            E::UnsafeRoot},
           {"a path through ..", [](const fs::path& base) { return base / "x" / ".." / "y"; },
            E::UnsafeRoot},
       }) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir scratch;
    // Resolves links in the temporary path first. Where the system's temporary folder is itself
    // reached through a link, cases could otherwise be refused for that ancestor and not for the
    // fault they set up.
    const fs::path folder = c.prepare(fs::canonical(scratch.path()));
    EXPECT_EQ(error_of(WorkProvenanceStore::open(folder)), c.error);
  }
}

// Damage to stored events, each refused by a verification of the whole chain.
struct Damage {
  // More than a label: the broken-chain test compares this text to decide which damage reaches the
  // tip, so a renamed entry must be renamed there too.
  const char* name;
  const char* sql;
};
// Each statement has to match exactly one row of a ledger with two events. The JSON columns are
// cast to TEXT for replace and back to BLOB, so that the bytes differ but the column type does
// not. SQLite counts a matched row as changed even when replace finds nothing, so the searched
// text must really occur in the stored JSON.
const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"a gap", "UPDATE work_provenance_event SET sequence=3 WHERE sequence=2"},
      {"a first event with a previous digest",
       "UPDATE work_provenance_event SET previous_event_sha256=event_sha256 WHERE sequence=1"},
      {"a later event without one",
       "UPDATE work_provenance_event SET previous_event_sha256=NULL WHERE sequence=2"},
      {"another kind", "UPDATE work_provenance_event SET event_kind='gift' WHERE sequence=1"},
      {"an upper-case digest",
       "UPDATE work_provenance_event SET payload_sha256=upper(payload_sha256) WHERE sequence=1"},
      {"a receipt with white space",
       "UPDATE work_provenance_event SET receipt_json=CAST(replace(CAST(receipt_json AS TEXT),"
       "'\"sequence\":1','\"sequence\": 1') AS BLOB) WHERE sequence=1"},
      {"a receipt naming another position",
       "UPDATE work_provenance_event SET receipt_json=CAST(replace(CAST(receipt_json AS TEXT),"
       "'\"sequence\":1','\"sequence\":7') AS BLOB) WHERE sequence=1"},
      {"a flipped byte in a receipt",
       "UPDATE work_provenance_event SET receipt_json=CAST(replace(CAST(receipt_json AS TEXT),"
       "'pending','pendinG') AS BLOB) WHERE sequence=1"},
      {"a flipped byte in a request",
       "UPDATE work_provenance_observation SET request_json=CAST(replace(CAST(request_json AS "
       "TEXT),'archive-production','archive-productioN') AS BLOB) WHERE receipt_id=(SELECT "
       "receipt_id FROM work_provenance_event WHERE sequence=1)"},
      {"a fact changed",
       "UPDATE work_provenance_observation SET artifact_bytes=4097 WHERE receipt_id=(SELECT "
       "receipt_id FROM work_provenance_event WHERE sequence=1)"},
  };
  return all;
}

TEST_F(LedgerTest, ABrokenChainIsFoundAtOpenWithoutACheckpointAndInTheBackgroundWithOne) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    // Removes the damaged ledger and its checkpoint from the round before, so each damage starts
    // from a new chain of two events.
    fs::remove_all(dir());
    {
      WorkProvenanceStore store = open();
      record(store, archive_observation("a"), "observation-key-a");
      record(store, archive_observation("b"), "observation-key-b");
    }
    EXPECT_EQ(change(damage.sql), 1);
    {
      auto db = raw();
      EXPECT_EQ(validate_event_chain(db), E::Corrupt);
    }
    // The checkpoint names the second event: unless the damage reaches it, the open verifies it
    // alone and passes; the whole chain, verified in the background, does not.
    const bool reaches_tip = std::string_view(damage.name) == "a gap" ||
                             std::string_view(damage.name) == "a later event without one";
    {
      auto opened = WorkProvenanceStore::open(dir());
      // The gap moves event 2 to 3, so the checkpoint's sequence 2 names no row; the missing
      // previous digest sits in row 2 itself. The other entries touch only event 1 or its
      // observation, which an open starting from checkpoint 2 does not read again.
      if (reaches_tip) {
        EXPECT_EQ(error_of(opened), E::Corrupt);
      } else {
        ASSERT_EQ(error_of(opened), std::nullopt);
        const auto& store = std::get<WorkProvenanceStore>(opened);
        // Never signalled, so the verification runs to its end and its answer covers the whole
        // chain.
        base::StopEvent stop;
        EXPECT_EQ(store.full_verification()(stop),
                  (store_health::StoreFault{500, "work_provenance_corrupt"}));
      }
    }
    // Without the checkpoint the open verifies everything.
    fs::remove(checkpoint());
    EXPECT_EQ(error_of(WorkProvenanceStore::open(dir())), E::Corrupt);
  }
}

TEST_F(LedgerTest, AReplayAnswersOnlyTheReceiptItsEventKeeps) {
  WorkProvenanceStore store = open();
  const std::string body = body_of(archive_observation());
  record(store, archive_observation(), "observation-key-1");
  // Alters only the copy of the receipt in the key's row, from 1700000000 to 1700000001. It is
  // still well-formed JSON, so it takes a comparison with the receipt kept in the event to find
  // the difference.
  change(
      "UPDATE work_provenance_idempotency SET receipt_json=CAST(replace(CAST(receipt_json AS "
      "TEXT),'\"observed_unix\":1700000000','\"observed_unix\":1700000001') AS BLOB)");
  EXPECT_EQ(error_of(store.record_observation(body, "observation-key-1", NOW)), E::Corrupt);
}

TEST_F(LedgerTest, TheCheckpointIsTrustedOnlyWhereItNamesAStoredEventWithItsDigest) {
  std::string first_event;
  {
    WorkProvenanceStore store = open();
    first_event = record(store, archive_observation("a"), "observation-key-a").event_sha256;
    record(store, archive_observation("b"), "observation-key-b");
  }
  // A checkpoint of another chain, or of an event the ledger no longer has.
  store_health::write_checkpoint(checkpoint(), {2, first_event});
  // Row 2 exists, but first_event is the digest of row 1. A readable checkpoint that disagrees
  // with the ledger is Corrupt; it does not fall back to verifying everything, as the unreadable
  // one below does.
  EXPECT_EQ(error_of(WorkProvenanceStore::open(dir())), E::Corrupt);
  store_health::write_checkpoint(checkpoint(), {5, first_event});
  // The ledger ends at 2, so sequence 5 names no row. For this reason the checkpoint must never
  // get ahead of the committed events.
  EXPECT_EQ(error_of(WorkProvenanceStore::open(dir())), E::Corrupt);
  // An older checkpoint is still true, and the open moves it to the tip.
  store_health::write_checkpoint(checkpoint(), {1, first_event});
  {
    WorkProvenanceStore store = open();
    EXPECT_EQ(store_health::read_checkpoint(checkpoint())->sequence, 2u);
  }
  // An unreadable one means verifying all.
  std::FILE* f = std::fopen(checkpoint().c_str(), "w");
  std::fputs("garbage", f);
  std::fclose(f);
  // The fixture's open aborts on an error, so getting past this line shows that the garbage was
  // not taken for a fault of the ledger.
  WorkProvenanceStore store = open();
  base::StopEvent stop;
  EXPECT_EQ(store.full_verification()(stop), std::nullopt);
}

TEST_F(LedgerTest, AFaultOfTheDataAttachesARefusingLedgerAndLeavesItsFile) {
  { open(); }
  // A new ledger has version 1 and this one has no events, so the schema version is the only thing
  // that can be at fault.
  change("UPDATE work_provenance_meta SET schema_version=2");
  // Compares raw bytes and not rows, so any write during the refused open would show. The int from
  // fgetc keeps a byte of 0xFF distinct from EOF.
  const std::string before = [&] {
    std::FILE* f = std::fopen(db_path().c_str(), "rb");
    std::string bytes;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) bytes.push_back(char(c));
    std::fclose(f);
    return bytes;
  }();
  std::FILE* events = std::tmpfile();
  auto attached =
      store_health::open_or_refusing("work_provenance", WorkProvenanceStore::open(dir()), events);
  // The Corrupt result has been turned into a store, so start-up can go on; the fault shows up
  // again as the answer to each operation tried on it.
  ASSERT_TRUE(std::holds_alternative<WorkProvenanceStore>(attached));
  auto& store = std::get<WorkProvenanceStore>(attached);
  EXPECT_EQ(
      error_of(store.record_observation(body_of(archive_observation()), "observation-key-1", NOW)),
      E::Corrupt);
  // C requires a reposition between writing and reading the same stream, and the line has to be
  // read from its start.
  std::rewind(events);
  char line[128] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, events));
  EXPECT_STREQ(line, "store_refusing store=work_provenance kind=work_provenance_corrupt\n");
  std::fclose(events);
  std::FILE* f = std::fopen(db_path().c_str(), "rb");
  std::string after;
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) after.push_back(char(c));
  std::fclose(f);
  EXPECT_EQ(after, before);  // nothing repaired
  // A path that is not private still ends start-up.
  fs::permissions(dir(), fs::perms(0755));
  // The schema still says version 2, so getting UnsafeRoot and not Corrupt shows that the folder
  // is checked before the data.
  auto unsafe =
      store_health::open_or_refusing("work_provenance", WorkProvenanceStore::open(dir()), nullptr);
  EXPECT_EQ(error_of(unsafe), E::UnsafeRoot);
}

TEST_F(LedgerTest, TheTipAtTheLastSequenceRefusesTheNextObservation) {
  WorkProvenanceStore store = open();
  record(store, archive_observation("a"), "observation-key-a");
  // Moves the only event to 2^53 - 1, so the next would need 9007199254740992. The store was
  // opened before this change and must still see it, so the tip it remembers from its own append
  // is not enough.
  change("UPDATE work_provenance_event SET sequence=9007199254740991");
  EXPECT_EQ(error_of(store.record_observation(body_of(archive_observation("b")),
                                              "observation-key-b", NOW)),
            E::Corrupt);
}

// SIGKILL inside the append's immediate transaction, after each of its inserts and at its commit:
// the next open finds the ledger as it was, chain intact, and the same observation then records
// at the same place.
int kill_after_changes = 0;
// SQLite calls this once for each row inserted, updated or deleted, so a start value of 3 dies on
// the third insert. It is not called for WITHOUT ROWID tables, so the counting relies on the
// ledger's tables having rowids.
void kill_on_change(void*, int, const char*, const char*, sqlite3_int64) {
  // SIGKILL cannot be caught, so no destructor and no rollback runs; the file stays as a crash
  // would leave it.
  if (--kill_after_changes == 0) ::raise(SIGKILL);
}
// Runs before the commit completes. Zero would let the commit go on and any other value would turn
// it into a rollback.
int kill_on_commit(void*) {
  ::raise(SIGKILL);
  return 0;
}

TEST_F(LedgerTest, AnAppendKilledInsideItsTransactionLeavesThePreviousLedger) {
  std::string first_event;
  {
    WorkProvenanceStore store = open();
    first_event = record(store, archive_observation("a"), "observation-key-a").event_sha256;
  }
  const std::string body = body_of(archive_observation("b"));
  // After the event row, the observation row, the key's row, and at the commit.
  for (int point = 1; point <= 4; ++point) {
    SCOPED_TRACE(point);
    // The store is opened inside the other process, because a SQLite connection must not be
    // carried across a fork. The result has to be false: true would mean that the append finished
    // without the hook firing.
    EXPECT_FALSE(base::testing::in_other_process([&] {
      WorkProvenanceStore store = open();
      sqlite3* handle = store.connection().handle();
      if (point < 4) {
        // The hooks are set after the open, so writes made by the open itself are not counted.
        kill_after_changes = point;
        sqlite3_update_hook(handle, kill_on_change, nullptr);
      } else {
        sqlite3_commit_hook(handle, kill_on_commit, nullptr);
      }
      (void)store.record_observation(body, "observation-key-b", NOW);
    }));
    // SQLite undoes an unfinished transaction from the journal left on disk when the file is next
    // read, so this open recovers first and then verifies.
    WorkProvenanceStore reopened = open();
    EXPECT_EQ(count("work_provenance_event"), 1);
    EXPECT_EQ(count("work_provenance_observation"), 1);
    EXPECT_EQ(count("work_provenance_idempotency"), 1);
    // Even after the kill at the commit the checkpoint names event 1, so it is not moved to an
    // event before that event is committed.
    EXPECT_EQ(store_health::read_checkpoint(checkpoint()),
              (store_health::ChainCheckpoint{1, first_event}));
    auto db = raw();
    EXPECT_EQ(validate_event_chain(db), std::nullopt);
  }
  WorkProvenanceStore store = open();
  // Key and body are those of the killed appends. Neither Replay nor IdempotencyConflict may come
  // back, as either would mean that a part of those appends had stayed.
  const WorkObservationReceipt second =
      record(store, archive_observation("b"), "observation-key-b");
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.previous_event_sha256, first_event);
}

}  // namespace
}  // namespace vellox_razod_agent::work_provenance
