#include "base/tls.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace base {
namespace {

std::string openssl_reason(const std::string& what) {
  std::string message = what;
  unsigned long code = 0;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    message += first ? ": " : "; ";
    message += buffer;
    first = false;
  }
  return message;
}

bool is_ip_literal(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

int connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw std::system_error(EHOSTUNREACH, std::generic_category(),
                            "cannot resolve " + host + ": " + gai_strerror(rc));
  }
  int last_error = ECONNREFUSED;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      freeaddrinfo(found);
      return fd;
    }
    last_error = errno;
    ::close(fd);
  }
  freeaddrinfo(found);
  throw std::system_error(last_error, std::generic_category(),
                          "cannot connect to " + host + ":" + service);
}

}  // namespace

struct TlsClientContext::State {
  SSL_CTX* ctx = nullptr;
  ~State() { SSL_CTX_free(ctx); }
};

struct TlsConnection::State {
  SSL* ssl = nullptr;
  int fd = -1;
  ~State() {
    SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

TlsClientContext::TlsClientContext() : state_(std::make_unique<State>()) {
  state_->ctx = SSL_CTX_new(TLS_client_method());
  if (state_->ctx == nullptr) throw TlsError(openssl_reason("cannot create a TLS context"));
  SSL_CTX_set_min_proto_version(state_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(state_->ctx, SSL_VERIFY_PEER, nullptr);
  // Platforms without default trust locations simply load nothing here.
  SSL_CTX_set_default_verify_paths(state_->ctx);
  ERR_clear_error();
}

TlsClientContext::~TlsClientContext() = default;
TlsClientContext::TlsClientContext(TlsClientContext&&) noexcept = default;
TlsClientContext& TlsClientContext::operator=(TlsClientContext&&) noexcept = default;

void TlsClientContext::add_trust_anchors(const std::filesystem::path& pem_file) {
  ERR_clear_error();
  if (SSL_CTX_load_verify_file(state_->ctx, pem_file.c_str()) != 1) {
    throw TlsError(openssl_reason("cannot load trust anchors from " + pem_file.string()));
  }
}

void* TlsClientContext::native_handle() const noexcept { return state_->ctx; }

TlsConnection TlsClientContext::connect(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds timeout) const {
  if (host.empty()) throw TlsError("a TLS connection needs a host name");
  auto connection = std::make_unique<TlsConnection::State>();
  connection->fd = connect_tcp(host, port, timeout);
  ERR_clear_error();
  connection->ssl = SSL_new(state_->ctx);
  if (connection->ssl == nullptr) throw TlsError(openssl_reason("cannot create a TLS session"));
  SSL_set_verify(connection->ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(connection->ssl);
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      throw TlsError(openssl_reason("cannot set the expected address"));
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(connection->ssl, host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(connection->ssl, host.c_str()) != 1) {
      throw TlsError(openssl_reason("cannot set the expected host name"));
    }
  }
  SSL_set_fd(connection->ssl, connection->fd);
  if (SSL_connect(connection->ssl) != 1) {
    const long verify = SSL_get_verify_result(connection->ssl);
    std::string what = "TLS handshake with " + host + " failed";
    if (verify != X509_V_OK) {
      what += ": certificate verify failed (" + std::string(X509_verify_cert_error_string(verify)) +
              ")";
    }
    throw TlsError(openssl_reason(what));
  }
  if (SSL_get_verify_result(connection->ssl) != X509_V_OK ||
      SSL_get0_peer_certificate(connection->ssl) == nullptr) {
    throw TlsError("TLS peer of " + host + " is not verified");
  }
  return TlsConnection(std::move(connection));
}

TlsConnection::TlsConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsConnection::~TlsConnection() = default;
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;

void TlsConnection::write_all(ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t written = 0;
    if (SSL_write_ex(state_->ssl, data.data() + done, data.size() - done, &written) != 1) {
      throw TlsError(openssl_reason("TLS write failed"));
    }
    done += written;
  }
}

Bytes TlsConnection::read_some(std::size_t max) {
  Bytes out(max);
  std::size_t got = 0;
  if (SSL_read_ex(state_->ssl, out.data(), out.size(), &got) != 1) {
    const int reason = SSL_get_error(state_->ssl, 0);
    if (reason == SSL_ERROR_ZERO_RETURN) return {};
    throw TlsError(openssl_reason("TLS read failed"));
  }
  out.resize(got);
  return out;
}

void TlsConnection::close() {
  if (state_ && state_->ssl != nullptr) {
    SSL_shutdown(state_->ssl);
  }
}

}  // namespace base
