// Values fixed when the service is built: the planner's verification keys and the package version.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vellox {

inline constexpr std::string_view VERSION = "0.1.0";

}  // namespace vellox

namespace vellox::build_security {

// Key id to the standard base64 text of a DER SubjectPublicKeyInfo (RSA, 3072 bits or more). The
// entries are build settings (VELLOX_PLANNER_KEY_ID, VELLOX_PLANNER_PUBLIC_KEY) so that a release
// carries the key of the planner it talks to. Looked up by exact, case-sensitive id.
// A development build (VELLOX_DEVELOPMENT_PLANNER) holds one more entry, the development key of
// the tests' loopback planner.
const std::map<std::string, std::string, std::less<>>& PLANNER_PUBLIC_KEYS();

// True in a development build: it trusts the development planner key, and the product-service
// trust settings (another certificate authority, another address) are honoured.
bool development_planner_trusted() noexcept;

}  // namespace vellox::build_security
