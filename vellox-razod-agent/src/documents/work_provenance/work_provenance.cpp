/*
 * Reads, checks and writes work observation documents, and computes the hashes that identify and
 * chain their receipts. Request bytes enter through parse_work_observation: parse_canonical
 * accepts only the one canonical spelling, then validate_observation applies the field rules and
 * the profile table. An accepted request becomes a receipt in observation_receipt, with the ids,
 * sequence and hashes the caller supplies. Both documents are written by to_json and
 * canonical_document and read through Members, so the members written and the members read must
 * stay the same set. Failures come back as WorkProvenanceError values, which code and http_status
 * translate for callers.
 */
#include "vellox-razod-agent/src/documents/work_provenance/work_provenance.hpp"

#include <array>
#include <cmath>
#include <exception>

#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::work_provenance {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using E = WorkProvenanceError;

// Upper bound for the counts in validate_observation. Up to here a JSON reader that keeps numbers
// as doubles loses nothing, whereas 2^53 + 1 would already round to 2^53.
constexpr std::uint64_t MAX_SAFE = 9007199254740991ull;  // 2^53 - 1

// The known profiles, found by family and namespace together. An empty text only fills an unused
// second slot and must never match, which validate_observation takes care of. The last field marks
// a profile as reserved: it is known, but profile_rule refuses it with an error of its own.
constexpr std::array<WorkProfileRule, 7> PROFILES{{
    {WorkProductFamily::Ai,
     "ai.archive.compute.v1",
     {"vellox-ai-archive-receipt-v1", ""},
     {"archive-production", "exact-rematerialization"},
     false},
    {WorkProductFamily::Ai,
     "ai.model.derivation.v1",
     {"vellox-ai-derivation-receipt-v1", ""},
     {"model-derivation", ""},
     false},
    {WorkProductFamily::Quarn,
     "quarn.archive.compute.v1",
     {"vellox-quarn-archive-receipt-v1", ""},
     {"archive-production", "exact-rematerialization"},
     false},
    {WorkProductFamily::Quarn,
     "quarn.localize.layer.v1",
     {"vellox-quarn-k2k-contribution-receipt-v1", ""},
     {"localization-production", ""},
     false},
    {WorkProductFamily::Quarn,
     "quarn.mods.profile.v1",
     {"vellox-quarn-k2k-contribution-receipt-v1", ""},
     {"mod-profile-production", ""},
     false},
    {WorkProductFamily::Quarn,
     "quarn.quest.closure.v1",
     {"vellox-quarn-k2k-contribution-receipt-v1", ""},
     {"quest-closure-production", ""},
     false},
    {WorkProductFamily::Fennet,
     "fennet.project.compute.v1",
     {"vellox-fennet-project-receipt-v1", ""},
     {"project-production", ""},
     true},
}};

bool is_digest(std::string_view text) { return base::is_lower_hex(text, 64); }

// Accepts 1 to 96 bytes of ASCII letters, digits and "-.:_", as in "cpu-wall:v1". The ranges are
// compared directly, so the locale has no influence. The colon is allowed here but not in
// valid_idempotency_key.
bool measurement_kind_ok(std::string_view kind) {
  if (kind.empty() || kind.size() > 96) return false;
  for (const char c : kind) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Absence is written as an explicit null, never by leaving the member out. parse_canonical relies
// on this to refuse a request that omits an optional member.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json evidence_json(const std::optional<WorkComputeEvidence>& evidence) {
  if (!evidence) return Json(nullptr);
  return Json(JsonObject{{"active_compute_millis", evidence->active_compute_millis},
                         {"input_bytes", evidence->input_bytes},
                         {"measurement_kind", evidence->measurement_kind},
                         {"measurement_receipt_sha256", evidence->measurement_receipt_sha256},
                         {"output_bytes", evidence->output_bytes}});
}

Json texts_json(const std::vector<std::string>& texts) {
  JsonArray array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return Json(std::move(array));
}

