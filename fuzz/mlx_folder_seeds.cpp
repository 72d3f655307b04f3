// Writes seeds for mlx_folder_fuzz and mlx_cross_quant_encode_fuzz: small MLX folders of the
// models' test fixtures in the target's input form (single-shard and sharded, an 8-bit folder
// beside its 4-bit copy so that they form a family), and variants of them that reach the readers'
// refusals: weight maps that climb, use back slashes, name shards in sub-folders or that do not
// exist, links out of the folder, a FIFO in place of a file, further names of a shard, per-layer
// quantization settings and odd numbers; for the encoder, the parent and child pairs of
// fuzz/mlx_cross_quant_pairs.hpp and variants with other quantization settings.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/testing/files.hpp"
#include "fuzz/mlx_cross_quant_pairs.hpp"
#include "fuzz/mlx_folder_form.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace fs = std::filesystem;
namespace form = fuzz::mlx_folder;

using form::Entry;
using form::Kind;

namespace {

std::uint8_t kind(Kind value, std::uint8_t placement = 0) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(value) | placement);
}

// The regular files of a fixture folder as entries, SafeTensors files split into header and data.
std::vector<Entry> entries_of(const fs::path& folder, std::uint8_t placement) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  std::vector<Entry> out;
  for (const std::string& name : names) {
    const std::string bytes = base::testing::read_file(folder / name);
    if (name.ends_with(".safetensors")) {
      const std::uint64_t header = base::load_le<std::uint64_t>(base::as_bytes(bytes), 0);
      std::string content = bytes.substr(8, header);
      content.push_back('\0');
      content += bytes.substr(8 + header);
      out.push_back({kind(Kind::Safetensors, placement), name, content});
    } else {
      out.push_back({kind(Kind::File, placement), name, bytes});
    }
  }
  return out;
}

std::vector<Entry> fixture(const fs::path& work, const std::string& name,
                           const vellox::testing::MlxModelOptions& options,
                           std::uint8_t placement = 0) {
  vellox::testing::write_mlx_model(work / name, options);
  return entries_of(work / name, placement);
}

void replace(std::vector<Entry>& entries, const std::string& name, Entry entry) {
  std::erase_if(entries, [&](const Entry& e) { return e.name == name; });
  entries.push_back(std::move(entry));
}

