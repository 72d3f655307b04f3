// The MLX CPU program metadata of an inference authority document: "codec_programs" (one manifest
// of the managed CPU build of the MLX compute helper per platform) and "codec_profiles" (the
// calibrated envelopes a program may run in), checked record by record with their cross
// references before the authority is trusted. Pure: one parsed value in, yes or no out.
#pragma once

#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_installed_runner/common_compute_installed_runner.hpp"

namespace vellox_razod_agent::common_compute_installed_runner::mlx_cpu_program {

inline constexpr std::size_t MAX_PROGRAMS = 128;
inline constexpr std::size_t MAX_ENVELOPES = 4096;
inline constexpr std::size_t MAX_RECORD_BYTES = 65536;

// Success, or InvalidManifest for the first rule broken.
BridgeCheck validate_authority_metadata(const base::Json& document);
// 1 to 4096 bytes; "/"-pieces non-empty, not "." or "..", not ending in ".", of A-Z a-z 0-9 . - _.
bool path_is_normal(std::string_view path);

}  // namespace vellox_razod_agent::common_compute_installed_runner::mlx_cpu_program
