// Test-only: the folders of one hand-over from the desktop application to the updater (state
// directory, updates folder, disk image, text bundle, an Applications folder) and application
// bundles signed the way the Linux stand-ins read them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/testing/bundles.hpp"
#include "updater/src/updater.hpp"

namespace vellox_updater::testing {

inline constexpr const char* TEAM = "QJ4WMR7KZN";

struct AppSpec {
  std::string version = "1.2.3";
  std::string build = "42";
  std::string identifier = std::string(BUNDLE_IDENTIFIER);
  std::string team = TEAM;
  bool sign = true;
  // The program of the bundle writes its version into this file when it starts.
  std::filesystem::path launch_marker = {};
};

inline std::string info_plist(const AppSpec& spec) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key>\n  <string>Vellox AI</string>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>" +
         spec.identifier +
         "</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" +
         spec.version +
         "</string>\n"
         "  <key>CFBundleVersion</key>\n  <string>" +
         spec.build +
         "</string>\n"
         "  <key>LSMinimumSystemVersion</key>\n  <string>13.0</string>\n"
         "  <key>LSUIElement</key>\n  <false/>\n"
         "</dict>\n</plist>\n";
}

// Writes a signed application bundle at `bundle`, in place of whatever is there.
inline void make_application(const std::filesystem::path& bundle, const AppSpec& spec = {}) {
  namespace files = base::testing;
  std::filesystem::remove_all(bundle);
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  std::filesystem::create_directories(bundle / "Contents" / "Resources");
  files::write_file(bundle / "Contents" / "Info.plist", info_plist(spec), 0644);
  const std::string marker =
      spec.launch_marker.empty() ? std::string("/dev/null") : spec.launch_marker.string();
  files::write_file(bundle / "Contents" / "MacOS" / "Vellox AI",
                    "#!/bin/sh\necho '" + spec.version + "' > '" + marker + "'\n", 0755);
  files::write_file(bundle / "Contents" / "Resources" / "ui.txt", "web files " + spec.version,
                    0644);
  files::make_symlink("ui.txt", bundle / "Contents" / "Resources" / "current");
  if (spec.sign) platform::testing::sign_bundle(bundle, spec.identifier, spec.team);
}

// One hand-over's folders in a temporary folder of their own.
struct Handover {
  base::testing::TempDir root;
  std::filesystem::path state = root / "state";
  std::filesystem::path updates = state / "updates";
  std::filesystem::path image = updates / "Vellox-AI-1.2.3-arm64.dmg";
  std::filesystem::path bundle = updates / "VelloxUpdaterLocalization.bundle";
  std::filesystem::path status = updates / "update-status.json";
  std::filesystem::path applications = root / "Applications";
  std::filesystem::path target = applications / "Vellox AI.app";
  std::filesystem::path older = applications / "Vellox Local.app";
  std::filesystem::path temporary = root / "tmp";  // TMPDIR of the run

  Handover() {
    base::testing::make_dir(state, 0700);
    base::testing::make_dir(updates, 0700);
    base::testing::make_dir(bundle, 0755);
    base::testing::make_dir(applications, 0755);
    base::testing::make_dir(temporary, 0700);
  }

  // The image holds the application `spec` describes (under `name` in the volume).
  void make_image(const AppSpec& spec = {}, const std::string& name = "Vellox AI.app") {
    const std::filesystem::path volume = root / "volume";
    std::filesystem::remove_all(volume);
    std::filesystem::create_directories(volume);
    make_application(volume / name, spec);
    base::testing::write_file(volume / ".background.png", "png", 0644);
    platform::testing::write_disk_image(image, volume);
    std::filesystem::remove_all(volume);
  }

  std::vector<std::string> arguments(pid_t parent, const std::string& version = "1.2.3",
                                     const std::string& build = "42") const {
    return {"--parent-pid",
            std::to_string(parent),
            "--dmg",
            image.string(),
            "--target",
            target.string(),
            "--version",
            version,
            "--build",
            build,
            "--status",
            status.string(),
            "--state-directory",
            state.string(),
            "--localization-bundle",
            bundle.string()};
  }

  UpdateRequest request(pid_t parent) const { return parse_arguments(arguments(parent)); }
};

// The process identifier of a process that has ended and been reaped.
inline pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace vellox_updater::testing