// A strict reader of one object: every member read is counted, so that members the document does
// not define are found at the end.
class Members {
 public:
  // Keeps a pointer into `value`, which must outlive the reader. For anything but an object the
  // pointer is null and every take fails, so callers need no type check of their own.
  explicit Members(const Json& value) : object_(value.is_object() ? &value.as_object() : nullptr) {}
  bool ok() const { return object_ != nullptr && ok_; }
  // Compares the number of members found with the size of the object. A request has 13 members;
  // with one unknown member beside them the count is 13 against 14 and the object is refused. This
  // holds only while each key is taken once.
  bool complete() const { return ok() && used_ == object_->size(); }

  // A missing required member marks the whole read as failed, while a missing optional one is
  // neither a failure nor counted. A failure is never cleared, so a caller can read all fields
  // first and ask complete() once at the end.
  const Json* take(std::string_view key, bool optional = false) {
    if (object_ == nullptr) {
      ok_ = false;
      return nullptr;
    }
    const Json* value = object_->find(key);
    if (value == nullptr) {
      if (!optional) ok_ = false;
      return nullptr;
    }
    ++used_;
    return value;
  }
  // Returns 0 when the member is missing, not an integer or without a uint64 value. That 0 looks
  // like a real one, so the result means nothing until complete() has been checked.
  std::uint64_t uint(std::string_view key) {
    const Json* value = take(key);
    const auto number = value && value->is_integer() ? value->to_uint64() : std::nullopt;
    if (!number) ok_ = false;
    return number.value_or(0);
  }
  std::string text(std::string_view key) {
    const Json* value = take(key);
    if (!value || !value->is_string()) {
      ok_ = false;
      return {};
    }
    return value->as_string();
  }
  bool boolean(std::string_view key) {
    const Json* value = take(key);
    if (!value || !value->is_bool()) {
      ok_ = false;
      return false;
    }
    return value->as_bool();
  }
  // Null, or (where `absent_ok`) no member at all, is nothing.
  std::optional<std::string> optional_text(std::string_view key, bool absent_ok) {
    // A null member still counts as used, because take has found it. Without that, complete()
    // would treat an explicit null as an unknown member.
    const Json* value = take(key, absent_ok);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) {
      ok_ = false;
      return std::nullopt;
    }
    return value->as_string();
  }
  std::vector<std::string> texts(std::string_view key) {
    const Json* value = take(key);
    std::vector<std::string> out;
    if (!value || !value->is_array()) {
      ok_ = false;
      return out;
    }
    for (const Json& item : value->as_array()) {
      if (!item.is_string()) {
        // One item of another type fails the whole read, and the items gathered so far are
        // dropped.
        ok_ = false;
        return {};
      }
      out.push_back(item.as_string());
    }
    return out;
  }
  // For callers that find a fault Members cannot see, such as a text that names no known family.
  void fail() { ok_ = false; }

 private:
  const JsonObject* object_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// Uses a Members of its own, so an unknown member inside the evidence is refused too. To the
// enclosing object the whole record counts as one member.
std::optional<WorkComputeEvidence> read_evidence(const Json& value) {
  Members members(value);
  WorkComputeEvidence evidence;
  evidence.active_compute_millis = members.uint("active_compute_millis");
  evidence.input_bytes = members.uint("input_bytes");
  evidence.measurement_kind = members.text("measurement_kind");
  evidence.measurement_receipt_sha256 = members.text("measurement_receipt_sha256");
  evidence.output_bytes = members.uint("output_bytes");
  if (!members.complete()) return std::nullopt;
  return evidence;
}

// `compute_evidence`: null, an evidence record, or (where `absent_ok`) no member.
bool read_optional_evidence(Members& members, bool absent_ok,
                            std::optional<WorkComputeEvidence>& out) {
  const Json* value = members.take("compute_evidence", absent_ok);
  // True means only that no malformed record was found. If the member is missing where it is
  // required, take has already marked `members` as failed, and the caller's complete() reports it.
  if (!value || value->is_null()) return true;
  out = read_evidence(*value);
  return out.has_value();
}

template <class Enum, std::size_t N>
std::optional<Enum> read_enum(std::string_view text, const std::array<Enum, N>& values) {
  // Compares with what wire_value writes, so there is no second list of texts to keep in step.
  // Only the values passed in can be read: a new enumerator must be added at the call as well.
  for (const Enum value : values) {
    if (wire_value(value) == text) return value;
  }
  return std::nullopt;
}

