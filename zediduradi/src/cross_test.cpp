// The service's encoder against this tool's decoders: every stored form the service can choose for
// a block of every dtype decodes here to the same bytes, and whole files packed by the service
// restore here to the packed model file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>

#include "base/json.hpp"
#include "vellox/intramodel/zediduradi_codec/streams.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "zediduradi/src/decode.hpp"
#include "zediduradi/src/test_support.hpp"
#include "zediduradi/src/tool.hpp"

namespace zediduradi {
namespace {

namespace fs = std::filesystem;

// Each byte lies in 0 to limit - 1, so limit must not be 0. The bytes follow from the generator's
// state alone, which makes a fixed seed reproduce the same data.
Bytes random_bytes(std::size_t n, std::mt19937& gen, unsigned limit = 256) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen() % limit);
  return out;
}

// Keeps the top 10 of the 23 mantissa bits and moves the exponent from bias 127 to bias 15. For
// 1.0f, 0x3F800000, the exponent 127 becomes 15 and the result is 0x3C00. The new exponent has to
// fit five bits, which holds for the small weights used here.
std::uint16_t half_of(float value) {  // round toward zero is enough for test weights
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  const std::uint32_t sign = (bits >> 16) & 0x8000;
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  // Values too small for a normal half become a zero that keeps its sign; subnormal halves are not
  // produced.
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);
  return static_cast<std::uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3FF));
}

// Bytes of `blocks` GGML blocks (or `elements` floats) that look like a quantizer's output:
// per-block scales, values that reach the extremes the anchor models expect, and small positive
// scales.
Bytes tensor_bytes(const std::string& dtype, std::uint64_t count, unsigned seed) {
  // Seeding locally makes the result depend on the arguments alone.
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  Bytes out;
  const auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // For the float types count is a number of elements; for the block types further down it is a
  // number of blocks.
  if (dtype == "F32" || dtype == "F16" || dtype == "BF16") {
    for (std::uint64_t i = 0; i < count; ++i) {
      const float v = normal(gen);
      std::uint32_t bits = 0;
      std::memcpy(&bits, &v, 4);
      if (dtype == "F32") {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
      } else if (dtype == "BF16") {
        // BF16 is the upper half of the F32 pattern, so dropping the low 16 bits is the whole
        // conversion.
        put16(static_cast<std::uint16_t>(bits >> 16));
      } else {
        put16(half_of(v));
      }
    }
    return out;
  }
  // Symbols per block: 32 for the three small formats, 256 for the K formats. The loop below fills
  // them in groups of 32, so one group or eight per block.
  const std::uint64_t per_block = dtype == "Q8_0" || dtype == "Q5_0" || dtype == "Q5_1" ? 32 : 256;
  Bytes symbols;
  Bytes aux;
  for (std::uint64_t b = 0; b < count; ++b) {
    for (std::uint64_t g = 0; g < per_block / 32; ++g) {
      Bytes s(32);
      // The trial count is the largest symbol, so draws span 0 to that value and cluster around
      // its middle. Q8_0 draws 0 to 254 and is shifted by 127 to the signed range -127 to 127,
      // stored as a two's complement byte.
      std::binomial_distribution<int> centred(dtype == "Q8_0"   ? 254
                                              : dtype == "Q4_K" ? 15
                                              : dtype == "Q6_K" ? 63
                                                                : 31,
                                              0.5);
      for (auto& v : s)
        v = static_cast<std::uint8_t>(dtype == "Q8_0" ? centred(gen) - 127 : centred(gen));
      const unsigned p = gen() % 32;
      // One symbol per group is forced to an extreme, -127 (0x81) or 127 (0x7F), since random
      // draws would seldom reach it.
      if (dtype == "Q8_0") s[p] = gen() % 2 ? 0x81 : 0x7F;
      if (dtype == "Q5_0" || dtype == "Q5_1" || dtype == "Q4_K" || dtype == "Q5_K") s[p] = 0;
      // The offset from p is 1 to 31, so the 31 never overwrites the 0 just placed: with p = 5 and
      // a draw of 30 the index is 36 % 32 = 4.
      if (dtype == "Q5_1" || dtype == "Q5_K") s[(p + 1 + gen() % 31) % 32] = 31;
      symbols.insert(symbols.end(), s.begin(), s.end());
    }
    // The added 0.001 keeps the scale positive. Its half exponent is 5, so half_of cannot flush it
    // to zero.
    const std::uint16_t scale = half_of(std::abs(normal(gen)) + 0.001f);
    if (dtype == "Q8_0" || dtype == "Q5_0") {
      aux.push_back(static_cast<std::uint8_t>(scale));
      aux.push_back(static_cast<std::uint8_t>(scale >> 8));
    } else if (dtype == "Q5_1") {
      // Q5_1 carries two halves per block: the positive scale, then a second value that is
      // negative or zero.
      for (const std::uint16_t v : {scale, half_of(-std::abs(normal(gen)))}) {
        aux.push_back(static_cast<std::uint8_t>(v));
        aux.push_back(static_cast<std::uint8_t>(v >> 8));
      }
    } else if (dtype == "Q6_K") {
      // The pieces are assembled through the tool's own join: two base bytes, one position below
      // 16 and 15 residuals give the 18 side bytes of a Q6_K block.
      const Bytes residuals = random_bytes(15, gen, 100);
      const Bytes base{static_cast<std::uint8_t>(scale), static_cast<std::uint8_t>(scale >> 8)};
      const Bytes block = join_k_scale_anchors(base, Bytes{static_cast<std::uint8_t>(gen() % 16)},
                                               residuals, 1, "Q6_K", 18);
      aux.insert(aux.end(), block.begin(), block.end());
    } else {
      // Q4_K and Q5_K use four base bytes, two positions below 8 and 14 residuals for 16 side
      // bytes per block.
      const Bytes residuals = random_bytes(14, gen, 64);
      const Bytes base{static_cast<std::uint8_t>(scale), static_cast<std::uint8_t>(scale >> 8),
                       0x10, 0x20};
      const Bytes positions{static_cast<std::uint8_t>(gen() % 8),
                            static_cast<std::uint8_t>(gen() % 8)};
      const Bytes block = join_k_scale_anchors(base, positions, residuals, 1, dtype, 16);
      aux.insert(aux.end(), block.begin(), block.end());
    }
  }
  // All symbols here fit their code width, so it does not matter that this tool's join masks them
  // and the service's does not.
  return join_ggml_quant_blocks(symbols, aux, count, dtype);
}

