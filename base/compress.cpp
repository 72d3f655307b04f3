/*
 * Compresses and decompresses zlib, zstd and xz data, either in one call or piece by piece through
 * classes that hide the library state. The loops share a pattern: offer the remaining input and
 * the free output, call the library, work out from its counters what moved, and stop at the
 * stream's end or when nothing more can move. Decoders returning StreamDecode report a truncated
 * stream or a reached bound through `ended` being false, while corrupt data throws. Library
 * failures surface as CompressionError, std::bad_alloc or, for a bad compression setting,
 * std::invalid_argument.
 */
#include "base/compress.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace base {
namespace {

// Output grows by doubling up to the caller's bound, so memory follows what a stream really
// produces rather than what it claims.
constexpr std::size_t INITIAL_OUTPUT = 64 * 1024;

// Keeps used_ <= buffer_.size() <= bound_. Each turn calls make_room, then tail, then advance with
// the count the library wrote; make_room may reallocate, so a pointer from an earlier tail call
// must not be kept across it.
class BoundedOutput {
 public:
  BoundedOutput(std::size_t bound, std::size_t input_size) : bound_(bound) {
    // Guesses eightfold expansion without overflowing: 1000 input bytes are raised to the 65536
    // minimum, 100000 give 800000, and either is then cut to the bound.
    const std::size_t guess = input_size > SIZE_MAX / 8 ? SIZE_MAX : input_size * 8;
    buffer_.resize(std::min(bound_, std::max(INITIAL_OUTPUT, guess)));
  }

  // Room for the next call, grown when the buffer is full and still below the bound.
  std::size_t make_room() {
    // With a bound of 100000 the buffer goes from 65536 to 100000, not 131072. After that a full
    // buffer yields zero room, which is how the loops learn that the bound is reached.
    if (used_ == buffer_.size() && buffer_.size() < bound_) {
      const std::size_t doubled = buffer_.size() > SIZE_MAX / 2 ? SIZE_MAX : buffer_.size() * 2;
      buffer_.resize(std::min(bound_, std::max(doubled, INITIAL_OUTPUT)));
    }
    return buffer_.size() - used_;
  }
  // Libraries want a valid pointer even for zero room.
  std::uint8_t* tail() { return used_ < buffer_.size() ? buffer_.data() + used_ : &spare_; }
  void advance(std::size_t produced) { used_ += produced; }
  Bytes take() && {
    // Cuts off the zero-filled tail that no library call wrote. The object is spent afterwards,
    // hence the rvalue qualifier.
    buffer_.resize(used_);
    return std::move(buffer_);
  }

 private:
  std::size_t bound_;
  Bytes buffer_;
  std::size_t used_ = 0;
  // Lent only as an address together with zero room, so its value never reaches the output.
  std::uint8_t spare_ = 0;
};

Bytef* zlib_input(const std::uint8_t* data) {
  // zlib's interface is not const-correct; inflate and deflate never write through next_in.
  return const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data));
}

[[noreturn]] void throw_zlib(int code, const z_stream& stream) {
  // Running out of memory stays distinct from bad data, so callers catching CompressionError do
  // not mistake one for the other.
  if (code == Z_MEM_ERROR) throw std::bad_alloc();
  // zlib reports this as a positive code rather than an error, so it gets a text of its own.
  if (code == Z_NEED_DICT) throw CompressionError("zlib: stream needs a preset dictionary");
  throw CompressionError(std::string("zlib: ") + (stream.msg != nullptr
                                                      ? stream.msg
                                                      : "stream error " + std::to_string(code)));
}

const char* lzma_message(lzma_ret code) {
  switch (code) {
    case LZMA_FORMAT_ERROR:
      return "file format not recognized";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_MEMLIMIT_ERROR:
      return "memory usage limit exceeded";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_UNSUPPORTED_CHECK:
      return "unsupported integrity check";
    case LZMA_BUF_ERROR:
      return "compressed data is truncated";
    default:
      return "internal error";
  }
}

