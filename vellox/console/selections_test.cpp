/*
 * Runs the selection store against real files in a temporary folder, with a clock that the tests
 * move by hand. Most steps make a new store over the same database path, so what one call leaves
 * for the next has to travel through the record and claim files, as it does between separate
 * processes. Refusals are compared by their exact text through refusal(), which keeps them apart
 * from platform failures. Several tests rewrite, replace or plant files in the store's folder
 * directly and then check both the answer and what is left on disk.
 */
#include "vellox/console/selections.hpp"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::console::selections {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::parse_json;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::mode_of;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;

constexpr std::int64_t T0 = 1735689600;  // 2025-01-01T00:00:00Z

// The texts are repeated because selections.cpp keeps its own in an unnamed namespace. Mind the
// names: UNAVAILABLE here is the answer about a folder, while selections.cpp uses that name for
// the answer about a token, called UNAVAILABLE_OR_EXPIRED here.
const char* UNAVAILABLE_OR_EXPIRED = "native folder selection is unavailable or expired";
const char* UNAVAILABLE = "native folder selection is unavailable";
const char* INVALID = "native folder selection is invalid";
const char* RECORD_INVALID = "native folder selection record is invalid";
const char* TOKEN_INVALID = "native folder selection token is invalid";
const char* NOT_OWNED = "native folder selection is not owned by this analysis";
const char* USED = "native folder selection was already used";

// The refusal's message, "ok" when nothing was thrown, or the kind of another failure.
std::string refusal(const std::function<void()>& call) {
  // The message is copied into the returned string before the exception goes away. An exception of
  // another kind passes through and fails the calling test.
  try {
    call();
    return "ok";
  } catch (const errors::VelloxError& e) {
    return e.what();
  } catch (const std::system_error&) {
    return "system_error";
  }
}

// Both ids have the form claim() demands, 32 digits from 0-9 and a-f, and differ from each other.
const std::string JOB_X = std::string(32, 'a');
const std::string JOB_Y = std::string(32, 'b');

// Gives each test its own folder, database and clock. The helpers work out file names from a token
// in the same way as the store, so the tests can reach a selection's files directly.
class Selections : public ::testing::Test {
 protected:
  // Runs even when a test stops at a failed assertion, so an injected fault does not reach the
  // next test.
  void TearDown() override { base::clear_fs_faults(); }

  // The clock reads now_ at the time of each call, so moving now_ also affects stores that already
  // exist. It holds a pointer to the fixture, which therefore has to outlive the store.
  NativeSelectionStore store(std::int64_t ttl = DEFAULT_TTL_SECONDS) {
    return NativeSelectionStore(db_, ttl, [this] { return now_.load(); });
  }
  fs::path folder(const std::string& name) {
    make_dir(dir_ / name);
    // The store hands out resolved paths; without canonical the comparisons would fail wherever
    // the temporary folder itself lies beneath a link.
    return fs::canonical(dir_ / name);
  }
  fs::path record_path(const std::string& token) {
    return store().root() / (format::sha256_bytes(std::string_view(token)) + ".json");
  }
  fs::path claim_path(const std::string& token) {
    return store().root() / (format::sha256_bytes(std::string_view(token)) + ".claim");
  }
  std::string token_of(const Json& selection) {
    return selection.at("selection_token").as_string();
  }

  // Declared before db_, whose path is built from it: members are initialised in this order and
  // destroyed in reverse.
  TempDir dir_;
  database::Database db_{dir_ / "data" / "console.sqlite3"};
  // Atomic because the stores in the concurrency test read it from several threads.
  std::atomic<std::int64_t> now_{T0};
};

TEST_F(Selections, LifetimeIsClampedAndReadFromTheEnvironment) {
  EXPECT_EQ(store().ttl_seconds(), 21600);
  EXPECT_EQ(store(0).ttl_seconds(), 300);
  EXPECT_EQ(store(1000000).ttl_seconds(), 86400);
  EXPECT_EQ(store(3600).ttl_seconds(), 3600);
  EXPECT_EQ(store().root(), fs::canonical(dir_.path()) / "data" / "native-selections");
  EXPECT_FALSE(fs::exists(store().root()));  // created on first use only

  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t ttl;
  };
  // The reader checks only the form, so "-5" comes back as -5 and clamping is left to the store.
  // Text that is no whole decimal number, such as "1.5", gives the default.
  for (const Case& c : std::vector<Case>{
           {nullptr, 21600}, {"3600", 3600}, {"-5", -5}, {"six hours", 21600}, {"1.5", 21600}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("VELLOX_SELECTION_TTL_SECONDS", c.value, 1);
    } else {
      ::unsetenv("VELLOX_SELECTION_TTL_SECONDS");
    }
    EXPECT_EQ(selection_ttl_from_environment(), c.ttl);
  }
  ::unsetenv("VELLOX_SELECTION_TTL_SECONDS");
}

