/*
 * Parses peer endpoints and reads and checks HTTP/1.1 response heads, turning each refusal or
 * stream failure into a SourceFailure. A response passes through ResponseReader:
 * read_response_head takes lines from it until the empty one, and validate_remote_asset_headers
 * can then compare the collected headers with the planned asset. Bytes read beyond the head stay
 * in the reader's buffer, so the body must be taken through read_some on the same reader, after
 * the head. Malformed endpoints and capabilities give Invalid, while malformed responses give
 * Integrity.
 */
#include "vellox-razod-agent/src/transfer/peer_http/peer_client.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/discovery/discovery.hpp"

namespace vellox_razod_agent::peer_http {
namespace {

using source::SourceError;
using source::SourceFailure;

// Being noreturn, it lets callers dereference an optional straight after the check that calls it.
[[noreturn]] void fail(SourceError error) { throw SourceFailure(error); }

// A decimal port of 1 to 65535 without a leading zero.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // A lone "0" passes this test and is refused by the range check below.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "80a" parses as 80 but stops at the 'a'. A sign or
  // leading space fails in from_chars.
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Used for log text only; classify_stream_failure makes the decision from the number itself.
// EWOULDBLOCK has no case because it equals EAGAIN on common platforms, where a second label would
// not compile.
std::string_view io_kind_name(int error) noexcept {
  switch (error) {
    case EAGAIN:
      return "WouldBlock";
    case ETIMEDOUT:
      return "TimedOut";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNABORTED:
      return "ConnectionAborted";
    case EPIPE:
      return "BrokenPipe";
    case ENOTCONN:
      return "NotConnected";
    case EINTR:
      return "Interrupted";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EINVAL:
      return "InvalidInput";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case EEXIST:
      return "AlreadyExists";
    default:
      return "Uncategorized";
  }
}

}  // namespace

PeerAddress parse_tls_endpoint(std::string_view endpoint) {
  constexpr std::string_view scheme = "https://";
  if (!endpoint.starts_with(scheme)) fail(SourceError::Invalid);
  const std::string_view authority = endpoint.substr(scheme.size());
  // Refuses a path, query, fragment, user part or bracketed IPv6 address before the authority is
  // split.
  if (authority.find_first_of("/?#@[]") != std::string_view::npos) fail(SourceError::Invalid);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) fail(SourceError::Invalid);
  const std::string host(authority.substr(0, colon));
  const std::string_view port_text = authority.substr(colon + 1);
  if (port_text.empty() || port_text.find(':') != std::string_view::npos ||
      (port_text.size() > 1 && port_text.front() == '0')) {
    fail(SourceError::Invalid);
  }
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) fail(SourceError::Invalid);
  const std::optional<std::uint16_t> port = parse_port(port_text);
  if (!port) fail(SourceError::Invalid);
  // In host order the first octet is the top byte, which the masks below rely on.
  const std::uint32_t ip = ntohl(address.s_addr);
  const std::uint32_t first = ip >> 24;
  if (first == 0 || (ip & 0xf0000000u) == 0xe0000000u || ip == 0xffffffffu ||
      (ip & 0xffff0000u) == 0xa9fe0000u) {
    fail(SourceError::Invalid);
  }
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  // The authority is rebuilt from the parsed values and compared with the input. This also catches
  // a NUL byte in the host, where inet_pton would have stopped reading.
  PeerAddress out{text, *port, std::string(text) + ":" + std::to_string(*port)};
  // Only the canonical spelling passes (no leading zeros in an octet, for one).
  if (out.authority != authority) fail(SourceError::Invalid);
  return out;
}

PeerAddress parse_loopback_endpoint(std::string_view endpoint) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!endpoint.starts_with(prefix)) fail(SourceError::Invalid);
  const std::string_view port_text = endpoint.substr(prefix.size());
  if (port_text.find_first_of("/?#@") != std::string_view::npos) fail(SourceError::Invalid);
  const std::optional<std::uint16_t> port = parse_port(port_text);
  if (!port) fail(SourceError::Invalid);
  return PeerAddress{"127.0.0.1", *port, "127.0.0.1:" + std::to_string(*port)};
}

