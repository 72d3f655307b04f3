// GGML quant blocks split into one code symbol per weight and the blocks' scale bytes, and the
// anchor transforms of the code and scale streams.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "codec_kernels/anchors.hpp"
#include "codec_kernels/quant.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;

// Every symbol array of a join is read as unsigned bytes: byte input is used in place, wider
// input is narrowed once, so the joins themselves work on bytes only.
class Narrowed {
 public:
  // For byte input the view points into the caller's memory, which must outlive this object. Wider
  // symbols keep their low eight bits, so 300 would become 44.
  explicit Narrowed(AnySymbols symbols) {
    symbols.visit([this](auto view) {
      // Decided at compile time for each element type visit() hands over, so the byte case
      // allocates nothing.
      if constexpr (std::is_same_v<typename decltype(view)::element_type, const std::uint8_t>) {
        view_ = view;
      } else {
        owned_.resize(view.size());
        for (std::size_t i = 0; i < view.size(); ++i)
          owned_[i] = static_cast<std::uint8_t>(view[i]);
        view_ = owned_;
      }
    });
  }
  // A copied view_ would still point into the owned_ of the object it came from.
  Narrowed(const Narrowed&) = delete;
  Narrowed& operator=(const Narrowed&) = delete;

  const std::uint8_t* data() const noexcept { return view_.data(); }
  std::size_t size() const noexcept { return view_.size(); }
  std::uint8_t operator[](std::size_t i) const noexcept { return view_[i]; }
  auto begin() const noexcept { return view_.begin(); }
  auto end() const noexcept { return view_.end(); }

 private:
  Bytes owned_;
  std::span<const std::uint8_t> view_;
};

// a * b for sizes from stored data; nullopt when it overflows.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (base::mul_overflows(a, b, out)) return std::nullopt;
  return out;
}

// Tells whether size is exactly blocks * per_block. A product that overflows is a mismatch: 2^59
// blocks of 32 would wrap to 0 and appear to fit an empty stream.
bool has_count(std::size_t size, std::uint64_t blocks, std::uint64_t per_block) {
  const auto expected = product(blocks, per_block);
  return expected && *expected == size;
}

// Unpacks one serialized block at b into 32 or 256 symbols at s, one byte per weight. The last
// branch takes any other dtype as Q6_K, so callers must have looked the dtype up first.
void split_block(const std::uint8_t* b, std::string_view dtype, std::uint8_t* s) {
  if (dtype == "Q8_0") {
    // Skips the two scale bytes. The codes are signed, but are carried as raw bytes, so -127
    // appears as 129.
    for (int j = 0; j < 32; ++j) s[j] = b[2 + j];
  } else if (dtype == "Q5_0" || dtype == "Q5_1") {
    // The 32 high bits lie right behind the scale bytes, of which Q5_0 has 2 and Q5_1 has 4. The
    // low nibbles follow four bytes later.
    const std::size_t plane = dtype == "Q5_0" ? 2 : 4;
    const std::uint8_t* low = b + plane + 4;
    for (int j = 0; j < 32; ++j) {
      // Low nibbles hold codes 0-15 and high nibbles 16-31. For j = 17 the low part is low[1] >> 4
      // and the fifth bit is bit 1 of byte plane + 2; a low[1] of 0xA3 with that bit set gives 10
      // + 16 = 26.
      const int l = j < 16 ? (low[j] & 15) : (low[j - 16] >> 4);
      const int h = (b[plane + j / 8] >> (j % 8)) & 1;
      s[j] = static_cast<std::uint8_t>(l | (h << 4));
    }
  } else if (dtype == "Q4_K") {
    for (int c = 0; c < 4; ++c) {
      for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
          // Every 32 bytes hold 64 codes, first the 32 low nibbles and then the 32 high ones. With
          // c = 1, h = 1 and l = 5, symbol 101 is the high nibble of byte 53.
          s[64 * c + 32 * h + l] = static_cast<std::uint8_t>((b[16 + 32 * c + l] >> (4 * h)) & 15);
        }
      }
    }
  } else if (dtype == "Q5_K") {
    for (int k = 0; k < 8; ++k) {
      for (int l = 0; l < 32; ++l) {
        // Bytes 48-175 hold the low nibbles and bytes 16-47 the fifth bits, one bit per group k.
        // For k = 5, symbol 160 + l takes the high nibble of byte 112 + l and bit 5 of byte 16 +
        // l.
        const int low = (b[48 + 32 * (k / 2) + l] >> (4 * (k % 2))) & 15;
        const int high = (b[16 + l] >> k) & 1;
        s[32 * k + l] = static_cast<std::uint8_t>(low | (high << 4));
      }
    }
  } else {  // Q6_K
    for (int n = 0; n < 2; ++n) {
      for (int m = 0; m < 4; ++m) {
        for (int l = 0; l < 32; ++l) {
          // Each half n has 64 bytes of low nibbles and 32 bytes of bit pairs. m % 2 picks the
          // row, m / 2 the nibble and 2 * m the pair. For n = 1, m = 3 and l = 0, symbol 224 takes
          // the high nibble of byte 96 and the top two bits of byte 160.
          const int low = (b[64 * n + 32 * (m % 2) + l] >> (4 * (m / 2))) & 15;
          const int high = (b[128 + 32 * n + l] >> (2 * m)) & 3;
          s[128 * n + 32 * m + l] = static_cast<std::uint8_t>(low | (high << 4));
        }
      }
    }
  }
}

