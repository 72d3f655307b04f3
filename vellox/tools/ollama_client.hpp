// The service's client of a local Ollama server's HTTP API: which endpoints are accepted and how
// they are written as one origin, and one bounded HTTP/1.1 exchange per call on a fresh
// connection, with every endpoint, transport, status and reply failure reported as OllamaError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::ollama_client {

inline constexpr std::string_view DEFAULT_OLLAMA_URL = "http://127.0.0.1:11434";
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;
inline constexpr std::size_t MAX_JSON_BYTES = std::size_t{1} << 24;
// A bounded exchange (everything but a stream and the producer's part of an upload) must end
// within this many times its per-wait time-out, so a server that trickles its reply a byte at a
// time cannot hold the caller for ever.
inline constexpr double EXCHANGE_DEADLINE_FACTOR = 4.0;

class OllamaError : public errors::VelloxError {
 public:
  explicit OllamaError(const std::string& message, std::exception_ptr cause = nullptr,
                       std::source_location where = std::source_location::current())
      : errors::VelloxError(message, where), cause_(std::move(cause)) {}
  // The lower-level failure this error stands for (a transport or decoding failure), if any.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A network or HTTP protocol failure of one connection (refused, reset, time-out, TLS, a malformed
// reply head or chunked body, a server closing before it answered).
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The normalised origin "scheme://host:port" (lower case, "localhost" as 127.0.0.1, IPv6 in
// brackets, the port always written). Refuses with OllamaError anything but an http(s) origin
// without credentials, query, fragment or path, and, with `require_loopback`, any host but the
// loopback interface (judged on the text alone; nothing is resolved). An unmatched bracket, a
// bracketed host that is no IPv6 address or a port outside 0..65535 throws std::invalid_argument.
std::string normalize_ollama_url(std::optional<std::string_view> value = std::nullopt,
                                 bool require_loopback = true);
bool is_loopback_host(std::optional<std::string_view> hostname);
// "sha256:" and 64 lowercase hexadecimal digits, from that form or the bare digits.
std::string normalized_digest(std::string_view value);
// SHA-256 of the canonical {"kind":"ollama","origin":<normalised origin>}.
std::string endpoint_identity(std::string_view base_url);
// VELLOX_OLLAMA_URL normalised, read at every call; unset or empty: the default endpoint.
std::string configured_ollama_url();

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 connection, opened on first use and never reused. Every wait on the socket is
// bounded by the time-out, and the whole exchange by the deadline when one is set.
class Connection {
 public:
  Connection(std::string scheme, std::string host, std::uint16_t port,
             std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  // The request line and head: "Host" first, "Accept-Encoding: identity" next unless
  // `accept_encoding` is false, then `headers` in order.
  void send_head(std::string_view method, std::string_view path, const Headers& headers,
                 bool accept_encoding = true);
  void send(std::string_view bytes);
  // Reads the status line and headers of the reply (interim 1xx replies are skipped).
  int read_head();
  const Headers& reply_headers() const noexcept { return reply_headers_; }
  std::optional<std::string> reply_header(std::string_view name) const;
  // At most `maximum` bytes of the body, fewer when it ends first (chunked coding removed).
  std::string read_body(std::size_t maximum);
  // Up to `maximum` bytes as soon as some arrive; empty at the end of the body.
  std::string read_some(std::size_t maximum);
  void close() noexcept;

 private:
  struct Socket;
  void open();
  std::size_t fill();  // more raw bytes into the buffer; 0 at end of stream
  std::string read_line();
  int wait_ms(bool for_write) const;

  std::string scheme_;
  std::string host_;
  std::uint16_t port_;
  std::chrono::milliseconds timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::unique_ptr<Socket> socket_;
  std::string buffer_;  // raw bytes received and not yet consumed
  Headers reply_headers_;
  bool head_request_ = false;
  int status_ = 0;
  // Body framing of the reply.
  enum class Framing { None, Length, Chunked, UntilClose } framing_ = Framing::None;
  std::uint64_t remaining_ = 0;  // of the length, or of the current chunk
  bool chunks_done_ = false;
};

// The write-only byte sink of one blob upload: every block goes onto the socket at once, and no
// write may pass the declared length.
class ConnectionWriter {
 public:
  ConnectionWriter(Connection& connection, std::uint64_t expected_bytes)
      : connection_(connection), expected_bytes_(expected_bytes) {}
  std::size_t write(std::string_view block);
  std::uint64_t written() const noexcept { return written_; }

 private:
  Connection& connection_;
  std::uint64_t expected_bytes_;
  std::uint64_t written_ = 0;
};

// Writes exactly the declared bytes through the writer; returns its own report of what it wrote
// (null or an object).
using BlobProducer = std::function<base::Json(ConnectionWriter&)>;

// The body of a streamed reply, read block by block; the connection closes at the end, on a
// failure, or when the stream is dropped.
class ReplyStream {
 public:
  ReplyStream(std::unique_ptr<Connection> connection, std::size_t chunk_size)
      : connection_(std::move(connection)), chunk_size_(chunk_size) {}
  // The next non-empty block, or nothing once the body has ended.
  std::optional<std::string> next();

 private:
  std::unique_ptr<Connection> connection_;
  std::size_t chunk_size_;
};

struct StreamReply {
  ReplyStream chunks;
  std::string content_type;
};

struct RawReply {
  std::string body;
  std::string content_type;
};

struct ClientOptions {
  double timeout = DEFAULT_TIMEOUT_SECONDS;
  bool require_loopback = true;
};

class OllamaClient {
 public:
  explicit OllamaClient(std::optional<std::string_view> base_url = std::nullopt,
                        ClientOptions options = {});

  const std::string& base_url() const noexcept { return base_url_; }
  double timeout() const noexcept { return timeout_; }

  RawReply request_bytes(std::string_view method, std::string_view path,
                         const std::optional<base::JsonObject>& payload = std::nullopt,
                         std::optional<double> timeout = std::nullopt,
                         std::size_t maximum_bytes = MAX_JSON_BYTES) const;
  base::JsonObject request_json(std::string_view method, std::string_view path,
                                const std::optional<base::JsonObject>& payload = std::nullopt,
                                std::optional<double> timeout = std::nullopt) const;

  std::string version() const;
  base::JsonArray tags() const;
  base::JsonObject show(std::string_view model, bool verbose = false) const;
  base::JsonArray running() const;
  base::JsonObject create(std::string_view model, const base::JsonObject& recipe) const;
  void delete_model(std::string_view model) const;
  base::JsonObject generate(std::string_view model, std::string_view prompt, bool stream = false,
                            std::optional<base::Json> keep_alive = std::nullopt,
                            std::optional<base::JsonObject> options = std::nullopt) const;
  base::JsonObject unload(std::string_view model) const;
  bool has_blob(std::string_view digest) const;
  // {"digest", "bytes", "uploaded", "reused"[, "producer"]}; a blob the server holds already is
  // neither read nor sent.
  base::JsonObject upload_blob(std::string_view digest, std::int64_t length,
                               const BlobProducer& producer,
                               std::optional<double> timeout = std::nullopt) const;
  StreamReply stream(std::string_view path, const base::JsonObject& payload,
                     std::optional<double> timeout = std::nullopt,
                     std::size_t chunk_size = 65536) const;

  // "Ollama API returned HTTP <status>", then ": " and the server's "error" text when it has one.
  static OllamaError http_error(int status, std::string_view payload);

 protected:
  std::unique_ptr<Connection> connection(std::optional<double> timeout = std::nullopt) const;

 private:
  std::string base_url_;
  double timeout_;
  std::string scheme_;
  std::string host_;  // IPv6 without brackets
  std::uint16_t port_;
};

}  // namespace vellox::ollama_client
