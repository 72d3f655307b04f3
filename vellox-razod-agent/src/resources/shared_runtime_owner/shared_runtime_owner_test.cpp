/*
 * Checks the election, the files it leaves on disk and the ready line by running the real code
 * against a temporary directory and then inspecting names, modes and bytes. A test first elects an
 * owner under root_. While that handle lives, a further election on the same root, even in the
 * same process, finds the lock held and yields a member or an error; dropping the handle lets the
 * next election win. Races and sudden death need separate processes, so those tests fork and
 * report to the parent through pipes.
 */
#include "vellox-razod-agent/src/resources/shared_runtime_owner/shared_runtime_owner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/ready_handshake.hpp"

namespace vellox_razod_agent::shared_runtime_owner {
namespace {

namespace fs = std::filesystem;

// Both tokens are valid, 64 lower-case hex characters (63 + 1 for the second), so a test using
// them fails for its own reason and not for the token's shape.
const std::string TOKEN(64, 'a');
const std::string OTHER_TOKEN = std::string(63, 'b') + "c";

// Stands in for the pause between retries, so polling elections do not sleep.
void no_wait(std::chrono::milliseconds) {}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates and rewrites in place, so an existing file keeps its inode. The mode is set explicitly
// afterwards, which makes the result independent of the umask.
void write_text(const fs::path& path, std::string_view text, unsigned mode = 0600) {
  {
    // The inner scope closes the stream, so the content is flushed before the mode changes and
    // before the code under test reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::permissions(path, fs::perms(mode));
}

// lstat reports a link itself rather than its target. The mask 07777 drops the file type but keeps
// the set-id and sticky bits, so comparing with 0600 also shows that none of those is set.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// If the digest cannot be computed, std::get throws and the test fails instead of comparing
// against an empty digest.
std::string my_digest() { return std::get<std::string>(agent_executable_sha256()); }

// Hashes the 64 characters alone; the newline that ends the token file is not part of the digest.
std::string token_digest(std::string_view token) {
  return sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
}

// The remaining members keep the defaults of the struct. The pid 4242 just has to be non-zero, and
// the protocol and token digest must match what the reader passes to validate.
SharedRuntimeRendezvous valid_rendezvous(std::uint16_t port, std::string_view token = TOKEN) {
  SharedRuntimeRendezvous rendezvous;
  rendezvous.agent_sha256 = my_digest();
  rendezvous.owner_pid = 4242;
  rendezvous.port = port;
  rendezvous.protocol = SHARED_RUNTIME_PROTOCOL;
  rendezvous.token_sha256 = token_digest(token);
  return rendezvous;
}

class SharedRuntimeOwnerTest : public ::testing::Test {
 protected:
  // canonical resolves links in the temporary path first, because a link among the ancestors would
  // break the directory chain that custody checks. root_ is named but not created, so the election
  // has to create it.
  SharedRuntimeOwnerTest() : base_(fs::canonical(dir_.path())), root_(base_ / "shared") {}

  // A failed election is recorded with ADD_FAILURE, since ASSERT macros cannot be used in a
  // function that returns a value. The caller gets nullptr and must check it before going on.
  std::shared_ptr<SharedRuntimeOwner> elect_owner(std::string_view token = TOKEN) {
    auto result = elect_shared_runtime_with_wait(root_, token, SHARED_RUNTIME_PROTOCOL, no_wait);
    if (const auto* error = std::get_if<SharedRuntimeOwnerError>(&result)) {
      ADD_FAILURE() << debug_name(*error);
      return nullptr;
    }
    auto* owner =
        std::get_if<std::shared_ptr<SharedRuntimeOwner>>(&std::get<SharedRuntimeElection>(result));
    if (owner == nullptr) {
      ADD_FAILURE() << "member instead of owner";
      return nullptr;
    }
    // Copies the shared_ptr, so the owner outlives the local result; the lock is then held for as
    // long as the caller keeps the handle.
    return *owner;
  }

  // Returns the raw result, for tests that expect a member or an error rather than an owner.
  OwnerResult<SharedRuntimeElection> elect(const ElectionWait& wait = no_wait) {
    return elect_shared_runtime_with_wait(root_, TOKEN, SHARED_RUNTIME_PROTOCOL, wait);
  }

  // Declared first because base_ is initialised from it, and root_ from base_. Being destroyed
  // last, it keeps the directory until the other members are gone.
  base::testing::TempDir dir_;
  fs::path base_;
  fs::path root_;
};

// The value 255 matches no enumerator, so a successful election compares unequal to whichever
// error a test expects.
SharedRuntimeOwnerError error_of(const OwnerResult<SharedRuntimeElection>& result) {
  const auto* error = std::get_if<SharedRuntimeOwnerError>(&result);
  return error != nullptr ? *error : static_cast<SharedRuntimeOwnerError>(255);
}

TEST_F(SharedRuntimeOwnerTest, MalformedTokensAreRefusedBeforeAnyFileIsTouched) {
  // One case per way to break the format: one character short, one too many, an upper-case digit,
  // a letter beyond f, and nothing at all.
  for (const std::string& token :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A",
        std::string(63, 'a') + "g", std::string()}) {
    EXPECT_EQ(error_of(elect_shared_runtime_with_wait(root_, token, 2, no_wait)),
              SharedRuntimeOwnerError::InvalidToken)
        << token;
  }
  // The root was never created, which shows that the token check comes before the root is made.
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(SharedRuntimeOwnerTest, UnsafeRootsAreRefused) {
  // The link's target is a proper 0700 directory, so "link" can be refused solely for being a
  // link. "open" differs from a good root by its group and other bits, and "file" by its type.
  fs::create_directory(base_ / "real");
  fs::permissions(base_ / "real", fs::perms(0700));
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  fs::create_directory(base_ / "open");
  fs::permissions(base_ / "open", fs::perms(0755));
  write_text(base_ / "file", "");
  for (const char* name : {"link", "open", "file"}) {
    EXPECT_EQ(error_of(elect_shared_runtime_with_wait(base_ / name, TOKEN, 2, no_wait)),
              SharedRuntimeOwnerError::UnsafeRoot)
        << name;
  }
}

TEST_F(SharedRuntimeOwnerTest,
       FirstOwnerCreatesPrivateRootLockAndTokenAndLaterOwnersWriteTheirOwn) {
  // None of the three levels exists yet, so this also covers the creation of missing parents.
  root_ = base_ / "missing" / "parents" / "shared";
  {
    const auto owner = elect_owner();
    ASSERT_TRUE(owner);
    EXPECT_EQ(mode_of(root_), 0700u);
    EXPECT_EQ(mode_of(root_ / "owner.lock"), 0600u);
    // The lock file carries no data. It has to stay empty, as the election refuses one with
    // content.
    EXPECT_EQ(fs::file_size(root_ / "owner.lock"), 0u);
    EXPECT_EQ(read_text(root_ / "ipc-token"), TOKEN + "\n");
    EXPECT_EQ(mode_of(root_ / "ipc-token"), 0600u);
    // No earlier rendezvous exists from which a port could be taken.
    EXPECT_FALSE(owner->previous_port());
  }
  // A later owner answers to its own launch token, never to the one an earlier owner exposed.
  const auto second = elect_owner(OTHER_TOKEN);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->token(), OTHER_TOKEN);
  EXPECT_EQ(read_text(root_ / "ipc-token"), OTHER_TOKEN + "\n");
  EXPECT_EQ(mode_of(root_ / "ipc-token"), 0600u);
  // Only renames leave names in the root: no temporary file remains.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename());
  // The exact set also shows that an election alone does not publish: "owner.json" is absent.
  EXPECT_EQ(names, (std::set<std::string>{"ipc-token", "owner.lock"}));
}

TEST_F(SharedRuntimeOwnerTest, UnsafeLockAndTokenFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    SharedRuntimeOwnerError expected;
  };
  // The sizes sit on the limits. 64 characters plus "a" make 65 bytes, which passes the size limit
  // and fails on content, hence InvalidToken; two newlines make 66, one over TOKEN_FILE_BYTES,
  // hence UnsafeFile. Likewise 2049 is one more than MAX_RENDEZVOUS_BYTES. A bad leftover token
  // stops the election even though a new owner would write its own.
  const std::vector<Case> cases = {
      {"lock is a link",
       [](const fs::path& root) {
         // The target is an empty 0600 file that would pass as a lock itself, so the refusal must
         // come from the link.
         write_text(root / "elsewhere", "");
         fs::create_symlink(root / "elsewhere", root / "owner.lock");
       },
       SharedRuntimeOwnerError::UnsafeFile},
      {"lock not empty", [](const fs::path& root) { write_text(root / "owner.lock", "x"); },
       SharedRuntimeOwnerError::UnsafeFile},
      {"lock mode 0644", [](const fs::path& root) { write_text(root / "owner.lock", "", 0644); },
       SharedRuntimeOwnerError::UnsafeFile},
      {"token mode 0644",
       [](const fs::path& root) { write_text(root / "ipc-token", TOKEN + "\n", 0644); },
       SharedRuntimeOwnerError::UnsafeFile},
      {"token upper case",
       [](const fs::path& root) { write_text(root / "ipc-token", std::string(64, 'A') + "\n"); },
       SharedRuntimeOwnerError::InvalidToken},
      {"token without newline",
       [](const fs::path& root) { write_text(root / "ipc-token", TOKEN + "a"); },
       SharedRuntimeOwnerError::InvalidToken},
      {"token too long",
       [](const fs::path& root) { write_text(root / "ipc-token", TOKEN + "\n\n"); },
       SharedRuntimeOwnerError::UnsafeFile},
      {"rendezvous too large",
       [](const fs::path& root) { write_text(root / "owner.json", std::string(2049, ' ')); },
       SharedRuntimeOwnerError::UnsafeFile},
  };
  for (const Case& c : cases) {
    // A fresh directory per case keeps one spoiled file from affecting the next. It needs mode
    // 0700, or UnsafeRoot would hide the error under test.
    root_ = base_ / c.name;
    fs::create_directory(root_);
    fs::permissions(root_, fs::perms(0700));
    c.spoil(root_);
    EXPECT_EQ(debug_name(error_of(elect())), debug_name(c.expected)) << c.name;
  }
}

TEST_F(SharedRuntimeOwnerTest, RendezvousReaderAcceptsOnlyTheExactDocument) {
  const SharedRuntimeRendezvous good = valid_rendezvous(5000);
  const std::string line = good.serialize();
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find(' '), std::string::npos);
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(line.rfind("{\"agent_capability\":\"vellox-common-k2k-agent-v1\",\"agent_sha256\":", 0),
            0u);
  // Pins the ascending key order in the middle of the line, along with numbers written without
  // quotes.
  EXPECT_NE(line.find(",\"owner_pid\":4242,\"port\":5000,\"protocol\":2,\"token_sha256\":\""),
            std::string::npos);
  EXPECT_EQ(SharedRuntimeRendezvous::parse(line), good);
  EXPECT_TRUE(good.validate(TOKEN, 2, my_digest()));

