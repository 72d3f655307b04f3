/*
 * Drives the three residency stores against real files in temporary directories and compares what
 * lands on disk as well as what the calls return. The policy tests set a wish, read the file back
 * and then feed the store damaged, linked or fault-injected files. The download tests share a
 * fixture and follow one download as its intent and its receipt move between folders, so the steps
 * inside a test depend on the state the earlier steps left. The dismissal tests cover the
 * write-once files and the bounded listing. Refusals are matched by their exact message, so
 * rewording an error in the stores breaks these tests.
 */
#include "vellox/library/model_residency.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::model_residency {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using errors::VelloxError;
using testing::EndsWith;
using testing::StrEq;
using testing::ThrowsMessage;

// The lengths and digits satisfy FAMILY_ID and DOWNLOAD_ID. 'a' sorts before 'b', so {FAMILY,
// OTHER_FAMILY} is a valid ascending list and the reverse order serves as the unsorted case.
const std::string FAMILY(64, 'a');
const std::string OTHER_FAMILY(64, 'b');
const std::string DOWNLOAD(32, 'c');

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps
// setuid, setgid and sticky next to the permission bits, so a stray special bit also fails a
// comparison with 0700.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// Directory iteration has no defined order, hence the sort. Names with a leading dot are included,
// so a temporary file left behind shows up in the result.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ModelResidencyPolicy, ReadsDeviceUntilSetAndWritesAPrivateFile) {
  TempDir dir;
  const fs::path path = dir.path() / "state" / "model-residency.json";
  ModelResidencyStore store(path);
  EXPECT_EQ(store.desired(FAMILY), "device");
  // The negative size -5 is reported as 0 bytes. Both sides are compared as parsed values, so the
  // line breaks in the literal do not matter.
  EXPECT_EQ(store.status(FAMILY, -5),
            base::parse_json(R"({"format":"vellox-model-residency","version":1,"family_id":")" +
                             FAMILY + R"(","desired":"device","actual":"device",
              "device":{"present":true,"physical_bytes":0},
              "k2k":{"requested":false,"availability":"not_requested","verified":false},
              "release":{"allowed":false,"performed":false,"blocking_reason":"A verified full-closure K2K availability receipt is required before the local protected copy can be removed."}})"));
  EXPECT_FALSE(fs::exists(dir.path() / "state"));  // reading creates nothing

  ::umask(022);
  // A umask of 022 removes only the write bits of group and others: plain 0666 and 0777 creations
  // would end as 0644 and 0755. The 0600 and 0700 expected below therefore have to come from the
  // store itself.
  EXPECT_EQ(store.set_desired(FAMILY, "k2k"), "k2k");
  EXPECT_EQ(mode_of(dir.path() / "state"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  const Json written = base::parse_json(read_file(path));
  // Parsing the file and serializing it again must give the same bytes, which proves that the
  // stored text is already in canonical form.
  EXPECT_EQ(read_file(path), format::canonical_json(written));
  EXPECT_EQ(written.at("families").size(), 1u);
  const std::string first_stamp(
      written.at("families").at(FAMILY).at("updated_at").as_string_view());
  EXPECT_THAT(first_stamp, EndsWith("Z"));
  EXPECT_EQ(first_stamp.find("+00:00"), std::string::npos);
  const Json status = store.status(FAMILY, 123);
  EXPECT_EQ(status.at("desired"), Json("k2k"));
  EXPECT_EQ(status.at("k2k").at("availability"), Json("awaiting_complete_closure_receipt"));
  EXPECT_EQ(status.at("device").at("physical_bytes"), Json(123));

  // Setting the same wish again still rewrites the entry with a new stamp. The stamp resolves
  // microseconds, so a pause of 2 ms lets the clock move far enough for the two texts to differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  store.set_desired(FAMILY, "k2k");
  EXPECT_GT(
      base::parse_json(read_file(path)).at("families").at(FAMILY).at("updated_at").as_string(),
      first_stamp);
  store.set_desired(FAMILY, "device");
  EXPECT_EQ(store.status(FAMILY, 0).at("k2k").at("requested"), Json(false));
  // Three writes have gone through a temporary file by now, and the policy must be the sole name
  // left in the folder.
  EXPECT_EQ(names_in(dir.path() / "state"), std::vector<std::string>{"model-residency.json"});
}

// A write carries over unknown top-level keys and the entries of other families, while the entry
// being set is replaced whole and loses its extra keys. The stamps "x" and "y" also show that
// validation accepts an "updated_at" that is not a time.
TEST(ModelResidencyPolicy, KeepsWhatItDoesNotOwnAndReplacesTheEntryItSets) {
  TempDir dir;
  const fs::path path = dir.path() / "model-residency.json";
  write_file(path, R"({"format":"vellox-model-residency-policy","version":1,"note":"kept",
    "families":{")" + FAMILY +
                       R"(":{"desired":"k2k","updated_at":"x","extra":1},")" + OTHER_FAMILY +
                       R"(":{"desired":"device","updated_at":"y","extra":2}}})");
  ModelResidencyStore store(path);
  store.set_desired(FAMILY, "device");
  const Json written = base::parse_json(read_file(path));
  EXPECT_EQ(written.at("note"), Json("kept"));
  EXPECT_EQ(written.at("families").at(FAMILY).find("extra"), nullptr);
  EXPECT_EQ(written.at("families").at(OTHER_FAMILY).at("extra"), Json(2));
}

