// Family sessions: the opening and its capability, recipe expansion, pages and their commits,
// the close and its receipt.
#include <algorithm>
#include <set>

#include "base/hex.hpp"
#include "vellox/creation/planning/internal.hpp"

namespace vellox::planning {
namespace {

using base::Json;
using base::JsonObject;
using namespace detail;

// The field lists are handed to verify_signed_document. The verifiers below use several claims
// without a null test, so they depend on every listed field being present once that call has
// returned.
constexpr std::string_view FAMILY_CAPABILITY_FIELDS[] = {
    "format",         "schema",           "session_id",
    "family_id",      "profile",          "installation_id_hash",
    "policy_version", "max_page_targets", "issued_at",
    "expires_at",     "templates"};
// parse_template requires exactly these members, with null for a parameter that does not apply, so
// a template may not simply leave one out.
constexpr std::string_view FAMILY_TEMPLATE_FIELDS[] = {"template_id", "opcode", "level",
                                                       "word_bytes", "relation_slot"};
constexpr std::string_view FAMILY_PAGE_COMMIT_FIELDS[] = {"format",
                                                          "schema",
                                                          "session_id",
                                                          "family_id",
                                                          "capability_sha256",
                                                          "page_index",
                                                          "previous_commit_sha256",
                                                          "measurement_sha256",
                                                          "installation_id_hash",
                                                          "policy_version",
                                                          "issued_at",
                                                          "expires_at",
                                                          "choices"};
// The receipt check looks up every member of the close among the claims. A member added to
// build_family_close must therefore be listed here too, or no receipt could match.
constexpr std::string_view FAMILY_RECEIPT_FIELDS[] = {"format",
                                                      "schema",
                                                      "session_id",
                                                      "family_id",
                                                      "capability_sha256",
                                                      "page_count",
                                                      "last_commit_sha256",
                                                      "target_count",
                                                      "recipe_measurement_count",
                                                      "installation_id_hash",
                                                      "policy_version",
                                                      "issued_at"};
constexpr std::string_view COMMIT_CHOICE_FIELDS[] = {"target_id", "recipe_id"};
// A capability must state exactly this page size; a smaller one is refused just like a larger one.
constexpr std::int64_t MAX_PAGE_TARGETS = 256;

// Puts the lowest four bits in front of the text in each round, so the digits come out in reading
// order. 291 gives 3, then 2, then 1, hence "123". The loop runs at least once, so zero becomes
// "0" and not an empty string.
std::string hex_number(std::uint64_t value) {
  std::string text;
  do {
    text.insert(text.begin(), base::HEX_DIGITS[value & 15]);
    value >>= 4;
  } while (value != 0);
  return text;
}

// Null means that the parameter is absent and is valid. Anything but an allowed integer sets valid
// to false. The flag is never set to true here, so one flag can collect the outcome of several
// calls. The pointer itself must not be null.
std::optional<std::int64_t> member_in(const Json* value,
                                      std::initializer_list<std::int64_t> allowed, bool& valid) {
  if (value->is_null()) return std::nullopt;
  if (!value->is_integer() || !value->to_int64() ||
      std::find(allowed.begin(), allowed.end(), *value->to_int64()) == allowed.end()) {
    valid = false;
    return std::nullopt;
  }
  return value->to_int64();
}

// Checks one template and adds its identifier to seen, which the caller shares among all templates
// of a capability so that a repeated identifier is refused.
FamilyRecipeTemplate parse_template(const Json& value, std::set<std::string, std::less<>>& seen) {
  const PlannerError invalid("family capability template is invalid");
  const Json* id = value.find("template_id");
  const Json* opcode = value.find("opcode");
  // The order matters: the exact field test comes before opcode is used through its pointer,
  // because only that test ensures that the member exists.
  if (!value.is_object() || !has_exact_fields(value.as_object(), FAMILY_TEMPLATE_FIELDS) ||
      !is_opaque_id(id) || seen.contains(id->as_string_view()) || !opcode->is_string() ||
      !is_opcode(opcode->as_string_view())) {
    throw invalid;
  }
  // An empty result from member_in may mean null or a wrong value. Only this flag tells the two
  // apart, so it has to be tested before the values are used.
  bool valid = true;
  const auto level = member_in(value.find("level"), {1, 6, 9}, valid);
  const auto word_bytes = member_in(value.find("word_bytes"), {2, 4, 8}, valid);
  const auto slot = member_in(value.find("relation_slot"), {0, 1}, valid);
  // The recipe a template gives must be one a challenge could offer: the opcode's own level and
  // word size (no level-less deflate, no xz above 6), and a base exactly for relation opcodes.
  if (!valid || !opcode_parameters_fit(opcode->as_string_view(), level, word_bytes) ||
      is_relation_opcode(opcode->as_string_view()) != slot.has_value()) {
    throw invalid;
  }
  // The identifier is recorded only once the whole template has been accepted.
  seen.insert(id->as_string());
  return {.template_id = id->as_string(),
          .opcode = opcode->as_string(),
          .level = level,
          .word_bytes = word_bytes,
          .relation_slot = slot};
}

// Keeps letters, digits, underscore and hyphen, then at most the last twelve of them:
// target-golden-0001 becomes -golden-0001. Two targets may share a token, so it does not make a
// recipe identifier unique; the numbers appended to it do.
std::string target_token(std::string_view target_id) {
  std::string token;
  for (char c : target_id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      token.push_back(c);
    }
  }
  return token.size() > 12 ? token.substr(token.size() - 12) : token;
}

// Absence is accepted here. Whether a digest must be present depends on the page index or page
// count, and the callers test that themselves.
bool is_digest_or_null(const std::optional<std::string>& value) {
  return !value || base::is_lower_hex(*value, 64);
}

}  // namespace

