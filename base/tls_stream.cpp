#include "base/tls_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace base {
namespace {

[[noreturn]] void os_failure(const char* what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

std::string openssl_reason(std::string message) {
  bool first = true;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    message += first ? ": " : "; ";
    message += buffer;
    first = false;
  }
  return message;
}

bool is_retry(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The socket BIO of the library writes with write(2), which raises SIGPIPE on a peer that has
// gone; this one sends with MSG_NOSIGNAL so a closed peer is an EPIPE error, never a signal.
int bio_write(BIO* bio, const char* data, int length) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && is_retry(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int length) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(fd, data, static_cast<std::size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && is_retry(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosignal-socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

timeval to_timeval(std::chrono::milliseconds limit) {
  const auto ms = std::max<std::int64_t>(limit.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

int connect_socket(const std::string& ipv4, std::uint16_t port, const StreamTimeouts& timeouts) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
    os_failure("not an IPv4 address", EINVAL);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) os_failure("cannot create a socket", errno);
  auto fail = [fd](const char* what, int error) {
    ::close(fd);
    os_failure(what, error);
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) fail("cannot connect", errno);
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeouts.connect;
    int ready;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready >= 0 || errno != EINTR) break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (ready == 0) {
      error = ETIMEDOUT;
    } else if (ready < 0) {
      error = errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error != 0) fail("cannot connect", error);
  }
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    fail("cannot make the socket blocking", errno);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval read_limit = to_timeval(timeouts.read);
  const timeval write_limit = to_timeval(timeouts.write);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit) != 0) {
    fail("cannot set the socket time limits", errno);
  }
  return fd;
}

}  // namespace

// ---- PinnedTlsConfig ---------------------------------------------------------------------------

struct PinnedTlsConfig::State {
  SSL_CTX* ctx = nullptr;
  ~State() { SSL_CTX_free(ctx); }
};

PinnedTlsConfig::PinnedTlsConfig(ByteView certificate_der, std::vector<std::string> alpn)
    : state_(std::make_unique<State>()) {
  ERR_clear_error();
  const unsigned char* cursor = certificate_der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size()));
  if (certificate == nullptr || cursor != certificate_der.data() + certificate_der.size()) {
    X509_free(certificate);
    throw TlsError(openssl_reason("the pinned certificate is not one DER certificate"));
  }
  state_->ctx = SSL_CTX_new(TLS_client_method());
  if (state_->ctx == nullptr) {
    X509_free(certificate);
    throw TlsError(openssl_reason("cannot create a TLS context"));
  }
  SSL_CTX_set_min_proto_version(state_->ctx, TLS1_2_VERSION);
  // An end of stream without close_notify reads as an end of stream; the caller decides whether
  // the body was complete.
  SSL_CTX_set_options(state_->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(state_->ctx, SSL_VERIFY_PEER, nullptr);
  // The store holds the pinned certificate and nothing else (no default trust locations); it is
  // an anchor even when it is not self-signed.
  X509_STORE* store = SSL_CTX_get_cert_store(state_->ctx);
  const bool added = X509_STORE_add_cert(store, certificate) == 1;
  X509_free(certificate);
  if (!added) throw TlsError(openssl_reason("the pinned certificate cannot be a trust anchor"));
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  std::string wire;
  for (const std::string& name : alpn) {
    if (name.empty() || name.size() > 255) throw TlsError("an ALPN name has 1 to 255 bytes");
    wire.push_back(static_cast<char>(name.size()));
    wire += name;
  }
  if (!wire.empty() &&
      SSL_CTX_set_alpn_protos(state_->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
    throw TlsError(openssl_reason("cannot set the ALPN protocols"));
  }
}

PinnedTlsConfig::~PinnedTlsConfig() = default;

void* PinnedTlsConfig::native_handle() const noexcept { return state_->ctx; }

// ---- ClientStream ------------------------------------------------------------------------------

struct ClientStream::State {
  int fd = -1;
  SSL* ssl = nullptr;
  std::shared_ptr<const PinnedTlsConfig> config;  // keeps the context alive for `ssl`
  bool handshaken = false;

  ~State() {
    SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Turns the failure of an SSL call into the stream's exception.
  [[noreturn]] void tls_failure(int result, const char* what) {
    const int saved_errno = errno;
    const int kind = SSL_get_error(ssl, result);
    const bool during_handshake = !handshaken;
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      os_failure(what, EAGAIN);
    }
    if (kind == SSL_ERROR_SYSCALL) {
      const bool reset = saved_errno == 0 || saved_errno == ECONNRESET || saved_errno == EPIPE;
      if (during_handshake && reset) {
        ERR_clear_error();
        throw TlsHandshakeClosed("the peer closed the connection before the TLS handshake");
      }
      if (saved_errno != 0) {
        ERR_clear_error();
        os_failure(what, saved_errno);
      }
    }
    if (during_handshake && kind == SSL_ERROR_ZERO_RETURN) {
      throw TlsHandshakeClosed("the peer closed the connection before the TLS handshake");
    }
    throw TlsError(openssl_reason(what));
  }

  void handshake() {
    if (handshaken) return;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(ssl);
    if (result != 1) tls_failure(result, "TLS handshake failed");
    handshaken = true;
  }
};

ClientStream::ClientStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&&) noexcept = default;
ClientStream::~ClientStream() = default;

