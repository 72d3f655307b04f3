/*
 * Checks the materialization cache against real files in temporary folders: root and lock
 * handling, target paths, clean-up before a restore, record validation, registry loading and
 * status figures. A Fixture writes entry files and returns matching records; a test then stores
 * them with save, alters the disk or the JSON, and compares what the cache reports. Refusals are
 * compared by exact text through message_of, and has_cause looks at the error nested beneath.
 * Tests that inject file system faults clear them before moving on. Two crash scenarios stop an
 * operation part way and check the state that recovery finds.
 */
#include "vellox/library/materialization/materialization.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/materialization/internal.hpp"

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
using vellox::errors::VelloxError;
using vellox::materialization::MaterializationCache;
namespace detail = vellox::materialization::detail;
namespace fs = std::filesystem;

// Gives the expected digests of the tests without going through the cache's own functions
// (detail::sha256, tree_sha256, entry_id), so a change in what those hash shows up as a mismatch.
std::string sha(std::string_view text) { return base::sha256_hex(base::as_bytes(text)); }

// Runs `work` and turns its outcome into text. Success gives "no error", so a test can expect
// success in the same table as refusals. An exception that is neither `Error` nor a std::exception
// passes through to the test framework.
template <class Error = VelloxError>
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    // The prefix keeps an error of another type from matching, even when its text is the expected
    // one, while the failed comparison still shows what was thrown.
    return std::string("wrong error: ") + error.what();
  }
  return "no error";
}

// Whether the error `work` throws carries a cause of the kind `Cause`.
template <class Cause = std::system_error>
bool has_cause(const std::function<void()>& work) {
  // Work that throws nothing gives false. An exception other than VelloxError is not caught here
  // and fails the calling test.
  try {
    work();
  } catch (const VelloxError& error) {
    // rethrow_if_nested does nothing for an error without a nested exception, so control then
    // reaches the false at the end. A nested exception of another kind ends in the catch-all,
    // which keeps it from escaping, and gives false as well.
    try {
      std::rethrow_if_nested(error);
    } catch (const Cause&) {
      return true;
    } catch (...) {
    }
  }
  return false;
}

// Sets one environment variable for a scope and puts its earlier state back on destruction,
// including the state of not being set. A null value unsets the variable, while "" sets it to
// empty text, so tests can tell the two apart. The environment belongs to the whole process, so
// objects for the same name must be nested, the last one made going first.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before the variable changes, because the pointer from getenv may no
    // longer be valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer and not copied: the name must outlive the object, as the string literals
  // passed by the tests do.
  const char* name_;
  // Without a value when the variable was not set before; the destructor then unsets it rather
  // than leaving an empty text.
  std::optional<std::string> old_;
};

// 64 lower-case hexadecimal digits, the form that validate_record accepts for a digest. The record
// tests build on it: the same length in upper case, or this text with a line feed after it, must
// be refused.
const std::string DIGEST = std::string(64, 'a');

// A cache on a temporary root with helpers that place entries on disk as a restore would.
struct Fixture {
  // Members are initialised in the order of declaration: root is built from dir, and the cache
  // creates root on disk. Destruction runs the other way, so the temporary folder outlives the
  // cache. Keep this order.
  TempDir dir;
  fs::path root = dir / "cache";
  // The budget of 1000 bytes appears again in the exact text that BudgetFiguresAreExact expects
  // for an empty cache, so the two must change together.
  MaterializationCache cache{root, 1000};

  // Writes `content` where the cache itself would place it and returns the matching record; the
  // registry stays untouched until save. Entries made with the default digest share one digest
  // folder and differ by label. The label must be a single path component, as target() throws for
  // others.
  Json file_entry(const std::string& label, const std::string& content,
                  const std::string& digest = DIGEST, const std::string& archive = "/a.vellox") {
    const fs::path target = cache.target(digest, label, label + ".gguf");
    fs::create_directories(target.parent_path());
    write_file(target, content);
    JsonObject file{{"kind", "gguf"},
                    {"filename", label + ".gguf"},
                    {"path", target.string()},
                    {"bytes", static_cast<std::int64_t>(content.size())},
                    {"sha256", sha(content)}};
    // The digest of the content is given both to the file record and to the entry, since
    // validation refuses a file entry whose own sha256 differs from that of its file.
    return record(digest, label, "file", label + ".gguf", target, JsonArray{Json(file)},
                  sha(content), archive);
  }

  // Writes a folder of files and returns its record. The order of `contents` becomes the order of
  // the file list and so enters the tree digest. The extension decides the kind: {"config.json",
  // "{}"} and {"sub/model.safetensors", "w"} give an auxiliary file of 2 bytes and a weight of 1
  // byte, 3 bytes for the entry.
  Json bundle_entry(const std::string& label,
                    const std::vector<std::pair<std::string, std::string>>& contents,
                    const std::string& digest = DIGEST) {
    const fs::path target = cache.bundle_target(digest, label);
    JsonArray files;
    for (const auto& [name, content] : contents) {
      // A name may contain a folder, as in "sub/model.safetensors", so the parent of the file is
      // created and not just the bundle's own folder.
      fs::create_directories((target / name).parent_path());
      write_file(target / name, content);
      files.push_back(JsonObject{{"kind", name.ends_with(".safetensors") ? "weight" : "auxiliary"},
                                 {"filename", name},
                                 {"path", (target / name).string()},
                                 {"bytes", static_cast<std::int64_t>(content.size())},
                                 {"sha256", sha(content)}});
    }
    // A bundle is identified by the digest over its whole file list, where a file entry uses the
    // digest of its content. It can only be computed once the list is complete.
    const std::string tree = detail::tree_sha256(files);
    Json entry = record(digest, label, "bundle", label, target, files, tree, "/a.vellox");
    // record() fills in "gguf", which suits file entries; the bundles of these tests are MLX
    // folders.
    entry["model_format"] = "mlx";
    return entry;
  }

  // Builds a complete record from its parts, with the id derived from digest and label and fixed
  // times, so that two builds from the same input compare equal. It is static and touches no disk,
  // which lets the registry crash test use it on a root of its own. The null "lmstudio" and
  // "last_inference" mean no registration and no evidence.
  static Json record(const std::string& digest, const std::string& label, const char* kind,
                     const std::string& filename, const fs::path& target, JsonArray files,
                     const std::string& content_sha, const std::string& archive) {
    // The total is summed from the files because validation refuses an entry whose "bytes" differs
    // from that sum. The dereference relies on "bytes" being an integer in the file records passed
    // in.
    std::int64_t total = 0;
    for (const Json& file : files) total += *file.at("bytes").to_int64();
    return JsonObject{{"id", detail::entry_id(digest, label)},
                      {"archive", archive},
                      {"archive_sha256", digest},
                      {"label", label},
                      {"model_format", "gguf"},
                      {"kind", kind},
                      {"filename", filename},
                      {"path", target.string()},
                      {"bytes", total},
                      {"sha256", content_sha},
                      {"files", std::move(files)},
                      {"created_unix_seconds", 1700000000},
                      {"last_access_unix_seconds", 1700000000},
                      {"lmstudio", nullptr},
                      {"last_inference", nullptr}};
  }

  // Writes the registry directly, without validation and without the cache lock, so tests can also
  // store records that a load must refuse. By default it starts from an empty registry: a second
  // call replaces the document, and entries saved earlier are gone unless passed again. A repeated
  // id keeps the later record.
  void save(const std::vector<Json>& entries, Json registry = detail::empty_registry()) {
    for (const Json& entry : entries) {
      registry.at("entries").as_object().insert_or_assign(entry.at("id").as_string(), entry);
    }
    detail::write_json_atomic(cache.registry_path(), registry);
  }
};

// ---- root, helpers ------------------------------------------------------------------------------

TEST(MaterializationHelpers, TreeDigestCoversOrderAndContentButNotPaths) {
  const Json a = JsonObject{{"filename", "a.json"},
                            {"kind", "auxiliary"},
                            {"path", "/x/a.json"},
                            {"bytes", 2},
                            {"sha256", DIGEST}};
  Json b = a;
  // b keeps the size and digest of a, so the two file records differ in name and kind alone. The
  // accented letter shows that a name is hashed as UTF-8 and not as an escape sequence.
  b["filename"] = "b/\u00e9.safetensors";
  b["kind"] = "weight";
  // The exact bytes hashed: members sorted, "bytes" as "size", no white space, one line feed.
  const std::string expected = sha(
      "{\"files\":[{\"filename\":\"a.json\",\"kind\":\"auxiliary\",\"sha256\":\"" + DIGEST +
      "\",\"size\":2},{\"filename\":\"b/\u00e9.safetensors\",\"kind\":\"weight\",\"sha256\":\"" +
      DIGEST + "\",\"size\":2}]}\n");
  EXPECT_EQ(detail::tree_sha256({a, b}), expected);
  // The same two records in the other order must give another digest. This is what lets
  // validate_record refuse a bundle whose file list was reordered.
  EXPECT_NE(detail::tree_sha256({b, a}), expected);
  Json moved_a = a;
  Json moved_b = b;
  // Moving the files changes nothing, so the digest identifies the content of a bundle wherever
  // the cache root lies.
  moved_a["path"] = "/elsewhere/a.json";
  moved_b["path"] = "/elsewhere/b";
  EXPECT_EQ(detail::tree_sha256({moved_a, moved_b}), expected);
}

