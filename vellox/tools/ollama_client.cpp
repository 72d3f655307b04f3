/*
 * Talks to an Ollama server over a small blocking-style HTTP/1.1 client built on non-blocking
 * sockets, with OpenSSL added for https origins. Endpoint text is reduced to one canonical origin,
 * which the client splits into scheme, host and port. An exchange uses its own connection:
 * send_head, then body bytes, then read_head, then read_some or read_body. That order matters,
 * because read_head sets the framing state that the body readers follow and fill() feeds the
 * buffer they share. Transport failures are rethrown as OllamaError with the original exception
 * attached.
 */
#include "vellox/tools/ollama_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"
#include "base/tls.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/https.hpp"

namespace vellox::ollama_client {

namespace {

const char* const ORIGIN_REFUSED =
    "Ollama endpoint must be an HTTP origin without credentials or a path";
const char* const UNAVAILABLE = "Ollama is unavailable at the configured local endpoint";
// Bounds how much read_line buffers while it looks for a line end, so a server that sends no
// newline cannot grow the buffer without limit.
constexpr std::size_t MAX_HEADER_LINE = 65536;
constexpr std::size_t MAX_HEADERS = 100;

// Changes ASCII letters only, independent of the locale, so UTF-8 bytes pass through untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Besides the usual six characters, the control characters 0x1C to 0x1F count as white space. This
// affects URL trimming, header values and error messages alike.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
         (c >= '\x1c' && c <= '\x1f');
}

// Returns a view into the caller's characters, so the result must not outlive them.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_ipv6_literal(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Four decimal parts without leading zeros, each at most 255.
std::optional<std::array<int, 4>> dotted_ipv4(std::string_view text) {
  std::array<int, 4> parts{};
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('.', start);
    const std::string_view part =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // The index test comes before the write to parts, so a fifth part is refused instead of
    // running past the array. At most three digits also keeps value at 999 or less.
    if (index == 4 || part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    parts[index++] = value;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Short forms end here: "127.1" yields two parts and is refused.
  if (index != 4) return std::nullopt;
  return parts;
}

// Pieces of a URL as split_url finds them. The two flags keep facts that the strings lose: an
// authority that was present but empty, and user information that was cut off the host.
struct SplitUrl {
  std::string scheme;
  bool has_authority = false;
  bool has_user = false;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // the text after ":", possibly empty
  std::string path;
  std::string query;
  std::string fragment;
};

// The generic syntax of RFC 3986, as far as an origin needs it.
SplitUrl split_url(std::string_view text) {
  SplitUrl url;
  std::string_view rest = text;
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = rest.substr(0, colon);
    bool valid = (scheme[0] >= 'A' && scheme[0] <= 'Z') || (scheme[0] >= 'a' && scheme[0] <= 'z');
    for (char c : scheme) {
      valid = valid &&
              (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (valid) {
      url.scheme = lower(scheme);
      rest.remove_prefix(colon + 1);
    }
  }
  // The fragment is cut off before the query is searched for, because a "?" after "#" belongs to
  // the fragment.
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) {
    url.fragment = std::string(rest.substr(fragment + 1));
    rest = rest.substr(0, fragment);
  }
  const std::size_t query = rest.find('?');
  if (query != std::string_view::npos) {
    url.query = std::string(rest.substr(query + 1));
    rest = rest.substr(0, query);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Without a slash the position is npos, so the authority takes all the remaining text and the
    // path stays empty.
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    url.has_authority = true;
    // The last "@" ends the user information, so an "@" inside it cannot pass for the start of the
    // host.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      url.has_user = true;
      authority.remove_prefix(at + 1);
    }
    if (authority.starts_with("[")) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) throw std::invalid_argument("Invalid IPv6 URL");
      url.host = lower(authority.substr(1, close - 1));
      if (!is_ipv6_literal(url.host)) throw std::invalid_argument("Invalid IPv6 URL");
      std::string_view after = authority.substr(close + 1);
      if (after.starts_with(":")) url.port = std::string(after.substr(1));
    } else {
      // A bracket anywhere but at the start of the host part is an error, since the first colon
      // would then be mistaken for the port separator.
      if (authority.find_first_of("[]") != std::string_view::npos) {
        throw std::invalid_argument("Invalid IPv6 URL");
      }
      const std::size_t port = authority.find(':');
      url.host = lower(authority.substr(0, port));
      if (port != std::string_view::npos) url.port = std::string(authority.substr(port + 1));
    }
  } else {
    url.path = std::string(rest);
  }
  return url;
}

