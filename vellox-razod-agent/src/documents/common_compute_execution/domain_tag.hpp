// Domain tags of signatures, associated data and key derivation: upper-case ASCII names used as
// their bytes followed by one zero byte, which is part of the signed or derived input.
#pragma once

#include <cstddef>
#include <string_view>

namespace vellox_razod_agent::common_compute_execution {

// The tag's bytes and its zero byte, from a string literal.
template <std::size_t N>
constexpr std::string_view domain_tag(const char (&tag)[N]) noexcept {
  return std::string_view(tag, N);  // N counts the literal's terminating zero byte
}

}  // namespace vellox_razod_agent::common_compute_execution
