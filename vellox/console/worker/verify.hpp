// The catalog verification job of the worker, over the catalog and the job queue it needs.
#pragma once

#include <filesystem>

#include "base/json.hpp"
#include "base/progress.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker::detail {

// Marks the job "verifying", verifies its artifact with everything it is based on and returns the
// counters, with "verified_bytes" as the progress. No private result. `progress` gets the
// catalog's verification progress (see catalog_verify).
JobOutcome verify_catalog_artifact(const std::filesystem::path& catalog,
                                   const jobs::JobRepository& jobs, const base::Json& job,
                                   const base::Progress& progress = {});

}  // namespace vellox::console::worker::detail
