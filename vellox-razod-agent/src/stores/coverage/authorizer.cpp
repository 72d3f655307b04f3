/*
 * Answers local JSON requests about removing and restoring covered objects, turning each into a
 * change in the authorization store and a receipt, or a CoverageError at the first check that
 * fails. A body first passes parse_local_request; one that carries an attestation then goes
 * through verified() before the store is touched. authorize comes before commit or abort, and
 * rematerialize_owned before commit_restore, because the closing calls name just an attestation id
 * and depend on the row the opening call recorded.
 */
#include "vellox-razod-agent/src/stores/coverage/authorizer.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace vellox_razod_agent::coverage {
namespace {

// Each operation has its own format string, so a commit body sent to abort, for example, fails as
// InvalidSchema.
constexpr std::string_view AUTHORIZATION_REQUEST =
    "vellox-k2k-coverage-local-authorization-request";
constexpr std::string_view COMMIT_REQUEST = "vellox-k2k-coverage-local-authorization-commit";
constexpr std::string_view ABORT_REQUEST = "vellox-k2k-coverage-local-authorization-abort";
constexpr std::string_view RESTORE_REQUEST = "vellox-k2k-coverage-rematerialization-request";
constexpr std::string_view RESTORE_COMMIT_REQUEST = "vellox-k2k-coverage-rematerialization-commit";

// The attestation id of a commit, abort or restore commit request.
CoverageResult<std::string> attestation_id_of(std::string_view body, std::string_view format) {
  CoverageResult<base::Json> request = parse_local_request(body, LOCAL_SMALL_BODY_LIMIT, format,
                                                           {"attestation_id", "format", "version"});
  if (const auto* error = std::get_if<CoverageError>(&request)) return *error;
  // The key is known to exist, as parse_local_request has checked the exact key set.
  const base::Json* id = std::get<base::Json>(request).find("attestation_id");
  if (!id->is_string() || !is_hex64(id->as_string_view())) return CoverageError::InvalidSchema;
  // A copy is needed: the view points into the parsed request, which ends with this function.
  return std::string(id->as_string_view());
}

base::Json commit_receipt(const std::string& attestation_id, std::string_view format) {
  return base::JsonObject{
      {"attestation_id", attestation_id}, {"committed", true}, {"format", format}, {"version", 1}};
}

// The fetched object, shared by the response body's windows.
class FetchedAsset final : public OwnedRematerializedAsset {
 public:
  FetchedAsset(std::string placement_id, std::string peer_subject, std::string bytes)
      : placement_id_(std::move(placement_id)),
        peer_subject_(std::move(peer_subject)),
        bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

  // The reader holds its own share of the bytes, so the body stays valid after the asset is
  // destroyed. Each call starts a new reader at position 0.
  RematerializedBody into_body() override {
    const std::uint64_t length = bytes_->size();
    return RematerializedBody{
        .next = [bytes = bytes_,
                 position = std::size_t{0}]() mutable -> std::optional<std::string> {
          if (position >= bytes->size()) return std::nullopt;
          // 150000 bytes come out as windows of 65536, 65536 and 18928 bytes; an empty object
          // gives no window at all.
          const std::size_t n = std::min(BODY_WINDOW_BYTES, bytes->size() - position);
          std::string window = bytes->substr(position, n);
          position += n;
          return window;
        },
        .length = length};
  }

