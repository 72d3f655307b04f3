// Feeds a peer's answers to the peer client's head reader (read_response_head over a
// ResponseReader), as the peer source reads them after each request. The first byte sets how
// many bytes each read of the connection returns (1 to 255, 0: as many as the reader asks); the
// same bytes read whole must give the same head or the same refusal. Only SourceFailure may come
// out. An accepted head has a status of three digits, fields named by lower-case tokens with
// header values and a content-length; it ends in a blank line, the reader gives back every byte
// after it, and the head written out again reads to the same head.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/transfer/peer_http/peer_client.hpp"

namespace {

namespace ph = vellox_razod_agent::peer_http;
namespace source = vellox_razod_agent::source;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  std::optional<ph::ResponseHead> head;
  std::optional<source::SourceError> refusal;
  std::string rest;  // what the reader gives after the head
};

Outcome read(std::string_view bytes, std::size_t step) {
  std::size_t at = 0;
  ph::ResponseReader reader([&](std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), bytes.size() - at);
    if (step != 0) n = std::min(n, step);
    std::memcpy(out.data(), bytes.data() + at, n);
    at += n;
    return n;
  });
  Outcome outcome;
  try {
    outcome.head = ph::read_response_head(reader);
  } catch (const source::SourceFailure& failure) {
    outcome.refusal = failure.code();
    return outcome;
  }
  std::uint8_t buffer[512];
  for (;;) {
    const std::size_t got = reader.read_some(buffer);
    if (got == 0) break;
    outcome.rest.append(reinterpret_cast<const char*>(buffer), got);
  }
  return outcome;
}

bool same(const ph::ResponseHead& a, const ph::ResponseHead& b) {
  return a.status == b.status && a.headers == b.headers && a.content_length == b.content_length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome pieces = read(bytes, data[0]);
  const Outcome whole = read(bytes, 0);
  check(pieces.refusal == whole.refusal && pieces.head.has_value() == whole.head.has_value());
  if (!whole.head) return 0;
  const ph::ResponseHead& head = *whole.head;
  check(same(*pieces.head, head) && pieces.rest == whole.rest);
  check(head.status <= 999 && head.content_length.has_value());
  check(head.headers.at("content-length").size() > 0 &&
        !head.headers.contains("transfer-encoding"));
  for (const auto& [name, value] : head.headers) {
    check(ph::is_header_name(name) && ph::is_header_value(value));
    for (const char c : name) check(c < 'A' || c > 'Z');
  }
  check(whole.rest.size() + 4 <= bytes.size());
  const std::string_view used = bytes.substr(0, bytes.size() - whole.rest.size());
  check(used.ends_with("\r\n\r\n") && bytes.substr(used.size()) == whole.rest);

  std::string status = std::to_string(head.status);
  status.insert(0, 3 - status.size(), '0');
  std::string again = "HTTP/1.1 " + status + " \r\n";
  for (const auto& [name, value] : head.headers) again += name + ": " + value + "\r\n";
  again += "\r\n";
  const Outcome reread = read(again, 0);
  check(reread.head && same(*reread.head, head) && reread.rest.empty());
  return 0;
}
