// The console's ComfyUI routes under "/api/v1/integrations/comfyui": the inventory with the
// runtime registry's registrations, read on the server's pool, and the jobs that acquire, load,
// release and evict one registration or recover the manager's state. The router changes nothing
// itself: the worker runs the jobs through a manager of its own.
#pragma once

#include <filesystem>
#include <memory>

#include "base/http_server.hpp"
#include "vellox/console/jobs/jobs.hpp"

namespace vellox::console::diffusion_api {

inline constexpr std::size_t MAX_WORKFLOW_BYTES = 524288;

base::http::Router build_diffusion_router(const std::filesystem::path& state_root,
                                          const std::filesystem::path& catalog_path,
                                          std::shared_ptr<jobs::JobRepository> jobs);

}  // namespace vellox::console::diffusion_api
