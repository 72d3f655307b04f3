// What identifies a ComfyUI model source by its content (the source manifest), the check that a
// hot projection still equals it, the physical allocation of files and trees, and file slugs.
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/diffusion_bundle/diffusion_bundle.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::diffusion_runtime {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;

namespace {

// Reduces a model file or directory to a manifest of paths, sizes and hashes, and measures the
// disk space it occupies. The manifest is the identity that the rest of the manager compares
// against: a projection or a moved original is hashed again and its list must equal the recorded
// one. Space is counted by inode, so hard links to the same data do not count twice. The helper
// here reports a missing path as no value and throws on other failures, which lets callers tell
// absence from an unreadable disk.
std::optional<struct ::stat> stat_following(const fs::path& path) {
  struct ::stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    base::throw_errno("cannot read the status of", path);
  }
  return status;
}

// Block counts are in units of 512 bytes, so 8 blocks give 4096. Some filesystems report no blocks
// for a file that has data; its logical size then stands in, so 0 blocks and 100 bytes give 100.
std::int64_t allocated_of(std::uint64_t blocks, std::uint64_t size) {
  const std::uint64_t bytes = blocks * 512;
  return static_cast<std::int64_t>(bytes == 0 ? size : bytes);
}

}  // namespace

// Turns a name into a lower-case slug, keeping letters, digits and the three separators. "My Model
// (v2).ckpt" becomes "my-model--v2-.ckpt". Text that is not valid UTF-8, or that holds nothing but
// separators, yields the fallback.
std::string safe_slug(std::string_view value, std::string_view fallback) {
  const std::optional<std::vector<char32_t>> decoded = base::decode_utf8(value);
  std::string mapped;
  if (decoded.has_value()) {
    for (const char32_t c : *decoded) {
      if (c == '.' || c == '_' || c == '-') {
        mapped += static_cast<char>(c);
      } else if (base::is_alphanumeric(c)) {
        std::string one;
        base::append_utf8(one, c);
        mapped += base::unicode_lower(one);
      } else {
        mapped += '-';
      }
    }
  }
  // Trimming the ends keeps a slug from starting with a dot, which would make a hidden file. Once
  // a first character is found, the search from the end finds one too.
  const std::size_t first = mapped.find_first_not_of("._-");
  if (first == std::string::npos) return std::string(fallback);
  mapped = mapped.substr(first, mapped.find_last_not_of("._-") - first + 1);
  // 96 characters, not bytes.
  std::size_t characters = 0;
  std::size_t at = 0;
  while (at < mapped.size() && characters < 96) {
    const unsigned char lead = static_cast<unsigned char>(mapped[at]);
    // The lead byte tells how long the character is, so the cut falls between characters and the
    // slug stays valid UTF-8.
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++characters;
  }
  mapped.resize(std::min(at, mapped.size()));
  return mapped.empty() ? std::string(fallback) : mapped;
}

// The key combines device and inode, so two hard links give the same key and a caller can count
// their space once. Links are followed, and a missing file is an error here, unlike in
// tree_physical_bytes.
std::pair<std::string, std::int64_t> physical_allocation(const fs::path& path) {
  const std::optional<struct ::stat> status = stat_following(path);
  if (!status.has_value()) base::throw_system_error(ENOENT, "model file vanished", path);
  return {"inode:" + std::to_string(status->st_dev) + ":" + std::to_string(status->st_ino),
          allocated_of(static_cast<std::uint64_t>(status->st_blocks),
                       static_cast<std::uint64_t>(status->st_size))};
}

std::int64_t tree_physical_bytes(const fs::path& root) {
  const std::optional<struct ::stat> top = stat_following(root);
  if (!top.has_value()) return 0;
  std::int64_t total = 0;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  const auto count = [&](const base::FileStatus& status) {
    if (!status.is_regular()) return;
    // The insertion succeeds just for the first sight of an inode, so further hard links to it add
    // nothing.
    if (seen.emplace(status.device, status.inode).second) {
      total += allocated_of(status.allocated_blocks, status.size);
    }
  };
  // The earlier status followed links, so a link to a file also gets here; the second look does
  // not follow, and count then ignores it.
  if (S_ISREG(top->st_mode)) {
    const std::optional<base::FileStatus> status = base::lstat_path(root);
    if (status.has_value()) count(*status);  // a link to a file counts nothing
    return total;
  }
  diffusion_bundle::walk_tree_streaming(
      root, [&](const diffusion_bundle::WalkEntry&, const base::FileStatus& status) {
        count(status);
        return diffusion_bundle::Walk::next;
      });
  return total;
}

