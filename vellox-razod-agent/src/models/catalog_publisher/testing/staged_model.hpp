// A staged public model as a transfer leaves it: one "store" checkpoint artifact whose objects are
// raw chunks of the model's files, laid out in a session directory (its manifest, each object's
// metadata and payload) with the transport plan that describes it. Tests only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

namespace vellox_razod_agent::testing {

// Everything a test needs to compare a transfer's result with: the plan, the manifest as written
// to disk, and the source files. The artifact id hashes the content and relationships but not the
// name, so two models with the same files and chunk size share an id even under different names.
struct StagedModel {
  transport::TransportPlan plan;
  std::string artifact_id;
  std::string manifest;                                    // the staged manifest's bytes
  std::vector<std::pair<std::string, std::string>> files;  // path, content; sorted by path
};

// Gives the object's directory relative to the session, fanned out by the first two characters of
// the id: "ab12" becomes "objects/ab/ab12/". The trailing slash lets callers append a file name
// directly, and the same string serves as the path in the plan.
inline std::string object_prefix(const std::string& id) {
  return "objects/" + id.substr(0, 2) + "/" + id + "/";
}

// Writes the artifact of `files` (path, content) with chunks of `chunk_size` bytes into `session`
// and returns it with its plan.
inline StagedModel stage_raw_model(const std::filesystem::path& session,
                                   std::vector<std::pair<std::string, std::string>> files,
                                   std::uint64_t chunk_size, const std::string& name = "model") {
  using base::Json;
  using base::JsonArray;
  using base::JsonObject;
  // The sort fixes the order of the manifest's entries, so the artifact id does not depend on the
  // order in which the caller listed the files.
  std::sort(files.begin(), files.end());
  std::map<std::string, std::string> objects;  // id -> payload
  JsonArray entries;
  for (const auto& [path, content] : files) {
    JsonArray chunks;
    // Ten bytes with a chunk size of 4 give pieces of 4, 4 and 2, since substr stops at the end of
    // the content. An empty file gets an entry with no chunks. chunk_size must be above zero, or
    // the offset never moves.
    for (std::size_t at = 0; at < content.size(); at += chunk_size) {
      const std::string piece = content.substr(at, chunk_size);
      const std::string id = base::sha256_hex(base::as_bytes(std::string_view(piece)));
      // A piece that occurs twice has one id, so it is stored once here while each file's chunk
      // list still names it at every place it is needed.
      objects.emplace(id, piece);
      chunks.emplace_back(id);
    }
    entries.emplace_back(
        JsonObject{{"chunks", Json(std::move(chunks))},
                   {"mode", Json(420)},
                   {"path", Json(path)},
                   {"sha256", Json(base::sha256_hex(base::as_bytes(std::string_view(content))))},
                   {"size", Json(content.size())},
                   {"type", Json("file")}});
  }
  const Json content(JsonObject{{"chunk_size", Json(chunk_size)},
                                {"entries", Json(std::move(entries))},
                                {"kind", Json("checkpoint")},
                                {"profile", Json("store")}});
  // The id has to be computed before the manifest is built, because the manifest carries it. It is
  // therefore not the hash of the manifest's bytes; that hash goes into the manifest asset's
  // sha256 below.
  const std::string id = base::sha256_hex(base::as_bytes(std::string_view(transport::canonical_json(
      Json(JsonObject{{"content", content}, {"relationships", Json::object()}})))));
  const std::string manifest = transport::canonical_json(Json(JsonObject{
      {"content", content},
      {"format", Json("vellox-catalog-artifact")},
      {"id", Json(id)},
      {"name", Json(name)},
      {"relationships", Json::object()},
      {"version", Json(1)},
  }));

  std::filesystem::create_directories(session / "manifests");
  base::testing::write_file(session / "manifests" / (id + ".json"), manifest);
  StagedModel staged;
  staged.artifact_id = id;
  staged.manifest = manifest;
  staged.files = files;
  transport::TransportPlan& plan = staged.plan;
  plan.format = transport::TRANSPORT_PLAN_FORMAT;
  plan.version = transport::TRANSPORT_PLAN_VERSION;
  plan.artifacts.push_back({id, name, transport::TransportArtifactKind::Checkpoint, std::nullopt,
                            manifest.size(), std::nullopt});
  // Appends one asset to the plan. The ordinal is the list's size before the push, so ordinals run
  // 0, 1, 2 in call order, and transport_id is taken once the other fields of the entry are filled
  // in.
  const auto asset = [&](transport::AssetKind kind, std::string path, const std::string& bytes) {
    transport::TransportAsset entry;
    entry.ordinal = plan.assets.size();
    entry.kind = kind;
    entry.path = std::move(path);
    entry.bytes = bytes.size();
    entry.sha256 = base::sha256_hex(base::as_bytes(std::string_view(bytes)));
    entry.transport_id = transport::transport_id(entry);
    plan.totals.physical_bytes += entry.bytes;
    plan.assets.push_back(std::move(entry));
  };
  // The manifest comes first, then all metadata, then all payloads, with objects in id order
  // within each group. Two distinct objects give ordinal 0 for the manifest, 1 and 2 for metadata,
  // 3 and 4 for payloads.
  asset(transport::AssetKind::ArtifactManifest, "manifests/" + id + ".json", manifest);
  std::map<std::string, std::string> metadata;
  for (const auto& [object, payload] : objects) {
    // The text is kept so that the file on disk and the asset hashed later come from the same
    // bytes. Both sizes are equal because the payload is stored raw.
    metadata[object] =
        transport::canonical_json(Json(JsonObject{{"codec", Json("raw")},
                                                  {"raw_size", Json(payload.size())},
                                                  {"stored_size", Json(payload.size())}}));
    std::filesystem::create_directories(session / object_prefix(object));
    base::testing::write_file(session / (object_prefix(object) + "metadata.json"),
                              metadata[object]);
    base::testing::write_file(session / (object_prefix(object) + "payload"), payload);
    // The last number is what the object takes up in total, payload plus metadata, while the
    // middle one is the payload alone.
    plan.objects.push_back({object, payload.size(), payload.size() + metadata[object].size()});
  }
  for (const auto& [object, text] : metadata) {
    asset(transport::AssetKind::ObjectMetadata, object_prefix(object) + "metadata.json", text);
  }
  for (const auto& [object, payload] : objects) {
    asset(transport::AssetKind::ObjectPayload, object_prefix(object) + "payload", payload);
  }
  // The revision id is computed from the plan itself, so it follows the last change to assets,
  // objects and totals, and validation runs on the finished plan.
  plan.totals.assets = plan.assets.size();
  plan.revision_id = plan.computed_revision_id();
  plan.validate();
  return staged;
}

}  // namespace vellox_razod_agent::testing
