// The protected transcript: discovery and its challenge, measurement and its commit.
#include <algorithm>
#include <set>

#include "base/hex.hpp"
#include "vellox/creation/planning/internal.hpp"

namespace vellox::planning {
namespace {

using base::Json;
using base::JsonObject;
using namespace detail;

// Each list in this block names the full set of fields one kind of JSON object must have.
// has_exact_fields compares an object with its list, so adding or dropping a name here changes
// which documents are accepted. The order inside a list has no effect on that check.
constexpr std::string_view DISCOVERY_FIELDS[] = {"format", "schema", "session_id", "profile",
                                                 "targets"};
constexpr std::string_view DISCOVERY_TARGET_FIELDS[] = {
    "target_id",   "raw_bytes_bucket",     "dtype_bucket",
    "rank_bucket", "element_count_bucket", "relations"};
constexpr std::string_view DISCOVERY_RELATION_FIELDS[] = {"relation_id", "base_target_id",
                                                          "base_depth"};
// This list and COMMIT_CLAIM_FIELDS go to verify_signed_document, which applies them to the
// decoded payload rather than to the envelope around it.
constexpr std::string_view CHALLENGE_CLAIM_FIELDS[] = {
    "format",         "schema",    "session_id", "discovery_sha256", "installation_id_hash",
    "policy_version", "issued_at", "expires_at", "targets"};
constexpr std::string_view CHALLENGE_TARGET_FIELDS[] = {"target_id", "recipes"};
constexpr std::string_view RECIPE_FIELDS[] = {"recipe_id",  "opcode",         "level",
                                              "word_bytes", "base_target_id", "dependency_depth"};
constexpr std::string_view MEASUREMENT_FIELDS[] = {"format", "schema", "session_id",
                                                   "challenge_sha256", "targets"};
constexpr std::string_view MEASUREMENT_TARGET_FIELDS[] = {"target_id", "recipes"};
constexpr std::string_view RECIPE_MEASUREMENT_FIELDS[] = {
    "recipe_id", "encoded_bytes", "metadata_bytes", "restore_work", "dependency_depth"};
constexpr std::string_view COMMIT_CLAIM_FIELDS[] = {"format",
                                                    "schema",
                                                    "session_id",
                                                    "discovery_sha256",
                                                    "challenge_sha256",
                                                    "measurement_sha256",
                                                    "transcript_sha256",
                                                    "installation_id_hash",
                                                    "policy_version",
                                                    "issued_at",
                                                    "expires_at",
                                                    "choices"};
constexpr std::string_view COMMIT_CHOICE_FIELDS[] = {"target_id", "recipe_id"};

// Zero, negative numbers and non-integers fall out at the first test, so the bit test sees a value
// of at least 1. Clearing the lowest set bit of a power of two leaves nothing: 8 & 7 is 0, while
// 12 & 11 is 8. The value 1 passes.
bool is_power_of_two(const Json* value) {
  if (!is_positive_safe_int(value)) return false;
  const std::int64_t number = *value->to_int64();
  return (number & (number - 1)) == 0;
}

// Reads through the pointer without a null test, so the caller must first know the field is
// present. validate_discovery makes sure of that with has_exact_fields.
bool is_dtype_bucket(const Json* value) {
  static constexpr std::string_view BUCKETS[] = {"boolean", "integer", "float16",
                                                 "float32", "float64", "opaque"};
  return value->is_string() && std::find(std::begin(BUCKETS), std::end(BUCKETS),
                                         value->as_string_view()) != std::end(BUCKETS);
}

bool is_rank_bucket(const Json* value) {
  // The buckets are text, so the JSON string "1" matches and the JSON number 1 does not. As with
  // is_dtype_bucket, the pointer must not be null.
  static constexpr std::string_view BUCKETS[] = {"scalar", "1", "2", "3-4", "5-8", "9+", "none"};
  return value->is_string() && std::find(std::begin(BUCKETS), std::end(BUCKETS),
                                         value->as_string_view()) != std::end(BUCKETS);
}

// Turns a JSON null into an empty optional, the form in which opcode_parameters_fit expects a
// parameter that is not given.
std::optional<std::int64_t> optional_int(const Json* value) {
  if (value->is_null()) return std::nullopt;
  return value->to_int64();
}

}  // namespace

namespace detail {

// The members written here have to agree with DISCOVERY_TARGET_FIELDS and
// DISCOVERY_RELATION_FIELDS; if one side changes alone, build_discovery throws on its own output.
// Relations keep the order of the input, and since canonical form sorts object keys but not
// arrays, that order affects the discovery digest.
Json discovery_target_json(const DiscoveryTarget& target) {
  base::JsonArray relations;
  for (const DiscoveryRelation& relation : target.relations) {
    relations.push_back(JsonObject{
        {"relation_id", relation.relation_id},
        {"base_target_id", relation.base_target_id},
        {"base_depth", static_cast<long long>(relation.base_depth)},
    });
  }
  return JsonObject{
      {"target_id", target.target_id},
      {"raw_bytes_bucket", static_cast<long long>(target.raw_bytes_bucket)},
      {"dtype_bucket", target.dtype_bucket},
      {"rank_bucket", target.rank_bucket},
      {"element_count_bucket", static_cast<long long>(target.element_count_bucket)},
      {"relations", Json(std::move(relations))},
  };
}

// Returns the session id and the targets in document order. Each entry holds a pointer to an
// object inside the argument, not a copy, so the discovery must outlive the result and stay
// unchanged while it is used. The first broken rule throws, and no partial result comes back.
std::pair<std::string, Ordered<const JsonObject*>> validate_discovery(const Json& discovery) {
  const Json* targets = discovery.find("targets");
  // The order of these tests matters: has_exact_fields has to succeed before targets is
  // dereferenced, because a missing field would leave that pointer null. A discovery holds 1 to 64
  // targets.
  if (!discovery.is_object() || !has_exact_fields(discovery.as_object(), DISCOVERY_FIELDS) ||
      !is_string_equal(discovery.find("format"), DISCOVERY_FORMAT) ||
      !is_int_equal(discovery.find("schema"), TRANSCRIPT_SCHEMA) ||
      !is_opaque_id(discovery.find("session_id")) || !is_profile(discovery.find("profile")) ||
      !targets->is_array() || targets->size() < 1 || targets->size() > 64) {
    throw PlannerError("discovery is invalid");
  }
  Ordered<const JsonObject*> result;
  for (const Json& target : targets->as_array()) {
    if (!target.is_object() || !has_exact_fields(target.as_object(), DISCOVERY_TARGET_FIELDS)) {
      throw PlannerError("discovery target is invalid");
    }
    const Json* id = target.find("target_id");
    const Json* dtype = target.find("dtype_bucket");
    const Json* rank = target.find("rank_bucket");
    const Json* elements = target.find("element_count_bucket");
    const Json* relations = target.find("relations");
    const bool opaque = is_string_equal(dtype, "opaque");
    // A repeated target id is caught by looking it up among the entries already collected. The
    // element count may be 0 or a power of two, so 0, 1 and 1024 pass and 3 fails, while the raw
    // byte bucket must be at least 1. An opaque target has to carry rank "none" and element count
    // 0.
    if (!is_opaque_id(id) || find_entry(result, id->as_string_view()) != nullptr ||
        !is_power_of_two(target.find("raw_bytes_bucket")) || !is_dtype_bucket(dtype) ||
        !is_rank_bucket(rank) || !(is_int_equal(elements, 0) || is_power_of_two(elements)) ||
        !relations->is_array() || relations->size() > 4 ||
        (opaque && (!is_string_equal(rank, "none") || !is_int_equal(elements, 0)))) {
      throw PlannerError("discovery target is invalid");
    }
    // Both sets start empty for each target, so a relation id or base may come up again under
    // another target but not twice under the same one. The std::less<> comparator allows lookups
    // by string view without building a string.
    std::set<std::string, std::less<>> relation_ids;
    std::set<std::string, std::less<>> bases;
    for (const Json& relation : relations->as_array()) {
      const Json* relation_id = relation.find("relation_id");
      const Json* base_id = relation.find("base_target_id");
      // A target may not name itself as its base. Because a base appears at most once per target,
      // parse_challenge_recipe can find at most one depth for it. The depth stops at 3 because a
      // recipe built on the base sits one level deeper, and recipe depth is capped at 4.
      if (!relation.is_object() ||
          !has_exact_fields(relation.as_object(), DISCOVERY_RELATION_FIELDS) ||
          !is_opaque_id(relation_id) || relation_ids.contains(relation_id->as_string_view()) ||
          !is_opaque_id(base_id) || base_id->as_string_view() == id->as_string_view() ||
          bases.contains(base_id->as_string_view()) ||
          !is_int_in(relation.find("base_depth"), 0, 3)) {
        throw PlannerError("discovery relation is invalid");
      }
      relation_ids.insert(relation_id->as_string());
      bases.insert(base_id->as_string());
    }
    result.emplace_back(id->as_string(), &target.as_object());
  }
  return {discovery.find("session_id")->as_string(), std::move(result)};
}

// The discovery target must already have passed validate_discovery, since its relations and their
// members are read here without further checks. The recipe is tested in stages: fields and opcode,
// then base and depth, then level and word size.
ChallengeRecipe parse_challenge_recipe(const Json& value, const JsonObject& discovery_target) {
  const Json* recipe_id = value.find("recipe_id");
  const Json* opcode = value.find("opcode");
  // The opcode has to be a known one before its parameters are looked at, because
  // opcode_parameters_fit handles a name it does not recognise as if it were deflate.
  if (!value.is_object() || !has_exact_fields(value.as_object(), RECIPE_FIELDS) ||
      !is_opaque_id(recipe_id) || !opcode->is_string() || !is_opcode(opcode->as_string_view()) ||
      !is_int_in(value.find("dependency_depth"), 0, 4)) {
    throw PlannerError("challenge recipe is invalid");
  }
  const Json* level = value.find("level");
  const Json* word_bytes = value.find("word_bytes");
  const Json* base = value.find("base_target_id");
  const std::int64_t depth = *value.find("dependency_depth")->to_int64();
  std::optional<std::string> base_target;
  // A direct opcode works on the target alone, so its base must be null and its depth 0. A
  // relation opcode must name a base that the discovery listed for this same target.
  if (!is_relation_opcode(opcode->as_string_view())) {
    if (!base->is_null() || depth != 0) throw PlannerError("challenge direct recipe is invalid");
  } else {
    const Json* base_depth = nullptr;
    if (base->is_string()) {
      for (const Json& relation : discovery_target.find("relations")->as_array()) {
        if (relation.find("base_target_id")->as_string_view() == base->as_string_view()) {
          base_depth = relation.find("base_depth");
        }
      }
    }
    // base_depth stays null both when the base is not text and when no relation of the target
    // names it, so one test covers the two cases. Otherwise the depth must be exactly one more
    // than that of the base: a relation with base_depth 2 calls for dependency_depth 3.
    if (base_depth == nullptr || depth != *base_depth->to_int64() + 1) {
      throw PlannerError("challenge relation recipe is invalid");
    }
    base_target = base->as_string();
  }
  // Only integers (or null) can fit the table; a boolean, a float or text never does.
  const bool level_shape = level->is_null() || level->is_integer();
  const bool word_shape = word_bytes->is_null() || word_bytes->is_integer();
  if (!level_shape || !word_shape ||
      !opcode_parameters_fit(opcode->as_string_view(), optional_int(level),
                             optional_int(word_bytes))) {
    throw PlannerError("challenge recipe parameters are invalid");
  }
  return {.recipe_id = recipe_id->as_string(),
          .opcode = opcode->as_string(),
          .level = optional_int(level),
          .word_bytes = optional_int(word_bytes),
          .base_target_id = base_target,
          .dependency_depth = depth};
}

// Checks the measurement on its own: fields, ranges and repeated ids. Whether its targets and
// recipes are those of a given challenge is not decided here; build_measurement makes that
// comparison while it builds the document.
void validate_measurement(const Json& measurement) {
  const Json* targets = measurement.find("targets");
  const Json* digest = measurement.find("challenge_sha256");
  if (!measurement.is_object() || !has_exact_fields(measurement.as_object(), MEASUREMENT_FIELDS) ||
      !is_string_equal(measurement.find("format"), MEASUREMENT_FORMAT) ||
      !is_int_equal(measurement.find("schema"), TRANSCRIPT_SCHEMA) ||
      !is_opaque_id(measurement.find("session_id")) || !digest->is_string() ||
      !base::is_lower_hex(digest->as_string_view(), 64) || !targets->is_array() ||
      targets->size() < 1 || targets->size() > 64) {
    throw PlannerError("measurement is invalid");
  }
  std::set<std::string, std::less<>> target_ids;
  for (const Json& target : targets->as_array()) {
    const Json* id = target.find("target_id");
    const Json* recipes = target.find("recipes");
    if (!target.is_object() || !has_exact_fields(target.as_object(), MEASUREMENT_TARGET_FIELDS) ||
        !is_opaque_id(id) || target_ids.contains(id->as_string_view()) || !recipes->is_array() ||
        recipes->size() < 1 || recipes->size() > 8) {
      throw PlannerError("measurement target is invalid");
    }
    target_ids.insert(id->as_string());
    // Recipe ids have to be unique within a target, while target ids have to be unique across the
    // whole measurement. That is why this set is created inside the loop and target_ids outside
    // it.
    std::set<std::string, std::less<>> recipe_ids;
    for (const Json& recipe : recipes->as_array()) {
      const Json* recipe_id = recipe.find("recipe_id");
      // Encoded size and restore work must be at least 1, but metadata may take 0 bytes. The upper
      // limit for all three is MAX_SAFE_INTEGER.
      if (!recipe.is_object() || !has_exact_fields(recipe.as_object(), RECIPE_MEASUREMENT_FIELDS) ||
          !is_opaque_id(recipe_id) || recipe_ids.contains(recipe_id->as_string_view()) ||
          !is_positive_safe_int(recipe.find("encoded_bytes")) ||
          !is_nonnegative_safe_int(recipe.find("metadata_bytes")) ||
          !is_positive_safe_int(recipe.find("restore_work")) ||
          !is_int_in(recipe.find("dependency_depth"), 0, 4)) {
        throw PlannerError("measurement recipe is invalid");
      }
      recipe_ids.insert(recipe_id->as_string());
    }
  }
}

}  // namespace detail

// Builds the JSON from the given targets and then puts it through the same validation a discovery
// gets later. Bad input, such as an empty target list or an unknown profile, therefore throws here
// instead of being returned.
Json build_discovery(const std::vector<DiscoveryTarget>& targets, std::string_view profile,
                     std::optional<std::string> session_id) {
  // An empty session id counts as none given, and a new one is generated. A caller that needs the
  // same discovery bytes again has to pass its own id, as a new id changes the digest.
  std::string id = session_id && !session_id->empty() ? *session_id : new_opaque_id("session");
  base::JsonArray target_values;
  for (const DiscoveryTarget& target : targets)
    target_values.push_back(discovery_target_json(target));
  Json discovery = JsonObject{
      {"format", std::string(DISCOVERY_FORMAT)},
      {"schema", static_cast<long long>(TRANSCRIPT_SCHEMA)},
      {"session_id", id},
      {"profile", std::string(profile)},
      {"targets", Json(std::move(target_values))},
  };
  validate_discovery(discovery);
  return discovery;
}

// Validates before writing, so the bytes returned belong to a well-formed discovery. Object keys
// come out sorted, which makes the result independent of the order in which members were added.
std::string canonical_discovery(const Json& discovery) {
  validate_discovery(discovery);
  return canonical_bytes(discovery, "discovery");
}

std::string discovery_sha256(const Json& discovery) {
  validate_discovery(discovery);
  return canonical_sha256(discovery, "discovery");
}

// Control runs from the signature to the claims, the lease and finally the recipes. Nothing in the
// claims is read until verify_signed_document has accepted the signature. The discovery must be
// the one the challenge answers, because its session id, digest and target order are all compared
// with the claims.
VerifiedChallenge verify_challenge_document(base::ByteView document, const Json& discovery,
                                            const PlannerCredential& credential,
                                            std::optional<Instant> now,
                                            const std::optional<PlannerKeyTable>& public_keys) {
  SignedDocument signed_document =
      verify_signed_document(document, CHALLENGE_FORMAT, CHALLENGE_CLAIMS_FORMAT,
                             CHALLENGE_CLAIM_FIELDS, public_keys, TRANSCRIPT_SCHEMA);
  const JsonObject& claims = signed_document.claims;
  // These entries point into the discovery argument, and the recipe loop below reads each target's
  // relations through them.
  const auto [session_id, discovery_targets] = validate_discovery(discovery);
  const std::string digest = discovery_sha256(discovery);
  const Json* targets = claims.find("targets");
  // The digest ties the challenge to the exact content of the discovery, and the installation hash
  // ties it to this credential. The target count has to be equal here because the loop below
  // indexes both lists with the same position.
  if (!is_string_equal(claims.find("session_id"), session_id) ||
      !is_string_equal(claims.find("discovery_sha256"), digest) ||
      !is_string_equal(claims.find("installation_id_hash"), credential.installation_id_hash) ||
      !is_opaque_id(claims.find("policy_version")) || !targets->is_array() ||
      targets->size() != discovery_targets.size()) {
    throw PlannerError("challenge claims do not match discovery");
  }
  const auto [issued, expires] = check_lease(claims, now, "challenge");
  Ordered<std::vector<ChallengeRecipe>> offered;
  for (std::size_t i = 0; i < targets->size(); ++i) {
    const Json& target = targets->as_array()[i];
    const auto& [expected_id, expected] = discovery_targets[i];
    const Json* recipes = target.find("recipes");
    // Targets are matched by position, not looked up by id, so the same targets in another order
    // are refused. Each target must offer 1 to 8 recipes.
    if (!target.is_object() || !has_exact_fields(target.as_object(), CHALLENGE_TARGET_FIELDS) ||
        !is_string_equal(target.find("target_id"), expected_id) ||
        find_entry(offered, expected_id) != nullptr || !recipes->is_array() ||
        recipes->size() < 1 || recipes->size() > 8) {
      throw PlannerError("challenge target is invalid");
    }
    std::vector<ChallengeRecipe> parsed;
    for (const Json& recipe : recipes->as_array()) {
      ChallengeRecipe record = parse_challenge_recipe(recipe, *expected);
      // A recipe id may occur once per target. The commit picks a recipe by its id alone, so a
      // repeat would leave the choice ambiguous. With at most 8 recipes a linear search is enough.
      if (std::any_of(parsed.begin(), parsed.end(), [&](const ChallengeRecipe& seen) {
            return seen.recipe_id == record.recipe_id;
          })) {
        throw PlannerError("challenge repeats a recipe");
      }
      parsed.push_back(std::move(record));
    }
    offered.emplace_back(expected_id, std::move(parsed));
  }
  // The digest covers the whole envelope in canonical form, signature included, so whitespace or
  // key order in the received document does not change it. It has to be computed before the
  // envelope is moved into the result below.
  std::string challenge_digest = canonical_sha256(signed_document.envelope, "challenge document");
  return {.session_id = session_id,
          .discovery_sha256 = digest,
          .installation_id_hash = credential.installation_id_hash,
          .policy_version = claims.find("policy_version")->as_string(),
          .issued_at = issued,
          .expires_at = expires,
          .targets = std::move(offered),
          .key_id = std::move(signed_document.key_id),
          .document = std::move(signed_document.envelope),
          .challenge_sha256 = std::move(challenge_digest)};
}

// Pairs measurements with the verified challenge by position, for targets as well as for recipes.
// The caller must supply them in the challenge's order and leave none out.
Json build_measurement(const VerifiedChallenge& challenge,
                       const std::vector<TargetMeasurement>& measurements) {
  // Equal counts are what make the shared index in the loop valid for both lists. The recipe
  // counts are compared for the same reason before the inner loop starts.
  if (measurements.size() != challenge.targets.size()) {
    throw PlannerError("measurement target count does not match challenge");
  }
  base::JsonArray targets;
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    const auto& [target_id, recipes] = challenge.targets[i];
    const TargetMeasurement& measured = measurements[i];
    if (measured.target_id != target_id || measured.recipes.size() != recipes.size()) {
      throw PlannerError("measurement target does not match challenge");
    }
    base::JsonArray recipe_values;
    for (std::size_t j = 0; j < recipes.size(); ++j) {
      const RecipeMeasurement& m = measured.recipes[j];
      // The depth is not a free measurement: it has to repeat the value the challenge gave for
      // that recipe. The ranges match those in validate_measurement, so a bad number is reported
      // here against its recipe before any JSON is written for it.
      if (m.recipe_id != recipes[j].recipe_id || m.encoded_bytes < 1 ||
          m.encoded_bytes > MAX_SAFE_INTEGER || m.metadata_bytes < 0 ||
          m.metadata_bytes > MAX_SAFE_INTEGER || m.restore_work < 1 ||
          m.restore_work > MAX_SAFE_INTEGER || m.dependency_depth != recipes[j].dependency_depth) {
        throw PlannerError("measurement recipe does not match challenge");
      }
      recipe_values.push_back(JsonObject{
          {"recipe_id", m.recipe_id},
          {"encoded_bytes", static_cast<long long>(m.encoded_bytes)},
          {"metadata_bytes", static_cast<long long>(m.metadata_bytes)},
          {"restore_work", static_cast<long long>(m.restore_work)},
          {"dependency_depth", static_cast<long long>(m.dependency_depth)},
      });
    }
    targets.push_back(
        JsonObject{{"target_id", target_id}, {"recipes", Json(std::move(recipe_values))}});
  }
  Json measurement = JsonObject{
      {"format", std::string(MEASUREMENT_FORMAT)},
      {"schema", static_cast<long long>(TRANSCRIPT_SCHEMA)},
      {"session_id", challenge.session_id},
      {"challenge_sha256", challenge.challenge_sha256},
      {"targets", Json(std::move(targets))},
  };
  // Covers what the loops did not check, such as the shape of the ids and the challenge digest,
  // and keeps the member names in step with the field lists.
  validate_measurement(measurement);
  return measurement;
}

