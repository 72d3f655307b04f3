/*
 * Exercises the ZIP writer and reader against each other and against bytes assembled by hand, so
 * that a layout mistake shared by both cannot go unnoticed. Most cases build an archive in a fresh
 * temporary directory, reopen it and compare entries, contents and sizes; the refusal cases
 * overwrite chosen header fields with put_le first and expect a ZipError whose message names the
 * check that fired. Because those messages are matched by substring, rewording one in the reader,
 * or reordering its checks, can fail a test here. The fixed offsets of the damage cases hold only
 * for the archives they are paired with, chiefly the one from single_member_zip. Deflated members
 * come from raw_deflate and hand_zip, since the writer produces stored ones only. The last part
 * repeats reads over file regions and memory, and covers the pull reader and name decoding.
 */
#include "base/zip.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

using ::base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Within namespace base the plain name testing means base::testing, the helpers of this code base;
// GoogleTest's own namespace needs the leading ::, as in the using declarations above.
Bytes read_file(const std::filesystem::path& path) { return testing::read_bytes(path); }

void write_file(const std::filesystem::path& path, ByteView bytes) {
  testing::write_file(path, bytes);
}

// Overwrites sizeof(T) bytes in place, lowest byte first, where store_le appends. The explicit
// template argument sets the field width: put_le<std::uint16_t>(f, 109, 0xFFFE) stores FE at 109
// and FF at 110 and leaves 111 alone. An offset beyond the buffer throws from at() instead of
// writing outside it.
template <typename T>
void put_le(Bytes& file, std::size_t offset, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    file.at(offset + i) = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
}

// Gives the member a mode that differs from the default of 0, so that the round trip can tell
// whether the attributes were kept: 0600 is 0x180, which in the upper half makes 0x01800000.
ZipMemberHeader header(std::string name) {
  return {.name = std::move(name), .external_attr = 0600u << 16};
}

struct Member {
  std::string name;
  std::string data;
};

std::string read_string(const ZipReader& reader, const ZipEntry& entry) {
  return to_string(reader.read(entry));
}

// Collects a member through read_stream and checks the contract on the way: no piece is larger
// than the block size and none is empty. For an empty member the sink must therefore not be called
// at all.
std::string read_in_blocks(const ZipReader& reader, const ZipEntry& entry, std::size_t block) {
  std::string out;
  reader.read_stream(
      entry,
      [&](ByteView piece) {
        EXPECT_LE(piece.size(), block);
        EXPECT_FALSE(piece.empty());
        out += as_chars(piece);
      },
      block);
  return out;
}

// Repeatable test data with byte values 0 to 250. As 251 is prime and does not divide 131, the
// sequence repeats only after 251 bytes, so blocks swapped or shifted by a power of two show up.
// The seed shifts the starting value: seed 1 begins with 7, 138, 18.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return out;
}

TEST(ZipCrc32, KnownValueAndResumption) {
  // The published check value of this CRC-32 for the nine ASCII digits; it pins polynomial, bit
  // order and final inversion at once.
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(as_bytes("")), 0u);
  // Passing the finished CRC of the first five bytes as the previous value must give the CRC of
  // all nine, which is what streaming writers and readers rely on.
  EXPECT_EQ(crc32(as_bytes("6789"), crc32(as_bytes("12345"))), 0xCBF43926u);
  // An empty piece leaves a running value as it is.
  EXPECT_EQ(crc32(ByteView(), 0x1234ABCDu), 0x1234ABCDu);
  // Long inputs take the folded path: the same as many small resumed pieces.
  const std::string long_text = pattern(3 << 20, 9);
  std::uint32_t pieces = 0;
  // 3145728 bytes make 3145 pieces of 1000 and a last one of 728, since substr stops at the end of
  // the text.
  for (std::size_t at = 0; at < long_text.size(); at += 1000) {
    pieces = crc32(as_bytes(std::string_view(long_text).substr(at, 1000)), pieces);
  }
  EXPECT_EQ(crc32(as_bytes(long_text)), pieces);
}

// The exact bytes of a one-member archive, field by field, so that a writer and a reader that
// agree on a wrong layout cannot pass together.
TEST(ZipWriter, WritesTheStandardLayout) {
  TempDir dir;
  ZipWriter writer(dir / "a.zip");
  writer.add({.name = "a", .external_attr = 0100644u << 16}, as_bytes("hi"));
  writer.finish();

  // Taken from the function under test, which the known check value above ties down independently.
  const std::uint32_t crc = crc32(as_bytes("hi"));
  Bytes expected;
  store_le<std::uint32_t>(expected, 0x04034b50);
  store_le<std::uint16_t>(expected, 20);      // version needed
  store_le<std::uint16_t>(expected, 0);       // flags
  store_le<std::uint16_t>(expected, 0);       // stored
  store_le<std::uint16_t>(expected, 0);       // time
  store_le<std::uint16_t>(expected, 0x0021);  // 1980-01-01
  store_le<std::uint32_t>(expected, crc);
  store_le<std::uint32_t>(expected, 2);
  store_le<std::uint32_t>(expected, 2);
  store_le<std::uint16_t>(expected, 1);  // name length
  store_le<std::uint16_t>(expected, 0);  // extra length
  expected.push_back('a');
  expected.push_back('h');
  expected.push_back('i');
  store_le<std::uint32_t>(expected, 0x02014b50);
  store_le<std::uint16_t>(expected, 0x0314);  // made by Unix, 2.0
  store_le<std::uint16_t>(expected, 20);
  store_le<std::uint16_t>(expected, 0);
  store_le<std::uint16_t>(expected, 0);
  store_le<std::uint16_t>(expected, 0);
  store_le<std::uint16_t>(expected, 0x0021);
  store_le<std::uint32_t>(expected, crc);
  store_le<std::uint32_t>(expected, 2);
  store_le<std::uint32_t>(expected, 2);
  store_le<std::uint16_t>(expected, 1);
  store_le<std::uint16_t>(expected, 0);  // extra
  store_le<std::uint16_t>(expected, 0);  // comment
  store_le<std::uint16_t>(expected, 0);  // disk
  store_le<std::uint16_t>(expected, 0);  // internal attributes
  // The mode 0100644 is 0x81A4, a regular file with permissions 644, moved to the upper 16 bits.
  store_le<std::uint32_t>(expected, 0x81A40000);
  store_le<std::uint32_t>(expected, 0);  // local header offset
  expected.push_back('a');
  store_le<std::uint32_t>(expected, 0x06054b50);
  store_le<std::uint16_t>(expected, 0);
  store_le<std::uint16_t>(expected, 0);
  store_le<std::uint16_t>(expected, 1);
  store_le<std::uint16_t>(expected, 1);
  // One record: 46 fixed bytes and a name of 1.
  store_le<std::uint32_t>(expected, 47);  // directory size
  // The local header of 30 bytes, the name of 1 and the data of 2 come before the directory.
  store_le<std::uint32_t>(expected, 33);  // directory offset
  store_le<std::uint16_t>(expected, 0);
  EXPECT_EQ(read_file(dir / "a.zip"), expected);
  // The count stays available after finish() and includes the directory and end record: 33 + 47 +
  // 22 = 102.
  EXPECT_EQ(writer.bytes_written(), expected.size());
}

