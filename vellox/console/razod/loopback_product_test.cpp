/*
 * Drives a LoopbackRazodAgentClient against a FakeAgent and checks what the client sends and which
 * state it keeps afterwards. A test configures the product registration first, since the member
 * session comes with it, and may then add an authorization and a contribution reader, which a new
 * registration drops again. Small builders make requests and receipts that agree on the product
 * "ai" by default, so a test can change one value and see the reply refused. The agent's request
 * log gives the order, headers and bodies of what was sent, and errors are compared as text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_fake_agent.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using testing::failure;
using testing::FakeAgent;
using testing::json_reply;
using testing::MEMBER;
using testing::RawReply;
using testing::reply;
using testing::SeenRequest;
using testing::TOKEN;

// Two different session values, so a check of `member_session()` tells which receipt the client
// took over. RENEWED stands in receipts it accepts for a registration or renewal, CLAIMED in
// refused ones and in the answer to the content claim.
const std::string RENEWED(64, 'c');
const std::string CLAIMED(64, 'd');

// Passes the shared fixture through the registration schema, so the tests hold a validated record
// whose `raw()` can be compared with the body that was sent.
Record registration(const char* product = "ai") {
  return razod_product_registration().validate(testing::registration(product).raw());
}

// The one product entry must agree with the registration: product "ai" with build 7 is
// acknowledged, while build 8 or product "quarn" is refused. The reserve is enabled but empty,
// hence the zero counters; of its 104857600 bytes (100 MiB), 100663296 (96 MiB) are payload
// capacity.
Json network(const char* product = "ai", std::int64_t build = 7) {
  Json entry = parse_json(R"({"app_version":"1.2.3","platform":"linux-x64"})");
  entry["product"] = product;
  entry["app_build"] = build;
  Json n = parse_json(
      R"({"format":"vellox-razod-network-status","version":1,"reserve":{"format":)"
      R"("vellox-network-reserve-status","version":1,"enabled":true,"maximum_bytes":104857600,)"
      R"("payload_capacity_bytes":100663296,"object_count":0,"used_bytes":0,"counters":)"
      R"({"placements_accepted":0,"placements_rejected":0,"bytes_admitted":0,"bytes_evicted":0,)"
      R"("bytes_served":0}}})");
  n["products"] = Json(base::JsonArray{entry});
  return n;
}

// The receipt's own product and the one inside `net` are set separately, so a test can upset
// either alone. `session_receipt(CLAIMED, network(), "quarn")` keeps an "ai" network under a
// "quarn" receipt and fails with the namespace error, not with the missing acknowledgement.
Json session_receipt(const std::string& session, Json net = network(), const char* product = "ai") {
  Json s = parse_json(R"({"expires_unix":1800000000,"format":"vellox-razod-member-session",)"
                      R"("version":1})");
  s["product"] = product;
  s["member_session"] = session;
  s["network"] = std::move(net);
  return s;
}

// `version` has to match the authorization that was sent: a receipt for 2 acknowledges a version 2
// document, but the same receipt after a version 3 document is refused.
Json authorization_receipt(std::int64_t version, const char* product = "ai") {
  Json r = parse_json(
      R"({"accepted":true,"format":"vellox-common-compute-product-authorization-receipt"})");
  r["product"] = product;
  r["version"] = version;
  return r;
}

// Sets neither a version nor a contribution choice. A contribution reader, when one is configured,
// decides both at the time the document is sent.
Record authorization(const char* product = "ai") {
  Json a = parse_json(R"({"broker_executable":"/opt/vellox/bin/broker",)"
                      R"("installation_id":"123e4567-e89b-42d3-a456-426614174000"})");
  a["product"] = product;
  return common_compute_product_authorization().validate(a);
}

// An availability the client accepts. Paired with `contribution_enabled` it raises the
// authorization to version 3, whereas a bare `{"mode":"never"}` leaves it at 2 with contribution
// off.
const Json ALWAYS = parse_json(R"({"mode":"always","idle_after_seconds":0,"weekly_windows":[]})");

// Answers by request target; a target with no answer gets 404.
struct Routes {
  // Looked up on each request, not when the handler is made, so a test may change an answer
  // between two calls. Keys match whole targets: "/razod/v2/products" does not answer for
  // "/razod/v2/products/renew".
  std::map<std::string, RawReply> answers;
  // The handler keeps a pointer to this object, so the Routes must outlive the agent using it. The
  // tests declare `routes` before `agent`, which destroys the agent first.
  FakeAgent::Handler handler() {
    return [this](const SeenRequest& r) {
      const auto found = answers.find(r.target);
      return found == answers.end() ? reply(404, "{}") : found->second;
    };
  }
};

// Walks one client through three ways to renew: registration alone, registration with an
// authorization, and the content claim after a rejected session. The steps depend on their order,
// because session and configuration carry over from one to the next.
TEST(LoopbackProductLease, RegistersRenewsAndFallsBackToTheContentClaim) {
  Routes routes;
  FakeAgent agent(routes.handler());
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  // Without a registration there is nothing to send, so the error comes before any request.
  EXPECT_EQ(failure([&] { client.renew_product_lease(); }),
            "Protocol: Razod product registration is unavailable");
  EXPECT_EQ(agent.count(), 0u);

  // A plain registration: the registration document itself, the new member session kept.
  const Json binding = parse_json(R"({"binding":"opaque"})");
  // MEMBER is the starting session and goes into the header of the first renewal. `binding` is
  // held back for the later claim and does not appear in the plain registration body.
  client.configure_product_registration(registration(), MEMBER, binding);
  routes.answers["/razod/v2/products"] = json_reply(session_receipt(RENEWED));
  // A renewal returns the `network` part of the receipt, not the whole receipt. The header still
  // shows MEMBER while the client already reports RENEWED, because the session changes only once
  // the reply has been accepted.
  EXPECT_EQ(client.renew_product_lease().raw(), network());
  EXPECT_EQ(agent.last().body, format::canonical_json(registration().raw()));
  EXPECT_EQ(agent.last().header("X-Vellox-Member-Session"), MEMBER);
  EXPECT_EQ(client.member_session(), RENEWED);

  // Acknowledgements that do not fit leave the member session as it was.
  for (const auto& [answer, expected] : std::vector<std::pair<Json, std::string>>{
           {session_receipt(CLAIMED, network("ai", 8)),
            "Protocol: Razod product registration was not acknowledged"},
           {session_receipt(CLAIMED, network("quarn")),
            "Protocol: Razod product registration was not acknowledged"},
           {session_receipt(CLAIMED, network(), "quarn"),
            "Protocol: Razod member session namespace is invalid"},
           {Json::object(), "Protocol: Zirad Arado returned an invalid protocol document"},
       }) {
    // The receipts that carry a session offer CLAIMED, so the check below would show it if the
    // client took the session over before judging the rest of the receipt.
    routes.answers["/razod/v2/products"] = json_reply(answer);
    EXPECT_EQ(failure([&] { client.renew_product_lease(); }), expected);
    EXPECT_EQ(client.member_session(), RENEWED);
  }

  // With an authorization the renewal carries it; a success needs no separate authorization.
  routes.answers["/razod/v2/products/renew"] = json_reply(session_receipt(RENEWED));
  client.configure_common_compute_authorization(authorization());
  // The log still holds the requests of the earlier steps, so the test counts from here. An
  // increase of exactly one shows that no separate authorization request followed.
  const std::size_t before = agent.count();
  client.renew_product_lease();
  ASSERT_EQ(agent.count(), before + 1);
  Json renewal = parse_json(agent.last().body);
  EXPECT_EQ(agent.last().target, "/razod/v2/products/renew");
  EXPECT_EQ(renewal.at("format"), Json("vellox-razod-product-renewal"));
  EXPECT_EQ(renewal.at("registration"), registration().raw());
  // With no reader configured, the authorization goes out just as it was configured.
  EXPECT_EQ(renewal.at("authorization"), authorization().to_json());

  // The member session rejected: the AI content claim, sent without the member session, then the
  // authorization on its own under the claimed session.
  routes.answers["/razod/v2/products/renew"] = reply(403, "{}");
  routes.answers["/razod/v2/content-bindings"] = json_reply(session_receipt(CLAIMED));
  routes.answers["/razod/v2/compute/product-authorizations"] = json_reply(authorization_receipt(2));
  const std::size_t start = agent.count();
  client.renew_product_lease();
  std::vector<SeenRequest> seen = agent.requests();
  // Drops the requests of the earlier steps, so that index 0 is the renewal answered 403, index 1
  // the claim and index 2 the authorization.
  seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(start));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/razod/v2/content-bindings");
  EXPECT_FALSE(seen[1].header("X-Vellox-Member-Session"));
  EXPECT_EQ(seen[1].header("X-Vellox-Product"), "ai");
  const Json claim = parse_json(seen[1].body);
  EXPECT_EQ(claim.at("format"), Json("vellox-ai-content-claim"));
  EXPECT_EQ(claim.at("binding"), binding);
  EXPECT_EQ(seen[2].target, "/razod/v2/compute/product-authorizations");
  // The client has to store the claimed session before it sends this third request; with RENEWED
  // the authorization would go out under the session just rejected.
  EXPECT_EQ(seen[2].header("X-Vellox-Member-Session"), CLAIMED);
  EXPECT_EQ(client.member_session(), CLAIMED);

  // Without a content binding the rejection reaches the caller.
  client.configure_product_registration(registration(), MEMBER);
  routes.answers["/razod/v2/products"] = reply(403, "{}");
  EXPECT_EQ(failure([&] { client.renew_product_lease(); }),
            "Authorization: Zirad Arado rejected the member session");
}

// After a 503 the client cannot tell whether the version 3 authorization inside the renewal took
// effect. It therefore follows up with a version 2 document that turns contribution off.
TEST(LoopbackProductLease, AFailedCombinedRenewalWithdrawsContribution) {
  Routes routes;
  FakeAgent agent(routes.handler());
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  client.configure_product_registration(registration(), MEMBER);
  client.configure_common_compute_authorization(authorization());
  client.configure_common_compute_contribution_reader([] {
    return Json(base::JsonObject{{"contribution_enabled", true}, {"availability", ALWAYS}});
  });
  routes.answers["/razod/v2/products/renew"] = reply(503, "{}");
  // The withdrawal is refused as well, which shows that it is tried once and not repeated: two
  // requests in all.
  routes.answers["/razod/v2/compute/product-authorizations"] = reply(500, "{}");
  EXPECT_EQ(failure([&] { client.renew_product_lease(); }),
            "Unavailable: Zirad Arado is unavailable");
  const std::vector<SeenRequest> seen = agent.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(parse_json(seen[0].body).at("authorization").at("version"), Json(3));
  // The expected withdrawal is the configured authorization with version 2 and contribution off.
  // Whole documents are compared, so an `availability` left over from version 3 would fail here.
  Json withdrawn = authorization().to_json();
  withdrawn["version"] = 2;
  withdrawn["contribution_enabled"] = false;
  EXPECT_EQ(parse_json(seen[1].body), withdrawn);
  EXPECT_EQ(client.member_session(), MEMBER);
}

// The client forgets nothing until the release is acknowledged. Then registration, session and
// authorization go together, and calls that need them fail without a request.
TEST(LoopbackProductLease, ReleaseEmptiesTheProductState) {
  Routes routes;
  FakeAgent agent(routes.handler());
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  EXPECT_EQ(failure([&] { client.release_product_lease(); }),
            "Protocol: Razod product registration is unavailable");
  client.configure_product_registration(registration(), MEMBER);
  client.configure_common_compute_authorization(authorization());
  // The network is the "ai" one in each receipt made here, so only the product name or the
  // `released` flag decides the outcome.
  const auto release_receipt = [](const char* product, bool released) {
    Json r = parse_json(R"({"format":"vellox-razod-product-release-receipt","version":1})");
    r["product"] = product;
    r["released"] = released;
    r["network"] = network();
    return r;
  };
  // One receipt names another product, the other says that nothing was released. Neither may clear
  // the registration, since the same client has to be able to try the release again, as it does
  // after this loop.
  for (const Json& answer : {release_receipt("quarn", true), release_receipt("ai", false)}) {
    routes.answers["/razod/v2/products/release"] = json_reply(answer);
    EXPECT_THAT(failure([&] { client.release_product_lease(); }),
                ::testing::StartsWith("Protocol: "));
    EXPECT_TRUE(client.product_registration());
  }
  routes.answers["/razod/v2/products/release"] = json_reply(release_receipt("ai", true));
  EXPECT_EQ(client.release_product_lease().raw(), network());
  // The literal spells out the canonical form: members in name order, no spaces, and a newline at
  // the end.
  EXPECT_EQ(agent.last().body,
            "{\"format\":\"vellox-razod-product-release\",\"product\":\"ai\",\"version\":1}\n");
  EXPECT_FALSE(client.product_registration());
  EXPECT_FALSE(client.member_session());
  EXPECT_FALSE(client.common_compute_authorization());

  // The three calls below each miss a different piece of state: the registration, the
  // authorization and the member session. The unchanged count shows that they stop before sending.
  const std::size_t sent = agent.count();
  EXPECT_EQ(failure([&] { client.renew_product_lease(); }),
            "Protocol: Razod product registration is unavailable");
  EXPECT_EQ(failure([&] { client.authorize_common_compute(); }),
            "Protocol: Common Compute product authorization is unavailable");
  EXPECT_EQ(failure([&] { client.resource_preferences(); }),
            "Authorization: Common member session is unavailable");
  EXPECT_EQ(agent.count(), sent);
}

// The shape of the reader's value picks the version. A plain `true` gives version 2 with
// contribution on. A snapshot of exactly `contribution_enabled` and an accepted `availability`
// gives version 3 with the snapshot's own choice. The other values tried here, and an exception,
// end as version 2 with contribution off.
TEST(LoopbackCommonCompute, TheReaderDecidesTheVersionAndContribution) {
  struct Case {
    std::string name;
    std::function<Json()> reader;
    std::int64_t version;
    bool contribution;
  };
  // The returned reader holds its own copy of `members`, because it runs after the argument is
  // gone.
  const auto snapshot = [](Json members) { return [members] { return members; }; };
  // Only a real boolean counts, so 1 and "yes" do not turn contribution on. A snapshot with a
  // member too many, one missing or one refused is dropped whole: its `contribution_enabled` of
  // true is not used on its own.
  for (const Case& c : std::vector<Case>{
           {"true", [] { return Json(true); }, 2, true},
           {"false", [] { return Json(false); }, 2, false},
           {"one", [] { return Json(1); }, 2, false},
           {"yes", [] { return Json("yes"); }, 2, false},
           {"null", [] { return Json(); }, 2, false},
           {"a throwing reader", []() -> Json { throw std::runtime_error("preferences lost"); }, 2,
            false},
           {"a snapshot",
            snapshot(
                Json(base::JsonObject{{"contribution_enabled", true}, {"availability", ALWAYS}})),
            3, true},
           {"a snapshot with contribution off",
            snapshot(
                Json(base::JsonObject{{"contribution_enabled", false}, {"availability", ALWAYS}})),
            3, false},
           {"a third member",
            snapshot(Json(base::JsonObject{
                {"contribution_enabled", true}, {"availability", ALWAYS}, {"x", 1}})),
            2, false},
           {"no availability", snapshot(Json(base::JsonObject{{"contribution_enabled", true}})), 2,
            false},
           {"a refused availability",
            snapshot(Json(base::JsonObject{{"contribution_enabled", true},
                                           {"availability", parse_json(R"({"mode":"never"})")}})),
            2, false},
       }) {
    SCOPED_TRACE(c.name);
    // No agent is started, since the document comes from the configuration and the reader alone.
    // The registration has to be configured first, because it clears an authorization or reader
    // set before it.
    LoopbackRazodAgentClient client("http://127.0.0.1:9", TOKEN);
    client.configure_product_registration(registration(), MEMBER);
    client.configure_common_compute_authorization(authorization());
    client.configure_common_compute_contribution_reader(c.reader);
    const Json document = client.current_compute_authorization();
    EXPECT_EQ(document.at("version"), Json(c.version));
    EXPECT_EQ(document.at("contribution_enabled"), Json(c.contribution));
    // Ties the member to the version in both directions: it must be there in version 3 and absent
    // in version 2.
    EXPECT_EQ(document.find("availability") != nullptr, c.version == 3);
    EXPECT_EQ(document.at("broker_executable"), Json("/opt/vellox/bin/broker"));
  }

  // Native requester mode never asks the reader.
  LoopbackRazodAgentClient native("http://127.0.0.1:9", TOKEN, {.native_requester_only = true});
  native.configure_product_registration(registration(), MEMBER);
  native.configure_common_compute_authorization(authorization());
  // The reader would answer true, so a contribution of false can only come from the mode, and
  // `asked` shows whether the reader ran at all.
  bool asked = false;
  native.configure_common_compute_contribution_reader([&] {
    asked = true;
    return Json(true);
  });
  EXPECT_EQ(native.current_compute_authorization().at("contribution_enabled"), Json(false));
  EXPECT_FALSE(asked);

  // Configuration keeps to the registered product.
  EXPECT_EQ(failure([&] { native.configure_common_compute_authorization(authorization("quarn")); }),
            "Argument: Common Compute authorization namespace is invalid");
  // `nullptr` turns into an empty `std::function`, which is refused when it is configured and not
  // at the first renewal.
  EXPECT_EQ(failure([&] { native.configure_common_compute_contribution_reader(nullptr); }),
            "Argument: Common Compute contribution reader must be callable");
  // A new registration drops the authorization and the reader.
  native.configure_product_registration(registration(), MEMBER);
  EXPECT_FALSE(native.common_compute_authorization());
}

// Takes one client through a version 2 success, a version 2 failure and a version 3 failure. Only
// the last is followed by a withdrawal, so the request count runs 1, 2, 4.
TEST(LoopbackCommonCompute, AnUnacknowledgedVersionThreeIsWithdrawnOnce) {
  Routes routes;
  FakeAgent agent(routes.handler());
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  client.configure_product_registration(registration(), MEMBER);
  client.configure_common_compute_authorization(authorization());
  const std::string path = "/razod/v2/compute/product-authorizations";

  routes.answers[path] = json_reply(authorization_receipt(2));
  EXPECT_EQ(client.authorize_common_compute().integer("version"), 2);
  EXPECT_EQ(agent.count(), 1u);

  // A version 2 failure is not followed by anything.
  routes.answers[path] = json_reply(authorization_receipt(2, "quarn"));
  EXPECT_EQ(failure([&] { client.authorize_common_compute(); }),
            "Protocol: Common Compute product authorization was not acknowledged");
  EXPECT_EQ(agent.count(), 2u);

  client.configure_common_compute_contribution_reader([] {
    return Json(base::JsonObject{{"contribution_enabled", true}, {"availability", ALWAYS}});
  });
  // The version 3 document meets a receipt for version 2 and so counts as unacknowledged. The same
  // answer then fits the withdrawal, yet the caller still gets the first error.
  routes.answers[path] = json_reply(authorization_receipt(2));
  EXPECT_EQ(failure([&] { client.authorize_common_compute(); }),
            "Protocol: Common Compute product authorization was not acknowledged");
  const std::vector<SeenRequest> seen = agent.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(parse_json(seen[2].body).at("version"), Json(3));
  const Json withdrawal = parse_json(seen[3].body);
  EXPECT_EQ(withdrawal.at("version"), Json(2));
  EXPECT_EQ(withdrawal.at("contribution_enabled"), Json(false));
  EXPECT_EQ(withdrawal.find("availability"), nullptr);
}

// An update names the generation it was based on, here 5. The reply must carry the requested
// limits at that generation or the one after it.
TEST(LoopbackResourcePreferences, ReadAndUpdateByGeneration) {
  // The fixed limits equal those of the update, so a reply can differ from it only in its
  // generation or thread count.
  const auto preferences = [](std::int64_t generation, std::int64_t threads) {
    Json p = parse_json(R"({"format":"vellox-common-resource-preferences","version":1})");
    p["generation"] = generation;
    p["limits"] = parse_json(R"({"gpu_enabled":true,"maximum_ram_bytes":null})");
    p["limits"]["maximum_cpu_threads"] = threads;
    return p;
  };
  Json update_document =
      parse_json(R"({"format":"vellox-common-resource-preferences-update","version":1,)"
                 R"("expected_generation":5,"limits":{"gpu_enabled":true,)"
                 R"("maximum_cpu_threads":4,"maximum_ram_bytes":null}})");
  const Record update = common_resource_preferences_update().validate(update_document);
  FakeAgent agent;
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  EXPECT_EQ(failure([&] { client.update_resource_preferences(update); }),
            "Authorization: Common member session is unavailable");
  client.configure_product_registration(registration(), MEMBER);

  struct Case {
    std::string name;
    RawReply answer;
    std::string expected;
  };
  // With 5 expected, generations 5 and 6 pass and 7 is refused. Limits are compared too: 5 threads
  // where 4 were asked for is refused even at generation 6. The preferences accepted at generation
  // 6 are refused when `base::write_json` writes them, so the bytes matter as well as the content.
  for (const Case& c : std::vector<Case>{
           {"the expected generation", json_reply(preferences(5, 4)), "ok"},
           {"the next generation", json_reply(preferences(6, 4)), "ok"},
           {"two generations on", json_reply(preferences(7, 4)),
            "Protocol: Common resource preference update was not acknowledged"},
           {"other limits", json_reply(preferences(6, 5)),
            "Protocol: Common resource preference update was not acknowledged"},
           {"a stale generation", reply(409, "{}"),
            "Conflict: common_resource_preferences_generation_conflict"},
           {"not canonical", reply(200, base::write_json(preferences(6, 4))),
            "Protocol: Common response is noncanonical"},
       }) {
    SCOPED_TRACE(c.name);
    // The handler refers to the current case, so it is replaced in each pass, and again after the
    // loop before another request is sent.
    agent.answer([&](const SeenRequest&) { return c.answer; });
    EXPECT_EQ(failure([&] { client.update_resource_preferences(update); }), c.expected);
  }
  EXPECT_EQ(agent.last().body, format::canonical_json(update_document));
  // An update that was never validated is refused before it is sent.
  const std::size_t sent = agent.count();
  // `Record(broken)` is given no schema, which is how the negative generation gets as far as the
  // client's own check.
  Json broken = update_document;
  broken["expected_generation"] = -1;
  EXPECT_EQ(failure([&] { client.update_resource_preferences(Record(broken)); }), "Validation");
  EXPECT_EQ(agent.count(), sent);

  // Generation 3 is lower than those acknowledged above and is still accepted: a read is not
  // measured against earlier replies.
  agent.answer([&](const SeenRequest&) { return json_reply(preferences(3, 1)); });
  EXPECT_EQ(client.resource_preferences().integer("generation"), 3);
  EXPECT_EQ(agent.last().method, "GET");
  EXPECT_EQ(agent.last().target, "/razod/v2/resources/preferences");
}

}  // namespace
}  // namespace vellox::console::razod
