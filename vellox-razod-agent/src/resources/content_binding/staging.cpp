/*
 * Puts a proven copy of the publisher program into a private directory named after its digest. The
 * source is hashed first; an existing target is then only verified, while a missing one is built
 * by copying into a temporary file named after this process's pid, hashing that copy, renaming it
 * and hashing the result again. The directory tree is the only state shared between calls and
 * processes, and the pid in the name keeps their copies apart. File helper failures arrive as
 * std::system_error and leave as error values, except during stale-copy cleanup, which ignores
 * them.
 */
#include "vellox-razod-agent/src/resources/content_binding/staging.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/sha256.hpp"

namespace vellox_razod_agent::content_binding {
namespace {

namespace fs = std::filesystem;
constexpr ContentBindingError UNSAFE = ContentBindingError::UnsafeAdapter;
constexpr ContentBindingError STORAGE = ContentBindingError::Storage;
constexpr std::string_view TEMP_PREFIX = ".publisher.";
constexpr std::string_view TEMP_SUFFIX = ".tmp";

// The entry itself; nullopt when nothing is there, a system error when it cannot be inspected.
std::optional<base::FileStatus> inspect(const fs::path& path, bool& failed) {
  failed = false;
  try {
    return base::lstat_path(path);
  } catch (const std::system_error&) {
    failed = true;
    return std::nullopt;
  }
}

unsigned permission_bits(const base::FileStatus& status) { return status.mode & 0777; }

// Decides whether a leftover may be deleted. Copies are created with 0700, which a umask can
// reduce to 0600, so both are accepted; a link fails because the status describes the link itself.
bool own_private_file(const base::FileStatus& status) {
  const unsigned bits = permission_bits(status);
  return status.is_regular() && status.owner == ::geteuid() && (bits == 0600 || bits == 0700);
}

// The pid of a temporary copy's name, or none for any other name.
std::optional<pid_t> temp_pid(std::string_view name) {
  // In ".publisher.tmp" prefix and suffix share a dot, so the length 14 - 11 - 4 wraps round and
  // substr yields "tmp", which from_chars then refuses.
  if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return std::nullopt;
  const std::string_view digits =
      name.substr(TEMP_PREFIX.size(), name.size() - TEMP_PREFIX.size() - TEMP_SUFFIX.size());
  // Ten digits are enough for 2147483647, and refusing leading zeros gives each pid a single
  // spelling.
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) {
    return std::nullopt;
  }
  long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Zero and negative numbers must not get through: kill would take them for process groups. "12x"
  // fails because parsing stops before the end.
  if (error != std::errc() || end != digits.data() + digits.size() || value < 1 ||
      value > 0x7fffffff) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

// A process this user could signal is alive; its copy may still be in progress.
bool live_process_of_user(pid_t pid) { return ::kill(pid, 0) == 0; }

// Copies left by starts that died while they staged: the user's private files under a temporary
// name whose process no longer runs. Everything else stays where it is.
void remove_stale_copies(const fs::path& directory) {
  std::vector<std::string> names;
  try {
    names = base::list_directory(directory);
  } catch (const std::system_error&) {
    return;
  }
  const pid_t self = ::getpid();
  for (const std::string& name : names) {
    const std::optional<pid_t> pid = temp_pid(name);
    // A copy under this process's own pid is left to the caller, which reports a failed removal
    // instead of ignoring it.
    if (!pid || *pid == self || live_process_of_user(*pid)) continue;
    bool failed = false;
    const std::optional<base::FileStatus> status = inspect(directory / name, failed);
    if (!status || !own_private_file(*status)) continue;
    try {
      base::remove_file(directory / name);
    } catch (const std::system_error&) {
    }
  }
}

}  // namespace

fs::path adapter_path(const fs::path& state_root, std::string_view publisher_sha256) {
  return state_root / "state-v1" / "content-adapters" / "ai" / std::string(publisher_sha256) /
         "publisher";
}

// Recurses upwards to the nearest existing directory, checks that one, and creates the missing
// ones on the way back down. If only the state root exists, the root is checked and then state-v1,
// content-adapters, ai and the digest directory are made in that order.
Check create_private_tree(const fs::path& directory) {
  bool failed = false;
  const std::optional<base::FileStatus> status = inspect(directory, failed);
  if (failed) return STORAGE;
  if (status) {
    if (!status->is_directory() || status->owner != ::geteuid() ||
        permission_bits(*status) != 0700) {
      return UNSAFE;
    }
    return std::nullopt;
  }
  const fs::path parent = directory.parent_path();
  // Ends the recursion at a relative path's start or at "/", which is its own parent.
  if (parent.empty() || parent == directory) return STORAGE;
  if (const Check error = create_private_tree(parent)) return error;
  try {
    base::make_directory(directory, 0700);
    // A umask can take bits away at creation, and a later call accepts nothing but exactly 0700.
    base::set_directory_permissions(directory, 0700);
  } catch (const std::system_error&) {
    return STORAGE;
  }
  return std::nullopt;
}

Result<base::ReadableFile> bounded_publisher_file(const fs::path& path) {
  bool failed = false;
  const std::optional<base::FileStatus> status = inspect(path, failed);
  if (!status || !status->is_regular() || status->size < 1 || status->size > MAX_PUBLISHER_BYTES) {
    return UNSAFE;
  }
  base::ReadableFile file;
  try {
    file = base::open_read_only(path, base::Links::Refuse);
  } catch (const std::system_error&) {
    return UNSAFE;
  }
  // Repeats the checks on what was really opened, since the path may have been replaced after it
  // was inspected.
  if (!file.status.is_regular() || file.status.size != status->size) return UNSAFE;
  return file;
}

Result<std::string> sha256_file(const fs::path& path) {
  Result<base::ReadableFile> opened = bounded_publisher_file(path);
  if (auto* error = std::get_if<ContentBindingError>(&opened)) return *error;
  base::ReadableFile& file = std::get<base::ReadableFile>(opened);
  std::uint64_t size = 0;
  try {
    size = base::stat_fd(file.fd.get()).size;
  } catch (const std::system_error&) {
    return STORAGE;
  }
  base::Sha256 digest;
  base::Bytes buffer(STAGING_CHUNK_BYTES);
  std::uint64_t total = 0;
  // The bound is inclusive so that a file of exactly the maximum size gets one more read, which
  // returns 0 and ends the loop. Growth is caught inside the loop and shrinking after it, both
  // against the size taken from the open descriptor.
  while (total <= MAX_PUBLISHER_BYTES) {
    std::size_t n = 0;
    try {
      n = base::read_some(file.fd.get(), buffer);
    } catch (const std::system_error&) {
      return STORAGE;
    }
    if (n == 0) break;
    total += n;
    if (total > size) return UNSAFE;
    digest.update(base::ByteView(buffer.data(), n));
  }
  if (total != size) return UNSAFE;
  return digest.finish_hex();
}

// Owner and permission bits are not checked here, so a packaged program with 0755 passes. The
// digest comparison is textual and needs lower-case hexadecimal.
Check validate_source_adapter(const fs::path& path, std::string_view sha256) {
  bool failed = false;
  const std::optional<base::FileStatus> status = inspect(path, failed);
  if (!status || !status->is_regular()) return UNSAFE;
  Result<std::string> digest = sha256_file(path);
  if (auto* error = std::get_if<ContentBindingError>(&digest)) return *error;
  if (std::get<std::string>(digest) != sha256) return UNSAFE;
  return std::nullopt;
}

Check validate_staged_adapter(const fs::path& path, std::string_view sha256) {
  bool failed = false;
  const std::optional<base::FileStatus> first = inspect(path, failed);
  // The mask 0677 leaves out the owner's execute bit: 0700 and 0600 both give 0600 and pass, while
  // 0755 gives 0655 and fails. The second inspection then insists on 0700.
  if (!first || !first->is_regular() || first->owner != ::geteuid() ||
      (permission_bits(*first) & 0677) != 0600) {
    return UNSAFE;
  }
  const std::optional<base::FileStatus> second = inspect(path, failed);
  if (!second || !second->is_regular() || second->owner != ::geteuid() ||
      permission_bits(*second) != 0700) {
    return UNSAFE;
  }
  Result<std::string> digest = sha256_file(path);
  if (auto* error = std::get_if<ContentBindingError>(&digest)) return *error;
  if (std::get<std::string>(digest) != sha256) return UNSAFE;
  return std::nullopt;
}

Result<fs::path> stage_verified_ai_adapter(const fs::path& state_root, const fs::path& source,
                                           const VerifiedContentBinding& binding) {
  const std::string& expected = binding.publisher_sha256;
  // 1 to 3.
  if (const Check error = validate_source_adapter(source, expected)) return *error;
  const fs::path target = adapter_path(state_root, expected);
  bool failed = false;
  // The call must come first because it sets the flag read after it. Any entry, or a failed
  // inspection, leads to verification, so an existing target is never overwritten from here.
  if (inspect(target, failed) || failed) {
    if (const Check error = validate_staged_adapter(target, expected)) return *error;
    return target;
  }
  // 4, 5.
  const fs::path directory = target.parent_path();
  if (directory.empty()) return STORAGE;
  if (const Check error = create_private_tree(directory)) return *error;
  remove_stale_copies(directory);
  const fs::path temp = directory / (std::string(TEMP_PREFIX) + std::to_string(::getpid()) +
                                     std::string(TEMP_SUFFIX));
  // A failed staging leaves its copy behind, and an earlier process may have had the same pid.
  // O_EXCL below would fail on such an entry, so it has to go first.
  const std::optional<base::FileStatus> leftover = inspect(temp, failed);
  if (failed) return STORAGE;
  if (leftover) {
    if (!own_private_file(*leftover)) return UNSAFE;
    try {
      base::remove_file(temp);
    } catch (const std::system_error&) {
      return STORAGE;
    }
  }
  // 6.
  Result<base::ReadableFile> opened = bounded_publisher_file(source);
  if (auto* error = std::get_if<ContentBindingError>(&opened)) return *error;
  base::ReadableFile& input = std::get<base::ReadableFile>(opened);
  std::uint64_t size = 0;
  try {
    // The source is opened anew, so the first proof does not cover the bytes read now; the digest
    // check of the copy does.
    size = base::stat_fd(input.fd.get()).size;
  } catch (const std::system_error&) {
    return STORAGE;
  }
  // 7 to 9.
  try {
    base::UniqueFd output = base::open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0700);
    base::Bytes buffer(STAGING_CHUNK_BYTES);
    std::uint64_t copied = 0;
    while (copied <= MAX_PUBLISHER_BYTES) {
      const std::size_t n = base::read_some(input.fd.get(), buffer);
      if (n == 0) break;
      base::write_all(output.get(), base::ByteView(buffer.data(), n));
      copied += n;
    }
    if (copied != size) return UNSAFE;
    // The bytes must be on disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    base::sync_fd(output.get());
    base::set_permissions_fd(output.get(), 0700);
    output.close();
  } catch (const std::system_error&) {
    return STORAGE;
  }
  input.fd.reset();
  // 10 to 12: only a copy proven on disk is renamed into place, and proven again there.
  if (const Check error = validate_source_adapter(temp, expected)) return *error;
  try {
    // The rename is atomic within the directory. If two processes get here together, the later one
    // replaces the target with bytes of the same digest.
    base::rename_path(temp, target);
    base::fs_point("content-adapter-renamed");
  } catch (const std::system_error&) {
    return STORAGE;
  }
  // Adds the owner and mode checks that the proof of the copy lacks. On failure the target stays
  // in place, and later calls verify it again rather than replace it.
  if (const Check error = validate_staged_adapter(target, expected)) return *error;
  return target;
}

}  // namespace vellox_razod_agent::content_binding
