// The private GGUF source-closure reader: rebuilds an exact GGUF file, or the bytes of one of its
// tensors, from an authoritative BF16 SafeTensors source and a closure archive (a ZIP of stored
// members: the closure manifest and zlib payloads holding what the source cannot predict).
//
// Disabled unless the caller's policy enables it; reads and writes only under the roots the policy
// approves, refuses symbolic links on every path it trusts, proves by fingerprint and SHA-256 that
// its inputs are the ones it validated, streams in bounded pieces, publishes without ever
// replacing a file, and answers every restore with a sealed receipt. Everything runs on the
// caller's thread.
//
// Errors: errors::VelloxError itself for refused paths, unsafe inputs, a disabled reader and
// refused destinations; FormatError for malformed or unsupported documents and archives;
// IntegrityError for inputs that changed and data that fails a digest, length or layout check.
// Operating-system failures pass as std::system_error.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/safetensors.hpp"

namespace vellox::gguf_source_closure {

inline constexpr std::string_view FORMAT = "vellox-gguf-source-closure";
inline constexpr std::int64_t VERSION = 1;
inline constexpr std::string_view MANIFEST = "GGUF_SOURCE_CLOSURE.json";
inline constexpr std::string_view RECEIPT_FORMAT = "vellox-gguf-source-closure-receipt";
inline constexpr std::int64_t RECEIPT_VERSION = 1;
inline constexpr std::string_view GENERATOR_ID = "vellox.gguf.bf16-tensor-generator";
inline constexpr std::int64_t GENERATOR_VERSION = 1;
inline constexpr std::string_view COMPRESSION = "zlib-stream-v1";

// The manifest's "access" member must equal this object:
// {"full_restore": "streaming-sequential", "predictor_materialization": false,
//  "tensor_restore": "zip-member-random-access"}. A new object on every call.
base::Json access_contract();

inline constexpr std::string_view CODEC_INDEPENDENT = "independent-zlib-v1";
inline constexpr std::string_view CODEC_F32_EXACT = "bf16-f32-widen-v1";
inline constexpr std::string_view CODEC_F32_XOR = "bf16-f32-widen-xor-v1";
inline constexpr std::string_view CODEC_Q8 = "bf16-q8_0-scale-xor-code-sub-v1";
inline constexpr std::array<std::string_view, 4> SUPPORTED_CODECS = {
    CODEC_INDEPENDENT, CODEC_F32_EXACT, CODEC_F32_XOR, CODEC_Q8};

// Whole-text patterns of the values the checks accept.
inline constexpr std::string_view DIGEST = "[0-9a-f]{64}";
inline constexpr std::string_view IDENTIFIER = "[A-Za-z0-9][A-Za-z0-9_.:+-]{0,127}";
inline constexpr std::string_view PAYLOAD_NAME = "payloads/[0-9a-f]{64}\\.zlib";

inline constexpr std::int64_t IO_CHUNK = 1048576;
inline constexpr std::int64_t Q8_BLOCK_ELEMENTS = 32;
inline constexpr std::int64_t Q8_BLOCK_BYTES = 34;

inline constexpr std::int64_t HARD_MAX_ARCHIVE_BYTES = std::int64_t{1} << 44;
inline constexpr std::int64_t HARD_MAX_SOURCE_BYTES = std::int64_t{1} << 44;
inline constexpr std::int64_t HARD_MAX_TARGET_BYTES = std::int64_t{1} << 44;
inline constexpr std::int64_t HARD_MAX_MANIFEST_BYTES = std::int64_t{1} << 26;
inline constexpr std::int64_t HARD_MAX_RECORDS = 1000000;
inline constexpr std::int64_t HARD_MAX_PAYLOAD_STORED_BYTES = std::int64_t{1} << 36;
inline constexpr std::int64_t HARD_MAX_PAYLOAD_RAW_BYTES = std::int64_t{1} << 42;
inline constexpr std::int64_t HARD_MAX_STREAM_CHUNK_BYTES = std::int64_t{1} << 26;

// The limits of every step the reader takes: a frozen record that may only tighten the ceilings.
class GGUFSourceClosureLimits {
 public:
  struct Fields {
    std::int64_t max_archive_bytes = HARD_MAX_ARCHIVE_BYTES;
    std::int64_t max_source_bytes = HARD_MAX_SOURCE_BYTES;
    std::int64_t max_target_bytes = HARD_MAX_TARGET_BYTES;
    std::int64_t max_manifest_bytes = HARD_MAX_MANIFEST_BYTES;
    std::int64_t max_records = HARD_MAX_RECORDS;
    std::int64_t max_payload_stored_bytes = HARD_MAX_PAYLOAD_STORED_BYTES;
    std::int64_t max_payload_raw_bytes = HARD_MAX_PAYLOAD_RAW_BYTES;
    std::int64_t stream_chunk_bytes = IO_CHUNK;
  };

  GGUFSourceClosureLimits() : GGUFSourceClosureLimits(Fields{}) {}
  // Every field must be above 0 (checked over all fields first: std::invalid_argument "GGUF
  // source-closure limits must be positive integers"), then none above its ceiling
  // (std::invalid_argument "GGUF source-closure limits may only tighten hard ceilings").
  explicit GGUFSourceClosureLimits(const Fields& fields);

  std::uint64_t max_archive_bytes() const noexcept { return u(fields_.max_archive_bytes); }
  std::uint64_t max_source_bytes() const noexcept { return u(fields_.max_source_bytes); }
  std::uint64_t max_target_bytes() const noexcept { return u(fields_.max_target_bytes); }
  std::uint64_t max_manifest_bytes() const noexcept { return u(fields_.max_manifest_bytes); }
  std::uint64_t max_records() const noexcept { return u(fields_.max_records); }
  std::uint64_t max_payload_stored_bytes() const noexcept {
    return u(fields_.max_payload_stored_bytes);
  }
  std::uint64_t max_payload_raw_bytes() const noexcept { return u(fields_.max_payload_raw_bytes); }
  std::uint64_t stream_chunk_bytes() const noexcept { return u(fields_.stream_chunk_bytes); }
  const Fields& fields() const noexcept { return fields_; }