[[noreturn]] void throw_lzma(lzma_ret code) {
  if (code == LZMA_MEM_ERROR) throw std::bad_alloc();
  throw CompressionError(std::string("xz: ") + lzma_message(code));
}

[[noreturn]] void throw_zstd(std::size_t code) {
  // zstd returns errors inside its size results; ZSTD_getErrorCode turns such a value back into
  // the enumeration.
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  throw CompressionError(std::string("zstd: ") + ZSTD_getErrorName(code));
}

struct ZlibInflater {
  z_stream stream{};
  ZlibInflater() {
    // Window bits of 15 accept a zlib header with a window of up to 32 KiB; gzip and raw deflate
    // data are refused.
    const int code = inflateInit2(&stream, 15);
    if (code != Z_OK) throw_zlib(code, stream);
  }
  ~ZlibInflater() { inflateEnd(&stream); }
  // zlib's internal state points back at its z_stream, so a copy at another address would not
  // work, and two destructors would free the same state.
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;
};

struct ZlibDeflater {
  z_stream stream{};
  explicit ZlibDeflater(int level) {
    const int code = deflateInit(&stream, level);
    // With a zeroed stream this code points to the level, a caller's mistake, so it is kept apart
    // from failures of the data.
    if (code == Z_STREAM_ERROR) throw std::invalid_argument("zlib: invalid compression level");
    if (code != Z_OK) throw_zlib(code, stream);
  }
  ~ZlibDeflater() { deflateEnd(&stream); }
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;
};

struct LzmaStream {
  // This initial value makes lzma_end valid even when no decoder was set up or its setup failed.
  lzma_stream stream = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&stream); }
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
};

}  // namespace

Bytes zlib_compress(ByteView data, int level) {
  ZlibDeflater deflater(level);
  z_stream& stream = deflater.stream;
  // No bound applies, since compressed data can be larger than its input; the buffer starts at 64
  // KiB and doubles.
  BoundedOutput out(SIZE_MAX, 0);
  std::size_t consumed = 0;
  for (;;) {
    // zlib counts in 32-bit units; larger inputs go in pieces.
    const std::size_t piece = std::min<std::size_t>(data.size() - consumed, UINT_MAX);
    stream.next_in = zlib_input(data.data() + consumed);
    stream.avail_in = static_cast<uInt>(piece);
    const std::size_t room = std::min<std::size_t>(out.make_room(), UINT_MAX);
    stream.next_out = out.tail();
    stream.avail_out = static_cast<uInt>(room);
    // True once the offer reaches the end of the input, and true from then on, because deflate
    // must keep receiving Z_FINISH until it reports Z_STREAM_END. Empty input finishes from the
    // first turn and still yields a valid stream.
    const bool last = consumed + piece == data.size();
    const int code = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    consumed += piece - stream.avail_in;
    out.advance(room - stream.avail_out);
    if (code == Z_STREAM_END) break;
    if (code != Z_OK && code != Z_BUF_ERROR) throw_zlib(code, stream);
  }
  return std::move(out).take();
}

struct ZlibStreamCompressor::State {
  explicit State(int level, Sink out) : deflater(level), sink(std::move(out)), buffer(1 << 16) {}
  ZlibDeflater deflater;
  Sink sink;
  // Reused by each deflate call, so the view handed to the sink holds good only until the sink
  // returns.
  std::vector<std::uint8_t> buffer;
  bool finished = false;
};

ZlibStreamCompressor::ZlibStreamCompressor(int level, Sink sink)
    : state_(std::make_unique<State>(level, std::move(sink))) {}

// Defined here because unique_ptr can delete State only where that type is complete.
ZlibStreamCompressor::~ZlibStreamCompressor() = default;

void ZlibStreamCompressor::write(ByteView data) {
  if (state_->finished) throw std::logic_error("zlib stream already finished");
  if (!data.empty()) run(data, false);
}

