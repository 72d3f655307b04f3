/*
 * Exercises the private stream reader from three sides: whole files restored through the codecs,
 * manifests altered one rule at a time, and the detail transforms on a few hand-worked bytes.
 * Streams are built in memory by the testing helpers, where blocks become parts and parts become
 * bytes, then written to a temporary directory and reopened, because the reader takes a file
 * descriptor. Error cases change a copy of a valid set of parts or hand over raw text, and compare
 * the complete message, so the wording and the order of the reader's checks are both pinned. The
 * last test forks a child process to measure the restore's memory by itself.
 */
#include "vellox/intramodel/private_zediduradi_reader/private_zediduradi_reader.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/private_zediduradi_reader/testing/stream_writer.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::private_zediduradi_reader {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
using private_mlx_policy::PrivateMlxLimits;
using private_mlx_policy::PrivateMlxReadPolicy;
using testing::Block;
using testing::StreamParts;

// Replaces only the limits and leaves the other policy fields at their defaults, which is enough
// because the reader and the restore act on nothing but the limits. Tests override a single limit
// with a designated initialiser, such as {.max_output_bytes = 499}.
PrivateMlxReadPolicy limits_policy(PrivateMlxLimits limits = {}) {
  PrivateMlxReadPolicy::Fields fields;
  fields.limits = limits;
  return PrivateMlxReadPolicy(std::move(fields));
}

// Bytes of a model-like tensor: a smooth run of values of `dtype` with some noise, so that every
// transform has structure to find.
Bytes tensor_bytes(std::string_view dtype, std::size_t bytes, std::uint32_t seed) {
  Bytes out(bytes);
  // The product wraps modulo 2^32, and the added 1 makes seed 0 start at 1. A zero state would be
  // a dead end, since shifting and xoring zero gives zero again. The same seed repeats the same
  // sequence of draws.
  std::uint32_t state = seed * 2654435761u + 1;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  if (dtype == "BF16" || dtype == "F16" || dtype == "F32") {
    const std::size_t width = dtype == "F32" ? 4 : 2;
    // Stops at the last whole element, so a length that is not a multiple of the width would leave
    // its tail bytes undrawn. The sizes used in the tests divide evenly: 4104 bytes, for instance,
    // are 1026 F32 or 2052 BF16 elements.
    for (std::size_t i = 0; i + width <= bytes; i += width) {
      // The draw gives 0 to 20000, so the value runs from about -0.61 to 0.61. A draw of 18192
      // gives 8192 / 16384 = 0.5. Signs and mantissas vary while the exponents crowd into a few
      // values, which is what the entropy-coded exponent field needs in order to gain anything.
      const float value = (static_cast<float>(next() % 20001) - 10000.0f) / 16384.0f;
      std::uint32_t word = 0;
      std::memcpy(&word, &value, 4);
      // BF16 is the upper half of a binary32 word: 0.5 is 0x3F000000 and becomes 0x3F00.
      if (dtype == "BF16") word >>= 16;
      // F16 is not converted from the float: the word is built afresh as a sign at bit 15, an
      // exponent at bit 10 and ten mantissa bits. The three draws share one expression whose
      // evaluation order C++ leaves open, so the bytes may differ between compilers. Tests must
      // therefore compare with the generated bytes and not with constants.
      if (dtype == "F16") {
        // A half-precision value near the float's: exponent 10 to 17, a random mantissa.
        word = ((next() & 1u) << 15) | ((10u + next() % 8) << 10) | (next() & 1023u);
      }
      // Shifting the word instead of copying its memory fixes the order as little-endian on
      // whatever host runs the test. 0x3F00 is stored as 00 3F.
      for (std::size_t k = 0; k < width; ++k)
        out[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
  } else {
    // Every other dtype, I64 included, takes this branch. The values stay between 0 and 6 * 3 + 4
    // = 22, so high nibbles are only 0 or 1 and the top three bit planes are zero, a skew that the
    // nibble and bit-plane codecs can use.
    for (std::size_t i = 0; i < bytes; ++i)
      out[i] = static_cast<std::uint8_t>((next() % 7) * 3 + i % 5);
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so files of one test are not seen by
// another. Within a test the directory is shared, and output names must differ because the restore
// refuses an existing destination.
class PrivateStreamTest : public ::testing::Test {
 protected:
  // O_TRUNC lets one test write the same name many times, a shorter stream fully replacing a
  // longer one. The descriptor is closed on return, before the callers open the path again for
  // reading. A test that needs its earlier file must pass a name of its own.
  fs::path write(const Bytes& bytes, const std::string& name = "model.vxintra") {
    const fs::path path = dir.path() / name;
    base::UniqueFd fd = base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    base::write_all(fd.get(), bytes);
    return path;
  }

  // Without `archive_size` the stated size is the true length. Passing another value separates
  // what the caller claims from what is on disk, which is how truncation and wrong totals are
  // tested.
  ManifestRead read(const Bytes& bytes, const PrivateMlxReadPolicy& policy = limits_policy(),
                    std::optional<std::uint64_t> archive_size = {}) {
    const fs::path path = write(bytes);
    base::UniqueFd fd = base::open_file(path, O_RDONLY);
    return read_private_zediduradi_manifest(fd.get(), archive_size.value_or(bytes.size()), policy);
  }

  // Takes the same optional size as read(). The stream lands in "model.vxintra" first, so
  // `destination` must be some other name.
  Json restore(const Bytes& bytes, const fs::path& destination,
               std::optional<std::uint64_t> archive_size = {},
               const PrivateMlxReadPolicy& policy = limits_policy()) {
    const fs::path path = write(bytes);
    base::UniqueFd fd = base::open_file(path, O_RDONLY);
    return restore_private_zediduradi_stream(fd.get(), archive_size.value_or(bytes.size()),
                                             destination, policy);
  }

  base::testing::TempDir dir;
};

// The handler for Error comes first and also accepts classes derived from it; the message must
// match in full, not as a fragment. Another standard exception is recorded as a failure instead of
// escaping, so a table loop goes on to its remaining cases.
template <typename Error>
void expect_error(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error; expected " << message;
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), message);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "wrong error kind: " << error.what() << "; expected " << message;
  }
}

// ---- Round trips through the service's own record encoder ----

struct RoundTrip {
  // Serves as trace text and as the output file's stem, so labels must be unique: a repeated one
  // would meet the file of the earlier case and be refused as an existing destination.
  std::string label;
  std::string dtype;
  std::string codec;
  std::string residual_codec;  // for float-field records
};

// The codec under test is forced on all three blocks of a case, so the outcome does not depend on
// which codec an encoder would have preferred for the data.
TEST_F(PrivateStreamTest, EveryCodecRestoresTheEncodedFileByteForByte) {
  const std::vector<RoundTrip> cases = {
      {"raw", "U8", "raw", ""},
      {"zstd", "U8", "zstd", ""},
      {"bitplane", "U8", "bitplane-zstd", ""},
      {"nibbles", "U8", "nibble-ans-v1", ""},
      {"shuffle-2", "BF16", "byte-shuffle-zstd", ""},
      {"shuffle-4", "F32", "byte-shuffle-zstd", ""},
      {"shuffle-8", "I64", "byte-shuffle-zstd", ""},
      {"bf16-raw", "BF16", "float-field-ans-v1", "raw"},
      {"bf16-zstd", "BF16", "float-field-ans-v1", "zstd"},
      {"bf16-grouped", "BF16", "float-field-ans-v1", "grouped-zstd"},
      {"f16-raw", "F16", "float-field-ans-v1", "raw"},
      {"f16-zstd", "F16", "float-field-ans-v1", "zstd"},
      {"f32-raw", "F32", "float-field-ans-v1", "raw"},
      {"f32-zstd", "F32", "float-field-ans-v1", "zstd"},
  };
  std::uint32_t seed = 1;
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.label);
    // Two whole blocks and a short last one, each coded by the case's codec.
    std::vector<Block> blocks;
    Bytes whole;
    // 4104 is a multiple of 8, so the short block still holds whole elements for the widest type
    // here: 513 of I64. The restored file is 2 * 65536 + 4104 = 135176 bytes, well under the 1 MiB
    // bound used to read it back.
    for (const std::size_t size : {std::size_t{65536}, std::size_t{65536}, std::size_t{4104}}) {
      const Bytes raw = tensor_bytes(c.dtype, size, seed++);
      whole.insert(whole.end(), raw.begin(), raw.end());
      blocks.push_back(testing::encode_block(raw, c.dtype, c.codec, c.residual_codec));
    }
    // The source digest has to be the real one here, because the restore compares it with the
    // finished file. Tests that stop at the manifest leave this argument out.
    const StreamParts parts =
        testing::stream_parts(blocks, "model.safetensors", 65536, base::sha256_hex(whole));
    const Bytes stream = testing::stream_bytes(parts);
    const fs::path out = dir.path() / (c.label + ".safetensors");
    // The result is compared as a whole object, so an additional or missing key fails as well as a
    // wrong value. The file itself is then read back, since the returned digest alone would not
    // show what reached the disk.
    const Json result = restore(stream, out);
    EXPECT_EQ(result, Json(JsonObject{{"bytes", Json(static_cast<std::uint64_t>(whole.size()))},
                                      {"sha256", base::sha256_hex(whole)},
                                      {"verified", true}}));
    EXPECT_EQ(base::read_file_bounded(out, 1 << 20), whole);
  }
}

