// The content binding's documents: the signed envelope and its payload, their one accepted byte
// form, and the keyring that verifies them. Verification is pure: it reads no file and changes
// nothing, and the keyring never changes after construction, so any thread may use both.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/resources/content_binding/content_binding.hpp"

namespace vellox_razod_agent::content_binding {

inline constexpr std::size_t MAX_BINDING_BYTES = 16384;
inline constexpr std::string_view ENVELOPE_FORMAT = "vellox-content-binding";
inline constexpr std::string_view PAYLOAD_FORMAT = "vellox-content-binding-payload";
inline constexpr std::string_view ALGORITHM = "ed25519";
inline constexpr std::string_view ADAPTER = "catalog-publisher-v1";
inline constexpr std::string_view AGENT_CAPABILITY = "vellox-common-k2k-agent-v1";
inline constexpr std::string_view CATALOG_ROOT = "ai-default-v1";
inline constexpr std::string_view AI_NAMESPACE = "ai";

struct ContentBindingPayload {
  std::string adapter;
  std::string agent_capability;
  std::string catalog_root;
  std::string format;
  std::optional<std::string> inference_authority_sha256;
  std::string namespace_;  // "namespace" on the wire
  std::string publisher_sha256;
  std::string source_revision;
  std::uint64_t version = 0;

  base::Json to_json() const;
};

struct ContentBindingEnvelope {
  std::string algorithm;
  std::string format;
  std::string key_id;
  ContentBindingPayload payload;
  std::string signature;
  std::uint64_t version = 0;

  base::Json to_json() const;
};

// The one accepted byte form: members in ascending byte order, compact, minimal escapes, integers
// in plain decimal, other numbers in their shortest form, one line feed at the end. Invalid for a
// value that has no such form.
std::variant<std::string, ContentBindingError> canonical_document(const base::Json& value);

// 1 to 96 bytes, each an ASCII letter, digit, "-", "." or "_".
bool valid_identifier(std::string_view text) noexcept;

class ContentBindingKeyring {
 public:
  using Entry = std::pair<std::string, std::array<std::uint8_t, 32>>;
  // Each key id valid and new, each key a curve point, at least one entry; else Invalid.
  static std::variant<ContentBindingKeyring, ContentBindingError> create(
      std::span<const Entry> entries);

  // 1 to 16384 bytes ending in a line feed, canonical as parsed and as typed, then `verify`.
  std::variant<VerifiedContentBinding, ContentBindingError> verify_bytes(
      std::string_view bytes) const;
  std::variant<VerifiedContentBinding, ContentBindingError> verify(
      const ContentBindingEnvelope& envelope) const;

 private:
  std::optional<transport::document::Keyring> keys_;
};

}  // namespace vellox_razod_agent::content_binding
