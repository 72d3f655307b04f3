/*
 * Exercises the installed cache, the resident admission and file snapshots against real files in
 * temporary folders. Model builds a plan from path and content pairs and then writes the matching
 * folder through the store's own path and manifest routines. Calls expected to fail run inside
 * store_error, which turns the thrown failure into a value to compare. Granted and Approval carry
 * switches that a test flips between calls to withdraw a permission.
 */
#include "vellox-razod-agent/src/models/model_store/installed_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox_razod_agent::model_store {
namespace {

namespace fs = std::filesystem;
using E = ModelMaterializationError;
using resident::FileSnapshot;

std::string h(std::string_view text) { return base::sha256_hex(base::as_bytes(text)); }

// Returns nullopt when the call succeeds. Exceptions of other types pass through and fail the
// test, so an untranslated system error is not mistaken for a store error.
template <typename F>
std::optional<E> store_error(F&& f) {
  try {
    f();
  } catch (const ModelMaterializationFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// The stream is a temporary, so the data is flushed and the file closed by the end of the
// statement. Opening truncates, which lets a test replace a file that is already there.
void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A materialized model written the way the store lays one out.
struct Model {
  origin::OriginPlan plan;
  std::map<std::string, std::string> contents;  // by path

  // Ordinals follow the order of the list, as admission requires. With one_artifact set, the files
  // share the transport revision as their artifact id, the form installed_runtime_root accepts;
  // otherwise each id is the digest of the file's path.
  Model(std::vector<std::pair<std::string, std::string>> files, bool one_artifact) {
    plan.format = std::string(origin::ORIGIN_PLAN_FORMAT);
    plan.version = 1;
    plan.origin_plan_id = h("plan");
    plan.transport_revision_id = h("revision");
    plan.repository = "owner/model";
    plan.resolved_commit = std::string(40, 'c');
    std::uint64_t ordinal = 0;
    for (const auto& [path, content] : files) {
      origin::OriginFile file;
      file.ordinal = ordinal++;
      file.artifact_id = one_artifact ? plan.transport_revision_id : h(path);
      file.path = path;
      file.origin_path = path;
      file.bytes = content.size();
      file.sha256 = h(content);
      plan.files.push_back(file);
      plan.totals.physical_bytes += content.size();
      contents[path] = content;
    }
    plan.totals.files = plan.files.size();
  }
  // The manifest comes from model_manifest, the same routine the readers use to build the text
  // they expect, so the two agree byte for byte while the plan stays the same.
  void write(const ModelStore& store) const {
    const fs::path directory = store.model_directory(plan.origin_plan_id);
    write_file(directory / "vellox-model.json", model_manifest(plan));
    for (const auto& file : plan.files) {
      write_file(directory / "artifacts" / file.artifact_id / file.path, contents.at(file.path));
    }
  }
};

// Stands in for a metadata reservation held by "engine". Clearing granted makes both checks
// refuse, as a lapsed reservation would.
class Granted final : public resident::ResidentMetadataMemory {
 public:
  bool require(std::string_view owner) const override { return granted && owner == "engine"; }
  bool require_installed() const override { return granted; }
  bool granted = true;
};

class Approval final : public ResidentApproval {
 public:
  bool check() const override { return true; }
  bool binding_holds() const override { return binding; }
  bool binding = true;
};

TEST(InstalledCache, OpensAndEnsuresPrivateFolders) {
  base::testing::TempDir dir;
  const auto store = open_installed_cache(dir.path() / "cache");
  EXPECT_EQ(store->root(), fs::canonical(dir.path() / "cache"));
  EXPECT_FALSE(store->native_custody());
  // The mask drops the set-id and sticky bits and leaves the nine access bits to compare with
  // 0700.
  EXPECT_EQ(fs::status(dir.path() / "cache").permissions() & fs::perms::all, fs::perms::owner_all);
  write_file(dir.path() / "file", "x");
  EXPECT_EQ(store_error([&] { ensure_installed_directory(dir.path() / "file"); }), E::UnsafePath);
  // The link leads to a perfectly good folder and is still refused, since the check looks at the
  // link itself.
  fs::create_directory_symlink(dir.path() / "cache", dir.path() / "link");
  EXPECT_EQ(store_error([&] { ensure_installed_directory(dir.path() / "link"); }), E::UnsafePath);
  // Neither "a" nor "b" exists. The lookup reports nothing there, and making "b" then fails
  // because one level at most is made.
  EXPECT_EQ(store_error([&] { ensure_installed_directory(dir.path() / "a" / "b"); }), E::Storage);
}

TEST(InstalledCache, RuntimeRootOfAVerifiedOneArtifactModel) {
  base::testing::TempDir dir;
  const auto store = open_installed_cache(dir.path() / "cache");
  const Model model({{"bin/runner", "runner bytes"}, {"lib/a.so", "library"}}, true);
  EXPECT_EQ(installed_runtime_root(*store, model.plan), std::nullopt);  // not materialized
  model.write(*store);
  EXPECT_EQ(installed_runtime_root(*store, model.plan),
            store->model_directory(model.plan.origin_plan_id) / "artifacts" /
                model.plan.transport_revision_id);
  // Its files carry artifact ids of their own instead of the transport revision, so the plan is
  // refused before verify_materialized_model runs.
  const Model two({{"a.bin", "a"}, {"b.bin", "b"}}, false);
  two.write(*store);
  EXPECT_EQ(store_error([&] { installed_runtime_root(*store, two.plan); }), E::Invalid);
  // A changed file fails verification.
  write_file(store->model_directory(model.plan.origin_plan_id) / "artifacts" /
                 model.plan.transport_revision_id / "lib/a.so",
             "librarz");
  EXPECT_TRUE(store_error([&] { installed_runtime_root(*store, model.plan); }));
}

TEST(ResidentAdmission, SnapshotsChosenGgufFilesInTheOrderGiven) {
  base::testing::TempDir dir;
  const auto store = open_installed_cache(dir.path() / "cache");
  // The first two files can be admitted, the second showing that the extension is matched without
  // regard to case. The last two each break one rule: a wrong extension and a colon in the path.
  const Model model({{"a.gguf", "first weights"},
                     {"b/model.GGUF", "second weights"},
                     {"c.ggml", "third"},
                     {"tok:en.gguf", "colon"}},
                    false);
  model.write(*store);
  const auto memory = std::make_shared<Granted>();
  Approval approval;
  const auto admitted =
      verified_admitted_resident_files(*store, model.plan, {1, 0}, "engine", memory, approval);
  ASSERT_EQ(admitted.files().size(), 2u);
  EXPECT_EQ(admitted.files()[0].plan_index, 1u);
  EXPECT_EQ(admitted.files()[1].plan_index, 0u);
  EXPECT_EQ(admitted.verified_paths()[0].filename(), "model.GGUF");

  // In order: nothing chosen, an index given twice, the file that is not GGUF, the path with a
  // colon, and an index past the four files of the plan.
  for (const std::vector<std::uint64_t>& ordinals :
       std::vector<std::vector<std::uint64_t>>{{}, {0, 0}, {2}, {3}, {9}}) {
    EXPECT_EQ(store_error([&] {
                verified_admitted_resident_files(*store, model.plan, ordinals, "engine", memory,
                                                 approval);
              }),
              E::Invalid);
  }
  // The 65 indexes are distinct, so it is the limit of 64 that refuses them, before an index is
  // compared with the size of the plan.
  std::vector<std::uint64_t> many(65);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i;
  EXPECT_EQ(store_error([&] {
              verified_admitted_resident_files(*store, model.plan, many, "engine", memory,
                                               approval);
            }),
            E::Invalid);
  // The files themselves are fine and check still grants, so the refusal comes from the binding
  // test that follows the reads.
  approval.binding = false;
  EXPECT_EQ(store_error([&] {
              verified_admitted_resident_files(*store, model.plan, {0}, "engine", memory, approval);
            }),
            E::Cancelled);
  approval.binding = true;
  // A reservation that lapses cancels every later use.
  memory->granted = false;
  // The admission shares this very object through a pointer to const, so the switch flipped by the
  // test is seen at the next revalidation.
  EXPECT_EQ(store_error([&] { admitted.revalidate(); }), E::Cancelled);
}

TEST(FileSnapshotTest, IdentityNotContentIsCheckedAfterAdmission) {
  base::testing::TempDir dir;
  // Made canonical because FileSnapshot refuses paths that run through links, and the temporary
  // folder's own path might hold one.
  const fs::path root = fs::canonical(dir.path());
  const auto always = [] { return true; };
  write_file(root / "model.gguf", "weights");
  // "weights" is 7 bytes long, so both the size and the digest agree with the file.
  const FileSnapshot snapshot = FileSnapshot::read(root / "model.gguf", 7, h("weights"), always);
  snapshot.revalidate();

  EXPECT_EQ(store_error([&] { FileSnapshot::read(root / "model.gguf", 6, h("weights"), always); }),
            E::Integrity);
  // Size and digest both match here, yet an empty file is refused.
  write_file(root / "empty", "");
  EXPECT_EQ(store_error([&] { FileSnapshot::read(root / "empty", 0, h(""), always); }),
            E::Integrity);
  // The path leads to the same file, but its spelling is not canonical.
  EXPECT_EQ(
      store_error([&] { FileSnapshot::read(root / "." / "model.gguf", 7, h("weights"), always); }),
      E::UnsafePath);
  fs::create_directory_symlink(root, root / "linked");
  EXPECT_EQ(store_error([&] {
              FileSnapshot::read(root / "linked" / "model.gguf", 7, h("weights"), always);
            }),
            E::UnsafePath);
  // A control that answers false stops the read with Cancelled, though the file would have
  // matched.
  EXPECT_EQ(store_error([&] {
              FileSnapshot::read(root / "model.gguf", 7, h("weights"), [] { return false; });
            }),
            E::Cancelled);

  // A file one byte longer than expected is refused before its digest is compared.
  base::ReadableFile longer = base::open_read_only(root / "model.gguf", base::Links::Refuse);
  // "weight" is the first six bytes of "weights", so a digest over that prefix would agree; it is
  // the seventh byte that makes this fail.
  EXPECT_EQ(
      store_error([&] { FileSnapshot::hash_content(longer.fd.get(), 6, h("weight"), always); }),
      E::Integrity);

  // Only the modification time changes: the next check fails.
  const timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ::utimensat(AT_FDCWD, (root / "model.gguf").c_str(), times, 0);
  // The bytes still have the admitted digest, so Integrity here reports a changed file identity,
  // not changed content.
  EXPECT_EQ(store_error([&] { snapshot.revalidate(); }), E::Integrity);
}

}  // namespace
}  // namespace vellox_razod_agent::model_store
