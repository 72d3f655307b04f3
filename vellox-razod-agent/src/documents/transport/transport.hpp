// The transport plan: which catalog artifacts, objects and asset files travel between nodes, each
// asset with its transport identity and the plan with its revision identity. Its exact reader
// accepts nothing but the canonical bytes of a valid plan; its validation is what every code path
// runs before acting on a plan. Pure functions; plans are immutable values any thread may read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vellox_razod_agent::transport {

// The failure of a plan document (shared with the origin plan). It carries no detail.
enum class PlanDocumentError : std::uint8_t {
  TooLarge,
  InvalidJson,
  NonCanonical,
  InvalidSchema,
  InvalidOrder,
  ReferenceMismatch,
  IdentifierMismatch,
  TotalsMismatch,
};
// The variant's name ("ReferenceMismatch").
std::string_view debug_name(PlanDocumentError error) noexcept;

// What the plan operations throw; what() is the variant's name.
class PlanDocumentFailure : public std::runtime_error {
 public:
  explicit PlanDocumentFailure(PlanDocumentError error);
  PlanDocumentError code() const noexcept { return code_; }

 private:
  PlanDocumentError code_;
};

inline constexpr std::string_view TRANSPORT_PLAN_FORMAT = "vellox-transport-plan";
inline constexpr std::uint64_t TRANSPORT_PLAN_VERSION = 2;
inline constexpr std::size_t MAX_TRANSPORT_PLAN_BYTES = 268435456;
inline constexpr std::size_t MAX_PLAN_ENTRIES = 500000;
inline constexpr std::uint64_t MAX_MANIFEST_SIZE = 67108864;
inline constexpr std::uint64_t MAX_STORED_SIZE = 67108864;
inline constexpr std::uint64_t MAX_PHYSICAL_SIZE = 67174400;
inline constexpr std::uint64_t MAX_ASSET_BYTES = 134217728;
inline constexpr std::uint64_t MAX_PLAN_PHYSICAL_BYTES = 17592186044416;  // 2^44

// In sort order of the assets.
enum class AssetKind : std::uint8_t { ArtifactManifest, ObjectMetadata, ObjectPayload };
enum class TransportArtifactKind : std::uint8_t { Checkpoint, Adapter, Activations, Generic };
// "artifact-manifest", ...; "checkpoint", ...
std::string_view json_text(AssetKind kind) noexcept;
std::string_view json_text(TransportArtifactKind kind) noexcept;

struct TransportCodec {
  std::string name;
  std::uint64_t version = 0;
  std::string contract_sha256;

  friend bool operator==(const TransportCodec&, const TransportCodec&) = default;
  base::Json to_json() const;
  static std::optional<TransportCodec> read(const base::Json& value);
};

struct TransportArtifact {
  std::string id;
  std::string name;
  TransportArtifactKind kind = TransportArtifactKind::Generic;
  std::optional<std::string> base_artifact;
  std::uint64_t manifest_size = 0;
  std::optional<TransportCodec> codec;

  friend bool operator==(const TransportArtifact&, const TransportArtifact&) = default;
  base::Json to_json() const;  // "base_artifact" as null when absent, "codec" left out
  static std::optional<TransportArtifact> read(const base::Json& value);
};

struct TransportObject {
  std::string id;
  std::uint64_t stored_size = 0;
  std::uint64_t physical_size = 0;

  friend bool operator==(const TransportObject&, const TransportObject&) = default;
  base::Json to_json() const;
  static std::optional<TransportObject> read(const base::Json& value);
};

struct TransportAsset {
  std::uint64_t ordinal = 0;
  AssetKind kind = AssetKind::ArtifactManifest;
  std::string transport_id;
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;

  friend bool operator==(const TransportAsset&, const TransportAsset&) = default;
  base::Json to_json() const;
  static std::optional<TransportAsset> read(const base::Json& value);
};

struct TransportTotals {
  std::uint64_t assets = 0;
  std::uint64_t physical_bytes = 0;

  friend bool operator==(const TransportTotals&, const TransportTotals&) = default;
  base::Json to_json() const;
  static std::optional<TransportTotals> read(const base::Json& value);
};

struct TransportPlan {
  std::string format;
  std::uint64_t version = 0;
  std::string revision_id;
  std::vector<TransportArtifact> artifacts;
  std::vector<TransportObject> objects;
  std::vector<TransportAsset> assets;
  TransportTotals totals;

  friend bool operator==(const TransportPlan&, const TransportPlan&) = default;

  // Every rule of the document, in order; throws the first failing rule's PlanDocumentFailure.
  void validate() const;
  // The canonical bytes (stored, hashed and compared); throws TooLarge. Does not validate.
  std::string canonical_bytes() const;
  // The revision identity the plan should carry (the digest of the plan without "revision_id").
  std::string computed_revision_id() const;

  base::Json to_json() const;
  // Object or positional array form; no rule checked.
  static std::optional<TransportPlan> read(const base::Json& value);
};

// The only exact reader: the canonical bytes of a valid plan, else its PlanDocumentFailure.
TransportPlan parse_transport_plan(std::string_view bytes);

// The transport identity of an asset: SHA-256 of the canonical object of its kind, path, bytes
// and sha256 (its own ordinal and transport_id do not enter).
std::string transport_id(const TransportAsset& asset);

// 1 to 512 bytes, no leading "/", no backslash, no empty, "." or ".." segment.
bool is_safe_path(std::string_view path) noexcept;

// The canonical bytes of any value under the plan's bound; throws TooLarge or InvalidSchema.
std::string canonical_json(const base::Json& value);

bool strictly_ordered(std::span<const std::string> texts) noexcept;

}  // namespace vellox_razod_agent::transport
