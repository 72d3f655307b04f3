/*
 * These tests check the console's read side through ConsoleRepository, working on real SQLite
 * files and real folders under a temporary directory. The catalog tests share one fixture whose
 * rows go in out of order and with telltale values, so each expected result shows which rule
 * produced it. The snapshot tests rewrite a single file in the state root and ask whether it is
 * accepted. The League tests combine catalog rows, a snapshot and model files on disk, then check
 * the totals by hand arithmetic. Most expectations compare whole JSON texts, so key order and
 * number form are part of what is tested.
 */
#include "vellox/console/repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox::console::repository {
namespace {

using base::Json;
using base::JsonObject;
using base::sqlite::Connection;
using base::testing::TempDir;
using database::Database;
using ::testing::ElementsAre;

// Keeps the object's own member order, so an ElementsAre check on the result also fixes the order
// in which columns are written.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& member : object.as_object()) out.emplace_back(member.key);
  return out;
}

// Each item must carry a string "id", because the result of find is dereferenced without a check.
std::vector<std::string> ids(const base::JsonArray& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.find("id")->as_string());
  return out;
}

// A mirror with three families: "Llama" (id fam_1: a root checkpoint "z" and two adapters, one
// named "a"), "beta" and "Beta" (one checkpoint each).
struct Mirror {
  // Declaration order matters: the folder must exist before the database path is built from it,
  // and members are destroyed in reverse, so the folder goes last.
  TempDir dir;
  Database db{dir / "console.db"};
  ConsoleRepository repository{db};

  // The repository member is built before migrate runs and from a copy of db. The tests therefore
  // rely on construction needing no tables and on both Database objects reaching the same file.
  Mirror() {
    db.migrate();
    db.session([](Connection& c) {
      // '/cat' is the catalog path, stored here so that the overview test can show that it is left
      // out.
      c.execute(
          "INSERT INTO workspace VALUES ('w','Local','/cat','local',NULL,'disk',NULL,'device',"
          "'metadata_validated','2026-01-01T00:00:00Z')");
      // The savings column holds 1 on purpose, while 1000 - 250 is 750. A test that sees 750 knows
      // the value was computed and not read.
      c.execute("INSERT INTO family VALUES ('fam_1','w','Llama','r',1000,250,1,3,1,2,2,'ok')");
      // fb2 goes in before fb1, and their names differ only in case, so getting fb1 first proves
      // the order by id and not by insertion.
      c.execute("INSERT INTO family VALUES ('fb2','w','beta','b2',10,10,0,1,1,0,0,'ok')");
      c.execute("INSERT INTO family VALUES ('fb1','w','Beta','b1',0,7,0,1,1,0,0,'ok')");
      // The three fam_1 artifacts add up to their family row: 600 + 200 + 200 = 1000 logical and
      // 200 + 25 + 25 = 250 physical bytes.
      c.execute(
          "INSERT INTO artifact VALUES "
          "('r','fam_1','z','checkpoint','store',600,200,200,2,2,NULL,NULL)");
      c.execute(
          "INSERT INTO artifact VALUES "
          "('x','fam_1','a','adapter','fast',200,25,25,0,0,'r','org/base')");
      c.execute(
          "INSERT INTO artifact VALUES ('y','fam_1','b','adapter','fast',200,25,25,0,0,'r',NULL)");
      c.execute(
          "INSERT INTO artifact VALUES ('b1','fb1','m','checkpoint','store',0,7,7,0,0,NULL,NULL)");
      c.execute(
          "INSERT INTO artifact VALUES "
          "('b2','fb2','m','checkpoint','store',10,10,10,0,0,NULL,NULL)");
      // The edge to y is stored before the edge to x, so the sorted output in the detail test
      // cannot come from insertion order.
      c.execute("INSERT INTO family_edge VALUES ('fam_1','r','y','adapter_of')");
      c.execute("INSERT INTO family_edge VALUES ('fam_1','r','x','adapter_of')");
      // Files, and the tensors below, are also stored in reverse of their expected order. The two
      // sizes, 500 + 100, match the 600 logical bytes of artifact r.
      c.execute("INSERT INTO file_entry VALUES ('r','w.safetensors','file',500,'ab',420,2)");
      c.execute("INSERT INTO file_entry VALUES ('r','config.json','file',100,NULL,420,0)");
      c.execute(
          "INSERT INTO tensor_entry VALUES ('r','w.safetensors','b','F16','[4096,4096]',8,'d2')");
      c.execute("INSERT INTO tensor_entry VALUES ('r','w.safetensors','a','F32','[]',4,'d1')");
      // The objects hold 300 + 50 = 350 physical bytes, while the family rows add up to 250 + 10 +
      // 7 = 267. The overview's total shows which source it uses.
      c.execute("INSERT INTO catalog_object VALUES ('o1',900,300,'zstd')");
      c.execute("INSERT INTO catalog_object VALUES ('o2',100,50,'raw')");
    });
  }
};

