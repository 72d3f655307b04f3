/*
 * Writes a parent and a child MLX model to disk, encodes the pair into an archive and runs the
 * inspect and restore entry points on it, expecting either both original files byte for byte or
 * one exact error message. Refusal tests change a copy of the encoded parts before it is written,
 * so that manifest and payloads disagree at one chosen point. The prediction and field checks call
 * the detail functions directly with numbers that can be worked by hand. Later tests make the
 * destination appear during the rename, stop the restore at its file calls, and measure its memory
 * in a forked process. Fixture tests reuse one archive path and one destination, so a loop has to
 * clear a finished restore before it starts another.
 */
#include "vellox/intramodel/private_mlx_context_reader/private_mlx_context_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "codec_kernels/testing/range_encoder.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/intramodel/private_mlx_context_reader/testing/archive_writer.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::private_mlx_context_reader {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::Json;
using base::JsonArray;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
using private_mlx_policy::PrivateMlxLimits;
using private_mlx_policy::PrivateMlxReadPolicy;
using testing::ArchiveParts;
using testing::WriterOptions;

// Compares the whole message, so callers must pass the prefix as well. An exception derived from
// Error also lands in the first handler; any other std::exception is reported as the wrong kind
// with its text, which tells a changed message from a changed error class.
template <typename Error>
void expect_error(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    // Reached only when the call returned normally. ADD_FAILURE records the failure without
    // throwing, so the handlers below do not see it.
    ADD_FAILURE() << "no error; expected " << message;
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), message);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "wrong error kind: " << error.what() << "; expected " << message;
  }
}

// Returns a reference into the manifest held by parts, so an assignment through it ends up in the
// archive written later. The reference is good only while the records array is neither replaced
// nor resized. A misspelled tensor name throws, so a case cannot pass by editing nothing.
Json& record_named(ArchiveParts& parts, std::string_view name) {
  for (Json& record : parts.manifest["records"].as_array()) {
    if (record.find("name")->as_string_view() == name) return record;
  }
  throw std::out_of_range("no record");
}

// Shape of one parent and child pair. The child has 4 bits whatever is set here; parent_bits
// applies to the parent alone. With the contract's group size of 64, the default 128 columns make
// two groups per row.
struct Models {
  std::string scale_dtype = "BF16";
  int parent_bits = 8;
  std::size_t layers = 2;
  std::size_t rows = 16;
  std::size_t cols = 128;
};

// Holds one temporary folder with the two models, the archive and an existing but empty "out"
// folder for restores. The usual order is write_models, encode, write, then inspect or restore;
// SetUp has already done the first step with the default shape.
class ContextReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::testing::make_dir(dir.path() / "out");
    write_models({});
  }

  // Replaces both models on disk and records the parent's bit width for encode. Archives written
  // earlier are left alone, so a test must encode again after calling this.
  void write_models(const Models& models) {
    fs::remove_all(dir.path() / "parent");
    fs::remove_all(dir.path() / "child");
    vellox::testing::MlxModelOptions options{.bits = static_cast<unsigned>(models.parent_bits),
                                             .layers = models.layers,
                                             .rows = models.rows,
                                             .cols = models.cols,
                                             .shards = 1,
                                             .scale_dtype = models.scale_dtype};
    vellox::testing::write_mlx_model(dir.path() / "parent", options);
    // Only the bit width differs between the two writes. Layers, rows, columns and scale dtype
    // stay equal, so the child is a second quantization of the same layout as the parent.
    options.bits = 4;
    vellox::testing::write_mlx_model(dir.path() / "child", options);
    // Kept in step with the file just written, because encode passes this number to the writer and
    // the restore names the parent file after it.
    parent_bits = models.parent_bits;
  }

  fs::path parent_file() const { return dir.path() / "parent" / "model.safetensors"; }
  fs::path child_file() const { return dir.path() / "child" / "model.safetensors"; }

  // Reads both model files as they are on disk at the time of the call, so a test that overwrites
  // them by hand must do so first.
  ArchiveParts encode(const WriterOptions& options = {}) {
    return testing::encode_archive(parent_file(), child_file(), parent_bits, options);
  }

  // Every archive goes to the same path, the former one being removed first, so a path kept from
  // an earlier call then names the new archive. The optional text stands in for the manifest's own
  // bytes, which lets a test store a manifest that is not canonical or not JSON.
  fs::path write(const ArchiveParts& parts, const std::optional<std::string>& text = {}) {
    const fs::path path = dir.path() / "family.zip";
    fs::remove(path);
    testing::write_archive(path, parts, text);
    return path;
  }

  // One folder serves as both read root and write root: the archive lies directly in it and the
  // destination below it, so neither root check gets in the way of what a test is after.
  PrivateMlxReadPolicy policy(PrivateMlxLimits limits = {}) const {
    return PrivateMlxReadPolicy::enabled_for({dir.path()}, {dir.path()}, limits);
  }

  // SetUp creates "out" but not this folder, since the restore requires a destination that does
  // not exist.
  fs::path destination() const { return dir.path() / "out" / "restored"; }

  base::testing::TempDir dir;
  int parent_bits = 8;
};

// ---- Round trips ----

