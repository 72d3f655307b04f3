// A model for tests, in both of its forms: plain files with their hub origin plan, and the catalog
// view of them that a transport plan names (one checkpoint artifact of 4 MiB chunks: its manifest
// record, and per distinct chunk its metadata document and payload). The documents are written
// here from their published forms, independently of the public model source. Tests only.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox_razod_agent::model_store::testing {

// The chunking step of catalog_model; the \"chunk_size\" written into the content document repeats
// the same number and must change with it.
inline constexpr std::size_t CHUNK = 4194304;

struct ModelFile {
  std::string path;
  std::string content;
};

// Both plans describe the same files: `origin` names them whole, `transport` by their chunks, and
// asset_bytes holds what each transport asset should serve.
struct CatalogModel {
  std::vector<ModelFile> files;  // in origin plan order
  transport::TransportPlan transport;
  origin::OriginPlan origin;
  std::map<std::string, std::string> asset_bytes;  // by transport id
};

inline std::string digest(std::string_view text) { return base::sha256_hex(base::as_bytes(text)); }

inline std::string canonical(const base::Json& value) {
  std::string out;
  transport::document::write_canonical(value, 1u << 30, out);
  return out;
}

// Builds from the inside out, since each identifier is a digest of what was built before it: chunk
// digests, the artifact id, the manifest record, the assets, the transport revision and last the
// origin plan, which names that revision.
inline CatalogModel catalog_model(std::vector<ModelFile> files,
                                  std::string repository = "acme/model-a") {
  using namespace transport;
  // Sorting by path makes the result independent of the order the caller lists the files in.
  std::sort(files.begin(), files.end(),
            [](const ModelFile& a, const ModelFile& b) { return a.path < b.path; });
  base::JsonArray entries;
  std::map<std::string, std::string> chunks;  // digest -> bytes, first occurrence
  for (const ModelFile& file : files) {
    base::JsonArray list;
    // A file of 10 MiB gives chunks of 4, 4 and 2 MiB; an empty file gives an empty chunk list.
    for (std::size_t at = 0; at < file.content.size(); at += CHUNK) {
      const std::string chunk = file.content.substr(at, CHUNK);
      const std::string id = digest(chunk);
      list.emplace_back(id);
      // The file's list keeps each occurrence, but the map keeps one copy per digest: two equal
      // chunks are listed twice and become a single object.
      chunks.emplace(id, chunk);
    }
    entries.emplace_back(base::JsonObject{{"path", base::Json(file.path)},
                                          {"type", base::Json("file")},
                                          {"mode", base::Json(420)},
                                          {"size", base::Json(std::uint64_t{file.content.size()})},
                                          {"sha256", base::Json(digest(file.content))},
                                          {"chunks", base::Json(std::move(list))}});
  }
  const base::Json content(base::JsonObject{{"chunk_size", base::Json(4194304)},
                                            {"entries", base::Json(std::move(entries))},
                                            {"kind", base::Json("checkpoint")},
                                            {"profile", base::Json("store")}});
  // The id covers the content and relationships only. The record below contains the id, so it
  // cannot be what is hashed, and its name has no influence on the id.
  const std::string artifact_id = digest(canonical(base::Json(
      base::JsonObject{{"content", content}, {"relationships", base::Json(base::JsonObject{})}})));
  const std::string record =
      canonical(base::Json(base::JsonObject{{"format", base::Json("vellox-catalog-artifact")},
                                            {"version", base::Json(1)},
                                            {"id", base::Json(artifact_id)},
                                            {"name", base::Json("model-a")},
                                            {"content", content},
                                            {"relationships", base::Json(base::JsonObject{})}}));

  CatalogModel model;
  TransportPlan& plan = model.transport;
  plan.format = std::string(TRANSPORT_PLAN_FORMAT);
  plan.version = TRANSPORT_PLAN_VERSION;
  plan.artifacts = {{.id = artifact_id,
                     .name = "model-a",
                     .kind = TransportArtifactKind::Checkpoint,
                     .manifest_size = record.size()}};
  // Each asset is paired with its bytes so that the two stay together through the sort below.
  std::vector<std::pair<TransportAsset, std::string>> assets;
  assets.push_back({{.kind = AssetKind::ArtifactManifest,
                     .path = "manifests/" + artifact_id + ".json",
                     .bytes = record.size(),
                     .sha256 = digest(record)},
                    record});
  // Counts the stored bytes: the record once, then metadata and payload per distinct chunk, so
  // repeated chunks add nothing.
  std::uint64_t physical = record.size();
  for (const auto& [id, chunk] : chunks) {
    // The codec is \"raw\", so the raw and stored sizes are both the chunk's length.
    const std::string metadata = canonical(
        base::Json(base::JsonObject{{"codec", base::Json("raw")},
                                    {"raw_size", base::Json(std::uint64_t{chunk.size()})},
                                    {"stored_size", base::Json(std::uint64_t{chunk.size()})}}));
    // The first two digits of the digest form a directory level: an id starting \"ab12\" lies
    // under \"objects/ab/ab12.../\".
    const std::string directory = "objects/" + id.substr(0, 2) + "/" + id + "/";
    plan.objects.push_back(
        {.id = id, .stored_size = chunk.size(), .physical_size = metadata.size() + chunk.size()});
    assets.push_back({{.kind = AssetKind::ObjectMetadata,
                       .path = directory + "metadata.json",
                       .bytes = metadata.size(),
                       .sha256 = digest(metadata)},
                      metadata});
    // The payload is the chunk itself, so its digest is the object id and needs no second hashing.
    assets.push_back({{.kind = AssetKind::ObjectPayload,
                       .path = directory + "payload",
                       .bytes = chunk.size(),
                       .sha256 = id},
                      chunk});
    physical += metadata.size() + chunk.size();
  }
  // Orders by asset kind first and by path within a kind. Ordinals are positions in this order, so
  // the sort must come before they are given out.
  std::sort(assets.begin(), assets.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.kind, a.first.path) < std::pair(b.first.kind, b.first.path);
  });
  for (std::size_t i = 0; i < assets.size(); ++i) {
    assets[i].first.ordinal = i;
    // Computed once the other fields are set, the ordinal included; a later change to the asset
    // would leave the id out of step with it.
    assets[i].first.transport_id = transport_id(assets[i].first);
    model.asset_bytes[assets[i].first.transport_id] = assets[i].second;
    plan.assets.push_back(assets[i].first);
  }
  plan.totals = {.assets = assets.size(), .physical_bytes = physical};
  // Computed last, when artifacts, objects, assets and totals are all in place.
  plan.revision_id = plan.computed_revision_id();

  origin::OriginPlan& origin = model.origin;
  origin.format = std::string(origin::ORIGIN_PLAN_FORMAT);
  origin.version = origin::ORIGIN_PLAN_VERSION;
  origin.transport_revision_id = plan.revision_id;
  origin.provider = origin::OriginProvider::HuggingFace;
  origin.repository = std::move(repository);
  // A fixed text gives a stable stand-alone commit of 40 hex digits, the same for every model
  // built here.
  origin.resolved_commit = digest("commit").substr(0, 40);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The origin files follow the sorted order, so entry i here and model.files[i] are the same
    // file, which DirectoryOriginFiles::write relies on.
    origin.files.push_back({.ordinal = i,
                            .artifact_id = artifact_id,
                            .path = files[i].path,
                            .origin_path = files[i].path,
                            .bytes = files[i].content.size(),
                            .sha256 = digest(files[i].content)});
    total += files[i].content.size();
  }
  origin.totals = {.files = files.size(), .physical_bytes = total};
  // Taken after the totals and the transport revision are filled in, so that the id is computed
  // from the finished plan.
  origin.origin_plan_id = origin.computed_origin_plan_id();
  // Moved only now, because the loop above still reads the paths and contents.
  model.files = std::move(files);
  return model;
}