TEST(ModelResidencyPolicy, RefusesDamagedFilesAndNeverOverwritesThem) {
  const std::string header = R"({"format":"vellox-model-residency-policy","version":1,)";
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  // Each content breaks one rule, and the message tells the stages apart: unreadable text, wrong
  // document schema, wrong family entry. The oversized case holds 4194305 spaces, which is no JSON
  // either, yet it reports the limit, so size is judged before parsing.
  const std::vector<Case> cases = {
      {"not JSON", "{", "model residency policy is unreadable"},
      {"not UTF-8", "{\"a\":\"\xff\"}", "model residency policy is unreadable"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "model residency policy is unreadable"},
      {"an array", "[]", "model residency policy has an invalid schema"},
      {"no families", header + R"("x":1})", "model residency policy has an invalid schema"},
      {"another format", R"({"format":"other","version":1,"families":{}})",
       "model residency policy has an invalid schema"},
      {"upper-case family",
       header + R"("families":{")" + std::string(64, 'A') +
           R"(":{"desired":"k2k","updated_at":"x"}}})",
       "model residency policy has an invalid entry"},
      {"desired 1", header + R"("families":{")" + FAMILY + R"(":{"desired":1,"updated_at":"x"}}})",
       "model residency policy has an invalid entry"},
      {"desired null",
       header + R"("families":{")" + FAMILY + R"(":{"desired":null,"updated_at":"x"}}})",
       "model residency policy has an invalid entry"},
      {"no updated_at", header + R"("families":{")" + FAMILY + R"(":{"desired":"k2k"}}})",
       "model residency policy has an invalid entry"},
      {"over the limit", std::string(MAX_POLICY_BYTES + 1, ' '),
       "model residency policy exceeds its safety limit"},
  };
  // A damaged policy has to stop the setter as well as the reader, because a write builds on the
  // content it has just read. Starting over from an empty policy would silently drop the wishes of
  // other families, so the bytes must stay as they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "model-residency.json";
    write_file(path, c.content);
    ModelResidencyStore store(path);
    EXPECT_THAT([&] { store.desired(FAMILY); }, ThrowsMessage<VelloxError>(StrEq(c.message)));
    EXPECT_THAT([&] { store.set_desired(FAMILY, "k2k"); },
                ThrowsMessage<VelloxError>(StrEq(c.message)));
    EXPECT_EQ(read_file(path), c.content);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"model-residency.json"});
  }

  // Exactly at the limit is read (and then judged by its content).
  TempDir dir;
  const fs::path path = dir.path() / "model-residency.json";
  const std::string body = header + R"("families":{}})";
  // JSON permits trailing whitespace, so padding the body with spaces reaches exactly 4194304
  // bytes without changing its meaning.
  write_file(path, body + std::string(MAX_POLICY_BYTES - body.size(), ' '));
  EXPECT_EQ(ModelResidencyStore(path).desired(FAMILY), "device");

  // The policy on disk is valid here, so these two errors can only come from the arguments. The
  // first family has the right length and fails for its single upper-case digit.
  ModelResidencyStore store(path);
  EXPECT_THAT([&] { store.desired("A" + FAMILY.substr(1)); },
              ThrowsMessage<VelloxError>(StrEq("model family identity is invalid")));
  EXPECT_THAT([&] { store.set_desired(FAMILY, "cloud"); },
              ThrowsMessage<VelloxError>(StrEq("model residency is invalid")));
}

