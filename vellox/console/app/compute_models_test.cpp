/*
 * Table-driven checks of the compute request models, followed by end-to-end checks of the
 * community compute routes. Each model case parses a known good JSON body, applies one edit to it,
 * and compares the text from `outcome` with "ok" or with a field path and error type. The route
 * tests use real adapters and agents over a fake client that records its calls and can be told to
 * throw, so a request runs from the HTTP app down to that client without a network. Answers are
 * compared as status plus exact body, which makes key order and spacing part of what is checked.
 */
#include "vellox/console/app/compute_models.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_test_support.hpp"
#include "vellox/network/mutual_compute.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::parse_json;
using razod::testing::outcome;

// The "-" stands where the other expectations carry a field path, because this refusal comes from
// the rule over the window list and not from a single field. The message is spelled out here, so a
// change to the INVALID_WEEKLY_WINDOWS text makes these cases fail.
constexpr const char* WINDOWS = "-: Common Compute weekly windows are invalid";

using Edit = std::function<void(Json&)>;
// Parses the text anew on each call, so an edit made for one case cannot leak into the next. The
// edit must hold a callable, since invoking an empty std::function throws; that is why the
// unchanged cases pass a lambda that does nothing.
Json edited(const char* text, const Edit& edit) {
  Json document = parse_json(text);
  edit(document);
  return document;
}
// `value` is JSON text, so a string needs its own quotes: R"("quarn")" sets a string, while "60"
// sets a number. A key that is absent is added, which is how the extra-key cases work. Only the
// pointers are captured and the parsing happens when the edit runs, so the text behind `c_str()`
// must still be alive and unchanged by then.
Edit set(const char* key, const char* value) {
  return [key, value](Json& d) { d[key] = parse_json(value); };
}

