/*
 * Exercises the reading side of a GGUF family archive: streaming a member, restoring it to a file
 * or folder, verifying, inspecting, and the object streams beneath them. Each test builds its
 * archive with the library's own packing code in a fresh temporary folder, and restored bytes or
 * digests are compared with the source files. Failures come from throwing callbacks, altered
 * sizes, a flipped archive bit and a file-system fault hook; the checks then cover the error and
 * often what is left on disk. Many expectations hold exact error texts, so rewording a message in
 * the library breaks tests here.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/gguf_family/internal.hpp"
#include "vellox/creation/testing/gguf_family_fixture.hpp"

namespace vellox::gguf_family {
namespace {

using base::Json;
using base::testing::read_bytes;
using base::testing::TempDir;

// Turns an expected failure into a comparable string. A call that throws nothing yields
// "accepted", so the comparison with an error text fails and shows why. Something thrown that is
// not a std::exception passes through to the test framework.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "accepted";
}

// The folder is declared first, so it is built before the paths that depend on it and destroyed
// after them. Packing order matters as well: a test below reaches q5_0 as member 1.
struct Packed {
  TempDir dir;
  testing::SmallFamily family;
  std::filesystem::path archive;
  Packed() {
    family = testing::write_small_family(dir.path());
    archive = dir / "f.gguffamily.vellox";
    pack_gguf_family({{"q8_0", family.parent}, {"q5_0", family.q5_0}, {"q5_1", family.q5_1}},
                     archive, "q8_0");
  }
};

TEST(GgufFamilyRestore, StreamHonoursCancelAndRefusesUnknownLabels) {
  Packed packed;
  base::Bytes streamed;
  const ByteSink sink = [&](base::ByteView block) {
    streamed.insert(streamed.end(), block.begin(), block.end());
  };
  // The sink gathers the blocks in the order they arrive, so equality with the source file proves
  // both content and order, and the reported digest is checked against the same bytes.
  const Json result = stream_gguf_member(packed.archive, "q5_1", sink);
  EXPECT_EQ(streamed, read_bytes(packed.family.q5_1));
  EXPECT_EQ(result.at("sha256").as_string(), base::sha256_hex(streamed));

  int calls = 0;
  struct Cancelled : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  std::size_t blocks = 0;
  const ByteSink counting = [&](base::ByteView) { ++blocks; };
  // The third poll throws after a single block has reached the sink, which shows that cancellation
  // is polled between blocks and that the callback's own exception type comes out unchanged.
  EXPECT_THROW(stream_gguf_member(packed.archive, "q5_1", counting,
                                  [&] {
                                    if (++calls == 3) throw Cancelled("stop");
                                  }),
               Cancelled);
  EXPECT_EQ(blocks, 1u);
  calls = 0;
  blocks = 0;
  // Throwing on the very first poll must leave the sink untouched, so a poll has to come before
  // the first block.
  EXPECT_THROW(
      stream_gguf_member(packed.archive, "q5_1", counting, [&] { throw Cancelled("stop"); }),
      Cancelled);
  EXPECT_EQ(blocks, 0u);

  EXPECT_EQ(message_of([&] { stream_gguf_member(packed.archive, "q9", sink); }),
            "GGUF family contains no member 'q9'");
  EXPECT_EQ(message_of([&] { restore_gguf_member(packed.archive, "q9", packed.dir / "o"); }),
            "GGUF family contains no member 'q9'");
  // The four names are the three source files and the archive; the refused restore to "o" added
  // none.
  EXPECT_EQ(base::testing::names_in(packed.dir.path()).size(), 4u);  // nothing left behind
  // With no archive at the path, each entry point reports its own verb and the path, so the text
  // tells which operation failed.
  const std::filesystem::path missing = packed.dir / "missing.gguffamily.vellox";
  EXPECT_EQ(message_of([&] { stream_gguf_member(missing, "q5_1", sink); }),
            "cannot stream GGUF family member: " + missing.string());
  EXPECT_EQ(message_of([&] { restore_gguf_member(missing, "q5_1", packed.dir / "o"); }),
            "cannot restore GGUF family member: " + missing.string());
  EXPECT_EQ(message_of([&] { verify_gguf_family(missing); }),
            "cannot verify GGUF family: " + missing.string());
  EXPECT_EQ(message_of([&] { inspect_gguf_family(missing); }),
            "cannot inspect GGUF family: " + missing.string());
}

TEST(GgufFamilyRestore, RestoreReplacesOnlyWhenAskedAndOnlyWhenComplete) {
  Packed packed;
  const std::filesystem::path output = packed.dir / "out" / "model.gguf";
  base::testing::make_dir(packed.dir / "out");
  base::testing::write_file(output, "old");
  // Without the fourth argument an existing target is an error; passing true, as below, allows it
  // to be replaced.
  EXPECT_EQ(message_of([&] { restore_gguf_member(packed.archive, "q5_0", output); }),
            "GGUF restore target already exists: " + output.string());
  const Json result = restore_gguf_member(packed.archive, "q5_0", output, true);
  EXPECT_EQ(read_bytes(output), read_bytes(packed.family.q5_0));
  // The replacement ends up readable and writable by its owner only, whatever mode the old file
  // had.
  EXPECT_EQ(base::testing::mode_of(output), 0600u);
  EXPECT_EQ(result.at("output").as_string(), output.string());

  // A damaged object fails the restore (its zlib check or the container's CRC-32, whichever
  // comes first) and leaves the old file.
  const base::Bytes original = read_bytes(packed.archive);
  base::Bytes damaged = original;
  {
    // The inner block ends the reader's life before the archive file is rewritten further down.
    const base::ZipReader archive(packed.archive);
    const Json manifest = read_family_manifest(archive);
    // Member 1 is q5_0, and its component 1 is a predicted tensor, the kind that carries a
    // correction object. Damaging that object therefore hits data that this restore has to read.
    const std::string digest =
        manifest.at("members").at(1).at("components").at(1).at("correction").as_string();
    const base::ZipEntry& entry = *archive.find(object_member_name(digest));
    const std::size_t at = entry.local_header_offset;
    // A ZIP local header has 30 fixed bytes, with the length of the extra field stored
    // little-endian at bytes 28 and 29. The name and the extra field follow, then the data.
    const std::size_t extra = damaged[at + 28] | (damaged[at + 29] << 8);
    // Adding 3 lands on the fourth data byte, past the two-byte zlib header. With a header at 0, a
    // 10-byte name and no extra field, that is byte 43.
    damaged[at + 30 + entry.name.size() + extra + 3] ^= 1;
  }
  base::testing::write_file(packed.archive, damaged);
  // The earlier restore replaced the target, so it is set to "old" again; otherwise the check for
  // an untouched file would prove nothing.
  base::testing::write_file(output, "old");
  EXPECT_THROW(restore_gguf_member(packed.archive, "q5_0", output, true), std::exception);
  EXPECT_EQ(base::testing::read_file(output), "old");
  // A single name in the folder shows that the failed restore also removed any temporary file it
  // had put there.
  EXPECT_EQ(base::testing::names_in(packed.dir / "out"), std::vector<std::string>{"model.gguf"});
  EXPECT_THROW(verify_gguf_family(packed.archive), std::exception);
}

TEST(GgufFamilyRestore, ObjectStreamsProveSizeAndDigest) {
  Packed packed;
  const base::ZipReader archive(packed.archive);
  const Json manifest = read_family_manifest(archive);
  const base::JsonMember& object = manifest.at("objects").as_object().members()[0];
  const std::string digest(object.key);
  const std::uint64_t raw = *object.value.at("raw_size").to_uint64();
  // Reads one object to its end while claiming a raw size of the test's choice. The checks inside
  // the loop hold even for streams that fail later: no block exceeds the chunk size, and no more
  // than the declared size is ever handed out.
  const auto drain = [&](std::uint64_t declared, std::uint64_t chunk) {
    Json metadata = object.value;
    metadata["raw_size"] = Json(static_cast<unsigned long long>(declared));
    auto stream = detail::iter_family_object(archive, digest, metadata, chunk);
    std::uint64_t total = 0;
    while (const auto block = stream->next()) {
      EXPECT_LE(block->size(), chunk);
      total += block->size();
      EXPECT_LE(total, declared);
    }
    return total;
  };
  EXPECT_EQ(drain(raw, 1), raw);
  // One byte too few must fail as an expansion beyond the limit, one byte too many as a failed
  // verification once the stream ends short.
  EXPECT_EQ(message_of([&] { drain(raw - 1, 1 << 20); }),
            "GGUF object " + digest + " expands beyond its limit");
  EXPECT_EQ(message_of([&] { drain(raw + 1, 1 << 20); }),
            "GGUF object " + digest + " fails verification");

  // Exact reads over a sequence.
  struct Blocks final : detail::BlockSequence {
    // Five bytes split 3 and 2: reading 4 has to join both blocks and leaves one byte over for the
    // trailing check, while reading 6 runs out.
    std::vector<base::Bytes> blocks{{1, 2, 3}, {4, 5}};
    std::size_t at = 0;
    std::optional<base::ByteView> next() override {
      if (at == blocks.size()) return std::nullopt;
      return base::ByteView(blocks[at++]);
    }
  };
  detail::StreamReader reader(std::make_unique<Blocks>());
  EXPECT_TRUE(reader.read_exact(0).empty());
  EXPECT_EQ(reader.read_exact(4), (base::Bytes{1, 2, 3, 4}));
  EXPECT_EQ(message_of([&] { reader.ensure_finished(); }),
            "GGUF family component stream has trailing bytes");
  detail::StreamReader short_reader(std::make_unique<Blocks>());
  EXPECT_EQ(message_of([&] { short_reader.read_exact(6); }),
            "GGUF family component stream is truncated");
}

TEST(GgufFamilyRestore, PredictedTensorsOfManyBatchesRebuildAtEveryWorkerCount) {
  TempDir dir;
  // 8193 blocks: one full batch and one of a single block.
  const base::Bytes parent = testing::q8_blocks(8193, 7);
  const base::Bytes child = testing::predicted_child(parent, "Q5_0", 97);
  base::testing::write_file(
      dir / "p.gguf",
      testing::gguf_bytes({}, {{"w", testing::GGML_Q8_0, {32, 8193}, parent.size()}}, {parent}));
  base::testing::write_file(
      dir / "c.gguf",
      testing::gguf_bytes({}, {{"w", testing::GGML_Q5_0, {32, 8193}, child.size()}}, {child}));
  const std::filesystem::path archive_path = dir / "a.gguffamily.vellox";
  pack_gguf_family({{"p", dir / "p.gguf"}, {"c", dir / "c.gguf"}}, archive_path, "p");
  const base::ZipReader archive(archive_path);
  const Json manifest = read_family_manifest(archive);
  const Json& member = find_family_member(manifest, "c");
  const std::string expected = base::sha256_hex(read_bytes(dir / "c.gguf"));
  // There are only two batches, so 3 and 8 workers cover the case of more workers than work.
  // Output must be the same for every count.
  for (const std::uint64_t workers : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    std::vector<std::size_t> sizes;
    const auto [written, digest] = restore_family_member_file(
        archive, manifest, member, [&](base::ByteView block) { sizes.push_back(block.size()); },
        {.predictor_workers = workers});
    EXPECT_EQ(digest, expected);
    EXPECT_EQ(written, std::filesystem::file_size(dir / "c.gguf"));
    // A Q5_0 block takes 22 bytes, so the full batch arrives as one block of 8192 * 22 = 180224
    // bytes and the last batch as one of 22.
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 8192u * 22), sizes.end());
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 22u), sizes.end());
  }
}

TEST(GgufFamilyRestore, InspectSummarisesPlainMembers) {
  Packed packed;
  const Json inspected = inspect_gguf_family(packed.archive);
  EXPECT_EQ(inspected.at("members").size(), 3u);
  EXPECT_EQ(inspected.at("members").at(0).size(), 8u);
  EXPECT_EQ(inspected.at("members").at(1).at("predicted_tensors").to_int64(), 1);
  EXPECT_EQ(inspected.at("parent").as_string(), "q8_0");
  EXPECT_EQ(inspected.at("archive_bytes").to_uint64(), std::filesystem::file_size(packed.archive));
  const Json verified = verify_gguf_family(packed.archive);
  EXPECT_EQ(verified.at("files").to_int64(), 3);
  // Verification counts restored bytes, so its total must match the uncompressed size of the
  // family, not the archive's size.
  EXPECT_EQ(verified.at("verified_bytes"), inspected.at("raw_family_bytes"));
}

TEST(GgufFamilyRestore, BundleRestoreRefusesUnsafeTargetsAndLinksSwappedIn) {
  TempDir dir;
  const std::filesystem::path archive = testing::pack_small_bundle(dir.path());
  base::testing::write_file(dir / "file", "x");
  // A regular file in the target's place is refused as unsafe, while an existing folder gets its
  // own message because it may be replaced on request.
  EXPECT_EQ(message_of([&] { restore_gguf_bundle(archive, "q5_1", dir / "file"); }),
            "GGUF bundle restore target is unsafe: " + (dir / "file").string());
  base::testing::make_dir(dir / "existing");
  EXPECT_EQ(message_of([&] { restore_gguf_bundle(archive, "q5_1", dir / "existing"); }),
            "GGUF bundle restore target already exists: " + (dir / "existing").string());
  EXPECT_EQ(message_of([&] { restore_gguf_bundle(archive, "q9", dir / "new"); }),
            "GGUF family contains no member 'q9'");
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));

  // The target is swapped for a link just before it would be moved aside: the link goes back
  // where it was, what it points to is not touched, and nothing is published.
  base::testing::make_dir(dir / "elsewhere");
  base::testing::write_file(dir / "elsewhere" / "keep", "keep");
  // The action runs when a rename involving a ".replaced-" path is attempted, that is, after the
  // restore has already examined the target as a real folder.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .path_contains = ".replaced-",
                         .action = [&](std::string_view) {
                           std::filesystem::remove_all(dir / "existing");
                           std::filesystem::create_directory_symlink(dir / "elsewhere",
                                                                     dir / "existing");
                         }});
  EXPECT_EQ(message_of([&] { restore_gguf_bundle(archive, "q5_1", dir / "existing", true); }),
            "GGUF bundle restore target is unsafe: " + (dir / "existing").string());
  // Faults stay registered until cleared, and the restore further down must run without this one.
  base::clear_fs_faults();
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "existing"));
  EXPECT_EQ(base::testing::read_file(dir / "elsewhere" / "keep"), "keep");
  for (const std::string& name : base::testing::names_in(dir.path())) {
    EXPECT_EQ(name.find(".materializing"), std::string::npos) << name;
    EXPECT_EQ(name.find(".replaced-"), std::string::npos) << name;
  }

  // A plain family restores as a folder holding its one file.
  const testing::SmallFamily family = testing::write_small_family(dir / "elsewhere");
  const std::filesystem::path plain = dir / "plain.gguffamily.vellox";
  pack_gguf_family({{"p", family.parent}}, plain, "p");
  const Json result = restore_gguf_bundle(plain, "p", dir / "plain-out");
  // The archive is of the plain form, yet the result still lists its file with a kind, as for a
  // bundle.
  EXPECT_EQ(result.at("files").at(0).at("kind").as_string(), "gguf");
  EXPECT_EQ(read_bytes(dir / "plain-out" / "parent.gguf"), read_bytes(family.parent));
}

}  // namespace
}  // namespace vellox::gguf_family
