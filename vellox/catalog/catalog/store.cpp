// Catalog root, file primitives, references, selectors and export destinations.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "base/hex.hpp"
#include "base/json_file.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"

namespace vellox::catalog {

using base::Json;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace {

// Written into a new catalog and compared as a whole document when one is opened, so changing a
// member here makes catalog_root refuse roots that already hold the old marker.
Json marker_document() {
  return Json(JsonObject{{"format", Json(std::string(CATALOG_FORMAT))},
                         {"version", Json(CATALOG_VERSION)}});
}

// std::filesystem's status follows links; a missing entry is "not found", other failures throw.
fs::file_status status_following(const fs::path& path) { return fs::status(path); }

// Takes lower-case hex of whatever length, but not the empty string, so a name with nothing
// between its two dots does not pass as a temporary.
bool is_hex_random(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

// A segment has 1 to 64 characters and must start and end with a letter or digit. That refuses "."
// and "..", while dots further in, as in "a.b", are fine. The emptiness test comes first because
// front() and back() need at least one character.
bool is_ref_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > 64) return false;
  const auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (const char c : segment) {
    if (!edge(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return edge(segment.front()) && edge(segment.back());
}

// Whole path components: `inner` equals `outer` or lies below it.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Compares component by component, since a plain string prefix test would place /data/cat2
  // inside /data/cat. Nothing is normalized here, so both paths must already be resolved, as
  // external_output does with real_path.
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

// A home folder that cannot be determined is an error, so no caller goes on with a path that still
// holds the unexpanded form.
fs::path expand_home(const fs::path& path) {
  std::optional<fs::path> expanded = base::expand_user(path);
  if (!expanded) throw std::runtime_error("cannot determine the home folder for " + path.string());
  return *expanded;
}

}  // namespace

namespace detail {

// Recognizes the shape "." + final_name + "." + lower-case hex + ".tmp". refs uses it to tell
// leftovers of an atomic write from entries that do not belong there.
bool is_write_temporary(std::string_view name, std::string_view final_name) {
  constexpr std::string_view suffix = ".tmp";
  // The minimum leaves room for one hex digit, and it keeps the indexing below in range. For
  // "a.json" it is 1 + 6 + 1 + 1 + 4 = 13, the length of ".a.json.0.tmp".
  if (name.size() < 1 + final_name.size() + 1 + 1 + suffix.size()) return false;
  if (name.front() != '.' || name.substr(1, final_name.size()) != final_name) return false;
  if (name[1 + final_name.size()] != '.') return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  // Cuts out what lies between the second dot and the suffix: with ".a.json.0.tmp" that is 13 - 2
  // - 6 - 4 = 1 character from position 8, the "0".
  return is_hex_random(
      name.substr(2 + final_name.size(), name.size() - 2 - final_name.size() - suffix.size()));
}

// Matches "." + a 64-character digest + "." + hex, at least 67 characters in all, which the size
// test settles before name[65] is read. The digest must also begin with `prefix`, so a staging
// name under the wrong prefix is not recognized.
bool is_staging_name(std::string_view name, std::string_view prefix) {
  if (name.size() < 1 + 64 + 2 || name.front() != '.' || name[65] != '.') return false;
  const std::string_view digest = name.substr(1, 64);
  return format::is_digest(digest) && digest.substr(0, 2) == prefix &&
         is_hex_random(name.substr(66));
}

// ---- File primitives ----------------------------------------------------------------------------

Json read_json(const fs::path& path, std::uint64_t maximum) {
  using Problem = base::JsonFileError::Problem;
  const std::string shown = path.string();
  Json document;
  try {
    document = base::read_json_file(path, {.max_bytes = maximum});
  } catch (const base::JsonFileError& error) {
    // A missing path and one that is not a regular file share a message; the other problems are
    // told apart below.
    if (error.problem() == Problem::Missing || error.problem() == Problem::NotRegular) {
      throw FormatError("catalog file is missing or unsafe: " + shown);
    }
    if (error.problem() == Problem::TooLarge) {
      throw FormatError("catalog JSON exceeds its safety limit: " + shown);
    }
    // Rethrows the cause attached to the error, if there is one, so that the handlers can look at
    // it. Without a nested cause the call returns and the plain "corrupt" error at the end is
    // thrown.
    try {
      std::rethrow_if_nested(error);
    } catch (const base::JsonParseError& parse) {
      // A repeated key is named in the message, because the document may otherwise be well-formed
      // and the generic text would not help to find it.
      if (parse.reason() == base::JsonParseError::Reason::DuplicateKey) {
        throw FormatError("catalog JSON repeats key " + base::quoted(parse.duplicate_key()));
      }
      std::throw_with_nested(FormatError("catalog JSON is corrupt: " + shown));
    } catch (...) {
      // Catches causes other than a parse error. The errors thrown by the handler above do not
      // land here, since handlers of one try block do not catch each other's exceptions.
      std::throw_with_nested(FormatError("catalog JSON is corrupt: " + shown));
    }
    throw FormatError("catalog JSON is corrupt: " + shown);
  }
  // Callers look members up by key straight away, so an array or a bare value at the top level is
  // refused here once for all of them.
  if (!document.is_object()) throw FormatError("catalog JSON must contain an object: " + shown);
  return document;
}

// A bare file name such as "out.json" has an empty parent path, which stands for the current
// folder. Missing parent folders are created before the target is examined.
void write_file(const fs::path& path, std::string_view payload, WriteOptions options) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  base::make_directories(parent);
  bool replace = options.overwrite;
  // This status follows links, so a link to an existing file counts as existing output and is
  // refused unless overwriting was asked for.
  if (fs::exists(status_following(path))) {
    if (!options.overwrite) throw VelloxError("output already exists: " + path.string());
  } else if (const auto entry = base::lstat_path(path); entry && entry->is_symlink()) {
    // A dangling link counts as missing: the new file takes its place.
    replace = true;
  }
  const base::ByteView bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  try {
    base::atomic_write_file(path, bytes, {.mode = base::PRIVATE_FILE_MODE, .overwrite = replace});
  } catch (const std::system_error& error) {
    // The path can appear between the check above and the write. The late refusal is turned into
    // the same message as the early one; with replacement allowed, or for a different error, the
    // system error passes through unchanged.
    if (!replace && error.code() == std::errc::file_exists) {
      throw VelloxError("output already exists: " + path.string());
    }
    throw;
  }
}

void fsync_directory(const fs::path& path) { base::sync_directory(path); }

// ---- References ---------------------------------------------------------------------------------

fs::path refs_directory(const fs::path& root, bool create) {
  // Without `create` a missing folder is no error: the path is returned as it is, and refs then
  // reports no references.
  const fs::path path = root / "refs";
  if (create) {
    try {
      base::make_directory(path, 0777);
    } catch (const std::system_error& error) {
      // An existing folder is the normal case for a catalog in use, so that one failure is
      // swallowed. If something other than a folder holds the name, the original error goes on.
      if (error.code() != std::errc::file_exists || !fs::is_directory(status_following(path))) {
        throw;
      }
    }
  }
  // The test above follows links and so accepts a link to a folder. This one looks at the entry
  // itself and refuses it, whether or not creation was requested.
  if (fs::exists(status_following(path))) {
    const std::optional<base::FileStatus> entry = base::lstat_path(path);
    if (!entry || entry->is_symlink() || !entry->is_directory()) {
      throw FormatError("catalog references directory is unsafe: " + path.string());
    }
  }
  return path;
}

// Takes a Json value, not a string, so that a name read from a document can be passed without a
// type check first; null and numbers get the same message as a badly formed name.
void validate_ref_name(const Json& name) {
  static const std::string message =
      "reference must contain 2-8 lowercase path segments using a-z, 0-9, ., _, -";
  if (!name.is_string()) throw VelloxError(message);
  const std::string& text = name.as_string();
  if (text.size() > MAX_REF_LENGTH) throw VelloxError(message);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Splits on "/" and keeps empty pieces, so "a//b" and "a/" fail the segment check below. For
  // "team/x" the first round takes 4 characters from 0; the second starts at 5, finds no slash,
  // and substr cuts the oversized count to the end, giving "x".
  while (true) {
    const std::size_t slash = text.find('/', start);
    segments.push_back(std::string_view(text).substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // At least two segments means that a valid name contains a slash. resolve_selector relies on
  // this when it looks for references only for selectors with one.
  if (segments.size() < 2 || segments.size() > MAX_REF_SEGMENTS) throw VelloxError(message);
  for (const std::string_view segment : segments) {
    if (!is_ref_segment(segment)) throw VelloxError(message);
  }
}

// The file is named by the hash of the reference name, so the slashes in the name do not become
// folders. read_ref checks the same relation in the other direction.
fs::path ref_path(const fs::path& root, const Json& name) {
  validate_ref_name(name);
  return refs_directory(root) /
         (format::sha256_bytes(std::string_view(name.as_string())) + ".json");
}

// The revision is the hash of these four members in canonical JSON. As it covers the previous
// revision, each one also depends on the history before it. Changing the member set or their
// encoding would make stored references fail validate_ref.
std::string ref_revision(std::string_view name, std::string_view artifact_id,
                         std::int64_t generation, const Json& previous_revision) {
  const Json document(JsonObject{{"name", Json(name)},
                                 {"artifact_id", Json(artifact_id)},
                                 {"generation", Json(generation)},
                                 {"previous_revision", previous_revision}});
  return format::sha256_bytes(std::string_view(format::canonical_json(document)));
}

bool declares_format(const Json& document, std::string_view format, std::int64_t version) {
  const Json* format_member = document.find("format");
  const Json* version_member = document.find("version");
  return format_member != nullptr && format_member->is_string() &&
         format_member->as_string_view() == format && version_member != nullptr &&
         version_member->is_number() && *version_member == Json(version);
}

// Checks run from format to fields to revision. The last step recomputes the hash from the name,
// artifact id and generation, so it needs them proven present and well typed by the steps before.
void validate_ref(const Json& reference) {
  if (!declares_format(reference, CATALOG_REF_FORMAT, CATALOG_REF_VERSION)) {
    throw FormatError("unsupported catalog reference");
  }
  const Json* name = reference.find("name");
  // An absent name is passed as null, which the name check refuses; past this line `name` is
  // therefore not a null pointer.
  validate_ref_name(name == nullptr ? Json() : *name);
  const Json* artifact_id = reference.find("artifact_id");
  if (artifact_id == nullptr || !format::is_digest(*artifact_id)) {
    throw FormatError("catalog reference has an invalid artifact id");
  }
  // A missing, fractional or unrepresentable generation ends up as an empty optional and is
  // refused along with values below 1.
  const Json* generation = reference.find("generation");
  const std::optional<std::int64_t> generation_value =
      generation != nullptr && generation->is_integer() ? generation->to_int64() : std::nullopt;
  if (!generation_value || *generation_value < 1) {
    throw FormatError("catalog reference has an invalid generation");
  }
  // Absent and null are both accepted and hash alike, because the revision check below puts null
  // in place of an absent member.
  const Json* previous = reference.find("previous_revision");
  if (previous != nullptr && !previous->is_null() && !format::is_digest(*previous)) {
    throw FormatError("catalog reference has an invalid previous revision");
  }
  const Json* revision = reference.find("revision");
  if (revision == nullptr || !revision->is_string() ||
      revision->as_string() != ref_revision(name->as_string(), artifact_id->as_string(),
                                            *generation_value,
                                            previous == nullptr ? Json() : *previous)) {
    throw IntegrityError("catalog reference fails revision verification");
  }
}

// A reference that is valid in itself is still refused under a foreign file name. Otherwise a
// copied file could list one name twice, and ref_path would not lead to it.
Json read_ref(const fs::path& path) {
  Json reference = read_json(path, MAX_REF_BYTES);
  validate_ref(reference);
  if (path.stem().string() !=
      format::sha256_bytes(std::string_view(reference.find("name")->as_string()))) {
    throw IntegrityError("catalog reference filename does not match its name");
  }
  return reference;
}

// Builds a table from reference name to its whole document. One entry that does not belong or does
// not validate fails the entire listing instead of being left out.
JsonObject refs(const fs::path& root) {
  const fs::path directory = refs_directory(root);
  JsonObject result;
  if (!fs::exists(status_following(directory))) return result;
  std::vector<std::string> names = base::list_directory(directory);
  // The extra one leaves room for the lock file, which shares the folder with the references.
  if (names.size() > format::MAX_ENTRIES + 1) {
    throw FormatError("catalog contains too many references");
  }
  // Sorting makes the first error reported independent of the order in which the file system lists
  // the folder.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path path = directory / name;
    const std::optional<base::FileStatus> entry = base::lstat_path(path);
    if (name == ".lock") {
      if (!entry || entry->is_symlink() || !entry->is_regular()) {
        throw FormatError("catalog reference lock is unsafe");
      }
      continue;
    }
    // Judged on the entry itself, so a link is not regular even if it points to a good file. The
    // name test that follows takes the digest from characters 1 to 64 and expects the temporary of
    // exactly that digest's .json file.
    const bool regular = entry && !entry->is_symlink() && entry->is_regular();
    // An atomic write in flight (or one a crash interrupted) leaves its temporary here.
    if (regular && name.size() > 70 && format::is_digest(std::string_view(name).substr(1, 64)) &&
        is_write_temporary(name, name.substr(1, 64) + ".json")) {
      continue;
    }
    const fs::path extension = path.extension();
    if (!regular || extension != ".json" || name == ".json") {
      throw FormatError("catalog reference path is invalid: " + path.string());
    }
    Json reference = read_ref(path);
    // The key is a copy of its own, because the document it comes from is moved into the table in
    // the next statement.
    std::string key = reference.find("name")->as_string();
    result.insert_or_assign(std::move(key), std::move(reference));
  }
  return result;
}

// Creates the refs folder if needed, since the lock file lives in it. The lock is held for the
// lifetime of this object, so its scope must cover every step that has to happen under the lock.
RefLock::RefLock(const fs::path& root)
    : lock_(base::FileLock::acquire_waiting(refs_directory(root, true) / ".lock")) {}

// Closing the descriptor releases the lock.
RefLock::~RefLock() = default;

// ---- Selectors and destinations -----------------------------------------------------------------

const Json& resolve_selector(const fs::path& root, const Records& records,
                             std::string_view selector) {
  // A slash makes the selector a possible reference name. If no reference has that name, the
  // selector still goes on to select_record. The result on the reference path points into
  // `records`, which must outlive it.
  if (selector.find('/') != std::string_view::npos) {
    // Reads and validates every reference, so a damaged one makes this lookup fail even when a
    // different one was asked for.
    const JsonObject references = refs(root);
    if (const Json* reference = references.find(selector)) {
      const Json* record = records.find(reference->find("artifact_id")->as_string());
      if (record == nullptr) {
        throw IntegrityError("catalog reference " + base::quoted(selector) +
                             " points to a missing artifact");
      }
      return *record;
    }
  }
  return select_record(records, selector);
}

fs::path external_output(const fs::path& root, const fs::path& output) {
  const fs::path candidate = expand_home(output);
  // Must come before real_path, which would resolve the link and leave nothing to detect.
  if (const auto entry = base::lstat_path(candidate); entry && entry->is_symlink()) {
    throw VelloxError("catalog output cannot be a symbolic link");
  }
  const fs::path destination = base::real_path(candidate);
  // Both sides are resolved, so neither ".." nor a linked parent folder hides where the output
  // lands: with root /c, the output /x/../c/out becomes /c/out and is refused. The root itself
  // counts as inside.
  if (is_within(destination, base::real_path(root))) {
    throw VelloxError("catalog exports must be written outside the catalog root");
  }
  return destination;
}

}  // namespace detail

// ---- Root ---------------------------------------------------------------------------------------

fs::path catalog_root(const fs::path& path, RootOptions options) {
  const fs::path candidate = expand_home(path);
  if (const auto entry = base::lstat_path(candidate); entry && entry->is_symlink()) {
    throw VelloxError("catalog root cannot be a symbolic link: " + candidate.string());
  }
  const fs::path root = base::real_path(candidate);
  const fs::path marker = root / CATALOG_MARKER;
  // Creation fills in what is missing and then falls through to the same checks as a plain open,
  // so an existing folder with a foreign marker is still refused.
  if (options.create) {
    base::make_directories(root);
    // A folder that exists but cannot be read would otherwise be reported as a failed mkdir of
    // its subfolders, which may well exist.
    try {
      (void)base::list_directory(root);
    } catch (const std::system_error& error) {
      throw std::system_error(error.code(), "catalog folder is unreadable: " + root.string());
    }
    bool created = false;
    for (const char* name : {"objects", "manifests", "refs"}) {
      // The call stands left of the || on purpose: the other way round, the first folder created
      // would short-circuit the creation of the rest.
      created = base::make_directory_if_missing(root / name, 0777) || created;
    }
    // The folders must outlive a power cut before a marker names this folder a catalog.
    if (created) detail::fsync_directory(root);
    // An existing marker is left untouched and judged below, so creating over an existing catalog
    // does not rewrite its version.
    if (!fs::exists(status_following(marker))) {
      detail::write_file(marker, format::canonical_json(marker_document()));
    }
  }
  if (!fs::is_directory(status_following(root)) || !fs::is_regular_file(status_following(marker))) {
    throw VelloxError("not a Vellox catalog: " + root.string());
  }
  // The comparison covers the whole document, so an additional member is refused just like a
  // different version.
  if (detail::read_json(marker) != marker_document()) {
    throw FormatError("unsupported Vellox catalog marker");
  }
  // refs is not in this list because a catalog may lack it; the call after the loop is made for
  // its check alone and accepts a missing folder.
  for (const char* name : {"objects", "manifests"}) {
    const auto entry = base::lstat_path(root / name);
    if (!entry || entry->is_symlink() || !entry->is_directory()) {
      throw FormatError("catalog directory is missing or unsafe: " + (root / name).string());
    }
  }
  detail::refs_directory(root);
  return root;
}

}  // namespace vellox::catalog