// Checks shape and types only; ranges, digests and profiles are left to validate_observation. The
// fields are read without stopping at most faults, and the result is handed out only if complete()
// holds.
std::optional<WorkObservationRequest> read_request(const Json& value) {
  Members members(value);
  WorkObservationRequest request;
  request.artifact_bytes = members.uint("artifact_bytes");
  request.artifact_sha256 = members.text("artifact_sha256");
  // An optional member left out reads as nothing; the canonical comparison that follows, which
  // writes it as null, refuses the text.
  if (!read_optional_evidence(members, true, request.compute_evidence)) return std::nullopt;
  request.evidence_kind = members.optional_text("evidence_kind", true);
  request.evidence_receipt_id = members.optional_text("evidence_receipt_id", true);
  request.format = members.text("format");
  request.lineage_root_sha256 = members.text("lineage_root_sha256");
  request.parent_receipt_ids = members.texts("parent_receipt_ids");
  const auto family = work_product_family::read_family(members.text("product_family"));
  if (!family) members.fail();
  // The fallback only fills the field. fail() has made complete() false by then, so a request with
  // an unknown family never leaves this function.
  request.product_family = family.value_or(WorkProductFamily::Ai);
  request.profile_namespace = members.text("profile_namespace");
  request.subject_sha256 = members.text("subject_sha256");
  request.version = members.uint("version");
  request.work_class = members.text("work_class");
  if (!members.complete()) return std::nullopt;
  return request;
}

}  // namespace

std::string_view code(WorkProvenanceError error) noexcept {
  switch (error) {
    case E::InvalidJson:
      return "work_provenance_invalid_json";
    case E::NonCanonical:
      return "work_provenance_noncanonical_json";
    case E::InvalidSchema:
      return "work_provenance_invalid_schema";
    case E::UnknownProfile:
      return "work_provenance_unknown_profile";
    case E::ReservedProfile:
      return "work_provenance_reserved_profile";
    case E::InvalidEvidence:
      return "work_provenance_invalid_evidence";
    case E::MissingEvidence:
      return "work_provenance_missing_evidence";
    case E::EvidenceMismatch:
      return "work_provenance_evidence_mismatch";
    case E::Unauthorized:
      return "work_provenance_unauthorized";
    case E::SelfVerification:
      return "work_provenance_self_verification";
    case E::SelfReuse:
      return "work_provenance_self_reuse";
    case E::InvalidIdempotencyKey:
      return "work_provenance_invalid_idempotency_key";
    case E::IdempotencyConflict:
      return "work_provenance_idempotency_conflict";
    case E::Replay:
      return "work_provenance_replay";
    case E::NotFound:
      return "work_provenance_not_found";
    case E::UnsafeRoot:
      return "work_provenance_unsafe_root";
    case E::Storage:
      return "work_provenance_storage";
    case E::Corrupt:
      return "work_provenance_corrupt";
  }
  // Reached only by a value outside the enumeration, which is reported as a storage failure.
  return "work_provenance_storage";
}

int http_status(WorkProvenanceError error) noexcept {
  switch (error) {
    case E::MissingEvidence:
      return 412;
    case E::Unauthorized:
      return 403;
    case E::SelfVerification:
    case E::SelfReuse:
    case E::IdempotencyConflict:
    case E::Replay:
      return 409;
    case E::NotFound:
      return 404;
    case E::UnsafeRoot:
    case E::Storage:
      return 503;
    case E::Corrupt:
      return 500;
    // Covers the faults in what was sent: malformed or non-canonical documents, unknown or
    // reserved profiles, invalid or mismatched evidence and invalid idempotency keys. An error
    // added to the enum without a case here also becomes 400.
    default:
      return 400;
  }
}

std::string_view wire_value(WorkVerificationState state) noexcept {
  switch (state) {
    case WorkVerificationState::ObservedPendingEvidence:
      return "observed_pending_evidence";
    case WorkVerificationState::VerifiedUseful:
      return "verified_useful";
    case WorkVerificationState::VerifiedNotQualifying:
      return "verified_not_qualifying";
  }
  return "observed_pending_evidence";
}

