// Feeds GGUF family archives to the family reader: the manifest reader, inspection and the rebuild
// of every file of every member (objects inflated, predictor corrections replayed), as verify
// does. An input is a flags byte, a 3-byte little-endian length, that many bytes of manifest text
// (the member "GGUF_FAMILY.json"), then the stored bytes of the manifest's objects in the order of
// its object table, each a 3-byte little-endian length and that many bytes (missing ones are
// empty); the target writes them as a ZIP with correct CRC-32s. The flags add an undeclared
// member, drop the last object, deflate the manifest or the first object, choose the rebuild's
// chunk size and predictor threads, and (the top bit) have the target make the manifest's stored
// sizes, totals and bundle digests agree with the rest before writing it. Only the reader's
// VelloxError family, the ZIP layer's and the inflater's own errors may come out. A rebuild that
// succeeds hands out exactly the file's size and digest in non-empty blocks, and must succeed with
// the default chunk size as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.hpp"
#include "base/bytes.hpp"
#include "base/compress.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "fuzz/input_form.hpp"
#include "fuzz/scratch_file.hpp"
#include "fuzz/zip_writer.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/gguf_family/internal.hpp"

namespace family = vellox::gguf_family;

using fuzz::check;
using fuzz::length3;

namespace {

std::uint64_t count_of(const base::Json* value) {
  const std::optional<std::uint64_t> number =
      value != nullptr && value->is_integer() ? value->to_uint64() : std::nullopt;
  return number.value_or(0);
}

bool is_text(const base::Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string_view() == text;
}

// The manifest with what the writer derives made consistent with the rest: each object's stored
// size set to the bytes given for it, the totals counted again and each bundle member's digest of
// its file list recomputed, so that mutated sizes, offsets and layouts get past the totals to the
// later checks and the rebuild. The text unchanged when it is not a manifest with an object table
// and a member list.
std::string repaired(std::string_view text, const std::vector<std::size_t>& stored_sizes) {
  base::Json manifest;
  try {
    manifest = base::parse_json(text);
  } catch (const base::JsonParseError&) {
    return std::string(text);
  }
  base::Json* objects = manifest.is_object() ? manifest.find("objects") : nullptr;
  base::Json* members = manifest.is_object() ? manifest.find("members") : nullptr;
  if (objects == nullptr || !objects->is_object() || members == nullptr || !members->is_array()) {
    return std::string(text);
  }
  const bool bundle = count_of(manifest.find("version")) == family::BUNDLE_FORMAT_VERSION;
  std::uint64_t object_raw = 0, stored_payload = 0, raw_family = 0, files = 0, gguf_files = 0;
  std::uint64_t exact_reuse = 0, exact_reuse_files = 0, predicted = 0, fallback = 0;
  std::size_t index = 0;
  for (const base::JsonMemberRef object : objects->as_object()) {
    const std::uint64_t stored = index < stored_sizes.size() ? stored_sizes[index] : 0;
    ++index;
    if (!object.value.is_object()) continue;
    object.value["stored_size"] = base::Json(stored);
    stored_payload += stored;
    object_raw += count_of(object.value.find("raw_size"));
  }
  const auto count_components = [&](const base::Json& entry) {
    const base::Json* components = entry.find("components");
    if (components == nullptr || !components->is_array()) return;
    for (const base::Json& component : components->as_array()) {
      if (!component.is_object()) continue;
      const base::Json* source = component.find("source");
      exact_reuse += is_text(source, "exact-reuse");
      exact_reuse_files += is_text(source, "exact-reuse-file");
      fallback += is_text(source, "fallback");
      predicted += is_text(component.find("transform"), family::PREDICTOR);
    }
  };
  for (base::Json& member : members->as_array()) {
    if (!member.is_object()) continue;
    if (!bundle) {
      raw_family += count_of(member.find("size"));
      count_components(member);
      continue;
    }
    base::Json* list = member.find("files");
    if (list == nullptr || !list->is_array()) continue;
    for (const base::Json& file : list->as_array()) {
      if (!file.is_object()) continue;
      ++files;
      gguf_files += is_text(file.find("kind"), "gguf");
      raw_family += count_of(file.find("size"));
      count_components(file);
    }
    try {
      member["bundle_sha256"] = base::Json(family::detail::compute_bundle_sha256(list->as_array()));
    } catch (const std::exception&) {
      // A file list the digest cannot be taken of keeps its stored digest.
    }
  }
  base::JsonObject totals;
  totals.insert_or_assign("members", base::Json(std::uint64_t{members->as_array().size()}));
  if (bundle) {
    totals.insert_or_assign("files", base::Json(files));
    totals.insert_or_assign("gguf_files", base::Json(gguf_files));
    totals.insert_or_assign("auxiliary_files", base::Json(files - gguf_files));
  }
  totals.insert_or_assign("raw_family_bytes", base::Json(raw_family));
  totals.insert_or_assign("unique_objects", base::Json(std::uint64_t{objects->size()}));
  totals.insert_or_assign("object_raw_bytes", base::Json(object_raw));
  totals.insert_or_assign("stored_payload_bytes", base::Json(stored_payload));
  totals.insert_or_assign("referenced_objects", base::Json(std::uint64_t{objects->size()}));
  totals.insert_or_assign("exact_reuse_tensors", base::Json(exact_reuse));
  if (bundle) totals.insert_or_assign("exact_reuse_files", base::Json(exact_reuse_files));
  totals.insert_or_assign("predicted_tensors", base::Json(predicted));
  totals.insert_or_assign("fallback_tensors", base::Json(fallback));
  manifest["totals"] = base::Json(std::move(totals));
  try {
    return base::write_json(manifest);
  } catch (const std::exception&) {
    return std::string(text);  // a value the writer refuses (a non-finite number)
  }
}

// One rebuild of every file of every member; true when all of them rebuilt.
bool rebuild_all(const base::ZipReader& archive, const base::Json& manifest,
                 std::uint64_t chunk_size, std::uint64_t workers) {
  try {
    for (const base::Json& member : manifest.at("members").as_array()) {
      for (const base::Json* file : family::family_member_files(manifest, member)) {
        base::Sha256 digest;
        std::uint64_t count = 0;
        const auto sink = [&](base::ByteView block) {
          check(!block.empty());
          count += block.size();
          digest.update(block);
        };
        const auto [size, sha256] =
            family::restore_family_member_file(archive, manifest, *file, sink,
                                               {.chunk_size = chunk_size,
                                                .logical_label = member.at("label").as_string(),
                                                .predictor_workers = workers});
        check(size == count && size == *file->at("size").to_uint64());
        check(sha256 == digest.finish_hex() && sha256 == file->at("sha256").as_string());
      }
    }
    return true;
  } catch (const vellox::errors::VelloxError&) {
  } catch (const base::ZipError&) {
  } catch (const base::CompressionError&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t manifest_length = length3(data + 1);
  if (size - 4 < manifest_length) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 4), manifest_length);