TEST(MaterializationHelpers, EntryIdHashesTheCanonicalPair) {
  // The label holds a quote, an accented letter and a line feed. The expected text fixes the form:
  // sorted members, quote and line feed escaped, the letter as plain UTF-8, and one closing line
  // feed. Ids are the keys of the registry, so another spelling here would no longer match stored
  // entries.
  EXPECT_EQ(detail::entry_id(DIGEST, "m\"\u00e9\n"),
            sha("{\"archive_sha256\":\"" + DIGEST + "\",\"label\":\"m\\\"\u00e9\\n\"}\n"));
}

TEST(MaterializationHelpers, SafeRelativePathAcceptsOnlyCanonicalRelativeNames) {
  for (const Json& refused :
       std::vector<Json>{Json(3), Json(""), Json("/abs"), Json("a/../b"), Json("a//b"), Json("a/"),
                         Json("./a"), Json("a\\b"), Json(nullptr)}) {
    EXPECT_FALSE(detail::safe_relative_path(refused)) << base::write_json(refused);
  }
  EXPECT_EQ(detail::safe_relative_path(Json("folder/file.json")), fs::path("folder/file.json"));
}

TEST(MaterializationHelpers, HashingStreamsAFileAndNamesWhatCannotBeRead) {
  TempDir dir;
  // With 1024 as the second argument below, the 3079 bytes are three times that size plus a rest
  // of 7, so a dropped or repeated tail would change the digest.
  const std::string content(3 * 1024 + 7, 'x');
  write_file(dir / "model.gguf", content);
  make_symlink(dir / "model.gguf", dir / "link.gguf");
  EXPECT_EQ(detail::sha256(dir / "model.gguf", 1024), sha(content));
  EXPECT_EQ(detail::sha256(dir / "link.gguf"), sha(content));  // links are followed

  const fs::path missing = dir / "missing.gguf";
  // The operating system's error is turned into a VelloxError whose text names the file, and it
  // stays reachable as the nested cause.
  EXPECT_EQ(message_of([&] { detail::sha256(missing); }),
            "cannot hash materialization input: " + missing.string());
  EXPECT_TRUE(has_cause([&] { detail::sha256(missing); }));
  // Here the file exists and the failure comes from reading it. The message is the same as for a
  // missing file, so a partly read file does not yield a digest.
  base::inject_fs_fault({.operation = base::FsOperation::Read, .error = EIO});
  EXPECT_EQ(message_of([&] { detail::sha256(dir / "model.gguf"); }),
            "cannot hash materialization input: " + (dir / "model.gguf").string());
  base::clear_fs_faults();
}

TEST(MaterializationHelpers, AtomicWriteReplacesTheNameAndLeavesNothingOnFailure) {
  TempDir dir;
  const fs::path target = dir / "CACHE.json";
  // The registry name starts as a link to another file. The rename at the end of the write
  // replaces the link itself, so the file behind it must keep its content.
  write_file(dir / "elsewhere.json", "kept");
  make_symlink(dir / "elsewhere.json", target);
  const Json payload = JsonObject{{"z", 1}, {"a", "\u00e9\t"}};
  detail::write_json_atomic(target, payload);
  EXPECT_EQ(read_file(target), "{\"a\":\"\u00e9\\t\",\"z\":1}\n");
  EXPECT_FALSE(fs::is_symlink(target));  // the link was replaced, not followed
  EXPECT_EQ(read_file(dir / "elsewhere.json"), "kept");
  EXPECT_EQ(base::testing::mode_of(target), 0600u);

  for (const base::FsOperation failing :
       {base::FsOperation::Write, base::FsOperation::Fsync, base::FsOperation::Rename}) {
    // Writing, syncing and renaming fail in turn. After each failure the old content is still
    // under the name and the folder lists the same two files, so the new bytes went to a temporary
    // file that was removed again. The fault is cleared before these checks read the disk.
    base::inject_fs_fault({.operation = failing, .error = ENOSPC});
    EXPECT_THROW(detail::write_json_atomic(target, JsonObject{{"b", 2}}), std::system_error);
    base::clear_fs_faults();
    EXPECT_EQ(read_file(target), "{\"a\":\"\u00e9\\t\",\"z\":1}\n");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"CACHE.json", "elsewhere.json"}));
  }
}

TEST(MaterializationRoot, ConstructorChecksRootAndBudget) {
  TempDir dir;
  // Zero is refused like a negative budget. The folder must not exist afterwards, so the budget
  // has to be checked before the root is created.
  for (const std::int64_t budget : {std::int64_t{0}, std::int64_t{-1}}) {
    EXPECT_EQ(message_of([&] { MaterializationCache(dir / "new", budget); }),
              "materialization cache budget must be positive");
    EXPECT_FALSE(fs::exists(dir / "new"));
  }

  make_dir(dir / "real");
  make_symlink(dir / "real", dir / "link");
  EXPECT_EQ(message_of([&] { MaterializationCache(dir / "link"); }),
            "materialization cache root cannot be a symlink");

  write_file(dir / "file", "x");
  // A regular file in the place of the root is reported as the operating system's own error from
  // creating the folder, not as a VelloxError.
  EXPECT_THROW(MaterializationCache(dir / "file"), std::system_error);

  // The folder "a" does not exist, yet "a/.." folds away, and the missing folders b and c are
  // created. The path is stored in its clean form, which matters because recorded file paths are
  // built from the root.
  const MaterializationCache nested(dir / "real/./a/../b/c", 5);
  EXPECT_EQ(nested.root(), dir.path() / "real/b/c");
  EXPECT_TRUE(fs::is_directory(nested.root()));
  EXPECT_EQ(nested.registry_path(), dir.path() / "real/b/c/CACHE.json");
  EXPECT_EQ(nested.budget_bytes(), 5);
  EXPECT_FALSE(fs::exists(nested.registry_path()));  // nothing read or written yet

  // A root reached through a link in its folders is resolved, not refused.
  EXPECT_EQ(MaterializationCache(dir / "link/inner").root(), dir.path() / "real/inner");
}

TEST(MaterializationRoot, DefaultRootComesFromTheEnvironment) {
  TempDir dir;
  make_dir(dir / "home");
  make_dir(dir / "real");
  make_symlink(dir / "real", dir / "via-link");
  // HOME points into the temporary folder, so neither "~" nor the default location can reach the
  // real home folder of whoever runs the tests.
  const EnvVar home("HOME", (dir / "home").c_str());
  {
    const EnvVar cache("VELLOX_MODEL_CACHE", (dir / "via-link").c_str());
    // The variable names a link, and still this works, because default_cache_root resolves links
    // before the constructor looks at the path. The same kind of link passed as an explicit root
    // is refused.
    const MaterializationCache followed;
    EXPECT_EQ(followed.root(), dir.path() / "real");
    EXPECT_EQ(followed.budget_bytes(), vellox::materialization::DEFAULT_BUDGET_BYTES);
  }
  {
    const EnvVar cache("VELLOX_MODEL_CACHE", "~/models");
    EXPECT_EQ(vellox::materialization::default_cache_root(), dir.path() / "home/models");
  }
  // An empty variable counts the same as a missing one; for the null value EnvVar unsets it. The
  // check on "home/Library" shows that working out the default path creates no folder.
  for (const char* unset : {"", static_cast<const char*>(nullptr)}) {
    const EnvVar cache("VELLOX_MODEL_CACHE", unset);
    EXPECT_EQ(vellox::materialization::default_cache_root(),
              dir.path() / "home/Library/Caches/Vellox/model-cache");
    EXPECT_FALSE(fs::exists(dir / "home/Library"));
  }
}

// ---- lock ---------------------------------------------------------------------------------------

