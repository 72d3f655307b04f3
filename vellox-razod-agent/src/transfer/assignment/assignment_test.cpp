/*
 * Exercises the planner against in-memory sources whose answers and failures each test sets
 * beforehand. The fixture builds a small valid plan with matching progress rows, and tests then
 * alter rows, sources or exclusions before planning. Sources take their revision from the
 * fixture's plan when added, so a test that replaces the plan must also rebuild the progress and
 * do both before adding sources. Expected choices follow from the fixed asset sizes, which make
 * the running load of each source easy to work out by hand.
 */
#include "vellox-razod-agent/src/transfer/assignment/assignment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::assignment {
namespace {

using repository::AssetProgress;
using repository::AssetProgressState;
using source::SourceError;
using state::SourceClass;
using transport::AssetKind;
using transport::TransportAsset;

// Gives 64 hexadecimal digits, padded with zeros; `first` replaces the leading digit to keep kinds
// of id apart. hex(5, 'b') is "b", 62 zeros and "5". The padding also makes text order equal
// numeric order, which the sorting test depends on.
std::string hex(std::uint64_t value, char first = '0') {
  char text[65];
  std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(value));
  std::string out(text);
  if (first != '0') out[0] = first;
  return out;
}

// A valid plan: one manifest (100 bytes), then `objects` objects of 10 bytes of metadata and
// 1000 of payload; in plan order all metadata come before all payloads.
transport::TransportPlan plan_of(std::size_t objects) {
  transport::TransportPlan plan{.format = std::string(transport::TRANSPORT_PLAN_FORMAT),
                                .version = transport::TRANSPORT_PLAN_VERSION,
                                .revision_id = {},
                                .artifacts = {},
                                .objects = {},
                                .assets = {},
                                .totals = {}};
  const std::string artifact = hex(0, 'a');
  plan.artifacts.push_back({.id = artifact,
                            .name = "model",
                            .kind = transport::TransportArtifactKind::Checkpoint,
                            .base_artifact = std::nullopt,
                            .manifest_size = 100,
                            .codec = std::nullopt});
  const auto add = [&](AssetKind kind, std::string path, std::uint64_t bytes) {
    // The ordinal is the list size before the push, so it equals the asset's position, as the
    // planner requires. The hash uses size plus one and differs for each asset.
    TransportAsset asset{.ordinal = plan.assets.size(),
                         .kind = kind,
                         .transport_id = {},
                         .path = std::move(path),
                         .bytes = bytes,
                         .sha256 = hex(plan.assets.size() + 1, 'b')};
    // Computed last because it is derived from the asset itself, whose other fields must be set by
    // then.
    asset.transport_id = transport::transport_id(asset);
    plan.assets.push_back(asset);
    plan.totals.physical_bytes += bytes;
  };
  add(AssetKind::ArtifactManifest, "manifests/" + artifact + ".json", 100);
  for (std::size_t i = 0; i < objects; ++i) {
    plan.objects.push_back({.id = hex(i + 1), .stored_size = 1000, .physical_size = 1010});
  }
  // Metadata and payloads are added in separate loops, so an object's two files are not
  // neighbours: with two objects, the metadata are ordinals 1 and 2 and the payloads 3 and 4.
  for (const auto& object : plan.objects) {
    add(AssetKind::ObjectMetadata, "objects/00/" + object.id + "/metadata.json", 10);
  }
  for (const auto& object : plan.objects) {
    add(AssetKind::ObjectPayload, "objects/00/" + object.id + "/payload", 1000);
  }
  plan.totals.assets = plan.assets.size();
  // Derived from the plan's contents, so it comes after the assets and totals. Validating here
  // makes a broken fixture fail at its origin and not as an InvalidSource from the planner.
  plan.revision_id = plan.computed_revision_id();
  plan.validate();
  return plan;
}

// Copies the fields the planner compares with the plan and starts each row as Pending with nothing
// fetched, so every asset counts as missing until a test changes its row.
std::vector<AssetProgress> progress_of(const transport::TransportPlan& plan) {
  std::vector<AssetProgress> rows;
  for (const auto& asset : plan.assets) {
    rows.push_back({.download_id = std::string(32, 'd'),
                    .ordinal = asset.ordinal,
                    .kind = asset.kind,
                    .transport_id = asset.transport_id,
                    .path = asset.path,
                    .expected_bytes = asset.bytes,
                    .expected_sha256 = asset.sha256,
                    .completed_bytes = 0,
                    .state = AssetProgressState::Pending,
                    .selected_source = std::nullopt,
                    .attempts = 0,
                    .verified_at = std::nullopt,
                    .generation = 0});
  }
  return rows;
}

