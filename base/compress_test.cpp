/*
 * Checks the zlib, zstd and xz codecs through round trips, output bounds, and cut, extended or
 * damaged streams. Inputs come from fixed seeds and patterns, so each run sees the same bytes. The
 * tests pin down a difference in contract: the zlib and xz decoders report a reached bound or a
 * short input through the ended flag, while the one-shot zstd decoder throws. Streaming tests
 * gather the pieces in one buffer and compare it with the one-shot result or the source data.
 * Message fragments are matched where the exception type alone would not tell which check fired.
 */
#include "base/compress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/zip.hpp"

namespace base {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on every
// platform. The cast keeps the low 8 bits of each draw.
Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  return out;
}

// Text-like data that compresses well but not trivially.
Bytes patterned_bytes(std::size_t size) {
  // The period of 7 gives the encoders matches, and a shift of 0, 1 or 2 that changes every 4096
  // bytes breaks the repetition. At i = 4096 the index is 4096 % 7 = 1 and the shift is 1, so the
  // byte is 'e' + 1 = 'f'.
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>("vellox "[i % 7] + (i / 4096) % 3);
  return out;
}

// Taking left by value leaves the caller's buffer as it was, so a test can go on using the encoded
// stream after appending to it.
Bytes concat(Bytes left, ByteView right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Rewrites the LZMA2 dictionary size of the first block of an .xz stream (and the block header's
// CRC-32), which is what a decoder allocates before it decodes anything.
Bytes with_xz_dictionary_code(Bytes stream, std::uint8_t code) {
  const std::size_t header = 12;  // stream header
  // The first header byte stores the header's size in units of four bytes, less one: a stored 2
  // means (2 + 1) * 4 = 12 bytes, CRC-32 included.
  const std::size_t header_size = (stream.at(header) + 1u) * 4u;
  const std::uint8_t flags = stream.at(header + 1);
  std::size_t at = header + 2;
  // These numbers hold seven bits to a byte, with the top bit set on all but the last byte, so
  // skipping one means moving past the first byte whose top bit is clear.
  auto skip_varint = [&] {
    while (stream.at(at++) & 0x80) {
    }
  };
  if (flags & 0x40) skip_varint();  // compressed size
  if (flags & 0x80) skip_varint();  // uncompressed size
  // The low two flag bits hold the number of filters less one, so the loop runs one to four times.
  for (int filter = 0; filter <= (flags & 3); ++filter) {
    const std::uint8_t id = stream.at(at++);
    const std::uint8_t properties = stream.at(at++);
    // 0x21 is the id of LZMA2, whose single property byte is the dictionary size code.
    if (id == 0x21) stream.at(at) = code;
    at += properties;
  }
  // The CRC covers the header except its own last four bytes and is stored low byte first. With
  // the old value the decoder would refuse the header for its checksum and never judge the
  // dictionary size.
  const std::uint32_t crc = crc32(ByteView(stream).subspan(header, header_size - 4));
  for (int i = 0; i < 4; ++i)
    stream.at(header + header_size - 4 + i) = static_cast<std::uint8_t>(crc >> (8 * i));
  return stream;
}

TEST(Compress, EveryCodecRoundTrips) {
  const std::vector<Bytes> inputs = {
      {}, to_bytes("a"), patterned_bytes(300000), random_bytes(70000, 1)};
  for (const Bytes& input : inputs) {
    SCOPED_TRACE(input.size());
    // The bound is one byte more than needed, so it cannot be what ends decoding, even for the
    // empty input.
    const StreamDecode zlib = zlib_decompress(zlib_compress(input, 6), input.size() + 1);
    EXPECT_TRUE(zlib.ended);
    EXPECT_EQ(zlib.output, input);

    // Here the bound is exact: output that just fills it is accepted, with or without a declared
    // content size.
    EXPECT_EQ(zstd_decompress_frame(zstd_compress(input), input.size()), input);
    EXPECT_EQ(zstd_decompress_frame(
                  zstd_compress(input, {.write_content_size = false, .write_checksum = true}),
                  input.size()),
              input);

    // Preset 6 uses an 8 MiB dictionary, the size this limit is computed for.
    const StreamDecode xz =
        xz_decompress(xz_compress(input, 6), input.size() + 1, xz_memory_limit(8 << 20));
    EXPECT_TRUE(xz.ended);
    EXPECT_EQ(xz.output, input);
  }
}

TEST(Compress, ZlibStreamCompressorMatchesTheOneShotStream) {
  Bytes data(3 << 20);
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A linear congruential generator that relies on unsigned wraparound. The low bits of such a
    // state repeat quickly, so the byte is taken from bit 16 upwards: the first state is
    // 1103527590, and (1103527590 >> 16) % 7 = 3.
    state = state * 1103515245u + 12345u;
    data[i] = static_cast<std::uint8_t>((state >> 16) % 7 + (i / 4096) % 3);
  }
  // The compressed stream must not depend on how the input is cut. A piece of 777 bytes gives 4048
  // full writes and a last one of 432 bytes, and data.size() gives a single write.
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{777}, data.size()}) {
    Bytes stored;
    std::size_t calls = 0;
    ZlibStreamCompressor compressor(6, [&](ByteView out) {
      stored.insert(stored.end(), out.begin(), out.end());
      ++calls;
    });
    for (std::size_t at = 0; at < data.size(); at += piece) {
      compressor.write(ByteView(data).subspan(at, std::min(piece, data.size() - at)));
    }
    compressor.finish();
    EXPECT_EQ(stored, zlib_compress(data, 6)) << piece;
    EXPECT_GT(calls, 1u);  // handed out as it goes, not at the end in one piece
    EXPECT_THROW(compressor.write(data), std::logic_error);
  }
  Bytes empty;
  ZlibStreamCompressor none(
      6, [&](ByteView out) { empty.insert(empty.end(), out.begin(), out.end()); });
  // An empty write adds nothing, yet finish must still produce a whole stream. It ends with the
  // Adler-32 of no data, which is 1, high byte first.
  none.write({});
  none.finish();
  EXPECT_EQ(empty, (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(Compress, StreamDecodersStopAtTheirBound) {
  // A megabyte of zeros packs into about a kilobyte: the decoders must stop at the bound, not
  // inflate it all.
  const Bytes zeros(1 << 20, 0);
  for (const auto& [name, decoded] :
       {std::pair{"zlib", zlib_decompress(zlib_compress(zeros, 9), 1000)},
        std::pair{"xz", xz_decompress(xz_compress(zeros, 6), 1000, xz_memory_limit(8 << 20))}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decoded.output.size(), 1000u);
    EXPECT_FALSE(decoded.ended);
  }
  // Without a declared size the decoder learns that the output is too long only by decoding, so
  // the message has to name the bound.
  EXPECT_THAT(
      [&] { zstd_decompress_frame(zstd_compress(zeros, {.write_content_size = false}), 1000); },
      ThrowsMessage<CompressionError>(HasSubstr("output bound")));
  // The header now declares 1048576 bytes against a bound of 1000. Just the "zstd" part of the
  // message is fixed, which leaves open whether the header or the decoding gives the frame away.
  EXPECT_THAT([&] { zstd_decompress_frame(zstd_compress(zeros), 1000); },
              ThrowsMessage<CompressionError>(HasSubstr("zstd")));
}

TEST(Compress, StreamDecodersReportTrailingDataAndTruncation) {
  const Bytes input = patterned_bytes(5000);
  const Bytes junk = to_bytes("junk");
  for (const auto& [name, encoded, decode] :
       std::vector<std::tuple<std::string, Bytes, std::function<StreamDecode(ByteView)>>>{
           {"zlib", zlib_compress(input, 6), [](ByteView in) { return zlib_decompress(in, 6000); }},
           {"xz", xz_compress(input, 6),
            [](ByteView in) { return xz_decompress(in, 6000, xz_memory_limit(8 << 20)); }}}) {
    SCOPED_TRACE(name);
    // The bound of 6000 is above the 5000 bytes of input, so decoding stops because the stream
    // ended. The temporary may go after the call, since StreamDecode owns its output.
    const StreamDecode followed = decode(concat(encoded, junk));
    EXPECT_TRUE(followed.ended);
    EXPECT_EQ(followed.consumed, encoded.size());
    EXPECT_EQ(followed.output, input);

    // Three bytes are fewer than either format's trailer, so the payload may come out whole, but
    // the end cannot be verified. That is reported through ended and not thrown.
    const StreamDecode cut = decode(ByteView(encoded).first(encoded.size() - 3));
    EXPECT_FALSE(cut.ended);
    EXPECT_LE(cut.output.size(), input.size());

    const StreamDecode empty = decode({});
    EXPECT_FALSE(empty.ended);
    EXPECT_TRUE(empty.output.empty());
  }
  const Bytes frame = zstd_compress(input);
  EXPECT_THAT([&] { zstd_decompress_frame(concat(frame, junk), 6000); },
              ThrowsMessage<CompressionError>(HasSubstr("follows the frame")));
  // 20000 would hold the output of both frames, so the refusal is due to the second frame and not
  // to the bound.
  EXPECT_THAT([&] { zstd_decompress_frame(concat(frame, frame), 20000); },
              ThrowsMessage<CompressionError>(HasSubstr("follows the frame")));
  EXPECT_THROW(zstd_decompress_frame(ByteView(frame).first(frame.size() - 1), 6000),
               CompressionError);
}

TEST(Compress, CorruptStreamsAreRefused) {
  const Bytes input = patterned_bytes(5000);
  Bytes zlib = zlib_compress(input, 6);
  zlib.back() ^= 1;  // Adler-32 trailer
  EXPECT_THAT([&] { zlib_decompress(zlib, 6000); },
              ThrowsMessage<CompressionError>(HasSubstr("incorrect data check")));

  Bytes xz = xz_compress(input, 6);
  // A flipped byte in the middle may break the decoding itself or only a later check, so the
  // exception type is all that is expected.
  xz[xz.size() / 2] ^= 0x55;
  EXPECT_THROW(xz_decompress(xz, 6000, xz_memory_limit(8 << 20)), CompressionError);
  EXPECT_THAT([&] { xz_decompress(to_bytes("not an xz stream"), 100, xz_memory_limit(1 << 20)); },
              ThrowsMessage<CompressionError>(HasSubstr("format not recognized")));

  Bytes zstd = zstd_compress(input, {.write_checksum = true});
  zstd[zstd.size() - 1] ^= 1;  // content checksum
  EXPECT_THROW(zstd_decompress_frame(zstd, 5000), CompressionError);
}

// A spare buffer is written over, never read: the output is the frame's alone, a spare too short
// is dropped, and the bound on the output holds whatever the spare's size.
TEST(Compress, ZstdDecodesIntoASpareBuffer) {
  const Bytes data = patterned_bytes(100000);
  const Bytes frame = zstd_compress(data);
  Bytes longer(150000, 0xAB);
  // The address is noted before the move, so the test can tell reuse of the spare's storage from a
  // fresh buffer with equal contents. The fill of 0xAB would show up if old bytes leaked into the
  // result.
  const std::uint8_t* const storage = longer.data();
  const Bytes into_longer = zstd_decompress_frame(frame, data.size(), std::move(longer));
  EXPECT_EQ(into_longer, data);
  EXPECT_EQ(into_longer.data(), storage);
  EXPECT_EQ(zstd_decompress_frame(frame, data.size(), Bytes(10, 0xAB)), data);
  // The spare has room for the whole output, but the bound is one byte short and has to win.
  EXPECT_THAT([&] { zstd_decompress_frame(frame, data.size() - 1, Bytes(200000)); },
              ThrowsMessage<CompressionError>(HasSubstr("exceeds the output bound")));
  const Bytes empty_frame = zstd_compress({});
  EXPECT_TRUE(zstd_decompress_frame(empty_frame, 10, Bytes(50, 1)).empty());
}

TEST(Compress, ZlibStreamsInPiecesMatchTheOneShotForm) {
  std::mt19937 random(5);
  Bytes data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(random() % 7);
  Bytes streamed;
  const auto sink = [&](ByteView piece) {
    streamed.insert(streamed.end(), piece.begin(), piece.end());
  };
  ZlibStreamCompressor compressor(1, sink);
  // 300000 bytes in steps of 70001 make four full writes and a last one of 19996 bytes.
  for (std::size_t at = 0; at < data.size(); at += 70001) {
    compressor.write(ByteView(data).subspan(at, std::min<std::size_t>(70001, data.size() - at)));
  }
  compressor.finish();
  EXPECT_EQ(streamed, zlib_compress(data, 1));

  // Decoding in small steps, fed in small pieces, with trailing bytes after the stream.
  Bytes input = streamed;
  input.push_back(0x42);
  ZlibStreamDecompressor decompressor;
  Bytes decoded;
  Bytes step;
  for (std::size_t at = 0; at < input.size();) {
    ByteView pending = ByteView(input).subspan(at, std::min<std::size_t>(1000, input.size() - at));
    at += pending.size();
    // One piece of input can expand to more than 4096 bytes, so it is offered again, less what was
    // used, until nothing is left of it.
    while (!pending.empty()) {
      const std::size_t used = decompressor.decompress(pending, 4096, step);
      EXPECT_LE(step.size(), 4096u);
      decoded.insert(decoded.end(), step.begin(), step.end());
      // The bytes left now follow the stream, so the loop leaves instead of waiting for the piece
      // to be used up.
      if (decompressor.trailing()) break;
      pending = pending.subspan(used);
    }
  }
  // Input that is used up does not mean that all output has been handed out. Empty calls fetch
  // what the bound held back, and the first empty step marks the end.
  for (;;) {
    decompressor.decompress({}, 4096, step);
    if (step.empty()) break;
    decoded.insert(decoded.end(), step.begin(), step.end());
  }
  EXPECT_TRUE(decompressor.ended());
  EXPECT_TRUE(decompressor.trailing());
  EXPECT_EQ(decoded, data);
  EXPECT_THROW(ZlibStreamCompressor(10, sink), std::invalid_argument);
}

TEST(Compress, ZstdStreamsDecodeInBoundedStepsWithinTheirWindow) {
  std::mt19937 random(9);
  Bytes data(600000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(random() % 5);
  for (const bool declared : {true, false}) {
    Bytes input = zstd_compress(data, {.write_content_size = declared, .write_checksum = true});
    input.push_back(0x42);
    ZstdStreamDecompressor decompressor;
    Bytes decoded;
    Bytes step;
    for (std::size_t at = 0; at < input.size() && !decompressor.trailing();) {
      ByteView pending = ByteView(input).subspan(at, std::min<std::size_t>(777, input.size() - at));
      at += pending.size();
      while (!pending.empty() && !decompressor.trailing()) {
        const std::size_t used = decompressor.decompress(pending, 4096, step);
        EXPECT_LE(step.size(), 4096u);
        decoded.insert(decoded.end(), step.begin(), step.end());
        pending = pending.subspan(used);
        // A call that neither reads nor produces would repeat forever. Leaving lets the checks
        // below fail instead of hanging the test.
        if (used == 0 && step.empty()) break;
      }
    }
    for (;;) {
      decompressor.decompress({}, 4096, step);
      if (step.empty()) break;
      decoded.insert(decoded.end(), step.begin(), step.end());
    }
    EXPECT_TRUE(decompressor.ended());
    EXPECT_TRUE(decompressor.trailing());
    EXPECT_EQ(decoded, data);
  }

  // A frame header asking for a 128 MiB window (no content size, one empty raw block) is refused
  // before anything is allocated for it; one asking for 64 MiB decodes.
  for (const auto& [exponent, accepted] :
       {std::pair{std::uint8_t{16}, true}, std::pair{std::uint8_t{17}, false}}) {
    // The exponent sits in the upper five bits of the window byte, and the window is 2^(10 +
    // exponent) bytes: 16 gives 2^26, just the accepted maximum, and 17 gives 2^27.
    const Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, static_cast<std::uint8_t>(exponent << 3),
                         0x01, 0x00, 0x00};
    ZstdStreamDecompressor decompressor;
    Bytes step;
    if (accepted) {
      EXPECT_EQ(decompressor.decompress(frame, 16, step), frame.size());
      EXPECT_TRUE(step.empty());
      EXPECT_TRUE(decompressor.ended());
    } else {
      EXPECT_THROW(decompressor.decompress(frame, 16, step), CompressionError);
    }
  }

  // Damage is a CompressionError, not silent output.
  Bytes damaged = zstd_compress(data, {.write_checksum = true});
  // This byte lies in the four-byte checksum at the end, so all blocks decode and the damage shows
  // only when the frame is finished. The loop therefore has to run to the end to meet the
  // exception.
  damaged[damaged.size() - 2] ^= 0xff;
  ZstdStreamDecompressor decompressor;
  Bytes step;
  EXPECT_THROW(
      {
        ByteView pending = damaged;
        while (!decompressor.ended()) {
          const std::size_t used = decompressor.decompress(pending, 1 << 20, step);
          pending = pending.subspan(used);
          if (used == 0 && step.empty()) break;
        }
      },
      CompressionError);
}

TEST(Compress, ZstdFrameContentSize) {
  EXPECT_EQ(zstd_frame_content_size(zstd_compress(patterned_bytes(1234))), 1234u);
  EXPECT_EQ(
      zstd_frame_content_size(zstd_compress(patterned_bytes(1234), {.write_content_size = false})),
      std::nullopt);
  // A header that cannot be read throws, which keeps it apart from a readable one that declares no
  // size and gives nullopt.
  for (const Bytes& bad : {Bytes{}, Bytes{0x28, 0xb5}, to_bytes("definitely not zstd")}) {
    EXPECT_THROW(zstd_frame_content_size(bad), CompressionError);
  }
}

TEST(Compress, XzDictionaryBeyondTheMemoryLimitIsRefusedBeforeAllocation) {
  const Bytes input = patterned_bytes(3000);
  const Bytes stream = xz_compress(input, 1);
  const std::uint64_t limit = xz_memory_limit(64 << 20);
  // 64 MiB (code 28) is what the strongest preset uses and decodes; 96 MiB and 1 GiB do not.
  const StreamDecode admitted = xz_decompress(with_xz_dictionary_code(stream, 28), 4000, limit);
  EXPECT_TRUE(admitted.ended);
  EXPECT_EQ(admitted.output, input);
  // The same stream fails under a smaller limit, which shows that the limit decides and not the
  // rewritten header.
  EXPECT_THROW(xz_decompress(with_xz_dictionary_code(stream, 28), 4000, xz_memory_limit(32 << 20)),
               CompressionError);
  for (const std::uint8_t code : {29, 36, 40}) {
    // The conversion to int makes the trace print a number, where an 8-bit value would print as a
    // character.
    SCOPED_TRACE(int{code});
    EXPECT_THAT([&] { xz_decompress(with_xz_dictionary_code(stream, code), 4000, limit); },
                ThrowsMessage<CompressionError>(HasSubstr("memory usage limit")));
  }
}

}  // namespace
}  // namespace base
