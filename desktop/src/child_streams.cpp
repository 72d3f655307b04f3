/*
 * Empties the output pipes of child processes, so that a child is not held up by a full pipe. One
 * polling loop does the reading; the two functions above it own their descriptor and differ in
 * what they do with each chunk.
 */
#include "desktop/src/child_streams.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "desktop/src/files.hpp"

namespace vellox_desktop::child_streams {

void pump(int fd, const std::stop_token& stop, const std::function<bool(base::ByteView)>& chunk) {
  std::uint8_t buffer[65536];
  while (!stop.stop_requested()) {
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero is the end of the stream; other read errors end the loop the same way.
    if (got <= 0) return;
    if (!chunk(base::ByteView(buffer, static_cast<std::size_t>(got)))) return;
  }
}

void read_line_then_drain(base::UniqueFd fd, std::size_t limit, const std::stop_token& stop,
                          const std::function<void(std::string)>& line) {
  std::string buffer;
  bool delivered = false;
  pump(fd.get(), stop, [&](base::ByteView data) {
    if (delivered) return true;  // discarded
    buffer.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (buffer.size() > limit || buffer.find('\n') != std::string::npos) {
      delivered = true;
      // The whole buffer is handed over, including bytes that followed the line feed in the same
      // chunk.
      line(std::move(buffer));
    }
    return true;
  });
  // A stream that ends without a line feed still yields its bytes; a stop request suppresses them.
  if (!delivered && !stop.stop_requested()) line(std::move(buffer));
}

void copy_to_log(base::UniqueFd fd, std::optional<std::filesystem::path> log,
                 std::shared_ptr<std::mutex> lock, const std::stop_token& stop) {
  pump(fd.get(), stop, [&](base::ByteView data) {
    if (log) {
      std::lock_guard guard(*lock);
      files::append_capped_log(*log, data);
    }
    return true;
  });
}

}  // namespace vellox_desktop::child_streams
