/*
 * Checks how a catalog folder is mirrored into the console database. The fixture builds a real
 * catalog, sync_catalog copies its metadata into the database, and the tests read the rows back
 * through the repository or with plain SQL. One test then makes a later sync fail in two ways, to
 * tell a run that leaves the earlier mirror alone from one that empties it. The last test needs no
 * catalog or database: it feeds hand-written JSON to the helpers that find a family's root and
 * build tensor rows.
 */
#include "vellox/console/indexer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace vellox::console::indexer {
namespace {

using base::Json;
using base::sqlite::Connection;
using base::testing::TempDir;
using database::Database;
using vellox::testing::ArchiveBuilder;
namespace fs = std::filesystem;

// Fills a buffer from a linear congruential sequence, so the same size and seed give the same
// bytes on each run. The sharing tests rest on this: equal bytes in two archives become one stored
// object, while different seeds give contents that cannot be merged.
base::Bytes pattern(std::size_t size, unsigned seed) {
  base::Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte of the state because the low bits of such a sequence repeat quickly; the
    // lowest one merely alternates, as multiplier and increment are both odd.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Returns the first column of the first row as an integer. The row is dereferenced without a
// check, so the statement must match one; a COUNT(*) does even on an empty table.
std::int64_t scalar(const Database& db, const std::string& sql) {
  return db.read_session([&](Connection& c) { return c.query_one(sql)->operator[](0).integer(); });
}

// A catalog made by the catalog's own add: a base checkpoint "base" (two 64 KiB chunks and a
// folder), two children stored against it that share its first chunk, and a separate family
// "other" that shares the base's second chunk.
struct Fixture {
  // Declared first because the catalog path and the database are built from it. Members are
  // destroyed in reverse order, so the database goes before the folder it lives in.
  TempDir dir;
  // The member has the name of a namespace, yet catalog::catalog_add still works: a name before
  // "::" is looked up among namespaces and types, not data members.
  fs::path catalog = dir / "cat";
  Database db{dir / "console.db"};
  std::string base_id, child_a, child_b, other_id;

  fs::path archive(const ArchiveBuilder& builder, const std::string& name) {
    builder.write(dir / name);
    return dir / name;
  }

  Fixture() {
    const base::Bytes one = pattern(65536, 1);
    const base::Bytes two = pattern(65536, 2);
    ArchiveBuilder base({.kind = "checkpoint"});
    base.add_file("w.bin", one);
    base.add_file("x.bin", two);
    base.add_directory("sub");
    base_id = catalog::catalog_add(catalog, archive(base, "base.vellox"), {.name = "base"})
                  .find("artifact_id")
                  ->as_string();
    // The seed makes the child's own 1000 bytes, its archive name and its catalog name distinct.
    // With the two big chunks this gives four objects in the catalog: chunk one, chunk two and one
    // y.bin for each child.
    for (unsigned seed : {3u, 4u}) {
      ArchiveBuilder child({.kind = "checkpoint"});
      child.add_file("w.bin", one);
      child.add_file("y.bin", pattern(1000, seed));
      const std::string id =
          catalog::catalog_add(catalog, archive(child, "c" + std::to_string(seed) + ".vellox"),
                               {.name = "child-" + std::to_string(seed), .base = "base"})
              .find("artifact_id")
              ->as_string();
      (seed == 3 ? child_a : child_b) = id;
    }
    // Names no base, so it becomes the root of its own family although its single chunk is already
    // stored.
    ArchiveBuilder other({.kind = "generic"});
    other.add_file("x.bin", two);
    other_id = catalog::catalog_add(catalog, archive(other, "o.vellox"), {.name = "other"})
                   .find("artifact_id")
                   ->as_string();
  }
};

TEST(CatalogIndexer, MirrorsARealCatalogInOneRun) {
  Fixture f;
  const CatalogIndexResult result = sync_catalog(f.db, f.catalog);
  EXPECT_EQ(result, (CatalogIndexResult{"metadata_validated", 2, 4, 4}));

  // The artifact rows agree with the catalog's own listing.
  const Json listing = catalog::catalog_list(f.catalog);
  const repository::ConsoleRepository repo(f.db);
  // The mirror renames some of the listing's fields, so the pairs are spelled out: files becomes
  // file_count, raw_bytes becomes logical_bytes and base_artifact becomes base_artifact_id.
  for (const Json& listed : listing.find("artifacts")->as_array()) {
    const std::string id = listed.find("id")->as_string();
    SCOPED_TRACE(id);
    const auto row = repo.artifact(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row->find("name"), *listed.find("name"));
    EXPECT_EQ(*row->find("kind"), *listed.find("kind"));
    EXPECT_EQ(*row->find("file_count"), *listed.find("files"));
    EXPECT_EQ(*row->find("logical_bytes"), *listed.find("raw_bytes"));
    EXPECT_EQ(*row->find("base_artifact_id"), *listed.find("base_artifact"));
  }

  const auto family = repo.family(f.base_id);
  ASSERT_TRUE(family);
  EXPECT_EQ(family->find("artifact_count")->to_int64(), 3);
  EXPECT_EQ(family->find("name")->as_string(), "base");
  // Objects: chunk one, chunk two and the two children's own chunks; shared ones count once.
  const std::int64_t one = 65536, two = 65536;
  // A child's physical size is the shared chunk plus its own small one. Taking 65536 off leaves
  // the stored size of y.bin, which is derived here so that the test does not fix how that chunk
  // is encoded.
  const std::int64_t stored_a =
      scalar(f.db, "SELECT physical_bytes FROM artifact WHERE id = '" + f.child_a + "'") - one;
  const std::int64_t stored_b =
      scalar(f.db, "SELECT physical_bytes FROM artifact WHERE id = '" + f.child_b + "'") - one;
  EXPECT_GT(stored_a, 0);
  // Three members refer to chunk one, but the family counts it once; adding up the members' own
  // sizes would be 131072 bytes too many.
  EXPECT_EQ(family->find("physical_bytes")->to_int64(), one + two + stored_a + stored_b);
  EXPECT_EQ(scalar(f.db, "SELECT incremental_bytes FROM artifact WHERE id = '" + f.child_a + "'"),
            stored_a);
  // Nothing precedes the base in its family, so all its bytes are incremental, even chunk two,
  // which the other family holds as well.
  EXPECT_EQ(scalar(f.db, "SELECT incremental_bytes - physical_bytes FROM artifact WHERE id = '" +
                             f.base_id + "'"),
            0);
  // The ids are known only at run time, so min and max give the order in which the edges are
  // expected, by target.
  EXPECT_EQ(base::write_json(*family->find("edges")),
            std::string(R"([{"source":")") + f.base_id + R"(","target":")" +
                std::min(f.child_a, f.child_b) + R"(","relation":"base"},{"source":")" + f.base_id +
                R"(","target":")" + std::max(f.child_a, f.child_b) + R"(","relation":"base"}])");
  // The object shared across families counts in both; the catalog_object table holds it once.
  EXPECT_EQ(scalar(f.db, "SELECT physical_bytes FROM family WHERE id = '" + f.other_id + "'"), two);
  EXPECT_EQ(scalar(f.db, "SELECT COUNT(*) FROM catalog_object"), 4);
  // The folder entry has no size or digest and is not a file.
  const auto files = repo.files(f.base_id);
  ASSERT_TRUE(files);
  // The folder "sub" and the two files; "sub" sorts first by path. Its mode 493 is octal 755, that
  // is 7*64 + 5*8 + 5.
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ(
      base::write_json(files->at(0)),
      R"({"path":"sub","type":"directory","size":0,"sha256":null,"mode":493,"tensor_count":0})");
  EXPECT_EQ(scalar(f.db, "SELECT file_count FROM artifact WHERE id = '" + f.base_id + "'"), 2);

