#include "platform/launch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/process.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "platform/languages.hpp"

namespace platform::launch {
namespace {

using base::testing::TempDir;

void make_app(const std::filesystem::path& bundle, const std::string& executable,
              const std::string& script) {
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  base::testing::write_file(bundle / "Contents" / "Info.plist",
                            "<plist><dict><key>CFBundleExecutable</key><string>" + executable +
                                "</string></dict></plist>");
  if (!script.empty()) {
    base::testing::write_file(bundle / "Contents" / "MacOS" / executable, script, 0755);
  }
}

TEST(Launch, OpensTheBundlesProgramAsAProcessOfItsOwn) {
  TempDir dir;
  const auto marker = dir / "started";
  make_app(
      dir / "App.app", "App",
      "#!/bin/sh\necho \"$# $(ps -o sid= -p $$ | tr -d ' ') $$\" > '" + marker.string() + "'\n");
  ASSERT_TRUE(open_application(dir / "App.app"));
  ASSERT_TRUE(base::testing::eventually([&] {
    return std::filesystem::exists(marker) && !base::testing::read_file(marker).empty();
  }));
  // No arguments, and another session than ours.
  const std::string line = base::testing::read_file(marker);
  const std::size_t first = line.find(' ');
  EXPECT_EQ(line.substr(0, first), "0");
  const std::size_t second = line.find(' ', first + 1);
  EXPECT_NE(line.substr(first + 1, second - first - 1), std::to_string(::getsid(0)));

  make_app(dir / "Missing.app", "Missing", "");
  EXPECT_FALSE(open_application(dir / "Missing.app"));
  make_app(dir / "Escape.app", "../../bin/sh", "");
  EXPECT_FALSE(open_application(dir / "Escape.app"));
  EXPECT_FALSE(open_application(dir / "None.app"));
}

TEST(Launch, HandsTheArgumentsToTheNewInstance) {
  TempDir dir;
  const auto marker = dir / "arguments";
  make_app(dir / "App.app", "App",
           "#!/bin/sh\nprintf '%s|' \"$@\" > '" + marker.string() + ".tmp'\nmv '" +
               marker.string() + ".tmp' '" + marker.string() + "'\n");
  ASSERT_TRUE(open_application(dir / "App.app", {"--restart-parent-pid", "42", "two words"}));
  ASSERT_TRUE(base::testing::eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(base::testing::read_file(marker), "--restart-parent-pid|42|two words|");
}

TEST(Launch, TellsWhetherAProcessExists) {
  EXPECT_TRUE(process_exists(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(process_exists(child));
}

TEST(Languages, ReadsTheEnvironmentsLanguagesInOrder) {
  base::testing::ScopedEnvironment environment;
  environment.set("LANGUAGE", "pt_BR:C::de");
  environment.set("LC_ALL", std::nullopt);
  environment.set("LC_MESSAGES", "fr_FR.UTF-8@euro");
  environment.set("LANG", "POSIX");
  EXPECT_EQ(languages::preferred_languages(), (std::vector<std::string>{"pt_BR", "de", "fr_FR"}));
  environment.set("LANGUAGE", std::nullopt);
  environment.set("LC_MESSAGES", std::nullopt);
  environment.set("LANG", std::nullopt);
  EXPECT_TRUE(languages::preferred_languages().empty());
}

}  // namespace
}  // namespace platform::launch
