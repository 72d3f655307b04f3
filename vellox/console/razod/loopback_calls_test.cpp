#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "vellox/testing/compute_fixtures.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/testing/razod_fake_agent.hpp"
#include "vellox/inference/authority.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/testing/authority_documents.hpp"
#include "vellox/network/mutual_compute.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using testing::failure;
using testing::FakeAgent;
using testing::json_reply;
using testing::MEMBER;
using testing::RawReply;
using testing::registration;
using testing::reply;
using testing::SeenRequest;
using testing::TOKEN;

constexpr const char* JOB = "123e4567-e89b-42d3-a456-426614174000";
const std::string A(64, 'a');

Record profile_query(const char* platform = "linux-x86_64") {
  return Record(parse_json(std::string(R"({"job_id":")") + JOB +
                           R"(","workload_kind":"inference.text","target_platform":")" + platform +
                           "\"}"));
}

// A profile the agent may answer with, bound to its own model profile document.
Json profile(const char* platform = "linux-x86_64") {
  const std::string document = format::canonical_json(parse_json(
      R"({"product_namespace":"ai","workload_kind":"inference.text","runner_id":"inference.text.v1",)"
      R"("runner_protocol":"vellox-common-compute-runner-framed-v1"})"));
  Json out =
      parse_json(R"({"format":"vellox-common-compute-requester-execution-profile",)"
                 R"("version":2,"product_namespace":"ai","workload_kind":"inference.text"})");
  out["job_id"] = JOB;
  out["platform"] = platform;
  out["target_pack_manifest_sha256"] = std::string(64, 'b');
  out["runner"] =
      parse_json(R"({"id":"inference.text.v1","revision_sha256":")" + std::string(64, 'c') + "\"}");
  out["model_profile_document"] = document;
  out["model_profile_sha256"] = format::sha256_bytes(document);
  return out;
}

TEST(LoopbackRequester, AsksForAProfileAndHoldsItToTheQuery) {
  FakeAgent agent;
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);

  // Without an AI member session nothing is sent.
  const std::string no_session = "Authorization: AI Common member session is unavailable";
  EXPECT_EQ(failure([&] { client.compute_requester_profile(profile_query()); }), no_session);
  client.configure_product_registration(registration("quarn"), MEMBER);
  EXPECT_EQ(failure([&] { client.compute_requester_profile(profile_query()); }), no_session);
  EXPECT_EQ(agent.count(), 0u);
  // A query that breaks its model is refused as such, before the session is looked at.
  EXPECT_EQ(failure([&] { client.compute_requester_profile(Record(Json::object())); }),
            "Validation");

  client.configure_product_registration(registration("ai"), MEMBER);
  struct Case {
    std::string name;
    RawReply answer;
    std::string expected;
  };
  Json wrong_kind = profile();
  wrong_kind["version"] = 1;
  for (const Case& c : std::vector<Case>{
           {"the profile of the query", json_reply(profile()), "ok"},
           {"another platform", json_reply(profile("macos-aarch64")),
            "Protocol: Common requester profile differs from its query"},
           {"a profile that breaks its model", json_reply(wrong_kind),
            "Protocol: Common requester profile is invalid"},
           {"not canonical", reply(200, base::write_json(profile())),
            "Protocol: Common response is noncanonical"},
           {"answered 204", reply(204, ""), "Protocol: Common requester response is unavailable"},
           {"the member session refused", reply(403, "{}"),
            "Authorization: Zirad Arado rejected the member session"},
       }) {
    SCOPED_TRACE(c.name);
    agent.answer([&](const SeenRequest&) { return c.answer; });
    EXPECT_EQ(failure([&] { client.compute_requester_profile(profile_query()); }), c.expected);
  }
  const SeenRequest seen = agent.last();
  EXPECT_EQ(seen.target, "/razod/v2/compute/requester");
  EXPECT_EQ(seen.header("X-Vellox-Member-Session"), MEMBER);
  EXPECT_EQ(seen.body,
            format::canonical_json(parse_json(
                std::string(R"({"format":"vellox-common-compute-requester-request","version":1,)") +
                R"("command":{"operation":"inference_execution_profile","job_id":")" + JOB +
                R"(","workload_kind":"inference.text","target_platform":"linux-x86_64"}})")));
}

Json substitution_receipt() {
  Json out =
      parse_json(R"({"completed_units":2,"deferred_units_if_released_now":3,)"
                 R"("format":"vellox-compute-substitution-session-receipt-v1","gate_units":5,)"
                 R"("normalized_units":"vx-normalized-compute-v1","release_allowed":false,)"
                 R"("required_units":9,"reserved_units":5,"state":"returning_compute",)"
                 R"("unified_eta_seconds":60,"version":1})");
  out["session_id"] = A;
  return out;
}

