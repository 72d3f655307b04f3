/*
 * Gives each failure kind its name by using the enumerator's value as an index into one table, and
 * provides the throw that the documents share.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/errors.hpp"

namespace vellox_razod_agent::common_compute_execution {

namespace {

// Keep the order and length of the enumerators: the index is not checked. Rejected has the value 3
// and takes the fourth name.
constexpr const char* NAMES[] = {
    "RunnerNotAdmitted", "ServiceFailed",        "CryptoFailed",       "Rejected",
    "InvalidDocument",   "InvalidResult",        "BindingMismatch",    "ValueMismatch",
    "InvalidInput",      "DecryptionFailed",     "KeyAgreementFailed", "CipherFailed",
    "KeyWrapFailed",     "OutputUploadRejected", "KeyTargetExpired",   "Interrupted",
};

}  // namespace

std::string_view debug_name(CommonComputeExecutionError error) noexcept {
  return NAMES[static_cast<std::size_t>(error)];
}

const char* CommonComputeExecutionFailure::what() const noexcept {
  return NAMES[static_cast<std::size_t>(kind_)];
}

void fail(CommonComputeExecutionError kind) { throw CommonComputeExecutionFailure(kind); }

}  // namespace vellox_razod_agent::common_compute_execution
