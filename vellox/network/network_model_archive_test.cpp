/*
 * Exercises the reading and receipt functions of the network model archive against real folders
 * built in a temporary directory. The tests follow the order in which the functions depend on one
 * another: root, manifest, source contents, receipt, and finally the candidate list that combines
 * them. Refusals are mostly driven by tables: a case starts from a valid folder, an edit breaks
 * one thing, and thrown_by turns the resulting exception into a kind and a message to compare.
 * Because the messages are compared word for word, changing an error text or the order of two
 * checks shows up here. The fixtures write a fresh folder for each case, so an edit does not leak
 * into the next one.
 */
#include "vellox/network/network_model_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/testing/network_models.hpp"

namespace {

namespace fs = std::filesystem;
namespace nma = vellox::network_model_archive;
using base::Json;
using base::JsonObject;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::errors::IntegrityError;
using vellox::errors::UnsafePathError;
using vellox::errors::VelloxError;
using vellox::testing::network_model_manifest;
using vellox::testing::network_plan_id;
using vellox::testing::NetworkModelFile;
using vellox::testing::write_network_model;

using base::testing::ScopedEnv;

// The message of what `action` throws, with the exact class it was thrown as.
struct Thrown {
  // Holds the class name, "VelloxError with cause" when another exception is nested,
  // "system_error" followed by the error number, or "nothing" when the action returned normally.
  std::string kind;
  std::string message;
};
// Runs the action and turns its exception into a value, so a table can compare class and text
// together. The two specific classes are caught ahead of VelloxError; in the other order, a
// handler for a common base would take them first and their names would be lost. An exception
// outside these families is not caught and reaches the test framework.
Thrown thrown_by(const std::function<void()>& action) {
  try {
    action();
  } catch (const IntegrityError& e) {
    return {"IntegrityError", e.what()};
  } catch (const UnsafePathError& e) {
    return {"UnsafePathError", e.what()};
  } catch (const VelloxError& e) {
    // std::throw_with_nested throws an unnamed type derived from both the given error and
    // std::nested_exception. Its typeid therefore differs from VelloxError itself, which is how a
    // plain error is told from one that carries a cause.
    if (typeid(e) == typeid(VelloxError)) return {"VelloxError", e.what()};
    // A cause is carried as a nested exception around the service error itself.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    // nested_ptr is null when the wrapper was built while no exception was being handled, so the
    // base class alone does not prove that there is a cause.
    if (nested != nullptr && nested->nested_ptr() != nullptr) {
      return {"VelloxError with cause", e.what()};
    }
    return {"other VelloxError", e.what()};
  } catch (const std::system_error& e) {
    // std::filesystem::filesystem_error derives from std::system_error, so both arrive here. The
    // message is left blank because its wording depends on the platform and the path; the error
    // number in the kind is what gets compared.
    return {"system_error " + std::to_string(e.code().value()), ""};
  }
  return {"nothing", ""};
}

// The contents are 20 and 2 bytes long, which gives the total of 22 that later tests expect. The
// second file lies in a subfolder so that nested paths are covered as well. Changing either text
// changes those expected numbers.
const std::vector<NetworkModelFile> TWO_FILES = {
    {.path = "model.gguf", .content = "weights of the model"},
    {.path = "sub/config.json", .content = "{}"},
};

// ---- Root and manifests -------------------------------------------------------------------------

TEST(NetworkModelRoot, DefaultsBesideTheDatabaseAndHonoursTheVariable) {
  TempDir dir;
  make_dir(dir / "state");
  make_symlink(dir / "state", dir / "linked");
  // The default root is resolved, and the temporary directory may itself be reached through a
  // link, so the expectation has to start from the canonical path.
  const fs::path resolved_state = fs::canonical(dir / "state");
  {
    // The variable must be truly absent here, because an empty value already counts as set and
    // would bypass the database folder.
    ScopedEnv unset("VELLOX_RAZOD_MODEL_ROOT", std::nullopt);
    // The database is named through the link "linked", yet the result lies under "state": the link
    // is resolved before "razod/agent-state.models" is joined.
    EXPECT_EQ(nma::network_model_root(dir / "linked" / "console.db"),
              resolved_state / "razod" / "agent-state.models");
    // The folder need not exist.
    EXPECT_EQ(nma::network_model_root(dir / "absent" / "console.db"),
              fs::canonical(dir.path()) / "absent" / "razod" / "agent-state.models");
  }
  {
    // HOME points at the temporary directory so that "~/models" has a known expansion. The
    // expected path is not made canonical, since the value of the variable is expanded but its
    // links are not resolved.
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv root("VELLOX_RAZOD_MODEL_ROOT", std::string("~/models"));
    EXPECT_EQ(nma::network_model_root(dir / "state" / "console.db"), dir / "models");
  }
  {
    // An empty value does not fall back to the database folder. It yields the path ".", the
    // current directory.
    ScopedEnv empty("VELLOX_RAZOD_MODEL_ROOT", std::string());
    EXPECT_EQ(nma::network_model_root(dir / "state" / "console.db"), fs::path("."));
  }
}

// Only a link in the last component is refused. "link" is itself a link and fails, while
// "parent/models" merely passes through one and is accepted in its resolved form. A plain file
// gives the service's own error, but a missing root keeps the file system's ENOENT, so callers can
// tell the two apart.
TEST(NetworkModelRoot, RefusesALinkedOrMissingRoot) {
  TempDir dir;
  make_dir(dir / "real");
  make_dir(dir / "real" / "models");
  make_symlink(dir / "real" / "models", dir / "link");
  make_symlink(dir / "real", dir / "parent");
  write_file(dir / "file", "x");

  EXPECT_EQ(thrown_by([&] { nma::resolve_model_root(dir / "link"); }).message,
            "network model root cannot be a symbolic link");
  EXPECT_EQ(nma::resolve_model_root(dir / "parent" / "models"),
            fs::canonical(dir / "real" / "models"));
  EXPECT_EQ(thrown_by([&] { nma::resolve_model_root(dir / "file"); }).message,
            "network model root is unavailable");
  EXPECT_EQ(thrown_by([&] { nma::resolve_model_root(dir / "missing"); }).kind,
            "system_error " + std::to_string(ENOENT));
}

TEST(NetworkModelManifest, LoadsTheNormalizedRecord) {
  TempDir dir;
  const std::string id = network_plan_id(1);
  write_network_model(dir.path(), id, TWO_FILES);
  // The loader returns paths below the resolved root, so the expected paths are built from the
  // canonical directory even though the call is given the unresolved one.
  const fs::path root = fs::canonical(dir.path());

  const nma::NetworkModel model = nma::load_network_model_manifest(dir.path(), id);
  EXPECT_EQ(model.entry, root / id);
  EXPECT_EQ(model.artifacts_root, root / id / "artifacts");
  EXPECT_EQ(model.origin_plan_id, id);
  EXPECT_EQ(model.repository, "org/model");
  EXPECT_EQ(model.resolved_commit, std::string(40, 'c'));
  EXPECT_EQ(model.transport_revision_id, std::string(64, 'd'));
  ASSERT_EQ(model.files.size(), 2u);
  EXPECT_EQ(model.files[1], (nma::ModelFile{.artifact_id = std::string(64, 'a'),
                                            .path = "sub/config.json",
                                            .bytes = 2,
                                            .sha256 = vellox::format::sha256_bytes("{}")}));
  // 20 bytes for "model.gguf" plus 2 for "sub/config.json".
  EXPECT_EQ(model.logical_bytes, 22);
  EXPECT_EQ(model.artifact_id, std::string(64, 'a'));
  EXPECT_EQ(model.source, root / id / "artifacts" / std::string(64, 'a'));
}

// Each case breaks one aspect of a valid model and names the exact error. An edit works in one of
// two ways: it changes the JSON held in memory, which the loop then stores, or it changes the disk
// itself, which the loop leaves as it is.
TEST(NetworkModelManifest, RefusesEveryBrokenManifest) {
  const std::string id = network_plan_id(2);
  using Edit = std::function<void(Json & manifest, const fs::path& entry)>;
  // The returned edit captures by copy because it runs long after this helper has returned;
  // references to the parameters would dangle. The same holds for write_raw.
  const auto set_file = [](std::size_t index, const char* key, Json value) {
    return [=](Json& m, const fs::path&) { m["files"].at(index)[key] = value; };
  };
  // Stores the text directly instead of going through a Json value, which makes it possible to
  // test bytes that no Json value would produce, such as an empty file, invalid UTF-8 or a
  // byte-order mark.
  const auto write_raw = [](std::string text) {
    return [=](Json&, const fs::path& entry) { write_file(entry / "vellox-model.json", text); };
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string kind;
    std::string message;
  };
  // Where a rule could be hidden by another, the case keeps the rest consistent. "bytes
  // fractional" uses 20.0, the right size in the wrong number type, so the type alone is refused.
  // "physical bytes off" claims 23 where the files add up to 22, and "file count off by one"
  // claims 3 where two are listed. File paths fail with UnsafePathError, the other descriptor
  // fields with the general descriptor message.
  const std::vector<Case> cases = {
      {"folder is a link to a real model",
       [](Json&, const fs::path& entry) {
         // The complete model stays reachable through the link, so nothing but the link itself can
         // cause the refusal.
         fs::rename(entry, entry.string() + ".real");
         make_symlink(entry.string() + ".real", entry);
       },
       "VelloxError", "network model entry is unavailable"},
      {"folder missing", [](Json&, const fs::path& entry) { fs::remove_all(entry); }, "VelloxError",
       "network model entry is unavailable"},
      {"manifest missing",
       [](Json&, const fs::path& entry) { fs::remove(entry / "vellox-model.json"); },
       "system_error " + std::to_string(ENOENT), ""},
      {"manifest is a link",
       [](Json&, const fs::path& entry) {
         // The link leads to an intact manifest in the same folder, which shows that its contents
         // do not matter once the entry is a link.
         fs::rename(entry / "vellox-model.json", entry / "real.json");
         make_symlink(entry / "real.json", entry / "vellox-model.json");
       },
       "VelloxError", "network model metadata is unsafe"},
      {"manifest empty", write_raw(""), "VelloxError", "network model metadata is unsafe"},
      {"manifest is an array", write_raw("[]"), "VelloxError",
       "network model metadata is malformed"},
      {"manifest not UTF-8", write_raw("{\"repository\": \"\xff\"}"), "VelloxError with cause",
       "network model metadata is unreadable"},
      {"manifest with a byte-order mark", write_raw("\xef\xbb\xbf{}"), "VelloxError with cause",
       "network model metadata is unreadable"},
      {"other format", [](Json& m, const fs::path&) { m["format"] = "vellox-model"; },
       "VelloxError", "network model manifest is malformed"},
      {"version as text", [](Json& m, const fs::path&) { m["version"] = "1"; }, "VelloxError",
       "network model manifest is malformed"},
      {"version true", [](Json& m, const fs::path&) { m["version"] = true; }, "VelloxError",
       "network model manifest is malformed"},
      {"origin plan id of another folder",
       [](Json& m, const fs::path&) { m["origin_plan_id"] = network_plan_id(3); }, "VelloxError",
       "network model manifest is malformed"},
      {"empty repository", [](Json& m, const fs::path&) { m["repository"] = ""; }, "VelloxError",
       "network model manifest is malformed"},
      {"commit in upper case",
       [](Json& m, const fs::path&) { m["resolved_commit"] = std::string(40, 'C'); }, "VelloxError",
       "network model manifest is malformed"},
      {"revision of 63 digits",
       [](Json& m, const fs::path&) { m["transport_revision_id"] = std::string(63, 'd'); },
       "VelloxError", "network model manifest is malformed"},
      {"no files",
       [](Json& m, const fs::path&) {
         // The count is set to 0 together with the list. Otherwise the mismatch between 2 and 0
         // would be enough to refuse the manifest, and the empty list would go untested.
         m["files"] = Json::array();
         m["totals"]["files"] = 0;
       },
       "VelloxError", "network model manifest is malformed"},
      {"file count off by one", [](Json& m, const fs::path&) { m["totals"]["files"] = 3; },
       "VelloxError", "network model manifest is malformed"},
      {"totals not an object", [](Json& m, const fs::path&) { m["totals"] = 2; }, "VelloxError",
       "network model manifest is malformed"},
      {"descriptor not an object", [](Json& m, const fs::path&) { m["files"].at(1) = "x"; },
       "VelloxError", "network model file descriptor is malformed"},
      {"ordinal out of sequence", set_file(1, "ordinal", 2), "VelloxError",
       "network model file descriptor is malformed"},
      {"bytes true", set_file(0, "bytes", true), "VelloxError",
       "network model file descriptor is malformed"},
      {"bytes negative", set_file(0, "bytes", -1), "VelloxError",
       "network model file descriptor is malformed"},
      {"bytes fractional", set_file(0, "bytes", 20.0), "VelloxError",
       "network model file descriptor is malformed"},
      {"sha256 in upper case", set_file(0, "sha256", std::string(64, 'A')), "VelloxError",
       "network model file descriptor is malformed"},
      {"artifact id missing",
       [](Json& m, const fs::path&) { m["files"].at(0).as_object().erase("artifact_id"); },
       "VelloxError", "network model file descriptor is malformed"},
      {"absolute path", set_file(0, "path", "/etc/passwd"), "UnsafePathError",
       "unsafe archive path: '/etc/passwd'"},
      {"dot-dot component", set_file(0, "path", "a/../b"), "UnsafePathError",
       "unsafe archive path: 'a/../b'"},
      {"backslash", set_file(0, "path", "a\\b"), "UnsafePathError",
       "unsafe archive path: 'a\\\\b'"},
      {"trailing slash", set_file(0, "path", "a/"), "UnsafePathError",
       "non-canonical archive path: 'a/'"},
      {"physical bytes off", [](Json& m, const fs::path&) { m["totals"]["physical_bytes"] = 23; },
       "VelloxError", "network model manifest accounting is inconsistent"},
      {"every file empty",
       [](Json& m, const fs::path&) {
         // Both sizes and the total become 0, so the sum agrees with the total; what is refused is
         // a model of zero bytes. A single empty file beside a non-empty one is accepted, as the
         // next test shows.
         m["files"].at(0)["bytes"] = 0;
         m["files"].at(1)["bytes"] = 0;
         m["totals"]["physical_bytes"] = 0;
       },
       "VelloxError", "network model manifest accounting is inconsistent"},
      {"two artifacts", set_file(1, "artifact_id", std::string(64, 'b')), "VelloxError",
       "network model manifest accounting is inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Json manifest = network_model_manifest(id, TWO_FILES);
    const fs::path entry = write_network_model(dir.path(), id, TWO_FILES);
    c.edit(manifest, entry);
    // Stores the edited JSON only while the manifest on disk is still the original regular file;
    // otherwise the edit already prepared the disk and must not be overwritten. With a removed
    // folder, for example, the first condition is false and nothing is written. The comparison
    // relies on write_network_model storing exactly the text that base::write_json gives: if the
    // two formats drifted apart, edits made in memory would no longer reach the disk.
    if (fs::exists(entry / "vellox-model.json") && !fs::is_symlink(entry / "vellox-model.json") &&
        read_file(entry / "vellox-model.json") ==
            base::write_json(network_model_manifest(id, TWO_FILES))) {
      write_file(entry / "vellox-model.json", base::write_json(manifest));
    }
    const Thrown got = thrown_by([&] { nma::load_network_model_manifest(dir.path(), id); });
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
  }
}

// The root does not exist, so a loader that looked at it first would report a not-found error.
// Getting the identity message proves that the id is checked earlier. The two ids fail for
// different reasons: upper-case digits, and 63 digits instead of 64.
TEST(NetworkModelManifest, ChecksTheIdentityBeforeTheRootAndKeepsLenientCases) {
  for (const std::string& id : {std::string(64, 'A'), std::string(63, 'a')}) {
    EXPECT_EQ(
        thrown_by([&] { nma::load_materialized_model_manifest("/nonexistent/root", id); }).message,
        "network model identity is invalid");
  }

  TempDir dir;
  const std::string id = network_plan_id(4);
  // Two artifacts load as a materialized model; a repeated key keeps its last value; a file of
  // zero bytes is fine while the total is not zero.
  const std::vector<NetworkModelFile> files = {
      {.path = "a.bin", .content = "abc"},
      {.path = "empty", .content = "", .artifact_id = std::string(64, 'b')},
  };
  std::string text = base::write_json(network_model_manifest(id, files));
  // Position 1 is just behind the opening brace, so the extra "repository" comes before the
  // generated one. The later value "org/model" must win.
  text.insert(1, "\"repository\":\"first/value\",");
  // This call creates the folders and files; the next line then replaces only the manifest with
  // the text that holds the repeated key.
  write_network_model(dir.path(), id, files, network_model_manifest(id, files));
  write_file(dir / id / "vellox-model.json", text);
  const nma::MaterializedModel model = nma::load_materialized_model_manifest(dir.path(), id);
  EXPECT_EQ(model.repository, "org/model");
  EXPECT_EQ(model.files.size(), 2u);
  // 3 bytes of "abc" plus 0 bytes of the empty file.
  EXPECT_EQ(model.logical_bytes, 3);
}

TEST(NetworkModelManifest, ReadsUpToItsBoundExactly) {
  TempDir dir;
  const std::string id = network_plan_id(5);
  write_network_model(dir.path(), id, TWO_FILES);
  const std::string text = base::write_json(network_model_manifest(id, TWO_FILES));
  const fs::path path = dir / id / "vellox-model.json";

  // Trailing spaces are legal in JSON, so the padding changes the size and nothing else. At
  // exactly 33554432 bytes the manifest loads; one more space makes it 33554433 and it is refused
  // as unsafe, although the text would still parse.
  write_file(path, text + std::string(nma::MAX_MANIFEST_BYTES - text.size(), ' '));
  EXPECT_EQ(nma::load_network_model_manifest(dir.path(), id).files.size(), 2u);
  write_file(path, text + std::string(nma::MAX_MANIFEST_BYTES + 1 - text.size(), ' '));
  EXPECT_EQ(thrown_by([&] { nma::load_network_model_manifest(dir.path(), id); }).message,
            "network model metadata is unsafe");
}

TEST(NetworkModelDocuments, WritesAtomicallyAndHashes) {
  TempDir dir;
  const fs::path target = dir / "receipt.json";
  write_file(target, "old");
  // The keys are given as "b", "a" and must come out sorted, with "é" kept as UTF-8 and a newline
  // at the end. Receipts depend on this fixed form.
  nma::write_json_atomic(target, JsonObject{{"b", 1}, {"a", "é"}});
  EXPECT_EQ(read_file(target), "{\"a\":\"é\",\"b\":1}\n");
  EXPECT_EQ(base::testing::mode_of(target), 0600u);
  // A leftover temporary file would show up as a second name in the folder.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"receipt.json"});

  // A failing sync and a failing rename both strike before the new file has taken the old one's
  // place. In either case the old text must survive and the temporary file must be gone. The call
  // reports the failure instead of hiding it.
  for (const base::FsOperation operation : {base::FsOperation::Fsync, base::FsOperation::Rename}) {
    base::inject_fs_fault({.operation = operation, .error = EIO});
    EXPECT_THROW(nma::write_json_atomic(target, JsonObject{{"c", 2}}), std::system_error);
    // Clears the fault before the folder is inspected, so that it cannot affect the checks or the
    // next round.
    base::clear_fs_faults();
    EXPECT_EQ(read_file(target), "{\"a\":\"é\",\"b\":1}\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"receipt.json"});
  }

  write_file(dir / "empty", "");
  // This is the well-known SHA-256 of empty input; a file of zero bytes is hashed like any other
  // and is not an error.
  EXPECT_EQ(nma::file_sha256(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::vector<std::string> stages;
  nma::report_stage([&](const std::string& s) { stages.push_back(s); }, "packing");
  // nullptr becomes an empty std::function. Calling that would throw std::bad_function_call, so
  // report_stage has to test it first.
  nma::report_stage(nullptr, "ignored");
  EXPECT_EQ(stages, std::vector<std::string>{"packing"});
}

// A label has one leading letter or digit and up to 127 further characters, so 128 characters pass
// and 129 do not. The digest followed by a newline guards against a pattern match that tolerates a
// final line break: the whole text has to match.
TEST(NetworkModelPatterns, MatchWholeTexts) {
  EXPECT_TRUE(nma::matches_safe_label("network-0123456789abcdef01234567"));
  EXPECT_TRUE(nma::matches_safe_label(std::string(128, 'a')));
  for (const std::string& label : {std::string(), std::string(129, 'a'), std::string(".hidden"),
                                   std::string("-x"), std::string("a/b"), std::string("a b")}) {
    EXPECT_FALSE(nma::matches_safe_label(label)) << label;
  }
  EXPECT_FALSE(nma::matches_digest_64(std::string(64, 'a') + "\n"));
  EXPECT_FALSE(nma::matches_digest_40(std::string(39, '0')));
}

// ---- Source verification ------------------------------------------------------------------------

struct SourceFixture {
  // Declared first, so it is destroyed last and the folder outlives the other members.
  TempDir dir;
  std::string id = network_plan_id(6);
  fs::path entry;
  SourceFixture(const std::vector<NetworkModelFile>& files = TWO_FILES) {
    entry = write_network_model(dir.path(), id, files);
  }
  // Reads the manifest from disk again on each call. A test that damages the folder therefore
  // takes its model beforehand and checks the damaged folder against that earlier record.
  nma::NetworkModel model() const { return nma::load_network_model_manifest(dir.path(), id); }
  fs::path source() const { return model().source; }
};

TEST(NetworkModelSource, ReturnsTheDirectoryManifestOfAnExactFolder) {
  SourceFixture fixture;
  make_dir(fixture.source() / "empty-folder");  // folders are not compared with the manifest
  const Json manifest = nma::verify_network_model_source(fixture.model());
  // The result is compared with the manifest computed independently for the same folder, the empty
  // subfolder included, so verification adds nothing to it and leaves nothing out.
  EXPECT_EQ(manifest, vellox::mlx_runtime::directory_manifest(fixture.source()));
  EXPECT_EQ(manifest.at("logical_bytes"), Json(22));
}

TEST(NetworkModelSource, RefusesEveryDifferenceFromTheManifest) {
  using Edit = std::function<void(const fs::path& source, const fs::path& artifacts)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string kind;
    std::string message;
  };
  // Entries that are links or special files give VelloxError, while ordinary files that disagree
  // with the manifest give IntegrityError. The link to a folder has its own message, distinct from
  // links to files and dangling links. The ASSERT_EQ in the pipe case leaves only the lambda when
  // it fails; the rest of the case still runs.
  const std::vector<Case> cases = {
      {"link to a folder",
       [](const fs::path& s, const fs::path&) { make_symlink(s / "sub", s / "linked"); },
       "VelloxError", "network model source contains an unsafe directory"},
      {"link to a file",
       [](const fs::path& s, const fs::path&) { make_symlink(s / "model.gguf", s / "x"); },
       "VelloxError", "network model source contains an unsafe file"},
      {"dangling link",
       [](const fs::path& s, const fs::path&) { make_symlink(s / "nothing", s / "x"); },
       "VelloxError", "network model source contains an unsafe file"},
      {"named pipe",
       [](const fs::path& s, const fs::path&) { ASSERT_EQ(::mkfifo((s / "p").c_str(), 0600), 0); },
       "VelloxError", "network model source contains an unsafe file"},
      {"source is a link to a correct copy",
       [](const fs::path& s, const fs::path&) {
         // The moved folder is still a perfect copy, so comparing contents would find nothing
         // wrong; the link in place of the source has to be noticed by itself.
         fs::rename(s, s.string() + ".copy");
         make_symlink(s.string() + ".copy", s);
       },
       "VelloxError", "network model source tree is unsafe"},
      {"artifacts folder is a link",
       [](const fs::path&, const fs::path& a) {
         // Here the link is one level above the source. Looking only at the source folder would
         // miss it, because the path below the link leads to a real folder.
         fs::rename(a, a.string() + ".real");
         make_symlink(a.string() + ".real", a);
       },
       "VelloxError", "network model source tree is unsafe"},
      {"extra empty file",
       [](const fs::path& s, const fs::path&) { write_file(s / "sub" / "extra", ""); },
       "IntegrityError", "network model source does not match its origin manifest"},
      {"one changed byte",
       [](const fs::path& s, const fs::path&) {
         // The new text is also 20 bytes long, so the size still agrees and only the SHA-256
         // reveals the change.
         write_file(s / "model.gguf", "weights of the modeL");
       },
       "IntegrityError", "network model source does not match its origin manifest"},
      {"name in another letter case",
       [](const fs::path& s, const fs::path&) { fs::rename(s / "model.gguf", s / "Model.gguf"); },
       "IntegrityError", "network model source does not match its origin manifest"},
      {"listed file missing",
       [](const fs::path& s, const fs::path&) { fs::remove(s / "sub" / "config.json"); },
       "IntegrityError", "network model source closure is incomplete"},
      // Walk order decides between two faults: a folder's entries before those of its
      // subfolders, and subfolder entries before file entries.
      {"root file before subfolder contents",
       [](const fs::path& s, const fs::path&) {
         // Both faults exist at once. The link inside "sub" would be reported as an unsafe file,
         // but "z-extra" in the root folder is met first, so the mismatch is reported.
         make_symlink(s / "nothing", s / "sub" / "a-link");
         write_file(s / "z-extra", "");
       },
       "IntegrityError", "network model source does not match its origin manifest"},
      {"subfolder entry before file entry",
       [](const fs::path& s, const fs::path&) {
         // By name, "a-extra" would come before "z-linked", yet the linked folder is reported:
         // subfolder entries are checked ahead of the files beside them.
         write_file(s / "a-extra", "");
         make_symlink(s / "sub", s / "z-linked");
       },
       "VelloxError", "network model source contains an unsafe directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceFixture fixture;
    // Loaded before the edit, so the record describes the intact model and verification has to
    // find the damage on disk by itself.
    const nma::NetworkModel model = fixture.model();
    c.edit(model.source, model.artifacts_root);
    const Thrown got = thrown_by([&] { nma::verify_network_model_source(model); });
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
  }
}

// The manifest counts 5 + 5 = 10 bytes, but the folder holds one "w.bin" of 5. Loading accepts the
// repeated path, and the one file on disk matches its entry, so the duplicate is caught only when
// the byte totals are compared at the end.
TEST(NetworkModelSource, AFileListedTwiceFailsTheTreeAccounting) {
  SourceFixture fixture(
      {{.path = "w.bin", .content = "12345"}, {.path = "w.bin", .content = "12345"}});
  EXPECT_EQ(thrown_by([&] { nma::verify_network_model_source(fixture.model()); }).message,
            "network model tree accounting is inconsistent");
}

TEST(NetworkModelSource, AuxiliaryClosureLeavesTheWeightsOut) {
  const std::vector<NetworkModelFile> files = {
      {.path = "z.json", .content = "{\"z\":1}"},
      {.path = "model.gguf", .content = "weights"},
      {.path = "a/tokenizer.txt", .content = "tokens"},
  };
  const std::set<std::string> weights = {"model.gguf"};
  {
    SourceFixture fixture(files);
    write_file(fixture.source() / "model.gguf", "changed weights");  // never read
    const auto [retained, total] = nma::auxiliary_file_closure(fixture.model(), weights);
    // The order is that of the manifest, with "z.json" ahead of "a/tokenizer.txt", and not
    // alphabetical. The total below is 7 + 6 = 13 and leaves the weights out.
    EXPECT_EQ(retained, (std::vector<nma::RetainedFile>{
                            {"z.json", 7, vellox::format::sha256_bytes("{\"z\":1}")},
                            {"a/tokenizer.txt", 6, vellox::format::sha256_bytes("tokens")}}));
    EXPECT_EQ(total, 13);
    EXPECT_EQ(nma::to_json(retained[1]),
              Json(JsonObject{{"path", "a/tokenizer.txt"},
                              {"bytes", 6},
                              {"sha256", vellox::format::sha256_bytes("tokens")}}));
    // Excluding a name that the manifest does not list is not an error, and excluding every file
    // gives an empty list with a total of 0.
    const auto [none, zero] = nma::auxiliary_file_closure(
        fixture.model(), {"z.json", "model.gguf", "a/tokenizer.txt", "not/listed"});
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(zero, 0);
  }
  using Edit = std::function<void(const fs::path& source)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string kind;
    std::string message;
  };
  // The changed companion is still 7 bytes long, so its digest has to be compared. The messages
  // differ from those of the full source check, which lets a caller see which of the two checks
  // failed.
  const std::vector<Case> cases = {
      {"companion changed", [](const fs::path& s) { write_file(s / "z.json", "{\"z\":2}"); },
       "IntegrityError", "network model auxiliary files changed"},
      {"companion added", [](const fs::path& s) { write_file(s / "extra", ""); }, "IntegrityError",
       "network model auxiliary files changed"},
      {"companion missing", [](const fs::path& s) { fs::remove(s / "a" / "tokenizer.txt"); },
       "IntegrityError", "network model auxiliary closure is incomplete"},
      {"excluded weights replaced by a link",
       [](const fs::path& s) {
         // The weights are excluded from the comparison of contents but not from the check of the
         // entry type: a link under their name is still refused.
         fs::remove(s / "model.gguf");
         make_symlink(s / "z.json", s / "model.gguf");
       },
       "VelloxError", "network model auxiliary file is unsafe"},
      {"linked subfolder", [](const fs::path& s) { make_symlink(s / "a", s / "b"); }, "VelloxError",
       "network model auxiliary tree is unsafe"},
      {"source is a link",
       [](const fs::path& s) {
         fs::rename(s, s.string() + ".copy");
         make_symlink(s.string() + ".copy", s);
       },
       "VelloxError", "network model auxiliary tree is unsafe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceFixture fixture(files);
    const nma::NetworkModel model = fixture.model();
    c.edit(model.source);
    const Thrown got = thrown_by([&] { nma::auxiliary_file_closure(model, weights); });
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
  }
}

// ---- Protection receipt -------------------------------------------------------------------------

const std::string ARCHIVE_CONTENT = "archive bytes";

// Builds a receipt that the loader accepts in the given state, so that a test can break one field
// and know what caused the refusal. The tree digest and the archive are added for "prepared" and
// "protected" only, since a "retained" model has no archive.
Json valid_receipt(const std::string& state) {
  Json receipt = JsonObject{{"format", "vellox-network-model-protection"},
                            {"version", 1},
                            {"origin_plan_id", network_plan_id(7)},
                            {"repository", "org/model"},
                            {"resolved_commit", std::string(40, 'c')},
                            {"transport_revision_id", std::string(64, 'd')},
                            {"logical_bytes", 22},
                            {"state", state},
                            {"codec", "zediduradi-v1"},
                            {"model_format", "gguf"},
                            {"verified", true}};
  if (state != "retained") {
    receipt["tree_sha256"] = std::string(64, 'e');
    // Size and digest are derived from ARCHIVE_CONTENT, the same text that ReceiptFixture writes
    // to the archive file. The two agree by construction, here at 13 bytes.
    receipt["archive"] = JsonObject{{"filename", "model.zediduradi.vellox"},
                                    {"bytes", static_cast<std::int64_t>(ARCHIVE_CONTENT.size())},
                                    {"sha256", vellox::format::sha256_bytes(ARCHIVE_CONTENT)}};
  }
  return receipt;
}

// A resolved model folder holding `receipt` and the archive it names.
struct ReceiptFixture {
  TempDir dir;
  fs::path entry;
  explicit ReceiptFixture(const Json& receipt) {
    // The path is canonical because the loader looks for the archive directly inside the folder's
    // resolved path. An unresolved temporary directory could make valid receipts fail. The folder
    // gets no model manifest; the receipt is read without one.
    entry = fs::canonical(dir.path()) / network_plan_id(7);
    make_dir(entry);
    write_file(entry / "model.zediduradi.vellox", ARCHIVE_CONTENT);
    write_file(entry / "vellox-archive.json", vellox::format::canonical_json(receipt));
  }
};

// A missing receipt and a missing folder both give nullopt. A plain file in place of the folder
// fails with a different system error from not-found, and that one must propagate instead of
// passing for "no receipt".
TEST(NetworkModelReceipt, AbsentReceiptsAreNone) {
  TempDir dir;
  EXPECT_FALSE(nma::load_network_archive_receipt(dir.path()).has_value());
  EXPECT_FALSE(nma::load_network_archive_receipt(dir / "missing").has_value());
  write_file(dir / "file", "x");
  EXPECT_THROW(nma::load_network_archive_receipt(dir / "file"), std::system_error);
}

TEST(NetworkModelReceipt, ReadsValidReceiptsAsTheyAre) {
  for (const char* state : {"prepared", "protected", "retained"}) {
    SCOPED_TRACE(state);
    Json receipt = valid_receipt(state);
    // An unknown key has to come back untouched, since the caller receives the receipt as read and
    // not a rebuilt copy.
    receipt["unnamed_key"] = JsonObject{{"kept", true}};
    receipt["origin_plan_id"] = network_plan_id(8);  // only its form is checked
    ReceiptFixture fixture(receipt);
    EXPECT_EQ(nma::load_network_archive_receipt(fixture.entry), std::optional<Json>(receipt));
  }
  // A retained receipt needs no archive, and a malformed one is not looked at.
  Json retained = valid_receipt("retained");
  retained["archive"] = JsonObject{{"filename", "../x"}};
  ReceiptFixture fixture(retained);
  fs::remove(fixture.entry / "model.zediduradi.vellox");
  EXPECT_EQ(nma::load_network_archive_receipt(fixture.entry), std::optional<Json>(retained));
  // An archive of the recorded size but other contents passes: the digest is not recomputed.
  ReceiptFixture other(valid_receipt("protected"));
  // The replacement has the same 13 bytes in size. Loading a receipt is thus a cheap check of
  // presence and size, not a proof that the archive is intact.
  write_file(other.entry / "model.zediduradi.vellox", std::string(ARCHIVE_CONTENT.size(), 'x'));
  EXPECT_TRUE(nma::load_network_archive_receipt(other.entry).has_value());
}

TEST(NetworkModelReceipt, RefusesBrokenReceipts) {
  using Edit = std::function<void(Json & receipt)>;
  const auto set = [](const char* key, Json value) { return [=](Json& r) { r[key] = value; }; };
  const auto set_archive = [](const char* key, Json value) {
    return [=](Json& r) { r["archive"][key] = value; };
  };
  const std::string base_message = "network model protection receipt is malformed";
  const std::string archive_message = "network model archive receipt is malformed";
  struct Case {
    const char* name;
    const char* state;
    Edit edit;
    std::string message;
  };
  // Cases about the archive or the tree digest use "prepared" or "protected", because those fields
  // are not examined in a "retained" receipt and the damage would go unnoticed. A true in place of
  // a number is refused although it might convert to 1, and zero is refused for both byte counts.
  const std::vector<Case> cases = {
      {"other format", "retained", set("format", "vellox-network-model"), base_message},
      {"version 2", "retained", set("version", 2), base_message},
      {"state retired", "retained", set("state", "retired"), base_message},
      {"state as an array", "retained", set("state", Json(base::JsonArray{"protected"})),
       base_message},
      {"upper-case plan id", "protected", set("origin_plan_id", std::string(64, 'A')),
       base_message},
      {"logical bytes 0", "retained", set("logical_bytes", 0), base_message},
      {"logical bytes -1", "retained", set("logical_bytes", -1), base_message},
      {"logical bytes true", "retained", set("logical_bytes", true), base_message},
      {"logical bytes as text", "retained", set("logical_bytes", "22"), base_message},
      {"archive not an object", "prepared", set("archive", "model.zediduradi.vellox"),
       archive_message},
      {"filename with a slash", "prepared", set_archive("filename", "a/b"), archive_message},
      {"filename with a leading dot", "prepared", set_archive("filename", ".hidden"),
       archive_message},
      {"filename of 129 characters", "prepared", set_archive("filename", std::string(129, 'f')),
       archive_message},
      {"archive bytes 0", "prepared", set_archive("bytes", 0), archive_message},
      {"archive bytes true", "prepared", set_archive("bytes", true), archive_message},
      {"archive sha256 short", "protected", set_archive("sha256", std::string(63, 'a')),
       archive_message},
      {"no tree digest", "prepared", [](Json& r) { r.as_object().erase("tree_sha256"); },
       archive_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json receipt = valid_receipt(c.state);
    c.edit(receipt);
    ReceiptFixture fixture(receipt);
    const Thrown got = thrown_by([&] { nma::load_network_archive_receipt(fixture.entry); });
    EXPECT_EQ(got.kind, "VelloxError");
    EXPECT_EQ(got.message, c.message);
  }
}

TEST(NetworkModelReceipt, RefusesUnsafeFilesAndMissingArchives) {
  using Edit = std::function<void(const fs::path& entry)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
    // The default covers cases that expect a plain VelloxError. Only a case whose cause is nested,
    // such as text that does not parse, names its own kind.
    std::string kind = "VelloxError";
  };
  const fs::path archive = "model.zediduradi.vellox";
  // Edits that touch the archive capture its name by reference, which is valid because the name
  // and the table live in the same scope.
  const std::vector<Case> cases = {
      {"receipt empty", [](const fs::path& e) { write_file(e / "vellox-archive.json", ""); },
       "network model metadata is unsafe"},
      {"receipt is a link",
       [](const fs::path& e) {
         fs::rename(e / "vellox-archive.json", e / "other.json");
         make_symlink(e / "other.json", e / "vellox-archive.json");
       },
       "network model metadata is unsafe"},
      {"receipt is a folder",
       [](const fs::path& e) {
         fs::remove(e / "vellox-archive.json");
         make_dir(e / "vellox-archive.json");
       },
       "network model metadata is unsafe"},
      {"receipt not JSON", [](const fs::path& e) { write_file(e / "vellox-archive.json", "{"); },
       "network model metadata is unreadable", "VelloxError with cause"},
      {"receipt a list", [](const fs::path& e) { write_file(e / "vellox-archive.json", "[1]"); },
       "network model metadata is malformed"},
      {"archive deleted", [&](const fs::path& e) { fs::remove(e / archive); },
       "network model archive is unavailable"},
      {"archive replaced by a link",
       [&](const fs::path& e) {
         // The link leads to a file of exactly the recorded size, so a check that followed links
         // would accept it.
         fs::rename(e / archive, e / "elsewhere");
         make_symlink(e / "elsewhere", e / archive);
       },
       "network model archive is unavailable"},
      {"archive is a folder",
       [&](const fs::path& e) {
         fs::remove(e / archive);
         make_dir(e / archive);
       },
       "network model archive is unavailable"},
      {"archive one byte longer",
       [&](const fs::path& e) { write_file(e / archive, ARCHIVE_CONTENT + "x"); },
       "network model archive is unavailable"},
      {"archive one byte shorter",
       [&](const fs::path& e) { write_file(e / archive, ARCHIVE_CONTENT.substr(1)); },
       "network model archive is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptFixture fixture(valid_receipt("protected"));
    c.edit(fixture.entry);
    const Thrown got = thrown_by([&] { nma::load_network_archive_receipt(fixture.entry); });
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
  }
}

TEST(NetworkModelReceipt, ReadsUpToItsBoundExactly) {
  const Json receipt = valid_receipt("retained");
  const std::string text = vellox::format::canonical_json(receipt);
  ReceiptFixture fixture(receipt);
  // Padded with spaces to exactly 1048576 bytes, the receipt still loads; at 1048577 it is
  // refused. The state is "retained", so no archive check takes part in the outcome.
  write_file(fixture.entry / "vellox-archive.json",
             text + std::string(nma::MAX_RECEIPT_BYTES - text.size(), ' '));
  EXPECT_EQ(nma::load_network_archive_receipt(fixture.entry), std::optional<Json>(receipt));
  write_file(fixture.entry / "vellox-archive.json",
             text + std::string(nma::MAX_RECEIPT_BYTES + 1 - text.size(), ' '));
  EXPECT_EQ(thrown_by([&] { nma::load_network_archive_receipt(fixture.entry); }).message,
            "network model metadata is unsafe");
}

TEST(NetworkModelReceipt, TheFolderMustBeNamedByItsResolvedPath) {
  ReceiptFixture fixture(valid_receipt("protected"));
  // The receipt can be read through the alias, but the archive's resolved place is under the real
  // folder and not under the given path, so the receipt is refused.
  make_symlink(fixture.entry, fixture.dir / "linked");
  EXPECT_EQ(thrown_by([&] { nma::load_network_archive_receipt(fixture.dir / "linked"); }).message,
            "network model archive is unavailable");

  const fs::path previous = fs::current_path();
  // A relative path can only be tried from inside its parent folder, which changes the working
  // directory of the whole process. thrown_by hands back the error as a value, so the directory is
  // restored before the message is compared.
  fs::current_path(fixture.dir.path());
  const Thrown relative =
      thrown_by([&] { nma::load_network_archive_receipt(fixture.entry.filename()); });
  fs::current_path(previous);
  EXPECT_EQ(relative.message, "network model archive is unavailable");

  EXPECT_TRUE(nma::load_network_archive_receipt(fixture.entry).has_value());
  // A trailing slash or "." still names the same resolved folder and must not be mistaken for an
  // alias.
  EXPECT_TRUE(nma::load_network_archive_receipt(fixture.entry / "").has_value());
  EXPECT_TRUE(nma::load_network_archive_receipt(fixture.entry / ".").has_value());
}

TEST(NetworkModelReceipt, ProtectedReceiptRoundTrips) {
  TempDir dir;
  const std::string id = network_plan_id(9);
  const fs::path entry = write_network_model(dir.path(), id, TWO_FILES);
  const nma::NetworkModel model = nma::load_network_model_manifest(dir.path(), id);
  const std::string archive(1000, 'z');
  write_file(model.entry / "model.zediduradi-safetensors.vellox", archive);

  const Json receipt =
      nma::protected_receipt(model, {.archive = model.entry / "model.zediduradi-safetensors.vellox",
                                     .tree_sha256 = std::string(64, 'f'),
                                     .codec = "zediduradi-safetensors-v1",
                                     .model_format = "safetensors",
                                     .freed_bytes = 4096});
  // The assignments follow the order in which protected_receipt adds its members. The comparison
  // below is on the written text, so swapping two of them makes the test fail even with equal
  // values.
  Json expected = nma::receipt_base(model);
  expected["state"] = "protected";
  expected["codec"] = "zediduradi-safetensors-v1";
  expected["model_format"] = "safetensors";
  expected["tree_sha256"] = std::string(64, 'f');
  expected["archive"] = JsonObject{{"filename", "model.zediduradi-safetensors.vellox"},
                                   {"bytes", 1000},
                                   {"sha256", vellox::format::sha256_bytes(archive)}};
  // The physical size is that of the archive, 1000 bytes, while the freed bytes are passed through
  // as given; 4096 is not derived from any file here.
  expected["physical_bytes"] = 1000;
  expected["freed_bytes"] = 4096;
  expected["savings_measured"] = true;
  expected["verified"] = true;
  EXPECT_EQ(base::write_json(receipt), base::write_json(expected));  // member order included
  EXPECT_EQ(base::write_json(nma::receipt_base(model)),
            "{\"format\":\"vellox-network-model-protection\",\"version\":1,\"origin_plan_id\":\"" +
                id + "\",\"repository\":\"org/model\",\"resolved_commit\":\"" +
                std::string(40, 'c') + "\",\"transport_revision_id\":\"" + std::string(64, 'd') +
                "\",\"logical_bytes\":22}");

  // Storing the receipt sorts its keys, so the loaded value has another member order than the one
  // built above. The two must still be equal, and the 1000-byte archive on disk must satisfy the
  // loader.
  nma::write_json_atomic(model.entry / nma::ARCHIVE_RECEIPT, receipt);
  EXPECT_EQ(nma::load_network_archive_receipt(model.entry), std::optional<Json>(receipt));
}

// ---- Candidates ---------------------------------------------------------------------------------

TEST(NetworkModelCandidates, ListsModelsThatStillNeedProtection) {
  TempDir dir;
  const fs::path root = dir / "models";
  make_dir(root);
  // Writes a complete model for the seed and returns its folder, so that each line below can spoil
  // or complete that folder in place.
  const auto model = [&](int seed) {
    return write_network_model(root, network_plan_id(seed), TWO_FILES);
  };
  // The receipt names plan 7 whatever folder it is put in, which is accepted because only the form
  // of the id is checked. The archive is written as well; without it, a prepared or protected
  // receipt would not load.
  const auto receipt = [&](const fs::path& entry, const std::string& state) {
    Json r = valid_receipt(state);
    write_file(entry / "vellox-archive.json", vellox::format::canonical_json(r));
    write_file(entry / "model.zediduradi.vellox", ARCHIVE_CONTENT);
  };
  model(1);                        // no receipt: listed
  receipt(model(2), "prepared");   // listed
  receipt(model(3), "protected");  // done
  receipt(model(4), "retained");   // done
  // From here on, each entry has a defect of its own: no manifest, a receipt that is not JSON, one
  // that is a byte too long, a prepared receipt without its archive, a file under a valid id, a
  // folder whose name is no id, an id in upper case, and a link to a good model. They must be left
  // out quietly, without hiding models 1 and 2.
  fs::remove(model(5) / "vellox-model.json");
  write_file(model(6) / "vellox-archive.json", "not json");
  write_file(model(7) / "vellox-archive.json", std::string(nma::MAX_RECEIPT_BYTES + 1, ' '));
  const fs::path missing_archive = model(8);
  receipt(missing_archive, "prepared");
  fs::remove(missing_archive / "model.zediduradi.vellox");
  write_file(root / network_plan_id(9), "a file");
  make_dir(root / "models");
  fs::rename(model(10), root / std::string(64, 'A'));
  make_symlink(root / network_plan_id(1), root / network_plan_id(11));

  std::vector<nma::NetworkModel> listed = nma::network_model_candidates(root);
  // The order of a directory listing is unspecified, so both lists are sorted by id before they
  // are compared. The expected list needs it too, as ids need not sort in the order of their
  // seeds.
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.origin_plan_id < b.origin_plan_id; });
  std::vector<nma::NetworkModel> expected = {
      nma::load_network_model_manifest(root, network_plan_id(1)),
      nma::load_network_model_manifest(root, network_plan_id(2))};
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.origin_plan_id < b.origin_plan_id; });
  EXPECT_EQ(listed, expected);

  make_symlink(root, dir / "linked-root");
  // Resolving such roots directly throws, but the listing treats a linked, missing or non-folder
  // root as having no models.
  EXPECT_TRUE(nma::network_model_candidates(dir / "linked-root").empty());
  EXPECT_TRUE(nma::network_model_candidates(dir / "absent").empty());
  EXPECT_TRUE(nma::network_model_candidates(root / network_plan_id(9)).empty());
}

}  // namespace
