// The background worker's planning cost against moving the bytes it plans: one call of the asset
// assignment planner for 4,096 missing assets over 32 sources (probes answered in memory, in
// parallel batches of eight; once with the worker's limit of 256 assets, once unlimited), against
// the SHA-256 of one 1 MiB range, the least work one planned range costs its receiver. The
// planner's cost per asset must stay negligible next to that. Options: --sources=N (default 32).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/transfer/assignment/assignment.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace {

namespace va = vellox_razod_agent;
using Clock = std::chrono::steady_clock;

// The 64 digits match a SHA-256 in hex, and 65 bytes leave room for the terminator. Changing the
// first digit keeps the kinds of id apart: hex(1) and hex(1, 'b') share their last digit, but the
// second starts with b. The artifact id starts with a, object ids with 0 and asset digests with b.
std::string hex(std::uint64_t value, char first = '0') {
  char text[65];
  std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(value));
  std::string out(text);
  if (first != '0') out[0] = first;
  return out;
}

// Gives 1 + 2 * objects assets: the manifest at ordinal 0, then the metadata of each object, then
// the payloads in the same object order. With 2,048 objects the metadata takes ordinals 1 to 2,048
// and the payloads 2,049 to 4,096.
va::transport::TransportPlan plan_of(std::size_t objects) {
  va::transport::TransportPlan plan;
  plan.format = std::string(va::transport::TRANSPORT_PLAN_FORMAT);
  plan.version = va::transport::TRANSPORT_PLAN_VERSION;
  const std::string artifact = hex(0, 'a');
  plan.artifacts.push_back({.id = artifact,
                            .name = "model",
                            .kind = va::transport::TransportArtifactKind::Checkpoint,
                            .base_artifact = std::nullopt,
                            .manifest_size = 100,
                            .codec = std::nullopt});
  // The ordinal and the digest both come from the number of assets before the push, so an ordinal
  // is also the asset's index and no two digests are equal. The byte total is kept in step here,
  // so assets have to be added through this lambda.
  const auto add = [&](va::transport::AssetKind kind, std::string path, std::uint64_t bytes) {
    va::transport::TransportAsset asset{.ordinal = plan.assets.size(),
                                        .kind = kind,
                                        .transport_id = {},
                                        .path = std::move(path),
                                        .bytes = bytes,
                                        .sha256 = hex(plan.assets.size() + 1, 'b')};
    // Computed from the asset itself, so it has to wait until the other fields are set.
    asset.transport_id = va::transport::transport_id(asset);
    plan.assets.push_back(asset);
    plan.totals.physical_bytes += bytes;
  };
  add(va::transport::AssetKind::ArtifactManifest, "manifests/" + artifact + ".json", 100);
  for (std::size_t i = 0; i < objects; ++i) {
    // The physical size is the 1,048,576 payload bytes plus the 1,024 metadata bytes, the same
    // sizes as the two assets added for the object below.
    plan.objects.push_back({.id = hex(i + 1), .stored_size = 1 << 20, .physical_size = 1049600});
  }
  for (const auto& object : plan.objects) {
    add(va::transport::AssetKind::ObjectMetadata, "objects/00/" + object.id + "/metadata.json",
        1024);
  }
  for (const auto& object : plan.objects) {
    add(va::transport::AssetKind::ObjectPayload, "objects/00/" + object.id + "/payload", 1 << 20);
  }
  plan.totals.assets = plan.assets.size();
  // Taken last, when the artifacts, objects, assets and totals are in place; main gives this same
  // id to the sources.
  plan.revision_id = plan.computed_revision_id();
  return plan;
}

