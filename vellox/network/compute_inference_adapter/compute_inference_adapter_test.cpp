/*
 * Checks the compute inference adapter from its value parsers up to its benchmark summaries,
 * mostly by breaking a valid document in one place and comparing the error code that comes back.
 * Small closures built by set and erase alter a copy of a base document, run hands it to a reader,
 * and code_of turns the outcome into a string, so refusals and successes fit in one table. Some
 * cases break two things at once, and the code they expect shows which check comes first. The
 * adapter tests follow one job through validation, route selection and request compilation, and
 * the last tests cover exact percentile arithmetic over observations.
 */
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/network/testing/compute_inference_documents.hpp"

namespace vellox::compute_inference_adapter {
namespace {

using base::Json;
using testing::hex64;

using Change = std::function<void(Json&)>;

// Runs the action and returns the code of the adapter error it throws, or "accepted" when it
// returns normally. Only ComputeInferenceAdapterError is caught, so an exception of another type
// escapes and fails the test instead of passing as a refusal.
std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ComputeInferenceAdapterError& error) {
    // Each refusal seen here also proves that what() is exactly the code, with no detail from the
    // document added to the message.
    EXPECT_STREQ(error.what(), error.code().c_str());
    return error.code();
  }
  return "accepted";
}

// Sets the member at `path` (object keys, or array indexes written as digits).
Change set(std::initializer_list<std::string> path, Json value) {
  // The list is copied into a vector because the storage behind an initializer_list ends with the
  // calling expression, while the returned closure runs later, inside run or the adapter fixture.
  std::vector<std::string> keys(path);
  return [keys, value](Json& root) {
    Json* at = &root;
    for (const std::string& key : keys) {
      if (at->is_array()) {
        // An index is parsed but not checked against the array's size, so a path must name an
        // element that the base document has.
        at = &at->as_array()[std::stoul(key)];
      } else {
        // Indexing an object with a missing key adds it, which is how a case such as "a twelfth
        // key" inserts a member that the base lacks.
        at = &(*at)[key];
      }
    }
    *at = value;
  };
}

// Returns a change that drops one member from the object at the path. Unlike set, it follows
// object keys only, not array indexes, and an empty path means the root document itself.
Change erase(std::initializer_list<std::string> path, std::string key) {
  std::vector<std::string> keys(path);
  return [keys, key](Json& root) {
    Json* at = &root;
    for (const std::string& k : keys) at = &(*at)[k];
    // The object is rebuilt without the key, keeping the order of the other members. It is written
    // back only after the loop, because the loop is still reading the members of the object being
    // replaced.
    Json copy = Json::object();
    for (const auto& member : at->as_object()) {
      if (member.key != key) copy[member.key] = member.value;
    }
    *at = copy;
  };
}

// One row of a table: what to alter in the base document and the result to expect, which is an
// error code or "accepted". The name is printed only when the row fails.
struct Case {
  const char* name;
  Change change;
  const char* code;
};

// Applies each case to the base and compares the outcome of read with the expected code. The base
// is taken by const reference and never altered, so rows are independent and can be added or moved
// freely.
template <class Read>
void run(const Json& base, Read read, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    Json document = base;
    // The change is called without a null test, and an empty std::function would throw here,
    // outside code_of. A row that wants the base as it stands therefore has to give a change that
    // alters nothing.
    c.change(document);
    EXPECT_EQ(code_of([&] { read(document); }), c.code) << c.name;
  }
}

constexpr const char* SCHEMA = "compute_inference_invalid_schema";
// This has to stay equal to the string code_of returns when nothing is thrown, or all the success
// rows would fail.
constexpr const char* OK = "accepted";

