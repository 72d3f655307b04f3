// Writes the seed corpora of the manifest, archive and activation index fuzz targets:
//   manifest_seeds MANIFEST_DIR ARCHIVE_DIR ACTIVATION_INDEX_DIR
// Every seed is a valid manifest (checked here before it is written) that exercises one part of the
// validator: delta chains, catalogs, both tensor indexes and every extension. Each manifest is also
// written as a complete archive whose chunk members have the declared stored sizes.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/zip.hpp"
#include "vellox/activation_format.hpp"
#include "vellox/codec_bundle_contract.hpp"
#include "vellox/format.hpp"
#include "vellox/huggingface_contract.hpp"
#include "vellox/zediduradi_contract.hpp"
#include "vellox/zediduradi_mlx_bundle.hpp"

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using vellox::format::sha256_bytes;

std::string digest_of(const std::string& text) { return sha256_bytes(std::string_view(text)); }

std::string numbered_digest(std::size_t n) {
  const std::string text = std::to_string(n);
  return std::string(64 - text.size(), '0') + text;
}

Json u(std::uint64_t value) { return Json(static_cast<unsigned long long>(value)); }

// A manifest under construction; totals are computed when it is finished.
class Manifest {
 public:
  explicit Manifest(std::string kind, std::uint64_t chunk_size = 65536)
      : kind_(std::move(kind)), chunk_size_(chunk_size) {}

  void chunk(const std::string& digest, std::uint64_t raw_size, std::uint64_t stored_size,
             JsonObject record = {{"codec", "raw"}}) {
    record.insert_or_assign("raw_size", u(raw_size));
    record.insert_or_assign("stored_size", u(stored_size));
    chunks_.insert_or_assign(digest, Json(std::move(record)));
  }

  // A file split into chunks of at most the chunk size, each with its own made-up digest.
  Json& file(const std::string& path, std::uint64_t size, const std::string& sha256 = "") {
    JsonArray list;
    for (std::uint64_t done = 0; done < size;) {
      const std::uint64_t piece = std::min(chunk_size_, size - done);
      const std::string digest = digest_of(path + "#" + std::to_string(done));
      chunk(digest, piece, piece);
      list.emplace_back(digest);
      done += piece;
    }
    return file_from(path, size, std::move(list), sha256);
  }

  Json& file_from(const std::string& path, std::uint64_t size, JsonArray chunks,
                  const std::string& sha256 = "") {
    entries_.emplace_back(JsonObject{{"path", path},
                                     {"type", "file"},
                                     {"mode", 0644},
                                     {"size", u(size)},
                                     {"sha256", sha256.empty() ? digest_of(path) : sha256},
                                     {"chunks", Json(std::move(chunks))}});
    return entries_.back();
  }

  void directory(const std::string& path) {
    entries_.emplace_back(
        JsonObject{{"path", path}, {"type", "directory"}, {"mode", 0755}, {"size", 0}});
  }

  Json build(bool optional_totals = true) const {
    std::uint64_t raw = 0, files = 0, dirs = 0, refs = 0, tensor_files = 0, tensors = 0;
    for (const Json& entry : entries_) {
      if (entry.find("type")->as_string() == "file") {
        ++files;
        raw += *entry.find("size")->to_uint64();
        refs += entry.find("chunks")->size();
      } else {
        ++dirs;
      }
      if (const Json* index = entry.find("tensor_index")) {
        ++tensor_files;
        tensors += index->find("tensors")->size();
      }
    }
    std::uint64_t unique = 0, stored = 0, delta = 0, delta_stored = 0;
    for (const auto& member : chunks_) {
      unique += *member.value.find("raw_size")->to_uint64();
      stored += *member.value.find("stored_size")->to_uint64();
      if (member.value.find("codec")->as_string() == "delta") {
        ++delta;
        delta_stored += *member.value.find("stored_size")->to_uint64();
      }
    }
    JsonObject totals{{"raw_bytes", u(raw)},
                      {"files", u(files)},
                      {"directories", u(dirs)},
                      {"unique_raw_bytes", u(unique)},
                      {"stored_payload_bytes", u(stored)},
                      {"unique_chunks", u(chunks_.size())},
                      {"chunk_references", u(refs)}};
    if (optional_totals) {
      totals.insert_or_assign("delta_chunks", u(delta));
      totals.insert_or_assign("delta_stored_bytes", u(delta_stored));
      totals.insert_or_assign("tensor_files", u(tensor_files));
      totals.insert_or_assign("tensors", u(tensors));
    }
    return JsonObject{{"format", "vellox"},
                      {"version", 1},
                      {"kind", kind_},
                      {"profile", "balanced"},
                      {"chunk_size", u(chunk_size_)},
                      {"entries", Json(entries_)},
                      {"chunks", Json(chunks_)},
                      {"totals", Json(std::move(totals))}};
  }

