/*
 * Checks the agent status and contribution models with tables whose rows hold a label, a JSON
 * document and the expected outcome, which is "ok" or an error text. Two builders fill in a
 * document that meets the field rules and take as parameters the values that the cross-field rules
 * compare; edited then changes single keys for the other cases. Field errors are expected under
 * the field's path, and errors from the cross-field rules under "-". Each test ends by validating
 * one more document and looking into the resulting record, for dropped keys or for null defaults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using namespace testing;

// The parameters are the four fields validate_state reads. Nothing is checked here, so
// contradictory combinations can be built. The protocol number in the text must equal
// RAZOD_LOCAL_IPC_PROTOCOL, or the rows expecting "ok" would fail.
Json agent_status(bool available, const char* state, const char* mode, bool listener) {
  Json s = parse_json(
      R"({"format":"vellox-razod-agent-status","version":2,"protocol":2,"active_downloads":0,)"
      R"("rates":{"download_bytes_per_second":0,"upload_bytes_per_second":0},)"
      R"("cache":{"verified_bytes":0,"limit_bytes":0}})");
  // These four keys are absent from the text above, and the model gives them no default, so each
  // has to be set.
  s["available"] = available;
  s["state"] = state;
  s["mode"] = mode;
  s["peer_listener"] = listener;
  return s;
}

// The rows cover all eight pairs of availability and state, and all four pairs of mode and
// listener. The row with both rules broken pins their order. The typed rows show that values are
// not converted: 2.0 is not the literal 2, 1 is not a boolean and "3" is not an integer.
TEST(RazodStatus, AvailabilityStateAndModeAgree) {
  constexpr const char* disagree = "-: Zirad Arado availability and state disagree";
  constexpr const char* listener = "-: Direct mode cannot expose a peer listener";
  // Base for the single-key edits below. It passes as it stands, so an error in an edited row
  // comes from that edit.
  const Json ready = agent_status(true, "ready", "auto", true);
  check(
      razod_agent_status(),
      {
          {"the status with no agent", agent_status(false, "unavailable", "auto", false), "ok"},
          {"ready with a listener", ready, "ok"},
          {"degraded", agent_status(true, "degraded", "auto", false), "ok"},
          {"direct without a listener", agent_status(true, "starting", "direct", false), "ok"},
          {"available yet unavailable", agent_status(true, "unavailable", "auto", false), disagree},
          {"unavailable yet ready", agent_status(false, "ready", "auto", false), disagree},
          {"unavailable yet starting", agent_status(false, "starting", "auto", false), disagree},
          {"unavailable yet degraded", agent_status(false, "degraded", "auto", false), disagree},
          {"direct with a listener", agent_status(true, "ready", "direct", true), listener},
          {"both rules broken", agent_status(false, "ready", "direct", true), disagree},
          {"protocol 3", edited(ready, [](Json& s) { s["protocol"] = 3; }),
           "protocol: <literal_error>"},
          {"version 1", edited(ready, [](Json& s) { s["version"] = 1; }),
           "version: <literal_error>"},
          {"version 2.0", edited(ready, [](Json& s) { s["version"] = 2.0; }),
           "version: <literal_error>"},
          {"other format",
           edited(ready, [](Json& s) { s["format"] = "vellox-razod-contribution"; }),
           "format: <enum>"},
          {"available as 1", edited(ready, [](Json& s) { s["available"] = 1; }),
           "available: <bool_type>"},
          {"downloads as text", edited(ready, [](Json& s) { s["active_downloads"] = "3"; }),
           "active_downloads: <int_type>"},
          {"negative rate",
           edited(ready, [](Json& s) { s["rates"]["upload_bytes_per_second"] = -1; }),
           "rates.upload_bytes_per_second: <greater_than_equal>"},
          {"cache over its limit",
           edited(ready, [](Json& s) { s["cache"]["verified_bytes"] = 10; }), "ok"},
      });
  // Undeclared keys are dropped, also inside the nested records.
  const base::model::Record record = razod_agent_status().validate(edited(ready, [](Json& s) {
    // Neither key is declared, one at the top level and one inside the cache. Validation has to
    // accept the document, since an exception here would fail the test before the lookups.
    s["uptime"] = 5;
    s["cache"]["entries"] = 2;
  }));
  EXPECT_EQ(record.raw().find("uptime"), nullptr);
  EXPECT_EQ(record.get("cache").find("entries"), nullptr);
}

// The parameters are the level and the terms of the balance. The fixed 7, 8 and 9 sit in fields
// outside the sum; if one were counted by mistake, rows such as "healthy at zero" would stop
// matching.
Json contribution(const char* level, std::int64_t remaining, std::int64_t uploaded,
                  std::int64_t debit, std::int64_t balance) {
  Json c = parse_json(
      R"({"format":"vellox-razod-contribution","version":1,"window_seconds":86400,)"
      R"("opening_total_bytes":1000,"accelerated_received_bytes":7,)"
      R"("verified_availability_bytes":8,"declined_opportunities":9,"evaluated_unix":0})");
  // Exemption and low_since_unix stay absent from the document, which the null checks at the end
  // of the contribution test rely on.
  c["level"] = level;
  c["opening_remaining_bytes"] = remaining;
  c["useful_uploaded_bytes"] = uploaded;
  c["karma_debit_bytes"] = debit;
  c["karma_balance_bytes"] = balance;
  return c;
}

// The first row works out as 100 + 50 - 200 = -50, and the next claims -49 to show that a
// difference of one byte is caught. The row with 1001 remaining of 1000 also has a wrong balance,
// and expects the allowance message because that rule runs first. Zero is tried with the healthy
// and both low levels to fix the boundary.
TEST(RazodStatus, ContributionBalanceFollowsItsInputsAndLevel) {
  constexpr const char* mismatch = "-: Razod karma balance does not match its inputs";
  constexpr const char* low = "-: Razod low state requires a negative balance";
  // In 64-bit arithmetic max + max would wrap to -2, which is the balance the wrapping row claims,
  // so it would pass unless the sum is wider. That row also raises the opening total, since a
  // remaining allowance of max would otherwise fail against 1000 first.
  constexpr std::int64_t max = INT64_MAX;
  check(razod_contribution(),
        {
            {"low with a debt", contribution("low", 100, 50, 200, -50), "ok"},
            {"balance one off", contribution("low", 100, 50, 200, -49), mismatch},
            {"remaining equals total", contribution("healthy", 1000, 0, 0, 1000), "ok"},
            {"remaining over total, balance off too", contribution("healthy", 1001, 0, 0, 5),
             "-: Razod opening allowance exceeds its total"},
            {"welcome without allowance", contribution("welcome", 0, 10, 0, 10),
             "-: Razod welcome state requires opening allowance"},
            {"welcome in debt", contribution("welcome", 1, 0, 2, -1), "ok"},
            {"healthy at zero", contribution("healthy", 0, 0, 0, 0), "ok"},
            {"healthy in debt", contribution("healthy", 0, 0, 1, -1),
             "-: Razod healthy state requires a non-negative balance"},
            {"low at zero", contribution("low", 0, 0, 0, 0), low},
            {"origin backed at zero", contribution("origin_backed", 0, 0, 0, 0), low},
            {"origin backed in debt", contribution("origin_backed", 0, 0, 1, -1), "ok"},
            // The sum of two counters near the int64 limit is compared without wrap-around.
            {"large terms",
             edited(contribution("healthy", 0, max, max, 0),
                    [](Json& c) { c["opening_total_bytes"] = INT64_MAX; }),
             "ok"},
            {"large terms that wrap",
             edited(contribution("low", max, max, 0, -2),
                    [](Json& c) { c["opening_total_bytes"] = INT64_MAX; }),
             mismatch},
            {"window 0",
             edited(contribution("healthy", 0, 0, 0, 0), [](Json& c) { c["window_seconds"] = 0; }),
             "window_seconds: <greater_than>"},
            {"exemption with any level",
             edited(contribution("low", 0, 0, 1, -1),
                    [](Json& c) {
                      // Both optional fields are given real values here, showing that they are
                      // accepted next to a level and are not compared with it.
                      c["exemption"] = "metered_network";
                      c["low_since_unix"] = 5;
                    }),
             "ok"},
            {"unknown exemption",
             edited(contribution("low", 0, 0, 1, -1), [](Json& c) { c["exemption"] = "tired"; }),
             "exemption: <enum>"},
            {"negative low since",
             edited(contribution("low", 0, 0, 1, -1), [](Json& c) { c["low_since_unix"] = -1; }),
             "low_since_unix: <greater_than_equal>"},
        });
  // All terms are zero, so the balance of 0 is right and healthy is allowed. Validation succeeds
  // and the record shows what the model fills in.
  const base::model::Record record =
      razod_contribution().validate(contribution("healthy", 0, 0, 0, 0));
  EXPECT_TRUE(record.is_null("exemption"));
  EXPECT_TRUE(record.is_null("low_since_unix"));
}

}  // namespace
}  // namespace vellox::console::razod
