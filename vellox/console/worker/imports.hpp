// The import analysis job and the staging capacity plan that every local import checks before it
// packs: the rules over plain numbers, so that the tests can give any device layout.
#pragma once

#include <cstdint>

#include "base/json.hpp"

namespace vellox::console::worker {

// Added once per device that staging uses.
inline constexpr std::int64_t STAGING_OVERHEAD_BYTES = 67108864;

namespace detail {

struct StagingSpace {
  std::int64_t logical_bytes = 0;
  std::int64_t work_free_bytes = 0;
  std::int64_t catalog_free_bytes = 0;
  bool same_device = true;
  std::int64_t reserve_bytes = 0;
};

// The plan with "sufficient" true. Packing needs the folder once in the work folder and twice in
// the catalog (the staging catalog, then the published copy); each side must fit on its own.
// VelloxError "selected local folder exceeds available staging capacity" when it does not (an
// overflowing requirement included).
base::Json staging_plan(const StagingSpace& space);

}  // namespace detail

}  // namespace vellox::console::worker