void ZlibStreamCompressor::finish() {
  if (state_->finished) throw std::logic_error("zlib stream already finished");
  run({}, true);
  // Set only after run returns: if zlib or the sink throws, the stream is not marked finished.
  state_->finished = true;
}

// Feeds `data` to deflate and passes output to the sink as it appears. A small write may reach the
// sink with nothing, because deflate holds data back until it has enough or is told to finish.
void ZlibStreamCompressor::run(ByteView data, bool last) {
  z_stream& stream = state_->deflater.stream;
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t piece = std::min<std::size_t>(data.size() - consumed, UINT_MAX);
    stream.next_in = zlib_input(data.data() + consumed);
    stream.avail_in = static_cast<uInt>(piece);
    stream.next_out = state_->buffer.data();
    stream.avail_out = static_cast<uInt>(state_->buffer.size());
    const bool final_piece = consumed + piece == data.size();
    const int code = deflate(&stream, last && final_piece ? Z_FINISH : Z_NO_FLUSH);
    consumed += piece - stream.avail_in;
    const std::size_t produced = state_->buffer.size() - stream.avail_out;
    // By now zlib has taken the input, so after an exception from the sink, repeating the write
    // would compress those bytes twice.
    if (produced != 0) state_->sink(ByteView(state_->buffer.data(), produced));
    if (code == Z_STREAM_END) return;
    if (code != Z_OK && code != Z_BUF_ERROR) throw_zlib(code, stream);
    // Without the finish, all input taken and room left over means zlib wants more input.
    if (!last && final_piece && stream.avail_in == 0 && stream.avail_out != 0) return;
  }
}

namespace {

// Inflates `input` into at most `max_output` bytes; stops at the stream's end, when the input
// runs out or when the output reaches its bound. `consumed` counts what the stream took.
StreamDecode inflate_bounded(z_stream& stream, ByteView input, std::size_t max_output) {
  // The stream belongs to the caller and keeps its state, so a later call with the next input
  // continues where this one stopped.
  BoundedOutput out(max_output, input.size());
  StreamDecode result;
  for (;;) {
    const std::size_t piece = std::min<std::size_t>(input.size() - result.consumed, UINT_MAX);
    stream.next_in = zlib_input(input.data() + result.consumed);
    stream.avail_in = static_cast<uInt>(piece);
    // Room may be zero here: when the output is exactly full, one more turn lets inflate read the
    // trailer and report the end. A stream of exactly max_output bytes can thus still end.
    const std::size_t room = std::min<std::size_t>(out.make_room(), UINT_MAX);
    stream.next_out = out.tail();
    stream.avail_out = static_cast<uInt>(room);
    const int code = inflate(&stream, Z_NO_FLUSH);
    const std::size_t read = piece - stream.avail_in;
    const std::size_t produced = room - stream.avail_out;
    result.consumed += read;
    out.advance(produced);
    if (code == Z_STREAM_END) {
      result.ended = true;
      break;
    }
    // Z_BUF_ERROR says only that this call could not advance; the stream remains usable.
    if (code != Z_OK && code != Z_BUF_ERROR) throw_zlib(code, stream);
    // No progress: the input ran out, or the output reached its bound.
    if (read == 0 && produced == 0) break;
  }
  result.output = std::move(out).take();
  return result;
}

}  // namespace

// Bytes after the stream's end are left alone; the caller finds them by comparing `consumed` with
// the input's size.
StreamDecode zlib_decompress(ByteView input, std::size_t max_output) {
  ZlibInflater inflater;
  return inflate_bounded(inflater.stream, input, max_output);
}

struct ZlibStreamDecompressor::State {
  ZlibInflater inflater;
  bool ended = false;
  // Turns true once input is seen beyond the stream's end and is not reset.
  bool trailing = false;
};

