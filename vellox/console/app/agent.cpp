// Routes of the console application that talk to the razod agent: health and the agent's status,
// downloads and contribution; the network downloads; shared-compute
// preferences; compute provider enrollment and compute sessions; the smart offload preview.
//
// Every agent failure is answered with a code of the route's own group: the client's subclasses
// are tested before its base class, the client error rides along as the cause, and its text is
// never shown. Failures outside the agent's family are not translated (the server answers 500).
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/hex.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/compute_models.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/local_models/local_models.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/library/model_residency.hpp"
#include "vellox/network/common_compute_preferences.hpp"
#include "vellox/network/mutual_compute.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::http::Call;
using base::http::HttpError;
using base::model::Record;
using razod::CommonResourcePreferencesConflict;
using razod::RazodAgentAuthorizationError;
using razod::RazodAgentError;
using razod::RazodAgentProtocolError;
using razod::RazodAgentUnavailableError;
namespace preferences = common_compute_preferences;

// Compares plain ASCII ranges instead of calling std::isalnum, so the answer does not depend on
// the locale and a char with a negative value is simply refused. Both the first character and the
// later ones of a key are tested with it.
bool is_key_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// [A-Za-z0-9][A-Za-z0-9._:-]{0,maximum-1} as a whole.
bool is_request_key(std::string_view value, std::size_t maximum) {
  // The empty test has to come first, because front() on an empty view is undefined. A key of
  // exactly maximum characters passes: with 128, a key of 128 is taken and one of 129 is refused.
  if (value.empty() || value.size() > maximum || !is_key_start(value.front())) return false;
  for (const char c : value.substr(1)) {
    // The four punctuation marks are accepted from the second character on, as the first one was
    // tested above: "a:1" passes and ":a1" does not.
    if (!is_key_start(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

// Dereferences the client without a null test, so context.state.razod must be set before a handler
// that uses it runs. The caller gets a reference and owns nothing.
razod::RazodAgentClient& agent(AppContext& context) { return *context.state.razod; }

// ---- Idempotency keys of the routes that start work ---------------------------------------------

base::http::Param key_any() {  // the handler checks the form itself
  return base::http::header_param("Idempotency-Key", base::model::text());
}
// The pattern's one leading character plus up to 199 more gives the same limit as max_length(200),
// so the two numbers have to change together.
base::http::Param key_short() {
  return base::http::header_param("Idempotency-Key",
                                  base::model::text().min_length(1).max_length(200).pattern(
                                      "^[A-Za-z0-9][A-Za-z0-9._:-]{0,199}$"));
}
// Finds the value by the header name that the key parameters declare, so a route must list one of
// them in its params before its handler calls this. The result is a reference and should not be
// kept beyond the call.
const std::string& idempotency_key(const Call& call) { return call.params.text("Idempotency-Key"); }

// ---- Health and the agent's own documents -------------------------------------------------------

void add_status_routes(AppContext& context, RouteSet& routes) {
  // The start-up index result, read once: later refreshes do not change what health reports.
  const indexer::CatalogIndexResult index = context.state.sync_result();
  const std::string catalog = index.status;
  // A catalog that could not be read says why (the damaged file among it), so that a person
  // can repair or move it.
  const Json problem = index.problem ? Json(*index.problem) : Json();
  base::http::Route health = route("GET", "/api/v1/health", 200, "health");
  health.blocks = false;
  // The index result is captured by value because the locals are gone by the time a request
  // arrives. The context is captured by reference, here and in the handlers below, and so must
  // outlive the routes.
  health.json = [catalog, problem, &context](Call&) {
    JsonObject answer{{"status", Json("ok")},
                      {"catalog", Json(catalog)},
                      {"schema", Json(database::SCHEMA_VERSION)}};
    // The key is left out, not set to null, when the catalog could be read. "status" stays "ok"
    // either way, so a reader has to look at "catalog" and this key to learn of a damaged catalog.
    if (!problem.is_null()) answer.insert_or_assign("catalog_problem", problem);
    // Models a failed reclaim took away and no rollback has brought back yet: each with the
    // request that does.
    if (base::JsonArray away = originals_away(context); !away.empty()) {
      // Added only for a non-empty list, so the absence of the key means that no originals are
      // away.
      answer.insert_or_assign("originals_away", Json(std::move(away)));
    }
    return Json(std::move(answer));
  };
  // The key repeats the handler name given to route(), as it does for the other routes declared
  // below.
  routes["health"] = std::move(health);

  base::http::Route status = route("GET", "/api/v1/razod/status", 200, "razod_status");
  status.json = [&context](Call&) {
    try {
      return agent(context).status().raw();
    } catch (const RazodAgentUnavailableError&) {
      // Running without an agent is a normal state of the service.
      return razod::unavailable_status().raw();
    } catch (const RazodAgentProtocolError&) {
      // refuse_nested throws, so no return is needed in these branches. An agent error that is
      // neither of the two types above the last handler ends as "razod_agent_error".
      refuse_nested(502, "razod_agent_protocol_error");
    } catch (const RazodAgentError&) {
      refuse_nested(502, "razod_agent_error");
    }
  };
  routes["razod_status"] = std::move(status);

  base::http::Route downloads = route("GET", "/api/v1/razod/downloads", 200, "razod_downloads");
  downloads.json = [&context](Call&) {
    try {
      // This GET also changes state: it queues protection work and drops residency wishes. The
      // list is fetched first, so an agent that cannot answer ends the request before any of that
      // happens.
      const Record list = agent(context).downloads();
      // Protection of freshly materialized models is queued while the UI watches the list.
      context.state.set_network_model_protection_jobs(reconcile_network_model_archives(context));
      const JsonArray& all = list.list("downloads");
      for (const Json& download : all) {
        const std::string& status = download.at("status").as_string();
        // A download that ended this way has no models to publish, so its residency wish is
        // dropped. "completed" is not among the two, because its wish is still needed then. The
        // same id comes by again on each poll for as long as the agent lists it.
        if (status == "cancelled" || status == "failed") {
          context.download_residency->discard(download.at("id").as_string());
        }
      }
      // The dismissed ids are read once for the whole pass. They filter the answer and nothing
      // else: the loop above has already walked the full list, hidden downloads included. If the
      // agent lists a and b and b was dismissed, the answer holds a alone.
      const std::set<std::string> dismissed = context.download_dismissals->dismissed_ids();
      JsonArray shown;
      for (const Json& download : all) {
        if (!dismissed.contains(download.at("id").as_string())) shown.push_back(download);
      }
      // Format and version are passed on from the agent's list, so the shortened list keeps the
      // envelope of the full one.
      return Json(JsonObject{{"format", list.get("format")},
                             {"version", list.get("version")},
                             {"downloads", Json(std::move(shown))}});
    } catch (const RazodAgentError&) {
      raise_razod_http_error(std::current_exception());
    }
  };
  routes["razod_downloads"] = std::move(downloads);

  base::http::Route contribution =
      route("GET", "/api/v1/razod/contribution", 200, "razod_contribution");
  contribution.json = [&context](Call&) {
    try {
      return agent(context).contribution().raw();
    } catch (const RazodAgentUnavailableError&) {
      // Tested ahead of the shared translation, which would answer the same failure with
      // "razod_agent_unavailable" instead of this route's own code.
      refuse_nested(503, "razod_contribution_unavailable");
    } catch (const RazodAgentError&) {
      raise_razod_http_error(std::current_exception());
    }
  };
  routes["razod_contribution"] = std::move(contribution);
}

// ---- Network downloads
// ------------------------------------------------------------------------------

// Storage work that a network download must not run beside: a reclaim or a protection job among
// the 100 newest active jobs.
void require_no_storage_work(AppContext& context) {
  for (const Json& job :
       context.state.jobs->list({.limit = 100, .artifact_id = std::nullopt, .active_only = true})) {
    // A job without an "operation", or with one that is not a string, is passed over; the string
    // test must stand before as_string.
    const Json* operation = job.find("operation");
    if (operation != nullptr && operation->is_string() &&
        (operation->as_string() == "local_models_reclaim" ||
         operation->as_string() == "network_model_protect")) {
      throw HttpError(409, Json("storage_work_in_progress"));
    }
  }
}

// The pull command of a validated download request.
Record pull_command(const Record& request) {
  // The flat request is nested into the agent's form: "selection_mode" becomes "mode" inside
  // "selection", and "revision" becomes "requested_revision". A null path is left out altogether,
  // so such a selection holds just its mode.
  Json selection(JsonObject{{"mode", request.get("selection_mode")}});
  if (!request.is_null("selection_path")) selection["path"] = request.get("selection_path");
  const Json command(
      JsonObject{{"source", Json(JsonObject{{"provider", request.get("provider")},
                                            {"repository", request.get("repository")},
                                            {"requested_revision", request.get("revision")},
                                            {"selection", std::move(selection)}})},
                 {"mode", request.get("mode")},
                 {"target", request.get("target")}});
  // The request was checked against its own model; the assembled command is checked again, against
  // the agent's model, before it can be sent.
  return razod::razod_pull_command().validate(command);
}

void require_download_id(const Call& call) {
  // An id that is not 32 lowercase hex digits gets the same 404 as an unknown one, and the agent
  // is not asked. An id of 31 digits, or one with an uppercase "A", ends here.
  if (!base::is_lower_hex(call.params.text("download_id"), 32)) {
    throw HttpError(404, Json("razod_download_not_found"));
  }
}

base::http::Route download_action(const char* action, const char* handler) {
  // Cancel and resume answer 202, as the agent may still be working when the answer goes out;
  // dismiss is finished by then and answers 200. The string_view is needed for the comparison: ==
  // on two char pointers would compare addresses, not text.
  base::http::Route declared =
      route("POST", std::string("/api/v1/razod/downloads/{download_id}/") + action,
            std::string_view(action) == "dismiss" ? 200 : 202, handler);
  declared.params = {base::http::path_param("download_id")};
  return declared;
}

// Start and resume refuse to run beside storage work, since both set a download going. Cancel and
// dismiss skip that test, so a download can be stopped or cleared away while a reclaim or
// protection job is active.
void add_download_routes(AppContext& context, RouteSet& routes) {
  base::http::Route start = route("POST", "/api/v1/razod/downloads", 202, "start_razod_download");
  start.params = {key_short()};
  start.body = base::http::BodyKind::Model;
  start.model = &razod_download_request();
  start.json = [&context](Call& call) {
    // Tested before the command is built or the agent is called, so a refused start leaves no
    // download and no residency wish behind.
    require_no_storage_work(context);
    const Record& request = *call.body;
    const Record command = pull_command(request);
    // Declared outside the try so that the try covers the agent call alone. A failure in building
    // the command or in storing the wish is then not reported as an agent error.
    Record download;
    try {
      download = agent(context).start_download(command, idempotency_key(call));
    } catch (const RazodAgentError&) {
      raise_razod_http_error(std::current_exception());
    }
    // The wish travels with the download until its models are published, or until it fails.
    if (request.text("target") == "model") {
      // The wish is filed under the id the agent gave, so it can be stored only after a successful
      // start. For a target other than "model" nothing is remembered.
      context.download_residency->remember(download.text("id"), request.text("residency"));
    }
    return download.raw();
  };
  routes["start_razod_download"] = std::move(start);

  base::http::Route cancel = download_action("cancel", "cancel_razod_download");
  cancel.json = [&context](Call& call) {
    require_download_id(call);
    try {
      return agent(context).cancel_download(call.params.text("download_id")).raw();
    } catch (const RazodAgentError&) {
      raise_razod_http_error(std::current_exception());
    }
  };
  routes["cancel_razod_download"] = std::move(cancel);

  base::http::Route resume = download_action("resume", "resume_razod_download");
  resume.json = [&context](Call& call) {
    require_download_id(call);
    // A resumed download writes again, so it has to pass the same test as a new one.
    require_no_storage_work(context);
    try {
      return agent(context).resume_download(call.params.text("download_id")).raw();
    } catch (const RazodAgentError&) {
      raise_razod_http_error(std::current_exception());
    }
  };
  routes["resume_razod_download"] = std::move(resume);

  base::http::Route dismiss = download_action("dismiss", "dismiss_razod_download");
  dismiss.json = [&context](Call& call) {
    require_download_id(call);
    const std::string& id = call.params.text("download_id");
    try {
      // The status is taken from a fresh list of the agent, not from the caller, whose view may be
      // out of date.
      const Record list = agent(context).downloads();
      // Points into list, so list has to stay alive and unchanged for as long as found is used.
      const Json* found = nullptr;
      for (const Json& download : list.list("downloads")) {
        if (download.at("id").as_string() == id) {
          found = &download;
          break;
        }
      }
      // The HttpErrors thrown inside this try leave it unchanged, because the handler below takes
      // the agent's error family alone.
      if (found == nullptr) throw HttpError(404, Json("razod_download_not_found"));
      const std::string& status = found->at("status").as_string();
      // Only a download that has come to an end may be dismissed; any other status answers 409 and
      // leaves it as it is.
      if (status != "completed" && status != "failed" && status != "cancelled") {
        throw HttpError(409, Json("razod_download_not_terminal"));
      }
      // The agent goes first. If it fails, the two local records below are not touched, the
      // download stays in the list and the dismissal can be tried again.
      agent(context).discard_download(id);
    } catch (const RazodAgentError&) {
      raise_razod_http_error(std::current_exception());
    }
    context.download_residency->discard(id);
    // From here on the list route hides the id, even if the agent should still report it.
    context.download_dismissals->dismiss(id);
    return Json(JsonObject{{"format", Json(model_residency::DOWNLOAD_DISMISSAL_FORMAT)},
                           {"version", Json(1)},
                           {"download_id", Json(id)},
                           {"dismissed", Json(true)}});
  };
  routes["dismiss_razod_download"] = std::move(dismiss);
}

// ---- Shared-compute preferences -----------------------------------------------------------------

// Inside a catch block: the answer of a failed resource-preferences call. A conflict is the
// update's own answer; on a read it is one more agent failure.
[[noreturn]] void refuse_resources(bool updating) {
  // Rethrows the exception being handled so that one place can sort it by type. Called outside a
  // catch block, this throw would end the process through std::terminate. A type not listed here
  // passes through unchanged.
  try {
    throw;
  } catch (const CommonResourcePreferencesConflict&) {
    // refuse_nested does not return, so the line after this one is reached just for a read: a
    // conflict is a 409 on update and a 503 on read.
    if (updating) refuse_nested(409, "common_resource_preferences_generation_conflict");
    refuse_nested(503, "common_resource_preferences_unavailable");
  } catch (const RazodAgentAuthorizationError&) {
    refuse_nested(403, "common_resource_preferences_unauthorized");
  } catch (const RazodAgentError&) {
    refuse_nested(503, "common_resource_preferences_unavailable");
  } catch (const std::invalid_argument&) {
    refuse_nested(503, "common_resource_preferences_unavailable");
  } catch (const base::model::ValidationError&) {
    refuse_nested(503, "common_resource_preferences_unavailable");
  }
}

// The client would only ever fail its reply checks as the agent's protocol error; a record whose
// shape is not the preferences document is refused here too, before it is answered.
Json resource_answer(const Record& preferences) {
  // The validated document is what gets answered. A shape error thrown here is caught by the
  // handlers' catch-all and becomes a 503 through refuse_resources.
  return razod::common_resource_preferences().validate(preferences.raw()).raw();
}

bool native_requester_only(AppContext& context) {
  // The pointer form of dynamic_cast gives null for another kind of client, where the reference
  // form would throw. Such a client counts as not restricted.
  const auto* loopback = dynamic_cast<const razod::LoopbackRazodAgentClient*>(&agent(context));
  return loopback != nullptr && loopback->native_requester_only();
}

// Whether the agent confirmed the contribution change: it took the authorization and the
// preferences still read as they were answered. Failures of either step leave it unconfirmed.
bool acknowledge_contribution(AppContext& context, const Json& status) {
  const Json& saved = status.at("preferences");
  // With a requester-only client, a change that leaves contribution running (opted in, not paused,
  // not revoked) is reported as unconfirmed without asking the agent. If "paused" is true, the
  // condition fails and the agent is asked as usual.
  if (native_requester_only(context) && saved.at("opted_in") == Json(true) &&
      saved.at("paused") == Json(false) && saved.at("revoked") == Json(false)) {
    return false;
  }
  if (!context.configure_contribution_reader) return false;
  try {
    agent(context).authorize_common_compute();
    // Read again after the authorization and compared as a whole document. If another change was
    // saved in the meantime, the two differ and this change is not reported as acknowledged.
    return context.state.common_compute_preferences->status() == status;
  } catch (const RazodAgentError&) {
  } catch (const preferences::CommonComputePreferencesError&) {
  } catch (const std::system_error&) {
  } catch (const std::invalid_argument&) {
  }
  return false;
}

void add_preference_routes(AppContext& context, RouteSet& routes) {
  base::http::Route read = route("GET", "/api/v1/community-compute/resource-preferences", 200,
                                 "common_resource_preferences");
  read.json = [&context](Call&) {
    try {
      return resource_answer(agent(context).resource_preferences());
    } catch (...) {
      // Catches everything so that refuse_resources can do the sorting; false marks a read.
      refuse_resources(false);
    }
  };
  routes["common_resource_preferences"] = std::move(read);

  base::http::Route update = route("POST", "/api/v1/community-compute/resource-preferences", 200,
                                   "update_common_resource_preferences");
  update.body = base::http::BodyKind::Model;
  update.model = &razod::common_resource_preferences_update();
  update.json = [&context](Call& call) {
    try {
      return resource_answer(agent(context).update_resource_preferences(*call.body));
    } catch (...) {
      refuse_resources(true);
    }
  };
  routes["update_common_resource_preferences"] = std::move(update);

  base::http::Route contribution =
      route("GET", "/api/v1/community-compute/contribution-preferences", 200,
            "common_compute_contribution_preferences");
  contribution.json = [&context](Call&) {
    try {
      return context.state.common_compute_preferences->status();
    } catch (const preferences::CommonComputePreferencesError&) {
      refuse_nested(503, "common_compute_preferences_unavailable");
    } catch (const std::system_error&) {
      refuse_nested(503, "common_compute_preferences_unavailable");
    } catch (const std::invalid_argument&) {
      refuse_nested(503, "common_compute_preferences_unavailable");
    }
  };
  routes["common_compute_contribution_preferences"] = std::move(contribution);

  base::http::Route change = route("POST", "/api/v1/community-compute/contribution-preferences",
                                   200, "update_common_compute_contribution_preferences");
  change.body = base::http::BodyKind::Model;
  change.model = &common_compute_contribution_update_request();
  change.json = [&context](Call& call) {
    const Record& request = *call.body;
    preferences::UpdateOptions options{
        .expected_generation = request.optional_integer("expected_generation"),
        .settings = {.idle_after_seconds = request.optional_integer("idle_after_seconds")}};
    // Null windows are not copied, so the option keeps its default. An empty list is not null and
    // would be handed on.
    if (!request.is_null("weekly_windows")) {
      options.settings.weekly_windows = request.get("weekly_windows");
    }
    Json status;
    try {
      // The change is saved before the agent hears of it. Every failure caught here ends the
      // request, so the agent is asked only about preferences that were stored.
      status = context.state.common_compute_preferences->update(
          request.text("action"), request.text("availability"), options);
    } catch (const preferences::CommonComputePreferencesError& e) {
      // Here the error's text serves as its code. Two known codes are answered as 409; any other
      // text is replaced by the general persistence code and does not reach the caller.
      const std::string_view code = e.what();
      if (code == preferences::TRANSITION_INVALID) {
        // refuse_nested takes a C string, while data() of a string_view promises no terminating
        // null. The constants therefore have to remain views of whole string literals.
        refuse_nested(409, preferences::TRANSITION_INVALID.data());
      }
      if (code == preferences::STALE) refuse_nested(409, preferences::STALE.data());
      refuse_nested(503, "common_compute_preferences_persistence_failed");
    } catch (const std::system_error&) {
      refuse_nested(503, "common_compute_preferences_persistence_failed");
    } catch (const std::invalid_argument&) {
      refuse_nested(503, "common_compute_preferences_persistence_failed");
    }
    // The change stays saved whatever the agent says; "pending" tells the UI it is unconfirmed.
    const bool acknowledged = acknowledge_contribution(context, status);
    Json answer = status;
    answer["common_authorization"] = acknowledged ? "acknowledged" : "pending";
    // Overrides the route's declared 200. The 503 still carries the full saved preferences, so a
    // client must read the body and not take the status for a lost change.
    call.status = acknowledged ? 200 : 503;
    // Keeps caches from storing the answer, whose authorization state may soon be out of date.
    call.headers.set("Cache-Control", "no-store");
    return answer;
  };
  routes["update_common_compute_contribution_preferences"] = std::move(change);
}

// ---- Compute provider enrollment ----------------------------------------------------------------

Json compute_provider_policy() {
  // A fixed document that reads no state, so it can be answered while the agent is down. The flags
  // are statements to the caller; the enrollment handlers below do not consult them.
  return Json(JsonObject{
      {"cross_user_dispatch_authorized", Json(false)},
      {"format", Json("vellox-ai-compute-provider-capture-policy-v1")},
      {"funnel",
       Json(JsonArray{Json("registered"), Json("preparing"), Json("verified"), Json("eligible")})},
      {"jobs_promised", Json(false)},
      {"monetary_rewards_enabled", Json(false)},
      {"payments_enabled", Json(false)},
      {"payouts_enabled", Json(false)},
      {"product", Json("ai")},
      {"revocation_available", Json(true)},
      {"version", Json(1)},
  });
}

// One agent operation that answers an enrollment receipt, with its nulls left out.
template <typename Action>
Json compute_provider_action(Action&& action) {
  // The action runs inside the try, so failures of the agent call and of to_json are both
  // translated. It is called at once and not stored, which is why the callers' lambdas may capture
  // their locals by reference. What remains after the three specific types is answered as a
  // rejection, 409.
  try {
    return action().to_json();
  } catch (const RazodAgentUnavailableError&) {
    refuse_nested(503, "compute_provider_unavailable");
  } catch (const RazodAgentAuthorizationError&) {
    refuse_nested(403, "compute_provider_unauthorized");
  } catch (const RazodAgentProtocolError&) {
    refuse_nested(502, "compute_provider_protocol_error");
  } catch (const RazodAgentError&) {
    refuse_nested(409, "compute_provider_rejected");
  }
}

void add_provider_routes(AppContext& context, RouteSet& routes) {
  base::http::Route policy =
      route("GET", "/api/v1/k2k-compute/provider/policy", 200, "compute_provider_policy");
  policy.blocks = false;
  policy.json = [](Call&) { return compute_provider_policy(); };
  routes["compute_provider_policy"] = std::move(policy);

  base::http::Route enroll =
      route("POST", "/api/v1/k2k-compute/provider/enrollments", 201, "register_compute_provider");
  enroll.body = base::http::BodyKind::Model;
  enroll.model = &razod::compute_provider_enrollment_request();
  enroll.json = [&context](Call& call) {
    return compute_provider_action(
        [&] { return agent(context).register_compute_provider(*call.body); });
  };
  routes["register_compute_provider"] = std::move(enroll);

  base::http::Route transition =
      route("POST", "/api/v1/k2k-compute/provider/enrollments/transitions", 200,
            "transition_compute_provider");
  transition.body = base::http::BodyKind::Model;
  transition.model = &razod::compute_provider_enrollment_transition_request();
  transition.json = [&context](Call& call) {
    return compute_provider_action(
        [&] { return agent(context).transition_compute_provider(*call.body); });
  };
  routes["transition_compute_provider"] = std::move(transition);

  base::http::Route status =
      route("GET", "/api/v1/k2k-compute/provider/enrollments/{enrollment_id}", 200,
            "compute_provider_status");
  status.params = {base::http::path_param("enrollment_id")};
  status.json = [&context](Call& call) {
    const std::string& id = call.params.text("enrollment_id");
    // Enrollment ids have 64 lowercase hex digits, twice the length of a download id. A malformed
    // one answers 422 before the agent is asked, unlike a malformed download id, which answers
    // 404.
    if (!base::is_lower_hex(id, 64))
      throw HttpError(422, Json("invalid_compute_provider_enrollment_id"));
    return compute_provider_action([&] { return agent(context).compute_provider_status(id); });
  };
  routes["compute_provider_status"] = std::move(status);
}

// ---- Smart offload preview and K2K coverage -----------------------------------------------------

constexpr const char* KARMA_POLICY_VERSION = "local-contribution-v1";

// Whether the node's network standing admits it; any agent failure counts as not admitted.
bool karma_admitted(AppContext& context) {
  try {
    const std::string level = agent(context).contribution().text("level");
    // Exactly these two levels admit the node; a level with any other name counts as not admitted.
    return level == "welcome" || level == "healthy";
  } catch (const RazodAgentError&) {
    return false;
  }
}

std::int64_t now_unix() {
  // Wall-clock time cut to whole seconds: 1700000000.9 becomes 1700000000. The system clock can be
  // set back, so two calls need not give rising values.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void add_offload_routes(AppContext& context, RouteSet& routes) {
  base::http::Route preview =
      route("POST", "/api/v1/smart-offload/previews", 200, "preview_smart_offload");
  preview.params = {key_any()};
  preview.body = base::http::BodyKind::Model;
  preview.model = &ai_smart_offload_dry_run_request();
  preview.json = [&context](Call& call) {
    const std::string& key = idempotency_key(call);
    // The header is declared with key_any, so its form is tested here and a bad key gets this
    // route's own 400. The limit is 128 characters, not the 200 of key_short: a key that can start
    // a download may be too long for a preview.
    if (!is_request_key(key, 128)) {
      throw HttpError(400, Json("smart_offload_invalid_idempotency_key"));
    }
    const Record& body = *call.body;
    Json artifact = body.get("artifact");
    // Written over whatever the copied artifact holds under this name, so a caller cannot ask for
    // a preview of another product.
    artifact["product"] = "ai";
    // Filling in the admission already calls the agent once, and a failure there just gives false.
    // The caller's key becomes the request id, and the expansion is sent as null together with
    // "expansion_observed" false, so the two agree.
    const Json document(JsonObject{
        {"admission", Json(JsonObject{{"karma_admitted", Json(karma_admitted(context))},
                                      {"karma_policy_version", Json(KARMA_POLICY_VERSION)}})},
        {"artifact", std::move(artifact)},
        {"expansion", Json(nullptr)},
        {"expansion_observed", Json(false)},
        {"format", Json("vellox-smart-offload-preview")},
        {"now_unix", Json(now_unix())},
        {"request_id", Json(key)},
        {"source", body.get("source")},
        {"version", Json(1)},
    });
    // Stands outside the try, so a document that does not fit the model is not reported as a
    // failure of the agent.
    const Record request = razod::smart_offload_preview_request().validate(document);
    try {
      return agent(context).preview_smart_offload(request).raw();
    } catch (const RazodAgentAuthorizationError&) {
      refuse_nested(403, "smart_offload_product_unauthorized");
    } catch (const RazodAgentUnavailableError&) {
      refuse_nested(503, "smart_offload_unavailable");
    } catch (const RazodAgentProtocolError&) {
      refuse_nested(502, "smart_offload_protocol_error");
    } catch (const RazodAgentError&) {
      refuse_nested(502, "smart_offload_agent_error");
    }
  };
  routes["preview_smart_offload"] = std::move(preview);
}

}  // namespace

// Stricter than key_short at the lower end: one leading character plus 15 to 199 more gives 16 to
// 200, the same bounds as the length limits. A key of 15 characters is refused.
base::http::Param admission_key_header() {
  return base::http::header_param("Idempotency-Key",
                                  base::model::text().min_length(16).max_length(200).pattern(
                                      "^[A-Za-z0-9][A-Za-z0-9._:-]{15,199}$"));
}

void refuse_nested(int status, const char* code) {
  // throw_with_nested attaches the exception being handled at this moment, so the call belongs
  // inside a catch block. Elsewhere the HttpError would go out with no cause attached.
  std::throw_with_nested(HttpError(status, Json(code)));
}

void raise_razod_http_error(std::exception_ptr error) {
  try {
    // The pointer must not be null, as rethrowing a null one is undefined. The rethrow makes the
    // error current again, which lets refuse_nested attach it as the cause. An error outside the
    // agent's family leaves this function unchanged.
    std::rethrow_exception(error);
  } catch (const RazodAgentUnavailableError&) {
    refuse_nested(503, "razod_agent_unavailable");
  } catch (const RazodAgentProtocolError&) {
    refuse_nested(502, "razod_agent_protocol_error");
  } catch (const RazodAgentError&) {
    refuse_nested(502, "razod_agent_error");
  }
}

void add_agent_routes(AppContext& context, RouteSet& routes) {
  add_status_routes(context, routes);
  add_preference_routes(context, routes);
  add_provider_routes(context, routes);
  // Both services are dereferenced while the routes are being added, so they must exist by then.
  // The agent client is looked up later, when a handler runs.
  add_community_compute_routes(*context.state.archive_compute, *context.state.model_compute,
                               routes);
  add_offload_routes(context, routes);
  add_download_routes(context, routes);
}

}  // namespace vellox::console::app
