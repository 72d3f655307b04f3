/*
 * Scans JSON text once, left to right, keeping a stack of the closing brackets still expected and
 * a count of tokens. Commas and colons are passed over like white space, and scalars are not
 * checked, so a good report means bounded and balanced, not valid JSON. For example, {"a":[1,2]}
 * reports 5 tokens and depth 2.
 */
#include "common-localize/vellox-localize-contracts/src/json_bounds.hpp"

#include <array>

namespace vellox_localize_contracts::json_bounds {

namespace {

bool skipped(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ':';
}

bool ends_scalar(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

JsonBoundsReport failed(JsonBoundsFailure failure) {
  JsonBoundsReport report;
  report.failure = failure;
  return report;
}

}  // namespace

JsonBoundsReport inspect_localize_json(std::string_view text, std::size_t bound) noexcept {
  if (text.empty() || text.size() > bound) return failed(JsonBoundsFailure::Size);
  std::array<char, MAX_DEPTH> closers{};
  std::size_t open = 0;
  std::size_t tokens = 0;
  std::size_t depth = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (skipped(c)) {
      ++i;
      continue;
    }
    if (c == '{' || c == '[') {
      // Checked before the push, which would otherwise write past the fixed array.
      if (open == MAX_DEPTH) return failed(JsonBoundsFailure::Limits);
      closers[open++] = c == '{' ? '}' : ']';
      if (open > depth) depth = open;
      ++i;
    } else if (c == '}' || c == ']') {
      if (open == 0 || closers[open - 1] != c) return failed(JsonBoundsFailure::Syntax);
      --open;
      ++i;
      // Skips the token count below; only the opening bracket counts.
      continue;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        // As a signed char, a UTF-8 byte of 0x80 or more would be negative and be refused as a
        // control byte.
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\\') {
          // Steps over the escaped byte so that \" does not end the string. A backslash as the
          // last byte moves i past n, which leaves the string unclosed.
          i += 2;
          continue;
        }
        if (b == '"') {
          ++i;
          closed = true;
          break;
        }
        if (b < 0x20) return failed(JsonBoundsFailure::Syntax);
        ++i;
      }
      if (!closed) return failed(JsonBoundsFailure::Syntax);
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 'f' || c == 'n' || c == 't') {
      while (i < n && !ends_scalar(text[i])) ++i;
    } else {
      return failed(JsonBoundsFailure::Syntax);
    }
    if (++tokens == MAX_TOKENS + 1) return failed(JsonBoundsFailure::Limits);
  }
  if (tokens == 0 || open != 0) return failed(JsonBoundsFailure::Syntax);
  JsonBoundsReport report;
  report.ok = true;
  report.tokens = tokens;
  report.depth = depth;
  return report;
}

}  // namespace vellox_localize_contracts::json_bounds
