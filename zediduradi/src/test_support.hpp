// Test-side writers of the stored forms the tool reads: reference entropy encoders that mirror the
// decoders' arithmetic from the other side, zstd frames, and whole payload files on disk.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "zediduradi/src/decode.hpp"

namespace zediduradi::testing {

// The buffer starts at ZSTD_compressBound, the worst-case size, so a one-shot compress has room
// for incompressible data too; the second resize cuts it to the length actually written.
inline Bytes zstd_frame(const Bytes& data, int level = 3) {
  Bytes out(ZSTD_compressBound(data.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level));
  return out;
}

// The sparse codebook of the symbols that occur.
inline Codebook codebook_of(const Bytes& symbols) {
  // The ordered map gives one pair per distinct symbol in ascending order: symbols 5, 3, 5 become
  // {3,1}, {5,2}. The counts are raw; the encoders take their frequencies from the cdf built out
  // of them.
  std::map<std::uint64_t, std::uint64_t> counts;
  for (const auto s : symbols) ++counts[s];
  return Codebook(counts.begin(), counts.end());
}

// Least significant byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
inline Bytes words_to_bytes(const std::vector<std::uint32_t>& words) {
  Bytes out;
  for (const auto w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

// A stack coder: the whole message lives in the integer x, and words that no longer fit are pushed
// out. Decoding undoes the last step first, so words are consumed from the end of the output.
inline Bytes ans_encode(const Bytes& symbols, const Codebook& book, std::uint64_t alphabet) {
  const auto cdf = categorical_model_from_codebook(book, "codebook", alphabet, true).cdf;
  std::uint64_t x = 0;
  std::vector<std::uint32_t> pushed;
  // Symbols go in backwards so that a decoder popping the state gets them in forward order.
  for (auto it = symbols.rbegin(); it != symbols.rend(); ++it) {
    const std::uint64_t f = cdf[*it + 1] - cdf[*it];
    // For f below 2^24, keeping x under f * 2^40 keeps x / f under 2^40, so the multiplication by
    // 2^24 below cannot overflow 64 bits. One push is enough, since it leaves x under 2^32.
    if (x >= (f << 40)) {
      pushed.push_back(static_cast<std::uint32_t>(x));
      x >>= 32;
    }
    // The low 24 bits of the new state fall in the symbol's cdf interval, which identifies it.
    // With f = 2^22 and cdf = 2^23, x goes from 0 to 8388608, then to 2 * 2^24 + 0 + 2^23 =
    // 41943040.
    x = (x / f) * (std::uint64_t{1} << 24) + (x % f) + cdf[*it];
  }
  // The high word goes last and only if non-zero, so a flushed state never ends in a zero word. A
  // state of zero, as with no symbols, adds nothing.
  if (x != 0) {
    pushed.push_back(static_cast<std::uint32_t>(x));
    if (x >> 32) pushed.push_back(static_cast<std::uint32_t>(x >> 32));
  }
  return words_to_bytes(pushed);
}

// A queue coder: each symbol narrows the interval [lower, lower + range), and settled high words
// are emitted in forward order. At the top of each round range is at least 2^32, so scale is at
// least 256 and a symbol of non-zero frequency keeps a non-empty interval.
inline Bytes range_encode(const Bytes& symbols, const Codebook& book, std::uint64_t alphabet) {
  const auto cdf = categorical_model_from_codebook(book, "codebook", alphabet, false).cdf;
  std::uint64_t lower = 0, range = ~std::uint64_t{0};
  std::vector<std::uint32_t> words;
  for (const auto s : symbols) {
    const std::uint64_t scale = range >> 24;
    const std::uint64_t added = lower + scale * cdf[s];
    // The sum wrapped past 2^64, so one is added to the last word; a word that turns from
    // 0xFFFFFFFF to 0 passes the carry on. Words 7, 0xFFFFFFFF become 8, 0.
    if (added < lower)  // carry into the words already emitted
      for (auto w = words.rbegin(); w != words.rend() && ++*w == 0; ++w) {
      }
    lower = added;
    range = scale * (cdf[s + 1] - cdf[s]);
    // A single shift restores the lower bound on range, because the narrowed range is still at
    // least 256.
    if (range < (std::uint64_t{1} << 32)) {
      words.push_back(static_cast<std::uint32_t>(lower >> 32));
      lower <<= 32;
      range <<= 32;
    }
  }
  // All 64 bits of lower are flushed, so even an empty input yields eight bytes, unlike the ANS
  // coder.
  words.push_back(static_cast<std::uint32_t>(lower >> 32));
  words.push_back(static_cast<std::uint32_t>(lower));
  return words_to_bytes(words);
}

inline Bytes entropy_encode(const std::string& codec, const Bytes& symbols, const Codebook& book,
                            std::uint64_t alphabet) {
  // Any codec name without "-ans-" gets the range coder. The two coders also build their models
  // with a different last flag, so a stream must be decoded with the model of its own kind.
  return codec.find("-ans-") != std::string::npos ? ans_encode(symbols, book, alphabet)
                                                  : range_encode(symbols, book, alphabet);
}

inline std::string codebook_json(const Codebook& book) {
  std::string out = "[";
  for (std::size_t i = 0; i < book.size(); ++i)
    out += (i ? ",[" : "[") + std::to_string(book[i].first) + "," + std::to_string(book[i].second) +
           "]";
  return out + "]";
}

// Filled by position in raw_record and float_record, so the order of the fields matters. The
// strings go into the index unescaped, and details must already be valid JSON.
struct FileRecord {
  std::string codec;
  std::string dtype = "U8";
  std::string details = "{}";  // JSON object text
  Bytes payload;
  Bytes restored;      // the bytes the record stands for
  // A non-empty value is written as given, which lets a test store a digest that does not match.
  std::string sha256;  // empty: digest of `restored`
};

// The index text of a payload file holding `records` back to back.
inline std::string index_json(const std::vector<FileRecord>& records,
                              const std::string& source_sha = "") {
  std::string list;
  // Two independent running sums: offset counts restored bytes, payload_offset stored bytes from
  // the start of the payload area. After a record of 10 restored and 4 stored bytes, the next has
  // offset 10 and payload_offset 4.
  std::uint64_t offset = 0, payload_offset = 0;
  Bytes whole;
  for (const auto& r : records) {
    if (!list.empty()) list += ",";
    const std::string digest = r.sha256.empty() ? base::sha256_hex(r.restored) : r.sha256;
    list += "{\"codec\":\"" + r.codec + "\",\"details\":" + r.details + ",\"dtype\":\"" + r.dtype +
            "\",\"offset\":" + std::to_string(offset) +
            ",\"payload_offset\":" + std::to_string(payload_offset) +
            ",\"payload_size\":" + std::to_string(r.payload.size()) + ",\"sha256\":\"" + digest +
            "\",\"size\":" + std::to_string(r.restored.size()) + ",\"tensor\":null}";
    offset += r.restored.size();
    payload_offset += r.payload.size();
    whole.insert(whole.end(), r.restored.begin(), r.restored.end());
  }
  return "{\"block_size\":3145728,\"format\":\"vellox-intramodel-experiment\",\"records\":[" +
         list + "],\"source\":{\"bytes\":" + std::to_string(whole.size()) +
         ",\"container\":\"gguf\",\"name\":\"model.gguf\",\"sha256\":\"" +
         (source_sha.empty() ? base::sha256_hex(whole) : source_sha) +
         "\"},\"version\":1,\"zstd_level\":3}";
}

// Layout: eight magic bytes, the index length as eight little-endian bytes, the index, then the
// payloads. The first payload thus starts at 16 + index.size(), and the records must come in the
// order the index was built from.
inline Bytes payload_file(const std::string& index, const std::vector<FileRecord>& records) {
  Bytes out = base::to_bytes("VXINTRA1");
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(index.size() >> (8 * i)));
  out.insert(out.end(), index.begin(), index.end());
  for (const auto& r : records) out.insert(out.end(), r.payload.begin(), r.payload.end());
  return out;
}

inline void write_file(const std::filesystem::path& path, const Bytes& data) {
  // The temporary stream is closed at the end of this statement, so the data is handed over before
  // the function returns. An existing file is replaced.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators copy raw bytes without skipping whitespace; a file that cannot be
  // opened gives an empty result.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A record of the bytes as they are; with a reference to an earlier range as "reference-v1".
inline FileRecord raw_record(const Bytes& bytes) { return {"raw", "U8", "{}", bytes, bytes, ""}; }

// Goes through the real index text and parser, so the result carries whatever parse_manifest
// checks or derives. As the only record, it has both offsets at zero.
inline Record parsed_record(const FileRecord& r) {
  return parse_manifest(index_json({r})).records.at(0);
}

// Splits elements into the exponent symbols and the residual stream of their dtype.
struct FloatFields {
  // One exponent byte per element; the residual holds sign and mantissa, in 3 bytes for F32, 1 for
  // BF16 and 11 packed bits otherwise.
  Bytes exponents, residual;
};

inline FloatFields split_floats(const Bytes& data, const std::string& dtype) {
  FloatFields f;
  if (dtype == "F32") {
    // The data length must be a multiple of the element size, as each round reads a whole element.
    for (std::size_t i = 0; i < data.size(); i += 4) {
      std::uint32_t v = 0;
      std::memcpy(&v, &data[i], 4);
      f.exponents.push_back(static_cast<std::uint8_t>((v >> 23) & 0xFF));
      f.residual.push_back(static_cast<std::uint8_t>(v));
      f.residual.push_back(static_cast<std::uint8_t>(v >> 8));
      // The sign takes the bit freed by the exponent: -1.0f, 0xBF800000, gives exponent 127 and
      // residual 00 00 80.
      f.residual.push_back(static_cast<std::uint8_t>(((v >> 16) & 0x7F) | ((v >> 31) << 7)));
    }
  } else if (dtype == "BF16") {
    for (std::size_t i = 0; i < data.size(); i += 2) {
      const unsigned v = data[i] | (data[i + 1] << 8);
      f.exponents.push_back(static_cast<std::uint8_t>((v >> 7) & 0xFF));
      f.residual.push_back(static_cast<std::uint8_t>((v & 0x7F) | ((v >> 15) << 7)));
    }
  } else {
    const std::size_t n = data.size() / 2;
    // Rounded up to whole bytes, with spare bits left zero: 3 elements need 33 bits, so 5 bytes.
    // The zero fill matters because bits are only ever OR-ed in.
    f.residual.assign((11 * n + 7) / 8, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned v = data[2 * i] | (data[2 * i + 1] << 8);
      f.exponents.push_back(static_cast<std::uint8_t>((v >> 10) & 0x1F));
      const unsigned code = (v & 0x3FF) | ((v >> 15) << 10);
      // Codes are packed lowest bit first and may straddle bytes: the sign of element 1 is bit 11
      // + 10 = 21, which is bit 5 of byte 2.
      for (unsigned b = 0; b < 11; ++b)
        if ((code >> b) & 1)
          f.residual[(11 * i + b) / 8] |= static_cast<std::uint8_t>(1 << ((11 * i + b) % 8));
    }
  }
  return f;
}

inline std::string float_details(const std::string& dtype, std::uint64_t elements,
                                 std::uint64_t exponent_bytes, const Codebook& book,
                                 const std::string& residual_codec) {
  const std::uint64_t alphabet = dtype == "F16" ? 32 : 256;
  const std::uint64_t bits = dtype == "F16" ? 11 : dtype == "F32" ? 24 : 8;
  // Size of the residual before any compression; it must agree with what split_floats produces.
  const std::uint64_t raw = dtype == "F16"   ? (11 * elements + 7) / 8
                            : dtype == "F32" ? 3 * elements
                                             : elements;
  return "{\"alphabet\":" + std::to_string(alphabet) + ",\"codebook\":" + codebook_json(book) +
         ",\"elements\":" + std::to_string(elements) +
         ",\"exponent_bytes\":" + std::to_string(exponent_bytes) +
         ",\"residual_bits\":" + std::to_string(bits) + ",\"residual_codec\":\"" + residual_codec +
         "\",\"residual_raw_bytes\":" + std::to_string(raw) + "}";
}

inline FileRecord float_record(const std::string& codec, const std::string& dtype,
                               const Bytes& data, const std::string& residual_codec) {
  const FloatFields f = split_floats(data, dtype);
  const Codebook book = codebook_of(f.exponents);
  const std::uint64_t alphabet = dtype == "F16" ? 32 : 256;
  Bytes payload = entropy_encode(codec, f.exponents, book, alphabet);
  if (payload.empty())
    payload = Bytes(4, 0);  // never the case for real data; keeps the extent non-zero
  // Taken before the residual is appended, padding included, since it marks where the residual
  // begins in the payload.
  const std::uint64_t exponent_bytes = payload.size();
  Bytes residual = f.residual;
  if (residual_codec == "grouped-zstd") {
    Bytes grouped;
    // Gathers residual bytes by ascending exponent, keeping element order within a group, so the
    // decoded exponents suffice to undo it. Exponents 5, 3, 5 with residuals a, b, c give b, a, c.
    // Indexing by element fits only BF16, with its one residual byte each.
    for (unsigned e = 0; e < alphabet; ++e)
      for (std::size_t j = 0; j < f.exponents.size(); ++j)
        if (f.exponents[j] == e) grouped.push_back(f.residual[j]);
    residual = zstd_frame(grouped);
  } else if (residual_codec == "zstd") {
    residual = zstd_frame(residual);
  }
  payload.insert(payload.end(), residual.begin(), residual.end());
  const std::uint64_t elements = f.exponents.size();
  // The empty digest makes index_json compute it from the original data.
  return {codec,   dtype, float_details(dtype, elements, exponent_bytes, book, residual_codec),
          payload, data,  ""};
}

// Normal-looking weights of each dtype.
inline Bytes float_data(const std::string& dtype, std::size_t elements, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 0.02f);
  Bytes out;
  for (std::size_t i = 0; i < elements; ++i) {
    const float value = dist(gen);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    if (dtype == "F32") {
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    } else if (dtype == "BF16") {
      // BF16 is the upper half of the F32 pattern, so the low mantissa bits are cut off, not
      // rounded.
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 24));
    } else {
      // Covers all 32 exponent values, infinities and NaNs included, so restored data should be
      // compared as bytes, not as numbers.
      const std::uint16_t half = static_cast<std::uint16_t>(gen());  // any bit pattern
      out.push_back(static_cast<std::uint8_t>(half));
      out.push_back(static_cast<std::uint8_t>(half >> 8));
    }
  }
  return out;
}

}  // namespace zediduradi::testing
