// Feeds MLX cross-quant children to the restore, from the archive file or from the residual
// folder: the manifest reader and validation, the payload streams (stored blocks inflated under
// their bounds and proven at their end), the tensor batches (parent tensors, raw rows, scale XOR
// streams, predicted codes plus zigzag corrections) and the journalled tree restore, against a
// small parent folder that the target writes once (fuzz/mlx_cross_quant_pairs.hpp).
//
// An input is a flags byte, a byte that says at which call of its cancellation check a second
// restore is stopped, a 3-byte little-endian length, that many bytes of manifest text, then the
// stored bytes of the manifest's payloads in the order of its payload table, each a 3-byte
// little-endian length and that many bytes (missing ones are empty). Flags: the pair (bits 0-1),
// the residual folder in place of the archive (bit 2), an undeclared extra entry (bit 3), the last
// payload dropped (bit 4), the stop-and-resume check (bit 5), the archive's manifest deflated (bit
// 6), and (the top bit) the target making the payload identifiers, sizes and digests agree with the
// bytes given and recomputing both manifest digests, so that mutated layouts reach the decoding.
//
// Only the module's VelloxError family, the ZIP layer's and the inflater's errors, file-system
// errors and the JSON accessors' errors (fields the validation leaves to the restore) may come
// out. A restore that succeeds leaves every file of the manifest with exactly its stated size and
// SHA-256 and the stated tree digest; stopped after some progress reports and then run again, the
// same restore must succeed with the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/bytes.hpp"
#include "base/compress.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/zip.hpp"
#include "fuzz/input_form.hpp"
#include "fuzz/mlx_cross_quant_pairs.hpp"
#include "fuzz/scratch_file.hpp"
#include "fuzz/zip_writer.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace fs = std::filesystem;
namespace xq = vellox::mlx_cross_quant;
namespace pairs = fuzz::mlx_cross_quant_pairs;

using fuzz::check;
using fuzz::length3;

namespace {

// The process's scratch folder with the parents of every pair, written once.
struct Scratch {
  fuzz::ScratchFolder folder{"mlx-cross-quant"};
  fs::path root = folder.path();
  std::vector<fs::path> parents;
  std::vector<std::string> parent_trees;