  // Cutting the closing brace and newline lets each case append members and close the object
  // again. The cases that cut at the last ",\"version\"" replace that member instead of
  // duplicating it.
  std::string body = line.substr(0, line.size() - 2);  // without "}\n"
  for (const std::string& bad : {
           body + ",\"extra\":1}",                                              // unexpected member
           body + ",\"version\":1}",                                            // duplicate
           line + "x",                                                          // trailing text
           std::string("{\"agent_capability\":1}"),                             // missing members
           body.substr(0, body.rfind(",\"version\"")) + ",\"version\":\"1\"}",  // wrong type
           body.substr(0, body.rfind(",\"version\"")) + ",\"version\":1.5}",
       }) {
    EXPECT_FALSE(SharedRuntimeRendezvous::parse(bad)) << bad;
  }
  // White space after the object is accepted, whereas the "x" above was not.
  EXPECT_TRUE(SharedRuntimeRendezvous::parse(line + "  \n"));

  struct Mismatch {
    const char* name;
    std::function<void(SharedRuntimeRendezvous&)> change;
  };
  // Each entry changes one member of a document that validates, so a refusal can be traced to that
  // member. The host is compared as text: "localhost" fails although it usually names the same
  // loopback address.
  for (const Mismatch& m : std::vector<Mismatch>{
           {"capability", [](auto& r) { r.agent_capability = "x"; }},
           {"digest", [](auto& r) { r.agent_sha256 = std::string(64, '0'); }},
           {"contract", [](auto& r) { r.contract = "x"; }},
           {"format", [](auto& r) { r.format = "x"; }},
           {"host", [](auto& r) { r.host = "localhost"; }},
           {"pid", [](auto& r) { r.owner_pid = 0; }},
           {"port", [](auto& r) { r.port = 0; }},
           {"protocol", [](auto& r) { r.protocol = 3; }},
           {"token", [](auto& r) { r.token_sha256 = token_digest(OTHER_TOKEN); }},
           {"version", [](auto& r) { r.version = 2; }},
       }) {
    SharedRuntimeRendezvous changed = good;
    m.change(changed);
    EXPECT_FALSE(changed.validate(TOKEN, 2, my_digest())) << m.name;
  }
}

