/*
 * Checks the coverage expectation and the four receipt models by starting from a valid document
 * and changing a single member per case. The expected text is "ok" or the member's name with an
 * error type, so the tables fix which check rejects a value, not just that it is rejected. Besides
 * bounds they cover JSON types, since numbers given as text, floats or booleans must not be
 * converted. A dump and a field list are compared as well, because these models keep their keys
 * sorted.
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

Json expectation() {
  Json e = parse_json(R"({"bytes":1024,"minimum_verified_placements":2,"product_namespace":"ai"})");
  // A different digit per identifier keeps the four values distinct, so members that got mixed up
  // would show in the dump comparison.
  e["account_subject"] = sha('1');
  e["asset_id"] = sha('2');
  e["revision_id"] = sha('3');
  e["sha256"] = sha('4');
  return e;
}

TEST(RazodK2k, ExpectationBoundsAndIdentifiers) {
  // Each call builds a new expectation, so a change can't leak into the next case. A key the
  // document lacks is added, which is how the "note" case gets its extra key.
  const auto with = [](const char* key, Json value) {
    return edited(expectation(), [key, value](Json& e) { e[key] = value; });
  };
  // The placement range is 2 to 8 with both ends included, while bytes must be greater than 0 and
  // at most 2^53 - 1. Strings of 63 and 65 digits sit on either side of the required 64. The float
  // 10.0 is refused although its value is whole.
  check(k2k_coverage_expectation(),
        {
            {"two placements", expectation(), "ok"},
            {"eight placements", with("minimum_verified_placements", Json(8)), "ok"},
            {"one placement", with("minimum_verified_placements", Json(1)),
             "minimum_verified_placements: <greater_than_equal>"},
            {"nine placements", with("minimum_verified_placements", Json(9)),
             "minimum_verified_placements: <less_than_equal>"},
            {"no bytes", with("bytes", Json(0)), "bytes: <greater_than>"},
            {"one byte", with("bytes", Json(1)), "ok"},
            // Larger than an object the client will fetch, yet a valid expectation.
            {"2^53 - 1 bytes", with("bytes", Json(9007199254740991LL)), "ok"},
            {"2^53 bytes", with("bytes", Json(9007199254740992LL)), "bytes: <less_than_equal>"},
            {"bytes as a float", with("bytes", Json(10.0)), "bytes: <int_type>"},
            {"bytes as text", with("bytes", Json("10")), "bytes: <int_type>"},
            {"bytes as a boolean", with("bytes", Json(true)), "bytes: <int_type>"},
            {"sibling namespace", with("product_namespace", Json("quarn")),
             "product_namespace: <enum>"},
            {"uppercase digit", with("asset_id", Json("A" + std::string(63, 'a'))),
             "asset_id: <string_pattern_mismatch>"},
            {"63 digits", with("sha256", Json(std::string(63, 'a'))),
             "sha256: <string_pattern_mismatch>"},
            {"65 digits", with("revision_id", Json(std::string(65, 'a'))),
             "revision_id: <string_pattern_mismatch>"},
            {"trailing newline", with("account_subject", Json(sha('a') + "\n")),
             "account_subject: <string_pattern_mismatch>"},
            {"extra key", with("note", Json("x")), "note: <extra_forbidden>"},
        });
  // A dump always carries all seven keys, in their sorted order.
  EXPECT_EQ(base::write_json(k2k_coverage_expectation().validate(expectation()).to_json()),
            base::write_json(expectation(), base::JsonWriteOptions{.sort_keys = true}));
}

TEST(RazodK2k, ReceiptsAcceptOnlyTheirOwnConfirmation) {
  Json authorization = parse_json(
      R"({"authorizes_local_removal":true,"coverage_generation":1,"expires_unix":1800000000,)"
      R"("format":"vellox-k2k-coverage-local-authorization","state":"started","version":1})");
  authorization["asset_id"] = sha('2');
  authorization["attestation_id"] = sha('5');
  // Unlike the helper in the previous test, this one takes the document to change, because four
  // receipts share it. The document passed in stays as it was.
  const auto with = [](const Json& doc, const char* key, Json value) {
    return edited(doc, [key, value](Json& d) { d[key] = value; });
  };
  // A wrong tag or state reports enum, while a wrong flag or version reports literal_error. The
  // version must be the number 1; the text "1" does not match it.
  check(k2k_coverage_local_authorization_receipt(),
        {
            {"started", authorization, "ok"},
            {"resumed", with(authorization, "state", Json("resumed")), "ok"},
            {"pending", with(authorization, "state", Json("pending")), "state: <enum>"},
            {"no removal", with(authorization, "authorizes_local_removal", Json(false)),
             "authorizes_local_removal: <literal_error>"},
            {"commit receipt tag",
             with(authorization, "format",
                  Json("vellox-k2k-coverage-local-authorization-commit-receipt")),
             "format: <enum>"},
            {"expires 0", with(authorization, "expires_unix", Json(0)),
             "expires_unix: <greater_than>"},
            {"generation 0", with(authorization, "coverage_generation", Json(0)),
             "coverage_generation: <greater_than>"},
            {"version 2", with(authorization, "version", Json(2)), "version: <literal_error>"},
            {"version as text", with(authorization, "version", Json("1")),
             "version: <literal_error>"},
            {"expires as a float", with(authorization, "expires_unix", Json(10.0)),
             "expires_unix: <int_type>"},
            {"no state", edited(authorization, [](Json& a) { a.as_object().erase("state"); }),
             "state: <missing>"},
        });

  // Builds the four members the confirmation receipts have in common; the caller picks the
  // confirmed key and the tag.
  const auto confirmation = [](const char* key, const char* format) {
    Json c = Json(base::JsonObject{});
    c[key] = true;
    c["attestation_id"] = sha('5');
    c["format"] = format;
    c["version"] = 1;
    return c;
  };
  const Json commit =
      confirmation("committed", "vellox-k2k-coverage-local-authorization-commit-receipt");
  const Json abort =
      confirmation("aborted", "vellox-k2k-coverage-local-authorization-abort-receipt");
  const Json restore =
      confirmation("committed", "vellox-k2k-coverage-rematerialization-commit-receipt");
  // A commit receipt with "aborted" added fails on the extra key, so one document can't confirm
  // both outcomes.
  check(k2k_coverage_local_commit_receipt(),
        {
            {"commit", commit, "ok"},
            {"not committed", with(commit, "committed", Json(false)), "committed: <literal_error>"},
            // Same keys as the rematerialization commit: only the tag tells them apart.
            {"rematerialization tag", restore, "format: <enum>"},
            {"extra key", with(commit, "aborted", Json(true)), "aborted: <extra_forbidden>"},
        });
  // The reverse of the previous table: here the local commit tag is the one refused.
  check(
      k2k_coverage_restore_commit_receipt(),
      {
          {"restore commit", restore, "ok"},
          {"local commit tag", commit, "format: <enum>"},
          {"not committed", with(restore, "committed", Json(false)), "committed: <literal_error>"},
      });
  check(k2k_coverage_local_abort_receipt(),
        {
            {"abort", abort, "ok"},
            {"not aborted", with(abort, "aborted", Json(false)), "aborted: <literal_error>"},
            {"without its confirmation",
             edited(abort, [](Json& a) { a.as_object().erase("aborted"); }), "aborted: <missing>"},
        });
  // "aborted" is the confirmed key that sorts before "attestation_id", so this list checks the
  // branch of the model builder that puts it first.
  std::vector<std::string> keys;
  for (const auto& m : k2k_coverage_local_abort_receipt().fields()) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"aborted", "attestation_id", "format", "version"}));
}

}  // namespace
}  // namespace vellox::console::razod
