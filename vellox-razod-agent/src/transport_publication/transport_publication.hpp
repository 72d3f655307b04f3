// The error of transport publication: handing the staged, verified assets of a transport plan to
// the catalog. Every transport publisher reports its failures as one of these four values.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace vellox_razod_agent::transport_publication {

enum class TransportPublicationError : std::uint8_t { Invalid, Integrity, Storage, Cancelled };

// "transport_publication_invalid", ..., "transport_publication_cancelled".
std::string_view display(TransportPublicationError error) noexcept;
// "Invalid", "Integrity", "Storage", "Cancelled".
std::string_view debug_name(TransportPublicationError error) noexcept;

// The error carried behind a general error; what() is the display text.
class TransportPublicationFailure : public std::runtime_error {
 public:
  explicit TransportPublicationFailure(TransportPublicationError error);
  TransportPublicationError code() const noexcept { return code_; }

 private:
  TransportPublicationError code_;
};

}  // namespace vellox_razod_agent::transport_publication