TEST_F(Selections, RegisterWritesOnePrivateCanonicalRecord) {
  const fs::path chosen = folder("My Models");
  const Json selection = store().register_folder(chosen.string());
  const std::string token = token_of(selection);
  EXPECT_TRUE(format::is_digest(token));
  // 06:00 is T0 plus the default lifetime of 21600 seconds, which is six hours.
  EXPECT_EQ(selection, parse_json(R"({"selection_token":")" + token +
                                  R"(","name":"My Models","expires_at":"2025-01-01T06:00:00Z"})"));

  // A copy, because root() returns a reference into the temporary store, which is gone after this
  // statement.
  const fs::path root = store().root();
  const std::string digest = format::sha256_bytes(std::string_view(token));
  EXPECT_EQ(names_in(root), std::vector<std::string>{digest + ".json"});  // no temporary left
  // Canonical form means sorted keys, no spaces and one final newline. 1735711200 is 1735689600 +
  // 21600. The path goes through write_json so that it is quoted and escaped as in the record.
  EXPECT_EQ(read_file(root / (digest + ".json")),
            "{\"created_at\":1735689600,\"expires_at\":1735711200,\"format\":"
            "\"vellox-native-selection\",\"name\":\"My Models\",\"path\":" +
                base::write_json(Json(chosen.string())) + ",\"version\":1}\n");
  EXPECT_EQ(mode_of(root / (digest + ".json")), 0600u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(store().public_selection(token), selection);

  // The same folder again: another token, an independent record.
  const std::string second = token_of(store().register_folder(chosen.string()));
  EXPECT_NE(second, token);
  store().revoke(token);
  EXPECT_EQ(refusal([&] { store().public_selection(token); }), UNAVAILABLE_OR_EXPIRED);
  EXPECT_EQ(store().public_selection(second).at("name"), Json("My Models"));
}

TEST_F(Selections, RegisterValidatesTheChosenFolder) {
  const fs::path real = folder("real");
  write_file(dir_ / "file", "x");
  make_symlink(real, dir_ / "link");
  make_dir(dir_ / "parent");
  make_dir(dir_ / "parent" / "child");
  make_symlink(dir_ / "parent", dir_ / "linked-parent");
  struct Case {
    std::string name;
    std::string folder;
    std::string outcome;
  };
  // The slash and "/." spellings would make lstat follow the link, so the store has to strip them
  // before it looks. "/" and 32768 letters make 32769 characters, one over the limit; with one
  // letter less the text passes the length check and is refused because the system finds the name
  // too long. A link is accepted among the parents, but not as the last component.
  for (const Case& c : std::vector<Case>{
           {"relative", "real", UNAVAILABLE},
           {"a file", (dir_ / "file").string(), UNAVAILABLE},
           {"missing", (dir_ / "missing").string(), UNAVAILABLE},
           {"below a file", (dir_ / "file" / "x").string(), UNAVAILABLE},
           {"a link to a folder", (dir_ / "link").string(), UNAVAILABLE},
           {"a link written with a trailing slash", (dir_ / "link").string() + "/", UNAVAILABLE},
           {"a link written with a dot", (dir_ / "link").string() + "/.", UNAVAILABLE},
           {"empty", "", INVALID},
           {"nul", (dir_ / "real").string() + std::string(1, '\0'), INVALID},
           {"32769 characters", "/" + std::string(32768, 'p'), INVALID},
           {"32768 characters", "/" + std::string(32767, 'p'), UNAVAILABLE},
           {"a folder under a linked parent", (dir_ / "linked-parent" / "child").string(), "ok"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { store().register_folder(c.folder); }), c.outcome);
  }
  // Stored under its resolved path, which is what claimers get back.
  const std::string token =
      token_of(store().register_folder((dir_ / "linked-parent" / "child").string() + "//"));
  EXPECT_EQ(store().claim(token, JOB_X), fs::canonical(dir_ / "parent" / "child"));
}

