// Feeds GGUF family archives to the family reader: the manifest reader, inspection and the rebuild
// of every file of every member (objects inflated, predictor corrections replayed), as verify
// does. An input is a flags byte, a 3-byte little-endian length, that many bytes of manifest text
// (the member "GGUF_FAMILY.json"), then the stored bytes of the manifest's objects in the order of
// its object table, each a 3-byte little-endian length and that many bytes (missing ones are
// empty); the target writes them as a ZIP with correct CRC-32s. The flags add an undeclared
// member, drop the last object, deflate the manifest or the first object, and choose the rebuild's
// chunk size and predictor threads. Only the reader's VelloxError family, the ZIP layer's and the
// inflater's own errors may come out. A rebuild that succeeds hands out exactly the file's size
// and digest in non-empty blocks, and must succeed with the default chunk size as well.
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
#include "fuzz/scratch_file.hpp"
#include "fuzz/zip_writer.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"

namespace family = vellox::gguf_family;

namespace {

void check(bool property) {
  if (!property) std::abort();
}

std::size_t length3(const std::uint8_t* data) {
  return data[0] | (std::size_t{data[1]} << 8) | (std::size_t{data[2]} << 16);
}

// The object digests of the manifest's table in document order; none for a text that is not a
// manifest with an object table.
std::vector<std::string> object_names(std::string_view text) {
  std::vector<std::string> names;
  try {
    const base::Json manifest = base::parse_json(text);
    const base::Json* objects = manifest.is_object() ? manifest.find("objects") : nullptr;
    if (objects == nullptr || !objects->is_object()) return names;
    for (const base::JsonMember& object : objects->as_object()) names.emplace_back(object.key);
  } catch (const base::JsonParseError&) {
  }
  return names;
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
  members.push_back({std::string(family::MANIFEST_NAME), base::to_bytes(text),
                     static_cast<std::uint16_t>(flags & 4 ? 8 : 0)});
  std::size_t at = 4 + manifest_length;
  for (const std::string& name : object_names(text)) {
    base::Bytes stored;
    if (size - at >= 3) {
      const std::size_t length = std::min(length3(data + at), size - at - 3);
      stored.assign(data + at + 3, data + at + 3 + length);
      at += 3 + length;
    }
    members.push_back({family::object_member_name(name), std::move(stored),
                       static_cast<std::uint16_t>(flags & 8 && members.size() == 1 ? 8 : 0)});
  }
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
