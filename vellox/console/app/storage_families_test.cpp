// The family routes over real loopback HTTP: list, detail, residency, graph and deletion, on a
// real catalog filled by the catalog's own add, beside network-downloaded models on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/console/app/network_families.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/testing/archive_builder.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"
#include "vellox/testing/network_models.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::AppHarness;
using testing::AppHarnessOptions;
using testing::HttpAnswer;
using testing::keys_of;
using testing::plain_options;
using testing::queue_job;
using vellox::testing::ArchiveBuilder;
using vellox::testing::lifecycle::pattern;

// Writes an archive with one file of 5000 bytes, adds it to the harness's catalog and returns the
// artifact id. Within a test each call uses another seed, so that the artifacts differ in content.
// The base is given by catalog name and must have been added before.
std::string add_artifact(const AppHarness& harness, const std::string& name, const char* kind,
                         unsigned seed, std::optional<std::string> base = std::nullopt) {
  ArchiveBuilder builder({.kind = kind});
  builder.add_file("weights.bin", pattern(5000, seed));
  const fs::path archive = harness.scratch() / (name + ".vellox");
  builder.write(archive);
  return catalog::catalog_add(harness.catalog(), archive, {.name = name, .base = base})
      .at("artifact_id")
      .as_string();
}

// A network-downloaded model named `repository`; answers its family id.
std::string add_network_model(AppHarness& harness, int seed, const std::string& repository) {
  // The plan id follows from the seed alone, so a test can compute it again to check
  // "origin_plan_id".
  const std::string plan = vellox::testing::network_plan_id(seed);
  // The file size depends on the seed: seed 2 gives 100 + 2 = 102 bytes, the number the detail and
  // residency tests expect for "org/mistral".
  const std::vector<vellox::testing::NetworkModelFile> files = {
      {.path = "model.gguf", .content = std::string(100 + seed, 'g')}};
  Json manifest = vellox::testing::network_model_manifest(plan, files);
  // Replaces the manifest's repository before it is written. This text becomes the family's name,
  // which the search and sort cases rely on.
  manifest["repository"] = repository;
  vellox::testing::write_network_model(harness.state().managed_network_models, plan, files,
                                       manifest);
  // The family id is not computed here but looked up: the models on disk are listed and the one
  // that came from this plan is picked.
  for (const Json& family : network_model_families(harness.state().managed_network_models)) {
    if (family.at("origin_plan_id") == Json(plan)) return family.at("id").as_string();
  }
  // Stops the test while its fixture is being built, instead of letting it go on with an id that
  // names nothing.
  throw std::logic_error("network model not listed");
}

// Keeps the order of the answer, so comparing the result checks the sorting along with the
// content.
std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> names;
  for (const Json& family : list.at("families").as_array()) {
    names.push_back(family.at("name").as_string());
  }
  return names;
}

// A "detail" that is not a string gives "", so a comparison with an error code fails with a
// readable message.
std::string detail_of(const HttpAnswer& answer) {
  return answer.json().at("detail").is_string() ? answer.json().at("detail").as_string() : "";
}

