// The journalled restore of a child tree: a work folder named after the restore's identity, each
// file rebuilt from its cursor and proven before it counts, checkpoints that never run ahead of
// the data, and one rename (or, when verifying, nothing kept) at the end.
#include <fcntl.h>

#include <algorithm>
#include <map>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_accelerator/mlx_accelerator.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::mlx_cross_quant::detail {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;

// Unwraps a converted number, or throws a FormatError that names the key when the conversion gave
// nothing. restore_u64 and restore_i64 both end here, so a bad field stops the restore instead of
// passing as zero.
template <typename T>
T whole(const std::optional<T>& number, std::string_view key) {
  if (!number) {
    throw errors::FormatError("MLX cross-quant restore field is not a whole number: " +
                              base::quoted(key));
  }
  return *number;
}

// A number of a member's quantization record, which the manifest check leaves to the restore: a
// bit width outside 1 to 16 would shift codes past their words.
std::uint64_t quantization_value(const Json& section, std::string_view key, std::uint64_t maximum) {
  // A missing record, a record that is not an object, a missing key and a value that is not an
  // integer all come out as an empty number, so the one check below refuses them together with
  // zero and values above the maximum.
  const Json* record = section.find("quantization");
  const Json* value = record != nullptr && record->is_object() ? record->find(key) : nullptr;
  const std::optional<std::uint64_t> number =
      value != nullptr && value->is_integer() ? value->to_uint64() : std::nullopt;
  if (!number || *number < 1 || *number > maximum) {
    throw errors::FormatError("MLX cross-quant quantization record is malformed");
  }
  return *number;
}

// The status comes from lstat, so a symbolic link at the target does not count as the file. The
// cheap size comparison comes before the digest, which spares reading a file of the wrong length.
bool proven(const std::filesystem::path& target, std::uint64_t size, const std::string& sha256) {
  const std::optional<base::FileStatus> status = base::lstat_path(target);
  return status && status->is_regular() && status->size == size && file_sha256(target) == sha256;
}

// Everything one file's rebuild needs besides its contract, target and cursor.
struct FileContext {
  // The reference members borrow from the caller's locals, so a context must not outlive the call
  // that built it.
  const PayloadReader& reader;
  const std::filesystem::path& parent_root;
  const TensorDirectory& parent;
  RecordReader& record_reader;
  unsigned child_bits;
  unsigned parent_bits;
  std::uint64_t group_size;
  // The cursor handed to write_file is the "current" entry inside this same journal. Changing the
  // cursor therefore changes what the next journal write stores.
  Json& journal;
  const std::filesystem::path& workspace;
  // Sizes of the files finished before this one; the checkpoint adds the bytes of the current file
  // to it for the progress report.
  std::uint64_t completed_bytes;
  std::uint64_t total;
  const Progress& progress;
  const Cancel& cancel;
};

