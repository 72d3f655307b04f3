// The discovery cache: the last library document in memory and in a snapshot file, and the rules
// that decide whether a request gets it at once, waits for a new discovery, or gets it while one
// runs in the background.
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_file.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/local_models/internal.hpp"

namespace vellox::console::local_models::detail {

namespace fs = std::filesystem;
using base::Json;

namespace {

// A job counts only once it has ended, so a running reclaim is ignored until its status turns
// terminal. The job must already be known to be an object; missing or non-string fields just yield
// false.
bool is_signature_job(const Json& job) {
  const Json* operation = job.as_object().find("operation");
  const Json* status = job.as_object().find("status");
  if (operation == nullptr || status == nullptr || !operation->is_string() ||
      !status->is_string()) {
    return false;
  }
  const std::string_view op = operation->as_string_view();
  const std::string_view st = status->as_string_view();
  return (op == "local_models_reclaim" || op == "local_models_full_scan" ||
          op == "local_models_rollback") &&
         (st == "completed" || st == "failed" || st == "cancelled");
}

}  // namespace

// The result is an ordered list of id and status pairs, compared as a whole. With job 7 completed
// and scan 8 still running it holds one pair; when 8 ends it gains a second, and that difference
// forces a new discovery. Without a repository it stays empty.
TerminalSignature terminal_inventory_signature(const jobs::JobRepository* jobs) {
  TerminalSignature signature;
  if (jobs == nullptr) return signature;
  for (const Json& job :
       jobs->list({.limit = 20, .artifact_id = std::nullopt, .active_only = false})) {
    if (!job.is_object() || !is_signature_job(job)) continue;
    signature.emplace_back(text_form(job.at("id")), text_form(job.at("status")));
  }
  return signature;
}

fs::path snapshot_path_for(const fs::path& state_root) {
  const std::optional<fs::path> expanded = base::expand_user(state_root);
  // A path that cannot be expanded is used as given.
  return base::real_path(expanded.value_or(state_root)) / std::string(SNAPSHOT_NAME);
}

// Every failure, from an unreadable file to a wrong field type, ends as nullopt. The version must
// be the integer 1, so the string "1" or the number 2 is rejected.
std::optional<Json> load_discovery_snapshot(const fs::path& snapshot_path) {
  try {
    Json parsed = base::read_json_file(snapshot_path, {.max_bytes = MAX_SNAPSHOT_BYTES});
    if (!parsed.is_object()) return std::nullopt;
    const Json* format = parsed.as_object().find("format");
    const Json* version = parsed.as_object().find("version");
    Json* discovery = parsed.as_object().find("discovery");
    if (format == nullptr || !format->is_string() || format->as_string_view() != SNAPSHOT_FORMAT) {
      return std::nullopt;
    }
    if (version == nullptr || !version->is_integer() || version->to_int64() != 1) {
      return std::nullopt;
    }
    if (discovery == nullptr || !discovery->is_object()) return std::nullopt;
    return std::move(*discovery);
  } catch (const std::exception&) {
    // An unusable snapshot only means the first listing waits for a discovery.
    return std::nullopt;
  }
}

// The text goes to a temporary file in the target's own folder and is then renamed over the
// snapshot, so a failed write leaves the previous snapshot in place.
void persist_discovery_snapshot(const fs::path& snapshot_path, const Json& discovery) {
  const fs::path folder = snapshot_path.parent_path();
  base::make_directories(folder);
  const std::string text = format::canonical_json(Json(base::JsonObject{
      {"format", Json(SNAPSHOT_FORMAT)}, {"version", Json(1)}, {"discovery", discovery}}));
  base::TempFile temp =
      base::create_temp_file(folder, snapshot_path.filename().string(), ".tmp", 0600);
  try {
    base::set_permissions_fd(temp.fd.get(), 0600);
    base::write_all(
        temp.fd.get(),
        base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Syncing before the rename keeps a crash from leaving the snapshot name on content that never
    // reached the disk.
    base::sync_fd(temp.fd.get());
    temp.fd.close();
    base::rename_path(temp.path, snapshot_path);
  } catch (...) {
    try {
      base::remove_file(temp.path);
    } catch (const std::exception&) {
      // The write's own failure is the one to report.
    }
    throw;
  }
}

DiscoveryCache::DiscoveryCache(fs::path snapshot_path, std::shared_ptr<jobs::JobRepository> jobs,
                               Discover discover, Clock clock)
    : snapshot_path_(std::move(snapshot_path)),
      jobs_(std::move(jobs)),
      discover_(std::move(discover)),
      clock_(std::move(clock)) {
  if (std::optional<Json> loaded = load_discovery_snapshot(snapshot_path_)) {
    cache_ = std::make_shared<const Json>(std::move(*loaded));
  }
}

// The refresh thread uses this object's members, so it must end before they are destroyed.
DiscoveryCache::~DiscoveryCache() {
  if (refresh_thread_.joinable()) refresh_thread_.join();
}

bool DiscoveryCache::has_document() const {
  std::lock_guard guard(state_lock_);
  return cache_ != nullptr;
}

Json DiscoveryCache::refresh_discovery(const TerminalSignature& signature) {
  return Json(*refresh_stored(signature));
}

// discovery_lock_ is held through the write, so discoveries run one at a time and snapshots land
// in the order the cache was set. state_lock_ is taken only for the swap, leaving readers free
// during the discovery. If discover_ throws, the old document, time and signature remain.
std::shared_ptr<const Json> DiscoveryCache::refresh_stored(const TerminalSignature& signature) {
  std::lock_guard refresh(discovery_lock_);
  auto document = std::make_shared<const Json>(discover_());
  {
    std::lock_guard guard(state_lock_);
    cache_ = document;
    cached_at_ = clock_();
    signature_ = signature;
  }
  try {
    persist_discovery_snapshot(snapshot_path_, *document);
  } catch (const std::system_error&) {
    // A read-only or full state folder keeps the old snapshot; the new document is served.
  }
  return document;
}

// The caller must hold state_lock_, which guards refresh_task_ and refresh_thread_. Joining under
// that lock cannot deadlock: a ready result means the thread has already left refresh_stored,
// where it takes the same lock.
DiscoveryCache::Result DiscoveryCache::schedule_discovery_refresh(
    const TerminalSignature& signature) {
  // The zero wait only polls. Two requests on an empty cache thus share one discovery: the second
  // gets the first's result, and its own signature goes unused.
  if (refresh_task_.has_value() &&
      refresh_task_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return *refresh_task_;
  }
  // The previous refresh has handed over its result; its thread only has to return.
  if (refresh_thread_.joinable()) refresh_thread_.join();
  std::promise<std::shared_ptr<const Json>> promise;
  Result result = promise.get_future().share();
  refresh_task_ = result;
  refresh_thread_ = std::thread([this, signature, promise = std::move(promise)]() mutable {
    try {
      promise.set_value(refresh_stored(signature));
    } catch (...) {
      // Waiting callers receive the error; a background refresh of a stale document drops it.
      promise.set_exception(std::current_exception());
    }
  });
  return result;
}

Json DiscoveryCache::base_discovery(bool force) {
  // Taken before the discovery, so a job that ends while it runs makes the next request's
  // signature differ.
  const TerminalSignature signature = terminal_inventory_signature(jobs_.get());
  if (force) return refresh_discovery(signature);
  Result waiting;
  {
    std::lock_guard guard(state_lock_);
    if (cache_ != nullptr) {
      if (signature != signature_) {
        // Released before the discovery: other requests keep being served meanwhile.
      } else {
        // The age must exceed the limit, and the result is ignored here: this request still gets
        // the old document.
        if (clock_() - cached_at_ > STALE_AFTER_SECONDS) schedule_discovery_refresh(signature);
        return Json(*cache_);
      }
    } else {
      waiting = schedule_discovery_refresh(signature);
    }
  }
  // An invalid future means the signature had changed, so this caller runs the discovery itself.
  if (!waiting.valid()) return refresh_discovery(signature);
  // Waiting happens outside state_lock_ because the thread needs it to store the document. A
  // failed discovery is rethrown here to each waiting caller.
  return Json(*waiting.get());
}

// Covers only the scheduled refresh known at the time of the call, not discoveries run directly by
// a caller. A failed refresh ends the wait without throwing.
void DiscoveryCache::wait_for_background_refresh() {
  std::optional<Result> task;
  {
    std::lock_guard guard(state_lock_);
    task = refresh_task_;
  }
  if (task.has_value()) task->wait();
}

}  // namespace vellox::console::local_models::detail