// Deterministic bytes that differ from chunk to chunk.
inline std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // The added 1 gives seed 0 a start of 1; from a state of zero the shifts below would produce
  // nothing but zero bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    // A xorshift step on 32 bits, of which the low byte is kept. From x = 1 the three lines give
    // 8193, 8193 and 270369, so the first byte is 33.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// The origin staging store as model preparation reads it: "<root>/<artifact id>/<path>", each
// file hashed again on every request.
class DirectoryOriginFiles final : public VerifiedOriginFiles {
 public:
  explicit DirectoryOriginFiles(std::filesystem::path root) : root_(std::move(root)) {}

  // Lays the files out exactly where verified_path looks for them; the parent directories come
  // first because a model path may itself contain directories.
  static void write(const std::filesystem::path& root, const CatalogModel& model) {
    for (std::size_t i = 0; i < model.files.size(); ++i) {
      const std::filesystem::path target =
          root / model.origin.files[i].artifact_id / model.files[i].path;
      base::make_directories(target.parent_path(), 0700);
      base::testing::write_file(target, model.files[i].content, 0600);
    }
  }

  std::filesystem::path verified_path(std::string_view,
                                      const origin::OriginFile& file) const override {
    const std::filesystem::path path = root_ / file.artifact_id / file.path;
    // The type test comes first, so a missing file is reported as a staging integrity failure and
    // hashing is not attempted on it.
    if (!std::filesystem::is_regular_file(path) || base::sha256_file_hex(path) != file.sha256) {
      throw ModelMaterializationFailure(map_staging_error("origin_staging_integrity"));
    }
    return path;
  }
  // The session argument is ignored here as in verified_path: nothing is kept per session, so
  // there is nothing to discard.
  void discard_session(std::string_view) const override {}

 private:
  std::filesystem::path root_;
};

}  // namespace vellox_razod_agent::model_store::testing

#pragma GCC diagnostic pop
