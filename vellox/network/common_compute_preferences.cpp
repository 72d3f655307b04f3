/*
 * Decides whether and when a machine contributes compute, and keeps that decision in one small
 * JSON file. An update takes the in-process mutex, then the lock file, reads the current record,
 * lets the record compute its successor, publishes it under the next generation and reads it back
 * for comparison. Reads take only the mutex, and accept the file only if its metadata holds still
 * during the read and its bytes are the canonical form of a valid document. The contribution
 * queries derive their answer from a fresh read on each call, and turn the failures they catch
 * into a refusal. Window lists pass through one parser, whether they come from a caller, a policy
 * or the file.
 */
#include "vellox/network/common_compute_preferences.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <span>
#include <system_error>

#include "vellox/archive/format.hpp"

namespace vellox::common_compute_preferences {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using Preferences = CommonComputeContributionPreferences;

namespace {

// Counts the whole list, not each day: 28 windows on one weekday are accepted if they do not
// overlap.
constexpr std::size_t MAX_WINDOWS = 28;
// Stands in for the threshold when a schema 1 file is read, since that form has no such member;
// equals the default in the record type.
constexpr std::int64_t DEFAULT_IDLE_AFTER_SECONDS = 300;
constexpr std::int64_t MIN_IDLE_AFTER_SECONDS = 60;
constexpr std::int64_t MAX_IDLE_AFTER_SECONDS = 3600;
constexpr std::string_view LOCAL_FIRST = "local-first";
constexpr std::string_view TEMPORARY_PREFIX = ".common-contribution-";

// Being noreturn matters to the callers: they dereference optionals right after a failed check,
// and transition ends in this call without a return value.
[[noreturn]] void fail(std::string_view code) { throw CommonComputePreferencesError(code); }

// A JSON integer in the strict sense: neither a boolean nor a number with a fraction or exponent.
std::optional<std::int64_t> strict_integer(const Json* value) {
  // A missing member arrives here as a null pointer and gets the same answer as one of the wrong
  // type, so callers need a single test.
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->to_int64();
}

// True when `value` is an object whose member names are exactly `names`.
bool has_exactly(const Json& value, std::initializer_list<std::string_view> names) {
  // Equal counts plus every name found leave no room for an extra member, provided that `names`
  // holds no name twice.
  if (!value.is_object() || value.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(),
                     [&](std::string_view name) { return value.find(name) != nullptr; });
}

// Both ends count: 60 and 3600 pass, 59 and 0 do not.
bool idle_threshold_in_range(std::int64_t seconds) {
  return seconds >= MIN_IDLE_AFTER_SECONDS && seconds <= MAX_IDLE_AFTER_SECONDS;
}

}  // namespace

bool is_availability(std::string_view mode) noexcept {
  return std::find(std::begin(AVAILABILITIES), std::end(AVAILABILITIES), mode) !=
         std::end(AVAILABILITIES);
}

namespace detail {

// One bad item refuses the whole list; an empty list is valid and gives no windows. Whether
// windows are needed at all is left to the policy check.
WeeklyWindows parse_weekly_windows(const Json& value) {
  // The length first, so a long list costs nothing to refuse.
  if (!value.is_array() || value.size() > MAX_WINDOWS) fail(INVALID);
  WeeklyWindows windows;
  windows.reserve(value.size());
  for (const Json& item : value.as_array()) {
    if (!has_exactly(item, {"weekday", "start_minute", "end_minute"})) fail(INVALID);
    const std::optional<std::int64_t> weekday = strict_integer(item.find("weekday"));
    const std::optional<std::int64_t> start = strict_integer(item.find("start_minute"));
    const std::optional<std::int64_t> end = strict_integer(item.find("end_minute"));
    if (!weekday || !start || !end) fail(INVALID);
    if (*weekday < 1 || *weekday > 7) fail(INVALID);
    // The end may be 1440, so a window can run to the end of its day, but none can cross midnight.
    // A span from 22:00 to 02:00 takes two entries: 1320 to 1440 on one day and 0 to 120 on the
    // next.
    if (*start < 0 || *start >= *end || *end > 1440) fail(INVALID);
    // Ordered by day, and within a day by time without overlap; touching windows stay two.
    if (!windows.empty()) {
      // Comparing with the last accepted window is enough, because those before it are already in
      // order. After day 1, 540 to 720, a start of 720 on day 1 passes (720 <= 720), a start of
      // 700 fails, and day 2 may start at 0.
      const WeeklyWindow& previous = windows.back();
      if (!(previous.weekday < *weekday ||
            (previous.weekday == *weekday && previous.end_minute <= *start))) {
        fail(INVALID);
      }
    }
    windows.push_back({*weekday, *start, *end});
  }
  return windows;
}

// Gives back the shape that parse_weekly_windows reads; no windows become an empty array, which
// that parser also accepts.
Json weekly_window_documents(const WeeklyWindows& windows) {
  JsonArray out;
  out.reserve(windows.size());
  for (const WeeklyWindow& w : windows) {
    out.push_back(Json(JsonObject{{"weekday", Json(w.weekday)},
                                  {"start_minute", Json(w.start_minute)},
                                  {"end_minute", Json(w.end_minute)}}));
  }
  return Json(std::move(out));
}

}  // namespace detail

// The members are checked one by one first, then their combination, so a well-formed value can
// still be refused because its mode does not go with its threshold or windows.
Json validate_common_compute_availability(const Json& value) {
  if (!has_exactly(value, {"mode", "idle_after_seconds", "weekly_windows"})) fail(INVALID);
  const Json& mode = value.at("mode");
  if (!mode.is_string() || !is_availability(mode.as_string_view())) fail(INVALID);
  const std::optional<std::int64_t> idle = strict_integer(value.find("idle_after_seconds"));
  if (!idle) fail(INVALID);
  const WeeklyWindows windows = detail::parse_weekly_windows(value.at("weekly_windows"));
  const std::string_view m = mode.as_string_view();
  // "always" needs 0 and no windows, "idle-only" a threshold in range and no windows, "scheduled"
  // 0 and at least one window. So "idle-only" with 300 and [] passes, while "always" with 300
  // fails.
  const bool fits = m == "always"      ? *idle == 0 && windows.empty()
                    : m == "idle-only" ? idle_threshold_in_range(*idle) && windows.empty()
                                       : *idle == 0 && !windows.empty();
  if (!fits) fail(INVALID);
  return Json(JsonObject{{"mode", Json(m)},
                         {"idle_after_seconds", Json(*idle)},
                         {"weekly_windows", detail::weekly_window_documents(windows)}});
}

// Writes the threshold and windows whatever the mode, so an owner who switches from "scheduled" to
// "always" and back finds the same windows.
Json Preferences::document() const {
  return Json(JsonObject{{"opted_in", Json(opted_in)},
                         {"paused", Json(paused)},
                         {"revoked", Json(revoked)},
                         {"availability", Json(availability)},
                         {"local_priority", Json(local_priority)},
                         {"idle_after_seconds", Json(idle_after_seconds)},
                         {"weekly_windows", detail::weekly_window_documents(weekly_windows)}});
}

Json Preferences::policy() const {
  // The threshold and windows of the modes not in use stay in the record, never in the policy.
  const Json built(
      JsonObject{{"mode", Json(availability)},
                 {"idle_after_seconds", Json(availability == "idle-only" ? idle_after_seconds : 0)},
                 {"weekly_windows", availability == "scheduled"
                                        ? detail::weekly_window_documents(weekly_windows)
                                        : Json(JsonArray{})}});
  // The record's fields can hold combinations that make no policy, so the result goes through the
  // validator. A "scheduled" record with 300 and one window yields threshold 0 and passes; without
  // windows it throws.
  return validate_common_compute_availability(built);
}

Preferences Preferences::transition(std::string_view action, std::string_view new_availability,
                                    const TransitionSettings& settings) const {
  // Settings are judged before the action, so bad settings are reported as such whatever the
  // action is.
  if (!is_availability(new_availability)) fail(INVALID);
  // An absent setting falls back to the record's threshold, and the range check applies in every
  // mode: passing 0 is refused even together with "always".
  const std::int64_t threshold = settings.idle_after_seconds.value_or(idle_after_seconds);
  if (!idle_threshold_in_range(threshold)) fail(INVALID);
  // Changes go into a copy whose three flags are still the old ones, so a throw further down
  // leaves the current record as it was.
  Preferences configured = *this;
  configured.availability = std::string(new_availability);
  configured.idle_after_seconds = threshold;
  // Absent and empty differ: no value keeps the stored windows, an empty array removes them.
  if (settings.weekly_windows) {
    configured.weekly_windows = detail::parse_weekly_windows(*settings.weekly_windows);
  }

  // Returned ahead of the state checks, so settings can be changed in any state, even before
  // opting in or after revoking, with the flags untouched.
  if (action == "configure") return configured;
  const bool contributing = opted_in && !paused && !revoked;
  const bool is_paused = opted_in && paused && !revoked;
  // Repeating an action that already took effect succeeds, but only with unchanged settings. With
  // new settings the request goes on to the rules below: a paused record may be paused again with
  // a new threshold, whereas a resume while contributing is refused.
  if (configured == *this &&
      ((action == "pause" && is_paused) || (action == "resume" && contributing) ||
       (action == "revoke" && revoked))) {
    return *this;
  }
  // Allowed from every state, and the only action that clears `revoked`.
  if (action == "opt-in") {
    configured.opted_in = true;
    configured.paused = false;
    configured.revoked = false;
    return configured;
  }
  if (action == "pause" && opted_in && !revoked) {
    configured.paused = true;
    return configured;
  }
  if (action == "resume" && opted_in && paused && !revoked) {
    configured.paused = false;
    return configured;
  }
  // Both other flags must be cleared along with setting `revoked`, because decode refuses a
  // revoked record that is still opted in or paused.
  if (action == "revoke" && opted_in) {
    configured.opted_in = false;
    configured.paused = false;
    configured.revoked = true;
    return configured;
  }
  // Reached by unknown action names as well as by known ones that the state does not allow, such
  // as a pause before opting in.
  fail(TRANSITION_INVALID);
}

// ---- The store ----------------------------------------------------------------------------------

namespace {

// If "~" cannot be expanded, the path is used as given. The constructor calls this once, so a
// later change of the working directory does not move the file.
std::filesystem::path resolve_state_root(const std::filesystem::path& state_root) {
  const std::filesystem::path expanded = base::expand_user(state_root).value_or(state_root);
  // Links are resolved; a part that does not exist yet stays as written.
  return base::real_path(expanded);
}

// The five values that change when a file is replaced or written to.
bool same_file(const base::FileStatus& a, const base::FileStatus& b) noexcept {
  // The status change time is compared too because a writer can set the modification time back,
  // while doing so updates the status change time.
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modification_ns == b.modification_ns && a.status_change_ns == b.status_change_ns;
}

// Only this error may stand for "no preferences yet"; a denied permission, for example, must reach
// the caller and not turn into defaults.
bool is_missing(const std::system_error& error) noexcept {
  return error.code() == std::errc::no_such_file_or_directory;
}

// Names schema 2 even when the record came from a schema 1 file, so the next update that changes
// something also rewrites the file in the newer form.
Json status_document(std::int64_t generation, const Preferences& record) {
  return Json(JsonObject{{"format", Json(FORMAT)},
                         {"schema", Json(2)},
                         {"product", Json("ai")},
                         {"generation", Json(generation)},
                         {"preferences", record.document()}});
}

// Steps 8 to 13 of reading: the envelope, then the record it carries.
std::pair<std::int64_t, Preferences> decode(std::string_view bytes) {
  Json parsed;
  try {
    parsed = base::parse_json(bytes, base::JsonReadOptions::lenient());
  } catch (const std::exception&) {
    // The message stays the bare code that callers compare, while the parser's own error remains
    // reachable as the nested exception.
    std::throw_with_nested(CommonComputePreferencesError(INVALID));
  }
  if (!has_exactly(parsed, {"format", "schema", "product", "generation", "preferences"})) {
    fail(INVALID);
  }
  const Json& format = parsed.at("format");
  if (!format.is_string() || format.as_string_view() != FORMAT) fail(INVALID);
  const std::optional<std::int64_t> schema = strict_integer(parsed.find("schema"));
  if (!schema || (*schema != 1 && *schema != 2)) fail(INVALID);
  const Json& product = parsed.at("product");
  if (!product.is_string() || product.as_string_view() != "ai") fail(INVALID);
  const std::optional<std::int64_t> generation = strict_integer(parsed.find("generation"));
  // Generation 0 is what read reports when there is no file, so a stored document starts at 1.
  if (!generation || *generation < 1 || *generation > MAX_GENERATION) fail(INVALID);
  // Only the canonical bytes of the document are accepted: any other spelling of the same content
  // (spaces, order, escapes, repeated keys, newlines) is refused.
  if (format::canonical_json(parsed) != bytes) fail(INVALID);

  const Json& prefs = parsed.at("preferences");
  // Schema 2 adds the threshold and the windows. The member list must match the declared schema
  // exactly, so a schema 1 document that carries them is refused.
  const bool full = *schema == 2;
  const bool members_match =
      full
          ? has_exactly(prefs, {"availability", "local_priority", "opted_in", "paused", "revoked",
                                "idle_after_seconds", "weekly_windows"})
          : has_exactly(prefs, {"availability", "local_priority", "opted_in", "paused", "revoked"});
  if (!members_match) fail(INVALID);
  const Json& opted_in = prefs.at("opted_in");
  const Json& paused = prefs.at("paused");
  const Json& revoked = prefs.at("revoked");
  if (!opted_in.is_bool() || !paused.is_bool() || !revoked.is_bool()) fail(INVALID);
  const Json& availability = prefs.at("availability");
  if (!availability.is_string() || !is_availability(availability.as_string_view())) fail(INVALID);
  const Json& local_priority = prefs.at("local_priority");
  if (!local_priority.is_string() || local_priority.as_string_view() != LOCAL_FIRST) fail(INVALID);
  // With the next check this leaves four of the eight flag combinations: none set, opted in, opted
  // in and paused, or revoked alone.
  if (paused.as_bool() && !opted_in.as_bool()) fail(INVALID);
  if (revoked.as_bool() && (opted_in.as_bool() || paused.as_bool())) fail(INVALID);

  const std::optional<std::int64_t> threshold =
      full ? strict_integer(prefs.find("idle_after_seconds"))
           : std::optional<std::int64_t>(DEFAULT_IDLE_AFTER_SECONDS);
  if (!threshold || !idle_threshold_in_range(*threshold)) fail(INVALID);
  // An older record gets no windows, so one marked "scheduled" can be read but gives no valid
  // policy until windows are set.
  WeeklyWindows windows =
      detail::parse_weekly_windows(full ? prefs.at("weekly_windows") : Json(JsonArray{}));

  Preferences record;
  record.opted_in = opted_in.as_bool();
  record.paused = paused.as_bool();
  record.revoked = revoked.as_bool();
  record.availability = availability.as_string();
  record.local_priority = local_priority.as_string();
  record.idle_after_seconds = *threshold;
  record.weekly_windows = std::move(windows);
  return {*generation, std::move(record)};
}

}  // namespace

// An empty callback is replaced by one that answers false, so the queries can call it without
// testing it first; calling an empty std::function would throw.
CommonComputePreferencesStore::CommonComputePreferencesStore(
    const std::filesystem::path& state_root, std::function<bool()> shutdown_requested)
    : path_(resolve_state_root(state_root) / FILENAME),
      shutdown_requested_(shutdown_requested ? std::move(shutdown_requested)
                                             : std::function<bool()>([] { return false; })) {}

// Swaps the extension, so a name ending in "-v1.json" gives "-v1.lock". The lock has a file of its
// own because an update replaces the preferences file, and a lock on a replaced file would stay
// with the old inode.
std::filesystem::path CommonComputePreferencesStore::lock_path() const {
  std::filesystem::path out = path_;
  out.replace_extension(".lock");
  return out;
}

// The mask picks out the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and
// fails. A link count of 1 means that no second name leads to the same file.
bool CommonComputePreferencesStore::safe(const base::FileStatus& status) noexcept {
  // Linux metadata carries no reparse-point attribute, so that test always passes here.
  return status.is_regular() && status.link_count == 1 && status.owner == ::geteuid() &&
         (status.mode & 077) == 0;
}

std::pair<std::int64_t, Preferences> CommonComputePreferencesStore::read() {
  // The mutex is recursive because status, update and the contribution queries call this while
  // already holding it.
  std::lock_guard guard(lock_);
  base::ReadableFile file;
  try {
    // Non-blocking, so a FIFO put at the path cannot stall the open.
    file = base::open_read_only(path_, base::Links::Refuse);
  } catch (const std::system_error& error) {
    if (!is_missing(error)) throw;
    // A second look at the path, so that a symbolic link there is reported as UNSAFE and not taken
    // for a missing file with default preferences.
    const std::optional<base::FileStatus> entry = base::lstat_path(path_);
    if (entry && entry->is_symlink()) fail(UNSAFE);
    return {0, Preferences{}};
  }
  const base::FileStatus opening = file.status;
  // Judges the descriptor that was opened, not the path, which might name another file by now. An
  // empty file is refused as well, while one of exactly MAX_BYTES is allowed.
  if (!safe(opening) || opening.size < 1 || opening.size > MAX_BYTES) fail(UNSAFE);

  // nullopt for a file that grew past the bound while it was read.
  const std::optional<base::Bytes> data = base::read_fd_bounded(file.fd.get(), MAX_BYTES);
  const base::FileStatus closing = base::stat_fd(file.fd.get());
  // Comparing both descriptor snapshots reveals a write into the file during the read. Comparing
  // the later one with the path reveals a replacement, where the descriptor still shows the old
  // inode. Reads do not take the lock file, so another process's update can cause CHANGED here.
  const std::optional<base::FileStatus> at_path = base::lstat_path(path_);
  if (!at_path) base::throw_system_error(ENOENT, "lstat", path_);
  if (!safe(*at_path) || !same_file(opening, closing) || !same_file(closing, *at_path) || !data) {
    fail(CHANGED);
  }
  file.fd.reset();
  return decode(base::as_chars(*data));
}

Json CommonComputePreferencesStore::status() {
  std::lock_guard guard(lock_);
  const auto [generation, record] = read();
  return status_document(generation, record);
}

namespace {

// The cross-process lock: an advisory lock on the lock file, held while the descriptor is open
// (closing it releases the lock).
base::UniqueFd enter_exclusive(const std::filesystem::path& preferences_path,
                               const std::filesystem::path& lock_path) {
  const std::filesystem::path directory = preferences_path.parent_path();
  // Only the last directory is made with the private mode; its missing parents are created by the
  // general call first.
  base::make_directories(directory.parent_path());
  base::make_directory_if_missing(directory, base::PRIVATE_DIRECTORY_MODE);
  try {
    return base::lock_private_file(lock_path, /*wait=*/true);
  } catch (const base::PrivateLockError& error) {
    fail(error.problem() == base::PrivateLockError::Problem::Unsafe ? LOCK_UNSAFE : LOCK_CHANGED);
  }
}

}  // namespace

Json CommonComputePreferencesStore::update(std::string_view action, std::string_view availability,
                                           const UpdateOptions& options) {
  const std::optional<std::int64_t> expected = options.expected_generation;
  // Checked before any lock or directory is touched. 0 is a valid expectation and means that no
  // file exists yet.
  if (expected && (*expected < 0 || *expected > MAX_GENERATION)) fail(INVALID);

  std::lock_guard guard(lock_);
  // Held until the function returns, so no other updater that takes this lock can slip in between
  // the read, the write and the read-back.
  const base::UniqueFd exclusive = enter_exclusive(path_, lock_path());
  const auto [generation, current] = read();
  const Preferences updated = current.transition(action, availability, options.settings);
  // Comes before the STALE check so that a retry can succeed: if a pause moved generation 4 to 5
  // and is sent again expecting 4, it gets the status at 5 and nothing is written.
  if (updated == current) return status();
  if (expected && *expected != generation) fail(STALE);
  // The next number would exceed the range that decode accepts, leaving a file that could not be
  // read again.
  if (generation == MAX_GENERATION) fail(GENERATION_EXHAUSTED);

  const Json written(JsonObject{{"format", Json(FORMAT)},
                                {"schema", Json(2)},
                                {"product", Json("ai")},
                                {"generation", Json(generation + 1)},
                                {"preferences", updated.document()}});
  // The file must hold exactly these canonical bytes, since decode compares its input with the
  // same serialisation.
  const std::string bytes = format::canonical_json(written);
  base::FilePublication publication(path_, {.suffix = "", .prefix = TEMPORARY_PREFIX});
  publication.write(base::as_bytes(bytes));
  publication.commit();
  Json saved = status();
  // The read-back passes through all the checks of read before the comparison. By now the file has
  // been replaced, so this error does not mean that the old record is still in place.
  if (saved != written) fail(WRITE_UNVERIFIED);
  return saved;
}

std::optional<Json> CommonComputePreferencesStore::contribution_authorization() {
  if (shutdown_requested_()) return std::nullopt;
  try {
    // The lock covers just the read, so the shutdown callback below runs without it and cannot
    // hold up other callers.
    const Preferences record = [&] {
      std::lock_guard guard(lock_);
      return read().second;
    }();
    // Built even for a paused or revoked record: such a record gives an object with
    // contribution_enabled false, whereas one without a valid policy gives nothing at all.
    Json availability = record.policy();
    // Asks about shutdown again, because a stop may have been requested while the file was being
    // read.
    const bool enabled =
        record.opted_in && !record.paused && !record.revoked && !shutdown_requested_();
    return Json(JsonObject{{"contribution_enabled", Json(enabled)},
                           {"availability", std::move(availability)}});
  } catch (const CommonComputePreferencesError&) {
  } catch (const std::system_error&) {
  } catch (const std::invalid_argument&) {
  }
  // Unreadable or unusable preferences never switch contribution on.
  return std::nullopt;
}

bool CommonComputePreferencesStore::contribution_enabled() {
  if (shutdown_requested_()) return false;
  try {
    const Preferences record = [&] {
      std::lock_guard guard(lock_);
      return read().second;
    }();
    // Narrower than the authorization: an opted-in "idle-only" record gives false here, although
    // contribution_authorization reports it as enabled and leaves the idle condition to the policy
    // it returns.
    return record.opted_in && !record.paused && !record.revoked &&
           record.availability == "always" && !shutdown_requested_();
  } catch (const CommonComputePreferencesError&) {
  } catch (const std::system_error&) {
  } catch (const std::invalid_argument&) {
  }
  return false;
}

}  // namespace vellox::common_compute_preferences
