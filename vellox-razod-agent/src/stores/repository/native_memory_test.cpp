/*
 * Tests the memory arithmetic with bare numbers and the measuring queries against a real database
 * in a temporary directory. The budget tests pin the exact edges where a geometry stops being
 * accepted and which error it then gets. The row tests insert downloads through the repository,
 * compare the measured sizes with SQLite's own length(), then damage the stored rows one way at a
 * time and expect Corrupt.
 */
#include "vellox-razod-agent/src/stores/repository/native_memory.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::repository::native_memory {
namespace {

using state::testing::hub_command;

constexpr char CREATED[] = "2026-12-28T05:43:13.120Z";

// Turns a call into the error it raised, or none when it returned. Any other exception type passes
// through and fails the test.
template <class F>
std::optional<RepositoryError> error_of(F&& call) {
  try {
    call();
    return std::nullopt;
  } catch (const RepositoryFailure& failure) {
    return failure.error();
  }
}

state::DownloadRecord queued(const std::string& id) {
  return state::DownloadRecord::queued(hub_command(), id, CREATED);
}

// The directory is declared before the repository because members are built in that order and
// destroyed in reverse: the database is opened inside an existing directory and closed before that
// goes.
struct Stored {
  base::testing::TempDir dir;
  SqliteStateRepository repository =
      SqliteStateRepository::open_selected(dir.path() / "agent-state.db", std::nullopt);
  base::sqlite::Connection& connection() { return repository.connection(); }
};

TEST(ControlGeometryBudget, ConsistencyIsCorruptAndTheBudgetStorage) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // The largest document that still fits beside n records: 132 n + 8 MiB + 18,774 r <= 31,391,744.
  const std::uint64_t fits_alone =
      (CONTROL_RESERVATION_BYTES - BASE_ALLOWANCE_BYTES - BYTES_PER_CONTROL_RECORD) / 132;
  struct Case {
    const char* name;
    std::uint64_t count, total, largest;
    std::optional<RepositoryError> error;
  };
  // Here fits_alone is 174,123: that document costs 31,391,618 bytes with its record and the base,
  // and one byte more costs 31,391,750, which passes the reservation by 6. The 1,001 small rows
  // would fit in bytes, so it is the record limit that refuses them. In the last two cases the row
  // bound, or its product with the count, passes 2^64.
  const Case cases[] = {
      {"no rows", 0, 0, 0, std::nullopt},
      {"one small row", 1, 400, 200, std::nullopt},
      {"a thousand small rows", 1000, 1000 * 300, 100, std::nullopt},
      {"a thousand and one rows", 1001, 1001 * 300, 100, RepositoryError::Storage},
      {"the largest document alone", 1, fits_alone, fits_alone, std::nullopt},
      {"one byte more", 1, fits_alone + 1, fits_alone + 1, RepositoryError::Storage},
      {"total below the largest", 1, 10, 11, RepositoryError::Corrupt},
      {"total above what the rows can hold", 1, 4 * 10 + 170, 10, RepositoryError::Corrupt},
      {"a largest document of 2^62 - 42", 1, MAX, (std::uint64_t{1} << 62) - 42,
       RepositoryError::Corrupt},
      {"a count whose bound overflows", MAX / 100, MAX, 1000, RepositoryError::Corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { check_control_geometry(c.count, c.total, c.largest); }), c.error);
  }
}

TEST(ControlGeometryBudget, DocumentNeedAndItsLimits) {
  EXPECT_EQ(document_need({}), 132 + BASE_ALLOWANCE_BYTES);  // at least one byte's worth
  EXPECT_EQ(document_need({100, 200, 0, 0, 0, 0}), 300 * 132 + BASE_ALLOWANCE_BYTES);
  // 2^57 is the first sum refused outright, before any multiplication.
  EXPECT_EQ(error_of([] {
              document_need({std::uint64_t{1} << 57, 0, 0, 0, 0, 0});
            }),
            RepositoryError::Corrupt);
  // The sum would wrap to 0 here and pass for a row without documents if the addition were
  // unchecked.
  EXPECT_EQ(error_of([] {
              document_need({std::numeric_limits<std::uint64_t>::max(), 1, 0, 0, 0, 0});
            }),
            RepositoryError::Corrupt);
}

