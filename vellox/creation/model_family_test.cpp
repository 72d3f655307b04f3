/*
 * Tests how GGUF bundles are grouped into families and what a family would cost if its members
 * were stored against one parent. The estimate and analysis tests build bundles in memory, so each
 * expected number follows from lengths given in the test. The loading tests write small files,
 * read them back and check schema and tensor digests; the last test goes from labelled paths to
 * the finished JSON. The numbers rest on shared rates: 0.1309 and 0.2153 for the two predicted
 * type pairs, 0.98 for other tensors and 0.5 for a child's framing, rounded to nearest with ties
 * to even.
 */
#include "vellox/creation/model_family.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/testing/gguf_writer.hpp"

namespace vellox::model_family {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::TempDir;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Type ids as GGUF stores them, for files made by write_gguf; hand-built bundles use the type
// names instead. A block of 32 elements takes 34 bytes in Q8_0 and 22 in Q5_0, hence those lengths
// beside shape {32}.
constexpr std::uint32_t F32 = 0, Q5_0 = 6, Q8_0 = 8;

// A sha256 left at nullopt stands for a tensor loaded without hashing, which can't count as exact
// reuse however equal the rest is.
struct HandTensor {
  std::string name, dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t length;
  std::optional<std::string> sha256 = std::nullopt;
};

// A bundle as the loader would give it, without touching a file.
Bundle hand_bundle(std::string label, std::uint64_t framing, std::vector<HandTensor> tensors,
                   std::string schema = "s") {
  // Keeps the sums of a loaded bundle: bytes is the framing plus every tensor length, and
  // type_bytes splits the tensor part by type. With framing 100 and one Q5_0 tensor of 220, bytes
  // is 320. Bundles built without a schema argument share "s" and so form one family.
  Bundle bundle;
  bundle.label = std::move(label);
  // Reads bundle.label, as label itself has been moved from by now.
  bundle.paths = {"/m/" + bundle.label + ".gguf"};
  bundle.framing_bytes = framing;
  bundle.bytes = framing;
  bundle.schema_sha256 = std::move(schema);
  for (HandTensor& t : tensors) {
    // The position is the size before push_back, so the two must stay in this order.
    bundle.tensor_positions.emplace(t.name, bundle.tensors.size());
    bundle.bytes += t.length;
    bundle.type_bytes[t.dtype] += t.length;
    bundle.tensors.push_back({.name = t.name,
                              .dtype = t.dtype,
                              .shape = t.shape,
                              .length = t.length,
                              .path = bundle.paths.front(),
                              .offset = 0,
                              .sha256 = t.sha256});
  }
  return bundle;
}

std::uint64_t u(const Json& value) { return value.to_uint64().value(); }

TEST(ModelFamilyEstimate, ClassifiesAndRoundsEachTensor) {
  // Each case has one tensor on either side, so its cost lands in either predictor or fallback and
  // the other must be 0. pair is the expected key in pairs, with ":fallback" appended when the
  // tensor isn't predicted.
  struct Case {
    std::string name;
    HandTensor parent, child;
    std::uint64_t framing;
    const char* pair;
    std::uint64_t predictor_estimate, fallback_estimate, framing_estimate;
  };
  const std::string d = std::string(64, 'a');
  // In floating point 1000000 * 0.1309 falls just short of 130900, so cutting off the fraction
  // would give 130899. The ties show half-to-even: 25 * 0.98 = 24.5 goes to 24, 1001 * 0.5 = 500.5
  // to 500 and 1003 * 0.5 = 501.5 to 502. Shapes {64} and {32, 2} hold equally many elements, yet
  // that pair isn't predicted, as the shapes themselves must match.
  for (const Case& c : std::vector<Case>{
           {"Q8_0 to Q5_0 is predicted; the product lies just below 130900",
            {"w", "Q8_0", {32}, 1700000},
            {"w", "Q5_0", {32}, 1000000},
            0,
            "Q8_0->Q5_0",
            130900,
            0,
            0},
           {"Q8_0 to Q5_1 is predicted",
            {"w", "Q8_0", {32}, 10},
            {"w", "Q5_1", {32}, 1000000},
            0,
            "Q8_0->Q5_1",
            215300,
            0,
            0},
           {"predictor pairs go one way only",
            {"w", "Q5_0", {32}, 22},
            {"w", "Q8_0", {32}, 34},
            0,
            "Q5_0->Q8_0:fallback",
            0,
            33,
            0},
           {"same type without digests is fallback; 24.5 rounds to even",
            {"w", "Q8_0", {32}, 25},
            {"w", "Q8_0", {32}, 25},
            1001,
            "Q8_0->Q8_0:fallback",
            0,
            24,
            500},
           {"49 stays 49; framing 1003 gives 502",
            {"n", "F32", {8}, 50},
            {"n", "F32", {8}, 50},
            1003,
            "F32->F32:fallback",
            0,
            49,
            502},
           {"a predictor pair of another shape is fallback",
            {"w", "Q8_0", {64}, 68},
            {"w", "Q5_0", {32, 2}, 44},
            0,
            "Q8_0->Q5_0:fallback",
            0,
            43,
            0},
           {"a digest on one side only gives no reuse",
            {"n", "F32", {8}, 32, d},
            {"n", "F32", {8}, 32},
            0,
            "F32->F32:fallback",
            0,
            31,
            0},
       }) {
    SCOPED_TRACE(c.name);
    const Json edge = estimate_child_storage(hand_bundle("p", 0, {c.parent}),
                                             hand_bundle("c", c.framing, {c.child}));
    EXPECT_EQ(u(edge.at("predictor").at("estimated_stored_bytes")), c.predictor_estimate);
    EXPECT_EQ(u(edge.at("fallback").at("estimated_stored_bytes")), c.fallback_estimate);
    EXPECT_EQ(u(edge.at("framing").at("estimated_stored_bytes")), c.framing_estimate);
    // pairs records the child's raw length, before a rate is applied.
    EXPECT_EQ(edge.at("pairs"), Json(base::JsonObject{{c.pair, c.child.length}}));
    EXPECT_EQ(u(edge.at("estimated_marginal_bytes")),
              c.predictor_estimate + c.fallback_estimate + c.framing_estimate);
    // No row has equal digests on both sides, so nothing may count as reuse even where type, shape
    // and length agree.
    EXPECT_EQ(u(edge.at("exact_reuse").at("tensors")), 0u);
  }
}

TEST(ModelFamilyEstimate, ExactReuseNeedsEqualDigestsAndSchemasMustMatch) {
  const std::string d = std::string(64, 'b');
  const Bundle parent = hand_bundle(
      "p", 11, {{"norm", "F32", {8}, 32, d}, {"w", "Q8_0", {32}, 34, std::string(64, 'c')}});
  const Bundle child = hand_bundle(
      "c", 11, {{"norm", "F32", {8}, 32, d}, {"w", "Q5_0", {32}, 22, std::string(64, 'e')}});
  const Json edge = estimate_child_storage(parent, child);
  // The reused 32 bytes are reported here but add nothing to the marginal estimate and get no
  // entry in pairs.
  EXPECT_EQ(edge.at("exact_reuse"), Json(base::JsonObject{{"tensors", 1}, {"bytes", 32}}));
  EXPECT_EQ(edge.at("pairs"), Json(base::JsonObject{{"Q8_0->Q5_0", 22}}));
  // 22 * 0.1309 = 2.88 -> 3; framing 11 * 0.5 = 5.5 -> 6.
  EXPECT_EQ(u(edge.at("estimated_marginal_bytes")), 9u);

  // Against itself every tensor is reused, so just the framing remains: 5.5, a tie that goes to
  // the even 6.
  const Json self = estimate_child_storage(parent, parent);
  EXPECT_EQ(u(self.at("exact_reuse").at("tensors")), 2u);
  EXPECT_EQ(self.at("pairs").size(), 0u);
  EXPECT_EQ(u(self.at("estimated_marginal_bytes")), 6u);

  // norm agrees with the parent's in name, type and shape, so the schema "t" against "s" is what
  // must stop the estimate.
  const Bundle other = hand_bundle("o", 0, {{"norm", "F32", {8}, 32}}, "t");
  EXPECT_THAT([&] { estimate_child_storage(parent, other); },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("cannot plan storage across incompatible GGUF schemas")));
}

