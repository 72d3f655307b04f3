/*
 * Matches the run and cancel paths exactly and answers every dispatched request with the same 503,
 * leaving the body unread.
 */
#include "vellox-razod-agent/src/ipc/native_inference_body.hpp"

namespace vellox_razod_agent::ipc::native_inference_body {

bool is_path(std::string_view path) { return path == RUN_PATH || path == CANCEL_PATH; }

IpcResponse dispatch(IpcState&, const RequestHead&, BodyReader&) {
  return IpcResponse::error(503, "inference_unavailable");
}

}  // namespace vellox_razod_agent::ipc::native_inference_body