TEST_F(SharedRuntimeOwnerTest, PublishWritesTheRendezvousAndTheDropRemovesOnlyItsOwn) {
  {
    const auto owner = elect_owner();
    ASSERT_TRUE(owner);
    const auto zero = owner->publish(0, 2);
    ASSERT_TRUE(std::holds_alternative<SharedRuntimeOwnerError>(zero));
    EXPECT_EQ(std::get<SharedRuntimeOwnerError>(zero), SharedRuntimeOwnerError::InvalidRendezvous);
    // A refused port leaves no file behind, so members cannot pick up a useless address.
    EXPECT_FALSE(fs::exists(root_ / "owner.json"));

    const auto published = owner->publish(4711, 2);
    ASSERT_TRUE(std::holds_alternative<SharedRuntimeRendezvous>(published));
    const auto& rendezvous = std::get<SharedRuntimeRendezvous>(published);
    EXPECT_EQ(rendezvous.owner_pid, static_cast<std::uint32_t>(::getpid()));
    // The bytes on disk are exactly the serialized form of the returned value, so a caller may
    // rely on that value without rereading the file.
    EXPECT_EQ(read_text(root_ / "owner.json"), rendezvous.serialize());
    EXPECT_EQ(mode_of(root_ / "owner.json"), 0600u);

    // Another agent reading the root now is a member seeing this owner and the shared token.
    const auto member = elect_shared_runtime_with_wait(root_, OTHER_TOKEN, 2, no_wait);
    const auto* seen = std::get_if<SharedRuntimeMember>(&std::get<SharedRuntimeElection>(member));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->rendezvous, rendezvous);
    EXPECT_EQ(seen->token, TOKEN);
  }
  EXPECT_FALSE(fs::exists(root_ / "owner.json"));
  EXPECT_TRUE(fs::exists(root_ / "ipc-token"));
  EXPECT_TRUE(fs::exists(root_ / "owner.lock"));

  {
    const auto owner = elect_owner();
    ASSERT_TRUE(owner);
    // The file is then overwritten in place, with the same name and inode but port 4712 instead of
    // 4711, so the drop has to recognise its own rendezvous by more than name or inode.
    ASSERT_TRUE(std::holds_alternative<SharedRuntimeRendezvous>(owner->publish(4711, 2)));
    // Replaced by another process's rendezvous: that file is not ours to remove.
    write_text(root_ / "owner.json", valid_rendezvous(4712).serialize());
  }
  EXPECT_TRUE(fs::exists(root_ / "owner.json"));
}