TEST(ZipWriter, RoundTripsWithAndWithoutForcedZip64) {
  std::vector<Member> many;
  // Sizes run from 0 to 299 bytes, so the first of these members is empty and each content differs
  // in length from the others.
  for (unsigned i = 0; i < 300; ++i) many.push_back({"chunks/" + std::to_string(i), pattern(i, i)});
  struct Case {
    std::string name;
    std::vector<Member> members;
  };
  // The binary data passes its length of 4 because a plain C string would stop at the leading NUL.
  // The non-ASCII case pairs such a name with an ASCII one, to show that the UTF-8 flag is decided
  // for each member by itself.
  const std::vector<Case> cases = {
      {"no members", {}},
      {"one empty member", {{"empty", ""}}},
      {"non-ASCII name", {{"caf\xc3\xa9/\xf0\x9f\x98\x80.txt", "x"}, {"plain", "y"}}},
      {"duplicate names", {{"dup", "first"}, {"other", "o"}, {"dup", "second"}}},
      {"binary data", {{"bin", std::string("\0\xff\x00\x01", 4)}}},
      {"many members", many},
  };
  for (const bool force : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (force ? " (forced ZIP64)" : ""));
      TempDir dir;
      ZipWriter writer(dir / "t.zip", {.force_zip64 = force});
      for (const Member& m : c.members) writer.add(header(m.name), as_bytes(m.data));
      writer.finish();
      EXPECT_EQ(writer.bytes_written(), std::filesystem::file_size(dir / "t.zip"));

      const ZipReader reader(dir / "t.zip");
      EXPECT_EQ(reader.file_size(), writer.bytes_written());
      ASSERT_EQ(reader.entries().size(), c.members.size());
      for (std::size_t i = 0; i < c.members.size(); ++i) {
        const ZipEntry& e = reader.entries()[i];
        const Member& m = c.members[i];
        EXPECT_EQ(e.name, m.name);
        EXPECT_EQ(e.method, 0);
        // The high byte 3 is the default create_system; the low byte repeats the version needed,
        // 45 (0x2d) with ZIP64 records and 20 (0x14) without.
        EXPECT_EQ(e.version_made_by, force ? 0x032d : 0x0314);
        EXPECT_EQ(e.version_needed, force ? 45 : 20);
        EXPECT_EQ(e.dos_date, 0x0021);
        EXPECT_EQ(e.dos_time, 0);
        EXPECT_EQ(e.external_attr, 0600u << 16);
        EXPECT_EQ(e.uncompressed_size, m.data.size());
        EXPECT_EQ(e.compressed_size, m.data.size());
        EXPECT_EQ(e.crc32, crc32(as_bytes(m.data)));
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there and
        // pass for ASCII.
        const bool ascii = std::all_of(m.name.begin(), m.name.end(), [](char ch) {
          return static_cast<unsigned char>(ch) < 0x80;
        });
        // 0x0800 is bit 11, the flag that zip_entry_text_name consults to choose UTF-8.
        EXPECT_EQ(e.flags, ascii ? 0 : 0x0800);
        EXPECT_EQ(read_string(reader, e), m.data);
        // Blocks of 7 bytes divide few of the sizes evenly, so short last pieces are covered too.
        EXPECT_EQ(read_in_blocks(reader, e, 7), m.data);
      }
      for (const Member& m : c.members) {
        // For the duplicated name this runs twice and must yield "second" both times, while
        // entries() above still lists both records.
        const ZipEntry* found = reader.find(m.name);
        ASSERT_NE(found, nullptr);
        // The last record of a name wins.
        const auto last = std::find_if(c.members.rbegin(), c.members.rend(),
                                       [&](const Member& o) { return o.name == m.name; });
        EXPECT_EQ(read_string(reader, *found), last->data);
      }
      EXPECT_EQ(reader.find("absent"), nullptr);
    }
  }
}

TEST(ZipWriter, ForcedZip64WritesZip64RecordsEverywhere) {
  TempDir dir;
  ZipWriter writer(dir / "f.zip", {.force_zip64 = true});
  writer.add(header("a"), as_bytes("hi"));
  writer.finish();
  const Bytes file = read_file(dir / "f.zip");
  // Local header: markers in both sizes, both sizes in a 16-byte ZIP64 extra field.
  EXPECT_EQ(load_le<std::uint16_t>(file, 4), 45);
  EXPECT_EQ(load_le<std::uint32_t>(file, 18), 0xFFFFFFFFu);
  EXPECT_EQ(load_le<std::uint32_t>(file, 22), 0xFFFFFFFFu);
  // The extra length of 20 is a 4-byte block header and two 8-byte sizes. With a name of 1 byte
  // the block starts at 31, its payload at 35.
  EXPECT_EQ(load_le<std::uint16_t>(file, 28), 20);
  EXPECT_EQ(load_le<std::uint16_t>(file, 31), 0x0001);
  EXPECT_EQ(load_le<std::uint64_t>(file, 35), 2u);
  EXPECT_EQ(load_le<std::uint64_t>(file, 43), 2u);
  // Central record: markers in sizes and offset, all three in the extra field.
  const std::size_t central = 30 + 1 + 20 + 2;
  EXPECT_EQ(load_le<std::uint32_t>(file, central), 0x02014b50u);
  EXPECT_EQ(load_le<std::uint32_t>(file, central + 42), 0xFFFFFFFFu);
  // 4 bytes of block header and three 8-byte values: both sizes and the local header offset.
  EXPECT_EQ(load_le<std::uint16_t>(file, central + 30), 28);
  // End records: ZIP64 end record, locator, then the classic record full of markers.
  const std::size_t end = file.size() - 22;
  // Counted back from the end of the file, where the classic record takes 22 bytes, the locator 20
  // and the ZIP64 end record 56.
  EXPECT_EQ(load_le<std::uint32_t>(file, end - 20), 0x07064b50u);
  EXPECT_EQ(load_le<std::uint32_t>(file, end - 20 - 56), 0x06064b50u);
  EXPECT_EQ(load_le<std::uint16_t>(file, end + 10), 0xFFFF);
  EXPECT_EQ(load_le<std::uint32_t>(file, end + 16), 0xFFFFFFFFu);
}

