// What the staging store's own files share.
#pragma once

#include <filesystem>
#include <optional>

#include "base/fs.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::staging::detail {

[[noreturn]] void fail(StagingErrorKind kind);
[[noreturn]] void fail(const StagingError& error);
// lstat; nullopt when nothing is there, Io for another failure.
std::optional<base::FileStatus> examine(const std::filesystem::path& path);
// Strict canonical path through map_path_error.
std::filesystem::path canonical(const std::filesystem::path& path);
// A new file created exclusively with mode 0600 whatever the umask.
base::UniqueFd create_private_file(const std::filesystem::path& path, int flags);
void check_session(std::string_view session);

}  // namespace vellox_razod_agent::staging::detail
