/*
 * Runs text inference jobs one at a time on a background thread, from submission through to a
 * stored receipt. submit() writes a job row, keeps the request in memory and queues the job id;
 * run() takes the id and execute() sends it to a worker process or to the network client. Both
 * paths end in finalize(), which writes a private receipt file, commits the job's terminal state
 * and emits the closing event. Progress is shared through per-job event logs under
 * condition_mutex_, which EventStream reads after an opening snapshot. The database is the
 * authority on job state, so steps that race with cancel() read it again. Locks nest in the order
 * catalog, submit, then the narrower ones, and queue_mutex_ may be taken inside condition_mutex_
 * but not the other way round.
 */
#include "vellox/inference/supervisor.hpp"

#include <fcntl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/dialogue.hpp"
#include "vellox/inference/engine_pack.hpp"
#include "vellox/inference/model_artifact.hpp"
#include "vellox/inference/redaction.hpp"

namespace vellox::inference::supervisor {

using base::Json;
using base::JsonObject;
using contracts::InferenceContractError;
using database::JobRecord;
using worker_client::WorkerClient;
namespace wc = worker_client;

namespace {

// Reads the steady clock, so wall clock adjustments cannot distort a deadline or a duration. The
// absolute value means nothing outside this process; use differences between two readings.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Terminal states are the ones a job does not leave. Code here asks this before failing a job
// again, before cancelling during shutdown, and to decide when an event stream is over.
bool is_terminal(const std::string& state) { return contracts::TERMINAL_STATES.contains(state); }

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. For "é",
// stored as C3 A9, C3 masks to C0 and counts while A9 masks to 80 and does not, giving 1. The
// input is taken to be valid UTF-8.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first `count` code points of `text`.
std::string first_code_points(const std::string& text, std::size_t count) {
  // `seen` counts the characters that began before position i. With "aéb" and count 2, 'a' and the
  // lead byte of "é" bring it to 2, the continuation byte is skipped, and 'b' at index 3 triggers
  // the cut, giving "aé".
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls on a lead byte, so a multi-byte character is not split. A count of 0 returns
    // an empty string at the first character.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  // Reached when the text has `count` characters or fewer, including when it is empty.
  return text;
}

// Treats a missing key and an explicit JSON null alike, so callers test one pointer. The pointer
// refers into `object` and is good only while that object lives unchanged.
const Json* member_or_null(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value && !value->is_null() ? value : nullptr;
}

// Returns the machine architecture when `machine` is true and the operating system name otherwise,
// in lower case.
std::string uname_field(bool machine) {
  struct utsname names = {};
  ::uname(&names);
  // The struct was zeroed first, so if uname fails both fields read as empty strings and the
  // result is "unknown".
  const std::string value = base::ascii_lower(machine ? names.machine : names.sysname);
  return value.empty() ? "unknown" : value;
}

// What a job shows as its model: the capsule's display name, or the network model's repository.
std::string model_display_name(
    const std::optional<capsules::RegisteredTextCapsule>& registration,
    const std::optional<common_native::NativeInferencePreparation>& native) {
  // A registered capsule takes precedence. A network preparation that throws out_of_range for its
  // name falls through to the generic label, so a missing name does not fail the snapshot or
  // receipt being built.
  if (registration) return registration->capsule.display_name;
  if (native) {
    try {
      return native->model_name();
    } catch (const std::out_of_range&) {
    }
  }
  return "Unavailable local model";
}

}  // namespace

// Derives the worker's numeric request id from the job id, so cancel() and execute_local() reach
// the same number without sharing it. The tail must be hexadecimal, since stoull throws when it
// finds no digits.
std::uint64_t worker_request_id(const std::string& job_id) {
  // Sixteen hexadecimal digits are exactly 64 bits, the most that fits the return type without
  // stoull reporting overflow. A tail of "00000000000000ff" gives 255.
  const std::string tail = job_id.size() >= 16 ? job_id.substr(job_id.size() - 16) : job_id;
  const std::uint64_t value = std::stoull(tail, nullptr, 16);
  // Zero is kept out of the id range by mapping it to 1.
  return value == 0 ? 1 : value;
}

// The values one run carries to its finalization, whichever way it ends.
struct VelloxRuntimeSupervisor::Execution {
  // The defaults describe a run that has not got far: no devices, a pending plan and null token
  // counts. finalize() can therefore build a complete receipt even when the job fails in its first
  // step.
  std::string job_id;
  // Set when the Execution is constructed, at the start of execute(). Times in the receipt are
  // measured from here, so waiting in the queue is not counted.
  double started = monotonic_seconds();
  std::optional<double> first_token_at;
  Json worker_facts = Json::object();
  Json probe = Json(JsonObject{{"devices", Json::array()}});
  Json sampling;
  Json plan = Json(JsonObject{{"profile", Json("auto-text-v0")}, {"state", Json("pending")}});
  // Set once a retry on the CPU has loaded the model, and cleared by the failure paths. Its
  // presence is what the receipt reports as a fallback having been used.
  std::optional<std::string> fallback_cause;
  Json usage = Json(JsonObject{{"prompt_tokens", Json(nullptr)}, {"output_tokens", Json(nullptr)}});
  // Holds the prompt hash reported with a finished generation. While it is empty, finalize()
  // hashes the prompt envelope instead.
  std::optional<std::string> rendered_prompt_sha256;
  // Shared with live_, so cancel() on another thread can flush output and raise the cancel flag
  // while the run is still producing text.
  std::shared_ptr<LiveOutput> live;
};

// ---- Construction, capsules, status -------------------------------------------------------

VelloxRuntimeSupervisor::VelloxRuntimeSupervisor(SupervisorOptions options)
    : database_(std::move(options.database)),
      capsule_discovery_(std::move(options.capsule_discovery)),
      automatic_resolver_(std::move(options.automatic_resolver)),
      native_resolver_(std::move(options.native_resolver)),
      native_client_(std::move(options.native_client)),
      worker_factory_(std::move(options.worker_factory)) {
  // The map is published as a pointer to const and replaced whole, not edited. A reader that took
  // the pointer keeps a consistent set even if a refresh happens while it is iterating.
  capsules_ = std::make_shared<const CapsuleMap>(validated_copy(options.capsules));
  // With a network resolver and no explicit automatic one, the network resolver answers task
  // requests too. The lambda captures its own shared pointer rather than `this`.
  if (native_resolver_ && !automatic_resolver_) {
    std::shared_ptr<NativeTaskResolver> resolver = native_resolver_;
    automatic_resolver_ = [resolver](const contracts::CreateTaskInferenceRequestV1& task,
                                     const CapsuleMap& registrations) {
      return (*resolver)(task, registrations);
    };
  }
  // A supervisor runs jobs on its own certified worker or hands them to the network, never both.
  if (native_client_ && (!native_resolver_ || worker_factory_)) {
    throw InferenceContractError(
        "Common native execution needs its resolver and exclusive custody");
  }
}

// Exceptions from close() must not leave a destructor. The join comes last because destroying a
// std::thread that is still joinable terminates the process, and close() may have given up waiting
// for it.
VelloxRuntimeSupervisor::~VelloxRuntimeSupervisor() {
  try {
    close();
  } catch (const std::exception&) {
  }
  if (thread_.joinable()) thread_.join();
}

// Checks each registration and that its key equals the capsule's own id, then returns a copy. One
// bad entry throws and rejects the whole set, so the map in use stays as it was.
CapsuleMap VelloxRuntimeSupervisor::validated_copy(const CapsuleMap& capsules) const {
  CapsuleMap copy;
  for (const auto& [id, registration] : capsules) {
    registration.validate();
    if (registration.capsule.capsule_id != id) {
      throw InferenceContractError("capsule registry key does not match capsule identity");
    }
    copy.emplace_back(id, registration);
  }
  return copy;
}

// The lock covers just the pointer copy. Callers should hold on to the returned pointer while they
// use entries from it, because a refresh may drop the supervisor's own reference.
std::shared_ptr<const CapsuleMap> VelloxRuntimeSupervisor::current_capsules() const {
  std::lock_guard lock(capsules_mutex_);
  return capsules_;
}

// Validation runs before any lock is taken, so a rejected set blocks nobody. Holding submit_mutex_
// keeps the swap from landing in the middle of a submission or of the fingerprint comparison in
// execute_local().
void VelloxRuntimeSupervisor::replace_capsules(CapsuleMap capsules) {
  auto copy = std::make_shared<const CapsuleMap>(validated_copy(capsules));
  std::lock_guard catalog(catalog_mutex_);
  std::lock_guard submit(submit_mutex_);
  if (closed_) throw InferenceRuntimeUnavailableError("inference supervisor is closed");
  std::lock_guard lock(capsules_mutex_);
  capsules_ = std::move(copy);
}

// Asks the discovery callback for the present set of capsules and installs it. Call it without
// holding submit_mutex_: it takes catalog_mutex_ first and replace_capsules() then takes
// submit_mutex_, so the opposite order could deadlock.
void VelloxRuntimeSupervisor::refresh_capsules() {
  if (!capsule_discovery_) return;
  // Held across discovery and replacement, so two refreshes cannot finish out of order and leave
  // the older result installed. replace_capsules() locks it again on the same thread, so the mutex
  // has to permit that.
  std::lock_guard catalog(catalog_mutex_);
  if (closed_) return;
  CapsuleMap fresh = capsule_discovery_();
  try {
    replace_capsules(std::move(fresh));
  } catch (const InferenceRuntimeUnavailableError&) {
    // A close that lands between the check above and the replacement makes replace_capsules()
    // throw. That is an ordinary end to the refresh and is swallowed; with the supervisor still
    // open, the error goes on to the caller.
    if (!closed_) throw;
  }
}

// Prepares the store and starts the thread once; submit() calls it each time and later calls
// return early. close() sets closed_ under the same mutex, so no thread can start after shutdown
// has begun.
void VelloxRuntimeSupervisor::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (closed_) throw InferenceRuntimeUnavailableError("inference supervisor is closed");
  if (thread_started_) return;
  // The schema is brought up to date before recovery touches any rows, and recovery runs before
  // the new thread exists, so it cannot mistake a job of this run for an interrupted one.
  database_.migrate();
  const std::vector<std::string> interrupted = database_.recover_interrupted();
  // Finished jobs past retention go with their receipts once nothing runs.
  database_.prune_terminal();
  for (const std::string& job_id : interrupted) {
    try {
      emit(job_id, "error", public_snapshot(job_id));
    } catch (const database::InferenceJobNotFoundError&) {
      // Pruned already: nobody can subscribe to it any more.
    }
  }
  thread_ = std::thread([this] {
    base::process::name_current_thread("vx-inf-super");  // "vellox-runtime-supervisor"
    run();
    {
      // close() needs to wait with a time limit, which std::thread::join does not offer. This flag
      // and its condition variable stand in for a timed join.
      std::lock_guard lock(thread_done_mutex_);
      thread_done_ = true;
    }
    thread_done_changed_.notify_all();
  });
  // Set last, so if the database calls or the thread creation throw, a later start() tries the
  // whole sequence again.
  thread_started_ = true;
}

