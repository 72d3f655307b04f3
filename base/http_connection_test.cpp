/*
 * Exercises the connection against a real loopback socket. Each Peer plays a scripted server on
 * its own thread, sending fixed bytes, so a test controls exactly where an answer breaks off or
 * stalls. The tests cover the three body framings, the exact request bytes, the split between
 * protocol and transport errors, and the time-out and wake-up of a blocked read. A Peer is
 * declared before its Connection, so the client side is destroyed first and the peer's thread is
 * joined after it.
 */
#include "base/http_connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace base::http_connection {
namespace {

using namespace std::chrono_literals;

// One-shot loopback peer: accepts one connection, reads the request head and body, then writes
// `answer` and keeps the socket open for `linger` before closing.
class Peer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket listens
  // before the thread starts, so a client can connect as soon as the constructor returns, even if
  // accept has not run yet.
  explicit Peer(std::string answer, std::chrono::milliseconds linger = 0ms) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer, linger] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request_.append(buffer, static_cast<std::size_t>(n));
      }
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(linger);
      ::close(fd);
    });
  }
  // Shutting the listener down wakes an accept that no client ever reached. The join must come
  // before the members go, because the thread uses listen_ and request_; it also waits out any
  // linger.
  ~Peer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  // The thread stops appending before it sends its answer, so read this only after the client has
  // received the response head.
  const std::string& request() const { return request_; }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

// A blank line in the body arrives as "\n", not as an empty string, so only the end of the body
// stops the loop.
std::vector<std::string> lines_of(Connection& connection, std::size_t max_bytes = 64) {
  std::vector<std::string> lines;
  for (std::string line = connection.read_line(max_bytes); !line.empty();
       line = connection.read_line(max_bytes)) {
    lines.push_back(line);
  }
  return lines;
}

TEST(HttpConnection, ReadsTheBodyLineByLineUnderEveryFraming) {
  // The body is 12 bytes in each case. The chunks of 2, 6 and 4 bytes split "one\n" after "on",
  // and the second carries an extension, so a line has to be joined across a chunk border.
  const std::vector<std::string> expected = {"one\n", "two\n", "tail"};
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\none\ntwo\ntail"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\non\r\n6;x=1\r\ne\ntwo\n\r\n"
       "4\r\ntail\r\n0\r\n\r\n"},
      {"close", "HTTP/1.1 200 OK\r\n\r\none\ntwo\ntail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.answer);
    Connection connection("127.0.0.1", peer.port(), 5);
    connection.send("POST", "/x", {{"Accept", "text/plain"}}, "body");
    connection.read_head();
    EXPECT_EQ(connection.status(), 200);
    EXPECT_EQ(lines_of(connection), expected);
    // Reading past the end keeps returning an empty string instead of waiting or throwing.
    EXPECT_EQ(connection.read_byte(), "");
    connection.close();
  }
}

TEST(HttpConnection, SendsTheRequestWithItsOwnFramingHeaders) {
  Peer peer("HTTP/1.1 204 No\r\nContent-Length: 0\r\n\r\n");
  {
    Connection connection("127.0.0.1", peer.port(), 5);
    connection.send("POST", "/razod/v2/x", {{"X-A", "b"}}, "{}");
    connection.read_head();
    EXPECT_EQ(connection.status(), 204);
    EXPECT_EQ(connection.header("content-LENGTH"), "0");
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n";
  // Compares the whole request, so the order counts too: Host and Accept-Encoding, the caller's
  // headers, then Content-Length, which is 2 for "{}".
  EXPECT_EQ(peer.request(),
            "POST /razod/v2/x HTTP/1.1\r\n" + host +
                "Accept-Encoding: identity\r\nX-A: b\r\nContent-Length: 2\r\n\r\n{}");
}

TEST(HttpConnection, TellsMalformedExchangesFromTransportFailures) {
  struct Case {
    const char* name;
    std::string answer;
    // True when read_head itself must throw; false when the head is fine and the failure belongs
    // to a body read.
    bool head_fails;
    const char* kind;  // "protocol" or "io"
  } cases[] = {
      {"bad status line", "HTP/1.1 200 OK\r\n\r\n", true, "protocol"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", true, "protocol"},
      {"closed without answer", "", true, "io"},
      {"broken chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       false, "protocol"},
      {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY",
       false, "protocol"},
      {"body short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false,
       "protocol"},
  };
  // The body cases fail at different steps: "zz" is no hex size, "XY" stands where the CRLF after
  // the 2 data bytes belongs, and "abc" leaves 7 of 10 bytes missing when the peer closes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.answer);
    Connection connection("127.0.0.1", peer.port(), 5);
    connection.send("GET", "/", {}, "");
    // Stays "none" if nothing is thrown, which matches no case and so fails the test.
    std::string kind = "none";
    try {
      connection.read_head();
      EXPECT_FALSE(c.head_fails);
      while (!connection.read_line(64).empty()) {
      }
    } catch (const ProtocolError&) {
      kind = "protocol";
    } catch (const IoError&) {
      kind = "io";
    }
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(HttpConnection, ARefusedConnectIsAnIoError) {
  // Binding to port 0 and closing again yields a port on which nothing listens, so the connect is
  // refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  EXPECT_THROW(Connection("127.0.0.1", ntohs(address.sin_port), 2), IoError);
}

TEST(HttpConnection, ASilentPeerTimesOutAndAShutdownWakesABlockedRead) {
  // The head has no length, so the body runs until the close. The 3 s linger keeps the socket open
  // and silent after "first\n".
  Peer silent("HTTP/1.1 200 OK\r\n\r\nfirst\n", 3000ms);
  Connection connection("127.0.0.1", silent.port(), 5);
  connection.send("GET", "/", {}, "");
  connection.read_head();
  EXPECT_EQ(connection.read_line(64), "first\n");
  connection.set_timeout(0.2);
  // No data comes within 200 ms. The time-out closes nothing, so the same connection can be used
  // again below.
  EXPECT_THROW(connection.read_line(64), IoError);

  // Far above the 2 s limit checked below, so that a time-out cannot pass for the wake-up. The
  // peer's own close would also read as an empty line, but comes only about 2.8 s from here.
  connection.set_timeout(10);
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    connection.shutdown();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(connection.read_line(64), "");  // the shut socket reads as the end of the body
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  waker.join();
  connection.shutdown();  // twice is fine
  connection.close_response();
  // The closed response is checked before the finished body, so this throws where the read above
  // returned an empty string.
  EXPECT_THROW(connection.read_line(64), ClosedError);
}

}  // namespace
}  // namespace base::http_connection
