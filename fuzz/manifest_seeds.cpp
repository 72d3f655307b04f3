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
#include "vellox/archive/activation_format.hpp"
#include "vellox/archive/codec_bundle_contract.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/huggingface_contract.hpp"
#include "vellox/archive/zediduradi_contract.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/testing/fixtures.hpp"

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using vellox::format::sha256_bytes;

using vellox::testing::digest_of;

// Pads the decimal form of n with zeros on the left to 64 characters, so 12 becomes 62 zeros
// followed by "12". Decimal digits are also hexadecimal digits, so the result has the shape of a
// SHA-256 digest without being the hash of anything. Distinct numbers give distinct digests, and a
// std::size_t is far too short in decimal for the subtraction to go below zero.
std::string numbered_digest(std::size_t n) {
  const std::string text = std::to_string(n);
  return std::string(64 - text.size(), '0') + text;
}

// The cast names one exact integer type for the Json constructor, since std::uint64_t is a
// different type (unsigned long) on some platforms.
Json u(std::uint64_t value) { return Json(static_cast<unsigned long long>(value)); }

using Manifest = vellox::testing::ManifestDraft;

// --- The seeds ----------------------------------------------------------------------------------

Json empty_manifest() { return Manifest("generic").build(false); }

// Files and folders, every codec, a delta chain of the greatest depth, a chunk no file lists, a
// chunk listed twice, and a catalog whose artifacts form a chain.
Json chunk_graph_manifest() {
  Manifest m("checkpoint");
  m.directory("weights");
  m.file("weights/a.bin", 7000);
  m.file("README", 0);
  // This chunk has equal raw and stored sizes and is the base of the delta chain below, which is
  // why its digest is kept in a variable.
  const std::string d0 = numbered_digest(1);
  m.chunk(d0, 4096, 4096);
  m.chunk(numbered_digest(2), 4096, 1000, {{"codec", "zlib"}});
  m.chunk(numbered_digest(3), 4096, 900, {{"codec", "lzma"}});
  m.chunk(numbered_digest(4), 4096, 800, {{"codec", "zstd"}});
  // Holds the digest of the previous link, starting with the plain chunk, so that each delta names
  // the one before it as its base.
  std::string below = d0;
  // Indexed by depth - 1, so there must be one transform for each depth the loop visits.
  static const char* const transforms[] = {"xor", "sub-u16-zigzag-shuffle", "xor-bitplane",
                                           "sub-u64"};
  // Depth 1 gets digest 11 on base 1, depth 2 gets 12 on base 11, and so on up to 14 on base 13.
  // The inner codec alternates: zstd at depths 1 and 3, raw at 2 and 4.
  for (int depth = 1; depth <= 4; ++depth) {
    // Starting at 11 keeps the deltas clear of digests 1 to 4 used above; a repeated number would
    // name the same chunk twice.
    const std::string digest = numbered_digest(10 + depth);
    m.chunk(digest, 4096, 300,
            {{"codec", "delta"},
             {"delta_codec", depth % 2 ? "zstd" : "raw"},
             {"delta_transform", transforms[depth - 1]},
             {"base", below},
             {"delta_depth", depth}});
    below = digest;
  }
  // After the loop, below is the deepest delta, digest 14. The file lists it, the plain chunk and
  // then the delta again, and each stands for 4096 raw bytes, which gives the size of 3 * 4096 =
  // 12288.
  m.file_from("weights/delta.bin", 3 * 4096, JsonArray{below, d0, below});
  m.chunk(numbered_digest(99), 10, 10);  // listed by no file
  Json manifest = m.build();
  JsonArray artifacts;
  // Artifacts 200 to 203 each name their predecessor as base. Number 200 is the checkpoint at the
  // bottom with a null base, and the other three are adapters.
  for (int i = 0; i < 4; ++i) {
    artifacts.emplace_back(
        JsonObject{{"id", numbered_digest(200 + i)},
                   {"name", "artifact-" + std::to_string(i)},
                   {"kind", i == 0 ? "checkpoint" : "adapter"},
                   {"base_artifact", i == 0 ? Json(nullptr) : Json(numbered_digest(200 + i - 1))}});
  }
  // The root is the last artifact, so following base_artifact from it goes 203, 202, 201, 200 and
  // reaches every artifact listed.
  manifest["catalog"] = JsonObject{{"root_artifact", numbered_digest(203)},
                                   {"dependencies_included", true},
                                   {"artifacts", Json(std::move(artifacts))}};
  return manifest;
}

