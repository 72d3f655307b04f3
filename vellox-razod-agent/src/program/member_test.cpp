/*
 * Runs both member exchanges against a real loopback HTTP server whose handler records the request
 * or plays a scripted reply. The tests pin the exact bytes sent, the message for each refused
 * reply, the size bounds on both sides of their limits, and the split between giving up, retrying
 * and returning to the election. Each test starts its own server and passes that server's port in
 * through a rendezvous. The timing test depends on real clocks, so its limits are wide.
 */
#include "vellox-razod-agent/src/program/member.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/testing/loopback_http.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"

namespace vellox_razod_agent {
namespace {

namespace nr = network_runtime;
using base::testing::HttpReply;
using base::testing::HttpRequestSeen;
using base::testing::LoopbackHttpServer;

// Token and session differ in content, so a mix-up of the two would show in the comparisons.
const std::string TOKEN(64, 'c');
// 64 characters ending in a letter, which lets a case below change nothing but that letter's case.
const std::string SESSION = std::string(63, '1') + "f";

// The exchange uses only the port; the owner's pid is filler here.
shared_runtime_owner::SharedRuntimeRendezvous rendezvous_on(std::uint16_t port) {
  shared_runtime_owner::SharedRuntimeRendezvous rendezvous;
  rendezvous.port = port;
  rendezvous.owner_pid = 4242;
  return rendezvous;
}

nr::NetworkProductRegistration registration(nr::NetworkProductNamespace product) {
  return nr::NetworkProductRegistration::primary(product, "1.2.3", 9, "macos-arm64");
}

// The smallest reply that passes both checks, the product's acknowledgement and the session.
// Changing one argument makes exactly one of them fail.
std::string receipt(std::string_view product, std::string_view session) {
  return R"({"member_session":")" + std::string(session) +
         R"(","network":{"products":[{"product":")" + std::string(product) + R"("}]}})";
}

// The message the member reports, or "" when it got a session.
template <class F>
std::string failure_of(F&& exchange) {
  try {
    exchange();
    return "";
  } catch (const MemberError& error) {
    // OwnerUnreachable derives from MemberError and lands here too, so a test that must tell them
    // apart has to catch it itself.
    return error.what();
  }
}

TEST(MemberRegistration, SendsTheRegistrationWithTheSharedTokenOnlyAndReturnsTheSession) {
  HttpRequestSeen seen;
  LoopbackHttpServer owner([&](const HttpRequestSeen& request) {
    seen = request;
    return HttpReply{.body = receipt("quarn", SESSION)};
  });
  const auto quarn = registration(nr::NetworkProductNamespace::Quarn);
  EXPECT_EQ(register_with_owner(rendezvous_on(owner.port()), TOKEN, quarn), SESSION);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/razod/v2/products");
  // The host header has to name the port as well as the address.
  EXPECT_EQ(seen.headers["host"], "127.0.0.1:" + std::to_string(owner.port()));
  EXPECT_EQ(seen.headers["accept"], "application/json");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  EXPECT_EQ(seen.headers["x-vellox-razod-session"], TOKEN);
  // A member has no session of its own yet at this point, so neither of these headers may appear.
  EXPECT_FALSE(seen.headers.contains("x-vellox-member-session"));
  EXPECT_FALSE(seen.headers.contains("x-vellox-product"));
  // Compared as raw text, so key order, spacing and the final newline are all part of what is
  // checked.
  EXPECT_EQ(seen.body,
            R"({"app_build":9,"app_version":"1.2.3","format":"vellox-razod-product-registration",)"
            R"("lease_seconds":60,"platform":"macos-arm64","product":"quarn","version":1})"
            "\n");
}

