/*
 * Keeps a ledger in SQLite of what a node received and gave back over a sliding time window, and
 * derives a contribution level from it. The controller takes a finished download record, checks
 * its completion time, and has the store record a debit, an optional upload credit and a settled
 * marker, then returns a fresh snapshot. Events share one insertion path that makes a repeat of
 * the same event harmless and runs in one write transaction. Debits use up an opening allowance
 * first, and only the rest counts against the balance. Errors leave as ContributionFailure with a
 * stable code.
 */
#include "vellox-razod-agent/src/stores/contribution_store/contribution_store.hpp"

#include <fcntl.h>

#include <chrono>
#include <limits>
#include <system_error>

#include "base/fs.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"

namespace vellox_razod_agent::contribution_store {
namespace {

using base::Json;
using base::JsonObject;
using E = ContributionError;
// The 128-bit types hold products and sums of 64-bit counters that could overflow before their
// range is checked.
__extension__ typedef unsigned __int128 Uint128;
__extension__ typedef __int128 Int128;

// SQLite integers are signed 64-bit, so this is the largest count or time that can be stored.
constexpr std::uint64_t SIGNED_MAX =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Row limit applied separately to the event table and to the settled-download table, each time
// after expired rows have been pruned.
constexpr std::uint64_t MAXIMUM_EVENTS = 100000;
// How far ahead of the local clock a completion time may lie before it is rejected, to allow for
// small clock differences.
constexpr std::uint64_t FUTURE_TOLERANCE_SECONDS = 300;

[[noreturn]] void fail(E error) { throw ContributionFailure(error); }

// Converts a value for binding to SQL. Values above SIGNED_MAX fail with Overflow instead of
// turning negative in the database.
std::int64_t db(std::uint64_t value) {
  if (value > SIGNED_MAX) fail(E::Overflow);
  return static_cast<std::int64_t>(value);
}

// The reverse of db(): a null, a non-integer or a negative column is a Storage failure, so callers
// can treat the result as a plain unsigned count.
std::uint64_t stored(const base::sqlite::Value& value) {
  if (!value.is_integer() || value.integer() < 0) fail(E::Storage);
  return static_cast<std::uint64_t>(value.integer());
}

// The test compares against the room left below the maximum, because a + b itself would wrap
// before it could be checked.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) fail(E::Overflow);
  return a + b;
}

// Accepts 1 to 200 characters, the same length limit as the schema's checks. Upper-case letters
// are rejected, and the colon is allowed because the controller's prefixes such as "download:"
// need it.
bool valid_event_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Runs `body` inside BEGIN IMMEDIATE; any failure rolls back and becomes a ContributionFailure.
template <class Body>
auto immediate(base::sqlite::Connection& connection, Body body) {
  // IMMEDIATE takes the write lock before the body reads anything, so a value read in the body
  // can't be changed by another connection before it is written back. If BEGIN itself fails there
  // is no transaction to roll back.
  try {
    connection.execute_statements("BEGIN IMMEDIATE");
  } catch (const std::exception&) {
    fail(E::Storage);
  }
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      connection.commit();
    } else {
      // The result is held until the commit succeeds; a failed commit goes to the handlers below,
      // and the caller gets an exception rather than a result that was never stored.
      auto result = body();
      connection.commit();
      return result;
    }
  } catch (const ContributionFailure&) {
    // A failure raised by the body keeps its own code, such as Conflict or Capacity; other
    // exceptions become Storage.
    base::sqlite::rollback_quietly(connection);
    throw;
  } catch (const std::exception&) {
    base::sqlite::rollback_quietly(connection);
    fail(E::Storage);
  }
}

// Makes sure the database file exists as a regular file with owner-only access before SQLite opens
// it. A bare file name without a parent directory is Invalid.
void prepare_path(const std::filesystem::path& path) {
  if (path.empty() || !path.has_parent_path() || path.filename().empty()) fail(E::Invalid);
  const std::filesystem::path parent = path.parent_path();
  try {
    // Checked before the directories are made, since a symlinked parent would put the new file
    // somewhere else. The second look afterwards confirms that a real directory is now there.
    if (const auto entry = base::lstat_path(parent); entry && entry->is_symlink()) fail(E::Invalid);
    base::make_directories(parent, 0777);
    if (const auto entry = base::lstat_path(parent); !entry || !entry->is_directory()) {
      fail(E::Invalid);
    }
    const std::optional<base::FileStatus> entry = base::lstat_path(path);
    if (entry && entry->is_symlink()) fail(E::Invalid);
    if (entry && !entry->is_regular()) fail(E::Invalid);
    // O_NOFOLLOW makes the open fail if the last path component has become a symlink since the
    // check above. O_CREAT without O_EXCL keeps an existing database as it is.
    base::UniqueFd fd = base::open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Applied to the open descriptor, so it narrows the mode of a file that already existed as
    // well as of a new one, whatever the umask.
    base::set_permissions_fd(fd.get(), 0600);
    fd.close();
  } catch (const ContributionFailure&) {
    throw;
  } catch (const std::exception&) {
    fail(E::Storage);
  }
}