  Scratch() {
    for (std::size_t i = 0; i < pairs::pairs().size(); ++i) {
      parents.push_back(root / ("parent-" + std::to_string(i)));
      pairs::write_parent(i, parents.back());
      parent_trees.push_back(
          vellox::mlx_runtime::directory_manifest(parents.back()).at("tree_sha256").as_string());
    }
  }
};

const Scratch& scratch() {
  static const Scratch instance;
  return instance;
}

void rename_reference(base::Json& holder, std::string_view key,
                      const std::map<std::string, std::string>& renamed) {
  base::Json* value = holder.is_object() ? holder.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return;
  if (const auto it = renamed.find(value->as_string()); it != renamed.end()) {
    *value = base::Json(it->second);
  }
}

// The manifest with what the writer derives made consistent with the stored bytes given: each
// payload keyed by the digest of its bytes, with its path, stored size and digest, and (when the
// bytes inflate within a bound) its raw size and digest; every reference renamed with it; then
// both digests formed again. The text unchanged when it is not a manifest with a payload table.
std::string repaired(std::string_view text, const std::vector<base::Bytes>& stored) {
  base::Json manifest;
  try {
    manifest = base::parse_json(text);
  } catch (const base::JsonParseError&) {
    return std::string(text);
  }
  base::Json* payloads = manifest.is_object() ? manifest.find("payloads") : nullptr;
  if (payloads == nullptr || !payloads->is_object()) return std::string(text);
  std::map<std::string, std::string> renamed;
  base::JsonObject table;
  std::size_t index = 0;
  for (const base::JsonMemberRef payload : payloads->as_object()) {
    const base::Bytes& bytes = stored[index++];
    const std::string identifier = base::sha256_hex(bytes);
    renamed.emplace(std::string(payload.key), identifier);
    base::Json entry = payload.value;
    if (entry.is_object()) {
      entry["path"] = base::Json("payloads/" + identifier + ".zlib");
      entry["stored_size"] = base::Json(std::uint64_t{bytes.size()});
      entry["stored_sha256"] = base::Json(identifier);
      try {
        const base::StreamDecode raw = base::zlib_decompress(bytes, 1 << 20);
        entry["raw_size"] = base::Json(std::uint64_t{raw.output.size()});
        entry["raw_sha256"] = base::Json(base::sha256_hex(raw.output));
      } catch (const base::CompressionError&) {
        // Bytes that do not inflate keep their declared raw fields.
      }
    }
    table.insert_or_assign(identifier, std::move(entry));
  }
  *payloads = base::Json(std::move(table));
  base::Json* child = manifest.find("child");
  base::Json* files = child != nullptr && child->is_object() ? child->find("files") : nullptr;
  if (files != nullptr && files->is_array()) {
    for (base::Json& file : files->as_array()) {
      rename_reference(file, "payload", renamed);
      rename_reference(file, "header_payload", renamed);
      base::Json* tensors = file.is_object() ? file.find("tensors") : nullptr;
      if (tensors == nullptr || !tensors->is_array()) continue;
      for (base::Json& tensor : tensors->as_array()) rename_reference(tensor, "payload", renamed);
    }
  }
  try {
    manifest["recipe_sha256"] = base::Json(xq::detail::recipe_sha256(manifest));
    manifest["contract_sha256"] = base::Json(xq::detail::contract_sha256(manifest));
    return vellox::format::canonical_json(manifest);
  } catch (const std::exception&) {
    return std::string(text);  // no parent archive record, or a value the writer refuses
  }
}

std::string text_of(const base::Json& manifest, std::initializer_list<std::string_view> keys,
                    std::string fallback) {
  const base::Json* value = &manifest;
  for (const std::string_view key : keys) {
    value = value->is_object() ? value->find(key) : nullptr;
    if (value == nullptr) return fallback;
  }
  return value->is_string() ? value->as_string() : fallback;
}

struct Outcome {
  bool restored = false;
  std::string tree;
};

struct Stopped {};

// Every file the manifest states, at its size and digest, and the tree digest the manifest states
// and the result gives.
void check_restored(const base::Json& manifest, const fs::path& destination,
                    const std::string& tree) {
  for (const base::Json& file : manifest.at("child").at("files").as_array()) {
    const base::Bytes bytes = base::testing::read_bytes(destination / file.at("path").as_string());
    check(bytes.size() == *file.at("size").to_uint64());
    check(base::sha256_hex(bytes) == file.at("sha256").as_string());
  }
  check(tree == vellox::mlx_runtime::directory_manifest(destination).at("tree_sha256").as_string());
  check(tree == manifest.at("child").at("source").at("tree_sha256").as_string());
}

// One restore of the child; stopped by its cancellation check at its call `stop_after` when set.
Outcome restore(const fs::path& source, bool residual, std::size_t pair,
                const std::string& child_label, const fs::path& destination,
                std::optional<unsigned> stop_after) {
  const Scratch& state = scratch();
  xq::MemberRestoreOptions options;
  unsigned calls = 0;
  if (stop_after) {
    options.cancel = [&] {
      if (calls++ == *stop_after) throw Stopped{};
    };
  }
  base::Json result;
  if (residual) {
    result = xq::restore_mlx_cross_quant_residual_member(source, state.parents[pair], destination,
                                                         std::string(64, 'c'), std::move(options),
                                                         state.parent_trees[pair]);
  } else {
    options.parent_source = state.parents[pair];
    result =
        xq::restore_mlx_cross_quant_member(source, child_label, destination, std::move(options));
  }
  check(result.at("exact").as_bool());
  return {true, result.at("tree_sha256").as_string()};
}

// The restore with only the errors its contract allows caught; a stop passes to the caller.
// With MLX_CROSS_QUANT_FUZZ_VERBOSE set, each refusal is printed (to see how deep inputs get).
template <typename Run>
std::optional<Outcome> allowed(Run run) {
  static const bool verbose = std::getenv("MLX_CROSS_QUANT_FUZZ_VERBOSE") != nullptr;
  const auto note = [](const std::exception& error) {
    if (verbose) std::fprintf(stderr, "REFUSED %s\n", error.what());
  };
  try {
    return run();
  } catch (const vellox::errors::VelloxError& error) {
    note(error);
  } catch (const base::ZipError& error) {
    note(error);
  } catch (const base::CompressionError& error) {
    note(error);
  } catch (const std::system_error& error) {
    note(error);
  } catch (const std::out_of_range& error) {
    note(error);
  } catch (const std::invalid_argument& error) {
    note(error);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint8_t flags = data[0];
  const unsigned stop_after = data[1];
  const std::size_t manifest_length = length3(data + 2);
  if (size - 5 < manifest_length) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 5), manifest_length);
  const std::size_t pair = (flags & 3) % pairs::pairs().size();
  const bool residual = flags & 4;

