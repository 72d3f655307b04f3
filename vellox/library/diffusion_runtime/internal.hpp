// What the runtime manager's files share: small predicates over registration records and paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace vellox::diffusion_runtime::detail {

inline bool exactly(const base::Json* value, bool wanted) {
  return value != nullptr && value->is_bool() && value->as_bool() == wanted;
}

inline std::int64_t integer_or_zero(const base::Json* value) {
  if (value == nullptr || !value->is_integer()) return 0;
  return value->to_int64().value_or(0);
}

inline bool is_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Something is at `path`, a dangling link included.
inline bool occupied(const std::filesystem::path& path) {
  return base::lstat_path(path).has_value();
}

inline bool is_symlink(const std::filesystem::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  return status.has_value() && status->is_symlink();
}

// Component-wise: `inner` is `outer` or lies below it.
inline bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

inline std::filesystem::path expanded(const std::filesystem::path& path) {
  return base::expand_user(path).value_or(path);
}

// A folder with everything under it, or a file; nothing when nothing is there.
inline void remove_entry(const std::filesystem::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status.has_value()) return;
  if (status->is_directory()) {
    base::remove_tree(path);
  } else {
    base::remove_file(path);
  }
}

inline void remove_quietly(const std::filesystem::path& path) noexcept {
  try {
    remove_entry(path);
  } catch (...) {
    // A leftover scratch folder holds only copies of protected content.
  }
}

// 32 lower-case hexadecimal digits of a random version 4 UUID.
std::string uuid4_hex();

}  // namespace vellox::diffusion_runtime::detail
