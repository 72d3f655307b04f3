// GGUF model files (versions 2 and 3, either byte order): the strict bounded reader, tensor-aligned
// span plans, per-tensor digests and the check of GGUF tensor indexes stored in archive manifests.
//
// Every failure caused by the file or the document is a FormatError whose message begins with
// "GGUF " and names the field at fault; tensor names and metadata keys appear in quoted form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/archive/safetensors.hpp"

namespace vellox::gguf {

inline constexpr std::string_view GGUF_MAGIC = "GGUF";
inline constexpr std::array<std::uint32_t, 2> SUPPORTED_VERSIONS = {2, 3};
inline constexpr std::uint64_t DEFAULT_ALIGNMENT = 32;
inline constexpr std::uint64_t MAX_ALIGNMENT = 1048576;
inline constexpr std::uint64_t MAX_METADATA_FIELDS = 1000000;
inline constexpr std::uint64_t MAX_TENSORS = 1000000;
inline constexpr std::uint64_t MAX_DIMENSIONS = 8;
inline constexpr std::uint64_t MAX_STRING_BYTES = 67108864;
inline constexpr std::uint64_t MAX_ARRAY_ITEMS = 16000000;
// A tensor digest in a stored index: exactly 64 characters of 0-9 and a-f (whole-text match).
inline constexpr std::string_view DIGEST = "[0-9a-f]{64}";

// A metadata value type. `code` names the fixed-width layout ('B' u8, 'b' i8, 'H' u16, 'h' i16,
// 'I' u32, 'i' i32, 'f' f32, 'Q' u64, 'q' i64, 'd' f64); 0 for "STRING" and "ARRAY".
struct ValueType {
  std::uint32_t id;
  std::string_view name;
  char code;
};

inline constexpr std::array<ValueType, 13> VALUE_TYPES = {{
    {0, "UINT8", 'B'},
    {1, "INT8", 'b'},
    {2, "UINT16", 'H'},
    {3, "INT16", 'h'},
    {4, "UINT32", 'I'},
    {5, "INT32", 'i'},
    {6, "FLOAT32", 'f'},
    {7, "BOOL", 'B'},
    {8, "STRING", 0},
    {9, "ARRAY", 0},
    {10, "UINT64", 'Q'},
    {11, "INT64", 'q'},
    {12, "FLOAT64", 'd'},
}};

// nullptr when `id` is not a value type.
constexpr const ValueType* find_value_type(std::uint64_t id) noexcept {
  for (const ValueType& type : VALUE_TYPES) {
    if (type.id == id) return &type;
  }
  return nullptr;
}

// A GGML tensor data type: a block of `block_elements` elements (always a power of two) takes
// `block_bytes` bytes.
struct GGMLType {
  std::uint32_t id;
  std::string_view name;
  std::uint64_t block_elements;
  std::uint64_t block_bytes;
};

inline constexpr std::array<GGMLType, 34> GGML_TYPES = {{
    {0, "F32", 1, 4},         {1, "F16", 1, 2},         {2, "Q4_0", 32, 18},
    {3, "Q4_1", 32, 20},      {6, "Q5_0", 32, 22},      {7, "Q5_1", 32, 24},
    {8, "Q8_0", 32, 34},      {9, "Q8_1", 32, 40},      {10, "Q2_K", 256, 84},
    {11, "Q3_K", 256, 110},   {12, "Q4_K", 256, 144},   {13, "Q5_K", 256, 176},
    {14, "Q6_K", 256, 210},   {15, "Q8_K", 256, 292},   {16, "IQ2_XXS", 256, 66},
    {17, "IQ2_XS", 256, 74},  {18, "IQ3_XXS", 256, 98}, {19, "IQ1_S", 256, 50},
    {20, "IQ4_NL", 32, 18},   {21, "IQ3_S", 256, 110},  {22, "IQ2_S", 256, 82},
    {23, "IQ4_XS", 256, 136}, {24, "I8", 1, 1},         {25, "I16", 1, 2},
    {26, "I32", 1, 4},        {27, "I64", 1, 8},        {28, "F64", 1, 8},
    {29, "IQ1_M", 256, 56},   {30, "BF16", 1, 2},       {34, "TQ1_0", 256, 54},
    {35, "TQ2_0", 256, 66},   {39, "MXFP4", 32, 17},    {40, "NVFP4", 64, 36},
    {41, "Q1_0", 128, 18},
}};

// nullptr when `id` is not a GGML type.
constexpr const GGMLType* find_ggml_type(std::uint64_t id) noexcept {
  for (const GGMLType& type : GGML_TYPES) {
    if (type.id == id) return &type;
  }
  return nullptr;
}

// A metadata value: none (an array), a boolean, an integer, a float (FLOAT32 widened exactly) or a
// text. Integers are held as int64 whenever they fit, so equal values compare equal whatever their
// stored width; only UINT64 values above INT64_MAX are held as uint64.
using MetadataValue =
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

// One metadata field: where it lies in the file and what it holds.
struct GGUFMetadata {
  std::string key;
  std::string value_type;                 // a VALUE_TYPES name
  std::optional<std::string> array_type;  // arrays only: the element type's name
  std::optional<std::uint64_t> count;     // arrays only: the element count
  MetadataValue value;                    // none for an array, whose elements are never kept
  std::uint64_t offset = 0;               // the key's length field
  std::uint64_t length = 0;               // key, value type id and value (an array's elements too)