TEST(MaterializationLock, ExcludesOtherOpensAndProcessesWithoutWaiting) {
  Fixture f;
  {
    const MaterializationCache::Lock held = f.cache.locked();
    // A second object on the same root opens the lock file for itself and so conflicts with
    // `held`, although both belong to one process. `held` has to live until the end of the block,
    // since its destruction releases the lock.
    const MaterializationCache other(f.root);
    EXPECT_EQ(message_of([&] { (void)other.locked(); }), "materialization cache is busy");
    EXPECT_TRUE(has_cause([&] { (void)other.locked(); }));
  }
  EXPECT_EQ(base::testing::mode_of(f.root / ".cache-lock"), 0600u);

  // A child process holds the lock until told to go.
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  // Two pipes fix the order without any sleeping: the child reports that it holds the lock, the
  // parent tries to take it and is refused, and then the parent's byte lets the child go.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit code tells the parent which step failed: 2 for an exception such as a refused lock,
    // 3 for the report to the parent, 4 for the wait for its answer, and 0 for success.
    int code = 0;
    try {
      const MaterializationCache::Lock held = MaterializationCache(f.root).locked();
      char byte = 'x';
      if (::write(from_child[1], &byte, 1) != 1) code = 3;
      if (::read(to_child[0], &byte, 1) != 1) code = 4;
    } catch (...) {
      code = 2;
    }
    // Ends the child at once, without exit handlers and without returning into the test. A return
    // would run the Fixture's destructor in the child and remove the folder that the parent still
    // uses. The lock is already released here, as `held` went away with the try block.
    std::_Exit(code);
  }
  char byte = 0;
  // Waits for the child's report. Without it the attempt below could come before the child has
  // taken the lock, and it would then succeed.
  ASSERT_EQ(::read(from_child[0], &byte, 1), 1);
  EXPECT_EQ(message_of([&] { (void)f.cache.locked(); }), "materialization cache is busy");
  // Lets the child finish. waitpid then makes sure it has ended before the last attempt in this
  // test, which expects the lock to be free.
  ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);

  // The lock file stays on disk and a later acquisition takes it again.
  EXPECT_TRUE(fs::is_regular_file(f.root / ".cache-lock"));
  EXPECT_NO_THROW((void)f.cache.locked());
}

TEST(MaterializationLock, RefusesWhatStandsInPlaceOfTheLockFile) {
  Fixture f;
  const fs::path lock = f.root / ".cache-lock";
  make_dir(lock);  // an empty folder is cleared away
  EXPECT_NO_THROW((void)f.cache.locked());
  EXPECT_TRUE(fs::is_regular_file(lock));

  fs::remove(lock);
  make_dir(lock);
  // One file inside is enough to keep the folder: it is reported and left in place, where the
  // empty folder above was cleared away.
  write_file(lock / "inside", "x");
  EXPECT_EQ(message_of([&] { (void)f.cache.locked(); }),
            "materialization cache is busy or needs repair");
  EXPECT_TRUE(has_cause([&] { (void)f.cache.locked(); }));

  fs::remove_all(lock);
  // The link leads to an existing regular file, so opening it would succeed. The refusal is
  // therefore for the link itself.
  write_file(f.dir / "elsewhere", "");
  make_symlink(f.dir / "elsewhere", lock);
  EXPECT_EQ(message_of([&] { (void)f.cache.locked(); }), "materialization cache lock is unsafe");

  fs::remove(lock);
  // The link was removed just above, so the lock file must be created anew and the attempt meets
  // the injected error.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Create, .path_contains = ".cache-lock", .error = EACCES});
  EXPECT_EQ(message_of([&] { (void)f.cache.locked(); }),
            "materialization cache lock is unavailable");
  base::clear_fs_faults();
}

// ---- targets ------------------------------------------------------------------------------------

TEST(MaterializationTargets, PlaceIdentitiesInsideTheRoot) {
  Fixture f;
  EXPECT_EQ(f.cache.target(DIGEST, "my model.v2", "m.gguf"),
            f.root / DIGEST / "my model.v2/m.gguf");
  EXPECT_EQ(f.cache.bundle_target(DIGEST, "folder"), f.root / DIGEST / "folder");
  struct Case {
    std::string digest, label, filename;
  };
  for (const Case& c : std::vector<Case>{{"", "m", "m.gguf"},
                                         {DIGEST, "", "m.gguf"},
                                         {DIGEST, "a/b", "m.gguf"},
                                         {DIGEST, ".", "m.gguf"},
                                         {DIGEST, "a/", "m.gguf"},
                                         {DIGEST, "m", "x/m.gguf"},
                                         {DIGEST, "m", "."}}) {
    SCOPED_TRACE(c.label + " " + c.filename);
    EXPECT_EQ(message_of([&] { f.cache.target(c.digest, c.label, c.filename); }),
              "unsafe materialization identity");
    // The other cases are wrong in the file name alone, which bundle_target does not take, so they
    // say nothing about it.
    if (c.filename == "m.gguf") {
      EXPECT_EQ(message_of([&] { f.cache.bundle_target(c.digest, c.label); }),
                "unsafe materialization identity");
    }
  }
  // ".." is a component of its own and leaves the root once joined.
  EXPECT_EQ(message_of([&] { f.cache.bundle_target("x", ".."); }), "no error");
  // Two steps up from the root end in the parent of the root's own folder. In the case above,
  // "x/.." leads back to the root itself, which does not count as outside.
  EXPECT_EQ(message_of([&] { f.cache.target("..", "..", "m.gguf"); }),
            "materialization target escapes the cache");

  make_dir(f.dir / "outside");
  // Read as text, the path still lies below the root; it leaves only through the link at the
  // digest folder. The refusal shows that links are resolved before the comparison.
  make_symlink(f.dir / "outside", f.root / DIGEST);
  EXPECT_EQ(message_of([&] { f.cache.target(DIGEST, "m", "m.gguf"); }),
            "materialization target escapes the cache");
  EXPECT_EQ(message_of([&] { f.cache.bundle_target(DIGEST, "m"); }),
            "materialization target escapes the cache");
  // A dangling link leads out just the same.
  make_symlink(f.dir / "not-yet", f.root / "c");
  EXPECT_EQ(message_of([&] { f.cache.target("c", "m", "m.gguf"); }),
            "materialization target escapes the cache");
  make_dir(f.root / "inner");
  make_symlink(f.root / "inner", f.root / "b");  // a link that stays inside is fine
  // The result keeps the name "b" and does not become "inner/m": links are resolved for the check,
  // while the path handed back stays as joined.
  EXPECT_EQ(f.cache.bundle_target("b", "m"), f.root / "b/m");
}

// ---- target preparation -------------------------------------------------------------------------

void age(const fs::path& path, std::chrono::minutes minutes) {
  // Moves the modification time into the past, which is what the preparation measures staleness
  // by. Call it last: creating or removing something directly in a folder renews that folder's
  // time and would make it look recent again.
  fs::last_write_time(path, fs::file_time_type::clock::now() - minutes);
}

// A staging name as the extractors make them: a random part of 16 hexadecimal digits.
std::string staging_name(const std::string& target, char digit = 'a') {
  // `digit` fills the random part, so that one target can have several staging folders side by
  // side.
  return "." + target + "." + std::string(16, digit) + ".extracting";
}

TEST(MaterializationPrepare, ClearsOnlyAbandonedStagingOfThisTarget) {
  Fixture f;
  const fs::path target = f.cache.bundle_target(DIGEST, "model");
  const fs::path folder = target.parent_path();
  make_dir(folder);
  make_dir(target);
  write_file(target / "old.bin", "old");
  const fs::path stale = folder / staging_name("model");
  make_dir(stale);
  write_file(stale / "part", "p");
  // 61 minutes is past the limit of 3600 seconds. The file inside shows that an abandoned folder
  // goes together with its contents.
  age(stale, std::chrono::minutes(61));
  const fs::path stale_too = folder / staging_name("model", '0');
  make_dir(stale_too);
  // 60 minutes is exactly 3600 seconds and counts as abandoned already. The refusal test below
  // uses 59 minutes for the other side of this limit.
  age(stale_too, std::chrono::minutes(60));
  // Names are matched exactly: the staging of a sibling target whose name extends this one (a
  // label "model.q4" in the same folder) and names of another shape are not this target's.
  const std::vector<std::string> left_alone = {".model.abc.materializing",
                                               ".model.abc.zediduradi",
                                               ".model.abc.zediduradi-mlx",
                                               ".model.1.2.cleanup",
                                               ".other.abc.extracting",
                                               "model.abc.extracting",
                                               ".model.abc.extracting",
                                               staging_name("model.q4"),
                                               ".model." + std::string(15, 'a') + ".extracting"};
  for (const std::string& name : left_alone) {
    make_dir(folder / name);
    // Two hours is well past the limit, so age cannot be the reason that these folders stay; their
    // names are.
    age(folder / name, std::chrono::minutes(120));
  }

  f.cache.prepare_materialization_target(target);
  // The comparison covers the whole folder. The old target and both stale folders are gone, and no
  // quarantine folder from the clean-up remains beside the names placed above.
  std::vector<std::string> expected = left_alone;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder), expected);

  // Missing target, missing parent folders: both made ready without complaint.
  const fs::path fresh = f.cache.target(std::string(64, 'b'), "m", "m.gguf");
  f.cache.prepare_materialization_target(fresh);
  EXPECT_TRUE(fs::is_directory(fresh.parent_path()));
  EXPECT_FALSE(fs::exists(fresh));
  // A folder standing at a file target goes with its contents.
  make_dir(fresh);
  write_file(fresh / "x", "x");
  f.cache.prepare_materialization_target(fresh);
  EXPECT_FALSE(fs::exists(fresh));
}

