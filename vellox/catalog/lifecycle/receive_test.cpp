/*
 * Exercises catalog_receive on real folders, judging it by its result, its error text and what is
 * left on disk. A source catalog supplies models, a chosen set of their records and objects is
 * staged below the destination's ".incoming", and the receive then runs on that transport. Tests
 * of failure take a snapshot of the destination after staging and expect it unchanged afterwards.
 * Hooks on file-system calls watch or disturb a receive from within, and stay installed until they
 * are cleared. A crash scenario stops the receive at successive points, and the last test calls
 * the record publication step directly.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"

namespace {

using base::Json;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::TempDir;
using vellox::errors::IntegrityError;
using vellox::errors::VelloxError;
namespace catalog = vellox::catalog;
namespace cd = vellox::catalog::detail;
namespace lifecycle = vellox::lifecycle;
namespace fx = vellox::testing::lifecycle;
namespace fs = std::filesystem;

// When nothing is thrown the text is "no error", so a comparison with an expected message also
// fails if a refusal does not happen. Exceptions not derived from std::exception pass through.
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Joins the keys in the order the object holds them, so a test on the result fixes the order of
// its fields as well as their names.
std::string format_keys(const Json& document) {
  std::string out;
  for (const auto& member : document.as_object())
    out += (out.empty() ? "" : ",") + std::string(member.key);
  return out;
}

// A source catalog with a checkpoint and an artifact built on it, and an empty destination.
class Receive : public ::testing::Test {
 protected:
  // Must be declared before src and dst: members are initialized in declaration order, and both
  // paths are built from it.
  TempDir dir;
  fs::path src = dir / "src";
  fs::path dst = dir / "dst";
  std::string base_id, child_id;
  std::set<std::string> base_objects, child_objects;

  // The base is added first because the child refers to it by name. Both object sets are taken
  // from the source, so tests can stage any part of them.
  void SetUp() override {
    base_id = fx::add_model(src, dir.path(), "base", 1);
    child_id = fx::add_model(src, dir.path(), "child", 2, "base");
    base_objects = fx::objects_of(src, base_id);
    child_objects = fx::objects_of(src, child_id);
    catalog::catalog_root(dst, {.create = true});
  }

  // Only builds the path. A successful receive removes the folder, so later rounds of a test use
  // other names.
  fs::path transport(const std::string& name = "t1") { return dst / ".incoming" / name; }
  // An object used by both artifacts appears once here, which makes the size of this set the
  // expected number of published objects.
  std::set<std::string> all_objects() const {
    std::set<std::string> all = base_objects;
    all.insert(child_objects.begin(), child_objects.end());
    return all;
  }
};

TEST_F(Receive, PublishesObjectsAndRecordsBasesFirstAndRemovesTheTransport) {
  fx::stage(src, transport(), {base_id, child_id}, all_objects());
  // Whatever the ids, the base's record must be written first: record which one the locked
  // publication step writes first.
  std::vector<std::string> written;
  // Record files of the destination appear through a link operation, so this hook sees their paths
  // in the order they are written. Firing on every match, not just the first, is what gives the
  // test both records.
  base::inject_fs_fault({.operation = base::FsOperation::Link,
                         .path_contains = "/dst/manifests/",
                         .action = [&](std::string_view path) { written.emplace_back(path); },
                         .every = true});
  // Only the child is requested. The staged base record is accepted because it belongs to the
  // child's closure, and verified_artifacts is 1 because it counts requested ids, not records.
  const Json result = lifecycle::catalog_receive(dst, transport(), {child_id});
  base::clear_fs_faults();
  EXPECT_EQ(format_keys(result),
            "catalog,published_objects,reused_objects,published_manifests,"
            "reused_manifests,verified_artifacts,staging_removed");
  EXPECT_EQ(*result.find("published_objects"), Json(all_objects().size()));
  EXPECT_EQ(*result.find("reused_objects"), Json(0));
  EXPECT_EQ(*result.find("published_manifests"), Json(2));
  EXPECT_EQ(*result.find("verified_artifacts"), Json(1));
  ASSERT_EQ(written.size(), 2u);
  // With two paths written and the base's id in the first, the child's record must have come
  // second.
  EXPECT_NE(written[0].find(base_id), std::string::npos);
  EXPECT_FALSE(fs::exists(transport()));
  // Only the transport goes; the folder that holds all transports has to stay.
  EXPECT_TRUE(fs::exists(dst / ".incoming"));
  EXPECT_EQ(read_file(dst / "manifests" / (child_id + ".json")),
            read_file(src / "manifests" / (child_id + ".json")));
  fx::expect_sound(dst);

  // The same publication again reuses everything; duplicates in the promise count twice.
  fx::stage(src, transport("t2"), {base_id, child_id}, all_objects());
  const Json again = lifecycle::catalog_receive(dst, transport("t2"), {child_id, child_id});
  EXPECT_EQ(*again.find("published_objects"), Json(0));
  EXPECT_EQ(*again.find("reused_objects"), Json(all_objects().size()));
  EXPECT_EQ(*again.find("reused_manifests"), Json(2));
  EXPECT_EQ(*again.find("verified_artifacts"), Json(2));

  // An empty transport succeeds for artifacts already present.
  fs::create_directories(transport("t3"));
  const Json empty = lifecycle::catalog_receive(dst, transport("t3"), {base_id});
  EXPECT_EQ(*empty.find("published_objects"), Json(0));
  // Zero although the base's record is in the catalog: the counters follow what was staged, and
  // this transport staged nothing.
  EXPECT_EQ(*empty.find("reused_manifests"), Json(0));
  EXPECT_FALSE(fs::exists(transport("t3")));
}

// Each case prepares a transport with one thing wrong, and the destination must come out as it was
// before the receive. Several refusals come only after objects were published, so equal snapshots
// there also prove the rollback.
TEST_F(Receive, RefusalsLeaveTheCatalogAsItWasAndTheTransportInPlace) {
  const std::string other_id = fx::add_model(src, dir.path(), "other", 3);
  const std::set<std::string> other_objects = fx::objects_of(src, other_id);
  struct Case {
    std::string label;
    std::function<fs::path()> prepare;  // returns the transport path to pass
    std::vector<std::string> ids;
    // Left empty when any error will do.
    std::string message;
  };
  const std::string outside = "incoming transport must live inside catalog/.incoming";
  const std::vector<Case> cases = {
      {"the incoming folder itself",
       [&] {
         // The transport is sound and only the path passed is wrong. It equals the incoming
         // folder, and the receive demands one strictly below it.
         fx::stage(src, transport(), {base_id}, base_objects);
         return dst / ".incoming";
       },
       {base_id},
       outside},
      {"a folder beside the catalog",
       [&] {
         fx::stage(src, dir / "elsewhere", {base_id}, base_objects);
         return dir / "elsewhere";
       },
       {base_id},
       outside},
      {"a link leading out",
       [&] {
         fx::stage(src, dir / "elsewhere", {base_id}, base_objects);
         fs::create_directories(dst / ".incoming");
         // By its text the path lies below the incoming folder. It is refused because links are
         // resolved before the comparison.
         fs::create_directory_symlink(dir / "elsewhere", transport("link"));
         return transport("link");
       },
       {base_id},
       outside},
      {"a file",
       [&] {
         fs::create_directories(dst / ".incoming");
         // Lies in the right place but is not a directory, which the receive checks separately.
         base::testing::write_file(transport("file"), "x");
         return transport("file");
       },
       {base_id},
       outside},
      {"an unpromised record",
       [&] {
         // The extra record comes without its objects, but the closure check on records runs
         // before the one on objects, so the message is about manifests.
         fx::stage(src, transport(), {base_id, other_id}, base_objects);
         return transport();
       },
       {base_id},
       "staged transport contains manifests outside its closure"},
      {"an unpromised object",
       [&] {
         // By the time the surplus is noticed, all staged objects have been published, so this
         // case depends on the rollback to restore the catalog.
         std::set<std::string> objects = base_objects;
         objects.insert(other_objects.begin(), other_objects.end());
         fx::stage(src, transport(), {base_id}, objects);
         return transport();
       },
       {base_id},
       "staged transport contains objects outside its closure"},
      {"a promise it does not carry",
       [&] {
         // The second artifact exists in the source, but neither the transport nor the destination
         // holds its record.
         fx::stage(src, transport(), {base_id}, base_objects);
         return transport();
       },
       {base_id, other_id},
       "staged transport omits requested artifact " + other_id},
      {"a record without its base",
       [&] {
         // All objects of both artifacts are staged and only the base's record is missing, so the
         // refusal comes from walking the closure of the child.
         fx::stage(src, transport(), {child_id}, all_objects());
         return transport();
       },
       {child_id},
       "catalog dependency " + base_id + " is missing"},
      {"a payload that does not decode to its digest",
       [&] {
         fx::stage(src, transport(), {base_id}, base_objects);
         const std::string victim = *base_objects.begin();
         const fs::path payload = cd::object_dir(transport(), victim) / "payload";
         std::string bytes = read_file(payload);
         // Flips a single bit in the middle, so the payload keeps its size and only its content
         // gives it away. The error text is left open, as it depends on where reading the payload
         // fails.
         bytes[bytes.size() / 2] ^= 0x01;
         base::testing::write_file(payload, bytes);
         return transport();
       },
       {base_id},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts from an empty catalog, and the outside folder is removed too, so nothing
    // staged by one case can help or hurt the next.
    base::testing::clear_folder(dst);
    fs::remove_all(dir / "elsewhere");
    catalog::catalog_root(dst, {.create = true});
    const fs::path path = c.prepare();
    // Taken after the preparation, which itself writes below the destination in most cases.
    const auto before = fx::stored_state(dst);
    const std::string message = message_of([&] { lifecycle::catalog_receive(dst, path, c.ids); });
    if (c.message.empty()) {
      EXPECT_NE(message, "no error");
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(fx::stored_state(dst), before);
  }
  // The empty list is refused before the catalog root is opened with the create option, so the
  // folder must not come into being.
  EXPECT_EQ(message_of([&] { lifecycle::catalog_receive(dir / "fresh", transport(), {}); }),
            "staged transport must declare at least one artifact");
  EXPECT_FALSE(fs::exists(dir / "fresh"));
}

TEST_F(Receive, RecordsMustAgreeWithTheCatalog) {
  // A record of the same id with any difference, and a new artifact under a name already taken.
  fx::add_model(dst, dir.path(), "base", 9);
  fx::stage(src, transport(), {base_id}, base_objects);
  EXPECT_EQ(message_of([&] { lifecycle::catalog_receive(dst, transport(), {base_id}); }),
            "destination artifact name already exists: 'base'");

  base::testing::clear_folder(dst);
  fx::stage(src, transport(), {base_id}, base_objects);
  fs::create_directories(dst / "manifests");
  // Keeps the id and changes only the name. The name check skips records with the same id, so the
  // refusal has to come from comparing the whole records. The file is written by hand, past the
  // normal publication.
  Json changed = cd::read_record(src / "manifests" / (base_id + ".json"));
  changed["name"] = Json("renamed");
  base::testing::write_file(dst / "manifests" / (base_id + ".json"),
                            vellox::format::canonical_json(changed));
  catalog::catalog_root(dst, {.create = true});
  EXPECT_EQ(message_of([&] { lifecycle::catalog_receive(dst, transport(), {base_id}); }),
            "destination artifact " + base_id + " differs from incoming metadata");
}

TEST_F(Receive, AFailedFinalVerificationRollsBackRecordsAndObjectsButKeepsWhatWasThere) {
  // One staged object is already stored (reused), and a reference points to a vanished artifact.
  const std::string reused = *base_objects.begin();
  // Staging straight into the destination, with no records, puts this one object into the catalog
  // ahead of the receive.
  fx::stage(src, dst, {}, {reused});
  const std::string other_id = fx::add_model(dst, dir.path(), "other", 5);
  // The reference is set while the record exists and the record is deleted afterwards. References
  // are checked only after the new records are written, so this failure arrives when both objects
  // and records have to be taken back.
  catalog::catalog_ref_set(dst, "team/other", other_id);
  fs::remove(dst / "manifests" / (other_id + ".json"));
  fx::stage(src, transport(), {base_id, child_id}, all_objects());
  const auto before = fx::stored_state(dst);
  EXPECT_EQ(message_of([&] { lifecycle::catalog_receive(dst, transport(), {child_id}); }),
            "catalog reference 'team/other' points to a missing artifact");
  EXPECT_EQ(fx::stored_state(dst), before);
  // The rollback removes only objects this receive published itself. A reused one was there before
  // and must keep its payload.
  EXPECT_TRUE(fs::exists(cd::object_dir(dst, reused) / "payload"));
}

TEST_F(Receive, OffloadedObjectsAreRefilledOnlyWithProvenPayloads) {
  // The same arguments as in the fixture give the same artifact, so the staged objects match those
  // already in the destination.
  fx::add_model(dst, dir.path(), "base", 1);
  // A delta object and its base both offloaded in the destination.
  std::vector<std::string> offloaded(base_objects.begin(), base_objects.end());
  for (const std::string& digest : offloaded) fx::offload(dst, digest);

  fx::stage(src, transport(), {base_id}, base_objects);
  // Spoils one payload at a time while the others stay good. All staged objects are proven before
  // the first refill, so a single bad payload must keep every offloaded object unfilled.
  for (const std::string& digest : offloaded) {
    const fs::path payload = cd::object_dir(transport(), digest) / "payload";
    std::string bytes = read_file(payload);
    bytes.back() ^= 0x01;
    base::testing::write_file(payload, bytes);
    const auto before = fx::stored_state(dst);
    EXPECT_NE(message_of([&] { lifecycle::catalog_receive(dst, transport(), {base_id}); }),
              "no error");
    EXPECT_EQ(fx::stored_state(dst), before) << "a bad payload went in";
    // The same XOR undoes the change, leaving the transport intact for the next round and for the
    // successful receive after the loop.
    bytes.back() ^= 0x01;
    base::testing::write_file(payload, bytes);
  }
  const Json result = lifecycle::catalog_receive(dst, transport(), {base_id});
  // A refilled object counts as reused, not published, because its folder was already in the
  // catalog.
  EXPECT_EQ(*result.find("reused_objects"), Json(base_objects.size()));
  for (const std::string& digest : offloaded) {
    EXPECT_FALSE(fs::exists(cd::object_dir(dst, digest) / "offload.json"));
    EXPECT_TRUE(fs::exists(cd::object_dir(dst, digest) / "payload"));
  }
  fx::expect_sound(dst);
}

// The requested artifacts are proven before the reference lock is taken (every other publisher,
// reference change and collection of the catalog waits for it), and under it only the identity
// of what was proven is checked: an object replaced in between, even by equal bytes, fails the
// receive and takes its records back.
TEST_F(Receive, ProvesItsArtifactsOutsideTheReferenceLockAndChecksTheirIdentityUnderIt) {
  fx::stage(src, transport(), {base_id, child_id}, all_objects());
  // Proving runs on several threads: one probe of the lock at a time, or probes block each other.
  std::mutex probing;
  std::size_t reads = 0, blocked = 0;
  base::inject_fs_fault({.operation = base::FsOperation::Read,
                         .path_contains = "/dst/objects/",
                         .action =
                             [&](std::string_view path) {
                               // Proving reads payloads; presence checks read metadata only.
                               if (!path.ends_with("/payload")) return;
                               const std::lock_guard hold(probing);
                               ++reads;
                               try {
                                 // Succeeds only while no one holds the lock, and the unused
                                 // result releases it at once. A failure means that a payload was
                                 // being read with the reference lock held.
                                 base::FileLock::acquire(dst / "refs" / ".lock");
                               } catch (const std::system_error&) {
                                 ++blocked;
                               }
                             },
                         .every = true});
  lifecycle::catalog_receive(dst, transport(), {child_id});
  base::clear_fs_faults();
  // Without this the next check would also pass if the hook had never fired.
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(blocked, 0u);
  fx::expect_sound(dst);

  // Again into a fresh catalog, an object swapped for a copy while the receive waits for the lock.
  fs::remove_all(dst);
  catalog::catalog_root(dst, {.create = true});
  fx::stage(src, transport(), {base_id, child_id}, all_objects());
  const std::string swapped = *child_objects.begin();
  const fs::path payload = cd::object_dir(dst, swapped) / "payload";
  // Opening the lock file falls after the proof and before the identity checks, which is the gap
  // this test needs. Removing and rewriting the payload leaves the bytes equal but changes the
  // file's status, and that is what the receive compares.
  base::inject_fs_fault({.operation = base::FsOperation::Create,
                         .path_contains = "/dst/refs/.lock",
                         .action = [&](std::string_view) {
                           const std::string bytes = read_file(payload);
                           fs::remove(payload);
                           base::testing::write_file(payload, bytes);
                         }});
  EXPECT_EQ(message_of([&] { lifecycle::catalog_receive(dst, transport(), {child_id}); }),
            "catalog object " + swapped + " changed while it was verified");
  base::clear_fs_faults();
  // The identity check precedes the first record, so none may exist. The transport stays too,
  // since it is removed only after success.
  EXPECT_TRUE(names_in(dst / "manifests").empty());
  EXPECT_TRUE(fs::exists(transport()));
  fx::expect_sound(dst);
}

// Stopped at every file-system call, a publication leaves a sound catalog; running it again (or,
// when only the transport's removal was cut short, clearing what is left of the transport)
// completes it.
TEST(ReceiveCrash, StoppedAnywhereThenRunAgainCompletes) {
  TempDir dir;
  const fs::path src = dir / "src";
  // Added in a child of its own: adding verifies on the worker pool, which this process must not
  // start before it forks for every stop.
  const std::optional<std::string> added = base::testing::text_from_other_process([&] {
    const std::string base = fx::add_model(src, dir.path(), "base", 1, std::nullopt, true);
    // The child process hands back text only, so the two ids travel as two lines and are split at
    // the newline below.
    return base + "\n" + fx::add_model(src, dir.path(), "child", 2, "base", true);
  });
  ASSERT_TRUE(added);
  const std::string base_id = added->substr(0, added->find('\n'));
  const std::string child_id = added->substr(added->find('\n') + 1);
  std::set<std::string> objects = fx::objects_of(src, base_id);
  for (const std::string& digest : fx::objects_of(src, child_id)) objects.insert(digest);
  // The source stays outside the workspace, so the scenario works on the destination alone and
  // every setup can stage from the same source.
  const fs::path workspace = dir / "work";
  fs::create_directories(workspace);
  const fs::path dst = workspace / "dst";
  const fs::path transport = dst / ".incoming" / "t1";
  const auto run = [&] { lifecycle::catalog_receive(dst, transport, {child_id}); };
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = dst,
      .setup =
          [&] {
            catalog::catalog_root(dst, {.create = true});
            fx::stage(src, transport, {base_id, child_id}, objects);
          },
      .operation = run,
      .recover =
          [&] {
            // Soundness is checked before anything is run again, as a second receive could repair
            // what the stop had broken.
            fx::expect_sound(dst);
            // No transport left means the receive had got through its last step.
            if (!fs::exists(transport)) return;
            try {
              run();
            } catch (const std::exception&) {
              // Only a cut-short removal of the transport leaves one that no longer reads.
              catalog::catalog_verify(dst, child_id);
              fs::remove_all(transport);
            }
            fx::clear_hidden_leftovers(dst);
          },
      .stop_at = base::FsOperation::Change,
      // The recovery verifies and receives on the worker pool.
      .setup_and_recovery_in_child = true,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // Guards against a scenario that passes because it hardly stopped anywhere.
  EXPECT_GT(outcome.points, 20u);
  EXPECT_EQ(outcome.ended_new, outcome.points);
}

TEST(CatalogPublication, ARecordIsWrittenOnlyWhileItsObjectsAndBaseArePresent) {
  TempDir dir;
  const fs::path src = dir / "src";
  const std::string base_id = fx::add_model(src, dir.path(), "base", 1);
  const std::string child_id = fx::add_model(src, dir.path(), "child", 2, "base");
  const Json child = cd::read_record(src / "manifests" / (child_id + ".json"));
  const fs::path dst = dir / "dst";
  catalog::catalog_root(dst, {.create = true});
  // Puts the child's objects directly into the catalog, so the base's record is the only thing
  // missing at first.
  fx::stage(src, dst, {}, fx::objects_of(src, child_id));
  // Objects there, base record missing.
  EXPECT_EQ(message_of([&] { cd::publish_record(dst, child); }),
            "catalog dependency " + base_id + " is missing");
  // Copied as a plain file, because publishing it would apply to the base the same checks this
  // test aims at the child.
  fs::copy_file(src / "manifests" / (base_id + ".json"), dst / "manifests" / (base_id + ".json"));
  // One object gone.
  const std::string gone = *fx::objects_of(src, child_id).rbegin();
  fs::remove_all(cd::object_dir(dst, gone));
  EXPECT_EQ(message_of([&] { cd::publish_record(dst, child); }),
            "catalog object " + gone + " is missing or unsafe");
  EXPECT_FALSE(fs::exists(dst / "manifests" / (child_id + ".json")));
  fx::stage(src, dst, {}, {gone});
  // True means the record was written by this call, false that it was already there. Publishing
  // the same record twice is not an error.
  EXPECT_TRUE(cd::publish_record(dst, child));
  EXPECT_FALSE(cd::publish_record(dst, child));
  EXPECT_EQ(cd::read_record(dst / "manifests" / (child_id + ".json")), child);
}

}  // namespace
