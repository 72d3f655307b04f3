// Settling unfinished journals, finding committed retirements and undoing them.
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/retirement/internal.hpp"

namespace vellox::retirement {
namespace detail {
namespace {

using errors::IntegrityError;
using errors::VelloxError;

std::string text_of(const base::Json& journal, std::string_view key) {
  return journal.at(key).as_string();
}

// Expects a journal whose "bytes" converts to an unsigned 64-bit number: the conversion's result
// is dereferenced at once.
std::uint64_t bytes_of(const base::Json& journal) { return *journal.at("bytes").to_uint64(); }

// The exact bytes of a file, hashed in one unchanged state.
bool holds_exact_bytes(const fs::path& path, const base::Json& journal,
                       std::string_view changed_message) {
  // Taken before the hash, so that the digest belongs to the same state whose size is compared on
  // the next line.
  const Signature now = signature_of(path);
  // A different size settles the answer without reading the file: 1000 recorded against 999 on
  // disk returns false here.
  if (now.size != bytes_of(journal)) return false;
  return sha256_unchanged(path, now, changed_message) == text_of(journal, "sha256");
}

// The original's permission bits, when its journal recorded them, on the file put back at its
// path (a restore from the archive writes a private file).
void restore_recorded_mode(const fs::path& source, const base::Json& journal) {
  const base::Json* mode = journal.find("mode");
  // Without a recorded mode the file keeps the permissions it has.
  if (mode == nullptr) return;
  const unsigned wanted = static_cast<unsigned>(*mode->to_int64());
  // The mode is read and changed through one descriptor, so a file swapped in at this path
  // meanwhile cannot receive the new permissions. A link at the path is refused.
  const base::ReadableFile file = base::open_read_only(source, base::Links::Refuse);
  // The mask drops the file type bits before comparing. With 0644 recorded and a file restored as
  // 0600 the bits differ and are set; equal bits need no call.
  if ((file.status.mode & base::PERMISSION_BITS) != wanted) {
    base::set_permissions_fd(file.fd.get(), wanted);
  }
}

// A restore from the archive that a stopped process left half written: the restorer's own
// temporary beside the original, which nothing else would ever remove from the user's folder.
std::size_t remove_interrupted_restores(const fs::path& source) {
  const fs::path parent = source.parent_path();
  const std::string name = source.filename().string();
  std::size_t removed = 0;
  for (const std::string& entry : base::list_directory(parent)) {
    if (!base::is_temporary_name(entry, name, ".materializing")) continue;
    // The entry itself is examined, not what a link points to, so a link bearing a matching name
    // is skipped by the next line.
    const std::optional<base::FileStatus> status = base::lstat_path(parent / entry);
    // Removal is limited to regular files of the user running this process. An entry that vanished
    // after the listing has no status and is skipped as well.
    if (!status || !status->is_regular() || status->owner != ::getuid()) continue;
    base::remove_file(parent / entry);
    ++removed;
  }
  return removed;
}

// The archive of a journal proven to still hold its original, bound to one archive state.
void prove_archive(const protected_archives::ArchiveKinds& kinds, const fs::path& archive,
                   const base::Json& journal, const std::string& filename,
                   std::string_view changed_message) {
  // This one signature brackets two separate reads of the archive: the hash below and the member
  // check after it.
  const Signature proven = signature_of(archive);
  if (sha256_unchanged(archive, proven, changed_message) != text_of(journal, "archive_sha256")) {
    throw IntegrityError(std::string(changed_message));
  }
  require_protected_member(
      kinds, archive,
      {text_of(journal, "label"), filename, text_of(journal, "sha256"), bytes_of(journal)});
  // The member check opens the archive by path on its own. Comparing the signature again ties its
  // answer to the bytes that were hashed.
  if (signature_of(archive) != proven) throw IntegrityError(std::string(changed_message));
}

// Resolves the receipts folder and sorts out three cases: an absent folder sets the flag, so
// callers can treat it as "no journals"; a directory is returned for scanning; anything else at
// the path throws.
fs::path folder_for_scan(const fs::path& receipts_directory, bool& missing) {
  const fs::path folder = resolve(expand(receipts_directory));
  missing = !exists_no_follow(folder);
  if (missing) return folder;
  const auto status = base::lstat_path(folder);
  if (!status || !status->is_directory()) {
    throw VelloxError("retirement receipts directory is unsafe");
  }
  return folder;
}

// One unfinished or final journal of a recovery; returns the recovery entry, or null when the
// journal was already final.
base::Json recover_one(const protected_archives::ArchiveKinds& kinds, const fs::path& path,
                       const std::vector<fs::path>& roots, base::Json& unchanged) {
  base::Json journal = read_journal(path);
  const fs::path stored_source = text_of(journal, "source");
  const fs::path stored_staging = text_of(journal, "staging");
  // Tested before the paths are resolved, so that a link at either place is refused instead of
  // followed to its target.
  if (is_link(stored_source) || is_link(stored_staging)) {
    throw VelloxError("retirement journal targets a symlink: " + path.string());
  }
  const fs::path source = resolve(stored_source);
  const fs::path staging = resolve(stored_staging);
  const std::string transaction_id = text_of(journal, "transaction_id");
  // The staging path must fit the source and the transaction id, and the source must lie under an
  // approved root. Otherwise a damaged journal could direct the rename below at unrelated files.
  // This runs before the final-state test, so a settled journal with bad paths is reported too.
  if (!approved(source, roots) || !staging_rule_holds(source, staging, transaction_id)) {
    throw VelloxError("retirement journal escapes approved roots: " + path.string());
  }
  const std::string state = text_of(journal, "state");
  if (is_final_state(state)) {
    unchanged.as_array().push_back(transaction_id);
    return nullptr;
  }
  const bool public_policy = is_public(journal);
  // What is on disk picks the branch, more than the recorded state does. Staging alone is moved
  // back, source alone is confirmed, and neither is accepted only in state "committing". For
  // example, a process stopped after the rename but before writing "staged" leaves a "prepared"
  // journal with staging alone, and the original is still put back.
  const bool source_present = exists_following(source);
  const bool staging_present = exists_following(staging);
  std::string action;
  // With files at both paths nothing here can tell which one the user wants, so neither is
  // touched.
  if (source_present && staging_present) {
    throw VelloxError("retirement recovery found both source and staging");
  } else if (!source_present && is_regular_not_link(staging)) {
    static constexpr std::string_view changed = "retirement staging bytes changed before recovery";
    // A public journal is matched by recorded file identity, without a hash; a private one must
    // match in size and digest.
    const bool intact = public_policy ? source_identity_matches(staging, journal)
                                      : holds_exact_bytes(staging, journal, changed);
    if (!intact) throw IntegrityError(std::string(changed));
    try {
      base::rename_no_replace(staging, source);
    } catch (const std::system_error& error) {
      // Something appeared at the original's path since it was looked at: it is kept.
      if (error.code().value() == EEXIST) {
        throw VelloxError("retirement recovery found both source and staging");
      }
      throw;
    }
    // The rename is made durable before the journal reports it; otherwise a power cut could leave
    // a "recovered" journal whose original is still under the staging name.
    fsync_directory(source.parent_path());
    journal["state"] = "recovered";
    action = "restored-original";
  } else if (is_regular_not_link(source) && !staging_present) {
    static constexpr std::string_view changed = "retirement source changed before recovery";
    bool intact = false;
    if (public_policy) {
      intact = source_identity_matches(source, journal);
    } else {
      intact =
          sha256_unchanged(source, signature_of(source), changed) == text_of(journal, "sha256");
    }
    if (!intact) throw IntegrityError(std::string(changed));
    // Nothing is moved here. Either the original never left its path, or a rollback renamed it
    // back and stopped before its journal was written.
    journal["state"] = "rolled_back";
    action = "confirmed-original";
  } else if (state == "committing" && !source_present && !staging_present) {
    // Retirement writes "committing" only after its checks and just before it deletes the staged
    // copy. Both files gone in that state therefore means the deletion went through, and the
    // archive must be proven again before the journal may say "committed".
    const fs::path stored_archive = text_of(journal, "archive");
    if (is_link(stored_archive)) throw VelloxError("protected retirement archive is a symlink");
    const fs::path archive = resolve(stored_archive);
    if (public_policy) {
      if (!archive_identity_matches(archive, journal)) {
        throw IntegrityError("recoverable public archive changed before recovery");
      }
    } else {
      // The member is looked up under the original's own file name, which prove_archive checks
      // along with label, digest and size.
      prove_archive(kinds, archive, journal, stored_source.filename().string(),
                    "protected archive changed before recovery");
    }
    journal["state"] = "committed";
    action = "confirmed-committed";
  } else {
    // Reached, for example, when both files are gone while the journal still says "prepared" or
    // "staged", or when a path holds something other than a regular file. The journal is left as
    // it was.
    throw VelloxError("retirement recovery cannot resolve journal state");
  }
  // The journal is written after the change on disk. If the process stops between a rename and
  // this write, the next run finds the source alone and settles the journal as "rolled_back", so
  // repeating a recovery does no harm.
  journal["updated_unix_seconds"] = now_seconds();
  journal["recovery_action"] = action;
  write_journal_file(path, journal);
  base::Json entry = base::Json::object();
  entry["transaction_id"] = transaction_id;
  entry["action"] = action;
  entry["source"] = source.string();
  return entry;
}

// Tests the path and every parent: for /a/b/c that is /a/b/c, /a/b, /a and /. This is stricter
// than recover_one, which tests just the final component before resolving.
void refuse_linked_ancestry(const fs::path& path) {
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    if (is_link(p)) throw VelloxError("retirement rollback path is a symlink");
    // The root is its own parent, so without this break an absolute path would loop forever. A
    // relative path ends on the empty path instead.
    if (p == p.parent_path()) break;
  }
}

}  // namespace

// Passes each journal found in the receipts folder to recover_one through settle_each. Journals
// already final are listed by transaction id under "unchanged"; the others yield an entry with the
// action taken.
base::Json recover_retirements(const protected_archives::ArchiveKinds& kinds,
                               const fs::path& receipts_directory,
                               const std::vector<fs::path>& approved_roots) {
  const std::vector<fs::path> roots = resolve_approved_roots(approved_roots);
  bool missing = false;
  const fs::path folder = folder_for_scan(receipts_directory, missing);
  base::Json result = base::Json::object();
  result["receipts_directory"] = folder.string();
  result["recovered"] = base::Json::array();
  result["unchanged"] = base::Json::array();
  // A folder that does not exist gives a result with two empty arrays, not an error.
  if (missing) return result;
  std::vector<fs::path> journals;
  for (const std::string& name : journal_names(folder, "retirement-")) {
    journals.push_back(folder / name);
  }
  // The lambda looks up result["unchanged"] afresh on each call. A reference kept across calls
  // could go stale if a member were added to result, since that may move its storage.
  settle_each(journals, result, [&](const fs::path& path) {
    return recover_one(kinds, path, roots, result["unchanged"]);
  });
  return result;
}

// Answers whether this very retirement was already committed, by matching the request against the
// journals and then proving the archive again. No match gives nullopt; a match whose archive no
// longer holds up throws, so a caller cannot mistake it for "not retired".
std::optional<base::Json> find_completed_retirement(const protected_archives::ArchiveKinds& kinds,
                                                    const fs::path& receipts_directory,
                                                    const CompletedRetirement& request) {
  const std::vector<fs::path> roots = resolve_approved_roots(request.approved_roots);
  const fs::path source = resolve(expand(request.source));
  const fs::path expanded_archive = expand(request.archive);
  if (is_link(expanded_archive)) throw VelloxError("protected retirement archive is a symlink");
  const fs::path archive = resolve(expanded_archive);
  signature_of(archive);  // must exist
  if (!approved(source, roots)) throw VelloxError("retirement source escapes approved roots");
  bool missing = false;
  const fs::path folder = folder_for_scan(receipts_directory, missing);
  if (missing) return std::nullopt;
  for (const std::string& name : journal_names(folder, "retirement-")) {
    const fs::path path = folder / name;
    // A journal that cannot be read may be this very retirement: then there is no answer.
    const base::Json journal = read_journal(path);
    // State, source, archive, label and digest must all agree. A retirement undone later is in
    // state "restored" and so no longer matches.
    if (text_of(journal, "state") != "committed" || resolve(text_of(journal, "source")) != source ||
        resolve(text_of(journal, "archive")) != archive ||
        text_of(journal, "label") != request.label ||
        text_of(journal, "sha256") != request.sha256) {
      continue;
    }
    // A matching journal speaks for the time of the commit; the archive is checked as it stands
    // now, by identity or by digest according to the journal's policy.
    if (is_public(journal)) {
      if (!archive_identity_matches(archive, journal)) {
        throw IntegrityError("recoverable public archive changed after commit");
      }
    } else {
      prove_archive(kinds, archive, journal, source.filename().string(),
                    "protected retirement archive changed after commit");
    }
    base::Json result = base::Json::object();
    result["transaction_id"] = journal.at("transaction_id");
    result["source"] = source.string();
    result["archive"] = archive.string();
    result["label"] = request.label;
    result["sha256"] = request.sha256;
    // Read from "bytes" and "allocated_bytes", which are in the journal from its first write. A
    // commit settled by recover_one has no "freed_bytes" to read.
    result["freed_bytes"] = journal.at("bytes");
    result["freed_allocated_bytes"] = journal.at("allocated_bytes");
    result["receipt"] = path.string();
    result["retired"] = true;
    result["protected"] = true;
    // Not set by result_of: it tells a result rebuilt from a journal from one returned by the
    // retirement itself.
    result["recovered"] = true;
    const base::Json* policy = journal.find("verification_policy");
    // Journals written by retire_original carry no policy field. That path hashes the original, so
    // the exact private policy is the fitting default.
    result["verification_policy"] =
        policy != nullptr && policy->is_string() ? *policy : base::Json("exact-private");
    const base::Json* origin = journal.find("recovery_origin");
    result["recovery_origin"] = origin != nullptr ? *origin : base::Json();
    return result;
  }
  return std::nullopt;
}

// Proves the archive first, then puts the original back from a leftover staged copy or by
// extracting it, records "restored", and last removes any staged copy still there. There is no
// identity shortcut for public journals: digests are required throughout. Calling it again on the
// same receipt finds the original in place and reports it as reused, provided the archive is still
// intact.
base::Json restore_committed_retirement(const protected_archives::ArchiveKinds& kinds,
                                        const fs::path& receipt_path,
                                        const std::vector<fs::path>& approved_roots) {
  const std::vector<fs::path> roots = resolve_approved_roots(approved_roots);
  const fs::path expanded_receipt = expand(receipt_path);
  if (is_link(expanded_receipt)) throw VelloxError("retirement rollback receipt is a symlink");
  const fs::path receipt = resolve(expanded_receipt);
  signature_of(receipt);  // must exist
  base::Json journal = read_journal(receipt);
  const fs::path stored_source = text_of(journal, "source");
  const fs::path stored_staging = text_of(journal, "staging");
  refuse_linked_ancestry(stored_source);
  refuse_linked_ancestry(stored_staging);
  const fs::path source = resolve(stored_source);
  const fs::path staging = resolve(stored_staging);
  // Each root is tried alone because the restore below needs the one root that contains the
  // source, not just a yes for the whole list.
  const std::vector<fs::path>::const_iterator root =
      std::find_if(roots.begin(), roots.end(),
                   [&](const fs::path& r) { return approved(source, std::vector<fs::path>{r}); });
  if (root == roots.end() ||
      !staging_rule_holds(source, staging, text_of(journal, "transaction_id"))) {
    throw VelloxError("retirement rollback escapes approved roots");
  }
  static constexpr std::string_view staging_changed = "retirement rollback staging has changed";
  // After a completed commit there is no staged copy, which is fine. One that exists must be exact
  // before anything is changed, since it may be renamed into place below.
  if (exists_following(staging) &&
      (!is_regular_not_link(staging) || !holds_exact_bytes(staging, journal, staging_changed))) {
    throw IntegrityError(std::string(staging_changed));
  }
  const fs::path expanded_archive = expand(fs::path(text_of(journal, "archive")));
  if (is_link(expanded_archive)) throw VelloxError("retirement rollback archive is a symlink");
  const fs::path archive = resolve(expanded_archive);
  static constexpr std::string_view archive_changed = "protected archive changed before rollback";
  // Kept until the original is back in place, when it is compared once more.
  const Signature proven = signature_of(archive);
  if (sha256_unchanged(archive, proven, archive_changed) != text_of(journal, "archive_sha256")) {
    throw IntegrityError(std::string(archive_changed));
  }
  require_protected_member(kinds, archive,
                           {text_of(journal, "label"), source.filename().string(),
                            text_of(journal, "sha256"), bytes_of(journal)});

  // A leftover staged copy is renamed instead of extracting the archive. The source then exists,
  // so the code goes on into the branch below, which hashes it again and reports it as reused.
  if (exists_following(staging) && !exists_no_follow(source)) {
    try {
      base::rename_no_replace(staging, source);
      fsync_directory(source.parent_path());
    } catch (const std::system_error& error) {
      // A file that appeared at the original's path is judged below, never replaced.
      if (error.code().value() != EEXIST) throw;
    }
  }
  bool reused = false;
  static constexpr std::string_view different = "rollback target already contains different bytes";
  if (exists_no_follow(source)) {
    // A file already at the original's path is never overwritten: the same bytes are accepted as a
    // finished restore, and different ones stop the rollback.
    if (!is_regular_not_link(source) || !holds_exact_bytes(source, journal, different)) {
      throw IntegrityError(std::string(different));
    }
    // May be an earlier restore of this journal stopped before the mode was set.
    restore_recorded_mode(source, journal);
    reused = true;
  } else {
    // The original's folder may have gone since (emptied by the retirement, the user removed
    // it): made again, durably, so that the restored file's name survives a power cut.
    base::make_directories_durable(source.parent_path());
    // Done before the new restore starts, so its own temporary cannot be among the files removed.
    remove_interrupted_restores(source);
    kinds.kind_for(archive).restore(archive, text_of(journal, "label"), source, *root, {});
    bool exact = false;
    // A failure of this kind while checking counts as "not exact", so the removal below still runs
    // instead of the error leaving an unproven file at the original's path.
    try {
      exact = is_regular_not_link(source) &&
              holds_exact_bytes(source, journal, "restored rollback original is not byte-exact");
    } catch (const errors::VelloxError&) {
      exact = false;
    }
    if (!exact) {
      // Only the file extracted by this call can be removed here; the branch for an existing file
      // throws without deleting.
      base::remove_file(source);
      throw IntegrityError("restored rollback original is not byte-exact");
    }
    restore_recorded_mode(source, journal);
    fsync_directory(source.parent_path());
  }
  // The proof above holds only for the archive state it read.
  if (signature_of(archive) != proven) throw IntegrityError(std::string(archive_changed));
  // Recorded before the staged copy is deleted. If the process stops in between, the original is
  // complete, and a repeated call reuses it and then clears the staged copy.
  journal["state"] = "restored";
  journal["updated_unix_seconds"] = now_seconds();
  journal["rollback_action"] = "restored-original";
  write_journal_file(receipt, journal);
  if (exists_following(staging)) {
    // Checked again because time has passed since the first test: what is deleted must still be
    // the original's bytes, which are now at the source path too.
    if (!is_regular_not_link(staging) || !holds_exact_bytes(staging, journal, staging_changed)) {
      throw IntegrityError(std::string(staging_changed));
    }
    base::remove_file(staging);
    fsync_directory(source.parent_path());
  }
  base::Json result = base::Json::object();
  result["transaction_id"] = journal.at("transaction_id");
  result["source"] = source.string();
  result["sha256"] = journal.at("sha256");
  result["bytes"] = journal.at("bytes");
  result["restored"] = true;
  result["reused"] = reused;
  result["receipt"] = receipt.string();
  return result;
}

}  // namespace detail

