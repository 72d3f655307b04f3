/*
 * Packs model files into archives, reads their index and restores them, checking every outcome
 * against files built in memory. An archive is an eight-byte magic, a little-endian 64-bit index
 * length, a compact JSON index and then the payload, so hand-built archives can break one field at
 * a time. The later restore tests take a one-worker run as the expected answer and demand the same
 * error, callback calls and restored bytes from runs with more workers. Worker count and injected
 * file-system faults live outside the tests, so code that sets them must put them back before the
 * next run.
 */
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "codec_kernels/testing/ans_encoder.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::zediduradi_codec {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::TempDir;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// ---- Fixtures: model files written byte by byte ----

void put_u32(Bytes& out, std::uint32_t value) { base::store_le<std::uint32_t>(out, value); }
// Writes the length field of both formats built here: the safetensors header length and the
// archive index length are eight little-endian bytes.
void put_u64(Bytes& out, std::uint64_t value) { base::store_le<std::uint64_t>(out, value); }

using vellox::testing::gguf_file;
using vellox::testing::GgufTensor;

// One tensor for safetensors_file. The shape comes from elements and the offsets from data.size(),
// so the caller keeps the two in step: 1000 I8 elements go with 1000 bytes, 16384 F32 elements
// with 65536.
struct StTensor {
  std::string name;
  std::string dtype;
  std::uint64_t elements;
  Bytes data;
};

// Builds a safetensors file in memory: header length, JSON header, then the tensor data back to
// back. The offsets count from the start of the data area and not of the file, so they can be
// worked out before the header's own length is known.
Bytes safetensors_file(const std::vector<StTensor>& tensors) {
  Json header = Json::object();
  std::uint64_t at = 0;
  for (const StTensor& tensor : tensors) {
    Json entry = Json::object();
    entry["dtype"] = tensor.dtype;
    entry["shape"] = JsonArray{Json(tensor.elements)};
    // The end offset is exclusive. Tensors of 4 and 6 bytes get the ranges 0 to 4 and 4 to 10,
    // with no padding between them.
    entry["data_offsets"] = JsonArray{Json(at), Json(at + tensor.data.size())};
    header[tensor.name] = std::move(entry);
    at += tensor.data.size();
  }
  const std::string text = base::write_json(header);
  Bytes out;
  put_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
  // The data must follow in the order of the vector, since that is the order in which the offsets
  // were added up. The order of the keys in the JSON text does not matter.
  for (const StTensor& tensor : tensors)
    out.insert(out.end(), tensor.data.begin(), tensor.data.end());
  return out;
}

// Replaces whatever the path held, so a test can damage a file and later write it whole again.
// Returning the path lets the call stand inside the call that uses the file.
fs::path write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the stream has to be closed before its state is tested.
  // Otherwise a failed last write would go unnoticed and the test would run on a short fixture.
  out.close();
  if (!out) throw std::runtime_error("cannot write fixture " + path.string());
  return path;
}

