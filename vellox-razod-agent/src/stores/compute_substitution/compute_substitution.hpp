// Compute substitution: a product reuses an artifact computed elsewhere and owes the network its
// cost in normalized compute units. The compute authority signs the cost (cost manifests) and the
// work the installation takes on to pay it back (demand shards); a session names the reused
// artifact, records its cost and reserves demand worth it. The documents, their value rules, the
// authority's keyring, and the store: one private SQLite database with the accepted documents,
// the sessions and their reservations, the installation's compute identity and a hash-chained log
// of every acceptance and session start.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/documents/work_product_family/work_product_family.hpp"
#include "vellox-razod-agent/src/stores/store_health/store_health.hpp"

namespace vellox_razod_agent::compute_substitution {

using work_product_family::WorkProductFamily;

enum class ComputeSubstitutionError : std::uint8_t {
  InvalidSchema = 0,
  InvalidSignature = 1,
  UnknownAuthority = 2,
  UnknownKernel = 3,
  NotFound = 4,
  Expired = 5,
  Replay = 6,
  IdempotencyConflict = 7,
  EvidenceMismatch = 8,
  NotReady = 9,
  Cancelled = 10,
  UnsafeRoot = 11,
  Storage = 12,
  Corrupt = 13,
};
// "compute_substitution_" followed by the kind in snake case.
std::string_view code(ComputeSubstitutionError error) noexcept;
// The control API's status: 400, 404, 409, 425 or 503.
int http_status(ComputeSubstitutionError error) noexcept;
// Corrupt is a fault of the stored data: start-up attaches the store refusing with it.
std::optional<store_health::StoreFault> data_fault(ComputeSubstitutionError error) noexcept;

class ComputeSubstitutionFailure : public std::runtime_error {
 public:
  explicit ComputeSubstitutionFailure(ComputeSubstitutionError error);
  ComputeSubstitutionError error() const noexcept { return error_; }

