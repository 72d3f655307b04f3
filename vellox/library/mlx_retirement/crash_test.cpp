// Folder retirements stopped at every file-system call, as a process death and as a power cut,
// each followed by recovery: the folder is back byte-exact, or the archive verifies and the
// journal says committed, never neither. Also the races against other processes and the cases
// where file modes matter, run as an unprivileged user.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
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

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

bool is_final(const std::string& state) {
  return state == "committed" || state == "rolled_back" || state == "recovered" ||
         state == "restored";
}

std::vector<std::string> scratch_copies_in(const fs::path& parent) {
  std::vector<std::string> found;
  for (const std::string& name : base::testing::names_in(parent)) {
    if (name.starts_with(VERIFICATION_PREFIX)) found.push_back(name);
  }
  return found;
}

class MlxRetirementCrash : public ::testing::Test {
 protected:
  void SetUp() override { base::testing::make_dir(workspace); }
  void TearDown() override { base::clear_fs_faults(); }
  TempDir dir;
  fs::path workspace = fs::canonical(dir.path()) / "w";
  testing::MlxModels w{workspace};

  // Never neither: the original folder exact at its path, or a committed journal for it whose
  // archive still verifies.
  void expect_original_or_committed() {
    std::vector<std::string> states = w.states();
    for (const std::string& state : states) EXPECT_TRUE(is_final(state)) << state;
    if (base::lstat_path(w.source)) {
      EXPECT_TRUE(w.source_exact());
      return;
    }
    EXPECT_TRUE(w.kinds.kind_for(w.archive).verify(w.archive).at("valid").as_bool());
    EXPECT_THAT(states, ::testing::Contains("committed"));
  }
  RetireOptions proven() {
    auto options = w.options();
    options.verified_archive_sha256 = mlx_runtime::file_sha256(w.archive);
    options.verified_restore_tree_sha256 = w.tree_sha256;
    options.verified_restore_cycles = Json(2);
    return options;
  }
};

TEST_F(MlxRetirementCrash, EveryStopOfARetirementRecovers) {
  for (const bool by_restore : {false, true}) {
    SCOPED_TRACE(by_restore ? "proven by restore" : "proven by the caller's runtime cycles");
    const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
        .workspace = workspace,
        .root = w.root,
        .setup = [&] { w.build(); },
        .operation = [&] { by_restore ? w.retire() : w.retire(proven()); },
        // A stop inside the proof by restore leaves its scratch copy beside the source before
        // any journal exists: recovery finds it in the approved root.
        .recover = [&] { w.recover(); },
        .after_recovery =
            [&](std::uint64_t point) {
              SCOPED_TRACE(point);
              expect_original_or_committed();
              EXPECT_THAT(scratch_copies_in(w.source.parent_path()), ElementsAre());
            },
        // The proof by restore reads the model twice more; its reads leave nothing to recover.
        .stop_at = by_restore ? base::FsOperation::Change : base::FsOperation::Any,
        .durable_on_return = true,
    });
    EXPECT_THAT(outcome.failures, ElementsAre());
    EXPECT_GT(outcome.points, 15u);
    EXPECT_GT(outcome.ended_old, 0u);
    EXPECT_GT(outcome.ended_new, 0u);
    EXPECT_GT(outcome.power_cut_old, 0u);
  }
}

TEST_F(MlxRetirementCrash, EveryStopOfARestoreRecovers) {
  fs::path receipt;
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
      .workspace = workspace,
      .root = w.root,
      .setup =
          [&] {
            w.build();
            receipt = w.retire(proven()).at("receipt").as_string();
          },
      .operation = [&] { w.restore(receipt); },
      .recover =
          [&] {
            w.recover();
            w.restore(receipt);
          },
      .after_recovery =
          [&](std::uint64_t point) {
            SCOPED_TRACE(point);
            EXPECT_TRUE(w.source_exact());
            const Json journal = read_mlx_retirement_journal(receipt);
            EXPECT_EQ(journal.at("state").as_string(), "restored");
            EXPECT_EQ(journal.at("rollback_action").as_string(), "restored-original");
          },
      // Reads leave no state of their own; every call that changes the disk is a stop.
      .stop_at = base::FsOperation::Change,
      .durable_on_return = true,
  });
  EXPECT_THAT(outcome.failures, ElementsAre());
  EXPECT_GT(outcome.points, 15u);
}

