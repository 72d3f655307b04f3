/*
 * Checks decode_payload from outside: what it returns for good payloads and which refusal it gives
 * for bad ones. Payloads come from the library's own compressors over patterned data, then get
 * cut, extended or altered to reach one particular check. Refusals go through expect_refusal,
 * which tells a size or name check, thrown alone, from a library failure, thrown with a nested
 * cause. That difference shows which stage of decoding stopped the payload, so messages and causes
 * are part of what is tested.
 */
#include "vellox/restore/runtime_codecs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/compress.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::runtime_codecs {
namespace {

using base::Bytes;
using base::ByteView;
using errors::IntegrityError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The shifted term changes every 128 bytes, so the data does not simply repeat with the 256-byte
// period of i * 31. Byte 1 is 31; byte 128 is 0x80 ^ 1 = 0x81.
Bytes patterned(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 7));
  return out;
}

Bytes concat(Bytes left, ByteView right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Runs `decode`, which must fail with `message`; with `library_cause` the failure must carry the
// compression library's error as its cause, else none.
void expect_refusal(const std::function<void()>& decode, const std::string& message,
                    bool library_cause = false) {
  try {
    decode();
    ADD_FAILURE() << "decoded, expected: " << message;
  } catch (const IntegrityError& error) {
    EXPECT_EQ(error.what(), message);
    // std::throw_with_nested throws an object derived from both IntegrityError and
    // std::nested_exception, so this cast finds a cause exactly when one was attached. A plain
    // throw gives null.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    if (!library_cause) {
      EXPECT_EQ(nested, nullptr);
      return;
    }
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), base::CompressionError);
  }
}

// Rewrites the LZMA2 dictionary size of an .xz stream's first block (and the header's CRC-32).
Bytes with_xz_dictionary_code(Bytes stream, std::uint8_t code) {
  // The .xz stream header takes 12 bytes, so the first block header starts here. Its first byte
  // stores the header length as length / 4 - 1: a stored 2 means 12 bytes.
  const std::size_t header = 12;
  const std::size_t header_size = (stream.at(header) + 1u) * 4u;
  const std::uint8_t flags = stream.at(header + 1);
  std::size_t at = header + 2;
  auto skip_varint = [&] {
    while (stream.at(at++) & 0x80) {
    }
  };
  // These flags announce the optional compressed and uncompressed sizes, variable-length integers
  // that come before the filter list and must be stepped over to find it.
  if (flags & 0x40) skip_varint();
  if (flags & 0x80) skip_varint();
  // The low two flag bits hold the filter count less one, hence the inclusive bound.
  for (int filter = 0; filter <= (flags & 3); ++filter) {
    const std::uint8_t id = stream.at(at++);
    const std::uint8_t properties = stream.at(at++);
    // 0x21 is the LZMA2 filter, whose one property byte is the dictionary size code.
    if (id == 0x21) stream.at(at) = code;
    at += properties;
  }
  // The checksum covers the block header except its own last four bytes. Without a fresh one,
  // stored low byte first, the decoder would reject the header as corrupt and never weigh the
  // dictionary size.
  const std::uint32_t crc = base::crc32(ByteView(stream).subspan(header, header_size - 4));
  for (int i = 0; i < 4; ++i) {
    stream.at(header + header_size - 4 + i) = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  return stream;
}

// Encodes into the old .lzma container rather than .xz, though the compression method is related.
// The 1024 spare bytes let a single LZMA_FINISH call complete the stream.
Bytes legacy_lzma(ByteView data) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
  Bytes out(data.size() + 1024);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  return out;
}

TEST(DecodePayload, RawKeepsItsBytesAndNeedsTheDeclaredLength) {
  EXPECT_TRUE(decode_payload("raw", Bytes{}, 0).empty());
  Bytes payload = patterned(10);
  // Taken before the move, so that equal pointers afterwards prove the buffer itself changed
  // hands.
  const std::uint8_t* storage = payload.data();
  const Bytes decoded = decode_payload("raw", std::move(payload), 10);
  EXPECT_EQ(decoded.data(), storage);  // handed back, not copied
  EXPECT_EQ(decode_payload("raw", ByteView(decoded), 10), decoded);
  expect_refusal([] { decode_payload("raw", patterned(10), 9); },
                 "decoded chunk has 10 bytes; expected 9");
}