// Builds one file of 520 bytes from seven chunks whose borders fall exactly on the borders of the
// header and the tensors.
Json safetensors_manifest() {
  Manifest m("checkpoint");
  // The first three chunks (100 + 100 + 50) fill the 250 bytes before the tensor data. The next
  // three (100 + 100 + 30) are the 230 bytes of tensor a, and the last 40 are tensor c.
  const std::uint64_t sizes[] = {100, 100, 50, 100, 100, 30, 40};
  JsonArray list;
  for (std::size_t i = 0; i < 7; ++i) {
    m.chunk(numbered_digest(i + 1), sizes[i], sizes[i]);
    list.emplace_back(numbered_digest(i + 1));
  }
  // Each U8 element takes one byte, so a one-dimensional shape equal to the length keeps shape,
  // dtype and length in agreement.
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
  // Tensor a spans 250 to 480 and c spans 480 to 520, the end of the file. Tensor b is the empty
  // case: length 0 and no chunks, at the same offset where c starts. The index is set through the
  // returned reference before build() is called.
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

// Lays out a 228-byte file as 64 bytes of header, 68 of tensor A, 28 of padding and 68 of tensor
// B. With an alignment of 32, the end of A at 64 + 68 = 132 is rounded up to 160, where B starts.
Json gguf_manifest() {
  Manifest m("checkpoint");
  const std::string a = numbered_digest(1), b = numbered_digest(2), gap = numbered_digest(3),
                    c = numbered_digest(4);
  m.chunk(a, 64, 64);
  m.chunk(b, 68, 68);
  // The padding has a chunk of its own, which the file lists but no tensor does.
  m.chunk(gap, 28, 28);
  m.chunk(c, 68, 68);
  Json& entry = m.file_from("model.gguf", 228, JsonArray{a, b, gap, c});
  // The length is fixed at 68 because both tensors hold 64 elements: Q8_0 packs 32 elements into a
  // 34-byte block, so 64 elements take two blocks. A caller with another element count would need
  // another length.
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
  // Tensor B is listed before A although it lies later in the file, so the order of the list
  // differs from the order of the offsets. The metadata shows a scalar with array_type and count
  // left out, an array with both set, and a scalar with both null.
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

// The flag switches several members together: a hub source goes with a checkpoint and a
// 40-character revision, a local one with an adapter and a null revision.
Json huggingface_manifest(bool hub) {
  Manifest m(hub ? "checkpoint" : "adapter");
  m.directory("tiny");
  m.file("tiny/config.json", 12);
  m.directory("tiny/sub");
  // The name holds a two-byte UTF-8 character, so paths beyond ASCII go into the tree digest. The
  // escape ends before the "i" because that is not a hexadecimal digit.
  m.file("tiny/sub/w\xC3\xA9ights.bin", 3000);
  Json manifest = m.build();
  // The right side of the assignment below is evaluated before operator[] on the left adds the new
  // member, so the tree digest is computed while this reference still points at the untouched
  // entries. The counts given there are written by hand: two files and 12 + 3000 = 3012 bytes.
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
  // The last file, of 40 bytes, is the one that the extra resource below describes; path and size
  // have to be changed in both places.
  const std::pair<const char*, std::uint64_t> files[] = {{"codec/metadata.json", 120},
                                                         {"codec/decoder.safetensors", 2048},
                                                         {"codec/entropy.safetensors", 512},
                                                         {"codec/packet.hbg3", 40}};
  for (const auto& [path, size] : files) m.file(path, size);
  // Works on a copy of the fixture, which gets one more resource than it came with.
  Json extension = vellox::testing::sample_codec_bundle().extension;
  extension["resources"].as_array().push_back(
      JsonObject{{"role", "conformance-packet"},
                 {"media_type", "application/octet-stream"},
                 {"entry", "codec/packet.hbg3"},
                 {"bytes", 40},
                 {"sha256", digest_of("codec/packet.hbg3")}});
  // The digest that came with the fixture was taken before the resource was added, so it has to be
  // computed again after the last change to the extension.
  extension["bundle_sha256"] = vellox::codec_bundle_contract::codec_bundle_sha256(extension);
  Json manifest = m.build();
  manifest["codec_bundle"] = std::move(extension);
  return manifest;
}

// The envelope comes from the fixtures and is not adjusted here. The path, size and digest of the
// file entry are therefore written out to go with it, and a change to the fixture may need a
// change here.
Json zediduradi_manifest() {
  Manifest m("generic");
  m.directory("zediduradi");
  m.file("zediduradi/payload.vxintra", 4096, std::string(64, 'b'));
  Json manifest = m.build();
  manifest["zediduradi_archive"] = vellox::testing::sample_zediduradi_envelope().extension;
  return manifest;
}

// Both envelope kinds share the same entries; the flag picks the manifest key and is passed on to
// the fixture, so that key and envelope are of the same kind. The digests of both files are given
// explicitly.
Json directory_envelope_manifest(bool safetensors) {
  Manifest m("generic");
  m.directory("model");
  m.directory("model/.vellox-intramodel");
  m.directory("model/.vellox-intramodel/sub");
  m.file("model/.vellox-intramodel/sub/model.safetensors.vxintra", 5000, std::string(64, '3'));
  m.file("model/config.json", 120, std::string(64, '1'));
  m.directory("model/sub");
  Json manifest = m.build();
  manifest[safetensors ? "zediduradi_safetensors_archive" : "zediduradi_mlx_archive"] =
      vellox::testing::sample_directory_envelope(safetensors);
  return manifest;
}

using vellox::testing::sample_block_index;

// The extension is built in a fixed order: the base members, then the gates, then the contract
// digest, then the evaluation, which quotes that digest. Without promoted, the result is a
// lossless, stable codec with no dictionary, gates or evaluation.
Json activation_manifest(bool promoted) {
  using namespace vellox::activation_format;
  Manifest m("activations");
  m.directory("shards");
  // The two shards hold 128 + 64 = 192 bytes, which is where the 192 * 8 = 1536 marginal bits in
  // the totals and the evaluation come from.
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
  // The gates go in before the contract digest is taken. The evaluation below meets them: 1536
  // bits over 6 tokens is 256 per token against a limit of 300, and the loss rises from 2.0 to
  // 2.25, a delta of 0.25 against 0.5.
  if (promoted) {
    extension["gates"] = JsonObject{{"max_marginal_bits_per_token", 300.0},
                                    {"max_delta_loss", 0.5},
                                    {"require_packet_roundtrip_exact", true}};
  }
  // Needs the extension complete apart from the evaluation, which can only be written once this
  // value exists. A member changed after this line would leave the digest stale.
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

// Expects a manifest that has passed validation, because the chunks member and each stored_size
// are dereferenced without a check; main calls it only after validate_manifest has returned.
void write_archive(const std::filesystem::path& path, const Json& manifest, bool zip64) {
  base::ZipWriter writer(path, {.force_zip64 = zip64});
  const std::string text = vellox::format::canonical_json(manifest);
  // The manifest first in one seed and last in the other: readers must not depend on the order.
  if (zip64) writer.add(vellox::format::zip_info("VELLOX.json"), base::as_bytes(text));
  // Each member is filled with one repeated byte, the low eight bits of its size: 300 bytes of 44,
  // or 4096 bytes of 0. Only the length matches the manifest; the content does not hash to the
  // digest in the member name.
  for (const auto& member : manifest.find("chunks")->as_object()) {
    const std::uint64_t size = *member.value.find("stored_size")->to_uint64();
    writer.add(vellox::format::zip_info("chunks/" + std::string(member.key)),
               base::Bytes(static_cast<std::size_t>(size), static_cast<std::uint8_t>(size)));
  }
  if (!zip64) writer.add(vellox::format::zip_info("VELLOX.json"), base::as_bytes(text));
  writer.finish();
}

}  // namespace

// Returns 2 for a wrong number of arguments, 1 when at least one seed failed validation and 0
// otherwise. An invalid seed is reported and skipped, and the remaining ones are still written.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: manifest_seeds MANIFEST_DIR ARCHIVE_DIR ACTIVATION_INDEX_DIR\n");
    return 2;
  }
  const std::filesystem::path manifests = argv[1], archives = argv[2], indexes = argv[3];
  std::filesystem::create_directories(manifests);
  std::filesystem::create_directories(archives);
  std::filesystem::create_directories(indexes);
  // Writes the raw encoding of the tables, not the form that activation_manifest embeds in JSON.
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // lambda returns.
  const auto write_index = [&](const char* name,
                               const vellox::activation_format::BlockIndex& index) {
    const base::Bytes raw = vellox::activation_format::detail::encode_raw_index(index);
    std::ofstream(indexes / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  };
  write_index("empty", {});
  write_index("sample", sample_block_index());
  // One record in one entry, with values at the edge: the layer is 2^63 - 1, the sequence name is
  // not plain ASCII and the shape tail contains a zero.
  write_index("single", {.entries = {"shards/b.bin"},
                         .entry_record_counts = {1},
                         .layers = {(std::uint64_t{1} << 63) - 1},
                         .sequences = {"s\xC3\xA9"},
                         .dtypes = {"f16"},
                         .shape_tails = {{4096, 2, 0}},
                         .records = {{0, 0, 0, 64, 1, 0, 0}}});
  // The lambdas capture nothing, so they convert to the same plain function pointer type as the
  // named builders; one with a capture would not fit this table.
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
  // Flips after each seed that is written, so archives alternate between the plain form with the
  // manifest last and the zip64 form with the manifest first. A skipped seed does not flip it.
  bool zip64 = false;
  for (const auto& [name, make] : seeds) {
    const Json manifest = make();
    // Validation comes before both writes, so a rejected manifest leaves neither a JSON file nor
    // an archive from this run.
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