// Builds the status document from several short locks rather than one long one. The figures may
// therefore be moments apart: a job can leave the queue between reading `active` and reading
// `queued`.
Json VelloxRuntimeSupervisor::status() {
  refresh_capsules();
  bool accepting = false;
  bool active = false;
  bool faulted = false;
  {
    std::lock_guard lock(condition_mutex_);
    accepting = accepting_ && !closed_;
    active = active_job_id_.has_value();
    faulted = faulted_;
  }
  // Counts local capsules and asks whether a worker can be made. Both answers are replaced below
  // when a network client is configured.
  std::int64_t model_count = static_cast<std::int64_t>(current_capsules()->size());
  bool runtime_available = static_cast<bool>(worker_factory_);
  std::optional<Json> automatic_tasks;
  if (native_client_) {
    // Whatever the network resolver cannot answer shows as the network path being unavailable.
    automatic_tasks = Json::array();
    try {
      model_count = static_cast<std::int64_t>(native_resolver_->models().size());
      runtime_available = native_resolver_->ready();
      automatic_tasks = native_resolver_->available_tasks();
    } catch (const std::exception&) {
      runtime_available = false;
      automatic_tasks = Json::array();
    }
  }
  std::string state = "ready";
  // The most serious condition wins. A faulted supervisor has also stopped accepting, so it
  // reports "supervisor_faulted" rather than "stopping", and a missing runtime hides the fact that
  // there are no models.
  if (faulted) {
    state = "supervisor_faulted";
  } else if (!runtime_available) {
    state = "runtime_unavailable";
  } else if (!accepting) {
    state = "stopping";
  } else if (model_count == 0) {
    state = "no_compatible_model";
  }
  std::size_t queued = 0;
  {
    std::lock_guard lock(queue_mutex_);
    queued = queue_.size();
  }
  Json document(JsonObject{{"format", Json("vellox-local-inference-status")},
                           {"version", Json(0)},
                           {"trust_class", Json("local")},
                           {"available", Json(accepting && runtime_available && model_count > 0)},
                           {"state", Json(state)},
                           {"compatible_model_count", Json(model_count)},
                           {"active", Json(active)},
                           {"queued", Json(static_cast<std::int64_t>(queued))}});
  // The key appears only when a network client is configured, even if its list is empty. Its
  // absence tells a reader that jobs run on the local worker path.
  if (automatic_tasks) document["automatic_tasks"] = std::move(*automatic_tasks);
  return document;
}

// Lists the models a client may choose, either from local capsules or from the network resolver.
// The `capsules` pointer must stay in scope, because `ordered` holds raw pointers into that map.
Json VelloxRuntimeSupervisor::public_models() {
  refresh_capsules();
  const std::shared_ptr<const CapsuleMap> capsules = current_capsules();
  std::vector<const capsules::RegisteredTextCapsule*> ordered;
  for (const auto& [id, registration] : *capsules) ordered.push_back(&registration);
  // Names are compared case-folded, so "alpha" and "Beta" sort as a reader expects. The sort is
  // stable, so names that fold to the same text keep their registry order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return base::case_fold(a->capsule.display_name) < base::case_fold(b->capsule.display_name);
  });
  base::JsonArray models;
  for (const auto* registration : ordered) {
    models.push_back(Json(JsonObject{{"id", Json(registration->capsule.capsule_id)},
                                     {"name", Json(registration->capsule.display_name)},
                                     {"input", Json("text")},
                                     {"output", Json("text")},
                                     {"trust_class", Json("local")}}));
  }
  // With a network client the local list is discarded, not merged. The resolver's own order is
  // kept, and an exception or a result that is not an array yields an empty list.
  if (native_client_) {
    models.clear();
    try {
      const Json offered = native_resolver_->models();
      if (offered.is_array()) models = offered.as_array();
    } catch (const std::exception&) {
      models.clear();
    }
  }
  const auto count = static_cast<std::int64_t>(models.size());
  return Json(JsonObject{{"format", Json("vellox-local-inference-models")},
                         {"version", Json(0)},
                         {"count", Json(count)},
                         {"models", Json(std::move(models))}});
}

// Turns new submissions away while jobs already queued go on. The notify wakes threads waiting on
// condition_, such as event streams.
void VelloxRuntimeSupervisor::stop_admission() {
  std::lock_guard lock(condition_mutex_);
  accepting_ = false;
  condition_.notify_all();
}

// ---- Events -----------------------------------------------------------------------------------

void VelloxRuntimeSupervisor::emit(const std::string& job_id, const std::string& type, Json data) {
  // Appends an event to the job's log and wakes waiting streams. It locks condition_mutex_ itself,
  // so callers must have released that mutex first.
  std::lock_guard lock(condition_mutex_);
  if (!events_.contains(job_id)) {
    // A job's first event makes room by dropping the jobs tracked longest, in order of their first
    // event. Their sequence counters go as well, so a dropped job that emits again starts over
    // from 1.
    while (event_job_order_.size() >= MAX_TRACKED_EVENT_JOBS) {
      const std::string expired = event_job_order_.front();
      event_job_order_.pop_front();
      events_.erase(expired);
      event_sequence_.erase(expired);
    }
    event_job_order_.push_back(job_id);
  }
  // Sequence numbers start at 1, because a new counter begins at 0 and is incremented before use.
  // Trimming the log does not reset them, so a reader can compare its cursor with whatever events
  // remain.
  const std::int64_t sequence = ++event_sequence_[job_id];
  std::deque<Json>& log = events_[job_id];
  log.push_back(Json(
      JsonObject{{"sequence", Json(sequence)}, {"type", Json(type)}, {"data", std::move(data)}}));
  // Drops the oldest event once the log is over its limit. A slow reader can miss deltas this way,
  // but a new subscription opens with a snapshot that holds the stored output.
  if (log.size() > MAX_LIVE_EVENTS_PER_JOB) log.pop_front();
  condition_.notify_all();
}

// Does no checking of its own. A malformed job id, an unknown job or a negative cursor comes to
// light on the stream's first next().
EventStream VelloxRuntimeSupervisor::subscribe(const std::string& job_id, std::int64_t after) {
  return EventStream(*this, job_id, after);
}

// Returns the next event, blocking for up to one heartbeat interval. The first call yields a
// snapshot, later calls yield events or heartbeats, and nullopt marks the end. The stream holds a
// pointer to its supervisor, which must outlive it.
std::optional<Json> EventStream::next() {
  VelloxRuntimeSupervisor& owner = *owner_;
  if (ended_) return std::nullopt;
  if (!started_) {
    started_ = true;
    const std::string identifier = contracts::validate_job_id(Json(job_id_));
    if (after_ < 0) {
      ended_ = true;
      throw InferenceContractError("event cursor must be a non-negative integer");
    }
    std::int64_t base_sequence = 0;
    {
      std::lock_guard lock(owner.condition_mutex_);
      // The sequence is read before the snapshot on purpose. If it reads 4 and event 5 arrives
      // before the snapshot is taken, the cursor is 4 and event 5 is still delivered. In the
      // opposite order that event could be lost; in this one its effect may show twice.
      const auto found = owner.event_sequence_.find(identifier);
      if (found != owner.event_sequence_.end()) base_sequence = found->second;
    }
    Json snapshot;
    try {
      snapshot = owner.public_snapshot(identifier);
    } catch (...) {
      ended_ = true;
      throw;
    }
    // Starts from the later of the caller's cursor and the log's position. Events up to that point
    // are not replayed, since the snapshot stands in for them.
    cursor_ = std::max(after_, base_sequence);
    // A job that has already finished gives this one snapshot, and the next call returns nullopt.
    if (is_terminal(snapshot.at("state").as_string())) ended_ = true;
    return Json(JsonObject{
        {"sequence", Json(cursor_)}, {"type", Json("snapshot")}, {"data", std::move(snapshot)}});
  }
  for (;;) {
    // Events collected earlier are handed out one per call, without taking the lock again until
    // the buffer is empty.
    if (!ready_.empty()) {
      Json event = std::move(ready_.front());
      ready_.pop_front();
      cursor_ = *event.at("sequence").to_int64();
      const std::string& type = event.at("type").as_string();
      // Either type closes the job, so anything buffered behind it is dropped and the stream ends
      // after returning it.
      if (type == "complete" || type == "error") {
        ended_ = true;
        ready_.clear();
      }
      return event;
    }
    // Must run with condition_mutex_ held. It copies events newer than the cursor, so they can be
    // delivered after the lock is released and even after the log has been trimmed.
    const auto collect = [&] {
      const auto found = owner.events_.find(job_id_);
      if (found == owner.events_.end()) return;
      for (const Json& event : found->second) {
        if (*event.at("sequence").to_int64() > cursor_) ready_.push_back(event);
      }
    };
    {
      std::unique_lock lock(owner.condition_mutex_);
      collect();
      // Checks the log before waiting, because an event emitted since the last call has already
      // sent its notification and would not wake this wait.
      if (ready_.empty()) {
        // The condition is shared by all jobs and by state changes, so a wakeup may have nothing
        // to do with this job. The second collect decides; if it finds nothing, the code below
        // sends a heartbeat, possibly earlier than the full interval.
        owner.condition_.wait_for(lock, std::chrono::duration<double>(EVENT_HEARTBEAT_SECONDS));
        collect();
      }
    }
    if (ready_.empty()) {
      // With no events the store is consulted, since the closing event may have gone when the
      // job's log was dropped. A terminal job then ends the stream instead of sending heartbeats
      // for ever.
      Json current;
      try {
        current = owner.public_snapshot(job_id_);
      } catch (...) {
        ended_ = true;
        throw;
      }
      if (is_terminal(current.at("state").as_string())) {
        ended_ = true;
        return std::nullopt;
      }
      // A heartbeat has a null sequence and leaves the cursor alone, so a client must not use it
      // as a position to resume from.
      return Json(JsonObject{
          {"sequence", Json(nullptr)}, {"type", Json("heartbeat")}, {"data", Json::object()}});
    }
  }
}

