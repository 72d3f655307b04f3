/*
 * Exercises the file helpers, quantization settings and tensor readers against real files in
 * temporary folders. Most cases write a small config or shard, call one function and compare the
 * exact result or error message, so rewording a message breaks them. Several tests alter the same
 * folder step by step, and later expectations depend on what earlier steps left there. Injected
 * file-system faults are global to the helpers and have to be cleared before the next ordinary
 * write.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using base::Json;
using base::JsonObject;
using base::testing::make_symlink;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using vellox::testing::StTensor;

// Creates the parent folders first, so a test can write straight into a nested path.
void put(const std::filesystem::path& path, const auto& content) {
  std::filesystem::create_directories(path.parent_path());
  base::testing::write_file(path, content);
}

TEST(CrossQuantFiles, WritesCanonicalJsonAtomicallyAndPrivately) {
  TempDir dir;
  const std::filesystem::path path = dir / "a" / "b" / "MLX_CROSS_QUANT.json";
  // The keys go in as b, a and are expected back sorted, without spaces, with the accented letter
  // as raw UTF-8 and a closing newline.
  detail::write_json_atomic(path, JsonObject{{"b", 1}, {"a", "\xC3\xA9"}});
  EXPECT_EQ(base::testing::read_file(path), "{\"a\":\"\xC3\xA9\",\"b\":1}\n");
  EXPECT_EQ(base::testing::mode_of(path), 0600u);
  EXPECT_THAT(base::testing::names_in(dir / "a" / "b"), ElementsAre("MLX_CROSS_QUANT.json"));
  // A failed publication leaves the earlier file whole and no temporary behind.
  base::inject_fs_fault({.operation = base::FsOperation::Rename, .error = EIO});
  EXPECT_THROW(detail::write_json_atomic(path, JsonObject{{"x", 1}}), std::system_error);
  // Clearing the fault right after the failed call keeps it from affecting later file operations.
  base::clear_fs_faults();
  EXPECT_EQ(base::testing::read_file(path), "{\"a\":\"\xC3\xA9\",\"b\":1}\n");
  EXPECT_THAT(base::testing::names_in(dir / "a" / "b"), ElementsAre("MLX_CROSS_QUANT.json"));
  // The second argument must not change the digest.
  EXPECT_EQ(detail::file_sha256(path, 1), detail::file_sha256(path));
}

TEST(CrossQuantFiles, MemberPathsStayInsideTheirRoot) {
  TempDir dir;
  std::filesystem::create_directories(dir / "root" / "inner");
  EXPECT_EQ(detail::member_path(dir / "root", "a/b.safetensors"),
            dir / "root" / "a" / "b.safetensors");
  // The first four values are refused as unsafe: empty, backslash, absolute, or climbing through
  // `..`. The last three would stay inside the root but have a shorter spelling, and get a
  // different message.
  for (const auto& [value, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "unsafe archive path: ''"},
           {"a\\b", "unsafe archive path: 'a\\\\b'"},
           {"/a", "unsafe archive path: '/a'"},
           {"a/../b", "unsafe archive path: 'a/../b'"},
           {"a//b", "non-canonical archive path: 'a//b'"},
           {"./a", "non-canonical archive path: './a'"},
           {"a/", "non-canonical archive path: 'a/'"},
       }) {
    EXPECT_THAT([&] { detail::member_path(dir / "root", value); },
                ThrowsMessage<errors::UnsafePathError>(StrEq(message)));
  }
  // This link leads to the folder above the root, so a path through it leaves the root although
  // its text looks harmless.
  make_symlink(dir.path(), dir / "root" / "out");
  EXPECT_THAT(
      [&] { detail::member_path(dir / "root", "out/x"); },
      ThrowsMessage<errors::VelloxError>(StrEq("MLX cross-quant path escapes its root: 'out/x'")));
  // A link whose target stays inside the root is accepted, and the path comes back with the link
  // name, not resolved.
  make_symlink(dir / "root" / "inner", dir / "root" / "in");
  EXPECT_EQ(detail::member_path(dir / "root", "in/x"), dir / "root" / "in" / "x");
}

TEST(CrossQuantFiles, StrictJsonAndTheTwoManifestDigests) {
  // The repeated key sits in a nested object, so checking just the top level would miss it.
  EXPECT_THAT([] { detail::parse_json_strict(R"({"a":1,"b":{"x":1,"x":2}})"); },
              ThrowsMessage<errors::FormatError>(StrEq("MLX cross-quant JSON repeats key 'x'")));
  // Keys that differ only in case are distinct.
  EXPECT_NO_THROW(detail::parse_json_strict(R"({"a":1,"A":2})"));
  // Digests computed by the script in testdata/ over the same manifest.
  Json manifest = base::parse_json(
      R"({"format":"vellox-mlx-cross-quant-family","version":2,)"
      R"("parent":{"label":"p","archive":{"path":"parent.vellox","size":10,)"
      R"("sha256":"abababababababababababababababababababababababababababababababab"}},)"
      R"("child":{"label":"c\u00e9","x":[1.5,-0.0,1e-05,1e+16,null,true]}})");
  const std::string recipe = detail::recipe_sha256(manifest);
  EXPECT_EQ(recipe, "8298b4c95ac2a345eb6af7d522c76ed2905f107df2fc6f3d95bd39bb3c089721");
  // The order matters: the recipe digest is stored in the manifest before the contract digest is
  // taken over it.
  manifest["recipe_sha256"] = recipe;
  EXPECT_EQ(detail::contract_sha256(manifest),
            "281f2a9087a8bbc7ce89b51c79a0b7df195ea91ae5ba5a7b05337e4955b8b03d");
  Json changed = manifest;
  // The contract digest skips its own field, so whatever that field holds, the result is the same.
  changed["contract_sha256"] = "anything";
  EXPECT_EQ(detail::contract_sha256(changed), detail::contract_sha256(manifest));
  // Archive size and unknown archive keys are outside the recipe digest but inside the contract
  // digest.
  changed["parent"]["archive"]["size"] = 11;
  changed["parent"]["archive"]["extra"] = 1;
  EXPECT_EQ(detail::recipe_sha256(changed), recipe);
  EXPECT_NE(detail::contract_sha256(changed), detail::contract_sha256(manifest));
  // Edits to the copy and the digest calls must leave the first manifest as it was.
  EXPECT_EQ(manifest.at("parent").at("archive").at("size"), Json(10));  // unchanged
  // Unlike the size, the archive path is part of the recipe.
  changed["parent"]["archive"]["path"] = "other.vellox";
  EXPECT_NE(detail::recipe_sha256(changed), recipe);
  // A parent that is not an object is reported as a format error.
  EXPECT_THROW(detail::recipe_sha256(JsonObject{{"parent", 1}}), errors::FormatError);
}

TEST(CrossQuantQuantization, AcceptsAffineSettingsOnly) {
  TempDir dir;
  // Runs settings through parsing and back out as JSON, so one string comparison covers the fields
  // and the inferred flag together.
  const auto read = [&](const std::string& config) {
    put(dir / "config.json", config);
    return base::write_json(detail::read_quantization(dir.path()).record());
  };
  EXPECT_EQ(read(R"({"quantization":{"bits":4,"group_size":64}})"),
            R"({"bits":4,"group_size":64,"mode":"affine","mode_inferred":true})");
  // Takes the upper limit for bits and the lower limit for the group size, with the mode spelled
  // out, so the inferred flag turns false.
  EXPECT_EQ(read(R"({"quantization":{"bits":16,"group_size":1,"mode":"affine"}})"),
            R"({"bits":16,"group_size":1,"mode":"affine","mode_inferred":false})");
  // An empty first object falls through to the second key.
  EXPECT_EQ(read(R"({"quantization":{},"quantization_config":{"bits":8,"group_size":32}})"),
            R"({"bits":8,"group_size":32,"mode":"affine","mode_inferred":true})");
  const auto refused = [&](const std::string& config, const std::string& message) {
    put(dir / "config.json", config);
    EXPECT_THAT([&] { detail::read_quantization(dir.path()); },
                ThrowsMessage<errors::VelloxError>(StrEq(message)))
        << config;
  };
  // The number 4 is truthy, so the valid settings under the second key are not consulted.
  refused(R"({"quantization":4,"quantization_config":{"bits":8,"group_size":32}})",
          "MLX model does not declare quantization");
  // Covers values just outside the range, 0 and 17 bits and group sizes 0 and -1, then a boolean
  // and a float that must not pass as integers, and a mode other than affine.
  for (const char* bad : {R"("bits":true,"group_size":64)", R"("bits":0,"group_size":64)",
                          R"("bits":17,"group_size":64)", R"("bits":4.0,"group_size":64)",
                          R"("bits":4,"group_size":0)", R"("bits":4,"group_size":-1)",
                          R"("bits":4,"group_size":64,"mode":"mxfp4")"}) {
    refused(std::string(R"({"quantization":{)") + bad + "}}",
            "MLX cross-quant requires affine quantization");
  }
  const std::string unreadable =
      "cannot read MLX quantization config: " + (dir / "config.json").string();
  // A byte order mark before valid JSON counts as unreadable.
  refused("\xEF\xBB\xBF{}", unreadable);
  refused("{", unreadable);
  std::filesystem::remove(dir / "config.json");
  refused("", unreadable);  // written again as empty: not JSON
  std::filesystem::remove(dir / "config.json");
  // With no file at all the failure comes from opening it, yet the outer message matches the parse
  // failures above.
  EXPECT_THAT([&] { detail::read_quantization(dir.path()); },
              ThrowsMessage<errors::VelloxError>(StrEq(unreadable)));
  // The repeated key keeps its own error type and message instead of the "cannot read" wrapper.
  put(dir / "config.json", R"({"quantization":{"bits":4,"bits":8}})");
  EXPECT_THAT([&] { detail::read_quantization(dir.path()); },
              ThrowsMessage<errors::FormatError>(StrEq("MLX cross-quant JSON repeats key 'bits'")));
}

TEST(CrossQuantTensors, RowsAndRowBytes) {
  // Builds a record with no file behind it, which is enough because both methods use only the
  // shape, length and name.
  const auto record = [](std::vector<std::uint64_t> shape, std::uint64_t length,
                         std::string dtype = "U32") {
    return detail::TensorRecord{.name = "t",
                                .dtype = std::move(dtype),
                                .shape = std::move(shape),
                                .start = 0,
                                .length = length,
                                .shard = "s"};
  };
  // The last dimension is not counted: 4096 rows share 8388608 bytes, 2048 for each row.
  EXPECT_EQ(record({4096, 512}, 8388608).rows(), 4096u);
  EXPECT_EQ(record({4096, 512}, 8388608).row_bytes(), 2048u);
  EXPECT_EQ(record({7}, 14).rows(), 1u);
  EXPECT_EQ(record({}, 4).row_bytes(), 4u);
  // A zero dimension still reports one row, so dividing by the row count stays possible.
  EXPECT_EQ(record({0, 5}, 0).rows(), 1u);
  EXPECT_THAT(
      [&] {
        // Three rows cannot share 8 bytes evenly; the remainder is 2.
        record({3, 5}, 8, "U4").row_bytes();
      },
      ThrowsMessage<errors::IntegrityError>(StrEq("tensor 't' has a partial logical row")));
}

TEST(CrossQuantTensors, DirectoryIndexesTopLevelShardsSafely) {
  TempDir dir;
  const std::filesystem::path root = dir / "m";
  // The second shard is written first, so the expected order below can only come from sorting the
  // names.
  put(root / "model-00002-of-00002.safetensors",
      vellox::testing::safetensors_bytes({{"b", "F16", {2}, base::Bytes(4, 2)}}));
  put(root / "model-00001-of-00002.safetensors",
      vellox::testing::safetensors_bytes(
          {{"z", "F16", {3}, base::Bytes(6, 1)}, {"a", "U32", {2, 2}, base::Bytes(16, 3)}}));
  // This text is not a valid shard and would make indexing fail if subfolders were searched.
  put(root / "sub" / "x.safetensors", "not looked at");
  // A leading dot does not exclude a shard, and it sorts before the letter m, which puts tensor h
  // first.
  put(root / "._hidden.safetensors", vellox::testing::safetensors_bytes({{"h", "U8", {1}, {9}}}));
  const detail::TensorDirectory directory(root);
  std::vector<std::string> names;
  for (const detail::TensorRecord& record : directory.tensors()) names.push_back(record.name);
  EXPECT_THAT(names, ElementsAre("h", "a", "z", "b"));  // shard order, then name order
  EXPECT_EQ(directory.find("a")->shard, root / "model-00001-of-00002.safetensors");

  detail::RecordReader reader;
  const detail::TensorRecord& a = *directory.find("a");
  // An empty read exactly at the end, offset 16 of 16, is within range.
  EXPECT_EQ(reader.read(a, 16, 0), base::Bytes{});
  // Sixteen bytes over 2 rows give 8 per row, so row 1 is the second half.
  EXPECT_EQ(reader.row(a, 1), base::Bytes(8, 3));
  // One byte too many, an offset past the end with nothing to read, and an offset whose sum with
  // the length would wrap around to 1.
  for (const auto& [offset, length] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 17}, {17, 0}, {UINT64_MAX, 2}}) {
    EXPECT_THAT([&] { reader.read(a, offset, length); },
                ThrowsMessage<errors::IntegrityError>(StrEq("tensor read exceeds 'a'")));
  }
  EXPECT_THAT([&] { reader.row(a, 2); },
              ThrowsMessage<errors::IntegrityError>(StrEq("tensor row exceeds 'a'")));
  EXPECT_EQ(detail::record_sha256(reader, a), base::sha256_hex(base::Bytes(16, 3)));
  // All the reads above came from one shard and must share a single handle.
  EXPECT_EQ(reader.open_handles(), 1u);
  reader.close();
  EXPECT_EQ(reader.open_handles(), 0u);
  // A shard cut short after indexing.
  std::filesystem::resize_file(root / "model-00001-of-00002.safetensors", a.start + 8);
  // Only 8 of the tensor's 16 bytes remain. The record still claims 16, so the range check passes
  // and the short read is what gets caught. It also shows that a closed reader opens its shard
  // again.
  EXPECT_THAT([&] { reader.read(a, 0, 16); },
              ThrowsMessage<errors::IntegrityError>(StrEq("tensor 'a' changed during read")));

  put(root / "model-00002-of-00002.safetensors",
      vellox::testing::safetensors_bytes({{"z", "F16", {2}, base::Bytes(4, 2)}}));
  put(root / "model-00001-of-00002.safetensors",
      vellox::testing::safetensors_bytes({{"z", "F16", {2}, base::Bytes(4, 2)}}));
  // The same name in two different shards is refused, though each shard is valid by itself.
  EXPECT_THAT([&] { detail::TensorDirectory{root}; },
              ThrowsMessage<errors::VelloxError>(StrEq("duplicate MLX tensor: z")));
  // A folder with the shard suffix is refused, not skipped. Its name sorts before the model
  // shards, so this error appears before the duplicate left over from the previous step.
  std::filesystem::create_directory(root / "extra.safetensors");
  EXPECT_THAT([&] { detail::TensorDirectory{root}; },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("unsafe Safetensors shard: " + (root / "extra.safetensors").string())));
  // The link check comes before the contents are read, so the bad shards behind the link do not
  // change the message.
  make_symlink(root, dir / "link");
  EXPECT_THAT(
      [&] { detail::TensorDirectory{dir / "link"}; },
      ThrowsMessage<errors::VelloxError>(StrEq("MLX source directory cannot be a symbolic link")));
  // A missing folder gets through path resolution and is refused by the directory check, with its
  // path in the message.
  EXPECT_THAT([&] { detail::TensorDirectory{dir / "none"}; },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("MLX source directory is unavailable: " + (dir / "none").string())));
  std::filesystem::create_directory(dir / "empty");
  EXPECT_THAT(
      [&] { detail::TensorDirectory{dir / "empty"}; },
      ThrowsMessage<errors::VelloxError>(StrEq("MLX model contains no Safetensors tensors")));
}

TEST(CrossQuantTensors, PiecesCoverTheTensorFromAnOffset) {
  TempDir dir;
  // Two and a half blocks, so the stream must end on a partial piece.
  base::Bytes data(5 * STREAM_BLOCK_SIZE / 2);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  put(dir / "m" / "w.safetensors",
      vellox::testing::safetensors_bytes({{"w", "U8", {data.size()}, data}}));
  const detail::TensorDirectory directory(dir / "m");
  detail::RecordReader reader;
  const auto sizes = [&](std::uint64_t offset) {
    std::vector<std::size_t> out;
    const detail::Pieces pieces = detail::record_pieces(reader, *directory.find("w"), offset);
    while (std::optional<base::Bytes> piece = pieces()) out.push_back(piece->size());
    return out;
  };
  EXPECT_THAT(sizes(0), ElementsAre(STREAM_BLOCK_SIZE, STREAM_BLOCK_SIZE, STREAM_BLOCK_SIZE / 2));
  // Blocks are counted from the starting offset, not aligned to the tensor: skipping one byte
  // keeps two full pieces and shortens just the last.
  EXPECT_THAT(sizes(1),
              ElementsAre(STREAM_BLOCK_SIZE, STREAM_BLOCK_SIZE, STREAM_BLOCK_SIZE / 2 - 1));
  // Starting exactly at the end gives no piece at all, not an empty one.
  EXPECT_TRUE(sizes(data.size()).empty());
}

}  // namespace
}  // namespace vellox::mlx_cross_quant
