// LM Studio registration of cached entries against the fake `lms` and the fake local REST server:
// GGUF imports, MLX folders, reuse and refresh, and the whole life of an entry from materialize to
// evict.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/library/materialization/internal.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/library/testing/materialization_fixture.hpp"
#include "vellox/testing/fixtures.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"
#include "vellox/tools/testing/fake_lms.hpp"
#include "vellox/tools/testing/fake_lmstudio_server.hpp"

namespace vellox::materialization {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using errors::IntegrityError;
using errors::VelloxError;

// Runs the work and turns its outcome into text, so one EXPECT_EQ checks both the error type and
// its message. An Error gives its own message, another std::exception gives "wrong error: " and
// its message, and a normal return gives "no error", which tests use for success. Something thrown
// that is not a std::exception passes straight through to the caller.
template <class Error = VelloxError>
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

// A GGUF envelope and an MLX envelope, packed once in a child (the packers start threads).
struct Archives {
  TempDir dir;
  fs::path gguf = dir / "m.zediduradi.vellox";
  fs::path mlx = dir / "x.zediduradi-mlx.vellox";
  // Stays false unless the child exited by itself with status 0. Tests assert it before they use
  // an archive path, since the paths are set even when packing failed.
  bool packed = false;

  Archives() {
    // The child writes the archives into dir, which both processes reach by path. Its memory is
    // not shared back, so the exit status is all it reports.
    const pid_t child = ::fork();
    if (child == 0) {
      // Success and a caught exception both end in _exit, so the child neither returns into the
      // test run it was copied from nor runs the exit handlers and static destructors it
      // inherited.
      try {
        base::testing::ScopedEnvironment env{{{"VELLOX_ZEDIDURADI_PACK_HELPER", std::nullopt}}};
        const testing::FakeArchivePlanner planner;
        // The list goes parent first, so a folder's parent exists by the time the folder is made.
        for (const char* folder : {"src", "src/mlx", "src/mlx/nested"}) make_dir(dir / folder);
        const std::string floats = testing::repeating_floats(60000, 0);
        const base::Bytes model =
            testing::gguf_file({{"w", 0, 60000, base::Bytes(floats.begin(), floats.end())}});
        write_file(dir / "src/model.gguf", std::string(model.begin(), model.end()));
        zediduradi_bundle::pack_zediduradi_bundle(dir / "src/model.gguf", gguf, "m", planner);
        const fs::path folder = dir / "src/mlx";
        testing::write_sharded_model_folder(folder, false);
        zediduradi_mlx_bundle::pack_zediduradi_mlx_bundle(folder, mlx, "mlxm", planner);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "packing failed: %s\n", error.what());
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    // A failed fork gives -1, and waitpid(-1) would wait for some other child, so child > 0 is
    // tested first. WIFEXITED comes before WEXITSTATUS because a child killed by a signal has no
    // exit status to read.
    packed = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
  }
};

// The function's static packs on the first call and hands the same object to later ones. The
// object is never deleted, so its TempDir is not destroyed at exit and references to it hold for
// the whole run.
const Archives& archives() {
  static const Archives* made = new Archives();
  return *made;
}

// A cache, an LM Studio models root and a fake `lms` importing into it.
struct LmStudioSetup {
  TempDir dir;
  fs::path models = dir / "models";
  MaterializationCache cache{dir / "cache", 1 << 30};
  // The comma expression makes the bin folder first and then yields its path, so the folder exists
  // when the FakeLms constructor runs.
  testing::FakeLms fake{(make_dir(dir / "bin"), dir / "bin")};
  lmstudio::LMSClient client{fake.binary()};

