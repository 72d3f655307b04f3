/*
 * Holds the peer client's pure rules to tables of accepted and refused inputs, without opening a
 * connection. Where a rule reports by throwing, the call goes through failure_of, which turns a
 * SourceFailure into its code and acceptance into nullopt, so both outcomes are compared with
 * EXPECT_EQ. Refused inputs mostly sit one small step from an accepted one, which ties a failing
 * row to a single rule. The tests share no state and can run in any order.
 */
#include "vellox-razod-agent/src/transfer/peer_http/peer_client.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace vellox_razod_agent::peer_http {
namespace {

using source::SourceError;
using source::SourceFailure;

// Whatever f returns is dropped, since only acceptance or the thrown code matters here. An
// exception of another type is not caught, so it escapes and fails the test instead of passing for
// a refusal.
template <typename F>
std::optional<SourceError> failure_of(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (const SourceFailure& e) {
    return e.code();
  }
}

TEST(PeerClientRules, EndpointsPassOnlyInCanonicalFormForUsableAddresses) {
  // The whole struct is compared, so the authority text must agree with the separate ip and port
  // too.
  EXPECT_EQ(parse_tls_endpoint("https://10.0.0.7:8443"),
            (PeerAddress{"10.0.0.7", 8443, "10.0.0.7:8443"}));
  // A loopback address is allowed with TLS, and 1 and 65535 are the two ends of the port range.
  EXPECT_EQ(parse_tls_endpoint("https://127.0.0.1:1").authority, "127.0.0.1:1");
  EXPECT_EQ(parse_tls_endpoint("https://192.168.1.20:65535").port, 65535);
  for (const char* endpoint : {
           "https://10.0.0.7:08443",
           "https://10.0.0.7:8443/",
           "https://010.0.0.7:8443",
           "https://10.0.0.07:8443",
           "https://0.0.0.1:8443",
           "https://224.0.0.1:8443",
           "https://239.255.255.255:8443",
           "https://255.255.255.255:8443",
           "https://169.254.1.1:8443",
           "https://10.0.0.7:0",
           "https://10.0.0.7:65536",
           "https://10.0.0.7",
           "https://:8443",
           "http://10.0.0.7:8443",
           "https://user@10.0.0.7:1",
           "https://[::1]:8443",
           "https://peer.lan:8443",
           "https://10.0.0.7:84a3",
           "https://10.0.0.7:8443?x",
           "https://10.0.0.7::8443",
           "https://10.0.0:8443",
       }) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(failure_of([&] { parse_tls_endpoint(endpoint); }), SourceError::Invalid);
  }

  EXPECT_EQ(parse_loopback_endpoint("http://127.0.0.1:1"),
            (PeerAddress{"127.0.0.1", 1, "127.0.0.1:1"}));
  EXPECT_EQ(parse_loopback_endpoint("http://127.0.0.1:65535").port, 65535);
  for (const char* endpoint :
       {"http://127.0.0.1:0", "http://127.0.0.1:65536", "http://127.0.0.1:080",
        "http://127.0.0.1:80/", "http://127.0.0.2:80", "https://127.0.0.1:80",
        "http://127.0.0.1:"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(failure_of([&] { parse_loopback_endpoint(endpoint); }), SourceError::Invalid);
  }
}

TEST(PeerClientRules, BearerIsAStaticSecretOrATicketCapability) {
  const std::string secret(64, 'a');
  EXPECT_EQ(failure_of([&] { validate_bearer_capability(secret); }), std::nullopt);
  // This text is neither 64 long nor lower case, so it can pass only as a ticket capability.
  EXPECT_EQ(failure_of([&] { validate_bearer_capability(std::string(128, 'A')); }),
            std::nullopt);  // decodes as ticket bytes; the serving peer verifies them
  // Lengths 63 and 65 enclose the valid one. The third text has the right length but one
  // upper-case digit, and 'g' is the first letter past the hexadecimal ones. Each must also fail
  // as a ticket, because either form is enough to pass.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "A", std::string(), std::string(64, 'g')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failure_of([&] { validate_bearer_capability(bad); }), SourceError::Invalid);
  }
}