TEST_F(ContextReaderTest, RestoresBothModelFilesByteForByteInEveryVersion) {
  struct Case {
    std::string label;
    int version;
    bool declare_quantization;
    Models models;
  };
  // The implied contract needs a 6-bit parent, as that is what the reader assumes for version 1
  // without a quantization entry. The last two cases are sized against BLOCK_WEIGHTS (524288):
  // rows of 262144 values fit two to a block, so three rows give a batch of two and one of one,
  // while a row of 1048576 values spans two blocks.
  for (const Case& c : std::vector<Case>{
           {"current, BF16 metadata", 3, true, {}},
           {"current, F16 metadata, 5-bit parent",
            3,
            true,
            {.scale_dtype = "F16", .parent_bits = 5}},
           {"version 2, binary weight model, inline scale lanes", 2, true, {.parent_bits = 6}},
           {"version 1 with its contract", 1, true, {.parent_bits = 7}},
           {"version 1, contract implied", 1, false, {.parent_bits = 6}},
           {"rows in batches of two", 3, true, {.layers = 1, .rows = 3, .cols = 1 << 18}},
           {"rows longer than a batch, in pieces",
            3,
            true,
            {.layers = 1, .rows = 2, .cols = 1 << 20}},
       }) {
    SCOPED_TRACE(c.label);
    write_models(c.models);
    const ArchiveParts parts = encode({.version = c.version,
                                       .declare_quantization = c.declare_quantization,
                                       .independent = {"model.layers.1.input_layernorm.weight"}});
    const fs::path archive = write(parts);
    // The summary comes from the manifest and member table alone, so it is checked before any
    // payload has been decoded.
    const Json summary = inspect_private_mlx_context(archive, policy());
    EXPECT_EQ(summary.find("version")->to_int64(), c.version);
    // The same three numbers are expected whether the manifest states its contract or leaves it
    // out, so a caller of inspect need not tell the versions apart.
    EXPECT_EQ(*summary.find("quantization"),
              Json(base::JsonObject{
                  {"child_bits", 4}, {"group_size", 64}, {"parent_bits", c.models.parent_bits}}));
    EXPECT_EQ(summary.find("reader_only")->as_bool(), true);

    const Json result = restore_private_mlx_context(archive, destination(), policy());
    const std::string parent_name = "q" + std::to_string(c.models.parent_bits) + ".safetensors";
    // The comparison is ordered. Each parent here has 5 to 8 bits, so "q4" comes first by name.
    EXPECT_EQ(base::testing::names_in(destination()),
              (std::vector<std::string>{"q4.safetensors", parent_name}));
    EXPECT_EQ(base::testing::read_bytes(destination() / parent_name),
              base::testing::read_bytes(parent_file()));
    EXPECT_EQ(base::testing::read_bytes(destination() / "q4.safetensors"),
              base::testing::read_bytes(child_file()));
    // The working folder is owner-only and becomes the destination by a rename, which keeps its
    // mode. A restore that created the destination separately could lose this.
    EXPECT_EQ(base::testing::mode_of(destination()) & 0777, 0700u);
    const std::uint64_t child_bytes = fs::file_size(child_file());
    const std::uint64_t parent_size = fs::file_size(parent_file());
    // Compares the whole object, so an added or missing key fails as well as a wrong number. The
    // verified bytes are the sum of both restored files and do not include the archive.
    EXPECT_EQ(result, Json(base::JsonObject{{"archive_bytes", fs::file_size(archive)},
                                            {"child_bytes", child_bytes},
                                            {"exact", true},
                                            {"parent_bytes", parent_size},
                                            {"private", true},
                                            {"verified_bytes", child_bytes + parent_size},
                                            {"version", c.version}}));
    // The working folder lies beside the destination, so a leftover would show up here as a second
    // name.
    EXPECT_EQ(base::testing::names_in(dir.path() / "out"), std::vector<std::string>{"restored"});
    // The next case restores to the same path, which must not exist by then.
    fs::remove_all(destination());
  }
}

// Guards the other tests: were the writer to stop choosing one of the four codecs for these
// models, the round trips would still pass while no longer reaching that codec's path in the
// reader.
TEST_F(ContextReaderTest, EveryRecordCodecIsUsedByTheFixture) {
  const ArchiveParts parts = encode({.independent = {"model.layers.1.input_layernorm.weight"}});
  std::set<std::string> codecs;
  for (const Json& record : parts.manifest.find("records")->as_array()) {
    codecs.emplace(record.find("codec")->as_string_view());
  }
  EXPECT_EQ(codecs, (std::set<std::string>{"context-scale", "context-weight", "exact-parent",
                                           "independent"}));
}

// Cuts one tensor after its fifth byte and compresses the two parts separately, so the decoder has
// to go on after the end of the first frame. Stopping there would yield 5 bytes instead of the
// record's length.
TEST_F(ContextReaderTest, AFallbackMayHoldSeveralFrames) {
  ArchiveParts parts = encode({.independent = {"model.layers.1.input_layernorm.weight"}});
  const Json& record = record_named(parts, "model.layers.1.input_layernorm.weight");
  const Bytes child = base::testing::read_bytes(child_file());
  // Record offsets count from the start of the child file, not from its tensor data, so they index
  // the file's bytes directly.
  const auto offset = static_cast<std::ptrdiff_t>(*record.find("offset")->to_uint64());
  const auto length = static_cast<std::ptrdiff_t>(*record.find("length")->to_uint64());
  Bytes frames = base::zstd_compress(Bytes(child.begin() + offset, child.begin() + offset + 5));
  const Bytes rest =
      base::zstd_compress(Bytes(child.begin() + offset + 5, child.begin() + offset + length));
  frames.insert(frames.end(), rest.begin(), rest.end());
  // No manifest edit is needed: a record's length and SHA-256 describe the decoded tensor, and the
  // compressed member only has to stay within the length plus FALLBACK_SLACK_BYTES.
  parts.member("payloads/fallback-00000000.zst") = frames;
  restore_private_mlx_context(write(parts), destination(), policy());
  EXPECT_EQ(base::testing::read_bytes(destination() / "q4.safetensors"), child);
}

// The test encoder writes the system's range format: with one table it gives the bytes of the
// codec's own encoder.
TEST(ContextRangeFormat, TheTestEncoderWritesTheCodecsOwnStream) {
  // Squares modulo 7 are 0, 1, 2 or 4, and the second modulo leaves these as they are, so symbol 3
  // does not occur. The 3000 symbols hold 429 zeros and 857 each of 1, 2 and 4, which gives the
  // table an unused symbol in its middle.
  Bytes symbols;
  for (int i = 0; i < 3000; ++i) symbols.push_back(static_cast<std::uint8_t>((i * i) % 7 % 5));
  const zediduradi_codec::EntropyStream reference =
      zediduradi_codec::range_encode_symbols(symbols, 5);
  // The weights are the plain counts, with symbol 3 left at zero. Both encoders must derive the
  // same table from them, or the streams would differ even with equal coding steps.
  std::vector<float> weights(5, 0.0f);
  for (const std::uint8_t s : symbols) weights[s] += 1.0f;
  const std::vector<std::uint32_t> cdf = codec_kernels::cdf_from_weights(weights);
  codec_kernels::testing::RangeEncoder encoder;
  for (const std::uint8_t s : symbols) encoder.encode(cdf, s);
  // Covers finish as well as encode: the bytes flushed at the end belong to the stream and have to
  // agree too.
  EXPECT_EQ(encoder.finish(), reference.compressed);
}

// ---- Predictions, against the worked examples ----

Bytes units(const std::vector<float>& values, const std::string& dtype) {
  // Two little-endian bytes per value, the layout of a BF16 or F16 tensor, so the result can be
  // passed wherever a ByteView of metadata is expected.
  Bytes out;
  for (const float v : values) {
    base::store_le<std::uint16_t>(out, testing::writer_detail::half_unit(v, dtype));
  }
  return out;
}

