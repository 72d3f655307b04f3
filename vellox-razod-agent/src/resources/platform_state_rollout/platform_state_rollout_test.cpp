/*
 * Tests receipts, bound reads, locked databases and the backup check on real files in temporary
 * directories. Databases come from the real store, at schema 6, and are then altered step by step
 * to bring out one error after another. Steps in a test build on what earlier ones left, such as a
 * pending file or a changed user_version, so their order matters. An empty Outcome is success, so
 * EXPECT_FALSE on a call that returns one asserts that it worked.
 */
#include "vellox-razod-agent/src/resources/platform_state_rollout/platform_state_rollout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"

namespace vellox_razod_agent::platform_state_rollout {
namespace {

namespace fs = std::filesystem;
using E = PlatformStateRolloutError;

fs::path make_state(const fs::path& root) {
  const fs::path db = root / "state-v1" / "common-agent-state.sqlite";
  platform_contract::CommonAgentStateError error(
      platform_contract::CommonAgentStateError::Kind::Storage);
  // The store is a temporary and is closed when this statement ends, so the caller gets a database
  // that nobody holds open.
  EXPECT_TRUE(platform_contract::CommonAgentStateStore::open(db, error));
  return db;
}

void write_private(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  // A new stream file takes its mode from the umask, so the exact 0600 that BoundRead demands is
  // set afterwards.
  fs::permissions(path, fs::perms(0600));
}

// Well formed but made up: it passes valid_fingerprint for schemas 1 to 6 and describes no real
// file.
PlatformStateFingerprint fingerprint(std::uint64_t schema) {
  return {.schema = schema, .bytes = 4096, .sha256 = std::string(64, 'a')};
}

TEST(PlatformStateRollout, ReceiptsRoundTripAndKeepTheirRules) {
  PlatformStateRolloutReceipt fresh;
  fresh.disposition = "fresh";
  EXPECT_EQ(base::write_json(fresh.to_json()),
            "{\"format\":\"vellox-common-platform-state-rollout-v1\",\"version\":1,"
            "\"target_schema\":6,\"disposition\":\"fresh\",\"source\":null,\"backup\":null}");
  EXPECT_TRUE(fresh.valid());
  PlatformStateRolloutReceipt preserved;
  preserved.disposition = "preserved";
  preserved.source = fingerprint(5);
  // Each fingerprint is valid alone; the receipt fails only because schemas 5 and 4 differ.
  preserved.backup = fingerprint(4);
  EXPECT_FALSE(preserved.valid());
  preserved.backup = fingerprint(5);
  EXPECT_TRUE(preserved.valid());
  // One fault in each: no bytes, one byte over the limit, an upper-case digest, and a schema past
  // 6.
  for (const PlatformStateFingerprint& bad :
       {PlatformStateFingerprint{6, 0, std::string(64, 'a')},
        PlatformStateFingerprint{6, MAX_DATABASE_BYTES + 1, std::string(64, 'a')},
        PlatformStateFingerprint{6, 1, std::string(64, 'A')},
        PlatformStateFingerprint{7, 1, std::string(64, 'a')}}) {
    EXPECT_FALSE(valid_fingerprint(bad));
  }
  // Key order does not matter when reading; absent fingerprints read as none.
  const auto read = PlatformStateRolloutReceipt::read(base::parse_json(
      R"({"version":1,"target_schema":6,"format":"vellox-common-platform-state-rollout-v1","disposition":"fresh"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, fresh);
  // The completed flag is missing, and the reader gives it no default.
  EXPECT_FALSE(PlatformStateRollbackReceipt::read(base::parse_json(
      R"({"format":"vellox-common-platform-state-rollback-v1","version":1,"discarded":{"schema":6,"bytes":1,"sha256":"x"},"restored":{"schema":5,"bytes":1,"sha256":"x"}})")));
}

TEST(PlatformStateRollout, ReceiptsAreWrittenOnceThroughAPendingFile) {
  base::testing::TempDir dir;
  const fs::path rollout = dir.path() / "rollout-schema6";
  fs::create_directory(rollout);
  // The receipt functions refuse a directory that is not private, so the mode is set by hand.
  fs::permissions(rollout, fs::perms(0700));
  PlatformStateRollbackReceipt receipt{.discarded = fingerprint(6), .restored = fingerprint(5)};
  const fs::path path = rollout / ROLLBACK_RECEIPT;
  const Outcome written = write_receipt(path, receipt.to_json(), false);
  ASSERT_FALSE(written) << debug_name(*written);
  EXPECT_FALSE(fs::exists(path.string() + ".pending"));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  PlatformStateRolloutError error{};
  EXPECT_EQ(read_rollback_receipt(path, error), receipt);
  receipt.completed = true;
  // The pending file is written before publish finds the receipt in place, so this refusal leaves
  // it behind.
  EXPECT_EQ(write_receipt(path, receipt.to_json(), false), E::Incomplete);
  EXPECT_TRUE(fs::exists(path.string() + ".pending"));  // left for the next run to find
  // Allowing replacement does not help here: the leftover pending file stops create_file before
  // publish is reached.
  EXPECT_EQ(write_receipt(path, receipt.to_json(), true), E::UnsafePath);
  fs::remove(path.string() + ".pending");
  ASSERT_FALSE(write_receipt(path, receipt.to_json(), true));
  EXPECT_EQ(read_rollback_receipt(path, error)->completed, true);

  const fs::path big = rollout / "big.json";
  const std::string minimal =
      R"({"format":"vellox-common-platform-state-rollout-v1","version":1,"target_schema":6,"disposition":"fresh"})";
  // Trailing spaces are legal JSON, so the padding brings a good receipt to exactly the limit
  // without changing its meaning.
  write_private(big, minimal + std::string(8192 - minimal.size(), ' '));
  ASSERT_EQ(fs::file_size(big), 8192u);
  EXPECT_TRUE(read_rollout_receipt(big, error));
  // One byte over is refused by size, before any parsing.
  write_private(big, std::string(8193, ' '));
  EXPECT_FALSE(read_rollout_receipt(big, error));
  EXPECT_EQ(error, E::InvalidState);
  write_private(
      big,
      R"({"format":"vellox-common-platform-state-rollout-v1","version":1,"target_schema":6,"disposition":"fresh","extra":1})");
  EXPECT_FALSE(read_rollout_receipt(big, error));
  EXPECT_EQ(error, E::InvalidState);
  // The same file now fails for its mode, which is checked before its contents are read.
  fs::permissions(big, fs::perms(0640));
  EXPECT_FALSE(read_rollout_receipt(big, error));
  EXPECT_EQ(error, E::UnsafePath);
}

TEST(PlatformStateRollout, ALockedDatabaseIsFingerprintedAndHeldStill) {
  base::testing::TempDir dir;
  const fs::path db = make_state(dir.path());
  PlatformStateRolloutError error{};
  auto locked = LockedDatabase::open(db, error);
  ASSERT_TRUE(locked) << debug_name(error);
  EXPECT_EQ(locked->fingerprint().schema, 6u);
  EXPECT_EQ(locked->fingerprint().bytes, fs::file_size(db));
  EXPECT_FALSE(locked->verify());
  EXPECT_FALSE(locked->require_inactive());
  // A second reader gets in while the first holds its transaction, since read locks are shared.
  EXPECT_EQ(preserved_live_schema(db, error), 6u);
  // Another connection cannot commit while it is held.
  auto writer = base::sqlite::Connection::open(db, {.busy_timeout_ms = 0});
  // With no busy timeout the writer fails at once instead of waiting for the reader to finish.
  EXPECT_THROW(writer.execute_script("PRAGMA user_version=5;"), base::sqlite::Error);
  locked.reset();

  // An empty file is enough, because only its presence is looked at.
  std::ofstream(db.string() + "-wal") << "";
  EXPECT_FALSE(LockedDatabase::open(db, error));
  EXPECT_EQ(error, E::ActiveState);
  fs::remove(db.string() + "-wal");
  // This commit succeeds now that the lock is gone. The meta row still says 6.
  writer.execute_script("PRAGMA user_version=5;");
  EXPECT_FALSE(LockedDatabase::open(db, error));
  EXPECT_EQ(error, E::InvalidState);  // differs from its meta row
  // Sets the version back to 6 so that the unfinished mutation is the only thing left to object
  // to. The open still succeeds, because activity is a question for require_inactive alone.
  writer.execute_script(
      "PRAGMA user_version=6; INSERT INTO durable_mutations VALUES('ai','m','a','" +
      std::string(64, 'a') + "','PREPARED',1);");
  locked = LockedDatabase::open(db, error);
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->require_inactive(), E::ActiveState);
  locked.reset();
  fs::permissions(db, fs::perms(0640));
  EXPECT_FALSE(LockedDatabase::open(db, error));
  EXPECT_EQ(error, E::UnsafePath);
}

TEST(PlatformStateRollout, AFileChangedAfterItsOpenIsNotHashed) {
  base::testing::TempDir dir;
  const fs::path file = dir.path() / "data";
  write_private(file, "some bytes");
  PlatformStateRolloutError error{};
  auto read = BoundRead::open(file, std::nullopt, error);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->stream(nullptr, error));
  // The file grows from 10 bytes to 14. The check at the start of stream sees the new size, so
  // nothing is read.
  std::ofstream(file, std::ios::app) << "more";
  EXPECT_FALSE(read->stream(nullptr, error));
  EXPECT_EQ(error, E::HashMismatch);
}

TEST(PlatformStateRollout, TheBackupMustMatchItsReceipt) {
  base::testing::TempDir dir;
  const fs::path rollout = dir.path() / "rollout";
  fs::create_directory(rollout);
  fs::permissions(rollout, fs::perms(0700));
  PlatformStateRolloutReceipt fresh;
  fresh.disposition = "fresh";
  // No backup exists yet, which is what a "fresh" receipt promises.
  EXPECT_FALSE(verify_backup(rollout, fresh));
  const fs::path live = make_state(dir.path());
  fs::copy_file(live, rollout / BACKUP_DATABASE);
  fs::permissions(rollout / BACKUP_DATABASE, fs::perms(0600));
  EXPECT_EQ(verify_backup(rollout, fresh), E::Incomplete);
  PlatformStateRolloutError error{};
  const auto held = LockedDatabase::open(rollout / BACKUP_DATABASE, error);
  ASSERT_TRUE(held);
  PlatformStateRolloutReceipt preserved;
  preserved.disposition = "preserved";
  preserved.source = held->fingerprint();
  // A preserved receipt must name a schema from 1 to 5 to be valid at all. Size and digest stay
  // true to the file, so the schema alone causes the mismatch.
  preserved.source->schema = 5;
  preserved.backup = preserved.source;
  EXPECT_EQ(verify_backup(rollout, preserved), E::HashMismatch);  // the file says schema 6
}

TEST(PlatformStateRollout, ErrorTexts) {
  EXPECT_EQ(display_text(E::ConfirmationRequired),
            "platform_state_rollout_discard_confirmation_required");
  // The last entry of the table, which would show a text missing or added before it.
  EXPECT_EQ(display_text(E::RolledBack), "platform_state_rollout_rolled_back");
  EXPECT_EQ(debug_name(E::HashMismatch), "HashMismatch");
}

}  // namespace
}  // namespace vellox_razod_agent::platform_state_rollout
