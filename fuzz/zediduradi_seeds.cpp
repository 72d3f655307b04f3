// Writes seed corpora for the intramodel fuzz targets: records of every codec the encoder builds
// (in the record target's input form), small payload files (for the index target) and, given a
// third directory, runs of records decoded together (in the records target's input form), with
// float fields long enough that their streams run in the shared loop's unchecked stretches.
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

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
    // The 16 KiB BF16 sample is coarse, as trained weights often are, so that its residual is
    // stored grouped by exponent.
    const bool coarse = dtype == "BF16" && bytes == 16384;
    while (out.size() < bytes) {
      const float value = normal(random);
      const std::uint32_t v =
          std::bit_cast<std::uint32_t>(coarse ? std::round(value * 64.0f) / 64.0f : value);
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
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: zediduradi_seeds RECORD_DIR INDEX_DIR [RECORDS_DIR]\n";
    return 2;
  }
  const fs::path records = argv[1];
  const fs::path indexes = argv[2];
  fs::create_directories(records);
  fs::create_directories(indexes);
  // Each record in the records target's form, and whether it is a float field's.
  std::vector<std::pair<base::Bytes, bool>> entries;
  const zc::ZstdCompressor compressor(3);
  int n = 0;
  struct Sample {
    const char* dtype;
    std::size_t bytes;
  };
  for (const Sample s : {Sample{"F32", 512},
                         {"F16", 256},
                         {"BF16", 256},
                         {"BF16", 16384},
                         {"BF16", 24576},
                         {"F16", 16384},
                         {"F32", 16384},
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
      base::Bytes entry(input.begin(),
                        input.begin() + 2 + static_cast<std::ptrdiff_t>(text.size()));
      for (int shift = 0; shift < 24; shift += 8) {
        entry.push_back(static_cast<std::uint8_t>(candidate.payload.size() >> shift));
      }
      entry.insert(entry.end(), candidate.payload.begin(), candidate.payload.end());
      const std::string_view dtype = s.dtype;
      entries.emplace_back(std::move(entry), dtype == "F32" || dtype == "F16" || dtype == "BF16");
      if (s.bytes <= 512) write(records / ("seed-" + std::to_string(n++)), input);
    }
  }
  int runs = 0;
  if (argc == 4) {
    const fs::path together = argv[3];
    fs::create_directories(together);
    std::vector<const base::Bytes*> floats;
    std::vector<const base::Bytes*> grouped;  // BF16 fields whose residual is grouped
    for (const auto& [entry, is_float] : entries) {
      if (is_float) floats.push_back(&entry);
      const std::string_view text(reinterpret_cast<const char*>(entry.data()), entry.size());
      if (is_float && text.find("\"grouped-zstd\"") != std::string_view::npos) {
        grouped.push_back(&entry);
      }
    }
    std::mt19937 random(11);
    for (int k = 0; k < 24; ++k) {
      // Mostly float fields, which share the loop (a third of the seeds grouped BF16 fields only);
      // now and then another record between them.
      const std::size_t count = 2 + random() % 5;
      base::Bytes input{static_cast<std::uint8_t>(count - 1)};
      for (std::size_t i = 0; i < count; ++i) {
        const base::Bytes& entry = !grouped.empty() && k % 3 == 0
                                       ? *grouped[random() % grouped.size()]
                                   : random() % 4 != 0 ? *floats[random() % floats.size()]
                                                       : entries[random() % entries.size()].first;
        input.insert(input.end(), entry.begin(), entry.end());
      }
      write(together / ("seed-" + std::to_string(runs++)), input);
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
  std::cout << n << " record seeds, 1 index seed, " << runs << " seeds of records together\n";
  return 0;
}
