/*
 * Runs create_huggingface_archive from end to end on real files in a temporary folder, with a fake
 * planner and a hub class that writes a small repository instead of using the network. The fixture
 * builds one repository that mixes plain files, ignored folders, an inner link and an empty
 * folder. The tests check the recorded provenance and the restored content, the hub route, the
 * refusals with their exact messages, and the removal of the staging folder after success, refusal
 * and cancellation.
 */
#include "vellox/creation/local_huggingface.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::TempDir;
using base::testing::write_file;
using testing::StrEq;
using testing::ThrowsMessage;
using vellox::errors::VelloxError;
using vellox::local_huggingface::create_huggingface_archive;
using vellox::local_huggingface::HuggingfaceOptions;
using namespace vellox::planning;

// A value that passes is_commit; the refusal test shows 40 upper-case letters and 39 lower-case
// ones failing.
const std::string COMMIT(40, 'a');

// A hub that places a fixed repository in the folder it is given.
class FakeHub : public vellox::huggingface_download::HubClient {
 public:
  vellox::huggingface_download::ModelInfo model_info(
      const std::string&, const std::string&, std::chrono::milliseconds, bool,
      const vellox::huggingface_download::Token&) override {
    return {};
  }
  fs::path download_file(const std::string&, const std::string&, const std::string&,
                         const vellox::huggingface_download::Token&) override {
    // Throws so that a use of the single-file path would fail the test instead of passing
    // unnoticed.
    throw std::logic_error("not used");
  }
  fs::path snapshot_download(const std::string& repo, const std::string& revision,
                             const fs::path& local_dir, bool,
                             const vellox::huggingface_download::Token&) override {
    // This one name plays a failing hub; the std::runtime_error must come out wrapped in a
    // VelloxError.
    if (repo == "owner/missing") throw std::runtime_error("404 repository not found");
    make_dir(local_dir);
    // The snapshot needs this file, since without it the detection would refuse the checkpoint as
    // incomplete.
    write_file(local_dir / "config.json", "{\"revision\":\"" + revision + "\"}");
    write_file(local_dir / "model.bin", std::string(5000, 'm'));
    return local_dir;
  }
};

std::string sha(const std::string& text) {
  base::Sha256 digest;
  digest.update(base::as_bytes(text));
  return digest.finish_hex();
}

class HuggingfaceArchive : public testing::Test {
 protected:
  void SetUp() override {
    repo = dir.path() / "repo";
    make_dir(repo);
    // Mode 0600 differs from the 0644 that staging sets, so the restored file can show that the
    // source mode was not carried over.
    write_file(repo / "config.json", "{}", 0600);
    write_file(repo / "tokenizer.json", "t");
    make_dir(repo / "tokenizer");
    write_file(repo / "tokenizer" / "vocab.json", "v");
    write_file(repo / ".gitattributes", "g");
    make_dir(repo / ".git");
    write_file(repo / ".git" / "HEAD", "ref");
    make_dir(repo / "sub");
    make_dir(repo / "sub" / ".cache");
    write_file(repo / "sub" / ".cache" / "blob", "cached");
    // The link stays inside the repository but leads into an ignored folder: its bytes must be
    // staged although .cache is not. It is the one link counted in symlinks_dereferenced.
    make_symlink(repo / "sub" / ".cache" / "blob", repo / "sub" / "weights.bin");
    // Holds no file, so it adds nothing to the tree digest; only the restored folder shows that it
    // was kept.
    make_dir(repo / "empty");
    output = dir.path() / "out" / "repo.vellox";
    // Stores every chunk as it is: enough for archives whose bytes the tests then read back.
    planner.choose = vellox::testing::first_recipes;
  }

  TempDir dir;
  fs::path repo;
  fs::path output;
  vellox::testing::FakeArchivePlanner planner;
};

