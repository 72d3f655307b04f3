/*
 * Exercises the GGUF reader and its helpers against files built in memory byte by byte, so that
 * expected offsets, lengths and digests come from the bytes written and not from the reader. The
 * file tests pass Writer output through write_file into a temporary directory and then to
 * parse_gguf; the cursor tests open such files by descriptor, while the span and stored-index
 * tests work on records or JSON built by hand. Refusals are mostly tables of one change and one
 * exact message: format_error turns the outcome into a string, so a single comparison checks both
 * that the call failed and which check failed first. A change to the order of checks therefore
 * breaks these tests even when the same inputs are still refused.
 */
#include "vellox/archive/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::gguf {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::Json;
using base::testing::TempDir;
using errors::FormatError;
using errors::IntegrityError;
using safetensors::FileSpan;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;

// ---- Fixture writer: GGUF files byte by byte ----

enum : std::uint32_t {
  // These numbers are the ids in VALUE_TYPES. The enumerators are unscoped and 32 bits wide, so
  // they pass straight to key() and array(), and one test compares them by order: type <= I8 means
  // UINT8 or INT8.
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  F32 = 6,
  BOOL = 7,
  STRING = 8,
  ARRAY = 9,
  U64 = 10,
  I64 = 11,
  F64 = 12,
};
// Ids from GGML_TYPES. The sizes used in the tests follow from that table: Q8_0 packs 32 elements
// into 34 bytes, Q4_K packs 256 elements into 144 bytes.
enum : std::uint32_t { TYPE_F32 = 0, TYPE_F16 = 1, kTypeQ8_0 = 8, kTypeQ4_K = 12, TYPE_I8 = 24 };

// Appends fields to a buffer that is the whole file from byte 0, so size() is the file offset of
// whatever is written next. It checks nothing: declared counts and lengths need not match what
// follows, which the malformed cases depend on. Each writing call returns the same object so that
// calls can be chained.
class Writer {
 public:
  explicit Writer(bool big_endian = false) : big_(big_endian) {}

  // The bytes go out unchanged in either byte order, so the magic reads the same in little-endian
  // and big-endian files.
  Writer& raw(std::string_view text) {
    out_.insert(out_.end(), text.begin(), text.end());
    return *this;
  }
  Writer& u8(std::uint8_t value) { return number(value, 1); }
  Writer& u16(std::uint16_t value) { return number(value, 2); }
  Writer& u32(std::uint32_t value) { return number(value, 4); }
  Writer& u64(std::uint64_t value) { return number(value, 8); }
  Writer& f32(float value) { return u32(std::bit_cast<std::uint32_t>(value)); }
  Writer& f64(double value) { return u64(std::bit_cast<std::uint64_t>(value)); }
  // A GGUF string is a 64-bit byte count followed by the bytes, with no terminator: "abcd" takes 8
  // + 4 = 12 bytes. The count is in bytes, not characters.
  Writer& str(std::string_view text) { return u64(text.size()).raw(text); }

  // The header is 4 + 4 + 8 + 8 = 24 bytes, with the tensor count before the metadata count. The
  // counts are only declared here; the caller must write that many fields and descriptors for a
  // valid file.
  Writer& header(std::uint64_t tensors, std::uint64_t fields, std::uint32_t version = 3) {
    return raw("GGUF").u32(version).u64(tensors).u64(fields);
  }
  // A metadata key and its value type id; the value follows.
  Writer& key(std::string_view name, std::uint32_t type) { return str(name).u32(type); }
  // Writes everything up to the first element: key, the ARRAY id, the element type id and the
  // 64-bit count. The elements are left to the caller and carry no type ids of their own.
  Writer& array(std::string_view name, std::uint32_t element, std::uint64_t count) {
    return key(name, ARRAY).u32(element).u64(count);
  }
  // A descriptor is the name, a 32-bit dimension count, 64 bits per dimension, the type id and the
  // offset relative to the data section. For "w" with one dimension that is 9 + 4 + 8 + 4 + 8 = 33
  // bytes. Empty and overlong shapes are written as given.
  Writer& tensor(std::string_view name, const std::vector<std::uint64_t>& shape, std::uint32_t type,
                 std::uint64_t relative_offset) {
    str(name).u32(static_cast<std::uint32_t>(shape.size()));
    for (const std::uint64_t dimension : shape) u64(dimension);
    return u32(type).u64(relative_offset);
  }
  // Pads relative to the start of the file and adds nothing when the size is already a multiple.
  // The alignment must not be zero, because it is the divisor.
  Writer& pad(std::uint64_t alignment) {
    while (out_.size() % alignment != 0) out_.push_back(0);
    return *this;
  }
  // Tensor data: a recognisable byte pattern.
  Writer& data(std::size_t count) {
    // The pattern is 1, 8, 15 and so on modulo 256. As 7 is odd, any 256 consecutive bytes are all
    // different, so data read from a slightly wrong offset does not match.
    for (std::size_t i = 0; i < count; ++i) out_.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return *this;
  }
  // Besides filling arrays, this supplies bytes after a faulty field, so that the check under test
  // is reached before the end of the file is.
  Writer& zeros(std::size_t count) {
    out_.insert(out_.end(), count, 0);
    return *this;
  }

  std::uint64_t size() const { return out_.size(); }
  const Bytes& bytes() const { return out_; }

 private:
  // Emits one byte per step, choosing the shift by byte order. For 0x1234 in two bytes,
  // little-endian shifts by 0 then 8 and gives 34 12; big-endian shifts by 8 then 0 and gives 12
  // 34. The width is at most 8, so the shift stays at or below 56.
  Writer& number(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      const int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
      out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return *this;
  }

  // Set once at construction, so the counts, lengths, ids and values of one file share a byte
  // order.
  bool big_;
  Bytes out_;
};

// Returns the path so that a call can be nested directly inside parse_gguf.
fs::path write_file(const fs::path& path, const Bytes& bytes) {
  base::testing::write_file(path, bytes);
  return path;
}

// Runs `call` and returns the FormatError's message; fails the test for any other outcome.
std::string format_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const IntegrityError& error) {
    // The prefix keeps the two exception types apart in the returned text. This handler stands
    // first so that it would be chosen even if the type were a kind of FormatError.
    return std::string("IntegrityError: ") + error.what();
  } catch (const FormatError& error) {
    return error.what();
  }
  // This text equals none of the expected messages, so a call that succeeds fails the caller's
  // comparison. Exceptions of other types are not caught and reach the test framework.
  return "(no error)";
}

// The cause nested in an exception, rethrown for inspection.
template <typename Cause>
bool has_cause(const std::exception& error) {
  // rethrow_if_nested does nothing when the exception carries no cause, and control then falls
  // through to false. A cause of another type is swallowed by the catch-all and gives false as
  // well.
  try {
    std::rethrow_if_nested(error);
  } catch (const Cause&) {
    return true;
  } catch (...) {
  }
  return false;
}

// ---- Parsing well-formed files ----

struct Layout {
  // One test parameter: the version number written in the header and the byte order of the file.
  std::uint32_t version;
  bool big;
};

// The whole well-formed file is built and parsed once per Layout, so both versions must give the
// same fields and tensors in both byte orders.
class ParseGguf : public testing::TestWithParam<Layout> {};

