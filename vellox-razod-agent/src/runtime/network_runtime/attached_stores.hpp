// The stores the shared agent's control operations delegate to, attached by start-up before the
// agent is shared. The smart offload and work provenance stores are not part of this build:
// start-up attaches their fail-closed stand-ins,
// which open without touching the disk and refuse every operation with their family's
// unavailable code, so that nothing is ever recorded or answered as if it had been.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "base/json.hpp"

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
  // Classifies and stores the preview once per product and plan id.
  virtual StoreAnswer create_preview(const base::Json& request) = 0;
  virtual StoreAnswer get_preview(std::string_view product, std::string_view preview_id) = 0;
};

class WorkProvenanceStore {
 public:
  virtual ~WorkProvenanceStore() = default;
  virtual StoreAnswer record_observation(std::string_view body, std::string_view idempotency_key,
                                         std::uint64_t now) = 0;
};

// The stand-ins of this build. Their refusals: 503 "smart_offload_preview_unavailable" (create)
// and "smart_offload_storage_unavailable" (get), "work_provenance_storage".
std::unique_ptr<SmartOffloadStore> open_unavailable_smart_offload_store();
std::unique_ptr<WorkProvenanceStore> open_unavailable_work_provenance_store();

}  // namespace vellox_razod_agent::network_runtime
