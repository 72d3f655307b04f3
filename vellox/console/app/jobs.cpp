// Job routes of the console application: listing, reading, controlling and clearing jobs, their
// receipts, the rollback of a local-model reclaim, the download of a job's result file and the
// event stream of one job; and `enqueue`, through which the artifact routes queue their jobs.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/app/route_support.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/paths.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/library/local_model_policy.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::http::Call;
using base::http::Response;

// A count stored by the catalog mirror; anything that is not a plain integer counts through the
// shared reading of outside counts.
std::int64_t as_count(const Json& value) {
  if (const auto exact = value.to_int64()) return *exact;
  return integer_value(value);
}

}  // namespace

// Looks the artifact up before anything else, so an unknown id ends with 404 and queues nothing.
// Each `refuse` must end the call, because the code after it dereferences what was just checked.
Json enqueue(AppContext& context, const EnqueueArgs& args) {
  const std::optional<Json> artifact = context.repository->artifact(args.artifact_id);
  if (!artifact) refuse(404, "artifact_not_found");

  jobs::EnqueueRequest request;
  request.operation = args.operation;
  request.artifact_id = args.artifact_id;
  request.idempotency_key = args.idempotency_key;
  // An object is taken over and null leaves the request's own default parameters in place. An
  // array, string, number or boolean is refused with 422.
  if (args.parameters.is_object()) {
    request.parameters = args.parameters.as_object();
  } else if (!args.parameters.is_null()) {
    refuse(422, "invalid_job");
  }
  // A total given by the caller wins even when it is 0, since only its presence is tested. The
  // artifact's `logical_bytes` is read only when no total was given.
  request.total_bytes =
      args.total_bytes ? *args.total_bytes : as_count(artifact->at("logical_bytes"));
  return queue_job(*context.state.jobs, request);
}