// A path beneath a folder that denies its entries is a refusal naming that folder, never a
// platform error (run as an account that permissions bind).
TEST_F(Selections, AFolderBeneathAnUnreadableOneIsRefusedNamingIt) {
  const fs::path locked = folder("locked");
  make_dir(locked / "inner");
  // Mode 0 takes away the right to look up names inside the folder, so even the lstat of "inner"
  // is denied.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  std::string answer;
  int pipe_fds[2];
  // The answer goes through a pipe, which carries it back even if the callback does not share the
  // test's memory.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const bool ran = base::testing::run_unprivileged(dir_.path(), [&] {
    const std::string got = refusal([&] { store().register_folder((locked / "inner").string()); });
    return ::write(pipe_fds[1], got.data(), got.size()) == static_cast<ssize_t>(got.size());
  });
  ::close(pipe_fds[1]);
  char buffer[512];
  // Ends on 0, which read returns only once the write end is closed; that is why it is closed just
  // before the loop.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipe_fds[0]);
  ::chmod(locked.c_str(), 0755);
  EXPECT_TRUE(ran);
  // The message names "locked" and not "inner": going up from the chosen path, it is the first
  // folder that lstat can still reach.
  EXPECT_EQ(answer, std::string(UNAVAILABLE) + ": '" + locked.string() + "' cannot be read");
}

TEST_F(Selections, RegisterExpandsTheHomeFolderAndNamesTheRootByItsAnchor) {
  const fs::path home = folder("home");
  make_dir(home / "models");
  const char* saved = ::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  const std::string token = token_of(store().register_folder("~/models"));
  if (saved) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  // HOME has its old value again, yet the claim finds the folder, because the record holds the
  // expanded path.
  EXPECT_EQ(store().claim(token, JOB_X), home / "models");

  // "/" has no last component, so the name falls back to the root path.
  EXPECT_EQ(store().register_folder("/").at("name"), Json("/"));
}

TEST_F(Selections, ClaimResolveAndRevokeFollowTheClaimer) {
  const fs::path chosen = folder("chosen");
  const auto fresh = [&] { return token_of(store().register_folder(chosen.string())); };

  const std::string token = fresh();
  // No claim file exists yet, and resolve, unlike claim, does not create one.
  EXPECT_EQ(refusal([&] { store().resolve(token, JOB_X); }), NOT_OWNED);
  EXPECT_EQ(store().claim(token, JOB_X), chosen);
  EXPECT_EQ(read_file(claim_path(token)), JOB_X);
  EXPECT_EQ(mode_of(claim_path(token)), 0600u);
  EXPECT_EQ(store().claim(token, JOB_X), chosen);  // the same claimer may claim again
  EXPECT_EQ(refusal([&] { store().claim(token, JOB_Y); }), USED);
  EXPECT_EQ(store().resolve(token, JOB_X), chosen);
  EXPECT_EQ(refusal([&] { store().resolve(token, JOB_Y); }), NOT_OWNED);
  // resolve does not test the form of the id; a malformed one simply differs from the content of
  // the claim file.
  EXPECT_EQ(refusal([&] { store().resolve(token, "not even a job id"); }), NOT_OWNED);
  EXPECT_EQ(store().public_selection(token).at("name"), Json("chosen"));

  // One digit short, upper case, and one digit too many.
  for (const std::string& id : {std::string(31, 'a'), std::string(32, 'A'), std::string(33, 'a')}) {
    SCOPED_TRACE(id);
    // The claimer's form is tested before the token, even a malformed one.
    EXPECT_EQ(refusal([&] { store().claim("bad", id); }), "native selection claim is invalid");
  }

  store().revoke(token, JOB_Y);  // another claimer: nothing happens
  EXPECT_EQ(store().resolve(token, JOB_X), chosen);
  store().revoke(token, JOB_X);
  EXPECT_FALSE(fs::exists(record_path(token)));
  EXPECT_FALSE(fs::exists(claim_path(token)));

  const std::string unclaimed = fresh();
  store().revoke(unclaimed, JOB_Y);  // an unclaimed selection goes for any claimer
  EXPECT_EQ(refusal([&] { store().public_selection(unclaimed); }), UNAVAILABLE_OR_EXPIRED);

  const std::string held = fresh();
  store().claim(held, JOB_X);
  store().revoke(held);  // without a claimer it always goes
  EXPECT_TRUE(names_in(store().root()).empty());

  // A claim file that is a link is nobody's claim.
  const std::string linked = fresh();
  // The target holds JOB_Y itself, so the content would match. The refusals below therefore come
  // from the file being a link.
  write_file(dir_ / "planted", JOB_Y);
  make_symlink(dir_ / "planted", claim_path(linked));
  EXPECT_EQ(refusal([&] { store().claim(linked, JOB_Y); }), USED);
  EXPECT_EQ(refusal([&] { store().resolve(linked, JOB_Y); }), NOT_OWNED);
  // The link leads to an existing file, so revoke leaves both the record and the link in place.
  store().revoke(linked, JOB_Y);
  EXPECT_TRUE(fs::exists(record_path(linked)));
  fs::remove(dir_ / "planted");  // now dangling: counts as no claim
  store().revoke(linked, JOB_Y);
  EXPECT_FALSE(fs::exists(record_path(linked)));
}

