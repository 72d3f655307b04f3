/*
 * Puts a price on reading download rows from lengths that SQLite reports, so that a malformed or
 * too costly row is refused before its documents are decoded. For the whole table,
 * control_geometry measures and check_control_geometry judges the numbers; for one row,
 * measure_documents passes its result to document_geometry, and document_need turns the sizes into
 * bytes of memory. The arithmetic is checked for overflow, and no state is kept between calls.
 */
#include "vellox-razod-agent/src/stores/repository/native_memory.hpp"

#include <exception>
#include <limits>

namespace vellox_razod_agent::repository::native_memory {
namespace {

// Yields one row of four numbers: rows, total bytes, largest variable column and malformed rows.
// The sums are NULL on an empty table, hence the coalesce to 0. A NULL column drops out of the
// total but fails its typeof test, so its row still counts as malformed. The inner CASE is needed
// because SQLite sorts text above every integer, so a text generation would satisfy >=0.
constexpr std::string_view CONTROL_GEOMETRY = R"sql(SELECT count(*),
 coalesce(sum(octet_length(command_json)+octet_length(record_json)+octet_length(idempotency_key)
  +octet_length(created_at)+octet_length(id)+octet_length(command_sha256)+octet_length(record_sha256)+octet_length(active_closure)),0),
 coalesce(max(max(octet_length(command_json),octet_length(record_json),octet_length(created_at),octet_length(idempotency_key))),0),
 coalesce(sum(CASE WHEN typeof(id)='text' AND octet_length(id)=32
  AND typeof(command_json)='blob' AND octet_length(command_json)>0
  AND typeof(record_json)='blob' AND octet_length(record_json)>0
  AND typeof(command_sha256)='text' AND octet_length(command_sha256)=64
  AND typeof(record_sha256)='text' AND octet_length(record_sha256)=64
  AND typeof(idempotency_key)='text' AND octet_length(idempotency_key) BETWEEN 1 AND 200
  AND typeof(active_closure)='text' AND octet_length(active_closure) BETWEEN 1 AND 9
  AND typeof(created_at)='text' AND octet_length(created_at)>0
  AND CASE WHEN typeof(generation)='integer' THEN generation>=0 ELSE 0 END
  THEN 0 ELSE 1 END),0) FROM download_state)sql";

// Each document takes four columns in a row (length, type, digest length, digest type), which is
// what document_geometry's index 4 * document relies on; the key, closure and generation follow
// from column 24. Reordering the columns means changing both places.
constexpr std::string_view MEASURE_DOCUMENTS =
    R"sql(SELECT octet_length(command_json),typeof(command_json),octet_length(command_sha256),typeof(command_sha256),
             octet_length(record_json),typeof(record_json),octet_length(record_sha256),typeof(record_sha256),
             octet_length(resolution_json),typeof(resolution_json),octet_length(resolution_sha256),typeof(resolution_sha256),
             octet_length(transport_plan_json),typeof(transport_plan_json),octet_length(transport_plan_sha256),typeof(transport_plan_sha256),
             octet_length(origin_plan_json),typeof(origin_plan_json),octet_length(origin_plan_sha256),typeof(origin_plan_sha256),
             octet_length(signed_resolution_json),typeof(signed_resolution_json),octet_length(signed_resolution_sha256),typeof(signed_resolution_sha256),
             octet_length(idempotency_key),typeof(idempotency_key),octet_length(active_closure),typeof(active_closure),CASE WHEN typeof(generation)='integer' THEN generation ELSE NULL END,typeof(generation)
             FROM download_state WHERE id=?1)sql";

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// Reads map their failures alike: a value that will not convert is Corrupt, the database Storage.
template <class F>
auto read(F&& body) {
  try {
    return body();
  } catch (const RepositoryFailure&) {
    // A failure raised inside the body, such as Corrupt from non_negative, keeps its own code.
    throw;
  } catch (const base::sqlite::Error&) {
    fail(RepositoryError::Storage);
  } catch (const std::exception&) {
    fail(RepositoryError::Corrupt);
  }
}

std::uint64_t non_negative(const base::sqlite::Value& value) {
  const std::int64_t number = value.integer();
  // Without this check the cast would turn -1 into 2^64 - 1.
  if (number < 0) fail(RepositoryError::Corrupt);
  return static_cast<std::uint64_t>(number);
}

bool type_is(const base::sqlite::Value& value, std::string_view type) {
  return value.is_text() && value.text() == type;
}

}  // namespace

ControlGeometry control_geometry(base::sqlite::Connection& connection) {
  return read([&] {
    const std::optional<base::sqlite::Row> row = connection.query_one(CONTROL_GEOMETRY);
    if (!row) fail(RepositoryError::Corrupt);
    const ControlGeometry geometry{non_negative((*row)[0]), non_negative((*row)[1]),
                                   non_negative((*row)[2])};
    // The fourth number counts malformed rows, so a single bad row refuses the whole table.
    if (geometry.largest > LARGEST_CONTROL_DOCUMENT || non_negative((*row)[3]) != 0) {
      fail(RepositoryError::Corrupt);
    }
    return geometry;
  });
}

