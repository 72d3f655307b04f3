// A raw OpenSSL client for tests of TLS servers on loopback: blocking, with socket time-outs,
// optionally pinned to one certificate by its DER bytes, and a minimal HTTP/1.1 exchange that reads
// a response with a Content-Length body (or what arrives before the server closes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace base::testing {

// A plain TCP connection to 127.0.0.1-style addresses; -1 on failure.
inline int connect_tcp(const std::string& address, std::uint16_t port, int timeout_ms = 5000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{.tv_sec = timeout_ms / 1000, .tv_usec = (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closes the socket (or resets it) within the socket's receive time-out.
inline bool closed_by_peer(int fd) {
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

struct TlsHttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  bool complete = false;  // the whole announced body arrived

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

class TestTlsClient {
 public:
  // Connects and shakes hands; throws std::runtime_error on any failure. With `pinned_der`, the
  // server's certificate must be exactly those bytes. `alpn` empty offers no ALPN.
  TestTlsClient(const std::string& address, std::uint16_t port, const Bytes* pinned_der = nullptr,
                std::string_view alpn = "http/1.1", int timeout_ms = 5000) {
    fd_ = connect_tcp(address, port, timeout_ms);
    if (fd_ < 0) throw std::runtime_error("connect failed");
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!alpn.empty()) {
      std::string wire(1, static_cast<char>(alpn.size()));
      wire += alpn;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      release();
      throw std::runtime_error("handshake failed");
    }
    if (pinned_der != nullptr) {
      X509* certificate = SSL_get1_peer_certificate(ssl_);
      unsigned char* der = nullptr;
      const int length = certificate ? i2d_X509(certificate, &der) : 0;
      const bool same = length > 0 && Bytes(der, der + length) == *pinned_der;
      OPENSSL_free(der);
      X509_free(certificate);
      if (!same) {
        release();
        throw std::runtime_error("pinned certificate mismatch");
      }
    }
  }
  ~TestTlsClient() { release(); }
  TestTlsClient(const TestTlsClient&) = delete;
  TestTlsClient& operator=(const TestTlsClient&) = delete;

  SSL* ssl() const { return ssl_; }
  int socket() const { return fd_; }
  std::string alpn() const {
    const unsigned char* data = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl_, &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
  }

  bool write(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Some bytes; empty at the end of the stream, on an error or after the socket time-out.
  std::string read_some(std::size_t max = 65536) {
    std::string buffer(max, '\0');
    const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(max));
    if (n <= 0) {
      ERR_clear_error();
      return {};
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  // Sends a request (the caller gives every header, Host included) and reads one response; a HEAD
  // response has no body whatever its Content-Length says.
  TlsHttpResponse exchange(std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body = {}) {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST")
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    if (!write(request)) return {};
    return read_response(method == "HEAD");
  }

  TlsHttpResponse read_response(bool head_only = false) {
    TlsHttpResponse response;
    std::size_t end = std::string::npos;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      const std::string more = read_some();
      if (more.empty()) return response;
      pending_ += more;
    }
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.size() >= 12) response.status = std::stoi(status_line.substr(9, 3));
    std::uint64_t length = 0;
    while (line_end != std::string::npos) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      line_end = next;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoull(value);
      response.headers.emplace_back(name, value);
    }
    if (head_only) {
      response.complete = true;
      return response;
    }
    while (pending_.size() < length) {
      const std::string more = read_some();
      if (more.empty()) break;
      pending_ += more;
    }
    const std::size_t take = std::min<std::size_t>(pending_.size(), length);
    response.body = pending_.substr(0, take);
    pending_.erase(0, take);
    response.complete = response.body.size() == length;
    return response;
  }

 private:
  void release() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

}  // namespace base::testing
