/*
 * Drives the original-compute binding and the work partition with JSON documents from the testing
 * helpers, editing accepted documents and comparing the outcome. The partition tests move from
 * exact bytes and shape, through record arithmetic and field rules, to binding against a parsed
 * spec. Which error appears matters: InvalidCanonicalJson stands for bytes or shape,
 * InvalidExecutionSpec for values and mismatches. Helpers that dereference the result of read need
 * edits that keep the shape intact.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "vellox-razod-agent/src/documents/common_compute_runtime/original_partition.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace vellox_razod_agent::common_compute_runtime::original_partition {
namespace {

using base::Json;
using base::JsonArray;
using testing::digest;
using testing::error_of;
using testing::Job;
using testing::NOW;
using Error = CommonComputeRuntimeError;

// Writing and parsing both happen inside the lambda, so an error from either is reported; nullopt
// means the proposal was accepted.
std::optional<Error> proposal_error(const Json& partition) {
  return error_of([&] { QuarnOriginalWorkPartition::parse_proposal(canonical_json(partition)); });
}

TEST(OriginalComputeBinding, ValidateNeedsUnitsNumberedOverRisingRecords) {
  const auto valid = [](const Json& value) {
    // Dereferences without a test, so the documents passed in may have wrong values but must keep
    // the right shape.
    return original::QuarnOriginalComputeWorkloadBinding::read(value)->validate();
  };
  // The arguments are first source record, unit count and total, so this covers records 10 to 12
  // of 23.
  EXPECT_TRUE(valid(testing::original_binding_json(10, 3, 23)));
  // Meets two limits at once: ten units is the most allowed, and record 9 is the last one below a
  // total of 10.
  EXPECT_TRUE(valid(testing::original_binding_json(0, 10, 10)));
  // Only the count can fail here, since records 0 to 10 all lie below 23.
  EXPECT_FALSE(valid(testing::original_binding_json(0, 11, 23)));
  EXPECT_FALSE(valid(testing::original_binding_json(21, 3, 23)));  // last record past the total
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
  };
  // These edits leave the shape whole, so the refusal has to come from validate and not from read.
  // Source record 10 at index 1 equals the one before it, which shows that the rise must be
  // strict.
  for (const Case& c : std::vector<Case>{
           {"ordinal skips one", [](Json& b) { b["units"].as_array()[1]["ordinal"] = 2; }},
           {"same source record twice",
            [](Json& b) { b["units"].as_array()[1]["source_ordinal"] = 10; }},
           {"cardinality differs", [](Json& b) { b["cardinality"] = 2; }},
           {"other recipe digest", [](Json& b) { b["recipe_sha256"] = digest("other recipe"); }},
           {"other format",
            [](Json& b) { b["format"] = "vellox-quarn-original-compute-binding-v2"; }},
           {"upper-case request",
            [](Json& b) { b["units"].as_array()[0]["request_sha256"] = std::string(64, 'A'); }},
           {"no records", [](Json& b) { b["total_record_count"] = 0; }},
       }) {
    Json binding = testing::original_binding_json(10, 3, 23);
    c.edit(binding);
    EXPECT_FALSE(valid(binding)) << c.name;
  }
  // Shape: a unit without its source ordinal, or with a fourth key, fails the whole binding.
  Json short_unit = testing::original_binding_json(10, 3, 23);
  short_unit["units"].as_array()[0].as_object().erase("source_ordinal");
  EXPECT_FALSE(original::QuarnOriginalComputeWorkloadBinding::read(short_unit));
  Json quoted = testing::original_binding_json(10, 3, 23);
  // The reader does not convert text to a number, even when the text spells the right one.
  quoted["schema_version"] = "1";
  EXPECT_FALSE(original::QuarnOriginalComputeWorkloadBinding::read(quoted));
  Json reordered = testing::original_binding_json(10, 3, 23);
  // Swapping two whole units keeps the shape, so both documents read; they differ because units
  // are compared by position.
  std::swap(reordered["units"].as_array()[0], reordered["units"].as_array()[1]);
  EXPECT_NE(original::QuarnOriginalComputeWorkloadBinding::read(reordered),
            original::QuarnOriginalComputeWorkloadBinding::read(
                testing::original_binding_json(10, 3, 23)));
}

TEST(OriginalComputeBinding, BatchObjectIdMatchesPython) {
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/documents/common_compute_runtime/testdata/vectors.txt");
  std::string name, value, expected;
  // The file is taken as whitespace-separated pairs, so a space inside a name or value would shift
  // the pairs after it. If the name is missing or the file does not open, expected stays empty.
  while (in >> name >> value) {
    if (name == "original_batch_object") expected = value;
  }
  EXPECT_EQ(testing::original_batch_object_id(digest("input batch")), expected);
}

TEST(WorkPartition, ProposalReadsAndWritesBackExactly) {
  const Json spec = testing::spec_json(Job::OriginalDub);
  const std::string bytes = canonical_json(testing::partition_json(spec));
  const QuarnOriginalWorkPartition partition = QuarnOriginalWorkPartition::parse_proposal(bytes);
  // Compares bytes and not just values, which is the same demand parse_proposal makes of its
  // input.
  EXPECT_EQ(canonical_json(partition.to_json()), bytes);
  EXPECT_EQ(partition.partition_kind, QuarnOriginalPartitionKind::OriginalAudioDub);
  EXPECT_FALSE(partition.local_prefix_sha256);

  // Left out instead of null: the reader takes it, the write-back does not.
  Json omitted = testing::partition_json(spec);
  omitted.as_object().erase("local_prefix_sha256");
  EXPECT_EQ(QuarnOriginalWorkPartition::read(omitted), partition);
  EXPECT_EQ(proposal_error(omitted), Error::InvalidExecutionSpec);
  // The positional form reads too, and fails the write-back alike.
  const Json written = partition.to_json();
  JsonArray positional;
  // The positional form has to follow PARTITION_KEYS. to_json lists its members in that order, so
  // copying their values in sequence gives a readable array.
  for (const base::JsonMember& m : written.as_object().members()) positional.push_back(m.value);
  EXPECT_EQ(QuarnOriginalWorkPartition::read(Json(positional)), partition);
  EXPECT_EQ(proposal_error(Json(positional)), Error::InvalidExecutionSpec);

  // These edits break the shape, so read already refuses them: an unknown key, a missing required
  // key, a kind in the wrong case, a number in place of text, and a fraction in place of an
  // integer.
  for (const auto& edit : std::vector<std::function<void(Json&)>>{
           [](Json& p) { p["extra"] = 1; },
           [](Json& p) { p.as_object().erase("partition_kind"); },
           [](Json& p) { p["partition_kind"] = "Supplied-Text"; },
           [](Json& p) { p["partition_kind"] = 1; },
           [](Json& p) { p["media_duration_ms"] = 1.5; },
       }) {
    Json edited = testing::partition_json(spec);
    edit(edited);
    EXPECT_FALSE(QuarnOriginalWorkPartition::read(edited)) << base::write_json(edited);
    if (!edited.find("media_duration_ms")->is_float()) {
      EXPECT_EQ(proposal_error(edited), Error::InvalidCanonicalJson);
    }
  }
  std::string out_of_order = bytes;
  const std::size_t at = out_of_order.find("\"analysis_document_sha256\"");
  // The cut below takes the text from index 1 up to the first comma, so it relies on this key
  // standing directly after the opening brace.
  ASSERT_EQ(at, 1u);
  const std::size_t end = out_of_order.find(',', at);
  const std::string first = out_of_order.substr(1, end - 1);
  // Erasing end characters from index 1 removes the comma as well, while the saved text stops just
  // before it.
  out_of_order.erase(1, end);
  out_of_order.insert(out_of_order.size() - 2, "," + first);
  EXPECT_EQ(error_of([&] { QuarnOriginalWorkPartition::parse_proposal(out_of_order); }),
            Error::InvalidCanonicalJson);
  Json padded = testing::partition_json(spec);
  // The regular format text is 36 characters long. Replacing it with a filler that makes up the
  // difference brings the document to MAX_PARTITION_BYTES + 1, one byte over the limit.
  padded["format"] = std::string(MAX_PARTITION_BYTES + 1 - bytes.size() + 36, 'f');
  EXPECT_GT(canonical_json(padded).size(), MAX_PARTITION_BYTES);
  EXPECT_EQ(proposal_error(padded), Error::InvalidCanonicalJson);
  Json encrypted_zero = testing::partition_json(spec);
  // Zero is a proper integer, so read takes it; check_values wants at least 1. The pair of
  // expectations shows where shape ends and values begin.
  encrypted_zero["encrypted_input_bytes"] = 0;
  EXPECT_TRUE(QuarnOriginalWorkPartition::read(encrypted_zero));
  EXPECT_EQ(proposal_error(encrypted_zero), Error::InvalidExecutionSpec);
}

// Sets the batch place of a partition: L local records, T in all, B batches, batch b from f of n.
void place(Json& p, std::uint64_t L, std::uint64_t T, std::uint64_t B, std::uint64_t b,
           std::uint64_t f, std::uint64_t n) {
  p["local_record_count"] = L;
  // check_values refuses local records without a prefix digest, so the digest is set along with L
  // to keep that rule from hiding the arithmetic under test.
  p["local_prefix_sha256"] = L == 0 ? Json(nullptr) : Json(digest("local prefix"));
  p["total_record_count"] = T;
  // Leaves equal to records is the lowest count allowed, so a case does not fail because of its
  // leaves.
  p["total_leaf_count"] = T;
  p["total_batch_count"] = B;
  p["batch_ordinal"] = b;
  p["first_record"] = f;
  p["record_count"] = n;
}

TEST(WorkPartition, RecordArithmeticCutsTheSourceIntoBatchesOfOneToTen) {
  struct Case {
    const char* name;
    std::uint64_t L, T, B, b, f, n;
    bool valid;
  };
  // The numbers are L, T, B, b, f and n. Taking 4 records from 20 of 25 in the last batch leaves
  // one record with no batch to hold it, and 21 records do not fit in two batches of 10. A prefix
  // of 3 with a total of 13 leaves ten records, just enough for a single full batch that has to
  // start at 3.
  for (const Case& c : std::vector<Case>{
           {"first of 10, 10, 5", 0, 25, 3, 0, 0, 10, true},
           {"second of 10, 10, 5", 0, 25, 3, 1, 10, 10, true},
           {"last of 10, 10, 5", 0, 25, 3, 2, 20, 5, true},
           {"last batch leaving a record", 0, 25, 3, 2, 20, 4, false},
           {"first batch not at the start", 0, 25, 3, 0, 1, 10, false},
           {"two batches for 21 records", 0, 21, 2, 0, 0, 10, false},
           {"no records", 0, 25, 3, 0, 0, 0, false},
           {"eleven records", 0, 25, 3, 0, 0, 11, false},
           {"after a local prefix", 3, 13, 1, 0, 3, 10, true},
           {"batch inside the local prefix", 3, 13, 1, 0, 0, 10, false},
           {"batch ordinal past the count", 0, 25, 3, 3, 20, 5, false},
           {"local prefix is everything", 25, 25, 1, 0, 25, 1, false},
       }) {
    Json p = testing::partition_json(testing::spec_json(Job::OriginalDub));
    place(p, c.L, c.T, c.B, c.b, c.f, c.n);
    EXPECT_EQ(proposal_error(p),
              c.valid ? std::nullopt : std::optional(Error::InvalidExecutionSpec))
        << c.name;
  }
  // A record number the canonical form cannot carry never reaches the arithmetic.
  Json p = testing::partition_json(testing::spec_json(Job::OriginalDub));
  // The first record is 2^64 - 1, which read accepts. bind_proposal puts the partition through its
  // canonical form before anything else, so the default spec passed to it is not compared.
  place(p, 0, 25, 3, 1, 18446744073709551615ull, 5);
  EXPECT_EQ(error_of([&] { QuarnOriginalWorkPartition::read(p)->bind_proposal({}); }),
            Error::InvalidCanonicalJson);
}

TEST(WorkPartition, FieldRules) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    bool valid;
  };
  // The execution expiry has to be CREATED + 86400 exactly, so one second either way fails. In the
  // case with 3 local records, first_record 13 still lies 10 past the prefix, and the missing
  // prefix digest is refused before the arithmetic is reached.
  for (const Case& c : std::vector<Case>{
           {"execution a second short of a day",
            [](Json& p) { p["execution_expires_unix"] = testing::CREATED + 86399; }, false},
           {"execution a second past a day",
            [](Json& p) { p["execution_expires_unix"] = testing::CREATED + 86401; }, false},
           {"original expiring after execution",
            [](Json& p) { p["original_expires_unix"] = testing::CREATED + 86401; }, false},
           {"parent is the child", [](Json& p) { p["parent_job_id"] = testing::JOB_ID; }, false},
           {"supplied text with a batch digest",
            [](Json& p) { p["partition_kind"] = "supplied-text"; }, false},
           {"supplied text without",
            [](Json& p) {
              // Kind and digest change together, because the starting document carries a batch
              // digest that supplied text may not have; the case before it changes the kind alone
              // and fails.
              p["partition_kind"] = "supplied-text", p["original_input_batch_sha256"] = nullptr;
            },
            true},
           {"audio dub without a batch digest",
            [](Json& p) { p["original_input_batch_sha256"] = nullptr; }, false},
           {"no prefix digest after 3 local records",
            [](Json& p) { p["local_record_count"] = 3, p["first_record"] = 13; }, false},
           {"a prefix digest with no local records",
            [](Json& p) { p["local_prefix_sha256"] = digest("prefix"); }, true},
           {"upper-case summary", [](Json& p) { p["summary_sha256"] = std::string(64, 'E'); },
            false},
           {"bad quote id", [](Json& p) { p["quote_id"] = "quote"; }, false},
           {"other scope", [](Json& p) { p["financial_scope"] = "child"; }, false},
           {"no media", [](Json& p) { p["media_duration_ms"] = 0; }, false},
           {"leaves fewer than records", [](Json& p) { p["total_leaf_count"] = 22; }, false},
       }) {
    Json p = testing::partition_json(testing::spec_json(Job::OriginalDub));
    c.edit(p);
    EXPECT_EQ(proposal_error(p),
              c.valid ? std::nullopt : std::optional(Error::InvalidExecutionSpec))
        << c.name;
  }
}

TEST(WorkPartition, BindsOnlyToTheSpecOfItsChildJob) {
  const Json spec_value = testing::spec_json(Job::OriginalDub);
  // Parsed once and copied for each case. Edits to the copy bypass the parser, which lets a spec
  // that no longer agrees with the partition reach bind_proposal.
  const CommonComputeExecutionSpec spec =
      parse_execution_spec_kind(canonical_json(spec_value), NOW, true);
  const auto bind_error = [&](const Json& partition, const CommonComputeExecutionSpec& against) {
    // read does not check values, so an invalid partition gets as far as bind_proposal, which has
    // to refuse it itself.
    return error_of([&] { QuarnOriginalWorkPartition::read(partition)->bind_proposal(against); });
  };
  // The unedited pair must bind, otherwise the refusals below would show nothing about the edits.
  EXPECT_EQ(bind_error(testing::partition_json(spec_value), spec), std::nullopt);

  struct Case {
    const char* name;
    std::function<void(Json&)> partition_edit;
    std::function<void(CommonComputeExecutionSpec&)> spec_edit;
  };
  // A generic lambda converts to either function type, so one no-op serves both edit columns.
  constexpr auto none = [](auto&) {};
  // An encrypted size of 1 is within range for a proposal, so that case fails only on the sum of
  // the spec's inputs. The spec and the partition share their creation time, which is why a single
  // second less is already too early. A record count of 0 is refused by the proposal check at the
  // head of bind_proposal.
  for (const Case& c : std::vector<Case>{
           {"expires a second later", none, [](auto& s) { s.expires_unix += 1; }},
           {"created before the partition", none, [](auto& s) { s.created_unix -= 1; }},
           {"another job", [](Json& p) { p["job_id"] = "6e5d4c3b-2a19-4f8e-97d6-c5b4a3928171"; },
            none},
           {"another spec", [](Json& p) { p["execution_spec_sha256"] = digest("other spec"); },
            none},
           {"another binding digest", none,
            [](auto& s) { s.workload_binding_sha256 = digest("b"); }},
           {"no binding digest", none, [](auto& s) { s.workload_binding_sha256.reset(); }},
           {"other input bytes", [](Json& p) { p["encrypted_input_bytes"] = 1; }, none},
           {"other coverage", [](Json& p) { p["coverage_sha256"] = digest("other coverage"); },
            none},
           {"other batch digest",
            [](Json& p) { p["original_input_batch_sha256"] = digest("other"); }, none},
           {"first record shifted", [](Json& p) { p["first_record"] = 11, p["batch_ordinal"] = 1; },
            none},
           {"supplied text against an audio dub",
            [](Json& p) {
              // Clearing the digest keeps this a valid proposal, as the field rules show, so the
              // refusal has to come from comparing it with the spec.
              p["partition_kind"] = "supplied-text", p["original_input_batch_sha256"] = nullptr;
            },
            none},
           {"an ai spec", none, [](auto& s) { s.product_namespace = CommonComputeProduct::Ai; }},
           {"an invalid proposal", [](Json& p) { p["record_count"] = 0; }, none},
       }) {
    Json partition = testing::partition_json(spec_value);
    c.partition_edit(partition);
    // A fresh copy keeps one case's edit from carrying over into the next.
    CommonComputeExecutionSpec against = spec;
    c.spec_edit(against);
    EXPECT_EQ(bind_error(partition, against), Error::InvalidExecutionSpec) << c.name;
  }
}

TEST(WorkPartition, SuppliedTextBindsToACompleteBatchOfItsRecordCount) {
  Json spec_value = testing::spec_json(Job::QuarnBatch);
  const CommonComputeExecutionSpec spec =
      parse_execution_spec_kind(canonical_json(spec_value), NOW, false);
  Json partition = testing::partition_json(spec_value);
  // The batch digest is cleared along with the kind, since a supplied-text partition that still
  // carried one would fail as a proposal before the spec was compared.
  partition["partition_kind"] = "supplied-text";
  partition["original_input_batch_sha256"] = nullptr;
  const auto error = [&](const Json& p) {
    return error_of([&] { QuarnOriginalWorkPartition::read(p)->bind_proposal(spec); });
  };
  EXPECT_EQ(error(partition), std::nullopt);
  Json other_count = partition;
  // Four records from 10 in batch 1 of 3 are sound arithmetic: ten records come before, and the
  // nine after fit in the one batch left. The refusal therefore has to come from the unit count of
  // the bound batch.
  place(other_count, 0, 23, 3, 1, 10, 4);
  other_count["first_record"] = 10;
  EXPECT_EQ(error(other_count), Error::InvalidExecutionSpec);
  // The supplied-text pass above shows that this spec has schema version 2, while the audio-dub
  // branch asks for version 3.
  Json as_dub = testing::partition_json(spec_value);
  EXPECT_EQ(error(as_dub), Error::InvalidExecutionSpec);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_runtime::original_partition