// The port of an origin: its decimal text from 0 to 65535, 0 or none meaning the scheme's default.
std::uint16_t origin_port(const std::string& text, const std::string& scheme) {
  std::uint32_t value = 0;
  if (!text.empty()) {
    // Five digits give at most 99999, so the sum below cannot overflow 32 bits before the range
    // check.
    if (text.size() > 5) throw std::invalid_argument("Port out of range 0-65535");
    for (char c : text) {
      if (c < '0' || c > '9')
        throw std::invalid_argument("Port could not be cast to integer value");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) throw std::invalid_argument("Port out of range 0-65535");
  }
  if (value == 0) return scheme == "https" ? 443 : 80;
  return static_cast<std::uint16_t>(value);
}

// Number of code points of UTF-8 text kept: the first `count`.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  // Bytes of the form 10xxxxxx continue a character; any other byte starts one. The cut falls just
  // before the start of character count + 1, so a multi-byte character is not split.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// A run of white space is remembered and written as one space when the next visible character
// arrives. Leading and trailing runs therefore vanish: "  a \n b " becomes "a b".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (is_space(c)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

// Rounds to the nearest millisecond, so 0.25 becomes 250. The negated test also catches NaN, which
// like zero and negative values becomes 1 ms.
std::chrono::milliseconds to_ms(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(1);
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5));
}

std::string ssl_failure(std::string_view what) {
  std::string text(what);
  // Takes the oldest entry of the thread's OpenSSL error queue. The rest is cleared below, so that
  // a later failure does not report leftovers of this one.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return text;
}

base::Json parse_reply(std::string_view body) {
  // Drops a UTF-8 byte order mark, which is not part of the JSON text.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  return base::parse_json(body, base::JsonReadOptions::lenient());
}

}  // namespace

bool is_loopback_host(std::optional<std::string_view> hostname) {
  if (!hostname) return false;
  const std::string host = lower(*hostname);
  if (host == "localhost") return true;
  if (const auto parts = dotted_ipv4(host)) return (*parts)[0] == 127;
  in6_addr address{};
  if (inet_pton(AF_INET6, host.c_str(), &address) == 1) {
    return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
  }
  return false;
}

std::string normalize_ollama_url(std::optional<std::string_view> value, bool require_loopback) {
  const std::string_view raw = value && !value->empty() ? *value : DEFAULT_OLLAMA_URL;
  const SplitUrl url = split_url(trim(raw));
  if ((url.scheme != "http" && url.scheme != "https") || !url.has_authority || url.host.empty() ||
      url.has_user || !url.query.empty() || !url.fragment.empty() ||
      (!url.path.empty() && url.path != "/")) {
    throw OllamaError(ORIGIN_REFUSED);
  }
  if (require_loopback && !is_loopback_host(url.host)) {
    throw OllamaError("Ollama endpoint must resolve to the local loopback interface");
  }
  const std::uint16_t port = origin_port(url.port, url.scheme);
  // A fixed address replaces the name, so connecting does not depend on how the system resolves
  // "localhost".
  std::string host = url.host == "localhost" ? std::string("127.0.0.1") : url.host;
  // split_url removed the brackets; they go back on so that the colons of the address stay apart
  // from the one before the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return url.scheme + "://" + host + ":" + std::to_string(port);
}