TEST(PeerClientRules, StatusLinesAndStatuses) {
  EXPECT_EQ(parse_status_line("HTTP/1.1 206 Partial Content"), 206);
  EXPECT_EQ(parse_status_line("HTTP/1.1 200 "), 200);  // an empty reason is fine
  // The status must be exactly three digits between single spaces. "HTTP/1.1 200" fails only for
  // its missing last space, and the doubled space puts a blank where the first digit belongs.
  for (const char* line : {"HTTP/1.0 200 OK", "HTTP/1.1 20 OK", "HTTP/1.1 2000 OK", "HTTP/1.1 200",
                           "HTTP/1.1  200 OK", "http/1.1 200 OK", "HTTP/1.1 2x0 OK", ""}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(failure_of([&] { parse_status_line(line); }), SourceError::Integrity);
  }
  struct Case {
    std::uint16_t status;
    SourceError error;
  };
  // The mapping has no result for success: 200 and 206 come out as Io like any unlisted status, so
  // a caller has to recognise the status it wants before asking for an error. Of the two
  // gateway-style statuses, 504 is Stalled while 503 stays Io.
  for (const Case& c : std::vector<Case>{{401, SourceError::Invalid},
                                         {403, SourceError::Invalid},
                                         {404, SourceError::Missing},
                                         {409, SourceError::Integrity},
                                         {416, SourceError::Integrity},
                                         {504, SourceError::Stalled},
                                         {200, SourceError::Io},
                                         {206, SourceError::Io},
                                         {500, SourceError::Io},
                                         {503, SourceError::Io}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(map_remote_status(c.status), c.error);
  }
  EXPECT_TRUE(is_header_name("X-K2K-Header-Sha256"));
  // These are all fifteen punctuation marks a token may hold.
  EXPECT_TRUE(is_header_name("!#$%&'*+-.^_`|~"));
  // The refused names hold a space, a colon, bytes above 0x7E and a double quote; the empty name
  // fails because a token needs at least one character.
  for (const char* name : {"", "Content Length", "Content:Length", "Caf\xc3\xa9", "a\"b"}) {
    EXPECT_FALSE(is_header_name(name)) << name;
  }
}

TEST(PeerClientRules, AssetHeadersMustDescribeExactlyTheAskedBytes) {
  const transport::TransportAsset asset{.ordinal = 0,
                                        .kind = transport::AssetKind::ObjectPayload,
                                        .transport_id = std::string(64, 'b'),
                                        .path = "objects/p",
                                        .bytes = 100,
                                        .sha256 = std::string(64, 'd')};
  // The answer to the range [0, 10) of a 100-byte asset: the end is exclusive in the call but
  // inclusive on the wire, so 10 bytes read as "bytes 0-9/100". The digest fields describe the
  // whole asset, not the part.
  const ResponseHeaders ranged = {{"content-length", "10"},
                                  {"accept-ranges", "bytes"},
                                  {"x-content-sha256", asset.sha256},
                                  {"etag", "\"" + asset.sha256 + "\""},
                                  {"content-range", "bytes 0-9/100"}};
  EXPECT_EQ(failure_of([&] { validate_remote_asset_headers(ranged, asset, std::pair(0, 10)); }),
            std::nullopt);
  ResponseHeaders whole = ranged;
  whole.erase("content-range");
  whole["content-length"] = "100";
  EXPECT_EQ(failure_of([&] { validate_remote_asset_headers(whole, asset); }), std::nullopt);

  struct Case {
    const char* name;
    const char* header;
    std::optional<std::string> value;  // nothing: the header is missing
  };
  // Each row changes one header of the valid ranged answer. "+10" has the right value, yet the
  // strict decimal reading refuses its sign, and the unquoted etag carries the right digest
  // without its quotes.
  for (const Case& c : std::vector<Case>{
           {"range one byte too long", "content-range", "bytes 0-10/100"},
           {"range of another total", "content-range", "bytes 0-9/101"},
           {"no range", "content-range", std::nullopt},
           {"length of another range", "content-length", "11"},
           {"length not a number", "content-length", "+10"},
           {"no length", "content-length", std::nullopt},
           {"other unit", "accept-ranges", "none"},
           {"other digest", "x-content-sha256", std::string(64, 'e')},
           {"etag unquoted", "etag", std::string(64, 'd')},
           {"no etag", "etag", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one row's damage out of the next.
    ResponseHeaders headers = ranged;
    if (c.value) {
      headers[c.header] = *c.value;
    } else {
      headers.erase(c.header);
    }
    EXPECT_EQ(failure_of([&] { validate_remote_asset_headers(headers, asset, std::pair(0, 10)); }),
              SourceError::Integrity);
  }
  EXPECT_EQ(failure_of([&] { validate_remote_asset_headers(ranged, asset); }),
            SourceError::Integrity);  // a content-range where the whole asset was asked
}

TEST(PeerClientRules, StreamFailuresCountAsStalledOnlyForTimeLimitsAndTurnedAwayConnections) {
  auto os = [](int error) { return std::system_error(error, std::generic_category()); };
  // A blocking socket with a time limit reports its expiry as EAGAIN, so it counts the same as
  // ETIMEDOUT.
  EXPECT_EQ(classify_stream_failure(os(EAGAIN)), SourceError::Stalled);
  EXPECT_EQ(classify_stream_failure(os(ETIMEDOUT)), SourceError::Stalled);
  EXPECT_EQ(classify_stream_failure(base::TlsHandshakeClosed("closed")), SourceError::Stalled);
  EXPECT_EQ(classify_stream_failure(os(ECONNRESET)), SourceError::Io);
  // A refused TCP connection is still Io; the turned-away case that counts as Stalled is the
  // separate TlsHandshakeClosed type above.
  EXPECT_EQ(classify_stream_failure(os(ECONNREFUSED)), SourceError::Io);
  EXPECT_EQ(classify_stream_failure(base::TlsError("certificate verify failed")), SourceError::Io);
  // 110 and 11 are the Linux numbers of these errors, so the expected texts hold on that platform.
  // The text starts with a space, ready to follow other words on a line.
  EXPECT_EQ(describe_stream_failure(os(ETIMEDOUT)), " kind=TimedOut os_error=Some(110)");
  EXPECT_EQ(describe_stream_failure(os(EAGAIN)), " kind=WouldBlock os_error=Some(11)");
  // An exception without an error code has no number to show, hence None.
  EXPECT_EQ(describe_stream_failure(std::runtime_error("sink")), " kind=Other os_error=None");
}

}  // namespace
}  // namespace vellox_razod_agent::peer_http
