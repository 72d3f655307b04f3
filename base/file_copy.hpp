// Copying one file's content through the file-system seam of base/fs.
#pragma once

#include <filesystem>
#include <optional>

namespace base {

struct CopyFileOptions {
  std::optional<unsigned> mode = std::nullopt;  // nullopt: the source's permission bits
  bool keep_times = false;  // give the copy the source's access and modification times
};

// Copies the content of `from` (a final link is followed: the copy holds the file it names) to
// `to`, creating it or replacing its content; a link at `to` is refused (ELOOP). The content is
// streamed in blocks, so memory does not grow with the file. Throws std::system_error.
void copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
               CopyFileOptions options = {});

// Copies the entry at `from` to `to`, where nothing may exist yet (EEXIST): a folder with
// everything below it, files with their permission bits, links as links (a link at `from` itself
// included), never following one. Folders get their modes once they are filled, so read-only
// folders copy too. Any other kind of entry fails with EINVAL. Throws std::system_error; what was
// copied before a failure stays, for the caller to remove.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace base