// Builds the opening that the capability is later checked against. Keep the returned value: when
// identifiers are generated here, it is where the caller finds them.
Json build_family_open(std::string_view profile, std::optional<std::string> session_id,
                       std::optional<std::string> family_id) {
  // A missing and an empty identifier are treated alike, and both get a new one.
  std::string session = session_id && !session_id->empty() ? *session_id : new_opaque_id("session");
  std::string family = family_id && !family_id->empty() ? *family_id : new_opaque_id("family");
  // Identifiers given by the caller must meet the same form as generated ones, and the profile is
  // checked before anything is returned.
  if (!is_opaque_id(session) || !is_opaque_id(family) || !is_profile(profile)) {
    throw PlannerError("family session open is invalid");
  }
  return JsonObject{
      {"format", "vellox-family-open"},  {"schema", static_cast<long long>(FAMILY_SESSION_SCHEMA)},
      {"session_id", session},           {"family_id", family},
      {"profile", std::string(profile)},
  };
}

// Accepts a capability only when it answers this opening, belongs to this installation and is
// within its lease. The result holds the parsed templates and the digest that pages, close and
// receipt refer to.
VerifiedFamilyCapability verify_family_capability_document(
    base::ByteView document, const Json& open_value, const PlannerCredential& credential,
    std::optional<Instant> now, const std::optional<PlannerKeyTable>& public_keys) {
  SignedDocument signed_document = verify_signed_document(
      document, "vellox-family-capability", "vellox-family-capability-claims",
      FAMILY_CAPABILITY_FIELDS, public_keys, FAMILY_SESSION_SCHEMA);
  const JsonObject& claims = signed_document.claims;
  const Json* templates = claims.find("templates");
  // The opening is given as plain JSON, so a missing or non-string member counts as a mismatch
  // instead of being used.
  auto same = [&](std::string_view key) {
    const Json* expected = open_value.find(key);
    return expected != nullptr && expected->is_string() &&
           is_string_equal(claims.find(key), expected->as_string_view());
  };
  // A capability must offer from 2 to 16 templates. This is wider than the limit of 8 recipes per
  // target, since some templates do not apply to a given target.
  if (!same("session_id") || !same("family_id") || !same("profile") ||
      !is_string_equal(claims.find("installation_id_hash"), credential.installation_id_hash) ||
      !is_opaque_id(claims.find("policy_version")) ||
      !is_int_equal(claims.find("max_page_targets"), MAX_PAGE_TARGETS) || !templates->is_array() ||
      templates->size() < 2 || templates->size() > 16) {
    throw PlannerError("family capability does not match its opening");
  }
  // The lease is examined after the match, so a capability for another session is reported as a
  // mismatch whatever its times are.
  const auto [issued, expires] = check_family_lease(claims, now, "family capability");
  std::vector<FamilyRecipeTemplate> parsed;
  std::set<std::string, std::less<>> seen;
  // The order of the templates is kept, because a template's index becomes part of the recipe
  // identifiers.
  for (const Json& value : templates->as_array()) parsed.push_back(parse_template(value, seen));
  // The digest has to be taken now, because the envelope is moved into the result below.
  std::string digest = canonical_sha256(signed_document.envelope, "family capability");
  return {.session_id = claims.find("session_id")->as_string(),
          .family_id = claims.find("family_id")->as_string(),
          .profile = claims.find("profile")->as_string(),
          .installation_id_hash = credential.installation_id_hash,
          .policy_version = claims.find("policy_version")->as_string(),
          .max_page_targets = MAX_PAGE_TARGETS,
          .issued_at = issued,
          .expires_at = expires,
          .templates = std::move(parsed),
          .key_id = std::move(signed_document.key_id),
          .document = std::move(signed_document.envelope),
          .capability_sha256 = std::move(digest)};
}

