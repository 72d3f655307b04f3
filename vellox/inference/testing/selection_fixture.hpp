// A selection authority for the tests that run text tasks end to end: it approves one registered
// model for one capacity on the given certified worker of this machine, and offers it locally,
// ready and free, observed anew at every call of its source.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox/inference/capsules.hpp"
#include "vellox/inference/engine_pack.hpp"
#include "vellox/inference/model_artifact.hpp"
#include "vellox/inference/planning.hpp"
#include "vellox/inference/selection.hpp"
#include "vellox/inference/selection_consumer.hpp"
#include "vellox/inference/worker_client.hpp"
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"
#include "vellox/network/testing/compute_inference_documents.hpp"

namespace vellox::inference::testing {

// The constructor does the costly work once and keeps a selector, a profile and the host identity;
// source() then only makes fresh offers from them. Catalog, profile, calibration and offer name
// each other by digest, so a value changed in one usually has to change in the others.
class LocalSelectionAuthority {
 public:
  // The order follows the digests: the artifact id goes into the catalog and the profile, the
  // profile digest into the calibration, and both digests into the selector. `trial_profile`
  // enters only the recipe digest.
  LocalSelectionAuthority(const capsules::RegisteredTextCapsule& registration,
                          const worker_client::WorkerSpec& worker,
                          const planning::AutoExecutionPlanV0& plan,
                          const std::string& trial_profile = "reproducible") {
    namespace cia = compute_inference_adapter;
    const base::Json artifact = model_artifact::capture_model_artifact(registration);
    // A model may consist of several files; their sum is both the catalog's artifact size and the
    // base of the memory figure below.
    std::int64_t bytes = 0;
    for (const base::Json& file : artifact.at("files").as_array()) {
      bytes += *file.at("bytes").to_int64();
    }
    const std::string artifact_id = artifact.at("artifact_id").as_string();
    host_ = engine_pack::host_identity();
    base::Json catalog = vellox::testing::compute_catalog_document();
    // Rewrites the first entry of the sample document in place; fields not set here keep the
    // document's values.
    base::Json& model = catalog["models"].as_array()[0];
    model["artifact_sha256"] = artifact_id;
    model["artifact_bytes"] = bytes;
    // The catalog entry gets the planner's own maxima, while the plan's actual context goes into
    // the resources below.
    model["maximum_context_tokens"] = planning::MAXIMUM_CONTEXT_TOKENS;
    model["maximum_output_tokens"] = planning::ROLLING_OUTPUT_TOKENS;
    base::Json& runtime = catalog["runtimes"].as_array()[0];
    // The same pack digest goes into the profile, and the same host identity into each offer.
    runtime["runtime_pack_sha256"] = worker.engine_pack_sha256;
    runtime["platform"] = host_.platform;
    runtime["architecture"] = host_.architecture;
    base::Json policy = vellox::testing::compute_policy_document();
    // The thread count below is that of the machine running the test, so the policy's limit has to
    // be high enough for a large host.
    policy["limits"]["maximum_cpu_threads"] = 4096;

    // Starts from the sample vector and replaces what depends on machine, plan or model. The
    // memory is the file size, plus the larger of a fixed allowance and a tenth of the files, plus
    // a share per context token; the tenth takes over once the files exceed ten times the
    // allowance.
    cia::ResourceVectorV1 resources =
        cia::ResourceVectorV1::from_dict(vellox::testing::resource_vector_document());
    resources.cpu_threads = cia::logical_cpu_count();
    resources.context_tokens = plan.context_tokens;
    resources.input_bytes = static_cast<std::int64_t>(contracts::MAX_INPUT_TEXT_BYTES);
    // The selector's memory floor for this model and context, exactly.
    resources.ram_bytes = bytes + std::max(selection::SELECTOR_CPU_RUNTIME_ALLOWANCE, bytes / 10) +
                          plan.context_tokens * planning::CONTEXT_TOKEN_MEMORY_ALLOWANCE;
    // The worker's identity as it enters the recipe digest: another worker, pack, revision or
    // adapter gives another recipe, and so does another plan.
    const base::Json facts(
        base::JsonObject{{"adapter_version", base::Json(worker.adapter_version)},
                         {"worker_sha256", base::Json(worker.worker_sha256)},
                         {"engine_pack_sha256", base::Json(worker.engine_pack_sha256)},
                         {"upstream_revision", base::Json(worker.upstream_revision)}});
    profile_ =
        std::make_shared<selection::ExecutionProfileV1>(selection::ExecutionProfileV1::Fields{
            .model_artifact_sha256 = artifact_id,
            .runtime_pack_sha256 = worker.engine_pack_sha256,
            .kernel_sha256 = std::string(64, '9'),
            .recipe_sha256 = selection::local_execution_recipe_sha256(
                artifact_id, facts, plan.to_worker_dict(), trial_profile),
            .model_revision = std::string(40, 'a'),
            .license_spdx = "Apache-2.0",
            .languages = {"en"},
            .families = {"writing", "translation", "code", "conversation"},
            .placement_profile = plan.placement_profile,
            .output_tokens = plan.output_tokens,
            .resources = resources});
    std::vector<selection::CalibrationSampleV1> samples;
    for (const char* state : {"cold", "warm", "warm"}) {
      // The receipts must differ, so the current count ends each one: 63 d's and then 0, 1 or 2,
      // which makes 64 characters. From a tenth index on, the text would be too long.
      samples.emplace_back(selection::CalibrationSampleV1::Fields{
          .case_sha256 = std::string(64, 'c'),
          .receipt_sha256 = std::string(63, 'd') + std::to_string(samples.size()),
          .accepted = base::Json(true),
          .cache_state = state,
          .wall_millis = base::Json(100)});
    }
    // The machine digest of 64 fives stands in each offer of source() too, so calibration and
    // offer name one machine. Only English writing is calibrated here, though the profile lists
    // four families.
    const selection::TaskCalibrationV1 calibration({.profile_sha256 = profile_->profile_sha256(),
                                                    .machine_dna_sha256 = std::string(64, '5'),
                                                    .suite_sha256 = std::string(64, '3'),
                                                    .provenance_sha256 = std::string(64, '4'),
                                                    .family = "writing",
                                                    .language = "en",
                                                    .samples = std::move(samples)});
    // Approval goes by digest, and the digests are computed from the very objects passed in, so a
    // changed profile field needs no second edit here.
    selector_ =
        std::make_shared<const selection::TaskSelectorV1>(selection::TaskSelectorV1::Arguments{
            .catalog = cia::ApprovedExecutionCatalogV1::from_dict(catalog),
            .policy = cia::ComputeInferencePolicyV1::from_dict(policy),
            .profiles = {*profile_},
            .calibrations = {calibration},
            .approved_profile_digests = {profile_->profile_sha256()},
            .approved_calibration_digests = {calibration.calibration_sha256()},
            .allowed_licenses = {"Apache-2.0"}});
  }

