/*
 * Turns a publication error into its display text or its name by table lookup, and builds the
 * exception whose what() is the display text.
 */
#include "vellox-razod-agent/src/documents/transport_publication/transport_publication.hpp"

#include <array>
#include <string>

namespace vellox_razod_agent::transport_publication {
namespace {

// Indexed by the enumerator's value, so both tables must follow the enum's order: Storage has
// value 2 and reads the third entry.
constexpr std::array<std::string_view, 4> DISPLAY = {
    "transport_publication_invalid", "transport_publication_integrity",
    "transport_publication_storage", "transport_publication_cancelled"};
constexpr std::array<std::string_view, 4> NAMES = {"Invalid", "Integrity", "Storage", "Cancelled"};

}  // namespace

std::string_view display(TransportPublicationError error) noexcept {
  return DISPLAY[static_cast<std::size_t>(error)];
}

std::string_view debug_name(TransportPublicationError error) noexcept {
  return NAMES[static_cast<std::size_t>(error)];
}

TransportPublicationFailure::TransportPublicationFailure(TransportPublicationError error)
    : std::runtime_error(std::string(display(error))), code_(error) {}

}  // namespace vellox_razod_agent::transport_publication
