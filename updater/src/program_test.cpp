// The updater's command-line contract, with the program run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing/files.hpp"
#include "base/testing/waits.hpp"
#include "updater/src/testing/fixtures.hpp"

namespace vellox_updater {
namespace {

namespace fs = std::filesystem;
using base::testing::names_in;
using base::testing::read_file;
using testing::AppSpec;
using testing::ended_process;
using testing::Handover;
using testing::make_application;

// What one finished run left behind; the code is -1 when the run has no exit code of its own.
struct ProgramRun {
  int code;
  std::string out;
  std::string err;
};

// Runs the updater to its end and captures both output streams. The temporary folder is the
// hand-over's own, so a test can look there for leftovers.
ProgramRun run_updater(const Handover& handover, const std::vector<std::string>& arguments,
                       bool relaunch) {
  std::vector<std::string> argv{VELLOX_UPDATER};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                                    {"TMPDIR", handover.temporary.string()}};
  // Only the exact value "1" keeps the application closed.
  environment["VELLOX_UPDATE_TEST_NO_RELAUNCH"] = relaunch ? "yes" : "1";
  const base::process::CapturedRun run = base::process::run_captured(
      {.argv = argv,
       .environment = environment,
       .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120)});
  return {run.status.code.value_or(-1), run.out, run.err};
}

base::Json status_of(const Handover& handover) {
  return base::parse_json(read_file(handover.status));
}

// Polls instead of reading once, because the opened application writes its marker in its own time,
// possibly after the updater has ended. The added line break is the one that the bundle's "echo"
// writes.
bool file_says(const fs::path& file, const std::string& text) {
  return base::testing::eventually([&] {
    std::error_code error;
    return fs::exists(file, error) && read_file(file) == text + "\n";
  });
}

TEST(UpdaterProgram, MalformedCommandLineFailsWithoutAStatusFile) {
  Handover handover;
  std::vector<std::string> arguments = handover.arguments(ended_process());
  // Drops the value of the last option, so "--localization-bundle" stands there without its
  // folder. No table can be configured from that, and the message below is the English one.
  arguments.pop_back();
  const ProgramRun run = run_updater(handover, arguments, false);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "The update request is invalid.\n");
  EXPECT_EQ(run.out, "");
  // The arguments do name a status file, but a command line that cannot be read as a whole leaves
  // nothing there.
  EXPECT_FALSE(fs::exists(handover.status));
}

