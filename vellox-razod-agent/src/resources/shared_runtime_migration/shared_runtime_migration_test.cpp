/*
 * Runs the migration on real folders under a temporary home and checks the receipts, the copied
 * tree and the error codes. The fixture points HOME at that home before it asks the module for the
 * shared root and the legacy folders, so the paths under test lie inside the temporary folder.
 * Helpers fill the legacy folders with owner-only files and SQLite databases. A tree is then
 * reduced to a map of names and contents, so that source, copy and rebuilt state can be compared
 * with one equality check. One test kills a forked child during the work and lets the parent start
 * again on what it left.
 */
#include "vellox-razod-agent/src/resources/shared_runtime_migration/shared_runtime_migration.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox_razod_agent::shared_runtime_migration {
namespace {

namespace fs = std::filesystem;
using E = SharedRuntimeMigrationError;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mode is set explicitly because a new file's mode depends on the umask, and the migration
// refuses a key file with mode 0644. The stream is a temporary, so the text is flushed and the
// file closed before its mode changes.
void write_private(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms(0600));
}

// Only the last folder gets mode 0700, while parents created on the way keep the mode the umask
// gives them. Nested private folders are therefore made one level at a time, as full_donor does
// for "network-reserve" and then "keys".
void make_private_dir(const fs::path& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(0700));
}

// The rows are random, so two databases made here do not match by chance and an equal row digest
// shows that the data was copied. With 300 rows the file holds about 300 KB, which spreads its
// backup over several steps.
void make_database(const fs::path& path, int rows) {
  {
    // The inner scope closes the connection before the mode is set, so no handle of the test is
    // still open when the migration reads the file.
    auto connection = base::sqlite::Connection::open(path);
    connection.execute_script("PRAGMA journal_mode=DELETE; CREATE TABLE t(x); ");
    for (int i = 0; i < rows; ++i) {
      connection.execute_script("INSERT INTO t VALUES(randomblob(1000));");
    }
  }
  fs::permissions(path, fs::perms(0600));
}

// Hashes the rows in rowid order instead of the file's bytes, because a copy made through SQLite
// may differ from its source in header fields and still hold the same data.
std::string database_rows(const fs::path& path) {
  auto connection = base::sqlite::Connection::open(path, {.read_only = true});
  std::string digest;
  for (const base::sqlite::Row& row : connection.query("SELECT hex(x) FROM t ORDER BY rowid")) {
    digest += row[0].text();
  }
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()));
}

// What a reader of "state-v1" sees: every name with its bytes, databases by their rows.
std::map<std::string, std::string> contents(const fs::path& state) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(state)) {
    const std::string name = fs::relative(entry.path(), state).string();
    if (entry.is_directory()) {
      seen[name] = "dir";
    } else if (name.ends_with(".db") || name.ends_with(".sqlite") || name.ends_with(".sqlite3")) {
      seen[name] = database_rows(entry.path());
    } else {
      // A name such as "network-reserve.sqlite3-wal" does not end in ".sqlite3", so log files land
      // here and are compared byte for byte.
      seen[name] = read_text(entry.path());
    }
  }
  return seen;
}

// The members are public because the case tables below hold generic lambdas that receive the
// fixture and arrange folders through it.
class SharedRuntimeMigrationTest : public ::testing::Test {
 public:
  // The home path is resolved with canonical first, so a linked temporary directory does not put a
  // symbolic link into the paths under test. HOME is already set when the body runs, which both
  // path functions called there depend on.
  SharedRuntimeMigrationTest()
      : home_(fs::canonical(dir_.path()) / "home"), env_("HOME", home_.string()) {
    make_private_dir(home_);
    root_ = std::get<fs::path>(canonical_shared_root());
    make_private_dir(root_);
    candidates_ = std::get<std::vector<LegacyStateCandidate>>(legacy_candidates_for_current_user());
  }