TEST(ZipWriter, MoreThan65535MembersUseTheZip64EndRecord) {
  TempDir dir;
  // Above what a 16-bit count can hold. A reader that took the count modulo 65536 would see 4464
  // entries.
  constexpr std::size_t count = 70000;
  {
    ZipWriter writer(dir / "m.zip");
    for (std::size_t i = 0; i < count; ++i) {
      writer.add(header(std::to_string(i)), as_bytes(std::to_string(i * 3)));
    }
    writer.finish();
  }
  const Bytes file = read_file(dir / "m.zip");
  EXPECT_EQ(load_le<std::uint32_t>(file, file.size() - 22 - 20), 0x07064b50u);
  // The total entry count in the classic record; 0xFFFF marks that the real one is in the ZIP64
  // end record.
  EXPECT_EQ(load_le<std::uint16_t>(file, file.size() - 22 + 10), 0xFFFF);
  const ZipReader reader(dir / "m.zip");
  ASSERT_EQ(reader.entries().size(), count);
  // The first and last entries and the two on either side of the 16-bit limit, where a count or
  // index cut to 16 bits would go wrong.
  for (const std::size_t i : {std::size_t{0}, std::size_t{65534}, std::size_t{65535}, count - 1}) {
    EXPECT_EQ(reader.entries()[i].name, std::to_string(i));
    EXPECT_EQ(read_string(reader, reader.entries()[i]), std::to_string(i * 3));
  }
}

// Covers the choice begin() makes from the size hint, which fixes the local header's length before
// any data is known: without a hint the ZIP64 block is reserved, with a small one the classic
// fields are used. Whole members and streamed ones are mixed to show that patching one header
// leaves its neighbours intact.
TEST(ZipWriter, StreamsMembersAndPatchesTheirHeaders) {
  TempDir dir;
  const std::string big = pattern(3 << 20, 1);  // crosses the write buffer
  ZipWriter writer(dir / "s.zip");
  writer.begin(header("unknown size"));
  // 31 pieces of 100000 bytes and one of 45728.
  for (std::size_t at = 0; at < big.size(); at += 100000) {
    writer.write(as_bytes(std::string_view(big).substr(at, 100000)));
  }
  writer.end();
  writer.add(header("whole"), as_bytes("w"));
  writer.begin(header("hinted"), 5);
  writer.write(as_bytes("hel"));
  writer.write(as_bytes("lo"));
  writer.end();
  writer.begin(header("empty stream"), 0);
  writer.end();
  writer.finish();

  const Bytes file = read_file(dir / "s.zip");
  // Unknown size: ZIP64 sizes reserved in the local header and patched with the real ones.
  EXPECT_EQ(load_le<std::uint16_t>(file, 4), 45);
  // The CRC-32 field lies before the data, so its value can only have been filled in by end(),
  // after the last write.
  EXPECT_EQ(load_le<std::uint32_t>(file, 14), crc32(as_bytes(big)));
  EXPECT_EQ(load_le<std::uint16_t>(file, 28), 20);
  // The header of 30 bytes, the name "unknown size" of 12 and the block header of 4 put the
  // uncompressed size at 46.
  EXPECT_EQ(load_le<std::uint64_t>(file, 30 + 12 + 4), big.size());

  const ZipReader reader(dir / "s.zip");
  ASSERT_EQ(reader.entries().size(), 4u);
  const ZipEntry& hinted = reader.entries()[2];
  EXPECT_EQ(reader.entries()[0].version_needed, 45);
  EXPECT_EQ(hinted.version_needed, 20);
  // A known small size keeps the classic local header.
  const Bytes local(file.begin() + static_cast<std::ptrdiff_t>(hinted.local_header_offset),
                    file.begin() + static_cast<std::ptrdiff_t>(hinted.local_header_offset) + 30);
  // No extra field, and the real size of 5 in the classic uncompressed size field.
  EXPECT_EQ(load_le<std::uint16_t>(local, 28), 0);
  EXPECT_EQ(load_le<std::uint32_t>(local, 22), 5u);
  EXPECT_EQ(read_string(reader, reader.entries()[0]), big);
  EXPECT_EQ(read_in_blocks(reader, reader.entries()[0], 65536), big);
  EXPECT_EQ(read_string(reader, reader.entries()[1]), "w");
  EXPECT_EQ(read_string(reader, hinted), "hello");
  EXPECT_EQ(read_string(reader, reader.entries()[3]), "");
}

// Refused calls must leave the writer usable, unlike an I/O failure: each misuse is followed by
// valid calls, and the archive read back at the end holds just the two members that were accepted.
TEST(ZipWriter, RefusesMisuseAndKeepsWorking) {
  TempDir dir;
  ZipWriter writer(dir / "w.zip");
  EXPECT_THROW(writer.add({.name = "d", .method = 8}, as_bytes("x")), std::invalid_argument);
  // One byte more than the 16-bit name length field can express; the longest name that fits is
  // written further down.
  EXPECT_THROW(writer.add(header(std::string(65536, 'n')), as_bytes("x")), std::invalid_argument);
  EXPECT_THROW(writer.write(as_bytes("x")), std::logic_error);
  EXPECT_THROW(writer.end(), std::logic_error);
  // With a member open, both add() and finish() are refused, since either would put other records
  // in the middle of its data. end() makes the writer available again.
  writer.begin(header("open"));
  EXPECT_THROW(writer.add(header("x"), as_bytes("x")), std::logic_error);
  EXPECT_THROW(writer.finish(), std::logic_error);
  writer.end();
  writer.add(header(std::string(65535, 'n')), as_bytes("longest name"));
  writer.finish();
  // After finish() the directory is written and the file closed, so nothing more can be added.
  EXPECT_THROW(writer.add(header("late"), as_bytes("x")), std::logic_error);

  const ZipReader reader(dir / "w.zip");
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(read_string(reader, reader.entries()[1]), "longest name");
}

TEST(Zip, RefusesSymbolicLinks) {
  TempDir dir;
  {
    ZipWriter writer(dir / "real.zip");
    writer.finish();
  }
  std::filesystem::create_symlink(dir / "real.zip", dir / "link.zip");
  // Kept to prove that the refused writer did not truncate the target through the link before it
  // threw.
  const Bytes before = read_file(dir / "real.zip");
  EXPECT_THROW(ZipWriter{dir / "link.zip"}, std::system_error);
  EXPECT_THROW(ZipReader{dir / "link.zip"}, std::system_error);
  EXPECT_EQ(read_file(dir / "real.zip"), before);
  EXPECT_THROW(ZipReader{dir / "missing.zip"}, std::system_error);
  // A directory is reported as a bad container, whereas the missing path above is an I/O error.
  EXPECT_THROW(ZipReader{dir.path()}, ZipError);
}

