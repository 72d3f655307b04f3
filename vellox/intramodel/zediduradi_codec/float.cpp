// Float fields: the exponent of every element as one symbol, sign and mantissa as residual bytes.
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;

std::uint32_t load_word(const std::uint8_t* p, std::size_t width) {
  std::uint32_t w = 0;
  for (std::size_t b = 0; b < width; ++b) w |= static_cast<std::uint32_t>(p[b]) << (8 * b);
  return w;
}

// Little-endian loads and stores in one move where the machine is little-endian.
std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, 4);
  } else {
    w = load_word(p, 4);
  }
  return w;
}

void store_le32(std::uint8_t* p, std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 4);
  } else {
    for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(w >> (8 * b));
  }
}

void store_le16(std::uint8_t* p, std::uint16_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 2);
  } else {
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
  }
}

void require_words(ByteView raw, std::size_t width) {
  if (raw.size() % width != 0) {
    throw std::invalid_argument("float field split requires complete " + std::to_string(width) +
                                "-byte words");
  }
}

template <typename S>
Bytes join_impl(std::span<const S> exponent, ByteView residual, std::string_view dtype) {
  const std::size_t n = exponent.size();
  if (dtype == "BF16") {
    if (residual.size() != n) throw FormatError("BF16 residual has the wrong symbol count");
    Bytes out(2 * n);
    const std::uint8_t* r = residual.data();
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t e = static_cast<std::uint16_t>(exponent[i]);
      const std::uint32_t w = (e << 7) | (r[i] & 127u) | ((r[i] & 128u) << 8);
      store_le16(o + 2 * i, static_cast<std::uint16_t>(w));
    }
    return out;
  }
  if (dtype == "F16") {
    if (residual.size() != (static_cast<std::uint64_t>(n) * 11 + 7) / 8) {
      throw FormatError("zediduradi packed-code stream has the wrong size");
    }
    // The 11-bit codes are read straight from the packed bytes: no array of codes in between.
    Bytes out(2 * n);
    std::uint64_t pending = 0;
    int pending_bits = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      while (pending_bits < 11) {
        pending |= static_cast<std::uint64_t>(residual[at++]) << pending_bits;
        pending_bits += 8;
      }
      const auto r = static_cast<std::uint32_t>(pending & 2047u);
      pending >>= 11;
      pending_bits -= 11;
      const std::uint32_t e = static_cast<std::uint16_t>(exponent[i]);
      const std::uint32_t w = (e << 10) | (r & 1023u) | ((r & 1024u) << 5);
      out[2 * i] = static_cast<std::uint8_t>(w);
      out[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
    }
    return out;
  }
  if (dtype == "F32") {
    if (residual.size() / 3 != n || residual.size() % 3 != 0) {
      throw FormatError("F32 residual has the wrong byte count");
    }
    Bytes out(4 * n);
    const std::uint8_t* r = residual.data();
    std::uint8_t* o = out.data();
    // Four bytes are read for each three-byte residual but the last, which has no fourth.
    const std::size_t whole = n > 0 ? n - 1 : 0;
    for (std::size_t i = 0; i < whole; ++i) {
      const std::uint32_t e = static_cast<std::uint32_t>(exponent[i]);
      const std::uint32_t m = load_le32(r + 3 * i);
      store_le32(o + 4 * i, (e << 23) | (m & 0x7FFFFFu) | ((m & 0x800000u) << 8));
    }
    for (std::size_t i = whole; i < n; ++i) {
      const std::uint32_t e = static_cast<std::uint32_t>(exponent[i]);
      const std::uint32_t m = load_word(r + 3 * i, 3);
      store_le32(o + 4 * i, (e << 23) | (m & 0x7FFFFFu) | ((m & 0x800000u) << 8));
    }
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