  const JsonArray& entries() const { return entries_; }

 private:
  std::string kind_;
  std::uint64_t chunk_size_;
  JsonArray entries_;
  JsonObject chunks_;
};

// --- The seeds ----------------------------------------------------------------------------------

Json empty_manifest() { return Manifest("generic").build(false); }

// Files and folders, every codec, a delta chain of the greatest depth, a chunk no file lists, a
// chunk listed twice, and a catalog whose artifacts form a chain.
Json chunk_graph_manifest() {
  Manifest m("checkpoint");
  m.directory("weights");
  m.file("weights/a.bin", 7000);
  m.file("README", 0);
  const std::string d0 = numbered_digest(1);
  m.chunk(d0, 4096, 4096);
  m.chunk(numbered_digest(2), 4096, 1000, {{"codec", "zlib"}});
  m.chunk(numbered_digest(3), 4096, 900, {{"codec", "lzma"}});
  m.chunk(numbered_digest(4), 4096, 800, {{"codec", "zstd"}});
  std::string below = d0;
  static const char* const transforms[] = {"xor", "sub-u16-zigzag-shuffle", "xor-bitplane",
                                           "sub-u64"};
  for (int depth = 1; depth <= 4; ++depth) {
    const std::string digest = numbered_digest(10 + depth);
    m.chunk(digest, 4096, 300,
            {{"codec", "delta"},
             {"delta_codec", depth % 2 ? "zstd" : "raw"},
             {"delta_transform", transforms[depth - 1]},
             {"base", below},
             {"delta_depth", depth}});
    below = digest;
  }
  m.file_from("weights/delta.bin", 3 * 4096, JsonArray{below, d0, below});
  m.chunk(numbered_digest(99), 10, 10);  // listed by no file
  Json manifest = m.build();
  JsonArray artifacts;
  for (int i = 0; i < 4; ++i) {
    artifacts.emplace_back(
        JsonObject{{"id", numbered_digest(200 + i)},
                   {"name", "artifact-" + std::to_string(i)},
                   {"kind", i == 0 ? "checkpoint" : "adapter"},
                   {"base_artifact", i == 0 ? Json(nullptr) : Json(numbered_digest(200 + i - 1))}});
  }
  manifest["catalog"] = JsonObject{{"root_artifact", numbered_digest(203)},
                                   {"dependencies_included", true},
                                   {"artifacts", Json(std::move(artifacts))}};
  return manifest;
}

Json safetensors_manifest() {
  Manifest m("checkpoint");
  const std::uint64_t sizes[] = {100, 100, 50, 100, 100, 30, 40};
  JsonArray list;
  for (std::size_t i = 0; i < 7; ++i) {
    m.chunk(numbered_digest(i + 1), sizes[i], sizes[i]);
    list.emplace_back(numbered_digest(i + 1));
  }
  const auto record = [](const char* name, std::uint64_t offset, std::uint64_t length,
                         JsonArray chunks) {
    return Json(JsonObject{{"name", name},
                           {"dtype", "U8"},
                           {"shape", JsonArray{u(length)}},
                           {"offset", u(offset)},
                           {"length", u(length)},
                           {"sha256", std::string(64, 'e')},
                           {"chunks", Json(std::move(chunks))}});
  };
  Json& entry = m.file_from("model.safetensors", 520, list);
  entry["tensor_index"] = JsonObject{
      {"format", "safetensors"},
      {"data_offset", 250},
      {"metadata", JsonObject{{"k", "v"}}},
      {"tensors", JsonArray{record("a", 250, 230,
                                   {numbered_digest(4), numbered_digest(5), numbered_digest(6)}),
                            record("b", 480, 0, {}), record("c", 480, 40, {numbered_digest(7)})}}};
  return m.build();
}

