// The AI product's requester body class: POST "/razod/v2/compute/requester" with the product "ai".
// The body is admitted under a work-memory claim and a permit of the streamed-exchange gate before
// any byte is read, the caller's permission is re-checked while it arrives, the command runs on an
// actor thread of its own and its result is sealed into one packet of at most 1 MiB that streams
// back in 64 KiB pieces, each re-checked. Every error keeps the memory and the permit until its
// body has been sent. The collected path serves the same route for the other products.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"

namespace vellox_razod_agent::ipc::requester_body {

inline constexpr std::string_view PATH = "/razod/v2/compute/requester";
inline constexpr std::size_t BODY_LIMIT = 1048576;
inline constexpr std::size_t RESPONSE_LIMIT = 1048576;
inline constexpr std::size_t CONTROL_BODY_LIMIT = 4096;
inline constexpr std::uint64_t WORK_MEMORY_BYTES = 33554432;
inline constexpr std::size_t STRUCTURAL_LIMIT = 4096;
inline constexpr std::size_t CHUNK_BYTES = 65536;
inline constexpr std::string_view ALLOCATION_FORMAT = "vellox-ai-requester-body-allocation-v1";

// The route with any "x-vellox-product" value exactly "ai"; asked before any body is read.
bool is_ai(const RequestHead& head);
// Serves an AI request, from admission to the last byte of its answer.
IpcResponse dispatch(IpcState& state, const RequestHead& head, BodyReader& body);
// The collected path: the body is already read whole (at most 1 MiB).
IpcResponse requester_dispatch(IpcState& state, const RequestHead& head, const std::string& body);

// The status and code of a requester error.
IpcResponse error(common_compute_requester_service::CommonComputeRequesterError error);

namespace length {
// The exact length of `value`'s canonical form without its newline, or none past 4096 values,
// a depth of 64, a length of 1048576 or a number other than an integer below 2^53.
std::optional<std::size_t> predict(const base::Json& value);
}  // namespace length

// More than 4096 of "," ":" "[" "{" outside strings.
bool too_structured(std::string_view body, std::size_t limit = STRUCTURAL_LIMIT);

}  // namespace vellox_razod_agent::ipc::requester_body