TEST(ComputeInferencePrimitives, TestValuesExactly) {
  // 9007199254740991 is 2^53 - 1, the largest integer accepted; the next one up is refused below.
  EXPECT_EQ(code_of([] { detail::integer(Json(std::int64_t{9007199254740991})); }), OK);
  // Covers both ends of the range, then a value of 2^64 that no 64-bit literal can hold and so is
  // built from text. The rest are other JSON types: true, 1.0 and "1" are not converted to the
  // integer 1.
  for (const Json& bad : {Json(-1), Json(std::int64_t{9007199254740992}),
                          Json::integer_from_text("18446744073709551616"), Json(true), Json(1.0),
                          Json("1"), Json(nullptr)}) {
    EXPECT_EQ(code_of([&] { detail::integer(bad); }), SCHEMA) << base::write_json(bad);
  }
  // Null means "absent" to the optional reader, while the plain integer reader above refuses it.
  EXPECT_FALSE(detail::optional_integer(Json(nullptr)));

  EXPECT_TRUE(detail::matches_label("a"));
  EXPECT_TRUE(detail::matches_label(std::string(128, 'x')));
  // A label may hold 128 characters but not 129. A dot, underscore, colon or hyphen is refused in
  // first place, and a slash, a space, a non-ASCII letter or an empty string is refused outright.
  for (const std::string& bad : {std::string(129, 'x'), std::string(".a"), std::string("_a"),
                                 std::string(":a"), std::string("-a"), std::string("a/b"),
                                 std::string("a b"), std::string(""), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(detail::matches_label(bad)) << bad;
  }
  EXPECT_TRUE(detail::matches_media_type("application/octet-stream"));
  EXPECT_TRUE(detail::matches_media_type("application/vnd.a+json"));
  // A media type needs one slash with text on both sides, in lower case and without parameters.
  // The last two entries fail on length alone, with 65 characters before the slash and 129 after
  // it.
  for (const std::string& bad : std::vector<std::string>{
           "Application/JSON", "text/", "/plain", "text/plain; charset=utf-8", "text/pl ain",
           "a/b/c", std::string(65, 'a') + "/b", "a/" + std::string(129, 'b')}) {
    EXPECT_FALSE(detail::matches_media_type(bad)) << bad;
  }

  // The order of the list is kept, not sorted: "b" stays ahead of "a".
  EXPECT_EQ(detail::string_tuple(Json(base::JsonArray{"b", "a"})),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(detail::string_tuple(Json::array()), std::vector<std::string>{});
  base::JsonArray many;
  // The 65 entries all differ, so the refusal can only come from the count and not from the
  // duplicate rule. Removing one leaves 64, the largest list accepted.
  for (int i = 0; i < 65; ++i) many.emplace_back("m" + std::to_string(i));
  EXPECT_EQ(code_of([&] { detail::string_tuple(Json(many)); }), SCHEMA);
  many.pop_back();
  EXPECT_EQ(code_of([&] { detail::string_tuple(Json(many)); }), OK);
  EXPECT_EQ(code_of([] { detail::string_tuple(Json(base::JsonArray{"a", "a"})); }), SCHEMA);
  EXPECT_EQ(code_of([] { detail::string_tuple(Json(base::JsonArray{""})); }), SCHEMA);

  // The digest covers the canonical text including its final newline, so an empty object is hashed
  // as three bytes.
  EXPECT_EQ(detail::document_sha256(Json::object()), format::sha256_bytes("{}\n"));
}

TEST(ComputeInferencePrimitives, RefuseSensitiveKeysAtAnyDepthAfterCaseFolding) {
  // Buries the key in an object inside an array inside an object, so the search has to descend
  // through both kinds of container to find it.
  const auto leak = [](const std::string& key) {
    Json inner = Json::object();
    inner[key] = "x";
    Json doc = Json::object();
    doc["outer"] = base::JsonArray{Json(1), inner};
    return code_of([&] { detail::reject_sensitive_keys(doc); });
  };
  // The bytes c5 bf encode the long s, which Unicode case folding turns into a plain "s"; lowering
  // ASCII letters alone would miss that key. The literal is split after \xbf because a hex escape
  // takes in every hex digit that follows and would swallow the "e" of "er_text".
  for (const std::string& key : std::vector<std::string>{"prompt", "Prompt", "PROMPT",
                                                         "u\xc5\xbf"
                                                         "er_text",
                                                         "Ip_Address"}) {
    EXPECT_EQ(leak(key), "compute_inference_privacy_leak") << key;
  }
  // Keys are compared whole. "prompt_id" and "paths" pass although "prompt" and "path" are
  // refused.
  for (const std::string& key : std::vector<std::string>{"prompt_id", "paths", "model"})
    EXPECT_EQ(leak(key), OK) << key;
  // Only keys are examined, so a sensitive word used as a value is accepted.
  Json value_only = Json::object();
  value_only["note"] = "prompt";
  EXPECT_EQ(code_of([&] { detail::reject_sensitive_keys(value_only); }), OK);

  // Deep nesting is walked without recursion.
  Json deep = Json::object();
  deep["path"] = 1;
  for (int i = 0; i < 100000; ++i) {
    base::JsonArray wrapper;
    // The nest is moved into its new wrapper on each turn. Copying it would repeat all the levels
    // built so far and make the loop quadratic in the depth.
    wrapper.push_back(std::move(deep));
    deep = Json(std::move(wrapper));
  }
  EXPECT_EQ(code_of([&] { detail::reject_sensitive_keys(deep); }),
            "compute_inference_privacy_leak");
}

TEST(ComputeInferenceJob, ReadsWritesAndDigestsTheWholeJob) {
  const Json document = testing::compute_job_document();
  const ComputeInferenceJobV1 job = ComputeInferenceJobV1::from_dict(document);
  // Writing the job back gives the received document, so reading loses no member and adds none.
  EXPECT_EQ(job.to_dict(), document);
  EXPECT_EQ(ComputeInferenceJobV1::from_dict(job.to_dict()), job);
  EXPECT_EQ(job.sha256(), format::sha256_bytes(format::canonical_json(document)));
  // Key order of the received document does not change the digest.
  Json reordered = Json::object();
  // Walks the members from last to first to build the same document in reverse key order. The
  // iterator is stepped back before use because end() refers to no member, and the loop stops once
  // the first member has been copied.
  for (auto it = document.as_object().end(); it != document.as_object().begin();) {
    --it;
    reordered[it->key] = it->value;
  }
  EXPECT_EQ(ComputeInferenceJobV1::from_dict(reordered).sha256(), job.sha256());
}

TEST(ComputeInferenceJob, RefusesInFirstFailingCheckOrder) {
  const auto read = [](const Json& d) { ComputeInferenceJobV1::from_dict(d); };
  // The digest of a well-formed contract that differs only in its media type. The binding case
  // that uses it therefore fails on the comparison with the job's own contract and not on the form
  // of the digest.
  const std::string other_contract = [] {
    Json c = testing::output_contract_document();
    c["media_type"] = "text/plain";
    return EncryptedOutputContractV1::from_dict(c).sha256();
  }();
  // Rows follow the parts of the job, and the binding rows come last because they need parts that
  // are valid by themselves but disagree with each other. The first row shows that the search for
  // sensitive keys precedes the reading of parts: "Prompt" inside execution is reported as a
  // privacy leak, not as a schema error.
  run(testing::compute_job_document(), read,
      {
          {"a sensitive key inside a malformed part", set({"execution", "Prompt"}, "x"),
           "compute_inference_privacy_leak"},
          {"a twelfth key", set({"extra"}, 1), SCHEMA},
          {"another workload", set({"workload_id"}, "inference.text.v2"), SCHEMA},
          {"workload as a list", set({"workload_id"}, base::JsonArray{"inference.text.v1"}),
           SCHEMA},
          {"another route policy", set({"route_policy"}, "manual"), SCHEMA},
          {"version true", set({"version"}, true), SCHEMA},
          // Lease.
          {"lease without a session", erase({"lease"}, "session_id"), SCHEMA},
          {"capital family", set({"lease", "product_family"}, "AI"),
           "compute_inference_namespace_mismatch"},
          {"family a number", set({"lease", "product_family"}, 7),
           "compute_inference_namespace_mismatch"},
          {"lease expiring at 0", set({"lease", "expires_unix"}, 0), SCHEMA},
          {"lease units 1.5", set({"lease", "normalized_units"}, 1.5), SCHEMA},
          {"lease read before resources",
           [](Json& d) {
             d["lease"]["demand_id"] = "x";
             d["resources"]["cpu_threads"] = 0;
           },
           SCHEMA},
          // Encrypted input.
          {"input version the text 1", set({"encrypted_input", "version"}, "1"),
           "compute_inference_privacy_leak"},
          {"input retention", set({"encrypted_input", "retention"}, "keep"),
           "compute_inference_privacy_leak"},
          {"input plaintext over budget with a bad digest",
           [](Json& d) {
             // One byte over the plaintext budget of 100663296. The envelope digest on the next
             // line is malformed too, so getting the budget code shows that sizes are judged
             // before that digest. A size beyond the safe integer range still gives the schema
             // code, as a later row shows.
             d["encrypted_input"]["plaintext_bytes"] = 100663297;
             d["encrypted_input"]["envelope_id_sha256"] = "x";
           },
           "compute_inference_input_budget_exceeded"},
          {"input ciphertext over budget", set({"encrypted_input", "ciphertext_bytes"}, 104857601),
           "compute_inference_input_budget_exceeded"},
          {"input beyond the safe range",
           set({"encrypted_input", "plaintext_bytes"}, std::int64_t{9007199254740992}), SCHEMA},
          {"input upper-case media type", set({"encrypted_input", "media_type"}, "Text/plain"),
           SCHEMA},
          // Encrypted output.
          {"output envelope", set({"encrypted_output", "envelope_format"}, "other"),
           "compute_inference_privacy_leak"},
          {"output ciphertext over budget",
           set({"encrypted_output", "maximum_ciphertext_bytes"}, 104857601),
           "compute_inference_output_budget_exceeded"},
          // Execution.
          {"deterministic 1", set({"execution", "deterministic"}, 1), SCHEMA},
          {"context 0", set({"execution", "context_tokens"}, 0), SCHEMA},
          {"no seed", erase({"execution"}, "seed"), SCHEMA},
          // Resources.
          {"4097 threads", set({"resources", "cpu_threads"}, 4097), SCHEMA},
          {"runtime over a day", set({"resources", "max_runtime_millis"}, 86400001), SCHEMA},
          {"energy over its maximum",
           set({"resources", "energy_budget_millijoules"}, std::int64_t{3600000001}), SCHEMA},
          {"poll longer than the grace", set({"resources", "poll_interval_millis"}, 5001), SCHEMA},
          {"a null resource", set({"resources", "gpu_count"}, nullptr), SCHEMA},
          // Verification.
          {"exact with tolerance", set({"verification", "tolerance_ppm"}, 1), SCHEMA},
          {"exact with another metric", set({"verification", "metric"}, "cosine"), SCHEMA},
          {"mode as a list", set({"verification", "mode"}, base::JsonArray{"exact"}), SCHEMA},
          {"no samples", set({"verification", "minimum_samples"}, 0), SCHEMA},
          // Lineage.
          {"parents descending",
           set({"lineage", "parent_receipt_ids"}, base::JsonArray{hex64('2'), hex64('1')}), SCHEMA},
          {"a parent twice",
           set({"lineage", "parent_receipt_ids"}, base::JsonArray{hex64('1'), hex64('1')}), SCHEMA},
          {"lineage version 1.0", set({"lineage", "version"}, 1.0), SCHEMA},
          // Bindings.
          {"input root differs", set({"lease", "input_root_sha256"}, hex64('0')),
           "compute_inference_binding_mismatch"},
          {"contract digest of another contract",
           set({"lease", "output_contract_sha256"}, other_contract),
           "compute_inference_binding_mismatch"},
          {"lineage root differs", set({"lineage", "lineage_root_sha256"}, hex64('0')),
           "compute_inference_binding_mismatch"},
          {"input bytes one short", set({"resources", "input_bytes"}, 1023),
           "compute_inference_binding_mismatch"},
      });
}

TEST(ComputeInferenceJob, BindsPlaintextAndCiphertextTotalsInclusively) {
  // Builds a job with the four given sizes and keeps all its other bindings consistent, so that
  // the totals are the only thing left that can fail.
  const auto with_sizes = [](std::int64_t in_plain, std::int64_t out_plain, std::int64_t in_cipher,
                             std::int64_t out_cipher) {
    Json d = testing::compute_job_document();
    Json contract = d["encrypted_output"];
    contract["maximum_plaintext_bytes"] = out_plain;
    contract["maximum_ciphertext_bytes"] = out_cipher;
    d["encrypted_output"] = contract;
    // The lease names the contract by digest, so the digest is recomputed after the sizes change.
    // A stale one would give the same binding mismatch code and hide whether the totals were
    // checked at all.
    d["lease"]["output_contract_sha256"] = EncryptedOutputContractV1::from_dict(contract).sha256();
    d["encrypted_input"]["plaintext_bytes"] = in_plain;
    d["encrypted_input"]["ciphertext_bytes"] = in_cipher;
    // The resource byte counts have to agree with the plaintext sizes, since "input bytes one
    // short" is refused with the very code this test is looking for.
    d["resources"]["input_bytes"] = in_plain;
    d["resources"]["output_bytes"] = out_plain;
    return code_of([&] { ComputeInferenceJobV1::from_dict(d); });
  };
  // Input and output plaintext share one limit: 100659200 + 4096 is exactly 100663296 and passes,
  // while one byte more is refused below. Each size is within its own budget, so the code is the
  // binding one and not a budget one.
  EXPECT_EQ(with_sizes(100663296 - 4096, 4096, 1, 1), OK);
  EXPECT_EQ(with_sizes(100663296 - 4095, 4096, 1, 1), "compute_inference_binding_mismatch");
  // Ciphertext has its own shared limit of 104857600, reached exactly by 104849408 + 8192. One
  // byte more is refused.
  EXPECT_EQ(with_sizes(1, 1, 104857600 - 8192, 8192), OK);
  EXPECT_EQ(with_sizes(1, 1, 104857600 - 8191, 8192), "compute_inference_binding_mismatch");
}

TEST(ComputeInferencePolicy, ReadsThePolicyAndItsFixedTerms) {
  const ComputeInferencePolicyV1 policy =
      ComputeInferencePolicyV1::from_dict(testing::compute_policy_document());
  EXPECT_EQ(policy.route_preference, (std::vector<std::string>{"local", "personal", "shared"}));
  EXPECT_EQ(policy.workload("inference.embedding.v1").kernel_id, "embedding-kernel");
  // Workload names are matched exactly, so a capital letter makes the name unknown.
  EXPECT_EQ(code_of([&] { policy.workload("Inference.text.v1"); }),
            "compute_inference_workload_not_approved");
  // The flag is cleared on a copy of the parsed policy, without going through from_dict again.
  // Clearing it closes the shared route and leaves the local one open.
  ComputeInferencePolicyV1 shared = policy;
  shared.cross_user_dispatch_authorized = false;
  EXPECT_FALSE(shared.route_enabled("shared"));
  EXPECT_TRUE(shared.route_enabled("local"));
  // A route class that is misspelled or empty counts as not enabled; the query returns false
  // instead of throwing.
  EXPECT_FALSE(shared.route_enabled("Local"));
  EXPECT_FALSE(shared.route_enabled(""));

  const auto read = [](const Json& d) { ComputeInferencePolicyV1::from_dict(d); };
  // The preference may come in another order but has to name all three route classes, and the
  // workload list can neither lose an entry nor repeat one. The rows also separate two kinds of
  // comparison: activation switches have to be real booleans, while the privacy terms and the byte
  // limit are compared by numeric value.
  run(testing::compute_policy_document(), read,
      {
          {"preference reordered",
           set({"routing", "preference"}, base::JsonArray{"shared", "local", "personal"}), OK},
          {"privacy given as numbers",
           [](Json& d) {
             // 1 stands for true and 0.0 for false here, and both are accepted, whereas the
             // activation switch given as 1 in a later row is refused.
             d["privacy"]["encrypted_input_required"] = 1;
             d["privacy"]["paths_in_receipts_allowed"] = 0.0;
           },
           OK},
          {"byte limit written as a float", set({"limits", "wire_bytes"}, 104857600.0), OK},
          {"a switch written as 1", set({"activation", "execution_enabled"}, 1), SCHEMA},
          {"a switch null", set({"activation", "execution_enabled"}, nullptr), SCHEMA},
          {"unknown registration", set({"common_authority", "registration_state"}, "pending"),
           SCHEMA},
          {"another payload limit", set({"limits", "useful_payload_bytes"}, 1), SCHEMA},
          {"privacy altered, maximum zero",
           [](Json& d) {
             // The GPU maximum of zero is a schema error by itself, as the last row shows. Getting
             // the privacy code for both together shows that the privacy terms are checked before
             // the maximums.
             d["privacy"]["plaintext_in_receipts_allowed"] = true;
             d["limits"]["maximum_gpu_count"] = 0;
           },
           "compute_inference_privacy_leak"},
          {"route details public", set({"routing", "route_details_public"}, 0),
           "compute_inference_privacy_leak"},
          {"another route label", set({"routing", "client_route_label"}, "direct"),
           "compute_inference_privacy_leak"},
          {"two route classes", set({"routing", "preference"}, base::JsonArray{"local", "shared"}),
           SCHEMA},
          {"a capital route class",
           set({"routing", "preference"}, base::JsonArray{"Local", "personal", "shared"}), SCHEMA},
          {"two workloads", [](Json& d) { d["workloads"].as_array().pop_back(); }, SCHEMA},
          {"a workload twice",
           [](Json& d) { d["workloads"].as_array()[2] = d["workloads"].as_array()[0]; }, SCHEMA},
          {"a metric twice",
           set({"workloads", "0", "verification_metrics"}, base::JsonArray{"a", "a"}), SCHEMA},
          {"no GPU allowed", set({"limits", "maximum_gpu_count"}, 0), SCHEMA},
      });
}

TEST(ComputeInferencePolicy, LoadsOnlyReadableJsonFiles) {
  base::testing::TempDir dir;
  const auto load = [&](const std::string& name) {
    return code_of([&] { ComputeInferencePolicyV1::load(dir.path() / name); });
  };
  base::testing::write_file(dir.path() / "good.json",
                            base::write_json(testing::compute_policy_document()));
  // The byte e9 followed by a quote is not valid UTF-8, although the text would be proper JSON in
  // Latin-1.
  base::testing::write_file(dir.path() / "latin1.json", "{\"a\":\"\xe9\"}");
  base::testing::write_file(dir.path() / "broken.json", "{");
  // The same policy as good.json behind a byte order mark, so the mark is the only reason for the
  // refusal.
  base::testing::write_file(dir.path() / "bom.json",
                            "\xEF\xBB\xBF" + base::write_json(testing::compute_policy_document()));
  base::testing::write_file(dir.path() / "array.json", "[]");
  EXPECT_EQ(load("good.json"), OK);
  EXPECT_EQ(load("missing.json"), "compute_inference_invalid_policy");
  EXPECT_EQ(load("latin1.json"), "compute_inference_invalid_policy");
  EXPECT_EQ(load("broken.json"), "compute_inference_invalid_policy");
  EXPECT_EQ(load("bom.json"), "compute_inference_invalid_policy");
  // The path is the temporary directory itself, which exists but cannot be read as a file. It gets
  // the same code as a missing file.
  EXPECT_EQ(load("."), "compute_inference_invalid_policy");
  // The array is valid JSON, so loading succeeds and the refusal comes from the policy reader with
  // the schema code.
  EXPECT_EQ(load("array.json"), SCHEMA);
}

TEST(ComputeInferenceCatalog, ReadsEntriesAndLooksThemUpByDigest) {
  const ApprovedExecutionCatalogV1 catalog =
      ApprovedExecutionCatalogV1::from_dict(testing::compute_catalog_document());
  EXPECT_EQ(catalog.model(hex64('7')).artifact_bytes, 4000000000);
  EXPECT_EQ(code_of([&] { catalog.model(hex64('9')); }), "compute_inference_model_not_approved");
  // This digest belongs to an approved model, but runtimes are looked up in their own list, so
  // approval of one kind does not carry over to another.
  EXPECT_EQ(code_of([&] { catalog.runtime(hex64('7')); }),
            "compute_inference_runtime_not_approved");
  // A lookup does not judge the form of the digest. One in capitals is simply not found and gives
  // the "not approved" code, not the schema code.
  EXPECT_EQ(code_of([&] { catalog.kernel(std::string(64, 'A')); }),
            "compute_inference_kernel_not_approved");

  const auto read = [](const Json& d) { ApprovedExecutionCatalogV1::from_dict(d); };
  // Makes a change that appends a copy of the first entry to the named list, giving two entries
  // with the same digest.
  const auto twice = [](const char* list) {
    return [list](Json& d) {
      Json entry = d[list].as_array()[0];
      d[list].as_array().push_back(entry);
    };
  };
  // A digest has to be unique within its own list only: a model listed twice is refused, but a
  // model and a kernel may share one. Empty lists are valid, both for the catalog and for a
  // model's workloads, and they simply approve nothing.
  run(testing::compute_catalog_document(), read,
      {
          {"empty lists",
           [](Json& d) {
             d["models"] = Json::array();
             d["runtimes"] = Json::array();
             d["kernels"] = Json::array();
           },
           OK},
          {"a model twice", twice("models"), SCHEMA},
          {"a kernel twice", twice("kernels"), SCHEMA},
          {"a model sharing a kernel digest", set({"models", "0", "artifact_sha256"}, hex64('9')),
           OK},
          {"a workload twice",
           set({"models", "0", "workloads"},
               base::JsonArray{"inference.text.v1", "inference.text.v1"}),
           SCHEMA},
          {"an unknown workload", set({"runtimes", "0", "workloads"}, base::JsonArray{"video"}),
           SCHEMA},
          {"no workloads", set({"models", "0", "workloads"}, Json::array()), OK},
          {"an empty artifact", set({"models", "0", "artifact_bytes"}, 0), SCHEMA},
          {"kernel workload a number", set({"kernels", "0", "workload_id"}, 1), SCHEMA},
          {"version true", set({"version"}, true), SCHEMA},
      });
  Json many = testing::compute_catalog_document();
  Json model = many["models"].as_array()[0];
  many["models"] = Json::array();
  for (int i = 0; i < 4097; ++i) {
    // Hashing the index gives each model its own digest, so the duplicate rule stays out of the
    // way. The 4097 entries are refused for their number, and 4096 are accepted.
    model["artifact_sha256"] = format::sha256_bytes(std::to_string(i));
    many["models"].as_array().push_back(model);
  }
  EXPECT_EQ(code_of([&] { read(many); }), SCHEMA);
  many["models"].as_array().pop_back();
  EXPECT_EQ(code_of([&] { read(many); }), OK);
}

// Builds adapters from the standard policy and catalog, each optionally altered first. The changes
// are made to the JSON before it is parsed, so an altered document still has to be one that
// from_dict accepts.
class ComputeAdapter : public ::testing::Test {
 protected:
  ComputeInferenceAdapterV1 adapter(const Change& policy_change = nullptr,
                                    const Change& catalog_change = nullptr) const {
    Json policy = testing::compute_policy_document();
    Json catalog = testing::compute_catalog_document();
    if (policy_change) policy_change(policy);
    if (catalog_change) catalog_change(catalog);
    return ComputeInferenceAdapterV1(ComputeInferencePolicyV1::from_dict(policy),
                                     ApprovedExecutionCatalogV1::from_dict(catalog));
  }
  // A moment before the test job's lease expires at 2000000000, so expiry plays no part unless a
  // test passes another time.
  static constexpr std::int64_t NOW = 1900000000;
};

TEST_F(ComputeAdapter, ValidatesJobsInFirstFailingCheckOrder) {
  // Alters a fresh copy of the job, validates it at the given time and returns the outcome as a
  // code. A null change leaves the job as it is.
  const auto validate = [](const ComputeInferenceAdapterV1& a, const Change& job_change,
                           Json now = Json(NOW)) {
    Json job = testing::compute_job_document();
    if (job_change) job_change(job);
    return code_of([&] { a.validate_job(job, now); });
  };
  const ComputeInferenceAdapterV1 normal = adapter();
  EXPECT_EQ(validate(normal, nullptr), OK);
  // The job is the bare number 7, which could not be read as a job. The disabled code therefore
  // shows that the switch is tested before the job is looked at.
  EXPECT_EQ(code_of([&] {
              adapter(set({"activation", "adapter_validation_enabled"}, false))
                  .validate_job(Json(7), Json(NOW));
            }),
            "compute_inference_adapter_disabled");
  for (const Json& now : {Json(true), Json(-1), Json(std::int64_t{9007199254740992})}) {
    EXPECT_EQ(code_of([&] { normal.validate_job(Json(7), now); }), SCHEMA);
  }
  // A lease is over in the very second it names: 2000000000 is refused and 1999999999 is still
  // accepted.
  EXPECT_EQ(validate(normal, nullptr, Json(2000000000)), "compute_inference_lease_expired");
  EXPECT_EQ(validate(normal, nullptr, Json(1999999999)), OK);

  // Each row alters one of the three documents and leaves the other two null, meaning unchanged.
  // The code thus points at a single disagreement between policy, catalog and job. The
  // registration row uses a state that the policy reader accepts, unlike "pending" in the policy
  // test, so the refusal comes from validation. Limits are inclusive: a maximum of 4 threads
  // passes and 3 does not.
  const struct {
    const char* name;
    Change policy;
    Change catalog;
    Change job;
    const char* code;
  } cases[] = {
      {"lease kernel unknown to the workload", nullptr, nullptr,
       set({"lease", "kernel_revision"}, "r2"), "compute_inference_kernel_not_approved"},
      {"registration pending",
       set({"common_authority", "registration_state"}, "required_not_registered"), nullptr, nullptr,
       "compute_inference_common_kernel_unregistered"},
      {"threads at the maximum", set({"limits", "maximum_cpu_threads"}, 4), nullptr, nullptr, OK},
      {"one thread more", set({"limits", "maximum_cpu_threads"}, 3), nullptr, nullptr,
       "compute_inference_resource_limit_exceeded"},
      {"model not approved", nullptr, set({"models", "0", "artifact_sha256"}, hex64('0')), nullptr,
       "compute_inference_model_not_approved"},
      {"runtime not approved", nullptr, set({"runtimes", "0", "runtime_pack_sha256"}, hex64('0')),
       nullptr, "compute_inference_runtime_not_approved"},
      {"kernel not approved", nullptr, set({"kernels", "0", "kernel_sha256"}, hex64('0')), nullptr,
       "compute_inference_kernel_not_approved"},
      {"runtime without the workload", nullptr,
       set({"runtimes", "0", "workloads"}, base::JsonArray{"inference.embedding.v1"}), nullptr,
       "compute_inference_artifact_binding_mismatch"},
      {"model outside the lineage", nullptr, nullptr,
       set({"lineage", "source_artifact_sha256s"}, base::JsonArray{hex64('6')}),
       "compute_inference_artifact_binding_mismatch"},
      {"metric not offered",
       set({"workloads", "0", "verification_metrics"}, base::JsonArray{"cosine"}), nullptr, nullptr,
       "compute_inference_verifier_not_approved"},
      {"exact but not deterministic", nullptr, nullptr, set({"execution", "deterministic"}, false),
       "compute_inference_verification_incompatible"},
      {"one token over the context", nullptr, nullptr, set({"execution", "output_token_cap"}, 3073),
       "compute_inference_workload_cap_exceeded"},
      {"text with embedding dimensions", nullptr, nullptr,
       set({"execution", "embedding_dimensions"}, 16), "compute_inference_workload_cap_exceeded"},
      {"the model's smaller cap decides", nullptr,
       set({"models", "0", "maximum_input_tokens"}, 1023), nullptr,
       "compute_inference_workload_cap_exceeded"},
      {"resource context differs", nullptr, nullptr,
       [](Json& d) { d["resources"]["context_tokens"] = 4095; },
       "compute_inference_workload_cap_exceeded"},
  };
  for (const auto& c : cases) {
    // The adapter is built as an argument, outside code_of. A policy or catalog change that its
    // reader refuses would escape as an exception and end the test instead of being compared with
    // the row's code.
    EXPECT_EQ(validate(adapter(c.policy, c.catalog), c.job), c.code) << c.name;
  }
}

TEST_F(ComputeAdapter, SelectsOneRouteByPreferenceFitAndBinding) {
  const ComputeInferenceAdapterV1 a = adapter();
  const ComputeInferenceJobV1 job = a.validate_job(testing::compute_job_document(), NOW);
  // Makes a candidate whose binding is told apart by one letter, so an expected winner can be
  // written as hex64 of that letter.
  const auto candidate = [](char binding, const char* route_class, const Change& change = nullptr) {
    Json document = testing::route_candidate_document(binding, route_class);
    if (change) change(document);
    return OpaqueRouteCandidateV1::from_dict(document);
  };
  // Returns the binding of the selected route, or the error code when there is none, so both
  // outcomes can be compared as one string.
  const auto chosen = [&](const std::vector<OpaqueRouteCandidateV1>& candidates,
                          const std::vector<Json>& attempted = {}, bool foreground = false) {
    try {
      return a.select_route(job, candidates, attempted, foreground).route_binding_sha256;
    } catch (const ComputeInferenceAdapterError& error) {
      return error.code();
    }
  };
  // Preference decides first, which rules out the shared route although its binding sorts lowest.
  // Of the two local routes the lower binding wins, even though it is listed second.
  EXPECT_EQ(chosen({candidate('c', "local"), candidate('b', "local"), candidate('a', "shared")}),
            hex64('b'));
  // A binding that was already attempted is skipped, and the choice falls to the next class in the
  // preference.
  EXPECT_EQ(chosen({candidate('a', "shared"), candidate('b', "local")}, {Json(hex64('b'))}),
            hex64('a'));
  // For foreground work the shared route is passed over in favour of the personal one; when it is
  // the sole candidate, the next line gets no route at all.
  EXPECT_EQ(chosen({candidate('a', "shared"), candidate('b', "personal")}, {}, true), hex64('b'));
  EXPECT_EQ(chosen({candidate('a', "shared")}, {}, true), "compute_inference_no_route");
  // A candidate that is not foreground safe is left out here even though the call does not ask for
  // foreground work.
  EXPECT_EQ(chosen({candidate('a', "local", set({"foreground_safe"}, false))}),
            "compute_inference_no_route");
  EXPECT_EQ(chosen({candidate('a', "local", set({"available"}, false))}),
            "compute_inference_no_route");
  // The capacity is one millijoule short of the job's energy budget of 36000000, and that is
  // enough to rule the route out.
  EXPECT_EQ(
      chosen({candidate('a', "local",
                        set({"capacity", "energy_budget_millijoules"}, std::int64_t{35999999}))}),
      "compute_inference_no_route");
  // The poll interval is not a quantity the route must have enough of: 1 is far below the job's
  // 1000 and the route still fits.
  EXPECT_EQ(chosen({candidate('a', "local", set({"capacity", "poll_interval_millis"}, 1))}),
            hex64('a'));
  // The attempted list is checked even when there are no candidates. A digest in capitals gives
  // the schema code, where the empty call below gives "no route".
  EXPECT_EQ(chosen({}, {Json(std::string(64, 'B'))}), SCHEMA);
  EXPECT_EQ(chosen({}), "compute_inference_no_route");

  const OpaqueRouteSelectionV1 selection = a.select_route(job, {candidate('e', "personal")});
  // The public form says only "managed", so neither the personal class nor the binding of the
  // chosen route shows in it.
  EXPECT_EQ(base::write_json(selection.public_dict()), "{\"route\":\"managed\"}");
  const Json request =
      a.compile_common_execution_request(job, selection, Json(hex64('f')), Json(1234));
  // The whole canonical text is compared, so an added, missing or renamed member fails the test.
  // The device binding ends in 0 and so differs from the route binding made from 'e': the request
  // names the device, not the route.
  EXPECT_EQ(format::canonical_json(request),
            "{\"device_binding_sha256\":\"" + std::string(63, 'e') +
                "0\",\"idempotency_key_sha256\":\"" + hex64('f') + "\",\"input_root_sha256\":\"" +
                hex64('2') +
                "\",\"kernel_id\":\"text-kernel\",\"kernel_revision\":\"r1\",\"limits\":{"
                "\"energy_budget_millijoules\":36000000,\"max_runtime_millis\":600000,"
                "\"max_slice_duration_millis\":60000,\"max_slice_energy_millijoules\":3600000,"
                "\"poll_interval_millis\":1000,\"preemption_grace_millis\":5000,"
                "\"progress_watchdog_millis\":30000},\"output_contract_sha256\":\"" +
                job.lease.output_contract_sha256 + "\",\"started_unix_millis\":1234}\n");
  EXPECT_EQ(code_of([&] {
              a.compile_common_execution_request(job, selection, Json(std::string(63, 'f')),
                                                 Json(1));
            }),
            SCHEMA);
  // The selection came from an adapter whose personal route was open. Compiling it on one where
  // that route is closed is refused, so an earlier selection does not outlast a change of policy.
  EXPECT_EQ(code_of([&] {
              adapter(set({"activation", "personal_route_enabled"}, false))
                  .compile_common_execution_request(job, selection, Json(hex64('f')), Json(1));
            }),
            "compute_inference_execution_disabled");

  // A candidate's capacity has to be consistent by itself: the last row breaks an ordering between
  // its fields and is refused without a job to compare it with.
  run(testing::route_candidate_document('a', "local"),
      [](const Json& d) { OpaqueRouteCandidateV1::from_dict(d); },
      {
          {"capital class", set({"route_class"}, "Local"), SCHEMA},
          {"available 1", set({"available"}, 1), SCHEMA},
          {"foreground null", set({"foreground_safe"}, nullptr), SCHEMA},
          {"an eighth member", set({"extra"}, 1), SCHEMA},
          {"capacity breaking an order", set({"capacity", "poll_interval_millis"}, 70000), SCHEMA},
      });
}

TEST(ComputeInferenceBenchmarks, SummarizeEachConfigurationExactly) {
  // Builds an observation directly, without from_dict and its checks, which is why a resource
  // letter such as 'r' that is no hex digit can be used. The values are matched to fields by
  // position, and neighbours share a type, so swapping two would still compile.
  const auto observation = [](int receipt, std::int64_t wall, std::int64_t units,
                              char resource = 'r') {
    return BenchmarkObservationV1{format::sha256_bytes(std::to_string(receipt)),
                                  "inference.text.v1",
                                  hex64('1'),
                                  hex64('2'),
                                  hex64('3'),
                                  hex64(resource),
                                  wall,
                                  wall / 2,
                                  units,
                                  100 + receipt,
                                  0};
  };
  EXPECT_TRUE(summarize_benchmarks({}).empty());

  std::vector<BenchmarkObservationV1> nine;
  // Nine runs of 10 to 90 ms. The median is the fifth, 50, but nine samples are too few for a 90th
  // percentile, so it is null and the state says why.
  for (int i = 1; i <= 9; ++i) nine.push_back(observation(i, i * 10, 5));
  const Json nine_summary = summarize_benchmarks(nine).at(0);
  EXPECT_TRUE(nine_summary.at("wall_millis_p90").is_null());
  EXPECT_EQ(nine_summary.at("p90_state"), Json("unknown_insufficient_samples"));
  EXPECT_EQ(nine_summary.at("wall_millis_p50"), Json(50));

  std::vector<BenchmarkObservationV1> ten = nine;
  ten.push_back(observation(10, 100, 5));
  std::vector<BenchmarkObservationV1> reversed(ten.rbegin(), ten.rend());
  const std::vector<Json> summaries = summarize_benchmarks(ten);
  // The summary does not depend on the order in which observations arrive.
  EXPECT_EQ(summaries, summarize_benchmarks(reversed));
  const Json& s = summaries.at(0);
  EXPECT_EQ(s.at("sample_count"), Json(10));
  // With ten samples the percentiles are the 5th and 9th smallest values, 50 and 90. A measured
  // value is picked, not an average of the two in the middle, which would be 55.
  EXPECT_EQ(s.at("wall_millis_p50"), Json(50));
  EXPECT_EQ(s.at("wall_millis_p90"), Json(90));
  EXPECT_EQ(s.at("p90_state"), Json("measured"));
  // The peak is the largest over the group: the tenth run reports 100 + 10.
  EXPECT_EQ(s.at("peak_ram_bytes"), Json(110));
  // 5 units over 10..100 ms: 500000 down to 50000 thousandths per second, taken per observation
  // (5th and 9th smallest of 50000, 55555, 62500, 71428, 83333, 100000, 125000, 166666, ...).
  EXPECT_EQ(s.at("output_units_per_second_milli_p50"), Json(83333));
  // The ninth smallest rate belongs to the 20 ms run: 5 units in 20 ms are 250 per second, or
  // 250000 thousandths.
  EXPECT_EQ(s.at("output_units_per_second_milli_p90"), Json(250000));

  // The three differ in their resource digest, so each forms a group of its own and is summarized
  // alone, although two of them share a receipt.
  std::vector<BenchmarkObservationV1> mixed = {observation(1, 3, 1), observation(2, 1, 1, 's'),
                                               observation(1, 1, MAX_SAFE_INTEGER, 't')};
  const std::vector<Json> split = summarize_benchmarks(mixed);
  ASSERT_EQ(split.size(), 3u);
  // One unit in 3 ms is 333333.3 thousandths per second, and the fraction is dropped.
  EXPECT_EQ(split[0].at("output_units_per_second_milli_p50"), Json(333333));
  // The largest safe integer over 1 ms is multiplied by 1000000, which no longer fits in 64 bits.
  // The expected value is built from text because the result has to be exact and not rounded or
  // wrapped.
  EXPECT_EQ(split[2].at("output_units_per_second_milli_p50"),
            Json::integer_from_text("9007199254740991000000"));

  // An empty sample has no percentile. This is reported as a plain std::invalid_argument and not
  // as an adapter error with a code.
  EXPECT_THROW(detail::percentile({}, 50), std::invalid_argument);
  // The values are given unsorted, so the function has to order them itself. 90 percent of 11 is
  // 9.9, which rounds up to the 10th smallest value, 10.
  EXPECT_EQ(detail::percentile({4, 1, 3, 2, 5, 6, 7, 8, 9, 10, 11}, 90), 10);
}

TEST(ComputeInferenceBenchmarks, ObservationsAreSuccessfulAcceptedAndPayloadFree) {
  Json good = Json::object();
  good["format"] = "vellox-compute-inference-benchmark-observation-v1";
  good["version"] = 1;
  good["terminal_state"] = "succeeded";
  good["verification_outcome"] = "accepted";
  good["contains_payload"] = false;
  good["receipt_sha256"] = hex64('1');
  good["workload_id"] = "inference.text.v1";
  good["model_artifact_sha256"] = hex64('2');
  good["runtime_pack_sha256"] = hex64('3');
  good["kernel_sha256"] = hex64('4');
  good["resource_vector_sha256"] = hex64('5');
  good["wall_millis"] = 10;
  // Equal to the wall time, the latest moment allowed. The row that sets it to 11 goes past the
  // end of the run and is refused.
  good["time_to_first_unit_millis"] = 10;
  good["output_units"] = 1;
  good["peak_ram_bytes"] = 0;
  good["peak_vram_bytes"] = 0;
  // The first row writes back the value already there, since each row needs a change to call. With
  // a wall time of 0 the first unit also comes after the end, yet the schema code is expected, so
  // the field's own range is checked before the two times are compared.
  run(good, [](const Json& d) { BenchmarkObservationV1::from_dict(d); },
      {
          {"as given", set({"wall_millis"}, 10), OK},
          {"failed run", set({"terminal_state"}, "failed"), "compute_inference_invalid_benchmark"},
          {"with payload", set({"contains_payload"}, true), "compute_inference_invalid_benchmark"},
          {"first unit after the end", set({"time_to_first_unit_millis"}, 11),
           "compute_inference_invalid_benchmark"},
          {"no wall time", set({"wall_millis"}, 0), SCHEMA},
          {"bad receipt", set({"receipt_sha256"}, "x"), SCHEMA},
          {"missing member", erase({}, "peak_vram_bytes"), SCHEMA},
      });
}

}  // namespace
}  // namespace vellox::compute_inference_adapter