std::string state_file_sha256(const fs::path& path) {
  return mlx_runtime::file_sha256(path, mlx_runtime::HASH_CHUNK_SIZE);
}

// Hashes a file, or a directory's regular files, under paths that begin with the root's own name.
// Symbolic links and special files are refused instead of skipped, because a manifest without them
// would claim to describe the whole source.
Json model_source_manifest(const fs::path& source) {
  const std::optional<base::FileStatus> status = base::lstat_path(source);
  if (!status.has_value() || status->is_symlink()) {
    throw VelloxError("model source is missing or unsafe");
  }
  const std::string root_name = source.filename().string();
  JsonArray files;
  std::int64_t logical = 0;
  std::string kind;
  if (status->is_regular()) {
    kind = "file";
    logical = static_cast<std::int64_t>(status->size);
    files.push_back(Json(JsonObject{{"path", Json(root_name)},
                                    {"bytes", Json(logical)},
                                    {"sha256", Json(state_file_sha256(source))}}));
  } else if (status->is_directory()) {
    kind = "directory";
    std::vector<diffusion_bundle::WalkEntry> entries = diffusion_bundle::walk_tree(source);
    for (const diffusion_bundle::WalkEntry& entry : entries) {
      // The status is read again after the walk, so an entry deleted in between surfaces as ENOENT
      // and not as a shorter manifest.
      const std::optional<base::FileStatus> found = base::lstat_path(entry.path);
      if (!found.has_value()) base::throw_system_error(ENOENT, "model file vanished", entry.path);
      if (found->is_symlink()) throw VelloxError("model source contains a symbolic link");
      if (found->is_directory()) continue;
      if (!found->is_regular()) throw VelloxError("model source contains a special file");
      std::string relative = root_name;
      // For a root "flux" with parts "vae" and "a.safetensors" the result is
      // "flux/vae/a.safetensors".
      for (const std::string& part : entry.parts) relative += "/" + part;
      const std::int64_t bytes = static_cast<std::int64_t>(found->size);
      logical += bytes;
      files.push_back(Json(JsonObject{{"path", Json(relative)},
                                      {"bytes", Json(bytes)},
                                      {"sha256", Json(state_file_sha256(entry.path))}}));
    }
    // Subdirectories add no entry of their own, so a tree of empty directories is refused as well.
    if (files.empty()) throw VelloxError("model source directory is empty");
  } else {
    throw VelloxError("model source is not a regular file or directory");
  }
  // The digest covers the file list alone, in its order. It has to be taken before the list is
  // moved into the result.
  const std::string digest =
      format::sha256_bytes(format::canonical_json(Json(JsonObject{{"files", Json(files)}})));
  return Json(JsonObject{{"kind", Json(kind)},
                         {"root_name", Json(root_name)},
                         {"logical_bytes", Json(logical)},
                         {"files", Json(std::move(files))},
                         {"sha256", Json(digest)}});
}

void verify_hot_projection(const fs::path& path, const Json& manifest) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status.has_value() || status->is_symlink()) {
    throw IntegrityError("ComfyUI hot projection is missing or unsafe");
  }
  const Json* recorded = manifest.is_object() ? manifest.find("files") : nullptr;
  const Json* root_name = manifest.is_object() ? manifest.find("root_name") : nullptr;
  if (recorded == nullptr || !recorded->is_array() || root_name == nullptr ||
      !root_name->is_string()) {
    throw IntegrityError("ComfyUI projection manifest is malformed");
  }
  // This reads and hashes the whole projection again, so the check costs as much as making the
  // manifest.
  const Json own = model_source_manifest(path);
  const bool single = own.at("kind").as_string_view() == "file";
  JsonArray rewritten;
  for (const Json& entry : own.at("files").as_array()) {
    const std::string& text = entry.at("path").as_string();
    const std::size_t slash = text.find('/');
    // The path may have another name than the source, as a staging copy does, so the first
    // component is replaced by the recorded root name. With root "flux", ".flux.tmp/vae/a" becomes
    // "flux/vae/a"; a single file takes the root name itself.
    const std::string renamed = single || slash == std::string::npos
                                    ? root_name->as_string()
                                    : root_name->as_string() + text.substr(slash);
    rewritten.push_back(Json(JsonObject{
        {"path", Json(renamed)}, {"bytes", entry.at("bytes")}, {"sha256", entry.at("sha256")}}));
  }
  // Arrays are compared in order, so a missing, extra, renamed or changed file fails here.
  if (Json(std::move(rewritten)) != *recorded) {
    throw IntegrityError("ComfyUI hot projection differs from its protected source");
  }
}

}  // namespace vellox::diffusion_runtime
