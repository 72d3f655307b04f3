// SHA-256 block functions and the switch that picks them; only sha256*.cpp and their tests see it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base::sha256_internal {

inline constexpr std::size_t BLOCK_BYTES = 64;

// Each function runs `blocks` whole 64-byte blocks through the eight state words (native order).
void blocks_portable(std::uint32_t* words, const std::uint8_t* data, std::size_t blocks);

#if defined(__x86_64__) || defined(__i386__)
inline constexpr bool HAS_SHA_EXTENSION_CODE = true;
// CPUID: the SHA extensions and the SSSE3/SSE4.1 shuffles the block code uses.
bool cpu_has_sha_extensions();
void blocks_sha(std::uint32_t* words, const std::uint8_t* data, std::size_t blocks);
// Two states over their own blocks, interleaved so that each hides the other's round latency.
void blocks_sha_pair(std::uint32_t* first, const std::uint8_t* first_data, std::uint32_t* second,
                     const std::uint8_t* second_data, std::size_t blocks);
// Two states over the same blocks: the message schedule is computed once for both.
void blocks_sha_same(std::uint32_t* first, std::uint32_t* second, const std::uint8_t* data,
                     std::size_t blocks);
#else
inline constexpr bool HAS_SHA_EXTENSION_CODE = false;
#endif

// True while Sha256 and sha256_update_both use the SHA extensions: the CPU has them (checked
// once) and no PortableOnly is alive.
bool using_sha_extensions();

// While alive, every state runs the portable block function, so tests reach it on any CPU. Not
// for concurrent use with hashing on other threads that expects a particular path.
class PortableOnly {
 public:
  PortableOnly();
  ~PortableOnly();
  PortableOnly(const PortableOnly&) = delete;
  PortableOnly& operator=(const PortableOnly&) = delete;

 private:
  bool previous_;
};

}  // namespace base::sha256_internal
