// Smart-offload previews: what the service knows of an artifact, its recovery source, the node's
// admission and its protected expansion capacity, and the agent's sealed decision on it. A
// decision is a preview only; it never authorizes removal, custody or billing changes.
#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {

using base::Json;
using base::model::boolean;
using base::model::enumeration;
using base::model::integer;
using base::model::list;
using base::model::literal;
using base::model::Model;
using base::model::nested;
using base::model::Record;
using base::model::RuleError;
using base::model::text;

namespace {

// 2^53 - 1, the largest value up to which every integer is exact in a double, as many JSON readers
// store numbers. The sum of two such values also stays far inside 64 bits.
constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
// Shared by the request, where it is the default, and the decision, where it has no default.
constexpr const char* FORMAT = "vellox-smart-offload-preview";

// Used both for the source facts and for the decision's source_class, so the two accept the same
// names. No check here depends on their order. Like REASONS, the list is built during static
// initialization, so the models that use it must not be requested from another file's static
// initializer.
const std::vector<std::string> SOURCE_CLASSES = {"HUGGING_FACE_PUBLIC_IMMUTABLE",
                                                 "NONE",
                                                 "OFFICIAL_LAUNCHER",
                                                 "REDISTRIBUTABLE",
                                                 "SAME_OWNER",
                                                 "T1R",
                                                 "K2K_COVERAGE"};

// In their canonical (ascending) order.
const std::vector<std::string> REASONS = {"COVERAGE_UNVERIFIED",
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

// The form of a SHA-256 in hex: exactly 64 characters, lowercase only.
base::model::Field digest() { return text().pattern("^[0-9a-f]{64}$"); }
// The first character must be a letter or digit, so "a:1" passes and ":1" does not. The karma
// policy version follows the same rule.
base::model::Field request_id() {
  return text().min_length(1).max_length(128).pattern("^[A-Za-z0-9][A-Za-z0-9._:-]*$");
}
// Despite its name it also bounds times and the generation number. The shared upper limit is what
// keeps the addition in validate_usage from overflowing.
base::model::Field bytes(std::int64_t low) { return integer().ge(low).le(MAX_SAFE_INTEGER); }
base::model::Field product() { return enumeration({"ai", "quarn"}); }

// The limit is held against the quota by itself, and committed and reserved bytes are held against
// it together. With a quota of 100, 60 committed and 40 reserved pass, 60 and 41 fail, and a limit
// of 101 fails whatever the usage.
void validate_usage(Record& record) {
  const std::int64_t quota = record.integer("quota_bytes");
  // Both terms are at most 2^53 - 1: the sum fits.
  if (record.integer("reservation_limit_bytes") > quota ||
      record.integer("committed_bytes") + record.integer("reserved_bytes") > quota) {
    throw RuleError("Protected expansion usage exceeds quota");
  }
}

// Expansion facts may appear only with expansion_observed set to true. That flag defaults to
// false, so a request that carries the facts but omits the flag is refused; a null expansion
// passes with either value.
void validate_expansion_observation(Record& record) {
  if (!record.is_null("expansion") && !record.boolean("expansion_observed")) {
    throw RuleError("Protected expansion facts were not observed");
  }
}

// Checks a decision against itself: first its reasons, then the accounting and recovery promise of
// its class, and last its digest. The first broken rule throws, so a decision with several faults
// reports only one.
void validate_class(Record& record) {
  const base::JsonArray& reasons = record.list("reasons");
  bool canonical = !reasons.empty();
  // Each reason must be strictly less than the next, which rejects duplicates as well as disorder:
  // the same reason twice fails because it is not less than itself. An empty list has already
  // failed, and a single reason skips the loop.
  for (std::size_t i = 1; canonical && i < reasons.size(); ++i) {
    canonical = reasons[i - 1].as_string_view() < reasons[i].as_string_view();
  }
  if (!canonical) throw RuleError("Smart Offload reasons are not canonical");
  const std::string& decision_class = record.text("class");
  const std::string& semantics = record.text("recovery_semantics");
  if (decision_class == "PROTECTED_REQUIRED") {
    // A protected artifact is accounted in full: 500 logical bytes need exactly 500 protected
    // bytes. Whether they fit the expansion is not tested here, so the decision may say either.
    if (record.integer("protected_bytes") != record.integer("logical_bytes") ||
        semantics != "EXACT_CLOSURE_RESTORE") {
      throw RuleError("Protected preview accounting is inconsistent");
    }
  } else if (record.integer("protected_bytes") != 0 || record.boolean("fits_protected_expansion")) {
    // Reached for FREE_RECOVERABLE and INELIGIBLE alike: both must show zero protected bytes and
    // must not claim to fit the expansion.
    throw RuleError("Non-protected preview consumes protected capacity");
  }
  if (decision_class == "INELIGIBLE" && semantics != "NONE") {
    throw RuleError("Ineligible preview cannot promise recovery");
  }
  // The counterpart of the rule above: a free decision may name an exact restore or an official
  // reinstall, but not NONE.
  if (decision_class == "FREE_RECOVERABLE" && semantics == "NONE") {
    throw RuleError("Free preview must identify its recovery semantics");
  }
  // The record still contains its own digest here; the function leaves it out before hashing.
  if (smart_offload_decision_digest(record.raw()) != record.text("decision_digest")) {
    throw RuleError("Smart Offload decision digest is invalid");
  }
}

}  // namespace

// Works on a copy, so the caller's decision keeps its digest. The field has to go because a digest
// cannot cover itself. Hashing the canonical form makes the result independent of how the JSON was
// laid out.
std::string smart_offload_decision_digest(const Json& decision) {
  Json rest = decision;
  rest.as_object().erase("decision_digest");
  return format::sha256_bytes(format::canonical_json(rest));
}

// Hashes the whole request, including its request_id and now_unix, so the same artifact asked
// about at another time gets another plan id.
std::string smart_offload_plan_id(const Record& request) {
  return format::sha256_bytes(format::canonical_json(request.raw()));
}

const Model& smart_offload_artifact_facts() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and concurrent first calls are handled by the language. The other models here follow the
  // same pattern.
  static const Model model =
      detail::private_contract_model("SmartOffloadArtifactFacts")
          .field("artifact_id", digest())
          .field("closure_digest", digest())
          .field("custody_allowed", boolean())
          .field("identity_verified", boolean())
          .field("immutable", boolean())
          .field("kind", enumeration({"AI_CHECKPOINT", "AI_FINETUNE", "AI_LORA", "AI_MODEL",
                                      "AI_QUANTIZATION", "AI_REPOSITORY", "GAME_ASSET",
                                      "GAME_BUILD", "GAME_CONFIGURATION", "GAME_INSTALLATION",
                                      "GAME_MOD", "GAME_SAVE", "OTHER"}))
          .field("logical_bytes", bytes(1))
          .field("modified", boolean())
          .field("product", product());
  return model;
}

