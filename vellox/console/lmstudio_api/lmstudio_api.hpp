// The console's HTTP surface for LM Studio under "/api/v1/integrations/lmstudio": the inventory,
// a rescan and the materialization cache status are answered at once; every state-changing action
// is checked against the present state and queued as exactly one job, answered 202.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox/console/jobs/jobs.hpp"

namespace vellox::console::lmstudio_api {

inline constexpr const char* PREFIX = "/api/v1/integrations/lmstudio";

// The bytes a job reads from `path`: a file's length (a link to a file counts as the file), else
// the regular files at every depth below the folder, links neither counted nor entered; 0 for
// anything else. Folders that cannot be listed add nothing; an error reading a listed entry's
// size passes.
std::int64_t source_bytes(const std::filesystem::path& path);

// The folders that verified LM Studio registrations of the cache `entries` occupy strictly inside
// `models_root` (resolved), in entry order; entries of another shape or root are skipped.
std::vector<std::filesystem::path> managed_registration_roots(
    const base::JsonArray& entries, const std::filesystem::path& models_root);

// The router, its roots resolved from `state_root` on every request and its jobs queued in
// `jobs`. Building it touches nothing. Every handler runs on the server's pool.
base::http::Router build_lmstudio_router(const std::filesystem::path& state_root,
                                         std::shared_ptr<jobs::JobRepository> jobs);

}  // namespace vellox::console::lmstudio_api
