// GET "/razod/v2/inference/authority": the agent's verified AI inference authority document, sent
// to a leased AI member only while the document, its memory and the member's lease are still the
// ones captured. The body is a one-shot stream that checks again when first polled, so a document
// withdrawn after the headers ends the connection without a byte of it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "vellox-razod-agent/src/control/ipc/ipc.hpp"

namespace vellox_razod_agent::ipc::authority_response {

inline constexpr std::string_view PATH = "/razod/v2/inference/authority";

IpcResponse dispatch(IpcState& state, const RequestHead& head, BodyReader& body);
// 503 "inference_authority_unavailable".
IpcResponse unavailable();

// The time a lease is validated at: the current time, but never earlier than one second past
// the capture time advanced by the elapsed seconds; the flag is false when that overflows,
// reaches the largest 64-bit value, or is not below 2^53.
std::pair<std::uint64_t, bool> validation_unix(std::uint64_t now, std::uint64_t captured_unix,
                                               std::uint64_t elapsed_seconds);

}  // namespace vellox_razod_agent::ipc::authority_response
