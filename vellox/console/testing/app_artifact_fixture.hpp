// A catalog artifact with tensors for the console route tests: two SafeTensors files whose tensor
// indexes name small tensors, and a plain text file, added by the catalog's own add.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace vellox::console::app::testing {

struct FixtureTensor {
  std::string name;
  std::string bytes;  // 8 bytes: two F32 values
};

struct FixtureFile {
  std::string path;
  std::vector<FixtureTensor> tensors;  // in offset order
};

inline std::string text_sha256(std::string_view text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The header region every fixture file starts with.
inline constexpr std::string_view TENSOR_FILE_HEADER = "0123456789abcdef";

// "model/b.safetensors" (tensors "z" then "a"), "model/a.safetensors" (tensor "m") and
// "model/notes.txt", listed here in the order they are added (not sorted).
inline std::vector<FixtureFile> tensor_fixture_files() {
  return {{"model/b.safetensors", {{"z", "zzzzzzzz"}, {"a", "aaaaaaaa"}}},
          {"model/a.safetensors", {{"m", "mmmmmmmm"}}}};
}

inline std::string fixture_file_bytes(const FixtureFile& file) {
  std::string bytes(TENSOR_FILE_HEADER);
  for (const FixtureTensor& tensor : file.tensors) bytes += tensor.bytes;
  return bytes;
}

inline constexpr std::string_view FIXTURE_NOTES = "hello console\n";

// Adds the fixture as `name` to `catalog` (the archive is written in `scratch`); its artifact id.
inline std::string add_tensor_artifact(const std::filesystem::path& catalog,
                                       const std::filesystem::path& scratch,
                                       const std::string& name = "tensors") {
  using base::Json;
  using base::JsonArray;
  using base::JsonObject;
  vellox::testing::ArchiveBuilder builder({.kind = "checkpoint", .chunk_size = 65536});
  builder.add_directory("model");
  std::vector<std::pair<std::string, Json>> indexes;
  for (const FixtureFile& file : tensor_fixture_files()) {
    std::vector<std::string> chunks{builder.add_chunk(base::as_bytes(TENSOR_FILE_HEADER))};
    JsonArray tensors;
    std::int64_t offset = static_cast<std::int64_t>(TENSOR_FILE_HEADER.size());
    for (const FixtureTensor& tensor : file.tensors) {
      const std::string chunk = builder.add_chunk(base::as_bytes(tensor.bytes));
      chunks.push_back(chunk);
      tensors.push_back(JsonObject{{"name", tensor.name},
                                   {"dtype", "F32"},
                                   {"shape", JsonArray{2}},
                                   {"offset", offset},
                                   {"length", static_cast<std::int64_t>(tensor.bytes.size())},
                                   {"sha256", text_sha256(tensor.bytes)},
                                   {"chunks", JsonArray{chunk}}});
      offset += static_cast<std::int64_t>(tensor.bytes.size());
    }
    builder.add_file_from_chunks(file.path, chunks);
    indexes.emplace_back(
        file.path,
        Json(JsonObject{{"format", "safetensors"},
                        {"data_offset", static_cast<std::int64_t>(TENSOR_FILE_HEADER.size())},
                        {"metadata", Json::object()},
                        {"tensors", std::move(tensors)}}));
  }
  builder.add_file("model/notes.txt", base::as_bytes(FIXTURE_NOTES));
  Json manifest = builder.manifest();
  for (Json& entry : manifest.at("entries").as_array()) {
    for (const auto& [path, index] : indexes) {
      if (entry.at("path") == Json(path)) entry["tensor_index"] = index;
    }
  }
  const std::filesystem::path archive = scratch / (name + ".vellox");
  builder.write(archive, {.manifest = manifest});
  catalog::AddOptions options{.name = name};
  const Json added = catalog::catalog_add(catalog, archive, options);
  std::filesystem::remove(archive);
  return added.at("artifact_id").as_string();
}

}  // namespace vellox::console::app::testing
