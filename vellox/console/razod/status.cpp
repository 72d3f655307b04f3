// The agent's account of itself: its status with rates and cache, and the node's standing in the
// network's contribution accounting.
#include "base/json.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {

using base::Json;
using base::model::boolean;
using base::model::enumeration;
using base::model::integer;
using base::model::literal;
using base::model::Model;
using base::model::nested;
using base::model::Record;
using base::model::RuleError;

namespace {

// Plain __int128 is a compiler extension, and __extension__ keeps pedantic builds from warning
// about it. validate_balance needs the width for a sum that may leave the 64-bit range.
__extension__ typedef __int128 int128;

// Attached to razod_agent_status through after, so it reads fields by type and leans on the field
// rules having passed. The first broken rule throws, so a record that breaks both reports the
// availability one.
void validate_state(Record& record) {
  // Both sides are booleans and equality is the error: available must be the opposite of "state is
  // unavailable". Available false with state "ready" gives false == false and throws; false with
  // "unavailable" gives false == true and passes.
  if (record.boolean("available") == (record.text("state") == "unavailable")) {
    throw RuleError("Zirad Arado availability and state disagree");
  }
  if (record.text("mode") == "direct" && record.boolean("peer_listener")) {
    throw RuleError("Direct mode cannot expose a peer listener");
  }
}

// The order decides which message a record with several faults gets: allowance against total, then
// the sum, then the level rules, which can therefore trust the balance.
void validate_balance(Record& record) {
  const std::int64_t remaining = record.integer("opening_remaining_bytes");
  if (remaining > record.integer("opening_total_bytes")) {
    throw RuleError("Razod opening allowance exceeds its total");
  }
  // Each term may be near the int64 limit; the balance is compared exactly.
  const int128 expected = static_cast<int128>(remaining) + record.integer("useful_uploaded_bytes") -
                          record.integer("karma_debit_bytes");
  // With 100 remaining, 50 uploaded and 200 debited, the balance must be -50. The stored value is
  // widened for the comparison, so a true sum above the int64 range matches no balance.
  const std::int64_t balance = record.integer("karma_balance_bytes");
  if (expected != balance) throw RuleError("Razod karma balance does not match its inputs");
  const std::string& level = record.text("level");
  // Welcome depends on the allowance alone and not on the sign: 1 remaining with a debit of 2
  // gives -1 and still passes.
  if (level == "welcome" && remaining == 0) {
    throw RuleError("Razod welcome state requires opening allowance");
  }
  if (level == "healthy" && balance < 0) {
    throw RuleError("Razod healthy state requires a non-negative balance");
  }
  // Zero counts as healthy, so both low levels need a balance of -1 or less.
  if ((level == "low" || level == "origin_backed") && balance >= 0) {
    throw RuleError("Razod low state requires a negative balance");
  }
}

// Shared rule for amounts that cannot go below zero. The karma balance uses a bare integer()
// instead, because debt makes it negative.
base::model::Field count() { return integer().ge(0); }

}  // namespace

// The model is built on the first call and the same object is returned afterwards, so callers may
// keep the reference. No rule ties the two fields together.
const Model& razod_cache_status() {
  static const Model model = detail::contract_model("RazodCacheStatus")
                                 .field("verified_bytes", count())
                                 .field("limit_bytes", count());
  return model;
}

const Model& razod_rates() {
  static const Model model = detail::contract_model("RazodRates")
                                 .field("download_bytes_per_second", count())
                                 .field("upload_bytes_per_second", count());
  return model;
}

// The nested models are fetched by function call while this one is built, so static initialization
// order across files does not matter.
const Model& razod_agent_status() {
  static const Model model =
      detail::contract_model("RazodAgentStatus")
          .field("format", enumeration({"vellox-razod-agent-status"}))
          .field("version", literal({Json(2)}))
          .field("protocol", literal({Json(RAZOD_LOCAL_IPC_PROTOCOL)}))
          .field("available", boolean())
          .field("state", enumeration({"starting", "ready", "degraded", "unavailable"}))
          .field("mode", enumeration({"auto", "direct"}))
          .field("peer_listener", boolean())
          .field("active_downloads", count())
          .field("rates", nested(razod_rates()))
          .field("cache", nested(razod_cache_status()))
          .after("validate_state", validate_state);
  return model;
}

// Exemption and low_since_unix default to null and are not tied to the level. Received bytes,
// availability and declined opportunities are reported but take no part in the balance.
const Model& razod_contribution() {
  static const Model model =
      detail::contract_model("RazodContribution")
          .field("format", enumeration({"vellox-razod-contribution"}))
          .field("version", literal({Json(1)}))
          .field("level", enumeration({"welcome", "healthy", "low", "origin_backed"}))
          .field("exemption", enumeration({"no_demand", "no_eligible_content", "nat_unavailable",
                                           "relay_unavailable", "metered_network",
                                           "battery_protection", "safety_stop"})
                                  .nullable()
                                  .default_value(nullptr))
          .field("window_seconds", integer().gt(0))
          .field("opening_total_bytes", count())
          .field("opening_remaining_bytes", count())
          .field("accelerated_received_bytes", count())
          .field("karma_debit_bytes", count())
          .field("useful_uploaded_bytes", count())
          .field("verified_availability_bytes", count())
          .field("declined_opportunities", count())
          .field("karma_balance_bytes", integer())
          .field("low_since_unix", count().nullable().default_value(nullptr))
          .field("evaluated_unix", count())
          .after("validate_balance", validate_balance);
  return model;
}

}  // namespace vellox::console::razod
