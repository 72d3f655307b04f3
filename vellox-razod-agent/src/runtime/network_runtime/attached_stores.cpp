/*
 * Wraps the two concrete stores so that the agent can call them through abstract interfaces. Each
 * wrapper owns its store by value and passes a call straight on; one shared template then turns
 * the store's document-or-error variant into JSON or a refusal. The wrapper classes are local to
 * this source, so the two factories at the end are the way to obtain them.
 */
#include "vellox-razod-agent/src/runtime/network_runtime/attached_stores.hpp"

#include <utility>
#include <variant>

namespace vellox_razod_agent::network_runtime {
namespace {

constexpr StoreRefusal refusal(std::string_view code) { return StoreRefusal{503, code}; }

// A new document type needs to_json, and its error type needs http_status and code overloads that
// lookup can reach from here. The refusal keeps only a view of the code, so the text behind it
// must outlive the answer.
template <class Document, class Error>
StoreAnswer answer(std::variant<Document, Error> result) {
  // The error is tested first because std::get throws when the variant holds the other
  // alternative.
  if (const Error* error = std::get_if<Error>(&result)) {
    return StoreRefusal{http_status(*error), code(*error)};
  }
  return std::get<Document>(result).to_json();
}

class AttachedSmartOffload final : public SmartOffloadStore {
 public:
  explicit AttachedSmartOffload(smart_offload::SqliteSmartOffloadStore store)
      : store_(std::move(store)) {}
  StoreAnswer create_preview(const smart_offload::SmartOffloadPreviewRequest& request) override {
    return answer(store_.create_preview(request));
  }
  StoreAnswer get_preview(std::string_view product, std::string_view preview_id) override {
    return answer(store_.get_preview(product, preview_id));
  }

 private:
  smart_offload::SqliteSmartOffloadStore store_;
};

class AttachedWorkProvenance final : public WorkProvenanceStore {
 public:
  explicit AttachedWorkProvenance(work_provenance::WorkProvenanceStore store)
      : store_(std::move(store)) {}
  StoreAnswer record_observation(std::string_view body, std::string_view key,
                                 std::uint64_t now) override {
    return answer(store_.record_observation(body, key, now));
  }

 private:
  work_provenance::WorkProvenanceStore store_;
};

}  // namespace

std::unique_ptr<SmartOffloadStore> attach_smart_offload_store(
    smart_offload::SqliteSmartOffloadStore store) {
  return std::make_unique<AttachedSmartOffload>(std::move(store));
}
std::unique_ptr<WorkProvenanceStore> attach_work_provenance_store(
    work_provenance::WorkProvenanceStore store) {
  return std::make_unique<AttachedWorkProvenance>(std::move(store));
}

}  // namespace vellox_razod_agent::network_runtime
