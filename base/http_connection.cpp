/*
 * Runs one HTTP/1.1 exchange on a blocking TCP socket, in the order connect, send, read_head, body
 * reads. Received bytes go through one buffer in which position_ marks the first unread byte; fill
 * appends at the end and may drop what lies before the mark. read_head decides how the body is
 * delimited, body_available turns that into a count of plain body bytes ready to take, and
 * read_line takes them. The descriptor is atomic, so that shutdown can run on another thread while
 * a read blocks.
 */
#include "base/http_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace base::http_connection {
namespace {

constexpr std::size_t MAX_HEAD_BYTES = 65536;
constexpr std::size_t MAX_CHUNK_LINE = 4096;

[[noreturn]] void io_failure(const std::string& what, int error) {
  throw IoError(what + ": " + std::strerror(error));
}

// Zero, negative and NaN give a zero timeval, which the socket time-out options take as no limit.
// A positive value too small for one microsecond is therefore raised to 1, or it would turn into
// no limit. Example: 2.5 gives 2 s and 500000 us.
timeval to_timeval(double seconds) {
  timeval tv{};
  if (!(seconds > 0)) return tv;
  const double whole = std::floor(seconds);
  tv.tv_sec = static_cast<time_t>(whole);
  tv.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    // Folds ASCII letters only, so the result does not depend on the locale.
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Control characters, space, DEL and bytes from 128 up are refused here; the separators follow
  // below.
  if (u <= 32 || u >= 127) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

}  // namespace

Connection::Connection(const std::string& host, std::uint16_t port, double timeout_seconds) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw IoError("cannot connect: not an IPv4 address");
  }
  host_header_ = host + ":" + std::to_string(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) io_failure("cannot create a socket", errno);
  // Stored before the connect so that close() can release the socket on the failure paths: the
  // destructor does not run for a constructor that throws.
  fd_ = fd;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because close() may overwrite errno.
      const int error = errno;
      close();
      io_failure("cannot connect", error);
    }
    pollfd p{fd, POLLOUT, 0};
    // Rounded up to whole milliseconds and at least 1: a time-out of 2 waits 2000 ms, and 0 waits
    // 1 ms.
    const int wait = static_cast<int>(std::ceil(std::max(timeout_seconds, 0.001) * 1000));
    int ready;
    do {
      ready = ::poll(&p, 1, wait);
    } while (ready < 0 && errno == EINTR);
    // A socket also polls as ready when the connect failed, so SO_ERROR has to tell the outcome;
    // it stays 0 on success.
    int error = 0;
    socklen_t length = sizeof error;
    if (ready == 0) {
      error = ETIMEDOUT;
    } else if (ready < 0) {
      error = errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error != 0) {
      close();
      io_failure("cannot connect", error);
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The socket is back in blocking mode by now, so these time-outs take effect in the later send
  // and recv calls.
  set_timeout(timeout_seconds);
}

Connection::~Connection() { close(); }

void Connection::set_timeout(double seconds) {
  const int fd = fd_.load();
  if (fd < 0) throw ClosedError("the connection is closed");
  const timeval tv = to_timeval(seconds);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    io_failure("cannot set the socket time-out", errno);
  }
}

void Connection::send(std::string_view method, std::string_view target, const Headers& headers,
                      std::string_view body) {
  std::string out;
  out.reserve(256 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host_header_).append("\r\n");
  out.append("Accept-Encoding: identity\r\n");
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  // The kernel may take only part of the request, so the loop goes on from the first unsent byte.
  // The descriptor is loaded again on each turn to notice a close in between. MSG_NOSIGNAL makes a
  // broken connection an error here instead of a SIGPIPE. EAGAIN on a blocking socket means that
  // the time-out ran out, hence ETIMEDOUT.
  std::size_t sent = 0;
  while (sent < out.size()) {
    const int fd = fd_.load();
    if (fd < 0) throw ClosedError("the connection is closed");
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      io_failure("cannot send the request", errno == EAGAIN ? ETIMEDOUT : errno);
    }
    sent += static_cast<std::size_t>(n);
  }
}

