/*
 * Pins the documents to exact bytes and digests: requests, receipt ids, chained events and
 * receipts are built here and compared with stored vectors, then read back. A second group takes
 * one good canonical request, changes its text in one place and expects the error of the rule that
 * change breaks, with the accepted limits checked beside the refused ones. The last group holds
 * error codes, statuses and idempotency key limits. The sample requests and label digests come
 * from the testing helpers, so a change there shifts the expected bytes too.
 */
#include "vellox-razod-agent/src/documents/work_provenance/work_provenance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/work_provenance/testing/observations.hpp"

namespace vellox_razod_agent::work_provenance {
namespace {

using testing::archive_observation;
using testing::body_of;
using testing::label_digest;
using E = WorkProvenanceError;

// Scans the file from the start on each call, taking whitespace-separated name and value pairs. A
// value with a space, or an empty one, would shift every later pair, so documents are compared as
// hex. A missing name or an unopened file records a failure and yields an empty string, and the
// test carries on.
std::string python_vector(const std::string& wanted) {
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/documents/work_provenance/testdata/vectors.txt");
  std::string name, value;
  while (in >> name >> value) {
    if (name == wanted) return value;
  }
  ADD_FAILURE() << "no vector " << wanted;
  return {};
}

std::string hex(std::string_view text) { return base::hex_encode(base::as_bytes(text)); }

// Nothing means the request was accepted, so one comparison serves refused and accepted input
// alike.
std::optional<E> error_of(const Result<WorkObservationRequest>& result) {
  if (const auto* error = std::get_if<E>(&result)) return *error;
  return std::nullopt;
}

// Fills the receipt member by member instead of calling observation_receipt. Members left alone
// keep their defaults: every grant false, verification pending, local precedence not evaluated.
// Those defaults are written into the canonical bytes, so changing one in the struct breaks the
// receipt vectors.
WorkObservationReceipt receipt_for(const WorkObservationRequest& request,
                                   const std::string& contributor, const std::string& id,
                                   std::uint64_t sequence, std::optional<std::string> previous,
                                   const std::string& event, std::uint64_t observed) {
  WorkObservationReceipt r;
  r.format = std::string(RECEIPT_FORMAT);
  r.version = 1;
  r.artifact_bytes = request.artifact_bytes;
  r.artifact_sha256 = request.artifact_sha256;
  r.compute_evidence = request.compute_evidence;
  r.evidence_kind = request.evidence_kind;
  r.evidence_receipt_id = request.evidence_receipt_id;
  r.lineage_root_sha256 = request.lineage_root_sha256;
  r.parent_receipt_ids = request.parent_receipt_ids;
  r.product_family = request.product_family;
  r.profile_namespace = request.profile_namespace;
  r.subject_sha256 = request.subject_sha256;
  r.work_class = request.work_class;
  r.contributor_subject_sha256 = contributor;
  r.receipt_id = id;
  r.sequence = sequence;
  r.previous_event_sha256 = std::move(previous);
  r.event_sha256 = event;
  r.observed_unix = observed;
  r.global_precedence = std::string(GLOBAL_PRECEDENCE);
  return r;
}

TEST(WorkProvenanceVectors, RequestsReceiptsAndTheChainAreThePythonBytes) {
  const std::string contributor = label_digest("contributor");
  const WorkObservationRequest first = archive_observation();
  const std::string first_body = body_of(first);
  EXPECT_EQ(hex(first_body), python_vector("request_1"));
  // The digest of the whole body, final line feed included, serves twice: here as the request
  // digest and below as the event's payload digest.
  const std::string id_1 = receipt_id(contributor, label_digest(first_body));
  EXPECT_EQ(id_1, python_vector("receipt_id_1"));
  // The first event has no predecessor, which the digest takes as an empty string while the
  // receipt below holds no value and writes null.
  const std::string event_1 = event_sha256("", 1, "observation", id_1, label_digest(first_body));
  EXPECT_EQ(event_1, python_vector("event_1"));
  const WorkObservationReceipt receipt_1 =
      receipt_for(first, contributor, id_1, 1, std::nullopt, event_1, 1700000000);
  EXPECT_EQ(hex(std::get<std::string>(canonical_document(receipt_1))), python_vector("receipt_1"));

  // The second request covers the other shape: no compute evidence and no evidence, so those
  // members are written as null, and the first receipt's id as its parent.
  WorkObservationRequest second = archive_observation("second");
  second.compute_evidence.reset();
  second.evidence_kind.reset();
  second.evidence_receipt_id.reset();
  second.parent_receipt_ids = {id_1};
  const std::string second_body = body_of(second);
  EXPECT_EQ(hex(second_body), python_vector("request_2"));
  const std::string id_2 = receipt_id(contributor, label_digest(second_body));
  EXPECT_EQ(id_2, python_vector("receipt_id_2"));
  // Passing event_1 as the previous digest is what links the chain: any change to the first event
  // also changes this one.
  const std::string event_2 =
      event_sha256(event_1, 2, "observation", id_2, label_digest(second_body));
  EXPECT_EQ(event_2, python_vector("event_2"));
  const WorkObservationReceipt receipt_2 =
      receipt_for(second, contributor, id_2, 2, event_1, event_2, 1700000060);
  const std::string receipt_2_text = std::get<std::string>(canonical_document(receipt_2));
  EXPECT_EQ(hex(receipt_2_text), python_vector("receipt_2"));

  // An empty part still adds its eight length bytes, so ten bytes are hashed here: one for the
  // tag, one zero byte and eight zero length bytes.
  EXPECT_EQ(sha256_domain("t", {""}), python_vector("domain_empty_part"));
  // The sequence is 2^53 - 1, which does not fit in 32 bits, so a narrowed length or number would
  // show here.
  EXPECT_EQ(event_sha256(event_1, 9007199254740991ull, "reuse", id_1, label_digest(first_body)),
            python_vector("event_large_sequence"));
  // Keys arrive as é, b, a and empty, and must leave in byte order: empty, a, b, é. The control
  // characters, quote and backslash need escapes, while the slash, é, U+2028 and 0x7f stay as they
  // are. The middle literal is not raw, because a raw string would keep its \x escapes as text.
  const base::Json tricky = base::parse_json(R"({"é":[],"b":"\u001f\n/é)"
                                             "\xe2\x80\xa8\x7f"
                                             R"(\"\\\b","a":[-3,0,true,null],"":{}})");
  EXPECT_EQ(hex(std::get<std::string>(canonical_document(tricky))),
            python_vector("canonical_tricky"));

