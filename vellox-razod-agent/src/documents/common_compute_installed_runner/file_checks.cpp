#include <unistd.h>

#include <array>
#include <system_error>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/common_compute_installed_runner/common_compute_installed_runner.hpp"

namespace vellox_razod_agent::common_compute_installed_runner {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t DIGEST_READ_BYTES = 1048576;

std::optional<base::FileStatus> own_status(const fs::path& path) {
  try {
    return base::lstat_path(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool owned_and_not_shared_writable(const base::FileStatus& status) {
  const std::uint32_t owner = status.owner;
  return (owner == 0 || owner == ::geteuid()) && (status.mode & 022) == 0;
}

// A regular single-link file of root or the user that neither group nor others may write.
bool safe_regular(const base::FileStatus& status) {
  return status.is_regular() && status.link_count == 1 && owned_and_not_shared_writable(status);
}

bool same_file(const base::FileStatus& a, const base::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size;
}

// Invalid UTF-8 counts as the three bytes of the replacement character it would be shown as.
std::size_t displayed_length(std::string_view text) {
  std::size_t length = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t width = byte < 0x80         ? 1
                        : (byte >> 5) == 6  ? 2
                        : (byte >> 4) == 14 ? 3
                        : (byte >> 3) == 30 ? 4
                                            : 0;
    bool valid = width != 0 && i + width <= text.size();
    for (std::size_t k = 1; valid && k < width; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      length += width;
      i += width;
    } else {
      length += 3;
      i += 1;
    }
  }
  return length;
}

bool valid_utf8(std::string_view text) { return base::is_valid_utf8(text); }

}  // namespace

std::string_view debug_name(CommonComputeInstalledRunnerBridgeError error) noexcept {
  constexpr std::array<std::string_view, 12> NAMES = {"AdmissionCapacityUnavailable",
                                                      "Cancelled",
                                                      "CleanupUnconfirmed",
                                                      "DuplicateRunner",
                                                      "ExecutionFailed",
                                                      "Integrity",
                                                      "InvalidManifest",
                                                      "InvalidPath",
                                                      "InvalidResponse",
                                                      "Io",
                                                      "Resources",
                                                      "Timeout"};
  return NAMES[static_cast<std::size_t>(error)];
}

bool absolute_normal_path(const fs::path& path) {
  if (!path.is_absolute() || displayed_length(path.native()) > MAX_PATH_BYTES) return false;
  for (const fs::path& part : path) {
    if (part == "..") return false;
  }
  return true;
}

BridgeResult<fs::path> installed_common_compute_runtime_root(const fs::path& executable) {
  if (!absolute_normal_path(executable) || !executable.has_filename())
    return BridgeError::InvalidPath;
  const fs::path directory = executable.parent_path();
  if (directory.empty() || directory == executable) return BridgeError::InvalidPath;
  if (directory.filename() != "MacOS") return directory / "runtime";
  const std::string name = executable.filename().native();
  if (!valid_utf8(name)) return BridgeError::InvalidPath;
  if (name != "VelloxDeviceSigner" && name != "VelloxQuarnDeviceSigner")
    return directory / "runtime";
  const fs::path contents = directory.parent_path();
  const fs::path helper = contents.parent_path();
  const fs::path helpers = helper.parent_path();
  const fs::path app_contents = helpers.parent_path();
  const fs::path app = app_contents.parent_path();
  if (contents.filename() != "Contents" || helper.filename().native() != name + ".app" ||
      helpers.filename() != "Helpers" || app_contents.filename() != "Contents" ||
      app.extension() != ".app") {
    return BridgeError::InvalidPath;
  }
  return app_contents / "Resources" / "runtime";
}

BridgeCheck validate_executable(const fs::path& path) {
  if (!absolute_normal_path(path)) return BridgeError::InvalidPath;
  const std::optional<base::FileStatus> status = own_status(path);
  if (!status || !safe_regular(*status) || status->size == 0 || (status->mode & 0111) == 0) {
    return BridgeError::InvalidPath;
  }
  return std::nullopt;
}

BridgeResult<base::Bytes> read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                                            bool executable) {
  if (!absolute_normal_path(path)) return BridgeError::InvalidPath;
  if (executable && validate_executable(path)) return BridgeError::InvalidPath;
  const std::optional<base::FileStatus> before = own_status(path);
  if (!before || !safe_regular(*before) || before->size < 1 || before->size > max_bytes) {
    return BridgeError::InvalidPath;
  }
  base::ReadableFile file;
  try {
    file = base::open_read_only(path, base::Links::Refuse);
  } catch (const std::system_error&) {
    return BridgeError::Io;
  }
  if (!same_file(file.status, *before) || file.status.modification_ns != before->modification_ns) {
    return BridgeError::Integrity;
  }
  std::optional<base::Bytes> bytes;
  try {
    bytes = base::read_fd_bounded(file.fd.get(), max_bytes + 1);
  } catch (const std::system_error&) {
    return BridgeError::Io;
  }
  const std::optional<base::FileStatus> after = own_status(path);
  if (!bytes || !after || bytes->size() != before->size || !same_file(*after, *before) ||
      after->modification_ns != before->modification_ns) {
    return BridgeError::Integrity;
  }
  return std::move(*bytes);
}

BridgeResult<std::string> sha256_regular_file(const fs::path& path,
                                              std::optional<std::uint64_t> limit) {
  if (!absolute_normal_path(path)) return BridgeError::InvalidPath;
  const std::optional<base::FileStatus> before = own_status(path);
  if (!before || !safe_regular(*before) || (limit && (before->size < 1 || before->size > *limit))) {
    return BridgeError::InvalidPath;
  }
  base::ReadableFile file;
  try {
    file = base::open_read_only(path, base::Links::Refuse);
  } catch (const std::system_error&) {
    return BridgeError::Io;
  }
  if (!same_file(file.status, *before)) return BridgeError::Integrity;
  base::Sha256 digest;
  base::Bytes buffer(DIGEST_READ_BYTES);
  std::uint64_t total = 0;
  while (true) {
    std::size_t n = 0;
    try {
      n = base::read_some(file.fd.get(), buffer);
    } catch (const std::system_error&) {
      return BridgeError::Io;
    }
    if (n == 0) break;
    if (total + n < total || (limit && total + n > *limit)) return BridgeError::Integrity;
    total += n;
    digest.update(base::ByteView(buffer.data(), n));
  }
  const std::optional<base::FileStatus> after = own_status(path);
  if (!after || !same_file(*after, *before) || total != before->size) return BridgeError::Integrity;
  return digest.finish_hex();
}

BridgeResult<std::string> sha256_file(const fs::path& path) {
  if (validate_executable(path)) return BridgeError::InvalidPath;
  return sha256_regular_file(path, std::nullopt);
}

BridgeResult<fs::path> resolve_installed_path(const fs::path& base, std::string_view relative) {
  if (relative.empty() || relative.size() > MAX_PATH_BYTES ||
      relative.find('\\') != std::string_view::npos) {
    return BridgeError::InvalidPath;
  }
  const fs::path text(relative);
  if (text.is_absolute() || relative.front() == '/') return BridgeError::InvalidPath;
  for (const fs::path& part : text) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return BridgeError::InvalidPath;
  }
  if (relative.front() == '.') return BridgeError::InvalidPath;
  const fs::path joined = base / text;
  std::error_code error;
  const fs::path resolved_base = base::real_path_strict(base, error);
  if (error) return BridgeError::InvalidPath;
  const fs::path resolved = base::real_path_strict(joined, error);
  if (error) return BridgeError::InvalidPath;
  auto inner = resolved.begin();
  for (auto outer = resolved_base.begin(); outer != resolved_base.end(); ++outer, ++inner) {
    if (inner == resolved.end() || *inner != *outer) return BridgeError::InvalidPath;
  }
  return joined;
}

}  // namespace vellox_razod_agent::common_compute_installed_runner
