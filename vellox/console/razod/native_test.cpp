#include "vellox/console/razod/native.hpp"

#include <gtest/gtest.h>

#include <any>
#include <memory>

#include "vellox/console/testing/razod_fake_agent.hpp"
#include "vellox/inference/contracts.hpp"

namespace vellox::console::razod {
namespace {

using testing::FakeAgent;

TEST(NativeInference, OnlyAnApprovedCallIsSentAndTheAbsentAgentRunsNothing) {
  FakeAgent agent([](const testing::SeenRequest&) { return testing::reply(200, "{}\n"); });
  LoopbackRazodAgentClient client(agent.endpoint(), testing::TOKEN);
  client.configure_product_registration(testing::registration(), testing::MEMBER);
  for (const std::any& call : {std::any(), std::any(42), std::any(std::string("call"))}) {
    try {
      client.open_native_inference(call);
      ADD_FAILURE() << "sent";
    } catch (const inference::contracts::InferenceContractError& error) {
      EXPECT_STREQ(error.what(), "native execution requires an internal approved call");
    }
  }
  EXPECT_EQ(agent.count(), 0u);

  // The network path over the placeholder client: no authority, and opening fails as the
  // placeholder says.
  RazodNativeAgent absent(std::make_shared<UnavailableRazodAgentClient>());
  EXPECT_THROW(absent.inference_authority(), RazodAgentUnavailableError);
  EXPECT_EQ(absent.downloads().at("format"), base::Json("vellox-razod-download-list"));
}

}  // namespace
}  // namespace vellox::console::razod
