// A blocking client stream to one IPv4 peer, plain TCP or TLS, with exact time limits: the
// connect, every single read and every single write are bounded on their own (a peer that sends
// slowly but steadily is never cut). The TLS form trusts exactly one certificate, pinned by the
// caller (a self-signed one, or any certificate the server's chain reaches), checks that it is
// valid for the peer's IP address, presents no client certificate and offers a fixed ALPN list.
// The handshake runs within the first write or read, under that operation's time limit.
//
// Failures: std::system_error with the socket's errno (EAGAIN or EWOULDBLOCK when a read or write
// time limit passed, ETIMEDOUT when the connect did); TlsHandshakeClosed when the peer closed or
// reset the connection before the handshake completed (a server turning away a connection it
// has no room for); TlsError for any other TLS failure (a certificate that is not the pinned one,
// a protocol error).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/tls.hpp"

namespace base {

class TlsHandshakeClosed : public TlsError {
 public:
  using TlsError::TlsError;
};

// The immutable client configuration of pinned TLS: shared by every connection made from it.
class PinnedTlsConfig {
 public:
  // Throws TlsError when `certificate_der` is not one DER certificate that can serve as the only
  // trust anchor, or an ALPN name is empty or longer than 255 bytes.
  PinnedTlsConfig(ByteView certificate_der, std::vector<std::string> alpn = {"http/1.1"});
  ~PinnedTlsConfig();
  PinnedTlsConfig(const PinnedTlsConfig&) = delete;
  PinnedTlsConfig& operator=(const PinnedTlsConfig&) = delete;

  void* native_handle() const noexcept;  // the SSL_CTX*

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct StreamTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds read{2000};
  std::chrono::milliseconds write{5000};
};

class ClientStream {
 public:
  // Connects to `ipv4`:`port` within the connect limit and sets the read and write limits.
  // Throws std::system_error (ETIMEDOUT, ECONNREFUSED, ...; EINVAL for an address that is not
  // dotted IPv4).
  static ClientStream connect_tcp(const std::string& ipv4, std::uint16_t port,
                                  StreamTimeouts timeouts = {});
  // The same, then a TLS client connection from `config` for the server name `ipv4` (its
  // certificate must be valid for that address). Throws TlsError when the TLS connection cannot
  // be created; the handshake itself runs on first use.
  static ClientStream connect_tls(const std::string& ipv4, std::uint16_t port,
                                  std::shared_ptr<const PinnedTlsConfig> config,
                                  StreamTimeouts timeouts = {});

  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  // Up to out.size() bytes; 0 when the peer ended the stream (for TLS: closed, with or without
  // close_notify, after the handshake).
  std::size_t read_some(std::span<std::uint8_t> out);
  // All of `bytes` or a failure; each underlying write is bounded by the write limit.
  void write_all(ByteView bytes);
  // Shuts both directions of the socket down; never fails. Safe from another thread while a read
  // blocks (the read then fails or ends).
  void shutdown() noexcept;

  bool is_tls() const noexcept;
  // The ALPN protocol the server chose ("" before the handshake or when it chose none).
  std::string alpn_protocol() const;
  int native_socket() const noexcept;

 private:
  struct State;
  explicit ClientStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace base
