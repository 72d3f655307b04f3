// Feeds a connection's bytes to the public model peer server's request reader
// (read_peer_request), request after request as the server's connection loop takes them: at most
// 16, and none after one that ends the connection or whose body was too large to read. The first
// byte sets how many bytes each read of the connection returns (1 to 256, 0: as many as asked);
// the same bytes read at most 64 KiB at a time must give the same requests and the same end. Only
// PeerConnectionClosed may come out. A request read has a token method, a target without white
// space, at most 32 header fields and a body of at most MAX_PEER_REQUEST_BODY bytes (none when
// too large); the bytes left behind are the connection's unread rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vellox-razod-agent/src/transfer/peer_http/tls_peer_server.hpp"

namespace {

namespace ph = vellox_razod_agent::peer_http;

void check(bool condition) {
  if (!condition) std::abort();
}

class BytesInput final : public ph::PeerRequestInput {
 public:
  BytesInput(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  std::size_t read_some(char* out, std::size_t room, base::TlsClock::time_point) override {
    check(room > 0);
    std::size_t n = std::min(room, bytes_.size() - at_);
    if (step_ != 0) n = std::min(n, step_);
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  void send_continue() override {}
  std::size_t consumed() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

struct Outcome {
  std::vector<ph::PeerRequest> requests;
  std::vector<bool> keep_alive;
  bool refused = false;  // the reader ended the connection without an answer
  bool closed = false;   // the input ended, or a request outgrew the buffer
  std::string rest;      // what a connection that goes on has not used yet
};

bool same(const ph::PeerRequest& a, const ph::PeerRequest& b) {
  return a.method == b.method && a.target == b.target && a.headers == b.headers &&
         a.body == b.body && a.body_too_large == b.body_too_large;
}

Outcome read_all(std::string_view bytes, std::size_t step) {
  BytesInput input(bytes, step);
  Outcome outcome;
  std::string buffer;
  try {
    for (int i = 0; i < 16; ++i) {
      ph::PeerRequest request;
      bool keep_alive = true;
      if (!ph::read_peer_request(input, buffer, request, keep_alive)) {
        outcome.refused = true;
        break;
      }
      check(!request.method.empty() && !request.target.empty());
      check(request.target.find_first_of(" \t") == std::string::npos);
      check(request.headers.size() <= 32);
      check(request.body.size() <= ph::MAX_PEER_REQUEST_BODY);
      check(!request.body_too_large || request.body.empty());
      const bool ends = request.body_too_large || !keep_alive;
      outcome.requests.push_back(std::move(request));
      outcome.keep_alive.push_back(keep_alive);
      if (ends) break;
    }
  } catch (const ph::PeerConnectionClosed&) {
    outcome.closed = true;
  }
  if (!outcome.refused && !outcome.closed) {
    // A connection that goes on keeps the bytes after its last request, read or not.
    outcome.rest = buffer + std::string(bytes.substr(input.consumed()));
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome pieces = read_all(bytes, step);
  const Outcome whole = read_all(bytes, 0);
  check(pieces.refused == whole.refused && pieces.closed == whole.closed);
  check(pieces.requests.size() == whole.requests.size() && pieces.keep_alive == whole.keep_alive);
  for (std::size_t i = 0; i < pieces.requests.size(); ++i) {
    check(same(pieces.requests[i], whole.requests[i]));
  }
  check(pieces.rest == whole.rest);
  return 0;
}