// Covers two layers of refusal. Field errors name a path, such as "weekly_windows.0.weekday:
// <int_type>" for a weekday given as text; a list whose values have the right types but break the
// window rule gives WINDOWS. A missing or extra key inside a window belongs to the second group,
// unlike an extra key at the top level.
TEST(ContributionUpdateRequest, StrictFieldsThenTheWindowRule) {
  // Holds just the three keys that must be present. The other three are left out, so the minimal
  // case also proves that they are optional.
  constexpr const char* base = R"({"product":"ai","action":"opt-in","availability":"always"})";
  const auto one = [](const char* window) { return std::string("[") + window + "]"; };
  // Must outlive the case loop, because the "29 windows" edit keeps a pointer into this string.
  std::string many = "[";
  // Builds windows of one minute each on the same weekday: 0 to 1, 1 to 2, and so on up to 28 to
  // 29. Neighbours touch but do not overlap, which the "touching" case shows to be accepted, so
  // the number of windows is the only thing wrong with the list.
  for (int i = 0; i < 29; ++i) {
    many += std::string(i ? "," : "") + R"({"weekday":1,"start_minute":)" + std::to_string(i) +
            R"(,"end_minute":)" + std::to_string(i + 1) + "}";
  }
  many += "]";
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // Minute 1440 is the largest end accepted, as the "end 1441" case shows by being refused. Two
  // cases read this string while the loop runs, one through a pointer and one through a reference,
  // so it has to stay in scope until the loop ends.
  const std::string whole_day = one(R"({"weekday":1,"start_minute":0,"end_minute":1440})");
  // Bounds are tested from both sides: an idle threshold of 60 or 3600 passes, while 59 and 3601
  // are refused. The values 60.0 and true are refused as <int_type>, so neither a float with a
  // whole value nor a boolean counts as an integer. For the windows, null and an empty list both
  // pass.
  for (const Case& c : std::vector<Case>{
           {"minimal", [](Json&) {}, "ok"},
           {"other product", set("product", R"("quarn")"), "product: <enum>"},
           {"unknown action", set("action", R"("delete")"), "action: <enum>"},
           {"availability as list", set("availability", R"(["always"])"), "availability: <enum>"},
           {"extra key", set("note", "1"), "note: <extra_forbidden>"},
           {"threshold 60", set("idle_after_seconds", "60"), "ok"},
           {"threshold 3600", set("idle_after_seconds", "3600"), "ok"},
           {"threshold 59", set("idle_after_seconds", "59"),
            "idle_after_seconds: <greater_than_equal>"},
           {"threshold 3601", set("idle_after_seconds", "3601"),
            "idle_after_seconds: <less_than_equal>"},
           {"threshold as text", set("idle_after_seconds", R"("60")"),
            "idle_after_seconds: <int_type>"},
           {"threshold 60.0", set("idle_after_seconds", "60.0"), "idle_after_seconds: <int_type>"},
           {"threshold true", set("idle_after_seconds", "true"), "idle_after_seconds: <int_type>"},
           {"generation 0", set("expected_generation", "0"), "ok"},
           {"largest generation", set("expected_generation", "9007199254740991"), "ok"},
           {"generation -1", set("expected_generation", "-1"),
            "expected_generation: <greater_than_equal>"},
           {"generation past the limit", set("expected_generation", "9007199254740992"),
            "expected_generation: <less_than_equal>"},
           {"windows null", set("weekly_windows", "null"), "ok"},
           {"windows empty", set("weekly_windows", "[]"), "ok"},
           {"29 windows", set("weekly_windows", many.c_str()), "weekly_windows: <too_long>"},
           {"whole day", set("weekly_windows", whole_day.c_str()), "ok"},
           {"weekday 0",
            set("weekly_windows", R"([{"weekday":0,"start_minute":0,"end_minute":60}])"), WINDOWS},
           {"weekday 8",
            set("weekly_windows", R"([{"weekday":8,"start_minute":0,"end_minute":60}])"), WINDOWS},
           {"empty window",
            set("weekly_windows", R"([{"weekday":1,"start_minute":60,"end_minute":60}])"), WINDOWS},
           {"end 1441",
            set("weekly_windows", R"([{"weekday":1,"start_minute":0,"end_minute":1441}])"),
            WINDOWS},
           {"key missing", set("weekly_windows", R"([{"weekday":1,"start_minute":0}])"), WINDOWS},
           {"extra key in a window",
            set("weekly_windows", R"([{"weekday":1,"start_minute":0,"end_minute":60,"x":1}])"),
            WINDOWS},
           {"overlap",
            set("weekly_windows", R"([{"weekday":1,"start_minute":0,"end_minute":61},)"
                                  R"({"weekday":1,"start_minute":60,"end_minute":90}])"),
            WINDOWS},
           {"touching",
            set("weekly_windows", R"([{"weekday":1,"start_minute":0,"end_minute":60},)"
                                  R"({"weekday":1,"start_minute":60,"end_minute":90}])"),
            "ok"},
           {"later day first",
            set("weekly_windows", R"([{"weekday":2,"start_minute":0,"end_minute":60},)"
                                  R"({"weekday":1,"start_minute":0,"end_minute":60}])"),
            WINDOWS},
           // Strict integers are the field's rule, not the window rule.
           {"value as text",
            set("weekly_windows", R"([{"weekday":"1","start_minute":0,"end_minute":60}])"),
            "weekly_windows.0.weekday: <int_type>"},
           {"value true",
            set("weekly_windows", R"([{"weekday":1,"start_minute":true,"end_minute":60}])"),
            "weekly_windows.0.start_minute: <int_type>"},
           {"window not an object", set("weekly_windows", "[[1,0,60]]"),
            "weekly_windows.0: <dict_type>"},
           // Which availability the windows go with is the store's to judge.
           {"windows with idle-only",
            [&](Json& d) {
              // Two keys change here, which `set` cannot do in one edit, hence the lambda.
              d["availability"] = "idle-only";
              d["weekly_windows"] = parse_json(whole_day);
            },
            "ok"},
       }) {
    // Every case fails at the same source line, so the trace is what tells a reader which one it
    // was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(common_compute_contribution_update_request(), edited(base, c.edit)),
              c.expected);
  }
  const base::model::Record r =
      common_compute_contribution_update_request().validate(parse_json(base));
  // Pins the written form of a minimal body: optional fields that were not sent appear as explicit
  // nulls after the three that were. Code that reads the record therefore sees null and not an
  // absent key.
  EXPECT_EQ(base::write_json(r.raw()),
            R"({"product":"ai","action":"opt-in","availability":"always",)"
            R"("expected_generation":null,"idle_after_seconds":null,"weekly_windows":null})");
}

