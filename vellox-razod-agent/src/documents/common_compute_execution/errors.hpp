// The one failure of the common compute execution documents: a kind without text or detail.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

namespace vellox_razod_agent::common_compute_execution {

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

// The kind's name ("BindingMismatch"), for test output only.
std::string_view debug_name(CommonComputeExecutionError error) noexcept;

// What the operations throw; what() is the kind's name and nothing else.
class CommonComputeExecutionFailure : public std::exception {
 public:
  explicit CommonComputeExecutionFailure(CommonComputeExecutionError kind) noexcept : kind_(kind) {}
  CommonComputeExecutionError kind() const noexcept { return kind_; }
  const char* what() const noexcept override;

 private:
  CommonComputeExecutionError kind_;
};

[[noreturn]] void fail(CommonComputeExecutionError kind);

}  // namespace vellox_razod_agent::common_compute_execution
