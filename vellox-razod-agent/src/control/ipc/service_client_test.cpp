// The service's own loopback client against a running agent process.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "base/process.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_fake_agent.hpp"

namespace {

namespace razod = vellox::console::razod;

TEST(ServiceClientAgainstAgent, RenewsReadsStatusAndMeetsTheContentGate) {
  base::testing::TempDir dir;
  base::process::Child child =
      base::process::Child::spawn({.argv = {VELLOX_CONTROL_AGENT_TEST_CHILD, dir.path().string()},
                                   .stdin_spec = {.kind = base::process::Stream::Pipe},
                                   .stdout_spec = {.kind = base::process::Stream::Pipe},
                                   .stderr_spec = {.kind = base::process::Stream::Inherit},
                                   .kill_with_parent = true});
  const auto line = base::testing::read_line(child.stdout_pipe().get(), std::chrono::seconds(30));
  ASSERT_TRUE(line);
  std::istringstream fields(*line);
  unsigned port = 0;
  std::string token;
  std::string own;
  fields >> port >> token >> own;
  ASSERT_NE(port, 0u);

  razod::LoopbackRazodAgentClient client("http://127.0.0.1:" + std::to_string(port), token);
  // The service holds the owner's quarn session and renews with it; each renewal replaces it.
  client.configure_product_registration(razod::testing::registration("quarn"), own);
  std::string previous = own;
  for (int renewal = 0; renewal < 3; ++renewal) {
    const razod::Record network = client.renew_product_lease();
    EXPECT_EQ(network.list("products").size(), 1u);
    ASSERT_TRUE(client.member_session());
    EXPECT_NE(*client.member_session(), previous);
    previous = *client.member_session();
  }
  EXPECT_EQ(client.network().list("products").size(), 1u);
  EXPECT_EQ(client.status().text("format"), "vellox-razod-agent-status");

  // Downloads reach catalogs only through the AI product's content binding: the quarn product
  // is refused by the agent, and the client reports it.
  const razod::Record command(base::parse_json(
      R"({"format":"vellox-razod-pull-request","version":2,"source":{"provider":"huggingface",)"
      R"("repository":"owner/name","revision":"main"},"mode":"auto","target":"cache"})"));
  EXPECT_THROW(client.start_download(command, "key-0001-abcdefgh"), razod::RazodAgentError);
  EXPECT_THROW(client.downloads(), razod::RazodAgentError);

  const razod::Record released = client.release_product_lease();
  EXPECT_TRUE(released.list("products").empty());
  child.stdin_pipe().reset();
  EXPECT_TRUE(child.wait().success());
}

}  // namespace
