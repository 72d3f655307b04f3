/*
 * Builds manifests, extension samples and GGUF bytes in memory, without reading or writing files.
 * A ManifestDraft gathers entries and chunk records separately, and building it joins them and
 * derives the totals from both. The sample functions fill an extension first and add its digests
 * last, because each digest is computed from the members already present. The GGUF writer works
 * out tensor offsets while it writes the descriptors, then places the data at those offsets.
 */
#include "vellox/testing/fixtures.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "vellox/archive/codec_bundle_contract.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/zediduradi_contract.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"

namespace vellox::testing {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

void put_u32(base::Bytes& out, std::uint32_t value) { base::store_le<std::uint32_t>(out, value); }
void put_u64(base::Bytes& out, std::uint64_t value) { base::store_le<std::uint64_t>(out, value); }
// A GGUF string is a 64-bit byte count followed by the bytes, with no terminating zero.
void put_text(base::Bytes& out, std::string_view text) {
  put_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// std::uint64_t is unsigned long on some platforms and unsigned long long on others; the cast
// gives Json the same type on both.
Json u(std::uint64_t value) { return Json(static_cast<unsigned long long>(value)); }

// Such an entry has no "chunks" member, which manifest_totals reads from file entries without a
// check, so it is not fit for that function as it stands.
Json file_entry(const std::string& path, std::uint64_t size, const std::string& sha256) {
  return JsonObject{{"path", path}, {"type", "file"}, {"size", u(size)}, {"sha256", sha256}};
}

Json directory_entry(const std::string& path) {
  return JsonObject{{"path", path}, {"type", "directory"}, {"size", 0}};
}

// The digest is made from the path, just as the codec bundle's entries make theirs, so the two
// agree as long as the caller passes the same path. The size has to be repeated by hand.
Json resource(const std::string& role, const std::string& media_type, const std::string& path,
              std::uint64_t size) {
  return JsonObject{{"role", role},
                    {"media_type", media_type},
                    {"entry", path},
                    {"bytes", u(size)},
                    {"sha256", digest_of(path)}};
}

}  // namespace

std::string digest_of(std::string_view text) { return format::sha256_bytes(text); }

// ---- Manifest draft
// ------------------------------------------------------------------------------

ManifestDraft::ManifestDraft(std::string kind, std::uint64_t chunk_size)
    : kind_(std::move(kind)), chunk_size_(chunk_size) {}

// The two sizes replace any already in `record`. A digest added again replaces the earlier chunk,
// so it counts once in the totals. A caller's own `record` must include "codec", which
// manifest_totals reads without a check.
void ManifestDraft::chunk(const std::string& digest, std::uint64_t raw_size,
                          std::uint64_t stored_size, JsonObject record) {
  record.insert_or_assign("raw_size", u(raw_size));
  record.insert_or_assign("stored_size", u(stored_size));
  chunks_.insert_or_assign(digest, Json(std::move(record)));
}

// With the default chunk size of 65536, a file of 150000 bytes gets chunks of 65536, 65536 and
// 18928 bytes. An empty file gets an empty chunk list. The chunk size must not be zero, or the
// loop would make no progress.
Json& ManifestDraft::file(const std::string& path, std::uint64_t size, const std::string& sha256) {
  JsonArray list;
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t piece = std::min(chunk_size_, size - done);
    // The digest text joins path and offset, such as "a.bin#65536", so equal-sized pieces at
    // different offsets or in different files remain separate chunks.
    const std::string digest = digest_of(path + "#" + std::to_string(done));
    chunk(digest, piece, piece);
    list.emplace_back(digest);
    done += piece;
  }
  return file_from(path, size, std::move(list), sha256);
}

// Neither the sum of the chunk sizes nor the presence of the digests in the draft is checked. The
// returned reference lets a caller add members such as "tensor_index"; use it before adding
// another entry, since growth of the list may move its elements.
Json& ManifestDraft::file_from(const std::string& path, std::uint64_t size, JsonArray chunks,
                               const std::string& sha256) {
  entries_.emplace_back(JsonObject{{"path", path},
                                   {"type", "file"},
                                   {"mode", 0644},
                                   {"size", u(size)},
                                   {"sha256", sha256.empty() ? digest_of(path) : sha256},
                                   {"chunks", Json(std::move(chunks))}});
  return entries_.back();
}

void ManifestDraft::directory(const std::string& path) {
  entries_.emplace_back(
      JsonObject{{"path", path}, {"type", "directory"}, {"mode", 0755}, {"size", 0}});
}

