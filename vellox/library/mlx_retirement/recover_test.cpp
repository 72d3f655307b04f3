// Recovery of folder retirements, row by row of its decision table, with a fixture for every
// journal state and every arrangement of the source, staging and restoring folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/mlx_retirement/internal.hpp"
#include "vellox/library/testing/mlx_retirement_fixture.hpp"

namespace vellox::mlx_retirement::detail {
namespace {

using base::Json;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using ::testing::ElementsAre;

// Runs the call and hands back the text of the std::exception it throws. A call that returns
// normally gives "no error", so comparing the result with an expected message also fails when
// nothing was thrown.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// What lies at one of the journal's folders.
enum class Folder {
  None,
  Exact,    // the original, whole
  Partial,  // the original with one file gone: a remnant
  Changed,  // the original with a file the user changed
  File,     // a plain file in place of a folder
};

// Builds one arrangement at a path; None leaves the path absent. Exact, Partial and Changed all
// start from the same whole tree, and the last two then depart from it by one file.
void place(const fs::path& path, Folder folder) {
  if (folder == Folder::None) return;
  if (folder == Folder::File) {
    write_file(path, "not a folder");
    return;
  }
  testing::write_tree(path, testing::model_tree());
  // A missing file leaves only original content behind, which recovery may replace. An edited file
  // holds something the archive does not have, so the table expects a refusal for it.
  if (folder == Folder::Partial) fs::remove(path / "model.safetensors");
  if (folder == Folder::Changed) write_file(path / "config.json", "edited by the user");
}

// One case: the journal state, an optional further edit of the journal, and what lies at the three
// folders. The outcome selects the checks to run, and the action is compared only where recovery
// writes a state.
struct Row {
  const char* name;
  const char* state;
  std::function<void(Json&)> edit;
  Folder source, staging, restoring;
  std::string outcome;  // the state written, "unchanged", or the error
  const char* action;
};

// SetUp performs one complete retirement and keeps its journal in memory. Each arrange call starts
// again from that copy, so neither folders nor journal edits carry over from one row to the next.
class MlxRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    m.build();
    // A committed retirement whose journal the rows rewrite.
    auto options = m.options();
    // With all three proof values given, retire_mlx_directory accepts them in place of rebuilding
    // the model from the archive. Two is the lowest cycle count it takes, and the tree digest must
    // equal the expected one.
    options.verified_archive_sha256 = mlx_runtime::file_sha256(m.archive);
    options.verified_restore_tree_sha256 = m.tree_sha256;
    options.verified_restore_cycles = Json(2);
    receipt = m.retire(options).at("receipt").as_string();
    committed = read_mlx_retirement_journal(receipt);
  }
  void arrange(const Row& row) {
    // The source, staging and restoring folders are siblings, so clearing their parent removes
    // whatever the previous row left.
    base::testing::clear_folder(m.source.parent_path());
    // A copy, so the committed journal stays as it was. Fields written at the commit, such as
    // freed_bytes, are therefore still present in rows whose state is an earlier one.
    Json journal = committed;
    journal["state"] = row.state;
    // Applied after the state is set, so an edit has the last word. An empty function means the
    // state is the only change.
    if (row.edit) row.edit(journal);
    retirement::write_journal_file(receipt, journal);
    place(m.source, row.source);
    place(m.staging_of(journal), row.staging);
    // The journal that retirement writes has a field for the staging folder but none for this one,
    // so its path is worked out from the source name and the transaction id.
    place(m.source.parent_path() /
              restoring_path_name(m.source, journal.at("transaction_id").as_string()),
          row.restoring);
  }
  TempDir dir;
  // The temporary path is made canonical because retirement records the resolved source. With a
  // link in the path, the comparison of the reported source with m.source would fail.
  testing::MlxModels m{fs::canonical(dir.path())};
  fs::path receipt;
  Json committed;
};