std::string_view wire_value(WorkLocalPrecedence precedence) noexcept {
  switch (precedence) {
    case WorkLocalPrecedence::NotEvaluated:
      return "not_evaluated";
    case WorkLocalPrecedence::FirstVerifiedUsefulForSubjectInLocalLedgerProfile:
      return "first_verified_useful_for_subject_in_local_ledger_profile";
    case WorkLocalPrecedence::LaterVerifiedUsefulForSubjectInLocalLedgerProfile:
      return "later_verified_useful_for_subject_in_local_ledger_profile";
    case WorkLocalPrecedence::NotQualifying:
      return "not_qualifying";
  }
  return "not_evaluated";
}

// Must write exactly the members read_request takes, with null for absent optional ones.
// parse_canonical compares this output with the received bytes, so a member missing here would
// make it refuse every request that carries it.
Json WorkObservationRequest::to_json() const {
  return Json(JsonObject{{"artifact_bytes", artifact_bytes},
                         {"artifact_sha256", artifact_sha256},
                         {"compute_evidence", evidence_json(compute_evidence)},
                         {"evidence_kind", optional_text(evidence_kind)},
                         {"evidence_receipt_id", optional_text(evidence_receipt_id)},
                         {"format", format},
                         {"lineage_root_sha256", lineage_root_sha256},
                         {"parent_receipt_ids", texts_json(parent_receipt_ids)},
                         {"product_family", wire_value(product_family)},
                         {"profile_namespace", profile_namespace},
                         {"subject_sha256", subject_sha256},
                         {"version", version},
                         {"work_class", work_class}});
}

// Writes the 26 members that read() takes. A member added on one side only breaks reading: read()
// would find either an unknown member or a missing one.
Json WorkObservationReceipt::to_json() const {
  return Json(JsonObject{{"artifact_authority_granted", artifact_authority_granted},
                         {"artifact_bytes", artifact_bytes},
                         {"artifact_sha256", artifact_sha256},
                         {"authorizes_local_removal", authorizes_local_removal},
                         {"compute_evidence", evidence_json(compute_evidence)},
                         {"contributor_subject_sha256", contributor_subject_sha256},
                         {"distribution_authorized", distribution_authorized},
                         {"economic_value_assigned", economic_value_assigned},
                         {"event_sha256", event_sha256},
                         {"evidence_kind", optional_text(evidence_kind)},
                         {"evidence_receipt_id", optional_text(evidence_receipt_id)},
                         {"format", format},
                         {"global_precedence", global_precedence},
                         {"lineage_root_sha256", lineage_root_sha256},
                         {"local_precedence", wire_value(local_precedence)},
                         {"observed_unix", observed_unix},
                         {"parent_receipt_ids", texts_json(parent_receipt_ids)},
                         {"previous_event_sha256", optional_text(previous_event_sha256)},
                         {"product_family", wire_value(product_family)},
                         {"profile_namespace", profile_namespace},
                         {"receipt_id", receipt_id},
                         {"sequence", sequence},
                         {"subject_sha256", subject_sha256},
                         {"verification_state", wire_value(verification_state)},
                         {"version", version},
                         {"work_class", work_class}});
}

