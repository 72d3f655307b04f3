/*
 * Connects the web page with the native side. Creation injects a script holding runtime facts and
 * host functions, then loads the service's base URL. A host function posts a message with a type
 * and a UUID; receive checks it and acts, handing slow work to a background runner, and resolve
 * settles the page's promise by evaluating a script on the main queue. Background work holds a
 * weak reference and answers only if the controller still exists. The pending League join is
 * guarded by a mutex, and free functions check links, navigation targets and file names.
 */
#include "desktop/src/desktop_controller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "base/crypto.hpp"
#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "desktop/src/files.hpp"
#include "desktop/src/localization.hpp"

namespace vellox_desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace L = VelloxLocalization;

namespace {

// Gives null both for a missing key and for a value that is not a string, so callers need one
// check. The pointer refers into the object and is good only as long as the object is.
const std::string* text_member(const base::JsonObject& object, std::string_view key) {
  const base::Json* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

bool url_safe(std::string_view text, std::size_t low, std::size_t high) {
  if (text.size() < low || text.size() > high) return false;
  for (const char c : text) {
    // The cast matters: std::isalnum is undefined for negative values, which bytes from 0x80 up
    // can have as plain char.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// ^(?:D|W)-[0-9]{8}T[0-9]{6}Z$
bool is_period(std::string_view text) {
  // D-20300131T000000Z fits: two characters, eight digits, T at index 10, six digits and Z at
  // index 17 make 18. Only the shape is checked, so a month of 99 passes as well.
  if (text.size() != 18 || (text[0] != 'D' && text[0] != 'W') || text[1] != '-' ||
      text[10] != 'T' || text[17] != 'Z') {
    return false;
  }
  for (std::size_t i : {2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Decodes "%41b" to "Ab". An escape that is cut short or not hexadecimal is kept as it stands, and
// a plus sign is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string body_text(const base::http_client::Response& response) {
  return std::string(response.body.begin(), response.body.end());
}

// Malformed JSON and valid JSON of another kind both give nothing, so a caller handles every
// unusable body in one way.
std::optional<base::JsonObject> json_object(std::string_view text) {
  try {
    base::Json value = base::parse_json(text);
    if (value.is_object()) return value.as_object();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

base::Bytes bytes_of(const std::string& text) { return base::Bytes(text.begin(), text.end()); }

// The file name of a Content-Disposition header: filename*=UTF-8''... or filename="...".
std::optional<std::string> suggested_name(const base::http_client::Response& response) {
  const std::optional<std::string> header = response.header("Content-Disposition");
  if (!header) return std::nullopt;
  const std::string& h = *header;
  // The extended form is tried first and wins when both are present: filename*=UTF-8''a%20b.vellox
  // gives "a b.vellox". The character set before the two quotes is not looked at.
  if (const std::size_t star = h.find("filename*="); star != std::string::npos) {
    std::string value = h.substr(star + 10);
    value = value.substr(0, value.find(';'));
    if (const std::size_t quote = value.find("''"); quote != std::string::npos) {
      return percent_decode(value.substr(quote + 2));
    }
  }
  if (const std::size_t plain = h.find("filename="); plain != std::string::npos) {
    std::string value = h.substr(plain + 9);
    if (!value.empty() && value.front() == '"') {
      // Without a closing quote the rest of the header is taken. The result may still contain
      // slashes, which safe_filename deals with.
      const std::size_t end = value.find('"', 1);
      return value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return files::trim(value.substr(0, value.find(';')));
  }
  return std::nullopt;
}

}  // namespace

// ---- Links, navigation, installation state --------------------------------------------------

std::optional<LeagueJoin> parse_league_url(std::string_view url) {
  constexpr std::string_view PREFIX = "vellox://league/join";
  if (!url.starts_with(PREFIX)) return std::nullopt;
  std::string_view rest = url.substr(PREFIX.size());
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  if (rest.empty() || rest.front() != '?') return std::nullopt;
  rest.remove_prefix(1);
  std::map<std::string, std::string> parameters;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", are skipped; a piece without an equals sign refuses the
    // whole link.
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // A repeated name refuses the link instead of letting one value win. Names are compared after
    // decoding, so "period" and "%70eriod" count as the same. Unknown names are accepted and
    // ignored.
    if (!parameters
             .emplace(percent_decode(pair.substr(0, equals)),
                      percent_decode(pair.substr(equals + 1)))
             .second) {
      return std::nullopt;
    }
  }
  const auto id = parameters.find("challenge_id");
  const auto challenge = parameters.find("challenge");
  const auto period = parameters.find("period");
  if (id == parameters.end() || !files::is_uuid(id->second) || challenge == parameters.end() ||
      !url_safe(challenge->second, 32, 128) || period == parameters.end() ||
      !is_period(period->second)) {
    return std::nullopt;
  }
  // The id is stored in lower case. Submissions are compared with it character by character, so
  // the page has to send back what league_join_payload gave it.
  return LeagueJoin{files::lower(id->second), challenge->second, period->second};
}

NavigationDecision navigation_decision(std::string_view url, std::string_view base_url,
                                       bool link_activated) {
  const std::optional<base::http_client::Url> target = base::http_client::parse_url(url);
  const std::optional<base::http_client::Url> base = base::http_client::parse_url(base_url);
  if (target && base && target->scheme == "http" && target->host == "127.0.0.1" &&
      target->port == base->port) {
    return {.allow = true};
  }
  // Web and mail links leave for the system's handler only when the user activated them; a
  // redirect or a script leading to the same address is just blocked.
  const bool external = url.starts_with("https:") || url.starts_with("mailto:");
  return {.allow = false, .open_externally = link_activated && external};
}

std::string installation_state(const fs::path& bundle) {
  const std::string path = bundle.string();
  // macOS mounts disk images under /Volumes and may run a freshly downloaded application from a
  // translocated path, so either path means the bundle is not at its final place.
  if (path.find("/AppTranslocation/") != std::string::npos || path.starts_with("/Volumes/")) {
    return "disk-image";
  }
  return "installed";
}

// ---- File names -------------------------------------------------------------------------------

std::string safe_filename(const std::optional<std::string>& suggested,
                          const std::string& fallback) {
  // The limit counts code points, not bytes, so 240 accented letters still pass.
  if (!suggested || suggested->empty() || base::utf8_code_points(*suggested) > 240) return fallback;
  std::string name = *suggested;
  while (!name.empty() && name.back() == '/') name.pop_back();
  // Keeps only the last path component, so a suggested name cannot point outside the chosen
  // folder: "../../a.vellox" becomes "a.vellox". Trailing slashes were removed first, which makes
  // "a/b/" give "b" and a name made only of slashes fall back.
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return fallback;
  return name;
}

// Finds a name by looking, without reserving it. The file may appear between this call and its
// use, so the caller has to write in a way that does not replace an existing one.
fs::path available_destination(const fs::path& folder, const std::string& filename) {
  const auto free = [](const fs::path& path) {
    struct stat status {};
    // lstat does not follow links, so a symbolic link with a missing target still counts as taken.
    return ::lstat(path.c_str(), &status) != 0;
  };
  if (free(folder / filename)) return folder / filename;
  const std::size_t dot = filename.rfind('.');
  // A dot at the very start does not begin an extension: ".profile" is tried next as ".profile 2",
  // whereas "report.vellox" becomes "report 2.vellox".
  const bool extension = dot != std::string::npos && dot > 0;
  const std::string stem = extension ? filename.substr(0, dot) : filename;
  for (int n = 2; n <= 10000; ++n) {
    const std::string name = stem + " " + std::to_string(n) +
                             (extension ? "." + filename.substr(dot + 1) : std::string());
    if (free(folder / name)) return folder / name;
  }
  // Reached when the plain name and the numbers 2 to 10000 are all taken; a random UUID then
  // stands in for the search.
  std::string uuid = base::crypto::random_uuid();
  for (char& c : uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return folder / ("Vellox-" + uuid + ".vellox");
}

// ---- Construction -----------------------------------------------------------------------------

namespace {

// Pastes the runtime JSON into the script as an object literal, so the argument must be complete
// JSON. In the page, each request stores its promise under a new UUID and posts a message.
// __velloxNativeResolve removes the entry before settling it, which makes a second answer with the
// same id a no-op. The window properties are neither writable nor configurable, so page code
// cannot replace them.
std::string bridge_script(const std::string& runtime_json) {
  return R"JS((function () {
  "use strict";
  const pending = new Map();
  function request(type, args) {
    args = args || {};
    const id = crypto.randomUUID();
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      window.webkit.messageHandlers.vellox.postMessage(Object.assign({ type: type, id: id }, args));
    });
  }
  const fixed = function (name, value) {
    Object.defineProperty(window, name, { value: value, configurable: false, writable: false });
  };
  fixed("__VELLOX_RUNTIME__", Object.freeze()JS" +
         runtime_json + R"JS());
  fixed("velloxHost", Object.freeze({
    setAppLocale: function (locale) { return request("set-app-locale", { locale: locale }); },
    selectFolder: function () { return request("select-folder"); },
    checkForUpdates: function () { return request("check-for-updates"); },
    installUpdate: function () { return request("install-update"); },
    telemetryPreference: function () { return request("telemetry-preference"); },
    setTelemetryEnabled: function (enabled) {
      return request("set-telemetry-preference", { enabled: enabled });
    },
    deleteTelemetryHistory: function () { return request("delete-telemetry-history"); },
    recordFeature: function (feature, outcome, durationSeconds, diagnostic) {
      const args = { feature: feature, outcome: outcome,
                     durationSeconds: durationSeconds === undefined ? 0 : durationSeconds };
      if (diagnostic) args.diagnostic = diagnostic;
      return request("record-feature", args);
    },
    downloadJob: function (jobId) { return request("download-job", { jobId: jobId }); },
    pendingLeagueJoin: function () { return request("pending-league-join"); },
    submitLeague: function (join, selectionTokens) {
      return request("submit-league", { join: join, selectionTokens: selectionTokens });
    },
    leagueHeartbeat: function () { return request("league-heartbeat"); },
    restartApplication: function () { return request("restart-application"); }
  }));
  fixed("__velloxNativeResolve", function (id, success, payload) {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (success === true) entry.resolve(payload); else entry.reject(new Error(String(payload)));
  });
})();
)JS";
}

}  // namespace

// The set-up that follows construction lives here because weak_from_this yields nothing until a
// shared_ptr owns the object, as is the case inside the constructor.
std::shared_ptr<DesktopController> DesktopController::create(Parts parts) {
  std::shared_ptr<DesktopController> controller(new DesktopController(std::move(parts)));
  // The script goes in before the load, since the first page already needs its facts and
  // functions.
  controller->parts_.web_view->set_user_script(controller->user_script());
  controller->parts_.web_view->load(controller->parts_.base_url);
  controller->schedule_league_heartbeat(controller->parts_.league_first);
  return controller;
}

DesktopController::DesktopController(Parts parts) : parts_(std::move(parts)) {
  pending_league_join_ = parts_.league_join;
  // A snapshot taken at construction. When the service moves, only the address and token are
  // renewed; appLocale is added by user_script from what is saved at that moment.
  runtime_ = {{"apiBaseUrl", base::Json(parts_.base_url)},
              {"sessionToken", base::Json(parts_.service->token())},
              {"host", base::Json("vellox-macos")},
              {"version", base::Json(VelloxTelemetry::current_version(parts_.settings.bundle))},
              {"build", base::Json(VelloxTelemetry::current_build(parts_.settings.bundle))},
              {"installation", base::Json(installation_state(parts_.settings.bundle.path))},
              {"telemetryEnabled", base::Json(parts_.telemetry->is_enabled())},
              {"signed", base::Json(true)}};
  ServiceController::state_directory();  // fails the construction when it cannot be had
}

DesktopController::~DesktopController() { league_timer_->shut_down(); }

std::string DesktopController::user_script() const {
  base::JsonObject facts = runtime_;
  // Dropped and read again each time, so that the script follows the saved language; with none
  // saved the key is absent.
  facts.erase("appLocale");
  if (const std::optional<std::string> locale = L::saved(ServiceController::state_directory())) {
    facts.insert_or_assign("appLocale", base::Json(*locale));
  }
  const std::string json = base::write_json(base::Json(std::move(facts)));
  // A path or version with broken UTF-8 would spoil the whole script. Thrown during creation, this
  // error reaches start_service, which shows it as a start failure.
  if (!base::is_valid_utf8(json)) throw HostError(HostError::Kind::serviceLaunch);
  return bridge_script(json);
}

// Replaces the script before loading, so the new page starts with the new address and token. It
// also starts with an empty table of promises, and late answers to requests of the old page find
// no entry there and are ignored.
void DesktopController::service_moved(const std::string& base_url) {
  parts_.base_url = base_url;
  runtime_.insert_or_assign("apiBaseUrl", base::Json(base_url));
  runtime_.insert_or_assign("sessionToken", base::Json(parts_.service->token()));
  parts_.web_view->set_user_script(user_script());
  parts_.web_view->load(base_url);
}

// ---- The bridge -------------------------------------------------------------------------------

void DesktopController::resolve(const std::string& identifier, bool success,
                                const base::Json& payload) {
  // Work started without the page uses ids with this prefix, which cannot clash with the UUIDs
  // that receive demands. There is no promise to settle, so whatever the outcome, just the
  // remembered period is cleared.
  if (identifier.starts_with("automatic-league-")) {
    std::lock_guard lock(league_);
    automatic_league_period_.reset();
    return;
  }
  // The id and the payload are written as JSON, which quotes and escapes them, so their content
  // cannot end the call early or add script of its own.
  const std::string script = "window.__velloxNativeResolve(" +
                             base::write_json(base::Json(identifier)) + ", " +
                             (success ? "true" : "false") + ", " + base::write_json(payload) + ");";
  if (!base::is_valid_utf8(script)) return;
  // Background work also ends up here, so the evaluation is posted to the main queue instead of
  // being done on the calling thread.
  parts_.main->post([weak = weak_from_this(), script] {
    if (const auto self = weak.lock()) self->parts_.web_view->evaluate(script);
  });
}

std::string DesktopController::localized_failure(const std::string& digits,
                                                 const std::string& english) const {
  return L::text(L::APP, digits, english);
}

void DesktopController::receive(const base::Json& message) {
  if (!message.is_object()) return;
  const base::JsonObject& body = message.as_object();
  const std::string* type = text_member(body, "type");
  const std::string* id_text = text_member(body, "id");
  // Without a type and a valid id there is no promise to reject, so the message is dropped in
  // silence. A valid message with an unknown type also gets no answer, because no branch below
  // matches it.
  if (type == nullptr || id_text == nullptr || !files::is_uuid(*id_text)) return;
  const std::string id = *id_text;
  const auto fail = [&](const std::string& text) { resolve(id, false, base::Json(text)); };

  if (*type == "set-app-locale") {
    const std::string* locale = text_member(body, "locale");
    if (locale == nullptr) return fail("APP_LOCALE_REJECTED");
    try {
      const std::string stored = L::save(*locale, ServiceController::state_directory());
      // The page already loaded learns the stored locale from the answer; the renewed script
      // serves the next load.
      parts_.web_view->set_user_script(user_script());
      resolve(id, true, base::Json(base::JsonObject{{"locale", base::Json(stored)}}));
    } catch (const std::exception&) {
      fail("APP_LOCALE_SAVE_FAILED");
    }
  } else if (*type == "select-folder") {
    select_folder(id);
  } else if (*type == "check-for-updates") {
    check_for_updates(id);
  } else if (*type == "install-update") {
    install_update(id);
  } else if (*type == "telemetry-preference") {
    resolve(id, true, parts_.telemetry->preference_payload(false));
  } else if (*type == "set-telemetry-preference") {
    const base::Json* enabled = body.find("enabled");
    if (enabled == nullptr || !enabled->is_bool()) {
      return fail(localized_failure("ef1fa6cd75f1be98", "The telemetry preference was rejected."));
    }
    try {
      resolve(id, true, parts_.telemetry->set_enabled(enabled->as_bool()));
    } catch (const std::exception&) {
      fail(localized_failure("b525ca64de9863e7", "The telemetry preference could not be saved."));
    }
  } else if (*type == "delete-telemetry-history") {
    // The result comes through a callback, by which time the controller may be gone; hence the
    // weak reference and the copied id.
    parts_.telemetry->delete_history([weak = weak_from_this(), id](bool done) {
      const auto self = weak.lock();
      if (!self) return;
      if (done) {
        self->resolve(id, true, self->parts_.telemetry->preference_payload(true));
      } else {
        self->resolve(id, false,
                      base::Json(self->localized_failure(
                          "20fb79b72f782eff", "Analytics history could not be deleted.")));
      }
    });
  } else if (*type == "record-feature") {
    const std::string* feature = text_member(body, "feature");
    const std::string* outcome = text_member(body, "outcome");
    const base::Json* duration = body.find("durationSeconds");
    const base::Json* diagnostic = body.find("diagnostic");
    // The duration must be an integer that fits 64 bits, so a larger one is refused and not cut. A
    // diagnostic may be absent, but one that is present must be an object: an explicit null is
    // refused, and the page's script leaves the key out instead.
    if (feature == nullptr || outcome == nullptr || duration == nullptr ||
        !duration->is_integer() || !duration->to_int64() ||
        (diagnostic != nullptr && !diagnostic->is_object())) {
      return fail(
          localized_failure("7fbc5f0a65b28065", "The anonymous product event was rejected."));
    }
    std::optional<base::JsonObject> details;
    if (diagnostic != nullptr) details = diagnostic->as_object();
    if (parts_.telemetry->record_feature(*feature, *outcome, *duration->to_int64(), details)) {
      resolve(id, true, base::Json());
    } else {
      fail(L::text(L::TELEMETRY, "9ab3530c4a53f502", "The anonymous product event was rejected."));
    }
  } else if (*type == "download-job") {
    const std::string* job = text_member(body, "jobId");
    // Exactly 32 lower-case hex digits are needed, since download_job puts the id unescaped into
    // the request path and its first eight digits into a file name.
    if (job == nullptr || !base::is_lower_hex(*job, 32)) {
      return fail(localized_failure("ada03b1425b6e799", "The download request was rejected."));
    }
    download_job(id, *job);
  } else if (*type == "pending-league-join") {
    resolve(id, true, league_join_payload());
  } else if (*type == "submit-league") {
    const base::Json* join = body.find("join");
    const base::Json* tokens = body.find("selectionTokens");
    std::optional<LeagueJoin> pending;
    {
      // Copied under the lock, so the checks below and the submission work with one join even if
      // another link is opened meanwhile.
      std::lock_guard lock(league_);
      pending = pending_league_join_;
    }
    // Up to 32 tokens are accepted, and an empty list passes too.
    bool accepted = pending && join != nullptr && join->is_object() && tokens != nullptr &&
                    tokens->is_array() && tokens->as_array().size() <= 32;
    if (accepted) {
      const base::JsonObject& j = join->as_object();
      const std::string* a = text_member(j, "challenge_id");
      const std::string* b = text_member(j, "challenge");
      const std::string* c = text_member(j, "period_id");
      // All three values must equal the join from the opened link, so the page cannot submit for a
      // challenge that came from elsewhere or has since been replaced.
      accepted = a != nullptr && b != nullptr && c != nullptr && *a == pending->challenge_id &&
                 *b == pending->challenge && *c == pending->period_id;
    }
    std::vector<std::string> list;
    if (accepted) {
      for (const base::Json& token : tokens->as_array()) {
        // A single bad token refuses the whole submission; the tokens gathered before it are not
        // used.
        if (!token.is_string() || !base::is_lower_hex(token.as_string_view(), 64)) {
          accepted = false;
          break;
        }
        list.push_back(token.as_string());
      }
    }
    if (!accepted) {
      return fail(localized_failure("c3413ea18133c23f", "The League pass was rejected."));
    }
    measure_league(id, *pending, std::move(list), 1);
  } else if (*type == "league-heartbeat") {
    league_heartbeat(id);
  } else if (*type == "restart-application") {
    restart_application(id);
  }
}

// ---- Folder selection, downloads, relaunch --------------------------------------------------

base::http_client::Request DesktopController::native_request(std::string_view path,
                                                             std::string method) const {
  // Longer bodies are cut at 65537 bytes, one more than 64 KiB, so a body of exactly 64 KiB still
  // differs in length from a longer one.
  return {.method = std::move(method),
          .url = parts_.base_url + "/" + std::string(path),
          .headers = {{"Accept", "application/json"},
                      {"X-Vellox-Native", std::string(NATIVE_BRIDGE_VALUE)},
                      {"X-Vellox-Session", parts_.service->token()}},
          .connect_timeout = 10s,
          .timeout = 10s,
          .max_body_bytes = 65537,
          .truncate_body = true};
}

void DesktopController::select_folder(const std::string& id) {
  const std::optional<fs::path> folder = parts_.shell->choose_folder();
  // A cancelled choice is a success with a null payload, so the page can tell it from a failure.
  if (!folder) return resolve(id, true, base::Json());
  register_folder(*folder, id);
}

void DesktopController::register_folder(const fs::path& folder, const std::string& id) {
  // Built completely before the work is handed over, so the background task needs neither the base
  // URL nor the token, both of which service_moved may change.
  base::http_client::Request request{
      .method = "POST",
      .url = parts_.base_url + "/api/v1/native/folder-selections",
      .headers = {{"Content-Type", "application/json"},
                  {"X-Vellox-Native", std::string(NATIVE_BRIDGE_VALUE)},
                  {"X-Vellox-Session", parts_.service->token()}},
      .body = bytes_of(
          base::write_json(base::Json(base::JsonObject{{"path", base::Json(folder.string())}}))),
      .connect_timeout = 10s,
      .timeout = 10s,
      .max_body_bytes = 65536,
      .truncate_body = true};
  work_.run([weak = weak_from_this(), request = std::move(request), id] {
    std::optional<base::JsonObject> record;
    // A failed connection, a status other than 200 and an unreadable body all leave the record
    // empty, and a missing field counts the same: the page gets one message for all of them.
    try {
      const base::http_client::Response response = base::http_client::perform(request);
      if (response.status == 200) record = json_object(body_text(response));
    } catch (const std::exception&) {
    }
    // Locked only after the request, so a slow answer does not keep the controller alive.
    const auto self = weak.lock();
    if (!self) return;
    const std::string* token = record ? text_member(*record, "selection_token") : nullptr;
    const std::string* name = record ? text_member(*record, "name") : nullptr;
    const std::string* expires = record ? text_member(*record, "expires_at") : nullptr;
    if (token == nullptr || name == nullptr || expires == nullptr) {
      return self->resolve(
          id, false,
          base::Json(self->localized_failure("cc0b069a81678811",
                                             "The selected folder could not be authorized.")));
    }
    // Copies the three expected fields into a new object; anything else the service returned does
    // not reach the page.
    self->resolve(id, true,
                  base::Json(base::JsonObject{{"selection_token", base::Json(*token)},
                                              {"name", base::Json(*name)},
                                              {"expires_at", base::Json(*expires)}}));
  });
}

void DesktopController::download_job(const std::string& id, const std::string& job) {
  work_.run(
      [weak = weak_from_this(), id, job, url = parts_.base_url, token = parts_.service->token()] {
        const auto unavailable = [&](const std::shared_ptr<DesktopController>& self) {
          self->resolve(id, false,
                        base::Json(self->localized_failure(
                            "da97ff943303ad36", "The local export could not be downloaded.")));
        };
        // The random part keeps parallel downloads apart, and O_EXCL below makes the open fail if
        // the name exists after all.
        const fs::path temporary =
            fs::temp_directory_path() / ("vellox-download-" + base::random_hex(16));
        std::optional<base::http_client::Response> response;
        {
          // The inner scope closes the file before it is copied or removed.
          base::UniqueFd out;
          try {
            out = base::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
            // The body goes to disk as it arrives, so a large export is not collected in memory.
            // The text of an error reply may land in the file too; the status check below discards
            // it.
            response = base::http_client::perform(
                {.method = "GET",
                 .url = url + "/api/v1/jobs/" + job + "/download",
                 .headers = {{"X-Vellox-Session", token}},
                 .timeout = 3600s,
                 .on_body = [&](base::ByteView chunk) { base::write_all(out.get(), chunk); }});
          } catch (const std::exception&) {
            response.reset();
          }
        }
        const auto self = weak.lock();
        // The temporary file has to go even when nobody is left to answer.
        if (!self) {
          base::remove_file(temporary);
          return;
        }
        if (!response || response->status != 200) {
          base::remove_file(temporary);
          return unavailable(self);
        }
        try {
          const fs::path folder = self->parts_.shell->downloads_folder();
          // The name suggested by the service is reduced to a plain file name. Without a usable
          // one, a job starting with 0123abcd is saved as "Vellox-0123abcd.vellox".
          const std::string name =
              safe_filename(suggested_name(*response), "Vellox-" + job.substr(0, 8) + ".vellox");
          const fs::path destination = available_destination(folder, name);
          // A copy also works when the temporary directory and the downloads folder are on
          // different file systems, where a rename would fail.
          base::copy_tree(temporary, destination);  // nothing may have appeared there since
          base::remove_file(temporary);
          if (::chmod(destination.c_str(), 0600) != 0) throw std::runtime_error("chmod");
          // This code runs on a background thread, so the shell is asked to show the file from the
          // main queue.
          self->parts_.main->post([weak, destination] {
            if (const auto again = weak.lock()) again->parts_.shell->reveal(destination);
          });
          self->resolve(
              id, true,
              base::Json(base::JsonObject{{"filename", base::Json(destination.filename().string())},
                                          {"path", base::Json(destination.string())}}));
        } catch (const std::exception&) {
          base::remove_file(temporary);
          self->resolve(id, false,
                        base::Json(self->localized_failure(
                            "223edca0f1693674", "The export could not be saved in Downloads.")));
        }
      });
}

void DesktopController::restart_application(const std::string& id) {
  // The new copy is started first: if that fails, this one keeps running and the page is told.
  if (!parts_.shell->relaunch()) {
    return resolve(id, false,
                   base::Json(localized_failure("b4e5943e640e60d7",
                                                "Vellox AI could not restart automatically.")));
  }
  resolve(id, true, base::Json());
  // The answer above is itself posted to the main queue; the delay gives it time to reach the page
  // before the application quits.
  parts_.main->post_after(250ms, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->parts_.shell->terminate();
  });
}

void DesktopController::receive_league_join(const LeagueJoin& join) {
  {
    std::lock_guard lock(league_);
    // Stored before the League page is loaded, so that the page finds it when it asks for the
    // pending join. A newer link replaces an older one.
    pending_league_join_ = join;
  }
  parts_.main->post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->parts_.shell->show_window();
    self->parts_.web_view->load(self->parts_.base_url + "/league");
  });
}

base::Json DesktopController::league_join_payload() const {
  std::lock_guard lock(league_);
  // Null when no link was opened. Reading does not use the join up, so the page may ask again
  // after a reload and submissions are still compared with the same values.
  if (!pending_league_join_) return base::Json();
  return base::Json(
      base::JsonObject{{"challenge_id", base::Json(pending_league_join_->challenge_id)},
                       {"challenge", base::Json(pending_league_join_->challenge)},
                       {"period_id", base::Json(pending_league_join_->period_id)}});
}

}  // namespace vellox_desktop