TEST(ZipReader, ConcurrentReadsSeeTheirOwnMembers) {
  TempDir dir;
  {
    ZipWriter writer(dir / "c.zip");
    for (unsigned i = 0; i < 8; ++i)
      writer.add(header(std::to_string(i)), as_bytes(pattern(50000, i)));
    writer.finish();
  }
  const ZipReader reader(dir / "c.zip");
  // A vector of int, not bool: threads may write different int elements at the same time, while
  // the packed bits of vector<bool> share storage.
  std::vector<int> ok(8, 0);
  {
    // The inner scope makes the jthread destructors join all workers before the results are looked
    // at.
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          // Each thread starts at a member of its own and moves on by one per round, so 20 rounds
          // visit all 8 members at least twice while other threads read different ones through the
          // same reader.
          const unsigned i = (t + static_cast<unsigned>(round)) % 8;
          // A mismatch leaves this thread's slot at 0, which fails the comparison after the join;
          // an assertion here would repeat for each round.
          if (read_string(reader, reader.entries()[i]) != pattern(50000, i)) return;
        }
        ok[t] = 1;
      });
    }
  }
  EXPECT_EQ(ok, std::vector<int>(8, 1));
}

// One member "m.txt" holding "payload bytes": local header at 0, data at 35, central record at
// 48, end record at 99.
constexpr std::size_t LOCAL = 0;
// A local header of 30 bytes and the name "m.txt" of 5.
constexpr std::size_t DATA = 35;
// The 13 bytes of "payload bytes" end here.
constexpr std::size_t CENTRAL = 48;
// The directory record takes 46 bytes and the name 5, so 48 + 51 = 99.
constexpr std::size_t END = 99;

// Builds the archive that the offsets above describe. The size check, 99 + 22 = 121 bytes, reports
// a change in the writer's layout here, before the damage cases start overwriting the wrong
// fields.
Bytes single_member_zip(const TempDir& dir) {
  ZipWriter writer(dir / "base.zip");
  writer.add(header("m.txt"), as_bytes("payload bytes"));
  writer.finish();
  Bytes file = read_file(dir / "base.zip");
  EXPECT_EQ(file.size(), END + 22);
  return file;
}

TEST(ZipReader, RefusesDamagedDirectories) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::string message;
  };
  // Field positions in the end record are: disk number at 4, entry counts at 8 and 10, directory
  // size at 12, directory offset at 16, comment length at 20. In the central record the name
  // length is at 28 and the local header offset at 42. The oversized directory size is 0xFFFFFFF0
  // because 0xFFFFFFFF would be the ZIP64 marker and lead to another check.
  const std::vector<Case> cases = {
      {"empty file", [](Bytes& f) { f.clear(); }, "too small to be a ZIP file"},
      {"truncated file", [](Bytes& f) { f.resize(f.size() / 2); },
       "end of central directory record not found"},
      {"end record signature", [](Bytes& f) { f[END] ^= 1; },
       "end of central directory record not found"},
      {"comment length past the end", [](Bytes& f) { put_le<std::uint16_t>(f, END + 20, 1); },
       "end of central directory record not found"},
      {"directory past the end", [](Bytes& f) { put_le<std::uint32_t>(f, END + 16, 1000); },
       "central directory lies outside the file"},
      {"directory size too large", [](Bytes& f) { put_le<std::uint32_t>(f, END + 12, 0xFFFFFFF0); },
       "central directory lies outside the file"},
      {"more entries than fit",
       [](Bytes& f) {
         // One below the marker 0xFFFF, so the count is taken at face value. Both counts change
         // together to keep them consistent with each other.
         put_le<std::uint16_t>(f, END + 8, 0xFFFE);
         put_le<std::uint16_t>(f, END + 10, 0xFFFE);
       },
       "central directory entry count exceeds its size"},
      {"fewer entries than the directory holds",
       [](Bytes& f) {
         // With no entries announced, the 51 bytes of the directory remain unaccounted for.
         put_le<std::uint16_t>(f, END + 8, 0);
         put_le<std::uint16_t>(f, END + 10, 0);
       },
       "central directory size disagrees with its records"},
      {"multi-disk", [](Bytes& f) { put_le<std::uint16_t>(f, END + 4, 1); }, "multi-disk"},
      {"central signature", [](Bytes& f) { f[CENTRAL] ^= 1; }, "bad central directory record 0"},
      {"name past the directory", [](Bytes& f) { put_le<std::uint16_t>(f, CENTRAL + 28, 200); },
       "central directory record 0 is truncated"},
      {"ZIP64 marker without its extra field",
       [](Bytes& f) { put_le<std::uint32_t>(f, CENTRAL + 42, 0xFFFFFFFF); },
       "lacks its ZIP64 extra field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Built anew for each case, so the damage of one does not carry over to the next.
    Bytes file = single_member_zip(dir);
    c.damage(file);
    write_file(dir / "bad.zip", file);
    // The throw must come from the constructor: all of this is found at open time, before any
    // member is asked for.
    EXPECT_THAT([&] { ZipReader reader(dir / "bad.zip"); },
                ThrowsMessage<ZipError>(HasSubstr(c.message)));
  }
}

TEST(ZipReader, RefusesDamagedZip64EndRecords) {
  // Forced ZIP64, one member "a" holding "hi": the ZIP64 end record sits 56 + 20 + 22 bytes from
  // the end.
  struct Case {
    std::string name;
    std::function<void(Bytes&, std::size_t record)> damage;
    std::string message;
  };
  // In the ZIP64 end record the entry counts are at 24 and 32 and the directory offset at 48; the
  // locator follows at 56 and holds the record's own offset at its byte 8. The overflowing
  // directory offset is chosen so that a plain sum wraps: the directory is 46 + 1 + 28 = 75 bytes,
  // and 2^64 - 11 + 75 wraps to 64, which lies inside this file of 226 bytes.
  const std::vector<Case> cases = {
      {"hostile entry count",
       [](Bytes& f, std::size_t r) {
         // A count that, if trusted for reserving memory, would ask for entries by the trillion;
         // it must be compared with the directory size first.
         put_le<std::uint64_t>(f, r + 24, std::uint64_t{1} << 40);
         put_le<std::uint64_t>(f, r + 32, std::uint64_t{1} << 40);
       },
       "central directory entry count exceeds its size"},
      {"overflowing entry count",
       [](Bytes& f, std::size_t r) {
         // The largest 64-bit count, for which multiplying by a minimum record size overflows.
         put_le<std::uint64_t>(f, r + 24, ~std::uint64_t{0});
         put_le<std::uint64_t>(f, r + 32, ~std::uint64_t{0});
       },
       "central directory entry count exceeds its size"},
      {"overflowing directory offset",
       [](Bytes& f, std::size_t r) { put_le<std::uint64_t>(f, r + 48, ~std::uint64_t{0} - 10); },
       "central directory lies outside the file"},
      {"record signature", [](Bytes& f, std::size_t r) { f[r] ^= 1; },
       "ZIP64 end of central directory record not found"},
      {"locator past the file",
       [](Bytes& f, std::size_t r) { put_le<std::uint64_t>(f, r + 56 + 8, 1u << 30); },
       "ZIP64 end of central directory record lies outside the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      ZipWriter writer(dir / "f.zip", {.force_zip64 = true});
      writer.add(header("a"), as_bytes("hi"));
      writer.finish();
    }
    Bytes file = read_file(dir / "f.zip");
    // Passes the position of the ZIP64 end record, 98 bytes before the end of the file.
    c.damage(file, file.size() - 22 - 20 - 56);
    write_file(dir / "bad.zip", file);
    EXPECT_THAT([&] { ZipReader reader(dir / "bad.zip"); },
                ThrowsMessage<ZipError>(HasSubstr(c.message)));
  }
}