TEST_F(SharedRuntimeOwnerTest, MemberWaitsForAStartingOwnerAndGivesUpAfterTheDeadline) {
  const auto owner = elect_owner();
  ASSERT_TRUE(owner);
  int waits = 0;
  // Publishing from inside the wait callback plays an owner that becomes ready while the member
  // polls, without threads. The attempt after the third pause succeeds, so the count stops at 3.
  const auto published_on_third = elect([&](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause, std::chrono::milliseconds(25));
    if (++waits == 3) {
      ASSERT_TRUE(std::holds_alternative<SharedRuntimeRendezvous>(owner->publish(6000, 2)));
    }
  });
  const auto* member =
      std::get_if<SharedRuntimeMember>(&std::get<SharedRuntimeElection>(published_on_third));
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->rendezvous.port, 6000);
  EXPECT_EQ(waits, 3);

  // Brings back the state of a starting owner: lock held, token present, no rendezvous.
  fs::remove(root_ / "owner.json");
  const auto start = std::chrono::steady_clock::now();
  waits = 0;
  EXPECT_EQ(error_of(elect([&](std::chrono::milliseconds pause) {
              ++waits;
              // Sleeps for real, so that the clock reaches the election's time limit.
              std::this_thread::sleep_for(pause);
            })),
            SharedRuntimeOwnerError::OwnerNotReady);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Three seconds at 25 ms allow about 120 pauses; the low bound of 10 leaves room for a slow
  // machine while still proving repeated polling.
  EXPECT_GT(waits, 10);
}

