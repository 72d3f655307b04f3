/*
 * Holds the identifier check and the defaults for sources without superframes, which refuse such
 * reads.
 */
#include "vellox-razod-agent/src/transfer/source/source.hpp"

#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::source {

bool is_identifier(std::string_view text) noexcept {
  return transport::document::is_identifier(text, MAX_IDENTIFIER_BYTES);
}

bool Source::supports_k2k_superframes() const { return false; }

std::uint64_t Source::read_superframe(const k2k::K2kSuperframe&, std::string_view, ByteSink&) {
  throw SourceFailure(SourceError::Invalid);
}

std::uint64_t Source::read_superframe_observed(const k2k::K2kSuperframe& superframe,
                                               std::string_view request_id, ByteSink& sink,
                                               const RequestObserver& observer) {
  // An empty observer is skipped, as calling it would throw std::bad_function_call. It runs before
  // the read, so it has run even if the read fails.
  if (observer) observer();
  return read_superframe(superframe, request_id, sink);
}

}  // namespace vellox_razod_agent::source