// Accepts any object with the right members and types. Digests, ranges, the format text and the
// canonical spelling are not checked here, and an optional member may be left out, which reads the
// same as null.
std::optional<WorkObservationReceipt> WorkObservationReceipt::read(const Json& value) {
  Members members(value);
  WorkObservationReceipt receipt;
  receipt.artifact_authority_granted = members.boolean("artifact_authority_granted");
  receipt.artifact_bytes = members.uint("artifact_bytes");
  receipt.artifact_sha256 = members.text("artifact_sha256");
  receipt.authorizes_local_removal = members.boolean("authorizes_local_removal");
  if (!read_optional_evidence(members, true, receipt.compute_evidence)) return std::nullopt;
  receipt.contributor_subject_sha256 = members.text("contributor_subject_sha256");
  receipt.distribution_authorized = members.boolean("distribution_authorized");
  receipt.economic_value_assigned = members.boolean("economic_value_assigned");
  receipt.event_sha256 = members.text("event_sha256");
  receipt.evidence_kind = members.optional_text("evidence_kind", true);
  receipt.evidence_receipt_id = members.optional_text("evidence_receipt_id", true);
  receipt.format = members.text("format");
  receipt.global_precedence = members.text("global_precedence");
  receipt.lineage_root_sha256 = members.text("lineage_root_sha256");
  const auto precedence =
      read_enum(members.text("local_precedence"),
                std::array{WorkLocalPrecedence::NotEvaluated,
                           WorkLocalPrecedence::FirstVerifiedUsefulForSubjectInLocalLedgerProfile,
                           WorkLocalPrecedence::LaterVerifiedUsefulForSubjectInLocalLedgerProfile,
                           WorkLocalPrecedence::NotQualifying});
  // An unknown text has to be recorded as a failure, because the fallback below would otherwise
  // turn it into a valid-looking NotEvaluated.
  if (!precedence) members.fail();
  receipt.local_precedence = precedence.value_or(WorkLocalPrecedence::NotEvaluated);
  receipt.observed_unix = members.uint("observed_unix");
  receipt.parent_receipt_ids = members.texts("parent_receipt_ids");
  receipt.previous_event_sha256 = members.optional_text("previous_event_sha256", true);
  const auto family = work_product_family::read_family(members.text("product_family"));
  if (!family) members.fail();
  receipt.product_family = family.value_or(WorkProductFamily::Ai);
  receipt.profile_namespace = members.text("profile_namespace");
  receipt.receipt_id = members.text("receipt_id");
  receipt.sequence = members.uint("sequence");
  receipt.subject_sha256 = members.text("subject_sha256");
  const auto state = read_enum(members.text("verification_state"),
                               std::array{WorkVerificationState::ObservedPendingEvidence,
                                          WorkVerificationState::VerifiedUseful,
                                          WorkVerificationState::VerifiedNotQualifying});
  if (!state) members.fail();
  receipt.verification_state = state.value_or(WorkVerificationState::ObservedPendingEvidence);
  receipt.version = members.uint("version");
  receipt.work_class = members.text("work_class");
  if (!members.complete()) return std::nullopt;
  return receipt;
}

// Copies the request's fields and adds what the caller determined: contributor, id, place in the
// sequence and event hashes. It neither validates the request nor computes a hash, so both must be
// done by the caller. The flags for authority, removal, distribution and value are not set here
// and keep the defaults of the receipt type.
WorkObservationReceipt observation_receipt(const WorkObservationRequest& request,
                                           std::string contributor, std::string id,
                                           std::uint64_t sequence,
                                           std::optional<std::string> previous, std::string event,
                                           std::uint64_t observed_unix) {
  WorkObservationReceipt r;
  r.format = std::string(RECEIPT_FORMAT);
  r.version = 1;
  r.artifact_bytes = request.artifact_bytes;
  r.artifact_sha256 = request.artifact_sha256;
  r.compute_evidence = request.compute_evidence;
  r.evidence_kind = request.evidence_kind;
  r.evidence_receipt_id = request.evidence_receipt_id;
  r.lineage_root_sha256 = request.lineage_root_sha256;
  r.parent_receipt_ids = request.parent_receipt_ids;
  r.product_family = request.product_family;
  r.profile_namespace = request.profile_namespace;
  r.subject_sha256 = request.subject_sha256;
  r.work_class = request.work_class;
  r.contributor_subject_sha256 = std::move(contributor);
  r.receipt_id = std::move(id);
  r.sequence = sequence;
  r.previous_event_sha256 = std::move(previous);
  r.event_sha256 = std::move(event);
  r.observed_unix = observed_unix;
  // A new receipt claims nothing beyond the observation itself, whatever evidence the request
  // carries: it starts as pending, with its precedence not evaluated.
  r.verification_state = WorkVerificationState::ObservedPendingEvidence;
  r.local_precedence = WorkLocalPrecedence::NotEvaluated;
  r.global_precedence = std::string(GLOBAL_PRECEDENCE);
  return r;
}