// Writes one child file from its cursor on; on return the target is complete and synced.
void write_file(const Json& contract, Json& cursor, FileContext& context, int fd) {
  // These three values remember the cursor as it was last written by a due checkpoint, or as it
  // stood on entry. The checkpoint measures its distance from them.
  std::uint64_t last_bytes = restore_u64(cursor, "bytes");
  std::int64_t last_tensor = restore_i64(cursor, "tensor_index");
  std::uint64_t last_unit = restore_u64(cursor, "unit");
  const auto write_journal = [&] {
    // The journal never vouches for bytes the disk may not hold yet.
    base::sync_fd(fd);
    write_restore_journal(context.workspace, context.journal);
  };
  // Moves the byte position in memory on each call but syncs and writes the journal only when
  // enough bytes or units have gathered. Callers must set tensor_index and unit first, because
  // this call may store the cursor at once.
  const Checkpoint checkpoint = [&](std::uint64_t file_bytes) {
    cursor.at("bytes") = file_bytes;
    // Units restart at 0 with each tensor, so their difference means something only within one
    // tensor. Going from unit 900 of tensor 3 to unit 0 of tensor 4 would make the unsigned
    // subtraction 0 - 900 wrap to a huge number; after such a change only the byte distance
    // counts.
    const bool same_tensor = restore_i64(cursor, "tensor_index") == last_tensor;
    const bool due =
        file_bytes - last_bytes >= JOURNAL_CHECKPOINT_BYTES ||
        (same_tensor && restore_u64(cursor, "unit") - last_unit >= JOURNAL_CHECKPOINT_UNITS);
    if (due) {
      write_journal();
      last_bytes = file_bytes;
      last_tensor = restore_i64(cursor, "tensor_index");
      last_unit = restore_u64(cursor, "unit");
    }
    if (context.progress) context.progress(context.completed_bytes + file_bytes, context.total);
  };
  // When the caller's cancel throws, the present position is synced and journalled before the
  // exception goes on. A later run then resumes from here and not from the last due checkpoint.
  const Cancel check_cancelled = [&] {
    if (!context.cancel) return;
    try {
      context.cancel();
    } catch (...) {
      write_journal();
      throw;
    }
  };

  const std::string encoding = contract.at("encoding").as_string();
  // These two encodings copy a file as one stream, so the byte position alone says where to
  // resume. Their tensor_index stays at -1 throughout, and another value means that the cursor
  // does not belong to such a file.
  if (encoding == "parent-file" || encoding == "raw-zlib") {
    if (restore_i64(cursor, "tensor_index") != -1) {
      throw IntegrityError("MLX raw file restore cursor is invalid");
    }
    if (encoding == "parent-file") {
      const std::filesystem::path source =
          member_path(context.parent_root, contract.at("parent_path").as_string_view());
      // The check does not follow links: a symbolic link in the parent tree is refused here even
      // if it leads to a regular file.
      const std::optional<base::FileStatus> status = base::lstat_path(source);
      if (!status || !status->is_regular()) {
        throw IntegrityError("MLX parent file dependency is unsafe");
      }
      copy_file_from(source, fd, restore_u64(cursor, "bytes"), checkpoint, check_cancelled);
    } else {
      copy_payload_from(context.reader, contract.at("payload").as_string(), fd,
                        restore_u64(cursor, "bytes"), checkpoint, check_cancelled);
    }
    base::sync_fd(fd);
    return;
  }
  if (encoding != "safetensors-cross-quant") {
    throw IntegrityError("unsupported MLX cross-quant child file encoding");
  }
  const JsonArray& tensors = contract.at("tensors").as_array();
  // Lets weight_batches look up other tensors of the same file by name. The pointers lead into the
  // contract's own array, which must stay unchanged while the batches are drawn.
  std::map<std::string, const Json*> contracts;
  for (const Json& tensor : tensors) contracts[tensor.at("name").as_string()] = &tensor;

  // Index -1 stands for the header, which comes before tensor 0. A cursor already past it skips
  // this block.
  if (restore_i64(cursor, "tensor_index") == -1) {
    std::uint64_t written = restore_u64(cursor, "bytes");
    // Units are whole blocks begun; any other pairing cannot come from this writer.
    if (restore_u64(cursor, "unit") != (written + STREAM_BLOCK_SIZE - 1) / STREAM_BLOCK_SIZE) {
      throw IntegrityError("MLX header restore cursor is invalid");
    }
    // The bytes already written are passed as the starting point, so a resumed header continues at
    // the same offset in the payload and in the file.
    const Pieces pieces =
        context.reader.payload_pieces(contract.at("header_payload").as_string(), written);
    while (std::optional<base::Bytes> piece = pieces()) {
      check_cancelled();
      base::write_all_at(fd, *piece, written);
      written += piece->size();
      // Rounds up to blocks begun. With a block size of B, 0 bytes give unit 0, 1 to B bytes give
      // 1, and B + 1 bytes give 2, which is the pairing that the check above demands on resume.
      cursor.at("unit") = (written + STREAM_BLOCK_SIZE - 1) / STREAM_BLOCK_SIZE;
      checkpoint(written);
    }
    // The index and the unit change together, before the checkpoint can store them. The byte
    // position stays, since it is an offset in the whole file and not in the tensor.
    cursor.at("tensor_index") = 0;
    cursor.at("unit") = 0;
    checkpoint(restore_u64(cursor, "bytes"));
  }
  for (std::uint64_t index = restore_u64(cursor, "tensor_index"); index < tensors.size(); ++index) {
    const Json& tensor = tensors[index];
    // After a resume the first tensor starts at the unit it had reached, for example at row 40 of
    // tensor 3. The end of the loop body moves the cursor on and resets the unit, so the tensors
    // after it start at 0.
    const std::uint64_t start =
        index == restore_u64(cursor, "tensor_index") ? restore_u64(cursor, "unit") : 0;
    // Any encoding other than the affine correction goes to metadata_batches. That source gets no
    // cancel check, so for it the checks in the loop below are the ones that count.
    const Batches batches =
        tensor.at("encoding").as_string_view() == "affine-code-correction-zigzag-i8"
            ? weight_batches(tensor, contracts, start, context.reader, context.parent,
                             context.record_reader, context.child_bits, context.parent_bits,
                             context.group_size, check_cancelled)
            : metadata_batches(tensor, start, context.reader, context.parent, context.record_reader,
                               context.child_bits, context.parent_bits);
    while (std::optional<Batch> batch = batches()) {
      check_cancelled();
      // The cursor's byte position is where the next batch goes. Batches must therefore be written
      // in the order they are drawn, without gaps.
      const std::uint64_t at = restore_u64(cursor, "bytes");
      base::write_all_at(fd, batch->bytes, at);
      // The row must be set after the write and before the checkpoint. It becomes the start of the
      // next run, and stored with an older byte count it would make a resumed file repeat or miss
      // rows.
      cursor.at("unit") = batch->row;
      checkpoint(at + batch->bytes.size());
      check_cancelled();
    }
    // After the last tensor the index equals the number of tensors, for example 5 of 5. A run
    // resumed from there skips the loop and goes straight to the final sync.
    cursor.at("tensor_index") = index + 1;
    cursor.at("unit") = 0;
    checkpoint(restore_u64(cursor, "bytes"));
  }
  base::sync_fd(fd);
}