TEST_F(MlxRetirementCrash, EveryStopOfARecoveryRecovers) {
  struct Variant {
    const char* name;
    bool partial;  // staging partly removed (rebuilt from the archive) or whole (renamed back)
  };
  for (const Variant& v : {Variant{"rebuild from the archive", true},
                           Variant{"rename the staged folder back", false}}) {
    SCOPED_TRACE(v.name);
    const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
        .workspace = workspace,
        .root = w.root,
        .setup =
            [&] {
              w.build();
              // A retirement stopped in its removal, journal "committing".
              base::inject_fs_fault({.operation = base::FsOperation::Remove,
                                     .nth = v.partial ? 2u : 1u,
                                     .path_contains = "vellox-retiring",
                                     .error = EIO});
              try {
                w.retire(proven());
              } catch (const std::exception&) {
              }
              base::clear_fs_faults();
              if (!v.partial) {
                // The rollback put it back; move it aside again as a stop before it would have.
                const Json journal = w.journals().front();
                Json committing = journal;
                committing["state"] = "committing";
                committing.as_object().erase("original_verified");
                retirement::write_journal_file(w.journal_paths().front(), committing);
                ::rename(w.source.c_str(), w.staging_of(journal).c_str());
              }
            },
        .operation = [&] { w.recover(); },
        .recover = [&] { w.recover(); },
        .after_recovery =
            [&](std::uint64_t point) {
              SCOPED_TRACE(point);
              EXPECT_TRUE(w.source_exact());
              EXPECT_THAT(w.states(), ElementsAre(::testing::AnyOf("recovered", "rolled_back")));
            },
        .stop_at = base::FsOperation::Change,
        .durable_on_return = true,
    });
    EXPECT_THAT(outcome.failures, ElementsAre());
    EXPECT_GT(outcome.points, 5u);
  }
}

TEST_F(MlxRetirementCrash, AStoppedProofsScratchCopyIsRemovedAndNothingElse) {
  const fs::path parent = w.source.parent_path();
  const fs::path elsewhere = w.root / "other-publisher" / "nested";
  const std::string random(2 * VERIFICATION_RANDOM_BYTES, 'a');
  const std::string exact = std::string(VERIFICATION_PREFIX) + random;
  // The process dies as the proof, its member restored and compared, begins to remove its copy
  // (the first removal is that of the empty folder that reserved the name).
  const auto stop_inside_the_proof = [&] {
    ASSERT_FALSE(base::testing::in_other_process([&] {
      base::inject_fs_fault({.operation = base::FsOperation::Remove,
                             .nth = 2,
                             .path_contains = std::string(VERIFICATION_PREFIX),
                             .action = [](std::string_view) { ::_exit(9); }});
      w.retire();
    }));
    ASSERT_THAT(scratch_copies_in(parent), ::testing::SizeIs(1));
  };
  // Beside it: entries that only look like a scratch copy, and a copy two levels further down.
  const auto place_lookalikes = [&] {
    base::testing::make_dir(w.root / "kept");
    write_file(w.root / "kept" / "weights.bin", "user data");
    base::testing::make_symlink(w.root / "kept", parent / exact);
    write_file(parent / (std::string(VERIFICATION_PREFIX) + "b" + random.substr(1) + "x"), "f");
    base::testing::make_dir(parent / (std::string(VERIFICATION_PREFIX) + "A" + random.substr(1)));
    base::testing::make_dir(parent / (std::string(VERIFICATION_PREFIX) + random + "0"));
    base::testing::make_dir(parent / std::string(VERIFICATION_PREFIX));
    write_file(parent / (std::string(VERIFICATION_PREFIX) + "c" + random.substr(1)), "a file");
    fs::create_directories(elsewhere);
    base::testing::make_dir(elsewhere / exact);
    write_file(elsewhere / exact / "model.safetensors", "a stopped copy");
  };
  const std::vector<std::string> lookalikes = {
      std::string(VERIFICATION_PREFIX),
      std::string(VERIFICATION_PREFIX) + random + "0",
      std::string(VERIFICATION_PREFIX) + "A" + random.substr(1),
      exact,
      std::string(VERIFICATION_PREFIX) + "b" + random.substr(1) + "x",
      std::string(VERIFICATION_PREFIX) + "c" + random.substr(1),
  };
  struct Cleaner {
    const char* name;
    bool retires;  // the next retirement of the source, not recovery, finds the copy
  };
  for (const Cleaner& cleaner :
       {Cleaner{"recovery", false}, Cleaner{"the next retirement", true}}) {
    SCOPED_TRACE(cleaner.name);
    base::testing::clear_folder(workspace);
    w.build();
    stop_inside_the_proof();
    EXPECT_TRUE(w.source_exact());
    EXPECT_THAT(w.journal_paths(), ElementsAre());
    place_lookalikes();
    if (cleaner.retires) {
      w.retire();
      EXPECT_FALSE(base::lstat_path(w.source));
    } else {
      w.recover();
      EXPECT_TRUE(w.source_exact());
      EXPECT_FALSE(base::lstat_path(elsewhere / exact));
    }
    EXPECT_THAT(scratch_copies_in(parent), ::testing::UnorderedElementsAreArray(lookalikes));
    EXPECT_TRUE(base::lstat_path(parent / exact)->is_symlink());
    EXPECT_EQ(read_file(w.root / "kept" / "weights.bin"), "user data");
  }
}

