// The one-shot command "--rollback-platform-state-v6 ROOT CURRENT BACKUP
// --discard-post-backup-state": elects itself owner of an offline shared root, rolls the platform
// state back to the preserved backup and prints the rollback receipt as one line.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace vellox_razod_agent::shared_runtime_owner {

inline constexpr std::string_view ROLLBACK_MODE = "--rollback-platform-state-v6";

// None when the first argument is not the mode flag; otherwise the exit status, with the receipt
// on `out` (status 0) or the failure line on `err` (status 1).
std::optional<int> run_platform_state_rollback(int argc, const char* const* argv,
                                               std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace vellox_razod_agent::shared_runtime_owner
