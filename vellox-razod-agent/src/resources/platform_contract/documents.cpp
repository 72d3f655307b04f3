/*
 * Converts product-authority, operation and durable-mutation records to JSON and parses the
 * request-side ones back, along with the rules for identifiers, authority validity and mutation
 * states. Each read method opens the object against a fixed key list, takes every field by its
 * position in that list, and returns either a complete record or nullopt. Receipts, the lease
 * snapshot and the mutation record are only written, with format and version as literals. Parsing
 * checks that fields can be read and that product and lifecycle names are known; whether an
 * authority is currently valid is decided separately by validate, using the time its caller passes
 * in.
 */
#include "vellox-razod-agent/src/resources/platform_contract/documents.hpp"

#include <algorithm>
#include <array>

#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::platform_contract {
namespace {

namespace detail = common_compute_runtime::detail;

// Longest permitted span between issued_unix and expires_unix, inclusive. Counted in seconds it is
// seven days.
constexpr std::uint64_t AUTHORITY_LIFETIME = 604800;

// Matches the exact lowercase names only, so "AI" is refused. On failure out keeps its previous
// value, and the calling read method drops the whole record.
bool read_product(const base::Json* value, CommonAgentProduct& out) {
  std::string text;
  if (!detail::read_text(value, text)) return false;
  if (text == "ai") {
    out = CommonAgentProduct::Ai;
  } else if (text == "quarn") {
    out = CommonAgentProduct::Quarn;
  } else {
    return false;
  }
  return true;
}

// The text produced here has to stay among the names read_product accepts, otherwise a written
// record could not be read back.
base::Json product_json(CommonAgentProduct product) {
  return base::Json(physical_resources::product_text(product));
}

// Clamps to 0 because the subtraction is unsigned: issued 100 and expires 40 would otherwise wrap
// to a huge number. A result of 0 would pass an upper-limit check, so callers must test the order
// of the two times themselves, as validate does first.
std::uint64_t lifetime(std::uint64_t issued, std::uint64_t expires) {
  return expires > issued ? expires - issued : 0;
}

}  // namespace

