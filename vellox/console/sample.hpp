// The synthetic sample family "Vellox-Quickstart": a small BF16 checkpoint and three low-rank
// adapters of it, generated locally and deterministically from fixed seeds, and the constants by
// which the service names, identifies and sizes that family.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace vellox::console::sample {

inline constexpr std::int64_t SAMPLE_VERSION = 1;
inline constexpr std::string_view SAMPLE_BASE_NAME = "Vellox-Quickstart";
inline constexpr std::string_view SAMPLE_REFERENCE = "samples/quickstart-v1";
inline constexpr std::uint64_t SAMPLE_BASE_PAYLOAD_BYTES = 2097152;
inline constexpr std::uint64_t SAMPLE_ADAPTER_PAYLOAD_BYTES = 131072;
inline constexpr std::uint64_t SAMPLE_ESTIMATED_LOGICAL_BYTES =
    4 * SAMPLE_BASE_PAYLOAD_BYTES + 3 * SAMPLE_ADAPTER_PAYLOAD_BYTES;
// "sample:" and the SHA-256 of the canonical subject document {"base", "format", "version"}.
extern const std::string SAMPLE_SUBJECT_ID;

struct SampleSource {
  std::string name;
  std::string kind;            // "checkpoint" or "adapter"
  std::filesystem::path path;  // absolute folder of the source's files
  std::string reference;
  friend bool operator==(const SampleSource&, const SampleSource&) = default;
};

struct SampleTensor {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::uint64_t length = 0;  // bytes, taken as given
};

// Builds the family's tree under `destination` ("~" expanded, made absolute, links resolved),
// removing whatever was there first, and returns the checkpoint and the three adapters in that
// order. A destination that is a plain file is not removed: the build fails and creates nothing.
// File-system failures throw std::system_error; what was written before stays.
std::vector<SampleSource> build_sample_sources(const std::filesystem::path& destination);

// Writes a SafeTensors file: the sorted compact header padded with spaces to a multiple of 8, then
// the first (sum of lengths) bytes of SHAKE256 over `seed` as the tensors' data, in list order.
// Missing parent folders are created.
void write_sample_safetensors(const std::filesystem::path& path,
                              const std::vector<SampleTensor>& tensors, base::ByteView seed);

// Writes `value` as sorted, two-space indented JSON with non-ASCII escaped and one final newline.
// The parent folder must exist.
void write_sample_json(const std::filesystem::path& path, const base::Json& value);

}  // namespace vellox::console::sample
