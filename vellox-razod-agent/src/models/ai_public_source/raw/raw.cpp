/*
 * Turns staged chunk payloads back into model files in two passes. The first reads only the
 * manifest and metadata documents and compares them with values rebuilt from the two plans; the
 * second streams payloads into the origin store's per-file writer. What links the passes is a
 * chunk list for each file, in path order, and a table from object id to payload asset. Payload
 * bytes are hashed while they are being written, so damaged payload content shows only in the
 * second pass. The custody-bound entry first checks its binding and then runs the same code with a
 * continuation that asks the custody again each time.
 */
#include "vellox-razod-agent/src/models/ai_public_source/raw/raw.hpp"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/core_background/core_background.hpp"
#include "vellox-razod-agent/src/transfer/common_compute_resources/core_factory/core_factory.hpp"

namespace vellox_razod_agent::ai_public_source::raw {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using origin_transfer::OriginStagingError;
using origin_transfer::OriginStagingFailure;
using transport::AssetKind;
using transport::TransportAsset;
using Kind = OriginStagingError::Kind;

// The noreturn mark lets a function with a result end its catch block here without a return
// statement.
[[noreturn]] void fail(Kind kind) { throw OriginStagingFailure(OriginStagingError::of(kind)); }
[[noreturn]] void cancelled() {
  throw OriginStagingFailure(
      OriginStagingError::of_adapter(origin_transfer::OriginAdapterError::Cancelled));
}
// Turns a false answer into a thrown cancellation, so the steps below need no branch of their own
// for stopping.
void check(const Continuation& keep_going) {
  if (!keep_going()) cancelled();
}

// Ids are spread over directories by their first two characters: an id starting "ab12" lies under
// "objects/ab/ab12.../".
std::string object_prefix(const std::string& id) {
  return "objects/" + id.substr(0, 2) + "/" + id + "/";
}

// Null when no asset has this path, which the caller must test. The pointer refers into
// plan.assets and holds only while that vector is unchanged.
const TransportAsset* asset_at(const transport::TransportPlan& plan, const std::string& path) {
  for (const TransportAsset& asset : plan.assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

// Any error on opening is reported as an unsafe path. A missing file normally doesn't get this
// far, since verified() has already refused it as an integrity failure.
base::UniqueFd open_staged(const std::filesystem::path& path) {
  try {
    return base::open_file(path, O_RDONLY);
  } catch (...) {
    fail(Kind::UnsafePath);
  }
}

// Replaces whatever the staging store throws with an integrity failure, so callers of this code
// meet one exception type.
std::filesystem::path verified(const staging::StagingStore& staged, std::string_view download_id,
                               const TransportAsset& asset) {
  try {
    return staged.verified_path(download_id, asset);
  } catch (...) {
    fail(Kind::Integrity);
  }
}

// Streams the chunks of one file to the per-file restore's writer, each chunk's payload verified
// on the way.
void write_chunks(const staging::StagingStore& staged, std::string_view download_id,
                  const std::vector<std::string>& chunks,
                  const std::map<std::string, const TransportAsset*>& payloads,
                  const Continuation& keep_going, std::uint64_t buffer_bytes,
                  origin_transfer::ByteWriter& writer) {
  // One buffer serves all chunks of the file. buffer_bytes must be above zero: with zero, each
  // round would take no bytes and `left` would never fall.
  std::vector<std::uint8_t> buffer(buffer_bytes, 0);
  for (const std::string& chunk : chunks) {
    check(keep_going);
    const auto found = payloads.find(chunk);
    // The document pass gives each listed chunk a payload, so this guards the dereference below if
    // the lists and the table ever come from different sources.
    if (found == payloads.end()) fail(Kind::Integrity);
    const TransportAsset& asset = *found->second;
    const base::UniqueFd fd = open_staged(verified(staged, download_id, asset));
    base::FileStatus status;
    try {
      status = base::stat_fd(fd.get());
    } catch (...) {
      fail(Kind::Io);
    }
    // The size is read from the open descriptor, and before copying, so a file of the wrong length
    // hands no bytes to the writer.
    if (status.size != asset.bytes) fail(Kind::Integrity);
    base::Sha256 digest;
    // Each round takes a full buffer or what is left: a chunk of 4194304 bytes goes through a
    // 65536-byte buffer in 64 rounds, and through a 4 MiB buffer in one.
    for (std::uint64_t left = asset.bytes; left > 0;) {
      check(keep_going);
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer_bytes, left));
      std::size_t got = 0;
      try {
        // A read may return fewer bytes than asked, so the piece is filled in a loop; zero bytes
        // mean the end of the file.
        while (got < want) {
          const std::size_t n =
              base::read_some(fd.get(), std::span(buffer.data() + got, want - got));
          if (n == 0) break;
          got += n;
        }
      } catch (...) {
        fail(Kind::Integrity);
      }
      if (got != want) fail(Kind::Integrity);  // the file shrank
      const base::ByteView piece(buffer.data(), want);
      // Hashed from the same buffer that is then written, so the digest covers exactly the bytes
      // the writer receives.
      digest.update(piece);
      try {
        writer.write_all(piece);
      } catch (const OriginStagingFailure&) {
        // The writer's own failure passes through unchanged; only other exceptions are mapped
        // below.
        throw;
      } catch (...) {
        // The writer refuses once the work must stop.
        if (!keep_going()) cancelled();
        fail(Kind::Io);
      }
      left -= want;
    }
    // The digest is complete only after the last piece has gone to the writer. A mismatch
    // therefore leaves the restore callback by exception, before it can return normally.
    if (digest.finish_hex() != asset.sha256) fail(Kind::Integrity);
    std::uint8_t extra = 0;
    std::size_t more = 0;
    try {
      // The loop stops at the planned size and would not notice bytes appended after the size
      // check, so one more byte is asked for and must not come.
      more = base::read_some(fd.get(), std::span(&extra, 1));
    } catch (...) {
      fail(Kind::Io);
    }
    if (more != 0) fail(Kind::Integrity);  // the file grew
  }
  // Catches a stop that arrived during the last chunk, and is the only check for a file without
  // chunks.
  check(keep_going);
}

}  // namespace

