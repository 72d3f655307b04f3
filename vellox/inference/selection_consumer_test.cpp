// The local task resolver over registered GGUF files on disk and a selection source built here:
// the authority snapshot, the bindings of capsules to approved artifacts, the ready offers, the
// memory fit, the choice of capacity and the admission re-check.
#include "vellox/inference/selection_consumer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/inference/model_artifact.hpp"
#include "vellox/network/testing/compute_inference_documents.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::inference::selection_consumer {
namespace {

namespace fs = std::filesystem;
namespace cia = compute_inference_adapter;
using base::Json;
using base::JsonObject;
using contracts::InferenceContractError;
using selection::ExecutionOfferV1;
using selection::ExecutionProfileV1;
using selection::TaskCalibrationV1;
using selection::TaskSelectorV1;

// Signed 64-bit, so products such as 64 * GIB are computed in 64 bits and keep the type of the
// byte counts in probes and profiles.
constexpr std::int64_t GIB = 1073741824;
// One pack digest shared by the worker facts, the catalog's runtime and every profile the fixture
// builds. The three must agree, since an offer of another pack is filtered out and admission with
// another pack is refused.
const std::string ENGINE_PACK(64, 'b');

// The facts go into the recipe digest of each fixture profile and are handed to the admission
// check again. Changing a single field here, as the "another worker" case does with worker_sha256,
// therefore makes admission fail.
Json worker_facts() {
  return Json(JsonObject{{"adapter_version", Json("vellox-worker-llama-v0.1")},
                         {"worker_sha256", Json(std::string(64, 'a'))},
                         {"engine_pack_sha256", Json(ENGINE_PACK)},
                         {"upstream_revision", Json(std::string(40, 'c'))}});
}

// Reports one CPU device and no GPU, which is enough for placements of the "cpu-v0" kind; tests of
// GPU placements append their device to the list.
Json cpu_probe(std::int64_t free, std::int64_t total) {
  return Json(JsonObject{
      {"devices", Json(base::JsonArray{Json(JsonObject{{"class", Json("cpu")},
                                                       {"memory_free_bytes", Json(free)},
                                                       {"memory_total_bytes", Json(total)}})})}});
}

// Reverse lookup in the planner's band table: 2048 gives "extended-text-2k-v1". The first band
// with that token count wins, and a count without a band gives an empty name instead of an error.
std::string band_of(std::int64_t output) {
  for (const auto& [name, tokens] : planning::OUTPUT_RESERVE_BANDS) {
    if (tokens == output) return std::string(name);
  }
  return "";
}

// One capacity of the atlas: a profile of the model with its offer on this machine.
struct Capacity {
  std::int64_t output;
  std::int64_t context;
  std::string placement = "cpu-v0";
  // Copied into the offer unchanged. Any state but "ready" in these tests keeps the offer from
  // being executable while its profile stays known.
  std::string model_state = "ready";
  // Repeated 64 times to form the offer's quote digest. Two capacities that differ only here share
  // one profile but produce two distinct offers.
  char quote = '8';
};

// A selection authority over the registered models of a temporary folder: the catalog approves
// the first model's artifact, every capacity is a calibrated profile with one ready offer, and the
// source hands out a snapshot built from the current state on every call.
class Resolver : public ::testing::Test {
 protected:
  // Writes a real model file, captures its artifact, then patches the fixture catalog to approve
  // exactly that artifact. The order matters: the folder must exist before registration, and the
  // digest and size must be known before the catalog is edited.
  Resolver() : root_(base::real_path_strict(dir_.path())) {
    base::testing::make_dir(root_ / "models");
    first_ = register_model("a.gguf", 3, "pub/a");
    const Json artifact = model_artifact::capture_model_artifact(first_);
    artifact_id_ = artifact.at("artifact_id").as_string();
    for (const Json& file : artifact.at("files").as_array()) {
      // The catalog declares one size for the whole artifact, so the sizes of its member files are
      // added up. Admission later fails when this sum and the declared size differ by even one
      // byte.
      artifact_bytes_ += *file.at("bytes").to_int64();
    }
    catalog_ = vellox::testing::compute_catalog_document();
    Json& model = catalog_["models"].as_array()[0];
    model["artifact_sha256"] = artifact_id_;
    model["artifact_bytes"] = artifact_bytes_;
    // High enough for the largest capacity used in the tests, 16384 output tokens in a context of
    // 8192.
    model["maximum_context_tokens"] = 8192;
    model["maximum_output_tokens"] = 16384;
    catalog_["runtimes"].as_array()[0]["runtime_pack_sha256"] = ENGINE_PACK;
    policy_ = vellox::testing::compute_policy_document();
    // Profiles take their thread count from the machine running the test, so the policy's limit is
    // raised well above ordinary CPU counts to keep the outcome the same on large hosts.
    policy_["limits"]["maximum_cpu_threads"] = 4096;
  }