Json gguf_manifest() {
  Manifest m("checkpoint");
  const std::string a = numbered_digest(1), b = numbered_digest(2), gap = numbered_digest(3),
                    c = numbered_digest(4);
  m.chunk(a, 64, 64);
  m.chunk(b, 68, 68);
  m.chunk(gap, 28, 28);
  m.chunk(c, 68, 68);
  Json& entry = m.file_from("model.gguf", 228, JsonArray{a, b, gap, c});
  const auto tensor = [](const char* name, JsonArray shape, std::uint64_t offset,
                         const std::string& chunk, char digit) {
    return Json(JsonObject{{"name", name},
                           {"type_id", 8},
                           {"dtype", "Q8_0"},
                           {"shape", Json(std::move(shape))},
                           {"offset", u(offset)},
                           {"length", 68},
                           {"sha256", std::string(64, digit)},
                           {"chunks", JsonArray{chunk}}});
  };
  entry["tensor_index"] = JsonObject{
      {"format", "gguf"},
      {"version", 3},
      {"endian", "little"},
      {"alignment", 32},
      {"data_offset", 64},
      {"metadata",
       JsonObject{
           {"general.architecture", JsonObject{{"value_type", "STRING"}}},
           {"tokens", JsonObject{{"value_type", "ARRAY"}, {"array_type", "STRING"}, {"count", 3}}},
           {"n",
            JsonObject{{"value_type", "UINT32"}, {"array_type", nullptr}, {"count", nullptr}}}}},
      {"tensors", JsonArray{tensor("B", JsonArray{64}, 160, c, '0'),
                            tensor("A", JsonArray{32, 2}, 64, b, '1')}}};
  return m.build();
}

Json huggingface_manifest(bool hub) {
  Manifest m(hub ? "checkpoint" : "adapter");
  m.directory("tiny");
  m.file("tiny/config.json", 12);
  m.directory("tiny/sub");
  m.file("tiny/sub/w\xC3\xA9ights.bin", 3000);
  Json manifest = m.build();
  const Json& entries = *manifest.find("entries");
  manifest["huggingface"] = JsonObject{
      {"format", "vellox-huggingface"},
      {"version", 1},
      {"kind", hub ? "checkpoint" : "adapter"},
      {"source", JsonObject{{"type", hub ? "hub" : "local"},
                            {"identifier", "org/tiny"},
                            {"revision", hub ? Json(std::string(40, 'a')) : Json(nullptr)}}},
      {"root", "tiny"},
      {"files", 2},
      {"raw_bytes", 3012},
      {"tree_sha256", vellox::huggingface_contract::tree_sha256(entries, "tiny")}};
  return manifest;
}

