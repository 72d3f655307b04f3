// The console's routes of the Ollama integration under "/api/v1/integrations/ollama": the policy
// mode that switches the integration on step by step, the gateway helper's status, the inventory,
// the registrations and hydrations, family archive validation, and the queued jobs that analyse,
// protect, compact, recover, register, hydrate, load, verify, unload and release. Reads and
// validation answer at once; every change to Ollama or to the archives is queued as a console job.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_inventory.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::ollama_api {

inline constexpr std::string_view PREFIX = "/api/v1/integrations/ollama";
inline constexpr std::string_view INTEGRATION_FORMAT = "vellox-ollama-integration";
inline constexpr int INTEGRATION_VERSION = 2;
inline constexpr std::string_view COMPACTION_OPERATION =
    "delete_original_ollama_tag_after_verified_virtualization";

// ---- Request bodies ---------------------------------------------------------------------------
// Open models: undeclared members are ignored. Record rules report at the location ["body"].

// {models}: 1 to 10000 names; rule "models must be unique".
const base::model::Model& analyze_request();
// {models, name, parent_model}; rules "models must be unique", then "parent_model must be
// included in models".
const base::model::Model& protect_request();
// {family, member, source_model, public_name}.
const base::model::Model& registration_request();
// {family, member (null by default)}.
const base::model::Model& verify_request();
// {nonce (null by default)}.
const base::model::Model& inference_verification_request();
// {pinned (true by default)}.
const base::model::Model& pin_request();
// {mode}: one of the five policy modes.
const base::model::Model& policy_request();
// {registration_id, public_name, original_tag_digest, operation}.
const base::model::Model& compact_confirmation();
// {registration_ids, confirmations}; rules "registration_ids must be unique", "confirmation
// registration_ids must be unique", "each registration requires an exact confirmation".
const base::model::Model& compact_request();

// The structural GGUF family analysis of Ollama's eligible sources (no tensor is hashed): what
// every Ollama inventory of the console is handed.
base::Json ollama_family_analysis(const std::vector<ollama_inventory::FamilyMember>& offered);

// The job subject of an Ollama job: "ollama:" and the SHA-256 of the parameters' canonical JSON.
std::string job_subject(const base::Json& parameters);

// ---- The router -------------------------------------------------------------------------------

struct OllamaRouterOptions {
  // The service's state folder (the console database's folder): the managed family folders are
  // found from it.
  std::filesystem::path state_root;
  // Must already be at the current schema; building the router checks it.
  std::shared_ptr<ollama_runtime_database::OllamaRuntimeDatabase> database;
  std::shared_ptr<jobs::JobRepository> jobs;
  // The gateway helper's control client; absent: the unavailable client. When it is an
  // `OllamaEnsuringControlClient`, a policy of the gateway range starts the helper first.
  std::shared_ptr<ollama_control::OllamaControlClient> control = {};
};

// The 19 routes, in their order. Every gated route reads the policy mode afresh: a mode ranked
// below the route's answers 403 "ollama_<mode>_disabled"; routes of the gateway range also need
// the helper's status "ready", else 409 "ollama_helper_unavailable". A service error raised by
// blocking work answers 409 with its message. Handlers run on the server's pool.
// Throws the database's VelloxError when its schema is not current; nothing else is touched.
base::http::Router build_ollama_router(const OllamaRouterOptions& options);

}  // namespace vellox::console::ollama_api
