// The planner client: endpoint rules, request bodies and headers byte for byte through the
// transport seam, and whole exchanges with the fake planner over real TLS on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace vellox::planning {
namespace {

using base::Json;
using base::JsonObject;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr char HOST[] = "planner.vellox.test";
constexpr char INSTALLATION_ID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string HASH(64, 'a');

// Matches the whole message, not a part of it, and only when the exception is a PlannerError, so a
// changed word in an error text fails these tests.
auto fails(const std::string& message) { return ThrowsMessage<PlannerError>(StrEq(message)); }

// Stands in for the installation's signer and keeps every set of fields it was asked to sign.
// Tests read calls to learn how often signing ran, in which order and over what.
class RecordingSigner : public InstallationProofSigner {
 public:
  // The interface makes sign const, so the lock and the list are mutable. The lock guards writers
  // only; tests read calls directly, after the client call has returned.
  std::string sign(const ProofFields& fields) const override {
    std::lock_guard lock(mutex);
    calls.push_back(fields);
    // The reply is fixed and does not depend on the fields, so a header test can compare the
    // signature to a known string.
    return std::string(86, 'S');
  }
  mutable std::mutex mutex;
  mutable std::vector<ProofFields> calls;
};

// One request as the transport seam received it: the body bytes as text and the headers in their
// order.
struct Seen {
  std::string body;
  HeaderList headers;
};

// Builds clients whose transport writes into this object. The transport lambda captures this, so a
// Recorder must stay in place and outlive every client it made.
struct Recorder {
  std::shared_ptr<RecordingSigner> signer = std::make_shared<RecordingSigner>();
  std::vector<Seen> seen;
  // Each credential shares the one signer, so calls gathers the signatures of all clients of this
  // Recorder in one list.
  PlannerCredential credential() const {
    return {.installation_id = INSTALLATION_ID, .installation_id_hash = HASH, .signer = signer};
  }
  PlannerClient client(std::string endpoint = std::string("https://") + HOST + "/v3/plans") {
    return PlannerClient(credential(),
                         {.endpoint = endpoint,
                          .transport =
                              [this](const base::Bytes& body, const HeaderList& headers) {
                                // The request is stored before the reply is returned. That reply,
                                // "{}", is no signed document, so each operation that gets this
                                // far throws while its body and headers stay available in seen.
                                seen.push_back({std::string(body.begin(), body.end()), headers});
                                return base::Bytes{'{', '}'};
                              },
                          .product_service_host = HOST});
  }
};

std::string sha(const std::string& text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// T1 has no relations, so templates with a relation slot give it no recipe. Its float32 bucket
// corresponds to a word size of 4.
const DiscoveryTarget T1{.target_id = "target-golden-0001",
                         .raw_bytes_bucket = 1048576,
                         .dtype_bucket = "float32",
                         .rank_bucket = "2",
                         .element_count_bucket = 262144,
                         .relations = {}};
// T2 has one relation, in slot 0, whose base T1 has depth 0, so recipes built on it have depth 1.
// The opaque bucket has no word size, which rules out subtract-deflate recipes.
const DiscoveryTarget T2{.target_id = "target-golden-0002",
                         .raw_bytes_bucket = 4096,
                         .dtype_bucket = "opaque",
                         .rank_bucket = "none",
                         .element_count_bucket = 0,
                         .relations = {{.relation_id = "relation-golden-01",
                                        .base_target_id = "target-golden-0001",
                                        .base_depth = 0}}};

TEST(PlannerClient, EndpointAndTimeoutRules) {
  Recorder r;
  // Each entry breaks the rule in one way: plain http, a foreign host, a trailing slash, a path
  // that is not a plans path, user information (even empty), a query, a fragment, and a host that
  // merely begins with the right name.
  for (const std::string endpoint :
       {"http://planner.vellox.test/v3/plans", "https://other.test/v3/plans",
        "https://planner.vellox.test/v3/plans/", "https://planner.vellox.test/v4/family-sessions",
        "https://user@planner.vellox.test/v3/plans", "https://@planner.vellox.test/v3/plans",
        "https://planner.vellox.test/v3/plans?x=1", "https://planner.vellox.test/v3/plans#f",
        "https://planner.vellox.test.evil/v3/plans"}) {
    // Nothing is sent here: the constructor itself must throw, so a bad endpoint never yields a
    // client.
    EXPECT_THAT([&] { r.client(endpoint); }, fails("planner endpoint is invalid")) << endpoint;
  }
  // A port of its own is allowed, and scheme and host are compared without regard to case.
  for (const std::string endpoint :
       {"https://planner.vellox.test:8443/v2/plans", "HTTPS://PLANNER.Vellox.Test/v3/plans"}) {
    EXPECT_NO_THROW(r.client(endpoint)) << endpoint;
  }
  EXPECT_EQ(r.client("https://planner.vellox.test:8443/v2/plans").path(), "/v2/plans");
  // One value lies below the range and one above it. NaN is listed because it compares false with
  // everything, so a check written as "less than 1 or more than 60" would let it through.
  for (double seconds : {0.5, 61.0, std::nan("")}) {
    EXPECT_THAT(
        [&] {
          PlannerClient(r.credential(), {.timeout_seconds = seconds, .product_service_host = HOST});
        },
        fails("planner timeout is invalid"));
  }
  // Both ends of the range belong to it.
  for (double seconds : {1.0, 60.0}) {
    EXPECT_NO_THROW(
        PlannerClient(r.credential(), {.timeout_seconds = seconds, .product_service_host = HOST}));
  }
  // With no options at all the client takes its defaults. It is only inspected here and makes no
  // exchange.
  const PlannerClient fallback(r.credential());
  EXPECT_EQ(fallback.endpoint(), "https://services.vellox.ai/v3/plans");
  EXPECT_EQ(fallback.timeout_seconds(), 20);
}

TEST(PlannerClient, OperationsNeedTheirProtocolBeforeAnythingIsBuilt) {
  Recorder r;
  // Both clients share one signer, so a single count covers whatever either of them signs.
  const PlannerClient v3 = r.client();
  const PlannerClient v2 = r.client(std::string("https://") + HOST + "/v2/plans");
  // Invalid arguments show that nothing was built: the endpoint test comes first.
  EXPECT_THAT([&] { v3.choose({}, "nope"); },
              fails("legacy plan selection requires the v2 endpoint"));
  // The empty target list and the profile "nope" are invalid too. Getting the endpoint message
  // rather than one about the arguments proves which test runs first.
  EXPECT_THAT([&] { v2.discover({}, "nope"); },
              fails("protected transcript requires the v3 endpoint"));
  EXPECT_THAT([&] { v2.commit(Json(), VerifiedChallenge{}, {}); },
              fails("protected transcript requires the v3 endpoint"));
  EXPECT_TRUE(r.signer->calls.empty());
  // A family session has its own path, so a v2 client may open one. The request is signed and
  // sent, and the failure comes only when the verifier reads the "{}" reply.
  EXPECT_THAT([&] { v2.open_family("max"); },
              fails("signed planner document format is unsupported"));
  EXPECT_EQ(r.signer->calls.at(0).path, "/v4/family-sessions");
}

TEST(PlannerClient, RequestBodiesAndHeadersByteForByte) {
  Recorder r;
  const PlannerClient client = r.client();
  // The instant lies one microsecond short of the next second. The timestamp header must still
  // read 1767225600, which shows that the fraction is cut off and not rounded.
  const Instant now{std::chrono::seconds(1767225600) + std::chrono::microseconds(999999)};
  EXPECT_ANY_THROW(client.discover({T1, T2}, "balanced", "session-golden-0001", now));
  ASSERT_EQ(r.seen.size(), 1u);
  // Member order and the lack of spaces are part of what is tested, because the body hash and the
  // signature cover these exact bytes.
  EXPECT_EQ(
      r.seen[0].body,
      R"({"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e","phase":"discovery","discovery":{"format":"vellox-discovery","schema":3,"session_id":"session-golden-0001","profile":"balanced","targets":[{"target_id":"target-golden-0001","raw_bytes_bucket":1048576,"dtype_bucket":"float32","rank_bucket":"2","element_count_bucket":262144,"relations":[]},{"target_id":"target-golden-0002","raw_bytes_bucket":4096,"dtype_bucket":"opaque","rank_bucket":"none","element_count_bucket":0,"relations":[{"relation_id":"relation-golden-01","base_target_id":"target-golden-0001","base_depth":0}]}]}})");
  const HeaderList& headers = r.seen[0].headers;
  ASSERT_EQ(headers.size(), 7u);
  // The first five headers are fully determined by the client and the request, so they are
  // compared by value and order. The nonce and the signature follow and are checked one by one.
  EXPECT_THAT(std::vector(headers.begin(), headers.begin() + 5),
              ElementsAre(Pair("X-Vellox-Product-Namespace", "ai"),
                          Pair("X-Vellox-Product-Audience", "vellox-ai"),
                          Pair("X-Vellox-Component-Version", "1.0.0"),
                          Pair("X-Vellox-Body-SHA256", sha(r.seen[0].body)),
                          Pair("X-Vellox-Proof-Timestamp", "1767225600")));
  // The nonce is not known in advance, so only its length is fixed here. Below it must equal the
  // nonce that was signed.
  EXPECT_EQ(headers[5].first, "X-Vellox-Proof-Nonce");
  EXPECT_EQ(headers[5].second.size(), 43u);
  EXPECT_THAT(headers[6], Pair("X-Vellox-Proof-Signature", std::string(86, 'S')));
  // This refers into the calls vector, which may move its elements when another call is signed. It
  // must not be used after the next client operation.
  const ProofFields& signed_fields = r.signer->calls.at(0);
  EXPECT_EQ(signed_fields.path, "/v3/plans");
  EXPECT_EQ(signed_fields.body_sha256, sha(r.seen[0].body));
  EXPECT_EQ(signed_fields.nonce, headers[5].second);
  EXPECT_EQ(signed_fields.installation_id, INSTALLATION_ID);

  // The session and family identifiers are passed in so that the body is repeatable; without them
  // the builder makes new ones.
  EXPECT_ANY_THROW(client.open_family("max", "session-golden-0001", "family-golden-00001", now));
  EXPECT_EQ(
      r.seen.at(1).body,
      R"({"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e","phase":"open","open":{"format":"vellox-family-open","schema":4,"session_id":"session-golden-0001","family_id":"family-golden-00001","profile":"max"}})");

  // The capability is filled in by hand and has passed no verifier. It carries what the page and
  // close requests need: identifiers, page limit, templates, document and digest.
  VerifiedFamilyCapability capability;
  capability.session_id = "session-golden-0001";
  capability.family_id = "family-golden-00001";
  capability.policy_version = "policy-test-000001";
  capability.max_page_targets = 256;
  // The values are identifier, opcode, level, word size and relation slot. T1 gets recipes from
  // the first two only. T2 also gets one from the last, but none from subtract-deflate, as it has
  // no word size.
  capability.templates = {{"template-store-0000", "store", {}, {}, {}},
                          {"template-deflate-06", "deflate", 6, {}, {}},
                          {"template-subtract-4", "subtract-deflate", 6, 4, 0},
                          {"template-xor-slot-0", "xor-deflate", 1, {}, 0}};
  // Page and close requests send this document along, so its members appear in the expected body
  // in the order given here.
  capability.document = JsonObject{{"format", "vellox-family-capability"},
                                   {"schema", 4},
                                   {"key_id", "k"},
                                   {"payload", "cGF5bG9hZA"},
                                   {"signature", "c2ln"}};
  capability.capability_sha256 = "37cf8d4ae3f56aca2e9609cff2105b2194637dd38b799e939b080dfb62aed12a";
  std::string last;
  // Thirty-two times "cd" makes 64 lower-case hex digits, the form that the close builder demands
  // of a digest.
  for (int i = 0; i < 32; ++i) last += "cd";
  // One page means that a last commit digest must be given. The counts match the page built below:
  // two targets, with two recipes for T1 and three for T2, make five measurements.
  EXPECT_ANY_THROW(client.close_family(capability, 1, last, 2, 5, now));
  EXPECT_EQ(
      r.seen.at(2).body,
      R"({"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e","phase":"close","capability":{"format":"vellox-family-capability","schema":4,"key_id":"k","payload":"cGF5bG9hZA","signature":"c2ln"},"close":{"format":"vellox-family-close","schema":4,"session_id":"session-golden-0001","family_id":"family-golden-00001","capability_sha256":"37cf8d4ae3f56aca2e9609cff2105b2194637dd38b799e939b080dfb62aed12a","page_count":1,"last_commit_sha256":"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd","target_count":2,"recipe_measurement_count":5}})");
  std::vector<FamilyMeasuredTarget> targets;
  std::size_t position = 0;
  // The sizes are handed out in recipe order. T1 has only two recipes, so it uses 1000 and 900 and
  // leaves 800 over.
  for (const auto& [target, sizes] : {std::pair{T1, std::vector<std::int64_t>{1000, 900, 800}},
                                      std::pair{T2, std::vector<std::int64_t>{700, 600, 500}}}) {
    FamilyMeasuredTarget entry{.discovery = target,
                               .measurement = {.target_id = target.target_id, .recipes = {}}};
    // The position is part of each recipe identifier and must equal the target's place in the
    // list, because the page builder derives the identifiers again from that place. Hence 0 for T1
    // and 1 for T2.
    const auto recipes = family_recipes(target, capability, 0, position++);
    for (std::size_t i = 0; i < recipes.size(); ++i) {
      entry.measurement.recipes.push_back(
          {recipes[i].recipe_id, sizes[i], 4, 2, recipes[i].dependency_depth});
    }
    targets.push_back(entry);
  }
  // Page 0 starts the chain and therefore has no previous commit; any later page must name one.
  EXPECT_ANY_THROW(client.commit_family_page(capability, targets, 0, std::nullopt, now));
  // The body is pinned by its digest instead of its text, so any change to member order, number
  // format or recipe identifiers shows up here.
  EXPECT_EQ(sha(r.seen.at(3).body),
            "aa967ed588f4e4d215fd3bb825c2e13afc303189d62000862a85f7636f1c9390");
  // Index 3 is the fourth signature, after discovery, open and close. Family requests are signed
  // for the family path although the client's endpoint is /v3/plans.
  EXPECT_EQ(r.signer->calls.at(3).path, "/v4/family-sessions");
}

TEST(PlannerClient, RequestBoundAndEscapedCharacters) {
  Recorder r;
  const PlannerClient client = r.client();
  // The discovery is built once and reused, so from one commit to the next only the challenge
  // document changes the body.
  const Json discovery = build_discovery({T1}, "fast", "session-golden-0001");
  VerifiedChallenge challenge;
  challenge.session_id = "session-golden-0001";
  challenge.challenge_sha256 = std::string(64, 'b');
  challenge.targets = {{"target-golden-0001", {{"recipe-store-00000", "store", {}, {}, {}, 0}}}};
  const std::vector<TargetMeasurement> measured = {
      {"target-golden-0001", {{"recipe-store-00000", 5, 0, 1, 0}}}};
  // The outer call changes the shared challenge at once, and the returned function reads it by
  // reference. Run each result before calling commit_with again, or it will send the later
  // document.
  auto commit_with = [&](std::size_t padding, std::string key_id = "k") {
    challenge.document = JsonObject{{"key_id", key_id}, {"payload", std::string(padding, 'A')}};
    return [&] { client.commit(discovery, challenge, measured); };
  };
  EXPECT_ANY_THROW(commit_with(1000)());
  // The first commit measures the size of everything around the padding. Each further 'A' adds
  // exactly one byte, since it needs no escape in JSON.
  const std::size_t base_size = r.seen.back().body.size();
  // If, say, the body had 1900 bytes with 1000 of padding and the limit were 5000, this would give
  // 1000 + 5000 - 1900 = 4100 bytes of padding and a body of exactly 5000.
  const std::size_t exact = 1000 + MAX_PLAN_REQUEST_BYTES - base_size;
  EXPECT_ANY_THROW(commit_with(exact)());  // sent, then the verifier refuses "{}"
  // The limit itself is still allowed; only a larger body is refused.
  EXPECT_EQ(r.seen.back().body.size(), MAX_PLAN_REQUEST_BYTES);
  const std::size_t calls = r.signer->calls.size();
  EXPECT_THAT(commit_with(exact + 1), fails("planner request exceeds its safety limit"));
  EXPECT_EQ(r.signer->calls.size(), calls);  // refused before any signer run
  EXPECT_ANY_THROW(commit_with(10, "caf\xc3\xa9")());
  EXPECT_NE(r.seen.back().body.find(R"("key_id":"caf\u00e9")"), std::string::npos);
  // The signed digest covers the body after escaping, that is, the bytes that are really sent.
  EXPECT_EQ(r.signer->calls.back().body_sha256, sha(r.seen.back().body));
}

// ---- Over TLS with the fake planner ----

struct Live {
  // The directory is declared before the planner because the planner is built from its path.
  // Members are destroyed in reverse, so the directory also outlives the planner.
  base::testing::TempDir dir;
  testing::FakePlanner planner{dir.path(), HOST};
  std::shared_ptr<RecordingSigner> signer = std::make_shared<RecordingSigner>();
  // Gives options that trust this planner's keys and CA file. Tests change one field of the result
  // to study one condition at a time.
  PlannerClientOptions options(std::string path = "/v3/plans") const {
    PlannerKeyTable table;
    for (const auto& [id, key] : planner.key_table()) table.emplace(id, key);
    // The endpoint names no port and so means 443. The connect_to entry sends that connection to
    // the planner's own loopback port while the request still carries the real host name.
    return {.endpoint = std::string("https://") + HOST + path,
            .timeout_seconds = 5,
            .public_keys = table,
            .product_service_host = HOST,
            .root_bundle = planner.ca_file(),
            .connect_to = {
                {.host = HOST, .port = 443, .to_host = "127.0.0.1", .to_port = planner.port()}}};
  }
  PlannerClient client(PlannerClientOptions o) const {
    return PlannerClient(
        {.installation_id = INSTALLATION_ID, .installation_id_hash = HASH, .signer = signer},
        std::move(o));
  }
};

TEST(PlannerClientLive, TranscriptAndPlanOverTls) {
  Live live;
  const PlannerClient client = live.client(live.options());
  // The discovery that was sent comes back with the challenge, because commit needs both to
  // continue the same transcript.
  const auto [discovery, challenge] = client.discover({T1, T2}, "balanced");
  ASSERT_EQ(challenge.targets.size(), 2u);
  std::vector<TargetMeasurement> measured;
  for (const auto& [target_id, recipes] : challenge.targets) {
    TargetMeasurement m{.target_id = target_id, .recipes = {}};
    // Each further recipe is one byte smaller than the one before, 1000, 999, 998 and so on, so no
    // two recipes of a target tie on encoded size.
    std::int64_t size = 1000;
    for (const auto& recipe : recipes)
      m.recipes.push_back({recipe.recipe_id, size--, 0, 1, recipe.dependency_depth});
    measured.push_back(m);
  }
  const VerifiedCommit commit = client.commit(discovery, challenge, measured);
  EXPECT_EQ(*find_entry(commit.choices, "target-golden-0001"), "recipe-deflate-006");
  EXPECT_EQ(*find_entry(commit.choices, "target-golden-0002"), "recipe-xor-relation-0");
  const auto requests = live.planner.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v3/plans");
  EXPECT_EQ(*requests[0].header("Accept"), "application/vnd.vellox.challenge+json");
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(*requests[0].header("User-Agent"), "VelloxLocal/2");
  EXPECT_EQ(*requests[0].header("Host"), HOST);
  EXPECT_EQ(requests[1].header("Expect"), nullptr);  // a larger body goes out without waiting
  EXPECT_EQ(*requests[1].header("X-Vellox-Body-SHA256"), sha(requests[1].body));
  // Header order on the wire: the client's three, then product headers, then the proof.
  std::vector<std::string> order;
  // Only headers with these names enter the comparison; others, such as Host, may stand anywhere
  // without failing the test.
  for (const auto& [name, value] : requests[1].headers) {
    if (name.starts_with("X-Vellox") || name == "Accept" || name == "Content-Type" ||
        name == "User-Agent")
      order.push_back(name);
  }
  EXPECT_THAT(
      order,
      ElementsAre("Accept", "Content-Type", "User-Agent", "X-Vellox-Product-Namespace",
                  "X-Vellox-Product-Audience", "X-Vellox-Component-Version", "X-Vellox-Body-SHA256",
                  "X-Vellox-Proof-Timestamp", "X-Vellox-Proof-Nonce", "X-Vellox-Proof-Signature"));

  // The same planner also serves the v2 path, the only one on which choose is permitted.
  const PlannerClient legacy = live.client(live.options("/v2/plans"));
  const VerifiedPlan plan = legacy.choose({{.target_id = "target-golden-0001",
                                            .raw_bytes = 1000,
                                            .candidates = {{"candidate-golden-1", 900, 0, 1, 0}}}},
                                          "fast");
  EXPECT_EQ(*find_entry(plan.choices, "target-golden-0001"), "candidate-golden-1");
}

TEST(PlannerClientLive, FamilySessionGoesToTheOriginWithoutPort) {
  Live live;
  PlannerClientOptions options = live.options();
  // The endpoint names a port; the family exchanges must not inherit it.
  options.endpoint = std::string("https://") + HOST + ":8443/v3/plans";
  // This is a trap: a family request that kept port 8443 would be led to loopback port 1 instead
  // of the planner. The entry for 443 stays, so requests to the bare origin succeed.
  options.connect_to.push_back({.host = HOST, .port = 8443, .to_host = "127.0.0.1", .to_port = 1});
  const PlannerClient client = live.client(options);
  const VerifiedFamilyCapability capability = client.open_family("max");
  // Empty for page 0, then the digest of the commit just received, so that each page is tied to
  // the one before it.
  std::optional<std::string> previous;
  std::int64_t target_count = 0;
  std::int64_t recipe_count = 0;
  for (std::int64_t page = 0; page < 2; ++page) {
    std::vector<FamilyMeasuredTarget> targets;
    for (const DiscoveryTarget& target : {T1, T2}) {
      DiscoveryTarget paged = target;
      // The suffix keeps target identifiers distinct across the pages, for example
      // target-golden-0001-p0 and target-golden-0001-p1.
      paged.target_id += "-p" + std::to_string(page);
      FamilyMeasuredTarget entry{.discovery = paged,
                                 .measurement = {.target_id = paged.target_id, .recipes = {}}};
      std::int64_t size = 500;
      // The list has not yet received this target, so its size is the target's position: 0 for T1
      // and 1 for T2.
      for (const auto& recipe : family_recipes(paged, capability, page, targets.size())) {
        entry.measurement.recipes.push_back(
            {recipe.recipe_id, size--, 1, 1, recipe.dependency_depth});
      }
      // The close must state the totals for the whole session, so they are added up over both
      // pages.
      recipe_count += static_cast<std::int64_t>(entry.measurement.recipes.size());
      targets.push_back(entry);
    }
    const VerifiedFamilyPageCommit commit =
        client.commit_family_page(capability, targets, page, previous);
    // The commit repeats the link it was given: none for page 0, the digest of page 0's commit for
    // page 1.
    EXPECT_EQ(commit.previous_commit_sha256, previous);
    previous = commit.commit_sha256;
    target_count += 2;
  }
  const VerifiedFamilyReceipt receipt =
      client.close_family(capability, 2, previous, target_count, recipe_count);
  EXPECT_EQ(receipt.last_commit_sha256, previous);
  EXPECT_EQ(receipt.recipe_measurement_count, recipe_count);
  // The planner saw the open, two pages and the close. All must use the family path and a Host
  // without the port 8443 from the endpoint.
  for (const auto& request : live.planner.requests()) {
    EXPECT_EQ(request.path, "/v4/family-sessions");
    EXPECT_EQ(*request.header("Host"), HOST);
  }
}

TEST(PlannerClientLive, ReplyStatusTypeAndSize) {
  Live live;
  const PlannerClient client = live.client(live.options());
  using Reply = testing::FakePlannerReply;
  // A case takes the planner's correct answer and spoils one property of it, so the message can be
  // traced to that property alone.
  struct Case {
    std::string name;
    std::function<Reply(Reply)> reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"201",
       [](Reply r) {
         // Even a success status is refused when it is not the expected one.
         r.status = 201;
         return r;
       },
       "protected planner rejected the request"},
      {"302",
       [](Reply r) {
         r.status = 302;
         r.headers = {{"Location", "/v2/plans"}};
         return r;
       },
       "protected planner rejected the request"},
      {"429",
       [](Reply r) {
         r.status = 429;
         return r;
       },
       "protected planner is temporarily rate limited"},
      {"500",
       [](Reply r) {
         r.status = 500;
         return r;
       },
       "protected planner rejected the request"},
      {"no content type",
       [](Reply r) {
         r.content_type.reset();
         return r;
       },
       "protected planner returned an invalid content type"},
      {"other type",
       [](Reply r) {
         r.content_type = "application/json";
         return r;
       },
       "protected planner returned an invalid content type"},
      {"empty",
       [](Reply r) {
         // An empty body breaks the size rule as well and gives the same message as one that is
         // too long.
         r.body.clear();
         return r;
       },
       "protected planner response exceeds its safety limit"},
      {"one byte over",
       [](Reply r) {
         r.body = std::string(MAX_PLAN_BYTES + 1, ' ');
         return r;
       },
       "protected planner response exceeds its safety limit"},
      {"far over",
       [](Reply r) {
         r.body = std::string(8 * MAX_PLAN_BYTES, ' ');
         return r;
       },
       "protected planner response exceeds its safety limit"},
      // Exactly the bound passes the post and reaches the verifier.
      {"exactly the bound",
       [](Reply r) {
         // Blanks satisfy the size rule but are no JSON, so the different message proves that the
         // body got as far as the verifier.
         r.body = std::string(MAX_PLAN_BYTES, ' ');
         return r;
       },
       "signed planner document is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The planner keeps its requests across the cases, so only the difference counts.
    const std::size_t before = live.planner.requests().size();
    // The function holds a reference to the loop's current case. It is replaced in each round, and
    // once more after the loop before another request is made.
    live.planner.reply_override = [&](const testing::FakePlannerRequest& request) {
      return std::optional(c.reply(live.planner.answer(request)));
    };
    EXPECT_THAT([&] { client.discover({T1}, "fast"); }, fails(c.message));
    EXPECT_EQ(live.planner.requests().size(), before + 1);  // a redirect is never followed
  }
  live.planner.reply_override = [&](const testing::FakePlannerRequest& request) {
    Reply r = live.planner.answer(request);
    // The media type is compared without regard to case, and a parameter such as charset does not
    // spoil the match.
    r.content_type = "Application/VND.Vellox.Challenge+JSON; charset=utf-8";
    return std::optional(r);
  };
  EXPECT_NO_THROW(client.discover({T1}, "fast"));
}

TEST(PlannerClientLive, UnreachableUntrustedSlowAndProxied) {
  Live live;
  PlannerClientOptions refused = live.options();
  // The host is led to loopback port 1, where no planner answers, so the connection itself fails.
  refused.connect_to = {{.host = HOST, .port = 443, .to_host = "127.0.0.1", .to_port = 1}};
  EXPECT_THAT([&] { live.client(refused).discover({T1}, "fast"); },
              fails("protected planner is unavailable"));
  PlannerClientOptions untrusted = live.options();
  // Without the planner's CA file its certificate cannot be verified. The caller sees the same
  // message as for a refused connection.
  untrusted.root_bundle.reset();
  EXPECT_THAT([&] { live.client(untrusted).discover({T1}, "fast"); },
              fails("protected planner is unavailable"));

  // The per-read time-out: nothing for longer than a second.
  PlannerClientOptions quick = live.options();
  // The planner's pause of 2500 ms is longer than this limit of one second, so a single wait is
  // enough to fail.
  quick.timeout_seconds = 1;
  live.planner.reply_override = [&](const testing::FakePlannerRequest& request) {
    testing::FakePlannerReply r = live.planner.answer(request);
    r.trickle = std::chrono::milliseconds(2500);
    return std::optional(r);
  };
  EXPECT_THAT([&] { live.client(quick).discover({T1}, "fast"); },
              fails("protected planner is unavailable"));
  // The overall deadline: a byte every 200 ms keeps every read alive, not the exchange.
  PlannerClientOptions bounded = live.options();
  // The read limit stays at five seconds and is never reached with 200 ms between bytes. Only the
  // two-second limit on the whole exchange can end this one.
  bounded.exchange_deadline = std::chrono::seconds(2);
  live.planner.reply_override = [&](const testing::FakePlannerRequest& request) {
    testing::FakePlannerReply r = live.planner.answer(request);
    r.trickle = std::chrono::milliseconds(200);
    return std::optional(r);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { live.client(bounded).discover({T1}, "fast"); },
              fails("protected planner is unavailable"));
  // The bound is well above two seconds to allow for a slow machine, yet shows that the client did
  // not wait for the slow reply to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  // The slow reply must be removed first, or the next exchange would fail for a reason that has
  // nothing to do with proxies.
  live.planner.reply_override = nullptr;
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  // Both variables name a proxy on port 1 that cannot answer, so success shows that the client
  // connected without it.
  EXPECT_NO_THROW(live.client(live.options()).discover({T1}, "fast"));
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
}

TEST(PlannerClientLive, TheDeviceSignerSignsEveryExchange) {
  Live live;
  const auto program = live.dir / "signer";
  {
    // The stream is a temporary and is closed at the end of this statement, so the script is
    // complete on disk before it is made executable and run.
    std::ofstream(program)
        << "#!/bin/sh\nprintf '%s' "
           "'{\"format\":\"vellox-installation-signature\",\"schema\":1,\"signature\":\""
        << std::string(86, 'Q') << "\"}'\n";
  }
  // A newly written file has no execute permission, and the signer has to be started as a program.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const PlannerClient client({.installation_id = INSTALLATION_ID,
                              .installation_id_hash = HASH,
                              .signer = std::make_shared<ExternalInstallationProofSigner>(program)},
                             live.options());
  EXPECT_NO_THROW(client.open_family("balanced"));
  // The value printed by the script must arrive unchanged in the header, which shows that the
  // proof came from the external program.
  EXPECT_EQ(*live.planner.requests().at(0).header("X-Vellox-Proof-Signature"),
            std::string(86, 'Q'));
}

}  // namespace
}  // namespace vellox::planning
