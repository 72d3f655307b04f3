/*
 * Parses provider assignments built by the testing helpers and checks the record or the error that
 * comes out. A test takes a valid assignment, edits the JSON in memory, writes it canonically and
 * hands the bytes to CommonComputeProviderAssignment::parse together with NOW and the expected
 * provider. ProviderAssignmentDocument::read is tried on its own as well, because it checks shape
 * only and accepts documents that parse later refuses. The last test goes the other way and writes
 * typed documents back to bytes.
 */
#include <gtest/gtest.h>

#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/original_partition.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace vellox_razod_agent::common_compute_runtime {
namespace {

using base::Json;
using base::JsonArray;
using testing::digest;
using testing::error_of;
using testing::Job;
using testing::NOW;
using Error = CommonComputeRuntimeError;

// Gives nullopt when the assignment is accepted. Writing happens inside the guarded call, so
// InvalidCanonicalJson can come from canonical_json as well as from parse; an edit that leaves a
// number the writer refuses would never reach the parser.
std::optional<Error> assignment_error(const Json& assignment) {
  return error_of([&] {
    CommonComputeProviderAssignment::parse(canonical_json(assignment), NOW,
                                           testing::provider_identity());
  });
}

// Compares fields with the values the helpers put in, so a change to a helper's constants has to
// be matched here.
TEST(ProviderAssignment, ReadsAValidAssignmentIntoItsRecord) {
  const Json spec = testing::spec_json(Job::QuarnBatch);
  const std::string bytes = canonical_json(testing::assignment_json(spec));
  const CommonComputeProviderAssignment a =
      CommonComputeProviderAssignment::parse(bytes, NOW, testing::provider_identity());
  // The embedded spec has to come out the same as when its own parser reads it alone with the same
  // clock.
  EXPECT_EQ(a.spec, parse_execution_spec_kind(canonical_json(spec), NOW, false));
  EXPECT_EQ(a.lease_id, testing::LEASE_ID);
  EXPECT_EQ(a.lease_generation, testing::LEASE_GENERATION);
  EXPECT_EQ(a.accepted_work_cu, 25u);
  EXPECT_EQ(a.accepted_measurement, (CommonComputeMeasurement{1, 2, 3, 4}));
  ASSERT_EQ(a.recipients.size(), 2u);
  EXPECT_EQ(a.recipients[0], testing::recipient(CommonComputeRecipientRole::Requester));
  // One read grant per spec input; the cases further down show that the order counts too.
  EXPECT_EQ(a.input_object_read_grants.size(), a.spec.inputs.size());
  EXPECT_EQ(a.provider, testing::provider_identity());
  // A stored assignment read again gives an equal record.
  EXPECT_EQ(CommonComputeProviderAssignment::parse(bytes, NOW, testing::provider_identity()), a);
}

// Being optional here is about shape alone. A null lease_id or runner_ready passes this reader and
// is then refused by parse with InvalidAssignment, as the case table below shows.
TEST(ProviderAssignment, TheDocumentReaderTakesOptionalMembersAbsentOrNull) {
  Json document = testing::assignment_json(testing::spec_json(Job::Inference));
  for (const char* key : {"lease_id", "execution_spec_document", "result_sha256", "runner_ready"})
    document.as_object().erase(key);
  EXPECT_TRUE(ProviderAssignmentDocument::read(document));
  // The request member is kept as raw JSON of whatever kind, so that parse can see it is present
  // and refuse it. Even the number 0 counts as present there.
  for (const Json& any :
       {Json(base::JsonObject{{"a", 1}}), Json(JsonArray{1}), Json(3), Json("s")}) {
    Json with_request = document;
    with_request["input_key_envelope_request"] = any;
    const auto read = ProviderAssignmentDocument::read(with_request);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->input_key_envelope_request, any);
  }
  // A list member has no such freedom: leaving it out is not read as an empty list.
  Json no_grants = document;
  no_grants.as_object().erase("object_read_grants");
  EXPECT_FALSE(ProviderAssignmentDocument::read(no_grants));
  for (const Json& ready : {Json(true), Json(false), Json(nullptr)}) {
    Json edited = document;
    edited["runner_ready"] = ready;
    EXPECT_TRUE(ProviderAssignmentDocument::read(edited));
  }
  // Text is not converted to a boolean, even when it spells one.
  Json text_ready = document;
  text_ready["runner_ready"] = "true";
  EXPECT_FALSE(ProviderAssignmentDocument::read(text_ready));
}

