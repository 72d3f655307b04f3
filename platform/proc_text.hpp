// The kernel's /proc texts as the Linux stand-ins read them: one bounded read of a file, and the
// value of a "Name:" line of a status-like text. Only platform/ includes it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace platform::proc {

inline constexpr std::uint64_t MAX_TEXT_BYTES = 64 * 1024;

// The file's text; none when it cannot be read or holds more than MAX_TEXT_BYTES.
inline std::optional<std::string> read_text(const std::string& path) {
  try {
    const std::optional<base::Bytes> bytes = base::read_file_bounded(path, MAX_TEXT_BYTES);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What follows "Name:" on the first line of `text` that begins so; none when no line does.
inline std::optional<std::string_view> status_value(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace platform::proc
