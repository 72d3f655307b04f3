/*
 * Tests the SafeTensors header reader, the tensor-aligned span planner and the tensor index
 * validator against files and JSON values built on the spot. The parser tests write a length
 * prefix, header text and data into a temporary directory, then check the returned index or the
 * exact error message. The span tests feed a parsed or hand-made index to the planner, and the
 * index tests start from one valid manifest and change it per case. Most refusal cases are tables
 * whose messages also pin the order of the checks, so reordering checks in the code under test can
 * break them.
 */
#include "vellox/archive/safetensors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <system_error>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::safetensors {
namespace {

using base::Json;
using base::testing::TempDir;
using errors::FormatError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Emits the least significant byte first, the order in which the parser shifts the prefix bytes
// back together. 258, for example, becomes 02 01 followed by six zero bytes.
std::string le64(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A SafeTensors file byte by byte: the length prefix (the header's own length unless given), the
// header text, then `data` bytes of tensor data (value i mod 251 at data offset i).
std::filesystem::path write_safetensors(const TempDir& dir, const std::string& header,
                                        std::uint64_t data = 0,
                                        std::optional<std::uint64_t> declared = std::nullopt,
                                        const std::string& name = "model.safetensors") {
  // A given `declared` replaces only the number in the prefix and leaves the header text alone, so
  // a test can make the two disagree. With "{" and a declared length of 2 the file has 9 bytes but
  // claims a header that ends at byte 10.
  std::string bytes = le64(declared.value_or(header.size())) + header;
  // The parser never looks at these bytes; only their count matters, because it sets the file size
  // that the tensors have to cover.
  for (std::uint64_t i = 0; i < data; ++i) bytes += static_cast<char>(i % 251);
  const std::filesystem::path path = dir / name;
  base::testing::write_file(path, bytes);
  return path;
}

// A tensor entry of the header.
std::string entry(const std::string& dtype, const std::string& shape, std::uint64_t start,
                  std::uint64_t end) {
  // The dtype is placed between quotes, but the shape is pasted in as raw JSON, so callers can
  // pass "{}" or "[true]" to get a malformed shape. The offsets count from the start of the data
  // region, not of the file.
  return R"({"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":[)" +
         std::to_string(start) + "," + std::to_string(end) + "]}";
}

// The 8 prefix bytes and "{}" make 10 bytes, exactly the minimum. The data offset then equals the
// file size, so the coverage check holds without any tensor.
TEST(SafetensorsParse, SmallestFileAndTooShortFile) {
  TempDir dir;
  const SafetensorsIndex index = parse_safetensors(write_safetensors(dir, "{}"));
  EXPECT_EQ(index.data_offset, 10u);
  EXPECT_TRUE(index.metadata.empty());
  EXPECT_TRUE(index.tensors.empty());

  // The file is 9 bytes long, one below the minimum. The declared length of 2 is valid in itself,
  // so the size test has to come before the header bounds test for this message to appear.
  const auto short_path = write_safetensors(dir, "{", 0, 2, "short.safetensors");
  EXPECT_THAT(
      [&] { parse_safetensors(short_path); },
      ThrowsMessage<FormatError>(StrEq("Safetensors file is too short: " + short_path.string())));
}

// Two orders are at work here: contiguity is checked by file position, while the result is sorted
// by name. The document order b, z, a matches neither.
TEST(SafetensorsParse, ReturnsTensorsByNameWithAbsoluteOffsets) {
  TempDir dir;
  // Listed b before a, lying a before b; a zero-length tensor between them; metadata written b
  // before a; padding spaces after the object; extra keys (one holding NaN) ignored.
  const std::string header =
      R"({"b":)" + entry("F32", "[1]", 4, 8) + R"(,"__metadata__":{"b":"2","a":"1"},"z":)" +
      entry("U8", "[0]", 4, 4) +
      R"(,"a":{"dtype":"F16","shape":[2],"data_offsets":[0,4],"x":NaN}})" + "    ";
  // The 8 data bytes are a at 0 to 4, the empty z at 4 and b at 4 to 8.
  const auto path = write_safetensors(dir, header, 8);
  const SafetensorsIndex index = parse_safetensors(path);
  // The four padding spaces belong to the declared header length, so they move the data offset
  // along with the JSON text.
  const std::uint64_t d = 8 + header.size();
  EXPECT_EQ(index.data_offset, d);
  EXPECT_EQ(index.metadata, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // z and b both start at d + 4. The contiguity check puts the shorter one first on equal offsets,
  // so z leaves the cursor at d + 4 for b. With b first the cursor would reach d + 8 and z would
  // be refused.
  EXPECT_THAT(index.tensors, ElementsAre(TensorDescriptor{"a", "F16", {2}, d + 0, 4},
                                         TensorDescriptor{"b", "F32", {1}, d + 4, 4},
                                         TensorDescriptor{"z", "U8", {0}, d + 4, 0}));
  // The typed zero keeps the whole sum in 64 bits, since std::accumulate adds in the type of its
  // start value.
  const std::uint64_t lengths =
      std::accumulate(index.tensors.begin(), index.tensors.end(), std::uint64_t{0},
                      [](std::uint64_t sum, const TensorDescriptor& t) { return sum + t.length; });
  // The header region and the tensor lengths add up to the whole file, the invariant that
  // aligned_spans later relies on to accept the real file size.
  EXPECT_EQ(index.data_offset + lengths, std::filesystem::file_size(path));
}

// Covers the rounding and the special shapes of the byte count. An empty shape is a scalar with
// one element, and a zero dimension makes the count 0 whatever stands beside it.
TEST(SafetensorsParse, ByteCountsFollowDtypeAndShape) {
  struct Case {
    std::string dtype;
    std::string shape;
    std::uint64_t bytes;
  };
  // U4 with 3 elements needs 12 bits, and (3 * 4 + 7) / 8 gives 2 bytes; a single I4 element gives
  // (4 + 7) / 8 = 1. The C64 rows skip the byte count test, and 18446744073709551615 is the
  // largest dimension a descriptor can hold, so that row still parses.
  for (const Case& c : std::vector<Case>{{"F32", "[]", 4},
                                         {"F32", "[0,5]", 0},
                                         {"U4", "[3]", 2},
                                         {"BOOL", "[2]", 2},
                                         {"BF16", "[2,3]", 12},
                                         {"I4", "[1,1,1]", 1},
                                         {"C64", "[2]", 3},  // outside the table: any length
                                         {"C64", "[0,18446744073709551615]", 5}}) {
    SCOPED_TRACE(c.dtype + c.shape);
    TempDir dir;
    // The file gets exactly as many data bytes as the tensor claims, so the bounds and coverage
    // checks pass and only the dtype and shape rule can refuse it.
    const auto path =
        write_safetensors(dir, R"({"t":)" + entry(c.dtype, c.shape, 0, c.bytes) + "}", c.bytes);
    const SafetensorsIndex index = parse_safetensors(path);
    // Stops the test when the tensor is absent, because the next line indexes the vector without a
    // bounds check.
    ASSERT_EQ(index.tensors.size(), 1u);
    EXPECT_EQ(index.tensors[0].length, c.bytes);
  }
}

// Each row compares the complete message, so it fixes both the wording and which check fires first
// when a file breaks several rules.
TEST(SafetensorsParse, RefusesCorruptFilesWithTheirMessages) {
  struct Case {
    std::string name;
    std::string header;
    std::uint64_t data;
    // Empty, written {} in the rows, means the prefix holds the header's true length; a value
    // overrides it.
    std::optional<std::uint64_t> declared;
    std::string message;
  };
  // `w` is a key with its colon and `ok` a valid 4-byte entry, so rows can join them and break one
  // thing at a time.
  const std::string w = R"("w":)";
  const std::string ok = entry("U8", "[4]", 0, 4);
  // A reader that recursed once per bracket would need 100000 nested calls for this text. The row
  // expects the ordinary JSON format error instead.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A length of 2^64 - 1 would wrap to a small data offset once 8 is added, so the limit test has
  // to precede the addition. F16 with 2^61 elements needs 2^65 bits, yet dividing by 8 first gives
  // 2^58 * 16 = 2^62 bytes, the number in its message. F64 with 2^32 * 2^32 elements overflows in
  // the product itself and so reports "more than" the 64-bit maximum. A dimension of 2^64 beside a
  // zero passes the byte count and fails only when the shape is copied.
  for (const Case& c : std::vector<Case>{
           {"length 0", "{}  ", 0, 0, "Safetensors header length violates format limits"},
           {"length 1", "{}  ", 0, 1, "Safetensors header length violates format limits"},
           {"length over 64 MiB", "{}  ", 0, 67108865,
            "Safetensors header length violates format limits"},
           {"length past the file", std::string(42, ' '), 0, 100,
            "Safetensors header extends beyond the file"},
           {"length near 2^64", "{}  ", 0, ~std::uint64_t{0},
            "Safetensors header length violates format limits"},
           {"byte-order mark",
            "\xEF\xBB\xBF{}",
            0,
            {},
            "Safetensors header is not valid UTF-8 JSON"},
           {"ill-formed UTF-8",
            "{\"\xC3\x28\":1}",
            0,
            {},
            "Safetensors header is not valid UTF-8 JSON"},
           {"text after the value", "{} x", 0, {}, "Safetensors header is not valid UTF-8 JSON"},
           {"lone surrogate",
            R"({"\ud800":1})",
            0,
            {},
            "Safetensors header is not valid UTF-8 JSON"},
           {"nesting that would overflow a recursive reader",
            "{\"w\":{\"x\":" + deep + "}}",
            0,
            {},
            "Safetensors header is not valid UTF-8 JSON"},
           {"ill-formed UTF-8 after a repeated key",
            "{\"a\":1,\"a\":2}\xFF",
            0,
            {},
            "Safetensors header is not valid UTF-8 JSON"},
           {"array", "[]", 0, {}, "Safetensors header must be a JSON object"},
           {"null", "null", 0, {}, "Safetensors header must be a JSON object"},
           {"tensor twice",
            "{" + w + ok + "," + w + ok + "}",
            4,
            {},
            "Safetensors header repeats key 'w'"},
           {"dtype twice",
            R"({"w":{"dtype":"U8","dtype":"U8","shape":[4],"data_offsets":[0,4]}})",
            4,
            {},
            "Safetensors header repeats key 'dtype'"},
           {"metadata key twice",
            R"({"__metadata__":{"k":"1","k":"2"}})",
            0,
            {},
            "Safetensors header repeats key 'k'"},
           {"inner object is tested first",
            R"({"a":1,"a":{"x":1,"x":2}})",
            0,
            {},
            "Safetensors header repeats key 'x'"},
           {"a closed object's repeat wins over a later syntax fault",
            R"({"w":{"x":1,"x":2},"v":})",
            0,
            {},
            "Safetensors header repeats key 'x'"},
           {"a syntax fault before the object closes wins",
            R"({"x":1,"x":2,})",
            0,
            {},
            "Safetensors header is not valid UTF-8 JSON"},
           {"quoted key with a quote",
            R"({"it's":1,"it's":2})",
            0,
            {},
            "Safetensors header repeats key \"it's\""},
           {"metadata null",
            R"({"__metadata__":null})",
            0,
            {},
            "Safetensors __metadata__ must map strings to strings"},
           {"metadata array",
            R"({"__metadata__":[]})",
            0,
            {},
            "Safetensors __metadata__ must map strings to strings"},
           {"metadata number",
            R"({"__metadata__":{"k":1}})",
            0,
            {},
            "Safetensors __metadata__ must map strings to strings"},
           {"empty name", "{\"\":" + ok + "}", 4, {}, "Safetensors tensor metadata is malformed"},
           {"entry a string", R"({"w":"U8"})", 0, {}, "Safetensors tensor metadata is malformed"},
           {"no dtype",
            R"({"w":{"shape":[4],"data_offsets":[0,4]}})",
            4,
            {},
            "tensor 'w' has an invalid dtype"},
           {"empty dtype",
            "{" + w + entry("", "[4]", 0, 4) + "}",
            4,
            {},
            "tensor 'w' has an invalid dtype"},
           {"numeric dtype",
            R"({"w":{"dtype":8,"shape":[4],"data_offsets":[0,4]}})",
            4,
            {},
            "tensor 'w' has an invalid dtype"},
           {"no shape",
            R"({"w":{"dtype":"U8","data_offsets":[0,4]}})",
            4,
            {},
            "tensor 'w' has an invalid shape"},
           {"shape object",
            "{" + w + entry("U8", "{}", 0, 4) + "}",
            4,
            {},
            "tensor 'w' has an invalid shape"},
           {"boolean dimension",
            "{" + w + entry("U8", "[true]", 0, 1) + "}",
            1,
            {},
            "Safetensors shape for 'w' must be a non-negative integer"},
           {"fractional dimension",
            "{" + w + entry("U8", "[1.0]", 0, 1) + "}",
            1,
            {},
            "Safetensors shape for 'w' must be a non-negative integer"},
           {"negative dimension",
            "{" + w + entry("U8", "[-1]", 0, 1) + "}",
            1,
            {},
            "Safetensors shape for 'w' must be a non-negative integer"},
           {"name shown in quoted form",
            "{\"a\\nb\":" + entry("U8", "[-1]", 0, 1) + "}",
            1,
            {},
            "Safetensors shape for 'a\\nb' must be a non-negative integer"},
           {"three offsets",
            R"({"w":{"dtype":"U8","shape":[4],"data_offsets":[0,4,8]}})",
            8,
            {},
            "tensor 'w' has invalid data offsets"},
           {"one offset",
            R"({"w":{"dtype":"U8","shape":[4],"data_offsets":[0]}})",
            4,
            {},
            "tensor 'w' has invalid data offsets"},
           {"no offsets",
            R"({"w":{"dtype":"U8","shape":[4]}})",
            4,
            {},
            "tensor 'w' has invalid data offsets"},
           {"boolean start",
            R"({"w":{"dtype":"U8","shape":[4],"data_offsets":[false,4]}})",
            4,
            {},
            "Safetensors start offset for 'w' must be a non-negative integer"},
           {"negative end",
            R"({"w":{"dtype":"U8","shape":[4],"data_offsets":[0,-4]}})",
            4,
            {},
            "Safetensors end offset for 'w' must be a non-negative integer"},
           {"end before start",
            "{" + w + entry("U8", "[4]", 8, 4) + "}",
            8,
            {},
            "tensor 'w' points outside the Safetensors file"},
           {"end past the file",
            "{" + w + entry("U8", "[4]", 0, 4) + "}",
            3,
            {},
            "tensor 'w' points outside the Safetensors file"},
           {"offsets beyond 64 bits",
            R"({"w":{"dtype":"U8","shape":[4],"data_offsets":[0,36893488147419103232]}})",
            4,
            {},
            "tensor 'w' points outside the Safetensors file"},
           {"end that wraps with the data offset",
            R"({"w":{"dtype":"C64","shape":[4],"data_offsets":[0,18446744073709551615]}})",
            4,
            {},
            "tensor 'w' points outside the Safetensors file"},
           {"byte count",
            "{" + w + entry("F32", "[2]", 0, 6) + "}",
            6,
            {},
            "tensor 'w' has 6 bytes; dtype/shape require 8"},
           {"element count beyond 64 bits",
            "{" + w + entry("F64", "[4294967296,4294967296]", 0, 4) + "}",
            4,
            {},
            "tensor 'w' has 4 bytes; dtype/shape require more than 18446744073709551615"},
           {"bit count beyond 64 bits while the byte count fits",
            "{" + w + entry("F16", "[2305843009213693952]", 0, 4) + "}",
            4,
            {},
            "tensor 'w' has 4 bytes; dtype/shape require 4611686018427387904"},
           {"dimension beyond 64 bits beside a zero",
            "{" + w + entry("F32", "[0,18446744073709551616]", 0, 0) + "}",
            0,
            {},
            "tensor 'w' has an invalid shape"},
           {"first bad tensor in document order decides",
            R"({"b":{"dtype":""},"a":{"dtype":"U8"}})",
            0,
            {},
            "tensor 'b' has an invalid dtype"},
           {"overlap",
            R"({"a":)" + entry("U8", "[8]", 0, 8) + R"(,"b":)" + entry("U8", "[8]", 4, 12) + "}",
            12,
            {},
            "Safetensors tensor data is not contiguous"},
           {"gap",
            R"({"a":)" + entry("U8", "[4]", 0, 4) + R"(,"b":)" + entry("U8", "[4]", 8, 12) + "}",
            12,
            {},
            "Safetensors tensor data is not contiguous"},
           {"empty tensor inside another",
            R"({"a":)" + entry("U8", "[4]", 0, 4) + R"(,"z":)" + entry("U8", "[0]", 2, 2) + "}",
            4,
            {},
            "Safetensors tensor data is not contiguous"},
           {"no tensor at the data offset",
            "{" + w + entry("U8", "[4]", 4, 8) + "}",
            8,
            {},
            "Safetensors tensor data is not contiguous"},
           {"bytes after the last tensor",
            "{" + w + ok + "}",
            8,
            {},
            "Safetensors data does not cover the complete file"},
           {"data without tensors",
            "{}",
            1,
            {},
            "Safetensors data does not cover the complete file"},
       }) {
    SCOPED_TRACE(c.name);
    // A new directory per row, since every row writes the same file name.
    TempDir dir;
    const auto path = write_safetensors(dir, c.header, c.data, c.declared);
    // The lambda delays the call until the matcher runs it. Another exception type fails the row
    // too, not just another text.
    EXPECT_THAT([&] { parse_safetensors(path); }, ThrowsMessage<FormatError>(StrEq(c.message)));
  }
}

// The syntax fault is wrapped rather than replaced: the outer FormatError carries the stable
// message, and the reader's own error travels nested inside it.
TEST(SafetensorsParse, JsonFaultsCarryTheirCause) {
  TempDir dir;
  const auto path = write_safetensors(dir, "{\"a\":}");
  try {
    parse_safetensors(path);
    // Without this line a parser that accepted the text would skip the handler and the test would
    // pass without checking anything.
    FAIL() << "no error";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "Safetensors header is not valid UTF-8 JSON");
    // std::rethrow_if_nested returns quietly when nothing is nested, so this expectation also
    // fails if the cause is dropped.
    EXPECT_THROW(std::rethrow_if_nested(error), base::JsonParseError);
  }
}

// The limit is inclusive: 67108864 passes, while the refusal table shows that 67108865 does not.
// The JSON reader is given the same limit, so it has to accept a text of exactly this size as
// well.
TEST(SafetensorsParse, HeaderAtTheLengthLimitIsRead) {
  TempDir dir;
  const std::uint64_t limit = 67108864;
  std::string header = "{}";
  // Spaces after the object are valid JSON whitespace, so the header reaches the limit without
  // growing in content.
  header.resize(limit, ' ');
  const auto path = write_safetensors(dir, header);
  EXPECT_EQ(parse_safetensors(path).data_offset, 8 + limit);
}

// A sparse file far larger than anything read: parsing touches only the prefix and the header.
TEST(SafetensorsParse, HugeTensorDataIsNeverRead) {
  TempDir dir;
  // 2^36 bytes are 64 GiB, more than 32 bits can count, so the test also shows that shapes,
  // offsets and lengths stay 64 bits wide. The shift needs the 64-bit one, because an int cannot
  // be shifted that far.
  const std::uint64_t tensor = std::uint64_t{1} << 36;
  const std::string header =
      "{\"w\":" + entry("U8", "[" + std::to_string(tensor) + "]", 0, tensor) + "}";
  const auto path = write_safetensors(dir, header);
  // The helper wrote only the prefix and the header. Extending the file afterwards supplies the
  // size that the bounds and coverage checks compare with, without building the data in memory.
  std::filesystem::resize_file(path, 8 + header.size() + tensor);
  const SafetensorsIndex index = parse_safetensors(path);
  ASSERT_EQ(index.tensors.size(), 1u);
  EXPECT_EQ(index.tensors[0].length, tensor);
}

// Faults in opening a path have to arrive as std::system_error with their errno value, so callers
// can tell them from a malformed file, which gives FormatError.
TEST(SafetensorsParse, FileSystemFaultsStayFileSystemErrors) {
  TempDir dir;
  // This valid file plays no part in the failing cases; the last check reads it through the linked
  // directory.
  write_safetensors(dir, "{}");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling.safetensors");
  // The link is made before the FIFO exists, which is fine because a symbolic link does not need
  // its target at creation.
  std::filesystem::create_symlink(dir / "fifo", dir / "fifo-link");
  std::filesystem::create_directory(dir / "folder");
  // If the FIFO were not created, both FIFO cases would meet a missing path and test something
  // else, so the test stops here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    int error;
  };
  // Both FIFO rows also require the open to return without waiting for a writer; otherwise the
  // test would hang instead of failing.
  for (const Case& c : std::vector<Case>{{dir / "dangling.safetensors", ENOENT},
                                         {dir / "fifo-link", EINVAL},
                                         {dir / "missing", ENOENT},
                                         {dir / "folder", EISDIR},
                                         {dir / "fifo", EINVAL}}) {
    SCOPED_TRACE(c.path.string());
    try {
      parse_safetensors(c.path);
      // Records the failure and goes on with the next path, where FAIL would leave the whole test.
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error);
    }
  }
  // A link in a parent directory is not the last component and is followed.
  std::filesystem::create_directory_symlink(dir.path(), dir / "parent-link");
  // The 10 is the data offset of the "{}" file written at the start.
  EXPECT_EQ(parse_safetensors(dir / "parent-link" / "model.safetensors").data_offset, 10u);
}

// A model cache keeps a snapshot's files as relative links to content-addressed blobs: the link is
// followed and the file size is the blob's, not the link's.
TEST(SafetensorsParse, FollowsLinksToTheFileTheyLeadTo) {
  // Builds the blob, a link to it and a link to that link, then parses through both names.
  TempDir dir;
  std::filesystem::create_directories(dir / "blobs");
  std::filesystem::create_directories(dir / "snapshots" / "main");
  const std::string header = "{\"w\":" + entry("F32", "[2]", 0, 8) + "}";
  const auto blob = write_safetensors(dir, header);
  // The helper writes under its default name, so the file is moved to the blob's place, leaving
  // that name to the links.
  std::filesystem::rename(blob, dir / "blobs" / "0123abcd");
  // Adds the 8 data bytes that F32 with shape [2] requires; until then the tensor would end
  // outside the file.
  std::filesystem::resize_file(dir / "blobs" / "0123abcd", 8 + header.size() + 8);
  // A relative target is resolved from the directory that holds the link, so two steps up from
  // snapshots/main reach the temporary directory.
  std::filesystem::create_symlink("../../blobs/0123abcd",
                                  dir / "snapshots" / "main" / "model.safetensors");
  // A second hop: `again` leads to model.safetensors, which leads to the blob.
  std::filesystem::create_symlink("model.safetensors", dir / "snapshots" / "main" / "again");
  for (const char* name : {"model.safetensors", "again"}) {
    SCOPED_TRACE(name);
    const SafetensorsIndex index = parse_safetensors(dir / "snapshots" / "main" / name);
    EXPECT_EQ(index.data_offset, 8 + header.size());
    ASSERT_EQ(index.tensors.size(), 1u);
    // The tensor ends at the blob's size. Measuring the link itself would give another file size,
    // and the bounds or coverage check would refuse the header.
    EXPECT_EQ(index.tensors[0].offset + index.tensors[0].length, 8 + header.size() + 8);
  }
}

// --- Span plans ---------------------------------------------------------------------------------

// The 520-byte example file: a 242-byte header (data offset 250), a of 230 bytes, b empty, c of 40.
std::filesystem::path example_file(const TempDir& dir) {
  // The entries are listed c, b, a, the reverse of their place in the file, so a plan that
  // followed document order would come out wrong.
  std::string header = R"({"c":)" + entry("U8", "[40]", 230, 270) + R"(,"b":)" +
                       entry("U8", "[0]", 230, 230) + R"(,"a":)" + entry("U8", "[230]", 0, 230) +
                       "}";
  // Pads the shorter JSON with spaces to a fixed 242 bytes. A longer header text would be cut off
  // here and no longer parse, so keep the entries below that length.
  header.resize(242, ' ');
  // 230 + 0 + 40 = 270 data bytes, which with the data offset of 250 make the 520 bytes used by
  // the span tests.
  return write_safetensors(dir, header, 270);
}

TEST(SafetensorsSpans, CutsHeaderAndEveryTensorOnItsOwn) {
  TempDir dir;
  const SafetensorsIndex index = parse_safetensors(example_file(dir));
  // The 250 header bytes give 100, 100 and 50. Tensor a restarts the count at 250 and gives 100,
  // 100 and 30, and c gives one span of 40. The empty b shares offset 480 with c and adds nothing.
  EXPECT_THAT(aligned_spans(index, 520, 100),
              ElementsAre(FileSpan{0, 100, std::nullopt}, FileSpan{100, 100, std::nullopt},
                          FileSpan{200, 50, std::nullopt}, FileSpan{250, 100, "a"},
                          FileSpan{350, 100, "a"}, FileSpan{450, 30, "a"}, FileSpan{480, 40, "c"}));
  // The regions add up to 520, and the comparison is for equality, so one byte too few and one too
  // many are both refused.
  for (const std::uint64_t wrong : {519u, 521u}) {
    EXPECT_THAT([&] { aligned_spans(index, wrong, 100); },
                ThrowsMessage<FormatError>(
                    StrEq("tensor-aligned span plan does not cover the Safetensors file")));
  }
  // Zero is refused as a bad argument before the planner divides by the chunk size.
  EXPECT_THROW(aligned_spans(index, 520, 0), std::invalid_argument);
  // A negative size adds no region, so the total stays 0 and differs from 520. The result is the
  // coverage error rather than std::invalid_argument.
  EXPECT_THAT([&] { aligned_spans(index, 520, -1); },
              ThrowsMessage<FormatError>(
                  StrEq("tensor-aligned span plan does not cover the Safetensors file")));
}

// A span ends at its tensor's last byte even when the chunk size has room left, so a short tail is
// never filled from its neighbour.
TEST(SafetensorsSpans, TensorsAreNeverMergedOrToppedUp) {
  // Indexes built directly, all with a 40-byte header region.
  const auto index_of = [](std::vector<TensorDescriptor> tensors) {
    // Skips the parser, so nothing has checked these descriptors. The planner reads only the data
    // offset and each tensor's name, offset and length.
    return SafetensorsIndex{.data_offset = 40, .metadata = {}, .tensors = std::move(tensors)};
  };
  struct Case {
    std::string name;
    std::vector<TensorDescriptor> tensors;
    std::uint64_t file_size;
    std::vector<FileSpan> spans;
  };
  // Cuts are counted from the tensor's first byte: a starts at 40 and is cut at 140, not at file
  // offset 100. For 101 bytes that leaves a span of 1. In the file order row b comes first because
  // it lies at 40 and a at 50.
  for (const Case& c : std::vector<Case>{
           {"exactly one chunk",
            {{"a", "U8", {100}, 40, 100}},
            140,
            {{0, 40, std::nullopt}, {40, 100, "a"}}},
           {"two chunks",
            {{"a", "U8", {200}, 40, 200}},
            240,
            {{0, 40, std::nullopt}, {40, 100, "a"}, {140, 100, "a"}}},
           {"one byte over",
            {{"a", "U8", {101}, 40, 101}},
            141,
            {{0, 40, std::nullopt}, {40, 100, "a"}, {140, 1, "a"}}},
           {"small neighbours stay apart",
            {{"a", "U8", {10}, 40, 10}, {"b", "U8", {10}, 50, 10}},
            60,
            {{0, 40, std::nullopt}, {40, 10, "a"}, {50, 10, "b"}}},
           {"file order, not name order",
            {{"a", "U8", {10}, 50, 10}, {"b", "U8", {10}, 40, 10}},
            60,
            {{0, 40, std::nullopt}, {40, 10, "b"}, {50, 10, "a"}}},
           {"empty tensors give nothing",
            {{"a", "U8", {0}, 40, 0}, {"b", "U8", {5}, 40, 5}, {"c", "U8", {0}, 45, 0}},
            45,
            {{0, 40, std::nullopt}, {40, 5, "b"}}},
           {"header only", {}, 40, {{0, 40, std::nullopt}}},
       }) {
    SCOPED_TRACE(c.name);
    // The comparison covers offset, length and tensor name of each span as well as their order;
    // the chunk size is 100 throughout.
    EXPECT_EQ(aligned_spans(index_of(c.tensors), c.file_size, 100), c.spans);
  }
  // With no tensors the header region alone has to match the file size, and its spans carry no
  // tensor name.
  const SafetensorsIndex long_header{.data_offset = 250, .metadata = {}, .tensors = {}};
  EXPECT_EQ(aligned_spans(long_header, 250, 100),
            (std::vector<FileSpan>{
                {0, 100, std::nullopt}, {100, 100, std::nullopt}, {200, 50, std::nullopt}}));
}

// --- Tensor index -------------------------------------------------------------------------------

std::string digest(char c) { return std::string(64, c); }

// The example manifest pieces: entry of 520 bytes with chunks D1..D7, D4..D6 holding a, D7 c.
struct Manifest {
  // The tensor index under test, with records a, b and c in that order.
  Json index;
  // The file entry: its `size` bounds the ranges, and its `chunks` list decides which chunks a
  // tensor may refer to.
  Json entry;
  // The chunk table, keyed by digest; the validator takes each chunk's `raw_size` from here.
  Json chunks;
};

// Builds a manifest that passes every check, so a test that changes one thing knows what caused
// the refusal.
Manifest example_manifest() {
  Manifest m;
  m.chunks = Json::object();
  // The first three sizes add up to the 250 header bytes, the next three to the 230 of a, and the
  // last is the 40 of c, 520 in all.
  const std::vector<std::uint64_t> sizes = {100, 100, 50, 100, 100, 30, 40};
  Json entry_chunks = Json::array();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Chunk i gets a digest made of the digit i + 1, so the characters '4' to '7' in the records
    // below name the chunks at positions 3 to 6.
    const std::string d = digest(static_cast<char>('1' + i));
    // Only `raw_size` matters to the validator; the other two fields just complete the record.
    m.chunks[d] = base::parse_json(R"({"codec":"raw","stored_size":1,"raw_size":)" +
                                   std::to_string(sizes[i]) + "}");
    entry_chunks.as_array().push_back(d);
  }
  m.entry = Json::object();
  m.entry["size"] = 520;
  m.entry["chunks"] = entry_chunks;
  // Makes one tensor record. The validator holds the length against the chunk sizes and not
  // against dtype and shape, so a case can change the length without touching the shape.
  const auto record = [](const char* name, int offset, int length, std::vector<char> chunks) {
    Json r = Json::object();
    r["name"] = name;
    r["dtype"] = "U8";
    r["shape"] = Json(base::JsonArray{Json(length)});
    r["offset"] = offset;
    r["length"] = length;
    // Every record shares this digest, since the validator checks its form and does not compare it
    // with any data.
    r["sha256"] = digest('e');
    Json list = Json::array();
    for (char c : chunks) list.as_array().push_back(digest(c));
    r["chunks"] = list;
    return r;
  };
  m.index = Json::object();
  m.index["format"] = "safetensors";
  m.index["data_offset"] = 250;
  m.index["metadata"] = Json::object();
  // The ranges are 250 to 480, an empty one at 480, and 480 to 520, so the cursor moves from the
  // data offset to the entry's size without a gap.
  m.index["tensors"] = Json(base::JsonArray{record("a", 250, 230, {'4', '5', '6'}),
                                            record("b", 480, 0, {}), record("c", 480, 40, {'7'})});
  return m;
}

