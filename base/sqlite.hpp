// The one place that speaks SQLite: connections, prepared statements, rows readable by column name
// and by position, transaction guards, busy timeouts and pragmas, over the C API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace base::sqlite {

// A failure reported by SQLite; `code()` is the primary result code (SQLITE_BUSY,
// SQLITE_CONSTRAINT,
// ...), `extended_code()` the extended one.
class Error : public std::runtime_error {
 public:
  Error(int code, int extended_code, const std::string& message)
      : std::runtime_error(message), code_(code), extended_code_(extended_code) {}
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_code_; }

 private:
  int code_;
  int extended_code_;
};

// One SQL value: NULL, a 64-bit integer, a double, UTF-8 text or a blob.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(std::int64_t v) : v_(v) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(std::uint32_t v) : v_(static_cast<std::int64_t>(v)) {}
  // Sizes beyond INT64_MAX cannot be stored; they throw std::out_of_range.
  Value(std::uint64_t v);
  Value(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  bool is_integer() const noexcept { return std::holds_alternative<std::int64_t>(v_); }
  bool is_real() const noexcept { return std::holds_alternative<double>(v_); }
  bool is_text() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const noexcept { return std::holds_alternative<Bytes>(v_); }

  // Typed reads; a value of another type throws std::invalid_argument.
  std::int64_t integer() const;
  double real() const;  // an integer is widened
  const std::string& text() const;
  const Bytes& blob() const;
  std::optional<std::int64_t> optional_integer() const;
  std::optional<std::string> optional_text() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Bytes> v_;
};

using Params = std::vector<Value>;

// A materialised result row: values by position and by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<std::string>& columns() const noexcept { return *columns_; }
  const Value& operator[](std::size_t index) const;        // std::out_of_range past the end
  const Value& operator[](std::string_view column) const;  // std::out_of_range for an unknown name
  bool has(std::string_view column) const noexcept;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

class Connection;

// A prepared statement of one connection; it must not outlive the connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds positional parameters (1-based in SQL, given in order here) after a reset.
  void bind(const Params& params);
  // Runs to the next row; false when the statement is done. Write statements follow the
  // connection's transaction rule on their first step.
  bool step();
  Row row() const;  // the current row
  Value column(std::size_t index) const;
  std::size_t column_count() const noexcept;
  void reset();  // ready to bind and run again
  // True when the statement starts with INSERT, UPDATE, DELETE or REPLACE.
  bool is_data_change() const noexcept { return data_change_; }

 private:
  friend class Connection;
  Statement(Connection& connection, sqlite3_stmt* statement, bool data_change);

  Connection* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  bool data_change_ = false;
  bool started_ = false;
  std::shared_ptr<const std::vector<std::string>> columns_;
};

struct OpenOptions {
  bool read_only = false;
  bool create = true;  // ignored when read_only
  bool uri = false;    // the path is a "file:" URI
  int busy_timeout_ms = 30000;
  // Python-style transaction rule: an INSERT, UPDATE, DELETE or REPLACE that runs with no open
  // transaction first begins a deferred one, which stays open until commit() or rollback().
  bool implicit_transactions = true;
  // The database file, its journal and its write-ahead log are read, written, synced and removed
  // through base/fs (file_seam_vfs), so that its fault table and its power-cut recording reach
  // them. Locks and the shared-memory index of the log stay with SQLite's own file layer.
  bool through_fs = false;
};

// The name of the SQLite file layer over base/fs, registered (not as the default) on first use.
// Throws Error when SQLite cannot register it.
const char* file_seam_vfs();

class Connection {
 public:
  // Opens (and with `create`, creates) the database. Throws Error.
  static Connection open(const std::string& path_or_uri, OpenOptions options = {});
  static Connection open(const std::filesystem::path& path, OpenOptions options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // an open transaction is rolled back

  Statement prepare(std::string_view sql);
  // Runs one statement to its end, returning the number of rows it changed.
  std::int64_t execute(std::string_view sql, const Params& params = {});
  // Runs one statement and collects every row.
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  // The first row, or nullopt when there is none.
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // Runs a text of statements separated by semicolons. An open transaction is committed first
  // and each statement then runs on its own, without an implicit transaction.
  void execute_script(std::string_view sql);
  // Runs a text of statements inside whatever transaction is open now (nothing is committed).
  void execute_statements(std::string_view sql);

  // Commit or roll back an open transaction; both do nothing when none is open.
  void commit();
  void rollback();
  bool in_transaction() const noexcept;

  std::int64_t last_insert_rowid() const noexcept;
  std::int64_t changes() const noexcept;
  void set_busy_timeout(int milliseconds);
  bool is_open() const noexcept { return db_ != nullptr; }
  void close();  // idempotent; an open transaction is rolled back
  sqlite3* handle() const noexcept { return db_; }

  [[noreturn]] void throw_error(int code) const;
  void begin_if_needed(bool data_change);

 private:
  Connection(sqlite3* db, bool implicit_transactions)
      : db_(db), implicit_transactions_(implicit_transactions) {}

  sqlite3* db_ = nullptr;
  bool implicit_transactions_ = true;
};

// Holds the write lock from construction (BEGIN IMMEDIATE) until commit(); rolls back when it goes
// away uncommitted.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

// Rolls back whatever is open on `connection`; a failed rollback is left to the connection's
// close, which rolls back too.
void rollback_quietly(Connection& connection) noexcept;

// Runs `block(connection)` and commits when it returns; a failure in the block or in the commit
// rolls back and is rethrown unchanged. Returns what the block returns.
template <class F>
decltype(auto) commit_after(Connection& connection, F&& block) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
      block(connection);
      connection.commit();
    } else {
      auto result = block(connection);
      connection.commit();
      return result;
    }
  } catch (...) {
    rollback_quietly(connection);
    throw;
  }
}

// Text of `path` as a read-only "file:" URI: every byte other than ASCII letters, digits and
// "_.-~/" is percent-encoded with upper-case digits.
std::string file_uri(const std::filesystem::path& path, std::string_view query);

}  // namespace base::sqlite
