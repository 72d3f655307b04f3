// Guarded input files: confinement to approved roots without links, private opens, fingerprints
// and whole-file digests.
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vellox/archive/errors.hpp"
#include "vellox/models/gguf_source_closure/internal.hpp"

namespace vellox::gguf_source_closure::detail {
namespace {

namespace fs = std::filesystem;
using errors::IntegrityError;
using errors::VelloxError;

// Turns caller paths into absolute ones confined to approved roots, opens them and detects later
// changes. A path first goes through approved_path, whose result is what callers open or create.
// For inputs, open_private_input yields a descriptor with its fingerprint, handle_sha256 digests
// that descriptor, and require_unchanged later compares the path with the fingerprint again.
std::string text(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// Whether the entry at `path` itself is a symbolic link. A path that cannot exist (a missing
// entry, a component that is no folder, a loop) is no link; other failures pass on.
bool is_link(const fs::path& path) {
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    return status && status->is_symlink();
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    if (code == ENOENT || code == ENOTDIR || code == EBADF || code == ELOOP) return false;
    throw;
  }
}

// A relative path whose first component starts with "~" gets that user's home folder.
fs::path expand_home(const fs::path& path) {
  if (path.is_absolute() || path.empty() || !path.begin()->string().starts_with('~')) return path;
  const std::optional<fs::path> expanded = base::expand_user(path);
  if (!expanded) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot find the home folder for " + path.string());
  }
  return *expanded;
}

// Resolves "." and ".." by text alone, without asking the file system: "/a/./b/../c" gives {a, c}.
// A ".." at the top is dropped, so the result cannot climb above "/".
std::vector<std::string> components(const fs::path& absolute) {
  std::vector<std::string> parts;
  for (const fs::path& part : absolute.relative_path()) {
    const std::string piece = part.string();
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  return parts;
}

fs::path join(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out = "/";
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

}  // namespace

// Device and inode tell which file it is, size and modification time whether it was written to.
InputFingerprint fingerprint(const base::FileStatus& status) noexcept {
  return {.device = status.device,
          .inode = status.inode,
          .size = status.size,
          .mtime_ns = status.modification_ns};
}

fs::path approved_path(const fs::path& path, const std::vector<fs::path>& roots,
                       std::string_view label) {
  const fs::path requested = expand_home(path);
  // Checked on the path as given, before ".." is folded away. A missing entry is no link, so an
  // output that does not exist yet can pass.
  if (is_link(requested)) throw VelloxError(text(label, " cannot be a symbolic link"));
  const fs::path absolute = requested.is_absolute() ? requested : fs::current_path() / requested;
  const std::vector<std::string> lexical = components(absolute);

  std::vector<std::vector<std::string>> approved;
  for (const fs::path& root : roots) {
    const fs::path candidate = expand_home(root);
    if (is_link(candidate)) {
      throw VelloxError("approved " + std::string(label) + " root cannot be a symbolic link");
    }
    // Links above the root's last entry are resolved here, but the requested path is not. If /a
    // links to /b, root /a/r becomes /b/r and a request for /a/r/x counts as outside.
    approved.push_back(components(base::real_path(candidate)));
  }
  const std::vector<std::string>* selected = nullptr;
  for (const std::vector<std::string>& root : approved) {
    // Whole components are compared, so root /data/in does not cover /data/inner. The size test
    // comes first because std::equal reads root.size() elements of `lexical`.
    if (root.size() <= lexical.size() && std::equal(root.begin(), root.end(), lexical.begin())) {
      selected = &root;
      break;
    }
  }
  if (selected == nullptr) {
    throw VelloxError(text(label, " is outside the explicitly approved roots"));
  }
  // The root's own components are already resolved, so the walk starts one below it: with a root
  // of two components and a path of four, prefixes of three and four are tested.
  for (std::size_t count = selected->size() + 1; count <= lexical.size(); ++count) {
    if (is_link(join(lexical, count))) {
      throw VelloxError(text(label, " path contains a symbolic link"));
    }
  }
  return join(lexical, lexical.size());
}

InputHandle open_private_input(const fs::path& path) {
  base::ReadableFile file;
  try {
    file = base::open_read_only(path, base::Links::Refuse);
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("cannot open private GGUF closure input safely"));
  }
  // The status belongs to the open, so the type test and the fingerprint describe the file behind
  // the descriptor.
  if (!file.status.is_regular()) {
    throw VelloxError("private GGUF closure input is not a regular file");
  }
  return {.fd = std::move(file.fd), .fingerprint = fingerprint(file.status)};
}

void require_unchanged(const fs::path& path, const InputFingerprint& expected) {
  std::optional<base::FileStatus> status;
  try {
    status = base::lstat_path(path);
    if (!status) {
      // Thrown inside the try so that a missing entry and a failed lstat both end as the same
      // IntegrityError with the cause nested.
      throw std::system_error(ENOENT, std::generic_category(), "lstat " + path.string());
    }
  } catch (const std::system_error&) {
    std::throw_with_nested(IntegrityError("private GGUF closure input disappeared"));
  }
  if (fingerprint(*status) != expected || is_link(path)) {
    throw IntegrityError("private GGUF closure input changed during the operation");
  }
}

std::string handle_sha256(int fd, std::size_t chunk_size) {
  // The offset belongs to the descriptor, so it is rewound before hashing to cover the whole file
  // and again afterwards for the next reader.
  if (::lseek(fd, 0, SEEK_SET) < 0) base::throw_errno("lseek");
  const std::string hex = base::sha256_fd_hex(fd, chunk_size);
  if (::lseek(fd, 0, SEEK_SET) < 0) base::throw_errno("lseek");
  return hex;
}

}  // namespace vellox::gguf_source_closure::detail