Json codec_bundle_manifest() {
  Manifest m("generic");
  m.directory("codec");
  const std::pair<const char*, std::uint64_t> files[] = {{"codec/metadata.json", 120},
                                                         {"codec/decoder.safetensors", 2048},
                                                         {"codec/entropy.safetensors", 512},
                                                         {"codec/packet.hbg3", 40}};
  for (const auto& [path, size] : files) m.file(path, size);
  const auto resource = [](const char* role, const char* media, const char* path,
                           std::uint64_t size) {
    return Json(JsonObject{{"role", role},
                           {"media_type", media},
                           {"entry", path},
                           {"bytes", u(size)},
                           {"sha256", digest_of(path)}});
  };
  Json extension = JsonObject{
      {"format", "vellox-codec-bundle"},
      {"version", 1},
      {"codec", JsonObject{{"abi", "vellox.activation-codec"},
                           {"abi_version", 1},
                           {"id", "vx-codec"},
                           {"version", "1.2.0"},
                           {"packet_format", "vx.packet"},
                           {"mode", "lossy"},
                           {"status", "experimental"}}},
      {"dictionary_id", "dict-1"},
      {"model", JsonObject{{"id", "org/model-7b"},
                           {"sha256", digest_of("model")},
                           {"layer", 12},
                           {"hidden_size", 4096}}},
      {"resources", JsonArray{resource("metadata", "application/json", "codec/metadata.json", 120),
                              resource("decoder-weights", "application/vnd.safetensors",
                                       "codec/decoder.safetensors", 2048),
                              resource("entropy-tables", "application/vnd.safetensors",
                                       "codec/entropy.safetensors", 512),
                              resource("conformance-packet", "application/octet-stream",
                                       "codec/packet.hbg3", 40)}}};
  extension["bundle_sha256"] = vellox::codec_bundle_contract::codec_bundle_sha256(extension);
  Json manifest = m.build();
  manifest["codec_bundle"] = std::move(extension);
  return manifest;
}

Json zediduradi_manifest() {
  Manifest m("generic");
  m.directory("zediduradi");
  m.file("zediduradi/payload.vxintra", 4096, std::string(64, 'b'));
  Json extension = JsonObject{{"format", "vellox-intramodel-envelope"},
                              {"version", 1},
                              {"method", "zediduradi-v1"},
                              {"self_contained", true},
                              {"required_parents", JsonArray{}},
                              {"label", "qwen-7b.Q4_K"},
                              {"source", JsonObject{{"container", "gguf"},
                                                    {"filename", "model.gguf"},
                                                    {"bytes", 10000},
                                                    {"sha256", std::string(64, 'a')}}},
                              {"archive", JsonObject{{"entry", "zediduradi/payload.vxintra"},
                                                     {"format", "vellox-intramodel-experiment"},
                                                     {"version", 1},
                                                     {"magic", "VXINTRA1"},
                                                     {"bytes", 4096},
                                                     {"sha256", std::string(64, 'b')}}}};
  extension["contract_sha256"] = vellox::zediduradi_contract::zediduradi_contract_sha256(extension);
  Json manifest = m.build();
  manifest["zediduradi_archive"] = std::move(extension);
  return manifest;
}

std::string directory_tree_sha256(const Json& source) {
  JsonArray files;
  for (const Json& file : source.find("files")->as_array()) {
    files.emplace_back(JsonObject{{"path", *file.find("path")},
                                  {"size", *file.find("size")},
                                  {"mode", *file.find("mode")},
                                  {"sha256", *file.find("sha256")}});
  }
  return sha256_bytes(vellox::format::canonical_json(
      JsonObject{{"directories", *source.find("directories")}, {"files", Json(std::move(files))}}));
}

