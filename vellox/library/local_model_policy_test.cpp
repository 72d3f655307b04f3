/*
 * Exercises the policy store against real files in a temporary folder. The tests follow a policy
 * from absent to written, switch it on and off to watch the generations change, and check that a
 * commit guard keeps a switch-off waiting. Others plant damaged documents, links and lock files,
 * or inject file-system errors, and then check both the reported message and what is left on disk.
 * Expected messages are compared in full, so changing the text of an error in the store breaks
 * tests here.
 */
#include "vellox/library/local_model_policy.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"

namespace {

using base::Json;
using base::JsonObject;
using base::testing::mode_of;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::errors::VelloxError;
using vellox::local_model_policy::LocalModelConsentRevoked;
using vellox::local_model_policy::LocalModelPolicyStore;
using vellox::local_model_policy::MAX_POLICY_BYTES;
namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Has the form of a generation, but no store in these tests issued it.
const std::string G(64, 'a');

// Returns the message of a VelloxError, or "" when the call succeeds, so a case that expects a
// message also fails when nothing is thrown. Other exceptions pass through and fail the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const VelloxError& error) {
    return error.what();
  }
  return "";
}

// True when another open of the lock file can take the lock right now.
bool lock_is_free(const fs::path& lock) {
  // flock belongs to the open file description, so this separate open competes with a guard even
  // inside the same process.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  // A lock file that cannot be opened counts as free, so a true result alone does not prove that
  // the file exists.
  if (fd < 0) return true;
  // LOCK_NB makes the probe return at once instead of waiting. If it does get the lock, the close
  // below gives it back.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The fixture names the paths but does not create the state folder, so tests can see whether the
// store itself created anything.
class PolicyStore : public ::testing::Test {
 protected:
  // Injected faults are not tied to a test object. Clearing them here keeps a test that stops
  // early from breaking the next one.
  void TearDown() override { base::clear_fs_faults(); }
  fs::path root() const { return dir / "state"; }
  fs::path policy() const { return root() / "local-model-policy.json"; }
  fs::path lock() const { return root() / "local-model-policy.lock"; }
  void write_policy(const std::string& text) {
    fs::create_directories(root());
    write_file(policy(), text, 0600);
  }

  TempDir dir;
};

TEST_F(PolicyStore, AbsentPolicyReadsAsDefaultAndSwitchingOffWritesIt) {
  LocalModelPolicyStore store(root());
  EXPECT_EQ(store.path(), policy());
  EXPECT_EQ(store.status(), LocalModelPolicyStore::default_document());
  EXPECT_TRUE(dir.empty());  // reading creates nothing

  // The default is already off, yet this writes: the default document has a null updated_at, which
  // marks a policy that was never stored.
  const Json off = store.set_automatic_protection(false);
  // The mask drops the file type and special bits and leaves only the permission bits.
  EXPECT_EQ(mode_of(root()) & 0777, 0700u);
  EXPECT_EQ(mode_of(lock()) & 0777, 0600u);
  EXPECT_EQ(mode_of(policy()) & 0777, 0600u);
  EXPECT_EQ(off.at("automatic_protection"), Json(false));
  EXPECT_TRUE(off.at("enabled_at").is_null());
  EXPECT_TRUE(off.at("generation").is_null());
  EXPECT_TRUE(off.at("updated_at").is_string());
  EXPECT_EQ(read_file(policy()), vellox::format::canonical_json(off));
  EXPECT_EQ(names_in(root()),
            (std::vector<std::string>{"local-model-policy.json", "local-model-policy.lock"}));
  EXPECT_EQ(store.status(), off);
  // The lock file carries no data; only the flock on it matters.
  EXPECT_EQ(read_file(lock()), "");
}

TEST_F(PolicyStore, GenerationsFollowEverySwitch) {
  LocalModelPolicyStore store(root());
  const Json first = store.set_automatic_protection(true);
  const std::string g1 = first.at("generation").as_string();
  EXPECT_TRUE(base::is_lower_hex(g1, 64));
  // Both members come from a single reading of the clock, so they are equal on the first switch-on
  // however slowly the test runs.
  EXPECT_EQ(first.at("enabled_at"), first.at("updated_at"));
  const std::string bytes = read_file(policy());
  EXPECT_EQ(bytes.back(), '\n');
  // The canonical form sorts its keys, which puts automatic_protection first.
  EXPECT_TRUE(bytes.starts_with("{\"automatic_protection\":true,\"enabled_at\":"));

  // Switching on again writes nothing and keeps the generation.
  const auto inode = base::lstat_path(policy())->inode;
  EXPECT_EQ(store.set_automatic_protection(true), first);
  // A write replaces the file through a rename and would give it another inode, so an equal inode
  // shows that nothing was written, not just that the content matches.
  EXPECT_EQ(base::lstat_path(policy())->inode, inode);
  EXPECT_NO_THROW(store.require_generation(g1));

  const Json off = store.set_automatic_protection(false);
  EXPECT_EQ(off.at("enabled_at"), first.at("enabled_at"));  // switching off keeps it
  EXPECT_TRUE(off.at("generation").is_null());
  const Json again = store.set_automatic_protection(true);
  EXPECT_EQ(again.at("enabled_at"), first.at("enabled_at"));
  const std::string g2 = again.at("generation").as_string();
  // Had the generation come back, a job started before the switch-off could go on under the later
  // consent.
  EXPECT_NE(g1, g2);

  struct Case {
    std::optional<std::string> generation;
    bool holds;
  };
  // The current generation, a superseded one, none at all and an empty one; only the first may
  // hold.
  for (const Case& c :
       std::vector<Case>{{g2, true}, {g1, false}, {std::nullopt, false}, {std::string(), false}}) {
    SCOPED_TRACE(c.generation.value_or("(absent)"));
    if (c.holds) {
      EXPECT_NO_THROW(store.require_generation(c.generation));
    } else {
      EXPECT_THAT([&] { store.require_generation(c.generation); },
                  ThrowsMessage<LocalModelConsentRevoked>(StrEq("local_model_automation_revoked")));
    }
  }
  store.set_automatic_protection(false);
  // g2 was the latest generation, but with protection off not even that one is accepted.
  EXPECT_THROW(store.require_generation(g2), LocalModelConsentRevoked);
  EXPECT_THROW(store.commit_guard(g2), LocalModelConsentRevoked);
}

TEST_F(PolicyStore, CommitGuardHoldsTheLockForItsScope) {
  LocalModelPolicyStore store(root());
  const std::string g = store.set_automatic_protection(true).at("generation").as_string();
  {
    const auto guard = store.commit_guard(g);
    EXPECT_TRUE(guard.held());
    EXPECT_FALSE(lock_is_free(lock()));
    // Reading only takes the in-process lock, so it never waits for a commit.
    EXPECT_EQ(LocalModelPolicyStore(root()).status().at("generation"), Json(g));
  }
  EXPECT_TRUE(lock_is_free(lock()));

  // A switch-off from another store waits for the open guard, so a commit that passed its guard
  // finishes under the consent it proved.
  {
    // The optional lets reset() release the guard at a chosen moment, while the other thread is
    // still waiting for it.
    auto guard = std::make_optional(store.commit_guard(g));
    std::jthread switch_off([&] { LocalModelPolicyStore(root()).set_automatic_protection(false); });
    // Gives the other thread time to reach the lock. If it is slower than this, the next check
    // still passes, so a busy machine cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // This reads the policy without the file lock, so it returns although the guard is held, and
    // it still sees the old consent.
    EXPECT_NO_THROW(store.require_generation(g));
    guard.reset();
    switch_off.join();
    // The join above guarantees that the switch-off has been written before this check.
    EXPECT_THROW(store.require_generation(g), LocalModelConsentRevoked);
  }
  // Protection goes on again so that the refusal below comes from the wrong generation and not
  // from the switch being off.
  store.set_automatic_protection(true);
  // A refused guard releases the lock before the error reaches the caller.
  EXPECT_THROW((void)store.commit_guard(std::string(64, 'b')), LocalModelConsentRevoked);
  EXPECT_TRUE(lock_is_free(lock()));
}

TEST_F(PolicyStore, RefusesDamagedAndUnsafePolicyFiles) {
  // Builds a version-2 document without automatic_protection and generation; each case supplies
  // those two, plus any member it wants to add.
  const auto v2 = [](const std::string& extra) {
    return "{\"format\":\"vellox-local-model-policy\",\"version\":2,\"enabled_at\":null,"
           "\"updated_at\":null," +
           extra + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // The message shows which check refused the text. "version 2 without generation" has the five
  // version-1 names, so it passes the name check and fails on the generation. "version 1 with a
  // generation" has the version-2 names and is refused by the version-1 branch. The oversized text
  // is only spaces, so getting "too large" instead of "unreadable" shows that the size is judged
  // before the parsing.
  const std::vector<Case> cases = {
      {"not JSON", "{", "local model policy is unreadable"},
      {"not UTF-8", "\"\xFF\"", "local model policy is unreadable"},
      {"an array", "[]", "local model policy has an invalid schema"},
      {"extra member", v2("\"automatic_protection\":false,\"generation\":null,\"x\":1"),
       "local model policy has an invalid schema"},
      {"missing member",
       "{\"format\":\"vellox-local-model-policy\",\"version\":2,\"automatic_protection\":false,"
       "\"generation\":null,\"enabled_at\":null}",
       "local model policy has an invalid schema"},
      {"other format",
       "{\"format\":\"x\",\"version\":2,\"enabled_at\":null,\"updated_at\":null,"
       "\"automatic_protection\":false,\"generation\":null}",
       "local model policy has an invalid schema"},
      {"version 3",
       "{\"format\":\"vellox-local-model-policy\",\"version\":3,\"enabled_at\":null,"
       "\"updated_at\":null,\"automatic_protection\":false,\"generation\":null}",
       "local model policy has an invalid schema"},
      {"version 2.0",
       "{\"format\":\"vellox-local-model-policy\",\"version\":2.0,\"enabled_at\":null,"
       "\"updated_at\":null,\"automatic_protection\":false,\"generation\":null}",
       "local model policy has an invalid schema"},
      {"version true",
       "{\"format\":\"vellox-local-model-policy\",\"version\":true,\"enabled_at\":null,"
       "\"updated_at\":null,\"automatic_protection\":false,\"generation\":null}",
       "local model policy has an invalid schema"},
      {"protection 1", v2("\"automatic_protection\":1,\"generation\":null"),
       "local model policy has an invalid schema"},
      {"time not a string",
       "{\"format\":\"vellox-local-model-policy\",\"version\":2,\"enabled_at\":5,"
       "\"updated_at\":null,\"automatic_protection\":false,\"generation\":null}",
       "local model policy has an invalid schema"},
      {"version 1 with a generation",
       "{\"format\":\"vellox-local-model-policy\",\"version\":1,\"enabled_at\":null,"
       "\"updated_at\":null,\"automatic_protection\":false,\"generation\":null}",
       "local model policy has an invalid schema"},
      {"version 2 without generation",
       "{\"format\":\"vellox-local-model-policy\",\"version\":2,\"enabled_at\":null,"
       "\"updated_at\":null,\"automatic_protection\":false}",
       "local model policy has an invalid generation"},
      {"upper-case generation",
       v2("\"automatic_protection\":true,\"generation\":\"" + std::string(64, 'A') + "\""),
       "local model policy has an invalid generation"},
      {"63 digits",
       v2("\"automatic_protection\":true,\"generation\":\"" + std::string(63, 'a') + "\""),
       "local model policy has an invalid generation"},
      {"generation while off", v2("\"automatic_protection\":false,\"generation\":\"" + G + "\""),
       "local model policy has an invalid generation"},
      {"null generation while on", v2("\"automatic_protection\":true,\"generation\":null"),
       "local model policy has an invalid generation"},
      {"one byte over the bound", std::string(MAX_POLICY_BYTES + 1, ' '),
       "local model policy is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_policy(c.text);
    LocalModelPolicyStore store(root());
    EXPECT_EQ(error_of([&] { store.status(); }), c.message);
    // A damaged file blocks every change, switching off included, and stays as it was.
    EXPECT_EQ(error_of([&] { store.set_automatic_protection(false); }), c.message);
    // Compared byte for byte, so even a rewrite with the same meaning would be noticed.
    EXPECT_EQ(read_file(policy()), c.text);
  }

  // Exactly the bound is read; a later repeated key replaces an earlier one.
  std::string padded =
      v2("\"automatic_protection\":true,\"automatic_protection\":false,"
         "\"generation\":null");
  // Spaces after the closing brace are legal JSON, so the file reaches exactly MAX_POLICY_BYTES
  // without a change in meaning.
  padded += std::string(MAX_POLICY_BYTES - padded.size(), ' ');
  write_policy(padded);
  // If the first value had won, protection would be on with a null generation and status() would
  // throw.
  EXPECT_EQ(LocalModelPolicyStore(root()).status().at("automatic_protection"), Json(false));
}

TEST_F(PolicyStore, LinksAtThePolicyPath) {
  fs::create_directories(root());
  // A dangling link is no policy, but a change refuses to replace it and leaves no temporary.
  base::testing::make_symlink(dir / "nowhere", policy());
  LocalModelPolicyStore store(root());
  EXPECT_EQ(store.status(), LocalModelPolicyStore::default_document());
  // Reading treats the link as absent and passes, so this message comes from the link check just
  // before the commit.
  EXPECT_EQ(error_of([&] { store.set_automatic_protection(true); }),
            "local model policy is unsafe");
  EXPECT_EQ(names_in(root()),
            (std::vector<std::string>{"local-model-policy.json", "local-model-policy.lock"}));

  // A link to a valid policy is refused on reading.
  LocalModelPolicyStore other(dir / "other");
  // The link's target is a complete, valid policy, so the link itself is the only reason left for
  // a refusal.
  other.set_automatic_protection(true);
  // Removes the dangling link itself; fs::remove does not follow links.
  fs::remove(policy());
  base::testing::make_symlink(other.path(), policy());
  EXPECT_EQ(error_of([&] { store.status(); }), "local model policy is unsafe");
}

TEST_F(PolicyStore, EarlierFilesReadWithADerivedGeneration) {
  // Spacing and key order of the file do not matter: the digest is over the canonical form.
  const std::string on =
      "{ \"version\": 1, \"format\": \"vellox-local-model-policy\", \"automatic_protection\": true,"
      " \"updated_at\": \"2026-01-01T00:00:00Z\", \"enabled_at\": \"2026-01-01T00:00:00Z\" }";
  write_policy(on);
  LocalModelPolicyStore store(root());
  const Json read = store.status();
  const std::string canonical =
      "{\"automatic_protection\":true,\"enabled_at\":\"2026-01-01T00:00:00Z\",\"format\":"
      "\"vellox-local-model-policy\",\"updated_at\":\"2026-01-01T00:00:00Z\",\"version\":1}\n";
  // The digest covers the five stored members with version still 1, before the upgrade adds a
  // generation and changes the version.
  EXPECT_EQ(read.at("generation"), Json(vellox::format::sha256_bytes(canonical)));
  EXPECT_EQ(read.at("version"), Json(2));
  EXPECT_EQ(read.size(), 6u);
  EXPECT_EQ(store.status(), read);
  EXPECT_EQ(read_file(policy()), on);  // not rewritten
  const std::string derived = read.at("generation").as_string();
  // A job can therefore start under a version-1 policy and prove its consent, although no
  // generation was ever stored.
  EXPECT_NO_THROW(store.require_generation(derived));

  // Switching on is a no-op; switching off writes a version-2 file.
  EXPECT_EQ(store.set_automatic_protection(true), read);
  const Json off = store.set_automatic_protection(false);
  EXPECT_EQ(off.at("version"), Json(2));
  // The time from the version-1 file is carried into the new document; switching off does not
  // clear it.
  EXPECT_EQ(off.at("enabled_at"), Json("2026-01-01T00:00:00Z"));
  EXPECT_THROW(store.require_generation(derived), LocalModelConsentRevoked);

  write_policy(
      "{\"format\":\"vellox-local-model-policy\",\"version\":1,\"automatic_protection\":false,"
      "\"enabled_at\":null,\"updated_at\":null}");
  // A version-1 policy that is off gets no digest, since a generation may exist only while
  // protection is on.
  EXPECT_TRUE(store.status().at("generation").is_null());
  // Never written by this version (null updated_at): written even though nothing changes.
  const Json written = store.set_automatic_protection(false);
  EXPECT_TRUE(written.at("updated_at").is_string());
  EXPECT_EQ(read_file(policy()), vellox::format::canonical_json(written));
}

TEST_F(PolicyStore, RefusesUnsafeLockFiles) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"readable by others", [&] { write_file(lock(), "", 0644); }},
      {"a second hard link",
       [&] {
         // The mode is the private one, so the second link is the only thing wrong with this file.
         write_file(lock(), "", 0600);
         base::link_path(lock(), dir / "second");
       }},
      {"a symbolic link",
       [&] {
         // The target would do as a lock file, so the refusal is due to the link alone.
         write_file(dir / "target", "", 0600);
         base::testing::make_symlink(dir / "target", lock());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a clean start. The second hard link lies outside the state folder, so it is
    // removed separately; removing an absent file is not an error.
    fs::remove_all(root());
    fs::remove(dir / "second");
    fs::create_directories(root());
    c.make();
    LocalModelPolicyStore store(root());
    EXPECT_EQ(error_of([&] { store.set_automatic_protection(true); }),
              "local model policy lock is unsafe");
    // G matches no stored generation either, but the lock is taken before the generation is
    // tested, so the lock error is the one reported.
    EXPECT_EQ(error_of([&] { (void)store.commit_guard(G); }), "local model policy lock is unsafe");
    // The refusal came before any policy was written.
    EXPECT_FALSE(fs::exists(policy()));
  }
  // Giving a file to another owner normally needs root, so this part is left out for other users.
  if (::geteuid() == 0) {
    // Owned by another account.
    fs::remove_all(root());
    fs::create_directories(root());
    write_file(lock(), "", 0600);
    // An assertion that ends the test, because without the change of owner the lock file would be
    // acceptable and the check below would mean nothing.
    ASSERT_EQ(::chown(lock().c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of([&] { LocalModelPolicyStore(root()).set_automatic_protection(true); }),
              "local model policy lock is unsafe");
  }
}

TEST_F(PolicyStore, RefusesANonBooleanBeforeTakingAnyLock) {
  LocalModelPolicyStore store(root());
  // Values that many languages treat as true or false; the store accepts only a JSON boolean and
  // converts nothing.
  for (const Json& value : {Json(1), Json("true"), Json(nullptr)}) {
    SCOPED_TRACE(base::write_json(value));
    EXPECT_EQ(error_of([&] { store.set_automatic_protection(value); }),
              "automatic protection policy is invalid");
  }
  // Taking the lock would have created the state folder, so an empty directory shows that the
  // value was refused before that.
  EXPECT_TRUE(dir.empty());
}

TEST_F(PolicyStore, FailedWritesKeepThePreviousPolicy) {
  LocalModelPolicyStore store(root());
  const Json on = store.set_automatic_protection(true);
  const std::string before = read_file(policy());

  // Three stages of publishing: filling the temporary file, syncing it and renaming it over the
  // policy. A failure at any of them must leave the old file in force.
  for (const base::FsOperation operation :
       {base::FsOperation::Write, base::FsOperation::Fsync, base::FsOperation::Rename}) {
    base::inject_fs_fault(
        {.operation = operation, .path_contains = "local-model-policy", .error = EIO});
    EXPECT_THROW(store.set_automatic_protection(false), std::system_error);
    // Cleared at once, so that the checks below and the next round run on a working file system.
    base::clear_fs_faults();
    EXPECT_EQ(read_file(policy()), before);
    // The two names left are the policy and its lock file.
    EXPECT_EQ(names_in(root()).size(), 2u);  // the temporary is gone
    EXPECT_EQ(store.status(), on);
  }

  // A failed folder sync after the rename is reported, with the new document already in place.
  base::inject_fs_fault({.operation = base::FsOperation::Fsync, .nth = 2, .error = EIO});
  // With nth at 2, the first sync, of the temporary file, succeeds, and the second, of the folder,
  // fails when the rename is already done. The caller gets an exception although the switch-off
  // took effect.
  EXPECT_THROW(store.set_automatic_protection(false), std::system_error);
  base::clear_fs_faults();
  EXPECT_EQ(store.status().at("automatic_protection"), Json(false));
  EXPECT_EQ(names_in(root()).size(), 2u);
  // The exception released the file lock on its way out, so a failed change does not block later
  // ones.
  EXPECT_TRUE(lock_is_free(lock()));
}

}  // namespace
