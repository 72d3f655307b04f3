// Feeds whole payload files to the restore tool's index reader, through an in-memory file. Only
// the tool's own ToolError may come out; an accepted file must keep every limit the restore and
// the audit rely on: the header's index inside the file, records contiguous in both spaces within
// their size limits, references inside what earlier records restore, and the payload region
// accounting for every byte of the file.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/input_form.hpp"
#include "zediduradi/src/index.hpp"

namespace zt = zediduradi;

using fuzz::check;

namespace {

int memory_file() {
  static const int fd = [] {
    const int created = ::memfd_create("intramodel-tool-index", MFD_CLOEXEC);
    if (created < 0) std::abort();
    return created;
  }();
  return fd;
}

bool digest_form(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void check_accepted(const zt::ZediduradiIndex& index, const std::uint8_t* data, std::size_t size) {
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | data[8 + i];
  check(index.payload_base == 16 + length && index.payload_base <= size);
  const zt::Manifest& m = index.manifest;
  check(m.format == "vellox-intramodel-experiment" && m.version == 1);
  check(m.block_size >= 65'536 && m.block_size <= zt::RECORD_LIMIT);
  check(m.zstd_level >= 1 && m.zstd_level <= 22);
  check(m.records.size() <= zt::MAX_RECORDS);
  check(m.source.bytes >= 1 && m.source.bytes <= zt::MAX_SOURCE_BYTES);
  check(!m.source.name.empty() && !m.source.container.empty() && digest_form(m.source.sha256));
  // Every sum below stays far from overflow: at most two million records of at most 2^24 bytes.
  std::uint64_t raw = 0, stored = 0;
  for (const zt::Record& r : m.records) {
    check(r.offset == raw && r.payload_offset == stored);
    check(r.size >= 1 && r.size <= zt::RECORD_LIMIT && r.payload_size <= zt::RECORD_LIMIT);
    check(digest_form(r.sha256) && !r.codec.empty() && !r.dtype.empty());
    check(index.payload_base + r.payload_offset + r.payload_size <= size);
    check(r.offset + r.size <= m.source.bytes);
    if (r.codec == "reference-v1") {
      const auto& source_offset = r.details.ints[zt::SOURCE_OFFSET];
      check(source_offset.has_value() && r.payload_size == 0);
      check(*source_offset <= r.offset && r.size <= r.offset - *source_offset);
    }
    raw += r.size;
    stored += r.payload_size;
  }
  check(raw == m.source.bytes && index.payload_base + stored == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memory_file();
  if (::ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (wrote <= 0) std::abort();
    done += static_cast<std::size_t>(wrote);
  }
  try {
    const zt::ZediduradiIndex index = zt::read_zediduradi_index(fd, size);
    check_accepted(index, data, size);
  } catch (const zt::ToolError&) {
  }
  return 0;
}
