/*
 * Runs the updater against bundles, images and child processes that the fixtures create in a
 * temporary tree. UpdaterTest gives each test its own Handover and points TMPDIR into it, so the
 * mount point made by install appears where a test can see that it is gone again. Failures are
 * compared by kind through error_kind, and by exact text in a few places. The last two tests
 * inject file-system faults, which are shared state: they stay active until cleared, so they are
 * cleared before the results are examined and once more in TearDown.
 */
#include "updater/src/updater.hpp"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "updater/src/localization.hpp"
#include "updater/src/testing/fixtures.hpp"

namespace vellox_updater {
namespace {

namespace fs = std::filesystem;
using base::testing::names_in;
using base::testing::snapshot_tree;
using testing::AppSpec;
using testing::ended_process;
using testing::Handover;
using testing::make_application;
using Kind = UpdateError::Kind;

// The kind of UpdateError that `body` throws, or none.
std::optional<Kind> error_kind(const std::function<void()>& body) {
  // Only UpdateError is caught. Another exception, such as std::system_error, passes through and
  // fails the test instead of being taken for success.
  try {
    body();
  } catch (const UpdateError& error) {
    return error.kind();
  }
  return std::nullopt;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Exact messages compared below are the fallback texts of updater.cpp, so no language chosen
    // by an earlier test may remain.
    VelloxLocalization::detail::clear_selection();
    // install takes the parent folder of its mount point from temp_directory_path, which reads
    // TMPDIR.
    environment_.set("TMPDIR", handover_.temporary.string());
    // Keeps a successful install from opening the fixture application on the machine that runs the
    // tests.
    environment_.set(std::string(NO_RELAUNCH_VARIABLE).c_str(), "1");
  }
  // Covers a test that ends early through a failed assertion or an exception, which would
  // otherwise pass its faults on to the next test.
  void TearDown() override { base::clear_fs_faults(); }

  // Members are destroyed in reverse order, so the environment object goes before the folders that
  // its TMPDIR value names.
  Handover handover_;
  base::testing::ScopedEnvironment environment_;
};

TEST_F(UpdaterTest, ParsesTheSixteenArgumentsOfAHandover) {
  // Parsing only reads the number, so no process 4242 has to exist.
  const UpdateRequest request = parse_arguments(handover_.arguments(4242));
  EXPECT_EQ(request.parent_pid, 4242);
  EXPECT_EQ(request.disk_image, handover_.image);
  EXPECT_EQ(request.target, handover_.target);
  EXPECT_EQ(request.expected_version, "1.2.3");
  EXPECT_EQ(request.expected_build, "42");
  EXPECT_EQ(request.status_file, handover_.status);
  EXPECT_EQ(request.state_directory, handover_.state);
  EXPECT_EQ(request.localization_bundle, handover_.bundle);

  // Options in another order, a folder given with a trailing "/".
  std::vector<std::string> arguments = handover_.arguments(2);
  // Six places are three whole pairs, so each option keeps its value beside it. An odd shift would
  // separate them.
  std::rotate(arguments.begin(), arguments.begin() + 6, arguments.end());
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    if (arguments[i] == "--state-directory") arguments[i + 1] += "/";
  }
  // The trailing slash must vanish in standardizing, or the comparison with the plain folder would
  // fail.
  EXPECT_EQ(parse_arguments(arguments).state_directory, handover_.state);
}

