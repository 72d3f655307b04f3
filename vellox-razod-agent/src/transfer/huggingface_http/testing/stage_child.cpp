// Stages one hub file into the origin staging store and exits, so that a test can SIGKILL it part
// way. Arguments: staging root, session id, the test authority's certificate, the fake hub's port,
// repository, revision, then the file as ordinal, artifact id, path, bytes and SHA-256, then the
// durable byte count of its progress record.
#include <cstdio>
#include <memory>
#include <string>

#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"

using namespace vellox_razod_agent;

int main(int argc, char** argv) {
  if (argc != 13) return 2;
  huggingface_http::OriginSettings settings;
  settings.hub_host = "hub.test";
  settings.hub_short_domain = "hfshort.test";
  auto tls = std::make_shared<base::TlsClientContext>();
  tls->add_trust_anchors(argv[3]);
  settings.tls = tls;
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[4]));
  for (const char* host : {"hub.test", "cdn.hub.test"}) {
    settings.connect_to.push_back({host, 443, "127.0.0.1", port});
  }
  origin::OriginFile file;
  file.ordinal = std::stoull(argv[7]);
  file.artifact_id = argv[8];
  file.path = argv[9];
  file.origin_path = argv[9];
  file.bytes = std::stoull(argv[10]);
  file.sha256 = argv[11];
  origin::OriginPlan plan;
  plan.repository = argv[5];
  plan.resolved_commit = argv[6];
  plan.files = {file};
  repository::OriginFileProgress progress;
  progress.download_id = argv[2];
  progress.ordinal = file.ordinal;
  progress.artifact_id = file.artifact_id;
  progress.path = file.path;
  progress.origin_path = file.origin_path;
  progress.expected_bytes = file.bytes;
  progress.expected_sha256 = file.sha256;
  progress.completed_bytes = std::stoull(argv[12]);
  progress.state = repository::AssetProgressState::Partial;
  progress.selected_adapter = "huggingface:http";
  try {
    const auto store = origin_transfer::OriginStagingStore::open(argv[1]);
    const auto adapter =
        huggingface_http::HuggingFaceHttpAdapter::create(settings, plan.repository, argv[6], {});
    const std::atomic<bool> cancel = false;
    store.stage_file_with_cancel(argv[2], plan, file, progress, *adapter, "origin-child", cancel);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