// A migrated but empty database is a normal state: sums come out as 0 and not null, the percentage
// avoids a division by zero, and unknown ids give nullopt instead of an error.
TEST(ConsoleRepository, EmptyDatabaseGivesZeroesNullsAndNoResults) {
  TempDir dir;
  Database db(dir / "console.db");
  db.migrate();
  const ConsoleRepository repository(db);
  // The temporary path may itself run through a link, so the expected folder is made canonical
  // before it is compared with the resolved state root.
  EXPECT_EQ(repository.state_root(), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(base::write_json(repository.overview()),
            R"({"workspace":null,"totals":{"logical_bytes":0,"physical_bytes":0,"families":0,)"
            R"("artifacts":0,"checkpoints":0,"adapters":0,"tensors":0,"savings_bytes":0,)"
            R"("savings_percent":0.0},"integrity":{"status":"catalog_unavailable","scope":)"
            R"("catalog metadata and content identities","payload_verification":"not_run"},)"
            R"("jobs":{"active":0,"recent":[]}})");
  EXPECT_TRUE(repository.families().empty());
  EXPECT_FALSE(repository.family("f"));
  EXPECT_FALSE(repository.graph("f"));
  EXPECT_FALSE(repository.artifact("a"));
  EXPECT_FALSE(repository.files("a"));
  EXPECT_FALSE(repository.tensors("a"));
}

// The last two cases are the guards: physical above logical (5 and 9) is held at 0, and a logical
// size of 0 gives 0.0 percent. The others pin the rounding, such as 2 / 3 to 66.67.
TEST(ConsoleRepository, SavingsRoundToTwoDecimalsAndNeverGoNegative) {
  struct Case {
    std::int64_t logical, physical;
    const char* written;
  };
  for (const Case& c :
       std::vector<Case>{{1000, 250, R"({"savings_bytes":750,"savings_percent":75.0})"},
                         {3, 2, R"({"savings_bytes":1,"savings_percent":33.33})"},
                         {8, 7, R"({"savings_bytes":1,"savings_percent":12.5})"},
                         {3, 1, R"({"savings_bytes":2,"savings_percent":66.67})"},
                         {5, 9, R"({"savings_bytes":0,"savings_percent":0.0})"},
                         {0, 5, R"({"savings_bytes":0,"savings_percent":0.0})"}}) {
    EXPECT_EQ(base::write_json(Json(savings(c.logical, c.physical))), c.written);
  }
}

TEST(ConsoleRepository, OverviewTotalsCountObjectsOnceAndHideTheCatalogPath) {
  Mirror m;
  const Json overview = m.repository.overview();
  // The stored row has ten columns and nine keys are expected; the missing one is the catalog path
  // between name and source_provider.
  EXPECT_THAT(keys(*overview.find("workspace")),
              ElementsAre("id", "name", "source_provider", "source_region", "storage_provider",
                          "storage_region", "processing_location", "catalog_status", "synced_at"));
  // Savings follow from the totals and not from the stored family columns: 1010 - 350 = 660, and
  // 660 / 1010 is 65.346 percent, written as 65.35.
  EXPECT_EQ(
      base::write_json(*overview.find("totals")),
      R"({"logical_bytes":1010,"physical_bytes":350,"families":3,"artifacts":5,)"
      R"("checkpoints":3,"adapters":2,"tensors":2,"savings_bytes":660,"savings_percent":65.35})");
  // The status is the workspace row's own catalog_status. With no workspace row it reads
  // catalog_unavailable, as the empty database test shows.
  EXPECT_EQ(overview.find("integrity")->find("status")->as_string(), "metadata_validated");
}

TEST(ConsoleRepository, FamiliesFilterAndOrder) {
  Mirror m;
  struct Case {
    const char* name;
    std::optional<std::string> search, kind;
    std::vector<std::string> ids;
  };
  // Search looks for a substring in the name or the id, ignoring case. In "l_ama" the underscore
  // stands for one character and matches "llama", while "lama_x" finds nothing. The kind filter
  // tests for a matching artifact, so fam_1 appears once although it has two adapters.
  for (const Case& c : std::vector<Case>{
           {"no filter, name then id, case ignored",
            std::nullopt,
            std::nullopt,
            {"fb1", "fb2", "fam_1"}},
           {"empty filters", "", "", {"fb1", "fb2", "fam_1"}},
           {"case-blind name", "LLAMA", std::nullopt, {"fam_1"}},
           {"id only", "fb2", std::nullopt, {"fb2"}},
           {"underscore is a wildcard", "l_ama", std::nullopt, {"fam_1"}},
           {"no match", "lama_x", std::nullopt, {}},
           {"percent matches all", "%", std::nullopt, {"fb1", "fb2", "fam_1"}},
           {"kind, listed once", std::nullopt, "adapter", {"fam_1"}},
           {"both filters", "beta", "checkpoint", {"fb1", "fb2"}},
           {"both filters, none pass", "beta", "adapter", {}},
       }) {
    // Names the failing case in the test output, since all cases share the same expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(m.repository.families(c.search, c.kind)), c.ids);
  }
  // The stored savings column is replaced by the computed value; the percentage comes last.
  const Json first = m.repository.families("Llama")[0];
  EXPECT_THAT(keys(first),
              ElementsAre("id", "workspace_id", "name", "root_artifact_id", "logical_bytes",
                          "physical_bytes", "savings_bytes", "artifact_count", "checkpoint_count",
                          "adapter_count", "tensor_count", "status", "savings_percent"));
  // The fixture stores 1 in this column, so 750 can only be 1000 - 250 worked out when the row is
  // read.
  EXPECT_EQ(*first.find("savings_bytes")->to_int64(), 750);
  EXPECT_EQ(first.find("savings_percent")->as_float(), 75.0);
}

// Follows one family through its detail and graph views, which must agree on artifacts, and then
// removes the workspace row that the location is taken from.
TEST(ConsoleRepository, FamilyDetailGraphAndLocation) {
  Mirror m;
  const auto detail = m.repository.family("fam_1");
  ASSERT_TRUE(detail);
  std::vector<std::string> names;
  for (const Json& a : detail->find("artifacts")->as_array())
    names.push_back(a.find("name")->as_string());
  EXPECT_THAT(names, ElementsAre("z", "a", "b"));  // no base first, then by name
  EXPECT_THAT(keys(detail->find("artifacts")->at(0)),
              ElementsAre("id", "family_id", "name", "kind", "profile", "logical_bytes",
                          "physical_bytes", "incremental_bytes", "file_count", "tensor_count",
                          "base_artifact_id", "declared_base"));
  // x comes before y although y was inserted first, so the edges have a stable order that does not
  // depend on how the catalog was loaded.
  EXPECT_EQ(base::write_json(*detail->find("edges")),
            R"([{"source":"r","target":"x","relation":"adapter_of"},)"
            R"({"source":"r","target":"y","relation":"adapter_of"}])");
  // Location is put together from the workspace row: provider and region for source and storage,
  // plus the place of processing. Regions stored as NULL stay in the output as null.
  EXPECT_EQ(base::write_json(*detail->find("location")),
            R"({"source":"local","source_region":null,"processing":"device","storage":"disk",)"
            R"("storage_region":null})");
  const auto graph = m.repository.graph("fam_1");
  ASSERT_TRUE(graph);
  EXPECT_THAT(keys(*graph), ElementsAre("family_id", "nodes", "edges"));
  // Both views must describe the artifacts identically, so a change to the artifact fields has to
  // reach the two of them.
  EXPECT_EQ(*graph->find("nodes"), *detail->find("artifacts"));
  // Ids are matched exactly, unlike the family search, which ignores case.
  EXPECT_FALSE(m.repository.graph("FAM_1"));

  // Without a workspace row the location is null.
  Connection raw = Connection::open(m.db.path());
  // The row is deleted through a second connection, so the commit below is needed before the
  // repository's own reads can see the change.
  raw.execute("DELETE FROM workspace");
  raw.commit();
  EXPECT_TRUE(m.repository.family("fam_1")->find("location")->is_null());
  EXPECT_TRUE(m.repository.overview().find("workspace")->is_null());
}

TEST(ConsoleRepository, FilesAndTensorsOfAnArtifact) {
  Mirror m;
  // Files are sorted by path, and a file without a recorded digest keeps its key with null instead
  // of dropping it.
  EXPECT_EQ(base::write_json(Json(*m.repository.files("r"))),
            R"([{"path":"config.json","type":"file","size":100,"sha256":null,"mode":420,)"
            R"("tensor_count":0},{"path":"w.safetensors","type":"file","size":500,"sha256":"ab",)"
            R"("mode":420,"tensor_count":2}])");
  // Shapes are stored as JSON text and come back as real arrays placed after the other keys. The
  // scalar tensor "a" has the stored text "[]" and gives an empty array, not null.
  EXPECT_EQ(
      base::write_json(Json(*m.repository.tensors("r"))),
      R"([{"file":"w.safetensors","name":"a","dtype":"F32","bytes":4,"sha256":"d1","shape":[]},)"
      R"({"file":"w.safetensors","name":"b","dtype":"F16","bytes":8,"sha256":"d2",)"
      R"("shape":[4096,4096]}])");
  // A known artifact without files gives an empty list, while an unknown id gives nullopt. Callers
  // can thus tell "nothing in it" from "no such artifact".
  ASSERT_TRUE(m.repository.files("x"));
  EXPECT_TRUE(m.repository.files("x")->empty());
  EXPECT_TRUE(m.repository.tensors("x")->empty());
  // The text '[1,' ends too early to be JSON. It goes to artifact x, which had no tensors, so the
  // exception below can only come from this row.
  m.db.session([](Connection& c) {
    c.execute("INSERT INTO tensor_entry VALUES ('x','f','t','F32','[1,',4,'d')");
  });
  EXPECT_THROW(m.repository.tensors("x"), base::JsonParseError);
}

}  // namespace
}  // namespace vellox::console::repository