TEST_F(Selections, MalformedTokensAreRefusedAndRevokeIgnoresThem) {
  // Upper case, one short, one long and empty. The lookups refuse these before they touch the
  // store's folder, and revoke swallows that refusal.
  for (const std::string& token :
       {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string()}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(refusal([&] { store().public_selection(token); }), TOKEN_INVALID);
    EXPECT_EQ(refusal([&] { store().claim(token, JOB_X); }), TOKEN_INVALID);
    EXPECT_EQ(refusal([&] { store().resolve(token, JOB_X); }), TOKEN_INVALID);
    EXPECT_EQ(refusal([&] { store().revoke(token); }), "ok");
  }
  // Well formed but never issued, so it passes the form check and fails at the missing record,
  // with a different message.
  const std::string never = std::string(64, 'c');
  EXPECT_EQ(refusal([&] { store().public_selection(never); }), UNAVAILABLE_OR_EXPIRED);
  EXPECT_EQ(refusal([&] { store().revoke(never, JOB_X); }), "ok");
}

TEST_F(Selections, ExpiresOneSecondAfterItsLastSecondAndTakesItsFilesAlong) {
  const fs::path chosen = folder("chosen");
  // Only the registering store needs the short lifetime. The expiry is written into the record, so
  // the later stores with the default lifetime still see T0 + 300.
  const std::string token = token_of(store(300).register_folder(chosen.string()));
  store().claim(token, JOB_X);
  now_ = T0 + 300;  // the very second of expires_at: still live
  EXPECT_EQ(store().public_selection(token).at("expires_at"), Json("2025-01-01T00:05:00Z"));
  now_ = T0 + 301;
  EXPECT_EQ(refusal([&] { store().public_selection(token); }), UNAVAILABLE_OR_EXPIRED);
  // The refused lookup itself deleted the record and the claim; no sweep has run.
  EXPECT_TRUE(names_in(store().root()).empty());
  EXPECT_EQ(refusal([&] { store().revoke(token); }), "ok");
}

TEST_F(Selections, RecordsAreReadWithinTheirBoundAndChecked) {
  const fs::path chosen = folder("chosen");
  const std::string token = token_of(store().register_folder(chosen.string()));
  const std::string good = read_file(record_path(token));
  // Replaces the record under its own name and reports how the next lookup answers.
  const auto record_of = [&](const std::string& content) {
    write_file(record_path(token), content, 0600);
    return refusal([&] { store().public_selection(token); });
  };
  // Padding with white space keeps the document and makes the file exactly as long as wanted.
  const auto padded = [&](std::size_t size) { return good + std::string(size - good.size(), ' '); };
  // The bound is inclusive: 131072 bytes pass, and one more is refused by size before the content
  // is parsed.
  EXPECT_EQ(record_of(padded(131072)), "ok");
  EXPECT_EQ(record_of(padded(131073)), RECORD_INVALID);
  EXPECT_EQ(record_of("not json"), RECORD_INVALID);
  EXPECT_EQ(record_of("\xff\xfe"), RECORD_INVALID);
  EXPECT_EQ(record_of("[]"), RECORD_INVALID);
  struct Case {
    std::string name;
    std::string from, to;
  };
  // Each case changes one field of a valid record, so the refusal can be traced to that field. The
  // lookup wants an integer expiry, whereas the sweep also accepts a number written as text or
  // with a fraction.
  for (const Case& c : std::vector<Case>{
           {"another format", "\"vellox-native-selection\"", "\"other\""},
           {"another version", "\"version\":1", "\"version\":2"},
           {"a text version", "\"version\":1", "\"version\":\"1\""},
           {"a text expiry", "\"expires_at\":1735711200", "\"expires_at\":\"1735711200\""},
           {"a fractional expiry", "\"expires_at\":1735711200", "\"expires_at\":1735711200.5"},
           {"a name that is no text", "\"name\":\"chosen\"", "\"name\":7"},
       }) {
    SCOPED_TRACE(c.name);
    std::string changed = good;
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(record_of(changed), RECORD_INVALID);
  }
  // A refused record stays until a sweep finds it expired or unreadable.
  EXPECT_TRUE(fs::exists(record_path(token)));
  // Caught by hand because refusal() would reduce the exception to its message and lose the nested
  // cause.
  try {
    record_of("not json");
    store().public_selection(token);
    FAIL() << "no refusal";
  } catch (const errors::VelloxError& e) {
    // rethrow_if_nested does nothing when no cause is attached, so a missing cause fails here as
    // well.
    EXPECT_THROW(std::rethrow_if_nested(e), base::JsonParseError);  // the cause is attached
  }
}

