// Reversible transforms of tensor bytes into symbol and byte streams, and the entropy streams that
// store the symbols. Every split has a join that is its exact inverse; all functions are pure, keep
// no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace vellox::zediduradi_codec {

using Bytes = base::Bytes;
using ByteView = base::ByteView;
using Symbols = std::vector<std::int32_t>;
using SymbolView = std::span<const std::int32_t>;

// A read-only symbol array of either width: the splits produce bytes, the entropy decoders signed
// 32-bit values, and every join takes both. Which width is held is decided once per call, never per
// element.
class AnySymbols {
 public:
  AnySymbols(std::span<const std::uint8_t> narrow) : narrow_(narrow), is_narrow_(true) {}
  AnySymbols(SymbolView wide) : wide_(wide), is_narrow_(false) {}
  AnySymbols(const Bytes& narrow) : AnySymbols(std::span<const std::uint8_t>(narrow)) {}
  AnySymbols(const Symbols& wide) : AnySymbols(SymbolView(wide)) {}

  std::size_t size() const noexcept { return is_narrow_ ? narrow_.size() : wide_.size(); }
  template <typename F>
  decltype(auto) visit(F&& f) const {
    return is_narrow_ ? f(narrow_) : f(wide_);
  }

 private:
  std::span<const std::uint8_t> narrow_;
  SymbolView wide_;
  bool is_narrow_;
};

// A one-shot zstd compressor at a fixed level: every call returns one complete standard frame,
// every other frame parameter at the library's defaults.
class ZstdCompressor {
 public:
  explicit ZstdCompressor(int level) : level_(level) {}
  int level() const noexcept { return level_; }
  Bytes compress(ByteView data) const;

 private:
  int level_;
};

// A zstd decompression context: one frame in, at most `limit` bytes out. Fails with
// base::CompressionError when the bytes are not one valid frame or hold more than `limit` bytes.
class ZstdDecompressor {
 public:
  Bytes decompress(ByteView frame, std::size_t limit) const;
  // The same into `spare` when it is long enough (see base::zstd_decompress_frame).
  Bytes decompress(ByteView frame, std::size_t limit, Bytes&& spare) const;
};

// Buffers kept between records, so that a record's output or scratch bytes are neither freshly
// faulted in nor, as far as the buffer was used before, zero-filled: take(n) hands out n bytes in
// the kept buffer with the least room that holds them (its old bytes left for the caller to
// overwrite), else a new one. keep() holds at most `count` buffers of at most `bytes` bytes each,
// and at most `total` bytes of room in all, the roomiest when there are more. One thread at a time.
class SpareBytes {
 public:
  SpareBytes(std::size_t count, std::size_t bytes, std::size_t total)
      : count_(count), bytes_(bytes), total_(total) {
    kept_.reserve(count);  // so that keep() never allocates
  }
  Bytes take(std::size_t n);
  void keep(Bytes&& buffer) noexcept;

 private:
  std::size_t count_;
  std::size_t bytes_;
  std::size_t total_;
  std::size_t held_ = 0;  // the kept buffers' room
  std::vector<Bytes> kept_;
};

// ---- byte streams beside a symbol stream ----

struct CodedBytes {
  std::string codec;  // "zstd" or "raw"
  Bytes payload;
};

// The zstd frame of `raw` when it is strictly shorter than `raw`, else `raw` itself.
CodedBytes zstd_or_raw(ByteView raw, const ZstdCompressor& compressor);

// Bytes grouped by their symbol: all bytes of symbol 0 in input order, then symbol 1, ... up to
// `alphabet` - 1; bytes whose symbol is outside that range are left out.
// Throws std::invalid_argument when the counts differ.
Bytes group_bytes_by_symbol(ByteView raw, AnySymbols symbols, std::int64_t alphabet);