// Leaves out `prior_archive_receipt_verified` and `same_owner_verified` on purpose, so that the
// test below can see their defaults. Several numbers sit right on their bounds: `logical_bytes` is
// 1 where 0 is refused, `expires_unix` is 0 where -1 is refused, and `independent_failure_domains`
// is 1000000 where 1000001 is refused.
constexpr const char* DRY_RUN =
    R"({"artifact":{"artifact_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("closure_digest":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("custody_allowed":true,"identity_verified":true,"immutable":true,"kind":"AI_MODEL",)"
    R"("logical_bytes":1,"modified":false},)"
    R"("source":{"authority_verified":true,"class":"K2K_COVERAGE","coverage_verified":true,)"
    R"("exact_bytes":true,"expires_unix":0,"independent_failure_domains":1000000,)"
    R"("managed_repair_available":false,"policy_enabled":true,)"
    R"("requires_revocable_credential":false}})";

// Does for one of the two nested objects what `set` does at the top level, with the same rule that
// `value` is JSON text. The captured pointers must stay valid until the edit runs; the callers
// here pass literals.
Edit in(const char* part, const char* key, const char* value) {
  return [=](Json& d) { d.at(part)[key] = parse_json(value); };
}

// Errors inside a nested model carry the outer key as a prefix, as in "source.class: <enum>", so
// these cases check the nesting of the dry-run request as well as the artifact and source models.
TEST(SmartOffloadPreviewRequest, ArtifactAndSourceFacts) {
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"as built", [](Json&) {}, "ok"},
           {"claims false",
            [](Json& d) {
              // Sending false outright is as good as leaving the claim out. The next two cases
              // send true and get <literal_error>, an error about the permitted value and not
              // about the type.
              d.at("source")["prior_archive_receipt_verified"] = false;
              d.at("source")["same_owner_verified"] = false;
            },
            "ok"},
           {"prior receipt claimed", in("source", "prior_archive_receipt_verified", "true"),
            "source.prior_archive_receipt_verified: <literal_error>"},
           {"same owner claimed", in("source", "same_owner_verified", "true"),
            "source.same_owner_verified: <literal_error>"},
           {"class_ instead of class",
            [](Json& d) {
              // The key on the wire is "class", and "class_" is no alias for it. Swapping the two
              // therefore yields two errors at once, one for the missing key and one for the
              // undeclared key, joined by "; ".
              d.at("source").as_object().erase("class");
              d.at("source")["class_"] = "NONE";
            },
            "source.class: <missing>; source.class_: <extra_forbidden>"},
           {"unknown class", in("source", "class", R"("PEER")"), "source.class: <enum>"},
           {"failure domains past the bound",
            in("source", "independent_failure_domains", "1000001"),
            "source.independent_failure_domains: <less_than_equal>"},
           {"negative expiry", in("source", "expires_unix", "-1"),
            "source.expires_unix: <greater_than_equal>"},
           {"kind outside the list", in("artifact", "kind", R"("GAME_MOD")"),
            "artifact.kind: <enum>"},
           {"logical bytes 0", in("artifact", "logical_bytes", "0"),
            "artifact.logical_bytes: <greater_than>"},
           {"digest upper-case",
            in("artifact", "artifact_id",
               R"("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")"),
            "artifact.artifact_id: <string_pattern_mismatch>"},
           {"extra key in artifact", in("artifact", "name", R"("x")"),
            "artifact.name: <extra_forbidden>"},
           {"extra key at top", set("now", "1"), "now: <extra_forbidden>"},
           {"source missing", [](Json& d) { d.as_object().erase("source"); }, "source: <missing>"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(ai_smart_offload_dry_run_request(), edited(DRY_RUN, c.edit)), c.expected);
  }
  // The source is written back under "class", the two claims filled in as false.
  const base::model::Record r = ai_smart_offload_dry_run_request().validate(parse_json(DRY_RUN));
  const Json& source = r.get("source");
  EXPECT_EQ(source.at("class"), Json("K2K_COVERAGE"));
  // DRY_RUN does not contain this key, so the false seen here can only come from the model's
  // default.
  EXPECT_EQ(source.at("prior_archive_receipt_verified"), Json(false));
  EXPECT_EQ(source.at("same_owner_verified"), Json(false));
}

