/*
 * Converts a superframe description to and from its binary header: a fixed part, one entry per
 * range and a closing SHA-256 digest. Encoding validates first and then appends the fields in
 * order; decoding checks the layout and digest, reads the same fields by offset and validates the
 * result. Both directions share validate_superframe, so they accept the same set of values. The
 * field order in the encoder and the offsets in the decoder describe one layout and must change
 * together.
 */
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"

#include <algorithm>
#include <array>

#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::k2k {
namespace {

constexpr std::array<std::uint8_t, 4> MAGIC = {'K', '2', 'S', 'F'};

bool is_digest_text(std::string_view text) { return base::is_lower_hex(text, 64); }

// Writes the most significant byte first: 258 in two bytes becomes 1, 2. Bits above the given
// width are dropped without an error, so the value must fit.
void put_be(base::Bytes& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Does no bounds check; the caller must know that offset + bytes lies within the input.
std::uint64_t get_be(base::ByteView in, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[offset + static_cast<std::size_t>(i)];
  return value;
}

// Stores 64 hexadecimal digits as 32 raw bytes, and checks the text before decoding it.
void put_digest(base::Bytes& out, std::string_view text) {
  if (!is_digest_text(text)) throw K2kFailure(K2kError::Digest);
  const base::Bytes raw = base::hex_decode(text);
  out.insert(out.end(), raw.begin(), raw.end());
}

}  // namespace

std::string_view code(K2kError error) noexcept {
  switch (error) {
    case K2kError::Header:
      return "k2k_header";
    case K2kError::HeaderDigest:
      return "k2k_header_digest";
    case K2kError::Digest:
      return "k2k_digest";
    case K2kError::InvalidSuperframe:
      return "k2k_invalid_superframe";
    case K2kError::InvalidRange:
      return "k2k_invalid_range";
    case K2kError::Overflow:
      return "k2k_overflow";
  }
  // Reached only for a value outside the enumeration, which the cast of an integer could produce.
  return "k2k_header";
}

K2kFailure::K2kFailure(K2kError error)
    : std::runtime_error(std::string(k2k::code(error))), code_(error) {}

void validate_superframe(const K2kSuperframe& superframe) {
  if (!is_digest_text(superframe.revision_id)) throw K2kFailure(K2kError::Digest);
  if (superframe.ranges.empty() || superframe.ranges.size() > MAX_SUPERFRAME_RANGES) {
    throw K2kFailure(K2kError::InvalidSuperframe);
  }
  if (superframe.total_bytes == 0 || superframe.total_bytes > MAX_SUPERFRAME_BYTES) {
    throw K2kFailure(K2kError::InvalidSuperframe);
  }
  // Adds up the lengths of the ranges, not the sizes of the assets: ranges 0 to 100 and 50 to 80
  // give 130, which total_bytes must equal.
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < superframe.ranges.size(); ++i) {
    const K2kRange& range = superframe.ranges[i];
    if (!is_digest_text(range.transport_id) || !is_digest_text(range.sha256)) {
      throw K2kFailure(K2kError::Digest);
    }
    // A range includes start and excludes end, so an empty one is refused. This check must precede
    // the sum below, where end - start would wrap if start were larger.
    if (range.asset_bytes == 0 || range.start >= range.end || range.end > range.asset_bytes) {
      throw K2kFailure(K2kError::InvalidRange);
    }
    // Ordinals must rise strictly, which also rules out duplicates; gaps are allowed.
    if (i > 0 && range.ordinal <= superframe.ranges[i - 1].ordinal) {
      throw K2kFailure(K2kError::InvalidRange);
    }
    if (base::add_overflows(sum, range.end - range.start, sum))
      throw K2kFailure(K2kError::Overflow);
  }
  if (sum != superframe.total_bytes) throw K2kFailure(K2kError::InvalidSuperframe);
}