TEST(MemberRegistration, RepliesItRefusesOrDoesNotTrust) {
  // Padded with spaces below. Trailing spaces leave the JSON valid, so the two bound cases differ
  // only in length: 65536 bytes give a session and 65537 are refused.
  const std::string long_body = receipt("quarn", SESSION);
  struct Case {
    const char* name;
    // Cases that set no status rely on HttpReply's default being a success, so that they reach the
    // checks on the body.
    HttpReply reply;
    std::string message;  // "" for a session
  } cases[] = {
      {"conflict with a code",
       {.status = 409, .body = R"({"error":"network_product_inactive"})"},
       "shared Zirad Arado rejected product registration with HTTP 409 Conflict "
       "(network_product_inactive)"},
      {"conflict without JSON",
       {.status = 409, .body = "not json"},
       "shared Zirad Arado rejected product registration with HTTP 409 Conflict "
       "(invalid_response)"},
      {"error that is no string",
       {.status = 403, .body = R"({"error":7})"},
       "shared Zirad Arado rejected product registration with HTTP 403 Forbidden "
       "(invalid_response)"},
      {"other product only",
       {.body = receipt("ai", SESSION)},
       "shared Zirad Arado registration was not acknowledged"},
      {"products not an array",
       {.body = R"({"member_session":")" + SESSION + R"(","network":{"products":{}}})"},
       "shared Zirad Arado registration was not acknowledged"},
      {"upper-case session",
       {.body = receipt("quarn", std::string(63, '1') + "F")},
       "shared Zirad Arado did not issue a member session"},
      {"short session",
       {.body = receipt("quarn", std::string(63, '1'))},
       "shared Zirad Arado did not issue a member session"},
      {"exactly the reply bound",
       {.body = long_body + std::string(MAX_OWNER_REPLY_BYTES - long_body.size(), ' ')},
       ""},
      {"one byte over the bound",
       {.body = long_body + std::string(MAX_OWNER_REPLY_BYTES + 1 - long_body.size(), ' ')},
       "shared Zirad Arado response is too large"},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer owner([&](const HttpRequestSeen&) { return c.reply; });
    // Declared outside the lambda because failure_of hands back only the message.
    std::string session;
    const std::string message = failure_of([&] {
      session = register_with_owner(rendezvous_on(owner.port()), TOKEN,
                                    registration(nr::NetworkProductNamespace::Quarn));
    });
    EXPECT_EQ(message, c.message) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(session, SESSION) << c.name;
    }
  }
}

