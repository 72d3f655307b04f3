// Retiring model folders: the proofs, the journal and its reader, the retirement itself, lookup,
// hints and restore of committed retirements, and the custody query over folder journals.
#include "vellox/library/mlx_retirement/mlx_retirement.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/library/mlx_retirement/internal.hpp"
#include "vellox/library/testing/mlx_retirement_fixture.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::mlx_retirement::detail {
namespace {

using base::Json;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using errors::IntegrityError;
using errors::VelloxError;
using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

// Turns a missing exception into the text "no error", so a call that wrongly succeeds shows up as
// an ordinary mismatch in the comparison. Anything thrown that is not a std::exception passes
// through and fails the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Also true for types derived from Error. An exception of another type gives false instead of
// escaping, so the caller sees a failed expectation and not an aborted test.
template <typename Error>
bool throws_as(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error&) {
    return true;
  } catch (...) {
  }
  return false;
}

// `dir` must be declared before `m`, because members are built in that order and `m` takes its
// base path from it. The path is made canonical since the journal code refuses a link in any
// parent, and a temporary folder may itself be reached through one. TearDown drops injected faults
// so that a test which stops early does not pass its fault on.
class MlxRetirement : public ::testing::Test {
 protected:
  void SetUp() override { m.build(); }
  void TearDown() override { base::clear_fs_faults(); }
  TempDir dir;
  testing::MlxModels m{fs::canonical(dir.path())};
};

// ---- Proofs ----

TEST_F(MlxRetirement, ApprovedRootsKeepOrderAndRefuseLinksAndMissingFolders) {
  // Two kinds of link are set up: "linked" is itself a link to a root, while "via" is a link
  // further up the path. The first is refused as a root; the second is resolved, so "via/inner"
  // comes back as "real/inner". The repeated root shows that duplicates are kept in place.
  base::testing::make_symlink(m.root, m.base / "linked");
  base::testing::make_dir(m.base / "real");
  base::testing::make_symlink(m.base / "real", m.base / "via");
  base::testing::make_dir(m.base / "real" / "inner");
  EXPECT_THAT(approved_roots({m.root, m.base / "via" / "inner", m.root}),
              ElementsAre(m.root, m.base / "real" / "inner", m.root));
  EXPECT_EQ(message_of([&] { approved_roots({}); }),
            "MLX retirement requires an approved models root");
  // One bad root fails the whole call even when a good one comes before it.
  EXPECT_EQ(message_of([&] {
              approved_roots({m.root, m.base / "linked"});
            }),
            "approved LM Studio root cannot be a symbolic link");
  // The archive is a regular file, so this covers a path that exists but is no folder; it shares
  // its message with the missing path below.
  EXPECT_EQ(message_of([&] { approved_roots({m.archive}); }),
            "approved LM Studio root is unavailable");
  EXPECT_EQ(message_of([&] { approved_roots({m.base / "absent"}); }),
            "approved LM Studio root is unavailable");
  // Beneath, by whole components; the root itself is not.
  EXPECT_FALSE(retirement::approved(m.root, {m.root}));
  EXPECT_TRUE(retirement::approved(m.root / "a", {m.root}));
  EXPECT_FALSE(retirement::approved(m.base / "models-2" / "a", {m.root}));
  EXPECT_FALSE(retirement::approved(m.root / "a", {}));
}

TEST_F(MlxRetirement, StableDigestRefusesAFileThatChangesWhileRead) {
  // The returned signature must equal one taken separately, because later steps compare signatures
  // to notice that the archive was touched.
  const auto [digest, signature] = stable_file_sha256(m.archive);
  EXPECT_EQ(digest, mlx_runtime::file_sha256(m.archive));
  EXPECT_EQ(signature, retirement::signature_of(m.archive));
  // The action runs when the archive is read and first clears the fault, so it fires once and the
  // remaining reads go ahead normally. It then appends one space, which gives the file a new size
  // and content while the digest is still being computed.
  base::inject_fs_fault({.operation = base::FsOperation::Read,
                         .path_contains = "family.testfolders",
                         .action = [&](std::string_view) {
                           base::clear_fs_faults();
                           write_file(m.archive, read_file(m.archive) + " ");
                         }});
  EXPECT_THAT(
      [&] { stable_file_sha256(m.archive); },
      ThrowsMessage<IntegrityError>("protected MLX family changed while it was being verified"));
}

TEST_F(MlxRetirement, ProofByRestoreComparesTheWholeTreeAndLeavesNoScratchCopy) {
  const Json manifest = mlx_runtime::directory_manifest(m.source);
  const fs::path parent = m.source.parent_path();
  // The last folder argument is where the scratch copy is made, beside the source. Finding just
  // "model-4bit" there afterwards shows that the copy was removed again.
  verify_protected_restore(m.kinds, manifest, m.archive, "q4", parent, std::nullopt);
  EXPECT_THAT(base::testing::names_in(parent), ElementsAre("model-4bit"));
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string label;
    protected_archives::ArchiveKinds kinds;
    std::string message;
  };
  // Same names and bytes as the model, with one file's mode set to 0640. The case built from it
  // proves that the tree comparison covers permissions as well as content.
  testing::FolderTree one_mode = testing::model_tree();
  one_mode.files[2].mode = 0640;
  // Each row breaks a different link in the proof. The first three restore something that differs
  // from the manifest and share one message; the damaged archive fails its own verification; the
  // unknown member shows that an error raised by the archive kind passes through with its text
  // unchanged.
  const std::vector<Case> cases = {
      {"another member", [] {}, "q8", m.kinds,
       "protected MLX member does not restore the original tree"},
      {"one file's mode differs",
       [&] {
         testing::write_folder_vault(m.archive, {{"q4", one_mode}});
       },
       "q4", m.kinds, "protected MLX member does not restore the original tree"},
      {"faulty restorer", [] {}, "q4", testing::folder_vault_kinds("other bytes"),
       "protected MLX member does not restore the original tree"},
      {"damaged archive",
       [&] {
         testing::write_folder_vault(m.archive, {{"q4", testing::model_tree()}}, true);
       },
       "q4", m.kinds, "protected MLX family fails verification"},
      {"no such member", [] {}, "q2", m.kinds, "folder vault has no member q2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, since some cases overwrite the archive. `change` runs
    // afterwards and would otherwise be undone.
    testing::write_folder_vault(m.archive,
                                {{"q4", testing::model_tree()}, {"q8", testing::other_tree()}});
    c.change();
    EXPECT_EQ(message_of([&] {
                verify_protected_restore(c.kinds, manifest, m.archive, c.label, parent,
                                         std::nullopt);
              }),
              c.message);
    // The scratch copy has to be gone after a failed proof too, whichever step failed.
    EXPECT_THAT(base::testing::names_in(parent), ElementsAre("model-4bit"));
  }
}