// Returning normally means the capability was accepted; there is no result to check.
void validate_bearer_capability(std::string_view capability) {
  if (!discovery::is_bearer_capability(capability)) fail(SourceError::Invalid);
}

// Accepts the token characters that HTTP allows in a field name, so a space before the colon makes
// a name invalid.
bool is_header_name(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Accepts tab and printable ASCII. An empty value is refused, so a response with a bare "X-Note:"
// line fails as a whole.
bool is_header_value(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// Leading zeros pass, unlike in parse_port: "007" gives 7. Signs, spaces, trailing text and values
// above 64 bits give nullopt.
std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "HTTP/1.1 200 " passes, but without the final space it fails. Any three digits are accepted, so
// judging the status is left to the caller.
std::uint16_t parse_status_line(std::string_view line) {
  constexpr std::string_view version = "HTTP/1.1 ";
  if (!line.starts_with(version)) fail(SourceError::Integrity);
  const std::string_view rest = line.substr(version.size());
  // Three digits, then a space (the reason after it may be empty).
  if (rest.size() < 4 || rest[3] != ' ') fail(SourceError::Integrity);
  std::uint16_t status = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') fail(SourceError::Integrity);
    status = static_cast<std::uint16_t>(status * 10 + (rest[i] - '0'));
  }
  return status;
}

// `range` has an exclusive end and must not be empty. For bytes 0 to 4096 of a 10000-byte asset
// the response needs content-length 4096 and content-range "bytes 0-4095/10000". Without a range,
// content-length must be the full size and content-range must be absent.
void validate_remote_asset_headers(const ResponseHeaders& headers,
                                   const transport::TransportAsset& asset,
                                   std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
  // Names must be asked for in lower case, as read_response_head stores them.
  auto value = [&](std::string_view name) -> const std::string* {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  };
  const std::string* length = value("content-length");
  const std::optional<std::uint64_t> parsed =
      length != nullptr ? parse_decimal(*length) : std::nullopt;
  const std::uint64_t expected = range ? range->second - range->first : asset.bytes;
  const std::string* accept_ranges = value("accept-ranges");
  const std::string* digest = value("x-content-sha256");
  const std::string* etag = value("etag");
  const std::string* content_range = value("content-range");
  // A missing or malformed length leaves `parsed` empty, which never equals `expected`.
  const bool ok = parsed == expected && accept_ranges != nullptr && *accept_ranges == "bytes" &&
                  digest != nullptr && *digest == asset.sha256 && etag != nullptr &&
                  *etag == "\"" + asset.sha256 + "\"" &&
                  (range ? content_range != nullptr &&
                               *content_range == "bytes " + std::to_string(range->first) + "-" +
                                                     std::to_string(range->second - 1) + "/" +
                                                     std::to_string(asset.bytes)
                         : content_range == nullptr);
  if (!ok) fail(SourceError::Integrity);
}

// Meant for statuses already known to be failures: a 200 would fall to the default and give Io.
SourceError map_remote_status(std::uint16_t status) noexcept {
  switch (status) {
    case 401:
    case 403:
      return SourceError::Invalid;
    case 404:
      return SourceError::Missing;
    case 409:
    case 416:
      return SourceError::Integrity;
    case 504:
      return SourceError::Stalled;
    default:
      return SourceError::Io;
  }
}

SourceError classify_stream_failure(const std::exception& e) noexcept {
  if (const auto* os = dynamic_cast<const std::system_error*>(&e)) {
    const int error = os->code().value();
    // A socket whose receive or send timeout runs out reports EAGAIN, so it counts as a stall like
    // ETIMEDOUT.
    return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT ? SourceError::Stalled
                                                                         : SourceError::Io;
  }
  // A server with no room turns a connection away before its handshake: try again later.
  if (dynamic_cast<const base::TlsHandshakeClosed*>(&e) != nullptr) return SourceError::Stalled;
  return SourceError::Io;
}

// The text starts with a space because it is appended directly to a log line. On Linux a reset
// connection gives " kind=ConnectionReset os_error=Some(104)".
std::string describe_stream_failure(const std::exception& e) {
  if (const auto* os = dynamic_cast<const std::system_error*>(&e)) {
    const int error = os->code().value();
    return " kind=" + std::string(io_kind_name(error)) + " os_error=Some(" + std::to_string(error) +
           ")";
  }
  if (dynamic_cast<const base::TlsHandshakeClosed*>(&e) != nullptr) {
    return " kind=UnexpectedEof os_error=None";
  }
  if (dynamic_cast<const base::TlsError*>(&e) != nullptr) return " kind=InvalidData os_error=None";
  return " kind=Other os_error=None";
}

// Returns one line without its CRLF, refilling the buffer as often as needed. An empty string
// means a blank line, not the end of the stream, which throws.
std::string ResponseReader::read_crlf_line() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      try {
        end_ = read_(buffer_);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "peer_http_io_failed phase=response_headers line_bytes=%zu%s\n",
                     line.size(), describe_stream_failure(e).c_str());
        fail(classify_stream_failure(e));
      }
      begin_ = 0;
      if (end_ == 0) fail(SourceError::Integrity);  // the stream ended inside the line
    }
    // At most 8,193 bytes are taken while looking for the line feed.
    const std::size_t room = MAX_RESPONSE_LINE_BYTES + 1 - line.size();
    // `room` stays at least 1, since a line over the limit has already failed. With 8000 bytes
    // held, at most 193 more are taken, however much is buffered.
    const std::size_t take = std::min(room, end_ - begin_);
    const auto* data = reinterpret_cast<const char*>(buffer_.data() + begin_);
    const std::string_view chunk(data, take);
    const std::size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      // Bytes after the line feed stay buffered for the next line or the body.
      begin_ += lf + 1;
      break;
    }
    line.append(chunk);
    begin_ += take;
    if (line.size() > MAX_RESPONSE_LINE_BYTES) fail(SourceError::Integrity);
  }
  // The limit includes the CRLF, and a line feed without a carriage return before it is refused.
  if (line.size() > MAX_RESPONSE_LINE_BYTES || line.size() < 2 || line[line.size() - 2] != '\r') {
    fail(SourceError::Integrity);
  }
  line.resize(line.size() - 2);
  if (!base::is_valid_utf8(line)) fail(SourceError::Integrity);
  return line;
}

