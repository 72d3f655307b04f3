/*
 * Turns hand-built LM Studio, Ollama and ComfyUI inventories into records and checks which files,
 * ids and sizes survive. Each conversion returns records beside a table of disk allocations, and
 * the records point into that table by allocation id, so content shared by several models appears
 * there once. The LM Studio and Ollama tests work on real temporary files because ids come from
 * device and inode numbers. The last test covers the next step for ComfyUI: items become families
 * for display, and a stricter filter picks those a reclaim may take.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/local_models/local_models.hpp"

namespace vellox::console::local_models::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::TempDir;
using ::testing::ElementsAre;

// Rebuilds the expected allocation id from the device and inode numbers. Two hard links to one
// file therefore give the same string, and stat follows symbolic links to their target. The path
// must name an existing file.
std::string id_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return "inode:" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// The complete flag sets both the "complete" and the "compatibility" field, so a test cannot build
// a bundle in which the two disagree.
Json bundle(const std::string& id, const std::vector<std::string>& paths, bool complete = true) {
  JsonArray files;
  for (const std::string& path : paths) files.push_back(JsonObject{{"path", Json(path)}});
  return JsonObject{{"id", Json(id)},
                    {"name", Json("n-" + id)},
                    {"format", Json("gguf")},
                    {"files", Json(std::move(files))},
                    {"logical_bytes", Json(7)},
                    {"complete", Json(complete)},
                    {"compatibility", Json(complete ? "eligible" : "ineligible")},
                    {"architecture", Json()},
                    {"base_identity", Json("")}};
}

// Three bundles share one inode under different names. The test separates what counts as an
// accepted path from what counts as a distinct allocation.
TEST(LmStudioRecords, AcceptsFilesInsideTheRootAndCountsEachAllocationOnce) {
  TempDir dir;
  // The temporary folder may itself be reached through a link, so its canonical form is taken
  // before paths below it are compared. Only the parent can be resolved here, since "models" is
  // not created until the next line.
  const fs::path root = fs::canonical(dir.path()) / "models";
  fs::create_directories(root / "p" / "r");
  fs::create_directories(dir / "outside");
  base::testing::write_file(root / "p" / "r" / "a.gguf", std::string(5000, 'a'));
  // A hard link is a second name for the same inode: both names are listed as sources, but the
  // bytes must be counted once.
  fs::create_hard_link(root / "p" / "r" / "a.gguf", root / "p" / "r" / "a-copy.gguf");
  // A symbolic link is refused as a source even though its target lies inside the root.
  fs::create_symlink(root / "p" / "r" / "a.gguf", root / "p" / "r" / "link.gguf");
  base::testing::write_file(dir / "outside" / "o.gguf", "o");
  // "away" leads out of the root and "inside" leads back into it, so linked folders are judged by
  // where they end up and not by being links.
  fs::create_directory_symlink(dir / "outside", root / "p" / "away");
  fs::create_directory_symlink(root / "p" / "r", root / "p" / "inside");
  const std::string a = (root / "p" / "r" / "a.gguf").string();
  // Of the first bundle's six paths two are accepted, a.gguf and a-copy.gguf. The file link, the
  // file outside the root, the folder and the missing home path are dropped. The loaded entry
  // carries a number as its path, so only its modelKey can produce the match.
  const Json inventory = JsonObject{
      {"model_bundles",
       JsonArray{bundle("p/r/a", {a, (root / "p" / "r" / "a-copy.gguf").string(),
                                  (root / "p" / "r" / "link.gguf").string(),
                                  (root / "p" / "away" / "o.gguf").string(),
                                  (root / "p" / "r").string(), "~/nowhere.gguf"}),
                 bundle("p/inside/a", {(root / "p" / "inside" / "a.gguf").string()}),
                 bundle("p/r/none", {(root / "p" / "r" / "link.gguf").string()})}},
      {"loaded", JsonArray{JsonObject{{"path", Json(7)}, {"modelKey", Json("p/r/a-copy.GGUF")}}}}};
  const Records records = lmstudio_records(inventory, root);
  ASSERT_EQ(records.records.size(), 3u);
  const Json& first = records.records[0];
  EXPECT_THAT(first.at("allocation_ids").as_array(), ElementsAre(Json(id_of(root / "p/r/a.gguf"))));
  EXPECT_EQ(first.at("source_paths").size(), 2u);  // both names of the file, never the link
  // The size is that of one file on disk, although two accepted names lead to it.
  EXPECT_EQ(first.at("physical_bytes"), Json(allocated_bytes(root / "p/r/a.gguf")));
  EXPECT_EQ(first.at("loaded"),
            Json(true));  // matched by a file's relative path, suffix in any case
  EXPECT_EQ(first.at("eligible"), Json(true));
  EXPECT_EQ(first.at("base_identity"), Json("n-p/r/a"));
  EXPECT_EQ(first.at("architecture"), Json());
  // A linked folder that stays inside the root leads to the same allocation.
  EXPECT_EQ(records.records[1].at("allocation_ids"), first.at("allocation_ids"));
  // Sharing an inode with a loaded model is not enough: the loaded key names p/r/a-copy, which is
  // no path of this bundle.
  EXPECT_EQ(records.records[1].at("loaded"), Json(false));
  EXPECT_EQ(records.records[2].at("eligible"), Json(false));  // no accepted file
  EXPECT_EQ(records.records[2].at("physical_bytes"), Json(0));
  // Three records end up with a single allocation, because the accepted files are all the same
  // inode.
  EXPECT_EQ(records.allocations.entries().size(), 1u);
}

// Covers the ways an Ollama model gets its allocation, by file or by digest, and then the type
// checks on ComfyUI's own allocation table.
TEST(OllamaAndComfyRecords, SharedBlobsDigestFallbackAndMalformedAllocations) {
  TempDir dir;
  base::testing::write_file(dir / "blob", std::string(3000, 'b'));
  const std::string digest(64, 'd');
  // Leaves "_source_path" out altogether when the path is null, which is how the last two models
  // come to have no file to look at.
  const auto model = [&](const std::string& name, Json source, Json path) {
    JsonObject m{{"name", Json(name)},         {"label", Json("")},
                 {"size", Json(11)},           {"details", JsonObject{{"family", Json("llama")}}},
                 {"state", Json("running")},   {"eligible", Json(true)},
                 {"source", std::move(source)}};
    if (!path.is_null()) m.insert_or_assign("_source_path", path);
    return Json(std::move(m));
  };
  const Json source = JsonObject{{"accessible", Json(true)},
                                 {"kind", Json("gguf")},
                                 {"bytes", Json(3000)},
                                 {"sha256", Json(digest)}};
  // The first two models share a readable blob. "gone" has a path that does not exist, "short" has
  // a digest of 63 characters where 64 are needed, and "flag" gives its size as a boolean.
  const Json inventory = JsonObject{
      {"models",
       JsonArray{
           model("a:1", source, Json((dir / "blob").string())),
           model("a:2", source, Json((dir / "blob").string())),
           model("gone", source, Json((dir / "missing").string())),
           model("short", JsonObject{{"sha256", Json(std::string(63, 'd'))}, {"bytes", Json(5)}},
                 Json()),
           model("flag", JsonObject{{"sha256", Json(digest)}, {"bytes", Json(true)}}, Json())}}};
  const Records records = ollama_records(inventory);
  ASSERT_EQ(records.records.size(), 5u);
  EXPECT_EQ(records.records[0].at("allocation_ids"), records.records[1].at("allocation_ids"));
  EXPECT_EQ(records.records[0].at("label"), Json("a:1"));
  EXPECT_EQ(records.records[0].at("loaded"), Json(true));
  // With no file to identify, the id falls back to the digest and the physical size to the 3000
  // bytes stated by the source.
  EXPECT_EQ(records.records[2].at("allocation_ids"), (JsonArray{Json("sha256:" + digest)}));
  EXPECT_EQ(records.records[2].at("physical_bytes"), Json(3000));
  EXPECT_TRUE(records.records[3].at("allocation_ids").as_array().empty());
  // The source's 5 bytes win over the model's own size of 11.
  EXPECT_EQ(records.records[3].at("logical_bytes"), Json(5));
  EXPECT_TRUE(records.records[4].at("allocation_ids").as_array().empty());
  EXPECT_EQ(records.records[4].at("format"), Json("unknown"));
  // One allocation is the blob shared by a:1 and a:2, the other is the digest of "gone". The two
  // malformed sources add none.
  EXPECT_EQ(records.allocations.entries().size(), 2u);

  // Of the three sizes only 4096 is usable: true is not an integer and -1 is negative.
  // "protectable" is the number 1, to show that it does not pass for true.
  const Json comfy = JsonObject{
      {"items",
       JsonArray{JsonObject{{"id", Json("x")},
                            {"source_key", Json("k")},
                            {"runtime_name", Json("a.safetensors")},
                            {"label", Json("a")},
                            {"format", Json("safetensors")},
                            {"category", Json("loras")},
                            {"logical_bytes", Json(9)},
                            {"physical_bytes", Json(4096)},
                            {"allocation_ids", JsonArray{Json("inode:1:2"), Json("inode:1:3")}},
                            {"allocation_bytes", JsonObject{{"inode:1:2", Json(4096)},
                                                            {"inode:1:3", Json(true)},
                                                            {"inode:1:4", Json(-1)}}},
                            {"protectable", Json(1)},
                            {"missing_gate", Json()},
                            {"state", Json("observed")},
                            {"source_retained", Json(true)}}}}};
  const Records items = comfyui_records(comfy);
  EXPECT_EQ(items.allocations.entries().size(), 1u);
  EXPECT_EQ(items.records[0].at("eligible"), Json(false));
  EXPECT_EQ(items.records[0].at("base_identity"), Json("k"));
  // Both listed ids stay on the record, even though just one of them has a usable size in the
  // allocation table.
  EXPECT_EQ(items.records[0].at("allocation_ids").size(), 2u);
}

}  // namespace
}  // namespace vellox::console::local_models::detail

namespace vellox::console::local_models {
namespace {

TEST(DiffusionFamilies, EveryItemStandsAloneAndOnlyObservedProtectableItemsArePicked) {
  // Derives key, path, runtime name and label from the id, so that items differ in exactly what
  // the case is about: state and protectable.
  const auto item = [](const std::string& id, const std::string& state, base::Json protectable) {
    return base::Json(base::JsonObject{{"id", base::Json(id)},
                                       {"source_key", base::Json("key-" + id)},
                                       {"path", base::Json("/c/" + id)},
                                       {"category", base::Json("checkpoints")},
                                       {"category_root", base::Json("/c")},
                                       {"root_source", base::Json("default")},
                                       {"runtime_name", base::Json(id + ".safetensors")},
                                       {"label", base::Json("Flux " + id)},
                                       {"format", base::Json("safetensors")},
                                       {"logical_bytes", base::Json(40)},
                                       {"state", base::Json(state)},
                                       {"source_retained", base::Json(true)},
                                       {"protectable", std::move(protectable)},
                                       {"missing_gate", base::Json()},
                                       {"dependencies", base::Json::array()}});
  };
  // "a" qualifies for a reclaim, "b" fails on its state, and "c" fails because its protectable
  // value is the number 1 and not a boolean.
  const base::Json inventory =
      base::JsonObject{{"items", base::JsonArray{item("a", "observed", base::Json(true)),
                                                 item("b", "compact-cold", base::Json(true)),
                                                 item("c", "observed", base::Json(1))}}};
  const base::JsonArray families = detail::diffusion_families(inventory);
  ASSERT_EQ(families.size(), 3u);
  // The id is built from the runtime, the category and the source key, so a changed label or path
  // would leave it as it is.
  EXPECT_EQ(families[0].at("id"),
            base::Json(detail::stable_id({"runtime-family", "comfyui", "checkpoints", "key-a"})));
  EXPECT_EQ(families[0].at("name"), base::Json("flux-a"));
  // An observed item is shown as "external", while "compact-cold" passes through unchanged.
  EXPECT_EQ(families[0].at("state"), base::Json("external"));
  EXPECT_EQ(families[1].at("state"), base::Json("compact-cold"));
  EXPECT_EQ(families[0].at("architecture"), base::Json());
  EXPECT_EQ(families[0].at("estimated_archive_bytes"), base::Json(40));
  // The archive is estimated at the full 40 logical bytes, which leaves a saving of 0.
  EXPECT_EQ(families[0].at("estimated_saving_bytes"), base::Json(0));
  const base::JsonArray observed = observed_diffusion_items(inventory);
  ASSERT_EQ(observed.size(), 1u);
  // Comparing the written text pins the order of the seven keys as well as their values, and shows
  // that id, label, state and protectable are left out.
  EXPECT_EQ(
      base::write_json(observed[0]),
      R"({"source_key":"key-a","path":"/c/a","category":"checkpoints","category_root":"/c","root_source":"default","runtime_name":"a.safetensors","logical_bytes":40})");
}

}  // namespace
}  // namespace vellox::console::local_models