TEST_F(Selections, AChosenFolderThatWentAwayIsRefusedWhenHandedOut) {
  const fs::path chosen = folder("chosen");
  const std::string token = token_of(store().register_folder(chosen.string()));
  fs::remove(chosen);
  // The old path leads to a real folder again, but through a link, and the folder check refuses a
  // link as the last component.
  make_symlink(folder("elsewhere"), chosen);
  // The public document comes from the record alone; the folder is not looked at.
  EXPECT_EQ(store().public_selection(token).at("name"), Json("chosen"));
  // claim writes the claim file before it checks the folder, so the refusal comes after the
  // binding.
  EXPECT_EQ(refusal([&] { store().claim(token, JOB_X); }), UNAVAILABLE);
  EXPECT_EQ(read_file(claim_path(token)), JOB_X);  // the claim stands, so this claimer can revoke
  EXPECT_EQ(refusal([&] { store().resolve(token, JOB_X); }), UNAVAILABLE);
  store().revoke(token, JOB_X);
  EXPECT_TRUE(names_in(store().root()).empty());
}

TEST_F(Selections, SweepRemovesExpiredAndUnreadableRecordsOnly) {
  EXPECT_EQ(store().cleanup_expired(), 0);
  const fs::path chosen = folder("chosen");
  const std::string live = token_of(store(300).register_folder(chosen.string()));
  // Registered like the live one and aged by hand below. Both registrations come before the files
  // are planted, because register_folder sweeps too and would remove some of them early.
  const std::string expired = token_of(store(300).register_folder(chosen.string()));
  store().claim(expired, JOB_X);
  const fs::path root = store().root();
  std::string content = read_file(record_path(expired));
  // The key with its quotes and colon is 13 characters long, and the 10 after it are the digits of
  // the time. T0 - 1 also has 10 digits, so the rest of the record stays as it was.
  content.replace(content.find("\"expires_at\":") + 13, 10, std::to_string(T0 - 1));
  write_file(record_path(expired), content, 0600);
  write_file(root / "broken.json", "{not json", 0600);
  write_file(root / "no-integer.json", R"({"expires_at":"soon"})", 0600);
  write_file(root / "boolean.json", R"({"expires_at":true})", 0600);
  write_file(root / "other-format.json", R"({"format":"x","expires_at":1735689900})", 0600);
  // 1735689900 is T0 + 300. The sweep accepts it as text with spaces around it and goes by the
  // expiry alone, without looking at the format.
  write_file(root / "text-expiry.json", R"({"expires_at":" 1735689900 "})", 0600);
  // Cut down to T0, which equals the current time and so is not yet expired.
  write_file(root / "float-expiry.json", R"({"expires_at":1735689600.9})", 0600);
  write_file(root / "orphan.claim", JOB_Y, 0600);
  write_file(root / ".x.json.1234.tmp", "partial", 0600);
  // Folders and links are passed over even when their names end in ".json"; only regular files are
  // judged.
  make_dir(root / "folder.json");
  make_symlink(root / "broken.json", root / "link.json");

  // Counts records only: the claim file of the expired one is deleted with it but adds nothing.
  EXPECT_EQ(store().cleanup_expired(), 4);  // expired, broken, no-integer, boolean
  const std::string live_digest = format::sha256_bytes(std::string_view(live));
  EXPECT_EQ(names_in(root),
            (std::vector<std::string>{".x.json.1234.tmp", live_digest + ".json",
                                      "float-expiry.json", "folder.json", "link.json",
                                      "orphan.claim", "other-format.json", "text-expiry.json"}));

  // One second past T0 + 300, the expiry of the live record and of two of the planted ones; the
  // fractional one ran out earlier.
  now_ = T0 + 301;
  EXPECT_EQ(store().cleanup_expired(), 4);  // live, float, other format, text expiry
}

