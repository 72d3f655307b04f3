// The desktop's private folders and files: folders of the effective user with mode exactly 0700,
// files with mode 0600 and one link, opened without following a final link, small state files
// written whole or not at all, and the children's standard-error logs capped at 1 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace vellox_desktop::files {

inline constexpr std::uint64_t LOG_CAP_BYTES = 1048576;

// Creates `folder` with the folders above it (new ones mode 0700), then sets its mode to 0700.
// Throws std::system_error.
void make_private_directory(const std::filesystem::path& folder);

// Whether `folder` (a final link not followed) is a directory of the effective user with
// permission bits exactly 0700.
bool is_private_directory(const std::filesystem::path& folder) noexcept;

// Appends `chunk` to the log at `log`: opened write-only for appending, created 0600, no final
// link followed; it must be a regular file of the effective user with one link, and gets mode
// 0600. Only the chunk's last LOG_CAP_BYTES are kept, and the file is emptied first when the
// append would pass the cap. Every failure drops the chunk silently.
void append_capped_log(const std::filesystem::path& log, base::ByteView chunk) noexcept;

// Writes `data` at `path` atomically with mode 0600. Throws std::system_error.
void write_private_file(const std::filesystem::path& path, std::string_view data);

// The bytes of the regular file at `path` (no final link followed), or none when it is missing,
// unreadable or larger than `max_bytes`. Never throws.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::uint64_t max_bytes) noexcept;

// `value` pretty-printed with sorted keys, as the state files hold it.
std::string pretty_json(const base::Json& value);

// A lower-case UUID in 8-4-4-4-12 form of either letter case.
bool is_uuid(std::string_view text) noexcept;
std::string lower(std::string_view text);
std::string trim(std::string_view text);
std::string lower_uuid();  // a fresh random one

}  // namespace vellox_desktop::files
