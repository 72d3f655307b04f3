/*
 * Tests how execution specs and their workload bindings are read from JSON, checked against their
 * rules and matched to installed runners. The usual pattern is to take a document that passes,
 * edit it and compare the outcome; an edit under a digest has to renew that digest, or the
 * mismatch would be reported instead of the rule under test. Binding tests use read() for the
 * shape and validate() for the values, while spec tests send canonical bytes through
 * parse_execution_spec_kind and compare its error code. Parsed specs then feed the output-role
 * check and the runner registry.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace vellox_razod_agent::common_compute_runtime {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::digest;
using testing::error_of;
using testing::Job;
using testing::NOW;
using Error = CommonComputeRuntimeError;

// Writes the edited JSON as canonical bytes first, so a refusal comes from the content and not
// from the spelling. An empty result means that the spec parsed. `original` is passed on as the
// flag that schema 3 needs and that schemas 1 and 2 are refused with.
std::optional<Error> spec_error(const Json& spec, bool original = false, std::uint64_t now = NOW) {
  return error_of([&] { parse_execution_spec_kind(canonical_json(spec), now, original); });
}

// Writes the binding's digest again after an edit, as an honest requester would.
void seal_binding(Json& spec) {
  // The result of read() is used without a check, so the edit before this call may break a rule of
  // validate() but must leave a binding that still reads.
  spec["workload_binding_sha256"] =
      QuarnNaturalPerformanceWorkloadBinding::read(spec.at("workload_binding"))->document_sha256();
}

// The key set has to fit one form exactly. A document that fits none gives an empty result instead
// of being read as the nearest form with the odd key dropped.
TEST(WorkloadBinding, FormsAreToldApartByTheirKeys) {
  const Json unit = testing::unit_json(0, 3);
  const auto read_unit = QuarnNaturalPerformanceWorkloadBinding::read(unit);
  ASSERT_TRUE(read_unit && read_unit->unit());
  const auto batch = QuarnNaturalPerformanceWorkloadBinding::read(testing::batch_json(3));
  ASSERT_TRUE(batch && batch->batch());
  const auto original =
      QuarnNaturalPerformanceWorkloadBinding::read(testing::original_binding_json(0, 2, 5));
  ASSERT_TRUE(original && original->original_compute());

  Json extra = unit;
  extra["extra"] = 1;
  EXPECT_FALSE(QuarnNaturalPerformanceWorkloadBinding::read(extra));
  // A key that is legal in the unit form is still foreign to the batch form; the forms do not mix.
  Json batch_with_attempt = testing::batch_json(3);
  batch_with_attempt["attempt_id"] = "a";
  EXPECT_FALSE(QuarnNaturalPerformanceWorkloadBinding::read(batch_with_attempt));
  Json bad_unit = testing::batch_json(2);
  // The key check reaches into the nested units: one surplus key in the second unit refuses the
  // whole batch.
  bad_unit["units"].as_array()[1]["surplus"] = true;
  EXPECT_FALSE(QuarnNaturalPerformanceWorkloadBinding::read(bad_unit));
  Json original_extra = testing::original_binding_json(0, 2, 5);
  original_extra["ordinal"] = 0;
  EXPECT_FALSE(QuarnNaturalPerformanceWorkloadBinding::read(original_extra));
  // Numbers are not converted from text, so the quoted 3 does not read as the number 3.
  Json quoted = unit;
  quoted["cardinality"] = "3";
  EXPECT_FALSE(QuarnNaturalPerformanceWorkloadBinding::read(quoted));

  // The positional form: an array of all the values in declaration order picks the form by its
  // length, and units may be arrays too.
  JsonArray positional;
  // The order here is the declaration order and must follow the record's own. The parent is listed
  // although it is optional, since an array cannot skip a field: all 21 places have to be filled.
  for (const std::string_view key : {"action_kind",
                                     "action_schema_revision",
                                     "attempt_id",
                                     "attempt_number",
                                     "batch_identity_sha256",
                                     "cardinality",
                                     "execution_mode",
                                     "frozen_pass_set_sha256",
                                     "input_state",
                                     "job_set_sha256",
                                     "ordinal",
                                     "parent_attempt_id",
                                     "partition_sha256",
                                     "plan_sha256",
                                     "policy_revision",
                                     "policy_sha256",
                                     "residual_set_sha256",
                                     "seed_domain",
                                     "segment_id",
                                     "source_plaintext_sha256",
                                     "text_authority_sha256"})
    positional.push_back(unit.at(key));
  // Both sides are optionals, so this also fails if the array does not read at all.
  EXPECT_EQ(QuarnNaturalPerformanceWorkloadBinding::read(Json(positional)), read_unit);
  // With 20 values left the length fits no form, even though the value dropped is just the last
  // one.
  positional.pop_back();
  EXPECT_FALSE(QuarnNaturalPerformanceWorkloadBinding::read(Json(positional)));
}

// An optional field that is null or left out reads as "not given", and the digest is taken from
// the record, so both spellings share it. An empty text is a given value and must stay distinct.
TEST(WorkloadBinding, AbsentAndNullParentAreOneValueAndOneDigest) {
  Json with_null = testing::unit_json(0, 3);
  Json without = with_null;
  without.as_object().erase("parent_attempt_id");
  Json empty_text = with_null;
  empty_text["parent_attempt_id"] = "";
  const auto a = QuarnNaturalPerformanceWorkloadBinding::read(with_null);
  const auto b = QuarnNaturalPerformanceWorkloadBinding::read(without);
  const auto c = QuarnNaturalPerformanceWorkloadBinding::read(empty_text);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a->document_sha256(), b->document_sha256());
  // The vector file holds pairs of name and value parted by white space. If it does not open, the
  // loop never runs, unit_vector stays empty and the comparison after it fails, so a missing file
  // cannot pass unnoticed.
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/documents/common_compute_runtime/testdata/vectors.txt");
  std::string name, value, unit_vector;
  while (in >> name >> value) {
    if (name == "unit_binding") unit_vector = value;
  }
  EXPECT_EQ(a->document_sha256(), unit_vector);

  // Units in another order make another batch; a unit never equals a batch of itself.
  Json batch = testing::batch_json(2);
  // Swapping is done on the JSON because read() keeps the units in the order given. That order is
  // a matter for validate(), which refuses units out of ordinal order.
  Json swapped = batch;
  std::swap(swapped["units"].as_array()[0], swapped["units"].as_array()[1]);
  EXPECT_NE(QuarnNaturalPerformanceWorkloadBinding::read(batch),
            QuarnNaturalPerformanceWorkloadBinding::read(swapped));
}

TEST(WorkloadBinding, UnitAndBatchRules) {
  // Reads and then validates. The read is not checked, so the edits in both tables below must be
  // wrong by value only, not by key or kind.
  const auto valid = [](const Json& value) {
    return QuarnNaturalPerformanceWorkloadBinding::read(value)->validate();
  };
  EXPECT_TRUE(valid(testing::unit_json(0, 3)));
  struct UnitCase {
    const char* name;
    std::function<void(Json&)> edit;
    bool valid;
  };
  // The base is a first attempt without a parent, in a set of 3. A parent has to be given exactly
  // when the attempt number is above 1, and it must differ from the attempt's own id. Ordinals
  // count from 0, so with cardinality 3 the last valid one is 2.
  const UnitCase unit_cases[] = {
      {"parent on a first attempt", [](Json& u) { u["parent_attempt_id"] = "earlier"; }, false},
      {"second attempt without parent", [](Json& u) { u["attempt_number"] = 2; }, false},
      {"second attempt, parent is itself",
       [](Json& u) { u["attempt_number"] = 2, u["parent_attempt_id"] = u.at("attempt_id"); },
       false},
      {"second attempt with parent",
       [](Json& u) { u["attempt_number"] = 2, u["parent_attempt_id"] = "earlier"; }, true},
      {"largest cardinality", [](Json& u) { u["cardinality"] = 1000000, u["ordinal"] = 999999; },
       true},
      {"cardinality too large", [](Json& u) { u["cardinality"] = 1000001; }, false},
      {"ordinal at cardinality", [](Json& u) { u["ordinal"] = 3; }, false},
      {"v2 revision with v3 mode",
       [](Json& u) {
         // The execution mode is left as it was. The action revision, the policy revision and the
         // mode have to belong together, so moving two of the three is refused.
         u["action_schema_revision"] = "quarn-localization-natural-performance-action-v2";
         u["policy_revision"] = "dialogue-natural-performance-v2";
       },
       false},
      {"v2 revision with v2 mode",
       [](Json& u) {
         // Now all three move together, and a lone unit of the older revision passes.
         u["action_schema_revision"] = "quarn-localization-natural-performance-action-v2";
         u["policy_revision"] = "dialogue-natural-performance-v2";
         u["execution_mode"] = "fresh-four-plus";
       },
       true},
      {"planned input", [](Json& u) { u["input_state"] = "PLANNED"; }, true},
      {"upper-case digest", [](Json& u) { u["segment_id"] = std::string(64, 'A'); }, false},
      {"bad seed domain", [](Json& u) { u["seed_domain"] = "-seed"; }, false},
      {"attempt number 0", [](Json& u) { u["attempt_number"] = 0; }, false},
  };
  // A new unit is made for every case, so no edit carries over into the next one.
  for (const UnitCase& c : unit_cases) {
    Json unit = testing::unit_json(0, 3);
    c.edit(unit);
    EXPECT_EQ(valid(unit), c.valid) << c.name;
  }

  EXPECT_TRUE(valid(testing::batch_json(3)));
  // 1365 units is the largest batch that passes; one more is refused.
  EXPECT_TRUE(valid(testing::batch_json(1365)));
  EXPECT_FALSE(valid(testing::batch_json(1366)));
  // The cardinality is lowered to 0 along with the units, so that the refusal does not hang on a
  // count that disagrees with the list.
  Json empty = testing::batch_json(1);
  empty["units"] = Json::array();
  empty["cardinality"] = 0;
  EXPECT_FALSE(valid(empty));
  // These rules look across the units: ordinals in order, seed domains and plans not shared, the
  // cardinality equal to the number of units, and one job set for all. The planned input state is
  // fine on a lone unit, as shown above, but not inside a batch.
  const UnitCase batch_cases[] = {
      {"out of ordinal order",
       [](Json& b) { std::swap(b["units"].as_array()[0], b["units"].as_array()[1]); }, false},
      {"shared seed domain", [](Json& b) { b["units"].as_array()[1]["seed_domain"] = "seed-0"; },
       false},
      {"shared plan", [](Json& b) { b["units"].as_array()[2]["plan_sha256"] = digest("plan 0"); },
       false},
      {"planned unit", [](Json& b) { b["units"].as_array()[0]["input_state"] = "PLANNED"; }, false},
      {"cardinality differs", [](Json& b) { b["cardinality"] = 4; }, false},
      {"other scope", [](Json& b) { b["binding_scope"] = "partial-batch"; }, false},
      {"unit of another job set",
       [](Json& b) { b["units"].as_array()[1]["job_set_sha256"] = digest("other job set"); },
       false},
      {"v2 units",
       [](Json& b) {
         // The batch and its units get the same three values, so nothing in the document
         // disagrees. It is still refused: the older revision is valid for a lone unit but not for
         // a batch.
         const auto to_v2 = [](Json& u) {
           u["action_schema_revision"] = "quarn-localization-natural-performance-action-v2";
           u["policy_revision"] = "dialogue-natural-performance-v2";
           u["execution_mode"] = "fresh-four-plus";
         };
         to_v2(b);
         for (Json& u : b["units"].as_array()) to_v2(u);
       },
       false},
  };
  for (const UnitCase& c : batch_cases) {
    Json batch = testing::batch_json(3);
    c.edit(batch);
    EXPECT_EQ(valid(batch), c.valid) << c.name;
  }
}

// Checks what parsing derives as well as what it copies, for one valid spec of each job kind. The
// last argument has to be true for the original dub and false for the other two.
TEST(ExecutionSpec, ValidSpecsOfEachKindRead) {
  for (const Job job : {Job::Inference, Job::QuarnBatch, Job::OriginalDub}) {
    const std::string bytes = canonical_json(testing::spec_json(job));
    const CommonComputeExecutionSpec spec =
        parse_execution_spec_kind(bytes, NOW, job == Job::OriginalDub);
    // The spec's digest covers the very bytes that were parsed, so a caller can compute it without
    // writing the spec again.
    EXPECT_EQ(spec.execution_spec_sha256, sha256_hex(bytes));
    // Parsing keeps the inputs in an order and form that hash to the declared root again.
    EXPECT_EQ(spec.input_root_sha256, input_root(spec.inputs));
    EXPECT_EQ(spec.requester_transport_public_key[0], 1);
    EXPECT_EQ(spec.workload_binding.has_value(), job != Job::Inference);
    // The same bytes give an equal spec; a reordered input list does not.
    EXPECT_EQ(parse_execution_spec_kind(bytes, NOW, job == Job::OriginalDub), spec);
    // The edit is made on the parsed record, not on the JSON, so it tests the comparison alone. A
    // list of one object reversed is the same list, hence the size check.
    CommonComputeExecutionSpec reordered = spec;
    std::reverse(reordered.inputs.begin(), reordered.inputs.end());
    if (spec.inputs.size() > 1) {
      EXPECT_NE(reordered, spec);
    }
    CommonComputeExecutionSpec without_digest = spec;
    // The stored digest takes part in the comparison even when the bindings are equal. Without a
    // binding there is no digest to clear, so that kind is skipped.
    without_digest.workload_binding_sha256.reset();
    if (spec.workload_binding) {
      EXPECT_NE(without_digest, spec);
    }
  }
}

// A binding may be written as an array, but the spec around it may not. Its digest is taken over
// the bytes, so two accepted spellings would give one spec two identities.
TEST(ExecutionSpec, TheWholeSpecAsAnArrayIsRefusedSoThatItHasOneDigest) {
  const Json spec = testing::spec_json(Job::Inference);
  JsonArray values;
  for (const std::string_view key : {"artifact_ref_sha256",
                                     "created_unix",
                                     "execution_spec_id",
                                     "expires_unix",
                                     "format",
                                     "input_manifest",
                                     "job_id",
                                     "limits",
                                     "model_profile_sha256",
                                     "network_policy",
                                     "output_contract",
                                     "pipeline_revision_sha256",
                                     "product_namespace",
                                     "requester_device_key_fingerprint",
                                     "requester_transport",
                                     "runner",
                                     "schema_version",
                                     "workload_kind",
                                     "workload_binding",
                                     "workload_binding_sha256"})
    values.push_back(spec.at(key));
  // The array of every value in declaration order would read to the same record under a second
  // digest; only the object is the spec.
  const std::string positional = canonical_json(Json(values));
  EXPECT_EQ(error_of([&] { parse_execution_spec_kind(positional, NOW, false); }),
            Error::InvalidCanonicalJson);
  // The same values as an object still parse, which shows that the refusal above is due to the
  // form.
  EXPECT_NO_THROW(parse_execution_spec_kind(canonical_json(spec), NOW, false));
  // A shorter array gets the same error, so the refusal does not depend on the number of values.
  values.pop_back();
  EXPECT_EQ(spec_error(Json(values)), Error::InvalidCanonicalJson);
}

TEST(ExecutionSpec, BytesThatAreNotTheCanonicalSpecAreInvalidCanonicalJson) {
  const std::string bytes = canonical_json(testing::spec_json(Job::Inference));
  const auto error = [](std::string_view text) {
    return error_of([&] { parse_execution_spec_kind(text, NOW, false); });
  };
  EXPECT_FALSE(error(bytes));
  EXPECT_EQ(error(""), Error::InvalidCanonicalJson);
  // Cuts off the closing brace.
  EXPECT_EQ(error(bytes.substr(0, bytes.size() - 1)), Error::InvalidCanonicalJson);
  std::string spaced = bytes;
  // Puts a space after the first key's colon. This is still valid JSON with the same meaning, but
  // no longer the canonical bytes.
  spaced.replace(spaced.find("\":"), 2, "\": ");
  EXPECT_EQ(error(spaced), Error::InvalidCanonicalJson);
  std::string oversized = bytes;
  // Pads with spaces before the last byte, so the closing brace stays at the end. A text of 2000
  // bytes gets MAX - 1999 spaces and ends up at MAX + 1, one byte over the limit.
  oversized.insert(oversized.size() - 1,
                   std::string(MAX_EXECUTION_SPEC_BYTES + 1 - bytes.size(), ' '));
  EXPECT_EQ(oversized.size(), MAX_EXECUTION_SPEC_BYTES + 1);
  EXPECT_EQ(error(oversized), Error::InvalidCanonicalJson);

  // Faults of shape: unknown keys at the top and in a nested record, a missing field, a number
  // given as text, a binding that fits no form and a product name in the wrong case. The bytes are
  // canonical here, yet the error is the same, because the reader cannot build a record from them.
  for (const auto& edit : std::vector<std::function<void(Json&)>>{
           [](Json& s) { s["priority"] = 1; },
           [](Json& s) { s["limits"]["maximum_cpu"] = 1; },
           [](Json& s) { s.as_object().erase("job_id"); },
           [](Json& s) { s["created_unix"] = "1"; },
           [](Json& s) {
             s["workload_binding"] = JsonObject{{"binding_scope", "x"}};
           },
           [](Json& s) { s["product_namespace"] = "AI"; },
       }) {
    Json spec = testing::spec_json(Job::Inference);
    edit(spec);
    EXPECT_EQ(spec_error(spec), Error::InvalidCanonicalJson) << base::write_json(spec);
  }
}

TEST(ExecutionSpec, EachRuleHasItsError) {
  // An empty `error` means that the edited spec must parse. `original` is false unless a case sets
  // it, so the original dub cases have to give it themselves.
  struct Case {
    const char* name;
    Job job;
    std::function<void(Json&)> edit;
    std::optional<Error> error;
    bool original = false;
  };
  // The error for a spec that reads well but breaks a rule of values. Cases that expect a
  // different code spell it out.
  constexpr auto X = Error::InvalidExecutionSpec;
  // Bounds come in pairs where both sides matter. Creation may lie up to 60 seconds ahead of the
  // clock, so NOW + 60 passes and NOW + 61 does not. Expiry has to be later than NOW, and the
  // window may span at most 86400 seconds.
  const Case cases[] = {
      {"created at the skew bound", Job::Inference,
       [](Json& s) { s["created_unix"] = NOW + 60, s["expires_unix"] = NOW + 120; }, std::nullopt},
      {"created past the skew bound", Job::Inference,
       [](Json& s) { s["created_unix"] = NOW + 61, s["expires_unix"] = NOW + 120; }, X},
      {"expires now", Job::Inference, [](Json& s) { s["expires_unix"] = NOW; }, X},
      {"window of a day and a second", Job::Inference,
       [](Json& s) { s["expires_unix"] = testing::CREATED + 86401; }, X},
      {"largest output", Job::Inference,
       [](Json& s) {
         // The workspace has to hold the inputs together with the largest output. Here both limits
         // are 256 GiB, which leaves nothing for the inputs. In the two workspace cases further
         // down, 300 + 1048576 bytes is just enough and one byte less is refused.
         s["limits"]["maximum_output_bytes"] = 274877906944ull;
         s["limits"]["maximum_workspace_bytes"] = 274877906944ull;
       },
       X},  // the inputs no longer fit the workspace
      {"output over 256 GiB", Job::Inference,
       [](Json& s) { s["limits"]["maximum_output_bytes"] = 274877906945ull; }, X},
      {"no output", Job::Inference, [](Json& s) { s["limits"]["maximum_output_bytes"] = 0; }, X},
      {"workspace exactly full", Job::Inference,
       [](Json& s) { s["limits"]["maximum_workspace_bytes"] = 300 + (1 << 20); }, std::nullopt},
      {"workspace a byte short", Job::Inference,
       [](Json& s) { s["limits"]["maximum_workspace_bytes"] = 299 + (1 << 20); }, X},
      {"runtime over a day", Job::Inference,
       [](Json& s) { s["limits"]["maximum_runtime_seconds"] = 86401; }, X},
      {"schema 3 without the flag", Job::OriginalDub, [](Json&) {}, X},
      {"schema 1 with the flag", Job::Inference, [](Json&) {}, X, true},
      {"schema 2 with the flag", Job::QuarnBatch, [](Json&) {}, X, true},
      {"other format", Job::Inference, [](Json& s) { s["format"] = "vellox-common-compute-spec"; },
       X},
      {"open network", Job::Inference, [](Json& s) { s["network_policy"] = "open"; }, X},
      {"text inference under quarn", Job::Inference,
       [](Json& s) { s["product_namespace"] = "quarn"; }, X},
      {"quarn on the text runner", Job::QuarnBatch,
       [](Json& s) { s["runner"]["id"] = "inference.text.v1"; }, X},
      {"upper-case artifact", Job::Inference,
       [](Json& s) { s["artifact_ref_sha256"] = std::string(64, 'A'); }, X},
      {"bad job id", Job::Inference, [](Json& s) { s["job_id"] = "not-a-uuid"; }, X},
      {"schema 1 with bindings null", Job::Inference, [](Json&) {}, std::nullopt},
      {"schema 1 with a binding", Job::Inference,
       [](Json& s) {
         // The binding is valid and its digest is right, so what is refused is its presence under
         // schema 1.
         s["workload_binding"] = testing::unit_json(0, 1);
         seal_binding(s);
       },
       X},
      {"schema 2 with a wrong binding digest", Job::QuarnBatch,
       [](Json& s) { s["workload_binding_sha256"] = digest("other"); }, X},
      {"schema 2 with an invalid binding", Job::QuarnBatch,
       [](Json& s) {
         // The count no longer matches the units. Sealing again keeps the digest correct, so the
         // binding's own validation has to catch it.
         s["workload_binding"]["cardinality"] = 4;
         seal_binding(s);
       },
       X},
      {"31-byte requester key", Job::Inference,
       [](Json& s) { s["requester_transport"]["public_key"] = testing::counting_key(1, 31); }, X},
      {"upper-case key fingerprint", Job::Inference,
       [](Json& s) {
         // Only the case of the letters changes, and the fingerprint is refused all the same. The
         // cast to unsigned char is needed because std::toupper is undefined for negative values.
         std::string fingerprint = s["requester_transport"]["key_fingerprint"].as_string();
         for (char& c : fingerprint)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s["requester_transport"]["key_fingerprint"] = fingerprint;
       },
       X},
      {"roles out of order", Job::Inference,
       [](Json& s) {
         // The roles are the right ones but in the wrong order. Together with the next case this
         // means that each role comes strictly after the one before it.
         s["output_contract"]["required_roles"] = JsonArray{"result.metadata", "inference.output"};
       },
       X},
      {"role twice", Job::Inference,
       [](Json& s) {
         s["output_contract"]["required_roles"] = JsonArray{"inference.output", "inference.output"};
       },
       X},
      {"complete set under schema 1", Job::Inference,
       [](Json& s) {
         // Product, workload kind and runner have to agree, so all three are changed. The inputs
         // follow below, which leaves the role list as the part that does not suit schema 1.
         s["product_namespace"] = "quarn";
         s["workload_kind"] = "quarn.localization";
         s["runner"]["id"] = "quarn.localization.v1";
         // Drops the first input and gives the next one a role that the new product admits;
         // otherwise the manifest would be refused before the output roles mattered.
         s["input_manifest"]["objects"].as_array().erase(
             s["input_manifest"]["objects"].as_array().begin());
         s["input_manifest"]["objects"].as_array()[0]["role"] = "context.metadata";
         testing::seal_manifest(s);
         s["output_contract"]["required_roles"] =
             JsonArray{"localization.audio.segment", "localization.index",
                       "localization.natural.custody", "result.metadata"};
       },
       X},
      {"batch without custody", Job::QuarnBatch,
       [](Json& s) {
         // Leaves out the index as well as the custody role. A batch has to ask for the full set
         // of four.
         s["output_contract"]["required_roles"] =
             JsonArray{"localization.audio.segment", "result.metadata"};
       },
       X},
      {"input root mismatch", Job::Inference,
       [](Json& s) { s["input_manifest"]["root_sha256"] = digest("other root"); },
       Error::InvalidInputRoot},
      {"quarn input in an ai job", Job::Inference,
       [](Json& s) {
         // validate_inputs refuses a role that the product does not admit. Sealing the manifest
         // afterwards keeps the root in step, so the manifest error is seen and not the root
         // error.
         s["input_manifest"]["objects"].as_array()[0]["role"] = "source.text.segment";
         testing::seal_manifest(s);
       },
       Error::InvalidInputManifest},
      {"original output over 128 MiB", Job::OriginalDub,
       [](Json& s) {
         // One byte over 128 * 1048576 = 134217728. The workspace is raised to 1 GiB, so that its
         // own rule does not refuse the spec first.
         s["limits"]["maximum_output_bytes"] = 134217729;
         s["limits"]["maximum_workspace_bytes"] = 1u << 30;
       },
       X, true},
      {"original output at 128 MiB", Job::OriginalDub,
       [](Json& s) {
         s["limits"]["maximum_output_bytes"] = 134217728;
         s["limits"]["maximum_workspace_bytes"] = 1u << 30;
       },
       std::nullopt, true},
      {"original batch object misnamed", Job::OriginalDub,
       [](Json& s) {
         // Sixty-four f's are still a well-formed digest, so the input check takes the id. The
         // expected error is that of the spec, from the rule that ties the batch object to its
         // name.
         for (Json& o : s["input_manifest"]["objects"].as_array())
           if (o.at("media_type").as_string() == original::ORIGINAL_INPUT_BATCH_MEDIA_TYPE)
             o["object_id"] = std::string(64, 'f');
         testing::seal_manifest(s);
       },
       X, true},
      {"original with only the batch object", Job::OriginalDub,
       [](Json& s) {
         // Keeps just the batch object. An original job needs at least one further input beside
         // it.
         auto& objects = s["input_manifest"]["objects"].as_array();
         std::erase_if(objects, [](const Json& o) {
           return o.at("media_type").as_string() != original::ORIGINAL_INPUT_BATCH_MEDIA_TYPE;
         });
         testing::seal_manifest(s);
       },
       X, true},
      {"original with a second batch object", Job::OriginalDub,
       [](Json& s) {
         // Gives all objects the batch media type, although exactly one may carry it.
         for (Json& o : s["input_manifest"]["objects"].as_array())
           o["media_type"] = original::ORIGINAL_INPUT_BATCH_MEDIA_TYPE;
         testing::seal_manifest(s);
       },
       X, true},
  };
  for (const Case& c : cases) {
    Json spec = testing::spec_json(c.job);
    c.edit(spec);
    EXPECT_EQ(spec_error(spec, c.original), c.error) << c.name;
  }
}

// The batch has 3 units, and each unit owes one output of each localization role. The metadata is
// owed once for the whole batch, which makes 3 * 3 + 1 = 10 outputs; one too many or one too few
// is refused.
TEST(ExecutionSpec, CompleteBatchOutputsCountEachRole) {
  const auto spec =
      parse_execution_spec_kind(canonical_json(testing::spec_json(Job::QuarnBatch)), NOW, false);
  using R = CommonComputeOutputRole;
  std::vector<R> outputs;
  for (int i = 0; i < 3; ++i)
    outputs.insert(outputs.end(), {R::LocalizationAudioSegment, R::LocalizationIndex,
                                   R::LocalizationNaturalCustody});
  outputs.push_back(R::ResultMetadata);
  EXPECT_TRUE(complete_batch_output_roles_valid(spec, outputs));
  auto second_metadata = outputs;
  second_metadata.push_back(R::ResultMetadata);
  EXPECT_FALSE(complete_batch_output_roles_valid(spec, second_metadata));
  auto missing_index = outputs;
  missing_index.erase(std::find(missing_index.begin(), missing_index.end(), R::LocalizationIndex));
  EXPECT_FALSE(complete_batch_output_roles_valid(spec, missing_index));
  const auto plain =
      parse_execution_spec_kind(canonical_json(testing::spec_json(Job::Inference)), NOW, false);
  // The same list that the batch refused passes here, since an inference spec has no units to
  // count against.
  EXPECT_TRUE(complete_batch_output_roles_valid(plain, second_metadata));
}

// Registration checks that an identity is consistent in itself; admission compares it with a spec
// and a platform.
TEST(RunnerRegistry, RegistersOneIdentityPerRunnerAndAdmitsExactMatches) {
  const auto spec =
      parse_execution_spec_kind(canonical_json(testing::spec_json(Job::Inference)), NOW, false);
  // The digests and the runner id equal those in the inference spec, so this identity is admitted
  // as it stands and the tables below can spoil it one part at a time.
  const CommonComputeInstalledRunnerIdentity text = {
      .model_profile_sha256 = digest("model profile"),
      .runner_id = "inference.text.v1",
      .revision_sha256 = digest("runner"),
      .product = CommonComputeProduct::Ai,
      .platform = CommonComputeRunnerPlatform::MacosAarch64,
      .workload = CommonComputeWorkload::InferenceText};
  CommonComputeInstalledRunnerRegistry registry;
  EXPECT_EQ(error_of([&] {
              registry.admit_spec_for_platform(spec, CommonComputeRunnerPlatform::MacosAarch64);
            }),
            Error::RunnerNotInstalled);
  registry.register_runner(text);
  EXPECT_EQ(registry.admit_spec_for_platform(spec, CommonComputeRunnerPlatform::MacosAarch64),
            text);
  // Even an identical identity may not be registered twice, and the failed call leaves the first
  // entry in place.
  EXPECT_EQ(error_of([&] { registry.register_runner(text); }), Error::RunnerIdentityConflict);
  EXPECT_EQ(registry.size(), 1u);

  struct Refusal {
    const char* name;
    std::function<void(CommonComputeInstalledRunnerIdentity&)> edit;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"runner of another workload", [](auto& i) { i.runner_id = "inference.audio.v1"; }},
           {"ai product for quarn",
            [](auto& i) {
              // Workload and runner id are changed together and agree, so the product that stays
              // behind is the only conflict.
              i.workload = CommonComputeWorkload::QuarnLocalization,
              i.runner_id = "quarn.localization.v1";
            }},
           {"upper-case revision", [](auto& i) { i.revision_sha256 = std::string(64, 'A'); }},
           {"short profile", [](auto& i) { i.model_profile_sha256.pop_back(); }},
       }) {
    // A registry of its own for each case, so that the size check proves that a refused identity
    // was not stored.
    CommonComputeInstalledRunnerRegistry fresh;
    CommonComputeInstalledRunnerIdentity identity = text;
    r.edit(identity);
    EXPECT_EQ(error_of([&] { fresh.register_runner(identity); }), Error::InvalidRunnerIdentity)
        << r.name;
    EXPECT_EQ(fresh.size(), 0u);
  }

  // Where two things differ, the expected error fixes the order of the checks: revision first,
  // then model profile, then platform.
  struct Admission {
    const char* name;
    std::function<void(CommonComputeInstalledRunnerIdentity&)> edit;
    CommonComputeRunnerPlatform platform;
    Error error;
  };
  constexpr auto mac = CommonComputeRunnerPlatform::MacosAarch64;
  for (const Admission& a : std::vector<Admission>{
           {"revision and profile differ",
            [](auto& i) {
              // Both digests are well formed, so registration succeeds and the difference shows up
              // at admission.
              i.revision_sha256 = digest("r2"), i.model_profile_sha256 = digest("p2");
            },
            mac, Error::RunnerRevisionMismatch},
           {"profile and platform differ", [](auto& i) { i.model_profile_sha256 = digest("p2"); },
            CommonComputeRunnerPlatform::WindowsX86_64, Error::ModelProfileMismatch},
           {"platform differs", [](auto&) {}, CommonComputeRunnerPlatform::WindowsX86_64,
            Error::UnsupportedPlatform},
       }) {
    CommonComputeInstalledRunnerRegistry other;
    CommonComputeInstalledRunnerIdentity identity = text;
    a.edit(identity);
    other.register_runner(identity);
    EXPECT_EQ(error_of([&] { other.admit_spec_for_platform(spec, a.platform); }), a.error)
        << a.name;
  }
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_runtime