  LmStudioSetup() {
    make_dir(models);
    // Points the fake at the same folder that options() passes as models_root, so what the fake
    // imports lands where the cache looks for it.
    fake.set_config(JsonObject{{"models_root", models.string()}});
  }
  // The options hold a pointer to this setup's client, so they must not outlive the setup. Fields
  // not named here, such as dry_run and the callbacks, keep their defaults, and a test sets those
  // it needs afterwards.
  RegisterOptions options(std::string strategy = "symbolic-link") {
    return {.strategy = std::move(strategy), .client = &client, .models_root = models};
  }
  // Asks the fake for its loaded models on each call, so the set passed to evict reflects the load
  // and unload commands made just before.
  std::set<std::string> loaded_keys() {
    const std::vector<std::string> keys = detail::model_identifiers(client.loaded().as_array());
    return {keys.begin(), keys.end()};
  }
};

TEST(Register, AGgufEntryLivesFromMaterializeToEvict) {
  ASSERT_TRUE(archives().packed);
  LmStudioSetup s;
  const Json entry = s.cache.materialize(archives().gguf, "m");
  const std::string id = entry.at("id").as_string();
  EXPECT_FALSE(s.cache.has_lmstudio_registration(id));
  int waits = 0;
  RegisterOptions options = s.options();
  // Counts the calls of the waiting callback; the first registration must announce its wait
  // exactly once.
  options.waiting = [&] { ++waits; };

  const Json result = s.cache.register_lmstudio(id, "pub/repo", options);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(result.at("reused"), Json(false));
  const Json& state = result.at("registration");
  // The place follows from the models root, the repository and the entry's file name: models, then
  // pub/repo, then model.gguf.
  const fs::path link = s.models / "pub/repo/model.gguf";
  EXPECT_EQ(state.at("state"), Json("ready"));
  EXPECT_EQ(state.at("indexed"), Json(true));
  EXPECT_EQ(state.at("mapping_verified"), Json(true));
  EXPECT_EQ(state.at("model_key"), Json("pub/repo/model"));
  // The identifiers join the listed model key, which has no extension, with the relative path of
  // the file, so either spelling can later be recognised as this entry.
  EXPECT_EQ(state.at("identifiers"), Json(JsonArray{"pub/repo/model", "pub/repo/model.gguf"}));
  EXPECT_EQ(state.at("registration_paths"), Json(JsonArray{link.string()}));
  EXPECT_EQ(state.at("models_root"), Json(s.models.string()));
  EXPECT_EQ(result.at("lmstudio").at("mapping_verified"), Json(true));
  EXPECT_EQ(result.at("lmstudio").at("expected_relative_path"), Json("pub/repo/model.gguf"));
  // The link must point straight at the cached file, because read_symlink resolves one step and
  // the result is compared with the entry's own path.
  EXPECT_EQ(fs::read_symlink(link), fs::path(entry.at("path").as_string()));
  EXPECT_TRUE(s.cache.has_lmstudio_registration(id));
  EXPECT_EQ(s.cache.entry_summary(id)->at("lmstudio"), state);

  // The same settings again: checked and returned, nothing imported.
  s.fake.clear_calls();
  const Json again = s.cache.register_lmstudio(id, "pub/repo", s.options());
  EXPECT_EQ(again.at("reused"), Json(true));
  EXPECT_EQ(again.at("lmstudio"), Json(JsonObject{{"reused", true}}));
  EXPECT_EQ(again.at("registration"), state);
  // The call log was cleared just before, so an empty log shows that the reuse was decided without
  // running `lms` at all.
  EXPECT_TRUE(s.fake.calls().empty());
  // One setting changes at a time, first the strategy with the same repository, then the
  // repository with the same strategy, which shows that each alone is enough for a refusal.
  EXPECT_EQ(message_of([&] { s.cache.register_lmstudio(id, "pub/repo", s.options("copy")); }),
            "materialization is already registered with different settings");
  EXPECT_EQ(message_of([&] { s.cache.register_lmstudio(id, "pub/other", s.options()); }),
            "materialization is already registered with different settings");

  // The bound inference check through the REST server, recorded in the entry.
  const testing::FakeLMStudioServer server;
  const lmstudio::LMStudioRESTClient rest(server.base_url());
  // The check runs against the key stored in the registration, not a literal, so the recorded
  // evidence belongs to the model that this entry was registered as.
  const Json check = rest.verify_inference(state.at("model_key").as_string());
  const Json evidence = s.cache.record_inference(id, check);
  EXPECT_EQ(evidence.at("verified"), Json(true));
  EXPECT_EQ(evidence.at("response_sha256"), check.at("response_sha256"));
  EXPECT_EQ(s.cache.entry_summary(id)->at("last_inference"), evidence);

  // Loaded in LM Studio: eviction refuses; unloaded: the copy and its link go, the archive stays.
  s.client.load("pub/repo/model");
  // loaded_keys() now holds "pub/repo/model", which is also among the registration's identifiers.
  // That overlap is what makes evict refuse.
  EXPECT_EQ(message_of([&] { s.cache.evict(id, s.loaded_keys()); }),
            "cannot evict a model loaded by LM Studio");
  s.client.unload("pub/repo/model");
  const Json evicted = s.cache.evict(id, s.loaded_keys());
  EXPECT_EQ(evicted.at("removed_lmstudio_registrations"), Json(JsonArray{link.string()}));
  // symlink_status looks at the link itself. A plain exists would follow it and also report false
  // for a link left dangling after the cached file was deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(s.cache.entry_summary(id));
  EXPECT_TRUE(fs::is_regular_file(archives().gguf));
  // Materialized again from the same archive, it is a new entry under the same id.
  EXPECT_EQ(s.cache.materialize(archives().gguf, "m").at("id"), Json(id));
}

TEST(Register, AnUnindexedImportIsPendingUntilARefreshFindsIt) {
  ASSERT_TRUE(archives().packed);
  LmStudioSetup s;
  // With this setting the fake does not show the import while the registration waits for it, so
  // the call returns with the model still unlisted.
  s.fake.set_config(JsonObject{{"models_root", s.models.string()}, {"index_after_looks", 1000}});
  const std::string id = s.cache.materialize(archives().gguf, "m").at("id").as_string();

  // A dry run imports nothing, waits for nothing and stores nothing.
  RegisterOptions dry = s.options("copy");
  dry.dry_run = true;
  dry.waiting = [] { ADD_FAILURE() << "a dry run does not wait"; };
  // The registry's exact text is kept so that the dry run can be shown to leave it byte for byte
  // the same.
  const std::string registry = read_file(s.cache.registry_path());
  const Json trial = s.cache.register_lmstudio(id, "pub/repo", dry);
  EXPECT_EQ(trial.at("registration"), Json());
  EXPECT_EQ(trial.at("lmstudio").at("dry_run"), Json(true));
  EXPECT_EQ(read_file(s.cache.registry_path()), registry);
  EXPECT_FALSE(fs::exists(s.models / "pub"));

  const Json result = s.cache.register_lmstudio(id, "pub/repo", s.options("copy"));
  const Json& state = result.at("registration");
  EXPECT_EQ(state.at("state"), Json("pending-refresh"));
  EXPECT_EQ(state.at("indexed"), Json(false));
  // With no listed model to take a key from, the repository name stands in as the key, and the
  // identifiers hold just the expected relative path.
  EXPECT_EQ(state.at("model_key"), Json("pub/repo"));
  EXPECT_EQ(state.at("identifiers"), Json(JsonArray{"pub/repo/model.gguf"}));
  EXPECT_EQ(result.at("lmstudio").at("imported_models"), Json::array());

  // LM Studio lists it later: the next call with the same settings makes it ready.
  s.fake.set_models(JsonArray{JsonObject{{"modelKey", "pub/repo/model-q8"},
                                         {"path", "PUB\\Repo\\model.GGUF"},
                                         {"identifier", "pub/repo/model-q8:1"}}});
  const Json refreshed = s.cache.register_lmstudio(id, "pub/repo", s.options("copy"));
  // A refresh counts as reuse even though the stored state changes from pending to ready, so
  // callers must read the state and not judge by this flag.
  EXPECT_EQ(refreshed.at("reused"), Json(true));
  const Json& ready = refreshed.at("registration");
  EXPECT_EQ(ready.at("state"), Json("ready"));
  EXPECT_EQ(ready.at("model_key"), Json("pub/repo/model-q8"));
  // The earlier identifier is kept and the three listed ones join it in their original spelling.
  // The order is by byte: "PUB" sorts before "pub", and "model-q8" before "model.gguf" because '-'
  // comes before '.'.
  EXPECT_EQ(ready.at("identifiers"), Json(JsonArray{"PUB\\Repo\\model.GGUF", "pub/repo/model-q8",
                                                    "pub/repo/model-q8:1", "pub/repo/model.gguf"}));
  EXPECT_EQ(s.cache.entry_summary(id)->at("lmstudio"), ready);
}

TEST(Register, RefusesBadSettingsAndChangedEntriesBeforeAnything) {
  ASSERT_TRUE(archives().packed);
  LmStudioSetup s;
  const Json entry = s.cache.materialize(archives().gguf, "m");
  const std::string id = entry.at("id").as_string();
  // A repository must be two non-empty parts joined by one forward slash. The cases break this
  // with a third part, no slash, an empty first part, an empty second part, and a backslash in
  // place of the slash.
  for (const char* repo : {"pub/repo/extra", "pub", "/repo", "pub/", "pub\\repo"}) {
    EXPECT_EQ(message_of([&] { s.cache.register_lmstudio(id, repo, s.options()); }),
              "LM Studio registration settings are invalid")
        << repo;
  }
  EXPECT_EQ(message_of([&] { s.cache.register_lmstudio(id, "pub/repo", s.options("move")); }),
            "LM Studio registration settings are invalid");
  // The repository and the default options are acceptable here, so the unknown id is what gets
  // reported. The id has 64 characters and names no entry.
  EXPECT_EQ(message_of([&] { s.cache.register_lmstudio(std::string(64, 'e'), "p/r", {}); }),
            "unknown materialization: " + std::string(64, 'e'));
  // None of the refusals so far may have reached `lms`: settings and id are checked before a
  // command is run.
  EXPECT_TRUE(s.fake.calls().empty());
  const fs::path file(entry.at("path").as_string());
  // Adds the owner's write permission first, so the overwrite succeeds even if the cached file is
  // kept read-only.
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  write_file(file, "changed");
  EXPECT_EQ(
      message_of<IntegrityError>([&] { s.cache.register_lmstudio(id, "pub/repo", s.options()); }),
      "materialization changed before LM Studio import");
}

// A stop between a change of LM Studio's folder and the registry write that records it leaves
// links of this entry that the registry does not describe; the next registration with the same
// settings finishes the job, and still never touches what is not one of its links.
TEST(Register, TheNextRegistrationCompletesWhatAStoppedEvictionOrRegistrationLeft) {
  ASSERT_TRUE(archives().packed);
  struct Case {
    std::string name;
    bool registered_first;  // else the stop falls in the first registration
    base::FsFault stop;     // fails the step after the link changed
    bool user_file;         // the user's own file at the link's place when registering again
    std::string refusal;    // empty: the registration completes
  };
  // Fails the rename whose path contains ".evicting". By then the eviction has already removed the
  // link, while the registry still describes the registration.
  const base::FsFault eviction_stop{
      .operation = base::FsOperation::Rename, .path_contains = ".evicting", .error = EIO};
  // Fails the creation of a file whose path contains "CACHE.json", the registry write. The link
  // already exists by then, but no record names it.
  const base::FsFault registration_stop{
      .operation = base::FsOperation::Create, .path_contains = "CACHE.json", .error = EIO};
  for (const Case& c : std::vector<Case>{
           {"eviction stopped after the link went", true, eviction_stop, false, ""},
           {"the user's file where the link was", true, eviction_stop, true,
            "existing LM Studio registration changed and needs repair"},
           {"registration stopped before its record", false, registration_stop, false, ""},
           {"the user's file where the import goes", false, registration_stop, true,
            "LM Studio CLI exited 1: Target already exists: "},
       }) {
    SCOPED_TRACE(c.name);
    LmStudioSetup s;
    const Json entry = s.cache.materialize(archives().gguf, "m");
    const std::string id = entry.at("id").as_string();
    const fs::path link = s.models / "pub/repo/model.gguf";
    if (c.registered_first) s.cache.register_lmstudio(id, "pub/repo", s.options());
    // The fault goes in after the entry and, where wanted, its registration are stored, because
    // those steps write the registry too and would otherwise hit the fault themselves.
    base::inject_fs_fault(c.stop);
    EXPECT_THROW(c.registered_first ? (void)s.cache.evict(id, s.loaded_keys())
                                    : (void)s.cache.register_lmstudio(id, "pub/repo", s.options()),
                 std::system_error);
    base::clear_fs_faults();
    // The two stops leave opposite states. After the stopped eviction the link is gone and the
    // record remains; after the stopped registration the link is there and the record is missing.
    EXPECT_EQ(fs::exists(fs::symlink_status(link)), !c.registered_first);
    EXPECT_EQ(s.cache.has_lmstudio_registration(id), c.registered_first);
    if (c.user_file) {
      // Removes our link if the stop left one; where it is already gone, remove just returns
      // false. Without this, write_file would follow the link and overwrite the cached file.
      fs::remove(link);
      fs::create_directories(link.parent_path());  // the eviction took its emptied folders
      write_file(link, "the user's");
    }

    const std::string refusal =
        message_of([&] { s.cache.register_lmstudio(id, "pub/repo", s.options()); });
    if (!c.refusal.empty()) {
      // Compared by prefix, since the message from `lms` goes on after "Target already exists: "
      // with text that differs from run to run.
      EXPECT_TRUE(refusal.starts_with(c.refusal)) << refusal;
      EXPECT_EQ(read_file(link), "the user's");
      continue;
    }
    EXPECT_EQ(refusal, "no error");
    // Copied by value on purpose: find returns a pointer into the temporary summary, which is gone
    // at the end of this statement.
    const Json state = *s.cache.entry_summary(id)->find("lmstudio");
    EXPECT_EQ(state.at("mapping_verified"), Json(true));
    EXPECT_EQ(state.at("state"), Json("ready"));
    EXPECT_EQ(fs::read_symlink(link), fs::path(entry.at("path").as_string()));
    // And the registration so made is evicted as any other.
    EXPECT_EQ(s.cache.evict(id, s.loaded_keys()).at("removed_lmstudio_registrations"),
              Json(JsonArray{link.string()}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    // Its folders went with it: nothing of it is left in the user's models folder.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.models / "pub")));
  }
}

TEST(RegisterMlx, PublishesAFolderOfRegistrationsAndWaitsForItsOwnModelsOnly) {
  ASSERT_TRUE(archives().packed);
  LmStudioSetup s;
  const Json entry = s.cache.materialize(archives().mlx, "mlxm");
  const std::string id = entry.at("id").as_string();
  const fs::path repository = s.models / "pub/repo";

  // A model the user adds while we wait is not this registration's.
  RegisterOptions options = s.options();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // Records each progress report in order, so the checks below can compare the first and the last
  // one.
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    progress.emplace_back(done, total);
  };
  // Runs between publishing the folder and the end of the wait. The listing then holds just the
  // user's model, so the registration must end as pending instead of adopting "user/added".
  options.waiting = [&] {
    EXPECT_TRUE(fs::is_directory(repository));  // published before the wait
    s.fake.set_models(JsonArray{JsonObject{{"modelKey", "user/added"}, {"path", "user/added"}}});
  };
  const Json result = s.cache.register_lmstudio(id, "pub/repo", options);
  const Json& state = result.at("registration");
  EXPECT_EQ(state.at("state"), Json("pending-refresh"));
  EXPECT_EQ(state.at("model_key"), Json("pub/repo"));
  EXPECT_EQ(state.at("identifiers"), Json(JsonArray{"pub/repo"}));
  EXPECT_EQ(result.at("lmstudio").at("indexed"), Json(false));
  EXPECT_EQ(result.at("lmstudio").at("files"), Json(5));
  ASSERT_FALSE(progress.empty());
  // Progress opens with a report of nothing done and closes with done equal to the total.
  EXPECT_EQ(progress.front().first, 0u);
  EXPECT_EQ(progress.back().first, progress.back().second);
  JsonArray paths;
  for (const Json& file : entry.at("files").as_array()) {
    const fs::path link = repository / file.at("filename").as_string();
    EXPECT_EQ(fs::read_symlink(link), fs::path(file.at("path").as_string()));
    paths.push_back(link.string());
  }
  // The registration stores its paths in string order, while the entry lists its files in an order
  // of its own, so the expected list is sorted before comparing.
  std::sort(paths.begin(), paths.end(),
            [](const Json& a, const Json& b) { return a.as_string() < b.as_string(); });
  EXPECT_EQ(state.at("registration_paths"), Json(paths));
  EXPECT_EQ(names_in(s.models / "pub"), std::vector<std::string>{"repo"});  // no staging left

  // LM Studio indexes the folder: a refresh makes the registration ready under its key.
  s.fake.set_models(JsonArray{JsonObject{{"modelKey", "pub/repo-4bit"}, {"path", "/PUB/repo/"}}});
  const Json refreshed = s.cache.register_lmstudio(id, "pub/repo", s.options());
  EXPECT_EQ(refreshed.at("registration").at("state"), Json("ready"));
  EXPECT_EQ(refreshed.at("registration").at("model_key"), Json("pub/repo-4bit"));

  // Evicting it takes the links and the emptied repository folder.
  const Json evicted = s.cache.evict(id, std::set<std::string>{});
  EXPECT_EQ(evicted.at("removed_lmstudio_registrations"), Json(paths));
  EXPECT_FALSE(fs::exists(repository));
}

// An eviction of an MLX folder of links stopped once some or all of its links are gone and before
// the registry drops the entry: the retried eviction completes, and so does a registration again
// followed by the eviction, as a retried proof runs them.
TEST(RegisterMlx, AnEvictionStoppedAfterItsLinksWentIsCompletedByTheRetry) {
  ASSERT_TRUE(archives().packed);
  // Lets the first removal under pub/repo succeed and fails the second, so one link is gone while
  // the others and the folder remain.
  const base::FsFault second_link{
      .operation = base::FsOperation::Remove, .nth = 2, .path_contains = "pub/repo", .error = EIO};
  const base::FsFault folder_gone{
      .operation = base::FsOperation::Rename, .path_contains = ".evicting", .error = EIO};
  for (const auto& [name, stop] : std::vector<std::pair<std::string, base::FsFault>>{
           {"one link gone", second_link}, {"every link and the folder gone", folder_gone}}) {
    // Each stop is tried with and without a registration before the retried eviction, four runs in
    // all, each with a fresh setup.
    for (const bool register_again : {false, true}) {
      SCOPED_TRACE(name + (register_again ? ", registered again" : ", evicted again"));
      LmStudioSetup s;
      const Json entry = s.cache.materialize(archives().mlx, "mlxm");
      const std::string id = entry.at("id").as_string();
      s.fake.set_models(
          JsonArray{JsonObject{{"modelKey", "pub/repo-4bit"}, {"path", "/PUB/repo/"}}});
      s.cache.register_lmstudio(id, "pub/repo", s.options());
      s.cache.register_lmstudio(id, "pub/repo", s.options());
      base::inject_fs_fault(stop);
      EXPECT_THROW(s.cache.evict(id, std::set<std::string>{}), std::system_error);
      base::clear_fs_faults();
      // The failed eviction must leave the entry in the registry, or there would be nothing left
      // to retry by id.
      ASSERT_TRUE(s.cache.entry_summary(id));
      if (register_again) {
        EXPECT_EQ(message_of([&] { s.cache.register_lmstudio(id, "pub/repo", s.options()); }),
                  "no error");
      }
      EXPECT_EQ(message_of([&] { s.cache.evict(id, std::set<std::string>{}); }), "no error");
      EXPECT_FALSE(s.cache.entry_summary(id));
      EXPECT_FALSE(fs::exists(s.models / "pub/repo"));
      // The cached files must be gone as well, not just the links and the registry entry.
      EXPECT_FALSE(fs::exists(entry.at("path").as_string()));
    }
  }
}

TEST(RegisterMlx, AFailureAfterPublishingTakesTheFolderAwayAndStoresNothing) {
  ASSERT_TRUE(archives().packed);
  LmStudioSetup s;
  s.fake.set_models(JsonArray{JsonObject{{"path", "pub/repo"}}});
  const std::string id = s.cache.materialize(archives().mlx, "mlxm").at("id").as_string();
  const std::string registry = read_file(s.cache.registry_path());
  // Not derived from std::exception, so the cleanup has to work for whatever a callback throws,
  // and the same object type must reach the caller.
  struct Stop {};

  RegisterOptions failing = s.options("hard-link");
  // The waiting callback runs once the folder is published, so throwing here tests that a folder
  // already in place is taken back.
  failing.waiting = [] { throw Stop{}; };
  EXPECT_THROW(s.cache.register_lmstudio(id, "pub/repo", failing), Stop);
  // The pub folder itself may stay, but neither the repository nor a staging folder may be left in
  // it.
  EXPECT_EQ(names_in(s.models / "pub"), std::vector<std::string>{});
  EXPECT_EQ(read_file(s.cache.registry_path()), registry);

  // Cancelled before the first file: progress said (0, total) once, the staging is gone.
  RegisterOptions cancelled = s.options();
  std::vector<std::uint64_t> seen;
  cancelled.progress = [&](std::uint64_t done, std::uint64_t) { seen.push_back(done); };
  // The cancel check is reached after the opening progress report and before a file is done, which
  // is why `seen` ends up holding a single 0.
  cancelled.cancel = [] { throw Stop{}; };
  EXPECT_THROW(s.cache.register_lmstudio(id, "pub/repo", cancelled), Stop);
  EXPECT_EQ(seen, std::vector<std::uint64_t>{0});
  EXPECT_EQ(names_in(s.models / "pub"), std::vector<std::string>{});

  // A folder already there is someone's: refused, left alone.
  make_dir(s.models / "pub/repo");
  EXPECT_EQ(message_of([&] { s.cache.register_lmstudio(id, "pub/repo", s.options()); }),
            "LM Studio MLX registration already exists: " + (s.models / "pub/repo").string());
  // "../elsewhere" has the right form, two parts and one slash, so it passes the check of the
  // settings and is refused where the resolved place is compared with the models root.
  EXPECT_EQ(message_of([&] { s.cache.register_lmstudio(id, "../elsewhere", s.options()); }),
            "LM Studio registration escapes its models root");

  // Indexed at once (the listing already names the folder): ready.
  fs::remove(s.models / "pub/repo");
  const Json done = s.cache.register_lmstudio(id, "pub/repo", s.options("hard-link"));
  EXPECT_EQ(done.at("registration").at("state"), Json("ready"));
  EXPECT_EQ(done.at("lmstudio").at("imported_models"),
            Json(JsonArray{JsonObject{{"path", "pub/repo"}}}));
}

// A process stopped while it staged the folder, or after it published it and before the registry
// named it, leaves our folders in LM Studio's models root: the next registration removes the
// staging left, takes the published folder over, and leaves a look-alike of the user's alone.
TEST(RegisterMlx, TheNextRegistrationCompletesWhatAStoppedOneLeft) {
  ASSERT_TRUE(archives().packed);
  struct Case {
    const char* name;
    std::string strategy;
    // Installs the stop into the options of the registration that a stop ends.
    std::function<void(RegisterOptions&)> stop;
  };
  // Builds a stop that ends the process at the given number of progress reports with done above 0.
  // With 2, the opening (0, total) is skipped, the next report makes `seen` 1 and the one after
  // makes it 2, which exits.
  const auto after_file = [](std::uint64_t files) {
    return [files](RegisterOptions& options) {
      options.progress = [files, seen = std::uint64_t{0}](std::uint64_t done,
                                                          std::uint64_t) mutable {
        // _exit ends the process without unwinding, so no cleanup code runs and the folders stay
        // as a killed process would leave them.
        if (done != 0 && ++seen == files) ::_exit(0);
      };
    };
  };
  for (const Case& c : std::vector<Case>{
           {"published, not recorded (links)", "symbolic-link",
            [](RegisterOptions& options) { options.waiting = [] { ::_exit(0); }; }},
           {"published, not recorded (copies)", "copy",
            [](RegisterOptions& options) { options.waiting = [] { ::_exit(0); }; }},
           {"staging two links", "symbolic-link", after_file(2)},
           {"staging hard links", "hard-link", after_file(1)},
           {"staging a copy part way", "copy",
            [](RegisterOptions& options) {
              // Waits for a report with some bytes done, then arms a fault that ends the process
              // at the next write inside the staging folder, so the stop falls in the middle of
              // copying.
              options.progress = [](std::uint64_t done, std::uint64_t) {
                if (done == 0) return;
                base::inject_fs_fault({.operation = base::FsOperation::Write,
                                       .path_contains = ".vellox-registering-",
                                       .action = [](std::string_view) { ::_exit(0); }});
              };
            }},
       }) {
    SCOPED_TRACE(c.name);
    LmStudioSetup s;
    s.fake.set_models(JsonArray{JsonObject{{"path", "pub/repo"}}});  // indexed at once
    // The entry is made before the fork, so parent and child work on the same cache on disk and
    // the parent knows the id.
    const std::string id = s.cache.materialize(archives().mlx, "mlxm").at("id").as_string();
    const std::string registry = read_file(s.cache.registry_path());
    const pid_t child = ::fork();
    // In the child, exit status 0 comes from the installed stop. A registration that returns or
    // throws instead reaches _exit(1), which the parent reports as a failed case.
    if (child == 0) {
      RegisterOptions options = s.options(c.strategy);
      c.stop(options);
      try {
        s.cache.register_lmstudio(id, "pub/repo", options);
      } catch (...) {
      }
      ::_exit(1);  // not stopped
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(s.cache.registry_path()), registry);
    // Exactly one name is left, either the published folder or the staging folder, depending on
    // where the stop fell.
    EXPECT_EQ(names_in(s.models / "pub").size(), 1u);

    // Named as ours, but holding what is not this entry's: the user's, kept.
    const fs::path look_alike = s.models / "pub/.repo.vellox-registering-0a1b2c3d";
    make_dir(look_alike);
    fs::permissions(look_alike, fs::perms::owner_all, fs::perm_options::replace);
    write_file(look_alike / "notes.txt", "mine");

    const Json done = s.cache.register_lmstudio(id, "pub/repo", s.options(c.strategy));
    // Taking over a published folder still counts as a new registration, because the registry held
    // no record to reuse.
    EXPECT_EQ(done.at("reused"), Json(false));
    EXPECT_TRUE(done.at("registration").at("mapping_verified").as_bool());
    // The exact list shows both sides of the rule: the staging folder left by the stop is gone,
    // and the look-alike is still there.
    EXPECT_EQ(names_in(s.models / "pub"),
              (std::vector<std::string>{".repo.vellox-registering-0a1b2c3d", "repo"}));
    EXPECT_EQ(read_file(look_alike / "notes.txt"), "mine");
    EXPECT_TRUE(s.cache.has_lmstudio_registration(id));
    for (const Json& path : done.at("registration").at("registration_paths").as_array()) {
      EXPECT_TRUE(fs::exists(path.as_string())) << path.as_string();
    }
  }
}

// A folder at the registration's place that is not wholly this entry's registration is refused
// and kept, whoever made it.
TEST(RegisterMlx, AFolderThatIsNotWhollyOursIsRefused) {
  ASSERT_TRUE(archives().packed);
  LmStudioSetup s;
  s.fake.set_models(JsonArray{JsonObject{{"path", "pub/repo"}}});
  const Json entry = s.cache.materialize(archives().mlx, "mlxm");
  const std::string id = entry.at("id").as_string();
  const fs::path repository = s.models / "pub/repo";
  // The links a registration of this entry makes, by hand.
  std::vector<fs::path> links;
  // Rebuilds the folder as a registration by symbolic links would leave it. `links` is cleared
  // first, so links.front() names a link of the current case.
  const auto our_links = [&] {
    fs::create_directories(repository);
    // Owner-only permissions are part of what makes the folder recognisable as ours; the "open to
    // others" case differs in this alone.
    fs::permissions(repository, fs::perms::owner_all, fs::perm_options::replace);
    links.clear();
    for (const Json& file : entry.at("files").as_array()) {
      const fs::path link = repository / file.at("filename").as_string();
      // A file name may contain a subfolder, so its parent is made before the link.
      fs::create_directories(link.parent_path());
      fs::create_symlink(file.at("path").as_string(), link);
      links.push_back(link);
    }
  };
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  for (const Case& c : std::vector<Case>{
           {"an extra file",
            [&] {
              our_links();
              write_file(repository / "README.md", "x");
            }},
           {"a missing file",
            [&] {
              our_links();
              fs::remove(links.front());
            }},
           {"open to others",
            [&] {
              our_links();
              fs::permissions(repository, fs::perms::owner_all | fs::perms::group_read,
                              fs::perm_options::replace);
            }},
       }) {
    SCOPED_TRACE(c.name);
    c.make();
    // Taken after the case is set up, so the comparison covers what the refused call did and
    // nothing else.
    const base::testing::TreeSnapshot before = base::testing::snapshot_tree(repository);
    EXPECT_EQ(message_of([&] { s.cache.register_lmstudio(id, "pub/repo", s.options()); }),
              "LM Studio MLX registration already exists: " + repository.string());
    EXPECT_EQ(base::testing::snapshot_tree(repository), before);
    EXPECT_FALSE(s.cache.has_lmstudio_registration(id));
    // Clears the place for the next case. remove_all deletes the links themselves and does not
    // follow them, so the cached files stay.
    fs::remove_all(repository);
  }
  // The same links alone are this entry's registration, taken over.
  our_links();
  EXPECT_EQ(s.cache.register_lmstudio(id, "pub/repo", s.options()).at("reused"), Json(false));
  EXPECT_TRUE(s.cache.has_lmstudio_registration(id));
}

TEST(RegistrationChecks, IntactnessFollowsTheStrategy) {
  TempDir dir;
  write_file(dir / "cached.bin", "abcd");
  // Describes the cached file by its size of 4 bytes and the hash of "abcd"; the copies below are
  // judged against these two values.
  const Json file = JsonObject{{"kind", "auxiliary"},
                               {"filename", "cached.bin"},
                               {"path", (dir / "cached.bin").string()},
                               {"bytes", 4},
                               {"sha256", base::sha256_hex(base::as_bytes("abcd"))}};
  make_symlink(dir / "cached.bin", dir / "first");
  // A link to a link, which must count as intact because it still ends at the cached file.
  make_symlink(dir / "first", dir / "chain");
  write_file(dir / "copy", "abcd");
  // "short" fails by size, 3 bytes against 4. "other" has the right size and differs in its last
  // byte, so the hash is needed to reject it.
  write_file(dir / "short", "abc");
  write_file(dir / "other", "abce");
  fs::create_hard_link(dir / "cached.bin", dir / "hard");
  make_symlink(dir / "gone", dir / "dangling");
  struct Case {
    const char* path;
    const char* strategy;
    bool intact;
  };
  // Both link strategies ask for the cached file itself, so an equal copy fails under them, while
  // a symbolic link passes under "hard-link" because it leads to the same file. Under "copy" the
  // content decides.
  for (const Case& c : std::vector<Case>{{"first", "symbolic-link", true},
                                         {"chain", "symbolic-link", true},
                                         {"copy", "symbolic-link", false},
                                         {"hard", "hard-link", true},
                                         {"first", "hard-link", true},
                                         {"copy", "hard-link", false},
                                         {"copy", "copy", true},
                                         {"short", "copy", false},
                                         {"other", "copy", false},
                                         {"dangling", "copy", false}}) {
    EXPECT_EQ(MaterializationCache::registration_is_intact(file, dir / c.path, c.strategy),
              c.intact)
        << c.path << " " << c.strategy;
  }
  EXPECT_EQ(message_of([&] {
              // The dangling link has no target, yet its name is taken. A check that follows links
              // would miss it, so creation has to look at the link itself.
              MaterializationCache::create_auxiliary_registration(file, dir / "dangling", "copy");
            }),
            "LM Studio auxiliary registration already exists: " + (dir / "dangling").string());
  for (const char* strategy : {"symbolic-link", "hard-link", "copy"}) {
    // The folders "made" and the one named after the strategy do not exist yet, so creating the
    // registration must also make its parents.
    const fs::path made = dir / "made" / strategy / "cached.bin";
    MaterializationCache::create_auxiliary_registration(file, made, strategy);
    EXPECT_TRUE(MaterializationCache::registration_is_intact(file, made, strategy)) << strategy;
  }
  // A copy takes over the modification time of the cached file and does not get the time of
  // copying.
  EXPECT_EQ(fs::last_write_time(dir / "made/copy/cached.bin"),
            fs::last_write_time(dir / "cached.bin"));
}

TEST(RegistrationChecks, ListingMatchesByPathOrByRoot) {
  // The order matters, because the expectations below pick models by index. Entries 0 to 5 belong
  // under pub/repo in various spellings, and the last three do not.
  const JsonArray models = {
      JsonObject{{"indexedModelIdentifier", "pub\\repo\\model.GGUF"}},
      JsonObject{{"path", "/pub/repo/model.gguf"}},
      JsonObject{{"path", "pub/repo"}},
      JsonObject{{"path", "/pub/repo/"}},
      JsonObject{{"indexedModelIdentifier", "PUB\\Repo\\weights"}},
      JsonObject{{"modelKey", "pub/repo/x"}},
      JsonObject{{"path", "pub/repository"}},
      JsonObject{{"path", "pub"}},
      JsonObject{{"path", 7}},
  };
  // Matching by path ignores case and the kind of slash, so entry 0 matches. Entry 1 names the
  // same file with a leading slash and is left out.
  EXPECT_EQ(detail::models_matching_path(models, "Pub/Repo/Model.gguf"), JsonArray{models[0]});
  // Matching by root drops slashes at the ends and also accepts a modelKey. "pub/repository"
  // shares the letters but not the whole folder name, "pub" is the parent, and the path 7 is not a
  // string, so these three stay out.
  EXPECT_EQ(detail::models_under_root(models, "pub/repo"),
            (JsonArray{models[0], models[1], models[2], models[3], models[4], models[5]}));
}

}  // namespace
}  // namespace vellox::materialization
