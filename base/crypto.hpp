// Small cryptographic helpers over OpenSSL that several modules need.
#pragma once

#include <string_view>

namespace base::crypto {

// Whether `given` equals `secret`. The time taken depends only on the length of `secret` (and on
// whether the lengths differ), never on where the two texts first differ.
bool constant_time_equal(std::string_view given, std::string_view secret) noexcept;

}  // namespace base::crypto
