// What every reader of an installed runtime folder relies on: the installed-runner error, the rule
// that finds the runtime root beside a program, and the path and file checks under which installed
// files are read and hashed only while they are safe, unchanged regular files. The checks run on
// the caller's thread and share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"

namespace vellox_razod_agent::common_compute_installed_runner {

// One byte; the variant is the whole report.
enum class CommonComputeInstalledRunnerBridgeError : std::uint8_t {
  AdmissionCapacityUnavailable,
  Cancelled,
  CleanupUnconfirmed,
  DuplicateRunner,
  ExecutionFailed,
  Integrity,
  InvalidManifest,
  InvalidPath,
  InvalidResponse,
  Io,
  Resources,
  Timeout,
};
// The variant's name ("InvalidPath").
std::string_view debug_name(CommonComputeInstalledRunnerBridgeError error) noexcept;

using BridgeError = CommonComputeInstalledRunnerBridgeError;
template <class T>
using BridgeResult = std::variant<T, BridgeError>;
using BridgeCheck = std::optional<BridgeError>;  // none is success

inline constexpr std::size_t MAX_PATH_BYTES = 4096;

// The runtime folder of the program at `executable`: beside it in "runtime", or, for a device
// signer inside its helper bundle of an application bundle, the application's
// "Contents/Resources/runtime".
BridgeResult<std::filesystem::path> installed_common_compute_runtime_root(
    const std::filesystem::path& executable);
// Absolute, at most 4096 bytes, no ".." component. Touches no file.
bool absolute_normal_path(const std::filesystem::path& path);
// A regular, non-empty, single-link file of root or the effective user that neither group nor
// others may write, with an execute bit; its own metadata, no link followed.
BridgeCheck validate_executable(const std::filesystem::path& path);
// The whole content of one regular file nobody replaced or changed while it was read.
BridgeResult<base::Bytes> read_regular_file(const std::filesystem::path& path,
                                            std::uint64_t max_bytes, bool executable);
// The SHA-256 (64 lower-case hexadecimal digits) of a regular file; without a limit an empty file
// is accepted.
BridgeResult<std::string> sha256_regular_file(const std::filesystem::path& path,
                                              std::optional<std::uint64_t> limit);
// The executable check, then the digest without a limit.
BridgeResult<std::string> sha256_file(const std::filesystem::path& path);
// `base` joined with `relative`, which after every link is resolved still lies inside `base`.
BridgeResult<std::filesystem::path> resolve_installed_path(const std::filesystem::path& base,
                                                           std::string_view relative);

}  // namespace vellox_razod_agent::common_compute_installed_runner