// ---- Submission -------------------------------------------------------------------------------

std::shared_ptr<VelloxRuntimeSupervisor::PendingTask> VelloxRuntimeSupervisor::pending_task(
    const std::string& job_id) const {
  // Returns null once run() has erased the task. The shared pointer keeps a task usable for its
  // holder after that erasure.
  std::lock_guard lock(tasks_mutex_);
  const auto found = tasks_.find(job_id);
  return found == tasks_.end() ? nullptr : found->second;
}

// Looks up an earlier submission with the same key. A matching digest returns that job's snapshot,
// no job returns nullopt, and a different request under the same key throws. Both callers hold
// submit_mutex_.
std::optional<Json> VelloxRuntimeSupervisor::replayed_submission(
    const std::string& key, const std::string& digest, const std::optional<std::string>& model_id) {
  const std::optional<JobRecord> existing = database_.get_job_by_idempotency_key(key);
  if (!existing) return std::nullopt;
  // The model is compared only when the caller names one. A task's model is picked by the
  // resolver, so for tasks submit() passes nullopt and relies on the digest.
  if (existing->request_sha256 != digest || (model_id && existing->capsule_id != *model_id)) {
    throw database::InferenceJobConflictError(
        "idempotency key is already bound to another inference request");
  }
  return public_snapshot(existing->id);
}

// Admits a request and returns the job's snapshot without waiting for it to run. The order is:
// replay lookup, refresh, task resolution, capacity checks, job row, pending task, queue. Until
// create_job() nothing of the new job is stored, so earlier errors leave nothing to undo.
Json VelloxRuntimeSupervisor::submit(const contracts::CreateInferenceRequestV1& submitted,
                                     const Json& idempotency_key, AdmissionCheck admission_check) {
  std::optional<contracts::CreateTaskInferenceRequestV1> task;
  contracts::CreateLocalInferenceRequestV1 request;
  if (const auto* as_task = std::get_if<contracts::CreateTaskInferenceRequestV1>(&submitted)) {
    // Passing the task through its dictionary form applies from_dict's checks to an object the
    // caller may have built by hand.
    task = contracts::CreateTaskInferenceRequestV1::from_dict(as_task->to_dict());
    if (admission_check) {
      throw InferenceContractError("task admission belongs to the automatic resolver");
    }
  } else {
    request = std::get<contracts::CreateLocalInferenceRequestV1>(submitted);
  }
  start();
  const std::string key = contracts::validate_idempotency_key(idempotency_key);
  const std::string digest = task ? task->request_sha256() : request.request_sha256();
  // A repeated task is answered before the refresh and before the check for accepting, so a client
  // retrying after stop_admission() still gets its job. The lock is scoped to this block because
  // refresh_capsules() must run without submit_mutex_.
  if (task) {
    std::lock_guard lock(submit_mutex_);
    if (std::optional<Json> replay = replayed_submission(key, digest, std::nullopt)) {
      return *replay;
    }
  }
  refresh_capsules();
  // Held to the end, so two submissions with one key cannot both pass the lookup below, and two
  // submissions cannot both claim the last place in the queue.
  std::lock_guard submit_lock(submit_mutex_);
  const auto accepting = [&] {
    std::lock_guard lock(condition_mutex_);
    return accepting_ && !closed_;
  };
  if (!accepting()) {
    throw InferenceRuntimeUnavailableError("local inference is not accepting jobs");
  }
  // Looks again under the lock that lasts through creation: the same key may have been stored
  // since the first lookup. For a direct request this is the only lookup before the job is
  // created.
  if (std::optional<Json> replay = replayed_submission(
          key, digest, task ? std::nullopt : std::optional<std::string>(request.model_id))) {
    return *replay;
  }
  if (!worker_factory_ && !native_client_) {
    throw InferenceRuntimeUnavailableError("local inference worker is unavailable");
  }
  // The network path needs a preparation, and only the resolver produces one, so a direct local
  // request is refused.
  if (native_client_ && !task) {
    throw InferenceRuntimeUnavailableError("Common native execution requires task intent");
  }
  std::optional<common_native::NativeInferencePreparation> native;
  const auto queue_full = [&] {
    std::lock_guard lock(queue_mutex_);
    return queue_.size() >= MAX_QUEUED_JOBS;
  };
  std::optional<planning::AutoExecutionPlanV0> approved_plan;
  const std::shared_ptr<const CapsuleMap> capsules = current_capsules();
  if (task) {
    // Checked before the resolver is called, so a full queue does not pay for a resolution that
    // would be thrown away.
    if (queue_full()) throw InferenceQueueFullError("local inference queue is full");
    if (!automatic_resolver_) {
      throw InferenceRuntimeUnavailableError("automatic inference selection is unavailable");
    }
    try {
      ResolvedTaskInference resolved = automatic_resolver_(*task, *capsules);
      // A resolution has to carry a network preparation or an admission check. Without either,
      // check_selection() would have nothing to test a local run against.
      if (!resolved.native && !resolved.admission_check) {
        throw InferenceContractError("invalid task resolution");
      }
      // A network preparation stands alone: it needs a network client and may not come with an
      // admission check or an approved plan, which belong to the local worker path.
      if (resolved.native &&
          (!native_client_ || resolved.admission_check || resolved.approved_plan)) {
        throw InferenceContractError("invalid task resolution");
      }
      contracts::CreateLocalInferenceRequestV1 selected =
          contracts::CreateLocalInferenceRequestV1::from_dict(resolved.request.to_dict());
      // The resolver may choose a model but not rewrite the request. Text and intent must match
      // what the client sent, because the digest stored with the job was computed from the
      // original task.
      if (selected.text != task->text || selected.intent != task->intent) {
        throw InferenceContractError("task resolution changed the input or intent");
      }
      // A model the client named is binding. When none was named, the resolver's choice is
      // accepted.
      if (task->model_id && selected.model_id != *task->model_id) {
        throw InferenceContractError("task resolution changed the selected model");
      }
      request = std::move(selected);
      admission_check = std::move(resolved.admission_check);
      approved_plan = std::move(resolved.approved_plan);
      native = std::move(resolved.native);
    } catch (const InferenceModelUnavailableError&) {
      throw;
    } catch (const InferenceTaskUnavailableError&) {
      throw;
    } catch (const std::exception&) {
      std::throw_with_nested(
          InferenceRuntimeUnavailableError("automatic inference authority is unavailable"));
    }
  }
  const capsules::RegisteredTextCapsule* registration = nullptr;
  if (native) {
    // A network job runs on what the preparation names, whatever the capsules hold.
    if (request.model_id != native->profile().fields().model_artifact_sha256) {
      throw InferenceModelUnavailableError("native descriptor identity changed");
    }
  } else {
    // The loop does not stop at a match, so if an id were listed twice the last entry would be
    // used. `registration` points into `capsules`, which stays alive for the whole call.
    for (const auto& [id, entry] : *capsules) {
      if (id == request.model_id) registration = &entry;
    }
    if (registration == nullptr) {
      throw InferenceModelUnavailableError("selected local model is unavailable");
    }
  }
  // For direct requests this is the first capacity check; for tasks it repeats the earlier one.
  // Submissions add to the queue under submit_mutex_, so the place found here cannot be taken by
  // another submission.
  if (queue_full()) throw InferenceQueueFullError("local inference queue is full");
  // The resolver may have taken a while: a shutdown that began meanwhile refuses here, before
  // a job row exists that nothing would ever run.
  if (!accepting()) {
    throw InferenceRuntimeUnavailableError("local inference is not accepting jobs");
  }
  // The fingerprint recorded here ties the job to the model as it was at submission.
  // `registration` is non-null whenever `native` is empty, as the branch above guarantees.
  const auto [job, created] =
      database_.create_job({.idempotency_key = key,
                            .request_sha256 = digest,
                            .capsule_id = request.model_id,
                            .capsule_fingerprint = native ? native->metadata_fingerprint()
                                                          : registration->private_fingerprint});
  // The store already had a job for this key, so that job is returned and nothing is queued a
  // second time.
  if (!created) return public_snapshot(job.id);
  try {
    {
      // The task is stored before the id is queued, because execute() throws for a queued job that
      // has no pending task. It copies the registration, so a later refresh cannot alter what the
      // job was admitted with.
      std::lock_guard lock(tasks_mutex_);
      tasks_[job.id] = std::make_shared<PendingTask>(
          PendingTask{request,
                      registration ? std::optional<capsules::RegisteredTextCapsule>(*registration)
                                   : std::nullopt,
                      std::move(admission_check), approved_plan, native});
    }
    // Emitted before the job is queued, so "accepted" comes ahead of any event the supervisor
    // thread produces for it.
    emit(job.id, "state", Json(JsonObject{{"state", Json("accepted")}}));
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(job.id);
    }
    queue_changed_.notify_all();
    return public_snapshot(job.id);
  } catch (...) {
    // A committed job never stays "accepted" with nothing left to run it.
    const std::exception_ptr failure = std::current_exception();
    {
      std::lock_guard lock(tasks_mutex_);
      tasks_.erase(job.id);
    }
    // Marking the job failed is a best effort. If the store refuses that too, the caller still
    // receives the original exception rather than this second one.
    try {
      database_.transition(job.id, "failed", {.public_error = "runtime_unavailable"});
      emit(job.id, "error", public_snapshot(job.id));
    } catch (const std::exception&) {
    }
    std::rethrow_exception(failure);
  }
}

