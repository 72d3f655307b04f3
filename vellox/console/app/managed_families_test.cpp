// A family archive packed by the GGUF family writer into the managed family folder, seen end to
// end over loopback HTTP on the real console application: the storage report, the overview, the
// family list, detail, graph and residency, and its OpenCode activation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/console/testing/managed_family_fixture.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::AppHarness;
using testing::HttpAnswer;

// Each test here builds a ManagedFamily, which starts the console with its own OpenCode files,
// packs one archive into the running application's family folder and works out the ids and sizes
// that the routes must report. The ids are SHA-256 digests of canonical JSON, so digest_of
// predicts them from name, format, codec and label instead of copying them from an answer. The
// tests then query the routes and compare. The storage, overview and list records share one size
// check, expect_measured, while activation is checked down to the job list.
std::string digest_of(const Json& document) {
  return format::sha256_bytes(format::canonical_json(document));
}

// The result points into the given document, which must therefore outlive it. It is null when no
// id matches, so callers assert before dereferencing.
const Json* find_family(const Json& families, const std::string& id) {
  for (const Json& family : families.as_array()) {
    if (family.at("id") == Json(id)) return &family;
  }
  return nullptr;
}

// Member order matters: the harness initializer writes into opencode, packing needs the harness's
// folders, and the sizes come from packed. Destruction runs in reverse, so the OpenCode directory
// outlives the harness.
struct ManagedFamily {
  base::testing::TempDir opencode;
  AppHarness harness{[this] {
    testing::AppHarnessOptions options = testing::plain_options();
    // Activation accepts studio, while llama gets the same refusal as a provider that is not
    // configured at all.
    base::testing::write_file(opencode / "opencode.jsonc", R"({"provider": {
      "studio": {"options": {"baseURL": "http://127.0.0.1:1234/v1"}},
      "llama": {"options": {"baseURL": "http://localhost:11434"}}}})");
    // Mode 0755 makes the script executable; it holds nothing but the interpreter line, so running
    // it would do nothing and succeed.
    base::testing::write_file(opencode / "opencode", "#!/bin/sh\n", 0755);
    options.environment.emplace_back("VELLOX_OPENCODE_CONFIG",
                                     (opencode / "opencode.jsonc").string());
    options.environment.emplace_back("VELLOX_OPENCODE_BINARY", (opencode / "opencode").string());
    return options;
  }()};
  // The source GGUF files under "work" are needed later too: tests compare reported sizes with
  // theirs.
  testing::PackedFamily packed = testing::pack_managed_gguf_family(
      harness.scratch() / "work", harness.state().managed_model_roots.families);
  // Neither path nor size enters the id, so the second archive, packed under the name "Other",
  // counts as a separate family.
  std::string id = digest_of(JsonObject{
      {"kind", "runtime_archive"}, {"name", "Tiny"}, {"format", "gguf"}, {"codec", "generic-v1"}});
  // Signed, so that an archive larger than its sources would give a negative saving instead of
  // wrapping around.
  std::int64_t raw = static_cast<std::int64_t>(packed.raw_bytes);
  std::int64_t archive = static_cast<std::int64_t>(packed.archive_bytes);

  // The family id is part of the digest, so the same label in two families gives two version ids.
  std::string version(const std::string& label) const {
    return digest_of(
        JsonObject{{"kind", "runtime_archive_version"}, {"family_id", id}, {"label", label}});
  }
  void expect_measured(const Json& record) const {
    EXPECT_EQ(record.at("logical_bytes"), Json(raw));
    EXPECT_EQ(record.at("physical_bytes"), Json(archive));
    EXPECT_EQ(record.at("savings_bytes"), Json(raw - archive));
    // The percentage is rounded to two decimals: raw 3000 and archive 1000 give 6666.67, rounded
    // to 6667, then 66.67. The factor 10000.0 keeps the division in floating point.
    EXPECT_NEAR(record.at("savings_percent").number_as_double(),
                std::round(static_cast<double>(raw - archive) * 10000.0 / raw) / 100.0, 1e-9);
  }
};

