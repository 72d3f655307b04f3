/*
 * Streams one file through a fixed block, and builds a tree copy on top of that. copy_tree walks
 * with an explicit stack instead of recursion: it makes each folder with a private mode before
 * pushing that folder's entries, and hands regular files to copy_file. The recorded folder modes
 * are set in a second pass once the stack is empty, so an error during the walk leaves the copied
 * folders with their private mode.
 */
#include "base/file_copy.hpp"

#include <errno.h>
#include <fcntl.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/fs.hpp"

namespace base {

void copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
               CopyFileOptions options) {
  ReadableFile source = open_regular_file(from, Links::Follow);
  UniqueFd target = open_file(to, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  std::vector<std::uint8_t> block(1 << 20);
  for (;;) {
    const std::size_t got = read_some(source.fd.get(), block);
    if (got == 0) break;
    write_all(target.get(), ByteView(block.data(), got));
  }
  // Needed even for a new file, since the 0666 given at opening is reduced by the umask and has no
  // effect on a file that already existed.
  set_permissions_fd(target.get(), options.mode.value_or(source.status.mode));
  if (options.keep_times) {
    set_times_fd(target.get(), source.status.access_ns, source.status.modification_ns);
  }
  target.close();
}

void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (lstat_path(to)) throw_system_error(EEXIST, "copy onto an existing entry", to);
  struct Pending {
    std::filesystem::path from;
    std::filesystem::path to;
  };
  std::vector<Pending> pending{{from, to}};
  std::vector<std::pair<std::filesystem::path, unsigned>> folders;  // in creation order
  while (!pending.empty()) {
    const Pending item = std::move(pending.back());
    pending.pop_back();
    const std::optional<FileStatus> status = lstat_path(item.from);
    if (!status) throw_system_error(ENOENT, "copy of a missing entry", item.from);
    if (status->is_symlink()) {
      make_symlink(std::filesystem::read_symlink(item.from), item.to);
    } else if (status->is_regular()) {
      // copy_file would truncate whatever stands here; make_symlink and make_directory fail by
      // themselves on an existing name.
      if (lstat_path(item.to)) throw_system_error(EEXIST, "copy onto an existing entry", item.to);
      base::copy_file(item.from, item.to);
    } else if (status->is_directory()) {
      make_directory(item.to, PRIVATE_DIRECTORY_MODE);
      folders.emplace_back(item.to, status->mode & PERMISSION_BITS);
      for (const std::string& name : list_directory(item.from)) {
        pending.push_back({item.from / name, item.to / name});
      }
    } else {
      throw_system_error(EINVAL, "copy of an entry that is no file, folder or link", item.from);
    }
  }
  // Deepest first, so that a folder made read-only is already full.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    set_directory_permissions(it->first, it->second);
  }
}

}  // namespace base