// A file that cannot be opened reads as empty bytes, just like an empty file, so an empty result
// does not show that the file exists.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Weights that look trained: normal values around zero, as F32, F16 and BF16 bit patterns.
std::vector<float> weights(std::size_t count, unsigned seed) {
  // The seed fixes the sequence: the same count and seed give the same bytes again, which the
  // tests for repeated tensors rely on. Tensors that must not turn into references of one another
  // get different seeds.
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> out(count);
  for (float& value : out) value = normal(random);
  return out;
}
// Stores the bit pattern, not a conversion, so every value survives exactly. 1.0f is 0x3F800000
// and becomes the bytes 00 00 80 3F.
Bytes f32_bytes(const std::vector<float>& values) {
  Bytes out;
  for (const float value : values) put_u32(out, std::bit_cast<std::uint32_t>(value));
  return out;
}
// Keeps the upper 16 bits of the F32 pattern, low byte first, which cuts the mantissa off instead
// of rounding it. 1.0f is 0x3F800000 and becomes 80 3F.
Bytes bf16_bytes(const std::vector<float>& values) {
  Bytes out;
  for (const float value : values) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    out.push_back(static_cast<std::uint8_t>(bits >> 24));
  }
  return out;
}
// Unlike bf16_bytes this is a real conversion with rounding, because F16 has a narrower exponent
// and the F32 bits cannot just be cut. 1.0f becomes 0x3C00, stored as 00 3C.
Bytes f16_bytes(const std::vector<float>& values) {
  Bytes out;
  for (const float value : values) {
    const _Float16 half = static_cast<_Float16>(value);
    const auto bits = std::bit_cast<std::uint16_t>(half);
    out.push_back(static_cast<std::uint8_t>(bits));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}
// Q8_0 blocks: an F16 scale, then 32 signed codes.
Bytes q8_0_bytes(std::size_t blocks, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 30.0f);
  Bytes out;
  for (std::size_t b = 0; b < blocks; ++b) {
    // The scale runs through seven values, from 0.01 when b % 7 is 0 up to 0.016 when it is 6, so
    // neighbouring blocks differ in their scale while the set of scales stays small.
    const auto scale =
        std::bit_cast<std::uint16_t>(static_cast<_Float16>(0.01f + 0.001f * (b % 7)));
    out.push_back(static_cast<std::uint8_t>(scale));
    out.push_back(static_cast<std::uint8_t>(scale >> 8));
    for (int i = 0; i < 32; ++i) {
      // With a standard deviation of 30 a draw beyond 127 is rare but possible. The clamp keeps
      // the code within what int8_t can hold before the cast.
      const int code = std::clamp(static_cast<int>(normal(random)), -127, 127);
      out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(code)));
    }
  }
  return out;
}
// Takes the low byte of each generator output, which gives bytes without a pattern that zstd could
// use. Tests use it where a record should stay raw or where the content is of no interest.
Bytes pattern(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(count);
  for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

// ---- Fixtures: payload files assembled by hand ----

Json record(std::string codec, std::uint64_t offset, std::uint64_t size,
            std::uint64_t payload_offset, std::uint64_t payload_size, ByteView raw,
            Json details = Json::object()) {
  // Describes untyped bytes: dtype BYTES with a null tensor, which is also how the packer labels
  // padding between tensors. A caller that wants something else changes the returned object.
  Json out = Json::object();
  out["codec"] = std::move(codec);
  out["details"] = std::move(details);
  out["dtype"] = "BYTES";
  out["offset"] = offset;
  out["payload_offset"] = payload_offset;
  out["payload_size"] = payload_size;
  // The digest covers the restored bytes and not the stored payload, so a zstd record and a raw
  // record of the same content carry the same digest.
  out["sha256"] = base::sha256_hex(raw);
  out["size"] = size;
  out["tensor"] = nullptr;
  return out;
}

// The byte count and digest describe the restored source file, not the archive. The index reader
// compares the count with the record table but accepts any text as digest, which is why some tests
// pass a plain "x"; the digest matters once a file is restored.
Json manifest(JsonArray records, std::uint64_t bytes, std::string sha256) {
  Json out = Json::object();
  out["block_size"] = 65536;
  out["format"] = std::string(EXPERIMENT_FORMAT);
  out["records"] = std::move(records);
  Json source = Json::object();
  source["bytes"] = bytes;
  source["container"] = "safetensors";
  source["name"] = "m.safetensors";
  source["sha256"] = std::move(sha256);
  out["source"] = std::move(source);
  out["version"] = 1;
  out["zstd_level"] = 9;
  return out;
}

// Takes the index as text, so that a test can store something that is not valid JSON. The length
// field always fits the text given here; tests that need a wrong length patch the file afterwards.
Bytes payload_text(std::string_view index, ByteView payload) {
  Bytes out = base::to_bytes(MAGIC);
  put_u64(out, index.size());
  out.insert(out.end(), index.begin(), index.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// Uses the compact form, the same one the packer writes, and computes the length anew. An edited
// index therefore gets a matching length field, and only the edit itself can be refused.
Bytes payload_file(const Json& index, ByteView payload) {
  return payload_text(compact_json_bytes(index), payload);
}

// "abc" stored raw, then "abc" again as a reference, then "zz" as one zstd frame.
struct SmallArchive {
  Json index;
  // Holds "abc" followed by the zstd frame. The reference record in the middle adds nothing here.
  Bytes payload;
  Bytes restored;
};
// Builds three records that cover the eight bytes "abcabczz": offsets 0, 3 and 6 with sizes 3, 3
// and 2. It is the smallest archive here with all three kinds of record, and the refusal tests
// start from it.
SmallArchive small_archive() {
  const Bytes abc = base::to_bytes("abc");
  const Bytes zz = base::to_bytes("zz");
  // The level differs from the zstd_level in the manifest. A zstd frame can be decoded without
  // knowing its level, so the record restores all the same.
  const Bytes frame = base::zstd_compress(zz, {.level = 3});
  Json details = Json::object();
  // A position in the restored file, not in the payload: the reference copies the bytes from 0 up
  // to 3 of what has already been restored.
  details["source_offset"] = 0;
  // The reference and the zstd record share payload offset 3. A reference stores nothing, so the
  // next record's payload starts where the reference's did and the payload ranges stay contiguous.
  JsonArray records{record("raw", 0, 3, 0, 3, abc),
                    record("reference-v1", 3, 3, 3, 0, abc, details),
                    record("zstd", 6, 2, 3, frame.size(), zz)};
  SmallArchive out;
  out.restored = base::to_bytes("abcabczz");
  out.index = manifest(std::move(records), 8, base::sha256_hex(out.restored));
  out.payload = abc;
  out.payload.insert(out.payload.end(), frame.begin(), frame.end());
  return out;
}

// The memory source ends with this call, and callers often pass a temporary file buffer, so the
// returned IndexRead must own its manifest and not point into either.
IndexRead read_index(const Bytes& file) {
  const base::MemorySource source(file);
  return read_zediduradi_index(source, file.size());
}

// The message of the FormatError that `call` throws; another outcome is shown instead.
std::string format_error(const std::function<void()>& call) {
  // An exception of another type gets the prefix "other error: ", so a comparison with the
  // expected text fails even when the wrong type carries the right message, and the test output
  // shows what was thrown.
  try {
    call();
  } catch (const FormatError& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("other error: ") + error.what();
  }
  // Also the expected text of cases that must be accepted, so one comparison serves accepted and
  // refused input.
  return "(no error)";
}

// ---- Compact JSON, paths, publication, digests ----

TEST(ZediduradiCompactJson, WritesSortedAsciiWithoutWhiteSpace) {
  Json object = Json::object();
  // Inserted out of order, so the expected text below shows that the writer sorts its keys.
  object["b"] = 1;
  object["a"] = JsonArray{Json(1), Json(2)};
  object["\xc3\xa9"] = "x";
  const std::string encoded = compact_json_bytes(object);
  EXPECT_EQ(encoded, R"({"a":[1,2],"b":1,"\u00e9":"x"})");
  // The key of two UTF-8 bytes grows into a six-character escape. Index sizes must therefore be
  // taken from the encoded text, not from the values.
  EXPECT_EQ(encoded.size(), 30u);

  struct Case {
    Json value;
    const char* text;
  };
  Json nested = Json::object();
  nested["z"] = Json::object();
  nested["z"]["y"] = true;
  nested["z"]["x"] = nullptr;
  // The escape rules at their edges: the control byte 0x7F is escaped although JSON does not ask
  // for it, while the slash stays as it is. A character beyond 16 bits becomes a surrogate pair:
  // U+1F600 less 0x10000 is 0xF600, whose upper ten bits give d83d and lower ten bits de00.
  for (const Case& c : std::vector<Case>{
           {Json::object(), "{}"},
           {Json::array(), "[]"},
           {Json("a\nb"), R"("a\nb")"},
           {Json("\x1f"), R"("\u001f")"},
           {Json("\x7f/\"\\"), R"("\u007f/\"\\")"},
           {Json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
           {Json(-12345678901234LL), "-12345678901234"},
           {nested, R"({"z":{"x":null,"y":true}})"},
       }) {
    EXPECT_EQ(compact_json_bytes(c.value), c.text);
  }
}

// The path is resolved as text, so "models/.." vanishes whether or not such a directory exists. A
// parent step at the root stays at the root, and a trailing slash is dropped; fs::path would
// otherwise treat "/x/" and "/x" as different.
TEST(ZediduradiPaths, AbsoluteAndNormalisedAsText) {
  const char* home = std::getenv("HOME");
  // The first expectation is built from HOME, so the test has to stop here when the variable is
  // not set.
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(as_path("~/models/../a.gguf"), fs::path(home) / "a.gguf");
  EXPECT_EQ(as_path("a//b/./c"), fs::current_path() / "a" / "b" / "c");
  EXPECT_EQ(as_path("/../x/"), fs::path("/x"));
  EXPECT_EQ(as_path("/"), fs::path("/"));
}

// Covers both ways of putting a finished temporary under its final name. Without overwrite an
// existing name wins and nothing changes; with overwrite the old file is replaced. After a success
// the temporary name is gone either way.
TEST(ZediduradiPublish, LinksWithoutOverwriteAndRenamesWithIt) {
  TempDir dir;
  const fs::path temporary = write_file(dir / ".t", base::to_bytes("new"));
  const fs::path existing = write_file(dir / "d", base::to_bytes("old"));
  try {
    publish_file(temporary, existing, false);
    FAIL() << "published over an existing file";
  } catch (const VelloxError& error) {
    EXPECT_EQ(error.what(),
              "zediduradi destination appeared during publication: " + existing.string());
    try {
      // The message names the destination and the nested exception carries the system's reason. If
      // nothing is nested, this call returns and the next line fails the test.
      std::rethrow_if_nested(error);
      FAIL() << "no cause attached";
    } catch (const std::system_error& cause) {
      EXPECT_EQ(cause.code(), std::errc::file_exists);
    }
  }
  EXPECT_EQ(read_file(existing), base::to_bytes("old"));
  // A refusal leaves the temporary where it was, so removing it is the job of whoever called
  // publish_file.
  EXPECT_EQ(read_file(temporary), base::to_bytes("new"));

  // A dangling link at the destination also refuses the link.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The link points at nothing, so a check that follows links would find the name free. The
  // directory entry itself has to cause the refusal.
  EXPECT_THROW(publish_file(temporary, dir / "dangling", false), VelloxError);

  publish_file(temporary, dir / "fresh", false);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(read_file(dir / "fresh"), base::to_bytes("new"));

  // Reuses the file published one step before as the temporary, so "existing" goes from "old" to
  // "new" and the source name disappears.
  publish_file(dir / "fresh", existing, true);
  EXPECT_FALSE(fs::exists(dir / "fresh"));
  EXPECT_EQ(read_file(existing), base::to_bytes("new"));
}

TEST(ZediduradiDigests, FileAndBytes) {
  TempDir dir;
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(detail::sha256(write_file(dir / "empty", {})), empty);
  EXPECT_EQ(bytes_sha256({}), empty);
  // One byte more than 8 MiB, so the file digest has to cope with a long input that does not end
  // on a round size. The digest of the same bytes in memory is the expected value.
  const Bytes block = pattern(8388608 + 1, 3);
  EXPECT_EQ(detail::sha256(write_file(dir / "big", block)), base::sha256_hex(block));
}

TEST(ZediduradiIndexTemplate, SplitsAroundTheRecordsMarkerOnly) {
  // The prefix ends right after the opening bracket of the records and the suffix starts with the
  // closing one. Record texts can thus be written between the two, and with none the joined text
  // is the compact manifest with its empty list.
  const detail::IndexFrame frame = detail::split_manifest_template(manifest({}, 0, "x"));
  EXPECT_EQ(frame.prefix,
            R"({"block_size":65536,"format":"vellox-intramodel-experiment","records":[)");
  EXPECT_EQ(frame.suffix,
            R"(],"source":{"bytes":0,"container":"safetensors","name":"m.safetensors",)"
            R"("sha256":"x"},"version":1,"zstd_level":9})");
  // With a record already in the list, the empty list to split at is no longer in the text. That
  // is a caller's mistake and not bad input, hence std::logic_error and not FormatError.
  Json lost = manifest({}, 0, "x");
  lost["records"] = JsonArray{Json(1)};
  EXPECT_THAT([&] { detail::split_manifest_template(lost); },
              ThrowsMessage<std::logic_error>(
                  StrEq("canonical manifest template lost its records marker")));
}

// ---- Baseline candidates and dispatch ----

TEST(ZediduradiRecords, ChoosesTheCheapestBaseline) {
  // A candidate's price is its payload plus the compact text of its details, because both end up
  // in the archive. Empty details cost the two bytes of "{}", so 4096 bytes of noise stored raw
  // cost 4098.
  const ZstdCompressor compressor(9);
  const Candidate empty = encode_zediduradi_record({}, "BYTES", compressor);
  EXPECT_EQ(empty.codec, "raw");
  EXPECT_TRUE(empty.payload.empty());
  EXPECT_EQ(compact_json_bytes(empty.details), "{}");
  EXPECT_EQ(empty.decision_bytes, 2u);

  // zstd cannot shorten noise, and its frame adds bytes of its own, so the raw candidate is the
  // cheaper one.
  const Bytes noise = pattern(4096, 1);
  const Candidate incompressible = encode_zediduradi_record(noise, "BYTES", compressor);
  EXPECT_EQ(incompressible.codec, "raw");
  EXPECT_EQ(incompressible.payload, noise);
  EXPECT_EQ(incompressible.decision_bytes, 4098u);

  const Bytes zeros(100000, 0);
  // The task form takes a level where the other takes a compressor. Its payload has to be byte for
  // byte what a plain compression at that level gives.
  const Candidate compressible = encode_zediduradi_record_task(zeros, "BYTES", 9);
  EXPECT_EQ(compressible.codec, "zstd");
  EXPECT_EQ(compressible.payload, base::zstd_compress(zeros, {.level = 9}));
  EXPECT_EQ(compressible.decision_bytes, compressible.payload.size() + 2);
}

TEST(ZediduradiRecords, DecodesBaselinesAndRefusesUnknownCodecs) {
  const ZstdDecompressor decompressor;
  const Bytes text = base::to_bytes("hello hello hello hello");
  Json raw = Json::object();
  raw["codec"] = "raw";
  raw["size"] = text.size();
  EXPECT_EQ(decode_zediduradi_record(text, raw, decompressor), text);
  // The record says 23 bytes and the payload has none, yet the raw path returns the empty payload
  // without an error. Comparing the result with "size" is left to the caller, as restore_archive
  // does.
  EXPECT_TRUE(decode_zediduradi_record({}, raw, decompressor).empty());

  Json zstd = raw;
  zstd["codec"] = "zstd";
  const Bytes frame = base::zstd_compress(text, {.level = 9});
  EXPECT_EQ(decode_zediduradi_record(frame, zstd, decompressor), text);
  // A frame holding more than "size" bytes is refused by the bounded decompression.
  zstd["size"] = text.size() - 1;
  EXPECT_THROW(decode_zediduradi_record(frame, zstd, decompressor), base::CompressionError);
  zstd["size"] = text.size();
  // A frame that lacks its last byte must fail and not return the part that could be decoded.
  Bytes cut(frame.begin(), frame.end() - 1);
  EXPECT_THROW(decode_zediduradi_record(cut, zstd, decompressor), base::CompressionError);

  struct Case {
    Json codec;
    const char* message;
  };
  // References are refused here as well: this function sees one payload, while a reference needs
  // the bytes restored before it. In the message, text stands in single quotes with newlines and
  // quotes written as hex escapes, and a number stands bare.
  for (const Case& c : std::vector<Case>{
           {Json("lz4"), "unsupported intramodel codec: 'lz4'"},
           {Json("reference-v1"), "unsupported intramodel codec: 'reference-v1'"},
           {Json(7), "unsupported intramodel codec: 7"},
           {Json("a\n'"), "unsupported intramodel codec: 'a\\x0a\\x27'"},
       }) {
    Json unknown = raw;
    unknown["codec"] = c.codec;
    EXPECT_THAT([&] { decode_zediduradi_record(text, unknown, decompressor); },
                ThrowsMessage<FormatError>(StrEq(c.message)));
  }
  // An absent codec gives std::out_of_range, not a FormatError. The restore tests below expect
  // that same type to come through.
  Json no_codec = Json::object();
  EXPECT_THROW(decode_zediduradi_record(text, no_codec, decompressor), std::out_of_range);
}

// ---- The index reader ----

TEST(ZediduradiIndexReader, AcceptsAWellFormedFile) {
  const SmallArchive archive = small_archive();
  const Bytes file = payload_file(archive.index, archive.payload);
  IndexRead read = read_index(file);
  EXPECT_EQ(read.manifest, archive.index);
  // Eight bytes of magic and eight of length come before the index. Payload offsets in the records
  // count from the position after it.
  EXPECT_EQ(read.payload_start, 16 + compact_json_bytes(archive.index).size());
}

TEST(ZediduradiIndexReader, RefusesDamagedHeadersAndIndexes) {
  const SmallArchive archive = small_archive();
  const std::string index = compact_json_bytes(archive.index);
  const Bytes good = payload_file(archive.index, archive.payload);
  // Overwrites bytes 8 to 15, the length field, low byte first, and leaves all else as it was, so
  // the file claims an index of a different length than it has.
  const auto with_length = [&](std::uint64_t length) {
    Bytes file = good;
    for (int i = 0; i < 8; ++i) file[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return file;
  };
  Bytes bad_magic = good;
  // Changes the last of the eight magic bytes, so comparing just the start of the magic would not
  // be enough to pass.
  bad_magic[7] = '2';
  // The byte 0xFF cannot occur in UTF-8, so the parser has to refuse the text even though its
  // brackets and quotes are in order.
  Bytes not_utf8 = payload_text(R"({"format":"x)" + std::string("\xff") + R"("})", {});
  struct Case {
    const char* name;
    Bytes file;
    const char* message;
  };
  // The cases sit on both sides of each limit. Fifteen bytes is one short of the fixed header; a
  // length of MAX_INDEX_SIZE passes the limit and fails because the file is too short, while one
  // more is refused as a bad header. The trailing "x" is counted in the length field, so it is
  // read as part of the index and breaks the JSON.
  for (const Case& c : std::vector<Case>{
           {"15 bytes", Bytes(good.begin(), good.begin() + 15), "zediduradi archive is truncated"},
           {"empty index", payload_text(std::string_view(), {}),
            "zediduradi archive index is invalid JSON"},
           {"magic", bad_magic, "zediduradi archive header is invalid"},
           {"index at the limit, file short", with_length(MAX_INDEX_SIZE),
            "zediduradi archive index is truncated"},
           {"index over the limit", with_length(MAX_INDEX_SIZE + 1),
            "zediduradi archive header is invalid"},
           {"index one byte short", Bytes(good.begin(), good.begin() + 16 + index.size() - 1),
            "zediduradi archive index is truncated"},
           {"byte 0xFF", not_utf8, "zediduradi archive index is invalid JSON"},
           {"trailing text", payload_text(index + "x", archive.payload),
            "zediduradi archive index is invalid JSON"},
           {"not an object", payload_text("[1]", {}),
            "zediduradi archive format or version is unsupported"},
       }) {
    EXPECT_EQ(format_error([&] { read_index(c.file); }), c.message) << c.name;
  }
  // The parse failure travels as the cause.
  try {
    read_index(not_utf8);
  } catch (const FormatError& error) {
    // A caller that catches the FormatError can still reach the parser's own exception, so the
    // reader must wrap it and not just replace it.
    EXPECT_THROW(std::rethrow_if_nested(error), base::JsonParseError);
  }
}

TEST(ZediduradiIndexReader, RefusesBrokenManifestsAndRecordTables) {
  const SmallArchive archive = small_archive();
  using Edit = std::function<void(Json&, Bytes&)>;
  // These factories capture by value because the key and the value are gone by the time the
  // returned edit runs.
  const auto field = [](std::size_t at, std::string key, Json value) -> Edit {
    return [=](Json& index, Bytes&) { index["records"].as_array()[at][key] = value; };
  };
  const auto top = [](std::string key, Json value) -> Edit {
    return [=](Json& index, Bytes&) { index[key] = value; };
  };
  const auto source = [](std::string key, Json value) -> Edit {
    return [=](Json& index, Bytes&) { index["source"][key] = value; };
  };
  // Record 1 is the reference, which starts at 3 and has size 3. A source offset of 1 would end at
  // 4, past its own start, and is refused; 0 ends at exactly 3 and is accepted. A reference can
  // thus copy just bytes that were restored before it.
  const auto source_offset = [](Json value) -> Edit {
    return [=](Json& index, Bytes&) {
      index["records"].as_array()[1]["details"]["source_offset"] = value;
    };
  };
  // The version is compared as a number: 1.0 and true count as 1 and pass, while the text "1" and
  // the number 2 do not.
  const char* unsupported = "zediduradi archive format or version is unsupported";
  // The source's byte count follows a stricter rule than the version: 5.0 is refused here although
  // a version of 1.0 is accepted.
  const char* malformed = "zediduradi archive manifest is malformed";
  // Both ranges are checked. Record 2 must start at offset 6, where the reference ends, and at
  // payload offset 3; 7 and 4 leave a gap and are refused.
  const char* not_contiguous = "zediduradi records are not contiguous";
  // Two sums must agree: the payload ranges have to end at the end of the file, and the record
  // sizes have to add up to the source's byte count. The records give 8, so a count of 9 is
  // refused.
  const char* totals = "zediduradi archive physical totals are inconsistent";
  const char* reference = "zediduradi reference record is malformed";
  struct Case {
    const char* name;
    Edit edit;
    const char* message;  // nullptr: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"format", top("format", "vellox-intramodel"), unsupported},
           {"format missing", [](Json&i, Bytes&) { i.as_object().erase("format"); }, unsupported},
           {"version 2", top("version", 2), unsupported},
           {"version text", top("version", "1"), unsupported},
           {"version 1.0", top("version", 1.0), nullptr},
           {"version true", top("version", true), nullptr},
           {"records not a list", top("records", Json::object()), malformed},
           {"source not an object", top("source", "x"), malformed},
           {"bytes -1", source("bytes", -1), malformed},
           {"bytes 5.0", source("bytes", 5.0), malformed},
           {"bytes missing", [](Json&i, Bytes&) { i["source"].as_object().erase("bytes"); },
            malformed},
           {"sha256 not text", source("sha256", 5), malformed},
           {"record not an object", [](Json&i, Bytes&) { i["records"].as_array()[0] = 3; },
            "zediduradi archive record is malformed"},
           {"size 4.0", field(0, "size", 4.0), "zediduradi record size is malformed"},
           {"offset missing",
            [](Json&i, Bytes&) { i["records"].as_array()[0].as_object().erase("offset"); },
            "zediduradi record offset is malformed"},
           {"payload_offset -1", field(2, "payload_offset", -1),
            "zediduradi record payload_offset is malformed"},
           {"payload_size text", field(0, "payload_size", "3"),
            "zediduradi record payload_size is malformed"},
           {"gap", field(2, "offset", 7), not_contiguous},
           {"payload gap", field(2, "payload_offset", 4), not_contiguous},
           {"one byte more", [](Json&, Bytes&p) { p.push_back(0); }, totals},
           {"one byte less", [](Json&, Bytes&p) { p.pop_back(); }, totals},
           {"source bytes", source("bytes", 9), totals},
           {"reference with payload", field(1, "payload_size", 1), reference},
           {"reference past its start", source_offset(1), reference},
           {"reference offset missing",
            [](Json&i, Bytes&) { i["records"].as_array()[1]["details"] = Json::object(); },
            reference},
           {"reference offset negative", source_offset(-1), reference},
           {"reference details absent",
            [](Json&i, Bytes&) { i["records"].as_array()[1].as_object().erase("details"); },
            reference},
           {"reference ending at its start", source_offset(0), nullptr},
       }) {
    // Fresh copies for every case, so an edit cannot carry over into the next one.
    Json index = archive.index;
    Bytes payload = archive.payload;
    c.edit(index, payload);
    const std::string got = format_error([&] { read_index(payload_file(index, payload)); });
    EXPECT_EQ(got, c.message == nullptr ? "(no error)" : c.message) << c.name;
  }
}

TEST(ZediduradiIndexReader, ReadsIntegersByTheIndexRule) {
  // size true is the integer 1: a one-byte raw record.
  const Bytes one = base::to_bytes("q");
  // Serves a record whose size is the boolean true, which has to count as 1 everywhere: in the
  // payload, in the table and in the total.
  Json r = record("raw", 0, 1, 0, 1, one);
  r["size"] = true;
  Json index = manifest({r}, 1, base::sha256_hex(one));
  EXPECT_NO_THROW(read_index(payload_file(index, one)));

  // An empty table with no payload; a record count at the limit passes, one more does not.
  EXPECT_NO_THROW(read_index(payload_file(manifest({}, 0, "x"), {})));
  // Splices the list into the text, which avoids building a JSON value for each of up to
  // MAX_RECORDS + 1 entries.
  const auto with_records = [](std::size_t count) {
    std::string text = compact_json_bytes(manifest({}, 0, "x"));
    std::string list;
    list.reserve(count * 2);
    // The entries are plain numbers and not objects. A list that passes the count check still
    // fails, but at its first record and with another message, which is how the two sides of the
    // limit are told apart.
    for (std::size_t i = 0; i < count; ++i) list += i == 0 ? "0" : ",0";
    // Twelve characters are replaced: nine for the quoted key, one for the colon and two for the
    // empty brackets.
    text.replace(text.find("\"records\":[]"), 12, "\"records\":[" + list + "]");
    return payload_text(text, {});
  };
  EXPECT_EQ(format_error([&] { read_index(with_records(MAX_RECORDS)); }),
            "zediduradi archive record is malformed");
  EXPECT_EQ(format_error([&] { read_index(with_records(MAX_RECORDS + 1)); }),
            "zediduradi archive manifest is malformed");
}

// ---- Pack and restore ----

struct Model {
  const char* name;
  // The container name that the packer is expected to find from the bytes themselves; the file
  // written for the test has a neutral extension.
  const char* container;
  Bytes bytes;
};

std::vector<Model> models() {
  const std::vector<float> w = weights(40000, 7);
  const Bytes q8 = q8_0_bytes(300, 11);
  // 16384 F32 values are 65536 bytes, exactly one block at the block size used below. The second
  // tensor with these bytes therefore becomes a single reference record.
  Bytes repeated = f32_bytes(weights(16384, 5));
  // In the quantised tensors the element count and the byte count are both multiples of the number
  // of blocks. The q5_0 entry, for example, has 64 blocks, each with 32 elements in 22 bytes. The
  // 333-byte tensor has an odd length, so padding has to follow it.
  return {
      {"gguf", "gguf",
       gguf_file({{"a.f32", 0, 1000, f32_bytes(weights(1000, 1))},
                  {"b.f16", 1, 777, f16_bytes(weights(777, 2))},
                  {"c.q8", 8, 300 * 32, q8},
                  {"d.bf16", 30, 5000, bf16_bytes(weights(5000, 3))},
                  {"e.i8", 24, 333, pattern(333, 4)},
                  {"f.q5_0", 6, 64 * 32, pattern(64 * 22, 5)},
                  {"g.q5_1", 7, 64 * 32, pattern(64 * 24, 6)},
                  {"h.q4_k", 12, 5 * 256, pattern(5 * 144, 7)},
                  {"i.q5_k", 13, 5 * 256, pattern(5 * 176, 8)},
                  {"j.q6_k", 14, 5 * 256, pattern(5 * 210, 9)}})},
      {"safetensors", "safetensors",
       safetensors_file({{"a", "F32", w.size(), f32_bytes(w)},
                         {"b", "F16", w.size(), f16_bytes(w)},
                         {"c", "BF16", w.size(), bf16_bytes(w)},
                         {"d", "I8", 1000, pattern(1000, 9)},
                         {"e", "F32", 16384, repeated},
                         {"f", "F32", 16384, repeated}})},
      {"no tensors", "gguf", gguf_file({})},
  };
}

// Packs and restores each model and checks the numbers in both results against the files on disk.
// A change to the archive layout shows up here first, since header, index and payload sizes have
// to add up to the file size.
TEST(ZediduradiPackRestore, RoundTripsModelFilesByteForByte) {
  for (const Model& model : models()) {
    SCOPED_TRACE(model.name);
    TempDir dir;
    // The name holds a non-ASCII character, which the index must store as an escape to remain
    // ASCII.
    const fs::path source = write_file(dir / "m\xc3\xa9.bin", model.bytes);
    // The "out" directory does not exist yet, so the packer has to create it. The same goes for
    // "back" in the restore below.
    const PackResult packed =
        pack_archive(source, dir / "out" / "m.vxi", {.block_size = 65536, .zstd_level = 3});
    const Bytes file = read_file(dir / "out" / "m.vxi");
    EXPECT_EQ(packed.archive, (dir / "out" / "m.vxi").string());
    EXPECT_EQ(packed.archive_bytes, file.size());
    EXPECT_EQ(packed.archive_sha256, base::sha256_hex(file));
    EXPECT_EQ(packed.raw_bytes, model.bytes.size());
    EXPECT_EQ(packed.source_sha256, base::sha256_hex(model.bytes));
    EXPECT_EQ(packed.encoding_workers, ENCODING_WORKERS);
    EXPECT_EQ(packed.payload_bytes + packed.index_bytes + 16, file.size());
    // One minus archive size over model size: 75 bytes for a model of 100 give 0.25. An archive
    // larger than its model gives a negative number, which can happen with tiny files because of
    // the index.
    EXPECT_DOUBLE_EQ(packed.saving_fraction,
                     1.0 - double(file.size()) / double(model.bytes.size()));

    // The index is pure ASCII and exactly the compact form of the manifest it holds.
    IndexRead read = read_index(file);
    const std::string index(file.begin() + 16, file.begin() + 16 + packed.index_bytes);
    // Parsing and writing the index again must give the same bytes, so key order, number format
    // and escapes in the stored text are the compact form and nothing else.
    EXPECT_EQ(compact_json_bytes(read.manifest), index);
    EXPECT_THAT(index, HasSubstr(R"("name":"m\u00e9.bin")"));
    EXPECT_EQ(read.manifest["source"]["container"].as_string(), model.container);
    if (std::string(model.name) == "no tensors") {
      EXPECT_EQ(read.manifest["records"].size(), 1u);  // one BYTES block: the whole file
    }
    // Each record is counted under exactly one codec, references included, so the counts add up to
    // the length of the table.
    std::uint64_t records = 0;
    for (const auto& [codec, count] : packed.codec_counts) records += count;
    EXPECT_EQ(records, read.manifest["records"].size());
    if (std::string(model.name) == "safetensors") {
      // Trained-looking floats go to the float field coder; the repeated tensor is a reference.
      EXPECT_EQ(packed.codec_counts.count("float-field-ans-v1"), 1u);
      EXPECT_EQ(packed.codec_counts.at("reference-v1"), 1u);
    }
    // No temporaries left beside the archive.
    std::vector<std::string> names;
    // The archive is written under a temporary name in the same directory, so a leftover would be
    // listed here.
    for (const auto& entry : fs::directory_iterator(dir / "out")) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ElementsAre("m.vxi"));

    const RestoreResult restored = restore_archive(dir / "out" / "m.vxi", dir / "back" / "m");
    EXPECT_EQ(read_file(dir / "back" / "m"), model.bytes);
    EXPECT_EQ(restored.sha256, base::sha256_hex(model.bytes));
    EXPECT_EQ(restored.restored_bytes, model.bytes.size());
    EXPECT_EQ(restored.destination, (dir / "back" / "m").string());
    EXPECT_TRUE(restored.verified);
  }
}

TEST(ZediduradiPack, PlansTensorAlignedBlocksAndReferences) {
  TempDir dir;
  // Three identical F32 tensors and two equal runs of padding.
  const Bytes block = f32_bytes(weights(24, 1));
  const Bytes model = gguf_file(
      {{"a", 0, 24, block}, {"b", 0, 24, block}, {"c", 0, 24, block}, {"d", 1, 3, pattern(6, 2)}});
  const fs::path source = write_file(dir / "m.gguf", model);
  const PackResult packed = pack_archive(source, dir / "m.vxi", {.zstd_level = 1});
  IndexRead read = read_index(read_file(dir / "m.vxi"));
  // Each record becomes a short text such as "F32 224+96", or for a reference its own offset, an
  // arrow and the offset it copies from. The whole plan can then be compared at once.
  std::vector<std::string> plan;
  for (Json r : read.manifest["records"].as_array()) {
    plan.push_back(r["codec"].as_string() == "reference-v1"
                       ? "ref " + r["dtype"].as_string() + " " + r["offset"].integer_text() + "->" +
                             r["details"]["source_offset"].integer_text()
                       : r["dtype"].as_string() + " " + r["offset"].integer_text() + "+" +
                             r["size"].integer_text());
  }
  // Header, a (96 bytes, so no padding), b and c as references, d, no trailing padding.
  const std::uint64_t data = model.size() - 96 * 3 - 6;
  // Offsets are counted from the start of the tensor data, which is the file size less three
  // tensors of 96 bytes and the 6 bytes of the last one.
  const auto at = [&](std::uint64_t k) { return std::to_string(data + k); };
  // Both repeats point at the first copy: the third tensor refers to the first and not to the
  // second, which is itself a reference.
  EXPECT_THAT(plan, ElementsAre("BYTES 0+" + std::to_string(data), "F32 " + at(0) + "+96",
                                "ref F32 " + at(96) + "->" + at(0),
                                "ref F32 " + at(192) + "->" + at(0), "F16 " + at(288) + "+6"));
  // Two references restore 2 times 96 = 192 bytes from no stored bytes at all. The three maps keep
  // count, stored size and raw size apart for each codec.
  EXPECT_EQ(packed.codec_counts.at("reference-v1"), 2u);
  EXPECT_EQ(packed.codec_stored_bytes.at("reference-v1"), 0u);
  EXPECT_EQ(packed.codec_raw_bytes.at("reference-v1"), 192u);
  Json second = read.manifest["records"].at(2);
  EXPECT_EQ(second["payload_size"].to_uint64(), 0u);
  // Record 3 follows directly, and with a payload size of 0 in record 2 the payload position has
  // not moved between them.
  EXPECT_EQ(second["payload_offset"], (*read.manifest["records"].at(3).find("payload_offset")));
  EXPECT_EQ(read_file(dir / "m.vxi").size(), packed.archive_bytes);
}

TEST(ZediduradiPack, CutsTensorsIntoWholeQuantBlocksAndPadsAreOwnRecords) {
  TempDir dir;
  // Q8_0 at the default block size: 92521 blocks of 34 bytes per record.
  const Bytes q8 = q8_0_bytes(92521 + 10, 5);
  const Bytes model = gguf_file({{"q", 8, (92521 + 10) * 32, q8}, {"z", 0, 8, Bytes(32, 0)}});
  const fs::path source = write_file(dir / "m.gguf", model);
  pack_archive(source, dir / "m.vxi", {.zstd_level = 1});
  IndexRead read = read_index(read_file(dir / "m.vxi"));
  std::vector<std::uint64_t> sizes;
  for (Json r : read.manifest["records"].as_array()) sizes.push_back(*r["size"].to_uint64());
  // The header, two records for the first tensor, the padding after it and the second tensor.
  ASSERT_EQ(sizes.size(), 5u);
  // A record ends on a whole quantised block: 92521 blocks of 34 bytes are 3145714. The ten blocks
  // left over give the 340 bytes of the next record.
  EXPECT_EQ(sizes[1], 3145714u);
  EXPECT_EQ(sizes[2], 340u);
  // The tensor has 92531 times 34 = 3146054 bytes, which leaves 6 over a multiple of 32, so 26
  // bytes of padding follow. The outer remainder turns 32 into 0 for a tensor that is already
  // aligned.
  EXPECT_EQ(sizes[3], (32 - q8.size() % 32) % 32);  // alignment padding
  EXPECT_EQ((*read.manifest["records"].at(3).find("dtype")).as_string(), "BYTES");
  // Padding belongs to no tensor, so its name is null. It also never shares a record with the
  // tensor before it, which keeps tensor records free of foreign bytes.
  EXPECT_EQ((*read.manifest["records"].at(3).find("tensor")), Json());
  EXPECT_EQ((*read.manifest["records"].at(1).find("tensor")).as_string(), "q");

  // Q4_K at the default block size: 21845 quant blocks of 144 bytes per record.
  const Bytes q4 = pattern(7340256, 6);
  // 7340256 bytes are 50974 blocks of 144. Two full records take 21845 blocks each, and the 7284
  // left over make the last record of 1048896 bytes.
  write_file(source, gguf_file({{"k", 12, 7340256 / 144 * 256, q4}}));
  // The packer refuses a destination that exists unless overwrite is set, so the earlier archive
  // has to go first.
  fs::remove(dir / "m.vxi");
  pack_archive(source, dir / "m.vxi", {.zstd_level = 1});
  sizes.clear();
  const IndexRead quant = read_index(read_file(dir / "m.vxi"));
  for (const Json& r : quant.manifest.find("records")->as_array()) {
    sizes.push_back(*r.find("size")->to_uint64());
  }
  // The first entry is compared with itself on purpose: the length of the header is not the
  // subject here, just the three tensor records after it.
  EXPECT_THAT(sizes, ElementsAre(sizes[0], 3145680, 3145680, 1048896));
  EXPECT_EQ(restore_archive(dir / "m.vxi", dir / "back").restored_bytes, sizes[0] + 7340256);
}

// Every refusal has to come before the first progress call and before anything appears at the
// destination. The table pairs each bad argument with the exact message.
TEST(ZediduradiPack, RefusesArgumentsBeforeTouchingAnything) {
  TempDir dir;
  const fs::path source =
      write_file(dir / "m.safetensors", safetensors_file({{"a", "F32", 1, Bytes(4, 1)}}));
  write_file(dir / "taken", {});
  // A link to a perfectly good model is refused as a source too: the path itself has to be a
  // regular file.
  fs::create_symlink(source, dir / "link");
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    fs::path source;
    fs::path destination;
    PackOptions options;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"missing",
                   dir / "nothing",
                   dir / "a",
                   {},
                   "zediduradi source must be one regular model file"});
  cases.push_back(
      {"link", dir / "link", dir / "a", {}, "zediduradi source must be one regular model file"});
  cases.push_back({"folder",
                   dir / "folder",
                   dir / "a",
                   {},
                   "zediduradi source must be one regular model file"});
  cases.push_back({"exists",
                   source,
                   dir / "taken",
                   {},
                   "zediduradi destination already exists: " + (dir / "taken").string()});
  // Without overwrite the existence check answers first, so packing a file onto itself reads as an
  // ordinary occupied destination.
  cases.push_back({"same without overwrite",
                   source,
                   source,
                   {},
                   "zediduradi destination already exists: " + source.string()});
  // With overwrite the existence check no longer helps, and a separate check has to protect the
  // source. The extra "." in the path shows that comparing the two paths as typed would not be
  // enough.
  cases.push_back({"same with overwrite",
                   source,
                   dir / "." / "m.safetensors",
                   {.overwrite = true},
                   "zediduradi archive cannot replace its source"});
  // One below 65536 and one above 16777216, the two limits that are accepted further down.
  for (const std::uint64_t size : {65535ull, 16777217ull}) {
    cases.push_back({"block size",
                     source,
                     dir / "a",
                     {.block_size = size},
                     "zediduradi block size is outside the safety limits"});
  }
  // One step outside the accepted levels 1 to 22 on either side.
  for (const int level : {0, 23}) {
    cases.push_back({"level",
                     source,
                     dir / "a",
                     {.zstd_level = level},
                     "zediduradi zstd level is outside the safety limits"});
  }
  for (Case& c : cases) {
    bool progressed = false;
    // Set on the case's own options just before use. The callback holds a reference to a local of
    // this loop round, so it must not be called after the round ends.
    c.options.progress = [&](std::uint64_t, std::uint64_t) { progressed = true; };
    EXPECT_THAT([&] { pack_archive(c.source, c.destination, c.options); },
                ThrowsMessage<VelloxError>(StrEq(c.message)))
        << c.name;
    EXPECT_FALSE(progressed) << c.name;
    EXPECT_FALSE(fs::exists(dir / "a")) << c.name;
  }
  // The limits themselves are accepted.
  EXPECT_NO_THROW(pack_archive(source, dir / "a", {.block_size = 65536, .zstd_level = 22}));
  // Goes to a second name because the pack before it has just created "a".
  EXPECT_NO_THROW(pack_archive(source, dir / "b", {.block_size = 16777216, .zstd_level = 1}));
}

TEST(ZediduradiPack, ReportsProgressAndStopsCleanly) {
  TempDir dir;
  // 70000 values are 280000 bytes: four full blocks of 65536 and one of 17856. With the header
  // that makes six records.
  const std::vector<float> w = weights(70000, 3);
  const Bytes model = safetensors_file({{"a", "F32", w.size(), f32_bytes(w)}});
  const fs::path source = write_file(dir / "m.safetensors", model);
  std::vector<std::uint64_t> done;
  // The expected count depends on how far the reader may run ahead. With six spans, a window of 8
  // would give 1 + 6 + 6 = 13 calls; a window of 4 would give 10, since three records are then
  // written while spans are still being read.
  int cancels = 0;
  pack_archive(source, dir / "m.vxi",
               {.block_size = 65536,
                .zstd_level = 1,
                .progress =
                    [&](std::uint64_t completed, std::uint64_t total) {
                      EXPECT_EQ(total, model.size());
                      done.push_back(completed);
                    },
                .cancel = [&] { ++cancels; }});
  // One call before the probe, one per record: the header and five blocks.
  const std::uint64_t header = model.size() - w.size() * 4;
  // Progress is counted in source bytes and not in archive bytes, so it ends at the size of the
  // model. Values come in record order however the encoding is spread over threads.
  EXPECT_THAT(done, ElementsAre(0, header, header + 65536, header + 65536 * 2, header + 65536 * 3,
                                header + 65536 * 4, model.size()));
  // Once at the start, once per span, once per record written after the last span was read.
  EXPECT_EQ(cancels, 1 + 6 + 6 - std::max<int>(0, 6 - int(ENCODING_BLOCKS_IN_FLIGHT) + 1));

  // The reader runs at most ENCODING_BLOCKS_IN_FLIGHT spans ahead of the writer.
  {
    // Twenty full blocks plus the header are 21 spans, enough to fill the in-flight window and
    // show where the first write has to happen.
    const std::vector<float> many = weights(16384 * 20, 4);
    const fs::path wide = write_file(
        dir / "wide.safetensors", safetensors_file({{"a", "F32", many.size(), f32_bytes(many)}}));
    // Both callbacks append to one list, so the text shows how they interleave. The list has no
    // lock: the test relies on the packer not calling the two at the same time.
    std::vector<char> events;
    pack_archive(wide, dir / "wide.vxi",
                 {.block_size = 65536,
                  .zstd_level = 1,
                  .progress = [&](std::uint64_t, std::uint64_t) { events.push_back('p'); },
                  .cancel = [&] { events.push_back('c'); }});
    const std::string sequence(events.begin(), events.end());
    // Start: progress, cancel; then one cancel per span until the window is full.
    EXPECT_EQ(sequence.substr(0, 2 + ENCODING_BLOCKS_IN_FLIGHT + 1),
              "pc" + std::string(ENCODING_BLOCKS_IN_FLIGHT, 'c') + "p");
    EXPECT_EQ(std::count(sequence.begin(), sequence.end(), 'p'), 1 + 21);
    // Removed so that the directory listings below show nothing but the first model and its
    // archive.
    fs::remove(wide);
    fs::remove(dir / "wide.vxi");
  }

  // A type unrelated to std::exception, to show that whatever a callback throws passes through the
  // packer unchanged and still triggers its clean-up.
  struct Stop {};
  // Stops at the start, at the first span, while spans are being read, and late. The start and the
  // six spans take seven calls, so the eleventh falls among the records written after the last
  // span was read.
  for (int stop_at : {1, 2, 4, 11}) {
    SCOPED_TRACE(stop_at);
    int calls = 0;
    EXPECT_THROW(pack_archive(source, dir / "stopped.vxi",
                              {.block_size = 65536,
                               .zstd_level = 1,
                               .cancel =
                                   [&] {
                                     if (++calls == stop_at) throw Stop{};
                                   }}),
                 Stop);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("m.safetensors", "m.vxi"));
  }
}

