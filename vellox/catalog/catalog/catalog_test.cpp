/*
 * Checks the catalog against real folders: most tests get a fresh temporary folder with an empty
 * catalog in it, act on it through the library or damage it by hand, and compare exact messages,
 * file names, modes and bytes. Small builders make valid documents, and a test then changes one
 * thing so that a single rule is left to refuse it. Expected digests are computed here from
 * spelled-out canonical text, which pins the stored format. Within a test the steps often build on
 * each other, so damage is undone before the next check. Locking and publication are also run from
 * forked processes, and publication is stopped at its file-system calls.
 */
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
namespace catalog = vellox::catalog;
namespace detail = vellox::catalog::detail;
namespace fs = std::filesystem;
using vellox::errors::FormatError;
using vellox::errors::IntegrityError;
using vellox::errors::VelloxError;

// Hashes exactly the bytes given. Canonical documents end in a newline, so callers that compute an
// expected id or revision must spell the final \n themselves.
std::string sha(std::string_view text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The message of the error `work` throws, with its class checked.
template <class Error>
std::string message_of(const std::function<void()>& work) {
  // Failures come back as text rather than as exceptions: a comparison then shows "no error" or
  // "wrong error: ..." next to the message that was expected. Classes derived from Error are
  // accepted as well.
  try {
    work();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("wrong error: ") + error.what();
  }
  return "no error";
}

std::string format_json(const Json& value) { return vellox::format::canonical_json(value); }

Json parse(std::string_view text) { return base::parse_json(text); }

// The data sits behind a shared pointer, so it lives as long as the reader or a copy of it. Each
// call hands over the whole text in one piece, and an empty text still makes one call with zero
// bytes.
catalog::PayloadReader reader_of(std::string data) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state](const catalog::PayloadSink& sink) {
    sink(base::ByteView(reinterpret_cast<const std::uint8_t*>(state->first.data()),
                        state->first.size()));
  };
}

// The raw codec stores bytes as they are, so both sizes are the same number.
Json raw_metadata(std::size_t size) {
  return Json(JsonObject{{"codec", Json("raw")},
                         {"raw_size", Json(static_cast<std::int64_t>(size))},
                         {"stored_size", Json(static_cast<std::int64_t>(size))}});
}

// A published raw object holding `data`; returns its digest.
std::string publish(const fs::path& root, const std::string& data) {
  // The result of publish_object is ignored, so publishing the same data twice is fine and gives
  // the same digest. Tests use this to share a chunk between entries.
  const std::string digest = sha(data);
  detail::publish_object(root, digest, raw_metadata(data.size()), reader_of(data));
  return digest;
}

// Gives each test its own catalog. The member order matters: `root` is initialised from `dir`, so
// `dir` has to be declared first.
class CatalogTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Holds the path returned by catalog_root, already absolute and with links resolved, so it can
  // be compared with paths inside messages character by character.
  fs::path root = catalog::catalog_root(dir / "cat", {.create = true});
};

// ---- Root and marker ----------------------------------------------------------------------------

TEST_F(CatalogTest, CreatingWritesTheCanonicalMarkerAndIsIdempotent) {
  // The marker is compared byte for byte: keys in sorted order, no spaces and one final newline.
  // Any change in the canonical writer would show here.
  EXPECT_EQ(read_file(root / "CATALOG.json"), "{\"format\":\"vellox-catalog\",\"version\":1}\n");
  EXPECT_EQ(base::testing::mode_of(root / "CATALOG.json"), 0600u);
  EXPECT_EQ(names_in(root),
            (std::vector<std::string>{"CATALOG.json", "manifests", "objects", "refs"}));
  // Neither a second creation nor a plain open may touch the tree, so the snapshot from before
  // must still match afterwards.
  const auto before = base::testing::snapshot_tree(root);
  EXPECT_EQ(catalog::catalog_root(dir / "cat", {.create = true}), root);
  EXPECT_EQ(catalog::catalog_root(dir / "cat"), root);
  EXPECT_EQ(base::testing::snapshot_tree(root), before);
}

// A folder that exists but cannot be read is reported as unreadable, not as a failed mkdir of its
// subfolders (which exist). Root reads any folder, so the refusal is injected.
TEST_F(CatalogTest, AnUnreadableRootIsReportedAsUnreadable) {
  // The fault hits opens of any path containing the root's path. It has to be cleared again before
  // the test goes on, or later opens would fail as well.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Open, .path_contains = root.string(), .error = EACCES});
  // Stays empty if nothing is thrown, and the prefix check below then fails, because the expected
  // text cannot be found in an empty string.
  std::string message;
  try {
    catalog::catalog_root(root, {.create = true});
  } catch (const std::system_error& error) {
    message = error.what();
    EXPECT_EQ(error.code().value(), EACCES);
  }
  base::clear_fs_faults();
  // A search with rfind from position 0 can only match at the very start, so comparing with 0 is a
  // prefix test. The system's own error text may follow the path.
  EXPECT_EQ(message.rfind("catalog folder is unreadable: " + root.string(), 0), 0u) << message;
}

TEST_F(CatalogTest, RootChecksRefuseWhatIsNotACatalog) {
  // Only the last component may not be a link. The link made next, standing for the parent folder,
  // is followed and leads to the same root.
  make_symlink(root, dir / "link");
  EXPECT_EQ(message_of<VelloxError>([&] { catalog::catalog_root(dir / "link"); }),
            "catalog root cannot be a symbolic link: " + (dir / "link").string());
  make_symlink(dir.path(), dir / "parent");
  EXPECT_EQ(catalog::catalog_root(dir / "parent" / "cat"), root);
  EXPECT_EQ(message_of<VelloxError>([&] { catalog::catalog_root(dir / "missing"); }),
            "not a Vellox catalog: " + (dir / "missing").string());

  struct Case {
    const char* marker;
    const char* message;
  };
  // The marker must match exactly: another version, another format and one extra member are all
  // refused alike, while an array fails earlier for not being an object. `create` is set to show
  // that a bad marker is reported and not silently replaced.
  for (const Case& c :
       {Case{"{\"format\":\"vellox-catalog\",\"version\":2}", "unsupported Vellox catalog marker"},
        Case{"{\"format\":\"other\",\"version\":1}", "unsupported Vellox catalog marker"},
        Case{"{\"format\":\"vellox-catalog\",\"version\":1,\"x\":0}",
             "unsupported Vellox catalog marker"},
        Case{"[1]", "catalog JSON must contain an object: "}}) {
    write_file(root / "CATALOG.json", c.marker);
    EXPECT_EQ(message_of<FormatError>([&] {
                catalog::catalog_root(root, {.create = true});
              }).rfind(c.message, 0),
              0u)
        << c.marker;
  }
  // A valid marker is put back, because the checks that follow expect the folder to be a catalog
  // apart from the one thing they change.
  write_file(root / "CATALOG.json", "{\"format\":\"vellox-catalog\",\"version\":1}\n");

  // A marker that is a link is refused by the reader; a dangling one is replaced on creation.
  write_file(dir / "marker", "{\"format\":\"vellox-catalog\",\"version\":1}\n");
  fs::remove(root / "CATALOG.json");
  // The link leads to a perfectly valid marker, so the refusal is for the link itself and not for
  // what it contains.
  make_symlink(dir / "marker", root / "CATALOG.json");
  EXPECT_EQ(message_of<FormatError>([&] { catalog::catalog_root(root); }),
            "catalog file is missing or unsafe: " + (root / "CATALOG.json").string());
  fs::remove(root / "CATALOG.json");
  make_symlink(dir / "nowhere", root / "CATALOG.json");
  // To a plain open a dangling link is no marker at all, so the message is that of a folder
  // without a catalog and not that of an unsafe file.
  EXPECT_EQ(message_of<VelloxError>([&] { catalog::catalog_root(root); }),
            "not a Vellox catalog: " + root.string());
  catalog::catalog_root(root, {.create = true});
  EXPECT_FALSE(fs::is_symlink(root / "CATALOG.json"));

  // The references folder may be absent when a catalog is opened, but if something has that name
  // it must be a real folder. A plain file there is refused.
  fs::remove(root / "refs");
  EXPECT_EQ(catalog::catalog_root(root), root);
  write_file(root / "refs", "x");
  EXPECT_EQ(message_of<FormatError>([&] { catalog::catalog_root(root); }),
            "catalog references directory is unsafe: " + (root / "refs").string());
  fs::remove(root / "refs");
  // The objects folder is moved out and linked back, so its content is still reachable. It is
  // refused all the same, because the catalog's own folders may not be links.
  fs::rename(root / "objects", dir / "objects");
  make_symlink(dir / "objects", root / "objects");
  EXPECT_EQ(message_of<FormatError>([&] { catalog::catalog_root(root); }),
            "catalog directory is missing or unsafe: " + (root / "objects").string());
}

