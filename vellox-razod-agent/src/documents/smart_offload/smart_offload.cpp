/*
 * Turns the canonical text of a preview request into typed facts, applies the fixed policy to
 * them, and yields a decision that carries its own digest. Bytes enter through
 * parse_canonical_request, which reads strictly, validates, and demands that writing the result
 * again gives the same bytes. classify_smart_offload_preview then picks one outcome, hashes the
 * request into the plan id, digests the finished decision and runs the same integrity check that a
 * decision read back from JSON can be put through. The functions share no mutable state; what ties
 * them together is the canonical form and the order of the enumerators.
 */
#include "vellox-razod-agent/src/documents/smart_offload/smart_offload.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::smart_offload {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using E = SmartOffloadError;

// Upper bound for the byte counts and times that validation accepts. It leaves enough headroom in
// 64 bits for the additions below, and also serves as the "no limit" expiry for decisions that are
// not free.
constexpr std::uint64_t MAX_SAFE = 9007199254740991ull;  // 2^53 - 1
// Bounds the count a request may state; the policy itself only asks whether there is at least one
// domain.
constexpr std::uint64_t MAX_FAILURE_DOMAINS = 1000000;
// Seconds added to the request's now_unix, so 15 minutes at most for a decision.
constexpr std::uint64_t DECISION_LIFETIME = 900;

// The candidates read_enum may return. An enumerator left out here could still be written by
// wire_value but would be refused on reading, so a new kind has to be added both here and in the
// text table.
constexpr std::array KINDS{ArtifactKind::AiCheckpoint,
                           ArtifactKind::AiFinetune,
                           ArtifactKind::AiLora,
                           ArtifactKind::AiModel,
                           ArtifactKind::AiQuantization,
                           ArtifactKind::AiRepository,
                           ArtifactKind::QuarnAsset,
                           ArtifactKind::QuarnBuild,
                           ArtifactKind::QuarnConfiguration,
                           ArtifactKind::QuarnInstallation,
                           ArtifactKind::QuarnMod,
                           ArtifactKind::QuarnSave,
                           ArtifactKind::Other};
constexpr std::array SOURCES{SourceClass::HuggingFacePublicImmutable,
                             SourceClass::None,
                             SourceClass::OfficialLauncher,
                             SourceClass::Redistributable,
                             SourceClass::SameOwner,
                             SourceClass::T1r,
                             SourceClass::K2kCoverage};
constexpr std::array CLASSES{EligibilityClass::FreeRecoverable, EligibilityClass::Ineligible,
                             EligibilityClass::ProtectedRequired};
constexpr std::array SEMANTICS{RecoverySemantics::ExactClosureRestore, RecoverySemantics::None,
                               RecoverySemantics::OfficialReinstall};
// These are also the reasons a stored decision may contain; a text outside this list makes the
// whole decision unreadable.
constexpr std::array REASONS{Reason::CoverageUnverified,
                             Reason::CustodyNotPermitted,
                             Reason::FreeCoverageVerified,
                             Reason::KarmaAdmissionRequired,
                             Reason::LocalModification,
                             Reason::OfficialReinstallAvailable,
                             Reason::PrivateOrNoRecoverableSource,
                             Reason::ProtectedExpansionInsufficient,
                             Reason::ProtectedExpansionRequired,
                             Reason::PublicSourceNotDurable,
                             Reason::SourceAuthorityUnverified,
                             Reason::T1rDisabled,
                             Reason::UnsupportedProductSource};

// Finds the enumerator by comparing its wire text with the JSON string, so reading and writing
// share one table per enum. The match is exact, case included, and a missing or non-string value
// gives nothing.
template <class Enum, std::size_t N>
std::optional<Enum> read_enum(const Json* value, const std::array<Enum, N>& values) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  for (const Enum candidate : values) {
    if (wire_value(candidate) == value->as_string_view()) return candidate;
  }
  return std::nullopt;
}

