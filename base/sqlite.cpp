/*
 * Wraps SQLite's C API in owning objects and turns its result codes into exceptions. A Connection
 * prepares a Statement, which is bound and then stepped, and its current row can be copied into a
 * Row that no longer depends on it. The first step of a run goes back to the connection, which may
 * open a transaction ahead of a data change; that transaction then stays open until a commit or
 * rollback. SQLite's autocommit flag is the one record of whether a transaction is open, so begin,
 * commit, rollback and close all consult it.
 */
#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <cctype>
#include <limits>
#include <utility>

namespace base::sqlite {
namespace {

[[noreturn]] void throw_for(sqlite3* db, int code) {
  // The handle describes its most recent failure, so the code and message are read before anything
  // else uses it. Without a handle only the generic text for the code is left.
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // An extended code carries the primary one in its low byte: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff
  // gives 5, SQLITE_BUSY.
  throw Error(code & 0xff, extended, message);
}

// The first keyword of a statement after white space and comments, upper-cased.
std::string leading_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
    ++i;
  }
  return word;
}

// Only the first word counts: a statement that starts with WITH is no data change here, even when
// it goes on to insert, and so begins no implicit transaction.
bool is_data_change_sql(std::string_view sql) {
  const std::string word = leading_keyword(sql);
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

}  // namespace

// ---- Value --------------------------------------------------------------------------------------

Value::Value(std::uint64_t v) {
  // SQLite integers are signed: 9223372036854775807 still fits, and one more throws here instead
  // of turning negative in the cast.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::out_of_range("integer too large for SQLite");
  }
  v_ = static_cast<std::int64_t>(v);
}

std::int64_t Value::integer() const {
  if (const auto* v = std::get_if<std::int64_t>(&v_)) return *v;
  throw std::invalid_argument("SQLite value is not an integer");
}

double Value::real() const {
  if (const auto* v = std::get_if<double>(&v_)) return *v;
  // Integers beyond 2^53 in magnitude may be rounded by this conversion.
  if (const auto* v = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*v);
  throw std::invalid_argument("SQLite value is not a number");
}

const std::string& Value::text() const {
  if (const auto* v = std::get_if<std::string>(&v_)) return *v;
  throw std::invalid_argument("SQLite value is not text");
}

const Bytes& Value::blob() const {
  if (const auto* v = std::get_if<Bytes>(&v_)) return *v;
  throw std::invalid_argument("SQLite value is not a blob");
}

// Only NULL becomes nullopt; a value of another type still throws from integer().
std::optional<std::int64_t> Value::optional_integer() const {
  if (is_null()) return std::nullopt;
  return integer();
}

std::optional<std::string> Value::optional_text() const {
  if (is_null()) return std::nullopt;
  return text();
}

// ---- Row ----------------------------------------------------------------------------------------

const Value& Row::operator[](std::size_t index) const {
  if (index >= values_.size()) throw std::out_of_range("SQLite row has no such column");
  return values_[index];
}

const Value& Row::operator[](std::string_view column) const {
  // Names must match exactly, case included. When two columns share a name the leftmost wins, and
  // the other can be reached only by position. Using i on values_ relies on one value per column,
  // which Statement::row() provides.
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return values_[i];
  }
  throw std::out_of_range("SQLite row has no column " + std::string(column));
}

bool Row::has(std::string_view column) const noexcept {
  for (const std::string& name : *columns_) {
    if (name == column) return true;
  }
  return false;
}

// ---- Statement ----------------------------------------------------------------------------------

Statement::Statement(Connection& connection, sqlite3_stmt* statement, bool data_change)
    : connection_(&connection), statement_(statement), data_change_(data_change) {
  // The names are read once and shared with the rows made from this statement, which keeps them
  // alive after the statement is finalised.
  auto names = std::make_shared<std::vector<std::string>>();
  const int count = sqlite3_column_count(statement_);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement_, i);
    names->emplace_back(name != nullptr ? name : "");
  }
  columns_ = std::move(names);
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      data_change_(other.data_change_),
      started_(other.started_),
      columns_(std::move(other.columns_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalises the statement held so far; losing its pointer would leak it and hold up the
    // deferred close of its connection.
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    connection_ = other.connection_;
    statement_ = std::exchange(other.statement_, nullptr);
    data_change_ = other.data_change_;
    started_ = other.started_;
    columns_ = std::move(other.columns_);
  }
  return *this;
}

Statement::~Statement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

