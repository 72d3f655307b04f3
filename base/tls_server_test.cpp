#include "base/tls_server.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/sha256.hpp"
#include "base/testing/tls_client.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

struct Listener {
  UniqueFd fd = listen_ipv4("127.0.0.1");
  std::uint16_t port = ntohs(local_ipv4_address(fd.get()).sin_port);

  // Waits for one connection on the non-blocking listener.
  AcceptedSocket accept_one() {
    pollfd entry{.fd = fd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 5000) != 1) throw std::runtime_error("no connection");
    return accept_ipv4(fd.get());
  }
};

const SelfSignedCertificate& loopback_certificate() {
  static const SelfSignedCertificate certificate = make_self_signed_certificate("127.0.0.1");
  return certificate;
}

TEST(SelfSignedCertificate, IsAnEcdsaP256CertificateForTheAddress) {
  const SelfSignedCertificate made = make_self_signed_certificate("10.1.2.3");
  EXPECT_EQ(made.certificate_sha256, sha256_hex(made.certificate_der));
  const unsigned char* cursor = made.certificate_der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(made.certificate_der.size()));
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(cursor, made.certificate_der.data() + made.certificate_der.size());
  EXPECT_EQ(X509_check_ip_asc(certificate, "10.1.2.3", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate, "10.1.2.4", 0), 0);
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[32] = {};
  std::size_t group_length = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &group_length), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(certificate, key), 1);  // self-signed
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(certificate)), -1);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(certificate)), 1);
  X509_free(certificate);

  // Fresh keys each time, and a context accepts the pair.
  EXPECT_NE(make_self_signed_certificate("10.1.2.3").certificate_der, made.certificate_der);
  EXPECT_NO_THROW(TlsServerContext(made.certificate_der, made.private_key_der));
}

TEST(SelfSignedCertificate, RefusesWhatIsNotDottedIpv4) {
  for (const char* address : {"", "localhost", "::1", "1.2.3", "1.2.3.256", "1.2.3.4 "}) {
    SCOPED_TRACE(address);
    EXPECT_THROW(make_self_signed_certificate(address), std::invalid_argument);
  }
}

TEST(TlsServerContext, RefusesUnusableMaterial) {
  const SelfSignedCertificate& mine = loopback_certificate();
  const SelfSignedCertificate other = make_self_signed_certificate("127.0.0.1");
  Bytes truncated = mine.private_key_der;
  truncated.pop_back();
  EXPECT_THROW(TlsServerContext(mine.certificate_der, other.private_key_der), TlsError);
  EXPECT_THROW(TlsServerContext(Bytes{1, 2, 3}, mine.private_key_der), TlsError);
  EXPECT_THROW(TlsServerContext(mine.certificate_der, truncated), TlsError);
  EXPECT_THROW(TlsServerContext(Bytes{}, Bytes{}), TlsError);
}

TEST(TlsServerStream, ServesAPinnedClientOverHttp11) {
  const SelfSignedCertificate& certificate = loopback_certificate();
  const TlsServerContext context(certificate.certificate_der, certificate.private_key_der);
  Listener listener;
  auto server = std::async(std::launch::async, [&] {
    TlsServerStream stream = TlsServerStream::accept(context, listener.accept_one().socket, 5s);
    char buffer[64];
    const std::size_t got = stream.read_some(buffer, sizeof buffer, TlsClock::now() + 5s);
    const std::string reply = stream.alpn() + ":" + std::string(buffer, got);
    stream.write_all(as_bytes(reply), 5s);
    stream.close_notify();
    return stream.read_some(buffer, sizeof buffer, TlsClock::now() + 5s);  // the client's close
  });
  {
    testing::TestTlsClient client("127.0.0.1", listener.port, &certificate.certificate_der);
    EXPECT_EQ(client.alpn(), "http/1.1");
    ASSERT_TRUE(client.write("ping"));
    EXPECT_EQ(client.read_some(), "http/1.1:ping");
  }
  EXPECT_EQ(server.get(), 0u);
}

TEST(TlsServerStream, RefusesAClientThatSpeaksOnlyAnotherProtocol) {
  const SelfSignedCertificate& certificate = loopback_certificate();
  const TlsServerContext context(certificate.certificate_der, certificate.private_key_der);
  Listener listener;
  auto server = std::async(std::launch::async, [&] {
    TlsServerStream::accept(context, listener.accept_one().socket, 5s);
  });
  EXPECT_THROW(testing::TestTlsClient("127.0.0.1", listener.port, nullptr, "h2"),
               std::runtime_error);
  EXPECT_THROW(server.get(), TlsError);
}

TEST(TlsServerStream, HandshakeAndReadsEndAtTheirDeadlines) {
  const SelfSignedCertificate& certificate = loopback_certificate();
  const TlsServerContext context(certificate.certificate_der, certificate.private_key_der);
  Listener listener;
  {
    // A client that connects and says nothing.
    const int silent = testing::connect_tcp("127.0.0.1", listener.port);
    ASSERT_GE(silent, 0);
    const auto started = TlsClock::now();
    EXPECT_THROW(TlsServerStream::accept(context, listener.accept_one().socket, 300ms), TlsTimeout);
    EXPECT_GE(TlsClock::now() - started, 300ms);
    EXPECT_TRUE(testing::closed_by_peer(silent));  // the server's side is closed
    ::close(silent);
  }
  auto server = std::async(std::launch::async, [&] {
    TlsServerStream stream = TlsServerStream::accept(context, listener.accept_one().socket, 5s);
    char buffer[16];
    EXPECT_THROW(stream.read_some(buffer, sizeof buffer, TlsClock::now() + 200ms), TlsTimeout);
    // A client that never reads: the writes stop making progress.
    const Bytes block(1 << 20, 0x5a);
    for (int i = 0; i < 256; ++i) stream.write_all(block, 300ms);
  });
  testing::TestTlsClient client("127.0.0.1", listener.port);
  EXPECT_THROW(server.get(), TlsTimeout);
}

TEST(TlsServerStream, ShutdownFromAnotherThreadWakesABlockedRead) {
  const SelfSignedCertificate& certificate = loopback_certificate();
  const TlsServerContext context(certificate.certificate_der, certificate.private_key_der);
  Listener listener;
  std::promise<TlsServerStream*> ready;
  auto server = std::async(std::launch::async, [&] {
    TlsServerStream stream = TlsServerStream::accept(context, listener.accept_one().socket, 5s);
    ready.set_value(&stream);
    char buffer[16];
    return stream.read_some(buffer, sizeof buffer, TlsClock::now() + 30s);
  });
  testing::TestTlsClient client("127.0.0.1", listener.port);
  TlsServerStream* stream = ready.get_future().get();
  std::this_thread::sleep_for(50ms);
  const auto started = TlsClock::now();
  stream->shutdown();
  EXPECT_EQ(server.get(), 0u);
  EXPECT_LT(TlsClock::now() - started, 5s);
}

}  // namespace
}  // namespace base