// Derives the recipes of one target from the capability alone, with no further message from the
// planner. Building a page and checking its commit both call this again, so the same input must
// give the same identifiers in the same order.
std::vector<ChallengeRecipe> family_recipes(const DiscoveryTarget& target,
                                            const VerifiedFamilyCapability& capability,
                                            std::uint64_t page_index, std::uint64_t target_index) {
  // Stays empty for every other bucket, such as "opaque". An empty value equals no template's word
  // size.
  std::optional<std::int64_t> word_size;
  if (target.dtype_bucket == "float16") word_size = 2;
  if (target.dtype_bucket == "float32") word_size = 4;
  if (target.dtype_bucket == "float64") word_size = 8;
  const std::string token = target_token(target.target_id);
  std::vector<ChallengeRecipe> recipes;
  // The index counts all templates, including those skipped for this target. If a target uses
  // templates 0, 1 and 3, its identifiers end in _0, _1 and _3.
  for (std::size_t index = 0; index < capability.templates.size(); ++index) {
    const FamilyRecipeTemplate& recipe_template = capability.templates[index];
    const DiscoveryRelation* relation = nullptr;
    if (recipe_template.relation_slot) {
      const auto slot = static_cast<std::size_t>(*recipe_template.relation_slot);
      // A target with one relation fills slot 0 only, so a template for slot 1 is passed over
      // without an error.
      if (slot >= target.relations.size()) continue;
      relation = &target.relations[slot];
    }
    // Subtraction works on words of the element's size: with float32 a template for 4 bytes is
    // kept and one for 8 is skipped. Other opcodes are not bound to the data type here.
    if (recipe_template.opcode == "subtract-deflate" && recipe_template.word_bytes != word_size) {
      continue;
    }
    // For target-golden-0002 at position 1 of page 0, template 3 gives r4_-golden-0002_0_1_3. Page
    // and position keep apart targets that share a token.
    std::string id = "r4_" + token + "_" + hex_number(page_index) + "_" + hex_number(target_index) +
                     "_" + hex_number(index);
    if (!is_opaque_id(id)) throw PlannerError("family recipe identity is invalid");
    // A recipe with a base lies one level deeper than that base: base depth 0 gives 1. A recipe
    // without a base has depth 0.
    recipes.push_back(
        {.recipe_id = std::move(id),
         .opcode = recipe_template.opcode,
         .level = recipe_template.level,
         .word_bytes = recipe_template.word_bytes,
         .base_target_id = relation ? std::optional(relation->base_target_id) : std::nullopt,
         .dependency_depth = relation ? relation->base_depth + 1 : 0});
  }
  // More than eight fitting templates are an error, and the list is not shortened. A target that
  // no template fits is an error too.
  if (recipes.empty() || recipes.size() > 8) throw PlannerError("family recipe set is invalid");
  return recipes;
}