std::string index_of(const std::string& map, const std::string& metadata = "") {
  return "{" + metadata + "\"weight_map\":{" + map + "}}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mlx_folder_seeds FOLDER_DIR PAIR_DIR\n";
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path pairs_out = argv[2];
  fs::create_directories(out);
  fs::create_directories(pairs_out);
  const fs::path work = out / ".work";
  fs::remove_all(work);
  int written = 0;
  const auto write_seed = [&](const fs::path& folder, const form::Form& input) {
    const base::Bytes bytes = form::write_form(input);
    std::ofstream(folder / ("seed-" + std::to_string(written++)), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  const auto seed = [&](const form::Form& input) { write_seed(out, input); };

  const vellox::testing::MlxModelOptions one{
      .bits = 8, .group_size = 32, .layers = 2, .rows = 2, .cols = 64, .shards = 1};
  vellox::testing::MlxModelOptions two = one;
  two.shards = 2;
  vellox::testing::MlxModelOptions four = two;
  four.bits = 4;

  const std::vector<Entry> single = fixture(work, "single", one);
  const std::vector<Entry> sharded = fixture(work, "sharded", two);
  seed({0, single});
  seed({0, sharded});
  seed({form::WRITE_COPY, sharded});

  // The 8-bit folder beside its 4-bit copy: one family, the copy predicted from it.
  {
    std::vector<Entry> pair = fixture(work, "parent", two, form::ONLY_ORIGINAL);
    const std::vector<Entry> child = fixture(work, "child", four, form::ONLY_COPY);
    pair.insert(pair.end(), child.begin(), child.end());
    seed({form::WRITE_COPY, pair});
  }

  const std::string shard_a = "model-00001-of-00002.safetensors";
  const std::string map_a = "\"model.layers.0.mlp.up_proj.weight\":";
  const auto variant = [&](std::uint8_t flags, std::vector<Entry> entries,
                           const std::function<void(std::vector<Entry>&)>& change) {
    change(entries);
    seed({flags, std::move(entries)});
  };
  // Weight maps naming shards that climb, are absolute, use back slashes, are missing, sit in a
  // sub-folder or are written with empty and "." parts.
  for (const std::string& shard : std::vector<std::string>{
           "../" + shard_a, "/" + shard_a, "sub\\\\" + shard_a, "missing.safetensors",
           "./" + shard_a, "sub//" + shard_a, "../../../outside/outside.safetensors"}) {
    variant(0, sharded, [&](std::vector<Entry>& e) {
      replace(e, "model.safetensors.index.json",
              {kind(Kind::File), "model.safetensors.index.json",
               index_of(map_a + "\"" + shard + "\"")});
    });
  }
  variant(0, single, [&](std::vector<Entry>& e) {
    Entry moved = *std::find_if(e.begin(), e.end(),
                                [](const Entry& x) { return x.name == "model.safetensors"; });
    std::erase_if(e, [](const Entry& x) { return x.name == "model.safetensors"; });
    moved.name = "sub/model.safetensors";
    e.push_back(moved);
    std::string map;
    for (const char* tensor :
         {"model.layers.0.input_layernorm.weight", "model.layers.0.mlp.up_proj.biases",
          "model.layers.0.mlp.up_proj.scales", "model.layers.0.mlp.up_proj.weight",
          "model.layers.1.input_layernorm.weight", "model.layers.1.mlp.up_proj.biases",
          "model.layers.1.mlp.up_proj.scales", "model.layers.1.mlp.up_proj.weight"}) {
      map +=
          std::string(map.empty() ? "" : ",") + "\"" + tensor + "\":\"./sub//model.safetensors\"";
    }
    e.push_back({kind(Kind::File), "model.safetensors.index.json",
                 index_of(map, "\"metadata\":{\"total_size\":18446744073709551615},")});
  });
  // Links: the config, a shard and a folder of shards leading out of the folder; a shard linked
  // from inside it.
  variant(0, single, [&](std::vector<Entry>& e) {
    replace(e, "config.json", {kind(Kind::Link), "config.json", "../../../outside/config.json"});
  });
  variant(0, single, [&](std::vector<Entry>& e) {
    replace(e, "model.safetensors",
            {kind(Kind::Link), "model.safetensors", "../../../outside/outside.safetensors"});
  });
  variant(0, single, [&](std::vector<Entry>& e) {
    e.push_back({kind(Kind::Link), "w", "../../../outside"});
    e.push_back({kind(Kind::File), "model.safetensors.index.json",
                 index_of("\"w\":\"w/outside.safetensors\"")});
  });
  variant(0, single, [&](std::vector<Entry>& e) {
    e.push_back({kind(Kind::Link), "copy.safetensors", "model.safetensors"});
  });
  // A FIFO in place of the tokenizer, of the config and of the index; a further name of a shard.
  variant(0, single, [&](std::vector<Entry>& e) {
    replace(e, "tokenizer.json", {kind(Kind::Fifo), "tokenizer.json", ""});
  });
  variant(0, single, [&](std::vector<Entry>& e) {
    replace(e, "config.json", {kind(Kind::Fifo), "config.json", ""});
  });
  variant(0, sharded, [&](std::vector<Entry>& e) {
    replace(e, "model.safetensors.index.json",
            {kind(Kind::Fifo), "model.safetensors.index.json", ""});
  });
  variant(form::WRITE_COPY, single, [&](std::vector<Entry>& e) {
    e.push_back({kind(Kind::HardLink), "again/model.safetensors", "model.safetensors"});
    e.push_back({kind(Kind::Folder), "empty", ""});
  });
  // Quantization settings per layer, numbers out of every range, non-finite values.
  for (const std::string config :
       {R"({"model_type":"llama","quantization":{"bits":4,"group_size":32,"mode":"affine",)"
        R"("model.layers.0.mlp.up_proj":{"bits":8},"model.layers.0":{"group_size":64}}})",
        R"({"architectures":[1],"model_type":"x","quantization":{"bits":-1,"group_size":0}})",
        R"({"quantization":{"bits":184467440737095516160,"group_size":1e400},"x":NaN})",
        R"({"quantization":{"bits":1,"group_size":9223372036854775807,"mode":"mxfp4"}})",
        R"({"quantization":false,"quantization_config":{"bits":16,"group_size":1}})",
        R"({"quantization":{"bits":3,"group_size":64,"a":{"b":{"bits":2}}},"a":{"a":1}})",
        R"({"_name_or_path":" Org/Base ","base_model":"","quantization":{"bits":8}})", R"([1,2,3])",
        R"({"a":1,"a":2})", "", "{}"}) {
    variant(form::WRITE_COPY, single, [&](std::vector<Entry>& e) {
      replace(e, "config.json", {kind(Kind::File), "config.json", config});
    });
  }
  // The fixture's own weight map under other metadata.
  for (const std::string metadata :
       {R"("metadata":{"total_size":-5})", R"("metadata":{"total_size":1.5})", R"("metadata":[])",
        R"("metadata":{"total_size":null})", R"("metadata":{"total_size":1})"}) {
    variant(0, sharded, [&](std::vector<Entry>& e) {
      for (Entry& entry : e) {
        if (entry.name != "model.safetensors.index.json") continue;
        const std::size_t start = entry.content.find("\"metadata\"");
        const std::size_t end = entry.content.find('}', start);
        entry.content.replace(start, end + 1 - start, metadata);
      }
    });
  }

  // Encoder pairs: the parent kept out of the copy, the child kept out of the folder.
  for (std::size_t i = 0; i < fuzz::mlx_cross_quant_pairs::pairs().size(); ++i) {
    const fs::path pair = work / ("pair-" + std::to_string(i));
    fuzz::mlx_cross_quant_pairs::write_parent(i, pair / "parent");
    fuzz::mlx_cross_quant_pairs::write_child(i, pair / "child");
    std::vector<Entry> entries = entries_of(pair / "parent", form::ONLY_ORIGINAL);
    const std::vector<Entry> child = entries_of(pair / "child", form::ONLY_COPY);
    entries.insert(entries.end(), child.begin(), child.end());
    write_seed(pairs_out, {0, entries});
    if (i != 0) continue;
    // The first pair with the child's quantization changed: other bits, group sizes and modes.
    for (const std::string quantization :
         {R"({"bits":8,"group_size":64})", R"({"bits":4,"group_size":32})",
          R"({"bits":4,"group_size":64,"mode":"mxfp4"})",
          R"({"bits":4,"group_size":64,"mode":null})", R"({"bits":0,"group_size":64})",
          R"({"bits":17,"group_size":64})", R"({"bits":4,"group_size":18446744073709551616})",
          R"({"bits":1,"group_size":1})"}) {
      std::vector<Entry> changed = entries;
      for (Entry& entry : changed) {
        if (entry.name == "config.json" && (entry.kind & form::ONLY_COPY)) {
          entry.content = "{\"quantization\":" + quantization + "}";
        }
      }
      write_seed(pairs_out, {0, changed});
    }
  }
  fs::remove_all(work);
  std::cout << written << " seeds in " << out.string() << " and " << pairs_out.string() << "\n";
  return 0;
}
