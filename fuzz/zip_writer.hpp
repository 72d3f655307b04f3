// A small ZIP writer for the fuzz targets that build containers in memory: stored and deflated
// members with correct CRC-32s and sizes, and ZIP64 records on request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/compress.hpp"
#include "base/zip.hpp"

namespace fuzz {

struct Member {
  std::string name;
  base::Bytes content;  // uncompressed
  // Method 8 means deflate. With another value the content is written as it stands and the number
  // still goes into both headers.
  std::uint16_t method = 0;
};

// Keeps the low 16 bits of `v`, so callers can pass sizes and counts without a cast.
inline void put16(base::Bytes& out, std::uint64_t v) {
  base::store_le<std::uint16_t>(out, static_cast<std::uint16_t>(v));
}
inline void put32(base::Bytes& out, std::uint64_t v) {
  base::store_le<std::uint32_t>(out, static_cast<std::uint32_t>(v));
}
inline void put64(base::Bytes& out, std::uint64_t v) { base::store_le<std::uint64_t>(out, v); }

inline base::Bytes stored_form(const Member& member) {
  if (member.method != 8) return member.content;
  // zlib's stream without its two-byte header and four-byte trailer is the raw deflate ZIP keeps.
  const base::Bytes stream = base::zlib_compress(member.content, 6);
  return base::Bytes(stream.begin() + 2, stream.end() - 4);
}

inline base::Bytes write_zip(const std::vector<Member>& members, bool zip64) {
  base::Bytes out;
  base::Bytes directory;
  for (const Member& member : members) {
    const base::Bytes data = stored_form(member);
    const std::uint32_t crc = base::crc32(member.content);
    // Taken before the local header is written, because the directory entry must point at that
    // header and not at the data behind it.
    const std::uint64_t offset = out.size();
    const std::uint16_t version = zip64 ? 45 : 20;
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, 0);
    put16(out, member.method);
    put16(out, 0);
    // The MS-DOS date 1 January 1980: year 0, month 1 << 5 and day 1 give 0x21. A fixed date keeps
    // the clock out of the output.
    put16(out, 0x21);
    put32(out, crc);
    // With ZIP64, all ones in a 32-bit size sends the reader to the extra field below for the real
    // value.
    put32(out, zip64 ? 0xFFFFFFFF : data.size());
    put32(out, zip64 ? 0xFFFFFFFF : member.content.size());
    put16(out, member.name.size());
    // The extra field takes 20 bytes: a 2-byte tag, a 2-byte length and two 8-byte sizes.
    put16(out, zip64 ? 20 : 0);
    out.insert(out.end(), member.name.begin(), member.name.end());
    if (zip64) {
      put16(out, 1);
      put16(out, 16);
      // The uncompressed size comes first here, the reverse of the 32-bit fields above.
      put64(out, member.content.size());
      put64(out, data.size());
    }
    out.insert(out.end(), data.begin(), data.end());

    put32(directory, 0x02014b50);
    // High byte 3 names Unix as the host, so readers take the upper half of the external
    // attributes below as a file mode, here 0600.
    put16(directory, 0x0300 | version);
    put16(directory, version);
    put16(directory, 0);
    put16(directory, member.method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, zip64 ? 0xFFFFFFFF : data.size());
    put32(directory, zip64 ? 0xFFFFFFFF : member.content.size());
    put16(directory, member.name.size());
    put16(directory, zip64 ? 28 : 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0600u << 16);
    put32(directory, zip64 ? 0xFFFFFFFF : offset);
    directory.insert(directory.end(), member.name.begin(), member.name.end());
    if (zip64) {
      put16(directory, 1);
      put16(directory, 24);
      put64(directory, member.content.size());
      put64(directory, data.size());
      put64(directory, offset);
    }
  }
  const std::uint64_t directory_offset = out.size();
  out.insert(out.end(), directory.begin(), directory.end());
  if (zip64) {
    const std::uint64_t record_offset = out.size();
    put32(out, 0x06064b50);
    // Counts the bytes of the record after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44. A new field
    // would change it.
    put64(out, 44);
    put16(out, 0x032d);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, members.size());
    put64(out, members.size());
    put64(out, directory.size());
    put64(out, directory_offset);
    // The locator has to sit directly before the end record: readers step back from there by its
    // fixed size and follow its offset to the ZIP64 record.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : members.size());
  put16(out, zip64 ? 0xFFFF : members.size());
  put32(out, zip64 ? 0xFFFFFFFF : directory.size());
  put32(out, zip64 ? 0xFFFFFFFF : directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace fuzz