TEST_P(ParseGguf, ReadsEveryValueTypeTensorAndPosition) {
  const Layout layout = GetParam();
  TempDir dir;
  Writer w(layout.big);
  // The counts must match the calls below: three descriptors, and 17 fields made of twelve single
  // values, four arrays and general.alignment. Adding a field means raising the count here.
  w.header(3, 17, layout.version);
  std::vector<GGUFMetadata> expected;
  // Writes one field through body and records what the parser should report for it. Offset and
  // length are measured around the write, so they span the key, the type id and the value. For
  // "u8" that is 10 + 4 + 1 = 15 bytes, starting right after the 24-byte header.
  const auto field =
      [&](std::string key, std::string type, MetadataValue value, const std::function<void()>& body,
          std::optional<std::string> array_type = {}, std::optional<std::uint64_t> count = {}) {
        // The position has to be taken before body runs; afterwards the buffer has already grown
        // by the field.
        const std::uint64_t start = w.size();
        body();
        expected.push_back({std::move(key), std::move(type), std::move(array_type), count,
                            std::move(value), start, w.size() - start});
      };
  // 200 is above 127, so reading the byte as signed would give -56.
  field("u8", "UINT8", std::int64_t{200}, [&] { w.key("u8", U8).u8(200); });
  // 0xfb is -5 in two's complement, so the byte must be sign-extended when it is widened to 64
  // bits.
  field("i8", "INT8", std::int64_t{-5}, [&] { w.key("i8", I8).u8(0xfb); });
  field("u16", "UINT16", std::int64_t{65535}, [&] { w.key("u16", U16).u16(65535); });
  field("i16", "INT16", std::int64_t{-300},
        [&] { w.key("i16", I16).u16(static_cast<std::uint16_t>(-300)); });
  // The value is above INT32_MAX but fits in int64, the form that MetadataValue uses for every
  // integer that fits.
  field("u32", "UINT32", std::int64_t{4000000000}, [&] { w.key("u32", U32).u32(4000000000u); });
  field("i32", "INT32", std::int64_t{-7},
        [&] { w.key("i32", I32).u32(static_cast<std::uint32_t>(-7)); });
  field("f32", "FLOAT32", 1.5, [&] { w.key("f32", F32).f32(1.5f); });
  field("flag", "BOOL", true, [&] { w.key("flag", BOOL).u8(1); });
  // The explicit length of 11 is needed because the constructor would otherwise stop at the NUL,
  // after six bytes.
  const std::string text("h\xc3\xa9llo\0x\xef\xbb\xbf", 11);  // NUL and a BOM stay as they are
  field("text", "STRING", text, [&] { w.key("text", STRING).str(text); });
  // 2^63 + 5 is above INT64_MAX, so this is the one field here that must come back in the uint64
  // alternative.
  field("u64", "UINT64", (std::uint64_t{1} << 63) + 5,
        [&] { w.key("u64", U64).u64((std::uint64_t{1} << 63) + 5); });
  // The most negative int64 has no positive counterpart, so decoding by negating a magnitude would
  // not represent it directly.
  field("i64", "INT64", INT64_MIN,
        [&] { w.key("i64", I64).u64(static_cast<std::uint64_t>(INT64_MIN)); });
  field("f64", "FLOAT64", -0.25, [&] { w.key("f64", F64).f64(-0.25); });
  // The elements are not kept, yet the recorded length includes them: 12 bytes of key, 4 of type
  // id, 4 of element type, 8 of count and 12 of elements make 40.
  field(
      "ints", "ARRAY", std::monostate{}, [&] { w.array("ints", U32, 3).u32(1).u32(2).u32(3); },
      "UINT32", 3);
  field(
      "words", "ARRAY", std::monostate{}, [&] { w.array("words", STRING, 2).str("a").str(""); },
      "STRING", 2);
  field(
      "flags", "ARRAY", std::monostate{}, [&] { w.array("flags", BOOL, 2).u8(0).u8(1); }, "BOOL",
      2);
  // With a count of zero the field ends directly after the count, and the element type is still
  // reported.
  field(
      "empty", "ARRAY", std::monostate{}, [&] { w.array("empty", F64, 0); }, "FLOAT64", 0);
  // 64 differs from DEFAULT_ALIGNMENT, so the data offset comes out right only if the parser uses
  // this field wherever the default would round to another boundary.
  field("general.alignment", "UINT32", std::int64_t{64},
        [&] { w.key("general.alignment", U32).u32(64); });

  // Descriptors out of name order; the index lists them by name.
  std::vector<std::uint64_t> descriptor_offsets;
  // Both vectors are in writing order: position 0 is "z.second", 1 is "a.first" and 2 is "m.mid".
  // The expected table below is in name order and so picks entries 1, 2, 0.
  std::vector<std::uint64_t> descriptor_lengths;
  const auto descriptor = [&](const std::function<void()>& body) {
    descriptor_offsets.push_back(w.size());
    body();
    descriptor_lengths.push_back(w.size() - descriptor_offsets.back());
  };
  descriptor([&] { w.tensor("z.second", {4}, TYPE_F16, 0); });
  // 32 * 2 = 64 elements make two Q8_0 blocks, or 68 bytes, at relative offsets 64 to 132. The
  // next multiple of 64 is 192, where "m.mid" puts its 64 bytes, and that ends exactly at the 256
  // bytes of data.
  descriptor([&] { w.tensor("a.first", {32, 2}, kTypeQ8_0, 64); });
  descriptor([&] { w.tensor("m.mid", {8, 8, 1, 1, 1, 1, 1, 1}, TYPE_I8, 192); });
  const std::uint64_t header_end = w.size();
  w.pad(64);
  const std::uint64_t data_offset = w.size();
  w.data(256);
  const fs::path file = write_file(dir / "model.gguf", w.bytes());

  const GGUFIndex index = parse_gguf(file);

  // The index holds the resolved path, and the temporary directory may itself be reached through a
  // link, so the expected path is resolved too.
  EXPECT_EQ(index.path, fs::canonical(file));
  EXPECT_EQ(index.file_size, w.size());
  EXPECT_EQ(index.version, layout.version);
  EXPECT_EQ(index.endian, layout.big ? "big" : "little");
  EXPECT_EQ(index.alignment, 64u);
  // Guards the test itself: if the descriptors happened to end on a boundary, the rounding up to
  // the alignment would go untested.
  EXPECT_GT(data_offset, header_end);
  EXPECT_EQ(index.data_offset, data_offset);
  // Copied into a vector because MetadataMap's own equality ignores order, while here the file
  // order has to hold as well.
  EXPECT_EQ(std::vector<GGUFMetadata>(index.metadata.begin(), index.metadata.end()), expected);
  // Positional initialisation in the order of GGUFTensor's members: name, type id, type name,
  // shape, elements, relative offset, absolute offset, length, descriptor offset, descriptor
  // length. Several neighbours have the same type, so swapped values would still compile.
  const std::vector<GGUFTensor> tensors = {
      {"a.first",
       kTypeQ8_0,
       "Q8_0",
       {32, 2},
       64,
       64,
       data_offset + 64,
       68,
       descriptor_offsets[1],
       descriptor_lengths[1]},
      {"m.mid",
       TYPE_I8,
       "I8",
       {8, 8, 1, 1, 1, 1, 1, 1},
       64,
       192,
       data_offset + 192,
       64,
       descriptor_offsets[2],
       descriptor_lengths[2]},
      {"z.second",
       TYPE_F16,
       "F16",
       {4},
       4,
       0,
       data_offset,
       8,
       descriptor_offsets[0],
       descriptor_lengths[0]},
  };
  EXPECT_EQ(index.tensors, tensors);
  EXPECT_EQ(parse_gguf(file), index);  // a second parse gives an equal value
}

// Version and byte order are crossed in full, since the byte order is not tied to either version.
INSTANTIATE_TEST_SUITE_P(BothByteOrdersAndVersions, ParseGguf,
                         testing::Values(Layout{2, false}, Layout{3, false}, Layout{2, true},
                                         Layout{3, true}));

TEST(ParseGgufIndex, MetadataValueKeepsFalsyValuesAndDefaultsForArraysAndMissingKeys) {
  TempDir dir;
  Writer w;
  w.header(0, 5)
      .key("off", BOOL)
      .u8(0)
      .key("blank", STRING)
      .str("")
      .key("zero", I32)
      .u32(0)
      .array("list", U8, 2)
      .u8(1)
      .u8(2)
      .key("nan", F32)
      .f32(std::nanf(""));
  // Even without tensors the data section must start inside the file or at its end, so the
  // metadata has to be padded to the default alignment of 32.
  w.pad(32);
  const GGUFIndex index = parse_gguf(write_file(dir / "m.gguf", w.bytes()));

  // The fallback is a string while the stored values are not, or are empty, so a lookup that
  // mistook a stored false or zero for an absent value would be seen.
  EXPECT_EQ(index.metadata_value("off", std::string("fallback")), MetadataValue(false));
  EXPECT_EQ(index.metadata_value("blank", std::string("fallback")), MetadataValue(std::string()));
  EXPECT_EQ(index.metadata_value("zero", std::string("fallback")), MetadataValue(std::int64_t{0}));
  // The literal selects the string alternative: the conversion rules of std::variant rule out
  // turning a pointer into bool.
  EXPECT_EQ(index.metadata_value("list", std::string("fallback")), MetadataValue("fallback"));
  EXPECT_EQ(index.metadata_value("missing"), MetadataValue());
  // A NaN is unequal to itself, so it cannot be compared with EXPECT_EQ. The std::get also
  // requires that a FLOAT32 value is held as double.
  EXPECT_TRUE(std::isnan(std::get<double>(index.metadata_value("nan"))));
  EXPECT_EQ(index.metadata.at("list").count, 2u);
  EXPECT_FALSE(index.metadata.contains("general.alignment"));  // the default is not added
  EXPECT_EQ(index.alignment, 32u);
  EXPECT_EQ(index.data_offset, w.size());  // metadata padded to the boundary: no tensor data
}

TEST(ParseGgufIndex, AcceptsTheLimitsThemselves) {
  TempDir dir;
  {
    SCOPED_TRACE("key of 1 MiB, tensor of eight dimensions ending at the end of the file");
    // 1048576 bytes is the longest key accepted; the table of corrupt files tries 1048577.
    const std::string key(1048576, 'k');
    Writer w;
    w.header(2, 1).key(key, U8).u8(1);
    // "a" has 2 * 2 = 4 floats, 16 bytes at relative offset 0. "b" has two floats at 32 and ends
    // at 40, the exact amount of data written. 40 is no multiple of 32: starts must be aligned,
    // the end of the file need not be.
    w.tensor("a", {2, 1, 1, 1, 1, 1, 1, 2}, TYPE_F32, 0).tensor("b", {2}, TYPE_F32, 32).pad(32);
    w.data(40);
    const GGUFIndex index = parse_gguf(write_file(dir / "limits.gguf", w.bytes()));
    EXPECT_TRUE(index.metadata.contains(key));
    // Tensors are sorted by name, so the last one is "b", which also lies last in the file.
    EXPECT_EQ(index.tensors.back().offset + index.tensors.back().length, index.file_size);
  }
  {
    SCOPED_TRACE("array of exactly the most elements, passed over");
    Writer w;
    // One-byte elements reach the item limit with a file of about 16 MB.
    w.header(0, 1).array("big", U8, MAX_ARRAY_ITEMS).zeros(MAX_ARRAY_ITEMS).pad(32);
    const GGUFIndex index = parse_gguf(write_file(dir / "array.gguf", w.bytes()));
    EXPECT_EQ(index.metadata.at("big").count, MAX_ARRAY_ITEMS);
  }
  {
    SCOPED_TRACE("alignment 64 from every integer type");
    // 64 is a power of two that fits even a signed byte. The value is written at the width of each
    // type, and the data boundary then follows from it.
    for (const std::uint32_t type : {U8, I8, U16, I16, U32, I32, U64, I64}) {
      Writer w;
      w.header(0, 1).key("general.alignment", type);
      if (type <= I8) w.u8(64);
      if (type == U16 || type == I16) w.u16(64);
      if (type == U32 || type == I32) w.u32(64);
      if (type == U64 || type == I64) w.u64(64);
      w.pad(64);
      EXPECT_EQ(parse_gguf(write_file(dir / "align.gguf", w.bytes())).alignment, 64u) << type;
    }
  }
}

