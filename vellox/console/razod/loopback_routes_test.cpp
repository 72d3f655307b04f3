/*
 * Drives the client's agent routes against a fake agent and checks, route by route, the target,
 * headers and body that go out and the reply or refusal that comes back. A test points a
 * LoopbackRazodAgentClient at a FakeAgent, swaps in a new answer when the next call needs one, and
 * reads agent.last() and agent.count() to see what was sent. failure() turns a call into text,
 * "ok" or an error kind with its message, so refusals compare as strings. The registration stays
 * on the client once configured, so calls that must run without one, or with the other product,
 * come before the step that sets it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
using testing::reply;
using testing::SeenRequest;
using testing::TOKEN;

// Gives 64 copies of one character. sha('4') has the form of a lower-case hex SHA-256 digest;
// sha('A') has the right length but the wrong case, which makes it the malformed id in the tests
// below.
std::string sha(char c) { return std::string(64, c); }
// Must stay equal to the id inside download(), because the control calls compare the id of the
// reply with it.
const std::string DOWNLOAD_ID = "0123456789abcdef0123456789abcdef";

// Runs the shared fixture through the product model, so a fixture that the model refuses throws
// here and not in the middle of a client call.
Record registration(const char* product = "ai") {
  return razod_product_registration().validate(testing::registration(product).raw());
}

// Overrides just two fields of a status that is known to pass, so a refusal can only come from the
// pair. True with "unavailable" and false with "ready" each contradict themselves.
Json status_document(bool available, const char* state) {
  Json s = unavailable_status().raw();
  s["available"] = available;
  s["state"] = state;
  return s;
}

// The counters agree with each other: 5 seed bytes plus 10 origin bytes make the 15 downloaded
// bytes, and the 7 discarded bytes stand outside that sum. Keep them consistent when editing.
Json download() {
  Json d = parse_json(
      R"({"format":"vellox-razod-download","version":2,"id":"0123456789abcdef0123456789abcdef",)"
      R"("target":"model","stage":"fetch","logical_bytes":100,"required_transport_bytes":100,)"
      R"("local_reused_bytes":0,"downloaded_bytes":15,"uploaded_bytes":0,)"
      R"("sources":{"peer_bytes":0,"lan_bytes":0,"organization_seed_bytes":5,)"
      R"("managed_seed_bytes":0,"origin_bytes":10,"relay_bytes":0,"discarded_bytes":7},)"
      R"("rates":{"download_bytes_per_second":1,"upload_bytes_per_second":0},)"
      R"("cancel_requested":false,"created_at":"2026-12-19T06:00:00Z","status":"queued",)"
      R"("mode":"auto","source":{"provider":"huggingface","requested_revision":"main",)"
      R"("repository":"org/model"}})");
  return d;
}

TEST(LoopbackDownloads, StatusListAndControlsNeedNoRegistration) {
  FakeAgent agent;
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);

  // The placeholder's status is a valid agent status: what it writes reads back the same.
  agent.answer([](const SeenRequest&) { return json_reply(unavailable_status().raw()); });
  EXPECT_EQ(client.status().raw(), unavailable_status().raw());
  EXPECT_EQ(agent.last().target, "/razod/v2/status");
  EXPECT_FALSE(agent.last().header("X-Vellox-Product"));
  // Two documents contradict themselves and the third changes nothing but the protocol number. The
  // third is built by a lambda called on the spot so that it can sit in the list.
  for (const Json& bad :
       {status_document(true, "unavailable"), status_document(false, "ready"), [] {
          Json s = unavailable_status().raw();
          s["protocol"] = 3;
          return s;
        }()}) {
    // The handler refers to the loop variable, so it may be used only within this iteration. The
    // next answer() replaces it before another request is made.
    agent.answer([&](const SeenRequest&) { return json_reply(bad); });
    EXPECT_EQ(failure([&] { client.status(); }),
              "Protocol: Zirad Arado returned an invalid protocol document");
  }

  // Repeats one download `count` times, so all entries share an id, and a full list of them must
  // still be accepted. The two calls below fix the limit: 1000 entries pass and 1001 are refused.
  const auto list_of = [](std::size_t count) {
    Json l = parse_json(R"({"format":"vellox-razod-download-list","version":2})");
    l["downloads"] = Json(base::JsonArray(count, download()));
    return l;
  };
  agent.answer([&](const SeenRequest&) { return json_reply(list_of(1000)); });
  EXPECT_EQ(client.downloads().list("downloads").size(), 1000u);
  agent.answer([&](const SeenRequest&) { return json_reply(list_of(1001)); });
  EXPECT_EQ(failure([&] { client.downloads(); }),
            "Protocol: Zirad Arado returned an invalid protocol document");

  // This answer stays in place for the three controls and for the pull further down; all of them
  // get a download document back.
  agent.answer([](const SeenRequest&) { return json_reply(download()); });
  // The bad ids are upper case, 31 characters, 33 characters, a good id with a line break after
  // it, and nothing at all. The line break catches a pattern whose end anchor tolerates a final
  // newline.
  for (const std::string& bad : {std::string(32, 'A'), DOWNLOAD_ID.substr(1), DOWNLOAD_ID + "0",
                                 DOWNLOAD_ID + "\n", std::string()}) {
    // Taken before the call, so an unchanged count afterwards proves that the id was refused
    // without sending anything.
    const std::size_t sent = agent.count();
    EXPECT_EQ(failure([&] { client.cancel_download(bad); }),
              "Argument: Razod download id is invalid");
    EXPECT_EQ(agent.count(), sent);
  }
  // Holds the call unrun, so that it happens inside the loop and agent.last() belongs to the
  // control being checked.
  struct Control {
    std::function<Record()> call;
    const char* suffix;
  };
  for (const Control& c : std::vector<Control>{
           {[&] { return client.cancel_download(DOWNLOAD_ID); }, "/cancel"},
           {[&] { return client.resume_download(DOWNLOAD_ID); }, "/resume"},
           {[&] { return client.discard_download(DOWNLOAD_ID); }, "/discard"},
       }) {
    EXPECT_EQ(c.call().text("id"), DOWNLOAD_ID);
    EXPECT_EQ(agent.last().method, "POST");
    EXPECT_EQ(agent.last().target, "/razod/v2/downloads/" + DOWNLOAD_ID + c.suffix);
    // The download id travels in the path alone. The body is empty, and so no Content-Type may be
    // announced.
    EXPECT_EQ(agent.last().body, "");
    EXPECT_FALSE(agent.last().header("Content-Type"));
  }

  // A pull without a selection leaves the key out; the caller's key goes out unchanged.
  const Record pull = razod_pull_command().validate(parse_json(
      R"({"format":"vellox-razod-pull-request","version":2,"mode":"auto","target":"cache",)"
      R"("source":{"provider":"huggingface","repository":"org/model","requested_revision":"main"}})"));
  // Set only now, so that the calls above have all run without a registration. It stays on the
  // client for the rest of the test.
  client.configure_product_registration(registration(), MEMBER);
  client.start_download(pull, "pull-0001");
  const SeenRequest seen = agent.last();
  // The expected bytes come from the validated record, not from the text above, so the check holds
  // whatever the key order of the literal.
  EXPECT_EQ(seen.body, format::canonical_json(pull.to_json()));
  EXPECT_EQ(parse_json(seen.body).at("source").find("selection"), nullptr);
  EXPECT_EQ(seen.header("Idempotency-Key"), "pull-0001");
  EXPECT_EQ(seen.header("X-Vellox-Product"), "ai");
  EXPECT_EQ(seen.header("X-Vellox-Member-Session"), MEMBER);
  EXPECT_EQ(failure([&] { client.start_download(pull, "-bad"); }),
            "Argument: Razod idempotency key contains unsafe characters");

  // This is well-formed JSON with a number where the format name belongs, so the refusal comes
  // from the document check and not from the parser. The request did go out, which the target
  // check below relies on.
  agent.answer([](const SeenRequest&) { return reply(200, "{\"format\":1}"); });
  EXPECT_EQ(failure([&] { client.contribution(); }),
            "Protocol: Zirad Arado returned an invalid protocol document");
  EXPECT_EQ(agent.last().target, "/razod/v2/contribution");
}

// A receipt that the client accepts as it stands. The enrollment id is one of the fields filled
// with sha('4'), so a lookup for sha('4') gets back the id it asked for.
Json enrollment_receipt() {
  Json r = parse_json(
      R"({"adapter_namespace":"ai.personal.compute.capture.v1","consent_generation":3,)"
      R"("cross_user_dispatch_authorized":false,"evidence_kind":null,)"
      R"("evidence_receipt_sha256":null,"format":"vellox-compute-provider-enrollment-receipt-v1",)"
      R"("jobs_promised":false,"monetary_rewards_enabled":false,"previous_receipt_id":null,)"
      R"("product":"ai","registered_unix":100,"updated_unix":100,"version":1,)"
      R"("state":"registered","sequence":0,"opt_in_active":true})");
  for (const char* key :
       {"capability_manifest_sha256", "consent_receipt_sha256", "device_id_sha256", "enrollment_id",
        "installation_id_sha256", "receipt_id"}) {
    r[key] = sha('4');
  }
  return r;
}

TEST(LoopbackProvider, EnrollmentCallsKeepToTheAiProduct) {
  FakeAgent agent([](const SeenRequest&) { return json_reply(enrollment_receipt()); });
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  // The digest fields are filled in below before validation, since the literal alone is not the
  // whole request.
  Json request_document = parse_json(R"({"consent_generation":1,"opt_in":true})");
  for (const char* key : {"capability_manifest_sha256", "consent_receipt_sha256",
                          "device_id_sha256", "idempotency_key_sha256", "installation_id_sha256"}) {
    request_document[key] = sha('1');
  }
  const Record request = compute_provider_enrollment_request().validate(request_document);
  const std::string refused = "Protocol: AI Razod product registration is unavailable";
  client.configure_product_registration(registration("quarn"), MEMBER);
  EXPECT_EQ(failure([&] { client.register_compute_provider(request); }), refused);
  EXPECT_EQ(failure([&] { client.transition_compute_provider(request); }), refused);
  // "x" is no valid enrollment id either, yet the product refusal is what comes back: the
  // registration is looked at before the id.
  EXPECT_EQ(failure([&] { client.compute_provider_status("x"); }), refused);
  EXPECT_EQ(agent.count(), 0u);

  // A second configure call replaces the first, so the same client now gets past the product check
  // and the malformed id is reported.
  client.configure_product_registration(registration("ai"), MEMBER);
  EXPECT_EQ(failure([&] { client.compute_provider_status(sha('A')); }),
            "Argument: compute provider enrollment id is invalid");
  EXPECT_EQ(client.compute_provider_status(sha('4')).text("state"), "registered");
  EXPECT_EQ(agent.last().target, "/razod/v2/compute-provider/enrollments/" + sha('4'));
  // The result needs no check of its own: an exception from this bare call already fails the test.
  client.register_compute_provider(request);
  EXPECT_EQ(agent.last().target, "/razod/v2/compute-provider/enrollments");
  EXPECT_EQ(agent.last().body, format::canonical_json(request.raw()));
  // The request carries idempotency_key_sha256 in its body, and no header is derived from it.
  EXPECT_FALSE(agent.last().header("Idempotency-Key"));
  client.transition_compute_provider(request);
  EXPECT_EQ(agent.last().target, "/razod/v2/compute-provider/enrollments/transitions");

  Json promising = enrollment_receipt();
  // One flag is flipped in a receipt that passed above for the same id, so a promise of jobs is by
  // itself enough for a refusal.
  promising["jobs_promised"] = true;
  agent.answer([&](const SeenRequest&) { return json_reply(promising); });
  EXPECT_EQ(failure([&] { client.compute_provider_status(sha('4')); }),
            "Protocol: Zirad Arado returned an invalid protocol document");
}

// The product goes into the artifact, which is where the client compares it with its registration.
// The explicit null expansion matters too: the test checks that it is sent as null and not
// dropped.
Json preview_request(const char* product = "ai") {
  Json r = parse_json(R"({"now_unix":1800000000,"request_id":"preview-1","expansion":null})");
  r["admission"] = parse_json(R"({"karma_admitted":true,"karma_policy_version":"karma.v1"})");
  r["artifact"] = parse_json(
      R"({"custody_allowed":true,"identity_verified":true,"immutable":true,"kind":"AI_MODEL",)"
      R"("logical_bytes":4096,"modified":false})");
  r["artifact"]["product"] = product;
  r["artifact"]["artifact_id"] = sha('a');
  r["artifact"]["closure_digest"] = sha('c');
  r["source"] = parse_json(
      R"({"authority_verified":true,"class":"HUGGING_FACE_PUBLIC_IMMUTABLE",)"
      R"("coverage_verified":true,"exact_bytes":true,"expires_unix":0,)"
      R"("independent_failure_domains":3,"managed_repair_available":false,"policy_enabled":true,)"
      R"("prior_archive_receipt_verified":false,"requires_revocable_credential":false,)"
      R"("same_owner_verified":false})");
  return r;
}

// The decision that answers `request`, edited, with its own digest.
Json decision_for(const Record& request, const std::function<void(Json&)>& edit = {}) {
  // The expiry lies 1800000600 - 1800000000 = 600 seconds after the request's own now_unix. Both
  // times are fixed, so the fixture does not depend on the clock.
  Json d = parse_json(
      R"({"authorizes_billing_mutation":false,"authorizes_custody_mutation":false,)"
      R"("authorizes_local_removal":false,"class":"FREE_RECOVERABLE","expires_unix":1800000600,)"
      R"("fits_protected_expansion":false,"format":"vellox-smart-offload-preview",)"
      R"("logical_bytes":4096,"policy_version":"smart-offload-local-preview-v1",)"
      R"("protected_bytes":0,"protected_expansion_remaining_bytes":0,)"
      R"("reasons":["FREE_COVERAGE_VERIFIED"],"recovery_semantics":"EXACT_CLOSURE_RESTORE",)"
      R"("request_id":"preview-1","source_class":"HUGGING_FACE_PUBLIC_IMMUTABLE","version":1})");
  d["product"] = request.nested("artifact").text("product");
  // Repeats the artifact id from preview_request(), so the two must be changed together.
  d["artifact_id"] = sha('a');
  // The plan id is the SHA-256 of the request's canonical bytes, so the "ai" and "quarn" requests
  // have different plans.
  d["plan_id"] = format::sha256_bytes(format::canonical_json(request.raw()));
  // The edit must run after the fields are filled and before the digest is taken. An edited
  // decision then carries a matching digest and is refused for what it says, not for a broken
  // digest.
  if (edit) edit(d);
  d["decision_digest"] = smart_offload_decision_digest(d);
  return d;
}

TEST(LoopbackSmartOffload, ADecisionMustAnswerTheQuestionAsked) {
  FakeAgent agent;
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  const Record ai = smart_offload_preview_request().validate(preview_request("ai"));
  const Record quarn = smart_offload_preview_request().validate(preview_request("quarn"));
  // With no registration the failure is a Protocol error; with another product's registration it
  // is an Argument error. Neither request reaches the agent, as the count of zero shows.
  EXPECT_EQ(failure([&] { client.preview_smart_offload(ai); }),
            "Protocol: Razod product registration is unavailable");
  client.configure_product_registration(registration("quarn"), MEMBER);
  EXPECT_EQ(failure([&] { client.preview_smart_offload(ai); }),
            "Argument: Smart Offload request crosses its product namespace");
  EXPECT_EQ(agent.count(), 0u);

  agent.answer([&](const SeenRequest&) { return json_reply(decision_for(quarn)); });
  EXPECT_EQ(client.preview_smart_offload(quarn).text("product"), "quarn");
  const Json sent = parse_json(agent.last().body);
  EXPECT_EQ(sent.at("source").at("class"), Json("HUGGING_FACE_PUBLIC_IMMUTABLE"));
  // A default Json is null, so this requires the key to be present with a null value.
  EXPECT_EQ(sent.at("expansion"), Json());

  client.configure_product_registration(registration("ai"), MEMBER);
  const std::string identity = "Protocol: Smart Offload response identity is invalid";
  // Canonical JSON ends in one newline, and pop_back() removes exactly that byte. The result is a
  // well-formed digest of the wrong bytes, which catches a client that leaves the newline out of
  // the plan.
  const std::string without_newline = [&] {
    std::string bytes = format::canonical_json(ai.raw());
    bytes.pop_back();
    return format::sha256_bytes(bytes);
  }();
  struct Case {
    std::string name;
    Json answer;
    std::string expected;
  };
  // The edited cases change one field each, for example 4097 bytes where the request says 4096,
  // and fail on identity. The last case overwrites the digest after decision_for() has returned,
  // so it fails sooner, as an invalid document.
  for (const Case& c : std::vector<Case>{
           {"the answer", decision_for(ai), "ok"},
           {"another size", decision_for(ai, [](Json& d) { d["logical_bytes"] = 4097; }), identity},
           {"another request", decision_for(ai, [](Json& d) { d["request_id"] = "preview-2"; }),
            identity},
           {"another product", decision_for(ai, [](Json& d) { d["product"] = "quarn"; }), identity},
           {"the plan of the bytes without their newline",
            decision_for(ai, [&](Json& d) { d["plan_id"] = without_newline; }), identity},
           {"a broken digest",
            [&] {
              Json d = decision_for(ai);
              d["decision_digest"] = sha('0');
              return d;
            }(),
            "Protocol: Zirad Arado returned an invalid protocol document"},
       }) {
    SCOPED_TRACE(c.name);
    agent.answer([&](const SeenRequest&) { return json_reply(c.answer); });
    EXPECT_EQ(failure([&] { client.preview_smart_offload(ai); }), c.expected);
  }

  const std::string plan = format::sha256_bytes(format::canonical_json(ai.raw()));
  for (const std::string& bad : {plan.substr(1), sha('A')}) {
    EXPECT_EQ(failure([&] { client.get_smart_offload_preview(bad); }),
              "Argument: Smart Offload plan id is invalid");
  }
  agent.answer([&](const SeenRequest&) { return json_reply(decision_for(ai)); });
  EXPECT_EQ(client.get_smart_offload_preview(plan).text("plan_id"), plan);
  EXPECT_EQ(agent.last().target, "/razod/v2/smart-offload/previews/" + plan);
  // A lookup has no request to compare with, so the plan id asked for is the binding. sha('e') is
  // well formed and is sent, but the answer still names `plan`.
  EXPECT_EQ(failure([&] { client.get_smart_offload_preview(sha('e')); }), identity);
}

// Later replies depend on two of these values: the authorization must name asset sha('2'), and the
// object that comes back must be 4 bytes long.
Json expectation_document() {
  Json e = parse_json(R"({"bytes":4,"minimum_verified_placements":2,"product_namespace":"ai"})");
  e["account_subject"] = sha('1');
  e["asset_id"] = sha('2');
  e["revision_id"] = sha('3');
  e["sha256"] = sha('4');
  return e;
}

TEST(LoopbackK2k, CoverageReceiptsAreBoundToTheirRequest) {
  FakeAgent agent;
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  const Record expectation = k2k_coverage_expectation().validate(expectation_document());
  const Json attestation = parse_json(R"({"payload":{"attestation_id":"x"},"signature":"s"})");
  // The real clock is needed because the client compares the authorization's expiry with the
  // current time.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Leaves open the two fields that bind an authorization, its expiry and its asset, so each can
  // be wrong on its own.
  const auto authorization = [&](std::int64_t expires, const std::string& asset) {
    Json a = parse_json(
        R"({"authorizes_local_removal":true,"coverage_generation":1,)"
        R"("format":"vellox-k2k-coverage-local-authorization","state":"started","version":1})");
    a["expires_unix"] = expires;
    a["asset_id"] = asset;
    a["attestation_id"] = sha('5');
    return a;
  };

  // Without a registration: the authorization and the commit are refused, the abort still goes.
  EXPECT_EQ(failure([&] { client.authorize_k2k_coverage(attestation, expectation); }),
            "Protocol: AI Razod product registration is unavailable");
  // The id is well formed, so the missing registration is the cause. The same message comes back
  // further down for a malformed id with a registration in place.
  EXPECT_EQ(failure([&] { client.commit_k2k_coverage(sha('5')); }),
            "Protocol: AI K2K coverage commitment is invalid");
  EXPECT_EQ(agent.count(), 0u);
  // The receipts differ in their format name and in which flag is true; the attestation id ties
  // one to its request.
  const auto receipt = [](const char* format, const char* flag, const std::string& id) {
    Json r(base::JsonObject{{"format", format}, {"version", 1}, {flag, true}});
    r["attestation_id"] = id;
    return r;
  };
  // The receipt names sha('5') whatever was asked. The abort of sha('6') below is therefore sent,
  // gets a valid receipt for another attestation, and fails on the binding.
  agent.answer([&](const SeenRequest&) {
    return json_reply(
        receipt("vellox-k2k-coverage-local-authorization-abort-receipt", "aborted", sha('5')));
  });
  client.abort_k2k_coverage(sha('5'));
  EXPECT_EQ(agent.last().target, "/razod/v2/k2k/coverage/authorizations/abort");
  EXPECT_FALSE(agent.last().header("X-Vellox-Product"));
  EXPECT_EQ(parse_json(agent.last().body),
            parse_json(R"({"format":"vellox-k2k-coverage-local-authorization-abort","version":1,)"
                       R"("attestation_id":")" +
                       sha('5') + "\"}"));
  EXPECT_EQ(failure([&] { client.abort_k2k_coverage(sha('6')); }),
            "Protocol: K2K coverage abort binding is invalid");

  // There is still no registration at this point, yet both calls complain about the id itself.
  for (const std::string& bad : {sha('A'), sha('5').substr(1)}) {
    EXPECT_EQ(failure([&] { client.abort_k2k_coverage(bad); }),
              "Argument: AI K2K coverage abort is invalid");
    EXPECT_EQ(failure([&] { client.commit_k2k_rematerialization(bad); }),
              "Argument: AI K2K rematerialization commitment is invalid");
  }

  client.configure_product_registration(registration("ai"), MEMBER);
  EXPECT_EQ(failure([&] { client.commit_k2k_coverage(sha('A')); }),
            "Protocol: AI K2K coverage commitment is invalid");
  const std::string binding = "Protocol: K2K coverage authorization binding is invalid";
  // Against asset sha('2'), an expiry 600 seconds ahead passes. An expiry of `now` has been
  // reached by the time the client looks, and sha('9') is another asset, so both fail on the
  // binding.
  for (const auto& [answer, expected] : std::vector<std::pair<Json, std::string>>{
           {authorization(now + 600, sha('2')), "ok"},
           {authorization(now, sha('2')), binding},
           {authorization(now + 600, sha('9')), binding},
       }) {
    agent.answer([&](const SeenRequest&) { return json_reply(answer); });
    EXPECT_EQ(failure([&] { client.authorize_k2k_coverage(attestation, expectation); }), expected);
  }
  // Reads the request of the last loop round. The attestation and the expectation go out whole,
  // side by side under one format name.
  const Json sent = parse_json(agent.last().body);
  EXPECT_EQ(agent.last().target, "/razod/v2/k2k/coverage/authorizations");
  EXPECT_EQ(sent.at("format"), Json("vellox-k2k-coverage-local-authorization-request"));
  EXPECT_EQ(sent.at("attestation"), attestation);
  EXPECT_EQ(sent.at("expectation"), expectation_document());

  agent.answer([&](const SeenRequest&) {
    return json_reply(
        receipt("vellox-k2k-coverage-local-authorization-commit-receipt", "committed", sha('5')));
  });
  EXPECT_EQ(client.commit_k2k_coverage(sha('5')).text("attestation_id"), sha('5'));
  EXPECT_EQ(failure([&] { client.commit_k2k_coverage(sha('6')); }),
            "Protocol: K2K coverage commitment binding is invalid");

  agent.answer([&](const SeenRequest&) {
    return json_reply(
        receipt("vellox-k2k-coverage-rematerialization-commit-receipt", "committed", sha('5')));
  });
  client.commit_k2k_rematerialization(sha('5'));
  EXPECT_EQ(agent.last().target, "/razod/v2/k2k/coverage/rematerializations/commit");
  EXPECT_EQ(failure([&] { client.commit_k2k_rematerialization(sha('6')); }),
            "Protocol: K2K rematerialization binding is invalid");

  // The rematerialization asks for exactly the expectation's size.
  agent.answer([](const SeenRequest&) {
    // "data" is 4 bytes long, as the expectation says. The reply has its own media type and comes
    // back as raw bytes, not as parsed JSON.
    return reply(200, "data", {}, "application/vnd.vellox.k2k-object");
  });
  EXPECT_EQ(client.rematerialize_k2k_coverage(attestation, expectation),
            base::Bytes({'d', 'a', 't', 'a'}));
  EXPECT_EQ(parse_json(agent.last().body).at("format"),
            Json("vellox-k2k-coverage-rematerialization-request"));
}

}  // namespace
}  // namespace vellox::console::razod
