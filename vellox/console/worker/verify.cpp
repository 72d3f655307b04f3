// The catalog verification job: the catalog's full check of one artifact and everything it is
// based on, down to the digests of its objects, reported as the job's result.
#include "vellox/console/worker/verify.hpp"

#include <stdexcept>

#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/console/worker/controls.hpp"

namespace vellox::console::worker {
namespace {

std::int64_t count_of(const base::Json& summary, std::string_view key) {
  const std::optional<std::int64_t> value = summary.at(key).to_int64();
  if (!value) throw std::invalid_argument("verification count is not an integer");
  return *value;
}

}  // namespace

namespace detail {

JobOutcome verify_catalog_artifact(const std::filesystem::path& catalog,
                                   const jobs::JobRepository& jobs, const base::Json& job,
                                   const base::Progress& proved) {
  const std::string& id = job.at("id").as_string();
  jobs.advance(id, "verifying");
  // Damage raises (IntegrityError): a result never reports "valid" false.
  const base::Json verified =
      catalog::catalog_verify(catalog, job.at("artifact_id").as_string(), proved);
  const std::int64_t progress = count_of(verified, "verified_bytes");
  base::Json result(base::JsonObject{
      {"valid", verified.at("valid").as_bool()},
      {"verified_artifacts", count_of(verified, "verified_artifacts")},
      {"verified_objects", count_of(verified, "verified_objects")},
      {"verified_bytes", progress},
      {"verified_tensors", count_of(verified, "verified_tensors")},
  });
  return {.result = std::move(result), .progress_bytes = progress, .private_result_path = {}};
}

}  // namespace detail

JobOutcome JobWorker::verify(const base::Json& job) {
  // The bytes proved so far, so that a large model does not look hung while it is checked.
  const PackingControls controls = packing_controls(job, 0, "verifying");
  return detail::verify_catalog_artifact(catalog(), jobs(), job, step_progress(controls, job));
}

}  // namespace vellox::console::worker
