/*
 * Builds small JSON usage events and sends them over HTTP, with allow-lists that turn away unknown
 * names before a payload exists. event() makes the common members, the recording and reporting
 * methods add their own, and send() hands the request to requests_, so callers don't wait for the
 * network. create() comes first, because the minute tick needs an object owned by a shared_ptr,
 * then start(), and stop() ends the tick. mutex_ guards the preference, the tick's flags and the
 * start of the active period; both identifiers are fixed in the constructor and read without it.
 */
#include "desktop/src/telemetry.hpp"

#include <charconv>
#include <set>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/http_client.hpp"
#include "base/time.hpp"
#include "desktop/src/files.hpp"
#include "desktop/src/localization.hpp"

namespace vellox_desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace L = VelloxLocalization;

namespace {

using Names = std::set<std::string, std::less<>>;
// The set is built on first use and shared afterwards, and the transparent std::less<> lets
// contains() take a string_view without making a string. Update names have their own list, so
// record_feature() refuses "update_check".
const Names& feature_names() {
  static const Names names{"analyze", "archive", "verify", "restore",
                           "export",  "extract", "delete"};
  return names;
}
const Names& feature_outcomes() {
  static const Names names{"started", "completed", "failed", "cancelled"};
  return names;
}
const Names& update_names() {
  static const Names names{"update_check", "update_download", "update_install"};
  return names;
}
// report_pending_update_status() doesn't consult this list: it narrows its outcome to installed or
// failed by itself.
const Names& update_outcomes() {
  static const Names names{"started", "available", "current", "completed", "installed", "failed"};
  return names;
}
// valid_diagnostic() compares both the member count and the keys with this list, so a key added
// here makes diagnostics without it invalid.
const Names& diagnostic_keys() {
  static const Names names{"incident_id", "operation",       "failure_code", "failure_stage",
                           "attempts",    "resource_bucket", "fingerprint"};
  return names;
}
const Names& failure_codes() {
  static const Names names{"storage_unavailable", "archive_verification_failed",
                           "lmstudio_unavailable", "device_key_unavailable", "operation_failed"};
  return names;
}
const Names& resource_buckets() {
  static const Names names{"none",        "under_1_gib",  "1_to_4_gib",
                           "4_to_16_gib", "16_to_64_gib", "64_gib_or_more"};
  return names;
}
const Names& failure_stages() {
  static const Names names{"queued",      "retrying",  "analyzing", "packing",  "exporting",
                           "extracting",  "restoring", "verifying", "deleting", "committing",
                           "registering", "loading",   "unloading", "evicting", "retiring",
                           "scanning",    "failed"};
  return names;
}
const Names& operations() {
  static const Names names{"verify",
                           "restore",
                           "export",
                           "extract_tensor",
                           "analyze_import",
                           "delete_family",
                           "import_huggingface",
                           "import_local",
                           "import_sample",
                           "import_public_demo",
                           "local_models_reclaim",
                           "local_models_rollback",
                           "local_models_full_scan",
                           "comfyui_acquire",
                           "comfyui_load",
                           "comfyui_release",
                           "comfyui_evict",
                           "comfyui_recover",
                           "lmstudio_analyze",
                           "lmstudio_protect",
                           "lmstudio_activate",
                           "lmstudio_register",
                           "lmstudio_load",
                           "lmstudio_verify_inference",
                           "lmstudio_unload",
                           "lmstudio_evict",
                           "lmstudio_retire",
                           "lmstudio_recover_retirements",
                           "ollama_analyze",
                           "ollama_protect",
                           "ollama_register",
                           "ollama_hydrate",
                           "ollama_load",
                           "ollama_verify_inference",
                           "ollama_unload",
                           "ollama_release_hydration",
                           "ollama_compact_inventory",
                           "ollama_recover_compactions"};
  return names;
}

// False covers three cases alike: the key is absent, the value isn't a string, or the text isn't
// in the list. The type is tested before the text is read.
bool member_in(const base::JsonObject& object, std::string_view key, const Names& names) {
  const base::Json* value = object.find(key);
  return value != nullptr && value->is_string() && names.contains(value->as_string_view());
}

// Whole seconds only: a clock at 12:00:05.9 gives the text for 12:00:05.
std::string now_text() {
  return base::utc_timestamp(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace

std::string VelloxTelemetry::current_version(const AppBundle& bundle) {
  return bundle.short_version().value_or("0.0.0");
}

// Zero stands for a build that is missing or isn't a whole number. "42" and "+42" give 42, "42a"
// gives 0 because the parse stops before the end, and a number too large for 64 bits gives 0
// through the error code.
std::int64_t VelloxTelemetry::current_build(const AppBundle& bundle) {
  const std::optional<std::string> text = bundle.build_text();
  if (!text) return 0;
  std::string_view digits = *text;
  // std::from_chars accepts a minus sign but no plus, so one leading plus is removed first. A lone
  // "+" is then empty and ends as 0.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// The object must have as many members as the key list and no key outside it. The checks after
// that look up each of the seven keys by name, so free text can't travel along under an extra key
// and no key may be left out.
bool VelloxTelemetry::valid_diagnostic(const base::JsonObject& d) {
  if (d.size() != diagnostic_keys().size()) return false;
  for (const auto& member : d.members()) {
    if (!diagnostic_keys().contains(member.key)) return false;
  }
  const base::Json* incident = d.find("incident_id");
  if (incident == nullptr || !incident->is_string() || !files::is_uuid(incident->as_string_view()))
    return false;
  if (!member_in(d, "operation", operations()) || !member_in(d, "failure_code", failure_codes()) ||
      !member_in(d, "failure_stage", failure_stages()) ||
      !member_in(d, "resource_bucket", resource_buckets())) {
    return false;
  }
  // The optional from to_int64() is tested for a value before the range is. Both ends count: 0 and
  // 10 pass, -1 and 11 don't.
  const base::Json* attempts = d.find("attempts");
  if (attempts == nullptr || !attempts->is_integer() || !attempts->to_int64() ||
      *attempts->to_int64() < 0 || *attempts->to_int64() > 10) {
    return false;
  }
  // The key must be present even when there is no fingerprint to give: null passes, an absent
  // member doesn't.
  const base::Json* fingerprint = d.find("fingerprint");
  return fingerprint != nullptr &&
         (fingerprint->is_null() ||
          (fingerprint->is_string() && base::is_lower_hex(fingerprint->as_string_view(), 64)));
}

std::shared_ptr<VelloxTelemetry> VelloxTelemetry::create(fs::path state_directory,
                                                         DesktopSettings settings,
                                                         std::shared_ptr<SerialQueue> main) {
  // The constructor is private, which std::make_shared can't reach, hence the plain new. Going
  // through here puts the object in a shared_ptr from the start, as weak_from_this() in
  // schedule_tick() needs.
  return std::shared_ptr<VelloxTelemetry>(
      new VelloxTelemetry(std::move(state_directory), std::move(settings), std::move(main)));
}

VelloxTelemetry::VelloxTelemetry(fs::path state_directory, DesktopSettings settings,
                                 std::shared_ptr<SerialQueue> main)
    : state_directory_(std::move(state_directory)),
      settings_(std::move(settings)),
      main_(std::move(main)),
      session_id_(files::lower_uuid()) {
  const fs::path id_file = state_directory_ / "telemetry-id";
  const std::optional<std::string> stored = files::read_small_file(id_file, 4096);
  // Trimming and lower-casing let a file that ends in a newline, as the one written below does, or
  // that has upper-case digits keep its identifier. A missing file goes the way of malformed text:
  // a new identifier, written at once so that the next run finds it.
  const std::string candidate = stored ? files::lower(files::trim(*stored)) : std::string();
  if (files::is_uuid(candidate)) {
    analytics_id_ = candidate;
  } else {
    analytics_id_ = files::lower_uuid();
    files::write_private_file(id_file, analytics_id_ + "\n");
  }
  if (const std::optional<std::string> bytes =
          files::read_small_file(state_directory_ / "telemetry-preference.json", 4096)) {
    try {
      const base::Json document = base::parse_json(*bytes);
      const base::Json* schema = document.is_object() ? document.find("schema") : nullptr;
      const base::Json* enabled = document.is_object() ? document.find("enabled") : nullptr;
      // Both members must fit before the stored choice counts. Another schema, a non-boolean value
      // or text that doesn't parse leaves enabled_ at its initial true.
      if (schema != nullptr && schema->is_integer() && schema->to_int64() == 1 &&
          enabled != nullptr && enabled->is_bool()) {
        enabled_ = enabled->as_bool();
      }
    } catch (const std::exception&) {
    }
  }
}

VelloxTelemetry::~VelloxTelemetry() = default;

bool VelloxTelemetry::is_enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

// The event id comes from the caller, so that a repeated report can carry the same one. Callers
// add or replace members afterwards: schema starts at 1 here and becomes 2 when record_feature()
// attaches a diagnostic.
base::JsonObject VelloxTelemetry::event(std::string_view type, std::int64_t duration,
                                        std::string event_id) const {
  return {{"schema", base::Json(1)},
          {"event_id", base::Json(std::move(event_id))},
          {"analytics_id", base::Json(analytics_id_)},
          {"session_id", base::Json(session_id_)},
          {"event_type", base::Json(type)},
          {"duration_seconds", base::Json(duration)},
          {"version", base::Json(current_version(settings_.bundle))},
          {"build", base::Json(current_build(settings_.bundle))},
          {"platform", base::Json("macos-arm64")},
          {"occurred_at", base::Json(now_text())}};
}

void VelloxTelemetry::send(std::string method, base::JsonObject payload,
                           std::function<void(bool)> completion) {
  std::string body = base::write_json(base::Json(std::move(payload)));
  // A body of 4096 bytes still goes out, one of 4097 doesn't. In that case completion runs right
  // here, on the caller's thread, before send() returns.
  if (body.size() > 4096) {
    if (completion) completion(false);
    return;
  }
  base::http_client::Request request{.method = std::move(method),
                                     .url = settings_.telemetry.url("/api/telemetry"),
                                     .headers = {{"Content-Type", "application/json"},
                                                 {"Accept", "application/json"},
                                                 {"Origin", settings_.telemetry_origin}},
                                     .body = base::Bytes(body.begin(), body.end()),
                                     .connect_timeout = 8s,
                                     .timeout = 8s,
                                     .max_body_bytes = 1 << 16,
                                     .truncate_body = true};
  // The task owns its request, a copy of the connection settings and the completion, and doesn't
  // touch this object. A completion must therefore bring along what it needs and not count on the
  // main queue.
  requests_.run([request = std::move(request), remote = settings_.telemetry,
                 completion = std::move(completion)]() mutable {
    bool ok = false;
    try {
      // The TLS context is declared in the same block as perform(), so it lives until the exchange
      // is over. A throw from either call leaves ok false, which makes a failed connection and a
      // refused status look alike to the completion.
      base::TlsClientContext tls;
      remote.prepare(request, tls);
      const long status = base::http_client::perform(request).status;
      ok = status == 200 || status == 202;
    } catch (const std::exception&) {
    }
    // Placed after the try block, so the completion is called once whether the request worked, was
    // refused or threw.
    if (completion) completion(ok);
  });
}

void VelloxTelemetry::start() {
  {
    std::lock_guard lock(mutex_);
    // stop() doesn't reset started_, so a second start() returns here and can't set a second chain
    // of ticks going.
    if (started_) return;
    started_ = heartbeat_ = true;
  }
  schedule_tick();
  // is_enabled() takes mutex_, which isn't recursive, so the lock above has to be released first.
  // The tick is already scheduled by now and needs no new start if telemetry is turned on later.
  if (!is_enabled()) return;
  send("POST", event("app_open", 0, files::lower_uuid()), nullptr);
  report_pending_update_status();
}

// The active-time tick, once a minute on the main queue, whether or not telemetry is on.
void VelloxTelemetry::schedule_tick() {
  // The weak pointer keeps a waiting tick from holding the object alive. Each tick posts the next
  // one, so the chain ends when the object is gone or when a tick finds heartbeat_ false after
  // stop().
  main_->post_after(60s, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->heartbeat_) return;
    }
    self->flush_active_time();
    self->schedule_tick();
  });
}

void VelloxTelemetry::became_active() {
  std::lock_guard lock(mutex_);
  // A repeated call keeps the earlier start, so time already counted isn't lost.
  if (enabled_ && !active_since_) active_since_ = std::chrono::steady_clock::now();
}

void VelloxTelemetry::flush_active_time() {
  std::int64_t seconds = 0;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_ || !active_since_) return;
    const auto now = std::chrono::steady_clock::now();
    seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *active_since_).count();
    // The start moves up to now under the same lock, so no stretch is counted twice. After 65.8
    // seconds 65 are sent and the fraction is dropped; after an hour without a tick the cap makes
    // it 900.
    active_since_ = now;
  }
  if (seconds > 0)
    send("POST", event("app_active", std::min<std::int64_t>(seconds, 900), files::lower_uuid()),
         nullptr);
}

