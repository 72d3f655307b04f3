// The server side of TLS over OpenSSL: a context built from one DER certificate and its DER key
// (TLS 1.2 or later, ALPN "http/1.1", no client certificates), the streams of accepted
// connections with a time-limited handshake and deadline-bounded reads and writes, an IPv4
// listener, and self-signed ECDSA P-256 certificates for an IP address.
//
// A stream is used by one thread at a time; `shutdown` alone may come from another thread, to wake
// a blocked read or write (the descriptor stays open until the stream is destroyed).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/tls.hpp"

namespace base {

// A TLS read or write that did not finish by its deadline.
class TlsTimeout : public TlsError {
 public:
  using TlsError::TlsError;
};

class TlsServerContext {
 public:
  // Throws TlsError when the certificate or the key does not parse or the two do not match.
  TlsServerContext(ByteView certificate_der, ByteView private_key_der);
  ~TlsServerContext();
  TlsServerContext(TlsServerContext&&) noexcept;
  TlsServerContext& operator=(TlsServerContext&&) noexcept;
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // The library context (an SSL_CTX*).
  void* native_handle() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

using TlsClock = std::chrono::steady_clock;

class TlsServerStream {
 public:
  // Takes the accepted socket (switched to non-blocking here) and completes the server handshake
  // within `handshake_limit`. Throws TlsTimeout when the limit passes, TlsError when the handshake
  // fails; the socket is closed either way.
  static TlsServerStream accept(const TlsServerContext& context, UniqueFd socket,
                                std::chrono::milliseconds handshake_limit);
  ~TlsServerStream();
  TlsServerStream(TlsServerStream&&) noexcept;
  TlsServerStream& operator=(TlsServerStream&&) noexcept;
  TlsServerStream(const TlsServerStream&) = delete;
  TlsServerStream& operator=(const TlsServerStream&) = delete;

  // Up to `size` decrypted bytes, waiting until `deadline`; 0 when the peer closed (with or
  // without close_notify). Throws TlsTimeout past the deadline, TlsError on a broken connection.
  std::size_t read_some(void* buffer, std::size_t size, TlsClock::time_point deadline);
  // Writes every byte. Each wait for the peer to take more bytes may last at most
  // `no_progress_limit`; past it TlsTimeout. TlsError on a broken connection or after shutdown.
  void write_all(ByteView bytes, std::chrono::milliseconds no_progress_limit);
  // Sends close_notify without waiting for the peer's; never throws.
  void close_notify() noexcept;
  // Shuts the socket down both ways; safe from another thread, never fails.
  void shutdown() noexcept;
  int socket() const noexcept;
  // The protocol that ALPN chose ("http/1.1"), empty when the client offered none.
  std::string alpn() const;

 private:
  struct State;
  explicit TlsServerStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A TCP listener on `address` (dotted IPv4) with a port that the system picks (or `port`),
// SO_REUSEADDR, close-on-exec, non-blocking, backlog 128. Throws std::system_error.
UniqueFd listen_ipv4(std::string_view address, std::uint16_t port = 0);
// The bound address of a socket. Throws std::system_error.
sockaddr_in local_ipv4_address(int socket_fd);
std::string ipv4_text(const sockaddr_in& address);  // "127.0.0.1"

// One accepted connection (close-on-exec) and its peer's address. Throws std::system_error with
// the accept's errno (EAGAIN on a non-blocking listener with nothing pending).
struct AcceptedSocket {
  UniqueFd socket;
  sockaddr_in peer{};
};
AcceptedSocket accept_ipv4(int listener_fd);
// The same without an exception: nothing, with `error` set to the accept's errno. A server that
// runs out of descriptors meets this often and must not need memory or a descriptor to hear it.
std::optional<AcceptedSocket> try_accept_ipv4(int listener_fd, int& error) noexcept;

struct SelfSignedCertificate {
  Bytes certificate_der;
  Bytes private_key_der;           // PKCS#8
  std::string certificate_sha256;  // lower-case hexadecimal SHA-256 of certificate_der
};
// A fresh ECDSA P-256 key and a self-signed X.509 v3 certificate for `ipv4_address`: subject and
// issuer CN the address, an IP subject alternative name, a random serial, valid from an hour ago
// for `validity`. Throws std::invalid_argument for an address that is not dotted IPv4, TlsError
// when the library fails.
SelfSignedCertificate make_self_signed_certificate(
    std::string_view ipv4_address, std::chrono::seconds validity = std::chrono::hours(24 * 30));

}  // namespace base
