#include "platform/scan_tools.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

std::vector<std::filesystem::path> volume_parents(const std::filesystem::path& home) {
  if constexpr (SYS_PLATFORM == "darwin") {
    return {"/Volumes"};
  } else {
    return {"/mnt", std::filesystem::path("/media") / home.filename()};
  }
}

std::optional<std::filesystem::path> file_finder_program() {
  if constexpr (SYS_PLATFORM == "darwin") {
    return std::filesystem::path("/usr/bin/find");
  } else {
    // GNU find has no "-x"; the scan's own walk keeps to the root's device instead.
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> search_index_program() {
  if constexpr (SYS_PLATFORM != "darwin") return std::nullopt;
  const char* path = std::getenv("PATH");
  return find_on_search_path("mdfind", path == nullptr ? "" : path);
}

std::optional<std::filesystem::path> find_on_search_path(std::string_view name,
                                                         std::string_view search_path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search_path.find(':', start);
    const std::string_view entry = search_path.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::filesystem::path candidate =
        (entry.empty() ? std::filesystem::path(".") : std::filesystem::path(entry)) /
        std::string(name);
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace platform