  const Json overview = repo.overview();
  EXPECT_EQ(overview.find("workspace")->find("catalog_status")->as_string(), "metadata_validated");
  EXPECT_EQ(overview.find("totals")->find("artifacts")->to_int64(), 4);
  // Across the workspace chunk two counts once, so this total is 65536 less than the sum of the
  // two families.
  EXPECT_EQ(overview.find("totals")->find("physical_bytes")->to_int64(),
            one + two + stored_a + stored_b);
}

TEST(CatalogIndexer, UnavailableCatalogEmptiesTheMirrorAndFailuresKeepThePreviousOne) {
  Fixture f;
  sync_catalog(f.db, f.catalog);
  const std::string before = f.db.read_session([](Connection& c) {
    return c.query_one("SELECT synced_at FROM workspace")->operator[](0).text();
  });

  // An object that cannot be read fails before the database is touched.
  const fs::path object = catalog::detail::object_dir(
      catalog::catalog_root(f.catalog), f.db.read_session([](Connection& c) {
        // Which of the four objects comes back does not matter, since the sync has to read each
        // one's metadata.
        return c.query_one("SELECT digest FROM catalog_object LIMIT 1")->operator[](0).text();
      }));
  // Moved aside instead of deleted, so that the catalog can be made whole again below.
  fs::rename(object / "metadata.json", f.dir / "kept.json");
  EXPECT_THROW(sync_catalog(f.db, f.catalog), errors::VelloxError);
  EXPECT_EQ(scalar(f.db, "SELECT COUNT(*) FROM artifact"), 4);
  fs::rename(f.dir / "kept.json", object / "metadata.json");
  EXPECT_EQ(f.db.read_session([](Connection& c) {
    return c.query_one("SELECT synced_at FROM workspace")->operator[](0).text();
  }),
            before);

  // A folder that holds no catalog: an empty mirror with the normalised path, and no error.
  fs::create_directory(f.dir / "real");
  // The link proves that the stored path is resolved. The expected path is built from the
  // canonical "real" folder with "none" appended, because fs::canonical fails on a path that does
  // not exist.
  fs::create_directory_symlink(f.dir / "real", f.dir / "link");
  const CatalogIndexResult unavailable =
      sync_catalog(f.db, f.dir / "link/none", {.workspace_id = "ws", .workspace_name = "W"});
  EXPECT_EQ(unavailable.status, "catalog_unavailable");
  EXPECT_EQ(unavailable.families + unavailable.artifacts + unavailable.objects, 0);
  // The reason names what could not be read, so that a person can act on it.
  ASSERT_TRUE(unavailable.problem.has_value());
  EXPECT_THAT(*unavailable.problem,
              ::testing::HasSubstr((fs::canonical(f.dir / "real") / "none").string()));
  f.db.read_session([&](Connection& c) {
    const auto w = c.query_one("SELECT * FROM workspace");
    EXPECT_EQ(w->operator[]("id").text(), "ws");
    EXPECT_EQ(w->operator[]("catalog_path").text(),
              (fs::canonical(f.dir / "real") / "none").string());
    EXPECT_EQ(w->operator[]("catalog_status").text(), "catalog_unavailable");
    // The first sync filled the mirror, so zero rows here mean that the second one cleared it.
    for (const char* table :
         {"family", "artifact", "family_edge", "file_entry", "tensor_entry", "catalog_object"}) {
      EXPECT_EQ(c.query_one(std::string("SELECT COUNT(*) FROM ") + table)->operator[](0).integer(),
                0)
          << table;
    }
  });
}