TEST(ModelFamilyAnalysis, RecommendsTheCheapestParentOfAHandBuiltPair) {
  const std::vector<Bundle> bundles = {
      hand_bundle("b", 100, {{"w", "Q5_0", {32}, 220}}),
      hand_bundle("a", 100, {{"w", "Q8_0", {32}, 340}}),
  };
  const Json doc = analyze_bundles(bundles, {});
  ASSERT_EQ(doc.at("families").size(), 1u);
  const Json& family = doc.at("families").at(0);
  // Each bundle counts in full: 100 + 220 and 100 + 340.
  EXPECT_EQ(u(family.at("raw_family_bytes")), 760u);
  EXPECT_EQ(family.at("recommended_parent"), Json("a"));
  // 431 for a as root plus 79 for b stored against it.
  EXPECT_EQ(u(family.at("estimated_family_bytes")), 510u);
  EXPECT_DOUBLE_EQ(family.at("estimated_saving_vs_raw_fraction").as_float(), 1.0 - 510.0 / 760.0);
  EXPECT_EQ(family.at("members").at(0).at("label"), Json("a"));  // by label, not input order

  // Candidates come cheapest first, so a with 510 stands before b with 697.
  const Json& a = family.at("candidates").at(0);
  EXPECT_EQ(a.at("parent"), Json("a"));
  // A root is charged 0.98 of its total bytes, framing included: 440 * 0.98 = 431.2.
  EXPECT_EQ(u(a.at("root_estimated_stored_bytes")), 431u);
  EXPECT_EQ(u(a.at("predicted_tensors")), 1u);
  EXPECT_EQ(u(a.at("edges").at(0).at("estimated_marginal_bytes")), 79u);  // 29 + 50
  const Json& b = family.at("candidates").at(1);
  // 320 * 0.98 = 313.6, rounded up to 314.
  EXPECT_EQ(u(b.at("root_estimated_stored_bytes")), 314u);
  // Q5_0 to Q8_0 isn't a predicted direction, so the 340 bytes of a are charged at 0.98. That
  // makes b the dearer parent although it is the cheaper root.
  EXPECT_EQ(u(b.at("fallback_tensors")), 1u);
  EXPECT_EQ(u(b.at("edges").at(0).at("estimated_marginal_bytes")), 383u);  // 333 + 50
  EXPECT_EQ(u(b.at("estimated_family_bytes")), 697u);
  EXPECT_EQ(b.at("edges").at(0).at("pairs"), Json(base::JsonObject{{"Q5_0->Q8_0:fallback", 340}}));

  // The graph restates the recommended candidate as a plan: its parent is the root and its edges
  // are taken over unchanged, one level deep.
  const Json& graph = family.at("storage_graph");
  EXPECT_EQ(graph.at("root"), Json("a"));
  EXPECT_EQ(graph.at("maximum_depth"), Json(1));
  EXPECT_EQ(graph.at("edges"), a.at("edges"));
  EXPECT_EQ(graph.at("edges").at(0).at("child"), Json("b"));
  EXPECT_EQ(doc.at("totals"), Json(base::JsonObject{{"members", 2},
                                                    {"families", 1},
                                                    {"incompatible_members", 0},
                                                    {"rejected_members", 0},
                                                    {"raw_bytes", 760}}));
}