 private:
  ComputeSubstitutionError error_;
};

// ---- Documents. Members in their written (sorted) order; readers fix members and JSON kinds
// only, the value rules come after.

struct ComputeReuseBinding {
  std::uint64_t artifact_bytes = 0;
  std::string artifact_sha256;
  std::uint64_t conservative_units_per_second = 0;
  WorkProductFamily product_family = WorkProductFamily::Ai;
  std::string profile_namespace;
  std::string resolution_idempotency_sha256;
  std::string source_receipt_id;
  std::uint64_t transfer_bytes_per_second = 0;
  std::uint64_t verify_p95_seconds = 0;
  friend bool operator==(const ComputeReuseBinding&, const ComputeReuseBinding&) = default;
  base::Json to_json() const;
  static std::optional<ComputeReuseBinding> read(const base::Json& value);
};

struct ComputeCostManifest {
  std::uint64_t artifact_bytes = 0;
  std::string artifact_sha256;
  std::string manifest_id;
  std::uint64_t measured_compute_millis = 0;
  std::string normalization_revision;
  std::uint64_t normalized_units = 0;
  WorkProductFamily product_family = WorkProductFamily::Ai;
  std::string profile_namespace;
  std::string source_receipt_id;
  std::uint64_t verified_unix = 0;
  friend bool operator==(const ComputeCostManifest&, const ComputeCostManifest&) = default;
  base::Json to_json() const;
  static std::optional<ComputeCostManifest> read(const base::Json& value);
};

struct ComputeDemandShard {
  std::string demand_id;
  std::uint64_t expires_unix = 0;
  std::string input_root_sha256;
  std::string kernel_id;
  std::string kernel_revision;
  std::uint64_t normalized_units = 0;
  std::string output_contract_sha256;
  WorkProductFamily product_family = WorkProductFamily::Ai;
  std::string profile_namespace;
  std::string requester_subject_sha256;
  friend bool operator==(const ComputeDemandShard&, const ComputeDemandShard&) = default;
  base::Json to_json() const;
  static std::optional<ComputeDemandShard> read(const base::Json& value);
};

struct ComputeSubjectBinding {
  std::uint64_t binding_revision = 0;
  std::string installation_subject_sha256;
  std::uint64_t issued_unix = 0;
  std::uint64_t outstanding_units = 0;
  std::string reciprocity_subject_sha256;
  friend bool operator==(const ComputeSubjectBinding&, const ComputeSubjectBinding&) = default;
  base::Json to_json() const;
  static std::optional<ComputeSubjectBinding> read(const base::Json& value);
};

// A document signed by the compute authority: the signature covers `format`, `key_id`, `payload`
// and `version` (the authority document), never itself.
template <class Payload>
struct SignedComputeDocument {
  std::string format;
  std::string key_id;
  Payload payload;
  std::string signature_base64url;
  std::uint64_t version = 0;
  friend bool operator==(const SignedComputeDocument&, const SignedComputeDocument&) = default;
  base::Json to_json() const;
  static std::optional<SignedComputeDocument> read(const base::Json& value);
};
using SignedComputeCostManifest = SignedComputeDocument<ComputeCostManifest>;
using SignedComputeDemandShard = SignedComputeDocument<ComputeDemandShard>;
using SignedComputeSubjectBinding = SignedComputeDocument<ComputeSubjectBinding>;

struct AuthorizedComputeSessionRequest {
  ComputeReuseBinding binding;
  SignedComputeCostManifest cost_manifest;
  std::vector<SignedComputeDemandShard> demand_shards;
  std::string format;
  std::uint64_t version = 0;
  friend bool operator==(const AuthorizedComputeSessionRequest&,
                         const AuthorizedComputeSessionRequest&) = default;
  base::Json to_json() const;
  // The whole text as one request: members in any order with any white space, every member once
  // and nothing else, no null, integers of decimal digits up to 2^64 - 1. Nothing on failure.
  static std::optional<AuthorizedComputeSessionRequest> from_json(std::string_view text);
};
std::optional<SignedComputeSubjectBinding> signed_subject_binding_from_json(std::string_view text);

// ---- Value rules (pure; each throws the first failing rule's kind)

inline constexpr std::string_view REQUEST_FORMAT = "vellox-authorized-compute-session-request-v1";
inline constexpr std::string_view COST_MANIFEST_FORMAT = "vellox-compute-cost-manifest-v1";
inline constexpr std::string_view DEMAND_SHARD_FORMAT = "vellox-compute-demand-shard-v1";
inline constexpr std::string_view SUBJECT_BINDING_FORMAT = "vellox-compute-subject-binding-v1";
inline constexpr std::string_view NORMALIZATION_REVISION = "vx-normalized-compute-v1";
inline constexpr std::string_view STATUS_FORMAT = "vellox-compute-substitution-session-receipt-v1";

// Canonical JSON (sorted, compact, non-ASCII as itself) and one line feed. Throws InvalidSchema.
std::string canonical_document(const base::Json& document);
std::string sha256_hex(std::string_view bytes);
bool valid_sha256(std::string_view text) noexcept;
// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_".
bool valid_key_id(std::string_view text) noexcept;
// 32 bytes of the system's entropy source, hashed; throws Storage without entropy.
std::string random_sha256();
bool valid_profile(WorkProductFamily family, std::string_view profile) noexcept;
bool profile_allows_kernel(WorkProductFamily family, std::string_view profile,
                           std::string_view kernel_id, std::string_view kernel_revision) noexcept;
void validate_demand(const SignedComputeDemandShard& shard, std::uint64_t now);
void validate_cost_manifest(const SignedComputeCostManifest& manifest);
void validate_reuse_binding(const ComputeReuseBinding& binding, std::uint64_t now);
void validate_subject_binding(const SignedComputeSubjectBinding& binding,
                              std::string_view identity_subject);

// ---- The compute authority's keys

class ComputeAuthorityKeyring {
 public:
  // One key: its id and its 32-byte Ed25519 public key in canonical padded standard base64, a
  // point of the curve. Throws InvalidSchema.
  static ComputeAuthorityKeyring from_base64(std::string_view key_id,
                                             std::string_view public_key_base64);
  // Standard Ed25519 verification of the document's signature over its authority document.
  // Throws UnknownAuthority (before the signature is looked at), InvalidSignature or
  // InvalidSchema.
  void verify(std::string_view format, std::uint64_t version, std::string_view key_id,
              const base::Json& payload, std::string_view signature_base64url) const;
  template <class Payload>
  void verify(const SignedComputeDocument<Payload>& document) const {
    verify(document.format, document.version, document.key_id, document.payload.to_json(),
           document.signature_base64url);
  }