TEST(LoopbackComputeSubstitution, NeedsAnAiMemberSessionAndAWellFormedId) {
  FakeAgent agent([](const SeenRequest&) { return json_reply(substitution_receipt()); });
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  const std::string no_registration = "Protocol: AI Razod product registration is unavailable";
  // The registration is checked first, even for a malformed id.
  EXPECT_EQ(failure([&] { client.compute_substitution_status(""); }), no_registration);
  client.configure_product_registration(registration("quarn"), MEMBER);
  EXPECT_EQ(failure([&] { client.start_authorized_compute_session(Record(Json::object())); }),
            no_registration);
  EXPECT_EQ(failure([&] { client.compute_substitution_status(A); }), no_registration);
  EXPECT_EQ(agent.count(), 0u);

  client.configure_product_registration(registration("ai"), MEMBER);
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'), A + "\n"}) {
    EXPECT_EQ(failure([&] { client.compute_substitution_status(bad); }),
              "Argument: compute substitution session id is invalid");
  }
  EXPECT_EQ(agent.count(), 0u);

  EXPECT_EQ(client.compute_substitution_status(A).text("state"), "returning_compute");
  EXPECT_EQ(agent.last().method, "GET");
  EXPECT_EQ(agent.last().target, "/razod/v2/community-compute/sessions/" + A);

  // The request goes out whole, a member without a value as null, and no idempotency key.
  const Record request(parse_json(R"({"binding":{"x":1},"cost_manifest":null})"));
  client.start_authorized_compute_session(request);
  EXPECT_EQ(agent.last().target, "/razod/v2/community-compute/sessions");
  EXPECT_EQ(agent.last().body, "{\"binding\":{\"x\":1},\"cost_manifest\":null}\n");
  EXPECT_FALSE(agent.last().header("Idempotency-Key"));

  Json off_by_one = substitution_receipt();
  off_by_one["completed_units"] = 20;  // more completed than required
  agent.answer([&](const SeenRequest&) { return json_reply(off_by_one); });
  EXPECT_EQ(failure([&] { client.compute_substitution_status(A); }),
            "Protocol: Zirad Arado returned an invalid protocol document");
}

// A session request the archive adapter accepts.

Json session_request() { return vellox::testing::compute_session_request(); }

TEST(LoopbackComputeSubstitution, CarriesTheAdaptersSessionDocuments) {
  FakeAgent agent([](const SeenRequest&) { return json_reply(substitution_receipt()); });
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  client.configure_product_registration(registration("ai"), MEMBER);
  mutual_compute::ComputeAgentOf<RazodAgentClient> bridge(client);
  const mutual_compute::AiArchiveComputeAdapter archive(bridge);
  EXPECT_EQ(archive.start(session_request()).text("session_id"), A);
  EXPECT_EQ(
      agent.last().body,
      format::canonical_json(
          mutual_compute::validate_authorized_compute_session_request(session_request()).raw()));
  EXPECT_EQ(archive.status(A).text("state"), "returning_compute");

  // Without an agent the unavailability reaches the adapter's caller unchanged.
  UnavailableRazodAgentClient absent;
  mutual_compute::ComputeAgentOf<RazodAgentClient> absent_bridge(absent);
  const mutual_compute::AiArchiveComputeAdapter offline(absent_bridge);
  EXPECT_EQ(failure([&] { offline.start(session_request()); }),
            "Unavailable: Zirad Arado is unavailable");
}