// The limit here is 65536 x 1024 bytes, or 64 MiB, far above the one for a staged document. The
// text serves as hash input for the artifact id, so a change to the encoding changes the ids
// computed below.
std::string canonical(const Json& value) {
  std::string out;
  if (transport::document::write_canonical(value, MAX_DOCUMENT_BYTES * 1024, out) !=
      transport::document::WriteStatus::Written) {
    fail(Kind::Invalid);
  }
  return out;
}

// The hash shows that the bytes are the planned ones; encoding the parsed value again shows that
// they are also its canonical spelling. Both are needed, because a plan can carry the correct hash
// of a pretty-printed document.
Json document(const staging::StagingStore& staged, std::string_view download_id,
              const TransportAsset& asset, const Continuation& keep_going) {
  check(keep_going);
  // Tested before the buffer is allocated, which keeps it to 65537 bytes at most. Payloads are
  // refused whatever their size.
  if (asset.bytes > MAX_DOCUMENT_BYTES || asset.kind == AssetKind::ObjectPayload) {
    fail(Kind::Invalid);
  }
  const base::UniqueFd fd = open_staged(verified(staged, download_id, asset));
  // One byte more than planned is asked for. With 100 planned bytes, a longer file yields 101 and
  // fails the size comparison, where a buffer of 100 would hide the rest.
  std::string bytes(static_cast<std::size_t>(asset.bytes) + 1, '\0');
  std::size_t got = 0;
  try {
    while (got < bytes.size()) {
      const std::size_t n = base::read_some(
          fd.get(),
          std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + got, bytes.size() - got));
      if (n == 0) break;
      got += n;
    }
  } catch (...) {
    fail(Kind::Io);
  }
  bytes.resize(got);
  if (got != asset.bytes ||
      base::sha256_hex(base::as_bytes(std::string_view(bytes))) != asset.sha256) {
    fail(Kind::Integrity);
  }
  std::optional<Json> value = transport::document::read_one_value(bytes);
  if (!value) fail(Kind::Integrity);
  std::string again;
  if (transport::document::write_canonical(*value, MAX_DOCUMENT_BYTES, again) !=
          transport::document::WriteStatus::Written ||
      again != bytes) {
    fail(Kind::Integrity);
  }
  check(keep_going);
  return std::move(*value);
}