TEST_F(SharedRuntimeOwnerTest, MemberRefusesARendezvousOfAnotherBuild) {
  const auto owner = elect_owner();
  ASSERT_TRUE(owner);
  SharedRuntimeRendezvous foreign = valid_rendezvous(6001);
  // Well-formed but different from this program's digest, so the document parses and then fails
  // validation.
  foreign.agent_sha256 = std::string(64, 'f');
  write_text(root_ / "owner.json", foreign.serialize());
  EXPECT_EQ(error_of(elect()), SharedRuntimeOwnerError::InvalidRendezvous);
  // Text that does not parse gives the same error. OwnerNotReady is what a missing rendezvous
  // leads to, not an unusable one.
  write_text(root_ / "owner.json", "{not json");
  EXPECT_EQ(error_of(elect()), SharedRuntimeOwnerError::InvalidRendezvous);
}

TEST_F(SharedRuntimeOwnerTest, ReplacingAnAncestorEndsTheCustody) {
  root_ = base_ / "outer" / "inner" / "shared";
  const auto owner = elect_owner();
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->verify_retained_custody());
  ASSERT_TRUE(std::holds_alternative<SharedRuntimeRendezvous>(owner->publish(7000, 2)));

  fs::rename(base_ / "outer", base_ / "moved");
  // The old path still leads to the very same directories through the link, yet custody fails
  // because the entry named "outer" is no longer the directory itself.
  fs::create_directory_symlink(base_ / "moved", base_ / "outer");
  EXPECT_FALSE(owner->verify_retained_custody());
  const auto published = owner->publish(7001, 2);
  ASSERT_TRUE(std::holds_alternative<SharedRuntimeOwnerError>(published));
  EXPECT_EQ(std::get<SharedRuntimeOwnerError>(published), SharedRuntimeOwnerError::UnsafeRoot);
  // The preference bootstrap depends on custody in the same way as publish.
  EXPECT_EQ(owner->bootstrap_disabled_observability(), SharedRuntimeOwnerError::UnsafeRoot);

  // Putting the same directory back under its name restores the chain.
  fs::remove(base_ / "outer");
  fs::rename(base_ / "moved", base_ / "outer");
  EXPECT_TRUE(owner->verify_retained_custody());
  // A directory recreated under the old name is another directory.
  fs::rename(base_ / "outer", base_ / "moved");
  // Same names, but newly created directories with another identity, so matching paths are not
  // enough.
  fs::create_directories(base_ / "outer" / "inner" / "shared");
  EXPECT_FALSE(owner->verify_retained_custody());
}

TEST_F(SharedRuntimeOwnerTest, CustodyHoldsAtMost128Directories) {
  std::size_t depth = 0;
  // Counts the named components, and the root is added below. For example, "/tmp/x" gives 2 + 1 =
  // 3 directories.
  for (fs::path at = base_; at.has_relative_path(); at = at.parent_path()) ++depth;
  ++depth;  // the file system root
  ASSERT_LT(depth, 120u);
  fs::path deepest = base_;
  // Adds 128 - depth levels, so "deepest" makes a chain of exactly 128: from depth 3 that is 125
  // levels. The extra "d" created below is the 129th and must be refused.
  for (std::size_t i = depth; i < 128; ++i) deepest /= "d";
  fs::create_directories(deepest / "d");
  const auto accepted = retained_directory::RetainedDirectoryCustody::open(deepest);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->chain().size(), 128u);
  EXPECT_FALSE(retained_directory::RetainedDirectoryCustody::open(deepest / "d"));
}

TEST_F(SharedRuntimeOwnerTest, DisabledObservabilityIsWrittenOnceAndAnyOtherPreferenceRefused) {
  const auto owner = elect_owner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->bootstrap_disabled_observability(), std::nullopt);
  // Spells the text out instead of using the constant, so a change to the constant fails here.
  EXPECT_EQ(read_text(root_ / "telemetry-preference.json"), "{\"schema\":1,\"enabled\":false}\n");
  EXPECT_EQ(fs::file_size(root_ / "telemetry-preference.json"), 29u);
  // A second call accepts the file that already holds the expected bytes, so it can run at each
  // start.
  EXPECT_EQ(owner->bootstrap_disabled_observability(), std::nullopt);
  write_text(root_ / "telemetry-preference.json", "{\"schema\":1,\"enabled\":true}\n");
  EXPECT_EQ(owner->bootstrap_disabled_observability(), SharedRuntimeOwnerError::UnsafeFile);
}