TEST(ModelResidencyPolicy, RefusesLinksAtTheFileAndAtItsFolder) {
  TempDir dir;
  // A link to a valid file is refused on every read.
  const fs::path real = dir.path() / "real.json";
  // The target is a valid policy, which leaves the link itself as the only ground for refusing
  // linked.json.
  write_file(real, R"({"format":"vellox-model-residency-policy","version":1,"families":{}})");
  fs::create_symlink(real, dir.path() / "linked.json");
  EXPECT_THAT([&] { ModelResidencyStore(dir.path() / "linked.json").desired(FAMILY); },
              ThrowsMessage<VelloxError>(StrEq("model residency policy is unsafe")));

  // A dangling link reads as no policy, and the write refuses it and leaves it in place.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.json");
  ModelResidencyStore dangling(dir.path() / "dangling.json");
  EXPECT_EQ(dangling.desired(FAMILY), "device");
  EXPECT_THAT([&] { dangling.set_desired(FAMILY, "k2k"); },
              ThrowsMessage<VelloxError>(StrEq("model residency policy is unsafe")));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling.json"));
  // The refused write must not leave a temporary file beside the links, nor create the "nowhere"
  // target.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"dangling.json", "linked.json", "real.json"}));

  // A linked folder is read through but never written into.
  fs::create_directory(dir.path() / "folder");
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "folder-link");
  ModelResidencyStore through(dir.path() / "folder-link" / "model-residency.json");
  EXPECT_EQ(through.desired(FAMILY), "device");
  EXPECT_THAT([&] { through.set_desired(FAMILY, "k2k"); },
              ThrowsMessage<VelloxError>(StrEq("model residency policy directory is unsafe")));
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));

  // A file where the folder should be is an operating-system failure.
  write_file(dir.path() / "blocked", "");
  EXPECT_THROW(
      ModelResidencyStore(dir.path() / "blocked" / "policy.json").set_desired(FAMILY, "k2k"),
      std::system_error);
}

TEST(ModelResidencyPolicy, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const fs::path path = dir.path() / "model-residency.json";
  ModelResidencyStore store(path);
  store.set_desired(FAMILY, "k2k");
  const std::string before = read_file(path);
  // Armed after the first write, so that one succeeds. Rename is the step that puts new content in
  // place: when it fails, the new text exists only in the temporary file, and the old policy is
  // still complete.
  base::inject_fs_fault({.operation = base::FsOperation::Rename, .error = ENOSPC});
  EXPECT_THROW(store.set_desired(OTHER_FAMILY, "k2k"), std::system_error);
  // Cleared before the checks so that the fault cannot reach later file operations.
  base::clear_fs_faults();
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"model-residency.json"});
}

// ---- Download intents and receipts ----

