// Selection helpers, initialisation, the inventory, presence probes and transfer plans, on real
// catalogs built by adding archives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::errors::FormatError;
using vellox::errors::IntegrityError;
using vellox::errors::VelloxError;
using vellox::testing::ArchiveBuilder;
namespace catalog = vellox::catalog;
namespace lifecycle = vellox::lifecycle;
namespace fs = std::filesystem;

// For a file stored as one raw chunk, the digest of its text is the object id, so expected ids can
// be computed without asking the catalog.
std::string sha(std::string_view text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Lets a test compare a failure as plain text. An exception of another type keeps its message
// behind "wrong error: ", so a failed comparison still shows what was thrown, and a call that
// returns normally yields "no error".
template <class Error>
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("wrong error: ") + error.what();
  }
  return "no error";
}

// For the C++ vector that selected_closure returns. Order is kept, since the tests check the order
// and not just the set.
std::vector<std::string> ids_of(const std::vector<Json>& records) {
  std::vector<std::string> ids;
  for (const Json& record : records) ids.push_back(record.at("id").as_string());
  return ids;
}

// The same for a JSON list, such as the "artifacts" of a plan. as_array() requires that the value
// is a list.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const Json& entry : list.as_array()) ids.push_back(entry.at("id").as_string());
  return ids;
}

// Gives each test an empty temporary folder and one catalog path in it. Nothing exists at that
// path until the first add or init, so a test can also start from a missing catalog.
class CatalogFixture : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root_path = dir / "cat";
  int archives = 0;

  // Adds an archive of one file per text (one raw chunk each) and returns the artifact id.
  std::string add(const std::vector<std::string>& texts, catalog::AddOptions options = {},
                  std::string kind = "generic") {
    ArchiveBuilder builder({.kind = kind});
    for (std::size_t i = 0; i < texts.size(); ++i) {
      builder.add_file("f" + std::to_string(i) + ".bin", bytes_of(texts[i]));
    }
    return add_builder(builder, std::move(options));
  }
  // For archives that need more than plain files, such as delta chunks or a config. The counter is
  // raised before use, so each call writes its own archive file even when a builder is used twice.
  std::string add_builder(const ArchiveBuilder& builder, catalog::AddOptions options = {}) {
    const fs::path archive = dir / ("a" + std::to_string(++archives) + ".vellox");
    builder.write(archive);
    return catalog::catalog_add(root_path, archive, options).at("artifact_id").as_string();
  }
  // Resolves the root without creating it, so it is usable only once the catalog exists. Expected
  // paths are built from it because the catalog reports its resolved root and not the path it was
  // given.
  fs::path root() { return catalog::catalog_root(root_path); }
};

// ---- Selection and sizes ------------------------------------------------------------------------

Json synthetic_record(const std::string& id, const std::string& name, const Json& base) {
  // A record without a base gets an empty relationships object, with no base_artifact member at
  // all rather than a null one.
  JsonObject relationships;
  if (!base.is_null()) relationships.insert_or_assign("base_artifact", base);
  return JsonObject{{"id", id}, {"name", name}, {"relationships", std::move(relationships)}};
}

TEST(SelectedClosure, PlacesEveryBaseOnceBeforeItsDependents) {
  // The ids are chosen so that sorting alone gives the wrong answer. B builds on A and C on B, yet
  // C has the lowest id and A the highest; in the same way F sorts after D and E, which build on
  // it.
  const std::string a(64, 'f'), b(64, 'b'), c(64, '1'), d(64, '2'), e(64, '3'), f(64, 'e');
  catalog::Records records;
  for (const Json& record : {synthetic_record(a, "A", Json()), synthetic_record(b, "B", a),
                             synthetic_record(c, "C", b), synthetic_record(d, "D", f),
                             synthetic_record(e, "E", f), synthetic_record(f, "F", Json())}) {
    records.insert_or_assign(record.at("id").as_string(), record);
  }
  // An empty folder stands in for the catalog root. The records are passed in directly, so the
  // selectors below can match only by name or id.
  TempDir dir;
  struct Case {
    std::optional<std::string> selector;
    std::vector<std::string> expected;
  };
  // In the first case C is visited first and pulls in A and B before itself. D then pulls in F, E
  // finds F already placed, and the remaining ids add nothing. The last case selects E by its full
  // id.
  for (const Case& c : std::vector<Case>{
           // Roots in id order: c (chain a, b, c), then d (f first), e, and the rest placed
           // already.
           {std::nullopt, {a, b, c, f, d, e}},
           {"C", {a, b, c}},
           {"A", {a}},
           {std::string(64, '3'), {f, e}},
       }) {
    SCOPED_TRACE(c.selector.value_or("(none)"));
    EXPECT_EQ(ids_of(lifecycle::detail::selected_closure(dir.path(), records, c.selector)),
              c.expected);
  }
  // With no records and no selector the result is empty and not an error, which is what lets an
  // empty catalog be planned or copied.
  EXPECT_TRUE(lifecycle::detail::selected_closure(dir.path(), {}, std::nullopt).empty());
  EXPECT_EQ(message_of<VelloxError>(
                [&] { lifecycle::detail::selected_closure(dir.path(), records, "Z"); }),
            "catalog contains no artifact matching 'Z'");
  EXPECT_EQ(message_of<VelloxError>(
                [&] { lifecycle::detail::selected_closure(dir.path(), records, std::string("")); }),
            "catalog selector '' is ambiguous");
  // Added after the cases above, because its base isn't among the records and would make a
  // selection of the whole catalog fail.
  records.insert_or_assign(std::string(64, '9'),
                           synthetic_record(std::string(64, '9'), "G", std::string(64, '8')));
  EXPECT_EQ(message_of<IntegrityError>(
                [&] { lifecycle::detail::selected_closure(dir.path(), records, std::nullopt); }),
            "catalog dependency " + std::string(64, '8') + " is missing");
}