// Forgets the running period without sending it, unlike flush_active_time().
void VelloxTelemetry::clear_active_since() {
  std::lock_guard lock(mutex_);
  active_since_.reset();
}

void VelloxTelemetry::stop() {
  // The flush comes first because it needs active_since_, which is reset below, and it comes
  // before the lock because it takes mutex_ itself.
  flush_active_time();
  std::lock_guard lock(mutex_);
  heartbeat_ = false;
  active_since_.reset();
}

// Calls is_enabled(), so it must not be called with mutex_ held. Whether a deletion was requested
// is passed in, as the object keeps no record of it.
base::Json VelloxTelemetry::preference_payload(bool deletion_requested) const {
  base::JsonArray collects{
      base::Json("App opens, sessions and active time"),
      base::Json("Feature use and operation outcomes"),
      base::Json("Sanitized failure code, stage, retry count and storage range"),
      base::Json(
          L::text(L::TELEMETRY, "2b7db9cd1cd1fc2b", "Version, platform and update results"))};
  base::JsonArray never{
      base::Json("Model weights or archive contents"),
      base::Json("Model, repository or file names"),
      base::Json("Local paths, model or file hashes, e-mail and account identity")};
  return base::Json(base::JsonObject{{"enabled", base::Json(is_enabled())},
                                     {"default_enabled", base::Json(true)},
                                     {"retention_days", base::Json(90)},
                                     {"deletion_requested", base::Json(deletion_requested)},
                                     {"collects", base::Json(std::move(collects))},
                                     {"never_collects", base::Json(std::move(never))}});
}