// A strict reader of one object: every member read is counted, so that members the record does
// not define are found at the end.
class Members {
 public:
  // A null pointer or a value that is not an object is accepted here and remembered as a null
  // object_. Each later take then fails and complete() is false, so callers can nest readers
  // without testing for presence first.
  explicit Members(const Json* value)
      : object_(value && value->is_object() ? &value->as_object() : nullptr) {}
  // Compares the number of successful takes with the object's size: with three members present and
  // two taken, 2 != 3 reveals an undefined one. This holds only while each key is taken once,
  // since a second take of the same key would be counted again.
  bool complete() const { return object_ != nullptr && ok_ && used_ == object_->size(); }
  // A missing key spoils the reader for good but does not stop it, so the caller can read straight
  // through and test once at the end. A member that is present counts as used even if its type
  // later proves wrong.
  const Json* take(std::string_view key) {
    const Json* value = object_ ? object_->find(key) : nullptr;
    if (value == nullptr) {
      ok_ = false;
      return nullptr;
    }
    ++used_;
    return value;
  }
  // A value that is not an integer, or that to_uint64 cannot give, marks the reader as failed and
  // yields 0. That 0 is only a filler and must not be used before complete() has been checked.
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
  // On failure the first candidate is returned because some enumerator has to be. The reader is
  // already marked as failed by then, so the filler is dropped together with the record.
  template <class Enum, std::size_t N>
  Enum enumeration(std::string_view key, const std::array<Enum, N>& values) {
    const auto value = read_enum(take(key), values);
    if (!value) ok_ = false;
    return value.value_or(values[0]);
  }
  // Folds an outside condition into the result, chiefly the complete() of a nested reader. Once
  // false, ok_ cannot become true again.
  void require(bool holds) { ok_ = ok_ && holds; }

