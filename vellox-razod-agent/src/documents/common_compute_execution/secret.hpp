// A buffer that holds a secret (a key, a shared secret, a plaintext): fixed in size once made, so
// that no copy is left behind by a reallocation, movable but not copyable, and wiped when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/bytes.hpp"

namespace vellox_razod_agent::common_compute_execution {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // all zero
  // A copy of `bytes` (the caller wipes its own).
  static SecretBytes copy_of(base::ByteView bytes);
  ~SecretBytes() { release(); }
  SecretBytes(SecretBytes&& other) noexcept
      : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() noexcept { return bytes_.get(); }
  const std::uint8_t* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {bytes_.get(), size_}; }
  base::ByteView view() const noexcept { return {bytes_.get(), size_}; }
  // Wipes and frees now.
  void release() noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// Test hook: called with every secret buffer after it is wiped and before its memory is freed.
using SecretReleaseObserver = void (*)(base::ByteView wiped);
void set_secret_release_observer(SecretReleaseObserver observer) noexcept;

}  // namespace vellox_razod_agent::common_compute_execution
