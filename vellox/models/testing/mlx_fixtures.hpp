// Test and benchmark fixtures: SafeTensors files and MLX model folders with affine-quantized
// weights, written on disk. The quantizer here is deliberately plain (its own half-float rounding),
// so that what the product computes is checked against something it did not produce.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/testing/files.hpp"

namespace vellox::testing {

struct StTensor {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  base::Bytes data;
};

// A SafeTensors file holding `tensors` in the order given (the header lists them by name).
inline base::Bytes safetensors_bytes(const std::vector<StTensor>& tensors) {
  std::map<std::string, std::string> entries;
  std::uint64_t offset = 0;
  for (const StTensor& tensor : tensors) {
    std::string shape;
    for (const std::uint64_t dimension : tensor.shape) {
      shape += (shape.empty() ? "" : ",") + std::to_string(dimension);
    }
    entries[tensor.name] = "{\"dtype\":\"" + tensor.dtype + "\",\"shape\":[" + shape +
                           "],\"data_offsets\":[" + std::to_string(offset) + "," +
                           std::to_string(offset + tensor.data.size()) + "]}";
    offset += tensor.data.size();
  }
  std::string header = "{";
  for (const auto& [name, entry] : entries) {
    header += (header.size() > 1 ? "," : "") + ("\"" + name + "\":") + entry;
  }
  header += "}";
  while (header.size() % 8 != 0) header += ' ';
  base::Bytes out;
  base::store_le<std::uint64_t>(out, header.size());
  out.insert(out.end(), header.begin(), header.end());
  for (const StTensor& tensor : tensors) {
    out.insert(out.end(), tensor.data.begin(), tensor.data.end());
  }
  return out;
}

// A SafeTensors file of one F32 tensor `tensor` whose values repeat, so that the codec shrinks it.
inline std::string repeating_f32_safetensors(std::size_t elements, unsigned seed,
                                             const std::string& tensor = "w") {
  base::Bytes data(elements * 4);
  for (std::size_t i = 0; i < elements; ++i) {
    const float value = static_cast<float>((i * 7 + seed) % 13) * 0.125f;
    std::memcpy(data.data() + 4 * i, &value, 4);
  }
  const base::Bytes bytes = safetensors_bytes({{tensor, "F32", {elements}, std::move(data)}});
  return std::string(bytes.begin(), bytes.end());
}

inline std::uint32_t float_bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}
inline float bits_float(std::uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, 4);
  return value;
}

// Half-float units for fixtures: BF16 rounded half up on the pattern, F16 for normal magnitudes.
inline std::uint16_t fixture_half(float value, const std::string& dtype) {
  const std::uint32_t u = float_bits(value);
  if (dtype == "BF16") return static_cast<std::uint16_t>((u + 0x8000u) >> 16);
  const std::uint32_t sign = (u >> 16) & 0x8000u;
  const int exponent = static_cast<int>((u >> 23) & 0xFF) - 127 + 15;
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) |
                                    ((u >> 13) & 0x3FFu));
}
inline float fixture_unhalf(std::uint16_t unit, const std::string& dtype) {
  if (dtype == "BF16") return bits_float(static_cast<std::uint32_t>(unit) << 16);
  const std::uint32_t sign = (unit & 0x8000u) << 16;
  const std::uint32_t exponent = (unit >> 10) & 0x1F;
  const std::uint32_t mantissa = unit & 0x3FF;
  if (exponent == 0) return (sign ? -1.0f : 1.0f) * std::ldexp(static_cast<float>(mantissa), -24);
  return bits_float(sign | ((exponent - 15 + 127) << 23) | (mantissa << 13));
}

struct AffineTensors {
  base::Bytes weight;  // U32 words, `bits`-bit codes least significant bit first
  base::Bytes scales;
  base::Bytes biases;
};

// Affine quantization of a rows x cols matrix: per group of `group_size` values, scale = (max -
// min) / (2^bits - 1) and bias = min, each stored as a half unit, and codes rounded against the
// stored scale and bias.
inline AffineTensors quantize_affine(const std::vector<float>& values, std::size_t rows,
                                     std::size_t cols, unsigned bits, unsigned group_size,
                                     const std::string& dtype, float bias_offset = 0) {
  AffineTensors out;
  out.weight.assign(rows * cols * bits / 8, 0);
  const std::uint32_t top = (1u << bits) - 1;
  std::uint64_t window = 0;
  unsigned held = 0;
  std::size_t next = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t g = 0; g < cols / group_size; ++g) {
      const float* group = values.data() + r * cols + g * group_size;
      float low = group[0];
      float high = group[0];
      for (std::size_t k = 0; k < group_size; ++k) {
        low = std::min(low, group[k]);
        high = std::max(high, group[k]);
      }
      const float wanted = high > low ? (high - low) / static_cast<float>(top) : 1e-3f;
      const std::uint16_t scale_unit = fixture_half(wanted, dtype);
      const std::uint16_t bias_unit = fixture_half(low - bias_offset * wanted, dtype);
      base::store_le<std::uint16_t>(out.scales, scale_unit);
      base::store_le<std::uint16_t>(out.biases, bias_unit);
      const float scale = fixture_unhalf(scale_unit, dtype);
      const float bias = fixture_unhalf(bias_unit, dtype);
      for (std::size_t k = 0; k < group_size; ++k) {
        const long code = std::lround((group[k] - bias) / scale);
        window |= static_cast<std::uint64_t>(std::clamp<long>(code, 0, top)) << held;
        held += bits;
        while (held >= 8) {
          out.weight[next++] = static_cast<std::uint8_t>(window);
          window >>= 8;
          held -= 8;
        }
      }
    }
  }
  return out;
}