// A source whose public fields steer its answers. The planner uses only its id, class,
// capabilities and probe; the transfer methods throw or do nothing.
class ProbedSource final : public source::Source {
 public:
  ProbedSource(std::string id, SourceClass source_class, std::string revision)
      : id_(std::move(id)), class_(source_class), revision_(std::move(revision)) {}

  std::uint64_t batch = 128;
  std::optional<SourceError> capabilities_error;
  std::optional<SourceError> probe_error;
  std::set<std::uint64_t> missing;  // ordinals the source does not hold
  // Makes the answer longer than the question, which the planner must refuse.
  int extra_answers = 0;
  // Sizes of the slices asked for, in order. It needs no lock: one thread probes a given source,
  // and tests read it after planning has joined its threads.
  std::vector<std::size_t> probe_sizes;
  std::function<void()> on_probe;

  std::string source_id() const override { return id_; }
  SourceClass source_class() const override { return class_; }
  source::SourceCapabilities capabilities() override {
    if (capabilities_error) throw source::SourceFailure(*capabilities_error);
    return {.source_id = id_,
            .revision_id = revision_,
            .max_probe_assets = batch,
            .supports_head = true,
            .supports_ranges = true,
            .supports_probe = true,
            .source_class = class_};
  }
  std::vector<bool> probe(std::string_view, std::span<const TransportAsset> assets) override {
    // The hook runs first, even for a probe set to fail; a failing probe is not recorded in
    // `probe_sizes`.
    if (on_probe) on_probe();
    if (probe_error) throw source::SourceFailure(*probe_error);
    probe_sizes.push_back(assets.size());
    std::vector<bool> held;
    for (const auto& asset : assets) held.push_back(!missing.contains(asset.ordinal));
    held.resize(held.size() + extra_answers, true);
    return held;
  }
  source::SourceHead head(const TransportAsset&) override {
    throw source::SourceFailure(SourceError::Invalid);
  }
  std::uint64_t read_range(const TransportAsset&, std::uint64_t, std::uint64_t, std::string_view,
                           source::ByteSink&) override {
    throw source::SourceFailure(SourceError::Invalid);
  }
  void cancel(std::string_view) override {}
  void close() override {}

 private:
  std::string id_;
  SourceClass class_;
  std::string revision_;
};

class Planning : public ::testing::Test {
 public:
  // The same object goes into both lists: `sources_` is what the planner receives, `typed_` lets
  // tests reach the recorded calls. The order of adding gives the source index.
  std::shared_ptr<ProbedSource> add(std::string id, SourceClass source_class = SourceClass::Peer) {
    auto made = std::make_shared<ProbedSource>(std::move(id), source_class, plan_.revision_id);
    typed_.push_back(made);
    sources_.push_back(made);
    return made;
  }
  AssignmentPlan plan(PlanningOptions options = {}) {
    return plan_asset_assignments_excluding_with_probes(plan_, progress_, sources_, excluded_,
                                                        options);
  }
  // Returns nothing when planning succeeds. Exceptions other than AssignmentFailure pass through
  // and fail the test.
  std::optional<AssignmentError> error(PlanningOptions options = {}) {
    try {
      plan(options);
      return std::nullopt;
    } catch (const AssignmentFailure& failure) {
      return failure.error();
    }
  }

  transport::TransportPlan plan_ = plan_of(2);
  // Built from `plan_`, so it must be declared after it: members are initialised in order of
  // declaration.
  std::vector<AssetProgress> progress_ = progress_of(plan_);
  std::vector<std::shared_ptr<source::Source>> sources_;
  std::vector<std::shared_ptr<ProbedSource>> typed_;
  Exclusions excluded_;
};

