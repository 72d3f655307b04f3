// What only the source-closure reader's own files, tests, fuzz target and benchmark share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/models/gguf_source_closure/gguf_source_closure.hpp"

namespace vellox::gguf_source_closure::detail {

// ---- Strict value checks
// -------------------------------------------------------------------------- Each returns its value
// once it passes and throws errors::FormatError with a message that begins with `label` otherwise.

// A JSON integer (never a boolean or a number with a fraction or exponent) in [minimum, maximum].
const base::Json& integer(const base::Json* value, std::string_view label, std::uint64_t maximum,
                          std::uint64_t minimum = 0);
// The same, giving the value.
std::uint64_t integer_value(const base::Json* value, std::string_view label, std::uint64_t maximum,
                            std::uint64_t minimum = 0);
const base::Json& digest(const base::Json* value, std::string_view label);
const base::Json& identifier(const base::Json* value, std::string_view label);
const base::Json& exact_keys(const base::Json* value, std::initializer_list<std::string_view> keys,
                             std::string_view label);
// The manifest text parsed as one JSON value, integers exact, a repeated key in any object
// refused with FormatError "GGUF source closure manifest repeats key <quoted key>" (the innermost
// object first); text that is not UTF-8 JSON fails with FormatError "GGUF source closure manifest
// is not valid UTF-8 JSON", the parser's error nested.
base::Json parse_manifest_text(std::string_view text);

bool is_digest_text(std::string_view text) noexcept;
bool is_payload_name(std::string_view text) noexcept;

// ---- Manifest
// -------------------------------------------------------------------------------------

// Member name (as text) to its central directory record.
using MemberDirectory = std::unordered_map<std::string, const base::ZipEntry*>;
using PayloadIdentity = std::tuple<std::uint64_t, std::string, std::uint64_t, std::string>;
using DeclaredMap = std::unordered_map<std::string, PayloadIdentity>;

const base::Json& validate_payload(const base::Json* value, std::string_view label,
                                   const GGUFSourceClosureLimits& limits,
                                   const MemberDirectory& members, DeclaredMap& declared);
const base::Json& validate_source_contract(const base::Json* value, std::string_view label,
                                           const GGUFSourceClosureLimits& limits);
std::string manifest_digest(const base::Json& manifest);
std::string generator_binding_digest(const base::Json& binding);
// Returns `manifest` once it holds every guarantee the restores rely on.
const base::Json& validate_source_closure_manifest(const base::Json& manifest,
                                                   const GGUFSourceClosureLimits& limits,
                                                   const MemberDirectory& members);

// ---- Receipts
// -------------------------------------------------------------------------------------

base::Json seal_receipt(const base::Json& body);

// ---- Guarded inputs
// -------------------------------------------------------------------------------

InputFingerprint fingerprint(const base::FileStatus& status) noexcept;
// The lexical absolute form of `path` once it lies under one of `roots` (resolved) with no link
// on its way; errors::VelloxError messages begin with `label`.
std::filesystem::path approved_path(const std::filesystem::path& path,
                                    const std::vector<std::filesystem::path>& roots,
                                    std::string_view label);
struct InputHandle {
  base::UniqueFd fd;
  InputFingerprint fingerprint;
};
// Opened read-only, non-blocking (a named pipe cannot stall it) and without following a final
// link, then required to be a regular file.
InputHandle open_private_input(const std::filesystem::path& path);
void require_unchanged(const std::filesystem::path& path, const InputFingerprint& expected);
// SHA-256 of the whole file from its first byte; the offset is left at 0.
std::string handle_sha256(int fd, std::size_t chunk_size);

// ---- Derivation codecs
// ----------------------------------------------------------------------------

base::Bytes bf16_to_f32(base::ByteView raw);
base::Bytes predict_q8_0_scales(base::ByteView raw);
base::Bytes predict_q8_0_codes(base::ByteView raw, base::ByteView target_scales);
base::Bytes xor_bytes(base::ByteView left, base::ByteView right);
base::Bytes add_mod_256(base::ByteView left, base::ByteView right);
// IEEE binary16 from binary32, rounded to nearest, ties to even; and back (exact).
std::uint16_t float_to_half(float value) noexcept;
float half_to_float(std::uint16_t bits) noexcept;

// ---- Streams
// --------------------------------------------------------------------------------------

// The closure archive opened for member reads: a ZIP reader over the archive's descriptor and its
// members by name.
struct Package {
  std::unique_ptr<base::ZipReader> zip;
  MemberDirectory members;
};
// A ZIP reader over `fd` (borrowed: it must stay open while the package is used).
Package open_package(int fd);

// One payload member inflated and checked against its descriptor as it streams.
class PayloadReader {
 public:
  PayloadReader(const Package& package, const base::Json& payload, std::size_t chunk_size);
  base::Bytes read_exact(std::int64_t length);
  void finish();
  void close() noexcept { member_.reset(); }
  std::uint64_t raw_bytes() const noexcept { return raw_bytes_; }
  std::size_t chunk_size() const noexcept { return chunk_size_; }

 private:
  base::Bytes compressed();
  void pump();
  void verify_end();
  base::Bytes read_member(std::size_t limit);

  std::uint64_t stored_bytes_;
  std::string stored_sha256_;
  std::uint64_t raw_bytes_;
  std::string raw_sha256_;
  std::size_t chunk_size_;
  std::optional<base::ZipMemberReader> member_;
  base::ZlibStreamDecompressor decoder_;
  base::Bytes buffer_;
  std::size_t buffer_start_ = 0;
  base::Bytes pending_;
  base::Bytes output_;
  base::Sha256 stored_digest_;
  base::Sha256 raw_digest_;
  std::uint64_t stored_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t consumed_ = 0;
  bool verified_ = false;
};

// One BF16 tensor of the source, read within its extent and checked against its contract.
class SourceTensorReader {
 public:
  SourceTensorReader(safetensors::TensorDescriptor descriptor, std::string sha256, int fd)
      : descriptor_(std::move(descriptor)), sha256_(std::move(sha256)), fd_(fd) {}
  base::Bytes read_exact(std::int64_t length);
  void finish();
  const safetensors::TensorDescriptor& descriptor() const noexcept { return descriptor_; }

 private:
  safetensors::TensorDescriptor descriptor_;
  std::string sha256_;
  int fd_;
  std::uint64_t position_ = 0;
  base::Sha256 digest_;
};

// A lazy, pull-driven sequence of chunks: nothing opens before the first pull; the end checks run
// on the pull after the last chunk, which returns nullopt. Dropping it early closes its readers
// and runs no check.
class ChunkSequence {
 public:
  virtual ~ChunkSequence() = default;
  virtual std::optional<base::Bytes> next() = 0;
};

std::unique_ptr<ChunkSequence> payload_chunks(const Package& package, const base::Json& payload,
                                              std::size_t chunk_size);
std::unique_ptr<ChunkSequence> record_chunks(
    const Package& package, int source_fd, const base::Json& record,
    const std::map<std::string, safetensors::TensorDescriptor>& source_index,
    std::size_t chunk_size);

}  // namespace vellox::gguf_source_closure::detail
