// The public reading operations: inspect, verify, stream one member, restore one member into a
// file and a bundle member into a folder, each published by one rename after an fsync.
#include <fcntl.h>

#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <thread>

#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/internal.hpp"

namespace vellox::gguf_family {

using base::Json;
using detail::field;
using errors::VelloxError;
using Clock = std::chrono::steady_clock;

namespace {

// The explicit cast picks one Json constructor whichever integer type std::uint64_t is on the
// platform.
Json u64(std::uint64_t value) { return Json(static_cast<unsigned long long>(value)); }

// Measured on the steady clock, so a change of the system time during a long restore does not
// distort the result.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A missing or non-string source simply does not match; it is not an error here.
bool is_source(const Json& component, std::string_view source) {
  const Json* value = field(component, "source");
  return value != nullptr && value->is_string() && value->as_string_view() == source;
}

bool is_predicted(const Json& component) {
  const Json* value = field(component, "transform");
  return value != nullptr && value->is_string() && value->as_string_view() == PREDICTOR;
}

// An entry without a kind counts as GGUF, while one whose kind is present but not a string does
// not.
bool is_gguf_entry(const Json& file) {
  const Json* kind = field(file, "kind");
  return kind == nullptr || (kind->is_string() && kind->as_string_view() == "gguf");
}

// Predicted tensors are recognised by their transform, the other two groups by their source. The
// tests are independent, so a component may add to none of the counts and the three need not sum
// to the number of components.
void add_component_counts(base::JsonObject& summary, const std::vector<const Json*>& components) {
  std::uint64_t predicted = 0;
  std::uint64_t exact_reuse = 0;
  std::uint64_t fallback = 0;
  for (const Json* component : components) {
    if (is_predicted(*component)) ++predicted;
    if (is_source(*component, "exact-reuse")) ++exact_reuse;
    if (is_source(*component, "fallback")) ++fallback;
  }
  summary.insert_or_assign("predicted_tensors", u64(predicted));
  summary.insert_or_assign("exact_reuse_tensors", u64(exact_reuse));
  summary.insert_or_assign("fallback_tensors", u64(fallback));
}

// Removes a path on the way out unless released.
struct RemoveOnExit {
  std::filesystem::path path;
  // Selects removal of a whole folder with its contents instead of a single file.
  bool tree = false;
  // Cleared once the path has been renamed to its final name, when there is nothing left here to
  // clean up.
  bool armed = true;
  ~RemoveOnExit() {
    if (!armed) return;
    // A destructor that throws while another exception unwinds the stack would end the process, so
    // failures stay inside.
    try {
      if (tree) {
        base::remove_tree(path);
      } else {
        base::remove_file(path);
      }
    } catch (...) {
      // The failure that brought us here is the one to report.
    }
  }
};

// Writes to an open file descriptor.
ByteSink fd_sink(int fd) {
  // Captures the descriptor number only, not its ownership; the descriptor must stay open for as
  // long as the sink is used.
  return [fd](base::ByteView block) { base::write_all(fd, block); };
}

}  // namespace

// Describes the archive from its manifest and entry list alone. No object is inflated, so hashes
// and sizes are reported as declared, not as recomputed.
Json inspect_gguf_family(const std::filesystem::path& path) {
  const std::filesystem::path archive_path = detail::resolve_path(path);
  const Json manifest =
      errors::translate_errors("cannot inspect GGUF family: " + archive_path.string(), [&] {
        // The reader lives only inside this call; the manifest is returned by value and used after
        // the archive is closed.
        const base::ZipReader archive(archive_path);
        return read_family_manifest(archive);
      });
  base::JsonObject document;
  document.insert_or_assign("archive", Json(archive_path.string()));
  document.insert_or_assign("format", manifest.at("format"));
  document.insert_or_assign("version", manifest.at("version"));
  document.insert_or_assign("parent", manifest.at("parent"));
  // Lifts each total to the top level of the document. Because of insert_or_assign, a total with
  // the same key as an earlier field replaces it.
  for (const base::JsonMember& total : manifest.at("totals").as_object()) {
    document.insert_or_assign(total.key, total.value);
  }
  base::JsonArray members;
  // In this version a member is itself one file, with its filename, hash and components on the
  // member. Otherwise these sit on the entries of its files list.
  const bool plain = manifest.at("version").to_int64() == FORMAT_VERSION;
  for (const Json& member : manifest.at("members").as_array()) {
    base::JsonObject summary;
    summary.insert_or_assign("label", member.at("label"));
    // Pointers into the manifest, which stays unchanged and alive until the summary is built.
    std::vector<const Json*> components;
    if (plain) {
      summary.insert_or_assign("filename", member.at("filename"));
      summary.insert_or_assign("size", member.at("size"));
      summary.insert_or_assign("sha256", member.at("sha256"));
      summary.insert_or_assign("tensors", member.at("index").at("tensor_count"));
      for (const Json& component : member.at("components").as_array()) {
        components.push_back(&component);
      }
      add_component_counts(summary, components);
    } else {
      const base::JsonArray& files = member.at("files").as_array();
      std::uint64_t gguf_files = 0;
      std::uint64_t size = 0;
      std::uint64_t tensors = 0;
      base::JsonArray filenames;
      base::JsonArray details;
      for (const Json& file : files) {
        const bool gguf = is_gguf_entry(file);
        // Only GGUF entries have their tensor index read; an auxiliary file counts as 0 tensors.
        const std::uint64_t file_tensors =
            gguf ? *file.at("index").at("tensor_count").to_uint64() : 0;
        if (gguf) ++gguf_files;
        size += *file.at("size").to_uint64();
        tensors += file_tensors;
        filenames.push_back(file.at("filename"));
        // Gathers the components of all files, so the tensor counts below describe the bundle as a
        // whole and not one file.
        for (const Json& component : file.at("components").as_array()) {
          components.push_back(&component);
        }
        base::JsonObject detail;
        detail.insert_or_assign("kind", file.at("kind"));
        detail.insert_or_assign("filename", file.at("filename"));
        detail.insert_or_assign("size", file.at("size"));
        detail.insert_or_assign("sha256", file.at("sha256"));
        detail.insert_or_assign("tensors", u64(file_tensors));
        details.emplace_back(std::move(detail));
      }
      summary.insert_or_assign("bundle_sha256", member.at("bundle_sha256"));
      summary.insert_or_assign("files", u64(files.size()));
      summary.insert_or_assign("gguf_files", u64(gguf_files));
      // Whatever is not GGUF is auxiliary: 5 files with 3 GGUF entries leave 2.
      summary.insert_or_assign("auxiliary_files", u64(files.size() - gguf_files));
      summary.insert_or_assign("filenames", Json(std::move(filenames)));
      summary.insert_or_assign("size", u64(size));
      summary.insert_or_assign("tensors", u64(tensors));
      add_component_counts(summary, components);
      summary.insert_or_assign("file_details", Json(std::move(details)));
    }
    members.emplace_back(std::move(summary));
  }
  // Looked up after the manifest was read, so an archive that has vanished in between is reported
  // as ENOENT.
  const std::optional<base::FileStatus> status = base::lstat_path(archive_path);
  if (!status) base::throw_system_error(ENOENT, "cannot stat", archive_path);
  document.insert_or_assign("archive_bytes", u64(status->size));
  // The totals carry a "members" entry too, copied in above; this assignment replaces it with the
  // detailed list and so has to come after that loop.
  document.insert_or_assign("members", Json(std::move(members)));
  return Json(std::move(document));
}

// Rebuilds each file of each member without writing it anywhere. A mismatch leaves by exception,
// so a returned result means that all of them passed.
Json verify_gguf_family(const std::filesystem::path& path) {
  const std::filesystem::path archive_path = detail::resolve_path(path);
  const Clock::time_point start = Clock::now();
  std::uint64_t verified = 0;
  const Json manifest =
      errors::translate_errors("cannot verify GGUF family: " + archive_path.string(), [&] {
        const base::ZipReader archive(archive_path);
        Json read = read_family_manifest(archive);
        for (const Json& member : read.at("members").as_array()) {
          for (const Json* file : family_member_files(read, member)) {
            // The empty sink makes the restore hash and discard. Rebuilt bytes are added up, not
            // archive bytes: two files of 100 bytes that share one object count as 200, and the
            // object is read twice.
            verified +=
                restore_family_member_file(archive, read, *file, {},
                                           {.chunk_size = DEFAULT_IO_CHUNK,
                                            .logical_label = member.at("label").as_string()})
                    .first;
          }
        }
        return read;
      });
  const Json& totals = manifest.at("totals");
  base::JsonObject result;
  result.insert_or_assign("archive", Json(archive_path.string()));
  result.insert_or_assign("valid", Json(true));
  result.insert_or_assign("members", totals.at("members"));
  // Without a total for files, the number of members stands in for it.
  const Json* files = totals.find("files");
  result.insert_or_assign("files", files != nullptr ? *files : totals.at("members"));
  result.insert_or_assign("verified_bytes", u64(verified));
  result.insert_or_assign("verified_objects", totals.at("unique_objects"));
  result.insert_or_assign("seconds", Json(seconds_since(start)));
  return Json(std::move(result));
}

// Sends one GGUF file to the destination as it is rebuilt. The final hash is known only after the
// last block, so a consumer must not treat the bytes as verified before this returns. The cancel
// callback returns nothing and can stop the stream only by throwing.
Json stream_gguf_member(const std::filesystem::path& path, const std::string& label,
                        const ByteSink& destination, const std::function<void()>& cancel) {
  const std::filesystem::path archive_path = detail::resolve_path(path);
  const Clock::time_point start = Clock::now();
  std::pair<std::uint64_t, std::string> rebuilt;
  errors::translate_errors("cannot stream GGUF family member: " + archive_path.string(), [&] {
    const base::ZipReader archive(archive_path);
    if (cancel) cancel();
    const Json manifest = read_family_manifest(archive);
    const Json& member = find_family_member(manifest, label);
    const std::vector<const Json*> files = family_member_files(manifest, member);
    // The output is one unbroken byte stream, so a member with several files, or whose only file
    // is auxiliary, is refused before the first byte goes out.
    if (files.size() != 1 || !is_gguf_entry(*files.front())) {
      throw VelloxError("GGUF family member " + base::quoted(label) +
                        " is not one streamable GGUF file");
    }
    const ByteSink writer = [&](base::ByteView block) {
      // Polled before each block, so after a cancel request at most the block being rebuilt or
      // written is finished.
      if (cancel) cancel();
      destination(block);
    };
    rebuilt = restore_family_member_file(archive, manifest, *files.front(), writer,
                                         {.chunk_size = DEFAULT_IO_CHUNK, .logical_label = label});
    // Catches a request made during the last block or the final hash check, which no later block
    // would notice.
    if (cancel) cancel();
  });
  base::JsonObject result;
  result.insert_or_assign("archive", Json(archive_path.string()));
  result.insert_or_assign("label", Json(label));
  result.insert_or_assign("written_bytes", u64(rebuilt.first));
  result.insert_or_assign("sha256", Json(rebuilt.second));
  result.insert_or_assign("verified", Json(true));
  result.insert_or_assign("seconds", Json(seconds_since(start)));
  return Json(std::move(result));
}

// Writes into a temporary file beside the target and renames it only after the hash has been
// checked, so a failed restore leaves an existing target as it was.
Json restore_gguf_member(const std::filesystem::path& path, const std::string& label,
                         const std::filesystem::path& output, bool overwrite) {
  const std::filesystem::path archive_path = detail::resolve_path(path);
  const std::filesystem::path target = detail::resolve_path(output);
  base::make_directories(target.parent_path());
  // Checks the path entry itself through lstat, so a link that points nowhere also counts as
  // existing.
  if (!overwrite && base::lstat_path(target)) {
    throw VelloxError("GGUF restore target already exists: " + target.string());
  }
  // Created in the target's own folder because a rename is a single step only within one
  // filesystem.
  base::TempFile temporary =
      base::create_temp_file(target.parent_path(), target.filename().string(), ".materializing");
  const Clock::time_point start = Clock::now();
  // From here on, an exception on any path before the rename deletes the temporary file.
  RemoveOnExit guard{temporary.path};
  std::pair<std::uint64_t, std::string> rebuilt;
  errors::translate_errors("cannot restore GGUF family member: " + archive_path.string(), [&] {
    const base::ZipReader archive(archive_path);
    const Json manifest = read_family_manifest(archive);
    const Json& member = find_family_member(manifest, label);
    const std::vector<const Json*> files = family_member_files(manifest, member);
    // Unlike streaming, a single auxiliary file is accepted here; only the number of files
    // matters.
    if (files.size() != 1) {
      throw VelloxError("GGUF family member " + base::quoted(label) +
                        " contains multiple files; restore it as a bundle");
    }
    rebuilt =
        restore_family_member_file(archive, manifest, *files.front(), fd_sink(temporary.fd.get()),
                                   {.chunk_size = DEFAULT_IO_CHUNK, .logical_label = label});
    // The data must be on disk before the rename. Otherwise a crash could leave the final name
    // pointing at incomplete content.
    base::sync_fd(temporary.fd.get());
    temporary.fd.close();
  });
  base::rename_path(temporary.path, target);
  // Disarmed only after the rename has succeeded, so a failed rename still removes the temporary
  // file.
  guard.armed = false;
  // The new name is an entry in the folder, so the folder needs its own sync for the rename to
  // survive a crash.
  base::sync_directory(target.parent_path());
  base::JsonObject result;
  result.insert_or_assign("archive", Json(archive_path.string()));
  result.insert_or_assign("label", Json(label));
  result.insert_or_assign("output", Json(target.string()));
  result.insert_or_assign("written_bytes", u64(rebuilt.first));
  result.insert_or_assign("sha256", Json(rebuilt.second));
  result.insert_or_assign("verified", Json(true));
  result.insert_or_assign("seconds", Json(seconds_since(start)));
  return Json(std::move(result));
}

namespace {

// Rebuilds one file of a bundle into the work folder. It opens the archive for itself, so calls
// running on different threads share no reader; the manifest is shared but only read.
Json restore_bundle_file(const std::filesystem::path& archive_path, const Json& manifest,
                         const Json& file, const std::filesystem::path& destination_path,
                         const std::string& logical_label, std::uint64_t predictor_workers) {
  const Clock::time_point start = Clock::now();
  const base::ZipReader archive(archive_path);
  // O_EXCL refuses a name that already exists, so two entries cannot silently write to the same
  // file. The mode 0666 is still reduced by the process umask.
  base::UniqueFd destination = base::open_file(destination_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  const auto [written, digest] =
      restore_family_member_file(archive, manifest, file, fd_sink(destination.get()),
                                 {.chunk_size = DEFAULT_IO_CHUNK,
                                  .logical_label = logical_label,
                                  .predictor_workers = predictor_workers});
  // Synced file by file; the caller syncs the work folder, which covers the names but not the
  // contents.
  base::sync_fd(destination.get());
  destination.close();
  base::JsonObject result;
  // An entry without a kind is reported as "gguf", in line with is_gguf_entry; otherwise the
  // declared kind is copied.
  result.insert_or_assign("kind", is_gguf_entry(file) && field(file, "kind") == nullptr
                                      ? Json("gguf")
                                      : file.at("kind"));
  result.insert_or_assign("filename", file.at("filename"));
  result.insert_or_assign("written_bytes", u64(written));
  result.insert_or_assign("sha256", Json(digest));
  result.insert_or_assign("seconds", Json(seconds_since(start)));
  return Json(std::move(result));
}

// The target as it was checked: a folder, or nothing.
struct CheckedTarget {
  bool exists = false;
  // Meaningful only when exists is true; compared later with the folder that was actually moved
  // aside.
  base::FileIdentity identity;
};

}  // namespace

// Builds the whole bundle in a work folder, moves an existing target aside, renames the work
// folder into place and only then deletes the old one. Until that last rename, a failure leads
// back to the old folder.
Json restore_gguf_bundle(const std::filesystem::path& path, const std::string& label,
                         const std::filesystem::path& output_directory, bool overwrite) {
  const std::filesystem::path archive_path = detail::resolve_path(path);
  const std::filesystem::path target = detail::resolve_path(output_directory);
  const std::filesystem::path parent = target.parent_path();
  const std::string name = target.filename().string();
  base::make_directories(parent);
  const std::string unsafe = "GGUF bundle restore target is unsafe: " + target.string();
  CheckedTarget checked;
  if (const std::optional<base::FileStatus> status = base::lstat_path(target)) {
    // A link or a plain file under the target name is refused even with overwrite set; only a real
    // folder may be replaced.
    if (status->is_symlink() || !status->is_directory()) throw VelloxError(unsafe);
    checked = {true, status->identity()};
  }
  if (checked.exists && !overwrite) {
    throw VelloxError("GGUF bundle restore target already exists: " + target.string());
  }
  // Placed beside the target, so publishing is one rename within the same filesystem.
  const std::filesystem::path work = base::create_temp_directory(parent, name, ".materializing");
  const Clock::time_point start = Clock::now();
  RemoveOnExit work_guard{work, true};
  // Set only while the old folder sits under its backup name. Empty means that nothing was moved
  // or that the new folder is already published.
  std::optional<std::filesystem::path> backup;
  // Puts a backup back where the target name is free, on every way out that did not publish.
  struct Restorer {
    std::optional<std::filesystem::path>& backup;
    const std::filesystem::path& target;
    ~Restorer() {
      // This object is declared after work_guard and so destroyed before it: the old folder is put
      // back first, then the work folder is removed.
      if (!backup) return;
      try {
        if (base::lstat_path(*backup) && !base::lstat_path(target)) {
          base::rename_path(*backup, target);
        }
      } catch (...) {
        // Left under its backup name for the owner to find.
      }
    }
  } restorer{backup, target};

  // Keyed by filename, because files are rebuilt in a different order from the one in which they
  // are listed at the end.
  std::map<std::string, Json> results;
  Json manifest;
  // Points into the manifest above. Both are declared outside the lambda because the listing after
  // it still uses them.
  const Json* member = nullptr;
  errors::translate_errors("cannot restore GGUF family bundle: " + archive_path.string(), [&] {
    {
      const base::ZipReader archive(archive_path);
      manifest = read_family_manifest(archive);
    }
    member = &find_family_member(manifest, label);
    const std::vector<const Json*> files = family_member_files(manifest, *member);
    std::vector<const Json*> gguf_files;
    std::vector<const Json*> auxiliary_files;
    for (const Json* file : files)
      (is_gguf_entry(*file) ? gguf_files : auxiliary_files).push_back(file);
    const std::uint64_t total = predictor_restore_workers();
    // At most four GGUF files run at once, and no more than there are files or workers. Example: 6
    // files and 10 workers give batches of 4 and 2. With no GGUF file this is 0 and the loop is
    // skipped.
    const std::uint64_t at_once =
        std::min<std::uint64_t>({gguf_files.size(), total, std::uint64_t{4}});
    for (std::size_t first = 0; at_once > 0 && first < gguf_files.size(); first += at_once) {
      const std::size_t count = std::min<std::size_t>(at_once, gguf_files.size() - first);
      // Splits the workers over the files of this batch, with at least one each. With 10 workers,
      // a batch of 4 gets 2 per file and a final batch of 2 gets 5.
      const std::uint64_t share = std::max<std::uint64_t>(1, total / count);
      std::vector<std::future<Json>> batch;
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < count; ++i) {
        const Json* file = gguf_files[first + i];
        // The task stores an exception in its future; thrown straight out of a thread it would end
        // the process. The file pointer is copied because it changes with each turn, while the
        // references stay valid until the joins below.
        std::packaged_task<Json()> task([&, file] {
          return restore_bundle_file(archive_path, manifest, *file,
                                     work / file->at("filename").as_string(), label, share);
        });
        // The future has to be taken before the task is moved into its thread.
        batch.push_back(task.get_future());
        threads.emplace_back(std::move(task));
      }
      // All threads are joined before the first get(). A get() may rethrow, and destroying a
      // thread that is still joinable calls std::terminate.
      for (std::thread& thread : threads) thread.join();
      for (std::size_t i = 0; i < count; ++i) {
        // Results are collected in file order, so if several files fail, the first in that order
        // is the one reported.
        results[gguf_files[first + i]->at("filename").as_string()] = batch[i].get();
      }
    }
    // Auxiliary files follow one at a time, so each may use the full number of workers.
    for (const Json* file : auxiliary_files) {
      results[file->at("filename").as_string()] = restore_bundle_file(
          archive_path, manifest, *file, work / file->at("filename").as_string(), label, total);
    }
    // Makes the file names in the work folder durable before that folder is published.
    base::sync_directory(work);
  });