// Turns one page of measurements into JSON after checking that they answer exactly the recipes
// which the capability gives for each target at its place.
Json build_family_measurement_page(const VerifiedFamilyCapability& capability,
                                   const std::vector<FamilyMeasuredTarget>& targets,
                                   std::int64_t page_index,
                                   const std::optional<std::string>& previous_commit_sha256) {
  // A negative page limit is raised to 0 before the cast, as it would otherwise become a huge
  // unsigned number. The last test refuses page 0 with a previous digest (true == true) and a
  // later page without one (false == false).
  if (page_index < 0 || targets.empty() ||
      targets.size() >
          static_cast<std::uint64_t>(std::max<std::int64_t>(capability.max_page_targets, 0)) ||
      !is_digest_or_null(previous_commit_sha256) ||
      (page_index == 0) == previous_commit_sha256.has_value()) {
    throw PlannerError("family measurement page is invalid");
  }
  base::JsonArray entries;
  // Finds duplicates within this page only; the function knows nothing of the targets on other
  // pages.
  std::set<std::string, std::less<>> seen;
  for (std::size_t position = 0; position < targets.size(); ++position) {
    const DiscoveryTarget& discovery = targets[position].discovery;
    const TargetMeasurement& measurement = targets[position].measurement;
    // The position is part of the identifiers, so reordering the targets after they were measured
    // makes the page fail here.
    const std::vector<ChallengeRecipe> expected =
        family_recipes(discovery, capability, static_cast<std::uint64_t>(page_index), position);
    bool matches = !seen.contains(discovery.target_id) &&
                   measurement.target_id == discovery.target_id &&
                   measurement.recipes.size() == expected.size();
    // The loop starts only when both lists have the same length, which keeps the index valid for
    // each, and stops at the first difference. Recipes must stand in the derived order.
    for (std::size_t i = 0; matches && i < expected.size(); ++i) {
      matches = measurement.recipes[i].recipe_id == expected[i].recipe_id &&
                measurement.recipes[i].dependency_depth == expected[i].dependency_depth;
    }
    if (!matches) throw PlannerError("family measurement does not match its capability");
    seen.insert(discovery.target_id);
    // The entry begins with the target's discovery members, and the recipes are added to it
    // afterwards.
    Json entry = discovery_target_json(discovery);
    base::JsonArray recipes;
    for (const RecipeMeasurement& m : measurement.recipes) {
      recipes.push_back(JsonObject{
          {"recipe_id", m.recipe_id},
          {"encoded_bytes", static_cast<long long>(m.encoded_bytes)},
          {"metadata_bytes", static_cast<long long>(m.metadata_bytes)},
          {"restore_work", static_cast<long long>(m.restore_work)},
          {"dependency_depth", static_cast<long long>(m.dependency_depth)},
      });
    }
    entry["recipes"] = Json(std::move(recipes));
    entries.push_back(std::move(entry));
  }
  return JsonObject{
      {"format", "vellox-family-measurement-page"},
      {"schema", static_cast<long long>(FAMILY_SESSION_SCHEMA)},
      {"session_id", capability.session_id},
      {"family_id", capability.family_id},
      {"capability_sha256", capability.capability_sha256},
      {"page_index", static_cast<long long>(page_index)},
      {"previous_commit_sha256", optional_json(previous_commit_sha256)},
      {"targets", Json(std::move(entries))},
  };
}

// The builder's page and the digest claimed in a commit meet in this one function, so both sides
// are hashed over the same canonical form.
std::string family_measurement_sha256(const Json& page) {
  return canonical_sha256(page, "family measurement page");
}

