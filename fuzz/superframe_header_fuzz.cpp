// Feeds K2K superframe headers to decode_superframe_header. The first byte is a flag: with its low
// bit set, the target writes the SHA-256 of the rest's bytes before its last 32 into those 32, so
// that mutants get past the closing digest to the ranges' rules. Only K2kFailure may come out; an
// accepted header is exactly the encoding of what it decodes to, its length is that of its count
// of ranges, and what it decodes to validates.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"

namespace {

namespace k2k = vellox_razod_agent::k2k;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::Bytes bytes(data + 1, data + size);
  if ((data[0] & 1) != 0 && bytes.size() >= 32) {
    const base::Sha256Digest digest = base::sha256(base::ByteView(bytes.data(), bytes.size() - 32));
    std::copy(digest.begin(), digest.end(), bytes.end() - 32);
  }
  k2k::K2kSuperframe superframe;
  try {
    superframe = k2k::decode_superframe_header(bytes);
  } catch (const k2k::K2kFailure&) {
    return 0;
  }
  check(bytes.size() == k2k::superframe_header_length(superframe.ranges.size()));
  k2k::validate_superframe(superframe);
  check(k2k::encode_superframe_header(superframe) == bytes);
  return 0;
}