// One block's code bytes from symbols that may hold bits above their width, by each join's own
// rule, written out bit by bit: the service's join carries whole symbol bytes into the code bytes
// (nothing is masked before the packing), this tool's drops what lies above each code.
Bytes service_codes(const std::string& dtype, const std::uint8_t* s) {
  Bytes out;
  if (dtype == "Q5_0" || dtype == "Q5_1") {
    out.assign(20, 0);
    for (int j = 0; j < 32; ++j) {
      // Any bit above the low four sets the plane bit. Symbol 0x20 sets it here, while tool_codes
      // looks at bit 4 alone and leaves it clear.
      if ((s[j] >> 4) != 0) out[j / 8] |= static_cast<std::uint8_t>(1 << (j % 8));
    }
    for (int j = 0; j < 16; ++j) out[4 + j] = (s[j] & 15) | ((s[16 + j] & 15) << 4);
  } else if (dtype == "Q4_K") {
    for (int c = 0; c < 4; ++c) {
      // The low symbol is not masked, so its upper bits mix into the neighbour's nibble: symbols
      // 0x1F and 0x02 give 0x3F here and 0x2F in tool_codes.
      for (int l = 0; l < 32; ++l) out.push_back((s[64 * c + l] | (s[64 * c + 32 + l] << 4)) % 256);
    }
  } else if (dtype == "Q5_K") {
    for (int l = 0; l < 32; ++l) {
      // The sum is held in 16 bits because a wide symbol adds more than one bit. Symbol 0x20 at k
      // = 0 adds 2, which lands in the place of k = 1; whatever passes bit 7 is cut off when the
      // byte is stored.
      std::uint16_t plane = 0;
      for (int k = 0; k < 8; ++k)
        plane = static_cast<std::uint16_t>(plane + ((s[32 * k + l] >> 4) << k));
      out.push_back(plane % 256);
    }
    for (int c = 0; c < 4; ++c) {
      for (int l = 0; l < 32; ++l)
        out.push_back((s[64 * c + l] & 15) | ((s[64 * c + 32 + l] & 15) << 4));
    }
  } else {  // Q6_K
    // 128 bytes of low nibbles, 64 for each half of the block, are followed by 64 bytes of high
    // bits, 32 for each half.
    out.assign(192, 0);
    for (int n = 0; n < 2; ++n) {
      for (int j = 0; j < 64; ++j) {
        out[64 * n + j] = (s[128 * n + j] & 15) | ((s[128 * n + 64 + j] & 15) << 4);
      }
      for (int l = 0; l < 32; ++l) {
        // Each symbol should fill a two-bit field, but s >> 4 can reach 15, so a wide one carries
        // into the next: 0x40 at m = 0 adds 4, which is field m = 1 with the value 1.
        std::uint16_t high = 0;
        for (int m = 0; m < 4; ++m) {
          high = static_cast<std::uint16_t>(high + ((s[128 * n + 32 * m + l] >> 4) << (2 * m)));
        }
        out[128 + 32 * n + l] = high % 256;
      }
    }
  }
  return out;
}

