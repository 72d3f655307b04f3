/*
 * Runs the protection of a network model on small generated models and checks the receipts, the
 * stages and the files left on disk. The fixture writes a model into a temporary folder, runs the
 * protection with recording callbacks, and keeps the stages, progress and receipt states of the
 * latest run for the assertions. Tests then run it again over the same folder, intact or
 * deliberately altered, to exercise reuse, resumption and refusal. A separate crash test stops a
 * run at many file operations and checks what is left, both before and after the next run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"
#include "vellox/network/network_model_archive.hpp"
#include "vellox/testing/fixtures.hpp"
#include "vellox/testing/network_models.hpp"

namespace {

namespace fs = std::filesystem;
namespace nma = vellox::network_model_archive;
using base::Json;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::testing::NetworkModelFile;

// Values that repeat, so that the intramodel codec saves far more than its threshold.
std::string repeating_gguf(std::size_t elements = 60000) {
  // Four bytes per float, so the default makes 240000 bytes. The index formula cycles through 13
  // values from 0 to 1.5: index 2 gives 14 % 13 = 1, stored as 0.125.
  base::Bytes data(elements * 4);
  for (std::size_t i = 0; i < elements; ++i) {
    const float value = static_cast<float>((i * 7) % 13) * 0.125f;
    std::memcpy(data.data() + 4 * i, &value, 4);
  }
  const base::Bytes file = vellox::testing::gguf_file({{"w", 0, elements, data}});
  return std::string(file.begin(), file.end());
}

// Noise the codec cannot shrink.
std::string noisy_gguf() {
  base::Bytes data(240000);
  // A fixed seed makes the noise identical on every run, and unsigned arithmetic wraps without
  // undefined behaviour. The top byte is taken because the low bits of such a generator repeat
  // after short periods.
  std::uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  const base::Bytes file = vellox::testing::gguf_file({{"w", 0, 60000, data}});
  return std::string(file.begin(), file.end());
}

// Returns the message when the expected type is thrown. Another exception gives a marked text and
// a normal return gives "no error", so a failed comparison shows what happened. The Error clause
// must come first, or the general one would catch everything.
template <class Error>
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("wrong error: ") + error.what();
  }
  return "no error";
}

// Each test gets its own temporary folder, and repeated calls to protect within a test work on the
// same model, which is how reuse and resumption are reached.
class NetworkProtection : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "models";
  std::string id = vellox::testing::network_plan_id(1);
  vellox::testing::FakeArchivePlanner planner;
  std::vector<std::string> stages;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::vector<std::string> receipt_states;  // the receipt's state as each stage began

  fs::path entry() const { return root / id; }
  fs::path artifact() const { return entry() / "artifacts" / std::string(64, 'a'); }

  void write(const std::vector<NetworkModelFile>& files) {
    vellox::testing::write_network_model(root, id, files);
  }
  // Clears the records first, so the assertions see just the latest run, even when that run
  // throws. The stage callback loads the receipt from disk, which shows what a stop at that moment
  // would leave behind.
  Json protect() {
    stages.clear();
    progress.clear();
    receipt_states.clear();
    return nma::protect_network_model(
        root, id, planner,
        {.progress = [this](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); },
         .stage =
             [this](const std::string& stage) {
               stages.push_back(stage);
               const auto receipt = nma::load_network_archive_receipt(entry());
               receipt_states.push_back(receipt ? receipt->at("state").as_string() : "none");
             }});
  }
};

TEST_F(NetworkProtection, AGgufModelIsPackedVerifiedAndRetiredKeepingItsOtherFiles) {
  const std::string weights = repeating_gguf();
  write({{"model.gguf", weights}, {"README.md", "hello"}, {"config/tokenizer.json", "{}"}});
  const Json receipt = protect();
  EXPECT_EQ(stages, (std::vector<std::string>{"verifying", "packing", "verifying", "retiring",
                                              "committing"}));
  // The prepared receipt is already on disk when retiring begins. It is still prepared at
  // committing, because the protected one is written after that stage is announced.
  EXPECT_EQ(receipt_states,
            (std::vector<std::string>{"none", "none", "none", "prepared", "prepared"}));
  // The 7 is the 5 bytes of "hello" plus the 2 bytes of "{}".
  const auto logical = static_cast<std::uint64_t>(weights.size() + 7);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(logical, logical));
  EXPECT_FALSE(fs::exists(artifact() / "model.gguf"));
  EXPECT_EQ(read_file(artifact() / "README.md"), "hello");
  EXPECT_EQ(receipt.at("state"), Json("protected"));
  EXPECT_EQ(receipt.at("codec"), Json("zediduradi-v1"));
  EXPECT_EQ(receipt.at("primary").at("path"), Json("model.gguf"));
  ASSERT_EQ(receipt.at("retained_files").as_array().size(), 2u);
  EXPECT_EQ(receipt.at("retained_files").as_array()[0].at("path"), Json("README.md"));
  const std::int64_t archive =
      static_cast<std::int64_t>(fs::file_size(entry() / "model.zediduradi.vellox"));
  EXPECT_EQ(receipt.at("physical_bytes"), Json(archive + 7));
  EXPECT_GT(*receipt.at("freed_bytes").to_int64(), 0);
  // The returned receipt must be exactly what was stored, with no field present in just one of
  // them.
  EXPECT_EQ(*nma::load_network_archive_receipt(entry()), receipt);

  // A second run only proves the archive again.
  Json again = protect();
  EXPECT_EQ(stages, std::vector<std::string>{"verifying"});
  EXPECT_EQ(again.at("reused"), Json(true));
  // The flag is added on reuse alone and is not part of the stored receipt, so it is removed
  // before comparing.
  again.as_object().erase("reused");
  EXPECT_EQ(again, receipt);

  // Changed archive bytes, or a retained file that changed, are refused on reuse.
  write_file(artifact() / "README.md", "HELLO");
  EXPECT_EQ(message_of<vellox::errors::IntegrityError>([&] { protect(); }),
            "network model auxiliary files changed");
}

TEST_F(NetworkProtection, ASafetensorsModelIsRetiredAsAFolder) {
  // The mixed-case extension checks that the format is recognised regardless of case.
  write({{"config.json", "{}"},
         {"model.SafeTensors", vellox::testing::repeating_f32_safetensors(60000, 1)}});
  const Json receipt = protect();
  EXPECT_EQ(stages, (std::vector<std::string>{"verifying", "packing", "verifying", "retiring",
                                              "committing"}));
  // config.json goes with the weights here, because the archive holds the whole folder.
  EXPECT_FALSE(fs::exists(artifact()));
  EXPECT_EQ(receipt.at("codec"), Json("zediduradi-safetensors-v1"));
  EXPECT_EQ(receipt.at("model_format"), Json("safetensors"));
  EXPECT_EQ(receipt.at("physical_bytes"), Json(static_cast<std::int64_t>(fs::file_size(
                                              entry() / "model.zediduradi-safetensors.vellox"))));
  // The source folder no longer exists, so this reuse has to succeed from the archive and receipt
  // alone.
  EXPECT_EQ(protect().at("reused"), Json(true));
}

TEST_F(NetworkProtection, LayoutsTheCodecCannotTakeKeepTheirFiles) {
  // The first two layouts are turned away before any packing. The third reaches the codec and is
  // kept because packing saves too little.
  struct Case {
    std::vector<NetworkModelFile> files;
    std::string model_format, reason;
    std::vector<std::string> stages;
  };
  // Committing is missing because the retained receipt is written straight from the handler of the
  // failed pack.
  const std::vector<std::string> packed = {"verifying", "packing"};
  const std::vector<Case> cases = {
      {{{"a.gguf", repeating_gguf()}, {"b.gguf", repeating_gguf()}},
       "gguf",
       "gguf_bundle_requires_explicit_selection",
       {"committing"}},
      {{{"weights.bin", "raw"}}, "opaque", "no_supported_tensor_variant", {"committing"}},
      {{{"model.gguf", noisy_gguf()}}, "gguf", "tensor_codec_not_beneficial", packed},
  };
  for (const Case& c : cases) {
    // Without a clean root, the retained receipt of the previous case would be returned as reused.
    fs::remove_all(root);
    write(c.files);
    const auto before = base::testing::snapshot_tree(artifact());
    const Json receipt = protect();
    EXPECT_EQ(stages, c.stages) << c.reason;
    EXPECT_EQ(receipt.at("state"), Json("retained"));
    EXPECT_EQ(receipt.at("codec"), Json("raw"));
    EXPECT_EQ(receipt.at("model_format"), Json(c.model_format));
    EXPECT_EQ(receipt.at("reason"), Json(c.reason));
    EXPECT_EQ(receipt.at("savings_measured"), Json(false));
    EXPECT_EQ(receipt.at("physical_bytes"), receipt.at("logical_bytes"));
    // A layout refused up front calls neither the packer nor the closing progress report, so no
    // progress arrives.
    if (c.stages.size() == 1) {
      EXPECT_TRUE(progress.empty());
    }
    EXPECT_EQ(base::testing::snapshot_tree(artifact()), before);
    // A pack that was given up must not leave an archive beside the weights.
    EXPECT_FALSE(fs::exists(entry() / "model.zediduradi.vellox"));
    const Json again = protect();
    // A retained receipt is returned before any stage is announced.
    EXPECT_TRUE(stages.empty());
    EXPECT_EQ(again.at("reused"), Json(true));
  }
}

TEST_F(NetworkProtection, RunsAfterAStopResumeOrRefuseWhatTheyCannotProve) {
  write({{"model.gguf", repeating_gguf()}, {"README.md", "hello"}});
  protect();
  // One changed archive byte is caught on reuse.
  const fs::path archive = entry() / "model.zediduradi.vellox";
  std::string bytes = read_file(archive);
  // Flipping one bit in the middle leaves the file size unchanged, so only the hash can reveal it.
  bytes[bytes.size() / 2] ^= 1;
  write_file(archive, bytes);
  EXPECT_EQ(message_of<vellox::errors::IntegrityError>([&] { protect(); }),
            "protected network model archive changed");

  // A prepared receipt whose weights are gone without a committed journal cannot resume.
  fs::remove_all(root);
  write({{"model.gguf", repeating_gguf()}, {"README.md", "hello"}});
  protect();
  Json prepared = *nma::load_network_archive_receipt(entry());
  prepared["state"] = "prepared";
  // These are the keys that protect_gguf adds after the retirement. Removing them and resetting
  // the state rebuilds the receipt a stop between retirement and commit would leave.
  for (const char* key : {"physical_bytes", "freed_bytes", "savings_measured"}) {
    prepared.as_object().erase(key);
  }
  nma::write_json_atomic(entry() / "vellox-archive.json", prepared);
  // With its committed journal the run finishes without packing again.
  Json resumed = protect();
  // The first verifying covers the source and its other files, the second the archive. Packing is
  // absent because the archive is already there.
  EXPECT_EQ(stages, (std::vector<std::string>{"verifying", "verifying", "retiring", "committing"}));
  EXPECT_EQ(resumed.at("state"), Json("protected"));
  // The same prepared receipt again, but with the journals deleted, so nothing accounts for the
  // missing weights.
  nma::write_json_atomic(entry() / "vellox-archive.json", prepared);
  fs::remove_all(entry() / ".vellox-retirements");
  EXPECT_EQ(message_of<vellox::errors::VelloxError>([&] { protect(); }),
            "network GGUF retirement cannot resume safely");
  // The refused run must not have moved the receipt on to protected.
  EXPECT_EQ(nma::load_network_archive_receipt(entry())->at("state"), Json("prepared"));

  // A deleted archive under a prepared receipt stops the run before anything is written.
  fs::remove(archive);
  // The text differs from protect_gguf's own message about a vanished GGUF, which shows that the
  // run stopped before reaching the packing branch.
  EXPECT_EQ(message_of<vellox::errors::VelloxError>([&] { protect(); }),
            "network model archive is unavailable");

  // The SafeTensors folder gone without a receipt.
  fs::remove_all(root);
  write({{"config.json", "{}"},
         {"model.safetensors", vellox::testing::repeating_f32_safetensors(60000, 1)}});
  // With no receipt there is no recorded tree digest to fall back on, so the missing folder cannot
  // be resumed from.
  fs::remove_all(artifact());
  EXPECT_EQ(message_of<vellox::errors::VelloxError>([&] { protect(); }),
            "network model source disappeared before protection");
}

// At every stop of a protection, by process death or power cut, the model keeps its weights or a
// durable, verified archive under its receipt; the next run then finishes the protection.
TEST(NetworkProtectionCrash, EveryStopEndsProtectedOnTheNextRun) {
  TempDir dir;
  const fs::path workspace = dir / "w";
  base::testing::make_dir(workspace);
  const fs::path root = workspace / "models";
  const std::string id = vellox::testing::network_plan_id(2);
  const fs::path entry = root / id;
  const fs::path weights = entry / "artifacts" / std::string(64, 'a') / "model.gguf";
  const std::string content = repeating_gguf(20000);
  // A new planner for each call keeps state from a stopped run out of the next one. Leaving out
  // the options also covers a run without callbacks.
  const auto run = [&] {
    vellox::testing::FakeArchivePlanner planner;
    return nma::protect_network_model(root, id, planner);
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
      .workspace = workspace,
      .root = entry / "artifacts",
      .setup =
          [&] {
            // notes.txt is the retained file that has to come through every stop unchanged.
            vellox::testing::write_network_model(root, id,
                                                 {{"model.gguf", content}, {"notes.txt", "n"}});
          },
      .operation = [&] { run(); },
      .recover = [&] { run(); },
      .after_recovery =
          [&](std::uint64_t point) {
            SCOPED_TRACE(point);
            const auto receipt = nma::load_network_archive_receipt(entry);
            // ASSERT leaves the lambda on failure, so the receipt is not dereferenced when it is
            // absent.
            ASSERT_TRUE(receipt);
            EXPECT_EQ(receipt->at("state"), Json("protected"));
            EXPECT_FALSE(fs::exists(weights));
            EXPECT_EQ(read_file(entry / "artifacts" / std::string(64, 'a') / "notes.txt"), "n");
          },
      .stop_at = base::FsOperation::Change,
      .after_stop =
          [&](std::uint64_t point) {
            // The weights go only once a prepared receipt names an archive of its recorded size.
            if (fs::exists(weights) && read_file(weights) == content) return;
            // The weights are missing or incomplete here, so a receipt has to exist. Prepared and
            // protected are both acceptable, depending on how far the run got, but retained would
            // claim files that are no longer there.
            const auto receipt = nma::load_network_archive_receipt(entry);
            ASSERT_TRUE(receipt) << point;
            EXPECT_NE(receipt->at("state"), Json("retained")) << point;
          },
      .after_power_cut =
          [&](std::uint64_t point) {
            if (fs::exists(weights) && read_file(weights) == content) return;
            std::optional<Json> receipt;
            // Loading is wrapped so that a torn receipt after the cut is reported with its point
            // number instead of ending the check with an exception.
            EXPECT_NO_THROW(receipt = nma::load_network_archive_receipt(entry)) << point;
            ASSERT_TRUE(receipt) << point;
          },
      .durable_on_return = true,
      .stop_paths_containing = {"vellox-archive.json", ".vellox-retirements", "model.gguf",
                                "model.zediduradi.vellox"},
      .stop_stride = 7,
      .setup_and_recovery_in_child = true,
  });
  EXPECT_TRUE(outcome.failures.empty()) << (outcome.failures.empty() ? "" : outcome.failures[0]);
  // Guards against an empty pass: if the path filter matched nothing, no stop would be tried and
  // the failure list would be empty as well.
  EXPECT_GT(outcome.points, 5u);
  EXPECT_GT(outcome.power_cuts, 5u);
}

}  // namespace