TEST_F(PrivateStreamTest, AStreamOfMixedCodecsRestoresAndTheReaderLeavesThePayloadUnread) {
  std::vector<Block> blocks;
  Bytes whole;
  // The 70000-byte blocks are declared under a block size of 131072. This shows that records
  // before the last may be shorter than the block size, as long as they stay contiguous.
  const std::vector<std::pair<std::string, std::string>> codecs = {
      {"U8", "nibble-ans-v1"}, {"BF16", "float-field-ans-v1"}, {"F32", "byte-shuffle-zstd"},
      {"U8", "raw"},           {"F16", "float-field-ans-v1"},  {"U8", "bitplane-zstd"}};
  std::uint32_t seed = 40;
  for (const auto& [dtype, codec] : codecs) {
    const Bytes raw = tensor_bytes(dtype, 70000, seed++);
    whole.insert(whole.end(), raw.begin(), raw.end());
    // The residual codec matters only to the two float-field entries; it is passed for all of them
    // to keep the loop simple.
    blocks.push_back(testing::encode_block(raw, dtype, codec, "zstd"));
  }
  const StreamParts parts =
      testing::stream_parts(blocks, "mixed.safetensors", 131072, base::sha256_hex(whole));
  const Bytes stream = testing::stream_bytes(parts);
  // The manifest reader needs nothing past the manifest: a stream cut right after it still passes
  // when the caller states the full size.
  const std::size_t manifest_end = HEADER_BYTES + canonical_bytes(parts.manifest).size();
  // The file on disk ends where the payload should begin, while the stated size is that of the
  // full stream. The totals check therefore passes, and an attempt to read payload bytes would
  // have nothing to find.
  const ManifestRead read_back =
      read(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(manifest_end)),
           limits_policy(), stream.size());
  EXPECT_EQ(read_back.payload_start, manifest_end);
  EXPECT_EQ(read_back.manifest, parts.manifest);

  const fs::path out = dir.path() / "mixed.safetensors";
  EXPECT_EQ(restore(stream, out).find("sha256")->as_string(), base::sha256_hex(whole));
  EXPECT_EQ(base::read_file_bounded(out, 1 << 20), whole);
}

// A SafeTensors file of float tensors packed by the service's own intramodel packer is a private
// stream: its codecs are among the reader's, and it restores to the packed file.
TEST_F(PrivateStreamTest, TheServicePackersPayloadOfFloatTensorsRestores) {
  // The tensors take 196608, 80000 and 120000 bytes. With blocks of 65536 bytes, the first alone
  // needs at least three records, so the result depends on tensors being split and joined again.
  const Bytes model = vellox::testing::safetensors_bytes({
      {"a.weight", "BF16", {96, 1024}, tensor_bytes("BF16", 96 * 1024 * 2, 91)},
      {"b.weight", "F16", {40, 1000}, tensor_bytes("F16", 40 * 1000 * 2, 92)},
      {"c.bias", "F32", {30000}, tensor_bytes("F32", 30000 * 4, 93)},
  });
  const fs::path source = write(model, "model.safetensors");
  const fs::path packed = dir.path() / "model.vxintra";
  zediduradi_codec::PackOptions options;
  // The smallest block size the reader accepts, equal to MIN_BLOCK_BYTES. A smaller value would
  // make the manifest fail its range check.
  options.block_size = 65536;
  zediduradi_codec::pack_archive(source, packed, options);
  const Bytes stream = *base::read_file_bounded(packed, 1 << 24);
  // read() writes the bytes to "model.vxintra", the very path of `packed`. That does no harm
  // because the packed file is already held in `stream` and the same bytes go back.
  const ManifestRead manifest = read(stream);
  std::set<std::string> codecs;
  for (const Json& record : manifest.manifest.find("records")->as_array()) {
    codecs.insert(record.find("codec")->as_string());
  }
  // A set holds a name at most once, so a count of 1 means that at least one record uses the
  // codec. This keeps the test from passing on a stream made up solely of raw or zstd records.
  EXPECT_TRUE(codecs.count("float-field-ans-v1") == 1) << codecs.size();
  const fs::path out = dir.path() / "restored.safetensors";
  const fs::path copy = write(stream, "copy.vxintra");
  base::UniqueFd fd = base::open_file(copy, O_RDONLY);
  const Json result =
      restore_private_zediduradi_stream(fd.get(), stream.size(), out, limits_policy());
  EXPECT_EQ(result.find("sha256")->as_string(), base::sha256_hex(model));
  EXPECT_EQ(base::read_file_bounded(out, 1 << 24), model);
}

