// Outgoing HTTP and HTTPS requests over libcurl: peer verification always on (with the trust
// anchors of a given TLS context), connect and total time-outs, bounded response heads and bodies,
// a body streamed to a sink when asked, and a cancel check during the transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/progress.hpp"
#include "base/tls.hpp"

namespace base::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Reach `host`:`port` of the URL at `to_host`:`to_port` instead, keeping the URL's host name for
// TLS verification and the Host header (a test server on loopback stands in for a real host).
struct ConnectTo {
  std::string host;
  std::uint16_t port = 0;
  std::string to_host;
  std::uint16_t to_port = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  Headers headers = {};
  Bytes body = {};
  // When set, the request body is read from here piece by piece instead of `body`: each call fills
  // at most the given span and returns how much it filled, 0 at the end. `body_size` bytes are
  // announced and sent; the source is asked for no more.
  std::function<std::size_t(std::span<std::uint8_t>)> body_source = {};
  std::uint64_t body_size = 0;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // the whole transfer; 0: none
  // When above zero: a transfer that moves no byte for this long fails with Timeout (checked to
  // the second, at least one second), however long the whole transfer takes.
  std::chrono::milliseconds stall_timeout = std::chrono::milliseconds(0);
  std::uint64_t max_body_bytes = 16u << 20;
  // When set, a body beyond max_body_bytes ends the transfer with the first max_body_bytes kept
  // and Response::truncated set, instead of failing with TooLarge.
  bool truncate_body = false;
  bool follow_redirects = false;  // at most 10; credentials are not sent to another host
  // Trust anchors for https (a verified context); none: the library's default store, still
  // verifying chain and host name.
  const TlsClientContext* tls = nullptr;
  // When set, the body goes here piece by piece instead of into Response::body; the bound holds.
  std::function<void(ByteView)> on_body = {};
  // When set, called once with the final status and headers before the first body byte reaches
  // on_body or the response (and after the transfer when there is no body). What it throws ends
  // the transfer and passes unchanged.
  std::function<void(long status, const Headers& headers)> on_head = {};
  Cancel cancel = {};  // called during the transfer; its exception passes unchanged
  std::vector<ConnectTo> connect_to = {};
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response, names as sent
  Bytes body;
  std::string effective_url;
  bool truncated = false;  // see Request::truncate_body
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class Error : public std::runtime_error {
 public:
  // TooLarge: the body passed max_body_bytes. A response head beyond the client's own bound is
  // Protocol: no well-formed answer is that large.
  enum class Kind { Timeout, Connect, Tls, TooLarge, Protocol };
  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Performs one request; any status code is a response. Transport failures throw Error; an
// exception from `on_body` or `cancel` passes unchanged.
Response perform(const Request& request);

// One request driven by its caller in slices, for a caller that must look at something of its own
// (a cancellation, a permission) more often than the library calls `cancel` while it waits. Each
// step runs the transfer for at most `budget` and gives the response once the transfer has ended;
// it throws what perform throws. Destroying an unfinished transfer abandons it.
class SteppedTransfer {
 public:
  explicit SteppedTransfer(Request request);
  ~SteppedTransfer();
  SteppedTransfer(SteppedTransfer&&) noexcept;
  SteppedTransfer& operator=(SteppedTransfer&&) = delete;

  std::optional<Response> step(std::chrono::milliseconds budget);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An absolute URL as the HTTP client reads it: its parts (absent ones empty or none, a port only
// when written, an IPv6 host with its brackets) and its serialised text. Nothing when the text is
// not an absolute URL.
struct Url {
  std::string text;
  std::string scheme;
  std::string user;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
std::optional<Url> parse_url(std::string_view text);

}  // namespace base::http_client
