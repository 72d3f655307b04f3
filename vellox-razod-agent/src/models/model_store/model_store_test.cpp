/*
 * Exercises the model store from its path rules and manifest bytes up to whole preparations, using
 * real folders in a temporary directory. The store tests build a fixture that writes staged files
 * and opens an empty root, then take the path of prepare followed by commit and compare the error
 * variant and the names left in the root. That listing shows leftovers as well as models, because
 * preparation folders and published models lie side by side there. The last tests damage published
 * trees in one way at a time and stop the process during publication, checking what verification
 * then accepts.
 */
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/fs.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox_razod_agent::model_store {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file;
using E = ModelMaterializationError;
using testing::CatalogModel;
using testing::DirectoryOriginFiles;

// Exactly 32 lower-case hex digits, the form prepare demands of a download id; the refusal tests
// alter its case and its length.
constexpr std::string_view DOWNLOAD = "0123456789abcdef0123456789abcdef";

// Turns a thrown store failure into its variant, and no failure into an empty optional, so both
// outcomes compare with one EXPECT_EQ. Other exception types are not caught and fail the test that
// raised them.
template <typename F>
std::optional<E> error_of(F&& f) {
  try {
    f();
  } catch (const ModelMaterializationFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// Three files of 5000, 7 and 300 bytes, one of them at the top level and two in subfolders, so
// placement has to create nested folders as well as plain files.
CatalogModel small_model() {
  return testing::catalog_model({{"weights/model.bin", testing::pattern(5000, 1)},
                                 {"config.json", "{\"a\":1}"},
                                 {"dir/sub/tokenizer.json", testing::pattern(300, 2)}});
}

// The member order matters: root and staged are built from dir, so dir comes first, and since
// members are destroyed in reverse order the store is released before the temporary folder goes.
struct Store {
  TempDir dir;
  fs::path root = dir.path() / "models";
  // Kept outside the root, so that a listing of the root holds nothing but models and
  // preparations.
  fs::path staged = dir.path() / "staged";
  CatalogModel model = small_model();
  std::shared_ptr<ModelStore> store;

  // The root has to exist before open, which refuses a missing folder instead of creating it.
  Store() {
    base::make_directory(root, 0700);
    DirectoryOriginFiles::write(staged, model);
    store = ModelStore::open(root);
  }
  fs::path model_directory() const { return store->model_directory(model.origin.origin_plan_id); }
  // Runs both halves in one go; the default null flag means the run cannot be cancelled. A failure
  // may come from either half, so tests that care which one call prepare and commit themselves.
  CommittedModel materialize(CancelFlag cancel = nullptr) {
    return store->prepare(DOWNLOAD, model.origin, DirectoryOriginFiles(staged), cancel)->commit();
  }
};

TEST(ModelStoreLayout, OpeningRefusesLinksAndMissingRootsAndResolvesTheRoot) {
  TempDir dir;
  base::make_directory(dir.path() / "real", 0700);
  base::make_symlink(dir.path() / "real", dir.path() / "link");
  // The link points to a usable folder, so the refusal is for being a link and not for what lies
  // behind it.
  EXPECT_EQ(error_of([&] { ModelStore::open(dir.path() / "link"); }), E::UnsafePath);
  EXPECT_EQ(error_of([&] { ModelStore::open(dir.path() / "missing"); }), E::Integrity);
  write_file(dir.path() / "file", "x");
  EXPECT_EQ(error_of([&] { ModelStore::open(dir.path() / "file"); }), E::UnsafePath);
  // A root spelled with ".." is stored in resolved form. This matters to remove_preparation, which
  // compares a folder's parent with the root as a path and does not resolve either.
  const auto store = ModelStore::open(dir.path() / "real" / ".." / "real");
  EXPECT_EQ(store->root(), base::real_path_strict(dir.path() / "real"));
}

TEST(ModelStoreLayout, PathRules) {
  // The length limit is taken from both sides: 512 bytes pass, and the same text with one more
  // byte, 513, is refused.
  const std::string longest(512, 'a');
  struct Case {
    std::string text;
    bool safe;
  };
  // The bytes c2 85 are the UTF-8 form of the control character U+0085, refused like the one-byte
  // controls 01 and 7f, while the accented letters c3 a9 pass. The literal is split before "b"
  // because b is a hex digit and would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {"", false},
      {"/a", false},
      {"a//b", false},
      {"a/", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a\\b", false},
      {"a\xc2\x85"
       "b",
       false},
      {longest + "a", false},
      {"a\x01", false},
      {"a\x7f", false},
      {longest, true},
      {"dir/sub/file.gguf", true},
      {"\xc3\xa9t\xc3\xa9.bin", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_path(c.text), c.safe) << c.text;
  EXPECT_FALSE(is_path_component(".."));
  EXPECT_FALSE(is_path_component("a/b"));
  EXPECT_TRUE(is_path_component("...")) << "only . and .. are special";
}

TEST(ModelStoreLayout, ChildDirectoriesStayInsideAndArePrivate) {
  TempDir dir;
  // A bad name is Invalid and is judged by its text, whereas the cases below have acceptable names
  // and fail as UnsafePath for what the disk holds.
  EXPECT_EQ(error_of([&] { create_child_directory(dir.path(), ".."); }), E::Invalid);
  write_file(dir.path() / "file", "x");
  EXPECT_EQ(error_of([&] { create_child_directory(dir.path(), "file"); }), E::UnsafePath);
  // A missing child is UnsafePath here, unlike a missing store root, which is Integrity.
  EXPECT_EQ(error_of([&] { existing_child_directory(dir.path(), "missing"); }), E::UnsafePath);
  base::make_symlink("/tmp", dir.path() / "escape");
  EXPECT_EQ(error_of([&] { create_child_directory(dir.path(), "escape"); }), E::UnsafePath);

  // With the umask cleared, nothing but the mode requested by the code can keep group and other
  // bits off the new folders; a usual umask could hide a mode that is too wide. The old value is
  // restored before the first check.
  const ::mode_t old = ::umask(0);
  const origin::OriginFile file{.artifact_id = std::string(64, 'a'), .path = "a/b/c.bin"};
  const fs::path at = materialized_file_path(dir.path(), file, false);
  ::umask(old);
  EXPECT_EQ(at, base::real_path_strict(dir.path()) / std::string(64, 'a') / "a" / "b" / "c.bin");
  // Walks up from the file through "b" and "a" to the artifact folder, so every level made by the
  // call is checked and not just the deepest.
  for (const fs::path& folder : {at.parent_path(), at.parent_path().parent_path(),
                                 at.parent_path().parent_path().parent_path()}) {
    EXPECT_EQ(base::testing::mode_of(folder) & 0777, 0700u) << folder;
  }
  // The call makes the folders but not the file, which is why populate can treat anything already
  // at that path as an error.
  EXPECT_FALSE(fs::exists(at));
  // The second call requires the folders to exist and succeeds because the first one made them.
  EXPECT_EQ(materialized_file_path(dir.path(), file, true), at);
}

TEST(ModelStoreLayout, ErrorTranslations) {
  EXPECT_EQ(map_staging_error("origin_staging_invalid"), E::Invalid);
  EXPECT_EQ(map_staging_error("origin_staging_unsafe_path"), E::UnsafePath);
  EXPECT_EQ(map_staging_error("origin_staging_state_mismatch"), E::UnsafePath);
  EXPECT_EQ(map_staging_error("origin_staging_integrity"), E::Integrity);
  EXPECT_EQ(map_staging_error("origin_staging_io"), E::Storage);
  // A code from outside the staging family falls back to Storage.
  EXPECT_EQ(map_staging_error("origin_adapter_stalled"), E::Storage);
  EXPECT_EQ(map_path_error(std::make_error_code(std::errc::no_such_file_or_directory)),
            E::Integrity);
  EXPECT_EQ(map_path_error(std::make_error_code(std::errc::permission_denied)), E::Storage);
  EXPECT_STREQ(ModelMaterializationFailure(E::UnsafePath).what(),
               "model_materialization_unsafe_path");
}

TEST(ModelManifest, CanonicalBytesIgnoreOriginPathAndXet) {
  origin::OriginPlan plan;
  plan.origin_plan_id = std::string(64, '1');
  plan.transport_revision_id = std::string(64, '2');
  plan.repository = "acme/m";
  plan.resolved_commit = std::string(40, '3');
  plan.files = {{.ordinal = 0,
                 .artifact_id = std::string(64, '4'),
                 .path = "m.bin",
                 .origin_path = "x/m.bin",
                 .bytes = 7,
                 .sha256 = std::string(64, '5')}};
  plan.totals = {.files = 1, .physical_bytes = 7};
  // The exact bytes matter because verification compares a published manifest with a freshly built
  // one: keys in alphabetical order, no spaces and one closing newline. A change in any of these
  // would make models already on disk fail.
  const std::string expected =
      "{\"files\":[{\"artifact_id\":\"" + std::string(64, '4') +
      "\",\"bytes\":7,\"ordinal\":0,\"path\":\"m.bin\",\"sha256\":\"" + std::string(64, '5') +
      "\"}],\"format\":\"vellox-materialized-model\",\"origin_plan_id\":\"" + std::string(64, '1') +
      "\",\"repository\":\"acme/m\",\"resolved_commit\":\"" + std::string(40, '3') +
      "\",\"totals\":{\"files\":1,\"physical_bytes\":7}," + "\"transport_revision_id\":\"" +
      std::string(64, '2') + "\",\"version\":1}\n";
  EXPECT_EQ(model_manifest(plan), expected);
  // Neither the origin path nor the xet id enters the manifest, so a plan that differs only in
  // them still matches a model published earlier.
  plan.files[0].origin_path = "other";
  plan.files[0].xet_file_id = std::string(64, '6');
  EXPECT_EQ(model_manifest(plan), expected);
}

TEST(ModelManifest, SizeBound) {
  origin::OriginPlan plan;
  plan.files = {{.path = ""}};
  // The size with an empty repository, less the newline. Filling the repository with
  // MAX_MANIFEST_BYTES - 1 - base_size letters, one byte each, gives a total of base_size plus
  // that number plus the newline, which is exactly the bound of 33554432; one more letter must
  // fail.
  const std::size_t base_size = model_manifest(plan).size() - 1;
  plan.repository.assign(MAX_MANIFEST_BYTES - 1 - base_size, 'r');
  EXPECT_EQ(model_manifest(plan).size(), MAX_MANIFEST_BYTES);
  plan.repository.push_back('r');
  EXPECT_EQ(error_of([&] { model_manifest(plan); }), E::Invalid);
}

TEST(ModelStorePreparation, CommitPublishesAVerifiedModelAndAPreparedAgainIsReused) {
  Store s;
  const CommittedModel first = s.materialize();
  EXPECT_FALSE(first.reused);
  EXPECT_EQ(first.origin_plan_id, s.model.origin.origin_plan_id);
  EXPECT_EQ(first.totals, s.model.origin.totals);
  EXPECT_EQ(base::testing::read_file(s.model_directory() / "vellox-model.json"),
            model_manifest(s.model.origin));
  EXPECT_EQ(base::testing::mode_of(s.model_directory()) & 0777, 0700u);
  // The plan's folder is the only name left, so the preparation was renamed and not copied.
  EXPECT_EQ(base::testing::names_in(s.root),
            std::vector<std::string>{s.model.origin.origin_plan_id});
  // This time prepare finds the published folder, verifies it and makes no preparation, which is
  // what reused reports.
  const CommittedModel second = s.materialize();
  EXPECT_TRUE(second.reused);
  EXPECT_EQ(base::testing::names_in(s.root),
            std::vector<std::string>{s.model.origin.origin_plan_id});
}

TEST(ModelStorePreparation, RefusesBadIdentifiersAndPlansBeforeTouchingTheDisk) {
  Store s;
  const auto prepare = [&](std::string_view id, const origin::OriginPlan& plan) {
    return error_of([&] { s.store->prepare(id, plan, DirectoryOriginFiles(s.staged), nullptr); });
  };
  // Upper-case digits are refused although the length is right; the next line has lower-case
  // digits but only 31 of them.
  EXPECT_EQ(prepare("0123456789ABCDEF0123456789ABCDEF", s.model.origin), E::Invalid);
  EXPECT_EQ(prepare(DOWNLOAD.substr(1), s.model.origin), E::Invalid);
  origin::OriginPlan swapped = s.model.origin;
  // The files keep their places while two ordinals trade, so the first entry carries ordinal 1 at
  // index 0.
  std::swap(swapped.files[0].ordinal, swapped.files[1].ordinal);
  EXPECT_EQ(prepare(DOWNLOAD, swapped), E::Invalid);
  origin::OriginPlan miscounted = s.model.origin;
  // The plan lists three files, so a total of 2 contradicts it.
  miscounted.totals.files = 2;
  EXPECT_EQ(prepare(DOWNLOAD, miscounted), E::Invalid);
  origin::OriginPlan unsafe = s.model.origin;
  unsafe.files[0].path = "../x";
  EXPECT_EQ(prepare(DOWNLOAD, unsafe), E::Invalid);
  // All five refusals come from the plan check, which runs before the preparation folder is made.
  EXPECT_TRUE(base::testing::names_in(s.root).empty());
}

TEST(ModelStorePreparation, AFileInTheModelsPlaceIsUnsafe) {
  Store s;
  write_file(s.model_directory(), "x");
  EXPECT_EQ(error_of([&] { s.materialize(); }), E::UnsafePath);
}

TEST(ModelStorePreparation, CancelBetweenPrepareAndCommitKeepsThePreparation) {
  Store s;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto prepared =
      s.store->prepare(DOWNLOAD, s.model.origin, DirectoryOriginFiles(s.staged), cancel);
  // Set after populate has passed its own last check, so that the check at the start of commit is
  // the one that answers.
  cancel->store(true);
  EXPECT_EQ(error_of([&] { prepared->commit(); }), E::Cancelled);
  const auto names = base::testing::names_in(s.root);
  // Commit stops before it touches the disk and the prepared object has no clean-up of its own, so
  // the folder stays until someone calls remove_preparation.
  ASSERT_EQ(names.size(), 1u);
  // Only the beginning of the name is fixed; the process id and the sequence number that follow
  // differ from run to run.
  EXPECT_TRUE(names[0].starts_with(".materializing-" + std::string(DOWNLOAD) + "-"));
  EXPECT_FALSE(fs::exists(s.model_directory()));
}

TEST(ModelStorePreparation, AFailedPopulationRemovesItsPreparation) {
  Store s;
  // The second file is spoiled, so the first is already placed when the failure comes and the
  // clean-up has a partly filled folder to remove.
  base::testing::write_file(
      s.staged / s.model.origin.files[1].artifact_id / s.model.origin.files[1].path, "tampered",
      0600);
  EXPECT_EQ(error_of([&] { s.materialize(); }), E::Integrity);
  EXPECT_TRUE(base::testing::names_in(s.root).empty());
}

TEST(ModelStorePreparation, RacingCommitsPublishOnceAndTheLoserCleansUp) {
  Store s;
  DirectoryOriginFiles files(s.staged);
  // Both are prepared before either commits, so neither finds a published model. They share the
  // download id and the process id, and the sequence number alone keeps their folders apart.
  auto a = s.store->prepare(DOWNLOAD, s.model.origin, files, nullptr);
  auto b = s.store->prepare(DOWNLOAD, s.model.origin, files, nullptr);
  EXPECT_EQ(base::testing::names_in(s.root).size(), 2u);
  const CommittedModel first = a->commit();
  const CommittedModel second = b->commit();
  EXPECT_FALSE(first.reused);
  // The loser ends up with the winner's folder but still reports false, because reused tells
  // whether prepare found a model and not who published it.
  EXPECT_FALSE(second.reused);
  EXPECT_EQ(base::testing::names_in(s.root),
            std::vector<std::string>{s.model.origin.origin_plan_id});
}

TEST(ModelStorePreparation, RemovePreparationTouchesOnlyPreparations) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  base::make_directories(root / ".materializing-x" / "a");
  base::make_directories(root / "kept");
  base::make_directories(dir.path() / ".materializing-outside-the-root");
  // The three refused calls each break one condition: a child of the root without the prefix, a
  // prefixed folder with another parent, and a folder inside a preparation.
  remove_preparation(root, root / "kept");
  remove_preparation(root, dir.path() / ".materializing-outside-the-root");
  remove_preparation(root, root / ".materializing-x" / "a");
  EXPECT_TRUE(fs::exists(root / "kept"));
  EXPECT_TRUE(fs::exists(dir.path() / ".materializing-outside-the-root"));
  EXPECT_TRUE(fs::exists(root / ".materializing-x" / "a"));
  remove_preparation(root, root / ".materializing-x");
  EXPECT_FALSE(fs::exists(root / ".materializing-x"));
}

TEST(ModelStoreNative, ThisBuildRefusesNativeWorkAsTheNativeCoreDoes) {
  Store s;
  EXPECT_FALSE(s.store->native_custody());
  EXPECT_EQ(error_of([&] {
              s.store->prepare_native_job(DOWNLOAD, s.model.origin, DirectoryOriginFiles(s.staged),
                                          nullptr, nullptr);
            }),
            E::Invalid);
  EXPECT_EQ(error_of([&] { s.store->reserve_native_demand(); }), E::Invalid);
  EXPECT_EQ(s.store->native_consumer(), nullptr);
  EXPECT_EQ(s.store->native_public_consumer(s.model.origin.origin_plan_id), nullptr);
  // An empty optional counts as false, so this says that nothing was thrown, even for an id that
  // is not 64 hex digits.
  EXPECT_FALSE(error_of([&] { s.store->retire_unused_native_model("ABC"); }));
  origin::OriginPlan plan = s.model.origin;
  EXPECT_TRUE(native_plan_bounded(plan));
  plan.provider = origin::OriginProvider::QuarnModule;
  EXPECT_FALSE(native_plan_bounded(plan));
  plan = s.model.origin;
  // 129 files, one above the limit of 128.
  plan.files.resize(129, plan.files[0]);
  EXPECT_FALSE(native_plan_bounded(plan));
  plan = s.model.origin;
  // The letters a to q make 17 components, one above the limit of 16, in a path that is otherwise
  // safe.
  plan.files[0].path = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q";
  EXPECT_FALSE(native_plan_bounded(plan));
}

// A published model whose tree differs from its plan in one way each.
TEST(ModelVerification, TheWholeTreeMustBeExactlyThePlan) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& model, const CatalogModel&)> change;
    // An empty optional means that the changed tree must still verify.
    std::optional<E> expected;
  };
  const auto file_at = [](const fs::path& model, const CatalogModel& m, std::size_t i) {
    return model / "artifacts" / m.origin.files[i].artifact_id / m.origin.files[i].path;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&, const CatalogModel&) {}, std::nullopt},
      {"an extra empty folder",
       [](const fs::path& model, const CatalogModel&) { base::make_directory(model / "e", 0700); },
       std::nullopt},
      {"a stray file in artifacts",
       [](const fs::path& model, const CatalogModel&) {
         write_file(model / "artifacts" / "notes.txt", "x");
       },
       E::Integrity},
      {"a second manifest",
       [](const fs::path& model, const CatalogModel&) {
         // The name alone does not excuse a file: the manifest is expected at the top of the
         // model, and a copy in a subfolder is one file too many.
         base::make_directory(model / "copy", 0700);
         write_file(model / "copy" / "vellox-model.json", "x");
       },
       E::Integrity},
      {"a link under artifacts",
       [&](const fs::path& model, const CatalogModel& m) {
         base::make_symlink(file_at(model, m, 0), model / "artifacts" / "link");
       },
       E::UnsafePath},
      {"a file one byte short",
       [&](const fs::path& model, const CatalogModel& m) {
         const fs::path f = file_at(model, m, 2);
         std::string content = base::testing::read_file(f);
         content.pop_back();
         // Removing the file first gives the model a new one. The placed file may be a hard link
         // to the staged file, and rewriting it in place would change both.
         fs::remove(f);
         write_file(f, content);
       },
       E::Integrity},
      {"a changed byte",
       [&](const fs::path& model, const CatalogModel& m) {
         const fs::path f = file_at(model, m, 2);
         std::string content = base::testing::read_file(f);
         // Flips one bit and keeps the length, so the size check passes and only the digest can
         // notice. Index 100 needs a file longer than that, which the 7-byte one is not.
         content[100] ^= 1;
         fs::remove(f);
         write_file(f, content);
       },
       E::Integrity},
      {"a missing file",
       [&](const fs::path& model, const CatalogModel& m) { fs::remove(file_at(model, m, 0)); },
       E::Integrity},
      {"a missing folder",
       [&](const fs::path& model, const CatalogModel& m) {
         // A missing folder is reported while the path is being resolved, as UnsafePath, whereas a
         // missing file in an existing folder is Integrity.
         fs::remove_all(file_at(model, m, 1).parent_path());
       },
       E::UnsafePath},
      {"a changed manifest",
       [](const fs::path& model, const CatalogModel&) {
         fs::remove(model / "vellox-model.json");
         write_file(model / "vellox-model.json", "{}\n");
       },
       E::Integrity},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh store, so no damage carries over to the next one.
    Store s;
    s.materialize();
    c.change(s.model_directory(), s.model);
    EXPECT_EQ(error_of([&] {
                verify_materialized_model(s.model_directory(), model_manifest(s.model.origin),
                                          s.model.origin);
              }),
              c.expected)
        << c.name;
    // A later preparation judges the same tree and leaves it as it is.
    EXPECT_EQ(error_of([&] { s.materialize(); }), c.expected) << c.name;
    // The damaged model is neither deleted nor replaced, and no preparation is left beside it.
    EXPECT_EQ(base::testing::names_in(s.root).size(), 1u) << c.name;
  }
}

