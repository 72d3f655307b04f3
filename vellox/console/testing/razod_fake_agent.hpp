// A fake razod agent for the client tests: an HTTP/1.1 listener on 127.0.0.1 that records every
// request as it arrived (header lines in order) and answers with the exact bytes a handler gives,
// so a test can answer rightly and in every wrong way (bad heads, chunked bodies, early closes,
// slowness).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod::testing {

// One request as handle() parsed it. The header list keeps repeats and the sender's spelling, so a
// test can compare the order and case that went over the wire, while header() is for tests that
// care about a value alone.
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // Header names are case-insensitive in HTTP, so "content-length" finds "Content-Length". The
  // first match wins; later values of a repeated header can be read from `headers`.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            // The cast matters because std::tolower is undefined for a negative argument, which a
            // plain char above 127 can be.
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& [key, value] : headers) names.push_back(key);
    return names;
  }
};

struct RawReply {
  std::string bytes;  // written as given; empty: close without an answer
  // Waited out before the first byte is sent, and cut short when the agent is being destroyed.
  std::chrono::milliseconds delay = std::chrono::milliseconds(0);
};

// A well-formed reply: the status line, "Content-Type: application/json", the exact length and
// the body, plus `extra` header lines (each "Name: value").
inline RawReply reply(int status, std::string body, std::vector<std::string> extra = {},
                      std::string content_type = "application/json") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  // Counted from `body` before `extra` is added, so a Content-Length line in `extra` stands beside
  // this one and does not replace it. For the body "{}" the value is 2.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& line : extra) out += line + "\r\n";
  return {.bytes = out + "\r\n" + body};
}
// A reply whose body is the canonical form of `value`.
inline RawReply json_reply(const base::Json& value, int status = 200) {
  return reply(status, format::canonical_json(value));
}

// One background thread takes connections one after another, reads one request from each, answers
// it and closes. The test's thread and this one share `handler_` and `seen_` under the mutex, and
// `stop_` as an atomic.
class FakeAgent {
 public:
  using Handler = std::function<RawReply(const SeenRequest&)>;

  // The port is left at 0 in the address, so the kernel picks a free one and getsockname reads it
  // back. The socket is already listening when the constructor returns, so a client may connect at
  // once, before the thread first polls.
  explicit FakeAgent(Handler handler = {}) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("fake agent cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~FakeAgent() {
    // serve() and the reply delay both watch this flag. The join has to come before the close, or
    // the thread could poll or accept on a descriptor number that has been closed and given to
    // something else.
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Takes effect with the next request that reaches its handler; a reply already under way keeps
  // the copy it took.
  void answer(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Every request seen so far, in arrival order.
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() const { return requests().size(); }
  SeenRequest last() const {
    const auto all = requests();
    if (all.empty()) throw std::runtime_error("the fake agent saw no request");
    return all.back();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p = {listen_, POLLIN, 0};
      // The 20 ms timeout lets the loop look at `stop_` again when no client comes; a bare accept
      // would block the destructor's join.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  // An early return sends nothing more and leaves the closing to serve(). A request whose head or
  // body breaks off is not recorded, so count() covers complete requests.
  void handle(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t head_end;
    // The whole buffer is searched after each read, since the blank line that ends the head may be
    // split between two reads.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    SeenRequest seen;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    seen.method = first.substr(0, first.find(' '));
    // The target lies between the first and the last space: in "GET /v1/x HTTP/1.1" these are at 3
    // and 9, so 5 characters from position 4 are taken.
    seen.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // `line_end` stands on the CRLF before the header to be read, hence the steps of 2. The head
    // was cut before its blank line, so the last header has no CRLF after it and runs to the end;
    // a head without headers skips the loop.
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        seen.headers.emplace_back(line.substr(0, colon),
                                  value == std::string::npos ? "" : line.substr(value));
      }
      line_end = next;
    }
    // A read may have gone past the head, so what follows the blank line is already the start of
    // the body.
    seen.body = data.substr(head_end + 4);
    const std::optional<std::string> length = seen.header("content-length");
    // Without a Content-Length no more is read, and the body is whatever arrived with the head.
    const std::size_t want = length ? std::stoul(*length) : 0;
    while (seen.body.size() < want) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      seen.body.append(buffer, static_cast<std::size_t>(n));
    }
    Handler handler;
    {
      // The request is recorded before it is answered, so a client that has its reply can count on
      // finding it in requests(). The handler is copied and called outside the lock, because one
      // that calls requests() or answer() would otherwise deadlock on this mutex.
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      handler = handler_;
    }
    const RawReply out = handler ? handler(seen) : reply(404, "{}\n");
    const auto until = std::chrono::steady_clock::now() + out.delay;
    // Slept in slices of 10 ms, so that a long delay does not hold up the destructor.
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::size_t sent = 0;
    while (sent < out.bytes.size()) {
      // One send may take only part of the bytes. MSG_NOSIGNAL turns a client that has hung up
      // into an error return, where SIGPIPE would end the test process.
      const ssize_t n = ::send(fd, out.bytes.data() + sent, out.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::jthread thread_;
};

// An endpoint where nothing listens.
inline std::string closed_endpoint() {
  // The socket is bound so that the kernel names a free port, and closed without ever listening,
  // so a connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// "Class: message" of what `call` throws, "ok" when it returns, so a table can name both.
template <typename Call>
std::string failure(Call&& call) {
  // Handlers are tried from top to bottom, so a class must stand above any base it derives from. A
  // validation error gives the bare word "Validation", and an exception of a type not listed
  // passes through to the test.
  try {
    call();
    return "ok";
  } catch (const CommonResourcePreferencesConflict& e) {
    return std::string("Conflict: ") + e.what();
  } catch (const RazodAgentUnavailableError& e) {
    return std::string("Unavailable: ") + e.what();
  } catch (const RazodAgentProtocolError& e) {
    return std::string("Protocol: ") + e.what();
  } catch (const RazodAgentAuthorizationError& e) {
    return std::string("Authorization: ") + e.what();
  } catch (const RazodAgentError& e) {
    return std::string("Agent: ") + e.what();
  } catch (const base::model::ValidationError& e) {
    return "Validation";
  } catch (const std::invalid_argument& e) {
    return std::string("Argument: ") + e.what();
  }
}

// `product` is spliced into the JSON text as it stands, so it must hold nothing that needs
// escaping.
inline base::model::Record registration(const std::string& product = "ai") {
  return base::model::Record(
      base::parse_json(R"({"format":"vellox-razod-product-registration","version":1,)"
                       R"("product":")" +
                       product +
                       R"(","app_version":"1.2.3","app_build":7,"platform":"linux-x64",)"
                       R"("lease_seconds":60})"));
}

// TOKEN and MEMBER are of equal length but different letters, so one sent in place of the other
// shows in a comparison.
inline const std::string TOKEN(64, 'a');
inline const std::string MEMBER(64, 'b');

}  // namespace vellox::console::razod::testing