std::string canonical_measurement(const Json& measurement) {
  validate_measurement(measurement);
  return canonical_bytes(measurement, "measurement");
}

// Hashes the same canonical bytes that canonical_measurement returns, after the same validation.
// verify_commit_document compares the result with the digest named in the commit.
std::string measurement_sha256(const Json& measurement) {
  validate_measurement(measurement);
  return canonical_sha256(measurement, "measurement");
}

// Produces one digest over the whole exchange. The discovery and the measurement go in as full
// documents, while the challenge is represented by its digest, which must be 64 lowercase hex
// digits.
std::string transcript_sha256(const Json& discovery, std::string_view challenge_sha256,
                              const Json& measurement) {
  if (!base::is_lower_hex(challenge_sha256, 64)) throw PlannerError("challenge digest is invalid");
  // These two calls are made for their exceptions alone; the strings they return are dropped.
  // Without them a malformed document could still be hashed.
  canonical_discovery(discovery);
  canonical_measurement(measurement);
  const Json transcript = JsonObject{
      {"format", std::string(TRANSCRIPT_FORMAT)},
      {"schema", static_cast<long long>(TRANSCRIPT_SCHEMA)},
      {"discovery", discovery},
      {"challenge_sha256", std::string(challenge_sha256)},
      {"measurement", measurement},
  };
  return canonical_sha256(transcript, "transcript");
}

