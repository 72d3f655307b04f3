// The private intramodel stream: one SafeTensors file stored as a 16-byte header, a canonical
// JSON manifest of its own form (every non-ASCII character escaped, no newline) and a run of
// per-block record payloads, each coded raw, with zstd, or with a byte-shuffle, bit-plane, nibble
// or float-field transform over zstd and ANS.
//
// The manifest reader checks the header, the manifest's canonical bytes and every record before a
// payload byte is read; the record decoder turns one payload back into its block; the restore
// writes the blocks in order, each verified by size and SHA-256 before it is written, and the
// whole file by SHA-256 after it is synchronised.
//
// None of these test whether the policy is enabled: their caller has passed the gate
// (private_mlx_policy::require_private_policy). Only its limits act here.
//
// Errors: errors::FormatError for malformed or unsupported input, errors::IntegrityError for data
// that fails a size, digest or consistency check, errors::VelloxError for an existing destination.
// Every message begins "private intramodel ". Failures of reads, writes and syncs pass through.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/models/private_mlx_policy/private_mlx_policy.hpp"

namespace vellox::private_zediduradi_reader {

inline constexpr std::string_view MAGIC = "VXINTRA1";
inline constexpr std::uint64_t HEADER_BYTES = 16;  // the magic, then the manifest length (u64 LE)
inline constexpr std::string_view FORMAT = "vellox-intramodel-experiment";
inline constexpr std::int64_t VERSION = 1;
inline constexpr std::int64_t MIN_BLOCK_BYTES = 65536;
inline constexpr std::int64_t MAX_BLOCK_BYTES = 16777216;
inline constexpr std::int64_t MAX_RECORDS = 2000000;
inline constexpr std::int64_t MAX_OFFSET = std::int64_t{1} << 44;
inline constexpr std::uint64_t MAX_ZSTD_WINDOW_BYTES = 67108864;
inline constexpr std::array<std::string_view, 6> SUPPORTED_CODECS = {
    "raw", "zstd", "bitplane-zstd", "byte-shuffle-zstd", "nibble-ans-v1", "float-field-ans-v1"};

struct ManifestRead {
  base::Json manifest;  // the validated manifest, unchanged
  std::uint64_t payload_start = 0;
};

// Reads the header and manifest at the start of `source` (read by positioned reads; its offset is
// not used) and validates them against `archive_size` and the policy's manifest, memory and output
// limits. On return every record has passed its checks, the records are contiguous in the
// restored file and in the payload area, their sizes add up to the source's "bytes", and the
// payload area ends exactly at `archive_size`. Reads no payload byte.
ManifestRead read_private_zediduradi_manifest(
    int source, std::uint64_t archive_size, const private_mlx_policy::PrivateMlxReadPolicy& policy);

// The restored bytes of one record of a validated manifest, from its `payload_size` payload bytes.
// A zstd failure leaves as base::CompressionError, untranslated (the restore reports it); the
// size of a raw or zstd-coded result is the caller's to check.
base::Bytes decode_private_record(base::ByteView payload, const base::Json& record);

// Rebuilds the stream's file at `destination`, which must not exist (not even as a dangling link),
// and returns {"bytes", "sha256", "verified": true}. Runs on the caller's thread and holds one
// record at a time. After a failure from the creation of the file on, the file stays behind
// (closed) with the verified records before the failing one: removing it is the caller's task.
base::Json restore_private_zediduradi_stream(
    int source, std::uint64_t archive_size, const std::filesystem::path& destination,
    const private_mlx_policy::PrivateMlxReadPolicy& policy);

// The manifest's canonical bytes: keys sorted by code point, no white space, every character
// outside U+0020..U+007E escaped in lower-case \u form (surrogate pairs beyond the BMP), no
// trailing newline.
std::string canonical_bytes(const base::Json& value);
// Lower-case hexadecimal SHA-256.
std::string sha256_hex(base::ByteView bytes);
// True only for text of exactly 64 characters from "0123456789abcdef".
bool is_sha256_hex(const base::Json& value);

// The checks and transforms the reader and the decoder are made of, each with its own messages.
namespace detail {

// `value` when it is a JSON integer (not true or false) from `minimum` to `maximum`; otherwise
// "private intramodel <label> must be an integer" or "... exceeds its permitted range" (integers
// of any size compared exactly).
std::int64_t integer(const base::Json* value, std::string_view label, std::int64_t minimum,
                     std::int64_t maximum);
// `value` as an object whose keys are exactly `expected`; otherwise "private intramodel <label>
// has an unsupported schema".
const base::JsonObject& exact_keys(const base::Json* value,
                                   std::initializer_list<std::string_view> expected,
                                   std::string_view label);
// One record's checks at the running cursors (the sums of the earlier records' sizes and payload
// sizes).
void validate_record(const base::Json& record, std::int64_t cursor, std::int64_t payload_cursor,
                     std::int64_t block_size);

// The weights of a sparse codebook (the raw counts as binary32, alphabet entries) once it is
// sound for a stream of `symbols` symbols.
std::vector<float> codebook_weights(const base::Json& sparse, std::int64_t alphabet,
                                    std::int64_t symbols);
// Exactly `count` symbols (each below `alphabet`, at most 256) of an ANS stream.
base::Bytes ans_decode(base::ByteView compressed, const base::Json& sparse, std::int64_t alphabet,
                       std::int64_t count);
// `count` codes of `bits` bits from an LSB-first bit stream of exactly their packed length.
std::vector<std::uint32_t> unpack_codes(base::ByteView raw, int bits, std::uint64_t count);
// Exponent symbols and residuals joined into "BF16", "F16" or "F32" words, little-endian.
base::Bytes join_float_field(base::ByteView exponent, base::ByteView residual,
                             std::string_view dtype);
// The inverse byte shuffle: restored byte i*E+k is raw[k*n+i].
base::Bytes unshuffle_bytes(base::ByteView raw, std::int64_t element_size);
// Low nibbles raw[0, N) and high nibbles raw[N, 2N) joined into N bytes.
base::Bytes join_nibbles(base::ByteView raw, std::uint64_t block_size);
// The inverse bit-plane transform: bit p of byte i is stream bit p*L+i.
base::Bytes join_bitplanes(base::ByteView raw);
// Residual bytes grouped by exponent value put back in element order.
base::Bytes expand_grouped_residual(base::ByteView raw, base::ByteView symbols,
                                    std::int64_t alphabet);

}  // namespace detail

}  // namespace vellox::private_zediduradi_reader
