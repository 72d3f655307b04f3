// Result consumption fails with the one kind of the common compute execution documents.
#pragma once

#include <new>

#include "vellox-razod-agent/src/documents/common_compute_execution/errors.hpp"

namespace vellox_razod_agent::common_compute_result {

using common_compute_execution::CommonComputeExecutionError;
using common_compute_execution::CommonComputeExecutionFailure;
using common_compute_execution::fail;

// Runs `action`; any failure it throws (a neighbouring reader's or check's, whatever its type)
// becomes `error`. Running out of memory stays what it is.
template <class F>
auto fold_failure(CommonComputeExecutionError error, F&& action) -> decltype(action()) {
  try {
    return action();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail(error);
  }
}

}  // namespace vellox_razod_agent::common_compute_result