namespace vellox::console::repository {
namespace {

namespace fs = std::filesystem;

// Joins raw text instead of building a JSON value, because the cases need forms that a JSON object
// could not hold, such as a repeated key or a digest of types that must be refused.
std::string snapshot(
    const std::string& totals, const std::string& families,
    const std::string& head = R"("format":"vellox-local-model-snapshot","version":1)") {
  return "{" + head + R"(,"discovery":{"totals":{)" + totals + R"(},"protected_families":[)" +
         families + "]}}";
}

// These agree with FAMILIES: 100 + 200 = 300 original, 40 + 80 = 120 archived and 60 + 120 = 180
// saved bytes. Changing either constant alone turns the accepted cases into refusals.
const std::string TOTALS =
    R"("protected_logical_bytes":300,"protected_physical_bytes":120,"space_saved_bytes":180)";
// The upper-case "GGUF" tests that format names are matched by exact case and otherwise fall into
// "other". The additional "name" key shows that unknown members are ignored.
const std::string FAMILIES =
    R"({"format":"gguf","original_bytes":100,"archive_bytes":40,"net_space_saved_bytes":60,"members":2,"name":"a"},)"
    R"({"format":"GGUF","original_bytes":200,"archive_bytes":80,"net_space_saved_bytes":120,"members":1})";

// The database is not migrated here, so this also shows that the inventory depends on the state
// root alone and needs no catalog tables.
TEST(ProtectedInventory, ReadsAConsistentSnapshotOnly) {
  TempDir dir;
  Database db(dir / "console.db");
  const ConsoleRepository repository(db);
  const fs::path file = dir / "local-model-discovery-snapshot-v1.json";
  // The stream is a temporary that closes at the end of its statement, so the whole text is on
  // disk before the repository reads it.
  auto put = [&](const std::string& text) {
    fs::remove_all(file);
    std::ofstream(file, std::ios::binary) << text;
  };
  EXPECT_FALSE(repository.protected_league_inventory());  // no snapshot yet

  put(snapshot(TOTALS, FAMILIES));
  const auto inventory = repository.protected_league_inventory();
  ASSERT_TRUE(inventory);
  // Family count is the number of entries, 2, and artifact count is the sum of their members, 2 +
  // 1 = 3.
  EXPECT_EQ(*inventory,
            (ProtectedLeagueInventory{
                300, 120, 180, 2, 3, {{"gguf", 100, 40, 60, 2}, {"other", 200, 80, 120, 1}}}));

  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Handles ASCII input only: after the little-endian byte-order mark, each character is its own
  // low byte followed by a zero high byte.
  auto utf16le = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
      out.push_back(c);
      out.push_back('\0');
    }
    return out;
  };
  // Each refused snapshot should break a single rule, so that the rule has a test of its own. The
  // version is compared by value, which lets 1.0 and true pass as 1 but not "1", while byte counts
  // must be integers, so 300.0 is refused. In "archive above original" the totals agree with the
  // family, leaving 400 over 300 as the reason.
  for (
      const Case& c : std::vector<Case>{
          {"byte-order mark", "\xEF\xBB\xBF" + snapshot(TOTALS, FAMILIES), true},
          {"UTF-16", utf16le(snapshot(TOTALS, FAMILIES)), true},
          {"repeated key, last wins",
           snapshot(R"("protected_logical_bytes":1,)" + TOTALS, FAMILIES), true},
          {"version 1.0",
           snapshot(TOTALS, FAMILIES, R"("format":"vellox-local-model-snapshot","version":1.0)"),
           true},
          {"version true",
           snapshot(TOTALS, FAMILIES, R"("format":"vellox-local-model-snapshot","version":true)"),
           true},
          {"empty and zero",
           snapshot(
               R"("protected_logical_bytes":0,"protected_physical_bytes":0,"space_saved_bytes":0)",
               ""),
           true},
          {"version 2",
           snapshot(TOTALS, FAMILIES, R"("format":"vellox-local-model-snapshot","version":2)"),
           false},
          {"version text",
           snapshot(TOTALS, FAMILIES, R"("format":"vellox-local-model-snapshot","version":"1")"),
           false},
          {"format case",
           snapshot(TOTALS, FAMILIES, R"("format":"Vellox-local-model-snapshot","version":1)"),
           false},
          {"empty file", "", false},
          {"truncated", snapshot(TOTALS, FAMILIES).substr(0, 40), false},
          {"invalid UTF-8", "{\"format\":\"\xff\"}", false},
          {"top-level array", "[]", false},
          {"total off by one",
           snapshot(
               R"("protected_logical_bytes":301,"protected_physical_bytes":120,"space_saved_bytes":180)",
               FAMILIES),
           false},
          {"a float count",
           snapshot(
               TOTALS,
               R"({"format":"gguf","original_bytes":300.0,"archive_bytes":120,"net_space_saved_bytes":180,"members":1})"),
           false},
          {"members 0",
           snapshot(
               TOTALS,
               R"({"format":"gguf","original_bytes":300,"archive_bytes":120,"net_space_saved_bytes":180,"members":0})"),
           false},
          {"format null",
           snapshot(
               TOTALS,
               R"({"format":null,"original_bytes":300,"archive_bytes":120,"net_space_saved_bytes":180,"members":1})"),
           false},
          {"archive above original",
           snapshot(
               R"("protected_logical_bytes":300,"protected_physical_bytes":400,"space_saved_bytes":0)",
               R"({"format":"mlx","original_bytes":300,"archive_bytes":400,"net_space_saved_bytes":0,"members":1})"),
           false},
          {"empty families, totals above 0", snapshot(TOTALS, ""), false},
          {"families an object",
           "{\"format\":\"vellox-local-model-snapshot\",\"version\":1,\"discovery\":{\"totals\":{" +
               TOTALS + "},\"protected_families\":{}}}",
           false},
      }) {
    SCOPED_TRACE(c.name);
    put(c.text);
    EXPECT_EQ(repository.protected_league_inventory().has_value(), c.accepted);
  }