// Checks a commit against the page that was sent. Page and targets must be the very ones used for
// the request, because the digest and the allowed recipes are computed from them again.
VerifiedFamilyPageCommit verify_family_page_commit_document(
    base::ByteView document, const VerifiedFamilyCapability& capability, const Json& page,
    const std::vector<FamilyMeasuredTarget>& targets, const PlannerCredential& credential,
    std::optional<Instant> now, const std::optional<PlannerKeyTable>& public_keys) {
  const SignedDocument signed_document = verify_signed_document(
      document, "vellox-family-page-commit", "vellox-family-page-commit-claims",
      FAMILY_PAGE_COMMIT_FIELDS, public_keys, FAMILY_SESSION_SCHEMA);
  const JsonObject& claims = signed_document.claims;
  const std::string digest = family_measurement_sha256(page);
  const Json* choices = claims.find("choices");
  const Json* page_index = page.find("page_index");
  const Json* previous = page.find("previous_commit_sha256");
  const Json* claimed_index = claims.find("page_index");
  // The previous digest is compared by kind as well as by value, so null on page 0 must be
  // answered with null. The number of choices must equal the number of targets, which makes the
  // index into targets below valid.
  if (!is_string_equal(claims.find("session_id"), capability.session_id) ||
      !is_string_equal(claims.find("family_id"), capability.family_id) ||
      !is_string_equal(claims.find("capability_sha256"), capability.capability_sha256) ||
      page_index == nullptr || !page_index->is_integer() || !claimed_index->is_integer() ||
      *claimed_index != *page_index || previous == nullptr ||
      *claims.find("previous_commit_sha256") != *previous ||
      claims.find("previous_commit_sha256")->kind() != previous->kind() ||
      !is_string_equal(claims.find("measurement_sha256"), digest) ||
      !is_string_equal(claims.find("installation_id_hash"), credential.installation_id_hash) ||
      !is_string_equal(claims.find("policy_version"), capability.policy_version) ||
      !choices->is_array() || choices->size() != targets.size()) {
    throw PlannerError("family page commit does not match its measurement");
  }
  const auto [issued, expires] = check_lease(claims, now, "family page commit");
  // The conversion yields nothing for a number that does not fit, such as a negative one. The 0
  // used below then only lets the recipes be derived; the test of index that follows still refuses
  // the choice.
  const auto index = claimed_index->to_uint64();
  Ordered<std::string> chosen;
  // Choices are matched by position, so the planner must answer in the order of the page.
  for (std::size_t position = 0; position < choices->size(); ++position) {
    const Json& choice = choices->as_array()[position];
    const DiscoveryTarget& discovery = targets[position].discovery;
    const std::vector<ChallengeRecipe> allowed =
        family_recipes(discovery, capability, index.value_or(0), position);
    const Json* recipe_id = choice.find("recipe_id");
    // The exact field test precedes the use of recipe_id, which it ensures is there. A choice must
    // name a recipe derived for this target at this place, so one from another target is refused.
    if (!index || !choice.is_object() ||
        !has_exact_fields(choice.as_object(), COMMIT_CHOICE_FIELDS) ||
        !is_string_equal(choice.find("target_id"), discovery.target_id) ||
        !recipe_id->is_string() ||
        std::none_of(
            allowed.begin(), allowed.end(),
            [&](const ChallengeRecipe& r) { return r.recipe_id == recipe_id->as_string_view(); }) ||
        find_entry(chosen, discovery.target_id) != nullptr) {
      throw PlannerError("family page choice is invalid");
    }
    chosen.emplace_back(discovery.target_id, recipe_id->as_string());
  }
  Json envelope(parse_json_object(document, "family page commit document"));
  // This digest becomes the previous digest of the next page, or the last digest of the close. It
  // is computed before the envelope is moved into the result.
  std::string commit_digest = canonical_sha256(envelope, "family page commit");
  const Json* claimed_previous = claims.find("previous_commit_sha256");
  // Session, family, digest and policy version are copied from the capability, which is equivalent
  // to the claims because the test above required them to be equal.
  return {.session_id = capability.session_id,
          .family_id = capability.family_id,
          .capability_sha256 = capability.capability_sha256,
          .page_index = *claimed_index->to_int64(),
          .previous_commit_sha256 = claimed_previous->is_string()
                                        ? std::optional(claimed_previous->as_string())
                                        : std::nullopt,
          .measurement_sha256 = digest,
          .policy_version = capability.policy_version,
          .choices = std::move(chosen),
          .issued_at = issued,
          .expires_at = expires,
          .key_id = signed_document.key_id,
          .document = std::move(envelope),
          .commit_sha256 = std::move(commit_digest)};
}

