/*
 * Checks the payload store and the lazy streams that feed it, using real files in temporary
 * folders. The store tests write small pieces and then look at names, records and leftovers on
 * disk, including after a collision and a cancellation. The stream tests generate small parent and
 * child models, pull every piece, and undo the encoding to see whether the child's bytes come
 * back. Several failures are expected on the first pull of a stream, since making one does no
 * checking.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/compress.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using base::Json;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Turns each text into one piece and then ends the stream. An empty text becomes an empty piece,
// which is different from the end. The index is shared, so copies of the stream continue from the
// same place.
detail::Pieces of(std::vector<std::string> texts) {
  auto index = std::make_shared<std::size_t>(0);
  return [texts = std::move(texts), index]() -> std::optional<base::Bytes> {
    if (*index >= texts.size()) return std::nullopt;
    return base::to_bytes(texts[(*index)++]);
  };
}

// Besides returning the content, expects the stream to end properly and to use up the whole file,
// so trailing bytes after the zlib data would fail the test. The output limit is 1 GiB.
base::Bytes inflate(const std::filesystem::path& path) {
  const base::Bytes stored = base::testing::read_bytes(path);
  const base::StreamDecode decoded = base::zlib_decompress(stored, 1 << 30);
  EXPECT_TRUE(decoded.ended);
  EXPECT_EQ(decoded.consumed, stored.size());
  return decoded.output;
}

// Follows three kinds of content through one writer: no pieces at all, pieces with an empty one
// among them, and repeats of content already stored.
TEST(CrossQuantPayloads, StoresContentAddressedZlibStreams) {
  TempDir dir;
  std::size_t cancels = 0;
  detail::PayloadWriter writer(dir / "bundle", [&] { ++cancels; });
  const std::string empty = writer.write(of({}), "raw-file:empty");
  // Cancellation is polled once per piece, so a stream without pieces does not poll it.
  EXPECT_EQ(cancels, 0u);
  // No input still produces a real payload file with fixed contents, not a missing one.
  EXPECT_EQ(base::testing::read_bytes(dir / "bundle" / "payloads" / (empty + ".zlib")),
            (base::Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(writer.payloads().find(empty)->at("raw_sha256").as_string(),
            base::sha256_hex(base::ByteView{}));

  const std::string id = writer.write(of({"ab", "", "c"}), "raw-file:a");
  EXPECT_EQ(cancels, 3u);  // every piece, the empty one too
  const Json& record = *writer.payloads().find(id);
  // Compares the serialized text, so the order of the record's fields is pinned as well as their
  // values. Only the stored size is taken from the record itself, as it depends on the compressor.
  EXPECT_EQ(base::write_json(record),
            R"({"path":"payloads/)" + id + R"(.zlib","codec":"zlib","purpose":"raw-file:a",)" +
                R"("raw_size":3,"raw_sha256":")" + base::sha256_hex(base::as_bytes("abc")) +
                R"(","stored_size":)" +
                std::to_string(record.at("stored_size").to_uint64().value()) +
                R"(,"stored_sha256":")" + id + "\"}");
  // The identifier is the hash of the compressed file, while raw_sha256 above covers the three
  // bytes that went in.
  EXPECT_EQ(id, detail::file_sha256(dir / "bundle" / "payloads" / (id + ".zlib")));
  EXPECT_EQ(inflate(dir / "bundle" / "payloads" / (id + ".zlib")), base::to_bytes("abc"));

  // The same bytes again, under the same or another purpose: one file, the first record.
  EXPECT_EQ(writer.write(of({"abc"}), "raw-file:a"), id);
  EXPECT_EQ(writer.write(of({"a", "bc"}), "raw-tensor:x"), id);
  // One record for the empty payload and one for "abc"; the two repeated writes added none.
  EXPECT_EQ(writer.payloads().size(), 2u);
  EXPECT_EQ(writer.payloads().find(id)->at("purpose").as_string(), "raw-file:a");
  EXPECT_THAT(base::testing::names_in(dir / "bundle" / "payloads"),
              ::testing::UnorderedElementsAre(empty + ".zlib", id + ".zlib"));

  // The payloads folder already exists, and creating it a second time is an error.
  EXPECT_THROW(detail::PayloadWriter(dir / "bundle", {}), std::system_error);
}

TEST(CrossQuantPayloads, LeavesNothingBehindOnCollisionOrCancel) {
  TempDir dir;
  detail::PayloadWriter probe(dir / "probe", {});
  // A separate writer finds out which name this content gets, so that the name can be occupied
  // beforehand in the other bundle.
  const std::string id = probe.write(of({"payload"}), "raw-file:p");

  detail::PayloadWriter writer(dir / "bundle", [] {});
  // Occupies the name with different bytes, which differ in hash from what the name promises.
  base::testing::write_file(dir / "bundle" / "payloads" / (id + ".zlib"), "something else");
  EXPECT_THAT([&] { writer.write(of({"payload"}), "raw-file:p"); },
              ThrowsMessage<errors::IntegrityError>(StrEq("MLX payload digest collision")));
  // Just the planted file remains: the staged copy was removed while the exception unwound.
  EXPECT_THAT(base::testing::names_in(dir / "bundle" / "payloads"), ElementsAre(id + ".zlib"));

  struct Stop {};
  // Throws on the first piece, when the temporary file already exists but nothing has been
  // published or recorded.
  detail::PayloadWriter stopped(dir / "stopped", [] { throw Stop{}; });
  EXPECT_THROW(stopped.write(of({"x"}), "raw-file:x"), Stop);
  EXPECT_TRUE(base::testing::names_in(dir / "stopped" / "payloads").empty());
  EXPECT_TRUE(stopped.payloads().empty());
}

TEST(CrossQuantPayloads, FileStreamsComeInBlocks) {
  TempDir dir;
  // Two and a half blocks of 1048576 bytes, so the last piece is a half block of 524288.
  base::testing::write_file(dir / "f", std::string(2621440, 'x'));
  const detail::Pieces pieces = detail::file_pieces(dir / "f");
  std::vector<std::size_t> sizes;
  while (std::optional<base::Bytes> piece = pieces()) sizes.push_back(piece->size());
  EXPECT_THAT(sizes, ElementsAre(1048576, 1048576, 524288));
  base::testing::write_file(dir / "empty", "");
  EXPECT_FALSE(detail::file_pieces(dir / "empty")().has_value());
  // Wider rows shrink the batch, yet a row of 1000000 bytes still gets a batch of one. One-byte
  // rows reach the row limit, and so do rows of zero bytes, which must not lead to a division by
  // zero.
  EXPECT_EQ(detail::reconstruction_batch_rows(4096, 16), 128u);
  EXPECT_EQ(detail::reconstruction_batch_rows(1000000, 16), 1u);
  EXPECT_EQ(detail::reconstruction_batch_rows(1, 1), RECONSTRUCTION_MAX_ROWS);
  EXPECT_EQ(detail::reconstruction_batch_rows(0, 4), RECONSTRUCTION_MAX_ROWS);
}

// Provides a matching pair of one-layer models, an 8-bit parent and a 4-bit child. Their 300 rows
// are enough to need several batches, with a shorter one at the end.
class CrossQuantStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    vellox::testing::write_mlx_model(
        dir / "parent", {.bits = 8, .layers = 1, .rows = 300, .cols = 4096, .shards = 1});
    vellox::testing::write_mlx_model(
        dir / "child", {.bits = 4, .layers = 1, .rows = 300, .cols = 4096, .shards = 1});
    // The tensor directories are opened only after both models have been written.
    child = std::make_unique<detail::TensorDirectory>(dir / "child");
    parent = std::make_unique<detail::TensorDirectory>(dir / "parent");
  }
  // Declared first and so destroyed last: the folder outlives the tensor directories opened on it.
  TempDir dir;
  std::unique_ptr<detail::TensorDirectory> child;
  std::unique_ptr<detail::TensorDirectory> parent;
};

// Encodes the weight and the scale as streams, then reverses both by hand with an independently
// computed prediction. This holds the streams to what a restore needs, not just to their own
// sizes.
TEST_F(CrossQuantStreams, CorrectionsAndScaleXorRebuildTheChild) {
  const std::vector<detail::AffineCandidate> candidates =
      detail::affine_tensor_candidates(*child, *parent, 4, 8, 64);
  ASSERT_EQ(candidates.size(), 1u);
  const detail::AffineCandidate& candidate = candidates.front();
  EXPECT_EQ(candidate.values_per_row, 4096u);
  // A row of 4096 values in groups of 64 has 64 groups, each with its own scale and bias.
  EXPECT_EQ(candidate.groups_per_row, 64u);
  detail::RecordReader reader;
  std::size_t batches = 0;
  const detail::Pieces pieces =
      detail::weight_correction_pieces(candidate, reader, 4, 8, 64, [&] { ++batches; });
  std::vector<std::size_t> sizes;
  base::Bytes stream;
  while (std::optional<base::Bytes> piece = pieces()) {
    sizes.push_back(piece->size());
    stream.insert(stream.end(), piece->begin(), piece->end());
  }
  // The 300 rows split into 128, 128 and 44, with one byte of correction per value and 4096 values
  // per row.
  EXPECT_THAT(sizes, ElementsAre(128 * 4096, 128 * 4096, 44 * 4096));
  // Before each batch, and besides in the accelerator's choice and its service of each batch.
  EXPECT_GE(batches, 3u);

  // What a restore does: the prediction plus the decoded corrections, packed, is the child.
  const auto all = [&](const detail::TensorRecord& record) {
    return reader.read(record, 0, record.length);
  };
  const base::Bytes parent_weight = all(candidate.parent),
                    parent_scale = all(candidate.parent_scale),
                    parent_bias = all(candidate.parent_bias),
                    child_scale = all(candidate.child_scale),
                    child_bias = all(candidate.child_bias);
  // Predicts all 300 rows in one batch, although the stream was made in three. The rebuilt child
  // can only match if the batch boundaries have no influence on the codes.
  const std::vector<std::int16_t> predicted = predict_affine_codes({.parent_weight = parent_weight,
                                                                    .parent_scale = parent_scale,
                                                                    .parent_bias = parent_bias,
                                                                    .child_scale = child_scale,
                                                                    .child_bias = child_bias,
                                                                    .parent_bits = 8,
                                                                    .child_bits = 4,
                                                                    .values_per_row = 4096,
                                                                    .groups_per_row = 64,
                                                                    .group_size = 64,
                                                                    .parent_scale_dtype = "BF16",
                                                                    .parent_bias_dtype = "BF16",
                                                                    .child_scale_dtype = "BF16",
                                                                    .child_bias_dtype = "BF16",
                                                                    .batch_rows = 300});
  const std::vector<std::int16_t> corrections = detail::decode_corrections(stream);
  ASSERT_EQ(corrections.size(), predicted.size());
  std::vector<std::uint16_t> codes(predicted.size());
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    codes[i] = static_cast<std::uint16_t>(predicted[i] + corrections[i]);
    zeros += corrections[i] == 0;
  }
  // Comparing packed bytes, not codes, also covers the layout of the four-bit values within a row.
  EXPECT_EQ(detail::pack_codes(codes, 4), all(candidate.child));
  EXPECT_GT(zeros, codes.size() / 2);  // the parent predicts most codes exactly

  base::Bytes xor_stream;
  const detail::Pieces scales = detail::scale_ratio_xor_pieces(
      candidate.child_scale, candidate.parent_scale, reader, 4, 8, {});
  while (std::optional<base::Bytes> piece = scales())
    xor_stream.insert(xor_stream.end(), piece->begin(), piece->end());
  ASSERT_EQ(xor_stream.size(), child_scale.size());
  std::vector<float> values = detail::decode_float16(parent_scale, "BF16");
  // Multiplies before dividing, as the stream does, so both predictions round alike. 255 and 15
  // are the highest codes of 8 and 4 bits.
  for (float& value : values) value = (value * 255.0f) / 15.0f;
  const base::Bytes expected = detail::encode_float16(values, "BF16");
  for (std::size_t i = 0; i < xor_stream.size(); ++i) {
    ASSERT_EQ(xor_stream[i] ^ expected[i], child_scale[i]) << i;
  }

  // Pairs the scale with a tensor of another layout. Making the stream succeeds, and the error
  // comes with the first pull.
  const detail::Pieces mismatched = detail::scale_ratio_xor_pieces(
      candidate.child_scale, *parent->find("model.layers.0.input_layernorm.weight"), reader, 4, 8,
      {});
  EXPECT_THAT([&] { mismatched(); }, ThrowsMessage<errors::VelloxError>(
                                         StrEq("MLX scale tensors have incompatible layouts")));
}

// A correction must fit into a signed byte, from -128 to 127. Eight-bit codes reach 255, so a code
// of 200 predicted as 0 would need 200 and has to be refused, not truncated.
TEST_F(CrossQuantStreams, RefusesCorrectionsBeyondASignedByte) {
  // An 8-bit child whose codes the parent predicts as 0: its scales are far larger.
  vellox::testing::write_mlx_model(dir / "wide",
                                   {.bits = 8, .layers = 1, .rows = 2, .cols = 64, .shards = 1});
  vellox::testing::write_mlx_model(dir / "base",
                                   {.bits = 16, .layers = 1, .rows = 2, .cols = 64, .shards = 1});
  const detail::TensorDirectory wide(dir / "wide");
  detail::TensorDirectory base(dir / "base");
  // Takes a copy of the candidate, so its scale can be swapped below without touching the tensor
  // directories.
  detail::AffineCandidate candidate =
      detail::affine_tensor_candidates(wide, base, 8, 16, 64).front();
  candidate.child_scale = candidate.parent_bias;  // a bias as the scale: predictions collapse
  detail::RecordReader reader;
  const detail::Pieces pieces = detail::weight_correction_pieces(candidate, reader, 8, 16, 64, {});
  EXPECT_THAT([&] { pieces(); }, ThrowsMessage<errors::VelloxError>(StrEq(
                                     "MLX quantization correction exceeds signed byte range")));
}

// Candidates need the stated bit widths on both sides and groups that fit the row. The child
// paired with itself has no 8-bit parent, and 4096 values in groups of 100 would leave 96 over.
// Finding no pair at all is an error, not an empty list.
TEST_F(CrossQuantStreams, PairsOnlyCompatibleWeights) {
  EXPECT_THAT(
      [&] { detail::affine_tensor_candidates(*child, *child, 4, 8, 64); },
      ThrowsMessage<errors::VelloxError>(StrEq("no corresponding affine MLX tensors were found")));
  // A group size that does not divide the row leaves the weight out.
  EXPECT_THROW(detail::affine_tensor_candidates(*child, *parent, 4, 8, 100), errors::VelloxError);
  // Bits that leave spare bits in a row: 4096 words of 3-bit codes are not whole.
  EXPECT_THROW(detail::affine_tensor_candidates(*child, *parent, 3, 8, 64), errors::VelloxError);
}

}  // namespace
}  // namespace vellox::mlx_cross_quant