  // Size bound: exactly 16 MiB is read, one byte more is refused.
  std::string padded = snapshot(TOTALS, FAMILIES);
  // Trailing spaces are valid after a JSON document, so the padded text differs from the accepted
  // one in size alone.
  padded.append(MAX_DISCOVERY_SNAPSHOT_BYTES - padded.size(), ' ');
  put(padded);
  EXPECT_TRUE(repository.protected_league_inventory());
  put(padded + " ");
  EXPECT_FALSE(repository.protected_league_inventory());

  // Links, folders and FIFOs are never read.
  put(snapshot(TOTALS, FAMILIES));
  // The link leads to a snapshot that was accepted above, so the refusal is caused by the link and
  // not by the content.
  fs::rename(file, dir / "real.json");
  fs::create_symlink(dir / "real.json", file);
  EXPECT_FALSE(repository.protected_league_inventory());
  // Removes the link itself and leaves real.json in place, which frees the name for the folder.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(repository.protected_league_inventory());
  fs::remove(file);
  // Opening a FIFO for reading normally waits for a writer, and there is none here. A reader that
  // opened it before checking the file type could hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(repository.protected_league_inventory());

  // Nesting beyond the reader's bound is the one failure that reaches the caller.
  fs::remove(file);
  // At 100,000 bytes the text is far below the size bound, so only its depth can stop it. Ordinary
  // malformed text, such as the truncated case above, gives nullopt instead.
  std::ofstream(file) << std::string(100000, '[');
  EXPECT_THROW(repository.protected_league_inventory(), base::JsonParseError);
}

}  // namespace
}  // namespace vellox::console::repository

