// The SQLite file "runtime.db" that holds the durable state of the integration with a local Ollama
// server: where it lives, how each connection is configured, the scope every read and write runs
// in, and the numbered migrations to the current schema. It knows nothing of the rows' meaning.
// The service and the gateway helper process open the same file at once; SQLite's own locks
// (write-ahead log, 30-second busy timeout) are their only coordination.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/sqlite.hpp"

namespace vellox::ollama_runtime_database {

inline constexpr int OLLAMA_RUNTIME_SCHEMA_VERSION = 2;
extern const std::string_view MIGRATION_V1;
extern const std::string_view MIGRATION_V2;

struct Migration {
  int version;
  std::string_view script;  // statements separated by ";", each one conditional
};
extern const std::array<Migration, 2> MIGRATIONS;

// The current UTC time as "2026-01-31T08:15:02.104233Z", without the point and fraction at a
// whole second ("2026-01-31T08:15:02Z"). Stored times are compared as text.
std::string utc_now();

class OllamaRuntimeDatabase {
 public:
  // "~" is expanded, a relative path made absolute and links resolved as far as the path exists.
  // Nothing on disk is touched.
  explicit OllamaRuntimeDatabase(const std::filesystem::path& path);

  const std::filesystem::path& path() const noexcept { return path_; }

  // A new connection owned by the caller: the folder is created (0700, missing ancestors with the
  // default mode), then foreign keys on, WAL, synchronous FULL, busy timeout 30 s. Data changes
  // begin a deferred transaction when none is open. Its files are reached through base/fs (the
  // SQLite file seam).
  base::sqlite::Connection connect() const;

  // Runs `block(connection)` on a fresh connection, commits when it returns, rolls back and
  // rethrows when it or the commit fails, and closes the connection in every case.
  template <class F>
  decltype(auto) session(F&& block) const {
    base::sqlite::Connection connection = connect();
    return base::sqlite::commit_after(connection, std::forward<F>(block));
  }

  // Applies every missing migration under the write lock in one transaction, then checks the
  // file. A file with a version above the current one fails with VelloxError "Ollama runtime
  // database was created by a newer Vellox" and is left as it was.
  void migrate() const;

  // VelloxError "Ollama runtime database is unavailable" when the file does not exist (nothing is
  // created), "Ollama runtime database schema is unavailable" (the database error nested) when
  // the versions cannot be read, "Ollama runtime database schema does not match this helper"
  // unless exactly versions 1 through OLLAMA_RUNTIME_SCHEMA_VERSION are recorded.
  void require_current_schema() const;

 private:
  std::filesystem::path path_;
};

}  // namespace vellox::ollama_runtime_database
