// Offload to and restore from public, commit-pinned Hub revisions. A payload goes only after a
// fresh rebuild of its own source member was proven to hold the same stored bytes and metadata.
#include <fcntl.h>
#include <sys/stat.h>

#include <tuple>

#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "base/sha256.hpp"
#include "base/time.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::smart_offload_catalog {

using base::Json;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace {

// A private folder in the system's temporary directory, removed with what it holds.
class ScratchFolder {
 public:
  // The folder is made while the member is initialised, so a failure throws before an object
  // exists and the destructor then has nothing to remove.
  explicit ScratchFolder(std::string_view name)
      : path_(base::create_temp_directory(fs::temp_directory_path(), name, "")) {}
  // Two copies would each remove the same tree. Declaring these also suppresses the implicit
  // moves, so the folder lives and dies with the scope that made it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  // That is why a failed removal is swallowed.
  ~ScratchFolder() {
    try {
      base::remove_tree(path_);
    } catch (...) {
      // A leftover in the temporary directory holds no catalog state.
    }
  }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

// Judges the path itself without following links: a missing path, a directory and a symlink to a
// regular file all give false.
bool is_plain_file(const fs::path& path) {
  const auto entry = base::lstat_path(path);
  return entry && !entry->is_symlink() && entry->is_regular();
}

// The rebuild at `path` for `record`, verified whole: its manifest when it carries the record's
// provenance and content.
Json proven_rebuild(const fs::path& path, const Json& record, std::string_view missing,
                    std::string_view provenance_message, std::string_view content_message,
                    const std::function<void(const base::ZipReader&, const Json&)>& examine) {
  // The provider's call reports nothing back to its callers here, so a plain file at the agreed
  // path is the only sign that it delivered.
  if (!is_plain_file(path)) throw VelloxError(std::string(missing));
  runtime_restore::verify_archive(path);
  const base::ZipReader archive(path);
  // The find() results below are dereferenced unchecked, so the manifest must hold kind, profile,
  // chunk_size and entries. The archive is verified before it is read for them.
  Json manifest = format::read_manifest(archive);
  // The callback runs before provenance and content are compared, so whatever it gathers counts
  // only once this function has returned.
  if (examine) examine(archive, manifest);
  // A record without provenance fails just like a rebuild without the extension, so two absent
  // values never pass as equal.
  const std::optional<Json> expected = detail::huggingface_recovery_provenance(record);
  const Json* extension = manifest.find("huggingface");
  if (!expected || extension == nullptr || *extension != *expected) {
    throw IntegrityError(std::string(provenance_message));
  }
  // Only these four members are compared. The chunk table is left out, so a rebuild that stores
  // the same entries under other chunk encodings passes here, and each caller has to deal with the
  // chunks itself.
  const Json content(JsonObject{{"kind", *manifest.find("kind")},
                                {"profile", *manifest.find("profile")},
                                {"chunk_size", *manifest.find("chunk_size")},
                                {"entries", *manifest.find("entries")}});
  if (content != *record.find("content")) throw IntegrityError(std::string(content_message));
  return manifest;
}

using Fingerprint =
    std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::string>;

// Pairs a status the caller took earlier with a hash read now. Two prints are equal only if
// device, inode, size, modification time and bytes all agree, so a payload swapped for another
// file with identical bytes is still noticed when its inode or time differs. The hash is element
// 4, which the offload reads by that index.
Fingerprint fingerprint(const base::FileStatus& status, const fs::path& path) {
  return {status.device, status.inode, status.size, status.modification_ns,
          detail::file_sha256(path)};
}

// Needs metadata with an integer stored_size, as neither the lookup nor the conversion is checked.
std::int64_t stored_size(const Json& metadata) { return *metadata.find("stored_size")->to_int64(); }

}  // namespace

namespace detail {

std::string file_sha256(const fs::path& path) { return base::sha256_file_hex(path, 1 << 20); }

// Rebuilds each record and maps each local digest to the ids of the records whose rebuild held
// exactly its stored bytes and metadata. If records A and B both carry chunk d, the result is d ->
// {A, B}. A digest that no rebuild carries is simply absent, which the caller must treat as
// unproven. One differing chunk throws for the whole call, even if another record's rebuild would
// match.
std::map<std::string, std::set<std::string>> huggingface_recovery_preflight(
    const std::vector<Json>& records, const ArchiveProvider& provider,
    const std::map<std::string, LocalObject>& local_objects) {
  std::map<std::string, std::set<std::string>> matched;
  if (records.empty()) return matched;
  // The archives stay here until the function returns, so the temporary directory needs room for
  // the rebuilds of all records together.
  const ScratchFolder folder("vellox-hf-preflight");
  for (const Json& record : records) {
    const std::string& id = record.find("id")->as_string();
    const fs::path path = folder.path() / (id + ".vellox");
    provider(record, path);
    std::vector<std::string> found;
    proven_rebuild(path, record, "Hugging Face recovery preflight did not produce an archive",
                   "Hugging Face recovery preflight resolved different provenance",
                   "Hugging Face recovery preflight resolved different content",
                   [&](const base::ZipReader& archive, const Json& manifest) {
                     for (const auto& chunk : manifest.find("chunks")->as_object()) {
                       const auto local = local_objects.find(std::string(chunk.key));
                       // Chunks without a local payload have nothing to be compared with and
                       // nothing to lose, so they are passed over.
                       if (local == local_objects.end()) continue;
                       const base::ZipEntry* entry =
                           archive.find(std::string(format::CHUNK_PREFIX) + std::string(chunk.key));
                       base::Sha256 hash;
                       if (entry != nullptr) {
                         archive.read_stream(
                             *entry, [&](base::ByteView piece) { hash.update(piece); }, 1 << 20);
                       }
                       // The order matters: a missing entry short-circuits before the hash, which
                       // would otherwise be that of no input. Metadata must be equal too, so a
                       // rebuild with the same content under another encoding is refused here,
                       // although a restore would accept it.
                       if (entry == nullptr || chunk.value != local->second.metadata ||
                           hash.finish_hex() != local->second.payload_sha256) {
                         throw IntegrityError("local object differs from verified recovery bytes");
                       }
                       found.push_back(local->first);
                     }
                   });
    // Merged only now that provenance and content have also matched. The digests are moved because
    // the vector ends with this iteration.
    for (std::string& digest : found) matched[std::move(digest)].insert(id);
  }
  return matched;
}

}  // namespace detail

// Drops local payloads that the Hub can give back. A real run proves all the candidates first and
// removes the first payload only after that, so a failed proof leaves the payloads in place. A dry
// run takes the same selection but only counts.
Json catalog_huggingface_offload(const fs::path& catalog, std::string_view selector,
                                 const HuggingfaceOffloadOptions& options) {
  const fs::path root = catalog::catalog_root(catalog);
  // Taken before the records are read and held until return, so selection, proof and removal work
  // under one lock.
  const catalog::detail::RefLock lock(root);
  const catalog::Records records = catalog::detail::records(root);
  const Json& target = catalog::detail::resolve_selector(root, records, selector);
  const detail::CandidateSelection selection =
      detail::select_candidates(root, records, target, detail::RecoverySource::huggingface);
  std::vector<Json> recoveries;  // family order
  for (const Json& record : selection.selected) {
    // Records without Hub provenance cannot be rebuilt. In a real run, a local object whose source
    // is one of them fails the check after the preflight.
    if (detail::huggingface_recovery_provenance(record)) recoveries.push_back(record);
  }
  const auto object_path = [&](const std::string& digest) {
    return catalog::detail::object_dir(root, digest) / "payload";
  };

  // A real run checks the local content regardless of verify_content; that option matters only for
  // a dry run.
  if (options.verify_content || !options.dry_run) {
    std::vector<std::string> ids;
    for (const Json& record : recoveries) ids.push_back(record.find("id")->as_string());
    // Sorting a separate list of ids fixes the order of verification and leaves the recoveries in
    // family order.
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
      const auto& objects = selection.record_objects.at(id);
      // Only records whose payloads are all present can be verified whole. With three objects, one
      // of them already offloaded, the record is skipped; a record with no objects passes all_of
      // and is verified.
      if (std::all_of(objects.begin(), objects.end(), [&](const std::string& digest) {
            return is_plain_file(object_path(digest));
          })) {
        catalog::catalog_verify(root, id);
      }
    }
  }

  std::map<std::string, Fingerprint> local_fingerprints;
  std::map<std::string, detail::LocalObject> local_objects;
  if (!options.dry_run) {
    for (const std::string& digest : selection.candidates) {
      const Json metadata = catalog::detail::object_metadata(root, digest);
      const fs::path payload = object_path(digest);
      const auto status = base::lstat_path(payload);
      // A payload that is already gone needs no proof now. The removal loop below reads its
      // receipt instead.
      if (!status) continue;
      if (status->is_symlink() || !status->is_regular()) {
        throw IntegrityError("catalog object " + digest + " payload is unsafe");
      }
      // The size is compared before the file is hashed, so a truncated payload is refused without
      // being read.
      if (static_cast<std::int64_t>(status->size) != stored_size(metadata)) {
        throw IntegrityError("catalog object " + digest + " changed before offload");
      }
      Fingerprint print = fingerprint(*status, payload);
      // The hash is copied out before the next line moves the print away; swapping the two lines
      // would store an emptied string as the expected hash.
      local_objects.emplace(digest, detail::LocalObject{metadata, std::get<4>(print)});
      local_fingerprints.emplace(digest, std::move(print));
    }
    // Needed in every real run, even if no payload is left: the preflight rebuilds all the
    // recoveries, whatever local_objects holds.
    if (!options.archive_provider) {
      throw VelloxError("Hugging Face recovery provider is unavailable");
    }
    const auto matched =
        detail::huggingface_recovery_preflight(recoveries, options.archive_provider, local_objects);
    // Only the member a receipt names brings the payload back, so its own rebuild must hold it.
    for (const auto& [digest, object] : local_objects) {
      const auto found = matched.find(digest);
      // With d -> {A, B}, a source of A or B passes, while a source of C is refused although the
      // bytes were reproduced elsewhere.
      if (found == matched.end() || !found->second.contains(selection.source_of.at(digest))) {
        throw IntegrityError("catalog object " + digest +
                             " is not reproduced by its recovery archive");
      }
    }
  }

  // Taken once, so that all receipts written by this run carry the same time, cut to whole
  // microseconds when the clock supplies it.
  const std::string offloaded_at = base::utc_timestamp(
      options.now
          ? *options.now
          : std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  std::int64_t removable = 0, removed = 0, removed_objects = 0, already = 0;
  for (const std::string& digest : selection.candidates) {
    const Json metadata = catalog::detail::object_metadata(root, digest);
    const fs::path directory = catalog::detail::object_dir(root, digest);
    const fs::path payload = directory / "payload";
    const fs::path receipt_path = catalog_offload_receipt_path(root, digest);
    if (!options.dry_run) {
      // Receipts are written under the lock only: a temporary of one is a dead writer's.
      for (const std::string& name : base::list_directory(directory)) {
        if (catalog::detail::is_write_temporary(name, "offload.json")) {
          base::remove_file(directory / name);
        }
      }
    }
    const auto status = base::lstat_path(payload);
    if (!status) {
      // The receipt's contents are not needed. The object counts as already offloaded only if this
      // read returns; if it throws, the run stops.
      read_catalog_offload_receipt(root, digest, metadata);
      ++already;
      continue;
    }
    if (status->is_symlink() || !status->is_regular()) {
      throw IntegrityError("catalog object " + digest + " payload is unsafe");
    }
    // Counted in dry and real runs alike, while the removed totals grow only after a payload is
    // unlinked. With five candidates, two already gone and three of 100 bytes, a dry run reports
    // 300 removable and 0 removed bytes.
    removable += stored_size(metadata);
    if (options.dry_run) continue;
    const auto expected = local_fingerprints.find(digest);
    // The rebuilds may have taken long, so the payload is hashed again just before it goes. One
    // that appeared after the first scan has no print and is refused as well.
    if (expected == local_fingerprints.end() || fingerprint(*status, payload) != expected->second) {
      throw IntegrityError("catalog object " + digest + " changed during recovery preflight");
    }
    const std::string& source_artifact = selection.source_of.at(digest);
    // A receipt beside a payload is what a run stopped between the two steps leaves behind. It is
    // kept with its first timestamp if it names the same source, and refused if it names another,
    // since only the source chosen now was checked for this object.
    if (base::lstat_path(receipt_path)) {
      const Json existing = read_catalog_offload_receipt(root, digest, metadata);
      if (*existing.find("source_artifact_id") != Json(source_artifact)) {
        throw IntegrityError("catalog object " + digest + " offload intent conflicts");
      }
    } else {
      const Json receipt(JsonObject{{"format", Json(std::string(OFFLOAD_RECEIPT_FORMAT))},
                                    {"version", Json(OFFLOAD_RECEIPT_VERSION)},
                                    {"source", Json(std::string(OFFLOAD_SOURCE))},
                                    {"digest", Json(digest)},
                                    {"source_artifact_id", Json(source_artifact)},
                                    {"stored_size", *metadata.find("stored_size")},
                                    {"offloaded_at", Json(offloaded_at)}});
      // The receipt and its directory entry must be in place before the payload goes. In the
      // reverse order, a stop in between would leave an object with neither its bytes nor a note
      // of where to find them.
      catalog::detail::write_file(receipt_path, format::canonical_json(receipt));
      catalog::detail::fsync_directory(directory);
    }
    // A last look at presence and size only; the bytes were hashed a few steps above.
    const auto again = base::lstat_path(payload);
    if (!again || static_cast<std::int64_t>(again->size) != stored_size(metadata)) {
      throw IntegrityError("catalog object " + digest + " changed before offload");
    }
    base::remove_file(payload);
    // Syncs the removal before it is counted and before the next object is touched.
    catalog::detail::fsync_directory(directory);
    removed += stored_size(metadata);
    ++removed_objects;
  }
  return Json(
      JsonObject{{"format", Json("vellox-huggingface-offload-result")},
                 {"version", Json(1)},
                 {"artifact_id", *target.find("id")},
                 {"dry_run", Json(options.dry_run)},
                 {"eligible_objects", Json(static_cast<std::int64_t>(selection.candidates.size()))},
                 {"already_offloaded_objects", Json(already)},
                 {"removable_bytes", Json(removable)},
                 {"removed_objects", Json(removed_objects)},
                 {"removed_bytes", Json(removed)},
                 {"local_intact_on_failure", Json(true)}});
}

namespace {

constexpr unsigned OBJECT_FILE_MODE = 0666;  // as the catalog publishes its objects

// Brings back an object whose rebuilt chunk holds the same content under another encoding: the
// new metadata and payload are staged beside the object and swapped in with its folder in one
// rename, so the object always has either its old metadata and receipt or the new pair.
void restore_reencoded_object(const fs::path& root, const std::string& digest, const Json& metadata,
                              const catalog::PayloadReader& source,
                              const std::function<void(const fs::path&)>& check) {
  const std::string prefix = "catalog object " + digest;
  // A delta can be decoded only with its base, so the catalog must know that object. Just the
  // base's folder is looked for, not its payload.
  if (base::text_member_or(metadata, "codec") == "delta" &&
      !base::lstat_path(
          catalog::detail::object_dir(root, base::text_member_or(metadata, "base")))) {
    throw IntegrityError(prefix + " recovery encoding needs a base the catalog does not hold");
  }
  const fs::path directory = catalog::detail::object_dir(root, digest);
  const fs::path parent = directory.parent_path();
  // Made in the object's own parent directory, because a rename cannot cross file systems.
  const fs::path staging = base::create_temp_directory(parent, digest, "");
  try {
    const std::string text = format::canonical_json(metadata);
    base::UniqueFd meta =
        base::open_file(staging / "metadata.json", O_WRONLY | O_CREAT | O_EXCL, OBJECT_FILE_MODE);
    base::write_all(meta.get(), base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size()));
    // Both files are synced before the swap, so a crash after it cannot leave the object's name on
    // files whose data never reached the disk.
    base::sync_fd(meta.get());
    meta.close();
    base::UniqueFd payload =
        base::open_file(staging / "payload", O_WRONLY | O_CREAT | O_EXCL, OBJECT_FILE_MODE);
    std::int64_t copied = 0;
    source([&](base::ByteView piece) {
      base::write_all(payload.get(), piece);
      copied += static_cast<std::int64_t>(piece.size());
    });
    base::sync_fd(payload.get());
    payload.close();
    // Compared with the new metadata's size, since the old encoding may have had another length.
    if (copied != stored_size(metadata)) {
      throw IntegrityError("archive payload for chunk " + digest + " changed during restore");
    }
    // Runs on the staged copy after it is closed, so a payload that fails never appears under the
    // object's name.
    check(staging / "payload");
    catalog::detail::fsync_directory(staging);
    // A payload that came back meanwhile would move to the staging name in the swap and be deleted
    // with it.
    if (base::lstat_path(directory / "payload")) {
      throw IntegrityError(prefix + " changed during restore");
    }
    // The swap leaves the old folder under the staging name. Before it, the handler below discards
    // the new files; after it, for instance when the sync of the parent fails, the handler
    // discards the old folder and the new pair stays.
    if (!base::exchange_paths(staging, directory)) {
      throw VelloxError(prefix + " cannot take its recovery encoding on this file system");
    }
    catalog::detail::fsync_directory(parent);
  } catch (...) {
    try {
      base::remove_tree(staging);
    } catch (...) {
      // Listings skip staging folders; the first failure is the one to report.
    }
    throw;
  }
  // The old metadata and the receipt, now under the staging name.
  base::remove_tree(staging);
  catalog::detail::fsync_directory(parent);
}

}  // namespace

