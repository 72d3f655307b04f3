// Tokens for folders the user picked in the native folder dialog, kept as private files in the
// folder "native-selections" beside the console database.
#pragma once

#include <cstdint>
#include <filesystem>

#include "vellox/console/database.hpp"

namespace vellox::console::selections {

inline constexpr std::int64_t DEFAULT_TTL_SECONDS = 21600;
inline constexpr std::int64_t MIN_TTL_SECONDS = 300;
inline constexpr std::int64_t MAX_TTL_SECONDS = 86400;

class NativeSelectionStore {
 public:
  // Computes the root (links resolved once, now) and the lifetime clamped to 300..86400 seconds;
  // touches no file: the folder is created on first use.
  explicit NativeSelectionStore(const database::Database& database,
                                std::int64_t ttl_seconds = DEFAULT_TTL_SECONDS);

  const std::filesystem::path& root() const noexcept { return root_; }
  std::int64_t ttl_seconds() const noexcept { return ttl_seconds_; }

 private:
  std::filesystem::path root_;
  std::int64_t ttl_seconds_;
};

}  // namespace vellox::console::selections
