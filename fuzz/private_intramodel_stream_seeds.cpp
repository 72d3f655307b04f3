// Writes seeds for private_intramodel_stream_fuzz: small streams of every record codec made by the
// service's record encoder, plain and for the target to repair, and a stream of all codecs mixed.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "vellox/intramodel/private_zediduradi_reader/testing/stream_writer.hpp"

namespace fs = std::filesystem;
namespace writer = vellox::private_zediduradi_reader::testing;

namespace {

// Fills the buffer from a 32-bit generator whose arithmetic wraps, so the same dtype, size and
// seed give the same bytes on every run.
base::Bytes sample(std::string_view dtype, std::size_t size, std::uint32_t seed) {
  base::Bytes out(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    // Output comes from the upper bits, as the low bits of such a generator repeat quickly. U8
    // bytes fall in 0 to 10; otherwise odd bytes are 0x3C to 0x3F and even bytes take bits 20 to
    // 27.
    state = state * 1103515245u + 12345u;
    // Float-like words: a few exponents, varied mantissas.
    out[i] = dtype == "U8"
                 ? static_cast<std::uint8_t>((state >> 16) % 11)
                 : static_cast<std::uint8_t>(i % 2 == 1 ? 0x3C + (state >> 30) : state >> 20);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: private_intramodel_stream_seeds <corpus folder>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  fs::create_directories(folder);
  int count = 0;
  // The flags byte goes first because the target reads data[0] as flags and the rest as the
  // stream. Files are numbered in call order.
  const auto write = [&](std::uint8_t flags, const base::Bytes& stream) {
    base::Bytes input{flags};
    input.insert(input.end(), stream.begin(), stream.end());
    std::ofstream(folder / ("seed-" + std::to_string(count++)), std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size()));
  };
  const struct {
    const char* dtype;
    const char* codec;
    const char* residual;
  } kinds[] = {{"U8", "raw", ""},
               {"U8", "zstd", ""},
               {"U8", "bitplane-zstd", ""},
               {"U8", "nibble-ans-v1", ""},
               {"BF16", "byte-shuffle-zstd", ""},
               {"F32", "byte-shuffle-zstd", ""},
               {"BF16", "float-field-ans-v1", "raw"},
               {"BF16", "float-field-ans-v1", "grouped-zstd"},
               {"F16", "float-field-ans-v1", "zstd"},
               {"F32", "float-field-ans-v1", "zstd"}};
  std::vector<writer::Block> mixed;
  base::Sha256 mixed_digest;
  std::uint64_t seed = 1;
  for (const auto& kind : kinds) {
    // 96 bytes split evenly into 48 two-byte or 24 four-byte values. The rising seed gives rows of
    // the same dtype different bytes.
    const base::Bytes raw = sample(kind.dtype, 96, static_cast<std::uint32_t>(seed++));
    const writer::Block block = writer::encode_block(raw, kind.dtype, kind.codec, kind.residual);
    const base::Bytes stream = writer::stream_bytes(
        writer::stream_parts({block}, "model.safetensors", 65536, base::sha256_hex(raw)));
    // Row k, counted from 0, becomes seed-2k and seed-(2k+1): ten rows fill seed-0 to seed-19, and
    // the mixed stream is seed-20.
    write(0x00, stream);
    write(0x80, stream);
    mixed.push_back(block);
    // Must follow the order of the pushed blocks, since this digest covers their 960 raw bytes end
    // to end.
    mixed_digest.update(raw);
  }
  write(0x00, writer::stream_bytes(writer::stream_parts(mixed, "mixed.safetensors", 65536,
                                                        mixed_digest.finish_hex())));
  std::cout << count << " seeds in " << folder << "\n";
  return 0;
}