// ---- Malformed files ----

struct Corrupt {
  // One row of the corrupt-file table. The name is only printed on failure; the message is
  // compared whole, not searched for.
  std::string name;
  // The lambdas below deduce their return type as Writer, not Writer&, so a chain that starts from
  // a temporary is copied out before the temporary is destroyed.
  std::function<Writer()> build;
  std::string message;  // "{source}" stands for the resolved path
};

// The resolved path is not known when the table is built, so it is filled in here. Only the first
// marker is replaced, and a message without one comes back unchanged.
std::string with_source(std::string message, const fs::path& source) {
  const std::string marker = "{source}";
  if (const std::size_t at = message.find(marker); at != std::string::npos) {
    message.replace(at, marker.size(), source.string());
  }
  return message;
}

// One tensor descriptor after an empty metadata section, then `data` bytes of tensor data.
Writer one_tensor(const std::string& name, const std::vector<std::uint64_t>& shape,
                  std::uint32_t type, std::uint64_t relative_offset, std::size_t data) {
  // With name "w", one dimension and no fields, the header and descriptor take 24 + 33 = 57 bytes,
  // so the padding puts the tensor data at 64. The file then ends after exactly the given number
  // of data bytes, which lets a case fall short by one.
  Writer w;
  w.header(1, 0).tensor(name, shape, type, relative_offset).pad(32).data(data);
  return w;
}

// The callback must write exactly one field, as the header declares one. The tensor is valid and
// the data starts on a multiple of 64, leaving the alignment value as the only fault.
Writer with_alignment_field(const std::function<void(Writer&)>& value) {
  Writer w;
  w.header(1, 1);
  value(w);
  w.tensor("w", {8}, TYPE_F32, 0).pad(64).data(64);
  return w;
}