// ---- File primitives ----------------------------------------------------------------------------

TEST_F(CatalogTest, JsonReaderRefusesUnsafeOversizedAndMalformedFiles) {
  const fs::path file = dir / "doc.json";
  struct Case {
    std::string content;
    std::uint64_t cap;
    std::string message;  // a prefix; the path follows where the reader names it
  };
  // The cap is inclusive: {"a":1} is 7 bytes and passes with a cap of 7, while one trailing space
  // makes it 8 and fails. A byte order mark, invalid UTF-8, trailing text and NaN all count as
  // corrupt. Keys must be unique within one object only, so "b" in two sibling objects is
  // accepted. An empty message marks a case that must succeed.
  const std::vector<Case> cases = {
      {"{\"a\":1}", 7, ""},
      {"{\"a\":1} ", 7, "catalog JSON exceeds its safety limit: "},
      {"", 100, "catalog JSON is corrupt: "},
      {"\xEF\xBB\xBF{}", 100, "catalog JSON is corrupt: "},
      {"{\"a\":\"\xFF\"}", 100, "catalog JSON is corrupt: "},
      {"{} x", 100, "catalog JSON is corrupt: "},
      {"{\"a\":NaN}", 100, "catalog JSON is corrupt: "},
      {"[]", 100, "catalog JSON must contain an object: "},
      {"\"text\"", 100, "catalog JSON must contain an object: "},
      {"{\"format\":1,\"format\":2}", 100, "catalog JSON repeats key 'format'"},
      {"{\"a\":{\"it's\":1,\"it's\":2}}", 100, "catalog JSON repeats key \"it's\""},
      {"{\"a\":{\"b\":1},\"c\":{\"b\":2}}", 100, ""},
  };
  for (const Case& c : cases) {
    write_file(file, c.content);
    const std::string got = message_of<FormatError>([&] { detail::read_json(file, c.cap); });
    if (c.message.empty()) {
      EXPECT_EQ(got, "no error") << c.content;
    } else {
      EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.content << ": " << got;
    }
  }
  // The file still holds the last document of the table, which was accepted, so the link is
  // refused for being a link. A folder and a missing file get the same message.
  make_symlink(file, dir / "link.json");
  make_dir(dir / "folder.json");
  for (const fs::path& bad : {dir / "link.json", dir / "folder.json", dir / "none.json"}) {
    EXPECT_EQ(message_of<FormatError>([&] { detail::read_json(bad); }),
              "catalog file is missing or unsafe: " + bad.string());
  }
}

TEST_F(CatalogTest, AtomicWriteRefusesExistingTargetsAndReplacesLinksNotTheirTargets) {
  // Neither "a" nor "a/b" exists yet, so the writer has to create the parent folders too.
  const fs::path target = dir / "a" / "b" / "file";
  detail::write_file(target, "one");
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(base::testing::mode_of(target), 0600u);
  EXPECT_EQ(message_of<VelloxError>([&] { detail::write_file(target, "two"); }),
            "output already exists: " + target.string());
  // The refused write must leave the old text in place, not merely report an error.
  EXPECT_EQ(read_file(target), "one");
  ::chmod(target.c_str(), 0644);
  // The mode was widened to 0644 by hand just before. It must return to 0600 after the overwrite,
  // and an empty text is a valid content.
  detail::write_file(target, "", {.overwrite = true});
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(base::testing::mode_of(target), 0600u);

  write_file(dir / "elsewhere", "kept");
  make_symlink(dir / "elsewhere", dir / "a" / "link");
  // Overwriting a link replaces the link with a regular file. Had the write followed it,
  // "elsewhere" would have lost its text.
  detail::write_file(dir / "a" / "link", "new", {.overwrite = true});
  EXPECT_FALSE(fs::is_symlink(dir / "a" / "link"));
  EXPECT_EQ(read_file(dir / "elsewhere"), "kept");

  // A full disk leaves the target as it was and no temporary behind.
  base::inject_fs_fault({.operation = base::FsOperation::Write, .error = ENOSPC});
  EXPECT_THROW(detail::write_file(target, "three", {.overwrite = true}), std::system_error);
  base::clear_fs_faults();
  // A temporary left by the failed write would be listed beside the target, since names_in shows
  // the whole folder.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"file"});
}

// ---- References ---------------------------------------------------------------------------------

TEST(CatalogRefs, NamesFollowTheSegmentRules) {
  // 64 characters is the longest segment: one leading character, up to 62 in the middle and one at
  // the end. Three such segments with two slashes make 194 characters, below the limit of 255, and
  // "a/b/c/d/e/f/g/h" has exactly the eight segments allowed.
  const std::string s64(64, 'a');
  for (const std::string& name : {std::string("a/b"), std::string("x/y.z_1-2"),
                                  std::string("a/b/c/d/e/f/g/h"), s64 + "/" + s64 + "/" + s64}) {
    EXPECT_NO_THROW(detail::validate_ref_name(Json(name))) << name;
  }
  std::string long_name = s64 + "/" + s64 + "/" + s64 + "/" + s64;  // 259 characters
  // Each name breaks one rule, such as a single segment, upper case, an empty segment, a hyphen at
  // an edge, nine segments or a 65-character segment. A number and null get the same message, so
  // callers need not check the type first.
  for (const Json& name : {Json("a"), Json("A/b"), Json("a//b"), Json("/a/b"), Json("a/b/"),
                           Json("-a/b"), Json("a/b-"), Json("a/b/c/d/e/f/g/h/i"),
                           Json("a/" + std::string(65, 'b')), Json(long_name), Json(1), Json()}) {
    EXPECT_EQ(message_of<VelloxError>([&] { detail::validate_ref_name(name); }),
              "reference must contain 2-8 lowercase path segments using a-z, 0-9, ., _, -")
        << base::write_json(name);
  }
}

TEST_F(CatalogTest, ReferenceRevisionsAndDocumentsAreChecked) {
  const std::string a(64, 'a');
  // The revision is the digest of four members in canonical form, with null as the previous
  // revision of a first generation.
  const std::string first =
      sha("{\"artifact_id\":\"" + a +
          "\",\"generation\":1,\"name\":\"a/b\",\"previous_revision\":null}\n");
  EXPECT_EQ(detail::ref_revision("a/b", a, 1, Json()), first);
  // The second revision includes the first one, so each revision depends on the whole chain before
  // it.
  const std::string second = sha("{\"artifact_id\":\"" + a +
                                 "\",\"generation\":2,\"name\":\"a/b\","
                                 "\"previous_revision\":\"" +
                                 first + "\"}\n");
  EXPECT_EQ(detail::ref_revision("a/b", a, 2, Json(first)), second);
  // The file is named by the digest of the reference name, so the slash in "a/b" makes no
  // subfolder.
  EXPECT_EQ(detail::ref_path(root, Json("a/b")), root / "refs" / (sha("a/b") + ".json"));

  // Starts from a valid first generation and applies one change. The revision is not recomputed,
  // so a change to a member it covers fails at the revision check unless an earlier rule catches
  // it.
  const auto document = [&](const std::function<void(JsonObject&)>& change) {
    JsonObject ref{{"format", Json("vellox-ref")}, {"version", Json(1)},
                   {"name", Json("a/b")},          {"artifact_id", Json(a)},
                   {"generation", Json(1)},        {"previous_revision", Json()},
                   {"revision", Json(first)}};
    change(ref);
    return Json(std::move(ref));
  };
  // An unknown member is accepted, since it is not among the four members that the revision
  // covers.
  EXPECT_NO_THROW(detail::validate_ref(document([](JsonObject& r) { r["note"] = Json("x"); })));
  struct Case {
    std::function<void(JsonObject&)> change;
    std::string message;
  };
  // The same digest in upper case must fail, because revisions are compared as text.
  std::string upper = first;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The first case breaks two rules at once and shows that format and version are judged before
  // the name. A generation must be a positive integer, so true, 0 and 1.5 are refused. The last
  // case names a well-formed previous revision that is not the one hashed into `revision`.
  const std::vector<Case> cases = {
      {[](JsonObject& r) {
         r["version"] = Json(2);
         r["name"] = Json(1);
       },
       "unsupported catalog reference"},
      {[](JsonObject& r) { r.erase("format"); }, "unsupported catalog reference"},
      {[](JsonObject& r) { r["artifact_id"] = Json("abc"); },
       "catalog reference has an invalid artifact id"},
      {[](JsonObject& r) { r["generation"] = Json(true); },
       "catalog reference has an invalid generation"},
      {[](JsonObject& r) { r["generation"] = Json(0); },
       "catalog reference has an invalid generation"},
      {[](JsonObject& r) { r["generation"] = Json(1.5); },
       "catalog reference has an invalid generation"},
      {[](JsonObject& r) { r["previous_revision"] = Json(""); },
       "catalog reference has an invalid previous revision"},
      {[&](JsonObject& r) { r["revision"] = Json(upper); },
       "catalog reference fails revision verification"},
      {[&](JsonObject& r) { r["previous_revision"] = Json(a); },
       "catalog reference fails revision verification"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of<VelloxError>([&] { detail::validate_ref(document(c.change)); }),
              c.message);
  }
  // A valid document filed under another name's digest.
  write_file(root / "refs" / (sha("c/d") + ".json"), format_json(document([](JsonObject&) {})));
  // The document itself is valid, so only the comparison of its name with the file name can refuse
  // it.
  EXPECT_EQ(message_of<IntegrityError>([&] { detail::refs(root); }),
            "catalog reference filename does not match its name");
}

