// Keeping the console's catalog index fresh at low cost, applying the residency wishes that
// finished network downloads left behind, and queueing the protection job of every model the
// network agent materialized.
#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/indexer.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/library/model_residency.hpp"
#include "vellox/network/network_model_archive.hpp"

namespace vellox::console::app {
namespace {

std::vector<std::string> texts(const base::Json* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const base::Json& item : list->as_array()) out.push_back(item.as_string());
  return out;
}

}  // namespace

CatalogSignature catalog_signature(const std::filesystem::path& catalog) {
  const std::filesystem::path records = catalog / "manifests";
  CatalogSignature signature;
  try {
    if (!base::lstat_path(records).has_value()) return signature;
    std::vector<std::string> names = base::list_directory(records);
    std::erase_if(names, [](const std::string& name) { return !name.ends_with(".json"); });
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // One status read answers "link?", "regular file?", the size and the time together; an
      // entry that vanished since the listing is no regular file and is passed over.
      const std::optional<base::FileStatus> status = base::lstat_path(records / name);
      if (!status.has_value() || status->is_symlink() || !status->is_regular()) continue;
      signature.emplace_back(name, status->size, status->modification_ns);
    }
  } catch (const std::system_error&) {
    // A partial signature could equal an older one by chance; the empty one forces a rebuild.
    return {};
  }
  return signature;
}

void reconcile_download_residency(AppContext& context) {
  for (const base::Json& receipt : context.download_residency->receipts()) {
    const std::vector<std::string> family_ids = texts(receipt.find("family_ids"));
    const std::vector<std::string> artifact_ids = texts(receipt.find("artifact_ids"));
    // Applied only once everything the download produced is visible in the index.
    const bool families_indexed = std::all_of(
        family_ids.begin(), family_ids.end(),
        [&](const std::string& id) { return context.repository->family(id).has_value(); });
    if (!families_indexed) continue;
    const bool artifacts_indexed = std::all_of(
        artifact_ids.begin(), artifact_ids.end(),
        [&](const std::string& id) { return context.repository->artifact(id).has_value(); });
    if (!artifacts_indexed) continue;
    const std::string desired = receipt.find("desired")->as_string();
    for (const std::string& family_id : family_ids) {
      context.residency->set_desired(family_id, desired);
    }
    context.download_residency->mark_applied(receipt.find("download_id")->as_string());
  }
}

void refresh_catalog_index(AppContext& context) {
  std::lock_guard lock(context.catalog_refresh_lock);
  CatalogSignature current = catalog_signature(context.catalog);
  if (current != context.indexed_catalog_signature) {
    indexer::CatalogIndexResult result = indexer::sync_catalog(context.database, context.catalog);
    context.state.set_sync_result(std::move(result));
    // The signature taken before the rebuild: a record that landed meanwhile rebuilds again.
    context.indexed_catalog_signature = std::move(current);
  }
  reconcile_download_residency(context);
}

base::Json reconcile_network_model_archives(AppContext& context) {
  base::JsonArray queued;
  for (const network_model_archive::NetworkModel& model :
       network_model_archive::network_model_candidates(context.state.managed_network_models)) {
    const std::string& plan_id = model.origin_plan_id;
    jobs::EnqueueRequest request{
        .operation = "network_model_protect",
        .artifact_id = "network-model:" + plan_id,
        .idempotency_key = "network-model-protect:" + plan_id,
        .parameters = base::JsonObject{{"origin_plan_id", base::Json(plan_id)}},
        .total_bytes = model.logical_bytes,
    };
    try {
      queued.push_back(context.state.jobs->enqueue(request).job);
    } catch (const std::invalid_argument&) {
      // A refused request (a key already used for another job included) skips only this model.
      continue;
    }
  }
  return base::Json(std::move(queued));
}

}  // namespace vellox::console::app
