/*
 * Pins the superframe header's byte layout, its size limits and the order in which broken rules
 * are reported. Valid frames come from small builders. The encoder's test cases each spoil one
 * field or more of a fresh frame, while the decoder's cases spoil the bytes of a header that was
 * encoded correctly. Two helpers turn the thrown K2kFailure into its error value, so that a table
 * can compare it with the expected one. Changed bytes that should get past the header digest have
 * to be resealed first.
 */
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/sha256.hpp"

namespace vellox_razod_agent::k2k {
namespace {

std::string digit_text(char digit) { return std::string(64, digit); }

// The transport id is the SHA-256 of the ordinal's decimal text, so ranges of different ordinals
// get different ids, while the asset digest is the same for all of them.
K2kRange range_of(std::uint64_t ordinal, std::uint64_t asset_bytes, std::uint64_t start,
                  std::uint64_t end) {
  return K2kRange{.transport_id = base::sha256_hex(base::as_bytes(std::to_string(ordinal))),
                  .sha256 = digit_text('b'),
                  .ordinal = ordinal,
                  .asset_bytes = asset_bytes,
                  .start = start,
                  .end = end};
}

K2kSuperframe one_byte_frame() {
  return K2kSuperframe{.revision_id = digit_text('a'),
                       .sequence = 7,
                       .ranges = {range_of(0, 1, 0, 1)},
                       .total_bytes = 1};
}

// Ordinals go 0, 3, 6 and so on: they ascend with gaps, which the codec accepts. Each range covers
// 1000 to 5000 of its asset, so a frame of 2 ranges totals 8000 bytes.
K2kSuperframe frame_of(std::size_t ranges) {
  K2kSuperframe frame{
      .revision_id = digit_text('c'), .sequence = 0, .ranges = {}, .total_bytes = 0};
  for (std::size_t i = 0; i < ranges; ++i) {
    frame.ranges.push_back(range_of(i * 3, 5000, 1000, 5000));
    frame.total_bytes += 4000;
  }
  return frame;
}

K2kError encode_error(const K2kSuperframe& frame) {
  try {
    encode_superframe_header(frame);
  } catch (const K2kFailure& failure) {
    // The right side is a string_view, so this compares the text and not the pointers.
    EXPECT_EQ(failure.what(), code(failure.code()));
    return failure.code();
  }
  // Reached only when nothing was thrown. The value returned below just completes the function;
  // the recorded failure is what fails the test.
  ADD_FAILURE() << "encoded";
  return K2kError::Header;
}

K2kError decode_error(const base::Bytes& bytes) {
  try {
    decode_superframe_header(bytes);
  } catch (const K2kFailure& failure) {
    return failure.code();
  }
  // This failure must be recorded here, because several decoder cases expect Header and would
  // otherwise match the fallback value.
  ADD_FAILURE() << "decoded";
  return K2kError::Header;
}

// Rewrites the trailing digest so that a changed field reaches the checks after it.
void reseal(base::Bytes& bytes) {
  // The digest is the last 32 bytes and covers all bytes before it, so the buffer must hold at
  // least 32.
  const std::size_t at = bytes.size() - 32;
  const base::Sha256Digest digest = base::sha256(base::ByteView(bytes).first(at));
  std::copy(digest.begin(), digest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST(K2kHeader, OneRangeHasTheFixedLayout) {
  const K2kSuperframe frame = one_byte_frame();
  const base::Bytes bytes = encode_superframe_header(frame);
  // 92 fixed bytes plus one entry of 96. The entry begins at 60, after the magic, versions,
  // revision, sequence, count and total, and the digest begins at 156.
  ASSERT_EQ(bytes.size(), 188u);
  const base::Bytes prefix(bytes.begin(), bytes.begin() + 8);
  EXPECT_EQ(prefix, (base::Bytes{'K', '2', 'S', 'F', 0, 2, 0, 1}));
  EXPECT_EQ(bytes[8], 0xaa);
  EXPECT_EQ(bytes[47], 7);  // sequence, big-endian
  EXPECT_EQ(bytes[51], 1);  // range count
  EXPECT_EQ(bytes[59], 1);  // total bytes
  EXPECT_EQ(bytes[67], 0);  // the entry starts with the ordinal
  EXPECT_EQ(hex_digest(base::ByteView(bytes).subspan(68, 32)), frame.ranges[0].transport_id);
  EXPECT_EQ(bytes[100], 0xbb);  // then the asset's digest
  EXPECT_EQ(bytes[139], 1);     // asset bytes
  EXPECT_EQ(bytes[155], 1);     // end
  EXPECT_EQ(hex_digest(base::ByteView(bytes).subspan(156)),
            base::sha256_hex(base::ByteView(bytes).first(156)));
  EXPECT_EQ(decode_superframe_header(bytes), frame);
}

TEST(K2kHeader, RoundTripsAtTheLimits) {
  K2kSuperframe full = frame_of(256);
  // The sequence has no limit below the full 64 bits, unlike the range count and the total.
  full.sequence = std::numeric_limits<std::uint64_t>::max();
  const base::Bytes bytes = encode_superframe_header(full);
  // 92 + 96 × 256 = 24668.
  EXPECT_EQ(bytes.size(), 24668u);
  EXPECT_EQ(decode_superframe_header(bytes), full);

  K2kSuperframe biggest{.revision_id = digit_text('d'),
                        .sequence = 0,
                        .ranges = {range_of(0, MAX_SUPERFRAME_BYTES, 0, MAX_SUPERFRAME_BYTES)},
                        .total_bytes = MAX_SUPERFRAME_BYTES};
  EXPECT_EQ(decode_superframe_header(encode_superframe_header(biggest)), biggest);
}

TEST(K2kHeader, ValidationReportsTheFirstBrokenRule) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::function<void(K2kSuperframe&)> change;
    K2kError expected;
  };
  // Some cases break two rules at once, and the expected code then shows which is checked first.
  // With start equal to end the lengths no longer add up to the total either, yet InvalidRange is
  // reported.
  const std::vector<Case> cases = {
      {"upper-case revision digit, before any range",
       [](K2kSuperframe& f) {
         f.revision_id[5] = 'A';
         // Clearing the ranges as well shows that the revision's digits are checked before the
         // range count.
         f.ranges.clear();
       },
       K2kError::Digest},
      {"63-digit revision", [](K2kSuperframe& f) { f.revision_id.pop_back(); }, K2kError::Digest},
      {"no range", [](K2kSuperframe& f) { f.ranges.clear(); }, K2kError::InvalidSuperframe},
      {"257 ranges", [](K2kSuperframe& f) { f = frame_of(257); }, K2kError::InvalidSuperframe},
      {"total 0", [](K2kSuperframe& f) { f.total_bytes = 0; }, K2kError::InvalidSuperframe},
      {"total 64 MiB + 1",
       [](K2kSuperframe& f) {
         // Range and total grow together, so the lengths still add up and the size limit alone is
         // broken.
         f.ranges[0] = range_of(0, MAX_SUPERFRAME_BYTES + 1, 0, MAX_SUPERFRAME_BYTES + 1);
         f.total_bytes = MAX_SUPERFRAME_BYTES + 1;
       },
       K2kError::InvalidSuperframe},
      {"lengths not adding up", [](K2kSuperframe& f) { f.total_bytes = 2; },
       K2kError::InvalidSuperframe},
      {"upper-case asset digest", [](K2kSuperframe& f) { f.ranges[0].sha256[0] = 'B'; },
       K2kError::Digest},
      {"short transport id", [](K2kSuperframe& f) { f.ranges[0].transport_id.pop_back(); },
       K2kError::Digest},
      {"empty asset", [](K2kSuperframe& f) { f.ranges[0].asset_bytes = 0; },
       K2kError::InvalidRange},
      {"start equal to end", [](K2kSuperframe& f) { f.ranges[0].start = 1; },
       K2kError::InvalidRange},
      {"end past the asset", [](K2kSuperframe& f) { f.ranges[0].end = 2; }, K2kError::InvalidRange},
      {"equal ordinals",
       [](K2kSuperframe& f) {
         f.ranges.push_back(range_of(0, 1, 0, 1));
         // The total follows the second range, which leaves the repeated ordinal as the broken
         // rule.
         f.total_bytes = 2;
       },
       K2kError::InvalidRange},
      {"lengths past 2^64 - 1",
       [max](K2kSuperframe& f) {
         // The lengths are 2^64 - 1 and 2, whose sum wraps to 1. The total below is that wrapped
         // value, so an addition without an overflow check would find it correct.
         f.ranges = {range_of(1, max, 0, max), range_of(2, max, 0, 2)};
         f.total_bytes = 1;
       },
       K2kError::Overflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K2kSuperframe frame = one_byte_frame();
    c.change(frame);
    EXPECT_EQ(encode_error(frame), c.expected);
  }
}

TEST(K2kHeader, DecoderRefusesDamagedBytes) {
  const base::Bytes good = encode_superframe_header(frame_of(2));
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> change;
    K2kError expected;
  };
  // The Header cases are not resealed, so they also show that magic, versions, count and length
  // are judged before the digest.
  const std::vector<Case> cases = {
      {"one byte appended", [](base::Bytes& b) { b.push_back(0); }, K2kError::Header},
      {"last byte removed", [](base::Bytes& b) { b.pop_back(); }, K2kError::Header},
      {"shorter than the fixed part", [](base::Bytes& b) { b.resize(91); }, K2kError::Header},
      {"wrong magic", [](base::Bytes& b) { b[3] = 'G'; }, K2kError::Header},
      {"format version 1", [](base::Bytes& b) { b[5] = 1; }, K2kError::Header},
      {"variant 2", [](base::Bytes& b) { b[7] = 2; }, K2kError::Header},
      {"count 0", [](base::Bytes& b) { b[51] = 0; }, K2kError::Header},
      {"count 257, length to match",
       [](base::Bytes& b) {
         // Bytes 50 and 51 now read 1 × 256 + 1 = 257. The buffer is resized to fit that count, so
         // the length is not what gives it away.
         b[50] = 1;
         b[51] = 1;
         b.resize(92 + 96 * 257);
       },
       K2kError::Header},
      {"sequence byte changed", [](base::Bytes& b) { b[44] ^= 1; }, K2kError::HeaderDigest},
      {"digest byte changed", [](base::Bytes& b) { b.back() ^= 1; }, K2kError::HeaderDigest},
      {"resealed with start past end",
       [](base::Bytes& b) {
         // Offset 140 is the top byte of the first entry's start, after ordinal (8), transport id
         // (32), digest (32) and asset bytes (8). The start becomes far larger than the end of
         // 5000.
         b[60 + 80] = 0xff;
         reseal(b);
       },
       K2kError::InvalidRange},
      {"resealed with a wrong total",
       [](base::Bytes& b) {
         // Flips the total's lowest bit, 8000 to 8001, while the ranges still add up to 8000.
         b[59] ^= 1;
         reseal(b);
       },
       K2kError::InvalidSuperframe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes bytes = good;
    c.change(bytes);
    EXPECT_EQ(decode_error(bytes), c.expected);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::k2k
