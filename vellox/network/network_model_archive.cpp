/*
 * Reads, checks and describes model folders that lie under one root, each named by its 64-digit
 * origin plan id. Loading a manifest yields a model value without touching the model's files; the
 * two verification functions take that value, walk the source tree and compare every file's size
 * and digest with it. Receipts record what became of a model, and the candidate listing combines
 * both loaders to pick models not yet protected or retained. Nothing is kept in memory between
 * calls, so results hold only as long as the folders stay unchanged. Broken rules raise
 * VelloxError or IntegrityError, while file system failures mostly surface as std::system_error.
 */
#include "vellox/network/network_model_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <system_error>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/json_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::network_model_archive {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;

// Written out instead of using std::isalnum, whose answer depends on the locale and which must not
// be given a negative char.
bool is_ascii_alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Falls back to the path as given when no expansion is available, so this step reports no failure
// of its own.
fs::path expand(const fs::path& path) { return base::expand_user(path).value_or(path); }

// Folds "nothing there" and "status could not be read" into the same empty answer. Callers that
// must tell the two apart call lstat_path themselves.
std::optional<base::FileStatus> status_or_none(const fs::path& path) noexcept {
  try {
    return base::lstat_path(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// False for a missing path as well, so a caller still has to find out separately whether anything
// exists.
bool is_link(const fs::path& path) noexcept {
  const std::optional<base::FileStatus> status = status_or_none(path);
  return status && status->is_symlink();
}

// A real folder: not a link, and a folder.
bool is_plain_directory(const fs::path& path) noexcept {
  const std::optional<base::FileStatus> status = status_or_none(path);
  return status && !status->is_symlink() && status->is_directory();
}

// Accepts the pointer a member lookup returns, null included. An absent member thus counts as a
// mismatch and needs no check of its own.
bool is_text_matching(const Json* value, bool (*pattern)(std::string_view) noexcept) {
  return value != nullptr && value->is_string() && pattern(value->as_string_view());
}

bool is_text(const Json* value) { return value != nullptr && value->is_string(); }

// A JSON integer (never a boolean, never a float) within int64.
std::optional<std::int64_t> plain_integer(const Json* value) {
  // Empty for a missing member, a non-integer and an integer too large for int64 alike; callers
  // treat all three as a bad value.
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->to_int64();
}

const Json* member(const Json& object, std::string_view key) { return object.find(key); }

// The text of `path` without "." components and a trailing separator, the form in which two
// spellings of the same lexical path compare equal (".." is kept: it is not the same path).
fs::path without_dot_components(const fs::path& path) {
  // Iterating "a/./b/" gives "a", ".", "b" and an empty last part. Skipping the second and fourth
  // leaves "a/b".
  fs::path out;
  for (const fs::path& part : path) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

// Reads the document when it exists; nullopt when nothing is at `path`.
std::optional<Json> read_json_if_present(const fs::path& path, std::uint64_t maximum) {
  // The status is that of the entry itself, so a link is not a regular file and is refused even
  // when its target would be fine. An empty file is refused too, while a size of exactly `maximum`
  // passes.
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status) return std::nullopt;
  if (!status->is_regular() || status->size == 0 || status->size > maximum) {
    throw VelloxError("network model metadata is unsafe");
  }
  Json payload;
  try {
    // The limit is given again because the file may change after the status read; the earlier size
    // says nothing binding about what is read now.
    payload = base::read_json_file(
        path, {.max_bytes = maximum, .options = base::JsonReadOptions::lenient()});
  } catch (const base::JsonFileError& error) {
    // Grown past its bound or swapped since the status read: refused like any unsafe document.
    if (error.problem() == base::JsonFileError::Problem::TooLarge ||
        error.problem() == base::JsonFileError::Problem::NotRegular) {
      throw VelloxError("network model metadata is unsafe");
    }
    // Parse and read failures keep their cause nested, so the detail is still there for whoever
    // reports the error.
    std::throw_with_nested(VelloxError("network model metadata is unreadable"));
  }
  if (!payload.is_object()) throw VelloxError("network model metadata is malformed");
  return payload;
}

// ---- The tree walk of source verification ----------------------------------------------------

// nullopt when the folder cannot be listed: it then yields no entries and no error of its own.
std::optional<base::FolderListing> list_folder(const fs::path& folder) {
  return base::list_folder_split(folder, /*follow=*/false);
}

// `relative` is joined with forward slashes from the source folder down, the form in which
// manifest paths are looked up. Either callback stops the walk by throwing.
struct TreeVisitor {
  std::function<void(const fs::path& full)> subfolder;
  std::function<void(const std::string& relative, const fs::path& full)> file;
};

// Top down and depth first: a folder's subfolder entries, then its file entries, each in sorted
// order; then its subfolders in sorted order. Links to folders are checked, never descended.
void walk_tree(const fs::path& source, const TreeVisitor& visitor) {
  // A stack of relative paths replaces recursion; the empty string stands for the source folder
  // itself.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const fs::path folder = relative.empty() ? source : source / relative;
    const std::optional<base::FolderListing> listing = list_folder(folder);
    // A folder that cannot be listed is passed over here, but its files then go unseen, and the
    // callers' final count exposes any that were expected.
    if (!listing) continue;
    const auto join = [&](const std::string& name) {
      return relative.empty() ? name : relative + "/" + name;
    };
    // Both callbacks run before any subfolder is queued. The visitors in use throw on a linked
    // subfolder, so the walk ends before it could be entered.
    for (const std::string& name : listing->directories) visitor.subfolder(folder / name);
    for (const std::string& name : listing->files) visitor.file(join(name), folder / name);
    // Pushed in reverse because the stack hands back the last entry first: for folders "a" and
    // "b", "b" goes on before "a", so "a" and everything below it is visited before "b".
    for (auto it = listing->directories.rbegin(); it != listing->directories.rend(); ++it) {
      pending.push_back(join(*it));
    }
  }
}

// An entry that disappears between listing and status is raised as a not-found system error, not
// treated as a mismatch.
base::FileStatus file_status(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status) base::throw_system_error(ENOENT, "lstat", path);
  return *status;
}

bool matches_descriptor(const base::FileStatus& status, const fs::path& path, std::int64_t bytes,
                        const std::string& sha256) {
  // The size first, so that a file of the wrong size is never read.
  if (bytes < 0 || status.size != static_cast<std::uint64_t>(bytes)) return false;
  return file_sha256(path) == sha256;
}

}  // namespace