  // Registers a file below the models folder under a given origin. The same name with another
  // identity yields another capsule id over the same bytes, which the binding test relies on.
  capsules::RegisteredTextCapsule register_model(const std::string& name, std::uint8_t fill,
                                                 const std::string& identity) {
    const fs::path path = root_ / "models" / name;
    // An existing file is left alone, so the fill has an effect only the first time a name is
    // used. To change a registered file, a test must write it directly.
    if (!fs::exists(path)) base::testing::write_file(path, model_bytes(fill));
    return capsules::detail::register_bundle({path}, {.approved_root = root_ / "models",
                                                      .display_name = name,
                                                      .source_class = "lmstudio",
                                                      .source_identity = identity});
  }
  // A small GGUF file with one tensor, whose data is the fill byte repeated 34 times. Files with
  // different fills have the same length and differ only in content, so a size comparison cannot
  // tell them apart.
  static base::Bytes model_bytes(std::uint8_t fill) {
    return vellox::testing::gguf_model_file(
        {{"general.architecture", std::string("llama")},
         {"llama.context_length", std::uint32_t{8192}},
         {"tokenizer.chat_template", std::string("{{ messages }}")}},
        {{"w", 8, 32, base::Bytes(34, fill)}});
  }

  // Builds the profile from the capacity and fixed values alone, so equal capacities give equal
  // profiles. Tests can call it again to get a profile that the current snapshot already knows.
  ExecutionProfileV1 profile_of(const Capacity& c) const {
    const std::int64_t cpus = cia::logical_cpu_count();
    cia::ResourceVectorV1 resources =
        cia::ResourceVectorV1::from_dict(vellox::testing::resource_vector_document());
    // The offer repeats this number as its logical CPU count, which keeps the two consistent on
    // whatever machine runs the test.
    resources.cpu_threads = cpus;
    resources.context_tokens = c.context;
    // Decides the memory cases of admission: 8 GiB fits a probe with 64 GiB free and does not fit
    // one with 2 GiB free.
    resources.ram_bytes = 8 * GIB;
    // GPU placements ask for one GPU and 1 GiB of its memory; a CPU placement keeps the GPU values
    // of the fixture document.
    if (c.placement != "cpu-v0") {
      resources.gpu_count = 1;
      resources.vram_bytes = GIB;
    }
    const Json plan = planning::AutoExecutionPlanV0{.context_tokens = c.context,
                                                    .output_tokens = c.output,
                                                    .output_reserve_band = band_of(c.output),
                                                    .placement_profile = c.placement}
                          .to_worker_dict();
    // The recipe digest ties together the artifact, the worker facts, the plan and the trial
    // profile "reproducible", the same one that task() requests. A change to any of these on one
    // side alone leads to a digest this profile does not carry.
    return ExecutionProfileV1({.model_artifact_sha256 = artifact_id_,
                               .runtime_pack_sha256 = ENGINE_PACK,
                               .kernel_sha256 = std::string(64, '9'),
                               .recipe_sha256 = selection::local_execution_recipe_sha256(
                                   artifact_id_, worker_facts(), plan, "reproducible"),
                               .model_revision = std::string(40, 'a'),
                               .license_spdx = "Apache-2.0",
                               .languages = {"en"},
                               .families = {"writing"},
                               .placement_profile = c.placement,
                               .output_tokens = c.output,
                               .resources = resources});
  }
  // Derives the offer from its profile and from the catalog's runtime, so a test that edits the
  // runtime, as the Metal test does, gets matching offers without further changes.
  ExecutionOfferV1 offer_of(const ExecutionProfileV1& profile, const Capacity& c) const {
    const Json runtime = catalog_.at("runtimes").at(0);
    cia::OpaqueRouteCandidateV1 route = cia::OpaqueRouteCandidateV1::from_dict(
        vellox::testing::route_candidate_document('e', "local"));
    // The route document brings a capacity of its own; it is replaced so that the route and the
    // profile declare the same resources.
    route.capacity = profile.fields().resources;
    // The offer is valid from now_ - 5 to now_ + 30 seconds, and the fixture clock reads now_ +
    // 0.75, well inside that window. The machine digest is the one named by the calibration in
    // evidence().
    return ExecutionOfferV1({.route = route,
                             .platform = runtime.at("platform").as_string(),
                             .architecture = runtime.at("architecture").as_string(),
                             .backend_class = runtime.at("backend_class").as_string(),
                             .logical_cpu_count = profile.fields().resources.cpu_threads,
                             .machine_dna_sha256 = std::string(64, '5'),
                             .profile_sha256 = profile.profile_sha256(),
                             .quote_sha256 = std::string(64, c.quote),
                             .observed_unix = now_ - 5,
                             .expires_unix = now_ + 30,
                             .maximum_cost_cu = 0,
                             .model_state = c.model_state});
  }
  // Calibrates a profile with three accepted runs, one cold and two warm, for the family and
  // language that task() asks for.
  static TaskCalibrationV1 evidence(const ExecutionProfileV1& profile) {
    std::vector<selection::CalibrationSampleV1> samples;
    int receipt = 0;
    for (const char* state : {"cold", "warm", "warm"}) {
      samples.emplace_back(selection::CalibrationSampleV1::Fields{
          .case_sha256 = std::string(64, 'c'),
          .receipt_sha256 = std::string(63, 'd') + std::to_string(receipt++),
          .accepted = Json(true),
          .cache_state = state,
          .wall_millis = Json(100)});
    }
    return TaskCalibrationV1({.profile_sha256 = profile.profile_sha256(),
                              .machine_dna_sha256 = std::string(64, '5'),
                              .suite_sha256 = std::string(64, '3'),
                              .provenance_sha256 = std::string(64, '4'),
                              .family = "writing",
                              .language = "en",
                              .samples = std::move(samples)});
  }