bool Connection::fill() {
  // A fully read buffer is simply emptied. Otherwise the read part is erased only once it exceeds
  // 65536 bytes, as erasing moves the unread rest. Either way position_ changes, so callers must
  // not keep offsets or pointers into the buffer across a fill.
  if (position_ > 0 && position_ == buffer_.size()) {
    buffer_.clear();
    position_ = 0;
  } else if (position_ > 65536) {
    buffer_.erase(0, position_);
    position_ = 0;
  }
  char chunk[65536];
  for (;;) {
    const int fd = fd_.load();
    if (fd < 0) throw ClosedError("the connection is closed");
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    io_failure("cannot read the response", errno == EAGAIN ? ETIMEDOUT : errno);
  }
}

void Connection::read_head() {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n", position_)) == std::string::npos) {
    // Bounds the unread bytes held while the blank line that ends the head has not come.
    if (buffer_.size() - position_ > MAX_HEAD_BYTES) throw ProtocolError("response head too large");
    if (!fill()) {
      // Nothing unread means that the peer closed without a word, a transport failure; a partial
      // head is a protocol failure.
      if (buffer_.size() == position_) throw IoError("the peer closed without an answer");
      throw ProtocolError("the response head is cut short");
    }
  }
  const std::string head = buffer_.substr(position_, end - position_);
  // Bytes received after the blank line stay in the buffer as the start of the body.
  position_ = end + 4;
  // With no header lines this is npos: the whole head is then the status line and the loop below
  // is skipped.
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  // "HTTP/1.1 200 Reason"
  if (first.size() < 12 || first.compare(0, 7, "HTTP/1.") != 0 ||
      (first[7] != '0' && first[7] != '1') || first[8] != ' ' || first[9] < '1' || first[9] > '5' ||
      first[10] < '0' || first[10] > '9' || first[11] < '0' || first[11] > '9' ||
      (first.size() > 12 && first[12] != ' ')) {
    throw ProtocolError("bad status line");
  }
  status_ = (first[9] - '0') * 100 + (first[10] - '0') * 10 + (first[11] - '0');
  headers_.clear();
  // line_end is the CR before the line to parse. For "HTTP/1.1 200 OK\r\nA: b" it is 15 and next
  // is npos, so the line is "A: b"; the colon is at 1, from moves from 2 to 3, and the value is
  // "b".
  while (line_end != std::string::npos) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(
        line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    line_end = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) throw ProtocolError("bad header line");
    for (std::size_t i = 0; i < colon; ++i) {
      if (!is_token_char(line[i])) throw ProtocolError("bad header name");
    }
    std::size_t from = colon + 1;
    std::size_t to = line.size();
    while (from < to && (line[from] == ' ' || line[from] == '\t')) ++from;
    while (to > from && (line[to - 1] == ' ' || line[to - 1] == '\t')) --to;
    headers_.emplace_back(line.substr(0, colon), line.substr(from, to - from));
  }
  head_read_ = true;
  const std::optional<std::string> encoding = header("transfer-encoding");
  const std::optional<std::string> length = header("content-length");
  // Framing the body cannot be read under fails the first body read, so the caller can judge the
  // head itself first. Nothing of the body is read here.
  if (encoding) {
    framing_ = Framing::Chunked;
    remaining_ = 0;
    first_chunk_ = true;
    bad_framing_ = !same_name(*encoding, "chunked");
  } else if (length) {
    framing_ = Framing::Length;
    // At most 18 digits, so that stoull cannot overflow 64 bits.
    if (length->empty() || length->size() > 18 ||
        length->find_first_not_of("0123456789") != std::string::npos) {
      bad_framing_ = true;
      return;
    }
    remaining_ = std::stoull(*length);
    // An empty body is done at once; otherwise the first read would wait for bytes that are not
    // coming.
    body_done_ = remaining_ == 0;
  } else {
    framing_ = Framing::Close;
  }
}