// Describes a job as clients may see it. A finished job returns its stored public result
// unchanged; otherwise the document is assembled from the job row, with null metrics because none
// are final yet.
Json VelloxRuntimeSupervisor::public_snapshot(const std::string& job_id) {
  const std::string identifier = contracts::validate_job_id(Json(job_id));
  const JobRecord job = database_.get_job(identifier);
  if (job.final_public_result) return *job.final_public_result;
  std::string name = "Unavailable local model";
  // The pending task knows the name the job was admitted under. Once it is gone, the current
  // capsules are searched by id, and a capsule since removed leaves the generic label.
  if (const std::shared_ptr<PendingTask> pending = pending_task(identifier)) {
    name = model_display_name(pending->registration, pending->native);
  } else {
    for (const auto& [id, registration] : *current_capsules()) {
      if (id == job.capsule_id) name = registration.capsule.display_name;
    }
  }
  return Json(
      JsonObject{{"format", Json("vellox-local-inference-job")},
                 {"version", Json(0)},
                 {"job_id", Json(identifier)},
                 {"model", Json(JsonObject{{"id", Json(job.capsule_id)}, {"name", Json(name)}})},
                 {"execution", Json(JsonObject{{"trust_class", Json("local")}})},
                 {"state", Json(job.state)},
                 {"output", Json(JsonObject{{"kind", Json("text")},
                                            {"text", Json(job.output_text)},
                                            {"truncated", Json(job.output_truncated)}})},
                 {"metrics", Json(nullptr)},
                 {"fallback", Json(false)},
                 {"public_error", job.public_error ? Json(*job.public_error) : Json(nullptr)}});
}

// ---- Cancellation -----------------------------------------------------------------------------

Json VelloxRuntimeSupervisor::cancel(const std::string& job_id) {
  // Records the cancel in the store first, then tells whichever runtime is active. A job still in
  // the queue needs just the store change, because both execution paths read the state before they
  // start work. The returned snapshot may still say "cancelling", as the job thread does the
  // finalizing.
  const std::string identifier = contracts::validate_job_id(Json(job_id));
  const JobRecord before = database_.get_job(identifier);
  std::shared_ptr<LiveOutput> live;
  {
    std::lock_guard lock(condition_mutex_);
    // Copies the shared pointer and releases condition_mutex_ before live->mutex is taken, so the
    // two are not held together here.
    if (live_ && live_->job_id == identifier) live = live_;
  }
  JobRecord job;
  if (live) {
    // Output accepted so far reaches the store before the cancel does, as each delta would have,
    // and the in-memory flag turns later deltas away.
    std::lock_guard output(live->mutex);
    persist_output(*live);
    job = database_.request_cancel(identifier);
    // The worker's generate call polls this flag. It is raised only if the store moved to
    // "cancelling", so a cancel that came too late does not stop output.
    if (job.state == "cancelling") live->cancel_requested = true;
  } else {
    job = database_.request_cancel(identifier);
  }
  // Compared with the state read on entry, so repeating a cancel that changes nothing emits no
  // further event.
  if (job.state != before.state)
    emit(identifier, "state", Json(JsonObject{{"state", Json(job.state)}}));
  bool active = false;
  std::shared_ptr<WorkerClient> worker;
  std::shared_ptr<common_native::NativeInferenceStream> stream;
  {
    std::lock_guard lock(condition_mutex_);
    // The runtime handles are copied together with the active id under one lock. Without the
    // `active` test, cancelling a queued job would interrupt whichever job is running now.
    active = active_job_id_ == identifier;
    worker = worker_;
    stream = native_stream_;
  }
  if (active && stream && job.state == "cancelling") request_native_cancellation(stream);
  if (active && worker && job.state == "cancelling") {
    try {
      // worker_request_id() yields the same number that execute_local() used when it started the
      // request.
      worker->cancel(worker_request_id(identifier));
    } catch (const wc::WorkerCrashedError&) {
      // The store already says "cancelling": the job thread sees the worker gone and ends the
      // job cancelled.
    }
  }
  return public_snapshot(identifier);
}

// ---- The supervisor thread and shutdown -------------------------------------------------------

void VelloxRuntimeSupervisor::run() {
  for (;;) {
    // Two levels of optional: an empty outer value means the wait ended with nothing queued, and
    // an empty inner value is the marker close() queues to end the thread.
    std::optional<std::optional<std::string>> taken;
    {
      std::unique_lock lock(queue_mutex_);
      // The wait is bounded so the loop can look at stop_ about every 100 ms. That matters when
      // close() found the queue full and could not add its marker.
      queue_changed_.wait_for(lock, std::chrono::milliseconds(100),
                              [&] { return !queue_.empty(); });
      if (!queue_.empty()) {
        taken = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!taken) {
      // stop_ is examined only when the queue was empty, so jobs queued ahead of the shutdown are
      // still taken and brought to an end.
      if (stop_) return;
      continue;
    }
    if (!*taken) return;
    const std::string job_id = **taken;
    {
      std::lock_guard lock(condition_mutex_);
      // From here cancel() can reach the runtime for this job and status() reports it as active.
      active_job_id_ = job_id;
      condition_.notify_all();
    }
    // One job's failure never ends the thread: a finalization that fails leaves the job failed
    // in the store alone, and a store that refuses even that stops admission for good.
    try {
      execute(job_id);
    } catch (const std::exception&) {
      try {
        const JobRecord job = database_.get_job(job_id);
        // execute() may have committed a terminal state before it threw, and such a state is left
        // as it is. The error event is sent in both cases so that subscribers stop waiting.
        if (!is_terminal(job.state)) {
          database_.transition(job_id, "failed", {.public_error = "runtime_unavailable"});
        }
        emit(job_id, "error", public_snapshot(job_id));
      } catch (const std::exception&) {
        std::lock_guard lock(condition_mutex_);
        faulted_ = true;
        accepting_ = false;
        condition_.notify_all();
      }
    }
    {
      // Erased after the job has ended, since finalization and snapshots made during the run take
      // the model name from this entry.
      std::lock_guard lock(tasks_mutex_);
      tasks_.erase(job_id);
    }
    {
      std::lock_guard lock(condition_mutex_);
      // Cleared together under one lock, so cancel() cannot find output state that belongs to no
      // active job. The notify lets close() recheck whether work remains.
      active_job_id_.reset();
      live_.reset();
      condition_.notify_all();
    }
  }
}

// Shuts down in growing degrees of force: stop admission, cancel known jobs, wait until the
// deadline, then close the stream and abort the worker. It can return with the thread still
// running, in which case the destructor joins it.
void VelloxRuntimeSupervisor::close(double timeout_seconds) {
  {
    std::lock_guard lifecycle(lifecycle_mutex_);
    // The exchange lets one caller carry out the shutdown. Later calls just try again to get rid
    // of a worker that had not yet exited.
    if (closed_.exchange(true)) {
      discard_worker();
      return;
    }
  }
  stop_admission();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(tasks_mutex_);
    // The ids are copied out because cancel() builds a snapshot, which locks tasks_mutex_ again.
    for (const auto& [id, task] : tasks_) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    try {
      if (!is_terminal(database_.get_job(id).state)) cancel(id);
    } catch (const InferenceContractError&) {
    } catch (const database::InferenceJobNotFoundError&) {
    } catch (const wc::WorkerClientError&) {
    }
  }
  // At least 0.1 seconds is granted, so a timeout of zero or less still gives the job thread a
  // moment to finish.
  const double deadline = monotonic_seconds() + std::max(timeout_seconds, 0.1);
  {
    std::unique_lock lock(condition_mutex_);
    const auto busy = [&] {
      // This takes queue_mutex_ while condition_mutex_ is held. Code that holds queue_mutex_ must
      // therefore not go on to lock condition_mutex_.
      std::lock_guard queue(queue_mutex_);
      return active_job_id_.has_value() || !queue_.empty();
    };
    // Each wait lasts at most 0.1 seconds, because taking an id from the queue does not notify
    // condition_. With 0.03 seconds left until the deadline, the wait is 0.03.
    while (busy() && monotonic_seconds() < deadline) {
      condition_.wait_for(lock, std::chrono::duration<double>(
                                    std::min(0.1, std::max(deadline - monotonic_seconds(), 0.0))));
    }
  }
  // Set after the orderly wait. From now on ensure_worker() refuses to start a worker, so a job
  // that is still running cannot bring up a new one.
  stop_ = true;
  {
    std::lock_guard lock(queue_mutex_);
    // An empty entry wakes the thread at once and tells it to end. When the queue is full the
    // entry is left out, and the thread finds stop_ once the queue has drained.
    if (queue_.size() < MAX_QUEUED_JOBS) queue_.push_back(std::nullopt);
  }
  queue_changed_.notify_all();
  if (thread_started_) {
    // Returns whether the thread reported its end within the given time. The predicate also covers
    // a thread that finished before the wait began.
    const auto joined_within = [&](double seconds) {
      std::unique_lock lock(thread_done_mutex_);
      return thread_done_changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                           [&] { return thread_done_; });
    };
    if (!joined_within(std::max(deadline - monotonic_seconds(), 0.1))) {
      std::shared_ptr<common_native::NativeInferenceStream> stream;
      {
        std::lock_guard lock(condition_mutex_);
        stream = native_stream_;
      }
      // Wakes the thread's blocked read of the network job's events.
      if (stream) stream->close();
      // Aborting the worker makes calls blocked on it fail, which lets the job thread unwind. One
      // more second is allowed for that.
      discard_worker();
      joined_within(1.0);
    }
    // A thread that has not ended is joined by the destructor, after the worker is gone.
    std::unique_lock lock(thread_done_mutex_);
    if (thread_done_ && thread_.joinable()) {
      lock.unlock();
      thread_.join();
    }
  }
  // An orderly run reaches this with a live worker, which is asked to close. If an earlier attempt
  // already started retiring it, retire_worker() aborts instead.
  retire_worker(true);
  std::lock_guard lock(condition_mutex_);
  condition_.notify_all();
}

