// Test-only: an application bundle laid out as the desktop reads it, around the real programs or
// fakes, a home folder of its own, and the headless host run as a child whose event lines the
// test reads.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox_desktop::testing {

// The defaults are the installed version in the update test, whose host then reports build 42 as
// the current one.
inline std::string info_plist(const std::string& version = "1.2.3",
                              const std::string& build = "42") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key>\n  <string>Vellox AI</string>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>ai.vellox.local</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" +
         version + "</string>\n  <key>CFBundleVersion</key>\n  <string>" + build +
         "</string>\n</dict>\n</plist>\n";
}

// A home with an application bundle in it. The bundle's programs are the real ones unless a test
// replaces them.
struct Installation {
  // Members are initialised in the order they are declared and each path is built from ones above
  // it, so root has to stay first and a new path must follow those it uses.
  base::testing::TempDir root = base::testing::TempDir::closed_to_others();
  std::filesystem::path home = root / "home";
  std::filesystem::path data = home / ".local" / "share";
  std::filesystem::path applications = root / "Applications";
  std::filesystem::path bundle = applications / "Vellox AI.app";
  std::filesystem::path resources = bundle / "Contents" / "Resources";
  std::filesystem::path runtime = resources / "runtime";
  std::filesystem::path state = data / "ai.vellox.local";
  std::filesystem::path shared_root = data / "Vellox" / "Common VX2" / "v1";
  std::filesystem::path signer = bundle / "Contents" / "Helpers" / "VelloxDeviceSigner.app" /
                                 "Contents" / "MacOS" / "VelloxDeviceSigner";

  Installation() {
    namespace fs = std::filesystem;
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::create_directories(resources / "ui");
    fs::create_directories(resources / "VelloxUpdaterLocalization.bundle");
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(signer.parent_path());
    base::testing::write_file(bundle / "Contents" / "Info.plist", info_plist());
    base::testing::write_file(resources / "ui" / "index.html", "<!doctype html><title>t</title>");
    base::testing::write_file(runtime / "vellox-ai-content-binding.json", "{}");
    // These three programs are links to the built ones, while the updater below is copied in as a
    // file of its own. The links are why replace() removes before it writes.
    fs::create_symlink(VELLOX_RAZOD_AGENT, runtime / "vellox-razod-agent");
    fs::create_symlink(VELLOX_SERVICE, runtime / "vellox-service");
    fs::create_symlink(VELLOX_DEVICE_SIGNER, signer);
    fs::copy_file(VELLOX_UPDATER, resources / "VelloxUpdater");
  }

  // Puts a shell script in place of a bundle program.
  void replace(const std::filesystem::path& program, const std::string& script) const {
    // remove() takes away the link itself and not its target. Writing straight to the path could
    // follow the link and overwrite the built program that other tests use.
    std::filesystem::remove(program);
    base::testing::write_file(program, script, 0755);
  }

  // Starts from fixed values and not from the test's own environment, so the developer's home and
  // settings don't reach the host. Only ASAN_OPTIONS is carried over, when it is set.
  std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& more = {}) const {
    std::map<std::string, std::string> env{{"HOME", home.string()},
                                           {"XDG_DATA_HOME", data.string()},
                                           {"PATH", "/usr/bin:/bin"},
                                           {"VELLOX_DESKTOP_BUNDLE", bundle.string()},
                                           {"VELLOX_DESKTOP_AGENT_PRODUCT", "quarn"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    // Applied last, so a test can replace any of the values above, HOME included.
    for (const auto& [name, value] : more) env[name] = value;
    return env;
  }
};

// The headless host as a child process.
class Host {
 public:
  explicit Host(std::map<std::string, std::string> environment,
                std::vector<std::string> arguments = {})
      : child_(spawn(std::move(environment), std::move(arguments))) {}

  pid_t pid() const { return child_.pid(); }
  // The newline ends the command, so `line` should not contain one itself.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    base::process::write_to_pipe(child_.stdin_pipe().get(), base::as_bytes(text));
  }
  // The next event line whose text starts with `prefix` (earlier lines are kept in `seen`), or
  // none when `timeout` passes first or the host's output ends.
  std::optional<std::string> expect(const std::string& prefix,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // One deadline covers the whole call. If an unrelated line arrives after 50 of 60 seconds, the
    // next read gets only the 10 that are left, so a chatty host can't stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line = base::testing::read_line(child_.stdout_pipe().get(), left);
      if (!line) return std::nullopt;
      if (!line->empty() && line->back() == '\n') line->pop_back();
      // Stored before the comparison, so the matching line is in `seen` too. Lines that don't
      // match are used up: a later call won't find them, and tests must expect events in the order
      // the host prints them.
      seen.push_back(*line);
      // Only the text after the prefix is returned, which is an empty string, not none, when the
      // line is the prefix alone.
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return std::nullopt;
  }
  // None means that the host was still running when the time ran out, so a comparison with 0 fails
  // for a hang as well as for a bad exit code.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
    const std::optional<base::process::ExitStatus> status = child_.wait_for(timeout);
    if (!status) return std::nullopt;
    return status->code;
  }

  std::vector<std::string> seen;

 private:
  // Static because it runs in the initialiser of child_, before there is a member to work with.
  // Standard error is inherited, so the host's messages show up in the test's output and no pipe
  // has to be drained for them.
  static base::process::Child spawn(std::map<std::string, std::string> environment,
                                    std::vector<std::string> arguments) {
    std::vector<std::string> argv{VELLOX_DESKTOP_HOST};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return base::process::Child::spawn({.argv = argv,
                                        .environment = std::move(environment),
                                        .stdin_spec = {.kind = base::process::Stream::Pipe},
                                        .stdout_spec = {.kind = base::process::Stream::Pipe},
                                        .stderr_spec = {.kind = base::process::Stream::Inherit}});
  }
  base::process::Child child_;
};

}  // namespace vellox_desktop::testing
