/*
 * Checks the publication of job outputs from single functions up to whole restarts. The fixture
 * tests claim a job, write its staged output by hand and call the detail functions, comparing
 * paths, witnesses, checkpoints and what is left on disk. The crash tests then stop a child
 * process in the middle of a publication, reopen the database and the output folder, and let a
 * recovery run finish the job. Throughout, the database record and the files are checked against
 * each other, because the rename is only allowed once the record has been admitted.
 */
#include "vellox/console/worker/publication.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/waits.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/worker/controls.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::read_file;
using base::testing::write_file;
using errors::IntegrityError;
using errors::VelloxError;
using jobs::testing::JobsTest;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Passed to check_cancelled as its polling interval; short, so that a lifted pause is noticed
// soon.
constexpr double FAST_POLL = 0.02;

// verified has to be the boolean true, or valid_output_publication would refuse the records built
// from this result.
Json verified_result() {
  return Json(JsonObject{{"filename", "x.vellox"}, {"archive_bytes", 5}, {"verified", true}});
}

// Turns hand-made records into the expected digest. The tests thereby pin the record layout and
// its order, not merely that two calls agree.
std::string witness_of_records(const JsonArray& records) {
  return format::sha256_bytes(format::canonical_json(Json(records)));
}

// Gathers the fields with a plain lstat and hashes the content in one piece, independently of the
// block-wise reading under test. The order of the six fields is part of the witness and must match
// it.
JsonArray file_record(const fs::path& path, const std::string& relative) {
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0) throw std::runtime_error("lstat");
  const std::string content = read_file(path);
  return JsonArray{Json(relative),
                   Json(static_cast<unsigned long long>(s.st_dev)),
                   Json(static_cast<unsigned long long>(s.st_ino)),
                   Json(static_cast<unsigned>(s.st_mode)),
                   Json(static_cast<unsigned long long>(s.st_size)),
                   Json(base::sha256_hex(base::as_bytes(content)))};
}

// Gives each test a job repository and an outputs folder that does not exist until something is
// staged, so a test can also show that a call created nothing.
class OutputPublication : public JobsTest {
 protected:
  // Resolved first, because output_publication_paths refuses a path with a link on the way and the
  // temporary folder may lie behind one.
  fs::path outputs = fs::canonical(dir.path()) / "outputs";

  // Publication works on a claimed job, so enqueueing and claiming go together. Tests that need
  // several jobs pass a separate key for each.
  Json claimed(const std::string& operation, const std::string& key = "k") {
    enqueue(operation, key);
    std::optional<Json> job = repo.claim_next();
    if (!job) throw std::runtime_error("nothing claimed");
    return *job;
  }
  // The context refers to the fixture's repository and does not copy it, so it must not outlive
  // the test.
  detail::PublicationContext context() const {
    return {.outputs = outputs, .jobs = repo, .check_cancelled = [this](const std::string& id) {
              detail::check_cancelled(repo, id, FAST_POLL);
            }};
  }
  // Writes the complete staged output of `job`: one archive file, or a small folder tree.
  fs::path stage(const Json& job) const {
    // Asks the code under test for the path, so the output stands exactly where publish_output
    // will look for it.
    const fs::path staged = detail::output_publication_paths(outputs, job).first;
    fs::create_directories(staged.parent_path());
    if (job.at("operation").as_string() == "export") {
      write_file(staged, "archive bytes");
    } else {
      fs::create_directories(staged / "model" / "sub");
      write_file(staged / "model" / "a.bin", std::string(3000, 'a'));
      write_file(staged / "model" / "sub" / "b.json", "{}");
    }
    return staged;
  }
  // Spells out the record that a publication of this job should leave in its checkpoint. The
  // progress of 13 is the value the tests pass to publish_output.
  Json record_of(const Json& job, const std::string& witness,
                 const Json& result = verified_result()) const {
    return Json(JsonObject{{"version", 1},
                           {"operation", job.at("operation")},
                           {"artifact_id", job.at("artifact_id")},
                           {"witness", witness},
                           {"result", result},
                           {"progress_bytes", 13}});
  }
};