// Entries and chunks are copied, so the draft can be extended and built again afterwards.
Json ManifestDraft::build(bool optional_totals) const {
  Json manifest = JsonObject{{"format", "vellox"},
                             {"version", 1},
                             {"kind", kind_},
                             {"profile", "balanced"},
                             {"chunk_size", u(chunk_size_)},
                             {"entries", Json(entries_)},
                             {"chunks", Json(chunks_)}};
  // The right side is evaluated before the "totals" member is inserted, so the references from
  // find are no longer needed when the object grows.
  manifest["totals"] = manifest_totals(*manifest.find("entries"), *manifest.find("chunks"),
                                       {.delta = optional_totals, .tensors = optional_totals});
  return manifest;
}

// Raw bytes are summed per file, unique and stored bytes per chunk record. Two files of 100 bytes
// sharing one chunk stored in 40 bytes give raw_bytes 200, unique_raw_bytes 100,
// stored_payload_bytes 40, chunk_references 2 and unique_chunks 1.
JsonObject manifest_totals(const Json& entries, const Json& chunks, TotalsOptions options) {
  std::uint64_t raw = 0, files = 0, dirs = 0, refs = 0, tensor_files = 0, tensors = 0;
  for (const Json& entry : entries.as_array()) {
    // An entry of any type other than "file" is counted as a directory.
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
  for (const auto& member : chunks.as_object()) {
    unique += *member.value.find("raw_size")->to_uint64();
    stored += *member.value.find("stored_size")->to_uint64();
    // A delta chunk's stored size counts both here and in the overall stored sum.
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
                    {"unique_chunks", u(chunks.size())},
                    {"chunk_references", u(refs)}};
  // The options decide only which members appear; the counts are made either way.
  if (options.delta) {
    totals.insert_or_assign("delta_chunks", u(delta));
    totals.insert_or_assign("delta_stored_bytes", u(delta_stored));
  }
  if (options.tensors) {
    totals.insert_or_assign("tensor_files", u(tensor_files));
    totals.insert_or_assign("tensors", u(tensors));
  }
  return totals;
}

// ---- Extensions
// ----------------------------------------------------------------------------------

Envelope sample_codec_bundle() {
  // Paths and sizes appear twice, here and in "resources" below; change them together.
  Envelope bundle;
  bundle.entries = JsonArray{
      directory_entry("codec"),
      file_entry("codec/metadata.json", 120, digest_of("codec/metadata.json")),
      file_entry("codec/decoder.safetensors", 2048, digest_of("codec/decoder.safetensors")),
      file_entry("codec/entropy.safetensors", 512, digest_of("codec/entropy.safetensors"))};
  bundle.extension = JsonObject{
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
                                       "codec/entropy.safetensors", 512)}},
  };
  // Computed last, so a change to any member above must come before this step.
  bundle.extension["bundle_sha256"] = codec_bundle_contract::codec_bundle_sha256(bundle.extension);
  return bundle;
}

// The payload's path, size and digest are shared by the "archive" member and the file entry. The
// digests are repeated letters of the right length, not hashes of real content.
Envelope sample_zediduradi_envelope() {
  const std::string source_digest(64, 'a');
  const std::string payload_digest(64, 'b');
  Envelope envelope;
  envelope.extension = JsonObject{
      {"format", "vellox-intramodel-envelope"},
      {"version", 1},
      {"method", "zediduradi-v1"},
      {"self_contained", true},
      {"required_parents", JsonArray{}},
      {"label", "qwen-7b.Q4_K"},
      {"source", JsonObject{{"container", "gguf"},
                            {"filename", "model.gguf"},
                            {"bytes", 10000},
                            {"sha256", source_digest}}},
      {"archive", JsonObject{{"entry", "zediduradi/payload.vxintra"},
                             {"format", "vellox-intramodel-experiment"},
                             {"version", 1},
                             {"magic", "VXINTRA1"},
                             {"bytes", 4096},
                             {"sha256", payload_digest}}},
  };
  envelope.entries = JsonArray{
      directory_entry("zediduradi"),
      file_entry("zediduradi/payload.vxintra", 4096, payload_digest),
  };
  envelope.extension["contract_sha256"] =
      zediduradi_contract::zediduradi_contract_sha256(envelope.extension);
  return envelope;
}

// Storage is left out, so a file has the same tree digest whether it is kept raw or encoded. The
// files stay in their listed order, so reordering them changes the result.
std::string directory_tree_sha256(const Json& source) {
  JsonArray files;
  for (const Json& file : source.find("files")->as_array()) {
    files.emplace_back(JsonObject{{"path", *file.find("path")},
                                  {"size", *file.find("size")},
                                  {"mode", *file.find("mode")},
                                  {"sha256", *file.find("sha256")}});
  }
  return format::sha256_bytes(format::canonical_json(
      JsonObject{{"directories", *source.find("directories")}, {"files", Json(std::move(files))}}));
}

