// Work observations: the request a registered product sends when it has produced an artifact, the
// receipt the ledger answers and keeps, the fixed table of work profiles, the digests that name a
// receipt and chain the ledger's events, and the strict reading of a request from its exact bytes.
// Pure documents: the ledger itself is stores/work_provenance/.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/work_product_family/work_product_family.hpp"

namespace vellox_razod_agent::work_provenance {

using work_product_family::WorkProductFamily;

enum class WorkProvenanceError : std::uint8_t {
  InvalidJson,
  NonCanonical,
  InvalidSchema,
  UnknownProfile,
  ReservedProfile,
  InvalidEvidence,
  MissingEvidence,
  EvidenceMismatch,
  Unauthorized,
  SelfVerification,
  SelfReuse,
  InvalidIdempotencyKey,
  IdempotencyConflict,
  Replay,
  NotFound,
  UnsafeRoot,
  Storage,
  Corrupt,
};

// "work_provenance_invalid_json" ... "work_provenance_corrupt".
std::string_view code(WorkProvenanceError error) noexcept;
// The control API's status for the error: 400, 412, 403, 409, 404, 503 or 500.
int http_status(WorkProvenanceError error) noexcept;

template <class T>
using Result = std::variant<T, WorkProvenanceError>;

enum class WorkVerificationState : std::uint8_t {
  ObservedPendingEvidence,
  VerifiedUseful,
  VerifiedNotQualifying
};
enum class WorkLocalPrecedence : std::uint8_t {
  NotEvaluated,
  FirstVerifiedUsefulForSubjectInLocalLedgerProfile,
  LaterVerifiedUsefulForSubjectInLocalLedgerProfile,
  NotQualifying
};
std::string_view wire_value(WorkVerificationState state) noexcept;
std::string_view wire_value(WorkLocalPrecedence precedence) noexcept;

struct WorkComputeEvidence {
  std::uint64_t active_compute_millis = 0;
  std::uint64_t input_bytes = 0;
  std::string measurement_kind;
  std::string measurement_receipt_sha256;
  std::uint64_t output_bytes = 0;
  friend bool operator==(const WorkComputeEvidence&, const WorkComputeEvidence&) = default;
};

inline constexpr std::string_view OBSERVATION_FORMAT = "vellox-k2k-work-observation-v1";
inline constexpr std::string_view RECEIPT_FORMAT = "vellox-k2k-work-observation-receipt-v1";
inline constexpr std::string_view GLOBAL_PRECEDENCE =
    "not_claimed_requires_future_signed_settlement";

struct WorkObservationRequest {
  std::uint64_t artifact_bytes = 0;
  std::string artifact_sha256;
  std::optional<WorkComputeEvidence> compute_evidence;
  std::optional<std::string> evidence_kind;
  std::optional<std::string> evidence_receipt_id;
  std::string format;
  std::string lineage_root_sha256;
  std::vector<std::string> parent_receipt_ids;
  WorkProductFamily product_family = WorkProductFamily::Ai;
  std::string profile_namespace;
  std::string subject_sha256;
  std::uint64_t version = 0;
  std::string work_class;

  // Every member, the optional ones as null when they hold nothing.
  base::Json to_json() const;
  friend bool operator==(const WorkObservationRequest&, const WorkObservationRequest&) = default;
};

struct WorkObservationReceipt {
  bool artifact_authority_granted = false;
  std::uint64_t artifact_bytes = 0;
  std::string artifact_sha256;
  bool authorizes_local_removal = false;
  std::optional<WorkComputeEvidence> compute_evidence;
  std::string contributor_subject_sha256;
  bool distribution_authorized = false;
  bool economic_value_assigned = false;
  std::string event_sha256;
  std::optional<std::string> evidence_kind;
  std::optional<std::string> evidence_receipt_id;
  std::string format;
  std::string global_precedence;
  std::string lineage_root_sha256;
  WorkLocalPrecedence local_precedence = WorkLocalPrecedence::NotEvaluated;
  std::uint64_t observed_unix = 0;
  std::vector<std::string> parent_receipt_ids;
  std::optional<std::string> previous_event_sha256;
  WorkProductFamily product_family = WorkProductFamily::Ai;
  std::string profile_namespace;
  std::string receipt_id;
  std::uint64_t sequence = 0;
  std::string subject_sha256;
  WorkVerificationState verification_state = WorkVerificationState::ObservedPendingEvidence;
  std::uint64_t version = 0;
  std::string work_class;