TEST_F(UpdaterTest, RefusesEveryMalformedRequest) {
  // Changes the value of one option and leaves the other fifteen arguments valid, so a refusal can
  // only come from that value.
  const auto with = [&](const std::string& option, const std::string& value) {
    std::vector<std::string> arguments = handover_.arguments(4242);
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
      if (arguments[i] == option) arguments[i + 1] = value;
    }
    return arguments;
  };
  const std::string updates = handover_.updates.string();
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    bool accepted;
  };
  std::vector<std::string> fifteen = handover_.arguments(4242);
  fifteen.pop_back();
  std::vector<std::string> seventeen = handover_.arguments(4242);
  seventeen.push_back("x");
  // Repeating an option passes the count of sixteen but leaves seven distinct options, which the
  // size check refuses.
  std::vector<std::string> twice = handover_.arguments(4242);
  twice[14] = "--dmg";  // replaces --localization-bundle: still sixteen arguments
  std::vector<std::string> unknown = handover_.arguments(4242);
  // Still sixteen arguments and eight distinct options, so only the search for each expected name
  // can refuse this one.
  unknown[14] = "--bundle";
  // Some values are picked for near misses. 4294967298 is 2^32 + 2 and would become the acceptable
  // pid 2 if it were cut to 32 bits. "1.2.3\n" would pass a pattern whose end anchor tolerates a
  // final line feed, but here the last part "3\n" is not all digits. "updates/a/../../x.dmg" ends
  // up in the state directory, one level above the updates folder, while
  // "updates/../updates/./x.dmg" comes back into it.
  const std::vector<Case> cases = {
      {"15 arguments", fifteen, false},
      {"17 arguments", seventeen, false},
      {"an option twice", twice, false},
      {"an unknown option", unknown, false},
      {"pid 1", with("--parent-pid", "1"), false},
      {"pid 0", with("--parent-pid", "0"), false},
      {"negative pid", with("--parent-pid", "-7"), false},
      {"pid beyond 32 bits", with("--parent-pid", "4294967298"), false},
      {"pid with space", with("--parent-pid", " 77"), false},
      {"pid not a number", with("--parent-pid", "7a"), false},
      {"pid 2", with("--parent-pid", "2"), true},
      {"pid with plus", with("--parent-pid", "+77"), true},
      {"build 0", with("--build", "0"), false},
      {"build 012", with("--build", "012"), false},
      {"build empty", with("--build", ""), false},
      {"version 1.2", with("--version", "1.2"), false},
      {"version 1.2.3.4", with("--version", "1.2.3.4"), false},
      {"version with a line feed", with("--version", "1.2.3\n"), false},
      {"version 10.20.300", with("--version", "10.20.300"), true},
      {"image named .DMG", with("--dmg", updates + "/Vellox-AI-1.2.3-arm64.DMG"), true},
      {"image of another kind", with("--dmg", updates + "/Vellox-AI-1.2.3-arm64.zip"), false},
      {"image outside updates", with("--dmg", handover_.state.string() + "/x.dmg"), false},
      {"image through dot-dot into updates", with("--dmg", updates + "/../updates/./x.dmg"), true},
      {"image through dot-dot out of updates", with("--dmg", updates + "/a/../../x.dmg"), false},
      {"target of another name", with("--target", handover_.applications.string() + "/X.app"),
       false},
      {"target in another folder", with("--target", "/opt/apps/Vellox AI.app"), true},
      {"status of another name", with("--status", updates + "/status.json"), false},
      {"status elsewhere", with("--status", handover_.state.string() + "/update-status.json"),
       false},
      {"bundle of another name", with("--localization-bundle", updates + "/Texts.bundle"), false},
      {"bundle elsewhere",
       with("--localization-bundle",
            handover_.state.string() + "/VelloxUpdaterLocalization.bundle"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case gives no kind at all, since error_kind returns nothing when the body does
    // not throw.
    const std::optional<Kind> kind = error_kind([&] { parse_arguments(c.arguments); });
    if (c.accepted) {
      EXPECT_EQ(kind, std::nullopt);
    } else {
      EXPECT_EQ(kind, Kind::invalid_arguments);
    }
  }
  EXPECT_THAT(
      [&] { parse_arguments(fifteen); },
      ::testing::ThrowsMessage<UpdateError>(::testing::StrEq("The update request is invalid.")));
}

TEST_F(UpdaterTest, WaitsForTheParentToExit) {
  // The generous limit is not used up: the first look already finds no process.
  wait_for_exit(ended_process(), std::chrono::seconds(5));  // already gone

  // The child sleeps for 30 seconds against a limit of 300 milliseconds, so the deadline is what
  // ends the wait.
  base::process::Child running = base::process::Child::spawn({.argv = {"/bin/sleep", "30"}});
  EXPECT_EQ(error_kind([&] { wait_for_exit(running.pid(), std::chrono::milliseconds(300)); }),
            Kind::parent_did_not_exit);

  // Ends part way through the wait: reaped by a thread of its own, as its parent would.
  base::process::Child leaving = base::process::Child::spawn({.argv = {"/bin/sleep", "0.3"}});
  // A child that has ended stays in the process table until its parent reaps it, so without this
  // thread the wait would run to its limit. The jthread is declared after `leaving` and therefore
  // joins before the child object is destroyed.
  std::jthread reaper([&] { leaving.wait(); });
  wait_for_exit(leaving.pid(), std::chrono::seconds(20));
}

TEST_F(UpdaterTest, ProvesTheApplicationItIsGiven) {
  const fs::path app = handover_.root / "Vellox AI.app";
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::optional<Kind> kind;
  };
  const auto info = app / "Contents" / "Info.plist";
  // Signing again after the dictionary is rewritten makes the seal match, so the case is about the
  // contents of the dictionary and not about a broken signature.
  const auto resign = [&] {
    platform::testing::sign_bundle(app, "ai.vellox.local", testing::TEAM);
  };
  // The expected kind shows which check refuses. Wrong identity, a wrong team, a missing signature
  // and a changed main program give invalid_application. A changed or added resource passes the
  // requirement check and is only found by the deep verification, which gives command_failed.
  const std::vector<Case> cases = {
      {"genuine", [] {}, std::nullopt},
      {"no information dictionary", [&] { fs::remove(info); }, Kind::invalid_application},
      {"not a dictionary",
       [&] {
         base::testing::write_file(info, "<plist><array/></plist>");
         resign();
       },
       Kind::invalid_application},
      {"no version key",
       [&] {
         base::testing::write_file(
             info,
             "<plist><dict><key>CFBundleIdentifier</key><string>ai.vellox.local</string>"
             "<key>CFBundleVersion</key><string>42</string></dict></plist>");
         resign();
       },
       Kind::invalid_application},
      {"build of another type",
       [&] {
         base::testing::write_file(
             info,
             "<plist><dict><key>CFBundleIdentifier</key><string>ai.vellox.local</string>"
             "<key>CFBundleShortVersionString</key><string>1.2.3</string>"
             "<key>CFBundleVersion</key><integer>42</integer></dict></plist>");
         resign();
       },
       Kind::invalid_application},
      {"another identifier", [&] { make_application(app, {.identifier = "ai.vellox.other"}); },
       Kind::invalid_application},
      {"another version", [&] { make_application(app, {.version = "1.2.4"}); },
       Kind::invalid_application},
      {"another build", [&] { make_application(app, {.build = "43"}); }, Kind::invalid_application},
      {"another team", [&] { make_application(app, {.team = "ABCDE12345"}); },
       Kind::invalid_application},
      {"unsigned", [&] { make_application(app, {.sign = false}); }, Kind::invalid_application},
      {"main program changed after signing",
       [&] {
         base::testing::write_file(app / "Contents" / "MacOS" / "Vellox AI", "#!/bin/sh\n", 0755);
       },
       Kind::invalid_application},
      {"resource changed after signing",
       [&] { base::testing::write_file(app / "Contents" / "Resources" / "ui.txt", "other"); },
       Kind::command_failed},
      {"unsealed file added",
       [&] { base::testing::write_file(app / "Contents" / "Resources" / "extra", "x"); },
       Kind::command_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damage is done in place, so each case needs a new genuine bundle, or the faults would
    // add up.
    fs::remove_all(app);
    make_application(app);
    c.damage();
    EXPECT_EQ(error_kind([&] { validate_application(app, "1.2.3", "42"); }), c.kind);
  }
  fs::remove_all(app);
  make_application(app);
  base::testing::write_file(app / "Contents" / "Resources" / "ui.txt", "other");
  // The message carries "codesign" without its folder, as tool_name cuts it.
  EXPECT_THAT([&] { validate_application(app, "1.2.3", "42"); },
              ::testing::ThrowsMessage<UpdateError>(
                  ::testing::StrEq("codesign failed while installing the update.")));

  // An installed copy is proven whatever its version, but never through a link.
  fs::remove_all(app);
  // Neither value matches the 1.2.3 and 42 used above, which shows that an installed copy is
  // measured against its own version.
  make_application(app, {.version = "0.9.0", .build = "7"});
  validate_existing_application(app);
  base::testing::make_symlink(app, handover_.root / "linked.app");
  // The link leads to the bundle accepted just above, so being a link is the only ground for the
  // refusal.
  EXPECT_EQ(error_kind([&] { validate_existing_application(handover_.root / "linked.app"); }),
            Kind::invalid_application);
}

TEST_F(UpdaterTest, ReplacesTheInstalledApplicationAndRemovesTheOlderOne) {
  make_application(handover_.target, {.version = "1.1.0", .build = "40"});
  make_application(handover_.older, {.version = "0.9.0", .build = "7"});
  handover_.make_image();
  // The process is already gone, so install does not spend time waiting for it.
  const pid_t parent = ended_process();

  install(handover_.request(parent));

  EXPECT_EQ(application_identity(handover_.target).version, "1.2.3");
  validate_application(handover_.target, "1.2.3", "42");
  // One name left means that the older application is gone and that no staged or replaced copy
  // remains under a hidden name.
  EXPECT_EQ(names_in(handover_.applications), std::vector<std::string>{"Vellox AI.app"});
  EXPECT_FALSE(fs::exists(handover_.image));
  EXPECT_TRUE(names_in(handover_.temporary).empty());  // mount point gone
  const base::Json status = base::parse_json(base::testing::read_file(handover_.status));
  EXPECT_EQ(*status.find("status"), base::Json("installed"));
  // The request holds the build as the text "42", but the status file holds it as a number.
  EXPECT_EQ(*status.find("build"), base::Json(42));
}

TEST_F(UpdaterTest, MovesTheApplicationIntoAnEmptyFolder) {
  handover_.make_image();
  // With no target present, install moves the staged copy in by a plain rename that refuses to
  // overwrite, and no exchange takes place.
  install(handover_.request(ended_process()));
  validate_application(handover_.target, "1.2.3", "42");
  EXPECT_EQ(names_in(handover_.applications), std::vector<std::string>{"Vellox AI.app"});
}

TEST_F(UpdaterTest, FailuresBeforeTheImageIsAttachedChangeNothing) {
  make_application(handover_.target, {.version = "1.1.0", .build = "40"});
  handover_.make_image();
  // Taken once for the four failing runs below. Each of them undoes its own preparation, so the
  // single comparison at the end covers them together, including that the image was not used up.
  const auto before = snapshot_tree(handover_.root.path());
  const UpdateRequest request = handover_.request(ended_process());

  // Its parent has ended too, so the absent image is the only thing wrong with this request.
  UpdateRequest missing = request;
  missing.disk_image = handover_.updates / "absent.dmg";
  EXPECT_EQ(error_kind([&] { install(missing); }), Kind::invalid_arguments);

  // Still running when the shortened limit of 200 milliseconds expires.
  base::process::Child running = base::process::Child::spawn({.argv = {"/bin/sleep", "30"}});
  UpdateRequest waiting = request;
  waiting.parent_pid = running.pid();
  EXPECT_EQ(
      error_kind([&] { install(waiting, {.parent_exit_limit = std::chrono::milliseconds(200)}); }),
      Kind::parent_did_not_exit);

  // An older copy that is a link to somewhere else is refused before anything changes.
  base::testing::make_symlink(handover_.target, handover_.older);
  // The link leads to the genuine target, so following it would have found a valid bundle.
  EXPECT_EQ(error_kind([&] { install(request); }), Kind::invalid_application);
  // Removes the link itself and leaves the application it leads to.
  fs::remove(handover_.older);

  // A damaged installed copy likewise.
  base::testing::write_file(handover_.target / "Contents" / "Resources" / "ui.txt", "changed");
  // Only a resource differs, so identity and requirement still hold and the deep verification
  // reports the damage.
  EXPECT_EQ(error_kind([&] { install(request); }), Kind::command_failed);
  // Puts back the text the file held before, without which the final snapshot would differ.
  base::testing::write_file(handover_.target / "Contents" / "Resources" / "ui.txt",
                            "web files 1.1.0");
  EXPECT_EQ(snapshot_tree(handover_.root.path()), before);
}

TEST_F(UpdaterTest, RefusesAnUnwritableDestination) {
  handover_.make_image();
  // Mode 0555 allows listing and entering the folder but no new entries in it.
  ASSERT_EQ(::chmod(handover_.applications.c_str(), 0555), 0);
  const UpdateRequest request = handover_.request(ended_process());
  // As root every folder is writable: the check runs as a user without that right.
  EXPECT_TRUE(base::testing::run_unprivileged(handover_.root.path(), [&] {
    return error_kind([&] { install(request); }) == Kind::destination_unavailable;
  }));
}

TEST_F(UpdaterTest, BadImagesLeaveTheInstalledApplicationAndAreRemoved) {
  struct Case {
    std::string name;
    std::function<void()> make;
    Kind kind;
  };
  // The first image cannot be attached, so hdiutil is named as failed. The others attach, and the
  // application inside is refused: one is stored under another name, one has the wrong build and
  // one the wrong team.
  const std::vector<Case> cases = {
      {"not an image", [&] { base::testing::write_file(handover_.image, "not a zip"); },
       Kind::command_failed},
      {"no application", [&] { handover_.make_image({}, "Other.app"); }, Kind::invalid_application},
      {"another build", [&] { handover_.make_image({.build = "41"}); }, Kind::invalid_application},
      {"another team", [&] { handover_.make_image({.team = "ABCDE12345"}); },
       Kind::invalid_application},
  };
  make_application(handover_.target, {.version = "1.1.0", .build = "40"});
  // Covers only the applications folder, because the image itself is meant to disappear in these
  // runs.
  const auto installed = snapshot_tree(handover_.applications);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::optional<Kind> kind =
        error_kind([&] { install(handover_.request(ended_process())); });
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(snapshot_tree(handover_.applications), installed);
    // By this stage install has created its Cleanup, so the image is removed even though the
    // update failed. That is why each case makes its own.
    EXPECT_FALSE(fs::exists(handover_.image));
    EXPECT_TRUE(names_in(handover_.temporary).empty());
  }
  handover_.make_image({}, "Other.app");
  // The loop compares kinds only; here and below the wording is checked as well.
  EXPECT_THAT([&] { install(handover_.request(ended_process())); },
              ::testing::ThrowsMessage<UpdateError>(::testing::StrEq(
                  "The downloaded update does not contain the expected application.")));
  base::testing::write_file(handover_.image, "not a zip");
  EXPECT_THAT([&] { install(handover_.request(ended_process())); },
              ::testing::ThrowsMessage<UpdateError>(
                  ::testing::StrEq("hdiutil failed while installing the update.")));
}