// A kind that proves its child against an outside parent folder, as the cross-quant archives do.
protected_archives::ArchiveKinds parent_proving_kinds(const std::string& child_tree,
                                                      std::vector<std::string>& calls) {
  // The callbacks below keep a reference to the caller's `calls`, so that vector must outlive the
  // returned kinds. Each callback logs its name, which lets the tests check which proofs ran and
  // not merely that the result was accepted.
  protected_archives::ArchiveKind kind = testing::folder_vault_kind();
  kind.restore_proves_archive = true;
  kind.verify = [&calls](const fs::path&) {
    calls.push_back("verify");
    return Json(base::JsonObject{{"valid", Json(true)}});
  };
  // Copies the fixture's restore before the member is replaced. The new callback forwards to this
  // copy; calling `kind.restore` from inside it would make it call itself.
  const auto restore = kind.restore;
  kind.restore = [&calls, restore](const fs::path& a, const std::string& l, const fs::path& d,
                                   const fs::path& t,
                                   const protected_archives::RestoreOptions& options) {
    calls.push_back("restore");
    return restore(a, l, d, t, options);
  };
  // Names "q4" as the child that depends on an outside parent, whatever archive is asked about. A
  // proof with a parent folder is refused for any other label.
  kind.external_parent_member = [](const fs::path&) { return std::string("q4"); };
  // Reports a valid result with whatever tree digest the test supplied and reads no files. That
  // lets a test pair "valid" with a wrong digest.
  kind.verify_against_parent = [&calls, child_tree](const fs::path&, const fs::path& parent) {
    calls.push_back("parent " + parent.filename().string());
    return Json(
        base::JsonObject{{"valid", Json(true)},
                         {"child", Json(base::JsonObject{{"tree_sha256", Json(child_tree)}})}});
  };
  protected_archives::ArchiveKinds kinds;
  kinds.add(std::move(kind));
  return kinds;
}

TEST_F(MlxRetirement, ChildProofsAgainstAnOutsideParentAndByRestoreAlone) {
  const Json manifest = mlx_runtime::directory_manifest(m.source);
  const fs::path parent = m.source.parent_path();
  std::vector<std::string> calls;
  const auto kinds = parent_proving_kinds(m.tree_sha256, calls);
  // With a parent folder given, the parent check is the whole proof: the log holds one entry, with
  // neither "verify" nor "restore" in it.
  verify_protected_restore(kinds, manifest, m.archive, "q4", parent, m.base / "parent-8bit");
  EXPECT_THAT(calls, ElementsAre("parent parent-8bit"));
  calls.clear();
  // "q8" is not the child, so the call is refused before any callback runs; the empty log below
  // confirms it.
  EXPECT_EQ(message_of([&] {
              verify_protected_restore(kinds, manifest, m.archive, "q8", parent,
                                       m.base / "parent-8bit");
            }),
            "external MLX parent proof is only valid for the child");
  EXPECT_TRUE(calls.empty());
  // The archive still reports itself valid, but the rebuilt tree is given as 64 zeros. The refusal
  // shows that the digest is compared with the manifest and that "valid" alone is not enough.
  const auto wrong = parent_proving_kinds(std::string(64, '0'), calls);
  EXPECT_EQ(message_of([&] {
              verify_protected_restore(wrong, manifest, m.archive, "q4", parent,
                                       m.base / "parent-8bit");
            }),
            "protected MLX member does not restore the original tree");
  // Without an outside parent the member restore is the whole proof.
  calls.clear();
  // No "verify" entry appears because the kind sets `restore_proves_archive`: restoring the member
  // already checks the archive, so a separate pass would repeat the work.
  verify_protected_restore(kinds, manifest, m.archive, "q4", parent, std::nullopt);
  EXPECT_THAT(calls, ElementsAre("restore"));
}

// A real cross-quant archive proves its child against the parent folder still in place: the
// verification's child record carries the rebuilt tree that the proof compares.
TEST(MlxRetirementCrossQuant, AChildIsProvenAgainstItsLiveParentFolder) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  // Parent and child have the same shape and differ in their bits, 8 against 4. The parent lies
  // outside the "models" folder, as an installed parent may, and has to stay in place because the
  // proof reads it.
  vellox::testing::write_mlx_model(base / "parent-8bit",
                                   {.bits = 8, .layers = 2, .rows = 16, .cols = 256, .shards = 1});
  vellox::testing::write_mlx_model(base / "models" / "child-4bit",
                                   {.bits = 4, .layers = 2, .rows = 16, .cols = 256, .shards = 1});
  const vellox::testing::FakeArchivePlanner planner(false);
  mlx_cross_quant::PackOptions pack;
  pack.planner = &planner;
  pack.chunk_size = 65536;
  const fs::path archive = base / "store" / "family.mlxcrossquant.vellox";
  base::make_directories(archive.parent_path());
  // The child comes first and the parent second, with their labels in the same order. The proof
  // below must therefore ask for "q4".
  mlx_cross_quant::pack_mlx_cross_quant(base / "models" / "child-4bit", base / "parent-8bit",
                                        archive, "q4", "q8", pack);
  const protected_archives::ArchiveKinds kinds = protected_archives::mlx_directory_kinds();
  const Json manifest = mlx_runtime::directory_manifest(base / "models" / "child-4bit");
  verify_protected_restore(kinds, manifest, archive, "q4", base / "models", base / "parent-8bit");
  // A source listing the archive does not rebuild is refused.
  const Json other = mlx_runtime::directory_manifest(base / "parent-8bit");
  // The archive and the parent are both intact here; just the manifest is the wrong one, as it
  // lists the parent's files. The refusal must therefore come from comparing the rebuilt child
  // with the manifest.
  EXPECT_EQ(message_of([&] {
              verify_protected_restore(kinds, other, archive, "q4", base / "models",
                                       base / "parent-8bit");
            }),
            "protected MLX member does not restore the original tree");
  EXPECT_THAT(base::testing::names_in(base / "store"), ElementsAre("family.mlxcrossquant.vellox"));
}