void VelloxTelemetry::save_preference() {
  const base::JsonObject document{{"schema", base::Json(1)}, {"enabled", base::Json(is_enabled())}};
  files::write_private_file(state_directory_ / "telemetry-preference.json",
                            files::pretty_json(base::Json(document)));
}

base::Json VelloxTelemetry::set_enabled(bool enabled) {
  bool same = false;
  {
    std::lock_guard lock(mutex_);
    same = enabled == enabled_;
    enabled_ = enabled;
  }
  // Setting the value it already has writes no file and sends nothing.
  if (same) return preference_payload(false);
  save_preference();
  if (!enabled) {
    clear_active_since();
    // This goes out although enabled_ is already false, because send() doesn't look at the
    // preference. Nobody waits for the answer: the payload returned below says that deletion was
    // requested, not that it was done.
    send("DELETE", {{"schema", base::Json(1)}, {"analytics_id", base::Json(analytics_id_)}},
         nullptr);
    return preference_payload(true);
  }
  send("POST", event("app_open", 0, files::lower_uuid()), nullptr);
  report_pending_update_status();
  return preference_payload(false);
}

void VelloxTelemetry::delete_history(std::function<void(bool)> completion) {
  send("DELETE", {{"schema", base::Json(1)}, {"analytics_id", base::Json(analytics_id_)}},
       std::move(completion));
}