// A start removes the restorers' temporaries that a stopped process left anywhere a restore
// writes (beside a file target, beside a bundle, in the root), files and folders; names of any
// other shape stay, and nothing goes while another holder has the lock.
TEST(MaterializationPrepare, AStartRemovesEveryInterruptedMaterialization) {
  Fixture f;
  const fs::path target = f.cache.target(DIGEST, "q4", "tiny.gguf");
  const fs::path label = target.parent_path();
  fs::create_directories(label);
  const std::vector<fs::path> interrupted = {
      base::temporary_name(label, "tiny.gguf", ".materializing"),
      base::temporary_name(label.parent_path(), "q4", ".materializing"),
      base::temporary_name(f.root, "x", ".materializing")};
  write_file(interrupted[0], "half");
  make_dir(interrupted[1]);
  write_file(interrupted[1] / "part", "p");
  write_file(interrupted[2], "half");
  // These names come close to the pattern without matching it: a random part of three digits, no
  // leading dot, 15 digits where 16 are needed, and a finished file. A loose match would delete a
  // file that is not a temporary.
  const std::vector<std::string> kept = {".tiny.gguf.abc.materializing", "tiny.gguf.materializing",
                                         ".tiny.gguf." + std::string(15, 'a') + ".materializing",
                                         "tiny.gguf"};
  for (const std::string& name : kept) write_file(label / name, "mine");

  {
    // The other holder could be a restore that is still writing one of these temporaries. The call
    // therefore returns 0 instead of throwing or waiting, and the files stay for a later start.
    const MaterializationCache::Lock held = MaterializationCache(f.root).locked();
    EXPECT_EQ(f.cache.remove_interrupted_materializations(), 0u);
    EXPECT_TRUE(fs::exists(interrupted[0]));
  }
  // A temporary folder counts as one, whatever it contains, so the two files and one folder make
  // 3.
  EXPECT_EQ(f.cache.remove_interrupted_materializations(), 3u);
  for (const fs::path& path : interrupted) EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(label), expected);
}

TEST(MaterializationPrepare, RefusesLiveUnsafeOrForeignStaging) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& staging)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"59 minutes old",
       [](const fs::path& p) {
         // 59 minutes is 3540 seconds, below the limit of 3600, so the folder may belong to an
         // extraction that is still running.
         make_dir(p);
         age(p, std::chrono::minutes(59));
       },
       "materialization staging path is recent; recovery is still pending"},
      {"a regular file",
       [](const fs::path& p) {
         write_file(p, "x");
         age(p, std::chrono::minutes(120));
       },
       "materialization staging path is unsafe"},
      {"a link to a folder",
       [](const fs::path& p) {
         make_dir(p.parent_path() / "real");
         // The link is newly made, yet the message is "unsafe" and not "recent": the type of the
         // path is judged before its age.
         make_symlink(p.parent_path() / "real", p);
       },
       "materialization staging path is unsafe"},
      {"another user's folder",
       [](const fs::path& p) {
         make_dir(p);
         age(p, std::chrono::minutes(120));
         // Giving a folder to another user needs root rights. Without them the folder stays the
         // user's own, is two hours old and is simply removed, which is why the expected outcome
         // is then "no error".
         if (::getuid() == 0) {
           EXPECT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
         }
       },
       ::getuid() == 0 ? "materialization staging path is not app-owned" : "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path target = f.cache.target(DIGEST, "m", "m.gguf");
    fs::create_directories(target.parent_path());
    write_file(target, "old");
    const fs::path staging = target.parent_path() / staging_name("m.gguf", '1');
    c.make(staging);
    EXPECT_EQ(message_of([&] { f.cache.prepare_materialization_target(target); }), c.message);
    // The staging folders have to be judged before the target is removed. In the other order, a
    // refused preparation would already have cost the existing model file.
    if (c.message != "no error") {
      EXPECT_TRUE(fs::exists(fs::symlink_status(staging)));
      EXPECT_EQ(read_file(target), "old");  // nothing removed after the refusal
    }
  }

  Fixture f;
  const fs::path target = f.cache.target(DIGEST, "m", "m.gguf");
  fs::create_directories(target.parent_path());
  write_file(f.root / "real.gguf", "x");
  // The link points to a file inside the root, so the path does not escape; it is refused for
  // being a link. Both the link and the file behind it stay.
  make_symlink(f.root / "real.gguf", target);
  EXPECT_EQ(message_of([&] { f.cache.prepare_materialization_target(target); }),
            "materialization target cannot be a symbolic link");
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(message_of([&] { f.cache.prepare_materialization_target(f.dir / "x/m"); }),
            "materialization target escapes the cache");
}

TEST(MaterializationPrepare, AnInterruptedCleanupNeverLeavesALiveLookingStagingFolder) {
  TempDir dir;
  const fs::path root = dir / "cache";
  const std::string label = "model";
  // The setup leaves a filled target and two stale staging folders, so a stop can fall between
  // renames, during a recursive delete or before the target is touched. Recovery is the same
  // preparation run once more, which must cope with whatever the stopped run left. Operation and
  // recovery both hold the lock, as the preparation requires, and build a new cache object as a
  // restarted process would.
  base::testing::CrashScenario scenario{
      .workspace = dir.path(),
      .root = dir.path(),
      .setup =
          [&] {
            const MaterializationCache cache(root);
            const fs::path target = cache.bundle_target(DIGEST, label);
            fs::create_directories(target / "sub");
            write_file(target / "sub/old.bin", "old");
            for (const char digit : {'a', 'b'}) {
              const fs::path staging = target.parent_path() / staging_name(label, digit);
              fs::create_directories(staging / "deep");
              write_file(staging / "deep/part", "p");
              // Aged after its contents are in place. Creating "deep" afterwards would renew the
              // time, and the preparation would refuse the folder as recent.
              age(staging, std::chrono::minutes(90));
            }
          },
      .operation =
          [&] {
            const MaterializationCache cache(root);
            const auto held = cache.locked();
            cache.prepare_materialization_target(cache.bundle_target(DIGEST, label));
          },
      // Running the preparation again finishes the job; quarantine folders that a stop left
      // behind are out of the staging pattern and inert, so the test sweeps them itself.
      .recover =
          [&] {
            const MaterializationCache cache(root);
            const auto held = cache.locked();
            const fs::path target = cache.bundle_target(DIGEST, label);
            cache.prepare_materialization_target(target);
            for (const std::string& name : names_in(target.parent_path())) {
              if (name.ends_with(".cleanup")) fs::remove_all(target.parent_path() / name);
            }
          },
      .after_stop =
          [&](std::uint64_t) {
            const fs::path folder = root / DIGEST;
            if (!fs::exists(folder)) return;
            // The target, a staging folder and a quarantine folder are the names a stop may leave
            // here. Anything else would mean that the clean-up passes through a name that neither
            // the preparation nor the sweep above recognises.
            for (const std::string& name : names_in(folder)) {
              const bool expected =
                  name == label || name.ends_with(".extracting") || name.ends_with(".cleanup");
              EXPECT_TRUE(expected) << name;
            }
          },
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // Guards the scenario itself: if the operation had almost nothing to do, the crash points would
  // pass without testing the clean-up.
  EXPECT_GT(outcome.points, 5u);
  EXPECT_EQ(outcome.ended_old, 0u);  // every stop recovers to the cleared target
}

// ---- records ------------------------------------------------------------------------------------

using Mutation = std::function<void(Json&)>;

// One change to a valid record and the exact message it must cause. The message also tells which
// check answered, so a table of cases fixes the order of the checks.
struct RecordCase {
  std::string name;
  Mutation change;
  std::string message;
};

// Validates the unchanged record first, so that a later refusal can only come from the change.
// Each case alters a fresh copy but is checked under the original id, which makes a changed "id"
// member a mismatch. The last comparison shows that validation does not repair or alter the record
// it is given.
void expect_record_cases(Fixture& f, const Json& valid, const std::vector<RecordCase>& cases) {
  const Json& entry_id = valid.at("id");
  EXPECT_NO_THROW(f.cache.validate_record(entry_id, valid));
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = valid;
    c.change(record);
    const Json before = record;
    EXPECT_EQ(message_of([&] { f.cache.validate_record(entry_id, record); }), c.message);
    EXPECT_EQ(record, before);
  }
}