// The kind is chosen from the file name alone, so these paths need not exist. A name whose ending
// is not recognised exactly, such as the upper-case one, is treated as "mlx-family".
TEST(MlxRetirementKinds, FolderArchivesChooseTheirKindByEnding) {
  const protected_archives::ArchiveKinds kinds = protected_archives::mlx_directory_kinds();
  EXPECT_EQ(kinds.kind_for("/a/x.mlxcrossquant.vellox").name, "mlx-cross-quant");
  EXPECT_TRUE(kinds.kind_for("/a/x.mlxcrossquant.vellox").restore_proves_archive);
  EXPECT_EQ(kinds.kind_for("/a/x.zediduradi-mlx.vellox").name, "zediduradi-mlx");
  EXPECT_EQ(kinds.kind_for("/a/x.zediduradi-safetensors.vellox").name, "zediduradi-safetensors");
  EXPECT_EQ(kinds.kind_for("/a/x.mlxfamily.vellox").name, "mlx-family");
  EXPECT_EQ(kinds.kind_for("/a/x.MLXCROSSQUANT.vellox").name, "mlx-family");  // case-sensitive
  // An empty callback means that the kind has no proof against an outside parent folder.
  EXPECT_FALSE(kinds.kind_for("/a/x.zediduradi-mlx.vellox").verify_against_parent);
}

// ---- The journal ----

Json valid_journal(const fs::path& root) {
  // The staging name is spelled out here instead of being built with `staging_path_name`, so a
  // change to the pattern breaks these tests. The folder "pub/m" is never created: the path checks
  // must accept a source that is absent, as it is after a retirement. There is no "root_mode",
  // which the reader has to allow.
  const std::string id = "0123456789abcdef0123456789abcdef";
  const fs::path source = root / "pub" / "m";
  return Json(
      base::JsonObject{{"format", Json("vellox-mlx-directory-retirement")},
                       {"version", Json(1)},
                       {"transaction_id", Json(id)},
                       {"state", Json("prepared")},
                       {"source", Json(source.string())},
                       {"staging", Json((root / "pub" / (".m.vellox-retiring-" + id)).string())},
                       {"archive", Json("/a.vellox")},
                       {"archive_sha256", Json(std::string(64, 'a'))},
                       {"label", Json("q4")},
                       {"tree_sha256", Json(std::string(64, 'b'))}});
}

TEST_F(MlxRetirement, JournalReaderAcceptsAndRefusesByField) {
  const fs::path path = m.receipts / "mlx-retirement-x.json";
  base::testing::make_dir(m.receipts);
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string message;  // empty: accepted
  };
  // Each row changes one field of an otherwise valid journal, so a refusal can be put down to that
  // field. The two ids fail for different reasons: one has the right length but upper-case
  // letters, the other has 31 digits where 32 are required.
  const std::vector<Case> cases = {
      {"as written", [](Json&) {}, ""},
      {"restoring", [](Json& j) { j["state"] = "restoring"; }, ""},
      {"unknown state", [](Json& j) { j["state"] = "deleted"; },
       "MLX retirement journal is malformed"},
      {"version text", [](Json& j) { j["version"] = "1"; }, "MLX retirement journal is malformed"},
      {"other format", [](Json& j) { j["format"] = "vellox-original-retirement"; },
       "MLX retirement journal is malformed"},
      {"upper-case id", [](Json& j) { j["transaction_id"] = "0123456789ABCDEF0123456789abcdef"; },
       "MLX retirement journal is malformed"},
      {"31 digits", [](Json& j) { j["transaction_id"] = "0123456789abcdef0123456789abcde"; },
       "MLX retirement journal is malformed"},
      {"empty label", [](Json& j) { j["label"] = ""; }, "MLX retirement journal is malformed"},
      {"no staging", [](Json& j) { j.as_object().erase("staging"); },
       "MLX retirement journal is malformed"},
      {"tree not text", [](Json& j) { j["tree_sha256"] = 5; },
       "MLX retirement journal is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json journal = valid_journal(m.root);
    c.change(journal);
    write_file(path, base::write_json(journal));
    if (c.message.empty()) {
      // Compares the whole document, so the reader must neither drop nor add fields.
      EXPECT_EQ(read_mlx_retirement_journal(path), journal);
    } else {
      EXPECT_EQ(message_of([&] { read_mlx_retirement_journal(path); }), c.message);
    }
  }
  // These fail before there are any fields to judge, so they are reported as "unreadable" and not
  // "malformed". The last one is 1048577 bytes long, one more than 1 << 20.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"invalid UTF-8", "{\"a\":\"\xff\"}"},
           {"not JSON", "{"},
           {"over the cap", std::string((1 << 20) + 1, ' ')}}) {
    SCOPED_TRACE(name);
    write_file(path, content);
    EXPECT_EQ(message_of([&] { read_mlx_retirement_journal(path); }),
              "MLX retirement journal is unreadable");
  }
  // A missing file passes the link test, which ignores absent components, and then fails on
  // reading.
  EXPECT_EQ(message_of([&] { read_mlx_retirement_journal(m.receipts / "mlx-retirement-no.json"); }),
            "MLX retirement journal is unreadable");
  // The journal behind the link is valid and the link is its folder, not the file itself. The
  // refusal therefore shows that parent folders are tested as well.
  base::testing::make_symlink(m.receipts, m.base / "receipts-link");
  write_file(path, base::write_json(valid_journal(m.root)));
  EXPECT_EQ(message_of([&] {
              read_mlx_retirement_journal(m.base / "receipts-link" / "mlx-retirement-x.json");
            }),
            "MLX retirement journal contains an unsafe path");
}