ZlibStreamDecompressor::ZlibStreamDecompressor() : state_(std::make_unique<State>()) {}
ZlibStreamDecompressor::~ZlibStreamDecompressor() = default;
bool ZlibStreamDecompressor::ended() const noexcept { return state_->ended; }
bool ZlibStreamDecompressor::trailing() const noexcept { return state_->trailing; }

std::size_t ZlibStreamDecompressor::decompress(ByteView input, std::size_t max_output,
                                               Bytes& output) {
  // Takes the whole bound at once, unlike BoundedOutput, so a caller that passes the same vector
  // again reuses its allocation. Earlier contents are overwritten or cut off.
  output.resize(max_output);
  // After the end no input is taken: the result is 0, and left-over bytes only raise the trailing
  // flag.
  if (state_->ended) {
    output.clear();
    if (!input.empty()) state_->trailing = true;
    return 0;
  }
  z_stream& stream = state_->inflater.stream;
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    const std::size_t piece = std::min<std::size_t>(input.size() - consumed, UINT_MAX);
    const std::size_t room = std::min<std::size_t>(max_output - produced, UINT_MAX);
    // An empty buffer pointer is refused by zlib even with no room asked for.
    std::uint8_t dummy = 0;
    stream.next_in = piece == 0 ? &dummy : zlib_input(input.data() + consumed);
    stream.avail_in = static_cast<uInt>(piece);
    stream.next_out = room == 0 ? &dummy : output.data() + produced;
    stream.avail_out = static_cast<uInt>(room);
    const int code = inflate(&stream, Z_NO_FLUSH);
    const std::size_t read = piece - stream.avail_in;
    const std::size_t made = room - stream.avail_out;
    consumed += read;
    produced += made;
    if (code == Z_STREAM_END) {
      state_->ended = true;
      if (consumed < input.size()) state_->trailing = true;
      break;
    }
    if (code != Z_OK && code != Z_BUF_ERROR) throw_zlib(code, stream);
    if (read == 0 && made == 0) break;
    // With all input taken, another turn is worthwhile only if there is room and the last one
    // produced something, as inflate may hold more. A full output stops at once, so the end of a
    // stream of exactly max_output bytes may show only on the next call.
    if (produced == max_output || consumed == input.size()) {
      if (consumed == input.size() && produced < max_output && made != 0) continue;
      break;
    }
  }
  output.resize(produced);
  return consumed;
}

struct ZlibStreamDecoder::State {
  ZlibInflater inflater;
};

ZlibStreamDecoder::ZlibStreamDecoder() : state_(std::make_unique<State>()) {}
ZlibStreamDecoder::~ZlibStreamDecoder() = default;

StreamDecode ZlibStreamDecoder::decode(ByteView input, std::size_t max_output) {
  // Unlike ZlibStreamDecompressor, this class reports input after the end as consumed, so a caller
  // looping until its input is used up still terminates.
  if (ended_) {
    trailing_ += input.size();
    StreamDecode result;
    result.consumed = input.size();
    result.ended = true;
    return result;
  }
  StreamDecode result = inflate_bounded(state_->inflater.stream, input, max_output);
  if (result.ended) {
    // What follows the stream's end is taken and counted, never decoded.
    ended_ = true;
    // Must come before `consumed` is overwritten: if the stream ends after 90 of 100 bytes,
    // trailing_ grows by 10 and the caller is told 100.
    trailing_ += input.size() - result.consumed;
    result.consumed = input.size();
  }
  return result;
}

Bytes zstd_compress(ByteView data, ZstdCompressOptions options) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  for (const auto& [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, options.level},
        std::pair{ZSTD_c_contentSizeFlag, options.write_content_size ? 1 : 0},
        std::pair{ZSTD_c_checksumFlag, options.write_checksum ? 1 : 0}}) {
    const std::size_t code = ZSTD_CCtx_setParameter(context.get(), parameter, value);
    if (ZSTD_isError(code)) throw_zstd(code);
  }
  // Worst-case size for this input, so the single compress call does not run short of room; the
  // excess is cut off below.
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t size =
      ZSTD_compress2(context.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(size)) throw_zstd(size);
  out.resize(size);
  return out;
}