// A process stopped at any changing file call of preparation and commit (killed, or with the
// power cut there) leaves no visible half model: after removing stray preparations the store holds
// nothing or the whole verified model.
TEST(ModelStoreCrash, NoHalfModelIsEverVisible) {
  TempDir dir;
  const CatalogModel model = small_model();
  const fs::path workspace = dir.path() / "w";
  const fs::path root = workspace / "models";
  const fs::path staged = workspace / "staged";
  base::make_directory(workspace, 0700);
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = root,
      .setup =
          [&] {
            base::make_directory(root, 0700);
            DirectoryOriginFiles::write(staged, model);
          },
      .operation =
          [&] {
            ModelStore::open(root)
                ->prepare(DOWNLOAD, model.origin, DirectoryOriginFiles(staged), nullptr)
                ->commit();
          },
      .recover =
          [&] {
            for (const std::string& name : base::testing::names_in(root)) {
              // Every name is passed, the published model's too, since remove_preparation itself
              // skips names without the prefix. The root is resolved on both sides because the
              // parent comparison is textual.
              remove_preparation(base::real_path_strict(root), base::real_path_strict(root) / name);
            }
            const fs::path published = root / model.origin.origin_plan_id;
            // Absence is a valid outcome, but a folder under the plan's name must verify in full,
            // or the failure is thrown from here.
            if (fs::exists(published)) {
              verify_materialized_model(published, model_manifest(model.origin), model.origin);
            }
          },
      .stop_at = base::FsOperation::Change,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  // These lower bounds keep a run from passing merely because it hardly stopped anywhere.
  EXPECT_GT(outcome.points, 10u);
  EXPECT_GT(outcome.ended_old, 0u);
  EXPECT_GT(outcome.ended_new, 0u);
}

}  // namespace
}  // namespace vellox_razod_agent::model_store