// Inverse of group_bytes_by_symbol. Throws FormatError when the counts differ, IntegrityError when
// the groups do not cover the stream exactly.
Bytes ungroup_bytes_by_symbol(ByteView raw, AnySymbols symbols, std::int64_t alphabet);
// ungroup_bytes_by_symbol of the residual bytes of BF16 elements and join_float_fields of the
// result in one pass: the same bytes and the same errors as the two calls in turn.
Bytes join_bf16_grouped(ByteView grouped, std::span<const std::uint8_t> exponent,
                        std::int64_t alphabet);

// ---- sparse codebooks and entropy streams ----

inline constexpr int ENTROPY_PRECISION_BITS = 24;
inline constexpr std::int64_t MAX_ENTROPY_ALPHABET = (std::int64_t{1} << 24) - 2;

// [symbol, count] pairs in strictly ascending symbol order, one per symbol that occurs.
using SparseCodebook = std::vector<std::pair<std::int64_t, std::int64_t>>;

struct CodebookWeights {
  std::vector<float> counts;  // one binary32 weight per symbol of the model
  SparseCodebook sparse;
};

struct EntropyStream {
  Bytes compressed;  // little-endian 32-bit words, no header
  SparseCodebook sparse;
};

// The codebook as stored in a record's details: an array of two-element integer arrays.
base::Json sparse_codebook_json(const SparseCodebook& sparse);

// Counts every symbol. Throws std::invalid_argument for a negative symbol, or a symbol so large
// that no model of it can be built.
CodebookWeights build_sparse_codebook(AnySymbols symbols, std::int64_t alphabet);

// The cumulative frequency table (alphabet + 1 entries, from 0 to 2^24) of a stored codebook.
// Throws FormatError "zediduradi range codebook is malformed" / "... is empty",
// std::invalid_argument when `sparse` is not an array or no table can be built (alphabet outside 2
// to 2^24 - 2).
std::vector<std::uint32_t> categorical_model_from_codebook(const base::Json& sparse,
                                                           std::int64_t alphabet);

// Encode every symbol (each below `alphabet`) with the stream's own counts as the model. Throw
// std::invalid_argument for an empty stream, an alphabet below 2 or a negative symbol.
EntropyStream ans_encode_symbols(AnySymbols symbols, std::int64_t alphabet);
EntropyStream range_encode_symbols(AnySymbols symbols, std::int64_t alphabet);

// Decode exactly `count` symbols. The stream cannot bound `count` (a run of the first symbol costs
// nothing), so callers bound it against the record's size before calling.
Symbols ans_decode_symbols(ByteView compressed, const base::Json& sparse, std::int64_t alphabet,
                           std::int64_t count);
Symbols range_decode_symbols(ByteView compressed, const base::Json& sparse, std::int64_t alphabet,
                             std::int64_t count);
// ANS for a codec name containing "-ans-", else range coding for one containing "-range-", else
// FormatError.
Symbols decode_entropy_stream(std::string_view codec, ByteView compressed, const base::Json& sparse,
                              std::int64_t alphabet, std::int64_t count);
// The same, one byte per symbol, for an alphabet of at most 256 (std::invalid_argument for a larger
// one): the same checks in the same order, and the same symbols as decode_entropy_stream gives.
Bytes decode_entropy_bytes(std::string_view codec, ByteView compressed, const base::Json& sparse,
                           std::int64_t alphabet, std::int64_t count);

// Receives a record's decoded bytes as they become final, for a reader on another thread that
// follows the decode (a digest). The decoder writes into the buffer the mark hands it and tells
// how far it has written; the mark keeps that buffer for its reader whatever the decoder does
// next. The marked bytes are the record's only when the decoder's result is that buffer (take());
// any other result (a stream joined again in two steps) or an error replaces them.
class OutputMark {
 public:
  virtual ~OutputMark() = default;
  // The buffer of `size` bytes the decoder fills from its start; asked for once at most.
  virtual std::uint8_t* buffer(std::size_t size) = 0;
  // Bytes [0, bytes) of the buffer are written. Called on the decoding thread.
  virtual void reached(std::size_t bytes) noexcept = 0;
  // The buffer, as the decoder's result.
  virtual Bytes take() = 0;
};