// Both names must share a parent folder, as the final step is a single rename. The leading dot and
// the .pending ending keep the staged name apart from the final one.
TEST_F(OutputPublication, NamesAHiddenSiblingOfTheFinalPlace) {
  const Json exported = claimed("export", "e");
  const std::string e = exported.at("id").as_string();
  EXPECT_EQ(detail::output_publication_paths(outputs, exported),
            std::make_pair(outputs / "exports" / ("." + e + ".vellox.pending"),
                           outputs / "exports" / (e + ".vellox")));
  const Json restored = claimed("restore", "r");
  const std::string r = restored.at("id").as_string();
  EXPECT_EQ(
      detail::output_publication_paths(outputs, restored),
      std::make_pair(outputs / "restores" / ("." + r + ".pending"), outputs / "restores" / r));

  // A job can be claimed for an operation that has no publication, and asking for its paths is
  // then a caller's mistake, not a service error.
  const Json extraction = claimed("extract_tensor", "t");
  EXPECT_THAT([&] { detail::output_publication_paths(outputs, extraction); },
              ThrowsMessage<std::invalid_argument>(StrEq("unsupported output publication")));
  EXPECT_FALSE(fs::exists(outputs));  // nothing created
}

// The paths are worked out once while the folder is absent. Each case then plants one link and
// asks for the same paths again.
TEST_F(OutputPublication, RefusesLinksOnTheWay) {
  const Json job = claimed("export");
  const auto [staged, destination] = detail::output_publication_paths(outputs, job);
  const auto refused =
      ThrowsMessage<VelloxError>(StrEq("output publication path identity changed"));
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  for (const Case& c : std::vector<Case>{
           {"the exports folder is a link",
            [&] {
              fs::create_directories(dir / "elsewhere");
              fs::create_directories(outputs);
              // The link is a parent of both paths, so looking at their last components alone
              // would not find it.
              fs::create_directory_symlink(dir / "elsewhere", outputs / "exports");
            }},
           {"a dangling link at the destination",
            [&] {
              fs::create_directories(outputs / "exports");
              // The target does not exist, so a check that follows links would take the
              // destination for a free name.
              fs::create_symlink(dir / "nowhere", destination);
            }},
           {"a link at the staged path",
            [&] {
              fs::create_directories(outputs / "exports");
              write_file(dir / "target", "x");
              fs::create_symlink(dir / "target", staged);
            }},
       }) {
    SCOPED_TRACE(c.name);
    // Removes the link of the previous case, which could otherwise cause the refusal in place of
    // the new one.
    fs::remove_all(outputs);
    c.arrange();
    EXPECT_THAT([&] { detail::output_publication_paths(outputs, job); }, refused);
  }
}

