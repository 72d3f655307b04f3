/*
 * Writes a small synthetic model set to disk: one checkpoint folder and three adapter folders that
 * each repeat the checkpoint's files. build_sample_sources clears the destination, writes the
 * checkpoint, copies it into the adapter folders, adds their own files and returns a source entry
 * for each folder. Tensor data comes from SHAKE256 over fixed seeds and JSON keys are sorted, so
 * repeated runs give the same file contents.
 */
#include "vellox/console/sample.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "base/shake256.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::console::sample {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// The slug goes into the folder name, the data seed and the reference, so changing it changes the
// adapter's tensor bytes as well. The label only goes into the source's name.
struct AdapterRow {
  const char* slug;
  const char* label;
  const char* task_type;
};
constexpr AdapterRow ADAPTERS[] = {
    {"research", "Research", "RESEARCH"},
    {"support", "Support", "SUPPORT"},
    {"writing", "Writing", "WRITING"},
};

// Lengths are written by hand and must equal the shape times two bytes for BF16: 512 * 1024 * 2 =
// 1048576. The writer takes them as given and does not compare them with the shape.
const std::vector<SampleTensor>& checkpoint_tensors() {
  static const std::vector<SampleTensor> tensors = {
      {"model.embed_tokens.weight", "BF16", {512, 1024}, 1048576},
      {"model.layers.0.mlp.weight", "BF16", {512, 1024}, 1048576},
  };
  return tensors;
}

// The same rule holds here: 256 * 128 * 2 = 65536 bytes for each tensor.
const std::vector<SampleTensor>& adapter_tensors() {
  static const std::vector<SampleTensor> tensors = {
      {"base_model.model.layers.0.self_attn.q_proj.lora_A.weight", "BF16", {256, 128}, 65536},
      {"base_model.model.layers.0.self_attn.q_proj.lora_B.weight", "BF16", {128, 256}, 65536},
  };
  return tensors;
}

Json checkpoint_config() {
  return Json(JsonObject{{"architectures", JsonArray{"VelloxQuickstartModel"}},
                         {"hidden_size", 1024},
                         {"model_type", "vellox_quickstart"},
                         {"synthetic", true}});
}

Json adapter_config(const char* task_type) {
  return Json(JsonObject{{"base_model_name_or_path", SAMPLE_BASE_NAME},
                         {"peft_type", "LORA"},
                         {"r", 16},
                         {"synthetic", true},
                         {"task_type", task_type}});
}

// The caller has already written the indent for the value's first line, so only inner lines and
// the closing bracket are indented here. Keys are sorted through pointers, without copying the
// values. Scalars and empty containers go to the compact writer, which keeps the latter on one
// line.
void write_pretty(std::string& out, const Json& value, std::size_t depth) {
  const std::string inner(2 * (depth + 1), ' ');
  const std::string outer(2 * depth, ' ');
  if (value.is_object() && value.size() > 0) {
    std::vector<const base::JsonMember*> members;
    for (const base::JsonMember& member : value.as_object().members()) members.push_back(&member);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key < b->key; });
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      out += inner + base::write_json(Json(members[i]->key), {.ascii_only = true}) + ": ";
      write_pretty(out, members[i]->value, depth + 1);
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += outer + "}";
  } else if (value.is_array() && value.size() > 0) {
    const JsonArray& items = value.as_array();
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += inner;
      write_pretty(out, items[i], depth + 1);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += outer + "]";
  } else {
    out += base::write_json(value, {.ascii_only = true});
  }
}

// Writes up to three parts in order, so that header and data need not be joined in memory first.
// Existing content is cut off, and the process umask narrows mode 0666.
void write_whole(const fs::path& path, base::ByteView first, base::ByteView second = {},
                 base::ByteView third = {}) {
  base::UniqueFd fd = base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  for (const base::ByteView part : {first, second, third}) {
    if (!part.empty()) base::write_all(fd.get(), part);
  }
  fd.close();
}

fs::path resolve_destination(const fs::path& destination) {
  const fs::path expanded = base::expand_user(destination).value_or(destination);
  // The folder found here is removed whole: a link in its place would take its target instead.
  const fs::path given = fs::absolute(expanded).lexically_normal();
  // Drops a trailing slash before the link check, because lstat on "out/" would follow a link
  // named out and miss it.
  const fs::path named = given.has_filename() ? given : given.parent_path();
  if (const auto status = base::lstat_path(named); status && status->is_symlink()) {
    base::throw_system_error(ELOOP, "cannot replace a symbolic link", named);
  }
  // Links in the parent folders are allowed and resolved here; the check above refuses only a link
  // as the last part.
  fs::path resolved = base::real_path(expanded);
  // "out/" names the folder out itself.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

}  // namespace

