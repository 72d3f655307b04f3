// A product's opt-in as a compute provider, kept as a chain of consent receipts: the enrollment
// request, the transition request and the receipt with their one canonical byte form and derived
// ids, and the store that keeps one row per enrollment and an append-only event log of every
// accepted request with the receipt issued for it. The records capture standing only: every
// receipt says that no cross-user dispatch is authorised, no job is promised and no reward is
// enabled, and one that says otherwise is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/stores/store_health/store_health.hpp"

namespace vellox_razod_agent::compute_provider_enrollment {

enum class ComputeProviderEnrollmentError : std::uint8_t {
  InvalidRequest,
  UnauthorizedAdapter,
  ActiveEnrollment,
  InvalidTransition,
  IdempotencyConflict,
  NotFound,
  UnsupportedSchema,
  AlreadyOpen,
  UnsafeRoot,
  Storage,
  Corrupt,
};
// "compute_provider_invalid_request", ..., "compute_provider_corrupt_state".
std::string_view code(ComputeProviderEnrollmentError error) noexcept;
// The control API's status: 400, 403, 409 (three kinds), 404, 503 for the store's own faults.
int http_status(ComputeProviderEnrollmentError error) noexcept;

// The kinds that are faults of the stored data itself (Corrupt, UnsupportedSchema): start-up
// attaches such a store refusing with that code instead of ending.
std::optional<store_health::StoreFault> data_fault(ComputeProviderEnrollmentError error) noexcept;

class ComputeProviderEnrollmentFailure : public std::runtime_error {
 public:
  explicit ComputeProviderEnrollmentFailure(ComputeProviderEnrollmentError error);
  ComputeProviderEnrollmentError error() const noexcept { return error_; }

 private:
  ComputeProviderEnrollmentError error_;
};

enum class ComputeProviderProduct : std::uint8_t { Ai, Quarn };
enum class ComputeProviderEnrollmentState : std::uint8_t {
  Registered,
  Preparing,
  Verified,
  Eligible,
  Revoked
};
enum class ComputeProviderEvidenceKind : std::uint8_t {
  InventoryAndRuntime,
  DeviceVerification,
  EligibilityPolicy,
  Revocation
};

std::string_view name(ComputeProviderProduct product) noexcept;  // "ai", "quarn"
// The adapter namespace a product's requests must carry.
std::string_view adapter_namespace(ComputeProviderProduct product) noexcept;
std::string_view name(ComputeProviderEnrollmentState state) noexcept;
std::string_view name(ComputeProviderEvidenceKind kind) noexcept;
std::optional<ComputeProviderProduct> read_product(std::string_view text) noexcept;
// Throws Corrupt for any text but the five names.
ComputeProviderEnrollmentState parse_state(std::string_view text);

inline constexpr std::string_view REQUEST_FORMAT = "vellox-compute-provider-enrollment-request-v1";
inline constexpr std::string_view TRANSITION_FORMAT =
    "vellox-compute-provider-enrollment-transition-v1";
inline constexpr std::string_view RECEIPT_FORMAT = "vellox-compute-provider-enrollment-receipt-v1";
inline constexpr std::string_view ENROLLMENT_ID_DOMAIN = "vx-compute-provider-enrollment-id-v1";
inline constexpr std::string_view TRANSITION_ID_DOMAIN = "vx-compute-provider-transition-id-v1";
inline constexpr std::string_view RECEIPT_ID_DOMAIN = "vx-compute-provider-enrollment-receipt-v1";

// The strict readers below refuse a missing, repeated or unlisted member, a value of the wrong
// JSON type, an unlisted enumeration string and an integer that is negative, fractional or beyond
// 64 bits; they check no value rule.
struct ComputeProviderEnrollmentRequest {
  std::string adapter_namespace;
  std::string capability_manifest_sha256;
  std::uint64_t consent_generation = 0;
  std::string consent_receipt_sha256;
  std::string device_id_sha256;
  std::string format;
  std::string idempotency_key_sha256;
  std::string installation_id_sha256;
  bool opt_in = false;
  ComputeProviderProduct product = ComputeProviderProduct::Ai;
  std::uint64_t version = 0;