TEST_F(OutputPublication, WitnessRecordsIdentityAndContentInWalkOrder) {
  write_file(dir / "single", "hello");
  // A file that is its own root is recorded as a dot, like a root folder.
  EXPECT_EQ(detail::output_witness(dir / "single", nullptr, false),
            witness_of_records({Json(file_record(dir / "single", "."))}));

  fs::create_directories(dir / "empty");
  struct stat s {};
  ASSERT_EQ(::lstat((dir / "empty").c_str(), &s), 0);
  // A folder record ends after the mode. It has four fields against a file's six, as a folder has
  // no digest and its size is left out.
  EXPECT_EQ(
      detail::output_witness(dir / "empty", nullptr, false),
      witness_of_records({Json(JsonArray{Json("."), Json(static_cast<unsigned long long>(s.st_dev)),
                                         Json(static_cast<unsigned long long>(s.st_ino)),
                                         Json(static_cast<unsigned>(s.st_mode))})}));

  // Folders before their contents, names in byte order.
  fs::create_directories(dir / "tree" / "b");
  // In bytes B is 0x42, a is 0x61 and b is 0x62, so the walk gives B, a, b, b/z. An order that
  // ignores case would put a before B and change the digest.
  write_file(dir / "tree" / "b" / "z", "zz");
  write_file(dir / "tree" / "a", "aa");
  write_file(dir / "tree" / "B", "BB");
  const std::string tree = detail::output_witness(dir / "tree", nullptr, false);
  const auto folder_record = [](const fs::path& path, const std::string& relative) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return Json(JsonArray{Json(relative), Json(static_cast<unsigned long long>(st.st_dev)),
                          Json(static_cast<unsigned long long>(st.st_ino)),
                          Json(static_cast<unsigned>(st.st_mode))});
  };
  EXPECT_EQ(tree,
            witness_of_records(
                {folder_record(dir / "tree", "."), Json(file_record(dir / "tree" / "B", "B")),
                 Json(file_record(dir / "tree" / "a", "a")), folder_record(dir / "tree" / "b", "b"),
                 Json(file_record(dir / "tree" / "b" / "z", "b/z"))}));

  // A rename keeps the witness; a copy with equal bytes does not.
  fs::rename(dir / "tree", dir / "moved");
  // Only the root's name changed. It appears as a dot in the records, and device, inode and mode
  // move along with the tree.
  EXPECT_EQ(detail::output_witness(dir / "moved", nullptr, false), tree);
  fs::copy(dir / "moved", dir / "copy", fs::copy_options::recursive);
  // Names and contents are equal here, but the copies have inodes of their own. The witness
  // therefore stands for these very files, not for any files with the same bytes.
  EXPECT_NE(detail::output_witness(dir / "copy", nullptr, false), tree);
}

// Each arrangement is something the walk could read or step over in silence, and must refuse
// instead.
TEST_F(OutputPublication, WitnessRefusesLinksSpecialEntriesAndChangingFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"a dangling link deep inside",
            [](const fs::path& root) {
              fs::create_directories(root / "x");
              // Lies one folder down and points nowhere, so the refusal must come from the walk
              // itself and from the entry's type, without following it.
              fs::create_symlink("/nonexistent", root / "x" / "link");
            },
            "output publication contains a link"},
           {"a hard-linked file",
            [](const fs::path& root) {
              write_file(root / "f", "1");
              // f and g are now one inode with a link count of 2, so the first of them to be
              // visited is already refused.
              fs::create_hard_link(root / "f", root / "g");
            },
            "output publication contains an unsupported entry"},
           {"a named pipe", [](const fs::path& root) { ::mkfifo((root / "pipe").c_str(), 0600); },
            "output publication contains an unsupported entry"},
       }) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the folder name, which gives each case a fresh root.
    const fs::path root = dir / c.name;
    fs::create_directories(root);
    c.arrange(root);
    EXPECT_THAT([&] { detail::output_witness(root, nullptr, false); },
                ThrowsMessage<IntegrityError>(StrEq(c.message)));
  }
  // The root gets the same treatment as the entries below it, even though the caller named it
  // directly.
  fs::create_symlink(dir / "target", dir / "root-link");
  EXPECT_THAT([&] { detail::output_witness(dir / "root-link", nullptr, false); },
              ThrowsMessage<IntegrityError>(StrEq("output publication contains a link")));

  // Appended to while it is read: the cancel callback runs before every block.
  write_file(dir / "growing", std::string(100, 'g'));
  int calls = 0;
  EXPECT_THAT(
      [&] {
        detail::output_witness(
            dir / "growing",
            [&] {
              // Call 1 comes from the walk before the file's status is taken, call 2 from the
              // hashing once the file is open. Appending at call 2 grows it from 100 to 104 bytes
              // between the two readings on the descriptor. At call 1 the growth would simply
              // become part of the first status.
              if (++calls == 2) {
                const int fd = ::open((dir / "growing").c_str(), O_WRONLY | O_APPEND);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, "more", 4), 4);
                ::close(fd);
              }
            },
            false);
      },
      ThrowsMessage<IntegrityError>(StrEq("output publication bytes changed while verifying")));
}

