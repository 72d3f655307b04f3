// The "zediduradi_archive" manifest extension of single-file intramodel envelopes: an archive of
// kind "generic" holding one intramodel payload, bound to the model file it restores and sealed by
// a contract digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vellox::zediduradi_contract {

// Top-level manifest key of the extension object.
inline constexpr std::string_view ZEDIDURADI_EXTENSION = "zediduradi_archive";
inline constexpr std::string_view ZEDIDURADI_ENVELOPE_FORMAT = "vellox-intramodel-envelope";
inline constexpr std::int64_t ZEDIDURADI_ENVELOPE_VERSION = 1;
inline constexpr std::string_view ZEDIDURADI_METHOD = "zediduradi-v1";
// The payload's own index format, version and leading bytes; they must stay equal to what the
// payload writer puts in every payload file.
inline constexpr std::string_view ZEDIDURADI_SUBFORMAT = "vellox-intramodel-experiment";
inline constexpr std::int64_t ZEDIDURADI_SUBFORMAT_VERSION = 1;
inline constexpr std::string_view ZEDIDURADI_MAGIC = "VXINTRA1";
// Member path of the payload file inside the envelope.
inline constexpr std::string_view ZEDIDURADI_ENTRY = "zediduradi/payload.vxintra";
// Form of every digest field, matched against the whole text.
inline constexpr std::string_view DIGEST = "[0-9a-f]{64}";

// Full match of the envelope label pattern "[A-Za-z0-9][A-Za-z0-9._-]{0,127}": 1 to 128 ASCII
// characters, the first a letter or digit.
bool is_safe_label(std::string_view text) noexcept;

// SHA-256 (64 lower-case hexadecimal digits) of the canonical JSON of `extension` without its
// top-level "contract_sha256" member; every other member, known or not, is hashed. Writers call it
// once every other member is in place. Throws std::invalid_argument when `extension` is not an
// object.
std::string zediduradi_contract_sha256(const base::Json& extension);

// Checks an extension value (any JSON value) against the manifest's already validated "entries"
// array. Returns normally when valid; otherwise throws FormatError with a fixed message for the
// first failing check, or the UnsafePathError of the member-path check for an unsafe source file
// name.
void validate_zediduradi_extension(const base::Json& extension, const base::Json& entries);

}  // namespace vellox::zediduradi_contract
