// SafeTensors model files: strict header reader, tensor-aligned span plans and the validation of
// SafeTensors tensor indexes stored in archive manifests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace vellox::safetensors {

// One contiguous byte span of a model file; `tensor` names the tensor whose bytes it holds, or is
// empty for bytes outside any tensor. Immutable once built.
struct FileSpan {
  std::uint64_t offset;
  std::uint64_t length;
  std::optional<std::string> tensor;

  friend bool operator==(const FileSpan&, const FileSpan&) = default;
};

// Bits per element of the element types whose byte count the reader checks, in table order.
inline constexpr std::array<std::pair<std::string_view, std::uint32_t>, 17> DTYPE_BITS = {{
    {"BOOL", 8},
    {"U8", 8},
    {"I8", 8},
    {"F8_E4M3", 8},
    {"F8_E5M2", 8},
    {"U16", 16},
    {"I16", 16},
    {"F16", 16},
    {"BF16", 16},
    {"U32", 32},
    {"I32", 32},
    {"F32", 32},
    {"U64", 64},
    {"I64", 64},
    {"F64", 64},
    {"U4", 4},
    {"I4", 4},
}};

// The bits of `dtype` in DTYPE_BITS, or nullopt for a type outside the table.
std::optional<std::uint32_t> dtype_bits(std::string_view dtype) noexcept;

// One tensor of a parsed header. `offset` is absolute in the file; `length` is its byte count.
struct TensorDescriptor {
  std::string name;
  std::string dtype;  // as written, possibly outside DTYPE_BITS
  std::vector<std::uint64_t> shape;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const TensorDescriptor&, const TensorDescriptor&) = default;
};

// A parsed header. The tensors (sorted by name, names unique and non-empty) tile the data region
// from `data_offset` to the end of the file exactly; a tensor of a DTYPE_BITS type has the byte
// count its shape requires; 10 <= data_offset <= file size and data_offset - 8 <= 64 MiB.
struct SafetensorsIndex {
  std::uint64_t data_offset = 0;
  std::map<std::string, std::string> metadata;  // "__metadata__", ordered by key
  std::vector<TensorDescriptor> tensors;

  friend bool operator==(const SafetensorsIndex&, const SafetensorsIndex&) = default;
};

// Reads and checks the length prefix and the JSON header of a SafeTensors file (never its tensor
// data: at most 8 bytes plus the 64 MiB header limit are read). Throws FormatError at the first
// violation; I/O errors, including a path that is not a regular file, are std::system_error.
// Symbolic links are followed, and the file size is that of the file they lead to.
SafetensorsIndex parse_safetensors(const std::filesystem::path& path);
// The same for a file already open (base::open_regular_file): read through its descriptor alone,
// so that nothing put in its place since it was checked is read. `path` names it in messages.
SafetensorsIndex parse_opened_safetensors(const base::ReadableFile& file,
                                          const std::filesystem::path& path);

// The chunk plan of a parsed file: the header region, then every tensor in file order, each cut on
// its own into spans of at most `chunk_size` bytes counted from its first byte, so that no span
// mixes two tensors or header and tensor bytes. Zero-length tensors give no span. Throws
// std::invalid_argument for a chunk size of 0 and FormatError "tensor-aligned span plan does not
// cover the Safetensors file" when the spans do not add up to `file_size`.
std::vector<FileSpan> aligned_spans(const SafetensorsIndex& index, std::uint64_t file_size,
                                    std::int64_t chunk_size);

// Checks the "tensor_index" of a manifest file entry: format, data offset and metadata; every
// tensor record's name, dtype, shape, range, digest and chunks (known chunks of this entry whose
// raw sizes add up to its length); and that the ranges tile the data region up to the entry's
// "size". `entry` is the file entry, `chunks` the manifest's chunk table, both already checked by
// the manifest validator. Throws FormatError at the first violation.
void validate_tensor_index(const base::Json& index, const base::Json& entry,
                           const base::Json& chunks);

namespace detail {
// Returns `value` when it is a JSON integer (never a boolean) of at least 0; otherwise throws
// FormatError "Safetensors <field> must be a non-negative integer".
const base::Json& non_negative_integer(const base::Json& value, std::string_view field);
}  // namespace detail

}  // namespace vellox::safetensors

template <>
struct std::hash<vellox::safetensors::FileSpan> {
  std::size_t operator()(const vellox::safetensors::FileSpan& span) const noexcept {
    std::size_t seed = std::hash<std::uint64_t>{}(span.offset);
    const auto mix = [&seed](std::size_t value) {
      seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    };
    mix(std::hash<std::uint64_t>{}(span.length));
    mix(span.tensor ? std::hash<std::string>{}(*span.tensor) : 0x5bd1e995u);
    return seed;
  }
};
