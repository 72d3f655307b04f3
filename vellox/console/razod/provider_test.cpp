/*
 * Runs the three provider models against tables of documents, in the order an enrollment uses
 * them: request, transition, receipt. Small builders return a valid document, and the rows change
 * one member or pick other arguments, so the expected text shows which check refused it. A path
 * that starts with a dash marks a rule comparing several members; a member name marks a field
 * check. One receipt row breaks two conditions to fix which is reported first.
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

// Leaves out adapter_namespace, format, product and version, so the test below also shows that
// their defaults are filled in.
Json enrollment() {
  Json e = parse_json(R"({"consent_generation":1,"opt_in":true})");
  for (const char* key : {"capability_manifest_sha256", "consent_receipt_sha256",
                          "device_id_sha256", "idempotency_key_sha256", "installation_id_sha256"}) {
    // The same digest serves for all five members, since the model checks their form and does not
    // compare them with each other.
    e[key] = sha('1');
  }
  return e;
}

// Covers the defaults first, then the opt-in, the product and the edges of the numeric and digest
// fields.
TEST(RazodProvider, EnrollmentRequestIsAnExplicitOptInForThisProduct) {
  // Validated directly instead of through the table, because the test has to read the filled-in
  // defaults from the resulting record.
  const base::model::Record record = compute_provider_enrollment_request().validate(enrollment());
  EXPECT_EQ(record.text("adapter_namespace"), "ai.personal.compute.capture.v1");
  EXPECT_EQ(record.text("format"), "vellox-compute-provider-enrollment-request-v1");
  EXPECT_EQ(record.text("product"), "ai");
  EXPECT_EQ(record.integer("version"), 1);
  // Returns a fresh document per row, so a change made for one row does not carry over into the
  // next.
  const auto with = [](const char* key, Json value) {
    return edited(enrollment(), [key, value](Json& e) { e[key] = value; });
  };
  // The generation runs from 1 to 2^53 - 1, and the rows sit on the upper bound and just past each
  // end. The digest rows cover case and length: 63 and 65 lowercase digits fail as well as 64
  // uppercase ones.
  check(compute_provider_enrollment_request(),
        {
            {"no opt-in", with("opt_in", Json(false)), "opt_in: <literal_error>"},
            {"sibling product", with("product", Json("quarn")), "product: <enum>"},
            {"generation 0", with("consent_generation", Json(0)),
             "consent_generation: <greater_than_equal>"},
            {"generation 2^53 - 1", with("consent_generation", Json(9007199254740991LL)), "ok"},
            {"generation 2^53", with("consent_generation", Json(9007199254740992LL)),
             "consent_generation: <less_than_equal>"},
            {"uppercase digest", with("device_id_sha256", Json(std::string(64, 'A'))),
             "device_id_sha256: <string_pattern_mismatch>"},
            {"digest of 63", with("device_id_sha256", Json(std::string(63, 'a'))),
             "device_id_sha256: <string_pattern_mismatch>"},
            {"digest of 65", with("device_id_sha256", Json(std::string(65, 'a'))),
             "device_id_sha256: <string_pattern_mismatch>"},
        });
}

// Takes target and evidence separately so that rows can pair them wrongly. Format and version are
// left out and come from their defaults.
Json transition(const char* target, const char* evidence) {
  Json t = Json(base::JsonObject{});
  t["enrollment_id"] = sha('e');
  t["evidence_kind"] = evidence;
  t["evidence_receipt_sha256"] = sha('2');
  t["idempotency_key_sha256"] = sha('3');
  t["target_state"] = target;
  return t;
}

// One accepted pair for each target, then pairs that do not match.
TEST(RazodProvider, TransitionCarriesTheEvidenceOfItsTarget) {
  constexpr const char* mismatch =
      "-: compute provider transition evidence does not match its target";
  // Both mismatched rows use evidence kinds that the field accepts, so it is the rule that refuses
  // them. "registered" fails earlier, at the enumeration of targets, and its evidence is never
  // compared.
  check(compute_provider_enrollment_transition_request(),
        {
            {"preparing", transition("preparing", "inventory_and_runtime"), "ok"},
            {"verified", transition("verified", "device_verification"), "ok"},
            {"eligible", transition("eligible", "eligibility_policy"), "ok"},
            {"revoked", transition("revoked", "revocation"), "ok"},
            {"verified on inventory", transition("verified", "inventory_and_runtime"), mismatch},
            {"revoked on eligibility", transition("revoked", "eligibility_policy"), mismatch},
            {"back to registered", transition("registered", "revocation"), "target_state: <enum>"},
        });
}

// Builds a receipt with both times at 100 and no evidence, then applies the arguments. A valid one
// needs "registered" with sequence 0 and no evidence, or another state with a nonzero sequence and
// evidence; other combinations serve the refusal rows.
Json receipt(const char* state, std::int64_t sequence, bool evidence) {
  Json r = parse_json(
      R"({"adapter_namespace":"ai.personal.compute.capture.v1","consent_generation":3,)"
      R"("cross_user_dispatch_authorized":false,"evidence_kind":null,)"
      R"("evidence_receipt_sha256":null,"format":"vellox-compute-provider-enrollment-receipt-v1",)"
      R"("jobs_promised":false,"monetary_rewards_enabled":false,"previous_receipt_id":null,)"
      R"("product":"ai","registered_unix":100,"updated_unix":100,"version":1})");
  for (const char* key :
       {"capability_manifest_sha256", "consent_receipt_sha256", "device_id_sha256", "enrollment_id",
        "installation_id_sha256", "receipt_id"}) {
    r[key] = sha('4');
  }
  r["state"] = state;
  r["sequence"] = sequence;
  // Follows the state, so a row that wants an inconsistent opt-in has to set it afterwards. The
  // conversion to std::string makes this compare text and not pointers.
  r["opt_in_active"] = std::string(state) != "revoked";
  // The three members are set together, because a transition receipt with one of them null is
  // refused as incomplete.
  if (evidence) {
    r["evidence_kind"] = "revocation";
    r["evidence_receipt_sha256"] = sha('5');
    r["previous_receipt_id"] = sha('6');
  }
  return r;
}

// Covers the links between state, sequence, opt-in and evidence, then the flags that must stay
// false.
TEST(RazodProvider, ReceiptIsCaptureOnlyAndChained) {
  constexpr const char* registered =
      "-: registered compute provider receipt has transition evidence";
  constexpr const char* incomplete = "-: compute provider transition receipt is incomplete";
  constexpr const char* opt_in = "-: compute provider opt-in state is inconsistent";
  // Returns an edit to hand to edited(), with the value captured by copy so that it outlives this
  // call.
  const auto set = [](const char* key, Json value) {
    return [key, value](Json& r) { r[key] = value; };
  };
  // "eligible" at sequence 0 carries full evidence, so the sequence alone makes it incomplete. The
  // row with rewards as 0 shows that a number does not stand in for the literal false. Format has
  // no default in a receipt, so leaving it out is an error here, unlike in the two requests.
  check(
      compute_provider_enrollment_receipt(),
      {
          {"registration", receipt("registered", 0, false), "ok"},
          {"revocation", receipt("revoked", 4, true), "ok"},
          {"registered later than updated",
           edited(receipt("registered", 0, false), set("registered_unix", Json(101))),
           "-: compute provider receipt time regressed"},
          {"time and opt-in both wrong",
           edited(receipt("revoked", 4, true),
                  [](Json& r) {
                    // One more than updated_unix, which is 100, so the time check fails.
                    r["registered_unix"] = 101;
                    // Wrong for a revoked receipt too, but the time check comes first and its
                    // message is the one expected.
                    r["opt_in_active"] = true;
                  }),
           "-: compute provider receipt time regressed"},
          {"revoked yet opted in",
           edited(receipt("revoked", 4, true), set("opt_in_active", Json(true))), opt_in},
          {"registered yet opted out",
           edited(receipt("registered", 0, false), set("opt_in_active", Json(false))), opt_in},
          {"registration with a sequence", receipt("registered", 1, false), registered},
          {"registration with a previous receipt",
           edited(receipt("registered", 0, false), set("previous_receipt_id", Json(sha('6')))),
           registered},
          {"revocation without its previous receipt",
           edited(receipt("revoked", 4, true), set("previous_receipt_id", Json())), incomplete},
          {"eligible at sequence 0", receipt("eligible", 0, true), incomplete},
          {"jobs promised",
           edited(receipt("registered", 0, false), set("jobs_promised", Json(true))),
           "jobs_promised: <literal_error>"},
          {"dispatch authorized",
           edited(receipt("registered", 0, false),
                  set("cross_user_dispatch_authorized", Json(true))),
           "cross_user_dispatch_authorized: <literal_error>"},
          {"rewards as 0",
           edited(receipt("registered", 0, false), set("monetary_rewards_enabled", Json(0))),
           "monetary_rewards_enabled: <literal_error>"},
          {"extra key", edited(receipt("registered", 0, false), set("jobs", Json(0))),
           "jobs: <extra_forbidden>"},
          {"no format",
           edited(receipt("registered", 0, false), [](Json& r) { r.as_object().erase("format"); }),
           "format: <missing>"},
      });
}

}  // namespace
}  // namespace vellox::console::razod
