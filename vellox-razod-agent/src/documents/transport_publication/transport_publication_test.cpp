/*
 * Checks for each of the four errors that both texts are right and that the exception shows the
 * display text through its base class.
 */
#include "vellox-razod-agent/src/documents/transport_publication/transport_publication.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace vellox_razod_agent::transport_publication {
namespace {

TEST(TransportPublicationError, DisplaysItsTextAndDebugsItsName) {
  const std::vector<std::tuple<TransportPublicationError, std::string, std::string>> cases = {
      {TransportPublicationError::Invalid, "transport_publication_invalid", "Invalid"},
      {TransportPublicationError::Integrity, "transport_publication_integrity", "Integrity"},
      {TransportPublicationError::Storage, "transport_publication_storage", "Storage"},
      {TransportPublicationError::Cancelled, "transport_publication_cancelled", "Cancelled"},
  };
  for (const auto& [error, text, name] : cases) {
    EXPECT_EQ(display(error), text);
    EXPECT_EQ(debug_name(error), name);
    // Binding the temporary to a const reference keeps the whole exception alive until the end of
    // the loop body, so what() may still be read below.
    const std::runtime_error& general = TransportPublicationFailure(error);
    EXPECT_EQ(std::string(general.what()), text);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::transport_publication