// Runs for a single file and for a folder tree, since the rename and the witness must work for
// both.
TEST_F(OutputPublication, PublishesAndResumingAgainChangesNothing) {
  for (const char* operation : {"export", "restore"}) {
    SCOPED_TRACE(operation);
    const Json job = claimed(operation, operation);
    const std::string id = job.at("id").as_string();
    const fs::path staged = stage(job);
    // Taken before publishing, so that the moved output can be compared with what was staged.
    const std::string witness = detail::output_witness(staged, nullptr, false);
    const JobOutcome outcome = detail::publish_output(context(), job, verified_result(), 13);
    const fs::path destination = detail::output_publication_paths(outputs, job).second;
    EXPECT_EQ(outcome.result, verified_result());
    EXPECT_EQ(outcome.progress_bytes, 13);
    EXPECT_EQ(outcome.private_result_path, destination);
    // Reads the entry's own status, so even a dangling link left at the staged name would count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
    EXPECT_EQ(detail::output_witness(destination, nullptr, false), witness);
    // Publishing stops short of completing the job. That is a separate step for the caller, which
    // needs the outcome for it.
    EXPECT_EQ(doc(id).at("status"), Json("committing"));
    const Json recorded = repo.checkpoint(id).at("output_publication");
    EXPECT_EQ(recorded, record_of(job, witness));

    // The staged output is gone by now, so this call takes the branch that finds the destination,
    // checks its witness and renames nothing.
    const JobOutcome again = detail::resume_output_publication(outputs, job, recorded);
    EXPECT_EQ(again.result, outcome.result);
    EXPECT_EQ(again.private_result_path, destination);
    EXPECT_EQ(detail::output_witness(destination, nullptr, false), witness);
  }
}

TEST_F(OutputPublication, ACancelBeforeAdmissionRemovesTheStagedOutput) {
  for (const char* operation : {"export", "restore"}) {
    SCOPED_TRACE(operation);
    const Json job = claimed(operation, operation);
    const std::string id = job.at("id").as_string();
    const fs::path staged = stage(job);
    // Requested before publishing starts, so the check made by the first step of the witness walk
    // already sees it and admission is never reached.
    repo.request_cancel(id);
    EXPECT_THROW(detail::publish_output(context(), job, verified_result(), 13), JobCancelled);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
    // A record left behind would send the next claim looking for an output that has been removed.
    EXPECT_EQ(repo.checkpoint(id).find("output_publication"), nullptr);
  }
}

TEST_F(OutputPublication, APauseHoldsThePublicationUntilLifted) {
  const Json job = claimed("export");
  const std::string id = job.at("id").as_string();
  stage(job);
  // Set before the publication begins, so the pause is certain to be met on the way and does not
  // depend on timing.
  sql("UPDATE job SET pause_requested = 1 WHERE id = ?", {id});
  // Needs a thread of its own, because publish_output blocks the test's thread for as long as the
  // pause lasts.
  std::thread lift([&] {
    // Lifted only once the publication acknowledged the pause; a failed wait still lifts it.
    EXPECT_TRUE(base::testing::eventually([&] { return repo.control_state(id)->paused; }))
        << "the pause was never acknowledged";
    // Long compared with the polling interval, so a publication that ignored the pause would have
    // left its record by the time of the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(repo.checkpoint(id).find("output_publication"), nullptr);  // still held
    sql("UPDATE job SET pause_requested = 0, pause_acknowledged_at = NULL WHERE id = ?", {id});
  });
  const JobOutcome outcome = detail::publish_output(context(), job, verified_result(), 13);
  // Joined before the checkpoint and events are read, so the other thread no longer touches the
  // database.
  lift.join();
  EXPECT_TRUE(fs::exists(*outcome.private_result_path));
  EXPECT_NE(repo.checkpoint(id).find("output_publication"), nullptr);
  const std::vector<std::string> events = event_types(id);
  // The check looks at the flags many times while it waits, yet the whole pause must leave a
  // single event.
  EXPECT_EQ(std::count(events.begin(), events.end(), "paused"), 1);
}