Json directory_envelope_manifest(bool safetensors) {
  const std::string config(64, '1'), weights(64, '2'), payload(64, '3');
  const std::string member = "model/.vellox-intramodel/sub/model.safetensors.vxintra";
  Manifest m("generic");
  m.directory("model");
  m.directory("model/.vellox-intramodel");
  m.directory("model/.vellox-intramodel/sub");
  m.file(member, 5000, payload);
  m.file("model/config.json", 120, config);
  m.directory("model/sub");
  const auto raw_file = [](const std::string& path, std::uint64_t size, const std::string& sha) {
    return Json(JsonObject{{"path", path},
                           {"mode", 0644},
                           {"size", u(size)},
                           {"sha256", sha},
                           {"storage", JsonObject{{"kind", "raw"}, {"entry", "model/" + path}}}});
  };
  Json encoded = raw_file("sub/model.safetensors", 900000, weights);
  encoded["storage"] = JsonObject{{"kind", "zediduradi"},
                                  {"entry", member},
                                  {"container", "safetensors"},
                                  {"format", "vellox-intramodel-experiment"},
                                  {"magic", "VXINTRA1"},
                                  {"version", 1},
                                  {"bytes", 5000},
                                  {"sha256", payload}};
  Json extension = JsonObject{
      {"format",
       safetensors ? "vellox-intramodel-safetensors-envelope" : "vellox-intramodel-mlx-envelope"},
      {"version", 1},
      {"method", safetensors ? "zediduradi-safetensors-v1" : "zediduradi-mlx-v1"},
      {"label", "Qwen2.5-7B-4bit"},
      {"archive_root", "model"},
      {"self_contained", true},
      {"required_parents", JsonArray{}},
      {"source", JsonObject{{"directories", JsonArray{JsonObject{{"path", "sub"}, {"mode", 0755}}}},
                            {"files", JsonArray{raw_file("config.json", 120, config), encoded}},
                            {"files_count", 2},
                            {"logical_bytes", 900120}}}};
  extension["source"]["tree_sha256"] = directory_tree_sha256(*extension.find("source"));
  extension["contract_sha256"] =
      vellox::zediduradi_mlx_bundle::directory_contract_sha256(extension);
  Json manifest = m.build();
  manifest[safetensors ? "zediduradi_safetensors_archive" : "zediduradi_mlx_archive"] =
      std::move(extension);
  return manifest;
}

// Two shards: "shards/a.bin" (128 bytes: blocks of 100 and 28) and "shards/b.bin" (64 bytes).
vellox::activation_format::BlockIndex sample_block_index() {
  return {
      .entries = {"shards/a.bin", "shards/b.bin"},
      .entry_record_counts = {2, 1},
      .layers = {0, 3},
      .sequences = {"seq-a", "seq-b"},
      .dtypes = {"bf16", "f16"},
      .shape_tails = {{8}, {8, 16}},
      .records = {{0, 0, 0, 100, 2, 0, 0}, {0, 0, 1, 28, 1, 1, 1}, {1, 1, 0, 64, 3, 0, 0}},
  };
}

Json activation_manifest(bool promoted) {
  using namespace vellox::activation_format;
  Manifest m("activations");
  m.directory("shards");
  m.file("shards/a.bin", 128);
  m.file("shards/b.bin", 64);
  const BlockIndex index = sample_block_index();
  Json extension = JsonObject{
      {"format", "vellox-activations"},
      {"version", 1},
      {"model",
       JsonObject{{"id", "org/model-7b"}, {"revision", "main"}, {"sha256", digest_of("model")}}},
      {"codec", JsonObject{{"abi", "vellox.activation-codec"},
                           {"abi_version", 1},
                           {"id", "vx-codec"},
                           {"version", "1.2.0"},
                           {"packet_format", "vx.packet"},
                           {"mode", promoted ? "lossy" : "lossless"},
                           {"status", promoted ? "promoted" : "stable"}}},
      {"dictionary", promoted
                         ? Json(JsonObject{{"storage", "external"},
                                           {"id", "dict-1"},
                                           {"bytes", 4096},
                                           {"sha256", digest_of("d")}})
                         : Json(JsonObject{{"storage", "none"}, {"id", "no-dict"}, {"bytes", 0}})},
      {"block_index", encode_activation_block_index(index)},
      {"payload_set_sha256", digest_of("payloads")},
      {"totals", JsonObject{{"blocks", 3},
                            {"tokens", 6},
                            {"marginal_bits", 192 * 8},
                            {"dictionary_bytes", promoted ? 4096 : 0}}}};
  if (promoted) {
    extension["gates"] = JsonObject{{"max_marginal_bits_per_token", 300.0},
                                    {"max_delta_loss", 0.5},
                                    {"require_packet_roundtrip_exact", true}};
  }
  extension["contract_sha256"] = activation_contract_sha256(extension);
  if (promoted) {
    extension["evaluation"] =
        JsonObject{{"format", "vellox-functional-evaluation"},
                   {"version", 2},
                   {"contract_sha256", *extension.find("contract_sha256")},
                   {"model_sha256", digest_of("model")},
                   {"corpus_sha256", digest_of("corpus")},
                   {"evaluator", JsonObject{{"id", "vx-eval"}, {"version", "2024.1"}}},
                   {"activation_source", JsonObject{{"kind", "archive-blocks"},
                                                    {"payload_set_sha256", digest_of("payloads")},
                                                    {"live_hidden_bypass", false}}},
                   {"tokens", 6},
                   {"marginal_bits", 192 * 8},
                   {"baseline_loss", 2.0},
                   {"reconstructed_loss", 2.25},
                   {"delta_loss", 0.25},
                   {"packet_roundtrip_exact", true}};
  }
  Json manifest = m.build();
  manifest["activation_archive"] = std::move(extension);
  return manifest;
}