  // Both requests read back from their bytes, and the receipts from theirs.
  EXPECT_EQ(std::get<WorkObservationRequest>(parse_work_observation(first_body)), first);
  EXPECT_EQ(std::get<WorkObservationRequest>(parse_work_observation(second_body)), second);
  EXPECT_EQ(WorkObservationReceipt::read(base::parse_json(receipt_2_text)), receipt_2);
}

TEST(WorkObservationRequest, ReadOnlyFromItsCanonicalTextThenCheckedRuleByRule) {
  const std::string good = body_of(archive_observation());
  // Changes only the first occurrence, leaving the rest of the canonical text intact. If the text
  // is not found, the expectation names it and replace then throws, which ends the test.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  std::string upper = label_digest("subject");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Writes the array without spaces, as the canonical form does, so that only the order or
  // repetition of the ids can be at fault.
  const auto parents = [&](std::vector<std::string> ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ",\"" : "\"") + ids[i] + "\"";
    return text + "]";
  };
  const auto& request = archive_observation();
  // Must equal the array's text inside the good request, or the parent cases find nothing to
  // replace.
  const std::string sorted_parents = parents(request.parent_receipt_ids);
  struct Case {
    const char* name;
    std::string text;
    E error;
  };
  // Canonical form is judged before members: the unknown "zz" placed first gives NonCanonical,
  // while "work_clas" sorts just before "work_class", keeps the bytes canonical and so reaches
  // InvalidSchema. Leaving out compute evidence also gives NonCanonical, because the typed request
  // writes it back as null.
  for (const Case& c : std::vector<Case>{
           {"not JSON", "{\n", E::InvalidJson},
           {"no line feed", good.substr(0, good.size() - 1), E::NonCanonical},
           {"a space after a colon", replaced("\"version\":1", "\"version\": 1"), E::NonCanonical},
           {"keys out of order",
            replaced("{\"artifact_bytes\":4096,", "{\"zz\":0,\"artifact_bytes\":4096,"),
            E::NonCanonical},
           {"a repeated key", replaced("\"version\":1,", "\"version\":1,\"version\":1,"),
            E::NonCanonical},
           {"compute evidence left out",
            replaced(
                good.substr(good.find("\"compute_evidence\""),
                            good.find("\"evidence_kind\"") - good.find("\"compute_evidence\"")),
                ""),
            E::NonCanonical},
           {"an unknown member", replaced("\"work_class\"", "\"work_clas\":1,\"work_class\""),
            E::InvalidSchema},
           {"a string for a number",
            replaced("\"artifact_bytes\":4096", "\"artifact_bytes\":\"4096\""), E::InvalidSchema},
           {"a family in capitals", replaced("\"quarn\"", "\"QUARN\""), E::InvalidSchema},
           {"artifact bytes 0", replaced("\"artifact_bytes\":4096", "\"artifact_bytes\":0"),
            E::InvalidSchema},
           {"artifact bytes 2^53",
            replaced("\"artifact_bytes\":4096", "\"artifact_bytes\":9007199254740992"),
            E::InvalidSchema},
           {"an upper-case subject", replaced(label_digest("subject"), upper), E::InvalidSchema},
           {"parents out of order",
            replaced(sorted_parents,
                     parents({request.parent_receipt_ids[1], request.parent_receipt_ids[0]})),
            E::InvalidSchema},
           {"a repeated parent",
            replaced(sorted_parents,
                     parents({request.parent_receipt_ids[0], request.parent_receipt_ids[0]})),
            E::InvalidSchema},
           {"quarn with an AI profile",
            replaced("quarn.archive.compute.v1", "ai.archive.compute.v1"), E::UnknownProfile},
           {"a class of another profile", replaced("archive-production", "localization-production"),
            E::InvalidSchema},
           {"an evidence kind of another profile",
            replaced("vellox-quarn-archive-receipt-v1", "vellox-ai-archive-receipt-v1"),
            E::InvalidEvidence},
           {"an evidence kind without its receipt",
            replaced("\"evidence_receipt_id\":\"" + label_digest("evidence") + "\"",
                     "\"evidence_receipt_id\":null"),
            E::InvalidEvidence},
           {"a receipt without its kind",
            replaced("\"evidence_kind\":\"vellox-quarn-archive-receipt-v1\"",
                     "\"evidence_kind\":null"),
            E::InvalidEvidence},
           {"a measurement kind with a slash", replaced("cpu-wall:v1", "cpu/wall"),
            E::InvalidSchema},
           {"a measurement kind of 97 characters", replaced("cpu-wall:v1", std::string(97, 'm')),
            E::InvalidSchema},
           {"an empty measurement kind", replaced("cpu-wall:v1", ""), E::InvalidSchema},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse_work_observation(c.text)), c.error);
  }

  // The edges that pass, and the reserved profile.
  auto reserved = archive_observation();
  // Family and namespace change together, since a namespace under another family would give
  // UnknownProfile before the reserved row is reached.
  reserved.product_family = WorkProductFamily::Fennet;
  reserved.profile_namespace = "fennet.project.compute.v1";
  reserved.work_class = "project-production";
  reserved.evidence_kind = "vellox-fennet-project-receipt-v1";
  EXPECT_EQ(error_of(parse_work_observation(body_of(reserved))), E::ReservedProfile);
  auto edges = archive_observation();
  // The largest accepted size, 2^53 - 1; the table above refuses 2^53.
  edges.artifact_bytes = 9007199254740991ull;
  edges.parent_receipt_ids.clear();
  // 92 letters and four marks make 96 characters, the longest kind accepted, and show that each of
  // these marks is allowed.
  edges.compute_evidence->measurement_kind = std::string(92, 'k') + "-.:_";
  // Both evidence members go together, as either one alone is InvalidEvidence. Compute evidence
  // may stay without them.
  edges.evidence_kind.reset();
  edges.evidence_receipt_id.reset();
  EXPECT_EQ(error_of(parse_work_observation(body_of(edges))), std::nullopt);
  auto many = archive_observation();
  many.parent_receipt_ids.clear();
  for (int i = 0; i < 33; ++i) many.parent_receipt_ids.push_back(label_digest(std::to_string(i)));
  // Digests do not follow the order of their numbers, and unsorted parents are InvalidSchema as
  // well, so without sorting the count of 33 would not be what is tested.
  std::sort(many.parent_receipt_ids.begin(), many.parent_receipt_ids.end());
  EXPECT_EQ(error_of(parse_work_observation(body_of(many))), E::InvalidSchema);
  // Dropping the last id keeps the order and leaves 32, the most parents accepted.
  many.parent_receipt_ids.pop_back();
  EXPECT_EQ(error_of(parse_work_observation(body_of(many))), std::nullopt);
}

