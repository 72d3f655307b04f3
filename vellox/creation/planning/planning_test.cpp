// The planner documents: canonical forms and digests against golden vectors written by
// testdata/golden.py, the builders' rules, and every refusal of the signed-reply verifiers.
#include "vellox/creation/planning/planning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "base/base64.hpp"
#include "vellox/creation/planning/internal.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace vellox::planning {
namespace {

using base::Json;
using base::JsonObject;
using ::testing::HasSubstr;
using testing::planner_sha256;
using testing::planner_test_key;
using testing::signed_envelope;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A lower-case UUID. The installation proof test takes it as the accepted form and refuses the
// same id in capitals.
constexpr char INSTALLATION_ID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Sixty-four lower-case hex digits, the shape of a SHA-256 digest. The claims in the tests below
// carry this same value, so the installation check passes until a case puts 64 'b' characters in
// its place.
const std::string HASH(64, 'a');

// Fills the signer slot of a credential. It ignores the fields and returns a constant, so no test
// here may draw a conclusion from the proof's signature.
class NoSigner : public InstallationProofSigner {
 public:
  std::string sign(const ProofFields&) const override { return std::string(86, 's'); }
};

// The hash must equal the installation_id_hash written into the claims of every stage. Changing
// one without the other makes the verifiers report a claims mismatch instead of the error a case
// expects.
PlannerCredential credential() {
  return {.installation_id = INSTALLATION_ID,
          .installation_id_hash = HASH,
          .signer = std::make_shared<NoSigner>()};
}

// Maps the test key id to the public half of the key that signed_envelope uses when no other key
// is given. Envelopes made with the defaults therefore verify against this table.
PlannerKeyTable keys() {
  return {{std::string(testing::TEST_PLANNER_KEY_ID), planner_test_key().public_key_base64()}};
}

// Runs the text through the planner's own timestamp parser, so a test time and the times in the
// claims are read by the same rules. The temporary Json lives until the end of the return
// expression, which covers the call. Malformed text throws "plan timestamp is invalid", and one
// test relies on that.
Instant at(const char* text) { return detail::parse_timestamp(std::make_unique<Json>(text).get()); }

// Passes the string's storage and length without a terminator, so stray bytes after a document
// count as part of it. The string must outlive the use of the result. A temporary argument is fine
// only within the full expression that consumes it, as in the verify helpers below.
base::ByteView bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The base of the pair. Its figures agree with each other: 262144 float32 elements of 4 bytes make
// 1048576 bytes. It has no relations, so a relation recipe offered for this target must be
// refused.
const DiscoveryTarget T1{.target_id = "target-golden-0001",
                         .raw_bytes_bucket = 1048576,
                         .dtype_bucket = "float32",
                         .rank_bucket = "2",
                         .element_count_bucket = 262144,
                         .relations = {}};
// The dependent of the pair. Being opaque, it must have rank "none" and no elements. Its base sits
// at depth 0, so a relation recipe for it has depth 0 + 1 = 1. Many builder cases start from this
// target because it is subject to both the opaque rules and the relation rules.
const DiscoveryTarget T2{.target_id = "target-golden-0002",
                         .raw_bytes_bucket = 4096,
                         .dtype_bucket = "opaque",
                         .rank_bucket = "none",
                         .element_count_bucket = 0,
                         .relations = {{.relation_id = "relation-golden-01",
                                        .base_target_id = "target-golden-0001",
                                        .base_depth = 0}}};

template <class Error = PlannerError>
auto fails(const std::string& message) {
  // The matcher calls the callable it is given and wants the exception type as well as the whole
  // message. Since StrEq allows no extra text, changing the wording of a planner error breaks the
  // tests that name it.
  return ThrowsMessage<Error>(StrEq(message));
}

// ---- Canonical forms and digests ----

TEST(PlannerDocuments, CanonicalFormsAndDigestsMatchTheGoldenVectors) {
  // The two targets stay in the order given. Only object members are sorted in the canonical form,
  // never array elements, so swapping T1 and T2 would change the text and the digest.
  const Json discovery = build_discovery({T1, T2}, "balanced", "session-golden-0001");
  // Comparing the text first shows which bytes moved when something changes. The digest check
  // after it could only say that something did.
  EXPECT_EQ(
      canonical_discovery(discovery),
      R"({"format":"vellox-discovery","profile":"balanced","schema":3,"session_id":"session-golden-0001","targets":[{"dtype_bucket":"float32","element_count_bucket":262144,"rank_bucket":"2","raw_bytes_bucket":1048576,"relations":[],"target_id":"target-golden-0001"},{"dtype_bucket":"opaque","element_count_bucket":0,"rank_bucket":"none","raw_bytes_bucket":4096,"relations":[{"base_depth":0,"base_target_id":"target-golden-0001","relation_id":"relation-golden-01"}],"target_id":"target-golden-0002"}]})");
  EXPECT_EQ(discovery_sha256(discovery),
            "d0a3e25bde27947a7a4b70f4ead45f5b2b83a01606a2108340b93e397acc5db0");

  // Filled in by hand rather than by verifying a signed reply, so the vectors depend on neither a
  // key nor a clock. The recipes and their order must match the measurement built from it below.
  VerifiedChallenge challenge;
  challenge.session_id = "session-golden-0001";
  // Appends to an empty string: 32 times "ab" gives 64 lower-case hex digits, the form a challenge
  // digest must have. The transcript digest refuses upper-case digits.
  for (int i = 0; i < 32; ++i) challenge.challenge_sha256 += "ab";
  challenge.targets = {{"target-golden-0001",
                        {{.recipe_id = "recipe-store-00000",
                          .opcode = "store",
                          .level = {},
                          .word_bytes = {},
                          .base_target_id = {},
                          .dependency_depth = 0},
                         {.recipe_id = "recipe-deflate-006",
                          .opcode = "deflate",
                          .level = 6,
                          .word_bytes = {},
                          .base_target_id = {},
                          .dependency_depth = 0}}},
                       {"target-golden-0002",
                        {{.recipe_id = "recipe-xor-relation-0",
                          .opcode = "xor-deflate",
                          .level = 1,
                          .word_bytes = {},
                          .base_target_id = "target-golden-0001",
                          .dependency_depth = 1}}}};
  // The figures after each recipe id are encoded bytes, metadata bytes, restore work and
  // dependency depth. The xor recipe thus reads 3000 bytes, 8 of metadata, work 5 and depth 1, and
  // that depth must repeat the one in the challenge.
  const Json measurement = build_measurement(
      challenge,
      {{.target_id = "target-golden-0001",
        .recipes = {{"recipe-store-00000", 1048576, 0, 1, 0},
                    {"recipe-deflate-006", 500000, 16, 3, 0}}},
       {.target_id = "target-golden-0002", .recipes = {{"recipe-xor-relation-0", 3000, 8, 5, 1}}}});
  EXPECT_EQ(measurement_sha256(measurement),
            "fb186e8a5486542d76088ea94defb8fdced862c494608a04326cb96ddea24f64");
  // Joins all three stages: the discovery and the measurement enter as documents, the challenge
  // only through its digest. Commit::commit_claims below spells out the object that is hashed.
  EXPECT_EQ(transcript_sha256(discovery, challenge.challenge_sha256, measurement),
            "0121ffbc1bb69516374e730468fd97c1a7575c9bcd5b3c85021fdb1769f66699");

  // The plan request is a one-step exchange with its own schema number, 2, where the discovery has
  // 3. It needs neither a session nor a challenge.
  const Json plan = build_plan_request({{.target_id = "target-golden-0001",
                                         .raw_bytes = 1000,
                                         .candidates = {{"candidate-golden-1", 900, 0, 1, 0}}}},
                                       "fast", "request-golden-001");
  EXPECT_EQ(
      canonical_plan_request(plan),
      R"({"format":"vellox-plan-request","profile":"fast","request_id":"request-golden-001","schema":2,"targets":[{"candidates":[{"candidate_id":"candidate-golden-1","dependency_depth":0,"encoded_bytes":900,"metadata_bytes":0,"restore_work":1}],"raw_bytes":1000,"target_id":"target-golden-0001"}]})");
  EXPECT_EQ(plan_request_sha256(plan),
            "e7114f8628f24f36a606ee022686f336c83dd4b4eb7c57390bef5bb218aa757e");

  // Key order by code point, every character outside printable ASCII escaped, no newline.
  const Json odd = JsonObject{{"z", "\xc3\xa9\x7f\x01\n\"\\/\xf0\x9f\x98\x80"},
                              {"-", 1},
                              {"Z", base::JsonArray{true, nullptr, -5}},
                              {"_", Json::object()}};
  // The keys sort as 0x2D, 0x5A, 0x5F, 0x7A, so "Z" comes before "_" and "z". Bytes c3 a9 are
  // U+00E9 and become one escape. The last four bytes are U+1F600, beyond 16 bits, and become the
  // surrogate pair d83d de00. DEL is escaped too, although JSON itself would let it stand.
  EXPECT_EQ(detail::canonical_bytes(odd, "x"),
            R"({"-":1,"Z":[true,null,-5],"_":{},"z":"\u00e9\u007f\u0001\n\"\\/\ud83d\ude00"})");
  // JSON has no way to write NaN, so canonicalizing must fail rather than produce text that cannot
  // be read back. The second argument only names the document in the message.
  EXPECT_THAT(
      [] {
        detail::canonical_bytes(JsonObject{{"a", std::nan("")}}, "discovery");
      },
      fails("discovery cannot be canonicalized"));
}

