#include "base/sha256.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sha256_internal.hpp"

namespace base {

namespace sha256_internal {
namespace {

std::atomic<bool> portable_only{false};

constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

bool cpu_sha() {
  if constexpr (HAS_SHA_EXTENSION_CODE) {
    static const bool has = cpu_has_sha_extensions();
    return has;
  } else {
    return false;
  }
}

void compress(std::uint32_t* words, const std::uint8_t* data, std::size_t blocks) {
  if (blocks == 0) return;
#if defined(__x86_64__) || defined(__i386__)
  if (using_sha_extensions()) return blocks_sha(words, data, blocks);
#endif
  blocks_portable(words, data, blocks);
}

}  // namespace

void blocks_portable(std::uint32_t* words, const std::uint8_t* data, std::size_t blocks) {
  for (; blocks != 0; --blocks, data += BLOCK_BYTES) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
    std::uint32_t e = words[4], f = words[5], g = words[6], h = words[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                               ROUND_CONSTANTS[i] + w[i];
      const std::uint32_t t2 =
          (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    words[0] += a;
    words[1] += b;
    words[2] += c;
    words[3] += d;
    words[4] += e;
    words[5] += f;
    words[6] += g;
    words[7] += h;
  }
}

bool using_sha_extensions() { return cpu_sha() && !portable_only.load(std::memory_order_relaxed); }

PortableOnly::PortableOnly() : previous_(portable_only.exchange(true)) {}
PortableOnly::~PortableOnly() { portable_only.store(previous_); }

}  // namespace sha256_internal

using sha256_internal::BLOCK_BYTES;

Sha256::Sha256()
    : words_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::require_open() const {
  if (finished_) throw std::logic_error("SHA-256 already finished");
}

std::size_t Sha256::top_up(ByteView data) {
  const std::size_t held = length_ % BLOCK_BYTES;
  if (held == 0 || data.empty()) return 0;
  const std::size_t take = std::min(BLOCK_BYTES - held, data.size());
  std::memcpy(block_.data() + held, data.data(), take);
  length_ += take;
  if (held + take == BLOCK_BYTES) sha256_internal::compress(words_.data(), block_.data(), 1);
  return take;
}

void Sha256::absorb_aligned(ByteView data) {
  const std::size_t blocks = data.size() / BLOCK_BYTES;
  sha256_internal::compress(words_.data(), data.data(), blocks);
  const std::size_t rest = data.size() - blocks * BLOCK_BYTES;
  if (rest != 0) std::memcpy(block_.data(), data.data() + blocks * BLOCK_BYTES, rest);
  length_ += data.size();
}

void Sha256::update(ByteView data) {
  require_open();
  absorb_aligned(data.subspan(top_up(data)));
}

Sha256Digest Sha256::finish() {
  require_open();
  const std::uint64_t bits = length_ * 8;
  std::size_t held = length_ % BLOCK_BYTES;
  block_[held++] = 0x80;
  if (held > BLOCK_BYTES - 8) {
    std::fill(block_.begin() + static_cast<std::ptrdiff_t>(held), block_.end(), 0);
    sha256_internal::compress(words_.data(), block_.data(), 1);
    held = 0;
  }
  std::fill(block_.begin() + static_cast<std::ptrdiff_t>(held), block_.end() - 8, 0);
  sha256_internal::store_be32(block_.data() + 56, static_cast<std::uint32_t>(bits >> 32));
  sha256_internal::store_be32(block_.data() + 60, static_cast<std::uint32_t>(bits));
  sha256_internal::compress(words_.data(), block_.data(), 1);
  finished_ = true;
  Sha256Digest out{};
  for (std::size_t i = 0; i < words_.size(); ++i) {
    sha256_internal::store_be32(out.data() + 4 * i, words_[i]);
  }
  return out;
}

std::string Sha256::finish_hex() {
  const Sha256Digest digest = finish();
  return hex_encode(digest);
}

void sha256_update_both(Sha256& first, Sha256& second, ByteView data) {
  if (&first == &second) throw std::logic_error("SHA-256 pair of one state");
  first.require_open();
  second.require_open();
  if (!sha256_internal::using_sha_extensions()) {
    first.update(data);
    second.update(data);
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  // Each state first completes its own partial block alone; from there both run on whole blocks,
  // together for as many as both have, and what is left goes the single way.
  const std::size_t first_head = first.top_up(data);
  const std::size_t second_head = second.top_up(data);
  const ByteView first_rest = data.subspan(first_head);
  const ByteView second_rest = data.subspan(second_head);
  const std::size_t blocks = std::min(first_rest.size(), second_rest.size()) / BLOCK_BYTES;
  if (blocks != 0) {
    if (first_head == second_head) {
      sha256_internal::blocks_sha_same(first.words_.data(), second.words_.data(), first_rest.data(),
                                       blocks);
    } else {
      sha256_internal::blocks_sha_pair(first.words_.data(), first_rest.data(), second.words_.data(),
                                       second_rest.data(), blocks);
    }
    first.length_ += blocks * BLOCK_BYTES;
    second.length_ += blocks * BLOCK_BYTES;
  }
  first.absorb_aligned(first_rest.subspan(blocks * BLOCK_BYTES));
  second.absorb_aligned(second_rest.subspan(blocks * BLOCK_BYTES));
#endif
}

Sha256Digest sha256(ByteView data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

std::string sha256_file_hex(const std::filesystem::path& path, std::size_t block_size,
                            const Progress& progress) {
  return sha256_file(path, Links::Refuse, block_size, progress);
}

std::string sha256_fd_hex(int fd, std::size_t block_size, const Cancel& cancel) {
  Sha256 hasher;
  std::vector<std::uint8_t> buffer(block_size == 0 ? 1 << 20 : block_size);
  for (;;) {
    if (cancel) cancel();
    const std::size_t got = read_some(fd, buffer);
    if (got == 0) break;
    hasher.update(ByteView(buffer.data(), got));
  }
  return hasher.finish_hex();
}

std::string sha256_file(const std::filesystem::path& path, Links links, std::size_t block_size,
                        const Progress& progress, const Cancel& cancel) {
  // Only regular files have contents to hash: a FIFO or a device would block or never end. The
  // descriptor is closed on every way out, including a progress callback that throws to stop.
  const ReadableFile file = open_regular_file(path, links);
  Sha256 hasher;
  std::vector<std::uint8_t> buffer(block_size == 0 ? 1 << 20 : block_size);
  std::uint64_t done = 0;
  for (;;) {
    if (cancel) cancel();
    const std::size_t got = read_some(file.fd.get(), buffer);
    if (got == 0) break;
    hasher.update(ByteView(buffer.data(), got));
    done += got;
    if (progress) progress(done, std::max(done, file.status.size));
  }
  return hasher.finish_hex();
}

}  // namespace base