// Accepts 1 to 96 bytes, starting with an ASCII letter or digit and continuing with those or '-',
// '.', ':' and '_'. For example "a.b:c-1" passes, while "-a" and the empty string fail.
bool valid_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 96) return false;
  // Explicit ranges keep the result independent of the locale and avoid passing negative char
  // values to the standard character functions. Bytes outside ASCII are refused.
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Relies on the empty check above, since front() on an empty view is undefined.
  if (!alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// ---- Authority and operations -------------------------------------------------------------------

bool ProductAuthorityBinding::validate(std::uint64_t now) const {
  // The expected values come from the record's own product, so an audience or domain belonging to
  // one product's contract cannot be paired with another product whose contract differs.
  const ProductAdapterContract contract = ProductAdapterContract::canonical(product);
  // The window includes issued_unix and excludes expires_unix. With issued 1000 and expires 605800
  // the span is exactly 604800 and is accepted for now from 1000 to 605799; expires 605801 is
  // refused at any time. The time comparisons come before lifetime, so its clamped 0 is never
  // reached for a reversed window.
  return format == "vellox-common-agent-product-authority" && version == 1 &&
         adapter_version == contract.adapter_version && audience == contract.audience &&
         authority_domain == contract.authority_domain && valid_identifier(authority_id) &&
         valid_identifier(revision_id) && issued_unix <= now && now < expires_unix &&
         lifetime(issued_unix, expires_unix) <= AUTHORITY_LIFETIME;
}

base::Json ProductAuthorityBinding::to_json() const {
  return base::JsonObject{
      {"adapter_version", adapter_version},   {"audience", audience},
      {"authority_domain", authority_domain}, {"authority_id", authority_id},
      {"expires_unix", expires_unix},         {"format", format},
      {"issued_unix", issued_unix},           {"product", product_json(product)},
      {"revision_id", revision_id},           {"version", version}};
}

std::optional<ProductAuthorityBinding> ProductAuthorityBinding::read(const base::Json& value) {
  // The numeric indexes below are positions in this list. Inserting or moving a key means
  // renumbering every later index and resizing the array.
  static constexpr std::array<std::string_view, 10> KEYS = {
      "adapter_version", "audience",    "authority_domain", "authority_id", "expires_unix",
      "format",          "issued_unix", "product",          "revision_id",  "version"};
  const auto f = detail::RecordFields::open(value, KEYS);
  ProductAuthorityBinding b;
  // Short-circuit evaluation matters here: f is tested before any dereference, and the first
  // unreadable field ends the chain. Whatever was already stored in b is then discarded.
  if (!f || !detail::read_u64((*f)[0], b.adapter_version) ||
      !detail::read_text((*f)[1], b.audience) || !detail::read_text((*f)[2], b.authority_domain) ||
      !detail::read_text((*f)[3], b.authority_id) || !detail::read_u64((*f)[4], b.expires_unix) ||
      !detail::read_text((*f)[5], b.format) || !detail::read_u64((*f)[6], b.issued_unix) ||
      !read_product((*f)[7], b.product) || !detail::read_text((*f)[8], b.revision_id) ||
      !detail::read_u64((*f)[9], b.version)) {
    return std::nullopt;
  }
  return b;
}

base::Json ProductOperationEnvelope::to_json() const {
  return base::JsonObject{
      {"adapter_version", adapter_version},   {"audience", audience},
      {"authority_domain", authority_domain}, {"authority_id", authority_id},
      {"expires_unix", expires_unix},         {"format", format},
      {"issued_unix", issued_unix},           {"nonce", nonce},
      {"operation_schema", operation_schema}, {"product", product_json(product)},
      {"revision_id", revision_id},           {"version", version}};
}

std::optional<ProductOperationEnvelope> ProductOperationEnvelope::read(const base::Json& value) {
  // Holds the authority keys plus nonce and operation_schema, which shifts the later positions:
  // product is index 7 in the authority record but 9 here.
  static constexpr std::array<std::string_view, 12> KEYS = {
      "adapter_version", "audience", "authority_domain", "authority_id", "expires_unix", "format",
      "issued_unix",     "nonce",    "operation_schema", "product",      "revision_id",  "version"};
  const auto f = detail::RecordFields::open(value, KEYS);
  ProductOperationEnvelope e;
  if (!f || !detail::read_u64((*f)[0], e.adapter_version) ||
      !detail::read_text((*f)[1], e.audience) || !detail::read_text((*f)[2], e.authority_domain) ||
      !detail::read_text((*f)[3], e.authority_id) || !detail::read_u64((*f)[4], e.expires_unix) ||
      !detail::read_text((*f)[5], e.format) || !detail::read_u64((*f)[6], e.issued_unix) ||
      !detail::read_text((*f)[7], e.nonce) || !detail::read_text((*f)[8], e.operation_schema) ||
      !read_product((*f)[9], e.product) || !detail::read_text((*f)[10], e.revision_id) ||
      !detail::read_u64((*f)[11], e.version)) {
    return std::nullopt;
  }
  return e;
}

base::Json ProductOperationAuthorizationRequest::to_json() const {
  return base::JsonObject{{"authority", authority.to_json()},
                          {"format", format},
                          {"operation", operation.to_json()},
                          {"version", version}};
}

std::optional<ProductOperationAuthorizationRequest> ProductOperationAuthorizationRequest::read(
    const base::Json& value) {
  static constexpr std::array<std::string_view, 4> KEYS = {"authority", "format", "operation",
                                                           "version"};
  const auto f = detail::RecordFields::open(value, KEYS);
  ProductOperationAuthorizationRequest r;
  // Both nested records must parse as well; a failure inside either one rejects the whole request.
  if (!f || !detail::read_record((*f)[0], r.authority) || !detail::read_text((*f)[1], r.format) ||
      !detail::read_record((*f)[2], r.operation) || !detail::read_u64((*f)[3], r.version)) {
    return std::nullopt;
  }
  return r;
}

// Repeats the authority id, revision id and nonce, so a receipt can be matched to the envelope
// carrying the same three values.
base::Json ProductOperationAuthorizationReceipt::to_json() const {
  return base::JsonObject{{"accepted_unix", accepted_unix},
                          {"authority_id", authority_id},
                          {"format", "vellox-common-agent-operation-receipt"},
                          {"nonce", nonce},
                          {"product", product_json(product)},
                          {"revision_id", revision_id},
                          {"version", 1}};
}

// Writes format and version from the members, so a parsed request is written back with the values
// it arrived with, unlike the receipt below.
base::Json ProductAuthorityRevocationRequest::to_json() const {
  return base::JsonObject{{"authority_id", authority_id},
                          {"format", format},
                          {"product", product_json(product)},
                          {"revision_id", revision_id},
                          {"version", version}};
}

std::optional<ProductAuthorityRevocationRequest> ProductAuthorityRevocationRequest::read(
    const base::Json& value) {
  static constexpr std::array<std::string_view, 5> KEYS = {"authority_id", "format", "product",
                                                           "revision_id", "version"};
  const auto f = detail::RecordFields::open(value, KEYS);
  ProductAuthorityRevocationRequest r;
  if (!f || !detail::read_text((*f)[0], r.authority_id) || !detail::read_text((*f)[1], r.format) ||
      !read_product((*f)[2], r.product) || !detail::read_text((*f)[3], r.revision_id) ||
      !detail::read_u64((*f)[4], r.version)) {
    return std::nullopt;
  }
  return r;
}

base::Json ProductAuthorityRevocationReceipt::to_json() const {
  return base::JsonObject{
      {"authority_id", authority_id},     {"format", "vellox-common-agent-revocation-receipt"},
      {"product", product_json(product)}, {"revision_id", revision_id},
      {"revoked_unix", revoked_unix},     {"version", 1}};
}

base::Json ProductLeaseSnapshot::to_json() const {
  return base::JsonObject{{"adapter_version", adapter_version},
                          {"audience", audience},
                          {"authority_domain", authority_domain},
                          {"expires_unix", expires_unix},
                          {"format", "vellox-common-agent-product-lease"},
                          {"generation", generation},
                          {"product", product_json(product)},
                          {"state_prefix", state_prefix},
                          {"version", 1}};
}

// ---- Durable mutations --------------------------------------------------------------------------

std::string_view lifecycle_text(DurableMutationLifecycle lifecycle) {
  // The returned views point at string literals, so they stay valid for the life of the program.
  switch (lifecycle) {
    case DurableMutationLifecycle::Prepared:
      return "PREPARED";
    case DurableMutationLifecycle::Committed:
      return "COMMITTED";
    case DurableMutationLifecycle::RecoveryRequired:
      return "RECOVERY_REQUIRED";
    // Leaves the switch for the final return, which also gives the function a result on every
    // path. A new enumerator without its own case would be written as CANCELLED.
    case DurableMutationLifecycle::Cancelled:
      break;
  }
  return "CANCELLED";
}

std::optional<DurableMutationLifecycle> mutation_lifecycle_from_text(std::string_view text) {
  // Searches by way of lifecycle_text so both directions share one spelling. A new state must be
  // added to this list too, or its text will not parse. Matching is case-sensitive: "prepared"
  // gives nullopt.
  for (const auto lifecycle :
       {DurableMutationLifecycle::Prepared, DurableMutationLifecycle::Committed,
        DurableMutationLifecycle::RecoveryRequired, DurableMutationLifecycle::Cancelled}) {
    if (text == lifecycle_text(lifecycle)) return lifecycle;
  }
  return std::nullopt;
}

bool mutation_transition_allowed(DurableMutationLifecycle from, DurableMutationLifecycle to) {
  using L = DurableMutationLifecycle;
  // A prepared mutation may be committed, cancelled or marked for recovery, but repeating PREPARED
  // is not a transition.
  if (from == L::Prepared) return to != L::Prepared;
  // Recovery cannot lead straight to COMMITTED; it has to go back through PREPARED first, or end
  // as CANCELLED.
  if (from == L::RecoveryRequired) return to == L::Prepared || to == L::Cancelled;
  // Committed and cancelled are final: nothing leaves them, not even to the same state.
  return false;
}

base::Json DurableMutationPrepareRequest::to_json() const {
  return base::JsonObject{{"authority_id", authority_id}, {"format", format},
                          {"mutation_id", mutation_id},   {"product", product_json(product)},
                          {"value_sha256", value_sha256}, {"version", version}};
}

std::optional<DurableMutationPrepareRequest> DurableMutationPrepareRequest::read(
    const base::Json& value) {
  static constexpr std::array<std::string_view, 6> KEYS = {
      "authority_id", "format", "mutation_id", "product", "value_sha256", "version"};
  const auto f = detail::RecordFields::open(value, KEYS);
  DurableMutationPrepareRequest r;
  if (!f || !detail::read_text((*f)[0], r.authority_id) || !detail::read_text((*f)[1], r.format) ||
      !detail::read_text((*f)[2], r.mutation_id) || !read_product((*f)[3], r.product) ||
      !detail::read_text((*f)[4], r.value_sha256) || !detail::read_u64((*f)[5], r.version)) {
    return std::nullopt;
  }
  return r;
}

// Names the target state but not the current one, so applying mutation_transition_allowed needs
// the current lifecycle from elsewhere.
base::Json DurableMutationTransitionRequest::to_json() const {
  return base::JsonObject{{"format", format},
                          {"lifecycle", lifecycle_text(lifecycle)},
                          {"mutation_id", mutation_id},
                          {"product", product_json(product)},
                          {"version", version}};
}

std::optional<DurableMutationTransitionRequest> DurableMutationTransitionRequest::read(
    const base::Json& value) {
  static constexpr std::array<std::string_view, 5> KEYS = {"format", "lifecycle", "mutation_id",
                                                           "product", "version"};
  const auto f = detail::RecordFields::open(value, KEYS);
  DurableMutationTransitionRequest r;
  // Held as text first, because the enum can only be set once the name is known to be valid.
  std::string lifecycle;
  if (!f || !detail::read_text((*f)[0], r.format) || !detail::read_text((*f)[1], lifecycle) ||
      !detail::read_text((*f)[2], r.mutation_id) || !read_product((*f)[3], r.product) ||
      !detail::read_u64((*f)[4], r.version)) {
    return std::nullopt;
  }
  const auto state = mutation_lifecycle_from_text(lifecycle);
  // An unknown state name rejects the request rather than leaving the default lifecycle in r.
  if (!state) return std::nullopt;
  r.lifecycle = *state;
  return r;
}

// Adds the current lifecycle and updated_unix to the identifying fields of the prepare request.
// The state is written by name, so the enum's numeric values never reach the JSON.
base::Json DurableMutationRecord::to_json() const {
  return base::JsonObject{
      {"authority_id", authority_id},           {"format", "vellox-common-agent-mutation-record"},
      {"lifecycle", lifecycle_text(lifecycle)}, {"mutation_id", mutation_id},
      {"product", product_json(product)},       {"updated_unix", updated_unix},
      {"value_sha256", value_sha256},           {"version", 1}};
}

}  // namespace vellox_razod_agent::platform_contract