TEST(K2kCoverageAuthorizationRequest, PlacementsDefaultToTwo) {
  // A well-formed digest: 64 lower-case hexadecimal characters. It serves for all three identifier
  // fields, so the body shows nothing about how they relate to each other.
  const std::string d(64, 'd');
  // `minimum_verified_placements` is left out so that the last check sees the default. `bytes` is
  // 1, the smallest value accepted, since 0 is refused.
  const std::string body = R"({"asset_id":")" + d + R"(","revision_id":")" + d + R"(","sha256":")" +
                           d + R"(","bytes":1})";
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // The accepted placements run from 2 to 8: 1 and 9 are refused and 8 passes. The default of 2 is
  // thus also the lowest value a caller may send.
  for (const Case& c : std::vector<Case>{
           {"default placements", [](Json&) {}, "ok"},
           {"eight placements", set("minimum_verified_placements", "8"), "ok"},
           {"one placement", set("minimum_verified_placements", "1"),
            "minimum_verified_placements: <greater_than_equal>"},
           {"nine placements", set("minimum_verified_placements", "9"),
            "minimum_verified_placements: <less_than_equal>"},
           {"bytes 0", set("bytes", "0"), "bytes: <greater_than>"},
           {"bytes past the limit", set("bytes", "9007199254740992"), "bytes: <less_than_equal>"},
           {"short digest", set("sha256", R"("abc")"), "sha256: <string_pattern_mismatch>"},
           {"extra key", set("owner", R"("x")"), "owner: <extra_forbidden>"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(ai_k2k_coverage_authorization_request(), edited(body.c_str(), c.edit)),
              c.expected);
  }
  // Reads the value through the typed accessor of the validated record, which shows that a default
  // is filled in as a usable integer and not merely tolerated as absent.
  EXPECT_EQ(ai_k2k_coverage_authorization_request()
                .validate(parse_json(body))
                .integer("minimum_verified_placements"),
            2);
}

// ---- Community compute routes -------------------------------------------------------------------

// A session request for `ns` (the digests are arbitrary but well formed).
std::string session_request(const std::string& ns) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), sig(86, 's');
  // The kernel has to follow the profile. Any namespace other than the archive one gets the model
  // kernel, so a third profile would need its own branch here.
  const std::string kernel =
      ns == "ai.archive.compute.v1" ? "ai.archive.materialize" : "ai.model.derive";
  // The binding, the cost manifest and the demand shard repeat the same facts: `ns` appears in all
  // three, and the artifact digest, the receipt id and the 10 artifact bytes appear in both
  // binding and manifest. Each is fed from one variable or kept equal by hand, so the parts agree
  // with one another. When changing one copy, change the others too, or a test may be refused for
  // a reason it did not mean to check.
  return R"({"binding":{"artifact_bytes":10,"artifact_sha256":")" + a +
         R"(","conservative_units_per_second":1,"product_family":"ai","profile_namespace":")" + ns +
         R"(","resolution_idempotency_sha256":")" + b + R"(","source_receipt_id":")" + c +
         R"(","transfer_bytes_per_second":1,"verify_p95_seconds":1},)"
         R"("cost_manifest":{"format":"vellox-compute-cost-manifest-v1","key_id":"k",)"
         R"("payload":{"artifact_bytes":10,"artifact_sha256":")" +
         a + R"(","manifest_id":")" + b +
         R"(","measured_compute_millis":1,"normalization_revision":"vx-normalized-compute-v1",)"
         R"("normalized_units":1,"product_family":"ai","profile_namespace":")" +
         ns + R"(","source_receipt_id":")" + c + R"(","verified_unix":1},"signature_base64url":")" +
         sig +
         R"(","version":1},"demand_shards":[{"format":"vellox-compute-demand-shard-v1",)"
         R"("key_id":"k","payload":{"demand_id":")" +
         a + R"(","expires_unix":1,"input_root_sha256":")" + b + R"(","kernel_id":")" + kernel +
         R"(","kernel_revision":"v1","normalized_units":1,"output_contract_sha256":")" + c +
         R"(","product_family":"ai","profile_namespace":")" + ns +
         R"(","requester_subject_sha256":")" + a + R"("},"signature_base64url":")" + sig +
         R"(","version":1}]})";
}

