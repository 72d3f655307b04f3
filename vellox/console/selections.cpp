#include "vellox/console/selections.hpp"

#include <algorithm>
#include <system_error>

namespace vellox::console::selections {

NativeSelectionStore::NativeSelectionStore(const database::Database& database,
                                           std::int64_t ttl_seconds)
    : ttl_seconds_(std::clamp(ttl_seconds, MIN_TTL_SECONDS, MAX_TTL_SECONDS)) {
  std::error_code ignored;
  const std::filesystem::path folder = database.path().parent_path();
  // Resolved as far as the path exists; the database path is already absolute.
  root_ = std::filesystem::weakly_canonical(folder / "native-selections", ignored);
  if (root_.empty()) root_ = folder / "native-selections";
}

}  // namespace vellox::console::selections
