// Family sessions: the capability, recipe expansion, pages and their commits, the receipt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "vellox/creation/planning/internal.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace vellox::planning {
namespace {

using base::Json;
using base::JsonObject;
using testing::planner_sha256;
using testing::planner_test_key;
using testing::signed_envelope;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Tests pair this value in the credential with the installation_id_hash claim. It has to stay
// equal on both sides, which is why the installation case swaps in 64 letters b to provoke a
// mismatch.
const std::string HASH(64, 'a');

class NoSigner : public InstallationProofSigner {
 public:
  std::string sign(const ProofFields&) const override { return std::string(86, 's'); }
};

// Each call builds a fresh credential with the same values. Only the hash has a counterpart in the
// claims below, so a change to HASH carries through to the credential and the fixtures together.
PlannerCredential credential() {
  return {.installation_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
          .installation_id_hash = HASH,
          .signer = std::make_shared<NoSigner>()};
}

// Maps the test key id to the public half of the test key. The verifiers get this table on each
// call, so a document passes only if its envelope names this id and was signed with the matching
// key.
PlannerKeyTable keys() {
  return {{std::string(testing::TEST_PLANNER_KEY_ID), planner_test_key().public_key_base64()}};
}

// Goes through the same parser that reads claim timestamps, so the test clock and the claims are
// compared in one form. The Json is a named local because the parser takes a pointer to it.
Instant at(const char* text) {
  const Json value(text);
  return detail::parse_timestamp(&value);
}

// The view does not own its data, so the string has to outlive it. Passing a temporary, as the
// verify helpers do, works because the temporary lives until the end of the full call expression.
base::ByteView bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Matches the exception type and its whole text, not a part of it. A refusal raised by a different
// check therefore fails the test, which lets the case tables below show which check fired.
auto fails(const std::string& message) { return ThrowsMessage<PlannerError>(StrEq(message)); }

// The fixed clock handed to the verifiers; lease and issue times in the claims are chosen around
// it. It is parsed before main runs, so a text the parser refuses would end the program before any
// test starts.
const Instant NOW = at("2026-03-01T12:00:00Z");

// Has no relations, so templates with a relation slot give it no recipe. With the golden templates
// it keeps only indexes 0 and 1.
const DiscoveryTarget T1{.target_id = "target-golden-0001",
                         .raw_bytes_bucket = 1048576,
                         .dtype_bucket = "float32",
                         .rank_bucket = "2",
                         .element_count_bucket = 262144,
                         .relations = {}};
// Relates to T1 at depth 0, so a recipe built on that relation has depth 1. Its opaque dtype rules
// out the subtract template, which leaves indexes 0, 1 and 3.
const DiscoveryTarget T2{.target_id = "target-golden-0002",
                         .raw_bytes_bucket = 4096,
                         .dtype_bucket = "opaque",
                         .rank_bucket = "none",
                         .element_count_bucket = 0,
                         .relations = {{.relation_id = "relation-golden-01",
                                        .base_target_id = "target-golden-0001",
                                        .base_depth = 0}}};

// The last three arguments are Json so that nullptr can stand for an explicit null. All five keys
// are written even when unused, because a template that lacks a key is refused while one with a
// null value is accepted.
Json template_json(const char* id, const char* opcode, Json level, Json word, Json slot) {
  return JsonObject{{"template_id", id},
                    {"opcode", opcode},
                    {"level", std::move(level)},
                    {"word_bytes", std::move(word)},
                    {"relation_slot", std::move(slot)}};
}

// An empty optional means the field is unused. The template id depends on the opcode alone, so
// several deflate templates share one id; expansion accepts that because recipe ids carry the
// template index instead.
FamilyRecipeTemplate tmpl(const char* opcode, std::optional<std::int64_t> level,
                          std::optional<std::int64_t> word, std::optional<std::int64_t> slot) {
  return {.template_id = std::string("template-") + opcode + "-0000",
          .opcode = opcode,
          .level = level,
          .word_bytes = word,
          .relation_slot = slot};
}

// The capability of the golden vectors, built by hand (records run no checks).
VerifiedFamilyCapability golden_capability() {
  // The order of the templates matters: a template's index is the last part of a recipe id. Moving
  // or inserting one changes the expected ids and the pinned page digest in the tests below.
  VerifiedFamilyCapability capability;
  capability.session_id = "session-golden-0001";
  capability.family_id = "family-golden-00001";
  capability.profile = "max";
  capability.policy_version = "policy-test-000001";
  capability.max_page_targets = 256;
  capability.templates = {tmpl("store", {}, {}, {}), tmpl("deflate", 6, {}, {}),
                          tmpl("subtract-deflate", 6, 4, 0), tmpl("xor-deflate", 1, {}, 0)};
  capability.document = JsonObject{{"format", "vellox-family-capability"},
                                   {"schema", 4},
                                   {"key_id", "k"},
                                   {"payload", "cGF5bG9hZA"},
                                   {"signature", "c2ln"}};
  // Written in as a constant rather than computed from the document above. The page commit claims
  // copy it from here, so the two agree by construction.
  capability.capability_sha256 = "37cf8d4ae3f56aca2e9609cff2105b2194637dd38b799e939b080dfb62aed12a";
  return capability;
}

// Keeps the order of the recipes, so ElementsAre checks the order of expansion as well as the ids.
std::vector<std::string> ids(const std::vector<ChallengeRecipe>& recipes) {
  std::vector<std::string> out;
  for (const auto& r : recipes) out.push_back(r.recipe_id);
  return out;
}

TEST(PlannerFamily, RecipeExpansion) {
  const VerifiedFamilyCapability capability = golden_capability();
  // An id is r4_, the last 12 characters of the target id, then page, position and template index.
  // For target-golden-0001 the tail is -golden-0001, and page 0, position 0, template 1 give
  // r4_-golden-0001_0_0_1.
  EXPECT_THAT(ids(family_recipes(T1, capability, 0, 0)),
              ::testing::ElementsAre("r4_-golden-0001_0_0_0", "r4_-golden-0001_0_0_1"));
  // The last id ends in 3, not 2: the index counts templates in the capability, including the
  // skipped subtract template, and not the recipes that were kept.
  const auto second = family_recipes(T2, capability, 0, 1);
  EXPECT_THAT(ids(second), ::testing::ElementsAre("r4_-golden-0002_0_1_0", "r4_-golden-0002_0_1_1",
                                                  "r4_-golden-0002_0_1_3"));
  EXPECT_EQ(second[2].base_target_id, "target-golden-0001");
  EXPECT_EQ(second[2].dependency_depth, 1);

  VerifiedFamilyCapability example = capability;
  example.templates = {tmpl("store", {}, {}, {}), tmpl("deflate", 1, {}, {}),
                       tmpl("deflate", 6, {}, {}), tmpl("deflate", 9, {}, {})};
  DiscoveryTarget named = T1;
  named.target_id = "t_0123456789abcdefXYZ";
  // Page and position are written in lowercase hex without padding: 10 becomes a and 255 becomes
  // ff. The next check takes both to the largest 64-bit value, 16 digits each, to show that
  // nothing is cut off or turned negative.
  EXPECT_EQ(family_recipes(named, example, 10, 255)[3].recipe_id, "r4_789abcdefXYZ_a_ff_3");
  EXPECT_EQ(
      family_recipes(named, example, 0xffffffffffffffffull, 0xffffffffffffffffull)[0].recipe_id,
      "r4_789abcdefXYZ_ffffffffffffffff_ffffffffffffffff_0");
  // A target id of no id characters leaves a recipe id too short to be an opaque id.
  named.target_id = "%%%%.%%%%";
  // With nothing left of the target id, the recipe id would be r4__0_0_0, only nine characters
  // long.
  EXPECT_THAT([&] { family_recipes(named, example, 0, 0); },
              fails("family recipe identity is invalid"));

  // A relation of depth 3 gives depth 4; slot 1 needs a second relation; subtract needs the word.
  example.templates = {tmpl("xor-deflate", 1, {}, 0), tmpl("xor-deflate", 1, {}, 1),
                       tmpl("subtract-deflate", 1, 4, 0)};
  DiscoveryTarget deep = T2;
  deep.relations[0].base_depth = 3;
  // For each of these dtypes only the first xor template remains. The subtract template has a word
  // of 4 bytes and is dropped without an error, since a template that does not fit a target is
  // skipped.
  for (const char* dtype : {"float16", "float64", "integer", "opaque"}) {
    deep.dtype_bucket = dtype;
    EXPECT_EQ(family_recipes(deep, example, 0, 0).size(), 1u) << dtype;
  }
  // Only the dtype changes here, and the subtract template joins the xor one. The result is
  // therefore two recipes, taken from template indexes 0 and 2.
  deep.dtype_bucket = "float32";
  const auto used = family_recipes(deep, example, 0, 0);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].dependency_depth, 4);
  EXPECT_EQ(used[1].opcode, "subtract-deflate");
  // Skipping may not leave a target with nothing: each template here needs a relation and T1 has
  // none, so the set is empty. Nine store templates fit any target and fail at the other end, with
  // too many recipes. Both ends share one message.
  EXPECT_THAT([&] { family_recipes(T1, example, 0, 0); }, fails("family recipe set is invalid"));
  example.templates.assign(9, tmpl("store", {}, {}, {}));
  EXPECT_THAT([&] { family_recipes(T1, example, 0, 0); }, fails("family recipe set is invalid"));
}