using RequiredObjects = CatalogFixture;

TEST_F(RequiredObjects, NamesEachObjectOnceWithDeltaBasesOfOtherArtifacts) {
  // The first artifact stores the base chunk; the second names only a delta over it.
  ArchiveBuilder first;
  // A block of equal bytes is enough here, since the test needs only a base chunk and a chunk that
  // differs slightly from it.
  const base::Bytes base_bytes(4096, 7);
  first.add_file("base.bin", base_bytes);
  const std::string first_id = add_builder(first);
  // The last part of an object folder's path is its digest, which is the form that
  // required_object_ids returns.
  const std::string base_digest =
      catalog::detail::object_dir(root(), sha(std::string(4096, 7))).filename().string();
  ArchiveBuilder second;
  const std::string base_chunk = second.add_chunk(base_bytes);
  // Flipping the lowest bit of one byte turns a 7 into a 6. The content gets a digest of its own
  // but stays close enough to be stored as a delta.
  base::Bytes near = base_bytes;
  near[3] ^= 1;
  const std::string delta = second.add_chunk(near, {.codec = "delta", .base = base_chunk});
  // Names the same delta twice within one file, so the result must merge repeats inside a single
  // artifact and not only between artifacts.
  second.add_file_from_chunks("near.bin", {delta, delta});
  second.add_file("shared.bin", base_bytes);
  const std::string second_id = add_builder(second);

  const catalog::Records records = catalog::detail::records(root());
  // The base digest is reached in two ways, as the base of the delta and as the content of
  // shared.bin, and still appears once.
  EXPECT_EQ(lifecycle::detail::required_object_ids(root(), {*records.find(second_id)}),
            (std::set<std::string>{base_digest, delta}));
  // Adding the first artifact changes nothing, because its only object is already needed by the
  // second.
  EXPECT_EQ(lifecycle::detail::required_object_ids(
                root(), {*records.find(first_id), *records.find(second_id)}),
            (std::set<std::string>{base_digest, delta}));
  EXPECT_TRUE(lifecycle::detail::required_object_ids(root(), {}).empty());

  // The records read earlier still name the delta. Finding the needed ids therefore also looks at
  // the stored objects and reports the one that is gone.
  fs::remove_all(catalog::detail::object_dir(root(), delta));
  EXPECT_EQ(message_of<IntegrityError>([&] {
              lifecycle::detail::required_object_ids(root(), {*records.find(second_id)});
            }),
            "catalog object " + delta + " is missing or unsafe");
}

