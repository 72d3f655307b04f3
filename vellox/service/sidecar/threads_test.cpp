/*
 * Runs the sidecar's background functions against a fake HTTP agent and judges them by the
 * requests it counted and the diagnostics they wrote. Where the renewal loop gets its own thread,
 * the test shares a stop event and a diagnostics file with it, waits for a visible effect, then
 * sets the event and joins before comparing the final text. The other tests call common-compute
 * setup and stop, the native shutdown hook and the listener directly. Several checks depend on the
 * loop's pauses of one and 20 seconds, so a change to those pauses has to be matched here.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/testing/razod_fake_agent.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace {

namespace razod = vellox::console::razod;
namespace fake = vellox::console::razod::testing;
using base::Json;
using base::parse_json;
using namespace std::chrono_literals;

// The success answer to a renewal. The raw literal is split so that the member session can be
// built as 64 characters.
Json session_receipt() {
  Json receipt = parse_json(
      R"({"expires_unix":1800000000,"format":"vellox-razod-member-session","version":1,)"
      R"("product":"ai","member_session":")" +
      std::string(64, 'c') +
      R"(","network":{"format":"vellox-razod-network-status","version":1,"reserve":{"format":)"
      R"("vellox-network-reserve-status","version":1,"enabled":true,"maximum_bytes":104857600,)"
      R"("payload_capacity_bytes":100663296,"object_count":0,"used_bytes":0,"counters":)"
      R"({"placements_accepted":0,"placements_rejected":0,"bytes_admitted":0,"bytes_evicted":0,)"
      R"("bytes_served":0}},"products":[{"app_version":"1.2.3","platform":"linux-x64",)"
      R"("product":"ai","app_build":7}]}})");
  return receipt;
}

// Standard error of the renewal loop, captured in a file.
class Diagnostics {
 public:
  // fd_ is opened inside dir_, so dir_ has to be declared first: members are initialised in
  // declaration order. On destruction the file is closed before the folder object goes.
  Diagnostics() : fd_(base::open_file(dir_.path() / "err", O_RDWR | O_CREAT, 0600)) {}
  int fd() const { return fd_.get(); }
  // Reads by path and not through fd_, so the write position the loop uses is not moved.
  std::string text() const { return base::testing::read_file(dir_.path() / "err"); }

 private:
  base::testing::TempDir dir_;
  base::UniqueFd fd_;
};

// The native flag decides whether the renewal loop reports failures and shortens its pause; the
// rest of the setup is the same for both kinds of client.
std::shared_ptr<razod::LoopbackRazodAgentClient> client_for(const std::string& endpoint,
                                                            bool native) {
  auto client = std::make_shared<razod::LoopbackRazodAgentClient>(
      endpoint, fake::TOKEN,
      razod::LoopbackOptions{.timeout = 2.0, .native_requester_only = native});
  client->configure_product_registration(
      razod::razod_product_registration().validate(fake::registration().raw()), fake::MEMBER);
  return client;
}

TEST(ProductLease, ReportsOneLostAndOneRegainedRunForANativeClient) {
  std::atomic<int> calls = 0;
  // Calls 1 to 3 get a 503 and call 4 the receipt. With one-second pauses they fall at about 0, 1,
  // 2 and 3 seconds.
  fake::FakeAgent agent([&](const fake::SeenRequest&) {
    return ++calls <= 3 ? fake::reply(503, "{}") : fake::json_reply(session_receipt());
  });
  const auto client = client_for(agent.endpoint(), true);
  Diagnostics diagnostics;
  base::StopEvent stop;
  const auto started = std::chrono::steady_clock::now();
  std::jthread loop([&] { sidecar::run_product_lease_renewal(*client, stop, diagnostics.fd()); });
  // The resumed line follows the fourth attempt's answer, however late a loaded machine runs it.
  const bool resumed = base::testing::eventually([&] {
    return diagnostics.text().find("native_member_renewal_resumed\n") != std::string::npos;
  });
  if (resumed) std::this_thread::sleep_for(500ms);  // time for a wrong fifth attempt
  // The loop watches this event and not the jthread's own stop token, so without it the join would
  // never return.
  stop.set();
  loop.join();
  EXPECT_TRUE(resumed) << "no resumed line after " << calls.load() << " attempts";
  // Retries a second apart while unavailable, so the fourth attempt came within a few seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(calls.load(), 4);  // after the success the next renewal waits 20 seconds
  // Three failures give one line. The cause is none because a 503 is an answer from the agent,
  // with no transport error nested in the exception.
  EXPECT_EQ(diagnostics.text(),
            "native_member_renewal_failed error=RazodAgentUnavailableError cause=none\n"
            "native_member_renewal_resumed\n");
}

TEST(ProductLease, NamesTheTransportFailureAndStaysQuietForOtherClients) {
  {
    // Nothing answers at this endpoint, so the transport error is of the connect kind and is named
    // as the cause.
    const auto client = client_for(fake::closed_endpoint(), true);
    Diagnostics diagnostics;
    base::StopEvent stop;
    const auto started = std::chrono::steady_clock::now();
    std::jthread loop([&] { sidecar::run_product_lease_renewal(*client, stop, diagnostics.fd()); });
    // The first failure is reported once; the retries a second apart that follow stay quiet.
    const bool reported = base::testing::eventually([&] { return !diagnostics.text().empty(); });
    // Attempts fall at about 0, 1 and 2 seconds, so by 2.5 seconds repeated failures have had the
    // chance to write a second line.
    if (reported) std::this_thread::sleep_until(started + 2500ms);
    stop.set();
    loop.join();
    EXPECT_EQ(diagnostics.text(),
              "native_member_renewal_failed error=RazodAgentUnavailableError "
              "cause=ConnectionError\n");
  }
  {
    std::atomic<int> calls = 0;
    fake::FakeAgent agent([&](const fake::SeenRequest&) {
      ++calls;
      return fake::reply(503, "{}");
    });
    const auto client = client_for(agent.endpoint(), false);
    Diagnostics diagnostics;
    base::StopEvent stop;
    const auto started = std::chrono::steady_clock::now();
    std::jthread loop([&] { sidecar::run_product_lease_renewal(*client, stop, diagnostics.fd()); });
    const bool attempted = base::testing::eventually([&] { return calls.load() > 0; });
    // Waiting past one second would expose a client that wrongly took the short native retry.
    if (attempted) std::this_thread::sleep_until(started + 1500ms);  // no output, no retry
    stop.set();
    loop.join();
    EXPECT_EQ(calls.load(), 1);  // the next attempt would come 20 seconds later
    EXPECT_EQ(diagnostics.text(), "");
  }
  {
    // A stop set before the loop starts: no renewal at all.
    fake::FakeAgent agent;
    const auto client = client_for(agent.endpoint(), true);
    base::StopEvent stop;
    stop.set();
    // Called on the test's own thread: with the event already set, the loop condition fails at
    // once and the call returns.
    sidecar::run_product_lease_renewal(*client, stop);
    EXPECT_EQ(agent.count(), 0u);
  }
}

TEST(CommonCompute, ConfiguresOnlyWithACredentialAndAnAgent) {
  fake::FakeAgent agent([](const fake::SeenRequest&) { return fake::reply(500, "{}"); });
  const auto client = client_for(agent.endpoint(), false);
  sidecar::configure_common_compute(*client, std::nullopt);
  EXPECT_EQ(agent.count(), 0u);
  EXPECT_FALSE(client->common_compute_authorization().has_value());

  // The product is left out here, and the representation checked below shows that it defaults to
  // 'ai'.
  const sidecar::CommonComputeProductCredential credential{
      .broker_executable = "/opt/vellox/bin/signer",
      .installation_id = "123e4567-e89b-42d3-a456-426614174000"};
  razod::UnavailableRazodAgentClient unavailable;
  sidecar::configure_common_compute(unavailable, credential);  // nothing to configure, no failure

  // The agent refuses: configured all the same, the failure swallowed.
  sidecar::configure_common_compute(*client, credential);
  // An ASSERT, because the next check dereferences the optional.
  ASSERT_TRUE(client->common_compute_authorization().has_value());
  EXPECT_EQ(client->common_compute_authorization()->text("installation_id"),
            credential.installation_id);
  // Setting the reader and the authorization sends nothing; the one request is the authorize call.
  EXPECT_EQ(agent.count(), 1u);
  EXPECT_EQ(credential.representation(),
            "CommonComputeProductCredential(product='ai', <redacted>)");

  base::StopEvent stop;
  sidecar::stop_common_compute(unavailable, stop);
  EXPECT_TRUE(stop.is_set());
  base::StopEvent stop_loopback;
  sidecar::stop_common_compute(*client, stop_loopback);
  EXPECT_TRUE(stop_loopback.is_set());
  // Stopping sends a second request. It is refused with 500 as well, and the error does not reach
  // the caller.
  EXPECT_EQ(agent.count(), 2u);
}

TEST(NativeShutdown, SerialisesTheSupervisorStopAndAsksTheServerToExit) {
  struct Supervisor : sidecar::RuntimeSupervisorStop {
    std::atomic<int> admissions = 0, closes = 0, inside = 0;
    std::atomic<bool> overlapped = false;
    void stop_admission() override { ++admissions; }
    // Counts the threads inside close; a count above 1 means that two calls overlapped. The sleep
    // holds the first caller long enough for the second to arrive.
    void close() override {
      if (++inside > 1) overlapped = true;
      std::this_thread::sleep_for(50ms);
      --inside;
      ++closes;
    }
  };
  auto supervisor = std::make_shared<Supervisor>();
  std::atomic<int> exits = 0;
  base::StopEvent contribution;
  // Both threads below receive copies of the hook, which must still share one lock. Their scope
  // joins them before the counts are read.
  const auto hook = sidecar::make_native_shutdown(contribution, supervisor, [&] { ++exits; });
  { std::jthread a(hook), b(hook); }
  EXPECT_TRUE(contribution.is_set());
  EXPECT_EQ(supervisor->admissions.load(), 2);
  EXPECT_EQ(supervisor->closes.load(), 2);
  EXPECT_FALSE(supervisor->overlapped.load());
  EXPECT_EQ(exits.load(), 2);

  base::StopEvent alone;
  int plain_exits = 0;
  // Without a supervisor the hook still sets the event and asks for the exit.
  sidecar::make_native_shutdown(alone, nullptr, [&] { ++plain_exits; })();
  EXPECT_TRUE(alone.is_set());
  EXPECT_EQ(plain_exits, 1);
}

TEST(LoopbackListener, ListensOnLoopbackWithAFreshPortAndIsNotInherited) {
  // Both listeners stay open through the test, so the system cannot hand the same port out twice.
  const base::UniqueFd first = sidecar::open_loopback_listener();
  const base::UniqueFd second = sidecar::open_loopback_listener();
  // Also checks the bound address; address and port arrive in network byte order and are converted
  // before use.
  const auto port_of = [](int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    return ntohs(address.sin_port);
  };
  EXPECT_NE(port_of(first.get()), 0);
  EXPECT_NE(port_of(first.get()), port_of(second.get()));
  EXPECT_TRUE(::fcntl(first.get(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
