// A small GGUF (version 3, little-endian) writer for the family tests and benchmark: metadata of
// a few kinds, tensors of any shape, data aligned to 32 bytes with zero filler.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

namespace vellox::testing {

struct GgufWriterTensor {
  std::string name;
  std::uint32_t type = 0;  // GGML type id
  std::vector<std::uint64_t> shape;
  std::uint64_t length = 0;  // bytes of data
};

// Metadata values: a float32, a string, or an array of strings.
using GgufWriterValue = std::variant<float, std::string, std::vector<std::string>>;

struct GgufWriterLayout {
  base::Bytes header;                  // everything before the data section, padded
  std::vector<std::uint64_t> offsets;  // absolute offsets of the tensors' data
  std::uint64_t file_size = 0;         // header, data and the filler between tensors
};

inline GgufWriterLayout gguf_layout(
    const std::vector<std::pair<std::string, GgufWriterValue>>& metadata,
    const std::vector<GgufWriterTensor>& tensors) {
  constexpr std::uint64_t ALIGN = 32;
  base::Bytes out = {'G', 'G', 'U', 'F'};
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto str = [&](const std::string& s) {
    u64(s.size());
    out.insert(out.end(), s.begin(), s.end());
  };
  u32(3);
  u64(tensors.size());
  u64(metadata.size());
  for (const auto& [key, value] : metadata) {
    str(key);
    if (const float* f = std::get_if<float>(&value)) {
      u32(6);
      std::uint32_t bits = 0;
      std::memcpy(&bits, f, 4);
      u32(bits);
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
      u32(8);
      str(*s);
    } else {
      const auto& items = std::get<std::vector<std::string>>(value);
      u32(9);
      u32(8);
      u64(items.size());
      for (const std::string& item : items) str(item);
    }
  }
  std::uint64_t relative = 0;
  std::vector<std::uint64_t> relatives;
  for (const GgufWriterTensor& tensor : tensors) {
    str(tensor.name);
    u32(static_cast<std::uint32_t>(tensor.shape.size()));
    for (std::uint64_t dimension : tensor.shape) u64(dimension);
    u32(tensor.type);
    relative = (relative + ALIGN - 1) / ALIGN * ALIGN;
    relatives.push_back(relative);
    u64(relative);
    relative += tensor.length;
  }
  while (out.size() % ALIGN != 0) out.push_back(0);
  GgufWriterLayout layout;
  for (std::uint64_t r : relatives) layout.offsets.push_back(out.size() + r);
  layout.file_size = out.size() + relative;
  layout.header = std::move(out);
  return layout;
}

// The whole file, with `data[i]` as tensor i's bytes.
inline base::Bytes gguf_bytes(const std::vector<std::pair<std::string, GgufWriterValue>>& metadata,
                              const std::vector<GgufWriterTensor>& tensors,
                              const std::vector<base::Bytes>& data) {
  const GgufWriterLayout layout = gguf_layout(metadata, tensors);
  base::Bytes out = layout.header;
  out.resize(layout.file_size, 0);
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    std::memcpy(out.data() + layout.offsets[i], data[i].data(), data[i].size());
  }
  return out;
}

}  // namespace vellox::testing
