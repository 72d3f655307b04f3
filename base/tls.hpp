// TLS client connections that always verify the peer: the certificate chain against the context's
// trust anchors and the host name against the certificate. The host name travels with every
// connection, so a caller cannot open one without name checking.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/bytes.hpp"

namespace base {

// A TLS library failure: a bad trust bundle, a failed handshake or verification, a broken
// connection. The message carries the library's reason.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TlsConnection;

class TlsClientContext {
 public:
  // Verification required, TLS 1.2 or later, the library's default trust locations loaded.
  TlsClientContext();
  ~TlsClientContext();
  TlsClientContext(TlsClientContext&&) noexcept;
  TlsClientContext& operator=(TlsClientContext&&) noexcept;
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  // Adds every certificate of a PEM file as a trust anchor. Throws TlsError when the file is
  // missing, unreadable or holds no valid certificate.
  void add_trust_anchors(const std::filesystem::path& pem_file);

  // Opens a TCP connection to host:port and completes a verified handshake, with SNI and host
  // name (or IP address) checking for `host`. Throws TlsError, or std::system_error when the TCP
  // connection fails.
  TlsConnection connect(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The underlying library context (an SSL_CTX*) for transports that drive TLS themselves; they
  // must set the host name on each connection they make from it.
  void* native_handle() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class TlsConnection {
 public:
  ~TlsConnection();
  TlsConnection(TlsConnection&&) noexcept;
  TlsConnection& operator=(TlsConnection&&) noexcept;

  void write_all(ByteView data);
  // Reads up to `max` bytes; an empty result means the peer closed the connection.
  Bytes read_some(std::size_t max = 16384);
  void close();

 private:
  friend class TlsClientContext;
  struct State;
  explicit TlsConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace base