class DownloadResidency : public testing::Test {
 protected:
  // Spells out the folder layout by hand instead of asking document_path(), so a changed layout in
  // the store is noticed here.
  fs::path file(const char* bucket) const { return root() / bucket / (DOWNLOAD + ".json"); }
  fs::path root() const { return dir_.path() / "model-download-residency"; }
  // Lists the folders that hold a document for DOWNLOAD, in the order of the array below and not
  // alphabetically. Expected lists must follow that order, for example {"discarded", "applied"}.
  // Other downloads are not seen.
  std::vector<std::string> present() const {
    std::vector<std::string> buckets;
    for (const char* bucket :
         {"pending", "accepted", "discarded", "published", "applied", "discarded-receipts"}) {
      if (fs::exists(file(bucket))) buckets.emplace_back(bucket);
    }
    return buckets;
  }

  // Must stay declared before store_: members are initialized in declaration order, and the
  // store's path is taken from this directory.
  TempDir dir_;
  ModelDownloadResidencyStore store_{dir_.path() / "model-download-residency"};
  const std::vector<std::string> families_ = {FAMILY};
  // Differs from families_ on purpose, so a receipt that mixed up the two lists would be noticed.
  const std::vector<std::string> artifacts_ = {FAMILY, OTHER_FAMILY};
};

// The intent and the receipt are separate documents with their own paths: the intent goes from
// "pending" to "accepted" and, on discard, to "discarded", while the receipt starts in "published"
// and ends in "applied".
TEST_F(DownloadResidency, FollowsADownloadFromIntentToAppliedReceipt) {
  using Buckets = std::vector<std::string>;
  EXPECT_FALSE(store_.publish(DOWNLOAD, families_, artifacts_));  // never remembered
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(store_.desired(DOWNLOAD), std::nullopt);

  EXPECT_EQ(store_.remember(DOWNLOAD, "k2k"), "k2k");
  const std::string intent = read_file(file("pending"));
  EXPECT_EQ(store_.remember(DOWNLOAD, "k2k"), "k2k");
  EXPECT_EQ(read_file(file("pending")), intent);  // nothing rewritten
  // The first recorded wish is binding. A different one is refused instead of replacing it, so a
  // restarted download cannot change its residency unnoticed.
  EXPECT_THAT([&] { store_.remember(DOWNLOAD, "device"); },
              ThrowsMessage<VelloxError>(
                  StrEq("model download residency conflicts with its durable intent")));
  EXPECT_EQ(mode_of(root() / "pending"), 0700u);

  EXPECT_TRUE(store_.publish(DOWNLOAD, families_, artifacts_));
  EXPECT_EQ(present(), (Buckets{"accepted", "published"}));
  // The accepted intent has the bytes of the pending one: it is moved, not written anew.
  EXPECT_EQ(read_file(file("accepted")), intent);
  const std::vector<Json> receipts = store_.receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].at("artifact_ids"),
            Json(base::JsonArray{Json(FAMILY), Json(OTHER_FAMILY)}));
  EXPECT_EQ(receipts[0].at("desired"), Json("k2k"));
  const std::string receipt = read_file(file("published"));
  // Publishing again reports true but leaves the receipt's bytes alone, so a caller may repeat the
  // call after losing track of the first result.
  EXPECT_TRUE(store_.publish(DOWNLOAD, families_, artifacts_));
  EXPECT_EQ(read_file(file("published")), receipt);

  store_.mark_applied(DOWNLOAD);
  EXPECT_EQ(present(), (Buckets{"accepted", "applied"}));
  EXPECT_TRUE(store_.receipts().empty());
  // An applied receipt still counts as published, so the answer stays true although receipts() no
  // longer lists it.
  EXPECT_TRUE(store_.publish(DOWNLOAD, families_, artifacts_));
  store_.mark_applied(DOWNLOAD);  // nothing published: no change

  // Discarding after application moves only the intent. The applied receipt stays as the record of
  // what was done, and the wish can still be looked up, so the matching remember() below starts no
  // new pending intent.
  store_.discard(DOWNLOAD);
  EXPECT_EQ(present(), (Buckets{"discarded", "applied"}));
  EXPECT_EQ(store_.desired(DOWNLOAD), "k2k");
  EXPECT_EQ(store_.remember(DOWNLOAD, "k2k"), "k2k");
  EXPECT_FALSE(fs::exists(file("pending")));
}