// ---- The manifest's checks, in their order ----

struct ManifestCase {
  std::string label;
  // Edits the manifest of a copy made for the case; the payloads are left alone.
  std::function<void(Json&)> change;
  // The text after the "private intramodel " prefix. An empty string marks a change that the
  // reader must accept.
  std::string message;
};

// Starts from one valid five-record manifest and applies a single change per case, so the message
// names the rule that was broken. Where a change breaks two rules, the expected message also fixes
// which of them is judged first.
TEST_F(PrivateStreamTest, EveryManifestRuleRefusesWithItsOwnMessage) {
  std::vector<Block> blocks;
  // The case table relies on this order: record 0 is zstd, 1 nibble, 2 float-field with a raw
  // residual, 3 byte-shuffle and 4 raw. Inserting a block before one of these would point the
  // edits at the wrong codec.
  blocks.push_back(testing::encode_block(tensor_bytes("U8", 65536, 7), "U8", "zstd", ""));
  blocks.push_back(testing::encode_block(tensor_bytes("U8", 1000, 8), "U8", "nibble-ans-v1", ""));
  blocks.push_back(
      testing::encode_block(tensor_bytes("BF16", 2000, 9), "BF16", "float-field-ans-v1", "raw"));
  blocks.push_back(
      testing::encode_block(tensor_bytes("F32", 400, 10), "F32", "byte-shuffle-zstd", ""));
  blocks.push_back(testing::encode_block(tensor_bytes("U8", 300, 11), "U8", "raw", ""));
  const StreamParts valid = testing::stream_parts(blocks, "model.safetensors", 65536);
  // Returns a reference into the manifest passed in, so an assignment through it, or through
  // `details`, changes the copy under test and not `valid`.
  const auto record = [](Json& m, std::size_t i) -> Json& { return m["records"].as_array()[i]; };
  const auto details = [&](Json& m, std::size_t i) -> Json& { return record(m, i)["details"]; };
  // Thirty digits do not fit in 64 bits. The reader must still see an integer and report its
  // range, not call it a wrong type or let it wrap to a small number.
  const std::string big = "123456789012345678901234567890";
  // Bounds are probed just outside the limit, and a range error is kept apart from a geometry
  // error. A nibble alphabet of 257 is beyond the range, whereas 15 is within it but does not fit
  // nibbles. The 1000-byte nibble block has 2000 symbols, so 1999 fails; the 2000-byte BF16 block
  // has 1000 elements and 1000 residual bytes, so 999 fails for both.
  const std::vector<ManifestCase> cases = {
      {"extra root key", [](Json& m) { m["extra"] = 1; }, "manifest has an unsupported schema"},
      {"not an object", [](Json& m) { m = JsonArray{}; }, "manifest has an unsupported schema"},
      {"format", [](Json& m) { m["format"] = "other"; }, "format or version is unsupported"},
      {"version 2", [](Json& m) { m["version"] = 2; }, "format or version is unsupported"},
      {"version true", [](Json& m) { m["version"] = true; }, "format or version is unsupported"},
      {"block 65535", [](Json& m) { m["block_size"] = 65535; },
       "block size exceeds its permitted range"},
      {"block 2^24+1", [](Json& m) { m["block_size"] = 16777217; },
       "block size exceeds its permitted range"},
      {"block text", [](Json& m) { m["block_size"] = "65536"; }, "block size must be an integer"},
      {"zstd level 0", [](Json& m) { m["zstd_level"] = 0; },
       "Zstandard level exceeds its permitted range"},
      {"zstd level 23", [](Json& m) { m["zstd_level"] = 23; },
       "Zstandard level exceeds its permitted range"},
      {"zstd level true", [](Json& m) { m["zstd_level"] = true; },
       "Zstandard level must be an integer"},
      {"source key", [](Json& m) { m["source"].as_object().erase("name"); },
       "source has an unsupported schema"},
      {"source bytes", [](Json& m) { m["source"]["bytes"] = 0; },
       "source bytes exceeds its permitted range"},
      {"gguf", [](Json& m) { m["source"]["container"] = "gguf"; },
       "parent must restore Safetensors"},
      {"empty name", [](Json& m) { m["source"]["name"] = ""; }, "source identity is malformed"},
      {"long name", [](Json& m) { m["source"]["name"] = std::string(4097, 'n'); },
       "source identity is malformed"},
      {"upper digest",
       [](Json& m) {
         // Only the first character changes, so the text keeps its 64 characters and the refusal
         // can come only from the upper-case letter.
         std::string digest = m["source"]["sha256"].as_string();
         digest[0] = 'A';
         m["source"]["sha256"] = digest;
       },
       "source identity is malformed"},
      {"no records", [](Json& m) { m["records"] = JsonArray{}; }, "record count is invalid"},
      {"records object", [](Json& m) { m["records"] = JsonObject{}; }, "record count is invalid"},
      {"record text", [&](Json& m) { record(m, 0) = "record"; },
       "record has an unsupported schema"},
      {"no tensor", [&](Json& m) { record(m, 0).as_object().erase("tensor"); },
       "record has an unsupported schema"},
      {"lz4", [&](Json& m) { record(m, 0)["codec"] = "lz4"; }, "codec is unsupported: 'lz4'"},
      {"codec number", [&](Json& m) { record(m, 0)["codec"] = 3; }, "codec is unsupported: 3"},
      {"size 1.0", [&](Json& m) { record(m, 0)["size"] = 1.0; }, "record size must be an integer"},
      {"size 0", [&](Json& m) { record(m, 0)["size"] = 0; },
       "record size exceeds its permitted range"},
      {"size -1", [&](Json& m) { record(m, 0)["size"] = -1; },
       "record size exceeds its permitted range"},
      {"size huge", [&](Json& m) { record(m, 0)["size"] = Json::integer_from_text(big); },
       "record size exceeds its permitted range"},
      {"size over block", [&](Json& m) { record(m, 0)["size"] = 65537; },
       "record size exceeds its permitted range"},
      {"payload size", [&](Json& m) { record(m, 0)["payload_size"] = 33554433; },
       "record payload size exceeds its permitted range"},
      {"offset 1", [&](Json& m) { record(m, 0)["offset"] = 1; }, "records are not contiguous"},
      {"offset beyond 2^44",
       [&](Json& m) {
         // One more than MAX_OFFSET. An offset of 1 is reported as not contiguous, but this one as
         // out of range, so the range is checked before the comparison with the running cursor.
         record(m, 0)["offset"] = (std::int64_t{1} << 44) + 1;
         record(m, 0)["payload_offset"] = -5;  // looked at only after the offset
       },
       "record offset exceeds its permitted range"},
      {"payload offset", [&](Json& m) { record(m, 1)["payload_offset"] = 0; },
       "records are not contiguous"},
      {"dtype 33", [&](Json& m) { record(m, 0)["dtype"] = std::string(33, 'd'); },
       "dtype is malformed"},
      {"dtype null", [&](Json& m) { record(m, 0)["dtype"] = Json(); }, "dtype is malformed"},
      {"tensor 4097", [&](Json& m) { record(m, 0)["tensor"] = std::string(4097, 't'); },
       "tensor name is malformed"},
      {"record digest", [&](Json& m) { record(m, 0)["sha256"] = "00"; },
       "record SHA-256 is malformed"},
      {"details array", [&](Json& m) { record(m, 0)["details"] = JsonArray{}; },
       "record details are malformed"},
      {"zstd details", [&](Json& m) { details(m, 0)["element_size"] = 2; },
       "codec has unexpected details"},
      {"raw size", [&](Json& m) { record(m, 4)["payload_size"] = 301; },
       "raw payload has the wrong size"},
      {"shuffle extra", [&](Json& m) { details(m, 3)["level"] = 1; },
       "byte-shuffle details has an unsupported schema"},
      {"shuffle 3", [&](Json& m) { details(m, 3)["element_size"] = 3; },
       "byte-shuffle element size is invalid"},
      {"shuffle 4.0", [&](Json& m) { details(m, 3)["element_size"] = 4.0; },
       "byte-shuffle element size is invalid"},
      {"nibble schema", [&](Json& m) { details(m, 1).as_object().erase("alphabet"); },
       "nibble details has an unsupported schema"},
      {"nibble 257", [&](Json& m) { details(m, 1)["alphabet"] = 257; },
       "nibble alphabet exceeds its permitted range"},
      {"nibble 15", [&](Json& m) { details(m, 1)["alphabet"] = 15; }, "nibble geometry is invalid"},
      {"nibble symbols", [&](Json& m) { details(m, 1)["symbols"] = 1999; },
       "nibble geometry is invalid"},
      {"nibble codebook", [&](Json& m) { details(m, 1)["codebook"] = JsonObject{}; },
       "nibble codebook is malformed"},
      {"float schema", [&](Json& m) { details(m, 2)["extra"] = 0; },
       "float-field details has an unsupported schema"},
      {"float bf16", [&](Json& m) { record(m, 2)["dtype"] = "bf16"; },
       "float field dtype is unsupported"},
      {"float alphabet", [&](Json& m) { details(m, 2)["alphabet"] = 0; },
       "float alphabet exceeds its permitted range"},
      {"float bits", [&](Json& m) { details(m, 2)["residual_bits"] = 33; },
       "float residual bits exceeds its permitted range"},
      {"float elements", [&](Json& m) { details(m, 2)["elements"] = true; },
       "float elements must be an integer"},
      {"float residual bytes", [&](Json& m) { details(m, 2)["residual_raw_bytes"] = 0; },
       "float residual bytes exceeds its permitted range"},
      {"float alphabet 32", [&](Json& m) { details(m, 2)["alphabet"] = 32; },
       "float-field geometry is invalid"},
      {"float elements 999", [&](Json& m) { details(m, 2)["elements"] = 999; },
       "float-field geometry is invalid"},
      {"float residual 999", [&](Json& m) { details(m, 2)["residual_raw_bytes"] = 999; },
       "float-field geometry is invalid"},
      {"float residual codec", [&](Json& m) { details(m, 2)["residual_codec"] = "lz4"; },
       "float-field geometry is invalid"},
      {"float codebook", [&](Json& m) { details(m, 2)["codebook"] = Json(); },
       "float codebook is malformed"},
      {"float exponent bytes",
       [&](Json& m) { details(m, 2)["exponent_bytes"] = *record(m, 2).find("payload_size"); }, ""},
      {"float exponent bytes + 1",
       [&](Json& m) {
         // One byte more than the payload holds. The case above sets the two equal and passes,
         // which makes the payload size an inclusive bound for the exponent part.
         details(m, 2)["exponent_bytes"] = *record(m, 2).find("payload_size")->to_int64() + 1;
       },
       "float exponent bytes exceeds its permitted range"},
      {"sizes short of the source",
       [](Json& m) { m["source"]["bytes"] = *m["source"]["bytes"].to_int64() + 1; },
       "physical totals are inconsistent"},
  };
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy per case keeps changes from piling up. The stream is serialised after the
    // change, so its length field and canonical form agree with the edited manifest and the
    // refusal comes from the field's own check.
    StreamParts parts = valid;
    c.change(parts.manifest);
    const Bytes stream = testing::stream_bytes(parts);
    if (c.message.empty()) {
      EXPECT_NO_THROW(read(stream));
    } else {
      expect_error<FormatError>([&] { read(stream); }, "private intramodel " + c.message);
    }
  }
  // The stated size must end exactly at the last payload.
  const Bytes stream = testing::stream_bytes(valid);
  // Shows that the unchanged parts pass, without which the refusals above would prove little. One
  // byte less or more in the stated size must then fail, since the payload area has to end exactly
  // there.
  EXPECT_NO_THROW(read(stream));
  for (const std::uint64_t size : {stream.size() - 1, stream.size() + 1}) {
    expect_error<FormatError>([&] { read(stream, limits_policy(), size); },
                              "private intramodel physical totals are inconsistent");
  }
}