TEST(PathBytes, CountsLogicalBytesOfFilesAndFollowsOnlyTheTopLink) {
  TempDir dir;
  write_file(dir / "five", "12345");
  make_symlink(dir / "five", dir / "to-five");
  make_dir(dir / "empty");
  make_dir(dir / "tree");
  write_file(dir / "tree" / ".hidden", "abc");
  make_dir(dir / "tree" / "sub");
  write_file(dir / "tree" / "sub" / "x", "1234567");
  make_symlink(dir / "five", dir / "tree" / "sub" / "file-link");         // counted: 5
  make_symlink(dir / "outside", dir / "tree" / "folder-link");            // not entered
  make_symlink(dir / "nowhere", dir / "tree" / "dangling");               // no file
  fs::create_hard_link(dir / "tree" / "sub" / "x", dir / "tree" / "x2");  // counted again
  make_dir(dir / "outside");
  // Large enough to stand out: if the link to this folder were followed, the total for the tree
  // would be 1022 instead of 22.
  write_file(dir / "outside" / "big", std::string(1000, 'b'));
  make_symlink(dir / "tree", dir / "to-tree");
  // A pipe is neither a regular file nor a folder, so it counts as 0. It also has to be measured
  // without being opened for reading, which would block while nothing writes to it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);

  struct Case {
    const char* path;
    std::uint64_t bytes;
  };
  // The tree adds up to 22 bytes: 3 for .hidden, 7 for sub/x, 5 through file-link and 7 for x2. A
  // hard link is counted by name, so the same 7 bytes appear twice. A path that doesn't exist
  // gives 0 rather than an error.
  for (const Case& c : std::vector<Case>{{"missing", 0},
                                         {"five", 5},
                                         {"to-five", 5},
                                         {"empty", 0},
                                         {"tree", 3 + 7 + 5 + 7},
                                         {"to-tree", 3 + 7 + 5 + 7},
                                         {"pipe", 0}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lifecycle::detail::path_bytes(dir / c.path), c.bytes);
  }
  // A folder that cannot be listed contributes nothing.
  base::inject_fs_fault({.operation = base::FsOperation::Open,
                         .path_contains = "sub",
                         .error = EACCES,
                         .every = true});
  // Without sub the tree loses x and file-link, 12 bytes together, and keeps .hidden and x2.
  EXPECT_EQ(lifecycle::detail::path_bytes(dir / "tree"), 3u + 7u);
  // The fault was set to strike on every matching open, so it has to be removed here or it would
  // outlive this test.
  base::clear_fs_faults();
}

// ---- Initialisation and capabilities ------------------------------------------------------------

using InitAndCapabilities = CatalogFixture;

TEST_F(InitAndCapabilities, CreatesOnceCountsAndDescribes) {
  // Only the parent can be resolved at this point, because fs::canonical throws for a path that
  // doesn't exist and the catalog is created below.
  const fs::path canonical = fs::canonical(dir.path()) / "cat";
  const Json first = lifecycle::catalog_init(root_path);
  // Comparing the written text rather than the values also fixes the order of the members.
  EXPECT_EQ(base::write_json(first),
            "{\"catalog\":\"" + canonical.string() +
                "\",\"format\":\"vellox-catalog\",\"version\":1,\"artifacts\":0,\"objects\":0,"
                "\"references\":0}");
  const auto before = base::testing::snapshot_tree(root_path);
  // A second init must give the same answer and leave the tree as it was, so it can be repeated on
  // a catalog in use.
  EXPECT_EQ(lifecycle::catalog_init(root_path), first);
  EXPECT_EQ(base::testing::snapshot_tree(root_path), before);

  const std::string id = add({"one", "two"});
  catalog::catalog_ref_set(root_path, "org/model", id);
  const Json counted = lifecycle::catalog_init(root_path);
  EXPECT_EQ(counted.at("artifacts"), Json(1));
  EXPECT_EQ(counted.at("objects"), Json(2));
  EXPECT_EQ(counted.at("references"), Json(1));

  // Everything after the catalog path is the same for both catalogs below, so it is written once
  // and joined to each path.
  const std::string expected_tail =
      "\",\"transport_protocols\":[1,2,3],\"features\":[\"inventory-pagination\","
      "\"inventory-snapshot\",\"presence-probe\",\"reference-cas\",\"staged-receive\"],"
      "\"inventory_page_default\":1024,\"inventory_page_max\":4096,\"probe_max_entries\":1000000,"
      "\"probe_max_request_bytes\":268435456}";
  EXPECT_EQ(base::write_json(lifecycle::catalog_capabilities(root_path)),
            "{\"catalog\":\"" + canonical.string() + expected_tail);
  const fs::path other = dir / "other";
  // This must run before the call with true, which creates the catalog at the same path.
  EXPECT_EQ(message_of<VelloxError>([&] { lifecycle::catalog_capabilities(other); }),
            "not a Vellox catalog: " + (fs::canonical(dir.path()) / "other").string());
  EXPECT_EQ(base::write_json(lifecycle::catalog_capabilities(other, true)),
            "{\"catalog\":\"" + (fs::canonical(dir.path()) / "other").string() + expected_tail);

  // The file name has the form of a record but the content isn't one. Init reads the records it
  // counts, so it fails here instead of reporting one artifact too many.
  write_file(root() / "manifests" / (std::string(64, 'a') + ".json"), "{}");
  EXPECT_THROW(lifecycle::catalog_init(root_path), FormatError);
}