TEST_F(MlxRetirement, JournalFoldersMustBeTheirOwnAndInsideTheRoots) {
  const std::vector<fs::path> roots{m.root};
  Json journal = valid_journal(m.root);
  EXPECT_EQ(journal_source_and_staging(journal, roots).second,
            m.root / "pub" / ".m.vellox-retiring-0123456789abcdef0123456789abcdef");
  // Each staging path is right in one half and wrong in the other: the first has the proper parent
  // but another id, the second the proper name but one folder too high. Both lie inside the
  // approved root, so being inside it does not suffice.
  for (const auto& [name, staging] : std::vector<std::pair<std::string, fs::path>>{
           {"another transaction", m.root / "pub" / (".m.vellox-retiring-" + std::string(32, 'f'))},
           {"another parent", m.root / (".m.vellox-retiring-0123456789abcdef0123456789abcdef")}}) {
    SCOPED_TRACE(name);
    Json changed = journal;
    changed["staging"] = staging.string();
    EXPECT_EQ(message_of([&] { journal_source_and_staging(changed, roots); }),
              "MLX retirement journal escapes approved roots");
  }
  // Source and staging are moved together and still match each other, which leaves the root test
  // as the one that can refuse them.
  Json outside = journal;
  outside["source"] = (m.base / "m").string();
  outside["staging"] = (m.base / ".m.vellox-retiring-0123456789abcdef0123456789abcdef").string();
  EXPECT_EQ(message_of([&] { journal_source_and_staging(outside, roots); }),
            "MLX retirement journal escapes approved roots");
  // The link leads to a folder inside the root, so its target would be acceptable. It is refused
  // all the same, and with the link message, because the link test runs before the roots are
  // compared.
  base::testing::make_symlink(m.root / "pub", m.root / "linked");
  Json linked = journal;
  linked["source"] = (m.root / "linked" / "m").string();
  EXPECT_EQ(message_of([&] { journal_source_and_staging(linked, roots); }),
            "MLX retirement journal contains an unsafe path");
}

// ---- Retirement ----

TEST_F(MlxRetirement, RetiresAFolderAndKeepsItsCommittedJournal) {
  std::vector<Json> notices;
  auto options = m.options();
  options.on_prepared = [&](const Json& notice) { notices.push_back(notice); };
  // Counts how often the guard is taken. It belongs around the rename into staging, so a complete
  // retirement must take it exactly once.
  int guarded = 0;
  options.retirement_guard = [&] {
    ++guarded;
    return retirement::GuardScope{};
  };
  const Json result = m.retire(options);
  EXPECT_FALSE(base::lstat_path(m.source));
  // An empty parent folder shows that the hidden staging folder and the scratch copy of the proof
  // are gone along with the source.
  EXPECT_THAT(base::testing::names_in(m.source.parent_path()), ElementsAre());
  EXPECT_EQ(guarded, 1);
  std::vector<std::string> keys;
  for (const base::JsonMember& member : result.as_object()) keys.emplace_back(member.key);
  // Checks the order of the keys as well as their names, so a new or moved key has to be entered
  // here.
  EXPECT_THAT(keys, ElementsAre("transaction_id", "source", "archive", "label", "tree_sha256",
                                "freed_bytes", "freed_allocated_bytes", "receipt", "retired",
                                "protected", "model_format"));
  EXPECT_EQ(result.at("model_format").as_string(), "mlx");
  const fs::path receipt = result.at("receipt").as_string();
  EXPECT_EQ(receipt,
            m.receipts / ("mlx-retirement-" + result.at("transaction_id").as_string() + ".json"));
  ASSERT_EQ(notices.size(), 1u);
  // The notice carries the same id and receipt path as the final result, so a caller can find the
  // journal from the notice even if the call never returns.
  EXPECT_EQ(notices[0], Json(base::JsonObject{{"transaction_id", result.at("transaction_id")},
                                              {"receipt", Json(receipt.string())}}));
  const Json journal = read_mlx_retirement_journal(receipt);
  EXPECT_EQ(journal.at("state").as_string(), "committed");
  // Both times come from the write that commits, so they must be equal and not merely close.
  EXPECT_EQ(journal.at("committed_unix_seconds"), journal.at("updated_unix_seconds"));
  EXPECT_EQ(journal.at("freed_bytes"), journal.at("bytes"));
  // The sizes of the model's files add up to 3039 bytes. This is the logical size, which the
  // journal also gives as "freed_bytes"; the allocated size is reported separately.
  EXPECT_EQ(journal.at("bytes"), Json(3000 + 22 + 12 + 5));
  EXPECT_EQ(journal.at("restore_verification").as_string(), "retirement-byte-exact-reconstruction");
  // The single restore made by the retirement itself counts as one cycle, whereas a proof brought
  // by the caller needs at least two.
  EXPECT_EQ(journal.at("restore_verification_cycles"), Json(1));
  EXPECT_EQ(journal.at("source_manifest").at("tree_sha256").as_string(), m.tree_sha256);
  EXPECT_EQ(journal.at("archive_sha256").as_string(), mlx_runtime::file_sha256(m.archive));
  // Canonical, private, and the only file in the receipts folder.
  EXPECT_EQ(read_file(receipt), format::canonical_json(journal));
  EXPECT_EQ(base::testing::mode_of(receipt), 0600u);
  EXPECT_EQ(base::testing::names_in(m.receipts).size(), 1u);
  // The custody query holds the archive while the folder is retired.
  EXPECT_THAT(retirement::active_retirements_for(m.receipts, m.archive), ElementsAre(receipt));
}

