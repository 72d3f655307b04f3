// zlib, zstd and xz compression, and decompression whose output is bounded by the caller, so that a
// small hostile stream can never expand into unbounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/bytes.hpp"

namespace base {

// A stream the library refuses: corrupt data, a checksum mismatch, an unreadable header, a format
// the decoder does not accept, a memory limit the stream's parameters exceed, or (zstd) output
// beyond the caller's bound or bytes after the frame. Memory exhaustion is std::bad_alloc instead.
class CompressionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a bounded stream decoder produced from one input buffer.
struct StreamDecode {
  Bytes output;        // at most the caller's bound
  bool ended = false;  // the end of the stream was reached and its check verified
  std::size_t consumed =
      0;  // input bytes read; once ended, the rest of the input follows the stream
};

// zlib format (RFC 1950), window bits 15. `level` 0 to 9, or -1 for the library default.
Bytes zlib_compress(ByteView data, int level);

// A zlib stream (RFC 1950, window bits 15, memory level 8, default strategy) written piece by
// piece: compressed bytes go to `sink` as zlib hands them out, so memory stays bounded whatever the
// length of the input. `finish` ends the stream; nothing may be written after it.
class ZlibStreamCompressor {
 public:
  using Sink = std::function<void(ByteView)>;
  ZlibStreamCompressor(int level, Sink sink);
  ~ZlibStreamCompressor();
  ZlibStreamCompressor(const ZlibStreamCompressor&) = delete;
  ZlibStreamCompressor& operator=(const ZlibStreamCompressor&) = delete;

  void write(ByteView data);
  void finish();

 private:
  void run(ByteView data, bool last);
  struct State;
  std::unique_ptr<State> state_;
};

// Decodes the zlib stream at the start of `input`, producing at most `max_output` bytes. Stops at
// the end of the stream, when `max_output` bytes exist and more would follow, or when the input
// runs out. Throws CompressionError on corrupt data.
StreamDecode zlib_decompress(ByteView input, std::size_t max_output);

// One zlib stream decoded from pieces fed in turn, each step's output bounded by the caller.
class ZlibStreamDecompressor {
 public:
  ZlibStreamDecompressor();
  ~ZlibStreamDecompressor();
  ZlibStreamDecompressor(const ZlibStreamDecompressor&) = delete;
  ZlibStreamDecompressor& operator=(const ZlibStreamDecompressor&) = delete;

  // Decodes from `input` into `output` (replaced), at most `max_output` bytes, and returns the
  // input bytes it consumed: fewer than offered when the bound was reached (offer the rest again)
  // or when the stream ended inside `input` (the rest follows the stream: trailing() is set).
  // With an empty `input` it hands out output still held back by an earlier bound. Throws
  // CompressionError on corrupt data.
  std::size_t decompress(ByteView input, std::size_t max_output, Bytes& output);
  bool ended() const noexcept;
  bool trailing() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A zlib stream (RFC 1950, window bits 15) decoded piece by piece with a bound on each step's
// output, for streams too long to hold. `decode` reads from `input` until it has produced
// `max_output` bytes, the input runs out or the stream ends; `consumed` says how much of `input`
// it read, so the caller hands the rest in again. Input after the end of the stream is consumed
// without being decoded and counted in `trailing_bytes`. Throws CompressionError on corrupt data.
class ZlibStreamDecoder {
 public:
  ZlibStreamDecoder();
  ~ZlibStreamDecoder();
  ZlibStreamDecoder(const ZlibStreamDecoder&) = delete;
  ZlibStreamDecoder& operator=(const ZlibStreamDecoder&) = delete;

  StreamDecode decode(ByteView input, std::size_t max_output);
  bool ended() const noexcept { return ended_; }
  std::uint64_t trailing_bytes() const noexcept { return trailing_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool ended_ = false;
  std::uint64_t trailing_ = 0;
};

struct ZstdCompressOptions {
  int level = 3;
  bool write_content_size = true;  // declare the content size in the frame header
  bool write_checksum = false;
};

// One Zstandard frame (RFC 8878).
Bytes zstd_compress(ByteView data, ZstdCompressOptions options = {});

// The content size declared by the header of the frame at the start of `input`, or nullopt when
// the header does not declare it. Throws CompressionError when no frame header can be read.
std::optional<std::uint64_t> zstd_frame_content_size(ByteView input);

// Decodes `input`, which must be exactly one frame, into at most `max_output` bytes; the buffer
// never exceeds what the frame's blocks can produce. Throws CompressionError for damaged or cut
// short frames, more output than `max_output`, and any byte after the frame.
Bytes zstd_decompress_frame(ByteView input, std::size_t max_output);
// The same, decoding into `spare` when it is at least as long as the output can be (its old bytes
// are overwritten, not cleared first), so that a caller decoding many frames does not pay for a
// fresh, zero-filled buffer each time; a shorter `spare` is dropped.
Bytes zstd_decompress_frame(ByteView input, std::size_t max_output, Bytes&& spare);

// Largest zstd window a stream decoder accepts: 2^26 bytes (64 MiB). A frame asking for more is
// refused before its window is allocated.
inline constexpr int ZSTD_STREAM_WINDOW_LOG_MAX = 26;

// One zstd frame decoded from pieces fed in turn, each step's output bounded by the caller, so
// that neither the frame's declared content size nor its length sizes any buffer.
class ZstdStreamDecompressor {
 public:
  ZstdStreamDecompressor();
  ~ZstdStreamDecompressor();
  ZstdStreamDecompressor(const ZstdStreamDecompressor&) = delete;
  ZstdStreamDecompressor& operator=(const ZstdStreamDecompressor&) = delete;

  // Decodes from `input` into `output` (replaced), at most `max_output` bytes, and returns the
  // input bytes it consumed: fewer than offered when the bound was reached (offer the rest again)
  // or when the frame ended inside `input` (the rest follows the frame: trailing() is set). With
  // an empty `input` it hands out output still held back by an earlier bound. Throws
  // CompressionError on corrupt data and on a window above ZSTD_STREAM_WINDOW_LOG_MAX.
  std::size_t decompress(ByteView input, std::size_t max_output, Bytes& output);
  bool ended() const noexcept;
  bool trailing() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The .xz container with one LZMA2 block, CRC-64 check. `preset` 0 to 9, optionally with the
// extreme flag (1u << 31).
Bytes xz_compress(ByteView data, std::uint32_t preset);

// Memory an xz decoder needs for streams whose dictionary is at most `dictionary_size` bytes,
// with room for the small filters (BCJ, delta) that may precede LZMA2: a limit for
// xz_decompress that admits every such stream.
std::uint64_t xz_memory_limit(std::uint64_t dictionary_size);

// Decodes the single .xz stream at the start of `input` (not concatenated streams, not the legacy
// .lzma format) into at most `max_output` bytes, with the same stopping rules as zlib_decompress.
// A stream whose decoder would need more than `memory_limit` bytes is refused before its
// dictionary is allocated. Throws CompressionError.
StreamDecode xz_decompress(ByteView input, std::size_t max_output, std::uint64_t memory_limit);

}  // namespace base