// Returns a reference into the manifest, so assignments through it change `m`. The index is not
// bounds-checked: 0 is a, 1 is b and 2 is c.
Json& tensor(Manifest& m, std::size_t i) { return m.index["tensors"].as_array()[i]; }

// Each case changes the valid manifest in a way the rules allow. An empty tensor may sit at any
// boundary between ranges: at 250 it sorts before a because its end is smaller, and at 520 it
// follows c.
TEST(SafetensorsTensorIndex, ExampleAndItsVariantsPass) {
  const std::vector<std::pair<std::string, std::function<void(Manifest&)>>> cases = {
      {"as written", [](Manifest&) {}},
      {"dtype outside the table", [](Manifest& m) { tensor(m, 0)["dtype"] = "C64"; }},
      {"other keys ignored",
       [](Manifest& m) {
         m.index["x"] = 1;
         tensor(m, 1)["y"] = Json();
       }},
      {"metadata with strings", [](Manifest& m) { m.index["metadata"]["k"] = "v"; }},
      {"empty tensor at the data offset", [](Manifest& m) { tensor(m, 1)["offset"] = 250; }},
      {"empty tensor at the very end", [](Manifest& m) { tensor(m, 1)["offset"] = 520; }},
      {"a chunk listed twice counts twice",
       [](Manifest& m) {
         // Restates the length the example already has; the chunks set next add up to it as 100 +
         // 100 + 30 only if the repeated chunk is counted both times.
         tensor(m, 0)["length"] = 230;
         tensor(m, 0)["chunks"] =
             Json(base::JsonArray{Json(digest('4')), Json(digest('4')), Json(digest('6'))});
       }},
      {"no tensors, no data",
       [](Manifest& m) {
         m.index["tensors"] = Json::array();
         // With no ranges the cursor stays at the data offset, which therefore has to equal the
         // entry's size of 520.
         m.index["data_offset"] = 520;
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Every case gets its own manifest, so changes do not carry over to the next one.
    Manifest m = example_manifest();
    change(m);
    EXPECT_NO_THROW(validate_tensor_index(m.index, m.entry, m.chunks));
  }
}

// Rows pair one change with the message of the first rule it breaks. Several break a later rule
// too, which pins the order: fields of each record first, then the ranges over all records.
TEST(SafetensorsTensorIndex, RefusesWithTheFirstBrokenRule) {
  const auto set = [](std::size_t i, const char* key, Json value) {
    // The inner lambda copies `i`, `key` and `value`, because it runs after `set` has returned.
    // The key pointer is copied, not its text, so it has to be a string literal or live as long.
    return [=](Manifest& m) { tensor(m, i)[key] = value; };
  };
  // Makes integers from text, since these values do not fit the usual signed types. Those from
  // 2^64 upwards have no 64-bit form, and the validator treats them as larger than every size.
  const auto big = [](const char* text) { return Json::integer_from_text(text); };
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string message;
  };
  // A million default values pass the count limit, and the first, being null, fails as a record;
  // one more is stopped by the count. Length 41 puts the end of c at 521, past 520, and is refused
  // before its chunks are added up. The empty b at 300 sorts after a, whose end has already moved
  // the cursor to 480, so b is the one named.
  for (const Case& c : std::vector<Case>{
           {"not an object", [](Manifest& m) { m.index = Json::array(); },
            "entry contains an unsupported tensor index"},
           {"other format", [](Manifest& m) { m.index["format"] = "gguf"; },
            "entry contains an unsupported tensor index"},
           {"no format", [](Manifest& m) { m.index.as_object().erase("format"); },
            "entry contains an unsupported tensor index"},
           {"data offset true", [](Manifest& m) { m.index["data_offset"] = true; },
            "Safetensors data_offset must be a non-negative integer"},
           {"data offset 250.0", [](Manifest& m) { m.index["data_offset"] = 250.0; },
            "Safetensors data_offset must be a non-negative integer"},
           {"data offset -1", [](Manifest& m) { m.index["data_offset"] = -1; },
            "Safetensors data_offset must be a non-negative integer"},
           {"data offset absent", [](Manifest& m) { m.index.as_object().erase("data_offset"); },
            "Safetensors data_offset must be a non-negative integer"},
           {"data offset past the size", [](Manifest& m) { m.index["data_offset"] = 521; },
            "tensor index data offset exceeds its file"},
           {"data offset beyond 64 bits",
            [&](Manifest& m) { m.index["data_offset"] = big("100000000000000000000"); },
            "tensor index data offset exceeds its file"},
           {"metadata absent", [](Manifest& m) { m.index.as_object().erase("metadata"); },
            "tensor index metadata must map strings to strings"},
           {"metadata null", [](Manifest& m) { m.index["metadata"] = Json(); },
            "tensor index metadata must map strings to strings"},
           {"metadata array", [](Manifest& m) { m.index["metadata"] = Json::array(); },
            "tensor index metadata must map strings to strings"},
           {"metadata number", [](Manifest& m) { m.index["metadata"]["k"] = 1; },
            "tensor index metadata must map strings to strings"},
           {"tensors absent", [](Manifest& m) { m.index.as_object().erase("tensors"); },
            "tensor index is missing or exceeds the safety limit"},
           {"tensors an object", [](Manifest& m) { m.index["tensors"] = Json::object(); },
            "tensor index is missing or exceeds the safety limit"},
           {"a million records pass the count",
            [](Manifest& m) { m.index["tensors"] = Json(base::JsonArray(1000000)); },
            "tensor index item must be an object"},
           {"one more does not",
            [](Manifest& m) { m.index["tensors"] = Json(base::JsonArray(1000001)); },
            "tensor index is missing or exceeds the safety limit"},
           {"record a string", [](Manifest& m) { tensor(m, 1) = "b"; },
            "tensor index item must be an object"},
           {"offset before the name",
            [](Manifest& m) {
              tensor(m, 0)["name"] = "";
              // Offset and length are read before the name is tested, so the offset's message wins
              // although the name is empty as well.
              tensor(m, 0)["offset"] = -1;
            },
            "Safetensors tensor offset must be a non-negative integer"},
           {"length false", set(0, "length", false),
            "Safetensors tensor length must be a non-negative integer"},
           {"empty name", set(0, "name", ""), "tensor names must be non-empty and unique"},
           {"numeric name", set(0, "name", 7), "tensor names must be non-empty and unique"},
           {"repeated name", set(2, "name", "a"), "tensor names must be non-empty and unique"},
           {"empty dtype", set(0, "dtype", ""), "tensor 'a' dtype or shape is invalid"},
           {"shape object", set(0, "shape", Json::object()), "tensor 'a' dtype or shape is invalid"},
           {"negative dimension", set(0, "shape", Json(base::JsonArray{Json(2), Json(-1)})),
            "Safetensors shape for tensor 'a' must be a non-negative integer"},
           {"starts before the data offset", set(0, "offset", 249), "tensor 'a' exceeds its file"},
           {"ends past the size", set(2, "length", 41), "tensor 'c' exceeds its file"},
           {"offset plus length would wrap",
            [&](Manifest& m) {
              // 2^64 - 1 still fits in 64 bits, but adding 2 would wrap to 1, which looks like an
              // end inside the file. The overflow test has to catch it before the comparison with
              // the size.
              tensor(m, 2)["offset"] = big("18446744073709551615");
              tensor(m, 2)["length"] = 2;
            },
            "tensor 'c' exceeds its file"},
           {"length beyond 64 bits", set(2, "length", big("18446744073709551616")),
            "tensor 'c' exceeds its file"},
           {"uppercase digest", set(0, "sha256", std::string(64, 'E')),
            "tensor 'a' has an invalid digest"},
           {"63 digits", set(0, "sha256", std::string(63, 'e')), "tensor 'a' has an invalid digest"},
           {"no chunk list", set(0, "chunks", Json()), "tensor 'a' references unknown chunks"},
           {"chunk not a text", set(2, "chunks", Json(base::JsonArray{Json(1)})),
            "tensor 'c' references unknown chunks"},
           {"chunk not in the table", set(2, "chunks", Json(base::JsonArray{Json(digest('f'))})),
            "tensor 'c' references unknown chunks"},
           {"chunk of another entry",
            [](Manifest& m) {
              // The new chunk is in the table and has the right size of 40, so only its absence
              // from the entry's own list can cause the refusal.
              m.chunks[digest('8')] = base::parse_json(R"({"codec":"raw","raw_size":40})");
              tensor(m, 2)["chunks"] = Json(base::JsonArray{Json(digest('8'))});
            },
            "tensor 'c' references unknown chunks"},
           {"sizes do not add up",
            set(0, "chunks", Json(base::JsonArray{Json(digest('4')), Json(digest('5'))})),
            "tensor 'a' chunk sizes are inconsistent"},
           {"records are checked before ranges",
            [&](Manifest& m) {
              // a would now run from 260 to 490 and break the tiling, but that is examined only
              // after every record has passed, so the digest of c is reported.
              tensor(m, 0)["offset"] = 260;
              tensor(m, 2)["sha256"] = "x";
            },
            "tensor 'c' has an invalid digest"},
           {"empty tensor inside another", set(1, "offset", 300),
            "tensor 'b' breaks contiguous Safetensors data"},
           {"gap names the tensor after it",
            [](Manifest& m) {
              tensor(m, 0)["length"] = 200;
              // The chunks are cut down to 100 + 100 to match the new length; otherwise the size
              // check would fire first. a then ends at 450, and b at 480 is the first range away
              // from the cursor.
              tensor(m, 0)["chunks"] =
                  Json(base::JsonArray{Json(digest('4')), Json(digest('5'))});
            },
            "tensor 'b' breaks contiguous Safetensors data"},
           {"overlap names the later range",
            [](Manifest& m) {
              tensor(m, 2)["offset"] = 470;
              // c now covers 470 to 510 and b follows right at its end, so the first break is
              // where c starts before the end of a at 480.
              tensor(m, 1)["offset"] = 510;
            },
            "tensor 'c' breaks contiguous Safetensors data"},
           {"ranges end before the size", [](Manifest& m) { m.entry["size"] = 530; },
            "tensor index does not cover the Safetensors data region"},
           {"no tensors but data bytes", [](Manifest& m) { m.index["tensors"] = Json::array(); },
            "tensor index does not cover the Safetensors data region"},
       }) {
    SCOPED_TRACE(c.name);
    Manifest m = example_manifest();
    c.change(m);
    EXPECT_THAT([&] { validate_tensor_index(m.index, m.entry, m.chunks); },
                ThrowsMessage<FormatError>(StrEq(c.message)));
  }
}

// The kind is tested first, so true and 1.0 are refused although their numeric value would be
// acceptable; only then does the sign count, with 0 allowed.
TEST(SafetensorsTensorIndex, NonNegativeIntegerTestsKindThenSign) {
  EXPECT_EQ(detail::non_negative_integer(Json(0), "x"), Json(0));
  // Too large for 64 bits, so the sign cannot come from a converted number and is read from the
  // first character of the integer's text.
  const Json big = Json::integer_from_text("123456789012345678901234567890");
  EXPECT_EQ(detail::non_negative_integer(big, "x"), big);
  // The last value takes that same text path and is refused for its leading minus sign.
  for (const Json& bad : {Json(true), Json(false), Json(1.0), Json(-1), Json("1"), Json(),
                          Json::integer_from_text("-123456789012345678901234567890")}) {
    // The field name is inserted as given after "Safetensors ", which is why callers pass phrases
    // such as "tensor offset".
    EXPECT_THAT(
        [&] { detail::non_negative_integer(bad, "field"); },
        ThrowsMessage<FormatError>(StrEq("Safetensors field must be a non-negative integer")));
  }
}

}  // namespace
}  // namespace vellox::safetensors