  friend bool operator==(const GGUFMetadata&, const GGUFMetadata&) = default;
};

// One tensor: its type and shape and where its descriptor and its data lie in the file.
struct GGUFTensor {
  std::string name;
  std::uint32_t type_id = 0;
  std::string dtype;                  // the GGML_TYPES name of type_id
  std::vector<std::uint64_t> shape;   // stored order, 1 to MAX_DIMENSIONS entries, each >= 1
  std::uint64_t elements = 0;         // product of the shape
  std::uint64_t relative_offset = 0;  // as stored, from the start of the data section
  std::uint64_t offset = 0;           // absolute: data_offset + relative_offset
  std::uint64_t length = 0;
  std::uint64_t descriptor_offset = 0;  // the name's length field
  std::uint64_t descriptor_length = 0;

  friend bool operator==(const GGUFTensor&, const GGUFTensor&) = default;
};

// The metadata fields of a file in file order, looked up by key in logarithmic time.
class MetadataMap {
 public:
  using const_iterator = std::vector<GGUFMetadata>::const_iterator;

  MetadataMap() = default;
  // Takes the fields in file order; throws std::invalid_argument when a key repeats.
  explicit MetadataMap(std::vector<GGUFMetadata> fields);

  const GGUFMetadata* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Throws std::out_of_range when the key is absent.
  const GGUFMetadata& at(std::string_view key) const;
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.end(); }

  // Equal when both hold the same fields, whatever their order.
  friend bool operator==(const MetadataMap& a, const MetadataMap& b);

 private:
  std::vector<GGUFMetadata> fields_;
  std::vector<std::size_t> by_key_;  // positions in fields_, sorted by key
};

// A whole parsed file. Value record: the parser establishes its invariants; it checks nothing.
struct GGUFIndex {
  std::filesystem::path path;  // symbolic links resolved
  std::uint64_t file_size = 0;
  std::uint32_t version = 0;
  std::string endian;  // "little" or "big"
  std::uint64_t alignment = 0;
  std::uint64_t data_offset = 0;
  MetadataMap metadata;
  std::vector<GGUFTensor> tensors;  // ascending by name (byte order of the UTF-8)

  // The value of field `key`; `fallback` when there is no such field or it is an array. A stored
  // false, zero or empty text is returned as it is.
  MetadataValue metadata_value(std::string_view key, MetadataValue fallback = {}) const;

  friend bool operator==(const GGUFIndex&, const GGUFIndex&) = default;
};

namespace detail {

enum class Endian { little, big };

// A bounded forward reader over one open file. Every read is first held against `file_size` and
// then required to come back complete, so a hostile length can neither run past the file nor make
// it allocate more than the file holds. Failures of the file itself are std::system_error.
class Cursor {
 public:
  Cursor(int fd, std::uint64_t file_size, Endian endian, std::uint64_t position = 0);

  std::uint64_t offset() const noexcept { return position_; }
  std::uint64_t file_size() const noexcept { return file_size_; }

  // Exactly `length` bytes from the current position.
  base::Bytes read(std::uint64_t length, std::string_view label);
  // Moves forward `length` bytes without reading them.
  void skip(std::uint64_t length, std::string_view label);
  // One fixed-width field by its ValueType code, in the cursor's byte order.
  MetadataValue unpack(char code, std::string_view label);
  std::uint32_t read_u32(std::string_view label);
  std::uint64_t read_u64(std::string_view label);
  // A u64 byte count (at most `maximum`), then that many bytes of strict UTF-8.
  std::string string(std::string_view label, std::uint64_t maximum = MAX_STRING_BYTES);
  // Reads and checks `count` strings one at a time, dropping each; failures name the element as
  // "{label}[{index}]".
  void skip_strings(std::uint64_t count, std::string_view label);

