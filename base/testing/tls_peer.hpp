// A TLS server on 127.0.0.1 for tests of TLS clients, over OpenSSL directly so a test can make it
// misbehave at any point: close before the handshake, present another certificate, stall, send
// short or wrong bytes. Each accepted connection runs the test's handler on a thread of its own;
// the handler decides when (and whether) the handshake happens. Also self-signed certificates
// for an IP address (ECDSA P-256, SHA-256).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace base::testing {

struct TestCertificate {
  base::Bytes der;
  std::shared_ptr<EVP_PKEY> key;
};

// A self-signed certificate whose subject alternative name is the IP address `ip`.
inline TestCertificate make_ip_certificate(const std::string& ip = "127.0.0.1") {
  EVP_PKEY* raw_key = EVP_EC_gen("P-256");
  if (raw_key == nullptr) throw std::runtime_error("cannot make a test key");
  std::shared_ptr<EVP_PKEY> key(raw_key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("loopback peer"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string san = "IP:" + ip;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  if (ext == nullptr || X509_add_ext(cert.get(), ext, -1) != 1) {
    X509_EXTENSION_free(ext);
    throw std::runtime_error("cannot add the test certificate's address");
  }
  X509_EXTENSION_free(ext);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the test certificate");
  }
  const int length = i2d_X509(cert.get(), nullptr);
  base::Bytes der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return {std::move(der), std::move(key)};
}

// One accepted connection, seen from the server.
class TlsPeerConnection {
 public:
  TlsPeerConnection(int fd, SSL_CTX* ctx) : fd_(fd), ssl_(SSL_new(ctx)) { SSL_set_fd(ssl_, fd_); }
  ~TlsPeerConnection() {
    SSL_free(ssl_);
    ::close(fd_);
  }
  TlsPeerConnection(const TlsPeerConnection&) = delete;
  TlsPeerConnection& operator=(const TlsPeerConnection&) = delete;

  int fd() const { return fd_; }
  // True once the handshake succeeded.
  bool handshake() {
    handshaken_ = SSL_accept(ssl_) == 1;
    ERR_clear_error();
    return handshaken_;
  }
  // Reads until `terminator` has arrived (returns everything read, terminator included) or the
  // client ends the stream (returns what came).
  std::string read_until(std::string_view terminator) {
    while (pending_.find(terminator) == std::string::npos) {
      char buffer[16384];
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) {
        ERR_clear_error();
        return std::exchange(pending_, {});
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = pending_.find(terminator) + terminator.size();
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end);
    return head;
  }
  // Exactly `n` more bytes (fewer when the client ends the stream).
  std::string read_exact(std::size_t n) {
    while (pending_.size() < n) {
      char buffer[16384];
      const int got = SSL_read(ssl_, buffer, sizeof buffer);
      if (got <= 0) {
        ERR_clear_error();
        break;
      }
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
    std::string out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
  }
  // False when the client has gone.
  bool write(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data() + sent, bytes.size() - sent, &n) != 1) {
        ERR_clear_error();
        return false;
      }
      sent += n;
    }
    return true;
  }
  // Waits until the client closes its end (or `bound` passes).
  void wait_for_close(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    pollfd p{fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 50) > 0) {
        char byte;
        if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
        if (handshaken_) {
          char buffer[4096];
          if (SSL_read(ssl_, buffer, sizeof buffer) <= 0) return;
        } else {
          return;
        }
      }
    }
  }

 private:
  int fd_;
  SSL* ssl_;
  bool handshaken_ = false;
  std::string pending_;
};

class TlsPeerServer {
 public:
  using Handler = std::function<void(TlsPeerConnection&)>;

  TlsPeerServer(const TestCertificate& certificate, Handler handler)
      : handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    const unsigned char* cursor = certificate.der.data();
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(certificate.der.size()));
    if (ctx_ == nullptr || cert == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, certificate.key.get()) != 1) {
      X509_free(cert);
      throw std::runtime_error("test TLS server cannot load its certificate");
    }
    X509_free(cert);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void*) {
          static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* selected = nullptr;
          if (SSL_select_next_proto(&selected, outlen, http11, sizeof http11, in, inlen) !=
              OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = selected;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("test TLS server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~TlsPeerServer() {
    stop_ = true;
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // wakes handlers blocked on the client
    }
    for (std::thread& t : connections_) t.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  TlsPeerServer(const TlsPeerServer&) = delete;
  TlsPeerServer& operator=(const TlsPeerServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] {
        TlsPeerConnection connection(fd, ctx_);
        handler_(connection);
        std::lock_guard inner(mutex_);
        std::erase(open_, fd);
      });
    }
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::thread accept_thread_;
};

}  // namespace base::testing
