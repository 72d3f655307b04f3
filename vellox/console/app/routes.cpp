// The console's route table: every topic declares its routes by handler name, and this file alone
// decides the order in which they are registered (dispatch takes the first match).
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellox/console/app/internal.hpp"

namespace vellox::console::app {
namespace {

// Handler names in registration order.
constexpr std::string_view ROUTE_ORDER[] = {
    "health",
    "razod_status",
    "razod_downloads",
    "razod_contribution",
    "community_compute_policy",
    "common_resource_preferences",
    "update_common_resource_preferences",
    "common_compute_contribution_preferences",
    "update_common_compute_contribution_preferences",
    "compute_provider_policy",
    "register_compute_provider",
    "transition_compute_provider",
    "compute_provider_status",
    "start_archive_compute_session",
    "start_model_compute_session",
    "community_compute_session",
    "preview_smart_offload",
    "authorize_k2k_smart_offload",
    "managed_model_admissions",
    "create_managed_model_admission",
    "start_razod_download",
    "cancel_razod_download",
    "resume_razod_download",
    "dismiss_razod_download",
    "overview",
    "storage",
    "apply_smart_offload",
    "league_discovery",
    "league_metrics",
    "families",
    "family",
    "family_residency",
    "set_family_residency",
    "graph",
    "opencode_integration",
    "activate_in_opencode",
    "delete_family",
    "artifact",
    "files",
    "tensors",
    "list_jobs",
    "clear_job_activity",
    "get_job",
    "job_events",
    "receipt",
    "verify_artifact",
    "restore_artifact",
    "export_artifact",
    "extract_artifact_tensor",
    "analyze_import",
    "create_sample_family",
    "create_public_model_family",
    "register_native_folder",
    "native_shutdown",
    "browser_league_enrollment",
    "submit_feedback",
    "native_league_enrollment",
    "mark_league_enrollment",
    "revoke_native_league_enrollment",
    "commit_import",
    "cancel_job",
    "pause_job",
    "resume_job",
    "rollback_job",
    "unarchive_all_status",
    "unarchive_all",
    "download_result",
};
static_assert(std::size(ROUTE_ORDER) == 67);

}  // namespace

void register_console_routes(AppContext& context, base::http::App& app, RouteSet routes,
                             const std::vector<base::http::Router>& included) {
  // A name outside the table would otherwise never be registered: refuse it before anything is.
  for (const auto& [name, declared] : routes) {
    bool known = false;
    for (std::string_view listed : ROUTE_ORDER) known = known || listed == name;
    if (!known) throw std::logic_error("console route is not in the route table: " + name);
    if (declared.summary != name) {
      throw std::logic_error("console route is declared under another name: " + name);
    }
  }
  for (std::string_view name : ROUTE_ORDER) {
    const auto found = routes.find(name);
    if (found == routes.end()) continue;  // its collaborator is not part of this build
    app.router().add(std::move(found->second));
  }
  for (const base::http::Router& router : included) app.router().include("", router);
  if (context.frontend.has_value()) app.router().add(frontend_route(context));
}

}  // namespace vellox::console::app
