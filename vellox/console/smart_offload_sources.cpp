#include "vellox/console/smart_offload_sources.hpp"

#include "vellox/console/razod/razod.hpp"

namespace vellox::console::smart_offload_sources {

using base::Json;
using base::JsonObject;
namespace catalog_ops = smart_offload_catalog;

std::shared_ptr<const smart_offload_coordinator::K2kStorage> k2k_storage(
    std::shared_ptr<const k2k_coverage::K2kCoverageClient> coverage,
    std::shared_ptr<razod::RazodAgentClient> razod) {
  if (coverage == nullptr || razod == nullptr) return nullptr;
  auto storage = std::make_shared<smart_offload_coordinator::K2kStorage>();
  storage->authorize = [coverage, razod](std::string_view asset_id, std::string_view revision_id,
                                         std::string_view object_sha256, std::int64_t stored_size,
                                         const Json* prior) {
    Json attestation;
    base::model::Record expectation;
    if (prior == nullptr) {
      k2k_coverage::K2kCoverageEvidence evidence =
          coverage->request({.asset_id = std::string(asset_id),
                             .revision_id = std::string(revision_id),
                             .sha256 = std::string(object_sha256),
                             .bytes_count = stored_size,
                             .minimum_verified_placements = MINIMUM_VERIFIED_PLACEMENTS});
      attestation = std::move(evidence.attestation);
      expectation = razod::k2k_coverage_expectation().validate(evidence.expectation);
    } else {
      const Json* kept = prior->find("attestation");
      attestation = kept == nullptr ? Json(nullptr) : *kept;
      const Json* expected = prior->find("expectation");
      expectation = razod::k2k_coverage_expectation().validate(expected == nullptr ? Json(nullptr)
                                                                                   : *expected);
    }
    const base::model::Record receipt = razod->authorize_k2k_coverage(attestation, expectation);
    return Json(JsonObject{{"attestation", attestation},
                           {"authorization", receipt.raw()},
                           {"expectation", expectation.raw()}});
  };
  storage->commit = [razod](std::string_view attestation_id) {
    razod->commit_k2k_coverage(std::string(attestation_id));
  };
  storage->abort = [razod](std::string_view attestation_id) {
    razod->abort_k2k_coverage(std::string(attestation_id));
  };
  storage->restore = [coverage, razod](const Json& receipt) {
    // A fresh attestation every time: the one of the offload may have expired.
    k2k_coverage::K2kCoverageEvidence evidence =
        coverage->request({.asset_id = receipt.find("asset_id")->as_string(),
                           .revision_id = receipt.find("revision_id")->as_string(),
                           .sha256 = receipt.find("object_sha256")->as_string(),
                           .bytes_count = *receipt.find("stored_size")->to_int64(),
                           .minimum_verified_placements = MINIMUM_VERIFIED_PLACEMENTS});
    const base::model::Record expectation =
        razod::k2k_coverage_expectation().validate(evidence.expectation);
    base::Bytes bytes = razod->rematerialize_k2k_coverage(evidence.attestation, expectation);
    const Json* payload = evidence.attestation.find("payload");
    const Json* id =
        payload != nullptr && payload->is_object() ? payload->find("attestation_id") : nullptr;
    if (id == nullptr || !id->is_string()) {
      throw errors::VelloxError("K2K restore attestation is invalid");
    }
    return catalog_ops::K2kRematerialization{std::move(bytes), *id};
  };
  storage->commit_restore = [razod](std::string_view attestation_id) {
    razod->commit_k2k_rematerialization(std::string(attestation_id));
  };
  return storage;
}

smart_offload_coordinator::K2kResidency k2k_residency(
    std::shared_ptr<const model_residency::ModelResidencyStore> residency) {
  return [residency = std::move(residency)](const std::string& family_id) {
    try {
      return residency != nullptr && residency->desired(family_id) == "k2k";
    } catch (const errors::VelloxError&) {
      return false;
    }
  };
}

}  // namespace vellox::console::smart_offload_sources
