/*
 * Keeps the state of the Ollama integration in SQLite: endpoints, recipes, registrations of
 * archived members, their hydrations, leases, inference receipts and compaction journals. An
 * endpoint is observed first, then members are registered on it, then a registration gets a
 * hydration, on which requests take leases. Most row ids are digests of the identifying values, so
 * repeating a call finds the same row again. Writers run in a database session and usually read
 * the row back in a second one to build the returned JSON record. Times are stored as fixed-width
 * UTC text, which the lease queries compare directly as strings.
 */
#include "vellox/tools/ollama_repository.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <sqlite3.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/time.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_recipe.hpp"

namespace vellox::ollama_repository {

namespace {

using base::sqlite::Connection;
using base::sqlite::Row;
using errors::VelloxError;

// Builds a row id from the first 32 characters of the SHA-256 of the canonical JSON. Canonical
// text sorts the keys, so the order in which a caller lists the members does not matter, but
// renaming, adding or removing one changes the ids and rows already stored would no longer be
// found.
std::string short_digest(const base::JsonObject& identity) {
  return format::sha256_bytes(format::canonical_json(base::Json(identity))).substr(0, 32);
}

// Carries SQL NULL over as JSON null, so the member is present in the record even when it has no
// value.
base::Json optional_text(const base::sqlite::Value& value) {
  return value.is_null() ? base::Json() : base::Json(value.text());
}

// The identity digest of the row is left out of the record; callers address an endpoint by its id
// or its URL.
base::JsonObject endpoint_record(const Row& row) {
  base::JsonObject record;
  record.insert_or_assign("id", row["id"].text());
  record.insert_or_assign("kind", row["kind"].text());
  record.insert_or_assign("base_url", row["base_url"].text());
  record.insert_or_assign("version", optional_text(row["version"]));
  record.insert_or_assign("capabilities", base::parse_json(row["capabilities_json"].text()));
  record.insert_or_assign("state", row["state"].text());
  record.insert_or_assign("last_seen_at", optional_text(row["last_seen_at"]));
  return record;
}

// The location of the archive on disk goes into the record only when `include_private` is set; the
// other members are the same either way.
base::JsonObject registration_record(const Row& row, bool include_private) {
  base::JsonObject record;
  for (const char* key :
       {"id", "endpoint_id", "archive_sha256", "family_name", "member_label", "member_sha256",
        "recipe_sha256", "public_name", "registration_mode", "state"}) {
    record.insert_or_assign(key, row[key].text());
  }
  // SQLite has no boolean type, so flags are stored as 0 or 1 and turned back into a JSON boolean
  // here.
  record.insert_or_assign("managed", row["managed"].integer() != 0);
  record.insert_or_assign("original_tag_digest", optional_text(row["original_tag_digest"]));
  record.insert_or_assign("created_at", row["created_at"].text());
  record.insert_or_assign("updated_at", row["updated_at"].text());
  if (include_private) record.insert_or_assign("archive_path", row["archive_path"].text());
  return record;
}

// Needs a row from HYDRATION_SELECT: `active_requests` is computed by that query and is not among
// the columns that upsert_hydration writes.
base::JsonObject hydration_record(const Row& row) {
  base::JsonObject record;
  record.insert_or_assign("id", row["id"].text());
  record.insert_or_assign("registration_id", row["registration_id"].text());
  record.insert_or_assign("internal_name", row["internal_name"].text());
  record.insert_or_assign("model_digest", optional_text(row["model_digest"]));
  record.insert_or_assign("weight_digests", base::parse_json(row["weight_digests_json"].text()));
  record.insert_or_assign("bytes", row["bytes"].integer());
  record.insert_or_assign("state", row["state"].text());
  record.insert_or_assign("pinned", row["pinned"].integer() != 0);
  record.insert_or_assign("active_requests", row["active_requests"].integer());
  record.insert_or_assign("last_used_at", row["last_used_at"].text());
  record.insert_or_assign("created_at", row["created_at"].text());
  return record;
}

// Counts characters of UTF-8 text by skipping continuation bytes, whose top two bits are 10. For
// example "é" is C3 A9: C3 is counted, A9 is not, so the result is 1. The text is not checked for
// being valid UTF-8.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first placeholder is the current time and must be bound before the parameters of the clause
// a caller appends. Expired leases are excluded here as well, so the count is right even if they
// have not been swept yet.
constexpr std::string_view HYDRATION_SELECT =
    "SELECT h.*, (SELECT COUNT(*) FROM runtime_request_lease l WHERE l.registration_id = "
    "h.registration_id "
    "AND l.expires_at > ?) AS active_requests FROM runtime_hydration h ";

}  // namespace

std::string utc_now() {
  return utc_text(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

// Gives the fraction six digits in all cases, so that the order of the strings is the order of the
// times; the comparisons with `expires_at` and the ORDER BY clauses depend on this. A time 42
// microseconds after second 05 becomes "...:05.000042Z".
std::string utc_text(std::chrono::sys_time<std::chrono::microseconds> now) {
  // Rounding down, not toward zero, keeps the fraction between 0 and 999999 even for times before
  // 1970, so no minus sign can appear in it.
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  std::string text = base::utc_timestamp(whole);  // "...:05Z"
  // The fraction takes a dot, six digits, the Z and the terminator, nine bytes in all.
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lldZ",
                static_cast<long long>((now - whole).count()));
  // Removes the Z of the whole seconds, since the fraction brings its own.
  text.pop_back();
  return text + fraction;
}

// Equal values are stored as equal text, because the canonical form does not depend on the order
// in which members were inserted.
std::string json_text(const base::Json& value) { return format::canonical_json(value); }

// Settles the schema before any other method can run, since the queries below take the tables and
// their unique keys for granted. With `migrate` false the schema is only checked and this
// constructor does not upgrade it.
OllamaRepository::OllamaRepository(ollama_runtime_database::OllamaRuntimeDatabase database,
                                   bool migrate)
    : database_(std::move(database)) {
  if (migrate) {
    database_.migrate();
  } else {
    database_.require_current_schema();
  }
}

// `identity` is the result of endpoint_identity for a normalized URL, not the URL as typed;
// passing the raw address would give an id that observe_endpoint never stored.
std::string OllamaRepository::endpoint_id_for(std::string_view identity) {
  return short_digest({{"kind", "ollama"}, {"identity", identity}});
}

// The archive, the member and the recipe are part of the id, so the same public name with another
// recipe would get a different id. register_member refuses that case before such a row can be
// written.
std::string OllamaRepository::registration_id_for(std::string_view endpoint_id,
                                                  std::string_view archive_sha256,
                                                  std::string_view member_label,
                                                  std::string_view recipe_sha256,
                                                  std::string_view public_name) {
  return short_digest({{"endpoint_id", endpoint_id},
                       {"archive_sha256", archive_sha256},
                       {"member_label", member_label},
                       {"recipe_sha256", recipe_sha256},
                       {"public_name", public_name}});
}

// Depends on the registration alone, which matches the rule that a registration has at most one
// hydration row.
std::string OllamaRepository::hydration_id_for(std::string_view registration_id) {
  return short_digest({{"registration_id", registration_id}});
}

// Records what was last seen at a server. The row is matched by the identity of the normalized
// URL, so spellings that normalize alike share one row, and a repeated call overwrites URL,
// version, capabilities, state and time. A missing version replaces the earlier one with NULL.
base::JsonObject OllamaRepository::observe_endpoint(std::string_view base_url,
                                                    std::optional<std::string_view> version,
                                                    const base::JsonObject& capabilities,
                                                    std::string_view state) const {
  const std::string normalized = ollama_client::normalize_ollama_url(base_url);
  const std::string identity = ollama_client::endpoint_identity(normalized);
  const std::string id = endpoint_id_for(identity);
  const std::string now = utc_now();
  database_.session([&](Connection& connection) {
    // The id is derived from the same identity that the conflict clause matches, so an updated row
    // already carries `id` and the lookup after the session finds it.
    connection.execute(
        "INSERT INTO runtime_endpoint (id, kind, base_url, identity_sha256, version, "
        "capabilities_json, state, "
        "last_seen_at) VALUES (?, 'ollama', ?, ?, ?, ?, ?, ?) ON CONFLICT(kind, identity_sha256) "
        "DO UPDATE SET "
        "base_url = excluded.base_url, version = excluded.version, capabilities_json = "
        "excluded.capabilities_json, "
        "state = excluded.state, last_seen_at = excluded.last_seen_at",
        {id, normalized, identity, version, json_text(base::Json(capabilities)), state, now});
  });
  auto record = endpoint(id);
  // The row was written just before, so its absence is an internal error and not something the
  // caller did; that is why this is not a VelloxError.
  if (!record) throw std::logic_error("observed Ollama endpoint vanished");
  return *record;
}

std::optional<base::JsonObject> OllamaRepository::endpoint(std::string_view endpoint_id) const {
  const auto row = database_.session([&](Connection& connection) {
    return connection.query_one("SELECT * FROM runtime_endpoint WHERE id = ? AND kind = 'ollama'",
                                {endpoint_id});
  });
  if (!row) return std::nullopt;
  return endpoint_record(*row);
}

// Must derive the identity through the same two calls as observe_endpoint, or stored endpoints
// would no longer be found by URL. It looks up the id alone and lets endpoint() build the record.
std::optional<base::JsonObject> OllamaRepository::endpoint_for_url(
    std::string_view base_url) const {
  const std::string identity =
      ollama_client::endpoint_identity(ollama_client::normalize_ollama_url(base_url));
  const auto row = database_.session([&](Connection& connection) {
    return connection.query_one(
        "SELECT id FROM runtime_endpoint WHERE kind = 'ollama' AND identity_sha256 = ?",
        {identity});
  });
  if (!row) return std::nullopt;
  return endpoint((*row)[0].text());
}

// Stores a recipe under its own digest and returns that digest. Saving the same recipe again
// changes nothing, so the first creation time stays. The recipe must carry
// `observed_runtime_version` as a string, because it is copied into a column of its own.
std::string OllamaRepository::save_recipe(const base::JsonObject& recipe) const {
  const base::Json value(recipe);
  const std::string digest = ollama_recipe::recipe_sha256(value);
  const std::string now = utc_now();
  database_.session([&](Connection& connection) {
    connection.execute(
        "INSERT INTO runtime_recipe (sha256, runtime_kind, format, version, payload_json, "
        "observed_runtime_version, "
        "created_at) VALUES (?, 'ollama', ?, ?, ?, ?, ?) ON CONFLICT(sha256) DO NOTHING",
        {digest, ollama_recipe::RECIPE_FORMAT, ollama_recipe::RECIPE_VERSION, json_text(value),
         value.at("observed_runtime_version").as_string(), now});
  });
  return digest;
}

// Returns nothing both for an unknown digest and for a stored payload that is not a JSON object.
std::optional<base::JsonObject> OllamaRepository::recipe(std::string_view digest) const {
  const auto row = database_.session([&](Connection& connection) {
    return connection.query_one(
        "SELECT payload_json FROM runtime_recipe WHERE sha256 = ? AND runtime_kind = 'ollama'",
        {digest});
  });
  if (!row) return std::nullopt;
  base::Json parsed = base::parse_json((*row)[0].text(), base::JsonReadOptions::lenient());
  if (!parsed.is_object()) return std::nullopt;
  // `parsed` is a local that ends here, so its object is moved out and not copied.
  return std::move(parsed.as_object());
}

// Binds a public name on an endpoint to one archived member. A new name gets a row; a name already
// bound to the same member and recipe is refreshed; a name bound to something else is refused. The
// returned record includes the archive path.
base::JsonObject OllamaRepository::register_member(const RegisterArgs& args) const {
  if (std::find(REGISTRATION_MODES.begin(), REGISTRATION_MODES.end(), args.registration_mode) ==
      REGISTRATION_MODES.end()) {
    throw VelloxError("unsupported Ollama registration mode");
  }
  const std::string& name = args.public_name;
  // The limit of 1024 counts characters, not bytes. The explicit length 3 makes the NUL part of
  // the forbidden set; without it the literal would end before the NUL and names containing one
  // would pass.
  if (name.empty() || code_points(name) > 1024 ||
      name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw VelloxError("unsafe Ollama public model name");
  }
  if (!endpoint(args.endpoint_id)) throw VelloxError("Ollama endpoint is not registered");
  // The recipe is saved in its own session before the name is looked up, so a refusal further down
  // leaves the recipe row in place. The mode, name and endpoint checks come first and write
  // nothing.
  const std::string recipe_sha256 = save_recipe(args.recipe);
  const std::string id = registration_id_for(args.endpoint_id, args.archive_sha256,
                                             args.member_label, recipe_sha256, name);
  const std::string now = utc_now();
  database_.session([&](Connection& connection) {
    // Looked up by endpoint and name, not by id: the id also covers archive and recipe, so a
    // search by id would miss a name that already points to a different member.
    const auto existing = connection.query_one(
        "SELECT * FROM runtime_registration WHERE endpoint_id = ? AND public_name = ?",
        {args.endpoint_id, name});
    if (!existing) {
      connection.execute(
          "INSERT INTO runtime_registration (id, endpoint_id, archive_path, archive_sha256, "
          "family_name, member_label, "
          "member_sha256, recipe_sha256, public_name, registration_mode, state, managed, "
          "original_tag_digest, "
          "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'ready', ?, ?, ?, ?)",
          {id, args.endpoint_id, args.archive_path, args.archive_sha256, args.family_name,
           args.member_label, args.member_sha256, recipe_sha256, name, args.registration_mode,
           args.managed ? 1 : 0, base::sqlite::Value(args.original_tag_digest), now, now});
      return;
    }
    const Row& row = *existing;
    // A name may not be silently moved to other content. The member digest has to be compared here
    // because it is not part of the registration id.
    if (row["archive_sha256"].text() != args.archive_sha256 ||
        row["member_label"].text() != args.member_label ||
        row["member_sha256"].text() != args.member_sha256 ||
        row["recipe_sha256"].text() != recipe_sha256) {
      throw VelloxError("Ollama public name already points to another protected member");
    }
    // COALESCE keeps the stored tag digest when the caller passes none: registering with digest D
    // and later without one still leaves D. The state goes back to 'ready' whatever it was.
    connection.execute(
        "UPDATE runtime_registration SET registration_mode = ?, managed = ?, state = 'ready', "
        "original_tag_digest = COALESCE(?, original_tag_digest), updated_at = ? WHERE id = ?",
        {args.registration_mode, args.managed ? 1 : 0,
         base::sqlite::Value(args.original_tag_digest), now, row["id"].text()});
  });
  // On the update path the comparisons above have shown that the row agrees in all five values the
  // id is built from, so `id` names the existing row as well.
  const auto record = registration(id, true);
  if (!record) throw std::logic_error("registered Ollama model vanished");
  return *record;
}

std::optional<base::JsonObject> OllamaRepository::registration(std::string_view registration_id,
                                                               bool include_private) const {
  const auto row = database_.session([&](Connection& connection) {
    return connection.query_one("SELECT * FROM runtime_registration WHERE id = ?",
                                {registration_id});
  });
  if (!row) return std::nullopt;
  return registration_record(*row, include_private);
}

// The name must match exactly; ignoring letter case is a matter of sorting in registrations() and
// plays no part in this lookup.
std::optional<base::JsonObject> OllamaRepository::registration_by_name(std::string_view endpoint_id,
                                                                       std::string_view public_name,
                                                                       bool include_private) const {
  const auto row = database_.session([&](Connection& connection) {
    return connection.query_one(
        "SELECT * FROM runtime_registration WHERE endpoint_id = ? AND public_name = ?",
        {endpoint_id, public_name});
  });
  if (!row) return std::nullopt;
  return registration_record(*row, include_private);
}

// Without an endpoint the registrations of all endpoints are listed. Sorting ignores ASCII case,
// and the id settles the order of names that compare equal, so the listing is stable.
std::vector<base::JsonObject> OllamaRepository::registrations(
    const std::optional<std::string>& endpoint_id, bool include_private) const {
  const auto rows = database_.session([&](Connection& connection) {
    if (endpoint_id) {
      return connection.query(
          "SELECT * FROM runtime_registration WHERE endpoint_id = ? ORDER BY public_name COLLATE "
          "NOCASE, id",
          {*endpoint_id});
    }
    return connection.query(
        "SELECT * FROM runtime_registration ORDER BY public_name COLLATE NOCASE, id");
  });
  std::vector<base::JsonObject> out;
  for (const Row& row : rows) out.push_back(registration_record(row, include_private));
  return out;
}

// Returns false when there was no such row, so deleting twice does no harm.
bool OllamaRepository::delete_registration(std::string_view registration_id) const {
  return database_.session([&](Connection& connection) {
    return connection.execute("DELETE FROM runtime_registration WHERE id = ?", {registration_id});
  }) > 0;
}

// The state is stored as given and an unknown id changes nothing without an error; a caller that
// needs to know must read the registration.
void OllamaRepository::set_registration_state(std::string_view registration_id,
                                              std::string_view state) const {
  const std::string now = utc_now();
  database_.session([&](Connection& connection) {
    connection.execute("UPDATE runtime_registration SET state = ?, updated_at = ? WHERE id = ?",
                       {state, now, registration_id});
  });
}

// Records the hydration of a registration, replacing an earlier one. On replacement the pin and
// the creation time survive because the update clause does not name them; a new row starts
// unpinned.
base::JsonObject OllamaRepository::upsert_hydration(const HydrationArgs& args) const {
  const std::string id = hydration_id_for(args.registration_id);
  const std::string now = utc_now();
  base::JsonArray digests(args.weight_digests.begin(), args.weight_digests.end());
  database_.session([&](Connection& connection) {
    // A negative byte count is stored as 0. The digests go into one column as a JSON array, which
    // hydration_record parses back.
    connection.execute(
        "INSERT INTO runtime_hydration (id, registration_id, internal_name, model_digest, "
        "weight_digests_json, bytes, "
        "state, pinned, last_used_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?) "
        "ON CONFLICT(registration_id) DO UPDATE SET internal_name = excluded.internal_name, "
        "model_digest = excluded.model_digest, weight_digests_json = excluded.weight_digests_json, "
        "bytes = excluded.bytes, state = excluded.state, last_used_at = excluded.last_used_at",
        {id, args.registration_id, args.internal_name, base::sqlite::Value(args.model_digest),
         json_text(base::Json(std::move(digests))), std::max<std::int64_t>(0, args.bytes_count),
         args.state, now, now});
  });
  auto record = hydration_for_registration(args.registration_id);
  if (!record) throw std::logic_error("recorded Ollama hydration vanished");
  return *record;
}

// Sweeps expired leases first, so this lookup also writes to the database. Returns nothing when
// the registration has no hydration.
std::optional<base::JsonObject> OllamaRepository::hydration_for_registration(
    std::string_view registration_id) const {
  cleanup_expired_requests();
  const std::string now = utc_now();
  const auto row = database_.session([&](Connection& connection) {
    // `now` fills the placeholder inside the lease count, which stands before the one in the WHERE
    // clause; swapping the two would compare the id with times.
    return connection.query_one(std::string(HYDRATION_SELECT) + "WHERE h.registration_id = ?",
                                {now, registration_id});
  });
  if (!row) return std::nullopt;
  return hydration_record(*row);
}

// Lists the most recently used hydration first, with the id as tie-breaker, after the same sweep
// of expired leases.
std::vector<base::JsonObject> OllamaRepository::hydrations() const {
  cleanup_expired_requests();
  const std::string now = utc_now();
  const auto rows = database_.session([&](Connection& connection) {
    return connection.query(std::string(HYDRATION_SELECT) + "ORDER BY h.last_used_at DESC, h.id",
                            {now});
  });
  std::vector<base::JsonObject> out;
  for (const Row& row : rows) out.push_back(hydration_record(row));
  return out;
}

// Pinning and unpinning both count as use, so either one moves the hydration to the front of
// hydrations(). Returns nothing when there is no hydration to pin.
std::optional<base::JsonObject> OllamaRepository::pin(std::string_view registration_id,
                                                      bool pinned) const {
  const std::string now = utc_now();
  database_.session([&](Connection& connection) {
    connection.execute(
        "UPDATE runtime_hydration SET pinned = ?, last_used_at = ? WHERE registration_id = ?",
        {pinned ? 1 : 0, now, registration_id});
  });
  return hydration_for_registration(registration_id);
}

// False means either that there is no hydration or that a live lease still uses it; the caller
// cannot tell these apart from the result.
bool OllamaRepository::delete_hydration(std::string_view registration_id) const {
  cleanup_expired_requests();
  const std::string now = utc_now();
  return database_.session([&](Connection& connection) {
    // The lease check is part of the DELETE itself, so no lease can be granted between checking
    // and deleting.
    return connection.execute(
        "DELETE FROM runtime_hydration WHERE registration_id = ? AND NOT EXISTS (SELECT 1 FROM "
        "runtime_request_lease l WHERE l.registration_id = ? AND l.expires_at > ?)",
        {registration_id, registration_id, now});
  }) > 0;
}

// Returns how many leases were removed. A lease counts as dead at the very instant of its expiry:
// `<=` here is the exact counterpart of the `> now` tests in the other queries.
std::int64_t OllamaRepository::cleanup_expired_requests() const {
  const std::string now = utc_now();
  return database_.session([&](Connection& connection) {
    return connection.execute("DELETE FROM runtime_request_lease WHERE expires_at <= ?", {now});
  });
}

namespace {

// Both texts come from a single reading of the clock, so a new lease lasts exactly its requested
// duration.
struct LeaseTimes {
  std::string now;
  std::string expiry;
};

// With 60 seconds, a `now` ending in 12:00:00.250000Z gives an `expiry` ending in
// 12:01:00.250000Z.
LeaseTimes lease_times(std::int64_t ttl_seconds) {
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return {utc_text(now), utc_text(now + std::chrono::seconds(ttl_seconds))};
}

// 32 random bytes give a token of 64 hex characters.
std::string new_token() { return base::hex_encode(base::crypto::random_bytes(32)); }
// The tables hold this digest and not the token, so a token cannot be read back from the database;
// a caller that loses it has to wait for the lease to expire.
std::string token_digest(std::string_view token) { return format::sha256_bytes(token); }

// Accepts from one minute to one day, both ends included.
bool valid_duration(std::int64_t ttl_seconds) { return ttl_seconds >= 60 && ttl_seconds <= 86400; }

}  // namespace

// Grants a lease that keeps the hydration from being deleted while a request runs. It is refused
// unless the hydration exists and is 'ready'. Several leases on one registration may be live at
// once; `active_requests` counts them.
base::JsonObject OllamaRepository::begin_request(std::string_view registration_id,
                                                 std::int64_t ttl_seconds) const {
  if (!valid_duration(ttl_seconds)) throw VelloxError("Ollama hydration lease duration is invalid");
  const LeaseTimes times = lease_times(ttl_seconds);
  std::string id = base::crypto::random_uuid();
  // Removing the four dashes leaves 32 characters, the same length as the digest-based ids.
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  const std::string token = new_token();
  database_.session([&](Connection& connection) {
    // Takes the write lock before the check, so that no other connection can delete the hydration
    // or change its state between the SELECT and the INSERT.
    connection.execute("BEGIN IMMEDIATE");
    const auto hydration = connection.query_one(
        "SELECT id FROM runtime_hydration WHERE registration_id = ? AND state = 'ready'",
        {registration_id});
    if (!hydration) throw VelloxError("Ollama hydration lease is unavailable");
    connection.execute(
        "INSERT INTO runtime_request_lease (id, registration_id, owner_pid, request_token_sha256, "
        "acquired_at, "
        "heartbeat_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, registration_id, static_cast<std::int64_t>(::getpid()), token_digest(token), times.now,
         times.now, times.expiry});
    // Written together with the lease, so a hydration that has just been put to use also sorts as
    // recently used.
    connection.execute("UPDATE runtime_hydration SET last_used_at = ? WHERE registration_id = ?",
                       {times.now, registration_id});
  });
  base::JsonObject lease;
  lease.insert_or_assign("id", id);
  lease.insert_or_assign("registration_id", registration_id);
  // The plain token leaves the repository only here; touch_request and end_request need it
  // together with the lease id.
  lease.insert_or_assign("request_token", token);
  lease.insert_or_assign("expires_at", times.expiry);
  return lease;
}

// Extends a live lease, counted from now and not from the old expiry. An expired lease cannot be
// revived, even if its row has not been swept yet.
void OllamaRepository::touch_request(std::string_view lease_id, std::string_view request_token,
                                     std::int64_t ttl_seconds) const {
  const LeaseTimes times = lease_times(ttl_seconds);
  const std::string digest = token_digest(request_token);
  const std::int64_t changed = database_.session([&](Connection& connection) {
    return connection.execute(
        "UPDATE runtime_request_lease SET heartbeat_at = ?, expires_at = ? WHERE id = ? AND "
        "request_token_sha256 = ? AND expires_at > ?",
        {times.now, times.expiry, lease_id, digest, times.now});
  });
  // A wrong token, an unknown id and an expired lease all end up here with the same message.
  if (changed != 1) throw VelloxError("Ollama hydration lease expired");
}

// Does not look at the expiry, so a late caller can still end its lease as long as the row exists.
// Once a sweep has removed the row, or on a second call, this throws.
void OllamaRepository::end_request(std::string_view lease_id,
                                   std::string_view request_token) const {
  const std::string digest = token_digest(request_token);
  const std::int64_t deleted = database_.session([&](Connection& connection) {
    return connection.execute(
        "DELETE FROM runtime_request_lease WHERE id = ? AND request_token_sha256 = ?",
        {lease_id, digest});
  });
  if (deleted != 1) throw VelloxError("Ollama hydration lease is unavailable");
}

// Takes an exclusive lease on a named resource and returns its token, or nothing while somebody
// else holds it. Invalid arguments throw, so an empty result can be read as "try again later".
std::optional<std::string> OllamaRepository::acquire_operation(std::string_view resource,
                                                               std::int64_t ttl_seconds) const {
  if (resource.empty() || code_points(resource) > 256 ||
      resource.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
      !valid_duration(ttl_seconds)) {
    throw VelloxError("Ollama operation lease is invalid");
  }
  const LeaseTimes times = lease_times(ttl_seconds);
  const std::string token = new_token();
  const bool taken = database_.session([&](Connection& connection) {
    // With the write lock taken up front, the sweep and the insert act as one step against other
    // connections that want the same resource.
    connection.execute("BEGIN IMMEDIATE");
    // Must come before the insert: an expired row for this resource would otherwise still occupy
    // its key and make the resource look held.
    connection.execute("DELETE FROM runtime_operation_lease WHERE expires_at <= ?", {times.now});
    try {
      // The insert is itself the test for a holder: the unique key on the resource lets one row
      // in. The process id is stored with it, but touch_operation and release_operation go by the
      // token.
      connection.execute(
          "INSERT INTO runtime_operation_lease (resource, owner_pid, lease_token_sha256, "
          "acquired_at, heartbeat_at, "
          "expires_at) VALUES (?, ?, ?, ?, ?, ?)",
          {resource, static_cast<std::int64_t>(::getpid()), token_digest(token), times.now,
           times.now, times.expiry});
    } catch (const base::sqlite::Error& error) {
      // Only a clash of keys means that the resource is held. Other database errors are passed on,
      // so that a full disk, for example, is not reported as a busy resource.
      if (error.extended_code() != SQLITE_CONSTRAINT_PRIMARYKEY &&
          error.extended_code() != SQLITE_CONSTRAINT_UNIQUE) {
        throw;
      }
      return false;  // held: the sweep above still commits
    }
    return true;
  });
  if (!taken) return std::nullopt;
  return token;
}

// The holder has to call this before the lease runs out; after the expiry it fails even if nobody
// else has taken the resource.
void OllamaRepository::touch_operation(std::string_view resource, std::string_view token,
                                       std::int64_t ttl_seconds) const {
  const LeaseTimes times = lease_times(ttl_seconds);
  const std::string digest = token_digest(token);
  const std::int64_t changed = database_.session([&](Connection& connection) {
    return connection.execute(
        "UPDATE runtime_operation_lease SET heartbeat_at = ?, expires_at = ? WHERE resource = ? "
        "AND "
        "lease_token_sha256 = ? AND expires_at > ?",
        {times.now, times.expiry, resource, digest, times.now});
  });
  // Tells the holder that its claim is gone, so it can no longer count on being alone with the
  // resource.
  if (changed != 1) throw VelloxError("Ollama operation lease expired");
}

// The token has to match as well as the resource: if the lease expired and somebody else took the
// resource over, the former holder cannot delete the new lease and gets an error.
void OllamaRepository::release_operation(std::string_view resource, std::string_view token) const {
  const std::string digest = token_digest(token);
  const std::int64_t deleted = database_.session([&](Connection& connection) {
    return connection.execute(
        "DELETE FROM runtime_operation_lease WHERE resource = ? AND lease_token_sha256 = ?",
        {resource, digest});
  });
  if (deleted != 1) throw VelloxError("Ollama operation lease is unavailable");
}

namespace {

// Has the same members as the record that record_inference builds by hand; a new column has to be
// added in both places.
base::JsonObject receipt_record(const Row& row) {
  base::JsonObject record;
  record.insert_or_assign("id", row["id"].text());
  record.insert_or_assign("registration_id", row["registration_id"].text());
  record.insert_or_assign("hydration_id", optional_text(row["hydration_id"]));
  record.insert_or_assign("model_digest", optional_text(row["model_digest"]));
  record.insert_or_assign("request_nonce_sha256", row["request_nonce_sha256"].text());
  record.insert_or_assign("response_sha256", row["response_sha256"].text());
  record.insert_or_assign("response_characters", row["response_characters"].integer());
  record.insert_or_assign(
      "stats", base::parse_json(row["stats_json"].text(), base::JsonReadOptions::lenient()));
  record.insert_or_assign("verified_at", row["verified_at"].text());
  return record;
}

// The registration id may be NULL in a journal row, whereas endpoint and public name are read as
// plain text.
base::JsonObject journal_record(const Row& row) {
  base::JsonObject record;
  record.insert_or_assign("id", row["id"].text());
  record.insert_or_assign("endpoint_id", row["endpoint_id"].text());
  record.insert_or_assign("registration_id", optional_text(row["registration_id"]));
  record.insert_or_assign("public_name", row["public_name"].text());
  record.insert_or_assign("state", row["state"].text());
  record.insert_or_assign(
      "payload", base::parse_json(row["payload_json"].text(), base::JsonReadOptions::lenient()));
  record.insert_or_assign("created_at", row["created_at"].text());
  record.insert_or_assign("updated_at", row["updated_at"].text());
  return record;
}

}  // namespace

// Falls back to "disabled" when the setting is absent, is not text or is not one of POLICY_MODES,
// so an unknown stored value cannot switch the integration on.
std::string OllamaRepository::policy_mode() const {
  const auto row = database_.session([&](Connection& connection) {
    return connection.query_one("SELECT value FROM runtime_setting WHERE key = 'policy_mode'");
  });
  if (!row || !(*row)[0].is_text()) return "disabled";
  const std::string& value = (*row)[0].text();
  return std::find(POLICY_MODES.begin(), POLICY_MODES.end(), value) != POLICY_MODES.end()
             ? value
             : "disabled";
}

// Refuses unknown modes at the time of writing, whereas policy_mode() would quietly read them as
// "disabled". There is one row for the setting, and later calls overwrite it.
std::string OllamaRepository::set_policy_mode(std::string_view mode) const {
  if (std::find(POLICY_MODES.begin(), POLICY_MODES.end(), mode) == POLICY_MODES.end()) {
    throw VelloxError("unsupported Ollama integration policy");
  }
  const std::string now = utc_now();
  database_.session([&](Connection& connection) {
    connection.execute(
        "INSERT INTO runtime_setting (key, value, updated_at) VALUES ('policy_mode', ?, ?) ON "
        "CONFLICT(key) DO UPDATE "
        "SET value = excluded.value, updated_at = excluded.updated_at",
        {mode, now});
  });
  return std::string(mode);
}

// Adds a receipt for one inference. The id is random, so recording the same inference twice gives
// two receipts and replaces nothing.
base::JsonObject OllamaRepository::record_inference(const InferenceArgs& args) const {
  std::string id = base::crypto::random_uuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  const std::string now = utc_now();
  // Clamped once and used for both the row and the returned record, so the two agree when a
  // negative count is passed.
  const std::int64_t characters = std::max<std::int64_t>(0, args.response_characters);
  database_.session([&](Connection& connection) {
    connection.execute(
        "INSERT INTO runtime_inference_receipt (id, registration_id, hydration_id, model_digest, "
        "request_nonce_sha256, "
        "response_sha256, response_characters, stats_json, verified_at) VALUES (?, ?, ?, ?, ?, ?, "
        "?, ?, ?)",
        {id, args.registration_id, base::sqlite::Value(args.hydration_id),
         base::sqlite::Value(args.model_digest), args.request_nonce_sha256, args.response_sha256,
         characters, json_text(base::Json(args.stats)), now});
  });
  // Built from the arguments without reading the row back, in the same shape that latest_inference
  // returns.
  base::JsonObject record;
  record.insert_or_assign("id", id);
  record.insert_or_assign("registration_id", args.registration_id);
  record.insert_or_assign("hydration_id",
                          args.hydration_id ? base::Json(*args.hydration_id) : base::Json());
  record.insert_or_assign("model_digest",
                          args.model_digest ? base::Json(*args.model_digest) : base::Json());
  record.insert_or_assign("request_nonce_sha256", args.request_nonce_sha256);
  record.insert_or_assign("response_sha256", args.response_sha256);
  record.insert_or_assign("response_characters", characters);
  record.insert_or_assign("stats", base::Json(args.stats));
  record.insert_or_assign("verified_at", now);
  return record;
}

// Receipts with the same time are ordered by id. As the ids are random this does not say which
// came later, but it makes repeated calls return the same receipt.
std::optional<base::JsonObject> OllamaRepository::latest_inference(
    std::string_view registration_id) const {
  const auto row = database_.session([&](Connection& connection) {
    return connection.query_one(
        "SELECT * FROM runtime_inference_receipt WHERE registration_id = ? ORDER BY verified_at "
        "DESC, id DESC LIMIT 1",
        {registration_id});
  });
  if (!row) return std::nullopt;
  return receipt_record(*row);
}

// One endpoint, registration and public name share one journal, which is how begin_compaction
// recognizes work that was already started.
std::string OllamaRepository::journal_id_for(std::string_view endpoint_id,
                                             std::string_view registration_id,
                                             std::string_view public_name) {
  return short_digest({{"endpoint_id", endpoint_id},
                       {"public_name", public_name},
                       {"registration_id", registration_id}});
}

// Opens a journal in the state 'prepared', or returns the one that already exists for the same
// three values. In the second case the given payload is ignored and the stored state may be well
// past 'prepared', so the caller has to look at the returned record before going on.
base::JsonObject OllamaRepository::begin_compaction(std::string_view endpoint_id,
                                                    std::string_view registration_id,
                                                    std::string_view public_name,
                                                    const base::JsonObject& payload) const {
  const std::string id = journal_id_for(endpoint_id, registration_id, public_name);
  const std::string now = utc_now();
  database_.session([&](Connection& connection) {
    connection.execute(
        "INSERT INTO runtime_compaction_journal (id, endpoint_id, registration_id, public_name, "
        "state, payload_json, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, 'prepared', ?, ?, ?) ON CONFLICT(id) DO "
        "NOTHING",
        {id, endpoint_id, registration_id, public_name, json_text(base::Json(payload)), now, now});
  });
  auto record = compaction(id);
  if (!record) throw std::logic_error("Ollama compaction journal vanished");
  return *record;
}

// Moves a journal to a new state and merges new members into its payload. Without an update the
// payload is written back with the content it had. The state name is not checked here.
base::JsonObject OllamaRepository::update_compaction(
    std::string_view journal_id, std::string_view state,
    const std::optional<base::JsonObject>& payload_update) const {
  const auto current = compaction(journal_id);
  if (!current) throw VelloxError("Ollama compaction journal is unavailable");
  // The dereference relies on journal_record putting a "payload" member into each record it
  // builds.
  base::Json payload = *current->find("payload");
  if (payload_update && payload.is_object()) {
    // The merge is shallow: {"a":1,"b":{"x":1}} updated with {"b":{"y":2}} becomes
    // {"a":1,"b":{"y":2}}, so a nested object has to be passed whole.
    for (const auto& member : *payload_update)
      payload.as_object().insert_or_assign(member.key, member.value);
  }
  const std::string now = utc_now();
  database_.session([&](Connection& connection) {
    connection.execute(
        "UPDATE runtime_compaction_journal SET state = ?, payload_json = ?, updated_at = ? WHERE "
        "id = ?",
        {state, json_text(payload), now, journal_id});
  });
  auto record = compaction(journal_id);
  // Reached when the journal row disappeared after the first lookup: the UPDATE then matches
  // nothing and raises no error, so this second read is what notices it.
  if (!record) throw VelloxError("Ollama compaction journal is unavailable");
  return *record;
}

std::optional<base::JsonObject> OllamaRepository::compaction(std::string_view journal_id) const {
  const auto row = database_.session([&](Connection& connection) {
    return connection.query_one("SELECT * FROM runtime_compaction_journal WHERE id = ?",
                                {journal_id});
  });
  if (!row) return std::nullopt;
  return journal_record(*row);
}

// Lists journals with the longest untouched first. With `recoverable_only` those in the two final
// states are left out; a journal in any other state, even one unknown here, still counts as
// unfinished. A new final state therefore has to be added to this query.
std::vector<base::JsonObject> OllamaRepository::compactions(bool recoverable_only) const {
  const auto rows = database_.session([&](Connection& connection) {
    return connection.query(
        recoverable_only
            ? "SELECT * FROM runtime_compaction_journal WHERE state NOT IN ('committed', "
              "'rolled-back') ORDER BY updated_at, id"
            : "SELECT * FROM runtime_compaction_journal ORDER BY updated_at, id");
  });
  std::vector<base::JsonObject> out;
  for (const Row& row : rows) out.push_back(journal_record(row));
  return out;
}

}  // namespace vellox::ollama_repository
