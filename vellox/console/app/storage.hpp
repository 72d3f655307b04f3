// What the overview, storage, family and OpenCode routes share, and the parts of them that tests
// reach directly. Not for use outside vellox/console/app/ and their tests.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/console/app/internal.hpp"

namespace vellox::console::jobs {
class JobRepository;
}

namespace vellox::console::app {

// The managed families shown beside the catalog's: the family archives of `family_root`, then the
// models the network agent downloaded into the state's network model root, each in listing order.
std::vector<base::Json> managed_family_summaries(AppContext& context,
                                                 const std::filesystem::path& family_root);

// The detail record of the managed family with this id, or nullopt: a family archive of the
// managed family folder first (its versions' targets from the managed cache), then a network
// model.
std::optional<base::Json> managed_family_detail(AppContext& context, const std::string& family_id);

// The families sorted by case-folded "name", then "id" (a stable sort).
base::JsonArray sorted_families(std::vector<base::Json> families);

// The family list, detail, residency, graph and deletion routes (storage_families.cpp).
void add_family_routes(AppContext& context, RouteSet& routes);

// The repository name segment of a version label: lower case, every run of characters other than
// a-z, 0-9, ".", "_" and "-" made one "-", separators stripped at both ends, at most 72
// characters.
std::string opencode_label_segment(std::string_view label);

struct OpenCodeActivation {
  std::string family_id;
  std::string version_id;
  std::string provider_id;
  std::string idempotency_key;
};

// Checks an activation against the family's managed detail (nullopt: no managed family) and the
// OpenCode discovery (asked only once the version qualifies), then queues the "opencode_activate"
// job and answers its record. Throws base::http::HttpError 404 "family_not_found", 409
// "version_runtime_action_unavailable", "opencode_executable_unavailable",
// "opencode_provider_unavailable", "idempotency_conflict", or 422 "invalid_job"; nothing is queued
// then.
base::Json queue_opencode_activation(const jobs::JobRepository& jobs,
                                     const std::optional<base::Json>& detail,
                                     const std::function<base::Json()>& discover,
                                     const OpenCodeActivation& request);

}  // namespace vellox::console::app
