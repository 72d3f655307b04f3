// Adaptive K2K superframe rounds on loopback, in MB/s of asset bytes: the background worker's
// transport rounds fetching a model of 4 MiB manifests (--mib=N MiB in all, default 128) from one
// public model peer over TLS into a real staging store and a real state database, against a plain
// TLS copy of the same bytes (a server streaming them to a client that discards them, with the
// same TLS contexts). The rounds hash every asset as it lands and the server reads from memory,
// so the ceiling is about 1/(1/TLS + 1/SHA); the same rounds taking the plain per-asset path over
// the same peer are measured beside them. Each figure is the best of several rounds; the ratios
// in the same run are what the goals are stated in.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/tls_server.hpp"
#include "base/tls_stream.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/program/background/testing/fixture.hpp"
#include "vellox-razod-agent/src/program/background/testing/tls_peer.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace {

using namespace vellox_razod_agent;
using namespace vellox_razod_agent::background;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MIB = 1048576;
constexpr std::size_t ASSET_BYTES = 4 * MIB;
const int ROUNDS = bench::sized(3, 1);

std::uint64_t mib_requested(int argc, char** argv) {
  std::uint64_t mib = 128;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--mib=")) mib = std::strtoull(argv[i] + 6, nullptr, 10);
  }
  return std::max<std::uint64_t>(mib / 4 * 4, 8);
}

double best_mbps(std::uint64_t bytes, const std::function<double()>& round) {
  double best = 0;
  for (int i = 0; i < ROUNDS; ++i)
    best = std::max(best, static_cast<double>(bytes) / round() / 1e6);
  return best;
}

double timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same bytes through a bare TLS connection.
double plain_tls_copy(const testing::TestPull& pull, std::uint64_t total) {
  const auto certificate = base::make_self_signed_certificate("127.0.0.1");
  const base::TlsServerContext context(certificate.certificate_der, certificate.private_key_der);
  const auto pinned = std::make_shared<const base::PinnedTlsConfig>(certificate.certificate_der);
  return best_mbps(total, [&] {
    const base::UniqueFd listener = base::listen_ipv4("127.0.0.1");
    const std::uint16_t port = ntohs(base::local_ipv4_address(listener.get()).sin_port);
    return timed([&] {
      std::thread server([&] {
        base::AcceptedSocket accepted;
        for (;;) {
          try {
            accepted = base::accept_ipv4(listener.get());
            break;
          } catch (const std::system_error&) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }
        base::TlsServerStream stream = base::TlsServerStream::accept(
            context, std::move(accepted.socket), std::chrono::seconds(5));
        for (const auto& [id, bytes] : pull.assets) {
          stream.write_all(base::as_bytes(bytes), std::chrono::seconds(10));
        }
        stream.close_notify();
      });
      base::ClientStream client = base::ClientStream::connect_tls("127.0.0.1", port, pinned);
      std::vector<std::uint8_t> buffer(64 * 1024);
      std::uint64_t received = 0;
      while (received < total) {
        const std::size_t n = client.read_some(buffer);
        if (n == 0) break;
        received += n;
      }
      server.join();
      if (received != total) throw std::runtime_error("the plain copy ended early");
    });
  });
}

// One download from resolution to all assets staged and committed; only the transport rounds are
// timed.
double transport_rounds(const testing::TestPull& pull, const std::string& resolution,
                        const std::function<std::shared_ptr<source::Source>()>& source) {
  base::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "staging");
  auto agent = std::make_shared<Poisonable<state::Agent>>(state::Agent::with_repository(
      state::testing::test_resolver(), std::make_unique<state::SystemIds>(0),
      state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
      repository::SqliteStateRepository::open_selected(dir.path() / "agent-state.db",
                                                       std::nullopt)));
  const std::string id = agent->with([&](state::Agent& machine) {
    const std::string made = machine.enqueue_download_inner(pull.command, "bench").record.id;
    machine.begin_resolution(made);
    machine.accept_owned_resolution_bytes(made, {.bytes = resolution});
    return made;
  });
  staging::StagingStore staging = staging::StagingStore::open(dir.path() / "staging");
  auto registry = std::make_shared<Registry>();
  TransferSettings settings;
  settings.workers = 4;
  const std::vector<std::shared_ptr<source::Source>> sources = {source()};
  TransportOutcome outcome = TransportOutcome::Exhausted;
  const double seconds = timed([&] {
    outcome =
        execute_transport_rounds(agent, pull.plan, sources, staging, registry, id, false, settings);
  });
  if (outcome != TransportOutcome::Completed) throw std::runtime_error("the rounds did not finish");
  const std::uint64_t peer_bytes =
      agent->with([&](state::Agent& machine) { return machine.download(id).sources.peer_bytes; });
  if (peer_bytes != pull.plan.totals.physical_bytes) {
    throw std::runtime_error("not every byte came from the peer");
  }
  for (const auto& s : sources) s->close();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = mib_requested(argc, argv);
  const std::size_t assets = mib * MIB / ASSET_BYTES;
  const std::uint64_t total = assets * ASSET_BYTES;
  std::printf("adaptive rounds: %llu MiB in %zu assets of 4 MiB, 4 workers\n",
              static_cast<unsigned long long>(mib), assets);
  const testing::TestPull pull = testing::multi_artifact_pull(
      state::PullCommand::huggingface("bench/adaptive", "main", state::Mode::Auto,
                                      state::Target::Cache),
      assets, ASSET_BYTES);
  const std::string resolution = testing::signed_resolution(pull);
  testing::TlsPeer peer(pull.plan, pull.assets);

  const double copy = plain_tls_copy(pull, total);
  const std::string& sample = pull.assets.begin()->second;
  const double sha = best_mbps(ASSET_BYTES * 16, [&] {
    return timed([&] {
      for (int i = 0; i < 16; ++i) (void)base::sha256_hex(base::as_bytes(sample));
    });
  });
  const double adaptive = best_mbps(
      total, [&] { return transport_rounds(pull, resolution, [&] { return peer.client(); }); });
  const double plain = best_mbps(total, [&] {
    return transport_rounds(pull, resolution,
                            [&] { return std::make_shared<testing::RangesOnly>(peer.client()); });
  });
  const double ceiling = 1.0 / (1.0 / copy + 1.0 / sha);
  std::printf("plain TLS copy:          %8.1f MB/s\n", copy);
  std::printf("SHA-256, one core:       %8.1f MB/s  ceiling 1/(1/TLS + 1/SHA) %.1f MB/s\n", sha,
              ceiling);
  std::printf(
      "adaptive K2K rounds:     %8.1f MB/s  ratio %.2f of the plain copy, %.2f of the "
      "ceiling\n",
      adaptive, adaptive / copy, adaptive / ceiling);
  std::printf("plain per-asset rounds:  %8.1f MB/s  adaptive/plain %.2f\n", plain,
              adaptive / plain);
  peer.stop();
  return 0;
}
