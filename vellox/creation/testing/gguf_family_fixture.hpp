// Small GGUF families on disk for the family archive tests: a Q8_0 parent and Q5_0/Q5_1 children
// derived from it, with a tensor the children carry unchanged and one whose shape differs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/testing/gguf_writer.hpp"
#include "vellox/models/gguf_quant.hpp"

namespace vellox::testing {

inline constexpr std::uint32_t GGML_F32 = 0;
inline constexpr std::uint32_t GGML_Q5_0 = 6;
inline constexpr std::uint32_t GGML_Q5_1 = 7;
inline constexpr std::uint32_t GGML_Q8_0 = 8;

// `blocks` Q8_0 blocks of random quants with small positive binary16 scales.
inline base::Bytes q8_blocks(std::size_t blocks, std::uint32_t seed) {
  std::mt19937 random(seed);
  base::Bytes out;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint16_t scale = static_cast<std::uint16_t>(0x2000 + random() % 0x800);
    out.push_back(static_cast<std::uint8_t>(scale));
    out.push_back(static_cast<std::uint8_t>(scale >> 8));
    for (int i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(random()));
  }
  return out;
}

// The child the predictor gives, with every `every`-th byte flipped (0: none), as a child quantized
// from other weights than the parent's would differ here and there.
inline base::Bytes predicted_child(const base::Bytes& parent, const char* target,
                                   std::size_t every) {
  base::Bytes child = gguf_quant::predict_q8_0(parent, target);
  if (every != 0) {
    for (std::size_t i = 3; i < child.size(); i += every) child[i] ^= 0x5a;
  }
  return child;
}

struct SmallFamily {
  std::filesystem::path parent, q5_0, q5_1;
  base::Bytes parent_weight, q5_0_weight, q5_1_weight;
};

// parent.gguf: "blk.0.weight" Q8_0 [64, 4] (8 blocks), "blk.1.weight" Q8_0 [32, 2], "norm" F32 [16]
// and metadata with a float, a string and an array. q5_0.gguf: "blk.0.weight" Q5_0 (predicted and
// perturbed), "blk.1.weight" Q5_0 of shape [64] (not the parent's shape), "norm" unchanged.
// q5_1.gguf: the same with Q5_1.
inline SmallFamily write_small_family(const std::filesystem::path& folder) {
  SmallFamily family;
  family.parent = folder / "parent.gguf";
  family.q5_0 = folder / "q5_0.gguf";
  family.q5_1 = folder / "q5_1.gguf";
  family.parent_weight = q8_blocks(8, 1);
  const base::Bytes parent_small = q8_blocks(2, 2);
  base::Bytes norm(64);
  for (std::size_t i = 0; i < norm.size(); ++i) norm[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::pair<std::string, GgufWriterValue>> metadata = {
      {"general.name", std::string("tiny")},
      {"tiny.rope.freq_base", 100.0f},
      {"tokenizer.ggml.tokens", std::vector<std::string>{"a", "b"}},
  };
  base::testing::write_file(
      family.parent, gguf_bytes(metadata,
                                {{"blk.0.weight", GGML_Q8_0, {64, 4}, family.parent_weight.size()},
                                 {"blk.1.weight", GGML_Q8_0, {32, 2}, parent_small.size()},
                                 {"norm", GGML_F32, {16}, norm.size()}},
                                {family.parent_weight, parent_small, norm}));
  const auto child = [&](const std::filesystem::path& path, std::uint32_t type, const char* name,
                         base::Bytes& weight) {
    weight = predicted_child(family.parent_weight, name, 5);
    const base::Bytes other = predicted_child(parent_small, name, 0);
    base::testing::write_file(path, gguf_bytes(metadata,
                                               {{"blk.0.weight", type, {64, 4}, weight.size()},
                                                {"blk.1.weight", type, {64}, other.size()},
                                                {"norm", GGML_F32, {16}, norm.size()}},
                                               {weight, other, norm}));
  };
  child(family.q5_0, GGML_Q5_0, "Q5_0", family.q5_0_weight);
  child(family.q5_1, GGML_Q5_1, "Q5_1", family.q5_1_weight);
  return family;
}

// A bundle family at `folder`/b.gguffamily.vellox: parent "q8_0" in two shards
// (model-00001-of-00002.gguf with "blk.0.weight" Q8_0, model-00002-of-00002.gguf with "norm") and
// tokenizer.json; child "q5_1" with model.GGUF ("blk.0.weight" Q5_1 predicted, "norm" reused) and
// the same tokenizer.json.
inline std::filesystem::path pack_small_bundle(const std::filesystem::path& folder) {
  const SmallFamily family = write_small_family(folder);
  const base::Bytes norm(64, 9);
  const auto write = [&](const std::filesystem::path& path,
                         const std::vector<GgufWriterTensor>& tensors,
                         const std::vector<base::Bytes>& data) {
    base::testing::write_file(path, gguf_bytes({}, tensors, data));
  };
  base::testing::make_dir(folder / "p");
  base::testing::make_dir(folder / "c");
  write(folder / "p" / "model-00001-of-00002.gguf",
        {{"blk.0.weight", GGML_Q8_0, {64, 4}, family.parent_weight.size()}},
        {family.parent_weight});
  write(folder / "p" / "model-00002-of-00002.gguf", {{"norm", GGML_F32, {16}, norm.size()}},
        {norm});
  write(folder / "c" / "model.GGUF",
        {{"blk.0.weight", GGML_Q5_1, {64, 4}, family.q5_1_weight.size()},
         {"norm", GGML_F32, {16}, norm.size()}},
        {family.q5_1_weight, norm});
  base::testing::write_file(folder / "p" / "tokenizer.json", "{}");
  base::testing::write_file(folder / "c" / "tokenizer.json", "{}");
  const std::filesystem::path output = folder / "b.gguffamily.vellox";
  gguf_family::pack_gguf_bundle_family(
      {{"q5_1", {folder / "c" / "model.GGUF"}},
       {"q8_0",
        {folder / "p" / "model-00002-of-00002.gguf", folder / "p" / "model-00001-of-00002.gguf"}}},
      output, "q8_0",
      {{"q8_0", {folder / "p" / "tokenizer.json"}}, {"q5_1", {folder / "c" / "tokenizer.json"}}});
  return output;
}

}  // namespace vellox::testing
