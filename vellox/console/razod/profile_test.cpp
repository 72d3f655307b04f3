/*
 * Checks the query, the runner and the inference profile, whose model profile travels inside it as
 * a string with its own digest. A profile is built from the inside out: members, canonical text,
 * digest, profile. Where a case makes its change decides which rule it reaches, since a change to
 * the members is hashed again while a change to the finished profile is not. The refusal cases
 * also fix the order of the rules, because several documents break more than one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vellox/archive/format.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using testing::outcome;

constexpr const char* JOB = "123e4567-e89b-42d3-a456-426614174000";

// The first four members are those the profile is compared with. "layers" stands for content that
// is not compared, with an integer, a fraction and a null to pass through the canonical form.
Json bound_members() {
  return parse_json(R"({"product_namespace":"ai","workload_kind":"inference.text",)"
                    R"("runner_id":"inference.text.v1",)"
                    R"("runner_protocol":"vellox-common-compute-runner-framed-v1",)"
                    R"("layers":[1,2.5,{"z":null}]})");
}

// A profile whose model profile document is `document`, with that document's own digest.
Json profile_with(const std::string& document) {
  // Members are added in the order the model declares, which lets a later test compare the written
  // text of input and record directly.
  Json profile = parse_json(R"({"format":"vellox-common-compute-requester-execution-profile",)"
                            R"("version":2,"product_namespace":"ai",)"
                            R"("job_id":"123e4567-e89b-42d3-a456-426614174000",)"
                            R"("workload_kind":"inference.text","platform":"linux-x86_64"})");
  profile["target_pack_manifest_sha256"] = std::string(64, 'b');
  profile["runner"] =
      parse_json(R"({"id":"inference.text.v1","revision_sha256":")" + std::string(64, 'c') + "\"}");
  profile["model_profile_document"] = document;
  // Hashes the same bytes that were stored, so even a malformed document passes the digest rule
  // and is judged by what comes after it.
  profile["model_profile_sha256"] = format::sha256_bytes(document);
  return profile;
}

Json good_profile() { return profile_with(format::canonical_json(bound_members())); }

// Covers the two models without rules of their own between fields, where every refusal is a field
// error.
TEST(RazodProfile, QueryAndRunnerTakeOnlyTheirDeclaredLiterals) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // One case breaks both enumerations and expects both errors, in field order and joined by "; ",
  // so checking goes on after the first fault. The uppercase job id fails on a single letter.
  for (
      const Case& c : std::vector<Case>{
          {R"({"job_id":"123e4567-e89b-42d3-a456-426614174000","workload_kind":"inference.audio","target_platform":"windows-x86_64"})",
           "ok"},
          {R"({"job_id":"123E4567-e89b-42d3-a456-426614174000","workload_kind":"inference.audio","target_platform":"windows-x86_64"})",
           "job_id: <string_pattern_mismatch>"},
          {R"({"job_id":"123e4567-e89b-42d3-a456-426614174000","workload_kind":"inference.image","target_platform":"linux-aarch64"})",
           "workload_kind: <enum>; target_platform: <enum>"},
          {R"({"job_id":"123e4567-e89b-42d3-a456-426614174000","workload_kind":"inference.text","target_platform":"linux-x86_64","operation":"x"})",
           "operation: <extra_forbidden>"},
          {R"({"workload_kind":"inference.text","target_platform":"linux-x86_64"})",
           "job_id: <missing>"},
      }) {
    // Names the input in the failure message, as the cases share one assertion.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(common_requester_profile_query(), parse_json(c.input)), c.expected);
  }
  const std::string rev(64, 'c');
  EXPECT_EQ(
      outcome(common_requester_profile_runner(),
              parse_json(R"({"id":"inference.embedding.v1","revision_sha256":")" + rev + "\"}")),
      "ok");
  // A well-formed id with another version ending is refused: the ids are a fixed list, not a
  // pattern.
  EXPECT_EQ(outcome(common_requester_profile_runner(),
                    parse_json(R"({"id":"inference.text.v2","revision_sha256":")" + rev + "\"}")),
            "id: <enum>");
}

// The document's digest covers its exact bytes, so the record has to keep them untouched.
TEST(RazodProfile, AcceptsABoundProfileAndKeepsItsDocumentBytes) {
  const Json input = good_profile();
  const base::model::Record record = common_requester_inference_profile().validate(input);
  EXPECT_EQ(record.text("model_profile_document"), format::canonical_json(bound_members()));
  // The record holds the ten fields in declaration order, unchanged.
  EXPECT_EQ(base::write_json(record.raw()), base::write_json(input));
  // Lists the keys separately, so the order is held against fixed names and not just against the
  // order the input happened to have.
  std::vector<std::string> names;
  for (const base::JsonMember& m : record.raw().as_object()) names.emplace_back(m.key);
  EXPECT_EQ(names,
            (std::vector<std::string>{"format", "version", "product_namespace", "job_id",
                                      "workload_kind", "platform", "target_pack_manifest_sha256",
                                      "runner", "model_profile_document", "model_profile_sha256"}));
}

// The constants are the full outcomes of the rules over the whole profile; the other expectations
// are field errors, except for a document that is not JSON.
TEST(RazodProfile, RefusesEachBrokenRuleWithItsMessage) {
  constexpr const char* version = "-: requester profile version must be an integer";
  constexpr const char* runner = "-: requester profile runner differs from workload";
  constexpr const char* hash = "-: requester profile document hash differs";
  constexpr const char* binding = "-: requester profile document binding differs";
  constexpr const char* invalid = "-: requester profile document is invalid";
  // Edits the members before the canonical text and digest are made. The document is then well
  // formed and correctly hashed, and what remains to fail is the binding.
  const auto document_with = [](const std::function<void(Json&)>& edit) {
    Json members = bound_members();
    edit(members);
    return profile_with(format::canonical_json(members));
  };
  // Edits the finished profile and leaves the document and its digest as they were, unless the
  // edit touches them.
  const auto edited = [](const std::function<void(Json&)>& edit) {
    Json p = good_profile();
    edit(p);
    return p;
  };
  const std::string canonical = format::canonical_json(bound_members());
  // A document of exactly the byte bound, padded in a free member; and a longer one whose
  // two-byte characters keep it within the field's bound in code points.
  const auto padded = [](std::size_t bytes, const std::string& unit) {
    Json members = bound_members();
    // The size without any padding: the members' canonical text plus the 9 bytes of an empty pad
    // member with its comma. It must not exceed the requested size, because the subtraction below
    // is unsigned and would wrap round.
    const std::size_t base =
        format::canonical_json(members).size() + std::string(",\"pad\":\"\"").size();
    // Whole units are added while they fit, then single bytes fill the rest. With a two-byte unit
    // and an odd remainder of 7, that gives three units and one "x".
    std::string pad;
    while (pad.size() + unit.size() <= bytes - base) pad += unit;
    while (pad.size() < bytes - base) pad += "x";
    members["pad"] = pad;
    return format::canonical_json(members);
  };
  // The largest size still accepted; the assertion stops the test if the padding misses it, since
  // the case would then prove nothing about the bound.
  const std::string exact = padded(262144, "x");
  ASSERT_EQ(exact.size(), 262144u);
  // Two bytes too many, but with roughly half as many characters, so the field's limit lets it
  // pass and the byte check has to refuse it.
  const std::string over = padded(262146, "é");
  ASSERT_GT(over.size(), 262144u);
  // 600 arrays inside an object, closed properly and ending in a newline, so that depth is the one
  // thing wrong with it.
  std::string deep = "{\"a\":";
  for (int i = 0; i < 600; ++i) deep += "[";
  for (int i = 0; i < 600; ++i) deep += "]";
  deep += "}\n";

  struct Case {
    const char* what;
    Json input;
    std::string expected;
  };
  // "Runner of another workload" also disagrees with the document, yet the runner rule answers
  // first. "Keys out of order" puts workload_kind in front of text that already has it, so the
  // reader takes it and the canonical comparison fails. Canonical text ends in "}" and a newline,
  // so dropping one character removes the newline, and dropping two makes room for another member.
  for (const Case& c : std::vector<Case>{
           {"exact byte bound", profile_with(exact), "ok"},
           {"version 2.0", edited([](Json& p) { p["version"] = 2.0; }), version},
           {"version true", edited([](Json& p) { p["version"] = true; }), version},
           {"version \"2\"", edited([](Json& p) { p["version"] = "2"; }), version},
           {"version null", edited([](Json& p) { p["version"] = nullptr; }), version},
           {"version absent, other faults too", edited([](Json& p) {
              // The platform is broken as well, to show that the version check ends validation
              // before the fields are looked at.
              p.as_object().erase("version");
              p["platform"] = 7;
            }),
            version},
           {"version 3", edited([](Json& p) { p["version"] = 3; }), "version: <less_than_equal>"},
           {"an array", parse_json("[]"), "-: <model_attributes_type>"},
           {"an eleventh key", edited([](Json& p) { p["extra"] = 1; }), "extra: <extra_forbidden>"},
           {"a third runner key", edited([](Json& p) { p["runner"]["extra"] = 1; }),
            "runner.extra: <extra_forbidden>"},
           {"uppercase digest",
            edited([](Json& p) { p["model_profile_sha256"] = std::string(64, 'A'); }),
            "model_profile_sha256: <string_pattern_mismatch>"},
           {"empty document", profile_with(""), "model_profile_document: <string_too_short>"},
           {"product quarn", edited([](Json& p) { p["product_namespace"] = "quarn"; }),
            "product_namespace: <enum>"},
           {"runner of another workload",
            edited([](Json& p) { p["workload_kind"] = "inference.audio"; }), runner},
           {"digest differs",
            edited([](Json& p) { p["model_profile_sha256"] = std::string(64, 'd'); }), hash},
           {"over the byte bound", profile_with(over), hash},
           {"keys out of order",
            profile_with("{\"workload_kind\":\"inference.text\"," + canonical.substr(1)), binding},
           {"no final newline", profile_with(canonical.substr(0, canonical.size() - 1)), binding},
           {"a NaN", profile_with(canonical.substr(0, canonical.size() - 2) + ",\"z\":NaN}\n"),
            binding},
           {"an array document", profile_with("[1]\n"), binding},
           {"runner_protocol absent",
            document_with([](Json& m) { m.as_object().erase("runner_protocol"); }), binding},
           {"product_namespace quarn",
            document_with([](Json& m) { m["product_namespace"] = "quarn"; }), binding},
           {"runner_id of another type", document_with([](Json& m) { m["runner_id"] = 1; }),
            binding},
           {"not JSON", profile_with("{\"a\":}\n"), "-: "},
           {"nested too deeply", profile_with(deep), invalid},
           {"a lone surrogate", profile_with("{\"a\":\"\\ud800\"}\n"), invalid},
       }) {
    SCOPED_TRACE(c.what);
    const std::string got = outcome(common_requester_inference_profile(), c.input);
    // This expected text is a marker and not a full outcome: the message comes from the JSON
    // reader, so its wording is not pinned here.
    if (c.expected == "-: ") {
      // The reader's own failure: a rule failure, but none of the fixed messages.
      EXPECT_EQ(got.rfind("-: ", 0), 0u) << got;
      // The prefix alone would also match the five fixed messages, so they are excluded one by
      // one; otherwise a binding or digest error would pass for a reader failure.
      for (const char* fixed : {version, runner, hash, binding, invalid}) EXPECT_NE(got, fixed);
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

}  // namespace
}  // namespace vellox::console::razod