  // All 26 members, the optional ones as null when they hold nothing.
  base::Json to_json() const;
  // Exactly the receipt's members (an optional one null or left out); any other, a wrong type or
  // an unknown enumeration text is nothing.
  static std::optional<WorkObservationReceipt> read(const base::Json& value);
  friend bool operator==(const WorkObservationReceipt&, const WorkObservationReceipt&) = default;
};

// The receipt the ledger writes for an observation at its place in the chain: the request's facts,
// the contributor, the receipt id, the chain's position and digests, the time, every grant false.
WorkObservationReceipt observation_receipt(const WorkObservationRequest& request,
                                           std::string contributor, std::string id,
                                           std::uint64_t sequence,
                                           std::optional<std::string> previous, std::string event,
                                           std::uint64_t observed_unix);

// The canonical bytes of a JSON value: keys in byte order, compact, strings escaped only where JSON
// requires, one line feed at the end. InvalidSchema for a value that cannot be written (a
// non-finite number).
Result<std::string> canonical_document(const base::Json& value);
Result<std::string> canonical_document(const WorkObservationReceipt& receipt);

// The request read from its exact bytes: InvalidJson, NonCanonical (the bytes, or the typed request
// written back, differ from the input) or InvalidSchema (a member missing, repeated or unknown, a
// wrong type or enumeration text). No value rules: see validate_observation.
Result<WorkObservationRequest> parse_canonical(std::string_view bytes);

struct WorkProfileRule {
  WorkProductFamily family;
  std::string_view profile_namespace;
  // Unused places are empty.
  std::array<std::string_view, 2> evidence_kinds;
  std::array<std::string_view, 2> work_classes;
  bool reserved;
};
// The built-in row for the family and namespace: UnknownProfile when there is none (a namespace of
// another family included), ReservedProfile for a reserved row.
Result<const WorkProfileRule*> profile_rule(WorkProductFamily family, std::string_view space);

// The value rules of a request, in their order; the first broken one decides the code.
std::optional<WorkProvenanceError> validate_observation(const WorkObservationRequest& request);
// parse_canonical, then validate_observation.
Result<WorkObservationRequest> parse_work_observation(std::string_view bytes);

// ---- Digests

// SHA-256 of the tag's bytes, one zero byte, then each part as its length (8 bytes, big-endian)
// and its bytes; 64 lower-case hexadecimal digits.
std::string sha256_domain(std::string_view tag, std::initializer_list<std::string_view> parts);
std::string hex_digest(base::ByteView digest32);

inline constexpr std::string_view RECEIPT_ID_TAG = "vellox-k2k-work-observation-receipt-id-v1";
inline constexpr std::string_view EVENT_TAG = "vellox-k2k-work-provenance-event-v1";

// The receipt id of a contributor's request (by the request's digest).
std::string receipt_id(std::string_view contributor_sha256, std::string_view request_sha256);
// The digest of the event at `sequence`; `previous` is empty for the first event.
std::string event_sha256(std::string_view previous, std::uint64_t sequence,
                         std::string_view event_kind, std::string_view receipt_id,
                         std::string_view payload_sha256);

// Whether an idempotency key has 16 to 128 characters, each an ASCII letter, digit, "-", "." or
// "_".
bool valid_idempotency_key(std::string_view key) noexcept;

}  // namespace vellox_razod_agent::work_provenance
