/*
 * Moves a finished export or restore from a hidden staged name to its final name, in steps that
 * can be completed after a stop. Publishing hashes and syncs the staged tree, has the job
 * repository admit a record with that hash, and then enters the same resume path that a restart
 * uses. Resuming relies on the record and on which of the two paths exists, and checks the hash
 * before and after the rename. The order sync, admit, rename must hold, since the record is what
 * lets a later run recognise the output.
 */
#include "vellox/console/worker/publication.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/restore/restore_transaction.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::member_or_null;
using errors::IntegrityError;
using errors::VelloxError;

// True when `path` is its own canonical form: absolute and lexically normal, with no symbolic
// link on the part of it that exists (a dangling link included).
bool is_canonical(const fs::path& path) {
  // A path such as /out/../x stops here, because its normal form /x differs from it.
  if (!path.is_absolute() || path.lexically_normal() != path) return false;
  fs::path prefix = path.root_path();
  // Starts after the root, which prefix already holds, and tests each longer prefix in turn: /a,
  // then /a/b, then /a/b/c.
  for (auto component = std::next(path.begin()); component != path.end(); ++component) {
    prefix /= *component;
    std::optional<base::FileStatus> status;
    try {
      status = base::lstat_path(prefix);
    } catch (const std::system_error& error) {
      // A plain file stands where a folder is needed, so nothing deeper exists and no link can lie
      // there.
      if (error.code() == std::errc::not_a_directory) return true;
      throw;
    }
    // Nothing exists below a missing component. Accepting it lets the paths be worked out before
    // their folders are created.
    if (!status) return true;
    if (status->is_symlink()) return false;
  }
  return true;
}

// Device and inode are left to the separate identity() comparison. The change time also catches a
// write whose modification time was set back afterwards.
bool same_content_status(const base::FileStatus& a, const base::FileStatus& b) {
  return a.mode == b.mode && a.size == b.size && a.modification_ns == b.modification_ns &&
         a.link_count == b.link_count && a.status_change_ns == b.status_change_ns;
}

// Holds the fields that files and folders share. Timestamps stay out, because a rename may update
// the change time and the witness must be the same on both sides of it.
JsonArray entry_record(const std::string& relative, const base::FileStatus& status) {
  return JsonArray{Json(relative), Json(static_cast<unsigned long long>(status.device)),
                   Json(static_cast<unsigned long long>(status.inode)),
                   Json(static_cast<unsigned>(status.mode))};
}

// Compares three status readings: the caller's lstat, one on the opened descriptor and one after
// the last read. The first pair ties the descriptor to the listed file, the second shows that the
// file held still while it was hashed.
std::string file_digest(const fs::path& path, const base::FileStatus& before,
                        const base::Cancel& cancel, bool flush) {
  base::UniqueFd fd = flush ? restore_transaction::open_sync_file(path, before.identity())
                            : base::open_read_only(path, base::Links::Refuse).fd;
  const base::FileStatus opened = base::stat_fd(fd.get());
  if (opened.identity() != before.identity()) {
    throw IntegrityError("output publication file identity changed");
  }
  if (!same_content_status(before, opened)) {
    throw IntegrityError("output publication bytes changed before verifying");
  }
  const std::string digest = base::sha256_fd_hex(fd.get(), WITNESS_BLOCK_BYTES, cancel);
  // Uses the descriptor that was hashed, so the file flushed is the one the digest covers.
  if (flush) base::sync_fd(fd.get());
  const base::FileStatus after = base::stat_fd(fd.get());
  fd.close();
  if (!same_content_status(opened, after)) {
    throw IntegrityError("output publication bytes changed while verifying");
  }
  return digest;
}

bool exists_no_follow(const fs::path& path) { return base::lstat_path(path).has_value(); }

void remove_staged(const fs::path& staged) {
  const std::optional<base::FileStatus> status = base::lstat_path(staged);
  if (status && status->is_directory()) {
    base::remove_tree(staged);
  } else if (status) {
    base::remove_file(staged);
  }
  // Makes the removal itself last through a power cut.
  restore_transaction::sync_directory(staged.parent_path());
}

}  // namespace

