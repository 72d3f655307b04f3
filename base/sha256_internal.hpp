// SHA-256 block functions and the switch that picks them; only sha256*.cpp and their tests see it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base::sha256_internal {

inline constexpr std::size_t BLOCK_BYTES = 64;

#if defined(__x86_64__) || defined(__i386__)
// CPUID: the SHA extensions and the SSSE3/SSE4.1 shuffles the block code uses.
bool cpu_has_sha_extensions();
// Each runs `blocks` whole 64-byte blocks through the eight state words (native order).
void blocks_sha(std::uint32_t* words, const std::uint8_t* data, std::size_t blocks);
// Two states over their own blocks, interleaved so that each hides the other's round latency.
void blocks_sha_pair(std::uint32_t* first, const std::uint8_t* first_data, std::uint32_t* second,
                     const std::uint8_t* second_data, std::size_t blocks);
// Two states over the same blocks: the message schedule is computed once for both.
void blocks_sha_same(std::uint32_t* first, std::uint32_t* second, const std::uint8_t* data,
                     std::size_t blocks);
#endif

// True while new Sha256 states run on the SHA extensions: the CPU has them (checked once) and no
// WithoutShaExtensions is alive. Otherwise they run on OpenSSL's digest.
bool using_sha_extensions();

// While alive, new states run on OpenSSL's digest as on a CPU without the SHA extensions, so tests
// reach that path on any CPU. A state keeps the path it was made with.
class WithoutShaExtensions {
 public:
  WithoutShaExtensions();
  ~WithoutShaExtensions();
  WithoutShaExtensions(const WithoutShaExtensions&) = delete;
  WithoutShaExtensions& operator=(const WithoutShaExtensions&) = delete;

 private:
  bool previous_;
};

}  // namespace base::sha256_internal
