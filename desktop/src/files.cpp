/*
 * Puts fixed permission rules around the base file calls and adds small text helpers. The folder
 * maker and the whole-file writer let errors out, while the folder check, the log writer and the
 * reader catch std::exception and answer false, nothing or none. No state is kept between calls,
 * so the file system is asked afresh.
 */
#include "desktop/src/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include "base/crypto.hpp"
#include "base/fs.hpp"

namespace vellox_desktop::files {

namespace fs = std::filesystem;

void make_private_directory(const fs::path& folder) {
  base::make_directories(folder, base::PRIVATE_DIRECTORY_MODE);
  // The creation mode can act only on new folders, so this call brings one that already existed to
  // 0700.
  base::set_directory_permissions(folder, base::PRIVATE_DIRECTORY_MODE);
}

bool is_private_directory(const fs::path& folder) noexcept {
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(folder);
    // The mask drops the bits above the permissions: 01700 still passes as 0700, while 0750 fails.
    return status && status->is_directory() && status->owner == ::geteuid() &&
           (status->mode & 0777) == 0700;
  } catch (const std::exception&) {
    return false;
  }
}

void append_capped_log(const fs::path& log, base::ByteView chunk) noexcept {
  try {
    base::UniqueFd fd = base::open_file(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
    const base::FileStatus status = base::stat_fd(fd.get());
    // Checking the open descriptor ties the answer to the very file written below, even if the
    // path is renamed meanwhile.
    if (!status.is_regular() || status.owner != ::geteuid() || status.link_count != 1) return;
    base::set_permissions_fd(fd.get(), 0600);
    if (chunk.size() > LOG_CAP_BYTES) chunk = chunk.subspan(chunk.size() - LOG_CAP_BYTES);
    // With 1,048,000 bytes in the file and a chunk of 1,000, the sum passes 1,048,576, so the old
    // text goes and 1,000 bytes remain. A sum equal to the cap is still appended.
    if (status.size + chunk.size() > LOG_CAP_BYTES) base::truncate_fd(fd.get(), 0);
    base::write_all(fd.get(), chunk);
  } catch (const std::exception&) {
    // The log is diagnostics only: a chunk that cannot be written is dropped.
  }
}

void write_private_file(const fs::path& path, std::string_view data) {
  base::atomic_write_file(path, base::as_bytes(data), {.mode = 0600, .overwrite = true});
}

std::optional<std::string> read_small_file(const fs::path& path, std::uint64_t max_bytes) noexcept {
  try {
    base::ReadableFile file = base::open_read_only(path, base::Links::Refuse);
    if (!file.status.is_regular()) return std::nullopt;
    const std::optional<base::Bytes> bytes = base::read_fd_bounded(file.fd.get(), max_bytes);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string pretty_json(const base::Json& value) {
  return base::write_json(value, {.sort_keys = true, .indent = 2});
}

bool is_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // These four places leave 32 hex digits; the version and variant digits are not checked.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for most negative values, which a plain char above 0x7F can be,
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  // The empty test must come first, since front() on an empty view is undefined. Text of
  // whitespace alone ends here as empty.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

std::string lower_uuid() { return lower(base::crypto::random_uuid()); }

}  // namespace vellox_desktop::files