const Model& smart_offload_source_facts() {
  static const Model model = detail::private_contract_model("SmartOffloadSourceFacts")
                                 .field("authority_verified", boolean())
                                 .field("class", enumeration(SOURCE_CLASSES))
                                 .field("coverage_verified", boolean())
                                 .field("exact_bytes", boolean())
                                 .field("expires_unix", bytes(0))
                                 .field("independent_failure_domains", integer().ge(0).le(1000000))
                                 .field("managed_repair_available", boolean())
                                 .field("policy_enabled", boolean())
                                 .field("prior_archive_receipt_verified", boolean())
                                 .field("requires_revocable_credential", boolean())
                                 .field("same_owner_verified", boolean());
  return model;
}

const Model& smart_offload_admission_facts() {
  static const Model model = detail::private_contract_model("SmartOffloadAdmissionFacts")
                                 .field("karma_admitted", boolean())
                                 .field("karma_policy_version", request_id());
  return model;
}

// The amounts may be zero but the generation starts at 1. The fields are bounded one by one, and
// validate_usage then compares them with each other.
const Model& protected_expansion_preview() {
  static const Model model = detail::private_contract_model("ProtectedExpansionPreview")
                                 .field("active", boolean())
                                 .field("committed_bytes", bytes(0))
                                 .field("generation", bytes(1))
                                 .field("product_scoped", boolean())
                                 .field("quota_bytes", bytes(0))
                                 .field("reservation_limit_bytes", bytes(0))
                                 .field("reserved_bytes", bytes(0))
                                 .after("validate_usage", validate_usage);
  return model;
}

// Nests the four fact models, so their own rules, validate_usage among them, apply inside a
// request. Only expansion may be null. The format, version and expansion_observed have defaults.
const Model& smart_offload_preview_request() {
  static const Model model =
      detail::private_contract_model("SmartOffloadPreviewRequest")
          .field("admission", nested(smart_offload_admission_facts()))
          .field("artifact", nested(smart_offload_artifact_facts()))
          .field("expansion", nested(protected_expansion_preview()).nullable())
          .field("expansion_observed", boolean().default_value(false))
          .field("format", enumeration({FORMAT}).default_value(FORMAT))
          .field("now_unix", bytes(1))
          .field("request_id", request_id())
          .field("source", nested(smart_offload_source_facts()))
          .field("version", literal({Json(1)}).default_value(1))
          .after("validate_expansion_observation", validate_expansion_observation);
  return model;
}

// The three authorizes fields accept only false, so a decision that claims to permit removal,
// custody or billing changes fails validation. The plan_id is checked for its form alone;
// smart_offload_plan_id gives the value to compare it with. The reasons limit of 16 is never the
// tighter one, since strict ordering allows each of the 13 names once.
const Model& smart_offload_preview_decision() {
  static const Model model =
      detail::private_contract_model("SmartOffloadPreviewDecision")
          .field("artifact_id", digest())
          .field("authorizes_billing_mutation", literal({Json(false)}))
          .field("authorizes_custody_mutation", literal({Json(false)}))
          .field("authorizes_local_removal", literal({Json(false)}))
          .field("class", enumeration({"FREE_RECOVERABLE", "INELIGIBLE", "PROTECTED_REQUIRED"}))
          .field("decision_digest", digest())
          .field("expires_unix", bytes(1))
          .field("fits_protected_expansion", boolean())
          .field("format", enumeration({FORMAT}))
          .field("logical_bytes", bytes(1))
          .field("plan_id", digest())
          .field("policy_version", enumeration({"smart-offload-local-preview-v1"}))
          .field("product", product())
          .field("protected_bytes", bytes(0))
          .field("protected_expansion_remaining_bytes", bytes(0))
          .field("reasons", list(enumeration(REASONS)).max_items(16))
          .field("recovery_semantics",
                 enumeration({"EXACT_CLOSURE_RESTORE", "NONE", "OFFICIAL_REINSTALL"}))
          .field("request_id", request_id())
          .field("source_class", enumeration(SOURCE_CLASSES))
          .field("version", literal({Json(1)}))
          .after("validate_class", validate_class);
  return model;
}

}  // namespace vellox::console::razod
