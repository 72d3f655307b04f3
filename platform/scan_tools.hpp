// What the whole-disk model scan needs of the operating system it runs on: the platform's name,
// where mounted volumes appear, the system file finder whose pruning predicates the scan relies on
// and the command line of the file search index. On macOS these are "/Volumes", the BSD finder
// "/usr/bin/find" (its "-x" keeps a traversal on one device) and "mdfind"; elsewhere there is no
// finder or index to use and the scan walks the folders itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// The operating system the service is built for: "darwin" on macOS, "linux" here.
#if defined(__APPLE__)
inline constexpr std::string_view SYS_PLATFORM = "darwin";
#else
inline constexpr std::string_view SYS_PLATFORM = "linux";
#endif

// The folders whose subfolders are mounted volumes, in the order they are looked at: "/Volumes"
// on macOS; "/mnt" and then "/media/<name of the home folder>" elsewhere. Nothing is examined.
std::vector<std::filesystem::path> volume_parents(const std::filesystem::path& home);

// The finder program that a scan runs with "-x", name patterns and "-print0": "/usr/bin/find" on
// macOS; none where the scan walks the folders itself.
std::optional<std::filesystem::path> file_finder_program();

// The search index's command line "mdfind", found on the executable search path on macOS; none
// elsewhere or when it is not installed.
std::optional<std::filesystem::path> search_index_program();

// The first executable file named `name` in the colon-separated `search_path` (an empty entry is
// the current folder), or none.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name,
                                                         std::string_view search_path);

}  // namespace platform