// The files stay valid up to the fault, and many continue with zeros after it, so that the
// expected check is the first to fail. A new case needs the same care, or a message about the end
// of the file hides the one intended.
TEST(ParseGgufIndex, RefusesCorruptFilesWithTheFieldAtFault) {
  // Used as u64_max - 31, which is 2^64 - 32: a multiple of 32, so it passes the alignment check.
  // Added to the data offset of 64 it would wrap to 32 and appear to lie inside the file.
  const std::uint64_t u64_max = UINT64_MAX;
  // Numbers behind some rows: 4 + 19 = 23 bytes is one short of a header. A refused version is
  // printed as read little-endian, then big-endian, so the bytes of little-endian 1 give
  // 1/16777216. A bare 24-byte header puts the data at 32, past its end. 64 zero bytes in a string
  // array read as eight empty strings, so element 8 is the first whose length is missing.
  const std::vector<Corrupt> cases = {
      {"shorter than a header", [] { return Writer().raw("GGUF").zeros(19); },
       "GGUF file is too short: {source}"},
      {"bad magic", [] { return Writer().raw("GGUG").u32(3).zeros(40); },
       "GGUF magic is invalid: {source}"},
      {"version 1", [] { return Writer().raw("GGUF").u32(1).zeros(40); },
       "unsupported GGUF version 1/16777216: {source}"},
      {"version 4 big-endian", [] { return Writer(true).raw("GGUF").u32(4).zeros(40); },
       "unsupported GGUF version 67108864/4: {source}"},
      {"header alone rounds past the end", [] { return Writer().header(0, 0); },
       "GGUF aligned tensor data starts beyond the file"},
      {"both counts too large: the tensor count wins",
       [] { return Writer().header(MAX_TENSORS + 1, MAX_METADATA_FIELDS + 1).zeros(64); },
       "GGUF tensor count exceeds the safety limit"},
      {"metadata count too large",
       [] { return Writer().header(0, MAX_METADATA_FIELDS + 1).zeros(64); },
       "GGUF metadata count exceeds the safety limit"},
      {"most tensors pass the count check and then need their bytes",
       [] { return Writer().header(MAX_TENSORS, 0).zeros(4); },
       "GGUF tensor name 0 length extends beyond the file"},
      {"key length past the end", [] { return Writer().header(0, 1).zeros(4); },
       "GGUF metadata key 0 length extends beyond the file"},
      {"key over 1 MiB", [] { return Writer().header(0, 1).u64(1048577).zeros(64); },
       "GGUF metadata key 0 exceeds the string safety limit"},
      {"key not UTF-8 (overlong)", [] { return Writer().header(0, 1).str("\xc0\xaf").zeros(64); },
       "GGUF metadata key 0 is not valid UTF-8"},
      {"empty key", [] { return Writer().header(0, 1).key("", U8).u8(0).zeros(64); },
       "GGUF metadata key is empty or duplicated: ''"},
      {"repeated key",
       [] { return Writer().header(0, 2).key("k", U8).u8(0).key("k", U8).u8(0).zeros(64); },
       "GGUF metadata key is empty or duplicated: 'k'"},
      {"value type past the end", [] { return Writer().header(0, 1).str("k").zeros(2); },
       "GGUF metadata 'k' type extends beyond the file"},
      {"unknown value type", [] { return Writer().header(0, 1).key("k", 13).zeros(64); },
       "GGUF metadata 'k' uses unknown value type 13"},
      {"boolean 2", [] { return Writer().header(0, 1).key("k", BOOL).u8(2).zeros(64); },
       "GGUF metadata 'k' contains an invalid boolean"},
      {"string value past the end",
       [] { return Writer().header(0, 1).key("k", STRING).u64(100).zeros(10); },
       "GGUF metadata 'k' extends beyond the file"},
      {"string value over 64 MiB",
       [] { return Writer().header(0, 1).key("k", STRING).u64(MAX_STRING_BYTES + 1).zeros(64); },
       "GGUF metadata 'k' exceeds the string safety limit"},
      {"string value with an encoded surrogate",
       [] { return Writer().header(0, 1).key("k", STRING).str("\xed\xa0\x80").zeros(64); },
       "GGUF metadata 'k' is not valid UTF-8"},
      {"array of arrays, refused before its count",
       [] { return Writer().header(0, 1).key("k", ARRAY).u32(ARRAY).zeros(4); },
       "GGUF metadata 'k' has an invalid array element type"},
      {"array element type unknown",
       [] { return Writer().header(0, 1).key("k", ARRAY).u32(13).zeros(64); },
       "GGUF metadata 'k' has an invalid array element type"},
      {"array length field cut",
       [] { return Writer().header(0, 1).key("k", ARRAY).u32(U8).zeros(4); },
       "GGUF metadata 'k' array length extends beyond the file"},
      {"array over the item limit",
       [] { return Writer().header(0, 1).array("k", U8, MAX_ARRAY_ITEMS + 1).zeros(64); },
       "GGUF metadata 'k' exceeds the array safety limit"},
      {"u32 array one byte past the end",
       [] { return Writer().header(0, 1).array("k", U32, 8).zeros(31); },
       "GGUF metadata 'k' array extends beyond the file"},
      {"u64 array larger than the file",
       [] { return Writer().header(0, 1).array("k", U64, MAX_ARRAY_ITEMS).zeros(64); },
       "GGUF metadata 'k' array extends beyond the file"},
      {"boolean array with a bad last byte across blocks",
       [] {
         // The only bad flag is the last of three mebibytes, so it is found only if every element
         // is checked, however the reader splits the array. The zeros that follow keep the array
         // itself inside the file.
         Writer w;
         w.header(0, 1).array("k", BOOL, 3145728).zeros(3145727).u8(2);
         return w.zeros(64);
       },
       "GGUF metadata 'k' contains an invalid boolean"},
      {"string array element 17 not UTF-8",
       [] {
         // Elements 0 to 16 are good. Element 17 holds the first two bytes of a three-byte UTF-8
         // sequence, and two more good elements complete the declared 20, so the count is not at
         // fault.
         Writer w;
         w.header(0, 1).array("k", STRING, 20);
         for (int i = 0; i < 17; ++i) w.str("ok");
         return w.str("\xe2\x82").str("ok").str("ok").zeros(64);
       },
       "GGUF metadata 'k'[17] is not valid UTF-8"},
      {"string array longer than the file",
       [] { return Writer().header(0, 1).array("k", STRING, MAX_ARRAY_ITEMS).zeros(64); },
       "GGUF metadata 'k'[8] length extends beyond the file"},
      {"empty tensor name", [] { return one_tensor("", {8}, TYPE_F32, 0, 32); },
       "GGUF tensor name is empty or duplicated: ''"},
      {"repeated tensor name",
       [] {
         // The two tensors have separate, aligned ranges, 0 to 32 and 32 to 64, so nothing but the
         // name is wrong.
         Writer w;
         w.header(2, 0).tensor("w", {8}, TYPE_F32, 0).tensor("w", {8}, TYPE_F32, 32);
         return w.pad(32).data(64);
       },
       "GGUF tensor name is empty or duplicated: 'w'"},
      {"tensor name over 1 MiB", [] { return Writer().header(1, 0).u64(1048577).zeros(64); },
       "GGUF tensor name 0 exceeds the string safety limit"},
      {"no dimensions", [] { return one_tensor("w", {}, TYPE_F32, 0, 32); },
       "GGUF tensor 'w' has an invalid dimension count"},
      {"nine dimensions",
       [] { return one_tensor("w", std::vector<std::uint64_t>(9, 1), 0, 0, 32); },
       "GGUF tensor 'w' has an invalid dimension count"},
      {"a zero dimension",
       [] {
         // The product would be 0 and the tensor 0 bytes long, which fits in any file, so a size
         // check alone would let it through.
         return one_tensor("w", {4, 0, 2}, TYPE_F32, 0, 32);
       },
       "GGUF tensor 'w' has an empty dimension"},
      {"a zero dimension whose later dimensions run past the end",
       [] { return Writer().header(1, 0).str("w").u32(3).u64(0).zeros(4); },
       "GGUF tensor 'w' dimension extends beyond the file"},
      {"relative offset cut short",
       [] { return Writer().header(1, 0).str("w").u32(1).u64(8).u32(TYPE_F32).zeros(3); },
       "GGUF tensor 'w' offset extends beyond the file"},
      {"unknown GGML type", [] { return one_tensor("w", {8}, 4, 0, 32); },
       "GGUF tensor 'w' uses unknown GGML type 4"},
      {"unknown GGML type, name shown in double quotes",
       [] { return one_tensor("it's", {8}, 42, 0, 32); },
       "GGUF tensor \"it's\" uses unknown GGML type 42"},
      {"Q8_0 of 33 elements", [] { return one_tensor("w", {33}, kTypeQ8_0, 0, 64); },
       "GGUF tensor 'w' element count is not aligned to its quantization block"},
      {"bad alignment comes after every descriptor",
       [] {
         // Two faults in one file: 48 is no power of two, and 4 is not an id in GGML_TYPES. The
         // message about the type fixes the order, with descriptors judged before the alignment is
         // applied.
         Writer w;
         w.header(1, 1).key("general.alignment", U32).u32(48).tensor("w", {8}, 4, 0);
         return w.pad(64).data(64);
       },
       "GGUF tensor 'w' uses unknown GGML type 4"},
      {"alignment 48",
       [] {
         // 48 is 32 + 16, so two bits are set.
         return with_alignment_field([](Writer& w) { w.key("general.alignment", U32).u32(48); });
       },
       "GGUF general.alignment must be a supported power of two"},
      {"alignment 0",
       [] {
         // Zero passes the bare bit test x & (x - 1) == 0, so a lower bound is needed besides it.
         return with_alignment_field([](Writer& w) { w.key("general.alignment", U64).u64(0); });
       },
       "GGUF general.alignment must be a supported power of two"},
      {"alignment 2 MiB",
       [] {
         // 2^21 is a power of two but twice MAX_ALIGNMENT, so only the upper bound refuses it.
         return with_alignment_field(
             [](Writer& w) { w.key("general.alignment", U32).u32(2097152); });
       },
       "GGUF general.alignment must be a supported power of two"},
      {"alignment -64",
       [] {
         return with_alignment_field([](Writer& w) {
           // Stored as INT32, so the sign must survive decoding; the refusal is for a negative
           // number.
           w.key("general.alignment", I32).u32(static_cast<std::uint32_t>(-64));
         });
       },
       "GGUF general.alignment must be a supported power of two"},
      {"alignment true",
       [] {
         // Converted to an integer, true would be 1, an accepted alignment. It is refused for its
         // type.
         return with_alignment_field([](Writer& w) { w.key("general.alignment", BOOL).u8(1); });
       },
       "GGUF general.alignment must be a supported power of two"},
      {"alignment 32.0",
       [] {
         // The number equals a valid alignment and is refused only because it is a float.
         return with_alignment_field([](Writer& w) { w.key("general.alignment", F32).f32(32.0f); });
       },
       "GGUF general.alignment must be a supported power of two"},
      {"alignment as text",
       [] {
         return with_alignment_field(
             [](Writer& w) { w.key("general.alignment", STRING).str("32"); });
       },
       "GGUF general.alignment must be a supported power of two"},
      {"alignment as an array",
       [] {
         // metadata_value returns its fallback for an array, so looking the alignment up that way
         // with a default of 32 would accept this file. The field being present is what forces the
         // refusal.
         return with_alignment_field(
             [](Writer& w) { w.array("general.alignment", U32, 1).u32(32); });
       },
       "GGUF general.alignment must be a supported power of two"},
      {"relative offset off the alignment", [] { return one_tensor("w", {4}, TYPE_F32, 16, 64); },
       "GGUF tensor 'w' offset violates alignment"},
      {"tensor one byte past the end", [] { return one_tensor("w", {8}, TYPE_F32, 0, 31); },
       "GGUF tensor 'w' extends beyond the file"},
      {"relative offset near 2^64 does not wrap",
       [=] { return one_tensor("w", {8}, TYPE_F32, u64_max - 31, 64); },
       "GGUF tensor 'w' extends beyond the file"},
      {"dimensions whose product needs 65 bits",
       [] {
         // The product is 2^65, which is 0 when kept in 64 bits. It has to be treated as larger
         // than the file and not as an empty tensor.
         return one_tensor("w", {1ull << 32, 1ull << 32, 2}, TYPE_F32, 0, 64);
       },
       "GGUF tensor 'w' extends beyond the file"},
      {"eight dimensions of 2^63: product wraps to 0",
       [] { return one_tensor("w", std::vector<std::uint64_t>(8, 1ull << 63), kTypeQ8_0, 0, 64); },
       "GGUF tensor 'w' extends beyond the file"},
      {"two tensors at one offset: the later name is reported",
       [] {
         // Both tensors cover 0 to 32. "b" is described first, but with equal ranges the name
         // decides the order, so "a" counts as the earlier one and "b" is reported.
         Writer w;
         w.header(2, 0).tensor("b", {8}, TYPE_F32, 0).tensor("a", {8}, TYPE_F32, 0);
         return w.pad(32).data(64);
       },
       "GGUF tensor 'b' overlaps another tensor"},
      {"a tensor starting inside another",
       [] {
         // "a" covers 64 bytes from 0 and "b" starts at 32. Both fit in the 96 bytes of data, so
         // neither runs past the end.
         Writer w;
         w.header(2, 0).tensor("a", {16}, TYPE_F32, 0).tensor("b", {8}, TYPE_F32, 32);
         return w.pad(32).data(96);
       },
       "GGUF tensor 'b' overlaps another tensor"},
  };
  TempDir dir;
  for (const Corrupt& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = write_file(dir / "bad.gguf", c.build().bytes());
    // The file has been written by now, which fs::canonical requires, as it throws for a path that
    // does not exist.
    EXPECT_EQ(format_error([&] { parse_gguf(file); }), with_source(c.message, fs::canonical(file)));
  }
}

TEST(ParseGgufIndex, AcceptsAdjacentTensorsAndGaps) {
  TempDir dir;
  Writer w;
  // "a" covers 0 to 32 and "b" 32 to 64: ranges that merely touch do not overlap. "c" starts at
  // 128 after a gap of 64 bytes, and 24 unused bytes follow it.
  w.header(3, 0)
      .tensor("a", {8}, TYPE_F32, 0)
      .tensor("b", {8}, TYPE_F32, 32)
      .tensor("c", {2}, TYPE_F32, 128);
  w.pad(32).data(160);
  const GGUFIndex index = parse_gguf(write_file(dir / "ok.gguf", w.bytes()));
  ASSERT_EQ(index.tensors.size(), 3u);
  EXPECT_EQ(index.tensors[1].offset, index.tensors[0].offset + index.tensors[0].length);
}

// ---- Locating the file ----

Bytes minimal_file() {
  // The 24-byte header is padded to 32 so that the data section starts at the end of the file;
  // without the padding the file would be refused.
  Writer w;
  w.header(0, 0).pad(32);
  return w.bytes();
}

