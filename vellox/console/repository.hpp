// The console's read side: the overview, families, family detail and graph, artifacts, files and
// tensors, answered from the catalog mirror in the console database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "vellox/console/database.hpp"

namespace vellox::console::repository {

// Every column of a result row under its name (or alias), in statement order, as SQLite gives it.
base::JsonObject row_dict(const base::sqlite::Row& row);
// {"savings_bytes": max(logical - physical, 0), "savings_percent": to two decimals, 0.0 for 0}.
base::JsonObject savings(std::int64_t logical_bytes, std::int64_t physical_bytes);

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

  static base::JsonObject artifact_object(const base::sqlite::Row& row);
  static base::JsonObject family_summary(const base::sqlite::Row& row);

 private:
  database::Database database_;
  std::filesystem::path state_root_;
};

}  // namespace vellox::console::repository