// Returns count when the value is absent. Callers compare with that, and the K group split even
// stores it as a marker.
std::size_t first_index(const std::uint8_t* values, std::size_t count, std::uint8_t wanted) {
  for (std::size_t i = 0; i < count; ++i) {
    if (values[i] == wanted) return i;
  }
  return count;
}

}  // namespace

// A row gives block bytes, the side and width of the auxiliary bytes, bits per code and codes per
// block. The numbers must agree: for Q5_0, 2 + 32 * 5 / 8 = 22, and for Q6_K, 18 + 256 * 6 / 8 =
// 210.
const std::map<std::string, GgmlQuantLayout, std::less<>>& GGML_QUANT_LAYOUTS() {
  static const std::map<std::string, GgmlQuantLayout, std::less<>> layouts = {
      {"Q5_0", {22, "prefix", 2, 5, 32}},    {"Q5_1", {24, "prefix", 4, 5, 32}},
      {"Q8_0", {34, "prefix", 2, 8, 32}},    {"Q4_K", {144, "prefix", 16, 4, 256}},
      {"Q5_K", {176, "prefix", 16, 5, 256}}, {"Q6_K", {210, "suffix", 18, 6, 256}},
  };
  return layouts;
}

// The pointer leads into the static table and stays valid. A null result means the dtype has no
// quant layout; the comparator lets a string_view be looked up without building a string.
const GgmlQuantLayout* ggml_quant_layout(std::string_view dtype) {
  const auto& layouts = GGML_QUANT_LAYOUTS();
  const auto found = layouts.find(dtype);
  return found == layouts.end() ? nullptr : &found->second;
}

// Separates codes from scale bytes so that each stream can be coded by itself. Two Q8_0 blocks, 68
// bytes, become 64 symbols and 4 auxiliary bytes. join_ggml_quant_blocks is the way back.
GgmlQuantSplit split_ggml_quant_blocks(ByteView raw, std::string_view dtype) {
  const GgmlQuantLayout* found = ggml_quant_layout(dtype);
  if (found == nullptr) {
    throw std::invalid_argument("unsupported GGML quant layout: " + std::string(dtype));
  }
  const GgmlQuantLayout& layout = *found;
  // A partial block cannot be split, and an empty input is refused as well, so blocks is at least
  // 1 below.
  if (raw.empty() || raw.size() % layout.block_bytes != 0) {
    throw std::invalid_argument("GGML quant transform requires complete serialized blocks");
  }
  GgmlQuantSplit out;
  out.blocks = raw.size() / layout.block_bytes;
  out.bits = layout.code_bits;
  out.symbols.resize(out.blocks * layout.symbols_per_block);
  out.auxiliary.resize(out.blocks * layout.auxiliary_width);
  const bool prefix = layout.auxiliary_side == "prefix";
  for (std::size_t k = 0; k < out.blocks; ++k) {
    const std::uint8_t* block = raw.data() + k * layout.block_bytes;
    // Q6_K keeps its scales behind the codes, so its auxiliary part starts at byte 210 - 18 = 192;
    // the other layouts have it at byte 0.
    const std::uint8_t* aux = prefix ? block : block + layout.block_bytes - layout.auxiliary_width;
    std::copy(aux, aux + layout.auxiliary_width, out.auxiliary.data() + k * layout.auxiliary_width);
    split_block(block, dtype, out.symbols.data() + k * layout.symbols_per_block);
  }
  return out;
}

