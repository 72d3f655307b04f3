// SHA-256 throughput in MB/s of input: OpenSSL's one stream, ours on one stream, ours on two
// streams of the same bytes (both states at the same block offset, and at different offsets, as a
// chunk's digest beside its file's). Each figure is the best of several rounds over --mib=N MiB
// (default 1024) hashed from a 4 MiB buffer in the cache; the ratios to OpenSSL's one stream in
// the same run are what the goals are stated in.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "base/sha256_internal.hpp"  // which path runs

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t BUFFER = 4u << 20;
constexpr int ROUNDS = 5;

struct Variant {
  const char* name;
  std::size_t passes;  // times the buffer is hashed in one round
  std::function<void()> hash_buffer;
  double best_mbps = 0;
};

// Every round times each variant in turn, so that a change of clock or load on the shared
// machine reaches all of them alike; each keeps its best round.
void measure(std::vector<Variant>& variants) {
  for (int round = 0; round < ROUNDS; ++round) {
    for (Variant& v : variants) {
      const auto start = Clock::now();
      for (std::size_t i = 0; i < v.passes; ++i) v.hash_buffer();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      v.best_mbps = std::max(v.best_mbps, static_cast<double>(v.passes * BUFFER) / seconds / 1e6);
    }
  }
}

std::uint64_t mib_requested(int argc, char** argv) {
  std::uint64_t mib = 1024;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--mib=")) mib = std::strtoull(argv[i] + 6, nullptr, 10);
  }
  return std::max<std::uint64_t>(mib, 4);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t passes = mib_requested(argc, argv) / 4 / ROUNDS + 1;
  base::Bytes buffer(BUFFER);
  std::uint32_t x = 12345;
  for (std::uint8_t& byte : buffer) {
    x = x * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(x >> 16);
  }
  const base::ByteView data(buffer);
  volatile std::uint8_t sink = 0;

  const base::ByteView prefix = data.first(24);
  std::vector<Variant> variants = {
      {"OpenSSL, one stream", passes,
       [&] {
         std::uint8_t out[32];
         unsigned int length = 0;
         EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
         sink = sink + out[0];
       }},
      {"ours, one stream", passes, [&] { sink = sink + base::sha256(data)[0]; }},
      {"ours, two streams, same block offset", passes,
       [&] {
         base::Sha256 first;
         base::Sha256 second;
         base::sha256_update_both(first, second, data);
         sink = sink + first.finish()[0] + second.finish()[0];
       }},
      {"ours, two streams, different block offsets", passes,
       [&] {
         base::Sha256 first;
         base::Sha256 second;
         second.update(prefix);
         base::sha256_update_both(first, second, data);
         sink = sink + first.finish()[0] + second.finish()[0];
       }},
  };
  measure(variants);
  const double openssl = variants[0].best_mbps;
  const double one = variants[1].best_mbps;
  const double two_aligned = variants[2].best_mbps;
  const double two_offset = variants[3].best_mbps;

  std::printf("SHA extensions in use: %s\n",
              base::sha256_internal::sha_extensions().on() ? "yes" : "no");
  std::printf("%-44s %8.0f MB/s\n", "OpenSSL, one stream", openssl);
  std::printf("%-44s %8.0f MB/s  %.2fx OpenSSL (goal >= 1.00)\n", "ours, one stream", one,
              one / openssl);
  std::printf("%-44s %8.0f MB/s  %.2fx OpenSSL in bytes digested (goal >= 1.40)\n",
              "ours, two streams, same block offset", two_aligned, 2 * two_aligned / openssl);
  std::printf("%-44s %8.0f MB/s  %.2fx OpenSSL in bytes digested (goal >= 1.40)\n",
              "ours, two streams, different block offsets", two_offset, 2 * two_offset / openssl);
  return 0;
}
