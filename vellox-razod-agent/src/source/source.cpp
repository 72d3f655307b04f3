/*
 * Accepts or rejects identifier text byte by byte, and gives Source its own superframe behaviour:
 * support is reported as false and a read fails with SourceError::Invalid.
 */
#include "vellox-razod-agent/src/source/source.hpp"

namespace vellox_razod_agent::source {
namespace {

// Explicit ASCII ranges keep the result independent of the locale and reject each byte of a
// multi-byte UTF-8 character.
bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > MAX_IDENTIFIER_BYTES || !is_alnum(text.front())) return false;
  for (char c : text) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool Source::supports_k2k_superframes() const { return false; }

std::uint64_t Source::read_superframe(const k2k::K2kSuperframe&, std::string_view, ByteSink&) {
  throw SourceFailure(SourceError::Invalid);
}

// The observer runs before the read starts, so it is called even when the read then throws.
std::uint64_t Source::read_superframe_observed(const k2k::K2kSuperframe& superframe,
                                               std::string_view request_id, ByteSink& sink,
                                               const RequestObserver& observer) {
  if (observer) observer();
  return read_superframe(superframe, request_id, sink);
}

}  // namespace vellox_razod_agent::source
