// The admission store on real files: its modes, what it refuses to read, how it adds and merges
// records, and that a failure or a power cut at any step of a write leaves the old file or the
// new one and no temporary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/console/testing/fake_product_service.hpp"

namespace vellox::console::managed_model_admission {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Sets no acquisition_cancelled, which the schema cases below rely on. The null download_id leaves
// room for a test to fill it in later, and n alone decides the identity.
Json record(int n, const std::string& created = "2026-12-28T00:00:01Z",
            const std::string& state = "importing") {
  Json r = testing::admission_document(testing::admission_id(n), state);
  r["created_at"] = created;
  r["download_id"] = nullptr;
  r["residency"] = "device";
  r["selection_mode"] = "auto";
  r["selection_path"] = nullptr;
  return r;
}

std::vector<std::string> ids(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const Json& r : records) out.push_back(r.at("admission_id").as_string());
  return out;
}

// Matches the exception type and the whole message, not a part of it. For a nested error this is
// the outer message.
auto protocol(const char* message) {
  return ThrowsMessage<ManagedModelAdmissionProtocolError>(StrEq(message));
}

// The members are built in this order, and each initializer uses the one before it. The "state"
// folder is not created here, so the first write has to make it.
struct StoreTest : ::testing::Test {
  base::testing::TempDir dir;
  fs::path path = dir.path() / "state" / "managed-model-admissions.json";
  ManagedModelAdmissionStore store{path};
  // Also runs after a fatal assertion, so an injected fault does not reach the next test.
  void TearDown() override { base::clear_fs_faults(); }
};

TEST_F(StoreTest, FirstWriteMakesAPrivateFolderAndFile) {
  EXPECT_TRUE(store.records().empty());
  EXPECT_FALSE(fs::exists(path.parent_path()));  // reading a missing file writes nothing
  const Json stored = store.put(record(1));
  EXPECT_EQ(stored.at("acquisition_cancelled"), Json(false));
  EXPECT_EQ(base::testing::mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(base::testing::mode_of(path), 0600u);
  // The expected text is built from the record that put() returned, so this checks both the
  // canonical form on disk and that the caller got what was stored.
  Json expected(base::JsonObject{{"format", Json(STORE_FORMAT)},
                                 {"schema", Json(2)},
                                 {"admissions", Json(base::JsonArray{stored})}});
  EXPECT_EQ(base::testing::read_file(path), format::canonical_json(expected));
  // Every write replaces the file: a mode changed outside comes back to 0600.
  fs::permissions(path, fs::perms(0644));
  store.set_acquisition_cancelled(testing::admission_id(1), true);
  EXPECT_EQ(base::testing::mode_of(path), 0600u);
  // One name in the folder shows that neither of the two writes left its temporary behind.
  EXPECT_EQ(base::testing::names_in(path.parent_path()),
            std::vector<std::string>{"managed-model-admissions.json"});
}

TEST_F(StoreTest, AddsInTimeOrderAndMergesStatusIntoTheStoredRecord) {
  // Added as 3, 2, 1 and expected as 2, 1, 3. Record 2 has the earliest time; 1 and 3 share a
  // time, so their identities decide.
  store.put(record(3, "2026-12-28T00:00:02Z"));
  store.put(record(2, "2026-12-28T00:00:01.500000Z"));
  store.put(record(1, "2026-12-28T00:00:02Z"));
  // Text order: the same second without a fraction sorts after one with it; then the identity.
  EXPECT_EQ(ids(store.records()),
            (std::vector<std::string>{testing::admission_id(2), testing::admission_id(1),
                                      testing::admission_id(3)}));
  // Set before the merge so that the check below can tell a kept flag from the default of false.
  store.set_acquisition_cancelled(testing::admission_id(2), true);

  // The later created_at would move the record to the end if the merge took it over.
  Json update = record(2, "2030-01-01T00:00:00Z", "ready");
  update["download_id"] = std::string(32, 'a');
  const Json merged = store.put(update);
  EXPECT_EQ(merged.at("state"), Json("ready"));
  EXPECT_EQ(merged.at("created_at"), Json("2026-12-28T00:00:01.500000Z"));  // kept
  EXPECT_EQ(merged.at("acquisition_cancelled"), Json(true));                // kept
  EXPECT_EQ(merged.at("download_id"), Json(std::string(32, 'a')));
  EXPECT_EQ(ids(store.records()).front(), testing::admission_id(2));  // not moved

  // The download identity is written once; a later null keeps it.
  update["download_id"] = nullptr;
  EXPECT_EQ(store.put(update).at("download_id"), Json(std::string(32, 'a')));
  // Record 2 holds 32 times "a" by now, so another non-null value must be refused.
  update["download_id"] = std::string(32, 'b');
  EXPECT_THAT([&] { store.put(update); }, protocol("managed download identity changed"));
  // Each value has to pass the record check, or the "store is invalid" message would come before
  // the identity comparison. One key is changed at a time, so the error can come from that key
  // alone.
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, Json>>{{"repository", Json("org/other")},
                                                 {"requested_revision", Json("v2")},
                                                 {"residency", Json("k2k")},
                                                 {"selection_mode", Json("repository")}}) {
    Json changed = record(2);
    changed[key] = value;
    EXPECT_THAT([&] { store.put(changed); }, protocol("managed admission identity changed")) << key;
  }
  EXPECT_THAT([&] { store.record(testing::admission_id(9)); },
              protocol("managed admission is not recorded locally"));
  EXPECT_THAT([&] { store.set_acquisition_cancelled("unknown", false); },
              protocol("managed admission is not recorded locally"));
  // A record that fails its check is refused before the file is touched.
  const std::string before = base::testing::read_file(path);
  Json broken = record(5);
  broken["residency"] = "cloud";
  EXPECT_THAT([&] { store.put(broken); }, protocol("managed admission store is invalid"));
  EXPECT_EQ(base::testing::read_file(path), before);
}