// Accepts the digest with or without its prefix and returns it with the prefix. Uppercase hex is
// refused, not converted. The result holds nothing but the prefix and 64 hex digits, so it can be
// put into a request path without escaping.
std::string normalized_digest(std::string_view value) {
  std::string_view digits = value;
  if (digits.starts_with("sha256:")) digits.remove_prefix(7);
  const bool valid = digits.size() == 64 && std::all_of(digits.begin(), digits.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  if (!valid) throw OllamaError("Ollama blob digest must be a lowercase SHA-256");
  return "sha256:" + std::string(digits);
}

std::string endpoint_identity(std::string_view base_url) {
  base::JsonObject document;
  document.insert_or_assign("kind", "ollama");
  document.insert_or_assign("origin", normalize_ollama_url(base_url));
  return format::sha256_bytes(format::canonical_json(base::Json(std::move(document))));
}

std::string configured_ollama_url() {
  const char* value = std::getenv("VELLOX_OLLAMA_URL");
  // An unset variable becomes an empty view, which normalize_ollama_url treats like an empty
  // value: both give the default URL.
  return normalize_ollama_url(value == nullptr ? std::string_view() : std::string_view(value));
}

// ---- Connection --------------------------------------------------------------------------------

struct Connection::Socket {
  base::UniqueFd fd;
  std::optional<base::TlsClientContext> tls;
  SSL* ssl = nullptr;
  // The destructor body runs before the members are destroyed, so the SSL object is released while
  // its descriptor and context still exist. This covers an open() that throws during the
  // handshake.
  ~Socket() {
    if (ssl != nullptr) SSL_free(ssl);
  }
};

Connection::Connection(std::string scheme, std::string host, std::uint16_t port,
                       std::chrono::milliseconds timeout)
    : scheme_(std::move(scheme)), host_(std::move(host)), port_(port), timeout_(timeout) {}

Connection::~Connection() { close(); }

// May be called repeatedly. A later send() opens a new socket, while fill() on a closed connection
// throws.
void Connection::close() noexcept {
  if (socket_ && socket_->ssl != nullptr) {
    SSL_free(socket_->ssl);
    // Cleared so that the Socket destructor, run by the reset below, does not free the object a
    // second time.
    socket_->ssl = nullptr;
  }
  socket_.reset();
}

// Gives the time for one poll: the per-wait timeout, shortened to what is left of the deadline.
// With a timeout of 5000 ms and 1200 ms left the result is 1200. Without a deadline the timeout
// limits single waits, not the exchange as a whole.
int Connection::wait_ms(bool /*for_write*/) const {
  auto wait = timeout_;
  if (deadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw TransportError("the exchange passed its deadline");
    wait = std::min(wait, left);
  }
  // At least 1, because poll returns at once on 0 and waits forever on a negative value.
  return static_cast<int>(std::max<std::int64_t>(1, wait.count()));
}

namespace {

void wait_for(int fd, short events, int milliseconds) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, milliseconds);
    // Error and hang-up events also count as ready; the socket call that follows then reports the
    // actual failure.
    if (ready > 0) return;
    if (ready == 0) throw TransportError("timed out");
    // A signal restarts the wait with the full time again, not with the remainder.
    if (errno != EINTR) throw TransportError(std::string("poll failed: ") + std::strerror(errno));
  }
}

}  // namespace

// Tries the resolved addresses in order and keeps the first that connects, then runs the TLS
// handshake for https. The work happens on a local Socket, and socket_ is assigned at the very
// end, so a failure leaves the connection closed and not half open.
void Connection::open() {
  auto socket = std::make_unique<Socket>();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  const int looked_up = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
  if (looked_up != 0)
    throw TransportError(std::string("cannot resolve host: ") + gai_strerror(looked_up));
  // Holds the reason of the latest failed address, which is what the caller sees when none of them
  // works.
  std::string failure = "no address";
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Non-blocking mode is what lets wait_ms bound the connect, the handshake and later reads and
    // writes. Close-on-exec keeps the descriptor out of programs the process starts.
    base::UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                               entry->ai_protocol));
    if (fd.get() < 0) {
      failure = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
      // EINPROGRESS means the connection is still being set up, which is normal for a non-blocking
      // socket.
      if (errno != EINPROGRESS) {
        failure = std::strerror(errno);
        continue;
      }
      try {
        wait_for(fd.get(), POLLOUT, wait_ms(true));
      } catch (const TransportError& error) {
        failure = error.what();
        continue;
      }
      // A socket turns writable when connecting succeeds and also when it fails. The pending error
      // tells the two apart, with 0 meaning connected.
      int code = 0;
      socklen_t size = sizeof code;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &code, &size);
      if (code != 0) {
        failure = std::strerror(code);
        continue;
      }
    }
    socket->fd = std::move(fd);
    break;
  }
  ::freeaddrinfo(found);
  if (socket->fd.get() < 0) throw TransportError("connection failed: " + failure);

  if (scheme_ == "https") {
    try {
      socket->tls.emplace(https::verified_https_context());
    } catch (const base::TlsError& error) {
      throw TransportError(error.what());
    }
    socket->ssl = SSL_new(static_cast<SSL_CTX*>(socket->tls->native_handle()));
    if (socket->ssl == nullptr) throw TransportError(ssl_failure("TLS setup failed"));
    SSL_set_fd(socket->ssl, socket->fd.get());
    X509_VERIFY_PARAM* param = SSL_get0_param(socket->ssl);
    in6_addr v6{};
    in_addr v4{};
    // Certificates list IP addresses and DNS names as different kinds of entries, so the check
    // must match the kind of host. The server name extension is sent for names alone, as TLS does
    // not allow address literals in it.
    if (inet_pton(AF_INET6, host_.c_str(), &v6) == 1 ||
        inet_pton(AF_INET, host_.c_str(), &v4) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host_.c_str(), 0);
      SSL_set_tlsext_host_name(socket->ssl, host_.c_str());
    }
    // Makes a failed certificate or host check abort the handshake. It has to be set before
    // SSL_connect runs.
    SSL_set_verify(socket->ssl, SSL_VERIFY_PEER, nullptr);
    for (;;) {
      const int done = SSL_connect(socket->ssl);
      if (done == 1) break;
      const int why = SSL_get_error(socket->ssl, done);
      // The direction to wait for comes from OpenSSL, not from the step at hand: a handshake needs
      // both reads and writes.
      if (why == SSL_ERROR_WANT_READ) {
        wait_for(socket->fd.get(), POLLIN, wait_ms(false));
      } else if (why == SSL_ERROR_WANT_WRITE) {
        wait_for(socket->fd.get(), POLLOUT, wait_ms(true));
      } else {
        throw TransportError(ssl_failure("TLS handshake failed"));
      }
    }
  }
  socket_ = std::move(socket);
}

