// Retiring one model folder under its journal.
#include <algorithm>
#include <memory>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/mlx_retirement/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::mlx_retirement {
namespace detail {
namespace {

using base::Json;
using errors::IntegrityError;
using errors::VelloxError;

bool is_link(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  return status && status->is_symlink();
}

// All three values of a runtime proof, or none; true when one is given.
bool check_runtime_proof(const RetireOptions& options) {
  const bool given = options.verified_archive_sha256 || options.verified_restore_tree_sha256 ||
                     options.verified_restore_cycles;
  if (!given) return false;
  const std::optional<base::Json>& cycles = options.verified_restore_cycles;
  const bool complete =
      options.verified_archive_sha256 && base::is_lower_hex(*options.verified_archive_sha256, 64) &&
      options.verified_restore_tree_sha256 &&
      *options.verified_restore_tree_sha256 == options.expected_tree_sha256 && cycles &&
      cycles->is_integer() && !cycles->is_big_integer() && *cycles->to_int64() >= 2;
  if (!complete)
    throw IntegrityError("verified MLX retirement proof is incomplete or inconsistent");
  return true;
}

Json prepared_journal(const std::string& transaction_id, const fs::path& source,
                      const fs::path& staging, const fs::path& archive,
                      const std::string& archive_sha256, const std::string& label,
                      const RetireOptions& options, const Json& manifest, bool proven_by_runtime) {
  const std::int64_t now = retirement::now_seconds();
  Json journal = Json::object();
  journal["format"] = std::string(JOURNAL_FORMAT);
  journal["version"] = JOURNAL_VERSION;
  journal["transaction_id"] = transaction_id;
  journal["state"] = "prepared";
  journal["source"] = source.string();
  journal["staging"] = staging.string();
  journal["archive"] = archive.string();
  journal["archive_sha256"] = archive_sha256;
  journal["label"] = label;
  journal["tree_sha256"] = options.expected_tree_sha256;
  journal["source_manifest"] = manifest;
  // The tree's digest covers what is inside the folder; its own permissions are kept here.
  journal["root_mode"] = base::lstat_path(source)->mode & base::PERMISSION_BITS;
  journal["bytes"] = manifest.at("logical_bytes");
  journal["allocated_bytes"] = manifest.at("allocated_bytes");
  journal["created_unix_seconds"] = now;
  journal["updated_unix_seconds"] = now;
  journal["restore_verified"] = true;
  journal["restore_verification"] =
      proven_by_runtime ? "two-cold-runtime-cycles" : "retirement-byte-exact-reconstruction";
  journal["restore_verification_cycles"] =
      proven_by_runtime ? *options.verified_restore_cycles : Json(1);
  return journal;
}

}  // namespace

Json retire_mlx_directory(const protected_archives::ArchiveKinds& kinds, const fs::path& source,
                          const fs::path& archive, const std::string& label,
                          const RetireOptions& options) {
  const fs::path requested = expand(source);
  if (is_link(requested)) throw VelloxError("MLX retirement does not follow symbolic links");
  const fs::path source_path = base::real_path(requested);
  const std::vector<fs::path> roots = approved_roots(options.approved_roots);
  if (!retirement::approved(source_path, roots)) {
    throw VelloxError("MLX source is outside the approved LM Studio roots");
  }
  if (options.loaded) throw VelloxError("cannot retire a model currently loaded by LM Studio");
  if (options.confirmation_sha256 != options.expected_tree_sha256) {
    throw VelloxError("MLX retirement requires the exact tree SHA-256 confirmation");
  }
  const Json manifest = mlx_runtime::directory_manifest(source_path);
  if (manifest.at("tree_sha256").as_string() != options.expected_tree_sha256) {
    throw IntegrityError("MLX source changed before retirement");
  }
  const fs::path requested_archive = expand(archive);
  if (is_link(requested_archive)) {
    throw VelloxError("protected MLX family cannot be a symbolic link");
  }
  const fs::path archive_path = base::real_path(requested_archive);
  const std::optional<base::FileStatus> archive_status = base::lstat_path(archive_path);
  if (!archive_status || !archive_status->is_regular()) {
    throw VelloxError("protected MLX family is unavailable");
  }
  const fs::path requested_receipts = expand(options.receipts_directory);
  if (is_link(requested_receipts)) {
    throw VelloxError("retirement receipts directory cannot be a symbolic link");
  }
  const fs::path receipts = base::real_path(requested_receipts);
  if (at_or_beneath(archive_path, source_path) || at_or_beneath(receipts, source_path)) {
    throw VelloxError("MLX protection and receipts must be outside the retired source");
  }
  const bool proven_by_runtime = check_runtime_proof(options);
  // Scratch copies of an earlier proof of a sibling that a stopped process left: each is a whole
  // model that nothing else would ever remove.
  remove_verification_copies(source_path.parent_path());
  // The archive's state is bound from here to the commit: any change in between is refused.
  const auto [archive_sha256, archive_signature] = stable_file_sha256(archive_path);
  if (proven_by_runtime) {
    if (archive_sha256 != *options.verified_archive_sha256) {
      throw IntegrityError("protected MLX family differs from the verified runtime proof");
    }
  } else {
    verify_protected_restore(kinds, manifest, archive_path, label, source_path.parent_path(),
                             options.cross_quant_parent_source);
  }

  base::make_directories_durable(receipts);
  const std::string transaction_id = retirement::new_transaction_id();
  const fs::path staging =
      source_path.parent_path() / staging_path_name(source_path, transaction_id);
  if (exists_no_follow(staging)) throw VelloxError("MLX retirement staging path already exists");
  const fs::path receipt = receipts / ("mlx-retirement-" + transaction_id + ".json");
  Json journal = prepared_journal(transaction_id, source_path, staging, archive_path,
                                  archive_sha256, label, options, manifest, proven_by_runtime);
  retirement::write_journal_file(receipt, journal);
  if (options.on_prepared) {
    Json notice = Json::object();
    notice["transaction_id"] = transaction_id;
    notice["receipt"] = receipt.string();
    options.on_prepared(notice);
  }

  bool moved = false;
  bool removed = false;
  try {
    retirement::guarded_rename(options.retirement_guard, [&] {
      // A staging name taken since it was looked at fails here instead of being replaced.
      base::rename_no_replace(source_path, staging);
      moved = true;
    });
    flush_directory(source_path.parent_path());
    journal["state"] = "staged";
    write_journal(receipt, journal);
    if (mlx_runtime::directory_manifest(staging).at("tree_sha256").as_string() !=
        options.expected_tree_sha256) {
      throw IntegrityError("staged MLX source changed during retirement");
    }
    if (retirement::signature_of(archive_path) != archive_signature) {
      throw IntegrityError("protected MLX family changed during retirement");
    }
    // Durable before the commit point: the archive is about to hold the only copy.
    retirement::fsync_file(archive_path);
    retirement::fsync_directory(archive_path.parent_path());
    journal["state"] = "committing";
    write_journal(receipt, journal);
    base::remove_tree(staging);
    removed = true;
    flush_directory(source_path.parent_path());
    const std::int64_t now = retirement::now_seconds();
    journal["state"] = "committed";
    journal["committed_unix_seconds"] = now;
    journal["updated_unix_seconds"] = now;
    const Json bytes = journal.at("bytes");
    const Json allocated = journal.at("allocated_bytes");
    journal["freed_bytes"] = bytes;
    journal["freed_allocated_bytes"] = allocated;
    write_journal(receipt, journal, /*touch=*/false);
  } catch (...) {
    if (moved && !removed && is_folder(staging) && !exists_no_follow(source_path)) {
      try {
        const bool exact = mlx_runtime::directory_manifest(staging).at("tree_sha256").as_string() ==
                           options.expected_tree_sha256;
        // Before the commit point a folder that changed while staged is the user's own, changed
        // under us, and goes back all the same; only an exact one is recorded as the verified
        // original, a changed one as the user's, so that no recovery tries to make it the
        // original again. Once the removal has begun, a partial folder is left to recovery.
        const bool before_commit = journal.at("state").as_string() != "committing";
        if (exact || before_commit) {
          base::rename_no_replace(staging, source_path);
          flush_directory(source_path.parent_path());
          journal["state"] = "rolled_back";
          journal[exact ? "original_verified" : "original_changed"] = true;
          write_journal(receipt, journal);
        }
      } catch (const std::exception&) {
        // Left as it is (a folder that appeared at the source path is kept): recovery settles it,
        // and the caller sees the error that started the rollback.
      }
    }
    throw;
  }

  Json result = Json::object();
  result["transaction_id"] = transaction_id;
  result["source"] = source_path.string();
  result["archive"] = archive_path.string();
  result["label"] = label;
  result["tree_sha256"] = options.expected_tree_sha256;
  result["freed_bytes"] = journal.at("bytes");
  result["freed_allocated_bytes"] = journal.at("allocated_bytes");
  result["receipt"] = receipt.string();
  result["retired"] = true;
  result["protected"] = true;
  result["model_format"] = "mlx";
  return result;
}

}  // namespace detail

base::Json retire_mlx_directory(const std::filesystem::path& source,
                                const std::filesystem::path& archive, const std::string& label,
                                const RetireOptions& options) {
  return detail::retire_mlx_directory(protected_archives::mlx_directory_kinds(), source, archive,
                                      label, options);
}

}  // namespace vellox::mlx_retirement
