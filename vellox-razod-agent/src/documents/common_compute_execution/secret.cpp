/*
 * Allocates, moves and wipes secret buffers. Dropping one goes through release, which zeroes the
 * bytes, shows them to the observer and only then frees them.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/secret.hpp"

#include <algorithm>
#include <atomic>

#include "base/crypto.hpp"

namespace vellox_razod_agent::common_compute_execution {

namespace {

std::atomic<SecretReleaseObserver> release_observer{nullptr};

}  // namespace

SecretBytes::SecretBytes(std::size_t size)
    : bytes_(size == 0 ? nullptr : new std::uint8_t[size]()), size_(size) {}

SecretBytes SecretBytes::copy_of(base::ByteView bytes) {
  SecretBytes secret;
  if (bytes.empty()) return secret;
  secret.bytes_.reset(new std::uint8_t[bytes.size()]);  // no zero fill: the copy covers it all
  secret.size_ = bytes.size();
  std::copy(bytes.begin(), bytes.end(), secret.data());
  return secret;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret has to be wiped first, since assigning the pointer would free it with its
    // content intact.
    release();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::release() noexcept {
  // A moved-from, empty or already released buffer is null, so releasing again does nothing and
  // the observer sees each buffer once.
  if (!bytes_) return;
  base::crypto::secure_zero(span());
  if (const SecretReleaseObserver observer = release_observer.load(std::memory_order_acquire)) {
    observer(view());
  }
  bytes_.reset();
  size_ = 0;
}

void set_secret_release_observer(SecretReleaseObserver observer) noexcept {
  release_observer.store(observer, std::memory_order_release);
}

}  // namespace vellox_razod_agent::common_compute_execution
