// The broker's caller check: its pieces, then the whole check run by a probe program started
// from a stand-in agent in a bundle laid out as installed.
#include "device-signer/src/peer_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/testing/files.hpp"
#include "device-signer/src/common.hpp"
#include "device-signer/src/testing/signed_tree.hpp"

namespace device_signer::peer_identity {
namespace {

namespace fs = std::filesystem;
using testing::SignedTree;

TEST(PeerIdentity, ResourcesPathOfBothLayouts) {
  const std::string own(OWN_IDENTIFIER);
  EXPECT_EQ(resources_path("/Applications/Vellox AI.app/Contents/Helpers/VelloxDeviceSigner.app/"
                           "Contents/MacOS/VelloxDeviceSigner",
                           own),
            "/Applications/Vellox AI.app/Contents/Resources");
  EXPECT_EQ(resources_path("/A/Vellox.app/Contents/Resources/VelloxDeviceSigner", own),
            "/A/Vellox.app/Contents/Resources");
  for (const char* refused : {
           "/A/Vellox.app/Contents/MacOS/VelloxDeviceSigner",     // neither layout
           "/A/Vellox/Contents/Resources/VelloxDeviceSigner",     // not an .app
           "A/Vellox.app/Contents/Resources/VelloxDeviceSigner",  // relative
           "/A/../Vellox.app/Contents/Resources/VelloxDeviceSigner",
           "/A/./Vellox.app/Contents/Resources/VelloxDeviceSigner",
           "/Contents/Resources/VelloxDeviceSigner",
       }) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(resources_path(refused, own), Failure);
  }
  EXPECT_THROW(
      resources_path("/A/Vellox.app/Contents/Resources/VelloxDeviceSigner", "ai.vellox.local"),
      Failure);
  EXPECT_EQ(helper_name(OWN_IDENTIFIER), "VelloxDeviceSigner");
}

TEST(PeerIdentity, OpensOnlyExecutablesOnSafePaths) {
  SignedTree tree;
  const fs::path program = tree.install("/bin/true", "safe/program");
  EXPECT_TRUE(open_secure_executable(program.string()));

  const fs::path link = tree.root() / "safe/link";
  fs::create_symlink(program, link);
  const fs::path folder_link = tree.root() / "linked";
  fs::create_directory_symlink(tree.root() / "safe", folder_link);
  const fs::path empty = tree.install("/bin/true", "safe/empty");
  ::truncate(empty.c_str(), 0);
  const fs::path plain = tree.install("/bin/true", "safe/plain");
  ::chmod(plain.c_str(), 0600);
  const fs::path linked_twice = tree.install("/bin/true", "safe/twice");
  fs::create_hard_link(linked_twice, tree.root() / "safe/twice-again");
  const fs::path writable = tree.install("/bin/true", "open/program");
  ::chmod(writable.parent_path().c_str(), 0775);
  const fs::path writable_file = tree.install("/bin/true", "safe/writable");
  ::chmod(writable_file.c_str(), 0722);

  const std::string base = program.string();
  for (const std::string& path : std::vector<std::string>{
           link.string(), (folder_link / "program").string(), empty.string(), plain.string(),
           linked_twice.string(), writable.string(), writable_file.string(),
           (tree.root() / "safe").string(), "relative/program",
           base.substr(0, base.rfind('/')) + "//program", base + "/",
           base.substr(0, base.rfind('/')) + "/./program",
           base.substr(0, base.rfind('/')) + "/../safe/program", "/" + std::string(1100, 'a'),
           std::string("/bin/tr\0ue", 10), (tree.root() / "safe/missing").string()}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(open_secure_executable(path), Failure);
  }
}

TEST(PeerIdentity, SameFileSeesAnyChange) {
  struct stat first {};
  ASSERT_EQ(::stat("/bin/true", &first), 0);
  EXPECT_TRUE(same_file(first, first));
  for (int field = 0; field < 6; ++field) {
    struct stat changed = first;
    switch (field) {
      case 0:
        changed.st_ino += 1;
        break;
      case 1:
        changed.st_size += 1;
        break;
      case 2:
        changed.st_mtim.tv_nsec += 1;
        break;
      case 3:
        changed.st_ctim.tv_sec += 1;
        break;
      case 4:
        changed.st_nlink += 1;
        break;
      case 5:
        changed.st_gid += 1;
        break;
    }
    EXPECT_FALSE(same_file(first, changed)) << field;
  }
}

// A bundle with the probe as the signer and a shell as the agent that starts it.
class InstalledBundle : public ::testing::Test {
 protected:
  static constexpr const char* HELPER =
      "Vellox.app/Contents/Helpers/VelloxDeviceSigner.app/Contents/MacOS/VelloxDeviceSigner";
  static constexpr const char* AGENT = "Vellox.app/Contents/Resources/runtime/vellox-razod-agent";

