/*
 * Checks model discovery against real folders in a temporary directory. The fixture writes a
 * manifest and its files, optionally altering the manifest, and the tests compare the display
 * names found. The first test covers registration, reuse and re-reading after a change; the second
 * breaks one model in many ways beside a sound one; the third takes the root away and brings it
 * back.
 */
#include "vellox/inference/common_models.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/testing/fixtures.hpp"
#include "vellox/testing/network_models.hpp"

namespace vellox::inference::common_models {
namespace {

namespace fs = std::filesystem;
using testing::NetworkModelFile;

// fill sets only the sixteen bytes of tensor data, so two files with the same context have the
// same size and different digests.
std::string gguf(std::uint32_t context, std::uint8_t fill) {
  const base::Bytes bytes =
      vellox::testing::gguf_model_file({{"general.architecture", std::string("llama")},
                                        {"llama.context_length", context},
                                        {"tokenizer.chat_template", std::string("{{ messages }}")}},
                                       {{"w", 0, 4, base::Bytes(16, fill)}});
  return std::string(bytes.begin(), bytes.end());
}

// Carries no metadata, unlike gguf, and so stands for a later shard of a split model.
std::string shard(std::uint8_t fill) {
  const base::Bytes bytes =
      vellox::testing::gguf_model_file({}, {{"x", 0, 2, base::Bytes(8, fill)}});
  return std::string(bytes.begin(), bytes.end());
}

const std::string ARTIFACT = std::string(64, 'a');

// Three GGUF members that form two bundles: a pair of shards in a subdirectory and a single file
// with an upper-case suffix. The README is not a GGUF member and must not keep the model from
// being complete.
std::vector<NetworkModelFile> sample_files() {
  return {{"Q4_K_M/Model-Q4_K_M-00001-of-00002.gguf", gguf(512, 1), ARTIFACT},
          {"Q4_K_M/Model-Q4_K_M-00002-of-00002.gguf", shard(2), ARTIFACT},
          {"model.GGUF", gguf(256, 3), ARTIFACT},
          {"README.md", "weights for tests", ARTIFACT}};
}

class CommonModels : public ::testing::Test {
 protected:
  // The temporary directory may itself be reached through a link, and discovery refuses members
  // whose canonical path differs, so the root is resolved first.
  CommonModels() : root_(base::real_path_strict(dir_.path()) / "models") {
    fs::create_directories(root_);
  }
  fs::path write(const std::string& id, const std::vector<NetworkModelFile>& files,
                 const std::function<void(base::Json&)>& change = nullptr) {
    base::Json manifest = testing::network_model_manifest(id, files);
    manifest["repository"] = "org/" + id.substr(0, 6);
    // Runs after the manifest is built and before it is written, so a case can make the manifest
    // disagree with the files on disk.
    if (change) change(manifest);
    return testing::write_network_model(root_, id, files, manifest);
  }
  // The display names, which carry the repository and the bundle name.
  static std::multiset<std::string> identities(
      const std::map<std::string, RegisteredTextCapsule>& found) {
    // A multiset keeps duplicates, so two capsules with the same display name are counted twice.
    std::multiset<std::string> out;
    for (const auto& [id, registration] : found) {
      EXPECT_EQ(id, registration.capsule.capsule_id);
      out.insert(registration.capsule.display_name);
    }
    return out;
  }
  // Must stay declared before root_, whose initialiser reads it.
  base::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(CommonModels, RegistersEveryCompleteBundleWithItsOriginDigests) {
  const std::string id = testing::network_plan_id(1);
  write(id, sample_files());
  CommonModelCapsuleDiscovery discover(root_);
  const auto found = discover();
  const std::string repository = "org/" + id.substr(0, 6);
  EXPECT_EQ(identities(found),
            (std::multiset<std::string>{repository + " / Model-Q4_K_M", repository + " / model"}));
  for (const auto& [capsule_id, registration] : found) {
    EXPECT_EQ(registration.capsule.source_class, "vellox");
    // Picks the sharded bundle, whose digests must come in shard order: first the file with
    // metadata, then the bare shard.
    if (registration.private_files.size() == 2) {
      EXPECT_EQ(registration.expected_sha256,
                (std::vector<std::string>{format::sha256_bytes(sample_files()[0].content),
                                          format::sha256_bytes(sample_files()[1].content)}));
    }
  }
  // Unchanged: the cached registrations come back as they were.
  EXPECT_EQ(discover(), found);

  // A member rewritten in place with bytes of the same size: revalidation fails, the model is
  // read afresh within the same call and registered with its new fingerprint.
  const fs::path member = root_ / id / "artifacts" / ARTIFACT / "model.GGUF";
  // Differs from the sample's gguf(256, 3) only in its tensor bytes. The manifest is not touched,
  // so the change has to be noticed on the member itself.
  base::testing::write_file(member, gguf(256, 9));
  const auto single = [](const std::map<std::string, RegisteredTextCapsule>& map) {
    for (const auto& [capsule_id, registration] : map) {
      if (registration.private_files.size() == 1) return registration;
    }
    throw std::logic_error("no single-file model");
  };
  const auto again = discover();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(single(again).private_fingerprint, single(found).private_fingerprint);
  EXPECT_EQ(single(again).capsule.display_name, single(found).capsule.display_name);
}

TEST_F(CommonModels, LeavesOutEveryModelOrBundleThatFailsItsChecks) {
  const std::string good = testing::network_plan_id(1);
  write(good, {{"model.gguf", gguf(256, 3), ARTIFACT}});
  const std::string good_identity = "org/" + good.substr(0, 6) + " / model";
  const std::string bad = testing::network_plan_id(2);
  const auto with_bad = [&](const std::function<void()>& make) {
    // Clears the previous case, so each one starts with only the sound model beside it.
    fs::remove_all(root_ / bad);
    make();
    // A new discovery object for each case means that no cached registration can hide a failure.
    std::multiset<std::string> out = identities(CommonModelCapsuleDiscovery(root_)());
    // Erasing by key returns the number removed, so this also proves that the sound model was
    // found exactly once despite its neighbour.
    EXPECT_EQ(out.erase(good_identity), 1u);
    return out;
  };
  const std::string whole = "org/" + bad.substr(0, 6) + " / model";
  const struct {
    const char* name;
    std::function<void()> make;
    std::multiset<std::string> expected;
  } cases[] = {
      {"a sound model",
       [&] {
         write(bad, {{"model.gguf", gguf(128, 4), ARTIFACT}});
       },
       {whole}},
      {"manifest missing",
       [&] {
         write(bad, {{"model.gguf", gguf(128, 4), ARTIFACT}});
         fs::remove(root_ / bad / "vellox-model.json");
       },
       {}},
      {"manifest empty",
       [&] {
         write(bad, {{"model.gguf", gguf(128, 4), ARTIFACT}});
         base::testing::write_file(root_ / bad / "vellox-model.json", "");
       },
       {}},
      {"manifest a link",
       [&] {
         write(bad, {{"model.gguf", gguf(128, 4), ARTIFACT}});
         fs::rename(root_ / bad / "vellox-model.json", root_ / bad / "real.json");
         fs::create_symlink("real.json", root_ / bad / "vellox-model.json");
       },
       {}},
      {"only one shard listed",
       [&] {
         // The lone shard is dropped, but the single-file model in the same directory is still
         // registered: an incomplete bundle does not refuse its model.
         write(bad, {{"m-00001-of-00002.gguf", gguf(128, 4), ARTIFACT},
                     {"model.gguf", gguf(128, 5), ARTIFACT}});
       },
       {whole}},
      {"a member is a link",
       [&] {
         write(bad, {{"model.gguf", gguf(128, 4), ARTIFACT}});
         // The link points to a file in the same folder with the right bytes, and is refused all
         // the same for being a link.
         const fs::path member = root_ / bad / "artifacts" / ARTIFACT / "model.gguf";
         fs::rename(member, member.parent_path() / "inside.bin");
         fs::create_symlink("inside.bin", member);
       },
       {}},
      {"a member of another size",
       [&] {
         // Only the stated size is altered; the file stays as written.
         write(bad, {{"model.gguf", gguf(128, 4), ARTIFACT}},
               [](base::Json& m) { m["files"].as_array()[0]["bytes"] = 1; });
       },
       {}},
      {"a member listed twice",
       [&] {
         const NetworkModelFile file{"model.gguf", gguf(128, 4), ARTIFACT};
         write(bad, {file, file});
       },
       {}},
      {"the same path under two artifacts",
       [&] {
         // Different fills make the two files differ in content, and both are expected under the
         // same display name because the artifact is not part of it.
         write(bad, {{"model.gguf", gguf(128, 4), ARTIFACT},
                     {"model.gguf", gguf(128, 6), std::string(64, 'b')}});
       },
       {whole, whole}},
      {"artifacts folder a link",
       [&] {
         write(bad, {{"model.gguf", gguf(128, 4), ARTIFACT}});
         fs::rename(root_ / bad / "artifacts", root_ / bad / "elsewhere");
         fs::create_symlink("elsewhere", root_ / bad / "artifacts");
       },
       {}},
      {"folder a link to a model",
       [&] {
         // The model moved outside is sound in itself, so the empty result comes from the folder
         // being a link. Moving it also keeps plan 3 from being found under the root.
         write(testing::network_plan_id(3), {{"model.gguf", gguf(128, 4), ARTIFACT}});
         fs::rename(root_ / testing::network_plan_id(3), dir_.path() / "outside");
         fs::create_symlink(dir_.path() / "outside", root_ / bad);
       },
       {}},
      {"upper-case folder name",
       [&] {
         std::string upper = bad;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write(upper, {{"model.gguf", gguf(128, 4), ARTIFACT}});
         fs::rename(root_ / upper, root_ / (upper + "-moved"));
       },
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(with_bad(c.make), c.expected) << c.name;
}

TEST_F(CommonModels, AnUnusableRootGivesNothingUntilItIsBack) {
  write(testing::network_plan_id(1), {{"model.gguf", gguf(256, 3), ARTIFACT}});
  // The folder behind the link is the valid root used below, so only the link explains the empty
  // answer. The object is made before the link exists.
  CommonModelCapsuleDiscovery linked(dir_.path() / "link");
  fs::create_symlink(root_, dir_.path() / "link");
  EXPECT_TRUE(linked().empty());

  CommonModelCapsuleDiscovery discover(root_);
  EXPECT_EQ(discover().size(), 1u);
  fs::rename(root_, dir_.path() / "away");
  EXPECT_TRUE(discover().empty());
  fs::rename(dir_.path() / "away", root_);
  // The same object is used throughout: a failed listing must not leave it unable to find the
  // model again.
  EXPECT_EQ(discover().size(), 1u);
}

}  // namespace
}  // namespace vellox::inference::common_models