// Each case puts the folder into a state that does not fit the record. The snapshots then show
// that the refusal neither moved nor deleted anything.
TEST_F(OutputPublication, ResumingRetainsWhatIsNotTheRecordedOutput) {
  const Json job = claimed("export");
  struct Case {
    const char* name;
    bool destination;
    bool staged;
    bool destination_matches;
    bool staged_matches;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"both present", true, true, true, true,
            "published output identity changed; retaining both paths"},
           {"another destination", true, false, false, true,
            "published output identity changed; retaining both paths"},
           {"another staged output", false, true, true, false,
            "staged output identity changed; retaining its bytes"},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outputs);
    const auto [staged, destination] = detail::output_publication_paths(outputs, job);
    fs::create_directories(staged.parent_path());
    write_file(staged, "recorded");
    // The record is made from the original staged file, and the steps below then change what lies
    // on the disk.
    const std::string recorded = detail::output_witness(staged, nullptr, false);
    if (c.destination) {
      if (c.destination_matches) {
        // The destination now is the recorded output itself. The case must still fail, because a
        // second file at the staged name leaves it open which one belongs to the job.
        fs::rename(staged, destination);
      } else {
        // Written while the staged file still exists, so the two cannot share an inode.
        write_file(destination, "someone else's");
        fs::remove(staged);
      }
      if (c.staged) write_file(staged, "staged again");
    } else if (!c.staged_matches) {
      // The same bytes in another file: both exist at once, so the inodes differ.
      write_file(dir / "replacement", "recorded");
      // Replaces the staged file with one of equal content. A comparison of bytes alone would
      // accept it; the recorded inode gives it away.
      fs::rename(dir / "replacement", staged);
    }
    const base::testing::TreeSnapshot before = base::testing::snapshot_tree(outputs);
    EXPECT_THAT([&] { detail::resume_output_publication(outputs, job, record_of(job, recorded)); },
                ThrowsMessage<IntegrityError>(StrEq(c.message)));
    EXPECT_EQ(base::testing::snapshot_tree(outputs), before);  // nothing moved or removed
  }
  // With neither path present there is nothing to compare, so the failure is the system error for
  // a missing entry, not an IntegrityError.
  fs::remove_all(outputs);
  fs::create_directories(outputs / "exports");
  EXPECT_THROW(
      detail::resume_output_publication(outputs, job, record_of(job, std::string(64, 'a'))),
      std::system_error);
}

// Spoils one property of an otherwise valid record at a time. Nothing is staged, so a record that
// slipped through would fail on the missing output with another error, and the message check would
// notice.
TEST_F(OutputPublication, RefusesMalformedRecords) {
  const Json job = claimed("export");
  const std::string witness(64, 'a');
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
  };
  // The boolean cases keep true and false from passing as the integers 1 and 0, and the integer 1
  // from passing as a true verified.
  for (const Case& c : std::vector<Case>{
           {"version true", [](Json& r) { r["version"] = true; }},
           {"version 2", [](Json& r) { r["version"] = 2; }},
           {"progress -1", [](Json& r) { r["progress_bytes"] = -1; }},
           {"progress a boolean", [](Json& r) { r["progress_bytes"] = false; }},
           {"witness with upper case", [&](Json& r) { r["witness"] = std::string(64, 'A'); }},
           {"witness of 63 digits", [&](Json& r) { r["witness"] = std::string(63, 'a'); }},
           {"verified 1", [](Json& r) { r["result"]["verified"] = 1; }},
           {"no result", [](Json& r) { r.as_object().erase("result"); }},
           {"another operation", [](Json& r) { r["operation"] = "restore"; }},
           {"another artifact", [](Json& r) { r["artifact_id"] = "other"; }},
           {"not an object", [](Json& r) { r = Json(JsonArray{}); }},
       }) {
    SCOPED_TRACE(c.name);
    Json record = record_of(job, witness);
    c.spoil(record);
    EXPECT_THAT([&] { detail::resume_output_publication(outputs, job, record); },
                ThrowsMessage<IntegrityError>(StrEq("output publication checkpoint is malformed")));
  }
}

