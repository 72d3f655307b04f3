// The work provenance ledger: one private SQLite database, "work-provenance.sqlite3" in the
// private folder "work-provenance" of the shared state root, holding an append-only hash chain of
// the work observations the products report, each answered with an unsigned receipt.
//
// The ledger only grows. At open the chain is verified from the checkpoint beside the database
// (store_health: only the events after it), and once in full on the owner's background thread
// after the ready line. A ledger whose chain or schema is at fault is attached refusing with
// "work_provenance_corrupt" instead of ending start-up; its file is left as it is.
//
// One connection, used under the shared agent's lock only; every write runs in one immediate
// transaction, so another process on the same file waits (up to 5 s) or fails with Storage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/documents/work_provenance/work_provenance.hpp"
#include "vellox-razod-agent/src/stores/store_health/store_health.hpp"

namespace vellox_razod_agent::work_provenance {

inline constexpr std::string_view STORE_DIRECTORY = "work-provenance";
inline constexpr std::string_view DATABASE_FILE = "work-provenance.sqlite3";

// Corrupt is a fault of the ledger's own data (a broken chain, a schema of another version, a
// receipt that does not read back): the store is attached refusing. Every other kind ends
// start-up.
std::optional<store_health::StoreFault> data_fault(WorkProvenanceError error);

class WorkProvenanceStore {
 public:
  // Opens (creating when missing) the ledger in `directory`: the folder private (0700, this user,
  // no link on the way), the database private (0600, one link), the schema, the contributor
  // identity drawn once from the system's random source, and the chain verified from its
  // checkpoint. UnsafeRoot, Storage or Corrupt.
  static Result<WorkProvenanceStore> open(const std::filesystem::path& directory);
  // A store that answers every operation with `fault` and holds no database.
  static WorkProvenanceStore refusing(store_health::StoreFault fault);

  WorkProvenanceStore(WorkProvenanceStore&&) noexcept = default;
  WorkProvenanceStore& operator=(WorkProvenanceStore&&) noexcept = default;

  // Records one observation (the exact request bytes) under its idempotency key at `now` (Unix
  // seconds), or answers the receipt recorded earlier for the same key and bytes. The event, its
  // observation row and the key's row are written in one transaction, or none of them.
  Result<WorkObservationReceipt> record_observation(std::string_view body,
                                                    std::string_view idempotency_key,
                                                    std::uint64_t now);

  // The fault the store answers with, once refusing.
  std::optional<store_health::StoreFault> fault() const { return health_->fault(); }
  const std::shared_ptr<store_health::StoreHealth>& health() const { return health_; }
  // The whole chain verified again through a connection of its own, up to the tip this open saw.
  store_health::FullVerification full_verification() const;

  const std::filesystem::path& database_path() const { return database_; }
  // The store's own connection (tests: hooks and damage); a refusing store has none.
  base::sqlite::Connection& connection() { return *db_; }

 private:
  WorkProvenanceStore(std::filesystem::path database, std::optional<base::sqlite::Connection> db,
                      std::shared_ptr<store_health::StoreHealth> health, std::uint64_t tip);

  Result<WorkObservationReceipt> record_locked(std::string_view body, std::string_view key,
                                               std::uint64_t now, const std::string& digest,
                                               const WorkObservationRequest& request);

  std::filesystem::path database_;
  std::optional<base::sqlite::Connection> db_;
  std::shared_ptr<store_health::StoreHealth> health_;
  std::uint64_t opened_tip_ = 0;  // the last sequence verified at open
};

// Reads every event of an open connection in order and checks the chain: sequences from 1 without
// gaps, each previous digest the last event's, the kinds, the digests recomputed, each receipt
// canonical and naming its own row. Nothing, Corrupt or Storage. (Tests and tools.)
std::optional<WorkProvenanceError> validate_event_chain(base::sqlite::Connection& db);

}  // namespace vellox_razod_agent::work_provenance