void restore_raw_model(const staging::StagingStore& staged,
                       const origin_transfer::OriginStagingStore& origin_staging,
                       std::string_view download_id, const transport::TransportPlan& plan,
                       const origin::OriginPlan& origin_plan, const Continuation& keep_going) {
  restore_raw_model_with_buffer(staged, origin_staging, download_id, plan, origin_plan, keep_going,
                                COPY_BUFFER_BYTES);
}

// A failure in the last loop leaves the files already restored in place, since nothing here undoes
// them; a later call can finish the rest.
void restore_raw_model_with_buffer(const staging::StagingStore& staged,
                                   const origin_transfer::OriginStagingStore& origin_staging,
                                   std::string_view download_id,
                                   const transport::TransportPlan& plan,
                                   const origin::OriginPlan& origin_plan,
                                   const Continuation& keep_going, std::uint64_t buffer_bytes) {
  // 1-2: the plans and their limits, before anything is read.
  check(keep_going);
  // Faults of the plans themselves are reported as invalid, faults of the staged data as integrity
  // failures.
  try {
    plan.validate();
    origin_plan.validate_against(plan);
  } catch (...) {
    fail(Kind::Invalid);
  }
  // The manifest has to be the first asset because the next step reads it from there. The test for
  // empty assets must stay ahead of front(), which is undefined on an empty vector.
  if (plan.artifacts.size() != 1 || plan.objects.empty() || plan.objects.size() > MAX_OBJECTS ||
      origin_plan.files.size() > MAX_FILES || plan.assets.empty() ||
      plan.assets.size() > MAX_ASSETS || plan.assets.front().kind != AssetKind::ArtifactManifest) {
    fail(Kind::Invalid);
  }

  // 3: the staged manifest.
  const Json manifest = document(staged, download_id, plan.assets.front(), keep_going);
  const Json* content = manifest.find("content");
  const Json* chunk_size_value = content != nullptr ? content->find("chunk_size") : nullptr;
  const Json* entries = content != nullptr ? content->find("entries") : nullptr;
  const std::optional<std::uint64_t> chunk_size =
      chunk_size_value != nullptr ? chunk_size_value->to_uint64() : std::nullopt;
  // A chunk size of zero would divide by zero below, and the entry count must equal the file count
  // because the loop indexes entries by file position.
  if (content == nullptr || !content->is_object() || !chunk_size || *chunk_size == 0 ||
      *chunk_size > MAX_CHUNK_SIZE || entries == nullptr || !entries->is_array() ||
      entries->size() != origin_plan.files.size()) {
    fail(Kind::Integrity);
  }
  const std::uint64_t C = *chunk_size;

  // 4: files by path bytes; objects by id.
  std::vector<const origin::OriginFile*> files;
  for (const origin::OriginFile& file : origin_plan.files) files.push_back(&file);
  // Entries are matched to files by position, so this order must be the manifest's. Upper case
  // sorts first: "Config.json" comes before "copy.bin". Pointers are sorted, leaving the plan as
  // it is.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto* a, const auto* b) { return a->path < b->path; });
  std::map<std::string, const transport::TransportObject*> objects;
  for (const transport::TransportObject& object : plan.objects) objects.emplace(object.id, &object);

  // 5-6: every entry against its file; every object used.
  std::vector<std::vector<std::string>> file_chunks;
  std::set<std::string> distinct;
  JsonArray rebuilt;
  for (std::size_t i = 0; i < files.size(); ++i) {
    check(keep_going);
    const origin::OriginFile& file = *files[i];
    const Json* chunks = entries->as_array()[i].find("chunks");
    // Rounds up without the overflow that adding C - 1 could cause. With C = 4, 10 bytes need 2 +
    // 1 = 3 chunks, 8 bytes need 2 and an empty file none.
    const std::uint64_t expected = file.bytes / C + (file.bytes % C != 0 ? 1 : 0);
    if (chunks == nullptr || !chunks->is_array() || chunks->size() != expected) {
      fail(Kind::Integrity);
    }
    std::vector<std::string> list;
    JsonArray ids;
    std::uint64_t remaining = file.bytes;
    for (const Json& chunk : chunks->as_array()) {
      if (!chunk.is_string()) fail(Kind::Integrity);
      const auto found = objects.find(chunk.as_string());
      // All chunks but the last must be full. With C = 4 and 10 bytes the sizes must be 4, 4 and
      // 2. Equality with the minimum also keeps the subtraction below from wrapping.
      if (found == objects.end() || found->second->stored_size != std::min(C, remaining)) {
        fail(Kind::Integrity);
      }
      remaining -= found->second->stored_size;
      list.push_back(chunk.as_string());
      ids.emplace_back(chunk.as_string());
    }
    if (remaining != 0) fail(Kind::Integrity);
    distinct.insert(list.begin(), list.end());
    file_chunks.push_back(std::move(list));
    // Only the chunk ids come from the staged manifest; path, hash and size come from the origin
    // plan. A staged entry with a different value or an extra field then fails the comparison of
    // whole manifests.
    rebuilt.emplace_back(JsonObject{{"chunks", Json(std::move(ids))},
                                    {"mode", Json(420)},
                                    {"path", Json(file.path)},
                                    {"sha256", Json(file.sha256)},
                                    {"size", Json(file.bytes)},
                                    {"type", Json("file")}});
  }
  // A chunk shared by files counts once. An object that no chunk names makes the numbers differ,
  // and so does an id listed twice in the plan, since the set holds it only once.
  if (distinct.size() != plan.objects.size()) fail(Kind::Integrity);

  // 7-8: the artifact the plans imply, and the staged manifest equal to it.
  const Json expected_content(JsonObject{{"chunk_size", Json(C)},
                                         {"entries", Json(std::move(rebuilt))},
                                         {"kind", Json("checkpoint")},
                                         {"profile", Json("store")}});
  // The id covers content and relationships but not the name, format or version, so renaming an
  // artifact keeps its id. The chunk ids and their order are part of it, which ties the lists read
  // from the manifest to the planned artifact.
  const std::string id = base::sha256_hex(base::as_bytes(std::string_view(canonical(
      Json(JsonObject{{"content", expected_content}, {"relationships", Json::object()}})))));
  const transport::TransportArtifact& artifact = plan.artifacts.front();
  // A base artifact or a codec is refused because payload bytes are copied as they stand, with no
  // step that would combine or decode them.
  if (artifact.id != id || artifact.kind != transport::TransportArtifactKind::Checkpoint ||
      artifact.base_artifact || artifact.codec) {
    fail(Kind::Integrity);
  }
  const Json expected_manifest(JsonObject{{"content", expected_content},
                                          {"format", Json("vellox-catalog-artifact")},
                                          {"id", Json(id)},
                                          {"name", Json(artifact.name)},
                                          {"relationships", Json::object()},
                                          {"version", Json(1)}});
  if (manifest != expected_manifest) fail(Kind::Integrity);

  // 9: each object's metadata and payload.
  std::map<std::string, const TransportAsset*> payloads;
  for (const transport::TransportObject& object : plan.objects) {
    check(keep_going);
    const std::string prefix = object_prefix(object.id);
    const TransportAsset* metadata_asset = asset_at(plan, prefix + "metadata.json");
    if (metadata_asset == nullptr) fail(Kind::Integrity);
    const Json metadata = document(staged, download_id, *metadata_asset, keep_going);
    // The raw and stored sizes must both equal the planned one, in keeping with payloads that are
    // copied without decoding.
    if (metadata != Json(JsonObject{{"codec", Json("raw")},
                                    {"raw_size", Json(object.stored_size)},
                                    {"stored_size", Json(object.stored_size)}})) {
      fail(Kind::Integrity);
    }
    const TransportAsset* payload = asset_at(plan, prefix + "payload");
    // The object id must be the payload's own hash. The digest check during copying therefore also
    // proves that the bytes belong to the chunk id named in the manifest.
    if (payload == nullptr || payload->sha256 != object.id ||
        payload->bytes != object.stored_size) {
      fail(Kind::Integrity);
    }
    payloads.emplace(object.id, payload);
  }

  // 10-11: the files, in path order.
  for (std::size_t i = 0; i < files.size(); ++i) {
    check(keep_going);
    // file_chunks was filled in the sorted order of files, so index i means the same file in both.
    // The callback refers to local tables and must not be kept beyond this call.
    origin_staging.restore_from_transport(
        download_id, *files[i], keep_going, buffer_bytes, [&](origin_transfer::ByteWriter& writer) {
          write_chunks(staged, download_id, file_chunks[i], payloads, keep_going, buffer_bytes,
                       writer);
        });
  }
  // A stop after the last file still ends as cancelled, although all files are in place by then.
  check(keep_going);
}