TEST(UpdaterProgram, InstallsOnceTheParentHasExitedAndOpensTheNewApplication) {
  Handover handover;
  const fs::path marker = handover.root / "launched";
  // The old and the new application write to the same marker, so the version found in it tells
  // which of them was opened.
  make_application(handover.target, {.version = "1.1.0", .build = "40", .launch_marker = marker});
  handover.make_image({.launch_marker = marker});

  // The parent quits a moment after starting the updater.
  base::process::Child parent = base::process::Child::spawn({.argv = {"/bin/sleep", "0.5"}});
  std::vector<std::string> argv{VELLOX_UPDATER};
  for (const std::string& argument : handover.arguments(parent.pid())) argv.push_back(argument);
  base::process::Child updater = base::process::Child::spawn(
      {.argv = argv,
       .environment = {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", handover.temporary.string()}},
       .stderr_spec = {.kind = base::process::Stream::Pipe}});
  // Reaps the parent. An ended child that nobody has waited for keeps its process identifier, and
  // the updater could go on seeing it as present.
  parent.wait();
  // Bounded, so that an updater which never ends fails the test instead of hanging it.
  const std::optional<base::process::ExitStatus> status =
      updater.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(*base::read_fd_bounded(updater.stderr_pipe().get(), 4096), base::Bytes{});

  EXPECT_TRUE(file_says(marker, "1.2.3"));  // the new application was opened
  const base::Json outcome = status_of(handover);
  EXPECT_EQ(*outcome.find("status"), base::Json("installed"));
  EXPECT_EQ(*outcome.find("version"), base::Json("1.2.3"));
  EXPECT_EQ(outcome.find("message"), nullptr);
  EXPECT_EQ(base::testing::mode_of(handover.status), 0600u);
  EXPECT_FALSE(fs::exists(handover.image));
  // Nothing of the installation's working files may remain, and the next check asks the same of
  // the Applications folder: no copy of the replaced application beside the new one.
  EXPECT_TRUE(names_in(handover.temporary).empty());
  EXPECT_EQ(names_in(handover.applications), std::vector<std::string>{"Vellox AI.app"});
}

TEST(UpdaterProgram, FailureIsRecordedAndTheInstalledApplicationReopened) {
  Handover handover;
  const fs::path marker = handover.root / "launched";
  make_application(handover.target, {.version = "1.1.0", .build = "40", .launch_marker = marker});
  // The request asks for build 42 and the image carries 41; that one difference makes it the wrong
  // application.
  handover.make_image({.build = "41", .launch_marker = marker});

  const ProgramRun run = run_updater(handover, handover.arguments(ended_process()), true);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "The downloaded update does not contain the expected application.\n");
  EXPECT_TRUE(file_says(marker, "1.1.0"));  // the application at the target, opened again
  const base::Json outcome = status_of(handover);
  // The seven members present in each document, and the message that a failure adds.
  EXPECT_EQ(outcome.as_object().members().size(), 8u);
  EXPECT_EQ(*outcome.find("status"), base::Json("failed"));
  // The build of the request, not the 41 found in the image.
  EXPECT_EQ(*outcome.find("build"), base::Json(42));
  EXPECT_EQ(*outcome.find("message"),
            base::Json("The downloaded update does not contain the expected application."));
  EXPECT_FALSE(fs::exists(handover.image));

  // A missing image: the request is invalid, and with relaunches turned off nothing starts.
  fs::remove(marker);
  // Same arguments as before, but the first run has removed the image, as just checked.
  const ProgramRun missing = run_updater(handover, handover.arguments(ended_process()), false);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "The update request is invalid.\n");
  // The second failure has replaced the document of the first.
  EXPECT_EQ(*status_of(handover).find("message"), base::Json("The update request is invalid."));
  // The marker was removed before this run, so its absence shows that no application was started.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(UpdaterProgram, SpeaksTheSavedLanguageFromItsTextBundle) {
  Handover handover;
  base::testing::write_file(handover.state / "app-locale.v1.json", "{\"locale\":\"de\"}", 0600);
  base::testing::make_dir(handover.bundle / "de.lproj");
  // Keys that are absent from this small table would fall back to English; it holds just the two
  // messages this test provokes. The "\U00fc" in it is an escape of the table's format, decoded
  // when it is read.
  base::testing::write_file(handover.bundle / "de.lproj" / "Localizable.strings",
                            "/* Updater */\n"
                            "\"updater.d9399312a876ce8b\" = \"{{command}} ist beim Installieren "
                            "des Updates fehlgeschlagen.\";\n"
                            "\"updater.83e97005e130fd11\" = \"Die Update-Anfrage ist "
                            "ung\\U00fcltig.\";\n");
  handover.make_image();
  // Overwrites the finished image with bytes that are no disk image, so "hdiutil" fails and its
  // name fills "{{command}}".
  base::testing::write_file(handover.image, "damaged");

  const ProgramRun run = run_updater(handover, handover.arguments(ended_process()), false);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "hdiutil ist beim Installieren des Updates fehlgeschlagen.\n");
  EXPECT_EQ(*status_of(handover).find("message"),
            base::Json("hdiutil ist beim Installieren des Updates fehlgeschlagen."));

  // The command line's own failure is told in the same language.
  std::vector<std::string> arguments = handover.arguments(1);
  const ProgramRun invalid = run_updater(handover, arguments, false);
  // The language is therefore settled even when the request itself is turned down.
  EXPECT_EQ(invalid.err, "Die Update-Anfrage ist ung\xc3\xbcltig.\n");
}

}  // namespace
}  // namespace vellox_updater
