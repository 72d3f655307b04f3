// Feeds request heads' header lists to the peer server's header lookup and Range reader. An input
// is an 8-byte little-endian asset size, then header lines ("name: value", separated by line
// feeds, values trimmed as the server's reader trims them). single_header("range") must give a
// value only for one field of that name (in any case) whose value is visible ASCII, spaces and
// tabs; parse_range of no value is the whole asset, and a partial range lies inside the asset, is
// read again from its plain form, and is refused for an asset one byte shorter than its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/transfer/peer_http/peer_server.hpp"

namespace {

namespace ph = vellox_razod_agent::peer_http;

void check(bool condition) {
  if (!condition) std::abort();
}

bool range_name(std::string_view name) {
  if (name.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    const char c =
        name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != "range"[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t asset_bytes = 0;
  for (std::size_t i = 0; i < 8; ++i) asset_bytes |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);
  ph::HeaderList headers;
  std::size_t named = 0;
  const std::string* only = nullptr;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The value without the white space around it, as the server's request reader keeps it.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (range_name(headers.back().first)) ++named;
  }
  for (const auto& [name, value] : headers) {
    if (range_name(name)) only = &value;
  }
  const std::optional<std::string> value = ph::single_header(headers, "range");
  if (value) {
    check(named == 1 && *value == *only);
    for (const char c : *value) {
      const auto u = static_cast<unsigned char>(c);
      check(u == '\t' || (u >= 0x20 && u <= 0x7e));
    }
  } else {
    check(named != 1 || [&] {
      for (const char c : *only) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return true;
      }
      return false;
    }());
  }

  const ph::RangeRequest whole = ph::parse_range(nullptr, asset_bytes);
  check(whole.kind == ph::RangeRequest::Kind::Full && whole.start == 0 && whole.end == asset_bytes);
  if (!value) return 0;
  const ph::RangeRequest range = ph::parse_range(&*value, asset_bytes);
  check(range.kind != ph::RangeRequest::Kind::Full);
  if (range.kind == ph::RangeRequest::Kind::Invalid) return 0;
  check(range.start < range.end && range.end <= asset_bytes);
  const std::string plain =
      "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end - 1);
  const ph::RangeRequest again = ph::parse_range(&plain, asset_bytes);
  check(again.kind == ph::RangeRequest::Kind::Partial && again.start == range.start &&
        again.end == range.end);
  check(ph::parse_range(&*value, range.end - 1).kind == ph::RangeRequest::Kind::Invalid);
  return 0;
}
