// The K2K coverage authorization route through the real loopback server: the coverage client over
// TLS to the fake product service, the loopback agent client on a fake agent.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/k2k_coverage/k2k_coverage.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/console/testing/fake_product_service.hpp"
#include "vellox/console/testing/razod_fake_agent.hpp"

namespace vellox::console::k2k_coverage {
namespace {

using app::testing::AppHarness;
using app::testing::AppHarnessOptions;
using app::testing::HttpAnswer;
using base::Json;

const std::string ROUTE = "/api/v1/smart-offload/k2k/authorizations";
// The three identifiers use different digits, so a mix-up between fields would show. They and the
// byte count must agree with what the fake service attests, because the response check compares
// them for equality.
const std::string BODY = R"({"asset_id":")" + std::string(64, '1') + R"(","revision_id":")" +
                         std::string(64, '2') + R"(","sha256":")" + std::string(64, '3') +
                         R"(","bytes":10,"minimum_verified_placements":3})";

// The asset is a parameter so that the same receipt can be made to match the request or to
// contradict it.
Json receipt(const std::string& asset) {
  Json r = base::parse_json(
      R"({"authorizes_local_removal":true,"coverage_generation":1,)"
      R"("format":"vellox-k2k-coverage-local-authorization","state":"started","version":1})");
  // Counted from the current clock, so the receipt lies ten minutes ahead whenever the test runs.
  r["expires_unix"] = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      600;
  r["asset_id"] = asset;
  // Differs from the "att-1" inside the attestation, which lets the assertions tell the agent's
  // reply from what the agent was sent.
  r["attestation_id"] = std::string(64, '5');
  return r;
}

// Runs three calls against one server: an accepted one, one with a mismatched receipt and one the
// product service refuses. The fakes are reprogrammed between the calls, so their order matters.
TEST(CoverageRoute, AttestsThenHasTheAgentAuthorize) {
  base::testing::TempDir dir;
  testing::FakeProductService service(dir.path());
  razod::testing::FakeAgent agent([](const razod::testing::SeenRequest&) {
    return razod::testing::json_reply(receipt(std::string(64, '1')));
  });
  auto razod_client =
      std::make_shared<razod::LoopbackRazodAgentClient>(agent.endpoint(), razod::testing::TOKEN);
  razod_client->configure_product_registration(
      razod::razod_product_registration().validate(razod::testing::registration().raw()),
      razod::testing::MEMBER);
  const auto coverage = std::make_shared<K2kCoverageClient>(
      K2kCoverageCredential(testing::INSTALLATION_ID, std::make_shared<testing::RecordingSigner>()),
      service.coverage_options());
  AppHarness harness(AppHarnessOptions{.razod_client = razod_client,
                                       .configure = [&](app::CreateAppOptions& options) {
                                         // Without a coverage client the route answers 503 before
                                         // it asks anyone.
                                         options.k2k_coverage_reader = coverage;
                                       }});

  const HttpAnswer authorized = harness.call("POST", ROUTE, BODY);
  // Stops the test on failure, since the lines below read members of a successful reply, and
  // prints the body that explains it.
  ASSERT_EQ(authorized.status, 200) << authorized.body;
  EXPECT_EQ(authorized.json().at("format"), Json("vellox-k2k-coverage-local-authorization"));
  EXPECT_EQ(authorized.json().at("attestation_id"), Json(std::string(64, '5')));
  // Reads back what the agent received, to check the forwarded attestation and expectation and not
  // just the reply.
  const Json sent = base::parse_json(agent.last().body);
  EXPECT_EQ(agent.last().target, "/razod/v2/k2k/coverage/authorizations");
  EXPECT_EQ(sent.at("attestation").at("payload").at("attestation_id"), Json("att-1"));
  // The number asked for in `BODY`.
  EXPECT_EQ(sent.at("expectation").at("minimum_verified_placements"), Json(3));
  // `BODY` has no account subject, so this value can only have come through the attestation.
  EXPECT_EQ(sent.at("expectation").at("account_subject"), Json(std::string(64, 'e')));

  // The agent's receipt for another asset is a protocol failure; the product service's refusal
  // means no coverage, and the agent is not asked.
  agent.answer([](const razod::testing::SeenRequest&) {
    // Only the asset differs from the accepted receipt: nines where the request has ones.
    return razod::testing::json_reply(receipt(std::string(64, '9')));
  });
  EXPECT_EQ(harness.call("POST", ROUTE, BODY).json(),
            base::parse_json(R"({"detail":"k2k_coverage_protocol_error"})"));
  // Taken after the mismatched call, so the comparison at the end covers the refused call alone.
  const std::size_t asked = agent.count();
  // From here on the product service answers 403 in place of an attestation.
  service.override = [](const vellox::testing::FakePlannerRequest&) {
    return std::optional(vellox::testing::FakePlannerReply{
        .status = 403, .content_type = "application/json", .body = "{}"});
  };
  const HttpAnswer refused = harness.call("POST", ROUTE, BODY);
  // The service's 403 is not passed on; the route turns it into 503.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json(), base::parse_json(R"({"detail":"k2k_coverage_unavailable"})"));
  // An unchanged count shows that the route stopped before reaching the agent.
  EXPECT_EQ(agent.count(), asked);
}

}  // namespace
}  // namespace vellox::console::k2k_coverage