// A matching pair of opening and capability claims that verifies as it stands. The session id,
// family id and profile must agree between the two, so change them in both places. The lease began
// an hour before NOW and runs for 24 hours.
struct Session {
  Json open = build_family_open("max", "session-golden-0001", "family-golden-00001");
  Json claims = JsonObject{
      {"format", "vellox-family-capability-claims"},
      {"schema", 4},
      {"session_id", "session-golden-0001"},
      {"family_id", "family-golden-00001"},
      {"profile", "max"},
      {"installation_id_hash", HASH},
      {"policy_version", "policy-test-000001"},
      {"max_page_targets", 256},
      {"issued_at", "2026-03-01T11:00:00Z"},
      {"expires_at", "2026-03-02T11:00:00Z"},
      {"templates",
       base::JsonArray{template_json("template-store-0000", "store", nullptr, nullptr, nullptr),
                       template_json("template-deflate-06", "deflate", 6, nullptr, nullptr),
                       template_json("template-subtract-4", "subtract-deflate", 6, 4, 0),
                       template_json("template-xor-slot-0", "xor-deflate", 1, nullptr, 0)}}};
  // Signs whatever claims it is given, so edited claims still arrive under a valid signature. A
  // refusal then comes from the check of the claims and not from the signature check.
  std::string document(const Json& c) const {
    return signed_envelope("vellox-family-capability", 4, base::write_json(c));
  }
  // Checks the document against the unedited opening, so an edit to the claims alone is enough to
  // make the two disagree.
  VerifiedFamilyCapability verify(const Json& c) const {
    return verify_family_capability_document(bytes(document(c)), open, credential(), NOW, keys());
  }
};