namespace vellox::console::repository {
namespace {

namespace fs = std::filesystem;

// Gives the digest in the form that the metrics document uses, so expected inventory texts can be
// built from it and then hashed in turn.
std::string sha_of(const std::string& text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Creates missing parent folders, and the temporary stream closes at the end of the statement, so
// the content is complete before a root is hashed.
void put_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Even with nothing to count, the document keeps all its keys and format buckets. Its inventory
// root is then the digest of an empty JSON list with a final newline.
TEST(LeagueMetrics, EmptyEverythingGivesZeroes) {
  TempDir dir;
  Database db(dir / "console.db");
  db.migrate();
  EXPECT_EQ(
      base::write_json(ConsoleRepository(db).league_metrics()),
      R"({"unique_model_bytes":0,"logical_model_bytes":0,"managed_model_bytes":0,)"
      R"("reclaimed_bytes":0,"reclaimable_logical_bytes":0,"family_count":0,"artifact_count":0,)"
      R"("format_bytes":{"gguf":0,"safetensors":0,"mlx":0,"adapters":0,"other":0},)"
      R"("inventory_root":")" +
          sha_of("[]\n") + R"(","sources":[]})");
}

// The same content appears as a catalog row, as files on disk and behind links, to separate totals
// that count content once from those that count each path. All expected numbers follow from the
// rows and files set up here.
TEST(LeagueMetrics, CountsContentOnceAcrossCatalogRootsAndProtectedFamilies) {
  TempDir dir;
  Database db(dir / "state/console.db");
  db.migrate();
  const std::string shared = "shared tensor bytes";
  const std::string copy = "gguf model";
  std::string upper = sha_of(shared);
  // Stores the catalog digest in upper case, so it matches the file on disk only if letter case is
  // ignored. The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  db.session([&](base::sqlite::Connection& c) {
    c.execute("INSERT INTO workspace VALUES ('w','n','/c','p',NULL,'s',NULL,'l','ok','t')");
    c.execute("INSERT INTO family VALUES ('f','w','n','a',0,0,0,1,1,0,0,'ok')");
    c.execute(
        "INSERT INTO artifact VALUES ('a','f','n','checkpoint','store',1000,0,0,2,0,NULL,NULL)");
    c.execute("INSERT INTO file_entry VALUES ('a','m.safetensors','file',10,?,420,0)", {upper});
    // 'abc' is not a full SHA-256 digest, and its 5 bytes appear in none of the expected totals.
    c.execute("INSERT INTO file_entry VALUES ('a','bad','file',5,'abc',420,0)");
    c.execute("INSERT INTO catalog_object VALUES ('o',1000,400,'zstd')");
  });
  const fs::path root = dir / "models";
  put_file(root / "A/b/c.safetensors", shared);
  put_file(root / "copy.gguf", copy);
  put_file(root / "copy2.gguf", copy);
  put_file(root / "empty.gguf", "");
  put_file(root / "readme.md", "text");
  put_file(dir / "outside.gguf", "outside");
  // This link stays inside the root and counts as a third copy of the content. The next two, to a
  // file outside the root and to a missing target, must add nothing.
  fs::create_symlink(root / "copy.gguf", root / "in.gguf");
  fs::create_symlink(dir / "outside.gguf", root / "out.gguf");
  fs::create_symlink(root / "nothing", root / "broken.gguf");
  // Points to the folder that contains the root, so following it would lead back into the root
  // without end and would also reach outside.gguf.
  fs::create_directory_symlink(dir.path(), root / "up");
  put_file(dir / "state/local-model-discovery-snapshot-v1.json",
           R"({"format":"vellox-local-model-snapshot","version":1,"discovery":{"totals":)"
           R"({"protected_logical_bytes":50,"protected_physical_bytes":20,"space_saved_bytes":30},)"
           R"("protected_families":[{"format":"mlx","original_bytes":50,"archive_bytes":20,)"
           R"("net_space_saved_bytes":30,"members":3}]}})");
  const fs::path resolved = fs::canonical(root);
  // Both roots have the same provider and label and must share one source entry. The second does
  // not exist, which is no error and adds nothing.
  const Json metrics = ConsoleRepository(db).league_metrics(
      {{"custom", "Mine", resolved}, {"custom", "Mine", resolved / "missing"}});
  // This total counts each path: 19 bytes of shared content plus three times the 10-byte copy, 49
  // in all.
  const std::int64_t walked = static_cast<std::int64_t>(shared.size() + 3 * copy.size());
  // unique: the shared content at the catalog's size (10) and the gguf copy once.
  const std::int64_t unique = 10 + static_cast<std::int64_t>(copy.size()) + 50;
  EXPECT_EQ(metrics.find("unique_model_bytes")->to_int64(), unique);
  // 1000 bytes from the catalog plus 50 from the protected family. The walked files take no part
  // in this figure.
  EXPECT_EQ(metrics.find("reclaimable_logical_bytes")->to_int64(), 1050);
  // The catalog object saves 1000 - 400 = 600 bytes and the protected family 50 - 20 = 30, so the
  // managed size below is 1050 - 630 = 420.
  EXPECT_EQ(metrics.find("reclaimed_bytes")->to_int64(), 600 + 30);
  EXPECT_EQ(metrics.find("logical_model_bytes")->to_int64(), 1050);
  EXPECT_EQ(metrics.find("managed_model_bytes")->to_int64(), 1050 - 630);
  // family keys custom:a, custom:copy.gguf, custom:copy2.gguf, custom:in.gguf; one catalog
  // family; one protected.
  EXPECT_EQ(metrics.find("family_count")->to_int64(), 1 + 4 + 1);
  // This comes to 6, not the 1 + 4 + 3 = 8 that counting each walked path would give, so the
  // copies of the gguf file are not counted separately.
  EXPECT_EQ(metrics.find("artifact_count")->to_int64(), std::max<std::int64_t>(1 + 2 + 3, 6));
  // The buckets split the unique total: 10 + 10 + 50 = 70. The shared content counts 10, the size
  // in the catalog, and not the 19 bytes found on disk.
  EXPECT_EQ(base::write_json(*metrics.find("format_bytes")),
            R"({"gguf":)" + std::to_string(copy.size()) +
                R"(,"safetensors":10,"mlx":50,"adapters":0,"other":0})");
  // Sources count paths and not content, so the custom entry has 4 files and 49 bytes, duplicates
  // and inner link included. The vellox entry matches the protected family's 3 members and 50
  // bytes.
  EXPECT_EQ(base::write_json(*metrics.find("sources")),
            R"([{"provider":"vellox","label":"Vellox","model_files":3,"model_bytes":50},)"
            R"({"provider":"custom","label":"Mine","model_files":4,"model_bytes":)" +
                std::to_string(walked) + "}]");
  std::vector<std::pair<std::string, std::int64_t>> files = {
      {sha_of(shared), 10}, {sha_of(copy), static_cast<std::int64_t>(copy.size())}};
  // The root is a digest of text, so the order of entries changes it. Content rows are sorted by
  // digest here, and the protected row follows them.
  std::sort(files.begin(), files.end());
  std::string inventory = "[";
  for (const auto& [digest, bytes] : files) {
    inventory += R"({"bytes":)" + std::to_string(bytes) + R"(,"sha256":")" + digest + R"("},)";
  }
  inventory +=
      R"({"format":"mlx","logical_bytes":50,"members":3,"physical_bytes":20,"protected":0}])"
      "\n";
  EXPECT_EQ(metrics.find("inventory_root")->as_string(), sha_of(inventory));
}

