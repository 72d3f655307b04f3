// The one-byte error of the work-child checks, without text.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

namespace vellox_razod_agent::common_compute_work_child {

enum class CommonComputeWorkChildError : std::uint8_t {
  InvalidPartition,    // a work partition was refused
  UntrustedAuthority,  // a work-child authority, or a receipt it is to have signed, was refused
  Invalid,             // any other refused document, member or binding
};

class CommonComputeWorkChildFailure : public std::exception {
 public:
  explicit CommonComputeWorkChildFailure(CommonComputeWorkChildError kind) noexcept : kind_(kind) {}
  CommonComputeWorkChildError kind() const noexcept { return kind_; }
  const char* what() const noexcept override;

 private:
  CommonComputeWorkChildError kind_;
};

[[noreturn]] void fail(CommonComputeWorkChildError kind);

}  // namespace vellox_razod_agent::common_compute_work_child