ClientStream ClientStream::connect_tcp(const std::string& ipv4, std::uint16_t port,
                                       StreamTimeouts timeouts) {
  auto state = std::make_unique<State>();
  state->fd = connect_socket(ipv4, port, timeouts);
  return ClientStream(std::move(state));
}

ClientStream ClientStream::connect_tls(const std::string& ipv4, std::uint16_t port,
                                       std::shared_ptr<const PinnedTlsConfig> config,
                                       StreamTimeouts timeouts) {
  if (!config) throw TlsError("no TLS configuration");
  auto state = std::make_unique<State>();
  state->fd = connect_socket(ipv4, port, timeouts);
  state->config = std::move(config);
  ERR_clear_error();
  auto* ctx = static_cast<SSL_CTX*>(state->config->native_handle());
  state->ssl = SSL_new(ctx);
  BIO* bio = socket_method() != nullptr ? BIO_new(socket_method()) : nullptr;
  if (state->ssl == nullptr || bio == nullptr) {
    BIO_free(bio);
    throw TlsError(openssl_reason("cannot create a TLS connection"));
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(state->fd)));
  SSL_set_bio(state->ssl, bio, bio);
  // The server name is the peer's IP address: the certificate must name it, and no SNI is sent
  // (an IP address is not a host name).
  X509_VERIFY_PARAM* param = SSL_get0_param(state->ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, ipv4.c_str()) != 1) {
    throw TlsError(openssl_reason("cannot set the TLS server name"));
  }
  SSL_set_connect_state(state->ssl);
  return ClientStream(std::move(state));
}

std::size_t ClientStream::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (state_->ssl == nullptr) {
    ssize_t n;
    do {
      n = ::recv(state_->fd, out.data(), out.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) os_failure("cannot read from the peer", errno);
    return static_cast<std::size_t>(n);
  }
  state_->handshake();
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  const int result = SSL_read_ex(state_->ssl, out.data(), out.size(), &got);
  if (result == 1) return got;
  const int kind = SSL_get_error(state_->ssl, result);
  if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && errno == 0)) {
    ERR_clear_error();
    return 0;
  }
  state_->tls_failure(result, "cannot read from the peer");
}

void ClientStream::write_all(ByteView bytes) {
  if (state_->ssl == nullptr) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(state_->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        os_failure("cannot write to the peer", errno);
      }
      sent += static_cast<std::size_t>(n);
    }
    return;
  }
  state_->handshake();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int result = SSL_write_ex(state_->ssl, bytes.data() + sent, bytes.size() - sent, &n);
    if (result != 1) state_->tls_failure(result, "cannot write to the peer");
    sent += n;
  }
}

void ClientStream::shutdown() noexcept {
  if (state_ && state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
}

bool ClientStream::is_tls() const noexcept { return state_->ssl != nullptr; }

std::string ClientStream::alpn_protocol() const {
  if (state_->ssl == nullptr) return {};
  const unsigned char* name = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(state_->ssl, &name, &length);
  return std::string(reinterpret_cast<const char*>(name), length);
}

int ClientStream::native_socket() const noexcept { return state_->fd; }

}  // namespace base