namespace {

// Only the failure types of the two stores count as a "no"; any other exception passes on to the
// caller.
bool passes(const std::function<void()>& check) {
  try {
    check();
  } catch (const OriginStagingFailure&) {
    return false;
  } catch (const staging::StagingFailure&) {
    return false;
  }
  return true;
}

// The binding of a custody-bound restore, checked in full before anything is read.
bool bound(const staging::StagingStore& staged,
           const origin_transfer::OriginStagingStore& origin_staging,
           const state::PullCommand& command, const transport::TransportPlan& plan,
           const origin::OriginPlan& origin_plan, const staging::PublicTransportMemory& memory) {
  // The cheap comparisons come first and the native verifications last; the first refusal ends the
  // evaluation.
  if (!memory.binds(command, plan, origin_plan)) return false;
  const std::shared_ptr<const origin_transfer::NativeOriginStaging>& binding =
      staged.native_binding();
  const std::shared_ptr<const origin_transfer::NativeOriginStaging>& origin_native =
      origin_staging.native();
  // Both stores held by the very same custody object.
  if (!binding || !binding->custody() || !origin_native ||
      binding->custody().get() != origin_native->custody().get()) {
    return false;
  }
  if (!common_compute_resources::core_factory::same_path(binding->root(), origin_staging.root())) {
    return false;
  }
  // The origin store is verified again after the permission was asked, so a change made while that
  // question was being answered is still noticed.
  return passes([&] { binding->verify(); }) && passes([&] { origin_staging.verify_native(); }) &&
         passes([&] { staged.verify_native(); }) &&
         binding->custody()->origin_staging_public_work(memory) &&
         passes([&] { origin_staging.verify_native(); });
}

}  // namespace