 private:
  bool fits(std::uint64_t length) const noexcept;
  void check_range(std::uint64_t length, std::string_view label) const;
  // False when the file came back short of `length` bytes.
  bool copy_out(std::uint8_t* out, std::size_t length);
  void copy_exact(std::uint8_t* out, std::size_t length, std::string_view label);
  std::uint64_t decode(const std::uint8_t* bytes, std::size_t width) const noexcept;
  // `label()` gives the field's label; it is called only when a message needs it.
  template <typename Label>
  std::string read_string(const Label& label, std::uint64_t maximum);

  int fd_;
  std::uint64_t file_size_;
  Endian endian_;
  std::uint64_t position_;
  // Read-ahead window over the file: buffer_ holds the bytes from buffer_start_ on.
  base::Bytes buffer_;
  std::uint64_t buffer_start_ = 0;
};

}  // namespace detail

// One fixed-width value of type `type_id`: an integer, a float or a boolean.
MetadataValue read_scalar_value(detail::Cursor& cursor, std::uint64_t type_id,
                                std::string_view label);

struct MetadataRead {
  std::string value_type;
  std::optional<std::string> array_type;
  std::optional<std::uint64_t> count;
  MetadataValue value;  // none for an array
};

// One metadata value of any type whose id was read just before it. Arrays are checked element by
// element where their bytes need it (booleans, strings) and passed over, never kept.
MetadataRead read_metadata_value(detail::Cursor& cursor, std::uint64_t type_id,
                                 std::string_view label);

// Returns the alignment when it is an integer power of two from 1 to MAX_ALIGNMENT (booleans,
// floats, texts and none refused); else throws FormatError.
std::uint64_t validate_alignment(const MetadataValue& value);
std::uint64_t validate_alignment(const base::Json& value);

struct TensorLayout {
  std::string dtype;
  std::uint64_t elements = 0;  // exact unless `overflow`
  std::uint64_t length = 0;    // exact unless `overflow`
  // The exact element count or byte length needs more than 64 bits: the tensor is larger than any
  // file, and every size check against it fails.
  bool overflow = false;
};

// The GGML type name, element count and byte length of a tensor. Throws FormatError for an unknown
// type or an element count that is not a whole number of the type's blocks.
TensorLayout tensor_layout(std::string_view name, std::uint64_t type_id,
                           std::span<const std::uint64_t> shape);

struct ParseOptions {
  // Accept a path whose last component is a symbolic link.
  bool allow_symlink = false;
};

// Reads the header, metadata and tensor descriptors of the file at `path` (a leading "~" is
// expanded) and returns its index; tensor data is never read. Throws FormatError for a missing,
// unreadable, malformed or over-limit file (an operating-system error nested as the cause), and
// IntegrityError when the file's size or modification time changed during the parse. Errors while
// examining the path before it is opened (other than "missing") pass as std::system_error. The
// file is closed before the call returns.
GGUFIndex parse_gguf(const std::filesystem::path& path, ParseOptions options = {});
// The same for a file already open (base::open_read_only), read through its descriptor alone, so
// that nothing put in its place since it was checked is read; `path` names it in messages and in
// the index. Throws as parse_gguf does once the file is open.
GGUFIndex parse_opened_gguf(base::ReadableFile file, const std::filesystem::path& path);

// Cuts the file of `index` into contiguous spans of at most `chunk_size` bytes that never cross a
// tensor boundary and cover the file exactly once. Throws std::invalid_argument when `chunk_size`
// is not positive, FormatError when the index's tensors overlap or run past the file.
std::vector<safetensors::FileSpan> aligned_spans(const GGUFIndex& index, std::int64_t chunk_size);

struct TensorHashOptions {
  std::uint64_t chunk_size = 8388608;  // the most bytes read and held at once
};

// SHA-256 (64 lower-case hex digits) of one tensor's data, read from the file in bounded blocks.
// Throws std::invalid_argument when `tensor` is not one of the index's records, IntegrityError
// when the file ends before the tensor does, FormatError (the operating-system error nested) when
// the file cannot be opened or read.
std::string tensor_sha256(const GGUFIndex& index, const GGUFTensor& tensor,
                          TensorHashOptions options = {});

// Checks a manifest file entry's "gguf" tensor index against the entry ("size", "chunks") and the
// manifest's chunk table; throws FormatError at the first fault. Reads no file.
void validate_tensor_index(const base::Json& index, const base::Json& entry,
                           const base::Json& chunks);

}  // namespace vellox::gguf
