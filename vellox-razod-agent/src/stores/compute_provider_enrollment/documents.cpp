// The enrollment documents: names, strict readers, canonical bytes, derived ids and value rules.
#include <array>
#include <set>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/stores/compute_provider_enrollment/compute_provider_enrollment.hpp"

namespace vellox_razod_agent::compute_provider_enrollment {
namespace {

using base::Json;
using base::JsonObject;
using E = ComputeProviderEnrollmentError;
using State = ComputeProviderEnrollmentState;
using Kind = ComputeProviderEvidenceKind;

// The largest integer that a reader holding JSON numbers as doubles can tell from its neighbours.
// Generations, sequences and times in valid documents stay at or below it.
constexpr std::uint64_t MAX_SAFE = 9007199254740991ull;  // 2^53 - 1

// Declared noreturn so that functions such as parse_state may end in it without returning a value.
[[noreturn]] void fail(E error) { throw ComputeProviderEnrollmentFailure(error); }

// Upper-case digits are refused, so a hash has a single spelling and digests can be compared as
// plain text.
bool digest(std::string_view text) { return base::is_lower_hex(text, 64); }

// ---- Strict reading: every listed member once, nothing else.
class Members {
 public:
  // Keeps a pointer into the given value, which must outlive this object. Anything but an object
  // leaves the pointer null, and ok() then stays false whatever is asked for.
  explicit Members(const Json& value) : object_(value.is_object() ? &value.as_object() : nullptr) {}
  bool ok() const { return object_ && !failed_; }
  // Every member of the object was asked for.
  bool complete() const { return ok() && seen_.size() == object_->size(); }

  // Problems are recorded and not thrown, so a reader can ask for all its members in a row and
  // test complete() once at the end.
  const Json* take(std::string_view key, bool optional = false) {
    if (!object_) return nullptr;
    const Json* value = object_->find(key);
    if (!value) {
      if (!optional) failed_ = true;
      return nullptr;
    }
    // A member that is present counts as seen even when it is null or has the wrong type, which
    // keeps the count in complete() true to the object.
    seen_.insert(std::string(key));
    // An optional null reads as absent. For receipts, parse_receipt still refuses such text,
    // because the writer leaves absent members out.
    if (optional && value->is_null()) return nullptr;
    return value;
  }
  std::string text(std::string_view key) {
    const Json* value = take(key);
    // The comma expression marks the failure and returns an empty string. That value means nothing
    // by itself, and the caller has to rely on complete().
    if (!value || !value->is_string()) return failed_ = true, std::string();
    return value->as_string();
  }
  // An absent member and one of the wrong type both give nullopt; only the second marks the reader
  // as failed.
  std::optional<std::string> optional_text(std::string_view key) {
    const Json* value = take(key, true);
    if (!value) return std::nullopt;
    if (!value->is_string()) return failed_ = true, std::nullopt;
    return value->as_string();
  }
  std::uint64_t integer(std::string_view key) {
    const Json* value = take(key);
    // A number written as 1.0 is refused, as is an integer for which to_uint64 gives no value.
    const auto number = value && value->is_integer() ? value->to_uint64() : std::nullopt;
    if (!number) return failed_ = true, 0;
    return *number;
  }
  bool boolean(std::string_view key) {
    const Json* value = take(key);
    if (!value || !value->is_bool()) return failed_ = true, false;
    return value->as_bool();
  }
  // Matches the text against name() of each listed value, so reading and writing share one
  // spelling. Nullopt covers both an absent optional member and a failure, and complete() tells
  // them apart.
  template <class T, std::size_t N>
  std::optional<T> choice(std::string_view key, const std::array<T, N>& values, bool optional) {
    const Json* value = take(key, optional);
    if (!value) return std::nullopt;
    if (value->is_string()) {
      for (T candidate : values) {
        if (name(candidate) == value->as_string_view()) return candidate;
      }
    }
    failed_ = true;
    return std::nullopt;
  }