// Checks the exact text an installation signs, then that each malformed field is refused before
// any text is produced.
TEST(PlannerDocuments, InstallationProofTextAndItsFieldRules) {
  const ProofFields good{.method = "POST",
                         .path = "/v4/family-sessions",
                         .body_sha256 = std::string(64, 'e'),
                         .timestamp = "1767225600",
                         .nonce = std::string(43, 'N'),
                         .installation_id = INSTALLATION_ID};
  // Every line ends in a newline, the last one included. Dropping the final newline or reordering
  // the lines would change the bytes under the signature, and a checker that rebuilds the text
  // would no longer agree.
  EXPECT_EQ(canonical_installation_proof(good),
            "vellox-installation-proof-v1\nPOST\n/v4/family-sessions\n" + std::string(64, 'e') +
                "\n1767225600\n" + std::string(43, 'N') + "\n" + INSTALLATION_ID + "\n");
  // Each entry spoils one field and leaves the others good. The digit counts straddle the accepted
  // length: a timestamp of 9 or 11 digits fails where 10 pass, and a nonce of 42 characters fails
  // where 43 pass. All entries share one message, so only the trace index tells which one
  // misbehaved.
  std::vector<std::function<void(ProofFields&)>> breaks = {
      [](ProofFields& f) { f.method = "post"; },
      [](ProofFields& f) { f.path = "/v1/feedback"; },
      [](ProofFields& f) { f.body_sha256 = std::string(64, 'E'); },
      [](ProofFields& f) { f.timestamp = "176722560"; },
      [](ProofFields& f) { f.timestamp = "17672256001"; },
      [](ProofFields& f) { f.nonce = std::string(42, 'N'); },
      [](ProofFields& f) { f.installation_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    SCOPED_TRACE(i);
    // A new copy each round, so that one broken field does not carry over and hide whether the
    // next one is refused by itself.
    ProofFields fields = good;
    breaks[i](fields);
    EXPECT_THAT([&] { canonical_installation_proof(fields); },
                fails("installation proof fields are invalid"));
  }
}

TEST(PlannerDocuments, OpaqueIdsAndTimestamps) {
  const std::string id = new_opaque_id("request");
  // "request_" takes 8 of the 32 characters, which leaves 24 for the part that differs from call
  // to call.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(id.starts_with("request_"));
  EXPECT_TRUE(detail::is_opaque_id(id));
  EXPECT_NE(new_opaque_id("request"), id);
  // A prefix with a capital, one with a digit and one of thirteen letters are all refused.
  for (const char* prefix : {"", "Request", "req1", "abcdefghijklm"}) {
    EXPECT_THAT([&] { new_opaque_id(prefix); }, fails("opaque id prefix is invalid")) << prefix;
  }
  // The digits after the point are a decimal fraction, so .25 means 250 milliseconds. Reading them
  // as a plain count would give 25.
  EXPECT_EQ(at("2025-06-01T12:00:00.25Z") - at("2025-06-01T12:00:00Z"),
            std::chrono::milliseconds(250));
  // 1709164800 / 86400 = 19782 days after the epoch, which is the leap day of 2024. The same day
  // in 2025 does not exist and is refused in the list below.
  EXPECT_EQ(at("2024-02-29T00:00:00Z").time_since_epoch(), std::chrono::seconds(1709164800));
  // In order: an offset before the Z, no Z, a day that does not exist, hour 24, a point without
  // digits, and a seven-digit fraction. A lenient date parser would accept some of these or roll
  // them over into another instant.
  for (const char* text :
       {"2025-06-01T12:00:00+01:00Z", "2025-06-01T12:00:00", "2025-02-29T00:00:00Z",
        "2025-06-01T24:00:00Z", "2025-06-01T12:00:00.Z", "2025-06-01T12:00:00.1234567Z"}) {
    EXPECT_THAT([&] { at(text); }, fails("plan timestamp is invalid")) << text;
  }
  // Twenty zeros add nothing to the value, so only the length of the fraction can be the reason
  // for the refusal.
  EXPECT_THAT([] { at(("2025-06-01T12:00:00." + std::string(20, '0') + "Z").c_str()); },
              fails("plan timestamp is invalid"));
}

// The second argument of the reader is the label that opens its messages. The verifiers depend on
// this strictness, because a document that repeats a field could be read in two ways.
TEST(PlannerDocuments, StrictObjectReader) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"\u0061":2})", "doc repeats a field"},
      {R"([{"a":1,"a":2}])", "doc repeats a field"},
      {R"({"a":1,"a":2} trailing)", "doc repeats a field"},
      // An object is judged once complete: one cut off before its end is not JSON at all.
      {R"({"a":1,"a":2)", "doc is not valid JSON"},
      {R"({"x":[{"a":1,"a":2}]})", "doc repeats a field"},
      {R"([{"a":1},{"a":1}])", "doc must be an object"},
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", ""},
      {"{}", ""},
      {"\xff{}", "doc is not valid JSON"},
      {"", "doc is not valid JSON"},
      {"{} {}", "doc is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.message.empty()) {
      EXPECT_NO_THROW(detail::parse_json_object(bytes(c.text), "doc"));
    } else {
      EXPECT_THAT([&] { detail::parse_json_object(bytes(c.text), "doc"); }, fails(c.message));
    }
  }
}

