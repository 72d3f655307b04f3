// The console's read side: the overview, families, family detail and graph, artifacts, files and
// tensors, answered from the catalog mirror in the console database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/league.hpp"

namespace vellox::console::repository {

// Every column of a result row under its name (or alias), in statement order, as SQLite gives it.
base::JsonObject row_dict(const base::sqlite::Row& row);
// {"savings_bytes": max(logical - physical, 0), "savings_percent": to two decimals, 0.0 for 0}.
base::JsonObject savings(std::int64_t logical_bytes, std::int64_t physical_bytes);

inline constexpr std::string_view DISCOVERY_SNAPSHOT_NAME =
    "local-model-discovery-snapshot-v1.json";
inline constexpr std::uint64_t MAX_DISCOVERY_SNAPSHOT_BYTES = 16777216;

struct ProtectedLeagueFamily {
  std::string format;  // one of the five format buckets
  std::int64_t logical_bytes = 0;
  std::int64_t physical_bytes = 0;
  std::int64_t saved_bytes = 0;
  std::int64_t members = 0;
  friend bool operator==(const ProtectedLeagueFamily&, const ProtectedLeagueFamily&) = default;
};

struct ProtectedLeagueInventory {
  std::int64_t logical_bytes = 0;
  std::int64_t physical_bytes = 0;
  std::int64_t saved_bytes = 0;
  std::int64_t family_count = 0;
  std::int64_t artifact_count = 0;
  std::vector<ProtectedLeagueFamily> families;
  friend bool operator==(const ProtectedLeagueInventory&,
                         const ProtectedLeagueInventory&) = default;
};

class ConsoleRepository {
 public:
  // `state_root` ("~" expanded, made absolute, links resolved) defaults to the database's folder.
  explicit ConsoleRepository(database::Database database,
                             const std::optional<std::filesystem::path>& state_root = std::nullopt);

  const database::Database& database() const noexcept { return database_; }
  const std::filesystem::path& state_root() const noexcept { return state_root_; }

  base::Json overview() const;
  // Family summaries ordered by name (ignoring ASCII case), then id. An empty `search` or `kind`
  // filters nothing; `search` keeps its LIKE wildcards.
  base::JsonArray families(const std::optional<std::string>& search = std::nullopt,
                           const std::optional<std::string>& kind = std::nullopt) const;
  std::optional<base::Json> family(const std::string& family_id) const;
  std::optional<base::Json> graph(const std::string& family_id) const;
  std::optional<base::Json> artifact(const std::string& artifact_id) const;
  std::optional<base::JsonArray> files(const std::string& artifact_id) const;
  // Fails as a whole when a stored shape is not valid JSON.
  std::optional<base::JsonArray> tensors(const std::string& artifact_id) const;

  // The protected families of the discovery snapshot in the state root, or nullopt when it is
  // missing, a link, not a regular file, over 16 MiB, not JSON, or not a self-consistent snapshot.
  // Only a document nested beyond the reader's bound throws (base::JsonParseError).
  std::optional<ProtectedLeagueInventory> protected_league_inventory() const;

  // The League metrics document of the catalog, the protected inventory and the model files under
  // `roots` (each hashed once, in 8 MiB pieces). More than 1,000,000 classified files throw
  // errors::VelloxError "model discovery exceeds the supported file limit".
  base::Json league_metrics(const std::vector<league::ModelRoot>& roots = {}) const;

  static base::JsonObject artifact_object(const base::sqlite::Row& row);
  static base::JsonObject family_summary(const base::sqlite::Row& row);

 private:
  database::Database database_;
  std::filesystem::path state_root_;
};

}  // namespace vellox::console::repository