  // The reference is good as long as this authority, or a source made by it, is alive.
  const selection::ExecutionProfileV1& profile() const { return *profile_; }

  // Each call offers the profile on this machine for the next minute.
  selection_consumer::SelectionSource source() const {
    // Captures the shared pointers and the host by value and not `this`, so the source may outlive
    // the authority. It ignores both arguments and never returns an empty result, so each task
    // gets an offer.
    return [selector = selector_, profile = profile_, host = host_](
               const base::Json&,
               const base::Json&) -> std::optional<selection_consumer::SelectionAuthoritySnapshot> {
      namespace cia = compute_inference_adapter;
      // Whole seconds, rounded down. With now = 1000 the offer is observed at 999 and expires at
      // 1059, a window of 60 seconds.
      const auto now =
          static_cast<std::int64_t>(std::floor(selection_consumer::system_clock_seconds()));
      cia::OpaqueRouteCandidateV1 route = cia::OpaqueRouteCandidateV1::from_dict(
          vellox::testing::route_candidate_document('e', "local"));
      // Exactly the profile's needs, with nothing to spare. It is set before the offer is built,
      // because the offer takes the route as it stands then.
      route.capacity = profile->fields().resources;
      const selection::ExecutionOfferV1 offer({.route = route,
                                               .platform = host.platform,
                                               .architecture = host.architecture,
                                               .backend_class = "cpu",
                                               .logical_cpu_count = cia::logical_cpu_count(),
                                               .machine_dna_sha256 = std::string(64, '5'),
                                               .profile_sha256 = profile->profile_sha256(),
                                               .quote_sha256 = std::string(64, '8'),
                                               .observed_unix = now - 1,
                                               .expires_unix = now + 59,
                                               .maximum_cost_cu = 0,
                                               .model_state = "ready"});
      // The offer's own digest is its approval. The times are part of the offer, so the digest is
      // computed anew for each one and not kept.
      return selection_consumer::SelectionAuthoritySnapshot(selector, {offer},
                                                            {offer.offer_sha256()});
    };
  }

 private:
  engine_pack::HostIdentity host_;
  // Shared rather than owned, since each source handed out holds on to the profile and the
  // selector as well.
  std::shared_ptr<const selection::ExecutionProfileV1> profile_;
  std::shared_ptr<const selection::TaskSelectorV1> selector_;
};

}  // namespace vellox::inference::testing