// Builds a valid first generation, with a revision computed from the same values, so tests can
// file it without going through catalog_ref_set.
Json reference_document(std::string_view name, const std::string& artifact) {
  const std::string revision = detail::ref_revision(name, artifact, 1, Json());
  return Json(JsonObject{{"format", Json("vellox-ref")},
                         {"version", Json(1)},
                         {"name", Json(name)},
                         {"artifact_id", Json(artifact)},
                         {"generation", Json(1)},
                         {"previous_revision", Json()},
                         {"revision", Json(revision)}});
}

TEST_F(CatalogTest, ReferenceListingSkipsWriteTemporariesAndRefusesOtherStrays) {
  EXPECT_EQ(detail::refs(root).size(), 0u);
  // An empty references folder and an absent one both list as no references.
  fs::remove(root / "refs");
  EXPECT_EQ(detail::refs(root).size(), 0u);
  { detail::RefLock lock(root); }  // creates "refs" and its lock file
  EXPECT_TRUE(fs::is_regular_file(root / "refs" / ".lock"));
  EXPECT_EQ(detail::refs(root).size(), 0u);
  const std::string id(64, 'c');
  // "b/a" is written first, so a listing in the order of creation or of names would not pass by
  // accident for both possible digest orders.
  for (const char* name : {"b/a", "a/b"}) {
    detail::write_file(detail::ref_path(root, Json(name)),
                       format_json(reference_document(name, id)));
  }
  // What a crash leaves in the middle of a reference write.
  write_file(root / "refs" / ("." + sha("a/b") + ".json.0123456789abcdef.tmp"), "{partial");
  const JsonObject listed = detail::refs(root);
  ASSERT_EQ(listed.size(), 2u);
  // Ascending by file name, that is by the digests of the names.
  EXPECT_EQ(listed.members()[0].key, sha("a/b") < sha("b/a") ? "a/b" : "b/a");

  // The first stray looks like a temporary but lacks the digest-based name that a reference write
  // gives its own, so it is not skipped. Each stray is removed again so the next one is judged
  // alone.
  for (const char* stray : {".other.tmp", "note.txt", "sub"}) {
    const fs::path path = root / "refs" / stray;
    if (std::string(stray) == "sub") {
      make_dir(path);
    } else {
      write_file(path, "{}");
    }
    EXPECT_EQ(message_of<FormatError>([&] { detail::refs(root); }),
              "catalog reference path is invalid: " + path.string());
    fs::remove(path);
  }
  // With a folder in place of the lock file, the listing reports a format error, while taking the
  // lock fails with the system error of opening it.
  fs::remove(root / "refs" / ".lock");
  make_dir(root / "refs" / ".lock");
  EXPECT_EQ(message_of<FormatError>([&] { detail::refs(root); }),
            "catalog reference lock is unsafe");
  EXPECT_THROW(detail::RefLock{root}, std::system_error);
}

// Writers in several processes move one reference by compare-and-set under the lock: each reads
// the current version, and writes the next only if the revision it read is still current. Every
// writer retries until it has made its moves, so the chain must end at exactly the total count
// with no lost update.
TEST_F(CatalogTest, ReferenceLockSerialisesCompareAndSetAcrossProcesses) {
  const std::string artifact(64, 'd');
  const Json name("w/counter");
  const fs::path path = detail::ref_path(root, name);
  // The chain starts at generation 1, which is the extra one in the final count.
  detail::write_file(path, format_json(reference_document("w/counter", artifact)));
  constexpr int WRITERS = 4;
  constexpr int MOVES = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < WRITERS; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        // The loop header does not advance `done`. It grows only after a successful write, so a
        // lost race costs a retry and not a move.
        for (int done = 0; done < MOVES;) {
          const Json seen = detail::read_ref(path);  // outside the lock, as a client would
          // The lock lives for one pass of the loop, so the `continue` below releases it too.
          // Without that a writer that lost the race would hold the others up.
          detail::RefLock lock(root);
          const Json current = detail::read_ref(path);
          // The second read, under the lock, decides. If another process moved the reference
          // between the two reads, the revisions differ and this attempt is dropped before
          // anything is written.
          if (*current.find("revision") != *seen.find("revision")) continue;  // lost the race
          const std::int64_t generation = *current.find("generation")->to_int64() + 1;
          const Json previous = *current.find("revision");
          // Copies the current document and replaces the three members that change with a move.
          // The artifact stays the same, so the revision differs only through generation and
          // predecessor.
          JsonObject next = current.as_object();
          next["generation"] = Json(generation);
          next["previous_revision"] = previous;
          next["revision"] =
              Json(detail::ref_revision("w/counter", artifact, generation, previous));
          detail::write_file(path, format_json(Json(std::move(next))), {.overwrite = true});
          ++done;
        }
      } catch (...) {
        code = 1;
      }
      // The child leaves without running destructors. Otherwise it would delete the temporary
      // folder that the parent and the other writers are still using. Its outcome travels in the
      // exit code, since a failed expectation in the child would not reach the parent.
      std::_Exit(code);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal counts as a failure as well, not only one that exits with code 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json last = detail::read_ref(path);
  // 4 writers with 25 moves each, on top of generation 1, give 101. A lost update would end at a
  // lower number.
  EXPECT_EQ(*last.find("generation"), Json(1 + WRITERS * MOVES));
  EXPECT_EQ(detail::refs(root).size(), 1u);
}

// ---- Records and selectors ----------------------------------------------------------------------

Json content_of(std::string_view kind, JsonArray entries = {}) {
  // The smallest content that passes validation. Tests vary the kind or the entries, which is
  // enough to give records different ids.
  return Json(JsonObject{{"kind", Json(kind)},
                         {"profile", Json("store")},
                         {"chunk_size", Json(65536)},
                         {"entries", Json(std::move(entries))}});
}

// The id is computed from the same content and relationships that are stored, so the record passes
// the identity check even when its entries are malformed. The name does not enter the id.
Json make_record(std::string_view name, const Json& content, const Json& relationships) {
  return Json(JsonObject{{"format", Json("vellox-catalog-artifact")},
                         {"version", Json(1)},
                         {"id", Json(detail::compute_artifact_id(content, relationships))},
                         {"name", Json(name)},
                         {"content", content},
                         {"relationships", relationships}});
}

// Writes the record straight to its path without validating it, which lets tests file records that
// catalog_add would refuse. The writer refuses an existing target, so storing the same record
// twice fails.
std::string store_record(const fs::path& root, const Json& record) {
  const std::string id = record.find("id")->as_string();
  detail::write_file(detail::record_path(root, id), format_json(record));
  return id;
}

TEST(CatalogRecords, ArtifactIdsAreTheDigestOfCanonicalContentAndRelationships) {
  // Even two empty objects have a defined id, that of the exact text including the final newline.
  EXPECT_EQ(detail::compute_artifact_id(Json::object(), Json::object()),
            sha("{\"content\":{},\"relationships\":{}}\n"));
  const Json content = content_of("adapter");
  // The keys are given out of order and one value is not ASCII. The canonical form sorts the keys
  // at both levels and keeps the é as UTF-8 instead of escaping it.
  const Json relationships = parse("{\"peft\":{\"alpha\":0.5,\"r\":8},\"declared_base\":\"é\"}");
  EXPECT_EQ(detail::compute_artifact_id(content, relationships),
            sha("{\"content\":{\"chunk_size\":65536,\"entries\":[],\"kind\":\"adapter\","
                "\"profile\":\"store\"},\"relationships\":{\"declared_base\":\"é\",\"peft\":"
                "{\"alpha\":0.5,\"r\":8}}}\n"));
}

