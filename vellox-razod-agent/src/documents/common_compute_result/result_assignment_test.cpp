/*
 * Checks the result assignment parser against fixtures whose digests already agree. A test builds
 * a ResultFixture for one role, may edit its JSON, and hands the canonical text to the parser with
 * the identity of that role's recipient. The accepted cases compare the returned record with the
 * fixture, while the refused cases compare the kind of failure that kind_of catches. An edit made
 * after the fixture is sealed leaves the digests as they were, so a case that aims past a digest
 * check has to recompute that digest itself.
 */
#include <gtest/gtest.h>

#include "vellox-razod-agent/src/documents/common_compute_result/result_assignment.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/results.hpp"

namespace vellox_razod_agent::common_compute_result {
namespace {

using base::Json;
using base::JsonArray;
using testing::kind_of;
using testing::ResultFixture;
using Role = CommonComputeResultRole;
using Spec = runtime::testing::Job;
using E = CommonComputeExecutionError;

// The fixture's context names the recipients made by runtime::testing::recipient, so the identity
// taken from the same source is the one the parser expects for this role.
runtime::CommonComputeProviderIdentity own_identity(Role role) {
  return testing::identity_of(runtime::testing::recipient(recipient_role(role)));
}

// Only the requester passes a spec, because it is refused without its own; the verifier passes
// null and takes the spec from the document.
CommonComputeResultAssignment parse_as(const ResultFixture& f, Role role,
                                       std::uint64_t now = testing::NOW) {
  return CommonComputeResultAssignment::parse(f.text(), now, role, own_identity(role),
                                              role == Role::Requester ? &f.parsed : nullptr);
}

TEST(ResultAssignment, TheRequesterAndTheVerifierEachGetTheCheckedRecord) {
  const ResultFixture requester(runtime::testing::spec_json(Spec::Inference), Role::Requester);
  const CommonComputeResultAssignment a = parse_as(requester, Role::Requester);
  EXPECT_EQ(a.spec, requester.parsed);
  EXPECT_EQ(a.role, Role::Requester);
  // One envelope for each of the two recipients, the requester and the verifier.
  EXPECT_EQ(a.key_envelopes.size(), 2u);
  EXPECT_EQ(a.result_objects.size(), 2u);
  EXPECT_EQ(a.object_read_grants.size(), 2u);
  EXPECT_EQ(a.completed_unix, testing::COMPLETED);
  // The digest is taken over the manifest's exact text, line feed included, not over its parsed
  // value.
  EXPECT_EQ(a.result_sha256, runtime::sha256_hex(requester.manifest_text()));
  EXPECT_EQ(a.identity, own_identity(Role::Requester));

  const ResultFixture verifier(runtime::testing::spec_json(Spec::Inference), Role::Verifier);
  const CommonComputeResultAssignment v = parse_as(verifier, Role::Verifier);
  EXPECT_EQ(v.spec, verifier.parsed);
  // Sealing for the verifier leaves the input envelope and the input read grants of the provider's
  // assignment in place; for the requester both are cleared.
  EXPECT_TRUE(v.input_key_envelope_document);
  EXPECT_EQ(v.input_read_grants.size(), 2u);
  // The same text parses to the same record, which is how a re-parse is compared.
  EXPECT_EQ(parse_as(verifier, Role::Verifier), v);
}

TEST(ResultAssignment, EachBrokenRuleIsRefusedWithItsKind) {
  struct Case {
    const char* name;
    Role role;
    std::function<void(ResultFixture&)> edit;
    E kind;
  };
  // The explicit reference return type matters: without it the lambda would return a copy of the
  // array, and the edits below would never reach the fixture.
  const auto grants = [](ResultFixture& f) -> JsonArray& {
    return f.assignment["object_read_grants"].as_array();
  };
  // Each case starts from a valid fixture and breaks one rule, so the expected kind shows which
  // check refused it. Where an edit would also upset a digest, the case recomputes it to keep the
  // refusal on the rule it names.
  const std::vector<Case> cases = {
      {"another role", Role::Requester, [](ResultFixture& f) { f.assignment["role"] = "verifier"; },
       E::InvalidDocument},
      {"unknown state", Role::Requester, [](ResultFixture& f) { f.assignment["state"] = "leased"; },
       E::InvalidDocument},
      {"work units not a multiple of 5", Role::Requester,
       [](ResultFixture& f) { f.assignment["accepted_work_cu"] = 7; }, E::InvalidDocument},
      {"expired at now", Role::Requester,
       [](ResultFixture& f) { f.assignment["expires_unix"] = testing::NOW; }, E::InvalidDocument},
      {"generation 0", Role::Requester,
       [](ResultFixture& f) { f.assignment["lease_generation"] = 0; }, E::InvalidDocument},
      {"runner_ready given", Role::Requester,
       [](ResultFixture& f) { f.assignment["runner_ready"] = false; }, E::InvalidDocument},
      {"requester with an input envelope", Role::Requester,
       [](ResultFixture& f) { f.assignment["input_key_envelope_document"] = "{}\n"; },
       E::InvalidDocument},
      {"an upload grant", Role::Requester,
       [](ResultFixture& f) { f.assignment["input_object_upload_grants"] = JsonArray{Json(1)}; },
       E::InvalidDocument},
      {"upper-case lease id", Role::Requester,
       [](ResultFixture& f) { f.assignment["lease_id"] = "7A6B5C4D-3E2F-4A1B-8C9D-0E1F2A3B4C5D"; },
       E::InvalidDocument},
      {"all-zero measurement", Role::Requester,
       [](ResultFixture& f) {
         f.assignment["accepted_measurement"] = runtime::CommonComputeMeasurement{}.to_json();
       },
       E::ValueMismatch},
      {"requester given the spec text", Role::Requester,
       [](ResultFixture& f) {
         // The text is the requester's own valid spec and is still refused: a requester relies on
         // the spec it holds and takes none from the assignment.
         f.assignment["execution_spec_document"] = runtime::canonical_json(f.spec);
       },
       E::Rejected},
      {"verifier without the spec text", Role::Verifier,
       [](ResultFixture& f) { f.assignment["execution_spec_document"] = nullptr; }, E::Rejected},
      {"verifier grants without the envelope", Role::Verifier,
       [](ResultFixture& f) { f.assignment["input_key_envelope_document"] = nullptr; },
       E::InvalidDocument},
      {"no context", Role::Requester,
       [](ResultFixture& f) { f.assignment["output_key_envelope_context"] = nullptr; },
       E::CipherFailed},
      {"upper-case result digest", Role::Requester,
       [](ResultFixture& f) {
         std::string d = f.assignment.at("result_sha256").as_string();
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values other than EOF. The result names the same bytes in hex, so the refusal is about
         // the spelling.
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         f.assignment["result_sha256"] = d;
       },
       E::InvalidResult},
      {"manifest without its line feed", Role::Requester,
       [](ResultFixture& f) {
         std::string text = f.manifest_text();
         text.pop_back();
         f.assignment["result_manifest_document"] = text;
         // Recomputed over the shortened text, so the digest matches and the missing line feed is
         // what remains to refuse.
         f.assignment["result_sha256"] = runtime::sha256_hex(text);
       },
       E::InvalidResult},
      {"grants in another order", Role::Requester,
       [=](ResultFixture& f) { std::swap(grants(f)[0], grants(f)[1]); }, E::InvalidInput},
      {"grant document without its line feed", Role::Requester,
       [=](ResultFixture& f) {
         grants(f)[0]["grant_document"] = "grant";
         // The grant's digest is made to match the new text for the same reason: the missing line
         // feed is then the fault that is left.
         grants(f)[0]["grant_sha256"] = runtime::sha256_hex(std::string_view("grant"));
       },
       E::InvalidInput},
      {"manifest measurement differs", Role::Requester,
       [](ResultFixture& f) {
         // The fixture's manifest holds the measurement 1, 2, 3, 4. This one differs in the last
         // number alone, and the two have to be equal.
         f.assignment["accepted_measurement"] =
             runtime::CommonComputeMeasurement{1, 2, 3, 5}.to_json();
       },
       E::ValueMismatch},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps one edit from leaking into the next.
    ResultFixture f(runtime::testing::spec_json(Spec::Inference), c.role);
    c.edit(f);
    // kind_of returns nothing when the parse succeeds, which also compares unequal to the kind, so
    // an edit that is wrongly accepted fails here under its case name.
    EXPECT_EQ(kind_of([&] { parse_as(f, c.role); }), c.kind) << c.name;
  }
}

TEST(ResultAssignment, TheCallerMustBeTheRecipientOfItsRoleAndHoldTheSpec) {
  const ResultFixture f(runtime::testing::spec_json(Spec::Inference), Role::Requester);
  runtime::CommonComputeProviderIdentity other = own_identity(Role::Requester);
  // The account and the device key still match, so this shows that the transport key alone is
  // enough to be turned away.
  other.transport_key_fingerprint = testing::digest("another transport");
  EXPECT_EQ(kind_of([&] {
              CommonComputeResultAssignment::parse(f.text(), testing::NOW, Role::Requester, other,
                                                   &f.parsed);
            }),
            E::Rejected);
  // The identity is right this time and only the spec is absent. A requester cannot check the
  // result without the spec of its job, so null is refused, while a verifier may pass null.
  EXPECT_EQ(kind_of([&] {
              CommonComputeResultAssignment::parse(f.text(), testing::NOW, Role::Requester,
                                                   own_identity(Role::Requester), nullptr);
            }),
            E::Rejected);
  // A verifier that expects another spec refuses the one carried.
  const ResultFixture v(runtime::testing::spec_json(Spec::Inference), Role::Verifier);
  runtime::CommonComputeExecutionSpec another = v.parsed;
  // Changing the digest in the copy is enough to make it another spec; its other members stay
  // equal to those of the carried one.
  another.execution_spec_sha256 = testing::digest("another spec");
  EXPECT_EQ(kind_of([&] {
              CommonComputeResultAssignment::parse(v.text(), testing::NOW, Role::Verifier,
                                                   own_identity(Role::Verifier), &another);
            }),
            E::Rejected);
}

TEST(ResultAssignment, OnlyTheObjectFormOfTheWholeDocumentIsRead) {
  const ResultFixture f(runtime::testing::spec_json(Spec::Inference), Role::Requester);
  JsonArray positional;
  // Keeps the values in member order and drops their names, which gives the positional form of the
  // same document.
  for (const auto& member : f.assignment.as_object()) positional.push_back(member.value);
  EXPECT_EQ(kind_of([&] {
              CommonComputeResultAssignment::parse(
                  runtime::canonical_json(Json(std::move(positional))), testing::NOW,
                  Role::Requester, own_identity(Role::Requester), &f.parsed);
            }),
            E::InvalidDocument);
  // A grant inside may be positional.
  ResultFixture g(runtime::testing::spec_json(Spec::Inference), Role::Requester);
  // A reference into the fixture, so the assignment below replaces the grant in place.
  Json& grant = g.assignment["object_read_grants"].as_array()[0];
  JsonArray values;
  for (const auto& member : grant.as_object()) values.push_back(member.value);
  grant = Json(std::move(values));
  // No kind means the parse succeeded: the positional form is refused for the whole document only,
  // not for a grant within it.
  EXPECT_FALSE(kind_of([&] { parse_as(g, Role::Requester); }));
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result