// A failed file-system call at any point of the installation loses neither copy: the target is
// the old application or the new one, whole, and the older copy goes only once the new one is in
// place.
TEST_F(UpdaterTest, AFailureAtAnyFileSystemCallLosesNoApplication) {
  make_application(handover_.target, {.version = "1.1.0", .build = "40"});
  make_application(handover_.older, {.version = "0.9.0", .build = "7"});
  const auto old_target = snapshot_tree(handover_.target);
  const auto old_older = snapshot_tree(handover_.older);
  handover_.make_image();
  // Kept in memory because each run deletes the image, and each round has to start with the same
  // one.
  const base::Bytes image = base::testing::read_bytes(handover_.image);
  std::optional<base::testing::TreeSnapshot> new_target;
  bool kept_old = false;
  bool failed_with_new = false;

  // Round n makes the n-th change below the applications folder fail. The loop ends with the first
  // n that no change reaches, when each earlier one has failed once.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    base::testing::write_file(handover_.image, image);
    bool fired = false;
    // The path filter leaves out changes to the mount point and the image. The action records that
    // the fault struck, which a missing exception could not tell: replace_item and Cleanup swallow
    // some failures.
    base::inject_fs_fault({.operation = base::FsOperation::Change,
                           .nth = n,
                           .path_contains = handover_.applications.string(),
                           .error = EIO,
                           .action = [&](std::string_view) { fired = true; }});
    std::optional<std::string> failure;
    try {
      install(handover_.request(ended_process()));
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // Must come before the checks and the rebuilding below, which use the file system themselves.
    base::clear_fs_faults();
    const auto target = snapshot_tree(handover_.target);
    // Nothing failed in this round, so the installation had to succeed, and the rounds before it
    // must have met both outcomes.
    if (!fired) {
      ASSERT_EQ(failure, std::nullopt);
      // Guards against a filter that matches hardly anything, which would end the loop early and
      // prove little.
      EXPECT_GT(n, 10u);
      EXPECT_TRUE(kept_old);
      EXPECT_TRUE(failed_with_new);  // the older copy's removal fails once the new one is in
      break;
    }
    // While the old application is still the target, the older copy must be untouched and install
    // must have reported the failure.
    if (target == old_target) {
      EXPECT_EQ(snapshot_tree(handover_.older), old_older);
      EXPECT_TRUE(failure.has_value());
      kept_old = true;
    } else {
      // With the new application in place a failure is allowed but not required: a leftover that
      // cannot be deleted is ignored, while a failed removal of the older copy is reported.
      failed_with_new = failed_with_new || failure.has_value();
      validate_application(handover_.target, "1.2.3", "42");
      // The first new copy serves as the model, so a later round that left files out would show up
      // as a difference.
      if (!new_target) new_target = target;
      EXPECT_EQ(target, *new_target);
    }
    EXPECT_TRUE(names_in(handover_.temporary).empty());
    EXPECT_FALSE(fs::exists(handover_.image));
    // Back to the start: the old copies in place, nothing else beside them.
    for (const std::string& name : names_in(handover_.applications)) {
      base::remove_tree(handover_.applications / name);
    }
    // These rebuilt copies must equal the snapshots taken before the loop, since the next round
    // compares against them.
    make_application(handover_.target, {.version = "1.1.0", .build = "40"});
    make_application(handover_.older, {.version = "0.9.0", .build = "7"});
  }
}

