/*
 * Carries one update from the command line to the reopened application. updater_main turns the
 * arguments into an UpdateRequest and hands it to install, which first makes the checks that
 * change nothing, then attaches the image, stages a copy inside the destination folder and swaps
 * it into place. The same validate_application runs on the mounted bundle, on the staged copy and
 * on the bundle in its final place, so no step relies on an unproven copy. Failures travel as
 * exceptions to updater_main, which records those of an accepted request in the status file, while
 * Cleanup removes the temporary items on the way out.
 */
#include "updater/src/updater.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>

#include "base/crypto.hpp"
#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "platform/bundle.hpp"
#include "platform/bundle_signature.hpp"
#include "platform/disk_image.hpp"
#include "platform/launch.hpp"
#include "updater/src/localization.hpp"
#include "updater/src/paths.hpp"
#include "updater/src/status_file.hpp"

namespace vellox_updater {
namespace {

namespace fs = std::filesystem;
using VelloxLocalization::text;

// The image, the status file and the localization bundle must lie directly in this folder of the
// state directory; parse_arguments refuses them elsewhere.
inline constexpr std::string_view UPDATES_FOLDER = "updates";
inline constexpr std::string_view KEY_PREFIX = "updater.";
inline constexpr std::chrono::milliseconds PARENT_POLL = std::chrono::milliseconds(100);

// Callers give the key without its prefix: a key "k" is looked up as "updater.k".
std::string localized(std::string_view key, std::string_view fallback,
                      const VelloxLocalization::Replacements& replacements = {}) {
  return text(std::string(KEY_PREFIX) + std::string(key), fallback, replacements);
}

// Messages name the tool by its last path component: "/usr/bin/codesign" becomes "codesign".
std::string tool_name(std::string_view tool) { return fs::path(tool).filename().string(); }

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string upper_uuid() {
  std::string uuid = base::crypto::random_uuid();
  for (char& c : uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return uuid;
}

// Empty text is refused, which is what makes is_version reject "1..3".
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ^[0-9]+\.[0-9]+\.[0-9]+$
bool is_version(std::string_view text) {
  for (int part = 0; part < 3; ++part) {
    const std::size_t dot = part < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !all_digits(text.substr(0, dot))) return false;
    text = part < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

// ^[1-9][0-9]*$
bool is_build(std::string_view text) { return all_digits(text) && text.front() != '0'; }

// A decimal 32-bit integer with an optional sign.
std::optional<pid_t> parse_pid(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  // An out-of-range number is reported as an error instead of wrapping, and leading spaces are not
  // skipped. Requiring `end` to reach the end of the text refuses "7a", which would otherwise read
  // as 7.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<pid_t>(value);
}

// A link whose target is missing counts as absent, and an error while looking gives false instead
// of an exception.
bool exists_following_links(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// The folder that holds the target must accept new entries from this user.
bool writable_folder(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

// Puts `staging` in place of the existing `target` in one step; `target` is unchanged when this
// throws. The replaced copy is gone afterwards, or left under the staging name when it cannot be
// removed.
void replace_item(const fs::path& target, const fs::path& staging) {
  // After the exchange the staging name holds the old application, so the removal below deletes
  // the old copy and not the new one.
  if (base::exchange_paths(staging, target)) {
    try {
      base::remove_tree(staging);
    } catch (const std::exception&) {
      // Left under the staging name, which the clean-up removes again.
    }
    return;
  }
  // Without an atomic exchange the old copy steps aside under a name of its own first, and comes
  // back when the new one cannot take its place.
  const fs::path aside = target.parent_path() / (".Vellox-AI-replaced-" + upper_uuid() + ".app");
  // When this rename throws, nothing has moved yet and the target still stands.
  base::rename_no_replace(target, aside);
  try {
    base::rename_no_replace(staging, target);
  } catch (...) {
    // The old copy returns before the error goes on, so the caller sees why the move failed with
    // the target back under its name.
    base::rename_path(aside, target);
    throw;
  }
  try {
    base::remove_tree(aside);
  } catch (const std::exception&) {
    // The old copy stays beside the new one under a hidden name; the installation stands.
  }
}

// What must happen once the mount point exists, whatever the outcome.
class Cleanup {
 public:
  // Built right after the mount point is made and before the image is attached, so a failed attach
  // is cleaned up too.
  Cleanup(fs::path mount_point, fs::path disk_image)
      : mount_point_(std::move(mount_point)), disk_image_(std::move(disk_image)) {}
  // A copy would detach the image and delete the files while the original still needs them.
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() { run(); }

  void stage(fs::path staging) { staging_ = std::move(staging); }

  // Every step ignores its own failure.
  void run() noexcept {
    // install calls run itself at the end and the destructor calls it again; the flag makes the
    // second call do nothing.
    if (done_) return;
    done_ = true;
    if (staging_) ignore([&] { base::remove_tree(*staging_); });
    // The order matters: a folder that is still a mount point cannot be removed, and the image
    // file backs the mount until it is detached.
    platform::disk_image::detach(mount_point_);
    ignore([&] { base::remove_empty_directory(mount_point_); });
    ignore([&] { base::remove_file(disk_image_); });
  }

 private:
  // run is noexcept and also called from the destructor, where an escaping exception would end the
  // program. Catching per step also lets the later steps go ahead.
  template <class F>
  static void ignore(F&& step) noexcept {
    try {
      step();
    } catch (...) {
    }
  }

  fs::path mount_point_;
  fs::path disk_image_;
  std::optional<fs::path> staging_;
  bool done_ = false;
};

}  // namespace

// The tool's name goes into the text and is also kept apart, so command() returns it whatever the
// language.
UpdateError UpdateError::command_failed(std::string_view tool) {
  return UpdateError(
      Kind::command_failed,
      localized("d9399312a876ce8b", "{{command}} failed while installing the update.",
                {{"{{command}}", std::string(tool)}}),
      std::string(tool));
}

UpdateError UpdateError::invalid_arguments() {
  return UpdateError(Kind::invalid_arguments,
                     localized("83e97005e130fd11", "The update request is invalid."));
}

UpdateError UpdateError::parent_did_not_exit() {
  return UpdateError(Kind::parent_did_not_exit,
                     localized("15666a4f78a46ba4", "Vellox AI did not close before the update."));
}

UpdateError UpdateError::invalid_application() {
  return UpdateError(Kind::invalid_application,
                     localized("839140c501a4ebc4",
                               "The downloaded update does not contain the expected application."));
}

UpdateError UpdateError::destination_unavailable() {
  return UpdateError(Kind::destination_unavailable,
                     localized("50540e43fd924e46", "The Applications folder is not writable."));
}

UpdateRequest parse_arguments(const std::vector<std::string>& arguments) {
  if (arguments.size() != 16) throw UpdateError::invalid_arguments();
  // Keys and values are views into `arguments`, which outlives the map; the request receives
  // copies.
  std::map<std::string_view, std::string_view> options;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    // A repeated option overwrites its earlier value, which leaves fewer than eight entries and so
    // fails the size check below.
    options.insert_or_assign(arguments[i], arguments[i + 1]);
  }
  static constexpr std::string_view NAMES[] = {
      "--parent-pid", "--dmg",    "--target",          "--version",
      "--build",      "--status", "--state-directory", "--localization-bundle"};
  if (options.size() != std::size(NAMES)) throw UpdateError::invalid_arguments();
  // With exactly eight entries, finding all eight names also proves that no unknown option is
  // present.
  for (const std::string_view name : NAMES) {
    if (!options.contains(name)) throw UpdateError::invalid_arguments();
  }

  UpdateRequest request;
  const std::optional<pid_t> pid = parse_pid(options["--parent-pid"]);
  // Process 1 does not exit while the system runs, and zero or a negative number does not name a
  // single process.
  if (!pid || *pid < 2) throw UpdateError::invalid_arguments();
  request.parent_pid = *pid;
  request.expected_version = std::string(options["--version"]);
  request.expected_build = std::string(options["--build"]);
  if (!is_version(request.expected_version) || !is_build(request.expected_build)) {
    throw UpdateError::invalid_arguments();
  }
  try {
    // Standardizing comes before the folder checks, so a path that goes through ".." is judged by
    // where it ends up.
    request.disk_image = standardized(options["--dmg"]);
    request.target = standardized(options["--target"]);
    request.status_file = standardized(options["--status"]);
    request.state_directory = standardized(options["--state-directory"]);
    request.localization_bundle = standardized(options["--localization-bundle"]);
  } catch (const std::filesystem::filesystem_error&) {
    throw UpdateError::invalid_arguments();  // a relative path without a current folder
  }
  const fs::path updates = (request.state_directory / UPDATES_FOLDER).lexically_normal();

  std::string extension = request.disk_image.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  // The target is held to its name only and may lie in any folder. Comparing parent_path for
  // equality also refuses files in subfolders of the updates folder.
  if (extension != ".dmg" || request.disk_image.parent_path() != updates ||
      request.target.filename() != APPLICATION_NAME ||
      request.status_file.filename() != status_file::FILE_NAME ||
      request.status_file.parent_path() != updates ||
      request.localization_bundle.filename() != VelloxLocalization::UPDATER_BUNDLE_NAME ||
      request.localization_bundle.parent_path() != updates) {
    throw UpdateError::invalid_arguments();
  }
  return request;
}

void wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (platform::launch::process_exists(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(PARENT_POLL);
  }
  // Asked once more because the loop may end on the deadline: a parent that left during the last
  // sleep still counts as gone.
  if (platform::launch::process_exists(pid)) throw UpdateError::parent_did_not_exit();
}

ApplicationIdentity application_identity(const fs::path& bundle) {
  platform::bundle::InfoDictionary info;
  try {
    info = platform::bundle::read_info_dictionary(bundle);
  } catch (const std::exception&) {
    throw UpdateError::invalid_application();
  }
  const auto text_of = [&](const std::string& key) -> std::string {
    const auto found = info.find(key);
    // A missing key and a key without a text value are refused alike.
    if (found == info.end() || !found->second) throw UpdateError::invalid_application();
    return *found->second;
  };
  if (text_of("CFBundleIdentifier") != BUNDLE_IDENTIFIER) throw UpdateError::invalid_application();
  return {.version = text_of("CFBundleShortVersionString"), .build = text_of("CFBundleVersion")};
}

void validate_application(const fs::path& bundle, std::string_view version,
                          std::string_view build) {
  const ApplicationIdentity identity = application_identity(bundle);
  if (identity.version != version || identity.build != build) {
    throw UpdateError::invalid_application();
  }
  // Binds the bundle to the identifier and signing team in CODE_REQUIREMENT, for each architecture
  // in the program and not just the one running.
  if (!platform::bundle_signature::static_code_satisfies(
          bundle, CODE_REQUIREMENT,
          platform::bundle_signature::CHECK_ALL_ARCHITECTURES |
              platform::bundle_signature::STRICT_VALIDATE)) {
    throw UpdateError::invalid_application();
  }
  // Catches changes the check above lets through, such as an altered or added resource file.
  if (!platform::bundle_signature::verify_deep_strict(bundle)) {
    throw UpdateError::command_failed(tool_name(CODESIGN));
  }
}

void validate_existing_application(const fs::path& bundle) {
  // Reads the entry itself without following it: through a link, the proof would cover a bundle
  // elsewhere while the swap acted on the link. An absent entry goes on and fails in
  // application_identity.
  const std::optional<base::FileStatus> status = base::lstat_path(bundle);
  if (status && status->is_symlink()) throw UpdateError::invalid_application();
  const ApplicationIdentity identity = application_identity(bundle);
  // The bundle's own version and build are passed back in, so that comparison holds and the
  // signature decides.
  validate_application(bundle, identity.version, identity.build);
}

// The version and build written are the requested ones, also when the installation failed and
// another version is still in place.
void write_status(std::string_view status, const UpdateRequest& request,
                  const std::optional<std::string>& message) noexcept {
  status_file::write_status(request.status_file, {.status = status,
                                                  .version = request.expected_version,
                                                  .build = request.expected_build,
                                                  .message = message});
}

void reopen(const fs::path& bundle) noexcept {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // std::string.
  const char* no_relaunch = std::getenv(std::string(NO_RELAUNCH_VARIABLE).c_str());
  if (no_relaunch != nullptr && std::string_view(no_relaunch) == "1") return;
  platform::launch::open_application(bundle);  // a failure to open changes nothing here
}

void install(const UpdateRequest& request, InstallOptions options) {
  // Tested before the wait, so a missing image fails at once instead of after up to 30 seconds.
  if (!exists_following_links(request.disk_image)) throw UpdateError::invalid_arguments();
  wait_for_exit(request.parent_pid, options.parent_exit_limit);

  const fs::path destination = request.target.parent_path();
  if (!writable_folder(destination)) throw UpdateError::destination_unavailable();
  const fs::path older = destination / OLDER_APPLICATION_NAME;
  const bool target_existed = exists_following_links(request.target);
  // Remembered for the end: the older copy is deleted only if it was found and proven here.
  const bool older_existed = exists_following_links(older);
  if (target_existed) validate_existing_application(request.target);
  if (older_existed) validate_existing_application(older);

  const fs::path mount_point = fs::temp_directory_path() / ("vellox-update-" + upper_uuid());
  base::make_directory(mount_point, base::PRIVATE_DIRECTORY_MODE);
  // Up to this line a failure leaves the disk image where it is; from here on each way out
  // attempts to remove it.
  Cleanup cleanup(mount_point, request.disk_image);

  if (!platform::disk_image::attach_read_only(request.disk_image, mount_point)) {
    throw UpdateError::command_failed(tool_name(HDIUTIL));
  }
  const fs::path mounted = mount_point / APPLICATION_NAME;
  validate_application(mounted, request.expected_version, request.expected_build);

  // Staged in the destination folder itself, because a rename cannot cross volumes. The leading
  // dot hides the copy while it is being written.
  const fs::path staging = destination / (".Vellox-AI-update-" + upper_uuid() + ".app");
  // Registered before the copying starts, so a partly written copy is removed as well.
  cleanup.stage(staging);
  base::copy_tree(mounted, staging);
  validate_application(staging, request.expected_version, request.expected_build);

  // Looked up again because the folder may have changed while the image was attached and copied.
  if (exists_following_links(request.target)) {
    replace_item(request.target, staging);
  } else {
    base::rename_no_replace(staging, request.target);
  }
  validate_application(request.target, request.expected_version, request.expected_build);
  // Removed only after the new copy is proven in place. A failure here is reported as a failed
  // update although the new application stands.
  if (older_existed) base::remove_tree(older);

  // Written before the application opens, so that the outcome is on disk when it starts.
  write_status(status_file::INSTALLED, request);
  reopen(request.target);
  cleanup.run();
}

int updater_main(int argc, char** argv, std::string& err) {
  // With an argc of 0 both ends of the range are argv, which gives an empty list.
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  // Comes before parsing, so that even the refusal of a malformed request can use the chosen
  // language.
  VelloxLocalization::configure_localization_from_arguments(arguments);
  UpdateRequest request;
  try {
    request = parse_arguments(arguments);
  } catch (const std::exception& error) {
    // No status is written here, since the status path itself belongs to the refused request.
    err.append(error.what()).push_back('\n');
    return 1;
  }
  try {
    install(request);
    return 0;
  } catch (const std::exception& error) {
    const std::string description = error.what();
    write_status(status_file::FAILED, request, description);
    // This may be the old application, or the new one when the failure came after the swap.
    if (exists_following_links(request.target)) reopen(request.target);
    err.append(description).push_back('\n');
    return 1;
  }
}

}  // namespace vellox_updater
