/*
 * Packs small models into envelopes and checks both what is written and what is left behind when a
 * pack is refused, fails or is stopped. Successful envelopes are read back through their manifest,
 * verified and restored, and the result is compared with the model's bytes. Packing runs inside
 * the test process unless a test names a shell script as the pack child, which lets it dictate the
 * reported size and digest. The fixture gives each test an unset helper variable, its own folder
 * and a fake planner.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/testing/crash.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::zediduradi_bundle {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::make_symlink;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::ScopedEnvironment;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::testing::FakeArchivePlanner;

// Values that repeat, so that the payload writer saves far more than the threshold.
base::Bytes repeating_floats(std::size_t elements) {
  base::Bytes data(elements * 4);
  for (std::size_t i = 0; i < elements; ++i) {
    // 7 and 13 share no factor, so the values pass through all 13 steps and repeat every 13
    // elements, or 52 bytes. For i = 2, 14 % 13 = 1 gives 0.125; the largest value is 12 * 0.125 =
    // 1.5.
    const float value = static_cast<float>((i * 7) % 13) * 0.125f;
    std::memcpy(data.data() + 4 * i, &value, 4);
  }
  return data;
}

// The tensor's 60000 floats take 240000 bytes, which leaves ample room for a saving of 65536
// bytes.
std::string gguf_model() {
  const base::Bytes file = vellox::testing::gguf_file({{"w", 0, 60000, repeating_floats(60000)}});
  return std::string(file.begin(), file.end());
}

// The end offset 240000 in the header must equal 60000 elements of 4 bytes, so the count, the
// shape and the offsets have to change together.
std::string safetensors_model() {
  const base::Bytes data = repeating_floats(60000);
  const std::string header = R"({"w":{"dtype":"F32","shape":[60000],"data_offsets":[0,240000]}})";
  std::string out;
  // A safetensors file opens with the header's length as eight bytes, lowest first. The header
  // here has 63 characters, so the bytes are 0x3f and seven zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  return out + header + std::string(data.begin(), data.end());
}

// Goes by the name's ending alone, so it also finds a work folder that is hidden or only partly
// filled.
bool has_workspace(const fs::path& folder) {
  for (const std::string& name : names_in(folder)) {
    if (name.ends_with(".packing")) return true;
  }
  return false;
}

// Reads the manifest back from the archive on disk, so the checks do not rest on what the pack
// call returned.
Json manifest_of(const fs::path& archive) {
  return format::read_manifest(base::ZipReader(archive));
}

template <typename Call>
std::string failure_of(Call&& call) {
  try {
    call();
  } catch (const ZediduradiNotBeneficial& error) {
    return std::string("not beneficial: ") + error.what();
  } catch (const errors::IntegrityError& error) {
    return std::string("integrity: ") + error.what();
  } catch (const errors::VelloxError& error) {
    return error.what();
  }
  return "<none>";
}

// GoogleTest builds a new fixture for each test, so the planner starts without requests and the
// folder starts empty.
class EnvelopePacking : public ::testing::Test {
 protected:
  // No pack child unless a test names one: the test program itself never qualifies.
  ScopedEnvironment env{{{"VELLOX_ZEDIDURADI_PACK_HELPER", std::nullopt}}};
  TempDir dir;
  FakeArchivePlanner planner;
};

TEST_F(EnvelopePacking, PacksGgufAndSafetensorsFilesThatRestoreByteForByte) {
  // The longest label that is accepted; the next test shows 129 characters being refused.
  const std::string label(128, 'q');
  for (const auto& [name, model, container] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"model.gguf", gguf_model(), "gguf"},
           {"model.safetensors", safetensors_model(), "safetensors"}}) {
    SCOPED_TRACE(name);
    const fs::path folder = dir / container;
    base::testing::make_dir(folder);
    write_file(folder / name, model);
    // The "out" folder does not exist yet, so the pack has to create it.
    const fs::path output = folder / "out" / (name + ".zediduradi.vellox");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    const Json result =
        pack_zediduradi_bundle(folder / name, output, label, planner,
                               {.progress = [&](std::uint64_t done, std::uint64_t total) {
                                 progress.emplace_back(done, total);
                               }});

    const std::uint64_t size = model.size();
    // Taken after the pack, because canonical needs an existing file. The result names the archive
    // by its resolved path.
    const fs::path resolved = fs::canonical(output);
    EXPECT_EQ(result.at("archive"), Json(resolved.string()));
    EXPECT_EQ(result.at("kind"), Json("generic"));
    EXPECT_EQ(result.at("profile"), Json("fast"));
    EXPECT_EQ(result.at("archive_bytes"), Json(fs::file_size(output)));
    EXPECT_EQ(result.at("raw_family_bytes"), Json(size));
    EXPECT_GT(result.at("saving_vs_raw_fraction").number_as_double(), 0.0);
    EXPECT_EQ(result.at("codec"), Json("zediduradi-v1"));
    EXPECT_EQ(result.at("model_format"), Json(container));
    EXPECT_TRUE(result.at("pack_seconds").is_float());
    EXPECT_EQ(result.at("verified"), Json(true));
    std::vector<std::string> keys;
    for (const auto& member : result.as_object()) keys.emplace_back(member.key);
    // Guards the step back by six below, which would leave the vector if there were fewer keys.
    ASSERT_GE(keys.size(), 7u);
    // Pins the order of the closing members, while those between "archive" and these six stay
    // open.
    EXPECT_THAT(std::vector<std::string>(keys.end() - 6, keys.end()),
                ::testing::ElementsAre("raw_family_bytes", "saving_vs_raw_fraction", "codec",
                                       "model_format", "pack_seconds", "verified"));
    EXPECT_EQ(keys.front(), "archive");

    // Exactly one file entry, the payload the extension describes.
    const Json manifest = manifest_of(output);
    const Json& extension = manifest.at("zediduradi_archive");
    // Points into the manifest above, which must therefore outlive this vector.
    std::vector<const Json*> files;
    for (const Json& entry : manifest.at("entries").as_array()) {
      if (entry.at("type") == Json("file")) files.push_back(&entry);
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->at("path"), Json("zediduradi/payload.vxintra"));
    // Size and digest stand in the manifest twice, in the file entry and in the extension, and
    // both places must agree.
    EXPECT_EQ(files[0]->at("size"), extension.at("archive").at("bytes"));
    EXPECT_EQ(files[0]->at("sha256"), extension.at("archive").at("sha256"));
    EXPECT_EQ(extension.at("label"), Json(label));
    EXPECT_EQ(extension.at("source").at("filename"), Json(name));

    // Only the payload stage reports, and it ends at the whole model.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(size, size));
    for (const auto& [done, total] : progress) EXPECT_EQ(total, size);

    EXPECT_EQ(verify_zediduradi_bundle(output).at("valid"), Json(true));
    const fs::path store = folder / "store";
    base::testing::make_dir(store);
    // The label given at packing is needed again here, and the target lies inside the store folder
    // passed as the last argument.
    const Json restored = restore_zediduradi_bundle(output, label, store / name, store);
    EXPECT_EQ(read_file(store / name), model);
    EXPECT_EQ(restored.at("verified"), Json(true));
    // Checked last, so it also shows that neither packing, verifying nor restoring left anything
    // beside the envelope.
    EXPECT_THAT(names_in(folder / "out"), ::testing::ElementsAre(name + ".zediduradi.vellox"));
  }
}

TEST_F(EnvelopePacking, RefusesBeforeWritingAnything) {
  write_file(dir / "model.gguf", gguf_model());
  base::testing::make_dir(dir / "out");
  // Recognisable content, so that the end of the test can tell that the file was not overwritten.
  write_file(dir / "out/taken.zediduradi.vellox", "mine");
  make_symlink(dir / "model.gguf", dir / "link.gguf");
  struct Case {
    std::string name;
    fs::path source;
    std::string output;
    std::string label;
    std::string message;
  };
  // The rows with a bad label name a source that does not exist. Getting the label message shows
  // that the label is judged before the source is looked at.
  const std::vector<Case> cases = {
      {"a label too long", dir / "missing.gguf", "new", std::string(129, 'a'),
       "zediduradi label is unsafe"},
      {"an empty label", dir / "missing.gguf", "new", "", "zediduradi label is unsafe"},
      {"a hidden label", dir / "missing.gguf", "new", ".hidden", "zediduradi label is unsafe"},
      {"a source link", dir / "link.gguf", "new", "m",
       "zediduradi source cannot be a symbolic link"},
      {"an existing output", dir / "model.gguf", "taken.zediduradi.vellox", "m",
       "zediduradi output already exists: " +
           (fs::canonical(dir / "out") / "taken.zediduradi.vellox").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] {
                pack_zediduradi_bundle(c.source, dir / "out" / c.output, c.label, planner);
              }),
              c.message);
    EXPECT_THAT(names_in(dir / "out"), ::testing::ElementsAre("taken.zediduradi.vellox"));
  }
  EXPECT_EQ(read_file(dir / "out/taken.zediduradi.vellox"), "mine");
  // No refusal may come so late that the planner has already been asked.
  EXPECT_TRUE(planner.requests.empty());
}

// A pack child that copies a payload written beforehand and reports what the test says.
fs::path fake_child(const fs::path& folder, const fs::path& payload, const std::string& result,
                    const std::string& extra = "") {
  // The driver passes the mode, the source and the destination, so the destination is "$3" in the
  // script. The extra lines run after the copy and before the result line; an exit among them
  // leaves a payload but no result.
  const fs::path script = folder / "child";
  write_file(script,
             "#!/bin/sh\ncp '" + payload.string() + "' \"$3\"\n" + extra +
                 "echo '{\"type\":\"result\",\"result\":" + result + "}'\n",
             0755);
  return script;
}

// The model is packed for real once, and the fake child then copies that payload while reporting
// whatever size and digest a row calls for. The threshold can thus be met to the byte without a
// model built to compress to that size.
TEST_F(EnvelopePacking, KeepsOnlyAPayloadThatSavesEnoughAndBindsTheModel) {
  const std::string model = gguf_model();
  write_file(dir / "model.gguf", model);
  base::testing::make_dir(dir / "side");
  write_file(dir / "side/model.gguf", model);
  write_file(dir / "side/other.gguf", model);
  const auto packed = zediduradi_codec::pack_archive(dir / "side/model.gguf", dir / "side/right");
  // The same model bytes under another file name. The payload is refused although the reported
  // digest matches, because it is bound to the name as well.
  zediduradi_codec::pack_archive(dir / "side/other.gguf", dir / "side/renamed");
  const std::string digest = packed.source_sha256;
  // Builds the child's result object; the numbers need not describe the payload that is copied.
  const auto reported = [&](std::uint64_t bytes, const std::string& sha) {
    return "{\"archive_bytes\":" + std::to_string(bytes) + ",\"source_sha256\":\"" + sha + "\"}";
  };
  const std::uint64_t size = model.size();
  struct Case {
    std::string name;
    fs::path payload;
    std::string result;
    std::string extra;
    std::string failure;  // empty: packed
  };
  // A saving of 65535 bytes is refused and one of 65536 is enough. The report of size + 1 matters
  // because size minus that number would wrap round to a huge saving in unsigned arithmetic.
  const std::vector<Case> cases = {
      {"one byte short of the threshold", dir / "side/right", reported(size - 65535, digest), "",
       "not beneficial: zediduradi candidate is not smaller than its source"},
      {"a payload larger than its model", dir / "side/right", reported(size + 1, digest), "",
       "not beneficial: zediduradi candidate is not smaller than its source"},
      {"a digest other than the model's", dir / "side/right",
       reported(packed.archive_bytes, std::string(64, 'e')), "",
       "integrity: zediduradi payload does not bind the requested source"},
      {"a payload of another file name", dir / "side/renamed",
       reported(packed.archive_bytes, digest), "",
       "integrity: zediduradi payload does not bind the requested source"},
      {"a failed child", dir / "side/right", reported(packed.archive_bytes, digest),
       "echo '  no room  ' >&2; exit 1\n", "isolated intramodel pack failed: no room"},
      {"exactly the threshold", dir / "side/right", reported(size - 65536, digest), "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The folder is named by the row's index. The last row, the successful one, writes to "case5",
    // which is read again below, so it has to stay at index 5.
    const fs::path folder = dir / ("case" + std::to_string(i));
    // Rewrites the same script path for each row, so rows cannot run side by side.
    const fs::path script = fake_child(dir / "side", c.payload, c.result, c.extra);
    ScopedEnvironment helper({{"VELLOX_ZEDIDURADI_PACK_HELPER", script.string()}});
    const fs::path output = folder / "m.zediduradi.vellox";
    if (c.failure.empty()) {
      pack_zediduradi_bundle(dir / "model.gguf", output, "m", planner);
      EXPECT_THAT(names_in(folder), ::testing::ElementsAre("m.zediduradi.vellox"));
    } else {
      EXPECT_EQ(
          failure_of([&] { pack_zediduradi_bundle(dir / "model.gguf", output, "m", planner); }),
          c.failure);
      // Covers the work folder and the copied payload as well as a half-written envelope.
      EXPECT_TRUE(names_in(folder).empty());
    }
  }
  // The envelope written through the child holds what an in-process pack writes.
  ScopedEnvironment none({{"VELLOX_ZEDIDURADI_PACK_HELPER", std::nullopt}});
  // Uses the same label and file name as the successful row, since the extension records both. The
  // child reported size - 65536, so equal extensions also show that the recorded payload size
  // comes from the payload and not from the report.
  pack_zediduradi_bundle(dir / "model.gguf", dir / "inproc/m.zediduradi.vellox", "m", planner);
  EXPECT_EQ(manifest_of(dir / "inproc/m.zediduradi.vellox").at("zediduradi_archive"),
            manifest_of(dir / "case5/m.zediduradi.vellox").at("zediduradi_archive"));
}

TEST_F(EnvelopePacking, ASmallModelOrACancellationLeavesNothingBehind) {
  // A model without tensors: its payload is all header and index.
  std::string empty = "GGUF";
  // The explicit length 4 keeps the zero bytes, which would otherwise end the literal. These are
  // version 3, two zero 8-byte counts for tensors and metadata, and 8 bytes of padding, 32 bytes
  // in all with the magic. Such a model cannot save 65536 bytes.
  empty += std::string("\x03\0\0\0", 4) + std::string(24, '\0');
  write_file(dir / "empty.gguf", empty);
  EXPECT_EQ(failure_of([&] {
              pack_zediduradi_bundle(dir / "empty.gguf", dir / "a/e.zediduradi.vellox", "e",
                                     planner);
            }),
            "not beneficial: zediduradi candidate is not smaller than its source");
  EXPECT_TRUE(names_in(dir / "a").empty());

  write_file(dir / "model.gguf", gguf_model());
  // A type foreign to the packer, so the test sees whether it arrives unchanged.
  struct Cancelled {};
  int calls = 0;
  std::vector<std::uint64_t> progress;
  EXPECT_THROW(
      pack_zediduradi_bundle(
          dir / "model.gguf", dir / "b/m.zediduradi.vellox", "m", planner,
          {.progress = [&](std::uint64_t done, std::uint64_t) { progress.push_back(done); },
           .cancel =
               [&] {
                 ++calls;
                 throw Cancelled{};
               }}),
      Cancelled);
  // The first call ends the pack, and cleaning up must not ask again.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(progress, ::testing::ElementsAre(0u));  // the writer's opening report only
  EXPECT_TRUE(names_in(dir / "b").empty());
  EXPECT_FALSE(has_workspace(dir / "b"));
}

// Repeats the pack with a stop at one change after another. After recovery the output folder must
// be as it was before or hold the complete envelope.
TEST_F(EnvelopePacking, AStopAtAnyChangeLeavesNoEnvelopeOrTheWholeOne) {
  // The model lies beside the output folder, not in it, so it is no part of the state that is
  // compared.
  const fs::path workspace = dir / "crash";
  const fs::path out = workspace / "out";
  base::testing::make_dir(workspace);
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = out,
      .setup =
          [&] {
            write_file(workspace / "model.gguf", gguf_model());
            base::testing::make_dir(out);
          },
      .operation =
          [&] {
            // Built anew for each run, so that no requests carry over from a run that was stopped.
            FakeArchivePlanner fixed(true);
            fixed.fixed_ids = true;
            pack_zediduradi_bundle(workspace / "model.gguf", out / "m.zediduradi.vellox", "m",
                                   fixed);
          },
      // What a stopped pack leaves are its hidden workspace and creation's temporary beside the
      // output, both named after it; housekeeping clears such names.
      .recover =
          [&] {
            for (const std::string& name : names_in(out)) {
              // The leading dot keeps the finished "m.zediduradi.vellox" out of the match, so
              // recovery cannot delete a whole envelope.
              if (name.starts_with(".m.zediduradi.vellox.")) fs::remove_all(out / name);
            }
          },
      .after_recovery = [&](std::uint64_t) { EXPECT_FALSE(has_workspace(out)); },
      .stop_at = base::FsOperation::Change,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  EXPECT_THAT(outcome.failures, ::testing::IsEmpty());
  // Both endings must occur at least once. Otherwise the stops would all lie on one side of the
  // moment the envelope appears, and the test would prove little.
  EXPECT_GT(outcome.ended_old, 0u);
  EXPECT_GT(outcome.ended_new, 0u);
}

}  // namespace
}  // namespace vellox::zediduradi_bundle