TEST_F(MlxRetirement, RuntimeProofsAreCheckedWholeBeforeAnythingIsWritten) {
  const std::string digest = mlx_runtime::file_sha256(m.archive);
  struct Case {
    const char* name;
    std::optional<std::string> archive_sha256, tree;
    std::optional<Json> cycles;
    std::string message;
  };
  // The first five rows are refused for their form or because they disagree with the expected
  // tree. The last is complete and consistent with 3 cycles, and fails when its digest is compared
  // with the real archive, hence the other message. The boolean row keeps `true` from being read
  // as a number.
  const std::vector<Case> cases = {
      {"one cycle", digest, m.tree_sha256, Json(1),
       "verified MLX retirement proof is incomplete or inconsistent"},
      {"boolean cycles", digest, m.tree_sha256, Json(true),
       "verified MLX retirement proof is incomplete or inconsistent"},
      {"upper-case digest", "A" + digest.substr(1), m.tree_sha256, Json(2),
       "verified MLX retirement proof is incomplete or inconsistent"},
      {"only the digest", digest, std::nullopt, std::nullopt,
       "verified MLX retirement proof is incomplete or inconsistent"},
      {"another tree", digest, std::string(64, '0'), Json(2),
       "verified MLX retirement proof is incomplete or inconsistent"},
      {"another archive", std::string(64, 'c'), m.tree_sha256, Json(3),
       "protected MLX family differs from the verified runtime proof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = m.options();
    options.verified_archive_sha256 = c.archive_sha256;
    options.verified_restore_tree_sha256 = c.tree;
    options.verified_restore_cycles = c.cycles;
    // The call is made twice, once for the type and once for the text. That works because a
    // refusal changes nothing, so the second call meets the same state.
    EXPECT_TRUE(throws_as<IntegrityError>([&] { m.retire(options); }));
    EXPECT_EQ(message_of([&] { m.retire(options); }), c.message);
    // Not even the receipts folder may have been created, which places these checks ahead of the
    // first write.
    EXPECT_FALSE(base::lstat_path(m.receipts));
    EXPECT_TRUE(m.source_exact());
  }
  auto options = m.options();
  options.verified_archive_sha256 = digest;
  options.verified_restore_tree_sha256 = m.tree_sha256;
  options.verified_restore_cycles = Json(2);
  // A proof given by the caller stands in for the restore: a restorer that would fail is unused.
  testing::MlxModels faulty = m;
  faulty.kinds = testing::folder_vault_kinds("wrong");
  const Json result = faulty.retire(options);
  const Json journal = read_mlx_retirement_journal(result.at("receipt").as_string());
  EXPECT_EQ(journal.at("restore_verification").as_string(), "two-cold-runtime-cycles");
  EXPECT_EQ(journal.at("restore_verification_cycles"), Json(2));
}

TEST_F(MlxRetirement, RefusesBeforeAnythingMoves) {
  base::testing::make_symlink(m.source, m.root / "pub" / "link");
  base::testing::make_symlink(m.archive, m.base / "archive-link.testfolders");
  // An ordinary folder behind the link, so that the link is the sole reason to refuse it as a
  // receipts directory.
  base::testing::make_dir(m.base / "elsewhere");
  base::testing::make_symlink(m.base / "elsewhere", m.base / "receipts-link");
  struct Case {
    const char* name;
    std::function<void(fs::path& source, fs::path& archive, RetireOptions&)> change;
    std::string message;
  };
  // Every row alters one argument or one thing on disk of a retirement that would otherwise
  // succeed. In "outside the roots" the source is its own approved root, which is refused because
  // a source must lie strictly below a root.
  const std::vector<Case> cases = {
      {"linked source",
       [&](fs::path& s, fs::path&, RetireOptions&) { s = m.root / "pub" / "link"; },
       "MLX retirement does not follow symbolic links"},
      {"outside the roots",
       [&](fs::path&, fs::path&, RetireOptions& o) { o.approved_roots = {m.source}; },
       "MLX source is outside the approved LM Studio roots"},
      {"the root itself", [&](fs::path& s, fs::path&, RetireOptions&) { s = m.root; },
       "MLX source is outside the approved LM Studio roots"},
      {"loaded", [](fs::path&, fs::path&, RetireOptions& o) { o.loaded = true; },
       "cannot retire a model currently loaded by LM Studio"},
      {"confirmation in upper case",
       [&](fs::path&, fs::path&, RetireOptions& o) {
         // The digest stays the same number but no longer the same text, and the confirmation is
         // compared as text.
         for (char& c : o.confirmation_sha256) c = static_cast<char>(std::toupper(c));
       },
       "MLX retirement requires the exact tree SHA-256 confirmation"},
      {"folder changed",
       [&](fs::path&, fs::path&, RetireOptions&) { write_file(m.source / "added.txt", "x"); },
       "MLX source changed before retirement"},
      {"linked archive",
       [&](fs::path&, fs::path& a, RetireOptions&) { a = m.base / "archive-link.testfolders"; },
       "protected MLX family cannot be a symbolic link"},
      {"missing archive",
       [&](fs::path&, fs::path& a, RetireOptions&) { a = m.base / "none.testfolders"; },
       "protected MLX family is unavailable"},
      {"linked receipts",
       [&](fs::path&, fs::path&, RetireOptions& o) {
         o.receipts_directory = m.base / "receipts-link";
       },
       "retirement receipts directory cannot be a symbolic link"},
      {"receipts are the source",
       [&](fs::path&, fs::path&, RetireOptions& o) { o.receipts_directory = m.source; },
       "MLX protection and receipts must be outside the retired source"},
      {"damaged archive",
       [&](fs::path&, fs::path&, RetireOptions&) {
         testing::write_folder_vault(m.archive, {{"q4", testing::model_tree()}}, true);
       },
       "protected MLX family fails verification"},
  };
  // Some rows add a file to the source or damage the archive, so both are rebuilt for each case.
  // Clearing the parent folder removes the link as well, which is why it is made again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::clear_folder(m.source.parent_path());
    testing::write_tree(m.source, testing::model_tree());
    testing::write_folder_vault(m.archive, {{"q4", testing::model_tree()}});
    base::testing::make_symlink(m.source, m.root / "pub" / "link");
    // `change` works on these local copies, so a replaced path does not carry over into the next
    // case.
    fs::path source = m.source, archive = m.archive;
    RetireOptions options = m.options();
    c.change(source, archive, options);
    EXPECT_EQ(
        message_of([&] { detail::retire_mlx_directory(m.kinds, source, archive, "q4", options); }),
        c.message);
    // Checked for the damaged archive too, so even the proof by restore runs before the receipts
    // folder is made.
    EXPECT_FALSE(base::lstat_path(m.receipts));
    EXPECT_THAT(base::testing::names_in(m.source.parent_path()), ElementsAre("link", "model-4bit"));
  }
}

