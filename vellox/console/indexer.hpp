// The catalog mirror: reads every artifact record and the objects they need, groups artifacts into
// families along their bases, and rewrites the console database's seven mirror tables in one
// transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "vellox/console/database.hpp"

namespace vellox::console::indexer {

struct CatalogIndexResult {
  std::string status;  // "metadata_validated" or "catalog_unavailable"
  std::int64_t families = 0;
  std::int64_t artifacts = 0;
  std::int64_t objects = 0;
  // Why the catalog is unavailable, in the error's own words (which name the damaged file), so
  // that a person can act; none while it is available.
  std::optional<std::string> problem = std::nullopt;
  friend bool operator==(const CatalogIndexResult&, const CatalogIndexResult&) = default;
};

struct SyncOptions {
  std::string workspace_id = "local";
  std::string workspace_name = "Local workspace";
};

// A catalog that cannot be opened or whose records do not validate (a VelloxError there) gives
// "catalog_unavailable" and an empty mirror. A family cycle, a missing base or an unreadable
// object throws errors::VelloxError before the database is touched; a failure while writing rolls
// the whole run back. Readers see the previous mirror or the new one, never a mixture.
CatalogIndexResult sync_catalog(const database::Database& database,
                                const std::filesystem::path& catalog, SyncOptions options = {});

namespace detail {
std::set<std::string> record_chunk_digests(const base::Json& record);
std::string root_artifact_id(const base::JsonObject& records, const std::string& artifact_id);
// The tensor_entry rows of a record, seven values each in column order.
std::vector<base::sqlite::Params> tensor_rows(const base::Json& record);
}  // namespace detail

}  // namespace vellox::console::indexer