// The messages separate two stages. This one stands for a member of the wrong type or form, the
// next for well-formed members that do not fit together: a label "a/b" gives this one, while a
// label changed from "m" to "n" gives the identity message.
const char* MALFORMED = "materialization cache registry contains a malformed entry";
const char* IDENTITY = "materialization cache registry entry identity is invalid";
const char* FILES = "materialization cache registry contains malformed files";
// For a file record that is well formed but whose path is not the place its entry and file name
// lead to. A record of the wrong form gives the message above instead.
const char* FILE_IDENTITY = "materialization cache registry file identity is invalid";
const char* LMSTUDIO = "materialization cache registry contains malformed LM Studio state";
const char* INFERENCE = "materialization cache registry contains malformed inference state";

// Key and value are captured by copy because the mutation runs long after the arguments are gone.
// Assigning through the index also adds a missing member, as with "tree_sha256" on a file entry.
Mutation set(std::string key, Json value) {
  return [key, value](Json& r) { r[key] = value; };
}
Mutation erase(std::string key) {
  return [key](Json& r) { r.as_object().erase(key); };
}
Mutation set_file(std::string key, Json value) {
  return [key, value](Json& r) { r.at("files").at(0)[key] = value; };
}

TEST(MaterializationRecords, FileEntryFieldsAreCheckedInOrder) {
  Fixture f;
  const Json valid = f.file_entry("m", "weights");
  const std::string other = std::string(64, 'b');
  // The content "weights" has 7 bytes, so 8 is a valid number that breaks only the sum. Integers
  // are judged by type as well as value: 3.0 and true are refused. The label ".." passes as a
  // single component and fails later, when it no longer fits the id and path.
  const std::vector<RecordCase> cases = {
      {"id differs", set("id", other), MALFORMED},
      {"id missing", erase("id"), MALFORMED},
      {"archive not text", set("archive", 1), MALFORMED},
      {"archive digest upper case", set("archive_sha256", std::string(64, 'A')), MALFORMED},
      {"archive digest with line feed", set("archive_sha256", DIGEST + "\n"), MALFORMED},
      {"label with slash", set("label", "a/b"), MALFORMED},
      {"label dot", set("label", "."), MALFORMED},
      {"label empty", set("label", ""), MALFORMED},
      {"kind unknown", set("kind", "folder"), MALFORMED},
      {"model format unknown", set("model_format", nullptr), MALFORMED},
      {"path not text", set("path", JsonArray{}), MALFORMED},
      {"bytes true", set("bytes", true), MALFORMED},
      {"bytes fraction", set("bytes", 1.5), MALFORMED},
      {"bytes negative", set("bytes", -1), MALFORMED},
      {"bytes text", set("bytes", "5"), MALFORMED},
      {"files empty", set("files", JsonArray{}), MALFORMED},
      {"created missing", erase("created_unix_seconds"), MALFORMED},
      {"last access float", set("last_access_unix_seconds", 3.0), MALFORMED},
      {"label changed", set("label", "n"), IDENTITY},
      {"label dot dot", set("label", ".."), IDENTITY},
      {"filename changed", set("filename", "n.gguf"), IDENTITY},
      {"path changed", set("path", (f.root / DIGEST / "m/n.gguf").string()), IDENTITY},
      {"path under another root", set("path", (f.dir / "x" / DIGEST / "m/m.gguf").string()),
       IDENTITY},
      {"bytes changed", set("bytes", 8), "materialization cache registry byte count is invalid"},
      {"sha256 changed", set("sha256", other), "materialization cache file record is inconsistent"},
      {"file sha256 changed", set_file("sha256", other),
       "materialization cache file record is inconsistent"},
      {"two file records",
       [](Json& r) {
         // The added record has zero bytes, so the entry's total of 7 still adds up and the byte
         // count check passes. The refusal then comes from a file entry having two file records.
         Json second = r.at("files").at(0);
         second["filename"] = "other.gguf";
         second["bytes"] = 0;
         r.at("files").as_array().push_back(second);
       },
       "materialization cache file record is inconsistent"},
      {"tree digest on gguf", set("tree_sha256", other),
       "materialization cache tree identity is invalid"},
      {"file sixth member", set_file("size", 7), FILES},
      {"file lacks kind", [](Json& r) { r.at("files").at(0).as_object().erase("kind"); }, FILES},
      {"file kind unknown", set_file("kind", "model"), FILES},
      {"file name absolute", set_file("filename", "/m.gguf"), FILES},
      {"file bytes negative", set_file("bytes", -7), FILES},
      {"file digest short", set_file("sha256", "abc"), FILES},
      {"file path elsewhere", set_file("path", (f.root / "m.gguf").string()), FILE_IDENTITY},
  };
  expect_record_cases(f, valid, cases);

  // Paths compare as paths; null tree digests and unknown members pass and are kept.
  Json relaxed = valid;
  relaxed["path"] = (f.root / "." / DIGEST / "m//m.gguf/").string();
  relaxed["tree_sha256"] = nullptr;
  relaxed["note"] = JsonObject{{"anything", JsonArray{1, 2}}};
  EXPECT_NO_THROW(f.cache.validate_record(relaxed.at("id"), relaxed));
  // The key an entry is stored under is checked too: an otherwise valid record under an upper-case
  // digest is malformed.
  EXPECT_EQ(message_of([&] { f.cache.validate_record(Json(std::string(64, 'A')), valid); }),
            MALFORMED);
  EXPECT_EQ(message_of([&] { f.cache.validate_record(valid.at("id"), Json(JsonArray{})); }),
            MALFORMED);
}

TEST(MaterializationRecords, BundleEntriesCheckTheirFileList) {
  Fixture f;
  // The files have 2 and 1 bytes, so the total is 3 and the value 4 below breaks only the sum.
  // Swapping the files keeps names, sizes and digests, and is noticed because the tree digest
  // depends on the order.
  const Json valid =
      f.bundle_entry("folder", {{"config.json", "{}"}, {"sub/model.safetensors", "w"}});
  const std::vector<RecordCase> cases = {
      {"files swapped", [](Json& r) { std::swap(r.at("files").at(0), r.at("files").at(1)); },
       "materialization cache bundle identity is inconsistent"},
      {"duplicate file name", [](Json& r) { r.at("files").at(1)["filename"] = "config.json"; },
       FILES},
      {"doubled slash is not a duplicate but malformed",
       [](Json& r) { r.at("files").at(1)["filename"] = "sub//model.safetensors"; }, FILES},
      {"file under another folder",
       [&](Json& r) {
         r.at("files").at(0)["path"] = (f.root / DIGEST / "other/config.json").string();
       },
       FILE_IDENTITY},
      {"tree digest malformed", set("tree_sha256", "xyz"),
       "materialization cache tree identity is invalid"},
      {"byte total off", set("bytes", 4), "materialization cache registry byte count is invalid"},
  };
  expect_record_cases(f, valid, cases);

  // A stored path may be spelt with "./" or a doubled slash, since paths compare as paths. The
  // "filename" of a file has no such freedom, as the doubled slash case above shows.
  Json relaxed = valid;
  relaxed.at("files").at(1)["path"] =
      (f.root / DIGEST / "folder/./sub//model.safetensors").string();
  relaxed["tree_sha256"] = std::string(64, 'c');
  EXPECT_NO_THROW(f.cache.validate_record(relaxed.at("id"), relaxed));

  // A bundle of empty files has zero bytes.
  const Json empty = f.bundle_entry("empty", {{"a", ""}});
  EXPECT_NO_THROW(f.cache.validate_record(empty.at("id"), empty));
}

// A complete registration as it looks before LM Studio has listed the model: mapping verified, not
// indexed, state "pending-refresh". Tests change single members of it. The paths should be
// absolute and below `models_root`, as validation requires both.
Json registration(const fs::path& models_root, JsonArray paths) {
  return JsonObject{{"user_repo", "vellox/model"},       {"model_key", "vellox/model"},
                    {"strategy", "symbolic-link"},       {"registered_unix_seconds", 1700000000},
                    {"identifiers", JsonArray{"model"}}, {"registration_paths", std::move(paths)},
                    {"mapping_verified", true},          {"indexed", false},
                    {"state", "pending-refresh"},        {"models_root", models_root.string()}};
}