TEST(CatalogRecords, ValidationReportsTheFirstBrokenRule) {
  // The unchanged record must pass first. Otherwise the refusals below could come from the
  // starting point and not from the change.
  const Json base_record = make_record("model", content_of("checkpoint"), Json::object());
  EXPECT_NO_THROW(detail::validate_record(base_record));
  struct Case {
    std::function<void(Json&)> change;
    std::string message;
    bool reidentify = true;  // recompute the id after the change
  };
  // Sizes are tested one step past their limit: 257 characters for a name, 4097 for a declared
  // base, 67108865 for the chunk size. The name with a NUL byte is built with an explicit length,
  // because the literal alone would stop at that byte.
  const std::vector<Case> cases = {
      {[](Json& r) { r["version"] = Json(2); }, "unsupported catalog artifact manifest"},
      {[](Json& r) { r["id"] = Json("ABC"); }, "catalog artifact has an invalid id", false},
      {[](Json& r) { r["name"] = Json(std::string(257, 'n')); },
       "catalog artifact has an invalid name"},
      {[](Json& r) { r["name"] = Json(std::string("a\0b", 3)); },
       "catalog artifact has an invalid name"},
      {[](Json& r) { r["content"]["entries"] = Json(JsonArray{Json(1)}); },
       "fails identity verification", false},
      {[](Json& r) { r["content"]["kind"] = Json(JsonArray{}); },
       "catalog artifact has an invalid kind"},
      {[](Json& r) { r["content"]["profile"] = Json("slow"); },
       "catalog artifact has an invalid profile"},
      {[](Json& r) { r["content"]["chunk_size"] = Json(true); },
       "catalog artifact content exceeds format limits"},
      {[](Json& r) { r["content"]["chunk_size"] = Json(67108865); },
       "catalog artifact content exceeds format limits"},
      {[](Json& r) { r["relationships"]["base_artifact"] = Json("x"); },
       "catalog artifact has an invalid base relationship"},
      {[](Json& r) { r["relationships"]["declared_base"] = Json(std::string(4097, 'x')); },
       "catalog artifact has an invalid declared base"},
      {[](Json& r) { r["relationships"]["peft"] = Json(JsonArray{}); },
       "catalog artifact has invalid PEFT metadata"},
      {[](Json& r) {
         r["relationships"]["codec"] =
             parse("{\"name\":\"c\",\"version\":true,\"contract_sha256\":\"" +
                   std::string(64, 'a') + "\"}");
       },
       "catalog artifact has invalid codec metadata"},
      {[](Json& r) { r["relationships"]["recovery"] = parse("{\"provider\":\"other\"}"); },
       "catalog artifact has invalid recovery metadata"},
  };
  for (const Case& c : cases) {
    Json record = base_record;
    c.change(record);
    // Most changes touch content or relationships and would fail the identity check first. With a
    // fresh id the record gets past it and reaches the rule under test. The two cases that test
    // the id itself opt out.
    if (c.reidentify && record.find("content")->is_object()) {
      record["id"] =
          Json(detail::compute_artifact_id(*record.find("content"), *record.find("relationships")));
    }
    // The text is searched anywhere in the message, so an expectation may be just a part of it.
    const std::string got = message_of<VelloxError>([&] { detail::validate_record(record); });
    EXPECT_NE(got.find(c.message), std::string::npos) << got;
  }
  // Here the id is left as it was, which shows that renaming does not change the identity. 256
  // characters is the longest name allowed.
  Json renamed = base_record;
  renamed["name"] = Json(std::string(256, 'n'));
  EXPECT_NO_THROW(detail::validate_record(renamed));
  // 67108864 is accepted, one less than the refused value above. The chunk size belongs to the
  // content, so this time the id must be recomputed.
  Json largest = make_record("m", content_of("generic"), Json::object());
  largest["content"]["chunk_size"] = Json(67108864);
  largest["id"] = Json(detail::compute_artifact_id(*largest.find("content"), Json::object()));
  EXPECT_NO_THROW(detail::validate_record(largest));
}

TEST_F(CatalogTest, RecordListingAndSelectorResolution) {
  // An empty catalog answers with the ordinary message for no match, not with a special one.
  EXPECT_EQ(message_of<VelloxError>([&] { detail::select_record(detail::records(root), "abc"); }),
            "catalog contains no artifact matching 'abc'");
  const Json one = make_record("alpha", content_of("checkpoint"), Json::object());
  const Json two = make_record("beta", content_of("generic"), Json::object());
  const std::string id1 = store_record(root, one);
  const std::string id2 = store_record(root, two);
  // A temporary of an interrupted record write does not end in ".json" and is not read.
  write_file(root / "manifests" / ("." + id1 + ".json.00ff.tmp"), "{");
  const catalog::Records records = detail::records(root);
  ASSERT_EQ(records.size(), 2u);
  // The listing is ordered by id, so which record was stored first plays no part.
  EXPECT_EQ(records.members()[0].key, std::min(id1, id2));

  const auto selected = [&](std::string_view selector) {
    return detail::resolve_selector(root, records, selector).find("id")->as_string();
  };
  EXPECT_EQ(selected(id1), id1);
  // A prefix of an id is enough as long as one record matches it. A full id and a record name work
  // as well.
  EXPECT_EQ(selected(id1.substr(0, 12)), id1);
  EXPECT_EQ(selected("beta"), id2);
  // The empty text is a prefix of both ids, so it is ambiguous rather than unknown. "a/b" has the
  // form of a reference, but none is stored, and the message stays the ordinary one.
  EXPECT_EQ(message_of<VelloxError>([&] { selected(""); }), "catalog selector '' is ambiguous");
  EXPECT_EQ(message_of<VelloxError>([&] { selected("a/b"); }),
            "catalog contains no artifact matching 'a/b'");
  detail::write_file(detail::ref_path(root, Json("team/beta")),
                     format_json(reference_document("team/beta", id2)));
  EXPECT_EQ(selected("team/beta"), id2);
  // This reference is valid in itself but names an id without a record. That is reported as an
  // integrity error, unlike a selector that simply matches nothing.
  detail::write_file(detail::ref_path(root, Json("x/y")),
                     format_json(reference_document("x/y", std::string(64, 'e'))));
  EXPECT_EQ(message_of<IntegrityError>([&] { selected("x/y"); }),
            "catalog reference 'x/y' points to a missing artifact");

  // A record under another id's name, and a link among the records.
  fs::copy_file(detail::record_path(root, id1),
                root / "manifests" / (std::string(64, 'f') + ".json"));
  // The copy is a sound record; only its file name disagrees with the id inside. The listing as a
  // whole is refused rather than skipping that file.
  EXPECT_EQ(message_of<IntegrityError>([&] { detail::records(root); }),
            "catalog artifact filename does not match its id");
  // The misplaced copy must go first, or its error could hide that of the link. The link leads to
  // a valid record and is refused for being a link.
  fs::remove(root / "manifests" / (std::string(64, 'f') + ".json"));
  make_symlink(detail::record_path(root, id1), root / "manifests" / "link.json");
  EXPECT_EQ(message_of<FormatError>([&] { detail::records(root); }),
            "catalog artifact manifest is unsafe: " + (root / "manifests" / "link.json").string());
}

TEST_F(CatalogTest, ExternalOutputsMustLieOutsideTheCatalog) {
  // None of these output folders exists yet, and the path is still resolved and returned.
  EXPECT_EQ(detail::external_output(root, dir / "out" / "deep" / "x.vellox"),
            dir.path() / "out" / "deep" / "x.vellox");
  // "via" leads to the folder that contains the catalog, so "via/cat/y" lies inside it although
  // the text of the path does not start with the root. The root itself counts as inside too.
  make_symlink(dir.path(), dir / "via");
  for (const fs::path& inside : {root, root / "objects" / "x", dir / "via" / "cat" / "y"}) {
    EXPECT_EQ(message_of<VelloxError>([&] { detail::external_output(root, inside); }),
              "catalog exports must be written outside the catalog root");
  }
  // "cat2" begins with the text "cat" but is a sibling folder, so a plain comparison of text
  // prefixes would wrongly refuse it.
  EXPECT_EQ(detail::external_output(root, dir / "cat2"), dir.path() / "cat2");
  // The target of this link does not exist, and the output is still refused: the last component
  // may not be a link wherever it points.
  make_symlink(dir / "elsewhere", dir / "out-link");
  EXPECT_EQ(message_of<VelloxError>([&] { detail::external_output(root, dir / "out-link"); }),
            "catalog output cannot be a symbolic link");
}

// ---- Objects ------------------------------------------------------------------------------------