TEST_F(HuggingfaceArchive, StagesALocalSnapshotWithItsProvenanceAndVerifies) {
  // The last segment of the identifier, model, becomes the root name, not the folder name repo.
  const Json result = create_huggingface_archive(
      repo.string(), output, planner, {.identifier = "owner/model", .chunk_size = 65536});
  // The creation summary first, then this operation's three fields.
  const base::JsonObject& fields = result.as_object();
  ASSERT_GE(fields.size(), 25u);
  EXPECT_EQ((fields.begin() + (fields.size() - 3))->key, "huggingface");
  EXPECT_EQ((fields.begin() + (fields.size() - 1))->key, "verified");
  EXPECT_EQ(result.at("verified"), true);
  EXPECT_EQ(result.at("symlinks_dereferenced"), 1);
  EXPECT_EQ(result.at("kind"), "checkpoint");

  // The tree digest, written out by hand: files in whole-path order ("tokenizer.json" before
  // "tokenizer/"), ignored folders absent, the link archived as its target's bytes.
  const std::string listing =
      std::string("{\"files\":[") + "{\"bytes\":1,\"path\":\".gitattributes\",\"sha256\":\"" +
      sha("g") + "\"}," + "{\"bytes\":2,\"path\":\"config.json\",\"sha256\":\"" + sha("{}") +
      "\"}," + "{\"bytes\":6,\"path\":\"sub/weights.bin\",\"sha256\":\"" + sha("cached") + "\"}," +
      "{\"bytes\":1,\"path\":\"tokenizer.json\",\"sha256\":\"" + sha("t") + "\"}," +
      "{\"bytes\":1,\"path\":\"tokenizer/vocab.json\",\"sha256\":\"" + sha("v") + "\"}]}\n";
  const Json& provenance = result.at("huggingface");
  // Compares text, so the order of the keys counts as well. The sizes add up as 1 + 2 + 6 + 1 + 1
  // = 11 over five files; .git/HEAD and the blob's own path are not listed.
  EXPECT_EQ(base::write_json(provenance),
            std::string(R"({"format":"vellox-huggingface","version":1,)") +
                R"("source":{"type":"local","identifier":"owner/model","revision":null},)" +
                R"("root":"model","kind":"checkpoint","files":5,"raw_bytes":11,"tree_sha256":")" +
                sha(listing) + "\"}");
  // The manifest inside the archive must carry the same record as the returned summary.
  const Json manifest = vellox::format::read_manifest(base::ZipReader(output));
  EXPECT_EQ(manifest.at("huggingface"), provenance);

  const fs::path restored = dir.path() / "restored";
  vellox::runtime_restore::restore_archive_subtree(output, restored, "model");
  EXPECT_EQ(base::testing::read_file(restored / "sub" / "weights.bin"), "cached");
  EXPECT_EQ(base::testing::mode_of(restored / "config.json") & 0777, 0644u);
  EXPECT_TRUE(fs::is_directory(restored / "empty"));
  EXPECT_FALSE(fs::exists(restored / ".git"));
  EXPECT_FALSE(fs::exists(restored / "sub" / ".cache"));
  // The staging folder beside the output is gone.
  EXPECT_EQ(base::testing::names_in(output.parent_path()), std::vector<std::string>{"repo.vellox"});
}

TEST_F(HuggingfaceArchive, FetchesAHubSnapshotAtOneCommit) {
  // No check_cancelled is set here, and that is what makes the code use hub_client in this
  // process.
  const Json result = create_huggingface_archive(
      "owner/model", output, planner, {.revision = COMMIT, .chunk_size = 65536, .hub_client = [] {
                                         return std::make_unique<FakeHub>();
                                       }});
  EXPECT_EQ(base::write_json(result.at("huggingface").at("source")),
            R"({"type":"hub","identifier":"owner/model","revision":")" + COMMIT + "\"}");
  EXPECT_EQ(result.at("huggingface").at("root"), "model");
  EXPECT_THAT(
      [&] {
        create_huggingface_archive(
            "owner/missing", dir.path() / "other.vellox", planner,
            {.revision = COMMIT, .hub_client = [] { return std::make_unique<FakeHub>(); }});
      },
      ThrowsMessage<VelloxError>(StrEq("cannot resolve Hugging Face snapshot 'owner/missing'")));
  EXPECT_EQ(base::testing::names_in(output.parent_path()), std::vector<std::string>{"repo.vellox"});
}

