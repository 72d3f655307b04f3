#include "platform/disk_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/zip.hpp"

namespace platform::disk_image {
namespace {

namespace fs = std::filesystem;

// The volume-relative path of a member, or an empty path for a name that would leave the volume
// or is not a plain relative path.
fs::path member_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return {};
  fs::path out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return {};
    out /= std::string(part);
    start = end + 1;
  }
  return out;
}

void empty_folder(const fs::path& folder) {
  for (const std::string& name : base::list_directory(folder)) base::remove_tree(folder / name);
}

// True when `relative` lies beneath one of `links`: creating it would follow that link.
bool beneath_a_link(const fs::path& relative, const std::set<fs::path>& links) {
  fs::path prefix;
  for (auto part = relative.begin(); std::next(part) != relative.end(); ++part) {
    prefix /= *part;
    if (links.contains(prefix)) return true;
  }
  return false;
}

void unpack(const fs::path& image, const fs::path& mount_point) {
  base::ZipReader reader(image);
  std::set<fs::path> seen;
  // Link members made so far. A later member beneath one would be created wherever the link
  // points, outside the volume; such an image is refused. A link over a folder that already
  // exists fails on the name taken, and every final component is created without following.
  std::set<fs::path> links;
  // Folders get their modes last, so that a read-only folder can still be filled.
  std::vector<std::pair<fs::path, unsigned>> folders;
  for (const base::ZipEntry& entry : reader.entries()) {
    const bool folder_name = !entry.name.empty() && entry.name.back() == '/';
    const fs::path relative =
        member_path(folder_name ? std::string_view(entry.name).substr(0, entry.name.size() - 1)
                                : std::string_view(entry.name));
    if (relative.empty() || !seen.insert(relative).second || beneath_a_link(relative, links)) {
      throw std::invalid_argument("image member out of place: " + entry.name);
    }
    const fs::path path = mount_point / relative;
    base::make_directories(path.parent_path(), 0755);
    const unsigned mode = entry.external_attr >> 16;
    const unsigned permissions = mode & base::PERMISSION_BITS;
    if (folder_name || S_ISDIR(mode)) {
      base::make_directory(path, 0700);
      folders.emplace_back(path, mode == 0 ? 0755 : permissions);
    } else if (S_ISLNK(mode)) {
      const base::Bytes target = reader.read(entry, 4096);
      base::make_symlink(std::string(target.begin(), target.end()), path);
      links.insert(relative);
    } else if (mode == 0 || S_ISREG(mode)) {
      base::UniqueFd fd = base::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
      reader.read_stream(entry, [&](base::ByteView data) { base::write_all(fd.get(), data); });
      base::set_permissions_fd(fd.get(), mode == 0 ? 0644 : permissions);
      fd.close();
    } else {
      throw std::invalid_argument("image member of another kind: " + entry.name);
    }
  }
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.first.string() > b.first.string(); });
  for (const auto& [path, permissions] : folders) {
    base::set_directory_permissions(path, permissions);
  }
}

}  // namespace

bool attach_read_only(const fs::path& image, const fs::path& mount_point) {
  try {
    if (!base::list_directory(mount_point).empty()) return false;
    unpack(image, mount_point);
    return true;
  } catch (const std::exception&) {
    try {
      empty_folder(mount_point);
    } catch (const std::exception&) {
      // What could not be taken away stays; the caller removes the mount point in any case.
    }
    return false;
  }
}

bool detach(const fs::path& mount_point) {
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(mount_point);
    if (!status || !status->is_directory()) return false;
    empty_folder(mount_point);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace platform::disk_image
