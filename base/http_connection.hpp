// One HTTP/1.1 client exchange over a plain TCP connection, for replies that are read as a stream
// rather than as one bounded document: the status and headers are read first, then the body line
// by line or byte by byte (content length, chunked, or until the peer closes). The socket stays
// reachable so another thread can shut it down to wake a blocked read; only the owner closes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::http_connection {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The operating system or the socket failed: refused, reset, timed out, closed without an answer.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The peer does not speak HTTP/1.1 as it should: a bad status line, header block or chunk.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A read on a response or connection that was closed.
class ClosedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Connection {
 public:
  // Connects to `host`:`port` (a numeric IPv4 address); `timeout_seconds` bounds the connect and
  // every later send and receive. Throws IoError.
  Connection(const std::string& host, std::uint16_t port, double timeout_seconds);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends one request; "Host", "Accept-Encoding: identity" and "Content-Length" are added.
  void send(std::string_view method, std::string_view target, const Headers& headers,
            std::string_view body);
  // Reads the status line and the header block (names as sent, in order). Throws IoError or
  // ProtocolError.
  void read_head();
  int status() const noexcept { return status_; }
  const Headers& headers() const noexcept { return headers_; }
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;

  // The socket, or -1 once closed.
  int socket() const noexcept { return fd_.load(); }
  // Replaces the time-out of every later send and receive.
  void set_timeout(double seconds);
  // Shuts the socket down both ways; never fails (an already shut or closed socket is fine).
  // Safe from another thread while a read blocks: it wakes the read without freeing the socket.
  void shutdown() noexcept;

  // Body reads. A line is the bytes up to and including the next "\n", or fewer when `max_bytes`
  // are reached or the body ends; empty at the end of the body. Throw IoError, ProtocolError (bad
  // chunk framing, a body cut short of its length) or ClosedError after close_response.
  std::string read_line(std::size_t max_bytes);
  // At most one byte; empty at the end of the body.
  std::string read_byte();

  void close_response() noexcept;
  // Closes the socket. The caller makes sure no other thread is still reading.
  void close() noexcept;

 private:
  bool fill();  // more socket bytes into the buffer; false at the peer's end of stream
  std::size_t body_available();  // framed body bytes ready in the buffer, filling as needed
  void begin_chunk();

  std::atomic<int> fd_ = -1;
  std::string host_header_;
  std::string buffer_;
  std::size_t position_ = 0;
  int status_ = 0;
  Headers headers_;
  enum class Framing { Length, Chunked, Close } framing_ = Framing::Close;
  std::uint64_t remaining_ = 0;  // of the content length, or of the current chunk
  bool body_done_ = false;
  bool first_chunk_ = false;
  bool bad_framing_ = false;
  bool response_closed_ = false;
  bool head_read_ = false;
};

}  // namespace base::http_connection