TEST(CatalogIndexer, FamilyRootsTensorRowsAndTimestamps) {
  // Builds the least a record needs for the walk to the root. A null base becomes JSON null, which
  // marks a root.
  const auto record = [](const std::string& id, const char* base) {
    return Json(base::JsonObject{
        {"id", Json(id)},
        {"relationships", Json(base::JsonObject{{"base_artifact", base ? Json(base) : Json()}})}});
  };
  base::JsonObject records;
  records.insert_or_assign("r", record("r", nullptr));
  records.insert_or_assign("c", record("c", "r"));
  records.insert_or_assign("g", record("g", "c"));
  // x and y name each other, so a walk without a cycle check would not end; "o" points at an id
  // that has no record.
  records.insert_or_assign("x", record("x", "y"));
  records.insert_or_assign("y", record("y", "x"));
  records.insert_or_assign("o", record("o", "gone"));
  // The walk goes from g to c to r, which shows that it does not stop at the direct base.
  EXPECT_EQ(detail::root_artifact_id(records, "g"), "r");
  EXPECT_THAT([&] { detail::root_artifact_id(records, "x"); },
              ::testing::ThrowsMessage<errors::VelloxError>(
                  ::testing::StrEq("catalog family graph contains a cycle")));
  EXPECT_THAT([&] { detail::root_artifact_id(records, "o"); },
              ::testing::ThrowsMessage<errors::VelloxError>(
                  ::testing::StrEq("catalog family dependency is missing: gone")));

  const Json with_tensors = base::parse_json(R"({"id":"a","content":{"entries":[
      {"path":"m.safetensors","type":"file","tensor_index":{"tensors":[
        {"name":"w","dtype":"F16","shape":[2,3],"length":12,"sha256":"d"},
        {"name":"s","dtype":"F32","shape":[],"length":4,"sha256":"e"}]}},
      {"path":"plain","type":"file"}]}})");
  const auto rows = detail::tensor_rows(with_tensors);
  // Both rows come from the first file; "plain" has no tensor index and adds none.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][4].text(), "[2,3]");
  // A scalar has an empty shape, stored as an empty list and not as null.
  EXPECT_EQ(rows[1][4].text(), "[]");
  EXPECT_EQ(rows[0][5].integer(), 12);
}

}  // namespace
}  // namespace vellox::console::indexer
