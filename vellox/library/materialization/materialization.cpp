// The cache root, its shared helpers, the cache lock, entry targets and the recovery of abandoned
// extraction folders.
#include "vellox/library/materialization/materialization.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/sha256.hpp"
#include "base/sha256_read_ahead.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/materialization/internal.hpp"

namespace vellox::materialization {
namespace fs = std::filesystem;

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

namespace detail {

fs::path resolve(const fs::path& path) { return base::real_path(path); }

// A path that cannot be expanded comes back unchanged, so callers need no separate failure case.
fs::path expand_home(const fs::path& path) {
  std::optional<fs::path> expanded = base::expand_user(path);
  return expanded ? *expanded : path;
}

namespace {

// Splits on slashes and drops empty and "." parts, so "/a//./b/" and "a/b" both give [a, b]. A
// leading slash leaves no trace, which is why callers compare absoluteness separately. ".." stays
// an ordinary part. The views point into `text`, which must outlive them.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // With no slash left, `end` becomes text.size() and `at` moves one past it, which ends the loop.
  // Empty text gets one pass and yields nothing.
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = end + 1;
  }
  return out;
}

}  // namespace

// Compares whole components, not characters: "/cache-old/x" is not within "/cache", while
// "/cache/x" and "/cache" itself are. The test is purely textual, so links and ".." must be
// resolved beforehand, as require_inside does for its path.
bool is_within(const fs::path& inner, const fs::path& outer) {
  const std::string& inner_text = inner.native();
  const std::string& outer_text = outer.native();
  if (inner.is_absolute() != outer.is_absolute()) return false;
  const std::vector<std::string_view> a = components(inner_text);
  const std::vector<std::string_view> b = components(outer_text);
  if (a.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool same_path(std::string_view a, std::string_view b) {
  const bool a_absolute = !a.empty() && a.front() == '/';
  const bool b_absolute = !b.empty() && b.front() == '/';
  return a_absolute == b_absolute && components(a) == components(b);
}

// Turns "nothing is there" into nullopt, including a parent that is not a folder and a loop of
// links. Any other failure, such as denied permission, still throws, so it cannot be mistaken for
// an absent file.
std::optional<base::FileStatus> lstat_quiet(const fs::path& path) {
  try {
    return base::lstat_path(path);
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    if (error.code().category() == std::system_category() &&
        (code == ENOENT || code == ENOTDIR || code == ELOOP)) {
      return std::nullopt;
    }
    throw;
  }
}

bool is_single_component(std::string_view text) {
  return !text.empty() && text.find('/') == std::string_view::npos && text != ".";
}

// Accepts whole numbers from zero up to the int64 maximum. Both tests matter: one rejects values
// of another kind, the other integers that do not fit.
bool valid_integer(const Json& value) {
  const std::optional<std::int64_t> number = value.to_int64();
  return value.is_integer() && number && *number >= 0;
}

// A chunk size of zero is raised to one byte. A read failure surfaces as VelloxError with the
// system error nested inside, so callers handle one type and the cause is kept.
std::string sha256(const fs::path& path, std::size_t chunk_size) {
  try {
    return base::sha256_file_read_ahead(path, base::Links::Follow,
                                        chunk_size == 0 ? 1 : chunk_size);
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("cannot hash materialization input: " + path.string()));
  }
}

void write_json_atomic(const fs::path& path, const Json& payload) {
  // The registry is replaced by one rename; its folder is not synced afterwards (a lost update of
  // the cache's registry costs a re-materialization, not data).
  base::FilePublication publication(path, {.sync_folder = false});
  publication.write(base::as_bytes(format::canonical_json(payload)));
  publication.commit();
}

// Hashes a reduced copy of each record: "bytes" is renamed to "size", and fields outside these
// four do not affect the digest. Records are listed in the order given, with no sorting here.
// Changing a key name changes every digest.
std::string tree_sha256(const JsonArray& files) {
  JsonArray listed;
  listed.reserve(files.size());
  for (const Json& record : files) {
    listed.push_back(JsonObject{{"filename", record.at("filename")},
                                {"kind", record.at("kind")},
                                {"size", record.at("bytes")},
                                {"sha256", record.at("sha256")}});
  }
  return format::sha256_bytes(
      std::string_view(format::canonical_json(JsonObject{{"files", std::move(listed)}})));
}

// Reports a rejected path as nullopt instead of throwing, so a bad value read from JSON can be
// treated as invalid data.
std::optional<fs::path> safe_relative_path(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  try {
    return format::validate_member_path(value.as_string_view());
  } catch (const VelloxError&) {
    return std::nullopt;
  }
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Hashing a JSON object rather than joined text keeps the fields apart: ("ab", "c") and ("a",
// "bc") would join to the same string but get different ids here.
std::string entry_id(std::string_view archive_sha256, std::string_view label) {
  const Json identity = JsonObject{{"archive_sha256", archive_sha256}, {"label", label}};
  return format::sha256_bytes(std::string_view(format::canonical_json(identity)));
}

Json empty_registry() {
  return JsonObject{
      {"format", CACHE_FORMAT}, {"version", CACHE_VERSION}, {"entries", Json::object()}};
}

}  // namespace detail

fs::path default_cache_root() {
  const char* configured = std::getenv("VELLOX_MODEL_CACHE");
  // A variable that is set but empty counts as unset and falls through to the home folder.
  if (configured != nullptr && *configured != '\0') {
    return detail::resolve(detail::expand_home(fs::path(configured)));
  }
  const std::optional<fs::path> home = base::expand_user("~");
  if (!home) throw std::runtime_error("Could not determine home directory.");
  return detail::resolve(*home / "Library/Caches/Vellox/model-cache");
}

MaterializationCache::MaterializationCache(std::optional<fs::path> root,
                                           std::int64_t budget_bytes) {
  const fs::path requested = root ? detail::expand_home(*root) : default_cache_root();
  // This check must come before resolving, because the resolved path no longer shows that the root
  // itself was a link.
  const std::optional<base::FileStatus> requested_status = detail::lstat_quiet(requested);
  if (requested_status && requested_status->is_symlink()) {
    throw VelloxError("materialization cache root cannot be a symlink");
  }
  const fs::path resolved = detail::resolve(requested);
  if (budget_bytes <= 0) throw VelloxError("materialization cache budget must be positive");
  base::make_directories(resolved);
  // Checked again after creation, since the path may have been absent or different at the first
  // look. The members are assigned only once this passes.
  const std::optional<base::FileStatus> created = detail::lstat_quiet(resolved);
  if (!created || created->is_symlink() || !created->is_directory()) {
    throw VelloxError("materialization cache root is unsafe");
  }
  root_ = resolved;
  budget_bytes_ = budget_bytes;
  registry_path_ = root_ / REGISTRY_NAME;
}

// Never waits: if another holder has the lock, this throws VelloxError at once. The cache stays
// locked for as long as the returned Lock lives.
MaterializationCache::Lock MaterializationCache::locked() const {
  const fs::path lock_path = root_ / LOCK_NAME;
  const std::optional<base::FileStatus> existing = detail::lstat_quiet(lock_path);
  if (existing && existing->is_symlink()) throw VelloxError("materialization cache lock is unsafe");
  // A folder at the lock's path would block creating the lock file. An empty one is removed; one
  // with content makes the removal fail and is reported as busy or in need of repair.
  if (existing && existing->is_directory()) {
    try {
      base::remove_empty_directory(lock_path);
    } catch (const std::system_error&) {
      std::throw_with_nested(VelloxError("materialization cache is busy or needs repair"));
    }
  }
  try {
    return Lock(base::lock_private_file(lock_path, /*wait=*/false));
  } catch (const base::PrivateLockError& error) {
    if (error.problem() == base::PrivateLockError::Problem::Busy) {
      // Rethrowing the nested error makes it the exception being handled, so throw_with_nested
      // attaches the system error itself and not the PrivateLockError around it.
      try {
        std::rethrow_if_nested(error);  // the flock failure is the cause to report
      } catch (const std::system_error&) {
        std::throw_with_nested(VelloxError("materialization cache is busy"));
      }
    }
    throw VelloxError("materialization cache lock is unsafe");
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("materialization cache lock is unavailable"));
  }
}

namespace {

void require_identity(std::string_view archive_digest, std::string_view label) {
  if (archive_digest.empty() || !detail::is_single_component(label)) {
    throw VelloxError("unsafe materialization identity");
  }
}

// Resolves before comparing, so a link inside the cache that leads elsewhere is caught. `root`
// must already be resolved; root_ is, from the constructor.
void require_inside(const fs::path& path, const fs::path& root) {
  if (!detail::is_within(detail::resolve(path), root)) {
    throw VelloxError("materialization target escapes the cache");
  }
}

// Uses the wall clock because the result is compared with file modification times, which a steady
// clock could not match.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Builds root / digest / label / file name and returns that joined path, not its resolved form.
// Nothing is created on disk.
fs::path MaterializationCache::target(std::string_view archive_digest, std::string_view label,
                                      std::string_view filename) const {
  require_identity(archive_digest, label);
  // An empty file name would make the file target the label's folder itself.
  if (!detail::is_single_component(filename)) throw VelloxError("unsafe materialization identity");
  const fs::path joined = root_ / archive_digest / label / filename;
  require_inside(joined, root_);
  return joined;
}

fs::path MaterializationCache::bundle_target(std::string_view archive_digest,
                                             std::string_view label) const {
  require_identity(archive_digest, label);
  const fs::path joined = root_ / archive_digest / label;
  require_inside(joined, root_);
  return joined;
}

// On return the parent folder exists and the target does not. Leftover staging is handled first,
// so if any of it is refused, the existing target is still untouched. It takes no lock itself.
void MaterializationCache::prepare_materialization_target(const fs::path& target) const {
  require_inside(target, root_);
  const fs::path parent = target.parent_path();
  base::make_directories(parent);

  const std::string name = target.filename().native();
  for (const std::string& entry : base::list_directory(parent)) {
    // Exactly the extractors' staging names: a sibling target whose name extends this one (two
    // labels differing by a dotted ending) keeps its own staging.
    if (!base::is_temporary_name(entry, name, ".extracting")) continue;
    const fs::path staging = parent / entry;
    const std::optional<base::FileStatus> status = base::lstat_path(staging);
    if (!status) base::throw_system_error(ENOENT, "lstat", staging);
    if (status->is_symlink() || !status->is_directory()) {
      throw VelloxError("materialization staging path is unsafe");
    }
    if (status->owner != ::getuid()) {
      throw VelloxError("materialization staging path is not app-owned");
    }
    const std::int64_t now = now_ns();
    // The limit is converted from seconds to nanoseconds: 60 seconds would be 60,000,000,000. An
    // age exactly at the limit counts as stale. A modification time in the future gives a negative
    // age and so counts as recent.
    if (now - status->modification_ns < STALE_EXTRACTION_SECONDS * 1000000000LL) {
      throw VelloxError("materialization staging path is recent; recovery is still pending");
    }
    // Renamed out of the staging pattern first, so that an interrupted deletion never leaves
    // something that looks like a live extraction.
    const fs::path quarantine = parent / ("." + name + "." + std::to_string(::getpid()) + "." +
                                          std::to_string(now) + ".cleanup");
    // The process id and the time in the new name keep it distinct from the leftovers of other
    // runs.
    base::remove_renamed_out(staging, quarantine);
  }

  const std::optional<base::FileStatus> existing = base::lstat_path(target);
  if (!existing) return;
  // Tested before the folder case, so that a link is refused rather than removed or followed.
  if (existing->is_symlink()) throw VelloxError("materialization target cannot be a symbolic link");
  if (existing->is_directory()) {
    base::remove_tree(target);
  } else {
    base::remove_file(target);
  }
}

namespace {

constexpr std::string_view MATERIALIZING = ".materializing";

// Whether `name` is a temporary name that base::temporary_name gives for some final name with the
// restorers' suffix.
bool is_materializing_name(std::string_view name) {
  // The tail is a dot, the random characters and the suffix. If there were 8 random characters, it
  // would be 1 + 8 + 14 = 23 long; ".model.bin.XXXXXXXX.materializing" has 33 characters, so the
  // final name takes 33 - 23 - 1 = 9: "model.bin".
  const std::size_t tail = base::TEMPORARY_RANDOM_CHARACTERS + 1 + MATERIALIZING.size();
  // A name no longer than the tail plus its leading dot has no final name, and this also keeps the
  // subtraction below from wrapping around.
  if (name.size() <= tail + 1 || name.front() != '.' || !name.ends_with(MATERIALIZING)) {
    return false;
  }
  const std::string_view final_name = name.substr(1, name.size() - tail - 1);
  return base::is_temporary_name(name, final_name, MATERIALIZING);
}

// Returns how many entries were removed, a whole folder counting as one. `depth` is how many
// further levels may be entered: starting at 2, the root, digest and label folders are listed, but
// nothing deeper. A folder that cannot be listed counts as zero, while a failed deletion
// propagates.
std::size_t remove_materializing_entries(const fs::path& folder, int depth) {
  std::size_t removed = 0;
  std::vector<std::string> entries;
  try {
    entries = base::list_directory(folder);
  } catch (const std::system_error&) {
    return 0;
  }
  for (const std::string& entry : entries) {
    const fs::path path = folder / entry;
    const std::optional<base::FileStatus> status = detail::lstat_quiet(path);
    // The entry may have vanished since the listing. Links are skipped, so the walk does not leave
    // the cache through one.
    if (!status || status->is_symlink()) continue;
    if (is_materializing_name(entry)) {
      // Temporaries of another user are left alone and not counted.
      if (status->owner != ::getuid()) continue;
      if (status->is_directory()) {
        base::remove_tree(path);
      } else if (status->is_regular()) {
        base::remove_file(path);
      } else {
        continue;
      }
      ++removed;
    } else if (depth > 0 && status->is_directory()) {
      removed += remove_materializing_entries(path, depth - 1);
    }
  }
  return removed;
}

}  // namespace

std::size_t MaterializationCache::remove_interrupted_materializations() const {
  // Declared outside the try block so that the lock outlives it and is held until the sweep ends.
  std::optional<Lock> held;
  try {
    held.emplace(locked());
  } catch (const VelloxError&) {
    return 0;  // in use: whoever holds it owns what is in progress
  }
  // root / archive digest / label / file: the temporaries sit beside their targets.
  return remove_materializing_entries(root_, 2);
}

}  // namespace vellox::materialization
