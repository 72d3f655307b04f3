// Whether a job that writes an archive has the free disk space it needs, and the order in which
// model families are considered for automatic reclaim. Stateless; touches no file: the caller
// measures the free space and raises StorageUnavailableError with a budget that falls short.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::console::storage_budget {

inline constexpr std::int64_t GIB = 1073741824;
inline constexpr std::int64_t MINIMUM_FREE_RESERVE_BYTES = 2 * GIB;
inline constexpr std::int64_t ARCHIVE_ESTIMATE_SAFETY_PERCENT = 110;

struct StorageBudget {
  std::int64_t estimated_output_bytes = 0;  // the padded estimate, 0 when the output exists
  std::int64_t verification_workspace_bytes = 0;
  std::int64_t reserve_bytes = 0;
  std::int64_t required_free_bytes = 0;  // the sum of the three above
  std::int64_t available_free_bytes = 0;

  // Exactly enough is enough.
  bool sufficient() const noexcept { return available_free_bytes >= required_free_bytes; }
  // The five fields in order, then "missing_free_bytes" (never negative).
  base::Json public_mapping() const;

  friend bool operator==(const StorageBudget&, const StorageBudget&) = default;
};

class StorageUnavailableError : public errors::VelloxError {
 public:
  // "not enough free disk space: required=<n>, available=<n>"
  explicit StorageUnavailableError(StorageBudget budget);
  const StorageBudget& budget() const noexcept { return budget_; }

 private:
  StorageBudget budget_;
};

struct BudgetOptions {
  bool output_already_exists = false;
  std::int64_t verification_workspace_bytes = 0;
  std::int64_t reserve_bytes = MINIMUM_FREE_RESERVE_BYTES;
};

// The estimate is padded by the safety percentage, rounded up to a whole byte in integers.
// Throws std::invalid_argument "storage budget values must be non-negative" on negative input, and
// std::overflow_error when the figures do not fit in 64 bits.
StorageBudget archive_storage_budget(std::int64_t estimated_output_bytes,
                                     std::int64_t available_free_bytes, BudgetOptions options = {});

// Families sort ascending by this key: the largest saving first, then the smaller estimated
// archive, then the name.
struct ReclaimPriority {
  std::int64_t negated_saving = 0;
  std::int64_t estimated_archive_bytes = 0;
  std::string name;
  friend auto operator<=>(const ReclaimPriority&, const ReclaimPriority&) = default;
  friend bool operator==(const ReclaimPriority&, const ReclaimPriority&) = default;
};

// Throws std::invalid_argument for a size that does not convert to an integer (a null, an object,
// a text that is no number), std::overflow_error for sizes beyond 64 bits.
ReclaimPriority family_reclaim_priority(const base::Json& family);

}  // namespace vellox::console::storage_budget
