#include "base/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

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

}  // namespace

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
