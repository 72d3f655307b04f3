// Small model sources for the materialization tests: F32 weights of a repeating pattern, and a
// complete sharded model folder (the packers refuse anything less) with a nested folder.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>

#include "base/testing/files.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::testing {

inline std::string repeating_floats(std::size_t elements, unsigned seed) {
  std::string data(elements * 4, '\0');
  for (std::size_t i = 0; i < elements; ++i) {
    const float value = static_cast<float>((i * 7 + seed) % 13) * 0.125f;
    std::memcpy(data.data() + 4 * i, &value, 4);
  }
  return data;
}

// A SafeTensors file of one F32 tensor `tensor` of `elements` values.
inline std::string safetensors_shard(const std::string& tensor, std::size_t elements,
                                     unsigned seed) {
  const std::string data = repeating_floats(elements, seed);
  const std::string header = "{\"" + tensor + R"(":{"dtype":"F32","shape":[)" +
                             std::to_string(elements) + R"(],"data_offsets":[0,)" +
                             std::to_string(data.size()) + "]}}";
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  return out + header + data;
}

inline constexpr std::size_t SHARD_ELEMENTS = 60000;

// config.json, two shards of one tensor each with their weight index, and nested/notes.txt:
// five files, plus tokenizer.json when `tokenizer` is set.
inline void write_sharded_model_folder(const std::filesystem::path& folder, bool tokenizer) {
  base::testing::write_file(folder / "config.json", R"({"model_type":"llama"})");
  if (tokenizer) base::testing::write_file(folder / "tokenizer.json", "{}");
  base::testing::write_file(folder / "model-00001-of-00002.safetensors",
                            safetensors_shard("w1", SHARD_ELEMENTS, 1));
  base::testing::write_file(folder / "model-00002-of-00002.safetensors",
                            safetensors_shard("w2", SHARD_ELEMENTS, 2));
  write_weight_index(
      folder,
      {{"w1", "model-00001-of-00002.safetensors"}, {"w2", "model-00002-of-00002.safetensors"}},
      2 * SHARD_ELEMENTS * 4);
  std::filesystem::create_directories(folder / "nested");
  base::testing::write_file(folder / "nested/notes.txt", "kept as an auxiliary file\n");
}

}  // namespace vellox::testing