void Connection::send(std::string_view bytes) {
  // The connection opens on first use, so connect and handshake time counts against a deadline set
  // before send_head.
  if (!socket_) open();
  while (!bytes.empty()) {
    if (socket_->ssl != nullptr) {
      // SSL_write takes an int length, so one call is offered at most 1 MiB. After a wait the loop
      // repeats the call with the same data, as OpenSSL requires, because bytes is advanced only
      // on success.
      const int sent = SSL_write(socket_->ssl, bytes.data(),
                                 static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      const int why = SSL_get_error(socket_->ssl, sent);
      if (why == SSL_ERROR_WANT_READ) {
        wait_for(socket_->fd.get(), POLLIN, wait_ms(false));
      } else if (why == SSL_ERROR_WANT_WRITE) {
        wait_for(socket_->fd.get(), POLLOUT, wait_ms(true));
      } else {
        throw TransportError(ssl_failure("TLS write failed"));
      }
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the process.
    const ssize_t sent = ::send(socket_->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_for(socket_->fd.get(), POLLOUT, wait_ms(true));
    } else if (sent < 0 && errno != EINTR) {
      throw TransportError(std::string("send failed: ") + std::strerror(errno));
    }
  }
}

// Appends one block of received bytes to buffer_ and returns its size, waiting as needed. Zero
// means the peer ended the stream; what that signifies is left to the caller, since it is a normal
// end for one framing and an error for the others.
std::size_t Connection::fill() {
  if (!socket_) throw TransportError("connection is closed");
  char block[65536];
  for (;;) {
    if (socket_->ssl != nullptr) {
      const int got = SSL_read(socket_->ssl, block, sizeof block);
      if (got > 0) {
        buffer_.append(block, static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
      }
      const int why = SSL_get_error(socket_->ssl, got);
      // The peer closed the TLS session in an orderly way, the counterpart of recv returning 0
      // below.
      if (why == SSL_ERROR_ZERO_RETURN) return 0;
      if (why == SSL_ERROR_WANT_READ) {
        wait_for(socket_->fd.get(), POLLIN, wait_ms(false));
      } else if (why == SSL_ERROR_WANT_WRITE) {
        wait_for(socket_->fd.get(), POLLOUT, wait_ms(true));
      } else {
        throw TransportError(ssl_failure("TLS read failed"));
      }
      continue;
    }
    const ssize_t got = ::recv(socket_->fd.get(), block, sizeof block, 0);
    if (got > 0) {
      buffer_.append(block, static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
    if (got == 0) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(socket_->fd.get(), POLLIN, wait_ms(false));
    } else if (errno != EINTR) {
      throw TransportError(std::string("receive failed: ") + std::strerror(errno));
    }
  }
}

// Returns the next line without its LF or CRLF. Bytes after it stay in buffer_, so the start of a
// body that arrived together with the headers is there for read_some.
std::string Connection::read_line() {
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      if (end > MAX_HEADER_LINE) throw TransportError("reply line too long");
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buffer_.size() > MAX_HEADER_LINE) throw TransportError("reply line too long");
    if (fill() == 0) throw TransportError("the server closed the connection before answering");
  }
}

void Connection::send_head(std::string_view method, std::string_view path, const Headers& headers,
                           bool accept_encoding) {
  // Remembered for read_head: the reply to HEAD may carry a Content-Length although no body
  // follows, and waiting for one would end in a timeout.
  head_request_ = method == "HEAD";
  std::string head;
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  const bool default_port =
      (scheme_ == "http" && port_ == 80) || (scheme_ == "https" && port_ == 443);
  if (!default_port) host += ":" + std::to_string(port_);
  head.append("Host: ").append(host).append("\r\n");
  // Asks for an unencoded body, as the body readers undo chunking but no compression.
  if (accept_encoding) head.append("Accept-Encoding: identity\r\n");
  for (const auto& [name, value] : headers)
    head.append(name).append(": ").append(value).append("\r\n");
  head.append("\r\n");
  send(head);
}

// Reads the status line and headers, then decides how the body is delimited. Must run after the
// request is sent and before the body is read.
int Connection::read_head() {
  for (;;) {
    const std::string status_line = read_line();
    // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11. Twelve characters are
    // the minimum, so a line without a reason phrase is accepted.
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
      throw TransportError("malformed status line");
    }
    const std::string code = status_line.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
      throw TransportError("malformed status line");
    }
    status_ = std::stoi(code);
    if (status_ < 100) throw TransportError("malformed status line");
    // Discards the headers of an interim 100 reply, so they do not mix with those of the real one.
    reply_headers_.clear();
    for (;;) {
      std::string line = read_line();
      if (line.empty()) break;
      if (reply_headers_.size() == MAX_HEADERS) throw TransportError("too many reply headers");
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) throw TransportError("malformed reply header");
      reply_headers_.emplace_back(line.substr(0, colon),
                                  std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    if (status_ == 100) continue;  // "continue": the real reply follows
    break;
  }
  const auto encoding = reply_header("Transfer-Encoding");
  const auto length = reply_header("Content-Length");
  // These replies have no body whatever their headers say, so this test comes before the
  // header-based ones.
  if (head_request_ || status_ < 200 || status_ == 204 || status_ == 304) {
    framing_ = Framing::None;
  } else if (encoding && lower(*encoding).find("chunked") != std::string::npos) {
    framing_ = Framing::Chunked;
    remaining_ = 0;
    chunks_done_ = false;
  } else if (length) {
    // Nineteen digits stay below 2^64, so the conversion further down cannot overflow. Signs and
    // spaces are refused by the digit test.
    if (length->empty() || length->size() > 19 ||
        !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw TransportError("malformed Content-Length");
    }
    framing_ = Framing::Length;
    remaining_ = std::stoull(*length);
  } else {
    // With neither header the body lasts until the server closes the connection.
    framing_ = Framing::UntilClose;
  }
  return status_;
}

// Compares names without regard to case and returns a copy of the first match; later headers of
// the same name are ignored.
std::optional<std::string> Connection::reply_header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : reply_headers_) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// Returns between 1 and maximum bytes of the body, with the chunk framing removed. For a nonzero
// maximum an empty result means the body is complete, which read_body and ReplyStream::next rely
// on. A block may be shorter than asked for, as one call reads the socket for data only when the
// buffer is empty.
std::string Connection::read_some(std::size_t maximum) {
  if (maximum == 0) return {};
  switch (framing_) {
    case Framing::None:
      return {};
    case Framing::UntilClose: {
      if (buffer_.empty() && fill() == 0) {
        // Marks the end, so that further calls return empty without touching the socket again.
        framing_ = Framing::None;
        return {};
      }
      const std::size_t take = std::min(maximum, buffer_.size());
      std::string out = buffer_.substr(0, take);
      buffer_.erase(0, take);
      return out;
    }
    case Framing::Chunked:
      // remaining_ counts what is left of the current chunk. For "5\r\nhello\r\n0\r\n\r\n" the
      // first call reads size 5 and returns "hello"; the next skips the line end, reads size 0 and
      // finishes. With a maximum of 3 the data arrives as "hel" and "lo".
      if (remaining_ == 0) {
        if (chunks_done_) return {};
        std::string size_line = read_line();
        if (size_line.empty()) size_line = read_line();  // the line end after a chunk's data
        const std::string digits = std::string(trim(size_line.substr(0, size_line.find(';'))));
        // Fifteen hex digits stay below 2^60, so the conversion cannot overflow. Anything after a
        // ";" is a chunk extension and was cut off above.
        if (digits.empty() || digits.size() > 15 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
          throw TransportError("malformed chunk size");
        }
        remaining_ = std::stoull(digits, nullptr, 16);
        if (remaining_ == 0) {
          // Consumes optional trailer lines up to the empty line that ends the body.
          while (!read_line().empty()) {
          }
          chunks_done_ = true;
          framing_ = Framing::None;
          return {};
        }
      }
      // With the chunk size known, its data is read exactly like a body of fixed length.
      [[fallthrough]];
    case Framing::Length: {
      if (remaining_ == 0) {
        framing_ = Framing::None;
        return {};
      }
      // Bytes are still owed here, so a closed connection means a truncated reply and not a normal
      // end.
      if (buffer_.empty() && fill() == 0) throw TransportError("the reply body ended early");
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>({maximum, buffer_.size(), remaining_}));
      std::string out = buffer_.substr(0, take);
      buffer_.erase(0, take);
      remaining_ -= take;
      return out;
    }
  }
  return {};
}