std::optional<std::uint64_t> zstd_frame_content_size(ByteView input) {
  // The size is the header's claim and is not checked against the blocks. An absent size becomes
  // nullopt, which keeps it distinct from a declared size of zero.
  const unsigned long long size = ZSTD_getFrameContentSize(input.data(), input.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) throw CompressionError("zstd: no readable frame header");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
  return size;
}

Bytes zstd_decompress_frame(ByteView input, std::size_t max_output) {
  return zstd_decompress_frame(input, max_output, Bytes());
}

Bytes zstd_decompress_frame(ByteView input, std::size_t max_output, Bytes&& spare) {
  // Finds the frame's end from its headers without decoding, so a truncated frame or trailing data
  // is refused before any output is allocated.
  const std::size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
  if (ZSTD_isError(frame)) throw_zstd(frame);
  if (frame != input.size()) throw CompressionError("zstd: data follows the frame");
  // Decoding in one pass into a buffer sized by the frame's own blocks: no window is allocated
  // beside the output, whatever window size the header claims.
  const unsigned long long bound = ZSTD_decompressBound(input.data(), input.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR) throw CompressionError("zstd: frame is corrupt");
  // If the blocks allow 300000 bytes and the caller 100000, the capacity is 100000, and a frame
  // that really yields more fails as too small a destination.
  const std::size_t capacity =
      static_cast<std::size_t>(std::min<unsigned long long>(max_output, bound));
  // One context per thread, kept between frames: creating one costs more than decoding a small
  // frame. Every call starts a new frame with the default parameters, so no state carries over.
  thread_local const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                                  ZSTD_freeDCtx);
  if (!context) throw std::bad_alloc();
  // Compares the spare's size, not its capacity, so a reused buffer needs no zero-filling. A spare
  // that is too small stays with the caller; one that was taken is lost if decoding throws.
  Bytes out = spare.size() >= capacity ? std::move(spare) : Bytes(capacity);
  std::uint8_t empty = 0;
  const std::size_t size = ZSTD_decompressDCtx(context.get(), capacity > 0 ? out.data() : &empty,
                                               capacity, input.data(), input.size());
  if (ZSTD_isError(size)) {
    if (ZSTD_getErrorCode(size) == ZSTD_error_dstSize_tooSmall) {
      throw CompressionError("zstd: frame exceeds the output bound");
    }
    throw_zstd(size);
  }
  out.resize(size);
  return out;
}

Bytes xz_compress(ByteView data, std::uint32_t preset) {
  Bytes out(lzma_stream_buffer_bound(data.size()));
  std::size_t size = 0;
  // The null allocator selects malloc and free; `size` is both the start position and, on return,
  // the number of bytes written.
  const lzma_ret code = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, data.data(),
                                                data.size(), out.data(), &size, out.size());
  if (code == LZMA_OPTIONS_ERROR) throw std::invalid_argument("xz: invalid preset");
  if (code != LZMA_OK) throw_lzma(code);
  out.resize(size);
  return out;
}

// Computes a value for xz_decompress's memory_limit: liblzma is asked what an LZMA2 decoder with
// this dictionary needs, and 1 MiB is added for the rest.
std::uint64_t xz_memory_limit(std::uint64_t dictionary_size) {
  lzma_options_lzma options{};
  // This function returns true on failure.
  if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT)) throw CompressionError("xz: no preset");
  // Clamping precedes the narrowing cast: 0 becomes liblzma's minimum, and 5 GiB becomes
  // 4294967295 instead of wrapping to 1 GiB.
  options.dict_size = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(dictionary_size, LZMA_DICT_SIZE_MIN, UINT32_MAX));
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const std::uint64_t usage = lzma_raw_decoder_memusage(filters);
  // liblzma returns this value when it cannot work out the usage, so nothing may be added to it.
  if (usage == UINT64_MAX) return UINT64_MAX;
  constexpr std::uint64_t FILTER_ROOM = 1 << 20;
  return usage > UINT64_MAX - FILTER_ROOM ? UINT64_MAX : usage + FILTER_ROOM;
}

