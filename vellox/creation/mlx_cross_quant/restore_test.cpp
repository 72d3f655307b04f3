/*
 * Round-trip and refusal tests for restoring, packing and verifying a 4-bit MLX model stored as
 * residuals against its 8-bit parent. A shared fixture writes both models and packs the child into
 * a bundle folder. The tests then rebuild it, straight from that folder or through an archive, and
 * compare tree digests with the source. Others stop a restore part way, or damage the bundle, the
 * parent or the manifest, and expect a resume or a refusal with nothing placed. Derived fixtures
 * add a real archive, a choice of reconstruction engine and a smaller model for crash points. The
 * last plain tests check the journal, the space budget and the stream decoder without a model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_accelerator/mlx_accelerator.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using base::Json;
using base::JsonObject;
using base::testing::TempDir;
using vellox::testing::write_mlx_model;

// Describes a 16-byte parent archive with a made-up digest. Tests that use it hand over the parent
// as a folder, so no real archive has to stand behind the record; write_archive fills the slot
// with 16 bytes to match the size.
const Json PARENT_ARCHIVE =
    JsonObject{{"path", "parent.vellox"}, {"size", 16}, {"sha256", std::string(64, 'e')}};
// Lowercase on purpose of the identity check: RefusesWhatItCannotProve passes the same 64 letters
// in upper case and expects a refusal.
const std::string IDENTITY(64, 'c');

// The yardstick for "byte for byte": source and restored folders are each reduced to this one
// digest, so two trees are compared without walking them side by side.
std::string tree_of(const std::filesystem::path& root) {
  return mlx_runtime::directory_manifest(root).at("tree_sha256").as_string();
}

// The archive form of a bundle: a stand-in parent archive, the manifest, the payloads.
void write_archive(const std::filesystem::path& bundle, const Json& manifest,
                   const std::filesystem::path& output) {
  // Entry names and their order come from expected_archive_entries, so this follows the manifest
  // instead of listing the bundle folder. A payload that is declared but absent would therefore
  // fail on read here.
  base::ZipWriter zip(output, {.force_zip64 = true});
  for (const std::string& name : expected_archive_entries(manifest)) {
    const base::Bytes data =
        name == PARENT_ARCHIVE_NAME ? base::Bytes(16, 7) : base::testing::read_bytes(bundle / name);
    // The upper 16 bits of a ZIP external attribute hold the Unix mode, so 0100600 marks a regular
    // file that its owner alone may read and write.
    zip.add({.name = name, .external_attr = 0100600u << 16}, data);
  }
  zip.finish();
}

// Sets one callback and leaves the other options at their defaults, so a test that watches
// progress differs from a plain restore in nothing else.
MemberRestoreOptions with_progress(Progress progress) {
  MemberRestoreOptions options;
  options.progress = std::move(progress);
  return options;
}
// The callback returns nothing; a test stops the restore by throwing from it, as Cancelled does
// below.
MemberRestoreOptions with_cancel(Cancel cancel) {
  MemberRestoreOptions options;
  options.cancel = std::move(cancel);
  return options;
}

// Holds the parent, child and packed bundle side by side in one temporary folder. Derived fixtures
// may change the model size in their constructor, because the models are written later, in SetUp.
class CrossQuantRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parent and child share layers, rows and columns, so their tensors line up. They differ in
    // bit width, in shard count (1 against 2) and in the bias offset, so the child cannot be had
    // by copying parent files.
    write_mlx_model(dir / "parent",
                    {.bits = 8, .layers = layers, .rows = rows, .cols = 256, .shards = 1});
    write_mlx_model(
        dir / "child",
        {.bits = 4, .layers = layers, .rows = rows, .cols = 256, .shards = 2, .bias_offset = 0.5f});
    // A nested folder that denies writes: its mode must come after its files.
    std::filesystem::create_directories(dir / "child" / "extras");
    base::testing::write_file(dir / "child" / "extras" / "notes.txt", std::string(3000, 'n'));
    ::chmod((dir / "child" / "extras" / "notes.txt").c_str(), 0640);
    ::chmod((dir / "child" / "extras").c_str(), 0555);
    // Packing comes last, after the extra file and both chmod calls, so the manifest describes the
    // child in its final state. Changing the child after this point would make the tree
    // comparisons fail.
    manifest = build_cross_quant_child(
        dir / "child", dir / "parent", PARENT_ARCHIVE, dir / "bundle",
        {.child_label = "child", .parent_label = "parent", .cancel = {}, .progress = {}});
  }
  // The 0555 folder would keep its file from being deleted by an ordinary user. This runs before
  // the members are destroyed, so the folder is writable again by the time the temporary directory
  // goes.
  void TearDown() override { ::chmod((dir / "child" / "extras").c_str(), 0755); }

  // Restores from the bundle folder with the parent given as a directory. Tests that damage the
  // bundle or the parent do so in place under dir, and this call picks up the change.
  Json restore_residual(const std::filesystem::path& destination,
                        MemberRestoreOptions options = {}) {
    return restore_mlx_cross_quant_residual_member(dir / "bundle", dir / "parent", destination,
                                                   IDENTITY, std::move(options));
  }
  // A restored tree carries the 0555 mode of the source folder too, so each successful restore
  // needs this before its files can be removed. Call it after taking the tree digest, not before,
  // so that the comparison sees the restored modes.
  void unlock(const std::filesystem::path& destination) {
    ::chmod((destination / "extras").c_str(), 0755);
  }

  // A restore into `destination` refused with `message` (any integrity error when empty), with
  // nothing placed there.
  void expect_refused(const std::filesystem::path& destination, const std::string& message) {
    // Any exception that is not a VelloxError leaves this helper and fails the test, so a refusal
    // must come as one of the module's own errors even where the message is left open.
    try {
      restore_residual(destination);
      ADD_FAILURE() << "restored";
    } catch (const errors::VelloxError& error) {
      if (!message.empty()) {
        EXPECT_EQ(std::string(error.what()), message);
      } else {
        EXPECT_NE(dynamic_cast<const errors::IntegrityError*>(&error), nullptr) << error.what();
      }
    }
    // The check looks at the path itself without following links, so even a dangling symbolic link
    // left at the destination would count as something placed.
    EXPECT_FALSE(base::lstat_path(destination));
  }

  // Read by SetUp when it writes both models, so a new value has to be set before then;
  // CrossQuantRestoreCrash does it in its constructor.
  std::size_t layers = 3;
  std::size_t rows = 40;
  // Outlives TearDown, which is what lets TearDown restore the write permission before the folder
  // is deleted.
  TempDir dir;
  // The manifest as packed. Tests that edit it work on a copy, so that one case does not carry
  // over into the next.
  Json manifest;
};

// A smaller model: every stop is a run of its own.
class CrossQuantRestoreCrash : public CrossQuantRestore {
 protected:
  // The base members have their defaults by the time this body runs, and SetUp has not yet run, so
  // 8 rows replace 40 in both models.
  CrossQuantRestoreCrash() {
    layers = 3;
    rows = 8;
  }
};

// Takes one bundle through three routes: from the folder, from an archive with an external parent,
// and in verification mode. All three work beside each other in "out", so the directory listings
// also show whether a work folder was left behind.
TEST_F(CrossQuantRestore, ResidualAndArchiveFormsRestoreTheChildByteForByte) {
  const std::string expected = tree_of(dir / "child");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const Json residual = restore_residual(
      dir / "out" / "residual", with_progress([&](std::uint64_t done, std::uint64_t total) {
        reports.emplace_back(done, total);
      }));
  EXPECT_EQ(tree_of(dir / "out" / "residual"), expected);
  EXPECT_EQ(residual.at("tree_sha256").as_string(), expected);
  EXPECT_EQ(residual.at("transport_projection").as_string(), "split-parent-residual");
  EXPECT_FALSE(residual.at("resumed").as_bool());
  ASSERT_FALSE(reports.empty());
  // Progress has to open with a report of zero done and close with done equal to total, so a
  // caller can draw a bar from the reports alone.
  EXPECT_EQ(reports.front().first, 0u);
  EXPECT_EQ(reports.back().first, reports.back().second);
  // Only the tree: the work folder is gone.
  EXPECT_EQ(base::list_directory(dir / "out"), std::vector<std::string>{"residual"});
  unlock(dir / "out" / "residual");

  write_archive(dir / "bundle", manifest, dir / "model.mlxcrossquant.vellox");
  MemberRestoreOptions external;
  // The archive written above holds 16 filler bytes in place of a parent, so this restore depends
  // on the parent folder given here.
  external.parent_source = dir / "parent";
  const Json archived = restore_mlx_cross_quant_member(
      dir / "model.mlxcrossquant.vellox", "child", dir / "out" / "archived", std::move(external));
  EXPECT_EQ(tree_of(dir / "out" / "archived"), expected);
  EXPECT_EQ(archived.at("member").as_string(), "child");
  EXPECT_GT(*archived.at("materialization_telemetry").at("written_bytes").to_uint64(), 0u);
  unlock(dir / "out" / "archived");

  // Verification mode: every file proven, nothing kept.
  const detail::ResidualDirectoryReader reader(dir / "bundle");
  // With discard_verified_files set, the rebuild runs in full but its result is not kept: the
  // returned document says so, the destination stays absent, and "out" still holds just the two
  // trees restored earlier.
  detail::TreeRestoreOptions discard;
  discard.parent_root_source = dir / "parent";
  discard.discard_verified_files = true;
  const Json verified = detail::restore_cross_quant_tree(dir / "bundle" / MANIFEST_NAME, reader,
                                                         dir / "out" / "verify", IDENTITY, discard);
  EXPECT_TRUE(verified.at("discarded_after_verification").as_bool());
  EXPECT_FALSE(base::lstat_path(dir / "out" / "verify"));
  EXPECT_EQ(base::list_directory(dir / "out").size(), 2u);
}

TEST_F(CrossQuantRestore, PackVerifyAndRestoreBothMembersOfARealArchive) {
  // Passed to the pack by address, so it has to stay alive for each call that uses these options,
  // including the refusals at the end of the test.
  const vellox::testing::FakeArchivePlanner planner(false);
  const std::filesystem::path archive = dir / "store" / "model.mlxcrossquant.vellox";
  // The two counters start unequal (0 and 1), so the later equality check fails if the pack
  // reports no progress at all.
  std::uint64_t last_done = 0;
  std::uint64_t last_total = 1;
  PackOptions pack;
  pack.planner = &planner;
  pack.chunk_size = 65536;
  pack.progress = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_LE(done, total);
    last_done = done;
    last_total = total;
  };
  const Json packed =
      pack_mlx_cross_quant(dir / "child", dir / "parent", archive, "child", "parent", pack);
  EXPECT_TRUE(packed.at("verified").as_bool());
  EXPECT_EQ(last_done, last_total);
  // Only the archive: the work folder is gone.
  EXPECT_EQ(base::list_directory(dir / "store"),
            std::vector<std::string>{"model.mlxcrossquant.vellox"});
  EXPECT_TRUE(verify_mlx_cross_quant(archive).at("valid").as_bool());
  const Json inspected = inspect_mlx_cross_quant(archive);
  // The digest that inspection finds must agree with the one the pack reported. Members are listed
  // parent first, so index 1 is the child.
  EXPECT_EQ(inspected.at("archive_sha256").as_string(), packed.at("archive_sha256").as_string());
  EXPECT_EQ(inspected.at("members").at(1).at("tree_sha256").as_string(), tree_of(dir / "child"));
  EXPECT_EQ(inspected.at("members").at(1).at("role").as_string(), "child");
  // With the second argument false the archive digest is left out of the document altogether,
  // rather than being present and null.
  EXPECT_EQ(inspect_mlx_cross_quant(archive, false).find("archive_sha256"), nullptr);

  // The child through the embedded parent, and the parent member itself.
  const Json child = restore_mlx_cross_quant_member(archive, "child", dir / "out" / "child");
  EXPECT_EQ(tree_of(dir / "out" / "child"), tree_of(dir / "child"));
  unlock(dir / "out" / "child");
  const Json parent = restore_mlx_cross_quant_member(archive, "parent", dir / "out" / "parent");
  EXPECT_EQ(parent.at("member").as_string(), "parent");
  EXPECT_EQ(tree_of(dir / "out" / "parent"), tree_of(dir / "parent"));
  EXPECT_EQ(base::list_directory(dir / "out").size(), 2u);
  EXPECT_THROW(restore_mlx_cross_quant_member(archive, "other", dir / "out" / "other"),
               errors::VelloxError);

  // Refusals of the driver: no planner, a wrong name, an existing output.
  PackOptions none;
  // Each refusal changes one thing: the first has a valid name but no planner, the second a
  // planner but the wrong extension, the third an output that already exists. The first must also
  // leave no file under its name, which is checked at the end.
  EXPECT_THROW(pack_mlx_cross_quant(dir / "child", dir / "parent", dir / "a.mlxcrossquant.vellox",
                                    "c", "p", none),
               errors::VelloxError);
  EXPECT_THROW(pack_mlx_cross_quant(dir / "child", dir / "parent", dir / "a.zip", "c", "p", pack),
               errors::VelloxError);
  EXPECT_THROW(pack_mlx_cross_quant(dir / "child", dir / "parent", archive, "c", "p", pack),
               errors::VelloxError);
  EXPECT_FALSE(base::lstat_path(dir / "a.mlxcrossquant.vellox"));
}

// Derives straight from std::runtime_error and not from the module's errors, so catching it by
// type shows that an exception from the cancel callback reaches the caller unchanged.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

// Stops at calls 1, 3, 7, 15 and 30 of the cancel callback, each with its own destination. A
// restore that polled fewer than 30 times would finish instead of throwing and fail the last case.
TEST_F(CrossQuantRestore, ACancelledRestoreResumesFromItsJournal) {
  const std::string expected = tree_of(dir / "child");
  for (const int stop_at : {1, 3, 7, 15, 30}) {
    const std::filesystem::path destination = dir / "out" / ("c" + std::to_string(stop_at));
    int calls = 0;
    EXPECT_THROW(restore_residual(destination, with_cancel([&] {
                                    // The count goes up before the comparison, so stop_at 1 throws
                                    // on the very first poll. The rerun must still report
                                    // "resumed", which means the journal has to be on disk before
                                    // the callback is first asked.
                                    if (++calls == stop_at) throw Cancelled();
                                  })),
                 Cancelled);
    EXPECT_FALSE(base::lstat_path(destination));
    // The same destination is given again without a cancel callback. The earlier work is found
    // through it, and the finished tree must equal one restored in a single run.
    const Json resumed = restore_residual(destination);
    EXPECT_TRUE(resumed.at("resumed").as_bool()) << stop_at;
    EXPECT_EQ(tree_of(destination), expected) << stop_at;
    unlock(destination);
  }
}

TEST_F(CrossQuantRestore, LostOrDamagedPartialFilesRestartFromTheirStart) {
  const std::filesystem::path destination = dir / "out" / "model";
  // The stop at the 12th poll has to land inside a file that is partly written. If the polling
  // changes, this number may need to change with it; the assertion on "bytes" below shows when it
  // does.
  int calls = 0;
  EXPECT_THROW(restore_residual(destination, with_cancel([&] {
                                  if (++calls == 12) throw Cancelled();
                                })),
               Cancelled);
  std::filesystem::path workspace;
  // The destination has not been placed yet, so the work folder is the one entry in "out" and the
  // loop ends with its path. Its name need not be known here.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "out"))
    workspace = entry.path();
  const Json journal =
      base::parse_json(base::as_chars(base::testing::read_bytes(workspace / "JOURNAL.json")));
  const std::string current = journal.at("current").at("path").as_string();
  // With zero bytes recorded, cutting the file to nothing would take nothing away and the test
  // would prove little, so a positive count is required before the damage is done.
  ASSERT_GT(*journal.at("current").at("bytes").to_uint64(), 0u);
  // A crash lost the data the journal vouched for: the file starts again instead of wedging.
  std::filesystem::resize_file(workspace / "child" / current, 0);
  // The journal still claims more bytes than the emptied file holds. The restore must neither
  // trust that count nor refuse, and the finished tree has to match the child.
  EXPECT_EQ(tree_of(restore_residual(destination).at("destination").as_string()),
            tree_of(dir / "child"));
}

TEST_F(CrossQuantRestore, RefusesWhatItCannotProve) {
  // Each case does one kind of damage through a callback. An empty message means that the error
  // type is checked and its text is not.
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string message;
  };
  const std::string some_payload(manifest.at("payloads").as_object().begin()->key);
  const std::filesystem::path payload_file =
      dir / "bundle" / manifest.at("payloads").at(some_payload).at("path").as_string();
  // The folder is compared with the declared set in both directions: a missing payload gets the
  // same message as a stray file. A link has its own message, even when it points at a genuine
  // payload of the bundle.
  const std::vector<Case> cases = {
      {"stray file", [&] { base::testing::write_file(dir / "bundle" / ".DS_Store", "x"); },
       "MLX residual directory contains undeclared entries"},
      {"link", [&] { std::filesystem::create_symlink(payload_file, dir / "bundle" / "l"); },
       "MLX residual directory contains a symbolic link"},
      {"missing payload", [&] { std::filesystem::remove(payload_file); },
       "MLX residual directory contains undeclared entries"},
      {"payload bytes",
       [&] {
         base::Bytes bytes = base::testing::read_bytes(payload_file);
         // Flips a single bit in the middle and keeps the length, so a check of names and sizes
         // would pass and the content itself has to be examined.
         bytes[bytes.size() / 2] ^= 0x40;
         base::testing::write_file(payload_file, bytes);
       },
       ""},
      {"parent changed",
       [&] { base::testing::write_file(dir / "parent" / "README.md", "changed"); },
       "external MLX parent directory is not byte-exact"},
  };
  const std::filesystem::path pristine = dir / "pristine";
  // The undamaged bundle is kept beside the working one, along with the parent's README, because
  // the cases change both folders in place.
  std::filesystem::copy(dir / "bundle", pristine, std::filesystem::copy_options::recursive);
  const base::Bytes readme = base::testing::read_bytes(dir / "parent" / "README.md");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    expect_refused(dir / "out" / std::to_string(++n), c.message);
    // The folder is deleted before it is copied back: a stray file or link would survive a copy
    // laid over it, and a recursive copy without an overwrite option fails on files that already
    // exist.
    std::filesystem::remove_all(dir / "bundle");
    std::filesystem::copy(pristine, dir / "bundle", std::filesystem::copy_options::recursive);
    base::testing::write_file(dir / "parent" / "README.md", readme);
  }
  // The bundle and parent are whole again here, so the upper-case identity is the one thing left
  // to refuse.
  EXPECT_THROW(restore_mlx_cross_quant_residual_member(dir / "bundle", dir / "parent",
                                                       dir / "out" / "x", std::string(64, 'C')),
               errors::VelloxError);
  // An empty folder is enough to block a restore; the destination must not exist at all.
  base::make_directories(dir / "out" / "exists");
  EXPECT_THROW(restore_residual(dir / "out" / "exists"), errors::VelloxError);
}

// Fields the manifest check leaves to the restore, changed with both digests formed again: each
// refused with the module's own error, in bounded time, and nothing placed.
TEST_F(CrossQuantRestore, RefusesHostileRestoreFieldsOfAResignedManifest) {
  // Takes its own copy and removes both old digests before forming new ones. The recipe digest
  // goes in first, so it is already part of the document over which the contract digest is formed.
  // Turning the two around would give a different contract digest.
  const auto resigned = [](Json edited) {
    edited.as_object().erase("recipe_sha256");
    edited.as_object().erase("contract_sha256");
    edited["recipe_sha256"] = detail::recipe_sha256(edited);
    edited["contract_sha256"] = detail::contract_sha256(edited);
    return edited;
  };
  const std::string some_payload(manifest.at("payloads").as_object().begin()->key);
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // Since the digests are formed again, a digest mismatch cannot hide the fault under test: each
  // edit has to be caught by a check of the field itself.
  const std::vector<Case> cases = {
      // Rows of no bytes cost nothing to read, so only their count bounds the work.
      {"trillions of empty rows",
       [&](Json& m) {
         // The row is added to the first cross-quant file alone, and the return ends the search.
         // Its numbers agree with each other: 2^62 rows of 0 bytes make the stated size of 0, the
         // digest is that of empty input, and the payload is one the manifest declares. A loop
         // over the rows would in practice not end.
         for (Json& file : m["child"]["files"].as_array()) {
           if (file.at("encoding").as_string_view() != "safetensors-cross-quant") continue;
           file["tensors"].as_array().insert(
               file["tensors"].as_array().begin(),
               JsonObject{{"name", "empty"},
                          {"dtype", "U8"},
                          {"shape", base::JsonArray{}},
                          {"size", 0},
                          {"sha256", base::sha256_hex(base::ByteView{})},
                          {"rows", std::uint64_t{1} << 62},
                          {"row_bytes", 0},
                          {"encoding", "raw-zlib"},
                          {"payload", some_payload}});
           return;
         }
       },
       ""},
      {"a parent of 40 bits", [](Json& m) { m["parent"]["quantization"]["bits"] = 40; },
       "MLX cross-quant quantization record is malformed"},
      {"a parent of no bits", [](Json& m) { m["parent"]["quantization"]["bits"] = 0; },
       "MLX cross-quant quantization record is malformed"},
      {"a parent of 8.0 bits", [](Json& m) { m["parent"]["quantization"]["bits"] = 8.0; },
       "MLX cross-quant quantization record is malformed"},
      {"negative logical bytes", [](Json& m) { m["child"]["source"]["logical_bytes"] = -1; },
       "MLX cross-quant restore field is not a whole number: 'logical_bytes'"},
  };
  const base::Bytes pristine = base::testing::read_bytes(dir / "bundle" / MANIFEST_NAME);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the untouched manifest, so an edit is judged alone, and the file in
    // the bundle is overwritten in full each time.
    Json edited = manifest;
    c.edit(edited);
    base::testing::write_file(dir / "bundle" / MANIFEST_NAME,
                              format::canonical_json(resigned(std::move(edited))));
    expect_refused(dir / "out" / std::to_string(++n), c.message);
  }
  base::testing::write_file(dir / "bundle" / MANIFEST_NAME, pristine);
}

// A real archive of the fixture's pair, packed once per test.
class CrossQuantVerify : public CrossQuantRestore {
 protected:
  // Nothing here creates the "store" folder; the pack does. The planner is local because it is
  // needed only until the pack returns.
  void SetUp() override {
    CrossQuantRestore::SetUp();
    const vellox::testing::FakeArchivePlanner planner(false);
    PackOptions pack;
    pack.planner = &planner;
    pack.chunk_size = 65536;
    pack_mlx_cross_quant(dir / "child", dir / "parent", archive, "child", "parent", pack);
  }

  // The archive again with its manifest edited and both digests formed again.
  std::filesystem::path resigned_copy(const std::string& name,
                                      const std::function<void(Json&)>& edit) {
    // Copies the archive entry by entry in its existing order, with names and attributes kept, and
    // swaps the bytes of the manifest alone. The result is a well-formed archive whose digests
    // match its edited manifest, so verification gets as far as the rebuild.
    const base::ZipReader zip(archive);
    Json edited = read_archive_manifest(zip);
    edit(edited);
    edited.as_object().erase("recipe_sha256");
    edited.as_object().erase("contract_sha256");
    edited["recipe_sha256"] = detail::recipe_sha256(edited);
    edited["contract_sha256"] = detail::contract_sha256(edited);
    // Placed in the same folder with the archive extension, so that expect_store_clean accepts it
    // while still noticing a work folder.
    const std::filesystem::path copy = dir / "store" / (name + std::string(ARCHIVE_EXTENSION));
    base::ZipWriter out(copy, {.force_zip64 = true});
    for (const base::ZipEntry& entry : zip.entries()) {
      const base::Bytes data = entry.name == MANIFEST_NAME
                                   ? base::to_bytes(format::canonical_json(edited))
                                   : zip.read(entry);
      out.add({.name = entry.name, .external_attr = entry.external_attr}, data);
    }
    out.finish();
    return copy;
  }

  // Nothing but the archives beside them: no work folder is ever left.
  void expect_store_clean() {
    for (const std::string& name : base::list_directory(dir / "store")) {
      EXPECT_TRUE(name.ends_with(ARCHIVE_EXTENSION)) << name;
    }
  }

  // Built from dir, which is a base member and so already exists when this initializer runs.
  std::filesystem::path archive = dir / "store" / "model.mlxcrossquant.vellox";
};

TEST_F(CrossQuantVerify, TheDocumentHoldsBothMembersVerificationsInItsOrder) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // The work folder is gone once verification returns, so its name is gathered from inside the
  // progress callback. A set folds the repeated sightings into one entry per folder.
  std::set<std::string> work_folders;
  VerifyOptions options;
  options.parent_source = dir / "parent";
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    reports.emplace_back(done, total);
    for (const std::string& name : base::list_directory(dir / "store")) {
      if (name != archive.filename().string()) work_folders.insert(name);
    }
  };
  const Json document = verify_mlx_cross_quant(archive, options);

  std::vector<std::string> keys;
  // Collects the keys in the order in which they stand, so a document with the right members in
  // another order fails too.
  for (const base::JsonMember& member : document.as_object()) keys.emplace_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "archive", "format", "version", "valid", "contract_sha256", "payloads",
                      "verified_payload_raw_bytes", "parent", "child", "seconds"}));
  EXPECT_EQ(document.at("archive").as_string(), base::real_path(archive).string());
  const Json& parent = document.at("parent");
  // The embedded parent is reported under the archive's real path followed by "!/" and its entry
  // name. It is verified even though an external parent folder was given.
  EXPECT_EQ(parent.at("archive").as_string(),
            base::real_path(archive).string() + "!/parent.vellox");
  EXPECT_TRUE(parent.at("valid").as_bool());
  EXPECT_GT(*parent.at("verified_tensors").to_uint64(), 0u);
  const Json& child = document.at("child");
  EXPECT_EQ(child.at("member").as_string(), "child");
  EXPECT_EQ(child.at("tree_sha256").as_string(), tree_of(dir / "child"));
  EXPECT_TRUE(child.at("discarded_after_verification").as_bool());
  EXPECT_FALSE(child.at("resumed").as_bool());
  EXPECT_TRUE(child.at("reconstruction_accelerator").is_string());

  // The trial child lived at "verified-child" inside one owner-only work folder beside the archive.
  ASSERT_EQ(work_folders.size(), 1u);
  // Relies on the assertion just above: with an empty set this would dereference the end iterator.
  const std::string work = *work_folders.begin();
  EXPECT_TRUE(work.starts_with(".mlx-cross-quant-verify-")) << work;
  EXPECT_EQ(std::filesystem::path(child.at("destination").as_string()),
            base::real_path(dir / "store") / work / "verified-child");
  expect_store_clean();

  // Every report within the total, never going back, the last one the whole work.
  ASSERT_FALSE(reports.empty());
  // The first report fixes the total for the whole run, so a total that grows while work is found
  // fails as surely as a count that falls.
  const std::uint64_t total = reports.front().second;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, total);
    EXPECT_LE(reports[i].first, total);
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first) << i;
    }
  }
  EXPECT_EQ(reports.back().first, total);
}

// The link leads to the very folder that is accepted at the end, so it is refused for what the
// path is and not for what it holds.
TEST_F(CrossQuantVerify, AnExternalParentIsCheckedAsNamedBeforeItIsRead) {
  std::filesystem::create_directory_symlink(dir / "parent", dir / "parent-link");
  struct Case {
    std::string name;
    std::filesystem::path source;
    std::string message;  // empty: the file system's not-found error
  };
  const std::vector<Case> cases = {
      {"a link to the right folder", dir / "parent-link",
       "external MLX parent directory is not byte-exact"},
      {"another quantization", dir / "child", "external MLX parent directory is not byte-exact"},
      {"a folder that does not exist", dir / "missing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyOptions options;
    options.parent_source = c.source;
    // The two handlers also pin down the kind of error. An integrity error for the absent folder
    // would be compared with an empty message and fail, and a file system error in the other cases
    // fails because their message is not empty.
    try {
      verify_mlx_cross_quant(archive, options);
      ADD_FAILURE() << "verified";
    } catch (const errors::IntegrityError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    } catch (const std::system_error& error) {
      EXPECT_TRUE(c.message.empty()) << error.what();
      EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    expect_store_clean();
  }
  // The folder the link names, given by its own path, is the parent.
  VerifyOptions real;
  real.parent_source = dir / "parent";
  EXPECT_TRUE(verify_mlx_cross_quant(archive, real).at("valid").as_bool());
}

// Edits one digest at a time and forms the outer digests again, so verification passes the
// manifest and fails at the matching stage of the rebuild, with that stage's own message.
TEST_F(CrossQuantVerify, TheRebuildsOwnRefusalsReachTheCallerUnchanged) {
  std::string shard;
  {
    const base::ZipReader zip(archive);
    const Json packed = read_archive_manifest(zip);
    // Picks the first file that is really rebuilt from residuals. The first case changes its
    // digest and expects its path in the message.
    for (const Json& file : packed.at("child").at("files").as_array()) {
      if (file.at("encoding").as_string_view() == "safetensors-cross-quant") {
        shard = file.at("path").as_string();
        break;
      }
    }
  }
  ASSERT_FALSE(shard.empty());
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;
    bool with_parent;
  };
  // A well-formed digest that does not match, so the failure comes from comparing it with the
  // restored data and not from its shape.
  const std::string other(64, 'a');
  const std::vector<Case> cases = {
      {"a file digest",
       [&](Json& m) {
         for (Json& file : m["child"]["files"].as_array()) {
           if (file.at("path").as_string() == shard) file["sha256"] = other;
         }
       },
       "restored MLX file is not exact: " + shard, true},
      {"the child's tree digest", [&](Json& m) { m["child"]["source"]["tree_sha256"] = other; },
       "restored MLX child directory is not byte-exact", true},
      {"the parent's tree digest", [&](Json& m) { m["parent"]["source"]["tree_sha256"] = other; },
       "restored MLX parent directory is not byte-exact", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path copy = resigned_copy("edited-" + std::to_string(++n), c.edit);
    VerifyOptions options;
    // Left unset, the verification unpacks the embedded parent.
    if (c.with_parent) options.parent_source = dir / "parent";
    try {
      verify_mlx_cross_quant(copy, options);
      ADD_FAILURE() << "verified";
    } catch (const errors::IntegrityError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    expect_store_clean();
  }
}

// The pair packed and restored with the reconstruction accelerator's engine set for the test.
class CrossQuantEngines : public CrossQuantRestore {
 protected:
  // The order matters. The engine is reset and set to "cpu" before the base fixture packs, so its
  // bundle is the in-process reference, and the second reset lets the test choose again.
  void SetUp() override {
    mlx_accelerator::reset_accelerator_for_tests();
    env.set(mlx_accelerator::ACCELERATOR_ENVIRONMENT, "cpu");
    CrossQuantRestore::SetUp();  // the fixture's bundle: packed by this process's own code
    mlx_accelerator::reset_accelerator_for_tests();
  }
  // Resets the engine first so that a helper chosen by this test does not carry over into later
  // ones; env is destroyed after this has run.
  void TearDown() override {
    mlx_accelerator::reset_accelerator_for_tests();
    CrossQuantRestore::TearDown();
  }
  // The reset and the three variables belong together and must come before the next build or
  // restore. "native" selects the helper program and "cpu" the backend inside it, which is why a
  // result may name "native" as the accelerator and "cpu" as the engine.
  void use_helper(const char* program) {
    mlx_accelerator::reset_accelerator_for_tests();
    env.set(mlx_accelerator::ACCELERATOR_ENVIRONMENT, "native");
    env.set(mlx_accelerator::NATIVE_HELPER_ENVIRONMENT, program);
    env.set(mlx_accelerator::NATIVE_BACKEND_ENVIRONMENT, "cpu");
  }
  // Uses the same inputs and labels as the base fixture and changes only the output folder, so any
  // difference in the payloads comes from the engine.
  Json build(const std::string& bundle) {
    return build_cross_quant_child(
        dir / "child", dir / "parent", PARENT_ARCHIVE, dir / bundle,
        {.child_label = "child", .parent_label = "parent", .cancel = {}, .progress = {}});
  }
  base::testing::ScopedEnvironment env;
};

TEST_F(CrossQuantEngines, TheHelperRebuildsWhatThisProcessPacksAndTheResultSaysSo) {
  // Runs before use_helper, so it shows the in-process result: the accelerator is "cpu" and the
  // telemetry is null, because no helper was used.
  const Json in_process = restore_residual(dir / "out" / "cpu");
  EXPECT_EQ(in_process.at("reconstruction_accelerator").as_string(), "cpu");
  EXPECT_TRUE(in_process.at("reconstruction_telemetry").is_null());
  unlock(dir / "out" / "cpu");

  use_helper(VELLOX_MLX_HELPER);
  // The helper's predictions give the very payloads of the in-process pack.
  EXPECT_EQ(build("native-bundle").at("payloads"), manifest.at("payloads"));
  const Json served = restore_residual(dir / "out" / "native");
  EXPECT_EQ(tree_of(dir / "out" / "native"), tree_of(dir / "child"));
  unlock(dir / "out" / "native");
  EXPECT_EQ(served.at("reconstruction_accelerator").as_string(), "native");
  const Json& telemetry = served.at("reconstruction_telemetry");
  ASSERT_TRUE(telemetry.is_object()) << base::write_json(served);
  EXPECT_EQ(telemetry.at("operation").as_string(), "mlx-affine");
  EXPECT_EQ(telemetry.at("engine").as_string(), "cpu");
  EXPECT_GT(*telemetry.at("output_bytes").to_uint64(), 0u);
}

TEST_F(CrossQuantEngines, TheEnginesAnswerIsWhatPackAndRestoreUse) {
  // A stand-in helper that answers every batch with codes of zero.
  use_helper(VELLOX_FAKE_MLX_HELPER);
  // Wrong predictions give other residuals, which shows that the pack takes the helper's answer
  // and does not quietly compute its own.
  EXPECT_NE(build("zero-bundle").at("payloads"), manifest.at("payloads"));
  try {
    // Restores the fixture's bundle, whose residuals were formed against true predictions. Applied
    // to codes of zero they give wrong bytes, and the file digest has to catch that before
    // anything is placed.
    restore_residual(dir / "out" / "zeros");
    ADD_FAILURE() << "restored";
  } catch (const errors::IntegrityError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("restored MLX file is not exact: "));
  }
  EXPECT_FALSE(base::lstat_path(dir / "out" / "zeros"));
}

// Writes a fresh journal, reads it back under the same identity, then changes one field at a time.
// A journal that belongs to another restore or is malformed must be refused and not resumed.
TEST(CrossQuantJournal, ValidatesIdentityAndShape) {
  TempDir dir;
  const detail::JournalIdentity id{.identity = std::string(64, 'a'),
                                   .archive = "/a",
                                   .archive_sha256 = std::string(64, 'b'),
                                   .label = "child",
                                   .contract_sha256 = std::string(64, 'd'),
                                   .destination = "/models/Foo-4bit"};
  Json journal = detail::new_restore_journal(id, 10, 20);
  detail::write_restore_journal(dir.path(), journal, true);
  const Json loaded = detail::load_restore_journal(dir.path() / "JOURNAL.json", id);
  EXPECT_EQ(loaded.at("state").as_string(), "restoring");
  EXPECT_TRUE(loaded.at("current").is_null());
  // The label is well formed but belongs to another identity, the version is another number, and
  // the last two have the wrong kind of value: a number for a string and a fraction for a byte
  // count.
  const std::vector<std::pair<std::string, Json>> faults = {
      {"label", Json("other")},
      {"version", Json(2)},
      {"state", Json(3)},
      {"high_water_bytes", Json(1.5)},
  };
  for (const auto& [key, value] : faults) {
    // A new copy for each fault, so that a refusal can be put down to the one field named in the
    // failure text.
    Json changed = journal;
    changed.at(key) = value;
    EXPECT_THROW(detail::validate_restore_journal(changed, id), errors::IntegrityError) << key;
  }
  Json cursor = journal;
  // The cursor is replaced whole. Here its path is harmless and the tensor index of -2 is what has
  // to be refused.
  cursor.at("current") = JsonObject{{"path", "a"}, {"tensor_index", -2}, {"unit", 0}, {"bytes", 0}};
  EXPECT_THROW(detail::validate_restore_journal(cursor, id), errors::IntegrityError);
  // A path that climbs out of the folder raises its own error type, because a resumed restore
  // would otherwise open a file outside the work folder.
  cursor.at("current") =
      JsonObject{{"path", "../a"}, {"tensor_index", -1}, {"unit", 0}, {"bytes", 0}};
  EXPECT_THROW(detail::validate_restore_journal(cursor, id), errors::UnsafePathError);
  // The identity is the digest of the four sorted members and a newline.
  EXPECT_EQ(detail::restore_journal_identity(std::string(64, 'a'), "child", std::string(64, 'b'),
                                             "/models/Foo-4bit")
                .size(),
            64u);
}

TEST(CrossQuantSpace, BudgetBeforeDisk) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "w");
  base::testing::write_file(dir.path() / "w" / "f", base::Bytes(30));
  bool asked = false;
  try {
    // The folder already holds 30 bytes and 20 more are asked for, so 50 plus the scratch
    // allowance is needed while the budget is 49 plus the allowance: one byte short. The callback
    // would report unlimited free space, so the budget alone can cause the refusal.
    detail::reserve_restore_space(dir.path() / "w", 20, 49 + SCRATCH_ALLOWANCE,
                                  [&](const std::filesystem::path&) {
                                    asked = true;
                                    return UINT64_MAX;
                                  });
    ADD_FAILURE();
  } catch (const errors::StorageSpaceError& error) {
    EXPECT_THAT(error.what(),
                ::testing::HasSubstr("required=" + std::to_string(50 + SCRATCH_ALLOWANCE)));
  }
  EXPECT_FALSE(asked);
  // Without a budget only the disk counts. Free space of exactly the allowance plus the reserve is
  // enough for 0 further bytes, and the 30 bytes already written are not charged again.
  EXPECT_EQ(detail::reserve_restore_space(dir.path() / "w", 0, std::nullopt,
                                          [](const std::filesystem::path&) {
                                            return SCRATCH_ALLOWANCE + DISK_SAFETY_RESERVE;
                                          }),
            SCRATCH_ALLOWANCE + DISK_SAFETY_RESERVE);
  // One more byte with the same free space goes over the limit, so together the two calls fix the
  // boundary exactly.
  EXPECT_THROW(detail::reserve_restore_space(dir.path() / "w", 1, std::nullopt,
                                             [](const std::filesystem::path&) {
                                               return SCRATCH_ALLOWANCE + DISK_SAFETY_RESERVE;
                                             }),
               errors::StorageSpaceError);
}

TEST(CrossQuantPayloads, TheStreamDecoderStopsAtItsBoundAndCountsTrailingInput) {
  // Three steps of 1048576 bytes leave 5 bytes over, so the bounded decoder needs at least four
  // steps and the last is a short one.
  base::Bytes raw(3 * 1048576 + 5);
  // The multiplier alone repeats every 256 bytes, and the second term shifts that pattern by one
  // every 977 bytes, so a block that is lost, repeated or out of place changes the result.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
  const base::Bytes stored = base::zlib_compress(raw, 6);
  // The stream decoder itself: bounded steps, then the end and what follows it.
  base::ZlibStreamDecoder decoder;
  base::Bytes with_tail = stored;
  // One byte after the end of the stream, which the decoder must count as trailing and keep out of
  // the output.
  with_tail.push_back(0);
  std::size_t at = 0;
  base::Bytes out;
  while (at < with_tail.size()) {
    // Offers the whole remaining input each time but caps the output. The next step starts after
    // what was consumed, so a decoder that misstates that number would corrupt or cut short the
    // output compared below.
    base::StreamDecode step = decoder.decode(base::ByteView(with_tail).subspan(at), 1048576);
    EXPECT_LE(step.output.size(), 1048576u);
    at += step.consumed;
    out.insert(out.end(), step.output.begin(), step.output.end());
    // A step that takes nothing and gives nothing can make no progress, so the loop ends here
    // instead of spinning on the leftover byte.
    if (step.consumed == 0 && step.output.empty()) break;
  }
  EXPECT_EQ(out, raw);
  EXPECT_TRUE(decoder.ended());
  EXPECT_EQ(decoder.trailing_bytes(), 1u);
}

// Stopped at every call that changes the disk, then run again: the restore finishes byte-exact.
TEST_F(CrossQuantRestoreCrash, StopAtEveryChangingCallThenRerunFinishes) {
  // The restore keeps its work folder beside the destination, so the destination sits one level
  // down and both lie inside the watched folder.
  const std::filesystem::path workspace = dir / "crash";
  const std::filesystem::path destination = workspace / "model";
  const auto run = [&] { restore_residual(destination); };
  const auto recover = [&] {
    // A restore into an existing destination is refused, so the rerun happens only when the stop
    // came before the tree was put in place.
    if (!base::lstat_path(destination)) run();
    // A stop between the rename and the clean-up leaves only scratch behind.
    for (const std::string& name : base::list_directory(workspace)) {
      // Brings the folder to the state an uninterrupted restore leaves, with the tree alone.
      if (name != "model") std::filesystem::remove_all(workspace / name);
    }
  };
  base::make_directories(workspace);
  // The permission change in setup makes a tree from an earlier round removable, and does nothing
  // when there is none yet. The one after recovery does the same for the tree just finished.
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
      .workspace = workspace,
      .root = workspace,
      .setup = [&] { ::chmod((destination / "extras").c_str(), 0755); },
      .operation = run,
      .recover = recover,
      .after_recovery = [&](std::uint64_t) { unlock(destination); },
      .stop_at = base::FsOperation::Change,
  });
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  // Guards the test itself: a sweep that met few changing calls would report no failures while
  // having tried almost nothing.
  EXPECT_GT(outcome.points, 20u);
}

}  // namespace
}  // namespace vellox::mlx_cross_quant
