// The jobs that take something out of the catalog: an archive export, a restored folder and one
// tensor's bytes. Export and restore outputs are staged and published crash-safely; a tensor is
// written straight to its final name through the catalog's own temporary file.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "base/fs.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/console/worker/controls.hpp"
#include "vellox/console/worker/housekeeping.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using base::JsonObject;

std::int64_t integer_of(const Json& result, std::string_view key) {
  const Json& value = result.at(key);
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  const std::optional<std::int64_t> number = value.to_int64();
  if (!number) throw std::invalid_argument("job result count is not an integer");
  return *number;
}

bool flag_of(const Json& result, std::string_view key) {
  const Json& value = result.at(key);
  if (value.is_bool()) return value.as_bool();
  if (value.is_null()) return false;
  if (value.is_integer()) return value.to_int64().value_or(1) != 0;
  if (value.is_string()) return !value.as_string_view().empty();
  return value.size() != 0;
}

}  // namespace

JobOutcome JobWorker::export_(const Json& job) {
  const std::string id = job.at("id").as_string();
  const std::string& artifact_id = job.at("artifact_id").as_string();
  jobs_.advance(id, "exporting");
  const auto [staged, destination] = output_publication_paths(job);
  remove_stale_archive_temporaries(job);
  const PackingControls controls = packing_controls(job, 0, "exporting");
  const Json exported = catalog::catalog_export(catalog_, artifact_id, staged,
                                                {.overwrite = true,
                                                 .cancel = [this, id] { check_cancelled(id); },
                                                 .progress = step_progress(controls, job)});
  const std::int64_t progress = integer_of(exported, "raw_bytes");
  const Json result = JsonObject{
      {"filename", destination.filename().string()},
      {"archive_bytes", integer_of(exported, "archive_bytes")},
      {"logical_bytes", progress},
      {"files", integer_of(exported, "files")},
      {"artifacts", integer_of(exported, "artifacts")},
      {"verified", flag_of(exported, "verified")},
  };
  return publish_output(job, result, progress);
}

std::filesystem::path JobWorker::restore_archive_path(const std::string& job_id) const {
  return work_ / job_id / ("artifact" + std::string(format::ARCHIVE_EXTENSION));
}

void JobWorker::remove_stale_archive_temporaries(const Json& job) const {
  const std::string& id = job.at("id").as_string();
  const bool restore = job.at("operation").as_string() == "restore";
  // An export writes its archive beside the staged output; a restore exports into its work folder.
  const std::filesystem::path archive =
      restore ? restore_archive_path(id) : output_publication_paths(job).first;
  try {
    cleanup_stale_work_entries(archive);
  } catch (const std::exception&) {
    // Scratch only: a leftover that cannot be measured must not fail the job.
  }
}

void JobWorker::remove_restore_archive(const Json& job) const {
  const std::string& id = job.at("id").as_string();
  const std::filesystem::path job_work = work_ / id;
  try {
    base::remove_file(restore_archive_path(id));
    remove_stale_archive_temporaries(job);
    if (base::lstat_path(job_work) && base::list_directory(job_work).empty()) {
      base::remove_empty_directory(job_work);
    }
  } catch (const std::exception&) {
    // A leftover archive is only scratch; the work-folder housekeeping removes it later, and it
    // must not turn a published restore (or the job's own failure) into another failure.
  }
  // The staged folder's name is this job's alone and is never restored into again, so a
  // transaction folder left with only its lock is clutter (one per restore otherwise).
  try {
    const std::filesystem::path staged = output_publication_paths(job).first;
    const std::filesystem::path transaction =
        staged.parent_path() / ("." + staged.filename().string() + ".vellox-restore");
    const std::optional<base::FileStatus> status = base::lstat_path(transaction);
    if (status && status->is_directory() &&
        base::list_directory(transaction) == std::vector<std::string>{"lock"}) {
      base::remove_file(transaction / "lock");
      base::remove_empty_directory(transaction);
    }
  } catch (const std::exception&) {
  }
}

JobOutcome JobWorker::restore(const Json& job) {
  const std::string id = job.at("id").as_string();
  const std::string& artifact_id = job.at("artifact_id").as_string();
  const std::filesystem::path archive_path = restore_archive_path(id);
  const auto [staged, destination] = output_publication_paths(job);
  // The intermediate archive is as large as the artifact: it goes once the restore is published
  // or has failed, whatever ended it.
  struct ArchiveCleanup {
    const JobWorker& worker;
    const Json& job;
    ~ArchiveCleanup() { worker.remove_restore_archive(job); }
  } cleanup{*this, job};
  remove_stale_archive_temporaries(job);
  const auto cancel = [this, id] { check_cancelled(id); };
  jobs_.advance(id, "exporting");
  // Progress at most every 32 MiB or second, so that a large restore does not look hung: its
  // export half fills the first half of the job's bytes, the restore the second.
  const PackingControls exporting = packing_controls(job, 0, "exporting");
  catalog::catalog_export(
      catalog_, artifact_id, archive_path,
      {.overwrite = true, .cancel = cancel, .progress = step_progress(exporting, job, 0.0, 0.5)});
  check_cancelled(id);
  jobs_.advance(id, "restoring");
  const PackingControls restoring = packing_controls(job, 0, "restoring");
  const Json restored = runtime_restore::restore_archive(
      archive_path, staged,
      {.overwrite = true, .cancel = cancel, .progress = step_progress(restoring, job, 0.5, 1.0)});
  const std::int64_t progress = integer_of(restored, "written_bytes");
  const Json result = JsonObject{
      {"restore_id", id},
      {"files", integer_of(restored, "files")},
      {"written_bytes", progress},
      {"verified", flag_of(restored, "verified")},
      {"destination_path", destination.string()},
  };
  return publish_output(job, result, progress);
}

JobOutcome JobWorker::extract_tensor(const Json& job) {
  const std::string id = job.at("id").as_string();
  const std::string& artifact_id = job.at("artifact_id").as_string();
  jobs_.advance(id, "extracting");
  const Json& parameters = job.at("parameters");
  const std::filesystem::path destination = outputs_ / "tensors" / (id + ".tensor");
  catalog::ExtractOptions options{.overwrite = true};
  if (const Json* file = parameters.find("file"); file != nullptr && !file->is_null()) {
    options.file = file->as_string();
  }
  const Json extracted = catalog::catalog_extract_tensor(
      catalog_, artifact_id, parameters.at("name").as_string(), destination, options);
  const std::int64_t progress = integer_of(extracted, "written_bytes");
  const Json result = JsonObject{
      {"filename", destination.filename().string()},
      {"file", extracted.at("file")},
      {"tensor", extracted.at("tensor")},
      {"dtype", extracted.at("dtype")},
      {"shape", extracted.at("shape")},
      {"written_bytes", progress},
      {"sha256", extracted.at("sha256")},
      {"verified", flag_of(extracted, "verified")},
  };
  return {.result = result, .progress_bytes = progress, .private_result_path = destination};
}

}  // namespace vellox::console::worker