// ---- Inventory ----------------------------------------------------------------------------------

using Inventory = CatalogFixture;

TEST_F(Inventory, SnapshotIsTheDigestOfTheExactListing) {
  lifecycle::catalog_init(root_path);
  const Json empty = lifecycle::catalog_inventory(root_path);
  // The snapshot covers a compact text that ends in a newline and holds only the rows. The catalog
  // path isn't part of it, so equal contents give equal snapshots wherever the catalog lies.
  const std::string empty_text = "{\"artifacts\":[],\"objects\":[]}\n";
  EXPECT_EQ(empty.at("snapshot"), Json(sha(empty_text)));
  const Json page = lifecycle::catalog_inventory_page(root_path);
  // The paged answer carries protocol 2 and the totals, while the whole inventory further down
  // carries protocol 1 and no totals. Both report the same snapshot for the same contents.
  EXPECT_EQ(base::write_json(page),
            "{\"catalog\":\"" + root().string() + "\",\"protocol\":2,\"snapshot\":\"" +
                sha(empty_text) +
                "\",\"cursor\":null,\"next_cursor\":null,\"complete\":true,\"artifact_count\":0,"
                "\"object_count\":0,\"artifacts\":[],\"objects\":[]}");

  const std::string id = add({"payload"}, {.name = "one"});
  const std::string digest = sha("payload");
  // The hashed text sorts the members of each row, so base_artifact comes before id. The answer
  // below lists the same row as id, name, kind, base_artifact. Hashing the answer itself would
  // therefore give a different snapshot.
  const std::string text = "{\"artifacts\":[{\"base_artifact\":null,\"id\":\"" + id +
                           "\",\"kind\":\"generic\",\"name\":\"one\"}],\"objects\":[{\"id\":\"" +
                           digest + "\",\"stored_size\":7}]}\n";
  const Json whole = lifecycle::catalog_inventory(root_path);
  EXPECT_EQ(base::write_json(whole), "{\"catalog\":\"" + root().string() +
                                         "\",\"protocol\":1,\"snapshot\":\"" + sha(text) +
                                         "\",\"artifacts\":[{\"id\":\"" + id +
                                         "\",\"name\":\"one\",\"kind\":\"generic\","
                                         "\"base_artifact\":null}],\"objects\":[{\"id\":\"" +
                                         digest + "\",\"stored_size\":7}]}");
  // References are no part of the listing.
  catalog::catalog_ref_set(root_path, "org/one", id);
  EXPECT_EQ(lifecycle::catalog_inventory(root_path).at("snapshot"), Json(sha(text)));
}

