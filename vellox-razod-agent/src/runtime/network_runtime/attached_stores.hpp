// The stores the shared agent's control operations delegate to, attached by start-up before the
// agent is shared: the smart offload store and the work provenance ledger behind their adapters
// (a store attached refusing answers its fault's status and code). The compute substitution and
// compute provider enrollment stores are held by the shared agent itself, typed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/smart_offload/smart_offload.hpp"
#include "vellox-razod-agent/src/stores/smart_offload_store/smart_offload_store.hpp"
#include "vellox-razod-agent/src/stores/work_provenance/work_provenance_store.hpp"

namespace vellox_razod_agent::network_runtime {

// A refused operation: the HTTP status and code the route answers.
struct StoreRefusal {
  int status = 503;
  std::string_view code;
  friend bool operator==(const StoreRefusal&, const StoreRefusal&) = default;
};
// The operation's document, or its refusal.
using StoreAnswer = std::variant<base::Json, StoreRefusal>;

class SmartOffloadStore {
 public:
  virtual ~SmartOffloadStore() = default;
  // Classifies and stores the preview once per product and request id.
  virtual StoreAnswer create_preview(const smart_offload::SmartOffloadPreviewRequest& request) = 0;
  virtual StoreAnswer get_preview(std::string_view product, std::string_view preview_id) = 0;
};

class WorkProvenanceStore {
 public:
  virtual ~WorkProvenanceStore() = default;
  virtual StoreAnswer record_observation(std::string_view body, std::string_view idempotency_key,
                                         std::uint64_t now) = 0;
};

// The real stores behind the shared agent's interfaces: documents answered as the control API
// writes them, errors as their status and code.
std::unique_ptr<SmartOffloadStore> attach_smart_offload_store(
    smart_offload::SqliteSmartOffloadStore store);
std::unique_ptr<WorkProvenanceStore> attach_work_provenance_store(
    work_provenance::WorkProvenanceStore store);

}  // namespace vellox_razod_agent::network_runtime
