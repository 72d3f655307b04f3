// The console's request models for shared compute: the contribution preferences update, the
// smart-offload dry-run preview with its artifact and source facts, and the K2K coverage
// authorization. Every model is closed (an undeclared key refuses the body) and converts no JSON
// type.
#pragma once

#include <string_view>

#include "base/model.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/network/mutual_compute.hpp"

namespace vellox::console::app {

inline constexpr std::string_view INVALID_WEEKLY_WINDOWS =
    "Common Compute weekly windows are invalid";

// {product, action, availability, expected_generation, idle_after_seconds, weekly_windows}. Its
// rule `validate_windows` judges a non-empty window list by the contribution-availability rules
// and refuses it with INVALID_WEEKLY_WINDOWS; which availability the windows go with is the
// preferences store's to judge.
const base::model::Model& common_compute_contribution_update_request();

// {artifact_id, closure_digest, custody_allowed, identity_verified, immutable, kind,
// logical_bytes, modified}.
const base::model::Model& ai_smart_offload_artifact_preview();
// {authority_verified, class, coverage_verified, exact_bytes, expires_unix,
// independent_failure_domains, managed_repair_available, policy_enabled,
// prior_archive_receipt_verified, requires_revocable_credential, same_owner_verified}; the two
// "verified" claims the service cannot prove may only be false.
const base::model::Model& ai_smart_offload_source_preview();
// {artifact, source}.
const base::model::Model& ai_smart_offload_dry_run_request();

// {asset_id, revision_id, sha256, bytes, minimum_verified_placements}.
const base::model::Model& ai_k2k_coverage_authorization_request();

// ---- Community compute sessions -----------------------------------------------------------------

// The community-compute policy and session routes over the two adapters (which must outlive the
// routes), under their handler names: `community_compute_policy` (GET
// "/api/v1/community-compute/policy"); `start_archive_compute_session` and
// `start_model_compute_session` (POST "/api/v1/community-compute/archive/sessions" and
// ".../model/sessions", 201 and the status); `community_compute_session` (GET
// "/api/v1/community-compute/sessions/{session_id}"), always through the model adapter whichever
// adapter started the session. A refusal answers {"detail": code} with the adapter's or the agent
// client's error as its cause.
void add_community_compute_routes(const mutual_compute::AiComputeAdapter& archive,
                                  const mutual_compute::AiComputeAdapter& model, RouteSet& routes);

}  // namespace vellox::console::app