TEST(ModelFamilyAnalysis, TiesOrderAndFamiliesOfOne) {
  // Equal sizes: the parent label that sorts first wins, whatever the input order.
  const Json tie = analyze_bundles({hand_bundle("y", 10, {{"w", "F32", {8}, 32}}),
                                    hand_bundle("x", 10, {{"w", "F32", {8}, 32}})},
                                   {});
  const Json& family = tie.at("families").at(0);
  // Either way the root costs 41 (42 * 0.98), the child's tensor 31 and its framing 5, which is 77
  // in all, so the label has to decide.
  EXPECT_EQ(family.at("candidates").at(0).at("estimated_family_bytes"),
            family.at("candidates").at(1).at("estimated_family_bytes"));
  EXPECT_EQ(family.at("recommended_parent"), Json("x"));
  EXPECT_EQ(family.at("candidates").at(0).at("parent"), Json("x"));

  // Separate schemas are separate families, ascending by digest; a lone bundle has no edges;
  // a candidate's edges follow the input order.
  const Json split = analyze_bundles({hand_bundle("z", 0, {{"w", "F32", {8}, 32}}, "f2"),
                                      hand_bundle("c", 0, {{"w", "F32", {8}, 32}}, "f1"),
                                      hand_bundle("a", 0, {{"w", "F32", {8}, 32}}, "f1"),
                                      hand_bundle("s", 0, {{"v", "F32", {8}, 32}}, "f0")},
                                     {});
  ASSERT_EQ(split.at("families").size(), 3u);
  EXPECT_EQ(split.at("families").at(0).at("id"), Json("f0"));
  const Json& lone = split.at("families").at(0);
  EXPECT_EQ(u(lone.at("estimated_family_bytes")), 31u);  // 32 * 0.98 = 31.36
  EXPECT_EQ(lone.at("storage_graph").at("edges").size(), 0u);
  const Json& pair = split.at("families").at(1);
  // Both candidates cost the same, so a leads by label although c was given first.
  EXPECT_EQ(pair.at("candidates").at(0).at("parent"), Json("a"));
  EXPECT_EQ(pair.at("candidates").at(1).at("edges").at(0).at("child"), Json("a"));
  // Differing schemas split bundles into families; they don't make a bundle incompatible.
  EXPECT_EQ(split.at("incompatible").size(), 0u);

  // A family costing more than it weighs reports a negative saving.
  // (Only a bundle whose byte total undercounts its tensors can get there.)
  Bundle light = hand_bundle("q", 0, {{"w", "F32", {8}, 100}});
  // Breaks the sum that hand_bundle keeps: the tensor still has 100 bytes while the total says 0.
  light.bytes = 0;
  const Json worse = analyze_bundles({hand_bundle("p", 0, {{"w", "F32", {8}, 100}}), light}, {});
  // With q as root the family costs 0 for q and 98 for p, so p comes second with 98 + 98 = 196.
  // The raw total is 100 + 0, which gives a saving of -0.96.
  const Json& costly = worse.at("families").at(0).at("candidates").at(1);
  EXPECT_EQ(costly.at("parent"), Json("p"));
  EXPECT_DOUBLE_EQ(costly.at("estimated_saving_vs_raw_fraction").as_float(), 1.0 - 196.0 / 100.0);
}

