// Work-folder helpers of the job worker's handlers: safe path segments from free-form names, the
// logical size of a tree, and the removal of what an interrupted packing left beside its output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellox::console::worker {

// Lower-cased; every run of characters outside a-z, 0-9, ".", "_" and "-" becomes one "-"; "-",
// "." and "_" stripped from both ends; at most 64 characters. May be empty; never fails.
std::string normalize_slug(std::string_view value);

// Bytes of regular-file content under `path` without following links: a link, a socket or a
// device counts 0, a missing path (also one that vanishes during the walk) counts 0. Any other
// error of a status read or a folder scan throws std::system_error.
std::uint64_t tree_logical_bytes(const std::filesystem::path& path);

struct StaleWorkCleanup {
  std::int64_t count = 0;  // entries removed
  std::int64_t bytes = 0;  // their logical size, measured before removal
  friend bool operator==(const StaleWorkCleanup&, const StaleWorkCleanup&) = default;
};

// Removes the entries ".<name>.*.packing" and ".<name>.*.tmp" that an interrupted packing of the
// archive `output` left in its folder. Each is first renamed to a random ".vellox-cleanup-" name
// and then removed without following links; a candidate that cannot be renamed or removed is
// skipped and not counted. A missing or unreadable folder gives an empty result; an error while
// measuring a candidate propagates, with the candidates before it already removed.
StaleWorkCleanup cleanup_stale_work_entries(const std::filesystem::path& output);

}  // namespace vellox::console::worker
