// SHA-256 block functions and the switch that picks them; only sha256*.cpp and their tests see it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu_switch.hpp"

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

// While on (the CPU has the SHA extensions), new Sha256 states run on them; otherwise on OpenSSL's
// digest. A state keeps the path it was made with.
CpuSwitch& sha_extensions();

}  // namespace base::sha256_internal