void write_archive(const std::filesystem::path& path, const Json& manifest, bool zip64) {
  base::ZipWriter writer(path, {.force_zip64 = zip64});
  const std::string text = vellox::format::canonical_json(manifest);
  // The manifest first in one seed and last in the other: readers must not depend on the order.
  if (zip64) writer.add(vellox::format::zip_info("VELLOX.json"), base::as_bytes(text));
  for (const auto& member : manifest.find("chunks")->as_object()) {
    const std::uint64_t size = *member.value.find("stored_size")->to_uint64();
    writer.add(vellox::format::zip_info("chunks/" + member.key),
               base::Bytes(static_cast<std::size_t>(size), static_cast<std::uint8_t>(size)));
  }
  if (!zip64) writer.add(vellox::format::zip_info("VELLOX.json"), base::as_bytes(text));
  writer.finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: manifest_seeds MANIFEST_DIR ARCHIVE_DIR ACTIVATION_INDEX_DIR\n");
    return 2;
  }
  const std::filesystem::path manifests = argv[1], archives = argv[2], indexes = argv[3];
  std::filesystem::create_directories(manifests);
  std::filesystem::create_directories(archives);
  std::filesystem::create_directories(indexes);
  const auto write_index = [&](const char* name,
                               const vellox::activation_format::BlockIndex& index) {
    const base::Bytes raw = vellox::activation_format::detail::encode_raw_index(index);
    std::ofstream(indexes / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  };
  write_index("empty", {});
  write_index("sample", sample_block_index());
  write_index("single", {.entries = {"shards/b.bin"},
                         .entry_record_counts = {1},
                         .layers = {(std::uint64_t{1} << 63) - 1},
                         .sequences = {"s\xC3\xA9"},
                         .dtypes = {"f16"},
                         .shape_tails = {{4096, 2, 0}},
                         .records = {{0, 0, 0, 64, 1, 0, 0}}});
  const std::vector<std::pair<const char*, Json (*)()>> seeds = {
      {"empty", empty_manifest},
      {"chunk-graph", chunk_graph_manifest},
      {"safetensors", safetensors_manifest},
      {"gguf", gguf_manifest},
      {"huggingface-hub", [] { return huggingface_manifest(true); }},
      {"huggingface-local", [] { return huggingface_manifest(false); }},
      {"codec-bundle", codec_bundle_manifest},
      {"zediduradi", zediduradi_manifest},
      {"zediduradi-mlx", [] { return directory_envelope_manifest(false); }},
      {"zediduradi-safetensors", [] { return directory_envelope_manifest(true); }},
      {"activations-lossless", [] { return activation_manifest(false); }},
      {"activations-promoted", [] { return activation_manifest(true); }},
  };
  int failures = 0;
  bool zip64 = false;
  for (const auto& [name, make] : seeds) {
    const Json manifest = make();
    try {
      vellox::format::validate_manifest(manifest);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "seed %s is invalid: %s\n", name, error.what());
      ++failures;
      continue;
    }
    std::ofstream(manifests / (std::string(name) + ".json"), std::ios::binary)
        << vellox::format::canonical_json(manifest);
    write_archive(archives / (std::string(name) + ".vellox"), manifest, zip64);
    zip64 = !zip64;
  }
  return failures == 0 ? 0 : 1;
}