 private:
  // Borrowed from the Json given to the constructor, which must outlive this reader.
  const JsonObject* object_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// The text form of a SHA-256 value: 32 bytes as 64 lower-case hex digits.
bool is_digest(std::string_view text) { return base::is_lower_hex(text, 64); }

// Relies on the enumerator order: the AI kinds come first and end with AiRepository (5), so
// QuarnAsset (6) and the later ones need "quarn". An AI kind added after AiRepository would be
// taken for a quarn kind. Other fits both products but no third one.
bool belongs(ArtifactKind kind, std::string_view product) {
  if (kind == ArtifactKind::Other) return product == "ai" || product == "quarn";
  const bool ai = kind <= ArtifactKind::AiRepository;
  return ai ? product == "ai" : product == "quarn";
}

// Checks shape only: member names, types and wire texts. Each nested object gets its own reader,
// whose complete() is folded into the outer one, so an unknown member at any level refuses the
// request. Value rules are left to validate_request.
std::optional<SmartOffloadPreviewRequest> read_request(const Json& value) {
  Members members(&value);
  SmartOffloadPreviewRequest request;
  Members admission(members.take("admission"));
  request.admission.karma_admitted = admission.boolean("karma_admitted");
  request.admission.karma_policy_version = admission.text("karma_policy_version");
  members.require(admission.complete());
  Members artifact(members.take("artifact"));
  request.artifact.artifact_id = artifact.text("artifact_id");
  request.artifact.closure_digest = artifact.text("closure_digest");
  request.artifact.custody_allowed = artifact.boolean("custody_allowed");
  request.artifact.identity_verified = artifact.boolean("identity_verified");
  request.artifact.immutable = artifact.boolean("immutable");
  request.artifact.kind = artifact.enumeration("kind", KINDS);
  request.artifact.logical_bytes = artifact.uint("logical_bytes");
  request.artifact.modified = artifact.boolean("modified");
  request.artifact.product = artifact.text("product");
  // product is kept as text rather than an enum, so its permitted values are compared by hand
  // here.
  members.require(artifact.complete() &&
                  (request.artifact.product == "ai" || request.artifact.product == "quarn" ||
                   request.artifact.product == "fennet"));
  // The member itself must be present. An explicit null means there is no expansion, while any
  // other value has to be a full object with all six members.
  const Json* expansion = members.take("expansion");
  if (expansion && !expansion->is_null()) {
    Members facts(expansion);
    ProtectedExpansionPreview preview;
    preview.active = facts.boolean("active");
    preview.committed_bytes = facts.uint("committed_bytes");
    preview.product_scoped = facts.boolean("product_scoped");
    preview.quota_bytes = facts.uint("quota_bytes");
    preview.reservation_limit_bytes = facts.uint("reservation_limit_bytes");
    preview.reserved_bytes = facts.uint("reserved_bytes");
    members.require(facts.complete());
    request.expansion = preview;
  }
  request.expansion_observed = members.boolean("expansion_observed");
  request.format = members.text("format");
  request.now_unix = members.uint("now_unix");
  request.request_id = members.text("request_id");
  Members source(members.take("source"));
  request.source.authority_verified = source.boolean("authority_verified");
  request.source.source_class = source.enumeration("class", SOURCES);
  request.source.coverage_verified = source.boolean("coverage_verified");
  request.source.exact_bytes = source.boolean("exact_bytes");
  request.source.expires_unix = source.uint("expires_unix");
  request.source.independent_failure_domains = source.uint("independent_failure_domains");
  request.source.managed_repair_available = source.boolean("managed_repair_available");
  request.source.policy_enabled = source.boolean("policy_enabled");
  request.source.prior_archive_receipt_verified = source.boolean("prior_archive_receipt_verified");
  request.source.requires_revocable_credential = source.boolean("requires_revocable_credential");
  request.source.same_owner_verified = source.boolean("same_owner_verified");
  members.require(source.complete());
  request.version = members.uint("version");
  // Has to come after the last take, because members not yet read would look like undefined ones.
  if (!members.complete()) return std::nullopt;
  return request;
}

// Unsigned subtraction would wrap to a huge number when b exceeds a, which would read as vast free
// capacity; this gives 0 instead.
std::uint64_t subtract_saturating(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// The switch has no default, so a compiler that checks enum switches can report a new error that
// was not given a text. The final return answers for a value outside the enumerators.
std::string_view code(SmartOffloadError error) noexcept {
  switch (error) {
    case E::Conflict:
      return "smart_offload_idempotency_conflict";
    case E::Corrupt:
      return "smart_offload_state_corrupt";
    case E::FutureSchema:
      return "smart_offload_future_schema";
    case E::InvalidRequest:
      return "smart_offload_invalid_request";
    case E::NotFound:
      return "smart_offload_preview_not_found";
    case E::Storage:
      return "smart_offload_storage_unavailable";
    case E::Unauthorized:
      return "smart_offload_product_unauthorized";
    case E::Unavailable:
      return "smart_offload_preview_unavailable";
  }
  return "smart_offload_preview_unavailable";
}

// Three errors share 503: a future schema, failed storage and an unavailable preview. Corrupt
// state is kept apart from them as 500.
int http_status(SmartOffloadError error) noexcept {
  switch (error) {
    case E::Conflict:
      return 409;
    case E::Corrupt:
      return 500;
    case E::InvalidRequest:
      return 400;
    case E::NotFound:
      return 404;
    case E::Unauthorized:
      return 403;
    case E::FutureSchema:
    case E::Storage:
    case E::Unavailable:
      return 503;
  }
  return 503;
}

// The enumerator's number is the index, so the texts must stand in declaration order: QuarnMod is
// 10 and TEXTS[10] is "QUARN_MOD". The index is not checked, so the value must be one of the 13
// enumerators. The texts are part of the canonical bytes, and changing one changes plan ids and
// digests.
std::string_view wire_value(ArtifactKind value) noexcept {
  constexpr std::array<std::string_view, 13> TEXTS{"AI_CHECKPOINT",
                                                   "AI_FINETUNE",
                                                   "AI_LORA",
                                                   "AI_MODEL",
                                                   "AI_QUANTIZATION",
                                                   "AI_REPOSITORY",
                                                   "QUARN_ASSET",
                                                   "QUARN_BUILD",
                                                   "QUARN_CONFIGURATION",
                                                   "QUARN_INSTALLATION",
                                                   "QUARN_MOD",
                                                   "QUARN_SAVE",
                                                   "OTHER"};
  return TEXTS[static_cast<std::size_t>(value)];
}
// K2K_COVERAGE stands last, out of alphabetical order, because the enum declares it last. Sorting
// this table alone would give wrong texts.
std::string_view wire_value(SourceClass value) noexcept {
  constexpr std::array<std::string_view, 7> TEXTS{"HUGGING_FACE_PUBLIC_IMMUTABLE",
                                                  "NONE",
                                                  "OFFICIAL_LAUNCHER",
                                                  "REDISTRIBUTABLE",
                                                  "SAME_OWNER",
                                                  "T1R",
                                                  "K2K_COVERAGE"};
  return TEXTS[static_cast<std::size_t>(value)];
}
std::string_view wire_value(EligibilityClass value) noexcept {
  constexpr std::array<std::string_view, 3> TEXTS{"FREE_RECOVERABLE", "INELIGIBLE",
                                                  "PROTECTED_REQUIRED"};
  return TEXTS[static_cast<std::size_t>(value)];
}
std::string_view wire_value(RecoverySemantics value) noexcept {
  constexpr std::array<std::string_view, 3> TEXTS{"EXACT_CLOSURE_RESTORE", "NONE",
                                                  "OFFICIAL_REINSTALL"};
  return TEXTS[static_cast<std::size_t>(value)];
}
// The texts are in alphabetical order like the enumerators, so sorting reasons by number also
// sorts them by wire text.
std::string_view wire_value(Reason value) noexcept {
  constexpr std::array<std::string_view, 13> TEXTS{"COVERAGE_UNVERIFIED",
                                                   "CUSTODY_NOT_PERMITTED",
                                                   "FREE_COVERAGE_VERIFIED",
                                                   "KARMA_ADMISSION_REQUIRED",
                                                   "LOCAL_MODIFICATION",
                                                   "OFFICIAL_REINSTALL_AVAILABLE",
                                                   "PRIVATE_OR_NO_RECOVERABLE_SOURCE",
                                                   "PROTECTED_EXPANSION_INSUFFICIENT",
                                                   "PROTECTED_EXPANSION_REQUIRED",
                                                   "PUBLIC_SOURCE_NOT_DURABLE",
                                                   "SOURCE_AUTHORITY_UNVERIFIED",
                                                   "T1R_DISABLED",
                                                   "UNSUPPORTED_PRODUCT_SOURCE"};
  return TEXTS[static_cast<std::size_t>(value)];
}

// The counterpart of read_request: the two must name the same members with the same types, or
// parse_canonical_request would refuse requests when it compares the rewritten bytes. The order of
// members here does not affect the canonical text, which sorts its keys.
Json SmartOffloadPreviewRequest::to_json() const {
  Json expansion_json(nullptr);
  if (expansion) {
    expansion_json =
        Json(JsonObject{{"active", expansion->active},
                        {"committed_bytes", expansion->committed_bytes},
                        {"product_scoped", expansion->product_scoped},
                        {"quota_bytes", expansion->quota_bytes},
                        {"reservation_limit_bytes", expansion->reservation_limit_bytes},
                        {"reserved_bytes", expansion->reserved_bytes}});
  }
  return Json(JsonObject{
      {"admission", Json(JsonObject{{"karma_admitted", admission.karma_admitted},
                                    {"karma_policy_version", admission.karma_policy_version}})},
      {"artifact", Json(JsonObject{{"artifact_id", artifact.artifact_id},
                                   {"closure_digest", artifact.closure_digest},
                                   {"custody_allowed", artifact.custody_allowed},
                                   {"identity_verified", artifact.identity_verified},
                                   {"immutable", artifact.immutable},
                                   {"kind", wire_value(artifact.kind)},
                                   {"logical_bytes", artifact.logical_bytes},
                                   {"modified", artifact.modified},
                                   {"product", artifact.product}})},
      {"expansion", std::move(expansion_json)},
      {"expansion_observed", expansion_observed},
      {"format", format},
      {"now_unix", now_unix},
      {"request_id", request_id},
      {"source",
       Json(JsonObject{{"authority_verified", source.authority_verified},
                       {"class", wire_value(source.source_class)},
                       {"coverage_verified", source.coverage_verified},
                       {"exact_bytes", source.exact_bytes},
                       {"expires_unix", source.expires_unix},
                       {"independent_failure_domains", source.independent_failure_domains},
                       {"managed_repair_available", source.managed_repair_available},
                       {"policy_enabled", source.policy_enabled},
                       {"prior_archive_receipt_verified", source.prior_archive_receipt_verified},
                       {"requires_revocable_credential", source.requires_revocable_credential},
                       {"same_owner_verified", source.same_owner_verified}})},
      {"version", version}});
}

Json SmartOffloadPreviewDecision::to_json() const {
  JsonArray reason_texts;
  // Written in the order of the vector. Key sorting does not reorder array items, so the order of
  // reasons is part of the digest.
  for (const Reason reason : reasons) reason_texts.emplace_back(wire_value(reason));
  return Json(
      JsonObject{{"artifact_id", artifact_id},
                 {"authorizes_billing_mutation", authorizes_billing_mutation},
                 {"authorizes_custody_mutation", authorizes_custody_mutation},
                 {"authorizes_local_removal", authorizes_local_removal},
                 {"class", wire_value(eligibility)},
                 {"decision_digest", decision_digest},
                 {"expires_unix", expires_unix},
                 {"fits_protected_expansion", fits_protected_expansion},
                 {"format", format},
                 {"logical_bytes", logical_bytes},
                 {"plan_id", plan_id},
                 {"policy_version", policy_version},
                 {"product", product},
                 {"protected_bytes", protected_bytes},
                 {"protected_expansion_remaining_bytes", protected_expansion_remaining_bytes},
                 {"reasons", Json(std::move(reason_texts))},
                 {"recovery_semantics", wire_value(recovery_semantics)},
                 {"request_id", request_id},
                 {"source_class", wire_value(source_class)},
                 {"version", version}});
}

// A decision returned from here has the right shape but may still be inconsistent or carry a wrong
// digest. Callers have to run validate_integrity before relying on it.
std::optional<SmartOffloadPreviewDecision> SmartOffloadPreviewDecision::read(const Json& value) {
  Members members(&value);
  SmartOffloadPreviewDecision decision;
  decision.artifact_id = members.text("artifact_id");
  decision.authorizes_billing_mutation = members.boolean("authorizes_billing_mutation");
  decision.authorizes_custody_mutation = members.boolean("authorizes_custody_mutation");
  decision.authorizes_local_removal = members.boolean("authorizes_local_removal");
  decision.eligibility = members.enumeration("class", CLASSES);
  decision.decision_digest = members.text("decision_digest");
  decision.expires_unix = members.uint("expires_unix");
  decision.fits_protected_expansion = members.boolean("fits_protected_expansion");
  decision.format = members.text("format");
  decision.logical_bytes = members.uint("logical_bytes");
  decision.plan_id = members.text("plan_id");
  decision.policy_version = members.text("policy_version");
  decision.product = members.text("product");
  // "fennet" is readable here yet refused by validate_integrity, so such a decision fails there as
  // corrupt and not as malformed.
  members.require(decision.product == "ai" || decision.product == "quarn" ||
                  decision.product == "fennet");
  decision.protected_bytes = members.uint("protected_bytes");
  decision.protected_expansion_remaining_bytes =
      members.uint("protected_expansion_remaining_bytes");
  const Json* reasons = members.take("reasons");
  if (reasons == nullptr || !reasons->is_array()) {
    members.require(false);
  } else {
    // An unknown reason refuses the whole decision instead of being skipped. Order and duplicates
    // are kept as found, so that validate_integrity can judge them.
    for (const Json& item : reasons->as_array()) {
      const auto reason = read_enum(&item, REASONS);
      members.require(reason.has_value());
      if (reason) decision.reasons.push_back(*reason);
    }
  }
  decision.recovery_semantics = members.enumeration("recovery_semantics", SEMANTICS);
  decision.request_id = members.text("request_id");
  decision.source_class = members.enumeration("source_class", SOURCES);
  decision.version = members.uint("version");
  if (!members.complete()) return std::nullopt;
  return decision;
}

// The one place where JSON becomes bytes for comparing and hashing. The closing line feed is part
// of those bytes, so a digest computed without it would differ. A writer exception is turned into
// an error value here, so callers need no try block of their own.
Result<std::string> canonical_document(const Json& value) {
  try {
    return base::write_json(value, {.sort_keys = true}) + "\n";
  } catch (const std::exception&) {
    return E::Corrupt;
  }
}
Result<std::string> canonical_document(const SmartOffloadPreviewRequest& request) {
  return canonical_document(request.to_json());
}
Result<std::string> canonical_document(const SmartOffloadPreviewDecision& decision) {
  return canonical_document(decision.to_json());
}

// The character ranges are spelled out, which keeps the result independent of the locale. The
// empty test has to come before front(). For example, "a:1" passes, while ":a1" fails on its first
// character.
bool valid_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

Result<std::uint64_t> expansion_remaining(
    const std::optional<ProtectedExpansionPreview>& expansion) {
  if (!expansion) return std::uint64_t{0};
  const ProtectedExpansionPreview& e = *expansion;
  // The order of these tests matters. Once the quota is known to be at most MAX_SAFE and both
  // amounts at most the quota, their sum stays below 2^54 and cannot overflow in the last
  // comparison.
  if (e.quota_bytes > MAX_SAFE || e.reservation_limit_bytes > e.quota_bytes ||
      e.committed_bytes > e.quota_bytes || e.reserved_bytes > e.quota_bytes ||
      e.committed_bytes + e.reserved_bytes > e.quota_bytes) {
    return E::InvalidRequest;
  }
  // The limit may be lower than what is already in use, because usage is bounded by the quota
  // only. With quota 100, limit 80, committed 50 and reserved 20, the result is 80 - 50 - 20 = 10;
  // with reserved 40 the quota still holds, but 30 - 40 gives 0.
  return subtract_saturating(subtract_saturating(e.reservation_limit_bytes, e.committed_bytes),
                             e.reserved_bytes);
}

// An unverified identity, an empty artifact or a kind that does not match the product is an
// invalid request, not an ineligible decision. An expansion needs expansion_observed, but an
// observed absence (true with null) is allowed. A source expiry of 0 passes here and is treated as
// expired by the policy. Running expansion_remaining here is what lets the classifier take its
// number without a further check.
std::optional<SmartOffloadError> validate_request(const SmartOffloadPreviewRequest& r) {
  const bool valid =
      r.format == PREVIEW_FORMAT && r.version == 1 && r.artifact.product != "fennet" &&
      belongs(r.artifact.kind, r.artifact.product) && r.artifact.identity_verified &&
      is_digest(r.artifact.artifact_id) && is_digest(r.artifact.closure_digest) &&
      r.artifact.logical_bytes >= 1 && r.artifact.logical_bytes <= MAX_SAFE && r.now_unix >= 1 &&
      r.now_unix <= MAX_SAFE && valid_identifier(r.request_id) &&
      valid_identifier(r.admission.karma_policy_version) && r.source.expires_unix <= MAX_SAFE &&
      r.source.independent_failure_domains <= MAX_FAILURE_DOMAINS &&
      (!r.expansion || r.expansion_observed) &&
      std::holds_alternative<std::uint64_t>(expansion_remaining(r.expansion));
  if (!valid) return E::InvalidRequest;
  return std::nullopt;
}

// Compares the input with rewritten bytes twice, once from the generic JSON and once from the
// typed request. Every failure on the way, including the writer's Corrupt, is reported as
// InvalidRequest, since the caller's bytes are the cause.
Result<SmartOffloadPreviewRequest> parse_canonical_request(std::string_view bytes) {
  Json value;
  try {
    value = base::parse_json(bytes);
  } catch (const std::exception&) {
    return E::InvalidRequest;
  }
  // Refuses text that parses but is not in canonical form, such as unsorted keys, extra blanks or
  // a missing final line feed. A document {"b":1,"a":2} fails because it would be rewritten with
  // "a" first.
  const Result<std::string> canonical = canonical_document(value);
  if (!std::holds_alternative<std::string>(canonical) ||
      std::get<std::string>(canonical) != bytes) {
    return E::InvalidRequest;
  }
  std::optional<SmartOffloadPreviewRequest> request = read_request(value);
  if (!request || validate_request(*request)) return E::InvalidRequest;
  // Proves that the typed request holds everything the bytes said. Because the classifier hashes
  // this same rewritten form, the plan id equals the SHA-256 of the bytes received.
  const Result<std::string> written = canonical_document(*request);
  if (!std::holds_alternative<std::string>(written) || std::get<std::string>(written) != bytes) {
    return E::InvalidRequest;
  }
  // The move passes the strings on from the optional into the returned variant instead of copying
  // them.
  return std::move(*request);
}

// Leaving out the digest's own member avoids a value that depends on itself, so the result is the
// same before and after the field is filled in. That lets the classifier and validate_integrity
// share this function.
Result<std::string> decision_digest(const SmartOffloadPreviewDecision& decision) {
  Json value = decision.to_json();
  if (!value.is_object()) return E::Corrupt;
  // A copy without the member: the digest covers everything else.
  JsonObject rest;
  for (const base::JsonMember& member : value.as_object()) {
    if (member.key != "decision_digest") rest.insert_or_assign(member.key, member.value);
  }
  const Result<std::string> bytes = canonical_document(Json(std::move(rest)));
  if (!std::holds_alternative<std::string>(bytes)) return std::get<E>(bytes);
  return base::sha256_hex(base::as_bytes(std::get<std::string>(bytes)));
}

// Tests the fields one by one, then the rules that tie them to the eligibility class, then the
// digest. Every failure gives the same Corrupt, without telling which rule was broken.
std::optional<SmartOffloadError> SmartOffloadPreviewDecision::validate_integrity() const {
  const auto corrupt = std::optional<SmartOffloadError>(E::Corrupt);
  if (format != PREVIEW_FORMAT || version != 1) return corrupt;
  if (!is_digest(plan_id) || !is_digest(decision_digest) || !is_digest(artifact_id)) {
    return corrupt;
  }
  // The policy version must match exactly, so a decision made under a different policy text does
  // not pass.
  if (!valid_identifier(request_id) || policy_version != POLICY_VERSION) return corrupt;
  if (product == "fennet" || logical_bytes < 1 || logical_bytes > MAX_SAFE) return corrupt;
  // Keeps a decision mere advice: one that claims any of these permissions is refused even if its
  // digest matches.
  if (authorizes_billing_mutation || authorizes_custody_mutation || authorizes_local_removal) {
    return corrupt;
  }
  // Demands strictly ascending reasons, which rules out both disorder and duplicates: {1, 4}
  // passes, while {4, 1} and {4, 4} fail. An empty list or a single reason passes.
  for (std::size_t i = 1; i < reasons.size(); ++i) {
    if (!(reasons[i - 1] < reasons[i])) return corrupt;
  }
  // The byte count and the recovery semantics must agree with the class. Only ProtectedRequired
  // may claim protected bytes, and then exactly the artifact's size; fits_protected_expansion may
  // be true or false for it but has to be false for the other two.
  switch (eligibility) {
    case EligibilityClass::FreeRecoverable:
      if (protected_bytes != 0 || fits_protected_expansion ||
          (recovery_semantics != RecoverySemantics::ExactClosureRestore &&
           recovery_semantics != RecoverySemantics::OfficialReinstall)) {
        return corrupt;
      }
      break;
    case EligibilityClass::Ineligible:
      if (protected_bytes != 0 || fits_protected_expansion ||
          recovery_semantics != RecoverySemantics::None) {
        return corrupt;
      }
      break;
    case EligibilityClass::ProtectedRequired:
      if (protected_bytes != logical_bytes ||
          recovery_semantics != RecoverySemantics::ExactClosureRestore) {
        return corrupt;
      }
      break;
  }
  // The namespace is needed because, inside this member function, the bare name means the
  // decision_digest field and not the function.
  const Result<std::string> recomputed = smart_offload::decision_digest(*this);
  if (!std::holds_alternative<std::string>(recomputed) ||
      std::get<std::string>(recomputed) != decision_digest) {
    return corrupt;
  }
  return std::nullopt;
}

// Works in two stages. The first finds either a free way of recovery or the one reason against it.
// The second applies admission and, where the free way fails, custody and expansion capacity. For
// a modified artifact of 10 bytes with custody allowed and 10 bytes left in an active,
// product-scoped expansion, the result is ProtectedRequired with the single reason
// LocalModification, and it fits.
Result<SmartOffloadPreviewDecision> classify_smart_offload_preview(
    const SmartOffloadPreviewRequest& request) {
  if (const auto error = validate_request(request)) return *error;
  const Result<std::string> canonical = canonical_document(request);
  if (!std::holds_alternative<std::string>(canonical)) return std::get<E>(canonical);
  // This get cannot throw, because validate_request has already refused expansions for which
  // expansion_remaining returns an error.
  const std::uint64_t remaining = std::get<std::uint64_t>(expansion_remaining(request.expansion));
  const ArtifactFacts& artifact = request.artifact;
  const SourceFacts& source = request.source;

  std::vector<Reason> reasons;
  // After the primary test, either this is set and reasons is empty, or it is unset and reasons
  // holds exactly one entry. The later steps build on that.
  std::optional<RecoverySemantics> free_semantics;
  // The primary test: the first that applies decides.
  if (artifact.modified) {
    reasons.push_back(Reason::LocalModification);
  } else if (source.source_class == SourceClass::T1r) {
    reasons.push_back(Reason::T1rDisabled);
  } else if (source.source_class == SourceClass::None) {
    reasons.push_back(Reason::PrivateOrNoRecoverableSource);
  } else if (!source.policy_enabled) {
    reasons.push_back(Reason::UnsupportedProductSource);
  } else if (!source.authority_verified) {
    reasons.push_back(Reason::SourceAuthorityUnverified);
  } else if (source.requires_revocable_credential) {
    reasons.push_back(Reason::PublicSourceNotDurable);
  } else if (source.expires_unix <= request.now_unix) {
    // An expiry equal to now already counts as expired: with now 1000, a source expiring at 1000
    // is refused and one expiring at 1001 goes on. This also ensures that a free decision, which
    // is capped by the source's expiry, expires later than now.
    reasons.push_back(Reason::CoverageUnverified);
  } else {
    // Verified coverage alone is not enough for an exact restore; the source must also hold the
    // exact bytes.
    const bool coverage = source.coverage_verified && source.exact_bytes;
    const bool quarn = artifact.product == "quarn";
    switch (source.source_class) {
      case SourceClass::HuggingFacePublicImmutable:
        if (artifact.product == "ai" && artifact.immutable && coverage) {
          free_semantics = RecoverySemantics::ExactClosureRestore;
        } else {
          // A wrong product is named first. An "ai" artifact that is mutable or not fully covered
          // is reported as not durable.
          reasons.push_back(artifact.product != "ai" ? Reason::UnsupportedProductSource
                                                     : Reason::PublicSourceNotDurable);
        }
        break;
      case SourceClass::OfficialLauncher:
        // Coverage is not consulted here, and the outcome is a reinstall rather than an exact
        // restore. Only builds and installations qualify, so a save or a mod from the same source
        // does not.
        if (quarn && (artifact.kind == ArtifactKind::QuarnBuild ||
                      artifact.kind == ArtifactKind::QuarnInstallation)) {
          free_semantics = RecoverySemantics::OfficialReinstall;
        } else {
          reasons.push_back(Reason::UnsupportedProductSource);
        }
        break;
      case SourceClass::Redistributable:
        if (quarn && coverage) {
          free_semantics = RecoverySemantics::ExactClosureRestore;
        } else {
          reasons.push_back(Reason::UnsupportedProductSource);
        }
        break;
      case SourceClass::SameOwner:
        if (quarn && source.same_owner_verified && coverage) {
          free_semantics = RecoverySemantics::ExactClosureRestore;
        } else {
          reasons.push_back(Reason::CoverageUnverified);
        }
        break;
      case SourceClass::K2kCoverage:
        // The one source class open to both products. It asks for repair and at least one
        // independent failure domain on top of coverage.
        if (coverage && source.managed_repair_available &&
            source.independent_failure_domains >= 1) {
          free_semantics = RecoverySemantics::ExactClosureRestore;
        } else {
          reasons.push_back(Reason::CoverageUnverified);
        }
        break;
      // Listed so that the switch names every enumerator; the chain above has already taken both.
      case SourceClass::None:
      case SourceClass::T1r:
        break;  // decided above
    }
  }

  SmartOffloadPreviewDecision decision;
  decision.format = std::string(PREVIEW_FORMAT);
  decision.version = 1;
  decision.policy_version = std::string(POLICY_VERSION);
  // Hashes the whole request, so equal requests share a plan id, and a change in any member, even
  // now_unix alone, gives a new one.
  decision.plan_id = base::sha256_hex(base::as_bytes(std::get<std::string>(canonical)));
  decision.request_id = request.request_id;
  decision.artifact_id = artifact.artifact_id;
  decision.product = artifact.product;
  decision.source_class = source.source_class;
  decision.logical_bytes = artifact.logical_bytes;
  // Reported whatever the class turns out to be, and also for an inactive expansion, so a number
  // above 0 does not by itself mean that the artifact can be protected.
  decision.protected_expansion_remaining_bytes = remaining;

  bool settled = false;
  if (free_semantics) {
    const Reason free_reason = *free_semantics == RecoverySemantics::OfficialReinstall
                                   ? Reason::OfficialReinstallAvailable
                                   : Reason::FreeCoverageVerified;
    if (request.admission.karma_admitted) {
      decision.eligibility = EligibilityClass::FreeRecoverable;
      decision.recovery_semantics = *free_semantics;
      reasons = {free_reason};
      settled = true;
    } else {
      // A free source without admission is not the end: the artifact goes on to the custody step
      // and can still become ProtectedRequired, with this as its first reason.
      reasons = {Reason::KarmaAdmissionRequired};
    }
  }
  if (!settled) {
    // The custody step, with the one reason found so far.
    if (!artifact.custody_allowed) {
      // Added to the earlier reason, so the decision tells both why free recovery failed and why
      // custody cannot replace it. protected_bytes and fits_protected_expansion keep their
      // defaults, as the integrity check demands for this class.
      reasons.push_back(Reason::CustodyNotPermitted);
      decision.eligibility = EligibilityClass::Ineligible;
      decision.recovery_semantics = RecoverySemantics::None;
    } else {
      decision.eligibility = EligibilityClass::ProtectedRequired;
      decision.recovery_semantics = RecoverySemantics::ExactClosureRestore;
      decision.protected_bytes = artifact.logical_bytes;
      // Tested before the capacity, because remaining is computed without looking at these two
      // flags and could seem sufficient for an expansion that does not apply.
      if (!request.expansion || !request.expansion->active || !request.expansion->product_scoped) {
        reasons.push_back(Reason::ProtectedExpansionRequired);
      } else if (remaining >= artifact.logical_bytes) {
        // An exact fit counts: with 10 bytes remaining, an artifact of 10 fits and one of 11 is
        // insufficient. No reason is added here, so only the one against free recovery stays.
        decision.fits_protected_expansion = true;
      } else {
        reasons.push_back(Reason::ProtectedExpansionInsufficient);
      }
    }
  }
  // Reasons were added in the order they were found, for example LocalModification (4) before
  // CustodyNotPermitted (1), while validate_integrity wants them ascending. Sorting must come
  // before unique, which removes only neighbouring duplicates.
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  decision.reasons = std::move(reasons);
  // A free decision must not outlast its source. With now 1000 and a source expiring at 1500, the
  // result is min(1900, 1500) = 1500, while a protected or ineligible decision gets 1900. The sum
  // cannot overflow, since now_unix is at most MAX_SAFE.
  const std::uint64_t limit =
      decision.eligibility == EligibilityClass::FreeRecoverable ? source.expires_unix : MAX_SAFE;
  decision.expires_unix = std::min(request.now_unix + DECISION_LIFETIME, limit);
  // Has to follow every other assignment to the decision, because a member changed after this
  // would no longer match the digest.
  const Result<std::string> digest = decision_digest(decision);
  if (!std::holds_alternative<std::string>(digest)) return std::get<E>(digest);
  decision.decision_digest = std::get<std::string>(digest);
  // Puts the new decision through the same rules as one read back, so a policy change that breaks
  // them shows up here as Corrupt instead of in a later reader.
  if (const auto error = decision.validate_integrity()) return *error;
  return decision;
}

}  // namespace vellox_razod_agent::smart_offload