TEST_F(PrivateStreamTest, TextLengthsCountCodePointsAndEmptyOrNullFieldsPass) {
  std::vector<Block> blocks = {testing::encode_block(tensor_bytes("U8", 500, 3), "U8", "zstd", "")};
  StreamParts parts = testing::stream_parts(blocks, "model.safetensors", 65536);
  // The reference stays usable through both reads because the records array is neither resized nor
  // replaced; later assignments go straight into `parts`.
  Json& record = parts.manifest["records"].as_array()[0];
  // 32 two-byte characters are 32 characters; the tensor and the name likewise.
  std::string dtype;
  // Makes 64 bytes but 32 code points, the longest dtype allowed: the rule table shows 33 refused.
  // A limit counted in bytes would fail here.
  for (int i = 0; i < 32; ++i) dtype += "\xC3\xA9";
  record["dtype"] = dtype;
  std::string name;
  // 4096 characters in 12288 bytes, the upper limit for both the tensor name and the source name.
  for (int i = 0; i < 4096; ++i) name += "\xE2\x82\xAC";
  record["tensor"] = name;
  parts.manifest["source"]["name"] = name;
  EXPECT_NO_THROW(read(testing::stream_bytes(parts)));
  // An empty dtype and a null tensor are valid values, though neither key may be absent. The rules
  // are not symmetric: a null dtype and an empty source name are refused.
  record["dtype"] = "";
  record["tensor"] = Json();
  EXPECT_NO_THROW(read(testing::stream_bytes(parts)));
}

