// The desktop host's start-up, from its exec to "window ready" (the service healthy and the
// window controller asking for its first page), against the baseline measured in the same run:
// the network agent's own time from exec to its ready line plus the local service's own time
// from exec to its ready line, each started directly as the desktop starts it. The ratio says
// what supervision adds: the token and ready-line checks, the shared token read, the connection
// document, the health polls and the window controller. Fresh home folders every round.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/http_client.hpp"
#include "base/process.hpp"
#include "base/testing/processes.hpp"
#include "bench/machine_figures.hpp"
#include "bench/smoke.hpp"
#include "desktop/src/testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string token() { return base::hex_encode(base::crypto::random_bytes(32)); }

// The agent as the desktop starts it (this build's quarn form), to its ready line.
double agent_ready(const vellox_desktop::testing::Installation& at) {
  const fs::path root = at.shared_root;
  base::make_directories(root, 0700);      // as the desktop makes the shared root
  base::make_directories(at.state, 0700);  // and its state directory
  const auto start = Clock::now();
  base::process::Child agent = base::process::Child::spawn(
      {.argv = {VELLOX_RAZOD_AGENT, "--state-database",
                (root / "state-v1" / "agent-state.db").string(), "--shared-root", root.string(),
                "--catalog", (at.state / "catalog").string(), "--catalog-publisher", VELLOX_SERVICE,
                "--app-version", "1.2.3", "--app-build", "42", "--product-namespace", "quarn",
                "--disable-observability"},
       .environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}},
       .stdin_spec = {.kind = base::process::Stream::Pipe},
       .stdout_spec = {.kind = base::process::Stream::Pipe},
       .stderr_spec = {.kind = base::process::Stream::Inherit}});
  base::process::write_to_pipe(agent.stdin_pipe().get(), base::as_bytes(token() + "\n"));
  const auto line = base::testing::read_line(agent.stdout_pipe().get(), 60s);
  const double took = seconds_since(start);
  if (!line) std::fprintf(stderr, "the agent printed no ready line\n");
  agent.stop(std::chrono::seconds(2), std::chrono::seconds(2));
  return took;
}

// The service as the desktop starts it, without an agent, to its ready line.
double service_ready(const vellox_desktop::testing::Installation& at) {
  fs::create_directories(at.state);
  const auto start = Clock::now();
  base::process::Child service = base::process::Child::spawn(
      {.argv = {VELLOX_SERVICE, "--catalog", (at.state / "catalog").string(), "--database",
                (at.state / "console.db").string(), "--ui-root", (at.resources / "ui").string(),
                "--installation-id", "0f8fad5b-d9cb-469f-a165-70867728950e", "--device-signer",
                at.signer.string(), "--build-published-at", "2026-11-11T18:34:05Z"},
       .environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                       {"HOME", at.home.string()},
                       {"HF_HOME", (at.state / "huggingface").string()}},
       .stdin_spec = {.kind = base::process::Stream::Pipe},
       .stdout_spec = {.kind = base::process::Stream::Pipe},
       .stderr_spec = {.kind = base::process::Stream::Null}});
  base::process::write_to_pipe(
      service.stdin_pipe().get(),
      base::as_bytes(token() + "\n" +
                     R"({"available":false,"format":"vellox-razod-connection","version":1})" +
                     "\n"));
  service.stdin_pipe().reset();
  const auto line = base::testing::read_line(service.stdout_pipe().get(), 60s);
  const double took = seconds_since(start);
  if (!line) std::fprintf(stderr, "the service printed no ready line\n");
  service.stop(std::chrono::seconds(5), std::chrono::seconds(2));
  return took;
}

double host_window_ready(const vellox_desktop::testing::Installation& at) {
  const auto start = Clock::now();
  vellox_desktop::testing::Host host(at.environment());
  const bool ready = host.expect("window-ready ", 120s).has_value();
  const double took = seconds_since(start);
  if (!ready) std::fprintf(stderr, "the host's window was never ready\n");
  host.send("quit");
  host.expect("terminated", 120s);
  host.wait();
  return took;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = bench::sized(5, 1);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--runs=")) runs = std::max(1, std::atoi(arg.c_str() + 7));
  }
  std::printf("load average before: %s\n", bench::load_average().c_str());
  std::vector<double> agents, services, hosts, ratios;
  for (int run = 0; run < runs; ++run) {
    double agent = 0, service = 0, host = 0;
    // The order alternates, so that neither side always runs on a machine warmed by the other.
    const auto measure_host = [&] {
      vellox_desktop::testing::Installation at;
      host = host_window_ready(at);
    };
    if (run % 2 == 0) measure_host();
    {
      vellox_desktop::testing::Installation at;
      agent = agent_ready(at);
    }
    {
      vellox_desktop::testing::Installation at;
      service = service_ready(at);
    }
    if (run % 2 == 1) measure_host();
    agents.push_back(agent);
    services.push_back(service);
    hosts.push_back(host);
    ratios.push_back(host / (agent + service));
    std::printf(
        "run %d: agent ready %.3f s, service ready %.3f s, host window ready %.3f s, "
        "ratio %.2f\n",
        run + 1, agent, service, host, ratios.back());
  }
  std::printf("median: agent %.3f s + service %.3f s = %.3f s; host %.3f s; ratio %.2f\n",
              median(agents), median(services), median(agents) + median(services), median(hosts),
              median(ratios));
  std::printf("load average after: %s\n", bench::load_average().c_str());
  return 0;
}