// The result tells whether the arguments were acceptable, not whether an event was sent. A
// "verify" that "completed" after 90000 seconds returns true and sends nothing, since 86400 is the
// longest duration passed on.
bool VelloxTelemetry::record_feature(const std::string& feature, const std::string& outcome,
                                     std::int64_t duration,
                                     const std::optional<base::JsonObject>& diagnostic) {
  if (!feature_names().contains(feature) || !feature_outcomes().contains(outcome)) return false;
  if (diagnostic && (outcome != "failed" || !valid_diagnostic(*diagnostic))) return false;
  // A diagnosed failure uses its incident id as the event id, so reporting the same incident again
  // repeats the id. find() can't return null here, as valid_diagnostic() has just passed.
  const std::string id = diagnostic
                             ? files::lower(diagnostic->find("incident_id")->as_string_view())
                             : files::lower_uuid();
  if (!is_enabled() || duration < 0 || duration > 86400) return true;
  base::JsonObject payload = event("feature", duration, id);
  payload.insert_or_assign("feature", base::Json(feature));
  payload.insert_or_assign("outcome", base::Json(outcome));
  if (diagnostic) {
    payload.insert_or_assign("schema", base::Json(2));
    payload.insert_or_assign("diagnostic", base::Json(*diagnostic));
  }
  send("POST", std::move(payload), nullptr);
  return true;
}