// A best-effort sweep that uses the journals, whatever their state, just to learn which originals
// to look beside. Missing folders, unreadable journals, links and sources outside the approved
// roots are passed over instead of raising an error. Returns how many leftover temporaries were
// removed.
std::size_t remove_interrupted_restores(const std::filesystem::path& receipts_directory,
                                        const std::vector<std::filesystem::path>& approved_roots) {
  const std::vector<std::filesystem::path> roots = detail::resolve_approved_roots(approved_roots);
  const std::filesystem::path folder = detail::resolve(detail::expand(receipts_directory));
  const std::optional<base::FileStatus> status = base::lstat_path(folder);
  if (!status || !status->is_directory()) return 0;
  std::vector<std::string> names;
  try {
    names = detail::journal_names(folder, "retirement-");
  } catch (const std::system_error&) {
    return 0;
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    const std::optional<base::Json> journal = read_journal_bounded(folder / name);
    // The object test comes before find, so a journal that is valid JSON of another shape is
    // skipped like an unreadable one.
    const base::Json* source = journal && journal->is_object() ? journal->find("source") : nullptr;
    if (source == nullptr || !source->is_string()) continue;
    const std::filesystem::path stored = source->as_string();
    if (detail::is_link(stored)) continue;
    const std::filesystem::path resolved = detail::resolve(stored);
    if (!approved(resolved, roots)) continue;
    try {
      // The detail overload takes a single original. When two journals name the same source, the
      // second pass finds nothing left, so the count is not doubled.
      removed += detail::remove_interrupted_restores(resolved);
    } catch (const std::system_error&) {
      // The original's folder is gone or unreadable: nothing was left there to remove.
    }
  }
  return removed;
}

// This and the two functions after it supply the single-file archive kinds; the detail versions
// take the kinds as an argument.
base::Json recover_retirements(const std::filesystem::path& receipts_directory,
                               const std::vector<std::filesystem::path>& approved_roots) {
  return detail::recover_retirements(protected_archives::single_file_kinds(), receipts_directory,
                                     approved_roots);
}

std::optional<base::Json> find_completed_retirement(const std::filesystem::path& receipts_directory,
                                                    const CompletedRetirement& request) {
  return detail::find_completed_retirement(protected_archives::single_file_kinds(),
                                           receipts_directory, request);
}

base::Json restore_committed_retirement(const std::filesystem::path& receipt,
                                        const std::vector<std::filesystem::path>& approved_roots) {
  return detail::restore_committed_retirement(protected_archives::single_file_kinds(), receipt,
                                              approved_roots);
}

}  // namespace vellox::retirement
