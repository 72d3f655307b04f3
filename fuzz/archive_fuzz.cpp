// Feeds whole archive files to the container reader: the ZIP reader, read_manifest and
// read_encoded_chunk for every declared chunk. Only the ZIP layer's own refusals, I/O errors and
// the readers' FormatError, UnsafePathError and IntegrityError may come out; a chunk that reads
// must have exactly its declared stored size.
//
// Besides libFuzzer's byte mutations, inputs that open as ZIP files are mutated as containers and
// written again with correct CRC-32s and sizes: members duplicated, dropped, renamed, deflated,
// resized or reordered, the manifest text edited, ZIP64 records switched on. Byte mutations alone
// would rarely get past the CRC-32 of the manifest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes.hpp"
#include "base/compress.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"
#include "fuzz/scratch_file.hpp"
#include "fuzz/zip_writer.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using base::Bytes;
using fuzz::Member;
using fuzz::write_zip;

// --- Container mutations -----------------------------------------------------------------------

using Random = std::mt19937_64;

std::size_t pick(Random& random, std::size_t count) {
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
}

// The members of a ZIP file that reads cleanly, or nothing.
bool read_members(const std::uint8_t* data, std::size_t size, std::vector<Member>& members) {
  static const fuzz::ScratchFile scratch("archive-mutate");
  scratch.write(data, size);
  try {
    const base::ZipReader zip(scratch.path());
    for (const base::ZipEntry& entry : zip.entries()) {
      members.push_back({entry.name, zip.read(entry, 1 << 20), entry.method});
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void mutate_bytes(Bytes& bytes, std::size_t max_size) {
  const std::size_t size = bytes.size();
  bytes.resize(std::max<std::size_t>(max_size, 1));
  if (size == 0) bytes[0] = 0;
  bytes.resize(LLVMFuzzerMutate(bytes.data(), std::max<std::size_t>(size, 1), bytes.size()));
}

void mutate_members(std::vector<Member>& members, Random& random, bool& zip64) {
  if (members.empty()) {
    members.push_back({std::string(vellox::format::MANIFEST_NAME), base::to_bytes("{}"), 0});
    return;
  }
  const std::size_t at = pick(random, members.size());
  Member& member = members[at];
  switch (pick(random, 11)) {
    case 0:
    case 1:
    case 2: {  // the manifest above all, since most of the reader's rules depend on it
      const auto manifest = std::find_if(members.begin(), members.end(), [](const Member& m) {
        return m.name == vellox::format::MANIFEST_NAME;
      });
      Member& target = manifest != members.end() ? *manifest : member;
      mutate_bytes(target.content, target.content.size() + 64);
      return;
    }
    case 3:
      members.push_back(member);
      return;
    case 4:
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(at));
      return;
    case 5: {
      Bytes name = base::to_bytes(member.name);
      mutate_bytes(name, name.size() + 8);
      member.name = base::to_string(name);
      return;
    }
    case 6:
      member.method = member.method == 8 ? 0 : 8;
      return;
    case 7:  // one byte more or less than the manifest declares
      if (!member.content.empty() && pick(random, 2) == 0) {
        member.content.pop_back();
      } else {
        member.content.push_back(0);
      }
      return;
    case 8:
      members.push_back({pick(random, 2) ? "chunks/" : "stray.bin", {}, 0});
      return;
    case 9:
      std::swap(members[at], members[pick(random, members.size())]);
      return;
    default:
      zip64 = !zip64;
      return;
  }
}

// What an accepted archive must be, checked independently of the reader: unique member names, the
// manifest and exactly one member per declared chunk, every member stored, the manifest in bounds.
void check_container(const base::ZipReader& archive, const base::Json& manifest) {
  std::set<std::string> names;
  for (const base::ZipEntry& entry : archive.entries()) {
    if (!names.insert(entry.name).second) std::abort();
    if (entry.method != 0) std::abort();
  }
  std::set<std::string> expected = {std::string(vellox::format::MANIFEST_NAME)};
  for (const auto& member : manifest.find("chunks")->as_object()) {
    expected.insert(std::string(vellox::format::CHUNK_PREFIX).append(member.key));
  }
  if (names != expected) std::abort();
  if (archive.find(vellox::format::MANIFEST_NAME)->uncompressed_size >
      vellox::format::MAX_MANIFEST_SIZE) {
    std::abort();
  }
}

template <typename Action>
void expect_integrity_error(const Action& action) {
  try {
    action();
  } catch (const vellox::errors::IntegrityError&) {
    return;
  }
  std::abort();
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  Random random(seed);
  std::vector<Member> members;
  if (pick(random, 4) == 0 || !read_members(data, size, members)) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  bool zip64 = pick(random, 8) == 0;
  const std::size_t rounds = 1 + pick(random, 2);
  for (std::size_t i = 0; i < rounds; ++i) mutate_members(members, random, zip64);
  const Bytes out = write_zip(members, zip64);
  if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFile scratch("archive-fuzz");
  scratch.write(data, size);
  std::optional<base::ZipReader> archive;
  try {
    archive.emplace(scratch.path());
  } catch (const base::ZipError&) {
    return 0;
  } catch (const std::system_error&) {
    return 0;
  }
  base::Json manifest;
  try {
    manifest = vellox::format::read_manifest(*archive);
  } catch (const vellox::errors::FormatError&) {
    return 0;
  } catch (const vellox::errors::UnsafePathError&) {
    return 0;
  } catch (const std::system_error&) {
    return 0;
  }
  check_container(*archive, manifest);
  for (const auto& member : manifest.find("chunks")->as_object()) {
    const std::string digest(member.key);
    const base::Json& record = member.value;
    try {
      const Bytes stored = vellox::format::read_encoded_chunk(*archive, digest, record);
      if (stored.size() != record.find("stored_size")->to_uint64()) std::abort();
    } catch (const vellox::errors::IntegrityError&) {
    }
    // A record that disagrees with the directory is refused before anything is read.
    const std::string name = std::string(vellox::format::CHUNK_PREFIX) + digest;
    base::Json wrong = record;
    wrong["stored_size"] =
        base::Json(static_cast<unsigned long long>(archive->find(name)->uncompressed_size + 1));
    expect_integrity_error([&] { vellox::format::read_encoded_chunk(*archive, digest, wrong); });
  }
  expect_integrity_error([&] {
    vellox::format::read_encoded_chunk(*archive, std::string(64, 'g'),
                                       base::JsonObject{{"stored_size", 0}});
  });
  return 0;
}
