// Builds archive containers for tests: chunks under any codec (delta chunks against a base
// included), file and directory entries, and a manifest with consistent totals that
// format::read_manifest accepts. Corrupt variants come from editing the manifest or the members
// before writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace vellox::testing {

// The writer's direction of every delta transform, the ZigZag ones (which only tests write)
// included: the payload that decode_delta(transform, payload, base) turns back into `target`.
// Throws std::invalid_argument for an unknown transform or operands that do not fit.
base::Bytes encode_delta(std::string_view transform, base::ByteView target, base::ByteView base);

// Encodes raw bytes under "raw", "zlib" (level 6), "zstd" (level 3, content size declared) or
// "lzma" (an .xz stream, preset 6).
base::Bytes encode_payload(std::string_view codec, base::ByteView raw);

// How one chunk is stored.
struct ChunkEncoding {
  std::string codec = "raw";  // "raw", "zlib", "zstd", "lzma" or "delta"
  // Delta chunks only: the digest of a chunk added earlier, the payload codec and the transform.
  std::string base{};
  std::string delta_codec = "raw";
  std::string delta_transform = "xor";
};

// Changes applied while writing, for containers that break the rules.
struct ArchiveWriteOptions {
  std::optional<base::Json> manifest{};          // written instead of the built manifest
  std::map<std::string, base::Bytes> replace{};  // member name -> bytes; the manifest is untouched
  std::set<std::string> omit{};                  // members left out
  std::vector<std::pair<std::string, base::Bytes>> extra{};  // appended last; duplicates allowed
};

class ArchiveBuilder {
 public:
  struct Options {
    std::string kind = "generic";
    std::string profile = "balanced";
    std::uint64_t chunk_size = 65536;  // the manifest's chunk size
    std::uint64_t piece_size = 0;      // bytes per chunk when add_file splits; 0: chunk_size
  };
  using EncodingChoice = std::function<ChunkEncoding(std::size_t index, base::ByteView piece)>;

  explicit ArchiveBuilder(Options options);
  ArchiveBuilder();

  // Stores one chunk and returns its digest. A chunk already present keeps its first encoding.
  // Throws std::invalid_argument for a delta whose base was not added.
  std::string add_chunk(base::ByteView raw, const ChunkEncoding& encoding = {});

  // A file entry of `content`, split into pieces of piece_size bytes, each stored with `encoding`
  // (or with what `choose` returns for it). Returns the file's chunk digests in order.
  std::vector<std::string> add_file(std::string path, base::ByteView content,
                                    const ChunkEncoding& encoding = {}, std::uint32_t mode = 0644);
  std::vector<std::string> add_file_with(std::string path, base::ByteView content,
                                         const EncodingChoice& choose, std::uint32_t mode = 0644);
  // A file entry made of chunks already added, in the given order (repeats allowed).
  void add_file_from_chunks(std::string path, std::vector<std::string> digests,
                            std::uint32_t mode = 0644);
  void add_directory(std::string path, std::uint32_t mode = 0755);

  // The manifest as built: entries and chunks in the order they were added, totals computed.
  base::Json manifest() const;
  const base::Bytes& raw(const std::string& digest) const;
  const base::Bytes& stored(const std::string& digest) const;

  // Writes the container: the chunk members in the order they were added, then "VELLOX.json"
  // (canonical JSON), then any extra members.
  void write(const std::filesystem::path& path, const ArchiveWriteOptions& options = {}) const;

 private:
  struct Chunk {
    std::string digest;
    base::Bytes raw;
    base::Bytes stored;
    ChunkEncoding encoding;
    std::int64_t depth = 0;
  };
  const Chunk& chunk(const std::string& digest) const;

  Options options_;
  std::vector<Chunk> chunks_;
  std::map<std::string, std::size_t> chunk_index_;
  base::JsonArray entries_;
};

}  // namespace vellox::testing
