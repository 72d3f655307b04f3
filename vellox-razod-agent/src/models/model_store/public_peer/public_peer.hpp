// The public model source: serves the transport assets of a materialized model to other peers
// without storing anything new. Indexing reads every model file once, cuts it into 4 MiB chunks,
// derives the catalog artifact's manifest record and object metadata documents, proves they hash
// to what the transport plan names, and keeps for each asset either the small document or a
// chunk reference. Serving re-proves every answer: the files are reopened and compared with their
// snapshots, and a payload chunk is read and hashed whole before any byte of it is sent; at most 4
// reads run at once. A chunk is hashed piece by piece as it is read, and while one is sent the next
// in plan order is read and hashed beside it, so that a peer fetching in order does not wait for
// the digest.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/native_public_peer_memory.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::model_store::public_peer {

inline constexpr std::uint64_t CHUNK_SIZE = 4194304;
inline constexpr std::size_t MAX_ACTIVE_READS = 4;
inline constexpr std::size_t SEND_PIECE_BYTES = 65536;
// A chunk is read in pieces of this size, each hashed while it is still in the cache.
inline constexpr std::size_t READ_PIECE_BYTES = 262144;
inline constexpr std::uint64_t MAX_PROBE_ASSETS = 128;
inline constexpr std::size_t MAX_OBJECTS = 1023;
inline constexpr std::size_t MAX_ASSETS = 2048;
inline constexpr std::uint64_t MAX_ARTIFACT_MANIFEST_SIZE = 65536;

// Where indexing stopped, for the caller's report.
inline constexpr std::string_view STAGE_EXISTING_MODEL_FILES = "existing_model_files";
inline constexpr std::string_view STAGE_ORIGIN_READ = "origin_read";
inline constexpr std::string_view STAGE_ORIGIN_DIGEST = "origin_digest";
inline constexpr std::string_view STAGE_ORIGIN_IDENTITY = "origin_identity";
inline constexpr std::string_view STAGE_ARTIFACT_DESCRIPTOR = "artifact_descriptor";
inline constexpr std::string_view STAGE_OBJECT_DESCRIPTORS = "object_descriptors";
inline constexpr std::string_view STAGE_SIGNED_ASSET_BINDINGS = "signed_asset_bindings";
inline constexpr std::string_view STAGE_FINAL_CUSTODY = "final_custody";

// A chunk of one model file (index in origin plan order).
struct ChunkReference {
  std::size_t file = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const ChunkReference&, const ChunkReference&) = default;
};
// A chunk's bytes as read, with their SHA-256 (lowercase hexadecimal) taken in the same pass.
struct ReadChunk {
  ChunkReference reference;
  std::vector<std::uint8_t> bytes;
  std::string sha256;
};

// What a transport asset resolves to: a document's exact bytes, or a chunk.
using Member = std::variant<std::string, ChunkReference>;

struct IndexedMember {
  transport::TransportAsset asset;
  Member member;
};

// The model files opened for reading, in plan order, with their status at opening.
struct ReadFiles {
  std::vector<base::ReadableFile> files;
};

// The memory a native public peer serves under. Only a store under native custody takes one, and
// this build grants that custody to none.
using common_compute_resources::NativePublicPeerMemory;

// Answers false when serving must stop.
using PermissionCheck = std::function<bool()>;

// The files of a materialized model: Invalid for a plan outside the public bound or a consumer on
// a plain store, Missing when a file cannot be found or opened, Integrity for a wrong size, Io
// for a failed status read. Throws source::SourceFailure.
ReadFiles public_files(const ModelStore& store, const origin::OriginPlan& plan,
                       const NativePublicPeerMemory* consumer);

// The same unchanged regular file: size, modification time, device, inode and status-change time.
bool same(const base::FileStatus& a, const base::FileStatus& b) noexcept;

// The canonical bytes of a value (Integrity when it cannot be written).
std::string canonical(const base::Json& value);

class PublicModelSource final : public source::Source {
 public:
  // Indexes a materialized model; `stage` follows the stages above. Throws source::SourceFailure.
  static std::shared_ptr<PublicModelSource> index(
      std::shared_ptr<const ModelStore> store, const transport::TransportPlan& transport_plan,
      const origin::OriginPlan& origin_plan, std::string_view peer_identity,
      std::shared_ptr<const NativePublicPeerMemory> consumer, PermissionCheck permission,
      std::string* stage);

  std::string source_id() const override { return source_id_; }
  state::SourceClass source_class() const override { return state::SourceClass::Peer; }
  source::SourceCapabilities capabilities() override;
  std::vector<bool> probe(std::string_view revision_id,
                          std::span<const transport::TransportAsset> assets) override;
  source::SourceHead head(const transport::TransportAsset& asset) override;
  std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                           std::uint64_t end, std::string_view request_id,
                           source::ByteSink& sink) override;
  // The public model source serves single assets only: the defaults (no superframes).
  void cancel(std::string_view request_id) override;
  void close() override;

  // The gate every serving operation passes first.
  void check() const;
  const std::string& transport_revision_id() const noexcept { return transport_revision_id_; }
  const origin::OriginPlan& origin_plan() const noexcept { return origin_plan_; }

  PublicModelSource(std::string source_id, std::string transport_revision_id,
                    origin::OriginPlan origin_plan, std::vector<base::FileStatus> snapshots,
                    std::map<std::string, IndexedMember, std::less<>> members,
                    std::shared_ptr<const ModelStore> store,
                    std::shared_ptr<const NativePublicPeerMemory> consumer,
                    PermissionCheck permission);

 private:
  ReadFiles files() const;
  const IndexedMember& member(const transport::TransportAsset& asset) const;
  // The chunk read ahead for `reference`, waited for, when that is the one read ahead and its read
  // succeeded; nullopt otherwise.
  std::optional<ReadChunk> take_read_ahead(const ChunkReference& reference);
  // After serving the chunk at `ordinal`: when it followed the previously served chunk in plan
  // order (or no chunk was expected), starts reading and hashing the next chunk through `files`.
  void read_ahead(const std::shared_ptr<const ReadFiles>& files, std::uint64_t ordinal);

  std::string source_id_;
  std::string transport_revision_id_;
  origin::OriginPlan origin_plan_;
  std::vector<base::FileStatus> snapshots_;
  std::map<std::string, IndexedMember, std::less<>> members_;
  std::shared_ptr<const ModelStore> store_;
  std::shared_ptr<const NativePublicPeerMemory> consumer_;
  PermissionCheck permission_;
  std::mutex reads_mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> active_reads_;
  std::atomic<bool> closed_{false};
  // The chunk members by ordinal, and the one read ahead (at most one at a time).
  std::map<std::uint64_t, ChunkReference> chunks_by_ordinal_;
  std::mutex ahead_mutex_;
  std::optional<std::uint64_t> expected_ordinal_;  // the chunk after the last one served
  ChunkReference ahead_reference_;
  std::future<std::optional<ReadChunk>> ahead_;
};

}  // namespace vellox_razod_agent::model_store::public_peer