TEST(ParseGgufIndex, RefusesLinksDirectoriesAndMissingPaths) {
  TempDir dir;
  const fs::path real = write_file(dir / "real.gguf", minimal_file());
  fs::create_directory(dir / "models");
  fs::create_symlink(real, dir / "link.gguf");
  fs::create_directory_symlink(dir / "models", dir / "linked");
  write_file(dir / "models" / "inner.gguf", minimal_file());
  // Opening a FIFO for reading in the ordinary way waits for a writer, so the test finishes only
  // if the path is recognised as no regular file without such a wait.
  ASSERT_EQ(::mkfifo((dir / "pipe.gguf").c_str(), 0600), 0);
  // Two forms of path are expected below: the link refusal shows the path as it was given, and the
  // other refusals show it resolved.
  const fs::path root = fs::canonical(dir.path());

  EXPECT_EQ(
      format_error([&] { parse_gguf(dir / "link.gguf"); }),
      "symbolic-link GGUF sources require explicit approval: " + (dir / "link.gguf").string());
  // A trailing slash would make the system follow the link. The expected text has no slash, so it
  // is dropped before the last component is examined.
  EXPECT_EQ(
      format_error([&] { parse_gguf((dir / "link.gguf").string() + "/"); }),
      "symbolic-link GGUF sources require explicit approval: " + (dir / "link.gguf").string());
  // With approval the index records the target of the link, not the link.
  EXPECT_EQ(parse_gguf(dir / "link.gguf", {.allow_symlink = true}).path, root / "real.gguf");
  // Only the last component is held to the rule on links; a linked directory on the way is
  // followed without approval.
  EXPECT_EQ(parse_gguf(dir / "linked" / "inner.gguf").path, root / "models" / "inner.gguf");
  EXPECT_EQ(parse_gguf(dir / "models" / ".." / "real.gguf").path, root / "real.gguf");
  // A directory, an absent name and a FIFO share one message.
  for (const char* name : {"models", "missing.gguf", "pipe.gguf"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(format_error([&] { parse_gguf(dir / name); }),
              "GGUF source is missing or not a regular file: " + (root / name).string());
  }
  // A regular file used as a directory counts as missing and does not surface as a system error.
  EXPECT_EQ(format_error([&] { parse_gguf(dir / "real.gguf" / "x"); }),
            "GGUF source is missing or not a regular file: " + (root / "real.gguf" / "x").string());
}

TEST(ParseGgufIndex, ExpandsTheHomeDirectory) {
  TempDir dir;
  write_file(dir / "home.gguf", minimal_file());
  const char* saved = std::getenv("HOME");
  // Copied before HOME is changed, since the text returned by getenv may be overwritten by setenv.
  // An unset HOME is kept as nullopt, so that it is removed again afterwards and not left empty.
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", (dir.path().string() + "/").c_str(), 1);
  const auto index = parse_gguf("~/home.gguf");
  // The environment belongs to the whole process, so later tests would otherwise see the temporary
  // directory as home.
  if (previous) {
    ::setenv("HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(index.path, fs::canonical(dir / "home.gguf"));
}

// The open is refused through the fault table, so the test means the same as root (who reads
// files without read permission) and as anyone else.
TEST(ParseGgufIndex, UnreadableFileIsAFormatErrorWithTheSystemErrorAsCause) {
  TempDir dir;
  const fs::path file = write_file(dir / "locked.gguf", minimal_file());
  // A refusal while opening and one while reading must give the same message, each with the system
  // error nested in it.
  for (const base::FsOperation operation : {base::FsOperation::Open, base::FsOperation::Read}) {
    base::inject_fs_fault(
        {.operation = operation, .path_contains = "locked.gguf", .error = EACCES, .every = true});
    try {
      parse_gguf(file);
      // ADD_FAILURE lets the function carry on to the clearing of the faults. FAIL would return at
      // once and leave the fault active for later tests.
      ADD_FAILURE() << "no error";
    } catch (const FormatError& error) {
      EXPECT_EQ(std::string(error.what()),
                "cannot read GGUF source: " + fs::canonical(file).string());
      EXPECT_TRUE(has_cause<std::system_error>(error));
    }
    // Cleared in each round, so that the second round tests the read fault alone and the parse
    // after the loop meets none.
    base::clear_fs_faults();
  }
  EXPECT_TRUE(parse_gguf(file).tensors.empty());  // the fault, not the file, failed it
}

// ---- Cursor primitives ----

class CursorTest : public testing::Test {
 protected:
  // A cursor over `bytes` that believes the file holds `claimed` bytes (default: its real size).
  detail::Cursor open(const Bytes& bytes, std::optional<std::uint64_t> claimed = {},
                      detail::Endian endian = detail::Endian::little) {
    // The number of open descriptors gives each cursor of a test its own file: c0.bin, then
    // c1.bin.
    const fs::path file = dir_ / ("c" + std::to_string(fds_.size()) + ".bin");
    write_file(file, bytes);
    // The leading colons are required: inside the class, the plain name open finds the member
    // function.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A gtest fatal assertion can only be used in a function returning void, so a failure is
    // thrown here.
    if (fd < 0) throw std::runtime_error("open");
    // Cursor stores a bare descriptor and declares no destructor, so the fixture keeps the
    // descriptor and closes it.
    fds_.push_back(fd);
    return detail::Cursor(fd, claimed.value_or(bytes.size()), endian);
  }
  ~CursorTest() override {
    // The destructor body runs before the members are destroyed, so the files are closed before
    // dir_ goes away.
    for (const int fd : fds_) ::close(fd);
  }

  TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(CursorTest, ReadsAreBoundedByTheMeasuredSizeAndMustComeBackWhole) {
  detail::Cursor cursor = open(Writer().u32(7).bytes());
  // The position now equals the file size. Reading zero bytes there is still allowed, while a
  // single byte more is refused for read and skip alike.
  cursor.skip(4, "padding");
  EXPECT_TRUE(cursor.read(0, "nothing").empty());
  EXPECT_EQ(format_error([&] { cursor.read(1, "x"); }), "GGUF x extends beyond the file");
  EXPECT_EQ(format_error([&] { cursor.skip(1, "x"); }), "GGUF x extends beyond the file");

  // The file has 4 bytes but the cursor is told 100. A read of 10 from position 2 passes the
  // bound, since 12 is below 100, and then only 2 bytes arrive. That has its own message,
  // "truncated", apart from the one for a range beyond the file.
  detail::Cursor shrunk = open(Writer().u32(7).bytes(), 100);
  shrunk.skip(2, "start");
  EXPECT_EQ(format_error([&] { shrunk.read(10, "field"); }), "GGUF field is truncated");
}

TEST_F(CursorTest, StringsHonourTheirBoundAndStrictUtf8) {
  detail::Cursor cursor = open(Writer().str("abcd").str("abcde").str("").bytes());
  // The maximum is inclusive: four bytes pass a limit of 4.
  EXPECT_EQ(cursor.string("s", 4), "abcd");
  EXPECT_EQ(format_error([&] { cursor.string("s", 4); }), "GGUF s exceeds the string safety limit");
  // 12 bytes for the first string plus the 8-byte count of the second.
  EXPECT_EQ(cursor.offset(), 20u);  // the refused text was not read

  // The four bytes would decode to U+110000, one past the last code point, so the sequence is well
  // shaped and fails on its value.
  detail::Cursor empty = open(Writer().str("").str("\xf4\x90\x80\x80").bytes());
  EXPECT_EQ(empty.string("s"), "");
  try {
    empty.string("s");
    FAIL() << "code point above U+10FFFF accepted";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "GGUF s is not valid UTF-8");
    EXPECT_TRUE(has_cause<std::exception>(error));
  }

  // Four bytes cannot hold the 8-byte count, so the message names the length and not the text.
  detail::Cursor cut = open(Writer().u32(1).bytes());
  EXPECT_EQ(format_error([&] { cut.string("s"); }), "GGUF s length extends beyond the file");
}

TEST_F(CursorTest, BigEndianFieldsAndScalars) {
  Writer w(true);
  // The values have different widths and are read back to back, so a wrong width in one read would
  // shift all the later ones.
  w.u16(0x1234).u32(static_cast<std::uint32_t>(-2)).u64(UINT64_MAX).f64(2.5).str("hi");
  detail::Cursor cursor = open(w.bytes(), {}, detail::Endian::big);
  // Read in the wrong byte order this would be 0x3412.
  EXPECT_EQ(cursor.unpack('H', "a"), MetadataValue(std::int64_t{0x1234}));
  EXPECT_EQ(cursor.unpack('i', "b"), MetadataValue(std::int64_t{-2}));
  // All bytes are equal, so this says nothing about byte order; it checks that the value comes
  // back in the uint64 alternative.
  EXPECT_EQ(cursor.unpack('Q', "c"), MetadataValue(UINT64_MAX));
  EXPECT_EQ(cursor.unpack('d', "d"), MetadataValue(2.5));
  EXPECT_EQ(cursor.string("e"), "hi");
}

TEST_F(CursorTest, ScalarReaderRefusesNonScalars) {
  // Eight bytes are available, enough for any scalar, so the refusals below depend on the type id
  // and not on the length of the file.
  detail::Cursor cursor = open(Writer().u64(0).bytes());
  EXPECT_EQ(format_error([&] { read_scalar_value(cursor, STRING, "v"); }),
            "GGUF v is not a scalar");
  EXPECT_EQ(format_error([&] { read_scalar_value(cursor, ARRAY, "v"); }), "GGUF v is not a scalar");
  try {
    read_scalar_value(cursor, 99, "v");
    FAIL() << "unknown type accepted";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "GGUF v uses unknown value type 99");
    // The failed type lookup is nested as the cause. STRING and ARRAY are known types and get a
    // different message.
    EXPECT_TRUE(has_cause<std::out_of_range>(error));
  }
}

// ---- Alignment and layout ----

TEST(GgufAlignment, AcceptsOnlyIntegerPowersOfTwoUpTo1MiB) {
  EXPECT_EQ(validate_alignment(MetadataValue(std::int64_t{1})), 1u);
  EXPECT_EQ(validate_alignment(MetadataValue(std::int64_t{1048576})), 1048576u);
  EXPECT_EQ(validate_alignment(Json(32)), 32u);
  const std::string message = "GGUF general.alignment must be a supported power of two";
  // One value for each way to fail: zero, more than one bit set, above the limit, negative, held
  // as uint64, and each alternative that is not an integer.
  for (const MetadataValue& value :
       {MetadataValue(std::int64_t{0}), MetadataValue(std::int64_t{3}),
        MetadataValue(std::int64_t{2097152}), MetadataValue(std::int64_t{-32}),
        MetadataValue(UINT64_MAX), MetadataValue(true), MetadataValue(32.0),
        MetadataValue(std::string("32")), MetadataValue()}) {
    EXPECT_EQ(format_error([&] { validate_alignment(value); }), message) << value.index();
  }
  // The last number is 2^65, a power of two wider than 64 bits. Cut to 64 bits it would be 0.
  for (const Json& value : {Json(0), Json(3), Json(2097152), Json(-32), Json(true), Json(32.0),
                            Json("32"), Json(), Json::integer_from_text("36893488147419103232")}) {
    EXPECT_EQ(format_error([&] { validate_alignment(value); }), message) << base::write_json(value);
  }
}

TEST(GgufLayout, ComputesLengthsExactlyAndFlagsOverflow) {
  // 4096 elements are 16 blocks of 256, and 16 * 144 bytes gives the 2304 expected below.
  const std::vector<std::uint64_t> q4k = {4096};
  const TensorLayout layout = tensor_layout("w", kTypeQ4_K, q4k);
  EXPECT_EQ(layout.dtype, "Q4_K");
  EXPECT_EQ(layout.elements, 4096u);
  EXPECT_EQ(layout.length, 2304u);
  EXPECT_FALSE(layout.overflow);

  const std::vector<std::uint64_t> empty;
  // tensor_layout does not judge the number of dimensions; the parser refuses a tensor without
  // any.
  EXPECT_EQ(tensor_layout("w", TYPE_F32, empty).length, 4u);  // the product of no dimensions is 1

  // 4000 is 15 * 256 + 160, so the last block would be partly filled.
  const std::vector<std::uint64_t> ragged = {4000};
  EXPECT_EQ(format_error([&] { tensor_layout("w", kTypeQ4_K, ragged); }),
            "GGUF tensor 'w' element count is not aligned to its quantization block");
  try {
    // The apostrophe in the name makes the message use double quotes in place of single ones.
    tensor_layout("it's", 4, q4k);
    FAIL() << "type 4 accepted";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "GGUF tensor \"it's\" uses unknown GGML type 4");
    EXPECT_TRUE(has_cause<std::out_of_range>(error));
  }

  // Block sizes are powers of two: divisibility holds on the wrapped product, overflow is flagged.
  const std::vector<std::uint64_t> wraps = {1ull << 63, 4};
  // 2^63 * 4 is 2^65, which wraps to 0 and passes the block test, so only the flag shows that the
  // size is not exact.
  EXPECT_TRUE(tensor_layout("w", kTypeQ8_0, wraps).overflow);
  // The product wraps to 2^63 + 3, which leaves 3 when divided by 32. The true product leaves the
  // same remainder, so the refusal is right in spite of the overflow.
  const std::vector<std::uint64_t> odd = {(1ull << 63) + 1, 3};
  EXPECT_THAT([&] { tensor_layout("w", kTypeQ8_0, odd); },
              ThrowsMessage<FormatError>(HasSubstr("not aligned")));
  // Elements fit in 64 bits but the byte length does not.
  const std::vector<std::uint64_t> long_bytes = {1ull << 62};
  // 2^62 elements of 4 bytes need 2^64 bytes, one more than the largest 64-bit number. The length
  // is then held at the maximum and does not wrap to 0.
  const TensorLayout wide = tensor_layout("w", TYPE_F32, long_bytes);
  EXPECT_TRUE(wide.overflow);
  EXPECT_EQ(wide.length, UINT64_MAX);
  // The block test on a wrapped product relies on this: 2^64 is a multiple of every smaller power
  // of two, so wrapping keeps the remainder. A block size such as 48 would break it.
  for (const GGMLType& type : GGML_TYPES) {
    EXPECT_EQ(std::popcount(type.block_elements), 1) << type.name;
  }
}

// ---- Span plans ----

GGUFTensor placed(std::string name, std::uint64_t offset, std::uint64_t length) {
  // Sets just the name and the absolute range. Type, shape and relative offset keep their
  // defaults, so such records suit the span and digest tests, not those that judge a layout.
  GGUFTensor tensor;
  tensor.name = std::move(name);
  tensor.offset = offset;
  tensor.length = length;
  return tensor;
}

GGUFIndex index_of(std::uint64_t file_size, std::vector<GGUFTensor> tensors) {
  // The tensors stay in the order given, even out of name order, and the path stays empty until a
  // test sets it.
  GGUFIndex index;
  index.file_size = file_size;
  index.tensors = std::move(tensors);
  return index;
}

TEST(GgufSpans, CutsRegionsFromTheirOwnStartAndNeverAcrossTensors) {
  using Spans = std::vector<FileSpan>;
  // The third member of a span names the tensor it belongs to; header bytes and padding carry no
  // name.
  const std::optional<std::string> none;
  struct Case {
    std::string name;
    GGUFIndex index;
    std::int64_t chunk_size;
    Spans spans;
  };
  // Cutting restarts at each region. With a tensor of 11 bytes at 25 and chunks of 10, bytes 0 to
  // 25 give 10, 10 and 5, then the tensor gives 10 and 1. In the out-of-order case the tensor of
  // length 0 yields no span, "c" and "b" follow by offset, and the last 20 bytes form an unnamed
  // span.
  const std::vector<Case> cases = {
      {"no tensors", index_of(25, {}), 10, {{0, 10, none}, {10, 10, none}, {20, 5, none}}},
      {"no tensors, exact multiple", index_of(20, {}), 10, {{0, 10, none}, {10, 10, none}}},
      {"tensor of exactly one chunk, no trailing span",
       index_of(30, {placed("t", 20, 10)}),
       10,
       {{0, 10, none}, {10, 10, none}, {20, 10, "t"}}},
      {"tensor one byte over a chunk, leading region cut from 0",
       index_of(36, {placed("t", 25, 11)}),
       10,
       {{0, 10, none}, {10, 10, none}, {20, 5, none}, {25, 10, "t"}, {35, 1, "t"}}},
      {"padding between tensors and after the last, listed out of order",
       index_of(64, {placed("b", 39, 5), placed("a", 32, 0), placed("c", 32, 7)}),
       100,
       {{0, 32, none}, {32, 7, "c"}, {39, 5, "b"}, {44, 20, none}}},
      {"seven bytes of padding between two tensors",
       index_of(40, {placed("a", 0, 16), placed("b", 23, 17)}),
       64,
       {{0, 16, "a"}, {16, 7, none}, {23, 17, "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aligned_spans(c.index, c.chunk_size), c.spans);
  }
}

TEST(GgufSpans, RefusesBadChunkSizesAndInconsistentIndexes) {
  // The parameter is signed, so a negative size arrives as such and has to be refused along with
  // zero.
  for (const std::int64_t chunk_size : {0, -1}) {
    EXPECT_THAT([&] { aligned_spans(index_of(10, {}), chunk_size); },
                ThrowsMessage<std::invalid_argument>(StrEq("chunk_size must be positive")));
  }
  // Overlap and overrun share this one message. The first case overlaps from 150 to 200; the
  // second ends at 350 in a file of 300.
  const std::string uncovered = "GGUF span plan does not cover the complete file";
  EXPECT_EQ(format_error([] {
              aligned_spans(index_of(300, {placed("a", 100, 100), placed("b", 150, 100)}), 64);
            }),
            uncovered);
  EXPECT_EQ(format_error([] { aligned_spans(index_of(300, {placed("a", 250, 100)}), 64); }),
            uncovered);
  // Lengths that would wrap a 64-bit sum, and a huge claim that must not be cut into 1-byte spans.
  EXPECT_EQ(format_error([] {
              // In 64 bits the two lengths add up to 1, so a plain comparison of the total with
              // the file size would be misled.
              aligned_spans(index_of(100, {placed("a", 0, UINT64_MAX), placed("b", 1, 2)}), 1);
            }),
            uncovered);
  // Cut into single bytes this claim would yield about a million million spans, so the range must
  // be checked before any cutting.
  EXPECT_EQ(format_error([] { aligned_spans(index_of(100, {placed("a", 50, 1ull << 40)}), 1); }),
            uncovered);
}

TEST(GgufSpans, PlanOfAParsedFileCoversItExactly) {
  TempDir dir;
  Writer w;
  // "b" takes 160 bytes, and "a" follows directly with 12, up to 172. The remaining 20 of the 192
  // data bytes are the unnamed span expected last.
  w.header(2, 0).tensor("b", {40}, TYPE_F32, 0).tensor("a", {3}, TYPE_F32, 160).pad(32).data(192);
  const GGUFIndex index = parse_gguf(write_file(dir / "s.gguf", w.bytes()));
  const std::vector<FileSpan> spans = aligned_spans(index, 64);
  // Holds the end of the previous span. Each span must start there, the first at 0, and the final
  // value must be the file size; together this rules out gaps and overlaps.
  std::uint64_t next = 0;
  for (const FileSpan& span : spans) {
    EXPECT_EQ(span.offset, next);
    EXPECT_LE(span.length, 64u);
    next += span.length;
  }
  EXPECT_EQ(next, index.file_size);
  EXPECT_EQ(spans.back(), (FileSpan{index.data_offset + 172, 20, std::nullopt}));
}

// ---- Tensor digests ----

std::string digest_of(const Bytes& bytes, std::uint64_t offset, std::uint64_t length) {
  // Hashes a slice of the bytes in memory, so the expected digest does not depend on reading the
  // file.
  return base::sha256_hex(base::ByteView(bytes).subspan(offset, length));
}

TEST(GgufTensorDigest, HashesTheTensorBytesInAnyBlockSize) {
  TempDir dir;
  Writer w;
  // "w" has 250 * 4 = 1000 bytes, so "v" starts at 1024, the next multiple of 32, and its 32 bytes
  // end the data at 1056.
  w.header(2, 0).tensor("w", {250}, TYPE_F32, 0).tensor("v", {8}, TYPE_F32, 1024).pad(32);
  w.data(1056);
  const fs::path file = write_file(dir / "h.gguf", w.bytes());
  const GGUFIndex index = parse_gguf(file);
  // "v" sorts before "w", so the tensor described first in the file is second in the index.
  const GGUFTensor& tensor = index.tensors[1];
  ASSERT_EQ(tensor.name, "w");
  const std::string expected = digest_of(w.bytes(), tensor.offset, tensor.length);
  // Blocks of 1 byte, blocks that leave a remainder (142 * 7 + 6 = 1000), one exact block, and a
  // block larger than the tensor.
  for (const std::uint64_t chunk_size : {1ull, 7ull, 1000ull, 8388608ull}) {
    EXPECT_EQ(tensor_sha256(index, tensor, {.chunk_size = chunk_size}), expected) << chunk_size;
  }
  // This record comes from another parse, so the tensor has to be matched by value and not by
  // address.
  EXPECT_EQ(tensor_sha256(index, parse_gguf(file).tensors[1]), expected);  // equal record

  // Each change touches one member and leaves a range that still lies inside the file, so
  // comparing the whole record is what catches it.
  for (const auto& change : std::vector<std::function<void(GGUFTensor&)>>{
           [](GGUFTensor& t) { t.offset += 4; }, [](GGUFTensor& t) { t.length -= 4; },
           [](GGUFTensor& t) { t.type_id = TYPE_I8; }}) {
    GGUFTensor other = tensor;
    change(other);
    EXPECT_THAT(
        [&] { tensor_sha256(index, other); },
        ThrowsMessage<std::invalid_argument>(StrEq("tensor does not belong to this GGUF index")));
  }

  // With blocks of zero bytes none of the 1000 bytes can arrive, and the outcome is the same error
  // as for a file that ended early.
  EXPECT_EQ(format_error([&] { tensor_sha256(index, tensor, {.chunk_size = 0}); }),
            "IntegrityError: GGUF tensor 'w' changed while hashing");
  // Only 10 of the tensor's 1000 bytes remain, while the index still describes the full length.
  fs::resize_file(file, tensor.offset + 10);
  EXPECT_EQ(format_error([&] { tensor_sha256(index, tensor); }),
            "IntegrityError: GGUF tensor 'w' changed while hashing");
}

TEST(GgufTensorDigest, MissingFileIsAFormatErrorEvenForAnEmptyTensor) {
  TempDir dir;
  // A tensor of length 0 in an empty file: its digest is that of no input at all.
  GGUFIndex index = index_of(0, {placed("w", 0, 0)});
  index.path = write_file(dir / "e.gguf", {});
  EXPECT_EQ(tensor_sha256(index, index.tensors[0]), base::sha256_hex({}));
  // Nothing needs to be read for this tensor, so the error below shows that the file is opened
  // even when the length is 0.
  fs::remove(index.path);
  try {
    tensor_sha256(index, index.tensors[0]);
    FAIL() << "no error";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "cannot hash GGUF tensor 'w'");
    EXPECT_TRUE(has_cause<std::system_error>(error));
  }
}

// ---- Stored tensor index ----

constexpr char CHUNK_A[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Each chunk name is one letter repeated 64 times, the length of a digest in hexadecimal, so a
// failure message shows at once which chunk is meant.
constexpr char CHUNK_B[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr char CHUNK_C[] = "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";
// Hides the pattern of the same name in the enclosing namespace for the code in this unnamed one.
// The digest belongs to no data: the validator reads no file and can only check its form.
constexpr char DIGEST[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A file of 256 bytes: header chunk A (64), tensor "A" in chunk B (68 bytes at 64), padding and
// tensor "B" (Q8_0 [64], 68 bytes at 160) in chunk C twice (34 + 34), then the rest.
struct StoredIndex {
  // A member initialiser, so each StoredIndex starts from a fresh valid document. Both tensors
  // have 64 elements, 2 * 34 = 68 bytes; "A" ends at 132 and "B" starts at 160, a multiple of 32.
  // The field "n" has null for array_type and count, which a scalar is allowed to have.
  Json index = base::parse_json(R"({
    "format": "gguf", "version": 3, "endian": "little", "alignment": 32, "data_offset": 64,
    "metadata": {
      "general.architecture": {"value_type": "STRING", "value": "llama"},
      "tokens": {"value_type": "ARRAY", "array_type": "STRING", "count": 3},
      "n": {"value_type": "UINT32", "array_type": null, "count": null}
    },
    "tensors": [
      {"name": "B", "type_id": 8, "dtype": "Q8_0", "shape": [64], "offset": 160, "length": 68,
       "sha256": ")" + std::string(DIGEST) +
                                R"(", "chunks": [")" + CHUNK_C + R"(", ")" + CHUNK_C + R"("]},
      {"name": "A", "type_id": 8, "dtype": "Q8_0", "shape": [32, 2], "offset": 64, "length": 68,
       "sha256": ")" + DIGEST + R"(", "chunks": [")" +
                                CHUNK_B + R"("]}
    ]})");
  // Chunk C is listed once here although tensor "B" uses it twice: the entry's list is consulted
  // for membership.
  Json entry = base::parse_json(R"({"size": 256, "chunks": [")" + std::string(CHUNK_A) + R"(", ")" +
                                CHUNK_B + R"(", ")" + CHUNK_C + R"("]})");
  // The chunk of letters d has the right size for a tensor but is absent from the entry, so a case
  // can show that being in this table is not enough.
  Json chunks =
      base::parse_json(R"({")" + std::string(CHUNK_A) + R"(": {"raw_size": 64}, ")" + CHUNK_B +
                       R"(": {"raw_size": 68}, ")" + CHUNK_C + R"(": {"raw_size": 34}, ")" +
                       std::string(64, 'd') + R"(": {"raw_size": 68}})");

  // Positions follow the document: 0 is "B" and 1 is "A". It returns a reference, so changes go
  // into the index itself.
  Json& tensor(std::size_t i) { return index["tensors"].as_array()[i]; }
};

