// A peer for tests of the peer client: a TLS server on loopback that serves a ServedModel and
// answers the peer API honestly (object heads and ranges, probes, K2K
// superframes) unless the test twists an answer: another status or header, a short or wrong
// body, a stall, a closed connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/tls_peer.hpp"
#include "base/tls_server.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_documents.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"

namespace vellox_razod_agent::peer_http::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string head;                            // as sent, up to the empty line
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// What the fake sends for one request. `bytes` is the whole answer; the connection pauses
// `pause` after its first `pause_after` bytes, and is closed after the answer when `close`.
struct FakeReply {
  std::string bytes;
  // With 10 here, the first ten bytes go out, the thread sleeps for pause, and the rest follows.
  // The default is larger than the size of bytes, so the answer then leaves in one write and pause
  // has no effect.
  std::size_t pause_after = std::string::npos;
  std::chrono::milliseconds pause{0};
  // While this is false the connection waits for another request after the answer, so a body cut
  // short without it leaves the client waiting for bytes its Content-Length announced.
  bool close = false;
};

// Adds no field of its own: the caller lists Content-Length itself, which is what lets a twist
// announce a length the body does not have. The result ends with the empty line, so a body is
// simply appended.
inline std::string http_head(int status,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

// Connections run through serve, which logs each request, asks honest for the true answer and
// hands both to the twist. The model is held by reference and must outlive this object.
class FakePeer {
 public:
  // Gets the request and the honest answer; returns what to send.
  using Twist = std::function<FakeReply(const SeenRequest&, FakeReply honest)>;

  explicit FakePeer(const ServedModel& served, Twist twist = {},
                    std::string certificate_ip = "127.0.0.1")
      : served_(served),
        twist_(std::move(twist)),
        certificate_(base::make_self_signed_certificate(certificate_ip)),
        server_(certificate_, [this](base::testing::TlsPeerConnection& c) { serve(c); }) {}

  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  const base::SelfSignedCertificate& certificate() const { return certificate_; }
  int connections() const { return server_.accepted(); }
  // Returns a copy taken under the lock, so a test can walk it while connections still append.
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Closes every connection at once, before its handshake (a server with no room).
  void refuse_connections(bool refuse) { refuse_ = refuse; }

  // The honest answer to one request.
  FakeReply honest(const SeenRequest& request) const {
    using transport::TransportAsset;
    const std::string objects = "/razod/v1/objects/";
    if (request.target.starts_with(objects)) {
      const std::string id = request.target.substr(objects.size());
      const auto it = std::find_if(served_.plan.assets.begin(), served_.plan.assets.end(),
                                   [&](const TransportAsset& a) { return a.transport_id == id; });
      if (it == served_.plan.assets.end()) return error(404, "not_found");
      const std::string& bytes = served_.content.at(it->transport_id);
      std::vector<std::pair<std::string, std::string>> headers = {
          {"Content-Type", "application/octet-stream"},
          {"Accept-Ranges", "bytes"},
          {"X-Content-Sha256", it->sha256},
          {"ETag", "\"" + it->sha256 + "\""}};
      // A HEAD request is answered with the full object size and no body, and its Range field, if
      // any, is not looked at.
      if (request.method == "HEAD") {
        headers.emplace_back("Content-Length", std::to_string(bytes.size()));
        return {http_head(200, headers)};
      }
      // A GET without a Range field leaves this empty, which fails the scan below and yields 416:
      // whole objects are served only through a range that spans them.
      const std::string range = request.headers.count("range") ? request.headers.at("range") : "";
      std::uint64_t first = 0;
      std::uint64_t last = 0;
      // Both ends are inclusive. For a 10-byte object, bytes=2-5 passes and sends 4 bytes with
      // Content-Range bytes 2-5/10, while bytes=2-10 is refused because the last valid position is
      // 9.
      if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) != 2 || last < first ||
          last >= bytes.size()) {
        return error(416, "range_not_satisfiable");
      }
      headers.emplace_back("Content-Length", std::to_string(last - first + 1));
      headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(bytes.size()));
      return {http_head(206, headers) + bytes.substr(first, last - first + 1)};
    }
    if (request.target == "/razod/v1/probe") {
      const auto probe = parse_probe_request(request.body);
      if (!probe) return error(400, "invalid_request");
      ProbeResponse answer{.revision_id = served_.plan.revision_id, .presence = {}};
      // One flag per asked id, in the order of the request, so the client can pair them by
      // position.
      for (const std::string& id : probe->transport_ids) {
        answer.presence.push_back(served_.content.count(id) > 0);
      }
      const std::string body = *canonical_document(answer);
      return {http_head(200, {{"Content-Type", "application/json"},
                              {"Content-Length", std::to_string(body.size())}}) +
              body};
    }
    if (request.target == "/k2k/v1/superframes") {
      const base::ByteView header(reinterpret_cast<const std::uint8_t*>(request.body.data()),
                                  request.body.size());
      k2k::K2kSuperframe superframe;
      try {
        superframe = k2k::decode_superframe_header(header);
      } catch (const k2k::K2kFailure&) {
        return error(400, "invalid_superframe");
      }
      // The answer repeats the header bytes and then appends each range in the order the
      // superframe lists them. The end is exclusive here, unlike in the Range field above: start 4
      // and end 10 add 6 bytes.
      std::string body = request.body;
      for (const k2k::K2kRange& range : superframe.ranges) {
        body += served_.content.at(range.transport_id).substr(range.start, range.end - range.start);
      }
      return {http_head(200, {{"Content-Type", "application/vnd.vellox.k2k-superframe-v1"},
                              {"X-K2K-Header-Sha256", base::sha256_hex(header)},
                              {"Content-Length", std::to_string(body.size())}}) +
              body};
    }
    return error(404, "not_found");
  }

  static FakeReply error(int status, std::string_view code) {
    const std::string body = "{\"error\":\"" + std::string(code) + "\"}\n";
    return {http_head(status, {{"Content-Type", "application/json"},
                               {"Content-Length", std::to_string(body.size())}}) +
            body};
  }

 private:
  // Handles one connection until a return ends it: on refusal, a failed handshake, a head cut
  // short, a failed write or a reply with close set.
  void serve(base::testing::TlsPeerConnection& connection) {
    if (refuse_ || !connection.handshake()) return;
    for (;;) {
      SeenRequest request;
      request.head = connection.read_until("\r\n\r\n");
      if (!request.head.ends_with("\r\n\r\n")) return;
      const std::size_t first_space = request.head.find(' ');
      const std::size_t second_space = request.head.find(' ', first_space + 1);
      request.method = request.head.substr(0, first_space);
      request.target = request.head.substr(first_space + 1, second_space - first_space - 1);
      std::size_t at = request.head.find("\r\n") + 2;
      while (at < request.head.size() - 2) {
        const std::size_t end = request.head.find("\r\n", at);
        const std::string line = request.head.substr(at, end - at);
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The value starts two characters after the colon, which expects exactly one space there:
        // Host: a gives a.
        request.headers[name] = line.substr(colon + 2);
        at = end + 2;
      }
      const std::size_t length = request.headers.count("content-length")
                                     ? std::stoul(request.headers.at("content-length"))
                                     : 0;
      request.body = connection.read_exact(length);
      {
        // Logged before the answer is sent, so a test that has received a reply finds its request
        // in requests.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      FakeReply reply = honest(request);
      // The honest answer is built even when the twist discards it. The twist runs on the
      // connection's thread without the mutex, so state it shares with the test needs its own
      // guard.
      if (twist_) reply = twist_(request, std::move(reply));
      if (reply.pause_after < reply.bytes.size()) {
        if (!connection.write(std::string_view(reply.bytes).substr(0, reply.pause_after))) return;
        std::this_thread::sleep_for(reply.pause);
        if (!connection.write(std::string_view(reply.bytes).substr(reply.pause_after))) return;
      } else if (!connection.write(reply.bytes)) {
        return;
      }
      if (reply.close) return;
    }
  }

  const ServedModel& served_;
  Twist twist_;
  base::SelfSignedCertificate certificate_;
  std::atomic<bool> refuse_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  base::testing::TlsPeerServer server_;  // last: its threads use everything above
};

}  // namespace vellox_razod_agent::peer_http::testing
