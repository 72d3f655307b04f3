// Retiring originals: one original, or a batch against one archive.
#include <algorithm>
#include <set>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/retirement/internal.hpp"

namespace vellox::retirement {
namespace detail {
namespace {

using errors::IntegrityError;
using errors::VelloxError;

// Space taken on disk, from a count of 512-byte blocks: 8 blocks give 4096 bytes even for a file
// of 1000. A count of zero, or one whose product would overflow 64 bits, falls back to the file's
// length.
std::uint64_t allocated_of(const base::FileStatus& status) {
  const std::uint64_t blocks = status.allocated_blocks;
  if (blocks == 0 || blocks > UINT64_MAX / 512) return status.size;
  return blocks * 512;
}

// The receipts folder, created with its parents; a link there is refused.
fs::path prepare_receipts(const fs::path& receipts_directory) {
  const fs::path requested = expand(receipts_directory);
  // Tested before resolving, which would otherwise lead on to the link's target.
  if (is_link(requested)) {
    throw VelloxError("retirement receipts directory cannot be a symlink");
  }
  const fs::path folder = resolve(requested);
  base::make_directories_durable(folder);
  return folder;
}

// Moves the original aside under the caller's guard. The staging name must still be free: a
// rename that would replace something there fails with EEXIST.
void guarded_move(const RetirementGuard& guard, const fs::path& from, const fs::path& to,
                  bool& moved) {
  // The flag is set inside the guarded step, directly after the rename. If the guard's exit then
  // throws, the caller still knows that the file has moved and can put it back.
  guarded_rename(guard, [&] {
    base::rename_no_replace(from, to);
    moved = true;
  });
}

// The staged copy must be the original that was proven: the same file (a rename keeps device,
// inode, size and modification time) with the same bytes, read in one unchanged state.
void check_staged_copy(const fs::path& staging, const Signature& original,
                       const std::string& sha256) {
  static constexpr std::string_view message = "retirement staging copy fails verification";
  if (!is_regular_not_link(staging)) throw IntegrityError(std::string(message));
  const Signature now = signature_of(staging);
  // The status change time is left out of this comparison because a rename may itself alter it.
  if (now.device != original.device || now.inode != original.inode || now.size != original.size ||
      now.modification_ns != original.modification_ns) {
    throw IntegrityError(std::string(message));
  }
  // Hashes against the signature just taken, not the one from before the move, whose status change
  // time may no longer fit.
  if (sha256_unchanged(staging, now, message) != sha256) throw IntegrityError(std::string(message));
}

// Under the recoverable public policy the staged copy is proven by identity alone: of the size
// prepared and the very file that was prepared (a rename keeps its device and inode).
void check_staged_identity(const fs::path& staging, const Signature& original) {
  static constexpr std::string_view message = "retirement staging copy fails verification";
  if (!is_regular_not_link(staging)) throw IntegrityError(std::string(message));
  const Signature now = signature_of(staging);
  if (now.size != original.size) throw IntegrityError(std::string(message));
  if (now.device != original.device || now.inode != original.inode) {
    throw IntegrityError("recoverable retirement source identity changed");
  }
}

// The archive whose digest the caller verified, still the same file in the same state.
void check_archive_identity(const fs::path& archive, const Signature& taken) {
  // Reads none of the archive's bytes: device, inode, size and modification time together stand in
  // for hashing it again.
  const Signature now = signature_of(archive);
  if (now.device != taken.device || now.inode != taken.inode || now.size != taken.size ||
      now.modification_ns != taken.modification_ns) {
    throw IntegrityError("verified public archive changed during retirement");
  }
}

// The archive's bytes now, bound to the state in which it was first proven.
void check_archive_unchanged(const fs::path& archive, const Signature& proven,
                             const std::string& archive_sha256) {
  static constexpr std::string_view message = "protected archive changed during retirement";
  if (sha256_unchanged(archive, proven, message) != archive_sha256) {
    throw IntegrityError(std::string(message));
  }
}

// Durable before the commit point: the archive that will hold the only copy, and its entry.
void make_archive_durable(const fs::path& archive) {
  // The contents go first, then the folder entry that names them; both must survive a power cut
  // before the last other copy is deleted.
  fsync_file(archive);
  fsync_directory(archive.parent_path());
}

// Changes the journal in memory only. The state counts for recovery once the caller has passed the
// journal to write_journal_file.
void set_state(base::Json& journal, std::string_view state) {
  journal["state"] = std::string(state);
  journal["updated_unix_seconds"] = now_seconds();
}

// The time is a parameter so that the members of a batch share one commit time. Like set_state,
// this does not write the file.
void mark_committed(base::Json& journal, std::int64_t when) {
  journal["state"] = "committed";
  journal["committed_unix_seconds"] = when;
  journal["updated_unix_seconds"] = when;
  // Copied first: adding a member may move the object's storage.
  const base::Json bytes = journal.at("bytes");
  const base::Json allocated = journal.at("allocated_bytes");
  journal["freed_bytes"] = bytes;
  journal["freed_allocated_bytes"] = allocated;
}

// Builds the caller's answer from the journal. It sets "retired" without looking at the state, so
// it must be called only after mark_committed.
base::Json result_of(const base::Json& journal, const fs::path& receipt) {
  base::Json result = base::Json::object();
  result["transaction_id"] = journal.at("transaction_id");
  result["source"] = journal.at("source");
  result["archive"] = journal.at("archive");
  result["label"] = journal.at("label");
  result["sha256"] = journal.at("sha256");
  result["freed_bytes"] = journal.at("bytes");
  result["freed_allocated_bytes"] = journal.at("allocated_bytes");
  result["receipt"] = receipt.string();
  result["retired"] = true;
  result["protected"] = true;
  return result;
}

// Builds the record that is written before anything moves. It holds what a later process needs to
// settle or undo the retirement without the original request: both paths, the archive with its
// digest, and the original's label, digest and size.
base::Json prepared_journal(const std::string& transaction_id, const fs::path& source,
                            const fs::path& staging, const fs::path& archive,
                            const std::string& archive_sha256, const std::string& label,
                            const std::string& sha256, std::uint64_t bytes, std::uint64_t allocated,
                            std::uint32_t mode, std::int64_t when) {
  base::Json journal = base::Json::object();
  journal["format"] = std::string(JOURNAL_FORMAT);
  journal["version"] = JOURNAL_VERSION;
  journal["transaction_id"] = transaction_id;
  journal["state"] = "prepared";
  journal["source"] = source.string();
  journal["staging"] = staging.string();
  journal["archive"] = archive.string();
  journal["archive_sha256"] = archive_sha256;
  journal["label"] = label;
  journal["sha256"] = sha256;
  journal["bytes"] = bytes;
  journal["allocated_bytes"] = allocated;
  // A restore from the archive writes a private file: this puts the original's permissions back.
  journal["mode"] = mode & base::PERMISSION_BITS;
  journal["created_unix_seconds"] = when;
  journal["updated_unix_seconds"] = when;
  return journal;
}

// The expected value must itself be a digest, so two equal strings of some other form do not pass.
// The comparison is exact, and a difference in letter case is enough to refuse.
void check_confirmation(const std::string& expected, const std::string& confirmation) {
  if (!is_digest(expected) || confirmation != expected) {
    throw VelloxError("retirement requires confirmation with the exact SHA-256");
  }
}

}  // namespace

// Moves the original aside, proves it and the archive again, and only then deletes it. Each step
// on disk is paired with a journal state: "prepared" before the rename, "staged" after it,
// "committing" before the deletion and "committed" after it. A process stopped at any of them
// leaves a journal that recover_one can compare with the disk. Errors before the deletion move the
// file back.
base::Json retire_original(const protected_archives::ArchiveKinds& kinds, const fs::path& source,
                           const fs::path& archive_path, const std::string& label,
                           const SingleOptions& options) {
  const fs::path requested = expand(source);
  if (is_link(requested)) throw VelloxError("original retirement does not follow symbolic links");
  const fs::path original = resolve(requested);
  const fs::path archive = resolve(expand(archive_path));
  const std::vector<fs::path> roots = resolve_approved_roots(options.approved_roots);
  if (!approved(original, roots))
    throw VelloxError("original is outside the approved LM Studio roots");
  // The caller says whether the model is loaded; nothing here asks LM Studio.
  if (options.loaded) throw VelloxError("cannot retire a model currently loaded by LM Studio");
  check_confirmation(options.expected_sha256, options.confirmation_sha256);
  if (!is_regular_not_link(original)) {
    throw VelloxError("original GGUF is missing or unsafe: " + original.string());
  }
  if (!is_regular_not_link(archive)) {
    throw VelloxError("protected archive is missing or unsafe: " + archive.string());
  }
  // One status supplies the size, block count, mode and signature, so the values in the journal
  // describe the same moment.
  const base::FileStatus status = base::open_read_only(original, base::Links::Follow).status;
  const Signature original_signature{status.device, status.inode, status.size,
                                     status.modification_ns, status.status_change_ns};
  static constexpr std::string_view changed = "original GGUF changed before retirement";
  if (sha256_unchanged(original, original_signature, changed) != options.expected_sha256) {
    throw IntegrityError(std::string(changed));
  }
  const RequestedOriginal requested_member{label, original.filename().string(),
                                           options.expected_sha256, status.size};
  // Taken before the archive is inspected. The member check and the hash below, and the checks
  // after the move, are all held against this state.
  const Signature archive_signature = signature_of(archive);
  require_protected_member(kinds, archive, requested_member);
  const std::string archive_sha256 =
      sha256_unchanged(archive, archive_signature, "protected archive changed during retirement");

  const fs::path receipts = prepare_receipts(options.receipts_directory);
  const std::string transaction_id = new_transaction_id();
  // Staging sits in the original's own folder, so the move is a rename within one directory and
  // copies no data.
  const fs::path staging = original.parent_path() / staging_name(original, transaction_id);
  // An early refusal while there is no journal yet. A file appearing after this test is still
  // caught by the rename, which does not replace.
  if (exists_no_follow(staging)) throw VelloxError("retirement staging path already exists");
  const fs::path receipt = receipts / ("retirement-" + transaction_id + ".json");
  base::Json journal = prepared_journal(transaction_id, original, staging, archive, archive_sha256,
                                        label, options.expected_sha256, status.size,
                                        allocated_of(status), status.mode, now_seconds());
  // From here on a stopped process can be settled. The journal must be on disk before the rename,
  // or a file under the staging name would have no record of where it belongs.
  write_journal_file(receipt, journal);

  bool moved = false;
  bool removed = false;
  try {
    guarded_move(options.retirement_guard, original, staging, moved);
    // Makes the move durable before the journal says "staged".
    fsync_directory(original.parent_path());
    set_state(journal, "staged");
    write_journal_file(receipt, journal);
    // The bytes are hashed a second time because a program that had the file open before the move
    // could still have written to it.
    check_staged_copy(staging, original_signature, options.expected_sha256);
    // The hash runs on both sides of the member check, so the archive that was inspected is known
    // to be the one with the recorded digest.
    check_archive_unchanged(archive, archive_signature, archive_sha256);
    require_protected_member(kinds, archive, requested_member);
    check_archive_unchanged(archive, archive_signature, archive_sha256);
    make_archive_durable(archive);
    // The commit point. If the process stops after the deletion, recovery finds neither file and
    // accepts that only in this state; with "staged" it would have to give up.
    set_state(journal, "committing");
    write_journal_file(receipt, journal);
    base::remove_file(staging);
    // Set at once, because rollback is impossible from here. If a later step fails, the journal
    // stays at "committing" and recovery completes it from the archive.
    removed = true;
    fsync_directory(original.parent_path());
    mark_committed(journal, now_seconds());
    write_journal_file(receipt, journal);
  } catch (...) {
    // Undo only what really happened: the file was moved, is not yet deleted, still lies in
    // staging, and nothing has taken its old path. If the rename itself failed, the journal stays
    // "prepared", and recovery later confirms the untouched original.
    if (moved && !removed && is_regular_not_link(staging) && !exists_no_follow(original)) {
      try {
        base::rename_no_replace(staging, original);
        fsync_directory(original.parent_path());
        set_state(journal, "rolled_back");
        write_journal_file(receipt, journal);
      } catch (const std::system_error&) {
        // Left as it is: recovery settles the journal from what is on disk.
      }
    }
    // The first error reaches the caller even when the rollback succeeded.
    throw;
  }
  return result_of(journal, receipt);
}

// Retires several originals against one archive in phases. Every member passes one phase before
// the next begins, so up to the first deletion a failure of any member sends the moved ones back.
// Private members are hashed; those with public origin evidence are followed by file identity.
std::vector<base::Json> retire_originals(const protected_archives::ArchiveKinds& kinds,
                                         const std::vector<OriginalRetirement>& members,
                                         const fs::path& archive_path,
                                         const std::vector<fs::path>& approved_roots,
                                         const fs::path& receipts_directory, BatchOptions options) {
  if (members.empty()) throw VelloxError("original retirement batch cannot be empty");
  const std::vector<fs::path> roots = resolve_approved_roots(approved_roots);
  const fs::path expanded_archive = expand(archive_path);
  if (is_link(expanded_archive)) throw VelloxError("protected archive is missing or unsafe");
  const fs::path archive = resolve(expanded_archive);
  if (!is_regular_not_link(archive)) throw VelloxError("protected archive is missing or unsafe");
  // With public origin evidence the originals can be downloaded again: they are followed by
  // file identity instead of being hashed, against the archive digest the caller verified.
  const std::optional<base::Json> origin = validate_recovery_origin(options.recovery_origin);
  const bool public_policy = origin.has_value();
  // Origin evidence and a verified archive digest must come together. Evidence without a valid
  // digest is refused, and so is a digest without evidence, since the private policy computes its
  // own.
  if (public_policy) {
    if (!options.verified_archive_sha256 || !is_digest(*options.verified_archive_sha256)) {
      throw VelloxError("recoverable retirement needs a verified archive digest");
    }
  } else if (options.verified_archive_sha256) {
    throw VelloxError("verified archive digest requires recoverable origin evidence");
  }
  const std::string_view policy = public_policy ? "public-redownloadable" : "exact-private";
  // One signature serves the whole batch, so every member is bound to the same archive state,
  // starting before the first original is read.
  const Signature archive_signature = signature_of(archive);
  const fs::path receipts = prepare_receipts(receipts_directory);

  // One member's progress through the batch. The two flags tell the rollback which members have a
  // staged copy to return. The designated initialisers further down must follow the order of
  // declaration here.
  struct Prepared {
    fs::path source;
    std::string label, sha256;
    std::uint64_t bytes = 0, allocated = 0;
    std::uint32_t mode = 0;
    Signature signature;
    fs::path staging = {}, journal_path = {};
    base::Json journal = {};
    bool moved = false, removed = false;
  };
  std::vector<Prepared> prepared;
  std::set<fs::path> seen;
  for (const OriginalRetirement& member : members) {
    const fs::path requested = expand(member.source);
    if (is_link(requested)) {
      throw VelloxError("original retirement does not follow symbolic links");
    }
    const fs::path source = resolve(requested);
    // Keyed by resolved path, so two spellings that resolve to the same file count as duplicates.
    // Without this the second member would fail in the middle of the batch, when its source had
    // already been moved.
    if (!seen.insert(source).second) {
      throw VelloxError("original retirement batch contains a duplicate source");
    }
    if (!approved(source, roots)) {
      throw VelloxError("original is outside the approved LM Studio roots");
    }
    if (member.loaded) throw VelloxError("cannot retire a model currently loaded by LM Studio");
    check_confirmation(member.expected_sha256, member.confirmation_sha256);
    if (!is_regular_not_link(source)) {
      throw VelloxError("original GGUF is missing or unsafe: " + source.string());
    }
    const base::FileStatus status = base::open_read_only(source, base::Links::Follow).status;
    // The size is optional and signed. Negative values are refused before the cast, which would
    // otherwise turn -1 into 18446744073709551615.
    if (member.expected_size &&
        (*member.expected_size < 0 ||
         static_cast<std::uint64_t>(*member.expected_size) != status.size)) {
      throw IntegrityError("original GGUF size changed before retirement");
    }
    const Signature signature{status.device, status.inode, status.size, status.modification_ns,
                              status.status_change_ns};
    static constexpr std::string_view changed = "original GGUF changed before retirement";
    // Under the public policy the test stops at its first half and the file is not read; the
    // digest given by the caller goes into the journal as it is.
    if (!public_policy && sha256_unchanged(source, signature, changed) != member.expected_sha256) {
      throw IntegrityError(std::string(changed));
    }
    prepared.push_back({.source = source,
                        .label = member.label,
                        .sha256 = member.expected_sha256,
                        .bytes = status.size,
                        .allocated = allocated_of(status),
                        .mode = status.mode,
                        .signature = signature});
  }
  std::string archive_sha256;
  if (public_policy) {
    archive_sha256 = *options.verified_archive_sha256;
  } else {
    // The members are checked in one call and the archive is hashed once for the whole batch, not
    // once per member.
    std::vector<RequestedOriginal> requested;
    for (const Prepared& p : prepared) {
      requested.push_back({p.label, p.source.filename().string(), p.sha256, p.bytes});
    }
    require_protected_members(kinds, archive, requested);
    archive_sha256 =
        sha256_unchanged(archive, archive_signature, "protected archive changed during retirement");
  }
  const std::int64_t batch_time = now_seconds();

  // The journals are written for the whole batch before any file moves. An error in this loop
  // leaves some "prepared" journals behind with their originals untouched, which recovery settles
  // as "rolled_back".
  for (Prepared& p : prepared) {
    const std::string transaction_id = new_transaction_id();
    p.staging = p.source.parent_path() / staging_name(p.source, transaction_id);
    if (exists_no_follow(p.staging)) throw VelloxError("retirement staging path already exists");
    p.journal_path = receipts / ("retirement-" + transaction_id + ".json");
    p.journal = prepared_journal(transaction_id, p.source, p.staging, archive, archive_sha256,
                                 p.label, p.sha256, p.bytes, p.allocated, p.mode, batch_time);
    p.journal["verification_policy"] = std::string(policy);
    // Recovery matches public journals by identity instead of by digest, so the identities must be
    // recorded now. The source's device and inode stay the same through the rename into staging.
    if (public_policy) {
      p.journal["recovery_origin"] = *origin;
      p.journal["source_device"] = p.signature.device;
      p.journal["source_inode"] = p.signature.inode;
      p.journal["archive_device"] = archive_signature.device;
      p.journal["archive_inode"] = archive_signature.inode;
      p.journal["archive_bytes"] = archive_signature.size;
      p.journal["archive_mtime_ns"] = archive_signature.modification_ns;
    }
    write_journal_file(p.journal_path, p.journal);
    // Called after the journal is written, so the receipt named in the notice exists. If the
    // callback throws, the batch ends with nothing moved.
    if (options.on_prepared) {
      base::Json notice = base::Json::object();
      notice["transaction_id"] = transaction_id;
      notice["receipt"] = p.journal_path.string();
      options.on_prepared(notice);
    }
  }

  try {
    for (Prepared& p : prepared) {
      // The guard is entered separately for each member and is not held across the batch.
      guarded_move(options.retirement_guard, p.source, p.staging, p.moved);
      fsync_directory(p.source.parent_path());
      set_state(p.journal, "staged");
      write_journal_file(p.journal_path, p.journal);
    }
    // A loop of its own: no copy is deleted until the last one has passed. With three members, a
    // mismatch in the third returns all three to their paths.
    for (const Prepared& p : prepared) {
      if (public_policy) {
        check_staged_identity(p.staging, p.signature);
      } else {
        check_staged_copy(p.staging, p.signature, p.sha256);
      }
    }
    if (public_policy) {
      check_archive_identity(archive, archive_signature);
    } else {
      check_archive_unchanged(archive, archive_signature, archive_sha256);
    }
    make_archive_durable(archive);
    // All journals reach "committing" before the first deletion. Suppose A, B and C are staged and
    // the process stops after deleting A: recovery proves the archive and commits A, while B and C
    // still have their staged copies and are put back.
    for (Prepared& p : prepared) {
      set_state(p.journal, "committing");
      write_journal_file(p.journal_path, p.journal);
    }
    for (Prepared& p : prepared) {
      base::remove_file(p.staging);
      // Set per member, so that if deleting B fails, the handler below skips A, whose copy is
      // gone, and returns B and C.
      p.removed = true;
    }
    // Originals often share a folder; the set syncs each folder once, before any journal says
    // "committed".
    std::set<fs::path> folders;
    for (const Prepared& p : prepared) folders.insert(p.source.parent_path());
    for (const fs::path& folder : folders) fsync_directory(folder);
    const std::int64_t commit_time = now_seconds();
    for (Prepared& p : prepared) {
      mark_committed(p.journal, commit_time);
      write_journal_file(p.journal_path, p.journal);
    }
  } catch (...) {
    std::set<fs::path> noted;
    for (Prepared& p : prepared) {
      // A member that never moved is still at its path, and a removed one has nothing to rename
      // back. Their journals are left for recovery.
      if (!p.moved || p.removed) continue;
      try {
        // If the staged copy is missing or something occupies the original path, this member is
        // passed over and the rollback goes on with the rest.
        if (!is_regular_not_link(p.staging) || exists_no_follow(p.source)) continue;
        base::rename_no_replace(p.staging, p.source);
        noted.insert(p.source.parent_path());
        set_state(p.journal, "rolled_back");
        write_journal_file(p.journal_path, p.journal);
      } catch (const std::system_error&) {
        // This member stays as it is; recovery settles it.
      }
    }
    // One sync per folder after the renames, instead of one for each member.
    for (const fs::path& folder : noted) fsync_directory(folder);
    throw;
  }

  std::vector<base::Json> results;
  for (const Prepared& p : prepared) {
    base::Json result = result_of(p.journal, p.journal_path);
    // True only under the private policy, where the originals and the archive were hashed in this
    // run.
    result["batch_verified"] = !public_policy;
    result["verification_policy"] = std::string(policy);
    result["recovery_origin"] = public_policy ? *origin : base::Json();
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace detail

// Runs the rename inside the scope returned by the caller's guard, and reports the outcome to that
// scope before passing on any error. An empty guard gives an empty scope, and the rename runs
// unguarded.
void guarded_rename(const RetirementGuard& guard, const std::function<void()>& rename) {
  GuardScope scope = guard ? guard() : GuardScope{};
  std::exception_ptr failure;
  try {
    rename();
  } catch (...) {
    // Kept instead of being allowed to escape, so that on_exit also runs after a failed rename.
    failure = std::current_exception();
  }
  // Released however the exit ends.
  const std::shared_ptr<void> held = std::move(scope.held);
  // Receives the rename's exception, or a null pointer on success. The held object is still alive
  // during this call and is released when the function ends. If on_exit throws, its own exception
  // is the one the caller sees.
  if (scope.on_exit) scope.on_exit(failure);
  if (failure) std::rethrow_exception(failure);
}

// As in recovery, this and the function after it fix the archive kinds to the single-file ones.
std::vector<base::Json> retire_originals(const std::vector<OriginalRetirement>& members,
                                         const std::filesystem::path& archive,
                                         const std::vector<std::filesystem::path>& approved_roots,
                                         const std::filesystem::path& receipts_directory,
                                         BatchOptions options) {
  return detail::retire_originals(protected_archives::single_file_kinds(), members, archive,
                                  approved_roots, receipts_directory, std::move(options));
}

base::Json retire_original(const std::filesystem::path& source,
                           const std::filesystem::path& archive, const std::string& label,
                           const SingleOptions& options) {
  return detail::retire_original(protected_archives::single_file_kinds(), source, archive, label,
                                 options);
}

}  // namespace vellox::retirement
