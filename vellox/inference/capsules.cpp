#include "vellox/inference/capsules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::inference::capsules {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr std::string_view SAMPLE_DOMAIN_TAG{"\0vellox-sample-v1\0", 18};

// The path without a trailing separator, as a comparison by components expects.
fs::path without_trailing_separator(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

Json PrivateFileSnapshot::private_dict() const {
  return base::JsonObject{{"path", path.string()},
                          {"device", device},
                          {"inode", inode},
                          {"bytes", bytes},
                          {"modified_ns", modified_ns},
                          {"changed_ns", changed_ns},
                          {"sample_sha256", sample_sha256},
                          {"fingerprint", fingerprint}};
}

namespace detail {

base::Bytes read_exact_at(int fd, std::int64_t size, std::int64_t offset) {
  if (size < 0 || offset < 0) throw CapsuleChangedError("capsule sample range is invalid");
  base::Bytes out(static_cast<std::size_t>(size));
  std::size_t consumed = 0;
  while (consumed < out.size()) {
    std::size_t got = 0;
    try {
      got = base::read_at(fd, std::span(out).subspan(consumed),
                          static_cast<std::uint64_t>(offset) + consumed);
    } catch (const std::system_error&) {
      std::throw_with_nested(CapsuleChangedError("capsule sample cannot be read"));
    }
    if (got == 0) throw CapsuleChangedError("capsule sample ended unexpectedly");
    consumed += got;
  }
  return out;
}

PrivateFileSnapshot snapshot(const fs::path& path) {
  if (!path.is_absolute())
    throw CapsuleChangedError("capsule member is not a direct absolute file");
  const std::optional<base::FileStatus> link = base::lstat_path(path);
  if (link && (link->mode & S_IFMT) == S_IFLNK) {
    throw CapsuleChangedError("capsule member is not a direct absolute file");
  }
  // Non-blocking and no final link: a FIFO or a link swapped in after the test cannot stall or
  // redirect the open. The descriptor closes on every way out.
  const base::ReadableFile file = base::open_read_only(path, base::Links::Refuse);
  const base::FileStatus& status = file.status;
  if (!status.is_regular() || status.size == 0) {
    throw CapsuleChangedError("capsule member is not a non-empty regular file");
  }
  const auto size = static_cast<std::int64_t>(status.size);
  const std::int64_t sample = std::min<std::int64_t>(FILE_SAMPLE_BYTES, size);
  const base::Bytes first = read_exact_at(file.fd.get(), sample, 0);
  const base::Bytes last = read_exact_at(
      file.fd.get(), sample, std::max<std::int64_t>(size - std::int64_t{FILE_SAMPLE_BYTES}, 0));
  base::Sha256 hash;
  hash.update(first);
  hash.update(base::as_bytes(SAMPLE_DOMAIN_TAG));
  hash.update(last);
  PrivateFileSnapshot result;
  result.path = path;
  result.device = status.device;
  result.inode = status.inode;
  result.bytes = status.size;
  result.modified_ns = status.modification_ns;
  result.changed_ns = status.status_change_ns;
  result.sample_sha256 = hash.finish_hex();
  const Json document = base::JsonObject{{"format", "vellox-file-fingerprint"},
                                         {"version", 1},
                                         {"device", result.device},
                                         {"inode", result.inode},
                                         {"bytes", result.bytes},
                                         {"modified_ns", result.modified_ns},
                                         {"changed_ns", result.changed_ns},
                                         {"sample_sha256", result.sample_sha256}};
  result.fingerprint = "file-v1:" + format::sha256_bytes(format::canonical_json(document));
  return result;
}

fs::path approved_root(const fs::path& value) {
  const fs::path requested =
      without_trailing_separator(fs::absolute(base::expand_user(value).value_or(value)));
  const std::optional<base::FileStatus> status = base::lstat_path(requested);
  if (!status || (status->mode & S_IFMT) == S_IFLNK || !status->is_directory()) {
    throw CapsuleRegistryError("approved model root is missing or unsafe");
  }
  fs::path resolved;
  try {
    resolved = base::real_path_strict(requested);
  } catch (const std::system_error&) {
    std::throw_with_nested(CapsuleRegistryError("approved model root cannot be resolved"));
  }
  if (resolved != requested) {
    throw CapsuleRegistryError("approved model root must not traverse symbolic links");
  }
  return resolved;
}

bool within_approved_roots(const fs::path& path, const std::vector<fs::path>& roots) noexcept {
  std::error_code error;
  const fs::path resolved = base::real_path_strict(path, error);
  if (error || resolved.empty()) return false;
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& root) { return starts_with_components(resolved, root); });
}

}  // namespace detail

}  // namespace vellox::inference::capsules