namespace detail {

// Vets a record read back from a checkpoint, so that the caller can then use its members without
// further tests. A boolean does not pass for the integer 1, nor 1 for true.
bool valid_output_publication(const Json& job, const Json& publication) {
  if (!publication.is_object()) return false;
  const Json& version = member_or_null(publication, "version");
  if (!version.is_integer() || version.to_int64() != std::int64_t{1}) return false;
  if (member_or_null(publication, "operation") != member_or_null(job, "operation")) return false;
  if (member_or_null(publication, "artifact_id") != member_or_null(job, "artifact_id")) {
    return false;
  }
  const Json& progress = member_or_null(publication, "progress_bytes");
  if (!progress.is_integer() || !progress.to_int64() || *progress.to_int64() < 0) return false;
  const Json& result = member_or_null(publication, "result");
  if (!result.is_object()) return false;
  const Json& verified = member_or_null(result, "verified");
  if (!verified.is_bool() || !verified.as_bool()) return false;
  return format::is_digest(member_or_null(publication, "witness"));
}

// For id ab12 an export gives exports/.ab12.vellox.pending and exports/ab12.vellox, a restore
// restores/.ab12.pending and restores/ab12. The link check runs at each call, so a resumed
// publication repeats it.
std::pair<fs::path, fs::path> output_publication_paths(const fs::path& outputs, const Json& job) {
  const std::string& operation = base::text_member(job, "operation", "job");
  const std::string& id = base::text_member(job, "id", "job");
  fs::path destination;
  if (operation == "export") {
    destination = outputs / "exports" / (id + std::string(format::ARCHIVE_EXTENSION));
  } else if (operation == "restore") {
    destination = outputs / "restores" / id;
  } else {
    throw std::invalid_argument("unsupported output publication");
  }
  // One rename inside one folder of one file system.
  const fs::path staged =
      destination.parent_path() / ("." + destination.filename().string() + ".pending");
  if (!is_canonical(staged) || !is_canonical(destination)) {
    throw VelloxError("output publication path identity changed");
  }
  return {staged, destination};
}

std::string output_witness(const fs::path& root, const base::Cancel& cancel, bool flush) {
  JsonArray records;
  std::vector<fs::path> folders;
  // A stack in place of recursion. The root is recorded as a dot, which keeps its own name out of
  // the witness and lets it survive the rename.
  std::vector<std::pair<fs::path, std::string>> pending{{root, "."}};
  while (!pending.empty()) {
    if (cancel) cancel();
    const auto [path, relative] = std::move(pending.back());
    pending.pop_back();
    const std::optional<base::FileStatus> before = base::lstat_path(path);
    if (!before) {
      base::throw_system_error(ENOENT, "output publication entry is missing", path);
    }
    if (before->is_symlink()) throw IntegrityError("output publication contains a link");
    JsonArray record = entry_record(relative, *before);
    if (before->is_directory()) {
      // Parents enter before their children, which the reversed sync below relies on.
      folders.push_back(path);
      std::vector<std::string> names = base::list_directory(path);
      // Code-point order of the names is byte order of their UTF-8 form.
      std::sort(names.begin(), names.end(), std::greater<>());
      // The names are in descending order because the stack is popped from its end: with b, a, B
      // pushed, B comes off first, then a, then b followed by its subtree.
      for (const std::string& name : names) {
        pending.emplace_back(path / name, relative == "." ? name : relative + "/" + name);
      }
    } else if (before->is_regular() && before->link_count == 1) {
      // A second hard link was ruled out above, since the file could then be changed through a
      // name outside the tree.
      const std::string digest = file_digest(path, *before, cancel, flush);
      record.push_back(Json(static_cast<unsigned long long>(before->size)));
      record.push_back(Json(digest));
    } else {
      throw IntegrityError("output publication contains an unsupported entry");
    }
    records.push_back(Json(std::move(record)));
  }
  if (flush) {
    // Deepest first, the root folder last, then the folder that holds the root.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      restore_transaction::sync_directory(*folder);
    }
    restore_transaction::sync_directory(root.parent_path());
  }
  return format::sha256_bytes(format::canonical_json(Json(std::move(records))));
}

