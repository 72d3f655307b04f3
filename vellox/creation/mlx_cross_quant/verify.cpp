// Verification of a finished archive: the embedded parent, every payload, and a trial restore of
// the whole child that keeps nothing.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using base::Json;
using base::JsonObject;
using errors::IntegrityError;
// The 128-bit type is a compiler extension, and __extension__ keeps pedantic builds from warning
// about it.
__extension__ typedef unsigned __int128 Wide;

constexpr std::string_view WORK_FOLDER_PREFIX = ".mlx-cross-quant-verify-";
constexpr std::string_view CHILD_DESTINATION = "verified-child";

// `work` x current / total of a stage's own report, clamped to its range; wide, so that the
// product of two large byte counts never wraps.
std::uint64_t scaled(std::uint64_t work, std::uint64_t current, std::uint64_t total) {
  // A stage that reports a total of 0 would divide by zero, so the divisor is at least 1.
  const std::uint64_t whole = std::max<std::uint64_t>(total, 1);
  // With 200 units of work, 30 of 120 gives 6000 / 120 = 50. A report of 150 of 120 is cut to 120
  // and gives the full 200.
  const Wide product = static_cast<Wide>(work) * std::min<std::uint64_t>(current, whole);
  return static_cast<std::uint64_t>(product / whole);
}

std::filesystem::path expanded(const std::filesystem::path& path) {
  return base::expand_user(path).value_or(path);
}

// A new owner-only folder beside the archive under a random name; never one that exists.
std::filesystem::path make_work_folder(const std::filesystem::path& folder) {
  // Tries a new name only when the last one was taken; other errors, such as a folder without
  // write permission, go to the caller.
  for (;;) {
    const std::filesystem::path candidate =
        folder / (std::string(WORK_FOLDER_PREFIX) + base::random_hex(16));
    try {
      base::make_directory(candidate, base::PRIVATE_DIRECTORY_MODE);
      return candidate;
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::file_exists) throw;
    }
  }
}

}  // namespace

