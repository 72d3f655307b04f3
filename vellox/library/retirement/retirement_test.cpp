#include "vellox/library/retirement/retirement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::retirement {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::TempDir;
using base::testing::write_file;
using ::testing::ThrowsMessage;

TEST(RetirementJournals, BoundedReaderPassesOverWhatIsNoJournal) {
  TempDir dir;
  write_file(dir / "ok.json", R"({"state":"committed"})");
  write_file(dir / "big.json", std::string(MAX_JOURNAL_BYTES + 1, ' '));
  write_file(dir / "bad.json", "\xff{");
  fs::create_symlink(dir / "ok.json", dir / "link.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_journal_bounded(dir / "ok.json"),
            (base::JsonObject{{"state", Json("committed")}}));
  for (const char* name : {"big.json", "bad.json", "link.json", "fifo.json", "missing.json"}) {
    EXPECT_EQ(read_journal_bounded(dir / name), std::nullopt) << name;  // and never blocks
  }
  write_file(dir / "retirement-b.json", "{}");
  write_file(dir / "retirement-a.json", "{}");
  write_file(dir / "retirement-.txt", "{}");
  write_file(dir / "mlx-retirement-a.json", "{}");
  EXPECT_THAT(journal_files(dir.path(), "retirement-"),
              ::testing::ElementsAre(dir / "retirement-a.json", dir / "retirement-b.json"));
  EXPECT_TRUE(journal_files(dir / "absent", "retirement-").empty());
}

TEST(RetirementJournals, HintsOfCommittedMlxRetirementsOfOneArchive) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path receipts = root / "receipts";
  const fs::path models = root / "models";
  fs::create_directories(receipts);
  fs::create_directories(models);
  const auto journal = [&](const std::string& name, const std::string& state,
                           const std::string& archive, const fs::path& source,
                           const std::string& label) {
    write_file(receipts / name,
               R"({"format":"vellox-mlx-directory-retirement","version":1,"state":")" + state +
                   R"(","transaction_id":"0123456789abcdef0123456789abcdef","source":")" +
                   source.string() + R"(","staging":"/s","archive":")" + (root / archive).string() +
                   R"(","archive_sha256":"aa","label":")" + label +
                   R"(","tree_sha256":"t","bytes":500})");
  };
  journal("mlx-retirement-1.json", "committed", "a.vellox", models / "x-8bit", "8bit");
  journal("mlx-retirement-2.json", "committed", "a.vellox", models / "x-8bit-again", "8bit");
  journal("mlx-retirement-3.json", "rolled_back", "a.vellox", models / "x-6bit", "6bit");
  journal("mlx-retirement-4.json", "committed", "b.vellox", models / "x-4bit", "4bit");
  journal("mlx-retirement-5.json", "committed", "a.vellox", root / "outside", "3bit");
  journal("mlx-retirement-6.json", "committed", "a.vellox", models, "root");
  const Json hints = completed_mlx_retirement_hints(receipts, root / "a.vellox", {models});
  EXPECT_EQ(base::write_json(hints), R"({"8bit":{"source":")" + (models / "x-8bit-again").string() +
                                         R"(","tree_sha256":"t","logical_bytes":500,"receipt":")" +
                                         (receipts / "mlx-retirement-2.json").string() + R"("}})");
  EXPECT_EQ(completed_mlx_retirement_hints(root / "absent", root / "a.vellox", {models}),
            Json::object());
  EXPECT_THAT(
      [&] { completed_mlx_retirement_hints(receipts, root / "a.vellox", {}); },
      ThrowsMessage<errors::VelloxError>("MLX retirement requires an approved models root"));
  write_file(receipts / "mlx-retirement-7.json",
             R"({"format":"vellox-mlx-directory-retirement","version":"1"})");
  EXPECT_THAT([&] { completed_mlx_retirement_hints(receipts, root / "a.vellox", {models}); },
              ThrowsMessage<errors::VelloxError>("MLX retirement journal is malformed"));
  write_file(receipts / "mlx-retirement-7.json", "{");
  EXPECT_THAT([&] { completed_mlx_retirement_hints(receipts, root / "a.vellox", {models}); },
              ThrowsMessage<errors::VelloxError>("MLX retirement journal is unreadable"));
}

}  // namespace
}  // namespace vellox::retirement