  std::vector<std::string> names = fuzz::table_keys(text, "payloads");
  std::vector<base::Bytes> stored;
  std::size_t at = 5 + manifest_length;
  for (std::size_t i = 0; i < names.size(); ++i) {
    base::Bytes bytes;
    if (size - at >= 3) {
      const std::size_t length = std::min(length3(data + at), size - at - 3);
      bytes.assign(data + at + 3, data + at + 3 + length);
      at += 3 + length;
    }
    stored.push_back(std::move(bytes));
  }
  const std::string manifest_text = flags & 0x80 ? repaired(text, stored) : std::string(text);
  if (flags & 0x80) names = fuzz::table_keys(manifest_text, "payloads");

  const Scratch& state = scratch();
  const fs::path run = state.root / "run";
  std::error_code ignored;
  fs::remove_all(run, ignored);
  fs::create_directories(run);
  std::vector<std::pair<std::string, base::Bytes>> entries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    entries.emplace_back("payloads/" + names[i] + ".zlib", stored[i]);
  }
  if (flags & 0x10 && !entries.empty()) entries.pop_back();
  if (flags & 8) entries.emplace_back("payloads/extra.zlib", base::Bytes{});

  fs::path source;
  if (residual) {
    source = run / "residual";
    fs::create_directories(source / "payloads");
    base::testing::write_file(source / xq::MANIFEST_NAME, manifest_text);
    for (const auto& [name, bytes] : entries) {
      // Identifiers the manifest gives may be any text: only plain names become files.
      if (name.find('/', 9) != std::string::npos || name.find('\0') != std::string::npos) {
        continue;
      }
      try {
        base::testing::write_file(source / name, bytes, 0600);
      } catch (const std::system_error&) {
        // A name the file system refuses (too long) is a missing payload.
      }
    }
  } else {
    std::vector<fuzz::Member> members;
    members.push_back({std::string(xq::MANIFEST_NAME), base::to_bytes(manifest_text),
                       static_cast<std::uint16_t>(flags & 0x40 ? 8 : 0)});
    members.push_back({std::string(xq::PARENT_ARCHIVE_NAME), base::Bytes(16, 7), 0});
    for (auto& [name, bytes] : entries) members.push_back({name, bytes, 0});
    source = run / "child.mlxcrossquant.vellox";
    base::testing::write_file(source, fuzz::write_zip(members, true));
  }

  std::string child_label = "child";
  try {
    child_label = text_of(base::parse_json(manifest_text), {"child", "label"}, child_label);
  } catch (const base::JsonParseError&) {
  }
  const std::optional<Outcome> first = allowed([&] {
    return restore(source, residual, pair, child_label, run / "out" / "first", std::nullopt);
  });
  if (first) check_restored(base::parse_json(manifest_text), run / "out" / "first", first->tree);
  if (!(flags & 0x20) || !first) return 0;

  // Stopped once and run again with the same arguments: the work folder resumes to the same tree.
  const fs::path again = run / "out" / "again";
  std::optional<Outcome> outcome;
  try {
    outcome =
        allowed([&] { return restore(source, residual, pair, child_label, again, stop_after); });
  } catch (const Stopped&) {
    outcome =
        allowed([&] { return restore(source, residual, pair, child_label, again, std::nullopt); });
  }
  check(outcome.has_value() && outcome->tree == first->tree);
  check_restored(base::parse_json(manifest_text), again, outcome->tree);
  return 0;
}