TEST(ProviderAssignment, TheWholeAssignmentAsAnArrayIsRefusedWhileNestedRecordsKeepBoth) {
  const Json document = testing::assignment_json(testing::spec_json(Job::Inference));
  // Values go in the order the document holds them, without keys, so the reader can only match
  // them by position.
  JsonArray positional;
  for (const base::JsonMember& m : document.as_object().members()) positional.push_back(m.value);
  // The record reader takes the array (it reads nested records too); the document reader does not.
  EXPECT_TRUE(ProviderAssignmentDocument::read(Json(positional)));
  // The array is itself canonical text, so this refusal is about the outermost value being an
  // array and not about its bytes.
  EXPECT_EQ(assignment_error(Json(positional)), Error::InvalidCanonicalJson);
  Json nested = document;
  Json& context = nested["output_key_envelope_context"];
  // Keys and values are copied out first, because the context they come from is overwritten below.
  std::vector<std::pair<std::string, Json>> members;
  for (const base::JsonMember& m : context.as_object().members()) {
    members.emplace_back(std::string(m.key), m.value);
  }
  // A positional record has no keys to match, so its values must stand in the order of the
  // record's fields. For the context that order is alphabetical, which is why sorting by key
  // produces it.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });  // declaration order
  JsonArray context_values;
  for (auto& [key, value] : members) context_values.push_back(std::move(value));
  context = Json(context_values);
  // Acceptance here means that the later checks on the context, such as its recipient-set digest,
  // also hold for the array form.
  EXPECT_EQ(assignment_error(nested), std::nullopt);
}

