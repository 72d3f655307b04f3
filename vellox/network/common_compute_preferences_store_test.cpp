/*
 * Exercises the on-disk store for contribution preferences against real files in a temporary
 * folder. A test usually lays out a state folder by hand, opens a store on it, and compares the
 * generation, error code or errno name it gets with the expected one. The cases cover what a read
 * accepts, how an update moves the file from one generation to the next under a lock file, and
 * what remains after a failed or interrupted write. The last tests check the yes-or-no answer
 * derived from the record. Injected file-system faults outlive the call that set them, so they
 * must be cleared before the next scenario.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/network/common_compute_preferences.hpp"

namespace vellox::common_compute_preferences {
namespace {

using base::Json;
using base::parse_json;
using base::testing::TempDir;
using base::testing::write_file;
using Preferences = CommonComputeContributionPreferences;

constexpr const char* DEFAULT_PREFERENCES =
    R"({"availability":"idle-only","idle_after_seconds":300,"local_priority":"local-first",)"
    R"("opted_in":false,"paused":false,"revoked":false,"weekly_windows":[]})";
// Members stand in sorted order without spaces. Many cases below find a piece of this text, such
// as :300, "always" or [], and replace its first occurrence, so rewording it changes what those
// cases test.
constexpr const char* CONTRIBUTING =
    R"({"availability":"always","idle_after_seconds":300,"local_priority":"local-first",)"
    R"("opted_in":true,"paused":false,"revoked":false,"weekly_windows":[]})";

// The canonical bytes of a preferences file.
std::string file_text(const char* preferences, Json generation = 1, Json schema = 2) {
  // Generation and schema arrive as Json rather than integers so that a case can store true, 1.5
  // or 2.0 where a whole number belongs.
  Json doc = Json::object();
  doc["format"] = FORMAT;
  doc["generation"] = generation;
  doc["preferences"] = parse_json(preferences);
  doc["product"] = "ai";
  doc["schema"] = schema;
  // The result ends in exactly one newline. The newline cases below depend on that when they cut
  // off the last character or append another.
  return format::canonical_json(doc);
}

struct Outcome {
  std::string text;  // "ok g<generation>", an error code, or "errno <name>"
};
// Folds a read's three endings into one string so that a table can hold a single expected value. A
// store error gives its code, and a failed system call gives "errno " and the symbolic name, such
// as "errno ELOOP". Another kind of exception is not caught and fails the test.
Outcome read_outcome(CommonComputePreferencesStore& store) {
  try {
    const auto [generation, record] = store.read();
    return {"ok g" + std::to_string(generation)};
  } catch (const CommonComputePreferencesError& e) {
    return {e.what()};
  } catch (const std::system_error& e) {
    return {"errno " + std::string(::strerrorname_np(e.code().value()))};
  }
}

// Same mapping as read_outcome, for a call whose result is not needed. Success is plain "ok", so a
// test that cares about the generation must look at the store afterwards.
std::string update_outcome(const std::function<void()>& body) {
  try {
    body();
    return "ok";
  } catch (const CommonComputePreferencesError& e) {
    return e.what();
  } catch (const std::system_error& e) {
    return "errno " + std::string(::strerrorname_np(e.code().value()));
  }
}

std::vector<std::string> names(const std::filesystem::path& folder) {
  return base::testing::names_in(folder);
}

// Gives each test its own temporary folder. The state folder inside it is only named, not created,
// so a test either makes it or leaves that to the store. The members must stay in this order,
// because root is built from dir, and file and lock are built from root.
class PreferencesStoreTest : public ::testing::Test {
 protected:
  // Also covers a test that ends early on a fatal assertion. A fault left in place would otherwise
  // fire in a later test, and its action may refer to locals that no longer exist.
  void TearDown() override { base::clear_fs_faults(); }
  TempDir dir;
  std::filesystem::path root = dir / "state";
  std::filesystem::path file = root / std::string(FILENAME);
  std::filesystem::path lock = root / "ai-common-compute-contribution-v1.lock";
};

TEST_F(PreferencesStoreTest, NoFileReadsAsGenerationZeroAndCreatesNothing) {
  CommonComputePreferencesStore store(root);
  // The temporary folder is resolved first, since it may itself be reached through a link. The
  // state folder does not exist yet and is appended as written.
  EXPECT_EQ(store.path(), std::filesystem::weakly_canonical(dir.path()) / "state" / FILENAME);
  EXPECT_EQ(store.lock_path().filename(), "ai-common-compute-contribution-v1.lock");
  const auto [generation, record] = store.read();
  EXPECT_EQ(generation, 0);
  EXPECT_EQ(record, Preferences{});
  const Json status = store.status();
  // Compared as text, so the member order of the answer counts too. It differs from the sorted
  // order used in the file.
  EXPECT_EQ(base::write_json(status),
            R"({"format":"vellox-ai-common-compute-contribution-preferences","schema":2,)"
            R"("product":"ai","generation":0,"preferences":{"opted_in":false,"paused":false,)"
            R"("revoked":false,"availability":"idle-only","local_priority":"local-first",)"
            R"("idle_after_seconds":300,"weekly_windows":[]}})");
  // Neither read() nor status() may create the state folder or the lock file. Only an update does
  // that.
  EXPECT_TRUE(dir.empty());
}

// Three properties are checked before the content matters: the file's kind, its owner and link
// count, and its mode and size. The device and other-owner cases need a privileged user. Such a
// user can open a file whatever its mode, so the refusals have to come from the store's own
// checks.
TEST_F(PreferencesStoreTest, TrustsOnlyAnOwnerOnlyRegularFileWithinTheBound) {
  const std::string good = file_text(CONTRIBUTING);
  // The inner lambda copies mode because it runs after this call has returned. The other names are
  // captured by reference and live as long as the test.
  const auto with_mode = [&](unsigned mode) { return [&, mode] { write_file(file, good, mode); }; };
  // Padded with a trailing member the reader refuses: judged by content, not by size.
  const auto of_size = [&](std::size_t size) {
    // size - 1 spaces and one newline make exactly size bytes. With 4096 the size is accepted and
    // the blank content is refused as invalid; with 4097 the size bound stops it first and the
    // code is unsafe. The two different codes show which check fired.
    return [&, size] { write_file(file, std::string(size - 1, ' ') + "\n", 0600); };
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string expected;
  };
  // Expected codes separate three layers: the open's own errno, the unsafe code for a file of the
  // wrong kind, owner, mode or size, and the invalid code for bad content. The fifo row also shows
  // that opening must not wait for a writer, since a blocking open would hang here.
  for (const Case& c : std::vector<Case>{
           {"valid 0600", with_mode(0600), "ok g1"},
           {"valid 0400", with_mode(0400), "ok g1"},
           {"group readable", with_mode(0640), "common_compute_preferences_unsafe"},
           {"others readable", with_mode(0604), "common_compute_preferences_unsafe"},
           {"others executable", with_mode(0601), "common_compute_preferences_unsafe"},
           {"empty", [&] { write_file(file, "", 0600); }, "common_compute_preferences_unsafe"},
           {"4096 bytes", of_size(4096), "common_compute_preferences_invalid"},
           {"4097 bytes", of_size(4097), "common_compute_preferences_unsafe"},
           {"directory", [&] { base::testing::make_dir(file, 0700); },
            "common_compute_preferences_unsafe"},
           {"fifo without a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
            "common_compute_preferences_unsafe"},
           {"device", [&] { ASSERT_EQ(::mknod(file.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0); },
            "common_compute_preferences_unsafe"},
           {"second hard link",
            [&] {
              write_file(file, good, 0600);
              // A fatal assertion inside a lambda leaves only the lambda. The loop still goes on
              // to the read, so a failed setup shows up as two failures.
              ASSERT_EQ(::link(file.c_str(), (root / "other").c_str()), 0);
            },
            "common_compute_preferences_unsafe"},
           {"another owner",
            [&] {
              write_file(file, good, 0600);
              ASSERT_EQ(::chown(file.c_str(), ::geteuid() + 1000, ::getegid()), 0);
            },
            "common_compute_preferences_unsafe"},
           {"link to a valid file",
            [&] {
              write_file(root / "real", good, 0600);
              // The target is a valid file with the right mode, and the link is still refused with
              // ELOOP. What the link points to plays no part.
              base::testing::make_symlink("real", file);
            },
            "errno ELOOP"},
           {"dangling link", [&] { base::testing::make_symlink("nowhere", file); }, "errno ELOOP"},
       }) {
    SCOPED_TRACE(c.name);
    // Everything goes, including the state folder, so that a leftover such as "other" or a file
    // with a foreign owner cannot influence the next row.
    base::testing::clear_folder(dir.path());
    base::testing::make_dir(root, 0700);
    c.setup();
    CommonComputePreferencesStore store(root);
    EXPECT_EQ(read_outcome(store).text, c.expected);
  }
  // A state root that is a file: the open's own error.
  base::testing::clear_folder(dir.path());
  write_file(root, "x", 0600);
  CommonComputePreferencesStore store(root);
  EXPECT_EQ(read_outcome(store).text, "errno ENOTDIR");
}

TEST_F(PreferencesStoreTest, AcceptsOnlyTheCanonicalBytesOfAValidDocument) {
  const std::string valid = file_text(CONTRIBUTING);
  // Edits the finished bytes, so the result may be the same document in a non-canonical spelling.
  // If the piece is not found, the check names it and the replacement then throws
  // std::out_of_range, so a case cannot silently test the unedited file.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = valid;
    const std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return out.replace(at, from.size(), to);
  };
  // Edits the preferences before file_text() serializes them. The bytes are canonical again, so a
  // refusal comes from the value and not from the spelling.
  const auto prefs = [](const std::string& edit_from, const std::string& edit_to) {
    std::string p = CONTRIBUTING;
    p.replace(p.find(edit_from), edit_from.size(), edit_to);
    return p;
  };
  std::string scheduled_3600 = prefs(":300", ":3600");
  // 6 is the length of "always". The result is a scheduled record with an empty window list, which
  // a read accepts; the authorization test further down shows that it still yields no answer.
  scheduled_3600.replace(scheduled_3600.find("always"), 6, "scheduled");
  // The schema-1 shape has neither idle_after_seconds nor weekly_windows.
  const std::string v1_prefs =
      R"({"availability":"always","local_priority":"local-first","opted_in":true,)"
      R"("paused":false,"revoked":false})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::string I(INVALID);
  // The rows fix the accepted ranges at both ends: 59 and 3601 seconds are refused, 60 and 3600
  // pass; generation 0 and MAX_GENERATION + 1 are refused, 1 and 9007199254740991 (2^53 - 1) pass.
  // Each schema number has its own exact member set, so schema 1 with a threshold is as invalid as
  // schema 2 without windows. A record must be opted in to be paused and must not be opted in when
  // revoked.
  for (const Case& c : std::vector<Case>{
           {"canonical", valid, "ok g1"},
           {"space after a colon", replaced("\"generation\":1", "\"generation\": 1"), I},
           {"members out of order",
            "{\"generation\":1,\"format\":\"" + std::string(FORMAT) + "\"" +
                valid.substr(valid.find(",\"preferences\"")),
            I},
           {"repeated key", replaced("\"generation\":1", "\"generation\":1,\"generation\":1"), I},
           {"carriage return", valid.substr(0, valid.size() - 1) + "\r\n", I},
           {"no final newline", valid.substr(0, valid.size() - 1), I},
           {"two final newlines", valid + "\n", I},
           {"byte-order mark", "\xEF\xBB\xBF" + valid, I},
           {"escaped letter", replaced("\"product\":\"ai\"", "\"product\":\"\\u0061i\""), I},
           {"not json", "{\n", I},
           {"not utf-8", "\xff\n", I},
           {"top level list", "[]\n", I},
           {"schema true", file_text(CONTRIBUTING, 1, true), I},
           {"schema 2.0", file_text(CONTRIBUTING, 1, 2.0), I},
           {"schema 3", file_text(CONTRIBUTING, 1, 3), I},
           {"generation 0", file_text(CONTRIBUTING, 0), I},
           {"generation past the limit", file_text(CONTRIBUTING, MAX_GENERATION + 1), I},
           {"generation true", file_text(CONTRIBUTING, true), I},
           {"generation 1.5", file_text(CONTRIBUTING, 1.5), I},
           {"largest generation", file_text(CONTRIBUTING, MAX_GENERATION), "ok g9007199254740991"},
           {"other product", replaced("\"product\":\"ai\"", "\"product\":\"quarn\""), I},
           {"other format", replaced("preferences\",\"generation", "preferences-v2\",\"generation"),
            I},
           {"extra top member", replaced("\"schema\":2", "\"schema\":2,\"x\":1"), I},
           {"schema 1", file_text(v1_prefs.c_str(), 4, 1), "ok g4"},
           {"schema 1 with a threshold", file_text(CONTRIBUTING, 1, 1), I},
           {"schema 2 without windows", file_text(v1_prefs.c_str(), 1, 2), I},
           {"paused without opting in",
            file_text(
                prefs("\"opted_in\":true,\"paused\":false", "\"opted_in\":false,\"paused\":true")
                    .c_str()),
            I},
           {"revoked while opted in",
            file_text(prefs("\"revoked\":false", "\"revoked\":true").c_str()), I},
           {"paused and opted in", file_text(prefs("\"paused\":false", "\"paused\":true").c_str()),
            "ok g1"},
           {"flag as number", file_text(prefs("\"paused\":false", "\"paused\":0").c_str()), I},
           {"threshold 59", file_text(prefs(":300", ":59").c_str()), I},
           {"threshold 3601", file_text(prefs(":300", ":3601").c_str()), I},
           {"threshold true", file_text(prefs(":300", ":true").c_str()), I},
           {"threshold 300.0", file_text(prefs(":300", ":300.0").c_str()), I},
           {"threshold 60 with always", file_text(prefs(":300", ":60").c_str()), "ok g1"},
           {"threshold 3600 with scheduled", file_text(scheduled_3600.c_str()), "ok g1"},
           {"other local priority", file_text(prefs("local-first", "network-first").c_str()), I},
           {"unknown availability", file_text(prefs("\"always\"", "\"nightly\"").c_str()), I},
           {"windows out of order",
            file_text(prefs("[]", R"([{"end_minute":60,"start_minute":0,"weekday":2},)"
                                  R"({"end_minute":60,"start_minute":0,"weekday":1}])")
                          .c_str()),
            I},
       }) {
    SCOPED_TRACE(c.name);
    base::testing::clear_folder(dir.path());
    base::testing::make_dir(root, 0700);
    write_file(file, c.bytes, 0600);
    CommonComputePreferencesStore store(root);
    EXPECT_EQ(read_outcome(store).text, c.expected);
  }

  // A schema-1 file reads with the default threshold and no windows, and its status has the
  // schema-2 shape.
  base::testing::clear_folder(dir.path());
  base::testing::make_dir(root, 0700);
  write_file(file, file_text(v1_prefs.c_str(), 4, 1), 0600);
  CommonComputePreferencesStore store(root);
  const Json status = store.status();
  EXPECT_EQ(status.at("schema"), Json(2));
  // Compared as Json values, so the member order of the text here does not matter, unlike in the
  // comparison of written status text.
  EXPECT_EQ(status.at("preferences"),
            parse_json(R"({"availability":"always","idle_after_seconds":300,)"
                       R"("local_priority":"local-first","opted_in":true,"paused":false,)"
                       R"("revoked":false,"weekly_windows":[]})"));
}

// A read has to notice a change made between opening the file and answering. After a rename or an
// unlink the open descriptor still leads to the old bytes, so reading successfully proves nothing.
// The ENOENT for the removed file shows that the store looks the name up again.
TEST_F(PreferencesStoreTest, AFileChangedWhileReadIsRefused) {
  const std::string good = file_text(CONTRIBUTING);
  struct Case {
    const char* name;
    std::function<void()> during_read;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"replaced by a rename",
            [&] {
              // The replacement is itself a valid generation 2. It is refused because it took over
              // the name during the read, not because of its content.
              write_file(root / "next", file_text(CONTRIBUTING, 2), 0600);
              ASSERT_EQ(::rename((root / "next").c_str(), file.c_str()), 0);
            },
            "common_compute_preferences_changed"},
           {"written in place",
            [&] {
              std::ofstream out(file, std::ios::app);
              out << "more";
            },
            "common_compute_preferences_changed"},
           {"removed", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, "errno ENOENT"},
           {"made group readable", [&] { ASSERT_EQ(::chmod(file.c_str(), 0640), 0); },
            "common_compute_preferences_changed"},
       }) {
    SCOPED_TRACE(c.name);
    base::testing::clear_folder(dir.path());
    base::testing::make_dir(root, 0700);
    write_file(file, good, 0600);
    CommonComputePreferencesStore store(root);
    // This fault sets no error, only an action, so the read itself goes on while the file changes
    // underneath it. The action refers to c and must be cleared before the loop moves on.
    base::inject_fs_fault({.operation = base::FsOperation::Read,
                           .path_contains = std::string(FILENAME),
                           .action = [&](std::string_view) { c.during_read(); }});
    EXPECT_EQ(read_outcome(store).text, c.expected);
    base::clear_fs_faults();
  }
}

// Walks one store through generations 0 to 3, with refused and empty requests in between. The
// steps depend on each other, because each expectation is relative to the generation left by the
// previous step.
TEST_F(PreferencesStoreTest, UpdateWritesTheNextGenerationAndReadsItBack) {
  CommonComputePreferencesStore store(root);
  // A stale expectation on a fresh installation writes nothing.
  EXPECT_EQ(update_outcome([&] { store.update("opt-in", "always", {.expected_generation = 1}); }),
            STALE);
  EXPECT_FALSE(std::filesystem::exists(file));

  const Json first = store.update("opt-in", "always", {.expected_generation = 0});
  EXPECT_EQ(first.at("generation"), Json(1));
  // The update writes the canonical bytes exactly. Writing any other spelling would produce a file
  // that the next read refuses.
  EXPECT_EQ(base::testing::read_file(file), file_text(CONTRIBUTING));
  EXPECT_EQ(base::testing::mode_of(file) & 07777, 0600u);
  EXPECT_EQ(base::testing::mode_of(lock) & 07777, 0600u);
  EXPECT_EQ(base::testing::mode_of(root) & 07777, 0700u);
  // Just the preferences file and the lock file. The temporary file used for the write must be
  // gone.
  EXPECT_THAT(names(root),
              ::testing::UnorderedElementsAre(std::string(FILENAME), lock.filename().string()));
  EXPECT_EQ(first, store.status());

  // Without an expectation, and with the current one.
  EXPECT_EQ(store.update("pause", "always").at("generation"), Json(2));
  // The pause above made the current generation 2, so expecting 1 is stale. The pause itself gave
  // no expectation and was accepted at whatever generation was current.
  EXPECT_EQ(update_outcome([&] { store.update("resume", "always", {.expected_generation = 1}); }),
            STALE);
  // One update changes the paused flag, the availability and the windows together and still
  // advances the generation by only one, from 2 to 3.
  const Json third = store.update(
      "resume", "scheduled",
      {.expected_generation = 2,
       .settings = {.weekly_windows =
                        parse_json(R"([{"weekday":1,"start_minute":0,"end_minute":60}])")}});
  EXPECT_EQ(third.at("generation"), Json(3));
  EXPECT_EQ(third.at("preferences").at("availability"), Json("scheduled"));

  // A request that changes nothing answers the current status, even with a stale expectation.
  const std::string before = base::testing::read_file(file);
  // No windows are passed, yet the answer equals the third status, so an omitted setting keeps its
  // stored value. The record is therefore unchanged, and that is decided before the stale
  // expectation of 0 can refuse the request.
  EXPECT_EQ(store.update("opt-in", "scheduled", {.expected_generation = 0}), third);
  EXPECT_EQ(base::testing::read_file(file), before);

  // The transition's own errors pass unchanged and nothing is written.
  EXPECT_EQ(update_outcome([&] { store.update("delete", "always"); }), TRANSITION_INVALID);
  // 5 seconds lies below the smallest accepted threshold of 60.
  EXPECT_EQ(update_outcome([&] {
              store.update("configure", "always", {.settings = {.idle_after_seconds = 5}});
            }),
            INVALID);
  EXPECT_EQ(base::testing::read_file(file), before);
}

TEST_F(PreferencesStoreTest, UpdateChecksTheExpectationBeforeTakingAnyLock) {
  CommonComputePreferencesStore store(root);
  // One value just below and one just above the accepted range of 0 to MAX_GENERATION.
  for (const std::int64_t bad : {std::int64_t{-1}, MAX_GENERATION + 1}) {
    EXPECT_EQ(
        update_outcome([&] { store.update("opt-in", "always", {.expected_generation = bad}); }),
        INVALID);
  }
  // Has to stand before the next update. That one gets past the range check and creates the folder
  // and the lock file even though it ends as stale.
  EXPECT_TRUE(dir.empty());
  // The largest generation passes the check (and is stale here).
  EXPECT_EQ(update_outcome(
                [&] { store.update("opt-in", "always", {.expected_generation = MAX_GENERATION}); }),
            STALE);
  // A request that changes nothing creates the directory and the lock file, not the file.
  EXPECT_EQ(store.update("configure", "idle-only").at("generation"), Json(0));
  EXPECT_THAT(names(root), ::testing::ElementsAre(lock.filename().string()));
}

TEST_F(PreferencesStoreTest, GenerationCounterNeverWraps) {
  base::testing::make_dir(root, 0700);
  write_file(file, file_text(CONTRIBUTING, MAX_GENERATION), 0600);
  CommonComputePreferencesStore store(root);
  // Pausing would need MAX_GENERATION + 1, which no read accepts. The update refuses instead of
  // writing a file that could never be read again.
  EXPECT_EQ(update_outcome([&] { store.update("pause", "always"); }), GENERATION_EXHAUSTED);
  EXPECT_EQ(base::testing::read_file(file), file_text(CONTRIBUTING, MAX_GENERATION));
  // At the limit a request that changes nothing still succeeds, since it needs no new generation.
  EXPECT_EQ(store.update("opt-in", "always", {.expected_generation = 3}).at("generation"),
            Json(MAX_GENERATION));
}

// An update reads the stored file first and builds on it. A readable schema-1 file therefore
// becomes schema 2 at the next generation, here 7 to 8, while a file the read refuses stops the
// update.
TEST_F(PreferencesStoreTest, OldSchemaIsRewrittenAndARefusedFileIsNeverReplaced) {
  base::testing::make_dir(root, 0700);
  write_file(file,
             file_text(R"({"availability":"always","local_priority":"local-first",)"
                       R"("opted_in":true,"paused":false,"revoked":false})",
                       7, 1),
             0600);
  CommonComputePreferencesStore store(root);
  store.update("pause", "always");
  // Besides the paused flag, the rewrite fills in the two members that schema 1 lacks, with 300
  // seconds and an empty window list.
  EXPECT_EQ(base::testing::read_file(file),
            file_text(R"({"availability":"always","idle_after_seconds":300,)"
                      R"("local_priority":"local-first","opted_in":true,"paused":true,)"
                      R"("revoked":false,"weekly_windows":[]})",
                      8));

  // The second text is a valid document with one extra space after the final newline. Even so
  // small a deviation must neither be repaired nor overwritten.
  for (const std::string& damaged : {std::string("{}\n"), file_text(CONTRIBUTING) + " "}) {
    write_file(file, damaged, 0600);
    EXPECT_EQ(update_outcome([&] { store.update("opt-in", "idle-only"); }), INVALID);
    EXPECT_EQ(base::testing::read_file(file), damaged);
  }
  write_file(file, file_text(CONTRIBUTING), 0644);
  EXPECT_EQ(update_outcome([&] { store.update("opt-in", "idle-only"); }), UNSAFE);
  // The mode is not corrected either. It stays as it was found, so the file remains refused until
  // someone changes it.
  EXPECT_EQ(base::testing::mode_of(file) & 0777, 0644u);
}

TEST_F(PreferencesStoreTest, RefusesALockFileItCannotTrust) {
  const std::string good = file_text(CONTRIBUTING);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string expected;
  };
  // The preferences file is valid in each row, so the outcome can only come from the lock file.
  for (const Case& c : std::vector<Case>{
           {"group readable", [&] { write_file(lock, "", 0644); }, std::string(LOCK_UNSAFE)},
           {"another owner",
            [&] {
              write_file(lock, "", 0600);
              ASSERT_EQ(::chown(lock.c_str(), ::geteuid() + 1000, ::getegid()), 0);
            },
            std::string(LOCK_UNSAFE)},
           {"second hard link",
            [&] {
              write_file(lock, "", 0600);
              // The second name is outside the state folder, so it can be detected only by the
              // link count, not by listing the folder.
              ASSERT_EQ(::link(lock.c_str(), (dir / "lock-copy").c_str()), 0);
            },
            std::string(LOCK_UNSAFE)},
           {"symbolic link", [&] { base::testing::make_symlink(dir / "lock-target", lock); },
            "errno ELOOP"},
       }) {
    SCOPED_TRACE(c.name);
    base::testing::clear_folder(dir.path());
    base::testing::make_dir(root, 0700);
    write_file(file, good, 0600);
    c.setup();
    // Taken after the setup and covering the whole temporary folder. In the link row the target
    // does not exist, so an equal snapshot also proves that the update did not create it through
    // the link.
    const auto snapshot = base::testing::snapshot_tree(dir.path());
    CommonComputePreferencesStore store(root);
    EXPECT_EQ(update_outcome([&] { store.update("pause", "always"); }), c.expected);
    EXPECT_EQ(base::testing::snapshot_tree(dir.path()), snapshot);  // nothing touched
  }
}

// A lock protects only the file it was taken on. If the name moves to another file while an update
// waits, a later update would lock the new file and both could write at once. The waiter must
// therefore check the name again once it has the lock.
TEST_F(PreferencesStoreTest, ALockFileSwappedWhileWaitingIsRefused) {
  base::testing::make_dir(root, 0700);
  write_file(file, file_text(CONTRIBUTING), 0600);
  write_file(lock, "", 0600);
  // flock locks belong to the open file description, so this separate open blocks the store's own
  // open even within one process.
  const int holder = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // The inode number is recorded so that the wait below looks for a waiter on this very file,
  // whichever file later has the name.
  struct stat held {};
  ASSERT_EQ(::fstat(holder, &held), 0);

  CommonComputePreferencesStore store(root);
  std::string got;
  std::thread updater([&] { got = update_outcome([&] { store.update("pause", "always"); }); });
  // Swapping before the update is really blocked would let it open the new file and simply
  // succeed. The rename therefore waits until a waiter is seen.
  if (!base::testing::eventually([&] { return base::testing::flock_waiter_on(held.st_ino); })) {
    ::close(holder);
    // Closing the holder releases the lock so the thread can finish. It must be joined before
    // FAIL() returns, because destroying a joinable std::thread ends the whole process.
    updater.join();
    FAIL() << "the update never waited for the lock";
  }
  // Another file takes the lock's name while the update waits for the old one.
  write_file(root / "new.lock", "", 0600);
  ASSERT_EQ(::rename((root / "new.lock").c_str(), lock.c_str()), 0);
  ::close(holder);
  // Only after the join may got be read, as the other thread writes it without a lock.
  updater.join();
  EXPECT_EQ(got, LOCK_CHANGED);
  EXPECT_EQ(base::testing::read_file(file), file_text(CONTRIBUTING));
}

TEST_F(PreferencesStoreTest, UpdatesOfSeveralStoresNeverLoseAGeneration) {
  // Stores of their own share nothing but the lock file, as separate processes would.
  constexpr int threads = 6;
  constexpr int rounds = 15;
  std::mutex mutex;
  std::vector<std::string> errors;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while the threads run. The state folder does not
    // exist yet, so the first updates also compete to create it and the lock file.
    workers.emplace_back([&, t] {
      CommonComputePreferencesStore store(root);
      for (int i = 0; i < rounds; ++i) {
        // Each threshold is used once, so every update changes the record.
        const std::string outcome = update_outcome([&] {
          // The thresholds run from 60 (t = 0, i = 0) to 574 (t = 5, i = 14), inside the accepted
          // 60 to 3600. None of them is the default 300, so the very first update is a change as
          // well. No expectation is given, so losing a race cannot make an update stale.
          store.update("configure", "idle-only",
                       {.settings = {.idle_after_seconds = 60 + t * 100 + i}});
        });
        if (outcome != "ok") {
          const std::lock_guard guard(mutex);
          errors.push_back(outcome);
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_THAT(errors, ::testing::IsEmpty());
  CommonComputePreferencesStore store(root);
  // 6 threads with 15 rounds each must end at generation 90. Two updates that started from the
  // same generation would leave a lower number.
  EXPECT_EQ(store.status().at("generation"), Json(threads * rounds));
  EXPECT_THAT(names(root), ::testing::SizeIs(2));  // no temporary file left
}

// Each row fails one step of the write with EIO. Until the rename the old file stays in place;
// after it the new one is already visible, so an error from update() does not by itself mean that
// nothing was written.
TEST_F(PreferencesStoreTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string old_text = file_text(CONTRIBUTING);
  struct Case {
    const char* name;
    base::FsOperation operation;
    std::uint64_t nth;
    std::string path_contains;
    bool new_in_place;
  };
  for (const Case& c : std::vector<Case>{
           {"creating the temporary", base::FsOperation::Create, 1, ".common-contribution-", false},
           {"writing", base::FsOperation::Write, 1, ".common-contribution-", false},
           {"syncing the temporary", base::FsOperation::Fsync, 1, ".common-contribution-", false},
           {"closing the temporary", base::FsOperation::Close, 1, ".common-contribution-", false},
           {"renaming", base::FsOperation::Rename, 1, ".common-contribution-", false},
           {"syncing the directory", base::FsOperation::Fsync, 2, "", true},
       }) {
    SCOPED_TRACE(c.name);
    base::testing::clear_folder(dir.path());
    base::testing::make_dir(root, 0700);
    write_file(file, old_text, 0600);
    write_file(lock, "", 0600);
    CommonComputePreferencesStore store(root);
    // nth selects which matching operation fails. For the directory row the whole state path is
    // matched: the first sync under it is the temporary file's, the second the directory's, which
    // comes after the rename.
    base::inject_fs_fault(
        {.operation = c.operation,
         .nth = c.nth,
         .path_contains = c.path_contains.empty() ? root.string() : c.path_contains,
         .error = EIO});
    EXPECT_EQ(update_outcome([&] { store.update("pause", "always"); }), "errno EIO");
    // Cleared before the status is read, so that the check below sees the plain state on disk.
    base::clear_fs_faults();
    // Generation 2 only when the directory sync failed, because the rename had already happened.
    // The other rows still show generation 1.
    EXPECT_EQ(store.status().at("generation"), Json(c.new_in_place ? 2 : 1));
    EXPECT_THAT(names(root), ::testing::SizeIs(2));
  }
}

TEST_F(PreferencesStoreTest, AReadBackThatDiffersIsReported) {
  base::testing::make_dir(root, 0700);
  write_file(file, file_text(CONTRIBUTING), 0600);
  CommonComputePreferencesStore store(root);
  // Someone else's valid document lands between the rename and the read-back.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Fsync, .nth = 2, .action = [&](std::string_view) {
         // The second sync is the directory's, so the update's own file already has the name when
         // this one replaces it. Generation 9 is a valid document; the read-back fails only
         // because it is not the one just written.
         write_file(root / "other", file_text(CONTRIBUTING, 9), 0600);
         ASSERT_EQ(::rename((root / "other").c_str(), file.c_str()), 0);
       }});
  EXPECT_EQ(update_outcome([&] { store.update("pause", "always"); }), WRITE_UNVERIFIED);
  // The update reports the difference and leaves the other document in place instead of writing
  // its own again.
  EXPECT_EQ(store.status().at("generation"), Json(9));
}

// Stops an update at successive points and looks at the state with a fresh store each time. The
// state lives in its own subfolder, set up anew with generation 1 and an existing lock file.
TEST_F(PreferencesStoreTest, EveryStopLeavesTheOldOrTheNewFile) {
  const std::filesystem::path workspace = dir / "crash";
  const std::filesystem::path state = workspace / "state";
  const std::string old_text = file_text(CONTRIBUTING);
  base::testing::make_dir(workspace, 0700);
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
      .workspace = workspace,
      .root = workspace,
      .setup =
          [&] {
            base::testing::make_dir(state, 0700);
            write_file(state / std::string(FILENAME), old_text, 0600);
            write_file(state / "ai-common-compute-contribution-v1.lock", "", 0600);
          },
      .operation =
          [&] {
            CommonComputePreferencesStore store(state);
            store.update("pause", "always");
          },
      // A stopped update can leave only its temporary file, which nothing ever reads.
      .recover =
          [&] {
            for (const std::string& name : base::testing::names_in(state)) {
              // Removes nothing but temporary files by their prefix. The preferences file and the
              // lock file stay exactly as the stop left them.
              if (name.starts_with(".common-contribution-")) std::filesystem::remove(state / name);
            }
          },
      .after_recovery =
          [&](std::uint64_t point) {
            CommonComputePreferencesStore store(state);
            const std::int64_t generation = store.read().first;
            // 1 is the stored record and 2 the paused one. A half-written file would make read()
            // throw instead of returning a generation.
            EXPECT_TRUE(generation == 1 || generation == 2) << "stop " << point;
          },
  });
  EXPECT_THAT(outcome.failures, ::testing::IsEmpty());
  // Both endings have to occur. Otherwise the stops would all lie on one side of the rename and
  // the test would pass without covering the switch.
  EXPECT_GT(outcome.ended_old, 0u);
  EXPECT_GT(outcome.ended_new, 0u);
}

TEST_F(PreferencesStoreTest, AuthorizationSaysNoWheneverThePreferencesCannotBeTrusted) {
  constexpr const char* idle_policy =
      R"({"mode":"idle-only","idle_after_seconds":300,"weekly_windows":[]})";
  // The record stores 300 seconds, but the answer gives 0 unless the mode is idle-only, since the
  // threshold has no meaning in the other modes.
  constexpr const char* always_policy =
      R"({"mode":"always","idle_after_seconds":0,"weekly_windows":[]})";
  // preferences and mode are copied because the returned lambda runs later, in the loop. Only the
  // file path is reached through the fixture.
  const auto stored = [&](std::string preferences, unsigned mode = 0600) {
    return [&, preferences, mode] { write_file(file, file_text(preferences.c_str()), mode); };
  };
  const auto record = [](const char* opted, const char* paused, const char* revoked,
                         const char* availability, const char* list = "[]") {
    return std::string(R"({"availability":")") + availability +
           R"(","idle_after_seconds":300,"local_priority":"local-first","opted_in":)" + opted +
           R"(,"paused":)" + paused + R"(,"revoked":)" + revoked + R"(,"weekly_windows":)" + list +
           "}";
  };
  constexpr const char* window = R"([{"end_minute":60,"start_minute":0,"weekday":1}])";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> snapshot;  // nullopt: no answer
    bool enabled;
  };
  const auto answer = [](bool enabled, const char* policy) {
    return std::string(R"({"contribution_enabled":)") + (enabled ? "true" : "false") +
           R"(,"availability":)" + policy + "}";
  };
  // Two answers are checked per row. The authorization reports the opt-in together with its
  // policy, while contribution_enabled() is true only in the always row: idle-only and scheduled
  // depend on more than the record. Paused and revoked records still give an answer, with the flag
  // false; an unreadable or refused file gives none.
  for (const Case& c : std::vector<Case>{
           {"no file", [] {}, answer(false, idle_policy), false},
           {"contributing when idle", stored(record("true", "false", "false", "idle-only")),
            answer(true, idle_policy), false},
           {"contributing always", stored(record("true", "false", "false", "always")),
            answer(true, always_policy), true},
           {"contributing on schedule",
            stored(record("true", "false", "false", "scheduled", window)),
            answer(true, R"({"mode":"scheduled","idle_after_seconds":0,"weekly_windows":)"
                         R"([{"weekday":1,"start_minute":0,"end_minute":60}]})"),
            false},
           {"paused", stored(record("true", "true", "false", "always")),
            answer(false, always_policy), false},
           {"revoked", stored(record("false", "false", "true", "always")),
            answer(false, always_policy), false},
           {"scheduled without a window", stored(record("true", "false", "false", "scheduled")),
            std::nullopt, false},
           {"unsafe file", stored(record("true", "false", "false", "always"), 0644), std::nullopt,
            false},
           {"malformed file", [&] { write_file(file, "{}\n", 0600); }, std::nullopt, false},
           {"a link in its place", [&] { base::testing::make_symlink("x", file); }, std::nullopt,
            false},
       }) {
    SCOPED_TRACE(c.name);
    base::testing::clear_folder(dir.path());
    base::testing::make_dir(root, 0700);
    c.setup();
    CommonComputePreferencesStore store(root);
    const std::optional<Json> snapshot = store.contribution_authorization();
    // Turned into text so that the member order of the answer is compared too; a missing answer
    // stays nullopt.
    EXPECT_EQ(snapshot ? std::optional(base::write_json(*snapshot)) : std::nullopt, c.snapshot);
    EXPECT_EQ(store.contribution_enabled(), c.enabled);
  }
}

TEST_F(PreferencesStoreTest, ShutdownWithdrawsContributionWithoutReading) {
  base::testing::make_dir(root, 0700);
  write_file(file, file_text(CONTRIBUTING), 0600);
  int opens = 0;
  // Counts each open of the preferences file without disturbing it, since no error is set. The
  // count is the proof that a stopping store answers without touching the file.
  base::inject_fs_fault({.operation = base::FsOperation::Open,
                         .path_contains = std::string(FILENAME),
                         .action = [&](std::string_view) { ++opens; },
                         .every = true});
  // The store's callback refers to this variable, so changing it later changes the answers of the
  // same store.
  bool stopping = true;
  CommonComputePreferencesStore store(root, [&] { return stopping; });
  EXPECT_FALSE(store.contribution_authorization().has_value());
  EXPECT_FALSE(store.contribution_enabled());
  EXPECT_EQ(opens, 0);
  // Updates and status are not affected.
  EXPECT_EQ(store.status().at("generation"), Json(1));

  // A stop that begins while the file is read is seen by the second question.
  int asked = 0;
  // Answers no to the first question and yes to the second. The first lets the read begin, and the
  // second comes after it and turns the flag to false, though the policy already read is still
  // reported.
  CommonComputePreferencesStore racing(root, [&] { return ++asked > 1; });
  EXPECT_EQ(base::write_json(*racing.contribution_authorization()),
            R"({"contribution_enabled":false,"availability":)"
            R"({"mode":"always","idle_after_seconds":0,"weekly_windows":[]}})");
  // Exactly two questions: one before the read and one after it.
  EXPECT_EQ(asked, 2);
  stopping = false;
  // The store asks again on each call, so an earlier stop is not remembered once the callback says
  // no.
  EXPECT_TRUE(store.contribution_enabled());
}

}  // namespace
}  // namespace vellox::common_compute_preferences