// Symbols a marked decoder decodes between two marks: a few hundred KiB of output, a multiple of
// eight so that packed 11-bit codes start a run on a byte.
inline constexpr std::size_t MARK_SYMBOLS = 131072;

// decode_entropy_bytes of BF16 exponents and join_bf16_grouped of `grouped` by them: the same
// bytes and the same errors as the two calls in turn. For an ANS stream whose codebook counts the
// groups exactly, the residual bytes are joined in the decoding loop itself, into the buffer of
// `mark` (when given) as it goes.
Bytes decode_bf16_grouped(std::string_view codec, ByteView compressed, const base::Json& sparse,
                          std::int64_t alphabet, std::int64_t count, ByteView grouped,
                          OutputMark* mark = nullptr);

// decode_entropy_bytes of an ANS stream into `out` (count bytes, sized by the caller), calling
// `reached` with the symbols decoded so far every MARK_SYMBOLS and after the last: the same checks
// in the same order and the same symbols. Throws FormatError for a codec that is not ANS.
void decode_ans_bytes_marked(std::string_view codec, ByteView compressed, const base::Json& sparse,
                             std::int64_t alphabet, std::span<std::uint8_t> out,
                             const std::function<void(std::size_t done)>& reached);

// What decoding one stream or record gave: its bytes, or what it threw.
struct DecodeOutcome {
  Bytes bytes;
  std::exception_ptr error;
};

// The arguments of one decode_bf16_grouped call (`sparse` kept alive by the caller).
struct Bf16GroupedStream {
  std::string_view codec;
  ByteView compressed;
  const base::Json* sparse = nullptr;
  std::int64_t alphabet = 0;
  std::int64_t count = 0;
  ByteView grouped;
};
// decode_bf16_grouped of every stream, the ANS ones decoded side by side: outcome i holds what
// decode_bf16_grouped of stream i returns or throws.
// With `outputs`, the joined bytes of the ANS streams are taken from it.
std::vector<DecodeOutcome> decode_bf16_grouped_batch(std::span<const Bf16GroupedStream> streams,
                                                     SpareBytes* outputs = nullptr);

// The arguments of one decode_entropy_bytes call (`sparse` kept alive by the caller).
struct EntropyBytesStream {
  std::string_view codec;
  ByteView compressed;
  const base::Json* sparse = nullptr;
  std::int64_t alphabet = 0;
  std::int64_t count = 0;
};
// decode_entropy_bytes of every stream, the ANS ones decoded side by side: outcome i holds what
// decode_entropy_bytes of stream i returns or throws.
std::vector<DecodeOutcome> decode_entropy_bytes_batch(std::span<const EntropyBytesStream> streams);

// Decoded symbols in the narrowest form their alphabet allows: bytes up to 256 symbols, 32-bit
// values beyond, so that the joins read a quarter of the memory in the common case.
class DecodedSymbols {
 public:
  // decode_entropy_bytes or decode_entropy_stream, with their errors.
  DecodedSymbols(std::string_view codec, ByteView compressed, const base::Json& sparse,
                 std::int64_t alphabet, std::int64_t count);
  // Symbols decoded already, one byte each.
  explicit DecodedSymbols(Bytes narrow);

  operator AnySymbols() const {
    return narrow_ ? AnySymbols(bytes_) : AnySymbols(SymbolView(wide_));
  }
  std::size_t size() const noexcept { return narrow_ ? bytes_.size() : wide_.size(); }
  // The bytes, or null when the symbols are wide.
  const Bytes* narrow() const noexcept { return narrow_ ? &bytes_ : nullptr; }

 private:
  bool narrow_ = true;
  Bytes bytes_;
  Symbols wide_;
};

// ---- code packing and byte layouts ----