// The last step of the exchange. It needs the VerifiedChallenge from verify_challenge_document and
// the same discovery and measurement, and it recomputes the digests from them instead of relying
// on the values in the claims.
VerifiedCommit verify_commit_document(base::ByteView document, const Json& discovery,
                                      const VerifiedChallenge& challenge, const Json& measurement,
                                      const PlannerCredential& credential,
                                      std::optional<Instant> now,
                                      const std::optional<PlannerKeyTable>& public_keys) {
  const SignedDocument signed_document = verify_signed_document(
      document, COMMIT_FORMAT, COMMIT_CLAIMS_FORMAT, COMMIT_CLAIM_FIELDS, public_keys);
  const JsonObject& claims = signed_document.claims;
  const std::string measurement_digest = measurement_sha256(measurement);
  const std::string transcript_digest =
      transcript_sha256(discovery, challenge.challenge_sha256, measurement);
  const Json* choices = claims.find("choices");
  // Each claim is compared with a value held or computed on this side, so a commit for another
  // session, installation, policy version or measurement fails. One choice is needed per challenge
  // target, which also makes the shared index below valid.
  if (!is_string_equal(claims.find("session_id"), challenge.session_id) ||
      !is_string_equal(claims.find("discovery_sha256"), challenge.discovery_sha256) ||
      !is_string_equal(claims.find("challenge_sha256"), challenge.challenge_sha256) ||
      !is_string_equal(claims.find("measurement_sha256"), measurement_digest) ||
      !is_string_equal(claims.find("transcript_sha256"), transcript_digest) ||
      !is_string_equal(claims.find("installation_id_hash"), credential.installation_id_hash) ||
      !is_string_equal(claims.find("policy_version"), challenge.policy_version) ||
      !choices->is_array() || choices->size() != challenge.targets.size()) {
    throw PlannerError("commit claims do not match transcript");
  }
  const auto [issued, expires] = check_lease(claims, now, "commit");
  Ordered<std::string> chosen;
  for (std::size_t i = 0; i < choices->size(); ++i) {
    const Json& choice = choices->as_array()[i];
    const auto& [target_id, recipes] = challenge.targets[i];
    const Json* recipe_id = choice.find("recipe_id");
    // Choices follow the order of the challenge targets, and the recipe must be one that was
    // offered for that very target. A recipe id that exists only under another target is refused.
    if (!choice.is_object() || !has_exact_fields(choice.as_object(), COMMIT_CHOICE_FIELDS) ||
        !is_string_equal(choice.find("target_id"), target_id) || !recipe_id->is_string() ||
        std::none_of(recipes.begin(), recipes.end(), [&](const ChallengeRecipe& recipe) {
          return recipe.recipe_id == recipe_id->as_string_view();
        })) {
      throw PlannerError("commit choice is invalid");
    }
    chosen.emplace_back(target_id, recipe_id->as_string());
  }
  // The session, the discovery and challenge digests and the policy version are copied from the
  // challenge; the claims were found equal to them above. The lease times are the commit's own,
  // not those of the challenge.
  return {.session_id = challenge.session_id,
          .discovery_sha256 = challenge.discovery_sha256,
          .challenge_sha256 = challenge.challenge_sha256,
          .measurement_sha256 = measurement_digest,
          .transcript_sha256 = transcript_digest,
          .installation_id_hash = credential.installation_id_hash,
          .policy_version = challenge.policy_version,
          .issued_at = issued,
          .expires_at = expires,
          .choices = std::move(chosen),
          .key_id = signed_document.key_id};
}

}  // namespace vellox::planning