  // Creates the candidate folder as a side effect, since a folder that is merely listed in
  // candidates_ does not exist yet. Indexes follow donor order: 0 is the product, 1 the candidate
  // and 2 quarn.
  fs::path legacy(int index) {
    const fs::path path = candidates_[index].path;
    make_private_dir(path);
    return path;
  }
  MigrationResult<SharedRuntimeMigrationReceipt> migrate() {
    return prepare_shared_runtime_state(root_, candidates_);
  }
  // ADD_FAILURE does not stop the test. After an error the caller gets a default receipt, whose
  // state is "preparing", so a later check for "complete" fails as well.
  SharedRuntimeMigrationReceipt migrated() {
    auto result = migrate();
    if (const auto* error = std::get_if<E>(&result)) {
      ADD_FAILURE() << debug_name(*error);
      return {};
    }
    return std::get<SharedRuntimeMigrationReceipt>(result);
  }
  // A full AI donor: key, small files, the state databases and a reserve tree.
  fs::path full_donor(int index) {
    const fs::path donor = legacy(index);
    write_private(donor / "network-observability-ed25519", std::string(32, 'k'));
    write_private(donor / "network-observability-state.json", "{}");
    write_private(donor / "telemetry-preference.json", "{\"schema\":1,\"enabled\":false}\n");
    make_database(donor / "agent-state.db", 300);
    make_database(donor / "agent-state.contribution.sqlite", 3);
    make_private_dir(donor / "network-reserve");
    make_private_dir(donor / "network-reserve" / "keys");
    write_private(donor / "network-reserve" / "keys" / "a.key", "key");
    make_database(donor / "network-reserve" / "network-reserve.sqlite3", 2);
    // The two log files hold plain marker text and are written after the database connection has
    // closed, so SQLite does not meet them while the rows are inserted.
    write_private(donor / "network-reserve" / "network-reserve.sqlite3-wal", "wal");
    write_private(donor / "network-reserve" / "network-reserve.sqlite3-shm", "shm");
    return donor;
  }

  // Declaration order matters: home_ is computed from dir_ and env_ from home_, and C++
  // initializes members in this order whatever the constructor's list says.
  base::testing::TempDir dir_;
  fs::path home_;
  base::testing::ScopedEnv env_;
  fs::path root_;
  std::vector<LegacyStateCandidate> candidates_;
};

TEST_F(SharedRuntimeMigrationTest, WithoutLegacyStateAnEmptyStateIsPutInPlaceOnce) {
  const auto receipt = migrated();
  EXPECT_EQ(receipt.state, "complete");
  // The exact bytes are pinned: keys in alphabetical order, absent values written as null, no
  // spaces and one closing line feed. Both receipts have to match this line, so a change in the
  // serializer shows up here.
  const std::string line =
      "{\"conflict_source_ids\":[],\"donor_policy\":\"ai-product_then_ai-candidate_then_quarn-v1\","
      "\"format\":\"vellox-common-k2k-migration\",\"identity_sha256\":null,\"source_id\":null,"
      "\"state\":\"complete\",\"version\":1}\n";
  EXPECT_EQ(read_text(root_ / "migration-v1.json"), line);
  EXPECT_EQ(read_text(root_ / "state-v1" / "migration-source.json"), line);
  // The single entry is the receipt copy, so the state is otherwise empty.
  EXPECT_EQ(contents(root_ / "state-v1").size(), 1u);
  EXPECT_FALSE(fs::exists(root_ / ".state-v1.migrating"));

  // A later start copies nothing, even from a folder that appeared since.
  full_donor(0);
  EXPECT_EQ(migrated(), receipt);
  EXPECT_EQ(read_text(root_ / "migration-v1.json"), line);
  EXPECT_EQ(contents(root_ / "state-v1").size(), 1u);
}

// The table shows that a conflict needs two different keys: 'a' against 'b' lists the candidate,
// while equal keys or no keys leave the list empty. Quarn is taken only when neither AI folder
// holds state, and a telemetry preference does not count as state.
TEST_F(SharedRuntimeMigrationTest, TheDonorIsChosenByPolicyAndOtherAiStateListedAsConflict) {
  struct Case {
    const char* name;
    std::function<void(SharedRuntimeMigrationTest&)> arrange;
    std::optional<std::string> source;
    std::vector<std::string> conflicts;
  };
  const std::vector<Case> cases = {
      {"different keys",
       [](auto& t) {
         write_private(t.legacy(0) / "network-observability-ed25519", std::string(32, 'a'));
         write_private(t.legacy(1) / "network-observability-ed25519", std::string(32, 'b'));
       },
       "ai-product-v1",
       {"ai-candidate-v1"}},
      {"same keys",
       [](auto& t) {
         write_private(t.legacy(0) / "network-observability-ed25519", std::string(32, 'a'));
         write_private(t.legacy(1) / "network-observability-ed25519", std::string(32, 'a'));
       },
       "ai-product-v1",
       {}},
      {"neither has a key",
       [](auto& t) {
         write_private(t.legacy(0) / "network-observability-state.json", "{}");
         write_private(t.legacy(1) / "network-observability-state.json", "{}");
       },
       "ai-product-v1",
       {}},
      {"only the candidate and quarn",
       [](auto& t) {
         write_private(t.legacy(1) / "network-observability-state.json", "{}");
         write_private(t.legacy(2) / "network-observability-state.json", "{}");
       },
       "ai-candidate-v1",
       {}},
      {"a preference alone is no state",
       [](auto& t) {
         write_private(t.legacy(0) / "telemetry-preference.json", "{}");
         write_private(t.legacy(2) / "network-observability-state.json", "{}");
       },
       "quarn-product-v1",
       {}},
  };
  for (const Case& c : cases) {
    // The shared root lies under "Library" too, so this removes the previous case's receipts and
    // state along with its legacy folders. The root then has to be made again with mode 0700.
    fs::remove_all(home_ / "Library");
    make_private_dir(root_);
    c.arrange(*this);
    const auto receipt = migrated();
    EXPECT_EQ(receipt.source_id, c.source) << c.name;
    EXPECT_EQ(receipt.conflict_source_ids, c.conflicts) << c.name;
  }
}

