// What the family module's own files and tests share.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "vellox/archive/gguf.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"

namespace vellox::gguf_family::detail {

// A pull-driven sequence of byte blocks: it opens its files and does its work only when the next
// block is asked for, and ends (returns nullopt) only after its own checks passed. A block stays
// valid until the next call. Dropping the sequence closes what it holds.
class BlockSequence {
 public:
  virtual ~BlockSequence() = default;
  virtual std::optional<base::ByteView> next() = 0;
  // next(), with the block also fed to `outer` when it is at most `room` bytes long (a longer one
  // is left out of `outer`, for the caller to refuse). A sequence that hashes its own bytes feeds
  // both digests in one pass over them.
  virtual std::optional<base::ByteView> next_hashed(base::Sha256& outer, std::uint64_t room) {
    const std::optional<base::ByteView> block = next();
    if (block && block->size() <= room) outer.update(*block);
    return block;
  }
};

// The integer rule: `value` (null when absent) must be a JSON integer not below `minimum`.
// Throws FormatError "GGUF family <label> must be an integer >= <minimum>". Integers beyond 64 bits
// fail too, so that no size check runs on a wrapped value.
std::uint64_t integer(const base::Json* value, std::string_view label, std::uint64_t minimum = 0);

// The manifest text's strict reading: repeated keys refused with the family's message.
base::Json parse_manifest_text(std::string_view text);

// A field of an object, or nullptr (also when `object` is not an object).
const base::Json* field(const base::Json& object, std::string_view key) noexcept;

// "~" expanded, made absolute, links resolved as far as the path exists.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// ---- Manifest entries ---------------------------------------------------------------------------

base::Json serialize_gguf_index(const gguf::GGUFIndex& index);
base::Json component_entry(std::uint64_t offset, std::uint64_t length,
                           const gguf::GGUFTensor* tensor);
base::Json member_entry(const std::string& label, const gguf::GGUFIndex& index,
                        const std::string& file_digest, base::JsonArray components);
base::Json gguf_file_entry(const gguf::GGUFIndex& index, const std::string& file_digest,
                           base::JsonArray components);
base::Json auxiliary_file_entry(const std::filesystem::path& path, const std::string& file_digest,
                                const std::string& object_digest, bool exact_reuse);
std::string compute_bundle_sha256(const base::JsonArray& files);
base::Json predictor_block();

// ---- Source reading -----------------------------------------------------------------------------

struct LayoutEntry {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  const gguf::GGUFTensor* tensor = nullptr;  // into the index; nullptr for framing
};

std::vector<LayoutEntry> physical_layout(const gguf::GGUFIndex& index);

struct Fingerprint {
  std::string file_digest;
  std::unordered_map<std::string, std::string> tensors;
};
Fingerprint layout_digests(const gguf::GGUFIndex& index, std::uint64_t chunk_size);
std::string source_sha256(const std::filesystem::path& path, std::uint64_t chunk_size);
std::unique_ptr<BlockSequence> iter_source_range(const std::filesystem::path& path,
                                                 std::uint64_t offset, std::uint64_t length,
                                                 std::uint64_t chunk_size);
std::unique_ptr<BlockSequence> iter_predictor_corrections(const std::filesystem::path& parent_path,
                                                          const gguf::GGUFTensor& parent,
                                                          const std::filesystem::path& child_path,
                                                          const gguf::GGUFTensor& child,
                                                          std::uint64_t max_float_bytes);

// Stores byte streams once each as zlib objects "objects/<digest>" of an open archive.
class ObjectStore {
 public:
  ObjectStore(base::ZipWriter& archive, std::filesystem::path temporary_directory,
              int compression_level)
      : archive_(archive),
        temporary_directory_(std::move(temporary_directory)),
        compression_level_(compression_level) {}

  std::string add(BlockSequence& chunks, std::uint64_t expected_size,
                  const std::optional<std::string>& expected_digest = std::nullopt);
  const base::JsonObject& objects() const noexcept { return objects_; }

 private:
  base::ZipWriter& archive_;
  std::filesystem::path temporary_directory_;
  int compression_level_;
  base::JsonObject objects_;
};

// ---- Reading objects ----------------------------------------------------------------------------

std::unique_ptr<BlockSequence> iter_family_object(const base::ZipReader& archive,
                                                  std::string digest, const base::Json& metadata,
                                                  std::uint64_t chunk_size = DEFAULT_IO_CHUNK);

// Exact-length reads over a block sequence. Bytes are copied once, from the sequence's block into
// the result; what a read leaves of a block waits in place until the next read.
class StreamReader {
 public:
  explicit StreamReader(std::unique_ptr<BlockSequence> iterator) : iterator_(std::move(iterator)) {}
  base::Bytes read_exact(std::uint64_t length);
  void ensure_finished();

 private:
  std::unique_ptr<BlockSequence> iterator_;
  base::ByteView pending_;  // the unread end of the sequence's last block
  bool finished_ = false;
};

base::Bytes apply_predictor_correction(base::ByteView raw, std::string_view target,
                                       base::ByteView delta);

// A first-in first-out pool of `threads` workers of the process-wide thread arena. Dropping it
// waits for every job still queued or running. In a process forked after the arena's threads
// started, jobs run on the caller's thread when their result is asked for.
class PredictorPool {
 public:
  class Job;
  explicit PredictorPool(std::uint64_t threads);
  ~PredictorPool();
  PredictorPool(const PredictorPool&) = delete;
  PredictorPool& operator=(const PredictorPool&) = delete;

  std::shared_ptr<Job> submit(std::function<base::Bytes()> work);
  // The job's result, or its exception.
  static base::Bytes wait(const std::shared_ptr<Job>& job);
  std::uint64_t threads() const noexcept { return threads_; }

 private:
  struct State;
  std::uint64_t threads_;
  std::unique_ptr<State> state_;
};

std::unique_ptr<BlockSequence> iter_family_component(
    const base::ZipReader& archive, const base::Json& manifest, const base::Json& component,
    std::uint64_t chunk_size, PredictorPool& executor, std::uint64_t in_flight);

}  // namespace vellox::gguf_family::detail