// Builds the same byte layout as service_codes, but picks out single bits, so nothing above the
// code width can reach a neighbouring code.
Bytes tool_codes(const std::string& dtype, const std::uint8_t* s) {
  const auto bit = [](std::uint8_t v, int b) { return (v >> b) & 1; };
  const auto nibbles = [&](const std::uint8_t* low, const std::uint8_t* high, int n, Bytes& out) {
    // The low symbol is masked before packing; the high one loses its upper bits when the shifted
    // value is cut to a byte.
    for (int j = 0; j < n; ++j) out.push_back(((low[j] & 0x0F) | (high[j] << 4)) & 0xFF);
  };
  Bytes out;
  if (dtype == "Q5_0" || dtype == "Q5_1") {
    out.assign(4, 0);
    for (int j = 0; j < 32; ++j) out[j / 8] |= static_cast<std::uint8_t>(bit(s[j], 4) << (j % 8));
    nibbles(s, s + 16, 16, out);
  } else if (dtype == "Q4_K" || dtype == "Q5_K") {
    if (dtype == "Q5_K") {
      for (int l = 0; l < 32; ++l) {
        std::uint8_t plane = 0;
        for (int k = 0; k < 8; ++k) plane |= static_cast<std::uint8_t>(bit(s[32 * k + l], 4) << k);
        out.push_back(plane);
      }
    }
    for (int p = 0; p < 4; ++p) nibbles(s + 64 * p, s + 64 * p + 32, 32, out);
  } else {  // Q6_K
    // The high bits are collected apart because the low nibbles of both halves come first in the
    // block; they are appended once both halves are done.
    Bytes pairs;
    for (int h = 0; h < 2; ++h) {
      nibbles(s + 128 * h, s + 128 * h + 64, 64, out);
      for (int l = 0; l < 32; ++l) {
        std::uint8_t byte = 0;
        for (int m = 0; m < 4; ++m) {
          const std::uint8_t v = s[128 * h + 32 * m + l];
          // Only bits 4 and 5 count, so 0x70 yields 3 in its own field, where the service's rule
          // adds 7 and spills over.
          byte |= static_cast<std::uint8_t>((bit(v, 4) | (bit(v, 5) << 1)) << (2 * m));
        }
        pairs.push_back(byte);
      }
    }
    out.insert(out.end(), pairs.begin(), pairs.end());
  }
  return out;
}

