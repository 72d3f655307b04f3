// The payload file's header and JSON index as the restore tool reads them: a strict reader of its
// own (the tool checks the service's writer independently) and the safety limits every later step
// relies on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zediduradi {

using Bytes = std::vector<std::uint8_t>;

// Every failure of the tool travels as one message to the error line.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& message);
// "I/O error: " with the system's text and error number.
std::string io_message(std::error_code code);
[[noreturn]] void fail_io(std::error_code code);
[[noreturn]] void fail_short_read();

inline constexpr std::uint64_t RECORD_LIMIT = 16'777'216;
inline constexpr std::uint64_t INDEX_LIMIT = 268'435'456;
inline constexpr std::uint64_t MAX_RECORDS = 2'000'000;
inline constexpr std::uint64_t MAX_SOURCE_BYTES = 17'592'186'044'416;
inline constexpr std::uint64_t U64_MAX = ~std::uint64_t{0};

// Sums and products that size buffers fail with the name followed by " overflows".
std::uint64_t add_extent(std::uint64_t start, std::uint64_t length, std::string_view name);
std::uint64_t mul_extent(std::uint64_t a, std::uint64_t b, std::string_view name);

using Codebook = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

enum DetailInt : std::size_t {
  ALPHABET,
  ANCHOR_ALPHABET,
  ANCHOR_BYTES,
  ANCHOR_SIGN_BYTES,
  ANCHORS_PER_BLOCK,
  ANCHORS_PER_GROUP,
  AUXILIARY_BYTES,
  AUXILIARY_RAW_BYTES,
  AUXILIARY_WIDTH,
  BLOCK_BYTES,
  BLOCKS,
  ELEMENT_SIZE,
  ELEMENTS,
  EXPONENT_BYTES,
  RESIDUAL_BITS,
  RESIDUAL_RAW_BYTES,
  SOURCE_OFFSET,
  SYMBOLS,
  DETAIL_INT_COUNT
};
inline constexpr std::array<std::string_view, DETAIL_INT_COUNT> DETAIL_INT_NAMES{
    "alphabet",
    "anchor_alphabet",
    "anchor_bytes",
    "anchor_sign_bytes",
    "anchors_per_block",
    "anchors_per_group",
    "auxiliary_bytes",
    "auxiliary_raw_bytes",
    "auxiliary_width",
    "block_bytes",
    "blocks",
    "element_size",
    "elements",
    "exponent_bytes",
    "residual_bits",
    "residual_raw_bytes",
    "source_offset",
    "symbols"};

enum AuxInt : std::size_t {
  BASE_BYTES,
  BASE_RAW_BYTES,
  BASE_WIDTH,
  AUX_BLOCKS,
  POSITION_ALPHABET,
  POSITION_BYTES,
  POSITIONS,
  RESIDUAL_ALPHABET,
  RESIDUAL_SYMBOLS,
  AUX_INT_COUNT
};
inline constexpr std::array<std::string_view, AUX_INT_COUNT> AUX_INT_NAMES{
    "base_bytes",     "base_raw_bytes", "base_width",        "blocks",          "position_alphabet",
    "position_bytes", "positions",      "residual_alphabet", "residual_symbols"};

struct AuxiliaryDetails {
  std::array<std::optional<std::uint64_t>, AUX_INT_COUNT> ints{};
  std::optional<std::string> base_codec;
  std::optional<std::string> dtype;
  Codebook position_codebook;
  Codebook residual_codebook;
};

struct Details {
  std::array<std::optional<std::uint64_t>, DETAIL_INT_COUNT> ints{};
  std::optional<std::string> auxiliary_codec;
  std::optional<std::string> residual_codec;
  std::optional<AuxiliaryDetails> auxiliary_details;
  Codebook anchor_codebook;
  Codebook anchor_sign_codebook;
  Codebook codebook;
};

struct Record {
  std::optional<std::string> tensor;
  std::string dtype;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_size = 0;
  std::string codec;
  std::string sha256;
  Details details;
};

struct Source {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string container;
};

struct Manifest {
  std::string format;
  std::uint64_t version = 0;
  std::uint64_t block_size = 0;
  std::uint64_t zstd_level = 0;
  Source source;
  std::vector<Record> records;
};

struct ZediduradiIndex {
  Manifest manifest;
  std::uint64_t payload_base = 0;
};

// Parses the index text strictly; faults read "JSON error: " with the fault and its position.
Manifest parse_manifest(std::string_view text);
// Reads header and index from `fd` (at its start) and checks every limit against `archive_size`.
ZediduradiIndex read_zediduradi_index(int fd, std::uint64_t archive_size);

// Reads exactly `length` bytes at `offset`; a short read is "failed to fill whole buffer".
Bytes read_exact_at(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace zediduradi