TEST_F(Planning, LeastLoadedSourceWinsAndLowerIndexBreaksTies) {
  add("peer-a");
  add("peer-b");
  const AssignmentPlan result = plan();
  // In plan order (100, 10, 10, 1000, 1000 bytes): each asset goes to the lighter source.
  ASSERT_EQ(result.assignments.size(), 5U);
  // The manifest is a tie at zero and goes to peer-a (100). Both metadata go to peer-b (10, then
  // 20), and so does the first payload, since 20 is below 100 (1020). The last payload returns to
  // peer-a (1100).
  std::vector<std::string> chosen;
  for (const auto& a : result.assignments) chosen.push_back(a.source_id);
  EXPECT_EQ(chosen, (std::vector<std::string>{"peer-a", "peer-b", "peer-b", "peer-b", "peer-a"}));
  EXPECT_EQ(result.assignments[0].candidates, (std::vector<std::size_t>{0, 1}));
  ASSERT_EQ(result.loads.size(), 2U);
  EXPECT_EQ(result.loads[0].planned_bytes, 1100U);
  EXPECT_EQ(result.loads[1].planned_bytes, 1020U);
}

TEST_F(Planning, ResumedAssetsStayAndQuarantinedOnesMove) {
  add("peer-a");
  add("peer-b");
  // Asset 3 (a payload) was interrupted on peer-a, asset 4 quarantined from peer-a.
  progress_[3].state = AssetProgressState::Partial;
  // 400 of 1000 bytes are done, so 600 remain. By then peer-a carries 100 bytes from the manifest
  // and peer-b 10, so the load rule alone would have chosen peer-b.
  progress_[3].completed_bytes = 400;
  progress_[3].selected_source = "peer-a";
  progress_[4].state = AssetProgressState::Quarantined;
  progress_[4].selected_source = "peer-a";
  // Takes ordinal 2 out of the planning, which is why ordinals 3 and 4 are found at positions 2
  // and 3 of the result.
  progress_[2].state = AssetProgressState::Verified;
  progress_[2].completed_bytes = progress_[2].expected_bytes;
  const AssignmentPlan result = plan();
  ASSERT_EQ(result.assignments.size(), 4U);  // the verified asset is not planned
  EXPECT_EQ(result.assignments[2].ordinal, 3U);
  EXPECT_EQ(result.assignments[2].source_id, "peer-a");  // although peer-b is lighter
  EXPECT_EQ(result.assignments[2].resume_offset, 400U);
  EXPECT_EQ(result.assignments[2].bytes, 600U);
  EXPECT_EQ(result.assignments[3].ordinal, 4U);
  EXPECT_EQ(result.assignments[3].candidates, (std::vector<std::size_t>{1}));
  EXPECT_EQ(result.assignments[3].source_id, "peer-b");
}

TEST_F(Planning, AssetLimitOrdersManifestsThenDirectoriesMetadataFirst) {
  plan_ = plan_of(150);  // 301 assets
  progress_ = progress_of(plan_);
  add("peer-a");
  const AssignmentPlan result =
      plan({.exclude_peer_classes = false, .parallel_probes = false, .asset_limit = 256});
  // The cut leaves the manifest, 127 complete objects and the metadata of one more: 1 + 254 + 1.
  ASSERT_EQ(result.assignments.size(), 256U);
  EXPECT_EQ(result.assignments[0].ordinal, 0U);  // the manifest
  // Then object by object, its metadata before its payload.
  EXPECT_EQ(result.assignments[1].ordinal, 1U);
  // With 150 objects the metadata are ordinals 1 to 150, so the payload of the first object is
  // 151.
  EXPECT_EQ(result.assignments[2].ordinal, 151U);
  EXPECT_EQ(result.assignments[3].ordinal, 2U);
  EXPECT_EQ(result.assignments[4].ordinal, 152U);
  // Without a limit the plan order stays.
  const AssignmentPlan whole = plan();
  ASSERT_EQ(whole.assignments.size(), 301U);
  EXPECT_EQ(whole.assignments[2].ordinal, 2U);
}

TEST_F(Planning, ProbesAreSlicedByTheSourcesBatchAndRunEightAtATime) {
  plan_ = plan_of(3);  // 7 assets
  progress_ = progress_of(plan_);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  // Nine sources are one more than a probe batch holds, so the ninth is probed alone after the
  // first eight have finished.
  for (int i = 0; i < 9; ++i) {
    auto source = add("peer-" + std::to_string(i));
    source->batch = 3;
    source->on_probe = [&] {
      // Records the highest number of probes seen at once. A failed exchange reloads `seen`, so
      // the loop ends as soon as another thread has stored an equal or higher count.
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Holds each probe open long enough for the others of its batch to overlap with it; without
      // the pause the count might never pass one.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
    };
  }
  const AssignmentPlan result =
      plan({.exclude_peer_classes = false, .parallel_probes = true, .asset_limit = NO_ASSET_LIMIT});
  EXPECT_EQ(typed_[0]->probe_sizes, (std::vector<std::size_t>{3, 3, 1}));
  // Seven assets cannot occupy nine sources, so this also shows that sources without an asset are
  // still listed.
  EXPECT_EQ(result.loads.size(), 9U);
  EXPECT_GT(most.load(), 1);
  EXPECT_LE(most.load(), 8);
}