TEST_F(StoreTest, RefusesUnsafeAndInvalidFiles) {
  fs::create_directories(path.parent_path());
  // A link that leads nowhere is a missing file; one that leads to a file is unsafe.
  fs::create_symlink(dir.path() / "nowhere.json", path);
  EXPECT_TRUE(store.records().empty());
  // The link itself is unchanged. Creating its target turns it from a missing file into a refused
  // one, before the "{}" is read.
  base::testing::write_file(dir.path() / "nowhere.json", "{}");
  EXPECT_THAT([&] { store.records(); }, protocol("managed admission store is unsafe"));
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_THAT([&] { store.records(); }, protocol("managed admission store is unsafe"));
  fs::remove(path);

  // The same record without and with the flag: the first is valid in schema 1 alone, the second
  // fits schema 2.
  const std::string one = base::write_json(record(1));
  Json flagged = record(1);
  flagged["acquisition_cancelled"] = false;
  // Joins raw text instead of using the store's writer, so that a case can hold a schema or an
  // admissions value the store would not write.
  const auto file = [](const std::string& schema, const std::string& admissions) {
    return R"({"format":"vellox-local-managed-model-admissions","schema":)" + schema +
           R"(,"admissions":)" + admissions + "}";
  };
  struct Case {
    std::string text;
    const char* message;
  };
  // Each row breaks one rule of the reader. insert(1, ...) puts the extra key right after the
  // opening brace. The last row has a well-formed envelope, so its error comes from the check of
  // the record and carries another message.
  const std::vector<Case> cases = {
      {"not json", "managed admission store is invalid"},
      {"\xFF", "managed admission store is invalid"},
      {"[]", "managed admission store is invalid"},
      {file("2", "[]").insert(1, R"("extra":1,)"), "managed admission store is invalid"},
      {R"({"format":"other","schema":2,"admissions":[]})", "managed admission store is invalid"},
      {file("3", "[]"), "managed admission store is invalid"},
      {file("true", "[]"), "managed admission store is invalid"},
      {file("2", "{}"), "managed admission store is invalid"},
      {file("2", "[" + one + "]"), "managed admission store is invalid"},  // no flag in schema 2
      {file("1", "[" + base::write_json(record(1, "x")) + "]"),
       "managed admission store is invalid"},
      {file("1", R"([{"repository":"a/b/c"}])"), "managed admission response is invalid"},
  };
  for (const Case& c : cases) {
    base::testing::write_file(path, c.text);
    EXPECT_THAT([&] { store.records(); }, protocol(c.message)) << c.text;
    // put() reads the file before it changes anything, so a valid new record does not replace a
    // file that cannot be read.
    EXPECT_THAT([&] { store.put(record(2)); }, protocol(c.message)) << c.text;
    EXPECT_EQ(base::testing::read_file(path), c.text);  // never repaired
  }

  // The earlier schema reads without the flag and is rewritten as schema 2 by the next change.
  base::testing::write_file(path, file("1", "[" + one + "]"));
  EXPECT_EQ(store.records().at(0).at("acquisition_cancelled"), Json(false));
  // Reading converts in memory alone; the bytes on disk still say schema 1 until put() below.
  EXPECT_EQ(base::testing::read_file(path), file("1", "[" + one + "]"));
  store.put(record(2));
  EXPECT_EQ(base::parse_json(base::testing::read_file(path)).at("schema"), Json(2));

  // A thousand records are read; one more is not, and none is ever written.
  std::string many;
  for (int i = 1; i <= 1000; ++i) {
    Json r = record(i);
    // Needed because these records are placed in a schema 2 file by hand.
    r["acquisition_cancelled"] = false;
    many += (many.empty() ? "" : ",") + base::write_json(r);
  }
  base::testing::write_file(path, file("2", "[" + many + "]"));
  EXPECT_EQ(store.records().size(), 1000u);
  // The store already holds 1000, so this new identity meets the limit. The next line uses
  // identity 1000, which is stored, and takes the merge path instead.
  EXPECT_THAT([&] { store.put(record(1001)); }, protocol("managed admission store is full"));
  EXPECT_NO_THROW(store.put(record(1000, "2027-01-01T00:00:00Z", "ready")));  // an update is fine
  base::testing::write_file(path, file("2", "[" + many + "," + base::write_json(flagged) + "]"));
  EXPECT_THAT([&] { store.records(); }, protocol("managed admission store is invalid"));
}