TEST_F(CatalogTest, PublicationWritesOneCompleteObjectFolder) {
  const std::string data = "payload bytes";
  const std::string digest = sha(data);
  EXPECT_TRUE(detail::publish_object(root, digest, raw_metadata(data.size()), reader_of(data)));
  // Objects are spread over subfolders named by the first two digits of their digest.
  const fs::path folder = root / "objects" / digest.substr(0, 2) / digest;
  EXPECT_EQ(base::testing::mode_of(folder), 0700u);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"metadata.json", "payload"}));
  EXPECT_EQ(read_file(folder / "metadata.json"),
            "{\"codec\":\"raw\",\"raw_size\":13,\"stored_size\":13}\n");
  EXPECT_EQ(read_file(folder / "payload"), data);
  // Only the finished folder may remain under the prefix; a staging folder left behind would be
  // listed here.
  EXPECT_EQ(names_in(folder.parent_path()), std::vector<std::string>{digest});

  // Already present: nothing is read, and other metadata is refused.
  bool read = false;
  // Records whether it was called. An object that is already complete must be recognised without
  // reading the source.
  const catalog::PayloadReader untouched = [&](const catalog::PayloadSink&) { read = true; };
  EXPECT_FALSE(detail::publish_object(root, digest, raw_metadata(data.size()), untouched));
  EXPECT_FALSE(read);
  // The codec differs from the stored metadata. One digest cannot have two descriptions, so this
  // is an integrity error and not a replacement.
  Json other = raw_metadata(data.size());
  other["codec"] = Json("zlib");
  EXPECT_EQ(
      message_of<IntegrityError>([&] { detail::publish_object(root, digest, other, untouched); }),
      "catalog object " + digest + " metadata changed during restore");

  // A source of the wrong length publishes nothing and leaves no staging folder.
  const std::string empty = sha("");
  EXPECT_TRUE(detail::publish_object(root, empty, raw_metadata(0), reader_of("")));
  // Four bytes are announced. One source stops after three and the other delivers five, so both
  // the short and the long case are covered.
  for (const std::string& wrong : {std::string("abc"), std::string("abcde")}) {
    const std::string d = sha("abcd");
    EXPECT_EQ(message_of<IntegrityError>(
                  [&] { detail::publish_object(root, d, raw_metadata(4), reader_of(wrong)); }),
              "archive payload for chunk " + d + " changed during import");
    EXPECT_FALSE(fs::exists(detail::object_dir(root, d)));
    // The two-digit folder may stay behind, but it must be empty, without a staging folder in it.
    EXPECT_EQ(names_in(detail::object_dir(root, d).parent_path()).size(), 0u);
  }
  // The empty prefix folder left by the refused publications does not disturb the listing.
  EXPECT_EQ(detail::all_object_ids(root), (std::set<std::string>{digest, empty}));
}

TEST_F(CatalogTest, ObjectMetadataChecksTheFolderAndThePayloadSize) {
  EXPECT_EQ(detail::object_dir(root, std::string(64, 'a')),
            root / "objects" / "aa" / std::string(64, 'a'));
  // Digests must be exactly 64 lower-case hexadecimal characters. A newline after 64 good ones is
  // refused as well, which a loose end-of-text match would let through.
  for (const std::string& bad :
       {std::string(64, 'A'), std::string(63, 'a'), std::string(64, 'a') + "\n"}) {
    EXPECT_EQ(message_of<FormatError>([&] { detail::object_dir(root, bad); }),
              "catalog contains an invalid object digest");
  }
  const std::string digest = publish(root, "abcdef");
  const fs::path folder = detail::object_dir(root, digest);
  EXPECT_EQ(detail::object_metadata(root, digest), raw_metadata(6));
  const std::string size_message = "catalog object " + digest + " has an invalid stored size";
  struct Case {
    std::function<void()> damage;
    std::string message;
  };
  // The old file is removed before the new text is written, so the damage does not depend on the
  // mode of the published file. The folder is made writable first for the same reason.
  const auto set_metadata = [&](std::string text) {
    ::chmod(folder.c_str(), 0700);
    fs::remove(folder / "metadata.json");
    write_file(folder / "metadata.json", text);
  };
  // remove_all copes with a payload that is a file or a folder.
  const auto set_payload = [&](std::string text) {
    fs::remove_all(folder / "payload");
    write_file(folder / "payload", text);
  };
  // The payload must be a regular file of exactly the stored size, here 6 bytes. A size that is
  // negative, a boolean, 6.0 or 67108865 is refused even before it could be compared with the
  // file. With the payload gone the reader looks for an offload receipt, so the last message names
  // offload.json.
  const std::vector<Case> cases = {
      {[&] { set_payload("abcde"); }, size_message},
      {[&] { set_payload("abcdefg"); }, size_message},
      {[&] {
         fs::remove(folder / "payload");
         make_dir(folder / "payload");
       },
       size_message},
      {[&] {
         fs::remove(folder / "payload");
         // The target has the right six bytes, so only the link can be the reason for the refusal.
         write_file(dir / "six", "abcdef");
         make_symlink(dir / "six", folder / "payload");
       },
       size_message},
      {[&] { set_metadata("{\"stored_size\":-1}"); }, size_message},
      {[&] { set_metadata("{\"stored_size\":true}"); }, size_message},
      {[&] { set_metadata("{\"stored_size\":6.0}"); }, size_message},
      {[&] { set_metadata("{\"stored_size\":67108865}"); }, size_message},
      {[&] { set_metadata("{}"); }, size_message},
      {[&] {
         fs::remove(folder / "metadata.json");
         // The linked metadata states the correct size, so again only the link is at fault.
         write_file(dir / "meta", "{\"stored_size\":6}");
         make_symlink(dir / "meta", folder / "metadata.json");
       },
       "catalog object " + digest + " is missing or unsafe"},
      {[&] { fs::remove(folder / "metadata.json"); },
       "catalog object " + digest + " is missing or unsafe"},
      {[&] { fs::remove(folder / "payload"); },
       "catalog file is missing or unsafe: " + (folder / "offload.json").string()},
  };
  for (const Case& c : cases) {
    // The object is rebuilt from nothing for each case. Publishing over a damaged folder would not
    // do, because an object that is already there is not written afresh.
    fs::remove_all(folder);
    publish(root, "abcdef");
    c.damage();
    EXPECT_EQ(
        message_of<vellox::errors::VelloxError>([&] { detail::object_metadata(root, digest); }),
        c.message);
  }
}

// A receipt that is valid for the given object. The tests change one member at a time, so each
// refusal can be traced to that member.
Json hub_receipt(const std::string& digest, std::int64_t size) {
  return Json(JsonObject{{"format", Json("vellox-catalog-object-offload")},
                         {"version", Json(1)},
                         {"source", Json("huggingface-public-immutable")},
                         {"digest", Json(digest)},
                         {"source_artifact_id", Json(std::string(64, 'b'))},
                         {"stored_size", Json(size)},
                         {"offloaded_at", Json("2025-03-01T09:30:00Z")}});
}

TEST_F(CatalogTest, OffloadedObjectsNeedAValidReceiptAndPublicationPutsThePayloadBack) {
  const std::string data = "offloaded payload";
  const std::string digest = publish(root, data);
  const fs::path folder = detail::object_dir(root, digest);
  // Removing the payload and adding a receipt is what turns a stored object into an offloaded one.
  // The metadata file stays in place.
  fs::remove(folder / "payload");
  const fs::path receipt =
      vellox::smart_offload_catalog::catalog_offload_receipt_path(root, digest);
  EXPECT_EQ(receipt, folder / "offload.json");
  detail::write_file(receipt, format_json(hub_receipt(digest, data.size())));
  // With a valid receipt the metadata is readable although no payload is present.
  EXPECT_EQ(detail::object_metadata(root, digest), raw_metadata(data.size()));

  const std::string prefix = "catalog object " + digest;
  struct Case {
    std::function<void(JsonObject&)> change;
    std::string ending;
  };
  // The rules run from general to specific. Digest, size, source and the length of the timestamp
  // are checked for any receipt, then the rules of the named source, then the time itself. The
  // payload has 17 bytes, so 17.0 has the right value and is refused for being a float.
  const std::vector<Case> cases = {
      {[](JsonObject& r) { r["digest"] = Json(std::string(64, '0')); },
       " has an invalid offload receipt"},
      {[](JsonObject& r) { r["stored_size"] = Json(17.0); }, " has an invalid offload receipt"},
      {[](JsonObject& r) { r["source"] = Json(1); }, " has an invalid offload receipt"},
      {[](JsonObject& r) { r["offloaded_at"] = Json(std::string(41, '1')); },
       " has an invalid offload receipt"},
      {[](JsonObject& r) { r["version"] = Json(2); }, " has an invalid Hub offload receipt"},
      {[](JsonObject& r) { r["extra"] = Json(1); }, " has an invalid Hub offload receipt"},
      {[](JsonObject& r) {
         r["source"] = Json("protected-storage-custody-v1");
         r["version"] = Json(2);
       },
       " has an invalid custody receipt"},
      {[](JsonObject& r) {
         // A known source with a version its rules do not accept gets that source's own message,
         // which shows that the source decides which rules apply.
         r["source"] = Json("k2k-verified-coverage-v1");
         r["version"] = Json(3);
       },
       " has an invalid K2K receipt"},
      {[](JsonObject& r) { r["offloaded_at"] = Json("2025-02-30T09:30:00Z"); },
       " has an invalid offload timestamp"},
      {[](JsonObject& r) { r["offloaded_at"] = Json("yesterday"); },
       " has an invalid offload timestamp"},
      {[](JsonObject& r) { r["offloaded_at"] = Json("2025-03-01T09:30:00"); },
       " has a non-UTC offload timestamp"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid receipt, so changes do not add up. Overwriting is needed
    // because the receipt of the previous round is still there.
    JsonObject document = hub_receipt(digest, data.size()).as_object();
    c.change(document);
    detail::write_file(receipt, format_json(Json(std::move(document))), {.overwrite = true});
    EXPECT_EQ(message_of<IntegrityError>([&] { detail::object_metadata(root, digest); }),
              prefix + c.ending);
  }
  JsonObject offset = hub_receipt(digest, data.size()).as_object();
  // A fraction of a second and an explicit offset are accepted. The same moment without any zone
  // is refused in the table above.
  offset["offloaded_at"] = Json("2025-03-01T09:30:00.123456+02:00");
  detail::write_file(receipt, format_json(Json(std::move(offset))), {.overwrite = true});
  EXPECT_NO_THROW(detail::object_metadata(root, digest));

  // Publishing the same object again restores the payload and drops the receipt.
  EXPECT_FALSE(detail::publish_object(root, digest, raw_metadata(data.size()), reader_of(data)));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"metadata.json", "payload"}));
  EXPECT_EQ(read_file(folder / "payload"), data);
  EXPECT_EQ(base::testing::mode_of(folder / "payload"), 0600u);
}