void Statement::bind(const Params& params) {
  // SQLite refuses to bind to a statement that is in the middle of a run, so the reset comes
  // first.
  reset();
  sqlite3_clear_bindings(statement_);
  // SQLite reads an unbound parameter as NULL, so a list that is too short would otherwise run
  // quietly with missing values.
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(statement_)) {
    throw std::invalid_argument("SQLite statement takes " +
                                std::to_string(sqlite3_bind_parameter_count(statement_)) +
                                " parameters, " + std::to_string(params.size()) + " given");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const Value& v = params[i];
    int rc = SQLITE_OK;
    if (v.is_null()) {
      rc = sqlite3_bind_null(statement_, index);
    } else if (v.is_integer()) {
      rc = sqlite3_bind_int64(statement_, index, v.integer());
    } else if (v.is_real()) {
      rc = sqlite3_bind_double(statement_, index, v.real());
    } else if (v.is_text()) {
      const std::string& text = v.text();
      // SQLITE_TRANSIENT makes SQLite take its own copy, so `params` may be destroyed before the
      // statement is stepped. The explicit size keeps text with embedded zero bytes whole.
      rc = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else {
      const Bytes& blob = v.blob();
      rc = sqlite3_bind_blob64(statement_, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) connection_->throw_error(rc);
  }
}

bool Statement::step() {
  // The transaction has to be open before SQLite runs any part of the statement, and it is asked
  // for once per run, not once per row. If BEGIN fails, started_ stays false and a later step()
  // asks again.
  if (!started_) {
    connection_->begin_if_needed(data_change_);
    started_ = true;
  }
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // throw_error() does not return, so every result other than a row or the end leaves as an
  // exception.
  connection_->throw_error(rc);
}

std::size_t Statement::column_count() const noexcept { return columns_->size(); }

Value Statement::column(std::size_t index) const {
  const int i = static_cast<int>(index);
  switch (sqlite3_column_type(statement_, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement_, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(statement_, i));
    case SQLITE_TEXT: {
      // The text is fetched before its size because fetching may convert the value, and the byte
      // count must describe the converted form.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, i));
      const int size = sqlite3_column_bytes(statement_, i);
      return Value(std::string(text, static_cast<std::size_t>(size)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, i));
      const int size = sqlite3_column_bytes(statement_, i);
      // SQLite returns a null pointer for a blob of length zero, which becomes an empty blob and
      // not a NULL value.
      return Value(data == nullptr ? Bytes() : Bytes(data, data + size));
    }
    default:
      return Value();
  }
}

// Copies the columns out, because SQLite's own pointers are good only until the next step, reset
// or finalise.
Row Statement::row() const {
  std::vector<Value> values;
  values.reserve(columns_->size());
  for (std::size_t i = 0; i < columns_->size(); ++i) values.push_back(column(i));
  return Row(columns_, std::move(values));
}

void Statement::reset() {
  // The result is ignored since it only repeats a failure of the last step, which step() has
  // already thrown. Bindings survive a reset; bind() clears them separately.
  sqlite3_reset(statement_);
  started_ = false;
}

// ---- Connection ---------------------------------------------------------------------------------

Connection Connection::open(const std::string& path_or_uri, OpenOptions options) {
  // NOMUTEX turns off SQLite's per-connection lock, so one connection and its statements must not
  // be used by two threads at once.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  const char* vfs = options.through_fs ? file_seam_vfs() : nullptr;
  const int rc = sqlite3_open_v2(path_or_uri.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the details of the error and must be
    // closed, so both are read before the close.
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw Error(rc & 0xff, extended, message);
  }
  // From here on result codes may be extended ones, which is why throw_for() masks out the primary
  // code.
  sqlite3_extended_result_codes(db, 1);
  // The handle gets its owner before the timeout is set, so a throw from there still closes the
  // database.
  Connection connection(db, options.implicit_transactions);
  connection.set_busy_timeout(options.busy_timeout_ms);
  return connection;
}

Connection Connection::open(const std::filesystem::path& path, OpenOptions options) {
  return open(path.string(), options);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      implicit_transactions_(other.implicit_transactions_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Rolls back and closes the connection held so far before taking over the other one.
    close();
    db_ = std::exchange(other.db_, nullptr);
    implicit_transactions_ = other.implicit_transactions_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (db_ == nullptr) return;
  // While statements are still alive the close is deferred, and an open transaction would keep its
  // locks until then. Rolling back now ends it at once; a failure is ignored because the close
  // goes ahead anyway.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // close_v2 defers the close until every statement of the connection is finalised.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::throw_error(int code) const { throw_for(db_, code); }

void Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) throw_error(rc);
}

Statement Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) throw std::logic_error("SQLite connection is closed");
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  if (rc != SQLITE_OK) throw_error(rc);
  // Text holding only white space or comments compiles without an error to a null statement.
  if (statement == nullptr) throw std::invalid_argument("SQLite statement is empty");
  return Statement(*this, statement, is_data_change_sql(sql));
}

