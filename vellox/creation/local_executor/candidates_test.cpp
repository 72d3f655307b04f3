/*
 * Checks how one target becomes a candidate under each recipe, and which error stops it when the
 * recipe or its base does not fit. Small builders make the target and the recipe; the payload is
 * then inflated, and for two difference recipes decoded against the base, to show that the raw
 * bytes come back. The difference test shares one temporary file between its steps, and its last
 * step overwrites that file, so the checks that need the intact base have to run before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/compress.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/restore/runtime_delta.hpp"

namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::testing::TempDir;
using testing::StrEq;
using testing::ThrowsMessage;
using vellox::errors::IntegrityError;
using vellox::local_executor::encode_recipe_candidate;
using vellox::local_executor::LocalBase;
using vellox::local_executor::PendingTarget;
using vellox::planning::ChallengeRecipe;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The digest and the size are taken before raw is moved into the target; after the move they would
// describe a vector whose contents are gone.
PendingTarget target_of(Bytes raw, std::vector<LocalBase> bases = {}) {
  PendingTarget target;
  target.identifier = "target_aaaaaaaaaaaaaaaaaaaaaaaa";
  target.digest = vellox::format::sha256_bytes(raw);
  target.raw_size = raw.size();
  target.raw = std::move(raw);
  target.dtype_bucket = "opaque";
  target.rank_bucket = "none";
  target.bases = std::move(bases);
  return target;
}

// The recipe id is built from the opcode before the opcode is moved, which works because braced
// initializers are evaluated from left to right.
ChallengeRecipe recipe_of(std::string opcode, std::optional<std::int64_t> level,
                          std::optional<std::int64_t> word_bytes = std::nullopt,
                          std::optional<std::string> base = std::nullopt, std::int64_t depth = 0) {
  return {.recipe_id = "recipe_" + opcode,
          .opcode = std::move(opcode),
          .level = level,
          .word_bytes = word_bytes,
          .base_target_id = std::move(base),
          .dependency_depth = depth};
}

Bytes inflate(const Bytes& payload, std::size_t size) {
  return base::zlib_decompress(payload, size).output;
}

TEST(EncodeRecipeCandidate, DirectRecipesStoreDeflateAndXz) {
  // An empty target shows the lower bound: its work is 1 * 0, raised to 1.
  const auto stored = encode_recipe_candidate(target_of({}), recipe_of("store", std::nullopt));
  EXPECT_EQ(stored.identifier, "recipe_store");
  EXPECT_TRUE(stored.payload.empty());
  EXPECT_EQ(base::write_json(stored.metadata), R"({"codec":"raw","raw_size":0,"stored_size":0})");
  EXPECT_EQ(stored.restore_work, 1);  // never below 1

  const Bytes zeros(1000, 0);
  const auto deflated = encode_recipe_candidate(target_of(zeros), recipe_of("deflate", 9));
  EXPECT_EQ(deflated.metadata.at("codec"), "zlib");
  EXPECT_EQ(deflated.metadata.at("stored_size"),
            static_cast<std::int64_t>(deflated.payload.size()));
  // Deflate counts two units per raw byte, so 1000 bytes give 2000 however small the payload is.
  EXPECT_EQ(deflated.restore_work, 2000);
  EXPECT_EQ(inflate(deflated.payload, 1000), zeros);

  const auto xz = encode_recipe_candidate(target_of(zeros), recipe_of("xz", 6));
  // An ASSERT and not an EXPECT, because the next line forms a range of six bytes and must not run
  // on a shorter payload.
  ASSERT_GE(xz.payload.size(), 6u);
  EXPECT_EQ(Bytes(xz.payload.begin(), xz.payload.begin() + 6),
            (Bytes{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}));
  EXPECT_EQ(xz.metadata.at("codec"), "lzma");
  EXPECT_EQ(xz.restore_work, 8000);
}

TEST(EncodeRecipeCandidate, DifferenceRecipesAgainstABaseReadBackFromItsFile) {
  TempDir dir;
  const fs::path source = dir.path() / "earlier";
  const Bytes base_bytes = bytes_of("abcdefghijkl");
  // The two leading bytes push the base to offset 2, so a reader that ignored the offset would
  // hash "xxabcdefghij" and fail the digest check.
  base::testing::write_file(source, std::string("xx") + "abcdefghijkl");
  const LocalBase base{.source = source,
                       .offset = 2,
                       .length = 12,
                       .digest = vellox::format::sha256_bytes(base_bytes),
                       .target_id = "target_base",
                       .depth = 1};
  // Differs from the base in the last byte alone, so the differences below are not all zero and a
  // decoder that just returned the base would be caught.
  const Bytes raw = bytes_of("abcdefghijkm");

  // The target equals its base here, so the XOR is twelve zero bytes whatever the text is.
  const auto xored = encode_recipe_candidate(target_of(base_bytes, {base}),
                                             recipe_of("xor-deflate", 6, {}, "target_base", 2));
  EXPECT_EQ(
      base::write_json(xored.metadata, {.sort_keys = true}),
      R"({"base":")" + base.digest +
          R"(","codec":"delta","delta_codec":"zlib","delta_depth":2,"delta_transform":"xor","raw_size":12,"stored_size":)" +
          std::to_string(xored.payload.size()) + "}");
  EXPECT_EQ(inflate(xored.payload, 12), Bytes(12, 0));
  // Three units per raw byte for a difference: 3 * 12 = 36.
  EXPECT_EQ(xored.restore_work, 36);

  // Bit planes cover the whole 8-byte tile; the 4 bytes after it stay a plain XOR.
  const auto planes = encode_recipe_candidate(
      target_of(raw, {base}), recipe_of("xor-bitplane-deflate", 1, {}, "target_base", 2));
  EXPECT_EQ(planes.metadata.at("delta_transform"), "xor-bitplane");
  EXPECT_EQ(inflate(planes.payload, 12), vellox::runtime_delta::transpose_bit_tiles(
                                             vellox::runtime_delta::exclusive_or(raw, base_bytes)));
  const Bytes restored =
      vellox::runtime_delta::decode_delta("xor-bitplane", inflate(planes.payload, 12), base_bytes);
  EXPECT_EQ(restored, raw);

  // Twelve bytes make three words of 4 bytes, and 8 * 4 gives the 32 in the transform name.
  const auto subtracted = encode_recipe_candidate(
      target_of(raw, {base}), recipe_of("subtract-deflate", 9, 4, "target_base", 2));
  EXPECT_EQ(subtracted.metadata.at("delta_transform"), "sub-u32");
  EXPECT_EQ(
      vellox::runtime_delta::decode_delta("sub-u32", inflate(subtracted.payload, 12), base_bytes),
      raw);

  // Two bases of one target id: the first in the list wins.
  LocalBase stale = base;
  // A digest that cannot match turns this copy into a probe: had the second base been picked, the
  // read would throw, so the absence of an exception proves the order.
  stale.digest = std::string(64, '0');
  EXPECT_NO_THROW(encode_recipe_candidate(target_of(raw, {base, stale}),
                                          recipe_of("xor-deflate", 6, {}, "target_base", 2)));

  // One refused recipe per row. Several rows would fail for one reason alone, while others, such
  // as the transform name with a missing relation, fix which check comes first.
  struct Case {
    const char* name;
    std::vector<LocalBase> bases;
    ChallengeRecipe recipe;
    const char* message;
  };
  LocalBase shorter = base;
  shorter.length = 11;
  shorter.source = dir.path() / "absent";  // never opened: the length refuses it first
  for (const Case& c : std::vector<Case>{
           {"deflate without level",
            {},
            recipe_of("deflate", std::nullopt),
            "deflate recipe omits its level"},
           {"xz without level", {}, recipe_of("xz", std::nullopt), "xz recipe omits its level"},
           {"no such relation",
            {base},
            recipe_of("xor-deflate", 6, {}, "target_other"),
            "signed challenge selected an unavailable relation"},
           {"a base of another length",
            {shorter},
            recipe_of("xor-deflate", 6, {}, "target_base"),
            "signed challenge selected an unavailable relation"},
           {"a transform name as opcode, relation missing",
            {base},
            recipe_of("xor-bitplane", 6, {}, "nobody"),
            "signed challenge selected an unavailable relation"},
           {"a transform name as opcode",
            {base},
            recipe_of("xor-bitplane", 6, {}, "target_base"),
            "signed challenge contains an unsupported recipe"},
           {"subtract without word size",
            {base},
            recipe_of("subtract-deflate", 6, {}, "target_base"),
            "signed challenge contains an unsupported recipe"},
           {"difference without level",
            {base},
            recipe_of("xor-deflate", std::nullopt, {}, "target_base"),
            "difference recipe omits its deflate level"},
           {"a changed base",
            {stale},
            recipe_of("xor-deflate", 6, {}, "target_base"),
            "related local span changed during protected creation"},
       }) {
    // Names the row in a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    // The message is compared in full, because the same exception type is thrown for all these
    // refusals and only the text tells them apart.
    EXPECT_THAT([&] { encode_recipe_candidate(target_of(raw, c.bases), c.recipe); },
                ThrowsMessage<IntegrityError>(StrEq(c.message)));
  }

  // A base whose file was truncated since it was hashed.
  base::testing::write_file(source, "xxabc");
  EXPECT_THAT(
      [&] { vellox::local_executor::read_local_base(base); },
      ThrowsMessage<IntegrityError>(StrEq("related local span changed during protected creation")));
}

}  // namespace