TEST_F(MlxRetirement, FailuresAfterTheMoveRollBackOrWaitForRecovery) {
  // A callback that refuses leaves a readable "prepared" journal and the folder in place.
  auto options = m.options();
  // The callback runs after the "prepared" journal is written and before the rename. Its exception
  // therefore ends the call with that journal on disk and nothing to move back.
  options.on_prepared = [](const Json&) { throw VelloxError("no rollback action"); };
  EXPECT_EQ(message_of([&] { m.retire(options); }), "no rollback action");
  EXPECT_THAT(m.states(), ElementsAre("prepared"));
  EXPECT_TRUE(m.source_exact());
  // Each part below starts with an empty receipts folder, so the list of states holds just the
  // journal of its own retirement.
  base::testing::clear_folder(m.receipts);

  // Leaving the guard fails once the folder has moved: it counts as moved and comes back.
  options = m.options();
  // A weak pointer observes the guard's hold without keeping it alive, so the test can tell
  // whether the hold was released.
  std::weak_ptr<void> held;
  options.retirement_guard = [&] {
    auto hold = std::make_shared<int>(0);
    held = hold;
    // `on_exit` receives the error that ended the guarded step, or null after success. It throws
    // just in the null case, so the failure comes when the rename has already been done.
    return retirement::GuardScope{.held = hold, .on_exit = [](std::exception_ptr error) {
                                    if (!error) throw VelloxError("guard exit failed");
                                  }};
  };
  EXPECT_EQ(message_of([&] { m.retire(options); }), "guard exit failed");
  // The hold must be let go even though leaving the guard threw; otherwise whatever it protects
  // would stay blocked.
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(m.source_exact());
  EXPECT_THAT(base::testing::names_in(m.source.parent_path()), ElementsAre("model-4bit"));
  EXPECT_THAT(m.states(), ElementsAre("rolled_back"));
  // The flag says that the folder was compared with the recorded tree after it was put back, not
  // merely renamed.
  EXPECT_EQ(m.journals()[0].at("original_verified"), Json(true));
  base::testing::clear_folder(m.receipts);

  // The archive touched between the proof and the commit: back in place, "rolled_back".
  base::inject_fs_fault(
      {.operation = base::FsOperation::Rename,
       .nth = 2,
       .path_contains = "receipts",
       .action = [&](std::string_view) { ::utimensat(AT_FDCWD, m.archive.c_str(), nullptr, 0); }});
  EXPECT_EQ(message_of([&] { m.retire(); }), "protected MLX family changed during retirement");
  base::clear_fs_faults();
  EXPECT_TRUE(m.source_exact());
  ASSERT_EQ(m.journals().size(), 1u);
  EXPECT_EQ(m.journals()[0].at("state").as_string(), "rolled_back");
  EXPECT_EQ(m.journals()[0].at("original_verified"), Json(true));
  // A rolled-back journal no longer holds the archive: the original is back, so the archive is not
  // needed to rebuild it.
  EXPECT_TRUE(retirement::active_retirements_for(m.receipts, m.archive).empty());
  base::testing::clear_folder(m.receipts);

  // The removal fails half way: the journal stays "committing" and recovery rebuilds the folder.
  base::inject_fs_fault({.operation = base::FsOperation::Remove,
                         .nth = 2,
                         .path_contains = "vellox-retiring",
                         .error = EIO});
  // The text comes from the operating system, so the test asks just that the call fails.
  EXPECT_NE(message_of([&] { m.retire(); }), "no error");
  base::clear_fs_faults();
  EXPECT_THAT(m.states(), ElementsAre("committing"));
  EXPECT_FALSE(base::lstat_path(m.source));
  const Json summary = m.recover();
  EXPECT_EQ(summary.at("recovered").at(std::size_t{0}).at("action").as_string(),
            "restored-from-protection");
  EXPECT_TRUE(m.source_exact());
  // Recovery must also have cleared away the half-removed staging folder, not just rebuilt the
  // source beside it.
  EXPECT_THAT(base::testing::names_in(m.source.parent_path()), ElementsAre("model-4bit"));
  EXPECT_THAT(m.states(), ElementsAre("recovered"));
}

// ---- Lookup, hints and restore ----