bool matches_digest_64(std::string_view text) noexcept { return base::is_lower_hex(text, 64); }
bool matches_digest_40(std::string_view text) noexcept { return base::is_lower_hex(text, 40); }

// One to 128 characters, starting with a letter or digit. Separators are excluded and so are names
// such as "..", which matters because a receipt's archive filename is joined to its folder after
// passing this test.
bool matches_safe_label(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128 || !is_ascii_alnum(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Both 1 and 1.0 equal 1 here, whereas a boolean or a text never does. An integer outside int64 is
// unequal to everything.
bool number_equals(const Json* value, std::int64_t expected) noexcept {
  if (value == nullptr) return false;
  if (value->is_integer()) {
    const std::optional<std::int64_t> v = value->to_int64();
    return v && *v == expected;
  }
  if (value->is_float()) return value->as_float() == static_cast<double>(expected);
  return false;
}

Json to_json(const RetainedFile& file) {
  return JsonObject{{"path", file.path}, {"bytes", file.bytes}, {"sha256", file.sha256}};
}

// ---- Root, documents and manifests ------------------------------------------------------------

fs::path network_model_root(const fs::path& database_path) {
  fs::path root;
  // The variable wins whenever it is set at all. The default lies beside the database and is the
  // one case where links in the path are resolved here.
  if (const char* configured = std::getenv("VELLOX_RAZOD_MODEL_ROOT"); configured != nullptr) {
    // An empty value names the working folder; it is no reason to fall back.
    root = *configured == '\0' ? fs::path(".") : fs::path(configured);
  } else {
    // Made absolute first: a bare file name has an empty parent path, whereas its absolute form
    // has the working folder as parent.
    fs::path folder = fs::absolute(database_path).parent_path();
    root = base::real_path(folder) / "razod" / "agent-state.models";
  }
  return expand(root);
}

fs::path resolve_model_root(const fs::path& value) {
  const fs::path path = expand(value);
  // This has to come before resolution, because the resolved path no longer shows that the root
  // itself was a link. Links further up the path are allowed and simply resolved.
  if (is_link(path)) throw VelloxError("network model root cannot be a symbolic link");
  const fs::path resolved = base::real_path_strict(path);  // a missing root: its not-found error
  // Catches a root that exists but is a file.
  if (!is_plain_directory(resolved)) throw VelloxError("network model root is unavailable");
  return resolved;
}

Json read_json(const fs::path& path, std::uint64_t maximum) {
  std::optional<Json> payload = read_json_if_present(path, maximum);
  // Here the document is required, so absence becomes a not-found system error, distinct from the
  // VelloxError for a bad document. A caller wanting to handle both must catch both.
  if (!payload) base::throw_system_error(ENOENT, "lstat", path);
  return std::move(*payload);
}

std::string file_sha256(const fs::path& path) {
  return mlx_runtime::file_sha256(path, HASH_BLOCK_BYTES);
}

void write_json_atomic(const fs::path& path, const Json& payload) {
  // The complete canonical text is written before commit is called. If writing throws, control
  // leaves without reaching the commit.
  base::FilePublication publication(path);
  publication.write(base::as_bytes(format::canonical_json(payload)));
  publication.commit();
}

void report_stage(const Stage& callback, const std::string& value) {
  // An empty callback is allowed and means that nobody wants progress reports.
  if (callback) callback(value);
}

MaterializedModel load_materialized_model_manifest(const fs::path& model_root,
                                                   const std::string& origin_plan_id) {
  // Checked before the id is used as a path component. Sixty-four hex digits can hold neither a
  // separator nor "..", so the entry is a direct child of the root.
  if (!matches_digest_64(origin_plan_id)) throw VelloxError("network model identity is invalid");
  const fs::path root = resolve_model_root(model_root);
  const fs::path entry = root / origin_plan_id;
  if (!is_plain_directory(entry)) throw VelloxError("network model entry is unavailable");
  const Json manifest = read_json(entry / MODEL_MANIFEST, MAX_MANIFEST_BYTES);

  // These pointers refer into `manifest` and are null for absent members. They stay usable only
  // while the document is alive and unchanged, which is why the values are copied into the model
  // below.
  const Json* files = member(manifest, "files");
  const Json* totals = member(manifest, "totals");
  const Json* repository = member(manifest, "repository");
  const Json* resolved_commit = member(manifest, "resolved_commit");
  const Json* transport_revision_id = member(manifest, "transport_revision_id");
  const Json* format = member(manifest, "format");
  const Json* manifest_id = member(manifest, "origin_plan_id");
  // The chain relies on short-circuit evaluation: each null or type test stands before the access
  // it protects. The recorded id must equal the folder's name, and totals.files must equal the
  // list length, so three descriptors require a 3 there.
  const bool well_formed =
      is_text(format) && format->as_string_view() == MANIFEST_FORMAT &&
      number_equals(member(manifest, "version"), 1) && is_text(manifest_id) &&
      manifest_id->as_string_view() == origin_plan_id && is_text(repository) &&
      !repository->as_string_view().empty() &&
      is_text_matching(resolved_commit, matches_digest_40) &&
      is_text_matching(transport_revision_id, matches_digest_64) && files != nullptr &&
      files->is_array() && files->size() > 0 && totals != nullptr && totals->is_object() &&
      number_equals(totals->find("files"), static_cast<std::int64_t>(files->size()));
  if (!well_formed) throw VelloxError("network model manifest is malformed");

  MaterializedModel model{.entry = entry,
                          .artifacts_root = entry / "artifacts",
                          .origin_plan_id = origin_plan_id,
                          .repository = repository->as_string(),
                          .resolved_commit = resolved_commit->as_string(),
                          .transport_revision_id = transport_revision_id->as_string(),
                          .files = {},
                          .logical_bytes = 0};
  model.files.reserve(files->size());
  bool overflow = false;
  // Ordinals must run 0, 1, 2 and so on in list order. A gap, a repeat or a reordered entry is
  // refused as malformed.
  std::int64_t position = 0;
  for (const Json& descriptor : files->as_array()) {
    if (!descriptor.is_object()) throw VelloxError("network model file descriptor is malformed");
    const Json* artifact_id = descriptor.find("artifact_id");
    const Json* path = descriptor.find("path");
    const std::optional<std::int64_t> bytes = plain_integer(descriptor.find("bytes"));
    const Json* sha256 = descriptor.find("sha256");
    // A byte count beyond int64 names no file that can exist: refused with the other bad counts.
    if (!number_equals(descriptor.find("ordinal"), position) ||
        !is_text_matching(artifact_id, matches_digest_64) || !is_text(path) || !bytes ||
        *bytes < 0 || !is_text_matching(sha256, matches_digest_64)) {
      throw VelloxError("network model file descriptor is malformed");
    }
    // The recorded path must already be in its validated spelling. Later checks compare it as text
    // with the paths found on disk, so a second spelling of the same file would never match.
    const fs::path validated = format::validate_member_path(path->as_string_view());
    if (validated.generic_string() != path->as_string_view()) {
      throw VelloxError("network model file path is not canonical");
    }
    // An overflow is only noted here and refused after the loop, so a malformed descriptor further
    // down is still reported as malformed.
    if (__builtin_add_overflow(model.logical_bytes, *bytes, &model.logical_bytes)) overflow = true;
    model.files.push_back({.artifact_id = artifact_id->as_string(),
                           .path = path->as_string(),
                           .bytes = *bytes,
                           .sha256 = sha256->as_string()});
    ++position;
  }
  // Single files may be empty, but not all of them together. With files of 0 and 10 bytes the
  // manifest must state 10 physical bytes.
  if (overflow || model.logical_bytes == 0 ||
      !number_equals(totals->find("physical_bytes"), model.logical_bytes)) {
    throw VelloxError("network model manifest accounting is inconsistent");
  }
  return model;
}

NetworkModel load_network_model_manifest(const fs::path& model_root,
                                         const std::string& origin_plan_id) {
  MaterializedModel materialized = load_materialized_model_manifest(model_root, origin_plan_id);
  // Collecting the ids in a set reduces them to the distinct ones. The loader above refuses an
  // empty file list, so a size other than 1 means the files belong to several artifacts, which
  // this form of model does not cover.
  std::set<std::string> artifacts;
  for (const ModelFile& file : materialized.files) artifacts.insert(file.artifact_id);
  if (artifacts.size() != 1) {
    throw VelloxError("network model manifest accounting is inconsistent");
  }
  // The source path is left empty at first because it is derived from artifacts_root, which has
  // just been moved into the new model.
  NetworkModel model{std::move(materialized), {}, *artifacts.begin()};
  model.source = model.artifacts_root / model.artifact_id;
  return model;
}

// ---- Source verification ----------------------------------------------------------------------

Json verify_network_model_source(const NetworkModel& model) {
  // The source must be a direct child of artifacts_root, and neither folder may be a link.
  // Otherwise the walk could describe a tree outside the model's entry.
  if (!is_plain_directory(model.artifacts_root) || !is_plain_directory(model.source) ||
      model.source.parent_path() != model.artifacts_root) {
    throw VelloxError("network model source tree is unsafe");
  }
  std::map<std::string, const ModelFile*> expected;
  for (const ModelFile& file : model.files) expected[file.path] = &file;  // the later one counts

  // Paths enter this set only after their content has matched, so it is always a subset of the
  // expected ones.
  std::set<std::string> observed;
  walk_tree(
      model.source,
      {.subfolder =
           [](const fs::path& full) {
             if (!is_plain_directory(full)) {
               throw VelloxError("network model source contains an unsafe directory");
             }
           },
       .file =
           [&](const std::string& relative, const fs::path& full) {
             // Links to files arrive here and are refused by kind, before the manifest is
             // consulted.
             const base::FileStatus status = file_status(full);
             if (status.is_symlink() || !status.is_regular()) {
               throw VelloxError("network model source contains an unsafe file");
             }
             // A file the manifest does not list fails just like one with the wrong size or
             // digest, so the tree may contain nothing extra. Empty folders are not compared.
             const auto found = expected.find(relative);
             if (found == expected.end() ||
                 !matches_descriptor(status, full, found->second->bytes, found->second->sha256)) {
               throw IntegrityError("network model source does not match its origin manifest");
             }
             observed.insert(relative);
           }});
  // Since only expected paths were collected, equal counts mean equal sets. With three files
  // expected and two seen, one is missing.
  if (observed.size() != expected.size()) {
    throw IntegrityError("network model source closure is incomplete");
  }

  // Built only after every file has matched, and its own byte total is held against the manifest's
  // before it is returned as the description of the tree.
  Json manifest = mlx_runtime::directory_manifest(model.source);
  if (!number_equals(manifest.find("logical_bytes"), model.logical_bytes)) {
    throw IntegrityError("network model tree accounting is inconsistent");
  }
  return manifest;
}

std::pair<std::vector<RetainedFile>, std::int64_t> auxiliary_file_closure(
    const NetworkModel& model, const std::set<std::string>& excluded) {
  // The same walk as in source verification, with the excluded paths kept out of the comparison.
  // It does not check where the source lies relative to artifacts_root.
  if (!is_plain_directory(model.source)) {
    throw VelloxError("network model auxiliary tree is unsafe");
  }
  std::map<std::string, const ModelFile*> expected;
  for (const ModelFile& file : model.files) {
    // Excluded paths are left out here and also never recorded as observed, so the two counts stay
    // comparable. An excluded file may be missing altogether without an error.
    if (!excluded.contains(file.path)) expected[file.path] = &file;
  }

  std::set<std::string> observed;
  walk_tree(model.source, {.subfolder =
                               [](const fs::path& full) {
                                 if (!is_plain_directory(full)) {
                                   throw VelloxError("network model auxiliary tree is unsafe");
                                 }
                               },
                           .file =
                               [&](const std::string& relative, const fs::path& full) {
                                 const base::FileStatus status = file_status(full);
                                 if (status.is_symlink() || !status.is_regular()) {
                                   throw VelloxError("network model auxiliary file is unsafe");
                                 }
                                 // Placed after the kind check, so even an excluded path must be a
                                 // regular file and not a link. Placed before the lookup, because
                                 // an excluded path is not in `expected` and would be taken for a
                                 // changed file.
                                 if (excluded.contains(relative))
                                   return;  // never sized, hashed or counted
                                 const auto found = expected.find(relative);
                                 if (found == expected.end() ||
                                     !matches_descriptor(status, full, found->second->bytes,
                                                         found->second->sha256)) {
                                   throw IntegrityError("network model auxiliary files changed");
                                 }
                                 observed.insert(relative);
                               }});
  if (observed.size() != expected.size()) {
    throw IntegrityError("network model auxiliary closure is incomplete");
  }

  // Built from the manifest list and not from the walk, so the result keeps manifest order.
  std::vector<RetainedFile> retained;
  std::int64_t total = 0;
  for (const ModelFile& file : model.files) {
    if (excluded.contains(file.path)) continue;
    retained.push_back({.path = file.path, .bytes = file.bytes, .sha256 = file.sha256});
    total += file.bytes;  // bounded: the manifest's own total did not overflow
  }
  return {std::move(retained), total};
}

// ---- Protection receipt -----------------------------------------------------------------------

std::optional<Json> load_network_archive_receipt(const fs::path& given) {
  const fs::path entry = expand(given);
  // An empty result means that no receipt exists yet. One that exists but cannot be accepted
  // throws instead, so callers never mistake a damaged receipt for an absent one.
  std::optional<Json> receipt = read_json_if_present(entry / ARCHIVE_RECEIPT, MAX_RECEIPT_BYTES);
  if (!receipt) return std::nullopt;

  const Json* state = receipt->find("state");
  const Json* format = receipt->find("format");
  const std::optional<std::int64_t> logical_bytes = plain_integer(receipt->find("logical_bytes"));
  const bool known_state = is_text(state) && (state->as_string_view() == "protected" ||
                                              state->as_string_view() == "prepared" ||
                                              state->as_string_view() == "retained");
  // A count beyond int64 is a positive integer too.
  const Json* logical = receipt->find("logical_bytes");
  // plain_integer is empty for 9223372036854775808, one above the int64 maximum, so the sign is
  // read from the digits instead: that number passes, and a large negative one does not.
  const bool positive_logical =
      (logical_bytes && *logical_bytes > 0) ||
      (logical != nullptr && logical->is_big_integer() && logical->integer_text().front() != '-');
  if (!is_text(format) || format->as_string_view() != RECEIPT_FORMAT ||
      !number_equals(receipt->find("version"), RECEIPT_VERSION) || !known_state ||
      !is_text_matching(receipt->find("origin_plan_id"), matches_digest_64) || !positive_logical) {
    throw VelloxError("network model protection receipt is malformed");
  }
  // A retained model needs no archive, so its receipt is complete at this point. For the other two
  // states the archive must be described and present.
  if (state->as_string_view() == "retained") return receipt;

  const Json* archive = receipt->find("archive");
  const Json* filename = archive != nullptr ? archive->find("filename") : nullptr;
  const std::optional<std::int64_t> bytes =
      archive != nullptr ? plain_integer(archive->find("bytes")) : std::nullopt;
  if (archive == nullptr || !archive->is_object() ||
      !is_text_matching(filename, matches_safe_label) || !bytes || *bytes <= 0 ||
      !is_text_matching(archive->find("sha256"), matches_digest_64) ||
      !is_text_matching(receipt->find("tree_sha256"), matches_digest_64)) {
    throw VelloxError("network model archive receipt is malformed");
  }

  // The filename has passed the label test and holds no separator, so this path stays directly
  // inside the entry folder.
  const fs::path archive_path = entry / filename->as_string();
  // A missing archive and one whose status cannot be read both end in the same "unavailable"
  // error.
  const std::optional<base::FileStatus> status = status_or_none(archive_path);
  std::error_code error;
  const fs::path resolved = base::real_path(entry, error);
  // The folder must be named by its resolved path, so that the archive found is the one recorded
  // in this folder and not one reached through a link or a relative name.
  if (!status || status->is_symlink() || !status->is_regular() || error ||
      without_dot_components(archive_path.parent_path()) != without_dot_components(resolved) ||
      status->size != static_cast<std::uint64_t>(*bytes)) {
    throw VelloxError("network model archive is unavailable");
  }
  // At this point the archive's size matches the receipt, but its recorded digest was checked for
  // form only. Callers that depend on the content have to hash the file themselves.
  return receipt;
}

Json receipt_base(const MaterializedModel& model) {
  // Holds only what the manifest already states. The loader refuses a receipt without a known
  // state, so the caller has to add one, and for "protected" or "prepared" also the archive and
  // tree digest.
  return JsonObject{{"format", std::string(RECEIPT_FORMAT)},
                    {"version", RECEIPT_VERSION},
                    {"origin_plan_id", model.origin_plan_id},
                    {"repository", model.repository},
                    {"resolved_commit", model.resolved_commit},
                    {"transport_revision_id", model.transport_revision_id},
                    {"logical_bytes", model.logical_bytes}};
}

Json protected_receipt(const MaterializedModel& model, const ProtectedReceiptArgs& args) {
  // Size and digest come from separate reads, so the archive must be finished and left alone
  // during this call.
  const std::uint64_t size = base::open_read_only(args.archive, base::Links::Follow).status.size;
  Json receipt = receipt_base(model);
  receipt["state"] = "protected";
  receipt["codec"] = args.codec;
  receipt["model_format"] = args.model_format;
  receipt["tree_sha256"] = args.tree_sha256;
  // Only the last path component is recorded, and the loader looks for it beside the receipt. The
  // archive must therefore lie in the entry folder under a name that passes the label test, or the
  // receipt will later be refused.
  receipt["archive"] = JsonObject{{"filename", args.archive.filename().string()},
                                  {"bytes", size},
                                  {"sha256", file_sha256(args.archive)}};
  receipt["physical_bytes"] = size;
  receipt["freed_bytes"] = args.freed_bytes;
  // Both flags are set without a test in this function. It is meant to be called once the archive
  // has been verified and the freed bytes are known.
  receipt["savings_measured"] = true;
  receipt["verified"] = true;
  return receipt;
}

// ---- Candidates -------------------------------------------------------------------------------

std::vector<NetworkModel> network_model_candidates(const fs::path& model_root) {
  fs::path root;
  std::vector<std::string> names;
  // A root that is missing, linked or unreadable gives an empty list, so callers cannot tell it
  // from a root without candidates.
  try {
    root = resolve_model_root(model_root);
    names = base::list_directory(root);
  } catch (const VelloxError&) {
    return {};
  } catch (const std::system_error&) {
    return {};
  }
  std::vector<NetworkModel> candidates;
  for (const std::string& name : names) {
    // Stray files, links and folders with other names are passed over silently.
    if (!matches_digest_64(name) || !is_plain_directory(root / name)) continue;
    // The try block sits inside the loop, so one damaged entry does not hide the others. Models
    // spread over several artifacts drop out here too, because the loader refuses them.
    try {
      NetworkModel model = load_network_model_manifest(root, name);
      const std::optional<Json> receipt = load_network_archive_receipt(root / name);
      const Json* state = receipt ? receipt->find("state") : nullptr;
      // No receipt means nothing has been done yet, and "prepared" counts as unfinished;
      // "protected" and "retained" models are left out. A prepared model still needs its recorded
      // archive in place, since loading the receipt would otherwise have thrown.
      if (!receipt ||
          (state != nullptr && state->is_string() && state->as_string_view() == "prepared")) {
        candidates.push_back(std::move(model));
      }
    } catch (const VelloxError&) {
      // Left out; looked at again on the next listing.
    } catch (const std::system_error&) {
    }
  }
  return candidates;
}

}  // namespace vellox::network_model_archive