namespace {

const jobs::JobRepository& job_repository(AppContext& context) { return *context.state.jobs; }

// The reference points into the call's parameters and lives no longer than they do. `job_events`
// therefore takes a copy for its stream.
const std::string& job_id_of(const Call& call) { return call.params.text("job_id"); }

// The job as the routes see it: a job whose activity was cleared counts as absent.
Json visible_job(AppContext& context, const std::string& job_id) {
  std::optional<Json> job = job_repository(context).get(job_id, /*include_cleared=*/false);
  if (!job) refuse(404, "job_not_found");
  return std::move(*job);
}

// A missing or non-string status counts as not terminal, so a rollback would still ask for a
// cancel and a stream would keep polling.
bool is_terminal(const Json& job) {
  const Json* status = job.find("status");
  return status != nullptr && status->is_string() &&
         jobs::TERMINAL_STATUSES.contains(status->as_string_view());
}

// A missing or null total becomes 0; other values go through `as_count`.
std::int64_t total_bytes_of(const Json& job) {
  const Json* total = job.find("total_bytes");
  return total == nullptr || total->is_null() ? 0 : as_count(*total);
}

// The bounds and defaults of the query are set in `add_job_routes`, so `limit` is already between
// 1 and 200 here. `count` is the length of this answer, not the number of stored jobs: with three
// jobs and `limit=1` it is 1.
Json list_jobs(AppContext& context, Call& call) {
  jobs::ListOptions options;
  options.limit = call.params.integer("limit");
  options.artifact_id = call.params.optional_text("artifact_id");
  options.active_only = call.params.boolean("active");
  std::vector<Json> listed = job_repository(context).list(options);
  // The size is read before `listed` is moved into the answer below.
  const auto count = static_cast<std::int64_t>(listed.size());
  base::JsonObject answer;
  answer.insert_or_assign("count", Json(count));
  answer.insert_or_assign("jobs", Json(base::JsonArray(std::move(listed))));
  return Json(std::move(answer));
}

Json clear_job_activity(AppContext& context, Call&) {
  const jobs::ActivityClearing cleared = job_repository(context).clear_activity();
  base::JsonObject answer;
  answer.insert_or_assign("status", Json("cleared"));
  answer.insert_or_assign("retention_days", Json(jobs::ACTIVITY_RETENTION_DAYS));
  answer.insert_or_assign("cleared_jobs", Json(cleared.cleared_jobs));
  answer.insert_or_assign("retained_outputs", Json(cleared.retained_outputs));
  answer.insert_or_assign("active_jobs", Json(cleared.active_jobs));
  return Json(std::move(answer));
}

// Looks up by receipt id alone and does not go through `visible_job`, so this handler does not ask
// whether the job's activity was cleared.
Json receipt(AppContext& context, Call& call) {
  std::optional<Json> found = job_repository(context).receipt(call.params.text("receipt_id"));
  if (!found) refuse(404, "receipt_not_found");
  return std::move(*found);
}

// Goes straight to the repository without `visible_job`; an empty result means there is no such
// job and becomes 404.
Json cancel_job(AppContext& context, Call& call) {
  std::optional<Json> job = job_repository(context).request_cancel(job_id_of(call));
  if (!job) refuse(404, "job_not_found");
  return std::move(*job);
}

// The repository reports two different failures: an exception when the job cannot be paused, which
// becomes 409, and an empty result when there is no such job, which becomes 404.
Json pause_job(AppContext& context, Call& call) {
  std::optional<Json> job;
  try {
    job = job_repository(context).request_pause(job_id_of(call));
  } catch (const std::invalid_argument&) {
    refuse(409, "job_not_pauseable");
  }
  if (!job) refuse(404, "job_not_found");
  return std::move(*job);
}

Json resume_job(AppContext& context, Call& call) {
  std::optional<Json> job;
  try {
    // Uses the same split as `pause_job`: `std::invalid_argument` becomes 409 and an empty result
    // becomes 404.
    job = job_repository(context).resume(job_id_of(call));
  } catch (const std::invalid_argument&) {
    refuse(409, "job_not_resumable");
  }
  if (!job) refuse(404, "job_not_found");
  return std::move(*job);
}

// The checks that only read come first: visible job, right operation, not yet rolled back. A
// refusal by one of them leaves the job and the automation setting untouched. Only then does the
// handler cancel, switch off automatic protection and queue the rollback, in that order.
Json rollback_job(AppContext& context, Call& call) {
  const jobs::JobRepository& repository = job_repository(context);
  const std::string& job_id = job_id_of(call);
  Json job = visible_job(context, job_id);
  const Json* operation = job.find("operation");
  if (operation == nullptr || !operation->is_string() ||
      operation->as_string_view() != "local_models_reclaim") {
    refuse(409, "job_not_rollbackable");
  }
  const Json checkpoint = repository.checkpoint(job_id);
  // The mark sits in the reclaim's checkpoint, not in its job record. A missing or falsy value
  // means the reclaim can still be rolled back.
  if (const Json* rolled_back_by = checkpoint.find("rolled_back_by");
      rolled_back_by != nullptr && base::json_truthy(*rolled_back_by)) {
    refuse(409, "job_already_rolled_back");
  }
  // A running reclaim stops before its actions are undone; both steps stay in effect when the
  // enqueue below is refused.
  if (!is_terminal(job)) {
    // The job may disappear between the first read and this request, so an empty result is checked
    // again. The record that comes back replaces the earlier one and supplies the total below.
    std::optional<Json> cancelled = repository.request_cancel(job_id);
    if (!cancelled) refuse(404, "job_not_found");
    job = std::move(*cancelled);
  }
  // Automation would otherwise reclaim the restored models again.
  local_model_policy::LocalModelPolicyStore(context.database.path().parent_path())
      .set_automatic_protection(Json(false));

  // The request goes directly to the repository, because the namespaced `enqueue` would first look
  // for a catalog artifact with the made-up id below.
  jobs::EnqueueRequest request;
  request.operation = "local_models_rollback";
  // The subject is derived from the job id, so job `abc` gives `rollback:abc` and repeated
  // requests for one reclaim name the same subject.
  request.artifact_id = "rollback:" + job_id;
  request.idempotency_key = call.params.text(IDEMPOTENCY_KEY);
  base::JsonObject parameters;
  parameters.insert_or_assign("source_job_id", Json(job_id));
  request.parameters = std::move(parameters);
  request.total_bytes = total_bytes_of(job);
  try {
    return repository.enqueue(request).job;
  } catch (const jobs::JobConflictError&) {
    // The key was already used for a different request, for example for the rollback of another
    // reclaim.
    refuse(409, "idempotency_conflict");
  }
}

// Whether `path` is `root` itself or lies below it, component by component (both resolved).
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Compares whole components, not text. With root `/data/results`, the path `/data/results-old/a`
  // fails at `results-old`, although its text starts with the root's.
  auto inner = path.begin();
  for (auto outer = root.begin(); outer != root.end(); ++outer, ++inner) {
    if (outer->empty()) continue;  // a trailing separator of the root
    if (inner == path.end() || *inner != *outer) return false;
  }
  // For a root without a trailing separator, true needs a component left over: `/data/results/a`
  // lies inside `/data/results`, while `/data/results` itself gives false.
  return inner != path.end();
}