// ---- Worker lifecycle -------------------------------------------------------------------------

std::shared_ptr<WorkerClient> VelloxRuntimeSupervisor::ensure_worker() {
  // Returns the running worker if it is alive, so consecutive jobs share one process, and
  // otherwise starts a new one. It throws if the previous process is not confirmed gone, which
  // keeps two workers from running side by side.
  std::lock_guard lifecycle(worker_lifecycle_mutex_);
  if (worker_retiring_ || stop_) {
    throw wc::WorkerUnavailableError("previous worker cleanup is pending");
  }
  if (worker_) {
    if (worker_->alive()) return worker_;
    // discard_worker() locks worker_lifecycle_mutex_ again on this thread, so that mutex has to
    // allow its owner to relock it.
    if (!discard_worker()) throw wc::WorkerUnavailableError("previous worker cleanup is pending");
  }
  if (!worker_factory_) throw wc::WorkerUnavailableError("no certified worker is configured");
  std::shared_ptr<WorkerClient> client = worker_factory_();
  // Recorded before the worker starts, so a receipt for a job that fails during startup can still
  // name the worker that was used.
  worker_identity_ =
      Json(JsonObject{{"adapter_version", Json(client->spec().adapter_version)},
                      {"worker_sha256", Json(client->spec().worker_sha256)},
                      {"engine_pack_sha256", Json(client->spec().engine_pack_sha256)},
                      {"upstream_revision", Json(client->spec().upstream_revision)}});
  {
    std::lock_guard lock(condition_mutex_);
    // Published before start(), so a worker that fails while starting is still in worker_ for
    // discard_worker() to clean up.
    worker_ = client;
  }
  client->start();
  return client;
}

// The forceful variant, used after failures: it aborts the worker without asking it to close. The
// result says whether the process is confirmed gone.
bool VelloxRuntimeSupervisor::discard_worker() { return retire_worker(false); }

// Ends the worker and returns true only when there is none or its exit is confirmed. On failure
// worker_ and worker_retiring_ stay set, which blocks a replacement and makes the next attempt use
// abort.
bool VelloxRuntimeSupervisor::retire_worker(bool graceful) {
  std::lock_guard lifecycle(worker_lifecycle_mutex_);
  if (!worker_) return true;
  const bool already_retiring = worker_retiring_;
  worker_retiring_ = true;
  try {
    if (graceful && !already_retiring) {
      worker_->close();
    } else {
      worker_->abort();
    }
  } catch (const wc::WorkerClientError&) {
    // A worker that cannot be ended may still hold its memory or devices, so no new jobs are
    // admitted on top of it.
    stop_admission();
    return false;
  } catch (const std::system_error&) {
    stop_admission();
    return false;
  }
  // A close or abort that returned normally is not taken as proof. The handle is dropped only
  // after the client confirms that the process exited.
  if (!worker_->process_exit_confirmed()) {
    stop_admission();
    return false;
  }
  {
    std::lock_guard lock(condition_mutex_);
    worker_.reset();
  }
  worker_retiring_ = false;
  return true;
}

// Emits the state the store returned rather than the one requested, so subscribers see what was
// recorded.
void VelloxRuntimeSupervisor::transition(const std::string& job_id, const std::string& state) {
  const JobRecord record = database_.transition(job_id, state);
  emit(job_id, "state", Json(JsonObject{{"state", Json(record.state)}}));
}

// Applies a state reported by a runtime. The list limits reports to progress states, so a runtime
// cannot declare a job completed or failed through this route; finalize() does that.
void VelloxRuntimeSupervisor::worker_state(const std::string& job_id, const std::string& state) {
  static const std::set<std::string> lifecycle = {"admitted", "loading", "prefill", "generating",
                                                  "cancelling"};
  if (!lifecycle.contains(state)) {
    throw InferenceContractError("worker emitted an invalid lifecycle state");
  }
  const std::string stored = database_.get_job(job_id).state;
  // Repeats are ignored, as when a model is loaded a second time for the CPU. A job being
  // cancelled also stays "cancelling", whatever progress is still reported.
  if (stored == state || stored == "cancelling") return;
  try {
    transition(job_id, state);
  } catch (const InferenceContractError&) {
    // A cancel can land between the read above and the transition, which the store then refuses.
    // Reading again tells that race from a real violation of the state order, which is passed on.
    if (database_.get_job(job_id).state == "cancelling") return;
    throw;
  }
}

// ---- Execution --------------------------------------------------------------------------------

void VelloxRuntimeSupervisor::check_selection(const PendingTask& task, const Json& plan,
                                              const Json& probe, const Json& facts) {
  // Direct requests may come without a check and pass. Local tasks carry one, because submit()
  // rejects a resolution that lacks it.
  if (!task.admission_check) return;
  bool admitted = false;
  try {
    admitted = task.admission_check(*task.registration, plan, probe, facts, task.request);
  } catch (const std::exception&) {
    // An exception inside the check counts as a refusal, so uncertainty does not let a run
    // proceed. The error thrown below becomes the job's public "runtime_unavailable".
    admitted = false;
  }
  if (!admitted) throw planning::AutoPlanningError("runtime_unavailable");
}

// Moves buffered text into the store in one write. The caller holds live.mutex. The buffer is
// cleared after the append returns, so if the store throws the text is still there for the caller
// to deal with.
void VelloxRuntimeSupervisor::persist_output(LiveOutput& live) {
  if (live.pending.empty()) return;
  database_.append_output(live.job_id, live.pending);
  live.pending.clear();
  live.last_persist = monotonic_seconds();
}

// Handles a piece of text from the local worker: cut it to the limit, buffer it, sometimes write
// it, then emit it. Streams can see text slightly before the store has it; cancel() and finalize()
// flush what is left.
void VelloxRuntimeSupervisor::on_delta(Execution& run, const std::string& delta) {
  LiveOutput& live = *run.live;
  std::string visible;
  {
    std::lock_guard lock(live.mutex);
    // Text is dropped before "generating" has been stored and after a cancel, so the output does
    // not grow once cancel() has flushed it.
    if (!live.generating || live.cancel_requested) return;
    if (!run.first_token_at) run.first_token_at = monotonic_seconds();
    // Both values are unsigned, so the comparison prevents a wrapped, huge remainder. With 3
    // characters left, a delta of 5 is cut to 3; the next one comes out empty and returns without
    // an event.
    const std::size_t remaining = database::MAX_PERSISTED_OUTPUT_CHARACTERS > live.characters
                                      ? database::MAX_PERSISTED_OUTPUT_CHARACTERS - live.characters
                                      : 0;
    visible = first_code_points(delta, remaining);
    if (visible.empty()) return;
    live.pending += visible;
    live.characters += code_points(visible);
    // Writes are batched by size or by age to spare the store one write per token. Age is checked
    // only when a delta arrives, so text held back during a pause waits for the next delta, a
    // cancel or the finalization.
    if (live.pending.size() >= OUTPUT_PERSIST_BYTES ||
        monotonic_seconds() - live.last_persist >= OUTPUT_PERSIST_SECONDS) {
      persist_output(live);
    }
  }
  // Emitted after live.mutex is released, so readers and other jobs' events are not held up behind
  // a database write.
  emit(run.job_id, "delta",
       Json(JsonObject{{"text", Json(visible)}, {"output_truncated", Json(false)}}));
}

Json VelloxRuntimeSupervisor::prompt_envelope(const PendingTask& task, const Json& plan) const {
  // Network jobs are not rendered here. This envelope ties the text to the authority and profile
  // hashes, and finalize() hashes it when no rendered prompt hash is known.
  if (task.native) {
    return Json(JsonObject{{"format", Json("vellox-native-pending-input-v1")},
                           {"authority_sha256", Json(task.native->authority().sha256())},
                           {"profile_sha256", Json(task.native->profile().profile_sha256())},
                           {"text", Json(task.request.text)},
                           {"rendered_by_worker", Json(false)}});
  }
  // The plan may lack a band, for instance when the job failed before planning, so the default
  // applies. generate and finalize() both use this method, so for one plan they describe the same
  // prompt.
  const Json* band = plan.find("output_reserve_band");
  return dialogue::compile_stock_prompt(
             *task.registration, Json(task.request.text), task.request.intent.trial_profile,
             {.output_reserve_band = band && band->is_string()
                                         ? band->as_string()
                                         : std::string(dialogue::DEFAULT_OUTPUT_RESERVE_BAND)})
      .to_dict();
}

// Sets up the run's shared state, picks the network or local path, and turns local failures into
// public error codes. What escapes from here is handled by run().
void VelloxRuntimeSupervisor::execute(const std::string& job_id) {
  const std::shared_ptr<PendingTask> task = pending_task(job_id);
  if (!task) {
    throw std::logic_error("a queued job has no pending task");
  }
  Execution run;
  run.job_id = job_id;
  run.sampling = Json(JsonObject{{"profile", Json(task->request.intent.trial_profile)}});
  run.live = std::make_shared<LiveOutput>();
  run.live->job_id = job_id;
  run.live->last_persist = monotonic_seconds();
  {
    std::lock_guard lock(condition_mutex_);
    // Makes this job's output reachable for cancel() before any work starts.
    live_ = run.live;
  }
  // The worker is discarded before the job is finalized, because after an error its state is
  // uncertain. The next local job then begins with a fresh process.
  const auto fail_with = [&](const std::string& code) {
    discard_worker();
    finalize_failure(job_id, *task, run, code);
  };
  // The network path handles its own errors and owns no worker, so it bypasses the handlers below.
  if (task->native) {
    execute_native(job_id, *task, run);
    return;
  }
  try {
    execute_local(job_id, *task, run);
  } catch (const planning::AutoPlanningError& error) {
    fail_with(error.public_error());
  } catch (const capsules::CapsuleChangedError&) {
    // Raised when the model is no longer the one that was registered. It has its own code so a
    // client can tell this from a generation failure.
    fail_with("model_changed");
  } catch (const wc::WorkerCancellationTimedOutError&) {
    // The worker did not stop in time, which can happen after a user's cancel. The store decides
    // whether the job ends as cancelled or as timed out.
    discard_worker();
    finalize_failure_or_cancel(job_id, *task, run);
  } catch (const wc::WorkerTimedOutError&) {
    fail_with("generation_timed_out");
  } catch (const wc::WorkerUnavailableError&) {
    fail_with("runtime_unavailable");
  } catch (const wc::FrameWaitTimeout&) {
    // A worker that never answered its handshake is a runtime that could not be started.
    fail_with("runtime_unavailable");
  } catch (const engine_pack::EnginePackError&) {
    // The pack's files no longer match their certification: no worker can be made from it.
    fail_with("runtime_unavailable");
  } catch (const std::exception&) {
    fail_with("generation_failed");
  }
}

