// Path helpers shared by the materialization cache's source files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace vellox::materialization::detail {

// Absolute, with the links of the existing part followed and the rest kept as written
// (normalised).
std::filesystem::path resolve(const std::filesystem::path& path);
// `path` with a leading "~" or "~user" expanded; unchanged when no home folder is known.
std::filesystem::path expand_home(const std::filesystem::path& path);
// True when `inner` is `outer` or lies beneath it, compared by whole components.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// Equal as paths: repeated "/", "." components and a trailing "/" make no difference; nothing is
// resolved.
bool same_path(std::string_view a, std::string_view b);
// The entry's own status; nullopt when the path does not lead anywhere (missing, a component that
// is not a folder, a link loop). Other failures throw std::system_error.
std::optional<base::FileStatus> lstat_quiet(const std::filesystem::path& path);
// A non-empty text that is its own last path component (no "/", not ".").
bool is_single_component(std::string_view text);
// A JSON integer from 0 to INT64_MAX.
bool valid_integer(const base::Json& value);

}  // namespace vellox::materialization::detail
