/*
 * Gives each error kind a printable name and throws it as an exception that carries both the name,
 * as its message, and the code itself.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/execution_error.hpp"

namespace vellox_razod_agent::common_compute_result {

std::string_view debug_name(CommonComputeExecutionError error) noexcept {
  // Indexed by the enum's numeric value, so the order here must follow the enum's; a value past
  // the end yields "Unknown".
  constexpr std::string_view names[] = {
      "RunnerNotAdmitted", "ServiceFailed",        "CryptoFailed",       "Rejected",
      "InvalidDocument",   "InvalidResult",        "BindingMismatch",    "ValueMismatch",
      "InvalidInput",      "DecryptionFailed",     "KeyAgreementFailed", "CipherFailed",
      "KeyWrapFailed",     "OutputUploadRejected", "KeyTargetExpired",   "Interrupted"};
  const auto index = static_cast<std::size_t>(error);
  return index < std::size(names) ? names[index] : std::string_view("Unknown");
}

CommonComputeExecutionFailure::CommonComputeExecutionFailure(CommonComputeExecutionError error)
    : std::runtime_error(std::string(debug_name(error))), code_(error) {}

void fail(CommonComputeExecutionError error) { throw CommonComputeExecutionFailure(error); }

}  // namespace vellox_razod_agent::common_compute_result
