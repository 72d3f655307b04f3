// The background worker as one of the owner's services: it takes the download state machine over
// from the plain download runtime and answers the control API's download operations from then on.
#pragma once

#include <memory>

#include "vellox-razod-agent/src/run.hpp"

namespace vellox_razod_agent::background {

// Opens the origin staging store on the staging root, the peer staging store on the catalog
// staging root and the model store on the model root, starts the worker and installs it as the
// shared agent's download runtime. Throws StartupError (or the failing store's error).
std::unique_ptr<StartedService> start_background_service(ServiceContext& context);

}  // namespace vellox_razod_agent::background
