// Shared helpers of the job repository's source files: the small statement layer over the console
// database's sessions, JSON and time helpers, the event writer and the public job view.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/jobs/jobs.hpp"

namespace vellox::console::jobs::detail {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Params = std::vector<SqlValue>;

// One result row, read by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  const SqlValue& value(std::string_view column) const;
  bool is_null(std::string_view column) const;
  std::string text(std::string_view column) const;  // "" for null
  std::optional<std::string> optional_text(std::string_view column) const;
  std::int64_t integer(std::string_view column) const;  // 0 for null
  const std::vector<std::string>& names() const { return *names_; }
  const std::vector<SqlValue>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

// A connection of one session; never shared between threads.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs one statement and returns the number of rows it changed.
  virtual std::int64_t exec(std::string_view sql, const Params& params = {}) = 0;
  virtual std::vector<Row> query(std::string_view sql, const Params& params = {}) = 0;
  std::optional<Row> first(std::string_view sql, const Params& params = {});
};

// Deferred: no transaction of its own (a writing statement opens one); Snapshot: "BEGIN", so the
// session's reads see one state; Immediate: "BEGIN IMMEDIATE", the write lock from the first read.
enum class Begin { Deferred, Snapshot, Immediate, ImmediateDurable };

// Runs `body` in one session of the console database: committed when it returns, rolled back when
// it throws (the error passes unchanged), the connection closed in both cases. With
// Begin::Immediate the session's first statement is "BEGIN IMMEDIATE". Begin::ImmediateDurable
// also syncs the commit (synchronous FULL for this connection): for a commit point that a file
// effect follows, which must not outlive a power cut that the commit does not.
void in_session(const database::Database& database, Begin begin,
                const std::function<void(Conn&)>& body);

// The largest number of ids bound in one statement; SQLite refuses more than 32766 parameters.
inline constexpr std::size_t ID_BATCH = 500;

// "?,?,?" for `count` parameters.
std::string placeholders(std::size_t count);
// The members of a status set as parameters, in ascending order.
void bind_statuses(Params& params, const StateSet& statuses);

// The stored JSON columns are the repository's own compact text.
base::Json parse_stored(std::string_view text);
// False for null, false, 0, 0.0, "", [] and {}.

// Microseconds since the epoch of a UTC time text ("...Z" or "...+00:00", fraction optional);
// std::invalid_argument for anything else.
std::int64_t parse_utc_micros(std::string_view text);
// A time text rewritten with its six-digit fraction, so that texts of one second order by value.
std::string value_order_key(std::string_view text);
// SQL expression giving value_order_key of a column holding a time text.
std::string value_order_sql(std::string_view column);

// Whether a publication record under `key` ("output_publication" or "catalog_publication") names
// this job and carries what the worker needs to finish it after a restart.
bool publication_record_valid(std::string_view key, const base::Json& record,
                              const std::string& operation, const std::string& artifact_id);

void write_event(Conn& conn, const std::string& job_id, std::string_view event_type,
                 const base::Json& data);
double active_seconds(Conn& conn, const Row& row);
base::Json public_job(const Row& row, double active_seconds);

// A row of "SELECT job.*, receipt.id AS receipt_id, receipt.sha256 AS receipt_sha256 ...".
inline constexpr std::string_view JOB_WITH_RECEIPT =
    "SELECT job.*, receipt.id AS receipt_id, receipt.sha256 AS receipt_sha256 FROM job LEFT JOIN "
    "receipt ON receipt.job_id = job.id";

}  // namespace vellox::console::jobs::detail
