// Feeds arbitrary bytes to the SafeTensors reader as a file on disk. A file it accepts must keep
// every promise of the index, yield a span plan that covers it without mixing tensors, and give a
// stored tensor index that passes the stored-index check.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "fuzz/scratch_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/safetensors.hpp"

namespace {

using base::Json;
using namespace vellox;

// Kept alive to the very end (never destroyed), so that the exit handler can still remove it.
const fuzz::ScratchFile& scratch() {
  static const fuzz::ScratchFile file("safetensors-fuzz");
  return file;
}

void check_index(const safetensors::SafetensorsIndex& index, std::uint64_t size) {
  if (index.data_offset < 10 || index.data_offset > size) std::abort();
  std::uint64_t total = index.data_offset;
  for (std::size_t i = 0; i < index.tensors.size(); ++i) {
    const auto& tensor = index.tensors[i];
    if (tensor.name.empty() || tensor.name == "__metadata__") std::abort();
    if (i > 0 && !(index.tensors[i - 1].name < tensor.name)) std::abort();
    if (tensor.offset < index.data_offset || tensor.offset + tensor.length > size) std::abort();
    total += tensor.length;
  }
  if (total != size) std::abort();
}

std::string fake_digest(std::size_t ordinal) {
  std::string text = std::to_string(ordinal);
  return std::string(64 - text.size(), '0') + text;
}

// What an archive writer records for the file when it stores it along `spans`.
void check_stored_index(const safetensors::SafetensorsIndex& index, std::uint64_t size,
                        const std::vector<safetensors::FileSpan>& spans) {
  Json chunks = Json::object();
  Json entry_chunks = Json::array();
  std::unordered_map<std::string, std::vector<std::size_t>> by_tensor;  // span numbers
  std::uint64_t cursor = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto& span = spans[i];
    if (span.offset != cursor || span.length == 0) std::abort();
    cursor += span.length;
    const std::string digest = fake_digest(i);
    chunks[digest]["raw_size"] = Json(static_cast<unsigned long long>(span.length));
    entry_chunks.as_array().push_back(digest);
    if (span.tensor) {
      by_tensor[*span.tensor].push_back(i);
    } else if (span.offset + span.length > index.data_offset) {
      std::abort();  // header span reaching into tensor bytes
    }
  }
  if (cursor != size) std::abort();
  Json tensors = Json::array();
  for (const auto& tensor : index.tensors) {
    Json item = Json::object();
    item["name"] = tensor.name;
    item["dtype"] = tensor.dtype;
    Json shape = Json::array();
    for (const std::uint64_t dimension : tensor.shape) {
      shape.as_array().push_back(Json(static_cast<unsigned long long>(dimension)));
    }
    item["shape"] = shape;
    item["offset"] = Json(static_cast<unsigned long long>(tensor.offset));
    item["length"] = Json(static_cast<unsigned long long>(tensor.length));
    item["sha256"] = std::string(64, 'e');
    Json list = Json::array();
    std::uint64_t covered = 0;
    for (const std::size_t i : by_tensor[tensor.name]) {
      if (spans[i].offset < tensor.offset ||
          spans[i].offset + spans[i].length > tensor.offset + tensor.length) {
        std::abort();  // span outside its own tensor
      }
      covered += spans[i].length;
      list.as_array().push_back(fake_digest(i));
    }
    if (covered != tensor.length) std::abort();
    item["chunks"] = list;
    tensors.as_array().push_back(item);
  }
  Json metadata = Json::object();
  for (const auto& [key, value] : index.metadata) metadata[key] = value;
  Json stored = Json::object();
  stored["format"] = "safetensors";
  stored["data_offset"] = Json(static_cast<unsigned long long>(index.data_offset));
  stored["metadata"] = metadata;
  stored["tensors"] = tensors;
  Json entry = Json::object();
  entry["size"] = Json(static_cast<unsigned long long>(size));
  entry["chunks"] = entry_chunks;
  safetensors::validate_tensor_index(stored, entry, chunks);  // must not throw
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  scratch().write(data, size);
  safetensors::SafetensorsIndex index;
  try {
    index = safetensors::parse_safetensors(scratch().path());
  } catch (const errors::FormatError&) {
    return 0;
  }
  check_index(index, size);
  // A small chunk size taken from the input exercises the cut rule on small files.
  const std::int64_t chunk = 1 + (size > 0 ? data[size - 1] % 64 : 0);
  for (const std::int64_t chunk_size : {chunk, std::int64_t{65536}}) {
    check_stored_index(index, size, safetensors::aligned_spans(index, size, chunk_size));
  }
  return 0;
}