TEST(LoopbackK2kObject, ReadsExactlyTheExpectedBytesOfTheObjectType) {
  const std::string object(100, 'o');
  const std::string type = "application/vnd.vellox.k2k-object";
  const std::string size = "Protocol: K2K rematerialization size is invalid";
  const std::string media = "Protocol: K2K rematerialization media type is invalid";
  const auto chunked = [&](const std::string& body) {
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
    return RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n" + size_line + body +
                             "\r\n0\r\n\r\n"};
  };
  struct Case {
    std::string name;
    RawReply answer;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"the object", reply(200, object, {}, type), "ok"},
           {"chunked, exact size", chunked(object), "ok"},
           {"chunked, one byte more", chunked(object + "o"), size},
           {"one byte short", reply(200, object.substr(1), {}, type), size},
           {"a padded length",
            {.bytes = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                      "\r\nContent-Length: 0100\r\n\r\n" + object},
            size},
           {"a media type parameter", reply(200, object, {}, type + "; charset=binary"), media},
           {"JSON instead", reply(200, object), media},
           {"204", reply(204, "", {}, type), size},
           {"401", reply(401, "{}"), "Agent: Zirad Arado returned HTTP 401"},
           {"403", reply(403, "{}"), "Authorization: K2K rematerialization was rejected"},
           {"503 with a large body", reply(503, std::string(3 << 20, 'e')),
            "Unavailable: K2K rematerialization is unavailable"},
           {"closed without an answer", {.bytes = ""}, "Unavailable: Zirad Arado is unavailable"},
           {"not HTTP",
            {.bytes = "nonsense\r\n\r\n"},
            "Protocol: Zirad Arado returned an invalid HTTP response"},
       }) {
    SCOPED_TRACE(c.name);
    FakeAgent agent([&](const SeenRequest&) { return c.answer; });
    LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
    client.configure_product_registration(registration("ai"), MEMBER);
    EXPECT_EQ(failure([&] {
                EXPECT_EQ(client.request_k2k_object(parse_json(R"({"b":1,"a":2})"), 100),
                          base::Bytes(object.begin(), object.end()));
              }),
              c.expected);
    const SeenRequest seen = agent.last();
    EXPECT_EQ(seen.target, "/razod/v2/k2k/coverage/rematerializations");
    EXPECT_EQ(seen.body, "{\"a\":2,\"b\":1}\n");
    EXPECT_THAT(seen.header_names(),
                ::testing::ElementsAre("Host", "Accept", "Content-Type", "X-Vellox-Member-Session",
                                       "X-Vellox-Product", "X-Vellox-Razod-Session",
                                       "Accept-Encoding", "Content-Length"));
    EXPECT_EQ(seen.header("Accept"), type);
    EXPECT_EQ(seen.header("X-Vellox-Product"), "ai");
  }

  FakeAgent agent;
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  EXPECT_EQ(failure([&] { client.request_k2k_object(Json::object(), 1); }),
            "Protocol: AI Razod product registration is unavailable");
  client.configure_product_registration(registration("ai"), MEMBER);
  for (const std::int64_t bad :
       {std::int64_t{0}, std::int64_t{-1}, static_cast<std::int64_t>(MAX_K2K_OBJECT_BYTES) + 1}) {
    EXPECT_EQ(failure([&] { client.request_k2k_object(Json::object(), bad); }),
              "Argument: K2K object size is invalid");
  }
  EXPECT_EQ(agent.count(), 0u);
}

// A reply carrying an authority document: the digest header (when given), the version header
// (when given) and any further header lines.
RawReply authority_reply(const std::string& body, std::optional<std::string> digest,
                         std::optional<std::string> version = std::nullopt, int status = 200,
                         std::string content_type = "application/json") {
  std::vector<std::string> extra;
  if (digest) extra.push_back("X-Vellox-Inference-Authority-Sha256: " + *digest);
  if (version) extra.push_back("X-Vellox-Inference-Request-Version: " + *version);
  return reply(status, body, extra, content_type);
}

