/*
 * Builds a small machine in a temporary folder, runs the local model discovery over it and checks
 * the JSON document that comes out. Machine lays down the files, point_at directs the environment
 * at them, and sources_with replaces the outside tools and the stored scan with fixed answers. The
 * order matters: files first, then the environment, then discover, since the models root is taken
 * from the environment. Most expected sizes are measured on the files, because allocated bytes
 * depend on the file system. The last test skips the document and feeds retirement_savings
 * directly with journals and family descriptions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/local_models/local_models.hpp"
#include "vellox/creation/testing/gguf_writer.hpp"
#include "vellox/library/full_scan/full_scan.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"
#include "vellox/testing/family_archives.hpp"

namespace vellox::console::local_models {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::TempDir;
using base::testing::write_file;

// Hashes the characters as they stand, without a terminator. Used both for fixture checksums and
// for the hash at the end of expected member labels.
std::string sha256_of(const std::string& text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Spells an allocation the way discovery does, as device and inode number, so a scan candidate can
// be matched with a runtime's file. Two hard links of one file give the same id, and stat follows
// a symbolic link to its target.
std::string inode_id(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return "inode:" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

// A command line that answers: LM Studio counts as connected.
class AnsweringCli : public lmstudio::CommandLineQueries {
 public:
  fs::path binary() const override { return "/opt/lms"; }
  std::string version() override { return "0.3.9"; }
  base::Json models() override { return Json::array(); }
  // The key equals the runtime name of the two-shard model, which is how that row comes out as
  // loaded in the connected test.
  base::Json loaded() override { return JsonArray{JsonObject{{"modelKey", Json("pub/repo/big")}}}; }
  base::Json import_capabilities() override { return Json::object(); }
};

// The state folder of a machine with an LM Studio models root (single files, a shard set, an
// incomplete set, a link and a hard link of one file, an MLX folder), one managed family archive
// and retirement journals in several states.
struct Machine {
  fs::path state;
  fs::path models;
  std::string retired_sha = sha256_of("retired original");

  // The contents are filler, not real model files. Each distinct file has its own length, so a
  // wrong total points to the file that was missed or counted twice.
  explicit Machine(const fs::path& root) : state(root / "state"), models(root / "lms") {
    put(models / "pub" / "repo" / "single-Q4.gguf", std::string(6000, 's'));
    put(models / "pub" / "repo" / "big-00001-of-00002.gguf", std::string(9000, 'a'));
    // The two shards make one model of 9000 + 100 = 9100 logical bytes.
    put(models / "pub" / "repo" / "big-00002-of-00002.gguf", std::string(100, 'b'));
    // Shard 1 of 3 with no others, which makes the set incomplete.
    put(models / "pub" / "repo" / "part-00001-of-00003.gguf", std::string(50, 'p'));
    fs::create_symlink(models / "pub" / "repo" / "single-Q4.gguf",
                       models / "pub" / "repo" / "alias.gguf");
    fs::create_directories(models / "pub" / "copy");
    // The same inode under a second name: its 6000 logical bytes count again, its allocation does
    // not. The first name has to exist before the link can be made.
    fs::create_hard_link(models / "pub" / "repo" / "single-Q4.gguf",
                         models / "pub" / "copy" / "dup.gguf");
    put(models / "mlx" / "m-4bit" / "config.json", "{}");
    put(models / "mlx" / "m-4bit" / "model.safetensors", "weights");
    const fs::path families = state / "gguf-families";
    fs::create_directories(families);
    // Label, checksum and size match the journals written below, which is what ties a retirement
    // to this archive. The name up to the first dot, "lmstudio-retired", is the family name that
    // the Ollama test refers to.
    testing::write_zediduradi_envelope(families / "lmstudio-retired.zediduradi.vellox",
                                       {.label = "retired",
                                        .filename = "retired.gguf",
                                        .source_sha256 = retired_sha,
                                        .source_bytes = 16});
    // Carries a family archive's extension with unusable content, so it must show up among the
    // rejected entries without stopping the discovery.
    write_file(families / "broken.gguffamily.vellox", "not an archive");
    const fs::path receipts = state / "retirement-receipts";
    fs::create_directories(receipts);
    // Journals hold resolved paths, so a temporary folder that is itself reached through a link
    // does not make the recorded path differ from the real one.
    const fs::path archive = fs::weakly_canonical(families / "lmstudio-retired.zediduradi.vellox");
    const auto journal = [&](const std::string& name, const std::string& state_text,
                             const fs::path& source, std::int64_t freed, std::int64_t when) {
      // A complete journal. The callers vary the name, state, source, freed bytes and time, so
      // whether one counts depends on those and on how its file is stored.
      write_file(receipts / name,
                 base::write_json(JsonObject{{"format", Json("vellox-original-retirement")},
                                             {"state", Json(state_text)},
                                             {"source", Json(source.string())},
                                             {"staging", Json(source.string() + ".staging")},
                                             {"archive", Json(archive.string())},
                                             {"label", Json("retired")},
                                             {"sha256", Json(retired_sha)},
                                             {"bytes", Json(16)},
                                             {"allocated_bytes", Json(freed)},
                                             {"committed_unix_seconds", Json(when)},
                                             {"freed_allocated_bytes", Json(freed)}}));
    };
    // No file is ever made at this path: the original is gone, as it should be after a committed
    // retirement.
    const fs::path retired = fs::weakly_canonical(models) / "pub" / "repo" / "retired.gguf";
    // The freed amounts 4096, 8192, 99999 and 70000 all differ, so the reported sum reveals which
    // journals were counted. The expected answer is 8192 alone.
    journal("retirement-00000000000000000000000000000001.json", "committed", retired, 4096, 10);
    journal("retirement-00000000000000000000000000000002.json", "committed", retired, 8192, 20);
    journal("retirement-00000000000000000000000000000003.json", "prepared", retired, 99999, 30);
    // Committed, but the source is single-Q4.gguf, which exists on this machine. Its 70000 bytes
    // were therefore not released and must stay out of the sum.
    journal("retirement-00000000000000000000000000000004.json", "committed",
            fs::weakly_canonical(models) / "pub" / "repo" / "single-Q4.gguf", 70000, 40);
    write_file(receipts / "retirement-00000000000000000000000000000005.json", "{broken");
    // The target is the journal that counts, so the content behind this name is valid and being a
    // link is what excludes it.
    fs::create_symlink(receipts / "retirement-00000000000000000000000000000002.json",
                       receipts / "retirement-00000000000000000000000000000006.json");
    // A FIFO where a journal should be: read without blocking, passed over.
    ::mkfifo((receipts / "retirement-00000000000000000000000000000007.json").c_str(), 0600);
  }
};

// Starts from the default sources and overrides those that would depend on the computer running
// the tests. `cli` chooses between a command line that answers, which makes LM Studio "connected",
// and none at all, which leaves it "installed".
detail::Sources sources_with(Json scan, bool cli) {
  // No ComfyUI folder, no ComfyUI or Ollama answering and no Ollama store on disk.
  detail::Sources sources = detail::default_sources({}, {});
  sources.comfyui_inventory = detail::unavailable_comfyui_inventory;
  sources.comfyui_probe = [] { return false; };
  sources.ollama_inventory = detail::unavailable_ollama_inventory;
  sources.ollama_server_inventory = []() -> Json {
    throw errors::VelloxError("Ollama is not running");
  };
  // Captures the scan by value, because the returned sources outlive this function's parameter.
  sources.full_scan_document = [scan] { return scan; };
  if (cli) {
    sources.lmstudio_cli = std::make_shared<AnsweringCli>();
  } else {
    // Having no command line is a value of its own here, not a null pointer.
    sources.lmstudio_cli = lmstudio::NoCommandLineClient{};
  }
  return sources;
}

// A stored full scan whose candidates overlap the machine's LM Studio files to different degrees.
// The totals are set by hand and do not add up from the list, so a test can tell the figures that
// are passed through from the "additional" ones that discovery works out.
Json scan_document(const Machine& machine) {
  // The allocation ids decide the overlap with the runtimes. `organizable` also sets
  // safe_to_inspect, so a candidate is either good in both respects or in neither.
  const auto candidate = [](const std::string& id, Json ids, std::int64_t physical,
                            bool organizable) {
    return Json(JsonObject{{"id", Json(id)},
                           {"label", Json(id)},
                           {"path", Json("/x/" + id)},
                           {"location", Json("/Volumes/Disk/")},
                           {"kind", Json("file")},
                           {"format", Json("gguf")},
                           {"logical_bytes", Json(physical)},
                           {"physical_bytes", Json(physical)},
                           {"files", Json(1)},
                           {"tensors", Json()},
                           {"safe_to_inspect", Json(organizable)},
                           {"organizable", Json(organizable)},
                           {"on_demand", Json(false)},
                           {"reason", Json()},
                           {"allocation_ids", std::move(ids)}});
  };
  // "known" has its one allocation in LM Studio, "part" has one of its two there, "new" has no
  // ids, and "unsafe" has an id no runtime holds. The last two are therefore the additional ones:
  // 700 + 30 = 730 bytes, of which 700 are organizable.
  return JsonObject{
      {"format", Json("vellox-full-model-scan")},
      {"version", Json(1)},
      {"status", Json("completed")},
      {"completed_at", Json("2026-12-01T00:00:00Z")},
      {"roots", JsonArray{Json("/")}},
      {"totals", JsonObject{{"candidates", Json(3)},
                            {"organizable", Json(2)},
                            {"recognized_unsafe", Json(1)},
                            {"physical_bytes", Json(1)},
                            {"organizable_bytes", Json(1)}}},
      {"candidates",
       JsonArray{
           candidate("known", JsonArray{Json(inode_id(machine.models / "pub/repo/single-Q4.gguf"))},
                     6000, true),
           candidate("part",
                     JsonArray{Json(inode_id(machine.models / "pub/repo/single-Q4.gguf")),
                               Json("inode:0:1")},
                     5, true),
           candidate("new", JsonArray{}, 700, true),
           candidate("unsafe", JsonArray{Json("inode:0:2")}, 30, false)}}};
}

class Discovery : public ::testing::Test {
 protected:
  TempDir dir;
  base::testing::ScopedEnvironment env;
  // Call this after the Machine is built and before any discovery. HOME moves into the temporary
  // folder so that nothing under the real home folder is picked up.
  void point_at(const Machine& machine) {
    env.set("HOME", dir.path().string());
    env.set("VELLOX_LMSTUDIO_MODELS", machine.models.string());
    for (const char* name :
         {"VELLOX_GGUF_FAMILY_ROOT", "VELLOX_MODEL_CACHE", "VELLOX_RETIREMENT_RECEIPTS"}) {
      // Unset, so values from the developer's own shell cannot redirect the run. The archives and
      // receipts are then found in the state folder, where Machine put them.
      env.set(name, std::nullopt);
    }
  }
};

// A models root that cannot be read leaves LM Studio "unavailable" and says why (run as an
// account that permissions bind).
TEST_F(Discovery, AnUnreadableModelsRootIsNamedAsTheReason) {
  const Machine machine(dir.path());
  point_at(machine);
  // The expected reason quotes the resolved path, which may differ from the one the environment
  // was given.
  const fs::path models = fs::canonical(machine.models);
  ASSERT_EQ(::chmod(models.c_str(), 0), 0);
  // Mode 0 does not stop root, so the discovery runs under an account that permissions bind. The
  // verdict comes back as a single bool, and both state and reason have to match.
  const bool named = base::testing::run_unprivileged(dir.path(), [&] {
    const Json document = detail::discover(machine.state, machine.state / "catalog",
                                           sources_with(scan_document(machine), false));
    // The runtimes come in a fixed order that the tests index by: LM Studio 0, Ollama 1, ComfyUI
    // 2.
    const Json& lmstudio = document.at("runtimes").at(0);
    return lmstudio.at("state") == Json("unavailable") &&
           lmstudio.at("reason") ==
               Json("LM Studio models root '" + models.string() + "' cannot be read");
  });
  ::chmod(models.c_str(), 0755);
  // Judged after the mode is restored, since the rest of the test reads the same folder again.
  EXPECT_TRUE(named);
  // Readable again, with no command line: the models show, and the missing command line is why.
  const Json document = detail::discover(machine.state, machine.state / "catalog",
                                         sources_with(scan_document(machine), false));
  EXPECT_EQ(document.at("runtimes").at(0).at("reason"),
            Json("LM Studio's command line lms was not found"));
  // With a command line that answers and a readable root there is nothing to explain, so the
  // reason is null.
  EXPECT_EQ(detail::discover(machine.state, machine.state / "catalog",
                             sources_with(scan_document(machine), true))
                .at("runtimes")
                .at(0)
                .at("reason"),
            Json());
}

TEST_F(Discovery, DocumentOfAMachineWithoutRunningTools) {
  const Machine machine(dir.path());
  point_at(machine);
  const Json document = detail::discover(machine.state, machine.state / "catalog",
                                         sources_with(scan_document(machine), false));
  std::vector<std::string> keys;
  for (const auto& member : document.as_object()) keys.emplace_back(member.key);
  // ElementsAre checks the order as well as the names, so adding or moving a top-level member of
  // the document breaks this test.
  EXPECT_THAT(
      keys, ::testing::ElementsAre("format", "version", "automatic", "read_only", "automation",
                                   "disk", "totals", "runtimes", "models", "full_scan", "families",
                                   "protected_families", "action", "residency", "rejected"));
  // With no automation settings stored, automation is reported as off with null times, and the
  // members are still present.
  EXPECT_EQ(base::write_json(document.at("automation")),
            R"({"enabled":false,"enabled_at":null,"updated_at":null})");

  // Five GGUF models: alias (a link, never accepted), big (two shards), part (incomplete),
  // single-Q4, and copy/dup (a hard link of single-Q4: one allocation); then the MLX folder,
  // whose weights are no SafeTensors file.
  const JsonArray& models = document.at("models").as_array();
  ASSERT_EQ(models.size(), 6u);
  std::vector<std::string> names;
  for (const Json& model : models) names.push_back(model.at("runtime_name").as_string());
  // The GGUF names come out sorted, followed by the MLX folder. The numeric indices used below
  // rely on this order: 0 dup, 1 alias, 2 big, 3 part, 4 single-Q4, 5 the MLX folder.
  EXPECT_THAT(names, ::testing::ElementsAre("pub/copy/dup", "pub/repo/alias", "pub/repo/big",
                                            "pub/repo/part", "pub/repo/single-Q4", "mlx/m-4bit"));
  EXPECT_EQ(models.back().at("format"), Json("mlx"));
  EXPECT_EQ(models.back().at("eligible"), Json(false));
  // Allocation ids and source paths do not appear in the published rows.
  EXPECT_FALSE(models[0].as_object().contains("allocation_ids"));
  EXPECT_FALSE(models[0].as_object().contains("source_paths"));
  // The link itself is listed but charged nothing, as the bytes belong to the file it points to.
  EXPECT_EQ(models[1].at("physical_bytes"), Json(0));
  EXPECT_EQ(models[1].at("eligible"), Json(false));
  // The placeholders are no GGUF files: the strict reader refuses them, shard set and all.
  EXPECT_EQ(models[2].at("complete"), Json(false));
  EXPECT_EQ(models[2].at("eligible"), Json(false));
  EXPECT_EQ(models[4].at("eligible"), Json(false));
  EXPECT_EQ(models[3].at("eligible"), Json(false));
  // Both names of the hard-linked file show its full allocation in their own rows. The shared
  // bytes are counted once in the totals, not in the rows.
  EXPECT_EQ(models[0].at("physical_bytes"), models[4].at("physical_bytes"));

  const Json& totals = document.at("totals");
  // Measured, not written as a number: a 6000-byte file may take 8192 bytes on a file system with
  // 4096-byte blocks and another amount elsewhere.
  const std::int64_t single = detail::allocated_bytes(machine.models / "pub/repo/single-Q4.gguf");
  const std::int64_t big =
      detail::allocated_bytes(machine.models / "pub/repo/big-00001-of-00002.gguf") +
      detail::allocated_bytes(machine.models / "pub/repo/big-00002-of-00002.gguf");
  const std::int64_t part =
      detail::allocated_bytes(machine.models / "pub/repo/part-00001-of-00003.gguf");
  const std::int64_t archive = detail::allocated_bytes(machine.state / "gguf-families" /
                                                       "lmstudio-retired.zediduradi.vellox");
  // The archive's length, as opposed to its allocation in `archive`. The protected and current
  // totals use the length, while the net saving is charged with the allocation, so the two must
  // not be swapped.
  const std::int64_t archive_size = static_cast<std::int64_t>(
      fs::file_size(machine.state / "gguf-families" / "lmstudio-retired.zediduradi.vellox"));
  // The MLX folder's two files count as well.
  const std::int64_t mlx = detail::allocated_bytes(machine.models / "mlx/m-4bit/config.json") +
                           detail::allocated_bytes(machine.models / "mlx/m-4bit/model.safetensors");
  // Six rows, one per listed model, including the link and the incomplete set.
  EXPECT_EQ(totals.at("runtime_entries"), Json(6));
  // Also six, but by another count: single-Q4 (shared with dup and alias), two shards of big, one
  // shard of part, and the two MLX files.
  EXPECT_EQ(totals.at("unique_allocations"), Json(6));
  // Logical bytes count every row in full: dup, alias, big, part, single-Q4, then the MLX config
  // and weights, 27159 in all.
  EXPECT_EQ(totals.at("external_logical_bytes"), Json(6000 + 6000 + 9100 + 50 + 6000 + 2 + 7));
  // The 6000-byte file is charged once here, although three rows lead to it.
  EXPECT_EQ(totals.at("external_physical_bytes"), Json(single + big + part + mlx));
  EXPECT_EQ(totals.at("protected_logical_bytes"), Json(16));
  EXPECT_EQ(totals.at("protected_physical_bytes"), Json(archive_size));
  EXPECT_EQ(totals.at("protected_savings_bytes"), Json(0));
  // The later of two committed retirements of one source counts; the prepared one, the one whose
  // original is back, the broken file, the link and the FIFO do not.
  EXPECT_EQ(totals.at("physical_bytes_released"), Json(8192));
  // Held at zero when the archive takes more room than was freed. An archive of 4096 allocated
  // bytes leaves 8192 - 4096 = 4096 saved, while one of 12288 leaves 0 and not a negative number.
  EXPECT_EQ(totals.at("space_saved_bytes"), Json(std::max<std::int64_t>(8192 - archive, 0)));
  EXPECT_EQ(totals.at("current_model_bytes"), Json(single + big + part + mlx + archive_size));
  EXPECT_EQ(totals.at("estimated_retirable_bytes"), Json(0));  // LM Studio not running
  EXPECT_EQ(totals.at("families"), Json(0));                   // no file here is a real GGUF
  EXPECT_EQ(totals.at("loaded_models"), Json(0));

  // Compared as text, so the order of the members is checked too. "installed" with a reason means
  // the model files were found but no command line can drive them.
  EXPECT_EQ(
      base::write_json(document.at("runtimes").at(0)),
      R"({"kind":"lmstudio","name":"LM Studio","state":"installed","reason":"LM Studio's command line lms was not found","version":null,"models":6,"physical_bytes":)" +
          std::to_string(single + big + part + mlx) +
          R"(,"loaded":0,"on_demand":"managed-materialization"})");
  // An absent runtime still gets its row, with zero counts, so the row positions stay the same.
  EXPECT_EQ(
      base::write_json(document.at("runtimes").at(1)),
      R"({"kind":"ollama","name":"Ollama","state":"unavailable","reason":null,"version":null,"models":0,"physical_bytes":0,"loaded":0,"on_demand":"unavailable"})");
  EXPECT_EQ(document.at("runtimes").at(2).at("state"), Json("unavailable"));

  // The family row combines the archive's own data with the journals: 16 original bytes come from
  // the envelope, 8192 released from the later committed journal. The retired label appears once
  // although two journals name it.
  EXPECT_EQ(
      base::write_json(document.at("protected_families")),
      R"([{"name":"lmstudio-retired","format":"gguf","members":1,"member_labels":["retired"],"original_bytes":16,"archive_bytes":)" +
          std::to_string(archive_size) +
          R"(,"physical_bytes_released":8192,"net_space_saved_bytes":)" +
          std::to_string(std::max<std::int64_t>(8192 - archive, 0)) +
          R"(,"retired_member_labels":["retired"],"residency":"device"}])");

  // No row is eligible on this machine, so the action is described but cannot start, and the
  // blocker says why.
  const Json& action = document.at("action");
  EXPECT_EQ(action.at("kind"), Json("protect"));
  EXPECT_EQ(action.at("can_start"), Json(false));
  EXPECT_EQ(
      base::write_json(action.at("blockers")),
      R"([{"code":"no_eligible_model_families","runtime":null,"message":"No complete supported model family is ready to archive."}])");
  EXPECT_EQ(action.at("notices"), Json::array());  // no LM Studio model could be offered

  const Json& scan = document.at("full_scan");
  EXPECT_EQ(scan.at("status"), Json("completed"));
  // The stored scan names "/" as its root, but the document leaves the list empty.
  EXPECT_EQ(scan.at("roots"), Json::array());
  EXPECT_EQ(scan.at("running"), Json(false));
  // The first five figures are the stored totals, unchanged. The additional ones cover candidates
  // with no allocation in a runtime, "new" and "unsafe": two candidates with 700 + 30 = 730 bytes,
  // one of them organizable with 700. The 5 bytes of "part" are left out, since it overlaps in
  // part.
  EXPECT_EQ(
      base::write_json(scan.at("totals")),
      R"({"candidates":3,"organizable":2,"recognized_unsafe":1,"physical_bytes":1,"organizable_bytes":1,"additional_candidates":2,"additional_organizable":1,"additional_physical_bytes":730,"additional_organizable_bytes":700})");
  const Json& known = scan.at("candidates").at(0);
  // "/Volumes/Disk/" is shortened to the volume's name for display.
  EXPECT_EQ(known.at("location_label"), Json("Disk"));
  EXPECT_EQ(known.at("already_in_connected_runtime"), Json(true));
  EXPECT_EQ(scan.at("candidates").at(1).at("partially_in_connected_runtime"), Json(true));
  // The stored candidate has a path, and the published one must not.
  EXPECT_FALSE(known.as_object().contains("path"));

  // The machine's LM Studio files are placeholders, not GGUF: the inventory turns each model
  // away with the reader's reason (the incomplete set with its own), in grouping order; the MLX
  // folder's own reason comes after them.
  JsonObject rejected = document.at("rejected").as_object();
  // A copy, so it stays usable after the entry in `rejected` is emptied below. Its positions are
  // the same as those of the models above.
  const JsonArray lmstudio_rejected = rejected.find("lmstudio")->as_array();
  ASSERT_EQ(lmstudio_rejected.size(), 6u);
  EXPECT_EQ(lmstudio_rejected[2].at("paths").size(), 2u);  // the two shards of pub/repo/big
  EXPECT_EQ(lmstudio_rejected[2].at("label").as_string(),
            lmstudio::gguf_member_label("pub/repo/big"));
  // Index 3 is left out because the incomplete set is turned away before its content matters, and
  // index 5 because it is the MLX folder.
  for (const std::size_t i : {0, 1, 2, 4}) {
    EXPECT_THAT(lmstudio_rejected[i].at("reason").as_string(),
                ::testing::StartsWith("GGUF magic is invalid: "));
  }
  EXPECT_EQ(lmstudio_rejected[3].at("reason"), Json("missing GGUF shard"));
  // The MLX folder must not be given the general GGUF message, since its weights fail for a reason
  // of their own.
  EXPECT_NE(lmstudio_rejected[5].at("reason"), Json("invalid or unsupported GGUF bundle"));
  // Entries that have been checked are emptied one by one, so the closing comparison can cover the
  // whole remaining object in one string.
  rejected.insert_or_assign("lmstudio", Json::array());
  // The damaged family archive carries the family reader's own reason.
  const Json& protected_rejected = *rejected.find("protected");
  ASSERT_EQ(protected_rejected.size(), 1u);
  EXPECT_EQ(protected_rejected.at(0).at("name"), Json("broken"));
  EXPECT_FALSE(protected_rejected.at(0).at("reason").as_string().empty());
  rejected.insert_or_assign("protected", Json::array());
  EXPECT_EQ(
      base::write_json(Json(rejected)),
      R"({"lmstudio":[],"ollama":[{"reason":"ollama_unavailable"}],"comfyui":[],"protected":[]})");
}

TEST_F(Discovery, ConnectedLmStudioAndAnUnusableScan) {
  const Machine machine(dir.path());
  point_at(machine);
  detail::Sources sources = sources_with(Json(), true);
  // A scan that cannot be read is reported in its own section as "unavailable", with zero
  // additional candidates. The exception does not end the discovery.
  sources.full_scan_document = []() -> Json {
    throw errors::VelloxError("full scan inventory is unreadable");
  };
  const Json document = detail::discover(machine.state, machine.state / "catalog", sources);
  EXPECT_EQ(document.at("runtimes").at(0).at("state"), Json("connected"));
  EXPECT_EQ(document.at("runtimes").at(0).at("version"), Json("0.3.9"));
  // Index 2 is pub/repo/big, the key AnsweringCli reports as loaded. A model can be loaded and
  // still be turned away as a source.
  EXPECT_EQ(document.at("models").at(2).at("loaded"), Json(true));
  EXPECT_EQ(document.at("totals").at("loaded_models"), Json(1));
  // Its only files are placeholders the reader refuses: nothing to compact, so no notice.
  EXPECT_EQ(document.at("action").at("notices"), Json::array());
  EXPECT_EQ(document.at("full_scan").at("status"), Json("unavailable"));
  EXPECT_EQ(document.at("full_scan").at("totals").at("additional_candidates"), Json(0));
}

TEST_F(Discovery, TheServiceSourcesReadTheScanTheScanJobStored) {
  const Machine machine(dir.path());
  point_at(machine);
  // Names a file that does not exist, so an LM Studio command line installed on the test computer
  // is not used.
  env.set("VELLOX_LMS_BINARY", (dir / "no-lms").string());
  // Nothing answers on these ports and no Ollama or ComfyUI is installed under this home.
  env.set("VELLOX_OLLAMA_URL", "http://127.0.0.1:9");
  env.set("VELLOX_COMFYUI_URL", "http://127.0.0.1:9");
  for (const char* name : {"OLLAMA_MODELS", "VELLOX_OLLAMA_SOURCE_ROOTS", "VELLOX_COMFYUI_ROOTS",
                           "VELLOX_COMFYUI_EXTRA_MODEL_PATHS"}) {
    // These could otherwise add Ollama or ComfyUI folders from the developer's own setup.
    env.set(name, std::nullopt);
  }
  env.set("VELLOX_OLLAMA_BINARY", (dir / "no-ollama").string());
  // The default sources, with none replaced. The same object serves each run below, so a later
  // change on disk shows up only if the sources read again at every discovery.
  const detail::Sources sources =
      detail::default_sources(machine.state, detail::library_catalog(machine.state, {}));
  const auto scan_status = [&] {
    return detail::discover(machine.state, machine.state / "catalog", sources)
        .at("full_scan")
        .at("status");
  };
  EXPECT_EQ(scan_status(), Json("never"));
  // Published after the sources were built and used once. The status moving from "never" to
  // "completed" shows that the stored scan is not read just once.
  full_scan::FullScanStore(machine.state).publish(scan_document(machine));
  const Json document = detail::discover(machine.state, machine.state / "catalog", sources);
  EXPECT_EQ(document.at("full_scan").at("status"), Json("completed"));
  // All four stored candidates are listed, including the one already known to LM Studio and the
  // one that is not organizable.
  EXPECT_EQ(document.at("full_scan").at("candidates").size(), 4u);
  EXPECT_EQ(document.at("runtimes").at(0).at("state"), Json("installed"));
  EXPECT_EQ(document.at("runtimes").at(1).at("state"), Json("unavailable"));
  EXPECT_EQ(document.at("runtimes").at(2).at("state"), Json("unavailable"));

  // A ComfyUI folder under the home folder: its checkpoint is listed, ComfyUI is installed but
  // not running.
  for (const fs::path& folder :
       {dir / "ComfyUI", dir / "ComfyUI" / "models", dir / "ComfyUI" / "models" / "checkpoints"}) {
    // The folders are listed from the outside in, so each one's parent exists when it is made.
    base::testing::make_dir(folder);
  }
  // A well-formed SafeTensors file, unlike the placeholder weights in the MLX folder, so that
  // ComfyUI's inventory accepts it as a model.
  write_file(dir / "ComfyUI" / "models" / "checkpoints" / "sd.safetensors",
             vellox::testing::repeating_f32_safetensors(64, 1, "w"));
  const Json with_comfyui = detail::discover(machine.state, machine.state / "catalog", sources);
  const Json& comfyui = with_comfyui.at("runtimes").at(2);
  EXPECT_EQ(comfyui.at("kind"), Json("comfyui"));
  EXPECT_EQ(comfyui.at("state"), Json("installed"));
  EXPECT_EQ(comfyui.at("models"), Json(1));
  std::vector<std::string> listed;
  for (const Json& model : with_comfyui.at("models").as_array()) {
    // The list mixes all runtimes, so the LM Studio rows are passed over. The label is the file
    // name without its extension.
    if (model.at("runtime") == Json("comfyui")) listed.push_back(model.at("label").as_string());
  }
  EXPECT_EQ(listed, std::vector<std::string>{"sd"});
}

TEST_F(Discovery, LmStudioGgufQuantizationsFormOneFamily) {
  const Machine machine(dir.path());
  point_at(machine);
  // Two quantizations of one model: the same tensor names and shapes, other types.
  const auto model = [&](const std::string& name, std::uint32_t type, std::uint64_t bytes) {
    const fs::path path = machine.models / "fam" / "tiny" / name;
    fs::create_directories(path.parent_path());
    // A real GGUF with one tensor of 64 elements. The metadata, tensor name and shape are the same
    // for each call, and the type and byte count alone differ, which makes the files quantizations
    // of one model.
    write_file(path, vellox::testing::gguf_bytes({{"general.architecture", std::string("llama")}},
                                                 {{"blk.0.weight", type, {64}, bytes}},
                                                 {base::Bytes(bytes, 7)}));
  };
  // The byte counts must fit the type. Both types pack 32 elements a block, so 64 elements take
  // two blocks: 2 x 34 = 68 bytes for Q8_0 and 2 x 22 = 44 for Q5_0 below.
  model("tiny-Q8_0.gguf", 8, 68);
  model("tiny-Q5_0.gguf", 6, 44);
  const Json document = detail::discover(machine.state, machine.state / "catalog",
                                         sources_with(scan_document(machine), false));
  // Points into `document`, which is const and lives to the end of the test. Searching by content
  // keeps the test independent of the family's position.
  const Json* found = nullptr;
  for (const Json& family : document.at("families").as_array()) {
    if (family.at("members").size() == 2 &&
        family.at("members").at(0).at("runtime") == Json("lmstudio")) {
      found = &family;
    }
  }
  ASSERT_NE(found, nullptr) << base::write_json(document.at("families"));
  std::vector<std::string> labels;
  for (const Json& member : found->at("members").as_array()) {
    labels.push_back(member.at("label").as_string());
  }
  // Sorted because the member order inside a family is not what this test checks.
  std::sort(labels.begin(), labels.end());
  // A label is the runtime name with its slashes turned into dashes, plus a hash of the original
  // name. The hash keeps names apart that look alike after the change: "a/b-c" and "a-b/c" both
  // become "a-b-c".
  EXPECT_EQ(labels,
            (std::vector<std::string>{"fam-tiny-tiny-Q5_0-" + sha256_of("fam/tiny/tiny-Q5_0"),
                                      "fam-tiny-tiny-Q8_0-" + sha256_of("fam/tiny/tiny-Q8_0")}));
  // The estimate has to come out below the two originals together, otherwise archiving the family
  // would save nothing.
  EXPECT_LT(found->at("estimated_archive_bytes").to_int64().value(),
            found->at("original_bytes").to_int64().value());
  // Without LM Studio's command line nothing can start, and the cause is the blocker.
  const Json& action = document.at("action");
  EXPECT_EQ(action.at("can_start"), Json(false));
  ASSERT_EQ(action.at("blockers").size(), 1u) << base::write_json(action);
  EXPECT_EQ(action.at("blockers").at(0).at("code"),
            Json("lmstudio_runtime_required_for_compaction"));
  // The blocker is the very notice that names the cause, not the general message about having no
  // eligible family.
  EXPECT_EQ(action.at("blockers").at(0), action.at("notices").at(0));
}

TEST_F(Discovery, DocumentDoesNotDependOnTheOrderFoldersAreListedIn) {
  const Machine machine(dir.path());
  point_at(machine);
  const auto run = [&] {
    Json document = detail::discover(machine.state, machine.state / "catalog",
                                     sources_with(scan_document(machine), false));
    // Must go before the text is made, or two runs could differ for reasons unrelated to listing
    // order.
    document.as_object().erase("disk");  // free space moves between two runs
    return base::write_json(document);
  };
  const std::string plain = run();
  for (unsigned seed : {1u, 2u, 3u}) {
    // Fixed seeds, so a failing order can be repeated. The seed is printed with the failure.
    std::mt19937 random(seed);
    // Shuffles the names of each folder listing. The hook holds a reference to `random`, so it
    // must be removed before this pass of the loop ends.
    base::set_listing_order(
        [&](std::vector<std::string>& names) { std::shuffle(names.begin(), names.end(), random); });
    const std::string shuffled = run();
    // Removed before the comparison, so that neither later passes nor other tests run with
    // shuffled listings.
    base::clear_fs_faults();
    EXPECT_EQ(shuffled, plain) << seed;
  }
}

TEST_F(Discovery, UnsafeInputsEndTheDiscovery) {
  const Machine machine(dir.path());
  point_at(machine);
  // An empty object is not a valid policy. Discovery stops with an error and does not carry on as
  // if there were no policy.
  write_file(machine.state / "local-model-policy.json", "{}");
  EXPECT_THROW(discover_local_models(machine.state), errors::VelloxError);
  // Removed so that the runs below are not stopped by the same cause.
  fs::remove(machine.state / "local-model-policy.json");
  const Json document = discover_local_models(machine.state, {.catalog_path = fs::path()});
  EXPECT_EQ(document.at("full_scan").at("status"), Json("never"));  // the store holds no scan
  // A models root that is a regular file ends the discovery with an error. A folder that merely
  // cannot be read is reported as "unavailable" instead, as the first test of this fixture shows.
  env.set("VELLOX_LMSTUDIO_MODELS", (machine.models / "pub" / "repo" / "single-Q4.gguf").string());
  EXPECT_THROW(discover_local_models(machine.state), errors::VelloxError);
}

// An Ollama server that answers, with three eligible tags and one that is not.
Json ollama_inventory(const Machine& machine, const std::string& state) {
  // `_source_path` leads to a real file, whose allocation discovery can measure. The declared
  // sizes are fixed numbers and do not feed the physical totals checked below.
  const auto model = [&](const std::string& name, bool eligible, const fs::path& blob) {
    return Json(JsonObject{{"name", Json(name)},
                           {"label", Json(name)},
                           {"size", Json(10)},
                           {"details", JsonObject{{"family", Json("llama")}}},
                           {"state", Json("installed")},
                           {"eligible", Json(eligible)},
                           {"source", JsonObject{{"accessible", Json(true)},
                                                 {"kind", Json("gguf")},
                                                 {"bytes", Json(3000)},
                                                 {"sha256", Json(std::string(64, 'e'))}}},
                           {"_source_path", Json(blob.string())}});
  };
  // Kept beside the state folder and outside the LM Studio root, so these files count for Ollama
  // alone.
  const fs::path blobs = machine.state.parent_path() / "blobs";
  fs::create_directories(blobs);
  // Four separate files of equal length, so the expected totals are simple multiples of one blob's
  // allocation.
  for (const char* name : {"b1", "b2", "b3", "b4"})
    write_file(blobs / name, std::string(3000, 'o'));
  // A family as the Ollama inventory proposes it. The base identity and the estimate may be null,
  // as for the family whose only tag is not eligible.
  const auto family = [](const std::string& id, Json base, std::vector<std::string> labels,
                         Json estimate) {
    JsonArray members;
    for (const std::string& label : labels) {
      members.push_back(JsonObject{{"label", Json(label)}, {"bytes", Json(3000)}});
    }
    return Json(JsonObject{{"id", Json(id)},
                           {"base_identity", std::move(base)},
                           {"recommended_parent", Json()},
                           {"members", Json(std::move(members))},
                           {"estimated_family_bytes", std::move(estimate)}});
  };
  // The totals agree with the list: four models, three of them eligible, 4 x 3000 = 12000 bytes.
  // `state` is the endpoint's state and the one thing that differs between the two inventories the
  // test builds.
  return JsonObject{
      {"endpoint", JsonObject{{"base_url", Json("http://127.0.0.1:11434")},
                              {"state", Json(state)},
                              {"version", Json("0.5.1")},
                              {"loopback", Json(true)}}},
      {"capabilities", JsonObject{{"inventory", Json(true)}, {"gateway", Json(true)}}},
      {"models", JsonArray{model("a", true, blobs / "b1"), model("b", true, blobs / "b2"),
                           model("retired", true, blobs / "b3"), model("x", false, blobs / "b4")}},
      {"running", Json::array()},
      {"family_candidates",
       JsonObject{
           {"families", JsonArray{family("f-ab", Json(), {"a", "b"}, Json(4000)),
                                  family("f-r", Json("lmstudio-retired"), {"retired"}, Json(2500)),
                                  family("f-x", Json(), {"x"}, Json())}}}},
      {"errors", Json::array()},
      {"totals", JsonObject{{"models", Json(4)},
                            {"running", Json(0)},
                            {"eligible", Json(3)},
                            {"source_bytes", Json(12000)}}}};
}

TEST_F(Discovery, OllamaFamiliesPlansAndReadiness) {
  const Machine machine(dir.path());
  point_at(machine);
  detail::Sources sources = sources_with(scan_document(machine), false);
  const Json connected = ollama_inventory(machine, "connected");
  // Captured by reference, so `connected` has to outlive the discovery that calls this.
  sources.ollama_inventory = [&] { return connected; };
  const Json document = detail::discover(machine.state, machine.state / "catalog", sources);
  const JsonArray& families = document.at("families").as_array();
  ASSERT_EQ(families.size(), 3u);
  // f-ab: both tags planned and Ollama connected.
  EXPECT_EQ(families[0].at("protectable"), Json(true));
  EXPECT_FALSE(families[0].as_object().contains("missing_gate"));
  // f-r: its member labels match the managed archive "lmstudio-retired".
  EXPECT_EQ(families[1].at("state"), Json("protected-source-retained"));
  // The link is the retired label that the archive holds. The tag's original is still on disk,
  // hence "source-retained".
  EXPECT_EQ(families[1].at("protected_family_name"), Json("lmstudio-retired"));
  EXPECT_EQ(families[1].at("retired_member_labels"), (JsonArray{Json("retired")}));
  // The archive already exists, so the 2500 bytes estimated for this family are not offered as a
  // new saving.
  EXPECT_EQ(families[1].at("estimated_saving_bytes"), Json(0));
  // f-x: its only tag is not eligible, so no plan holds it.
  EXPECT_EQ(families[2].at("protectable"), Json(false));
  EXPECT_EQ(families[2].at("missing_gate"), Json("Found \u00b7 original retained"));

  const Json& totals = document.at("totals");
  const std::int64_t blob = detail::allocated_bytes(machine.state.parent_path() / "blobs" / "b1");
  // The blobs of a, b and retired. The blob of x is left out because its tag is not eligible.
  EXPECT_EQ(totals.at("estimated_retirable_bytes"), Json(3 * blob));
  EXPECT_EQ(totals.at("exact_remaining_reclaimable_bytes"),
            Json(blob));  // the managed family's tag
  // Just f-ab needs a new archive: f-r has one and f-x has no plan.
  EXPECT_EQ(totals.at("estimated_new_archive_bytes"), Json(4000));
  const Json& action = document.at("action");
  EXPECT_EQ(action.at("can_start"), Json(true));
  // f-ab, which can be archived, and f-r, whose retained original can be released. f-x is not
  // protectable and does not count.
  EXPECT_EQ(action.at("automatic_families"), Json(2));
  // LM Studio's missing command line does not block anything here, since Ollama has work that can
  // start.
  EXPECT_EQ(action.at("blockers"), Json::array());
  // The row counts all four blobs, the ineligible one included, because it states what Ollama
  // occupies and not what could be freed.
  EXPECT_EQ(
      base::write_json(document.at("runtimes").at(1)),
      R"({"kind":"ollama","name":"Ollama","state":"connected","reason":null,"version":"0.5.1","models":4,"physical_bytes":)" +
          std::to_string(4 * blob) + R"(,"loaded":0,"on_demand":"gateway"})");

  // The same models with the endpoint "installed" and not "connected", so each difference below
  // comes from the server being stopped.
  const Json stopped = ollama_inventory(machine, "installed");
  sources.ollama_inventory = [&] { return stopped; };
  const Json offline = detail::discover(machine.state, machine.state / "catalog", sources);
  EXPECT_EQ(offline.at("families").at(0).at("missing_gate"), Json("Start Ollama to organize"));
  // Both families that counted before drop out, since organizing them needs the running server.
  EXPECT_EQ(offline.at("action").at("automatic_families"), Json(0));
  std::vector<std::string> codes;
  for (const Json& notice : offline.at("action").at("notices").as_array()) {
    codes.push_back(notice.at("code").as_string());
  }
  // Exactly one notice. LM Studio has no usable model on this machine, so its missing command line
  // is not mentioned.
  EXPECT_THAT(codes, ::testing::ElementsAre("ollama_runtime_stopped"));
  // Ollama holds the only eligible models: its stop is the cause, and the blocker says so.
  EXPECT_EQ(base::write_json(offline.at("action").at("blockers")),
            base::write_json(JsonArray{offline.at("action").at("notices").at(0)}));
}

TEST(RetirementSavings, TotalSavingIsTakenOnTheTotals) {
  TempDir dir;
  // Resolved first, so the paths written into the journals agree with those the roots lead to.
  const fs::path state = fs::canonical(dir.path());
  const lmstudio_service::LMStudioRoots roots{.families = state / "f",
                                              .cache = state / "c",
                                              .receipts = state / "r",
                                              .models = state / "m"};
  for (const fs::path& folder : {roots.families, roots.receipts, roots.models})
    fs::create_directories(folder);
  // The content does not matter here: the families are passed in as JSON, and the archives on disk
  // are needed for their allocated size.
  write_file(roots.families / "a.gguffamily.vellox", std::string(10, 'a'));
  write_file(roots.families / "b.mlxfamily.vellox", std::string(10, 'b'));
  const std::int64_t cost = detail::allocated_bytes(roots.families / "a.gguffamily.vellox");
  const auto journal = [&](const std::string& name, const std::string& archive,
                           const std::string& source, Json freed, Json bytes,
                           const std::string& extra = "") {
    // Carries both a file hash and a tree hash, so the same helper serves GGUF journals, matched
    // by sha256, and MLX journals, matched by tree_sha256.
    write_file(roots.receipts / name,
               R"({"state":"committed","archive":")" + (roots.families / archive).string() +
                   R"(","source":")" + (roots.models / source).string() + R"(","staging":")" +
                   (roots.models / (source + ".s")).string() +
                   R"(","label":"L","sha256":"s","tree_sha256":"t","bytes":)" +
                   base::write_json(bytes) + R"(,"freed_allocated_bytes":)" +
                   base::write_json(freed) + extra + "}");
  };
  // Frees the archive's own cost plus 600, so the family's net saving is 600 on any block size.
  journal("retirement-1.json", "a.gguffamily.vellox", "one.gguf", Json(cost + 600), Json(5));
  // The journal says 6 bytes while the family lists two.gguf with 5, so its 50 freed bytes are not
  // counted.
  journal("retirement-2.json", "a.gguffamily.vellox", "two.gguf", Json(50),
          Json(6));  // size differs
  // Matches its family entry in hash and size, but an unknown freed amount adds nothing to the
  // released bytes.
  journal("retirement-3.json", "a.gguffamily.vellox", "three.gguf", Json(), Json(5));  // null freed
  journal("mlx-retirement-1.json", "b.mlxfamily.vellox", "folder", Json(100), Json(1));
  // All three GGUF files are listed as members, so journals 2 and 3 are not left out for want of a
  // matching file.
  const JsonArray families{
      JsonObject{
          {"name", Json("a")},
          {"format", Json("gguf")},
          {"codec", Json("generic-v1")},
          {"members", JsonArray{JsonObject{
                          {"label", Json("L")},
                          {"file_details", JsonArray{JsonObject{{"filename", Json("one.gguf")},
                                                                {"sha256", Json("s")},
                                                                {"size", Json(5)}},
                                                     JsonObject{{"filename", Json("two.gguf")},
                                                                {"sha256", Json("s")},
                                                                {"size", Json(5)}},
                                                     JsonObject{{"filename", Json("three.gguf")},
                                                                {"sha256", Json("s")},
                                                                {"size", Json(5)}}}}}}}},
      JsonObject{
          {"name", Json("b")},
          {"format", Json("mlx")},
          {"codec", Json("generic-v1")},
          {"members", JsonArray{JsonObject{{"label", Json("L")}, {"tree_sha256", Json("t")}}}}}};
  const Json summary = detail::retirement_savings(families, roots);
  const std::int64_t cost_b = detail::allocated_bytes(roots.families / "b.mlxfamily.vellox");
  // Journal 1 and the MLX journal: cost + 600 + 100.
  EXPECT_EQ(summary.at("physical_bytes_released"), Json(cost + 600 + 100));
  // Each archive is charged once, even though several journals name the first one.
  EXPECT_EQ(summary.at("archive_bytes_charged"), Json(cost + cost_b));
  // Released minus charged over both families: (cost + 600 + 100) - (cost + cost_b) = 700 -
  // cost_b. If cost_b is 4096 the total is 0, while adding up the family savings would give 600 +
  // 0. The loss on one family has to count against the gain on the other, so zero is applied as
  // the floor after the sum.
  EXPECT_EQ(summary.at("space_saved_bytes"), Json(std::max<std::int64_t>(600 + 100 - cost_b, 0)));
  EXPECT_EQ(summary.at("families").at("a").at("net_space_saved_bytes"), Json(600));
  // The family's own figure has its own floor at zero, so a small retirement does not show as a
  // loss in its row.
  EXPECT_EQ(summary.at("families").at("b").at("net_space_saved_bytes"),
            Json(std::max<std::int64_t>(100 - cost_b, 0)));
  // Without a receipts folder the result is all zeros and no families, not an error, and the
  // archives still on disk are not charged.
  fs::remove_all(roots.receipts);
  EXPECT_EQ(
      base::write_json(detail::retirement_savings(families, roots)),
      R"({"space_saved_bytes":0,"physical_bytes_released":0,"archive_bytes_charged":0,"families":{}})");
}

}  // namespace
}  // namespace vellox::console::local_models
