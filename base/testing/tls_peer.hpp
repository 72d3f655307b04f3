// A TLS server on 127.0.0.1 for tests of TLS clients, over OpenSSL directly so a test can make it
// misbehave at any point: close before the handshake, present another certificate, stall, send
// short or wrong bytes. Each accepted connection runs the test's handler on a thread of its own;
// the handler decides when (and whether) the handshake happens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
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
#include "base/tls_server.hpp"

namespace base::testing {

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

  TlsPeerServer(const base::SelfSignedCertificate& certificate, Handler handler)
      : handler_(std::move(handler)),
        context_(certificate.certificate_der, certificate.private_key_der) {
    ctx_ = static_cast<SSL_CTX*>(context_.native_handle());
    // Writing to a client that has gone must fail the write, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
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
  base::TlsServerContext context_;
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