// Uses values whose results can be worked by hand, so a change in rounding, in the dtype of an
// intermediate step or in the layout of a context shows as a wrong number here and not as a digest
// mismatch in a whole restore.
TEST(ContextPredictions, ScaleWordsAndWeightContextsMatchTheirDefinition) {
  // A parent scale of 1.0 is multiplied by 255 and divided by 15, giving 17. In binary16 that is
  // 1.0625 times 2 to the 4th: exponent field 19 and fraction 64, hence 0x4C00 + 0x40.
  EXPECT_EQ(detail::predict_scale_words(units({1.0f}, "F16"), "F16", "F16", 8, 4),
            std::vector<std::uint16_t>{0x4C40});
  // The low SCALE_CONTEXT_BITS (10) bits of the predicted word; 1023 is the mask for them.
  EXPECT_EQ(0x4C40 & 1023, 64);
  // BF16 parent, F16 child: through binary32.
  EXPECT_EQ(detail::predict_scale_words(units({1.0f}, "BF16"), "BF16", "F16", 8, 4),
            std::vector<std::uint16_t>{0x4C40});
  // This message carries no "private contextual MLX " prefix, and the error is expected as a
  // VelloxError.
  expect_error<VelloxError>([] { detail::predict_scale_words(Bytes(2), "F32", "F16", 8, 4); },
                            "unsupported MLX affine metadata dtype: F32");

  struct Case {
    std::string label;
    std::uint16_t code;
    float parent_scale, parent_bias, child_scale, child_bias;
    // With a modulus of 1 the remainder of the parent code is 0 and the multiplication changes
    // nothing, so the context holds just the prediction and the fraction bin.
    int modulus;
    std::int16_t prediction;
    std::int32_t context;
  };
  // For the first case, 45 * 0.25 - 4 = 7.25. It rounds to 7, its fraction falls in bin 0.25 * 128
  // = 32, and 45 mod 16 is 13. The fraction is measured from the floor and before clipping: -3.3
  // lies 0.7 above -4, so the bin is 89 although the prediction is 0. Over a zero scale,
  // infinities clip to 15 or 0 and use bin 0; NaN gives prediction 0 and bin 0.
  for (const Case& c : std::vector<Case>{
           {"the worked example", 45, 0.25f, -4.0f, 1.0f, 0.0f, 16, 7, (7 * 128 + 32) * 16 + 13},
           {"without the parent code", 45, 0.25f, -4.0f, 1.0f, 0.0f, 1, 7, 7 * 128 + 32},
           {"2.5 rounds to even", 5, 0.5f, 0.0f, 1.0f, 0.0f, 1, 2, 2 * 128 + 64},
           {"3.5 rounds to even", 7, 0.5f, 0.0f, 1.0f, 0.0f, 1, 4, 4 * 128 + 64},
           {"-3.3 clips to 0", 0, 1.0f, -3.3f, 1.0f, 0.0f, 1, 0, 89},
           {"zero numerator over +0", 0, 1.0f, 0.0f, 0.0f, 0.0f, 1, 0, 0},
           {"positive over +0", 1, 1.0f, 0.0f, 0.0f, 0.0f, 1, 15, 15 * 128},
           {"negative over +0", 1, -1.0f, 0.0f, 0.0f, 0.0f, 1, 0, 0},
           {"a NaN scale", 3, NAN, 0.0f, 1.0f, 0.0f, 1, 0, 0},
       }) {
    SCOPED_TRACE(c.label);
    // One group of 64 8-bit parent codes, all the same.
    const Bytes weight(64, static_cast<std::uint8_t>(c.code));
    // One scale and one bias serve the whole group of 64 codes, so each of these tensors holds a
    // single 16-bit word.
    const Bytes ps = units({c.parent_scale}, "F16");
    const Bytes pb = units({c.parent_bias}, "F16");
    const Bytes cs = units({c.child_scale}, "F16");
    const Bytes cb = units({c.child_bias}, "F16");
    // The sizes must agree with each other: 64 values per row make one group, and at 8 bits per
    // code the weight row is 64 bytes long.
    const detail::WeightContexts got =
        detail::predict_weight_contexts({.parent_weight = weight,
                                         .parent_scale = ps,
                                         .parent_bias = pb,
                                         .child_scale = cs,
                                         .child_bias = cb,
                                         .values = 64,
                                         .groups = 1,
                                         .rows = 1,
                                         .parent_scale_dtype = "F16",
                                         .parent_bias_dtype = "F16",
                                         .child_scale_dtype = "F16",
                                         .child_bias_dtype = "F16",
                                         .parent_bits = 8,
                                         .child_bits = 4,
                                         .parent_code_modulus = c.modulus});
    // Stops the test before element 63 is read if the result came back short.
    ASSERT_EQ(got.prediction.size(), 64u);
    // The last code of the group is checked, which needs the group's single scale and bias to
    // reach its far end.
    EXPECT_EQ(got.prediction[63], c.prediction);
    EXPECT_EQ(got.contexts[63], c.context);
  }
}

// ---- Field checks ----