TEST(ModelFamilyAnalysis, RefusesFamiliesBeyondTheAnalysedCap) {
  std::vector<Bundle> bundles;
  // All bundles share the default schema, so the loop fills one family exactly to the cap, which
  // must still be accepted.
  for (std::size_t i = 0; i < MAX_ANALYSED_FAMILY_MEMBERS; ++i) {
    bundles.push_back(hand_bundle("m" + std::to_string(i), 1, {}));
  }
  EXPECT_EQ(u(analyze_bundles(bundles, {}).at("totals").at("members")),
            MAX_ANALYSED_FAMILY_MEMBERS);
  // One more member tips it over. The literal 65 and 64 in the message also pin the value of the
  // constant.
  bundles.push_back(hand_bundle("m-last", 1, {}));
  EXPECT_THAT([&] { analyze_bundles(bundles, {}); },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("GGUF family s has 65 members; a family analysis takes at most 64")));
}

// ---- Loading real files ---------------------------------------------------------------------

using vellox::testing::gguf_bytes;
using vellox::testing::GgufWriterValue;

using Meta = std::vector<std::pair<std::string, GgufWriterValue>>;

fs::path write_gguf(const fs::path& path, const Meta& meta,
                    const std::vector<vellox::testing::GgufWriterTensor>& tensors) {
  // Tensor i is filled with the byte 0x30 + i over its whole length, so a test can work out its
  // digest without reading the file.
  std::vector<base::Bytes> data;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    data.emplace_back(tensors[i].length, static_cast<std::uint8_t>(0x30 + i));
  }
  base::testing::write_file(path, gguf_bytes(meta, tensors, data));
  return path;
}

const Meta LLAMA = {{"general.architecture", std::string("llama")}};

