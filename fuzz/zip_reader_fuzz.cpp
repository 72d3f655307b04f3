// Feeds arbitrary bytes to the ZIP reader as a file on disk and reads every member both whole and
// in small pieces. Only ZipError and std::system_error may come out. A member that reads must match
// its directory record (size and CRC-32), and both ways of reading must agree on success and bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "base/bytes.hpp"
#include "base/zip.hpp"
#include "fuzz/scratch_file.hpp"

namespace {

// Whole reads and streamed reads of one member, or nothing when the reader refused it.
struct Outcome {
  bool ok = false;
  base::Bytes bytes;
};

Outcome read_whole(const base::ZipReader& zip, const base::ZipEntry& entry) {
  try {
    return {true, zip.read(entry)};
  } catch (const base::ZipError&) {
    return {};
  }
}

Outcome read_pieces(const base::ZipReader& zip, const base::ZipEntry& entry, std::size_t block) {
  Outcome outcome;
  try {
    zip.read_stream(
        entry,
        [&](base::ByteView piece) {
          if (piece.empty() || piece.size() > block) std::abort();
          outcome.bytes.insert(outcome.bytes.end(), piece.begin(), piece.end());
        },
        block);
    outcome.ok = true;
  } catch (const base::ZipError&) {
    outcome.ok = false;
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFile scratch("zip-fuzz");
  scratch.write(data, size);
  try {
    const base::ZipReader zip(scratch.path());
    if (zip.file_size() != size) std::abort();
    std::size_t index = 0;
    for (const base::ZipEntry& entry : zip.entries()) {
      const base::ZipEntry* last = zip.find(entry.name);
      if (last == nullptr || last->name != entry.name) std::abort();

      const Outcome whole = read_whole(zip, entry);
      const Outcome pieces = read_pieces(zip, entry, 1 + index++ % 7);
      if (whole.ok != pieces.ok) std::abort();
      if (whole.ok) {
        if (whole.bytes != pieces.bytes) std::abort();
        if (whole.bytes.size() != entry.uncompressed_size) std::abort();
        if (base::crc32(whole.bytes) != entry.crc32) std::abort();
        if (entry.uncompressed_size > 0) {
          try {
            zip.read(entry, entry.uncompressed_size - 1);
            std::abort();  // the size limit must hold
          } catch (const base::ZipError&) {
          }
        }
      }
    }
  } catch (const base::ZipError&) {
  } catch (const std::system_error&) {
  }
  return 0;
}
