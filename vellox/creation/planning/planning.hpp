// The client of the remote pack planner: the archive writers describe what they are about to
// store, the planner answers with signed choices of encoding recipes, and nothing reaches a writer
// before its signature, digests, lease and binding to this installation are verified.
//
// Every refusal is a PlannerError with a fixed message. Nothing here keeps mutable state: a client
// may serve several threads at once, and each call blocks its caller (a signer run of up to two
// minutes, an HTTPS exchange of up to PLANNER_EXCHANGE_DEADLINE).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/raise_site.hpp"

namespace vellox::planning {

class PlannerClient;

// Every refusal of the planner client, its document builders, verifiers and signer. An invalid
// value: callers that catch std::invalid_argument catch it too. A lower-level cause is nested.
class PlannerError : public std::invalid_argument, public base::RaiseSite {
 public:
  explicit PlannerError(const std::string& message,
                        std::source_location where = std::source_location::current())
      : std::invalid_argument(message), base::RaiseSite(where) {}
};

// ---- Constants ----

inline constexpr std::string_view PLAN_REQUEST_FORMAT = "vellox-plan-request";
inline constexpr std::string_view PLAN_FORMAT = "vellox-pack-plan";
inline constexpr std::string_view PLAN_CLAIMS_FORMAT = "vellox-pack-plan-claims";
inline constexpr std::int64_t PLAN_SCHEMA = 2;
inline constexpr std::string_view DISCOVERY_FORMAT = "vellox-discovery";
inline constexpr std::string_view CHALLENGE_FORMAT = "vellox-challenge";
inline constexpr std::string_view CHALLENGE_CLAIMS_FORMAT = "vellox-challenge-claims";
inline constexpr std::string_view MEASUREMENT_FORMAT = "vellox-measurement";
inline constexpr std::string_view COMMIT_FORMAT = "vellox-commit";
inline constexpr std::string_view COMMIT_CLAIMS_FORMAT = "vellox-commit-claims";
inline constexpr std::string_view TRANSCRIPT_FORMAT = "vellox-transcript";
inline constexpr std::int64_t TRANSCRIPT_SCHEMA = 3;
inline constexpr std::int64_t FAMILY_SESSION_SCHEMA = 4;
inline constexpr std::uint64_t MAX_PLAN_BYTES = 262144;
inline constexpr std::uint64_t MAX_PLAN_REQUEST_BYTES = 524288;
inline constexpr std::uint64_t MAX_FAMILY_REQUEST_BYTES = 2097152;
inline constexpr std::string_view PLANNER_PATH = "/v3/plans";
inline constexpr std::string_view LEGACY_PLANNER_PATH = "/v2/plans";
inline constexpr std::string_view FAMILY_PLANNER_PATH = "/v4/family-sessions";

inline constexpr std::string_view PLAN_MEDIA_TYPE = "application/vnd.vellox.plan+json";
inline constexpr std::string_view CHALLENGE_MEDIA_TYPE = "application/vnd.vellox.challenge+json";
inline constexpr std::string_view COMMIT_MEDIA_TYPE = "application/vnd.vellox.commit+json";
inline constexpr std::string_view FAMILY_CAPABILITY_MEDIA_TYPE =
    "application/vnd.vellox.family-capability+json";
inline constexpr std::string_view FAMILY_PAGE_COMMIT_MEDIA_TYPE =
    "application/vnd.vellox.family-page-commit+json";
inline constexpr std::string_view FAMILY_RECEIPT_MEDIA_TYPE =
    "application/vnd.vellox.family-receipt+json";

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 20;
// The whole of one HTTPS exchange, beside the per-read time-out: a planner that trickles its
// answer a byte at a time cannot hold a job for longer than this.
inline constexpr std::chrono::seconds PLANNER_EXCHANGE_DEADLINE{180};
// How long the device signer may take for one signature.
inline constexpr std::chrono::seconds SIGNER_TIMEOUT{120};
// The most the device signer may print.
inline constexpr std::size_t MAX_SIGNER_OUTPUT = 4096;

// A key id to the standard base64 text of a DER SubjectPublicKeyInfo of an RSA key.
using PlannerKeyTable = std::map<std::string, std::string, std::less<>>;

// A UTC instant to the microsecond.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// An ordered map, in the order its document gave.
template <class Value>
using Ordered = std::vector<std::pair<std::string, Value>>;

// The value under `key`, or null.
template <class Value>
const Value* find_entry(const Ordered<Value>& entries, std::string_view key) {
  for (const auto& [name, value] : entries) {
    if (name == key) return &value;
  }
  return nullptr;
}

// ---- Identity and signing ----

// The six fields of an installation proof, as the signer takes them.
struct ProofFields {
  std::string method;
  std::string path;
  std::string body_sha256;
  std::string timestamp;
  std::string nonce;
  std::string installation_id;
};

// Signs the installation proof of one request. Throws PlannerError on any failure; may block for
// as long as the signer needs.
class InstallationProofSigner {
 public:
  virtual ~InstallationProofSigner() = default;
  virtual std::string sign(const ProofFields& fields) const = 0;
};

// Runs the device signer program once per call, with only PATH in its environment, and returns
// the signature it prints. Its output is read while it runs (at most MAX_SIGNER_OUTPUT + 1 bytes
// kept) and its error stream drained, so a chatty child cannot block; a child still running at
// `timeout` is killed and reaped. Throws PlannerError:
// "installation proof signer is unavailable" (no executable regular file, nothing started),
// "installation proof signer authorization timed out", "installation proof signer failed"
// (cannot start), "installation proof signer rejected the request" (exit status other than 0 or
// more than MAX_SIGNER_OUTPUT bytes), "installation proof signer returned invalid data".
class ExternalInstallationProofSigner final : public InstallationProofSigner {
 public:
  explicit ExternalInstallationProofSigner(std::filesystem::path executable,
                                           std::chrono::milliseconds timeout = SIGNER_TIMEOUT)
      : executable_(std::move(executable)), timeout_(timeout) {}
  const std::filesystem::path& executable() const noexcept { return executable_; }
  std::string sign(const ProofFields& fields) const override;