TEST_F(StoreTest, AWriteThatFailsAtAnyStepLeavesTheOldFileAndNoTemporary) {
  store.put(record(1));
  const std::string before = base::testing::read_file(path);
  // Each round makes the nth change to the file system fail, starting from the same one-record
  // file. Once n exceeds the number of changes a put() makes, nothing fails and the loop ends with
  // record 2 stored.
  for (std::uint64_t n = 1;; ++n) {
    base::inject_fs_fault({.operation = base::FsOperation::Change, .nth = n, .error = EIO});
    bool failed = false;
    try {
      // Just a std::system_error counts as the injected failure; an exception of another type
      // would end the test.
      store.put(record(2));
    } catch (const std::system_error&) {
      failed = true;
    }
    // Cleared before the checks, so that a fault still pending cannot disturb them or the repair
    // below.
    base::clear_fs_faults();
    const std::vector<std::string> names = base::testing::names_in(path.parent_path());
    EXPECT_EQ(names, std::vector<std::string>{"managed-model-admissions.json"}) << n;
    if (!failed) break;
    const std::size_t count = store.records().size();
    // Only the last step, the folder's sync, fails with the new content already in place.
    EXPECT_TRUE(count == 1 || count == 2) << n;
    // The new file is already in place here, so the old one is put back. Otherwise the next round
    // would merge record 2 instead of adding it.
    if (count == 2) {
      EXPECT_NE(base::testing::read_file(path), before);
      base::testing::write_file(path, before, 0600);
    } else {
      EXPECT_EQ(base::testing::read_file(path), before) << n;
    }
    // Stops the loop should put() go on failing at every n.
    ASSERT_LT(n, 50u);
  }
  EXPECT_EQ(store.records().size(), 2u);
}

TEST_F(StoreTest, AWrittenRecordSurvivesAPowerCut) {
  store.put(record(1));
  base::testing::TempDir keep;
  // Recording starts after the first put(), so the two changes below are the ones put to the test.
  // The recording is kept in a folder of its own, apart from the store's files.
  base::start_power_cut_recording(keep.path());
  store.put(record(2));
  store.set_acquisition_cancelled(testing::admission_id(1), true);
  base::simulate_power_cut();
  const std::vector<Json> records = store.records();
  ASSERT_EQ(records.size(), 2u);
  // Both records have the same created_at, so the identity puts record 1 first. Its flag comes
  // from the last write before the cut.
  EXPECT_EQ(records[0].at("acquisition_cancelled"), Json(true));
}

}  // namespace
}  // namespace vellox::console::managed_model_admission