  // Rebuilds everything from the fixture's fields, so edits to capacities_, catalog_ or policy_
  // show up in the next snapshot while earlier snapshots keep their state.
  SelectionAuthoritySnapshot current_snapshot() const {
    std::vector<ExecutionProfileV1> profiles;
    std::vector<TaskCalibrationV1> calibrations;
    std::vector<ExecutionOfferV1> offers;
    std::set<std::string> approved;
    for (const Capacity& c : capacities_) {
      const ExecutionProfileV1 profile = profile_of(c);
      // Equal profiles enter the selector once, but every capacity still gets its offer. Two
      // capacities that differ only in the quote, '8' and '9', give one profile, one calibration
      // and two offers.
      if (std::none_of(profiles.begin(), profiles.end(),
                       [&](const auto& p) { return p == profile; })) {
        profiles.push_back(profile);
        calibrations.push_back(evidence(profile));
      }
      offers.push_back(offer_of(profile, c));
      // Approval goes by the digest of the finished offer, so it is taken after the offer has been
      // built.
      approved.insert(offers.back().offer_sha256());
    }
    TaskSelectorV1::Arguments arguments{
        .catalog = cia::ApprovedExecutionCatalogV1::from_dict(catalog_),
        .policy = cia::ComputeInferencePolicyV1::from_dict(policy_),
        .profiles = profiles,
        .calibrations = calibrations,
        .approved_profile_digests = {},
        .approved_calibration_digests = {},
        .allowed_licenses = {"Apache-2.0"}};
    // Every profile and calibration is approved, so a refusal in these tests comes from the
    // condition under test and not from a missing approval.
    for (const auto& p : profiles) arguments.approved_profile_digests.insert(p.profile_sha256());
    for (const auto& c : calibrations) {
      arguments.approved_calibration_digests.insert(c.calibration_sha256());
    }
    return SelectionAuthoritySnapshot(std::make_shared<const TaskSelectorV1>(std::move(arguments)),
                                      std::move(offers), std::move(approved));
  }

  // Both callbacks hold a pointer to the fixture. A resolver therefore sees later edits to the
  // fixture's fields, and neither it nor an admission check made by it may be used after the
  // fixture is gone.
  LocalTaskInferenceResolver resolver() {
    return LocalTaskInferenceResolver(
        [this](const Json& probe, const Json& facts) -> std::optional<SelectionAuthoritySnapshot> {
          // Recorded before the snapshot is built, so asked_.back() is the latest question put to
          // the source, whichever path asked it.
          asked_.emplace_back(probe, facts);
          return current_snapshot();
        },
        [this] {
          ++clock_reads_;
          // The clock returns fractional seconds while offers carry whole ones; the 0.75 makes the
          // tests pass through that difference.
          return static_cast<double>(now_) + 0.75;
        });
  }

  // Matches the fixture profiles in family, language and trial profile, and leaves the model open.
  // Each test changes one of these to reach a refusal.
  contracts::CreateTaskInferenceRequestV1 task(std::string text = "Write a short poem") const {
    return {.text = std::move(text),
            .intent = {.surface = "model_lab",
                       .pack_id = "writing-scene",
                       .pack_version = 1,
                       .mode = "guided",
                       .trial_profile = "reproducible"},
            .family = "writing",
            .language = "en",
            .model_id = std::nullopt};
  }
  // The key must be the capsule's own id, because an entry filed under another key is not bound.
  supervisor::CapsuleMap registrations() const { return {{first_.capsule.capsule_id, first_}}; }

