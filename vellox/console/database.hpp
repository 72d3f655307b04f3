// The console's own SQLite file: where it lives, how each connection is opened and configured, the
// scoped write and read-only sessions, and the migrations that bring a file up to SCHEMA_VERSION.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/sqlite.hpp"

namespace vellox::console::database {

inline constexpr int SCHEMA_VERSION = 8;

extern const std::string_view MIGRATION_V1;
extern const std::string_view MIGRATION_V2;
extern const std::string_view MIGRATION_V3;
extern const std::string_view MIGRATION_V4;
extern const std::string_view MIGRATION_V5;
extern const std::string_view MIGRATION_V6;
extern const std::string_view MIGRATION_V7;
extern const std::string_view MIGRATION_V8;

struct Migration {
  int version;
  std::string_view script;
};
extern const std::array<Migration, 8> MIGRATIONS;

// A handle on the database file: its absolute location and nothing else. Sessions open their own
// connections, so one Database is shared freely between threads.
class Database {
 public:
  // "~" is expanded, a relative path made absolute and links along the path resolved (missing
  // components are kept as given). Nothing on disk is touched.
  explicit Database(const std::filesystem::path& path);

  const std::filesystem::path& path() const noexcept { return path_; }

  // A new write connection: the folder is created, then foreign keys on, busy timeout 30 s, WAL
  // (switched only when the file is not in it yet) and synchronous NORMAL. The caller owns it.
  // Every connection reaches its files through base/fs (the SQLite file seam).
  base::sqlite::Connection connect() const;

  // Runs `block(connection)` on a fresh write connection and commits when it returns; a failure
  // in the block or in the commit rolls back and is rethrown unchanged. Data changes begin a
  // transaction implicitly, so a whole session commits as one.
  template <class F>
  decltype(auto) session(F&& block) const {
    base::sqlite::Connection connection = connect();
    return base::sqlite::commit_after(connection, std::forward<F>(block));
  }

  // Runs `block(connection)` on a fresh read-only, query-only connection; a missing file fails
  // and nothing is created. It never commits or rolls back.
  template <class F>
  decltype(auto) read_session(F&& block) const {
    base::sqlite::Connection connection = connect_read_only();
    return block(connection);
  }

  // Applies every migration the file lacks, each script with its version row in one BEGIN
  // IMMEDIATE transaction that re-reads the applied versions once it holds the lock, so a crash or
  // a concurrent first start never leaves a half-applied version. Versions above SCHEMA_VERSION
  // are left alone. A SQLite failure is thrown as base::sqlite::Error with its codes, its message
  // prefixed with "console database <path>: ".
  void migrate() const;

 private:
  void migrate_schema() const;
  base::sqlite::Connection connect_read_only() const;

  std::filesystem::path path_;
};

}  // namespace vellox::console::database