TEST_F(SharedRuntimeMigrationTest, TheDonorsStateIsCopiedWithoutLogFilesAndTheLegacyFolderKept) {
  const fs::path donor = full_donor(0);
  const auto before = contents(donor);
  const auto receipt = migrated();
  EXPECT_EQ(receipt.source_id, "ai-product-v1");
  EXPECT_EQ(receipt.identity_sha256,
            base::sha256_hex(base::ByteView(
                reinterpret_cast<const std::uint8_t*>(std::string(32, 'k').data()), 32)));
  auto copied = contents(root_ / "state-v1");
  // The receipt copy exists only in the new state, so it is taken out before the comparison.
  // Requiring one erased entry also proves that it was there.
  EXPECT_EQ(copied.erase("migration-source.json"), 1u);
  auto expected = before;
  expected.erase("network-reserve/network-reserve.sqlite3-wal");
  expected.erase("network-reserve/network-reserve.sqlite3-shm");
  EXPECT_EQ(copied, expected);
  // The source is compared with its own earlier snapshot, including the two log files that the
  // copy leaves out.
  EXPECT_EQ(contents(donor), before);
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "state-v1")) {
    const auto mode = static_cast<unsigned>(fs::symlink_status(entry.path()).permissions());
    EXPECT_EQ(mode, entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
}

// Each case breaks one candidate in one way. Keys of 31 and 33 bytes fail on either side of the
// accepted 32, and they sit in the last candidate, so that one is inspected as well.
TEST_F(SharedRuntimeMigrationTest, UnsafeLegacyFoldersFailBeforeTheRootIsWritten) {
  struct Case {
    const char* name;
    std::function<void(SharedRuntimeMigrationTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"open folder", [](auto& t) { fs::permissions(t.legacy(0), fs::perms(0755)); }},
      {"linked folder",
       [](auto& t) {
         const fs::path real = t.home_ / "real";
         make_private_dir(real);
         // Only the parent is created here. Calling legacy(1) would make a real folder at the
         // place where the link has to go.
         fs::create_directories(t.candidates_[1].path.parent_path());
         fs::create_directory_symlink(real, t.candidates_[1].path);
       }},
      {"short key",
       [](auto& t) {
         write_private(t.legacy(2) / "network-observability-ed25519", std::string(31, 'k'));
       }},
      {"long key",
       [](auto& t) {
         write_private(t.legacy(2) / "network-observability-ed25519", std::string(33, 'k'));
       }},
      {"public key file",
       [](auto& t) {
         write_private(t.legacy(0) / "network-observability-ed25519", std::string(32, 'k'));
         fs::permissions(t.candidates_[0].path / "network-observability-ed25519", fs::perms(0644));
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_ / "Library");
    fs::remove_all(home_ / "real");
    make_private_dir(root_);
    c.arrange(*this);
    const auto result = migrate();
    ASSERT_TRUE(std::holds_alternative<E>(result)) << c.name;
    EXPECT_EQ(std::get<E>(result), E::UnsafeLegacy) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "migration-v1.json")) << c.name;
  }
}

