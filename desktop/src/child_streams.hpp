// Reading a child's output pipes off the controllers' queues: each pipe on a thread of its own
// that polls, so that a stop request ends it within a tenth of a second whatever the child does.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/fs.hpp"

namespace vellox_desktop::child_streams {

// Reads `fd` until the end of the stream or `stop`, handing each chunk to `chunk`; `chunk`
// answers false to stop reading. Closes nothing.
void pump(int fd, const std::stop_token& stop, const std::function<bool(base::ByteView)>& chunk);

// Reads one handshake line: until a line feed has arrived, more than `limit` bytes have, or the
// stream ends; then discards the rest of the stream until its end or `stop`. `line` receives the
// bytes read before the discarding starts (empty at the end of an empty stream).
void read_line_then_drain(base::UniqueFd fd, std::size_t limit, const std::stop_token& stop,
                          const std::function<void(std::string)>& line);

// Copies the stream into the capped log at `log` (none: drops it), appends serialised by `lock`.
void copy_to_log(base::UniqueFd fd, std::optional<std::filesystem::path> log,
                 std::shared_ptr<std::mutex> lock, const std::stop_token& stop);

}  // namespace vellox_desktop::child_streams