// A worker stopped at every call of a publication that reaches the disk, its database's
// included, as a killed process and as a power cut, then restarted: the restart
// finishes the recorded publication, or runs the job again when nothing was recorded yet, and the
// job ends completed once with its output in place.
TEST(OutputPublicationCrash, ARestartFinishesEveryInterruptedPublicationOnce) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  for (const char* operation : {"export", "restore"}) {
    SCOPED_TRACE(operation);
    base::testing::TempDir temp;
    const fs::path workspace = fs::canonical(temp.path());
    const fs::path outputs = workspace / "outputs";
    const fs::path database_file = workspace / "console.db";
    const Json result = verified_result();
    // Set by setup and read by the operation and the checks, which all capture the same variable.
    Json claimed;
    const auto stage = [&](const Json& job) {
      const fs::path staged = detail::output_publication_paths(outputs, job).first;
      // A rerun may find a staged output from the interrupted attempt, and it must not mix with
      // the new one.
      fs::remove_all(staged);
      fs::create_directories(staged.parent_path());
      if (std::string(operation) == "export") {
        write_file(staged, std::string(70000, 'e'));
      } else {
        fs::create_directories(staged / "model" / "sub");
        // Two blocks of 1048576 hold 2097152 bytes, which leaves 402848 for the third.
        write_file(staged / "model" / "a.bin", std::string(2500000, 'a'));  // three blocks
        write_file(staged / "model" / "sub" / "b.json", "{}");
      }
    };
    // The run step's work on a claimed job: publish (or finish the recorded publication), then
    // complete with the outcome.
    const auto finish = [&](const jobs::JobRepository& repo, const Json& job, bool resume) {
      const detail::PublicationContext context{
          .outputs = outputs, .jobs = repo, .check_cancelled = [&repo](const std::string& job_id) {
            detail::check_cancelled(repo, job_id, FAST_POLL);
          }};
      const JobOutcome outcome =
          resume ? detail::resume_output_publication(outputs, job,
                                                     repo.checkpoint(id).at("output_publication"))
                 : detail::publish_output(context, job, result, 13);
      // Comes after the publication, because completing stores the path of the output, and that
      // path must already be in place.
      repo.advance(id, "committing", outcome.progress_bytes);
      repo.complete(id, outcome.result,
                    {.progress_bytes = outcome.progress_bytes,
                     .private_result_path = outcome.private_result_path->string()});
    };
    // The database and the folder agree after any stop: the output is never in place without
    // its admitted record (the rename is the commit's follower, never its forerunner).
    const auto rename_follows_admission = [&](std::uint64_t point) {
      SCOPED_TRACE(point);
      const fs::path destination = detail::output_publication_paths(outputs, claimed).second;
      // An absent destination fits either side of the admission, so there is nothing to check
      // until the rename has happened.
      if (!fs::exists(fs::symlink_status(destination))) return;
      // Opened anew after the stop, so the check sees what the database file holds and not the
      // memory of an earlier connection.
      const jobs::JobRepository repo{database::Database(database_file)};
      const Json checkpoint = repo.checkpoint(id);
      const Json* record = checkpoint.find("output_publication");
      EXPECT_TRUE(record != nullptr && record->is_object()) << "the output is in place unadmitted";
    };
    const auto completed_once = [&](std::uint64_t point) {
      SCOPED_TRACE(point);
      const jobs::JobRepository repo{database::Database(database_file)};
      const Json job = *repo.get(id);
      EXPECT_EQ(job.at("status"), Json("completed"));
      EXPECT_EQ(*repo.private_result_path(id),
                detail::output_publication_paths(outputs, claimed).second.string());
      // Counts events because the status alone would look the same after a second completion.
      std::int64_t completions = 0;
      for (const Json& event : repo.events(id)) {
        completions += event.at("event").as_string() == "completed" ? 1 : 0;
      }
      EXPECT_EQ(completions, 1);
    };
    const base::testing::CrashScenario scenario{
        .workspace = workspace,
        .root = outputs,
        .setup =
            [&] {
              const database::Database db(database_file);
              const jobs::JobRepository repo(db);
              repo.enqueue(jobs::testing::make_request(operation, "artifact", "key"));
              // A fixed id, so that every attempt publishes under the same name.
              base::sqlite::Connection raw = base::sqlite::Connection::open(database_file);
              raw.execute("PRAGMA foreign_keys = OFF");
              raw.execute("UPDATE job SET id = ?", {id});
              raw.execute("UPDATE job_event SET job_id = ?", {id});
              raw.commit();
              raw.close();
              // Claimed after the id was replaced, so the document and the paths made from it
              // carry the fixed id.
              claimed = *repo.claim_next();
              stage(claimed);
            },
        .operation =
            [&] {
              const jobs::JobRepository repo{database::Database(database_file)};
              finish(repo, claimed, false);
            },
        .recover =
            [&] {
              const jobs::JobRepository repo{database::Database(database_file)};
              // The stopped run left the job claimed, so it has to be released before claim_next
              // can hand it out again.
              repo.recover_interrupted();
              const std::optional<Json> again = repo.claim_next();
              // Nothing to claim means that the stop came after the job was completed, which
              // leaves nothing to finish.
              if (!again) return;
              const Json checkpoint = repo.checkpoint(id);
              const Json* record = checkpoint.find("output_publication");
              const bool recorded = record != nullptr && !record->is_null();
              // Without a record the job runs from the start: its handler writes the output anew.
              if (!recorded) stage(*again);
              finish(repo, *again, recorded);
            },
        .after_recovery = completed_once,
        .after_stop = rename_follows_admission,
        .after_power_cut = rename_follows_admission,
        .after_power_cut_recovery = completed_once,
    };
    const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
    EXPECT_THAT(outcome.failures, ::testing::IsEmpty());
    // Guards the test itself: with hardly any stops the empty list of failures would prove little.
    EXPECT_GT(outcome.points, 10u);
    EXPECT_EQ(outcome.ended_old, 0u);  // nothing is lost: every stop ends published
    EXPECT_EQ(outcome.ended_new, outcome.points);
    // The states are keyed by path below the outputs folder. A restore is looked up by a file deep
    // in its tree, which shows that the folder arrived with its contents.
    EXPECT_EQ(outcome.new_state.count(std::string(operation) == "export"
                                          ? "exports/" + id + ".vellox"
                                          : "restores/" + id + "/model/a.bin"),
              1u);
  }
}

