/*
 * Answers a GET with a 503 and any other method with a 404, using neither the state nor the body.
 */
#include "vellox-razod-agent/src/ipc/authority_response.hpp"

namespace vellox_razod_agent::ipc::authority_response {

IpcResponse unavailable() { return IpcResponse::error(503, "inference_authority_unavailable"); }

IpcResponse dispatch(IpcState&, const RequestHead& head, BodyReader&) {
  if (head.method != "GET") return IpcResponse::error(404, "not_found");
  return unavailable();
}

}  // namespace vellox_razod_agent::ipc::authority_response