TEST_F(PrivateStreamTest, HeaderAndCanonicalBytesAreCheckedBeforeAnyField) {
  std::vector<Block> blocks = {testing::encode_block(tensor_bytes("U8", 500, 3), "U8", "zstd", "")};
  StreamParts parts = testing::stream_parts(blocks, "model.safetensors", 65536);
  // A non-ASCII name forces an escape into the canonical text, giving the later cases something to
  // respell in a form that parses to the same value but has different bytes.
  parts.manifest["records"].as_array()[0]["tensor"] = "caf\xC3\xA9";
  const std::string canonical = canonical_bytes(parts.manifest);
  ASSERT_NE(canonical.find("caf\\u00e9"), std::string::npos);
  // Frames an arbitrary text as the manifest in front of the original payloads, so it can carry
  // bytes that serialising a JSON value would not produce.
  const auto with_text = [&](const std::string& text) {
    return testing::stream_bytes_with_manifest(text, parts.payloads);
  };
  // Swaps the first occurrence only. `from` must be present: a failed find gives npos, and replace
  // would then throw std::out_of_range. The assertion above guarantees this for the escaped name.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = canonical;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string label;
    Bytes stream;
    std::string message;
  };
  const Bytes full = with_text(canonical);
  Bytes wrong_magic = full;
  // Changes the last character of the magic, turning VXINTRA1 into VXINTRA2 with the rest of the
  // stream intact.
  wrong_magic[7] = '2';
  const std::string records_key = "\"records\":";
  const std::size_t records_at = canonical.find(records_key);
  std::string twice = canonical;
  // The parser accepts the repeated key, but an object holds it once, so writing it out again
  // cannot reproduce the input. Comparing bytes is what catches duplicates.
  twice.insert(records_at, "\"records\":[],");
  // The 15-byte stream is one byte short of a header, and the 40-byte one has the header and only
  // 24 manifest bytes. The byte FF cannot occur in UTF-8, so it fails as JSON, while the respelled
  // texts parse and fail only the canonical comparison.
  const std::vector<Case> cases = {
      {"empty file", {}, "archive is truncated"},
      {"15 bytes", Bytes(full.begin(), full.begin() + 15), "archive is truncated"},
      {"magic", wrong_magic, "archive header is invalid"},
      {"manifest cut", Bytes(full.begin(), full.begin() + 40), "manifest is truncated"},
      {"length 0", with_text(""), "manifest is invalid JSON"},
      {"byte FF", with_text(replaced("caf\\u00e9", "caf\xFF")), "manifest is invalid JSON"},
      {"trailing newline", with_text(canonical + "\n"), "manifest is not canonical"},
      {"leading space", with_text(" " + canonical), "manifest is not canonical"},
      {"raw e-acute", with_text(replaced("caf\\u00e9", "caf\xC3\xA9")),
       "manifest is not canonical"},
      {"upper hex", with_text(replaced("caf\\u00e9", "caf\\u00E9")), "manifest is not canonical"},
      {"BOM", with_text("\xEF\xBB\xBF" + canonical), "manifest is not canonical"},
      {"two records keys", with_text(twice), "manifest is not canonical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_error<FormatError>([&] { read(c.stream, limits_policy(), c.stream.size()); },
                              "private intramodel " + c.message);
  }
  EXPECT_NO_THROW(read(with_text(canonical)));

  // The length field is judged against the policy's manifest limit, equal passing.
  const Bytes stream = with_text(canonical);
  // A length one above the limit is reported as a bad header, not a bad manifest, so it is refused
  // on the length field before the manifest is considered.
  expect_error<FormatError>(
      [&] {
        read(stream, limits_policy(
                         {.max_manifest_bytes = static_cast<std::int64_t>(canonical.size()) - 1}));
      },
      "private intramodel archive header is invalid");
  EXPECT_NO_THROW(read(
      stream, limits_policy({.max_manifest_bytes = static_cast<std::int64_t>(canonical.size())})));
}

TEST_F(PrivateStreamTest, TheBlockSizeMustFitSixteenTimesInTheMemoryBudget) {
  std::vector<Block> blocks = {testing::encode_block(tensor_bytes("U8", 500, 3), "U8", "zstd", "")};
  // The only block has 500 bytes, yet the declared block size is the 16 MiB maximum. It is the
  // declaration that the memory rule judges, not the largest record present.
  const StreamParts parts = testing::stream_parts(blocks, "model.safetensors", MAX_BLOCK_BYTES);
  const Bytes stream = testing::stream_bytes(parts);
  // 16 * 16777216 is 268435456 bytes, or 256 MiB. Exactly that much passes and one byte less is
  // refused.
  EXPECT_NO_THROW(read(stream, limits_policy({.max_memory_bytes = 16 * MAX_BLOCK_BYTES})));
  expect_error<FormatError>(
      [&] { read(stream, limits_policy({.max_memory_bytes = 16 * MAX_BLOCK_BYTES - 1})); },
      "private intramodel block exceeds the configured memory budget");
  // The output limit bounds the source's size.
  expect_error<FormatError>([&] { read(stream, limits_policy({.max_output_bytes = 499})); },
                            "private intramodel source bytes exceeds its permitted range");
}