  void SetUp() override {
    probe_ = tree_.install(VELLOX_PEER_PROBE, HELPER);
    agent_ = tree_.install("/bin/sh", AGENT);
  }

  void sign_all(std::vector<SignedTree::Signature> extra = {}) const {
    std::vector<SignedTree::Signature> rows{
        {.file = probe_, .identifier = std::string(OWN_IDENTIFIER)},
        {.file = agent_, .identifier = "vellox-razod-agent"}};
    rows.insert(rows.end(), extra.begin(), extra.end());
    SignedTree::sign(probe_, rows);
  }

  // The verdict of the probe started by the shell at `agent` (the "; exit" keeps the shell as
  // the probe's parent instead of letting it exec the probe).
  std::string verdict(const fs::path& agent, const fs::path& probe) const {
    const base::process::CapturedRun run = base::process::run_captured(
        {.argv = {agent.string(), "-c", "\"$0\"; exit $?", probe.string()},
         .environment = {{"PATH", "/usr/bin:/bin"}}});
    return run.out;
  }

  SignedTree tree_;
  fs::path probe_;
  fs::path agent_;
};

TEST_F(InstalledBundle, AuthorizesTheAgentOfTheSameBundle) {
  sign_all();
  EXPECT_EQ(verdict(agent_, probe_), "authorized\n");
  // The signer directly in the bundle's Resources folder is the other accepted layout.
  const fs::path resources_probe =
      tree_.install(VELLOX_PEER_PROBE, "Vellox.app/Contents/Resources/VelloxDeviceSigner");
  SignedTree::sign(resources_probe,
                   {{.file = resources_probe, .identifier = std::string(OWN_IDENTIFIER)},
                    {.file = agent_, .identifier = "vellox-razod-agent"}});
  EXPECT_EQ(verdict(agent_, resources_probe), "authorized\n");
}

TEST_F(InstalledBundle, RefusesWrongSignaturesPathsAndCopies) {
  // Not started by the agent at all: this test is the parent.
  sign_all();
  EXPECT_EQ(base::process::run_captured({.argv = {probe_.string()}}).out, "unauthorized\n");

  // The agent signed by another team, or under another identifier.
  SignedTree::sign(probe_,
                   {{.file = probe_, .identifier = std::string(OWN_IDENTIFIER)},
                    {.file = agent_, .identifier = "vellox-razod-agent", .team = "ABCDEFGHIJ"}});
  EXPECT_EQ(verdict(agent_, probe_), "unauthorized\n");
  SignedTree::sign(probe_, {{.file = probe_, .identifier = std::string(OWN_IDENTIFIER)},
                            {.file = agent_, .identifier = "vellox-razod-agent-2"}});
  EXPECT_EQ(verdict(agent_, probe_), "unauthorized\n");
  // The signer itself unsigned.
  SignedTree::sign(probe_, {{.file = agent_, .identifier = "vellox-razod-agent"}});
  EXPECT_EQ(verdict(agent_, probe_), "unauthorized\n");

  // A correctly signed agent copy that runs from a folder other than .../runtime/.
  const fs::path elsewhere =
      tree_.install("/bin/sh", "Vellox.app/Contents/Resources/bin/vellox-razod-agent");
  sign_all();
  EXPECT_EQ(verdict(elsewhere, probe_), "unauthorized\n");
  // A signed agent of another bundle: its code directory hash differs from the expected file's.
  const fs::path other_agent =
      tree_.install("/bin/sh", "Other.app/Contents/Resources/runtime/vellox-razod-agent");
  std::ofstream(other_agent, std::ios::app) << '\0';  // still runs, but is another file
  sign_all({{.file = other_agent, .identifier = "vellox-razod-agent"}});
  EXPECT_EQ(verdict(other_agent, probe_), "unauthorized\n");
  // A group-writable folder on the signer's path.
  sign_all();
  ::chmod((tree_.root() / "Vellox.app/Contents/Helpers").c_str(), 0775);
  EXPECT_EQ(verdict(agent_, probe_), "unauthorized\n");
  ::chmod((tree_.root() / "Vellox.app/Contents/Helpers").c_str(), 0755);
  EXPECT_EQ(verdict(agent_, probe_), "authorized\n");
}

}  // namespace
}  // namespace device_signer::peer_identity