// Syncs every folder of the tree, deepest first, so that the published names survive a crash.
void sync_tree(const std::filesystem::path& folder) {
  // Children are synced before the folder that holds them. The status is taken without following
  // links, so the walk does not leave the tree through a linked folder.
  for (const std::string& name : base::list_directory(folder)) {
    const std::optional<base::FileStatus> status = base::lstat_path(folder / name);
    if (status && status->is_directory()) sync_tree(folder / name);
  }
  base::sync_directory(folder);
}

}  // namespace

std::uint64_t restore_u64(const Json& value, std::string_view key) {
  return whole(value.at(key).to_uint64(), key);
}
// The signed form is needed for tensor_index, whose value -1 marks a file still in its header or
// copied as one stream.
std::int64_t restore_i64(const Json& value, std::string_view key) {
  return whole(value.at(key).to_int64(), key);
}

// Prepares the workspace and the parent, rebuilds the child's files in contract order, proves the
// tree and then commits or discards it. An exception before the commit leaves the workspace and
// its journal in place, so a call with the same archive digest, label, contract and destination
// finds them again.
Json restore_cross_quant_tree(const std::filesystem::path& archive_path,
                              const PayloadReader& reader, const std::filesystem::path& destination,
                              const std::string& archive_sha256, TreeRestoreOptions options) {
  const Json& manifest = reader.manifest();
  const Json& child = manifest.at("child");
  const Json& parent = manifest.at("parent");
  const Json& child_source = child.at("source");
  const std::string label = child.at("label").as_string();
  const std::string contract = manifest.at("contract_sha256").as_string();
  // The archive's path is kept as a field but does not enter the identity, so the same archive
  // under another path leads to the same work folder. Another destination gives another identity.
  const JournalIdentity expected{
      .identity = restore_journal_identity(archive_sha256, label, contract, destination.string()),
      .archive = archive_path.string(),
      .archive_sha256 = archive_sha256,
      .label = label,
      .contract_sha256 = contract,
      .destination = destination.string()};

  // The work folder is a hidden sibling of the destination, which lets the final rename stay
  // within one parent folder. For a destination /models/small it is
  // /models/.small.mlx-cross-quant- followed by 16 characters of the identity and .work.
  const std::filesystem::path workspace =
      destination.parent_path() / ("." + destination.filename().string() + ".mlx-cross-quant-" +
                                   expected.identity.substr(0, 16) + ".work");
  // Checked before the folder is made, since creating it over a link would put the work into the
  // link's target.
  if (const std::optional<base::FileStatus> status = base::lstat_path(workspace);
      status && status->is_symlink()) {
    throw IntegrityError("MLX cross-quant restore workspace is a symbolic link");
  }
  // A run that deletes each file after its proof holds one child file at a time and needs room for
  // the largest. With files of 5, 3 and 2 GB that is 5 GB, against 10 GB when the tree is kept.
  std::uint64_t child_peak = 0;
  if (options.discard_verified_files) {
    for (const Json& file : child_source.at("files").as_array()) {
      child_peak = std::max(child_peak, restore_u64(file, "size"));
    }
  } else {
    child_peak = restore_u64(child_source, "logical_bytes");
  }
  std::uint64_t required_peak = child_peak + SCRATCH_ALLOWANCE;
  // An embedded parent is unpacked into the workspace and adds its full size; an external one is
  // read where it lies.
  if (!options.parent_root_source)
    required_peak += restore_u64(parent.at("source"), "logical_bytes");

  base::make_directories(workspace, 0700);
  const std::filesystem::path journal_path = workspace / "JOURNAL.json";
  // The journal and not the folder decides whether this is a resumed run, so an empty work folder
  // left behind counts as a fresh start.
  const bool resumed = base::lstat_path(journal_path).has_value();
  Json journal;
  if (resumed) {
    journal = load_restore_journal(journal_path, expected);
  } else {
    const std::uint64_t free = reserve_restore_space(workspace, required_peak - SCRATCH_ALLOWANCE,
                                                     options.budget_bytes, options.available_bytes);
    journal = new_restore_journal(expected, required_peak, free);
    write_restore_journal(workspace, journal, true);
  }

  const std::filesystem::path partial = workspace / "child";
  std::filesystem::path parent_root = workspace / "parent";
  if (!options.parent_root_source) {
    if (!journal.at("parent_ready").as_bool()) {
      const Json& parent_source = parent.at("source");
      reserve_restore_space(
          workspace,
          restore_u64(parent_source, "logical_bytes") + restore_u64(child_source, "logical_bytes"),
          options.budget_bytes, options.available_bytes);
      // A parent folder without the ready flag can come from a run that stopped between unpacking
      // and the journal write. It is taken over only if its tree digest matches; otherwise the
      // restore stops and does not unpack over it.
      if (base::lstat_path(parent_root)) {
        if (mlx_runtime::directory_manifest(parent_root).at("tree_sha256").as_string_view() !=
            parent_source.at("tree_sha256").as_string_view()) {
          throw IntegrityError("resumable MLX parent directory is invalid");
        }
      } else {
        // Unpacking the embedded parent is offered by ArchiveReader alone. With another kind of
        // reader the caller has to supply parent_root_source.
        const auto* archive = dynamic_cast<const ArchiveReader*>(&reader);
        if (archive == nullptr) {
          throw IntegrityError("MLX residual restore requires an external parent");
        }
        archive->restore_parent_subtree(parent_root, {}, options.cancel);
        if (mlx_runtime::directory_manifest(parent_root).at("tree_sha256").as_string_view() !=
            parent_source.at("tree_sha256").as_string_view()) {
          throw IntegrityError("restored MLX parent directory is not byte-exact");
        }
      }
      const std::filesystem::path leftover = workspace / PARENT_ARCHIVE_NAME;
      if (const auto status = base::lstat_path(leftover); status && !status->is_symlink()) {
        base::remove_file(leftover);
      }
      // Set only after the digest matched, because a resumed run that finds this flag skips the
      // whole block.
      journal.at("parent_ready") = true;
      write_restore_journal(workspace, journal, true);
    }
  } else {
    parent_root = *options.parent_root_source;
    if (const std::optional<std::filesystem::path> expanded = base::expand_user(parent_root)) {
      parent_root = *expanded;
    }
    // Links are resolved before the status check, so the check sees the folder itself and a link
    // to a valid parent is accepted.
    parent_root = base::real_path(parent_root);
    {
      const std::optional<base::FileStatus> status = base::lstat_path(parent_root);
      if (!status || !status->is_directory()) {
        throw IntegrityError("external MLX parent directory is not byte-exact");
      }
      std::string actual;
      // A caller that has just hashed the parent can pass the digest and spare a second reading of
      // the tree. The digest must be well formed and is still compared with the manifest below.
      if (options.verified_parent_tree_sha256) {
        if (!format::is_digest(*options.verified_parent_tree_sha256)) {
          throw IntegrityError("verified MLX parent proof is malformed");
        }
        actual = *options.verified_parent_tree_sha256;
      } else {
        actual = mlx_runtime::directory_manifest(parent_root).at("tree_sha256").as_string();
      }
      if (actual != parent.at("source").at("tree_sha256").as_string_view()) {
        throw IntegrityError("external MLX parent directory is not byte-exact");
      }
      if (!journal.at("parent_ready").as_bool()) {
        journal.at("parent_ready") = true;
        write_restore_journal(workspace, journal, true);
      }
    }
  }

  // Folders are made writable by their owner while files go in; their modes come last.
  base::make_directories(partial, 0700);
  for (const Json& record : child_source.at("directories").as_array()) {
    base::make_directories(member_path(partial, record.at("path").as_string_view()), 0700);
  }

  std::map<std::string, Json> completed;
  for (const Json& record : journal.at("completed_files").as_array()) {
    completed[record.at("path").as_string()] = record;
  }
  const std::uint64_t total = restore_u64(child_source, "logical_bytes");
  // Starts from the sizes of files finished by earlier runs, so that progress and the space still
  // needed carry on where they stopped.
  std::uint64_t processed = 0;
  for (const auto& [path, record] : completed) processed += restore_u64(record, "size");
  if (options.progress) options.progress(std::min(processed, total), total);

  const TensorDirectory parent_tensors(parent_root);
  RecordReader record_reader;
  // The bit widths and the group size are checked before the first child file is opened. The group
  // size has no upper limit here, but zero is refused.
  const auto child_bits = static_cast<unsigned>(quantization_value(child, "bits", 16));
  const auto parent_bits = static_cast<unsigned>(quantization_value(parent, "bits", 16));
  const std::uint64_t group_size = quantization_value(child, "group_size", UINT64_MAX);

  // The journal holds one unfinished file, so the order of this list matters: on resume that file
  // must be the first one not yet recorded as completed.
  for (const Json& file : child.at("files").as_array()) {
    const std::string relative = file.at("path").as_string();
    const std::filesystem::path target = member_path(partial, relative);
    const std::uint64_t size = restore_u64(file, "size");
    const std::string sha256 = file.at("sha256").as_string();
    if (const auto prior = completed.find(relative); prior != completed.end()) {
      const Json& record = prior->second;
      // Absence is accepted in a verifying run only. A recorded file that is still there must pass
      // its proof in either kind of run.
      const bool discarded = options.discard_verified_files && !base::lstat_path(target);
      // A verifying run deletes each file after its proof; its record is then the proof.
      if ((!discarded &&
           !proven(target, restore_u64(record, "size"), record.at("sha256").as_string())) ||
          restore_u64(record, "size") != size || record.at("sha256").as_string_view() != sha256) {
        throw IntegrityError("completed MLX restore file changed after checkpoint");
      }
      continue;
    }
    // A kept tree needs room for what remains, for example 10 GB in total less 4 GB processed
    // gives 6 GB. A verifying run needs room for this one file.
    reserve_restore_space(workspace, options.discard_verified_files ? size : total - processed,
                          options.budget_bytes, options.available_bytes);
    // Null means that no file is in progress, and a fresh cursor is stored before the first byte
    // is written. A cursor left by an earlier run must name this file.
    Json& current = journal.at("current");
    if (current.is_null()) {
      current = JsonObject{{"path", relative}, {"tensor_index", -1}, {"unit", 0}, {"bytes", 0}};
      write_restore_journal(workspace, journal);
    } else if (current.at("path").as_string_view() != relative) {
      throw IntegrityError("MLX restore journal skips an incomplete file");
    }
    FileContext context{reader,      parent_root,      parent_tensors, record_reader, child_bits,
                        parent_bits, group_size,       journal,        workspace,     processed,
                        total,       options.progress, options.cancel};
    // Two attempts at most: the first may continue from the cursor, the second starts at byte 0.
    for (int attempt = 0;; ++attempt) {
      Json& cursor = journal.at("current");
      base::UniqueFd fd;
      try {
        fd = open_partial_target(target, restore_u64(cursor, "bytes"));
      } catch (const IntegrityError& error) {
        // A target shorter than its journal (lost after a crash) is rebuilt from its start.
        if (attempt != 0 || std::string_view(error.what()) !=
                                "MLX cross-quant partial file is shorter than its journal") {
          // The one recoverable case is told apart by its message text, so that wording must stay
          // the same as where it is thrown, or the rebuild from the start is lost.
          throw;
        }
        cursor = JsonObject{{"path", relative}, {"tensor_index", -1}, {"unit", 0}, {"bytes", 0}};
        write_restore_journal(workspace, journal);
        continue;
      }
      write_file(file, cursor, context, fd.get());
      fd.close();
      // The file is read back from its beginning, so bytes written by an earlier run are proven
      // along with the new ones.
      if (proven(target, size, sha256)) break;
      if (attempt != 0) throw IntegrityError("restored MLX file is not exact: " + relative);
      // Bytes the journal vouched for were wrong: once more from the start, then give up.
      base::remove_file(target);
      // Assigning through the reference resets the journal's own entry, and it is stored before
      // the second attempt writes anything.
      cursor = JsonObject{{"path", relative}, {"tensor_index", -1}, {"unit", 0}, {"bytes", 0}};
      write_restore_journal(workspace, journal);
    }
    {
      base::UniqueFd fd = base::open_file(target, O_RDONLY);
      // The mask keeps the permission bits alone: 04755 becomes 0755. The mode comes after the
      // contents, since a read-only mode could block reopening the file for writing.
      base::set_permissions_fd(fd.get(), static_cast<unsigned>(restore_u64(file, "mode")) & 0777);
    }
    if (options.discard_verified_files) {
      // Measured just before the deletion, when this file still takes its full space.
      const std::uint64_t now = tree_bytes(workspace);
      if (now > restore_u64(journal, "high_water_bytes")) journal.at("high_water_bytes") = now;
      base::remove_file(target);
    }
    Json record = JsonObject{{"path", relative}, {"size", size}, {"sha256", sha256}};
    journal.at("completed_files").as_array().push_back(record);
    // Recorded in memory too, so a path that the contract lists twice meets the completed-file
    // check and is not built again.
    completed[relative] = std::move(record);
    processed += size;
    // Clearing the cursor and adding the completed record go out in the same journal write, so a
    // resumed run does not find the file both finished and in progress.
    journal.at("current") = nullptr;
    write_restore_journal(workspace, journal, true);
  }
  record_reader.close();

  // The tree proven is the tree made: the contracts must describe exactly the source listing
  // (the same files with the same sizes, digests and modes, whatever their order).
  const auto by_path = [](const Json& files) {
    std::map<std::string, Json> out;
    for (const Json& file : files.as_array()) {
      out[file.at("path").as_string()] = JsonObject{
          {"size", file.at("size")}, {"mode", file.at("mode")}, {"sha256", file.at("sha256")}};
    }
    return out;
  };
  // The maps fold repeated paths into one entry, so the counts are compared as well: a list with
  // the same file twice would otherwise equal a list that has it once.
  const bool same_files =
      by_path(child.at("files")) == by_path(child_source.at("files")) &&
      child.at("files").as_array().size() == child_source.at("files").as_array().size();
  // Computed from the manifest's listing, not from the disk. The files were proven one by one, and
  // a verifying run has no tree left to hash.
  const std::string tree =
      mlx_runtime::tree_sha256(child_source.at("directories"), child_source.at("files"));
  if (!same_files || tree != child_source.at("tree_sha256").as_string_view()) {
    throw IntegrityError("restored MLX child directory is not byte-exact");
  }

  // Folder modes deepest first, once nothing more is written into them.
  const JsonArray& directories = child_source.at("directories").as_array();
  // Going backwards handles a/b before a, provided the listing names parents before their
  // children. A parent that lost its search permission first would cut off the folders below it.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    base::set_directory_permissions(member_path(partial, it->at("path").as_string_view()),
                                    static_cast<unsigned>(restore_u64(*it, "mode")) & 0777);
  }
  if (!options.discard_verified_files) {
    // Unlike the digest above, this one is taken from the folder on disk, after the modes are set.
    const Json made_tree = mlx_runtime::directory_manifest(partial);
    if (made_tree.at("tree_sha256").as_string_view() !=
        child_source.at("tree_sha256").as_string_view()) {
      throw IntegrityError("restored MLX child directory is not byte-exact");
    }
  }
  journal.at("state") = "ready-to-commit";
  write_restore_journal(workspace, journal, true);
  const std::uint64_t high_water = restore_u64(journal, "high_water_bytes");
  // What served the rebuild, as it stands at its end; taken before the commit, so that a choice
  // that fails leaves the journal to resume rather than a published tree.
  const std::string accelerator = mlx_accelerator::accelerator_name();
  const std::optional<mlx_accelerator::AcceleratorTelemetry> telemetry =
      mlx_accelerator::accelerator_telemetry();

  if (options.discard_verified_files) {
    try {
      base::remove_tree(workspace);
    } catch (...) {
      // Scratch only: what is left holds nothing of value.
    }
  } else {
    // Checked because a rename can silently replace an existing empty folder. The exception leaves
    // the workspace and its journal in place.
    if (base::lstat_path(destination)) {
      throw errors::VelloxError("MLX cross-quant destination already exists");
    }
    base::rename_path(partial, destination);
    // Synced after the rename; the parent folder follows, because it holds the new name itself.
    sync_tree(destination);
    base::sync_directory(destination.parent_path());
    try {
      base::remove_tree(workspace);
    } catch (...) {
      // The tree is in place; a leftover work folder is only space.
    }
  }
  // The written_bytes field is the child's full logical size, even if earlier runs wrote part of
  // it or the files were discarded.
  return JsonObject{{"archive", archive_path.string()},
                    {"destination", destination.string()},
                    {"label", label},
                    {"member", "child"},
                    {"written_bytes", total},
                    {"tree_sha256", tree},
                    {"exact", true},
                    {"resumed", resumed},
                    {"required_peak_bytes", required_peak},
                    {"high_water_temporary_bytes", high_water},
                    {"reconstruction_accelerator", accelerator},
                    {"reconstruction_telemetry", telemetry ? telemetry->to_json() : Json(nullptr)},
                    {"discarded_after_verification", options.discard_verified_files}};
}

}  // namespace vellox::mlx_cross_quant::detail