TEST_F(DownloadResidency, DiscardsBeforeAndAfterPublication) {
  using Buckets = std::vector<std::string>;
  store_.remember(DOWNLOAD, "device");
  store_.discard(DOWNLOAD);
  EXPECT_EQ(present(), (Buckets{"discarded"}));
  // A discarded intent can no longer be published, yet it still fixes the wish: the conflicting
  // remember() below fails just as it would against a pending one.
  EXPECT_FALSE(store_.publish(DOWNLOAD, families_));
  EXPECT_THAT([&] { store_.remember(DOWNLOAD, "k2k"); },
              ThrowsMessage<VelloxError>(
                  StrEq("model download residency conflicts with its durable intent")));

  const std::string other(32, 'd');
  store_.remember(other, "k2k");
  EXPECT_TRUE(store_.publish(other, families_));  // the family list serves as artifact list
  EXPECT_EQ(store_.receipts().at(0).at("artifact_ids"), Json(base::JsonArray{Json(FAMILY)}));
  // Discarding between publication and application moves both documents, the intent to "discarded"
  // and the receipt to "discarded-receipts", which takes the download off the list of work still
  // to apply.
  store_.discard(other);
  EXPECT_TRUE(fs::exists(root() / "discarded" / (other + ".json")));
  EXPECT_TRUE(fs::exists(root() / "discarded-receipts" / (other + ".json")));
  EXPECT_TRUE(store_.receipts().empty());
  store_.discard(other);  // repeated: nothing further
}

TEST_F(DownloadResidency, CompletesAnInterruptedPublicationWithTheSameLists) {
  store_.remember(DOWNLOAD, "k2k");
  // A publication stopped between its receipt write and its rename.
  // The receipt's own write renames first; the intent's move is the second rename.
  base::inject_fs_fault({.operation = base::FsOperation::Rename, .nth = 2, .error = EIO});
  EXPECT_THROW(store_.publish(DOWNLOAD, families_), std::system_error);
  base::clear_fs_faults();
  // The receipt is written before the intent moves, so an interruption leaves both "pending" and
  // "published" filled. That state is what lets a later call recognize and finish the publication.
  EXPECT_EQ(present(), (std::vector<std::string>{"pending", "published"}));
  const std::string receipt = read_file(file("published"));
  // The retry has to name the lists of the existing receipt. Here the family list has two entries
  // where the receipt recorded one.
  EXPECT_THAT([&] { store_.publish(DOWNLOAD, artifacts_); },
              ThrowsMessage<VelloxError>(
                  StrEq("model download residency receipt conflicts with publication")));
  EXPECT_TRUE(store_.publish(DOWNLOAD, families_));
  EXPECT_EQ(read_file(file("published")), receipt);  // its first "published_at" stays
  EXPECT_EQ(present(), (std::vector<std::string>{"accepted", "published"}));
}

