// The native inference body class: POST "/razod/v2/inference/run" and "/razod/v2/inference/cancel".
// The head is checked before any byte of the body is read, the member's owner context captured,
// the body admitted into a 32 MiB budget under a permit of the streamed-exchange gate and read
// within 30 seconds while the owner is re-checked every 50 ms; the run's event stream then holds
// the budget until its last byte is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/control/ipc/ipc.hpp"

namespace vellox_razod_agent::ipc::native_inference_body {

inline constexpr std::string_view RUN_PATH = "/razod/v2/inference/run";
inline constexpr std::string_view CANCEL_PATH = "/razod/v2/inference/cancel";
inline constexpr std::size_t BODY_LIMIT = 1048576;
inline constexpr std::uint64_t BUDGET_BYTES = 33554432;
inline constexpr std::size_t STRUCTURAL_LIMIT = 64;
inline constexpr std::size_t DEPTH_LIMIT = 8;
inline constexpr std::string_view ALLOCATION_FORMAT = "vellox-ai-native-body-allocation-v1";
inline constexpr std::string_view CANCEL_FORMAT = "vellox-native-inference-cancel";
inline constexpr std::string_view CANCELLATION_FORMAT = "vellox-native-inference-cancellation";

bool is_path(std::string_view path);
IpcResponse dispatch(IpcState& state, const RequestHead& head, BodyReader& body);

// The JSON shape bound: more than 64 of "{" "[" "," ":" outside strings, or a depth above 8.
bool shape_violation(std::string_view body);

// The status and code of an admission error, and the same after the line
// "native_inference_input_rejected stage=<stage> error=<variant>" on standard error.
IpcResponse error(common_compute_requester_service::CommonComputeRequesterError error);
IpcResponse rejected(std::string_view stage,
                     common_compute_requester_service::CommonComputeRequesterError error);

}  // namespace vellox_razod_agent::ipc::native_inference_body
