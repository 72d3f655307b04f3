// The client's wire rules of the peer API, shared by every peer source: the endpoints and bearer
// capabilities a source may be opened with, the strict reading of a peer's status line and
// headers, the checks of an asset response, the mapping of statuses and I/O failures to source
// errors, and the CRLF line reader over a peer connection. Everything here either passes or
// throws source::SourceFailure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tls_stream.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/source/transfer_errors.hpp"

namespace vellox_razod_agent::peer_http {

inline constexpr std::size_t MAX_RESPONSE_LINE_BYTES = 8192;     // CR LF included
inline constexpr std::size_t MAX_RESPONSE_HEAD_BYTES = 65536;    // lines without CR LF
inline constexpr std::size_t MAX_BUFFERED_BODY_BYTES = 1048576;  // probe answers, health
inline constexpr std::size_t CLIENT_BODY_CHUNK_BYTES = 65536;
inline constexpr std::size_t RESPONSE_READ_BUFFER_BYTES = 8192;

// An IPv4 peer address in the one canonical text form "a.b.c.d:port".
struct PeerAddress {
  std::string ip;
  std::uint16_t port = 0;
  std::string authority;  // "ip:port", the Host header

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// "https://a.b.c.d:port" in canonical form, for a unicast address that is not 0.x.x.x,
// link-local or the broadcast address. Throws Invalid.
PeerAddress parse_tls_endpoint(std::string_view endpoint);
// "http://127.0.0.1:port". Throws Invalid.
PeerAddress parse_loopback_endpoint(std::string_view endpoint);
// 64 lower-case hexadecimal digits, or a peer ticket capability text. Throws Invalid.
void validate_bearer_capability(std::string_view capability);

// An HTTP/1.1 token ("tchar" characters only, at least one).
bool is_header_name(std::string_view text) noexcept;
// A header value a peer may send or be sent: not empty, TAB and 0x20 to 0x7E only.
bool is_header_value(std::string_view text) noexcept;
// A plain unsigned decimal number (no sign, no space), as content-length carries it.
std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept;
// The status of "HTTP/1.1 NNN reason" (the reason may be empty, its space may not be missing).
// Throws Integrity.
std::uint16_t parse_status_line(std::string_view line);

// Names in lower case.
using ResponseHeaders = std::map<std::string, std::string, std::less<>>;

// The headers every asset answer carries: its length (of the range, else of the asset),
// "accept-ranges: bytes", its digest as "x-content-sha256" and as the quoted "etag", and with a
// range [start, end) exactly "content-range: bytes start-(end-1)/bytes" (without, none at all).
// Throws Integrity.
void validate_remote_asset_headers(
    const ResponseHeaders& headers, const transport::TransportAsset& asset,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range = std::nullopt);

// 401, 403 → Invalid; 404 → Missing; 409, 416 → Integrity; 504 → Stalled; anything else → Io.
source::SourceError map_remote_status(std::uint16_t status) noexcept;

// How a failure of the connection itself (connect, TLS handshake, read, write) counts: a time
// limit, or a peer that turned the connection away before the TLS handshake, is Stalled (worth
// another try later); anything else Io.
source::SourceError classify_stream_failure(const std::exception& e) noexcept;
// The diagnostic form of the same failure: " kind=TimedOut os_error=Some(110)".
std::string describe_stream_failure(const std::exception& e);

// Reads a peer's answer through an 8 KiB buffer.
class ResponseReader {
 public:
  // Up to out.size() bytes of the answer; 0 at its end.
  using Read = std::function<std::size_t(std::span<std::uint8_t> out)>;

  explicit ResponseReader(base::ClientStream& stream)
      : read_([&stream](std::span<std::uint8_t> out) { return stream.read_some(out); }) {}
  // Over other bytes than a connection's, for the tests.
  explicit ResponseReader(Read read) : read_(std::move(read)) {}

  // One line without its CR LF: at most 8,192 bytes with the CR LF, ending in CR LF, UTF-8.
  // Throws Integrity for a malformed line or a stream that ends first, and Stalled or Io for a
  // read failure (after a "phase=response_headers" line on standard error).
  std::string read_crlf_line();
  // Up to out.size() bytes, the buffered ones first; 0 at the end of the stream. Throws what the
  // stream throws.
  std::size_t read_some(std::span<std::uint8_t> out);

 private:
  Read read_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(RESPONSE_READ_BUFFER_BYTES);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The head of a peer's answer: its status, its fields (one of each name, names in lower case) and
// its "content-length".
struct ResponseHead {
  std::uint16_t status = 0;
  ResponseHeaders headers;
  std::optional<std::uint64_t> content_length;  // always set in a head read
};

// Reads the status line and the header fields up to the blank line: at most 64 KiB of lines, each
// "name: value" with a token name and a header value, no name twice, no "transfer-encoding" and a
// decimal "content-length". Throws Integrity, or what read_crlf_line throws.
ResponseHead read_response_head(ResponseReader& reader);

}  // namespace vellox_razod_agent::peer_http