TEST_F(Planning, RefusalsAndLeftOutSources) {
  struct Case {
    const char* name;
    std::function<void(Planning&)> arrange;
    // Nothing here means the planning must succeed, and only then is `loads` compared.
    std::optional<AssignmentError> expected;
    std::size_t loads = 0;
  };
  const AssignmentError no_source{AssignmentError::Kind::NoAuthorizedSource};
  const AssignmentError invalid{AssignmentError::Kind::InvalidSource};
  const std::vector<Case> cases{
      {"peer classes switched off",
       [](Planning& t) {
         t.add("peer-a", SourceClass::Peer);
         t.add("lan-a", SourceClass::Lan);
         t.add("relay-a", SourceClass::Relay);
       },
       no_source},
      {"stalled capabilities leave the only source out",
       [](Planning& t) { t.add("peer-a")->capabilities_error = SourceError::Stalled; }, no_source},
      {"a stalled source is skipped, the other plans",
       [](Planning& t) {
         // Io leaves peer-a out, so the one expected load belongs to peer-b.
         t.add("peer-a")->probe_error = SourceError::Io;
         t.add("peer-b");
       },
       std::nullopt, 1},
      {"integrity from a probe stops the planning",
       [](Planning& t) { t.add("peer-a")->probe_error = SourceError::Integrity; },
       AssignmentError{AssignmentError::Kind::Source, SourceError::Integrity}},
      {"one answer too many", [](Planning& t) { t.add("peer-a")->extra_answers = 1; }, invalid},
      {"a repeated source id",
       [](Planning& t) {
         t.add("peer-a");
         t.add("peer-a");
       },
       invalid},
      {"an asset nobody holds", [](Planning& t) { t.add("peer-a")->missing = {2}; }, no_source},
      {"every missing asset excluded for the only source",
       [](Planning& t) {
         t.add("peer-a");
         // Covers all five ordinals of the default plan. Were one left out, the source would be
         // kept and probed.
         for (std::uint64_t o = 0; o < 5; ++o) t.excluded_.emplace(o, "peer-a");
       },
       no_source},
      {"an exclusion of an asset outside the plan",
       [](Planning& t) {
         t.add("peer-a");
         // The default plan ends at ordinal 4, so 99 is refused before any source is asked.
         t.excluded_.emplace(99, "peer-a");
       },
       invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so whatever an earlier case arranged must go first. The plan
    // and its progress stay as they are, since no case changes them.
    sources_.clear();
    typed_.clear();
    excluded_.clear();
    c.arrange(*this);
    const bool peers_off = std::string(c.name) == "peer classes switched off";
    const PlanningOptions options{
        .exclude_peer_classes = peers_off, .parallel_probes = false, .asset_limit = NO_ASSET_LIMIT};
    EXPECT_EQ(error(options), c.expected);
    if (peers_off) {
      // Sources dropped for their class must not even be probed.
      for (const auto& source : typed_) {
        EXPECT_TRUE(source->probe_sizes.empty());
      }
    }
    if (!c.expected) {
      // Plans a second time with the same sources, which works because planning does not change
      // its inputs.
      EXPECT_EQ(plan(options).loads.size(), c.loads);
    }
  }
  EXPECT_EQ(debug_text({AssignmentError::Kind::Source, SourceError::Stalled}), "Source(Stalled)");
}

TEST_F(Planning, ExclusionOfSomeAssetsOnlyNarrowsTheirCandidates) {
  add("peer-a");
  add("peer-b");
  // The exclusion names one asset, so peer-a is still probed and stays a candidate for the other
  // four. Only an exclusion of every missing asset drops a source altogether.
  excluded_.emplace(0, "peer-a");
  const AssignmentPlan result = plan();
  EXPECT_EQ(result.assignments[0].candidates, (std::vector<std::size_t>{1}));
  EXPECT_EQ(result.assignments[0].source_id, "peer-b");
  EXPECT_EQ(result.assignments[1].candidates, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace vellox_razod_agent::assignment
