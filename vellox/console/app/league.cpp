// League routes: which model sources a measurement covers, the measurement itself over the found
// and the picked folders, and the local enrollment record that only the native side may change.
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/console/selections.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::http::Call;
using base::http::HttpError;
using base::sqlite::Connection;

// SQL text that is spliced into the statements, not bound as a value: a bound parameter would be
// stored as this literal string instead of being evaluated. SQLite yields UTC with three
// fractional digits, in the form 2026-01-05T08:30:00.123Z.
constexpr const char* DATABASE_NOW = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// The database failures that mean "try again later" (locked, busy, unopenable, unreadable,
// missing schema), as opposed to a constraint or a misuse.
bool is_operational(const base::sqlite::Error& error) {
  switch (error.code()) {
    // SQLITE_ERROR is also what a missing table gives, so a dropped or not yet created table
    // counts as temporary.
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

// A column that holds anything but text, NULL included, becomes JSON null, so callers need no
// check of their own.
Json text_or_null(const base::sqlite::Value& value) {
  return value.is_text() ? Json(value.text()) : Json(nullptr);
}

// Drops the hyphens and keeps everything else in order: 2f1c7a3e-9b4d-4e6f-8a1b-3c5d7e9f0a12
// becomes 2f1c7a3e9b4d4e6f8a1b3c5d7e9f0a12. The result is the identity under which selection
// tokens are claimed, so the same challenge must map to the same text each time.
std::string claim_identifier(const std::string& challenge_id) {
  std::string id;
  for (char c : challenge_id) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

// One root per path, at the place the path first appeared, carrying the root that came last for
// it: a picked folder that is also a found one is measured once, as the pick.
std::vector<league::ModelRoot> unique_by_path(const std::vector<league::ModelRoot>& roots) {
  std::vector<league::ModelRoot> unique;
  for (const league::ModelRoot& root : roots) {
    // Paths are compared as they stand; nothing here resolves links. With roots A (found), B
    // (found), A (picked), the third overwrites the first in place and the result is A (picked), B
    // (found).
    auto same = std::find_if(unique.begin(), unique.end(),
                             [&](const league::ModelRoot& kept) { return kept.path == root.path; });
    if (same == unique.end()) {
      unique.push_back(root);
    } else {
      *same = root;
    }
  }
  return unique;
}

// Names the sources only, without their paths and without reading the database.
Json league_discovery(AppContext& context) {
  JsonArray sources;
  // Listed first and unconditionally, so the answer has one source even when no model folder is
  // found.
  sources.emplace_back(JsonObject{{"provider", Json("vellox")}, {"label", Json("Vellox")}});
  std::set<std::pair<std::string, std::string>> seen;
  for (const league::ModelRoot& root : automatic_league_roots(context)) {
    // The path is not part of the key: two Ollama folders with the same label give one entry,
    // while the same provider under two labels gives two.
    if (!seen.emplace(root.provider, root.label).second) continue;
    sources.emplace_back(
        JsonObject{{"provider", Json(root.provider)}, {"label", Json(root.label)}});
  }
  return Json(JsonObject{{"sources", Json(std::move(sources))}});
}

// Works in three steps whose order matters: refuse repeated tokens, claim each token for the
// challenge, then measure. Only the middle step changes selections, and its claims are not undone
// when a later token or the measurement fails.
Json league_metrics(AppContext& context, const base::model::Record& body) {
  const JsonArray& tokens = body.list("selection_tokens");
  std::set<std::string> distinct;
  // This loop runs to its end before the first claim, so a request refused for a repeated token
  // leaves its tokens unbound.
  for (const Json& token : tokens) {
    if (!distinct.insert(token.as_string()).second) {
      throw HttpError(422, Json("duplicate_selection_token"));
    }
  }
  const std::string claim_id = claim_identifier(body.text("challenge_id"));
  // The found roots must come before the picks, because unique_by_path lets the later root win and
  // a pick has to replace the found root of the same folder.
  std::vector<league::ModelRoot> roots = automatic_league_roots(context);
  for (const Json& token : tokens) {
    try {
      // Looked up for the display name, which becomes the label; the claim below supplies only the
      // folder.
      const Json selection = context.state.selections->public_selection(token.as_string());
      // Binds the token to this challenge. Repeating the request with the same challenge passes,
      // while another challenge is refused.
      std::filesystem::path folder = context.state.selections->claim(token.as_string(), claim_id);
      roots.push_back({.provider = "additional",
                       .label = selection.at("name").as_string(),
                       .path = std::move(folder)});
    } catch (const errors::VelloxError&) {
      // The caller gets the same detail for an unknown, a lapsed and an already claimed token.
      throw HttpError(422, Json("invalid_native_selection"));
    } catch (const std::system_error&) {
      // Filesystem exceptions derive from std::system_error, so a folder or record that cannot be
      // read is answered like an invalid token instead of as a server error.
      throw HttpError(422, Json("invalid_native_selection"));
    }
  }
  try {
    return context.repository->league_metrics(unique_by_path(roots));
  } catch (const base::sqlite::Error& error) {
    // The bare throw passes other database errors on unchanged; only the ones worth retrying
    // become a 503.
    if (!is_operational(error)) throw;
    throw HttpError(503, Json("league_measurement_temporarily_unavailable"));
  } catch (const errors::VelloxError&) {
    throw HttpError(422, Json("league_measurement_limit"));
  }
}

// Treats an empty string like a missing value, so that it can neither block a default nor
// overwrite a stored value through COALESCE.
std::optional<std::string> nonempty_text(const base::model::Record& body, std::string_view name) {
  std::optional<std::string> value = body.optional_text(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Enters or updates the single row with id 1. Without a body the entry is active, has no period
// and counts zero verified seconds.
Json mark_league_enrollment(AppContext& context, const std::optional<base::model::Record>& body) {
  std::optional<std::string> period, current_period, revoked_at, winner_excluded_at,
      last_verified_entry;
  bool active = true;
  std::int64_t verified_seconds = 0;
  if (body) {
    period = body->optional_text("period_id");
    current_period = body->optional_text("current_period_id");
    // An explicit null leaves the default of true, the same as leaving the field out.
    if (!body->is_null("active")) active = body->boolean("active");
    revoked_at = body->optional_text("revoked_at");
    winner_excluded_at = body->optional_text("winner_excluded_at");
    last_verified_entry = nonempty_text(*body, "last_verified_entry_at");
    if (const auto seconds = body->optional_integer("verified_network_seconds")) {
      verified_seconds = *seconds;
    }
  }
  // The current time is filled in only for a request that names a period but gives no entry time.
  // Without a period the value stays none, and the stored time survives the update.
  if (!last_verified_entry && period) last_verified_entry = base::utc_now_timestamp();

  // Database errors are not caught here, so a failed write is not reported as a 503 the way a
  // failed read is. The update list leaves out enrolled_at on purpose of the first insert:
  // entering again keeps the original entry time.
  context.database.session([&](Connection& connection) {
    // Values given as none keep what is stored, except the revocation, which a new entry clears;
    // the verified seconds never go down.
    connection.execute(
        std::string("INSERT INTO league_state (id, enrolled_at, period_id, active, revoked_at, "
                    "winner_excluded_at, current_period_id, last_verified_entry_at, "
                    "verified_network_seconds) VALUES (1, ") +
            DATABASE_NOW +
            ", ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
            "active = excluded.active, "
            "revoked_at = excluded.revoked_at, "
            "period_id = COALESCE(excluded.period_id, league_state.period_id), "
            "winner_excluded_at = COALESCE(excluded.winner_excluded_at, "
            "league_state.winner_excluded_at), "
            "current_period_id = COALESCE(excluded.current_period_id, "
            "league_state.current_period_id), "
            "last_verified_entry_at = COALESCE(excluded.last_verified_entry_at, "
            "league_state.last_verified_entry_at), "
            "verified_network_seconds = MAX(league_state.verified_network_seconds, "
            "excluded.verified_network_seconds)",
        {period, active ? 1 : 0, revoked_at, winner_excluded_at, current_period,
         last_verified_entry, verified_seconds});
  });
  // Read back from the table, because the merged row can differ from the posted values: posting 10
  // seconds over a stored 50 answers 50.
  return league_enrollment_state(context);
}

// Marks the row inactive instead of deleting it, so the entry time, the periods and the verified
// seconds are still there when the league is entered again.
Json revoke_native_league_enrollment(AppContext& context) {
  const std::int64_t changed = context.database.session([](Connection& connection) {
    // A second revocation keeps the time of the first.
    return connection.execute(
        std::string("UPDATE league_state SET active = 0, revoked_at = COALESCE(revoked_at, ") +
        DATABASE_NOW + ") WHERE id = 1");
  });
  // SQLite counts the rows matched by WHERE, even if their values stay the same. Revoking twice
  // therefore still counts 1, and 0 means that there is no row.
  if (changed == 0) throw HttpError(404, Json("league_enrollment_not_found"));
  return league_enrollment_state(context);
}

}  // namespace

// A configured list replaces discovery entirely, even when it is empty. Otherwise discovery runs
// on each call, as nothing is cached here.
std::vector<league::ModelRoot> automatic_league_roots(AppContext& context) {
  if (context.state.league_roots) return *context.state.league_roots;
  return league::discover_model_roots();
}

// Builds the answer for both GET routes and for the two writes, so all four report the enrollment
// in the same form.
Json league_enrollment_state(AppContext& context) {
  std::optional<base::sqlite::Row> row;
  try {
    row = context.database.read_session([](Connection& connection) {
      return connection.query_one(
          "SELECT enrolled_at, period_id, active, revoked_at, winner_excluded_at, "
          "current_period_id, last_verified_entry_at, verified_network_seconds "
          "FROM league_state WHERE id = 1");
    });
  } catch (const base::sqlite::Error& error) {
    if (!is_operational(error)) throw;
    throw HttpError(503, Json("league_enrollment_temporarily_unavailable"));
  }
  // No row means never enrolled, which is a normal answer and not an error. The keys are the same
  // as for a stored row, so clients can read either without checking.
  if (!row) {
    return Json(JsonObject{{"enrolled", Json(false)},
                           {"active", Json(false)},
                           {"automatic_renewal", Json(false)},
                           {"entered_at", Json(nullptr)},
                           {"period_id", Json(nullptr)},
                           {"current_period_id", Json(nullptr)},
                           {"last_verified_entry_at", Json(nullptr)},
                           {"revoked_at", Json(nullptr)},
                           {"winner_excluded_at", Json(nullptr)},
                           {"verified_network_seconds", Json(0)}});
  }
  const base::sqlite::Row& r = *row;
  const bool active = r["active"].is_integer() && r["active"].integer() != 0;
  const base::sqlite::Value& seconds = r["verified_network_seconds"];
  // Renewal is derived and not stored: it needs an active row with no exclusion time. An active
  // row with winner_excluded_at set gives active true and automatic_renewal false.
  return Json(
      JsonObject{{"enrolled", Json(true)},
                 {"active", Json(active)},
                 {"automatic_renewal", Json(active && r["winner_excluded_at"].is_null())},
                 {"entered_at", text_or_null(r["enrolled_at"])},
                 {"period_id", text_or_null(r["period_id"])},
                 {"current_period_id", text_or_null(r["current_period_id"])},
                 {"last_verified_entry_at", text_or_null(r["last_verified_entry_at"])},
                 {"revoked_at", text_or_null(r["revoked_at"])},
                 {"winner_excluded_at", text_or_null(r["winner_excluded_at"])},
                 {"verified_network_seconds", Json(seconds.is_integer() ? seconds.integer() : 0)}});
}

// The handlers capture the context by reference, so it must outlive the routes. Each route is
// stored under the same name that it passes to route().
void add_league_routes(AppContext& context, RouteSet& routes) {
  {
    base::http::Route r = route("GET", "/api/v1/league/discovery", 200, "league_discovery");
    r.json = [&context](Call&) { return league_discovery(context); };
    routes["league_discovery"] = std::move(r);
  }
  {
    base::http::Route r = route("POST", "/api/v1/league/metrics", 200, "league_metrics");
    r.body = base::http::BodyKind::Model;
    // The handler dereferences the body without a check and relies on this model having accepted
    // it first.
    r.model = &league_metrics_request();
    r.json = [&context](Call& call) { return league_metrics(context, *call.body); };
    routes["league_metrics"] = std::move(r);
  }
  {
    base::http::Route r =
        route("GET", "/api/v1/league/enrollment", 200, "browser_league_enrollment");
    // Needs no native header because it only reads; the routes that change the record are the
    // native ones below.
    r.json = [&context](Call&) { return league_enrollment_state(context); };
    routes["browser_league_enrollment"] = std::move(r);
  }
  {
    base::http::Route r =
        route("GET", "/api/v1/native/league-enrollment", 200, "native_league_enrollment");
    r.params = {native_bridge_header()};
    r.json = [&context](Call& call) {
      // Runs before the state is read, so a refused caller learns nothing about the enrollment.
      require_native_bridge(call);
      return league_enrollment_state(context);
    };
    routes["native_league_enrollment"] = std::move(r);
  }
  {
    base::http::Route r =
        route("POST", "/api/v1/native/league-enrollment", 200, "mark_league_enrollment");
    r.params = {native_bridge_header()};
    // The body may be missing; the handler then receives an empty optional and enters with the
    // defaults.
    r.body = base::http::BodyKind::OptionalModel;
    r.model = &league_enrollment_request();
    r.json = [&context](Call& call) {
      // Must stay ahead of the write, or a refused caller would already have changed the record.
      require_native_bridge(call);
      return mark_league_enrollment(context, call.body);
    };
    routes["mark_league_enrollment"] = std::move(r);
  }
  {
    base::http::Route r =
        route("DELETE", "/api/v1/native/league-enrollment", 200, "revoke_native_league_enrollment");
    r.params = {native_bridge_header()};
    r.json = [&context](Call& call) {
      // Checked first, so a caller without the bridge gets the refusal even when there is no
      // enrollment to revoke.
      require_native_bridge(call);
      return revoke_native_league_enrollment(context);
    };
    routes["revoke_native_league_enrollment"] = std::move(r);
  }
}

}  // namespace vellox::console::app
