// The installed-control serving mode over real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/socket_flood.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/raw_client.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::ipc {
namespace {

namespace nr = network_runtime;
using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::send_bytes;
using testing::status_of;
using testing::wait_closed;

const std::string TOKEN(64, 'b');

class InstalledControlTest : public ::testing::Test {
 protected:
  std::shared_ptr<SharedAgent> make_agent() {
    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(
            dir_.path() / ("state-" + std::to_string(++generation_)) / "agent-state.db",
            std::nullopt)));
    const auto primary = nr::NetworkProductRegistration::primary(nr::NetworkProductNamespace::Quarn,
                                                                 "1.2.3", 7, "linux-x64");
    return std::make_shared<SharedAgent>(
        nr::SharedNetworkAgent::new_leased(std::move(downloads), primary, unix_seconds()));
  }

  static InstalledControlLimits limits(
      std::chrono::milliseconds head_timeout, std::chrono::milliseconds period = 100ms,
      std::function<void(nr::SharedNetworkAgent&)> maintenance = nullptr) {
    InstalledControlLimits limits;
    limits.head_timeout = head_timeout;
    limits.maintenance_period = period;
    limits.maintenance = std::move(maintenance);
    return limits;
  }

  void start(InstalledControlLimits limits) {
    agent_ = make_agent();
    server_ = LoopbackIpcServer::bind_shared_on_port(
        agent_, TOKEN, 0, std::make_shared<ByteBudgetCustody>(std::size_t{1} << 30, true, true), {},
        std::move(limits));
    ASSERT_TRUE(server_->installed_control());
  }

  static std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }

  std::string status_request(std::size_t extra_fields = 0) const {
    std::string text =
        "GET /razod/v2/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
        "\r\nX-Vellox-Razod-Session: " + TOKEN + "\r\n";
    for (std::size_t i = 0; i < extra_fields; ++i) text += "X-Pad-" + std::to_string(i) + ": 1\r\n";
    return text + "\r\n";
  }

  // The whole answer to `bytes` on a fresh connection ("" when closed without one).
  std::string exchange(const std::string& bytes) {
    const int fd = connect_loopback(server_->port());
    send_bytes(fd, bytes);
    const auto closing = wait_closed(fd, 10s);
    ::close(fd);
    EXPECT_TRUE(closing.closed);
    return closing.bytes;
  }

  base::testing::TempDir dir_;
  int generation_ = 0;
  std::shared_ptr<SharedAgent> agent_;
  std::unique_ptr<LoopbackIpcServer> server_;
};

TEST_F(InstalledControlTest, AnUnfinishedHeadGivesWayAndATurnedAwayConnectionIsClosedUnanswered) {
  start(limits(5s));
  // Two clients that never finish their heads hold both slots; a request takes the place of the
  // older one, which is closed unanswered.
  const int first = connect_loopback(server_->port());
  send_bytes(first, "GET /razod/v2/status HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  const int second = connect_loopback(server_->port());
  send_bytes(second, "GET /razod/v2/status HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status_of(exchange(status_request())), 200);
  const auto gave_way = wait_closed(first, 2s);
  EXPECT_TRUE(gave_way.closed);
  EXPECT_EQ(gave_way.bytes, "");
  ::close(first);
  ::close(second);
  // Two requests past their heads, their bodies not yet in, hold both slots: nothing gives way,
  // and a third connection is closed unanswered.
  std::vector<int> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(connect_loopback(server_->port()));
    send_bytes(stalled.back(), "POST /razod/v2/downloads HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(server_->port()) +
                                   "\r\nX-Vellox-Razod-Session: " + TOKEN +
                                   "\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 100\r\n\r\n");
  }
  std::this_thread::sleep_for(200ms);
  const int third = connect_loopback(server_->port());
  send_bytes(third, status_request());
  const auto refused = wait_closed(third, 2s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");
  ::close(third);
  // One of the two leaves; the next connection is served.
  ::close(stalled.front());
  std::string answer;
  for (int attempt = 0; attempt < 50 && status_of(answer) == 0; ++attempt) {
    std::this_thread::sleep_for(20ms);
    answer = exchange(status_request());
  }
  EXPECT_EQ(status_of(answer), 200);
  ::close(stalled.back());
}

// Two idle sockets from another process, each renewed as soon as the server closes it, would
// hold both connections; requests still get in, each in the place of the older one.
TEST_F(InstalledControlTest, RenewedIdleSocketsCannotHoldBothConnections) {
  base::testing::SocketFlood flood(2, "", /*renew=*/true);  // before the server's threads
  start(limits(300ms));
  ASSERT_TRUE(flood.start(server_->port()));
  int served = 0;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_loopback(server_->port());
    send_bytes(fd, status_request());
    const auto closing = wait_closed(fd, 10s);
    ::close(fd);
    if (status_of(closing.bytes) == 200) ++served;
    std::this_thread::sleep_for(25ms);  // across several rounds of time-outs and renewals
  }
  EXPECT_GE(served, 38);
  EXPECT_GT(flood.counts().connected.load(), 2u);  // the flood did renew its sockets
}

TEST_F(InstalledControlTest, HeadRulesEndTheConnectionWithoutReachingTheRouter) {
  start(limits(300ms));
  EXPECT_EQ(status_of(exchange(status_request(30))), 200);  // 32 fields with Host and session
  EXPECT_EQ(exchange(status_request(31)), "");              // 33 fields
  // A head larger than the read buffer.
  EXPECT_EQ(
      exchange("GET /razod/v2/status HTTP/1.1\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n"),
      "");
  // A head that is not complete within its time.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange("GET /razod/v2/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"), "");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 250ms);
  // Malformed heads are not answered either.
  EXPECT_EQ(exchange("NONSENSE\r\n\r\n"), "");
}

TEST_F(InstalledControlTest, OneRequestPerConnection) {
  start(limits(5s));
  const std::string answer = exchange(status_request() + status_request());
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos);
  EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos);
  // The gate still answers first.
  const std::string refused = exchange(
      "GET /razod/v2/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Vellox-Razod-Session: " + TOKEN +
      "\r\n\r\n");
  EXPECT_EQ(status_of(refused), 400);
  EXPECT_EQ(testing::body_of(refused), "{\"error\":\"invalid_host\"}\n");
}