// The counterpart of the directory cases: these archives open without complaint, and the damage is
// found when the member is read. The three ways of reading must report it with the same message.
TEST(ZipReader, RefusesDamagedMembersWhenReading) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::string message;
  };
  // Local header fields: method at 8, CRC-32 at 14, compressed and uncompressed size at 18 and 22,
  // name length at 26, extra length at 28, name at 30. Central ones: flags at 8, method at 10,
  // sizes at 20 and 24. The last case changes only the central size, so the local header disagrees
  // as well; the expected message requires the test on the directory record to come first.
  const std::vector<Case> cases = {
      {"data byte", [](Bytes& f) { f[DATA + 3] ^= 0x20; }, "CRC-32 mismatch"},
      {"local signature", [](Bytes& f) { f[LOCAL] ^= 1; }, "bad local header signature"},
      {"local name", [](Bytes& f) { f[LOCAL + 30] = 'M'; },
       "local header name disagrees with the central directory"},
      {"local name length", [](Bytes& f) { put_le<std::uint16_t>(f, LOCAL + 26, 4); },
       "local header name disagrees with the central directory"},
      {"local method", [](Bytes& f) { put_le<std::uint16_t>(f, LOCAL + 8, 8); },
       "local header method disagrees with the central directory"},
      {"local size", [](Bytes& f) { put_le<std::uint32_t>(f, LOCAL + 18, 12); },
       "local header sizes disagree with the central directory"},
      {"local CRC-32", [](Bytes& f) { f[LOCAL + 14] ^= 1; },
       "local header CRC-32 disagrees with the central directory"},
      {"local header offset past the file",
       [](Bytes& f) { put_le<std::uint32_t>(f, CENTRAL + 42, 1000); },
       "local header lies outside the file"},
      {"local extra past the file", [](Bytes& f) { put_le<std::uint16_t>(f, LOCAL + 28, 0xFFFF); },
       "local header lies outside the file"},
      {"data past the file",
       [](Bytes& f) {
         // All four size fields get the same value; otherwise the comparison of the two sizes or
         // of the two headers would fail before the range check.
         for (const std::size_t at : {LOCAL + 18, LOCAL + 22, CENTRAL + 20, CENTRAL + 24}) {
           put_le<std::uint32_t>(f, at, 1000);
         }
       },
       "data lies outside the file"},
      {"encrypted", [](Bytes& f) { f[CENTRAL + 8] |= 1; }, "is encrypted"},
      {"unsupported method",
       [](Bytes& f) {
         // Changed in both headers, so that the method itself is refused and not a disagreement
         // between them.
         put_le<std::uint16_t>(f, LOCAL + 8, 12);
         put_le<std::uint16_t>(f, CENTRAL + 10, 12);
       },
       "uses unsupported compression method 12"},
      {"stored with differing sizes", [](Bytes& f) { put_le<std::uint32_t>(f, CENTRAL + 20, 12); },
       "stored with differing sizes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Bytes file = single_member_zip(dir);
    c.damage(file);
    write_file(dir / "bad.zip", file);
    // Outside the expectation on purpose: an exception while opening would fail the test.
    const ZipReader reader(dir / "bad.zip");
    ASSERT_EQ(reader.entries().size(), 1u);
    const ZipEntry& entry = reader.entries()[0];
    EXPECT_THAT([&] { reader.read(entry); }, ThrowsMessage<ZipError>(HasSubstr(c.message)));
    EXPECT_THAT(
        [&] {
          reader.read_stream(
              entry, [](ByteView) {}, 4);
        },
        ThrowsMessage<ZipError>(HasSubstr(c.message)));
    // Large enough for the case that declares 1000 bytes. A shorter buffer would end in
    // std::invalid_argument instead of the ZipError expected here.
    Bytes buffer(1000);
    EXPECT_THAT([&] { reader.read_into(entry, buffer); },
                ThrowsMessage<ZipError>(HasSubstr(c.message)));
  }
}

TEST(ZipReader, HonoursTheSizeLimit) {
  TempDir dir;
  write_file(dir / "z.zip", single_member_zip(dir));
  const ZipReader reader(dir / "z.zip");
  const ZipEntry& entry = reader.entries()[0];
  // The limit is inclusive: a member of 13 bytes passes with 13 and is refused with 12.
  EXPECT_EQ(to_string(reader.read(entry, 13)), "payload bytes");
  EXPECT_THAT([&] { reader.read(entry, 12); },
              ThrowsMessage<ZipError>(HasSubstr("exceeds the size limit of 12 bytes")));
  EXPECT_THROW(reader.read_stream(
                   entry, [](ByteView) {}, 0),
               std::invalid_argument);
}