// The table takes 11 of the 18 errors but meets each of the seven statuses at least once. Missing
// evidence is 412 while mismatched evidence is 400, and storage trouble is 503 while a corrupt
// ledger is 500.
TEST(WorkProvenanceError, CodesAndStatusesAreTheControlApis) {
  struct Case {
    E error;
    const char* code;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {E::InvalidJson, "work_provenance_invalid_json", 400},
           {E::MissingEvidence, "work_provenance_missing_evidence", 412},
           {E::EvidenceMismatch, "work_provenance_evidence_mismatch", 400},
           {E::Unauthorized, "work_provenance_unauthorized", 403},
           {E::SelfReuse, "work_provenance_self_reuse", 409},
           {E::InvalidIdempotencyKey, "work_provenance_invalid_idempotency_key", 400},
           {E::Replay, "work_provenance_replay", 409},
           {E::NotFound, "work_provenance_not_found", 404},
           {E::UnsafeRoot, "work_provenance_unsafe_root", 503},
           {E::Storage, "work_provenance_storage", 503},
           {E::Corrupt, "work_provenance_corrupt", 500},
       }) {
    EXPECT_EQ(code(c.error), c.code);
    EXPECT_EQ(http_status(c.error), c.status) << c.code;
  }
  EXPECT_TRUE(valid_idempotency_key(std::string(16, 'k')));
  // 127 letters and an underscore make 128 characters, the upper limit.
  EXPECT_TRUE(valid_idempotency_key(std::string(127, 'k') + "_"));
  // The first two keys are one character outside the limits. The other two have exactly 16
  // characters, so only the space or the slash can refuse them.
  for (const std::string& bad :
       {std::string(15, 'k'), std::string(129, 'k'), std::string("observation 0001"),
        std::string("observation/0001")}) {
    EXPECT_FALSE(valid_idempotency_key(bad)) << bad;
  }
}

}  // namespace
}  // namespace vellox_razod_agent::work_provenance
