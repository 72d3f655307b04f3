/*
 * Drives ClientStream against a TlsPeerServer on the loopback address, where each test supplies
 * the server's side of the conversation as a callback. The handshake runs inside the first write
 * or read, so refused certificates and silent servers show up in write_all and not in connect_tls,
 * which has to succeed first. The last test needs no server: it covers a refused connect, an
 * address that is not numeric and unusable pins.
 */
#include "base/tls_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "base/testing/tls_peer.hpp"

namespace base {
namespace {

using base::testing::TlsPeerConnection;
using base::testing::TlsPeerServer;
using namespace std::chrono_literals;

std::shared_ptr<const PinnedTlsConfig> pin(const SelfSignedCertificate& certificate) {
  return std::make_shared<const PinnedTlsConfig>(certificate.certificate_der);
}

// Collects until at least `n` bytes have arrived or the stream ends. The last piece, of up to 256
// bytes, is kept whole, so the result can be longer than `n`.
std::string read_text(ClientStream& stream, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    std::uint8_t buffer[256];
    const std::size_t got = stream.read_some(buffer);
    if (got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), got);
  }
  return out;
}

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Echoes one line back and ends the stream.
void echo_line(TlsPeerConnection& connection) {
  if (!connection.handshake()) return;
  connection.write(connection.read_until("\n"));
}

TEST(TlsStream, PinnedCertificateConnectsWithAlpnAndCarriesBytesBothWays) {
  const SelfSignedCertificate certificate = make_self_signed_certificate("127.0.0.1");
  TlsPeerServer server(certificate, echo_line);
  ClientStream stream = ClientStream::connect_tls("127.0.0.1", server.port(), pin(certificate));
  EXPECT_TRUE(stream.is_tls());
  stream.write_all(bytes_of("hello over tls\n"));
  // Has to follow the write, which completed the handshake; before that the answer would be an
  // empty string.
  EXPECT_EQ(stream.alpn_protocol(), "http/1.1");
  // The line has 15 bytes, so asking for 100 makes read_text call read_some again and meet the end
  // of the stream too.
  EXPECT_EQ(read_text(stream, 100), "hello over tls\n");  // then the end of the stream
}

TEST(TlsStream, RefusesEveryServerButThePinnedOneForItsAddress) {
  const SelfSignedCertificate pinned = make_self_signed_certificate("127.0.0.1");
  struct Case {
    const char* name;
    SelfSignedCertificate presented;
  };
  // The first certificate names the right address but is not the pinned one; the second is wrong
  // on both counts.
  for (const Case& c : std::vector<Case>{
           {"another certificate for the same address", make_self_signed_certificate("127.0.0.1")},
           {"a certificate for another address", make_self_signed_certificate("127.0.0.2")},
       }) {
    SCOPED_TRACE(c.name);
    // Set by the handler, which has to run while this thread is inside write_all, hence the
    // atomic.
    std::atomic<bool> served{false};
    TlsPeerServer server(c.presented, [&](TlsPeerConnection& connection) {
      if (connection.handshake()) served = true;
    });
    ClientStream stream = ClientStream::connect_tls("127.0.0.1", server.port(), pin(pinned));
    // TlsHandshakeClosed derives from TlsError, so its handler has to come first; the general one
    // would otherwise catch both and the test could not tell them apart.
    try {
      stream.write_all(bytes_of("x"));
      FAIL() << "the handshake passed";
    } catch (const TlsHandshakeClosed&) {
      FAIL() << "a refused certificate is not a closed connection";
    } catch (const TlsError&) {
    }
    EXPECT_FALSE(served);
  }
  // A certificate for 127.0.0.2 pinned while connecting to 127.0.0.1 fails on the address alone.
  const SelfSignedCertificate elsewhere = make_self_signed_certificate("127.0.0.2");
  TlsPeerServer server(elsewhere, [](TlsPeerConnection& connection) { connection.handshake(); });
  ClientStream stream = ClientStream::connect_tls("127.0.0.1", server.port(), pin(elsewhere));
  EXPECT_THROW(stream.write_all(bytes_of("x")), TlsError);
}

TEST(TlsStream, APeerClosingBeforeTheHandshakeIsToldApart) {
  const SelfSignedCertificate certificate = make_self_signed_certificate("127.0.0.1");
  TlsPeerServer server(certificate, [](TlsPeerConnection&) {});  // closes at once
  ClientStream stream = ClientStream::connect_tls("127.0.0.1", server.port(), pin(certificate));
  // Names the derived type on purpose: a plain TlsError would fail this expectation.
  EXPECT_THROW(stream.write_all(bytes_of("x")), TlsHandshakeClosed);
}