  std::vector<fuzz::Member> members;
  members.push_back(
      {std::string(family::MANIFEST_NAME), {}, static_cast<std::uint16_t>(flags & 4 ? 8 : 0)});
  std::size_t at = 4 + manifest_length;
  std::vector<std::size_t> stored_sizes;
  for (const std::string& name : fuzz::table_keys(text, "objects")) {
    base::Bytes stored;
    if (size - at >= 3) {
      const std::size_t length = std::min(length3(data + at), size - at - 3);
      stored.assign(data + at + 3, data + at + 3 + length);
      at += 3 + length;
    }
    stored_sizes.push_back(stored.size());
    members.push_back({family::object_member_name(name), std::move(stored),
                       static_cast<std::uint16_t>(flags & 8 && members.size() == 1 ? 8 : 0)});
  }
  members.front().content = base::to_bytes(flags & 0x80 ? repaired(text, stored_sizes) : text);
  if (flags & 2 && members.size() > 1) members.pop_back();
  if (flags & 1) members.push_back({"objects/extra", {}, 0});
  const auto source = std::make_shared<base::MemorySource>(fuzz::write_zip(members, false));

  const base::ZipReader archive(source);
  std::optional<base::Json> manifest;
  try {
    manifest = family::read_family_manifest(archive);
  } catch (const vellox::errors::VelloxError&) {
  } catch (const base::ZipError&) {
  }
  if (!manifest) return 0;

  // Inspection reads only the manifest, from a file as the service opens it.
  static const fuzz::ScratchFile scratch("gguf-family");
  const base::Bytes& bytes = source->bytes();
  scratch.write(bytes.data(), bytes.size());
  const base::Json summary = family::inspect_gguf_family(scratch.path());
  check(summary.at("members").as_array().size() == manifest->at("members").as_array().size());

  constexpr std::uint64_t CHUNKS[] = {family::DEFAULT_IO_CHUNK, 1, 7, 4096};
  const std::uint64_t chunk = CHUNKS[(flags >> 4) & 3];
  const std::uint64_t workers = 1 + (flags >> 6) % 2;
  const bool rebuilt = rebuild_all(archive, *manifest, chunk, workers);
  if (chunk != family::DEFAULT_IO_CHUNK) {
    check(rebuilt == rebuild_all(archive, *manifest, family::DEFAULT_IO_CHUNK, 1));
  }
  return 0;
}