  friend bool operator==(const ComputeProviderEnrollmentRequest&,
                         const ComputeProviderEnrollmentRequest&) = default;
  base::Json to_json() const;
  static std::optional<ComputeProviderEnrollmentRequest> read(const base::Json& value);
};

struct ComputeProviderEnrollmentTransitionRequest {
  std::string enrollment_id;
  ComputeProviderEvidenceKind evidence_kind = ComputeProviderEvidenceKind::InventoryAndRuntime;
  std::string evidence_receipt_sha256;
  std::string format;
  std::string idempotency_key_sha256;
  ComputeProviderEnrollmentState target_state = ComputeProviderEnrollmentState::Preparing;
  std::uint64_t version = 0;

  friend bool operator==(const ComputeProviderEnrollmentTransitionRequest&,
                         const ComputeProviderEnrollmentTransitionRequest&) = default;
  base::Json to_json() const;
  static std::optional<ComputeProviderEnrollmentTransitionRequest> read(const base::Json& value);
};

struct ComputeProviderEnrollmentReceipt {
  std::string adapter_namespace;
  std::string capability_manifest_sha256;
  std::uint64_t consent_generation = 0;
  std::string consent_receipt_sha256;
  bool cross_user_dispatch_authorized = false;
  std::string device_id_sha256;
  std::string enrollment_id;
  std::optional<ComputeProviderEvidenceKind> evidence_kind;
  std::optional<std::string> evidence_receipt_sha256;
  std::string format;
  std::string installation_id_sha256;
  bool jobs_promised = false;
  bool monetary_rewards_enabled = false;
  bool opt_in_active = false;
  std::optional<std::string> previous_receipt_id;
  ComputeProviderProduct product = ComputeProviderProduct::Ai;
  std::string receipt_id;
  std::uint64_t registered_unix = 0;
  std::uint64_t sequence = 0;
  ComputeProviderEnrollmentState state = ComputeProviderEnrollmentState::Registered;
  std::uint64_t updated_unix = 0;
  std::uint64_t version = 0;