// Used both as the fake client's reply and as the expected response body. It is compared as text
// after a parse and a rewrite, so it must stay compact and keep its keys in this order. The
// session id of 64 "e" characters is the one the lookup test puts in its path.
const std::string RECEIPT =
    R"({"completed_units":0,"deferred_units_if_released_now":0,)"
    R"("format":"vellox-compute-substitution-session-receipt-v1","gate_units":1,)"
    R"("normalized_units":"vx-normalized-compute-v1","release_allowed":false,"required_units":1,)"
    R"("reserved_units":1,"session_id":")" +
    std::string(64, 'e') + R"(","state":"ready","unified_eta_seconds":0,"version":1})";

// Takes the client's place as the template argument of ComputeAgentOf, and so offers the two calls
// the agent needs from it: starting a session and asking for its status.
class FakeClient {
 public:
  std::string name;
  // One entry per call in order of arrival, such as "model start" or "model status " followed by
  // the id. Tests compare the whole list, so an unexpected extra call fails them too.
  std::vector<std::string> calls;
  // Empty by default, which means that calls succeed. When set, it runs inside both calls and is
  // expected to throw; if it returned normally, the receipt would be returned as usual.
  std::function<void()> fail;

  base::model::Record start_authorized_compute_session(const base::model::Record&) {
    calls.push_back(name + " start");
    // Recorded before the failure hook runs, so a call that throws still shows up in the list.
    if (fail) fail();
    // The receipt goes through the production validator, so a change to the status format that no
    // longer accepts RECEIPT shows up here.
    return mutual_compute::validate_compute_substitution_status(parse_json(RECEIPT));
  }
  base::model::Record compute_substitution_status(const std::string& session_id) {
    // Keeps the id exactly as received, so a test can prove that the path segment reached the
    // client unchanged. The fake does not check its form.
    calls.push_back(name + " status " + session_id);
    if (fail) fail();
    return mutual_compute::validate_compute_substitution_status(parse_json(RECEIPT));
  }
};

class CommunityComputeRoutesTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs. The client names can be set this late
  // because they are read only when a call is recorded.
  CommunityComputeRoutesTest() {
    archive_client.name = "archive";
    model_client.name = "model";
    RouteSet routes;
    add_community_compute_routes(archive, model, routes);
    // Routes are fetched by handler name, so renaming a handler breaks the fixture even if its
    // path stays the same.
    for (const char* name : {"community_compute_policy", "start_archive_compute_session",
                             "start_model_compute_session", "community_compute_session"}) {
      app.router().add(routes.at(name));
    }
    // Catches a fifth route that the name list above would silently leave untested.
    EXPECT_EQ(routes.size(), 4u);
  }

  // Hands the request straight to the app with no socket involved. Target and path get the same
  // string, which holds as long as no test sends a query string.
  base::http::Response send(const char* method, const std::string& path, std::string body = {}) {
    base::http::Request request;
    request.method = method;
    request.target = path;
    request.path = path;
    // The emptiness check has to come before the body is moved into the request, since a
    // moved-from string has no dependable content.
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    return app.handle(request);
  }
  // Joins status and body into one string, such as "201 {...}", so that a single comparison covers
  // both and a failure prints both.
  static std::string answer(const base::http::Response& r) {
    return std::to_string(r.status) + " " + r.body;
  }

  // Declaration order matters: members are built from top to bottom, and each agent needs its
  // client, each adapter its agent. The app comes last so that it is destroyed first, because the
  // routes it serves must not outlive the adapters.
  FakeClient archive_client, model_client;
  mutual_compute::ComputeAgentOf<FakeClient> archive_agent{archive_client};
  mutual_compute::ComputeAgentOf<FakeClient> model_agent{model_client};
  const mutual_compute::AiArchiveComputeAdapter archive{archive_agent};
  const mutual_compute::AiModelComputeAdapter model{model_agent};
  base::http::App app;
};