TEST(ControlGeometryOfRows, MeasuredWithoutDecodingAndMalformedRowsRefused) {
  Stored stored;
  // An empty table measures as three zeros, not as a failure.
  EXPECT_EQ(control_geometry(stored.connection()), ControlGeometry{});
  // The keys are 5 and 6 bytes long, so the total has to come from both rows and not from one row
  // doubled.
  stored.repository.insert("key-1", hub_command(), queued(std::string(32, '1')));
  stored.repository.insert("key-22", hub_command(), queued(std::string(32, '2')));
  // The 32 and the two 64s stand for the id and the digests. Taking the largest from record_json
  // alone relies on the record being the longest of the four variable columns in these rows.
  const auto row = stored.connection().query_one(
      "SELECT sum(length(command_json)+length(record_json)+length(idempotency_key)+"
      "length(created_at)+32+64+64+length(active_closure)),max(length(record_json)) "
      "FROM download_state");
  const ControlGeometry geometry = control_geometry(stored.connection());
  EXPECT_EQ(geometry.count, 2u);
  EXPECT_EQ(geometry.total, static_cast<std::uint64_t>((*row)[0].integer()));
  EXPECT_EQ(geometry.largest, static_cast<std::uint64_t>((*row)[1].integer()));
  EXPECT_FALSE(
      error_of([&] { check_control_geometry(geometry.count, geometry.total, geometry.largest); }));

  // One fault per statement: a negative generation, a digest of 5 characters, an empty closure and
  // an empty document. Each makes the query count the rows as malformed.
  const char* damage[] = {
      "UPDATE download_state SET generation=-1",
      "UPDATE download_state SET command_sha256='short'",
      "UPDATE download_state SET active_closure=''",
      "UPDATE download_state SET record_json=x''",
  };
  for (const char* sql : damage) {
    SCOPED_TRACE(sql);
    stored.connection().execute("PRAGMA ignore_check_constraints=ON");  // damage the schema forbids
    // Rolling back to the savepoint gives every case intact rows; otherwise the first damage would
    // remain and make the later cases pass for the wrong reason.
    stored.connection().execute("SAVEPOINT damage");
    stored.connection().execute(sql);
    EXPECT_EQ(error_of([&] { control_geometry(stored.connection()); }), RepositoryError::Corrupt);
    stored.connection().execute("ROLLBACK TO damage");
    stored.connection().execute("RELEASE damage");
  }
}

TEST(DocumentGeometryOfARow, SizesOfPresentAndAbsentDocuments) {
  Stored stored;
  const std::string id(32, '1');
  stored.repository.insert("key-1", hub_command(), queued(id));
  // An id that is not stored gives no sizes rather than an error.
  EXPECT_FALSE(measure_documents(stored.connection(), std::string(32, '9')));
  const auto lengths = stored.connection().query_one(
      "SELECT length(command_json),length(record_json) FROM download_state");
  const std::optional<DocumentSizes> sizes = measure_documents(stored.connection(), id);
  ASSERT_TRUE(sizes);
  // The four zeros are the optional documents, which a newly queued download does not have.
  EXPECT_EQ(*sizes,
            (DocumentSizes{static_cast<std::uint64_t>((*lengths)[0].integer()),
                           static_cast<std::uint64_t>((*lengths)[1].integer()), 0, 0, 0, 0}));
  // The second statement adds a document without its digest, the third leaves a digest of 63
  // characters, and the last closure has 11 bytes where 9 are allowed.
  const char* damage[] = {
      "UPDATE download_state SET command_json=x''",
      "UPDATE download_state SET resolution_json=x'00'",
      "UPDATE download_state SET record_sha256=substr(record_sha256,2)",
      "UPDATE download_state SET idempotency_key=''",
      "UPDATE download_state SET active_closure='transport-x'",
  };
  for (const char* sql : damage) {
    SCOPED_TRACE(sql);
    stored.connection().execute("PRAGMA ignore_check_constraints=ON");  // damage the schema forbids
    // The savepoint undoes the damage here too, so each refusal belongs to its own statement.
    stored.connection().execute("SAVEPOINT damage");
    stored.connection().execute(sql);
    EXPECT_EQ(error_of([&] { measure_documents(stored.connection(), id); }),
              RepositoryError::Corrupt);
    stored.connection().execute("ROLLBACK TO damage");
    stored.connection().execute("RELEASE damage");
  }
}

}  // namespace
}  // namespace vellox_razod_agent::repository::native_memory
