// The pre-parse scan of every localize document: one pass over the bytes, without building a
// value, that bounds the length, the nesting (64 levels) and the token count (2,000,000 strings,
// scalars and opening brackets), and finds text that cannot be JSON, so that no tree is built for
// a document that is too large, too deep or too long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vellox_localize_contracts::json_bounds {

inline constexpr std::size_t MAX_DEPTH = 64;
inline constexpr std::size_t MAX_TOKENS = 2'000'000;

enum class JsonBoundsFailure : std::uint8_t {
  Size,    // empty, or longer than the bound
  Limits,  // nesting deeper than 64, or more than 2,000,000 tokens
  Syntax,  // bytes that cannot be JSON
};

struct JsonBoundsReport {
  bool ok = false;
  JsonBoundsFailure failure = JsonBoundsFailure::Syntax;  // when not ok
  std::size_t tokens = 0;
  std::size_t depth = 0;  // the greatest nesting reached
};

// Allocates nothing: the closers wait in a fixed array of 64 entries.
JsonBoundsReport inspect_localize_json(std::string_view text, std::size_t bound) noexcept;

}  // namespace vellox_localize_contracts::json_bounds
