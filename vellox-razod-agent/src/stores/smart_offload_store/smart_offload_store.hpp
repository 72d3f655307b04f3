// The smart offload preview store: every preview the agent answered, kept in two STRICT tables of
// the agent state database (its own connection beside the download repository's), so that a
// preview is decided once per product and request id and fetched again by its plan id. Request and
// decision are stored as their canonical bytes with their digests and nothing read back is
// trusted: digests, canonical form and the decision's integrity are checked on every read, and a
// fetch classifies the stored request again and demands the same decision.
//
// A store whose schema is of a newer agent, or unreadable, is attached refusing with its code
// ("smart_offload_future_schema", "smart_offload_state_corrupt") instead of ending start-up.
// Rows are never updated or deleted. One connection, used under the shared agent's lock only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/documents/smart_offload/smart_offload.hpp"
#include "vellox-razod-agent/src/stores/store_health/store_health.hpp"

namespace vellox_razod_agent::smart_offload {

// FutureSchema and Corrupt are faults of the store's own data; the others end start-up.
std::optional<store_health::StoreFault> data_fault(SmartOffloadError error);

class SqliteSmartOffloadStore {
 public:
  // Opens the tables in the database at `path` (the agent state database), creating what is
  // missing: the path prepared as the download repository prepares it (no link, no permission for
  // others, mode 0600 when created), busy timeout 5 s, foreign keys, synchronous FULL, trusted
  // schema off, secure delete, write-ahead log. Storage, FutureSchema or Corrupt.
  static Result<SqliteSmartOffloadStore> open_selected(const std::filesystem::path& path);
  // A store that answers every operation with `fault` and holds no database.
  static SqliteSmartOffloadStore refusing(store_health::StoreFault fault);

  SqliteSmartOffloadStore(SqliteSmartOffloadStore&&) noexcept = default;
  SqliteSmartOffloadStore& operator=(SqliteSmartOffloadStore&&) noexcept = default;

  // Classifies and stores the preview of a request the caller has parsed and admitted; the same
  // request again answers the stored decision, another request under the same product and request
  // id is Conflict.
  Result<SmartOffloadPreviewDecision> create_preview(const SmartOffloadPreviewRequest& request);
  // The stored decision of `product` ("ai" or "quarn") under `plan_id`, checked as said above.
  Result<SmartOffloadPreviewDecision> get_preview(std::string_view product,
                                                  std::string_view plan_id);

  std::optional<store_health::StoreFault> fault() const { return health_->fault(); }
  // The store's own connection (tests: hooks and damage).
  base::sqlite::Connection& connection() { return *db_; }

 private:
  SqliteSmartOffloadStore(std::optional<base::sqlite::Connection> db,
                          std::shared_ptr<store_health::StoreHealth> health)
      : db_(std::move(db)), health_(std::move(health)) {}
  std::optional<SmartOffloadError> refusal() const;

  std::optional<base::sqlite::Connection> db_;
  std::shared_ptr<store_health::StoreHealth> health_;
};

}  // namespace vellox_razod_agent::smart_offload