TEST(ContextFieldChecks, RecordsAndContractsRefuseWithTheirOwnMessages) {
  // Builds a record that passes for the given codec. The key set depends on the codec and is
  // checked exactly: a payload name for independent, a parent name for the other three, and the
  // scale, bias and geometry fields for the two context codecs. Offset 100 plus length 900 ends at
  // 1000, the child size used in the calls below.
  const auto record = [](const std::string& codec) {
    Json r = base::JsonObject{{"codec", codec},
                              {"name", "t"},
                              {"dtype", "BF16"},
                              {"shape", JsonArray{2, 64}},
                              {"offset", 100},
                              {"length", 900},
                              {"sha256", std::string(64, 'a')},
                              {"payload", nullptr}};
    if (codec == "independent") r["payload"] = "payloads/fallback-00000001.zst";
    if (codec != "independent") r["parent_name"] = "p";
    if (codec == "context-scale" || codec == "context-weight") {
      r["scale_name"] = "s";
      r["bias_name"] = "b";
      r["groups_per_row"] = 2;
      r["values_per_row"] = 128;
    }
    return r;
  };
  // Changes one field of an otherwise valid record, so the message that comes back belongs to that
  // field.
  const auto with = [&](const std::string& codec, const std::string& key, Json value) {
    Json r = record(codec);
    r[key] = std::move(value);
    return r;
  };
  // The cursor moves from 100 to 100 + 900 = 1000. Ending exactly at the child's size is allowed.
  EXPECT_EQ(detail::validate_record(record("context-weight"), 100, 1000).next_cursor, 1000);
  EXPECT_EQ(*detail::validate_record(record("independent"), 100, 1000).fallback,
            "payloads/fallback-00000001.zst");
  struct Case {
    std::string label;
    Json value;
    std::string message;
  };
  // An independent record has no use for a parent name, and a key that is valid only for another
  // codec is refused like an unknown one.
  Json extra = record("independent");
  extra["parent_name"] = "p";
  JsonArray seventeen(17, Json(1));
  // Range checks come before the layout check: offset 1001 is past the child's 1000 bytes and gets
  // the range message, while 101 is in range but is not the cursor 100. Length 901 would end at
  // 1001. For the geometry, two groups of 64 require 128 values per row, so 127 is inconsistent.
  for (const Case& c : std::vector<Case>{
           {"an array", JsonArray{}, "record is malformed"},
           {"codec raw", with("independent", "codec", "raw"), "record codec is unsupported"},
           {"codec a number", with("independent", "codec", 3), "record codec is unsupported"},
           {"an extra key", extra, "record has an unsupported schema"},
           {"offset true", with("exact-parent", "offset", true),
            "record offset must be an integer"},
           {"offset 1.0", with("exact-parent", "offset", 1.0), "record offset must be an integer"},
           {"offset 1001", with("exact-parent", "offset", 1001),
            "record offset exceeds its permitted range"},
           {"offset 101", with("exact-parent", "offset", 101), "child layout is not contiguous"},
           {"length 901", with("exact-parent", "length", 901), "child layout is not contiguous"},
           {"length 0", with("exact-parent", "length", 0),
            "record length exceeds its permitted range"},
           {"a 4097-character name", with("exact-parent", "name", std::string(4097, 'n')),
            "record name must be bounded text"},
           {"an empty name", with("exact-parent", "name", ""), "record name must be bounded text"},
           {"an uppercase digest", with("exact-parent", "sha256", std::string(64, 'A')),
            "record SHA-256 has an invalid form"},
           {"17 dimensions", with("exact-parent", "shape", seventeen), "record shape is invalid"},
           {"a negative dimension", with("exact-parent", "shape", JsonArray{-1}),
            "shape dimension exceeds its permitted range"},
           {"nine digits", with("independent", "payload", "payloads/fallback-000000001.zst"),
            "fallback payload has an invalid form"},
           {"a payload where none belongs", with("exact-parent", "payload", "x"),
            "predicted record has an unexpected payload"},
           {"127 values for two groups", with("context-scale", "values_per_row", 127),
            "record geometry is inconsistent"},
       }) {
    SCOPED_TRACE(c.label);
    expect_error<FormatError>([&] { detail::validate_record(c.value, 100, 1000); },
                              "private contextual MLX " + c.message);
  }
  // A 4096-character name, an empty shape and a dimension of 0 pass.
  Json long_name = with("exact-parent", "name", std::string(4096, 'n'));
  // Three limits are tried in one record: a name of exactly MAX_TEXT_LENGTH characters, and a
  // shape with no dimensions, which stands for a scalar.
  long_name["shape"] = JsonArray{};
  EXPECT_NO_THROW(detail::validate_record(long_name, 100, 1000));

  const auto contract = [](Json quantization, std::int64_t version) {
    Json manifest = base::JsonObject{{"quantization", std::move(quantization)}};
    return detail::quantization_contract(manifest, version);
  };
  const auto triple = [](int c, int p, int g) {
    return Json(base::JsonObject{{"child_bits", c}, {"parent_bits", p}, {"group_size", g}});
  };
  // A null quantization is accepted for version 1 and yields a 6-bit parent. The last entry of the
  // list below shows version 2 refusing the same null.
  EXPECT_EQ(contract(nullptr, 1).parent_bits, 6);
  EXPECT_EQ(contract(triple(4, 8, 64), 3).parent_bits, 8);
  // Two kinds of refusal: a parent of 9 bits is outside the range of its own field and is named as
  // such, whereas 4, 4, 64 passes the field ranges and fails as a combination. The call uses
  // version 2, for which a contract must be present.
  for (const auto& [quantization, message] : std::vector<std::pair<Json, std::string>>{
           {triple(4, 4, 64), "quantization contract is unsupported"},
           {triple(3, 6, 64), "quantization contract is unsupported"},
           {triple(4, 6, 32), "quantization contract is unsupported"},
           {triple(4, 9, 64), "parent bits exceeds its permitted range"},
           {nullptr, "quantization has an unsupported schema"},
       }) {
    expect_error<FormatError>([&] { contract(quantization, 2); },
                              "private contextual MLX " + message);
  }
  Json table(JsonArray(2, Json(JsonArray(256, Json(0)))));
  EXPECT_EQ(detail::model_counts_total(&table, 2, 256, "scale"), 0);
  // 4294967295 is the largest value of an unsigned 32-bit count, the width of the stored models.
  // One more must be refused here, since it could not be held in that width.
  table.as_array()[1].as_array()[5] = 4294967295;
  EXPECT_EQ(detail::model_counts_total(&table, 2, 256, "scale"), 4294967295);
  table.as_array()[1].as_array()[5] = 4294967296;
  expect_error<FormatError>([&] { detail::model_counts_total(&table, 2, 256, "scale"); },
                            "private contextual MLX scale count exceeds its permitted range");
  // The second row now has 255 cells but still holds the oversized count at index 5. The shape
  // message is expected, so a row's length is checked before its counts.
  table.as_array()[1].as_array().pop_back();
  expect_error<FormatError>([&] { detail::model_counts_total(&table, 2, 256, "scale"); },
                            "private contextual MLX scale model has the wrong shape");
}

// ---- Refusals of whole archives ----

struct Refusal {
  // Shown by SCOPED_TRACE when the case fails.
  std::string label;
  // Gets a private copy of the good parts and may change manifest, members or both.
  std::function<void(ArchiveParts&)> edit;
  // Without the common "private contextual MLX " prefix, which the loop adds.
  std::string message;
  // Tells where the failure must surface. Manifest, the default, means that inspect and restore
  // both throw FormatError. The other two mean that inspect passes and only the restore fails,
  // with IntegrityError or FormatError as named.
  enum Found { Manifest, RestoreIntegrity, RestoreFormat } found = Manifest;
};