 private:
  std::map<std::string, std::array<std::uint8_t, 32>, std::less<>> keys_;
};

// The signed bytes of a document: its authority document written canonically with a line feed.
std::string authority_document_bytes(std::string_view format, std::uint64_t version,
                                     std::string_view key_id, const base::Json& payload);

// ---- Sessions' answer

enum class ComputeSubstitutionState : std::uint8_t {
  WaitingForArtifact,
  ReturningCompute,
  Ready,
  Released,
  Cancelled
};
std::string_view name(ComputeSubstitutionState state) noexcept;

struct ComputeSubstitutionStatus {
  std::uint64_t completed_units = 0;
  std::uint64_t deferred_units_if_released_now = 0;
  std::uint64_t gate_units = 0;
  bool release_allowed = false;
  std::uint64_t required_units = 0;
  std::uint64_t reserved_units = 0;
  std::string session_id;
  ComputeSubstitutionState state = ComputeSubstitutionState::WaitingForArtifact;
  std::uint64_t unified_eta_seconds = 0;
  friend bool operator==(const ComputeSubstitutionStatus&,
                         const ComputeSubstitutionStatus&) = default;
  // With "format", the normalization revision as `normalized_units`, and `version` 1.
  base::Json to_json() const;
};

// ---- The store

inline constexpr std::string_view STORE_DIRECTORY = "compute-substitution";
inline constexpr std::string_view DATABASE_FILE = "compute-substitution.sqlite3";

// The substitution store. The owner serialises its calls; every write is one immediate
// transaction that appends its event in the same commit, so a failed call leaves nothing of
// itself. Beside the database a checkpoint names the chain's verified tip: an open verifies the
// tip and the events after it, and `full_verification` verifies the whole chain again. Each
// operation throws ComputeSubstitutionFailure; a refusing store throws its fault's kind.
class ComputeSubstitutionStore {
 public:
  using Opened = std::variant<ComputeSubstitutionStore, ComputeSubstitutionError>;
  // `directory` is "compute-substitution" under the shared root. Answers UnsafeRoot, Storage,
  // Corrupt, or the stored subject binding's InvalidSchema / keyring error; the files are left as
  // they are.
  static Opened open(const std::filesystem::path& directory, ComputeAuthorityKeyring keyring);
  static ComputeSubstitutionStore refusing(store_health::StoreFault fault);

  ComputeSubstitutionStore(ComputeSubstitutionStore&&) noexcept = default;
  ComputeSubstitutionStore& operator=(ComputeSubstitutionStore&&) noexcept = default;

  void accept_cost_manifest(const SignedComputeCostManifest& manifest);
  void accept_demand_shard(const SignedComputeDemandShard& shard, std::uint64_t now);
  ComputeSubstitutionStatus start_authorized_session(const AuthorizedComputeSessionRequest& request,
                                                     std::uint64_t now);
  ComputeSubstitutionStatus status_for_product(std::string_view session_id,
                                               WorkProductFamily family);

  const std::string& identity_subject() const noexcept { return identity_subject_; }
  const std::string& reciprocity_subject() const noexcept { return reciprocity_subject_; }
  const std::shared_ptr<store_health::StoreHealth>& health() const noexcept { return health_; }
  // The whole chain verified through a connection of its own in short read transactions; the
  // store's Corrupt fault when it is broken.
  store_health::FullVerification full_verification() const;

 private:
  ComputeSubstitutionStore(std::shared_ptr<store_health::StoreHealth> health,
                           std::filesystem::path database, std::string identity,
                           std::string reciprocity,
                           std::optional<base::sqlite::Connection> connection,
                           std::optional<ComputeAuthorityKeyring> keyring)
      : health_(std::move(health)),
        database_(std::move(database)),
        identity_subject_(std::move(identity)),
        reciprocity_subject_(std::move(reciprocity)),
        connection_(std::move(connection)),
        keyring_(std::move(keyring)) {}
  base::sqlite::Connection& answering();
  std::optional<ComputeSubstitutionStatus> idempotent_session(std::string_view key,
                                                              std::string_view request_digest);
  ComputeSubstitutionStatus start_reuse_session_with_digest(
      const AuthorizedComputeSessionRequest& request, std::uint64_t now,
      const std::string& request_digest);
  void note_checkpoint();

  std::shared_ptr<store_health::StoreHealth> health_;
  std::filesystem::path database_;
  std::string identity_subject_;
  std::string reciprocity_subject_;
  std::optional<base::sqlite::Connection> connection_;
  std::optional<ComputeAuthorityKeyring> keyring_;
};

// The status of one stored session by its row; NotFound, Storage or Corrupt.
ComputeSubstitutionStatus session_status(base::sqlite::Connection& connection,
                                         std::string_view session_id);
// Appends one event inside the caller's transaction and answers its digest.
std::string append_event(base::sqlite::Connection& connection, std::string_view kind,
                         const base::Json& payload);
// Verifies the events after `from` (sequence and digest of a verified event; nothing: all of them).
// Throws Corrupt or Storage.
struct ChainTip {
  std::uint64_t sequence = 0;
  std::string event_sha256;
};
std::optional<ChainTip> validate_event_chain(base::sqlite::Connection& connection,
                                             const std::optional<ChainTip>& from = std::nullopt);

}  // namespace vellox_razod_agent::compute_substitution
