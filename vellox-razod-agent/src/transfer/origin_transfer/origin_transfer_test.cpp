/*
 * Runs the staging store on real temporary directories and checks both the errors it throws and
 * the files it leaves behind. Most cases share a fixture that opens a store, builds one
 * 100000-byte file with its plan, and registers the content with a MemoryAdapter whose fields
 * switch on stalls, short reads or range limits. A case typically puts a partial or final file on
 * disk by hand, stages through the fixture, then compares the outcome, the adapter's list of reads
 * and the quarantine directory. Disk faults and the free-space override come from the base library
 * and outlast the call that sets them, so they have to be cleared again. The later cases cover a
 * store held under native custody and the writer that can be stopped between writes.
 */
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/testing/memory_adapter.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/testing/staging_custody.hpp"

namespace vellox_razod_agent::origin_transfer {
namespace {

namespace fs = std::filesystem;
using testing::make_file;
using testing::make_plan;
using testing::MemoryAdapter;
using testing::progress_for;
using Kind = OriginStagingError::Kind;

// 32 times a lower-case hex digit, so it passes is_session_id. The parentheses matter: with braces
// the string would hold two characters, 32 and 'e'.
const std::string SESSION(32, 'e');

// Repeats with a period of 23 bytes, since 7 and 23 share no factor: offsets 0, 1, 2, 3 and 4 add
// 0, 7, 14, 21 and 5 to the seed. A range written at a wrong offset therefore shows up as
// different bytes unless the shift is a multiple of 23. With the seed 'x' many values lie above
// 127, so the content is binary, not text.
std::string content_of(std::size_t size, char seed = 'x') {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i * 7) % 23);
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Runs f and hands back the staging error it threw, or nothing when it returned normally. Other
// exception types are not caught and fail the test by themselves.
template <typename F>
std::optional<OriginStagingError> staging_error(F&& f) {
  try {
    f();
  } catch (const OriginStagingFailure& failure) {
    // Checked on each caught failure, so every test that goes through this helper also tests that
    // what() agrees with the code of the error it carries.
    EXPECT_EQ(failure.what(), code(failure.error()));
    return failure.error();
  }
  return std::nullopt;
}

// Counts the entries in the quarantine of SESSION alone.
std::size_t quarantined(const fs::path& root) {
  const fs::path dir = root / ".origin-quarantine" / SESSION;
  // The directory first appears with the first quarantined file, and iterating an absent one would
  // throw, so absence counts as zero.
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// The members depend on their order: plan_ and adapter_ are built from file_, and file_ from
// content_. dir_ comes before store_, so the directory is still there when the store is destroyed.
class OriginStaging : public ::testing::Test {
 protected:
  void SetUp() override { store_.emplace(OriginStagingStore::open(dir_.path())); }
  // Runs even when a test stops early at a failed ASSERT, so an injected fault cannot reach the
  // tests that follow.
  void TearDown() override { base::clear_fs_faults(); }

  // Stages with a progress record that vouches for `completed` bytes and a cancel flag that stays
  // unset. The record is built anew on each call, so a test that resumes has to pass the durable
  // count itself.
  StagedOriginFile stage(const OriginFile& file, std::uint64_t completed = 0) {
    const std::atomic<bool> cancel = false;
    return store_->stage_file_with_cancel(
        SESSION, plan_, file, progress_for(SESSION, file, completed), adapter_, "req-1", cancel);
  }

  base::testing::TempDir dir_;
  std::optional<OriginStagingStore> store_;
  const std::string content_ = content_of(100000);
  const OriginFile file_ = make_file(0, "sub/model.gguf", content_);
  const OriginPlan plan_ = make_plan({file_});
  MemoryAdapter adapter_ = [this] {
    MemoryAdapter adapter;
    adapter.add(file_, content_);
    return adapter;
  }();
};

TEST(OriginErrors, CodesAndDebugForms) {
  EXPECT_EQ(code(OriginStagingError::of_adapter(OriginAdapterError::Unauthorized)),
            "origin_adapter_unauthorized");
  const auto interrupted = OriginStagingError::interrupted(OriginAdapterError::Stalled, 1048576);
  // Interrupted and Adapter give the same code for the same adapter error; the durable count shows
  // up in the debug text and the field alone.
  EXPECT_EQ(code(interrupted), "origin_adapter_stalled");
  EXPECT_EQ(debug_text(interrupted), "Interrupted { error: Stalled, durable_bytes: 1048576 }");
  EXPECT_EQ(debug_text(OriginStagingError::of_adapter(OriginAdapterError::Io)), "Adapter(Io)");
  EXPECT_EQ(code(OriginStagingError::of(Kind::UnsafePath)), "origin_staging_unsafe_path");
  // Relies on Io being the last enumerator. A value added after it would not be reached by this
  // loop.
  for (int i = 0; i <= static_cast<int>(OriginAdapterError::Io); ++i) {
    EXPECT_TRUE(code(static_cast<OriginAdapterError>(i)).starts_with("origin_adapter_"));
  }
  EXPECT_STREQ(OriginAdapterFailure(OriginAdapterError::Missing).what(), "origin_adapter_missing");
}

TEST(OriginTextRules, PathsIdentifiersAndSessions) {
  struct Case {
    std::string text;
    bool safe;
  };
  // The two UTF-8 cases lie on either side of the control range 127 to 159: C2 85 is U+0085, that
  // is 133, and is refused, while C3 A9 is U+00E9, that is 233, and passes. 512 and 513 bytes mark
  // the length limit.
  for (const Case& c : std::vector<Case>{{"a/b.gguf", true},
                                         {"a//b", false},
                                         {"./a", false},
                                         {"a/..", false},
                                         {"/a", false},
                                         {"a\\b", false},
                                         {"a\x01", false},
                                         {"a\xC2\x85", false},
                                         {"caf\xC3\xA9", true},
                                         {std::string(512, 'a'), true},
                                         {std::string(513, 'a'), false},
                                         {"", false}}) {
    EXPECT_EQ(is_safe_path(c.text), c.safe) << c.text;
  }
  EXPECT_TRUE(is_identifier("installed:" + SESSION + ":2"));
  EXPECT_FALSE(is_identifier("-a"));
  EXPECT_FALSE(is_identifier(std::string(201, 'a')));
  EXPECT_FALSE(is_session_id(std::string(31, 'a')));
  // Has the right length of 32, so the upper-case letter is the sole reason for the refusal; the
  // line before tests the length.
  EXPECT_FALSE(is_session_id(std::string(31, 'a') + "A"));
}

TEST(OriginStagingOpen, RefusesWhatIsNotADirectory) {
  base::testing::TempDir dir;
  write_file(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const auto open_error = [](const fs::path& path) {
    return staging_error([&] { OriginStagingStore::open(path); });
  };
  // A missing path is told apart from an existing entry of the wrong kind: the first is
  // StateMismatch, the others UnsafePath. The link is refused although it leads to a real
  // directory.
  EXPECT_EQ(open_error(dir.path() / "missing")->kind, Kind::StateMismatch);
  EXPECT_EQ(open_error(dir.path() / "file")->kind, Kind::UnsafePath);
  EXPECT_EQ(open_error(dir.path() / "link")->kind, Kind::UnsafePath);
  // The ".." is resolved when the store opens, so paths built later from root() start from the
  // canonical form.
  EXPECT_EQ(OriginStagingStore::open(dir.path() / "real" / ".." / "real").root(),
            fs::canonical(dir.path() / "real"));
}

TEST_F(OriginStaging, StagesVerifiesAndPublishesUnderTheFinalName) {
  const StagedOriginFile staged = stage(file_);
  EXPECT_EQ(staged.downloaded_bytes, content_.size());
  // Both counts are unsigned and far too small to wrap, so a sum of zero means that each is zero.
  EXPECT_EQ(staged.resume_offset + staged.reused_bytes, 0u);
  const fs::path final_path = store_->verified_path(SESSION, file_);
  // The expected path starts from the canonical directory because the store's root is canonical,
  // and the temporary directory may itself be reached through a link.
  EXPECT_EQ(final_path, fs::canonical(dir_.path()) / SESSION / "origin" / file_.artifact_id /
                            "sub" / "model.gguf");
  EXPECT_EQ(read_file(final_path), content_);
  EXPECT_FALSE(fs::exists(final_path.string() + ".part"));

  // A second attempt from a verified progress takes the final file over.
  auto progress = progress_for(SESSION, file_);
  // This state makes the store check the final file instead of fetching. The whole size is then
  // reported as the resume offset, 100000, and not as reused bytes.
  progress.state = repository::AssetProgressState::Verified;
  const std::atomic<bool> cancel = false;
  const StagedOriginFile again =
      store_->stage_file_with_cancel(SESSION, plan_, file_, progress, adapter_, "req-2", cancel);
  EXPECT_EQ(again.resume_offset, content_.size());
  EXPECT_EQ(again.downloaded_bytes + again.reused_bytes, 0u);
}

TEST_F(OriginStaging, StagedFilesAndFoldersArePrivateWhateverTheUmask) {
  // With a umask of 0 nothing is masked off, so the modes seen below are the ones the store asked
  // for. The umask belongs to the whole process and is put back straight after staging.
  const mode_t previous = ::umask(0);
  const StagedOriginFile staged = stage(file_);
  ::umask(previous);
  const fs::path final_path = store_->verified_path(SESSION, file_);
  EXPECT_EQ(fs::status(final_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Climbs from "sub" through the artifact id and "origin" to the session directory and stops at
  // the root, which the store did not create. The canonical form is needed for the comparison that
  // ends the loop.
  for (fs::path folder = final_path.parent_path(); folder != fs::canonical(dir_.path());
       folder = folder.parent_path()) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
  EXPECT_EQ(staged.downloaded_bytes, content_.size());
}

TEST_F(OriginStaging, ResumesFromTheDurableOffsetAndCutsBackLaterBytes) {
  // Called first because it creates the directories; write_file does not, and its stream would
  // fail without a word.
  const OriginFilePaths paths = store_->file_paths(SESSION, file_);
  // 60000 bytes written, of which the progress record vouches for 40000; the rest is garbage.
  write_file(paths.partial_path, content_.substr(0, 40000) + std::string(20000, '!'));
  // Splits the 60000 missing bytes into reads of 25000, 25000 and 10000. The list of reads below
  // shows that the first begins at the durable offset 40000 and not at the partial's old end,
  // 60000.
  adapter_.range_limit = 25000;
  const StagedOriginFile staged = stage(file_, 40000);
  EXPECT_EQ(staged.resume_offset, 40000u);
  EXPECT_EQ(staged.downloaded_bytes, 60000u);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {40000, 65000}, {65000, 90000}, {90000, 100000}};
  EXPECT_EQ(adapter_.reads, expected);
  EXPECT_EQ(read_file(store_->verified_path(SESSION, file_)), content_);
}

TEST_F(OriginStaging, ReconcileCutsThePartialToTheDurableCount) {
  const OriginFilePaths paths = store_->file_paths(SESSION, file_);
  write_file(paths.partial_path, content_.substr(0, 5000));
  // 5000 bytes on disk less 3000 durable gives 2000 cut off. Repeating the call cuts nothing, so
  // it may be run again after a crash.
  EXPECT_EQ(store_->reconcile_partial_to_durable(SESSION, file_, 3000), 2000u);
  EXPECT_EQ(fs::file_size(paths.partial_path), 3000u);
  EXPECT_EQ(store_->reconcile_partial_to_durable(SESSION, file_, 3000), 0u);
  // The partial now holds 3000 bytes and cannot supply 4000, which is a mismatch between disk and
  // record. A count above the file's own size, as in the next check, is Invalid whatever is on
  // disk.
  EXPECT_EQ(
      staging_error([&] { store_->reconcile_partial_to_durable(SESSION, file_, 4000); })->kind,
      Kind::StateMismatch);
  EXPECT_EQ(staging_error([&] {
              store_->reconcile_partial_to_durable(SESSION, file_, file_.bytes + 1);
            })->kind,
            Kind::Invalid);
}

TEST_F(OriginStaging, StatesThatCannotBeResumedAreRefused) {
  const OriginFilePaths paths = store_->file_paths(SESSION, file_);
  // A partial shorter than the durable offset.
  write_file(paths.partial_path, content_.substr(0, 100));
  // 100 bytes on disk against 200 in the record: the gap cannot be filled by cutting back, so
  // staging refuses instead of starting over.
  EXPECT_EQ(staging_error([&] { stage(file_, 200); })->kind, Kind::StateMismatch);
  // A verified final file with a leftover partial beside it.
  fs::remove(paths.partial_path);
  stage(file_);
  write_file(paths.partial_path, "x");
  // The same leftover gives two different errors: staging calls it a StateMismatch, while
  // verified_path answers Integrity.
  EXPECT_EQ(staging_error([&] { stage(file_); })->kind, Kind::StateMismatch);
  EXPECT_EQ(staging_error([&] { store_->verified_path(SESSION, file_); })->kind, Kind::Integrity);
  // Nothing on disk although the record vouches for bytes.
  fs::remove(paths.partial_path);
  fs::remove(paths.final_path);
  EXPECT_EQ(staging_error([&] { stage(file_, 10); })->kind, Kind::StateMismatch);
}

TEST_F(OriginStaging, AWrongFinalFileIsQuarantinedAndStagedAgain) {
  const OriginFilePaths paths = store_->file_paths(SESSION, file_);
  // Has the expected size, so the length check passes and the digest alone gives the file away.
  write_file(paths.final_path, std::string(content_.size(), 'z'));
  stage(file_);
  EXPECT_EQ(read_file(paths.final_path), content_);
  EXPECT_EQ(quarantined(dir_.path()), 1u);
  // With a durable offset the same state cannot be trusted.
  write_file(paths.final_path, std::string(content_.size(), 'z'));
  EXPECT_EQ(staging_error([&] {
              auto progress = progress_for(SESSION, file_, 10);
              const std::atomic<bool> cancel = false;
              store_->stage_file_with_cancel(SESSION, plan_, file_, progress, adapter_, "r",
                                             cancel);
            })->kind,
            Kind::StateMismatch);
  // The refusal still moved the wrong file aside: one entry from the first attempt and one from
  // this one.
  EXPECT_EQ(quarantined(dir_.path()), 2u);
}

TEST_F(OriginStaging, AdapterFailuresKeepOrQuarantineThePartial) {
  const OriginFilePaths paths = store_->file_paths(SESSION, file_);
  // Half the bytes, then a stall: the partial stays, its size is the durable count.
  adapter_.fail_at = 50000;
  auto error = staging_error([&] { stage(file_); });
  // The record said 0 bytes when the call began; the 50000 in the error is what this call made
  // durable, and it is the count to resume from.
  EXPECT_EQ(*error, OriginStagingError::interrupted(OriginAdapterError::Stalled, 50000));
  EXPECT_EQ(fs::file_size(paths.partial_path), 50000u);
  EXPECT_FALSE(fs::exists(paths.final_path));
  // The next attempt resumes there.
  adapter_.fail_at.reset();
  // Forgets the reads of the failed attempt, so that front() below is the first read of the
  // resumed one.
  adapter_.reads.clear();
  EXPECT_EQ(stage(file_, 50000).downloaded_bytes, 50000u);
  EXPECT_EQ(adapter_.reads.front().first, 50000u);

  // A short read is quarantined.
  const OriginFile other = make_file(0, "other.bin", content_, "b");
  MemoryAdapter short_adapter;
  short_adapter.add(other, content_);
  short_adapter.short_reads = true;
  const std::atomic<bool> cancel = false;
  error = staging_error([&] {
    store_->stage_file_with_cancel(SESSION, make_plan({other}), other, progress_for(SESSION, other),
                                   short_adapter, "r", cancel);
  });
  // Reported as Adapter and not Interrupted, since the partial is moved to quarantine and leaves
  // no durable offset to resume from. The earlier stall quarantined nothing, hence the count of
  // one.
  EXPECT_EQ(*error, OriginStagingError::of_adapter(OriginAdapterError::Integrity));
  EXPECT_EQ(quarantined(dir_.path()), 1u);
  EXPECT_FALSE(fs::exists(store_->file_paths(SESSION, other).partial_path));
}

TEST_F(OriginStaging, RefusalsBeforeAnyByteIsWritten) {
  auto no_adapter = progress_for(SESSION, file_);
  no_adapter.selected_adapter.reset();
  auto other_adapter = progress_for(SESSION, file_, 0, "huggingface:http");
  auto other_session = progress_for(std::string(32, 'f'), file_);
  const std::atomic<bool> cancel = false;
  // Each record differs from a valid one in a single point: no adapter chosen, another adapter's
  // id, or another session.
  for (const auto* progress : {&no_adapter, &other_adapter, &other_session}) {
    EXPECT_EQ(staging_error([&] {
                store_->stage_file_with_cancel(SESSION, plan_, file_, *progress, adapter_, "r",
                                               cancel);
              })->kind,
              Kind::Invalid);
  }
  // The space breaks the identifier rule, so the request id is refused.
  EXPECT_EQ(staging_error([&] {
              store_->stage_file_with_cancel(SESSION, plan_, file_, progress_for(SESSION, file_),
                                             adapter_, "bad id", cancel);
            })->kind,
            Kind::Invalid);
  adapter_.wrong_commit = true;
  EXPECT_EQ(staging_error([&] { stage(file_); })->kind, Kind::Integrity);
  adapter_.wrong_commit = false;
  // A range limit of 0 fails the loop before any request, keeping the durable offset.
  adapter_.range_limit = 0;
  EXPECT_EQ(*staging_error([&] { stage(file_); }),
            OriginStagingError::interrupted(OriginAdapterError::Invalid, 0));
  EXPECT_TRUE(adapter_.reads.empty());
  // The range limit is still 0 here, yet the answer is Cancelled: a flag set beforehand is noticed
  // before the range loop can fail with Invalid.
  const std::atomic<bool> cancelled = true;
  EXPECT_EQ(*staging_error([&] {
    store_->stage_file_with_cancel(SESSION, plan_, file_, progress_for(SESSION, file_), adapter_,
                                   "r", cancelled);
  }),
            OriginStagingError::of_adapter(OriginAdapterError::Cancelled));
}

TEST_F(OriginStaging, AFullDiskIsStorageAndPublishesNothing) {
  // The path filter confines the fault to writes of the partial. The adapter hands over 4096 bytes
  // per write, so the third write fails with 8192 bytes already durable, the count expected below.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Write, .nth = 3, .path_contains = ".part", .error = ENOSPC});
  const auto error = staging_error([&] { stage(file_); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Kind::Interrupted);
  EXPECT_EQ(error->adapter, OriginAdapterError::Storage);
  EXPECT_EQ(error->durable_bytes, 2u * 4096);
  EXPECT_FALSE(fs::exists(store_->file_paths(SESSION, file_).final_path));
}

TEST_F(OriginStaging, UnsafeEntriesInTheTreeAreRefused) {
  base::testing::TempDir elsewhere;
  // The link stands where the session directory would go; further down the same is tried one level
  // deeper, at "origin". Each level has to be checked, not just the first.
  fs::create_directory_symlink(elsewhere.path(), dir_.path() / SESSION);
  EXPECT_EQ(staging_error([&] { store_->file_paths(SESSION, file_); })->kind, Kind::UnsafePath);
  // Removes the link itself and leaves the directory it points to.
  fs::remove(dir_.path() / SESSION);
  fs::create_directories(dir_.path() / SESSION);
  fs::create_directory_symlink(elsewhere.path(), dir_.path() / SESSION / "origin");
  EXPECT_EQ(staging_error([&] { store_->file_paths(SESSION, file_); })->kind, Kind::UnsafePath);
  // Shows that the refusals came before anything was created through the links.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  OriginFile bad = file_;
  for (const char* path : {"a//b", "../x", "/abs", "a\\b"}) {
    bad.path = path;
    EXPECT_EQ(staging_error([&] { store_->file_paths(SESSION, bad); })->kind, Kind::Invalid)
        << path;
  }
  EXPECT_EQ(staging_error([&] { store_->file_paths(std::string(31, 'e'), file_); })->kind,
            Kind::Invalid);
}

TEST_F(OriginStaging, QuarantineNamesAndSessionDiscard) {
  const OriginFilePaths paths = store_->file_paths(SESSION, file_);
  store_->quarantine(SESSION, file_, paths.final_path);  // nothing there
  EXPECT_FALSE(fs::exists(dir_.path() / ".origin-quarantine"));
  write_file(paths.final_path, "one");
  store_->quarantine(SESSION, file_, paths.final_path);
  // Same file, same content and same process as the first time, so the sequence at the end of the
  // name is what keeps the two entries apart.
  write_file(paths.final_path, "one");
  store_->quarantine(SESSION, file_, paths.final_path);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path() / ".origin-quarantine" / SESSION)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.starts_with("0-" + file_.artifact_id + "-" + std::to_string(::getpid()) + "-"))
        << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 2u);
  // Clears both places that hold data of the session: its own directory and its part of the
  // quarantine.
  store_->discard_session(SESSION);
  EXPECT_FALSE(fs::exists(dir_.path() / SESSION));
  EXPECT_FALSE(fs::exists(dir_.path() / ".origin-quarantine" / SESSION));
  store_->discard_session(SESSION);  // an absent session is fine
}

TEST_F(OriginStaging, VerificationNoticesAFileThatChangesWhileRead) {
  const OriginFilePaths paths = store_->file_paths(SESSION, file_);
  write_file(paths.final_path, content_);
  int reads = 0;
  // The control is asked before each read, which gives the test a way to act in the middle of
  // verification. On the second call, after the first 4096-byte chunk, it sets the modification
  // time and leaves the access time as it is. Size and content stay the same, so the changed time
  // is what turns the answer to false.
  const auto touch = [&] {
    if (++reads == 2) {
      const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
      ::utimensat(AT_FDCWD, paths.final_path.c_str(), times, 0);
    }
    return true;
  };
  EXPECT_FALSE(verified_file_with_buffer(paths.final_path, file_.bytes, file_.sha256, touch, 4096));
  // The odd modification time is still in place; it no longer matters because it holds still
  // during this read.
  EXPECT_TRUE(verified_file_with_buffer(
      paths.final_path, file_.bytes, file_.sha256, [] { return true; }, 4096));
}

TEST_F(OriginStaging, InstalledFilesResumeFromWhatLiesOnDisk) {
  const OriginFile second = make_file(1, "b.bin", content_of(3000, 'b'));
  const std::vector<OriginFile> files = {file_, second};
  EXPECT_EQ(store_->installed_remaining_bytes(SESSION, files), file_.bytes + second.bytes);
  const OriginFilePaths paths = store_->file_paths(SESSION, file_);
  write_file(paths.partial_path, content_.substr(0, 30000));
  // 100000 less the 30000 already in the partial leaves 70000; the second file has nothing on disk
  // and counts in full with 3000.
  EXPECT_EQ(store_->installed_remaining_bytes(SESSION, files), 70000u + second.bytes);
  // An empty final file beside a partial counts the partial; a non-empty one is a mismatch.
  write_file(paths.final_path, "");
  EXPECT_EQ(store_->installed_remaining_bytes(SESSION, files), 70000u + second.bytes);
  write_file(paths.final_path, "x");
  EXPECT_EQ(staging_error([&] { store_->installed_remaining_bytes(SESSION, files); })->kind,
            Kind::StateMismatch);
  fs::remove(paths.final_path);

  const std::atomic<bool> cancelled = false;
  // Holds a pointer to the flag, not a copy, so the flag has to outlive the control.
  const AcquisitionControl control{&cancelled, [] { return true; }};
  const StagedOriginFile staged =
      store_->stage_installed_file(SESSION, make_plan(files), file_, adapter_, control);
  EXPECT_EQ(staged.resume_offset, 30000u);
  EXPECT_EQ(adapter_.reads.front().first, 30000u);
  // The published file now counts as zero, which leaves the 3000 bytes of the second one.
  EXPECT_EQ(store_->installed_remaining_bytes(SESSION, files), second.bytes);
}

TEST_F(OriginStaging, RestoreFromTransportPublishesOnlyVerifiedBytes) {
  const auto always = [] { return true; };
  const auto producer = [this](ByteWriter& writer) { writer.write_all(base::as_bytes(content_)); };
  // 1048576 is neither of the two accepted buffer sizes.
  EXPECT_EQ(staging_error([&] {
              store_->restore_from_transport(SESSION, file_, always, 1048576, producer);
            })->kind,
            Kind::Invalid);
  // 10 bytes free against 100000 needed: the restore is refused as Storage and leaves no partial
  // behind.
  base::set_free_space_override([](const fs::path&) { return std::uint64_t{10}; });
  EXPECT_EQ(*staging_error(
                [&] { store_->restore_from_transport(SESSION, file_, always, 65536, producer); }),
            OriginStagingError::of_adapter(OriginAdapterError::Storage));
  EXPECT_FALSE(fs::exists(store_->file_paths(SESSION, file_).partial_path));
  // Lifts the free-space override too; otherwise the next restores would stop at Storage before
  // reaching the digest check.
  base::clear_fs_faults();
  // Five bytes in place of 100000. The producer itself succeeds, so the mismatch is found by
  // verification, which quarantines the partial and clears the way for the good restore after it.
  const auto wrong = [](ByteWriter& writer) { writer.write_all(base::as_bytes("short")); };
  EXPECT_EQ(staging_error([&] {
              store_->restore_from_transport(SESSION, file_, always, 65536, wrong);
            })->kind,
            Kind::Integrity);
  EXPECT_EQ(quarantined(dir_.path()), 1u);
  store_->restore_from_transport(SESSION, file_, always, 4194304, producer);
  EXPECT_EQ(read_file(store_->verified_path(SESSION, file_)), content_);
}

// A store under native custody checks its custody and its root's identity before every operation,
// and is bound only to custodies of its own owner.
TEST(NativeOriginStagingTest, TheRootMustStayTheAdmittedDirectory) {
  base::testing::TempDir dir;
  // Two independent owners, each activated on a state directory of its own, so that custodies of
  // the same owner can be told from those of another.
  std::optional<common_compute_resources::ActivatedCommonState> owners[2];
  for (int n = 0; n < 2; ++n) {
    const fs::path state = dir.path() / ("owner-" + std::to_string(n));
    fs::create_directories(state);
    common_compute_resources::ActivationFailure failure;
    owners[n] = common_compute_resources::activate_common_state(
        state, common_compute_resources::testing::fixed_seams(), nullptr, std::nullopt, failure);
    ASSERT_TRUE(owners[n]);
  }
  fs::create_directories(dir.path() / "root");
  // Made canonical because the custody compares the root component by component with its own path.
  const fs::path root = fs::canonical(dir.path() / "root");
  using Custody = testing::SwitchableStagingCustody;
  const auto custody = std::make_shared<Custody>(owners[0]->owner, std::vector<fs::path>{root});
  const auto sibling = std::make_shared<Custody>(owners[0]->owner, std::vector<fs::path>{root});
  // Permits the very same root as the others and differs in its owner, so a refusal below cannot
  // come from the path.
  const auto stranger = std::make_shared<Custody>(owners[1]->owner, std::vector<fs::path>{root});
  // Turns a call into the error code it threw, or "ok", so that success and failure can be
  // compared in the same way.
  const auto outcome = [](const std::function<void()>& body) {
    try {
      body();
    } catch (const OriginStagingFailure& failure) {
      return std::string(origin_transfer::code(failure.error()));
    }
    return std::string("ok");
  };

  // Made only on a directory the custody permits.
  fs::create_directories(dir.path() / "other");
  base::testing::write_file(dir.path() / "file", "x");
  fs::create_directory_symlink(root, dir.path() / "link");
  // Three different reasons for one answer: a real directory the custody does not permit, an entry
  // that is no directory, and a link to the permitted root, which is not followed.
  for (const fs::path& refused : {dir.path() / "other", dir.path() / "file", dir.path() / "link"}) {
    EXPECT_EQ(outcome([&] { NativeOriginStaging::create(custody, refused); }),
              "origin_staging_unsafe_path")
        << refused;
  }
  EXPECT_EQ(outcome([&] { NativeOriginStaging::create(nullptr, root); }),
            "origin_staging_unsafe_path");

  const OriginStagingStore store =
      OriginStagingStore::open_native(NativeOriginStaging::create(custody, root));
  EXPECT_EQ(outcome([&] { store.verify_native(); }), "ok");
  EXPECT_TRUE(store.native_bound_to(*sibling));
  EXPECT_FALSE(store.native_bound_to(*stranger));
  // A store from `open` has no custody, so it is bound to none, even on the same root.
  EXPECT_FALSE(OriginStagingStore::open(root).native_bound_to(*sibling));
  EXPECT_EQ(outcome([&] { store.discard_session(SESSION); }), "origin_staging_unsafe_path");

  // Closed after the store was opened: the custody is asked again on each operation, so the
  // earlier success does not carry over. native_bound_to answers false here instead of throwing.
  custody->gate = false;
  EXPECT_EQ(outcome([&] { store.available_bytes(); }), "origin_staging_unsafe_path");
  EXPECT_FALSE(store.native_bound_to(*sibling));
  custody->gate = true;

  // A directory put in the root's place is not the one admitted, even at the same path.
  fs::rename(root, dir.path() / "moved");
  fs::create_directories(root);
  EXPECT_EQ(outcome([&] { store.file_paths(SESSION, make_file(0, "a.bin", "a")); }),
            "origin_staging_unsafe_path");
  EXPECT_FALSE(store.native_bound_to(*sibling));
  // The check ran before any directory was made, so the replacement is still empty and can be
  // removed below.
  EXPECT_FALSE(fs::exists(root / SESSION));
  fs::remove(root);
  fs::rename(dir.path() / "moved", root);
  // The original directory is back with its recorded device, inode, mode and owner, so the same
  // store works again without being reopened.
  EXPECT_EQ(outcome([&] { store.verify_native(); }), "ok");
  // The mode is part of the recorded identity. The current bit depends on the umask, so it is read
  // first and then flipped, which changes the mode in either case.
  const bool group_writes =
      (fs::status(root).permissions() & fs::perms::group_write) != fs::perms::none;
  fs::permissions(root, fs::perms::group_write,
                  group_writes ? fs::perm_options::remove : fs::perm_options::add);
  EXPECT_EQ(outcome([&] { store.verify_native(); }), "origin_staging_unsafe_path");
}

TEST(ControlledWriterTest, RefusesOnceTheControlSaysStop) {
  base::testing::TempDir dir;
  // The writer is given the bare descriptor, so this owner has to live as long as the writer does.
  base::UniqueFd fd = base::open_file(dir.path() / "f", O_RDWR | O_CREAT, 0600);
  // Captured by reference, so the change made between the two writes reaches the control.
  bool go = true;
  ControlledWriter writer(fd.get(), [&go] { return go; });
  writer.write_all(base::as_bytes("ab"));
  go = false;
  try {
    writer.write_all(base::as_bytes("cd"));
    ADD_FAILURE() << "the write went through";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::permission_denied);
    EXPECT_NE(std::string(error.what()).find("origin acquisition cancelled"), std::string::npos);
  }
  // The size still matches the two bytes of "ab": the refused write left no part of "cd" in the
  // file.
  EXPECT_EQ(fs::file_size(dir.path() / "f"), 2u);
}

}  // namespace
}  // namespace vellox_razod_agent::origin_transfer
