// The legacy plan exchange: the plan request, its digest and the signed plan.
#include <algorithm>
#include <exception>
#include <set>

#include "base/sha256.hpp"
#include "vellox/creation/planning/internal.hpp"

namespace vellox::planning {
namespace {

using base::Json;
using base::JsonObject;
using namespace detail;

// Both ends of a plan exchange meet here: numeric targets become a request document, and a signed
// reply becomes a VerifiedPlan. Builder and verifier are tied by the request's canonical SHA-256,
// which the signed claims must repeat. The verifier therefore needs the same request value that
// was sent, and takes the permitted target and candidate ids from it. A refusal found here is
// thrown as a PlannerError, so no partly checked plan is returned. Nothing is kept between calls.
constexpr std::string_view PLAN_REQUEST_FIELDS[] = {"format", "schema", "request_id", "profile",
                                                    "targets"};
// An exact match against this list comes before the claims are read, which is why the verifier can
// use the results of find() without null checks. A claim added here must also be compared or
// copied out there.
constexpr std::string_view CLAIM_FIELDS[] = {
    "format",         "schema",    "request_id", "request_sha256", "installation_id_hash",
    "policy_version", "issued_at", "expires_at", "choices"};
constexpr std::string_view CHOICE_FIELDS[] = {"target_id", "candidate_id"};

// Both ends are included, so a depth of 3 passes in_range(depth, 0, 3) and 4 does not.
bool in_range(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value >= low && value <= high;
}

}  // namespace

// Validates while it builds: each target is checked before its object is appended, and the first
// bad value throws, discarding the partial arrays. Targets and candidates keep the caller's order.
Json build_plan_request(const std::vector<NumericTarget>& targets, std::string_view profile,
                        std::optional<std::string> request_id) {
  // An empty id counts as absent and gets a fresh one; a supplied id still has to pass the pattern
  // check below.
  std::string id = request_id && !request_id->empty() ? *request_id : new_opaque_id("request");
  if (!is_opaque_id(id)) throw PlannerError("request id is invalid");
  if (!is_profile(profile)) throw PlannerError("planner profile is invalid");
  if (targets.empty() || targets.size() > 64) throw PlannerError("planner target count is invalid");
  std::set<std::string> target_ids;
  std::size_t total = 0;
  base::JsonArray target_values;
  for (const NumericTarget& target : targets) {
    // insert().second is false for an id already in the set, so this one condition refuses both
    // malformed and repeated target ids.
    if (!is_opaque_id(target.target_id) || !target_ids.insert(target.target_id).second) {
      throw PlannerError("planner target id is invalid");
    }
    // The upper bound is 2^53-1, up to which a JSON reader that stores numbers as doubles still
    // keeps every integer exact.
    if (!in_range(target.raw_bytes, 1, MAX_SAFE_INTEGER)) {
      throw PlannerError("planner raw byte count is invalid");
    }
    if (target.candidates.empty() || target.candidates.size() > 8) {
      throw PlannerError("planner candidate count is invalid");
    }
    // Declared inside the loop, so candidate ids need be unique only within their own target; two
    // targets may use the same one.
    std::set<std::string> candidate_ids;
    base::JsonArray candidates;
    for (const NumericCandidate& candidate : target.candidates) {
      // Metadata size and dependency depth may be zero, while encoded size and restore work must
      // be at least 1.
      if (!is_opaque_id(candidate.candidate_id) ||
          !candidate_ids.insert(candidate.candidate_id).second ||
          !in_range(candidate.encoded_bytes, 1, MAX_SAFE_INTEGER) ||
          !in_range(candidate.metadata_bytes, 0, MAX_SAFE_INTEGER) ||
          !in_range(candidate.restore_work, 1, MAX_SAFE_INTEGER) ||
          !in_range(candidate.dependency_depth, 0, 3)) {
        throw PlannerError("planner candidate is invalid");
      }
      candidates.push_back(JsonObject{
          {"candidate_id", candidate.candidate_id},
          {"encoded_bytes", static_cast<long long>(candidate.encoded_bytes)},
          {"metadata_bytes", static_cast<long long>(candidate.metadata_bytes)},
          {"restore_work", static_cast<long long>(candidate.restore_work)},
          {"dependency_depth", static_cast<long long>(candidate.dependency_depth)},
      });
    }
    // The per-target limits alone would allow 64 * 8 = 512 candidates, so the sum needs its own
    // cap: 32 targets of 8 reach 256 and pass, and one more candidate throws.
    total += target.candidates.size();
    if (total > 256) throw PlannerError("planner total candidate count is invalid");
    target_values.push_back(JsonObject{
        {"target_id", target.target_id},
        {"raw_bytes", static_cast<long long>(target.raw_bytes)},
        {"candidates", Json(std::move(candidates))},
    });
  }
  return JsonObject{
      {"format", std::string(PLAN_REQUEST_FORMAT)},
      {"schema", static_cast<long long>(PLAN_SCHEMA)},
      {"request_id", id},
      {"profile", std::string(profile)},
      {"targets", Json(std::move(target_values))},
  };
}

namespace detail {

// Reduces a request document to the ids a plan may choose from, in document order. It checks
// structure and uniqueness, not the numeric ranges that the builder enforces.
std::pair<std::string, Ordered<std::vector<std::string>>> plan_request_candidates(
    const Json& request) {
  // The order matters: the exact field check short-circuits first, so the later find() results can
  // be dereferenced.
  if (!request.is_object() || !has_exact_fields(request.as_object(), PLAN_REQUEST_FIELDS) ||
      !is_string_equal(request.find("format"), PLAN_REQUEST_FORMAT) ||
      !is_int_equal(request.find("schema"), PLAN_SCHEMA) ||
      !request.find("request_id")->is_string() || !request.find("targets")->is_array()) {
    throw PlannerError("local request is invalid");
  }
  Ordered<std::vector<std::string>> targets;
  for (const Json& target : request.find("targets")->as_array()) {
    const Json* id = target.find("target_id");
    const Json* candidates = target.find("candidates");
    if (!target.is_object() || id == nullptr || !id->is_string() || candidates == nullptr ||
        !candidates->is_array()) {
      throw PlannerError("local request target is invalid");
    }
    if (find_entry(targets, id->as_string_view()) != nullptr) {
      throw PlannerError("local request repeats a target");
    }
    std::vector<std::string> ids;
    for (const Json& candidate : candidates->as_array()) {
      const Json* candidate_id = candidate.find("candidate_id");
      if (!candidate.is_object() || candidate_id == nullptr || !candidate_id->is_string() ||
          std::find(ids.begin(), ids.end(), candidate_id->as_string_view()) != ids.end()) {
        throw PlannerError("local request candidate is invalid");
      }
      ids.push_back(candidate_id->as_string());
    }
    targets.emplace_back(id->as_string(), std::move(ids));
  }
  return {request.find("request_id")->as_string(), std::move(targets)};
}

}  // namespace detail

// Called only for its exceptions; the extracted ids are dropped.
std::string canonical_plan_request(const Json& request) {
  plan_request_candidates(request);
  return canonical_bytes(request, "local request");
}

// Hashes the canonical text, so two requests that differ only in member order share a digest,
// while reordering array elements changes it.
std::string plan_request_sha256(const Json& request) {
  const std::string bytes = canonical_plan_request(request);
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Works from the outside in: size, envelope, signature, claims, binding to request and
// installation, lease, then choices. Claims are not parsed until the signature over them has been
// verified.
VerifiedPlan verify_plan_document(base::ByteView document, const Json& request,
                                  const PlannerCredential& credential, std::optional<Instant> now,
                                  const std::optional<PlannerKeyTable>& public_keys) {
  if (document.empty() || document.size() > MAX_PLAN_BYTES) {
    throw PlannerError("plan document size is invalid");
  }
  const JsonObject envelope = parse_json_object(document, "plan document");
  if (!has_exact_fields(envelope, ENVELOPE_FIELDS)) {
    throw PlannerError("plan document fields are invalid");
  }
  if (!is_string_equal(envelope.find("format"), PLAN_FORMAT) ||
      !is_int_equal(envelope.find("schema"), PLAN_SCHEMA)) {
    throw PlannerError("plan document format is unsupported");
  }
  const Json* key_id = envelope.find("key_id");
  if (!is_key_id(key_id)) {
    throw PlannerError("planner key id is invalid");
  }
  const std::string& key_text = lookup_key(public_keys, key_id->as_string_view());
  const base::Bytes payload = decode_base64url(envelope.find("payload"), "plan payload");
  const base::Bytes signature = decode_base64url(envelope.find("signature"), "plan signature");
  // The signature covers the decoded payload bytes exactly as received, so the claims need not be
  // in canonical form.
  verify_rsa_signature(key_text, payload, signature, "plan signature is invalid");
  const JsonObject claims = parse_json_object(payload, "plan payload");
  if (!has_exact_fields(claims, CLAIM_FIELDS)) throw PlannerError("plan claim fields are invalid");
  auto [request_id, candidates] = plan_request_candidates(request);
  const std::string request_digest = plan_request_sha256(request);
  const Json* choices = claims.find("choices");
  // Ties the plan to this request and installation. The equal count matters later: with repeated
  // and unknown targets refused in the loop below, it means every requested target gets exactly
  // one choice.
  if (!is_string_equal(claims.find("format"), PLAN_CLAIMS_FORMAT) ||
      !is_int_equal(claims.find("schema"), PLAN_SCHEMA) ||
      !is_string_equal(claims.find("request_id"), request_id) ||
      !is_string_equal(claims.find("request_sha256"), request_digest) ||
      !is_string_equal(claims.find("installation_id_hash"), credential.installation_id_hash) ||
      !is_opaque_id(claims.find("policy_version")) || !choices->is_array() ||
      choices->size() != candidates.size()) {
    throw PlannerError("plan claims do not match the request");
  }
  const Instant issued = parse_timestamp(claims.find("issued_at"));
  const Instant expires = parse_timestamp(claims.find("expires_at"));
  const Instant current = current_instant(now);
  // With the clock at 12:00:00, a plan issued at 12:01:00 and expiring at 12:06:00 is accepted:
  // one minute ahead and five minutes long are both allowed. The expiry instant itself is already
  // too late.
  if (!(issued < expires) || expires - issued > std::chrono::minutes(5) ||
      issued > current + std::chrono::minutes(1) || !(current < expires)) {
    throw PlannerError("plan lease is invalid or expired");
  }
  Ordered<std::string> chosen;
  for (const Json& choice : choices->as_array()) {
    const Json* target_id = choice.find("target_id");
    const Json* candidate_id = choice.find("candidate_id");
    if (!choice.is_object() || !has_exact_fields(choice.as_object(), CHOICE_FIELDS) ||
        !target_id->is_string() || !candidate_id->is_string()) {
      throw PlannerError("plan choice is invalid");
    }
    const auto* allowed = find_entry(candidates, target_id->as_string_view());
    // The null test must stay first, since allowed is dereferenced in the last condition. A
    // candidate counts only under its own target, even if another target offers the same id.
    if (allowed == nullptr || find_entry(chosen, target_id->as_string_view()) != nullptr ||
        std::find(allowed->begin(), allowed->end(), candidate_id->as_string_view()) ==
            allowed->end()) {
      throw PlannerError("plan choice is invalid");
    }
    // Choices keep the order of the signed plan, which may differ from the request's, so look them
    // up by target id and not by position.
    chosen.emplace_back(target_id->as_string(), candidate_id->as_string());
  }
  return {.request_id = request_id,
          .request_sha256 = request_digest,
          .installation_id_hash = credential.installation_id_hash,
          .policy_version = claims.find("policy_version")->as_string(),
          .issued_at = issued,
          .expires_at = expires,
          .choices = std::move(chosen),
          .key_id = key_id->as_string()};
}

}  // namespace vellox::planning