  // Declared before root_, since members are initialised in declaration order and root_ resolves
  // this folder's path.
  base::testing::TempDir dir_;
  fs::path root_;
  capsules::RegisteredTextCapsule first_;
  std::string artifact_id_;
  std::int64_t artifact_bytes_ = 0;
  Json catalog_;
  Json policy_;
  std::vector<Capacity> capacities_ = {{1024, 4096}};
  // A fixed time, so the validity of offers does not depend on the machine's clock.
  std::int64_t now_ = 1900000000;
  std::vector<std::pair<Json, Json>> asked_;
  // Counts how many capacities the resolver tried, as it reads the clock once for each one.
  int clock_reads_ = 0;
};

// Returns the text of the expected exception type, or an empty text when nothing was thrown. An
// exception of an unrelated type passes through and fails the test, so comparing the message
// checks the type as well.
template <typename Error>
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

TEST_F(Resolver, TheSnapshotAndTheResolverRefuseWhatTheyCannotUse) {
  const SelectionAuthoritySnapshot valid = current_snapshot();
  // A copy of the selector under its own shared pointer, so further snapshots can be built around
  // it with other offers.
  const auto selector = std::make_shared<const TaskSelectorV1>(valid.selector());
  EXPECT_EQ(
      message_of<InferenceContractError>([&] { SelectionAuthoritySnapshot(nullptr, {}, {}); }),
      "invalid internal selection snapshot");
  // Exactly the maximum number of offers is accepted, even when they are all the same offer; one
  // more is refused with the same message as a missing selector.
  const std::vector<ExecutionOfferV1> bound(selection::MAX_SELECTION_OFFERS, valid.offers()[0]);
  EXPECT_EQ(SelectionAuthoritySnapshot(selector, bound, {}).offers().size(), bound.size());
  std::vector<ExecutionOfferV1> over = bound;
  over.push_back(valid.offers()[0]);
  EXPECT_EQ(
      message_of<InferenceContractError>([&] { SelectionAuthoritySnapshot(selector, over, {}); }),
      "invalid internal selection snapshot");
  // No offers at all is a valid snapshot, unlike a source that returns no snapshot, which makes
  // the authority unavailable.
  EXPECT_TRUE(SelectionAuthoritySnapshot(selector, {}, {}).offers().empty());

  const auto noop_source = [](const Json&,
                              const Json&) -> std::optional<SelectionAuthoritySnapshot> {
    return std::nullopt;
  };
  EXPECT_EQ(message_of<InferenceContractError>([] { LocalTaskInferenceResolver({}); }),
            "selection source and clock must be callable");
  // A clock passed explicitly but empty is refused, whereas leaving the argument out, as the
  // resolver below does, is accepted.
  EXPECT_EQ(
      message_of<InferenceContractError>([&] { LocalTaskInferenceResolver(noop_source, {}); }),
      "selection source and clock must be callable");

  // A source with nothing to offer makes the authority unavailable; its own errors pass.
  const LocalTaskInferenceResolver empty(noop_source);
  EXPECT_EQ(message_of<supervisor::InferenceRuntimeUnavailableError>([&] { empty.snapshot(); }),
            "automatic inference authority is unavailable");
  EXPECT_EQ(message_of<supervisor::InferenceRuntimeUnavailableError>(
                [&] { empty(task(), registrations()); }),
            "automatic inference authority is unavailable");
  const LocalTaskInferenceResolver failing(
      [](const Json&, const Json&) -> std::optional<SelectionAuthoritySnapshot> {
        throw std::runtime_error("authority offline");
      });
  EXPECT_EQ(message_of<std::runtime_error>([&] { failing.snapshot(); }), "authority offline");
}

TEST_F(Resolver, EachApprovedArtifactIsBoundToTheFirstCapsuleWhoseFilesHashToIt) {
  const SelectionAuthoritySnapshot snapshot = current_snapshot();
  // The same file registered from two origins: two capsule ids, one artifact.
  const capsules::RegisteredTextCapsule second = register_model("a.gguf", 3, "pub/b");
  ASSERT_NE(second.capsule.capsule_id, first_.capsule.capsule_id);
  // std::min returns a reference to one of the two named registrations, not a copy of a temporary,
  // so it stays valid for the loop below.
  const auto& earlier = std::min(first_, second, [](const auto& a, const auto& b) {
    return a.capsule.capsule_id < b.capsule.capsule_id;
  });
  // The same two entries in both insertion orders must bind the capsule with the lower id, so the
  // choice does not depend on how the map was filled.
  for (const supervisor::CapsuleMap& map :
       {supervisor::CapsuleMap{{first_.capsule.capsule_id, first_},
                               {second.capsule.capsule_id, second}},
        supervisor::CapsuleMap{{second.capsule.capsule_id, second},
                               {first_.capsule.capsule_id, first_}}}) {
    const Bindings bindings = LocalTaskInferenceResolver::verified_bindings(snapshot, map);
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].first, artifact_id_);
    EXPECT_EQ(bindings[0].second.capsule.capsule_id, earlier.capsule.capsule_id);
  }

  struct Case {
    const char* name;
    // A function, so that the registration, including any file it writes, is made when the case
    // runs and not when the table is built.
    std::function<supervisor::CapsuleMap()> registrations;
    bool bound;
  };
  const std::vector<Case> cases = {
      {"its own id", [&] { return registrations(); }, true},
      {"filed under another key",
       [&] {
         return supervisor::CapsuleMap{{std::string(64, 'f'), first_}};
       },
       false},
      {"without snapshots",
       [&] {
         capsules::RegisteredTextCapsule r = first_;
         r.snapshots.clear();
         return supervisor::CapsuleMap{{r.capsule.capsule_id, r}};
       },
       false},
      {"without approved roots",
       [&] {
         capsules::RegisteredTextCapsule r = first_;
         r.approved_roots.clear();
         return supervisor::CapsuleMap{{r.capsule.capsule_id, r}};
       },
       false},
      {"another model of the same size",
       [&] {
         // Fill 4 instead of 3 gives a file of the same length, so only hashing its content can
         // exclude it.
         const capsules::RegisteredTextCapsule other = register_model("b.gguf", 4, "pub/c");
         return supervisor::CapsuleMap{{other.capsule.capsule_id, other}};
       },
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalTaskInferenceResolver::verified_bindings(snapshot, c.registrations()).size(),
              c.bound ? 1u : 0u)
        << c.name;
  }

  // A capsule whose files changed since registration is skipped; the others are still bound.
  const capsules::RegisteredTextCapsule changed = register_model("c.gguf", 3, "pub/d");
  base::testing::write_file(root_ / "models" / "c.gguf", model_bytes(5));
  const Bindings bindings = LocalTaskInferenceResolver::verified_bindings(
      snapshot, {{changed.capsule.capsule_id, changed}, {first_.capsule.capsule_id, first_}});
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].second, first_);
}

