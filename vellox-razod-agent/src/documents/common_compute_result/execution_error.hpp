// The one failure of the common compute execution and result operations: a kind, without text
// or detail. Operations throw CommonComputeExecutionFailure carrying it; callers keep the kind
// only (or only whether there was a failure).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace vellox_razod_agent::common_compute_result {

enum class CommonComputeExecutionError : std::uint8_t {
  RunnerNotAdmitted,
  ServiceFailed,
  CryptoFailed,
  Rejected,
  InvalidDocument,
  InvalidResult,
  BindingMismatch,
  ValueMismatch,
  InvalidInput,
  DecryptionFailed,
  KeyAgreementFailed,
  CipherFailed,
  KeyWrapFailed,
  OutputUploadRejected,
  KeyTargetExpired,
  Interrupted,
};

// The kind's name ("CipherFailed"), its only text.
std::string_view debug_name(CommonComputeExecutionError error) noexcept;

class CommonComputeExecutionFailure : public std::runtime_error {
 public:
  explicit CommonComputeExecutionFailure(CommonComputeExecutionError error);
  CommonComputeExecutionError code() const noexcept { return code_; }

 private:
  CommonComputeExecutionError code_;
};

[[noreturn]] void fail(CommonComputeExecutionError error);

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