TEST(DecodePayload, ChecksTheSizeBeforeTheCodecName) {
  expect_refusal([] { decode_payload("brotli", Bytes{}, -1); },
                 "chunk declares a negative raw size");
  expect_refusal([] { decode_payload("zlib", base::zlib_compress({}, 6), -1); },
                 "chunk declares a negative raw size");
  // Codec names match exactly, so a change of case or a trailing space makes a name unsupported.
  // The size here is a valid 0, which lets the name check be reached.
  for (const std::string codec : {"ZLIB", "xz", "delta", "", "raw "}) {
    SCOPED_TRACE(codec);
    expect_refusal([&] { decode_payload(codec, Bytes{}, 0); },
                   "archive uses unsupported chunk codec: " + codec);
  }
}

TEST(DecodePayload, CompressedCodecsRoundTrip) {
  for (const std::size_t size : {0u, 1u, 1000u, 300000u}) {
    SCOPED_TRACE(size);
    const Bytes raw = patterned(size);
    const auto expected = static_cast<std::int64_t>(size);
    EXPECT_EQ(decode_payload("zlib", base::zlib_compress(raw, 9), expected), raw);
    EXPECT_EQ(decode_payload("zstd", base::zstd_compress(raw, {.level = 19}), expected), raw);
    // Without a content size in the frame there is no declared size to compare, so the result
    // rests on the bounded decode and the final length check.
    EXPECT_EQ(
        decode_payload("zstd", base::zstd_compress(raw, {.write_content_size = false}), expected),
        raw);
    EXPECT_EQ(decode_payload("lzma", base::xz_compress(raw, 6), expected), raw);
  }
}

TEST(DecodePayload, StreamsThatEndEarlyFailTheLengthCheck) {
  const Bytes raw = patterned(900);
  // Each stream ends properly at 900 bytes, within its limit, so only the final comparison with
  // 1000 can refuse it. The zstd frame omits its content size because a declared 900 would be
  // refused earlier, with another message.
  for (const auto& [codec, payload] : std::vector<std::pair<std::string, Bytes>>{
           {"zlib", base::zlib_compress(raw, 6)},
           {"lzma", base::xz_compress(raw, 6)},
           {"zstd", base::zstd_compress(raw, {.write_content_size = false})},
       }) {
    SCOPED_TRACE(codec);
    expect_refusal([&] { decode_payload(codec, payload, 1000); },
                   "decoded chunk has 900 bytes; expected 1000");
  }
}

TEST(DecodePayload, HostileZlibStreams) {
  const Bytes bomb = base::zlib_compress(Bytes(1 << 20, 0), 9);
  ASSERT_LT(bomb.size(), 2000u);
  // The bounded decoder stops one byte past the declared size.
  EXPECT_EQ(base::zlib_decompress(bomb, 1001).output.size(), 1001u);
  const std::string exceeds = "zlib chunk exceeds its declared raw size";
  expect_refusal([&] { decode_payload("zlib", bomb, 1000); }, exceeds);

  const Bytes raw = patterned(1000);
  const Bytes stream = base::zlib_compress(raw, 6);
  // A cut stream raises no library error; it just never reports its end, and that shares the
  // message used for too much output. The empty payload below takes the same path.
  expect_refusal([&] { decode_payload("zlib", ByteView(stream).first(stream.size() - 5), 1000); },
                 exceeds);
  expect_refusal([&] { decode_payload("zlib", Bytes{}, 0); }, exceeds);
  // Bytes after the end of the stream are not examined.
  EXPECT_EQ(decode_payload("zlib", concat(stream, Bytes{0}), 1000), raw);
  EXPECT_EQ(decode_payload("zlib", concat(stream, stream), 1000), raw);

  Bytes bad_check = stream;
  // The last byte belongs to the Adler-32 checksum, so the data still inflates but the library
  // rejects the stream.
  bad_check.back() ^= 0x01;
  expect_refusal([&] { decode_payload("zlib", bad_check, 1000); }, "cannot decode zlib chunk",
                 true);
  expect_refusal([] { decode_payload("zlib", base::to_bytes("not zlib at all"), 10); },
                 "cannot decode zlib chunk", true);
}

