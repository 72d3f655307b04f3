// Smart offload previews: the facts the local service gathered about one artifact (its identity,
// its recovery source, the user's contribution admission, the protected storage capacity), read
// only from their one canonical text, and the fixed local policy "smart-offload-local-preview-v1"
// that answers whether the artifact's local bytes could come back freely, only through protected
// custody, or not at all. A decision is advice: it never authorizes a removal, a custody change or
// a billing change. Pure functions; the store is stores/smart_offload_store/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace vellox_razod_agent::smart_offload {

enum class SmartOffloadError : std::uint8_t {
  Conflict,
  Corrupt,
  FutureSchema,
  InvalidRequest,
  NotFound,
  Storage,
  Unauthorized,
  Unavailable,
};
// "smart_offload_idempotency_conflict", "smart_offload_state_corrupt",
// "smart_offload_future_schema", "smart_offload_invalid_request",
// "smart_offload_preview_not_found", "smart_offload_storage_unavailable",
// "smart_offload_product_unauthorized", "smart_offload_preview_unavailable".
std::string_view code(SmartOffloadError error) noexcept;
// 409, 500, 503, 400, 404, 503, 403, 503.
int http_status(SmartOffloadError error) noexcept;

template <class T>
using Result = std::variant<T, SmartOffloadError>;

enum class ArtifactKind : std::uint8_t {
  AiCheckpoint,
  AiFinetune,
  AiLora,
  AiModel,
  AiQuantization,
  AiRepository,
  QuarnAsset,
  QuarnBuild,
  QuarnConfiguration,
  QuarnInstallation,
  QuarnMod,
  QuarnSave,
  Other,
};
enum class SourceClass : std::uint8_t {
  HuggingFacePublicImmutable,
  None,
  OfficialLauncher,
  Redistributable,
  SameOwner,
  T1r,
  K2kCoverage,
};
enum class EligibilityClass : std::uint8_t { FreeRecoverable, Ineligible, ProtectedRequired };
enum class RecoverySemantics : std::uint8_t { ExactClosureRestore, None, OfficialReinstall };
// In the order a decision lists them.
enum class Reason : std::uint8_t {
  CoverageUnverified,
  CustodyNotPermitted,
  FreeCoverageVerified,
  KarmaAdmissionRequired,
  LocalModification,
  OfficialReinstallAvailable,
  PrivateOrNoRecoverableSource,
  ProtectedExpansionInsufficient,
  ProtectedExpansionRequired,
  PublicSourceNotDurable,
  SourceAuthorityUnverified,
  T1rDisabled,
  UnsupportedProductSource,
};

// The exact upper-case wire texts.
std::string_view wire_value(ArtifactKind value) noexcept;
std::string_view wire_value(SourceClass value) noexcept;
std::string_view wire_value(EligibilityClass value) noexcept;
std::string_view wire_value(RecoverySemantics value) noexcept;
std::string_view wire_value(Reason value) noexcept;

struct AdmissionFacts {
  bool karma_admitted = false;
  std::string karma_policy_version;
  friend bool operator==(const AdmissionFacts&, const AdmissionFacts&) = default;
};

struct ArtifactFacts {
  std::string artifact_id;
  std::string closure_digest;
  bool custody_allowed = false;
  bool identity_verified = false;
  bool immutable = false;
  ArtifactKind kind = ArtifactKind::Other;
  std::uint64_t logical_bytes = 0;
  bool modified = false;
  std::string product;  // "ai", "quarn" or "fennet" as read; validation admits the first two
  friend bool operator==(const ArtifactFacts&, const ArtifactFacts&) = default;
};

struct ProtectedExpansionPreview {
  bool active = false;
  std::uint64_t committed_bytes = 0;
  bool product_scoped = false;
  std::uint64_t quota_bytes = 0;
  std::uint64_t reservation_limit_bytes = 0;
  std::uint64_t reserved_bytes = 0;
  friend bool operator==(const ProtectedExpansionPreview&,
                         const ProtectedExpansionPreview&) = default;
};