Result<std::string> canonical_document(const Json& value) {
  try {
    // Sorted keys make the bytes independent of the order in which to_json lists the members. The
    // final newline is part of the document, so it enters every comparison and every hash taken
    // over these bytes.
    return base::write_json(value, {.sort_keys = true}) + "\n";
  } catch (const std::exception&) {
    // A value the writer refuses by throwing is reported as a schema fault, so no exception of
    // that kind leaves this function.
    return E::InvalidSchema;
  }
}

Result<std::string> canonical_document(const WorkObservationReceipt& receipt) {
  return canonical_document(receipt.to_json());
}

Result<WorkObservationRequest> parse_canonical(std::string_view bytes) {
  Json value;
  try {
    // The last of repeated keys is kept: the canonical comparison below then refuses the text,
    // as it refuses every other spelling that is not the one canonical text.
    value =
        base::parse_json(bytes, {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins});
  } catch (const std::exception&) {
    return E::InvalidJson;
  }
  const Result<std::string> canonical = canonical_document(value);
  if (!std::holds_alternative<std::string>(canonical)) return std::get<E>(canonical);
  // This first comparison catches spelling: spaces, key order, escapes, repeated keys or a missing
  // final newline. It comes before the schema check, so a text with both faults is reported as
  // NonCanonical.
  if (std::get<std::string>(canonical) != bytes) return E::NonCanonical;
  std::optional<WorkObservationRequest> request = read_request(value);
  if (!request) return E::InvalidSchema;
  // The second comparison catches what the first cannot. A request without "evidence_kind" is
  // sorted and compact, so it passes above and reads as nothing, but it is written back with
  // "evidence_kind":null and no longer equals the input.
  const Result<std::string> written = canonical_document(request->to_json());
  if (!std::holds_alternative<std::string>(written)) return E::InvalidSchema;
  if (std::get<std::string>(written) != bytes) return E::NonCanonical;
  return std::move(*request);
}

// The result points into the constant table and stays valid for the whole run; the caller must not
// free it. Both keys must match: the namespace "quarn.archive.compute.v1" with the family Ai is an
// unknown profile.
Result<const WorkProfileRule*> profile_rule(WorkProductFamily family, std::string_view space) {
  for (const WorkProfileRule& rule : PROFILES) {
    if (rule.family != family || rule.profile_namespace != space) continue;
    if (rule.reserved) return E::ReservedProfile;
    return &rule;
  }
  return E::UnknownProfile;
}

// Returns the first fault found, or nothing for a valid request. The order decides which error a
// caller sees: basic fields and parents come first, then the profile, the work class, the evidence
// pair and the measurement. A request with a bad digest and an unknown profile is thus reported as
// InvalidSchema.
std::optional<WorkProvenanceError> validate_observation(const WorkObservationRequest& request) {
  if (request.format != OBSERVATION_FORMAT || request.version != 1 || request.artifact_bytes == 0 ||
      request.artifact_bytes > MAX_SAFE || !is_digest(request.artifact_sha256)) {
    return E::InvalidSchema;
  }
  if (!is_digest(request.lineage_root_sha256) || !is_digest(request.subject_sha256)) {
    return E::InvalidSchema;
  }
  const auto& parents = request.parent_receipt_ids;
  if (parents.size() > 32) return E::InvalidSchema;
  // Each id must be strictly greater than the one before, which rules out duplicates as well as
  // disorder, so one set of parents has one spelling. Empty and single lists pass without a
  // comparison.
  for (std::size_t i = 1; i < parents.size(); ++i) {
    if (!(parents[i - 1] < parents[i])) return E::InvalidSchema;
  }
  for (const std::string& parent : parents) {
    if (!is_digest(parent)) return E::InvalidSchema;
  }
  const Result<const WorkProfileRule*> found =
      profile_rule(request.product_family, request.profile_namespace);
  if (const E* error = std::get_if<E>(&found)) return *error;
  const WorkProfileRule& rule = *std::get<const WorkProfileRule*>(found);
  bool class_known = false;
  for (const std::string_view work_class : rule.work_classes) {
    // Skipping the empty filler slots matters: without that test an empty work class would match
    // any profile that has only one class.
    class_known = class_known || (!work_class.empty() && work_class == request.work_class);
  }
  if (!class_known) return E::InvalidSchema;
  // Kind and receipt id come together or not at all. A kind needs a receipt id that is a digest
  // and must be one the profile lists; a receipt id without a kind is refused below.
  if (request.evidence_kind) {
    bool kind_known = false;
    for (const std::string_view kind : rule.evidence_kinds) {
      kind_known = kind_known || (!kind.empty() && kind == *request.evidence_kind);
    }
    if (!request.evidence_receipt_id || !kind_known || !is_digest(*request.evidence_receipt_id)) {
      return E::InvalidEvidence;
    }
  } else if (request.evidence_receipt_id) {
    return E::InvalidEvidence;
  }
  // The measurement is optional, and its counts may be zero, unlike artifact_bytes, which must be
  // at least 1.
  if (const auto& evidence = request.compute_evidence) {
    if (evidence->active_compute_millis > MAX_SAFE || evidence->input_bytes > MAX_SAFE ||
        evidence->output_bytes > MAX_SAFE || !measurement_kind_ok(evidence->measurement_kind) ||
        !is_digest(evidence->measurement_receipt_sha256)) {
      return E::InvalidSchema;
    }
  }
  return std::nullopt;
}