TEST(DecodePayload, HostileXzStreams) {
  const std::string exceeds = "lzma chunk exceeds its declared raw size";
  const Bytes raw = patterned(1000);
  const Bytes stream = base::xz_compress(raw, 6);
  // Unlike zlib, lzma must consume the whole payload, so one extra byte is enough for a refusal.
  expect_refusal([&] { decode_payload("lzma", concat(stream, Bytes{0}), 1000); }, exceeds);
  expect_refusal([&] { decode_payload("lzma", ByteView(stream).first(stream.size() - 1), 1000); },
                 exceeds);
  expect_refusal([&] { decode_payload("lzma", Bytes{}, 0); }, exceeds);
  expect_refusal([] { decode_payload("lzma", base::xz_compress(Bytes(1 << 20, 0), 6), 1000); },
                 exceeds);
  expect_refusal([&] { decode_payload("lzma", legacy_lzma(raw), 1000); },
                 "cannot decode lzma chunk", true);

  // A tiny stream may claim a dictionary of gigabytes, which the decoder would allocate up front.
  // The strongest preset's 64 MiB dictionary (code 28) still decodes; beyond it nothing does.
  EXPECT_EQ(decode_payload("lzma", with_xz_dictionary_code(stream, 28), 1000), raw);
  // These codes stand for 96 MiB, 1 GiB and just under 4 GiB. The library refuses them at its
  // memory limit, hence the nested cause, although the chunk holds only 1000 bytes.
  for (const std::uint8_t code : {29, 36, 40}) {
    SCOPED_TRACE(int{code});
    expect_refusal([&] { decode_payload("lzma", with_xz_dictionary_code(stream, code), 1000); },
                   "cannot decode lzma chunk", true);
  }
}

TEST(DecodePayload, HostileZstdFrames) {
  const Bytes raw = patterned(1000);
  const std::string cannot = "cannot decode zstd chunk";

  // The declared size is compared before anything is decoded: a damaged body does not matter.
  Bytes declared_1001 = base::zstd_compress(patterned(1001));
  declared_1001.back() ^= 0xFF;
  expect_refusal([&] { decode_payload("zstd", declared_1001, 1000); },
                 "zstd chunk declares an unexpected raw size");

  const Bytes undeclared = base::zstd_compress(raw, {.write_content_size = false});
  EXPECT_EQ(decode_payload("zstd", undeclared, 1000), raw);
  // With no declared size, the 1001st byte is caught by the library's output bound of 1000, so the
  // refusal carries a cause.
  expect_refusal(
      [] {
        decode_payload("zstd", base::zstd_compress(patterned(1001), {.write_content_size = false}),
                       1000);
      },
      cannot, true);

  const Bytes frame = base::zstd_compress(raw);
  // The first frame declares the right 1000 bytes and passes the size comparison; it is the frame
  // decode that refuses whatever follows it.
  expect_refusal([&] { decode_payload("zstd", concat(frame, frame), 1000); }, cannot, true);
  expect_refusal([&] { decode_payload("zstd", concat(frame, Bytes{0}), 1000); }, cannot, true);
  expect_refusal([&] { decode_payload("zstd", Bytes{}, 1000); }, cannot, true);
  // Three bytes are shorter than the four-byte frame magic, so no header can be read. The next
  // case keeps the header and loses only the tail.
  expect_refusal([&] { decode_payload("zstd", ByteView(frame).first(3), 1000); }, cannot, true);
  expect_refusal([&] { decode_payload("zstd", ByteView(frame).first(frame.size() - 2), 1000); },
                 cannot, true);
}

}  // namespace
}  // namespace vellox::runtime_codecs