// Each case damages a good archive in one respect. Where a changed payload would trip an earlier
// size or digest check, the edit also corrects those fields in the manifest, so that the intended
// check is the first to fail. A new case has to do the same.
TEST_F(ContextReaderTest, EveryRefusalNamesTheFirstFailingCheckAndLeavesNothing) {
  const ArchiveParts good = encode({.independent = {"model.layers.1.input_layernorm.weight"}});
  const std::string weight = "model.layers.0.mlp.up_proj.weight";
  const auto drop_member = [](ArchiveParts& p, const std::string& name) {
    std::erase_if(p.members, [&](const auto& member) { return member.first == name; });
  };
  const std::vector<Refusal> cases = {
      {"no version", [](ArchiveParts& p) { p.manifest.as_object().erase("version"); },
       "version must be an integer"},
      {"version 3 without a contract",
       [](ArchiveParts& p) { p.manifest.as_object().erase("quantization"); },
       "manifest has an unsupported schema"},
      {"another format", [](ArchiveParts& p) { p.manifest["format"] = "other"; },
       "format or version is unsupported"},
      {"a marker of 1", [](ArchiveParts& p) { p.manifest["private_research_only"] = 1; },
       "archive lacks its private marker"},
      {"an unsupported contract",
       [](ArchiveParts& p) { p.manifest["quantization"]["parent_bits"] = 4; },
       "quantization contract is unsupported"},
      {"a child of no bytes", [](ArchiveParts& p) { p.manifest["child"]["bytes"] = 0; },
       "child bytes exceeds its permitted range"},
      {"a parent stream of another size",
       [](ArchiveParts& p) { p.member(std::string(PARENT_ARCHIVE)).push_back(0); },
       "parent archive member is inconsistent"},
      {"a prefix as long as the child",
       [](ArchiveParts& p) {
         // A prefix may not take up the whole child, as that would leave no bytes for the records
         // after it.
         p.manifest["prefix"]["bytes"] = *p.manifest["child"]["bytes"].to_int64();
       },
       "prefix exceeds the child"},
      {"no records", [](ArchiveParts& p) { p.manifest["records"] = JsonArray{}; },
       "record count is invalid"},
      {"a repeated tensor",
       [&](ArchiveParts& p) {
         // The second record takes the name of the first while its offset and length stay right,
         // so only the uniqueness of names is broken.
         p.manifest["records"].as_array()[1]["name"] =
             *p.manifest["records"].as_array()[0].find("name");
       },
       "child repeats a tensor"},
      {"a fallback member past its slack",
       [&](ArchiveParts& p) { p.member("payloads/fallback-00000000.zst").resize(2 * 1048576); },
       "fallback member is inconsistent"},
      {"a weight count one off",
       [](ArchiveParts& p) {
         // One more than the number of values the weight records add up to.
         p.manifest["weight_codec"]["weights"] =
             *p.manifest["weight_codec"]["weights"].to_int64() + 1;
       },
       "weight codec geometry is invalid"},
      {"a missing weight model",
       [&](ArchiveParts& p) { drop_member(p, std::string(WEIGHT_MODEL_PAYLOAD)); },
       "weight model member is inconsistent"},
      {"a correction stream of a partial word",
       [](ArchiveParts& p) {
         // A single byte makes the stream's length stop being a multiple of four, the size of a
         // range coder word.
         p.member(std::string(WEIGHT_PAYLOAD)).push_back(0);
         // Raised along with the payload, so that the member's size still agrees and the word
         // check is the one that fails.
         p.manifest["weight_codec"]["payload_bytes"] =
             *p.manifest["weight_codec"]["payload_bytes"].to_int64() + 1;
       },
       "weight correction stream is unsupported"},
      {"scale bytes that disagree with the records",
       [](ArchiveParts& p) {
         // Two bytes are one scale value, so the total stays a whole number of values and differs
         // only from the sum over the records.
         p.manifest["scale_codec"]["raw_bytes"] =
             *p.manifest["scale_codec"]["raw_bytes"].to_int64() + 2;
       },
       "scale byte total is inconsistent"},
      {"an extra member", [](ArchiveParts& p) { p.members.emplace_back("notes.txt", Bytes{1}); },
       "ZIP has undeclared members"},
      // Past the manifest: what only the restore finds.
      {"a parent stream of another digest",
       [](ArchiveParts& p) { p.member(std::string(PARENT_ARCHIVE)).back() ^= 1; },
       "parent archive identity changed", Refusal::RestoreIntegrity},
      {"a damaged prefix",
       [](ArchiveParts& p) {
         // Flipping bits in place keeps the member's length, so the manifest checks still pass and
         // the damage is met only when the prefix is decoded.
         for (std::uint8_t& b : p.member(std::string(PREFIX_PAYLOAD))) b ^= 0x5A;
       },
       "child prefix is corrupt", Refusal::RestoreIntegrity},
      {"a fallback that is not zstd",
       [](ArchiveParts& p) {
         // Same length as before, but the member no longer begins with a zstd frame signature.
         for (std::uint8_t& b : p.member("payloads/fallback-00000000.zst")) b = 7;
       },
       "fallback is corrupt", Refusal::RestoreIntegrity},
      {"a fallback one byte longer than its record",
       [&](ArchiveParts& p) {
         // A valid frame that decodes to one byte more than the record's length. The compressed
         // member is small and stays within its slack, so it takes the decoder's output limit to
         // notice.
         const Json& record = record_named(p, "model.layers.1.input_layernorm.weight");
         p.member("payloads/fallback-00000000.zst") =
             base::zstd_compress(Bytes(*record.find("length")->to_uint64() + 1, 3));
       },
       "fallback exceeds its declared size", Refusal::RestoreIntegrity},
      {"a fallback cut short",
       [&](ArchiveParts& p) {
         // A valid frame that ends one byte early. Decoding itself succeeds, and the check of the
         // finished tensor has to reject it.
         const Json& record = record_named(p, "model.layers.1.input_layernorm.weight");
         p.member("payloads/fallback-00000000.zst") =
             base::zstd_compress(Bytes(*record.find("length")->to_uint64() - 1, 3));
       },
       "component is not exact", Refusal::RestoreIntegrity},
      {"an exact-parent record of another tensor",
       [](ArchiveParts& p) {
         // Inspect cannot see this one: the parent's tensor table lies inside the compressed
         // parent stream, so the name is looked up only after the parent has been restored.
         record_named(p, "model.layers.0.input_layernorm.weight")["parent_name"] =
             "model.layers.0.mlp.up_proj.scales";
       },
       "parent tensor is incompatible", Refusal::RestoreFormat},
      {"a weight model of another digest",
       [](ArchiveParts& p) {
         // Changes the declared digest and leaves the payload alone. Sizes still agree, and the
         // message names the member because the check sits in the common member read.
         p.manifest["weight_codec"]["model_payload_sha256"] = std::string(64, 'b');
       },
       "member fails SHA-256: payloads/weight-model-u32.zst", Refusal::RestoreIntegrity},
      {"a scale model whose total disagrees",
       [](ArchiveParts& p) {
         Json& codec = p.manifest["scale_codec"];
         // Counts are 32-bit, hence four bytes per cell of rows times columns. All of them are
         // zero, so the table has the right shape but adds up to 0 and not to the number of coded
         // symbols.
         Bytes counts(*codec["counts_shape"].at(0).to_uint64() *
                          *codec["counts_shape"].at(1).to_uint64() * 4,
                      0);
         const Bytes model = base::zstd_compress(counts);
         p.member(std::string(SCALE_MODEL_PAYLOAD)) = model;
         // The new model's size and digest are declared correctly, which leaves the total as the
         // only disagreement.
         codec["model_payload_bytes"] = static_cast<std::uint64_t>(model.size());
         codec["model_payload_sha256"] = base::sha256_hex(model);
       },
       "scale model total is inconsistent", Refusal::RestoreIntegrity},
      {"a scale stream with a word left over",
       [](ArchiveParts& p) {
         // Four bytes are one whole word, so the length rule still holds. All records decode as
         // before, and the surplus is found only when the stream is asked whether it has been used
         // up.
         p.member(std::string(SCALE_PAYLOAD))
             .insert(p.member(std::string(SCALE_PAYLOAD)).end(), {1, 2, 3, 4});
         p.manifest["scale_codec"]["payload_bytes"] =
             *p.manifest["scale_codec"]["payload_bytes"].to_int64() + 4;
       },
       "scale stream has trailing symbols", Refusal::RestoreIntegrity},
      {"a weight stream with a word left over",
       [](ArchiveParts& p) {
         // Placed after all weights have been decoded, so this failure comes later than the scale
         // case and shows that a nearly finished restore is cleaned up too.
         p.member(std::string(WEIGHT_PAYLOAD))
             .insert(p.member(std::string(WEIGHT_PAYLOAD)).end(), {1, 2, 3, 4});
         p.manifest["weight_codec"]["payload_bytes"] =
             *p.manifest["weight_codec"]["payload_bytes"].to_int64() + 4;
       },
       "weight stream has trailing symbols", Refusal::RestoreIntegrity},
      {"a weight record of another digest",
       [&](ArchiveParts& p) { record_named(p, weight)["sha256"] = std::string(64, 'c'); },
       "weight is not exact", Refusal::RestoreIntegrity},
      {"a child of another digest",
       [](ArchiveParts& p) { p.manifest["child"]["sha256"] = std::string(64, 'd'); },
       "child is not byte-exact", Refusal::RestoreIntegrity},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy per case keeps one edit from reaching the next.
    ArchiveParts parts = good;
    c.edit(parts);
    const fs::path archive = write(parts);
    const std::string message = "private contextual MLX " + c.message;
    if (c.found == Refusal::RestoreIntegrity) {
      // Inspect decodes no payload, so it has to accept an archive whose damage lies past the
      // manifest. If it started to throw here, the case would belong to the Manifest kind.
      EXPECT_NO_THROW(inspect_private_mlx_context(archive, policy()));
      expect_error<IntegrityError>(
          [&] { restore_private_mlx_context(archive, destination(), policy()); }, message);
    } else if (c.found == Refusal::RestoreFormat) {
      EXPECT_NO_THROW(inspect_private_mlx_context(archive, policy()));
      expect_error<FormatError>(
          [&] { restore_private_mlx_context(archive, destination(), policy()); }, message);
    } else {
      // Both entry points go through the same manifest checks and must give the same message.
      expect_error<FormatError>([&] { inspect_private_mlx_context(archive, policy()); }, message);
      expect_error<FormatError>(
          [&] { restore_private_mlx_context(archive, destination(), policy()); }, message);
    }
    // Covers the working folder as well as the destination, since both would lie in this folder.
    EXPECT_TRUE(base::testing::names_in(dir.path() / "out").empty());
  }
}