  friend bool operator==(const GGUFSourceClosureLimits& a, const GGUFSourceClosureLimits& b) {
    const Fields& x = a.fields_;
    const Fields& y = b.fields_;
    return x.max_archive_bytes == y.max_archive_bytes && x.max_source_bytes == y.max_source_bytes &&
           x.max_target_bytes == y.max_target_bytes &&
           x.max_manifest_bytes == y.max_manifest_bytes && x.max_records == y.max_records &&
           x.max_payload_stored_bytes == y.max_payload_stored_bytes &&
           x.max_payload_raw_bytes == y.max_payload_raw_bytes &&
           x.stream_chunk_bytes == y.stream_chunk_bytes;
  }

 private:
  static std::uint64_t u(std::int64_t value) noexcept { return static_cast<std::uint64_t>(value); }
  Fields fields_;
};

// What the caller allows. With every default the reader is disabled and approves no root.
struct GGUFSourceClosurePolicy {
  bool enabled = false;
  std::vector<std::filesystem::path> archive_roots;
  std::vector<std::filesystem::path> source_roots;
  std::vector<std::filesystem::path> output_roots;
  GGUFSourceClosureLimits limits;
};

// The identity of one opened input file, from the status of its descriptor.
struct InputFingerprint {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const InputFingerprint&, const InputFingerprint&) = default;
};

struct RestoreOptions {
  // Called with (bytes done, bytes in total): first with 0, then after every chunk written.
  std::function<void(std::uint64_t, std::uint64_t)> progress = {};
  // Called before every chunk; what it throws stops the restore and reaches the caller unchanged
  // after the temporary file is removed.
  std::function<void()> cancel = {};
};

// An opened closure: validated values only, no open file. Each restore opens the inputs anew and
// proves them unchanged before it writes a byte.
class GGUFSourceClosureReader {
 public:
  // Checks the policy, confines both paths, hashes both files, reads the ZIP structure, validates
  // the manifest, binds the source to it and indexes its tensors. Without a policy the default
  // (disabled) one is used. Nothing is left open and nothing is written.
  static GGUFSourceClosureReader open(const std::filesystem::path& archive,
                                      const std::filesystem::path& source,
                                      const std::optional<GGUFSourceClosurePolicy>& policy = {});

  // A description of the closure built from the validated values; touches no file.
  base::Json inspect() const;

  // Rebuilds the whole GGUF file at `output` (inside an output root, not existing yet) through a
  // private temporary beside it, verified tensor by tensor and whole, parsed as GGUF, then
  // published without replacing anything. Returns the sealed receipt.
  base::Json restore(const std::filesystem::path& output, const RestoreOptions& options = {}) const;
  // The bytes of the tensor `name` alone, in the target's encoding, published the same way.
  base::Json restore_tensor(std::string_view name, const std::filesystem::path& output,
                            const RestoreOptions& options = {}) const;
  // Verifies `receipt`, requires that it names these inputs, restores again into `output` and
  // requires the new receipt to equal it. Returns the new receipt.
  base::Json replay_receipt(const base::Json& receipt, const std::filesystem::path& output) const;

  const std::filesystem::path& archive_path() const noexcept { return archive_path_; }
  const std::filesystem::path& source_path() const noexcept { return source_path_; }
  const GGUFSourceClosurePolicy& policy() const noexcept { return policy_; }
  const base::Json& manifest() const noexcept { return manifest_; }
  const std::string& archive_sha256() const noexcept { return archive_sha256_; }
  const InputFingerprint& archive_fingerprint() const noexcept { return archive_fingerprint_; }
  const InputFingerprint& source_fingerprint() const noexcept { return source_fingerprint_; }
  const std::map<std::string, safetensors::TensorDescriptor>& source_index() const noexcept {
    return source_index_;
  }
  // The manifest's records by tensor name.
  const std::map<std::string, const base::Json*>& records() const noexcept { return records_; }

  GGUFSourceClosureReader(const GGUFSourceClosureReader& other);
  GGUFSourceClosureReader(GGUFSourceClosureReader&& other) noexcept;
  GGUFSourceClosureReader& operator=(const GGUFSourceClosureReader&) = delete;
  GGUFSourceClosureReader& operator=(GGUFSourceClosureReader&&) = delete;

 private:
  GGUFSourceClosureReader(std::filesystem::path archive_path, std::filesystem::path source_path,
                          GGUFSourceClosurePolicy policy, base::Json manifest,
                          std::string archive_sha256, InputFingerprint archive_fingerprint,
                          InputFingerprint source_fingerprint,
                          std::map<std::string, safetensors::TensorDescriptor> source_index);
  void index_records();

  std::filesystem::path archive_path_;
  std::filesystem::path source_path_;
  GGUFSourceClosurePolicy policy_;
  base::Json manifest_;
  std::string archive_sha256_;
  InputFingerprint archive_fingerprint_;
  InputFingerprint source_fingerprint_;
  std::map<std::string, safetensors::TensorDescriptor> source_index_;
  std::map<std::string, const base::Json*> records_;  // into manifest_
};

// Checks a restore receipt handed back by a caller: its members, kind, digests, target and seal.
// Returns `receipt` itself; throws FormatError or IntegrityError.
const base::Json& verify_gguf_source_closure_receipt(const base::Json& receipt);

}  // namespace vellox::gguf_source_closure
