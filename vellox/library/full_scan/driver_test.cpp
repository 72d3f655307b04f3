/*
 * Runs scan_models over small real files in a temporary folder and compares the returned JSON
 * document with exact expectations. The fixture keeps the scanned tree and the state folder side
 * by side and passes empty tools, so a scan walks the folders itself unless a test supplies its
 * own ScanTools. Two tests go below the driver: one builds records with inspect_weight_file and
 * hands them to scan_document to check the size limit, the other calls default_scan_roots under a
 * temporary environment variable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/environment.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/full_scan/internal.hpp"
#include "vellox/library/testing/scan_fixtures.hpp"

namespace vellox::full_scan {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::put;
using testing::safetensors_bytes;

// Keeps the order of the document, so comparing two results also compares how their records are
// sorted.
std::vector<std::string> paths_of(const Json& document) {
  std::vector<std::string> out;
  for (const Json& record : document.at("candidates").as_array()) {
    out.push_back(record.at("path").as_string());
  }
  return out;
}

class ScanDriver : public ::testing::Test {
 protected:
  // Must stay declared before `root` and `state`, whose initializers read it. Both are built on
  // the canonical path because the scan reports resolved paths, and a temporary folder may itself
  // lie behind a link.
  base::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "disk";
  fs::path state = fs::canonical(dir.path()) / "state";
  // Both programs are absent here. Leaving ScanOptions::tools unset instead would choose the
  // platform's tools and make the results depend on the machine.
  const ScanTools no_tools{};

  // `roots` is set even when the vector is empty, and an empty list means no folders at all. Only
  // an unset option falls back to the default roots.
  Json scan(std::vector<fs::path> roots, Control control = nullptr, Progress progress = nullptr) {
    return scan_models(state, {.roots = std::move(roots),
                               .control = std::move(control),
                               .progress = std::move(progress),
                               .tools = no_tools});
  }
};

TEST_F(ScanDriver, NoRootsGiveACompletedEmptyDocument) {
  const Json document = scan({});
  EXPECT_EQ(document.at("format"), Json(FULL_SCAN_FORMAT));
  EXPECT_EQ(document.at("status"), Json("completed"));
  EXPECT_EQ(document.at("roots"), Json::array());
  EXPECT_EQ(document.at("candidates"), Json::array());
  // The whole object is compared, so an added or renamed total fails here too.
  EXPECT_EQ(document.at("totals"),
            base::parse_json(R"({"candidates":0,"organizable":0,"recognized_unsafe":0,)"
                             R"("physical_bytes":0,"organizable_bytes":0})"));
  EXPECT_TRUE(document.at("completed_at").as_string().ends_with("Z"));
}

// Of everything created below, six records are expected: pipe, m, m/sub, shards, ad and x/a.gguf.
TEST_F(ScanDriver, BundlesLooseFilesHardLinksAndTheStateFolder) {
  // A diffusers pipeline: its component folders are no bundles of their own.
  put(root / "pipe/model_index.json", "{}");
  put(root / "pipe/unet/config.json", "{}");
  put(root / "pipe/unet/diffusion_pytorch_model.safetensors", safetensors_bytes(2));
  // A transformers folder with a nested one: two records, the inner weights counted in both.
  put(root / "m/config.json", "{}");
  put(root / "m/model.safetensors", safetensors_bytes(1));
  // The mixed case checks that manifest names are matched without regard to case, as m/sub must
  // become a bundle.
  put(root / "m/sub/Config.JSON", "{}");
  put(root / "m/sub/inner.safetensors", safetensors_bytes(1));
  // Sharded weights without a config, and an adapter.
  put(root / "shards/model.safetensors.index.json", "{}");
  put(root / "shards/model-00001-of-00001.safetensors", safetensors_bytes(1));
  put(root / "ad/adapter_config.json", "{}");
  put(root / "ad/adapter_model.safetensors", safetensors_bytes(1));
  // GGUF only: the bundle gives nothing and its files are no loose candidates.
  put(root / "gg/config.json", "{}");
  put(root / "gg/model.gguf", testing::gguf_bytes());
  // Loose files: two hard links count once, under the path that sorts first.
  put(root / "x/a.gguf", testing::gguf_bytes());
  fs::create_directories(root / "y");
  // The link gives one inode two names, and x/a.gguf sorts before y/b.gguf, so only the first may
  // appear.
  ASSERT_EQ(::link((root / "x/a.gguf").c_str(), (root / "y/b.gguf").c_str()), 0);
  // These bytes are no SafeTensors header. The file must be dropped without ending the scan.
  put(root / "loose/bad.safetensors", "broken");
  // The state folder is reachable in two ways, as a root of its own and through the link inside
  // `root`. Neither may turn this file into a candidate.
  put(state / "inside.gguf", testing::gguf_bytes());
  fs::create_directory_symlink(state, root / "state-link");

  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  // The roots overlap on purpose: x lies inside `root` and must not yield its file twice. The
  // missing folder disappears from "roots", while the state folder stays listed although it gives
  // no candidate.
  const Json document =
      scan({root, root / "x", state, root / "missing"}, nullptr,
           [&](std::int64_t bytes, std::int64_t count) { reports.emplace_back(bytes, count); });
  EXPECT_EQ(document.at("roots"),
            Json(base::JsonArray{root.string(), (root / "x").string(), state.string()}));
  std::vector<std::string> found = paths_of(document);
  std::sort(found.begin(), found.end());
  EXPECT_THAT(found,
              ::testing::ElementsAre((root / "ad").string(), (root / "m").string(),
                                     (root / "m/sub").string(), (root / "pipe").string(),
                                     (root / "shards").string(), (root / "x/a.gguf").string()));
  const Json& totals = document.at("totals");
  EXPECT_EQ(totals.at("candidates"), Json(6));
  EXPECT_EQ(totals.at("organizable"), Json(6));
  EXPECT_EQ(totals.at("recognized_unsafe"), Json(0));
  // One report is due for each accepted record, with the count running from 1 to 6.
  ASSERT_EQ(reports.size(), 6u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, static_cast<std::int64_t>(i + 1));
  }
  // The weights of m/sub belong to two records, so this equality shows that the running sum and
  // the final total treat shared storage alike.
  EXPECT_EQ(Json(reports.back().first), totals.at("physical_bytes"));
  for (const Json& record : document.at("candidates").as_array()) {
    if (record.at("path") == Json((root / "pipe").string())) {
      EXPECT_EQ(record.at("kind"), Json("diffusers"));
      EXPECT_EQ(record.at("format"), Json("diffusers"));
    }
  }
  // Largest first, then by path.
  const base::JsonArray& records = document.at("candidates").as_array();
  // Checking neighbours is enough to prove the order of the whole list.
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto a = records[i - 1].at("physical_bytes").to_int64();
    const auto b = records[i].at("physical_bytes").to_int64();
    EXPECT_TRUE(a > b || (a == b && records[i - 1].at("path").as_string() <
                                        records[i].at("path").as_string()));
  }
}

// The two callbacks throw from unrelated branches of the standard exceptions, so turning the
// logic_error into a runtime error would be noticed.
TEST_F(ScanDriver, ControlAndProgressErrorsEndTheScanUnchanged) {
  put(root / "x/a.gguf", testing::gguf_bytes());
  put(root / "x/b.gguf", testing::gguf_bytes());
  EXPECT_THROW(scan({root}, [] { throw std::runtime_error("cancelled"); }), std::runtime_error);
  EXPECT_THROW(
      scan({root}, nullptr, [](std::int64_t, std::int64_t) { throw std::logic_error("stop"); }),
      std::logic_error);
}

TEST_F(ScanDriver, TheDefaultRootsComeFromTheVariableWithoutTheIndex) {
  put(root / "a/m.gguf", testing::gguf_bytes());
  put(root / "b/n.gguf", testing::gguf_bytes());
  const fs::path index = dir.path() / "index";
  put(index, "#!/bin/sh\necho asked > " + (dir.path() / "asked").string() + "\n");
  ::chmod(index.c_str(), 0755);
  // The folders are given as b then a, while the document must list them sorted. The variable
  // stays set until the test ends and so covers the scan.
  base::testing::ScopedEnvironment env(
      {{"VELLOX_FULL_SCAN_ROOTS", (root / "b").string() + ":" + (root / "a").string()}});
  const Json document =
      scan_models(state, {.tools = ScanTools{.finder = std::nullopt, .search_index = index}});
  EXPECT_EQ(document.at("roots"),
            Json(base::JsonArray{(root / "a").string(), (root / "b").string()}));
  EXPECT_EQ(document.at("totals").at("candidates"), Json(2));
  EXPECT_FALSE(fs::exists(dir.path() / "asked"));
}

// Three candidates are expected: m, loose/a.gguf and .cache/hidden.gguf. A leading dot does not
// hide a folder from the scan, whereas node_modules is on the skip list.
TEST_F(ScanDriver, TheFinderAndTheWalkFindTheSameCandidates) {
  put(root / "m/config.json", "{}");
  put(root / "m/model.safetensors", safetensors_bytes(1));
  put(root / "loose/a.gguf", testing::gguf_bytes());
  put(root / "node_modules/skipped.gguf", testing::gguf_bytes());
  put(root / ".cache/hidden.gguf", testing::gguf_bytes());
  const Json walked = scan({root});
  const fs::path finder = testing::write_finder_script(dir.path() / "tools");
  const Json found = scan_models(state, {.roots = std::vector<fs::path>{root},
                                         .tools = ScanTools{.finder = finder, .search_index = {}}});
  EXPECT_EQ(paths_of(found), paths_of(walked));
  EXPECT_EQ(found.at("totals"), walked.at("totals"));
  EXPECT_EQ(walked.at("totals").at("candidates"), Json(3));
}

TEST_F(ScanDriver, TheDocumentAlwaysFitsTheStore) {
  std::vector<Json> records;
  for (int i = 0; i < 50; ++i) {
    put(root / ("f" + std::to_string(i) + ".gguf"), testing::gguf_bytes());
    // Dereferenced without a check because a .gguf file either gives a record or makes the
    // inspection throw.
    records.push_back(*detail::inspect_weight_file(root / ("f" + std::to_string(i) + ".gguf")));
  }
  // The byte 0xFF never occurs in UTF-8, so this record cannot be written as JSON text: 49 of the
  // 50 remain and one is omitted.
  records[3]["path"] = Json(std::string("/bad/\xff.gguf"));
  const Json whole = detail::scan_document({root}, records, {});
  EXPECT_EQ(whole.at("omitted_candidates"), Json(1));
  EXPECT_EQ(whole.at("candidates").size(), 49u);
  // Half the size of a document with 49 records leaves room for roughly half of them, which is why
  // well over 10 must be omitted below.
  const std::uint64_t limit = format::canonical_json(whole).size() / 2;
  const Json capped = detail::scan_document(
      {root}, records, {.unreadable_folders = 2, .unreadable_folder_paths = {"/a", "/b"}}, limit);
  EXPECT_LE(format::canonical_json(capped).size(), limit);
  EXPECT_EQ(capped.at("totals").at("candidates"), Json(50));
  // Records dropped for their text and records dropped for size share one counter, so listed and
  // omitted together give 50 again.
  EXPECT_EQ(Json(static_cast<std::int64_t>(capped.at("candidates").size())).to_int64().value() +
                capped.at("omitted_candidates").to_int64().value(),
            50);
  EXPECT_GT(capped.at("omitted_candidates").to_int64().value(), 10);
  EXPECT_EQ(capped.at("unreadable_folders"), Json(2));
  EXPECT_EQ(capped.at("unreadable_folder_paths"), Json(base::JsonArray{Json("/a"), Json("/b")}));
}

TEST(ScanRoots, DefaultRootsAreOutermostUsableFoldersOutsideTheState) {
  base::testing::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  for (const char* folder : {"a/b", "c", "state/inner", "B"}) fs::create_directories(top / folder);
  put(top / "file", "x");
  fs::create_directory_symlink(top / "c", top / "link");
  // The result is computed before `env` is destroyed, so each call sees its own value and leaves
  // the environment as it was.
  const auto roots_for = [&](const std::string& value) {
    base::testing::ScopedEnvironment env({{"VELLOX_FULL_SCAN_ROOTS", value}});
    return detail::default_scan_roots(top / "state");
  };
  const std::string a = (top / "a").string();
  // A repeated folder and a nested one both collapse into the outermost, and the next line shows
  // that this holds when the nested one comes first.
  EXPECT_EQ(roots_for(a + ":" + a + "/b:" + a), std::vector<fs::path>{top / "a"});
  EXPECT_EQ(roots_for(a + "/b:" + a), std::vector<fs::path>{top / "a"});
  // Empty entries are dropped rather than read as the current folder, and a variable holding
  // nothing else gives no roots instead of the home folder and volumes.
  EXPECT_TRUE(roots_for(":").empty());
  EXPECT_TRUE(roots_for("::").empty());
  // Each entry fails for its own reason: a link, a plain file, a missing path, the state folder
  // itself and a folder inside it.
  EXPECT_TRUE(roots_for((top / "link").string() + ":" + (top / "file").string() + ":" +
                        (top / "missing").string() + ":" + (top / "state").string() + ":" +
                        (top / "state/inner").string())
                  .empty());
  // The order is by byte value, so the capital B (0x42) comes before a (0x61).
  EXPECT_EQ(roots_for((top / "c").string() + ":" + (top / "B").string() + ":" + a),
            (std::vector<fs::path>{top / "B", top / "a", top / "c"}));
  EXPECT_EQ(roots_for(top.string()), std::vector<fs::path>{top});  // holds the state: stays
}

}  // namespace
}  // namespace vellox::full_scan