TEST(ModelFamilyBundle, SchemaDigestIgnoresTypesAndSharding) {
  TempDir dir;
  // whole and q5 differ just in the type of b, the shards hold the tensors of whole in reverse
  // order, and renamed changes one tensor name. Only renamed may therefore get another digest.
  const fs::path whole =
      write_gguf(dir / "whole.gguf", LLAMA, {{"a", F32, {8}, 32}, {"b", Q8_0, {32}, 34}});
  const fs::path q5 =
      write_gguf(dir / "q5.gguf", LLAMA, {{"a", F32, {8}, 32}, {"b", Q5_0, {32}, 22}});
  const fs::path shard1 = write_gguf(dir / "s1.gguf", {}, {{"b", Q8_0, {32}, 34}});
  const fs::path shard2 = write_gguf(dir / "s2.gguf", LLAMA, {{"a", F32, {8}, 32}});
  const fs::path renamed =
      write_gguf(dir / "r.gguf", LLAMA, {{"a", F32, {8}, 32}, {"c", Q8_0, {32}, 34}});

  // Written by hand: keys sorted, no white space, one line feed.
  const std::string expected = format::sha256_bytes(
      std::string_view("{\"architecture\":\"llama\",\"tensors\":[{\"name\":\"a\",\"shape\":[8]},"
                       "{\"name\":\"b\",\"shape\":[32]}]}\n"));
  // A block size of 5 divides neither 32 nor 34, so hashing has to cope with a short last block.
  const Bundle a = load_gguf_bundle("a", {whole}, true, 5);
  EXPECT_EQ(a.schema_sha256, expected);
  EXPECT_EQ(load_gguf_bundle("q5", {q5}, false, 1).schema_sha256, expected);
  // The shard with b comes first, so an equal digest shows that tensors are put in name order
  // before hashing.
  const Bundle sharded = load_gguf_bundle("s", {shard1, shard2}, false, 1);
  EXPECT_EQ(sharded.schema_sha256, expected);
  EXPECT_EQ(sharded.architecture, "llama");      // only one shard carries it
  EXPECT_EQ(sharded.tensors.front().name, "b");  // file order
  EXPECT_NE(load_gguf_bundle("r", {renamed}, false, 1).schema_sha256, expected);
  const std::string bare = format::sha256_bytes(
      std::string_view("{\"architecture\":null,\"tensors\":[{\"name\":\"b\",\"shape\":[32]}]}\n"));
  // shard1 has no metadata; a missing architecture is hashed as null and not left out.
  EXPECT_EQ(load_gguf_bundle("one", {shard1}, false, 1).schema_sha256, bare);

  // Digests are of exactly the tensor's bytes, whatever the block size.
  EXPECT_EQ(a.find("a")->sha256, base::sha256_hex(base::Bytes(32, 0x30)));
  EXPECT_EQ(a.find("b")->sha256, base::sha256_hex(base::Bytes(34, 0x31)));
  EXPECT_FALSE(sharded.find("a")->sha256.has_value());
  EXPECT_EQ(a.type_bytes, (std::map<std::string, std::uint64_t>{{"F32", 32}, {"Q8_0", 34}}));
  // Framing is what remains of the file after the tensor data, 32 + 34 = 66 bytes.
  EXPECT_EQ(a.framing_bytes, a.bytes - 66);
  EXPECT_EQ(a.paths, std::vector<fs::path>{fs::canonical(whole)});

  // A link is stored as its target.
  fs::create_symlink(whole, dir / "link.gguf");
  EXPECT_EQ(load_gguf_bundle("l", {dir / "link.gguf"}, false, 1).paths.front(),
            fs::canonical(whole));
}

TEST(ModelFamilyBundle, RefusesBadBundles) {
  TempDir dir;
  const fs::path one = write_gguf(dir / "one.gguf", LLAMA, {{"a", F32, {8}, 32}});
  // The tensor name differs too, so a repeated name can't be what refuses the mix.
  const fs::path other = write_gguf(
      dir / "other.gguf", {{"general.architecture", std::string("qwen2")}}, {{"b", F32, {8}, 32}});
  // A label with an apostrophe appears in double quotes in the message, the others below in single
  // ones.
  EXPECT_THAT([&] { load_gguf_bundle("it's", {}, false, 1); },
              ThrowsMessage<errors::VelloxError>(StrEq("GGUF bundle \"it's\" has no files")));
  EXPECT_THAT(
      [&] {
        load_gguf_bundle("m", {one, other}, false, 1);
      },
      ThrowsMessage<errors::VelloxError>(StrEq("GGUF bundle 'm' mixes architectures")));
  // The same file twice agrees on the architecture, so the check for repeated tensor names must
  // catch it.
  EXPECT_THAT(
      [&] {
        load_gguf_bundle("m", {one, one}, false, 1);
      },
      ThrowsMessage<errors::VelloxError>(StrEq("GGUF bundle 'm' repeats tensor 'a'")));
  EXPECT_THROW(load_gguf_bundle("m", {dir / "missing.gguf"}, false, 1), errors::FormatError);

  // Truncated after parsing: the digest routine sees the file end early.
  const gguf::GGUFIndex index = gguf::parse_gguf(one);
  // Leaves 4 of the 32 data bytes, so with blocks of 3 the data runs out part-way through the
  // tensor. Parsing has to come first, as it supplies the offset to cut at.
  ASSERT_EQ(::truncate(one.c_str(), static_cast<off_t>(index.tensors.front().offset + 4)), 0);
  EXPECT_THAT([&] { gguf_tensor_digest(index, index.tensors.front(), 3); },
              ThrowsMessage<errors::IntegrityError>(
                  StrEq("GGUF tensor changed while analyzing: " + index.path.string() + ":a")));
}

