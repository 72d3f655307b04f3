// Feeds arbitrary bytes to the GGUF reader as a file on disk. A file it accepts must also yield a
// complete span plan, and the tensor index written from that plan must pass the stored-index check.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "fuzz/scratch_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/gguf.hpp"

namespace {

using base::Json;
using namespace vellox;

// Left-pads the decimal ordinal with zeros to 64 characters, so each span gets its own key of a
// digest's length: ordinal 12 becomes 62 zeros followed by "12".
std::string fake_digest(std::size_t ordinal) {
  std::string text = std::to_string(ordinal);
  return std::string(64 - text.size(), '0') + text;
}

// Built on the first call and kept for the rest of the process, so each input is written to the
// same path.
const fuzz::ScratchFile& scratch() {
  static const fuzz::ScratchFile file("gguf-fuzz");
  return file;
}

// The stored form of a parsed file, cut along `spans`: what an archive writer would record.
void check_stored_index(const gguf::GGUFIndex& index,
                        const std::vector<vellox::safetensors::FileSpan>& spans) {
  Json chunks = Json::object();
  Json entry_chunks = Json::array();
  Json tensors = Json::array();
  // Filled in span order, so each tensor's chunk list below comes out in that order too.
  std::vector<std::pair<std::string, std::string>> owners;  // digest, tensor
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::string digest = fake_digest(i);
    chunks[digest]["raw_size"] = Json(static_cast<unsigned long long>(spans[i].length));
    entry_chunks.as_array().push_back(digest);
    // A span without a tensor still goes into the file's chunk list, but no tensor lists it.
    if (spans[i].tensor) owners.emplace_back(digest, *spans[i].tensor);
  }
  for (const gguf::GGUFTensor& tensor : index.tensors) {
    Json item = Json::object();
    item["name"] = tensor.name;
    item["type_id"] = Json(static_cast<unsigned long long>(tensor.type_id));
    item["dtype"] = tensor.dtype;
    Json shape = Json::array();
    for (const std::uint64_t dimension : tensor.shape) {
      shape.as_array().push_back(Json(static_cast<unsigned long long>(dimension)));
    }
    item["shape"] = shape;
    item["offset"] = Json(static_cast<unsigned long long>(tensor.offset));
    item["length"] = Json(static_cast<unsigned long long>(tensor.length));
    // The check receives only JSON and no file bytes, so the digest needs the right length here,
    // not the tensor's real hash.
    item["sha256"] = std::string(64, 'e');
    Json list = Json::array();
    // A tensor cut into several spans collects several digests. They are matched by name, with one
    // pass over all owners per tensor.
    for (const auto& [digest, owner] : owners) {
      if (owner == tensor.name) list.as_array().push_back(digest);
    }
    item["chunks"] = list;
    tensors.as_array().push_back(item);
  }
  Json metadata = Json::object();
  for (const gguf::GGUFMetadata& field : index.metadata) {
    Json& stored = metadata[field.key];
    stored["value_type"] = field.value_type;
    // Array type and count are written only when the parser set them; otherwise the key is absent,
    // not null.
    if (field.array_type) stored["array_type"] = *field.array_type;
    if (field.count) stored["count"] = Json(static_cast<unsigned long long>(*field.count));
  }
  Json stored = Json::object();
  stored["format"] = "gguf";
  stored["version"] = Json(static_cast<unsigned long long>(index.version));
  stored["endian"] = index.endian;
  stored["alignment"] = Json(static_cast<unsigned long long>(index.alignment));
  stored["data_offset"] = Json(static_cast<unsigned long long>(index.data_offset));
  stored["metadata"] = metadata;
  stored["tensors"] = tensors;
  Json entry = Json::object();
  entry["size"] = Json(static_cast<unsigned long long>(index.file_size));
  entry["chunks"] = entry_chunks;
  // No caller catches an exception from here, so a rejected index ends the run as a crash.
  gguf::validate_tensor_index(stored, entry, chunks);  // must not throw
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  scratch().write(data, size);
  gguf::GGUFIndex index;
  try {
    // Only FormatError counts as a refusal of the input; any other exception escapes and is
    // reported.
    index = gguf::parse_gguf(scratch().path());
  } catch (const errors::FormatError&) {
    return 0;
  }
  const auto spans = gguf::aligned_spans(index, 4096);
  // The span lengths must add up to the whole file, including the bytes that belong to no tensor.
  std::uint64_t covered = 0;
  for (const auto& span : spans) covered += span.length;
  if (covered != index.file_size) std::abort();
  for (const gguf::GGUFTensor& tensor : index.tensors) {
    if (gguf::tensor_sha256(index, tensor, {.chunk_size = 4096}).size() != 64) std::abort();
  }
  check_stored_index(index, spans);
  return 0;
}
