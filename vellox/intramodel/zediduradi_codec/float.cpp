// Float fields: the exponent of every element as one symbol, sign and mantissa as residual bytes.
#include <stdexcept>
#include <string>

#include "codec_kernels/fields.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;

// Builds the value from the lowest byte up, so the result does not depend on the host's byte
// order: the bytes 80 3F give 0x3F80. The caller guarantees width readable bytes at p, and width
// may not exceed 4, the size of the result.
std::uint32_t load_word(const std::uint8_t* p, std::size_t width) {
  std::uint32_t w = 0;
  for (std::size_t b = 0; b < width; ++b) w |= static_cast<std::uint32_t>(p[b]) << (8 * b);
  return w;
}

// A ragged size on the way in is a caller's mistake and raises invalid_argument, while join_impl
// reports bad stored data as FormatError. An empty field passes.
void require_words(ByteView raw, std::size_t width) {
  if (raw.size() % width != 0) {
    throw std::invalid_argument("float field split requires complete " + std::to_string(width) +
                                "-byte words");
  }
}

// The exponent count fixes the element count n. The kernels receive bare pointers without lengths,
// so each branch compares the residual size with n before it calls one.
template <typename S>
Bytes join_impl(std::span<const S> exponent, ByteView residual, std::string_view dtype) {
  const std::size_t n = exponent.size();
  if (dtype == "BF16") {
    if (residual.size() != n) throw FormatError("BF16 residual has the wrong symbol count");
    Bytes out(2 * n);
    codec_kernels::join_bf16(exponent, residual.data(), out.data());
    return out;
  }
  if (dtype == "F16") {
    // Eleven bits per element, rounded up to whole bytes: three elements take 33 bits and so 5
    // bytes.
    if (residual.size() != (static_cast<std::uint64_t>(n) * 11 + 7) / 8) {
      throw FormatError("zediduradi packed-code stream has the wrong size");
    }
    Bytes out(2 * n);
    // An exponent beyond five bits is joined as it is: the record's digest judges the result.
    codec_kernels::join_f16(exponent, residual.data(), out.data());
    return out;
  }
  if (dtype == "F32") {
    // Dividing the size avoids a product 3 * n that could wrap. The remainder test is needed as
    // well, since 31 / 3 is 10 and would pass for ten elements.
    if (residual.size() / 3 != n || residual.size() % 3 != 0) {
      throw FormatError("F32 residual has the wrong byte count");
    }
    Bytes out(4 * n);
    codec_kernels::join_f32(exponent, residual.data(), out.data());
    return out;
  }
  throw FormatError("unsupported field-join dtype: " + std::string(dtype));
}

}  // namespace

FloatFields split_float_fields(ByteView raw, std::string_view dtype) {
  FloatFields out;
  if (dtype == "BF16") {
    require_words(raw, 2);
    const std::size_t n = raw.size() / 2;
    out.exponent.resize(n);
    out.residual.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t w = load_word(raw.data() + 2 * i, 2);
      out.exponent[i] = static_cast<std::uint8_t>((w >> 7) & 255u);
      // The sign moves from bit 15 to bit 7, just above the seven mantissa bits: 0xBF80 gives
      // exponent 127 and residual 0x80.
      out.residual[i] = static_cast<std::uint8_t>((w & 127u) | ((w >> 8) & 128u));
    }
    out.exponent_alphabet = 256;
    out.residual_bits = 8;
  } else if (dtype == "F16") {
    require_words(raw, 2);
    const std::size_t n = raw.size() / 2;
    out.exponent.resize(n);
    std::vector<std::uint32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t w = load_word(raw.data() + 2 * i, 2);
      out.exponent[i] = static_cast<std::uint8_t>((w >> 10) & 31u);
      // The sign moves from bit 15 to bit 10, above the ten mantissa bits: 0xFC00 gives exponent
      // 31 and code 1024. The 11-bit codes then go through pack_codes, as they do not fill whole
      // bytes.
      codes[i] = (w & 1023u) | ((w >> 5) & 1024u);
    }
    out.residual = detail::pack_codes(codes, 11);
    out.exponent_alphabet = 32;
    out.residual_bits = 11;
  } else if (dtype == "F32") {
    require_words(raw, 4);
    const std::size_t n = raw.size() / 4;
    out.exponent.resize(n);
    out.residual.resize(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t w = load_word(raw.data() + 4 * i, 4);
      out.exponent[i] = static_cast<std::uint8_t>((w >> 23) & 255u);
      // The sign moves from bit 31 to bit 23, which fills three bytes exactly: 0xBF800001 gives
      // exponent 127 and the residual bytes 01 00 80, lowest first.
      const std::uint32_t r = (w & 0x7FFFFFu) | ((w >> 8) & 0x800000u);
      for (int b = 0; b < 3; ++b) out.residual[3 * i + b] = static_cast<std::uint8_t>(r >> (8 * b));
    }
    out.exponent_alphabet = 256;
    out.residual_bits = 24;
  } else {
    throw std::invalid_argument("unsupported field-split dtype: " + std::string(dtype));
  }
  return out;
}

Bytes join_float_fields(AnySymbols exponent, ByteView residual, std::string_view dtype) {
  return exponent.visit([&](auto view) { return join_impl(view, residual, dtype); });
}

}  // namespace vellox::zediduradi_codec