// Runs a job on the local worker: inspect, plan, admit, load, generate, finalize. Rejections
// finalize and return, leaving the worker for the next job, while exceptions go to execute(),
// which discards it.
void VelloxRuntimeSupervisor::execute_local(const std::string& job_id, const PendingTask& task,
                                            Execution& run) {
  const capsules::RegisteredTextCapsule& registration = *task.registration;
  const Json zero_usage(JsonObject{{"prompt_tokens", Json(0)}, {"output_tokens", Json(0)}});
  // Cancelled while queued. Usage is recorded as zero rather than null because it is known that no
  // tokens were processed.
  if (database_.get_job(job_id).state == "cancelling") {
    run.usage = zero_usage;
    finalize(job_id, task, run, "cancelled", "cancelled", "cancelled_before_start");
    return;
  }
  transition(job_id, "inspecting");
  // Called before submit_mutex_ is taken, to keep the order catalog then submit.
  refresh_capsules();
  {
    // Holding the submission lock stops the capsules from being replaced during the comparison.
    // The job goes on only if its model is still registered with the fingerprint it had when
    // submitted.
    std::lock_guard lock(submit_mutex_);
    const capsules::RegisteredTextCapsule* current = nullptr;
    for (const auto& [id, registration] : *current_capsules()) {
      if (id == task.request.model_id) current = &registration;
    }
    if (current == nullptr || current->private_fingerprint != registration.private_fingerprint) {
      finalize_failure(job_id, task, run, "model_unavailable");
      return;
    }
  }
  registration.revalidate();
  // Capsules that carry an expected hash get an additional check of the artifact. The result is
  // not used; the call matters because its failure ends the job as "model_changed".
  if (!registration.expected_sha256.empty()) {
    try {
      model_artifact::capture_model_artifact(registration);
    } catch (const std::exception&) {
      std::throw_with_nested(capsules::CapsuleChangedError("Common model bytes changed"));
    }
  }
  std::shared_ptr<WorkerClient> worker = ensure_worker();
  // Combines the identity taken from the worker's specification with the facts it reports when
  // ready. Where both have a key, the reported value replaces the other.
  const auto merged_facts = [&](const std::shared_ptr<WorkerClient>& client) {
    Json facts = worker_identity_;
    const Json ready = client->ready();
    for (const base::JsonMember& member : ready.as_object()) {
      facts.as_object().insert_or_assign(member.key, member.value);
    }
    return facts;
  };
  run.worker_facts = merged_facts(worker);
  const std::uint64_t request_id = worker_request_id(job_id);
  run.probe = worker->probe(request_id);
  const Json inspection = worker->inspect(request_id, registration.worker_capsule());
  const Json* compatible = inspection.find("compatible");
  // A missing or non-boolean answer counts as incompatible, so the model is loaded only after an
  // explicit true.
  if (!compatible || !compatible->is_bool() || !compatible->as_bool()) {
    run.usage = zero_usage;
    finalize(job_id, task, run, "rejected", "model_incompatible", "model_incompatible");
    return;
  }
  // Keeps "the worker did not report its backends" apart from a reported list, and leaves it to
  // the planner to treat them differently.
  const auto backends = [](const Json& facts) -> std::optional<Json> {
    const Json* classes = facts.find("backend_classes");
    return classes ? std::optional<Json>(*classes) : std::nullopt;
  };
  try {
    run.plan = planning::plan_text_turn(registration, task.request.text, run.probe,
                                        backends(worker->ready()), task.approved_plan)
                   .to_worker_dict();
  } catch (const planning::AutoPlanningError& error) {
    // A plan that cannot be made here is a rejection with the planner's code. The same error
    // during the CPU retry below is not caught here and ends the job as failed through execute().
    run.usage = zero_usage;
    finalize(job_id, task, run, "rejected", error.public_error(), error.public_error());
    return;
  }
  // The resolver's check sees the actual plan, probe and worker facts, and it has to pass before
  // the job is marked admitted.
  check_selection(task, run.plan, run.probe, run.worker_facts);
  transition(job_id, "admitted");
  transition(job_id, "loading");
  std::vector<std::string> model_files;
  for (const std::filesystem::path& file : registration.private_files) {
    model_files.push_back(file.string());
  }
  // Called by the worker client during loading and generating. The store is read again for the
  // flag because worker_state() ignores "generating" for a job being cancelled, and its deltas
  // must then stay switched off.
  const auto forward_state = [&](const std::string& state) {
    worker_state(job_id, state);
    if (state == "generating") {
      std::lock_guard lock(run.live->mutex);
      run.live->generating = database_.get_job(job_id).state == "generating";
    }
  };
  try {
    worker->load(request_id, model_files, run.plan, forward_state);
  } catch (const wc::WorkerRejectedError& rejection) {
    // Only running out of resources on something other than the CPU earns a second attempt. Other
    // rejections, or a plan already placed on "cpu-v0", go to the caller.
    if (rejection.code() != "resource_exhausted" ||
        run.plan.at("placement_profile").as_string_view() == "cpu-v0") {
      throw;
    }
    const std::exception_ptr cause = std::current_exception();
    // Copied now because ensure_worker() overwrites worker_identity_ when it starts the
    // replacement.
    const Json identity_before = worker_identity_;
    discard_worker();
    // Replacing the worker takes time, and a cancel may have come meanwhile. This error type leads
    // execute() to finalize_failure_or_cancel(), which reads the store and ends the job cancelled.
    if (database_.get_job(job_id).state == "cancelling") {
      throw wc::WorkerCancellationTimedOutError("accelerator retry cancelled before CPU fallback",
                                                cause);
    }
    worker = ensure_worker();
    // The retry must run on the same worker build as the first attempt. Otherwise the receipt and
    // the earlier checks would describe a different program.
    if (worker_identity_ != identity_before) {
      discard_worker();
      throw wc::WorkerUnavailableError("accelerator retry changed certified worker identity",
                                       cause);
    }
    const Json ready = worker->ready();
    // The new worker must list "cpu" among its backends. A missing list, or one that is not an
    // array, counts as having none.
    bool has_cpu = false;
    if (const Json* classes = ready.find("backend_classes"); classes && classes->is_array()) {
      for (const Json& entry : classes->as_array()) {
        has_cpu = has_cpu || (entry.is_string() && entry.as_string_view() == "cpu");
      }
    }
    if (!has_cpu) {
      throw wc::WorkerUnavailableError("certified accelerator worker has no CPU fallback", cause);
    }
    // Facts, probe and plan are taken afresh, since those from the first attempt belong to a
    // process that is gone. The planner is offered just the CPU, and the admission check has to
    // approve the new plan too.
    run.worker_facts = merged_facts(worker);
    registration.revalidate();
    run.probe = worker->probe(request_id);
    run.plan = planning::plan_text_turn(registration, task.request.text, run.probe,
                                        Json(base::JsonArray{Json("cpu")}), task.approved_plan)
                   .to_worker_dict();
    check_selection(task, run.plan, run.probe, run.worker_facts);
    worker->load(request_id, model_files, run.plan, forward_state);
    // Set after the load succeeds, so the receipt reports a fallback only when it took effect.
    run.fallback_cause = "accelerator_resource_pressure";
  }
  const Json prompt = prompt_envelope(task, run.plan);
  // Blocks until the generation ends. Text goes through on_delta() as it arrives, and the last
  // callback lets the client notice a cancel without asking the store.
  const wc::GenerationResult result = worker->generate(
      request_id, prompt, run.sampling, forward_state,
      [&](const std::string& delta) { on_delta(run, delta); },
      [&] { return run.live->cancel_requested.load(); });
  // Checks the model once more after the run. If this throws, the job fails instead of completing
  // with output from a model that may have changed during generation.
  registration.revalidate();
  run.usage = Json(JsonObject{{"prompt_tokens", Json(result.prompt_tokens)},
                              {"output_tokens", Json(result.output_tokens)}});
  run.rendered_prompt_sha256 = result.rendered_prompt_sha256;
  // A cancel recorded before this read wins even if the generation ran to its end; the tokens used
  // are still reported.
  if (database_.get_job(job_id).state == "cancelling") {
    finalize(job_id, task, run, "cancelled", "cancelled", "cancelled");
  } else {
    finalize(job_id, task, run, "completed", std::nullopt, result.stop_reason);
  }
}

// ---- Finalization -----------------------------------------------------------------------------

// ---- Network execution ------------------------------------------------------------------------

namespace {

// Maps the network's error codes to the smaller public set. For example
// "accelerator_resource_exhausted" becomes "insufficient_memory", and a code not listed becomes
// "generation_failed".
std::string network_public_error(std::string_view code) {
  if (code == "cancelled") return "cancelled";
  if (code == "execution_timeout") return "generation_timed_out";
  if (code == "resources_unavailable" || code == "accelerator_resource_exhausted") {
    return "insufficient_memory";
  }
  if (code == "cleanup_unconfirmed") return "runtime_unavailable";
  return "generation_failed";
}

}  // namespace

void VelloxRuntimeSupervisor::request_native_cancellation(
    const std::shared_ptr<common_native::NativeInferenceStream>& stream) {
  try {
    stream->cancel();
  } catch (const agent_errors::RazodAgentError&) {
    // The agent's own terminal still decides how the job ends.
  }
}