// Processes forked from this test program share its executable digest, as agents of one build do.
class ChildPipe {
 public:
  // After a fork both processes hold copies of both ends, and each must close the ones it does not
  // need for end of file to work.
  ChildPipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~ChildPipe() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // A reader sees end of file once no process holds the write end. Setting -1 keeps the destructor
  // from closing a descriptor number that may since have been reused.
  void close_write() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Blocks until end of file, so close_write and the closing of other copies of the write end must
  // come first.
  std::string read_all() {
    std::string out;
    char buffer[256];
    ssize_t count = 0;
    while ((count = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, count);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Writes this short reach a pipe in one piece, so lines from several children do not mix.
void child_say(int fd, const std::string& text) {
  const ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
}

TEST_F(SharedRuntimeOwnerTest, EightRacingProcessesElectExactlyOneOwner) {
  ChildPipe results;
  ChildPipe release;  // the owner holds its lock until the parent closes this
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child drops its copy of the release write end, or its own copy would keep the read below
    // from ending. It must leave through _exit: returning would run the rest of the test and the
    // fixture's clean-up of the shared directory.
    if (pid == 0) {
      ::close(release.write_end());
      auto result = elect_shared_runtime(root_, TOKEN, 2);
      std::string report = "error\n";
      if (auto* election = std::get_if<SharedRuntimeElection>(&result)) {
        if (auto* owner = std::get_if<std::shared_ptr<SharedRuntimeOwner>>(election)) {
          const bool published =
              std::holds_alternative<SharedRuntimeRendezvous>((*owner)->publish(9000, 2));
          // Reports after publishing, so an "owner" line means that the rendezvous was written.
          child_say(results.write_end(), published ? "owner\n" : "unpublished\n");
          char byte = 0;
          // Blocks until the parent closes the pipe. If the owner left earlier, a child that was
          // slow to start could find the lock free and become a second owner.
          while (::read(release.read_end(), &byte, 1) > 0) {
          }
          // _exit runs no destructors, so the handle, held here alone, has to be dropped
          // explicitly.
          owner->reset();  // the drop removes the rendezvous and unlocks
          ::_exit(0);
        }
        const auto& member = std::get<SharedRuntimeMember>(*election);
        report = member.rendezvous.port == 9000 && member.token == TOKEN ? "member\n" : "bad\n";
      } else {
        report = std::string(debug_name(std::get<SharedRuntimeOwnerError>(result))) + "\n";
      }
      child_say(results.write_end(), report);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // With the parent's copy closed, read can return 0 once the children are gone, and the assertion
  // below then stops the test.
  results.close_write();
  // Members exit after reporting; the owner only once released, so read until 8 lines arrived.
  std::string lines;
  char buffer[64];
  // Counts lines rather than reads, since one read may return several lines or part of one.
  while (std::count(lines.begin(), lines.end(), '\n') < 8) {
    const ssize_t count = ::read(results.read_end(), buffer, sizeof buffer);
    ASSERT_GT(count, 0) << lines;
    lines.append(buffer, count);
  }
  // Must come before waitpid: the owner exits after this close, so waiting first would block for
  // ever.
  release.close_write();
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::multiset<std::string> seen;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) seen.insert(line);
  EXPECT_EQ(seen.count("owner"), 1u) << lines;
  EXPECT_EQ(seen.count("member"), 7u) << lines;
  EXPECT_FALSE(fs::exists(root_ / "owner.json"));
}

TEST_F(SharedRuntimeOwnerTest, AKilledOwnersPortIsReusedOnlyWhenItsRendezvousValidates) {
  // Both rounds use the same root. The owner elected at the end of the first is dropped with its
  // scope, so the second child can win the lock again.
  for (const bool spoil : {false, true}) {
    ChildPipe ready;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto result = elect_shared_runtime(root_, TOKEN, 2);
      auto* election = std::get_if<SharedRuntimeElection>(&result);
      if (election == nullptr ||
          !std::holds_alternative<std::shared_ptr<SharedRuntimeOwner>>(*election) ||
          !std::holds_alternative<SharedRuntimeRendezvous>(
              std::get<std::shared_ptr<SharedRuntimeOwner>>(*election)->publish(9100, 2))) {
        ::_exit(1);
      }
      // Sent after publish, so the kill cannot arrive before the rendezvous exists.
      child_say(ready.write_end(), "ready\n");
      ::pause();
      ::_exit(0);
    }
    ready.close_write();
    // Exactly the six bytes of "ready\n", with no terminator, which is why the length is passed
    // below. A child that failed exits without writing, and the read then returns 0.
    char said[6] = {};
    ASSERT_EQ(::read(ready.read_end(), said, sizeof said), 6);
    ASSERT_EQ(std::string(said, 6), "ready\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // SIGKILL ran no destructor, so the file stays, while the end of the process released its
    // lock. waitpid has returned, so that release is complete before the next election.
    ASSERT_TRUE(fs::exists(root_ / "owner.json"));
    if (spoil) {
      // Carries the digest of OTHER_TOKEN while "ipc-token" still holds the dead owner's TOKEN, so
      // the two files disagree.
      SharedRuntimeRendezvous other = valid_rendezvous(9100, OTHER_TOKEN);
      write_text(root_ / "owner.json", other.serialize());
    }
    // The new owner's token differs from the leftover one on purpose. The old rendezvous has to be
    // checked against the token found on disk: checking against the new token would refuse the
    // good file and accept the spoiled one.
    const auto owner = elect_owner(OTHER_TOKEN);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->token(), OTHER_TOKEN);
    EXPECT_EQ(owner->previous_port(), spoil ? std::nullopt : std::optional<std::uint16_t>(9100))
        << spoil;
    // The stale file is gone in both rounds, whether or not its port was taken over.
    EXPECT_FALSE(fs::exists(root_ / "owner.json"));
  }
}

TEST(ReadyHandshake, BothShapesHaveNineMembersInOrderWithoutSpaces) {
  const std::string session(64, 'e');
  ReadyRecord owner{
      .member_session = session, .launcher_pid = 77, .pid = 77, .port = 4000, .owner = true};
  EXPECT_EQ(ready_line(owner),
            "{\"format\":\"vellox-razod-agent-ready\",\"version\":2,\"protocol\":2,"
            "\"host\":\"127.0.0.1\",\"port\":4000,\"pid\":77,\"launcher_pid\":77,\"owner\":true,"
            "\"member_session\":\"" +
                session + "\"}\n");
  // Here pid and launcher_pid differ (77 and 78), so swapping the two would show, which the owner
  // record with 77 in both cannot reveal.
  ReadyRecord member{
      .member_session = session, .launcher_pid = 78, .pid = 77, .port = 4000, .owner = false};
  EXPECT_EQ(ready_line(member),
            "{\"format\":\"vellox-razod-agent-ready\",\"version\":2,\"protocol\":2,"
            "\"host\":\"127.0.0.1\",\"port\":4000,\"pid\":77,\"launcher_pid\":78,\"owner\":false,"
            "\"member_session\":\"" +
                session + "\"}\n");
  // With the session, launcher and owner fields left unset, the line ends after "pid" and has six
  // members instead of nine.
  ReadyRecord bare;
  bare.pid = 1;
  bare.port = 1;
  EXPECT_EQ(ready_line(bare),
            "{\"format\":\"vellox-razod-agent-ready\",\"version\":2,\"protocol\":2,"
            "\"host\":\"127.0.0.1\",\"port\":1,\"pid\":1}\n");
}

TEST(ReadyHandshake, WritesTheLineOnceAndReportsAFailedFlush) {
  ChildPipe pipe;
  // dup gives the stream its own descriptor, so fclose does not close the one that ChildPipe
  // closes itself.
  std::FILE* out = ::fdopen(::dup(pipe.write_end()), "w");
  ASSERT_NE(out, nullptr);
  ReadyRecord record{.member_session = std::string(64, '1'),
                     .launcher_pid = 5,
                     .pid = 5,
                     .port = 9,
                     .owner = true};
  const std::string expected = ready_line(record);
  EXPECT_EQ(write_ready_handshake(record, out), std::nullopt);
  // Both the stream's copy and the pipe's own write end must be closed before read_all, or it
  // would wait for more data. The short line fits in the pipe's buffer, so writing before reading
  // does not block.
  std::fclose(out);
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(), expected);

  // On Linux, writes to this device fail with ENOSPC. As stdio buffers the text, the failure may
  // first appear at the flush, so a result taken from the buffered write alone would miss it.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const auto error = write_ready_handshake(record, full);
  std::fclose(full);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, std::strerror(ENOSPC));
}

}  // namespace
}  // namespace vellox_razod_agent::shared_runtime_owner