  friend bool operator==(const ComputeProviderEnrollmentReceipt&,
                         const ComputeProviderEnrollmentReceipt&) = default;
  // Optional members without a value are left out.
  base::Json to_json() const;
  // Absent or null optional members read as no value.
  static std::optional<ComputeProviderEnrollmentReceipt> read(const base::Json& value);
};

// What the heartbeat reports of one product's enrollment, taken from one receipt.
struct ComputeObservabilitySnapshot {
  std::string adapter_namespace;
  std::string capability_manifest_sha256;
  std::string receipt_id;
  std::uint64_t consent_generation = 0;
  std::uint64_t updated_unix = 0;
  bool opt_in_active = false;
  ComputeProviderProduct product = ComputeProviderProduct::Ai;
  ComputeProviderEnrollmentState state = ComputeProviderEnrollmentState::Registered;
  std::optional<ComputeProviderEvidenceKind> evidence_kind;
  friend bool operator==(const ComputeObservabilitySnapshot&,
                         const ComputeObservabilitySnapshot&) = default;
};

// ---- The documents' byte forms and rules (pure; every failure throws the Part's kind) ---------

// Sorted keys, compact, non-ASCII as itself, one final line feed. Throws Corrupt when the JSON
// writer fails.
std::string canonical_document(const ComputeProviderEnrollmentRequest& request);
std::string canonical_document(const ComputeProviderEnrollmentTransitionRequest& request);
// The receipt without `receipt_id`, its three optional members written as null: what the receipt
// id covers.
std::string receipt_payload_bytes(const ComputeProviderEnrollmentReceipt& receipt);
// SHA-256 over the domain's length (8 bytes big-endian), the domain, the data's length, the data;
// 64 lower-case hexadecimal digits.
std::string domain_hash(std::string_view domain, std::string_view data);
std::string enrollment_id(const ComputeProviderEnrollmentRequest& request);
std::string transition_id(const ComputeProviderEnrollmentTransitionRequest& request);
std::string derive_receipt_id(const ComputeProviderEnrollmentReceipt& receipt);

// Throws UnauthorizedAdapter when the adapter namespace is not the product's, else
// InvalidRequest for any other broken rule.
void validate_registration(const ComputeProviderEnrollmentRequest& request);
// Throws InvalidRequest.
void validate_transition_request(const ComputeProviderEnrollmentTransitionRequest& request);
// Throws Corrupt.
void validate_receipt(const ComputeProviderEnrollmentReceipt& receipt);
// The receipt's canonical bytes, once it is valid and its id is its own payload's. Throws Corrupt.
std::string canonical_compute_provider_enrollment_receipt(
    const ComputeProviderEnrollmentReceipt& receipt);
// Accepts only the receipt's one canonical text. Throws Corrupt.
ComputeProviderEnrollmentReceipt parse_receipt(std::string_view bytes);
// Whether the enrollment may move from `from` to `to` on evidence of `kind`.
bool allowed_transition(ComputeProviderEnrollmentState from, ComputeProviderEnrollmentState to,
                        ComputeProviderEvidenceKind kind) noexcept;

// ---- The store ---------------------------------------------------------------------------------

inline constexpr std::string_view STORE_DIRECTORY = "compute-provider-enrollment";
inline constexpr std::string_view LOCK_FILE = "compute-provider-enrollment.lock";
inline constexpr std::string_view DATABASE_FILE = "compute-provider-enrollment.sqlite3";

// One process at a time holds the store (an advisory lock on its lock file, kept for the store's
// life); within the process its owner serialises the calls. Every write is one immediate
// transaction, rolled back on failure, so a failed call leaves the database as it was. Each
// operation throws ComputeProviderEnrollmentFailure; a refusing store throws its fault's kind.
class ComputeProviderEnrollmentStore {
 public:
  using Opened = std::variant<ComputeProviderEnrollmentStore, ComputeProviderEnrollmentError>;
  // Creates the private directory, lock file and database when missing, takes the lock and
  // verifies the whole history: every row against its request and every event's receipt against
  // the one before. Answers UnsafeRoot, AlreadyOpen, UnsupportedSchema, Storage or Corrupt; a
  // failed open holds no lock and repairs nothing.
  static Opened open(const std::filesystem::path& directory);
  // A store without files that refuses every operation with `fault`.
  static ComputeProviderEnrollmentStore refusing(store_health::StoreFault fault);

  ComputeProviderEnrollmentStore(ComputeProviderEnrollmentStore&&) noexcept = default;
  ComputeProviderEnrollmentStore& operator=(ComputeProviderEnrollmentStore&&) noexcept = default;

  ComputeProviderEnrollmentReceipt register_provider(
      const ComputeProviderEnrollmentRequest& request, std::uint64_t now_unix);
  ComputeProviderEnrollmentReceipt transition(
      const ComputeProviderEnrollmentTransitionRequest& request, std::uint64_t now_unix);
  ComputeProviderEnrollmentReceipt status(std::string_view enrollment_id);
  // The product's live enrollment, else its most recently updated revoked one, else nothing.
  std::optional<ComputeObservabilitySnapshot> observability_snapshot(
      ComputeProviderProduct product);
  const std::shared_ptr<store_health::StoreHealth>& health() const noexcept { return health_; }

 private:
  ComputeProviderEnrollmentStore(std::shared_ptr<store_health::StoreHealth> health,
                                 base::UniqueFd lock,
                                 std::optional<base::sqlite::Connection> connection)
      : health_(std::move(health)), lock_(std::move(lock)), connection_(std::move(connection)) {}
  base::sqlite::Connection& answering();
  std::optional<ComputeProviderEnrollmentReceipt> replay_event(std::string_view idempotency_key,
                                                               std::string_view request_bytes);

  std::shared_ptr<store_health::StoreHealth> health_;
  base::UniqueFd lock_;
  std::optional<base::sqlite::Connection> connection_;
};

}  // namespace vellox_razod_agent::compute_provider_enrollment