TEST_F(InstalledControlTest, MaintenanceRunsAtOnceThenAtMostEveryPeriodAndNeverTwice) {
  auto started = std::make_shared<std::atomic<int>>(0);
  auto running = std::make_shared<std::atomic<int>>(0);
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  start(limits(5s, 100ms, [=](nr::SharedNetworkAgent&) {
    ++*started;
    if (++*running > 1) *overlapped = true;
    // Longer than the period: the ticks in between are skipped.
    std::this_thread::sleep_for(250ms);
    --*running;
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started->load(), 1);
  std::this_thread::sleep_for(1200ms);
  server_->close();
  EXPECT_FALSE(overlapped->load());
  EXPECT_GE(started->load(), 3);
  EXPECT_LE(started->load(), 6);
}

TEST_F(InstalledControlTest, MaintenanceSkipsAStepWhileTheLockIsHeld) {
  auto started = std::make_shared<std::atomic<int>>(0);
  start(limits(5s, 20ms, [=](nr::SharedNetworkAgent&) { ++*started; }));
  {
    auto guard = agent_->lock();
    std::this_thread::sleep_for(100ms);
    const int during = started->load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(started->load(), during);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(started->load(), 1);
}

TEST_F(InstalledControlTest, AFailingMaintenanceStepEndsServingAsPanicked) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  start(limits(5s, 20ms, [=](nr::SharedNetworkAgent&) {
    if (++*calls == 3) throw std::runtime_error("maintenance");
  }));
  // The failed step held the agent's lock; the serving ends by itself and close reports how.
  for (int i = 0; i < 250 && !agent_->poisoned(); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  try {
    server_->close();
    ADD_FAILURE() << "close succeeded";
  } catch (const IpcFailure& failure) {
    EXPECT_EQ(failure.error(), IpcError::ServerPanicked);
  }
  EXPECT_TRUE(agent_->poisoned());
  EXPECT_EQ(calls->load(), 3);
}

TEST_F(InstalledControlTest, ShutdownEndsRequestsInProgressAndSucceeds) {
  start(limits(30s));
  const int first = connect_loopback(server_->port());
  const int second = connect_loopback(server_->port());
  send_bytes(first, "GET /razod/v2/status HTTP/1.1\r\n");
  send_bytes(second, "GET /razod/v2/status HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(server_->close());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_TRUE(wait_closed(first, 1s).closed);
  EXPECT_TRUE(wait_closed(second, 1s).closed);
  ::close(first);
  ::close(second);
}

TEST_F(InstalledControlTest, ACustodyThatCannotTellItsProgrammeFailsTheBind) {
  try {
    LoopbackIpcServer::bind_shared_on_port(
        make_agent(), TOKEN, 0,
        std::make_shared<ByteBudgetCustody>(std::size_t{1} << 30, true, std::nullopt));
    ADD_FAILURE() << "bound";
  } catch (const IpcFailure& failure) {
    EXPECT_EQ(failure.error(), IpcError::BindFailed);
  }
  // Without an installed programme the standard mode serves.
  auto standard = LoopbackIpcServer::bind_shared_on_port(
      make_agent(), TOKEN, 0, std::make_shared<ByteBudgetCustody>(std::size_t{1} << 30));
  EXPECT_FALSE(standard->installed_control());
  // A port already taken fails the bind in either mode, and nothing is left behind.
  for (const bool installed : {false, true}) {
    try {
      LoopbackIpcServer::bind_shared_on_port(
          make_agent(), TOKEN, standard->port(),
          std::make_shared<ByteBudgetCustody>(std::size_t{1} << 30, true, installed));
      ADD_FAILURE() << "bound a taken port";
    } catch (const IpcFailure& failure) {
      EXPECT_EQ(failure.error(), IpcError::BindFailed);
    }
  }
}

}  // namespace
}  // namespace vellox_razod_agent::ipc