TEST(ZediduradiPack, FailsOnSourcesThatChangeOrDoNotSplit) {
  TempDir dir;
  const std::vector<float> w = weights(40000, 3);
  const Bytes model = safetensors_file({{"a", "F32", w.size(), f32_bytes(w)}});
  const fs::path source = write_file(dir / "m.safetensors", model);
  const auto shrink = [&](std::uint64_t, std::uint64_t) {
    fs::resize_file(source, model.size() - 100);
  };
  // The first record is written once the in-flight window is full or the plan is read, so a file
  // that shrinks after the first progress call fails its next read or its final cover check.
  int calls = 0;
  EXPECT_THROW(pack_archive(source, dir / "m.vxi",
                            {.block_size = 65536,
                             .zstd_level = 1,
                             .cancel =
                                 [&] {
                                   if (++calls == 2) shrink(0, 0);
                                 }}),
               IntegrityError);
  // Puts back the full length after the first part shortened the file, and the counter starts
  // again with it.
  write_file(source, model);
  calls = 0;
  EXPECT_THAT(
      [&] {
        pack_archive(source, dir / "m.vxi",
                     {.block_size = 65536, .zstd_level = 1, .cancel = [&] {
                        // The source has four spans: the header and three blocks. Call 1 is the
                        // start, so call 4 comes at the third span. The planned ranges can still
                        // be read after the file has grown, so just the comparison of the plan
                        // with the file size can notice the change.
                        if (++calls == 4) {
                          // The stream is a temporary that ends with this statement, so the four
                          // bytes are in the file before the packer goes on.
                          std::ofstream(source, std::ios::app | std::ios::binary) << "more";
                        }
                      }});
      },
      ThrowsMessage<FormatError>(StrEq("zediduradi span plan does not cover its source")));
  EXPECT_FALSE(fs::exists(dir / "m.vxi"));

  // A block size that cuts F32 elements fails in the float field split; nothing is left behind.
  write_file(source, model);
  // 65537 is one more than a multiple of 4, so the first block would end inside an F32 value. The
  // limits alone let this size through; the failure comes later, during encoding, and must still
  // clean up.
  EXPECT_THROW(pack_archive(source, dir / "m.vxi", {.block_size = 65537, .zstd_level = 1}),
               std::invalid_argument);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("m.safetensors"));
}

