// The intramodel codec: one GGUF or SafeTensors model file packed into a single payload file of
// per-block records (each the cheapest of several lossless codings), and restored byte for byte
// with per-record and whole-file SHA-256 checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.hpp"
#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {

// ---- The payload file ----

inline constexpr std::string_view MAGIC = "VXINTRA1";
inline constexpr std::size_t HEADER_SIZE = 16;  // magic, then the index length (u64 LE)
inline constexpr std::uint64_t MAX_INDEX_SIZE = 268435456;
inline constexpr std::uint64_t MAX_RECORDS = 2000000;
inline constexpr std::string_view EXPERIMENT_FORMAT = "vellox-intramodel-experiment";
inline constexpr std::int64_t EXPERIMENT_VERSION = 1;
inline constexpr std::uint64_t DEFAULT_BLOCK_SIZE = 3145728;
inline constexpr std::uint64_t MIN_BLOCK_SIZE = 65536;
inline constexpr std::uint64_t MAX_BLOCK_SIZE = 16777216;
inline constexpr int DEFAULT_ZSTD_LEVEL = 9;
// max(1, min(4, processors)), fixed when the program starts.
extern const std::size_t ENCODING_WORKERS;
extern const std::size_t ENCODING_BLOCKS_IN_FLIGHT;  // twice the workers

// ---- File helpers ----

// The one JSON form of the index, its records and candidate details: keys sorted at every level,
// no white space, everything outside printable ASCII escaped, no trailing newline.
std::string compact_json_bytes(const base::Json& value);

// "~" expanded, made absolute against the current directory and normalised as text ("." and empty
// components dropped, ".." removing the one before it); links are not resolved.
std::filesystem::path as_path(const std::filesystem::path& value);

// Moves `temporary` onto `destination` (one rename) when `overwrite`; otherwise hard-links it as
// `destination`, which refuses an existing name with VelloxError "zediduradi destination appeared
// during publication: <destination>" (the link error nested, `temporary` left in place), and then
// removes the name `temporary`.
void publish_file(const std::filesystem::path& temporary, const std::filesystem::path& destination,
                  bool overwrite);

// Lowercase hexadecimal SHA-256 of a byte string.
std::string bytes_sha256(ByteView value);

namespace detail {
// Lowercase hexadecimal SHA-256 of a file, read in 8 MiB blocks.
std::string sha256(const std::filesystem::path& path);

// The encoded manifest template (records an empty array) cut around its records marker: the
// index is prefix + the records joined by "," + suffix.
struct IndexFrame {
  std::string prefix;
  std::string suffix;
};
IndexFrame split_manifest_template(const base::Json& manifest_template);
}  // namespace detail

// ---- Records ----

// One way of storing one block.
struct Candidate {
  std::string codec;
  Bytes payload;
  base::Json details = base::Json::object();
  std::uint64_t decision_bytes = 0;  // payload length + compact JSON length of details
};

// Builds every candidate that applies to `dtype`, in full, and returns the one with the smallest
// (decision bytes, codec name). Errors of the transforms and of zstd pass through unchanged.
Candidate encode_zediduradi_record(ByteView raw, std::string_view dtype,
                                   const ZstdCompressor& compressor);
namespace detail {
// Every candidate of the block in list order, each with its decision bytes.
std::vector<Candidate> record_candidates(ByteView raw, std::string_view dtype,
                                         const ZstdCompressor& compressor);
}  // namespace detail

// The same with a compressor of its own at `zstd_level`: the unit of work of the pack pool.
Candidate encode_zediduradi_record_task(ByteView raw, std::string_view dtype, int zstd_level);

// The restored bytes of one stored record (the payload exactly "payload_size" bytes long). Throws
// FormatError "unsupported intramodel codec: '<name>'" for a codec it does not know and
// std::out_of_range for a record without "codec"; checks neither size nor digest. With `mark`,
// the float-field records that join as they decode hand their bytes to it as they go (any other
// record leaves it unused).
Bytes decode_zediduradi_record(ByteView payload, const base::Json& record,
                               const ZstdDecompressor& decompressor, OutputMark* mark = nullptr);
