// The League actions of the desktop controller: measuring the library through the local service,
// the signed submission to the product service, the enrollment record and the uptime heartbeat.
#include "base/hex.hpp"
#include "desktop/src/desktop_controller.hpp"
#include "desktop/src/files.hpp"
#include "desktop/src/localization.hpp"

namespace vellox_desktop {

using namespace std::chrono_literals;
namespace L = VelloxLocalization;

namespace {

// Largest answer the League code accepts, 64 KiB. Several requests below allow one byte more and
// turn truncation on, so an oversized answer shows up as 65537 bytes or as truncated and can be
// told from one that just fits.
inline constexpr std::size_t MAX_ANSWER_BYTES = 65536;

// Parses an answer into a JSON object. Truncated, oversized and malformed answers, and JSON of
// another type such as an array, all give nullopt, so callers have one failure case to handle.
// Parse errors do not escape.
std::optional<base::JsonObject> object_of(const base::http_client::Response& response) {
  if (response.truncated || response.body.size() > MAX_ANSWER_BYTES) return std::nullopt;
  try {
    base::Json value = base::parse_json(std::string_view(
        reinterpret_cast<const char*>(response.body.data()), response.body.size()));
    if (value.is_object()) return value.as_object();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Fills the status placeholder only when a status of 0 or more is given; the default of -1 leaves
// the replacements empty. Zero counts as a real value here, because submit_league passes 0 when no
// response arrived.
std::string text_of(std::string_view digits, std::string_view english, long status = -1) {
  L::Replacements replacements;
  if (status >= 0) replacements["{{statusCode_0}}"] = std::to_string(status);
  return L::text(L::APP, digits, english, replacements);
}

base::Bytes bytes_of(const std::string& text) { return base::Bytes(text.begin(), text.end()); }

// Accepts an 18-character period such as D-20261217T000000Z: D or W, a dash, eight date digits at
// 2 to 9, T at 10, six time digits at 11 to 16 and a closing Z. Only the shape is tested, so a
// month of 99 would pass. A null pointer, meaning an absent member, is refused.
bool is_period(const base::Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string_view t = value->as_string_view();
  if (t.size() != 18 || (t[0] != 'D' && t[0] != 'W') || t[1] != '-' || t[10] != 'T' ||
      t[17] != 'Z') {
    return false;
  }
  for (std::size_t i : {2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// Accepts 32 to 128 letters, digits, underscores or dashes. A null pointer or a value that is not
// a string is refused.
bool is_challenge(const base::Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string_view t = value->as_string_view();
  if (t.size() < 32 || t.size() > 128) return false;
  for (const char c : t) {
    // The cast matters: std::isalnum has undefined behaviour for a negative char, which a
    // non-ASCII byte can be where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

// Returns the product headers only for an https URL on the expected host, compared without regard
// to case, with no port or port 443 and no user information. Otherwise the list is empty instead
// of an error, and the callers go on to append their other headers to it.
std::vector<std::pair<std::string, std::string>> product_service_headers(std::string_view url,
                                                                         std::string_view host) {
  const std::optional<base::http_client::Url> parsed = base::http_client::parse_url(url);
  if (!parsed || parsed->scheme != "https" || files::lower(parsed->host) != files::lower(host) ||
      (parsed->port && *parsed->port != 443) || !parsed->user.empty() || parsed->password ||
      url.substr(0, url.find('/', 8)).find('@') != std::string_view::npos) {
    return {};
  }
  return {{"X-Vellox-Product-Namespace", "ai"},
          {"X-Vellox-Product-Audience", "vellox-ai"},
          {"X-Vellox-Component-Version", "1.0.0"}};
}

// Builds the metrics for the submission from the local service's summary by copying named members,
// so anything else in the summary stays out of the entry. One absent or wrongly typed member
// rejects the whole summary. Numbers are checked for type, not for range or sign.
std::optional<base::JsonObject> DesktopController::league_metrics(const base::JsonObject& s,
                                                                  const std::string& app_version) {
  base::JsonObject metrics;
  for (const char* key : {"unique_model_bytes", "reclaimable_logical_bytes", "reclaimed_bytes",
                          "family_count", "artifact_count"}) {
    const base::Json* value = s.find(key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    metrics.insert_or_assign(key, *value);
  }
  const base::Json* formats = s.find("format_bytes");
  // Exactly five members, together with the loop below finding all five names, means that no extra
  // format can be present. This matters because the object is later copied whole.
  if (formats == nullptr || !formats->is_object() || formats->as_object().size() != 5) {
    return std::nullopt;
  }
  for (const char* key : {"gguf", "safetensors", "mlx", "adapters", "other"}) {
    const base::Json* value = formats->as_object().find(key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
  }
  const base::Json* root = s.find("inventory_root");
  if (root == nullptr || !root->is_string() || !base::is_lower_hex(root->as_string_view(), 64)) {
    return std::nullopt;
  }
  metrics.insert_or_assign("format_bytes", *formats);
  metrics.insert_or_assign("inventory_root", *root);
  metrics.insert_or_assign("app_version", base::Json(app_version));
  return metrics;
}

// Finds the error code in a failed answer. The members are tried in the order detail, error, code,
// and the first string of at most 96 bytes wins: {"detail":{},"code":"league_unavailable"} gives
// league_unavailable, since detail is not a string. No body, an oversized body or invalid JSON
// gives nullopt.
std::optional<std::string> DesktopController::league_failure_code(
    const std::optional<std::string>& body) {
  if (!body || body->size() > MAX_ANSWER_BYTES) return std::nullopt;
  try {
    const base::Json value = base::parse_json(*body);
    if (!value.is_object()) return std::nullopt;
    for (const char* key : {"detail", "error", "code"}) {
      const base::Json* member = value.find(key);
      if (member != nullptr && member->is_string() && member->as_string().size() <= 96) {
        return member->as_string();
      }
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Takes the request by value, so what prepare changes stays in this copy and the caller's request
// is untouched. Errors from the HTTP client pass through; both callers catch them and treat them
// as no response.
base::http_client::Response DesktopController::product_service(
    base::http_client::Request request) const {
  base::TlsClientContext tls;
  parts_.settings.product_service.prepare(request, tls);
  return base::http_client::perform(request);
}

// Has the local service measure the library, then submits the result in the same background task.
// Callers start with attempt 1. The automatic entry passes no tokens, which sends an empty
// selection_tokens list. The outcome is reported through resolve under the given id, unless the
// controller is gone by then.
void DesktopController::measure_league(const std::string& id, const LeagueJoin& join,
                                       std::vector<std::string> tokens, int attempt) {
  work_.run([weak = weak_from_this(), id, join, tokens, attempt] {
    std::shared_ptr<DesktopController> self = weak.lock();
    if (!self) return;
    base::JsonArray list;
    for (const std::string& token : tokens) list.push_back(base::Json(token));
    base::http_client::Request request{
        .method = "POST",
        .url = self->parts_.base_url + "/api/v1/league/metrics",
        .headers = {{"Content-Type", "application/json"},
                    {"X-Vellox-Session", self->parts_.service->token()}},
        .body = bytes_of(base::write_json(
            base::Json(base::JsonObject{{"challenge_id", base::Json(join.challenge_id)},
                                        {"selection_tokens", base::Json(std::move(list))}}))),
        .timeout = 21600s,
        .max_body_bytes = MAX_ANSWER_BYTES + 1,
        .truncate_body = true};
    // The call below may take up to 21600 s, six hours. Dropping the strong reference first keeps
    // the measurement from holding the controller alive all that time, so the request must already
    // contain everything it needs from self.
    self.reset();
    std::optional<base::http_client::Response> response;
    try {
      response = base::http_client::perform(request);
    } catch (const std::exception&) {
    }
    // The controller may have been destroyed during the call. In that case the result is dropped
    // and nothing is resolved.
    self = weak.lock();
    if (!self) return;
    if (response && response->status == 200) {
      const std::optional<base::JsonObject> summary = object_of(*response);
      const std::optional<base::JsonObject> metrics =
          summary ? league_metrics(*summary,
                                   VelloxTelemetry::current_version(self->parts_.settings.bundle))
                  : std::nullopt;
      // A 200 answer with an unusable summary ends here without a retry; the retry below is for a
      // service that did not answer or failed.
      if (!metrics) {
        return self->resolve(
            id, false,
            base::Json(text_of("7f58bd507eb034c7",
                               "Vellox AI measured the library but received an invalid local "
                               "result. Nothing was submitted and your pass is still valid.")));
      }
      // submit_league uses this directly and runs before the task returns, so self has to stay
      // locked until it is done.
      return self->submit_league(id, join, *metrics);
    }
    // Only no response or a 5xx status is retried. Attempt 1 waits 750 ms and attempt 2 waits 1500
    // ms, each blocking this task; attempt 3 falls through to the messages, which is where their
    // "three attempts" comes from. A 4xx status is reported at once.
    if (attempt <= 2 && (!response || response->status >= 500)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(750 * attempt));
      if (const auto again = weak.lock()) again->measure_league(id, join, tokens, attempt + 1);
      return;
    }
    // Without a response there is no code, and comparing an empty optional with a string is false,
    // so that case passes the code tests and reaches the !response branch. The last branch can
    // therefore read response->status.
    const std::optional<std::string> code = league_failure_code(
        response
            ? std::optional<std::string>(std::string(response->body.begin(), response->body.end()))
            : std::nullopt);
    std::string text;
    if (code == "league_measurement_limit") {
      text = text_of("6979535270e1d81c",
                     "This library exceeds the current safe measurement limit. Nothing was "
                     "submitted and your pass is still valid.");
    } else if (code == "league_measurement_temporarily_unavailable" ||
               (response && response->status == 503)) {
      text = text_of("d9786b08d9d818e8",
                     "Vellox AI could not obtain a stable local snapshot after three attempts. "
                     "Nothing was submitted and your pass is still valid. Try again.");
    } else if (!response) {
      text = text_of("c301eac2f2d5626b",
                     "The local measurement service did not answer after three attempts. Nothing "
                     "was submitted and your pass is still valid. Try again.");
    } else {
      text = text_of("7de421f14f8b3277",
                     "Your local model library could not be measured (local status "
                     "{{statusCode_0}}). Nothing was submitted and your pass is still valid.",
                     response->status);
    }
    self->resolve(id, false, base::Json(text));
  });
}

// Sends the measured entry with the pass and the installation's identity, and blocks the calling
// thread until the outcome is resolved. The order matters: device key, body, proof headers over
// that body, the request, and then the local enrollment record.
void DesktopController::submit_league(const std::string& id, const LeagueJoin& join,
                                      base::JsonObject metrics) {
  DeviceKeyRegistration key;
  try {
    // HostError derives from std::runtime_error, so it has to be caught before std::exception;
    // otherwise the person would get what() instead of the localized description.
    key = parts_.service->device_key_registration();
  } catch (const HostError& error) {
    return resolve(id, false, base::Json(error.description()));
  } catch (const std::exception& error) {
    return resolve(id, false, base::Json(std::string(error.what())));
  }
  const std::string body = base::write_json(base::Json(base::JsonObject{
      {"version", base::Json(1)},
      {"challenge", base::Json(base::JsonObject{{"challenge_id", base::Json(join.challenge_id)},
                                                {"challenge", base::Json(join.challenge)},
                                                {"period_id", base::Json(join.period_id)}})},
      {"installation_id", base::Json(parts_.service->installation_id())},
      {"device_key", base::Json(base::JsonObject{{"public_key", base::Json(key.public_key)},
                                                 {"fingerprint", base::Json(key.fingerprint)},
                                                 {"assurance", base::Json(key.assurance)}})},
      {"metrics", base::Json(std::move(metrics))}}));
  // This path appears again in the proof headers below, and the two must stay the same, because
  // the proof is made for a path and a body.
  const std::string url = parts_.settings.product_service.url("/v1/league/submissions");
  base::http_client::Request request{
      .method = "POST",
      .url = url,
      .headers = product_service_headers(url, parts_.settings.product_service.host),
      .body = bytes_of(body),
      .timeout = 20s,
      .max_body_bytes = MAX_ANSWER_BYTES + 1,
      .truncate_body = true};
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  try {
    // The proof is computed from request.body as it stands here, so the body must be complete
    // before this call and must not change afterwards.
    for (auto& header :
         parts_.service->installation_proof_headers("/v1/league/submissions", request.body)) {
      request.headers.push_back(std::move(header));
    }
  } catch (const HostError& error) {
    return resolve(id, false, base::Json(error.description()));
  } catch (const std::exception& error) {
    return resolve(id, false, base::Json(std::string(error.what())));
  }
  std::optional<base::http_client::Response> response;
  try {
    // The submission is sent once, unlike the measurement and the enrollment record, which are
    // tried up to three times.
    response = product_service(request);
  } catch (const std::exception&) {
  }
  std::optional<base::JsonObject> answer;
  if (response && response->status == 200) answer = object_of(*response);
  if (answer) {
    // Acceptance by the League is not yet success for the page: the period must also be recorded
    // with the local service, or no heartbeat would follow for a first enrollment. The callback
    // runs on this same thread. If recording fails, the page gets an error and the pending pass is
    // kept.
    return mark_league_enrollment(
        join.period_id, 1, [weak = weak_from_this(), id, join, answer = *answer](bool marked) {
          const auto self = weak.lock();
          if (!self) return;
          if (!marked) {
            return self->resolve(
                id, false,
                base::Json(text_of("1a4a187bae1beb80",
                                   "Your League entry was accepted, but this app could not start "
                                   "its uptime record after three attempts.")));
          }
          {
            std::lock_guard lock(self->league_);
            // Clears the pass only if it is still the one just submitted. Another one may have
            // replaced it during the measurement, which can take hours, and that newer pass must
            // survive. The lock ends with this block, before resolve is called.
            if (self->pending_league_join_ == join) self->pending_league_join_.reset();
          }
          self->resolve(id, true, base::Json(answer));
        });
  }
  // Known codes are tested before the status, so a 503 carrying league_submission_rejected gets
  // the message for that code, and a plain 503 the general one further down.
  const std::optional<std::string> code = league_failure_code(
      response
          ? std::optional<std::string>(std::string(response->body.begin(), response->body.end()))
          : std::nullopt);
  std::string text;
  if (code == "league_challenge_rejected") {
    text = text_of("49c4b0096c5924c9",
                   "This one-time League pass is no longer valid. Return to the League and request "
                   "a fresh pass.");
  } else if (code == "league_unavailable") {
    text = text_of("02edaddde602a197",
                   "The League is temporarily unavailable. Your local measurement was not "
                   "published; try again shortly.");
  } else if (code == "invalid_device_key" || code == "invalid_installation_proof") {
    text = text_of("8d321d2095b2584f",
                   "This installation could not prove its identity to the League. Nothing was "
                   "published.");
  } else if (code == "invalid_league_submission") {
    text = text_of("f51b2f425e726699",
                   "The League rejected the measured entry format. Nothing was published.");
  } else if (code == "league_submission_rejected") {
    text = text_of("6e302c5cf17a3fb2",
                   "The League received the entry but could not publish it. Your pass was not "
                   "recorded; try again.");
  } else if (response && response->status == 503) {
    text = text_of("14c0834eca39deb6",
                   "The League is temporarily unavailable. Your local measurement was not "
                   "published; try again shortly.");
  } else {
    // With no response at all the text shows service status 0.
    text = text_of("445a7280a557cf5e",
                   "Your League entry could not be verified (service status {{statusCode_0}}). "
                   "Nothing was published.",
                   response ? response->status : 0);
  }
  resolve(id, false, base::Json(text));
}

// Records the period with the local service, trying up to three times with waits of 500 ms and
// 1000 ms between tries. It blocks its thread: three calls that each use their full 40 s take
// about 121.5 s. Any status other than 200 counts as a failed try.
void DesktopController::mark_league_enrollment(const std::string& period, int attempt,
                                               std::function<void(bool)> done) {
  base::http_client::Request request = native_request("api/v1/native/league-enrollment", "POST");
  request.timeout = 40s;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body =
      bytes_of(base::write_json(base::Json(base::JsonObject{{"period_id", base::Json(period)}})));
  bool marked = false;
  try {
    marked = base::http_client::perform(request).status == 200;
  } catch (const std::exception&) {
  }
  if (marked) return done(true);
  if (attempt <= 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
    // If the controller can no longer be locked, control falls through to done(false), so the
    // callback is still called once.
    if (const auto self = weak_from_this().lock()) {
      return self->mark_league_enrollment(period, attempt + 1, std::move(done));
    }
  }
  done(false);
}

// Arms the timer for one heartbeat; when it fires, the callback arms the next one. The caller's
// delay applies to the first beat, league_period to the later ones. The weak pointer lets the
// chain end once the controller is gone.
void DesktopController::schedule_league_heartbeat(std::chrono::milliseconds delay) {
  league_timer_->post_after(delay, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    // The heartbeat resolves under an id, and the timer has no page request to take one from, so
    // it makes a fresh one.
    self->league_heartbeat(files::lower_uuid());
    self->schedule_league_heartbeat(self->parts_.league_period);
  });
}

// Runs one uptime cycle: read the local enrollment, check the agent, report to the product
// service, then store the returned progress and take up an offered entry. Each step depends on the
// one before, except that a failed agent check only lowers what is reported.
void DesktopController::league_heartbeat(const std::string& id) {
  work_.run([weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return;
    base::http_client::Request enrollment =
        self->native_request("api/v1/native/league-enrollment", "GET");
    std::optional<base::JsonObject> state;
    try {
      const base::http_client::Response response = base::http_client::perform(enrollment);
      if (response.status == 200) state = object_of(response);
    } catch (const std::exception&) {
    }
    // A failed enrollment request, an absent member and a value that is not a boolean all read as
    // false, so nothing is sent to the product service unless both flags are plainly true.
    const auto flag = [&](std::string_view key) {
      const base::Json* value = state ? state->find(key) : nullptr;
      return value != nullptr && value->is_bool() && value->as_bool();
    };
    if (!flag("enrolled") || !flag("active")) {
      // Not being enrolled is a normal state, so it resolves as success with its own status.
      return self->resolve(
          id, true, base::Json(base::JsonObject{{"status", base::Json("enrollment-inactive")}}));
    }
    bool verified = false;
    try {
      const base::http_client::Response status = base::http_client::perform(
          {.method = "GET",
           .url = self->parts_.base_url + "/api/v1/razod/status",
           .headers = {{"X-Vellox-Session", self->parts_.service->token()}},
           .timeout = 10s,
           .max_body_bytes = MAX_ANSWER_BYTES + 1,
           .truncate_body = true});
      const std::optional<base::JsonObject> agent =
          status.status == 200 ? object_of(status) : std::nullopt;
      if (agent) {
        const base::Json* available = agent->find("available");
        const base::Json* listener = agent->find("peer_listener");
        const base::Json* phase = agent->find("state");
        // The peer counts as verified only if the agent is available, its listener is on and its
        // state is ready or degraded. A failed status request leaves verified false, and the
        // heartbeat still goes out.
        verified = available != nullptr && available->is_bool() && available->as_bool() &&
                   listener != nullptr && listener->is_bool() && listener->as_bool() &&
                   phase != nullptr && phase->is_string() &&
                   (phase->as_string_view() == "ready" || phase->as_string_view() == "degraded");
      }
    } catch (const std::exception&) {
    }
    // A verified peer sends version 2 with peer_listener_active; otherwise version 1 goes out
    // without that member. The body must be final before the proof headers are made from it below.
    base::JsonObject body{{"version", base::Json(verified ? 2 : 1)},
                          {"installation_id", base::Json(self->parts_.service->installation_id())}};
    if (verified) body.insert_or_assign("peer_listener_active", base::Json(true));
    const std::string url = self->parts_.settings.product_service.url("/v1/league/heartbeats");
    base::http_client::Request request{
        .method = "POST",
        .url = url,
        .headers = product_service_headers(url, self->parts_.settings.product_service.host),
        .body = bytes_of(base::write_json(base::Json(std::move(body)))),
        .timeout = 15s,
        .max_body_bytes = MAX_ANSWER_BYTES + 1,
        .truncate_body = true};
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    try {
      for (auto& header : self->parts_.service->installation_proof_headers("/v1/league/heartbeats",
                                                                           request.body)) {
        request.headers.push_back(std::move(header));
      }
    } catch (const HostError& error) {
      return self->resolve(id, false, base::Json(error.description()));
    } catch (const std::exception& error) {
      return self->resolve(id, false, base::Json(std::string(error.what())));
    }
    std::optional<base::http_client::Response> response;
    try {
      response = self->product_service(request);
    } catch (const std::exception&) {
    }
    if (!response || response->status != 200) {
      return self->resolve(
          id, false,
          base::Json(text_of("5590682735905c46", "League uptime could not be verified.")));
    }
    std::optional<base::Json> answer;
    try {
      answer = base::parse_json(std::string_view(
          reinterpret_cast<const char*>(response->body.data()), response->body.size()));
    } catch (const std::exception&) {
    }
    // An answer that is not valid JSON skips both steps, yet the heartbeat still resolves as
    // success because the service returned 200. An automatic entry is considered only when the
    // peer was verified in this same cycle.
    if (answer) {
      self->sync_league_enrollment(*answer);
      if (verified) self->start_automatic_league_entry(*answer);
    }
    self->resolve(id, true,
                  base::Json(base::JsonObject{
                      {"status", base::Json(verified ? "peer-online" : "peer-inactive")}}));
  });
}

// Forwards the League's progress to the local enrollment record under that record's names. For
// example, last_entry_period_id becomes period_id, the member mark_league_enrollment also writes.
void DesktopController::sync_league_enrollment(const base::Json& answer) {
  const base::Json* progress = answer.is_object() ? answer.find("progress") : nullptr;
  if (progress == nullptr || !progress->is_object()) return;
  base::JsonObject collected;
  for (const auto& [from, to] : std::initializer_list<std::pair<const char*, const char*>>{
           {"last_entry_period_id", "period_id"},
           {"current_period_id", "current_period_id"},
           {"last_entry_at", "last_verified_entry_at"},
           {"revoked_at", "revoked_at"},
           {"winner_excluded_at", "winner_excluded_at"},
           {"verified_network_seconds", "verified_network_seconds"},
           {"active", "active"}}) {
    const base::Json* value = progress->find(from);
    // Null values are left out like absent ones: progress with a last_entry_period_id and a null
    // revoked_at sends only period_id. If nothing remains, no request is made.
    if (value != nullptr && !value->is_null()) collected.insert_or_assign(to, *value);
  }
  if (collected.empty()) return;
  base::http_client::Request request = native_request("api/v1/native/league-enrollment", "POST");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = bytes_of(base::write_json(base::Json(std::move(collected))));
  try {
    base::http_client::perform(request);
  } catch (const std::exception&) {
    // The next cycle forwards the progress again.
  }
}

// Takes up an entry offered in the heartbeat answer, without a link or a page request. The id,
// challenge and period must all have the right form, or the offer is ignored.
void DesktopController::start_automatic_league_entry(const base::Json& answer) {
  const base::Json* progress = answer.is_object() ? answer.find("progress") : nullptr;
  const base::Json* offer =
      progress != nullptr && progress->is_object() ? progress->find("automatic_entry") : nullptr;
  if (offer == nullptr || !offer->is_object()) return;
  const base::Json* id = offer->find("challenge_id");
  const base::Json* challenge = offer->find("challenge");
  const base::Json* period = offer->find("period_id");
  if (id == nullptr || !id->is_string() || !files::is_uuid(id->as_string_view()) ||
      !is_challenge(challenge) || !is_period(period)) {
    return;
  }
  // The id is lowered so that the same pass compares equal whichever letter case it came in.
  const LeagueJoin join{files::lower(id->as_string_view()), challenge->as_string(),
                        period->as_string()};
  {
    std::lock_guard lock(league_);
    // Heartbeats can repeat the same offer, so the period is noted before the measurement starts
    // and a repeat returns here. The note stays if the entry then fails, so the same offer does
    // not start another one. Only the latest period is remembered.
    if (automatic_league_period_ == join.period_id) return;
    automatic_league_period_ = join.period_id;
    pending_league_join_ = join;
  }
  // Called after the lock is released. The empty token list means that no folder selections go
  // along with an automatic measurement.
  measure_league("automatic-league-" + files::lower_uuid(), join, {}, 1);
}

}  // namespace vellox_desktop