Result<WorkObservationRequest> parse_work_observation(std::string_view bytes) {
  Result<WorkObservationRequest> parsed = parse_canonical(bytes);
  // Only a parsed request is validated; a parse error is passed on as it is. The pointer refers
  // into `parsed`, so no request is copied for the check.
  if (const auto* request = std::get_if<WorkObservationRequest>(&parsed)) {
    if (const auto error = validate_observation(*request)) return *error;
  }
  return parsed;
}

// Hashes the tag, one zero byte, then each part preceded by its length. The lengths keep the
// boundaries apart: "ab", "c" and "a", "bc" join to the same text but hash differently. The tag
// has no length of its own and ends at the zero byte, so it must not contain one. Changing any of
// this changes every id derived from it.
std::string sha256_domain(std::string_view tag, std::initializer_list<std::string_view> parts) {
  base::Sha256 hash;
  hash.update(base::as_bytes(tag));
  const std::uint8_t zero = 0;
  hash.update(base::ByteView(&zero, 1));
  for (const std::string_view part : parts) {
    std::array<std::uint8_t, 8> length{};
    for (int i = 0; i < 8; ++i) {
      // Most significant byte first, whatever the machine's byte order. A part of 300 bytes gives
      // six zero bytes, then 1 (300 >> 8) and 44 (the low eight bits).
      length[static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(static_cast<std::uint64_t>(part.size()) >> (56 - 8 * i));
    }
    hash.update(length);
    hash.update(base::as_bytes(part));
  }
  return hash.finish_hex();
}

std::string hex_digest(base::ByteView digest32) { return base::hex_encode(digest32); }

// Depends on nothing but the contributor and the request digest, so the same request from the same
// contributor gets the same id again, while another contributor gets a different one.
std::string receipt_id(std::string_view contributor_sha256, std::string_view request_sha256) {
  return sha256_domain(RECEIPT_ID_TAG, {contributor_sha256, request_sha256});
}

// Takes in the previous event's hash, so a change to an earlier event alters the hashes that
// follow when the chain is recomputed. The argument order is part of the format.
std::string event_sha256(std::string_view previous, std::uint64_t sequence,
                         std::string_view event_kind, std::string_view receipt_id,
                         std::string_view payload_sha256) {
  std::array<char, 8> big_endian{};
  for (int i = 0; i < 8; ++i) {
    // The sequence is hashed as eight fixed bytes, not as decimal text: sequence 1 is seven zero
    // bytes and a 1. These bytes may be zero, which is why the view below is given its length
    // explicitly.
    big_endian[static_cast<std::size_t>(i)] = static_cast<char>(sequence >> (56 - 8 * i));
  }
  return sha256_domain(EVENT_TAG, {previous, std::string_view(big_endian.data(), 8), event_kind,
                                   receipt_id, payload_sha256});
}

// Accepts 16 to 128 bytes of ASCII letters, digits and "-._". Nothing is trimmed or folded, so a
// key with a surrounding space is refused.
bool valid_idempotency_key(std::string_view key) noexcept {
  if (key.size() < 16 || key.size() > 128) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vellox_razod_agent::work_provenance