TEST(ManagedFamilyRoutes, StorageAndOverviewCountAPackedFamilyArchiveWithItsSaving) {
  ManagedFamily f;
  // This puts the saving above 50 percent, so swapped or equal sizes in a report could not pass
  // the checks below.
  ASSERT_GT(f.raw, 2 * f.archive);  // the children are predicted from the parent

  const HttpAnswer storage = f.harness.call("GET", "/api/v1/storage");
  ASSERT_EQ(storage.status, 200) << storage.body;
  const Json report = storage.json();
  EXPECT_EQ(report.at("logical_bytes"), Json(f.raw));
  EXPECT_EQ(report.at("family_archive_bytes"), Json(f.archive));
  ASSERT_EQ(report.at("families").size(), 1u);
  const Json& family = report.at("families").at(0);
  EXPECT_EQ(family.at("id"), Json(f.id));
  EXPECT_EQ(family.at("name"), Json("Tiny"));
  EXPECT_EQ(family.at("management"), Json("runtime_archive"));
  EXPECT_EQ(family.at("savings_measured"), Json(true));
  EXPECT_EQ(family.at("artifact_count"), Json(3));
  f.expect_measured(family);

  const HttpAnswer overview = f.harness.call("GET", "/api/v1/overview");
  ASSERT_EQ(overview.status, 200) << overview.body;
  const Json durable = overview.json().at("durable_storage");
  // Here "families" is a count, whereas the storage report has an array under the same name.
  EXPECT_EQ(durable.at("families"), Json(1));
  f.expect_measured(durable);

  // A second archive adds to both figures; a damaged one is left out of them.
  testing::pack_managed_gguf_family(f.harness.scratch() / "work2",
                                    f.harness.state().managed_model_roots.families, "Other");
  // The file carries the archive suffix, so its name alone gives no reason to pass it over; its
  // single byte cannot be an archive.
  base::testing::write_file(
      f.harness.state().managed_model_roots.families / "damaged.gguffamily.vellox", "x");
  const Json both = f.harness.call("GET", "/api/v1/overview").json().at("durable_storage");
  EXPECT_EQ(both.at("families"), Json(2));
  // Both archives have the same raw size, so the total doubles exactly.
  EXPECT_EQ(both.at("logical_bytes"), Json(2 * f.raw));
  EXPECT_EQ(f.harness.call("GET", "/api/v1/storage").json().at("families").size(), 2u);
}

TEST(ManagedFamilyRoutes, FamilyRoutesListAndDescribeTheArchive) {
  ManagedFamily f;
  const Json list = f.harness.call("GET", "/api/v1/families").json();
  ASSERT_EQ(list.at("count"), Json(1));
  const Json* listed = find_family(list.at("families"), f.id);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->at("href"), Json("/families/" + f.id));
  f.expect_measured(*listed);
  // The family is named "Tiny", so this match shows that the search ignores case.
  EXPECT_EQ(f.harness.call("GET", "/api/v1/families?search=TINY").json().at("count"), Json(1));
  // The first eight characters of the id find the family as well.
  EXPECT_EQ(
      f.harness.call("GET", "/api/v1/families?search=" + f.id.substr(0, 8)).json().at("count"),
      Json(1));
  EXPECT_EQ(f.harness.call("GET", "/api/v1/families?kind=adapter").json().at("count"), Json(0));

  const HttpAnswer answer = f.harness.call("GET", "/api/v1/families/" + f.id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json detail = answer.json();
  EXPECT_EQ(detail.at("management"), Json("runtime_archive"));
  EXPECT_EQ(detail.at("managed").at("archive"), Json("Tiny"));
  ASSERT_EQ(detail.at("artifacts").size(), 3u);
  // Index 1 also pins the order of the versions, not just their presence.
  EXPECT_EQ(detail.at("artifacts").at(1).at("id"), Json(f.version("q5_0")));
  // A version's logical size is that of its original GGUF file, not its share of the archive.
  EXPECT_EQ(detail.at("artifacts").at(1).at("logical_bytes"),
            Json(fs::file_size(f.harness.scratch() / "work" / "q5_0.gguf")));
  EXPECT_EQ(detail.at("edges").size(), 2u);

  const Json graph = f.harness.call("GET", "/api/v1/families/" + f.id + "/graph").json();
  // Comparing the whole object makes an extra field fail too, and ties the graph to the nodes and
  // edges of the detail answer.
  EXPECT_EQ(graph, Json(JsonObject{{"family_id", f.id},
                                   {"nodes", detail.at("artifacts")},
                                   {"edges", detail.at("edges")}}));

  const std::string residency = "/api/v1/families/" + f.id + "/residency";
  const Json fixed = f.harness.call("GET", residency).json();
  // The device holds the packed archive, so the physical size is the archive's and not the raw
  // total.
  EXPECT_EQ(fixed.at("device"), Json(JsonObject{{"present", true}, {"physical_bytes", f.archive}}));
  EXPECT_EQ(fixed.at("release").at("blocking_reason"), Json("managed_family_residency_is_local"));
  // Residency can be read but not changed here: the same URL that answers GET gives 404 to POST.
  EXPECT_EQ(f.harness.call("POST", residency, R"({"desired": "k2k"})").status, 404);
}