// Returns a reference into the claims, so assigning through it edits them in place. In Session,
// index 0 is store, 1 is deflate, 2 is subtract-deflate and 3 is xor-deflate.
Json& template_at(Json& claims, std::size_t i) { return claims["templates"].as_array()[i]; }

TEST(PlannerFamily, CapabilityRefusals) {
  const Session s;
  // The unedited claims must pass first. Without this, the refusals below could come from a fault
  // in the fixture instead of from their edits.
  const VerifiedFamilyCapability capability = s.verify(s.claims);
  EXPECT_EQ(capability.templates.size(), 4u);
  EXPECT_EQ(capability.templates[2].relation_slot, 0);
  // The digest covers the whole signed envelope, not only the claims. The document is built a
  // second time here, so the comparison also needs signing to give the same bytes for the same
  // claims.
  EXPECT_EQ(capability.capability_sha256, planner_sha256(base::parse_json(s.document(s.claims))));
  // This session id has 15 characters, which is too short for an opaque id. The other refusal is
  // for a profile name that is not known.
  EXPECT_THAT([] { build_family_open("max", "session-0000015"); },
              fails("family session open is invalid"));
  EXPECT_THAT([] { build_family_open("slow"); }, fails("family session open is invalid"));
  // An empty id is not refused like a short one: it asks for a generated id with the proper
  // prefix. Leaving the argument out does the same for the family id.
  EXPECT_TRUE(build_family_open("max", "").find("session_id")->as_string().starts_with("session_"));
  EXPECT_TRUE(build_family_open("max").find("family_id")->as_string().starts_with("family_"));

  // One refusal: an edit to a copy of good claims and the exact message it must raise. The name
  // only labels a failure in the output.
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // Each entry breaks one rule, and the values sit close to the limits. A page limit of 255 is
  // refused as well as 257, so the claim has to be exactly 256 and is not an upper bound. Since
  // messages are compared whole, an edit that also broke an earlier check would report the wrong
  // one.
  const std::vector<Case> cases = {
      {"255 targets", [](Json& c) { c["max_page_targets"] = 255; },
       "family capability does not match its opening"},
      {"257 targets", [](Json& c) { c["max_page_targets"] = 257; },
       "family capability does not match its opening"},
      {"one template", [](Json& c) { c["templates"].as_array().resize(1); },
       "family capability does not match its opening"},
      {"17 templates",
       [](Json& c) {
         // Each copy gets its own id from the new size, from template-more-10005 up to
         // template-more-10017. Without that, the repeated ids would break a second rule and blur
         // what is tested, which is the count of 17.
         auto& a = c["templates"].as_array();
         while (a.size() < 17) {
           a.push_back(a[0]);
           a.back()["template_id"] = "template-more-" + std::to_string(10000 + a.size());
         }
       },
       "family capability does not match its opening"},
      {"profile", [](Json& c) { c["profile"] = "fast"; },
       "family capability does not match its opening"},
      {"installation", [](Json& c) { c["installation_id_hash"] = std::string(64, 'b'); },
       "family capability does not match its opening"},
      {"lease 7 days 1 s", [](Json& c) { c["expires_at"] = "2026-03-08T11:00:01Z"; },
       "family capability lease is invalid or expired"},
      {"issued 61 s ahead", [](Json& c) { c["issued_at"] = "2026-03-01T12:01:01Z"; },
       "family capability lease is invalid or expired"},
      {"bad timestamp", [](Json& c) { c["issued_at"] = "2026-03-01T11:00:00+00:00"; },
       "plan timestamp is invalid"},
      {"level 3", [](Json& c) { template_at(c, 1)["level"] = 3; },
       "family capability template is invalid"},
      {"word 16", [](Json& c) { template_at(c, 2)["word_bytes"] = 16; },
       "family capability template is invalid"},
      {"slot 2", [](Json& c) { template_at(c, 3)["relation_slot"] = 2; },
       "family capability template is invalid"},
      {"id twice", [](Json& c) { template_at(c, 1)["template_id"] = "template-store-0000"; },
       "family capability template is invalid"},
      {"no relation_slot key",
       [](Json& c) { template_at(c, 0).as_object().erase("relation_slot"); },
       "family capability template is invalid"},
      {"level true", [](Json& c) { template_at(c, 1)["level"] = true; },
       "family capability template is invalid"},
      // A template gives a recipe only in a form a challenge could offer.
      {"deflate without level", [](Json& c) { template_at(c, 1)["level"] = nullptr; },
       "family capability template is invalid"},
      {"xor without level", [](Json& c) { template_at(c, 3)["level"] = nullptr; },
       "family capability template is invalid"},
      {"subtract without word", [](Json& c) { template_at(c, 2)["word_bytes"] = nullptr; },
       "family capability template is invalid"},
      {"xz 9",
       [](Json& c) {
         // The opcode itself is allowed: xz with level 6 passes further down. It is the pairing
         // with level 9 that is refused, so levels are checked per opcode.
         template_at(c, 1)["opcode"] = "xz";
         template_at(c, 1)["level"] = 9;
       },
       "family capability template is invalid"},
      {"store with level, word and slot",
       [](Json& c) { template_at(c, 0) = template_json("template-store-0000", "store", 9, 8, 1); },
       "family capability template is invalid"},
      {"relation without slot", [](Json& c) { template_at(c, 3)["relation_slot"] = nullptr; },
       "family capability template is invalid"},
      {"extra claim", [](Json& c) { c["expires"] = 1; }, "planner claim fields are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the edits from adding up.
    Json claims = s.claims;
    c.edit(claims);
    EXPECT_THAT([&] { s.verify(claims); }, fails(c.message));
  }
  // The accepting side of two limits: a lease of exactly seven days, one second less than the
  // refused case, and xz at level 6.
  Json week = s.claims;
  week["expires_at"] = "2026-03-08T11:00:00Z";
  template_at(week, 1) = template_json("template-deflate-06", "xz", 6, nullptr, nullptr);
  EXPECT_NO_THROW(s.verify(week));
  // A transcript envelope is not a family document.
  const std::string transcript =
      signed_envelope("vellox-family-capability", 3, base::write_json(s.claims));
  // The claims are the good ones and only the envelope's schema differs, 3 instead of 4, so the
  // refusal comes from the envelope and not from the claims.
  EXPECT_THAT(
      [&] {
        verify_family_capability_document(bytes(transcript), s.open, credential(), NOW, keys());
      },
      fails("signed planner document format is unsupported"));
}

// Builds measurements whose recipe ids match what the page builder expands for itself. Those ids
// contain the page and the position, so the page argument must equal the index of the page being
// built, and the order of the returned targets must follow positions 0 and 1.
std::vector<FamilyMeasuredTarget> golden_targets(std::uint64_t page = 0) {
  auto measured = [page](const DiscoveryTarget& target, std::size_t position,
                         std::vector<std::int64_t> sizes) {
    FamilyMeasuredTarget entry{.discovery = target,
                               .measurement = {.target_id = target.target_id, .recipes = {}}};
    const auto recipes = family_recipes(target, golden_capability(), page, position);
    // Sizes are given in recipe order and must be at least as many as the recipes. T1 has two
    // recipes, so it uses 1000 and 900 and leaves 800 unused; T2 uses all three of its sizes.
    for (std::size_t i = 0; i < recipes.size(); ++i) {
      entry.measurement.recipes.push_back(
          {recipes[i].recipe_id, sizes[i], 4, 2, recipes[i].dependency_depth});
    }
    return entry;
  };
  return {measured(T1, 0, {1000, 900, 800}), measured(T2, 1, {700, 600, 500})};
}

TEST(PlannerFamily, PageMatchesTheGoldenDigestAndItsRules) {
  const VerifiedFamilyCapability capability = golden_capability();
  const auto targets = golden_targets();
  const Json page = build_family_measurement_page(capability, targets, 0, std::nullopt);
  // Pins the exact content of the page. A change to a field, a recipe id or the way the page is
  // written out changes this digest, and the same value is repeated in the Pages claims, so both
  // must be updated together.
  EXPECT_EQ(family_measurement_sha256(page),
            "a776751fc5161fb55a9f43754381773c5db0b88d86bd1e75dafb4a22ddc4c19e");
  const std::string digest(64, 'c');
  // The page index and the previous digest go together: page 0 must have none and a later page
  // must name one. The digest has to be 64 lowercase hex characters, so capital letters and a
  // length of 63 are refused.
  EXPECT_THAT([&] { build_family_measurement_page(capability, targets, 0, digest); },
              fails("family measurement page is invalid"));
  EXPECT_THAT([&] { build_family_measurement_page(capability, targets, 1, std::nullopt); },
              fails("family measurement page is invalid"));
  EXPECT_THAT([&] { build_family_measurement_page(capability, targets, 1, std::string(64, 'C')); },
              fails("family measurement page is invalid"));
  EXPECT_THAT([&] { build_family_measurement_page(capability, targets, 1, std::string(63, 'c')); },
              fails("family measurement page is invalid"));
  EXPECT_THAT([&] { build_family_measurement_page(capability, {}, 0, std::nullopt); },
              fails("family measurement page is invalid"));
  EXPECT_THAT([&] { build_family_measurement_page(capability, targets, -1, std::nullopt); },
              fails("family measurement page is invalid"));
  // The limit on targets is read from the capability: two targets fit under 256 but not under 1.
  VerifiedFamilyCapability small = capability;
  small.max_page_targets = 1;
  EXPECT_THAT([&] { build_family_measurement_page(small, targets, 0, std::nullopt); },
              fails("family measurement page is invalid"));
  // Returns an edited copy, so the shared targets stay good for the next change.
  auto with = [&](std::function<void(std::vector<FamilyMeasuredTarget>&)> change) {
    auto changed = targets;
    change(changed);
    return changed;
  };
  // The builder expands the recipes again and compares. In turn these break the target at position
  // 1, the recipe order, the depth (1 is expected), the number of recipes, and the match between a
  // measurement and its target.
  for (const auto& changed :
       {with([](auto& t) { t[1] = t[0]; }),
        with([](auto& t) { std::swap(t[0].measurement.recipes[0], t[0].measurement.recipes[1]); }),
        with([](auto& t) { t[1].measurement.recipes[2].dependency_depth = 0; }),
        with([](auto& t) { t[1].measurement.recipes.pop_back(); }),
        with([](auto& t) { t[0].measurement.target_id = "target-golden-0009"; })}) {
    EXPECT_THAT([&] { build_family_measurement_page(capability, changed, 0, std::nullopt); },
                fails("family measurement does not match its capability"));
  }
  // The capability fixes the ids, order, count and depth of the recipes but not their measured
  // sizes, so a size of -5 still builds a page.
  EXPECT_NO_THROW(build_family_measurement_page(
      capability, with([](auto& t) { t[0].measurement.recipes[0].encoded_bytes = -5; }), 0,
      std::nullopt));
}

// A first page together with commit claims that fit it. The order of the members matters, since
// they are initialized from top to bottom: the page needs the capability and the targets, and the
// claims read the capability. The lease runs from 11:59 to 12:04, exactly five minutes.
struct Pages {
  VerifiedFamilyCapability capability = golden_capability();
  std::vector<FamilyMeasuredTarget> targets = golden_targets();
  Json page = build_family_measurement_page(capability, targets, 0, std::nullopt);
  Json claims = JsonObject{
      {"format", "vellox-family-page-commit-claims"},
      {"schema", 4},
      {"session_id", "session-golden-0001"},
      {"family_id", "family-golden-00001"},
      {"capability_sha256", capability.capability_sha256},
      {"page_index", 0},
      {"previous_commit_sha256", nullptr},
      {"measurement_sha256", "a776751fc5161fb55a9f43754381773c5db0b88d86bd1e75dafb4a22ddc4c19e"},
      {"installation_id_hash", HASH},
      {"policy_version", "policy-test-000001"},
      {"issued_at", "2026-03-01T11:59:00Z"},
      {"expires_at", "2026-03-01T12:04:00Z"},
      {"choices", base::JsonArray{JsonObject{{"target_id", "target-golden-0001"},
                                             {"recipe_id", "r4_-golden-0001_0_0_1"}},
                                  JsonObject{{"target_id", "target-golden-0002"},
                                             {"recipe_id", "r4_-golden-0002_0_1_3"}}}}};
  std::string document(const Json& c) const {
    return signed_envelope("vellox-family-page-commit", 4, base::write_json(c));
  }
  // Takes the page as it was sent, because a commit is checked against that page and its targets.
  // Without sent_targets it uses those of page 0; a later page must pass its own, as its recipe
  // ids carry another page index.
  VerifiedFamilyPageCommit verify(
      const std::string& d, const Json& sent,
      const std::vector<FamilyMeasuredTarget>* sent_targets = nullptr) const {
    return verify_family_page_commit_document(bytes(d), capability, sent,
                                              sent_targets ? *sent_targets : targets, credential(),
                                              NOW, keys());
  }
};

TEST(PlannerFamily, PageCommitRefusalsAndChain) {
  const Pages p;
  const VerifiedFamilyPageCommit commit = p.verify(p.document(p.claims), p.page);
  // Choices are looked up by target id. The chosen recipe is the xor one, index 3, which only
  // exists because T2 has a relation.
  EXPECT_EQ(*find_entry(commit.choices, "target-golden-0002"), "r4_-golden-0002_0_1_3");
  EXPECT_EQ(commit.commit_sha256, planner_sha256(base::parse_json(p.document(p.claims))));
  EXPECT_FALSE(commit.previous_commit_sha256);
  // The next page names this commit; a page that names another one is not the chain.
  const auto next_targets = golden_targets(1);
  // The digest of the verified commit goes into the next page, so page 1 can only be built once
  // the commit of page 0 is known.
  const Json next =
      build_family_measurement_page(p.capability, next_targets, 1, commit.commit_sha256);
  // A commit for page 1 has to move everything that depends on the page: the index, the previous
  // commit, the measurement digest and the recipe ids. For example, r4_-golden-0001_0_0_1 becomes
  // r4_-golden-0001_1_0_1.
  Json chained = p.claims;
  chained["page_index"] = 1;
  chained["previous_commit_sha256"] = commit.commit_sha256;
  chained["measurement_sha256"] = planner_sha256(next);
  chained["choices"].as_array()[0]["recipe_id"] = "r4_-golden-0001_1_0_1";
  chained["choices"].as_array()[1]["recipe_id"] = "r4_-golden-0002_1_1_3";
  EXPECT_EQ(p.verify(p.document(chained), next, &next_targets).previous_commit_sha256,
            commit.commit_sha256);
  Json broken = chained;
  broken["previous_commit_sha256"] = std::string(64, '0');
  EXPECT_THAT([&] { p.verify(p.document(broken), next, &next_targets); },
              fails("family page commit does not match its measurement"));
  // Everything else fits page 1, so the wrong index alone is enough for a refusal.
  Json reordered = chained;
  reordered["page_index"] = 2;
  EXPECT_THAT([&] { p.verify(p.document(reordered), next, &next_targets); },
              fails("family page commit does not match its measurement"));

  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // The messages show the order of the checks. A missing choice is reported as a mismatch with the
  // measurement, while choices of the right number but in the wrong order, with an extra key or
  // with another position's recipe fail as a choice. Moving issued_at back one second makes the
  // lease 5 minutes 1 second, just over the limit.
  const std::vector<Case> cases = {
      {"a choice fewer", [](Json& c) { c["choices"].as_array().pop_back(); },
       "family page commit does not match its measurement"},
      {"measurement digest", [](Json& c) { c["measurement_sha256"] = std::string(64, '0'); },
       "family page commit does not match its measurement"},
      {"capability digest", [](Json& c) { c["capability_sha256"] = std::string(64, '0'); },
       "family page commit does not match its measurement"},
      {"policy", [](Json& c) { c["policy_version"] = "policy-test-000002"; },
       "family page commit does not match its measurement"},
      {"lease 5 min 1 s", [](Json& c) { c["issued_at"] = "2026-03-01T11:58:59Z"; },
       "family page commit lease is invalid or expired"},
      {"issued 61 s ahead", [](Json& c) { c["issued_at"] = "2026-03-01T12:01:01Z"; },
       "family page commit lease is invalid or expired"},
      {"choices swapped",
       [](Json& c) { std::swap(c["choices"].as_array()[0], c["choices"].as_array()[1]); },
       "family page choice is invalid"},
      {"third key", [](Json& c) { c["choices"].as_array()[0]["x"] = 1; },
       "family page choice is invalid"},
      {"recipe of another position",
       [](Json& c) { c["choices"].as_array()[1]["recipe_id"] = "r4_-golden-0002_0_0_3"; },
       "family page choice is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json claims = p.claims;
    c.edit(claims);
    EXPECT_THAT([&] { p.verify(p.document(claims), p.page); }, fails(c.message));
  }
  // An issue time slightly ahead of the clock is tolerated: 59 seconds passes here, while 61
  // seconds is refused above.
  Json ahead = p.claims;
  ahead["issued_at"] = "2026-03-01T12:00:59Z";
  EXPECT_NO_THROW(p.verify(p.document(ahead), p.page));
}

TEST(PlannerFamily, ReceiptEchoesTheClose) {
  const VerifiedFamilyCapability capability = golden_capability();
  const std::string last(64, 'c');
  // A session closed without pages still carries the last_commit_sha256 key, with a null value. As
  // with pages, the count and the digest must agree: zero pages with a digest and three pages
  // without one are both refused.
  EXPECT_TRUE(
      build_family_close(capability, 0, std::nullopt, 0, 0).find("last_commit_sha256")->is_null());
  EXPECT_THAT([&] { build_family_close(capability, 0, last, 0, 0); },
              fails("family close is invalid"));
  EXPECT_THAT([&] { build_family_close(capability, 3, std::nullopt, 0, 0); },
              fails("family close is invalid"));
  EXPECT_THAT([&] { build_family_close(capability, 1, last, 1, -1); },
              fails("family close is invalid"));
  EXPECT_THAT([&] { build_family_close(capability, 1, std::string(64, 'C'), 1, 1); },
              fails("family close is invalid"));
  // The counts fit the golden page: two targets, with two recipes for T1 and three for T2, which
  // makes five measurements.
  const Json close = build_family_close(capability, 1, last, 2, 5);
  Json claims = JsonObject{{"format", "vellox-family-receipt-claims"}};
  // Copies the close into the receipt claims, leaving out the format because the receipt has its
  // own. A field added to the close is echoed here without further edits.
  for (const auto& m : close.as_object()) {
    if (m.key != "format") claims[m.key] = m.value;
  }
  claims["installation_id_hash"] = HASH;
  claims["policy_version"] = "policy-test-000001";
  claims["issued_at"] = "2026-02-22T12:00:00Z";  // a week ago: receipts have no lower bound
  // The close stays fixed while the claims vary, so an edited count or digest in a receipt has
  // something to disagree with.
  auto verify = [&](const Json& c) {
    return verify_family_receipt_document(
        bytes(signed_envelope("vellox-family-receipt", 4, base::write_json(c))), capability, close,
        credential(), NOW, keys());
  };
  const VerifiedFamilyReceipt receipt = verify(claims);
  EXPECT_EQ(receipt.recipe_measurement_count, 5);
  EXPECT_EQ(receipt.last_commit_sha256, last);
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // Counts are compared by type as well as by value, so 2.0 does not stand for 2. A receipt has no
  // expiry, and adding expires_at is refused as an unknown field even though its value is a valid
  // timestamp.
  const std::vector<Case> cases = {
      {"one target more", [](Json& c) { c["target_count"] = 3; },
       "family receipt does not match its session"},
      {"count as float", [](Json& c) { c["target_count"] = 2.0; },
       "family receipt does not match its session"},
      {"other last commit", [](Json& c) { c["last_commit_sha256"] = std::string(64, 'd'); },
       "family receipt does not match its session"},
      {"policy", [](Json& c) { c["policy_version"] = "policy-test-000002"; },
       "family receipt does not match its session"},
      {"expires_at added", [](Json& c) { c["expires_at"] = "2026-03-01T12:00:00Z"; },
       "planner claim fields are invalid"},
      {"61 s ahead", [](Json& c) { c["issued_at"] = "2026-03-01T12:01:01Z"; },
       "family receipt time is invalid"},
      {"offset form", [](Json& c) { c["issued_at"] = "2026-03-01T12:00:00+00:00"; },
       "plan timestamp is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json edited = claims;
    c.edit(edited);
    EXPECT_THAT([&] { verify(edited); }, fails(c.message));
  }
  // The receipt follows the same tolerance for a clock that runs ahead: 59 seconds is accepted and
  // 61 is not.
  claims["issued_at"] = "2026-03-01T12:00:59Z";
  EXPECT_NO_THROW(verify(claims));
}

}  // namespace
}  // namespace vellox::planning