// Holds every asset; answers probes from memory.
class HeldEverything final : public va::source::Source {
 public:
  HeldEverything(std::string id, std::string revision)
      : id_(std::move(id)), revision_(std::move(revision)) {}
  std::string source_id() const override { return id_; }
  va::state::SourceClass source_class() const override { return va::state::SourceClass::Peer; }
  // The probe limit of 4,096 is one less than the 4,097 assets main plans for, so a probe that
  // keeps to it cannot ask for the whole plan at once.
  va::source::SourceCapabilities capabilities() override {
    return {.source_id = id_,
            .revision_id = revision_,
            .max_probe_assets = 4096,
            .supports_head = true,
            .supports_ranges = true,
            .supports_probe = true,
            .source_class = va::state::SourceClass::Peer};
  }
  // The answer has one entry per asked asset, and an empty question gets an empty answer. It costs
  // one small allocation, so the measured time is mostly the planner's own.
  std::vector<bool> probe(std::string_view,
                          std::span<const va::transport::TransportAsset> assets) override {
    return std::vector<bool>(assets.size(), true);
  }
  // There are no bytes behind this source, so a head or a range read throws instead of returning
  // made-up data.
  va::source::SourceHead head(const va::transport::TransportAsset&) override {
    throw va::source::SourceFailure(va::source::SourceError::Invalid);
  }
  std::uint64_t read_range(const va::transport::TransportAsset&, std::uint64_t, std::uint64_t,
                           std::string_view, va::source::ByteSink&) override {
    throw va::source::SourceFailure(va::source::SourceError::Invalid);
  }
  void cancel(std::string_view) override {}
  void close() override {}

 private:
  std::string id_;
  std::string revision_;
};

// Takes the fastest run, not the mean, because interruptions by the system can only add time. The
// result of run() is dropped, so a callable that has something to report must store it through a
// capture.
template <typename F>
double best_seconds(int runs, F&& run) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t source_count = 32;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The offset 10 is the length of "--sources=". Other arguments are ignored, and the last of
    // several such options wins.
    if (arg.starts_with("--sources=")) source_count = std::strtoull(arg.c_str() + 10, nullptr, 10);
  }
  const va::transport::TransportPlan plan = plan_of(2048);  // 4,097 assets
  std::vector<va::repository::AssetProgress> progress;
  // One pending row per asset, in plan order, with no bytes, source or attempts, so that the
  // planner finds all of them still to be fetched.
  for (const auto& asset : plan.assets) {
    progress.push_back({.download_id = std::string(32, 'd'),
                        .ordinal = asset.ordinal,
                        .kind = asset.kind,
                        .transport_id = asset.transport_id,
                        .path = asset.path,
                        .expected_bytes = asset.bytes,
                        .expected_sha256 = asset.sha256,
                        .completed_bytes = 0,
                        .state = va::repository::AssetProgressState::Pending,
                        .selected_source = std::nullopt,
                        .attempts = 0,
                        .verified_at = std::nullopt,
                        .generation = 0});
  }
  std::vector<std::shared_ptr<va::source::Source>> sources;
  for (std::size_t i = 0; i < source_count; ++i) {
    sources.push_back(
        std::make_shared<HeldEverything>("peer-" + std::to_string(i), plan.revision_id));
  }

  const std::vector<std::uint8_t> range(1 << 20, 0x5a);
  const double sha = best_seconds(20, [&] {
    // The volatile result keeps the compiler from dropping a hash that nobody reads.
    volatile auto digest = base::sha256_hex(base::ByteView(range.data(), range.size()));
    (void)digest;
  });
  const auto planning = [&](std::uint64_t limit) {
    std::size_t planned = 0;
    // Each of the five runs starts from the same unchanged progress and sources, so they do equal
    // work and the count kept from the last one holds for the fastest too.
    const double seconds = best_seconds(5, [&] {
      planned = va::assignment::plan_asset_assignments_excluding_with_probes(
                    plan, progress, sources, {},
                    {.exclude_peer_classes = false, .parallel_probes = true, .asset_limit = limit})
                    .assignments.size();
    });
    return std::pair(seconds, planned);
  };
  const auto [limited, limited_assets] = planning(256);
  const auto [whole, whole_assets] = planning(va::assignment::NO_ASSET_LIMIT);

  std::printf("sha256 of one 1 MiB range: %.1f us\n", sha * 1e6);
  for (const auto& [name, seconds, assets] : {std::tuple("limit 256", limited, limited_assets),
                                              std::tuple("unlimited", whole, whole_assets)}) {
    // Divides by the assets that were assigned, not by those in the plan, so the limited run is
    // charged for at most 256. A ratio of 0.01 would mean that planning one asset takes a
    // hundredth of the time of hashing one range.
    const double per_asset = seconds / static_cast<double>(assets);
    std::printf(
        "plan (%s): %zu assets over %zu sources in %.2f ms, %.2f us per asset, "
        "ratio to one range's sha256 %.4f\n",
        name, assets, source_count, seconds * 1e3, per_asset * 1e6, per_asset / sha);
  }
  return 0;
}
