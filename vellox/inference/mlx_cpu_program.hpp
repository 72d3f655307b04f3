// The documents through which the inference authority approves runs of the MLX compute helper in
// its managed CPU mode: a program (the helper build, its libraries and the fixed protocol of one
// platform, by digest and size) and an envelope (the threads and memory a run of one program may
// use on one host profile, backed by an accepted calibration), and the check of both lists as one
// set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vellox::inference::mlx_cpu_program {

inline constexpr std::string_view FORMAT = "vellox-mlx-cpu-program";
// This module's own bound on one canonical program document (and on `from_bytes` input).
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 65536;
inline constexpr std::int64_t MAX_NATIVE_BYTES = 536870912;
inline constexpr std::string_view PLATFORMS[] = {"macos-arm64", "linux-x64", "windows-x64"};
inline constexpr std::size_t MAX_LIBRARIES = 32;
inline constexpr std::size_t MAX_PROGRAMS = 128;
inline constexpr std::size_t MAX_ENVELOPES = 4096;

// One accepted program; the libraries, features and source digests live only inside `document`.
struct MlxCpuProgramV1 {
  std::string platform;
  std::string document;  // canonical JSON of the whole program
  std::string sha256;    // of `document`: the program's identity
  std::string helper_sha256;
  std::int64_t helper_bytes = 0;

  // Reads one parsed program strictly; InferenceContractError.
  static MlxCpuProgramV1 from_dict(const base::Json& value);
  // Reads program bytes that must be exactly their own canonical JSON; every decoding or reading
  // failure is "invalid CPU program metadata" with the failure nested as its cause.
  static MlxCpuProgramV1 from_bytes(std::string_view raw);
  friend bool operator==(const MlxCpuProgramV1&, const MlxCpuProgramV1&) = default;
};

// One accepted envelope; the calibration lives only inside `document`.
struct MlxCpuEnvelopeV1 {
  std::string document;  // canonical JSON of the whole envelope
  std::string sha256;    // of `document`
  std::string program_sha256;
  std::string machine_dna_sha256;
  std::int64_t cpu_threads = 0;
  std::int64_t helper_ram_bytes = 0;
  std::int64_t external_ram_bytes = 0;

  static MlxCpuEnvelopeV1 from_dict(const base::Json& value);
  friend bool operator==(const MlxCpuEnvelopeV1&, const MlxCpuEnvelopeV1&) = default;
};

struct CpuAuthorityMetadata {
  std::vector<MlxCpuProgramV1> programs;
  std::vector<MlxCpuEnvelopeV1> envelopes;
};

// The `codec_programs` (1 to 128) and `codec_profiles` (0 to 4096) members of an authority object,
// each entry read and the two lists checked as one set: no repeats, every envelope bound to a
// listed program. InferenceContractError.
CpuAuthorityMetadata validate_cpu_authority_metadata(const base::Json& value);

}  // namespace vellox::inference::mlx_cpu_program