StreamDecode xz_decompress(ByteView input, std::size_t max_output, std::uint64_t memory_limit) {
  LzmaStream decoder;
  lzma_stream& stream = decoder.stream;
  // No LZMA_CONCATENATED: the decoder stops at the end of the first stream.
  const lzma_ret init = lzma_stream_decoder(&stream, std::max<std::uint64_t>(memory_limit, 1), 0);
  if (init != LZMA_OK) throw_lzma(init);
  BoundedOutput out(max_output, input.size());
  StreamDecode result;
  for (;;) {
    // liblzma counts in size_t, so the input needs no splitting as it does for zlib.
    stream.next_in = input.data() + result.consumed;
    stream.avail_in = input.size() - result.consumed;
    const std::size_t room = out.make_room();
    stream.next_out = out.tail();
    stream.avail_out = room;
    const lzma_ret code = lzma_code(&stream, LZMA_RUN);
    const std::size_t read = input.size() - result.consumed - stream.avail_in;
    const std::size_t produced = room - stream.avail_out;
    result.consumed += read;
    out.advance(produced);
    if (code == LZMA_STREAM_END) {
      result.ended = true;
      break;
    }
    if (code == LZMA_BUF_ERROR) break;  // no progress possible: input or output exhausted
    if (code != LZMA_OK) throw_lzma(code);
    // liblzma answers a first call without progress with LZMA_OK and only a second with
    // LZMA_BUF_ERROR, so this test ends the loop one turn sooner.
    if (read == 0 && produced == 0) break;
  }
  result.output = std::move(out).take();
  return result;
}

struct ZstdStreamDecompressor::State {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context{ZSTD_createDCtx(), ZSTD_freeDCtx};
  bool ended = false;
  bool trailing = false;
};

ZstdStreamDecompressor::ZstdStreamDecompressor() : state_(std::make_unique<State>()) {
  if (!state_->context) throw std::bad_alloc();
  // The streaming decoder must keep a window of past output, whose size the frame header sets.
  // This limit, a base-2 logarithm, makes zstd refuse frames that ask for more.
  const std::size_t code = ZSTD_DCtx_setParameter(state_->context.get(), ZSTD_d_windowLogMax,
                                                  ZSTD_STREAM_WINDOW_LOG_MAX);
  if (ZSTD_isError(code)) throw_zstd(code);
}
ZstdStreamDecompressor::~ZstdStreamDecompressor() = default;
bool ZstdStreamDecompressor::ended() const noexcept { return state_->ended; }
bool ZstdStreamDecompressor::trailing() const noexcept { return state_->trailing; }

std::size_t ZstdStreamDecompressor::decompress(ByteView input, std::size_t max_output,
                                               Bytes& output) {
  output.resize(max_output);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  // Once the frame has ended or the output is full the decoder is not called, and unread input
  // stays with the caller, who must offer it again from the returned position.
  while (!state_->ended && out.pos < out.size) {
    const std::size_t code = ZSTD_decompressStream(state_->context.get(), &out, &in);
    if (ZSTD_isError(code)) throw_zstd(code);
    // Zero means the frame is fully decoded and flushed; a positive value is only a hint about the
    // next input size. Whatever follows, even another frame, is left unread and counts as
    // trailing.
    if (code == 0) {
      state_->ended = true;
    } else if (out.pos < out.size && in.pos == in.size) {
      // The decoder flushed all it could: it needs more input.
      break;
    }
  }
  output.resize(out.pos);
  if (state_->ended && in.pos < in.size) state_->trailing = true;
  return in.pos;
}

}  // namespace base