namespace {

// The block join's checks of the auxiliary bytes and of the block count, for a join that builds
// the blocks in the same pass as their codes.
void check_block_auxiliary(ByteView auxiliary, std::uint64_t blocks, std::size_t width) {
  if (!has_count(auxiliary.size(), blocks, width)) {
    throw FormatError("GGML quant auxiliary stream has the wrong size");
  }
  // Zero blocks with an empty auxiliary stream pass the size test above, so they need this one.
  // The exception type differs from the size error, matching join_ggml_quant_blocks.
  if (blocks == 0) throw std::invalid_argument("GGML quant symbols do not divide into the blocks");
}

}  // namespace

Bytes join_ggml_quant_blocks(AnySymbols symbols, ByteView auxiliary, std::uint64_t blocks,
                             std::string_view dtype) {
  const GgmlQuantLayout* found = ggml_quant_layout(dtype);
  if (found == nullptr) throw FormatError("unsupported GGML quant layout: " + std::string(dtype));
  const GgmlQuantLayout& layout = *found;
  // Ties the block count to the real size of the auxiliary stream. As every layout has at least
  // two such bytes per block, a huge count cannot reach the allocation below.
  if (!has_count(auxiliary.size(), blocks, layout.auxiliary_width)) {
    throw FormatError("GGML quant auxiliary stream has the wrong size");
  }
  // The zero test has to stand first, because the remainder would otherwise divide by zero.
  if (blocks == 0 || symbols.size() % blocks != 0) {
    throw std::invalid_argument("GGML quant symbols do not divide into the blocks");
  }
  const std::size_t row = symbols.size() / blocks;
  const bool q5 = dtype == "Q5_0" || dtype == "Q5_1";
  if (q5 && row != 32) throw FormatError("GGML Q5 symbol stream has the wrong size");
  if (!q5 && dtype != "Q8_0" && row != 256) {
    throw FormatError("GGML " + std::string(dtype) + " symbol stream has the wrong size");
  }
  const std::size_t code_bytes = layout.block_bytes - layout.auxiliary_width;
  // For Q8_0 a code is a whole byte, so the row is compared with the code bytes of the block, 34 -
  // 2 = 32.
  if (dtype == "Q8_0" && row != code_bytes) {
    throw IntegrityError("GGML quant join produced the wrong block shape");
  }
  const Narrowed s(symbols);
  Bytes out(static_cast<std::size_t>(blocks) * layout.block_bytes);
  // The symbols are not masked first: a symbol wider than its code carries into its neighbours,
  // as the stored records have always been rebuilt here.
  codec_kernels::join_quant_blocks(*codec_kernels::quant_block(dtype),
                                   codec_kernels::QuantSymbolBits::carried, s.data(),
                                   auxiliary.data(), static_cast<std::size_t>(blocks), out.data());
  return out;
}

