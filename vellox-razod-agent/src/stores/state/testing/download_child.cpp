// Tests only: drives downloads through every stored step in an endless loop so that a test can
// kill it at any point. Argument: the state database path. It prints "ready" once the agent is
// open, then, for the keys "key-0" to "key-7", enqueues each pull and carries it from queued
// through its signed resolution, transport progress, the origin fallback and origin progress to
// completion; a download found part way after a restart is picked up where it stands. It exits
// 0 when all are complete.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/agent.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace {

using namespace vellox_razod_agent;
using repository::AssetProgressState;
using repository::DownloadClosure;
using state::DownloadStatus;

// Few downloads keep every reopening cheap; the test starts a new database when they are done.
constexpr std::size_t DOWNLOADS = 8;

void drive(state::Agent& agent, std::size_t n) {
  // Every other pull targets a model, so materialization is walked too.
  const state::PullCommand command = state::testing::hub_command(
      "owner/model-" + std::to_string(n), n % 2 == 0 ? state::Target::Cache : state::Target::Model);
  const std::string key = "key-" + std::to_string(n);
  const std::string id = agent.enqueue_download_inner(command, key).record.id;
  for (;;) {
    const state::DownloadRecord record = agent.download(id);
    switch (record.status) {
      case DownloadStatus::Queued:
        agent.begin_resolution(id);
        break;
      case DownloadStatus::Resolving:
        agent.accept_owned_resolution_bytes(id, state::testing::signed_bytes(command));
        break;
      case DownloadStatus::Downloading: {
        // Half of the downloads fall back to their origin after some transport bytes.
        if (agent.active_closure(id) == DownloadClosure::Transport) {
          const repository::AssetProgress asset = agent.asset_progress(id, 0);
          if (n % 3 == 0 && asset.completed_bytes > 0) {
            agent.activate_origin_fallback(id);
          } else if (!asset.selected_source) {
            agent.begin_asset_attempt(id, 0, "origin-hub");
          } else if (asset.state == AssetProgressState::Partial ||
                     asset.state == AssetProgressState::Pending) {
            if (asset.completed_bytes == 0) {
              agent.record_asset_transfer_range(id, 0, state::SourceClass::Origin, 0, 100);
            } else {
              agent.commit_staged_asset(
                  id, 0, "origin-hub", state::SourceClass::Origin,
                  {.transport_id = asset.transport_id,
                   .path = asset.path,
                   .sha256 = asset.expected_sha256,
                   .bytes = asset.expected_bytes,
                   .start_offset = asset.completed_bytes,
                   .transferred_bytes = asset.expected_bytes - asset.completed_bytes,
                   .prestaged_bytes = 0});
            }
          } else {
            agent.begin_verification(id);
          }
        } else {
          const repository::OriginFileProgress file = agent.origin_file_progress(id, 0);
          if (!file.selected_adapter) {
            agent.begin_origin_file_attempt(id, 0, "hub");
          } else if (file.state == AssetProgressState::Verified) {
            agent.begin_verification(id);
          } else if (file.completed_bytes == 0) {
            agent.record_origin_file_transfer_range(id, 0, 0, 1000);
          } else {
            agent.commit_staged_origin_file(
                id, 0, "hub",
                {.artifact_id = file.artifact_id,
                 .path = file.path,
                 .origin_path = file.origin_path,
                 .sha256 = file.expected_sha256,
                 .bytes = file.expected_bytes,
                 .start_offset = file.completed_bytes,
                 .transferred_bytes = file.expected_bytes - file.completed_bytes,
                 .prestaged_bytes = 0});
          }
        }
        break;
      }
      case DownloadStatus::Verifying:
        if (record.target == state::Target::Model) {
          agent.begin_materialization(id);
        } else {
          agent.complete(id);
        }
        break;
      case DownloadStatus::Materializing:
        agent.complete(id);
        break;
      default:
        return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    state::Agent agent = state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(0),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(argv[1], std::nullopt));
    std::puts("ready");
    std::fflush(stdout);
    for (std::size_t n = 0; n < DOWNLOADS; ++n) drive(agent, n);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
