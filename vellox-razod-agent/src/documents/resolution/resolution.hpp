// The signed resolution: the coordination server's answer to one pull, binding the pull command
// for a short window to one transport plan, one origin plan and one distribution policy, signed
// with a key of the product keyring. It enters the agent only through parse_resolution_envelope,
// which checks the exact canonical bytes, the strict Ed25519 signature and then every rule of the
// payload. Pure functions; envelopes and keyrings are immutable values any thread may read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

namespace vellox_razod_agent::resolution {

// In code order: the resolver maps codes 0 to 3 to an invalid response and the rest to a denial.
enum class ResolutionError : std::uint8_t {
  TooLarge,
  InvalidJson,
  NonCanonical,
  InvalidSchema,
  InvalidBinding,
  InvalidPolicy,
  InvalidTime,
  UnknownKey,
  InvalidSignature,
};
// "resolution_too_large", ..., "resolution_invalid_signature".
std::string_view code(ResolutionError error) noexcept;
// The variant's name ("InvalidBinding").
std::string_view debug_name(ResolutionError error) noexcept;

// What the resolution operations throw; what() is the code.
class ResolutionFailure : public std::runtime_error {
 public:
  explicit ResolutionFailure(ResolutionError error);
  ResolutionError code() const noexcept { return code_; }

 private:
  ResolutionError code_;
};

inline constexpr std::string_view RESOLUTION_FORMAT = "vellox-razod-resolution";
inline constexpr std::uint64_t RESOLUTION_VERSION = 1;
inline constexpr std::size_t MAX_RESOLUTION_BYTES = 16777216;
inline constexpr std::string_view RESOLUTION_SIGNING_TAG = "VELLOX-RAZOD-RESOLUTION-V1";
inline constexpr std::uint64_t MAX_RESOLUTION_LIFETIME = 86400;
inline constexpr std::uint64_t RESOLUTION_CLOCK_ALLOWANCE = 300;
inline constexpr std::size_t MAX_RESOLUTION_KEYS = 16;

enum class ResolutionAlgorithm : std::uint8_t { Ed25519 };
enum class DistributionClass : std::uint8_t {
  PublicRedistributable,
  OriginOnly,
  OrganizationPrivate
};
enum class Redistribution : std::uint8_t { Public, OriginOnly, Organization };
enum class AuthorizedSourceClass : std::uint8_t {
  Origin,
  Peer,
  Lan,
  OrganizationSeed,
  ManagedSeed,
  Relay,
};
enum class DiscoveryScope : std::uint8_t { Public, Organization, Disabled };
enum class SeedingScope : std::uint8_t { Public, Organization, Disabled };
enum class RetentionScope : std::uint8_t { PersistentCache, SessionOnly };
enum class AuditScope : std::uint8_t { Standard, Required };

std::string_view json_text(ResolutionAlgorithm value) noexcept;
std::string_view json_text(DistributionClass value) noexcept;
std::string_view json_text(Redistribution value) noexcept;
std::string_view json_text(AuthorizedSourceClass value) noexcept;
std::string_view json_text(DiscoveryScope value) noexcept;
std::string_view json_text(SeedingScope value) noexcept;
std::string_view json_text(RetentionScope value) noexcept;
std::string_view json_text(AuditScope value) noexcept;

struct DistributionPolicy {
  std::string policy_id;
  DistributionClass distribution_class = DistributionClass::OriginOnly;
  std::string publisher_id;
  std::optional<std::string> scope_id;
  std::optional<std::string> model_card_sha256;
  std::optional<std::string> module_manifest_sha256;
  std::optional<std::string> runtime_catalog_sha256;
  std::string license_id;
  std::string license_evidence_id;
  bool gated = false;
  Redistribution redistribution = Redistribution::OriginOnly;
  std::vector<AuthorizedSourceClass> permitted_sources;
  DiscoveryScope discovery = DiscoveryScope::Disabled;
  SeedingScope seeding = SeedingScope::Disabled;
  RetentionScope retention = RetentionScope::PersistentCache;
  AuditScope audit = AuditScope::Standard;
  std::vector<std::string> allowed_regions;