// ---- The record transforms ----

Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(PrivateRecordTransforms, UndoTheirLayoutsExactly) {
  // With E = 2 and n = 3, the input is the three first bytes followed by the three second bytes.
  // Output byte 3 is i = 1, k = 1, taken from raw[1 * 3 + 1] = 0C.
  EXPECT_EQ(detail::unshuffle_bytes(hex({0x01, 0x02, 0x03, 0x0B, 0x0C, 0x0D}), 2),
            hex({0x01, 0x0B, 0x02, 0x0C, 0x03, 0x0D}));
  EXPECT_EQ(detail::unshuffle_bytes({}, 4), Bytes{});
  // None of these lengths divides into whole elements: 5 by 2, 4 by 3 and 8 by 16 each leave a
  // remainder. The contents do not matter. Empty input, tested above, is not an error.
  for (const auto& [size, element] : {std::pair{5, 2}, std::pair{4, 3}, std::pair{8, 16}}) {
    expect_error<FormatError>(
        [&] { detail::unshuffle_bytes(Bytes(static_cast<std::size_t>(size)), element); },
        "private intramodel byte shuffle has invalid geometry");
  }
  // For a single byte the planes are one bit long, so the transform changes nothing.
  EXPECT_EQ(detail::join_bitplanes(hex({0x5A})), hex({0x5A}));
  // Two bytes make planes of two bits. The only set bit is stream bit 1 = 0 * 2 + 1, that is bit 0
  // of byte 1, giving 00 01.
  EXPECT_EQ(detail::join_bitplanes(hex({0x02, 0x00})), hex({0x00, 0x01}));
  EXPECT_EQ(detail::join_bitplanes({}), Bytes{});
  // The low nibbles are 1 and 2, the high ones 3 and 4: byte 0 is 3 << 4 | 1 = 0x31 and byte 1 is
  // 0x42.
  EXPECT_EQ(detail::join_nibbles(hex({1, 2, 3, 4}), 2), hex({0x31, 0x42}));
  expect_error<FormatError>(
      [] {
        detail::join_nibbles(hex({1, 2, 3}), 2);
      },
      "private intramodel nibble stream has the wrong size");
  // One 11-bit code occupies two bytes with five bits of padding. The padding is set here and does
  // not affect the result of 2047.
  EXPECT_EQ(detail::unpack_codes(hex({0xFF, 0xFF}), 11, 1), std::vector<std::uint32_t>{2047});
  EXPECT_EQ(detail::unpack_codes(hex({0x21}), 4, 2), (std::vector<std::uint32_t>{1, 2}));
  expect_error<FormatError>([] { detail::unpack_codes(hex({0xFF}), 11, 1); },
                            "private intramodel packed-code stream has the wrong size");
  // Groups come in ascending order of exponent. Symbol 0 occurs once and owns the first byte, 0A;
  // symbol 1 occurs twice and owns 0B and 0C. Walking the symbols 1, 0, 1 and taking the next byte
  // of each group gives 0B, 0A, 0C.
  EXPECT_EQ(detail::expand_grouped_residual(hex({0xA, 0xB, 0xC}), hex({1, 0, 1}), 256),
            hex({0xB, 0xA, 0xC}));
  expect_error<FormatError>(
      [] {
        detail::expand_grouped_residual(hex({0xA, 0xB}), hex({1, 0, 1}), 256);
      },
      "private intramodel grouped residual has the wrong size");
  // A symbol outside the alphabet leaves its byte unclaimed.
  expect_error<IntegrityError>(
      [] {
        detail::expand_grouped_residual(hex({0xA, 0xB}), hex({1, 40}), 32);
      },
      "private intramodel grouped residual was not consumed");
}

TEST(PrivateRecordTransforms, FloatFieldsJoinSignExponentAndMantissa) {
  // All three inputs encode -1.0. The top bit of the residual is the sign and the rest is the
  // mantissa: 0x80 with exponent 127 becomes 0xBF80, stored low byte first. For F16 the residual
  // is an 11-bit code, so its sign is bit 10, which is 0x0400.
  EXPECT_EQ(detail::join_float_field(hex({127}), hex({0x80}), "BF16"), hex({0x80, 0xBF}));
  EXPECT_EQ(detail::join_float_field(hex({15}), hex({0x00, 0x04}), "F16"), hex({0x00, 0xBC}));
  EXPECT_EQ(detail::join_float_field(hex({127}), hex({0x00, 0x00, 0x80}), "F32"),
            hex({0x00, 0x00, 0x80, 0xBF}));
  // One exponent symbol calls for one residual byte in BF16, 11 bits in two bytes in F16, and
  // three bytes in F32. The F16 message is that of unpack_codes, which does the length check for
  // that type.
  const struct {
    std::string dtype;
    Bytes residual;
    std::string message;
  } errors[] = {
      {"BF16", hex({1, 2}), "BF16 residual has the wrong size"},
      {"F16", hex({1}), "packed-code stream has the wrong size"},
      {"F32", hex({1, 2}), "F32 residual has the wrong size"},
      {"F64", hex({1}), "float field uses an unsupported dtype"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.dtype);
    expect_error<FormatError>([&] { detail::join_float_field(hex({127}), e.residual, e.dtype); },
                              "private intramodel " + e.message);
  }
}

TEST(PrivateRecordTransforms, CodebooksAreJudgedEntryByEntryAgainstTheSymbolCount) {
  const auto book = [](const std::string& text) { return base::parse_json(text); };
  // Pairs are symbol and count. The result has one weight per alphabet entry, with 0 for symbols
  // that are not listed, and the counts 3 + 1 match the four symbols.
  const std::vector<float> weights = detail::codebook_weights(book("[[0,3],[2,1]]"), 4, 4);
  EXPECT_EQ(weights, (std::vector<float>{3, 0, 1, 0}));
  // With four symbols and an alphabet of four, counts adding up to 5 exceed the total and 3 fall
  // short of it. An empty codebook is refused even for zero symbols, although the sums would
  // agree. Symbols must ascend, counts must be at least 1, and true does not pass for the integer
  // 1.
  const struct {
    std::string text;
    std::int64_t symbols;
    std::string message;
  } cases[] = {
      {"[[2,1],[0,3]]", 4, "ANS codebook is malformed"},
      {"[[0,0]]", 4, "ANS codebook is malformed"},
      {"[[0,true]]", 4, "ANS codebook is malformed"},
      {"[[true,4]]", 4, "ANS codebook is malformed"},
      {"[[4,4]]", 4, "ANS codebook is malformed"},
      {"[[0,4,1]]", 4, "ANS codebook is malformed"},
      {"[[0,1],[1,1],[2,1],[3,1],[3,1]]", 4, "ANS codebook is malformed"},
      {"{}", 4, "ANS codebook is malformed"},
      {"[[0,3],[1,2]]", 4, "ANS codebook exceeds its symbol count"},
      // The running total is judged before a later malformed entry.
      {"[[0,5],[0,0]]", 4, "ANS codebook exceeds its symbol count"},
      {"[[0,123456789012345678901234567890]]", 4, "ANS codebook exceeds its symbol count"},
      {"[[0,3]]", 4, "ANS codebook has the wrong symbol count"},
      {"[]", 0, "ANS codebook has the wrong symbol count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_error<FormatError>([&] { detail::codebook_weights(book(c.text), 4, c.symbols); },
                              "private intramodel " + c.message);
  }
}