TEST_F(CatalogTest, ConcurrentPublishersLeaveOneObjectAndNoStagingFolder) {
  const std::string data(3 << 20, 'q');  // several copy units, so the publishers overlap
  const std::string digest = sha(data);
  constexpr int PUBLISHERS = 6;
  // One pipe for each child carries a single letter back, because the results of a forked process
  // are otherwise lost to the parent.
  int pipes[PUBLISHERS][2];
  std::vector<pid_t> children;
  for (int i = 0; i < PUBLISHERS; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Stays 'e' if the publication throws. Such a child counts neither as 't' nor as 'f', so the
      // totals below come out wrong and the test fails.
      char result = 'e';
      try {
        result = detail::publish_object(root, digest, raw_metadata(data.size()), reader_of(data))
                     ? 't'
                     : 'f';
      } catch (...) {
      }
      (void)!::write(pipes[i][1], &result, 1);
      // Skips the destructors, which would delete the shared temporary folder while other
      // publishers are at work.
      std::_Exit(0);
    }
    ::close(pipes[i][1]);
    children.push_back(pid);
  }
  std::string results;
  for (int i = 0; i < PUBLISHERS; ++i) {
    char result = '?';
    // The parent closed its write end before the next fork, so no other process holds it. A child
    // that dies early therefore gives an end of file here and not an endless wait.
    EXPECT_EQ(::read(pipes[i][0], &result, 1), 1);
    ::close(pipes[i][0]);
    results += result;
    ::waitpid(children[i], nullptr, 0);
  }
  // Exactly one publisher may report that it made the object; the other five find it there. Two
  // true answers would make catalog_add count the same bytes twice.
  EXPECT_EQ(std::count(results.begin(), results.end(), 't'), 1) << results;
  EXPECT_EQ(std::count(results.begin(), results.end(), 'f'), PUBLISHERS - 1) << results;
  // The publishers that came too late must have removed their staging folders, so only the
  // finished one is listed.
  EXPECT_EQ(names_in(root / "objects" / digest.substr(0, 2)), std::vector<std::string>{digest});
  EXPECT_EQ(read_file(root / "objects" / digest.substr(0, 2) / digest / "payload"), data);
}

// A publication stopped at every file-system call leaves a catalog whose listing works with the
// leftovers in place, whose object is either absent or complete, and where the next publication
// succeeds.
TEST(CatalogCrash, PublicationStoppedAnywhereLeavesAUsableCatalog) {
  TempDir dir;
  // The catalog gets a workspace of its own below the temporary folder, which the crash runner is
  // told about separately from the root.
  const fs::path workspace = dir / "work";
  make_dir(workspace);
  const fs::path root = workspace / "cat";
  const std::string data = "crash payload";
  const std::string digest = sha(data);
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = root,
      .setup = [&] { catalog::catalog_root(root, {.create = true}); },
      .operation =
          [&] { detail::publish_object(root, digest, raw_metadata(data.size()), reader_of(data)); },
      .recover =
          [&] {
            // The listing runs before any cleaning, so it has to cope with whatever the stopped
            // publication left behind.
            const std::set<std::string> ids = detail::all_object_ids(root);
            // An object that is listed must also have readable metadata and a payload of the right
            // size. Half an object under the final name would fail here.
            if (ids.count(digest) != 0) {
              EXPECT_EQ(detail::object_metadata(root, digest), raw_metadata(data.size()));
            }
            // The leftovers of a stopped publication are hidden staging folders only; clear them
            // so that the tree compares with the state before or after.
            const fs::path prefix = root / "objects" / digest.substr(0, 2);
            if (fs::exists(prefix)) {
              for (const std::string& name : names_in(prefix)) {
                if (name != digest) {
                  // Anything beside the object must carry the name of a staging folder for this
                  // prefix. Other leftovers would be a failure, not something to clean up.
                  EXPECT_TRUE(detail::is_staging_name(name, digest.substr(0, 2))) << name;
                  fs::remove_all(prefix / name);
                }
              }
              // A stop may come after the prefix folder was made and before the object appeared.
              // Removing the empty folder brings the tree back to the state before.
              if (names_in(prefix).empty()) fs::remove(prefix);
            }
          },
      .after_recovery =
          [&](std::uint64_t) {
            // The repeated publication works on a copy, so it does not alter the recovered tree.
            const TempDir copy;
            fs::copy(root, copy / "cat", fs::copy_options::recursive);
            detail::publish_object(copy / "cat", digest, raw_metadata(data.size()),
                                   reader_of(data));
            EXPECT_EQ(detail::all_object_ids(copy / "cat"), std::set<std::string>{digest});
          },
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // Guards against a run that proves nothing: there must be more than five stopping points, with
  // some ending in the old state and some in the new one.
  EXPECT_GT(outcome.points, 5u);
  EXPECT_GT(outcome.ended_old, 0u);
  EXPECT_GT(outcome.ended_new, 0u);
}

// ---- Closures and listings ----------------------------------------------------------------------

TEST_F(CatalogTest, ObjectListingAcceptsObjectsAndStagingFoldersOnly) {
  EXPECT_TRUE(detail::all_object_ids(root).empty());
  const std::string digest = publish(root, "x");
  // An empty prefix folder in upper-case hexadecimal is tolerated, while "zz" below is not.
  make_dir(root / "objects" / "AB");
  // The hidden name, made of the object's digest and a hexadecimal suffix, marks a staging folder.
  // It is skipped and not listed as an object.
  make_dir(root / "objects" / digest.substr(0, 2) / ("." + digest + ".0123abcd"));
  EXPECT_EQ(detail::all_object_ids(root), std::set<std::string>{digest});
  struct Case {
    fs::path entry;
    bool folder;
    std::string message;
  };
  const fs::path prefix = root / "objects" / digest.substr(0, 2);
  // A digest that surely belongs under a different prefix: all zeros, or all ones when the
  // published digest itself begins with "00".
  const std::string other =
      digest.substr(0, 2) == "00" ? std::string(64, '1') : std::string(64, '0');
  // Covers names that are not two hexadecimal digits, plain files where folders belong, a digest
  // filed under the wrong prefix, and staging names with a foreign digest or a suffix that is not
  // hexadecimal.
  const std::vector<Case> cases = {
      {root / "objects" / "zz", true, "catalog object prefix is invalid: "},
      {root / "objects" / "abc", true, "catalog object prefix is invalid: "},
      {root / "objects" / "ab", false, "catalog object prefix is invalid: "},
      {prefix / other, true, "catalog object path is invalid: "},
      {prefix / "file", false, "catalog object path is invalid: "},
      {prefix / ("." + other + ".0123abcd"), true, "catalog object path is invalid: "},
      {prefix / ("." + digest + ".tmp"), true, "catalog object path is invalid: "},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      make_dir(c.entry);
    } else {
      write_file(c.entry, "");
    }
    EXPECT_EQ(message_of<FormatError>([&] { detail::all_object_ids(root); }),
              c.message + c.entry.string());
    // The listing stops at the first bad entry, so each one has to be gone before the next is
    // tried.
    fs::remove_all(c.entry);
  }
}