  base::JsonArray listed;
  std::uint64_t written = 0;
  // Walks the manifest's order again, so the listing does not depend on the batches or on the
  // split between GGUF and auxiliary files.
  for (const Json* file : family_member_files(manifest, *member)) {
    Json& result = results.at(file->at("filename").as_string());
    written += *result.at("written_bytes").to_uint64();
    listed.push_back(result);
  }

  // A folder cannot be renamed over a non-empty one, so whatever holds the target name is moved
  // aside first.
  if (checked.exists || base::lstat_path(target)) {
    // The nanosecond time keeps backup names of different runs apart. Example: a target called
    // model becomes .model.replaced- followed by that number, in the same parent folder.
    const std::filesystem::path backup_path =
        parent / ("." + name + ".replaced-" +
                  std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
    base::rename_path(target, backup_path);
    // Recorded only after the rename succeeded, so Restorer does not act on a folder that never
    // moved.
    backup = backup_path;
    // What moved must be the folder that was checked: a link or another entry swapped in between
    // goes back untouched and the restore is refused.
    const std::optional<base::FileStatus> moved = base::lstat_path(backup_path);
    // Tested after the move, when a swap under the target name no longer affects what is examined.
    // The identity is compared only if a folder was seen at the first check.
    if (!moved || moved->is_symlink() || !moved->is_directory() ||
        (checked.exists && moved->identity() != checked.identity)) {
      throw VelloxError(unsafe);
    }
  }
  // The publishing step. If it fails, Restorer returns the old folder to its name and work_guard
  // removes the new one.
  base::rename_path(work, target);
  work_guard.armed = false;
  // Synced before the backup is deleted, so a crash cannot lose the old folder while the new name
  // is not yet durable.
  base::sync_directory(parent);
  if (backup) {
    const std::filesystem::path old = *backup;
    // Cleared before the deletion: the new folder is in place, so an error while removing the old
    // one must not set off a move back. The path is copied first because reset() destroys it.
    backup.reset();
    base::remove_tree(old);
  }

  base::JsonObject result;
  result.insert_or_assign("archive", Json(archive_path.string()));
  result.insert_or_assign("label", Json(label));
  result.insert_or_assign("output_directory", Json(target.string()));
  result.insert_or_assign("files", Json(std::move(listed)));
  result.insert_or_assign("written_bytes", u64(written));
  result.insert_or_assign("verified", Json(true));
  result.insert_or_assign("seconds", Json(seconds_since(start)));
  return Json(std::move(result));
}

}  // namespace vellox::gguf_family