// Goes from the job record to the stored path, then to the file on disk, and only then picks a
// name for the client. The failed checks after the job lookup share one code, so the answer does
// not tell which of them refused.
Response download_result(AppContext& context, Call& call) {
  const jobs::JobRepository& repository = job_repository(context);
  const std::string& job_id = job_id_of(call);
  const Json job = visible_job(context, job_id);
  const Json* available = job.find("download_available");
  const Json* receipt_ref = job.find("receipt");
  if (available == nullptr || !base::json_truthy(*available) || receipt_ref == nullptr ||
      receipt_ref->is_null()) {
    refuse(409, "download_not_available");
  }
  // The path is asked for separately from the job record, and a job can lack one even though it
  // has finished.
  const std::optional<std::string> stored_text = repository.private_result_path(job_id);
  if (!stored_text) refuse(409, "download_not_available");

  const std::filesystem::path root = paths::result_root(context.database, context.catalog);
  const std::filesystem::path stored(*stored_text);
  const std::filesystem::path resolved = base::real_path(stored);
  // Looks at the stored path's last component without following it, so a result replaced by a link
  // is refused even when the link leads to a regular file inside the root. A link higher up in the
  // path is not seen here; `lies_inside` judges where the resolved path ends up.
  const std::optional<base::FileStatus> link = base::lstat_path(stored);
  if (link && link->is_symlink()) refuse(409, "download_not_available");
  if (!lies_inside(resolved, root)) refuse(409, "download_not_available");
  // The resolved path holds no links, so this is the status of the file that is served; the
  // server opens it without following links and answers only that same regular file.
  const std::optional<base::FileStatus> file = base::lstat_path(resolved);
  // Refuses a file that has been deleted and a folder that stands in its place.
  if (!file || !file->is_regular()) refuse(409, "download_not_available");

  // The file's own name is the fallback. It stays when the receipt is gone or its `filename` is
  // missing, not a string or empty.
  std::string name = resolved.filename().string();
  if (const Json* receipt_id = receipt_ref->find("id");
      receipt_id != nullptr && receipt_id->is_string()) {
    if (const std::optional<Json> stored_receipt = repository.receipt(receipt_id->as_string())) {
      const Json* result = stored_receipt->find("result");
      const Json* filename = result == nullptr ? nullptr : result->find("filename");
      if (filename != nullptr && filename->is_string() && !filename->as_string_view().empty()) {
        name = filename->as_string();
      }
    }
  }
  return Response::send_file(base::http::FileAnswer{
      .path = resolved, .identity = file->identity(), .attachment_name = std::move(name)});
}

// ---- The event stream -------------------------------------------------------------------------

constexpr std::chrono::milliseconds POLL_INTERVAL{250};
// Forty polls of 250 ms put about 10 seconds between two keepalives.
constexpr std::int64_t KEEPALIVE_POLLS = 40;

// The blank line ends one message. The JSON has to stay on a single line, because a line break
// would end the `data` field early.
std::string event_message(const Json& event) {
  std::string message = "id: ";
  // The sequence number serves as the message id; passed back as `after`, it continues the stream
  // behind this event.
  message += event.at("sequence").integer_text();
  message += "\nevent: ";
  message += event.at("event").as_string_view();
  message += "\ndata: ";
  message += base::write_json(event);
  message += "\n\n";
  return message;
}

// One stream's polls: replays the stored events after `cursor`, then follows the job until it is
// terminal and a poll finds nothing new, or it is gone, or the client has left.
void stream_job_events(const jobs::JobRepository& repository, const std::string& job_id,
                       std::int64_t cursor, base::http::StreamWriter& writer) {
  std::int64_t idle_ticks = 0;
  while (writer.open()) {
    // Asks only for events behind the cursor. One read may return just part of a long backlog, and
    // later polls fetch the rest.
    const std::vector<Json> events = repository.events(job_id, cursor);
    for (const Json& event : events) {
      // The cursor moves with each event, so the next poll does not send it again. A sequence that
      // is not an integer leaves the cursor where it was.
      cursor = event.at("sequence").to_int64().value_or(cursor);
      if (!writer.write(event_message(event))) return;
    }
    const std::optional<Json> job = repository.get(job_id);
    // A job that turned terminal while events still arrived gets one more poll, so its last
    // events go out before the end.
    if (!job || (is_terminal(*job) && events.empty())) return;
    // Counts polls that sent events as well as quiet ones, so keepalives follow the number of
    // polls and not the time since the last event.
    ++idle_ticks;
    // A line that starts with a colon is a comment in an event stream; clients ignore it, but it
    // puts bytes on the connection.
    if (idle_ticks % KEEPALIVE_POLLS == 0 && !writer.write(": keepalive\n\n")) return;
    if (!writer.wait_for(POLL_INTERVAL)) return;
  }
}