base::Bytes encode_superframe_header(const K2kSuperframe& superframe) {
  // Validating first bounds the range count and total before they are written, and no partial
  // header is built from a bad superframe.
  validate_superframe(superframe);
  const std::size_t length = superframe_header_length(superframe.ranges.size());
  base::Bytes out;
  out.reserve(length);
  out.insert(out.end(), MAGIC.begin(), MAGIC.end());
  put_be(out, SUPERFRAME_FORMAT_VERSION, 2);
  put_be(out, SUPERFRAME_FORMAT_VARIANT, 2);
  put_digest(out, superframe.revision_id);
  put_be(out, superframe.sequence, 8);
  put_be(out, superframe.ranges.size(), 4);
  put_be(out, superframe.total_bytes, 8);
  for (const K2kRange& range : superframe.ranges) {
    put_be(out, range.ordinal, 8);
    put_digest(out, range.transport_id);
    put_digest(out, range.sha256);
    put_be(out, range.asset_bytes, 8);
    put_be(out, range.start, 8);
    put_be(out, range.end, 8);
  }
  // Covers what has been written so far, from the magic to the last range entry, so it has to be
  // appended last.
  const base::Sha256Digest digest = base::sha256(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

K2kSuperframe decode_superframe_header(base::ByteView bytes) {
  // The length test stands first because the others read fixed positions, and || stops at the
  // first one that holds.
  if (bytes.size() < SUPERFRAME_HEADER_FIXED_BYTES ||
      !std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin()) ||
      get_be(bytes, 4, 2) != SUPERFRAME_FORMAT_VERSION ||
      get_be(bytes, 6, 2) != SUPERFRAME_FORMAT_VARIANT) {
    throw K2kFailure(K2kError::Header);
  }
  // The revision takes bytes 8 to 39 and the sequence 40 to 47, so the count begins at 48. It is
  // bounded before it is used to compute a length or reserve memory, and the exact length match
  // refuses trailing bytes.
  const std::uint64_t count = get_be(bytes, 48, 4);
  if (count == 0 || count > MAX_SUPERFRAME_RANGES ||
      bytes.size() != superframe_header_length(static_cast<std::size_t>(count))) {
    throw K2kFailure(K2kError::Header);
  }
  const std::size_t digest_at = bytes.size() - 32;
  // Checked before the remaining fields are decoded, so damaged bytes are reported as HeaderDigest
  // and not as some odd range error.
  const base::Sha256Digest digest = base::sha256(bytes.first(digest_at));
  if (!std::equal(digest.begin(), digest.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(digest_at))) {
    throw K2kFailure(K2kError::HeaderDigest);
  }
  K2kSuperframe superframe;
  superframe.revision_id = hex_digest(bytes.subspan(8, 32));
  superframe.sequence = get_be(bytes, 40, 8);
  superframe.total_bytes = get_be(bytes, 52, 8);
  superframe.ranges.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    // The fixed part ends at 60, after the eight-byte total at 52. Within an entry the ordinal
    // comes first, the two digests start at 8 and 40, and the three numbers at 72, 80 and 88.
    const std::size_t at = 60 + SUPERFRAME_RANGE_ENTRY_BYTES * i;
    superframe.ranges.push_back(K2kRange{
        .transport_id = hex_digest(bytes.subspan(at + 8, 32)),
        .sha256 = hex_digest(bytes.subspan(at + 40, 32)),
        .ordinal = get_be(bytes, at, 8),
        .asset_bytes = get_be(bytes, at + 72, 8),
        .start = get_be(bytes, at + 80, 8),
        .end = get_be(bytes, at + 88, 8),
    });
  }
  // A matching digest shows that the bytes are intact, not that the values make sense, so the
  // field rules are applied here as well.
  validate_superframe(superframe);
  return superframe;
}

std::string hex_digest(base::ByteView digest32) { return base::hex_encode(digest32); }

}  // namespace vellox_razod_agent::k2k
