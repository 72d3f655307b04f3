// The AI requester body's round trip over loopback against the control API's plainest route on
// the same server, in one run: GET "/razod/v2/status" (the gate, the control body and the route
// table) is the baseline; a requester command admits its body under a 32 MiB work claim and a
// streamed-exchange permit, re-checks the member, runs on an actor thread, seals a result of
// 256 KiB and streams it back in 64 KiB pieces, each re-checked. The figure is the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/control/ipc/requester_body.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/ai_control_server.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace {

namespace ipc = vellox_razod_agent::ipc;
namespace ccrs = vellox_razod_agent::common_compute_requester_service;
using Clock = std::chrono::steady_clock;

class EchoRequester final : public ccrs::CommonComputeRequesterService {
 public:
  ccrs::Outcome execute(const ccrs::CommonComputeRequesterContext&, ccrs::Request,
                        const std::function<bool()>&) override {
    return ccrs::CommonComputeRequesterError::Unavailable;
  }
  ccrs::Outcome execute_admitted_ai_shared(const ccrs::CommonComputeRequesterContext& context,
                                           ccrs::Request, const std::function<bool()>& permitted,
                                           ccrs::OutputAllowance& allowance) override {
    if (const auto refused = allowance.require(context, permitted)) return *refused;
    return result;
  }
  void expire_staging(std::uint64_t) override {}
  void stop() override {}
  base::Json result = base::Json(std::string(256 * 1024, 'r'));
};

void RequesterRoundTripAgainstStatus(benchmark::State& state) {
  ipc::testing::AiControlServer server;
  server.state().requester = std::make_shared<EchoRequester>();
  const std::string body = vellox_razod_agent::common_compute_runtime::canonical_json(base::Json(
      base::JsonObject{{"format", "vellox-common-compute-requester-request"},
                       {"version", 1},
                       {"command", base::Json(base::JsonObject{{"operation", "advance"}})}}));
  const std::string command = server.post(ipc::requester_body::PATH, body);
  const std::string status = server.head("GET", "/razod/v2/status", "\r\n");
  double status_seconds = 0;
  double requester_seconds = 0;
  for (auto _ : state) {
    const auto begun = Clock::now();
    const auto baseline = server.send(status);
    const auto between = Clock::now();
    const auto reply = server.send(command);
    const auto ended = Clock::now();
    if (baseline.status != 200 || reply.status != 200) {
      state.SkipWithError("an exchange failed");
      break;
    }
    status_seconds += std::chrono::duration<double>(between - begun).count();
    requester_seconds += std::chrono::duration<double>(ended - between).count();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["status_us"] = status_seconds / rounds * 1e6;
  state.counters["requester_us"] = requester_seconds / rounds * 1e6;
  state.counters["ratio"] = status_seconds > 0 ? requester_seconds / status_seconds : 0;
}
BENCHMARK(RequesterRoundTripAgainstStatus)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::sized(50, 1));

}  // namespace

BENCHMARK_MAIN();
