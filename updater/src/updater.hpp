// The updater program: replaces the installed desktop application with the one inside a verified
// disk image once the application that started it has quit, records the outcome in the status
// file and opens the application again. It has no window: its outputs are the status file, one
// line on standard error when it fails, and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellox_updater {

inline constexpr std::string_view APPLICATION_NAME = "Vellox AI.app";
inline constexpr std::string_view OLDER_APPLICATION_NAME = "Vellox Local.app";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "ai.vellox.local";
inline constexpr std::string_view CODE_REQUIREMENT =
    "anchor apple generic and identifier \"ai.vellox.local\" and certificate "
    "leaf[subject.OU] = \"QJ4WMR7KZN\"";
inline constexpr std::string_view HDIUTIL = "/usr/bin/hdiutil";
inline constexpr std::string_view CODESIGN = "/usr/bin/codesign";
inline constexpr std::string_view OPEN = "/usr/bin/open";
inline constexpr std::string_view NO_RELAUNCH_VARIABLE = "VELLOX_UPDATE_TEST_NO_RELAUNCH";
inline constexpr std::chrono::milliseconds PARENT_EXIT_LIMIT = std::chrono::seconds(30);

// Built once from the command line; every path absolute and standardized.
struct UpdateRequest {
  pid_t parent_pid = 0;
  std::filesystem::path disk_image;
  std::filesystem::path target;
  std::string expected_version;
  std::string expected_build;
  std::filesystem::path status_file;
  std::filesystem::path state_directory;
  std::filesystem::path localization_bundle;
};

// The updater's own failures. what() is the description in the configured language.
class UpdateError : public std::runtime_error {
 public:
  enum class Kind {
    command_failed,  // carries the tool's name
    invalid_arguments,
    parent_did_not_exit,
    invalid_application,
    destination_unavailable,
  };
  static UpdateError command_failed(std::string_view tool);
  static UpdateError invalid_arguments();
  static UpdateError parent_did_not_exit();
  static UpdateError invalid_application();
  static UpdateError destination_unavailable();

  Kind kind() const noexcept { return kind_; }
  const std::string& command() const noexcept { return command_; }

 private:
  UpdateError(Kind kind, std::string description, std::string command = {})
      : std::runtime_error(std::move(description)), kind_(kind), command_(std::move(command)) {}
  Kind kind_;
  std::string command_;
};

// The request of exactly sixteen arguments (without the program's name): eight distinct options
// with their values, in any order. Throws UpdateError (invalid_arguments) for anything else.
UpdateRequest parse_arguments(const std::vector<std::string>& arguments);

// Waits, testing every 0.1 seconds, until `pid` no longer exists; throws UpdateError
// (parent_did_not_exit) when it still does after `limit`.
void wait_for_exit(pid_t pid, std::chrono::milliseconds limit = PARENT_EXIT_LIMIT);

struct ApplicationIdentity {
  std::string version;
  std::string build;
};
// The version and build of the bundle at `bundle`, which must be this application. Throws
// UpdateError (invalid_application) for a missing or unreadable information dictionary, a missing
// key, a value of another type or another identifier.
ApplicationIdentity application_identity(const std::filesystem::path& bundle);

// Proves that `bundle` is this application at `version` and `build`, signed by the maker. Throws
// UpdateError: invalid_application, or command_failed naming codesign.
void validate_application(const std::filesystem::path& bundle, std::string_view version,
                          std::string_view build);
// Proves that an installed `bundle` is a genuine copy of this application, whatever its version;
// a link is refused (invalid_application). Throws as validate_application, and std::system_error
// when its kind cannot be read.
void validate_existing_application(const std::filesystem::path& bundle);

// Writes the status file of `request` (status "installed" or "failed"); never throws.
void write_status(std::string_view status, const UpdateRequest& request,
                  const std::optional<std::string>& message = std::nullopt) noexcept;

// Opens the application at `bundle` again, unless VELLOX_UPDATE_TEST_NO_RELAUNCH is "1"; a failure
// to open is ignored.
void reopen(const std::filesystem::path& bundle) noexcept;

struct InstallOptions {
  std::chrono::milliseconds parent_exit_limit = PARENT_EXIT_LIMIT;
};

// The whole replacement: waits for the parent, proves the installed copies, attaches the image,
// proves its application, copies it beside the target, proves the copy, puts it in place in one
// step (the target is unchanged when that fails), proves it there, removes an older
// "Vellox Local.app", writes the status "installed" and reopens the target. Once the mount point
// exists, the staging copy, the mount, the mount point and the disk image are removed whatever
// the outcome. Throws UpdateError, std::system_error for file-system failures.
void install(const UpdateRequest& request, InstallOptions options = {});

// The program: `argv` as main receives it. Returns the exit status; the description of a failure
// and a line feed are appended to `err`.
int updater_main(int argc, char** argv, std::string& err);

}  // namespace vellox_updater