// Brings back the payloads of the target's whole family, not only the target's own. A first pass
// without the lock notes what is gone and which sources are needed; each later change is made
// under the lock, after the object's state has been read again.
Json catalog_huggingface_restore(const fs::path& catalog, std::string_view selector,
                                 const ArchiveProvider& archive_provider, bool verify_family) {
  const fs::path root = catalog::catalog_root(catalog);
  const catalog::Records records = catalog::detail::records(root);
  const Json& target = catalog::detail::resolve_selector(root, records, selector);
  const std::vector<Json> family = detail::family_records(records, target.find("id")->as_string());
  std::set<std::string> objects;
  for (const Json& record : family) {
    // Family members may share objects; the set keeps each digest once, so none is counted twice.
    const auto closure = detail::record_object_closure(root, record);
    objects.insert(closure.begin(), closure.end());
  }
  std::set<std::string> sources;
  std::set<std::string> offloaded;  // objects whose receipt names the Hub
  std::set<std::string> finished;   // payloads back (or never gone) beside a receipt
  std::int64_t restored_bytes = 0;
  for (const std::string& digest : objects) {
    const Json metadata = catalog::detail::object_metadata(root, digest);
    if (fs::exists(fs::status(catalog::detail::object_dir(root, digest) / "payload"))) {
      if (base::lstat_path(catalog_offload_receipt_path(root, digest))) finished.insert(digest);
      continue;
    }
    const Json receipt = read_catalog_offload_receipt(root, digest, metadata);
    // Payloads offloaded to some other place are neither counted nor fetched here.
    if (receipt.find("source")->as_string() != OFFLOAD_SOURCE) continue;
    sources.insert(receipt.find("source_artifact_id")->as_string());
    offloaded.insert(digest);
    restored_bytes += stored_size(metadata);
  }
  const auto result = [&](bool verified) {
    return Json(JsonObject{{"format", Json("vellox-huggingface-restore-result")},
                           {"version", Json(1)},
                           {"artifact_id", *target.find("id")},
                           {"restored_objects", Json(static_cast<std::int64_t>(offloaded.size()))},
                           {"restored_bytes", Json(restored_bytes)},
                           {"verified", Json(verified)}});
  };
  // A write-back stopped between its rename and the receipt's removal, or an offload stopped
  // between its receipt and the payload's removal: the payload is there, so the Hub receipt goes.
  if (!finished.empty()) {
    // Held for this block only, so it is free again before any archive is fetched. The first pass
    // ran without it, hence the second look at payload and receipt.
    const catalog::detail::RefLock lock(root);
    for (const std::string& digest : finished) {
      const fs::path directory = catalog::detail::object_dir(root, digest);
      if (!is_plain_file(directory / "payload")) continue;
      const Json metadata = catalog::detail::object_metadata(root, digest);
      const Json receipt = read_catalog_offload_receipt(root, digest, metadata);
      if (receipt.find("source")->as_string() != OFFLOAD_SOURCE) continue;
      base::remove_file(catalog_offload_receipt_path(root, digest));
      catalog::detail::fsync_directory(directory);
    }
  }
  // Comes before the provider check, so a catalog with nothing to fetch from the Hub needs no
  // provider.
  if (sources.empty()) return result(true);
  if (!archive_provider) throw VelloxError("Hugging Face recovery provider is unavailable");

  const ScratchFolder folder("vellox-hf-restore");
  for (const Json& source : family) {
    const std::string& id = source.find("id")->as_string();
    // Each needed source is fetched once, however many objects name it.
    if (!sources.contains(id)) continue;
    if (!detail::huggingface_recovery_provenance(source)) {
      throw IntegrityError("Hugging Face recovery artifact is unavailable");
    }
    const fs::path path = folder.path() / (id + ".vellox");
    // Fetching and proving run before the lock is taken, so other users of the catalog do not wait
    // for them.
    archive_provider(source, path);
    // No callback is passed: differing chunk encodings are allowed here and are settled chunk by
    // chunk below.
    const Json manifest =
        proven_rebuild(path, source, "Hugging Face recovery did not produce an archive",
                       "Hugging Face recovery resolved different content",
                       "Hugging Face recovery resolved different content", {});
    // The proof closed its own reader on return, so the archive is opened again for the payloads.
    const base::ZipReader archive(path);
    const Json& chunks = *manifest.find("chunks");
    // Shared by the checks of all chunks of this archive and started afresh for the next one.
    runtime_restore::RuntimeChunkCache bases;
    // Under the lock, so that no offload or other restore changes these objects meanwhile. Only
    // payloads whose receipt names the Hub come back here; the others keep their receipts for
    // their own restores.
    const catalog::detail::RefLock lock(root);
    for (const auto& chunk : chunks.as_object()) {
      const std::string digest(chunk.key);
      // An object is taken from the first fetched archive that carries it, even if its receipt
      // names a later one. If A and B are both fetched and both hold d, A's pass restores it and
      // B's pass finds the payload there and moves on.
      if (!offloaded.contains(digest)) continue;
      const Json metadata = catalog::detail::object_metadata(root, digest);
      if (fs::exists(fs::status(catalog::detail::object_dir(root, digest) / "payload"))) continue;
      const Json receipt = read_catalog_offload_receipt(root, digest, metadata);
      if (receipt.find("source")->as_string() != OFFLOAD_SOURCE) continue;
      const auto reader = [&](const catalog::PayloadSink& sink) {
        const base::ZipEntry* entry = archive.find(std::string(format::CHUNK_PREFIX) + digest);
        if (entry == nullptr) {
          // The manifest lists this chunk, so a missing entry means that the archive no longer
          // matches what was proven.
          throw IntegrityError("archive payload for chunk " + digest + " changed during restore");
        }
        archive.read_stream(*entry, sink, 1 << 20);
      };
      const auto check = [&](const fs::path& copied) {
        catalog::detail::check_copied_chunk(copied, digest, chunk.value, archive, chunks, bases,
                                            "restore");
      };
      // The way back must not depend on the rebuild repeating today's encodings: what counts is
      // that the chunk decodes to the object's content.
      if (metadata != chunk.value) {
        restore_reencoded_object(root, digest, chunk.value, reader, check);
      } else {
        catalog::detail::restore_object_payload(root, digest, chunk.value, reader, check);
      }
    }
  }
  // Runs after the last source's lock has been released and covers every family member. A failure
  // throws, though the payloads already restored stay.
  if (verify_family) {
    for (const Json& member : family) catalog::catalog_verify(root, member.find("id")->as_string());
  }
  return result(verify_family);
}

}  // namespace vellox::smart_offload_catalog