JobOutcome publish_output(const PublicationContext& context, const Json& job, const Json& result,
                          std::int64_t progress_bytes) {
  const fs::path staged = output_publication_paths(context.outputs, job).first;
  const std::string id = base::text_member(job, "id", "job");
  Json publication;
  try {
    // Synced before admission; otherwise a power cut could keep the record and lose the bytes it
    // describes.
    const std::string witness = output_witness(
        staged, [&context, &id] { context.check_cancelled(id); }, /*flush=*/true);
    publication = Json(JsonObject{{"version", 1},
                                  {"operation", member_or_null(job, "operation")},
                                  {"artifact_id", member_or_null(job, "artifact_id")},
                                  {"witness", witness},
                                  {"result", result},
                                  {"progress_bytes", progress_bytes}});
    // Refused while a cancel or a pause is requested: the check then throws or waits.
    while (!context.jobs.admit_output_publication(id, publication)) context.check_cancelled(id);
  } catch (const JobCancelled&) {
    // Cleans up after a cancellation only. Other exceptions leave the staged output where it is.
    remove_staged(staged);
    throw;
  }
  // Admitted: from here on the job is no longer cancellable.
  return resume_output_publication(context.outputs, job, publication);
}

JobOutcome resume_output_publication(const fs::path& outputs, const Json& job,
                                     const Json& publication) {
  if (!detail::valid_output_publication(job, publication)) {
    throw IntegrityError("output publication checkpoint is malformed");
  }
  const auto [staged, destination] = output_publication_paths(outputs, job);
  const std::string& witness = publication.at("witness").as_string();
  const bool destination_exists = exists_no_follow(destination);
  const bool staged_exists = exists_no_follow(staged);
  if (destination_exists) {
    // Neither path is removed: whatever is there stays for inspection.
    if (staged_exists || output_witness(destination, nullptr, false) != witness) {
      throw IntegrityError("published output identity changed; retaining both paths");
    }
  } else {
    // With neither path present, output_witness throws a system error for the missing root
    // instead.
    if (output_witness(staged, nullptr, false) != witness) {
      throw IntegrityError("staged output identity changed; retaining its bytes");
    }
    base::rename_path(staged, destination);
  }
  // Also runs when the destination was already there, because the earlier run may have stopped
  // between the rename and this sync.
  restore_transaction::sync_directory(destination.parent_path());
  // Can match since a rename within one file system keeps device and inode.
  if (output_witness(destination, nullptr, false) != witness) {
    throw IntegrityError("published output failed its identity verification");
  }
  return {.result = publication.at("result"),
          .progress_bytes = *publication.at("progress_bytes").to_int64(),
          .private_result_path = destination};
}

}  // namespace detail

std::pair<fs::path, fs::path> JobWorker::output_publication_paths(const Json& job) const {
  return detail::output_publication_paths(outputs(), job);
}

std::string JobWorker::output_witness(const fs::path& root, const base::Cancel& cancel,
                                      bool flush) {
  return detail::output_witness(root, cancel, flush);
}

JobOutcome JobWorker::publish_output(const Json& job, const Json& result,
                                     std::int64_t progress_bytes) {
  // Binds the worker's own cancellation check, so the detail function needs no JobWorker and a
  // test can supply another check.
  return detail::publish_output(
      {.outputs = outputs(),
       .jobs = jobs(),
       .check_cancelled = [this](const std::string& job_id) { check_cancelled(job_id); }},
      job, result, progress_bytes);
}

JobOutcome JobWorker::resume_output_publication(const Json& job, const Json& publication) {
  return detail::resume_output_publication(outputs(), job, publication);
}

}  // namespace vellox::console::worker