Response job_events(AppContext& context, Call& call) {
  const std::string job_id = job_id_of(call);
  // Called only for its refusal: an absent or cleared job must get its 404 before the stream
  // starts, since the status cannot change afterwards.
  visible_job(context, job_id);
  const std::int64_t after = call.params.integer("after");
  // The stream callback holds its own share of the repository and copies of the id and cursor, so
  // it does not depend on the call's parameters.
  std::shared_ptr<jobs::JobRepository> repository = context.state.jobs;
  Response response =
      Response::event_stream([repository, job_id, after](base::http::StreamWriter& writer) {
        try {
          stream_job_events(*repository, job_id, after, writer);
        } catch (const std::exception&) {
          // No error event: the answer just ends, and the client reconnects with the last id.
        }
      });
  // Asks a reverse proxy that honours this header to pass events on at once instead of collecting
  // them.
  response.headers.set("X-Accel-Buffering", "no");
  return response;
}

}  // namespace

void add_job_routes(AppContext& context, RouteSet& routes) {
  using base::http::path_param;
  using base::http::query_param;
  namespace model = base::model;
  // The handlers keep this plain pointer, so the context must outlive the routes.
  AppContext* shared = &context;
  // Turns a plain handler function into a callable that takes only the call. `visible_job` takes a
  // job id instead and so gets its own lambda further down.
  auto json = [shared](Json (*handler)(AppContext&, Call&)) {
    return [shared, handler](Call& call) { return handler(*shared, call); };
  };

  base::http::Route list = route("GET", "/api/v1/jobs", 200, "list_jobs");
  // Values that break these rules are answered with 422 before the handler runs.
  list.params = {query_param("artifact_id", model::text().nullable().default_value(nullptr)),
                 query_param("active", model::boolean().default_value(false)),
                 query_param("limit", model::integer().ge(1).le(200).default_value(50))};
  list.json = json(list_jobs);
  routes["list_jobs"] = std::move(list);

  base::http::Route clear = route("DELETE", "/api/v1/jobs", 200, "clear_job_activity");
  clear.json = json(clear_job_activity);
  routes["clear_job_activity"] = std::move(clear);

  base::http::Route get = route("GET", "/api/v1/jobs/{job_id}", 200, "get_job");
  get.params = {path_param("job_id")};
  get.json = [shared](Call& call) { return visible_job(*shared, job_id_of(call)); };
  routes["get_job"] = std::move(get);

  base::http::Route events = route("GET", "/api/v1/jobs/{job_id}/events", 200, "job_events");
  // The default of 0 replays the job's events from the beginning.
  events.params = {path_param("job_id"),
                   query_param("after", model::integer().ge(0).default_value(0))};
  events.respond = [shared](Call& call) { return job_events(*shared, call); };
  routes["job_events"] = std::move(events);

  base::http::Route read_receipt = route("GET", "/api/v1/receipts/{receipt_id}", 200, "receipt");
  read_receipt.params = {path_param("receipt_id")};
  read_receipt.json = json(receipt);
  routes["receipt"] = std::move(read_receipt);

  const std::pair<const char*, Json (*)(AppContext&, Call&)> controls[] = {
      {"cancel", cancel_job}, {"pause", pause_job}, {"resume", resume_job}};
  // The verb supplies both names: `cancel` gives the route name `cancel_job` and a path ending in
  // `/cancel`.
  for (const auto& [verb, handler] : controls) {
    const std::string name = std::string(verb) + "_job";
    base::http::Route control =
        route("POST", "/api/v1/jobs/{job_id}/" + std::string(verb), 200, name);
    control.params = {path_param("job_id")};
    control.json = json(handler);
    routes[name] = std::move(control);
  }

  // Answers 202 because the rollback is only queued at this point. A request without the
  // idempotency key is refused with 422.
  base::http::Route rollback = route("POST", "/api/v1/jobs/{job_id}/rollback", 202, "rollback_job");
  rollback.params = {path_param("job_id"), idempotency_key_header()};
  rollback.json = json(rollback_job);
  routes["rollback_job"] = std::move(rollback);

  base::http::Route download =
      route("GET", "/api/v1/jobs/{job_id}/download", 200, "download_result");
  download.params = {path_param("job_id")};
  // Set through `respond`, not `json`, because the answer is a file.
  download.respond = [shared](Call& call) { return download_result(*shared, call); };
  routes["download_result"] = std::move(download);
}

}  // namespace vellox::console::app
