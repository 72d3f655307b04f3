/*
 * Exercises packing end to end: small GGUF files are written to a temporary folder, packed, and
 * then checked through the manifest, the stored objects and the restored bytes. Two tests go below
 * the public calls and drive the correction sequence and the object store directly. Each test has
 * its own temporary folder, so they share no state and can run in any order. Refusals are compared
 * by their exact message, so a change of wording in the packer must be matched here.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/gguf_family/internal.hpp"
#include "vellox/creation/testing/gguf_family_fixture.hpp"
#include "vellox/models/gguf_quant.hpp"

namespace vellox::gguf_family {
namespace {

using base::Json;
using base::testing::read_bytes;
using base::testing::TempDir;

// Framing components have no "tensor" key and are skipped. The reference points into `member`, so
// the manifest must stay alive; a missing tensor throws and thereby fails the test.
const Json& component_of(const Json& member, std::string_view tensor) {
  for (const Json& component : member.at("components").as_array()) {
    const Json* name = component.find("tensor");
    if (name != nullptr && name->as_string_view() == tensor) return component;
  }
  throw std::out_of_range("no component");
}

// Unpacks in two steps: the archive member's content is itself a zlib stream, which is then
// inflated to the raw bytes. The digest must name a stored object, since the lookup result is used
// unchecked.
base::Bytes inflate_object(const base::ZipReader& archive, const std::string& digest) {
  const base::Bytes stored = archive.read(*archive.find(object_member_name(digest)));
  return base::zlib_decompress(stored, 1 << 26).output;
}

// Hashes the file separately from the packer, so a digest it reports can be compared with an
// independent one.
std::string file_sha256(const std::filesystem::path& path) {
  return base::sha256_hex(read_bytes(path));
}

// Follows one family through its whole life: pack, inspect manifest and objects, restore each
// member, verify.
TEST(GgufFamilyPack, ParentAndQ5ChildrenPackAsPredictedAndExactReuse) {
  TempDir dir;
  const testing::SmallFamily family = testing::write_small_family(dir.path());
  const std::filesystem::path output = dir / "out" / "tiny.gguffamily.vellox";
  // The parent is deliberately given second, so that the manifest's parent-first order below
  // cannot come from the argument order.
  const Json summary = pack_gguf_family(
      {{"q5_0", family.q5_0}, {"q8_0", family.parent}, {"q5_1", family.q5_1}}, output, "q8_0");

  EXPECT_EQ(summary.at("archive").as_string(), output.string());
  EXPECT_EQ(summary.at("members").to_int64(), 3);
  // Each child has three tensors, one for each outcome: predicted, reused, fallback. Two children
  // therefore give 2 in each counter.
  EXPECT_EQ(summary.at("predicted_tensors").to_int64(), 2);
  EXPECT_EQ(summary.at("exact_reuse_tensors").to_int64(), 2);  // "norm" of both children
  EXPECT_EQ(summary.at("fallback_tensors").to_int64(), 2);     // "blk.1.weight": another shape
  EXPECT_TRUE(summary.at("verified").as_bool());
  // The mask drops the file type and keeps the permission bits: only the owner may read or write
  // the archive.
  EXPECT_EQ(base::testing::mode_of(output) & 0777, 0600u);

  const base::ZipReader archive(output);
  const Json manifest = read_family_manifest(archive);
  // The manifest is the last entry, after all the objects it refers to.
  EXPECT_EQ(archive.entries().back().name, MANIFEST_NAME);
  // The upper 16 bits of a ZIP entry's external attributes hold the Unix mode. No mask is applied,
  // so the entry must carry plain 0644 without file type bits.
  EXPECT_EQ(archive.entries().back().external_attr >> 16, 0644u);
  const Json& members = manifest.at("members");
  EXPECT_EQ(members.at(0).at("label").as_string(), "q8_0");  // the parent first
  EXPECT_EQ(members.at(1).at("label").as_string(), "q5_0");
  const Json& base_component = component_of(members.at(0), "blk.0.weight");
  for (const auto& [index, target, weight] :
       {std::tuple{1, "Q5_0", &family.q5_0_weight}, std::tuple{2, "Q5_1", &family.q5_1_weight}}) {
    SCOPED_TRACE(target);
    const Json& predicted = component_of(members.at(index), "blk.0.weight");
    EXPECT_EQ(predicted.at("transform").as_string(), PREDICTOR);
    // A predicted component has no object of its own; "base_object" and "correction" together take
    // its place.
    EXPECT_EQ(predicted.find("source"), nullptr);
    EXPECT_EQ(predicted.find("object"), nullptr);
    EXPECT_EQ(predicted.at("base_member").as_string(), "q8_0");
    // The base must be the very object that holds the parent's tensor, since a restore computes
    // the prediction from those bytes.
    EXPECT_EQ(predicted.at("base_object"), base_component.at("object"));
    // The correction is exactly prediction XOR child.
    base::Bytes expected = gguf_quant::predict_q8_0(family.parent_weight, target);
    // XOR undoes itself: the stored value is prediction ^ child, so applying the prediction again
    // gives back the child's bytes.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] ^= (*weight)[i];
    EXPECT_EQ(inflate_object(archive, predicted.at("correction").as_string()), expected);
    // This tensor's shape differs from the parent's, so no prediction is possible and it is stored
    // in full.
    EXPECT_EQ(component_of(members.at(index), "blk.1.weight").at("source").as_string(), "fallback");
    const Json& norm = component_of(members.at(index), "norm");
    EXPECT_EQ(norm.at("source").as_string(), "exact-reuse");
    // Reuse means the same digest in both components, so the bytes exist once in the archive.
    EXPECT_EQ(norm.at("object"), component_of(members.at(0), "norm").at("object"));
  }
  // Floats keep their fraction, strings stay, arrays are left out.
  const Json& metadata = members.at(0).at("index").at("metadata");
  EXPECT_TRUE(metadata.at("tiny.rope.freq_base").is_float());
  EXPECT_EQ(metadata.find("tokenizer.ggml.tokens"), nullptr);
  EXPECT_EQ(metadata.at("general.name").as_string(), "tiny");
  // The raw text is checked as well as the parsed value, because only the text shows that the
  // number was written with its fraction.
  const base::Bytes text = archive.read(*archive.find(MANIFEST_NAME));
  const std::string manifest_text(text.begin(), text.end());
  EXPECT_NE(manifest_text.find("\"tiny.rope.freq_base\":100.0"), std::string::npos);
  EXPECT_EQ(manifest_text.back(), '\n');

  // Covers the parent too, so both restore routes are tested: objects read directly and tensors
  // rebuilt from a prediction.
  for (const auto& [label, source] :
       {std::pair{"q5_0", family.q5_0}, std::pair{"q5_1", family.q5_1},
        std::pair{"q8_0", family.parent}}) {
    const std::filesystem::path restored = dir / "restored" / label;
    const Json result = restore_gguf_member(output, label, restored);
    EXPECT_EQ(result.at("written_bytes").to_uint64(), std::filesystem::file_size(source));
    // The reported digest is compared with one taken from the source, and the next check compares
    // the bytes themselves.
    EXPECT_EQ(result.at("sha256").as_string(), file_sha256(source));
    EXPECT_EQ(read_bytes(restored), read_bytes(source));
  }
  const Json verified = verify_gguf_family(output);
  // Verification rebuilds every member in full, so its byte count must equal the raw size of the
  // whole family, not the smaller stored size.
  EXPECT_EQ(verified.at("verified_bytes"), manifest.at("totals").at("raw_family_bytes"));
  // The archive is the only name left in the output folder, so the temporary file used for packing
  // is gone.
  EXPECT_EQ(base::testing::names_in(dir / "out"), std::vector<std::string>{output.filename()});
}

// Packs the same parent with and without a byte-for-byte copy and compares the two summaries.
TEST(GgufFamilyPack, IdenticalChildIsExactReuseAndAddsNoObject) {
  TempDir dir;
  const testing::SmallFamily family = testing::write_small_family(dir.path());
  std::filesystem::copy_file(family.parent, dir / "copy.gguf");
  const Json alone = pack_gguf_family({{"p", family.parent}}, dir / "alone.gguffamily.vellox", "p");
  const Json both = pack_gguf_family({{"p", family.parent}, {"c", dir / "copy.gguf"}},
                                     dir / "both.gguffamily.vellox", "p");
  // Tensors of the parent are not counted as reuse, so a family of one reports 0.
  EXPECT_EQ(alone.at("exact_reuse_tensors").to_int64(), 0);
  // All three tensors of the copy are found in the parent. The equal object count below shows that
  // its framing added nothing either.
  EXPECT_EQ(both.at("exact_reuse_tensors").to_int64(), 3);
  EXPECT_EQ(both.at("unique_objects"), alone.at("unique_objects"));
  // Equality wins over prediction: a tensor identical to the parent's is reused and needs no
  // correction.
  EXPECT_EQ(both.at("predicted_tensors").to_int64(), 0);
}

// Runs a table of bad arguments, each with its exact message, then checks how an existing output
// is treated.
TEST(GgufFamilyPack, RefusesBadArgumentsBeforeTouchingFiles) {
  TempDir dir;
  const testing::SmallFamily family = testing::write_small_family(dir.path());
  const std::filesystem::path out = dir / "x.gguffamily.vellox";
  // One refused call. `options` keeps its defaults except in the cases that test an option.
  struct Case {
    std::vector<std::pair<std::string, std::filesystem::path>> members;
    std::string parent;
    PackOptions options;
    std::string message;
  };
  // Numbers sit just outside their limits: 129 characters against 128, levels 0 and 10 against 1
  // to 9, 65535 against 65536 bytes, 1048575 against 1048576. The 129-character case also names an
  // unknown parent, yet expects the label message, so labels are checked before the parent.
  const std::vector<Case> cases = {
      {{}, "p", {}, "GGUF family requires between 1 and 10000 members"},
      {{{"p", family.parent}, {"p", family.q5_0}},
       "p",
       {},
       "GGUF family labels must be unique and filesystem-safe"},
      {{{".p", family.parent}}, ".p", {}, "GGUF family labels must be unique and filesystem-safe"},
      {{{std::string(129, 'a'), family.parent}},
       "a",
       {},
       "GGUF family labels must be unique and filesystem-safe"},
      {{{"p", family.parent}}, "q", {}, "unknown GGUF family parent: q"},
      {{{"p", family.parent}},
       "p",
       {.compression_level = 0},
       "GGUF family zlib level must be between 1 and 9"},
      {{{"p", family.parent}},
       "p",
       {.compression_level = 10},
       "GGUF family zlib level must be between 1 and 9"},
      {{{"p", family.parent}},
       "p",
       {.io_chunk_size = 65535},
       "GGUF family I/O chunk must be at least 64 KiB"},
      {{{"p", family.parent}},
       "p",
       {.max_float_bytes = 1048575},
       "GGUF predictor memory budget must be at least 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      pack_gguf_family(c.members, out, c.parent, c.options);
      // Reached only if the call did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const errors::VelloxError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Without `overwrite` the call must fail and leave the old content as it was.
  base::testing::write_file(out, "old");
  EXPECT_THROW(pack_gguf_family({{"p", family.parent}}, out, "p"), errors::VelloxError);
  EXPECT_EQ(base::testing::read_file(out), "old");
  // Also packs with a chunk of 65536, the smallest accepted size, next to the 65535 refused above.
  const Json replaced = pack_gguf_family({{"p", family.parent}}, out, "p",
                                         {.overwrite = true, .io_chunk_size = 65536});
  EXPECT_TRUE(replaced.at("verified").as_bool());
  // The old file held 3 bytes, so a larger size shows that it was really replaced.
  EXPECT_GT(replaced.at("archive_bytes").to_uint64(), 3u);
}

// The budget may change how corrections are cut into blocks but not their bytes; otherwise the
// same input would get different object digests under different options.
TEST(GgufFamilyPack, CorrectionsDoNotDependOnTheBudget) {
  TempDir dir;
  const testing::SmallFamily family = testing::write_small_family(dir.path());
  const gguf::GGUFIndex parent = gguf::parse_gguf(family.parent);
  const gguf::GGUFIndex child = gguf::parse_gguf(family.q5_1);
  // Finds the one tensor that both files hold in predictable form and returns a copy, which the
  // refusal check below can alter freely.
  const auto tensor = [](const gguf::GGUFIndex& index) {
    for (const gguf::GGUFTensor& t : index.tensors) {
      if (t.name == "blk.0.weight") return t;
    }
    throw std::out_of_range("no tensor");
  };
  const auto collect = [&](std::uint64_t budget, std::size_t& blocks) {
    auto sequence = detail::iter_predictor_corrections(parent.path, tensor(parent), child.path,
                                                       tensor(child), budget);
    base::Bytes all;
    blocks = 0;
    // A block is valid only until the next call, so its bytes are copied out before the loop asks
    // for more.
    while (const auto block = sequence->next()) {
      all.insert(all.end(), block->begin(), block->end());
      ++blocks;
    }
    return all;
  };
  std::size_t one = 0;
  std::size_t many = 0;
  // A budget of 0 is below what pack_gguf_family accepts, so the sequence is called directly. It
  // still has to make progress, in the smallest steps.
  EXPECT_EQ(collect(1 << 20, one), collect(0, many));
  EXPECT_EQ(one, 1u);
  // The same bytes arrive as one block with 1 MiB and as eight with 0, which proves that the two
  // runs really took different steps.
  EXPECT_EQ(many, 8u);
  // A pair the predictor cannot serve is refused before any file is opened.
  gguf::GGUFTensor q4 = tensor(child);
  // Only the type changes; name and shape still match the parent, so the type alone must cause the
  // refusal.
  q4.dtype = "Q4_0";
  auto refused = detail::iter_predictor_corrections("/nonexistent", tensor(parent), "/nonexistent",
                                                    q4, 1 << 20);
  try {
    // Creating the sequence above does not throw, as its work starts with the first next(). The
    // missing paths would give a different error if a file were opened before the pair is checked.
    refused->next();
    ADD_FAILURE() << "accepted";
  } catch (const errors::FormatError& error) {
    EXPECT_STREQ(error.what(), "GGUF correction requested for an unsupported predictor pair");
  }
}

// Feeds the store hand-made block sequences to test deduplication, both size errors, the digest
// check and empty content.
TEST(GgufFamilyPack, ObjectStoreChecksSizeAndDigest) {
  TempDir dir;
  base::ZipWriter archive(dir / "a.zip");
  detail::ObjectStore store(archive, dir.path(), 1);
  // Hands out its blocks in order. An empty block is a valid result and differs from nullopt,
  // which alone marks the end.
  struct Blocks final : detail::BlockSequence {
    std::vector<base::Bytes> blocks;
    std::size_t at = 0;
    std::optional<base::ByteView> next() override {
      if (at == blocks.size()) return std::nullopt;
      return base::ByteView(blocks[at++]);
    }
  };
  Blocks first;
  // Both sequences carry the bytes 1, 2, 3, 4 but are cut differently, and this one has an empty
  // block in the middle. The digest must depend on the bytes only.
  first.blocks = {{1, 2, 3}, {}, {4}};
  Blocks second;
  second.blocks = {{1, 2}, {3, 4}};
  const std::string digest = store.add(first, 4);
  // The second add returns the same digest and, as the count below shows, stores nothing new.
  EXPECT_EQ(store.add(second, 4), digest);
  EXPECT_EQ(store.objects().size(), 1u);
  // Returns the refusal's message, or "accepted" if the store took the bytes, so each case below
  // is a single comparison.
  const auto message = [&](std::vector<base::Bytes> blocks, std::uint64_t size,
                           std::optional<std::string> expected) {
    Blocks sequence;
    sequence.blocks = std::move(blocks);
    try {
      store.add(sequence, size, expected);
    } catch (const errors::IntegrityError& error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  // Five bytes against a declared four.
  EXPECT_EQ(message({{1, 2, 3, 4, 5}}, 4, std::nullopt),
            "GGUF object source exceeded its declared size");
  // The expected digest is wrong here too, yet the size message is the one expected: a short
  // source is reported before its digest is compared.
  EXPECT_EQ(message({{1, 2, 3}}, 4, std::string(64, '0')),
            "GGUF object source did not reach its declared size");
  // These four bytes are already stored, but a known object does not excuse a digest that differs
  // from the expected one.
  EXPECT_EQ(message({{1, 2, 3, 4}}, 4, std::string(64, '0')),
            "GGUF source digest changed while packing");
  Blocks empty;
  // Empty content is a valid object, named by the SHA-256 of no bytes.
  EXPECT_EQ(store.add(empty, 0), base::sha256_hex({}));
  // The store's temporary files share this folder, so finding only the archive shows that they are
  // removed after refusals as well as after successes.
  EXPECT_EQ(base::testing::names_in(dir.path()), std::vector<std::string>{"a.zip"});
}

TEST(GgufFamilyPack, BundleFamilyWithShardsAndAuxiliaryFiles) {
  TempDir dir;
  const std::filesystem::path output = testing::pack_small_bundle(dir.path());
  const Json summary = inspect_gguf_family(output);
  // Five files are the parent's three plus the child's two, which the checks below count
  // separately.
  EXPECT_EQ(summary.at("files").to_int64(), 5);
  EXPECT_EQ(summary.at("auxiliary_files").to_int64(), 2);
  EXPECT_EQ(summary.at("predicted_tensors").to_int64(), 1);
  EXPECT_EQ(summary.at("exact_reuse_tensors").to_int64(), 1);
  EXPECT_EQ(summary.at("exact_reuse_files").to_int64(), 1);

  const Json inspected = inspect_gguf_family(output);
  EXPECT_EQ(inspected.at("version").to_int64(), 2);
  const Json& parent = inspected.at("members").at(0);
  EXPECT_EQ(parent.at("files").to_int64(), 3);
  EXPECT_EQ(parent.at("filenames").at(2).as_string(), "tokenizer.json");
  // An auxiliary file is listed after the GGUF files and reports 0 tensors, since it has no index.
  EXPECT_EQ(parent.at("file_details").at(2).at("tensors").to_int64(), 0);

  const Json restored = restore_gguf_bundle(output, "q5_1", dir / "out" / "q5_1");
  EXPECT_EQ(restored.at("files").size(), 2u);
  // The upper-case extension must survive, as the file name is restored exactly as recorded.
  EXPECT_EQ(read_bytes(dir / "out" / "q5_1" / "model.GGUF"), read_bytes(dir / "c" / "model.GGUF"));
  EXPECT_EQ(base::testing::read_file(dir / "out" / "q5_1" / "tokenizer.json"), "{}");
  EXPECT_EQ(base::testing::mode_of(dir / "out" / "q5_1") & 0777, 0700u);
  // Replacing an existing folder leaves no backup behind.
  restore_gguf_bundle(output, "q8_0", dir / "out" / "q5_1", true);
  EXPECT_EQ(base::testing::names_in(dir / "out" / "q5_1").size(), 3u);
  EXPECT_EQ(base::testing::names_in(dir / "out"), std::vector<std::string>{"q5_1"});

  try {
    // The same kind of file is fine as an auxiliary but is given here as a member's own path,
    // where only GGUF files are accepted.
    pack_gguf_bundle_family({{"a", {dir / "p" / "tokenizer.json"}}}, dir / "y.gguffamily.vellox",
                            "a");
    ADD_FAILURE() << "accepted";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "GGUF bundle member 'a' has unsafe, repeated or invalid files");
  }
}

}  // namespace
}  // namespace vellox::gguf_family