// The same through the worker itself: a child process runs the worker's step on an export whose
// handler stages its archive and publishes it, and is stopped at each file-system call; a new
// worker, as after a restart, recovers and runs its step.
TEST(OutputPublicationCrash, ARestartedWorkerResumesOrRerunsTheJob) {
  // Unlike the test above, the steps between claim and completion are the worker's own here, and
  // the test supplies only the handler.
  const std::string id = "fedcba9876543210fedcba9876543210";
  base::testing::TempDir temp;
  const fs::path workspace = fs::canonical(temp.path());
  const fs::path database_file = workspace / "console.db";
  const fs::path catalog = workspace / "catalog";
  const WorkerOptions options{
      .handlers = {{"export", [](JobWorker& worker, const Json& job) {
                      const fs::path staged = worker.output_publication_paths(job).first;
                      // The handler runs again from its start when no record was admitted, so it
                      // first clears what the earlier run staged.
                      fs::remove_all(staged);
                      fs::create_directories(staged.parent_path());
                      write_file(staged, std::string(1500000, 'x'));  // two blocks
                      return worker.publish_output(job, verified_result(), 1500000);
                    }}}};
  const auto completed = [&](std::uint64_t point) {
    SCOPED_TRACE(point);
    const jobs::JobRepository repo{database::Database(database_file)};
    const Json job = *repo.get(id);
    EXPECT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
    EXPECT_EQ(job.at("progress_bytes"), Json(1500000));
    EXPECT_EQ(*repo.private_result_path(id),
              (workspace / "outputs" / "exports" / (id + ".vellox")).string());
  };
  const base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = workspace / "outputs",
      .setup =
          [&] {
            // Leaves the job enqueued and unclaimed, since claiming belongs to the worker's step
            // and so to the part that gets interrupted.
            const jobs::JobRepository repo{database::Database(database_file)};
            repo.enqueue(jobs::testing::make_request("export", "artifact", "key"));
            base::sqlite::Connection raw = base::sqlite::Connection::open(database_file);
            raw.execute("PRAGMA foreign_keys = OFF");
            raw.execute("UPDATE job SET id = ?", {id});
            raw.execute("UPDATE job_event SET job_id = ?", {id});
            raw.commit();
            raw.close();
          },
      .operation =
          [&] {
            JobWorker worker(database::Database(database_file), catalog, options);
            // A step that found no job would offer nothing to interrupt, so it counts as a failure
            // of the scenario.
            if (!worker.run_one()) throw std::runtime_error("nothing claimed");
          },
      .recover =
          [&] {
            JobWorker worker(database::Database(database_file), catalog, options);
            worker.recover_interrupted();
            // The return value is not checked, because the job may have been completed just before
            // the stop.
            worker.run_one();
          },
      .after_recovery = completed,
      .after_power_cut_recovery = completed,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  EXPECT_THAT(outcome.failures, ::testing::IsEmpty());
  EXPECT_GT(outcome.points, 10u);
  EXPECT_EQ(outcome.ended_old, 0u);
  EXPECT_EQ(outcome.ended_new, outcome.points);
  EXPECT_EQ(outcome.new_state.count("exports/" + id + ".vellox"), 1u);
}

