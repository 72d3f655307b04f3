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

}  // namespace base