TEST(CatalogClosures, ArtifactClosureFollowsBasesUpToItsLimit) {
  catalog::Records records;
  std::string previous;
  std::vector<std::string> ids;
  // Builds a chain of 34 records, each resting on the one before. An id covers the base's id, so
  // the chain can only be built from its bottom upwards.
  for (int i = 0; i < 34; ++i) {
    Json relationships = Json::object();
    if (!previous.empty()) relationships["base_artifact"] = Json(previous);
    const Json record = make_record("a" + std::to_string(i), content_of("generic"), relationships);
    previous = record.find("id")->as_string();
    ids.push_back(previous);
    records.insert_or_assign(previous, record);
  }
  EXPECT_EQ(detail::artifact_closure(records, ids[0]).size(), 1u);
  // The record at index 32 has 32 bases below it, which is just MAX_RELATION_DEPTH, and its
  // closure has 33 members. Index 33 has one base more and is refused.
  const std::vector<Json> chain = detail::artifact_closure(records, ids[32]);
  ASSERT_EQ(chain.size(), 33u);
  // Bases come before what rests on them, and the selected artifact is last.
  EXPECT_EQ(*chain.front().find("id"), Json(ids[0]));
  EXPECT_EQ(*chain.back().find("id"), Json(ids[32]));
  EXPECT_EQ(message_of<FormatError>([&] { detail::artifact_closure(records, ids[33]); }),
            "catalog relationship graph exceeds its safety limit");
  EXPECT_EQ(
      message_of<IntegrityError>([&] { detail::artifact_closure(records, std::string(64, '9')); }),
      "catalog dependency " + std::string(64, '9') + " is missing");
  // A record that names itself (the closure reads ids from the mapping's keys).
  Json self = make_record("self", content_of("generic"), Json::object());
  // A real id is a digest over its own relationships, so a record cannot practically name itself.
  // The cycle is therefore made with an invented key that the record points back to.
  self["relationships"]["base_artifact"] = Json(std::string(64, '7'));
  records.insert_or_assign(std::string(64, '7'), self);
  EXPECT_EQ(
      message_of<FormatError>([&] { detail::artifact_closure(records, std::string(64, '7')); }),
      "catalog relationship graph contains a cycle");
}

TEST_F(CatalogTest, ObjectClosureFollowsDeltaBasesOnce) {
  const std::string base_digest = publish(root, "base bytes");
  // Publishes a delta under an invented digest. No check is passed to publish_object, so the bytes
  // need not decode; the closure reads only metadata.
  const auto delta = [&](const std::string& digest, const Json& base_value) {
    Json metadata(JsonObject{{"codec", Json("delta")},
                             {"delta_codec", Json("raw")},
                             {"delta_transform", Json("xor")},
                             {"base", base_value},
                             {"raw_size", Json(10)},
                             {"stored_size", Json(10)}});
    detail::publish_object(root, digest, metadata, reader_of("0123456789"));
  };
  const std::string d1(64, '1'), d2(64, '2');
  delta(d1, Json(base_digest));
  delta(d2, Json(base_digest));
  // d2 is passed first, but d1 comes first in the result, followed by the base it needs and then
  // d2. The shared base appears once, so there are three members and not four.
  const JsonObject closure = detail::object_closure(root, {d2, d1});
  ASSERT_EQ(closure.size(), 3u);
  EXPECT_EQ(closure.members()[0].key, d1);
  EXPECT_EQ(closure.members()[1].key, base_digest);
  EXPECT_EQ(closure.members()[2].key, d2);
  EXPECT_TRUE(detail::object_closure(root, {}).empty());
  const std::string d3(64, '3');
  // Publication accepts this base as it stands. It is the closure that needs a digest to follow,
  // so the error appears only there.
  delta(d3, Json("not a digest"));
  EXPECT_EQ(message_of<FormatError>([&] { detail::object_closure(root, {d3}); }),
            "catalog delta object " + d3 + " has an invalid base");
}

// ---- Export manifests ---------------------------------------------------------------------------

Json file_entry(std::string path, const std::string& chunk, std::int64_t size) {
  // Describes a file made of one chunk, so the digest of the file and that of the chunk are the
  // same. The mode 420 is 0644 in octal.
  return Json(JsonObject{{"path", Json(std::move(path))},
                         {"type", Json("file")},
                         {"mode", Json(420)},
                         {"size", Json(size)},
                         {"sha256", Json(chunk)},
                         {"chunks", Json(JsonArray{Json(chunk)})}});
}

TEST_F(CatalogTest, BundleManifestsCountTheirEntriesAndObjects) {
  const std::string data(100, 'z');
  const std::string chunk = publish(root, data);
  const Json base_record = make_record(
      "base", content_of("checkpoint", {file_entry("b.bin", chunk, 100)}), Json::object());
  const std::string base_id = base_record.find("id")->as_string();
  Json adapter_content = content_of("adapter", {file_entry("a.bin", chunk, 100)});
  // Twice the chunk size of the base record, so the bundle shows which of the two values it takes.
  adapter_content["chunk_size"] = Json(131072);
  const Json adapter =
      make_record("adapter", adapter_content, Json(JsonObject{{"base_artifact", Json(base_id)}}));
  const std::string adapter_id = adapter.find("id")->as_string();

  const Json single = detail::manifest_for_records(root, {base_record}, base_id);
  EXPECT_EQ(*single.find("kind"), Json("checkpoint"));
  // A record without a base has nothing missing, so its dependencies count as included. Its
  // base_artifact is present as null rather than left out.
  EXPECT_EQ(single.find("catalog")->find("dependencies_included")->as_bool(), true);
  EXPECT_EQ(*single.find("catalog")->find("artifacts")->at(0).find("base_artifact"), Json());

  const Json alone = detail::manifest_for_records(root, {adapter}, adapter_id);
  // The adapter names a base that is not among the given records, so the bundle is marked as
  // incomplete instead of being refused.
  EXPECT_EQ(alone.find("catalog")->find("dependencies_included")->as_bool(), false);

  const Json both = detail::manifest_for_records(root, {base_record, adapter}, adapter_id);
  // A bundle of two records no longer has one kind and becomes generic. It takes the larger chunk
  // size, 131072 rather than 65536, and sorts its entries by path, so a.bin precedes b.bin
  // although the base record came first.
  EXPECT_EQ(*both.find("kind"), Json("generic"));
  EXPECT_EQ(*both.find("chunk_size"), Json(131072));
  EXPECT_EQ(both.find("entries")->at(0).find("path")->as_string(), "a.bin");
  const Json& totals = *both.find("totals");
  // Both files use the same chunk of 100 bytes. Raw bytes count it for each file, 100 + 100 = 200,
  // and so do the references, while unique chunks and stored bytes count it once.
  EXPECT_EQ(*totals.find("files"), Json(2));
  EXPECT_EQ(*totals.find("raw_bytes"), Json(200));
  EXPECT_EQ(*totals.find("chunk_references"), Json(2));
  EXPECT_EQ(*totals.find("unique_chunks"), Json(1));
  EXPECT_EQ(*totals.find("stored_payload_bytes"), Json(100));

  const Json empty = detail::manifest_for_chunks(JsonObject{});
  EXPECT_EQ(*empty.find("totals")->find("unique_chunks"), Json(0));
  // Without records there is nothing to describe, so the catalog member is absent and not empty.
  EXPECT_EQ(empty.find("catalog"), nullptr);
}

