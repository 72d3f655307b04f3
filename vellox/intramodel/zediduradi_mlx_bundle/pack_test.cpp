/*
 * Runs the directory envelope's pack, verify and restore calls on small model folders built in a
 * temporary directory, with a fake planner standing in for archive planning. The fixture lays out
 * one complete sharded model, and each test packs it or a folder of its own, then checks the
 * returned summary, the container's manifest, the rebuilt tree or the error text. Refusals and
 * failures are checked from both sides: the message must match, and the output's parent folder
 * must hold nothing that the failed call wrote. Further tests cover the progress adapter and the
 * choice of weight files by name without packing anything.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/internal.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::zediduradi_mlx_bundle {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::ScopedEnvironment;
using base::testing::snapshot_tree;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::testing::FakeArchivePlanner;

// Two tensors over the same bytes: the payload writer refuses it as malformed.
std::string overlapping_shard() {
  // The data is exactly as long as the largest end offset, 200000, so the overlap of "a" and "b"
  // is the only thing wrong with the shard.
  const std::string data(200000, '\x01');
  const std::string header = R"({"a":{"dtype":"U8","shape":[200000],"data_offsets":[0,200000]},)"
                             R"("b":{"dtype":"U8","shape":[100000],"data_offsets":[0,100000]}})";
  std::string out;
  // A SafeTensors file opens with the header's length as eight bytes, lowest byte first. This
  // header has 125 characters, so the prefix is 0x7d followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  return out + header + data;
}

// Tells whether a pack's private workspace is left in the folder. Only the ending is compared, so
// the result does not depend on how the rest of the workspace's name is made.
bool has_workspace(const fs::path& folder) {
  for (const std::string& name : names_in(folder)) {
    if (name.ends_with(".packing")) return true;
  }
  return false;
}

// Runs the call and turns its outcome into one string, so that a table of cases can compare error
// type and message together. An exception outside the listed types passes through and fails the
// test.
template <typename Call>
std::string failure_of(Call&& call) {
  try {
    // Handlers are tried from top to bottom, so the specific types must stay ahead of VelloxError:
    // placed first, it would take those that derive from it and their prefix would be lost.
    call();
  } catch (const ZediduradiNotBeneficial& error) {
    return std::string("not beneficial: ") + error.what();
  } catch (const errors::FormatError& error) {
    return std::string("format: ") + error.what();
  } catch (const errors::UnsafePathError& error) {
    return std::string("unsafe path: ") + error.what();
  } catch (const errors::VelloxError& error) {
    return error.what();
  }
  // Reached only when nothing was thrown. It differs from every expected failure text, so a call
  // that wrongly succeeds shows up as a plain mismatch.
  return "<none>";
}

// Gives each test a fresh folder with a complete model in "model" beside room for outputs. Tests
// that need an incomplete or odd model build it next to this one and leave the shared source
// alone.
class DirectoryPacking : public ::testing::Test {
 protected:
  void SetUp() override {
    source = dir / "model";
    make_dir(source);
    // No file path implies an empty folder, so the round trip matches only if folders are recorded
    // in their own right. Its mode differs from that of its neighbours for the same reason.
    make_dir(source / "empty", 0750);
    make_dir(source / "nested");
    // A complete sharded model: every shard, in any case and folder, named by the weight index.
    write_file(source / "config.json", R"({"model_type":"llama"})");
    // 60000 floats take 240000 bytes, enough for the shard to be worth encoding. The mixed-case
    // ending and the 0640 mode both have to survive the round trip.
    write_file(source / "model-00001-of-00002.SafeTensors",
               vellox::testing::repeating_f32_safetensors(60000, 1, "a"), 0640);
    write_file(source / "nested/model.safetensors",
               vellox::testing::repeating_f32_safetensors(60000, 2, "b"));
    // A properly indexed shard with only 400 bytes of tensor data: it cannot save the threshold,
    // so it is stored verbatim although its name marks it as a weight file.
    write_file(source / "nested/tiny.safetensors",
               vellox::testing::repeating_f32_safetensors(100, 3, "c"));
    // The same kind of content as a shard under a name that does not end in ".safetensors". It
    // must be neither encoded nor demanded by the completeness check, hence it is missing from the
    // index below.
    write_file(source / "nested/weights.safetensors.bak",
               vellox::testing::repeating_f32_safetensors(60000, 4));
    // Has to come after the shards are written, because index_shards reads them back from disk.
    index_shards({{"a", "model-00001-of-00002.SafeTensors"},
                  {"b", "nested/model.safetensors"},
                  {"c", "nested/tiny.safetensors"}});
  }

  // Writes the weight index for pairs of tensor name and file, with a total taken from the files
  // themselves.
  void index_shards(const std::vector<std::pair<std::string, std::string>>& weight_map) {
    std::uint64_t total = 0;
    for (const auto& [tensor, file] : weight_map) {
      // Only the first tensor of each file is counted, so the total is right only while every
      // listed file holds a single tensor and is listed once.
      total += safetensors::parse_safetensors(source / file).tensors.front().length;
    }
    vellox::testing::write_weight_index(source, weight_map, total);
  }

  // Starts each test without a pack helper, whatever the surrounding environment holds. The test
  // of a failing child sets one in an inner scope.
  ScopedEnvironment env{{{"VELLOX_ZEDIDURADI_PACK_HELPER", std::nullopt}}};
  TempDir dir;
  fs::path source;
  // Keeps the requests it receives, which lets tests tell a refusal before archive creation (no
  // requests) from one after it.
  FakeArchivePlanner planner;
};

// Runs the whole cycle once for each contract over the same source: pack, read the manifest,
// verify, restore and compare.
TEST_F(DirectoryPacking, PacksShardsByNameAndRestoresTheExactTree) {
  for (const detail::EnvelopeContract* contract :
       {&detail::MLX_CONTRACT, &detail::SAFETENSORS_CONTRACT}) {
    SCOPED_TRACE(contract->title);
    // Each contract gets its own folder, since an output that already exists is refused. Neither
    // this folder nor "new" exists yet, so the pack has to create both.
    const fs::path out = dir / std::string(contract->model_format);
    const fs::path output = out / "new" / "m.vellox";
    const Json manifest = mlx_runtime::directory_manifest(source);
    // The folder's logical bytes serve as the expected value twice: for the summary's raw size and
    // for the total of every progress report.
    const std::uint64_t total = manifest.at("logical_bytes").to_uint64().value();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    const Json result =
        pack_zediduradi_directory(source, output, "Qwen2.5-0.5B-4bit", planner, *contract,
                                  {.progress = [&](std::uint64_t done, std::uint64_t all) {
                                    progress.emplace_back(done, all);
                                  }});
    EXPECT_EQ(result.at("codec"), Json(std::string(contract->method)));
    EXPECT_EQ(result.at("model_format"), Json(std::string(contract->model_format)));
    EXPECT_EQ(result.at("verified"), Json(true));
    EXPECT_EQ(result.at("archive_bytes"), Json(fs::file_size(output)));
    EXPECT_EQ(result.at("raw_family_bytes"), Json(total));
    EXPECT_GT(result.at("saving_vs_raw_fraction").number_as_double(), 0.0);

    // Shards by their name's ending in any case; payloads named by position in the whole list.
    const Json container = format::read_manifest(base::ZipReader(output));
    const Json& files = container.at(std::string(contract->extension)).at("source").at("files");
    std::vector<std::string> encoded;
    std::uint64_t position = 0;
    std::vector<std::uint64_t> boundaries;
    std::uint64_t offset = 0;
    for (const Json& file : files.as_array()) {
      const Json& storage = file.at("storage");
      if (storage.at("kind") == Json("zediduradi")) {
        encoded.push_back(file.at("path").as_string());
        // Pads the position to six digits, so position 2 becomes "000002". The subtraction needs a
        // position of at most six digits; a longer one would wrap around.
        std::string digits = std::to_string(position);
        digits.insert(0, 6 - digits.size(), '0');
        EXPECT_EQ(storage.at("entry"),
                  Json(std::string(PAYLOAD_ENTRY_PREFIX) + digits + ".vxintra"));
      } else {
        EXPECT_EQ(storage.at("entry"), Json("model/" + file.at("path").as_string()));
      }
      // Running end offset of each file in manifest order: sizes 10, 20 and 5 would give the
      // boundaries 10, 30 and 35.
      offset += file.at("size").to_uint64().value();
      boundaries.push_back(offset);
      ++position;
    }
    EXPECT_THAT(encoded, ::testing::UnorderedElementsAre("model-00001-of-00002.SafeTensors",
                                                         "nested/model.safetensors"));
    EXPECT_EQ(result.at("encoded_files"), Json(encoded.size()));

    // A report after every file, the packers' reports between them, all on the folder's scale.
    std::vector<std::uint64_t> seen;
    for (const auto& [done, all] : progress) {
      EXPECT_EQ(all, total);
      if (!seen.empty()) {
        // Equal neighbours are allowed, because a packer's last report and the report after its
        // file can name the same byte.
        EXPECT_GE(done, seen.back());
      }
      seen.push_back(done);
    }
    for (const std::uint64_t boundary : boundaries) {
      EXPECT_NE(std::find(seen.begin(), seen.end(), boundary), seen.end()) << boundary;
    }
    EXPECT_EQ(progress.back().first, total);

    EXPECT_EQ(verify_zediduradi_directory(output, *contract).at("valid"), Json(true));
    // The path is resolved so that the trusted root and the destination contain no links, even
    // where the system's temporary folder is reached through one. This works only after the pack
    // has created the folder.
    const fs::path store = fs::canonical(out) / "store";
    make_dir(store);
    // The destination "back" must be a new path strictly inside the trusted root, so only "store"
    // is made beforehand.
    restore_zediduradi_directory(output, "Qwen2.5-0.5B-4bit", store / "back", store, *contract);
    auto restored = snapshot_tree(store / "back");
    auto packed = snapshot_tree(source);
    // The root's own entry is taken out of both snapshots, so the comparison covers what lies
    // beneath the two roots.
    restored.erase(".");
    packed.erase(".");
    EXPECT_EQ(restored, packed);
    // The envelope stands alone in its folder, which shows that the workspace made beside it is
    // gone.
    EXPECT_THAT(names_in(out / "new"), ::testing::ElementsAre("m.vellox"));
  }
}

// Folders with the set-group-id or sticky bit (a shared model folder) restore with them, so the
// rebuilt tree is the packed one.
TEST_F(DirectoryPacking, FoldersKeepTheirSetGroupIdAndStickyBits) {
  ::chmod((source / "nested").c_str(), 02775);
  ::chmod((source / "empty").c_str(), 01770);
  ::chmod(source.c_str(), 03755);
  // The results of chmod are not looked at, and a system may drop the set-group-id bit without an
  // error. Stopping here keeps that from looking like a fault of the restore.
  ASSERT_EQ(base::testing::mode_of(source / "nested"), 02775u);
  const fs::path output = dir / "out" / "m.vellox";
  pack_zediduradi_mlx_bundle(source, output, "m", planner);
  EXPECT_EQ(verify_zediduradi_directory(output, detail::MLX_CONTRACT).at("valid"), Json(true));
  const fs::path store = fs::canonical(dir.path()) / "store";
  make_dir(store);
  restore_zediduradi_mlx_bundle(output, "m", store / "back", store);
  auto restored = snapshot_tree(store / "back");
  auto packed = snapshot_tree(source);
  restored.erase(".");
  packed.erase(".");
  EXPECT_EQ(restored, packed);
  // Checks the modes directly as well, so the test does not rest on which mode bits a tree
  // snapshot records.
  EXPECT_EQ(base::testing::mode_of(store / "back/nested"), 02775u);
  EXPECT_EQ(base::testing::mode_of(store / "back/empty"), 01770u);
}

// Uses a file that starts at byte 1000 of a 5000-byte folder, so each result is 1000 plus the
// clamped report.
TEST_F(DirectoryPacking, ReportsWithinEachFileNeverPastIt) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const auto adapter = detail::file_progress(
      [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); }, 1000,
      5000);
  // A negative report counts as 0 and gives 1000.
  adapter(-5, 800);
  // A report past the file's own total stops at 800 and gives 1800.
  adapter(900, 800);
  // A total of 0 is treated as 1, so 3 is cut to 1 and gives 1001.
  adapter(3, 0);
  EXPECT_THAT(calls,
              ::testing::ElementsAre(std::make_pair(1000u, 5000u), std::make_pair(1800u, 5000u),
                                     std::make_pair(1001u, 5000u)));
  // Without a progress callback the adapter itself is empty, so a caller can test it before
  // calling.
  EXPECT_FALSE(detail::file_progress({}, 0, 1));
}

// Each case packs into the same "out" folder, which must look the same after every refusal as it
// did before.
TEST_F(DirectoryPacking, RefusalsLeaveNeitherOutputNorWorkspace) {
  make_symlink(source, dir / "linked-model");
  make_dir(dir / "out");
  // An empty folder is enough to count as an existing output.
  make_dir(dir / "out/taken");
  // The link's target does not exist, and an existence test that follows links would report the
  // path as free. The expected message shows that links are looked for separately.
  make_symlink(dir / "nowhere", dir / "out/dangling");
  // Makes a named folder, lets the callback fill it and returns its path.
  const auto folder = [&](const std::string& name, auto&& fill) {
    const fs::path made = dir / name;
    make_dir(made);
    fill(made);
    return made;
  };
  // Complete as a model, so the completeness check passes and the collision with the reserved
  // folder is what stops the pack.
  const fs::path reserved = folder("reserved", [](const fs::path& f) {
    write_file(f / "config.json", "{}");
    write_file(f / "a.safetensors", vellox::testing::repeating_f32_safetensors(60000, 1));
    make_dir(f / ".vellox-intramodel");
    write_file(f / ".vellox-intramodel/x", "x");
  });
  const fs::path backslash = folder("backslash", [](const fs::path& f) {
    write_file(f / "config.json", "{}");
    write_file(f / "a.safetensors", vellox::testing::repeating_f32_safetensors(60000, 1));
    // The escape yields one backslash, which is an ordinary character in a POSIX file name but is
    // not accepted in an archive path.
    write_file(f / "b\\c.json", "x");
  });
  const fs::path small = folder("small", [](const fs::path& f) {
    write_file(f / "config.json", "{}");
    write_file(f / "tiny.safetensors", vellox::testing::repeating_f32_safetensors(
                                           16000, 1));  // 64 KiB: it can never save enough
  });
  // Folders that model discovery does not take as complete models.
  const fs::path no_config = folder("no-config", [](const fs::path& f) {
    write_file(f / "model.safetensors", vellox::testing::repeating_f32_safetensors(60000, 1));
  });
  const fs::path no_index = folder("no-index", [](const fs::path& f) {
    write_file(f / "config.json", "{}");
    write_file(f / "a.safetensors", vellox::testing::repeating_f32_safetensors(60000, 1, "a"));
    write_file(f / "b.safetensors", vellox::testing::repeating_f32_safetensors(60000, 2, "b"));
  });
  const fs::path unindexed = folder("unindexed", [](const fs::path& f) {
    write_file(f / "config.json", "{}");
    write_file(f / "a.safetensors", vellox::testing::repeating_f32_safetensors(60000, 1, "a"));
    write_file(f / "b.safetensors", vellox::testing::repeating_f32_safetensors(60000, 2, "b"));
    // The total of 240000 is right for "a" alone (60000 floats of 4 bytes), so the only fault left
    // is that "b.safetensors" is not named.
    vellox::testing::write_weight_index(f, {{"a", "a.safetensors"}}, 240000);
  });
  // The completeness check parses the shard as well, so this folder is refused there, before the
  // payload writer could see the overlap.
  const fs::path malformed = folder("malformed", [](const fs::path& f) {
    write_file(f / "config.json", "{}");
    write_file(f / "model.safetensors", overlapping_shard());
  });
  // A file named ".safetensors" has no ending: discovery takes it for no weight, as packing does.
  const fs::path dot_only = folder("dot-only", [](const fs::path& f) {
    write_file(f / "config.json", "{}");
    write_file(f / ".safetensors", vellox::testing::repeating_f32_safetensors(60000, 1));
  });
  // Builds a model that is complete apart from the mode of "run.sh", so the set-id bit alone
  // decides the outcome.
  const auto with_set_id = [&](const std::string& name, unsigned mode) {
    return folder(name, [mode](const fs::path& f) {
      write_file(f / "config.json", "{}");
      write_file(f / "model.safetensors", vellox::testing::repeating_f32_safetensors(60000, 1));
      write_file(f / "run.sh", "#!/bin/sh\n", 0755);
      ::chmod((f / "run.sh").c_str(), mode);
    });
  };
  const fs::path set_uid = with_set_id("set-uid", 04755);
  const fs::path set_gid = with_set_id("set-gid", 02755);
  // One refused pack: its source, the output's name inside "out", the label, and the exact text
  // that failure_of must give, prefix included.
  struct Case {
    std::string name;
    fs::path source;
    std::string output;
    std::string label;
    std::string failure;
  };
  // Error messages quote resolved paths, so the expected texts are built from the resolved folder.
  const fs::path out = fs::canonical(dir / "out");
  const std::vector<Case> cases = {
      {"a label with a space", source, "a", "a b", "zediduradi MLX label is unsafe"},
      {"a linked source", dir / "linked-model", "a", "m",
       "zediduradi MLX source cannot be a symbolic link"},
      {"a dangling output link", source, "dangling", "m",
       "zediduradi MLX output cannot be a symbolic link"},
      {"an existing output", source, "taken", "m",
       "zediduradi MLX output already exists: " + (out / "taken").string()},
      {"a reserved top-level folder", reserved, "a", "m",
       "format: MLX source path collides with reserved intramodel storage"},
      {"a backslash in a name", backslash, "a", "m",
       "unsafe path: unsafe archive path: " + std::string("'b\\\\c.json'")},
      {"no shard saves enough", small, "a", "m",
       "not beneficial: MLX model has no beneficial intramodel shard"},
      {"no configuration", no_config, "a", "m",
       "zediduradi MLX source is incomplete: MLX model is missing config.json"},
      {"several shards and no index", no_index, "a", "m",
       "zediduradi MLX source is incomplete: MLX model without an index must contain exactly one "
       "Safetensors weight file"},
      {"a shard the index does not name", unindexed, "a", "m",
       "zediduradi MLX source is incomplete: MLX shard index has a unindexed Safetensors shard"},
      {"a malformed shard", malformed, "a", "m",
       "zediduradi MLX source is incomplete: Safetensors tensor data is not contiguous"},
      {"a file named .safetensors alone", dot_only, "a", "m",
       "zediduradi MLX source is incomplete: MLX model without an index must contain exactly one "
       "Safetensors weight file"},
      {"a set-user-id file", set_uid, "a", "m",
       "file with set-user-id or set-group-id bits cannot be packed: " +
           (fs::canonical(set_uid) / "run.sh").string()},
      {"a set-group-id file", set_gid, "a", "m",
       "file with set-user-id or set-group-id bits cannot be packed: " +
           (fs::canonical(set_gid) / "run.sh").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = failure_of(
        [&] { pack_zediduradi_mlx_bundle(c.source, dir / "out" / c.output, c.label, planner); });
    // Only the error's type is compared for this case, which leaves open how the message quotes
    // and escapes the backslash.
    if (c.name == "a backslash in a name") {
      EXPECT_THAT(got, ::testing::StartsWith("unsafe path: ")) << got;
    } else {
      EXPECT_EQ(got, c.failure);
    }
    // Checked after every case, so a leftover is blamed on the case that made it and cannot
    // disturb the next one, as most cases share the output name "a".
    EXPECT_THAT(names_in(dir / "out"), ::testing::UnorderedElementsAre("taken", "dangling"));
  }
  // A plain SafeTensors folder is held to the same check.
  EXPECT_EQ(failure_of([&] {
              pack_zediduradi_safetensors_bundle(no_index, dir / "out" / "s", "m", planner);
            }),
            "zediduradi MLX source is incomplete: MLX model without an index must contain exactly "
            "one Safetensors weight file");
  // No case got as far as planning an archive: all of these refusals come before the container is
  // created.
  EXPECT_TRUE(planner.requests.empty());
}

// Judges names alone; none of these files has to exist. A last component that starts with its only
// dot, such as ".safetensors", has no ending, in whatever folder it lies.
TEST(DirectoryPackingNames, OnlyAnEndingOfSafetensorsInAnyCaseIsEncoded) {
  for (const auto& [name, weight] :
       std::vector<std::pair<std::string, bool>>{{"model.safetensors", true},
                                                 {"nested/model-00001-of-00002.SafeTensors", true},
                                                 {"weights.safetensors.bak", false},
                                                 {".safetensors", false},
                                                 {"nested/.SAFETENSORS", false},
                                                 {"model.", false},
                                                 {"config.json", false}}) {
    EXPECT_EQ(internal::is_weight_file(name), weight) << name;
  }
}

TEST_F(DirectoryPacking, AnEnvelopeThatSavesTooLittleIsRemoved) {
  // The smallest shard of this kind whose payload saves the threshold: it is encoded, but the
  // container around it costs more than the few bytes it saves beyond that.
  const fs::path lone = dir / "lone";
  make_dir(lone);
  std::optional<std::string> chosen;
  // Grows the shard by 50 floats, or 200 bytes, at a time and stops at the first that reaches the
  // threshold. The small step keeps the saving close to the threshold, so the container's own cost
  // can outweigh the surplus.
  for (std::size_t elements = 16000; elements < 40000 && !chosen; elements += 50) {
    const std::string content = vellox::testing::repeating_f32_safetensors(elements, 5);
    write_file(dir / "probe.safetensors", content);
    // Clears the payload of the previous round so that each one is packed to a new path. On the
    // first round there is nothing to remove, which is not an error.
    fs::remove(dir / "probe.vxintra");
    const auto packed =
        zediduradi_codec::pack_archive(dir / "probe.safetensors", dir / "probe.vxintra");
    // Written as a sum because the content's size is unsigned: if the payload came out larger than
    // the shard, a difference would wrap to a huge number and pass the test.
    if (content.size() >= packed.archive_bytes + MINIMUM_SAVING_BYTES) chosen = content;
  }
  // Must stop the test here, since reading an empty optional on the next line would be undefined.
  ASSERT_TRUE(chosen.has_value());
  write_file(lone / "model.safetensors", *chosen);
  write_file(lone / "config.json", "{}");
  EXPECT_EQ(
      failure_of([&] { pack_zediduradi_mlx_bundle(lone, dir / "out/m.vellox", "m", planner); }),
      "not beneficial: zediduradi MLX envelope is not smaller than its source");
  // The parent folder made for the output stays, but the rejected envelope and the workspace are
  // gone from it.
  EXPECT_TRUE(names_in(dir / "out").empty());
  EXPECT_FALSE(planner.requests.empty());  // the container was written before it was measured
}

// Covers two ways for a pack to end after its checks have passed: a helper process that exits with
// an error, and a cancel callback that throws.
TEST_F(DirectoryPacking, AFailedChildOrACancelEndsThePackLeavingNothing) {
  // Stands in for the pack helper: it writes one line to its error stream and exits with status 1.
  // That line must turn up in the error the caller sees.
  write_file(dir / "child", "#!/bin/sh\necho 'cannot pack' >&2\nexit 1\n", 0755);
  {
    // Holds only to the end of this block, so the cancelled pack below does not run the failing
    // child.
    ScopedEnvironment helper({{"VELLOX_ZEDIDURADI_PACK_HELPER", (dir / "child").string()}});
    EXPECT_EQ(failure_of([&] {
                pack_zediduradi_safetensors_bundle(source, dir / "b/m.vellox", "m", planner);
              }),
              "isolated intramodel pack failed: cannot pack");
    EXPECT_TRUE(names_in(dir / "b").empty());
  }

  // Unrelated to the library's error types, so the test passes only if the pack lets a foreign
  // exception through unchanged.
  struct Cancelled {};
  int calls = 0;
  EXPECT_THROW(pack_zediduradi_mlx_bundle(source, dir / "c/m.vellox", "m", planner,
                                          {.cancel =
                                               [&] {
                                                 // Lets two checkpoints pass and throws at the third,
                                                 // so the cancel arrives while the pack is under way
                                                 // and not at its first check.
                                                 if (++calls == 3) throw Cancelled{};
                                               }}),
               Cancelled);
  EXPECT_TRUE(names_in(dir / "c").empty());
  EXPECT_FALSE(has_workspace(dir / "c"));
}

}  // namespace
}  // namespace vellox::zediduradi_mlx_bundle
