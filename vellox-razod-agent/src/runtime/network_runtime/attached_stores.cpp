#include "vellox-razod-agent/src/runtime/network_runtime/attached_stores.hpp"

namespace vellox_razod_agent::network_runtime {
namespace {

constexpr StoreRefusal refusal(std::string_view code) { return StoreRefusal{503, code}; }

class UnavailableSmartOffload final : public SmartOffloadStore {
 public:
  StoreAnswer create_preview(const base::Json&) override {
    return refusal("smart_offload_preview_unavailable");
  }
  StoreAnswer get_preview(std::string_view, std::string_view) override {
    return refusal("smart_offload_storage_unavailable");
  }
};

class UnavailableWorkProvenance final : public WorkProvenanceStore {
 public:
  StoreAnswer record_observation(std::string_view, std::string_view, std::uint64_t) override {
    return refusal("work_provenance_storage");
  }
};

class UnavailableSubstitution final : public ComputeSubstitutionStore {
 public:
  StoreAnswer status_for_product(std::string_view, std::string_view) override {
    return refusal("compute_substitution_unavailable");
  }
  StoreAnswer start_authorized_session(const base::Json&, std::uint64_t) override {
    return refusal("compute_substitution_unavailable");
  }
};

class UnavailableEnrollment final : public ComputeProviderEnrollmentStore {
 public:
  StoreAnswer register_provider(const base::Json&, std::uint64_t) override {
    return refusal("compute_provider_unavailable");
  }
  StoreAnswer transition(const base::Json&, std::uint64_t) override {
    return refusal("compute_provider_unavailable");
  }
  StoreAnswer status(std::string_view) override { return refusal("compute_provider_unavailable"); }
};

}  // namespace

std::unique_ptr<SmartOffloadStore> open_unavailable_smart_offload_store() {
  return std::make_unique<UnavailableSmartOffload>();
}
std::unique_ptr<WorkProvenanceStore> open_unavailable_work_provenance_store() {
  return std::make_unique<UnavailableWorkProvenance>();
}
std::unique_ptr<ComputeSubstitutionStore> open_unavailable_compute_substitution_store() {
  return std::make_unique<UnavailableSubstitution>();
}
std::unique_ptr<ComputeProviderEnrollmentStore>
open_unavailable_compute_provider_enrollment_store() {
  return std::make_unique<UnavailableEnrollment>();
}

}  // namespace vellox_razod_agent::network_runtime