TEST_F(Resolver, ReadyOffersAreLocalFreeReadyAndOfABoundModel) {
  // Equal to the profile of the fixture's default capacity, so the selector of the base snapshot
  // knows it by its digest.
  const ExecutionProfileV1 cpu = profile_of({1024, 4096});
  const Bindings bindings = {{artifact_id_, first_}};
  struct Case {
    const char* name;
    // Changes a copy of the fields, from which a new offer is built, so each case differs from the
    // ready offer in one field.
    std::function<void(ExecutionOfferV1::Fields&)> change;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"ready", [](auto&) {}, true},
      {"cost 1", [](auto& o) { o.maximum_cost_cu = 1; }, false},
      {"personal", [](auto& o) { o.route.route_class = "personal"; }, false},
      {"shared", [](auto& o) { o.route.route_class = "shared"; }, false},
      {"missing", [](auto& o) { o.model_state = "missing"; }, false},
      {"corrupt", [](auto& o) { o.model_state = "corrupt"; }, false},
      {"unknown profile", [](auto& o) { o.profile_sha256 = std::string(64, 'f'); }, false},
  };
  const SelectionAuthoritySnapshot base = current_snapshot();
  const auto selector = std::make_shared<const TaskSelectorV1>(base.selector());
  for (const Case& c : cases) {
    ExecutionOfferV1::Fields fields = offer_of(cpu, {1024, 4096}).fields();
    c.change(fields);
    // The set of approved offers is empty here, yet the unchanged offer still counts as ready:
    // this step does not look at offer approval.
    const SelectionAuthoritySnapshot snapshot(selector, {ExecutionOfferV1(fields)}, {});
    EXPECT_EQ(LocalTaskInferenceResolver::ready_offers(snapshot, bindings).size(),
              c.ready ? 1u : 0u)
        << c.name;
  }
  EXPECT_TRUE(LocalTaskInferenceResolver::ready_offers(base, {}).empty());

  // The placement and engine-pack filters, absent, filter nothing.
  const SelectionAuthoritySnapshot& snapshot = base;
  EXPECT_EQ(LocalTaskInferenceResolver::ready_offers(snapshot, bindings, "cpu-v0").size(), 1u);
  EXPECT_TRUE(
      LocalTaskInferenceResolver::ready_offers(snapshot, bindings, "metal-full-v0").empty());
  EXPECT_EQ(LocalTaskInferenceResolver::ready_offers(snapshot, bindings, std::nullopt, ENGINE_PACK)
                .size(),
            1u);
  EXPECT_TRUE(LocalTaskInferenceResolver::ready_offers(snapshot, bindings, std::nullopt,
                                                       std::string(64, 'f'))
                  .empty());
}