TEST_F(MlxRetirementCrash, AScratchCopyStaysWhileAProofRunsBesideIt) {
  w.build();
  const fs::path parent = w.source.parent_path();
  const fs::path copy =
      parent / (std::string(VERIFICATION_PREFIX) + std::string(2 * VERIFICATION_RANDOM_BYTES, 'f'));
  base::testing::make_dir(copy);
  {
    // What a running proof holds on the folder of its copy.
    const base::UniqueFd running = base::open_directory(parent, false);
    base::lock_shared(running.get());
    w.recover();
    EXPECT_TRUE(base::lstat_path(copy));
  }
  w.recover();
  EXPECT_FALSE(base::lstat_path(copy));
}

// ---- Races against other processes ----

TEST_F(MlxRetirementCrash, ConcurrentWriteToTheSourceIsRefusedAndTheFolderKept) {
  w.build();
  // Another process writes into the folder while its staged copy is hashed again.
  base::inject_fs_fault({.operation = base::FsOperation::Read,
                         .path_contains = "vellox-retiring",
                         .action = [&](std::string_view path) {
                           base::clear_fs_faults();
                           const fs::path staged =
                               fs::path(path).parent_path().filename() == "tokenizer"
                                   ? fs::path(path).parent_path().parent_path()
                                   : fs::path(path).parent_path();
                           ASSERT_TRUE(base::testing::in_other_process([&] {
                             const int fd =
                                 ::open((staged / "config.json").c_str(), O_WRONLY | O_APPEND);
                             if (fd < 0 || ::write(fd, "!", 1) != 1) std::_Exit(1);
                             ::close(fd);
                           }));
                         }});
  EXPECT_EQ(message_of([&] { w.retire(); }), "staged MLX source changed during retirement");
  base::clear_fs_faults();
  // The user's folder, with the write, is back at its path; nothing was deleted.
  EXPECT_EQ(read_file(w.source / "config.json"), R"({"model_type":"llama"}!)");
  EXPECT_EQ(read_file(w.source / "model.safetensors"), std::string(3000, 'w'));
  EXPECT_THAT(base::testing::names_in(w.source.parent_path()), ElementsAre("model-4bit"));
  // Its journal is settled as the user's folder, not the verified original: no later recovery
  // tries to make it the original again (which would refuse the user's change every time).
  EXPECT_THAT(w.states(), ElementsAre("rolled_back"));
  const Json journal = w.journals().at(0);
  EXPECT_EQ(journal.find("original_verified"), nullptr);
  EXPECT_EQ(journal.at("original_changed"), Json(true));
  EXPECT_TRUE(retirement::active_retirements_for(w.receipts, w.archive).empty());
  const Json summary = w.recover();
  EXPECT_EQ(summary.at("unchanged"), Json(base::JsonArray{journal.at("transaction_id")}));
  EXPECT_EQ(summary.find("failed"), nullptr);
  EXPECT_EQ(read_file(w.source / "config.json"), R"({"model_type":"llama"}!)");
}

