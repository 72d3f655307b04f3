// Verification of a finished archive: the embedded parent, every payload, and a trial restore of
// the whole child that keeps nothing.
#include <chrono>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using base::Json;
using base::JsonObject;

}  // namespace

Json verify_mlx_cross_quant(const std::filesystem::path& path, VerifyOptions options) {
  const auto started = std::chrono::steady_clock::now();
  if (options.cancel) options.cancel();
  const detail::ArchiveReader reader(path);
  const Json& manifest = reader.manifest();
  const std::string parent_tree = manifest.at("parent").at("source").at("tree_sha256").as_string();
  std::optional<std::string> parent_proof;
  if (options.parent_source) {
    parent_proof =
        mlx_runtime::directory_manifest(*options.parent_source).at("tree_sha256").as_string();
    if (*parent_proof != parent_tree) {
      throw errors::IntegrityError("external MLX parent directory is not byte-exact");
    }
  }
  const std::uint64_t parent_size = *manifest.at("parent").at("archive").at("size").to_uint64();
  const std::uint64_t child_size =
      *manifest.at("child").at("source").at("logical_bytes").to_uint64();
  std::uint64_t payload_bytes = 0;
  for (const base::JsonMember& entry : manifest.at("payloads").as_object()) {
    payload_bytes += *entry.value.at("raw_size").to_uint64();
  }
  const std::uint64_t total =
      std::max<std::uint64_t>(2 * parent_size + payload_bytes + child_size, 1);
  const auto report = [&](std::uint64_t done) {
    if (options.progress) options.progress(std::min(done, total), total);
  };
  report(0);
  reader.verify_parent_archive([&](std::uint64_t done, std::uint64_t) { report(done); },
                               options.cancel);
  std::uint64_t verified = 0;
  for (const base::JsonMember& entry : manifest.at("payloads").as_object()) {
    if (options.cancel) options.cancel();
    const detail::Pieces pieces = reader.payload_pieces(std::string(entry.key));
    while (std::optional<base::Bytes> piece = pieces()) {
      verified += piece->size();
      report(2 * parent_size + verified);
    }
  }
  const std::filesystem::path scratch = base::create_temp_directory(
      path.parent_path(), "mlx-cross-quant-verify", "", base::PRIVATE_DIRECTORY_MODE);
  Json child;
  try {
    detail::TreeRestoreOptions tree;
    tree.available_bytes = options.available_bytes;
    tree.cancel = options.cancel;
    tree.progress = [&](std::uint64_t done, std::uint64_t) {
      report(2 * parent_size + payload_bytes + done);
    };
    if (options.parent_source) {
      tree.parent_root_source = *options.parent_source;
      tree.verified_parent_tree_sha256 = parent_proof;
    }
    tree.discard_verified_files = true;
    child = detail::restore_cross_quant_tree(
        path, reader, scratch / manifest.at("child").at("directory_name").as_string(),
        detail::file_sha256(path), std::move(tree));
  } catch (const errors::IntegrityError& error) {
    try {
      base::remove_tree(scratch);
    } catch (...) {
    }
    if (std::string_view(error.what()).starts_with("restored MLX")) {
      std::throw_with_nested(
          errors::IntegrityError("verified MLX child directory is not byte-exact"));
    }
    throw;
  } catch (...) {
    try {
      base::remove_tree(scratch);
    } catch (...) {
      // Scratch only.
    }
    throw;
  }
  try {
    base::remove_tree(scratch);
  } catch (...) {
    // Scratch only.
  }
  if (options.parent_source &&
      mlx_runtime::directory_manifest(*options.parent_source).at("tree_sha256").as_string() !=
          parent_tree) {
    throw errors::IntegrityError("external MLX parent directory changed during verification");
  }
  report(total);
  return JsonObject{
      {"valid", true},
      {"archive", path.string()},
      {"format", FORMAT},
      {"version", VERSION},
      {"contract_sha256", manifest.at("contract_sha256")},
      {"payloads", static_cast<std::uint64_t>(manifest.at("payloads").as_object().size())},
      {"verified_payload_raw_bytes", verified},
      {"parent", manifest.at("parent").at("label")},
      {"child", manifest.at("child").at("label")},
      {"seconds",
       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()}};
}

}  // namespace vellox::mlx_cross_quant