// Collects until the body ends or maximum bytes are held, and does not say which happened. Callers
// that need to know pass their limit plus one and check whether the result exceeds the limit.
std::string Connection::read_body(std::size_t maximum) {
  std::string body;
  while (body.size() < maximum) {
    std::string block = read_some(maximum - body.size());
    if (block.empty()) break;
    body += block;
  }
  return body;
}

// ---- Writer and stream -------------------------------------------------------------------------

std::size_t ConnectionWriter::write(std::string_view block) {
  // Checked before sending: bytes beyond the announced Content-Length would be taken by the server
  // as the start of another request.
  if (written_ + block.size() > expected_bytes_) {
    throw OllamaError("restored member exceeded its declared size");
  }
  if (block.empty()) return 0;
  connection_.send(block);
  // Counted after send returns, so a block that failed is not included in written().
  written_ += block.size();
  return block.size();
}

// Yields one block per call and nullopt at the end of the body. The connection is released at the
// end and on failure, so after an exception further calls return nullopt and do not try to resume.
std::optional<std::string> ReplyStream::next() {
  if (!connection_) return std::nullopt;
  std::string block;
  try {
    block = connection_->read_some(chunk_size_);
  } catch (const TransportError&) {
    connection_.reset();
    throw OllamaError("Ollama streaming response was interrupted", std::current_exception());
  } catch (const std::system_error&) {
    connection_.reset();
    throw OllamaError("Ollama streaming response was interrupted", std::current_exception());
  }
  if (block.empty()) {
    connection_.reset();
    return std::nullopt;
  }
  return block;
}