// The number that opens each name is the row of the decision table, and several arrangements may
// share a number. All of them run on one fixture, with arrange resetting the disk in between.
TEST_F(MlxRecovery, DecisionTableRowByRow) {
  // The state rolled_back is not enough to count as settled: with this flag row 4 stays unchanged,
  // while row 8 has the same state without it and gets its original confirmed first.
  const auto verified = [](Json& j) { j["original_verified"] = true; };
  // Row 1 is in state recovered, which row 3 leaves alone. The pending flag alone gives recovery
  // work to do: the source is whole, but leftovers still lie beside it.
  const auto cleanup = [](Json& j) {
    j["cleanup_pending"] = true;
    j["original_verified"] = true;
  };
  const std::vector<Row> rows = {
      {"1 cleanup pending", "recovered", cleanup, Folder::Exact, Folder::Partial, Folder::Exact,
       "recovered", "completed-restoration-cleanup"},
      {"2 restoring, nothing rebuilt yet",
       "restoring",
       {},
       Folder::None,
       Folder::Partial,
       Folder::None,
       "recovered",
       "restored-from-protection"},
      {"2 restoring, rebuilt folder already moved",
       "restoring",
       {},
       Folder::Exact,
       Folder::Partial,
       Folder::None,
       "recovered",
       "restored-from-protection"},
      {"2 restoring, rebuild stopped half way",
       "restoring",
       {},
       Folder::None,
       Folder::None,
       Folder::Partial,
       "recovered",
       "restored-from-protection"},
      {"3 committed", "committed", {}, Folder::None, Folder::None, Folder::None, "unchanged", ""},
      {"3 restored", "restored", {}, Folder::Exact, Folder::None, Folder::None, "unchanged", ""},
      {"3 recovered", "recovered", {}, Folder::Exact, Folder::None, Folder::None, "unchanged", ""},
      {"4 rolled back and verified", "rolled_back", verified, Folder::Exact, Folder::None,
       Folder::None, "unchanged", ""},
      {"5 source and staging",
       "staged",
       {},
       Folder::Exact,
       Folder::Exact,
       Folder::None,
       "MLX retirement recovery found source and staging",
       ""},
      {"6 staging exact",
       "staged",
       {},
       Folder::None,
       Folder::Exact,
       Folder::None,
       "recovered",
       "restored-original"},
      {"6 staging exact (committing)",
       "committing",
       {},
       Folder::None,
       Folder::Exact,
       Folder::None,
       "recovered",
       "restored-original"},
      {"7 staging partly removed",
       "committing",
       {},
       Folder::None,
       Folder::Partial,
       Folder::None,
       "recovered",
       "restored-from-protection"},
      {"8 source exact (prepared)",
       "prepared",
       {},
       Folder::Exact,
       Folder::None,
       Folder::None,
       "rolled_back",
       "confirmed-original"},
      {"8 source exact (rolled back, unverified)",
       "rolled_back",
       {},
       Folder::Exact,
       Folder::None,
       Folder::None,
       "rolled_back",
       "confirmed-original"},
      {"9 source partial",
       "staged",
       {},
       Folder::Partial,
       Folder::None,
       Folder::None,
       "recovered",
       "restored-from-protection"},
      {"9 source changed by the user",
       "staged",
       {},
       Folder::Changed,
       Folder::None,
       Folder::None,
       "retirement remnant contains changed or additional entries",
       ""},
      {"10 committing, both gone",
       "committing",
       {},
       Folder::None,
       Folder::None,
       Folder::None,
       "committed",
       "confirmed-committed"},
      {"11 prepared, both gone",
       "prepared",
       {},
       Folder::None,
       Folder::None,
       Folder::None,
       "MLX retirement recovery cannot resolve journal state",
       ""},
      {"11 staging is a file",
       "staged",
       {},
       Folder::None,
       Folder::File,
       Folder::None,
       "MLX retirement recovery cannot resolve journal state",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    arrange(row);
    // The receipt and the folder listing are taken after arranging and before recovering, as the
    // baseline for rows that must change nothing.
    const std::string before = read_file(receipt);
    const auto listing = base::testing::snapshot_tree(m.source.parent_path());
    // The outcome column holds either a word or an error message. A new state word must be added
    // here, or its row would be checked as an expected error.
    const bool is_state = row.outcome == "unchanged" || row.outcome == "recovered" ||
                          row.outcome == "rolled_back" || row.outcome == "committed";
    if (!is_state) {
      EXPECT_EQ(message_of([&] { m.recover(); }), row.outcome);
      EXPECT_EQ(read_file(receipt), before);                                     // not written
      EXPECT_EQ(base::testing::snapshot_tree(m.source.parent_path()), listing);  // nothing moved
      continue;
    }
    const Json summary = m.recover();
    // Read back from disk, so the checks below cover what recovery recorded as well as what it
    // reported.
    const Json journal = read_mlx_retirement_journal(receipt);
    if (row.outcome == "unchanged") {
      // Unchanged journals are listed by transaction id. The receipt must also keep its exact
      // text, so even a refreshed timestamp would fail the row.
      EXPECT_EQ(summary.at("unchanged"), Json(base::JsonArray{committed.at("transaction_id")}));
      EXPECT_EQ(read_file(receipt), before);
      continue;
    }
    // An assertion rather than an expectation, because the next line takes the first element. A
    // failure here ends the whole test, later rows included.
    ASSERT_EQ(summary.at("recovered").size(), 1u);
    const Json& entry = summary.at("recovered").at(std::size_t{0});
    EXPECT_EQ(entry.at("action").as_string(), row.action);
    EXPECT_EQ(entry.at("source").as_string(), m.source.string());
    EXPECT_EQ(journal.at("state").as_string(), row.outcome);
    EXPECT_EQ(journal.at("recovery_action").as_string(), row.action);
    // After a commit the archive holds the model and the source must stay absent. The other states
    // that reach this point, recovered and rolled_back, both need the exact original back and
    // marked as verified.
    if (row.outcome == "committed") {
      EXPECT_FALSE(base::lstat_path(m.source));
    } else {
      EXPECT_TRUE(m.source_exact());
      EXPECT_EQ(journal.at("original_verified"), Json(true));
    }
    // An absent flag and a false one both mean that no cleanup is owed. Row 1 starts with the flag
    // true, so this also checks that recovery clears it.
    const Json* pending = journal.find("cleanup_pending");
    EXPECT_TRUE(pending == nullptr || *pending == Json(false));
    // Nothing is left beside the folder.
    EXPECT_EQ(base::testing::names_in(m.source.parent_path()),
              row.outcome == "committed" ? std::vector<std::string>{}
                                         : std::vector<std::string>{"model-4bit"});
    // Settled: a second recovery lists it unchanged.
    EXPECT_EQ(m.recover().at("unchanged").size(), 1u);
  }
}

TEST_F(MlxRecovery, ReusesAnExactFolderWithoutTheArchive) {
  // The rebuilt folder is at the source path already: the archive is not read at all.
  arrange({"", "restoring", {}, Folder::Exact, Folder::Partial, Folder::None, "", ""});
  // Removed after the arrangement is in place, so a recovery that tried to read the archive would
  // fail here.
  base::remove_file(m.archive);
  // The action is the same as for a rebuild from the archive, although here the finished folder
  // was already in place.
  EXPECT_EQ(m.recover().at("recovered").at(std::size_t{0}).at("action").as_string(),
            "restored-from-protection");
  EXPECT_TRUE(m.source_exact());
  EXPECT_THAT(base::testing::names_in(m.source.parent_path()), ElementsAre("model-4bit"));
}

// The arrangement is that of row 10, which would end as committed. Since the archive is then the
// only copy, its digest and its content must both hold before the commit is confirmed.
TEST_F(MlxRecovery, CommittingJournalsNeedTheirArchiveUnchangedAndSound) {
  const Row row{"", "committing", {}, Folder::None, Folder::None, Folder::None, "", ""};
  arrange(row);
  // The rewritten archive no longer has the digest recorded in the journal, so recovery stops at
  // the first of the two checks.
  testing::write_folder_vault(m.archive, {{"q4", testing::model_tree()}});
  EXPECT_EQ(message_of([&] { m.recover(); }), "protected MLX family changed before recovery");
  arrange(row);
  testing::write_folder_vault(m.archive, {{"q4", testing::model_tree()}}, true);
  Json journal = read_mlx_retirement_journal(receipt);
  // The journal is given the digest of the damaged archive. The comparison then passes and the
  // failure has to come from verifying the content.
  journal["archive_sha256"] = mlx_runtime::file_sha256(m.archive);
  retirement::write_journal_file(receipt, journal);
  EXPECT_EQ(message_of([&] { m.recover(); }), "protected MLX family fails verification");
  // The refusal leaves the state at committing, so the retirement is not recorded as finished.
  EXPECT_EQ(read_mlx_retirement_journal(receipt).at("state").as_string(), "committing");
}

// The same arrangement as row 9, which would normally be rebuilt. The expected error is about the
// archive's location, so that check has to come before the folders are judged.
TEST_F(MlxRecovery, RefusesArchivesInsideTheSourceBeforeLookingAtFolders) {
  arrange({"", "staged", {}, Folder::Partial, Folder::None, Folder::None, "", ""});
  Json journal = read_mlx_retirement_journal(receipt);
  journal["archive"] = (m.source / "family.testfolders").string();
  retirement::write_journal_file(receipt, journal);
  EXPECT_EQ(message_of([&] { m.recover(); }),
            "MLX protection and receipts must be outside the retired source");
}

TEST_F(MlxRecovery, EveryJournalIsSettledAndThoseThatCannotBeAreReported) {
  EXPECT_EQ(message_of([&] { recover_mlx_retirements(m.kinds, m.receipts, {}); }),
            "MLX retirement requires an approved models root");
  // A receipts folder that does not exist gives an empty report without a "failed" key, and asking
  // must not create the folder.
  const Json empty = recover_mlx_retirements(m.kinds, m.base / "absent", {m.root});
  EXPECT_EQ(base::write_json(empty), R"({"receipts_directory":")" + (m.base / "absent").string() +
                                         R"(","recovered":[],"unchanged":[]})");
  EXPECT_FALSE(base::lstat_path(m.base / "absent"));
  // A broken journal sorting first, and a GGUF journal and other files beside them.
  arrange({"", "staged", {}, Folder::None, Folder::Exact, Folder::None, "", ""});
  write_file(m.receipts / "mlx-retirement-0.json", "{");
  // These two names fall outside the mlx-retirement-*.json pattern. Their content is just as
  // broken, so if either were picked up it would appear in the failed list compared below.
  write_file(m.receipts / "retirement-0.json", "{");
  write_file(m.receipts / "mlx-retirement-notes.txt", "{");
  const Json summary = recover_mlx_retirements(m.kinds, m.receipts, {m.root});
  EXPECT_EQ(summary.at("failed"), Json(base::JsonArray{base::JsonObject{
                                      {"receipt", (m.receipts / "mlx-retirement-0.json").string()},
                                      {"error", "MLX retirement journal is unreadable"}}}));
  // The later journal was settled all the same.
  ASSERT_EQ(summary.at("recovered").size(), 1u);
  EXPECT_EQ(summary.at("recovered").at(std::size_t{0}).at("action").as_string(),
            "restored-original");
  EXPECT_EQ(read_mlx_retirement_journal(receipt).at("state").as_string(), "recovered");
  EXPECT_TRUE(m.source_exact());
  // A journal that cannot be read is reported and left exactly as found.
  EXPECT_EQ(read_file(m.receipts / "mlx-retirement-0.json"), "{");
}

}  // namespace
}  // namespace vellox::mlx_retirement::detail
