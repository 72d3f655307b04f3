// The TLS client context of verified HTTPS: peer verification required against the context's
// trust anchors, TLS 1.2 or later. Transports (libcurl, for one) drive the connections themselves
// from its native handle and check the host name on each.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace base {

// A TLS library failure: a bad trust bundle, a failed handshake or verification, a broken
// connection. The message carries the library's reason.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

  // The underlying library context (an SSL_CTX*) for the transports that make the connections;
  // they must set and check the host name (or IP address) on each connection they make from it.
  void* native_handle() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base