 private:
  std::filesystem::path executable_;
  std::chrono::milliseconds timeout_;
};
using MacOSInstallationProofSigner = ExternalInstallationProofSigner;

// The exact bytes the device signer signs for a planner request: seven lines, each ended by a
// line feed. Throws PlannerError "installation proof fields are invalid".
std::string canonical_installation_proof(const ProofFields& fields);

struct PlannerCredential {
  std::string installation_id;       // a lowercase UUID
  std::string installation_id_hash;  // 64 lowercase hexadecimal digits
  std::shared_ptr<const InstallationProofSigner> signer;
};

// "prefix_" and 24 URL-safe characters of 18 fresh random bytes. Throws PlannerError "opaque id
// prefix is invalid" unless the prefix is 1 to 12 lowercase ASCII letters.
std::string new_opaque_id(std::string_view prefix);

// ---- Records ----

struct NumericCandidate {
  std::string candidate_id;
  std::int64_t encoded_bytes = 0;
  std::int64_t metadata_bytes = 0;
  std::int64_t restore_work = 0;
  std::int64_t dependency_depth = 0;
  friend bool operator==(const NumericCandidate&, const NumericCandidate&) = default;
};

struct NumericTarget {
  std::string target_id;
  std::int64_t raw_bytes = 0;
  std::vector<NumericCandidate> candidates;
  friend bool operator==(const NumericTarget&, const NumericTarget&) = default;
};

struct VerifiedPlan {
  std::string request_id;
  std::string request_sha256;
  std::string installation_id_hash;
  std::string policy_version;
  Instant issued_at;
  Instant expires_at;
  Ordered<std::string> choices;  // target id to candidate id
  std::string key_id;
};

struct DiscoveryRelation {
  std::string relation_id;
  std::string base_target_id;
  std::int64_t base_depth = 0;
  friend bool operator==(const DiscoveryRelation&, const DiscoveryRelation&) = default;
};

struct DiscoveryTarget {
  std::string target_id;
  std::int64_t raw_bytes_bucket = 0;
  std::string dtype_bucket;
  std::string rank_bucket;
  std::int64_t element_count_bucket = 0;
  std::vector<DiscoveryRelation> relations;
  friend bool operator==(const DiscoveryTarget&, const DiscoveryTarget&) = default;
};

struct ChallengeRecipe {
  std::string recipe_id;
  std::string opcode;
  std::optional<std::int64_t> level;
  std::optional<std::int64_t> word_bytes;
  std::optional<std::string> base_target_id;
  std::int64_t dependency_depth = 0;
  friend bool operator==(const ChallengeRecipe&, const ChallengeRecipe&) = default;
};

struct RecipeMeasurement {
  std::string recipe_id;
  std::int64_t encoded_bytes = 0;
  std::int64_t metadata_bytes = 0;
  std::int64_t restore_work = 0;
  std::int64_t dependency_depth = 0;
  friend bool operator==(const RecipeMeasurement&, const RecipeMeasurement&) = default;
};

struct TargetMeasurement {
  std::string target_id;
  std::vector<RecipeMeasurement> recipes;
  friend bool operator==(const TargetMeasurement&, const TargetMeasurement&) = default;
};

struct VerifiedChallenge {
  std::string session_id;
  std::string discovery_sha256;
  std::string installation_id_hash;
  std::string policy_version;
  Instant issued_at;
  Instant expires_at;
  Ordered<std::vector<ChallengeRecipe>> targets;  // in the discovery's order
  std::string key_id;
  base::Json document;  // the signed envelope as received; the commit sends it back
  std::string challenge_sha256;
};

struct VerifiedCommit {
  std::string session_id;
  std::string discovery_sha256;
  std::string challenge_sha256;
  std::string measurement_sha256;
  std::string transcript_sha256;
  std::string installation_id_hash;
  std::string policy_version;
  Instant issued_at;
  Instant expires_at;
  Ordered<std::string> choices;  // target id to recipe id
  std::string key_id;
};

struct FamilyRecipeTemplate {
  std::string template_id;
  std::string opcode;
  std::optional<std::int64_t> level;
  std::optional<std::int64_t> word_bytes;
  std::optional<std::int64_t> relation_slot;
  friend bool operator==(const FamilyRecipeTemplate&, const FamilyRecipeTemplate&) = default;
};

struct VerifiedFamilyCapability {
  std::string session_id;
  std::string family_id;
  std::string profile;
  std::string installation_id_hash;
  std::string policy_version;
  std::int64_t max_page_targets = 0;
  Instant issued_at;
  Instant expires_at;
  std::vector<FamilyRecipeTemplate> templates;
  std::string key_id;
  base::Json document;  // the signed envelope as received
  std::string capability_sha256;
};

struct FamilyMeasuredTarget {
  DiscoveryTarget discovery;
  TargetMeasurement measurement;
  friend bool operator==(const FamilyMeasuredTarget&, const FamilyMeasuredTarget&) = default;
};

struct VerifiedFamilyPageCommit {
  std::string session_id;
  std::string family_id;
  std::string capability_sha256;
  std::int64_t page_index = 0;
  std::optional<std::string> previous_commit_sha256;
  std::string measurement_sha256;
  std::string policy_version;
  Ordered<std::string> choices;  // target id to recipe id
  Instant issued_at;
  Instant expires_at;
  std::string key_id;
  base::Json document;
  std::string commit_sha256;  // the next page names it as its previous commit
};

struct VerifiedFamilyReceipt {
  std::string session_id;
  std::string family_id;
  std::string capability_sha256;
  std::int64_t page_count = 0;
  std::optional<std::string> last_commit_sha256;
  std::int64_t target_count = 0;
  std::int64_t recipe_measurement_count = 0;
  std::string policy_version;
  Instant issued_at;
  std::string key_id;
  std::string receipt_sha256;
};

// ---- Documents: builders, digests, verifiers ----
// Verifiers take the reply body, the documents that were sent, the credential (only its
// installation hash is read), the current instant (absent: the system clock) and the key table
// (absent or empty: the built-in planner keys).

base::Json build_plan_request(const std::vector<NumericTarget>& targets, std::string_view profile,
                              std::optional<std::string> request_id = std::nullopt);
std::string canonical_plan_request(const base::Json& request);
std::string plan_request_sha256(const base::Json& request);
VerifiedPlan verify_plan_document(base::ByteView document, const base::Json& request,
                                  const PlannerCredential& credential,
                                  std::optional<Instant> now = std::nullopt,
                                  const std::optional<PlannerKeyTable>& public_keys = std::nullopt);

base::Json build_discovery(const std::vector<DiscoveryTarget>& targets, std::string_view profile,
                           std::optional<std::string> session_id = std::nullopt);
std::string canonical_discovery(const base::Json& discovery);
std::string discovery_sha256(const base::Json& discovery);
VerifiedChallenge verify_challenge_document(
    base::ByteView document, const base::Json& discovery, const PlannerCredential& credential,
    std::optional<Instant> now = std::nullopt,
    const std::optional<PlannerKeyTable>& public_keys = std::nullopt);

base::Json build_measurement(const VerifiedChallenge& challenge,
                             const std::vector<TargetMeasurement>& measurements);
std::string canonical_measurement(const base::Json& measurement);
std::string measurement_sha256(const base::Json& measurement);
std::string transcript_sha256(const base::Json& discovery, std::string_view challenge_sha256,
                              const base::Json& measurement);
VerifiedCommit verify_commit_document(
    base::ByteView document, const base::Json& discovery, const VerifiedChallenge& challenge,
    const base::Json& measurement, const PlannerCredential& credential,
    std::optional<Instant> now = std::nullopt,
    const std::optional<PlannerKeyTable>& public_keys = std::nullopt);

base::Json build_family_open(std::string_view profile,
                             std::optional<std::string> session_id = std::nullopt,
                             std::optional<std::string> family_id = std::nullopt);
VerifiedFamilyCapability verify_family_capability_document(
    base::ByteView document, const base::Json& open_value, const PlannerCredential& credential,
    std::optional<Instant> now = std::nullopt,
    const std::optional<PlannerKeyTable>& public_keys = std::nullopt);

// The recipes the capability's templates give one target at (page, position). A pure function:
// the executor, the page builder and the page commit verifier derive the same ids. Throws
// "family recipe identity is invalid" and "family recipe set is invalid".
std::vector<ChallengeRecipe> family_recipes(const DiscoveryTarget& target,
                                            const VerifiedFamilyCapability& capability,
                                            std::uint64_t page_index, std::uint64_t target_index);

base::Json build_family_measurement_page(const VerifiedFamilyCapability& capability,
                                         const std::vector<FamilyMeasuredTarget>& targets,
                                         std::int64_t page_index,
                                         const std::optional<std::string>& previous_commit_sha256);
std::string family_measurement_sha256(const base::Json& page);
VerifiedFamilyPageCommit verify_family_page_commit_document(
    base::ByteView document, const VerifiedFamilyCapability& capability, const base::Json& page,
    const std::vector<FamilyMeasuredTarget>& targets, const PlannerCredential& credential,
    std::optional<Instant> now = std::nullopt,
    const std::optional<PlannerKeyTable>& public_keys = std::nullopt);

base::Json build_family_close(const VerifiedFamilyCapability& capability, std::int64_t page_count,
                              const std::optional<std::string>& last_commit_sha256,
                              std::int64_t target_count, std::int64_t recipe_measurement_count);
VerifiedFamilyReceipt verify_family_receipt_document(
    base::ByteView document, const VerifiedFamilyCapability& capability, const base::Json& close,
    const PlannerCredential& credential, std::optional<Instant> now = std::nullopt,
    const std::optional<PlannerKeyTable>& public_keys = std::nullopt);

// ---- The client ----

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Replaces the HTTPS post: gets the body bytes and the product and proof headers, returns the
// reply body unexamined (the verifiers' own bounds still apply).
using PlannerTransport = std::function<base::Bytes(const base::Bytes& body, const HeaderList&)>;

struct PlannerClientOptions {
  std::optional<std::string> endpoint = std::nullopt;  // absent: https://<host>/v3/plans
  double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;    // connecting and each read, 1 to 60
  PlannerTransport transport = {};
  std::optional<PlannerKeyTable> public_keys = std::nullopt;
  std::optional<std::string> product_service_host = std::nullopt;  // absent: the default host
  // Extra trust anchors beside the shipped bundle, and where hosts are really reached: settings
  // of the tests, which stand a loopback planner in for the real one.
  std::optional<std::filesystem::path> root_bundle = std::nullopt;
  std::vector<base::http_client::ConnectTo> connect_to = {};
  std::chrono::milliseconds exchange_deadline = PLANNER_EXCHANGE_DEADLINE;
};

class PlannerClient {
 public:
  // Throws PlannerError "planner endpoint is invalid" (not https on the product-service host with
  // the path "/v2/plans" or "/v3/plans", or with user information, a query or a fragment) or
  // "planner timeout is invalid".
  explicit PlannerClient(PlannerCredential credential, PlannerClientOptions options = {});

