/*
 * Checks the models for an expansion snapshot, an offload preview request and the decision that
 * answers it, by validating JSON documents and comparing the outcome with an expected text. Small
 * builders make a document that is accepted, and a case then changes the facts it is about. An
 * expected text starting with "-" is a rule over the whole document, while one starting with a
 * path names the field at fault. Decisions carry a digest, so the moment of an edit matters:
 * before sealing it reaches the rule under test, after sealing it breaks the digest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellox/archive/format.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using namespace testing;

// The quota stays at 100 so that the three amounts read as percentages of it: expansion(100, 60,
// 40) fills it exactly, and one more reserved byte makes 101.
Json expansion(std::int64_t limit, std::int64_t committed, std::int64_t reserved) {
  Json e = parse_json(R"({"active":true,"generation":1,"product_scoped":true,"quota_bytes":100})");
  e["reservation_limit_bytes"] = limit;
  e["committed_bytes"] = committed;
  e["reserved_bytes"] = reserved;
  return e;
}

// A request that is accepted as it stands. It leaves out expansion_observed and format, so
// whatever the validated record holds for those two comes from the model's defaults.
Json request() {
  // The null is written out because the expansion key is required: a case below erases it and gets
  // "missing", not a default.
  Json r = parse_json(R"({"now_unix":1800000000,"request_id":"preview-1","expansion":null})");
  r["admission"] = parse_json(R"({"karma_admitted":true,"karma_policy_version":"karma.v1"})");
  r["artifact"] = parse_json(
      R"({"custody_allowed":true,"identity_verified":true,"immutable":true,"kind":"AI_MODEL",)"
      R"("logical_bytes":4096,"modified":false,"product":"ai"})");
  r["artifact"]["artifact_id"] = sha('a');
  r["artifact"]["closure_digest"] = sha('c');
  r["source"] = parse_json(
      R"({"authority_verified":true,"class":"HUGGING_FACE_PUBLIC_IMMUTABLE",)"
      R"("coverage_verified":true,"exact_bytes":true,"expires_unix":0,)"
      R"("independent_failure_domains":3,"managed_repair_available":false,"policy_enabled":true,)"
      R"("prior_archive_receipt_verified":false,"requires_revocable_credential":false,)"
      R"("same_owner_verified":false})");
  return r;
}

// The snapshot is tested alone first, then inside a request, where the same failure is reported
// under the path "expansion".
TEST(RazodOffload, RequestFactsAndTheirExpansionSnapshot) {
  // The sum of committed and reserved is held against the quota, so 60 + 41 = 101 fails. The
  // reservation limit is held against the quota too, so 101 fails even with nothing used. Reserved
  // bytes may exceed their own limit: 40 against a limit of 10 is accepted while the quota has
  // room.
  check(protected_expansion_preview(),
        {
            {"quota exactly used", expansion(100, 60, 40), "ok"},
            {"reserved one over", expansion(100, 60, 41),
             "-: Protected expansion usage exceeds quota"},
            {"limit over the quota", expansion(101, 0, 0),
             "-: Protected expansion usage exceeds quota"},
            {"reserved over its limit", expansion(10, 0, 40), "ok"},
            {"generation 0", edited(expansion(1, 0, 0), [](Json& e) { e["generation"] = 0; }),
             "generation: <greater_than_equal>"},
        });
  // Starts from a fresh request on every call, so one case's edit cannot leak into the next.
  const auto with = [](const Edit& edit) { return edited(request(), edit); };
  // Used for the bounds of the request id: 1 to 128 characters pass, 129 fails on length, and a
  // leading dot or an inner space fails on the pattern. Dots are fine further in, as "a1.b_c:d-e"
  // shows.
  const auto id = [&](const std::string& value) {
    return with([value](Json& r) { r["request_id"] = value; });
  };
  // The observed flag is tied to the expansion in one direction. A snapshot needs the flag set,
  // but the flag may be set with a null expansion. A product other than "ai" is accepted as well,
  // while an artifact of 0 bytes is not.
  check(smart_offload_preview_request(),
        {
            {"no expansion", request(), "ok"},
            {"no expansion, observed", with([](Json& r) { r["expansion_observed"] = true; }), "ok"},
            {"observed expansion", with([](Json& r) {
               // Both members have to change together, since the flag defaults to false and a
               // snapshot without it is refused.
               r["expansion"] = expansion(100, 1, 1);
               r["expansion_observed"] = true;
             }),
             "ok"},
            {"unobserved expansion", with([](Json& r) { r["expansion"] = expansion(100, 1, 1); }),
             "-: Protected expansion facts were not observed"},
            {"snapshot failing its own rule",
             with([](Json& r) { r["expansion"] = expansion(101, 1, 1); }),
             "expansion: Protected expansion usage exceeds quota"},
            {"no expansion key", with([](Json& r) { r.as_object().erase("expansion"); }),
             "expansion: <missing>"},
            {"now 0", with([](Json& r) { r["now_unix"] = 0; }), "now_unix: <greater_than_equal>"},
            {"source class under class_", with([](Json& r) {
               // The value is taken out before class_ is added, so the read does not depend on
               // where the object keeps its members after the insertion. The case shows that the
               // field answers to its JSON key alone: class_ counts as an unknown key and class as
               // missing, two errors in one outcome.
               const Json value = r["source"]["class"];
               r["source"]["class_"] = value;
               r["source"].as_object().erase("class");
             }),
             "source.class: <missing>; source.class_: <extra_forbidden>"},
            {"quarn artifact", with([](Json& r) { r["artifact"]["product"] = "quarn"; }), "ok"},
            {"empty artifact", with([](Json& r) { r["artifact"]["logical_bytes"] = 0; }),
             "artifact.logical_bytes: <greater_than_equal>"},
            {"one-character id", id("a"), "ok"},
            {"mixed id", id("a1.b_c:d-e"), "ok"},
            {"128-character id", id(std::string(128, 'x')), "ok"},
            {"129-character id", id(std::string(129, 'x')), "request_id: <string_too_long>"},
            {"id starting with a dot", id(".a"), "request_id: <string_pattern_mismatch>"},
            {"id with a space", id("a b"), "request_id: <string_pattern_mismatch>"},
        });
  // Written under its JSON keys with every default and the null expansion: the plan id is over
  // exactly that canonical form.
  const base::model::Record record = smart_offload_preview_request().validate(request());
  // The canonical form is taken from the record, not from request(), because the record also holds
  // the defaults. Hashing the bare input would give a different id.
  const std::string canonical = format::canonical_json(record.raw());
  // The three keys are searched as one run of text, which also proves their order and that nothing
  // stands between them. The input has neither of the last two.
  EXPECT_NE(canonical.find(R"("expansion":null,"expansion_observed":false,)"
                           R"("format":"vellox-smart-offload-preview")"),
            std::string::npos);
  // The source class must be written as "class", the same key it is read from, or the plan id
  // would cover another name.
  EXPECT_NE(canonical.find(R"("class":"HUGGING_FACE_PUBLIC_IMMUTABLE")"), std::string::npos);
  EXPECT_EQ(smart_offload_plan_id(record), format::sha256_bytes(canonical));
}

// A decision with its digest computed over its other fields.
Json sealed_decision(const Edit& edit = [](Json&) {}) {
  // The base is a free decision: no protected bytes, nothing claimed from the expansion, and a
  // recovery that restores the exact closure. The cases below move away from it.
  Json d = parse_json(
      R"({"authorizes_billing_mutation":false,"authorizes_custody_mutation":false,)"
      R"("authorizes_local_removal":false,"class":"FREE_RECOVERABLE","expires_unix":1800000600,)"
      R"("fits_protected_expansion":false,"format":"vellox-smart-offload-preview",)"
      R"("logical_bytes":4096,"policy_version":"smart-offload-local-preview-v1","product":"ai",)"
      R"("protected_bytes":0,"protected_expansion_remaining_bytes":0,)"
      R"("reasons":["FREE_COVERAGE_VERIFIED"],"recovery_semantics":"EXACT_CLOSURE_RESTORE",)"
      R"("request_id":"preview-1","source_class":"HUGGING_FACE_PUBLIC_IMMUTABLE","version":1})");
  d["artifact_id"] = sha('a');
  d["plan_id"] = sha('b');
  // The edit comes before the digest. An edited decision is therefore correctly sealed, and a
  // refusal comes from the rule the case is about and not from a stale digest.
  edit(d);
  d["decision_digest"] = smart_offload_decision_digest(d);
  return d;
}

// Covers the order of the reasons, the agreement between class, recovery and protected bytes, and
// the digest over the result.
TEST(RazodOffload, DecisionClassAccountingAndDigest) {
  // Changes the reasons and leaves the class at FREE_RECOVERABLE. Lists such as
  // COVERAGE_UNVERIFIED with LOCAL_MODIFICATION pass there, so they are judged by their own order
  // and not against the class.
  const auto reasons = [](const char* list) {
    return sealed_decision([list](Json& d) { d["reasons"] = parse_json(list); });
  };
  constexpr const char* not_canonical = "-: Smart Offload reasons are not canonical";
  // The trailing underscore is needed because protected is a C++ keyword.
  constexpr const char* protected_ = "-: Protected preview accounting is inconsistent";
  constexpr const char* consumes = "-: Non-protected preview consumes protected capacity";
  const auto decided = [](const char* cls, const char* semantics, std::int64_t protected_bytes,
                          bool fits) {
    // These four fields are set together because the accounting rules compare them with one
    // another. The size stays at 4096 bytes, so a protected decision must count 4096; 4095 is
    // refused.
    return sealed_decision([=](Json& d) {
      d["class"] = cls;
      d["recovery_semantics"] = semantics;
      d["protected_bytes"] = protected_bytes;
      d["fits_protected_expansion"] = fits;
    });
  };
  // Some cases break two rules and so fix which one speaks first. A free decision that fits the
  // expansion and has recovery NONE is reported for consuming protected capacity, not for its
  // missing recovery.
  check(smart_offload_preview_decision(),
        {
            {"free", sealed_decision(), "ok"},
            {"no reason", reasons("[]"), not_canonical},
            {"two reasons out of order", reasons(R"(["LOCAL_MODIFICATION","COVERAGE_UNVERIFIED"])"),
             not_canonical},
            {"a reason twice", reasons(R"(["COVERAGE_UNVERIFIED","COVERAGE_UNVERIFIED"])"),
             not_canonical},
            {"two reasons in order", reasons(R"(["COVERAGE_UNVERIFIED","LOCAL_MODIFICATION"])"),
             "ok"},
            {"three in order",
             reasons(
                 R"(["SOURCE_AUTHORITY_UNVERIFIED","T1R_DISABLED","UNSUPPORTED_PRODUCT_SOURCE"])"),
             "ok"},
            {"insufficient after required",
             reasons(R"(["PROTECTED_EXPANSION_REQUIRED","PROTECTED_EXPANSION_INSUFFICIENT"])"),
             not_canonical},
            {"unknown reason", reasons(R"(["TOO_LARGE"])"), "reasons.0: <enum>"},
            {"protected", decided("PROTECTED_REQUIRED", "EXACT_CLOSURE_RESTORE", 4096, true), "ok"},
            {"protected one byte short",
             decided("PROTECTED_REQUIRED", "EXACT_CLOSURE_RESTORE", 4095, false), protected_},
            {"protected by reinstall",
             decided("PROTECTED_REQUIRED", "OFFICIAL_REINSTALL", 4096, false), protected_},
            {"free that fits and recovers nothing", decided("FREE_RECOVERABLE", "NONE", 0, true),
             consumes},
            {"free with protected bytes",
             decided("FREE_RECOVERABLE", "OFFICIAL_REINSTALL", 1, false), consumes},
            {"ineligible", decided("INELIGIBLE", "NONE", 0, false), "ok"},
            {"ineligible that reinstalls", decided("INELIGIBLE", "OFFICIAL_REINSTALL", 0, false),
             "-: Ineligible preview cannot promise recovery"},
            {"free without recovery", decided("FREE_RECOVERABLE", "NONE", 0, false),
             "-: Free preview must identify its recovery semantics"},
            {"changed after sealing",
             edited(sealed_decision(), [](Json& d) { d["expires_unix"] = 1800000601; }),
             "-: Smart Offload decision digest is invalid"},
            {"sealed under class_",
             edited(sealed_decision(),
                    [](Json& d) {
                      // Works on a copy, so the decision itself keeps its valid "class" key and
                      // just the digest comes from the renamed form. The refusal proves that the
                      // digest is computed over the JSON key.
                      Json renamed = d;
                      const Json value = renamed["class"];
                      renamed["class_"] = value;
                      renamed.as_object().erase("class");
                      d["decision_digest"] = smart_offload_decision_digest(renamed);
                    }),
             "-: Smart Offload decision digest is invalid"},
            {"sealed with reasons in another order",
             edited(reasons(R"(["COVERAGE_UNVERIFIED","LOCAL_MODIFICATION"])"),
                    [](Json& d) {
                      // The decision keeps its reasons in the accepted order, so the order rule
                      // passes and the digest is what fails: it depends on the order of the list,
                      // not just on its contents.
                      Json swapped = d;
                      swapped["reasons"] =
                          parse_json(R"(["LOCAL_MODIFICATION","COVERAGE_UNVERIFIED"])");
                      d["decision_digest"] = smart_offload_decision_digest(swapped);
                    }),
             "-: Smart Offload decision digest is invalid"},
            {"authorizes removal",
             sealed_decision([](Json& d) { d["authorizes_local_removal"] = true; }),
             "authorizes_local_removal: <literal_error>"},
            {"extra key", sealed_decision([](Json& d) { d["note"] = ""; }),
             "note: <extra_forbidden>"},
            {"other policy", sealed_decision([](Json& d) { d["policy_version"] = "v2"; }),
             "policy_version: <enum>"},
        });
}

}  // namespace
}  // namespace vellox::console::razod