TEST_F(MlxRetirement, FindsOnlyTheCommittedRetirementOfThisVeryFolder) {
  // Archive, receipts folder and root stay fixed, so each call below varies just the source, the
  // label or the tree digest.
  const auto find = [&](const fs::path& source, const std::string& label, const std::string& tree) {
    return find_completed_mlx_retirement(m.kinds, m.receipts, source, m.archive, label, tree,
                                         {m.root});
  };
  // Nothing has been retired yet and the receipts folder does not exist; the answer is "none", not
  // an error. A source outside the roots, in the next call, is an error even then.
  EXPECT_FALSE(find(m.source, "q4", m.tree_sha256));
  EXPECT_EQ(message_of([&] { find(m.base / "outside", "q4", m.tree_sha256); }),
            "MLX retirement source escapes approved roots");
  const Json retired = m.retire();
  // The detour through ".." names the same folder, so the lookup must normalise the path before
  // comparing it with the journal.
  const auto found = find(m.root / "pub" / ".." / "pub" / "model-4bit", "q4", m.tree_sha256);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("transaction_id"), retired.at("transaction_id"));
  EXPECT_EQ(found->at("freed_allocated_bytes"), retired.at("freed_allocated_bytes"));
  EXPECT_TRUE(found->at("recovered").as_bool());
  // The eleven fields of a retirement's result plus "recovered" make twelve.
  EXPECT_EQ(found->as_object().size(), 12u);
  EXPECT_FALSE(find(m.source, "q8", m.tree_sha256));
  // The same digest in upper case finds nothing, because digests are compared as exact text.
  std::string upper = m.tree_sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(find(m.source, "q4", upper));
  // A journal without a recorded restore proof has its archive verified again.
  const fs::path receipt = retired.at("receipt").as_string();
  // Two edits work together here. Clearing "restore_verified" calls for a new verification, and
  // recording the damaged archive's own digest lets it pass the digest comparison. The
  // verification is then the one step left that can fail.
  Json journal = read_mlx_retirement_journal(receipt);
  journal["restore_verified"] = false;
  testing::write_folder_vault(m.archive, {{"q4", testing::model_tree()}}, true);
  journal["archive_sha256"] = mlx_runtime::file_sha256(m.archive);
  retirement::write_journal_file(receipt, journal);
  EXPECT_EQ(message_of([&] { find(m.source, "q4", m.tree_sha256); }),
            "protected MLX family fails verification");
  // Only committed journals answer.
  journal["state"] = "rolled_back";
  retirement::write_journal_file(receipt, journal);
  EXPECT_FALSE(find(m.source, "q4", m.tree_sha256));
  // An archive replaced after the commit fails the lookup instead of answering nothing.
  journal["state"] = "committed";
  retirement::write_journal_file(receipt, journal);
  // The new archive is intact, but the journal still holds the digest of the damaged one. Good
  // content does not help when it is not the content that was recorded.
  testing::write_folder_vault(m.archive, {{"q4", testing::model_tree()}});
  EXPECT_EQ(message_of([&] { find(m.source, "q4", m.tree_sha256); }),
            "protected MLX family changed after retirement");
}

TEST_F(MlxRetirement, HintsOfCommittedRetirementsOfOneArchive) {
  const fs::path root = m.base;
  const fs::path models = m.root;
  base::testing::make_dir(m.receipts);
  const auto journal = [&](const char* name, const char* state, const char* archive,
                           const fs::path& source, const std::string& label) {
    write_file(m.receipts / name,
               R"({"format":"vellox-mlx-directory-retirement","version":1,"state":")" +
                   std::string(state) +
                   R"(","transaction_id":"0123456789abcdef0123456789abcdef","source":")" +
                   source.string() + R"(","staging":"/s","archive":")" + (root / archive).string() +
                   R"(","archive_sha256":"aa","label":")" + label +
                   R"(","tree_sha256":"t","bytes":500})");
  };
  // Journals 1 and 2 share the label "8bit", so the later one wins. The next four drop out one by
  // one: 3 is rolled back, 4 names another archive, 5 lies outside the root, and 6 is the root
  // itself, not below it. Journal 7 shows that reading goes on after them.
  journal("mlx-retirement-1.json", "committed", "a.vellox", models / "x-8bit", "8bit");
  journal("mlx-retirement-2.json", "committed", "a.vellox", models / "x-8bit-again", "8bit");
  journal("mlx-retirement-3.json", "rolled_back", "a.vellox", models / "x-6bit", "6bit");
  journal("mlx-retirement-4.json", "committed", "b.vellox", models / "x-4bit", "4bit");
  journal("mlx-retirement-5.json", "committed", "a.vellox", root / "outside", "3bit");
  journal("mlx-retirement-6.json", "committed", "a.vellox", models, "root");
  journal("mlx-retirement-7.json", "committed", "a.vellox", models / "x-2bit", "2bit");
  const Json hints = completed_mlx_retirement_hints(m.receipts, root / "a.vellox", {models});
  // Compared as text, so order counts. "8bit" keeps the place it got from journal 1 although its
  // values come from journal 2, and "2bit" follows because labels are not sorted.
  EXPECT_EQ(base::write_json(hints), R"({"8bit":{"source":")" + (models / "x-8bit-again").string() +
                                         R"(","tree_sha256":"t","logical_bytes":500,"receipt":")" +
                                         (m.receipts / "mlx-retirement-2.json").string() +
                                         R"("},"2bit":{"source":")" + (models / "x-2bit").string() +
                                         R"(","tree_sha256":"t","logical_bytes":500,"receipt":")" +
                                         (m.receipts / "mlx-retirement-7.json").string() +
                                         R"("}})");
  EXPECT_EQ(completed_mlx_retirement_hints(root / "absent", root / "a.vellox", {models}),
            Json::object());
  EXPECT_THAT([&] { completed_mlx_retirement_hints(m.receipts, root / "a.vellox", {}); },
              ThrowsMessage<VelloxError>("MLX retirement requires an approved models root"));
  // One bad journal fails the whole call, although the seven others can be read. Leaving it out
  // might hide a retirement of this archive.
  write_file(m.receipts / "mlx-retirement-8.json",
             R"({"format":"vellox-mlx-directory-retirement","version":"1"})");
  EXPECT_THAT([&] { completed_mlx_retirement_hints(m.receipts, root / "a.vellox", {models}); },
              ThrowsMessage<VelloxError>("MLX retirement journal is malformed"));
  write_file(m.receipts / "mlx-retirement-8.json", "{");
  EXPECT_THAT([&] { completed_mlx_retirement_hints(m.receipts, root / "a.vellox", {models}); },
              ThrowsMessage<VelloxError>("MLX retirement journal is unreadable"));
}