// Runs once, on a file whose user_version is 0. The state table is held to a single row. An event
// keeps both the declared bytes, used to recognise a repeat, and the balance bytes that really
// count, which can be lower. The expiry is stored with the event, so a later change of window
// length affects only new events.
constexpr std::string_view SCHEMA = R"(
CREATE TABLE contribution_state (
  singleton INTEGER PRIMARY KEY NOT NULL CHECK(singleton = 1),
  opening_total_bytes INTEGER NOT NULL CHECK(opening_total_bytes >= 0),
  opening_remaining_bytes INTEGER NOT NULL CHECK(opening_remaining_bytes >= 0),
  low_since_unix INTEGER CHECK(low_since_unix >= 0),
  created_unix INTEGER NOT NULL CHECK(created_unix >= 0),
  updated_unix INTEGER NOT NULL CHECK(updated_unix >= created_unix),
  CHECK(opening_remaining_bytes <= opening_total_bytes)
) STRICT;
CREATE TABLE contribution_event (
  event_id TEXT PRIMARY KEY NOT NULL CHECK(length(event_id) BETWEEN 1 AND 200),
  kind TEXT NOT NULL CHECK(kind IN ('accelerated_download', 'useful_upload',
                                    'verified_availability', 'declined_opportunity')),
  declared_bytes INTEGER NOT NULL CHECK(declared_bytes >= 0),
  balance_bytes INTEGER NOT NULL CHECK(balance_bytes >= 0),
  occurred_unix INTEGER NOT NULL CHECK(occurred_unix >= 0),
  expires_unix INTEGER NOT NULL CHECK(expires_unix > occurred_unix),
  CHECK(kind <> 'declined_opportunity' OR (declared_bytes = 0 AND balance_bytes = 0))
) STRICT;
CREATE INDEX contribution_event_window_idx
  ON contribution_event(expires_unix, occurred_unix, event_id);
)";

// Downloads already settled, kept apart from the events so that pruning an event never makes its
// download debit the allowance a second time. A file without the table gains it at open.
constexpr std::string_view SETTLED_SCHEMA = R"(
CREATE TABLE IF NOT EXISTS contribution_settled_download (
  download_id TEXT PRIMARY KEY NOT NULL CHECK(length(download_id) BETWEEN 1 AND 200),
  finished_unix INTEGER NOT NULL CHECK(finished_unix >= 0)
) STRICT;
)";