// Sets a byte of the first central-directory record (flags at 8, method at 10).
void patch_central(const fs::path& path, std::size_t at, std::uint8_t value) {
  // The value is ORed into the byte, so flags already set stay set, and a stored method of 0
  // becomes the value itself: 8 for deflate. Only the directory entry changes; the member's local
  // header and data are left as they were.
  Bytes bytes = base::testing::read_bytes(path);
  const std::uint8_t signature[] = {0x50, 0x4B, 0x01, 0x02};
  // The central directory follows the members, so the first match is the first entry as long as no
  // payload happens to contain these four bytes.
  const auto found =
      std::search(bytes.begin(), bytes.end(), std::begin(signature), std::end(signature));
  // A fatal assertion leaves only this helper. The test carries on with an undamaged archive and
  // then fails on the missing error.
  ASSERT_NE(found, bytes.end());
  *(found + static_cast<std::ptrdiff_t>(at)) |= value;
  base::testing::write_file(path, bytes);
}

// Covers what is refused before the manifest's fields are looked at, along with the limits of the
// policy. A case replaces the manifest text, damages the written file or tightens a limit; fields
// left empty keep the good archive as it is.
TEST_F(ContextReaderTest, ManifestBytesZipLayoutAndPolicyAreCheckedFirst) {
  const ArchiveParts good = encode();
  const std::string canonical = format::canonical_json(good.manifest);
  struct Case {
    std::string label;
    std::optional<std::string> text;
    std::function<void(const fs::path&)> damage;
    PrivateMlxLimits limits;
    std::string message;
  };
  // A space after the first colon leaves the JSON value unchanged, so only a comparison with the
  // canonical bytes can refuse it.
  std::string spaced = canonical;
  spaced.insert(spaced.find(':') + 1, " ");
  // Limits are set just past the edge: one byte less than the manifest, and one byte less than
  // parent plus child output. The archive limit equals the manifest's size, which the archive must
  // exceed because it stores the manifest uncompressed next to its other members.
  const std::vector<Case> cases = {
      {"no final newline",
       canonical.substr(0, canonical.size() - 1),
       {},
       {},
       "private contextual MLX manifest is not canonical"},
      {"a space after a colon", spaced, {}, {}, "private contextual MLX manifest is not canonical"},
      {"not JSON", "{\"version\":\n", {}, {}, "private contextual MLX manifest is unreadable"},
      {"an array", "[]\n", {}, {}, "private contextual MLX manifest is malformed"},
      {"a manifest one byte over its limit",
       {},
       {},
       {.max_manifest_bytes = static_cast<std::int64_t>(canonical.size()) - 1},
       "private contextual MLX manifest is missing or oversized"},
      {"a byte after the end record",
       {},
       [](const fs::path& path) {
         // Opened for appending, so the extra byte lands after the end record, whose comment
         // length does not account for it.
         base::UniqueFd fd = base::open_file(path, O_WRONLY | O_APPEND);
         base::write_all(fd.get(), Bytes{0});
       },
       {},
       "private contextual MLX ZIP has trailing or ambiguous data"},
      {"an encrypted member",
       {},
       [](const fs::path& path) { patch_central(path, 8, 0x01); },
       {},
       "encrypted private contextual MLX members are unsupported"},
      {"a deflated member",
       {},
       [](const fs::path& path) { patch_central(path, 10, 0x08); },
       {},
       "private contextual MLX outer ZIP members must be stored"},
      // A stored member is never larger than its archive, which the opening refuses first.
      {"an archive over its limit",
       {},
       {},
       {.max_archive_bytes = static_cast<std::int64_t>(canonical.size())},
       "private MLX contextual family exceeds its configured size limit"},
      {"legacy readers disabled", {}, {}, {.allow_legacy_readers = false}, ""},
      {"more output than allowed",
       {},
       {},
       {.max_output_bytes =
            static_cast<std::int64_t>(fs::file_size(child_file()) + fs::file_size(parent_file())) -
            1},
       "private MLX output exceeds its configured limit"},
      {"a 256 MiB memory budget",
       {},
       {},
       {.max_memory_bytes = std::int64_t{1} << 28},
       "private contextual MLX requires a 512 MiB memory budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rewrites the archive for every case, which also undoes the damage of the case before and the
    // legacy archive written further down.
    const fs::path archive = write(good, c.text);
    if (c.damage) c.damage(archive);
    // An empty message marks the one case in which the good archive has to be accepted.
    if (c.message.empty()) {
      // The current version is read with legacy readers off; version 1 is not.
      EXPECT_NO_THROW(inspect_private_mlx_context(archive, policy(c.limits)));
      const fs::path legacy = write(encode({.version = 1}));
      expect_error<FormatError>([&] { inspect_private_mlx_context(legacy, policy(c.limits)); },
                                "private contextual MLX legacy reader is disabled by policy");
      // The refusals below do not apply to this case.
      continue;
    }
    expect_error<FormatError>([&] { inspect_private_mlx_context(archive, policy(c.limits)); },
                              c.message);
    expect_error<FormatError>(
        [&] { restore_private_mlx_context(archive, destination(), policy(c.limits)); }, c.message);
  }
  // A damaged central directory: not a ZIP to the inspect, unreadable to the restore.
  const fs::path archive = write(good);
  {
    Bytes bytes = base::testing::read_bytes(archive);
    // An end record without a comment is 22 bytes long. Removing 10 leaves its signature in the
    // file but cuts the record short, so it cannot be used to find the directory.
    bytes.resize(bytes.size() - 10);
    base::testing::write_file(archive, bytes);
  }
  expect_error<FormatError>([&] { inspect_private_mlx_context(archive, policy()); },
                            "private contextual MLX archive is not a valid ZIP");
  expect_error<FormatError>([&] { restore_private_mlx_context(archive, destination(), policy()); },
                            "private contextual MLX archive is unreadable");
  EXPECT_TRUE(base::testing::names_in(dir.path() / "out").empty());
}

// Checks the order of refusals: the policy first, then the destination, then the archive and the
// free space. The first two calls rely on the default argument, which is the disabled policy.
TEST_F(ContextReaderTest, PolicyDestinationAndDiskAreRefusedBeforeAnythingIsWritten) {
  const fs::path archive = write(encode());
  expect_error<VelloxError>([&] { inspect_private_mlx_context(archive); },
                            "private MLX readers are disabled; an explicit app-owned policy is "
                            "required");
  expect_error<VelloxError>([&] { restore_private_mlx_context(archive, destination()); },
                            "private MLX readers are disabled; an explicit app-owned policy is "
                            "required");
  base::testing::make_dir(destination());
  // The destination is refused before the archive is opened: a missing archive is not reported.
  expect_error<VelloxError>(
      [&] { restore_private_mlx_context(dir.path() / "missing.zip", destination(), policy()); },
      "private MLX contextual restore already exists or is a symbolic link");
  // Cleared so that the disk checks below get past the check of the destination.
  fs::remove(destination());
  // Three files lie in the working folder during a restore: the copied parent stream, the restored
  // parent and the child. 64 MiB (2 to the 26th) are asked for on top of their sizes.
  const std::uint64_t required = fs::file_size(parent_file()) + fs::file_size(child_file()) +
                                 (*encode().manifest["parent"]["archive_bytes"].to_uint64()) +
                                 (std::uint64_t{1} << 26);
  // Tries both sides of the limit: one byte too few is refused, and exactly the required amount is
  // enough.
  for (const std::uint64_t free : {required - 1, required}) {
    base::set_free_space_override(
        [free](const fs::path&) -> std::optional<std::uint64_t> { return free; });
    if (free < required) {
      expect_error<VelloxError>(
          [&] { restore_private_mlx_context(archive, destination(), policy()); },
          "private contextual MLX restore has insufficient disk");
      // The refusal comes before the working folder is made, or after it has been removed; either
      // way nothing may be left here.
      EXPECT_TRUE(base::testing::names_in(dir.path() / "out").empty());
    } else {
      EXPECT_NO_THROW(restore_private_mlx_context(archive, destination(), policy()));
    }
    base::clear_fs_faults();
  }
}

// A destination that appears between the check and the publication is never replaced, even an
// empty folder, and the working folder goes.
TEST_F(ContextReaderTest, PublicationNeverReplacesADestinationThatAppearedMeanwhile) {
  // One archive serves both rounds; only the state of the destination changes.
  const fs::path archive = write(encode());
  // The empty folder is the telling case. A plain POSIX rename of a directory replaces an existing
  // empty one without an error and fails on one with files in it, so only a rename that refuses to
  // replace passes both rounds.
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "an empty folder" : "a folder with a file");
    // Runs as the working folder is about to be renamed, after the early check has found the
    // destination free. The folder created here can therefore be noticed only by the rename
    // itself.
    base::inject_fs_fault({.operation = base::FsOperation::Rename,
                           .path_contains = ".private-mlx",
                           .action = [&](std::string_view) {
                             base::testing::make_dir(destination());
                             if (!empty) base::testing::write_file(destination() / "mine", "x");
                           }});
    // The late refusal has the same kind and message as the early one, so callers handle a single
    // case.
    expect_error<VelloxError>(
        [&] { restore_private_mlx_context(archive, destination(), policy()); },
        "private MLX contextual restore already exists or is a symbolic link");
    // Removed before the checks and the clean-up, so the fault cannot fire again on their file
    // calls.
    base::clear_fs_faults();
    // Only the folder made by the fault remains, which shows that the restore removed its working
    // folder.
    EXPECT_EQ(base::testing::names_in(dir.path() / "out"), std::vector<std::string>{"restored"});
    // The contents of the other folder must be just as they were, with neither model file added.
    EXPECT_EQ(base::testing::names_in(destination()),
              empty ? std::vector<std::string>{} : std::vector<std::string>{"mine"});
    fs::remove_all(destination());
  }
}