// Symbols above their code width (a plain record may declare an alphabet up to 256): the same
// streams rebuild different blocks in the service and in this tool, each by its own join rule.
TEST(ServiceEncoder, WideSymbolsJoinByEachSidesOwnRule) {
  std::mt19937 gen(53);
  const std::vector<std::pair<std::string, std::uint64_t>> kinds = {
      {"Q5_0", 32}, {"Q5_1", 32}, {"Q4_K", 256}, {"Q5_K", 256}, {"Q6_K", 256}};
  for (const auto& [dtype, per_block] : kinds) {
    SCOPED_TRACE(dtype);
    const std::uint64_t blocks = 3;
    // Side bytes per block, which the aux stream must supply in step with the symbols.
    const std::size_t width = dtype == "Q5_1" ? 4 : dtype == "Q6_K" ? 18 : dtype == "Q5_0" ? 2 : 16;
    // Full-range bytes, so that many symbols exceed the four, five or six bits of their code.
    const Bytes symbols = random_bytes(blocks * per_block, gen);
    const Bytes aux = random_bytes(blocks * width, gen);
    Bytes service_expected;
    Bytes tool_expected;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const Bytes block_aux(aux.begin() + b * width, aux.begin() + (b + 1) * width);
      for (auto [codes, expected] :
           {std::pair{service_codes(dtype, symbols.data() + b * per_block), &service_expected},
            std::pair{tool_codes(dtype, symbols.data() + b * per_block), &tool_expected}}) {
        // Q6_K blocks end with their side bytes; in the other four formats these come first.
        if (dtype == "Q6_K") {
          codes.insert(codes.end(), block_aux.begin(), block_aux.end());
        } else {
          codes.insert(codes.begin(), block_aux.begin(), block_aux.end());
        }
        expected->insert(expected->end(), codes.begin(), codes.end());
      }
    }
    EXPECT_EQ(vellox::zediduradi_codec::join_ggml_quant_blocks(symbols, aux, blocks, dtype),
              service_expected);
    EXPECT_EQ(join_ggml_quant_blocks(symbols, aux, blocks, dtype), tool_expected);
    // Guards the test itself: if the two rules agreed on this input, the comparisons above would
    // not tell them apart.
    EXPECT_NE(service_expected, tool_expected);
  }
}

// The number is elements for the float types and blocks for the quantized ones. U8 has no tensor
// generator; its test builds 4000 bytes itself.
const std::vector<std::pair<std::string, std::uint64_t>> DTYPES = {
    {"F32", 3000}, {"F16", 5000}, {"BF16", 5000}, {"Q8_0", 300}, {"Q5_0", 300},
    {"Q5_1", 300}, {"Q4_K", 40},  {"Q5_K", 40},   {"Q6_K", 40},  {"U8", 4000}};

// Tries every candidate the service offers for a block, not only the one it would store, so the
// less favoured forms are decoded too.
TEST(ServiceEncoder, EveryCandidateOfEveryDtypeDecodesToItsBlock) {
  const vellox::zediduradi_codec::ZstdCompressor compressor(3);
  std::set<std::string> codecs;
  for (const auto& [dtype, count] : DTYPES) {
    const Bytes raw = dtype == "U8" ? [] {
      std::mt19937 gen(5);
      // Only twelve distinct byte values, which leaves something for compression to gain.
      return random_bytes(4000, gen, 12);
    }()
                                    : tensor_bytes(dtype, count, 7);
    for (const auto& candidate :
         vellox::zediduradi_codec::detail::record_candidates(raw, dtype, compressor)) {
      testing::FileRecord file{candidate.codec,   dtype, base::write_json(candidate.details),
                               candidate.payload, raw,   ""};
      // The record goes through its written form and the tool's parser, so the JSON details are
      // tested along with the payload.
      const Record record = testing::parsed_record(file);
      Bytes decoded;
      try {
        decoded = decode_zediduradi_record(record, file.payload);
      } catch (const ToolError& e) {
        // A decoder error is recorded and the loop goes on, so one failing form does not hide the
        // others.
        ADD_FAILURE() << dtype << " " << candidate.codec << ": " << e.what();
        continue;
      }
      EXPECT_EQ(decoded, raw) << dtype << " " << candidate.codec;
      codecs.insert(candidate.codec);
    }
  }
  std::string seen;
  for (const auto& c : codecs) seen += c + " ";
  std::cout << "codecs covered: " << seen << "\n";
  // Without this check the loop above would also pass if a family of codecs were never offered.
  // Names are matched by prefix, and a codec enters the set only once its payload has been
  // decoded.
  for (const std::string family : {"raw", "zstd", "float-field-", "ggml-quant-", "ggml-q8-anchor-",
                                   "ggml-q5-anchor-", "ggml-k-group-anchor-"})
    EXPECT_TRUE(std::any_of(codecs.begin(), codecs.end(), [&](const std::string& c) {
      return c.rfind(family, 0) == 0;
    })) << family;
}