// Stores a piece of network output and emits the part the store kept. Unlike on_delta() it writes
// each piece at once, so there is no buffer to flush later.
void VelloxRuntimeSupervisor::native_token(Execution& run, const std::string& text) {
  const JobRecord before = database_.get_job(run.job_id);
  if (before.state != "generating") return;
  JobRecord updated;
  try {
    updated = database_.append_output(run.job_id, text);
  } catch (const database::InferenceOutputStateError&) {
    // A cancel between the read and the append makes the store refuse the text. That is expected
    // and the piece is dropped; in any other state the refusal is an error.
    if (database_.get_job(run.job_id).state == "cancelling") return;
    throw;
  }
  // The event carries what the store added, not what arrived. If "ab" was stored, "cd" arrives and
  // the store keeps "abc", then stored_before is 2, the prefix is "ab" and the delta is "c".
  const std::size_t stored_before = code_points(before.output_text);
  const std::string prefix = first_code_points(updated.output_text, stored_before);
  const std::string delta = updated.output_text.substr(prefix.size());
  if (delta.empty()) return;
  if (!run.first_token_at) run.first_token_at = monotonic_seconds();
  emit(run.job_id, "delta",
       Json(JsonObject{{"text", Json(delta)},
                       {"output_truncated", Json(updated.output_truncated)}}));
}

// Runs a job over the network: describe the plan, hand over the call, then follow the event stream
// until "error" or "complete". Its own handlers finalize failures, so execute() need not.
void VelloxRuntimeSupervisor::execute_native(const std::string& job_id, const PendingTask& task,
                                             Execution& run) {
  const common_native::NativeInferencePreparation& preparation = *task.native;
  const selection::ExecutionProfileV1& profile = preparation.profile();
  std::shared_ptr<common_native::NativeInferenceStream> stream;
  // Decides how a failure is read. Before the handoff, a requested cancel turns it into a
  // cancellation; afterwards the other side may have done work, so a broken stream is reported as
  // a failure.
  bool handoff_started = false;
  // However the run ends, the stream is closed and no later cancel or shutdown can reach it.
  struct Cleanup {
    // Refers to the local `stream`, which is declared earlier and so is destroyed later. The
    // destructor therefore sees whatever stream was opened, or null if the run ended before that.
    VelloxRuntimeSupervisor& owner;
    std::shared_ptr<common_native::NativeInferenceStream>& stream;
    ~Cleanup() {
      if (stream) stream->close();
      std::lock_guard lock(owner.condition_mutex_);
      owner.native_stream_.reset();
      owner.condition_.notify_all();
    }
  } cleanup{*this, stream};

  const auto& resources = profile.fields().resources;
  const std::optional<std::string>& download_id = preparation.download_id();
  // No device is probed on this side, and the receipt says so instead of showing an empty device
  // list.
  run.probe = Json(JsonObject{{"authority", Json("common.resource-owner")},
                              {"observed_by_sidecar", Json(false)}});
  run.sampling = Json(JsonObject{{"profile", Json(task.request.intent.trial_profile)}});
  run.plan =
      Json(JsonObject{{"profile", Json(download_id ? "common-native-v1" : "common-native-v2")},
                      {"placement_profile", Json(profile.fields().placement_profile)},
                      {"context_tokens", Json(resources.context_tokens)},
                      {"output_tokens", Json(profile.fields().output_tokens)},
                      {"authority_sha256", Json(preparation.authority().sha256())},
                      {"profile_sha256", Json(profile.profile_sha256())},
                      {"download_id", download_id ? Json(*download_id) : Json(nullptr)},
                      {"admission_owner", Json("common")}});
  try {
    // The worker facts are those of the engine pack the authority approves for the profile; a
    // pack it does not hold fails this job, not the supervisor thread.
    const engine_pack::EnginePackManifestV0* pack = nullptr;
    // Finds the pack whose hash the profile names, so the receipt states the identity of the
    // runtime expected to execute the job.
    for (const auto& candidate : preparation.authority().engine_packs()) {
      if (candidate.sha256() == profile.fields().runtime_pack_sha256) {
        pack = &candidate;
        break;
      }
    }
    if (pack == nullptr) {
      throw std::runtime_error("the authority holds no engine pack for the native profile");
    }
    const Json manifest = pack->to_dict();
    run.worker_facts = Json(JsonObject{{"adapter_version", manifest.at("adapter_version")},
                                       {"worker_sha256", Json(pack->worker.sha256)},
                                       {"engine_pack_sha256", Json(pack->sha256())},
                                       {"upstream_revision", manifest.at("upstream_revision")}});
    if (database_.get_job(job_id).state == "cancelling") {
      finalize_failure(job_id, task, run, "cancelled");
      return;
    }
    transition(job_id, "inspecting");
    // A network job must have no local registration, and its model id must still be the artifact
    // hash of the profile. Anything else ends as "model_changed".
    if (task.registration || task.request.model_id != profile.fields().model_artifact_sha256) {
      throw capsules::CapsuleChangedError("Common descriptor identity changed");
    }
    run.plan["model_acquisition"] =
        Json(download_id ? "existing-common-materialization" : "k2k-on-demand");
    run.plan["model_bytes_verified_by_sidecar"] = Json(false);
    const common_native::NativeInferenceCall call = preparation.call(job_id, task.request.text);
    // The last look at the store before the handoff. A cancel seen here costs the network nothing.
    if (database_.get_job(job_id).state == "cancelling") {
      finalize_failure(job_id, task, run, "cancelled");
      return;
    }
    handoff_started = true;
    stream = native_client_->open_native_inference(call);
    {
      std::lock_guard lock(condition_mutex_);
      // Registering the stream lets cancel() stop the job remotely and lets close() unblock the
      // read below.
      native_stream_ = stream;
    }
    worker_state(job_id, "admitted");
    worker_state(job_id, "loading");
    // A cancel that came before the stream was registered found nothing to stop.
    if (database_.get_job(job_id).state == "cancelling") request_native_cancellation(stream);

    auto events = stream->events();
    bool ended = false;
    while (!ended) {
      std::optional<common_native::NativeInferenceEvent> event = events.next();
      // The stream ended without a terminal event. The loop is left with `ended` false, which the
      // check after it turns into a protocol error.
      if (!event) break;
      const Json& payload = *event->payload;
      if (event->kind == "capacity_selected") {
        // The agent may settle on a different capacity, but only the requested profile or one of
        // the alternatives offered with it. A hash that matches none of them stops the job.
        const selection::ExecutionProfileV1* selected = nullptr;
        if (payload.at("profile_sha256") == Json(profile.profile_sha256())) selected = &profile;
        for (const auto& candidate : preparation.capacity_profiles()) {
          if (selected == nullptr &&
              payload.at("profile_sha256") == Json(candidate.profile_sha256())) {
            selected = &candidate;
          }
        }
        if (selected == nullptr) {
          throw std::runtime_error("the agent selected a profile it was not offered");
        }
        // The plan now describes the capacity in use, and finalize() copies these numbers into the
        // receipt. The requested profile's hash is kept beside them so the difference stays
        // visible.
        run.plan["context_tokens"] = Json(selected->fields().resources.context_tokens);
        run.plan["output_tokens"] = Json(selected->fields().output_tokens);
        run.plan["profile_sha256"] = Json(selected->profile_sha256());
        run.plan["requested_profile_sha256"] = Json(profile.profile_sha256());
        run.plan["capacity_admission"] = payload;
      } else if (event->kind == "acquiring") {
        run.plan["acquisition_observed"] = Json(true);
      } else if (event->kind == "prefill" || event->kind == "loading" ||
                 event->kind == "generating") {
        worker_state(job_id, event->kind);
      } else if (event->kind == "token") {
        native_token(run, payload.at("text").as_string());
      } else if (event->kind == "error") {
        ended = true;
        const std::string code = payload.at("code").as_string();
        run.plan["common_error"] = Json(code);
        if (code == "cleanup_unconfirmed") {
          // The network could not confirm it let go of this run: take nothing more.
          stop_admission();
          // The ids are collected first because cancel() locks tasks_mutex_ again while building
          // its snapshot. A cancel that throws for one job does not keep the others from being
          // cancelled.
          std::vector<std::string> others;
          {
            std::lock_guard lock(tasks_mutex_);
            for (const auto& [id, pending] : tasks_) {
              if (id != job_id) others.push_back(id);
            }
          }
          for (const std::string& id : others) {
            try {
              cancel(id);
            } catch (const std::exception&) {
            }
          }
        }
        // The agent may report a cancellation the store has not recorded. Requesting it here lets
        // finalize_failure() find "cancelling", which it needs in order to end the job as
        // cancelled.
        if (code == "cancelled") database_.request_cancel(job_id);
        finalize_failure(job_id, task, run, network_public_error(code), code == "cancelled");
      } else if (event->kind == "complete") {
        ended = true;
        // Either side can make this a cancellation: the agent's own flag, or a cancel recorded
        // here while the final event was on its way.
        const bool cancelled = payload.at("cancelled") == Json(true) ||
                               database_.get_job(job_id).state == "cancelling";
        if (cancelled) database_.request_cancel(job_id);
        run.plan["common_terminal"] = payload;
        run.usage = Json(JsonObject{{"prompt_tokens", payload.at("prompt_tokens")},
                                    {"output_tokens", payload.at("output_tokens")}});
        run.rendered_prompt_sha256 = payload.at("rendered_prompt_sha256").as_string();
        run.fallback_cause.reset();
        finalize(job_id, task, run, cancelled ? "cancelled" : "completed",
                 cancelled ? std::optional<std::string>("cancelled") : std::nullopt,
                 cancelled ? "cancelled" : payload.at("stop_reason").as_string());
      }
    }
    // Without a terminal event the outcome is unknown, so the job is failed rather than presented
    // as complete with whatever text had arrived.
    if (!ended) throw agent_errors::RazodAgentProtocolError("Common omitted the native terminal");
  } catch (const capsules::CapsuleChangedError&) {
    finalize_failure(job_id, task, run, "model_changed", !handoff_started);
  } catch (const agent_errors::RazodAgentProtocolError&) {
    finalize_failure(job_id, task, run, "generation_failed", !handoff_started);
  } catch (const agent_errors::RazodAgentError&) {
    finalize_failure(job_id, task, run, "runtime_unavailable", !handoff_started);
  } catch (const std::exception&) {
    finalize_failure(job_id, task, run, "generation_failed", !handoff_started);
  }
}

