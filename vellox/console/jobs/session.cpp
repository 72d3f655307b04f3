// The repository's statements over the console database's sessions.
#include <string>

#include "base/sqlite.hpp"
#include "vellox/console/jobs/internal.hpp"

namespace vellox::console::jobs::detail {
namespace {

// Tests the alternatives in turn and keeps their order and count. A value that is neither string,
// 64-bit integer nor double is bound as null.
base::sqlite::Params to_sqlite(const Params& params) {
  base::sqlite::Params out;
  out.reserve(params.size());
  for (const SqlValue& value : params) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      out.emplace_back(*s);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      out.emplace_back(*i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      out.emplace_back(*d);
    } else {
      out.emplace_back(nullptr);
    }
  }
  return out;
}

// Blob bytes come back as a std::string of the same length, zero bytes included, so a caller can't
// tell a blob from text.
SqlValue from_sqlite(const base::sqlite::Value& value) {
  if (value.is_integer()) return value.integer();
  if (value.is_real()) return value.real();
  if (value.is_text()) return value.text();
  if (value.is_blob()) {
    const base::Bytes& bytes = value.blob();
    return std::string(bytes.begin(), bytes.end());
  }
  return nullptr;
}

// Holds the connection by reference, so it must not outlive the session callback that created it.
class SessionConn final : public Conn {
 public:
  explicit SessionConn(base::sqlite::Connection& connection) : connection_(connection) {}

  std::int64_t exec(std::string_view sql, const Params& params) override {
    return connection_.execute(sql, to_sqlite(params));
  }

  std::vector<Row> query(std::string_view sql, const Params& params) override {
    std::vector<Row> rows;
    // Built on the first row and then shared, so the column names are copied once per result and
    // not at all for an empty one.
    std::shared_ptr<const std::vector<std::string>> names;
    for (const base::sqlite::Row& row : connection_.query(sql, to_sqlite(params))) {
      if (!names) names = std::make_shared<const std::vector<std::string>>(row.columns());
      std::vector<SqlValue> values;
      values.reserve(row.size());
      for (std::size_t i = 0; i < row.size(); ++i) values.push_back(from_sqlite(row[i]));
      rows.emplace_back(names, std::move(values));
    }
    return rows;
  }

 private:
  base::sqlite::Connection& connection_;
};

}  // namespace

void in_session(const database::Database& database, Begin begin,
                const std::function<void(Conn&)>& body) {
  database.session([&](base::sqlite::Connection& connection) {
    // SQLite refuses to change the synchronous level inside a transaction, so this has to come
    // before BEGIN.
    if (begin == Begin::ImmediateDurable) connection.execute("PRAGMA synchronous = FULL");
    if (begin == Begin::Immediate || begin == Begin::ImmediateDurable) {
      // Takes the write lock up front, so contention with another writer shows here and not
      // halfway through the body.
      connection.execute("BEGIN IMMEDIATE");
    }
    // A plain BEGIN is deferred: the read snapshot starts with the body's first read.
    if (begin == Begin::Snapshot) connection.execute("BEGIN");
    SessionConn conn(connection);
    body(conn);
  });
}

}  // namespace vellox::console::jobs::detail