bool leap(std::uint64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the given civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Adding -3 to an unsigned month wraps round to the intended small value: March becomes 0,
  // December 9, while January and February become 10 and 11 of the year before.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Gives whole seconds since the epoch, or nothing when the clock is set before 1970; the
// controller reports that case as Clock.
std::optional<std::uint64_t> system_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// These strings become the exception's what() text. The switch has no default, so a compiler can
// warn about a new enumerator; the last return covers values outside the enumeration.
std::string_view code(ContributionError error) noexcept {
  switch (error) {
    case E::Invalid:
      return "contribution_invalid";
    case E::Conflict:
      return "contribution_conflict";
    case E::Corrupt:
      return "contribution_corrupt";
    case E::Storage:
      return "contribution_storage";
    case E::Overflow:
      return "contribution_overflow";
    case E::Clock:
      return "contribution_clock";
    case E::Lock:
      return "contribution_lock";
    case E::Capacity:
      return "contribution_capacity";
  }
  return "contribution_storage";
}

ContributionFailure::ContributionFailure(ContributionError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

// The names used in the snapshot's JSON. A value outside the enumeration falls back to "welcome".
std::string_view wire_name(ContributionLevel level) noexcept {
  switch (level) {
    case ContributionLevel::Welcome:
      return "welcome";
    case ContributionLevel::Healthy:
      return "healthy";
    case ContributionLevel::Low:
      return "low";
    case ContributionLevel::OriginBacked:
      return "origin_backed";
  }
  return "welcome";
}

std::string_view wire_name(ContributionExemption exemption) noexcept {
  switch (exemption) {
    case ContributionExemption::NoDemand:
      return "no_demand";
    case ContributionExemption::NoEligibleContent:
      return "no_eligible_content";
    case ContributionExemption::NatUnavailable:
      return "nat_unavailable";
    case ContributionExemption::RelayUnavailable:
      return "relay_unavailable";
    case ContributionExemption::MeteredNetwork:
      return "metered_network";
    case ContributionExemption::BatteryProtection:
      return "battery_protection";
    case ContributionExemption::SafetyStop:
      return "safety_stop";
  }
  return "no_demand";
}

// A missing exemption or low_since_unix is written as null, so the keys are the same in each
// document.
Json ContributionSnapshot::to_json() const {
  JsonObject object;
  object.insert_or_assign("format", "vellox-razod-contribution");
  object.insert_or_assign("version", 1);
  object.insert_or_assign("level", std::string(wire_name(level)));
  object.insert_or_assign("exemption",
                          exemption ? Json(std::string(wire_name(*exemption))) : Json(nullptr));
  object.insert_or_assign("window_seconds", window_seconds);
  object.insert_or_assign("opening_total_bytes", opening_total_bytes);
  object.insert_or_assign("opening_remaining_bytes", opening_remaining_bytes);
  object.insert_or_assign("accelerated_received_bytes", accelerated_received_bytes);
  object.insert_or_assign("karma_debit_bytes", karma_debit_bytes);
  object.insert_or_assign("useful_uploaded_bytes", useful_uploaded_bytes);
  object.insert_or_assign("verified_availability_bytes", verified_availability_bytes);
  object.insert_or_assign("declined_opportunities", declined_opportunities);
  object.insert_or_assign("karma_balance_bytes", karma_balance_bytes);
  object.insert_or_assign("low_since_unix", low_since_unix ? Json(*low_since_unix) : Json(nullptr));
  object.insert_or_assign("evaluated_unix", evaluated_unix);
  return Json(std::move(object));
}

std::filesystem::path contribution_store_path(const std::filesystem::path& state_database) {
  std::filesystem::path path = state_database;
  // Replaces the last extension and so keeps the file beside the state database: "state.sqlite"
  // becomes "state.contribution.sqlite".
  path.replace_extension("contribution.sqlite");
  return path;
}

// Reads a UTC time such as "2023-11-14T22:13:20.5Z", which gives 1700000000: day 19675 times
// 86400, plus 80000 seconds. Any other form gives no value. The length check comes first, because
// the fixed positions below are read without further bounds checks.
std::optional<std::uint64_t> parse_completion_time(std::string_view text) {
  if (text.size() < 20 || text.size() > 40 || text.back() != 'Z') return std::nullopt;
  const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
             minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // What stands between the seconds and the final Z: empty for a 20-character text, otherwise a
  // dot and at least one digit. The fraction is checked but dropped, so times round down.
  const std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.front() != '.') return std::nullopt;
    for (const char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Years before 1970 are refused, which keeps the day count from being negative when it is made
  // unsigned below. A leap second written as 60 is refused too.
  if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  // The month was checked above, so the index is in range. February has 29 days in 2000 and 2024
  // but 28 in 2100.
  const unsigned month_days = DAYS[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0);
  if (*day > month_days) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, *month, *day);
  return static_cast<std::uint64_t>(days) * 86400 + *hour * 3600ULL + *minute * 60ULL + *second;
}

// ---- The SQLite store ---------------------------------------------------------------------------

std::unique_ptr<SqliteContributionStore> SqliteContributionStore::open(
    const std::filesystem::path& path, const ContributionPolicy& policy, std::uint64_t now_unix) {
  // Must come first: resolving the real path below needs a file that exists.
  prepare_path(path);
  std::filesystem::path canonical;
  try {
    canonical = base::real_path_strict(path);
  } catch (const std::exception&) {
    fail(E::Storage);
  }
  std::optional<base::sqlite::Connection> connection;
  try {
    connection = base::sqlite::Connection::open(
        canonical, {.busy_timeout_ms = 5000, .implicit_transactions = false, .through_fs = true});
  } catch (const std::exception&) {
    fail(E::Storage);
  }
  const ContributionPolicy& p = policy;
  // The window is 1 second to 366 days. A debit rate between 0 and 1 means a debit never exceeds
  // the bytes received. Byte limits must fit a signed column, and a grace period longer than the
  // window is refused.
  if (p.window_seconds < 1 || p.window_seconds > 31622400 || p.opening_total_bytes > SIGNED_MAX ||
      p.debit_numerator < 1 || p.debit_denominator < p.debit_numerator ||
      p.availability_cap_bytes > SIGNED_MAX || p.origin_min_declined_opportunities < 1 ||
      p.origin_min_declined_opportunities > 100 || p.origin_grace_seconds > p.window_seconds) {
    fail(E::Invalid);
  }
  // Owned by the pointer before configure() runs, so a failure there destroys the store.
  std::unique_ptr<SqliteContributionStore> store(
      new SqliteContributionStore(std::move(canonical), std::move(*connection), policy));
  store->configure(now_unix);
  return store;
}

// Narrows SQLite's write-ahead log and shared-memory files to owner-only access, since they can
// hold the same rows as the main file. A sidecar that doesn't exist yet is skipped, which is why
// configure() calls this again after its writes.
void SqliteContributionStore::harden_sidecars() {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path sidecar = path_.string() + suffix;
    try {
      const std::optional<base::FileStatus> entry = base::lstat_path(sidecar);
      if (!entry) continue;
      if (!entry->is_regular()) fail(E::Storage);
      base::UniqueFd fd = base::open_file(sidecar, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      base::set_permissions_fd(fd.get(), 0600);
    } catch (const ContributionFailure&) {
      throw;
    } catch (const std::exception&) {
      fail(E::Storage);
    }
  }
}

void SqliteContributionStore::configure(std::uint64_t now_unix) {
  std::int64_t version = 0;
  try {
    connection_.set_busy_timeout(5000);
    connection_.execute_script(
        "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; PRAGMA trusted_schema = OFF; "
        "PRAGMA secure_delete = ON;");
    connection_.query_one("PRAGMA journal_mode = WAL;");
  } catch (const std::exception&) {
    fail(E::Storage);
  }
  harden_sidecars();
  try {
    // SQLite reports 0 for a new file, so 0 means the tables still have to be made. Versions other
    // than 0 and 1 are rejected before anything in the tables is read.
    version = connection_.query_one("PRAGMA user_version")->operator[](0).integer();
  } catch (const std::exception&) {
    fail(E::Storage);
  }
  if (version > 1 || version < 0) fail(E::Corrupt);
  if (version == 0) {
    // Converted before the transaction starts, so an out-of-range value fails with Overflow and
    // leaves no tables behind.
    const std::int64_t total = db(policy_.opening_total_bytes);
    const std::int64_t now = db(now_unix);
    immediate(connection_, [&] {
      connection_.execute_statements(SCHEMA);
      connection_.execute(
          "INSERT INTO contribution_state (singleton, opening_total_bytes, "
          "opening_remaining_bytes, low_since_unix, created_unix, updated_unix) "
          "VALUES (1, ?, ?, NULL, ?, ?)",
          {total, total, now, now});
      // Set in the same transaction as the tables and the state row. An interrupted creation
      // therefore leaves version 0 and no tables, and the next open can start again.
      connection_.execute_statements("PRAGMA user_version = 1");
    });
  }
  validate_state();
  // Runs at each open, not just for new files, so a version 1 file made without this table gets it
  // with no change of version.
  immediate(connection_, [&] { connection_.execute_statements(SETTLED_SCHEMA); });
  harden_sidecars();
}

// Checks again in code what the schema's constraints promise, since the file may come from
// elsewhere or be damaged. Exactly one state row must exist, with remaining no larger than total
// and updated no earlier than created.
void SqliteContributionStore::validate_state() {
  try {
    const auto count = connection_.query_one("SELECT COUNT(*) FROM contribution_state");
    if (!count || (*count)[0].integer() != 1) fail(E::Corrupt);
    const auto row = connection_.query_one(
        "SELECT opening_total_bytes, opening_remaining_bytes, created_unix, updated_unix "
        "FROM contribution_state WHERE singleton = 1");
    if (!row) fail(E::Corrupt);
    // Types are checked before the values are taken as integers below.
    for (std::size_t i = 0; i < 4; ++i) {
      if (!(*row)[i].is_integer()) fail(E::Corrupt);
    }
    const std::int64_t total = (*row)[0].integer(), remaining = (*row)[1].integer(),
                       created = (*row)[2].integer(), updated = (*row)[3].integer();
    if (total < 0 || remaining < 0 || remaining > total || created < 0 || updated < created) {
      fail(E::Corrupt);
    }
  } catch (const ContributionFailure&) {
    throw;
  } catch (const std::exception&) {
    // A file whose tables are missing or malformed.
    fail(E::Corrupt);
  }
}

// Sums the events live at the given moment: one that expires exactly then is out, one that
// occurred exactly then is in, and one dated later doesn't count yet. Callers run it inside
// immediate(), which turns a database error here into Storage.
ContributionAggregate SqliteContributionStore::aggregate(std::uint64_t at_unix) {
  const std::int64_t at = db(at_unix);
  const auto row = connection_.query_one(
      "SELECT "
      "COALESCE(SUM(CASE WHEN kind = 'accelerated_download' THEN declared_bytes END), 0), "
      "COALESCE(SUM(CASE WHEN kind = 'accelerated_download' THEN balance_bytes END), 0), "
      "COALESCE(SUM(CASE WHEN kind = 'useful_upload' THEN balance_bytes END), 0), "
      "COALESCE(SUM(CASE WHEN kind = 'verified_availability' THEN balance_bytes END), 0), "
      "COUNT(CASE WHEN kind = 'declined_opportunity' THEN 1 END) "
      "FROM contribution_event WHERE expires_unix > ? AND occurred_unix <= ?",
      {at, at});
  if (!row) fail(E::Storage);
  return ContributionAggregate{.accelerated_received_bytes = stored((*row)[0]),
                               .karma_debit_bytes = stored((*row)[1]),
                               .useful_uploaded_bytes = stored((*row)[2]),
                               .verified_availability_bytes = stored((*row)[3]),
                               .declined_opportunities = stored((*row)[4])};
}

// The shared path for inserting an event. The balance callable is run inside the transaction,
// after the duplicate and capacity checks, so whatever it changes is undone if the insert fails
// and isn't repeated for an event already recorded.
template <class Balance>
void SqliteContributionStore::credit(std::string_view event_id, std::string_view kind,
                                     std::uint64_t declared, std::uint64_t occurred_unix,
                                     Balance balance) {
  if (!valid_event_id(event_id)) fail(E::Invalid);
  // The expiry is computed and range-checked before the transaction, so an event too far in the
  // future fails with Overflow without taking the write lock.
  const std::uint64_t expires_unix = add(occurred_unix, policy_.window_seconds);
  const std::int64_t occurred = db(occurred_unix);
  const std::int64_t expires = db(expires_unix);
  const std::int64_t declared_db = db(declared);
  immediate(connection_, [&] {
    const auto existing = connection_.query_one(
        "SELECT kind, declared_bytes FROM contribution_event WHERE event_id = ?",
        {std::string(event_id)});
    if (existing) {
      // A repeat with the same kind and declared bytes succeeds without doing anything, which lets
      // a caller retry. The time isn't compared. The same id with another kind or size is a
      // Conflict.
      if ((*existing)[0].text() == kind && (*existing)[1].integer() == declared_db) return;
      fail(E::Conflict);
    }
    // Prunes by the new event's own time, not the clock, and before counting, so expired rows
    // don't use up the capacity.
    connection_.execute("DELETE FROM contribution_event WHERE expires_unix <= ?", {occurred});
    const auto count = connection_.query_one("SELECT COUNT(*) FROM contribution_event");
    if (!count || stored((*count)[0]) >= MAXIMUM_EVENTS) fail(E::Capacity);
    const std::int64_t balance_db = db(balance());
    if (connection_.execute(
            "INSERT INTO contribution_event (event_id, kind, declared_bytes, balance_bytes, "
            "occurred_unix, expires_unix) VALUES (?, ?, ?, ?, ?, ?)",
            {std::string(event_id), std::string(kind), declared_db, balance_db, occurred,
             expires}) != 1) {
      fail(E::Storage);
    }
    // MAX keeps the time from moving backwards when an older event arrives late, which would
    // otherwise break the schema's rule that updated_unix is not below created_unix.
    connection_.execute(
        "UPDATE contribution_state SET updated_unix = MAX(updated_unix, ?) WHERE singleton = 1",
        {occurred});
  });
}

void SqliteContributionStore::settle_download(std::string_view event_id, std::uint64_t bytes,
                                              std::uint64_t occurred_unix) {
  // Adding the denominator minus one makes the division round up, so a small download still costs
  // something. At a rate of 1/4, 10 bytes give (10 + 3) / 4 = 3. The product is taken in 128 bits
  // because it can exceed 64.
  const Uint128 scaled =
      static_cast<Uint128>(bytes) * policy_.debit_numerator + policy_.debit_denominator - 1;
  const Uint128 debit128 = scaled / policy_.debit_denominator;
  if (debit128 > std::numeric_limits<std::uint64_t>::max()) fail(E::Overflow);
  const auto debit = static_cast<std::uint64_t>(debit128);
  credit(event_id, "accelerated_download", bytes, occurred_unix, [&] {
    const auto row = connection_.query_one(
        "SELECT opening_remaining_bytes FROM contribution_state WHERE singleton = 1");
    if (!row) fail(E::Corrupt);
    const std::uint64_t remaining = stored((*row)[0]);
    // The allowance pays first and the event records only the shortfall. A debit of 3 with 2 bytes
    // remaining takes the allowance to 0 and stores a balance of 1.
    const std::uint64_t covered = std::min(debit, remaining);
    // Updates only if the remaining value is still the one just read; a count other than 1 aborts
    // the whole event.
    if (connection_.execute("UPDATE contribution_state SET opening_remaining_bytes = ? "
                            "WHERE singleton = 1 AND opening_remaining_bytes = ?",
                            {db(remaining - covered), db(remaining)}) != 1) {
      fail(E::Conflict);
    }
    return debit - covered;
  });
}

void SqliteContributionStore::settle_upload(std::string_view event_id, std::uint64_t bytes,
                                            std::uint64_t occurred_unix) {
  // An upload of zero bytes is refused, whereas settle_download accepts zero.
  if (!valid_event_id(event_id) || bytes == 0) fail(E::Invalid);
  credit(event_id, "useful_upload", bytes, occurred_unix, [&] { return bytes; });
}

void SqliteContributionStore::grant_availability(std::string_view event_id, std::uint64_t bytes,
                                                 std::uint64_t occurred_unix) {
  if (!valid_event_id(event_id) || bytes == 0) fail(E::Invalid);
  credit(event_id, "verified_availability", bytes, occurred_unix, [&] {
    // Room under the cap is measured over the window ending at this event's time. With a cap of
    // 100 and 80 already granted, a grant of 50 stores a balance of 20. Once the cap is reached
    // the event is still recorded, with a balance of 0, so a repeat is recognised.
    const std::uint64_t granted = aggregate(occurred_unix).verified_availability_bytes;
    const std::uint64_t room =
        policy_.availability_cap_bytes > granted ? policy_.availability_cap_bytes - granted : 0;
    return std::min(bytes, room);
  });
}

void SqliteContributionStore::record_declined_opportunity(std::string_view event_id,
                                                          std::uint64_t occurred_unix) {
  // Counts as an event only; the schema requires both byte fields to be zero for this kind.
  credit(event_id, "declined_opportunity", 0, occurred_unix, [] { return std::uint64_t{0}; });
}

// Not a plain read: it deletes expired events and stores when the low period began, so it needs
// the write transaction. The pruning, sums and level all use the same now_unix.
ContributionSnapshot SqliteContributionStore::snapshot(
    std::uint64_t now_unix, std::optional<ContributionExemption> exemption) {
  const std::int64_t now = db(now_unix);
  return immediate(connection_, [&] {
    connection_.execute("DELETE FROM contribution_event WHERE expires_unix <= ?", {now});
    const auto row = connection_.query_one(
        "SELECT opening_total_bytes, opening_remaining_bytes, low_since_unix "
        "FROM contribution_state WHERE singleton = 1");
    if (!row) fail(E::Corrupt);
    const std::uint64_t total = stored((*row)[0]);
    const std::uint64_t remaining = stored((*row)[1]);
    std::optional<std::uint64_t> low_since;
    if (!(*row)[2].is_null()) low_since = stored((*row)[2]);
    const ContributionAggregate sums = aggregate(now_unix);
    // Signed, because debits can exceed what was given back. With 0 remaining, 500 uploaded and
    // 800 debited, the balance is -300.
    const Int128 balance128 = static_cast<Int128>(remaining) +
                              static_cast<Int128>(sums.useful_uploaded_bytes) -
                              static_cast<Int128>(sums.karma_debit_bytes);
    if (balance128 > std::numeric_limits<std::int64_t>::max() ||
        balance128 < std::numeric_limits<std::int64_t>::min()) {
      fail(E::Overflow);
    }
    const auto balance = static_cast<std::int64_t>(balance128);
    // An origin-backed level needs a negative balance, enough declined opportunities and no
    // exemption. One exemption is enough to stop it.
    const bool candidate = !exemption && balance < 0 &&
                           sums.declined_opportunities >= policy_.origin_min_declined_opportunities;
    // Keeps the first moment of an unbroken low period and starts one now if there was none. As
    // soon as a condition fails the stored time is cleared, and a later low period starts its
    // grace afresh.
    const std::optional<std::uint64_t> new_low =
        candidate ? std::optional<std::uint64_t>(low_since.value_or(now_unix)) : std::nullopt;
    if (new_low) db(*new_low);
    ContributionLevel level = ContributionLevel::Healthy;
    // While some of the opening allowance remains the level is Welcome, whatever the other figures
    // say.
    if (remaining > 0) {
      level = ContributionLevel::Welcome;
    } else if (candidate) {
      // Counts as 0 if the clock has gone back behind the stored start. With a start of 1000 and a
      // grace of 600, the level is Low at 1599 and OriginBacked at 1600.
      const std::uint64_t since = now_unix > *new_low ? now_unix - *new_low : 0;
      level = since >= policy_.origin_grace_seconds ? ContributionLevel::OriginBacked
                                                    : ContributionLevel::Low;
    } else if (balance < 0) {
      // A negative balance with an exemption or too few declined opportunities is Low as well, but
      // no grace period runs.
      level = ContributionLevel::Low;
    }
    connection_.execute(
        "UPDATE contribution_state SET low_since_unix = ?, updated_unix = MAX(updated_unix, ?) "
        "WHERE singleton = 1",
        {new_low ? base::sqlite::Value(db(*new_low)) : base::sqlite::Value(nullptr), now});
    return ContributionSnapshot{.level = level,
                                .exemption = exemption,
                                .window_seconds = policy_.window_seconds,
                                .opening_total_bytes = total,
                                .opening_remaining_bytes = remaining,
                                .accelerated_received_bytes = sums.accelerated_received_bytes,
                                .karma_debit_bytes = sums.karma_debit_bytes,
                                .useful_uploaded_bytes = sums.useful_uploaded_bytes,
                                .verified_availability_bytes = sums.verified_availability_bytes,
                                .declined_opportunities = sums.declined_opportunities,
                                .karma_balance_bytes = balance,
                                .low_since_unix = new_low,
                                .evaluated_unix = now_unix};
  });
}

bool SqliteContributionStore::download_settled(std::string_view download_id,
                                               std::uint64_t now_unix) {
  if (!valid_event_id(download_id)) fail(E::Invalid);
  try {
    const auto row = connection_.query_one(
        "SELECT finished_unix FROM contribution_settled_download WHERE download_id = ?",
        {std::string(download_id)});
    if (!row) return false;
    // A marker older than the window counts as absent even if it hasn't been deleted yet. With
    // finished at 1000 and a window of 600, the answer is true at 1599 and false at 1600.
    return add(stored((*row)[0]), policy_.window_seconds) > now_unix;
  } catch (const ContributionFailure&) {
    throw;
  } catch (const std::exception&) {
    fail(E::Storage);
  }
}

void SqliteContributionStore::mark_download_settled(std::string_view download_id,
                                                    std::uint64_t finished_unix,
                                                    std::uint64_t now_unix) {
  if (!valid_event_id(download_id)) fail(E::Invalid);
  const std::int64_t finished = db(finished_unix);
  // A marker matters only while its download lies within the window at the time of asking; a
  // later download's completion time says nothing about that.
  const std::int64_t horizon =
      db(now_unix > policy_.window_seconds ? now_unix - policy_.window_seconds : 0);
  immediate(connection_, [&] {
    // Uses the same boundary as download_settled(): at 1600 with a window of 600 the horizon is
    // 1000, so a marker finished at 1000 goes exactly when it stops counting.
    connection_.execute("DELETE FROM contribution_settled_download WHERE finished_unix <= ?",
                        {horizon});
    const auto count = connection_.query_one("SELECT COUNT(*) FROM contribution_settled_download");
    if (!count || stored((*count)[0]) >= MAXIMUM_EVENTS) fail(E::Capacity);
    // A second mark for the same download keeps the first completion time.
    connection_.execute(
        "INSERT INTO contribution_settled_download (download_id, finished_unix) VALUES (?, ?) "
        "ON CONFLICT(download_id) DO NOTHING",
        {std::string(download_id), finished});
  });
}

// ---- The controller
// ------------------------------------------------------------------------------

ContributionController::ContributionController(std::unique_ptr<ContributionStore> store)
    : store_(std::move(store)) {
  if (!store_) fail(E::Invalid);
}

// Returns a copy made under its own mutex, so reading it doesn't wait for a database operation
// that holds the store mutex.
std::optional<ContributionExemption> ContributionController::exemption() const {
  std::lock_guard lock(exemption_mutex_);
  return exemption_;
}

ContributionSnapshot ContributionController::snapshot_now() {
  const std::optional<std::uint64_t> now = system_now();
  if (!now) fail(E::Clock);
  return snapshot(*now);
}

ContributionSnapshot ContributionController::snapshot(std::uint64_t now_unix) {
  // Read before the store is locked, so the two mutexes aren't held together here; this leaves no
  // lock order to keep.
  const std::optional<ContributionExemption> current = exemption();
  std::lock_guard lock(store_mutex_);
  return store_->snapshot(now_unix, current);
}

ContributionSnapshot ContributionController::settle_completed_download_from_record(
    const state::DownloadRecord& record) {
  // A record without a completion time, or with one that can't be parsed, is Invalid. The time
  // matters because it, not the moment of settling, places the events in the window.
  if (!record.finished_at) fail(E::Invalid);
  const std::optional<std::uint64_t> finished = parse_completion_time(*record.finished_at);
  if (!finished) fail(E::Invalid);
  const std::optional<std::uint64_t> now = system_now();
  if (!now) fail(E::Clock);
  return settle_completed_download_at(record, *finished, *now);
}

ContributionSnapshot ContributionController::settle_completed_download_at(
    const state::DownloadRecord& record, std::uint64_t finished_unix, std::uint64_t now_unix) {
  if (record.status != state::DownloadStatus::Completed) fail(E::Invalid);
  // Taken before this method locks the store mutex, since snapshot() locks it itself. It also
  // supplies the window length used below.
  ContributionSnapshot current = snapshot(now_unix);
  // A download that already left the window changes nothing and just gets the current snapshot.
  // The first test keeps the sum in the second from wrapping.
  if (finished_unix > std::numeric_limits<std::uint64_t>::max() - current.window_seconds ||
      finished_unix + current.window_seconds <= now_unix) {
    return current;
  }
  // Stops at the largest value instead of wrapping. With now at 1000, a completion at 1300 is
  // accepted and one at 1301 fails with Clock.
  const std::uint64_t latest =
      now_unix > std::numeric_limits<std::uint64_t>::max() - FUTURE_TOLERANCE_SECONDS
          ? std::numeric_limits<std::uint64_t>::max()
          : now_unix + FUTURE_TOLERANCE_SECONDS;
  if (finished_unix > latest) fail(E::Clock);
  const state::SourceAccounting& s = record.sources;
  // Adds the bytes from peers, the LAN and relays, then takes off discarded ones, never going
  // below 0. With 700, 200 and 100 received and 300 discarded, 700 bytes are charged.
  const std::uint64_t received = add(add(s.peer_bytes, s.lan_bytes), s.relay_bytes);
  const std::uint64_t accelerated = received > s.discarded_bytes ? received - s.discarded_bytes : 0;
  const std::optional<ContributionExemption> current_exemption = exemption();
  std::lock_guard lock(store_mutex_);
  // The check, the events and the marker run under one hold of the store mutex, so two calls on
  // this controller can't both find the same download unsettled.
  if (!store_->download_settled(record.id, now_unix)) {
    // The prefixes give the debit and the upload credit of one download separate event ids. They
    // count towards the 200-character limit, so a record with uploads can have an id of at most
    // 184 characters.
    store_->settle_download("download:" + record.id, accelerated, finished_unix);
    if (record.uploaded_bytes > 0) {
      store_->settle_upload("download-upload:" + record.id, record.uploaded_bytes, finished_unix);
    }
    // Written last, because the steps are separate transactions. If one fails before this, no
    // marker exists and a retry goes through them again; events already recorded with the same
    // bytes are left alone.
    store_->mark_download_settled(record.id, finished_unix, now_unix);
  }
  // Calls the store directly because the mutex is already held, and returns figures that include
  // what was just settled.
  return store_->snapshot(now_unix, current_exemption);
}

}  // namespace vellox_razod_agent::contribution_store