// Most cases hold a single fault and pin its error. Those with two faults pin the order of the
// checks, since only the first failure is reported; moving a check in parse can change the error
// they see.
TEST(ProviderAssignment, EachCheckHasItsErrorInOrder) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::optional<Error> error;
  };
  constexpr auto A = Error::InvalidAssignment;
  constexpr auto R = Error::InvalidRecipientSet;
  // The reference return type is needed: with a deduced type the lambda would return a copy of the
  // array and the edits would be lost.
  const auto recipients = [](Json& a) -> JsonArray& {
    return a["output_key_envelope_context"]["recipients"].as_array();
  };
  // The work cases show more than a range check: 5 and the unedited 25 pass, yet 7, which lies
  // between them, is refused. The expiry cases fix both ends: NOW itself is already too late, NOW
  // + 1 is enough, and one second past the spec's own expiry is too much.
  const Case cases[] = {
      {"unknown key", [](Json& a) { a["priority"] = 1; }, Error::InvalidCanonicalJson},
      {"missing list", [](Json& a) { a.as_object().erase("object_read_grants"); },
       Error::InvalidCanonicalJson},
      {"work of 0", [](Json& a) { a["accepted_work_cu"] = 0; }, A},
      {"work of 4", [](Json& a) { a["accepted_work_cu"] = 4; }, A},
      {"work of 7", [](Json& a) { a["accepted_work_cu"] = 7; }, A},
      {"work of 5", [](Json& a) { a["accepted_work_cu"] = 5; }, std::nullopt},
      {"expires now", [](Json& a) { a["expires_unix"] = NOW; }, A},
      {"expires in a second", [](Json& a) { a["expires_unix"] = NOW + 1; }, std::nullopt},
      {"expires after the spec", [](Json& a) { a["expires_unix"] = testing::EXPIRES + 1; }, A},
      {"runner not ready", [](Json& a) { a["runner_ready"] = false; }, A},
      {"runner readiness unknown", [](Json& a) { a["runner_ready"] = nullptr; }, A},
      {"object read grants", [](Json& a) { a["object_read_grants"] = JsonArray{1}; }, A},
      {"upload grants",
       [](Json& a) { a["input_object_upload_grants"] = JsonArray{Json::object()}; }, A},
      {"a result digest", [](Json& a) { a["result_sha256"] = ""; }, A},
      {"a key envelope request", [](Json& a) { a["input_key_envelope_request"] = 0; }, A},
      {"other role", [](Json& a) { a["role"] = "verifier"; }, A},
      {"other state", [](Json& a) { a["state"] = "offered"; }, A},
      {"no lease id", [](Json& a) { a["lease_id"] = nullptr; }, A},
      {"generation 0", [](Json& a) { a["lease_generation"] = 0; }, A},
      {"spec digest upper case", [](Json& a) { a["execution_spec_sha256"] = std::string(64, 'A'); },
       A},
      {"a spec that fails its own parse, and no measurement",
       [](Json& a) {
         // An empty object with its line feed is canonical text but no spec. The measurement is
         // missing as well, and the spec's error is the one reported, so the spec is parsed before
         // the measurement is judged.
         a["execution_spec_document"] = "{}\n";
         a["accepted_measurement"] = nullptr;
       },
       Error::InvalidCanonicalJson},
      {"measurement all zero",
       [](Json& a) { a["accepted_measurement"] = CommonComputeMeasurement{}.to_json(); },
       Error::InvalidMeasurement},
      {"measurement too long",
       [](Json& a) {
         // Only the second field is set, so this cannot be the all-zero refusal of the case above.
         a["accepted_measurement"] = CommonComputeMeasurement{0, 2592000001, 0, 0}.to_json();
       },
       Error::InvalidMeasurement},
      {"no context and no key envelope",
       [](Json& a) {
         // With both members null the recipient-set error wins, so the context is looked at before
         // the key envelope, whose own faults give InvalidAssignment.
         a["output_key_envelope_context"] = nullptr;
         a["input_key_envelope_document"] = nullptr;
       },
       R},
      {"key envelope without its line feed",
       [](Json& a) { a["input_key_envelope_document"] = "{}"; }, A},
      {"spec digest of other bytes", [](Json& a) { a["execution_spec_sha256"] = digest("other"); },
       A},
      {"other pipeline", [](Json& a) { a["pipeline_revision_sha256"] = digest("other"); }, A},
      {"other workload", [](Json& a) { a["workload_kind"] = "inference.audio"; }, A},
      {"grants reordered",
       [](Json& a) {
         // The same grants remain and only their order changes, so grants are matched to the
         // spec's inputs by position. The spec needs at least two inputs for this swap.
         auto& g = a["input_object_read_grants"].as_array();
         std::swap(g[0], g[1]);
       },
       A},
      {"a grant fewer", [](Json& a) { a["input_object_read_grants"].as_array().pop_back(); }, A},
      {"grant document without line feed",
       [](Json& a) {
         // The digest is recomputed over the new text, which leaves the missing line feed as the
         // only fault. The next case does the reverse and changes the digest alone.
         Json& g = a["input_object_read_grants"].as_array()[0];
         g["grant_document"] = "grant";
         g["grant_sha256"] = sha256_hex(std::string_view("grant"));
       },
       A},
      {"grant digest of other bytes",
       [](Json& a) { a["input_object_read_grants"].as_array()[0]["grant_sha256"] = digest("x"); },
       A},
      {"recipients swapped",
       [&](Json& a) {
         // The context is sealed again after the edit, so that the case tests the order of
         // recipients. The stale digest case below leaves that step out on purpose.
         std::swap(recipients(a)[0], recipients(a)[1]);
         testing::seal_context(a);
       },
       R},
      {"verifier with the provider's device",
       [&](Json& a) {
         recipients(a)[1]["device_key_fingerprint"] = digest("provider device");
         testing::seal_context(a);
       },
       R},
      {"a third recipient", [&](Json& a) { recipients(a).push_back(recipients(a)[1]); }, R},
      {"requester of another key",
       [&](Json& a) {
         // Key and fingerprint are replaced together and still agree with each other, so the
         // refusal is about whose key it is. The next case changes the key alone and breaks that
         // agreement.
         const std::string key = testing::counting_key(60);
         recipients(a)[0]["transport_public_key"] = key;
         recipients(a)[0]["transport_key_fingerprint"] = testing::key_fingerprint(key);
         testing::seal_context(a);
       },
       R},
      {"verifier key not its fingerprint",
       [&](Json& a) {
         recipients(a)[1]["transport_public_key"] = testing::counting_key(61);
         testing::seal_context(a);
       },
       R},
      {"stale recipient-set digest",
       [](Json& a) { a["output_key_envelope_context"]["recipient_set_sha256"] = digest("stale"); },
       R},
      {"context of another lease generation",
       [](Json& a) {
         // A well-formed, resealed context must still belong to this lease: its generation has to
         // equal the assignment's own.
         a["output_key_envelope_context"]["lease_generation"] = 8;
         testing::seal_context(a);
       },
       R},
      {"context of another provider",
       [](Json& a) {
         // Likewise the provider inside the context has to be the one the assignment is parsed
         // for.
         a["output_key_envelope_context"]["provider"]["account_ref"] = digest("someone else");
         testing::seal_context(a);
       },
       R},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no edit carries over to the next.
    Json assignment = testing::assignment_json(testing::spec_json(Job::Inference));
    c.edit(assignment);
    EXPECT_EQ(assignment_error(assignment), c.error) << c.name;
  }
}