// Takes the largest-magnitude code out of every block and keeps its position and sign instead,
// leaving 31 residual codes. If one block has no such code, the whole split throws.
Q8Anchors split_q8_anchors(AnySymbols symbols, std::uint64_t blocks) {
  if (!has_count(symbols.size(), blocks, 32)) {
    throw std::invalid_argument("Q8_0 anchor transform requires 32 codes per block");
  }
  const Narrowed s(symbols);
  Q8Anchors out;
  out.positions.resize(blocks);
  out.signs.resize(blocks);
  out.residual.reserve(blocks * 31);
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::uint8_t* row = s.data() + 32 * k;
    std::size_t at = 32;
    for (std::size_t j = 0; j < 32; ++j) {
      // 129 is -127 as an unsigned byte. The first match wins: in a row starting 5, 129, 127 the
      // position is 1 and the sign 1, and the 127 stays in the residual.
      if (row[j] == 127 || row[j] == 129) {
        at = j;
        break;
      }
    }
    // 32 lies outside the row, so it still stands here when the search found nothing.
    if (at == 32) {
      throw std::invalid_argument("Q8_0 anchor transform requires a signed 127 in every block");
    }
    out.positions[k] = static_cast<std::uint8_t>(at);
    out.signs[k] = row[at] == 129 ? 1 : 0;
    for (std::size_t j = 0; j < 32; ++j) {
      if (j != at) out.residual.push_back(row[j]);
    }
  }
  return out;
}

namespace {

constexpr const char* Q8_ANCHORS_MALFORMED = "Q8_0 anchor streams have malformed dimensions";

// The stream counts both anchor joins check first: one position and one sign per block and 31
// residual codes.
void check_anchor_counts(AnySymbols positions, AnySymbols signs, AnySymbols residual,
                         std::uint64_t blocks) {
  // Compares the sizes before any stream is narrowed or read. After this, blocks is no larger than
  // a stream that is really in memory.
  if (positions.size() != blocks || signs.size() != blocks ||
      !has_count(residual.size(), blocks, 31)) {
    throw FormatError(Q8_ANCHORS_MALFORMED);
  }
}

}  // namespace

Bytes join_q8_anchors(AnySymbols positions, AnySymbols signs, AnySymbols residual,
                      std::uint64_t blocks) {
  const char* malformed = Q8_ANCHORS_MALFORMED;
  check_anchor_counts(positions, signs, residual, blocks);
  const Narrowed p(positions);
  const Narrowed g(signs);
  const Narrowed r(residual);
  Bytes out(static_cast<std::size_t>(blocks) * 32);
  // The kernel reports bad anchors through its result; the partly built output is then dropped
  // with the exception.
  if (!codec_kernels::join_q8_anchors(p.data(), g.data(), r.data(),
                                      static_cast<std::size_t>(blocks), out.data())) {
    throw FormatError(malformed);
  }
  return out;
}

// Gives the bytes that join_q8_anchors followed by join_ggml_quant_blocks would, but builds the
// finished blocks in one pass without the intermediate code array.
Bytes join_q8_anchor_blocks(AnySymbols positions, AnySymbols signs, AnySymbols residual,
                            ByteView auxiliary, std::uint64_t blocks) {
  // The checks of both calls, in their order.
  const char* malformed = Q8_ANCHORS_MALFORMED;
  check_anchor_counts(positions, signs, residual, blocks);
  const Narrowed p(positions);
  const Narrowed g(signs);
  const Narrowed r(residual);
  // Judged before the auxiliary bytes, so input that is wrong in both ways fails with the same
  // error as the two separate calls.
  if (!codec_kernels::q8_anchors_valid(p.data(), g.data(), static_cast<std::size_t>(blocks))) {
    throw FormatError(malformed);
  }
  check_block_auxiliary(auxiliary, blocks, 2);
  // Two scale bytes and 32 codes for each block.
  Bytes out(static_cast<std::size_t>(blocks) * 34);
  codec_kernels::join_q8_anchor_blocks(p.data(), g.data(), r.data(), auxiliary.data(),
                                       static_cast<std::size_t>(blocks), out.data());
  return out;
}

