/*
 * Checks the signing key file on a real file system, from its creation and reading back to the
 * entries that must be refused. Refusals are compared by their error code, with "none" standing
 * for a call that did not fail. Each test works in its own temporary folder, and the two that
 * depend on permissions or ownership take account of whether they run as root.
 */
#include "vellox-razod-agent/src/stores/network_observability/network_observability.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox_razod_agent::network_observability {
namespace {

namespace fs = std::filesystem;

// Has the right length, so a case that writes it unchanged can be refused only for its mode, its
// links or its owner.
const std::string SEED(32, '\x5a');

// Only NetworkObservabilityFailure is turned into a code. Any other exception escapes and fails
// the test.
std::string failure_code(const std::function<void()>& body) {
  try {
    body();
  } catch (const NetworkObservabilityFailure& failure) {
    return std::string(code(failure.error()));
  }
  return "none";
}

TEST(NetworkSigningKey, IsMadeOnceOwnerOnlyAndReadBackAsTheSameKey) {
  base::testing::TempDir dir;
  const fs::path path = dir.path() / SIGNING_KEY_FILE;
  const NetworkSigningKey made = load_or_create_network_signing_key(path);
  struct stat entry {};
  ASSERT_EQ(::lstat(path.c_str(), &entry), 0);
  EXPECT_TRUE(S_ISREG(entry.st_mode));
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(entry.st_mode & 07777, 0600u);
  EXPECT_EQ(entry.st_size, 32);
  // The file holds the raw seed: its public key is the one the key reports.
  const std::string seed = base::testing::read_file(path);
  EXPECT_EQ(base::crypto::ed25519_public_key(base::as_bytes(std::string_view(seed))),
            made.public_key());
  // The file exists now, so this call takes the reading path. An equal public key shows that no
  // second seed was made.
  EXPECT_EQ(load_or_create_network_signing_key(path).public_key(), made.public_key());
  EXPECT_EQ(read_signing_key(path).public_key(), made.public_key());
  EXPECT_EQ(base::testing::read_file(path), seed);

  // What it signs verifies under its public key.
  const std::string message = "announce";
  const auto signature = made.sign(base::as_bytes(std::string_view(message)));
  EXPECT_TRUE(
      base::crypto::ed25519_verify_strict(made.public_key(), base::as_bytes(message), signature));
}

TEST(NetworkSigningKey, FilesThatAreNotPrivateSingleKeysAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& key, const fs::path& dir)> make;
  };
  const std::vector<Case> cases = {
      {"readable by others",
       [](const fs::path& key, const fs::path&) { base::testing::write_file(key, SEED, 0644); }},
      {"writable by the group",
       [](const fs::path& key, const fs::path&) { base::testing::write_file(key, SEED, 0620); }},
      {"a second hard link",
       [](const fs::path& key, const fs::path& dir) {
         base::testing::write_file(key, SEED, 0600);
         fs::create_hard_link(key, dir / "other-name");
       }},
      {"a link to a valid key file",
       [](const fs::path& key, const fs::path& dir) {
         // The target would pass every check under its own name, so the refusal must come from the
         // link.
         base::testing::write_file(dir / "real", SEED, 0600);
         fs::create_symlink(dir / "real", key);
       }},
      {"a link to nothing",
       [](const fs::path& key, const fs::path& dir) { fs::create_symlink(dir / "none", key); }},
      {"31 bytes", [](const fs::path& key,
                      const fs::path&) { base::testing::write_file(key, SEED.substr(1), 0600); }},
      {"33 bytes", [](const fs::path& key,
                      const fs::path&) { base::testing::write_file(key, SEED + "x", 0600); }},
      {"empty (a write that never finished)",
       [](const fs::path& key, const fs::path&) { base::testing::write_file(key, "", 0600); }},
      {"a folder", [](const fs::path& key, const fs::path&) { fs::create_directory(key); }},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps "real", "other-name" and the key of one case out of the
    // next.
    base::testing::TempDir dir;
    const fs::path key = dir.path() / SIGNING_KEY_FILE;
    c.make(key, dir.path());
    // Taken without following links, so the link to nothing is seen as a link both before and
    // after. A changed type would show that a refused entry had been replaced.
    const auto before = fs::symlink_status(key).type();
    // The creating call runs first because it is the one that could overwrite an entry. It must
    // refuse what it finds instead of making a new key.
    EXPECT_EQ(failure_code([&] { load_or_create_network_signing_key(key); }),
              "network_observability_state")
        << c.name;
    EXPECT_EQ(failure_code([&] { read_signing_key(key); }), "network_observability_state")
        << c.name;
    EXPECT_EQ(fs::symlink_status(key).type(), before) << c.name;
  }
}

TEST(NetworkSigningKey, NoKeyIsMadeInAFolderThatCannotBeWritten) {
  base::testing::TempDir dir;
  const fs::path folder = dir.path() / "read-only";
  fs::create_directory(folder);
  const fs::path key = folder / SIGNING_KEY_FILE;
  // Runs without root rights because root ignores the permission bits of a folder and could create
  // the file anyway.
  EXPECT_TRUE(base::testing::run_unprivileged(dir.path(), [&] {
    // Read and search rights remain, so the key can be seen to be missing, but creating it fails.
    // That error is not file_exists, so it becomes State without an attempt to read.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    return failure_code([&] { load_or_create_network_signing_key(key); }) ==
               "network_observability_state" &&
           !fs::exists(key);
  }));
}

TEST(NetworkSigningKey, AKeyFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  base::testing::TempDir dir;
  const fs::path key = dir.path() / SIGNING_KEY_FILE;
  base::testing::write_file(key, SEED, 0600);
  // Only the owner changes: size, mode and link count stay valid. Root could still read the file,
  // so the owner check is what must refuse it.
  ASSERT_EQ(
      ::lchown(key.c_str(), base::testing::UNPRIVILEGED_USER, base::testing::UNPRIVILEGED_USER), 0);
  EXPECT_EQ(failure_code([&] { load_or_create_network_signing_key(key); }),
            "network_observability_state");
}

}  // namespace
}  // namespace vellox_razod_agent::network_observability
