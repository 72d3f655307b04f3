/*
 * Checks the HTTPS client context with real TLS handshakes over loopback. Each TlsServer makes its
 * own root and a leaf certificate with chosen alternative names, then answers from a background
 * thread. The tests write a root to a PEM file, build a context from it and hand that to greeting,
 * which returns the server's line or throws. The fixture first redirects OpenSSL's default trust
 * locations, so the outcome depends on the bundle. A server's connection count has to cover the
 * greeting calls made to it.
 */
#include "vellox/archive/https.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/testing/temp_dir.hpp"

namespace vellox::https {
namespace {

using base::testing::TempDir;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key make_key() { return Key(EVP_EC_gen("P-256")); }

// Parses `value` in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The return type is
// void because ASSERT_NE requires it.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  // X509_add_ext appends a copy, so the original still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_key`, signed by `issuer_key` (self-signed when `issuer` is null).
Cert make_cert(const std::string& common_name, EVP_PKEY* subject_key, X509* issuer,
               EVP_PKEY* issuer_key, const char* san, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), subject_key);
  X509* signer = issuer ? issuer : cert.get();
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers the names, key, dates and extensions set
  // above; a later change would invalidate it.
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  PEM_write_X509(file, cert);
  std::fclose(file);
}

// A throwaway certification authority and a TLS server on 127.0.0.1 that answers one line per
// connection, for as many connections as it is asked to take.
class TlsServer {
 public:
  // Everything the thread uses is set up before it starts, and the socket is listening by the time
  // the constructor returns. A client may therefore connect at once: the kernel queues it until
  // accept runs.
  TlsServer(const char* san, int connections) {
    ca_key_ = make_key();
    // Numbering gives each root its own subject name, so two servers in one test have roots that
    // differ in name as well as in key.
    static int servers = 0;
    ca_ = make_cert("Test Root " + std::to_string(++servers), ca_key_.get(), nullptr, ca_key_.get(),
                    nullptr, 1);
    leaf_key_ = make_key();
    leaf_ = make_cert("server", leaf_key_.get(), ca_.get(), ca_key_.get(), san, 2);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf_.get());
    SSL_CTX_use_PrivateKey(ctx_, leaf_key_.get());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 8);
    // The port was left at 0, so the kernel picks a free one and getsockname reads it back.
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate makes SSL_accept fail; nothing is written, but the
        // attempt still uses up one of the connections.
        if (SSL_accept(ssl) == 1) SSL_write(ssl, "ok\n", 3);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
      }
    });
  }
  ~TlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // Shutting the listener down makes a waiting accept fail on Linux, so the loop ends even if
    // fewer clients came than expected. The listener and the context may be released only after
    // the join, as the thread uses both.
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  X509* ca() const { return ca_.get(); }

 private:
  Key ca_key_, leaf_key_;
  Cert ca_, leaf_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// What a transport does with the context: connects to the loopback server, names the host it
// expects (SNI and the name or address check), completes the handshake and reads the greeting.
// Any failure is a base::TlsError.
std::string greeting(const base::TlsClientContext& context, const std::string& host,
                     std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to the test server");
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context.native_handle()));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  in_addr ip{};
  // A numeric IPv4 host is checked against the certificate's IP entries, any other text against
  // its DNS names. SNI is sent only for names because the protocol does not allow address literals
  // there.
  if (::inet_pton(AF_INET, host.c_str(), &ip) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  SSL_set_fd(ssl, fd);
  std::string text;
  // A handshake can finish despite a bad chain when verification is not enforced, so the stored
  // verify result is checked as well.
  const bool verified = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
  if (verified) {
    char buffer[64];
    std::size_t got = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1) text.assign(buffer, got);
  }
  SSL_free(ssl);
  ::close(fd);
  // OpenSSL's error queue belongs to the thread; entries left by a refused handshake could mislead
  // the error handling of a later call.
  ERR_clear_error();
  if (!verified) throw base::TlsError("TLS handshake with " + host + " failed");
  return text;
}

// SetUp runs before the test body, so the variables are in place when contexts are built. Servers
// are locals of the body, so their threads are joined before TearDown changes the environment
// again.
class VerifiedHttpsContext : public ::testing::Test {
 protected:
  // No system trust locations at all: only what the bundle brings counts.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", "/nonexistent/cert.pem", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  TempDir dir_;
};

TEST_F(VerifiedHttpsContext, TrustsARootThatIsOnlyInTheBundle) {
  TlsServer server("IP:127.0.0.1,DNS:localhost", 2);
  write_pem(dir_ / "roots.pem", server.ca());
  const base::TlsClientContext context = verified_https_context(dir_ / "roots.pem");
  EXPECT_EQ(greeting(context, "127.0.0.1", server.port()), "ok\n");
  EXPECT_EQ(greeting(context, "localhost", server.port()), "ok\n");
}

// The root is trusted here, so the refusals come from the name check alone: localhost is not
// other.example, and the leaf has no IP entry for 127.0.0.1.
TEST_F(VerifiedHttpsContext, RefusesACertificateForAnotherHost) {
  TlsServer server("DNS:other.example", 2);
  write_pem(dir_ / "roots.pem", server.ca());
  const base::TlsClientContext context = verified_https_context(dir_ / "roots.pem");
  EXPECT_THROW(greeting(context, "localhost", server.port()), base::TlsError);
  EXPECT_THROW(greeting(context, "127.0.0.1", server.port()), base::TlsError);
}

TEST_F(VerifiedHttpsContext, EachCallBuildsItsOwnContext) {
  TlsServer server("IP:127.0.0.1", 2);
  // Takes no connections; only its root is wanted, as a valid anchor that did not sign the other
  // server's leaf.
  TlsServer stranger("IP:127.0.0.1", 0);
  write_pem(dir_ / "roots.pem", server.ca());
  write_pem(dir_ / "other.pem", stranger.ca());
  base::TlsClientContext changed = verified_https_context(dir_ / "other.pem");
  const base::TlsClientContext untouched = verified_https_context(dir_ / "other.pem");
  EXPECT_NE(changed.native_handle(), untouched.native_handle());
  // Both contexts exist before this call. If they shared one trust store, the added root would let
  // `untouched` connect too, and the last expectation would fail.
  changed.add_trust_anchors(dir_ / "roots.pem");
  EXPECT_EQ(greeting(changed, "127.0.0.1", server.port()), "ok\n");
  EXPECT_THROW(greeting(untouched, "127.0.0.1", server.port()), base::TlsError);
}

TEST_F(VerifiedHttpsContext, MissingOrInvalidBundleIsATlsError) {
  EXPECT_THROW(verified_https_context(dir_ / "missing.pem"), base::TlsError);
  FILE* file = std::fopen((dir_ / "junk.pem").c_str(), "w");
  std::fputs("not a certificate\n", file);
  std::fclose(file);
  EXPECT_THROW(verified_https_context(dir_ / "junk.pem"), base::TlsError);
}

}  // namespace
}  // namespace vellox::https