// These texts are passed to parse directly, because some of them are ones canonical_json could not
// produce.
TEST(ProviderAssignment, BoundsTheDocumentBeforeReadingIt) {
  const std::string bytes =
      canonical_json(testing::assignment_json(testing::spec_json(Job::Inference)));
  const auto error = [](std::string_view text) {
    return error_of(
        [&] { CommonComputeProviderAssignment::parse(text, NOW, testing::provider_identity()); });
  };
  EXPECT_EQ(error(""), Error::InvalidCanonicalJson);
  // Only the final line feed is cut off; the JSON before it is complete.
  EXPECT_EQ(error(bytes.substr(0, bytes.size() - 1)), Error::InvalidCanonicalJson);
  // An integer the service may write but the canonical form does not carry.
  std::string large = bytes;
  // The number is put in by editing the text, since canonical_json would refuse to write it:
  // 9007199254740995 is above 9007199254740991, the largest integer the form admits.
  const std::string work = "\"accepted_work_cu\":25";
  // Without this stop, a text that no longer holds 25 would make the replace below throw on a
  // position of npos.
  ASSERT_NE(large.find(work), std::string::npos);
  large.replace(large.find(work), work.size(), "\"accepted_work_cu\":9007199254740995");
  EXPECT_EQ(error(large), Error::InvalidCanonicalJson);
  // A long text in the object grants brings the document to exactly its bound, then one byte past
  // it; the grants are refused only after the document was read.
  const Json document = testing::assignment_json(testing::spec_json(Job::Inference));
  // Measures the document with an empty text in the list, then fills the gap. Each 'p' is written
  // as one byte without an escape, so adding total - unpadded of them gives exactly total bytes.
  // The total must not be below the unpadded size, or the subtraction wraps around.
  const auto padded = [&](std::size_t total) {
    Json edited = document;
    edited["object_read_grants"] = JsonArray{""};
    const std::size_t unpadded = canonical_json(edited).size();
    edited["object_read_grants"] = JsonArray{std::string(total - unpadded, 'p')};
    return canonical_json(edited);
  };
  const std::string at_bound = padded(MAX_ASSIGNMENT_BYTES);
  EXPECT_EQ(at_bound.size(), MAX_ASSIGNMENT_BYTES);
  EXPECT_EQ(error(at_bound), Error::InvalidAssignment);
  EXPECT_EQ(error(padded(MAX_ASSIGNMENT_BYTES + 1)), Error::InvalidCanonicalJson);
}

// Each typed document read from canonical bytes writes back to exactly those bytes, so that a
// stored or relayed document keeps its digest.
template <class Document>
void expect_round_trip(const std::string& bytes) {
  // A reader that dropped a member, or a writer that left out a null one, would show up as a
  // difference in bytes.
  const Document document = parse_canonical<Document>(bytes, MAX_ASSIGNMENT_BYTES);
  EXPECT_EQ(canonical_json(document.to_json()), bytes);
}

// The jobs are run in turn because their specs differ, above all in the workload binding.
TEST(Documents, EveryDocumentWritesBackToItsBytes) {
  for (const Job job : {Job::Inference, Job::QuarnBatch, Job::OriginalDub}) {
    const Json spec = testing::spec_json(job);
    expect_round_trip<ExecutionSpecDocument>(canonical_json(spec));
    expect_round_trip<ProviderAssignmentDocument>(canonical_json(testing::assignment_json(spec)));
    // The inference job is left out, as its binding is not read as this type.
    if (job != Job::Inference)
      expect_round_trip<QuarnNaturalPerformanceWorkloadBinding>(
          canonical_json(spec.at("workload_binding")));
  }
  // The partition and the single unit are not covered by the loop, so they are built and checked
  // separately.
  expect_round_trip<original_partition::QuarnOriginalWorkPartition>(
      canonical_json(testing::partition_json(testing::spec_json(Job::OriginalDub))));
  expect_round_trip<QuarnNaturalPerformanceWorkloadBinding>(
      canonical_json(testing::unit_json(0, 1)));
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_runtime