// Percent-encodes each byte that is not an ASCII letter or digit, so that UTF-8 text can be put in
// a query string.
std::string query_escape(const std::string& text) {
  std::string out;
  // The bytes are taken as unsigned: std::isalnum is undefined for negative values, and the shift
  // below needs 0 to 255. The byte 0xC3 splits into 12 and 3 and becomes "%C3".
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* digits = "0123456789ABCDEF";
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Two catalog families (a checkpoint "Llama-base" with an adapter, and a generic "zeta") and
// network models named so that the search rules can be told apart.
struct Families {
  // Members are initialized in the order they are declared, and that order matters: the harness
  // must exist before anything is added to it, and "Llama-base" before the adapter that names it
  // as its base.
  AppHarness harness{plain_options()};
  std::string llama = add_artifact(harness, "Llama-base", "checkpoint", 1);
  std::string adapter = add_artifact(harness, "llama-adapter", "adapter", 2, "Llama-base");
  std::string zeta = add_artifact(harness, "zeta", "generic", 3);
  std::string tiny_llama = add_network_model(harness, 1, "org/TinyLLAMA");
  std::string mistral = add_network_model(harness, 2, "org/mistral");
};

TEST(FamilyList, MergesCatalogAndManagedFamiliesAndFiltersThem) {
  Families f;
  const Json all = f.harness.call("GET", "/api/v1/families").json();
  // Three artifacts and two network models make four families, since the adapter belongs to the
  // family of its base.
  EXPECT_EQ(all.at("count"), Json(4));
  // The order shows that names are compared folded: by plain bytes the capital T would put
  // "org/TinyLLAMA" before "org/mistral".
  EXPECT_EQ(names_of(all),
            (std::vector<std::string>{"Llama-base", "org/mistral", "org/TinyLLAMA", "zeta"}));
  for (const Json& family : all.at("families").as_array()) {
    const std::string id = family.at("id").as_string();
    // The id of a catalog family is the artifact id of its root, so the ids returned by
    // add_artifact can be compared directly.
    const bool catalog = id == f.llama || id == f.zeta;
    EXPECT_EQ(family.at("management"), Json(catalog ? "catalog" : "network_model")) << id;
    EXPECT_EQ(family.at("href"), Json("/families/" + id));
  }

  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const std::string mistral_prefix = f.mistral.substr(0, 12);
  std::string upper_prefix = mistral_prefix;
  std::transform(upper_prefix.begin(), upper_prefix.end(), upper_prefix.begin(), ::toupper);
  // A kind selects the families that contain such an artifact, not just those whose root is one:
  // "adapter" finds "Llama-base" through its adapter. Managed families appear only under
  // "checkpoint" or without a kind. Where both filters are given, both must hold, so "zeta" is not
  // found among the checkpoints.
  for (const Case& c : std::vector<Case>{
           // Folded containment for managed names; the read model's own match for the catalog.
           {"?search=LLAMA", {"Llama-base", "org/TinyLLAMA"}},
           {"?search=", {"Llama-base", "org/mistral", "org/TinyLLAMA", "zeta"}},
           // A managed id matches by its exact beginning only.
           {"?search=" + mistral_prefix, {"org/mistral"}},
           {"?search=" + upper_prefix, {}},
           {"?kind=checkpoint", {"Llama-base", "org/mistral", "org/TinyLLAMA"}},
           {"?kind=adapter", {"Llama-base"}},
           {"?kind=generic", {"zeta"}},
           {"?kind=activations", {}},
           {"?search=zeta&kind=checkpoint", {}},
       }) {
    SCOPED_TRACE(c.query);
    const HttpAnswer answer = f.harness.call("GET", "/api/v1/families" + c.query);
    // Asserted, because the body of a refusal has no "families" to read in the lines below.
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(names_of(answer.json()), c.names);
    EXPECT_EQ(answer.json().at("count"), Json(static_cast<std::int64_t>(c.names.size())));
  }

  // A kind outside the known set and a search one character too long are refused as invalid, not
  // answered with an empty list.
  for (const std::string& query :
       std::vector<std::string>{"?kind=lora", "?search=" + std::string(257, 'a')}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(f.harness.call("GET", "/api/v1/families" + query).status, 422);
  }
  // The longest search still accepted; together with the 257 characters above it fixes the limit.
  EXPECT_EQ(f.harness.call("GET", "/api/v1/families?search=" + std::string(256, 'a')).status, 200);
}

TEST(FamilyList, ShowsAFamilyPublishedAfterStartAtOnce) {
  Families f;
  // Added while the server is already running and with no read in between, so only the refresh
  // inside the list route can bring it in.
  add_artifact(f.harness, "Newcomer", "checkpoint", 9);
  EXPECT_EQ(f.harness.call("GET", "/api/v1/families?search=newcomer").json().at("count"), Json(1));
  // The search has a capital É (C3 89) and the name a small é (C3 A9). They meet only through
  // Unicode case folding; lowering ASCII letters would leave the two apart.
  const std::string folded = "\xC3\x89TOILE";  // "ÉTOILE"
  add_network_model(f.harness, 3, "org/\xC3\xA9toile");
  EXPECT_EQ(
      names_of(f.harness.call("GET", "/api/v1/families?search=" + query_escape(folded)).json()),
      (std::vector<std::string>{"org/\xC3\xA9toile"}));
}

TEST(FamilyDetail, AnswersCatalogAndManagedDetailsAndGraphs) {
  Families f;
  const Json catalog_detail = f.harness.call("GET", "/api/v1/families/" + f.llama).json();
  // Exactly as the read model built it.
  EXPECT_EQ(catalog_detail, *f.harness.context().repository->family(f.llama));
  // The list adds "management" to its catalog entries, but the detail route must not.
  EXPECT_EQ(catalog_detail.find("management"), nullptr);
  // The checkpoint and its adapter. Asserted, because the graph checks below build on this pair.
  ASSERT_EQ(catalog_detail.at("artifacts").size(), 2u);

  const Json graph = f.harness.call("GET", "/api/v1/families/" + f.llama + "/graph").json();
  EXPECT_EQ(keys_of(graph), (std::vector<std::string>{"family_id", "nodes", "edges"}));
  EXPECT_EQ(graph.at("nodes"), catalog_detail.at("artifacts"));
  EXPECT_EQ(graph.at("edges"), catalog_detail.at("edges"));
  // Two artifacts and one link, from the adapter's base given in the fixture.
  EXPECT_EQ(graph.at("edges").size(), 1u);

  const Json managed = f.harness.call("GET", "/api/v1/families/" + f.mistral).json();
  EXPECT_EQ(managed.at("management"), Json("network_model"));
  EXPECT_EQ(managed.at("managed"),
            Json(JsonObject{{"kind", "network_model"},
                            {"origin_plan_id", vellox::testing::network_plan_id(2)},
                            {"source", "vellox_network"}}));
  EXPECT_EQ(managed.at("location"), Json());
  ASSERT_EQ(managed.at("artifacts").size(), 1u);
  const Json& version = managed.at("artifacts").at(0);
  EXPECT_EQ(version.at("profile"), Json("materialized"));
  EXPECT_EQ(version.at("logical_bytes"), Json(102));
  // With a single version, nothing is shared with another one, so its own share is the whole of
  // the family's bytes.
  EXPECT_EQ(version.at("incremental_bytes"), managed.at("physical_bytes"));
  EXPECT_EQ(version.at("managed").at("actions_supported"), Json(false));

  const Json managed_graph =
      f.harness.call("GET", "/api/v1/families/" + f.mistral + "/graph").json();
  // The managed graph is built from the detail record, so its nodes must equal the artifacts seen
  // above. One version leaves nothing to link, yet "edges" is an empty array and not null.
  EXPECT_EQ(managed_graph, Json(JsonObject{{"family_id", f.mistral},
                                           {"nodes", managed.at("artifacts")},
                                           {"edges", Json::array()}}));

  // The three read routes must agree on an id that neither the catalog nor the managed families
  // know.
  for (const char* suffix : {"", "/graph", "/residency"}) {
    SCOPED_TRACE(suffix);
    const HttpAnswer missing =
        f.harness.call("GET", "/api/v1/families/" + std::string(64, '0') + suffix);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail_of(missing), "family_not_found");
  }
}

