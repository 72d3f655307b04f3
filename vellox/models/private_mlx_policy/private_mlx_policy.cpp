/*
 * Holds the rules under which private model files may be read and written. Building a policy
 * checks its limits and resolves its roots once; later path checks compare resolved paths with
 * those roots. Reading goes from an enabled policy through home expansion, a link test and
 * containment to an open beneath the matching root, and then to type and size. Destinations take a
 * similar route through their parent folder, since they must not exist yet. Budgets are checked
 * apart from this, and the meter and lease at the end keep a running count of memory against a
 * limit.
 */
#include "vellox/models/private_mlx_policy/private_mlx_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "vellox/archive/errors.hpp"

namespace vellox::private_mlx_policy {
namespace {

namespace fs = std::filesystem;
using errors::FormatError;
using errors::VelloxError;

// Errors that mean "nothing is there": a missing entry, a non-folder on the way, a link loop.
bool means_absent(int code) noexcept { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

// The path value a caller's text stands for: repeated separators, "." components and a trailing
// separator dropped; ".." kept for resolution to judge.
fs::path path_value(const fs::path& path) {
  fs::path out;
  if (path.has_root_directory()) out = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  // Text such as "./" loses its only component above; "." keeps it distinct from an empty path.
  if (out.empty() && !path.empty()) out = ".";
  return out;
}

// "~" and "~user" become home folders; a prefix that names no known user stays as written.
fs::path expand_home(const fs::path& path) {
  const fs::path value = path_value(path);
  // Emptiness is tested first because begin() of an empty path must not be dereferenced.
  if (value.empty() || value.is_absolute() || !value.begin()->string().starts_with('~')) {
    return value;
  }
  const std::optional<fs::path> expanded = base::expand_user(value);
  return expanded ? path_value(*expanded) : value;
}

// Whether the last component is itself a symbolic link (a dangling one too).
bool is_link(const fs::path& path) {
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    return status && status->is_symlink();
  } catch (const std::system_error& error) {
    // Only errors that mean absence count as "no link". Others, such as a refused permission, go
    // on to the caller, so an unknown state is not taken for a plain file.
    if (means_absent(error.code().value())) return false;
    throw;
  }
}

// Whether something exists at `path`, links followed (a dangling link does not exist).
bool present(const fs::path& path) {
  struct ::stat status {};
  if (::stat(path.c_str(), &status) == 0) return true;
  // Saved at once, because later calls may overwrite errno.
  const int code = errno;
  if (means_absent(code)) return false;
  base::throw_system_error(code, "stat", path);
}

bool is_folder(const fs::path& path) {
  struct ::stat status {};
  if (::stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  const int code = errno;
  if (means_absent(code)) return false;
  base::throw_system_error(code, "stat", path);
}

// Compares whole components, so "/data/app2" is not inside "/data/app" although the text begins
// the same way. A path equal to the root counts as inside. Both must already be resolved, since
// ".." is compared here like an ordinary name.
bool inside(const fs::path& path, const fs::path& root) {
  auto at = path.begin();
  for (const fs::path& part : root) {
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

// With nested roots the first in list order wins. The pointer refers into `roots` and is valid
// only as long as that vector is unchanged.
const fs::path* containing_root(const fs::path& resolved, const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    if (inside(resolved, root)) return &root;
  }
  return nullptr;
}

std::string named(std::string_view label, std::string_view tail) {
  std::string out = "private MLX ";
  out += label;
  out += tail;
  return out;
}

// Keeps its own copy of the matching root, because the open that follows has to start from it.
struct Contained {
  fs::path resolved;
  fs::path root;
};

Contained contain(const fs::path& path, const std::vector<fs::path>& roots,
                  std::string_view label) {
  const fs::path declared = expand_home(path);
  fs::path resolved;
  try {
    // Strict resolution fails for a missing path, so this serves only things that already exist.
    // The system error stays nested in the one thrown below.
    resolved = base::real_path_strict(declared);
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError(named(label, " is unavailable: ") + declared.string()));
  }
  const fs::path* root = containing_root(resolved, roots);
  if (root == nullptr) throw VelloxError(named(label, " is outside its app-owned roots"));
  return {std::move(resolved), *root};
}

void check_limit(std::int64_t value, std::int64_t ceiling, const char* name) {
  // Limits are signed, so a negative one can be named as such instead of wrapping to a huge value.
  if (value < 0) throw std::invalid_argument(std::string(name) + " must be a non-negative integer");
  if (value > ceiling) {
    throw std::invalid_argument(std::string(name) + " exceeds the compiled private-reader ceiling");
  }
}

}  // namespace

PrivateMlxReadPolicy::PrivateMlxReadPolicy(Fields fields) {
  const PrivateMlxLimits& limits = fields.limits;
  check_limit(limits.max_archive_bytes, COMPILED_MAX_ARCHIVE_BYTES, "max_archive_bytes");
  check_limit(limits.max_manifest_bytes, COMPILED_MAX_MANIFEST_BYTES, "max_manifest_bytes");
  check_limit(limits.max_output_bytes, COMPILED_MAX_OUTPUT_BYTES, "max_output_bytes");
  check_limit(limits.max_working_bytes, COMPILED_MAX_WORKING_BYTES, "max_working_bytes");
  check_limit(limits.max_memory_bytes, COMPILED_MAX_MEMORY_BYTES, "max_memory_bytes");
  check_limit(limits.disk_reserve_bytes, COMPILED_MAX_WORKING_BYTES, "disk_reserve_bytes");
  // Applies to disabled policies built here too, as does the ceiling check on each limit.
  if (limits.max_memory_bytes < MIN_MEMORY_BYTES) {
    throw std::invalid_argument("private MLX memory budget is below the supported minimum");
  }
  // Roots are replaced by their resolved form, which the component comparison in `inside` relies
  // on. A missing root fails here and not at the first read.
  for (fs::path& root : fields.read_roots) root = normalize_private_root(root);
  for (fs::path& root : fields.write_roots) root = normalize_private_root(root);
  if (fields.enabled && (fields.read_roots.empty() || fields.write_roots.empty())) {
    throw std::invalid_argument("enabled private MLX policy requires read and write roots");
  }
  fields_ = std::move(fields);
}

PrivateMlxReadPolicy PrivateMlxReadPolicy::enabled_for(std::vector<fs::path> read_roots,
                                                       std::vector<fs::path> write_roots,
                                                       PrivateMlxLimits limits) {
  return PrivateMlxReadPolicy(Fields{.enabled = true,
                                     .read_roots = std::move(read_roots),
                                     .write_roots = std::move(write_roots),
                                     .limits = limits});
}

// Compares the limits one by one, so a limit added to the struct has to be added here to take
// part. Root lists are equal only in the same order.
bool operator==(const PrivateMlxReadPolicy& a, const PrivateMlxReadPolicy& b) {
  const PrivateMlxLimits& x = a.fields().limits;
  const PrivateMlxLimits& y = b.fields().limits;
  return a.enabled() == b.enabled() && a.read_roots() == b.read_roots() &&
         a.write_roots() == b.write_roots() && x.max_archive_bytes == y.max_archive_bytes &&
         x.max_manifest_bytes == y.max_manifest_bytes && x.max_output_bytes == y.max_output_bytes &&
         x.max_working_bytes == y.max_working_bytes && x.max_memory_bytes == y.max_memory_bytes &&
         x.disk_reserve_bytes == y.disk_reserve_bytes &&
         x.allow_legacy_readers == y.allow_legacy_readers;
}

const PrivateMlxReadPolicy& disabled_private_mlx_policy() {
  // Built on first use, with thread-safe initialisation, and shared by the callers, so the
  // returned reference stays valid between calls.
  static const PrivateMlxReadPolicy policy;
  return policy;
}

void require_private_policy(const PrivateMlxReadPolicy& policy) {
  if (!policy.enabled()) {
    throw VelloxError("private MLX readers are disabled; an explicit app-owned policy is required");
  }
}

fs::path normalize_private_root(const fs::path& value) {
  const fs::path root = expand_home(value);
  // Must precede resolution, which would replace the link with its target. Links higher up are
  // accepted and resolved.
  if (is_link(root)) throw std::invalid_argument("private MLX roots cannot be symbolic links");
  fs::path resolved;
  try {
    resolved = base::real_path_strict(root);
  } catch (const std::system_error&) {
    std::throw_with_nested(
        std::invalid_argument("private MLX root is unavailable: " + root.string()));
  }
  if (!is_folder(resolved)) {
    throw std::invalid_argument("private MLX root is not a directory: " + resolved.string());
  }
  return resolved;
}

fs::path require_inside_roots(const fs::path& path, const std::vector<fs::path>& roots,
                              std::string_view label) {
  return contain(path, roots, label).resolved;
}

base::ReadableFile open_private_regular(const fs::path& path, const PrivateMlxReadPolicy& policy,
                                        std::string_view label,
                                        std::optional<std::uint64_t> maximum_bytes) {
  require_private_policy(policy);
  const fs::path declared = expand_home(path);
  // Refused even when the target lies inside a read root; after `contain` the link could no longer
  // be seen.
  if (is_link(declared)) throw VelloxError(named(label, " cannot be a symbolic link"));
  const Contained found = contain(declared, policy.read_roots(), label);
#ifndef O_NOFOLLOW
  // Without O_NOFOLLOW each call that gets this far ends here, whatever the path.
  throw VelloxError("private MLX no-follow opening is unavailable on this runtime");
#endif
  // Opened beneath the root that contains it, no component followed, so that a folder swapped
  // for a link after the resolution above cannot lead the open elsewhere.
  base::ReadableFile file;
  try {
    // For root "/data/m" and file "/data/m/a/x.bin" this gives "a/x.bin", the part still to be
    // opened below the root.
    fs::path relative = found.resolved.lexically_relative(found.root);
    if (relative.empty()) relative = ".";
    file = base::open_read_only_beneath(found.root, relative);
  } catch (const std::system_error&) {
    std::throw_with_nested(
        VelloxError("cannot open private MLX " + std::string(label) + " without following links"));
  }
  // Type and size come from the status delivered with the open file, not from a second look at the
  // path, which might by then name something else.
  if (!file.status.is_regular()) throw VelloxError(named(label, " must be a regular file"));
  // A caller's maximum takes the place of the policy's archive limit. A file of exactly the limit
  // is accepted.
  const std::uint64_t limit = maximum_bytes ? *maximum_bytes : policy.max_archive_bytes();
  if (file.status.size > limit)
    throw FormatError(named(label, " exceeds its configured size limit"));
  return file;
}

// Only checks and returns the resolved path; nothing is created or reserved, so the name can still
// be taken before the caller writes.
fs::path validate_private_destination(const fs::path& path, const PrivateMlxReadPolicy& policy,
                                      std::string_view label) {
  require_private_policy(policy);
  const fs::path destination = expand_home(path);
  // Both tests are needed: `present` follows links and reports a dangling one as absent.
  if (is_link(destination) || present(destination)) {
    throw VelloxError(named(label, " already exists or is a symbolic link"));
  }
  fs::path parent = destination.parent_path();
  // A bare name such as "out.bin" has no parent part and means the current folder.
  if (parent.empty()) parent = ".";
  if (is_link(parent)) throw VelloxError(named(label, " parent cannot be a symbolic link"));
  // Climbs from the parent to the nearest thing that exists and stops there, or at the file system
  // root, which is its own parent. The link test precedes `present`, because a link with a live
  // target also counts as present.
  for (fs::path probe = parent.is_absolute() ? parent : fs::current_path() / parent;
       probe.parent_path() != probe; probe = probe.parent_path()) {
    if (is_link(probe)) throw VelloxError(named(label, " parent chain contains a link"));
    if (present(probe)) break;
  }
  fs::path resolved;
  try {
    resolved = base::real_path_strict(parent);
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError(named(label, " parent is unavailable")));
  }
  // The parent is what gets tested, since a destination that does not exist cannot be resolved
  // strictly. A file directly in a write root is accepted.
  if (containing_root(resolved, policy.write_roots()) == nullptr) {
    throw VelloxError(named(label, " is outside its app-owned write roots"));
  }
  return resolved / destination.filename();
}

void check_working_budget(const PrivateMlxReadPolicy& policy, std::int64_t output_bytes,
                          std::int64_t working_bytes) {
  const std::pair<std::int64_t, std::pair<const char*, std::uint64_t>> checks[] = {
      {output_bytes, {"output", policy.max_output_bytes()}},
      {working_bytes, {"working set", policy.max_working_bytes()}}};
  for (const auto& [value, rule] : checks) {
    const auto& [word, limit] = rule;
    // Must come before the cast below, which would turn -1 into the largest unsigned value and
    // report it as over the limit.
    if (value < 0) throw FormatError(std::string("private MLX ") + word + " budget is malformed");
    if (static_cast<std::uint64_t>(value) > limit) {
      throw FormatError(std::string("private MLX ") + word + " exceeds its configured limit");
    }
  }
}

void MemoryMeter::acquire(std::uint64_t bytes) {
  // Compares by subtraction so that no sum can overflow; the first test keeps `limit_ - bytes`
  // from wrapping. With limit 100 and 70 live, 30 more fits exactly and 31 throws, leaving both
  // counters unchanged.
  if (bytes > limit_ || live_ > limit_ - bytes) {
    throw errors::FormatError(exceeded_message_);
  }
  live_ += bytes;
  peak_ = std::max(peak_, live_);
}

void MemoryLease::resize(std::uint64_t bytes) {
  // A lease without a meter does no accounting, and its byte count stays as it was.
  if (meter_ == nullptr) return;
  if (bytes > bytes_) {
    // Charges only the difference: growing from 40 to 100 acquires 60. If that throws, `bytes_`
    // still holds 40, matching what the meter has counted.
    meter_->acquire(bytes - bytes_);
  } else {
    meter_->release(bytes_ - bytes);
  }
  bytes_ = bytes;
}

void MemoryLease::resize_down(std::uint64_t bytes) noexcept {
  // Makes no call to `acquire`, whose exception would end the program if it left a noexcept
  // function.
  if (meter_ != nullptr && bytes < bytes_) meter_->release(bytes_ - bytes);
  bytes_ = bytes;
}

}  // namespace vellox::private_mlx_policy