namespace detail {
// LSB-first packing of the low `bits` (0 to 32) bits of every value.
Bytes pack_codes(std::span<const std::uint32_t> values, int bits);
// Inverse of pack_codes; FormatError when `raw` is not exactly the packed size of `count` codes.
std::vector<std::uint64_t> unpack_codes(ByteView raw, int bits, std::uint64_t count);
}  // namespace detail

// 2, 4 or 8 for the 16-, 32- and 64-bit dtypes, none for every other name.
std::optional<int> shuffle_element_size(std::string_view dtype);

// Byte k of every element together. std::invalid_argument for incomplete elements.
Bytes byte_shuffle(ByteView raw, std::size_t element_size);
// Inverse; FormatError for incomplete elements.
Bytes byte_unshuffle(ByteView raw, std::size_t element_size);

// All low nibbles, then all high nibbles, one per byte.
Bytes split_nibbles(ByteView raw);
// Inverse; FormatError unless `raw` holds exactly 2 x `original_size` bytes.
Bytes join_nibbles(ByteView raw, std::uint64_t original_size);

// Bit j of every byte together, plane 0 first, packed LSB-first; same length.
Bytes split_bitplanes(ByteView raw);
Bytes join_bitplanes(ByteView raw);

// ---- float fields ----

struct FloatFields {
  Bytes exponent;  // one symbol per element
  Bytes residual;  // sign and mantissa bits
  int exponent_alphabet = 0;
  int residual_bits = 0;
};

// "BF16", "F16" or "F32" elements into exponent symbols and residual bytes. std::invalid_argument
// for another dtype or an input of incomplete words.
FloatFields split_float_fields(ByteView raw, std::string_view dtype);
// Inverse: one element per exponent symbol. FormatError for a residual of the wrong size or another
// dtype.
Bytes join_float_fields(AnySymbols exponent, ByteView residual, std::string_view dtype);

// ---- GGML quant blocks ----

struct GgmlQuantLayout {
  std::size_t block_bytes;
  std::string_view auxiliary_side;  // "prefix" or "suffix"
  std::size_t auxiliary_width;
  int code_bits;
  std::size_t symbols_per_block;
};

// The six quant types whose blocks split into code symbols and auxiliary (scale) bytes.
const std::map<std::string, GgmlQuantLayout, std::less<>>& GGML_QUANT_LAYOUTS();

// The layout of `dtype` in GGML_QUANT_LAYOUTS, or null for any other name.
const GgmlQuantLayout* ggml_quant_layout(std::string_view dtype);

struct GgmlQuantSplit {
  Bytes symbols;    // one complete code per weight, weight order
  Bytes auxiliary;  // the scale bytes of every block
  std::uint64_t blocks = 0;
  int bits = 0;
};

// std::invalid_argument for another type or an input of incomplete (or no) blocks.
GgmlQuantSplit split_ggml_quant_blocks(ByteView raw, std::string_view dtype);
// Inverse. FormatError for another type or streams of the wrong size, IntegrityError for rows that
// do not rebuild whole blocks, std::invalid_argument for a symbol count not a multiple of `blocks`.
Bytes join_ggml_quant_blocks(AnySymbols symbols, ByteView auxiliary, std::uint64_t blocks,
                             std::string_view dtype);

// ---- anchors of quant codes ----

struct Q8Anchors {
  Bytes positions;  // per block: index of its first +127 or -127
  Bytes signs;      // per block: 1 for -127
  Bytes residual;   // the other 31 codes of every block
};
// std::invalid_argument when the count is not 32 per block or a block has no +-127.
Q8Anchors split_q8_anchors(AnySymbols symbols, std::uint64_t blocks);
// FormatError "Q8_0 anchor streams have malformed dimensions".
Bytes join_q8_anchors(AnySymbols positions, AnySymbols signs, AnySymbols residual,
                      std::uint64_t blocks);