TEST(ZediduradiRestore, ChecksPathsAndPublishesOnlyVerifiedFiles) {
  TempDir dir;
  const SmallArchive archive = small_archive();
  const fs::path path = write_file(dir / "a.vxi", payload_file(archive.index, archive.payload));
  fs::create_symlink(path, dir / "link.vxi");
  write_file(dir / "taken", base::to_bytes("old"));
  // The link leads to a valid archive, so the refusal is about the link and not about the content.
  EXPECT_THAT([&] { restore_archive(dir / "link.vxi", dir / "x"); },
              ThrowsMessage<VelloxError>(StrEq("zediduradi archive must be a regular file")));
  EXPECT_THAT([&] { restore_archive(dir / "none", dir / "x"); },
              ThrowsMessage<VelloxError>(StrEq("zediduradi archive must be a regular file")));
  EXPECT_THAT([&] { restore_archive(path, dir / "taken"); },
              ThrowsMessage<VelloxError>(
                  StrEq("zediduradi restore destination exists: " + (dir / "taken").string())));
  // As with packing, the existence check comes first: without overwrite the archive is just
  // another occupied destination.
  EXPECT_THAT(
      [&] { restore_archive(path, path); },
      ThrowsMessage<VelloxError>(StrEq("zediduradi restore destination exists: " + path.string())));
  // With overwrite the archive would be replaced by its own content while it is being read, so a
  // separate check refuses it, even with an extra "." in the path.
  EXPECT_THAT([&] { restore_archive(path, dir / "." / "a.vxi", {.overwrite = true}); },
              ThrowsMessage<VelloxError>(StrEq("zediduradi restore cannot replace its archive")));

  // Overwriting replaces the old content in one step.
  restore_archive(path, dir / "taken", {.overwrite = true});
  EXPECT_EQ(read_file(dir / "taken"), archive.restored);

  // A dangling link passes the existence check and then refuses publication.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_THAT(
      [&] { restore_archive(path, dir / "dangling"); },
      ThrowsMessage<VelloxError>(StrEq("zediduradi destination appeared during publication: " +
                                       (dir / "dangling").string())));
  // The temporary stands beside the destination as a dot, the destination's name, the process id
  // and ".restoring". A publication that is refused must remove it.
  EXPECT_FALSE(fs::exists(
      dir / ("." + std::string("dangling.") + std::to_string(::getpid()) + ".restoring")));
}