// Compresses to a bare deflate stream as ZIP stores it: the negative window size leaves out zlib's
// header and checksum. One call with Z_FINISH is enough because deflateBound gives room for the
// worst case. Empty input still produces a few bytes, the end of stream marker. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
Bytes raw_deflate(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
  // The cast removes const only to fit zlib's field type; deflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A ZIP built byte by byte: one member with the given method, stored bytes, CRC-32 and declared
// uncompressed size, identical in its local header and central record.
struct HandMember {
  std::string name;
  std::uint16_t method = 0;
  Bytes stored;
  std::uint32_t crc = 0;
  // Set apart from the stored bytes, so that a test can declare a size that the data does not
  // have.
  std::uint64_t uncompressed = 0;
};

// Builds the local headers and data in one buffer and the directory in another, then joins them,
// because each directory record needs the offset of its local header. Only classic fields are
// written: sizes and offsets are cut to 32 bits and the member count to 16, so it suits small
// archives. The values are taken as given, which lets callers make a CRC-32 or size wrong.
Bytes hand_zip(const std::vector<HandMember>& members) {
  Bytes file;
  Bytes directory;
  for (const HandMember& m : members) {
    // The 24 bytes that both headers have in common, in the same order. Around them the local
    // header adds 6 bytes to make 30, the central record 22 to make 46.
    const auto fields = [&](Bytes& out) {
      store_le<std::uint16_t>(out, 0);  // flags
      store_le<std::uint16_t>(out, m.method);
      store_le<std::uint16_t>(out, 0);
      store_le<std::uint16_t>(out, 0x0021);
      store_le<std::uint32_t>(out, m.crc);
      store_le<std::uint32_t>(out, static_cast<std::uint32_t>(m.stored.size()));
      store_le<std::uint32_t>(out, static_cast<std::uint32_t>(m.uncompressed));
      store_le<std::uint16_t>(out, static_cast<std::uint16_t>(m.name.size()));
      store_le<std::uint16_t>(out, 0);  // extra
    };
    // Taken before anything of this member is appended, so it points at its local header.
    const auto offset = static_cast<std::uint32_t>(file.size());
    store_le<std::uint32_t>(file, 0x04034b50);
    store_le<std::uint16_t>(file, 20);
    fields(file);
    file.insert(file.end(), m.name.begin(), m.name.end());
    file.insert(file.end(), m.stored.begin(), m.stored.end());
    store_le<std::uint32_t>(directory, 0x02014b50);
    store_le<std::uint16_t>(directory, 0x0314);
    store_le<std::uint16_t>(directory, 20);
    fields(directory);
    store_le<std::uint16_t>(directory, 0);  // comment
    store_le<std::uint16_t>(directory, 0);  // disk
    store_le<std::uint16_t>(directory, 0);  // internal attributes
    store_le<std::uint32_t>(directory, 0);
    store_le<std::uint32_t>(directory, offset);
    directory.insert(directory.end(), m.name.begin(), m.name.end());
  }
  const auto directory_offset = static_cast<std::uint32_t>(file.size());
  file.insert(file.end(), directory.begin(), directory.end());
  store_le<std::uint32_t>(file, 0x06054b50);
  store_le<std::uint16_t>(file, 0);
  store_le<std::uint16_t>(file, 0);
  store_le<std::uint16_t>(file, static_cast<std::uint16_t>(members.size()));
  store_le<std::uint16_t>(file, static_cast<std::uint16_t>(members.size()));
  store_le<std::uint32_t>(file, static_cast<std::uint32_t>(directory.size()));
  store_le<std::uint32_t>(file, directory_offset);
  store_le<std::uint16_t>(file, 0);
  return file;
}

TEST(ZipReader, InflatesDeflatedMembers) {
  // 500000 bytes in two parts: a pattern and a long run of one letter, which packs so tightly that
  // a little input inflates to many output blocks.
  const std::string text = pattern(200000, 3) + std::string(300000, 'z');
  const Bytes packed = raw_deflate(text);
  ASSERT_LT(packed.size(), text.size());
  TempDir dir;
  write_file(dir / "d.zip", hand_zip({{"d", 8, packed, crc32(as_bytes(text)), text.size()},
                                      {"empty", 8, raw_deflate(""), 0, 0}}));
  const ZipReader reader(dir / "d.zip");
  EXPECT_EQ(reader.entries()[0].method, 8);
  EXPECT_EQ(read_string(reader, reader.entries()[0]), text);
  // Blocks far smaller than the member, then one larger than all of it, so that both many
  // deliveries and a single partly filled block are covered.
  EXPECT_EQ(read_in_blocks(reader, reader.entries()[0], 1000), text);
  EXPECT_EQ(read_in_blocks(reader, reader.entries()[0], 1 << 20), text);
  EXPECT_EQ(read_string(reader, reader.entries()[1]), "");
}

// Into a reused buffer: the member's bytes at its start whatever the buffer held, stored members
// read in pieces (a CRC-32 over several of them), deflated ones inflated into it.
TEST(ZipReader, ReadsMembersIntoABufferOfTheCaller) {
  const std::string large = pattern(700000, 4);
  const std::string text = pattern(200000, 3) + std::string(300000, 'z');
  TempDir dir;
  {
    ZipWriter writer(dir / "s.zip");
    writer.add({.name = "large"}, as_bytes(large));
    writer.add({.name = "small"}, as_bytes("abc"));
    writer.add({.name = "empty"}, {});
    writer.finish();
  }
  write_file(dir / "d.zip",
             hand_zip({{"d", 8, raw_deflate(text), crc32(as_bytes(text)), text.size()}}));
  const ZipReader stored(dir / "s.zip");
  const ZipReader deflated(dir / "d.zip");
  // Filled with a value that the pattern does not contain, as it stops at 250 (0xFA) only for its
  // own positions; the members are read in turn without clearing it, so "small" follows the
  // remains of "large" and must still come back as 3 bytes.
  Bytes buffer(800000, 0xEE);
  for (const auto& [reader, name, expected] :
       std::vector<std::tuple<const ZipReader*, std::string, std::string>>{
           {&stored, "large", large},
           {&stored, "small", "abc"},
           {&stored, "empty", ""},
           {&deflated, "d", text}}) {
    SCOPED_TRACE(name);
    const std::span<std::uint8_t> got = reader->read_into(*reader->find(name), buffer);
    // The result must start where the buffer starts, for the empty member too.
    EXPECT_EQ(got.data(), buffer.data());
    EXPECT_EQ(as_chars(got), expected);
  }
  Bytes short_buffer(100);
  // A buffer that is too short is the caller's mistake and not a corrupt archive, hence the
  // different exception type.
  EXPECT_THROW(stored.read_into(*stored.find("large"), short_buffer), std::invalid_argument);
}

TEST(ZipReader, RefusesBadDeflateData) {
  const std::string text = pattern(100000, 5);
  const Bytes packed = raw_deflate(text);
  const std::uint32_t crc = crc32(as_bytes(text));
  Bytes with_tail = packed;
  with_tail.push_back(0);
  // Its header will give the halved length as the compressed size, so the member is complete as a
  // ZIP record and only the deflate stream breaks off.
  const Bytes half(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
  struct Case {
    std::string name;
    HandMember member;
    std::string message;
  };
  // The CRC-32 is right in the two cases with a changed size, so the size check alone has to find
  // them. For "no stream at all" a size of 0 and a CRC of 0 agree with no output, and only the
  // missing end of the stream gives it away. In "not deflate" the first three bits are all set,
  // which selects a block type that deflate reserves.
  const std::vector<Case> cases = {
      {"declared size too small",
       {"d", 8, packed, crc, text.size() - 1},
       "inflates past the declared size"},
      {"declared size too large",
       {"d", 8, packed, crc, text.size() + 1},
       "uncompressed size disagrees"},
      {"wrong CRC-32", {"d", 8, packed, crc ^ 1, text.size()}, "CRC-32 mismatch"},
      {"truncated stream", {"d", 8, half, crc, text.size()}, "deflate data is truncated"},
      {"no stream at all", {"d", 8, {}, 0, 0}, "deflate data is truncated"},
      {"bytes after the stream",
       {"d", 8, with_tail, crc, text.size()},
       "ends before its compressed size"},
      {"not deflate", {"d", 8, Bytes(64, 0xFF), 0, 10}, "corrupt deflate data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "bad.zip", hand_zip({c.member}));
    const ZipReader reader(dir / "bad.zip");
    EXPECT_THAT([&] { reader.read(reader.entries()[0]); },
                ThrowsMessage<ZipError>(HasSubstr(c.message)));
    // Counts what the sink received before the failure. Even a stream that inflates further must
    // not hand over more than the declared size, as a consumer may have reserved just that much.
    std::uint64_t delivered = 0;
    EXPECT_THAT(
        [&] {
          reader.read_stream(
              reader.entries()[0], [&](ByteView p) { delivered += p.size(); }, 512);
        },
        ThrowsMessage<ZipError>(HasSubstr(c.message)));
    EXPECT_LE(delivered, c.member.uncompressed);
  }
}

TEST(ZipReader, ReadsZip64FieldsWrittenByOthers) {
  // A central record whose offset alone carries the marker: its extra field then holds only the
  // offset, after an unrelated extra block.
  TempDir dir;
  Bytes file = hand_zip({{"pad", 0, to_bytes("p"), crc32(as_bytes("p")), 1},
                         {"x", 0, to_bytes("data"), crc32(as_bytes("data")), 4}});
  // The first member takes 30 + 3 + 1 = 34 bytes. The directory then starts at 34 + 35 = 69, and
  // its second record at 69 + 49 = 118.
  const std::size_t second_local = 30 + 3 + 1;
  const std::size_t central = second_local + 30 + 1 + 4;
  const std::size_t second_central = central + 46 + 3;
  Bytes extra;
  store_le<std::uint16_t>(extra, 0x5455);  // an unrelated block first
  store_le<std::uint16_t>(extra, 1);
  extra.push_back(0);
  store_le<std::uint16_t>(extra, 0x0001);
  store_le<std::uint16_t>(extra, 8);
  // Placed first in the ZIP64 block because fields without a marker are left out of it. A reader
  // that expected the two sizes before it would look 16 bytes too far.
  store_le<std::uint64_t>(extra, second_local);
  put_le<std::uint16_t>(file, second_central + 30, static_cast<std::uint16_t>(extra.size()));
  put_le<std::uint32_t>(file, second_central + 42, 0xFFFFFFFF);
  // The 17 extra bytes go right after the record's name, at 118 + 46 + 1 = 165. They lie inside
  // the directory, so its start and the local header offsets stay valid.
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(second_central + 46 + 1), extra.begin(),
              extra.end());
  const std::size_t end = file.size() - 22;
  // The directory has grown by the inserted bytes, and its recorded size must follow or opening
  // fails. The end record was located after the insertion for the same reason.
  put_le<std::uint32_t>(
      file, end + 12,
      load_le<std::uint32_t>(file, end + 12) + static_cast<std::uint32_t>(extra.size()));
  write_file(dir / "z.zip", file);
  const ZipReader reader(dir / "z.zip");
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.entries()[1].local_header_offset, second_local);
  EXPECT_EQ(read_string(reader, reader.entries()[1]), "data");
}

// ---- Containers in byte sources -----------------------------------------------------------------

// Every member of the container read in full and in blocks; construction and reads may throw.
std::vector<Member> read_all(const ZipReader& reader) {
  std::vector<Member> out;
  for (const ZipEntry& e : reader.entries()) {
    const std::string whole = read_string(reader, e);
    EXPECT_EQ(read_in_blocks(reader, e, 1000), whole);
    out.push_back({e.name, whole});
  }
  return out;
}

// Lets EXPECT_EQ compare vectors of Member.
bool operator==(const Member& a, const Member& b) { return a.name == b.name && a.data == b.data; }

// Leaves inner.zip in the directory as well as returning its bytes, so a test can compare the
// standalone file with an embedded copy. It has a member longer than the 1000-byte blocks of
// read_all, a short one and an empty one.
Bytes sample_container(const TempDir& dir, bool force_zip64) {
  ZipWriter writer(dir / "inner.zip", {.force_zip64 = force_zip64});
  writer.add(header("first"), as_bytes(pattern(5000, 1)));
  writer.add(header("dir/second"), as_bytes("two"));
  writer.add(header("empty"), {});
  writer.finish();
  return read_file(dir / "inner.zip");
}

// Borrows the descriptor: the caller keeps it open while the source is in use and closes it
// afterwards.
std::shared_ptr<const ByteSource> region_of(int fd, std::size_t offset, std::size_t length) {
  return std::make_shared<FileRegionSource>(fd, offset, length);
}

TEST(ZipReaderOverSources, AnEmbeddedContainerReadsAsTheStandaloneFile) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced ZIP64" : "classic");
    TempDir dir;
    const Bytes inner = sample_container(dir, force);
    const std::vector<Member> expected = read_all(ZipReader(dir / "inner.zip"));
    ASSERT_EQ(expected.size(), 3u);

    // Other complete containers before and after it: a reader that looked past the region's ends
    // would find their records instead.
    ZipWriter decoy_writer(dir / "decoy.zip");
    decoy_writer.add(header("decoy"), as_bytes("not this one"));
    decoy_writer.finish();
    const Bytes decoy = read_file(dir / "decoy.zip");
    // The first decoy has to sit at offset 0. Offsets count from the start of the source, so when
    // the whole outer file is opened, the end record of the last decoy refers to positions that
    // fall in this identical first copy.
    Bytes outer = decoy;
    outer.insert(outer.end(), 17, 0xAB);
    const std::size_t offset = outer.size();
    outer.insert(outer.end(), inner.begin(), inner.end());
    outer.insert(outer.end(), decoy.begin(), decoy.end());
    write_file(dir / "outer.bin", outer);

    const int fd = ::open((dir / "outer.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An arbitrary position other than 0, to be found unchanged after the reads.
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
    {
      const ZipReader reader(region_of(fd, offset, inner.size()));
      EXPECT_EQ(reader.file_size(), inner.size());
      EXPECT_EQ(read_all(reader), expected);
      // Counted from the start of the region and not of the outer file, where the member lies at a
      // much later position.
      EXPECT_EQ(reader.entries()[0].local_header_offset, 0u);
    }
    // Borrowed: still open, and its own position untouched by the positional reads.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    // The whole outer file is a container too: the one at its end.
    EXPECT_EQ(read_all(ZipReader(std::make_shared<FileRegionSource>(fd))),
              (std::vector<Member>{{"decoy", "not this one"}}));
    ::close(fd);

    EXPECT_EQ(read_all(ZipReader(std::make_shared<MemorySource>(inner))), expected);
  }
}

TEST(ZipReaderOverSources, ARegionThatCutsTheContainerIsAZipError) {
  TempDir dir;
  const Bytes inner = sample_container(dir, false);
  Bytes outer(64, 0);
  outer.insert(outer.end(), inner.begin(), inner.end());
  outer.insert(outer.end(), 64, 0);
  write_file(dir / "outer.bin", outer);
  const int fd = ::open((dir / "outer.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    std::string name;
    std::size_t offset;
    std::size_t length;
  };
  // The inner container begins at 64. Cutting its tail removes part or all of the 22-byte end
  // record; moving the start by one byte keeps the end record but shifts what its offsets point
  // to.
  for (const Case& c : std::vector<Case>{
           {"one byte short at the end", 64, inner.size() - 1},
           {"without its end record", 64, inner.size() - 22},
           {"starting one byte late", 65, inner.size() - 1},
           {"starting one byte early", 63, inner.size() + 1},
           {"empty", 64, 0},
       }) {
    SCOPED_TRACE(c.name);
    // Opening and reading are wrapped together, since it does not matter which of them notices the
    // cut.
    EXPECT_THROW(read_all(ZipReader(region_of(fd, c.offset, c.length))), ZipError);
    EXPECT_THROW(read_all(ZipReader(std::make_shared<MemorySource>(
                     Bytes(outer.begin() + static_cast<std::ptrdiff_t>(c.offset),
                           outer.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length))))),
                 ZipError);
  }
  ::close(fd);
  EXPECT_THROW(ZipReader(std::shared_ptr<const ByteSource>()), std::invalid_argument);
}

TEST(ZipReaderOverSources, AFileThatShrinksUnderTheReaderIsAZipError) {
  TempDir dir;
  write_file(dir / "s.zip", single_member_zip(dir));
  const ZipReader reader(dir / "s.zip");
  // Cuts the file after the reader has loaded the directory. 39 bytes remain: the local header and
  // name are whole, so their checks pass, and the data stops after 4 of 13 bytes.
  std::filesystem::resize_file(dir / "s.zip", DATA + 4);
  EXPECT_THAT([&] { reader.read(reader.entries()[0]); },
              ThrowsMessage<ZipError>(HasSubstr("ZIP file ends unexpectedly")));
}

TEST(Zip, StoredMembersArePulledPieceByPieceAndChecked) {
  TempDir dir;
  const Bytes first(100000, 7);
  const Bytes second = {1, 2, 3};
  {
    ZipWriter writer(dir / "a.zip");
    writer.add({.name = "a"}, first);
    writer.add({.name = "b"}, second);
    writer.finish();
  }
  const ZipReader reader(dir / "a.zip");
  ZipMemberReader a = reader.open_stored(*reader.find("a"));
  ZipMemberReader b = reader.open_stored(*reader.find("b"));
  Bytes got;
  Bytes piece(4096);
  // Two members read side by side.
  Bytes small(1);
  // Takes one byte of "b" before "a" is drained, so the remaining two can only arrive correctly if
  // each pull reader keeps its own position.
  EXPECT_EQ(b.read(small), 1u);
  for (std::size_t n; (n = a.read(piece)) != 0;)
    got.insert(got.end(), piece.begin(), piece.begin() + n);
  EXPECT_EQ(got, first);
  // Asked for 4096 bytes, it returns the 2 that are left; the 0 after that also means that the
  // CRC-32 was found right.
  EXPECT_EQ(b.read(piece), 2u);
  EXPECT_EQ(b.read(piece), 0u);

  // A changed byte shows as a CRC-32 mismatch at the end.
  Bytes bytes = testing::read_bytes(dir / "a.zip");
  const ZipEntry& entry = *reader.find("a");
  // Changes the eleventh data byte of "a", behind 30 bytes of header and a name of 1. No header is
  // touched, so open_stored succeeds and the change shows only when the last byte has been read.
  bytes[entry.local_header_offset + 30 + 1 + 10] ^= 1;
  testing::write_file(dir / "b.zip", bytes);
  const ZipReader damaged(dir / "b.zip");
  ZipMemberReader c = damaged.open_stored(*damaged.find("a"));
  EXPECT_THROW(
      {
        while (c.read(piece) != 0) {
        }
      },
      ZipError);
}

TEST(ZipEntryTextName, DecodesByTheNameFlagAndNeverMergesTwoNames) {
  ZipEntry entry;
  entry.name = "payloads/a.zlib";
  EXPECT_EQ(zip_entry_text_name(entry), "payloads/a.zlib");
  // Without the UTF-8 flag the bytes are code page 437: 0x82 is "é", 0xE1 "ß", 0xFF no-break space.
  entry.name = "caf\x82-\xE1-\xFF";
  EXPECT_EQ(zip_entry_text_name(entry), "caf\u00e9-\u00df-\u00a0");
  // With the flag the same text comes from its UTF-8 bytes, so both spellings are one name.
  ZipEntry flagged;
  flagged.flags = 1u << 11;
  flagged.name = "caf\u00e9-\u00df-\u00a0";
  // Different bytes in the archive, equal text after decoding, so callers should compare decoded
  // names and not raw ones.
  EXPECT_EQ(zip_entry_text_name(flagged), zip_entry_text_name(entry));
  flagged.name = "caf\x82";
  // 0x82 is a continuation byte in UTF-8 and has no lead byte before it, so the flag's promise is
  // broken and the name is refused.
  EXPECT_THROW(zip_entry_text_name(flagged), ZipError);

  // Every byte decodes to a character of its own: the 256 one-byte names stay 256 names.
  std::set<std::string> names;
  // The counter is an int because an 8-bit one would wrap to 0 and never reach 256.
  for (int byte = 0; byte < 256; ++byte) {
    ZipEntry one;
    one.name = std::string(1, static_cast<char>(byte));
    names.insert(zip_entry_text_name(one));
  }
  EXPECT_EQ(names.size(), 256u);
}

}  // namespace
}  // namespace base
