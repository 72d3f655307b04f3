/*
 * Tests the catalog's operations end to end on real folders in a temporary directory: add, list,
 * verify, export, subtree restore and named references, plus stops at numbered file system calls
 * and racing writers. Most tests take the same path: a builder makes an archive file, an add turns
 * it into objects and a record, and the checks then read the returned JSON, the bytes on disk or
 * the text of the error. The fixture gives each of its tests an empty directory, so order matters
 * only inside a test, where later steps build on what earlier ones stored. Damage is done by
 * editing object files directly between two catalog calls. The two crash tests do their adds in
 * child processes and check what is left on disk afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::snapshot_tree;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::errors::FormatError;
using vellox::errors::IntegrityError;
using vellox::errors::VelloxError;
using vellox::testing::ArchiveBuilder;
using vellox::testing::ChunkEncoding;
namespace catalog = vellox::catalog;
namespace detail = vellox::catalog::detail;
namespace fs = std::filesystem;

// Turns the outcome of a call into text, so one comparison checks both the error's type and its
// message. A class derived from Error matches too. Another standard exception comes back with a
// prefix and a normal return as "no error", so a failed comparison shows what happened instead. A
// thrown type outside std::exception passes through.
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

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Makes repeatable bytes that look random, so equal arguments give equal chunks and digests, and
// different seeds give different content. It steps a 32-bit linear congruential generator, whose
// unsigned arithmetic wraps by definition.
base::Bytes pattern(std::size_t size, unsigned seed) {
  base::Bytes out(size);
  // The added 1 gives seed 0 a nonzero start: x = 1 steps to 1015568748, whose top byte makes the
  // first output byte 60.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// A checkpoint of two files over raw, zlib and delta chunks (the delta on a chunk of the first).
ArchiveBuilder checkpoint_builder(unsigned seed = 1) {
  // The first file splits into four zlib chunks, three of 65536 bytes and one of 100. With the raw
  // base and the delta, the chunk table has six members.
  ArchiveBuilder builder({.kind = "checkpoint", .profile = "balanced", .chunk_size = 65536});
  builder.add_directory("model");  // entries in path order, as an export writes them
  const base::Bytes first = pattern(3 * 65536 + 100, seed);
  builder.add_file("model/a.bin", first, {.codec = "zlib"});
  const std::string base_digest = builder.add_chunk(pattern(65536, seed + 7));
  base::Bytes near = pattern(65536, seed + 7);
  // One changed byte gives the chunk its own digest while leaving it close enough to the base to
  // be worth storing as a delta.
  near[10] ^= 0x5a;
  const std::string delta =
      builder.add_chunk(near, {.codec = "delta", .base = base_digest, .delta_codec = "zstd"});
  // The delta chunk is named twice, so the second file has 131072 raw bytes from one stored
  // object. Its base appears in no file's chunk list and is reached only through the delta's
  // metadata.
  builder.add_file_from_chunks("model/b.bin", {delta, delta});
  return builder;
}

// Keeps an empty directory for one test. The directory must be declared before the catalog path,
// because members are initialised in declaration order and the path is built from it.
class CatalogOps : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root_path = dir / "cat";

  // The file name matters to callers: an add without an explicit name calls the artifact after the
  // file without its last extension, so "model.v1.vellox" becomes "model.v1".
  fs::path write_archive(const ArchiveBuilder& builder, const std::string& name) {
    const fs::path path = dir / name;
    builder.write(path);
    return path;
  }
};

// Follows one archive from its manifest to the files on disk, then repeats the add to show that
// identity comes from content and that names are unique.
TEST_F(CatalogOps, AddingCreatesTheCatalogTheObjectsAndTheRecord) {
  const ArchiveBuilder builder = checkpoint_builder();
  const fs::path archive = write_archive(builder, "model.v1.vellox");
  const Json result = catalog::catalog_add(root_path, archive);
  const fs::path root = catalog::catalog_root(root_path);
  const Json manifest = builder.manifest();
  const std::size_t chunk_count = manifest.find("chunks")->size();
  EXPECT_EQ(result.find("name")->as_string(), "model.v1");
  EXPECT_EQ(*result.find("kind"), Json("checkpoint"));
  EXPECT_EQ(*result.find("artifact_created"), Json(true));
  EXPECT_EQ(*result.find("new_objects"), Json(chunk_count));
  EXPECT_EQ(*result.find("reused_objects"), Json(0));
  // Counts the raw bytes of the files, not of the objects: 196708 for the first and 131072 for the
  // second, 327780 together. The delta chunk counts twice and its base not at all.
  EXPECT_EQ(*result.find("verified_bytes"), Json(3 * 65536 + 100 + 2 * 65536));
  // An exact member count makes an added or dropped result field fail here, even where no other
  // check reads it.
  EXPECT_EQ(result.as_object().size(), 12u);

  // The id is the digest of the canonical content (copied from the manifest) and no relationships.
  const Json content(JsonObject{{"kind", *manifest.find("kind")},
                                {"profile", *manifest.find("profile")},
                                {"chunk_size", *manifest.find("chunk_size")},
                                {"entries", *manifest.find("entries")}});
  // Canonical JSON ends in a newline, so its last character is cut before the content is placed
  // inside a larger object, and one newline closes the whole. The members above may be given in
  // any order, since the canonical form sorts them.
  const std::string identity = "{\"content\":" +
                               vellox::format::canonical_json(content).substr(
                                   0, vellox::format::canonical_json(content).size() - 1) +
                               ",\"relationships\":{}}\n";
  const std::string id = result.find("artifact_id")->as_string();
  EXPECT_EQ(id, base::sha256_hex(base::ByteView(
                    reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size())));
  const std::string record_text = read_file(root / "manifests" / (id + ".json"));
  // A reverse search limited to position 0 is a "starts with" test. The expected text also fixes
  // the sorted member order, chunk_size before entries.
  EXPECT_EQ(record_text.rfind("{\"content\":{\"chunk_size\":65536,\"entries\":[", 0), 0u);
  EXPECT_NE(record_text.find("],\"kind\":\"checkpoint\",\"profile\":\"balanced\"},\"format\":"
                             "\"vellox-catalog-artifact\",\"id\":\"" +
                             id + "\",\"name\":\"model.v1\",\"relationships\":{},\"version\":1}\n"),
            std::string::npos);
  // Each chunk's manifest entry becomes its metadata file byte for byte, and the payload holds the
  // encoded bytes just as the archive stores them, without recoding.
  for (const auto& member : manifest.find("chunks")->as_object()) {
    const fs::path folder = detail::object_dir(root, member.key);
    EXPECT_EQ(read_file(folder / "metadata.json"), vellox::format::canonical_json(member.value));
    const base::Bytes& stored = builder.stored(std::string(member.key));
    EXPECT_EQ(read_file(folder / "payload"), std::string(stored.begin(), stored.end()));
  }

  const Json verified = catalog::catalog_verify(root_path);
  EXPECT_EQ(*verified.find("verified_artifacts"), Json(1));
  EXPECT_EQ(*verified.find("verified_objects"), Json(chunk_count));
  // The delta's base is no orphan although no file names it, because following the delta's
  // metadata reaches it.
  EXPECT_EQ(*verified.find("orphan_objects"), Json(0));
  EXPECT_EQ(*verified.find("verified_bytes"), *result.find("verified_bytes"));

  // A repeat finds everything; another name collides with the stored record.
  const Json again = catalog::catalog_add(root_path, archive);
  EXPECT_EQ(*again.find("artifact_created"), Json(false));
  EXPECT_EQ(*again.find("new_objects"), Json(0));
  EXPECT_EQ(*again.find("reused_objects"), Json(chunk_count));
  EXPECT_EQ(*again.find("artifact_id"), Json(id));
  // The name is kept in the record but left out of the id. The same content under another name
  // therefore gives the same id with a different record, which is refused rather than overwritten.
  EXPECT_EQ(message_of<IntegrityError>(
                [&] { catalog::catalog_add(root_path, archive, {.name = "other"}); }),
            "catalog artifact id collides with different metadata");
  // The opposite case: seed 2 gives other content and so another id, but the name is already
  // taken.
  EXPECT_EQ(message_of<VelloxError>([&] {
              catalog::catalog_add(root_path, write_archive(checkpoint_builder(2), "x.vellox"),
                                   {.name = "model.v1"});
            }),
            "catalog artifact name already exists: 'model.v1'");
}

// Shows that bad options are refused before any object is published, so a failed add leaves
// nothing for a later collection to remove.
TEST_F(CatalogOps, RefusedInputsWriteNoObject) {
  const fs::path archive = write_archive(checkpoint_builder(), "m.vellox");
  const std::string digest(64, 'a');
  // Each row breaks one rule: a base catalog without a base, a codec version of 0, an unknown
  // codec member, a name one character over the limit of 256, and a base selector that matches
  // nothing.
  const std::vector<std::pair<catalog::AddOptions, std::string>> cases = {
      {{.base_catalog = dir / "other"}, "base_catalog requires an explicit adapter base"},
      {{.codec_relationship = base::parse_json(
            "{\"name\":\"c\",\"version\":0,\"contract_sha256\":\"" + digest + "\"}")},
       "catalog artifact has invalid codec metadata"},
      {{.codec_relationship = base::parse_json(
            "{\"name\":\"c\",\"version\":1,\"contract_sha256\":\"" + digest + "\",\"x\":1}")},
       "catalog artifact has invalid codec metadata"},
      {{.name = std::string(257, 'n')}, "catalog artifact has an invalid name"},
      {{.base = "nothing"}, "catalog contains no artifact matching 'nothing'"},
  };
  for (const auto& [options, message] : cases) {
    EXPECT_EQ(message_of<VelloxError>([&] { catalog::catalog_add(root_path, archive, options); }),
              message);
    // Checked after each row, because the rows share one catalog and an object written by an early
    // row would otherwise be blamed on a later one.
    EXPECT_TRUE(names_in(root_path / "objects").empty());
  }
  // The longest permitted name is accepted with the same archive, so the refusals above came from
  // the options and not from the archive.
  EXPECT_NO_THROW(catalog::catalog_add(root_path, archive, {.name = std::string(256, 'n')}));
}

// Packs one configuration text into a small archive and calls the parser directly, without a
// catalog. The archive path is reused, so each call replaces the archive of the call before.
Json adapter_relationship_of(TempDir& dir, const std::string& config,
                             const std::string& path = "lora/adapter_config.json",
                             const std::string& kind = "adapter") {
  ArchiveBuilder builder({.kind = kind});
  builder.add_file(path, bytes_of(config));
  builder.add_file("lora/weights.bin", pattern(100, 3));
  builder.write(dir / "adapter.vellox");
  const base::ZipReader archive(dir / "adapter.vellox");
  return detail::adapter_relationship(archive, vellox::format::read_manifest(archive));
}

TEST_F(CatalogOps, AdapterConfigurationsGiveTheirDeclaredBaseAndSettings) {
  // The defaults describe the usual adapter layout, so a row names a path or a kind only when that
  // is what it tests.
  struct Case {
    std::string config;
    std::string expected;  // the relationship as compact JSON
    std::string path = "lora/adapter_config.json";
    std::string kind = "adapter";
  };
  // The first row keeps known settings that hold a number or a list and drops a null, an object
  // and an unknown member. An empty base name is dropped while one of blanks is kept. The file
  // name matches in any letter case, and a checkpoint's configuration is ignored. Text that is not
  // a plain JSON object gives an empty relationship, and so does a number too large for a double,
  // even when a usable base name stands beside it.
  const std::vector<Case> cases = {
      {R"({"base_model_name_or_path":"org/base","r":16,"lora_alpha":32.5,)"
       R"("target_modules":["q_proj",3],"task_type":null,"peft_type":{"x":1},"other":1})",
       R"({"declared_base":"org/base","peft":{"r":16,"lora_alpha":32.5,"target_modules":["q_proj",3]}})"},
      {R"({"base_model_name_or_path":"","r":8})", R"({"peft":{"r":8}})"},
      {R"({"base_model_name_or_path":"  "})", R"({"declared_base":"  "})"},
      {R"({"base_model_name_or_path":"b"})", R"({"declared_base":"b"})", "X/ADAPTER_CONFIG.JSON"},
      {R"({"base_model_name_or_path":"b"})", "{}", "adapter_config.json", "checkpoint"},
      {R"([1])", "{}"},
      {"\xEF\xBB\xBF{}", "{}"},
      {R"({"r":NaN})", "{}"},
      {R"({"r":1e999,"base_model_name_or_path":"b"})", "{}"},
      {R"({"r":[-1e400]})", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::write_json(adapter_relationship_of(dir, c.config, c.path, c.kind)), c.expected)
        << c.config;
  }
  // A repeated key is an error rather than an empty relationship, as it leaves two possible values
  // for one setting.
  EXPECT_EQ(message_of<FormatError>([&] { adapter_relationship_of(dir, R"({"r":1,"r":2})"); }),
            "catalog JSON repeats key 'r'");
  // Exactly the cap is read; one byte more is not.
  std::string padded = R"({"base_model_name_or_path":"b","pad":")";
  // The 2 leaves room for the closing quote and brace, so the finished text is exactly as long as
  // the cap.
  padded += std::string(catalog::MAX_ADAPTER_CONFIG - padded.size() - 2, 'p') + "\"}";
  EXPECT_EQ(base::write_json(adapter_relationship_of(dir, padded)), R"({"declared_base":"b"})");
  // The extra byte goes inside the padding string, before the final quote and brace. The text
  // stays valid JSON and only its length can cause the empty result.
  padded.insert(padded.size() - 2, "p");
  EXPECT_EQ(base::write_json(adapter_relationship_of(dir, padded)), "{}");
}

// The adapter is added with no base option, so the link can only come from the name its
// configuration declares, which must equal the checkpoint's catalog name.
TEST_F(CatalogOps, AdaptersFindTheirBaseCheckpointByDeclaredName) {
  catalog::catalog_add(root_path, write_archive(checkpoint_builder(), "org-base.vellox"),
                       {.name = "org/base"});
  ArchiveBuilder adapter({.kind = "adapter"});
  adapter.add_file("adapter_config.json", bytes_of(R"({"base_model_name_or_path":"org/base"})"));
  const Json result = catalog::catalog_add(root_path, write_archive(adapter, "a.vellox"));
  // The listing is in name order, so "a" comes first and "org/base" is at index 1.
  const Json base_id = *catalog::catalog_list(root_path).find("artifacts")->at(1).find("id");
  EXPECT_EQ(*result.find("declared_base"), Json("org/base"));
  EXPECT_EQ(*result.find("base_artifact"), base_id);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const Json verified = catalog::catalog_verify(
      root_path, "a",
      [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
  // Selecting the adapter also verifies the checkpoint it depends on, hence two artifacts.
  EXPECT_EQ(*verified.find("verified_artifacts"), Json(2));
  // Progress over the raw bytes of both artifacts, a report after every file proved.
  const std::uint64_t proved = *verified.find("verified_bytes")->to_uint64();
  // Stops the test here if there are too few reports, since front and back on an empty vector
  // would be undefined.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, proved));
  EXPECT_EQ(reports.back(), std::make_pair(proved, proved));
  for (std::size_t i = 1; i < reports.size(); ++i) {
    // Strict growth holds because none of the three files is empty; an empty file could repeat the
    // previous position.
    EXPECT_GT(reports[i].first, reports[i - 1].first);
  }
  // Naming a base explicitly does not bypass the kind rule: "a" exists, but it is itself an
  // adapter.
  EXPECT_EQ(message_of<VelloxError>([&] {
              catalog::catalog_add(root_path, write_archive(checkpoint_builder(5), "b.vellox"),
                                   {.base = "a"});
            }),
            "an adapter base must be a checkpoint artifact");
}

// ---- Corruption ---------------------------------------------------------------------------------

TEST_F(CatalogOps, DamagedPayloadsFailVerificationWithoutWritingAnything) {
  // The first entry of this manifest is the folder "model", so index 1 below is the first file,
  // and its first chunk is a full 65536 raw bytes.
  const ArchiveBuilder builder = checkpoint_builder();
  catalog::catalog_add(root_path, write_archive(builder, "m.vellox"));
  const fs::path root = catalog::catalog_root(root_path);
  // The zlib chunk that starts the first file.
  const std::string digest =
      builder.manifest().find("entries")->at(1).find("chunks")->at(0).as_string();
  const fs::path payload = detail::object_dir(root, digest) / "payload";
  const std::string original = read_file(payload);
  // The message is only searched for within the error text, because a decoder may add its own
  // detail around it.
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string message;
  };
  // The changed payload keeps its length, so the size check passes and the zlib decoder fails. The
  // shortened one fails the size check. With the payload gone, object_metadata looks for an
  // offload receipt, and that missing file is the one named. A link passes the existence check,
  // which follows links, but the following lstat refuses it with the same message as a wrong size.
  const std::vector<Case> cases = {
      {"changed",
       [&] {
         std::string changed = original;
         changed[changed.size() / 2] ^= 1;
         write_file(payload, changed);
       },
       "cannot decode zlib chunk"},
      {"truncated", [&] { write_file(payload, original.substr(0, original.size() - 1)); },
       "catalog object " + digest + " has an invalid stored size"},
      {"deleted", [&] { fs::remove(payload); },
       "catalog file is missing or unsafe: " +
           (detail::object_dir(root, digest) / "offload.json").string()},
      {"linked",
       [&] {
         write_file(dir / "copy", original);
         fs::remove(payload);
         fs::create_symlink(dir / "copy", payload);
       },
       "catalog object " + digest + " has an invalid stored size"},
  };
  for (const Case& c : cases) {
    c.damage();
    // Taken after the damage, so the comparison below shows that a failing verification neither
    // repairs nor marks anything in the catalog.
    const auto before = snapshot_tree(root);
    // An empty selector verifies the whole catalog and "m" one artifact; both routes must report
    // the same damage.
    for (const std::optional<std::string>& selector :
         {std::optional<std::string>(), std::optional<std::string>("m")}) {
      const std::string got =
          message_of<VelloxError>([&] { catalog::catalog_verify(root_path, selector); });
      EXPECT_NE(got.find(c.message), std::string::npos) << c.what << ": " << got;
    }
    EXPECT_EQ(snapshot_tree(root), before) << c.what;
    // The payload is removed first because it may be a link by now, and writing through it would
    // change the copy and leave the link in place. Removing a file that is already gone is no
    // error here.
    fs::remove(payload);
    write_file(payload, original);
  }
  // Proves that each repair was complete, so the next failure can only come from the damage done
  // below.
  EXPECT_NO_THROW(catalog::catalog_verify(root_path));
  // The raw base of the delta chunk, changed in place with its length kept, fails its digest.
  std::string raw_digest;
  const Json manifest = builder.manifest();
  for (const auto& member : manifest.find("chunks")->as_object()) {
    // The archive has a single raw chunk, the delta's base, so the loop's last match is its only
    // one.
    if (member.value.find("codec")->as_string() == "raw") raw_digest = member.key;
  }
  ASSERT_FALSE(raw_digest.empty());
  const fs::path raw_payload = detail::object_dir(root, raw_digest) / "payload";
  std::string bytes = read_file(raw_payload);
  bytes[0] ^= 1;
  write_file(raw_payload, bytes);
  // A raw chunk has no decoder that could notice the change, so only the digest comparison catches
  // it.
  EXPECT_EQ(message_of<IntegrityError>([&] { catalog::catalog_verify(root_path, "m"); }),
            "catalog object " + raw_digest + " fails SHA-256 verification");
}

// Publishes four objects of 1000 bytes and checks which ones stay in memory as budgets of 3000 and
// 10 bytes fill up.
TEST_F(CatalogOps, ChunkCacheProvesObjectsAndStaysWithinItsBudget) {
  const fs::path root = catalog::catalog_root(root_path, {.create = true});
  std::vector<std::string> digests;
  JsonObject chunks;
  for (unsigned i = 0; i < 4; ++i) {
    const base::Bytes data = pattern(1000, i);
    // For a raw chunk the stored and raw bytes are the same, so the digest can be taken from the
    // payload directly.
    const std::string digest = base::sha256_hex(data);
    const Json metadata(
        JsonObject{{"codec", Json("raw")}, {"raw_size", Json(1000)}, {"stored_size", Json(1000)}});
    // The source hands the whole chunk to the sink in one piece. No check is passed, so
    // publication itself compares only the length with stored_size.
    detail::publish_object(root, digest, metadata,
                           [&](const catalog::PayloadSink& sink) { sink(data); });
    chunks.insert_or_assign(digest, metadata);
    digests.push_back(digest);
  }
  // The budget holds exactly three of the four objects, so the fourth must push one out.
  detail::CatalogChunkCache cache(root, 3000);
  for (int i = 0; i < 3; ++i) cache.get(digests[i], chunks);
  cache.get(digests[0], chunks);  // A is now the most recent
  cache.get(digests[3], chunks);  // evicts B
  EXPECT_FALSE(cache.holds(digests[1]));
  EXPECT_TRUE(cache.holds(digests[0]));
  // Objects 0, 2 and 3 remain, which fills the budget to the byte: reaching the limit is allowed.
  EXPECT_EQ(cache.current_bytes(), 3000u);
  // A hit reads nothing, even with the payload gone.
  fs::remove(detail::object_dir(root, digests[0]) / "payload");
  EXPECT_EQ(base::sha256_hex(cache.get(digests[0], chunks)), digests[0]);
  // A budget below one object keeps that object alone.
  detail::CatalogChunkCache small(root, 10);
  small.get(digests[2], chunks);
  small.get(digests[3], chunks);
  // Each object is larger than the budget of 10 bytes, so the second get replaces the first object
  // instead of refusing the new one.
  EXPECT_EQ(small.held(), 1u);
  // The second cache has never read this object, so the payload removed above is now missed, while
  // the first cache could still answer from memory.
  EXPECT_EQ(message_of<VelloxError>([&] { small.get(digests[0], chunks); }),
            "catalog object " + digests[0] + " is offloaded; restore the model family first");
  // Same length, other bytes: the digest fails and nothing is held.
  write_file(detail::object_dir(root, digests[1]) / "payload", std::string(1000, 'x'));
  EXPECT_EQ(message_of<IntegrityError>([&] { small.get(digests[1], chunks); }),
            "catalog object " + digests[1] + " fails SHA-256 verification");
  EXPECT_FALSE(small.holds(digests[1]));
}

// An archive replaced after its verification, by one whose chunk member holds other bytes under a
// valid ZIP checksum: the copy is proven before it appears, so no object of those bytes exists.
TEST_F(CatalogOps, AChunkChangedAfterVerificationIsNeverPublished) {
  ArchiveBuilder builder({.kind = "generic"});
  const std::vector<std::string> digests = builder.add_file("f.bin", pattern(5000, 9));
  const fs::path archive = write_archive(builder, "g.vellox");
  // A raw chunk of the same length with its first byte inverted. The length check in
  // publish_object cannot see the difference; only the check run on the staged copy can.
  base::Bytes other = builder.stored(digests[0]);
  other[0] ^= 0xff;
  builder.write(dir / "tampered.vellox", {.replace = {{"chunks/" + digests[0], other}}});
  // Counts the opens of the archive across the whole add, so the replacement falls between the
  // verification and the copy.
  int opens = 0;
  base::inject_fs_fault({.operation = base::FsOperation::Open,
                         .path_contains = "g.vellox",
                         .action =
                             [&](std::string_view) {
                               // The verification's open comes first; swap before the copy's.
                               if (++opens == 2) fs::rename(dir / "tampered.vellox", archive);
                             },
                         .every = true});
  const std::string got =
      message_of<IntegrityError>([&] { catalog::catalog_add(root_path, archive); });
  // The hook is cleared before the checks so that it cannot act on later file operations or stay
  // active for another test.
  base::clear_fs_faults();
  // A wrong length and a failed check share this message. Here the copied length is right, so it
  // comes from the check that runs before the staging folder is renamed.
  EXPECT_EQ(got, "archive payload for chunk " + digests[0] + " changed during import");
  const fs::path root = catalog::catalog_root(root_path);
  EXPECT_TRUE(detail::all_object_ids(root).empty());
  // The prefix folder was created for the staging folder, which publish_object deletes when the
  // check throws, so nothing is left under it.
  EXPECT_TRUE(names_in(root / "objects" / digests[0].substr(0, 2)).empty());
}

// ---- Export -------------------------------------------------------------------------------------

TEST_F(CatalogOps, ExportThenAddGivesBackTheSameArtifact) {
  const Json added =
      catalog::catalog_add(root_path, write_archive(checkpoint_builder(), "m.vellox"));
  const fs::path out = dir / "out" / "m.vellox";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const Json exported = catalog::catalog_export(
      root_path, "m", out, {.progress = [&](std::uint64_t done, std::uint64_t total) {
        reports.emplace_back(done, total);
      }});
  EXPECT_EQ(exported.as_object().size(), 13u);
  // Progress over the stored bytes copied and then the raw bytes proved: from 0 up to the whole.
  ASSERT_GE(reports.size(), 3u);
  const std::uint64_t work = reports.front().second;
  EXPECT_GT(work, *exported.find("raw_bytes")->to_uint64());  // the copy, then the proof
  EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, work));
  EXPECT_EQ(reports.back(), std::make_pair(work, work));
  // Positions may repeat but never go back, and the total stays fixed although the work changes
  // from copying to proving.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].first, reports[i - 1].first);
    EXPECT_EQ(reports[i].second, work);
  }
  EXPECT_EQ(*exported.find("verified"), Json(true));
  EXPECT_EQ(*exported.find("verification_policy"), Json("eager"));
  EXPECT_EQ(*exported.find("archive_bytes"), Json(fs::file_size(out)));
  EXPECT_EQ(base::testing::mode_of(out), 0600u);
  const base::ZipReader reader(out);
  std::vector<std::string> names;
  for (const auto& entry : reader.entries()) names.push_back(entry.name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "VELLOX.json");
  // The manifest is written last and is left out of the sorted range; the members before it are in
  // ascending name order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end() - 1));
  // One member per object besides the manifest: six, with the delta's base included, since the
  // delta cannot be decoded without it.
  EXPECT_EQ(names.size() - 1, added.find("new_objects")->to_uint64());
  // The output stands alone in its folder, so the temporary it was written to is gone.
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"m.vellox"});

  // The second catalog knows nothing of the first. An equal id and an equal record therefore show
  // that the exported archive carries everything the identity is made from.
  const Json again = catalog::catalog_add(dir / "second", out);
  EXPECT_EQ(*again.find("artifact_id"), *added.find("artifact_id"));
  EXPECT_EQ(*again.find("name"), Json("m"));
  EXPECT_EQ(read_file(catalog::catalog_root(dir / "second") / "manifests" /
                      (added.find("artifact_id")->as_string() + ".json")),
            read_file(catalog::catalog_root(root_path) / "manifests" /
                      (added.find("artifact_id")->as_string() + ".json")));

  const Json record = catalog::catalog_export_manifest(root_path, "m", dir / "m.json");
  const std::string text = read_file(dir / "m.json");
  EXPECT_EQ(*record.find("sha256"),
            Json(base::sha256_hex(
                base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  EXPECT_EQ(*record.find("manifest_bytes"), Json(text.size()));
}

// Covers a destination inside the catalog, an existing output without permission to replace it,
// and a stop halfway through an overwrite that was allowed.
TEST_F(CatalogOps, ExportRefusesBadDestinationsAndLeavesNothingWhenStopped) {
  catalog::catalog_add(root_path, write_archive(checkpoint_builder(), "m.vellox"));
  const fs::path root = catalog::catalog_root(root_path);
  EXPECT_EQ(message_of<VelloxError>([&] { catalog::catalog_export(root_path, "m", root / "x"); }),
            "catalog exports must be written outside the catalog root");
  const fs::path out = dir / "existing.vellox";
  write_file(out, "old");
  EXPECT_EQ(message_of<VelloxError>([&] { catalog::catalog_export(root_path, "m", out); }),
            "output already exists: " + out.string());
  // Stopped while copying: the temporary goes, the existing output stays.
  int calls = 0;
  // A type outside std::exception passes by handlers written for standard errors, so cleanup must
  // work for whatever is thrown.
  struct Stop {};
  const base::Cancel cancel = [&] {
    // The twentieth poll falls after the export has begun its work, so there is something to clean
    // up.
    if (++calls == 20) throw Stop{};
  };
  EXPECT_THROW(catalog::catalog_export(root_path, "m", out, {.overwrite = true, .cancel = cancel}),
               Stop);
  EXPECT_EQ(read_file(out), "old");
  EXPECT_EQ(names_in(dir.path()).size(), 3u);  // cat, existing.vellox, m.vellox
  const Json plain =
      catalog::catalog_export(root_path, "m", out, {.overwrite = true, .verify_output = false});
  // The member is present but null, which separates "not checked" from a failed check.
  EXPECT_EQ(*plain.find("verified"), Json());
  EXPECT_EQ(*plain.find("verification_policy"), Json("deferred-to-byte-exact-consumer"));
  // The export skipped its own proof, so the archive is verified here in full to show that only
  // the proof was left out.
  EXPECT_NO_THROW(vellox::runtime_restore::verify_archive(out));
}

// Exports the same adapter with and without its base checkpoint and compares what each archive
// reports about its contents.
TEST_F(CatalogOps, ExportWithoutDependenciesKeepsEveryObjectTheFilesNeed) {
  catalog::catalog_add(root_path, write_archive(checkpoint_builder(), "base.vellox"));
  ArchiveBuilder adapter({.kind = "adapter"});
  adapter.add_file("adapter_config.json", bytes_of(R"({"r":4})"));
  catalog::catalog_add(root_path, write_archive(adapter, "lora.vellox"), {.base = "base"});
  const Json alone = catalog::catalog_export(root_path, "lora", dir / "alone.vellox",
                                             {.include_dependencies = false});
  EXPECT_EQ(*alone.find("artifacts"), Json(1));
  const Json both = catalog::catalog_export(root_path, "lora", dir / "both.vellox");
  EXPECT_EQ(*both.find("artifacts"), Json(2));
  // One configuration file from the adapter and two files from the checkpoint.
  EXPECT_EQ(*both.find("files"), Json(3));
  const base::ZipReader reader(dir / "alone.vellox");
  const Json manifest = vellox::format::read_manifest(reader);
  // The archive itself records that its base was left out, so a reader of the file alone can tell.
  EXPECT_EQ(*manifest.find("catalog")->find("dependencies_included"), Json(false));
}

// Verification proves objects on several threads; the failure it reports must still be the first
// in the sequential order (the ascending digests of the object table), whichever thread met which.
TEST_F(CatalogOps, ParallelVerificationReportsTheFirstFailureOfTheSequentialOrder) {
  ArchiveBuilder builder({.kind = "generic"});
  for (int f = 0; f < 8; ++f) {  // several entries, so that entries are proven on several threads
    builder.add_file("f" + std::to_string(f) + ".bin", pattern(5 * 65536, 11 + f));
  }
  catalog::catalog_add(root_path, write_archive(builder, "big.vellox"));
  const fs::path root = catalog::catalog_root(root_path);
  std::set<std::string> digests = detail::all_object_ids(root);
  // Eight files of five full chunks give 40 objects only if no two chunks are equal, which the
  // different seeds provide.
  ASSERT_EQ(digests.size(), 40u);
  const auto corrupt = [&](const std::string& digest) {
    const fs::path payload = detail::object_dir(root, digest) / "payload";
    std::string bytes = read_file(payload);
    // The length stays the same, so the failure comes from the digest proof and not from the
    // earlier size check.
    bytes[5] ^= 1;
    write_file(payload, bytes);
  };
  // The last objects go bad first, so a thread that starts late in the table fails early.
  auto it = digests.rbegin();
  // With 40 sorted digests this damages indexes 39 down to 35 and leaves the iterator on 34.
  for (int i = 0; i < 5; ++i, ++it) corrupt(*it);
  // Stepping a reverse iterator back moves towards the end of the set, so this is index 35, the
  // smallest damaged digest and the one that must be reported.
  const std::string fifth_from_end = *std::prev(it);
  // Thread timing differs between runs, so one correct answer could be luck; repeating makes a
  // dependence on timing more likely to show.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(message_of<IntegrityError>([&] { catalog::catalog_verify(root_path); }),
              "catalog object " + fifth_from_end + " fails SHA-256 verification");
  }
  // Damaging the smallest digest must move the reported failure there, although five later objects
  // are still bad.
  corrupt(*digests.begin());
  EXPECT_EQ(message_of<IntegrityError>([&] { catalog::catalog_verify(root_path, "big"); }),
            "catalog object " + *digests.begin() + " fails SHA-256 verification");
}

// ---- Subtree restore ----------------------------------------------------------------------------

TEST_F(CatalogOps, SubtreeRestoreRebuildsOneFolderExactly) {
  ArchiveBuilder builder({.kind = "generic"});
  builder.add_directory("m", 0750);
  builder.add_directory("m/a", 0555);  // no owner write: modes are applied after the files
  // In plain byte order "m/a-b" sorts before "m/a/x.txt", because '-' is below '/'. The name shows
  // whether paths are ordered by folder or as whole strings.
  builder.add_directory("m/a-b");
  const base::Bytes inner = pattern(70000, 5);
  builder.add_file("m/a/x.txt", inner, {}, 0600);
  builder.add_file("m/b.txt", bytes_of("bee"));
  builder.add_file("m/empty", {});
  // The name "mm" also starts with "m", so a bare prefix match would wrongly pull this folder into
  // the restore.
  builder.add_directory("mm");
  builder.add_file("mm/other", bytes_of("no"));
  catalog::catalog_add(root_path, write_archive(builder, "tree.vellox"));

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const Json result =
      catalog::catalog_restore_subtree(root_path, "tree", dir / "out" / "m", "m",
                                       {.progress = [&](std::uint64_t done, std::uint64_t total) {
                                         reports.emplace_back(done, total);
                                       }});
  const fs::path out = dir / "out" / "m";
  EXPECT_EQ(read_file(out / "b.txt"), "bee");
  EXPECT_EQ(read_file(out / "a" / "x.txt"), std::string(inner.begin(), inner.end()));
  EXPECT_EQ(read_file(out / "empty"), "");
  EXPECT_EQ(base::testing::mode_of(out), 0750u);
  EXPECT_EQ(base::testing::mode_of(out / "a"), 0555u);
  EXPECT_EQ(base::testing::mode_of(out / "a" / "x.txt"), 0600u);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"a", "a-b", "b.txt", "empty"}));
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"m"});
  EXPECT_EQ(*result.find("files"), Json(3));
  // 70000 and 3 bytes from two files, and none from the empty one.
  EXPECT_EQ(*result.find("written_bytes"), Json(70003));
  const auto sha = [](const base::Bytes& data) { return base::sha256_hex(data); };
  // Files by their folder's position (the root first, then a, a-b), then by name.
  const std::string tree =
      "{\"directories\":[{\"mode\":365,\"path\":\"a\"},{\"mode\":493,\"path\":\"a-b\"}],"
      "\"files\":[{\"mode\":420,\"path\":\"b.txt\",\"sha256\":\"" +
      sha(bytes_of("bee")) + "\",\"size\":3},{\"mode\":420,\"path\":\"empty\",\"sha256\":\"" +
      sha({}) + "\",\"size\":0},{\"mode\":384,\"path\":\"a/x.txt\",\"sha256\":\"" + sha(inner) +
      "\",\"size\":70000}]}\n";
  // Modes in the tree text are decimal: 365 is 0555, 493 is 0755, 420 is 0644 and 384 is 0600. The
  // restored root's own mode, 0750, is not part of the text.
  EXPECT_EQ(*result.find("tree_sha256"), Json(sha(bytes_of(tree))));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (std::pair<std::uint64_t, std::uint64_t>(0, 70003)));
  EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>(70003, 70003)));
  EXPECT_EQ(reports.size(), 4u);
  ::chmod((out / "a").c_str(), 0755);  // so that the test folder can be removed

  // The folder "m/a" exists in the artifact but lies below the top level, which is refused.
  EXPECT_EQ(message_of<VelloxError>(
                [&] { catalog::catalog_restore_subtree(root_path, "tree", dir / "o2", "m/a"); }),
            "catalog subtree root must be one top-level directory");
  // This spelling would lead to the same folder as "m", yet it is refused as an unsafe path
  // instead of being normalised.
  EXPECT_THROW(catalog::catalog_restore_subtree(root_path, "tree", dir / "o2", "./m"),
               vellox::errors::UnsafePathError);
  EXPECT_EQ(message_of<VelloxError>(
                [&] { catalog::catalog_restore_subtree(root_path, "tree", dir / "o2", "x"); }),
            "catalog artifact contains no unique subtree 'x'");
  EXPECT_EQ(message_of<VelloxError>([&] {
              catalog::catalog_restore_subtree(root_path, "tree", dir / "out" / "m", "m");
            }),
            "catalog restore destination already exists");

  // Stopped while the second file is written: neither staging folder nor destination remains.
  int calls = 0;
  struct Stop {};
  EXPECT_THROW(catalog::catalog_restore_subtree(root_path, "tree", dir / "o3" / "m", "m",
                                                {.cancel =
                                                     [&] {
                                                       if (++calls == 5) throw Stop{};
                                                     }}),
               Stop);
  // The parent folder stays, but neither a partial tree nor a staging folder is left in it.
  EXPECT_TRUE(names_in(dir / "o3").empty());
}

// ---- References ---------------------------------------------------------------------------------

TEST_F(CatalogOps, ReferencesAreSetMovedListedAndDeletedByRevision) {
  catalog::catalog_add(root_path, write_archive(checkpoint_builder(1), "one.vellox"));
  catalog::catalog_add(root_path, write_archive(checkpoint_builder(2), "two.vellox"));
  // A missing reference is a normal answer with found set to false, while a malformed name, as in
  // the next check, is an error.
  EXPECT_EQ(*catalog::catalog_ref_lookup(root_path, "team/model").find("found"), Json(false));
  EXPECT_EQ(message_of<VelloxError>([&] { catalog::catalog_ref_lookup(root_path, "models"); }),
            "reference must contain 2-8 lowercase path segments using a-z, 0-9, ., _, -");

  const Json first = catalog::catalog_ref_set(root_path, "team/model", "one");
  EXPECT_EQ(*first.find("generation"), Json(1));
  EXPECT_EQ(*first.find("previous_revision"), Json());
  EXPECT_EQ(*first.find("changed"), Json(true));
  const std::string rev1 = first.find("revision")->as_string();
  const fs::path ref_file = detail::ref_path(catalog::catalog_root(root_path), Json("team/model"));
  // Kept to show that setting the same target again leaves the file alone, not merely that its
  // content is equal.
  const auto identity = detail::ref_file_identity(catalog::catalog_root(root_path), "team/model");
  EXPECT_EQ(*catalog::catalog_ref_set(root_path, "team/model", "one").find("changed"), Json(false));
  EXPECT_EQ(detail::ref_file_identity(catalog::catalog_root(root_path), "team/model"), identity);

  // Moving an existing reference needs the revision the caller last saw; without it the call fails
  // and tells which one to pass.
  EXPECT_EQ(
      message_of<VelloxError>([&] { catalog::catalog_ref_set(root_path, "team/model", "two"); }),
      "reference 'team/model' already exists; pass --expect " + rev1);
  const Json second = catalog::catalog_ref_set(root_path, "team/model", "two", rev1);
  EXPECT_EQ(*second.find("generation"), Json(2));
  EXPECT_EQ(*second.find("previous_revision"), Json(rev1));
  const std::string rev2 = second.find("revision")->as_string();
  // The revision was right one step earlier. After the move it is stale, so a writer holding old
  // knowledge cannot undo the newer one.
  EXPECT_EQ(message_of<VelloxError>(
                [&] { catalog::catalog_ref_set(root_path, "team/model", "one", rev1); }),
            "reference 'team/model' changed; current revision is " + rev2);
  EXPECT_EQ(message_of<VelloxError>(
                [&] { catalog::catalog_ref_set(root_path, "team/new", "one", rev1); }),
            "reference 'team/new' does not exist; expected revision cannot match");
  // One value has the right length but capital letters, the other is one digit short; both are
  // refused as malformed before any comparison with the current revision.
  for (const std::string& bad : {std::string(rev1.size(), 'A'), rev1.substr(1)}) {
    EXPECT_EQ(message_of<VelloxError>(
                  [&] { catalog::catalog_ref_set(root_path, "team/model", "one", bad); }),
              "expected reference revision must be a SHA-256 digest");
  }

  const Json resolved = catalog::catalog_ref_lookup(root_path, "team/model");
  EXPECT_EQ(resolved.as_object().size(), 12u);
  EXPECT_EQ(*resolved.find("artifact_name"), Json("two"));
  EXPECT_EQ(*resolved.find("verified"), Json(true));
  const Json listed = catalog::catalog_ref_list(root_path);
  EXPECT_EQ(*listed.find("reference_count"), Json(1));
  // The reference points to "two", yet verifying "one" still counts it, so the count is not
  // limited to the selected artifact.
  EXPECT_EQ(*catalog::catalog_verify(root_path, "one").find("references"), Json(1));

  // An identical copy put in place of the file is seen by the identity, not by the revision.
  const auto before = detail::ref_file_identity(catalog::catalog_root(root_path), "team/model");
  const std::string text = read_file(ref_file);
  fs::remove(ref_file);
  write_file(ref_file, text, 0600);
  // The revision matches, so only the identity taken before the swap can stop the deletion.
  EXPECT_EQ(message_of<IntegrityError>(
                [&] { catalog::catalog_ref_delete(root_path, "team/model", rev2, before); }),
            "catalog reference file identity changed before deletion");
  // Without an identity the matching revision is enough, even for the replaced file.
  EXPECT_EQ(*catalog::catalog_ref_delete(root_path, "team/model", rev2).find("deleted"),
            Json(true));
  EXPECT_FALSE(fs::exists(ref_file));
  // Deletion leaves no history behind: the new reference starts again at generation 1.
  EXPECT_EQ(*catalog::catalog_ref_set(root_path, "team/model", "one").find("generation"), Json(1));

  // A reference whose artifact went away fails every set, and deletion still removes it.
  const fs::path root = catalog::catalog_root(root_path);
  // The id must be read while the lookup still works, before the record it leads to is removed.
  const Json one = *catalog::catalog_ref_lookup(root_path, "team/model").find("artifact_id");
  catalog::catalog_ref_set(root_path, "keep/two", "two");
  fs::remove(detail::record_path(root, one.as_string()));
  // Neither the new name nor its target is affected by the missing record, but a set checks the
  // existing references first and so fails on the broken one.
  EXPECT_EQ(message_of<IntegrityError>([&] { catalog::catalog_ref_set(root_path, "x/y", "two"); }),
            "catalog reference 'team/model' points to a missing artifact");
  // The revision is read straight from the reference file, which does not depend on the artifact's
  // record.
  const std::string current =
      detail::read_ref(detail::ref_path(root, Json("team/model"))).find("revision")->as_string();
  EXPECT_NO_THROW(catalog::catalog_ref_delete(root_path, "team/model", current));
}

// Starts with an empty catalog, which lists zero entries rather than failing, then checks order
// and totals for three artifacts.
TEST_F(CatalogOps, ListingSummarisesArtifactsInNameOrder) {
  catalog::catalog_root(root_path, {.create = true});
  EXPECT_EQ(*catalog::catalog_list(root_path).find("artifact_count"), Json(0));
  EXPECT_EQ(*catalog::catalog_ref_list(root_path).find("reference_count"), Json(0));
  catalog::catalog_add(root_path, write_archive(checkpoint_builder(1), "b.vellox"));
  catalog::catalog_add(root_path, write_archive(checkpoint_builder(2), "B.vellox"));
  ArchiveBuilder folders({.kind = "generic"});
  folders.add_directory("only");
  catalog::catalog_add(root_path, write_archive(folders, "a.vellox"));
  const Json listed = catalog::catalog_list(root_path);
  EXPECT_EQ(*listed.find("artifact_count"), Json(3));
  const JsonArray& artifacts = listed.find("artifacts")->as_array();
  // Names are ordered by byte value, so the capital "B" comes before "a", and "b" is last.
  EXPECT_EQ(*artifacts[0].find("name"), Json("B"));
  EXPECT_EQ(*artifacts[1].find("name"), Json("a"));
  // A folder alone is a valid artifact, with no files and no bytes.
  EXPECT_EQ(*artifacts[1].find("files"), Json(0));
  EXPECT_EQ(*artifacts[1].find("raw_bytes"), Json(0));
  EXPECT_EQ(*artifacts[2].find("files"), Json(2));
  EXPECT_EQ(*artifacts[2].find("raw_bytes"), Json(3 * 65536 + 100 + 2 * 65536));
  // A checkpoint declares no base, but the member is still there as null, so readers can look it
  // up without testing for its presence.
  EXPECT_EQ(*artifacts[2].find("declared_base"), Json());
  EXPECT_EQ(artifacts[2].as_object().size(), 7u);
}

// ---- Crash safety -------------------------------------------------------------------------------

// Checks that a catalog stopped in the middle of some work still serves: its listings work with
// any leftovers in place, it verifies, and a further add succeeds (on a copy).
void expect_usable(const fs::path& root, const fs::path& archive) {
  EXPECT_NO_THROW(detail::records(root));
  EXPECT_NO_THROW(detail::refs(root));
  EXPECT_NO_THROW(detail::all_object_ids(root));
  EXPECT_NO_THROW(catalog::catalog_verify(root));
  const TempDir copy;
  fs::copy(root, copy / "cat", fs::copy_options::recursive);
  EXPECT_NO_THROW(catalog::catalog_add(copy / "cat", archive));
  EXPECT_NO_THROW(catalog::catalog_verify(copy / "cat"));
}

// Runs the add in a child process that stops at file system call number 1, then 2 and so on, and
// checks the remains each time until a run gets through.
TEST(CatalogCrash, AnAddStoppedAtAnyCallLeavesAUsableCatalog) {
  TempDir dir;
  ArchiveBuilder builder({.kind = "checkpoint"});
  builder.add_file("a.bin", pattern(2 * 65536 + 7, 4), {.codec = "zlib"});
  const fs::path archive = dir / "a.vellox";
  builder.write(archive);
  const fs::path root = dir / "cat";
  // The stops as process deaths, then as power cuts (the recording kept in `keep`).
  for (const fs::path& keep : {fs::path(), dir / "keep"}) {
    SCOPED_TRACE(keep.empty() ? "process death" : "power cut");
    std::uint64_t point = 1;
    for (;; ++point) {
      // Each attempt starts from an empty catalog, so leftovers from one stop cannot help or harm
      // the next.
      fs::remove_all(root);
      fs::remove_all(dir / "keep");
      // The catalog is created here and not in the child, so the counted calls belong to the add
      // alone.
      catalog::catalog_root(root, {.create = true});
      std::string failure;
      const auto end =
          base::testing::detail::run_child([&] { catalog::catalog_add(root, archive); }, point,
                                           failure, base::FsOperation::Any, keep);
      // A child that failed by itself is neither a stop nor a success, and its remains would say
      // nothing about crash safety.
      ASSERT_NE(end, base::testing::detail::ChildEnd::Failed) << point << ": " << failure;
      // The chosen call number lies beyond the last call of the add, so each earlier one has been
      // tried.
      if (end == base::testing::detail::ChildEnd::Completed) break;
      expect_usable(root, archive);
      // Ends this pass at the first bad stop, as later ones would probably repeat the same failure
      // many times.
      if (HasFailure()) {
        ADD_FAILURE() << "after a stop at call " << point;
        break;
      }
    }
    // Guards against an empty success: if calls were not being counted, the loop would end at once
    // without having tested a stop.
    EXPECT_GT(point, 10u);
  }
}

TEST(CatalogCrash, AReferenceUpdateStoppedAtAnyCallLeavesTheOldOrTheNewVersion) {
  TempDir dir;
  const fs::path workspace = dir / "work";
  base::testing::make_dir(workspace);
  const fs::path archive_one = dir / "one.vellox";
  const fs::path archive_two = dir / "two.vellox";
  checkpoint_builder(1).write(archive_one);
  checkpoint_builder(2).write(archive_two);
  const fs::path root = workspace / "cat";
  // Built once, then copied for every attempt; in a child of its own, as adding verifies on the
  // worker pool, which this process must not start before it forks for every stop.
  const TempDir seed;
  const std::optional<std::string> rev1 = base::testing::text_from_other_process([&] {
    catalog::catalog_add(seed / "cat", archive_one, {.name = "one"});
    catalog::catalog_add(seed / "cat", archive_two, {.name = "two"});
    return catalog::catalog_ref_set(seed / "cat", "team/model", "one")
        .find("revision")
        ->as_string();
  });
  ASSERT_TRUE(rev1);
  // Only the reference folder is compared as old or new, since the operation moves a reference
  // between artifacts that are both already stored. The revision read from the seed stays valid in
  // each copy, because copying keeps the reference file's content.
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = root / "refs",
      .setup = [&] { fs::copy(seed / "cat", root, fs::copy_options::recursive); },
      .operation = [&] { catalog::catalog_ref_set(root, "team/model", "two", *rev1); },
      .recover =
          [&] {
            const JsonObject refs = detail::refs(root);  // leftovers in place
            ASSERT_EQ(refs.size(), 1u);
            for (const std::string& name : names_in(root / "refs")) {
              // The length test comes first so that the subtraction cannot wrap below zero on a
              // short name. Removing the temporaries leaves the plain old or new version to
              // compare.
              if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
                fs::remove(root / "refs" / name);
              }
            }
          },
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  // The streamed message is evaluated only when the expectation fails, so front is not called on
  // an empty list.
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // Both counts must be above zero: stops before and after the moment of change were really
  // reached.
  EXPECT_GT(outcome.ended_old, 0u);
  EXPECT_GT(outcome.ended_new, 0u);
}

// ---- Concurrency --------------------------------------------------------------------------------

// Writers in several processes race to move one reference from the same revision: exactly one
// wins each round, and the others are told the winner's revision.
TEST_F(CatalogOps, ConcurrentCompareAndSetLetsExactlyOneWriterWin) {
  catalog::catalog_add(root_path, write_archive(checkpoint_builder(1), "one.vellox"));
  catalog::catalog_add(root_path, write_archive(checkpoint_builder(2), "two.vellox"));
  const std::string rev1 =
      catalog::catalog_ref_set(root_path, "team/model", "one").find("revision")->as_string();
  constexpr int WRITERS = 5;
  std::vector<pid_t> children;
  for (int i = 0; i < WRITERS; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit codes carry the result to the parent: 0 for the winner, 1 for a loser told the
      // current revision, 2 for another catalog error and 3 for anything else.
      int code = 3;
      try {
        catalog::catalog_ref_set(root_path, "team/model", "two", rev1);
        code = 0;
      } catch (const VelloxError& error) {
        code = std::string(error.what()).find("changed; current revision is ") != std::string::npos
                   ? 1
                   : 2;
      } catch (...) {
      }
      // Leaves without running destructors or exit handlers; otherwise a child could delete the
      // temporary directory that its parent and siblings still use.
      std::_Exit(code);
    }
    children.push_back(pid);
  }
  int winners = 0, losers = 0;
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so reading one would count it wrongly.
    ASSERT_TRUE(WIFEXITED(status));
    winners += WEXITSTATUS(status) == 0;
    losers += WEXITSTATUS(status) == 1;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, WRITERS - 1);
  const Json now = catalog::catalog_ref_lookup(root_path, "team/model");
  // Exactly one step from generation 1, so no second writer got through without being noticed.
  EXPECT_EQ(*now.find("generation"), Json(2));
  EXPECT_EQ(*now.find("previous_revision"), Json(rev1));
}

}  // namespace