TEST(MaterializationRecords, RegistrationAndEvidenceAreChecked) {
  Fixture f;
  const fs::path models = f.dir / "lms/models";
  make_dir(f.dir / "lms");
  make_dir(models);
  // Shares its first letters with "models". A comparison of plain text would take its files for
  // files below the models root; comparing whole path components does not.
  make_dir(f.dir / "lms/models-other");
  make_symlink(f.dir / "outside", models / "escape");  // dangling: still followed
  Json valid = f.file_entry("m", "weights");
  valid["lmstudio"] =
      registration(models, JsonArray{(models / "vellox/model/m.gguf").string(),  // parent missing
                                     (models / "m.gguf").string()});
  valid["lmstudio"]["extra"] = 1;
  // These values sit at the edge of what is allowed: an empty model name, zero characters and
  // "stats" of any form. "verified" has no such room and must be the Boolean true.
  valid["last_inference"] = JsonObject{{"verified", true},
                                       {"model", ""},
                                       {"response_sha256", DIGEST},
                                       {"response_characters", 0},
                                       {"verified_unix_seconds", 1700000001},
                                       {"stats", "anything"}};
  const auto lms = [](std::string key, Json value) -> Mutation {
    return [key, value](Json& r) { r.at("lmstudio")[key] = value; };
  };
  const auto evidence = [](std::string key, Json value) -> Mutation {
    return [key, value](Json& r) { r.at("last_inference")[key] = value; };
  };
  const char* UNSAFE = "materialization cache registry contains an unsafe LM Studio path";
  // An integer 1 is not taken for true in "mapping_verified" or "verified". The unsafe cases have
  // the right form and fail only when the path is resolved: through a link, into a sibling folder,
  // or by "..".
  const std::vector<RecordCase> cases = {
      {"not an object", set("lmstudio", JsonArray{}), LMSTUDIO},
      {"strategy unknown", lms("strategy", "move"), LMSTUDIO},
      {"identifier empty", lms("identifiers", JsonArray{""}), LMSTUDIO},
      {"relative path", lms("registration_paths", JsonArray{"models/m.gguf"}), LMSTUDIO},
      {"mapping 1", lms("mapping_verified", 1), LMSTUDIO},
      {"state unknown", lms("state", "done"), LMSTUDIO},
      {"models root relative", lms("models_root", "lms/models"), LMSTUDIO},
      {"registered missing",
       [](Json& r) { r.at("lmstudio").as_object().erase("registered_unix_seconds"); }, LMSTUDIO},
      {"parent is a link out",
       lms("registration_paths", JsonArray{(models / "escape/m.gguf").string()}), UNSAFE},
      {"sibling with the same prefix",
       lms("registration_paths", JsonArray{(f.dir / "lms/models-other/m.gguf").string()}), UNSAFE},
      {"dot dot out", lms("registration_paths", JsonArray{(models / "../m.gguf").string()}),
       UNSAFE},
      {"not verified", evidence("verified", false), INFERENCE},
      {"verified 1", evidence("verified", 1), INFERENCE},
      {"verified missing", [](Json& r) { r.at("last_inference").as_object().erase("verified"); },
       INFERENCE},
      {"characters negative", evidence("response_characters", -1), INFERENCE},
      {"model not text", evidence("model", nullptr), INFERENCE},
      {"response digest upper", evidence("response_sha256", std::string(64, 'F')), INFERENCE},
  };
  expect_record_cases(f, valid, cases);

  // Both lists may be empty. The elements are checked one by one, so an empty list passes while a
  // list with one empty identifier is refused above.
  Json empty_lists = valid;
  empty_lists["lmstudio"]["identifiers"] = JsonArray{};
  empty_lists["lmstudio"]["registration_paths"] = JsonArray{};
  EXPECT_NO_THROW(f.cache.validate_record(empty_lists.at("id"), empty_lists));
}

// ---- registry -----------------------------------------------------------------------------------

TEST(MaterializationRegistry, MissingRegistryLoadsEmptyAndWritesNothing) {
  Fixture f;
  EXPECT_EQ(f.cache.load(), detail::empty_registry());
  // write_json keeps the order in which the members were added: format, version, entries. The
  // stored file differs, since write_json_atomic writes canonical JSON with sorted members.
  EXPECT_EQ(base::write_json(f.cache.load()),
            "{\"format\":\"vellox-materialization-cache\",\"version\":3,\"entries\":{}}");
  EXPECT_TRUE(names_in(f.root).empty());

  // A dangling link is no registry; the next write replaces the link, not its target.
  make_symlink(f.dir / "gone.json", f.cache.registry_path());
  EXPECT_EQ(f.cache.load(), detail::empty_registry());
  f.save({});
  EXPECT_FALSE(fs::is_symlink(f.cache.registry_path()));
  EXPECT_FALSE(fs::exists(f.dir / "gone.json"));
}

TEST(MaterializationRegistry, RefusesUnsafeUnreadableAndMalformedDocuments) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& registry)> make;
    std::string message;
  };
  const std::string unsafe = "materialization cache registry is unsafe";
  const std::string unreadable = "materialization cache registry is unreadable";
  const std::string malformed = "materialization cache registry is malformed";
  const auto text = [](std::string content) {
    return [content](const fs::path& p) { write_file(p, content); };
  };
  const std::string good_head = "{\"format\":\"vellox-materialization-cache\",";
  // Three messages for three stages: "unsafe" for something other than a regular file at the name,
  // "unreadable" for bytes that are not UTF-8 JSON, and "malformed" for JSON of the wrong shape or
  // version. The two legacy cases show that the upgrade copes with entries that are not objects
  // and gives the entry message.
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& p) { make_dir(p); }, unsafe},
      {"a link to a file",
       [](const fs::path& p) {
         write_file(p.parent_path() / "real.json", "{}");
         make_symlink(p.parent_path() / "real.json", p);
       },
       unsafe},
      {"empty", text(""), unreadable},
      {"not UTF-8", text(good_head + "\"x\":\"\xff\",\"version\":3,\"entries\":{}}"), unreadable},
      {"syntax", text(good_head + "\"version\":3,"), unreadable},
      {"a list", text("[]"), malformed},
      {"another format", text("{\"format\":\"other\",\"version\":3,\"entries\":{}}"), malformed},
      {"version 0", text(good_head + "\"version\":0,\"entries\":{}}"), malformed},
      {"version 4", text(good_head + "\"version\":4,\"entries\":{}}"), malformed},
      {"version text", text(good_head + "\"version\":\"3\",\"entries\":{}}"), malformed},
      {"version missing", text(good_head + "\"entries\":{}}"), malformed},
      {"entries a list", text(good_head + "\"version\":3,\"entries\":[]}"), malformed},
      {"legacy entry a number",
       text(good_head + "\"version\":2,\"entries\":{\"" + DIGEST + "\":5}}"),
       "materialization cache registry contains a malformed entry"},
      {"legacy entry a list",
       text(good_head + "\"version\":1,\"entries\":{\"" + DIGEST + "\":[]}}"),
       "materialization cache registry contains a malformed entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.make(f.cache.registry_path());
    // Taken before the calls and compared after them: a refused registry must stay exactly as it
    // was, neither repaired nor replaced by an empty one, so that its entries can still be
    // recovered.
    const base::testing::TreeSnapshot before = base::testing::snapshot_tree(f.root);
    EXPECT_EQ(message_of([&] { f.cache.load(); }), c.message);
    EXPECT_EQ(message_of([&] { f.cache.summary(); }), c.message);
    // The id is not in any of these documents, but the answer is the registry's own message and
    // not "unknown": the document is checked before the id is looked up.
    EXPECT_EQ(message_of([&] { f.cache.entry_summary(DIGEST); }), c.message);
    EXPECT_EQ(base::testing::snapshot_tree(f.root), before);
    // The reading or parsing error stays attached as the cause. Its type differs between the
    // cases, so any std::exception is accepted here.
    if (c.message == unreadable) {
      EXPECT_TRUE(has_cause<std::exception>([&] { f.cache.load(); }));
    }
  }
}