  const PlannerCredential& credential() const noexcept { return credential_; }
  const std::string& endpoint() const noexcept { return endpoint_; }
  const std::string& path() const noexcept { return path_; }
  double timeout_seconds() const noexcept { return options_.timeout_seconds; }

  // Needs the "/v2/plans" endpoint.
  VerifiedPlan choose(const std::vector<NumericTarget>& targets, std::string_view profile,
                      std::optional<std::string> request_id = std::nullopt,
                      std::optional<Instant> now = std::nullopt) const;
  // Needs the "/v3/plans" endpoint. Returns the discovery document sent and the verified
  // challenge.
  std::pair<base::Json, VerifiedChallenge> discover(
      const std::vector<DiscoveryTarget>& targets, std::string_view profile,
      std::optional<std::string> session_id = std::nullopt,
      std::optional<Instant> now = std::nullopt) const;
  VerifiedCommit commit(const base::Json& discovery, const VerifiedChallenge& challenge,
                        const std::vector<TargetMeasurement>& measurements,
                        std::optional<Instant> now = std::nullopt) const;
  // Family sessions run on either endpoint and go to FAMILY_PLANNER_PATH on the product-service
  // origin (never a port of the endpoint).
  VerifiedFamilyCapability open_family(std::string_view profile,
                                       std::optional<std::string> session_id = std::nullopt,
                                       std::optional<std::string> family_id = std::nullopt,
                                       std::optional<Instant> now = std::nullopt) const;
  VerifiedFamilyPageCommit commit_family_page(
      const VerifiedFamilyCapability& capability, const std::vector<FamilyMeasuredTarget>& targets,
      std::int64_t page_index, const std::optional<std::string>& previous_commit_sha256,
      std::optional<Instant> now = std::nullopt) const;
  VerifiedFamilyReceipt close_family(const VerifiedFamilyCapability& capability,
                                     std::int64_t page_count,
                                     const std::optional<std::string>& last_commit_sha256,
                                     std::int64_t target_count,
                                     std::int64_t recipe_measurement_count,
                                     std::optional<Instant> now = std::nullopt) const;

 private:
  base::Bytes exchange_at(std::string_view path, const base::Json& payload,
                          std::optional<Instant> now, std::string_view expected_content_type,
                          std::uint64_t maximum_request_bytes) const;
  base::Bytes post(const base::Bytes& body, const HeaderList& headers, std::string_view path,
                   std::string_view expected_content_type) const;

  PlannerCredential credential_;
  PlannerClientOptions options_;
  std::string host_;
  std::string endpoint_;
  std::string path_;
};

}  // namespace vellox::planning
