// What the signer's desktop verbs and its common-compute key broker share: the names the program
// is signed and installed with, the one rejection line, the zeroing of texts and the key
// fingerprint. Byte buffers are zeroed by base::crypto::secure_zero; canonical URL-safe base64 is
// base::base64url_encode and base::base64url_decode.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace device_signer {

// The signer's own code-signing identifier and the team identifier every signature it accepts
// must carry.
inline constexpr std::string_view OWN_IDENTIFIER = "ai.vellox.local.device-signer";
inline constexpr std::string_view TEAM_IDENTIFIER = "QJ4WMR7KZN";

// The application tag of an installation key is this prefix and the installation id.
inline constexpr std::string_view INSTALLATION_TAG_PREFIX = "ai.vellox.local.installation-key.v1.";

// Written to standard error, and nothing else anywhere, whenever a run fails.
inline constexpr std::string_view REJECTION_LINE = "device signer rejected request\n";

// Overwrites a text's characters with zeros as base::crypto::secure_zero does for bytes (a text
// that held a message or an answer); its length stays.
void secure_zero(std::string& text) noexcept;

// SHA-256 of a public key's bytes as 64 lower-case hexadecimal digits.
std::string fingerprint(base::ByteView public_key);

}  // namespace device_signer