TEST_F(HuggingfaceArchive, RefusesUnsafeOrIncompleteRepositories) {
  // Returns the message of a refusal, or "(no error)" when the archive is made. Only VelloxError
  // is caught, so another exception type leaves the lambda and fails the test.
  const auto failure = [&](const std::string& source, HuggingfaceOptions options) {
    try {
      create_huggingface_archive(source, dir.path() / "refused" / "x.vellox", planner,
                                 std::move(options));
    } catch (const VelloxError& error) {
      return std::string(error.what());
    }
    return std::string("(no error)");
  };
  // Messages name paths below the resolved source, so the expected paths start from the canonical
  // form of the temporary folder, which may itself be reached through a link.
  const fs::path canonical = fs::canonical(dir.path());
  const auto repository = [&](const std::string& name,
                              const std::function<void(const fs::path&)>& fill) {
    const fs::path root = dir.path() / name;
    make_dir(root);
    fill(root);
    return root.string();
  };
  const std::string outside = repository("outside", [&](const fs::path& root) {
    write_file(root / "config.json", "{}");
    // The target exists and is a regular file, so lying outside the root is the sole reason to
    // refuse it.
    make_symlink(dir.path() / "repo" / "config.json", root / "escape.json");
  });
  const std::string dir_link = repository("dirlink", [&](const fs::path& root) {
    write_file(root / "config.json", "{}");
    make_symlink(dir.path() / "repo" / "tokenizer", root / "linked");
  });
  const std::string adapter = repository("adapter", [&](const fs::path& root) {
    write_file(root / "adapter_config.json", "{}");
    write_file(root / "config.json", "{}");
    make_dir(root / "deep");
    // Sits in a subfolder and has capitals, so detection must search below the top and ignore
    // case. The config.json beside adapter_config.json must not turn the repository into a
    // checkpoint.
    write_file(root / "deep" / "Adapter_Model.safetensors", "w");
  });
  const std::string bare =
      repository("bare", [&](const fs::path& root) { write_file(root / "x", "x"); });
  const std::string weightless = repository(
      "weightless", [&](const fs::path& root) { write_file(root / "adapter_config.json", "{}"); });
  struct Case {
    std::string source;
    HuggingfaceOptions options;
    std::string message;
  };
  // The identifier "owner/" leaves an empty root name after its slash, and the lengths 128 and 129
  // mark the longest root name accepted. The rows with a malformed revision stop before a hub
  // client is made, so they need no fake hub.
  for (Case& c : std::vector<Case>{
           {repo.string(),
            {.revision = COMMIT},
            "revision is only valid for remote Hugging Face imports"},
           {"owner/model", {}, "remote Hugging Face import requires --revision"},
           {"owner/model",
            {.revision = std::string(40, 'A')},
            "remote Hugging Face imports require an immutable 40-character commit revision"},
           {"owner/model",
            {.revision = std::string(39, 'a')},
            "remote Hugging Face imports require an immutable 40-character commit revision"},
           {"nowhere", {}, "local repository does not exist: nowhere"},
           {repo.string(),
            {.identifier = "owner/"},
            "Hugging Face archive root must be one safe path segment"},
           {repo.string(),
            {.archive_root = "-x"},
            "Hugging Face archive root must be one safe path segment"},
           {repo.string(),
            {.archive_root = std::string(129, 'a')},
            "Hugging Face archive root must be one safe path segment"},
           {repo.string(), {.archive_root = std::string(128, 'a')}, "(no error)"},
           {outside,
            {},
            "Hugging Face repository contains a file symlink outside its root: " +
                (canonical / "outside" / "escape.json").string()},
           {dir_link,
            {},
            "Hugging Face repository contains a directory symlink: " +
                (canonical / "dirlink" / "linked").string()},
           {adapter,
            {.kind = "checkpoint"},
            "repository looks like adapter, not requested kind checkpoint"},
           {adapter, {.kind = "other"}, "Hugging Face kind must be auto, checkpoint or adapter"},
           {bare, {}, "Hugging Face checkpoint is missing config.json; pass a complete snapshot"},
           {weightless, {}, "PEFT adapter is missing adapter_model weights"},
       }) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(failure(c.source, std::move(c.options)), c.message);
    // Nothing but finished archives beside the output: no staging folder survives.
    for (const std::string& name : base::testing::names_in(dir.path() / "refused")) {
      EXPECT_FALSE(name.starts_with("vellox-hf-")) << name;
    }
    // Clears the archive of the one accepted row, so the rows after it start from the same folder.
    // The error_code overload keeps a failed removal from throwing.
    std::error_code ignored;
    fs::remove(dir.path() / "refused" / "x.vellox", ignored);
  }
}

TEST_F(HuggingfaceArchive, ACancellationWhileStagingLeavesNothing) {
  struct Cancelled {};
  // Call 1 comes on entry, call 2 before the root folder is listed, and calls 3 and 4 before the
  // two reads of the first small file. The exception therefore strikes in the middle of a copy,
  // with the staging folder already there.
  int calls = 0;
  // Cancelled is no std::exception, and it must arrive as thrown, not wrapped in a VelloxError.
  EXPECT_THROW(create_huggingface_archive(repo.string(), output, planner,
                                          {.check_cancelled =
                                               [&] {
                                                 if (++calls == 4) throw Cancelled{};
                                               }}),
               Cancelled);
  // The output folder itself remains, since it is made before the workspace, but it has to be
  // empty.
  EXPECT_TRUE(base::testing::names_in(output.parent_path()).empty());
}

}  // namespace