// System memory keeps a reserve of an eighth of its total, at least 1 GiB. With 16 GiB free of 32,
// the reserve is 4, so 12 GiB (12884901888 bytes) fits and one byte more does not. With 6 GiB free
// of 6, an eighth would be 0.75 GiB, so the minimum applies and 5 GiB is the limit.
TEST(LocalProbeFit, TheReservesOfTheSystemMetalAndCudaDevices) {
  const auto profile = [](const char* placement, std::int64_t ram, std::int64_t vram) {
    cia::ResourceVectorV1 r =
        cia::ResourceVectorV1::from_dict(vellox::testing::resource_vector_document());
    r.ram_bytes = ram;
    // Compared as a string view because the placement is a plain character pointer, and == on two
    // pointers would compare addresses.
    r.gpu_count = std::string_view(placement) == "cpu-v0" ? 0 : 1;
    r.vram_bytes = vram;
    return ExecutionProfileV1({.model_artifact_sha256 = std::string(64, '7'),
                               .runtime_pack_sha256 = std::string(64, '8'),
                               .kernel_sha256 = std::string(64, '9'),
                               .recipe_sha256 = std::string(64, '4'),
                               .model_revision = std::string(40, 'a'),
                               .license_spdx = "MIT",
                               .languages = {"en"},
                               .families = {"code"},
                               .placement_profile = placement,
                               .output_tokens = 1024,
                               .resources = r});
  };
  // Takes the sizes as JSON values, so a case can pass a boolean or an integer of 2^63, which does
  // not fit a signed 64-bit number. Such a device must make the probe unfit, not throw.
  const auto device = [](const char* kind, Json free, Json total) {
    return Json(JsonObject{{"class", Json(kind)},
                           {"memory_free_bytes", std::move(free)},
                           {"memory_total_bytes", std::move(total)}});
  };
  // Plenty of system memory beside the devices of each case.
  const auto probe = [&](std::vector<Json> devices) {
    // With a 64 GiB total the reserve is 8, leaving 56 GiB. That is why the Metal case asking for
    // 60 GiB fails although its device has 100 GiB free.
    base::JsonArray all{device("cpu", Json(64 * GIB), Json(64 * GIB))};
    for (Json& d : devices) all.push_back(std::move(d));
    return Json(JsonObject{{"devices", Json(std::move(all))}});
  };
  struct Case {
    const char* name;
    ExecutionProfileV1 profile;
    Json probe;
    bool fits;
  };
  // Metal counts the profile's RAM against the device and also against system memory: a 16 GiB
  // device keeps an eighth, so 14 GiB (15032385536) fits. CUDA counts VRAM and keeps a tenth of
  // the total, rounded down, at least 512 MiB: of 24 GiB that is 2576980377 bytes, and 20 GiB free
  // minus it leaves 18897856103. With 3 GiB free of 4, a tenth is below the minimum, so 2.5 GiB is
  // the limit.
  const std::vector<Case> cases = {
      {"cpu at the limit", profile("cpu-v0", 12884901888, 0), cpu_probe(17179869184, 34359738368),
       true},
      {"cpu one byte over", profile("cpu-v0", 12884901889, 0), cpu_probe(17179869184, 34359738368),
       false},
      {"cpu with the minimum reserve", profile("cpu-v0", 5368709120, 0),
       cpu_probe(6442450944, 6442450944), true},
      {"cpu one byte over the minimum reserve", profile("cpu-v0", 5368709121, 0),
       cpu_probe(6442450944, 6442450944), false},
      {"no cpu device", profile("cpu-v0", GIB, 0), Json(JsonObject{{"devices", Json::array()}}),
       false},
      {"two cpu devices that disagree", profile("cpu-v0", GIB, 0),
       Json(JsonObject{
           {"devices", Json(base::JsonArray{device("cpu", Json(8 * GIB), Json(16 * GIB)),
                                            device("cpu", Json(9 * GIB), Json(16 * GIB))})}}),
       false},
      {"two cpu devices that agree", profile("cpu-v0", GIB, 0),
       Json(JsonObject{
           {"devices", Json(base::JsonArray{device("cpu", Json(8 * GIB), Json(16 * GIB)),
                                            device("cpu", Json(8 * GIB), Json(16 * GIB))})}}),
       true},
      {"metal at the limit", profile("metal-full-v0", 15032385536, 1),
       probe({device("integrated-gpu", Json(17179869184), Json(17179869184))}), true},
      {"metal one byte over", profile("metal-full-v0", 15032385537, 1),
       probe({device("integrated-gpu", Json(17179869184), Json(17179869184))}), false},
      {"metal on a discrete gpu", profile("metal-full-v0", 15032385536, 1),
       probe({device("gpu", Json(17179869184), Json(17179869184))}), true},
      {"metal with two devices", profile("metal-full-v0", GIB, 1),
       probe({device("gpu", Json(17179869184), Json(17179869184)),
              device("integrated-gpu", Json(17179869184), Json(17179869184))}),
       false},
      {"metal system memory short", profile("metal-full-v0", 60 * GIB, 1),
       probe({device("integrated-gpu", Json(100 * GIB), Json(100 * GIB))}), false},
      {"cuda at the limit", profile("cuda-full-v0", GIB, 18897856103),
       probe({device("gpu", Json(21474836480), Json(25769803776))}), true},
      {"cuda one byte over", profile("cuda-full-v0", GIB, 18897856104),
       probe({device("gpu", Json(21474836480), Json(25769803776))}), false},
      {"cuda with the minimum reserve", profile("cuda-full-v0", GIB, 2684354560),
       probe({device("gpu", Json(3221225472), Json(4294967296))}), true},
      {"cuda one byte over the minimum reserve", profile("cuda-full-v0", GIB, 2684354561),
       probe({device("gpu", Json(3221225472), Json(4294967296))}), false},
      {"cuda on an integrated gpu", profile("cuda-full-v0", GIB, GIB),
       probe({device("integrated-gpu", Json(8 * GIB), Json(8 * GIB))}), false},
      {"device memory zero", profile("cuda-full-v0", GIB, GIB),
       probe({device("gpu", Json(0), Json(8 * GIB))}), false},
      {"device memory negative", profile("cuda-full-v0", GIB, GIB),
       probe({device("gpu", Json(-1), Json(8 * GIB))}), false},
      {"device memory a boolean", profile("cuda-full-v0", GIB, GIB),
       probe({device("gpu", Json(8 * GIB), Json(true))}), false},
      {"device memory beyond 64 bits", profile("cuda-full-v0", GIB, GIB),
       probe({device("gpu", Json(8 * GIB), Json::integer_from_text("9223372036854775808"))}),
       false},
      {"device free above its total", profile("cuda-full-v0", GIB, GIB),
       probe({device("gpu", Json(9 * GIB), Json(8 * GIB))}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalTaskInferenceResolver::fits_local_probe(c.profile, c.probe), c.fits) << c.name;
  }
}

TEST_F(Resolver, TheLargestOutputWinsThenTheSmallestContextThenTheNextOutput) {
  struct Case {
    const char* name;
    std::vector<Capacity> capacities;
    // The output expected in the approved plan; zero marks a case in which no capacity can run and
    // the resolver must throw.
    std::int64_t output;  // 0: no executable plan
    std::int64_t context;
    // The expected number of clock reads, one for each distinct capacity tried up to the first
    // that can run.
    int attempts;
  };
  // Capacities are tried by falling output, then by rising context, whatever their order in the
  // list. In the third case 2048/8192 and 1024/4096 are missing, so 1024/8192 is the third
  // attempt. In the fourth, the two offers of 1024/4096 are one capacity, so two attempts exhaust
  // the list.
  const std::vector<Case> cases = {
      {"all ready", {{1024, 4096}, {1024, 8192}, {2048, 8192}}, 2048, 8192, 1},
      {"the largest output acquiring",
       {{1024, 8192}, {1024, 4096}, {2048, 8192, "cpu-v0", "missing"}},
       1024,
       4096,
       2},
      {"only the larger context ready",
       {{1024, 8192}, {1024, 4096, "cpu-v0", "missing"}, {2048, 8192, "cpu-v0", "missing"}},
       1024,
       8192,
       3},
      {"two profiles of one capacity count once",
       {{1024, 4096, "cpu-v0", "missing", '8'},
        {1024, 4096, "cpu-v0", "missing", '9'},
        {2048, 8192, "cpu-v0", "missing"}},
       0,
       0,
       2},
      {"the rolling band", {{16384, 8192}, {1024, 4096}}, 16384, 8192, 1},
  };
  for (const Case& c : cases) {
    capacities_ = c.capacities;
    // Reset for each case, because the count would otherwise add up over the whole table.
    clock_reads_ = 0;
    const LocalTaskInferenceResolver resolve = resolver();
    if (c.output == 0) {
      EXPECT_EQ(message_of<supervisor::InferenceRuntimeUnavailableError>(
                    [&] { resolve(task(), registrations()); }),
                "no approved local execution is available")
          << c.name;
    } else {
      const supervisor::ResolvedTaskInference resolved = resolve(task(), registrations());
      ASSERT_TRUE(resolved.approved_plan) << c.name;
      EXPECT_EQ(*resolved.approved_plan,
                (planning::AutoExecutionPlanV0{.context_tokens = c.context,
                                               .output_tokens = c.output,
                                               .output_reserve_band = band_of(c.output),
                                               .placement_profile = "cpu-v0"}))
          << c.name;
    }
    EXPECT_EQ(clock_reads_, c.attempts) << c.name;
  }
  // The profiles and the expected plans both take their band from band_of, so a wrong name could
  // cancel out above; these lines pin the names themselves.
  EXPECT_EQ(band_of(2048), "extended-text-2k-v1");
  EXPECT_EQ(band_of(16384), "rolling-text-16k-v1");
}

TEST_F(Resolver, TheResolvedRequestRunsTheBoundCapsuleWithTheTaskUnchanged) {
  const LocalTaskInferenceResolver resolve = resolver();
  // Registered and intact on disk, but its artifact is not in the catalog, so it must neither be
  // chosen nor be reachable by pinning.
  const capsules::RegisteredTextCapsule unapproved = register_model("b.gguf", 4, "pub/c");
  supervisor::CapsuleMap both = registrations();
  both.emplace_back(unapproved.capsule.capsule_id, unapproved);
  const supervisor::ResolvedTaskInference resolved = resolve(task(), both);
  // The task left the model open; the resolver fills in the id of the bound capsule and passes
  // text and intent on as they were.
  EXPECT_EQ(resolved.request.model_id, first_.capsule.capsule_id);
  EXPECT_EQ(resolved.request.text, task().text);
  EXPECT_EQ(resolved.request.intent, task().intent);
  EXPECT_TRUE(resolved.admission_check);
  // Planning asks the source without a probe or facts.
  ASSERT_FALSE(asked_.empty());
  EXPECT_EQ(asked_.back(), std::pair(Json(), Json()));

  // A task pinned to a model resolves only to that model.
  contracts::CreateTaskInferenceRequestV1 pinned = task();
  pinned.model_id = first_.capsule.capsule_id;
  EXPECT_EQ(resolve(pinned, both).request.model_id, first_.capsule.capsule_id);
  // A registered but unapproved model and an unknown id give the same error, which is of another
  // type than the one for a bound model without a capacity that can run.
  pinned.model_id = unapproved.capsule.capsule_id;
  EXPECT_EQ(message_of<supervisor::InferenceModelUnavailableError>([&] { resolve(pinned, both); }),
            "no approved local model is present");
  pinned.model_id = std::string(64, 'f');
  EXPECT_EQ(message_of<supervisor::InferenceModelUnavailableError>([&] { resolve(pinned, both); }),
            "no approved local model is present");
  // A prompt too long for every capacity.
  EXPECT_EQ(message_of<supervisor::InferenceRuntimeUnavailableError>(
                [&] { resolve(task(std::string(30000, 'a')), both); }),
            "no approved local execution is available");
  // A task the strict reader refuses.
  contracts::CreateTaskInferenceRequestV1 wrong = task();
  wrong.language = "EN";
  EXPECT_THROW(resolve(wrong, both), InferenceContractError);
}

TEST_F(Resolver, AdmissionReselectsFromAFreshSnapshotAndEndsInTheGuard) {
  // The second capacity gives the smaller output a profile of its own, so the case that asks for
  // 512 tokens has something to be re-selected from.
  capacities_ = {{1024, 4096}, {512, 4096}};
  const LocalTaskInferenceResolver resolve = resolver();
  const supervisor::ResolvedTaskInference resolved = resolve(task(), registrations());
  ASSERT_TRUE(resolved.approved_plan);
  EXPECT_EQ(resolved.approved_plan->output_tokens, 1024);
  const Json plan = resolved.approved_plan->to_worker_dict();
  // 64 GiB minus the reserve of 8 leaves 56, far above the 8 GiB each profile asks for, so memory
  // decides nothing unless a case lowers it.
  const Json probe = cpu_probe(64 * GIB, 64 * GIB);
  const auto admit = [&](const capsules::RegisteredTextCapsule& current, const Json& actual_plan,
                         const Json& actual_probe, const Json& facts) {
    return resolved.admission_check(current, actual_plan, actual_probe, facts, resolved.request);
  };

  EXPECT_TRUE(admit(first_, plan, probe, worker_facts()));
  // The re-check asks the source with what is about to run.
  EXPECT_EQ(asked_.back(), std::pair(probe, worker_facts()));
  // A registration equal in every field passes; another fingerprint does not.
  const capsules::RegisteredTextCapsule equal = first_;
  EXPECT_TRUE(admit(equal, plan, probe, worker_facts()));
  capsules::RegisteredTextCapsule other = first_;
  // Picks a character that surely differs from the present one, so the copy departs from the
  // approved registration in the fingerprint alone.
  other.private_fingerprint[0] = other.private_fingerprint[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(admit(other, plan, probe, worker_facts()));

  struct Case {
    const char* name;
    std::function<void(Json& plan, Json& probe, Json& facts)> change;
    bool admitted;
  };
  // The actual plan may shrink to 512 tokens, which has its own profile, but may not grow past the
  // approved 1024. A context of 3000 matches no bucket, while 8192 is a bucket that no profile
  // here uses. With 2 GiB free of 64, the reserve of 8 GiB already exceeds what is free.
  const std::vector<Case> cases = {
      {"no output", [](Json& p, auto&, auto&) { p.as_object().erase("output_tokens"); }, false},
      {"a larger output",
       [](Json& p, auto&, auto&) {
         p["output_tokens"] = 2048;
         p["output_reserve_band"] = "extended-text-2k-v1";
       },
       false},
      {"a smaller output re-selected",
       [](Json& p, auto&, auto&) {
         p["output_tokens"] = 512;
         p["output_reserve_band"] = "deliberate-long-v0";
       },
       true},
      {"a context no bucket holds", [](Json& p, auto&, auto&) { p["context_tokens"] = 3000; },
       false},
      {"a context no profile has", [](Json& p, auto&, auto&) { p["context_tokens"] = 8192; },
       false},
      {"another engine pack",
       [](auto&, auto&, Json& f) { f["engine_pack_sha256"] = std::string(64, 'f'); }, false},
      {"a placement no profile offers",
       [](Json& p, auto&, auto&) { p["placement_profile"] = "cuda-full-v0"; }, false},
      {"too little memory free now",
       [](auto&, Json& probe, auto&) { probe = cpu_probe(2 * GIB, 64 * GIB); }, false},
      {"another worker", [](auto&, auto&, Json& f) { f["worker_sha256"] = std::string(64, '1'); },
       false},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so one change does not carry over into the next.
    Json p = plan, pr = probe, f = worker_facts();
    c.change(p, pr, f);
    EXPECT_EQ(admit(first_, p, pr, f), c.admitted) << c.name;
  }

  // The approved size moved: the declared sizes no longer add up.
  catalog_["models"].as_array()[0]["artifact_bytes"] = artifact_bytes_ + 1;
  EXPECT_FALSE(admit(first_, plan, probe, worker_facts()));
  catalog_["models"].as_array()[0]["artifact_bytes"] = artifact_bytes_;
  // Passing again after the value is restored shows that the check keeps no memory of the refusal
  // and that the size alone caused it.
  EXPECT_TRUE(admit(first_, plan, probe, worker_facts()));
  // The model no longer approved.
  catalog_["models"].as_array()[0]["artifact_sha256"] = std::string(64, '7');
  EXPECT_FALSE(admit(first_, plan, probe, worker_facts()));
  // Restored so that the last refusal below can come only from the changed file.
  catalog_["models"].as_array()[0]["artifact_sha256"] = artifact_id_;
  // A member file changed on disk since registration: false, not an exception.
  base::testing::write_file(root_ / "models" / "a.gguf", model_bytes(6));
  EXPECT_FALSE(admit(first_, plan, probe, worker_facts()));
}

TEST_F(Resolver, AnotherPlacementOfTheSameModelAndCapacityIsReselected) {
  // A Metal runtime: a CPU placement may use it too.
  Json& runtime = catalog_["runtimes"].as_array()[0];
  runtime["platform"] = "darwin";
  runtime["architecture"] = "arm64";
  runtime["backend_class"] = "metal";
  // Two capacities alike in output and context that differ in placement, hence two profiles and
  // two offers for the same model.
  capacities_ = {{1024, 4096, "metal-full-v0"}, {1024, 4096, "cpu-v0"}};
  const LocalTaskInferenceResolver resolve = resolver();
  const supervisor::ResolvedTaskInference resolved = resolve(task(), registrations());
  ASSERT_TRUE(resolved.approved_plan);
  const std::string approved = resolved.approved_plan->placement_profile;
  // Which of the two placements is chosen first is left open; the test takes the other one for the
  // plan that is about to run.
  const std::string other = approved == "cpu-v0" ? "metal-full-v0" : "cpu-v0";
  Json plan = resolved.approved_plan->to_worker_dict();
  plan["placement_profile"] = other;
  const Json gpu = Json(JsonObject{{"class", Json("integrated-gpu")},
                                   {"memory_free_bytes", Json(32 * GIB)},
                                   {"memory_total_bytes", Json(32 * GIB)}});
  Json probe = cpu_probe(64 * GIB, 64 * GIB);
  // Both devices are present because either placement may be the one re-checked. The GPU's 32 GiB
  // minus a reserve of 4 leaves 28, enough for the 8 GiB profile.
  probe["devices"].as_array().push_back(gpu);
  EXPECT_TRUE(resolved.admission_check(first_, plan, probe, worker_facts(), resolved.request));
  // Without that profile's offer nothing is ready on that placement.
  capacities_ = {{1024, 4096, approved}};
  EXPECT_FALSE(resolved.admission_check(first_, plan, probe, worker_facts(), resolved.request));
}

}  // namespace
}  // namespace vellox::inference::selection_consumer