// Removes the first 0 of each block, and for Q5_1 also the first 31, and records where they stood.
// A block lacking one of them makes the split throw, so every block gives a residual of the same
// length.
AnchorSplit split_q5_anchors(AnySymbols symbols, std::uint64_t blocks, std::string_view dtype) {
  if (!has_count(symbols.size(), blocks, 32)) {
    throw std::invalid_argument("Q5 anchor transform requires 32 codes per block");
  }
  const Narrowed s(symbols);
  std::vector<std::size_t> zeros(blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    zeros[k] = first_index(s.data() + 32 * k, 32, 0);
    if (zeros[k] == 32) {
      throw std::invalid_argument(std::string(dtype) +
                                  " anchor transform requires zero in every block");
    }
  }
  AnchorSplit out;
  if (dtype == "Q5_0") {
    out.anchors = 1;
  } else if (dtype == "Q5_1") {
    out.anchors = 2;
  } else {
    throw std::invalid_argument("unsupported Q5 anchor dtype: " + std::string(dtype));
  }
  // 32 matches no index, so for Q5_0, where tops is never filled, the residual loop drops just the
  // zero.
  std::vector<std::size_t> tops(blocks, 32);
  if (out.anchors == 2) {
    for (std::size_t k = 0; k < blocks; ++k) {
      tops[k] = first_index(s.data() + 32 * k, 32, 31);
      if (tops[k] == 32) {
        throw std::invalid_argument("Q5_1 anchor transform requires 31 in every block");
      }
    }
  }
  out.positions.reserve(blocks * static_cast<std::size_t>(out.anchors));
  out.residual.reserve(blocks * (32 - static_cast<std::size_t>(out.anchors)));
  for (std::size_t k = 0; k < blocks; ++k) {
    // Positions are interleaved by block, the zero before the 31. A Q5_1 block with 0 at index 3
    // and 31 at index 10 gives 3, 10 and 30 residual codes.
    out.positions.push_back(static_cast<std::uint8_t>(zeros[k]));
    if (out.anchors == 2) out.positions.push_back(static_cast<std::uint8_t>(tops[k]));
    for (std::size_t j = 0; j < 32; ++j) {
      if (j != zeros[k] && j != tops[k]) out.residual.push_back(s[32 * k + j]);
    }
  }
  return out;
}

namespace {

constexpr const char* Q5_ANCHORS_MALFORMED = "Q5 anchor streams have malformed dimensions";

// The checks of join_q5_anchors, in their order; returns the anchors per block.
unsigned check_q5_anchors(const Narrowed& positions, AnySymbols residual, std::uint64_t blocks,
                          std::string_view dtype) {
  // An unknown dtype gives 0 anchors. It then fails the count test if there are positions, and the
  // per_block test below if there are none.
  const unsigned per_block = dtype == "Q5_0" ? 1 : dtype == "Q5_1" ? 2 : 0;
  if (!has_count(positions.size(), blocks, per_block)) {
    throw std::invalid_argument("Q5 anchor positions do not fit the blocks");
  }
  // The tests short-circuit in this order, so the kernel sees the positions only once dtype and
  // both sizes are known to fit.
  if (per_block == 0 || !has_count(residual.size(), blocks, 32 - per_block) ||
      !codec_kernels::q5_anchor_positions_valid(positions.data(), static_cast<std::size_t>(blocks),
                                                per_block)) {
    throw FormatError(Q5_ANCHORS_MALFORMED);
  }
  return per_block;
}

}  // namespace

Bytes join_q5_anchors(AnySymbols positions, AnySymbols residual, std::uint64_t blocks,
                      std::string_view dtype) {
  const Narrowed p(positions);
  // The positions are narrowed first because the check reads their values; of the residual it
  // needs the length alone.
  const unsigned per_block = check_q5_anchors(p, residual, blocks, dtype);
  const Narrowed r(residual);
  Bytes out(static_cast<std::size_t>(blocks) * 32);
  codec_kernels::join_q5_anchors(per_block, p.data(), r.data(), static_cast<std::size_t>(blocks),
                                 out.data());
  return out;
}

Bytes join_q5_anchor_blocks(AnySymbols positions, AnySymbols residual, ByteView auxiliary,
                            std::uint64_t blocks, std::string_view dtype) {
  // The checks of both calls, in their order.
  const Narrowed p(positions);
  const unsigned per_block = check_q5_anchors(p, residual, blocks, dtype);
  // The lookup cannot be null here: check_q5_anchors returns only for Q5_0 and Q5_1, and both are
  // in the table.
  const GgmlQuantLayout& layout = *ggml_quant_layout(dtype);
  check_block_auxiliary(auxiliary, blocks, layout.auxiliary_width);
  const Narrowed r(residual);
  Bytes out(static_cast<std::size_t>(blocks) * layout.block_bytes);
  codec_kernels::join_q5_anchor_blocks(per_block, p.data(), r.data(), auxiliary.data(),
                                       static_cast<std::size_t>(blocks), out.data());
  return out;
}