  friend bool operator==(const DistributionPolicy&, const DistributionPolicy&) = default;
  // "scope_id" as null when absent; absent digest members left out.
  base::Json to_json() const;
  static std::optional<DistributionPolicy> read(const base::Json& value);
  // The identity the policy should carry (the digest of the policy without "policy_id").
  std::string computed_policy_id() const;
};

struct ResolutionPayload {
  std::string resolution_id;
  state::PullCommand request;
  transport::TransportPlan transport;
  origin::OriginPlan origin;
  DistributionPolicy policy;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;

  friend bool operator==(const ResolutionPayload&, const ResolutionPayload&) = default;

  // Whether the payload may be acted on at `now` (seconds since 1970): the parts, the policy,
  // its class, the binding to the kind of pull, the window and the payload's identity, in that
  // order. Throws the first failing rule's ResolutionFailure.
  void validate(std::uint64_t now) const;
  // The identity the payload should carry (the digest of the payload without "resolution_id").
  std::string computed_resolution_id() const;

  base::Json to_json() const;
  static std::optional<ResolutionPayload> read(const base::Json& value);
};

struct ResolutionEnvelope {
  std::string format;
  std::uint64_t version = 0;
  std::string key_id;
  ResolutionAlgorithm algorithm = ResolutionAlgorithm::Ed25519;
  ResolutionPayload payload;
  std::string signature;

  friend bool operator==(const ResolutionEnvelope&, const ResolutionEnvelope&) = default;

  // The stored and compared form; throws TooLarge or InvalidSchema.
  std::string canonical_bytes() const;
  // "VELLOX-RAZOD-RESOLUTION-V1", one zero byte, then the canonical envelope without its
  // signature; throws TooLarge or InvalidSchema.
  std::string signing_bytes() const;
  // What the download keeps of an accepted envelope; checks nothing.
  state::ResolvedPull resolved_pull() const;

  base::Json to_json() const;
  static std::optional<ResolutionEnvelope> read(const base::Json& value);
};

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The trusted resolution keys by key id, in ascending byte order of the ids; 1 to 16 of them.
class ResolutionKeyring {
 public:
  // Throws InvalidSchema for a bad or repeated key id, a 17th key, bytes that are no curve point
  // or no key at all.
  static ResolutionKeyring create(std::span<const std::pair<std::string, Ed25519PublicKey>> keys);

  const Ed25519PublicKey* find(std::string_view key_id) const { return keys_.find(key_id); }
  const std::map<std::string, Ed25519PublicKey, std::less<>>& keys() const { return keys_.keys(); }
  const transport::document::Keyring& ring() const { return keys_; }
  // The same ids and keys as the keyring of signed peer tickets; throws its PeerTicketFailure.
  peer_ticket::PeerTicketKeyring peer_ticket_keyring() const;

 private:
  transport::document::Keyring keys_;
};

// The product keyring: the one pair start-up trusts, its key id and its Ed25519 public key as 64
// lower-case hexadecimal digits. Throws InvalidSchema for anything else, which stops start-up.
ResolutionKeyring product_keyring(std::string_view key_id, std::string_view public_key_hex);

// The only way a resolution enters the agent: the exact canonical bytes of a well-formed
// envelope whose signature verifies under the keyring's key and whose payload is valid at `now`.
// Throws the first failing step's ResolutionFailure.
ResolutionEnvelope parse_resolution_envelope(std::string_view bytes,
                                             const ResolutionKeyring& keyring, std::uint64_t now);

// The canonical bytes of any value under the resolution's bound; throws TooLarge or
// InvalidSchema.
std::string canonical_json(const base::Json& value);

// 1 to `max_bytes` bytes, the first an ASCII letter or digit, each a letter, digit, ".", "_",
// ":" or "-".
bool is_identifier(std::string_view text, std::size_t max_bytes) noexcept;
bool strictly_ordered(std::span<const std::string> texts) noexcept;

}  // namespace vellox_razod_agent::resolution
