// Manifests and envelopes for tests, fuzz seed makers and benchmarks: a manifest draft that
// computes its totals, and one consistent sample of every archive extension. Digests are made up
// (the digest of a text) unless a caller gives its own; extensions carry their contract digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/archive/activation_format.hpp"

namespace vellox::testing {

// SHA-256 of `text`, in lower-case hexadecimal.
std::string digest_of(std::string_view text);

// One tensor of a GGUF fixture.
struct GgufTensor {
  std::string name;
  std::uint32_t type;  // GGML type id
  std::uint64_t elements;
  base::Bytes data;  // its stored bytes
};

// A GGUF file of version 3 without metadata, its data aligned to 32 bytes with zero padding
// between tensors.
base::Bytes gguf_file(const std::vector<GgufTensor>& tensors);

// One metadata field of a GGUF model fixture: text, an unsigned 32-bit or 64-bit integer, a
// boolean, a 32-bit float, or an array of texts.
struct GgufField {
  std::string key;
  std::variant<std::string, std::uint32_t, std::uint64_t, bool, float, std::vector<std::string>>
      value;
};

// A GGUF file of version 3 with the given metadata fields in order, then the tensors as
// gguf_file writes them (one dimension each).
base::Bytes gguf_model_file(const std::vector<GgufField>& metadata,
                            const std::vector<GgufTensor>& tensors);

// A manifest under construction; totals are computed when it is built.
class ManifestDraft {
 public:
  explicit ManifestDraft(std::string kind, std::uint64_t chunk_size = 65536);

  void chunk(const std::string& digest, std::uint64_t raw_size, std::uint64_t stored_size,
             base::JsonObject record = {{"codec", "raw"}});
  // A file split into chunks of at most the chunk size, each with its own made-up digest. The
  // file's digest is `sha256`, or the digest of its path.
  base::Json& file(const std::string& path, std::uint64_t size, const std::string& sha256 = "");
  // A file of chunks already added.
  base::Json& file_from(const std::string& path, std::uint64_t size, base::JsonArray chunks,
                        const std::string& sha256 = "");
  void directory(const std::string& path);
  // The manifest, with the optional totals (delta and tensor counts) when `optional_totals`.
  base::Json build(bool optional_totals = true) const;

 private:
  std::string kind_;
  std::uint64_t chunk_size_;
  base::JsonArray entries_;
  base::JsonObject chunks_;
};

struct TotalsOptions {
  bool delta = true;    // "delta_chunks" and "delta_stored_bytes"
  bool tensors = true;  // "tensor_files" and "tensors"
};
// The "totals" object of a manifest holding `entries` and `chunks`.
base::JsonObject manifest_totals(const base::Json& entries, const base::Json& chunks,
                                 TotalsOptions options = {});

// An extension together with the archive entries it describes.
struct Envelope {
  base::Json extension;
  base::Json entries;
};

// A codec bundle whose three required resources are the files of a "codec" folder.
Envelope sample_codec_bundle();

// A single-file intramodel envelope: a GGUF source packed into a 4096-byte payload.
Envelope sample_zediduradi_envelope();

// A folder intramodel envelope (the MLX form, or the SafeTensors form) for a manifest holding the
// folder "model" with its payload and raw files.
base::Json sample_directory_envelope(bool safetensors);

// The digest of a folder envelope's source tree: directories as stored, files without storage.
std::string directory_tree_sha256(const base::Json& source);

// Two shards: "shards/a.bin" (128 bytes: blocks of 100 and 28) and "shards/b.bin" (64 bytes: one
// block); keys ascend in record order.
activation_format::BlockIndex sample_block_index();

}  // namespace vellox::testing
