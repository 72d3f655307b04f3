// Tests only: one agent process running the background worker over a state database, so that a
// test can kill it mid-download. Arguments: the state database, the origin staging root, the
// transport staging root, "origin", "transport" or "adaptive" (where the bytes come from: the
// origin, a peer read asset by asset, or a public peer over TLS on loopback read in K2K
// superframes) and "slow" or "fast". It asks for three pulls (the same keys at every start), prints
// "ready", waits until none is unfinished and exits 0 once all completed, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/program/background/testing/fixture.hpp"
#include "vellox-razod-agent/src/program/background/testing/tls_peer.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace {

using namespace vellox_razod_agent;
using namespace vellox_razod_agent::background;

constexpr std::size_t PULLS = 3;
constexpr std::size_t FILE_BYTES = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const bool adaptive = std::string(argv[4]) == "adaptive";
  const bool transport_path = adaptive || std::string(argv[4]) == "transport";
  const bool slow = std::string(argv[5]) == "slow";
  try {
    auto resolution = std::make_shared<testing::FakeResolution>();
    std::vector<testing::TestPull> pulls;
    for (std::size_t n = 0; n < PULLS; ++n) {
      pulls.push_back(testing::test_pull(
          state::PullCommand::huggingface("owner/kill-" + std::to_string(n), "main",
                                          state::Mode::Auto, state::Target::Cache),
          {{"weights.bin", testing::content(FILE_BYTES, static_cast<char>('a' + n))}},
          testing::content(FILE_BYTES, static_cast<char>('k' + n))));
      resolution->add(pulls.back());
    }
    std::map<std::string, std::string> assets;
    for (const auto& pull : pulls) assets.emplace(pull.plan.assets[0].transport_id, pull.manifest);
    // Every pull has its own bytes under the same name: one adapter per repository.
    auto by_plan = std::make_shared<std::map<std::string, std::shared_ptr<testing::FakeAdapter>>>();
    for (const auto& pull : pulls) {
      auto one = std::make_shared<testing::FakeAdapter>(pull.files);
      if (slow) {
        one->chunk = 65536;
        one->pause = std::chrono::milliseconds(15);
      }
      (*by_plan)[pull.origin.repository] = one;
    }
    class PerPlan final : public OriginAdapterFactory {
     public:
      explicit PerPlan(decltype(by_plan) adapters) : adapters_(std::move(adapters)) {}
      OriginAdapterSet create(const origin::OriginPlan& plan) override {
        auto adapter = adapters_->at(plan.repository);
        adapter->serve(plan);
        return {adapter, nullptr};
      }

     private:
      decltype(by_plan) adapters_;
    };

    StartOptions options;
    options.resolution_source = resolution;
    options.origin_factory = std::make_shared<PerPlan>(by_plan);
    options.origin_staging = std::make_shared<origin_transfer::OriginStagingStore>(
        origin_transfer::OriginStagingStore::open(argv[2]));
    if (transport_path) {
      // A peer serves the transport assets of every plan.
      TransportWorker worker;
      worker.staging =
          std::make_shared<staging::StagingStore>(staging::StagingStore::open(argv[3]));
      worker.settings.workers = 2;
      worker.settings.marginal.total_lanes = 2;
      class PerRevision final : public TransportSourceGraphProvider {
       public:
        PerRevision(std::map<std::string, std::string> assets, bool slow, bool tls)
            : assets_(std::move(assets)), slow_(slow), tls_(tls) {}
        SourceGraph build(const state::PullCommand&, const transport::TransportPlan& plan,
                          const origin::OriginPlan& origin_plan) override {
          SourceGraph graph;
          graph.origin_plan = origin_plan;
          if (tls_) {
            // One public peer per plan, serving it from this process over loopback TLS.
            std::map<std::string, std::string> served;
            for (const auto& asset : plan.assets) {
              served.emplace(asset.transport_id, assets_.at(asset.transport_id));
            }
            auto& peer = peers_[plan.revision_id];
            if (!peer) peer = std::make_unique<testing::TlsPeer>(plan, std::move(served));
            if (slow_) {
              peer->served->chunk = 65536;
              peer->served->pause = std::chrono::milliseconds(15);
            }
            graph.sources = {peer->client()};
            return graph;
          }
          auto peer = std::make_shared<testing::MemorySource>("peer-a", state::SourceClass::Peer,
                                                              plan.revision_id, assets_);
          if (slow_) {
            peer->chunk = 65536;
            peer->pause = std::chrono::milliseconds(15);
          }
          graph.sources = {peer};
          return graph;
        }

       private:
        std::map<std::string, std::string> assets_;
        bool slow_;
        bool tls_;
        std::map<std::string, std::unique_ptr<testing::TlsPeer>> peers_;
      };
      worker.provider = std::make_shared<PerRevision>(assets, slow, adaptive);
      worker.publisher = std::make_shared<testing::CheckingPublisher>();
      options.transport = std::move(worker);
    }
    state::Agent machine = state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(0),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(argv[1], std::nullopt));
    auto agent = BackgroundOriginAgent::start_internal(std::move(machine), std::move(options));
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < PULLS; ++n) {
      ids.push_back(agent->ipc_start_download(pulls[n].command, "key-" + std::to_string(n)).id);
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
      bool unfinished = false;
      bool all_completed = true;
      for (const auto& record : agent->ipc_downloads().downloads) {
        unfinished = unfinished || !state::is_terminal(record.status);
        all_completed = all_completed && record.status == state::DownloadStatus::Completed;
      }
      if (!unfinished) {
        agent->shutdown();
        return all_completed ? 0 : 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