TEST_F(DownloadResidency, RefusesBadIdentitiesListsAndFolders) {
  std::vector<std::string> many;
  // Makes 10001 entries, one more than MAX_DOWNLOAD_RECEIPTS. Zero padding to 64 digits makes text
  // order equal numeric order, so the list is valid, sorted and free of duplicates, and only its
  // length can be refused. The buffer holds 64 digits and the terminator.
  for (int i = 0; i < 10001; ++i) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", i);
    many.emplace_back(text);
  }
  const std::vector<std::string> ten_thousand(many.begin(), many.end() - 1);
  for (const auto& [name, list] : std::vector<std::pair<const char*, std::vector<std::string>>>{
           {"empty", {}},
           {"10001 entries", many},
           {"upper case", {std::string(64, 'A')}},
           {"63 digits", {std::string(63, 'a')}},
           {"a duplicate", {FAMILY, FAMILY}},
           {"unsorted", {OTHER_FAMILY, FAMILY}}}) {
    SCOPED_TRACE(name);
    // Checked before the download identity.
    EXPECT_THAT([&] { store_.publish("not-an-id", list); },
                ThrowsMessage<VelloxError>(StrEq("model download families are invalid")));
    // The same lists are now passed as artifacts beside a good family list, since both follow one
    // set of rules.
    EXPECT_THAT([&] { store_.publish(DOWNLOAD, families_, list); },
                ThrowsMessage<VelloxError>(StrEq("model download families are invalid")));
  }
  // Exactly 10000 entries pass the list check. The result is false only because no intent was
  // remembered for DOWNLOAD.
  EXPECT_FALSE(store_.publish(DOWNLOAD, ten_thousand));

  // One identity has upper-case digits, one is a digit short and one a digit long, so a match on
  // only part of the text would let the last one through.
  for (const std::string& id : {std::string(32, 'C'), std::string(31, 'c'), std::string(33, 'c')}) {
    SCOPED_TRACE(id);
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { store_.remember(id, "k2k"); }, [&] { store_.desired(id); },
             [&] { store_.publish(id, families_); }, [&] { store_.mark_applied(id); },
             [&] { store_.discard(id); }}) {
      EXPECT_THAT(call, ThrowsMessage<VelloxError>(StrEq("model download identity is invalid")));
    }
  }
  // Both arguments are wrong, and the error names the residency, so that one is checked before the
  // identity.
  EXPECT_THAT([&] { store_.remember("x", "cloud"); },
              ThrowsMessage<VelloxError>(StrEq("model residency is invalid")));
  EXPECT_THAT([&] { store_.document_path("elsewhere", DOWNLOAD); },
              ThrowsMessage<VelloxError>(StrEq("model download residency bucket is invalid")));

  // A link where a folder is renamed into.
  store_.remember(DOWNLOAD, "k2k");
  // The link replaces the folder the intent would move into. Following it would put the document
  // outside the store's root, so the target must remain empty.
  fs::create_directory(dir_.path() / "target");
  fs::create_directory_symlink(dir_.path() / "target", root() / "accepted");
  EXPECT_THAT([&] { store_.publish(DOWNLOAD, families_); },
              ThrowsMessage<VelloxError>(StrEq("model residency policy directory is unsafe")));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "target"));
}