TEST(FamilyResidency, ReadsAndRecordsTheWishOfCatalogFamiliesOnly) {
  Families f;
  const std::string path = "/api/v1/families/" + f.llama + "/residency";
  const Json initial = f.harness.call("GET", path).json();
  EXPECT_EQ(keys_of(initial), (std::vector<std::string>{"format", "version", "family_id", "desired",
                                                        "actual", "device", "k2k", "release"}));
  // No wish has been recorded yet, so this is the default.
  EXPECT_EQ(initial.at("desired"), Json("device"));
  // The expected size is read from the repository, since the stored size of a catalog family
  // depends on how its archive was written.
  const std::int64_t physical =
      *f.harness.context().repository->family(f.llama)->at("physical_bytes").to_int64();
  EXPECT_EQ(initial.at("device"),
            Json(JsonObject{{"present", true}, {"physical_bytes", physical}}));

  const HttpAnswer set = f.harness.call("POST", path, R"({"desired": "k2k"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json().at("desired"), Json("k2k"));
  EXPECT_EQ(set.json().at("k2k").at("availability"), Json("awaiting_complete_closure_receipt"));
  // A separate read returns the same record, which shows that the wish was stored and not merely
  // echoed.
  EXPECT_EQ(f.harness.call("GET", path).json(), set.json());
  // The wishes are kept in this file of the state folder; the next test damages it.
  EXPECT_TRUE(fs::exists(f.harness.state_folder() / "model-residency.json"));

  // An unknown value, a missing member and a wrong type. The body's model refuses all three with
  // 422, before the handler runs.
  for (const char* body : {R"({"desired": "cloud"})", "{}", R"({"desired": 1})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(f.harness.call("POST", path, body).status, 422);
  }

  // A managed family lives on this device and its wish cannot be set.
  const std::string managed = "/api/v1/families/" + f.mistral + "/residency";
  const Json fixed = f.harness.call("GET", managed).json();
  EXPECT_EQ(fixed.at("desired"), Json("device"));
  EXPECT_EQ(fixed.at("family_id"), Json(f.mistral));
  // The 102 bytes of the model file that the fixture wrote with seed 2.
  EXPECT_EQ(fixed.at("device").at("physical_bytes"), Json(102));
  EXPECT_EQ(fixed.at("release"),
            Json(JsonObject{{"allowed", false},
                            {"performed", false},
                            {"blocking_reason", "managed_family_residency_is_local"}}));
  // Even the value the family already has is refused, and with 404 rather than 409, because the
  // setter looks for the id in the catalog alone.
  const HttpAnswer refused = f.harness.call("POST", managed, R"({"desired": "device"})");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(detail_of(refused), "family_not_found");
}

TEST(FamilyResidency, UnreadablePolicyAnswersUnavailableAndStaysAsItWas) {
  Families f;
  const fs::path policy = f.harness.state_folder() / "model-residency.json";
  // Written before the first residency request of this test, so both methods below meet the
  // damaged file.
  base::testing::write_file(policy, "{damaged");
  const std::string path = "/api/v1/families/" + f.llama + "/residency";
  // Reading and setting are both tried, because each has its own handler and must turn the store's
  // error into the same answer.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const HttpAnswer answer =
        f.harness.call(method, path, method == std::string("POST") ? R"({"desired": "k2k"})" : "");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(detail_of(answer), "model_residency_unavailable");
  }
  // Neither request may replace the file with a fresh one: that would silently drop the wishes it
  // might still hold.
  EXPECT_EQ(base::testing::read_file(policy), "{damaged");
}

// Sends the deletion with an idempotency key. An empty key leaves the header out altogether, which
// is how the malformed cases test its absence.
HttpAnswer delete_family(const AppHarness& harness, const std::string& id, const std::string& body,
                         const std::string& key = "delete-1") {
  base::http_client::Headers headers;
  if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
  return harness.call("DELETE", "/api/v1/families/" + id, body, headers);
}

TEST(FamilyDeletion, QueuesTheJobOnlyForTheTypedPhrase) {
  Families f;
  // Deletion acts on the index as the last read left it; the list brings it up to date.
  f.harness.call("GET", "/api/v1/families");
  struct Case {
    std::string confirm;
    bool accepted;
  };
  // White space is ignored only around the phrase, so the doubled space inside it fails. The
  // family's own name is not accepted in its place. The last two cases hold a non-ASCII letter,
  // once inside and once at the end, where trimming must not remove it.
  for (const Case& c : std::vector<Case>{
           {"delete family", true},
           {"  DELETE Family\t", true},
           {"\xC2\xA0"
            "delete family",
            true},  // no-break space is white space
           {"delete  family", false},
           {"Llama-base", false},
           {"d\xC3\xA9lete family", false},
           {"delete famil\xC3\xBD", false},
       }) {
    SCOPED_TRACE(c.confirm);
    // The accepted cases share one key and send differently typed phrases, yet they must all lead
    // to the same job: what the user typed is not part of the job's parameters. The refused cases
    // use another key, so a job queued by mistake would show up in the count below.
    const HttpAnswer answer = delete_family(
        f.harness, f.llama, base::write_json(Json(JsonObject{{"confirm_name", c.confirm}})),
        c.accepted ? "accepted" : "refused");
    if (c.accepted) {
      EXPECT_EQ(answer.status, 202) << answer.body;
    } else {
      EXPECT_EQ(answer.status, 409);
      EXPECT_EQ(detail_of(answer), "delete_confirmation_mismatch");
      EXPECT_EQ(answer.header("x-vellox-expected"), "confirm_name: delete family");
    }
  }

  // One more request under the key already used, so the record examined here is that of the first
  // job.
  const Json job =
      delete_family(f.harness, f.llama, R"({"confirm_name": "delete family"})", "accepted").json();
  EXPECT_EQ(job.at("operation"), Json("delete_family"));
  EXPECT_EQ(job.at("artifact_id"), Json(f.llama));
  EXPECT_EQ(job.at("status"), Json("queued"));
  const Json detail = *f.harness.context().repository->family(f.llama);
  EXPECT_EQ(job.at("total_bytes"), detail.at("physical_bytes"));
  // The ids are expected in the order of the detail record, root and adapter alike.
  JsonArray ids;
  for (const Json& artifact : detail.at("artifacts").as_array()) ids.push_back(artifact.at("id"));
  // "confirm_name" holds the family's name and not the typed phrase, and "reclaim_outputs" is true
  // although the request left it out.
  EXPECT_EQ(job.at("parameters"), Json(JsonObject{{"artifact_ids", Json(ids)},
                                                  {"confirm_name", "Llama-base"},
                                                  {"reclaim_outputs", true}}));
  // The same request under the same key answers the first job (although the family's id, the
  // job's subject, is also its root artifact's id); nothing new is queued.
  EXPECT_EQ(f.harness.state().jobs->list().size(), 1u);

  // The same key for another request is a conflict.
  const HttpAnswer conflict =
      delete_family(f.harness, f.llama,
                    R"({"confirm_name": "delete family", "reclaim_outputs": false})", "accepted");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(detail_of(conflict), "idempotency_conflict");

  // A new key and another family, to show that an explicit false reaches the job in place of the
  // default.
  const Json keep = delete_family(f.harness, f.zeta,
                                  R"({"confirm_name": "delete family", "reclaim_outputs": false})",
                                  "keep-outputs")
                        .json();
  EXPECT_EQ(keep.at("parameters").at("reclaim_outputs"), Json(false));
  EXPECT_EQ(keep.at("parameters").at("confirm_name"), Json("zeta"));
}

TEST(FamilyDeletion, RefusesUnknownBusyAndMalformedRequests) {
  Families f;
  // Added after the fixture and not followed by a read, so the index that deletion consults does
  // not have it yet.
  const std::string late = add_artifact(f.harness, "late", "checkpoint", 8);
  // Not refreshed first: a family published since the last read is not found yet.
  EXPECT_EQ(delete_family(f.harness, late, R"({"confirm_name": "delete family"})").status, 404);
  // Brings the index up to date. Without this read the requests below would be refused as unknown
  // before they reached the checks they are meant for.
  f.harness.call("GET", "/api/v1/families");
  const std::string good = R"({"confirm_name": "delete family"})";
  // A network model can be listed and read, but deletion looks in the catalog only, so its id is
  // as unknown as one that does not exist.
  for (const std::string& id : {f.mistral, std::string(64, '0')}) {
    const HttpAnswer missing = delete_family(f.harness, id, good);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail_of(missing), "family_not_found");
  }

  // A running job on one of the family's artifacts; the phrase is tested first.
  queue_job(f.harness, "verify", f.adapter, "busy");
  // The job works on the adapter, not on the family's root, and still blocks the deletion of the
  // whole family.
  const HttpAnswer busy = delete_family(f.harness, f.llama, good, "busy-delete");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(detail_of(busy), "family_has_active_jobs");
  // The family is still busy, so getting the phrase mismatch instead shows which check comes
  // first.
  const HttpAnswer mismatch =
      delete_family(f.harness, f.llama, R"({"confirm_name": "nope"})", "busy-delete");
  EXPECT_EQ(detail_of(mismatch), "delete_confirmation_mismatch");
  // A family's id is its root artifact's id: a job on the root counts, its own deletion does not.
  queue_job(f.harness, "verify", f.zeta, "busy-root");
  EXPECT_EQ(detail_of(delete_family(f.harness, f.zeta, good, "busy-root-delete")),
            "family_has_active_jobs");

  // In turn: no key, a key of 201 characters, no body, an empty phrase, a phrase of 129
  // characters, and text where a boolean belongs. "zeta" is still busy from above, so the 422 also
  // shows that the request is validated before the handler could answer 409.
  for (const auto& [body, key] : std::vector<std::pair<std::string, std::string>>{
           {good, ""},
           {good, std::string(201, 'k')},
           {"", "k"},
           {R"({"confirm_name": ""})", "k"},
           {R"({"confirm_name": ")" + std::string(129, 'a') + R"("})", "k"},
           {R"({"confirm_name": "delete family", "reclaim_outputs": "yes"})", "k"},
       }) {
    SCOPED_TRACE(body + " / " + key);
    EXPECT_EQ(delete_family(f.harness, f.zeta, body, key).status, 422);
  }
  // Only the two verification jobs are queued.
  EXPECT_EQ(f.harness.state().jobs->list().size(), 2u);
}

}  // namespace
}  // namespace vellox::console::app