TEST(TlsStream, ReadAndWriteLimitsEndASilentOrStuckPeer) {
  const SelfSignedCertificate certificate = make_self_signed_certificate("127.0.0.1");
  // Declared before the servers so that it outlives them, since their handlers poll it by
  // reference.
  std::atomic<bool> release{false};
  TlsPeerServer server(certificate, [&](TlsPeerConnection& connection) {
    connection.handshake();
    while (!release) std::this_thread::sleep_for(10ms);  // never reads, never writes
  });
  const StreamTimeouts limits{.connect = 5000ms, .read = 300ms, .write = 300ms};
  auto expect_limit = [](auto&& operation) {
    const auto start = std::chrono::steady_clock::now();
    try {
      operation();
      ADD_FAILURE() << "no time limit";
    } catch (const std::system_error& e) {
      EXPECT_TRUE(e.code().value() == EAGAIN || e.code().value() == EWOULDBLOCK) << e.what();
    }
    // The limit is 300 ms; asking for 250 ms tolerates some timer inaccuracy and still shows that
    // the call waited instead of failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  };
  {
    ClientStream stream =
        ClientStream::connect_tls("127.0.0.1", server.port(), pin(certificate), limits);
    // Completes the handshake, so that the read below waits for application data alone.
    stream.write_all(bytes_of("x"));
    std::uint8_t buffer[16];
    expect_limit([&] { stream.read_some(buffer); });
  }
  {
    ClientStream stream =
        ClientStream::connect_tls("127.0.0.1", server.port(), pin(certificate), limits);
    const std::vector<std::uint8_t> block(1 << 20, 7);
    // Up to 512 blocks of 1 MiB, 512 MiB in all. Early writes may fit into the buffers; the first
    // that finds no room has to run into the write limit.
    expect_limit([&] {
      for (int i = 0; i < 512; ++i) stream.write_all(block);  // far beyond the socket buffers
    });
  }
  // A handshake the server never answers is bounded by the read limit.
  TlsPeerServer mute(certificate, [&](TlsPeerConnection&) {
    while (!release) std::this_thread::sleep_for(10ms);
  });
  ClientStream stream =
      ClientStream::connect_tls("127.0.0.1", mute.port(), pin(certificate), limits);
  expect_limit([&] { stream.write_all(bytes_of("x")); });
  // Both handlers loop until this is set and would not return without it.
  release = true;
}

TEST(TlsStream, ShutdownFromAnotherThreadWakesABlockedRead) {
  const SelfSignedCertificate certificate = make_self_signed_certificate("127.0.0.1");
  TlsPeerServer server(certificate, [](TlsPeerConnection& connection) {
    connection.handshake();
    // Holds the connection open, so that the read can only be ended by the shutdown or its own
    // time limit.
    connection.wait_for_close();
  });
  ClientStream stream = ClientStream::connect_tls("127.0.0.1", server.port(), pin(certificate));
  stream.write_all(bytes_of("x"));
  std::thread stopper([&] {
    // Gives the main thread time to block in read_some first.
    std::this_thread::sleep_for(100ms);
    stream.shutdown();
  });
  const auto start = std::chrono::steady_clock::now();
  std::uint8_t buffer[16];
  try {
    // Both an end of stream and an exception are accepted; only the time taken is judged.
    EXPECT_EQ(stream.read_some(buffer), 0u);
  } catch (const std::exception&) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);  // before the 2 s read limit
  // Reached on every path because exceptions from the read are caught above; destroying a joinable
  // thread would end the process.
  stopper.join();
}

TEST(TlsStream, ConnectFailuresAndBadPinsAreReported) {
  // A port nothing listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname tells which. Closing the socket
  // then leaves that port without a listener.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  ::close(fd);
  try {
    ClientStream::connect_tcp("127.0.0.1", port);
    FAIL() << "connected";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ECONNREFUSED);
  }
  // Only dotted IPv4 is accepted, so a host name fails without a lookup.
  EXPECT_THROW(ClientStream::connect_tcp("localhost", port), std::system_error);

  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_THROW(PinnedTlsConfig{garbage}, TlsError);
  // A valid certificate with one extra byte behind it: the pin must be exactly one certificate.
  Bytes trailing = make_self_signed_certificate("127.0.0.1").certificate_der;
  trailing.push_back(0);
  EXPECT_THROW(PinnedTlsConfig{trailing}, TlsError);
}

}  // namespace
}  // namespace base