TEST_F(CommunityComputeRoutesTest, ServeThePolicyStartAndFollowSessions) {
  const std::string policy = answer(send("GET", "/api/v1/community-compute/policy"));
  EXPECT_EQ(policy, "200 " + base::write_json(mutual_compute::mutual_compute_policy()));
  // A second request must give the same bytes, so serving the policy may not alter it.
  EXPECT_EQ(answer(send("GET", "/api/v1/community-compute/policy")), policy);

  EXPECT_EQ(answer(send("POST", "/api/v1/community-compute/archive/sessions",
                        session_request("ai.archive.compute.v1"))),
            "201 " + RECEIPT);
  EXPECT_EQ(answer(send("POST", "/api/v1/community-compute/model/sessions",
                        session_request("ai.model.derivation.v1"))),
            "201 " + RECEIPT);
  // Whichever adapter started it, a session is looked up through the model adapter.
  EXPECT_EQ(answer(send("GET", "/api/v1/community-compute/sessions/" + std::string(64, 'e'))),
            "200 " + RECEIPT);
  // The archive client saw just its own start. The lookup after it shows up in the model client's
  // list, which proves where it went.
  EXPECT_EQ(archive_client.calls, std::vector<std::string>{"archive start"});
  EXPECT_EQ(model_client.calls,
            (std::vector<std::string>{"model start", "model status " + std::string(64, 'e')}));

  // A request of the other profile, or a broken one, never reaches the agent.
  for (const std::string& body :
       {session_request("ai.model.derivation.v1"), std::string(R"({"binding":{}})")}) {
    // The first body is well formed but names the model profile, and the second has an empty
    // binding. Both get the same 422, so a caller cannot tell from the answer which of the two
    // went wrong.
    EXPECT_EQ(answer(send("POST", "/api/v1/community-compute/archive/sessions", body)),
              R"(422 {"detail":"invalid_authorized_compute_session"})");
  }
  // The single entry is the successful start from earlier in this test, so neither refused body
  // added a call.
  EXPECT_EQ(archive_client.calls.size(), 1u);
}

// The same failure can map to different answers depending on the route. A rejected member session
// gives 409 `community_compute_rejected` on start but 404 `compute_session_not_found` on lookup,
// while the unavailable and protocol errors answer alike on both.
TEST_F(CommunityComputeRoutesTest, AgentFailuresMapToTheirAnswers) {
  using razod::RazodAgentAuthorizationError;
  using razod::RazodAgentError;
  using razod::RazodAgentProtocolError;
  using razod::RazodAgentUnavailableError;
  struct Case {
    const char* name;
    std::function<void()> fail;
    // Null where the failure cannot arise from a start, which carries no session id; the loop then
    // skips the POST.
    const char* start;
    const char* status;
  };
  for (const Case& c : std::vector<Case>{
           {"unavailable", [] { throw RazodAgentUnavailableError("Zirad Arado is unavailable"); },
            R"(503 {"detail":"community_compute_unavailable"})",
            R"(503 {"detail":"community_compute_unavailable"})"},
           {"protocol",
            [] {
              throw RazodAgentProtocolError("Zirad Arado returned an invalid protocol document");
            },
            R"(502 {"detail":"community_compute_protocol_error"})",
            R"(502 {"detail":"community_compute_protocol_error"})"},
           {"authorization",
            [] { throw RazodAgentAuthorizationError("Zirad Arado rejected the member session"); },
            R"(409 {"detail":"community_compute_rejected"})",
            R"(404 {"detail":"compute_session_not_found"})"},
           {"other status", [] { throw RazodAgentError("Zirad Arado returned HTTP 410"); },
            R"(409 {"detail":"community_compute_rejected"})",
            R"(404 {"detail":"compute_session_not_found"})"},
           {"malformed session id",
            [] { throw std::invalid_argument("compute substitution session id is invalid"); },
            nullptr, R"(422 {"detail":"invalid_compute_session_id"})"},
       }) {
    SCOPED_TRACE(c.name);
    // Replaces the hook of the previous case. Only the model client is made to fail, as both
    // requests in this loop go through the model adapter.
    model_client.fail = c.fail;
    if (c.start != nullptr) {
      EXPECT_EQ(answer(send("POST", "/api/v1/community-compute/model/sessions",
                            session_request("ai.model.derivation.v1"))),
                c.start);
    }
    // The id "x" is no valid session id, but the fake accepts anything, so the answer depends on
    // the hook alone.
    EXPECT_EQ(answer(send("GET", "/api/v1/community-compute/sessions/x")), c.status);
  }
  // Errors of other kinds are not answered by these routes.
  model_client.fail = [] { throw std::runtime_error("disk on fire"); };
  // The exception leaves `handle` uncaught, so whoever calls the app has to deal with it. A
  // catch-all added to the routes would make this check fail.
  EXPECT_THROW(send("GET", "/api/v1/community-compute/sessions/x"), std::runtime_error);
}

}  // namespace
}  // namespace vellox::console::app
