// Indexing a materialized model into the catalog view its transport plan names.
#include <algorithm>
#include <map>
#include <vector>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/models/model_store/public_peer/public_peer.hpp"

namespace vellox_razod_agent::model_store::public_peer {

namespace fs = std::filesystem;
using source::SourceError;

namespace {

// Never returns, so a catch block that ends in it cannot fall through and leave path, opened or
// now unset.
[[noreturn]] void fail(SourceError error) { throw source::SourceFailure(error); }

// The label is written before its step starts, so when the step throws, the caller's string still
// names where indexing stopped. A null pointer means that the caller wants no report.
void set_stage(std::string* stage, std::string_view label) {
  if (stage != nullptr) stage->assign(label);
}

// No consumer counts as usable; only one that is present and stopped bars the work.
bool consumer_usable(const std::shared_ptr<const NativePublicPeerMemory>& consumer) {
  return consumer == nullptr || !consumer->stopped();
}

// The first two characters of the id become a parent directory: an id starting with "ab12" lands
// under "objects/ab/ab12.../". The result ends in a slash, so callers append the file name
// directly.
std::string object_directory(std::string_view id) {
  return "objects/" + std::string(id.substr(0, 2)) + "/" + std::string(id) + "/";
}

}  // namespace

// Two statuses that are not regular files never match, even when all their fields agree. The
// status-change time is compared too because a writer can set the modification time back after
// changing the bytes.
bool same(const base::FileStatus& a, const base::FileStatus& b) noexcept {
  return a.is_regular() && b.is_regular() && a.size == b.size &&
         a.modification_ns == b.modification_ns && a.device == b.device && a.inode == b.inode &&
         a.status_change_ns == b.status_change_ns;
}

std::string canonical(const base::Json& value) {
  std::string out;
  // Any status but Written fails, so a partly filled out never reaches a caller that would hash
  // it.
  if (transport::document::write_canonical(value, transport::MAX_TRANSPORT_PLAN_BYTES, out) !=
      transport::document::WriteStatus::Written) {
    fail(SourceError::Integrity);
  }
  return out;
}

ReadFiles public_files(const ModelStore& store, const origin::OriginPlan& plan,
                       const NativePublicPeerMemory* consumer) {
  if (!native_plan_bounded(plan)) fail(SourceError::Invalid);
  // Only a store under native custody serves with a consumer; this build has no such store.
  if (consumer != nullptr || store.native_custody()) fail(SourceError::Invalid);
  const fs::path artifacts =
      store.model_directory(plan.origin_plan_id) / std::string(ARTIFACTS_DIRECTORY);
  ReadFiles result;
  for (const origin::OriginFile& file : plan.files) {
    fs::path path;
    try {
      path = materialized_file_path(artifacts, file, true);
    } catch (const ModelMaterializationFailure&) {
      fail(SourceError::Missing);
    }
    // Any system error on opening, whatever its cause, is reported as Missing.
    base::ReadableFile opened;
    try {
      opened = base::open_read_only(path, base::Links::Refuse);
    } catch (const std::system_error&) {
      fail(SourceError::Missing);
    }
    // The size comes from the opened file rather than from the path, and a wrong one is caught
    // here before any byte is hashed.
    if (!opened.status.is_regular() || opened.status.size != file.bytes) {
      fail(SourceError::Integrity);
    }
    // Files are appended in plan order, so files[i] belongs to plan.files[i]. The snapshots and
    // every ChunkReference rely on that same index.
    result.files.push_back(std::move(opened));
  }
  return result;
}

std::shared_ptr<PublicModelSource> PublicModelSource::index(
    std::shared_ptr<const ModelStore> store, const transport::TransportPlan& transport_plan,
    const origin::OriginPlan& origin_plan, std::string_view peer_identity,
    std::shared_ptr<const NativePublicPeerMemory> consumer, PermissionCheck permission,
    std::string* stage) {
  // An empty permission function counts as consent. The lambda refers to permission and consumer
  // by reference, so both may be moved away only after its last call.
  const auto permitted = [&] { return (!permission || permission()) && consumer_usable(consumer); };
  // A refusal at the start is reported as Invalid; the same refusal once indexing is under way is
  // reported as Cancelled.
  if (!transport::document::is_lower_hex(peer_identity, 64) || !permitted() || store == nullptr) {
    fail(SourceError::Invalid);
  }
  // This runs before the limits below, so an origin plan that does not bind to the transport plan
  // gives Integrity even when the transport plan also breaks a limit.
  try {
    transport_plan.validate();
    origin_plan.validate_against(transport_plan);
  } catch (const transport::PlanDocumentFailure&) {
    fail(SourceError::Integrity);
  }
  // Each object needs two assets and the manifest one more, so the largest object count, 1023,
  // gives 2 * 1023 + 1 = 2047 assets, within the limit of 2048.
  if (transport_plan.artifacts.size() != 1 || transport_plan.objects.empty() ||
      transport_plan.objects.size() > MAX_OBJECTS || transport_plan.assets.size() > MAX_ASSETS ||
      !native_plan_bounded(origin_plan)) {
    fail(SourceError::Invalid);
  }
  const transport::TransportArtifact& artifact = transport_plan.artifacts.front();
  // Payloads are served as plain slices of the model files, so an artifact with a codec or a base
  // artifact cannot be answered from them.
  if (artifact.kind != transport::TransportArtifactKind::Checkpoint || artifact.codec ||
      artifact.base_artifact || artifact.manifest_size > MAX_ARTIFACT_MANIFEST_SIZE) {
    fail(SourceError::Invalid);
  }

  set_stage(stage, STAGE_EXISTING_MODEL_FILES);
  ReadFiles files = public_files(*store, origin_plan, consumer.get());
  // These statuses date from the opening, before any byte is read, which lets the check after
  // hashing notice a change made in between.
  std::vector<base::FileStatus> snapshots;
  for (const base::ReadableFile& file : files.files) snapshots.push_back(file.status);

  // Entries must be listed by path because their order enters the descriptor's hash, while chunk
  // references keep the plan index. For the paths "b.bin", "a.json" the order is {1, 0}.
  std::vector<std::size_t> order(origin_plan.files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return origin_plan.files[a].path < origin_plan.files[b].path;
  });
  std::vector<std::uint8_t> buffer(CHUNK_SIZE);
  // Maps a chunk's digest to the first place it was met, in path order.
  std::map<std::string, ChunkReference, std::less<>> chunks;
  base::JsonArray entries;
  for (const std::size_t index : order) {
    const origin::OriginFile& file = origin_plan.files[index];
    const int fd = files.files[index].fd.get();
    set_stage(stage, STAGE_ORIGIN_READ);
    base::Sha256 whole;
    base::JsonArray list;
    // A file of 9000000 bytes gives two chunks of 4194304 and a last one of 611392. An empty file
    // gives no chunks and is still checked by its digest.
    for (std::uint64_t offset = 0; offset < file.bytes;) {
      if (!permitted()) fail(SourceError::Cancelled);
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(file.bytes - offset, CHUNK_SIZE));
      const std::span<std::uint8_t> piece(buffer.data(), length);
      try {
        if (!base::read_exact_at(fd, piece, offset)) fail(SourceError::Integrity);
      } catch (const std::system_error&) {
        fail(SourceError::Integrity);
      }
      base::Sha256 chunk;
      // One pass over the bytes feeds both the file's digest and the chunk's.
      base::sha256_update_both(whole, chunk, piece);
      std::string digest = chunk.finish_hex();
      // A repeated chunk keeps its first reference, since emplace leaves an existing key alone.
      // The digest is copied here and moved on the next line, so the two lines cannot be swapped.
      chunks.emplace(digest, ChunkReference{index, offset, length});
      list.emplace_back(std::move(digest));
      offset += length;
    }
    set_stage(stage, STAGE_ORIGIN_DIGEST);
    if (whole.finish_hex() != file.sha256) fail(SourceError::Integrity);
    set_stage(stage, STAGE_ORIGIN_IDENTITY);
    base::FileStatus now;
    try {
      now = base::stat_fd(fd);
    } catch (const std::system_error&) {
      fail(SourceError::Io);
    }
    // Taken from the same descriptor after the last read, so a file modified while it was being
    // hashed is refused.
    if (!same(snapshots[index], now)) fail(SourceError::Integrity);
    // The mode is a fixed value, not the one on disk, so local permissions cannot alter the
    // descriptor's hash.
    entries.emplace_back(base::JsonObject{{"path", base::Json(file.path)},
                                          {"type", base::Json("file")},
                                          {"mode", base::Json(420)},
                                          {"size", base::Json(file.bytes)},
                                          {"sha256", base::Json(file.sha256)},
                                          {"chunks", base::Json(std::move(list))}});
  }

  set_stage(stage, STAGE_ARTIFACT_DESCRIPTOR);
  const base::Json content(base::JsonObject{{"chunk_size", base::Json(CHUNK_SIZE)},
                                            {"entries", base::Json(std::move(entries))},
                                            {"kind", base::Json("checkpoint")},
                                            {"profile", base::Json("store")}});
  const std::string descriptor = canonical(base::Json(
      base::JsonObject{{"content", content}, {"relationships", base::Json(base::JsonObject{})}}));
  // The artifact id is the hash of these exact bytes, so changing a key, a value or the entry
  // order above makes every plan fail here. The second test refuses a model with more or fewer
  // distinct chunks than the plan has objects.
  if (base::sha256_hex(base::as_bytes(descriptor)) != artifact.id ||
      chunks.size() != transport_plan.objects.size()) {
    fail(SourceError::Integrity);
  }
  // Every path the catalog view must contain, with what it resolves to. The loop over the assets
  // takes entries out one by one.
  std::map<std::string, Member> by_path;
  by_path.emplace(
      "manifests/" + artifact.id + ".json",
      canonical(base::Json(base::JsonObject{{"format", base::Json("vellox-catalog-artifact")},
                                            {"version", base::Json(1)},
                                            {"id", base::Json(artifact.id)},
                                            {"name", base::Json(artifact.name)},
                                            {"content", content},
                                            {"relationships", base::Json(base::JsonObject{})}})));

  set_stage(stage, STAGE_OBJECT_DESCRIPTORS);
  for (const transport::TransportObject& object : transport_plan.objects) {
    const auto found = chunks.find(object.id);
    // Chunks are stored raw, so the stored size must equal the length cut from the file.
    if (found == chunks.end() || found->second.length != object.stored_size) {
      fail(SourceError::Integrity);
    }
    const std::string directory = object_directory(object.id);
    by_path.emplace(
        directory + "metadata.json",
        canonical(base::Json(base::JsonObject{{"codec", base::Json("raw")},
                                              {"raw_size", base::Json(found->second.length)},
                                              {"stored_size", base::Json(found->second.length)}})));
    by_path.emplace(directory + "payload", found->second);
  }
  // With equal counts, and each asset below removing its own entry, no expected path can stay
  // unclaimed. Three distinct chunks call for 1 + 2 * 3 = 7 assets.
  if (by_path.size() != transport_plan.assets.size()) fail(SourceError::Integrity);

  set_stage(stage, STAGE_SIGNED_ASSET_BINDINGS);
  std::map<std::string, IndexedMember, std::less<>> members;
  for (const transport::TransportAsset& asset : transport_plan.assets) {
    const auto taken = by_path.find(asset.path);
    if (taken == by_path.end()) fail(SourceError::Integrity);
    Member member = std::move(taken->second);
    // Once erased, a path cannot be claimed again, so a second asset with the same path fails the
    // lookup.
    by_path.erase(taken);
    if (const auto* chunk = std::get_if<ChunkReference>(&member)) {
      // The asset's digest must lead back to the very chunk its path named. This ties the digest
      // to the bytes already hashed, without reading the file again.
      const auto bound = chunks.find(asset.sha256);
      if (asset.kind != transport::AssetKind::ObjectPayload || asset.bytes > CHUNK_SIZE ||
          bound == chunks.end() || bound->second.file != chunk->file ||
          bound->second.offset != chunk->offset || chunk->length != asset.bytes) {
        fail(SourceError::Integrity);
      }
    } else {
      const std::string& document = std::get<std::string>(member);
      if (asset.kind == transport::AssetKind::ObjectPayload || asset.bytes != document.size() ||
          asset.sha256 != base::sha256_hex(base::as_bytes(document))) {
        fail(SourceError::Integrity);
      }
    }
    members.emplace(asset.transport_id, IndexedMember{asset, std::move(member)});
  }

  set_stage(stage, STAGE_FINAL_CUSTODY);
  // Asked once more because consent may have been withdrawn since the last chunk was read.
  if (!permitted()) fail(SourceError::Cancelled);
  // Only the statuses go on to the source, not the opened files.
  return std::make_shared<PublicModelSource>(
      "peer:" + std::string(peer_identity), transport_plan.revision_id, origin_plan,
      std::move(snapshots), std::move(members), std::move(store), std::move(consumer),
      std::move(permission));
}

}  // namespace vellox_razod_agent::model_store::public_peer