// join_ggml_quant_blocks of Q8_0 over join_q8_anchors, in one pass: the same bytes and the same
// errors as the two calls in turn.
Bytes join_q8_anchor_blocks(AnySymbols positions, AnySymbols signs, AnySymbols residual,
                            ByteView auxiliary, std::uint64_t blocks);

struct AnchorSplit {
  Bytes positions;
  Bytes residual;
  int anchors = 0;  // per block (Q5) or per group of 32 (K-quants)
};
// Q5_0: the first 0 of every block; Q5_1: the first 0 and the first 31. std::invalid_argument when
// an anchor is missing or the dtype is another.
AnchorSplit split_q5_anchors(AnySymbols symbols, std::uint64_t blocks, std::string_view dtype);
Bytes join_q5_anchors(AnySymbols positions, AnySymbols residual, std::uint64_t blocks,
                      std::string_view dtype);
// join_ggml_quant_blocks over join_q5_anchors, in one pass: the same bytes and the same errors as
// the two calls in turn for residual codes within the code width, which is all that an anchor
// record's alphabet admits (bits above it are dropped here, not carried).
Bytes join_q5_anchor_blocks(AnySymbols positions, AnySymbols residual, ByteView auxiliary,
                            std::uint64_t blocks, std::string_view dtype);

// Q4_K: the first 0 of every group of 32; Q5_K: the first 0 and the first 31; 32 marks an absent
// anchor.
AnchorSplit split_k_group_anchors(AnySymbols symbols, std::uint64_t blocks, std::string_view dtype);
Bytes join_k_group_anchors(AnySymbols positions, AnySymbols residual, std::uint64_t blocks,
                           std::string_view dtype);
// join_ggml_quant_blocks over join_k_group_anchors, in one pass: the same bytes and the same
// errors as the two calls in turn for residual codes within the code width, which is all that an
// anchor record's alphabet admits (bits above it are dropped here, not carried).
Bytes join_k_group_anchor_blocks(AnySymbols positions, AnySymbols residual, ByteView auxiliary,
                                 std::uint64_t blocks, std::string_view dtype);

// ---- anchors of K-quant scales ----

struct KScaleAnchors {
  Bytes base;  // the half-precision factors of every block
  Bytes positions;
  Bytes residual;
  int base_width = 0;
  int position_alphabet = 0;
  int residual_alphabet = 0;
};
// std::invalid_argument for another dtype, a length that does not fit the blocks, or a block
// without its anchors.
KScaleAnchors split_k_scale_anchors(ByteView auxiliary, std::uint64_t blocks,
                                    std::string_view dtype);
Bytes join_k_scale_anchors(ByteView base, AnySymbols positions, AnySymbols residual,
                           std::uint64_t blocks, std::string_view dtype);

// ---- auxiliary streams ----

// The shortest of "raw", "zstd" and (non-empty streams) "byte-shuffle-zstd"; ties to the name that
// sorts first.
CodedBytes best_byte_codec(ByteView raw, std::size_t element_size,
                           const ZstdCompressor& compressor);

struct CodedAuxiliary {
  std::string codec;
  Bytes payload;
  base::Json details;  // an object; empty unless the codec is the scale anchor one
};
CodedAuxiliary encode_auxiliary_stream(ByteView raw, std::size_t element_size,
                                       const ZstdCompressor& compressor, std::string_view dtype,
                                       std::uint64_t blocks);

// Reverses encode_auxiliary_stream. `codec`, `details`, `dtype` and `blocks` are the record's
// values as stored, null when absent; integers follow the index's rule (true and false are 1 and
// 0).
Bytes decode_auxiliary_stream(ByteView stored, const base::Json& codec, std::uint64_t raw_size,
                              std::uint64_t element_size, const ZstdDecompressor& decompressor,
                              const base::Json& details = {}, const base::Json& dtype = {},
                              const base::Json& blocks = {});

}  // namespace vellox::zediduradi_codec