// decode_zediduradi_record of several records at once (records[i] stored in payloads[i]), their
// entropy streams decoded side by side: outcome i holds what decode_zediduradi_record returns or
// throws for record i. The records are kept alive by the caller. With `outputs`, the restored
// bytes of BF16 grouped records are taken from it (the caller gives written ones back).
std::vector<DecodeOutcome> decode_zediduradi_records(std::span<const ByteView> payloads,
                                                     std::span<const base::Json* const> records,
                                                     const ZstdDecompressor& decompressor,
                                                     SpareBytes* outputs = nullptr);

// ---- Pack ----

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
using Cancel = std::function<void()>;

struct PackOptions {
  std::uint64_t block_size = DEFAULT_BLOCK_SIZE;  // 65536 to MAX_BLOCK_SIZE
  int zstd_level = DEFAULT_ZSTD_LEVEL;            // 1 to 22
  bool overwrite = false;
  Progress progress = {};
  Cancel cancel = {};
};

struct PackResult {
  std::string archive;
  std::uint64_t archive_bytes = 0;
  std::string archive_sha256;
  std::map<std::string, std::uint64_t> codec_counts;
  std::map<std::string, std::uint64_t> codec_raw_bytes;
  std::map<std::string, std::uint64_t> codec_stored_bytes;
  std::uint64_t encoding_workers = 0;
  std::uint64_t index_bytes = 0;
  double pack_seconds = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t raw_bytes = 0;
  double saving_fraction = 0;
  std::string source_sha256;
};

// Packs the model file `source` into the payload file `destination`, published atomically. Throws
// VelloxError for refused arguments and limits, FormatError/IntegrityError for a source that is
// malformed or changes while read; errors of the encoder, callbacks and file system pass through.
// On failure the destination is as it was and no temporary is left.
PackResult pack_archive(const std::filesystem::path& source,
                        const std::filesystem::path& destination, PackOptions options = {});

// The result as one JSON object, each field under its own name (counts as objects of their
// codecs): what the pack child reports and what the envelope packers read.
base::Json pack_result_json(const PackResult& result);

// ---- Restore ----

struct IndexRead {
  base::Json manifest;
  std::uint64_t payload_start = 0;
};

// Reads the header and index at the start of `handle` and checks the record table against
// `archive_size`; throws FormatError with the reader's messages. Reads no payload.
IndexRead read_zediduradi_index(const base::ByteSource& handle, std::uint64_t archive_size);

struct RestoreOptions {
  bool overwrite = false;
  Progress progress = {};
  Cancel cancel = {};  // called before each record
};

struct RestoreResult {
  std::string archive;
  std::string destination;
  double restore_seconds = 0;
  std::uint64_t restored_bytes = 0;
  std::string sha256;
  bool verified = true;
};

// Stored and restored bytes of the records a restore decodes ahead of its writer (one record more
// at most, however large).
inline constexpr std::uint64_t RESTORE_WINDOW_BYTES = 134217728;

// Rebuilds the source of the payload file `archive` at `destination`, checking every record and
// the whole file before publishing it. On failure the destination is as it was and the temporary
// this call created is gone. Stored records are decoded on the process's worker pool
// (runtime_restore::worker_count() threads, the caller's among them) within RESTORE_WINDOW_BYTES
// besides the index; one thread at a time writes them into the temporary in record order (beside
// workers a large record's bytes as its decode makes them final, before its checks) and syncs the
// file after the last; the caller's thread digests them in order as they are produced and makes
// every progress and cancel call. Results, errors and calls are those of decoding the records one
// after another on the caller's thread.
RestoreResult restore_archive(const std::filesystem::path& archive,
                              const std::filesystem::path& destination,
                              RestoreOptions options = {});

}  // namespace vellox::zediduradi_codec
