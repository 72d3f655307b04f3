// Small readers the LM Studio and reclaim jobs share: the files of a source, digests and custody
// evidence of files, and the inspection of a family archive by its codec.
#include <algorithm>
#include <array>
#include <stdexcept>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/creation/mlx_family.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"

namespace vellox::console::worker::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Helpers that work on paths without following a final symbolic link where it matters, so a link
// does not pass for the file it points to. Directory listings are collected here and put in order
// by source_files, custody evidence joins a file's identity with its digest, and inspection picks
// a reader by codec. They share no state, and failures surface as exceptions or as an empty or
// false answer.
void collect_files(const fs::path& folder, std::vector<fs::path>& out) {
  for (const std::string& name : base::list_directory(folder)) {
    const fs::path path = folder / name;
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    // Links are skipped, so the walk cannot loop or leave the folder. An entry that vanished after
    // the listing is skipped too.
    if (!status || status->is_symlink()) continue;
    if (status->is_directory()) {
      collect_files(path, out);
    } else if (status->is_regular()) {
      out.push_back(path);
    }
  }
}

}  // namespace

// Replaces the whole parameters object, without merging, in a copy; the caller's job is unchanged.
Json with_parameters(const Json& job, Json parameters) {
  Json copy = job;
  copy.as_object().insert_or_assign("parameters", std::move(parameters));
  return copy;
}

std::int64_t integer_of(const Json& value) {
  // A bool counts as a number here, true giving 1, so a caller that must refuse bools has to check
  // first.
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_integer()) {
    // An integer that does not fit 64 signed bits falls through to the throw below.
    if (const std::optional<std::int64_t> number = value.to_int64()) return *number;
  }
  throw std::invalid_argument("value is not an integer");
}

std::vector<fs::path> source_files(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  // A missing path, a file or a link to a folder comes back as the single element, so the result
  // does not prove that the path exists.
  if (!status || !status->is_directory()) return {path};
  std::vector<fs::path> files;
  collect_files(path, files);
  // Makes the result independent of the order in which folders are listed.
  std::sort(files.begin(), files.end());
  return files;
}

bool is_regular_file_no_link(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  return status && !status->is_symlink() && status->is_regular();
}

bool is_digest(const base::Json* value) { return value != nullptr && format::is_digest(*value); }

fs::path expanded(const std::string& text) {
  const fs::path path(text);
  return base::expand_user(path).value_or(path);
}

std::string file_sha256(const fs::path& path) { return base::sha256_file_hex(path); }

Json archive_ownership(const fs::path& path) {
  const auto identity = [&]() -> std::optional<std::array<std::int64_t, 5>> {
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    if (!status || status->is_symlink() || !status->is_regular()) return std::nullopt;
    return std::array<std::int64_t, 5>{
        static_cast<std::int64_t>(status->device), static_cast<std::int64_t>(status->inode),
        static_cast<std::int64_t>(status->size), status->modification_ns, status->status_change_ns};
  };
  const auto before = identity();
  if (!before) throw errors::VelloxError("rollback archive is not a regular owned file");
  const std::string digest = file_sha256(path);
  // The identity is read on both sides of the hashing, so a file replaced or written meanwhile is
  // refused and the digest belongs to the recorded identity.
  if (identity() != before) {
    throw errors::IntegrityError("rollback archive changed while checking custody");
  }
  base::JsonArray fields;
  for (const std::int64_t field : *before) fields.emplace_back(field);
  return base::JsonObject{{"identity", Json(std::move(fields))}, {"sha256", Json(digest)}};
}

std::int64_t allocated_bytes(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status) throw std::system_error(ENOENT, std::generic_category(), path.string());
  // Blocks count 512 bytes: a 100-byte file holding 8 blocks gives 4096. With no blocks, the
  // file's size is used.
  const std::uint64_t allocated = status->allocated_blocks * 512;
  return static_cast<std::int64_t>(allocated != 0 ? allocated : status->size);
}

Json inspect_family_archive(const fs::path& archive, const std::string& codec,
                            const std::string& model_format) {
  if (codec == "zediduradi-v1") return zediduradi_bundle::inspect_zediduradi_bundle(archive);
  if (codec == "cross-quant-v2") return mlx_cross_quant::inspect_mlx_cross_quant(archive);
  if (codec == "zediduradi-mlx-v1") {
    return zediduradi_mlx_bundle::inspect_zediduradi_mlx_bundle(archive);
  }
  // The codecs above win over model_format; any other codec ends here, and a format other than
  // "mlx" is read as GGUF.
  if (model_format == "mlx") return mlx_family::inspect_mlx_family(archive);
  return gguf_family::inspect_gguf_family(archive);
}

}  // namespace vellox::console::worker::detail