TEST_F(SharedRuntimeMigrationTest, AnOversizedReserveTreeFailsTheWholeCopy) {
  const fs::path donor = legacy(0);
  make_private_dir(donor / "network-reserve");
  // The loop includes 20000 itself, so it makes 20001 empty files, one more than MAX_TREE_FILES.
  // Their total size is zero, which leaves the count as the limit that fails.
  for (int i = 0; i <= 20000; ++i) {
    ::close(::open((donor / "network-reserve" / std::to_string(i)).c_str(),
                   O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  const auto result = migrate();
  ASSERT_TRUE(std::holds_alternative<E>(result));
  EXPECT_EQ(std::get<E>(result), E::UnsafeLegacy);
  EXPECT_FALSE(fs::exists(root_ / "state-v1"));
}

TEST_F(SharedRuntimeMigrationTest, ABrokenStoredReceiptIsACorruptJournalAndAnOpenRootUnsafe) {
  migrated();
  const fs::path stored = root_ / "state-v1" / "migration-source.json";
  // The text ends in a brace and a line feed. Cutting those two characters lets the second case
  // add an unknown key and close the object again, so the JSON stays well formed and the key
  // itself is what gets refused.
  const std::string good = read_text(stored);
  for (const std::string& bad :
       {std::string(), good.substr(0, good.size() - 2) + ",\"extra\":1}\n",
        std::string("{\"conflict_source_ids\":[],\"donor_policy\":\"ai-product_then_ai-candidate_"
                    "then_quarn-v1\",\"format\":\"vellox-common-k2k-migration\",\"state\":"
                    "\"complete\",\"version\":2}\n"),
        std::string("{\"conflict_source_ids\":[],\"donor_policy\":\"ai-product_then_ai-candidate_"
                    "then_quarn-v1\",\"format\":\"vellox-common-k2k-migration\",\"state\":"
                    "\"preparing\",\"version\":1}\n")}) {
    fs::remove(stored);
    // An empty string stands for a missing file: the stored receipt was just removed and is not
    // written again.
    if (!bad.empty()) write_private(stored, bad);
    const auto result = migrate();
    ASSERT_TRUE(std::holds_alternative<E>(result)) << bad;
    EXPECT_EQ(std::get<E>(result), E::CorruptJournal) << bad;
  }
  // The last broken receipt is still in place, so getting UnsafeRoot instead of CorruptJournal
  // shows that the root's mode is judged first.
  fs::permissions(root_, fs::perms(0750));
  const auto result = migrate();
  ASSERT_TRUE(std::holds_alternative<E>(result));
  EXPECT_EQ(std::get<E>(result), E::UnsafeRoot);
}

TEST_F(SharedRuntimeMigrationTest, AStartKilledMidCopyOrBeforeTheRenameIsRebuiltTheSame) {
  full_donor(0);
  std::map<std::string, std::string> reference;
  {
    base::testing::TempDir other;
    const fs::path reference_root = fs::canonical(other.path()) / "root";
    make_private_dir(reference_root);
    ASSERT_TRUE(std::holds_alternative<SharedRuntimeMigrationReceipt>(
        prepare_shared_runtime_state(reference_root, candidates_)));
    // This undisturbed run from the same donor gives the expected result, with databases reduced
    // to row digests before the temporary root is deleted.
    reference = contents(reference_root / "state-v1");
  }
  for (const char* point :
       {"shared-runtime-migration-backup-step", "shared-runtime-migration-rename"}) {
    fs::remove_all(root_);
    make_private_dir(root_);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The fault is installed in the child alone, so the parent's later run is not interrupted.
    // SIGKILL lets no destructor or cleanup run, as in a real sudden death. If the named point is
    // not reached, the child leaves with code 3 and the WIFSIGNALED check fails.
    if (pid == 0) {
      // The third backup step is inside the copy of the 300-row state database.
      base::inject_fs_fault({.operation = base::FsOperation::Point,
                             .nth = std::string_view(point).ends_with("step") ? 3u : 1u,
                             .path_contains = point,
                             .action = [](std::string_view) { ::kill(::getpid(), SIGKILL); }});
      (void)migrate();
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << point;
    // These three checks describe what a killed start leaves: no "state-v1", a staging folder and
    // a root receipt that still says "preparing". The next run begins from exactly this.
    EXPECT_FALSE(fs::exists(root_ / "state-v1")) << point;
    EXPECT_TRUE(fs::exists(root_ / ".state-v1.migrating")) << point;
    EXPECT_NE(read_text(root_ / "migration-v1.json").find("\"preparing\""), std::string::npos);
    const auto receipt = migrated();
    EXPECT_EQ(receipt.state, "complete");
    EXPECT_EQ(contents(root_ / "state-v1"), reference) << point;
    EXPECT_FALSE(fs::exists(root_ / ".state-v1.migrating"));
  }
}

TEST(SharedRuntimeMigrationHome, AnUnknownHomeIsAnUnsafeRoot) {
  // An empty HOME counts as no home, so neither function builds a path from it.
  base::testing::ScopedEnv env("HOME", "");
  EXPECT_EQ(std::get<E>(canonical_shared_root()), E::UnsafeRoot);
  EXPECT_EQ(std::get<E>(legacy_candidates_for_current_user()), E::UnsafeRoot);
}

}  // namespace
}  // namespace vellox_razod_agent::shared_runtime_migration
