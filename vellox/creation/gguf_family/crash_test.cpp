// Packing and both restores stopped at every file-system call that changes the disk: after a
// restart's clean-up of hidden leftovers, the tree is the old one or the new one, never a part of
// an archive or a restored file under its final name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/testing/gguf_family_fixture.hpp"

namespace vellox::gguf_family {
namespace {

using base::testing::TempDir;

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What a later start does with what a stopped run left in `folder`: hidden temporaries go, and a
// folder moved aside for replacement comes back when its name is free (else it goes).
void clean_up(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return;
  for (const std::string& name : base::testing::names_in(folder)) {
    if (name.front() != '.') continue;
    const std::filesystem::path path = folder / name;
    if (ends_with(name, ".tmp") || ends_with(name, ".zlib") || ends_with(name, ".materializing")) {
      std::filesystem::remove_all(path);
    }
  }
  for (const std::string& name : base::testing::names_in(folder)) {
    const std::size_t at = name.find(".replaced-");
    if (name.front() != '.' || at == std::string::npos) continue;
    const std::filesystem::path original = folder / name.substr(1, at - 1);
    if (std::filesystem::exists(std::filesystem::symlink_status(original))) {
      std::filesystem::remove_all(folder / name);
    } else {
      std::filesystem::rename(folder / name, original);
    }
  }
}

void expect_clean(const base::testing::CrashOutcome& outcome) {
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  ::testing::Test::RecordProperty("stops", std::to_string(outcome.points));
  ::testing::Test::RecordProperty("ended_new", std::to_string(outcome.ended_new));
  EXPECT_GT(outcome.points, 8u);
  EXPECT_GT(outcome.ended_new, 0u);
  EXPECT_GT(outcome.ended_old, 0u);
}

// Runs `work` in a child of its own and tells whether it succeeded. The harness forks for every
// stop, and its parent must not have started the packer's worker threads by then.
bool in_child(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    try {
      work();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(GgufFamilyCrash, PackLeavesNoArchiveOrTheWholeOne) {
  TempDir dir;
  const std::filesystem::path out = dir / "out";
  const std::filesystem::path archive = out / "f.gguffamily.vellox";
  base::testing::CrashScenario scenario{
      .workspace = dir.path(),
      .root = out,
      .setup =
          [&] {
            base::testing::make_dir(dir / "src");
            base::testing::make_dir(out);
            testing::write_small_family(dir / "src");
          },
      .operation =
          [&] {
            pack_gguf_family(
                {{"q8_0", dir / "src" / "parent.gguf"}, {"q5_0", dir / "src" / "q5_0.gguf"}},
                archive, "q8_0");
          },
      .recover = [&] { clean_up(out); },
      .stop_at = base::FsOperation::Change,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  expect_clean(outcome);
  EXPECT_EQ(outcome.new_state.count("f.gguffamily.vellox"), 1u);
}

TEST(GgufFamilyCrash, MemberRestoreReplacesTheOldFileWhole) {
  TempDir dir;
  TempDir packed;
  ASSERT_TRUE(in_child([&] {
    const testing::SmallFamily family = testing::write_small_family(packed.path());
    pack_gguf_family({{"q8_0", family.parent}, {"q5_1", family.q5_1}},
                     packed / "f.gguffamily.vellox", "q8_0");
  }));
  const std::filesystem::path out = dir / "out";
  const std::filesystem::path archive = dir / "src" / "f.gguffamily.vellox";
  base::testing::CrashScenario scenario{
      .workspace = dir.path(),
      .root = out,
      .setup =
          [&] {
            base::testing::make_dir(dir / "src");
            base::testing::make_dir(out);
            std::filesystem::copy_file(packed / "f.gguffamily.vellox", archive);
            base::testing::write_file(out / "model.gguf", "old", 0600);
          },
      .operation = [&] { restore_gguf_member(archive, "q5_1", out / "model.gguf", true); },
      .recover = [&] { clean_up(out); },
      .stop_at = base::FsOperation::Change,
  };
  expect_clean(base::testing::run_crash_points(scenario));
}

TEST(GgufFamilyCrash, BundleRestoreReplacesTheOldFolderWhole) {
  TempDir dir;
  TempDir packed;
  // Packed once, in a child of its own: the harness forks for every stop and its parent must not
  // have started the packer's worker threads.
  ASSERT_TRUE(in_child([&] { testing::pack_small_bundle(packed.path()); }));
  const std::filesystem::path out = dir / "out";
  base::testing::CrashScenario scenario{
      .workspace = dir.path(),
      .root = out,
      .setup =
          [&] {
            base::testing::make_dir(dir / "src");
            base::testing::make_dir(out);
            std::filesystem::copy_file(packed / "b.gguffamily.vellox",
                                       dir / "src" / "b.gguffamily.vellox");
            base::testing::make_dir(out / "q5_1", 0700);
            base::testing::write_file(out / "q5_1" / "old.gguf", "old", 0600);
          },
      .operation =
          [&] {
            restore_gguf_bundle(dir / "src" / "b.gguffamily.vellox", "q5_1", out / "q5_1", true);
          },
      .recover = [&] { clean_up(out); },
      .stop_at = base::FsOperation::Change,
  };
  expect_clean(base::testing::run_crash_points(scenario));
}

}  // namespace
}  // namespace vellox::gguf_family