TEST(GgufTensorIndex, AcceptsAConsistentIndex) {
  StoredIndex s;
  EXPECT_NO_THROW(validate_tensor_index(s.index, s.entry, s.chunks));
  // An index without fields or tensors is valid, and the entry's chunks may then remain unused by
  // it.
  s.index["metadata"] = Json::object();
  s.index["tensors"] = Json::array();
  EXPECT_NO_THROW(validate_tensor_index(s.index, s.entry, s.chunks));
}

TEST(GgufTensorIndex, RefusesTheFirstFaultInCheckOrder) {
  // Cut to 64 bits this is 68, the correct tensor length, so a validator that truncated large
  // numbers would accept it.
  const Json big = Json::integer_from_text("18446744073709551684");  // 2^64 + 68
  struct Case {
    // Each change is applied to a valid index, so what it alters is all that is wrong.
    std::string name;
    std::function<void(StoredIndex&)> change;
    std::string message;
  };
  // Near misses in the rows: data offset 288 is a multiple of 32 but past the size of 256, and 48
  // is inside but no multiple. Offset 63 lies before the data, 65 is off the alignment. Size 227
  // is one below the end of "B" at 160 + 68 = 228. Version 2^64 + 3 would be 3 if truncated. "B"
  // moved to 96 starts before "A" ends at 132.
  const std::vector<Case> cases = {
      {"not an object", [](StoredIndex& s) { s.index = Json::array(); },
       "entry contains an unsupported GGUF tensor index"},
      {"another format", [](StoredIndex& s) { s.index["format"] = "GGUF"; },
       "entry contains an unsupported GGUF tensor index"},
      {"version 1", [](StoredIndex& s) { s.index["version"] = 1; },
       "GGUF tensor index version must be >= 2"},
      {"version true", [](StoredIndex& s) { s.index["version"] = true; },
       "GGUF tensor index version must be >= 2"},
      {"version 3.0", [](StoredIndex& s) { s.index["version"] = 3.0; },
       "GGUF tensor index version must be >= 2"},
      {"version 4", [](StoredIndex& s) { s.index["version"] = 4; },
       "GGUF tensor index has an unsupported version"},
      {"version 2^64 + 3",
       [](StoredIndex& s) { s.index["version"] = Json::integer_from_text("18446744073709551619"); },
       "GGUF tensor index has an unsupported version"},
      {"endian LITTLE", [](StoredIndex& s) { s.index["endian"] = "LITTLE"; },
       "GGUF tensor index has an invalid byte order"},
      {"endian as a number", [](StoredIndex& s) { s.index["endian"] = 1; },
       "GGUF tensor index has an invalid byte order"},
      {"alignment 3", [](StoredIndex& s) { s.index["alignment"] = 3; },
       "GGUF general.alignment must be a supported power of two"},
      {"alignment absent", [](StoredIndex& s) { s.index.as_object().erase("alignment"); },
       "GGUF general.alignment must be a supported power of two"},
      {"data offset absent", [](StoredIndex& s) { s.index.as_object().erase("data_offset"); },
       "GGUF tensor index data_offset must be >= 0"},
      {"data offset past the size", [](StoredIndex& s) { s.index["data_offset"] = 288; },
       "GGUF tensor index data offset is invalid"},
      {"data offset off the alignment", [](StoredIndex& s) { s.index["data_offset"] = 48; },
       "GGUF tensor index data offset is invalid"},
      {"data offset beyond 64 bits", [=](StoredIndex& s) { s.index["data_offset"] = big; },
       "GGUF tensor index data offset is invalid"},
      {"metadata an array", [](StoredIndex& s) { s.index["metadata"] = Json::array(); },
       "GGUF tensor index metadata is malformed"},
      {"empty key",
       [](StoredIndex& s) {
         // The value type is a valid one, so only the empty key is at fault.
         s.index["metadata"][""] = base::parse_json(R"({"value_type":"BOOL"})");
       },
       "GGUF tensor index metadata field is malformed"},
      {"value type as a number", [](StoredIndex& s) { s.index["metadata"]["n"]["value_type"] = 4; },
       "GGUF tensor index metadata field is malformed"},
      {"field not an object", [](StoredIndex& s) { s.index["metadata"]["n"] = "UINT32"; },
       "GGUF tensor index metadata field is malformed"},
      {"array of arrays",
       [](StoredIndex& s) { s.index["metadata"]["tokens"]["array_type"] = "ARRAY"; },
       "GGUF tensor index array type is malformed"},
      {"array without count",
       [](StoredIndex& s) { s.index["metadata"]["tokens"].as_object().erase("count"); },
       "GGUF tensor index metadata array count must be >= 0"},
      {"scalar with a count", [](StoredIndex& s) { s.index["metadata"]["n"]["count"] = 0; },
       "GGUF scalar metadata unexpectedly declares an array"},
      {"tensors absent", [](StoredIndex& s) { s.index.as_object().erase("tensors"); },
       "GGUF tensor index is missing or exceeds the safety limit"},
      {"tensor not an object", [](StoredIndex& s) { s.index["tensors"].as_array().push_back(1); },
       "GGUF tensor index item must be an object"},
      {"type -1 is reported before the repeated name",
       [](StoredIndex& s) {
         // Both the type and the name are wrong, and the expected message shows that the numbers
         // are checked before the name.
         s.tensor(1)["type_id"] = -1;
         s.tensor(1)["name"] = "B";
       },
       "GGUF tensor index tensor type must be >= 0"},
      {"offset true", [](StoredIndex& s) { s.tensor(0)["offset"] = true; },
       "GGUF tensor index tensor offset must be >= 0"},
      {"length 68.0", [](StoredIndex& s) { s.tensor(0)["length"] = 68.0; },
       "GGUF tensor index tensor length must be >= 0"},
      {"repeated name", [](StoredIndex& s) { s.tensor(1)["name"] = "B"; },
       "GGUF tensor names must be non-empty and unique"},
      {"empty name", [](StoredIndex& s) { s.tensor(0)["name"] = ""; },
       "GGUF tensor names must be non-empty and unique"},
      {"dtype in lower case", [](StoredIndex& s) { s.tensor(0)["dtype"] = "q8_0"; },
       "GGUF tensor 'B' type or shape is invalid"},
      {"unknown type id", [](StoredIndex& s) { s.tensor(0)["type_id"] = 4; },
       "GGUF tensor 'B' type or shape is invalid"},
      {"empty shape", [](StoredIndex& s) { s.tensor(0)["shape"] = Json::array(); },
       "GGUF tensor 'B' type or shape is invalid"},
      {"zero dimension", [](StoredIndex& s) { s.tensor(0)["shape"] = base::JsonArray{Json(0)}; },
       "GGUF tensor 'B' type or shape is invalid"},
      {"boolean dimension", [](StoredIndex& s) { s.tensor(0)["shape"] = base::JsonArray{true}; },
       "GGUF tensor 'B' type or shape is invalid"},
      {"nine dimensions",
       [](StoredIndex& s) { s.tensor(0)["shape"] = base::JsonArray(9, Json(1)); },
       "GGUF tensor 'B' type or shape is invalid"},
      {"Q8_0 of 33 elements",
       [](StoredIndex& s) { s.tensor(0)["shape"] = base::JsonArray{Json(33)}; },
       "GGUF tensor 'B' element count is not aligned to its quantization block"},
      {"length 64 for Q8_0 [64]", [](StoredIndex& s) { s.tensor(0)["length"] = 64; },
       "GGUF tensor 'B' length is inconsistent"},
      {"dimension beyond 64 bits keeps an exact block test",
       [](StoredIndex& s) {
         // This is 2^64 + 33. Like 33 itself it leaves 1 when divided by 32, so the block test has
         // to fail before the length is compared.
         s.tensor(0)["shape"] = base::JsonArray{Json::integer_from_text("18446744073709551649")};
       },
       "GGUF tensor 'B' element count is not aligned to its quantization block"},
      {"length and shape beyond 64 bits",
       [=](StoredIndex& s) {
         // The shape is 2^65, a whole number of blocks, so the block test passes and the length
         // decides. Truncated, the shape would be 0 and the length 68; both must count as what
         // they are.
         s.tensor(0)["shape"] = base::JsonArray{Json::integer_from_text("36893488147419103232")};
         s.tensor(0)["length"] = big;
       },
       "GGUF tensor 'B' length is inconsistent"},
      {"offset 63", [](StoredIndex& s) { s.tensor(0)["offset"] = 63; },
       "GGUF tensor 'B' exceeds its file"},
      {"offset 65", [](StoredIndex& s) { s.tensor(0)["offset"] = 65; },
       "GGUF tensor 'B' exceeds its file"},
      {"offset below the data offset", [](StoredIndex& s) { s.index["data_offset"] = 192; },
       "GGUF tensor 'B' exceeds its file"},
      {"one byte past the size", [](StoredIndex& s) { s.entry["size"] = 227; },
       "GGUF tensor 'B' exceeds its file"},
      {"offset beyond 64 bits", [=](StoredIndex& s) { s.tensor(0)["offset"] = big; },
       "GGUF tensor 'B' exceeds its file"},
      {"upper-case digest", [](StoredIndex& s) { s.tensor(0)["sha256"] = std::string(64, 'A'); },
       "GGUF tensor 'B' has an invalid digest"},
      {"digest absent", [](StoredIndex& s) { s.tensor(0).as_object().erase("sha256"); },
       "GGUF tensor 'B' has an invalid digest"},
      {"chunk known to the table but not to the entry",
       [](StoredIndex& s) { s.tensor(1)["chunks"] = base::JsonArray{std::string(64, 'd')}; },
       "GGUF tensor 'A' references unknown chunks"},
      {"chunk not a string", [](StoredIndex& s) { s.tensor(1)["chunks"] = base::JsonArray{1}; },
       "GGUF tensor 'A' references unknown chunks"},
      {"chunks absent", [](StoredIndex& s) { s.tensor(1).as_object().erase("chunks"); },
       "GGUF tensor 'A' references unknown chunks"},
      {"a repeated chunk counts twice",
       [](StoredIndex& s) {
         // Both names are known, and the sizes add up to 68 + 68 = 136 against a length of 68.
         s.tensor(1)["chunks"] = base::JsonArray{CHUNK_B, CHUNK_B};
       },
       "GGUF tensor 'A' chunk sizes are inconsistent"},
      {"no chunks for a non-empty tensor",
       [](StoredIndex& s) { s.tensor(1)["chunks"] = Json::array(); },
       "GGUF tensor 'A' chunk sizes are inconsistent"},
      {"overlap names the later range", [](StoredIndex& s) { s.tensor(0)["offset"] = 96; },
       "GGUF tensor 'B' overlaps another tensor"},
      {"same start: ranges are ordered by end before name",
       [](StoredIndex& s) {
         // "B" now covers 64 to 98 and "A" 64 to 132. The shorter range comes first, so "A" is
         // reported although its name is lower. Shape, length and chunks change together, because
         // a mismatch among them would be reported before the overlap.
         s.tensor(0)["offset"] = 64;
         s.tensor(0)["shape"] = base::JsonArray{Json(32)};
         s.tensor(0)["length"] = 34;
         s.tensor(0)["chunks"] = base::JsonArray{CHUNK_C};
       },
       "GGUF tensor 'A' overlaps another tensor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change carries over into the next.
    StoredIndex s;
    c.change(s);
    EXPECT_EQ(format_error([&] { validate_tensor_index(s.index, s.entry, s.chunks); }), c.message);
  }
}

TEST(GgufTensorIndex, BoundariesThatPass) {
  StoredIndex s;
  // 228 is no multiple of 32, so the file size itself is not held to the alignment.
  s.entry["size"] = 228;  // tensor "B" ends exactly there
  EXPECT_NO_THROW(validate_tensor_index(s.index, s.entry, s.chunks));
  s.entry["size"] = 256;
  // The tensors must go before the data offset is raised to 256, since theirs at 64 and 160 would
  // then lie before the data section.
  s.index["tensors"] = Json::array();
  s.index["data_offset"] = 256;  // the size itself, a multiple of the alignment
  EXPECT_NO_THROW(validate_tensor_index(s.index, s.entry, s.chunks));
}

}  // namespace
}  // namespace vellox::gguf