std::optional<std::string> Connection::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// Reads the next chunk-size line (after the CRLF that ends the previous chunk, when there was
// one); a zero size ends the body after its trailer.
void Connection::begin_chunk() {
  // Takes one line without its CRLF; serves both the size line and the trailer lines, each under
  // the same length bound.
  auto line = [this]() {
    std::size_t end;
    while ((end = buffer_.find("\r\n", position_)) == std::string::npos) {
      if (buffer_.size() - position_ > MAX_CHUNK_LINE) throw ProtocolError("bad chunk framing");
      if (!fill()) throw ProtocolError("the chunked body is cut short");
    }
    std::string text = buffer_.substr(position_, end - position_);
    position_ = end + 2;
    return text;
  };
  std::string size_line = line();
  // A chunk extension is ignored: "6;x=1" becomes "6".
  const std::size_t semicolon = size_line.find(';');
  if (semicolon != std::string::npos) size_line.resize(semicolon);
  while (!size_line.empty() && (size_line.back() == ' ' || size_line.back() == '\t')) {
    size_line.pop_back();
  }
  // Fifteen hex digits fit in 60 bits, so stoull cannot overflow. The character check also keeps
  // out signs and a "0x" prefix, which stoull would accept.
  if (size_line.empty() || size_line.size() > 15 ||
      size_line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw ProtocolError("bad chunk framing");
  }
  remaining_ = std::stoull(size_line, nullptr, 16);
  if (remaining_ == 0) {
    // Trailer lines are dropped up to the empty line that ends the body.
    while (!line().empty()) {
    }
    body_done_ = true;
  }
}

// Returns 0 only at the end of the body. Otherwise the count never reaches past the current chunk
// or the content length, so that callers do not take framing bytes for data.
std::size_t Connection::body_available() {
  if (response_closed_) throw ClosedError("the response is closed");
  if (!head_read_) throw ClosedError("the response head was not read");
  if (bad_framing_) throw ProtocolError("unsupported body framing");
  for (;;) {
    if (body_done_) return 0;
    // No CRLF precedes the first size line, so it must not go through the branch below.
    if (framing_ == Framing::Chunked && first_chunk_) {
      first_chunk_ = false;
      begin_chunk();
      continue;
    }
    if (framing_ == Framing::Chunked && remaining_ == 0) {
      // The CRLF after the chunk's data, then the next size line.
      while (buffer_.size() - position_ < 2) {
        if (!fill()) throw ProtocolError("the chunked body is cut short");
      }
      if (buffer_.compare(position_, 2, "\r\n") != 0) throw ProtocolError("bad chunk framing");
      position_ += 2;
      begin_chunk();
      continue;
    }
    // The peer's close is a regular end only when nothing announced a length; elsewhere it means
    // missing bytes.
    if (buffer_.size() == position_ && !fill()) {
      if (framing_ == Framing::Close) {
        body_done_ = true;
        return 0;
      }
      throw ProtocolError("the body is cut short");
    }
    const std::size_t ready = buffer_.size() - position_;
    if (framing_ == Framing::Close) return ready;
    return static_cast<std::size_t>(std::min<std::uint64_t>(ready, remaining_));
  }
}

// Needs max_bytes of at least 1, since 0 returns the same empty string as the end of the body. A
// line may span chunks: with chunks "on" and "e\ntwo\n", the first turn takes 2 bytes, the second
// takes "e\n" and leaves 4 in remaining_.
std::string Connection::read_line(std::size_t max_bytes) {
  std::string line;
  while (line.size() < max_bytes) {
    const std::size_t ready = body_available();
    if (ready == 0) break;
    const std::size_t take = std::min(ready, max_bytes - line.size());
    const char* from = buffer_.data() + position_;
    const void* newline = std::memchr(from, '\n', take);
    const std::size_t used =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1 : take;
    line.append(from, used);
    position_ += used;
    if (framing_ != Framing::Close) {
      remaining_ -= used;
      // A chunk that reaches 0 does not end the body; the next body_available call reads the
      // following size line.
      if (framing_ == Framing::Length && remaining_ == 0) body_done_ = true;
    }
    if (newline) break;
  }
  return line;
}

std::string Connection::read_byte() { return read_line(1); }

void Connection::shutdown() noexcept {
  const int fd = fd_.load();
  // The descriptor stays open, so its number cannot be reused under a thread still in recv. That
  // recv returns 0, which fill reports as the end of the stream.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Leaves the socket alone; later body reads throw, even if the body had already ended.
void Connection::close_response() noexcept { response_closed_ = true; }

void Connection::close() noexcept {
  response_closed_ = true;
  // The exchange hands the descriptor to one caller only, so repeated calls, the destructor's
  // included, close it once.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace base::http_connection
