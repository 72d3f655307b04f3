// Feeds contextual MLX family archives to their reader: the ZIP rules, the canonical manifest,
// every record and codec block check, then the restore with its parent stream, prefix, fallback,
// exact-parent and range-coded scale and weight records and their proofs.
//
// An input is a flags byte, then bytes that stand for one part of a small valid archive (every
// record codec, built once): with flags 0, the manifest member's text; with flags n > 0, the
// bytes of member n - 1 in writing order (the manifest's sizes and digests adjusted to them when
// the flags' top bit is set, so that mutated payloads get past the manifest to their decoders).
//
// Only the reader's VelloxError family and operating-system errors may come out. A restore that
// succeeds leaves exactly the two files the manifest declares, with their sizes and digests.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/sha256.hpp"
#include "fuzz/input_form.hpp"
#include "fuzz/private_mlx_context_fixture.hpp"
#include "fuzz/scratch_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/private_mlx_context_reader/private_mlx_context_reader.hpp"

namespace fs = std::filesystem;
namespace reader = vellox::private_mlx_context_reader;

using base::Json;
using fuzz::check;

namespace {

// The manifest's own record of a member's size and digest, where it keeps one.
void adjust(Json& manifest, const std::string& name, const base::Bytes& bytes) {
  const auto size = static_cast<std::uint64_t>(bytes.size());
  const std::string digest = base::sha256_hex(bytes);
  if (name == reader::PARENT_ARCHIVE) {
    manifest["parent"]["archive_bytes"] = size;
    manifest["parent"]["archive_sha256"] = digest;
  } else if (name == reader::PREFIX_PAYLOAD) {
    manifest["prefix"]["payload_bytes"] = size;
  } else if (name == reader::WEIGHT_PAYLOAD) {
    manifest["weight_codec"]["payload_bytes"] = size;
  } else if (name == reader::SCALE_PAYLOAD) {
    manifest["scale_codec"]["payload_bytes"] = size;
  } else if (name == reader::WEIGHT_MODEL_PAYLOAD || name == reader::SCALE_MODEL_PAYLOAD) {
    Json& codec = manifest[name == reader::WEIGHT_MODEL_PAYLOAD ? "weight_codec" : "scale_codec"];
    codec["model_payload_bytes"] = size;
    codec["model_payload_sha256"] = digest;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const fuzz::ScratchFolder folder("private-mlx-context-fuzz");
  static const reader::testing::ArchiveParts good = fuzz::context_family(folder.path());
  static const vellox::private_mlx_policy::PrivateMlxReadPolicy policy =
      vellox::private_mlx_policy::PrivateMlxReadPolicy::enabled_for({folder.path()},
                                                                    {folder.path()});
  const std::uint8_t flags = data[0];
  const base::Bytes bytes(data + 1, data + size);
  reader::testing::ArchiveParts parts = good;
  std::optional<std::string> manifest_text;
  const std::size_t member = (flags & 0x7F);
  if (member == 0) {
    manifest_text = std::string(bytes.begin(), bytes.end());
  } else if (member - 1 < parts.members.size()) {
    auto& [name, content] = parts.members[member - 1];
    content = bytes;
    if ((flags & 0x80) != 0) adjust(parts.manifest, name, content);
  } else {
    return 0;
  }
  const fs::path archive = folder.path() / "family.zip";
  const fs::path out = folder.path() / "restored";
  std::error_code ignored;
  fs::remove(archive, ignored);
  fs::remove_all(out, ignored);
  reader::testing::write_archive(archive, parts, manifest_text);
  try {
    const Json summary = reader::inspect_private_mlx_context(archive, policy);
    const Json result = reader::restore_private_mlx_context(archive, out, policy);
    check(result.find("exact")->as_bool());
    const Json& quantization = *summary.find("quantization");
    const Json& child = *summary.find("child");
    const Json& parent = *summary.find("parent");
    const fs::path child_file =
        out / ("q" + std::to_string(*quantization.find("child_bits")->to_int64()) + ".safetensors");
    const fs::path parent_file =
        out /
        ("q" + std::to_string(*quantization.find("parent_bits")->to_int64()) + ".safetensors");
    check(fs::file_size(child_file) == *child.find("bytes")->to_uint64());
    check(base::sha256_file_hex(child_file) == child.find("sha256")->as_string());
    check(fs::file_size(parent_file) == *parent.find("bytes")->to_uint64());
    check(base::sha256_file_hex(parent_file) == parent.find("sha256")->as_string());
  } catch (const vellox::errors::VelloxError&) {
  } catch (const std::system_error&) {
  }
  // Nothing but the archive and the published folder may stay behind.
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    const std::string name = entry.path().filename().string();
    check(name == "family.zip" || name == "restored" || name == "parent" || name == "child");
  }
  return 0;
}