void check_control_geometry(std::uint64_t count, std::uint64_t total, std::uint64_t largest) {
  std::uint64_t row_bound = 0, rows = 0, small = 0, large = 0, records = 0, document = 0;
  // An empty listing is charged as if it held one document byte.
  const std::uint64_t n = largest == 0 ? 1 : largest;
  // The terms run left to right, and the first must stay first: 4 * largest is not checked itself,
  // and at 2^62 - 43 the row bound is 2^64 - 3, while one more would wrap. A row has four variable
  // columns of at most largest bytes plus 169 fixed ones, so with largest 10 a single row holds at
  // most 209 bytes and a total of 210 is refused.
  const bool consistent =
      largest <= (std::uint64_t{1} << 62) - 43 && add(4 * largest, FIXED_ROW_BYTES, row_bound) &&
      mul(count, row_bound, rows) && total >= largest && total <= rows && mul(count, 4672, small) &&
      mul(count, 14102, large) && add(small, large, records) && n < (std::uint64_t{1} << 57) &&
      mul(n, BYTES_PER_DOCUMENT_BYTE, document) && add(document, BASE_ALLOWANCE_BYTES, document);
  if (!consistent) fail(RepositoryError::Corrupt);
  // With 1,000 records, 18,774,000 bytes go to the records and 8,388,608 to the base, which leaves
  // room for a largest document of 32,038 bytes at 132 each.
  std::uint64_t need = 0;
  if (count > MOST_CONTROL_RECORDS || !add(document, records, need) ||
      need > CONTROL_RESERVATION_BYTES) {
    fail(RepositoryError::Storage);
  }
}

// Sizes of 100 and 200 bytes need 300 * 132 + 8,388,608 = 8,428,208 bytes. A sum of zero is
// charged as one byte.
std::uint64_t document_need(const DocumentSizes& sizes) {
  std::uint64_t sum = 0;
  for (const std::uint64_t size : sizes) {
    if (!add(sum, size, sum)) fail(RepositoryError::Corrupt);
  }
  if (sum >= (std::uint64_t{1} << 57)) fail(RepositoryError::Corrupt);
  std::uint64_t need = 0;
  if (!mul(sum == 0 ? 1 : sum, BYTES_PER_DOCUMENT_BYTE, need) ||
      !add(need, BASE_ALLOWANCE_BYTES, need)) {
    fail(RepositoryError::Corrupt);
  }
  return need;
}

DocumentSizes document_geometry(const base::sqlite::Row& row) {
  return read([&] {
    DocumentSizes sizes{};
    for (std::size_t document = 0; document < sizes.size(); ++document) {
      const base::sqlite::Value& length = row[4 * document];
      const base::sqlite::Value& type = row[4 * document + 1];
      const base::sqlite::Value& digest_length = row[4 * document + 2];
      const base::sqlite::Value& digest_type = row[4 * document + 3];
      // Only indexes 2 to 5 may be absent, and then all four columns must be null. Their size
      // stays 0, which no present document can have, since those are at least 1 byte.
      if (type_is(type, "null") && type_is(digest_type, "null") && length.is_null() &&
          digest_length.is_null() && document >= 2) {
        continue;  // an absent document, allowed past the command and the record
      }
      if (!type_is(type, "blob") || !type_is(digest_type, "text") ||
          non_negative(digest_length) != 64) {
        fail(RepositoryError::Corrupt);
      }
      const std::uint64_t size = non_negative(length);
      if (size < 1 || size > DOCUMENT_SIZE_CAPS[document]) fail(RepositoryError::Corrupt);
      sizes[document] = size;
    }
    const std::uint64_t key = non_negative(row[24]);
    const std::uint64_t closure = non_negative(row[26]);
    if (key < 1 || key > 200 || !type_is(row[25], "text") || closure < 1 || closure > 9 ||
        !type_is(row[27], "text") || !type_is(row[29], "integer")) {
      fail(RepositoryError::Corrupt);
    }
    // Called only to refuse a negative generation; the type test above comes first because the
    // query yields NULL for a generation that is not an integer.
    non_negative(row[28]);
    return sizes;
  });
}

std::optional<DocumentSizes> measure_documents(base::sqlite::Connection& connection,
                                               std::string_view id) {
  return read([&]() -> std::optional<DocumentSizes> {
    const std::optional<base::sqlite::Row> row =
        connection.query_one(MEASURE_DOCUMENTS, {std::string(id)});
    // A missing row is an ordinary answer and stays distinct from a malformed one, which raises
    // Corrupt.
    if (!row) return std::nullopt;
    return document_geometry(*row);
  });
}

}  // namespace vellox_razod_agent::repository::native_memory
