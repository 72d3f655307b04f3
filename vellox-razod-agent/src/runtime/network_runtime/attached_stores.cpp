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

}  // namespace

std::unique_ptr<SmartOffloadStore> open_unavailable_smart_offload_store() {
  return std::make_unique<UnavailableSmartOffload>();
}
std::unique_ptr<WorkProvenanceStore> open_unavailable_work_provenance_store() {
  return std::make_unique<UnavailableWorkProvenance>();
}

}  // namespace vellox_razod_agent::network_runtime