struct SourceFacts {
  bool authority_verified = false;
  SourceClass source_class = SourceClass::None;  // "class"
  bool coverage_verified = false;
  bool exact_bytes = false;
  std::uint64_t expires_unix = 0;
  std::uint64_t independent_failure_domains = 0;
  bool managed_repair_available = false;
  bool policy_enabled = false;
  bool prior_archive_receipt_verified = false;
  bool requires_revocable_credential = false;
  bool same_owner_verified = false;
  friend bool operator==(const SourceFacts&, const SourceFacts&) = default;
};

inline constexpr std::string_view PREVIEW_FORMAT = "vellox-smart-offload-preview";
inline constexpr std::string_view POLICY_VERSION = "smart-offload-local-preview-v1";

struct SmartOffloadPreviewRequest {
  AdmissionFacts admission;
  ArtifactFacts artifact;
  std::optional<ProtectedExpansionPreview> expansion;
  bool expansion_observed = false;
  std::string format;
  std::uint64_t now_unix = 0;
  std::string request_id;
  SourceFacts source;
  std::uint64_t version = 0;

  // Every member; an absent expansion is null.
  base::Json to_json() const;
  friend bool operator==(const SmartOffloadPreviewRequest&,
                         const SmartOffloadPreviewRequest&) = default;
};

struct SmartOffloadPreviewDecision {
  std::string artifact_id;
  bool authorizes_billing_mutation = false;
  bool authorizes_custody_mutation = false;
  bool authorizes_local_removal = false;
  EligibilityClass eligibility = EligibilityClass::Ineligible;  // "class"
  std::string decision_digest;
  std::uint64_t expires_unix = 0;
  bool fits_protected_expansion = false;
  std::string format;
  std::uint64_t logical_bytes = 0;
  std::string plan_id;
  std::string policy_version;
  std::string product;
  std::uint64_t protected_bytes = 0;
  std::uint64_t protected_expansion_remaining_bytes = 0;
  std::vector<Reason> reasons;
  RecoverySemantics recovery_semantics = RecoverySemantics::None;
  std::string request_id;
  SourceClass source_class = SourceClass::None;
  std::uint64_t version = 0;

  base::Json to_json() const;
  // Exactly the twenty members with their types and wire texts; anything else is nothing. No
  // value rules: see validate_integrity.
  static std::optional<SmartOffloadPreviewDecision> read(const base::Json& value);
  // The decision's own checks, its digest last. Corrupt.
  std::optional<SmartOffloadError> validate_integrity() const;
  friend bool operator==(const SmartOffloadPreviewDecision&,
                         const SmartOffloadPreviewDecision&) = default;
};

// The canonical bytes (keys in byte order, compact, strings escaped only where JSON requires, one
// line feed); Corrupt when a value cannot be written.
Result<std::string> canonical_document(const base::Json& value);
Result<std::string> canonical_document(const SmartOffloadPreviewRequest& request);
Result<std::string> canonical_document(const SmartOffloadPreviewDecision& decision);

// 1 to 128 ASCII bytes: the first a letter or digit, the others letters, digits, ".", "_", ":" or
// "-".
bool valid_identifier(std::string_view text) noexcept;
// The protected capacity left: 0 without an expansion; InvalidRequest for an expansion whose
// values break its bounds.
Result<std::uint64_t> expansion_remaining(
    const std::optional<ProtectedExpansionPreview>& expansion);
std::optional<SmartOffloadError> validate_request(const SmartOffloadPreviewRequest& request);
// The request from its exact bytes, which must be its one canonical text; InvalidRequest.
Result<SmartOffloadPreviewRequest> parse_canonical_request(std::string_view bytes);
// The decision of the fixed policy for a request, digest and checks included.
Result<SmartOffloadPreviewDecision> classify_smart_offload_preview(
    const SmartOffloadPreviewRequest& request);
// SHA-256 of the canonical bytes of the decision without its `decision_digest` member.
Result<std::string> decision_digest(const SmartOffloadPreviewDecision& decision);

}  // namespace vellox_razod_agent::smart_offload