void restore_native_public_model(const staging::StagingStore& staged,
                                 const origin_transfer::OriginStagingStore& origin_staging,
                                 std::string_view download_id, const state::PullCommand& command,
                                 const transport::TransportPlan& plan,
                                 const origin::OriginPlan& origin_plan,
                                 const staging::PublicTransportMemory& memory,
                                 const std::atomic<bool>& cancelled) {
  if (!bound(staged, origin_staging, command, plan, origin_plan, memory)) fail(Kind::UnsafePath);
  const Continuation keep_going = [&] {
    // The flag is read first, which spares the custody and store checks once a stop is requested.
    // The acquire load pairs with a release store by the thread that sets it.
    if (cancelled.load(std::memory_order_acquire)) return false;
    const std::shared_ptr<const origin_transfer::NativeOriginStaging>& native =
        origin_staging.native();
    return native && native->custody()->revalidate_origin_staging() &&
           native->custody()->owns_public_memory(memory) &&
           passes([&] { origin_staging.verify_native(); });
  };
  // The buffer is as large as the largest chunk allowed, so a chunk is copied in one piece and the
  // checks above run a few times per chunk instead of once for every 64 KiB.
  restore_raw_model_with_buffer(staged, origin_staging, download_id, plan, origin_plan, keep_going,
                                NATIVE_COPY_BUFFER_BYTES);
}

}  // namespace vellox_razod_agent::ai_public_source::raw