TEST(PrivateRecordTransforms, AnsStreamsMustBeWholeWordsAndBeConsumedExactly) {
  const Bytes symbols = hex({1, 2, 3, 0, 15, 15, 15, 15, 2, 2});
  const zediduradi_codec::EntropyStream stream = zediduradi_codec::ans_encode_symbols(symbols, 16);
  const Json codebook = zediduradi_codec::sparse_codebook_json(stream.sparse);
  EXPECT_EQ(detail::ans_decode(stream.compressed, codebook, 16, 10), symbols);
  // Six bytes are not a whole number of four-byte words, so the payload is refused for its length
  // before its content matters.
  expect_error<FormatError>([&] { detail::ans_decode(Bytes(6, 1), codebook, 16, 10); },
                            "private intramodel ANS payload is not word aligned");
  // Decoding works from the last word towards the first. A word added in front therefore leaves
  // the ten symbols unchanged and is simply left over, which is reported as an integrity error
  // rather than a format error.
  Bytes longer = hex({0x11, 0x22, 0x33, 0x44});
  longer.insert(longer.end(), stream.compressed.begin(), stream.compressed.end());
  expect_error<IntegrityError>([&] { detail::ans_decode(longer, codebook, 16, 10); },
                               "private intramodel ANS stream was not consumed exactly");
  Bytes zero_top = stream.compressed;
  // The last word is where decoding starts, and a zero there is not accepted, so this fails as
  // undecodable instead of yielding other symbols.
  std::fill(zero_top.end() - 4, zero_top.end(), 0);
  expect_error<FormatError>([&] { detail::ans_decode(zero_top, codebook, 16, 10); },
                            "private intramodel ANS payload cannot be decoded");
}

// ---- The restore ----

