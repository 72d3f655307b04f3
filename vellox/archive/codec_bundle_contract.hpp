// The "codec_bundle" manifest extension: an archive that carries the resources of one activation
// codec, each file declared by role with its media type, size and digest, under one logical digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vellox::codec_bundle_contract {

inline constexpr std::string_view CODEC_BUNDLE_FORMAT = "vellox-codec-bundle";
inline constexpr std::int64_t CODEC_BUNDLE_VERSION = 1;
inline constexpr std::size_t MAX_CODEC_RESOURCES = 64;

inline const std::map<std::string, std::string, std::less<>> RESOURCE_MEDIA_TYPES = {
    {"metadata", "application/json"},
    {"decoder-weights", "application/vnd.safetensors"},
    {"entropy-tables", "application/vnd.safetensors"},
    {"conformance-metadata", "application/json"},
    {"conformance-packet", "application/octet-stream"},
    {"conformance-tensors", "application/vnd.safetensors"},
};
inline const std::map<std::string, std::string, std::less<>> RESOURCE_SUFFIXES = {
    {"metadata", ".json"},
    {"decoder-weights", ".safetensors"},
    {"entropy-tables", ".safetensors"},
    {"conformance-metadata", ".json"},
    {"conformance-packet", ".hbg3"},
    {"conformance-tensors", ".safetensors"},
};
inline const std::set<std::string, std::less<>> REQUIRED_RESOURCES = {"metadata", "decoder-weights",
                                                                      "entropy-tables"};

// Checks a "codec_bundle" member (any JSON value) against the manifest's entry list, which the
// manifest validator has already accepted. Throws FormatError at the first broken rule.
void validate_codec_bundle(const base::Json& extension, const base::Json& entries);

// The logical digest: SHA-256 (lower-case hex) of the canonical JSON of the extension object
// without its "bundle_sha256". Writers use it to fill that member.
std::string codec_bundle_sha256(const base::Json& extension);

}  // namespace vellox::codec_bundle_contract