// A small deterministic generator, so that parent and child quantize the same weights.
inline std::vector<float> fixture_weights(std::size_t count, std::uint32_t seed) {
  std::vector<float> out(count);
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (float& value : out) {
    float sum = 0;
    for (int i = 0; i < 3; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      sum += static_cast<float>(state >> 40) / static_cast<float>(1u << 24) - 0.5f;
    }
    value = sum * 0.05f;
  }
  return out;
}

// model.safetensors.index.json of a sharded folder: each tensor (in the order given) with the
// shard that holds it, and the tensors' total payload bytes.
inline void write_weight_index(const std::filesystem::path& dir,
                               const std::vector<std::pair<std::string, std::string>>& weight_map,
                               std::uint64_t total_size) {
  std::string entries;
  for (const auto& [tensor, shard] : weight_map) {
    entries += (entries.empty() ? "" : ",") + ("\"" + tensor + "\":\"" + shard + "\"");
  }
  base::testing::write_file(dir / "model.safetensors.index.json",
                            "{\"metadata\":{\"total_size\":" + std::to_string(total_size) +
                                "},\"weight_map\":{" + entries + "}}");
}

struct MlxModelOptions {
  unsigned bits = 4;
  unsigned group_size = 64;
  std::size_t layers = 2;
  std::size_t rows = 16;
  std::size_t cols = 128;
  std::size_t shards = 2;  // with more than one, a weight index is written
  std::string scale_dtype = "BF16";
  std::uint32_t seed = 7;
  bool mode = true;       // write "mode": "affine"
  float bias_offset = 0;  // biases below each group's minimum, in steps of its scale
};

// An MLX folder: config.json, tokenizer files, README.md and the shards. Layer i (up_proj weight,
// scales, biases and a BF16 norm that is the same at every bit width) goes to shard i % shards.
inline void write_mlx_model(const std::filesystem::path& dir, const MlxModelOptions& options) {
  std::filesystem::create_directories(dir);
  std::string quantization = "{\"group_size\":" + std::to_string(options.group_size) +
                             ",\"bits\":" + std::to_string(options.bits) +
                             (options.mode ? ",\"mode\":\"affine\"" : "") + "}";
  base::testing::write_file(dir / "config.json",
                            "{\"architectures\":[\"LlamaForCausalLM\"],\"model_type\":\"llama\","
                            "\"hidden_size\":" +
                                std::to_string(options.cols) +
                                ",\"num_hidden_layers\":" + std::to_string(options.layers) +
                                ",\"quantization\":" + quantization +
                                ",\"quantization_config\":" + quantization + "}");
  base::testing::write_file(dir / "tokenizer.json", "{\"version\":\"1.0\",\"model\":{}}");
  base::testing::write_file(dir / "tokenizer_config.json", "{\"bos_token\":\"<s>\"}");
  base::testing::write_file(dir / "README.md", "# a converted model\n");
  std::vector<std::vector<StTensor>> shards(options.shards);
  for (std::size_t layer = 0; layer < options.layers; ++layer) {
    const std::string prefix = "model.layers." + std::to_string(layer);
    const std::vector<float> values = fixture_weights(
        options.rows * options.cols, options.seed + static_cast<std::uint32_t>(layer));
    AffineTensors affine =
        quantize_affine(values, options.rows, options.cols, options.bits, options.group_size,
                        options.scale_dtype, options.bias_offset);
    const std::uint64_t groups = options.cols / options.group_size;
    std::vector<StTensor>& shard = shards[layer % options.shards];
    shard.push_back({prefix + ".mlp.up_proj.weight",
                     "U32",
                     {options.rows, options.cols * options.bits / 32},
                     std::move(affine.weight)});
    shard.push_back({prefix + ".mlp.up_proj.scales",
                     options.scale_dtype,
                     {options.rows, groups},
                     std::move(affine.scales)});
    shard.push_back({prefix + ".mlp.up_proj.biases",
                     options.scale_dtype,
                     {options.rows, groups},
                     std::move(affine.biases)});
    base::Bytes norm;
    for (std::size_t i = 0; i < options.cols; ++i) {
      base::store_le<std::uint16_t>(norm, static_cast<std::uint16_t>(0x3F80 + (i + layer) % 7));
    }
    shard.push_back({prefix + ".input_layernorm.weight", "BF16", {options.cols}, std::move(norm)});
  }
  std::vector<std::pair<std::string, std::string>> weight_map;
  for (std::size_t s = 0; s < options.shards; ++s) {
    const std::string name = options.shards == 1
                                 ? std::string("model.safetensors")
                                 : "model-0000" + std::to_string(s + 1) + "-of-0000" +
                                       std::to_string(options.shards) + ".safetensors";
    const base::Bytes bytes = safetensors_bytes(shards[s]);
    base::testing::write_file(dir / name, bytes);
    for (const StTensor& tensor : shards[s]) {
      weight_map.emplace_back(tensor.name, name);
    }
  }
  if (options.shards > 1) {
    std::uint64_t total = 0;
    for (const auto& shard : shards) {
      for (const StTensor& tensor : shard) total += tensor.data.size();
    }
    write_weight_index(dir, weight_map, total);
  }
}

}  // namespace vellox::testing
