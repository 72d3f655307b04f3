// Small cryptographic helpers over OpenSSL that several modules need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace base::crypto {

// Whether `given` equals `secret`. The time taken depends only on the length of `secret` (and on
// whether the lengths differ), never on where the two texts first differ.
bool constant_time_equal(std::string_view given, std::string_view secret) noexcept;

// `count` bytes from the system's cryptographically secure source; throws std::runtime_error when
// that source fails.
Bytes random_bytes(std::size_t count);

// Overwrites `bytes` with zeros in a way the compiler may not drop, for buffers that held a secret,
// a message or an answer once they are no longer needed.
void secure_zero(std::span<std::uint8_t> bytes) noexcept;
void secure_zero(std::string& text) noexcept;  // the characters; the length stays

// HMAC-SHA-256 (RFC 2104) of `message` under `key`.
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message);

}  // namespace base::crypto