TEST_F(Inventory, PagesWalkTheRowsAndRefuseBadArguments) {
  const std::string first = add({"alpha"});
  const std::string second = add({"beta"});
  std::vector<std::string> artifacts = {first, second};
  // Rows are listed in id order and ids are digests, so the order can't be read off the order of
  // the adds.
  std::sort(artifacts.begin(), artifacts.end());
  std::vector<std::string> objects = {sha("alpha"), sha("beta")};
  std::sort(objects.begin(), objects.end());
  // A cursor is the key of one row: "a:" or "o:" followed by the id. Artifacts come before
  // objects, so a single position is enough to continue across both lists.
  const std::vector<std::string> keys = {"a:" + artifacts[0], "a:" + artifacts[1],
                                         "o:" + objects[0], "o:" + objects[1]};
  const Json whole = lifecycle::catalog_inventory(root_path);
  const std::string snapshot = whole.at("snapshot").as_string();

  struct Case {
    std::int64_t limit;
    std::vector<std::size_t> page_sizes;
  };
  // Four rows are split by the limit. With 3, the first page holds both artifacts and one object
  // and the second holds the last object. With 2 or 4 the last page is exactly full and must
  // already be marked complete, with no empty page after it.
  for (const Case& c :
       std::vector<Case>{{1, {1, 1, 1, 1}}, {2, {2, 2}}, {3, {3, 1}}, {4, {4}}, {4096, {4}}}) {
    SCOPED_TRACE(c.limit);
    std::optional<std::string> cursor;
    JsonArray seen_artifacts, seen_objects;
    std::size_t row = 0;
    for (std::size_t i = 0; i < c.page_sizes.size(); ++i) {
      // The first page is asked for without a snapshot. Later pages pass it along with the cursor,
      // which ties them to the same listing.
      const Json page = lifecycle::catalog_inventory_page(
          root_path, cursor, i == 0 ? std::nullopt : std::optional(snapshot), Json(c.limit));
      const std::size_t taken = page.at("artifacts").size() + page.at("objects").size();
      EXPECT_EQ(taken, c.page_sizes[i]);
      row += taken;
      const bool last = i + 1 == c.page_sizes.size();
      EXPECT_EQ(page.at("complete"), Json(last));
      // The next cursor is the key of the last row handed out. With a limit of 3, row is 3 after
      // the first page and the cursor is keys[2], the first object.
      EXPECT_EQ(page.at("next_cursor"), last ? Json() : Json(keys[row - 1]));
      EXPECT_EQ(page.at("cursor"), cursor ? Json(*cursor) : Json());
      EXPECT_EQ(page.at("artifact_count"), Json(2));
      EXPECT_EQ(page.at("object_count"), Json(2));
      for (const Json& e : page.at("artifacts").as_array()) seen_artifacts.push_back(e);
      for (const Json& e : page.at("objects").as_array()) seen_objects.push_back(e);
      if (!last) cursor = page.at("next_cursor").as_string();
    }
    // The pages joined together must equal the whole inventory, so no row is lost or repeated at a
    // page border.
    EXPECT_EQ(Json(seen_artifacts), whole.at("artifacts"));
    EXPECT_EQ(Json(seen_objects), whole.at("objects"));
  }

  // The last row is still a valid place to continue from; the answer is an empty page that is
  // complete.
  const Json after_last =
      lifecycle::catalog_inventory_page(root_path, keys.back(), snapshot, Json(2));
  EXPECT_EQ(after_last.at("artifacts").size() + after_last.at("objects").size(), 0u);
  EXPECT_EQ(after_last.at("complete"), Json(true));

  const std::string limit_message = "inventory page limit must be between 1 and 4096";
  // Besides numbers outside the range, values of the wrong JSON type are refused and not
  // converted, so true doesn't pass as 1. The catalog path doesn't exist, which shows that the
  // limit is checked before the catalog is opened.
  for (const Json& limit : {Json(4097), Json(0), Json(-1), Json(true), Json(1.5), Json("2")}) {
    SCOPED_TRACE(base::write_json(limit));
    EXPECT_EQ(message_of<VelloxError>(
                  [&] { lifecycle::catalog_inventory_page(dir / "none", {}, {}, limit); }),
              limit_message);
  }
  EXPECT_EQ(message_of<VelloxError>(
                [&] { lifecycle::catalog_inventory_page(dir / "none", keys[0], std::nullopt); }),
            "inventory continuation requires its snapshot id");
  // A cursor has to be the full key of an existing row. A bare id without its prefix, a prefix
  // without an id and unrelated text all fail.
  for (const std::string& cursor : {artifacts[0], std::string("a:"), std::string("z")}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(message_of<VelloxError>(
                  [&] { lifecycle::catalog_inventory_page(root_path, cursor, snapshot); }),
              "inventory cursor is invalid for this snapshot");
  }

  // A change between pages: the continuation and a first page with the old id both fail.
  const Json page = lifecycle::catalog_inventory_page(root_path, {}, {}, Json(1));
  add({"gamma"});
  // Both calls pass the snapshot from before the add. It is compared even when there is no cursor,
  // so a caller can't start again on a changed catalog while believing it is the old one.
  for (const std::optional<std::string>& cursor :
       {std::optional<std::string>(page.at("next_cursor").as_string()),
        std::optional<std::string>()}) {
    EXPECT_EQ(message_of<IntegrityError>(
                  [&] { lifecycle::catalog_inventory_page(root_path, cursor, snapshot); }),
              "catalog changed during inventory pagination");
  }
}

// ---- Presence probe -----------------------------------------------------------------------------

TEST(PresenceBitmap, PacksTheLowBitFirst) {
  struct Case {
    std::vector<bool> flags;
    const char* text;
  };
  // Flags fill each byte from bit 0 upwards and the bytes are then written as base64. True, false,
  // true gives 1 + 4 = 5, one byte. Nine flags need a second byte: all true gives 255 and 1, and
  // only the ninth set gives 0 and 1.
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{true, false, true}, "BQ=="},
           {std::vector<bool>(9, true), "/wE="},
           {{false, false, false, false, false, false, false, false, true}, "AAE="},
           {{false, true}, "Ag=="},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lifecycle::detail::presence_bitmap(c.flags), c.text);
  }
}