// Least significant byte first, the order of GGUF integers; put_u64 does the same for eight bytes.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A version 3 model file without metadata whose tensors are aligned to 32 bytes.
Bytes model_file(
    const std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t, Bytes>>& tensors) {
  Bytes head = base::to_bytes("GGUF");
  put_u32(head, 3);
  put_u64(head, tensors.size());
  // No metadata entries, so GGUF's default alignment of 32 applies, which is what both padding
  // loops use.
  put_u64(head, 0);
  Bytes data;
  for (const auto& [name, type, elements, bytes] : tensors) {
    put_u64(head, name.size());
    head.insert(head.end(), name.begin(), name.end());
    // One dimension, so the element count that follows is the tensor's entire shape.
    put_u32(head, 1);
    put_u64(head, elements);
    put_u32(head, type);
    while (data.size() % 32) data.push_back(0);
    // Offsets count from the start of the data section and are taken after padding. In the test
    // below the second tensor ends at 22000, so the third is entered at 22016.
    put_u64(head, data.size());
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  while (head.size() % 32) head.push_back(0);
  // The data is appended only after the header has been padded, because readers look for the
  // section at the next multiple of 32.
  head.insert(head.end(), data.begin(), data.end());
  return head;
}

TEST(ServiceEncoder, PackedModelFilesRestoreAndAudit) {
  // The process id keeps runs at the same time apart, and clearing first removes what an earlier
  // run with the same id left behind.
  const fs::path dir = fs::temp_directory_path() / ("zdr-cross-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Each row holds the name, the GGUF type number, the element count for the header, and the dtype
  // and count for tensor_bytes. The two counts differ for quantized types: 300 blocks of Q8_0 are
  // 9600 elements.
  const std::vector<
      std::tuple<std::string, std::uint32_t, std::uint64_t, std::string, std::uint64_t>>
      types = {{"f32", 0, 3000, "F32", 3000},     {"f16", 1, 5000, "F16", 5000},
               {"bf16", 30, 5000, "BF16", 5000},  {"q8", 8, 300 * 32, "Q8_0", 300},
               {"q50", 6, 300 * 32, "Q5_0", 300}, {"q51", 7, 300 * 32, "Q5_1", 300},
               {"q4k", 12, 40 * 256, "Q4_K", 40}, {"q5k", 13, 40 * 256, "Q5_K", 40},
               {"q6k", 14, 40 * 256, "Q6_K", 40}, {"f32b", 0, 3000, "F32", 3000}};
  std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t, Bytes>> tensors;
  unsigned seed = 1;
  for (const auto& [name, type, elements, dtype, count] : types)
    tensors.emplace_back(name, type, elements, tensor_bytes(dtype, count, seed++));
  // First and last are both F32 with 3000 elements, so the copied bytes still match the length the
  // last entry declares.
  std::get<3>(tensors.back()) = std::get<3>(tensors.front());  // a repeated tensor
  const Bytes model = model_file(tensors);
  testing::write_file(dir / "m.gguf", model);
  const auto packed = vellox::zediduradi_codec::pack_archive(
      dir / "m.gguf", dir / "m.vxi", {.block_size = 65536, .zstd_level = 3});
  for (const auto& [codec, n] : packed.codec_counts) std::cout << codec << " " << n << "\n";
  // The restored bytes must not depend on the number of workers, so both runs are compared with
  // the same model.
  for (const std::string workers : {"1", "4"}) {
    std::string out, err;
    const std::string dest = (dir / ("restored" + workers)).string();
    const std::string archive = (dir / "m.vxi").string();
    const char* argv[] = {"vellox-intramodel", "restore",   archive.c_str(),
                          dest.c_str(),        "--workers", workers.c_str()};
    // The count must match the array. A failed restore ends the test here, before a missing output
    // is read, and shows the tool's error text.
    ASSERT_EQ(zediduradi_restore_main(6, argv, out, err), 0) << err;
    EXPECT_EQ(testing::read_file(dest), model);
  }
  std::string out, err;
  const std::string archive = (dir / "m.vxi").string();
  const char* argv[] = {"vellox-intramodel", "adversarial", archive.c_str()};
  ASSERT_EQ(zediduradi_restore_main(3, argv, out, err), 0) << err;
  // The report is searched as text, so these spellings, including the space after the colon, are
  // part of what the test fixes.
  EXPECT_NE(out.find("\"verified\": true"), std::string::npos);
  EXPECT_NE(out.find("\"panics\": 0"), std::string::npos);
  std::cout << out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zediduradi