// Summarises a finished session. The totals come from the caller, who has to add them up over the
// pages.
Json build_family_close(const VerifiedFamilyCapability& capability, std::int64_t page_count,
                        const std::optional<std::string>& last_commit_sha256,
                        std::int64_t target_count, std::int64_t recipe_measurement_count) {
  // A digest must be present exactly when there are pages: 0 pages with a digest is refused, and
  // so is 1 page without one. An empty session can thus be closed with null.
  if (page_count < 0 || target_count < 0 || recipe_measurement_count < 0 ||
      (page_count == 0) == last_commit_sha256.has_value() ||
      !is_digest_or_null(last_commit_sha256)) {
    throw PlannerError("family close is invalid");
  }
  return JsonObject{
      {"format", "vellox-family-close"},
      {"schema", static_cast<long long>(FAMILY_SESSION_SCHEMA)},
      {"session_id", capability.session_id},
      {"family_id", capability.family_id},
      {"capability_sha256", capability.capability_sha256},
      {"page_count", static_cast<long long>(page_count)},
      {"last_commit_sha256", optional_json(last_commit_sha256)},
      {"target_count", static_cast<long long>(target_count)},
      {"recipe_measurement_count", static_cast<long long>(recipe_measurement_count)},
  };
}

// Accepts a receipt only if it repeats the close member by member and fits the installation and
// the policy version.
VerifiedFamilyReceipt verify_family_receipt_document(
    base::ByteView document, const VerifiedFamilyCapability& capability, const Json& close,
    const PlannerCredential& credential, std::optional<Instant> now,
    const std::optional<PlannerKeyTable>& public_keys) {
  const SignedDocument signed_document =
      verify_signed_document(document, "vellox-family-receipt", "vellox-family-receipt-claims",
                             FAMILY_RECEIPT_FIELDS, public_keys, FAMILY_SESSION_SCHEMA);
  const JsonObject& claims = signed_document.claims;
  // A close that is not an object can be echoed by nothing and leads straight to the mismatch
  // error.
  bool echoes = close.is_object();
  if (echoes) {
    for (const auto& member : close.as_object()) {
      // The format names the kind of document, so it necessarily differs between close and
      // receipt; every other member must be repeated.
      if (member.key == "format") continue;
      const Json* claimed = claims.find(member.key);
      // Equal values of the same kind: a receipt may not answer 3 with 3.0 or true.
      echoes = echoes && claimed != nullptr && claimed->kind() == member.value.kind() &&
               *claimed == member.value;
    }
  }
  if (!echoes ||
      !is_string_equal(claims.find("installation_id_hash"), credential.installation_id_hash) ||
      !is_string_equal(claims.find("policy_version"), capability.policy_version)) {
    throw PlannerError("family receipt does not match its session");
  }
  const Instant issued = parse_timestamp(claims.find("issued_at"));
  // A receipt has no expiry among its fields, so only a time in the future is refused, with one
  // minute allowed for clocks that differ: 60 seconds ahead passes, 61 does not.
  if (issued > current_instant(now) + std::chrono::minutes(1)) {
    throw PlannerError("family receipt time is invalid");
  }
  // Null here means that the session was closed without any page, and the result then holds no
  // digest.
  const Json* last = claims.find("last_commit_sha256");
  return {
      .session_id = capability.session_id,
      .family_id = capability.family_id,
      .capability_sha256 = capability.capability_sha256,
      .page_count = claims.find("page_count")->to_int64().value_or(0),
      .last_commit_sha256 = last->is_string() ? std::optional(last->as_string()) : std::nullopt,
      .target_count = claims.find("target_count")->to_int64().value_or(0),
      .recipe_measurement_count = claims.find("recipe_measurement_count")->to_int64().value_or(0),
      .policy_version = capability.policy_version,
      .issued_at = issued,
      .key_id = signed_document.key_id,
      .receipt_sha256 = canonical_sha256(signed_document.envelope, "family receipt")};
}

}  // namespace vellox::planning
