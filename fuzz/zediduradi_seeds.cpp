// Writes seed corpora for the intramodel fuzz targets: records of every codec the encoder builds
// (in the record target's input form) and small payload files (for the index target).
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace fs = std::filesystem;
namespace zc = vellox::zediduradi_codec;

namespace {

void write(const fs::path& path, const base::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

base::Bytes sample(std::string_view dtype, std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  base::Bytes out(bytes);
  if (dtype == "F32" || dtype == "F16" || dtype == "BF16") {
    out.clear();
    while (out.size() < bytes) {
      const std::uint32_t v = std::bit_cast<std::uint32_t>(normal(random));
      if (dtype == "F32")
        base::store_le<std::uint32_t>(out, v);
      else
        base::store_le<std::uint16_t>(out, static_cast<std::uint16_t>(v >> 16));
    }
    out.resize(bytes);
  } else {
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(random() % 23);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zediduradi_seeds RECORD_DIR INDEX_DIR\n";
    return 2;
  }
  const fs::path records = argv[1];
  const fs::path indexes = argv[2];
  fs::create_directories(records);
  fs::create_directories(indexes);
  const zc::ZstdCompressor compressor(3);
  int n = 0;
  struct Sample {
    const char* dtype;
    std::size_t bytes;
  };
  for (const Sample s : {Sample{"F32", 512},
                         {"F16", 256},
                         {"BF16", 256},
                         {"I8", 200},
                         {"U32", 256},
                         {"Q8_0", 34 * 4},
                         {"Q5_0", 22 * 4},
                         {"Q5_1", 24 * 4},
                         {"Q4_K", 144},
                         {"Q5_K", 176},
                         {"Q6_K", 210},
                         {"BYTES", 64}}) {
    const base::Bytes raw = sample(s.dtype, s.bytes, static_cast<unsigned>(n));
    for (const zc::Candidate& candidate : zc::detail::record_candidates(raw, s.dtype, compressor)) {
      base::Json record = base::Json::object();
      record["codec"] = candidate.codec;
      record["details"] = candidate.details;
      record["dtype"] = s.dtype;
      record["size"] = static_cast<std::uint64_t>(raw.size());
      const std::string text = zc::compact_json_bytes(record);
      if (text.size() > 0xffff) continue;
      base::Bytes input{static_cast<std::uint8_t>(text.size()),
                        static_cast<std::uint8_t>(text.size() >> 8)};
      input.insert(input.end(), text.begin(), text.end());
      input.insert(input.end(), candidate.payload.begin(), candidate.payload.end());
      write(records / ("seed-" + std::to_string(n++)), input);
    }
  }
  // Payload files: one raw record, one reference, one zstd record.
  const base::Bytes raw = base::to_bytes("abcabc");
  base::Json first = base::Json::object();
  first["codec"] = "raw";
  first["details"] = base::Json::object();
  first["dtype"] = "BYTES";
  first["offset"] = 0;
  first["payload_offset"] = 0;
  first["payload_size"] = 3;
  first["sha256"] = zc::bytes_sha256(base::ByteView(raw).first(3));
  first["size"] = 3;
  first["tensor"] = nullptr;
  base::Json second = first;
  second["codec"] = "reference-v1";
  second["details"]["source_offset"] = 0;
  second["offset"] = 3;
  second["payload_offset"] = 3;
  second["payload_size"] = 0;
  base::Json manifest = base::Json::object();
  manifest["block_size"] = 65536;
  manifest["format"] = std::string(zc::EXPERIMENT_FORMAT);
  manifest["records"] = base::JsonArray{first, second};
  manifest["source"]["bytes"] = 6;
  manifest["source"]["container"] = "gguf";
  manifest["source"]["name"] = "m.gguf";
  manifest["source"]["sha256"] = zc::bytes_sha256(raw);
  manifest["version"] = 1;
  manifest["zstd_level"] = 9;
  const std::string index = zc::compact_json_bytes(manifest);
  base::Bytes file = base::to_bytes(zc::MAGIC);
  base::store_le<std::uint64_t>(file, index.size());
  file.insert(file.end(), index.begin(), index.end());
  file.insert(file.end(), raw.begin(), raw.begin() + 3);
  write(indexes / "seed-0", file);
  std::cout << n << " record seeds, 1 index seed\n";
  return 0;
}
