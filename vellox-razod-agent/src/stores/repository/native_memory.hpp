// What reading download rows costs when the repository runs under the native core's factory
// custody: the control listing's geometry and the budget of its fixed reservation, the measured
// document sizes of one row, taken before any document is decoded, and the ledger of the memory
// the custody granted. Plain repositories read without any of this.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"

namespace vellox_razod_agent::repository::native_memory {

inline constexpr std::uint64_t CONTROL_RESERVATION_BYTES = 31391744;  // 30 MiB less 64 KiB
inline constexpr std::uint64_t BASE_ALLOWANCE_BYTES = 8388608;
inline constexpr std::uint64_t BYTES_PER_DOCUMENT_BYTE = 132;
inline constexpr std::uint64_t BYTES_PER_CONTROL_RECORD = 18774;  // 4,672 + 14,102
inline constexpr std::uint64_t MOST_CONTROL_RECORDS = 1000;
inline constexpr std::uint64_t CONTROL_STRING_BYTES = 7052;  // all strings of one record, below
inline constexpr std::uint64_t LARGEST_CONTROL_DOCUMENT = 16777216;
inline constexpr std::uint64_t FIXED_ROW_BYTES = 169;  // id 32, two digests 64 each, closure 9

struct ControlGeometry {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
  friend bool operator==(const ControlGeometry&, const ControlGeometry&) = default;
};

// The row count, the bytes and the largest document of the light columns of every row. Corrupt
// for a malformed row or a document above 16 MiB; Storage for a database failure.
ControlGeometry control_geometry(base::sqlite::Connection& connection);
// The consistency of the three numbers (Corrupt), then the budget of the control reservation
// (Storage).
void check_control_geometry(std::uint64_t count, std::uint64_t total, std::uint64_t largest);
// The memory a row with these document sizes is admitted with; Corrupt when the sizes cannot be
// real.
std::uint64_t document_need(const DocumentSizes& sizes);
// The six document sizes of the row `id`, measured without reading a document; none when there is
// no such row. Corrupt for a column of the wrong type or size.
std::optional<DocumentSizes> measure_documents(base::sqlite::Connection& connection,
                                               std::string_view id);
DocumentSizes document_geometry(const base::sqlite::Row& row);

// One row of the control listing (its eight columns) decoded; no document may exceed `largest`.
// Corrupt, or Storage when its strings do not fit a control record's allowance.
RepositoryControlRecord decode_control(const base::sqlite::Row& row, std::uint64_t largest);
// Shrinks every string of the record to its length; Storage when they add up to 7,052 bytes or
// more.
void compact_control_strings(RepositoryControlRecord& record);

// The memory a repository under native custody holds: the control reservation, taken on first
// need, and the grants per download, which only grow. Everything goes with the repository.
class NativeRepositoryMemory {
 public:
  struct DocumentMemory {
    std::vector<std::shared_ptr<const RepositoryMemoryGrant>> grants;
    std::uint64_t admitted = 0;
  };

  std::mutex mutex;
  std::shared_ptr<const RepositoryMemoryGrant> control;
  std::map<std::string, DocumentMemory, std::less<>> documents;
};

}  // namespace vellox_razod_agent::repository::native_memory

namespace vellox_razod_agent::repository::admitted {

// The canonical length of the document (compact, with its final line feed), counted without
// building it; Corrupt from 16 MiB on.
std::uint64_t serialized_size(const state::PullCommand& command);
std::uint64_t serialized_size(const state::DownloadRecord& record);

}  // namespace vellox_razod_agent::repository::admitted