Json probe_request(JsonArray artifacts, JsonArray objects) {
  return JsonObject{
      {"protocol", 3}, {"artifacts", std::move(artifacts)}, {"objects", std::move(objects)}};
}

Json artifact_entry(const std::string& id, const std::string& name) {
  return JsonObject{{"id", id}, {"name", name}};
}

using Probe = CatalogFixture;

TEST_F(Probe, RefusesMalformedRequestsBeforeOpeningTheCatalog) {
  const std::string d(64, 'a');
  const fs::path none = dir / "none";
  // Each case starts from a valid request and changes one thing, so the expected message can be
  // traced to that change.
  const auto with = [&](const std::function<void(Json&)>& edit) {
    Json request = probe_request({artifact_entry(d, "n")}, {Json(d)});
    edit(request);
    return request;
  };
  struct Case {
    const char* name;
    Json request;
    const char* message;
  };
  // The cases keep only pointers into these strings, so the strings must live as long as the list
  // of cases.
  const std::string protocol = "presence probe request has an invalid protocol";
  const std::string malformed = "presence probe request is malformed";
  const std::string invalid = "presence probe request contains invalid entries";
  const std::string duplicate = "presence probe request contains duplicate entries";
  // The protocol is checked first, which is why a plain list is reported as an invalid protocol
  // and not as malformed. The artifact duplicate has another name, so it is the id alone that
  // makes two entries equal.
  std::vector<Case> cases = {
      {"protocol 2", with([](Json& r) { r["protocol"] = 2; }), protocol.c_str()},
      {"no protocol", with([](Json& r) { r.as_object().erase("protocol"); }), protocol.c_str()},
      {"a list", Json(JsonArray{}), protocol.c_str()},
      {"objects missing", with([](Json& r) { r.as_object().erase("objects"); }), malformed.c_str()},
      {"objects as an object", with([](Json& r) { r["objects"] = JsonObject{}; }),
       malformed.c_str()},
      {"third key", with([](Json& r) { r["artifacts"].at(0)["size"] = 1; }), invalid.c_str()},
      {"upper-case id", with([&](Json& r) { r["artifacts"].at(0)["id"] = std::string(64, 'A'); }),
       invalid.c_str()},
      {"name of 257", with([](Json& r) { r["artifacts"].at(0)["name"] = std::string(257, 'n'); }),
       invalid.c_str()},
      {"empty name", with([](Json& r) { r["artifacts"].at(0)["name"] = ""; }), invalid.c_str()},
      {"name with NUL",
       with([](Json& r) { r["artifacts"].at(0)["name"] = std::string("a\0b", 3); }),
       invalid.c_str()},
      {"digest of 63", with([](Json& r) { r["objects"].at(0) = std::string(63, 'a'); }),
       invalid.c_str()},
      {"same object twice", with([&](Json& r) { r["objects"].as_array().push_back(d); }),
       duplicate.c_str()},
      {"same artifact twice",
       with([&](Json& r) { r["artifacts"].as_array().push_back(artifact_entry(d, "m")); }),
       duplicate.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No catalog exists at this path, so getting a message about the request proves that the
    // request was judged first.
    EXPECT_EQ(message_of<VelloxError>([&] { lifecycle::catalog_probe(none, c.request); }),
              c.message);
  }
  // 256 characters (of two bytes each) are fine; the same name under two ids passes the checks.
  std::string long_name;
  // The text has 256 characters but 512 bytes. It is accepted, so the limit counts characters; the
  // case with 257 letters above is one too many.
  for (int i = 0; i < 256; ++i) long_name += "\xc3\xa9";
  // Reaching the error about the missing catalog means that the request passed its own checks.
  EXPECT_EQ(message_of<VelloxError>([&] {
              lifecycle::catalog_probe(
                  none, probe_request({artifact_entry(d, long_name),
                                       artifact_entry(std::string(64, 'b'), long_name)},
                                      {}));
            }),
            "not a Vellox catalog: " + (fs::canonical(dir.path()) / "none").string());

  // The size comes first: too many entries fail so even when they are also invalid.
  JsonArray many(1000000, Json("x"));
  // Exactly 1000000 entries are within the limit, so the check moves on to the entries and finds
  // them invalid. One more entry changes the message.
  EXPECT_EQ(
      message_of<VelloxError>([&] { lifecycle::catalog_probe(none, probe_request({}, many)); }),
      invalid);
  many.push_back(Json("x"));
  EXPECT_EQ(
      message_of<VelloxError>([&] { lifecycle::catalog_probe(none, probe_request({}, many)); }),
      "presence probe request exceeds its entry limit");
}

TEST_F(Probe, ReportsVerifiedPresenceAndRefusesNameClashes) {
  const std::string id = add({"present"}, {.name = "model"});
  add({"elsewhere"}, {.name = "other"});
  const std::string third = add({"third"}, {.name = "third"});
  const std::string absent(64, '0');
  const std::string present_object = sha("present");
  // The order of the entries decides the bits. The artifacts are absent, present, which gives 2;
  // the objects are present, absent, present, which gives 5.
  const Json request =
      probe_request({artifact_entry(absent, "new-name"), artifact_entry(id, "model")},
                    {Json(present_object), Json(std::string(64, 'f')), Json(sha("elsewhere"))});
  const Json answer = lifecycle::catalog_probe(root_path, request);
  EXPECT_EQ(base::write_json(answer),
            "{\"catalog\":\"" + root().string() + "\",\"protocol\":3,\"request_id\":\"" +
                sha(vellox::format::canonical_json(request)) +
                "\",\"artifact_count\":2,\"object_count\":3,\"artifact_presence\":\"Ag==\","
                "\"object_presence\":\"BQ==\",\"verified_artifacts\":1}");
  // An extra member at the top level is accepted, unlike one inside an artifact entry. It still
  // changes the request id, because the id is the digest of the whole request in canonical form.
  Json extended = request;
  extended["note"] = "x";
  EXPECT_NE(lifecycle::catalog_probe(root_path, extended).at("request_id"),
            answer.at("request_id"));
  const Json nothing = lifecycle::catalog_probe(root_path, probe_request({}, {}));
  EXPECT_EQ(nothing.at("artifact_presence"), Json(""));
  EXPECT_EQ(nothing.at("request_id"),
            Json(sha(vellox::format::canonical_json(probe_request({}, {})))));

  // The id is present but under another name, so the record there could not be reused for the name
  // that was asked for.
  EXPECT_EQ(message_of<VelloxError>([&] {
              lifecycle::catalog_probe(root_path,
                                       probe_request({artifact_entry(id, "renamed")}, {}));
            }),
            "artifact " + id + " has a different destination name");
  // The opposite clash: the id is absent, but the name it would need belongs to another artifact.
  EXPECT_EQ(message_of<VelloxError>([&] {
              lifecycle::catalog_probe(root_path,
                                       probe_request({artifact_entry(absent, "other")}, {}));
            }),
            "destination artifact name already exists: 'other'");

  // Damaged metadata fails only the probes that ask for that object.
  write_file(catalog::detail::object_dir(root(), sha("elsewhere")) / "metadata.json", "{}");
  // The request names the damaged object as its third entry; the next request leaves it out and
  // goes through.
  EXPECT_THROW(lifecycle::catalog_probe(root_path, request), IntegrityError);
  EXPECT_NO_THROW(lifecycle::catalog_probe(
      root_path, probe_request({artifact_entry(id, "model")}, {Json(present_object)})));

  // A dangling reference breaks every verification, so only probes that find an artifact fail.
  catalog::catalog_ref_set(root_path, "org/third", third);
  fs::remove(catalog::detail::record_path(root(), third));
  // The same artifact was found without trouble just above, so the failure comes from the
  // reference whose record was removed.
  EXPECT_THROW(
      lifecycle::catalog_probe(root_path, probe_request({artifact_entry(id, "model")}, {})),
      IntegrityError);
  // Nothing in this request is present, so no verification runs and the dangling reference goes
  // unnoticed.
  EXPECT_NO_THROW(
      lifecycle::catalog_probe(root_path, probe_request({artifact_entry(absent, "free")}, {})));
}

// ---- Transfer plan ------------------------------------------------------------------------------

using Plan = CatalogFixture;

TEST_F(Plan, ListsTheClosureBasesFirstWithSizes) {
  lifecycle::catalog_init(root_path);
  EXPECT_EQ(base::write_json(lifecycle::catalog_plan(root_path)),
            "{\"catalog\":\"" + root().string() +
                "\",\"protocol\":1,\"selector\":null,\"artifacts\":[],\"objects\":[]}");

  const std::string base_id = add({"weights", "shared"}, {.name = "org/base"}, "checkpoint");
  ArchiveBuilder adapter({.kind = "adapter"});
  adapter.add_file("adapter_config.json", bytes_of(R"({"base_model_name_or_path":"org/base"})"));
  adapter.add_file("shared.bin", bytes_of("shared"));
  // No name is given, so the catalog chooses one. The test reads it back from the record further
  // down instead of assuming it.
  const std::string adapter_id = add_builder(adapter);
  const Json codec_value =
      JsonObject{{"name", "zediduradi"}, {"version", 1}, {"contract_sha256", std::string(64, 'c')}};
  const std::string coded = add({"coded"}, {.name = "coded", .codec_relationship = codec_value});

  const fs::path r = root();
  // The stored size equals the length of the text because these files are stored raw. The physical
  // size is larger, since it also counts the metadata file.
  const auto object_entry = [&](const std::string& text) {
    const fs::path folder = catalog::detail::object_dir(r, sha(text));
    return Json(JsonObject{
        {"id", sha(text)},
        {"stored_size", static_cast<std::uint64_t>(text.size())},
        {"physical_size", static_cast<std::uint64_t>(fs::file_size(folder / "metadata.json") +
                                                     fs::file_size(folder / "payload"))}});
  };
  // Hides the probe helper of the same name within this test. A plan entry has more members, and
  // its manifest_size is the size of the record file on disk.
  const auto artifact_entry = [&](const std::string& id, const std::string& name,
                                  const std::string& kind, const Json& base) {
    return Json(JsonObject{{"id", id},
                           {"name", name},
                           {"kind", kind},
                           {"base_artifact", base},
                           {"manifest_size", static_cast<std::uint64_t>(fs::file_size(
                                                 catalog::detail::record_path(r, id)))}});
  };

  // The adapter's plan: its base first, the shared object once, nothing built on it.
  const Json selected = lifecycle::catalog_plan(root_path, adapter_id.substr(0, 12));
  const std::string adapter_name =
      catalog::detail::records(r).find(adapter_id)->at("name").as_string();
  std::vector<std::string> digests = {sha("weights"), sha("shared"),
                                      sha(R"({"base_model_name_or_path":"org/base"})")};
  // Objects are listed in digest order, which has nothing to do with the order of the files.
  std::sort(digests.begin(), digests.end());
  JsonArray expected_objects;
  for (const std::string& digest : digests) {
    // A digest can't be turned back into its text, so each one is matched against the three known
    // texts to build the entries in sorted order.
    for (const std::string text :
         {"weights", "shared", R"({"base_model_name_or_path":"org/base"})"}) {
      if (sha(text) == digest) expected_objects.push_back(object_entry(text));
    }
  }
  EXPECT_EQ(
      selected,
      Json(JsonObject{
          {"catalog", r.string()},
          {"protocol", 1},
          {"selector", adapter_id.substr(0, 12)},
          {"artifacts", JsonArray{artifact_entry(base_id, "org/base", "checkpoint", Json()),
                                  artifact_entry(adapter_id, adapter_name, "adapter", base_id)}},
          {"objects", expected_objects}}));
  // A selection goes from an artifact to its bases and not the other way, so choosing the base
  // leaves the adapter out.
  EXPECT_EQ(ids_of(lifecycle::catalog_plan(root_path, "org/base").at("artifacts")),
            std::vector<std::string>{base_id});

  // Only a codec relationship that is set shows; the whole catalog lists every artifact once.
  const Json whole = lifecycle::catalog_plan(root_path);
  EXPECT_EQ(whole.at("artifacts").size(), 3u);
  for (const Json& entry : whole.at("artifacts").as_array()) {
    const Json* codec = entry.find("codec");
    if (entry.at("id").as_string() == coded) {
      // An ASSERT and not an EXPECT, because the next line dereferences the pointer and the test
      // has to stop if it is null.
      ASSERT_NE(codec, nullptr);
      EXPECT_EQ(*codec, codec_value);
    } else {
      EXPECT_EQ(codec, nullptr);
    }
  }
  // The four are "weights", "shared", the adapter's config and "coded"; "shared" is used by two
  // artifacts and listed once.
  EXPECT_EQ(whole.at("objects").size(), 4u);

  EXPECT_EQ(message_of<VelloxError>([&] { lifecycle::catalog_plan(root_path, "nothing"); }),
            "catalog contains no artifact matching 'nothing'");
  EXPECT_EQ(message_of<VelloxError>([&] { lifecycle::catalog_plan(root_path, ""); }),
            "catalog selector '' is ambiguous");
  // A damaged object fails the plan through verification, before any size is measured.
  write_file(catalog::detail::object_dir(r, sha("coded")) / "payload", "codex");
  EXPECT_THROW(lifecycle::catalog_plan(root_path), IntegrityError);
  // The damaged object isn't in the adapter's closure, and verification covers only what was
  // selected, so this plan still succeeds.
  EXPECT_NO_THROW(lifecycle::catalog_plan(root_path, adapter_id));
}

}  // namespace
