// Reading ZIP members: the cost of a small deflated member must follow its size, not the reader's
// largest block, so that a container of many tiny members reads quickly.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/compress.hpp"
#include "base/zip.hpp"

namespace {

using base::Bytes;

// Writes the low `size` bytes of `value`, least significant first, the byte order of ZIP fields:
// put(out, 0x0314, 2) appends 0x14, then 0x03. Higher bytes are dropped silently, and `size` must
// stay at 8 or below to keep the shift inside 64 bits.
void put(Bytes& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// `count` deflated members of `size` bytes each.
std::filesystem::path deflated_zip(std::size_t count, std::size_t size) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zip-bench-XXXXXX").string();
  // mkstemp replaces the X's in `pattern` in place, so from here the string is the real path that
  // is written and returned.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  ::close(fd);
  const Bytes content(size, 'x');
  const Bytes stream = base::zlib_compress(content, 6);
  // The 2-byte zlib header and the 4-byte Adler-32 trailer are cut off.
  const Bytes data(stream.begin() + 2, stream.end() - 4);  // raw deflate, as ZIP keeps it
  // ZIP stores the checksum of the uncompressed bytes, hence `content`, not `data`.
  const std::uint32_t crc = base::crc32(content);
  Bytes file;
  Bytes directory;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "m" + std::to_string(i);
    // Taken before the local header grows `file`, because the central record must point at that
    // header's first byte.
    const std::uint64_t offset = file.size();
    // Local header and central record share most fields in the same order, so one loop writes
    // both; `central` switches on the extra ones.
    for (Bytes* out : {&file, &directory}) {
      const bool central = out == &directory;
      put(*out, central ? 0x02014b50 : 0x04034b50, 4);
      if (central) put(*out, 0x0314, 2);
      put(*out, 20, 2);
      put(*out, 0, 2);
      put(*out, 8, 2);
      put(*out, 0, 4);
      put(*out, crc, 4);
      put(*out, data.size(), 4);
      put(*out, size, 4);
      put(*out, name.size(), 2);
      put(*out, 0, 2);
      if (central) {
        put(*out, 0, 6);  // comment length, disk, internal attributes
        put(*out, 0, 4);  // external attributes
        put(*out, offset, 4);
      }
      out->insert(out->end(), name.begin(), name.end());
      if (!central) file.insert(file.end(), data.begin(), data.end());
    }
  }
  // Must be read before the directory is appended.
  const std::uint64_t directory_offset = file.size();
  file.insert(file.end(), directory.begin(), directory.end());
  put(file, 0x06054b50, 4);
  put(file, 0, 4);
  // The entry counts are 16 bits wide, so `count` must not exceed 65535.
  put(file, count, 2);
  put(file, count, 2);
  put(file, directory.size(), 4);
  put(file, directory_offset, 4);
  put(file, 0, 2);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the path is returned.
  std::ofstream(pattern, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return pattern;
}

void BM_ReadSmallDeflatedMembers(benchmark::State& state) {
  const std::size_t count = 1000;
  const auto path = deflated_zip(count, static_cast<std::size_t>(state.range(0)));
  // Built outside the timed loop, so only the member reads are measured.
  const base::ZipReader reader(path);
  for (auto _ : state) {
    for (const base::ZipEntry& entry : reader.entries()) {
      benchmark::DoNotOptimize(reader.read(entry));
    }
  }
  // Counts members, not passes, so the reported rate is members per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  std::filesystem::remove(path);
}
// Two sizes with the same member count: a fixed cost per member would show as nearly equal times.
BENCHMARK(BM_ReadSmallDeflatedMembers)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