// Where the folder cannot exchange two entries, the old copy steps aside first and comes back
// when the new one cannot take its place.
TEST_F(UpdaterTest, WithoutAnExchangeTheOldCopyComesBackWhenTheSwapFails) {
  make_application(handover_.target, {.version = "1.1.0", .build = "40"});
  const auto old_target = snapshot_tree(handover_.target);
  handover_.make_image();
  // The first rename that involves the staging name is the exchange. With this error replace_item
  // goes on to its second way instead of giving up.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .path_contains = ".Vellox-AI-update-",
                         .error = EINVAL});  // the exchange: not supported
  // Counts only renames with the staging name in the path. Moving the old copy aside uses a
  // ".Vellox-AI-replaced-" name and does not count, so the second match is the move of the new
  // copy onto the target.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .nth = 2,
                         .path_contains = ".Vellox-AI-update-",
                         .error = EIO});  // the move into place
  // The error of the failed move arrives unchanged, because replace_item throws it again after the
  // old copy is back.
  EXPECT_THROW(install(handover_.request(ended_process())), std::system_error);
  base::clear_fs_faults();
  EXPECT_EQ(snapshot_tree(handover_.target), old_target);
  // The old copy is back under its own name and the staged copy has been cleaned up.
  EXPECT_EQ(names_in(handover_.applications), std::vector<std::string>{"Vellox AI.app"});

  // And with both renames passing, the new copy is in place and the old one gone.
  handover_.make_image();
  // Only the exchange fails this time. The image had to be made again because the failed run
  // removed it.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .path_contains = ".Vellox-AI-update-",
                         .error = EINVAL});
  install(handover_.request(ended_process()));
  base::clear_fs_faults();
  validate_application(handover_.target, "1.2.3", "42");
  // The copy that had stepped aside must be gone too, or its hidden name would be listed here.
  EXPECT_EQ(names_in(handover_.applications), std::vector<std::string>{"Vellox AI.app"});
}

}  // namespace
}  // namespace vellox_updater
