// The console's HTTP face of local text inference under "/api/v1/inference": the runtime's status
// and models, job submission, one job's document, its progress as a server-sent-event stream, and
// cancellation. Every job and its state belong to the local inference supervisor; nothing here
// touches the console job queue.
#pragma once

#include <memory>
#include <string>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/supervisor.hpp"

namespace vellox::console::inference_api {

inline constexpr std::string_view PREFIX = "/api/v1/inference";

// One server-sent-event frame of an event record {"sequence", "type", "data"}: an "id: " line
// unless the sequence is null, "event: " and "data: " (the canonical JSON of the data), each ended
// by a line feed, then an empty line.
std::string encode_sse_event(const base::Json& record);

// The create-job body, refused with 415 "inference_json_required" unless the content type is
// application/json (parameters and letter case aside), and with 422 "invalid_inference_request"
// when empty. The 413 "input_too_large" of a body over the bound comes from the route itself.
std::string read_inference_json_body(const base::http::Request& request);

// The six routes under PREFIX, over `supervisor`; `known_pack_versions` goes to the request parser.
base::http::Router build_inference_router(
    std::shared_ptr<inference::supervisor::VelloxRuntimeSupervisor> supervisor,
    inference::contracts::KnownPackVersions known_pack_versions);

}  // namespace vellox::console::inference_api
