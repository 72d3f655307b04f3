#include "base/file_copy.hpp"

#include <fcntl.h>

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
  set_permissions_fd(target.get(), options.mode.value_or(source.status.mode));
  if (options.keep_times) {
    set_times_fd(target.get(), source.status.access_ns, source.status.modification_ns);
  }
  target.close();
}

}  // namespace base