TEST_F(CatalogTest, BundleEntriesMergeByPathAndHostileEntriesAreFormatErrors) {
  const std::string chunk = publish(root, "q");
  const auto record_with = [&](JsonArray entries) {
    return make_record("r", content_of("generic", std::move(entries)), Json::object());
  };
  const Json same = record_with({file_entry("b", chunk, 1), file_entry("B", chunk, 1)});
  // The same record is given twice, and its two entries stay two: equal entries at one path merge.
  // "b" and "B" are different paths, and upper case sorts first.
  const JsonArray merged = detail::merge_bundle_entries({same, same});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].find("path")->as_string(), "B");

  Json changed = file_entry("b", chunk, 1);
  // 384 is 0600 in octal, against 0644 in the other entry. The same path with different metadata
  // cannot be merged, so it is a conflict.
  changed["mode"] = Json(384);
  EXPECT_EQ(message_of<VelloxError>([&] {
              detail::merge_bundle_entries({same, record_with({changed})});
            }),
            "catalog bundle has conflicting archive path 'b'");
  EXPECT_EQ(
      message_of<FormatError>([&] { detail::merge_bundle_entries({record_with({Json(1)})}); }),
      "catalog artifact contains a malformed entry");

  // Each change gives a member the wrong type or sign. These must surface as a format error and
  // not as a type error from the JSON layer. The records carry correct ids, so the identity check
  // is not what stops them.
  const std::vector<std::function<void(Json&)>> hostile = {
      [](Json& e) { e["size"] = Json("100"); },
      [](Json& e) { e["size"] = Json(-1); },
      [](Json& e) { e["chunks"] = Json(JsonObject{}); },
      [](Json& e) { e["tensor_index"] = Json(1); },
      [](Json& e) {
        e["tensor_index"] = Json(JsonObject{{"tensors", Json(3)}});
      },
  };
  for (const auto& change : hostile) {
    Json entry = file_entry("f", chunk, 1);
    change(entry);
    const Json record = record_with({entry});
    EXPECT_EQ(message_of<FormatError>([&] {
                detail::manifest_for_records(root, {record}, record.find("id")->as_string());
              }),
              "catalog artifact contains a malformed entry");
  }
  // Sizes whose sum wraps 64 bits.
  Json huge = file_entry("g", chunk, 1);
  // Each size is 2^63, so the sum is 2^64 and would wrap to 0 in 64 bits. Without a check the
  // bundle would state a total of zero raw bytes from these files.
  huge["size"] = Json(std::uint64_t{1} << 63);
  Json huge2 = file_entry("h", chunk, 1);
  huge2["size"] = Json(std::uint64_t{1} << 63);
  const Json record = record_with({huge, huge2});
  EXPECT_EQ(message_of<FormatError>([&] {
              detail::manifest_for_records(root, {record}, record.find("id")->as_string());
            }),
            "catalog artifact contains a malformed entry");
}

}  // namespace

namespace {

// ---- Tensor extraction --------------------------------------------------------------------------

Json tensor_record(std::string name, const std::string& digest, std::int64_t length,
                   const std::string& sha256) {
  // F32 takes four bytes for each element, so a length of 8 gives the shape [2]. An empty digest
  // gives an empty chunk list, which describes a tensor of zero bytes.
  return Json(
      JsonObject{{"name", Json(std::move(name))},
                 {"dtype", Json("F32")},
                 {"shape", Json(JsonArray{Json(length / 4)})},
                 {"length", Json(length)},
                 {"sha256", Json(sha256)},
                 {"chunks", digest.empty() ? Json(JsonArray{}) : Json(JsonArray{Json(digest)})}});
}

Json indexed_entry(std::string path, JsonArray tensors) {
  // Carries only what extraction looks at: the path, the type and the tensor index.
  return Json(JsonObject{
      {"path", Json(std::move(path))},
      {"type", Json("file")},
      {"tensor_index",
       Json(JsonObject{{"format", Json("safetensors")}, {"tensors", Json(std::move(tensors))}})}});
}

TEST_F(CatalogTest, TensorsAreFoundByNameAndFileAndWrittenWhenTheyProve) {
  const std::string data = "12345678";
  const std::string digest = publish(root, data);
  // The chunk "abcd" is sound in itself, but the tensor "bad" claims the digest of "abce". Only
  // the check of the assembled tensor can notice this.
  const std::string bad_digest = publish(root, "abcd");
  const Json record = make_record(
      "tensors",
      content_of(
          "checkpoint",
          {indexed_entry("w/a.safetensors", {tensor_record("t", digest, 8, sha(data)),
                                             tensor_record("zero", "", 0, sha("")),
                                             tensor_record("bad", bad_digest, 4, sha("abce"))}),
           indexed_entry("v/a.safetensors", {tensor_record("t", digest, 8, sha(data))}),
           indexed_entry("a.safetensors", {tensor_record("u", digest, 8, sha(data))}),
           Json(JsonObject{{"path", Json("plain.bin")}, {"type", Json("file")}})}),
      Json::object());
  store_record(root, record);
  const fs::path out = dir / "out" / "t.bin";
  const auto extract = [&](std::string_view name, std::optional<std::string> file,
                           bool overwrite = false) {
    return catalog::catalog_extract_tensor(root, "tensors", name, out,
                                           {.file = std::move(file), .overwrite = overwrite});
  };
  struct Refusal {
    std::string name;
    std::optional<std::string> file;
    std::string message;
  };
  // "t" is in two files, so the name alone is not enough. An empty file name is a selection that
  // matches nothing, not the same as no selection, and plain.bin exists but has no index.
  const std::vector<Refusal> refusals = {
      {"t", std::nullopt, "tensor 't' is ambiguous; select its file"},
      {"t", "", "artifact contains no indexed tensor file ''"},
      {"t", "plain.bin", "artifact contains no indexed tensor file 'plain.bin'"},
      {"t", "x.safetensors", "artifact contains no indexed tensor file 'x.safetensors'"},
      {"missing", std::nullopt, "artifact contains no tensor 'missing'"},
      // The exact path wins over the two entries whose base name it also is.
      {"t", "a.safetensors", "artifact contains no tensor 't'"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(message_of<VelloxError>([&] { extract(r.name, r.file); }), r.message);
  }
  // Runs without overwrite, so it also proves that the refused calls above left no output file
  // behind.
  const Json result = extract("t", "w/a.safetensors");
  EXPECT_EQ(read_file(out), data);
  EXPECT_EQ(base::testing::mode_of(out), 0600u);
  EXPECT_EQ(*result.find("file"), Json("w/a.safetensors"));
  EXPECT_EQ(*result.find("written_bytes"), Json(8));
  EXPECT_EQ(result.as_object().size(), 11u);
  // "u" is in one file only and needs no file name. It is refused because the output from the
  // previous call exists and overwriting was not asked for.
  EXPECT_EQ(message_of<VelloxError>([&] { extract("u", std::nullopt); }),
            "tensor output already exists: " + out.string());
  // A tensor of zero bytes produces an empty file, which here replaces the eight bytes written
  // before.
  extract("zero", std::nullopt, true);
  EXPECT_EQ(read_file(out), "");
  EXPECT_EQ(message_of<IntegrityError>([&] { extract("bad", std::nullopt, true); }),
            "tensor 'bad' fails SHA-256 verification");
  // The failed extraction was allowed to overwrite, yet the earlier empty file is still there: the
  // output is replaced only once the tensor has proved. No temporary may remain either.
  EXPECT_EQ(read_file(out), "");
  EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{"t.bin"});
}

}  // namespace

namespace {

// Hand-edited records that verification and export refuse are refused by the listing and by
// tensor extraction too, never read as records with fewer entries or tensors.
TEST_F(CatalogTest, ListingAndExtractionRefuseMalformedEntries) {
  const std::string data = "12345678";
  const std::string digest = publish(root, data);
  const Json good_tensor = tensor_record("t", digest, 8, sha(data));
  Json text_tensors = indexed_entry("a.safetensors", {good_tensor});
  // The index is an object as expected, but its list of tensors is a text. The other variant below
  // replaces the whole index with a text.
  text_tensors["tensor_index"]["tensors"] = Json("t");
  Json text_index = indexed_entry("a.safetensors", {good_tensor});
  text_index["tensor_index"] = Json("index");
  struct Case {
    const char* name;
    JsonArray entries;
    bool listed;  // the listing reads only the entries themselves
  };
  // Three of the four cases contain the wanted tensor or an entry close to it, so a reader that
  // skipped odd values could still succeed. Extraction must refuse instead. The listing does not
  // look into tensor indexes and fails only for the entry that is a number.
  for (const Case& c : std::vector<Case>{
           {"an entry that is a number",
            {Json(7), indexed_entry("a.safetensors", {good_tensor})},
            false},
           {"tensors that are a text", {text_tensors}, true},
           {"a tensor index that is a text", {text_index}, true},
           {"a tensor that is a number",
            {indexed_entry("a.safetensors", {good_tensor, Json(7)})},
            true},
       }) {
    SCOPED_TRACE(c.name);
    // The id is computed over the malformed content, so the record passes the identity check and
    // its entries are what is judged.
    const std::string id =
        store_record(root, make_record("odd", content_of("checkpoint", c.entries), Json::object()));
    if (c.listed) {
      EXPECT_EQ(*catalog::catalog_list(root).find("artifact_count"), Json(1));
    } else {
      EXPECT_EQ(message_of<FormatError>([&] { catalog::catalog_list(root); }),
                "catalog artifact contains a malformed entry");
    }
    EXPECT_EQ(message_of<FormatError>(
                  [&] { catalog::catalog_extract_tensor(root, id, "t", dir / "out.bin", {}); }),
              "catalog artifact contains a malformed entry");
    // The refusal must come before the output is created, not after a partial write.
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
    // Each record is removed again, so the count of one artifact holds for the next case and a
    // refused record does not spoil its listing.
    fs::remove(detail::record_path(root, id));
  }
}

}  // namespace