// ---- Publication under process death and power cuts ----

TEST_F(ContextReaderTest, AStopAtAnyFileCallLeavesNoPartialDestination) {
  // A small model keeps each run short, as the restore is repeated for the different stop points.
  write_models({.layers = 1, .rows = 4});
  const fs::path archive = write(encode());
  const Bytes parent = base::testing::read_bytes(parent_file());
  const Bytes child = base::testing::read_bytes(child_file());
  const fs::path workspace = dir.path() / "crash";
  base::testing::make_dir(workspace);
  // A folder of its own for the state that is stopped and recovered. The archive lies outside it,
  // so a simulated crash does not touch the input.
  const fs::path root = workspace / "store";
  // Reading is allowed in the whole temporary folder, writing only in the crash workspace.
  const PrivateMlxReadPolicy crash_policy =
      PrivateMlxReadPolicy::enabled_for({dir.path()}, {workspace});
  // An absent destination passes, so this check alone would also accept a restore that never
  // publishes; the counters at the end rule that out. The parent is expected as q8 because the
  // models here keep the default of 8 bits.
  const auto check = [&](std::uint64_t point) {
    // Whatever the stop left, the destination is absent or complete.
    if (fs::exists(root / "restored")) {
      EXPECT_EQ(base::testing::read_bytes(root / "restored" / "q4.safetensors"), child) << point;
      EXPECT_EQ(base::testing::read_bytes(root / "restored" / "q8.safetensors"), parent) << point;
    }
  };
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = root,
      .setup = [&] { base::testing::make_dir(root); },
      .operation = [&] { restore_private_mlx_context(archive, root / "restored", crash_policy); },
      // What a sweep at start-up does: private working folders of an interrupted restore go.
      .recover =
          [&] {
            // A working folder is recognised by the end of its name. A published destination does
            // not match and survives the sweep.
            for (const std::string& name : base::testing::names_in(root)) {
              if (name.ends_with(".private-mlx")) fs::remove_all(root / name);
            }
          },
      .after_recovery = check,
      .stop_at = base::FsOperation::Change,
      .after_power_cut_recovery = check,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  // The first failure is streamed only if the expectation fails, so front is not called on an
  // empty list.
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // Guards against a run that hardly stopped anywhere, for instance because the restore failed
  // early.
  EXPECT_GT(outcome.points, 10u);
  // Both outcomes must have been seen: stops that left no destination, and stops that came after
  // the publication. The last count requires the published folder to have survived at least one
  // simulated power cut.
  EXPECT_GT(outcome.ended_old, 0u);
  EXPECT_GT(outcome.ended_new, 0u);
  EXPECT_GT(outcome.power_cut_new, 0u);
}

