// Adds a generated archive of about 1 GiB in about 1000 objects to a new catalog, verifies the
// catalog as a whole and one artifact, and reports MB/s next to `sha256sum` of the same bytes
// (the objects' payloads) and one core's in-process SHA-256, all measured in this run.
//
//   build/release/bench/catalog_bench [--mib=N] [--dir=PATH]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "bench/smoke.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"

namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::Json;
using Clock = std::chrono::steady_clock;

// One chunk is exactly 1 MiB, so the number given by --mib is also the number of chunks.
constexpr std::uint64_t CHUNK = 1 << 20;
constexpr std::uint64_t CHUNKS_PER_FILE = 100;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rates are in units of 10^6 bytes while sizes are chosen in MiB: 1000 MiB is 1048.576 MB, so a
// step of 2 seconds prints 524.3 MB/s.
void report(const char* what, std::uint64_t bytes, double seconds) {
  std::printf("%-52s %9.1f MB/s  (%.2f s)\n", what, static_cast<double>(bytes) / 1e6 / seconds,
              seconds);
}

// Raw chunks of random bytes, CHUNKS_PER_FILE to a file; returns the raw size written.
std::uint64_t write_archive(const fs::path& path, std::uint64_t chunk_count) {
  // The fixed seed gives the same bytes on each run, so figures of different runs compare. Random
  // content also makes the chunks differ, so each one becomes an object of its own.
  std::mt19937_64 generator(42);
  base::ZipWriter writer(path);
  base::JsonObject chunks;
  base::JsonArray entries;
  std::uint64_t raw_bytes = 0;
  // Rounds up so that a remainder gets its own file: 250 chunks make 3 files, of 100, 100 and 50.
  const std::uint64_t files = (chunk_count + CHUNKS_PER_FILE - 1) / CHUNKS_PER_FILE;
  // The counter "made" runs on across the files, while c starts again in each; whichever limit is
  // met first ends a file.
  for (std::uint64_t f = 0, made = 0; f < files; ++f) {
    base::Sha256 file_hash;
    base::JsonArray references;
    std::uint64_t size = 0;
    for (std::uint64_t c = 0; c < CHUNKS_PER_FILE && made < chunk_count; ++c, ++made) {
      Bytes raw(CHUNK);
      // Fills eight bytes at a time. This stays inside the buffer because CHUNK is a multiple of
      // 8.
      for (std::size_t i = 0; i < raw.size(); i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(raw.data() + i, &word, 8);
      }
      const std::string digest = base::sha256_hex(raw);
      // A chunk's entry is named by the digest of its content, the same digest that the manifest's
      // chunk table and the file's reference list use to find it.
      writer.add(vellox::format::zip_info(std::string(vellox::format::CHUNK_PREFIX) + digest), raw);
      // With the "raw" codec the payload is stored as it is, so both sizes are equal.
      chunks.insert_or_assign(
          digest, base::JsonObject{
                      {"codec", "raw"}, {"raw_size", raw.size()}, {"stored_size", raw.size()}});
      // The file's own hash grows along with its chunks, so no file has to be held in memory as a
      // whole.
      file_hash.update(raw);
      references.emplace_back(digest);
      size += raw.size();
    }
    raw_bytes += size;
    // Counting from 1000 keeps the numbers at four digits for up to 9000 files, so the paths sort
    // in the order they are made; the third file is shard-1002.
    entries.emplace_back(
        base::JsonObject{{"path", "model/shard-" + std::to_string(1000 + f) + ".bin"},
                         {"type", "file"},
                         {"mode", 0644},
                         {"size", size},
                         {"sha256", file_hash.finish_hex()},
                         {"chunks", std::move(references)}});
  }
  // Taken before the chunk table is moved into the manifest below, after which its size would no
  // longer be reliable.
  const std::uint64_t unique = chunks.size();
  // The totals must agree with what was written. No chunk repeats and none is compressed or a
  // delta, so the raw, unique and stored byte counts are one number, and so are the unique chunks
  // and the references. For 1000 chunks that is 1048576000 bytes, 10 files and 1000 references.
  const Json manifest =
      base::JsonObject{{"format", "vellox"},
                       {"version", 1},
                       {"kind", "checkpoint"},
                       {"profile", "store"},
                       {"chunk_size", CHUNK},
                       {"entries", std::move(entries)},
                       {"chunks", std::move(chunks)},
                       {"totals", base::JsonObject{{"raw_bytes", raw_bytes},
                                                   {"files", files},
                                                   {"directories", 0},
                                                   {"unique_raw_bytes", raw_bytes},
                                                   {"stored_payload_bytes", raw_bytes},
                                                   {"unique_chunks", unique},
                                                   {"chunk_references", unique},
                                                   {"delta_chunks", 0},
                                                   {"delta_stored_bytes", 0}}}};
  const std::string text = vellox::format::canonical_json(manifest);
  // The manifest goes in last, because it needs the digests and sizes of everything before it.
  writer.add(vellox::format::zip_info(std::string(vellox::format::MANIFEST_NAME), 0644),
             base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  writer.finish();
  return raw_bytes;
}

// Hashes one block over and over until at least the wanted amount is done. The rate is taken from
// the bytes really hashed, so overshooting by part of a block does not distort it; 1 GiB in blocks
// of 64 MiB takes 16 passes.
double one_core_sha256(std::uint64_t bytes) {
  Bytes block(bench::sized(64 << 20, 1 << 20), 0x5a);
  const auto start = Clock::now();
  std::uint64_t done = 0;
  while (done < bytes) {
    base::sha256_hex(block);
    done += block.size();
  }
  return static_cast<double>(done) / 1e6 / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1000;
  // The process id in the name keeps runs at the same time apart.
  fs::path work =
      fs::temp_directory_path() / ("vellox-catalog-bench-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Six is the length of "--mib=". Text that is not a number parses as 0, which the lower bound
    // of 1 further down turns into one chunk.
    if (arg.starts_with("--mib=")) mib = std::strtoull(argv[i] + 6, nullptr, 10);
    if (arg.starts_with("--dir=")) work = fs::path(std::string(arg.substr(6)));
  }
  base::make_directories(work);
  const fs::path archive = work / "model.vellox";
  const fs::path catalog = work / "catalog";
  const std::uint64_t raw = write_archive(archive, std::max<std::uint64_t>(mib, 1));
  std::printf("catalog of %llu objects, %.1f MiB raw; %u hardware threads\n",
              static_cast<unsigned long long>(std::max<std::uint64_t>(mib, 1)),
              static_cast<double>(raw) / (1 << 20), std::thread::hardware_concurrency());

  // Adding must come first, as the later steps read the catalog it creates. They all divide by the
  // same raw byte count, so their rates compare directly.
  auto start = Clock::now();
  vellox::catalog::catalog_add(catalog, archive);
  report("catalog_add (verify archive, copy, prove)", raw, seconds_since(start));

  start = Clock::now();
  vellox::catalog::catalog_verify(catalog);
  report("catalog_verify, whole catalog", raw, seconds_since(start));

  start = Clock::now();
  // Names the artifact to check. The catalog holds just this one, so the byte count is the same as
  // for the whole.
  vellox::catalog::catalog_verify(catalog, std::string("model"));
  report("catalog_verify, the artifact", raw, seconds_since(start));

  // The null-separated names and the quotes around the path keep a directory with spaces in one
  // piece.
  const std::string command = "find '" + catalog.string() +
                              "/objects' -name payload -print0 | xargs -0 sha256sum > /dev/null";
  start = Clock::now();
  const int status = std::system(command.c_str());
  // If the shell or one of the tools fails, the line is left out and the benchmark goes on.
  if (status == 0)
    report("sha256sum of the same payloads (one process)", raw, seconds_since(start));

  // hardware_concurrency may return 0 when the number is unknown, and xargs takes -P 0 as no
  // limit, hence the minimum of 1. Without -n 16 one process could be given all the paths; with
  // it, 1000 payloads are spread over 63 processes.
  const std::string parallel = "find '" + catalog.string() +
                               "/objects' -name payload -print0 | xargs -0 -P " +
                               std::to_string(std::max(1u, std::thread::hardware_concurrency())) +
                               " -n 16 sha256sum > /dev/null";
  start = Clock::now();
  if (std::system(parallel.c_str()) == 0) {
    report("sha256sum of the same payloads (all cores)", raw, seconds_since(start));
  }
  std::printf("%-52s %9.1f MB/s\n", "one core's SHA-256 in process", one_core_sha256(1 << 30));
  fs::remove_all(work);
  return 0;
}
