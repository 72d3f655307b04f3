// The coverage body class: the five "/razod/v2/k2k/coverage/" routes. A body is admitted under
// the agent's coverage input admission and one streamed-exchange permit before any of it is read,
// read under its limit with the admission re-checked every 25 ms, and run on an actor thread; a
// rematerialization answers with the object's bytes, streamed. The admission and the permit stay
// held until the response has been sent.
#pragma once

#include <memory>
#include <string_view>

#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/documents/coverage/coverage.hpp"

namespace vellox_razod_agent::ipc::coverage_body {

inline constexpr std::size_t SMALL_BODY_LIMIT = 1024;
inline constexpr std::size_t BODY_LIMIT = 65536;
inline constexpr std::size_t RESPONSE_LIMIT = 2097152;

bool is_path(std::string_view path);
// 503 "k2k_coverage_peer_unavailable".
IpcResponse unavailable();
IpcResponse error(coverage::CoverageError error);
IpcResponse dispatch(IpcState& state, const RequestHead& head, BodyReader& body);
// The response holding `permit` and `admission` until its last byte is out; a body whose size is
// known gains its "content-length".
IpcResponse retain_output_custody(IpcResponse response, std::shared_ptr<void> permit,
                                  std::shared_ptr<coverage::CoverageInputAdmission> admission);

}  // namespace vellox_razod_agent::ipc::coverage_body
