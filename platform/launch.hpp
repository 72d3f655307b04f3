// Starting and watching other programs as the desktop programs do on macOS: an application
// bundle opened as a new instance through the system opener ("/usr/bin/open -n"), and whether a
// process still exists.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform::launch {

// Starts a new instance of the application bundle at `bundle` and returns once it has started,
// without waiting for it to end; true when it started. Here the bundle's program is
// "Contents/MacOS/" followed by the `CFBundleExecutable` of its information dictionary, started
// without arguments in a session of its own, with the standard streams on the null device and
// this process's environment; it outlives the caller. Never throws.
bool open_application(const std::filesystem::path& bundle);
// The same with `arguments` after the program's name, as "/usr/bin/open -n BUNDLE --args ..."
// hands them over.
bool open_application(const std::filesystem::path& bundle,
                      const std::vector<std::string>& arguments);

// Whether a null signal to `pid` succeeds, that is the process exists and may be signalled.
bool process_exists(pid_t pid) noexcept;

}  // namespace platform::launch