TEST_F(Selections, AStoreFolderReplacedByALinkIsRefused) {
  const fs::path chosen = folder("chosen");
  const std::string token = token_of(store().register_folder(chosen.string()));
  // Made before the swap. It keeps the path it worked out then, and each call looks again at what
  // stands there.
  const NativeSelectionStore before = store();
  // The moved folder keeps its record, so following the link would find a working store. The
  // refusals are thus due to the link alone.
  fs::rename(before.root(), dir_ / "moved");
  make_symlink(dir_ / "moved", before.root());
  const char* message = "native selection store cannot be a symbolic link";
  EXPECT_EQ(refusal([&] { before.register_folder(chosen.string()); }), message);
  EXPECT_EQ(refusal([&] { before.public_selection(token); }), message);
  EXPECT_EQ(refusal([&] { before.claim(token, JOB_X); }), message);
  EXPECT_EQ(refusal([&] { before.resolve(token, JOB_X); }), message);
  EXPECT_EQ(refusal([&] { before.cleanup_expired(); }), message);
  // revoke treats this refusal like a failed lookup and returns quietly; the count below shows
  // that the record was not deleted through the link.
  EXPECT_EQ(refusal([&] { before.revoke(token); }), "ok");
  EXPECT_EQ(names_in(dir_ / "moved").size(), 1u);
}

TEST_F(Selections, AFailedWriteLeavesNoRecordAndIsNoRefusal) {
  const fs::path chosen = folder("chosen");
  store().cleanup_expired();  // the folder exists; only the record write is failed
  // Fails the flush that comes before the record gets its final name. The error has to arrive as
  // std::system_error, since it says nothing against the chosen folder.
  base::inject_fs_fault({.operation = base::FsOperation::Fsync, .error = EIO});
  EXPECT_EQ(refusal([&] { store().register_folder(chosen.string()); }), "system_error");
  // Neither the record nor its temporary file may remain.
  EXPECT_TRUE(names_in(store().root()).empty());
}

TEST_F(Selections, ConcurrentClaimersHaveExactlyOneWinner) {
  const fs::path chosen = folder("chosen");
  const std::string token = token_of(store().register_folder(chosen.string()));
  std::atomic<int> winners{0};
  std::atomic<int> refused{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // 31 zeros and one hexadecimal digit, so thread 3 uses an id ending in "03": valid in form
      // and different for each thread.
      const std::string id = std::string(31, '0') + "0123456789abcdef"[i];
      const NativeSelectionStore own = store();  // each thread its own store over the folder
      const std::string outcome = refusal([&] { own.claim(token, id); });
      if (outcome == "ok") ++winners;
      // A loser may open the claim file before the winner has written its id. It then reads an
      // empty or partial text, which differs from its own id just the same.
      if (outcome == USED) ++refused;
    });
  }
  // Destroying a std::jthread joins it, so both counters are final after this.
  threads.clear();
  EXPECT_EQ(winners.load(), 1);
  // One winner and seven refusals account for all eight threads, so none ended with another error.
  EXPECT_EQ(refused.load(), 7);
}

TEST(IsoUtc, WritesWholeSecondsWithTheZoneLetter) {
  EXPECT_EQ(iso_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso_utc(T0 + 21600), "2025-01-01T06:00:00Z");
  // The leap day of 2000, a century year that has one because it is divisible by 400.
  EXPECT_EQ(iso_utc(951825599), "2000-02-29T11:59:59Z");
  EXPECT_EQ(iso_utc(253402300799), "9999-12-31T23:59:59Z");
  // One second past the last second of the year 9999, the first value refused at the upper end.
  EXPECT_THROW(iso_utc(253402300800), std::out_of_range);
}

}  // namespace
}  // namespace vellox::console::selections