TEST(ZediduradiRestore, RefusesRecordsThatDoNotRestore) {
  const SmallArchive archive = small_archive();
  using Edit = std::function<void(Json&, Bytes&)>;
  struct Case {
    const char* name;
    Edit edit;
    // For errors with a fixed text the expected value is type and message; for the zstd and lookup
    // errors it is the type alone.
    std::string error;
  };
  const auto field = [](std::size_t at, std::string key, Json value) -> Edit {
    return [=](Json& index, Bytes&) { index["records"].as_array()[at][key] = value; };
  };
  // The right digest in capitals. Digests are compared as text in lower case, so this one has to
  // fail.
  const std::string upper = [&] {
    std::string digest = base::sha256_hex(base::to_bytes("abc"));
    for (char& c : digest) c = static_cast<char>(std::toupper(c));
    return digest;
  }();
  // All of these archives pass the index reader, so the failure comes from decoding or checking.
  // References are checked against their own digest like stored records, and payload byte 3, which
  // one case damages, is the first byte of the zstd frame after "abc".
  for (const Case& c : std::vector<Case>{
           {"uppercase digest", field(0, "sha256", upper),
            "IntegrityError: zediduradi record fails SHA-256 verification"},
           {"digest of a reference", field(1, "sha256", base::sha256_hex(base::to_bytes("abd"))),
            "IntegrityError: zediduradi record fails SHA-256 verification"},
           {"wrong size",
            [](Json&i, Bytes&p) {
              // Shortens the first payload to two bytes while its size stays 3. The later payload
              // offsets move down by one with it, because a gap would already be refused by the
              // index reader and the size check after decoding would not be reached.
              i["records"].as_array()[0]["payload_size"] = 2;
              i["records"].as_array()[1]["payload_offset"] = 2;
              i["records"].as_array()[2]["payload_offset"] = 2;
              p.erase(p.begin());
            },
            "IntegrityError: zediduradi record restored the wrong size"},
           {"file digest", [](Json&i, Bytes&) { i["source"]["sha256"] = std::string(64, '0'); },
            "IntegrityError: zediduradi restored file fails source SHA-256"},
           {"unknown codec", field(0, "codec", "lz4"),
            "FormatError: unsupported intramodel codec: 'lz4'"},
           {"damaged frame", [](Json&, Bytes&p) { p[3] ^= 0xff; }, "CompressionError"},
           {"no codec",
            [](Json&i, Bytes&) { i["records"].as_array()[0].as_object().erase("codec"); },
            "out_of_range"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Json index = archive.index;
    Bytes payload = archive.payload;
    c.edit(index, payload);
    const fs::path path = write_file(dir / "a.vxi", payload_file(index, payload));
    std::string got = "(no error)";
    try {
      restore_archive(path, dir / "out" / "m");
    } catch (const IntegrityError& error) {
      got = std::string("IntegrityError: ") + error.what();
    } catch (const FormatError& error) {
      got = std::string("FormatError: ") + error.what();
    } catch (const base::CompressionError&) {
      got = "CompressionError";
    } catch (const std::out_of_range&) {
      got = "out_of_range";
    }
    EXPECT_EQ(got, c.error);
    // The directory has to exist even after a failure, since is_empty throws for an absent path,
    // and it has to be empty.
    EXPECT_TRUE(fs::is_empty(dir / "out"));  // no temporary, no destination
  }
}

// Consecutive records are decoded together; each still fails or restores as it does alone. The
// answer of record-by-record decoding (the first record that fails, and how many came before it)
// against the restore's, with damaged exponent streams, residuals and digests inside one run.
TEST(ZediduradiRestore, RecordsDecodedTogetherFailAsEachDoesAlone) {
  TempDir dir;
  // Weights whose mantissas follow their exponents, which the grouped residual stores best.
  const auto grouped_weights = [](std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<float> out(count);
    for (float& value : out) {
      const int exponent = static_cast<int>(random() % 8);
      // Ties the mantissa to the exponent up to its lowest bit: exponent 4 gives 148 or 149,
      // modulo 128 that is 20 or 21, so the mantissa is 1 + 20/128 or 1 + 21/128. Steps of 1/128
      // fit the seven mantissa bits of BF16, so cutting the F32 pattern loses nothing.
      const float mantissa = 1.0f + static_cast<float>((exponent * 37 + random() % 2) % 128) / 128;
      value = std::ldexp(random() % 2 ? mantissa : -mantissa, -exponent - 2);
    }
    return out;
  };
  const Bytes model =
      safetensors_file({{"a", "BF16", 300000, bf16_bytes(grouped_weights(300000, 31))},
                        {"b", "F32", 40000, f32_bytes(weights(40000, 32))},
                        {"c", "BF16", 200000, bf16_bytes(grouped_weights(200000, 33))}});
  const fs::path source = write_file(dir / "m.safetensors", model);
  pack_archive(source, dir / "m.vxi", {.block_size = 65536, .zstd_level = 1});
  const Bytes file = read_file(dir / "m.vxi");
  const IndexRead read = read_index(file);
  const JsonArray& records = read.manifest.find("records")->as_array();
  std::vector<std::size_t> grouped;  // the BF16 records whose exponents join in the loop
  for (std::size_t at = 0; at < records.size(); ++at) {
    // The lookup returns null when the key is absent, as for records without a residual, so the
    // pointer has to be tested first.
    const Json* form = records[at].find("details")->find("residual_codec");
    if (form != nullptr && form->as_string() == "grouped-zstd") grouped.push_back(at);
  }
  // The damages below address the first three entries and the last one, and the test wants a run
  // of such records that is long enough to be decoded together.
  ASSERT_GT(grouped.size(), 8u);
  std::vector<std::size_t> stepped;  // the F32 ones, exponents first
  for (std::size_t at = 0; at < records.size(); ++at) {
    if (records[at].find("codec")->as_string() == "float-field-ans-v1" &&
        records[at].find("dtype")->as_string() == "F32") {
      stepped.push_back(at);
    }
  }
  ASSERT_GT(stepped.size(), 1u);
  // A position in the archive file: payload offsets in the index count from payload_start, which
  // is added here.
  const auto payload_of = [&](std::size_t at) {
    return read.payload_start + *records[at].find("payload_offset")->to_uint64();
  };
  // The expected answer, found without restore_archive: decodes the records one after another and
  // returns the first error with the number of records before it. It handles stored records alone,
  // as the decoder refuses references; the three tensors differ, so there are none.
  const auto one_by_one = [&](const Bytes& archive) {
    const ZstdDecompressor decompressor;
    Bytes out;
    for (std::size_t at = 0; at < records.size(); ++at) {
      const Json& record = records[at];
      const std::uint64_t size = *record.find("size")->to_uint64();
      try {
        const ByteView payload(archive.data() + payload_of(at),
                               *record.find("payload_size")->to_uint64());
        const Bytes restored = decode_zediduradi_record(payload, record, decompressor);
        // Size comes before digest, as a result of the wrong length would fail its digest too and
        // be reported under the wrong name. The short text is translated into the restore's
        // message further down.
        if (restored.size() != size) return std::make_pair(std::string("wrong size"), at);
        if (bytes_sha256(restored) != record.find("sha256")->as_string()) {
          return std::make_pair(std::string("zediduradi record fails SHA-256 verification"), at);
        }
      } catch (const std::exception& error) {
        return std::make_pair(std::string(error.what()), at);
      }
    }
    // No error and the full count: nothing failed. The loop below refuses that answer, since
    // damage without effect would test nothing.
    return std::make_pair(std::string(), records.size());
  };
  struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
  };
  // Returns an edit that changes the first byte of a four-byte word in the exponent stream, which
  // is at the start of the payload. The two numbers are copied because they end with this call,
  // while the other captures refer to locals of the test.
  const auto exponent_word = [&](std::size_t nth, std::size_t word) {
    return [&, nth, word](Bytes& archive) { archive[payload_of(grouped[nth]) + 4 * word] ^= 0x31; };
  };
  // The residual follows the exponents, so exponent_bytes is its start within the payload, and 20
  // more lands inside it.
  const auto residual_byte = [&](std::size_t nth) {
    return [&, nth](Bytes& archive) {
      const Json& details = *records[grouped[nth]].find("details");
      archive[payload_of(grouped[nth]) + *details.find("exponent_bytes")->to_uint64() + 20] ^= 0x31;
    };
  };
  const auto digest = [&](std::size_t nth) {
    return [&, nth](Bytes& archive) {
      // The last word of the exponents: the state then ends elsewhere.
      const Json& details = *records[grouped[nth]].find("details");
      archive[payload_of(grouped[nth]) + *details.find("exponent_bytes")->to_uint64() - 4] ^= 1;
    };
  };
  // Two cases damage two records, once with the later one changed first. The earlier record must
  // be reported whatever the order of damage or of decoding.
  for (const Damage& damage : std::vector<Damage>{
           {"first exponent word of the second", exponent_word(1, 0)},
           {"F32 exponents", [&](Bytes& a) { a[payload_of(stepped[1]) + 8] ^= 0x31; }},
           {"F32 exponents, then BF16 ones",
            [&](Bytes& a) {
              a[payload_of(stepped[0]) + 4] ^= 0x31;
              exponent_word(grouped.size() - 1, 2)(a);
            }},
           {"exponents of the third", exponent_word(2, 7)},
           {"residual of the second", residual_byte(1)},
           {"top word of the third", digest(2)},
           {"second and third", [&](Bytes& a) { exponent_word(1, 3)(a), residual_byte(2)(a); }},
           {"third, then the first", [&](Bytes& a) { digest(2)(a), residual_byte(0)(a); }},
       }) {
    SCOPED_TRACE(damage.name);
    Bytes archive = file;
    damage.apply(archive);
    const auto [error, before] = one_by_one(archive);
    ASSERT_FALSE(error.empty());
    const fs::path path = write_file(dir / "damaged.vxi", archive);
    for (const std::size_t workers : {1, 3}) {
      // Set before the restore and put back to 0 after the try block, so that a failing restore,
      // the normal case here, also resets it.
      runtime_restore::set_worker_count(workers);
      std::size_t calls = 0;
      std::string got;
      try {
        restore_archive(path, dir / "out",
                        {.progress = [&](std::uint64_t, std::uint64_t) { ++calls; }});
      } catch (const std::exception& e) {
        got = e.what();
      }
      runtime_restore::set_worker_count(0);
      EXPECT_EQ(got, error == "wrong size" ? "zediduradi record restored the wrong size" : error);
      EXPECT_EQ(calls, before + 1);  // the first call, then one per record restored
      // Also what makes the next round possible: without overwrite a leftover "out" would be
      // refused before any record is decoded.
      EXPECT_FALSE(fs::exists(dir / "out"));
    }
  }
}

// What a restore of `archive` (written into `dir`) on `workers` threads gives: its error or the
// restored file, and every progress and cancel call.
struct RestoreOutcome {
  // Empty after a success, which is what the tests check to tell the two outcomes apart.
  std::string error;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  int cancels = 0;
  // Stays empty in restore_on_workers when the restore fails. The test that overwrites a file
  // fills it after a failure as well, to show what the destination then holds.
  Bytes restored;
  // Compares all four members, so one comparison covers the error, the order and values of the
  // progress calls, the number of cancel calls and the bytes.
  bool operator==(const RestoreOutcome&) const = default;
};

RestoreOutcome restore_on_workers(const fs::path& dir, const Bytes& archive, std::size_t workers) {
  runtime_restore::set_worker_count(workers);
  const fs::path path = write_file(dir / "damaged.vxi", archive);
  // A result from an earlier run would make the restore refuse its destination. Removing a path
  // that does not exist is no error.
  fs::remove(dir / "out");
  RestoreOutcome outcome;
  try {
    restore_archive(
        path, dir / "out",
        {.progress = [&](std::uint64_t d, std::uint64_t t) { outcome.calls.emplace_back(d, t); },
         .cancel = [&] { ++outcome.cancels; }});
    outcome.restored = read_file(dir / "out");
  } catch (const std::exception& error) {
    outcome.error = error.what();
  }
  runtime_restore::set_worker_count(0);
  return outcome;
}

// Records decoded on the pool give exactly what one thread gives: the first failing record's error,
// the progress and cancel calls before it, and the same file when nothing fails.
TEST(ZediduradiRestore, WorkersRestoreAsOneThreadDoes) {
  TempDir dir;
  const std::vector<float> w = weights(400000, 21);
  const Bytes repeated = bf16_bytes(weights(65536, 22));
  const Bytes model = safetensors_file({{"a", "F32", w.size(), f32_bytes(w)},
                                        {"b", "BF16", w.size(), bf16_bytes(w)},
                                        {"c", "BF16", 65536, repeated},
                                        {"d", "BF16", 65536, repeated}});
  const fs::path source = write_file(dir / "m.safetensors", model);
  pack_archive(source, dir / "m.vxi", {.block_size = 65536, .zstd_level = 1});
  const Bytes file = read_file(dir / "m.vxi");
  IndexRead read = read_index(file);
  JsonArray& records = read.manifest["records"].as_array();
  // One header, 25 records for the F32 tensor, 13 for the first BF16 one, two for the next and two
  // references make 43. The damage lists below reach up to the stored record 30.
  ASSERT_GT(records.size(), 40u);
  // A byte in the middle of the payload of the nth stored record.
  const auto stored_byte = [&](std::size_t nth) {
    for (Json& record : records) {
      // References are skipped without being counted, because the decrement is reached for stored
      // records alone. A reference has no payload byte to damage.
      if (record["codec"].as_string() == "reference-v1" || nth-- != 0) continue;
      return read.payload_start + *record["payload_offset"].to_uint64() +
             *record["payload_size"].to_uint64() / 2;
    }
    return std::uint64_t{0};
  };
  using Outcome = RestoreOutcome;
  const auto restore = [&](const Bytes& archive, std::size_t workers) {
    return restore_on_workers(dir.path(), archive, workers);
  };
  // The empty list is the intact file. The lists 7, 30 and 30, 7 damage the same bytes and must
  // give the same answer; 3, 4, 5 puts several failures side by side, where workers may finish
  // them in any order.
  for (const std::vector<std::size_t>& damaged :
       std::vector<std::vector<std::size_t>>{{}, {0}, {7}, {7, 30}, {30, 7}, {3, 4, 5}}) {
    SCOPED_TRACE(damaged.size());
    Bytes archive = file;
    for (const std::size_t nth : damaged) archive[stored_byte(nth)] ^= 0x5a;
    // One worker gives the expected outcome, and the runs with 2 and 8 workers are compared with
    // it as a whole, calls included.
    const Outcome alone = restore(archive, 1);
    EXPECT_EQ(alone.error.empty(), damaged.empty());
    if (damaged.empty()) {
      EXPECT_EQ(alone.restored, model);
    }
    for (const std::size_t workers : {2, 8}) EXPECT_TRUE(restore(archive, workers) == alone);
  }
  // Digests that do not match, whichever thread checks them (the worker that decoded the record,
  // the caller as it digests ahead of the writes, or the writer for references): the first failing
  // record in order is reported, and a file whose every record passes still fails its own digest.
  const Bytes payload(file.begin() + static_cast<std::ptrdiff_t>(read.payload_start), file.end());
  std::vector<std::size_t> stored;
  // The number of records stands for "none found", so the loop keeps the first reference and the
  // assertion after it can tell whether there was one.
  std::size_t reference = records.size();
  for (std::size_t at = 0; at < records.size(); ++at) {
    if (records[at]["codec"].as_string() != "reference-v1") {
      stored.push_back(at);
    } else if (reference == records.size()) {
      reference = at;
    }
  }
  ASSERT_LT(reference, records.size());
  ASSERT_GT(stored.size(), 30u);
  const std::string zeros(64, '0');
  using Edit = std::function<void(JsonArray&, Json&)>;
  // Changes the index alone: the payload still decodes to the right bytes, so just the digest
  // check can fail.
  const auto digests = [&](std::vector<std::size_t> at) -> Edit {
    return [=](JsonArray& r, Json&) {
      for (const std::size_t one : at) r[one]["sha256"] = zeros;
    };
  };
  for (const auto& [name, edit] : std::vector<std::pair<std::string, Edit>>{
           {"none", [](JsonArray&, Json&) {}},
           {"first stored", digests({stored[0]})},
           {"two stored, later first", digests({stored[30], stored[7]})},
           {"last stored", digests({stored.back()})},
           {"a reference", digests({reference})},
           {"the file", [&](JsonArray&, Json& index) { index["source"]["sha256"] = zeros; }}}) {
    SCOPED_TRACE(name);
    Json index = read.manifest;
    edit(index["records"].as_array(), index);
    // A changed index may have another length, but payload offsets count from the end of the
    // index, so the same payload fits behind it.
    const Bytes archive = payload_file(index, payload);
    const Outcome alone = restore(archive, 1);
    EXPECT_EQ(alone.error.empty(), name == "none") << alone.error;
    if (name == "none") {
      EXPECT_EQ(alone.restored, model);
    }
    for (const std::size_t workers : {2, 8}) EXPECT_TRUE(restore(archive, workers) == alone);
  }
  // The number of syncs one restore makes (writeback as the file grows, then the final one).
  std::uint64_t syncs = 0;
  // Counts instead of failing: without an error code the action runs on each matching sync and the
  // sync goes on. The path filter limits it to the temporary of the restore.
  base::inject_fs_fault({.operation = base::FsOperation::Fsync,
                         .path_contains = ".restoring",
                         .action = [&](std::string_view) { ++syncs; },
                         .every = true});
  EXPECT_TRUE(restore(file, 1).error.empty());
  // The action refers to a local counter, so the table has to be emptied before later restores
  // could call it again.
  base::clear_fs_faults();
  // At least one sync while the file grows and one at the end. The fault on the last sync below
  // would otherwise be the same as the one on the first.
  ASSERT_GE(syncs, 2u);
  // Writes happen in record order whoever makes them: a failing write or sync of the file is
  // reported at the same record, after the same calls; so is the final sync, which whoever
  // writes the last record makes.
  for (const base::FsFault& fault : std::vector<base::FsFault>{
           {.operation = base::FsOperation::Write,
            .nth = 9,
            .path_contains = ".restoring",
            .error = ENOSPC},
           {.operation = base::FsOperation::Fsync, .path_contains = ".restoring", .error = EIO},
           {.operation = base::FsOperation::Fsync,
           .nth = syncs,
           .path_contains = ".restoring",
           .error = EIO}}) {
    // The fault is injected anew for each run and cleared after it, so every run meets its own nth
    // write or sync.
    const auto faulty = [&](std::size_t workers) {
      base::inject_fs_fault(fault);
      Outcome outcome = restore(file, workers);
      base::clear_fs_faults();
      return outcome;
    };
    const Outcome alone = faulty(1);
    EXPECT_FALSE(alone.error.empty());
    EXPECT_TRUE(alone.restored.empty());
    for (const std::size_t workers : {2, 8}) EXPECT_TRUE(faulty(workers) == alone);
  }
}

// The stored format's ANS encoder over the table of `codebook`: the words of `symbols`.
Bytes ans_words(const Json& codebook, std::int64_t alphabet, ByteView symbols) {
  // The words can be decoded just with the codebook they were made with, so a test that replaces a
  // record's codebook has to encode its symbols again with this.
  return codec_kernels::testing::ans_words(categorical_model_from_codebook(codebook, alphabet),
                                           symbols);
}

// Large records are decoded alone on the pool with their bytes marked as they go, and the caller's
// digest follows them. A record damaged at its end (after the digest took its start), or whose own
// digest fails as the caller checks it beside the file's, is reported as one thread reports it; a
// record whose groups are not its codebook's (joined again in two steps, other bytes than those
// marked) is digested again whole and restores.
TEST(ZediduradiRestore, RecordsFollowedAsTheyDecodeRestoreAsOneThreadDoes) {
  TempDir dir;
  const Bytes model = safetensors_file({{"a", "BF16", 1500000, bf16_bytes(weights(1500000, 41))},
                                        {"b", "F32", 700000, f32_bytes(weights(700000, 42))},
                                        {"c", "U8", 1500000, pattern(1500000, 43)}});
  const fs::path source = write_file(dir / "m.safetensors", model);
  pack_archive(source, dir / "m.vxi", {.block_size = 1048576, .zstd_level = 1});
  const Bytes file = read_file(dir / "m.vxi");
  const IndexRead read = read_index(file);
  const JsonArray& records = read.manifest.find("records")->as_array();
  std::vector<std::size_t> grouped;
  std::vector<std::size_t> f32;
  for (std::size_t at = 0; at < records.size(); ++at) {
    const Json* form = records[at].find("details")->find("residual_codec");
    if (form == nullptr) continue;
    (form->as_string() == "grouped-zstd" ? grouped : f32).push_back(at);
  }
  ASSERT_GE(grouped.size(), 2u);
  ASSERT_GE(f32.size(), 2u);
  std::vector<std::size_t> whole;  // large records that mark their bytes only once decoded
  for (std::size_t at = 0; at < records.size(); ++at) {
    if (records[at].find("codec")->as_string() == "raw" &&
        *records[at].find("size")->to_uint64() >= 262144) {
      whole.push_back(at);
    }
  }
  ASSERT_GE(whole.size(), 1u);
  const Bytes payload(file.begin() + static_cast<std::ptrdiff_t>(read.payload_start), file.end());
  // A position within the payload and not within the file, unlike the helper of the same name in
  // the earlier test: the edits here work on the payload before the archive is put together.
  const auto payload_of = [&](std::size_t at) {
    return *records[at].find("payload_offset")->to_uint64();
  };
  // The first byte after the exponents, where the residual starts. Going back 4 reaches the last
  // exponent word; adding reaches the residual.
  const auto exponent_end = [&](std::size_t at) {
    return payload_of(at) + *records[at].find("details")->find("exponent_bytes")->to_uint64();
  };
  using Outcome = RestoreOutcome;
  const auto restore = [&](const Bytes& archive, std::size_t workers) {
    return restore_on_workers(dir.path(), archive, workers);
  };
  using Edit = std::function<void(JsonArray&, Bytes&)>;
  const auto flip = [](std::uint64_t at) -> Edit {
    return [=](JsonArray&, Bytes& p) { p[at] ^= 0x10; };
  };
  const auto digest = [](std::size_t at) -> Edit {
    return [=](JsonArray& r, Bytes&) { r[at]["sha256"] = std::string(64, '0'); };
  };
  // The exponents of a grouped record coded again under a codebook whose counts are off by one
  // (two groups a byte apart): it decodes to the same symbols, joined from their own groups.
  const Edit unlike_groups = [&](JsonArray& r, Bytes& p) {
    const std::size_t at = grouped[1];
    Json& details = r[at]["details"];
    const std::uint64_t offset = *r[at]["offset"].to_uint64();
    // Record offsets are positions in the source file, so the record's raw bytes can be taken
    // straight from the model without decoding anything.
    const ByteView raw(model.data() + offset, *r[at]["size"].to_uint64());
    const FloatFields fields = split_float_fields(raw, "BF16");
    SparseCodebook counts = build_sparse_codebook(fields.exponent, 256).sparse;
    ASSERT_GE(counts.size(), 2u);
    auto most = std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    // Takes one from the most frequent symbol and gives it to an entry that is certain to be
    // another one: the last if the most frequent is the first, the first otherwise. The sum of the
    // counts stays the same, and the assertion on the size makes sure that there are two entries.
    most->second -= 1;
    (most == counts.begin() ? counts.back() : counts.front()).second += 1;
    details["codebook"] = sparse_codebook_json(counts);
    const Bytes words = ans_words(details["codebook"], 256, fields.exponent);
    const std::uint64_t start = payload_of(at);
    // Read before the next line overwrites it, because the old length is needed to find the
    // residual in the old payload.
    const std::uint64_t old_exponent = *details["exponent_bytes"].to_uint64();
    details["exponent_bytes"] = words.size();
    Bytes rebuilt(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(start));
    rebuilt.insert(rebuilt.end(), words.begin(), words.end());
    // Everything behind the old exponents is kept as it is: this record's residual and the
    // payloads of all later records.
    rebuilt.insert(rebuilt.end(), p.begin() + static_cast<std::ptrdiff_t>(start + old_exponent),
                   p.end());
    // Signed, since the new words may be shorter than the old ones.
    const std::int64_t shift =
        static_cast<std::int64_t>(words.size()) - static_cast<std::int64_t>(old_exponent);
    r[at]["payload_size"] = static_cast<std::int64_t>(*r[at]["payload_size"].to_uint64()) + shift;
    // Moves the payloads behind this record by the change in length, as the index reader refuses
    // gaps: with a shift of 4 a record at 9000 goes to 9004. The digest needs no change, because
    // the record still restores to the same bytes.
    for (std::size_t later = 0; later < r.size(); ++later) {
      const std::uint64_t from = *r[later]["payload_offset"].to_uint64();
      if (later != at && from > start) {
        r[later]["payload_offset"] = static_cast<std::int64_t>(from) + shift;
      }
    }
    p = std::move(rebuilt);
  };
  for (const auto& [name, edit] : std::vector<std::pair<std::string, Edit>>{
           {"none", [](JsonArray&, Bytes&) {}},
           {"end of the first grouped record", flip(exponent_end(grouped[0]) - 4)},
           {"end of a later grouped record", flip(exponent_end(grouped[1]) - 3)},
           {"end of an F32 record's exponents", flip(exponent_end(f32[0]) - 4)},
           {"an F32 residual", flip(exponent_end(f32[1]) + 30)},
           {"digest of the first grouped record", digest(grouped[0])},
           {"digest of a later F32 record", digest(f32[1])},
           {"digest of a raw record", digest(whole[0])},
           {"groups unlike the codebook's", unlike_groups}}) {
    SCOPED_TRACE(name);
    Json index = read.manifest;
    Bytes changed = payload;
    edit(index["records"].as_array(), changed);
    const Bytes archive = payload_file(index, changed);
    const Outcome alone = restore(archive, 1);
    // The record with the altered codebook is sound too: it decodes by another route but has to
    // give the model back byte for byte.
    const bool sound = name == "none" || name == "groups unlike the codebook's";
    EXPECT_EQ(alone.error.empty(), sound) << alone.error;
    if (sound) {
      EXPECT_EQ(alone.restored, model);
    }
    for (const std::size_t workers : {2, 8}) {
      EXPECT_TRUE(restore(archive, workers) == alone) << workers << " workers";
    }
  }
}

// The temporaries of restores in `dir`.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".restoring")) out.push_back(name);
  }
  return out;
}