// Works on groups of 32 codes, eight to a block. Unlike the Q5 split it accepts a group without an
// anchor, so the residual length depends on the data.
AnchorSplit split_k_group_anchors(AnySymbols symbols, std::uint64_t blocks,
                                  std::string_view dtype) {
  std::size_t per_group = 0;
  if (dtype == "Q4_K") {
    per_group = 1;
  } else if (dtype == "Q5_K") {
    per_group = 2;
  } else {
    throw std::invalid_argument("unsupported K-quant anchor dtype: " + std::string(dtype));
  }
  if (!has_count(symbols.size(), blocks, 256)) {
    throw std::invalid_argument("K-quant anchor transform requires 256 codes per block");
  }
  const Narrowed s(symbols);
  // Q4_K looks for the 0 only; Q5_K also looks for 31, the largest five-bit code.
  const std::array<std::uint8_t, 2> anchors = {0, 31};
  AnchorSplit out;
  out.anchors = static_cast<int>(per_group);
  out.positions.reserve(blocks * 8 * per_group);
  // An upper bound, reached when no group contains an anchor.
  out.residual.reserve(s.size());
  for (std::size_t g = 0; g < blocks * 8; ++g) {
    const std::uint8_t* group = s.data() + 32 * g;
    std::array<std::size_t, 2> at = {32, 32};
    for (std::size_t a = 0; a < per_group; ++a) {
      // A missing anchor is stored as position 32, and the residual loop then drops nothing for
      // it. A Q5_K group with 0 at index 4 and no 31 gives positions 4 and 32 and 31 residual
      // codes.
      at[a] = first_index(group, 32, anchors[a]);
      out.positions.push_back(static_cast<std::uint8_t>(at[a]));
    }
    for (std::size_t i = 0; i < 32; ++i) {
      if (i != at[0] && i != at[1]) out.residual.push_back(group[i]);
    }
  }
  return out;
}

namespace {

// The checks of join_k_group_anchors, in their order; returns the anchors per group.
unsigned check_k_group_anchors(const Narrowed& positions, AnySymbols residual, std::uint64_t blocks,
                               std::string_view dtype) {
  unsigned per_group = 0;
  if (dtype == "Q4_K") {
    per_group = 1;
  } else if (dtype == "Q5_K") {
    per_group = 2;
  } else {
    throw FormatError("K-quant anchor stream uses an unsupported dtype");
  }
  // Checked separately, since blocks * 8 could overflow before it is multiplied by the anchors per
  // group.
  const auto groups = product(blocks, 8);
  if (!groups || !has_count(positions.size(), *groups, per_group)) {
    throw std::invalid_argument("K-quant anchor positions do not fit the blocks");
  }
  const codec_kernels::KGroupScan scan = codec_kernels::scan_k_group_anchors(
      positions.data(), static_cast<std::size_t>(*groups), per_group);
  if (scan.bad_group < *groups) {
    // Every position is judged against its group before any pair of positions.
    if (std::any_of(positions.begin(), positions.end(), [](std::uint8_t v) { return v > 32; })) {
      throw FormatError("K-quant anchor position exceeds its group");
    }
    // Reached when no position is above 32, so the faulty group is one whose two anchors claim the
    // same place.
    throw FormatError("K-quant extrema occupy the same position");
  }
  // Anchors found and residual codes together must fill all groups. One Q4_K block with anchors in
  // 6 of its 8 groups needs 256 - 6 = 250 residual codes.
  if (residual.size() + scan.anchored != *groups * 32) {
    throw FormatError("K-quant anchor residual has the wrong size");
  }
  return per_group;
}

}  // namespace

