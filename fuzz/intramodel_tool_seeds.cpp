// Writes seeds for intramodel_tool_record_fuzz in the record target's input form, reaching what the
// service's own record seeds do not: records of every size the encoder is given here (BF16 fields
// whose residual is grouped by exponent among them), K-quant records whose scales hold the anchors
// that the K-scale auxiliary stream takes out, Q8_0 records with their anchors, and range-coded
// twins of the records with one main entropy stream (the encoder itself writes ANS only). Each seed
// is decoded once by the service's decoder, and the count of those it refuses is printed.
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace fs = std::filesystem;
namespace zc = vellox::zediduradi_codec;

namespace {

base::Bytes floats(std::string_view dtype, std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  base::Bytes out;
  while (out.size() < bytes) {
    // Coarse values, as trained weights often are, so that a BF16 residual is stored grouped.
    const float value = std::round(normal(random) * 64.0f) / 64.0f;
    const std::uint32_t v = std::bit_cast<std::uint32_t>(value);
    if (dtype == "F32")
      base::store_le<std::uint32_t>(out, v);
    else
      base::store_le<std::uint16_t>(out, static_cast<std::uint16_t>(v >> 16));
  }
  out.resize(bytes);
  return out;
}

// K-quant blocks whose packed scales and minimums each reach 63 once, as a quantizer leaves them.
base::Bytes k_quant(std::string_view dtype, std::size_t blocks, unsigned seed) {
  std::mt19937 random(seed);
  const std::size_t block_bytes = dtype == "Q4_K" ? 144 : dtype == "Q5_K" ? 176 : 210;
  base::Bytes out(blocks * block_bytes);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t* block = out.data() + b * block_bytes;
    for (std::size_t i = 0; i < block_bytes; ++i) block[i] = static_cast<std::uint8_t>(random());
    if (dtype == "Q6_K") {
      std::uint8_t* scales = block + 192;  // 16 signed scales, one of them the extreme
      for (int j = 0; j < 16; ++j) scales[j] = static_cast<std::uint8_t>(20 + random() % 4);
      scales[random() % 16] = 127;
      continue;
    }
    std::uint8_t sc[8], mn[8];
    for (int j = 0; j < 8; ++j) {
      sc[j] = static_cast<std::uint8_t>(40 + random() % 4);
      mn[j] = static_cast<std::uint8_t>(random() % 4);
    }
    sc[random() % 8] = 63;
    mn[random() % 8] = 63;
    std::uint8_t* p = block + 4;
    for (int j = 0; j < 4; ++j) {
      p[j] = static_cast<std::uint8_t>((sc[j] & 63) | ((sc[j + 4] >> 4) << 6));
      p[j + 4] = static_cast<std::uint8_t>((mn[j] & 63) | ((mn[j + 4] >> 4) << 6));
      p[j + 8] = static_cast<std::uint8_t>((sc[j + 4] & 15) | ((mn[j + 4] & 15) << 4));
    }
  }
  return out;
}

// Q8_0 blocks whose largest quant is +127 or -127 once, the anchor that the Q8 codec takes out.
base::Bytes q8_blocks(std::size_t blocks, unsigned seed) {
  std::mt19937 random(seed);
  base::Bytes out(blocks * 34);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t* block = out.data() + b * 34;
    block[0] = static_cast<std::uint8_t>(random());
    block[1] = 0x2c;
    for (int j = 0; j < 32; ++j) block[2 + j] = static_cast<std::uint8_t>(random() % 41 - 20);
    block[2 + random() % 32] = random() % 2 != 0 ? 0x7f : 0x81;
  }
  return out;
}

int refused = 0;

void write_seed(const fs::path& dir, int n, const base::Json& record, const base::Bytes& payload) {
  try {
    if (zc::decode_zediduradi_record(payload, record, zc::ZstdDecompressor()).size() !=
        record.at("size").to_uint64())
      ++refused;
  } catch (const std::exception&) {
    ++refused;
  }
  const std::string text = zc::compact_json_bytes(record);
  if (text.size() > 0xffff) return;
  std::ofstream out(dir / ("tool-seed-" + std::to_string(n)), std::ios::binary);
  const char length[2] = {static_cast<char>(text.size()), static_cast<char>(text.size() >> 8)};
  out.write(length, 2);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.write(reinterpret_cast<const char*>(payload.data()),
            static_cast<std::streamsize>(payload.size()));
}