// Checks the embedded parent, then the payloads, then rebuilds the child, with one reader serving
// all three stages. The result is built only after the last check, so a failure shows as an
// exception and not as a document with a false "valid" field.
Json verify_mlx_cross_quant(const std::filesystem::path& path, VerifyOptions options) {
  const std::filesystem::path archive_path = base::real_path(expanded(path));
  const auto started = std::chrono::steady_clock::now();
  const detail::ArchiveReader reader(archive_path);
  const Json& manifest = reader.manifest();

  // The three stages share one scale. A parent archive of 100 bytes, payloads of 50 and a child of
  // 250 give 200 + 50 + 250 = 500; halfway through the child the report is 200 + 50 + 125 = 375.
  const std::uint64_t parent_work = 2 * *manifest.at("parent").at("archive").at("size").to_uint64();
  std::uint64_t payload_work = 0;
  for (const base::JsonMember& entry : manifest.at("payloads").as_object()) {
    payload_work += *entry.value.at("raw_size").to_uint64();
  }
  const std::uint64_t child_work =
      *manifest.at("child").at("source").at("logical_bytes").to_uint64();
  // At least 1, so a progress callback may divide by the total.
  const std::uint64_t verification_work =
      std::max<std::uint64_t>(parent_work + payload_work + child_work, 1);
  const auto report_verification = [&](std::uint64_t completed) {
    if (options.progress) {
      options.progress(std::min(completed, verification_work), verification_work);
    }
  };

  const std::filesystem::path temporary = make_work_folder(archive_path.parent_path());
  // Must not throw, because it also runs in the catch block below, where a second exception would
  // replace the one that tells what failed.
  const auto remove_temporary = [&] {
    try {
      base::remove_tree(temporary);
    } catch (...) {
      // Scratch only: what is left holds nothing of value.
    }
  };
  try {
    if (options.cancel) options.cancel();

    Progress parent_progress;
    if (options.progress) {
      parent_progress = [&](std::uint64_t current, std::uint64_t total) {
        report_verification(scaled(parent_work, current, total));
      };
    }
    Json parent_result = reader.verify_parent_archive(parent_progress, options.cancel);

    std::vector<std::string> identifiers;
    for (const base::JsonMember& entry : manifest.at("payloads").as_object()) {
      identifiers.emplace_back(entry.key);
    }
    // Sorting fixes the reading order by identifier, whatever order the manifest's members have.
    std::sort(identifiers.begin(), identifiers.end());
    std::uint64_t raw_payload_bytes = 0;
    for (const std::string& identifier : identifiers) {
      if (options.cancel) options.cancel();
      // Each payload is drawn to its end piece by piece and dropped at once, so only the lengths
      // add up here.
      const detail::Pieces pieces = reader.payload_pieces(identifier);
      while (std::optional<base::Bytes> piece = pieces()) raw_payload_bytes += piece->size();
      report_verification(parent_work + raw_payload_bytes);
    }

    // This folder is not created, since the restore discards its files. Its path places the
    // restore's own work folder inside the temporary one, so removing the latter clears both.
    const std::filesystem::path child_destination = temporary / CHILD_DESTINATION;
    std::optional<std::filesystem::path> requested_parent;
    std::optional<std::string> parent_tree_sha256;
    if (options.parent_source) {
      const std::filesystem::path source = expanded(*options.parent_source);
      // The link check has to come before the path is resolved, because the resolved path no
      // longer shows that a link was given.
      if (const std::optional<base::FileStatus> status = base::lstat_path(source);
          status && status->is_symlink()) {
        throw IntegrityError("external MLX parent directory is not byte-exact");
      }
      requested_parent = base::real_path_strict(source);
      // This digest serves three times: against the manifest, as the proof handed to the restore,
      // and as the reference for the second hash at the end.
      parent_tree_sha256 =
          mlx_runtime::directory_manifest(*requested_parent).at("tree_sha256").as_string();
      if (*parent_tree_sha256 !=
          manifest.at("parent").at("source").at("tree_sha256").as_string_view()) {
        throw IntegrityError("external MLX parent directory is not byte-exact");
      }
    }

    detail::TreeRestoreOptions tree;
    tree.available_bytes = options.available_bytes;
    if (options.progress) {
      tree.progress = [&](std::uint64_t current, std::uint64_t total) {
        report_verification(parent_work + payload_work + scaled(child_work, current, total));
      };
    }
    tree.cancel = options.cancel;
    // Left empty when no parent was given; the restore then unpacks the embedded one through the
    // ArchiveReader above.
    tree.parent_root_source = requested_parent;
    tree.verified_parent_tree_sha256 = parent_tree_sha256;
    tree.discard_verified_files = true;
    Json child_result =
        detail::restore_cross_quant_tree(archive_path, reader, child_destination,
                                         detail::file_sha256(archive_path), std::move(tree));

    report_verification(verification_work);
    if (child_result.at("tree_sha256").as_string_view() !=
        manifest.at("child").at("source").at("tree_sha256").as_string_view()) {
      throw IntegrityError("verified MLX child directory is not byte-exact");
    }
    // The restore relied on the digest taken before it began, so the external parent is hashed
    // again to show that it still matches after its tensors were read.
    if (requested_parent &&
        mlx_runtime::directory_manifest(*requested_parent).at("tree_sha256").as_string_view() !=
            *parent_tree_sha256) {
      throw IntegrityError("external MLX parent directory changed during verification");
    }
    Json document = JsonObject{
        {"archive", archive_path.string()},
        {"format", FORMAT},
        {"version", VERSION},
        {"valid", true},
        {"contract_sha256", manifest.at("contract_sha256")},
        {"payloads", static_cast<std::uint64_t>(manifest.at("payloads").as_object().size())},
        {"verified_payload_raw_bytes", raw_payload_bytes},
        {"parent", std::move(parent_result)},
        {"child", std::move(child_result)},
        {"seconds",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()}};
    // The document is complete by now and refers to nothing in the folder that it still needs.
    remove_temporary();
    return document;
  } catch (...) {
    remove_temporary();
    throw;
  }
}

}  // namespace vellox::mlx_cross_quant