// Each provider has its own rule for grouping files: an Ollama manifest becomes its lower-case
// path with the tag after a colon, all blobs share one key, and LM Studio files group by publisher
// and model folder, or by file name at the top.
TEST(LeagueMetrics, FamilyKeysOfOllamaAndLmStudio) {
  TempDir dir;
  Database db(dir / "console.db");
  db.migrate();
  put_file(dir / "ollama/manifests/registry/library/Model-A/latest", "{}");
  put_file(dir / ("ollama/blobs/sha256-" + std::string(64, 'a')), "blob");
  put_file(dir / "lm/publisher/model-a/model.gguf", "m");
  put_file(dir / "lm/top.gguf", "t");
  const Json metrics =
      ConsoleRepository(db).league_metrics({{"ollama", "Ollama", fs::canonical(dir / "ollama")},
                                            {"lmstudio", "LM Studio", fs::canonical(dir / "lm")}});
  // ollama:manifests/registry/library/model-a:latest, ollama:blobs, lmstudio:publisher/model-a,
  // lmstudio:top.gguf
  EXPECT_EQ(metrics.find("family_count")->to_int64(), 4);
  EXPECT_EQ(metrics.find("artifact_count")->to_int64(), 4);
  // The 4 bytes are the blob's, and the 2 gguf bytes below are the two one-byte models. The 2-byte
  // manifest adds a family but is in neither bucket.
  EXPECT_EQ(metrics.find("format_bytes")->find("other")->to_int64(), 4);
  EXPECT_EQ(metrics.find("format_bytes")->find("gguf")->to_int64(), 2);
}

}  // namespace
}  // namespace vellox::console::repository