TEST(MaterializationRegistry, UpgradesEarlierVersionsInMemory) {
  Fixture f;
  const Json current = f.file_entry("m", "weights");
  // A version 1 entry: the file's fields on the entry itself, no kind, files or model format.
  Json legacy = current;
  // Without these members the load has to rebuild the one file record from the entry's own
  // filename, path, bytes and sha256. The result is compared with the current form below.
  for (const char* key : {"kind", "files", "model_format"}) legacy.as_object().erase(key);
  Json v1 = JsonObject{{"format", "vellox-materialization-cache"},
                       {"version", 1},
                       {"entries", JsonObject{{current.at("id").as_string(), legacy}}},
                       {"written_by", "an earlier release"}};
  // Written with spaces, a form the cache itself does not produce. Any rewrite during the load
  // would therefore change the bytes and be noticed.
  write_file(f.cache.registry_path(), base::write_json(v1, {.spaced = true}));
  const std::string on_disk = read_file(f.cache.registry_path());

  const Json loaded = f.cache.load();
  EXPECT_EQ(loaded.at("version"), Json(3));
  const Json& entry = loaded.at("entries").at(current.at("id").as_string());
  EXPECT_EQ(entry.at("kind"), Json("file"));
  EXPECT_EQ(entry.at("model_format"), Json("gguf"));
  EXPECT_EQ(entry.at("files"), current.at("files"));
  EXPECT_EQ(read_file(f.cache.registry_path()), on_disk);  // reading never rewrites

  // Written back, the upgraded form and unknown top-level members reach the disk.
  {
    // The lock covers both the load and the write, as for any writer. Taken only for the write, it
    // would let another process change the registry in between and lose that change.
    const auto held = f.cache.locked();
    detail::write_json_atomic(f.cache.registry_path(), f.cache.load());
  }
  const Json reread = base::parse_json(read_file(f.cache.registry_path()));
  EXPECT_EQ(reread.at("version"), Json(3));
  EXPECT_EQ(reread.at("written_by"), Json("an earlier release"));
  EXPECT_EQ(reread, loaded);
  EXPECT_EQ(read_file(f.cache.registry_path()), vellox::format::canonical_json(loaded));

  // A version 1 entry without a digest gets a null one and then fails validation.
  Json no_digest = legacy;
  no_digest.as_object().erase("sha256");
  v1["entries"] = JsonObject{{current.at("id").as_string(), no_digest}};
  write_file(f.cache.registry_path(), base::write_json(v1));
  EXPECT_EQ(message_of([&] { f.cache.load(); }), MALFORMED);

  // Version 2 keeps a model format it has.
  Json mlx = current;
  mlx["model_format"] = "mlx";
  Json v2 = JsonObject{{"format", "vellox-materialization-cache"},
                       {"version", 2},
                       {"entries", JsonObject{{current.at("id").as_string(), mlx}}}};
  write_file(f.cache.registry_path(), base::write_json(v2));
  EXPECT_EQ(f.cache.load().at("entries").at(current.at("id").as_string()).at("model_format"),
            Json("mlx"));
}

TEST(MaterializationRegistry, OneInvalidEntryRefusesTheWholeRegistry) {
  Fixture f;
  const Json good = f.file_entry("good", "a");
  Json bad = f.file_entry("bad", "b");
  // The file holds one byte, so 99 is a well-formed number that fails only the comparison with the
  // sum of the files.
  bad["bytes"] = 99;
  f.save({good, bad});
  // The calls read through the same validation, so even asking for the valid entry alone gives the
  // message of the invalid one.
  for (const std::function<void()>& use : std::vector<std::function<void()>>{
           [&] { f.cache.load(); }, [&] { f.cache.status(); }, [&] { f.cache.summary(); },
           [&] { f.cache.entry_summary(good.at("id").as_string()); },
           [&] { f.cache.verified_entries_for_archive("/a.vellox"); }}) {
    EXPECT_EQ(message_of(use), "materialization cache registry byte count is invalid");
  }

  // A registry copied to another root fails at its first entry; a link out of the root at a digest
  // folder makes every load fail.
  f.save({good});
  // Records hold absolute paths below the first root. Under another root the expected target
  // differs, so the entry fails its identity check although the file still exists at the old
  // place.
  const MaterializationCache moved(f.dir / "moved");
  fs::copy_file(f.cache.registry_path(), moved.registry_path());
  EXPECT_EQ(message_of([&] { moved.load(); }), IDENTITY);
  // The files are unchanged, but the digest folder now leads out of the root. Validation works out
  // the target again and resolves links, so the load fails before any file is hashed.
  fs::rename(f.root / DIGEST, f.dir / "away");
  make_symlink(f.dir / "away", f.root / DIGEST);
  EXPECT_EQ(message_of([&] { f.cache.load(); }), "materialization target escapes the cache");
}

TEST(MaterializationRegistry, AnInterruptedWriteLeavesTheOldOrTheNewRegistry) {
  TempDir dir;
  const fs::path root = dir / "cache";
  // Filled by the setup, because the records contain the path below this root, and then read by
  // the operation and the recovery through the captured references.
  Json first;
  Json second;
  base::testing::CrashScenario scenario{
      .workspace = dir.path(),
      .root = dir.path(),
      .setup =
          [&] {
            const MaterializationCache cache(root);
            (void)cache.locked();  // the lock file exists from the first locked operation on
            const fs::path target = cache.target(DIGEST, "a", "a.gguf");
            fs::create_directories(target.parent_path());
            write_file(target, "aaaa");
            first = Fixture::record(DIGEST, "a", "file", "a.gguf", target,
                                    JsonArray{JsonObject{{"kind", "gguf"},
                                                         {"filename", "a.gguf"},
                                                         {"path", target.string()},
                                                         {"bytes", 4},
                                                         {"sha256", sha("aaaa")}}},
                                    sha("aaaa"), "/a.vellox");
            second = first;
            // The two records differ in one time and are both valid, so a failing load can only
            // come from a damaged document and not from its content.
            second["last_access_unix_seconds"] = 1800000000;
            Json registry = detail::empty_registry();
            registry["entries"][first.at("id").as_string()] = first;
            detail::write_json_atomic(cache.registry_path(), registry);
          },
      .operation =
          [&] {
            const MaterializationCache cache(root);
            const auto held = cache.locked();
            Json registry = cache.load();
            registry["entries"][second.at("id").as_string()] = second;
            detail::write_json_atomic(cache.registry_path(), registry);
          },
      // A load must always succeed; a temporary file that a stop left behind is inert (loads
      // read the registry alone), so the test sweeps it itself after checking its name.
      .recover =
          [&] {
            const MaterializationCache cache(root);
            // Two things must hold after any stop: the load validates the document without
            // throwing, and at() finds the entry. A torn or empty registry would fail one of them.
            const Json entry = cache.load().at("entries").at(first.at("id").as_string());
            EXPECT_TRUE(entry == first || entry == second);
            for (const std::string& name : names_in(root)) {
              if (name != "CACHE.json" && name != ".cache-lock" && name != DIGEST) {
                EXPECT_TRUE(name.starts_with(".CACHE.json.") && name.ends_with(".tmp")) << name;
                fs::remove(root / name);
              }
            }
          },
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // The rename is the write's last call: every earlier stop leaves the old registry whole.
  EXPECT_GT(outcome.points, 3u);
  EXPECT_EQ(outcome.ended_old, outcome.points);
}

// ---- intactness, status, summaries --------------------------------------------------------------

TEST(MaterializationStatus, FileEntriesAgainstTheDisk) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file, Fixture& f)> change;
    bool intact;
    bool present;
  };
  // The last two columns are record_is_intact and record_files_present. The second compares type
  // and size without reading: "WEIGHTS" still has 7 bytes, so the file counts as present but not
  // as intact. status() follows the first column and summary() the second.
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&, Fixture&) {}, true, true},
      {"same length, other bytes", [](const fs::path& p, Fixture&) { write_file(p, "WEIGHTS"); },
       false, true},
      {"another size", [](const fs::path& p, Fixture&) { write_file(p, "weights!"); }, false,
       false},
      {"deleted", [](const fs::path& p, Fixture&) { fs::remove(p); }, false, false},
      {"a link to an identical copy",
       [](const fs::path& p, Fixture& f) {
         // The copy has the right size and digest, so a check that followed the link would accept
         // it. Both functions want a regular file at the recorded path itself.
         write_file(f.root / "copy", "weights");
         fs::remove(p);
         make_symlink(f.root / "copy", p);
       },
       false, false},
      {"a folder in its place",
       [](const fs::path& p, Fixture&) {
         fs::remove(p);
         make_dir(p);
       },
       false, false},
      {"label folder is a link inside the root",
       [](const fs::path& p, Fixture& f) {
         // The one case here that is intact but not present. Reading through the recorded path
         // still reaches the right bytes, while record_files_present also wants real folders
         // between the root and the file.
         fs::rename(p.parent_path(), f.root / "moved");
         make_symlink(f.root / "moved", p.parent_path());
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Json entry = f.file_entry("m", "weights");
    f.save({entry});
    c.change(fs::path(entry.at("path").as_string()), f);
    EXPECT_EQ(MaterializationCache::record_is_intact(entry), c.intact);
    EXPECT_EQ(f.cache.record_files_present(entry), c.present);
    const Json status = f.cache.status();
    EXPECT_EQ(status.at("entries").size(), c.intact ? 1u : 0u);
    EXPECT_EQ(f.cache.summary(),
              (Json(JsonObject{{"entries", c.present ? 1 : 0}, {"bytes", c.present ? 7 : 0}})));
    // The record is still there whatever the disk says.
    EXPECT_EQ(f.cache.entry_summary(entry.at("id").as_string()), entry);
  }
}

