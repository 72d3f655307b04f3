// The smart-offload apply job: the coordinator run with the job's progress, pause and cancel, and
// its checkpoint, which keeps the families' objects as they were before anything changed so that
// an interrupted job resumes against the same starting point.
#include <stdexcept>

#include "base/ratio.hpp"
#include "vellox/console/indexer.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {

namespace {

// A list of exactly this many families still passes; the test feeds 100001 to hit the refusal.
inline constexpr std::size_t MAX_FAMILIES = 100000;

// Only lower-case hexadecimal digits count, so that one id has a single spelling and the plain
// string comparison in the caller can find repeats.
bool is_family_id(const base::Json& value) {
  if (!value.is_string() || value.as_string().size() != 64) return false;
  for (const char c : value.as_string()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Every parameter check comes before the first `advance`, so a malformed job never reaches the
// stage "offloading". The std::invalid_argument passes out to `run_one`, which ends the job as
// failed.
JobOutcome JobWorker::smart_offload_apply(const base::Json& job) {
  const base::Json& parameters = job.at("parameters");
  const auto malformed = [] {
    return std::invalid_argument("Smart Offload apply parameters are malformed");
  };
  // Exactly two members here, together with the two lookups below, rule out any unknown key.
  if (!parameters.is_object() || parameters.size() != 2) throw malformed();
  const base::Json* families = parameters.find("family_ids");
  const base::Json* target = parameters.find("target_bytes");
  // An integer beyond the signed 64-bit range is still accepted when it fits the unsigned one. A
  // negative such as -1 is refused by the signed test, and an integer that fits neither type by
  // the last one.
  if (families == nullptr || target == nullptr || !families->is_array() || !target->is_integer() ||
      (target->to_int64() && *target->to_int64() < 0) ||
      (!target->to_int64() && !target->to_uint64())) {
    throw malformed();
  }
  const base::JsonArray& list = families->as_array();
  if (list.empty() || list.size() > MAX_FAMILIES) throw malformed();
  std::vector<std::string> family_ids;
  for (const base::Json& id : list) {
    if (!is_family_id(id)) throw malformed();
    // Strictly ascending order refuses repeats and unsorted lists with one comparison against the
    // previous id.
    if (!family_ids.empty() && !(family_ids.back() < id.as_string())) throw malformed();
    family_ids.push_back(id.as_string());
  }

  const std::string id = job.at("id").as_string();
  const base::Json& total_json = job.at("total_bytes");
  // A total that is no integer, or does not fit 64 signed bits, counts as 0.
  const std::int64_t job_total = total_json.is_integer() ? total_json.to_int64().value_or(0) : 0;
  jobs_.advance(id, "offloading", 0);
  const base::Json checkpoint = jobs_.checkpoint(id);
  // `saved` and `initial` point into `checkpoint`, which therefore has to stay alive until the
  // coordinator call copies the objects. On a first run there is nothing saved and the option
  // stays empty.
  const base::Json* saved = checkpoint.is_object() ? checkpoint.find("smart_offload") : nullptr;
  const base::Json* initial =
      saved != nullptr && saved->is_object() ? saved->find("initial_objects") : nullptr;

  const auto cancel = [this, &id] { check_cancelled(id); };
  smart_offload_catalog::ArchiveProvider provider;
  // The provider stored at construction carries no cancel check, so the worker's own builder is
  // called here directly with this job's. A provider handed in by the caller is used as it is;
  // with neither, this one stays empty.
  if (own_archive_provider_) {
    provider = [this, &cancel](const base::Json& record, const std::filesystem::path& output) {
      create_huggingface_recovery_archive(record, output, cancel);
    };
  } else if (huggingface_archive_provider_) {
    provider = huggingface_archive_provider_;
  }
  const auto progress = [&](std::int64_t done, std::int64_t total) {
    // The total is raised to at least 1 to keep the divisor above zero, and `done` is held between
    // 0 and that total: 150 of 120 counts as 120, and -5 as 0.
    const std::uint64_t bounded = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 1));
    const std::uint64_t clamped = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(done, 0)), bounded);
    const std::uint64_t scaled = base::scaled_share(
        static_cast<std::uint64_t>(std::max<std::int64_t>(job_total, 0)), clamped, bounded);
    jobs_.advance(id, "offloading", static_cast<std::int64_t>(scaled));
  };
  const base::Json result = smart_offload_coordinator::apply_smart_offload_target(
      catalog_, family_ids, *target,
      {.progress = progress,
       .cancel = cancel,
       .archive_provider = provider,
       .protected_storage = protected_storage_.get(),
       .k2k_storage = k2k_storage_.get(),
       .k2k_residency = k2k_residency_,
       .initial_objects = initial != nullptr ? std::optional<base::Json>(*initial) : std::nullopt,
       .checkpoint = [this, &id](const base::Json& state) {
         jobs_.record_smart_offload_checkpoint(id, state);
       }});
  // Reached only when the coordinator returned normally; the database then follows what the
  // catalog now holds.
  indexer::sync_catalog(database_, catalog_);
  return {result, job_total, std::nullopt};
}

}  // namespace vellox::console::worker