// Used when stopping the worker timed out. The worker reported no final figures, so usage is null
// and the prompt hash and fallback are cleared before finalizing.
void VelloxRuntimeSupervisor::finalize_failure_or_cancel(const std::string& job_id,
                                                         const PendingTask& task, Execution& run) {
  const bool cancelling = database_.get_job(job_id).state == "cancelling";
  const std::string code = cancelling ? "cancelled" : "generation_timed_out";
  run.usage = Json(JsonObject{{"prompt_tokens", Json(nullptr)}, {"output_tokens", Json(nullptr)}});
  run.rendered_prompt_sha256.reset();
  run.fallback_cause.reset();
  finalize(job_id, task, run, cancelling ? "cancelled" : "failed", code, code);
}

void VelloxRuntimeSupervisor::finalize_failure(const std::string& job_id, const PendingTask& task,
                                               Execution& run, const std::string& public_error,
                                               bool cancelled_if_requested) {
  const std::string stored = database_.get_job(job_id).state;
  // Makes a repeated failure harmless: if finalize() committed the job and something threw
  // afterwards, the stored result stands and no second receipt is written.
  if (is_terminal(stored)) return;
  // Both conditions are needed to end as cancelled. Callers pass false where a cancel was
  // requested but the failure has another cause, so the error is not hidden behind it.
  const bool cancelled = stored == "cancelling" && cancelled_if_requested;
  const std::string code = cancelled ? "cancelled" : public_error;
  run.usage = Json(JsonObject{{"prompt_tokens", Json(nullptr)}, {"output_tokens", Json(nullptr)}});
  run.rendered_prompt_sha256.reset();
  run.fallback_cause.reset();
  finalize(job_id, task, run, cancelled ? "cancelled" : "failed", code, code);
}

// Both execution paths end here. It flushes output, builds the private receipt, derives the public
// result from it, writes the file, commits the job and emits the last event. An exception before
// the commit leaves the job unfinished in the store for the caller to deal with.
void VelloxRuntimeSupervisor::finalize(const std::string& job_id, const PendingTask& task,
                                       Execution& run, const std::string& state,
                                       const std::optional<std::string>& public_error,
                                       const std::string& stop_reason) {
  {
    // The running output reaches the store before the terminal commit reads it.
    std::lock_guard lock(run.live->mutex);
    // Switched off under the lock so that a late delta cannot add text after the output has been
    // read for the receipt.
    run.live->generating = false;
    if (!run.live->pending.empty()) {
      try {
        persist_output(*run.live);
      } catch (const database::InferenceOutputStateError&) {
        // The store no longer takes output in the job's present state. The unsaved text is dropped
        // so that the job can still be finalized with what was stored before.
        run.live->pending.clear();
      }
    }
  }
  // Read after the flush, so the text, its hash and the truncation flag in the receipt all come
  // from the same stored row.
  const JobRecord job = database_.get_job(job_id);
  const std::string& output = job.output_text;
  // Output counts as truncated if the store cut it or if the model stopped at its token limit.
  const bool truncated = job.output_truncated || stop_reason == "output_limit";
  const double total_seconds = std::max(monotonic_seconds() - run.started, 0.0);
  const Json* output_tokens = member_or_null(run.usage, "output_tokens");
  // Looks for a string first in this run's facts, then in the identity of the worker last started,
  // then uses the fallback. The receipt field is therefore a string even if the job failed before
  // a worker existed.
  const auto fact = [&](std::string_view key, std::string_view fallback) {
    if (const Json* value = run.worker_facts.find(key); value && value->is_string()) return *value;
    if (const Json* value = worker_identity_.find(key); value && value->is_string()) return *value;
    return Json(fallback);
  };
  if (task.native) {
    run.plan["prompt_identity"] =
        Json(run.rendered_prompt_sha256 && !run.rendered_prompt_sha256->empty()
                 ? "rendered-worker-prompt"
                 : "native-pending-input");
  }
  // Prefers the hash of the prompt as rendered. When a run ended without one, the canonical JSON
  // of the envelope is hashed, so a failed job's receipt still identifies its input.
  const std::string prompt_sha256 =
      run.rendered_prompt_sha256 && !run.rendered_prompt_sha256->empty()
          ? *run.rendered_prompt_sha256
          : format::sha256_bytes(format::canonical_json(prompt_envelope(task, run.plan)));
  const Json* context_tokens = run.plan.find("context_tokens");
  const Json* reserve_tokens = run.plan.find("output_tokens");
  // The whole record of the run, including a private block with hashes, devices and placement.
  // Clients get the document derived from it below, not this one.
  Json receipt(JsonObject{
      {"format", Json("vellox-basic-run-receipt")},
      {"version", Json(0)},
      {"job_id", Json(job_id)},
      {"capsule_id", Json(task.request.model_id)},
      {"model_display_name", Json(model_display_name(task.registration, task.native))},
      {"request_sha256", Json(job.request_sha256)},
      {"prompt_sha256", Json(prompt_sha256)},
      {"output_sha256", Json(format::sha256_bytes(output))},
      {"state", Json(state)},
      {"trust_class", Json("local")},
      {"output",
       Json(JsonObject{
           {"kind", Json("text")}, {"text", Json(output)}, {"truncated", Json(truncated)}})},
      {"metrics",
       Json(JsonObject{{"time_to_first_token_ms",
                        run.first_token_at ? Json((*run.first_token_at - run.started) * 1000.0)
                                           : Json(nullptr)},
                       {"total_time_ms", Json(total_seconds * 1000.0)},
                       {"prompt_tokens", run.usage.at("prompt_tokens")},
                       {"output_tokens", run.usage.at("output_tokens")},
                       {"output_tokens_per_second",
                        output_tokens && total_seconds > 0
                            ? Json(output_tokens->number_as_double() / total_seconds)
                            : Json(nullptr)}})},
      {"fallback",
       Json(JsonObject{{"used", Json(run.fallback_cause.has_value())},
                       {"cause", run.fallback_cause ? Json(*run.fallback_cause) : Json(nullptr)}})},
      {"public_error", public_error ? Json(*public_error) : Json(nullptr)},
      {"private",
       Json(JsonObject{{"adapter_id", fact("adapter_version", "unavailable-v0")},
                       {"worker_sha256", fact("worker_sha256", std::string(64, '0'))},
                       {"engine_pack_sha256", fact("engine_pack_sha256", std::string(64, '0'))},
                       {"upstream_revision", fact("upstream_revision", std::string(40, '0'))},
                       {"platform", Json(uname_field(false))},
                       {"architecture", Json(uname_field(true))},
                       {"device_snapshot", run.probe},
                       {"context_tokens", context_tokens ? *context_tokens : Json(0)},
                       {"output_reserve_tokens", reserve_tokens ? *reserve_tokens : Json(0)},
                       {"placement", run.plan},
                       {"memory", Json::object()},
                       {"sampler", run.sampling},
                       {"stop_reason", Json(stop_reason)},
                       {"worker_exit", Json(nullptr)}})}});
  const Json public_result = redaction::public_result_from_private_receipt(receipt);
  // The file is written before the commit, so a committed row does not point to a receipt that was
  // never put in place.
  const auto [path, digest] = write_private_receipt(job_id, receipt);
  database_.commit_receipt(job_id, {.public_result = public_result,
                                    .private_receipt_path = path,
                                    .private_receipt_sha256 = digest,
                                    .terminal_state = state,
                                    .public_error = public_error});
  // Only "completed" produces a "complete" event. Cancelled, rejected and failed jobs send
  // "error", and EventStream stops at either type.
  emit(job_id, state == "completed" ? "complete" : "error", public_result);
}

// Writes the receipt to a temporary file and renames it into place, then returns the final path
// and the receipt's digest. A reader sees the old file or the complete new one, and a second
// attempt for the same job replaces the first.
std::pair<std::filesystem::path, std::string> VelloxRuntimeSupervisor::write_private_receipt(
    const std::string& job_id, const Json& receipt) {
  const std::filesystem::path root = database_.path().parent_path() / "receipts";
  base::make_directories(root, 0700);
  // Set explicitly because the mode used at creation is reduced by the process umask and does not
  // affect a directory that already exists.
  base::set_directory_permissions(root, 0700);
  const std::filesystem::path destination = root / (job_id + ".json");
  // Placed in the same directory as the destination, since a rename is atomic only within one file
  // system.
  const std::filesystem::path temporary = base::temporary_name(root, job_id, ".tmp");
  const std::string payload = format::canonical_json(receipt);
  const std::string digest = redaction::private_receipt_sha256(receipt);
  try {
    // O_EXCL makes the open fail if the name is already taken, instead of writing into an existing
    // file.
    base::UniqueFd fd = base::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    base::write_all(fd.get(), base::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                             payload.size()));
    // The contents are synced before the rename. Otherwise a crash could leave the final name
    // pointing to a file whose data never reached the disk.
    base::sync_fd(fd.get());
    base::set_permissions_fd(fd.get(), 0600);
    fd.close();
    base::rename_path(temporary, destination);
  } catch (...) {
    // Removes the partial file if it can. A failure to remove it is ignored, so the rethrow below
    // reports the error that caused the write to fail.
    try {
      base::remove_file(temporary);
    } catch (const std::system_error&) {
    }
    throw;
  }
  try {
    // Syncing the directory makes the rename itself durable. By now the receipt is complete and in
    // place, so a file system that refuses this call does not fail the job.
    base::sync_directory(root);
  } catch (const std::system_error&) {
  }
  return {destination, digest};
}

}  // namespace vellox::inference::supervisor