TEST_F(PrivateStreamTest, AnExistingDestinationIsRefusedBeforeTheStreamIsRead) {
  // These three bytes would fail as a truncated archive. Getting the destination error instead
  // shows that the destination is checked first.
  const Bytes not_a_stream = hex({1, 2, 3});
  const fs::path file = dir.path() / "exists.safetensors";
  write(hex({9}), "exists.safetensors");
  const fs::path dangling = dir.path() / "dangling.safetensors";
  // A test that follows links would call this path absent. The restore has to look at the link
  // itself; otherwise creating the file could write through to "missing", which the check after
  // the loop rules out.
  base::make_symlink(dir.path() / "missing", dangling);
  for (const fs::path& destination : {file, dangling}) {
    expect_error<VelloxError>([&] { restore(not_a_stream, destination); },
                              "private intramodel destination already exists");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  // A bad stream leaves no file behind.
  const fs::path fresh = dir.path() / "fresh.safetensors";
  expect_error<FormatError>([&] { restore(not_a_stream, fresh); },
                            "private intramodel archive is truncated");
  // Looks at the path without following links, so a leftover link would be noticed too. The
  // manifest must therefore be accepted before the destination is created.
  EXPECT_FALSE(base::lstat_path(fresh));
}

TEST_F(PrivateStreamTest, AFailingRecordLeavesTheVerifiedRecordsBeforeIt) {
  std::vector<Block> blocks;
  std::vector<Bytes> raws;
  for (std::uint32_t i = 0; i < 3; ++i) {
    raws.push_back(tensor_bytes("U8", 65536, 60 + i));
    blocks.push_back(testing::encode_block(raws.back(), "U8", "zstd", ""));
  }
  // Hashing the blocks in sequence gives the digest of their concatenation, without building the
  // whole file.
  base::Sha256 whole;
  for (const Bytes& raw : raws) whole.update(raw);
  const StreamParts valid =
      testing::stream_parts(blocks, "model.safetensors", 65536, whole.finish_hex());
  // Compares with exactly the first `records` blocks, so bytes of the failing record, or a
  // preallocated tail, would also count as a mismatch.
  const auto expect_prefix = [&](const fs::path& out, std::size_t records) {
    Bytes expected;
    for (std::size_t i = 0; i < records; ++i)
      expected.insert(expected.end(), raws[i].begin(), raws[i].end());
    EXPECT_EQ(base::read_file_bounded(out, 1 << 20), expected);
  };

  // A stream shorter than the size its caller stated fails at the first cut payload.
  {
    const Bytes stream = testing::stream_bytes(valid);
    const fs::path out = dir.path() / "cut.safetensors";
    // Ten bytes are missing from the third payload while the stated size stays the full one. The
    // manifest thus passes, two records are restored, and the read of the third comes up short.
    const Bytes cut(stream.begin(), stream.end() - 10);
    expect_error<FormatError>([&] { restore(cut, out, stream.size()); },
                              "private intramodel payload is truncated");
    expect_prefix(out, 2);
  }
  // A damaged frame in the second record.
  {
    StreamParts parts = valid;
    // Flips bits in the middle of the frame and in byte 4, the frame header descriptor that
    // follows zstd's four-byte magic number. The payload keeps its length, so the manifest still
    // fits and the damage shows only when the record is decoded.
    parts.payloads[1][parts.payloads[1].size() / 2] ^= 0xFF;
    parts.payloads[1][4] ^= 0x40;
    const fs::path out = dir.path() / "damaged.safetensors";
    try {
      restore(testing::stream_bytes(parts), out);
      ADD_FAILURE() << "damaged frame restored";
    } catch (const IntegrityError& error) {
      EXPECT_STREQ(error.what(), "private intramodel Zstandard payload is invalid");
      // Checks that the decompressor's error is kept as the nested cause. With nothing nested,
      // rethrow_if_nested would throw nothing and the expectation would fail.
      EXPECT_THROW(std::rethrow_if_nested(error), base::CompressionError);
    }
    expect_prefix(out, 1);
  }
  // A frame of fewer bytes than the record's size.
  {
    StreamParts parts = valid;
    // A sound frame of 65535 bytes decompresses without error, so only the comparison with the
    // record's size can catch it. The payload length has changed, and the manifest must be
    // refitted or it would be refused before a record is reached.
    parts.payloads[1] = base::zstd_compress(Bytes(raws[1].begin(), raws[1].end() - 1));
    testing::refit_payloads(parts);
    const fs::path out = dir.path() / "short.safetensors";
    expect_error<IntegrityError>([&] { restore(testing::stream_bytes(parts), out); },
                                 "private intramodel record restored the wrong size");
    expect_prefix(out, 1);
  }
  // A frame of more bytes than the record's size fails inside the decompressor.
  {
    StreamParts parts = valid;
    Bytes more = raws[1];
    more.push_back(0);
    parts.payloads[1] = base::zstd_compress(more);
    testing::refit_payloads(parts);
    const fs::path out = dir.path() / "long.safetensors";
    expect_error<IntegrityError>([&] { restore(testing::stream_bytes(parts), out); },
                                 "private intramodel Zstandard payload is invalid");
  }
  // A record whose bytes do not match its digest.
  {
    StreamParts parts = valid;
    // A well-formed digest, but of another block. Record 2 decodes to its right bytes and is still
    // rejected before being written, which leaves two records on disk.
    parts.manifest["records"].as_array()[2]["sha256"] = base::sha256_hex(raws[0]);
    const fs::path out = dir.path() / "digest.safetensors";
    expect_error<IntegrityError>([&] { restore(testing::stream_bytes(parts), out); },
                                 "private intramodel record fails SHA-256 verification");
    expect_prefix(out, 2);
  }
  // Every record right, the whole file not: it is complete on disk and reported.
  {
    StreamParts parts = valid;
    // Sixty-four lower-case hexadecimal characters pass the manifest's format check, so the
    // mismatch appears only after all three records are written.
    parts.manifest["source"]["sha256"] = std::string(64, 'a');
    const fs::path out = dir.path() / "whole.safetensors";
    expect_error<IntegrityError>([&] { restore(testing::stream_bytes(parts), out); },
                                 "private intramodel source fails SHA-256 verification");
    expect_prefix(out, 3);
  }
  // A disabled policy with its limits does not stop the restore.
  const fs::path out = dir.path() / "ok.safetensors";
  EXPECT_TRUE(restore(testing::stream_bytes(valid), out, {},
                      private_mlx_policy::disabled_private_mlx_policy())
                  .find("verified")
                  ->as_bool());
  expect_prefix(out, 3);
}

TEST_F(PrivateStreamTest, DecoderFailuresOfEntropyRecordsPassThroughTheRestore) {
  const Bytes raw = tensor_bytes("BF16", 4096, 5);
  // A grouped residual whose frame holds one byte fewer than the elements.
  Block block = testing::encode_block(raw, "BF16", "float-field-ans-v1", "grouped-zstd");
  // A float-field payload is the exponent stream followed at once by the residual. This length is
  // the only mark of where one ends and the other begins.
  const std::int64_t exponent_bytes = *block.details.find("exponent_bytes")->to_int64();
  const Bytes grouped = base::zstd_decompress_frame(
      base::ByteView(block.payload).subspan(static_cast<std::size_t>(exponent_bytes)), 1 << 20);
  Bytes payload(block.payload.begin(), block.payload.begin() + exponent_bytes);
  // Recompresses 2047 of the 2048 residual bytes as a valid frame. The details still declare the
  // full number, so the manifest passes and the fault surfaces only when the bytes are handed out
  // to their elements. The decoder's error reaches the caller unchanged, unlike a zstd failure.
  const Bytes shorter = base::zstd_compress(base::ByteView(grouped).first(grouped.size() - 1));
  payload.insert(payload.end(), shorter.begin(), shorter.end());
  block.payload = payload;
  const StreamParts parts = testing::stream_parts({block}, "model.safetensors", 65536);
  expect_error<FormatError>(
      [&] { restore(testing::stream_bytes(parts), dir.path() / "g.safetensors"); },
      "private intramodel grouped residual has the wrong size");
}

// The restore's peak resident memory for a file many times larger than its memory budget,
// measured in a child process from a reset peak so that nothing of the test's own memory counts.
TEST_F(PrivateStreamTest, MemoryStaysWithinTheBudgetForAFileLargerThanIt) {
  const std::int64_t budget = private_mlx_policy::MIN_MEMORY_BYTES;  // 128 MiB
  const std::int64_t block_size = budget / 16;                       // 8 MiB
  const std::size_t records = 48;                                    // 384 MiB restored
  // One block repeated: a zstd record of model-like bytes.
  const Bytes raw = tensor_bytes("U8", static_cast<std::size_t>(block_size), 77);
  // The records share the same content but have payload ranges of their own, so the restore does
  // the full work of 48 records while the test encodes just one.
  const Block block = testing::encode_block(raw, "U8", "zstd", "");
  std::vector<Block> blocks(records, block);
  base::Sha256 whole;
  for (std::size_t i = 0; i < records; ++i) whole.update(raw);
  const StreamParts parts =
      testing::stream_parts(blocks, "large.safetensors", block_size, whole.finish_hex());
  const fs::path stream_path = write(testing::stream_bytes(parts), "large.vxintra");
  const std::uint64_t stream_size = fs::file_size(stream_path);
  const fs::path out = dir.path() / "large.safetensors";
  blocks = {};

  // After fork the child's variables are its own, so the measured peak has to come back through a
  // pipe.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // On Linux, writing 5 here resets the process's peak resident size to its current value.
    // Without this the high-water mark could reflect the memory used to build the stream.
    std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    // Finds the line beginning with `key` and reads the number after it, in KiB. It gives 0 when
    // the status file cannot be opened or has no such line.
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
    // Taken after the reset and before the restore; it holds the pages inherited from the parent,
    // which are subtracted from the peak.
    const std::uint64_t start_kib = resident_kib("VmRSS:");
    std::uint64_t peak_kib = 0;
    try {
      base::UniqueFd fd = base::open_file(stream_path, O_RDONLY);
      restore_private_zediduradi_stream(fd.get(), stream_size, out,
                                        limits_policy({.max_memory_bytes = budget}));
      const std::uint64_t high_kib = resident_kib("VmHWM:");
      // Guards the unsigned subtraction, which would wrap if the peak were not above the start.
      // The fallback is 1 and not 0, because the parent takes 0 to mean that nothing was measured.
      peak_kib = high_kib > start_kib ? high_kib - start_kib : 1;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "restore failed: %s\n", error.what());
      // _exit does not flush stdio, so the message has to be pushed out first. It also runs no
      // destructors or exit handlers, which keeps the child from tearing down the fixture and its
      // directory while the parent still needs them.
      std::fflush(stderr);
      _exit(1);
    }
    (void)!::write(pipe_fds[1], &peak_kib, sizeof peak_kib);
    _exit(0);
  }
  // The parent must drop its own write end before reading. Otherwise a child that dies without
  // writing would leave the read waiting for ever instead of seeing the end of the pipe.
  close(pipe_fds[1]);
  std::uint64_t peak_kib = 0;
  const ssize_t got = ::read(pipe_fds[0], &peak_kib, sizeof peak_kib);
  close(pipe_fds[0]);
  int status = 0;
  // Collects the child before the measurement is judged, so a failed restore is reported through
  // its exit status and not as a short read.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof peak_kib));
  // Confirms that the measured run did all its work: 48 blocks of 8 MiB are 402653184 bytes.
  EXPECT_EQ(fs::file_size(out), records * raw.size());
  // The file is three times the budget; the restore stayed within it (freed blocks that a
  // sanitizer keeps in quarantine included).
  EXPECT_GT(peak_kib, 0u);
  // Converts KiB to bytes before comparing: the growth must stay under 134217728 bytes, so holding
  // the whole restored file in memory would fail.
  EXPECT_LT(peak_kib * 1024, static_cast<std::uint64_t>(budget));
}

}  // namespace
}  // namespace vellox::private_zediduradi_reader
