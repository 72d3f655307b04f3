// What the archive creation executor's own files and tests share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"

namespace vellox::local_executor::detail {

// The archive kind a manifest records: `requested` itself when it is "generic", "checkpoint",
// "activations" or "adapter"; for "auto" the kind the entries' names and suffixes suggest. Throws
// VelloxError "unknown archive kind: " + `requested` for anything else (case included).
std::string kind(const std::vector<LocalSource>& entries, std::string_view requested);

// How a creation spreads its work: pools of at most `workers` threads, and the next batch's spans
// read while a batch encodes. create_local_archive runs with the defaults; whatever the schedule,
// the archive's bytes and every planner request are the same.
struct Schedule {
  std::size_t workers = MAX_RECIPE_WORKERS;
  bool read_ahead = true;
};
base::Json create_local_archive(std::span<const std::filesystem::path> inputs,
                                const std::filesystem::path& output, const ArchivePlanner& planner,
                                CreateOptions options, const Schedule& schedule);

}  // namespace vellox::local_executor::detail