// The folder that held the model may be gone by the time it is rolled back (the retirement
// emptied it and the user removed it): the rebuild makes it again rather than failing on it.
TEST_F(MlxRetirement, RestoreFromTheArchiveMakesTheModelsFolderAgain) {
  const fs::path receipt = m.retire().at("receipt").as_string();
  // The retirement has left this folder empty, so it can be removed as a user might do. The
  // restore must then create the parent before it can put the model there.
  base::remove_empty_directory(m.source.parent_path());
  EXPECT_FALSE(m.restore(receipt).at("reused").as_bool());
  EXPECT_TRUE(m.source_exact());
  EXPECT_THAT(base::testing::names_in(m.source.parent_path()), ElementsAre("model-4bit"));
  EXPECT_EQ(read_mlx_retirement_journal(receipt).at("state").as_string(), "restored");
}

TEST_F(MlxRetirement, RestoresFromTheArchiveThenByReuse) {
  const fs::path receipt = m.retire().at("receipt").as_string();
  // `reused` is false because the source is absent and had to be rebuilt from the archive.
  Json record = m.restore(receipt);
  EXPECT_FALSE(record.at("reused").as_bool());
  EXPECT_TRUE(m.source_exact());
  std::vector<std::string> keys;
  for (const base::JsonMember& member : record.as_object()) keys.emplace_back(member.key);
  EXPECT_THAT(keys, ElementsAre("transaction_id", "source", "tree_sha256", "bytes", "restored",
                                "reused", "receipt", "model_format"));
  Json journal = read_mlx_retirement_journal(receipt);
  EXPECT_EQ(journal.at("state").as_string(), "restored");
  EXPECT_EQ(journal.at("rollback_action").as_string(), "restored-original");
  EXPECT_EQ(journal.at("cleanup_pending"), Json(false));
  EXPECT_TRUE(retirement::active_retirements_for(m.receipts, m.archive).empty());
  // The journal is now "restored", and the lookup answers for committed ones alone, so the same
  // arguments that would have matched before find nothing.
  EXPECT_FALSE(find_completed_mlx_retirement(m.kinds, m.receipts, m.source, m.archive, "q4",
                                             m.tree_sha256, {m.root}));
  // Again: the folder is reused without reading the archive, even when it is gone.
  base::remove_file(m.archive);
  record = m.restore(receipt);
  EXPECT_TRUE(record.at("reused").as_bool());
  EXPECT_EQ(read_mlx_retirement_journal(receipt).at("state").as_string(), "restored");
  // A different folder at the original path is never replaced.
  write_file(m.source / "config.json", "user's own");
  EXPECT_EQ(message_of([&] { m.restore(receipt); }),
            "protected MLX archive changed before rollback");
  EXPECT_EQ(read_file(m.source / "config.json"), "user's own");
}

TEST_F(MlxRetirement, RestoreGivesTheFolderItsOwnModeBack) {
  ::chmod(m.source.c_str(), 0750);
  const fs::path receipt = m.retire().at("receipt").as_string();
  // The mode of the top folder has a journal field of its own, recorded at retirement, since the
  // folder is gone when the restore needs it.
  EXPECT_EQ(read_mlx_retirement_journal(receipt).at("root_mode"), Json(0750));
  m.restore(receipt);
  EXPECT_TRUE(m.source_exact());
  // The mask leaves out the file-type bits, so that just the permissions are compared with 0750.
  EXPECT_EQ(base::lstat_path(m.source)->mode & base::PERMISSION_BITS, 0750u);
}

TEST_F(MlxRetirement, RestoreOfAFaultyRebuildLeavesTheJournalRestoring) {
  const fs::path receipt = m.retire().at("receipt").as_string();
  // A copy with the same paths whose restorer writes wrong bytes, so the rebuild finishes and then
  // fails the comparison with the recorded tree.
  testing::MlxModels faulty = m;
  faulty.kinds = testing::folder_vault_kinds("wrong");
  EXPECT_EQ(message_of([&] { faulty.restore(receipt); }),
            "restored MLX rollback tree is not byte-exact");
  // The rebuild is compared before it takes the original's path, so a faulty one never appears
  // there.
  EXPECT_FALSE(base::lstat_path(m.source));
  EXPECT_THAT(m.states(), ElementsAre("restoring"));
  // A stale rebuild holding bytes the original never had is no remnant of it: it is neither used
  // nor removed, and the journal waits with it.
  EXPECT_EQ(message_of([&] { m.restore(receipt); }),
            "retirement remnant contains changed or additional entries");
}

// ---- Custody ----

TEST_F(MlxRetirement, CustodyQueryCountsFolderJournalsUntilTheyAreUndone) {
  const fs::path first = m.retire().at("receipt").as_string();
  EXPECT_THAT(retirement::active_retirements_for(m.receipts, m.archive), ElementsAre(first));
  EXPECT_TRUE(retirement::active_retirements_for(m.receipts, m.base / "other.testfolders").empty());
  // A single-file journal beside it counts too, and one that cannot be read counts always.
  write_file(m.receipts / "retirement-0.json",
             R"({"state":"committing","archive":")" + m.archive.string() + R"("})");
  write_file(m.receipts / "mlx-retirement-0.json", "{");
  // The name "mlx-retirement-0.json" sorts ahead of the real receipt whatever id that one got,
  // because "." comes before each hex digit. The expected order is therefore fixed.
  EXPECT_THAT(
      retirement::active_retirements_for(m.receipts, m.archive),
      ElementsAre(m.receipts / "retirement-0.json", m.receipts / "mlx-retirement-0.json", first));
  // Both extra journals must go before the last check. The unreadable one would count for any
  // archive, so the list could not become empty while it is there.
  base::remove_file(m.receipts / "retirement-0.json");
  base::remove_file(m.receipts / "mlx-retirement-0.json");
  m.restore(first);
  EXPECT_TRUE(retirement::active_retirements_for(m.receipts, m.archive).empty());
}

}  // namespace
}  // namespace vellox::mlx_retirement::detail