TEST_F(DownloadResidency, ListsOnlyValidReceipts) {
  EXPECT_TRUE(store_.receipts().empty());
  store_.remember(DOWNLOAD, "k2k");
  store_.publish(DOWNLOAD, families_);
  write_file(root() / "published" / ".x.json.abc.tmp", "partial");  // ignored
  EXPECT_EQ(store_.receipts().size(), 1u);
  // Any name ending in ".json" counts as a receipt, and one bad entry fails the whole listing
  // instead of being skipped.
  write_file(root() / "published" / "word.json", "{}");
  EXPECT_THAT([&] { store_.receipts(); },
              ThrowsMessage<VelloxError>(StrEq("model download residency receipt is invalid")));
  fs::remove(root() / "published" / "word.json");

  // A receipt with a changed identity fails validation everywhere it is read.
  Json receipt = base::parse_json(read_file(file("published")));
  // The new identity is well formed but no longer agrees with the file name. Both the listing and
  // mark_applied() compare the two, so a receipt cannot be applied under another download's name.
  receipt["download_id"] = std::string(32, 'e');
  write_file(file("published"), format::canonical_json(receipt));
  EXPECT_THAT([&] { store_.receipts(); },
              ThrowsMessage<VelloxError>(StrEq("model download residency receipt is invalid")));
  EXPECT_THAT([&] { store_.mark_applied(DOWNLOAD); },
              ThrowsMessage<VelloxError>(StrEq("model download residency receipt is invalid")));

  // Even an empty folder behind a link is refused, rather than being reported as no receipts.
  fs::remove_all(root() / "published");
  fs::create_directory(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", root() / "published");
  EXPECT_THAT([&] { store_.receipts(); },
              ThrowsMessage<VelloxError>(StrEq("model residency policy directory is unsafe")));
}

// ---- Dismissals ----

TEST(DownloadDismissals, RecordsEachDismissalOnce) {
  TempDir dir;
  RazodDownloadDismissalStore store(dir.path() / "razod-download-dismissals");
  EXPECT_TRUE(store.dismissed_ids().empty());
  EXPECT_FALSE(fs::exists(store.root()));
  EXPECT_TRUE(store.dismiss(DOWNLOAD));
  const fs::path path = store.root() / (DOWNLOAD + ".json");
  const std::string first = read_file(path);
  EXPECT_EQ(base::parse_json(first).at("format"), Json("vellox-razod-download-dismissal"));
  // The repeated call leaves the file's bytes untouched, so the first dismissal's content is kept.
  EXPECT_FALSE(store.dismiss(DOWNLOAD));
  EXPECT_EQ(read_file(path), first);
  EXPECT_EQ(store.dismissed_ids(), std::set<std::string>{DOWNLOAD});
  EXPECT_THAT([&] { store.dismiss(std::string(32, 'C')); },
              ThrowsMessage<VelloxError>(StrEq("model download identity is invalid")));

  write_file(store.root() / ".leftover.json.abc.tmp", "x");  // not a ".json" name
  EXPECT_EQ(store.dismissed_ids().size(), 1u);
  // Neither stem is a download identity. Each file is removed before the next is written, so every
  // name has to cause the refusal on its own.
  for (const char* name : {"word.json", ".hidden.json"}) {
    SCOPED_TRACE(name);
    write_file(store.root() / name, "{}");
    EXPECT_THAT([&] { store.dismissed_ids(); },
                ThrowsMessage<VelloxError>(StrEq("model download dismissal is invalid")));
    fs::remove(store.root() / name);
  }
  Json changed = base::parse_json(first);
  // Name and remaining fields stay valid, so the version alone is at fault. A repeated dismiss()
  // validates the record too and does not report false merely because the file exists.
  changed["version"] = 2;
  write_file(path, format::canonical_json(changed));
  EXPECT_THAT([&] { store.dismissed_ids(); },
              ThrowsMessage<VelloxError>(StrEq("model download dismissal is invalid")));
  EXPECT_THAT([&] { store.dismiss(DOWNLOAD); },
              ThrowsMessage<VelloxError>(StrEq("model download dismissal is invalid")));
}

TEST(DownloadDismissals, BoundsTheListingAndRefusesLinks) {
  TempDir dir;
  RazodDownloadDismissalStore store(dir.path() / "dismissals");
  fs::create_directories(store.root());
  // One entry over the limit of 10000, each with a well-formed name of 32 digits. Since the
  // contents are not JSON, getting the "too many" error shows that the count is judged before any
  // record is opened.
  for (int i = 0; i < 10001; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "%032x.json", i);
    write_file(store.root() / name, "not even JSON");  // never read
  }
  EXPECT_THAT([&] { store.dismissed_ids(); },
              ThrowsMessage<VelloxError>(StrEq("too many model download dismissals")));

  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  EXPECT_THAT([&] { RazodDownloadDismissalStore(dir.path() / "linked").dismissed_ids(); },
              ThrowsMessage<VelloxError>(StrEq("model download dismissal directory is unsafe")));

  RazodDownloadDismissalStore plain(dir.path() / "plain");
  fs::create_directory(plain.root());
  // The link points nowhere, so a check that follows links would find no dismissal here. The write
  // must refuse the link instead of replacing it, and it does so with the same message as the
  // policy file.
  fs::create_symlink(dir.path() / "nowhere", plain.root() / (DOWNLOAD + ".json"));
  EXPECT_THAT([&] { plain.dismiss(DOWNLOAD); },
              ThrowsMessage<VelloxError>(StrEq("model residency policy is unsafe")));
}

}  // namespace
}  // namespace vellox::model_residency