TEST(ModelFamilyEntryPoints, IntakeDiscoveryAndAnalysis) {
  TempDir dir;
  const fs::path q8 = write_gguf(dir / "q8.gguf", LLAMA, {{"w", Q8_0, {32}, 34}});
  const fs::path q5 = write_gguf(dir / "q5.gguf", LLAMA, {{"w", Q5_0, {32}, 22}});
  base::testing::write_file(dir / "bad.gguf", "not a model");

  // Discovery accepts an empty list and gives an empty report, while analysis refuses the same
  // input below.
  const Json empty = discover_gguf_family_candidates({});
  EXPECT_EQ(empty.at("families").size(), 0u);
  EXPECT_EQ(u(empty.at("totals").at("raw_bytes")), 0u);
  const std::string analysis = "GGUF analysis requires 1+ uniquely labelled members";
  const std::string discovery = "GGUF discovery requires unique non-empty labels";
  // These labels are unique and have no paths. The expected message is about the members and not
  // about missing files, so the count must be checked before a bundle is loaded.
  std::vector<FamilyMember> too_many(MAX_FAMILY_MEMBERS + 1);
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i].label = std::to_string(i);
  for (const std::vector<FamilyMember>& bad :
       std::vector<std::vector<FamilyMember>>{too_many, {{"a", {q8}}, {"a", {q5}}}, {{"", {q8}}}}) {
    EXPECT_THAT([&] { analyze_gguf_families(bad); },
                ThrowsMessage<errors::VelloxError>(StrEq(analysis)));
    EXPECT_THAT([&] { discover_gguf_family_candidates(bad); },
                ThrowsMessage<errors::VelloxError>(StrEq(discovery)));
  }
  EXPECT_THAT([&] { analyze_gguf_families({}); },
              ThrowsMessage<errors::VelloxError>(StrEq(analysis)));

  const std::vector<FamilyMember> members = {
      {"q8", {q8}}, {"bad", {dir / "bad.gguf"}}, {"gone", {dir / "gone.gguf"}}, {"q5", {q5}}};
  const Json found = discover_gguf_family_candidates(members);
  EXPECT_EQ(found.at("hash_tensors"), Json(false));
  ASSERT_EQ(found.at("rejected").size(), 2u);
  // The entry carries the path as given and a general reason, not the text of the underlying
  // error.
  EXPECT_EQ(found.at("rejected").at(1),
            Json(base::JsonObject{{"label", "gone"},
                                  {"paths", base::JsonArray{(dir / "gone.gguf").string()}},
                                  {"reason", "invalid or unsupported GGUF bundle"}}));
  // Rejected members are left out of this count: four go in and two remain.
  EXPECT_EQ(u(found.at("totals").at("members")), 2u);
  EXPECT_EQ(u(found.at("totals").at("rejected_members")), 2u);
  // Counting tensor bytes alone, q8 as parent costs 33 + 3 = 36 and q5 as parent 22 + 33 = 55.
  EXPECT_EQ(found.at("families").at(0).at("recommended_parent"), Json("q8"));
  EXPECT_EQ(u(found.at("families").at(0).at("candidates").at(0).at("exact_reuse_tensors")), 0u);

  // Analysis takes the same list but doesn't set bad files aside: a load failure ends the whole
  // call.
  EXPECT_THROW(analyze_gguf_families(members), errors::FormatError);
  // One file under two labels is accepted, as labels must be unique but paths need not be. Hashing
  // is on here, so equal digests make w an exact reuse.
  const Json strict = analyze_gguf_families({{"q8", {q8}}, {"q8-copy", {q8}}});
  EXPECT_EQ(strict.at("hash_tensors"), Json(true));
  EXPECT_EQ(u(strict.at("families").at(0).at("candidates").at(0).at("exact_reuse_tensors")), 1u);
}

}  // namespace
}  // namespace vellox::model_family