// ---- Builders ----

TEST(PlannerDocuments, DiscoveryRules) {
  // Without a session id the builder makes one of its own, 32 characters long.
  EXPECT_EQ(build_discovery({T1}, "fast").find("session_id")->as_string().size(), 32u);
  EXPECT_TRUE(
      build_discovery({T1}, "fast", "").find("session_id")->as_string().starts_with("session_"));
  // Returns a changed copy of T2, so a case states only what it breaks and T2 itself stays intact
  // for the others.
  auto with = [](std::function<void(DiscoveryTarget&)> change) {
    DiscoveryTarget target = T2;
    change(target);
    return target;
  };
  // The message comes last and has no default. The entries are filled by position, so each must
  // spell out the profile and session even where these equal their defaults.
  struct Case {
    std::string name;
    std::vector<DiscoveryTarget> targets;
    std::string profile = "balanced";
    std::optional<std::string> session = std::nullopt;
    const char* message;
  };
  // Sixty-five targets with distinct ids, from target-many-1000 to target-many-1064. Left as plain
  // copies of T1, they would break the rule against repeated ids as well as the count.
  std::vector<DiscoveryTarget> many(65, T1);
  for (std::size_t i = 0; i < many.size(); ++i)
    many[i].target_id = "target-many-" + std::to_string(1000 + i);
  const std::vector<Case> cases = {
      {"short session", {T1}, "balanced", "session-0000015", "discovery is invalid"},
      {"profile", {T1}, "Balanced", std::nullopt, "discovery is invalid"},
      {"no target", {}, "balanced", std::nullopt, "discovery is invalid"},
      {"65 targets", many, "balanced", std::nullopt, "discovery is invalid"},
      {"same id", {T1, T1}, "balanced", std::nullopt, "discovery target is invalid"},
      {"raw bucket 3",
       {with([](auto& t) { t.raw_bytes_bucket = 3; })},
       "max",
       std::nullopt,
       "discovery target is invalid"},
      {"raw bucket 2^53",
       {with([](auto& t) { t.raw_bytes_bucket = std::int64_t{1} << 53; })},
       "max",
       std::nullopt,
       "discovery target is invalid"},
      {"elements 6",
       {with([](auto& t) {
         // The dtype must change along with the count. An opaque target may not have any elements,
         // so leaving it opaque would get the case refused for that reason, and a bucket of 6
         // would go untested.
         t.dtype_bucket = "float16";
         t.element_count_bucket = 6;
       })},
       "max",
       std::nullopt,
       "discovery target is invalid"},
      {"opaque rank",
       {with([](auto& t) { t.rank_bucket = "2"; })},
       "max",
       std::nullopt,
       "discovery target is invalid"},
      {"opaque elements",
       {with([](auto& t) { t.element_count_bucket = 1; })},
       "max",
       std::nullopt,
       "discovery target is invalid"},
      {"rank as capitals",
       {with([](auto& t) {
         t.dtype_bucket = "integer";
         t.rank_bucket = "NONE";
       })},
       "max",
       std::nullopt,
       "discovery target is invalid"},
      {"5 relations",
       {with([](auto& t) {
         t.relations.assign(5, t.relations[0]);
         for (int i = 0; i < 5; ++i) {
           // Each relation gets its own id and base, from relation-golden-010 to
           // relation-golden-014, which keeps the two repeat rules out of play. Too many relations
           // counts as a fault of the target, hence the target message.
           t.relations[i].relation_id += std::to_string(i);
           t.relations[i].base_target_id += std::to_string(i);
         }
       })},
       "max",
       std::nullopt,
       "discovery target is invalid"},
      {"self base",
       {with([](auto& t) { t.relations[0].base_target_id = t.target_id; })},
       "max",
       std::nullopt,
       "discovery relation is invalid"},
      {"base twice",
       {with([](auto& t) {
         t.relations.push_back(t.relations[0]);
         // The copy needs another id, otherwise the repeated relation id would be enough for the
         // refusal and the repeated base would not be tested.
         t.relations[1].relation_id = "relation-golden-02";
       })},
       "max",
       std::nullopt,
       "discovery relation is invalid"},
      {"relation id twice",
       {with([](auto& t) {
         t.relations.push_back(t.relations[0]);
         // The reverse of the case before: the id stays the same and the base differs.
         t.relations[1].base_target_id = "target-golden-0003";
       })},
       "max",
       std::nullopt,
       "discovery relation is invalid"},
      {"base depth 4",
       {with([](auto& t) { t.relations[0].base_depth = 4; })},
       "max",
       std::nullopt,
       "discovery relation is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { build_discovery(c.targets, c.profile, c.session); }, fails(c.message));
  }
  // An opaque target (an F8 tensor among them) passes with rank "none" and no element bucket.
  EXPECT_NO_THROW(build_discovery({T2, with([](auto& t) {
                                     // The copy keeps its relation id and base, so both may recur
                                     // in different targets; they must be unique only within one.
                                     // The base, target-golden-0001, is not in this discovery at
                                     // all, and that is accepted too.
                                     t.target_id = "target-golden-0003";
                                     // Three is the deepest base accepted; the table above shows 4
                                     // refused.
                                     t.relations[0].base_depth = 3;
                                   })},
                                  "max"));
  // Members are compared, not their order.
  Json reordered = JsonObject{};
  const Json built = build_discovery({T1}, "fast", "session-golden-0001");
  // Inserts the members in reverse. The canonical form sorts the keys before hashing, so both
  // objects must give the same digest.
  for (auto it = built.as_object().members().rbegin(); it != built.as_object().members().rend();
       ++it) {
    reordered[it->key] = it->value;
  }
  EXPECT_EQ(discovery_sha256(reordered), discovery_sha256(built));
}

// The limits on a plan request: targets, candidates in total, ids, profile and number ranges. Each
// has its own message, so the order of the checks shows when two limits are broken at once.
TEST(PlannerDocuments, PlanRequestRules) {
  auto target = [](std::string id, int candidates) {
    NumericTarget t{.target_id = std::move(id), .raw_bytes = 10, .candidates = {}};
    // Ids start again at candidate-100000 for every target. The full request below passes with
    // these repeats, so a candidate id has to be unique only within its target.
    for (int i = 0; i < candidates; ++i)
      t.candidates.push_back({"candidate-" + std::to_string(100000 + i), 5, 0, 1, 0});
    return t;
  };
  std::vector<NumericTarget> full;
  // 64 targets of 4 candidates each make 256 candidates, and a request of that size must pass.
  for (int i = 0; i < 64; ++i)
    full.push_back(target("target-" + std::to_string(1000000000 + i), 4));
  EXPECT_NO_THROW(build_plan_request(full, "max"));
  // One more target brings 65 targets and 257 candidates. The target count is the error reported,
  // so it is checked before the total.
  full.push_back(target("target-extra-00000", 1));
  EXPECT_THAT([&] { build_plan_request(full, "max"); }, fails("planner target count is invalid"));
  std::vector<NumericTarget> wide;
  // 33 * 8 = 264 candidates, above the 256 accepted before, while the number of targets stays well
  // under 64. Only the total can be at fault.
  for (int i = 0; i < 33; ++i)
    wide.push_back(target("target-" + std::to_string(1000000000 + i), 8));
  EXPECT_THAT([&] { build_plan_request(wide, "max"); },
              fails("planner total candidate count is invalid"));
  // The request id is 15 characters long. The candidate ids accepted above have 16.
  EXPECT_THAT(
      [&] { build_plan_request({target("target-a-000000001", 1)}, "max", "request-0000015"); },
      fails("request id is invalid"));
  EXPECT_THAT([&] { build_plan_request({target("target-a-000000001", 1)}, "Balanced"); },
              fails("planner profile is invalid"));
  NumericTarget bad = target("target-a-000000001", 2);
  bad.candidates[1].candidate_id = bad.candidates[0].candidate_id;
  EXPECT_THAT([&] { build_plan_request({bad}, "max"); }, fails("planner candidate is invalid"));
  bad = target("target-a-000000001", 1);
  bad.candidates[0].dependency_depth = 4;
  EXPECT_THAT([&] { build_plan_request({bad}, "max"); }, fails("planner candidate is invalid"));
  // Puts the depth back in range, so that the raw byte count set next is the only fault left. 2^53
  // is the first value refused; beyond it a double can no longer hold every integer.
  bad.candidates[0].dependency_depth = 0;
  bad.raw_bytes = std::int64_t{1} << 53;
  EXPECT_THAT([&] { build_plan_request({bad}, "max"); },
              fails("planner raw byte count is invalid"));
}

// ---- The signed envelope ----

std::string claims_text(const Json& claims) { return base::write_json(claims); }

// Tests the shared envelope check alone, with the made-up formats "e" for the envelope and "c" for
// the claims. The stage verifiers further down add their own rules about what the claims say.
TEST(PlannerVerification, SignedEnvelopeRefusals) {
  const Json claims = JsonObject{{"format", "c"}, {"schema", 3}, {"x", 1}};
  const std::string payload = claims_text(claims);
  const std::string good = signed_envelope("e", 3, payload);
  // The claims must have exactly these names. The cases below show an additional "y" refused even
  // though its signature is good.
  const std::string_view fields[] = {"format", "schema", "x"};
  // The table and schema are parameters because some cases vary the key or the expected schema
  // while the document stays the same. The defaults accept the good envelope.
  auto verify = [&](const std::string& document, std::optional<PlannerKeyTable> table = keys(),
                    std::int64_t schema = 3) {
    return detail::verify_signed_document(bytes(document), "e", "c", fields, table, schema);
  };
  EXPECT_EQ(verify(good).key_id, testing::TEST_PLANNER_KEY_ID);
  // Changes the finished envelope without signing it again. The payload cases and the key id cases
  // therefore fail on their own messages, which shows that those checks do not wait for the
  // signature to be found wrong.
  auto edit = [&](std::function<void(JsonObject&)> change) {
    Json envelope = base::parse_json(good);
    change(envelope.as_object());
    return base::write_json(envelope);
  };
  // Plays two parts: a stranger that signs a good payload, and a 2048-bit key placed in the table,
  // which is refused as too weak even before the mismatch with the signature matters.
  testing::TestRsaKey weak(2048);
  // One character over the limit; an id of 128 is accepted at the end of this test.
  const std::string long_id(129, 'k');
  const std::string b64_claims = base::base64url_encode(bytes(payload));
  struct Case {
    std::string name;
    std::string document;
    std::string message;
    std::optional<PlannerKeyTable> table = keys();
  };
  // The claim cases are signed properly, so they pass the signature check and fail only on
  // content. "AAAAA" has length 1 mod 4, and its fifth character carries 6 bits, too few for a
  // byte. "AAAA" as a signature is valid base64url for three bytes, so it fails as a signature and
  // not as an encoding.
  const std::vector<Case> cases = {
      {"empty", "", "signed planner document size is invalid"},
      {"too large", std::string(MAX_PLAN_BYTES + 1, ' '),
       "signed planner document size is invalid"},
      {"byte order mark", "\xef\xbb\xbf" + good, "signed planner document is not valid JSON"},
      {"array", "[]", "signed planner document must be an object"},
      {"repeat", R"({"format":"e","format":"e"})", "signed planner document repeats a field"},
      {"sixth member", edit([](auto& o) { o["extra"] = 1; }),
       "signed planner document format is unsupported"},
      {"no signature", edit([](auto& o) { o.erase("signature"); }),
       "signed planner document format is unsupported"},
      {"format", edit([](auto& o) { o["format"] = "other"; }),
       "signed planner document format is unsupported"},
      {"schema", edit([](auto& o) { o["schema"] = 4; }),
       "signed planner document format is unsupported"},
      {"key id number", edit([](auto& o) { o["key_id"] = 7; }), "planner key id is invalid"},
      {"key id 129", edit([&](auto& o) { o["key_id"] = long_id; }), "planner key id is invalid"},
      {"unknown key", edit([](auto& o) { o["key_id"] = "vx-planner-prod-rsa-2026-07"; }),
       "planner signing key is unknown"},
      {"padded payload", edit([&](auto& o) { o["payload"] = b64_claims + "="; }),
       "planner payload encoding is invalid"},
      {"plus in payload", edit([&](auto& o) { o["payload"] = "+" + b64_claims.substr(1); }),
       "planner payload encoding is invalid"},
      {"length 1 mod 4", edit([&](auto& o) { o["payload"] = "AAAAA"; }),
       "planner payload encoding is invalid"},
      {"bad signature text", edit([](auto& o) { o["signature"] = "a/b"; }),
       "planner signature encoding is invalid"},
      {"signature", edit([](auto& o) {
         std::string s = o["signature"].as_string();
         // Always changes the character, even if it was already 'A', and stays within the
         // base64url alphabet. The text still decodes, so the fault is in the signature and not in
         // its encoding.
         s[10] = s[10] == 'A' ? 'B' : 'A';
         o["signature"] = s;
       }),
       "planner document signature is invalid"},
      {"short signature", edit([](auto& o) { o["signature"] = "AAAA"; }),
       "planner document signature is invalid"},
      {"other key signed", signed_envelope("e", 3, payload, weak),
       "planner document signature is invalid"},
      {"claims not JSON", signed_envelope("e", 3, "{"), "planner payload is not valid JSON"},
      {"claims array", signed_envelope("e", 3, "[1]"), "planner payload must be an object"},
      {"nested repeat", signed_envelope("e", 3, R"({"format":"c","schema":3,"x":{"a":1,"a":2}})"),
       "planner payload repeats a field"},
      {"claims schema", signed_envelope("e", 3, R"({"format":"c","schema":4,"x":1})"),
       "planner claim fields are invalid"},
      {"claims extra", signed_envelope("e", 3, R"({"format":"c","schema":3,"x":1,"y":2})"),
       "planner claim fields are invalid"},
      {"claims format", signed_envelope("e", 3, R"({"format":"C","schema":3,"x":1})"),
       "planner claim fields are invalid"},
      {"caller table lacks the id", good, "planner signing key is unknown",
       PlannerKeyTable{{"another-key", planner_test_key().public_key_base64()}}},
      {"built-in table lacks it", good, "planner signing key is unknown", PlannerKeyTable{}},
      {"key not base64", good, "planner public key is invalid",
       PlannerKeyTable{{std::string(testing::TEST_PLANNER_KEY_ID), "not base64"}}},
      {"weak key", good, "planner public key is too weak",
       PlannerKeyTable{{std::string(testing::TEST_PLANNER_KEY_ID), weak.public_key_base64()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { verify(c.document, c.table); }, fails(c.message));
  }
  const std::string id128(128, 'k');
  // The longest key id accepted. It has to be both in the envelope and in the table passed to
  // verify, since the default table does not know it.
  const std::string signed128 = signed_envelope("e", 3, payload, planner_test_key(), id128);
  EXPECT_EQ(
      verify(signed128, PlannerKeyTable{{id128, planner_test_key().public_key_base64()}}).key_id,
      id128);
  // The same envelope read as a family document (schema 4) is another format.
  EXPECT_THAT([&] { verify(good, keys(), 4); },
              fails("signed planner document format is unsupported"));
}

// A public key of the test key's modulus with another exponent.
std::string key_with_exponent(unsigned long exponent) {
  // Left null so that OpenSSL allocates the number. The function then owns it and frees it at the
  // end.
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(planner_test_key().native_handle()), "n", &n);
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  // The builder keeps only pointers to the numbers until the parameters are made, so n and e must
  // not be freed or changed before OSSL_PARAM_BLD_to_param returns.
  OSSL_PARAM_BLD_push_BN(build, "n", n);
  OSSL_PARAM_BLD_push_BN(build, "e", e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // Only the modulus and exponent are supplied, so the selection must be a public key. The context
  // has to be initialized for fromdata first.
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer and returns its length. The
  // bytes are encoded before OPENSSL_free releases them; the returned text is independent of all
  // the OpenSSL objects.
  const int size = i2d_PUBKEY(key, &der);
  std::string text = base::base64_encode(base::ByteView(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(e);
  BN_free(n);
  return text;
}

// The modulus is the test key's own, which the other tests accept, so only the exponent can cause
// the refusal. With exponent 1 a signature equals the padded message, and an RSA exponent must be
// odd, which rules out 2 and 65536. The usual 65537 is just one above the last.
TEST(PlannerVerification, KeysOfUnsoundExponentsAreRefused) {
  const std::string document = signed_envelope("e", 3, R"({"format":"c","schema":3})");
  const std::string_view fields[] = {"format", "schema"};
  for (unsigned long exponent : {1ul, 2ul, 65536ul}) {
    SCOPED_TRACE(exponent);
    const PlannerKeyTable table{
        {std::string(testing::TEST_PLANNER_KEY_ID), key_with_exponent(exponent)}};
    // The signature could not verify under the altered key either. Getting the key message instead
    // shows that the key is judged before it is used.
    EXPECT_THAT([&] { detail::verify_signed_document(bytes(document), "e", "c", fields, table); },
                fails("planner public key is too weak"));
  }
}

// ---- The stage verifiers ----

const Instant NOW = at("2026-03-01T12:00:00Z");

// Level, word size and base are null where they do not apply, never left out. A recipe without its
// word_bytes member is refused.
Json recipe_json(const char* id, const char* opcode, Json level, Json word, Json base, int depth) {
  return JsonObject{{"recipe_id", id},
                    {"opcode", opcode},
                    {"level", std::move(level)},
                    {"word_bytes", std::move(word)},
                    {"base_target_id", std::move(base)},
                    {"dependency_depth", depth}};
}

// A discovery and the claims of a challenge that answers it. The discovery must stay declared
// first, because the initializer of the claims hashes it.
struct Transcript {
  Json discovery = build_discovery({T1, T2}, "balanced", "session-golden-0001");
  Json claims = JsonObject{
      {"format", "vellox-challenge-claims"},
      {"schema", 3},
      {"session_id", "session-golden-0001"},
      {"discovery_sha256", planner_sha256(discovery)},
      {"installation_id_hash", HASH},
      {"policy_version", "policy-test-000001"},
      {"issued_at", "2026-03-01T11:59:00Z"},
      {"expires_at", "2026-03-01T12:04:00Z"},
      {"targets",
       base::JsonArray{
           JsonObject{{"target_id", "target-golden-0001"},
                      {"recipes",
                       base::JsonArray{
                           recipe_json("recipe-store-00000", "store", nullptr, nullptr, nullptr, 0),
                           recipe_json("recipe-deflate-006", "deflate", 6, nullptr, nullptr, 0)}}},
           JsonObject{
               {"target_id", "target-golden-0002"},
               {"recipes", base::JsonArray{recipe_json("recipe-xor-relation-0", "xor-deflate", 1,
                                                       nullptr, "target-golden-0001", 1)}}}}}};

  // Signs whatever claims it is given. An edited copy therefore has a good signature, and its
  // refusal must come from what it says.
  std::string document(const Json& c) const {
    return signed_envelope("vellox-challenge", 3, base::write_json(c));
  }
  VerifiedChallenge verify(const Json& c) const {
    return verify_challenge_document(bytes(document(c)), discovery, credential(), NOW, keys());
  }
};

// Returns a reference into the claims, so an assignment changes the document in place. Do not keep
// it across a change to the length of either array.
Json& target_recipe(Json& claims, std::size_t target, std::size_t recipe) {
  return claims["targets"].as_array()[target]["recipes"].as_array()[recipe];
}

// Starts from a challenge that passes, then breaks one rule at a time. The messages fall into
// layers: the match with the discovery, the lease, the target, and the recipe with its base and
// parameters.
TEST(PlannerVerification, ChallengeBindsTheDiscoveryLeaseAndRecipes) {
  const Transcript t;
  const VerifiedChallenge challenge = t.verify(t.claims);
  ASSERT_EQ(challenge.targets.size(), 2u);
  EXPECT_EQ(challenge.targets[1].second[0].base_target_id, "target-golden-0001");
  EXPECT_EQ(challenge.targets[0].second[1].level, 6);
  // The claims are signed a second time here, so the comparison also needs equal claims to give an
  // equal signature. With a randomized signature the two envelopes would have different digests.
  EXPECT_EQ(challenge.challenge_sha256, planner_sha256(base::parse_json(t.document(t.claims))));
  EXPECT_EQ(challenge.discovery_sha256, discovery_sha256(t.discovery));

  using Edit = std::function<void(Json&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string message;
  };
  // The lease cases sit one step past their limits. From 11:58:59 to 12:04:00 is 301 seconds, one
  // more than allowed, and a lease that ends exactly now has already expired.
  const std::vector<Case> cases = {
      {"a target fewer, lease expired too",
       [](Json& c) {
         // Two faults at once: a missing target, and an expiry 30 seconds before NOW. The message
         // is about the discovery, so that match is checked before the lease.
         c["targets"].as_array().pop_back();
         c["expires_at"] = "2026-03-01T11:59:30Z";
       },
       "challenge claims do not match discovery"},
      {"other session", [](Json& c) { c["session_id"] = "session-golden-0002"; },
       "challenge claims do not match discovery"},
      {"other discovery digest", [](Json& c) { c["discovery_sha256"] = std::string(64, '0'); },
       "challenge claims do not match discovery"},
      {"other installation", [](Json& c) { c["installation_id_hash"] = std::string(64, 'b'); },
       "challenge claims do not match discovery"},
      {"short policy", [](Json& c) { c["policy_version"] = "policy-00000015"; },
       "challenge claims do not match discovery"},
      {"no Z", [](Json& c) { c["issued_at"] = "2026-03-01T11:59:00"; },
       "plan timestamp is invalid"},
      {"lease 5 min 1 s", [](Json& c) { c["issued_at"] = "2026-03-01T11:58:59Z"; },
       "challenge lease is invalid or expired"},
      {"expires now", [](Json& c) { c["expires_at"] = "2026-03-01T12:00:00Z"; },
       "challenge lease is invalid or expired"},
      {"issued 61 s ahead",
       [](Json& c) {
         // 61 seconds ahead of NOW, with a lease of only 59 seconds, so its length is not the
         // problem. Exactly 60 seconds ahead is accepted at the end of the test.
         c["issued_at"] = "2026-03-01T12:01:01Z";
         c["expires_at"] = "2026-03-01T12:02:00Z";
       },
       "challenge lease is invalid or expired"},
      {"expires at issue", [](Json& c) { c["expires_at"] = c["issued_at"]; },
       "challenge lease is invalid or expired"},
      {"targets swapped",
       [](Json& c) { std::swap(c["targets"].as_array()[0], c["targets"].as_array()[1]); },
       "challenge target is invalid"},
      {"no recipe", [](Json& c) { c["targets"].as_array()[0]["recipes"] = Json::array(); },
       "challenge target is invalid"},
      {"target extra key", [](Json& c) { c["targets"].as_array()[0]["x"] = 1; },
       "challenge target is invalid"},
      {"recipe twice",
       [](Json& c) {
         target_recipe(c, 0, 1)["recipe_id"] = "recipe-store-00000";
         // The opcode and level change too, so that the second recipe is valid by itself and only
         // the repeated id is wrong. A store recipe may not have a level.
         target_recipe(c, 0, 1)["opcode"] = "store";
         target_recipe(c, 0, 1)["level"] = nullptr;
       },
       "challenge repeats a recipe"},
      {"no word_bytes key", [](Json& c) { target_recipe(c, 0, 0).as_object().erase("word_bytes"); },
       "challenge recipe is invalid"},
      {"depth 5", [](Json& c) { target_recipe(c, 1, 0)["dependency_depth"] = 5; },
       "challenge recipe is invalid"},
      {"depth true", [](Json& c) { target_recipe(c, 0, 0)["dependency_depth"] = true; },
       "challenge recipe is invalid"},
      {"unknown opcode", [](Json& c) { target_recipe(c, 0, 0)["opcode"] = "zstd"; },
       "challenge recipe is invalid"},
      {"direct with base",
       [](Json& c) { target_recipe(c, 0, 1)["base_target_id"] = "target-golden-0002"; },
       "challenge direct recipe is invalid"},
      {"store with base and level",
       [](Json& c) {
         // The level is wrong for a store recipe as well, yet the error concerns the base. The
         // direct recipe rule is checked before the parameters.
         target_recipe(c, 0, 0)["base_target_id"] = "target-golden-0002";
         target_recipe(c, 0, 0)["level"] = 6;
       },
       "challenge direct recipe is invalid"},
      {"direct depth 1", [](Json& c) { target_recipe(c, 0, 1)["dependency_depth"] = 1; },
       "challenge direct recipe is invalid"},
      {"relation depth 2", [](Json& c) { target_recipe(c, 1, 0)["dependency_depth"] = 2; },
       "challenge relation recipe is invalid"},
      {"relation other base",
       [](Json& c) { target_recipe(c, 1, 0)["base_target_id"] = "target-golden-0009"; },
       "challenge relation recipe is invalid"},
      {"relation without relations",
       [](Json& c) {
         // The first target declared no relations in the discovery, so there is no base that a
         // relation recipe for it could name.
         target_recipe(c, 0, 1) = recipe_json("recipe-xor-relation-0", "xor-deflate", 1, nullptr,
                                              "target-golden-0002", 1);
       },
       "challenge relation recipe is invalid"},
      {"store level 6", [](Json& c) { target_recipe(c, 0, 0)["level"] = 6; },
       "challenge recipe parameters are invalid"},
      {"xz level 9",
       [](Json& c) {
         target_recipe(c, 0, 1)["opcode"] = "xz";
         target_recipe(c, 0, 1)["level"] = 9;
       },
       "challenge recipe parameters are invalid"},
      {"deflate word 4", [](Json& c) { target_recipe(c, 0, 1)["word_bytes"] = 4; },
       "challenge recipe parameters are invalid"},
      {"deflate no level", [](Json& c) { target_recipe(c, 0, 1)["level"] = nullptr; },
       "challenge recipe parameters are invalid"},
      {"xor word 4", [](Json& c) { target_recipe(c, 1, 0)["word_bytes"] = 4; },
       "challenge recipe parameters are invalid"},
      {"subtract word null", [](Json& c) { target_recipe(c, 1, 0)["opcode"] = "subtract-deflate"; },
       "challenge recipe parameters are invalid"},
      {"subtract word 3",
       [](Json& c) {
         // The two relation opcodes treat the word size in opposite ways. The xor one refuses a
         // word size of 4, while the subtract one needs a word: null and 3 are refused, and 8 is
         // accepted below.
         target_recipe(c, 1, 0)["opcode"] = "subtract-deflate";
         target_recipe(c, 1, 0)["word_bytes"] = 3;
       },
       "challenge recipe parameters are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json claims = t.claims;
    c.edit(claims);
    EXPECT_THAT([&] { t.verify(claims); }, fails(c.message));
  }
  Json edges = t.claims;
  edges["issued_at"] = "2026-03-01T12:01:00Z";  // exactly a minute ahead, a 3-minute lease
  target_recipe(edges, 1, 0) =
      recipe_json("recipe-xor-relation-0", "subtract-deflate", 1, 8, "target-golden-0001", 1);
  EXPECT_NO_THROW(t.verify(edges));
  // The digest covers the envelope's members, not the reply's bytes.
  const std::string spaced = " " + t.document(t.claims) + "\n";
  EXPECT_EQ(verify_challenge_document(bytes(spaced), t.discovery, credential(), NOW, keys())
                .challenge_sha256,
            challenge.challenge_sha256);
}

// Carries the exchange on to the commit. The order of construction matters: the base struct makes
// the discovery and claims, the challenge is verified from those, and the measurement is built
// from the challenge.
struct Commit : Transcript {
  VerifiedChallenge challenge = verify(claims);
  Json measurement = build_measurement(
      challenge,
      {{.target_id = "target-golden-0001",
        .recipes = {{"recipe-store-00000", 100, 0, 1, 0}, {"recipe-deflate-006", 50, 16, 3, 0}}},
       {.target_id = "target-golden-0002", .recipes = {{"recipe-xor-relation-0", 30, 8, 5, 1}}}});
  Json commit_claims() const {
    // Builds the transcript by hand instead of calling transcript_sha256, so the test can catch a
    // mistake in that function. Discovery and measurement are embedded whole; the challenge
    // appears only as its digest.
    const Json transcript = JsonObject{{"format", "vellox-transcript"},
                                       {"schema", 3},
                                       {"discovery", discovery},
                                       {"challenge_sha256", challenge.challenge_sha256},
                                       {"measurement", measurement}};
    return JsonObject{
        {"format", "vellox-commit-claims"},
        {"schema", 3},
        {"session_id", "session-golden-0001"},
        {"discovery_sha256", planner_sha256(discovery)},
        {"challenge_sha256", challenge.challenge_sha256},
        {"measurement_sha256", planner_sha256(measurement)},
        {"transcript_sha256", planner_sha256(transcript)},
        {"installation_id_hash", HASH},
        {"policy_version", "policy-test-000001"},
        {"issued_at", "2026-03-01T11:59:00Z"},
        {"expires_at", "2026-03-01T12:04:00Z"},
        {"choices", base::JsonArray{JsonObject{{"target_id", "target-golden-0001"},
                                               {"recipe_id", "recipe-deflate-006"}},
                                    JsonObject{{"target_id", "target-golden-0002"},
                                               {"recipe_id", "recipe-xor-relation-0"}}}}};
  }
  // The measurement is a separate argument so that a test can pair unchanged claims with a
  // measurement that differs from the one they were made for.
  VerifiedCommit verify_commit(const Json& c, const Json& sent) const {
    return verify_commit_document(bytes(signed_envelope("vellox-commit", 3, base::write_json(c))),
                                  discovery, challenge, sent, credential(), NOW, keys());
  }
};

TEST(PlannerVerification, CommitChainsDiscoveryChallengeAndMeasurement) {
  const Commit t;
  const VerifiedCommit commit = t.verify_commit(t.commit_claims(), t.measurement);
  EXPECT_EQ(*find_entry(commit.choices, "target-golden-0001"), "recipe-deflate-006");
  EXPECT_EQ(commit.transcript_sha256,
            transcript_sha256(t.discovery, t.challenge.challenge_sha256, t.measurement));

  // A figure changed after sending: both digests differ.
  Json changed = t.measurement;
  // The figure was 100 when the claims were made. The verifier hashes the measurement it is
  // handed, so a single unit is enough to break the match.
  changed["targets"].as_array()[0]["recipes"].as_array()[0]["encoded_bytes"] = 101;
  EXPECT_THAT([&] { t.verify_commit(t.commit_claims(), changed); },
              fails("commit claims do not match transcript"));
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // The policy case has a well-formed value and still fails, because the commit must name the same
  // policy as the challenge. A choice is also tied to its target: the xor recipe was offered to
  // the second target only, so the first cannot take it.
  const std::vector<Case> cases = {
      {"a choice fewer, expired",
       [](Json& c) {
         // As with the challenge, the missing choice is reported although the lease has run out
         // too.
         c["choices"].as_array().pop_back();
         c["expires_at"] = "2026-03-01T11:59:30Z";
       },
       "commit claims do not match transcript"},
      {"policy", [](Json& c) { c["policy_version"] = "policy-test-000002"; },
       "commit claims do not match transcript"},
      {"transcript", [](Json& c) { c["transcript_sha256"] = std::string(64, '1'); },
       "commit claims do not match transcript"},
      {"challenge digest", [](Json& c) { c["challenge_sha256"] = std::string(64, '1'); },
       "commit claims do not match transcript"},
      {"lease 5 min 1 s", [](Json& c) { c["issued_at"] = "2026-03-01T11:58:59Z"; },
       "commit lease is invalid or expired"},
      {"choices swapped",
       [](Json& c) { std::swap(c["choices"].as_array()[0], c["choices"].as_array()[1]); },
       "commit choice is invalid"},
      {"recipe of another target",
       [](Json& c) { c["choices"].as_array()[0]["recipe_id"] = "recipe-xor-relation-0"; },
       "commit choice is invalid"},
      {"choice extra key", [](Json& c) { c["choices"].as_array()[0]["x"] = 1; },
       "commit choice is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json claims = t.commit_claims();
    c.edit(claims);
    EXPECT_THAT([&] { t.verify_commit(claims, t.measurement); }, fails(c.message));
  }
  // From 11:59:00 to 12:04:00 is exactly 300 seconds, the longest lease accepted. The table above
  // refuses 301.
  Json five = t.commit_claims();
  five["issued_at"] = "2026-03-01T11:59:00Z";
  five["expires_at"] = "2026-03-01T12:04:00Z";
  EXPECT_NO_THROW(t.verify_commit(five, t.measurement));
  EXPECT_THAT([&] { transcript_sha256(t.discovery, std::string(64, 'A'), t.measurement); },
              fails("challenge digest is invalid"));
}

// Holds the measurement builder to the challenge: the same targets and the same recipes, in the
// same order.
TEST(PlannerVerification, MeasurementFollowsTheChallenge) {
  const Commit t;
  using M = std::vector<TargetMeasurement>;
  // The smallest and largest figures that pass. Encoded bytes and restore work start at 1,
  // metadata may be 0, and 9007199254740991 is 2^53 - 1. All three figures of one recipe may be at
  // the maximum together.
  const M good = {
      {.target_id = "target-golden-0001",
       .recipes = {{"recipe-store-00000", 1, 0, 1, 0},
                   {"recipe-deflate-006", 9007199254740991, 9007199254740991, 9007199254740991,
                    0}}},
      {.target_id = "target-golden-0002", .recipes = {{"recipe-xor-relation-0", 30, 0, 5, 1}}}};
  EXPECT_NO_THROW(build_measurement(t.challenge, good));
  auto with = [&](std::function<void(M&)> change) {
    M m = good;
    change(m);
    return m;
  };
  EXPECT_THAT([&] { build_measurement(t.challenge, with([](M& m) { m.pop_back(); })); },
              fails("measurement target count does not match challenge"));
  EXPECT_THAT([&] { build_measurement(t.challenge, with([](M& m) { std::swap(m[0], m[1]); })); },
              fails("measurement target does not match challenge"));
  // A missing recipe is reported against its target, while a recipe that is present but wrong gets
  // the recipe message.
  EXPECT_THAT([&] { build_measurement(t.challenge, with([](M& m) { m[0].recipes.pop_back(); })); },
              fails("measurement target does not match challenge"));
  EXPECT_THAT(
      [&] {
        build_measurement(t.challenge,
                          with([](M& m) { std::swap(m[0].recipes[0], m[0].recipes[1]); }));
      },
      fails("measurement recipe does not match challenge"));
  EXPECT_THAT(
      [&] {
        build_measurement(t.challenge, with([](M& m) { m[0].recipes[0].encoded_bytes = 0; }));
      },
      fails("measurement recipe does not match challenge"));
  EXPECT_THAT(
      [&] { build_measurement(t.challenge, with([](M& m) { m[0].recipes[0].restore_work = 0; })); },
      fails("measurement recipe does not match challenge"));
  EXPECT_THAT(
      [&] {
        build_measurement(
            t.challenge, with([](M& m) { m[0].recipes[0].encoded_bytes = std::int64_t{1} << 53; }));
      },
      fails("measurement recipe does not match challenge"));
  EXPECT_THAT(
      [&] {
        // Depth 2 lies within the general range but differs from the 1 in the challenge. The
        // caller has to repeat the depth and cannot choose it.
        build_measurement(t.challenge, with([](M& m) { m[1].recipes[0].dependency_depth = 2; }));
      },
      fails("measurement recipe does not match challenge"));
}

// Here the digest function sees a measurement without its challenge, so it can judge only shape,
// ranges and repeats. Edits are made to the finished document, past the checks of the builder.
TEST(PlannerVerification, MeasurementDocumentRules) {
  const Commit t;
  EXPECT_EQ(measurement_sha256(t.measurement), planner_sha256(t.measurement));
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  auto recipe = [](Json& m, std::size_t target, std::size_t index) -> Json& {
    return m["targets"].as_array()[target]["recipes"].as_array()[index];
  };
  // Types are strict as well as ranges: true does not stand for 1, and 1.0 is refused although its
  // value is whole.
  const std::vector<Case> cases = {
      {"extra key", [](Json& m) { m["x"] = 1; }, "measurement is invalid"},
      {"schema", [](Json& m) { m["schema"] = 4; }, "measurement is invalid"},
      {"upper-case digest", [](Json& m) { m["challenge_sha256"] = std::string(64, 'A'); },
       "measurement is invalid"},
      {"no target", [](Json& m) { m["targets"] = Json::array(); }, "measurement is invalid"},
      {"target twice",
       [](Json& m) { m["targets"].as_array()[1]["target_id"] = "target-golden-0001"; },
       "measurement target is invalid"},
      {"nine recipes",
       [&](Json& m) {
         auto& a = m["targets"].as_array()[1]["recipes"].as_array();
         // Grows the list to nine with a new id for each copy, from recipe-extra-10002 to
         // recipe-extra-10009. The number comes from the size after the push, so no id repeats and
         // only the count is wrong.
         while (a.size() < 9) {
           a.push_back(a[0]);
           a.back()["recipe_id"] = "recipe-extra-" + std::to_string(10000 + a.size());
         }
       },
       "measurement target is invalid"},
      {"recipe twice", [&](Json& m) { recipe(m, 0, 1)["recipe_id"] = "recipe-store-00000"; },
       "measurement recipe is invalid"},
      {"depth true", [&](Json& m) { recipe(m, 0, 0)["dependency_depth"] = true; },
       "measurement recipe is invalid"},
      {"encoded 2^53", [&](Json& m) { recipe(m, 0, 0)["encoded_bytes"] = 9007199254740992LL; },
       "measurement recipe is invalid"},
      {"metadata float", [&](Json& m) { recipe(m, 0, 0)["metadata_bytes"] = 1.0; },
       "measurement recipe is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json measurement = t.measurement;
    c.edit(measurement);
    EXPECT_THAT([&] { measurement_sha256(measurement); }, fails(c.message));
  }
  // The measurement enters the transcript whole: one changed figure changes the digest.
  Json changed = t.measurement;
  recipe(changed, 1, 0)["restore_work"] = 6;
  EXPECT_NE(transcript_sha256(t.discovery, t.challenge.challenge_sha256, changed),
            transcript_sha256(t.discovery, t.challenge.challenge_sha256, t.measurement));
}

// Covers the one-step exchange, where the plan answers a single request directly. Its envelope
// errors start with "plan document", unlike the "signed planner document" messages of the other
// stages.
TEST(PlannerVerification, PlanBindsTheRequest) {
  // candidate-golden-1 is offered to both targets, candidate-golden-2 only to the first. That lets
  // one case choose a candidate that exists in the request but not for the target concerned.
  const Json request = build_plan_request(
      {{.target_id = "target-golden-0001",
        .raw_bytes = 1000,
        .candidates = {{"candidate-golden-1", 900, 0, 1, 0}, {"candidate-golden-2", 800, 0, 1, 0}}},
       {.target_id = "target-golden-0002",
        .raw_bytes = 1000,
        .candidates = {{"candidate-golden-1", 900, 0, 1, 0}}}},
      "fast", "request-golden-001");
  const Json claims =
      JsonObject{{"format", "vellox-pack-plan-claims"},
                 {"schema", 2},
                 {"request_id", "request-golden-001"},
                 {"request_sha256", planner_sha256(request)},
                 {"installation_id_hash", HASH},
                 {"policy_version", "policy-test-000001"},
                 {"issued_at", "2026-03-01T12:00:00Z"},
                 {"expires_at", "2026-03-01T12:05:00Z"},
                 {"choices", base::JsonArray{JsonObject{{"target_id", "target-golden-0001"},
                                                        {"candidate_id", "candidate-golden-2"}},
                                             JsonObject{{"target_id", "target-golden-0002"},
                                                        {"candidate_id", "candidate-golden-1"}}}}};
  // By default the time is one second before the plan expires, the last whole second at which it
  // is still accepted.
  auto verify = [&](const Json& c, Instant now = at("2026-03-01T12:04:59Z"),
                    const std::string& format = "vellox-pack-plan") {
    return verify_plan_document(bytes(signed_envelope(format, 2, base::write_json(c))), request,
                                credential(), now, keys());
  };
  EXPECT_EQ(*find_entry(verify(claims).choices, "target-golden-0001"), "candidate-golden-2");
  // The expiry itself is already too late.
  EXPECT_THAT([&] { verify(claims, at("2026-03-01T12:05:00Z")); },
              fails("plan lease is invalid or expired"));
  // 61 seconds before the issue time is refused, and the next check accepts 60. A local clock may
  // lag by up to a minute.
  EXPECT_THAT([&] { verify(claims, at("2026-03-01T11:58:59Z")); },
              fails("plan lease is invalid or expired"));
  EXPECT_NO_THROW(verify(claims, at("2026-03-01T11:59:00Z")));
  EXPECT_THAT([&] { verify(claims, NOW, "vellox-other"); },
              fails("plan document format is unsupported"));
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // In "target twice" the repeated target really does offer candidate-golden-1, so the refusal
  // must come from the repeat or the order, not the candidate. In the lease case the plan is
  // current at NOW, and only its length of 301 seconds is wrong.
  const std::vector<Case> cases = {
      {"extra claim", [](Json& c) { c["x"] = 1; }, "plan claim fields are invalid"},
      {"a choice fewer", [](Json& c) { c["choices"].as_array().pop_back(); },
       "plan claims do not match the request"},
      {"request digest", [](Json& c) { c["request_sha256"] = std::string(64, '0'); },
       "plan claims do not match the request"},
      {"candidate of another target",
       [](Json& c) { c["choices"].as_array()[1]["candidate_id"] = "candidate-golden-2"; },
       "plan choice is invalid"},
      {"target twice",
       [](Json& c) { c["choices"].as_array()[1]["target_id"] = "target-golden-0001"; },
       "plan choice is invalid"},
      {"target outside",
       [](Json& c) { c["choices"].as_array()[1]["target_id"] = "target-golden-0009"; },
       "plan choice is invalid"},
      {"lease 5 min 1 s", [](Json& c) { c["expires_at"] = "2026-03-01T12:05:01Z"; },
       "plan lease is invalid or expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json edited = claims;
    c.edit(edited);
    EXPECT_THAT([&] { verify(edited, NOW); }, fails(c.message));
  }
  Json envelope =
      base::parse_json(signed_envelope("vellox-pack-plan", 2, base::write_json(claims)));
  // Added after signing, so the payload and its signature are untouched. The set of envelope
  // members has to be checked separately from them.
  envelope["extra"] = 1;
  EXPECT_THAT(
      [&] {
        verify_plan_document(bytes(base::write_json(envelope)), request, credential(), NOW, keys());
      },
      fails("plan document fields are invalid"));
}

}  // namespace
}  // namespace vellox::planning
