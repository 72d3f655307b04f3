// A repository over a fresh console database file, with direct access to its rows.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/jobs/internal.hpp"
#include "vellox/console/jobs/jobs.hpp"

namespace base {
// Lets GoogleTest print a Json value as text when an assertion fails; it stands in namespace base
// because the printer is found through the argument's own namespace. The fixture below pairs a
// JobRepository with direct SQL on the same database, so a test can put a row into a chosen state
// and then watch how the repository treats it.
inline void PrintTo(const Json& value, std::ostream* out) { *out << write_json(value); }
}  // namespace base

namespace vellox::console::jobs::testing {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using detail::Params;
using detail::Row;

inline EnqueueRequest make_request(const std::string& operation, const std::string& artifact,
                                   const std::string& key) {
  EnqueueRequest request;
  request.operation = operation;
  request.artifact_id = artifact;
  request.idempotency_key = key;
  return request;
}

inline Json parse(std::string_view text) { return base::parse_json(text); }

// GoogleTest builds a new fixture object for each test, so no jobs carry over from one to the
// next.
class JobsTest : public ::testing::Test {
 protected:
  // The order of these three matters: each is built from the one before, and the directory is
  // destroyed last.
  base::testing::TempDir dir;
  database::Database db{dir / "console.db"};
  JobRepository repo{db};

  std::string enqueue(const std::string& operation, const std::string& key,
                      std::optional<JsonObject> parameters = std::nullopt,
                      const std::string& artifact = "artifact") {
    EnqueueRequest request;
    request.operation = operation;
    request.artifact_id = artifact;
    request.idempotency_key = key;
    request.parameters = std::move(parameters);
    return repo.enqueue(request).job.find("id")->as_string();
  }

  void sql(std::string_view statement, const Params& params = {}) const {
    detail::in_session(db, detail::Begin::Deferred,
                       [&](detail::Conn& conn) { conn.exec(statement, params); });
  }
  // The rows are copied out inside the session, so they remain usable after it has ended.
  std::vector<Row> rows(std::string_view statement, const Params& params = {}) const {
    std::vector<Row> out;
    detail::in_session(db, detail::Begin::Deferred,
                       [&](detail::Conn& conn) { out = conn.query(statement, params); });
    return out;
  }
  Row job_row(const std::string& id) const {
    std::vector<Row> found = rows("SELECT * FROM job WHERE id = ?", {id});
    if (found.empty()) throw std::runtime_error("no job " + id);
    return found.front();
  }
  // The statement must name its column count, as in SELECT COUNT(*) AS count FROM job, and must
  // return a row.
  std::int64_t count(std::string_view statement, const Params& params = {}) const {
    return rows(statement, params).front().integer("count");
  }
  // Stored as given without parsing, so a test can also plant text that is not valid JSON.
  void set_checkpoint(const std::string& id, std::string_view text) const {
    sql("UPDATE job SET checkpoint_json = ? WHERE id = ?", {std::string(text), id});
  }
  // Sets stage to the same word as status, and goes past the repository's own transitions.
  void set_status(const std::string& id, const std::string& status) const {
    sql("UPDATE job SET status = ?, stage = ? WHERE id = ?", {status, status, id});
  }
  std::vector<std::string> event_types(const std::string& id) const {
    std::vector<std::string> out;
    for (const Json& event : repo.events(id)) out.push_back(event.find("event")->as_string());
    return out;
  }
  // The job must exist, since the result is dereferenced unchecked.
  Json doc(const std::string& id) const { return *repo.get(id); }
};

}  // namespace vellox::console::jobs::testing
