/*
 * Checks the scan store against real files in a temporary folder: a published document must come
 * back equal, from a private file with no temporary file left beside it. Other tests place files
 * of exact sizes, broken contents or links at the store's path and compare the error messages.
 * They depend on the store looking at the disk on each call, since files are changed behind its
 * back between calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/full_scan/full_scan.hpp"

namespace vellox::full_scan {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::ThrowsMessage;

// Turns the empty document into the smallest one that publish() accepts. The letter 'p' needs no
// escaping in JSON, so each unit of padding adds exactly one byte; with zero padding the "pad" key
// is left out altogether.
Json completed(std::size_t padding = 0) {
  Json document = FullScanStore::empty();
  document["status"] = "completed";
  document["completed_at"] = "2026-01-02T03:04:05Z";
  if (padding != 0) document["pad"] = std::string(padding, 'p');
  return document;
}

class ScanStore : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  fs::path state = dir.path() / "state" / "nested";
  // Built from state, which is built from dir, so the order of these members matters. Neither
  // folder of state exists yet.
  FullScanStore store{state};
};

TEST_F(ScanStore, PublishWritesTheCanonicalDocumentPrivatelyAndStatusReadsItBack) {
  EXPECT_EQ(store.status().at("status"), Json("never"));
  // Asking for the status must not create the folder.
  EXPECT_FALSE(fs::exists(state));
  const Json document = completed();
  // Compares addresses: publish() hands back the same object, not an equal copy.
  EXPECT_EQ(&store.publish(document), &document);
  EXPECT_EQ(base::testing::read_file(store.path()), format::canonical_json(document));
  EXPECT_EQ(fs::status(store.path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(store.status(), document);
  for (const fs::directory_entry& entry : fs::directory_iterator(state)) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp"));
  }
  // Changing one empty document must not show in the next, which would happen if they shared
  // state.
  Json changed = FullScanStore::empty();
  changed["status"] = "unavailable";
  EXPECT_EQ(FullScanStore::empty().at("status"), Json("never"));
  EXPECT_THAT([&] { store.publish(FullScanStore::empty()); },
              ThrowsMessage<errors::VelloxError>("full scan result is invalid"));
}

TEST_F(ScanStore, TheByteLimitHoldsInBothDirections) {
  // The bytes around the padding: if one 'p' encodes to N bytes, the frame is N - 1. Zero padding
  // would not do for measuring, as it also drops the key and its quotes.
  const std::size_t frame = format::canonical_json(completed(1)).size() - 1;
  const Json exact = completed(MAX_SCAN_RECORD_BYTES - frame);
  ASSERT_EQ(format::canonical_json(exact).size(), MAX_SCAN_RECORD_BYTES);
  store.publish(exact);
  EXPECT_EQ(store.status(), exact);
  // One more 'p' makes the document one byte too long.
  EXPECT_THAT([&] { store.publish(completed(MAX_SCAN_RECORD_BYTES - frame + 1)); },
              ThrowsMessage<errors::VelloxError>("full scan result is too large"));
  // Written directly, since publish() would refuse it. Spaces alone are not valid JSON, so the
  // message shows that size is judged before content.
  base::testing::write_file(store.path(), std::string(MAX_SCAN_RECORD_BYTES + 1, ' '));
  EXPECT_THAT([&] { store.status(); },
              ThrowsMessage<errors::VelloxError>("full scan inventory is too large"));
}

TEST_F(ScanStore, UnsafeUnreadableAndMisshapenFilesAreRefused) {
  fs::create_directories(state);
  struct Case {
    std::string content;
    std::string message;
  };
  // The first three cases fail as JSON: empty, not UTF-8, and cut short. The others parse but have
  // the wrong shape: an array at the top, a status other than "completed", a version given as a
  // string, and candidates given as an object.
  for (
      const Case& c : std::vector<Case>{
          {"", "full scan inventory is unreadable"},
          {"\xff\xfe", "full scan inventory is unreadable"},
          {"{\"format\":", "full scan inventory is unreadable"},
          {"[1]", "full scan inventory has an invalid schema"},
          {R"({"format":"vellox-full-model-scan","version":1,"status":"never","candidates":[],"totals":{}})",
           "full scan inventory has an invalid schema"},
          {R"({"format":"vellox-full-model-scan","version":"1","status":"completed","candidates":[],"totals":{}})",
           "full scan inventory has an invalid schema"},
          {R"({"format":"vellox-full-model-scan","version":1,"status":"completed","candidates":{},"totals":{}})",
           "full scan inventory has an invalid schema"},
      }) {
    base::testing::write_file(store.path(), c.content);
    EXPECT_THAT([&] { store.status(); }, ThrowsMessage<errors::VelloxError>(c.message))
        << c.content;
  }
  fs::remove(store.path());
  fs::create_symlink(dir.path() / "nowhere", store.path());
  EXPECT_EQ(store.status().at("status"), Json("never"));  // a dangling link names nothing
  // Reading treats the dangling link as no document, but publishing refuses it and leaves it in
  // place.
  EXPECT_THAT([&] { store.publish(completed()); },
              ThrowsMessage<errors::VelloxError>("full scan inventory is unsafe"));
  EXPECT_TRUE(fs::is_symlink(store.path()));
  // Now the link leads to a valid document, and reading still refuses it because it is a link.
  base::testing::write_file(dir.path() / "nowhere", format::canonical_json(completed()));
  EXPECT_THAT([&] { store.status(); },
              ThrowsMessage<errors::VelloxError>("full scan inventory is unsafe"));
  // The refused publish had already created its temporary file, so this checks that it was cleaned
  // up.
  for (const fs::directory_entry& entry : fs::directory_iterator(state)) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp"));
  }
}

}  // namespace
}  // namespace vellox::full_scan
