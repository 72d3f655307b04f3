// Object folders, their metadata, publication, payload restore and the object listing.
#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"

namespace vellox::catalog::detail {

using base::Json;
using errors::FormatError;
using errors::IntegrityError;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_UNIT = 1048576;
// Files that publication writes take the process's default mode (the umask applies).
constexpr unsigned DEFAULT_FILE_MODE = 0666;

std::string object_message(std::string_view digest, std::string_view ending) {
  return "catalog object " + std::string(digest) + std::string(ending);
}

// Copies the whole source into `fd` in copy units, syncs and closes it; returns the bytes copied.
std::uint64_t copy_source(const PayloadReader& source, base::UniqueFd& fd) {
  std::uint64_t total = 0;
  source([&](base::ByteView piece) {
    for (std::size_t at = 0; at < piece.size(); at += COPY_UNIT) {
      const base::ByteView part = piece.subspan(at, std::min(COPY_UNIT, piece.size() - at));
      base::write_all(fd.get(), part);
      total += part.size();
    }
  });
  base::sync_fd(fd.get());
  fd.close();
  return total;
}

std::uint64_t stored_size_of(const Json& metadata) {
  const Json* size = metadata.find("stored_size");
  const std::optional<std::uint64_t> value =
      size != nullptr && size->is_integer() ? size->to_uint64() : std::nullopt;
  if (!value) throw FormatError("catalog object metadata has an invalid stored size");
  return *value;
}

bool is_hex_pair(std::string_view name) {
  if (name.size() != 2) return false;
  for (const char c : name) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

fs::path object_dir(const fs::path& root, std::string_view digest) {
  if (!format::is_digest(digest)) throw FormatError("catalog contains an invalid object digest");
  return root / "objects" / std::string(digest.substr(0, 2)) / std::string(digest);
}

Json object_metadata(const fs::path& root, std::string_view digest) {
  const fs::path directory = object_dir(root, digest);
  const auto folder = base::lstat_path(directory);
  const auto metadata_entry = base::lstat_path(directory / "metadata.json");
  if ((folder && folder->is_symlink()) || !metadata_entry || metadata_entry->is_symlink() ||
      !metadata_entry->is_regular()) {
    throw IntegrityError(object_message(digest, " is missing or unsafe"));
  }
  Json metadata = read_json(directory / "metadata.json", MAX_METADATA_BYTES);
  const Json* stored = metadata.find("stored_size");
  const std::optional<std::uint64_t> stored_size =
      stored != nullptr && stored->is_integer() ? stored->to_uint64() : std::nullopt;
  if (!stored_size || *stored_size > format::MAX_CHUNK_SIZE) {
    throw IntegrityError(object_message(digest, " has an invalid stored size"));
  }
  const fs::path payload = directory / "payload";
  if (fs::exists(fs::status(payload))) {
    const auto entry = base::lstat_path(payload);
    if (!entry || entry->is_symlink() || !entry->is_regular() || entry->size != *stored_size) {
      throw IntegrityError(object_message(digest, " has an invalid stored size"));
    }
  } else {
    smart_offload_catalog::read_catalog_offload_receipt(root, digest, metadata);
  }
  return metadata;
}

void restore_object_payload(const fs::path& root, std::string_view digest, const Json& metadata,
                            const PayloadReader& source, const PayloadCheck& check) {
  const fs::path directory = object_dir(root, digest);
  const Json stored = object_metadata(root, digest);
  if (stored != metadata) {
    throw IntegrityError(object_message(digest, " metadata changed during restore"));
  }
  const fs::path payload = directory / "payload";
  if (base::lstat_path(payload)) {
    if (fs::exists(fs::status(payload))) return;
  }
  base::FilePublication publication(payload, {.suffix = ".restoring"});
  std::uint64_t copied = 0;
  source([&](base::ByteView piece) {
    for (std::size_t at = 0; at < piece.size(); at += COPY_UNIT) {
      const base::ByteView part = piece.subspan(at, std::min(COPY_UNIT, piece.size() - at));
      publication.write(part);
      copied += part.size();
    }
  });
  if (copied != stored_size_of(metadata)) {
    throw IntegrityError("archive payload for chunk " + std::string(digest) +
                         " changed during restore");
  }
  if (check) check(publication.temporary());
  if (base::lstat_path(payload)) {
    throw IntegrityError(object_message(digest, " changed during restore"));
  }
  publication.commit();
  base::remove_file(smart_offload_catalog::catalog_offload_receipt_path(root, digest));
  fsync_directory(directory);
}

bool publish_object(const fs::path& root, std::string_view digest, const Json& metadata,
                    const PayloadReader& source, const PayloadCheck& check) {
  const fs::path directory = object_dir(root, digest);
  if (fs::exists(fs::status(directory))) {
    restore_object_payload(root, digest, metadata, source, check);
    return false;
  }
  const fs::path prefix = directory.parent_path();
  if (base::make_directory_if_missing(prefix, 0777)) fsync_directory(prefix.parent_path());
  const fs::path staging = base::create_temp_directory(prefix, digest, "");
  bool created = false;
  try {
    const std::string text = format::canonical_json(metadata);
    base::UniqueFd meta =
        base::open_file(staging / "metadata.json", O_WRONLY | O_CREAT | O_EXCL, DEFAULT_FILE_MODE);
    base::write_all(meta.get(), base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size()));
    base::sync_fd(meta.get());
    meta.close();
    base::UniqueFd payload =
        base::open_file(staging / "payload", O_WRONLY | O_CREAT | O_EXCL, DEFAULT_FILE_MODE);
    const std::uint64_t copied = copy_source(source, payload);
    if (copied != stored_size_of(metadata)) {
      throw IntegrityError("archive payload for chunk " + std::string(digest) +
                           " changed during import");
    }
    if (check) check(staging / "payload");
    // The folder's entries must be durable before the rename can make them visible.
    fsync_directory(staging);
    try {
      base::rename_path(staging, directory);
      created = true;
    } catch (const std::system_error&) {
      if (!fs::is_directory(fs::status(directory))) throw;
      object_metadata(root, digest);
    }
    if (created) fsync_directory(prefix);
  } catch (...) {
    try {
      base::remove_tree(staging);
    } catch (...) {
      // Leftovers of a failed publication are harmless: listings skip staging folders.
    }
    throw;
  }
  if (!created) {
    try {
      base::remove_tree(staging);
    } catch (...) {
    }
  }
  return created;
}

std::set<std::string> all_object_ids(const fs::path& root) {
  const fs::path objects = root / "objects";
  std::set<std::string> result;
  for (const std::string& prefix_name : base::list_directory(objects)) {
    const fs::path prefix = objects / prefix_name;
    const auto entry = base::lstat_path(prefix);
    if (!entry) continue;  // an emptied prefix folder that a collection swept since the listing
    if (entry->is_symlink() || !entry->is_directory() || !is_hex_pair(prefix_name)) {
      throw FormatError("catalog object prefix is invalid: " + prefix.string());
    }
    for (const std::string& name : base::list_directory(prefix)) {
      const fs::path path = prefix / name;
      const auto object = base::lstat_path(path);
      // Gone since the listing: a publication that finished or gave up renamed or removed its
      // staging folder, or a collection took the object.
      if (!object) continue;
      const bool folder = object && !object->is_symlink() && object->is_directory();
      // A publication in flight, or one a crash interrupted, keeps its staging folder here.
      if (folder && is_staging_name(name, prefix_name)) continue;
      if (!folder || !format::is_digest(name) || name.compare(0, 2, prefix_name) != 0) {
        throw FormatError("catalog object path is invalid: " + path.string());
      }
      result.insert(name);
    }
  }
  return result;
}

base::JsonObject object_closure(const fs::path& root, const std::set<std::string>& digests) {
  std::vector<std::string> stack(digests.rbegin(), digests.rend());
  base::JsonObject result;
  while (!stack.empty()) {
    std::string digest = std::move(stack.back());
    stack.pop_back();
    if (result.contains(digest)) continue;
    if (result.size() >= format::MAX_ENTRIES) {
      throw FormatError("catalog object closure exceeds its safety limit");
    }
    Json metadata = object_metadata(root, digest);
    const Json* codec = metadata.find("codec");
    if (codec != nullptr && codec->is_string() && codec->as_string() == "delta") {
      const Json* base_digest = metadata.find("base");
      if (base_digest == nullptr || !format::is_digest(*base_digest)) {
        throw FormatError("catalog delta object " + digest + " has an invalid base");
      }
      stack.push_back(base_digest->as_string());
    }
    result.insert_or_assign(std::move(digest), std::move(metadata));
  }
  return result;
}

// ---- Publications in flight ---------------------------------------------------------------------

namespace {

constexpr std::string_view INTENT_SUFFIX = ".intent";
// One line of 64 digits and a newline per object: the bound of an add of the most entries, each
// chunk named once, and room for as many delta bases.
constexpr std::uint64_t MAX_INTENT_BYTES = 2 * format::MAX_ENTRIES * 65;

fs::path publishing_folder(const fs::path& root) { return root / ".publishing"; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Locks the file at `path` when no one holds it; false while a live publisher does. nullopt when
// it has gone meanwhile.
std::optional<bool> lock_if_abandoned(const fs::path& path, base::UniqueFd& fd) {
  try {
    fd = base::open_read_only(path, base::Links::Refuse).fd;
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
  try {
    base::lock_exclusive_nonblocking(fd.get());
    return true;
  } catch (const std::system_error& error) {
    if (error.code().value() == EWOULDBLOCK) return false;
    throw;
  }
}

// Removes the files of dead publishers (temporaries of an intent not yet in place included).
void sweep_abandoned(const fs::path& folder) {
  for (const std::string& name : base::list_directory(folder)) {
    base::UniqueFd fd;
    if (lock_if_abandoned(folder / name, fd).value_or(false)) base::remove_file(folder / name);
  }
}

}  // namespace

PublishingIntent::PublishingIntent(fs::path root) : folder_(publishing_folder(root)) {}

PublishingIntent::~PublishingIntent() {
  if (!fd_) return;
  try {
    base::remove_file(path_);
    fd_.reset();
    base::remove_empty_directory(folder_);
  } catch (...) {
    // Another publisher's intent keeps the folder; a file left behind is unlocked now, and the
    // next collection or intent removes it.
  }
}

void PublishingIntent::add(std::string_view digest) {
  for (int attempt = 0; !fd_; ++attempt) {
    try {
      base::make_directory_if_missing(folder_, 0777);
      sweep_abandoned(folder_);
      base::TempFile temp = base::create_temp_file(folder_, "intent", ".tmp");
      // Locked before it takes its name: a live intent is never seen unlocked.
      base::lock_exclusive_nonblocking(temp.fd.get());
      const fs::path path = folder_ / (base::random_hex(16) + std::string(INTENT_SUFFIX));
      base::rename_path(temp.path, path);
      path_ = path;
      fd_ = std::move(temp.fd);
    } catch (const std::system_error& error) {
      // The folder or the temporary went with another publisher's cleanup: start again.
      if (error.code() != std::errc::no_such_file_or_directory || attempt >= 8) throw;
    }
  }
  std::string line(digest);
  line.push_back('\n');
  base::write_all(fd_.get(), base::as_bytes(line));
}

std::set<std::string> publishing_object_ids(const fs::path& root, bool sweep) {
  const fs::path folder = publishing_folder(root);
  std::set<std::string> result;
  if (!base::lstat_path(folder)) return result;
  for (const std::string& name : base::list_directory(folder)) {
    const fs::path path = folder / name;
    base::UniqueFd fd;
    const std::optional<bool> abandoned = lock_if_abandoned(path, fd);
    if (!abandoned) continue;
    if (*abandoned) {
      if (sweep) base::remove_file(path);
      continue;
    }
    if (!ends_with(name, INTENT_SUFFIX)) continue;  // a temporary holds no digest yet
    const std::optional<base::Bytes> bytes = base::read_fd_bounded(fd.get(), MAX_INTENT_BYTES);
    if (!bytes) throw IntegrityError("catalog publication intent exceeds its safety limit");
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) break;  // a line still being written names nothing yet
      const std::string_view digest = text.substr(start, end - start);
      if (format::is_digest(digest)) result.emplace(digest);
      start = end + 1;
    }
  }
  return result;
}

}  // namespace vellox::catalog::detail
