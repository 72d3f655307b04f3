// The models that the network agent downloaded, each shown as a managed family of one version
// beside the catalog's families.
#pragma once

#include <filesystem>
#include <vector>

#include "base/json.hpp"

namespace vellox::console::app {

// One family summary record (management "network_model") per usable model folder under
// `model_root`, in listing order, followed by "codec" and "model_format" for a protected model,
// then "origin_plan_id" and "file_count". A model is protected when its receipt is valid, in the
// state "protected", names the same model and size and records a positive physical size; the
// family id changes when it becomes protected. A missing or unlistable root gives an empty list;
// a folder that cannot be read is skipped; a receipt that cannot be read leaves its model
// unprotected. Only reads.
std::vector<base::Json> network_model_families(const std::filesystem::path& model_root);

// One detail record per family of network_model_families(model_root), in its order: the summary
// followed by "artifacts" (its one version, which supports no actions; profile the codec, else
// "materialized"), "edges" (empty), "location" (null) and "managed" {"kind": "network_model",
// "origin_plan_id", "source": "vellox_network"}.
std::vector<base::Json> network_model_family_details(const std::filesystem::path& model_root);

}  // namespace vellox::console::app
