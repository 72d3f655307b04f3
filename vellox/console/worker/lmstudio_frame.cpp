// What every LM Studio job stands on: the member list of a family request, the progress and
// cancel callbacks its long library work is handed, and LM Studio's loaded models.
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>

#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/controls.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;

// Turns a family request into checked lists of labels and paths, and turns the progress of long
// library work into updates of the job. The progress callback maps the work's counts onto the
// job's byte total, through detail::scaled_share when a span is given, and keeps the last reported
// value and time in shared state to hold back repeats. The cancel callback checks the same job's
// id. Loaded models are asked for through a function that may be unset.
inline constexpr std::size_t MAX_MEMBERS = 10000;
inline constexpr std::size_t MAX_MEMBER_PATHS = 1024;
inline constexpr double PROGRESS_SECONDS = 0.5;

// A boolean total counts as 1 or 0 and a negative one as 0; any other value without a 64-bit
// integer reading throws.
std::int64_t job_total_bytes(const Json& job) {
  const Json& total = job.at("total_bytes");
  if (total.is_bool()) return total.as_bool() ? 1 : 0;
  const std::optional<std::int64_t> value = total.to_int64();
  if (!total.is_integer() || !value)
    throw std::invalid_argument("job total_bytes is not an integer");
  return std::max<std::int64_t>(*value, 0);
}

}  // namespace

// Work past its total gives the whole span, and a total of zero or less gives 0 instead of a
// division. With a span of 4, 1 of 8 is 0.5 and gives 0, while 3 of 8 is 1.5 and gives 2.
std::int64_t detail::scaled_share(std::int64_t processed, std::int64_t total, std::int64_t span) {
  if (span == 0 || total <= 0) return 0;
  const double fraction =
      std::clamp(static_cast<double>(processed) / static_cast<double>(total), 0.0, 1.0);
  // nearbyint rounds halves to the even neighbour in the default rounding mode.
  return static_cast<std::int64_t>(std::nearbyint(fraction * static_cast<double>(span)));
}

std::vector<std::pair<std::string, std::vector<std::string>>> JobWorker::lmstudio_members(
    const Json& parameters) {
  const Json* members = parameters.is_object() ? parameters.find("members") : nullptr;
  if (members == nullptr || !members->is_array() || members->size() < 1 ||
      members->size() > MAX_MEMBERS) {
    throw std::invalid_argument("LM Studio model members are malformed");
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> result;
  for (const Json& entry : members->as_array()) {
    const auto malformed = [] {
      return std::invalid_argument("LM Studio model member is malformed");
    };
    if (!entry.is_object()) throw malformed();
    const Json* label = entry.find("label");
    const Json* paths = entry.find("paths");
    if (label == nullptr || !label->is_string() ||
        !lmstudio_service::is_safe_name(label->as_string_view()) || paths == nullptr ||
        !paths->is_array() || paths->size() < 1 || paths->size() > MAX_MEMBER_PATHS) {
      throw malformed();
    }
    std::vector<std::string> texts;
    for (const Json& path : paths->as_array()) {
      if (!path.is_string() || path.as_string_view().empty()) throw malformed();
      texts.push_back(path.as_string());
    }
    result.emplace_back(label->as_string(), std::move(texts));
  }
  std::set<std::string> labels;
  // A repeated label collapses in the set: two entries named q5_0 give one label against two
  // members.
  for (const auto& member : result) labels.insert(member.first);
  if (labels.size() != result.size()) {
    throw std::invalid_argument("LM Studio model labels must be unique");
  }
  return result;
}

// The callbacks hold a pointer to this worker, which has to outlive them. Copies of the progress
// callback share one State, so throttling works across them.
LMStudioCallbacks JobWorker::lmstudio_callbacks(const Json& job, std::string stage,
                                                std::int64_t progress_offset,
                                                std::optional<std::int64_t> progress_span,
                                                std::function<double()> clock) {
  struct State {
    // Starts below any bounded value, so a first report of 0 is not taken for a repeat.
    std::int64_t last_reported = -1;
    double last_reported_at = 0.0;
  };
  auto state = std::make_shared<State>();
  if (!clock) clock = monotonic_seconds;
  const std::string id = job.at("id").as_string();
  // The record is read at every report: its total may be a value without an integer reading.
  auto record = std::make_shared<Json>(job);
  LMStudioCallbacks callbacks;
  callbacks.progress = [this, state, record, id, stage = std::move(stage), progress_offset,
                        progress_span, clock](std::int64_t processed, std::int64_t total) {
    const std::int64_t job_total = job_total_bytes(*record);
    const std::int64_t relative = progress_span
                                      ? detail::scaled_share(processed, total, *progress_span)
                                      : std::max<std::int64_t>(processed, 0);
    std::int64_t bounded = 0;
    // A sum too large for int64 is treated as the job's full total.
    if (__builtin_add_overflow(progress_offset, relative, &bounded)) bounded = job_total;
    // With an offset of 100 and a total of 120, 50 processed bytes report 120.
    bounded = std::min(std::max<std::int64_t>(bounded, 0), job_total);
    if (bounded == state->last_reported) return;
    const double now = clock();
    const bool done = total > 0 && processed >= total;
    // Zero and the end of the work are reported at once; other values wait until half a second has
    // passed since the last report.
    if (bounded != 0 && !done && now - state->last_reported_at < PROGRESS_SECONDS) return;
    jobs_.advance(id, stage, bounded);
    // Set only after advance returns, so a report that threw is not remembered as made.
    state->last_reported = bounded;
    state->last_reported_at = now;
  };
  callbacks.cancel = [this, id] { check_cancelled(id); };
  return callbacks;
}

std::set<std::string> JobWorker::lmstudio_loaded_keys() const {
  if (!lmstudio_.loaded_keys) {
    throw errors::VelloxError("LM Studio CLI is not installed or executable");
  }
  return lmstudio_.loaded_keys();
}

}  // namespace vellox::console::worker