TEST_F(MlxRetirementCrash, FolderAppearingAtTheSourceDuringRollbackIsKept) {
  w.build();
  const auto appear = [&](std::string_view) {
    ASSERT_TRUE(base::testing::in_other_process([&] {
      base::testing::make_dir(w.source);
      write_file(w.source / "fresh.gguf", "a fresh download");
    }));
  };
  // The "staged" journal write fails; as the rollback renames back, the folder appears.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .nth = 2,
                         .path_contains = "receipts",
                         .error = EIO});
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .nth = 2,
                         .path_contains = "vellox-retiring",
                         .action = appear});
  EXPECT_NE(message_of([&] { w.retire(); }), "no error");
  base::clear_fs_faults();
  EXPECT_EQ(read_file(w.source / "fresh.gguf"), "a fresh download");
  const Json journal = w.journals().front();
  EXPECT_EQ(mlx_runtime::directory_manifest(w.staging_of(journal)).at("tree_sha256").as_string(),
            w.tree_sha256);
  EXPECT_EQ(message_of([&] { w.recover(); }), "MLX retirement recovery found source and staging");
  EXPECT_EQ(read_file(w.source / "fresh.gguf"), "a fresh download");
  EXPECT_EQ(retirement::active_retirements_for(w.receipts, w.archive).size(), 1u);

  // The same against the rollback of a recovery that rebuilt the folder from the archive.
  base::testing::clear_folder(workspace);
  w.build();
  base::inject_fs_fault({.operation = base::FsOperation::Remove,
                         .nth = 2,
                         .path_contains = "vellox-retiring",
                         .error = EIO});
  EXPECT_NE(message_of([&] { w.retire(proven()); }), "no error");
  base::clear_fs_faults();
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .path_contains = "vellox-restoring",
                         .action = appear});
  EXPECT_NE(message_of([&] { w.recover(); }), "no error");
  base::clear_fs_faults();
  EXPECT_EQ(read_file(w.source / "fresh.gguf"), "a fresh download");
  EXPECT_THAT(w.states(), ElementsAre("restoring"));
  EXPECT_EQ(message_of([&] { w.recover(); }),
            "retirement remnant contains changed or additional entries");
  EXPECT_EQ(read_file(w.source / "fresh.gguf"), "a fresh download");
}

// ---- Where modes matter ----

TEST_F(MlxRetirementCrash, ReadOnlyFoldersRetireAndComeBackWithTheirModesAsAnUnprivilegedUser) {
  const testing::FolderTree tree{
      .directories = {{"ro", 0555}},
      .files = {{"config.json", 0644, "{}"}, {"ro/weights.bin", 0444, "weights"}}};
  base::testing::make_dir(w.root);
  base::testing::make_dir(w.source.parent_path());
  base::testing::make_dir(w.archive.parent_path());
  testing::write_tree(w.source, tree);
  testing::write_folder_vault(w.archive, {{"q4", tree}});
  w.tree_sha256 = mlx_runtime::directory_manifest(w.source).at("tree_sha256").as_string();
  if (::geteuid() == 0 && ::access("/proc/self", F_OK) != 0)
    GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_TRUE(base::testing::run_unprivileged(dir.path(), [&] {
    const Json result = w.retire();
    const fs::path receipt = result.at("receipt").as_string();
    // The read-only folder went with the rest: nothing is left beside the source.
    bool ok =
        !base::lstat_path(w.source) && base::testing::names_in(w.source.parent_path()).empty();
    ok = ok && base::testing::mode_of(receipt) == 0600u;
    w.restore(receipt);
    ok = ok && w.source_exact() && base::testing::mode_of(w.source / "ro") == 0555u &&
         base::testing::mode_of(w.source / "ro" / "weights.bin") == 0444u;
    return ok;
  }));
}

}  // namespace
}  // namespace vellox::mlx_retirement::detail