TEST(LoopbackClientAuthority, LoadsTheAgentsAuthorityWithItsRequestVersion) {
  const std::string document = format::canonical_json(inference::testing::authority_document(2));
  const std::string digest = format::sha256_bytes(document);
  std::string mismatched = document;
  mismatched[mismatched.size() - 3] = mismatched[mismatched.size() - 3] == '1' ? '2' : '1';
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string at_bound(inference::authority::MAX_DOCUMENT_BYTES, ' ');
  const std::string over_bound(inference::authority::MAX_DOCUMENT_BYTES + 1, ' ');
  const std::string invalid = "Protocol: inference authority response is invalid";
  const std::string bad_version = "Protocol: inference request version is invalid";
  const std::string noncanonical = "Protocol: Common response is noncanonical";
  struct Case {
    const char* name;
    RawReply answer;
    std::string expected;
    std::optional<std::int64_t> version = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"no version header", authority_reply(document, digest), "ok"},
      {"version 1", authority_reply(document, digest, "1"), "ok", 1},
      {"version 2", authority_reply(document, digest, "2"), "ok", 2},
      {"version 3", authority_reply(document, digest, "3"), bad_version},
      {"version 01", authority_reply(document, digest, "01"), bad_version},
      {"an empty version", authority_reply(document, digest, ""), bad_version},
      {"no digest header", authority_reply(document, std::nullopt), invalid},
      {"an upper-case digest", authority_reply(document, upper), invalid},
      {"a digest of other bytes", authority_reply(mismatched, digest), invalid},
      {"the digest header twice",
       reply(200, document,
             {"X-Vellox-Inference-Authority-Sha256: " + digest,
              "X-Vellox-Inference-Authority-Sha256: " + digest}),
       invalid},
      {"a document that does not type",
       [&] {
         Json broken = inference::testing::authority_document(2);
         broken["codec_profiles"] = Json::object();
         const std::string body = format::canonical_json(broken);
         return authority_reply(body, format::sha256_bytes(body));
       }(),
       invalid},
      // A reply of exactly the bound is read, and then refused only as a document.
      {"a reply of 4194304 bytes", authority_reply(at_bound, format::sha256_bytes(at_bound)),
       invalid},
      {"a reply of 4194305 bytes", authority_reply(over_bound, format::sha256_bytes(over_bound)),
       "Protocol: Zirad Arado response exceeds its limit"},
      {"a 202 with a valid document", authority_reply(document, digest, "1", 202),
       "Protocol: inference authority response is unavailable"},
      {"a 403", authority_reply(document, digest, std::nullopt, 403),
       "Authorization: Zirad Arado rejected the member session"},
      {"a 503", authority_reply(document, digest, std::nullopt, 503),
       "Unavailable: Zirad Arado is unavailable"},
      {"a charset on the content type",
       authority_reply(document, digest, "1", 200, "application/json; charset=utf-8"),
       noncanonical},
      // The document and the version are judged before the reply's head.
      {"an invalid document with a noncanonical head",
       authority_reply(mismatched, digest, "1", 200, "text/json"), invalid},
      {"an invalid version with a noncanonical head",
       authority_reply(document, digest, "9", 200, "text/json"), bad_version},
  };
  FakeAgent agent;
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  client.configure_product_registration(registration("ai"), MEMBER);
  for (const Case& c : cases) {
    agent.answer([&](const SeenRequest&) { return c.answer; });
    std::optional<std::int64_t> version;
    EXPECT_EQ(failure([&] {
                version = std::any_cast<inference::authority::InferenceAuthorityV1>(
                              client.inference_authority())
                              .request_version();
              }),
              c.expected)
        << c.name;
    EXPECT_EQ(version, c.version) << c.name;
  }
  const SeenRequest seen = agent.last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/razod/v2/inference/authority");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.header("X-Vellox-Product"), "ai");
  EXPECT_EQ(seen.header("X-Vellox-Member-Session"), MEMBER);
  EXPECT_EQ(seen.header("X-Vellox-Razod-Session"), TOKEN);

  agent.answer([&](const SeenRequest&) { return authority_reply(document, digest, "2"); });
  const auto authority =
      std::any_cast<inference::authority::InferenceAuthorityV1>(client.inference_authority());
  EXPECT_EQ(authority.sha256(), digest);
  EXPECT_EQ(authority.document(), document);
  EXPECT_EQ(authority.codec_programs().size(), 1u);

  // The loader's refusal stays attached as the cause.
  agent.answer([&](const SeenRequest&) { return authority_reply(mismatched, digest); });
  try {
    client.inference_authority();
    ADD_FAILURE() << "a mismatched document was accepted";
  } catch (const RazodAgentProtocolError& e) {
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const inference::contracts::InferenceContractError& cause) {
      EXPECT_STREQ(cause.what(), "invalid typed inference authority");
    }
  }
}

TEST(LoopbackClientAuthority, SendsNothingWithoutAnAiMemberSession) {
  FakeAgent agent([](const SeenRequest&) { return json_reply(Json::object()); });
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  const std::string unavailable = "Authorization: AI member session is unavailable";
  EXPECT_EQ(failure([&] { client.inference_authority(); }), unavailable);
  client.configure_product_registration(registration("quarn"), MEMBER);
  EXPECT_EQ(failure([&] { client.inference_authority(); }), unavailable);
  // The authority kind has a typed reply, so the JSON exchange refuses it before sending.
  client.configure_product_registration(registration("ai"), MEMBER);
  for (const char* method : {"GET", "POST"}) {
    EXPECT_EQ(failure([&] {
                client.request(method, INFERENCE_AUTHORITY_PATH,
                               {.inference_authority_response = true});
              }),
              "Argument: invalid inference authority request");
  }
  EXPECT_EQ(failure([&] {
              client.request(
                  "GET", INFERENCE_AUTHORITY_PATH,
                  {.inference_authority_response = true, .requester_profile_response = true});
            }),
            "Argument: invalid requester profile request");
  EXPECT_EQ(agent.count(), 0u);
}

}  // namespace
}  // namespace vellox::console::razod