TEST(ManagedFamilyRoutes, OpenCodeActivationQueuesAVersionOfTheArchive) {
  ManagedFamily f;
  // The key is a parameter so that a test can repeat a request under the same key or keep requests
  // apart.
  const auto activate = [&](const std::string& version, const std::string& provider,
                            const std::string& key) {
    return f.harness.call(
        "POST", "/api/v1/integrations/opencode/activate",
        base::write_json(Json(
            JsonObject{{"family_id", f.id}, {"version_id", version}, {"provider_id", provider}})),
        {{"Idempotency-Key", key}});
  };
  const HttpAnswer queued = activate(f.version("q5_1"), "studio", "activate-1");
  ASSERT_EQ(queued.status, 202) << queued.body;
  const Json job = queued.json();
  EXPECT_EQ(job.at("operation"), Json("opencode_activate"));
  EXPECT_EQ(job.at("artifact_id"), Json("opencode:" + f.id + ":" + f.version("q5_1")));
  // The job's total is the size of the one requested version as a GGUF file, not of the archive
  // that holds it.
  EXPECT_EQ(job.at("total_bytes"), Json(fs::file_size(f.harness.scratch() / "work" / "q5_1.gguf")));
  EXPECT_EQ(job.at("parameters"), Json(JsonObject{{"archive", "Tiny"},
                                                  {"codec", "generic-v1"},
                                                  {"family_id", f.id},
                                                  {"format", "gguf"},
                                                  {"label", "q5_1"},
                                                  {"provider_id", "studio"},
                                                  {"user_repo", "vellox/q5_1"},
                                                  {"version_id", f.version("q5_1")}}));
  // The same request again answers the same job.
  const HttpAnswer again = activate(f.version("q5_1"), "studio", "activate-1");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.json().at("id"), job.at("id"));

  struct Case {
    std::string version, provider;
    long status;
    const char* detail;
  };
  // Each row has a single fault: the unknown version, as long as a hex SHA-256, comes with the
  // accepted provider, and the unavailable providers come with a real version.
  for (const Case& c : std::vector<Case>{
           {std::string(64, 'e'), "studio", 409, "version_runtime_action_unavailable"},
           {f.version("q8_0"), "llama", 409, "opencode_provider_unavailable"},
           {f.version("q8_0"), "absent", 409, "opencode_provider_unavailable"},
       }) {
    SCOPED_TRACE(c.provider);
    // Each case has its own key, so none can be answered with the job queued under "activate-1".
    const HttpAnswer refused = activate(c.version, c.provider, "refused-" + c.provider);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.json().at("detail"), Json(c.detail));
  }
  // Five activation requests leave one job: the repeat reused it and the three refusals queued
  // nothing.
  EXPECT_EQ(f.harness.state().jobs->list().size(), 1u);
}

}  // namespace
}  // namespace vellox::console::app