std::uint64_t member(const base::Json& details, std::string_view name) {
  const base::Json* value = details.find(name);
  return value != nullptr ? value->to_uint64().value_or(0) : 0;
}

// The record with its last entropy stream (from `start` to the end of the payload) range coded.
bool range_twin(const zc::Candidate& candidate, std::uint64_t start, std::uint64_t count,
                std::int64_t alphabet, std::uint64_t stream_end, base::Json& details,
                base::Bytes& payload) {
  const std::string_view codec = candidate.codec;
  if (codec.find("-ans-") == std::string_view::npos || start > candidate.payload.size() ||
      stream_end > candidate.payload.size() || stream_end < start)
    return false;
  const base::ByteView stream =
      base::ByteView(candidate.payload).subspan(start, stream_end - start);
  const zc::Symbols symbols = zc::ans_decode_symbols(stream, candidate.details.at("codebook"),
                                                     alphabet, static_cast<std::int64_t>(count));
  const zc::EntropyStream coded = zc::range_encode_symbols(symbols, alphabet);
  details = candidate.details;
  details["codebook"] = zc::sparse_codebook_json(coded.sparse);
  payload.assign(candidate.payload.begin(), candidate.payload.begin() + start);
  payload.insert(payload.end(), coded.compressed.begin(), coded.compressed.end());
  payload.insert(payload.end(), candidate.payload.begin() + stream_end, candidate.payload.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: intramodel_tool_seeds RECORD_DIR\n";
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  const zc::ZstdCompressor compressor(3);
  struct Sample {
    std::string dtype;
    base::Bytes raw;
  };
  std::vector<Sample> samples;
  unsigned seed = 100;
  for (const char* dtype : {"BF16", "F16", "F32"})
    for (const std::size_t bytes : {std::size_t{64}, std::size_t{4096}, std::size_t{16384}})
      samples.push_back({dtype, floats(dtype, bytes, seed++)});
  for (const char* dtype : {"Q4_K", "Q5_K", "Q6_K"})
    for (const std::size_t blocks : {std::size_t{2}, std::size_t{24}, std::size_t{160}})
      samples.push_back({dtype, k_quant(dtype, blocks, seed++)});
  for (const std::size_t blocks : {std::size_t{3}, std::size_t{64}})
    samples.push_back({"Q8_0", q8_blocks(blocks, seed++)});
  int n = 0, scales = 0, ranged = 0;
  for (const Sample& s : samples) {
    for (const zc::Candidate& candidate :
         zc::detail::record_candidates(s.raw, s.dtype, compressor)) {
      base::Json record = base::Json::object();
      record["codec"] = candidate.codec;
      record["details"] = candidate.details;
      record["dtype"] = s.dtype;
      record["size"] = static_cast<std::uint64_t>(s.raw.size());
      write_seed(dir, n++, record, candidate.payload);
      if (zc::compact_json_bytes(candidate.details).find("k-scale") != std::string::npos) ++scales;
      // Twins of the codecs whose main stream is the payload's last part, or its first.
      const base::Json& d = candidate.details;
      const std::string& codec = candidate.codec;
      base::Json details;
      base::Bytes payload;
      bool twin = false;
      if (codec == "nibble-ans-v1") {
        twin = range_twin(candidate, 0, member(d, "symbols"), 16, candidate.payload.size(), details,
                          payload);
      } else if (codec == "ggml-quant-ans-v1") {
        twin = range_twin(candidate, member(d, "auxiliary_bytes"), member(d, "symbols"),
                          static_cast<std::int64_t>(member(d, "alphabet")),
                          candidate.payload.size(), details, payload);
      } else if (codec == "float-field-ans-v1") {
        twin = range_twin(candidate, 0, member(d, "elements"),
                          static_cast<std::int64_t>(member(d, "alphabet")),
                          member(d, "exponent_bytes"), details, payload);
        if (twin)
          details["exponent_bytes"] = static_cast<std::uint64_t>(
              payload.size() - (candidate.payload.size() - member(d, "exponent_bytes")));
      }
      if (!twin) continue;
      record["codec"] = codec.substr(0, codec.find("-ans-")) + "-range-v1";
      record["details"] = details;
      write_seed(dir, n++, record, payload);
      ++ranged;
    }
  }
  std::cout << n << " record seeds, " << scales << " with K-scale auxiliary streams, " << ranged
            << " range coded, " << refused << " refused\n";
  return 0;
}