void VelloxTelemetry::record_update(const std::string& name, const std::string& outcome,
                                    std::int64_t duration) {
  if (!update_names().contains(name) || !update_outcomes().contains(outcome)) return;
  if (!is_enabled() || duration < 0 || duration > 86400) return;
  base::JsonObject payload = event("update", duration, files::lower_uuid());
  payload.insert_or_assign("feature", base::Json(name));
  payload.insert_or_assign("outcome", base::Json(outcome));
  send("POST", std::move(payload), nullptr);
}

void VelloxTelemetry::report_pending_update_status() {
  const fs::path file = state_directory_ / "updates" / "update-status.json";
  const std::optional<std::string> bytes = files::read_small_file(file, 16384);
  // No status file is the plain case: there is no update to report.
  if (!bytes) return;
  base::Json document;
  try {
    document = base::parse_json(*bytes);
  } catch (const std::exception&) {
    return;
  }
  if (!document.is_object()) return;
  base::JsonObject& object = document.as_object();
  const base::Json* format = object.find("format");
  const base::Json* schema = object.find("schema");
  const base::Json* status = object.find("status");
  // Each pointer and type is tested before its value is read, so a file of another shape is left
  // alone and nothing is sent.
  if (format == nullptr || !format->is_string() ||
      format->as_string_view() != "vellox-update-status" || schema == nullptr ||
      !schema->is_integer() || schema->to_int64() != 1 || status == nullptr ||
      !status->is_string() ||
      (status->as_string_view() != "installed" && status->as_string_view() != "failed")) {
    return;
  }
  const std::string outcome = status->as_string_view() == "installed" ? "installed" : "failed";
  std::string id;
  const base::Json* stored = object.find("event_id");
  if (stored != nullptr && stored->is_string() && files::is_uuid(stored->as_string_view())) {
    id = files::lower(stored->as_string_view());
  } else {
    // Kept in the file, so that a later retry of the same outcome carries the same event id.
    id = files::lower_uuid();
    object.insert_or_assign("event_id", base::Json(id));
    // A failed write doesn't hold back the report, which then goes out with an id that the file
    // doesn't have.
    try {
      files::write_private_file(file, files::pretty_json(document));
    } catch (const std::exception&) {
    }
  }
  base::JsonObject payload = event("update", 0, id);
  payload.insert_or_assign("feature", base::Json("update_install"));
  payload.insert_or_assign("outcome", base::Json(outcome));
  // The path is captured by value because the answer comes after this method has returned. The
  // file goes only once the service has answered 200 or 202; until then the next start, or turning
  // telemetry on again, reports it once more.
  send("POST", std::move(payload), [file](bool acknowledged) {
    if (!acknowledged) return;
    try {
      base::remove_file(file);
    } catch (const std::exception&) {
    }
  });
}

}  // namespace vellox_desktop
