// The import analysis job: a Hugging Face repository or a folder chosen in the native dialog is
// analysed before anything is packed; a folder's selection is claimed for the analysis and its
// staging capacity planned.
#include "vellox/console/worker/imports.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/imports.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using base::JsonObject;

constexpr const char* CAPACITY_EXCEEDED =
    "selected local folder exceeds available staging capacity";

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw errors::VelloxError(CAPACITY_EXCEEDED);
  return sum;
}

std::int64_t checked_times(std::int64_t factor, std::int64_t value) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(factor, value, &product)) throw errors::VelloxError(CAPACITY_EXCEEDED);
  return product;
}

std::int64_t available_after_reserve(std::int64_t free_bytes, std::int64_t reserve) {
  return std::max<std::int64_t>(free_bytes - reserve, 0);
}

std::int64_t signed_free_space(const std::filesystem::path& path) {
  const std::uint64_t free_bytes = base::free_space(path);
  return free_bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                            : static_cast<std::int64_t>(free_bytes);
}

const Json* member(const Json& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

}  // namespace

namespace detail {

Json staging_plan(const StagingSpace& space) {
  if (space.logical_bytes < 0) throw std::invalid_argument("logical bytes must not be negative");
  Json plan;
  bool sufficient = false;
  if (space.same_device) {
    const std::int64_t required =
        checked_add(checked_times(3, space.logical_bytes), STAGING_OVERHEAD_BYTES);
    const std::int64_t available = available_after_reserve(
        std::min(space.work_free_bytes, space.catalog_free_bytes), space.reserve_bytes);
    sufficient = required <= available;
    plan = JsonObject{
        {"same_device", true}, {"required_bytes", required}, {"available_bytes", available}};
  } else {
    const std::int64_t work_required = checked_add(space.logical_bytes, STAGING_OVERHEAD_BYTES);
    const std::int64_t catalog_required =
        checked_add(checked_times(2, space.logical_bytes), STAGING_OVERHEAD_BYTES);
    const std::int64_t work_available =
        available_after_reserve(space.work_free_bytes, space.reserve_bytes);
    const std::int64_t catalog_available =
        available_after_reserve(space.catalog_free_bytes, space.reserve_bytes);
    sufficient = work_required <= work_available && catalog_required <= catalog_available;
    plan = JsonObject{
        {"same_device", false},
        {"required_bytes", checked_add(work_required, catalog_required)},
        {"available_bytes", checked_add(work_available, catalog_available)},
        {"work_required_bytes", work_required},
        {"work_available_bytes", work_available},
        {"catalog_required_bytes", catalog_required},
        {"catalog_available_bytes", catalog_available},
    };
  }
  plan["reserve_bytes"] = space.reserve_bytes;
  if (!sufficient) throw errors::VelloxError(CAPACITY_EXCEEDED);
  plan["sufficient"] = true;
  return plan;
}

}  // namespace detail

Json JobWorker::staging_plan(std::int64_t logical_bytes) const {
  base::make_directories(work_);
  base::make_directories(catalog_);
  const std::int64_t work_free = signed_free_space(work_);
  const std::int64_t catalog_free = signed_free_space(catalog_);
  const std::optional<base::FileStatus> work_status = base::lstat_path(work_);
  const std::optional<base::FileStatus> catalog_status = base::lstat_path(catalog_);
  if (!work_status || !catalog_status) {
    base::throw_system_error(ENOENT, "staging root is missing", !work_status ? work_ : catalog_);
  }
  return detail::staging_plan({.logical_bytes = logical_bytes,
                               .work_free_bytes = work_free,
                               .catalog_free_bytes = catalog_free,
                               .same_device = work_status->device == catalog_status->device,
                               .reserve_bytes = import_limits_.free_space_reserve_bytes});
}

JobOutcome JobWorker::analyze_import(const Json& job) {
  const std::string& id = job.at("id").as_string();
  const Json& parameters = job.at("parameters");
  jobs_.advance(id, "analyzing");
  const Json* provider = member(parameters, "provider");
  Json analysis;
  if (provider != nullptr && *provider == Json("huggingface")) {
    const Json* revision = member(parameters, "revision");
    std::optional<std::string> requested;
    if (revision != nullptr && !revision->is_null()) requested = revision->as_string();
    analysis =
        imports::analyze_huggingface_repository(parameters.at("repository").as_string(), requested);
  } else if (provider != nullptr && *provider == Json("local")) {
    const Json* token = member(parameters, "selection_token");
    if (token == nullptr || !token->is_string()) {
      throw std::invalid_argument("local analysis selection is malformed");
    }
    const std::string& selection = token->as_string();
    try {
      const std::filesystem::path source = selections_->claim(selection, id);
      const Json view = selections_->public_selection(selection);
      analysis = imports::analyze_local_folder(source, view.at("name").as_string(), import_limits_);
      const std::optional<std::int64_t> logical =
          analysis.at("inventory").at("logical_bytes").to_int64();
      if (!logical) throw std::invalid_argument("local analysis size is not an integer");
      analysis.at("plan")["staging"] = staging_plan(*logical);
    } catch (...) {
      selections_->revoke(selection, id);
      throw;
    }
  } else {
    throw std::invalid_argument("unsupported import provider");
  }
  check_cancelled(id);
  return {.result = std::move(analysis), .progress_bytes = 0, .private_result_path = std::nullopt};
}

}  // namespace vellox::console::worker
