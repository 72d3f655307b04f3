/*
 * Checks the status file as its reader finds it: the members and their form, the modes of the file
 * and its folders, and what remains after a failed write. Most checks go through write_status and
 * read the file back, while the build number is checked on the document alone. Failures are
 * provoked by faults injected into the file operations, which stay a concern of the whole program
 * until cleared, so each injection is paired with a clearing.
 */
#include "updater/src/status_file.hpp"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox_updater::status_file {
namespace {

using base::testing::TempDir;

base::Json read_status(const std::filesystem::path& file) {
  return base::parse_json(base::testing::read_file(file));
}

std::vector<std::string> keys_of(const base::Json& document) {
  std::vector<std::string> keys;
  for (const auto& member : document.as_object().members()) keys.emplace_back(member.key);
  return keys;
}

// Checks the shape of a timestamp, character by character, and not whether its numbers form a real
// date.
bool is_whole_second_utc(const std::string& text) {
  // 2026-01-31T09:15:00Z
  if (text.size() != 20) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The separator due at this position, or 0 where a digit belongs: "-" at 4 and 7, "T" at 10,
    // ":" at 13 and 16. The closing "Z" at 19 is handled on its own below.
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : 0;
    if (i == 19) {
      if (c != 'Z') return false;
    } else if (expected != 0 ? c != expected : (c < '0' || c > '9')) {
      return false;
    }
  }
  return true;
}

TEST(StatusFile, FailedAndInstalledOutcomesAreWrittenPrettyWithSortedKeys) {
  TempDir dir;
  // Neither "state" nor "updates" exists yet, so the write has to make both.
  const auto file = dir / "state" / "updates" / "update-status.json";
  write_status(file, {.status = FAILED,
                      .version = "1.4.0",
                      .build = "41",
                      .message = "The update request is invalid."});
  const std::string text = base::testing::read_file(file);
  base::Json failed = base::parse_json(text);
  EXPECT_EQ(keys_of(failed),
            (std::vector<std::string>{"build", "event_id", "format", "message", "schema", "status",
                                      "updated_at", "version"}));
  EXPECT_EQ(failed["format"], base::Json("vellox-update-status"));
  EXPECT_EQ(failed["schema"], base::Json(1));
  EXPECT_TRUE(failed["schema"].is_integer());
  EXPECT_EQ(failed["status"], base::Json("failed"));
  EXPECT_EQ(failed["version"], base::Json("1.4.0"));
  EXPECT_EQ(failed["build"], base::Json(41));
  EXPECT_EQ(failed["message"], base::Json("The update request is invalid."));
  EXPECT_TRUE(is_whole_second_utc(failed["updated_at"].as_string())) << text;
  // These 14 characters show the layout at once: a line break after the brace, an indent of two
  // spaces, and "build" first because the keys are sorted.
  EXPECT_EQ(text.substr(0, 14), "{\n  \"build\": 4");
  // The text ends with the brace, without a closing line break.
  EXPECT_EQ(text.back(), '}');
  // The folders the write made are private, and so is the file.
  EXPECT_EQ(base::testing::mode_of(file), 0600u);
  EXPECT_EQ(base::testing::mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(base::testing::mode_of(file.parent_path().parent_path()), 0700u);
  EXPECT_EQ(base::testing::names_in(file.parent_path()),
            std::vector<std::string>{"update-status.json"});

  write_status(file, {.status = INSTALLED, .version = "1.4.0", .build = "41"});
  base::Json installed = read_status(file);
  // One fewer than after the failure: the file is replaced as a whole, so the earlier message does
  // not linger.
  EXPECT_EQ(installed.as_object().members().size(), 7u);
  EXPECT_EQ(installed.find("message"), nullptr);
  EXPECT_EQ(installed["status"], base::Json("installed"));
  EXPECT_NE(installed["event_id"], failed["event_id"]);  // a fresh event on every write
  // A UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(installed["event_id"].as_string().size(), 36u);
}

TEST(StatusFile, BuildThatIsNoSixtyFourBitIntegerIsWrittenAsZero) {
  struct Case {
    std::string build;
    std::int64_t written;
  };
  // The first text is the largest 64-bit integer and is kept; the second is larger by one and
  // already becomes 0.
  for (const Case& c : std::vector<Case>{{"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", 0},
                                         {"123456789012345678901234567890", 0},
                                         {"12a", 0}}) {
    SCOPED_TRACE(c.build);
    EXPECT_EQ(
        *status_document({.status = INSTALLED, .version = "1.0.0", .build = c.build}).find("build"),
        base::Json(c.written));
  }
}

TEST(StatusFile, FailedWriteIsIgnoredAndLeavesTheEarlierFile) {
  TempDir dir;
  const auto file = dir / "updates" / "update-status.json";
  write_status(file, {.status = INSTALLED, .version = "1.0.0", .build = "1"});
  const std::string before = base::testing::read_file(file);
  // Each round breaks another step of the publication, from creating the new file to renaming it
  // over the old one.
  for (const base::FsOperation operation : {base::FsOperation::Create, base::FsOperation::Write,
                                            base::FsOperation::Fsync, base::FsOperation::Rename}) {
    SCOPED_TRACE(static_cast<int>(operation));
    base::inject_fs_fault({.operation = operation, .error = EIO});
    write_status(file, {.status = FAILED, .version = "2.0.0", .build = "2", .message = "x"});
    base::clear_fs_faults();
    EXPECT_EQ(base::testing::read_file(file), before);
    // The single name also shows that no half-written temporary file is left in the folder.
    EXPECT_EQ(base::testing::names_in(file.parent_path()),
              std::vector<std::string>{"update-status.json"});
  }
  // A folder that cannot be made leaves no file and no error.
  base::inject_fs_fault({.operation = base::FsOperation::Mkdir, .error = EACCES});
  write_status(dir / "other" / "update-status.json",
               {.status = INSTALLED, .version = "1.0.0", .build = "1"});
  base::clear_fs_faults();
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

}  // namespace
}  // namespace vellox_updater::status_file