// Hands out buffered bytes first, then reads straight into `out`. It can return fewer bytes than
// asked for even when more will follow, so callers must loop.
std::size_t ResponseReader::read_some(std::span<std::uint8_t> out) {
  if (begin_ < end_) {
    const std::size_t n = std::min(out.size(), end_ - begin_);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), n, out.begin());
    begin_ += n;
    return n;
  }
  return read_(out);
}

ResponseHead read_response_head(ResponseReader& reader) {
  ResponseHead head;
  std::string line = reader.read_crlf_line();
  head.status = parse_status_line(line);
  // The total counts line text without the CRLFs, and the status line is part of it.
  std::size_t head_bytes = line.size();
  for (;;) {
    line = reader.read_crlf_line();
    if (line.empty()) break;
    head_bytes += line.size();
    if (head_bytes > MAX_RESPONSE_HEAD_BYTES) fail(SourceError::Integrity);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) fail(SourceError::Integrity);
    // Lower case makes lookups independent of the sender's spelling and lets "ETag" and "etag"
    // collide as duplicates.
    std::string name = base::ascii_lower(std::string_view(line).substr(0, colon));
    std::string_view value = std::string_view(line).substr(colon + 1);
    // One space is removed and no more: "Content-Length:  5" keeps a space and later fails
    // parse_decimal.
    if (value.starts_with(' ')) value.remove_prefix(1);
    // emplace runs last, so a name is stored only after both checks, and a repeated header fails
    // rather than being merged or overwritten.
    if (!is_header_name(name) || !is_header_value(value) ||
        !head.headers.emplace(std::move(name), std::string(value)).second) {
      fail(SourceError::Integrity);
    }
  }
  // The body's length is taken from content-length alone, so chunked and other transfer codings
  // are refused.
  if (head.headers.contains("transfer-encoding")) fail(SourceError::Integrity);
  const auto length_header = head.headers.find("content-length");
  head.content_length =
      length_header == head.headers.end() ? std::nullopt : parse_decimal(length_header->second);
  // Required for every status, including errors; absent and malformed lengths end the same way.
  if (!head.content_length) fail(SourceError::Integrity);
  return head;
}

}  // namespace vellox_razod_agent::peer_http
