// The archive verification and restore runtime: the chunk cache every operation reads through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"

namespace vellox::runtime_restore {

// Free space a restore keeps beyond what it writes.
inline constexpr std::uint64_t RESTORE_DISK_SAFETY_RESERVE = 268435456;

// Where a chunk lies inside a file this operation has already written and finished.
struct ChunkLocation {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
using ChunkLocations = std::unordered_map<std::string, ChunkLocation>;
using DigestSet = std::unordered_set<std::string>;

// A chunk's raw bytes, shared between the cache and its callers and never modified.
using ChunkBytes = std::shared_ptr<const base::Bytes>;

struct RuntimeChunkCacheOptions {
  std::uint64_t maximum_bytes = 67108864;  // budget for the chunks held in memory
  // Shared with the caller, who sees every addition; null disables the source or the record.
  std::shared_ptr<ChunkLocations> resolved_locations{};
  std::shared_ptr<DigestSet> verified_digests{};
};

// The one source of chunk contents for one verification or restore: a least-recently-used memory,
// then files this operation has finished, then the archive (decoded, delta chunks rebuilt on their
// bases). Every chunk it hands out has been proved against its digest. One thread, one operation.
class RuntimeChunkCache {
 public:
  struct CachedChunk {
    std::string digest;
    ChunkBytes bytes;
  };

  explicit RuntimeChunkCache(RuntimeChunkCacheOptions options = {});

  // Records where each chunk of a finished file lies in it. `references` is the file entry's
  // array of chunk digests in file order, `chunks` the manifest's chunk table. The first location
  // recorded for a digest wins. Does nothing without a location table.
  void remember_file(const std::filesystem::path& path, const base::Json& references,
                     const base::Json& chunks);

  // The raw bytes of chunk `digest`. `stack` holds the delta chunks waiting for this one,
  // outermost first; callers outside the cache pass nothing. Throws errors::IntegrityError for
  // data that fails its checks (the readers' and decoders' errors pass through), std::out_of_range
  // for a digest missing from `chunks`, std::system_error when a finished file cannot be read.
  // A failed call inserts nothing.
  ChunkBytes get(const base::ZipReader& archive, std::string_view digest, const base::Json& chunks,
                 const std::vector<std::string>& stack = {});

  std::uint64_t maximum_bytes() const noexcept { return maximum_bytes_; }
  std::uint64_t current_bytes() const noexcept { return current_bytes_; }
  // The memory, least recently used first.
  const std::list<CachedChunk>& values() const noexcept { return values_; }
  const std::shared_ptr<ChunkLocations>& resolved_locations() const noexcept {
    return resolved_locations_;
  }
  const std::shared_ptr<DigestSet>& verified_digests() const noexcept { return verified_digests_; }

 private:
  std::optional<base::Bytes> resolved(const std::string& digest, std::int64_t expected_size) const;
  void insert(const std::string& digest, ChunkBytes bytes);

  std::uint64_t maximum_bytes_;
  std::uint64_t current_bytes_ = 0;
  std::list<CachedChunk> values_;
  std::unordered_map<std::string, std::list<CachedChunk>::iterator> index_;
  std::shared_ptr<ChunkLocations> resolved_locations_;
  std::shared_ptr<DigestSet> verified_digests_;
};

}  // namespace vellox::runtime_restore