void Connection::begin_if_needed(bool data_change) {
  // With autocommit off a transaction is already open, and SQLite does not nest BEGIN, so the
  // statement simply joins it. The plain BEGIN takes no lock yet; the statement itself does that.
  if (data_change && implicit_transactions_ && sqlite3_get_autocommit(db_)) {
    const int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_error(rc);
  }
}

std::int64_t Connection::execute(std::string_view sql, const Params& params) {
  Statement statement = prepare(sql);
  statement.bind(params);
  // Rows are dropped, but stepping goes on to the end because a statement that returns rows is
  // complete only then.
  while (statement.step()) {
  }
  return changes();
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  Statement statement = prepare(sql);
  statement.bind(params);
  std::vector<Row> rows;
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  Statement statement = prepare(sql);
  statement.bind(params);
  // Stops after one row, so later ones are never computed. The row is copied out before the
  // statement is finalised on return.
  if (!statement.step()) return std::nullopt;
  return statement.row();
}

void Connection::execute_statements(std::string_view sql) {
  if (db_ == nullptr) throw std::logic_error("SQLite connection is closed");
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  // Each pass compiles one statement and moves on to where it ended. For "CREATE TABLE t(x); --
  // done" the first pass runs the CREATE, and the second finds only a comment and finishes. These
  // statements bypass Statement::step(), so no implicit transaction begins; those that ran before
  // a failing one are not undone here.
  while (cursor < end) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &statement, &tail);
    if (rc != SQLITE_OK) throw_error(rc);
    cursor = tail;
    if (statement == nullptr) continue;  // white space or a comment
    int step = SQLITE_ROW;
    while (step == SQLITE_ROW) step = sqlite3_step(statement);
    // Finalised before the check so that a failed statement does not leak; the connection keeps
    // the error for throw_error().
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE) throw_error(step);
  }
}

void Connection::execute_script(std::string_view sql) {
  // If this commit fails it throws, and nothing of the script runs.
  commit();
  execute_statements(sql);
}

void Connection::commit() {
  // COMMIT without an open transaction is an error in SQLite, so that case returns early. After a
  // failed commit, such as one that met a busy database, the transaction can still be open for
  // another try or a rollback.
  if (db_ == nullptr || sqlite3_get_autocommit(db_)) return;
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_error(rc);
}

void Connection::rollback() {
  // SQLite ends the transaction by itself after some errors, such as a full disk; a ROLLBACK would
  // then fail, so the flag is checked first.
  if (db_ == nullptr || sqlite3_get_autocommit(db_)) return;
  const int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_error(rc);
}

bool Connection::in_transaction() const noexcept {
  return db_ != nullptr && !sqlite3_get_autocommit(db_);
}

std::int64_t Connection::last_insert_rowid() const noexcept {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

// ---- Transaction --------------------------------------------------------------------------------

Transaction::Transaction(Connection& connection) : connection_(connection) {
  // Throws when a transaction is already open, since BEGIN cannot nest. The destructor does not
  // run in that case, so the outer transaction is left alone.
  connection_.execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    connection_.rollback();
  } catch (...) {
    // The connection's own close rolls back whatever is left.
  }
}

void Transaction::commit() {
  connection_.commit();
  // Set only after the commit has succeeded; if it throws, the destructor still rolls back.
  done_ = true;
}

// Swallowing the failure lets commit_after() rethrow the exception that caused the rollback in the
// first place.
void rollback_quietly(Connection& connection) noexcept {
  try {
    connection.rollback();
  } catch (...) {
    // Closing the connection rolls back whatever the failed rollback left open.
  }
}

// ---- URIs ---------------------------------------------------------------------------------------

std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path.string()) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(ch);
    } else if (ch == '_' || ch == '.' || ch == '-' || ch == '~' || ch == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    }
  }
  // Appended as it is: the caller supplies the leading '?' and any escaping.
  out += query;
  return out;
}

}  // namespace base::sqlite