 private:
  const JsonObject* object_;
  // A set, so asking twice for one key does not raise the count that complete() compares with the
  // object's size.
  std::set<std::string> seen_;
  bool failed_ = false;
};

// Readers search this list, so a state missing here could be written by name() but never read
// back.
constexpr std::array<State, 5> STATES = {State::Registered, State::Preparing, State::Verified,
                                         State::Eligible, State::Revoked};
constexpr std::array<Kind, 4> KINDS = {Kind::InventoryAndRuntime, Kind::DeviceVerification,
                                       Kind::EligibilityPolicy, Kind::Revocation};

// An unknown or non-string product does not mark the reader as failed, so callers have to test the
// returned value in addition to complete().
std::optional<ComputeProviderProduct> product_of(Members& members) {
  const Json* value = members.take("product");
  if (!value || !value->is_string()) return std::nullopt;
  return read_product(value->as_string_view());
}

// Sorted keys and one closing newline give a document a single byte form. The ids are hashes of
// these bytes, so any change here changes every derived id and makes stored receipts fail their
// check.
std::string canonical(const Json& value) {
  try {
    return base::write_json(value, {.sort_keys = true}) + "\n";
  } catch (const std::exception&) {
    // Replaces whatever the JSON writer throws, so callers meet only this module's own failure
    // type.
    fail(E::Corrupt);
  }
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Holds the members that the stored text and the hashed payload share. The three optional members
// and receipt_id are left to the callers, which treat them differently. A member added here must
// also be read in the receipt's read(), or its count no longer matches and stored text is refused.
JsonObject receipt_members(const ComputeProviderEnrollmentReceipt& r) {
  return JsonObject{{"adapter_namespace", r.adapter_namespace},
                    {"capability_manifest_sha256", r.capability_manifest_sha256},
                    {"consent_generation", r.consent_generation},
                    {"consent_receipt_sha256", r.consent_receipt_sha256},
                    {"cross_user_dispatch_authorized", r.cross_user_dispatch_authorized},
                    {"device_id_sha256", r.device_id_sha256},
                    {"enrollment_id", r.enrollment_id},
                    {"format", r.format},
                    {"installation_id_sha256", r.installation_id_sha256},
                    {"jobs_promised", r.jobs_promised},
                    {"monetary_rewards_enabled", r.monetary_rewards_enabled},
                    {"opt_in_active", r.opt_in_active},
                    {"product", name(r.product)},
                    {"registered_unix", r.registered_unix},
                    {"sequence", r.sequence},
                    {"state", name(r.state)},
                    {"updated_unix", r.updated_unix},
                    {"version", r.version}};
}

}  // namespace

// ---- Errors and names

std::string_view code(ComputeProviderEnrollmentError error) noexcept {
  // Without a default case, compilers can warn when an enumerator is added and has no code here.
  switch (error) {
    case E::InvalidRequest:
      return "compute_provider_invalid_request";
    case E::UnauthorizedAdapter:
      return "compute_provider_unauthorized_adapter";
    case E::ActiveEnrollment:
      return "compute_provider_active_enrollment";
    case E::InvalidTransition:
      return "compute_provider_invalid_transition";
    case E::IdempotencyConflict:
      return "compute_provider_idempotency_conflict";
    case E::NotFound:
      return "compute_provider_not_found";
    case E::UnsupportedSchema:
      return "compute_provider_unsupported_schema";
    case E::AlreadyOpen:
      return "compute_provider_store_already_open";
    case E::UnsafeRoot:
      return "compute_provider_unsafe_root";
    case E::Storage:
      return "compute_provider_storage_error";
    case E::Corrupt:
      return "compute_provider_corrupt_state";
  }
  // Reached only by a value outside the enumeration, which is reported as corrupt state.
  return "compute_provider_corrupt_state";
}

int http_status(ComputeProviderEnrollmentError error) noexcept {
  switch (error) {
    case E::InvalidRequest:
      return 400;
    case E::UnauthorizedAdapter:
      return 403;
    // These requests are well formed but clash with what is already stored, hence a conflict and
    // not a bad request.
    case E::ActiveEnrollment:
    case E::InvalidTransition:
    case E::IdempotencyConflict:
      return 409;
    case E::NotFound:
      return 404;
    // The remaining errors concern the store itself, such as a held lock or corrupt data, and no
    // change to the request would cure them.
    default:
      return 503;
  }
}

// Separates damage in the data from trouble with the place it is kept. Corrupt gives 503 with
// \"compute_provider_corrupt_state\", while AlreadyOpen, UnsafeRoot and Storage give nothing, as
// does every error caused by a request.
std::optional<store_health::StoreFault> data_fault(ComputeProviderEnrollmentError error) noexcept {
  if (error != E::Corrupt && error != E::UnsupportedSchema) return std::nullopt;
  return store_health::StoreFault{http_status(error), code(error)};
}

// The code text becomes the message of what(), and the enumerator is kept beside it so that
// handlers need not compare strings.
ComputeProviderEnrollmentFailure::ComputeProviderEnrollmentFailure(
    ComputeProviderEnrollmentError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

// Whatever is not Ai is named \"quarn\", so a third product would need changes here, in
// adapter_namespace and in read_product together.
std::string_view name(ComputeProviderProduct product) noexcept {
  return product == ComputeProviderProduct::Ai ? "ai" : "quarn";
}
// Fixes one namespace for each product; requests and receipts are both checked against it.
std::string_view adapter_namespace(ComputeProviderProduct product) noexcept {
  return product == ComputeProviderProduct::Ai ? "ai.personal.compute.capture.v1"
                                               : "quarn.localize.compute.capture.v1";
}
// These names go into hashed documents, so renaming one changes the ids of every document that
// contains it.
std::string_view name(ComputeProviderEnrollmentState state) noexcept {
  switch (state) {
    case State::Registered:
      return "registered";
    case State::Preparing:
      return "preparing";
    case State::Verified:
      return "verified";
    case State::Eligible:
      return "eligible";
    case State::Revoked:
      return "revoked";
  }
  return "revoked";
}
std::string_view name(ComputeProviderEvidenceKind kind) noexcept {
  switch (kind) {
    case Kind::InventoryAndRuntime:
      return "inventory_and_runtime";
    case Kind::DeviceVerification:
      return "device_verification";
    case Kind::EligibilityPolicy:
      return "eligibility_policy";
    case Kind::Revocation:
      return "revocation";
  }
  return "revocation";
}
// The inverse of name(), exact in case. It returns nullopt where parse_state throws, leaving the
// choice of error to the caller.
std::optional<ComputeProviderProduct> read_product(std::string_view text) noexcept {
  if (text == "ai") return ComputeProviderProduct::Ai;
  if (text == "quarn") return ComputeProviderProduct::Quarn;
  return std::nullopt;
}
// Unknown text counts as corrupt data here and not as an invalid request.
ComputeProviderEnrollmentState parse_state(std::string_view text) {
  for (State state : STATES) {
    if (name(state) == text) return state;
  }
  fail(E::Corrupt);
}

// ---- Documents

Json ComputeProviderEnrollmentRequest::to_json() const {
  // Every member is written, the idempotency key included, so enrollment_id depends on all of
  // them.
  return Json(JsonObject{{"adapter_namespace", adapter_namespace},
                         {"capability_manifest_sha256", capability_manifest_sha256},
                         {"consent_generation", consent_generation},
                         {"consent_receipt_sha256", consent_receipt_sha256},
                         {"device_id_sha256", device_id_sha256},
                         {"format", format},
                         {"idempotency_key_sha256", idempotency_key_sha256},
                         {"installation_id_sha256", installation_id_sha256},
                         {"opt_in", opt_in},
                         {"product", name(product)},
                         {"version", version}});
}

// Checks names and types alone; ranges, digests and the namespace are left to
// validate_registration. Values read after a failure are placeholders, which is why nothing is
// returned until the final test.
std::optional<ComputeProviderEnrollmentRequest> ComputeProviderEnrollmentRequest::read(
    const Json& value) {
  Members m(value);
  ComputeProviderEnrollmentRequest r;
  r.adapter_namespace = m.text("adapter_namespace");
  r.capability_manifest_sha256 = m.text("capability_manifest_sha256");
  r.consent_generation = m.integer("consent_generation");
  r.consent_receipt_sha256 = m.text("consent_receipt_sha256");
  r.device_id_sha256 = m.text("device_id_sha256");
  r.format = m.text("format");
  r.idempotency_key_sha256 = m.text("idempotency_key_sha256");
  r.installation_id_sha256 = m.text("installation_id_sha256");
  r.opt_in = m.boolean("opt_in");
  const auto product = product_of(m);
  r.version = m.integer("version");
  // A request has eleven members. With an extra one the object's size is 12 against 11 seen, and
  // the document is refused.
  if (!product || !m.complete()) return std::nullopt;
  r.product = *product;
  return r;
}

Json ComputeProviderEnrollmentTransitionRequest::to_json() const {
  return Json(JsonObject{{"enrollment_id", enrollment_id},
                         {"evidence_kind", name(evidence_kind)},
                         {"evidence_receipt_sha256", evidence_receipt_sha256},
                         {"format", format},
                         {"idempotency_key_sha256", idempotency_key_sha256},
                         {"target_state", name(target_state)},
                         {"version", version}});
}

std::optional<ComputeProviderEnrollmentTransitionRequest>
ComputeProviderEnrollmentTransitionRequest::read(const Json& value) {
  Members m(value);
  ComputeProviderEnrollmentTransitionRequest r;
  r.enrollment_id = m.text("enrollment_id");
  const auto kind = m.choice("evidence_kind", KINDS, false);
  r.evidence_receipt_sha256 = m.text("evidence_receipt_sha256");
  r.format = m.text("format");
  r.idempotency_key_sha256 = m.text("idempotency_key_sha256");
  // \"registered\" is readable as a target, since it is a known state; validate_transition_request
  // is what refuses it.
  const auto target = m.choice("target_state", STATES, false);
  r.version = m.integer("version");
  if (!kind || !target || !m.complete()) return std::nullopt;
  r.evidence_kind = *kind;
  r.target_state = *target;
  return r;
}

// The stored form leaves absent optional members out, unlike receipt_payload_bytes, which writes
// them as null. Mixing up the two forms would break either the ids or the byte comparison in
// parse_receipt.
Json ComputeProviderEnrollmentReceipt::to_json() const {
  JsonObject members = receipt_members(*this);
  if (evidence_kind) members.insert_or_assign("evidence_kind", Json(name(*evidence_kind)));
  if (evidence_receipt_sha256) {
    members.insert_or_assign("evidence_receipt_sha256", Json(*evidence_receipt_sha256));
  }
  if (previous_receipt_id) {
    members.insert_or_assign("previous_receipt_id", Json(*previous_receipt_id));
  }
  members.insert_or_assign("receipt_id", Json(receipt_id));
  return Json(std::move(members));
}

std::optional<ComputeProviderEnrollmentReceipt> ComputeProviderEnrollmentReceipt::read(
    const Json& value) {
  Members m(value);
  ComputeProviderEnrollmentReceipt r;
  r.adapter_namespace = m.text("adapter_namespace");
  r.capability_manifest_sha256 = m.text("capability_manifest_sha256");
  r.consent_generation = m.integer("consent_generation");
  r.consent_receipt_sha256 = m.text("consent_receipt_sha256");
  r.cross_user_dispatch_authorized = m.boolean("cross_user_dispatch_authorized");
  r.device_id_sha256 = m.text("device_id_sha256");
  r.enrollment_id = m.text("enrollment_id");
  // Absence is no failure at this point, because a registration has no evidence. Whether it is
  // allowed in the given state is decided by validate_receipt.
  r.evidence_kind = m.choice("evidence_kind", KINDS, true);
  r.evidence_receipt_sha256 = m.optional_text("evidence_receipt_sha256");
  r.format = m.text("format");
  r.installation_id_sha256 = m.text("installation_id_sha256");
  r.jobs_promised = m.boolean("jobs_promised");
  r.monetary_rewards_enabled = m.boolean("monetary_rewards_enabled");
  r.opt_in_active = m.boolean("opt_in_active");
  r.previous_receipt_id = m.optional_text("previous_receipt_id");
  const auto product = product_of(m);
  r.receipt_id = m.text("receipt_id");
  r.registered_unix = m.integer("registered_unix");
  r.sequence = m.integer("sequence");
  const auto state = m.choice("state", STATES, false);
  r.updated_unix = m.integer("updated_unix");
  r.version = m.integer("version");
  // An unknown product is caught by its own test, as product_of does not mark the reader as failed
  // for it.
  if (!product || !state || !m.complete()) return std::nullopt;
  r.product = *product;
  r.state = *state;
  return r;
}

// ---- Byte forms and ids

std::string canonical_document(const ComputeProviderEnrollmentRequest& request) {
  return canonical(request.to_json());
}
std::string canonical_document(const ComputeProviderEnrollmentTransitionRequest& request) {
  return canonical(request.to_json());
}
// Produces the bytes that receipt_id is the hash of. The id itself is left out, since it cannot be
// part of its own input, and absent members appear as null.
std::string receipt_payload_bytes(const ComputeProviderEnrollmentReceipt& receipt) {
  JsonObject members = receipt_members(receipt);
  members.insert_or_assign(
      "evidence_kind", receipt.evidence_kind ? Json(name(*receipt.evidence_kind)) : Json(nullptr));
  members.insert_or_assign("evidence_receipt_sha256",
                           optional_json(receipt.evidence_receipt_sha256));
  members.insert_or_assign("previous_receipt_id", optional_json(receipt.previous_receipt_id));
  return canonical(Json(std::move(members)));
}

// Hashes the domain's length, the domain, the data's length and the data, in that order. The
// domain keeps equal bytes used for different kinds of id from giving the same hash.
std::string domain_hash(std::string_view domain, std::string_view data) {
  const auto length = [](std::uint64_t size) {
    std::array<std::uint8_t, 8> out{};
    // Writes the length as eight bytes, highest first. A size of 300, which is 0x012c, puts 0x2c
    // in out[7] and 0x01 in out[6], and the rest stay zero.
    for (int i = 7; i >= 0; --i, size >>= 8) out[static_cast<std::size_t>(i)] = size & 0xff;
    return out;
  };
  base::Sha256 hash;
  // The length marks where the domain ends. Without it, \"ab\" with \"c\" and \"a\" with \"bc\"
  // would feed the hash the same bytes.
  hash.update(length(domain.size()));
  hash.update(base::as_bytes(domain));
  hash.update(length(data.size()));
  hash.update(base::as_bytes(data));
  return hash.finish_hex();
}

// The id follows from the request alone, so it can be computed without the store, and an identical
// request arrives at the same enrollment.
std::string enrollment_id(const ComputeProviderEnrollmentRequest& request) {
  return domain_hash(ENROLLMENT_ID_DOMAIN, canonical_document(request));
}
std::string transition_id(const ComputeProviderEnrollmentTransitionRequest& request) {
  return domain_hash(TRANSITION_ID_DOMAIN, canonical_document(request));
}
// Does not look at receipt.receipt_id, so it can be called before that member is set as well as to
// check it.
std::string derive_receipt_id(const ComputeProviderEnrollmentReceipt& receipt) {
  return domain_hash(RECEIPT_ID_DOMAIN, receipt_payload_bytes(receipt));
}

// ---- Rules

void validate_registration(const ComputeProviderEnrollmentRequest& r) {
  // Comes before the other rules, so a foreign namespace is reported as such even when more is
  // wrong with the request.
  if (r.adapter_namespace != adapter_namespace(r.product)) fail(E::UnauthorizedAdapter);
  // The version is compared here because the reader accepts any unsigned integer, and consent
  // without opt-in is no registration at all.
  if (r.format != REQUEST_FORMAT || r.version != 1 || !r.opt_in || r.consent_generation < 1 ||
      r.consent_generation > MAX_SAFE || !digest(r.capability_manifest_sha256) ||
      !digest(r.consent_receipt_sha256) || !digest(r.device_id_sha256) ||
      !digest(r.idempotency_key_sha256) || !digest(r.installation_id_sha256)) {
    fail(E::InvalidRequest);
  }
}

// Looks at the request by itself. Whether the evidence fits the target and the current state is
// decided by allowed_transition.
void validate_transition_request(const ComputeProviderEnrollmentTransitionRequest& r) {
  if (r.format != TRANSITION_FORMAT || r.version != 1 || !digest(r.enrollment_id) ||
      !digest(r.evidence_receipt_sha256) || !digest(r.idempotency_key_sha256) ||
      r.target_state == State::Registered) {
    fail(E::InvalidRequest);
  }
}

void validate_receipt(const ComputeProviderEnrollmentReceipt& r) {
  // A registration must have sequence 0 and neither evidence nor a previous receipt, while every
  // later receipt needs sequence 1 or more and all three. Mixed forms fail either way.
  const bool first = r.state == State::Registered;
  // Opt-in has to be active in every state but revoked, and the three flags for dispatch, jobs and
  // rewards must be false. Registered time may equal but not exceed the updated time, so bounding
  // the latter bounds both.
  const bool ok =
      r.format == RECEIPT_FORMAT && r.version == 1 &&
      r.adapter_namespace == adapter_namespace(r.product) && digest(r.capability_manifest_sha256) &&
      digest(r.consent_receipt_sha256) && digest(r.device_id_sha256) && digest(r.enrollment_id) &&
      digest(r.installation_id_sha256) && digest(r.receipt_id) && r.consent_generation >= 1 &&
      r.consent_generation <= MAX_SAFE && !r.cross_user_dispatch_authorized && !r.jobs_promised &&
      !r.monetary_rewards_enabled && r.opt_in_active == (r.state != State::Revoked) &&
      (first ? r.sequence == 0 && !r.evidence_kind && !r.evidence_receipt_sha256 &&
                   !r.previous_receipt_id
             : r.sequence >= 1 && r.evidence_kind && r.evidence_receipt_sha256 &&
                   digest(*r.evidence_receipt_sha256) && r.previous_receipt_id &&
                   digest(*r.previous_receipt_id)) &&
      r.registered_unix <= r.updated_unix && r.updated_unix <= MAX_SAFE && r.sequence <= MAX_SAFE;
  // The id has been checked for its form only; that it fits the contents is checked by the
  // canonical writer below.
  if (!ok) fail(E::Corrupt);
}

std::string canonical_compute_provider_enrollment_receipt(
    const ComputeProviderEnrollmentReceipt& receipt) {
  // The rules come first, so the id is derived from a receipt already known to be well formed. No
  // text is produced for a receipt that fails either check.
  validate_receipt(receipt);
  if (derive_receipt_id(receipt) != receipt.receipt_id) fail(E::Corrupt);
  return canonical(receipt.to_json());
}

// Parses, reads, then writes the receipt again and compares. The last step also applies the rules
// and the id check, so a returned receipt has passed all of them.
ComputeProviderEnrollmentReceipt parse_receipt(std::string_view bytes) {
  std::optional<ComputeProviderEnrollmentReceipt> receipt;
  try {
    receipt = ComputeProviderEnrollmentReceipt::read(base::parse_json(bytes));
  } catch (const std::exception&) {
    // Parser errors become Corrupt, so callers handle one failure type whether the text is broken
    // JSON or a broken receipt.
    fail(E::Corrupt);
  }
  if (!receipt) fail(E::Corrupt);
  // Refuses text with the same meaning but other bytes, such as an added blank, a missing last
  // newline or an explicit null.
  if (canonical_compute_provider_enrollment_receipt(*receipt) != bytes) fail(E::Corrupt);
  return *receipt;
}

// Revocation is open from every state but revoked itself, and the other steps go forward one state
// at a time, each with its own kind of evidence. Registered to verified is therefore refused
// whatever the evidence. Times are not looked at here.
bool allowed_transition(State from, State to, Kind kind) noexcept {
  if (to == State::Revoked) return from != State::Revoked && kind == Kind::Revocation;
  return (from == State::Registered && to == State::Preparing &&
          kind == Kind::InventoryAndRuntime) ||
         (from == State::Preparing && to == State::Verified && kind == Kind::DeviceVerification) ||
         (from == State::Verified && to == State::Eligible && kind == Kind::EligibilityPolicy);
}

}  // namespace vellox_razod_agent::compute_provider_enrollment