// Beside workers a large record's bytes are written into the temporary as its decode marks them,
// before its checks at its end. A record damaged at its end then fails as on one thread, with no
// temporary left and the destination as it was (absent, or its old content when overwriting); a
// reference record after it copies the large record's bytes back from the file.
TEST(ZediduradiRestore, RecordsWrittenAsTheyDecodeFailAndAreCopiedAsOneThreadDoes) {
  TempDir dir;
  // 1048576 BF16 values are 2097152 bytes, one record at the block size used here. The third
  // tensor repeats the first, so it becomes one reference to a large record.
  const Bytes repeated = bf16_bytes(weights(1048576, 51));
  const Bytes model = safetensors_file({{"a", "BF16", 1048576, repeated},
                                        {"b", "BF16", 1048576, bf16_bytes(weights(1048576, 52))},
                                        {"c", "BF16", 1048576, repeated}});
  pack_archive(write_file(dir / "m.safetensors", model), dir / "m.vxi",
               {.block_size = 2097152, .zstd_level = 1});
  const Bytes file = read_file(dir / "m.vxi");
  const IndexRead read = read_index(file);
  const JsonArray& records = read.manifest.find("records")->as_array();
  std::vector<std::size_t> large;
  std::size_t reference = records.size();
  for (std::size_t at = 0; at < records.size(); ++at) {
    const std::string& codec = records[at].find("codec")->as_string();
    if (codec == "float-field-ans-v1" && *records[at].find("size")->to_uint64() == 2097152) {
      large.push_back(at);
    } else if (codec == "reference-v1") {
      reference = at;
    }
  }
  ASSERT_EQ(large.size(), 2u);
  ASSERT_LT(reference, records.size());
  // The reference has to copy from the first large record, the one whose bytes may have been
  // written piece by piece, or the test would miss its subject.
  EXPECT_EQ(*records[reference].find("details")->find("source_offset")->to_uint64(),
            *records[large[0]].find("offset")->to_uint64());
  // The restore at `workers`, into `destination` (holding "old" before it when given), with every
  // call, and how many writes reached the temporary.
  const auto restore = [&](const Bytes& archive, std::size_t workers, bool overwrite) {
    const fs::path path = write_file(dir / "damaged.vxi", archive);
    const fs::path destination = dir / "out";
    fs::remove(destination);
    if (overwrite) write_file(destination, base::to_bytes("old"));
    // Atomic because writes may come from more than one thread when workers are used.
    std::atomic<std::uint64_t> writes{0};
    base::inject_fs_fault({.operation = base::FsOperation::Write,
                           .path_contains = ".restoring",
                           .action = [&](std::string_view) { ++writes; },
                           .every = true});
    runtime_restore::set_worker_count(workers);
    RestoreOutcome outcome;
    try {
      restore_archive(
          path, destination,
          {.overwrite = overwrite,
           .progress = [&](std::uint64_t d, std::uint64_t t) { outcome.calls.emplace_back(d, t); },
           .cancel = [&] { ++outcome.cancels; }});
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
    runtime_restore::set_worker_count(0);
    base::clear_fs_faults();
    // Read after failures as well: the destination must then be absent, or still hold "old" when
    // overwriting.
    if (fs::exists(destination)) outcome.restored = read_file(destination);
    EXPECT_THAT(temporaries(dir.path()), ::testing::IsEmpty());
    return std::make_pair(outcome, writes.load());
  };
  for (const std::size_t workers : {1, 2, 8}) {
    SCOPED_TRACE(workers);
    const RestoreOutcome sound = restore(file, workers, false).first;
    EXPECT_EQ(sound.error, "");
    EXPECT_EQ(sound.restored, model);
  }
  // The last word of the first large record's exponents, read first: its marked bytes are wrong
  // from the start, and its end check fails after they were all marked.
  Bytes damaged = file;
  damaged[read.payload_start + *records[large[0]].find("payload_offset")->to_uint64() +
          *records[large[0]].find("details")->find("exponent_bytes")->to_uint64() - 4] ^= 0x10;
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    const auto [alone, alone_writes] = restore(damaged, 1, overwrite);
    EXPECT_NE(alone.error, "");
    EXPECT_EQ(alone.calls.size(), large[0] + 1);  // the first call, then the records before it
    EXPECT_EQ(alone.restored, overwrite ? base::to_bytes("old") : Bytes());
    EXPECT_EQ(alone_writes, large[0]);  // one write for each record before it
    bool early = false;
    for (const std::size_t workers : {2, 8}) {
      const auto [beside, writes] = restore(damaged, workers, overwrite);
      EXPECT_TRUE(beside == alone) << workers << " workers: " << beside.error;
      // Gathered over both worker counts, because how many pieces reach the file before the check
      // fails depends on timing. It is enough that one of the runs wrote early.
      early = early || writes > alone_writes;
    }
    EXPECT_TRUE(early);  // some of the damaged record's bytes reached the temporary
  }
}

