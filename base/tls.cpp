/*
 * Builds the OpenSSL client context that demands a verified peer, and provides two helpers: one
 * drains OpenSSL's error queue into a message, the other wraps a socket in a BIO whose sends do
 * not raise SIGPIPE. The queue belongs to the thread and outlives the call that filled it, so
 * leftovers would show up in a later, unrelated message.
 */
#include "base/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "base/tls_internal.hpp"

namespace base {
namespace tls_internal {
namespace {

bool is_retry(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int bio_write(BIO* bio, const char* data, int length) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // Without the retry flag OpenSSL would report a full send buffer as a fatal system error instead
  // of SSL_ERROR_WANT_WRITE.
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
  // A result of 0, the peer's end of stream, sets no flag and so is not retried.
  if (n < 0 && is_retry(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes its BIO during the handshake and treats a refusal as failure; nothing is
// buffered here, so a flush simply succeeds.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method() {
  // Built once and never freed, because every BIO made from it keeps pointing to it.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosignal-socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

std::string openssl_reason(std::string message) {
  // Oldest reason first, as in "message: first; second".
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

BIO* nosignal_socket_bio(int fd) {
  BIO_METHOD* method = socket_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

}  // namespace tls_internal

using tls_internal::openssl_reason;

struct TlsClientContext::State {
  SSL_CTX* ctx = nullptr;
  ~State() { SSL_CTX_free(ctx); }
};

TlsClientContext::TlsClientContext() : state_(std::make_unique<State>()) {
  state_->ctx = SSL_CTX_new(TLS_client_method());
  if (state_->ctx == nullptr) throw TlsError(openssl_reason("cannot create a TLS context"));
  SSL_CTX_set_min_proto_version(state_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(state_->ctx, SSL_VERIFY_PEER, nullptr);
  // Platforms without default trust locations simply load nothing here.
  SSL_CTX_set_default_verify_paths(state_->ctx);
  // Failing to load the default locations is tolerated, so its reasons must not stay queued.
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

}  // namespace base
