// The one rollback that puts an original folder back, and the recovery of a receipts folder.
#include <exception>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/mlx_retirement/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::mlx_retirement {
namespace detail {
namespace {

using base::Json;
using errors::IntegrityError;
using errors::VelloxError;

const std::string& text(const Json& journal, std::string_view key) {
  return journal.at(key).as_string();
}

bool exact(const fs::path& folder, const Json& journal) {
  return mlx_runtime::directory_manifest(folder).at("tree_sha256").as_string() ==
         text(journal, "tree_sha256");
}

bool holds_true(const Json& journal, std::string_view key) {
  const Json* value = journal.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// The archive's digest bound to one state of the file: the signature before the read must still
// hold after it.
bool archive_matches(const fs::path& archive, const Json& journal, Signature& proven) {
  const std::optional<base::FileStatus> status = base::lstat_path(archive);
  if (!status || !status->is_regular()) return false;
  proven = retirement::signature_of(archive);
  return mlx_runtime::file_sha256(archive) == text(journal, "archive_sha256") &&
         retirement::signature_of(archive) == proven;
}

}  // namespace

bool restore_original(const protected_archives::ArchiveKinds& kinds, const fs::path& journal_path,
                      Json& journal, const std::vector<fs::path>& roots, std::string_view state) {
  const auto [source, staging] = journal_source_and_staging(journal, roots);
  const fs::path parent = source.parent_path();
  const fs::path restoring =
      safe_journal_path(parent / restoring_path_name(source, text(journal, "transaction_id")));
  const fs::path archive = safe_journal_path(text(journal, "archive"));
  if (at_or_beneath(archive, source) ||
      at_or_beneath(base::real_path(fs::absolute(journal_path)), source)) {
    throw VelloxError("MLX protection and receipts must be outside the retired source");
  }
  const bool source_there = exists_no_follow(source);
  const bool reused = source_there && exact(source, journal);
  const std::string current = text(journal, "state");
  if (source_there && exists_no_follow(staging) && current != "restoring" &&
      current != "recovered" && current != "restored") {
    throw VelloxError("MLX retirement recovery found source and staging");
  }
  if (!reused) {
    Signature proven;
    if (!archive_matches(archive, journal, proven)) {
      throw IntegrityError("protected MLX archive changed before rollback");
    }
    const Json* declared = journal.find("source_manifest");
    const bool has_declared = declared != nullptr && declared->is_object();
    // A partial original may be replaced; a changed or extended one is the user's and stops here.
    if (has_declared) {
      for (const fs::path& folder : {source, staging}) {
        if (exists_no_follow(folder)) mlx_runtime::verify_directory_remnant(folder, *declared);
      }
    }
    journal["state"] = "restoring";
    write_journal(journal_path, journal);
    if (exists_no_follow(restoring) && has_declared && !exact(restoring, journal)) {
      // A rebuild stopped half way: only pieces of the original, so it is rebuilt afresh.
      mlx_runtime::verify_directory_remnant(restoring, *declared);
      base::remove_tree(restoring);
      flush_directory(parent);
    }
    if (!exists_no_follow(restoring)) {
      // The folder the original lay in may be gone since (emptied by the retirement, removed by
      // the user): made again, durably, so that the rebuilt folder's name survives a power cut.
      base::make_directories_durable(parent);
      restore_protected_member(kinds, archive, text(journal, "label"), restoring);
    }
    const Json complete = mlx_runtime::directory_manifest(restoring);
    if (complete.at("tree_sha256").as_string() != text(journal, "tree_sha256")) {
      throw IntegrityError("restored MLX rollback tree is not byte-exact");
    }
    Signature after;
    if (!archive_matches(archive, journal, after) || after != proven) {
      throw IntegrityError("protected MLX archive changed during rollback");
    }
    for (const fs::path& folder : {source, staging}) {
      if (exists_no_follow(folder)) mlx_runtime::verify_directory_remnant(folder, complete);
    }
    if (exists_no_follow(source)) {
      if (exists_no_follow(staging)) throw VelloxError("MLX rollback has two incomplete originals");
      // The partial original waits under the staging name for the cleanup below.
      base::rename_no_replace(source, staging);
      flush_directory(parent);
    }
    if (const Json* mode = journal.find("root_mode"); mode != nullptr) {
      base::set_directory_permissions(restoring, static_cast<unsigned>(*mode->to_int64()));
    }
    // A folder that appeared at the source path meanwhile is kept: this rename then fails.
    base::rename_no_replace(restoring, source);
    flush_directory(parent);
  }
  const Json complete = mlx_runtime::directory_manifest(source);
  if (complete.at("tree_sha256").as_string() != text(journal, "tree_sha256")) {
    throw IntegrityError("MLX rollback original changed before cleanup");
  }
  bool leftovers = false;
  for (const fs::path& folder : {staging, restoring}) {
    if (!exists_no_follow(folder)) continue;
    mlx_runtime::verify_directory_remnant(folder, complete);
    leftovers = true;
  }
  journal["state"] = std::string(state);
  journal["original_verified"] = true;
  journal["cleanup_pending"] = leftovers;
  write_journal(journal_path, journal);
  for (const fs::path& folder : {staging, restoring}) {
    if (exists_no_follow(folder)) base::remove_tree(folder);
  }
  flush_directory(parent);
  journal["cleanup_pending"] = false;
  write_journal(journal_path, journal, /*touch=*/false);
  return reused;
}

namespace {

// Settles one journal by the first row that applies; returns the recovery entry, or null when
// the journal stays as it is.
Json recover_one(const protected_archives::ArchiveKinds& kinds, const fs::path& path,
                 const std::vector<fs::path>& roots, Json& unchanged) {
  Json journal = read_mlx_retirement_journal(path);
  const auto [source, staging] = journal_source_and_staging(journal, roots);
  const std::string state = text(journal, "state");
  std::string action;
  if (holds_true(journal, "cleanup_pending")) {
    restore_original(kinds, path, journal, roots, state);
    action = "completed-restoration-cleanup";
  } else if (state == "restoring") {
    restore_original(kinds, path, journal, roots, "recovered");
    action = "restored-from-protection";
  } else if (state == "committed" || state == "restored" || state == "recovered" ||
             (state == "rolled_back" && (holds_true(journal, "original_verified") ||
                                         holds_true(journal, "original_changed")))) {
    unchanged.as_array().push_back(journal.at("transaction_id"));
    return nullptr;
  } else {
    const bool source_there = exists_no_follow(source);
    const bool staging_there = exists_no_follow(staging);
    if (source_there && staging_there) {
      throw VelloxError("MLX retirement recovery found source and staging");
    } else if (!source_there && is_folder(staging)) {
      if (exact(staging, journal)) {
        base::rename_no_replace(staging, source);
        flush_directory(source.parent_path());
        journal["original_verified"] = true;
        journal["state"] = "recovered";
        action = "restored-original";
      } else {
        restore_original(kinds, path, journal, roots, "recovered");
        action = "restored-from-protection";
      }
    } else if (is_folder(source) && !staging_there) {
      if (exact(source, journal)) {
        journal["original_verified"] = true;
        journal["state"] = "rolled_back";
        action = "confirmed-original";
      } else {
        restore_original(kinds, path, journal, roots, "recovered");
        action = "restored-from-protection";
      }
    } else if (state == "committing" && !source_there && !staging_there) {
      const fs::path archive = safe_journal_path(text(journal, "archive"));
      static constexpr const char* changed = "protected MLX family changed before recovery";
      const Signature before = retirement::signature_of(archive);
      if (mlx_runtime::file_sha256(archive) != text(journal, "archive_sha256")) {
        throw IntegrityError(changed);
      }
      const Json verified = verify_protected_archive(kinds, archive);
      const Json* valid = verified.find("valid");
      if (valid == nullptr || !valid->is_bool() || !valid->as_bool()) {
        throw IntegrityError("protected MLX family fails verification");
      }
      // The proof holds only for the archive state it read.
      if (retirement::signature_of(archive) != before) throw IntegrityError(changed);
      journal["state"] = "committed";
      action = "confirmed-committed";
    } else {
      throw VelloxError("MLX retirement recovery cannot resolve journal state");
    }
  }
  journal["recovery_action"] = action;
  write_journal(path, journal);
  Json entry = Json::object();
  entry["transaction_id"] = journal.at("transaction_id");
  entry["action"] = action;
  entry["source"] = source.string();
  return entry;
}

}  // namespace

Json recover_mlx_retirements(const protected_archives::ArchiveKinds& kinds,
                             const fs::path& receipts_directory,
                             const std::vector<fs::path>& root_values) {
  const std::vector<fs::path> roots = approved_roots(root_values);
  const fs::path receipts = base::real_path(expand(receipts_directory));
  Json summary = Json::object();
  summary["receipts_directory"] = receipts.string();
  summary["recovered"] = Json::array();
  summary["unchanged"] = Json::array();
  // A process stopped inside a proof by restore leaves its scratch copy beside the source before
  // any journal names that source, so the roots themselves are swept.
  for (const fs::path& root : roots) remove_verification_copies_below(root);
  if (!exists_no_follow(receipts)) return summary;
  base::list_directory(receipts);  // a folder that cannot be listed is an error, not "nothing"
  retirement::settle_each(
      retirement::journal_files(receipts, "mlx-retirement-"), summary,
      [&](const fs::path& path) { return recover_one(kinds, path, roots, summary["unchanged"]); });
  return summary;
}

}  // namespace detail

base::Json recover_mlx_retirements(const std::filesystem::path& receipts_directory,
                                   const std::vector<std::filesystem::path>& approved_roots) {
  return detail::recover_mlx_retirements(protected_archives::mlx_directory_kinds(),
                                         receipts_directory, approved_roots);
}

}  // namespace vellox::mlx_retirement