Json sample_directory_envelope(bool safetensors) {
  const std::string config(64, '1'), weights(64, '2'), payload(64, '3');
  const std::string member = "model/.vellox-intramodel/sub/model.safetensors.vxintra";
  const auto raw_file = [](const std::string& path, std::uint64_t size, const std::string& sha) {
    return Json(JsonObject{{"path", path},
                           {"mode", 0644},
                           {"size", u(size)},
                           {"sha256", sha},
                           {"storage", JsonObject{{"kind", "raw"}, {"entry", "model/" + path}}}});
  };
  // Size and digest stay those of the source file, 900000 bytes; only the storage is replaced, and
  // its 5000 bytes describe the encoded payload.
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
  // The tree digest has to be in place before the contract digest is computed from the whole
  // extension. The "logical_bytes" above is the sum of the source sizes, 120 + 900000, and must
  // follow any change to them.
  extension["source"]["tree_sha256"] = directory_tree_sha256(*extension.find("source"));
  extension["contract_sha256"] = zediduradi_mlx_bundle::directory_contract_sha256(extension);
  return extension;
}

// Records are grouped by shard: the first two belong to entry 0 and the third to entry 1, which is
// what the record counts 2 and 1 state.
activation_format::BlockIndex sample_block_index() {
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

base::Bytes gguf_file(const std::vector<GgufTensor>& tensors) {
  return gguf_model_file({}, tensors);
}

// The tensor count comes before the metadata count in the header. Whether a tensor's data fits its
// type and element count is not checked.
base::Bytes gguf_model_file(const std::vector<GgufField>& metadata,
                            const std::vector<GgufTensor>& tensors) {
  base::Bytes out = base::to_bytes("GGUF");
  put_u32(out, 3);
  put_u64(out, tensors.size());
  put_u64(out, metadata.size());
  for (const GgufField& field : metadata) {
    put_text(out, field.key);
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          // Each branch writes the GGUF value type code and then the value. The last branch takes
          // whatever type remains, as an array of strings, so a new alternative in GgufField needs
          // a branch of its own.
          if constexpr (std::is_same_v<T, std::string>) {
            put_u32(out, 8);
            put_text(out, value);
          } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            put_u32(out, 4);
            put_u32(out, value);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            put_u32(out, 10);
            put_u64(out, value);
          } else if constexpr (std::is_same_v<T, bool>) {
            put_u32(out, 7);
            out.push_back(value ? 1 : 0);
          } else if constexpr (std::is_same_v<T, float>) {
            put_u32(out, 6);
            std::uint32_t bits = 0;
            // Copies the bit pattern instead of converting the number: 1.0f is stored as
            // 0x3F800000, not as 1.
            std::memcpy(&bits, &value, sizeof bits);
            put_u32(out, bits);
          } else {
            // An array states its own type, then its element type, then the element count, before
            // the items.
            put_u32(out, 9);
            put_u32(out, 8);
            put_u64(out, value.size());
            for (const std::string& item : value) put_text(out, item);
          }
        },
        field.value);
  }
  std::uint64_t relative = 0;
  std::vector<std::uint64_t> offsets;
  for (const GgufTensor& tensor : tensors) {
    put_text(out, tensor.name);
    put_u32(out, 1);
    put_u64(out, tensor.elements);
    put_u32(out, tensor.type);
    // GGUF offsets count from the start of the data section, so they can be written before its
    // position in the file is known.
    put_u64(out, relative);
    offsets.push_back(relative);
    // Rounds the end of this tensor up to a multiple of 32: 33 bytes at offset 0 put the next
    // tensor at 64, and 40 bytes there put the one after at 128. A tensor without data leaves the
    // offset unchanged.
    relative = (relative + tensor.data.size() + 31) / 32 * 32;
  }
  while (out.size() % 32 != 0) out.push_back(0);
  // Taken after the padding, so it is a multiple of 32 and the tensor offsets are aligned in the
  // file as well.
  const std::size_t data_start = out.size();
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    // Fills the gap after the previous tensor with zeros. Offsets are rounded up, so this does not
    // cut off data already written; no padding follows the last tensor.
    out.resize(data_start + offsets[i], 0);
    out.insert(out.end(), tensors[i].data.begin(), tensors[i].data.end());
  }
  return out;
}

}  // namespace vellox::testing