// ---- Client ------------------------------------------------------------------------------------

OllamaClient::OllamaClient(std::optional<std::string_view> base_url, ClientOptions options)
    : base_url_(normalize_ollama_url(base_url ? *base_url : DEFAULT_OLLAMA_URL,
                                     options.require_loopback)),
      timeout_(options.timeout) {
  const std::size_t scheme_end = base_url_.find("://");
  scheme_ = base_url_.substr(0, scheme_end);
  const std::size_t port_colon = base_url_.rfind(':');
  std::string host = base_url_.substr(scheme_end + 3, port_colon - scheme_end - 3);
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  host_ = host;
  port_ = static_cast<std::uint16_t>(std::stoi(base_url_.substr(port_colon + 1)));
}

std::unique_ptr<Connection> OllamaClient::connection(std::optional<double> timeout) const {
  return std::make_unique<Connection>(scheme_, host_, port_, to_ms(timeout.value_or(timeout_)));
}

// Builds the exception and leaves throwing it to the caller. The server's "error" string is
// flattened to one line and cut to 300 characters, so 404 with "model  not\nfound" reads "Ollama
// API returned HTTP 404: model not found". A body that is not JSON leaves just the status.
OllamaError OllamaClient::http_error(int status, std::string_view payload) {
  std::string message;
  try {
    const base::Json parsed = parse_reply(payload);
    if (parsed.is_object()) {
      if (const base::Json* error = parsed.find("error"); error != nullptr && error->is_string()) {
        message = first_characters(collapse_white_space(error->as_string_view()), 300);
      }
    }
  } catch (const base::JsonParseError&) {
  }
  std::string text = "Ollama API returned HTTP " + std::to_string(status);
  if (!message.empty()) text += ": " + message;
  return OllamaError(text);
}

RawReply OllamaClient::request_bytes(std::string_view method, std::string_view path,
                                     const std::optional<base::JsonObject>& payload,
                                     std::optional<double> timeout,
                                     std::size_t maximum_bytes) const {
  // A line break in the path would end the request line early and turn the rest into header lines.
  if (!path.starts_with("/") || path.find_first_of("\r\n") != std::string_view::npos) {
    throw OllamaError("unsafe Ollama API path");
  }
  std::optional<std::string> body;
  if (payload) body = format::canonical_json(base::Json(*payload));
  Headers headers{{"Accept", "application/json"}};
  if (body) {
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Content-Length", std::to_string(body->size()));
  }
  const std::unique_ptr<Connection> connection = this->connection(timeout);
  const double seconds = timeout.value_or(timeout_);
  // Bounds the exchange as a whole. Without it a server sending a byte now and then could stay
  // within the per-wait timeout indefinitely.
  connection->set_deadline(std::chrono::steady_clock::now() +
                           to_ms(seconds * EXCHANGE_DEADLINE_FACTOR));
  try {
    connection->send_head(method, path, headers);
    if (body) connection->send(*body);
    const int status = connection->read_head();
    // One byte more than allowed is requested, so that a reply of exactly maximum_bytes passes and
    // a longer one is detected without reading it all.
    const std::string reply = connection->read_body(maximum_bytes + 1);
    if (reply.size() > maximum_bytes) {
      throw OllamaError("Ollama API response exceeded the safety limit");
    }
    if (status < 200 || status >= 300) throw http_error(status, reply);
    const auto content_type = connection->reply_header("Content-Type");
    connection->close();
    return {reply, content_type.value_or("application/octet-stream")};
  } catch (const TransportError&) {
    throw OllamaError(UNAVAILABLE, std::current_exception());
  } catch (const std::system_error&) {
    throw OllamaError(UNAVAILABLE, std::current_exception());
  }
}