// A power cut right after a publication while another connection holds the database open (a
// console route reading it): closing the session's connection then checkpoints nothing, so only a
// synced commit keeps the admission that the rename follows.
TEST(OutputPublicationCrash, AnAdmissionSurvivesAPowerCutBesideAnotherOpenConnection) {
  const std::string id = "00112233445566778899aabbccddeeff";
  base::testing::TempDir temp;
  const fs::path workspace = fs::canonical(temp.path());
  const fs::path outputs = workspace / "outputs";
  const fs::path database_file = workspace / "console.db";
  // The parent keeps this database and repository for the whole test and uses them again after the
  // cut to read the checkpoint.
  const database::Database db(database_file);
  const jobs::JobRepository repo(db);
  repo.enqueue(jobs::testing::make_request("export", "artifact", "key"));
  {
    // Confined to a block, so this connection is gone before the job is claimed and the child
    // starts.
    base::sqlite::Connection raw = base::sqlite::Connection::open(database_file);
    raw.execute("PRAGMA foreign_keys = OFF");
    raw.execute("UPDATE job SET id = ?", {id});
    raw.execute("UPDATE job_event SET job_id = ?", {id});
    raw.commit();
  }
  const Json claimed = *repo.claim_next();
  const auto [staged, destination] = detail::output_publication_paths(outputs, claimed);
  fs::create_directories(staged.parent_path());
  write_file(staged, std::string(5000, 'e'));
  std::string failure;
  // The publication runs in a child process, so the parent is still there to examine the files and
  // the database once the child has been cut off.
  const auto end = base::testing::detail::run_child(
      [&] {
        // Still open when the power goes: its close would checkpoint the log.
        new base::sqlite::Connection(db.connect());
        const detail::PublicationContext context{
            .outputs = outputs, .jobs = repo, .check_cancelled = [&](const std::string& job_id) {
              detail::check_cancelled(repo, job_id, FAST_POLL);
            }};
        detail::publish_output(context, claimed, verified_result(), 13);
      },
      0, failure, base::FsOperation::Any, workspace.parent_path() / (".cut." + id));
  // Cleared before the assertions, which would leave the test early when they fail.
  fs::remove_all(workspace.parent_path() / (".cut." + id));
  // Any other end would mean that no cut took place, and the checks below would then describe an
  // ordinary exit.
  ASSERT_EQ(end, base::testing::detail::ChildEnd::Stopped) << failure;
  // The rename must have happened first. Without it a missing record would be a valid state and
  // the last check would say nothing about the order.
  ASSERT_TRUE(fs::exists(destination));
  const Json checkpoint = repo.checkpoint(id);
  const Json* record = checkpoint.find("output_publication");
  EXPECT_TRUE(record != nullptr && record->is_object()) << "the output is in place unadmitted";
}

}  // namespace
}  // namespace vellox::console::worker
