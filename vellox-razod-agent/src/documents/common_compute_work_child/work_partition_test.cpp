/*
 * Exercises the legacy partition reader from three sides: a round trip back to the same bytes,
 * refusal of slices that break a rule, and binding to an execution spec. Cases start from a fresh
 * legacy_json() document, change a few members, write it canonically and hand the text to
 * parse_current. Expected failures are compared by kind through kind_of, where nullopt means that
 * nothing was thrown. The limits are tested from both sides, so a rule that becomes too strict
 * fails here as well as one that becomes too loose.
 */
#include "vellox-razod-agent/src/documents/common_compute_work_child/work_partition.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/testing/work_child.hpp"

namespace vellox_razod_agent::common_compute_work_child {
namespace {

namespace ccr = common_compute_runtime;
namespace docs = ccr::testing;
using base::Json;
using E = CommonComputeWorkChildError;
using testing::legacy_json;

// Only the work child failure is turned into a value; an exception of another type escapes and
// fails the test instead of passing for a refusal.
std::optional<E> kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CommonComputeWorkChildFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

// The value is written canonically first, so a refusal comes from its content and not from spacing
// or member order.
std::optional<E> partition_error(const Json& value) {
  return kind_of([&] { CommonComputeWorkPartition::parse_current(ccr::canonical_json(value)); });
}

TEST(LegacyWorkPartition, ALegacySliceReadsAndWritesBackToItsBytes) {
  const std::string bytes = ccr::canonical_json(legacy_json());
  const CommonComputeWorkPartition partition = CommonComputeWorkPartition::parse_current(bytes);
  ASSERT_TRUE(partition.legacy());
  EXPECT_EQ(ccr::canonical_json(partition.to_json()), bytes);
  EXPECT_EQ(partition.parent_job_id(), "11111111-2222-4333-8444-555555555555");
  // Schema 1 without the local members reads too, and writes none of them back.
  Json v1 = legacy_json();
  v1["schema_version"] = 1;
  // Schema 1 carries neither local member, so both are erased; the round trip below would show it
  // if the writer put them back as null.
  v1.as_object().erase("local_prefix_sha256");
  v1.as_object().erase("local_record_count");
  // The slice covers records 10 to 14. Its end, 15, leaves the ten records that one last batch can
  // hold, which makes 25 in total.
  v1["first_record"] = 10;  // batch 1 after a batch of ten from record 0, ten left for batch 2
  v1["record_count"] = 5;
  const std::string v1_bytes = ccr::canonical_json(v1);
  EXPECT_EQ(ccr::canonical_json(CommonComputeWorkPartition::parse_current(v1_bytes).to_json()),
            v1_bytes);
}

TEST(LegacyWorkPartition, EveryRuleRefusesAsInvalidPartition) {
  using Edit = std::function<void(Json&)>;
  // Rows that don't set batch_ordinal edit batch 1 of the unchanged document. The text of a row is
  // printed when its refusal doesn't happen.
  const std::vector<std::pair<const char*, Edit>> refused = {
      {"schema 4 is legacy and wrong", [](Json& p) { p["schema_version"] = 4; }},
      {"schema 1 with a null local count",
       [](Json& p) {
         // Schema 1 is accepted when both local members are absent, so the null that remains here
         // is what must be refused: null counts as present.
         p["schema_version"] = 1;
         p.as_object().erase("local_prefix_sha256");
         p["local_record_count"] = nullptr;
       }},
      {"schema 2 without a prefix", [](Json& p) { p.as_object().erase("local_prefix_sha256"); }},
      {"11 records", [](Json& p) { p["record_count"] = 11; }},
      {"0 records", [](Json& p) { p["record_count"] = 0; }},
      {"a second short of a day",
       [](Json& p) { p["execution_expires_unix"] = docs::CREATED + 86399; }},
      {"batch 0 not at the prefix",
       [](Json& p) {
         // The first batch has to start exactly where the local prefix ends, so neither a gap nor
         // an overlap can arise between them.
         p["batch_ordinal"] = 0;
         p["first_record"] = 6;
       }},
      {"batch 1 too far", [](Json& p) { p["first_record"] = 16; }},
      {"batch 1 too early", [](Json& p) { p["first_record"] = 5; }},
      {"the last batch short of the end",
       [](Json& p) {
         // Records 15 to 23 end at 24, one short of the total of 25. The same batch with ten
         // records is accepted further down.
         p["batch_ordinal"] = 2;
         p["first_record"] = 15;
         p["record_count"] = 9;
       }},
      {"128 MiB and a byte", [](Json& p) { p["encrypted_input_bytes"] = 134217729; }},
      {"upper-case job id", [](Json& p) { p["job_id"] = "3F1C2A4E-8B7D-4C6E-9A5F-1E2D3C4B5A69"; }},
      {"a version 6 UUID", [](Json& p) { p["job_id"] = "3f1c2a4e-8b7d-6c6e-9a5f-1e2d3c4b5a69"; }},
      {"parent is child", [](Json& p) { p["parent_job_id"] = std::string(docs::JOB_ID); }},
      {"an upper-case digest",
       [](Json& p) {
         std::string text = docs::digest("plan");
         // Upper-casing keeps the length and the digits, so letter case is all that is wrong with
         // the digest.
         for (char& c : text) c = static_cast<char>(std::toupper(c));
         p["work_plan_sha256"] = text;
       }},
      {"an extra member", [](Json& p) { p["extra"] = 1; }},
  };
  for (const auto& [what, edit] : refused) {
    // A fresh copy for each row keeps one edit from hiding behind the fault of an earlier row.
    Json p = legacy_json();
    edit(p);
    EXPECT_EQ(partition_error(p), E::InvalidPartition) << what;
  }
  // The limits themselves are accepted.
  for (const Edit& edit : std::vector<Edit>{[](Json& p) { p["encrypted_input_bytes"] = 134217728; },
                                            [](Json& p) { p["media_duration_ms"] = 2592000000ull; },
                                            [](Json& p) { p["first_record"] = 15; },
                                            [](Json& p) {
                                              // The last batch must reach the end exactly: 15 + 10
                                              // = 25.
                                              p["batch_ordinal"] = 2;
                                              p["first_record"] = 15;
                                              p["record_count"] = 10;
                                            }}) {
    Json p = legacy_json();
    edit(p);
    EXPECT_EQ(partition_error(p), std::nullopt) << ccr::canonical_json(p);
  }
  // Not the one text: a second line feed, a space, the array of its values.
  const std::string bytes = ccr::canonical_json(legacy_json());
  // The space goes in right after the opening brace. Both texts still hold the same JSON value, so
  // only a comparison of bytes can refuse them.
  for (const std::string& text : {bytes + "\n", std::string(bytes).insert(1, " ")}) {
    EXPECT_EQ(kind_of([&] { CommonComputeWorkPartition::parse_current(text); }),
              E::InvalidPartition);
  }
  // The keys follow the order in which the struct declares its fields. Every value is therefore
  // right and in place, and only the missing names can cause the refusal.
  base::JsonArray positional;
  for (const std::string_view key : {"format",
                                     "schema_version",
                                     "financial_scope",
                                     "fulfillment_class",
                                     "parent_job_id",
                                     "job_id",
                                     "reservation_id",
                                     "quote_id",
                                     "authority_quote_id",
                                     "work_plan_sha256",
                                     "summary_sha256",
                                     "coverage_sha256",
                                     "source_coverage_sha256",
                                     "analysis_document_sha256",
                                     "batch_ordinal",
                                     "first_record",
                                     "record_count",
                                     "total_record_count",
                                     "total_batch_count",
                                     "total_leaf_count",
                                     "media_duration_ms",
                                     "encrypted_input_bytes",
                                     "inputs_sha256",
                                     "workload_binding_sha256",
                                     "execution_spec_sha256",
                                     "created_unix",
                                     "original_expires_unix",
                                     "execution_expires_unix",
                                     "local_record_count",
                                     "local_prefix_sha256"}) {
    positional.push_back(legacy_json().at(key));
  }
  EXPECT_EQ(partition_error(Json(positional)), E::InvalidPartition);
  // Schema 3 is never read as legacy, even with legacy members only.
  Json three = legacy_json();
  // Schema 3 selects the current form, whose reader must then refuse the legacy members; falling
  // back to the legacy reader would be the mistake caught here.
  three["schema_version"] = 3;
  EXPECT_EQ(partition_error(three), E::InvalidPartition);
}

TEST(LegacyWorkPartition, ALegacySliceBindsOnlyItsOwnBatchSpec) {
  const Json spec = docs::spec_json(docs::Job::QuarnBatch);  // a complete batch of 3 units
  const std::string spec_bytes = ccr::canonical_json(spec);
  Json p = legacy_json();
  // The digest is taken over the very bytes that parse_spec receives below; a different spelling
  // of the same spec would not match it.
  p["execution_spec_sha256"] = ccr::sha256_hex(spec_bytes);
  p["workload_binding_sha256"] = spec.at("workload_binding_sha256");
  p["record_count"] = 3;
  // The ciphertext sizes of the spec's inputs must add up to this total, which the edits below
  // rely on.
  p["encrypted_input_bytes"] = 316;
  const CommonComputeWorkPartition partition =
      CommonComputeWorkPartition::parse_current(ccr::canonical_json(p));
  const ccr::CommonComputeExecutionSpec read = partition.parse_spec(spec_bytes, docs::NOW);
  EXPECT_EQ(read.job_id, docs::JOB_ID);
  // Each edit works on a copy of the spec that was read, and bind_spec is called directly, so the
  // edited values skip the checks of spec parsing.
  const auto bound = [&](std::function<void(ccr::CommonComputeExecutionSpec&)> edit) {
    ccr::CommonComputeExecutionSpec changed = read;
    edit(changed);
    return kind_of([&] { partition.bind_spec(changed); });
  };
  // The unedited copy must bind, or the refusals below would prove nothing about their edits.
  EXPECT_EQ(bound([](auto&) {}), std::nullopt);
  EXPECT_EQ(bound([](auto& s) { s.expires_unix += 1; }), E::Invalid);
  EXPECT_EQ(bound([](auto& s) { s.inputs[0].ciphertext_bytes += 1; }), E::Invalid);
  EXPECT_EQ(bound([](auto& s) {
              // There are 33 inputs, yet the sizes still add up to 316, so the byte total can't be
              // what refuses this spec.
              s.inputs.resize(33, s.inputs[0]);
              for (auto& input : s.inputs) input.ciphertext_bytes = 0;
              s.inputs[0].ciphertext_bytes = 316;
            }),
            E::Invalid);
  EXPECT_EQ(bound([](auto& s) {
              s.inputs.resize(2, s.inputs[0]);
              // UINT64_MAX + 317 is 2^64 + 316, which an unchecked 64-bit sum would take for the
              // expected 316. The sum has to notice the overflow.
              s.inputs[0].ciphertext_bytes = UINT64_MAX;
              s.inputs[1].ciphertext_bytes = 317;  // wraps round to 316
            }),
            E::Invalid);
  EXPECT_EQ(bound([](auto& s) { s.execution_spec_sha256 = docs::digest("other"); }), E::Invalid);
  // The spec may not be dated even one second before the creation time used by the test documents.
  EXPECT_EQ(bound([](auto& s) { s.created_unix = docs::CREATED - 1; }), E::Invalid);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_work_child