base::JsonObject OllamaClient::request_json(std::string_view method, std::string_view path,
                                            const std::optional<base::JsonObject>& payload,
                                            std::optional<double> timeout) const {
  const RawReply reply = request_bytes(method, path, payload, timeout);
  base::Json parsed;
  try {
    parsed = parse_reply(reply.body);
  } catch (const base::JsonParseError&) {
    throw OllamaError("Ollama API returned malformed JSON", std::current_exception());
  }
  if (!parsed.is_object()) throw OllamaError("Ollama API returned an unexpected JSON value");
  return std::move(parsed.as_object());
}

namespace {

// Returns the "models" array once every element is known to be an object, so callers need not
// check the element type. One bad element rejects the whole reply.
base::JsonArray model_list(const base::JsonObject& reply, const char* malformed) {
  const base::Json* models = reply.find("models");
  if (models == nullptr || !models->is_array()) throw OllamaError(malformed);
  for (const base::Json& element : models->as_array()) {
    if (!element.is_object()) throw OllamaError(malformed);
  }
  return models->as_array();
}

// Counts UTF-8 characters by skipping continuation bytes, so the two bytes of "é" count as one.
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::string OllamaClient::version() const {
  const base::JsonObject reply = request_json("GET", "/api/version");
  const base::Json* version = reply.find("version");
  if (version == nullptr || !version->is_string() || version->as_string().empty() ||
      character_count(version->as_string_view()) > 128) {
    throw OllamaError("Ollama version response is malformed");
  }
  return version->as_string();
}

base::JsonArray OllamaClient::tags() const {
  return model_list(request_json("GET", "/api/tags"), "Ollama tags response is malformed");
}

base::JsonArray OllamaClient::running() const {
  return model_list(request_json("GET", "/api/ps"), "Ollama running-model response is malformed");
}

base::JsonObject OllamaClient::show(std::string_view model, bool verbose) const {
  if (model.empty() || character_count(model) > 1024)
    throw OllamaError("Ollama model name is invalid");
  base::JsonObject body;
  body.insert_or_assign("model", model);
  body.insert_or_assign("verbose", verbose);
  return request_json("POST", "/api/show", body);
}

// Recipe members are added last, so a recipe with its own "model" or "stream" key replaces the
// value set here.
base::JsonObject OllamaClient::create(std::string_view model,
                                      const base::JsonObject& recipe) const {
  base::JsonObject body;
  body.insert_or_assign("model", model);
  body.insert_or_assign("stream", false);
  for (const auto& member : recipe) body.insert_or_assign(member.key, member.value);
  // Creating a model can take long, so the timeout is raised to at least 120 seconds: 30 becomes
  // 120, while 600 stays.
  return request_json("POST", "/api/create", body, std::max(timeout_, 120.0));
}

void OllamaClient::delete_model(std::string_view model) const {
  base::JsonObject body;
  body.insert_or_assign("model", model);
  // The reply body is ignored; a status outside 200 to 299 throws in request_bytes.
  request_bytes("DELETE", "/api/delete", body);
}

base::JsonObject OllamaClient::generate(std::string_view model, std::string_view prompt,
                                        bool stream, std::optional<base::Json> keep_alive,
                                        std::optional<base::JsonObject> options) const {
  // The reply is parsed as one JSON document, which a streamed sequence of objects is not, so
  // streaming is refused here.
  if (stream) throw OllamaError("use stream() for a streaming Ollama response");
  base::JsonObject body;
  body.insert_or_assign("model", model);
  body.insert_or_assign("prompt", prompt);
  body.insert_or_assign("stream", false);
  if (keep_alive) body.insert_or_assign("keep_alive", *keep_alive);
  if (options) body.insert_or_assign("options", base::Json(*options));
  return request_json("POST", "/api/generate", body, std::max(timeout_, 300.0));
}

base::JsonObject OllamaClient::unload(std::string_view model) const {
  // An empty prompt with a keep_alive of 0 makes Ollama drop the model from memory without
  // generating text.
  return generate(model, "", false, base::Json(0));
}

// Asks with HEAD, so no blob data is transferred. 200 and 404 are the two answers; any other
// status throws, so that a server error is not taken for a missing blob.
bool OllamaClient::has_blob(std::string_view digest) const {
  const std::string normalized = normalized_digest(digest);
  const std::unique_ptr<Connection> connection = this->connection();
  connection->set_deadline(std::chrono::steady_clock::now() +
                           to_ms(timeout_ * EXCHANGE_DEADLINE_FACTOR));
  try {
    connection->send_head("HEAD", "/api/blobs/" + normalized, {});
    const int status = connection->read_head();
    connection->read_body(1024);
    connection->close();
    if (status == 200) return true;
    if (status == 404) return false;
    throw http_error(status, "");
  } catch (const TransportError&) {
    throw OllamaError(UNAVAILABLE, std::current_exception());
  } catch (const std::system_error&) {
    throw OllamaError(UNAVAILABLE, std::current_exception());
  }
}

// Sends a blob under its digest unless the server already has it, in which case the producer is
// not called. The producer must write exactly length bytes, because that number is announced in
// Content-Length before the data exists. The connection gets no deadline, so a large blob may take
// as long as it needs while single waits stay within the timeout.
base::JsonObject OllamaClient::upload_blob(std::string_view digest, std::int64_t length,
                                           const BlobProducer& producer,
                                           std::optional<double> timeout) const {
  const std::string normalized = normalized_digest(digest);
  // Checked before the casts to unsigned below, which would turn -1 into a huge size.
  if (length < 0) throw OllamaError("Ollama blob length cannot be negative");
  base::JsonObject result;
  result.insert_or_assign("digest", normalized);
  if (has_blob(normalized)) {
    result.insert_or_assign("bytes", length);
    result.insert_or_assign("uploaded", false);
    result.insert_or_assign("reused", true);
    return result;
  }
  const std::unique_ptr<Connection> connection = this->connection(timeout);
  ConnectionWriter writer(*connection, static_cast<std::uint64_t>(length));
  base::Json report;
  try {
    connection->send_head("POST", "/api/blobs/" + normalized,
                          {{"Content-Type", "application/octet-stream"},
                           {"Content-Length", std::to_string(length)},
                           {"Accept", "application/json"}},
                          false);
    report = producer(writer);
    // With too few bytes the server would still be waiting for the rest, so reading a reply would
    // stall. Too many were already refused by the writer.
    if (writer.written() != static_cast<std::uint64_t>(length)) {
      throw OllamaError("restored member did not match its declared size");
    }
    const int status = connection->read_head();
    const std::string reply = connection->read_body(MAX_JSON_BYTES + 1);
    if (status < 200 || status >= 300) throw http_error(status, reply);
    if (reply.size() > MAX_JSON_BYTES)
      throw OllamaError("Ollama blob response exceeded the safety limit");
    connection->close();
  } catch (const TransportError&) {
    throw OllamaError("Ollama blob upload did not complete", std::current_exception());
  } catch (const std::system_error&) {
    throw OllamaError("Ollama blob upload did not complete", std::current_exception());
  }
  result.insert_or_assign("bytes", static_cast<std::int64_t>(writer.written()));
  result.insert_or_assign("uploaded", true);
  result.insert_or_assign("reused", false);
  // A producer report that is not an object is replaced by an empty one, so the member has one
  // type for the reader.
  result.insert_or_assign("producer", report.is_object() ? report : base::Json::object());
  return result;
}

// Returns once the reply headers are in; the body is read later, block by block, through the
// ReplyStream. No deadline is set, since generation may run long, so just the single waits are
// bounded.
StreamReply OllamaClient::stream(std::string_view path, const base::JsonObject& payload,
                                 std::optional<double> timeout, std::size_t chunk_size) const {
  const std::string body = format::canonical_json(base::Json(payload));
  std::unique_ptr<Connection> connection = this->connection(timeout);
  int status = 0;
  try {
    connection->send_head("POST", path,
                          {{"Accept", "application/x-ndjson, application/json"},
                           {"Content-Type", "application/json"},
                           {"Content-Length", std::to_string(body.size())}});
    connection->send(body);
    status = connection->read_head();
  } catch (const TransportError&) {
    throw OllamaError("Ollama streaming request could not start", std::current_exception());
  } catch (const std::system_error&) {
    throw OllamaError("Ollama streaming request could not start", std::current_exception());
  }
  if (status < 200 || status >= 300) {
    std::string reply;
    try {
      reply = connection->read_body(MAX_JSON_BYTES + 1);
    } catch (const TransportError&) {
    }
    connection->close();
    throw http_error(status, reply);
  }
  // Has to be read before the connection moves into the stream below.
  std::string content_type =
      connection->reply_header("Content-Type").value_or("application/x-ndjson");
  // The stream takes ownership of the connection. A chunk size of 0 is raised to 1, because
  // read_some(0) returns an empty block, which next() would take for the end of the reply.
  return {ReplyStream(std::move(connection), std::max<std::size_t>(1, chunk_size)),
          std::move(content_type)};
}

}  // namespace vellox::ollama_client