 private:
  std::string placement_id_;
  std::string peer_subject_;
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace

CoverageResult<base::Json> parse_local_request(std::string_view body, std::size_t limit,
                                               std::string_view format,
                                               std::initializer_list<std::string_view> keys) {
  // An empty body is reported as TooLarge as well.
  if (body.empty() || body.size() > limit) return CoverageError::TooLarge;
  base::Json value;
  try {
    // Repeated keys are let through here and caught by the comparison below: {"a":1,"a":2} keeps
    // one a, so its canonical text differs from the body.
    value = base::parse_json(
        body,
        base::JsonReadOptions{.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins});
  } catch (const std::exception&) {
    return CoverageError::InvalidJson;
  }
  CoverageResult<std::string> canonical = canonical_value(value);
  if (const auto* error = std::get_if<CoverageError>(&canonical)) return *error;
  // Byte equality leaves one accepted spelling per document, so another spelling of the same value
  // is refused.
  if (std::get<std::string>(canonical) != body) return CoverageError::NonCanonical;
  // Equal counts plus each key found means that no unknown key is present, provided that keys has
  // no repeats.
  if (!value.is_object() || value.size() != keys.size()) return CoverageError::InvalidSchema;
  for (std::string_view key : keys) {
    if (!value.find(key)) return CoverageError::InvalidSchema;
  }
  // Both pointers are used unchecked, so callers must list format and version among the keys.
  const base::Json* kind = value.find("format");
  const base::Json* version = value.find("version");
  if (!kind->is_string() || !version->is_integer()) return CoverageError::InvalidSchema;
  if (kind->as_string_view() != format || version->to_uint64() != std::uint64_t{1}) {
    return CoverageError::InvalidSchema;
  }
  return value;
}

// Expects a request whose key set has been checked, since both find results are dereferenced. The
// envelope and expectation are read first; the check against keyring, issuer and time comes last.
CoverageResult<CoverageAttestationEnvelope> StoredCoverageAuthorizer::verified(
    const base::Json& request, std::uint64_t now) const {
  CoverageResult<CoverageAttestationEnvelope> envelope =
      read_envelope(*request.find("attestation"));
  if (const auto* error = std::get_if<CoverageError>(&envelope)) return *error;
  CoverageResult<CoverageExpectation> expectation = read_expectation(*request.find("expectation"));
  if (const auto* error = std::get_if<CoverageError>(&expectation)) return *error;
  if (std::get<CoverageExpectation>(expectation).product_namespace != "ai") {
    return CoverageError::InvalidSchema;
  }
  // parse_coverage_attestation takes document text, so the envelope read from the request is
  // written back to its canonical bytes first.
  CoverageResult<std::string> document =
      std::get<CoverageAttestationEnvelope>(envelope).canonical_bytes();
  if (const auto* error = std::get_if<CoverageError>(&document)) return *error;
  return parse_coverage_attestation(std::get<std::string>(document), keyring_, issuer_, now,
                                    std::get<CoverageExpectation>(expectation));
}

Receipt StoredCoverageAuthorizer::authorize(std::string_view body, std::uint64_t now) {
  CoverageResult<base::Json> request =
      parse_local_request(body, LOCAL_BODY_LIMIT, AUTHORIZATION_REQUEST,
                          {"attestation", "expectation", "format", "version"});
  if (const auto* error = std::get_if<CoverageError>(&request)) return *error;
  CoverageResult<CoverageAttestationEnvelope> envelope =
      verified(std::get<base::Json>(request), now);
  if (const auto* error = std::get_if<CoverageError>(&envelope)) return *error;
  const CoverageAttestationEnvelope& attested = std::get<CoverageAttestationEnvelope>(envelope);
  // The pending row is written before the receipt exists, so a caller told that it may remove the
  // object has a record to commit or abort.
  CoverageResult<BeginOutcome> begun = store_->begin(attested, now);
  if (const auto* error = std::get_if<CoverageError>(&begun)) return *error;
  const CoverageClaims& claims = attested.payload;
  // Sending the same attestation again while its row is pending succeeds with state resumed.
  return base::Json(base::JsonObject{
      {"asset_id", claims.asset_id},
      {"attestation_id", claims.attestation_id},
      {"authorizes_local_removal", true},
      {"coverage_generation", claims.coverage_generation},
      {"expires_unix", claims.expires_unix},
      {"format", "vellox-k2k-coverage-local-authorization"},
      {"state", std::get<BeginOutcome>(begun) == BeginOutcome::Started ? "started" : "resumed"},
      {"version", 1}});
}

Receipt StoredCoverageAuthorizer::commit(std::string_view body, std::uint64_t now) {
  CoverageResult<std::string> id = attestation_id_of(body, COMMIT_REQUEST);
  if (const auto* error = std::get_if<CoverageError>(&id)) return *error;
  // Repeating a commit gives the same receipt, because the store accepts an id that is already
  // consumed.
  if (const auto error = store_->commit(std::get<std::string>(id), now)) return *error;
  return commit_receipt(std::get<std::string>(id),
                        "vellox-k2k-coverage-local-authorization-commit-receipt");
}

// Takes no time, so an expired pending authorization can still be withdrawn. A second abort of the
// same id finds no row and fails with Replay.
Receipt StoredCoverageAuthorizer::abort(std::string_view body) {
  CoverageResult<std::string> id = attestation_id_of(body, ABORT_REQUEST);
  if (const auto* error = std::get_if<CoverageError>(&id)) return *error;
  if (const auto error = store_->abort(std::get<std::string>(id))) return *error;
  return base::Json(
      base::JsonObject{{"aborted", true},
                       {"attestation_id", std::get<std::string>(id)},
                       {"format", "vellox-k2k-coverage-local-authorization-abort-receipt"},
                       {"version", 1}});
}

// Ends a restore that rematerialize_owned began. Unlike with commit, a repeat is refused with
// Replay, since the store looks for a row still in restoring.
Receipt StoredCoverageAuthorizer::commit_restore(std::string_view body, std::uint64_t now) {
  CoverageResult<std::string> id = attestation_id_of(body, RESTORE_COMMIT_REQUEST);
  if (const auto* error = std::get_if<CoverageError>(&id)) return *error;
  if (const auto error = store_->commit_restore(std::get<std::string>(id), now)) return *error;
  return commit_receipt(std::get<std::string>(id),
                        "vellox-k2k-coverage-rematerialization-commit-receipt");
}

// Fetches the object again and hands it over in memory; the restore stays open until
// commit_restore is called with the same attestation id.
Rematerialized StoredCoverageAuthorizer::rematerialize_owned(std::string_view body,
                                                             std::uint64_t now) {
  CoverageResult<base::Json> request = parse_local_request(
      body, LOCAL_BODY_LIMIT, RESTORE_REQUEST, {"attestation", "expectation", "format", "version"});
  if (const auto* error = std::get_if<CoverageError>(&request)) return *error;
  CoverageResult<CoverageAttestationEnvelope> envelope =
      verified(std::get<base::Json>(request), now);
  if (const auto* error = std::get_if<CoverageError>(&envelope)) return *error;
  const CoverageAttestationEnvelope& attested = std::get<CoverageAttestationEnvelope>(envelope);
  // The restore is on record before any byte is fetched, so a failed or interrupted fetch can be
  // resumed with the same attestation.
  CoverageResult<BeginOutcome> begun = store_->begin_restore(attested, now);
  if (const auto* error = std::get_if<CoverageError>(&begun)) return *error;
  // Checked after begin_restore, so even without a fetcher the restore is recorded and can be
  // resumed.
  if (!fetcher_) return CoverageError::PeerUnavailable;
  const CoverageClaims& claims = attested.payload;
  for (const CoverageAttestationPlacement& placement : claims.placements) {
    auto fetched = fetcher_->fetch_owned(attested, placement.placement_id);
    auto* bytes = std::get_if<CoverageBytes>(&fetched);
    // A placement that returns no bytes is passed over, whatever its error, and the next in the
    // attestation's order is tried.
    if (!bytes) continue;
    // The first placement that delivers decides: a wrong copy is not replaced by another peer's.
    if (bytes->bytes.size() != claims.bytes) return CoverageError::SizeMismatch;
    // The length was compared first, which spares hashing a copy that cannot match.
    if (sha256_hex(bytes->bytes) != claims.sha256) return CoverageError::DigestMismatch;
    return std::make_unique<FetchedAsset>(placement.placement_id, placement.peer_subject,
                                          std::move(bytes->bytes));
  }
  // Reached when no placement delivers or the list is empty. The restoring row stays, so the same
  // request can be tried again until the attestation expires.
  return CoverageError::PeerUnavailable;
}

}  // namespace vellox_razod_agent::coverage
