// Staging catalogs for the tests of the import publication and the family jobs: checkpoints and
// adapters added from small generated archives by the catalog's own add, a worker over a fresh
// database whose job has a fixed id, and a claimed job of an operation.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/testing/archive_builder.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"

namespace vellox::console::testing {

namespace fs = std::filesystem;

// A checkpoint of its own content (by `seed`) added to `catalog` as `name`; its id.
inline std::string add_checkpoint(const fs::path& catalog, const fs::path& scratch,
                                  const std::string& name, unsigned seed) {
  return vellox::testing::lifecycle::add_model(catalog, scratch, name, seed, std::nullopt, true);
}

// An adapter declaring `declared_base`, bound to the checkpoint `base` of the same catalog.
inline std::string add_adapter(const fs::path& catalog, const fs::path& scratch,
                               const std::string& name, const std::string& base, unsigned seed,
                               const std::string& declared_base) {
  vellox::testing::ArchiveBuilder builder({.kind = "adapter"});
  const std::string config = "{\"base_model_name_or_path\":\"" + declared_base + "\"}";
  builder.add_file("adapter_config.json", base::as_bytes(config));
  builder.add_file("adapter_model.safetensors", vellox::testing::lifecycle::pattern(300, seed));
  const fs::path archive = scratch / (name + ".vellox");
  builder.write(archive);
  catalog::AddOptions options{.name = name};
  options.base = base;
  options.base_catalog = catalog;
  const base::Json added = catalog::catalog_add(catalog, archive, options);
  fs::remove(archive);
  return added.at("artifact_id").as_string();
}

// Enqueues one job and gives it the id `id`, so that repeated attempts name the same folders.
inline void enqueue_with_id(const fs::path& database_file, const std::string& id,
                            jobs::EnqueueRequest request) {
  const jobs::JobRepository repo{database::Database(database_file)};
  repo.enqueue(request);
  base::sqlite::Connection raw = base::sqlite::Connection::open(database_file);
  raw.execute("PRAGMA foreign_keys = OFF");
  raw.execute("UPDATE job SET id = ? WHERE idempotency_key = ?", {id, request.idempotency_key});
  raw.execute("UPDATE job_event SET job_id = ? WHERE job_id NOT IN (SELECT id FROM job)", {id});
  raw.commit();
  raw.close();
}

// Stands in for the archive creation executor: packs every file under the one input folder, in
// name order, below the folder's own name.
inline base::Json pack_for_test(const worker::LocalArchiveRequest& request) {
  vellox::testing::ArchiveBuilder builder({.kind = request.kind});
  const fs::path input = request.inputs.at(0);
  const std::string top = input.filename().string();
  builder.add_directory(top);
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(input)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::int64_t raw = 0;
  for (const fs::path& file : files) {
    const std::string bytes = base::testing::read_file(file);
    builder.add_file(top + "/" + file.lexically_relative(input).string(), base::as_bytes(bytes));
    raw += static_cast<std::int64_t>(bytes.size());
    request.check_cancelled();
  }
  builder.write(request.output);
  request.progress_callback(raw);
  const auto size = static_cast<std::int64_t>(fs::file_size(request.output));
  return base::Json(base::JsonObject{{"kind", request.kind},
                                     {"raw_bytes", raw},
                                     {"stored_payload_bytes", raw},
                                     {"archive_bytes", size}});
}

// The worker only hands its planner on; the test's packer never uses it.
inline std::shared_ptr<planning::PlannerClient> opaque_planner() {
  static int handle = 0;
  return std::shared_ptr<planning::PlannerClient>(
      reinterpret_cast<planning::PlannerClient*>(&handle), [](planning::PlannerClient*) {});
}

}  // namespace vellox::console::testing