TEST(MaterializationStatus, BundleFolderListingMustMatchExactly) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder, Fixture& f)> change;
    bool intact;
    bool present;
  };
  // A bundle is intact only when the regular files found in its folder are the listed ones, so
  // even a hidden extra file breaks it. Empty folders and unlisted links do not count as files.
  // record_files_present looks only at the listed files, so additions leave it true.
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&, Fixture&) {}, true, true},
      {"a hidden file added",
       [](const fs::path& d, Fixture&) { write_file(d / "sub/.DS_Store", "x"); }, false, true},
      {"an empty folder added", [](const fs::path& d, Fixture&) { make_dir(d / "empty"); }, true,
       true},
      {"an unlisted link added",
       [](const fs::path& d, Fixture&) { make_symlink(d / "config.json", d / "alias.json"); }, true,
       true},
      {"a link to an outside folder added",
       [](const fs::path& d, Fixture& f) {
         make_dir(f.dir / "outer");
         write_file(f.dir / "outer/file", "x");
         make_symlink(f.dir / "outer", d / "outer");
       },
       true, true},
      {"a listed file replaced by a link",
       [](const fs::path& d, Fixture& f) {
         write_file(f.dir / "copy", "{}");
         fs::remove(d / "config.json");
         make_symlink(f.dir / "copy", d / "config.json");
       },
       false, false},
      {"a listed file removed", [](const fs::path& d, Fixture&) { fs::remove(d / "config.json"); },
       false, false},
      {"a weight changed in place",
       [](const fs::path& d, Fixture&) { write_file(d / "sub/model.safetensors", "W"); }, false,
       true},
      {"digest folder replaced by a link to a copy inside the root",
       [](const fs::path& d, Fixture& f) {
         fs::rename(d.parent_path(), f.root / "copy");
         make_symlink(f.root / "copy", d.parent_path());
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Json entry =
        f.bundle_entry("folder", {{"config.json", "{}"}, {"sub/model.safetensors", "w"}});
    f.save({entry});
    c.change(fs::path(entry.at("path").as_string()), f);
    EXPECT_EQ(MaterializationCache::record_is_intact(entry), c.intact);
    EXPECT_EQ(f.cache.record_files_present(entry), c.present);
  }
}

TEST(MaterializationStatus, BudgetFiguresAreExact) {
  struct Case {
    std::int64_t budget;
    std::int64_t available;
    bool over;
  };
  // The two entries use 5 + 7 = 12 bytes. A budget of 12 leaves 0 and is not exceeded, 11 is
  // exceeded and still reports 0 available rather than -1, and 100 leaves 88.
  for (const Case& c : std::vector<Case>{{12, 0, false}, {11, 0, true}, {100, 88, false}}) {
    SCOPED_TRACE(c.budget);
    Fixture f;
    // The budget belongs to the cache object and is not stored in the registry, so a second object
    // on the same root reports the same entries against its own figure.
    const MaterializationCache cache(f.root, c.budget);
    const Json a = f.file_entry("a", "12345");
    const Json b = f.file_entry("b", "1234567", std::string(64, 'b'));
    f.save({a, b});
    const Json status = cache.status();
    EXPECT_EQ(status.at("root"), Json(f.root.string()));
    EXPECT_EQ(status.at("entries"), Json(JsonArray{a, b}));  // registry order
    EXPECT_EQ(status.at("budget"), Json(JsonObject{{"bytes", c.budget},
                                                   {"used_bytes", 12},
                                                   {"available_bytes", c.available},
                                                   {"over_budget", c.over},
                                                   {"policy", "warn"}}));
  }

  Fixture f;
  const Json empty = f.cache.status();
  // Compares the text and not just the values, so the order of the members is fixed for whoever
  // prints or parses this report.
  EXPECT_EQ(base::write_json(empty),
            "{\"root\":" + base::write_json(Json(f.root.string())) +
                ",\"entries\":[],\"budget\":{\"bytes\":1000,\"used_bytes\":0,\"available_bytes\":"
                "1000,\"over_budget\":false,\"policy\":\"warn\"}}");
  EXPECT_EQ(base::write_json(f.cache.summary()), "{\"entries\":0,\"bytes\":0}");
}

TEST(MaterializationStatus, PreVerifiedEntriesCountWithoutACheck) {
  Fixture f;
  const Json kept = f.file_entry("kept", "abc");
  const Json gone = f.file_entry("gone", "defg", std::string(64, 'b'));
  // With its file deleted, this entry fails a check of the disk. It can only be counted when its
  // id is passed as already verified.
  fs::remove(fs::path(gone.at("path").as_string()));
  Json registry = detail::empty_registry();
  for (const Json& e : {kept, gone}) registry["entries"][e.at("id").as_string()] = e;
  // A document given is used as it is: nothing is loaded (there is no registry file).
  const auto used = [&](const std::set<std::string>& ids) {
    return f.cache.status(registry, ids).at("budget").at("used_bytes");
  };
  // "abc" has 3 bytes and "defg" has 4. Without ids only the entry still on disk counts, giving 3;
  // naming the deleted one gives 3 + 4 = 7. An id that is not in the registry adds nothing.
  EXPECT_EQ(used({}), Json(3));
  EXPECT_EQ(used({gone.at("id").as_string()}), Json(7));
  EXPECT_EQ(used({std::string(64, 'f')}), Json(3));
  EXPECT_EQ(f.cache.status(registry, {gone.at("id").as_string()}).at("entries").size(), 2u);
}

TEST(MaterializationStatus, UnreadableFileFailsStatusButNotSummary) {
  Fixture f;
  const Json entry = f.file_entry("m", "weights");
  f.save({entry});
  const std::string path = entry.at("path").as_string();
  // The fault applies to every open of this file, so it still holds for the second call below. A
  // file that cannot be opened is an error and not a changed file: dropping the entry silently
  // would make the used bytes too low.
  base::inject_fs_fault({.operation = base::FsOperation::Open,
                         .path_contains = path,
                         .error = EACCES,
                         .every = true});
  EXPECT_EQ(message_of([&] { f.cache.status(); }), "cannot hash materialization input: " + path);
  EXPECT_EQ(message_of([&] { f.cache.verified_entries_for_archive("/a.vellox"); }),
            "cannot hash materialization input: " + path);
  // Needs only the type and size of the file and opens nothing, so it still answers while the
  // contents cannot be read.
  EXPECT_EQ(f.cache.summary(), (Json(JsonObject{{"entries", 1}, {"bytes", 7}})));
  base::clear_fs_faults();
}

TEST(MaterializationStatus, EntriesOfOneArchiveMatchByResolvedPath) {
  Fixture f;
  make_dir(f.dir / "home");
  make_dir(f.dir / "archives");
  const fs::path archive = f.dir / "archives/family.gguffamily.vellox";
  write_file(archive, "archive");
  // Has the same bytes as the archive but another path. It must give no entries below, because the
  // match goes by the recorded path and not by content.
  write_file(f.dir / "copy.gguffamily.vellox", "archive");
  make_symlink(archive, f.dir / "link.vellox");
  const Json a = f.file_entry("a", "1", DIGEST, archive.string());
  const Json b = f.file_entry("b", "22", DIGEST, archive.string());
  const Json changed = f.file_entry("c", "333", DIGEST, archive.string());
  const Json other = f.file_entry("d", "4444", DIGEST, (f.dir / "other.vellox").string());
  // Three other bytes in place of "333": the size still fits, so it is the digest that keeps this
  // entry out of the answer.
  write_file(fs::path(changed.at("path").as_string()), "xyz");
  f.save({a, b, changed, other});

  // Makes "~" in the list below stand for the temporary folder. The four spellings, direct, by
  // home, through a link and with "..", resolve to one path and must give the same two entries.
  const EnvVar home("HOME", f.dir.path().c_str());
  for (const fs::path& asked :
       {archive, fs::path("~/archives/family.gguffamily.vellox"), f.dir / "link.vellox",
        f.dir / "archives/../archives/family.gguffamily.vellox"}) {
    SCOPED_TRACE(asked.string());
    EXPECT_EQ(Json(f.cache.verified_entries_for_archive(asked)), Json(JsonArray{a, b}));
  }
  EXPECT_TRUE(f.cache.verified_entries_for_archive(f.dir / "copy.gguffamily.vellox").empty());
  EXPECT_FALSE(f.cache.entry_summary(std::string(64, 'e')));

  // The summary's record is a copy: changing it leaves the next answer alone.
  std::optional<Json> copy = f.cache.entry_summary(a.at("id").as_string());
  ASSERT_TRUE(copy);
  (*copy)["label"] = "changed";
  EXPECT_EQ(f.cache.entry_summary(a.at("id").as_string()), a);
}

}  // namespace