// ---- Memory ----

// The restore's peak resident memory for a record larger than the whole memory budget, measured in
// a child process from a reset peak so that nothing of the test's own memory counts.
TEST_F(ContextReaderTest, MemoryStaysWithinTheBudgetForARecordLargerThanIt) {
  const std::uint64_t budget = std::uint64_t{1} << 29;  // the only budget the reader accepts
  // 512 MiB plus 64 MiB is 576 MiB, so a restore that held the whole record in memory would have
  // to exceed its budget.
  const std::uint64_t large = budget + (std::uint64_t{64} << 20);
  // A child whose one large tensor is a fallback and whose parent is small.
  const Bytes big(large, 0);
  // Present with the same bytes in both files, whereas the large tensor exists only in the child
  // and so has no parent to be predicted from.
  const Bytes small(64, 1);
  // Written over the models from SetUp. Encode reads these paths, so both files must be in place
  // before it is called.
  base::testing::write_file(child_file(),
                            vellox::testing::safetensors_bytes(
                                {{"big", "U8", {large}, big}, {"small", "U8", {64}, small}}));
  base::testing::write_file(parent_file(),
                            vellox::testing::safetensors_bytes({{"small", "U8", {64}, small}}));
  const fs::path archive = write(encode());
  const fs::path out = destination();

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The child process inherits the memory of the test, including the large buffer above, which is
  // why growth is measured from a starting value and not as an absolute peak.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // On Linux, writing 5 to this file resets the process's peak resident size. Without the reset,
    // VmHWM could report a peak from before the restore.
    std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    // Returns the number after the given key in the status file, in KiB, or 0 if the file or the
    // key is not there. The key includes its colon, and strtoull skips the blanks after it.
    const auto resident_kib = [](const char* key) {
      std::uint64_t kib = 0;
      std::FILE* status = std::fopen("/proc/self/status", "r");
      char line[256];
      while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, key, std::strlen(key)) == 0) {
          kib = std::strtoull(line + std::strlen(key), nullptr, 10);
        }
      }
      if (status != nullptr) std::fclose(status);
      return kib;
    };
    // Taken after the reset, so that it is the base from which the peak grows.
    const std::uint64_t start_kib = resident_kib("VmRSS:");
    std::uint64_t peak_kib = 0;
    try {
      restore_private_mlx_context(archive, out, policy());
      const std::uint64_t high_kib = resident_kib("VmHWM:");
      // The comparison avoids an unsigned wrap when the peak does not exceed the start. In that
      // case 1 is sent, because the parent process requires a value above 0.
      peak_kib = high_kib > start_kib ? high_kib - start_kib : 1;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "restore failed: %s\n", error.what());
      std::fflush(stderr);
      _exit(1);
    }
    (void)!::write(pipe_fds[1], &peak_kib, sizeof peak_kib);
    // Ends the child at once. Returning would run the inherited test's destructors and the rest of
    // the test program a second time, on files that the parent process still needs.
    _exit(0);
  }
  // The parent's copy of the write end has to go first. Otherwise, if the child died without
  // writing, the read below would wait forever instead of returning 0.
  close(pipe_fds[1]);
  std::uint64_t peak_kib = 0;
  const ssize_t got = ::read(pipe_fds[0], &peak_kib, sizeof peak_kib);
  close(pipe_fds[0]);
  int status = 0;
  // Collects the child whatever it sent, and gives its exit status to the checks below.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Checked after the exit status, so that a failed restore is reported as such and not as a short
  // read.
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof peak_kib));
  // Compares sizes only, which avoids loading two files of more than 576 MiB; the restore has
  // already proven the contents by SHA-256.
  EXPECT_EQ(fs::file_size(out / "q4.safetensors"), fs::file_size(child_file()));
  EXPECT_GT(peak_kib, 0u);
  // Far below the record, and below the budget (freed blocks a sanitizer keeps included).
  EXPECT_LT(peak_kib * 1024, budget / 2);
}

}  // namespace
}  // namespace vellox::private_mlx_context_reader