// The fault table fails a write in the middle of a large record, after its first piece reached the
// file: the restore fails as one thread fails at that record's one write.
TEST(ZediduradiRestore, AWriteThatFailsInsideARecordFailsThatRecord) {
  TempDir dir;
  const Bytes weights_a = bf16_bytes(weights(1048576, 61));
  pack_archive(
      write_file(dir / "m.safetensors", safetensors_file({{"a", "BF16", 1048576, weights_a}})),
      dir / "m.vxi", {.block_size = 2097152, .zstd_level = 1});
  const Bytes packed = read_file(dir / "m.vxi");
  const IndexRead read = read_index(packed);
  // The large record first, then a small raw one.
  Json large = read.manifest.find("records")->as_array().back();
  ASSERT_EQ(large["codec"].as_string(), "float-field-ans-v1");
  const std::uint64_t stored = *large["payload_size"].to_uint64();
  Bytes payload(packed.begin() + static_cast<std::ptrdiff_t>(read.payload_start +
                                                             *large["payload_offset"].to_uint64()),
                packed.end());
  // The tensor's record is the last one, so its payload runs to the end of the file. If something
  // followed it, the slice above would be too long.
  ASSERT_EQ(payload.size(), stored);
  // The header record is dropped and the large record becomes the first, so both of its offsets go
  // to 0. Its digest still holds, since it covers the record's own bytes.
  large["offset"] = 0;
  large["payload_offset"] = 0;
  const Bytes tail = pattern(100, 62);
  payload.insert(payload.end(), tail.begin(), tail.end());
  Bytes source = weights_a;
  source.insert(source.end(), tail.begin(), tail.end());
  // The new source is the tensor's 2097152 bytes and a tail of 100. The tail's payload starts
  // where the large record's ends, at its stored size.
  const Json index = manifest(
      JsonArray{large, record("raw", weights_a.size(), tail.size(), stored, tail.size(), tail)},
      source.size(), base::sha256_hex(source));
  const Bytes archive = payload_file(index, payload);
  const auto faulty = [&](std::size_t workers, std::optional<base::FsFault> failing) {
    std::atomic<std::uint64_t> writes{0};
    base::inject_fs_fault({.operation = base::FsOperation::Write,
                           .path_contains = ".restoring",
                           .action = [&](std::string_view) { ++writes; },
                           .every = true});
    // Added beside the counting entry, so a run can count its writes and fail at one of them. Both
    // are cleared together after the restore.
    if (failing) base::inject_fs_fault(*failing);
    RestoreOutcome outcome = restore_on_workers(dir.path(), archive, workers);
    base::clear_fs_faults();
    EXPECT_THAT(temporaries(dir.path()), ::testing::IsEmpty());
    return std::make_pair(outcome, writes.load());
  };
  // One write for each record on one thread; beside workers the large one in two pieces.
  EXPECT_EQ(faulty(1, std::nullopt).first.restored, source);
  EXPECT_EQ(faulty(1, std::nullopt).second, 2u);
  // Two pieces of the large record and one write for the tail.
  for (const std::size_t workers : {2, 8}) EXPECT_EQ(faulty(workers, std::nullopt).second, 3u);

  // The second piece's write, and the writeback started after the first piece, against the large
  // record's one write and the writeback started after it on one thread.
  const auto fault = [](base::FsOperation operation, std::uint64_t nth, int error) {
    return base::FsFault{
        .operation = operation, .nth = nth, .path_contains = ".restoring", .error = error};
  };
  // Each entry pairs the fault for one thread with the fault for several. Write 1 alone and write
  // 2 beside workers both fall in the large record, so both runs must fail at the same record with
  // the same system message.
  for (const auto& [one, beside_workers, error] :
       std::vector<std::tuple<base::FsFault, base::FsFault, int>>{
           {fault(base::FsOperation::Write, 1, ENOSPC), fault(base::FsOperation::Write, 2, ENOSPC),
            ENOSPC},
           {fault(base::FsOperation::Fsync, 1, EIO), fault(base::FsOperation::Fsync, 1, EIO),
            EIO}}) {
    SCOPED_TRACE(error);
    const RestoreOutcome alone = faulty(1, one).first;
    EXPECT_THAT(alone.error, HasSubstr(std::error_code(error, std::generic_category()).message()));
    // Just the call at the start: the large record is the first one and did not finish, so no
    // progress may be reported for it, even though part of it had been written.
    EXPECT_EQ(alone.calls.size(), 1u);
    EXPECT_TRUE(alone.restored.empty());
    for (const std::size_t workers : {2, 8}) {
      const RestoreOutcome beside = faulty(workers, beside_workers).first;
      EXPECT_TRUE(beside == alone) << workers << " workers: " << beside.error;
    }
  }
}