Bytes join_k_group_anchors(AnySymbols positions, AnySymbols residual, std::uint64_t blocks,
                           std::string_view dtype) {
  const Narrowed p(positions);
  const unsigned per_group = check_k_group_anchors(p, residual, blocks, dtype);
  const Narrowed r(residual);
  Bytes out(static_cast<std::size_t>(blocks) * 256);
  // The kernel counts groups rather than blocks, hence the factor of 8.
  codec_kernels::join_k_group_anchors(per_group, p.data(), r.data(),
                                      static_cast<std::size_t>(blocks) * 8, out.data());
  return out;
}

Bytes join_k_group_anchor_blocks(AnySymbols positions, AnySymbols residual, ByteView auxiliary,
                                 std::uint64_t blocks, std::string_view dtype) {
  // The checks of both calls, in their order.
  const Narrowed p(positions);
  const unsigned per_group = check_k_group_anchors(p, residual, blocks, dtype);
  // Not null, because the check above has already refused every dtype but Q4_K and Q5_K.
  const GgmlQuantLayout& layout = *ggml_quant_layout(dtype);
  check_block_auxiliary(auxiliary, blocks, layout.auxiliary_width);
  const Narrowed r(residual);
  // Sized for whole serialized blocks, as the kernel puts the auxiliary bytes and the packed codes
  // in place together.
  Bytes out(static_cast<std::size_t>(blocks) * layout.block_bytes);
  codec_kernels::join_k_group_anchor_blocks(per_group, p.data(), r.data(), auxiliary.data(),
                                            static_cast<std::size_t>(blocks), out.data());
  return out;
}

// Splits the scale bytes into plain base bytes, the positions of the maximal scales and the
// remaining scales. A block without its anchor makes the split throw. join_k_scale_anchors puts
// the streams together again.
KScaleAnchors split_k_scale_anchors(ByteView auxiliary, std::uint64_t blocks,
                                    std::string_view dtype) {
  KScaleAnchors out;
  if (dtype == "Q4_K" || dtype == "Q5_K") {
    if (!has_count(auxiliary.size(), blocks, 16)) {
      throw std::invalid_argument("K-quant scale stream does not fit the blocks");
    }
    out.base.reserve(4 * blocks);
    out.positions.reserve(2 * blocks);
    out.residual.reserve(14 * blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::uint8_t* row = auxiliary.data() + 16 * k;
      // Four base bytes come first, then twelve bytes that pack eight scales and eight minimums of
      // six bits each.
      const std::uint8_t* p = row + 4;
      std::array<std::uint8_t, 8> sc{};
      std::array<std::uint8_t, 8> mn{};
      for (int j = 0; j < 4; ++j) {
        sc[j] = p[j] & 63;
        mn[j] = p[j + 4] & 63;
        // Entries 4-7 are spread out: the low four bits sit in p[j + 8] and the top two in the
        // spare bits of p[j]. With p[0] = 0xC5 and p[8] = 0x2F, sc[0] is 5 and sc[4] is 48 + 15 =
        // 63.
        sc[j + 4] = static_cast<std::uint8_t>((p[j + 8] & 15) | ((p[j] >> 6) << 4));
        mn[j + 4] = static_cast<std::uint8_t>((p[j + 8] >> 4) | ((p[j + 4] >> 6) << 4));
      }
      // 63 is the largest six-bit value; a result of 8 means that none of the eight entries has
      // it.
      const std::size_t s_at = first_index(sc.data(), 8, 63);
      const std::size_t m_at = first_index(mn.data(), 8, 63);
      if (s_at == 8 || m_at == 8) {
        throw std::invalid_argument(std::string(dtype) +
                                    " scale transform requires both 63 anchors");
      }
      out.base.insert(out.base.end(), row, row + 4);
      out.positions.push_back(static_cast<std::uint8_t>(s_at));
      out.positions.push_back(static_cast<std::uint8_t>(m_at));
      // The seven remaining scales go before the seven remaining minimums, so a block turns into 4
      // base bytes, 2 positions and 14 residual values.
      for (std::size_t j = 0; j < 8; ++j) {
        if (j != s_at) out.residual.push_back(sc[j]);
      }
      for (std::size_t j = 0; j < 8; ++j) {
        if (j != m_at) out.residual.push_back(mn[j]);
      }
    }
    // The alphabets state the value ranges of the streams: positions are 0-7 and residuals 0-63.
    out.base_width = 4;
    out.position_alphabet = 8;
    out.residual_alphabet = 64;
    return out;
  }
  if (dtype == "Q6_K") {
    if (!has_count(auxiliary.size(), blocks, 18)) {
      throw std::invalid_argument("K-quant scale stream does not fit the blocks");
    }
    out.base.reserve(2 * blocks);
    out.positions.reserve(blocks);
    out.residual.reserve(15 * blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::uint8_t* row = auxiliary.data() + 18 * k;
      // 128 is -128 as a signed byte. The search stops at 16 because the last two bytes of the row
      // are base bytes, not scales.
      const std::size_t at = first_index(row, 16, 128);
      if (at == 16)
        throw std::invalid_argument("Q6_K scale transform requires -128 in every block");
      // The base bytes close the row here, while in the packed layout above they open it.
      out.base.insert(out.base.end(), row + 16, row + 18);
      out.positions.push_back(static_cast<std::uint8_t>(at));
      for (std::size_t j = 0; j < 16; ++j) {
        if (j != at) out.residual.push_back(row[j]);
      }
    }
    // Positions are 0-15, and the scales are whole bytes, so the residual needs all 256 values.
    out.base_width = 2;
    out.position_alphabet = 16;
    out.residual_alphabet = 256;
    return out;
  }
  throw std::invalid_argument("unsupported K-quant scale dtype: " + std::string(dtype));
}