TEST(MemberRegistration, AClosingOrAbsentOwnerSendsTheMemberBackToTheElection) {
  // A closing owner answers 503; nothing listening refuses the connection. Neither is retried on
  // the same port.
  std::atomic<int> requests = 0;
  {
    LoopbackHttpServer owner([&](const HttpRequestSeen&) {
      ++requests;
      return HttpReply{.status = 503, .body = R"({"error":"network_product_state"})"};
    });
    try {
      register_with_owner(rendezvous_on(owner.port()), TOKEN,
                          registration(nr::NetworkProductNamespace::Quarn));
      ADD_FAILURE() << "a closing owner issued a session";
    } catch (const OwnerUnreachable& error) {
      EXPECT_STREQ(error.what(),
                   "shared Zirad Arado rejected product registration with HTTP 503 Service "
                   "Unavailable (network_product_state)");
    }
  }
  // One request shows that the 503 was not retried on the same port.
  EXPECT_EQ(requests.load(), 1);
  std::uint16_t closed_port = 0;
  {
    // The temporary server is gone at the end of this statement, which leaves a port number that
    // nothing should be listening on.
    closed_port = LoopbackHttpServer([](const HttpRequestSeen&) { return HttpReply{}; }).port();
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(register_with_owner(rendezvous_on(closed_port), TOKEN,
                                   registration(nr::NetworkProductNamespace::Quarn)),
               OwnerUnreachable);
  // Far below the default retry time of 10 s, so a refusal that was being retried would miss this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(MemberRegistration, AnOwnerThatDoesNotAnswerIsRetriedUntilTheRetryTimeEnds) {
  std::atomic<int> requests = 0;
  LoopbackHttpServer owner([&](const HttpRequestSeen&) {
    ++requests;
    // The 400 ms delay outlasts the 150 ms request timeout, so each attempt fails before a
    // response head arrives.
    return HttpReply{.body = receipt("quarn", SESSION), .delay = std::chrono::milliseconds(400)};
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string message = failure_of([&] {
    // With the default 50 ms pause, attempts start at about 0, 200, 400 and 600 ms. The last times
    // out near 750 ms, and as another pause would end past 700 ms, the error is thrown then.
    register_with_owner(rendezvous_on(owner.port()), TOKEN,
                        registration(nr::NetworkProductNamespace::Quarn),
                        MemberTiming{.request_timeout = std::chrono::milliseconds(150),
                                     .retry_for = std::chrono::milliseconds(700)});
  });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // Four attempts are expected on an idle machine; two are enough to prove a retry and leave room
  // for a slow one.
  EXPECT_GE(requests.load(), 2);
}

TEST(MemberContentClaim, SendsTheClaimOnceAndChecksTheBindingBoundFirst) {
  int requests = 0;
  HttpRequestSeen seen;
  LoopbackHttpServer owner([&](const HttpRequestSeen& request) {
    ++requests;
    seen = request;
    return HttpReply{.body = receipt("ai", SESSION)};
  });
  const auto ai = registration(nr::NetworkProductNamespace::Ai);
  // The frame is 10 bytes, so 16374 filler characters bring the binding to exactly 16384.
  const std::string frame = R"({"pad":""})";
  const std::string at_bound =
      R"({"pad":")" + std::string(MAX_CONTENT_BINDING_BYTES - frame.size(), 'x') + R"("})";
  ASSERT_EQ(at_bound.size(), MAX_CONTENT_BINDING_BYTES);
  EXPECT_EQ(failure_of([&] {
              // The added space keeps the JSON valid, so length alone can be the cause of the
              // refusal, and the request count below shows that nothing was sent.
              claim_ai_content_with_owner(rendezvous_on(owner.port()), TOKEN, ai, at_bound + " ");
            }),
            "content binding is too large");
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(claim_ai_content_with_owner(rendezvous_on(owner.port()), TOKEN, ai, at_bound), SESSION);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(seen.target, "/razod/v2/content-bindings");
  EXPECT_EQ(seen.headers["x-vellox-razod-session"], TOKEN);
  // The expected body goes through the same canonical writer, so this checks the fields and their
  // values; the prefix check after it pins that the binding is a nested object and not a quoted
  // string.
  EXPECT_EQ(seen.body, ipc::control_canonical(
                           base::Json(base::JsonObject{{"binding", base::parse_json(at_bound)},
                                                       {"format", "vellox-ai-content-claim"},
                                                       {"registration", ai.to_json()},
                                                       {"version", 1}})));
  EXPECT_TRUE(seen.body.starts_with(R"({"binding":{"pad":")"));
}

// One case for each stage in order: the status, the acknowledgement, then the session. The second
// carries a valid session under the wrong product, and the third the right product with a
// malformed session.
TEST(MemberContentClaim, RepliesItRefuses) {
  struct Case {
    HttpReply reply;
    std::string message;
  } cases[] = {
      {{.status = 409, .body = R"({"error":"content_binding_signature"})"},
       "shared Zirad Arado rejected content binding with HTTP 409 Conflict "
       "(content_binding_signature)"},
      {{.body = receipt("quarn", SESSION)}, "AI content binding was not acknowledged"},
      {{.body = receipt("ai", "nope")}, "shared Zirad Arado did not issue an AI member session"},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer owner([&](const HttpRequestSeen&) { return c.reply; });
    EXPECT_EQ(failure_of([&] {
                // An empty object is enough of a binding here, since the member checks only its
                // size and that it parses.
                claim_ai_content_with_owner(rendezvous_on(owner.port()), TOKEN,
                                            registration(nr::NetworkProductNamespace::Ai), "{}");
              }),
              c.message);
  }
}

}  // namespace
}  // namespace vellox_razod_agent