TEST(ZediduradiRestore, ProgressCancelAndEmptySources) {
  TempDir dir;
  const SmallArchive archive = small_archive();
  const fs::path path = write_file(dir / "a.vxi", payload_file(archive.index, archive.payload));
  using Call = std::pair<std::uint64_t, std::uint64_t>;
  std::vector<Call> calls;
  int cancels = 0;
  restore_archive(path, dir / "m",
                  {.progress = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); },
                   .cancel = [&] { ++cancels; }});
  // One call at the start and one after each record, in restored bytes: 3 after "abc", 6 after the
  // reference and 8 at the end.
  EXPECT_THAT(calls, ElementsAre(Call{0, 8}, Call{3, 8}, Call{6, 8}, Call{8, 8}));
  // One cancel call for each record and none at the start, unlike packing, which asks once before
  // the first span.
  EXPECT_EQ(cancels, 3);

  struct Stop {};
  int count = 0;
  write_file(dir / "keep", base::to_bytes("kept"));
  EXPECT_THROW(restore_archive(path, dir / "keep",
                               {.overwrite = true,
                                .cancel =
                                    [&] {
                                      // The third call belongs to the last record, so the restore
                                      // stops with most of the file already in the temporary.
                                      if (++count == 3) throw Stop{};
                                    }}),
               Stop);
  // The old file stays until a complete restore is published, so stopping late loses nothing of
  // it.
  EXPECT_EQ(read_file(dir / "keep"), base::to_bytes("kept"));
  EXPECT_FALSE(fs::exists(dir / (".keep." + std::to_string(::getpid()) + ".restoring")));

  // An archive with no records, an empty payload and a source of 0 bytes. The file digest is still
  // checked, so it has to be the digest of no bytes.
  const fs::path empty =
      write_file(dir / "e.vxi", payload_file(manifest({}, 0, base::sha256_hex({})), {}));
  calls.clear();
  cancels = 0;
  const RestoreResult result = restore_archive(
      empty, dir / "e",
      {.progress = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); },
       .cancel = [&] { ++cancels; }});
  EXPECT_EQ(result.restored_bytes, 0u);
  EXPECT_TRUE(read_file(dir / "e").empty());
  // The starting call is made even with nothing to restore, so a progress display should expect a
  // total of 0.
  EXPECT_THAT(calls, ElementsAre(Call{0, 0}));
  EXPECT_EQ(cancels, 0);
}

}  // namespace
}  // namespace vellox::zediduradi_codec