// Rebuilds the auxiliary stream from the three parts. Sizes are tested first, then the kernel
// scans positions and residual values, and the output is allocated once both have passed.
Bytes join_k_scale_anchors(ByteView base, AnySymbols positions, AnySymbols residual,
                           std::uint64_t blocks, std::string_view dtype) {
  if (dtype == "Q4_K" || dtype == "Q5_K") {
    if (!has_count(base.size(), blocks, 4)) {
      throw FormatError("Q4/Q5_K scale base has the wrong size");
    }
    if (!has_count(positions.size(), blocks, 2)) {
      throw std::invalid_argument("K-quant scale positions do not fit the blocks");
    }
    const char* malformed = "Q4/Q5_K scale anchor streams are malformed";
    if (!has_count(residual.size(), blocks, 14)) throw FormatError(malformed);
    const Narrowed p(positions);
    const Narrowed r(residual);
    const auto n = static_cast<std::size_t>(blocks);
    // Scans every block before joining, so a fault in the last block is found before anything is
    // written.
    if (codec_kernels::scan_k_scale_anchors(codec_kernels::KScaleLayout::packed, p.data(), r.data(),
                                            n) != codec_kernels::KScaleFault::none) {
      throw FormatError(malformed);
    }
    // Four base bytes plus sixteen six-bit values packed into twelve bytes.
    Bytes out(16 * n);
    codec_kernels::join_k_scale_anchors(codec_kernels::KScaleLayout::packed, base.data(), p.data(),
                                        r.data(), n, out.data());
    return out;
  }
  if (dtype == "Q6_K") {
    if (!has_count(base.size(), blocks, 2)) throw FormatError("Q6_K scale base has the wrong size");
    const char* malformed = "Q6_K scale anchor streams are malformed";
    if (positions.size() != blocks || !has_count(residual.size(), blocks, 15)) {
      throw FormatError(malformed);
    }
    const Narrowed p(positions);
    const Narrowed r(residual);
    const auto n = static_cast<std::size_t>(blocks);
    if (codec_kernels::scan_k_scale_anchors(codec_kernels::KScaleLayout::q6_k, p.data(), r.data(),
                                            n) != codec_kernels::KScaleFault::none) {
      throw FormatError(malformed);
    }
    // Sixteen scale bytes, the anchor included, followed by the two base bytes.
    Bytes out(18 * n);
    codec_kernels::join_k_scale_anchors(codec_kernels::KScaleLayout::q6_k, base.data(), p.data(),
                                        r.data(), n, out.data());
    return out;
  }
  // The split reports an unsupported dtype as invalid_argument; the join reports it as a format
  // error.
  throw FormatError("K-quant scale stream uses an unsupported dtype");
}

}  // namespace vellox::zediduradi_codec