// The id is a digest of the format, version and base name, so it stays the same between runs and
// changes when the version or base name does.
const std::string SAMPLE_SUBJECT_ID =
    "sample:" + format::sha256_bytes(format::canonical_json(Json(JsonObject{
                    {"format", "vellox-local-sample"},
                    {"version", SAMPLE_VERSION},
                    {"base", SAMPLE_BASE_NAME},
                })));

void write_sample_json(const fs::path& path, const Json& value) {
  std::string text;
  write_pretty(text, value, 0);
  text += "\n";
  write_whole(path, base::as_bytes(text));
}

// The safetensors layout is an 8-byte little-endian header length, the JSON header, then the
// tensor data. The tensors lie back to back in the order given.
void write_sample_safetensors(const fs::path& path, const std::vector<SampleTensor>& tensors,
                              base::ByteView seed) {
  JsonObject header{
      {"__metadata__",
       JsonObject{{"format", "pt"}, {"vellox_sample", std::to_string(SAMPLE_VERSION)}}}};
  std::uint64_t offset = 0;
  for (const SampleTensor& tensor : tensors) {
    JsonArray shape(tensor.shape.begin(), tensor.shape.end());
    // Offsets count from the start of the data, not of the file: the two checkpoint tensors get
    // [0, 1048576] and [1048576, 2097152].
    header.insert_or_assign(
        tensor.name, JsonObject{{"dtype", tensor.dtype},
                                {"shape", std::move(shape)},
                                {"data_offsets", JsonArray{offset, offset + tensor.length}}});
    offset += tensor.length;
  }
  std::string text = base::write_json(Json(std::move(header)), {.sort_keys = true});
  // Pads the header with spaces to a multiple of 8: a text of 13 bytes gets 3, one of 16 gets
  // none. This must come before the length is taken, since the padding counts as header.
  text.append((8 - text.size() % 8) % 8, ' ');
  // After the loop, offset is the total data size, so one stream from the seed fills all tensors.
  const base::Bytes data = base::shake256(seed, offset);
  std::uint8_t length[8];
  // Lowest byte first: a header of 304 bytes gives 48, 1 and six zeros.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(text.size() >> (8 * i));
  base::make_directories(path.parent_path());
  write_whole(path, base::ByteView(length, 8), base::as_bytes(text), data);
}

// The destination is replaced, not merged: whatever an existing folder holds is deleted before the
// sample is written. The checkpoint comes first in the result, followed by the adapters in table
// order.
std::vector<SampleSource> build_sample_sources(const fs::path& destination) {
  const fs::path root = resolve_destination(destination);
  if (const auto status = base::lstat_path(root)) {
    // A plain file in the way is the caller's mistake, not something to delete.
    if (!status->is_directory()) base::throw_system_error(ENOTDIR, "cannot replace", root);
    base::remove_tree(root);
  }
  base::make_directories(root.parent_path());
  base::make_directory(root, 0777);
  const fs::path base_folder = root / "base";
  base::make_directory(base_folder, 0777);
  write_sample_json(base_folder / "config.json", checkpoint_config());
  write_sample_safetensors(base_folder / "model.safetensors", checkpoint_tensors(),
                           base::as_bytes("vellox-quickstart-base-v1"));
  std::vector<SampleSource> sources = {
      {std::string(SAMPLE_BASE_NAME), "checkpoint", base_folder, std::string(SAMPLE_REFERENCE)}};
  for (const AdapterRow& row : ADAPTERS) {
    const fs::path folder = root / row.slug;
    base::make_directory(folder, 0777);
    // The checkpoint is generated once; each adapter folder holds a full copy of it.
    for (const char* name : {"config.json", "model.safetensors"}) {
      base::copy_file(base_folder / name, folder / name, {.keep_times = true});
    }
    write_sample_json(folder / "adapter_config.json", adapter_config(row.task_type));
    // A seed for each slug gives the adapters different tensor data, while the copied checkpoint
    // files stay identical in all folders. The named string keeps the bytes alive during the
    // write.
    const std::string seed = std::string("vellox-quickstart-") + row.slug + "-v1";
    write_sample_safetensors(folder / "adapter_model.safetensors", adapter_tensors(),
                             base::as_bytes(seed));
    sources.push_back({std::string(SAMPLE_BASE_NAME) + "-" + row.label, "adapter", folder,
                       std::string(SAMPLE_REFERENCE) + "/" + row.slug});
  }
  return sources;
}

}  // namespace vellox::console::sample
