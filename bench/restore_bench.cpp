// Verification and whole-archive restore throughput, on one thread and on every core (with the
// peak resident memory of each), next to the work they are made of: zstd decoding of the same
// payloads in memory, a plain copy of the restored tree, and one core's SHA-256 over the same
// bytes. The archive (zstd chunks, and xor deltas on the previous file's chunks as a fine-tuned
// checkpoint has them) is generated first; its raw size in MiB comes from --mib=N or
// VELLOX_RESTORE_BENCH_MIB (default 1024); --verify-only measures verification and (c) alone. The
// archive stays in the page cache: this measures the restore's own cost, not the disk's read speed.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "bench/machine_figures.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/restore/runtime_delta.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"
#include "vellox/testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNK = 4u << 20;
constexpr std::size_t CHUNKS_PER_FILE = 24;  // 96 MiB: more than the cache holds, so delta bases
                                             // of the next file come back from the written file

// Bytes shaped like 16-bit weights: a high byte from a narrow exponent range, a random low byte.
Bytes weights(std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  Bytes out(CHUNK);
  for (std::size_t i = 0; i < CHUNK; i += 8) {
    const std::uint64_t r = generator();
    for (std::size_t k = 0; k < 8; k += 2) {
      out[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
      out[i + k + 1] = static_cast<std::uint8_t>(0x3C + ((r >> (8 * k + 8)) & 3) +
                                                 ((r >> (8 * k + 10)) & 1) * 0x80);
    }
  }
  return out;
}

// The same chunk after fine-tuning: a few low bytes changed.
Bytes tuned(const Bytes& base, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  Bytes out = base;
  for (std::size_t i = 0; i < out.size(); i += 64) out[i] ^= static_cast<std::uint8_t>(generator());
  return out;
}

struct Generated {
  std::uint64_t raw_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t delta_chunks = 0;
  std::uint64_t chunks = 0;
};

// Files of CHUNKS_PER_FILE chunks, every second one a fine-tune of the one before; or, with
// `one_file`, a single file of as many chunks (so no deltas), which one digest stream must hash.
Generated write_archive(const fs::path& path, std::uint64_t raw_target, bool one_file = false) {
  base::ZipWriter writer(path);
  vellox::testing::ManifestDraft draft("generic", CHUNK);
  Generated totals;
  const std::size_t chunks_per_file =
      one_file ? std::max<std::size_t>(1, (raw_target + CHUNK - 1) / CHUNK) : CHUNKS_PER_FILE;
  const std::size_t files =
      one_file ? 1
               : std::max<std::size_t>(
                     1, (raw_target + CHUNK * CHUNKS_PER_FILE - 1) / (CHUNK * CHUNKS_PER_FILE));
  std::vector<std::string> previous;  // digests of the previous file's chunks
  draft.directory("model");
  for (std::size_t f = 0; f < files; ++f) {
    const bool delta_file = f % 2 == 1;
    base::Sha256 file_hash;
    base::JsonArray references;
    std::vector<std::string> digests;
    for (std::size_t c = 0; c < chunks_per_file; ++c) {
      const std::uint64_t base_seed = (f - (delta_file ? 1 : 0)) * 1000 + c;
      const Bytes base_raw = weights(base_seed);
      const Bytes raw = delta_file ? tuned(base_raw, f * 1000 + c) : base_raw;
      const std::string digest = base::sha256_hex(raw);
      base::JsonObject metadata;
      Bytes stored;
      if (delta_file) {
        stored = base::zstd_compress(vellox::runtime_delta::exclusive_or(raw, base_raw));
        metadata.insert_or_assign("codec", "delta");
        metadata.insert_or_assign("base", previous[c]);
        metadata.insert_or_assign("delta_codec", "zstd");
        metadata.insert_or_assign("delta_transform", "xor");
        metadata.insert_or_assign("delta_depth", 1);
        ++totals.delta_chunks;
      } else {
        stored = base::zstd_compress(raw);
        metadata.insert_or_assign("codec", "zstd");
      }
      writer.add(vellox::format::zip_info(std::string(vellox::format::CHUNK_PREFIX) + digest),
                 stored);
      draft.chunk(digest, raw.size(), stored.size(), std::move(metadata));
      file_hash.update(raw);
      references.emplace_back(digest);
      digests.push_back(digest);
      totals.raw_bytes += raw.size();
      ++totals.chunks;
      totals.stored_bytes += stored.size();
    }
    draft.file_from("model/shard-" + std::to_string(f) + ".bin", CHUNK * chunks_per_file,
                    std::move(references), file_hash.finish_hex());
    previous = std::move(digests);
  }
  const Json manifest = draft.build();
  writer.add(vellox::format::zip_info(std::string(vellox::format::MANIFEST_NAME)),
             base::as_bytes(vellox::format::canonical_json(manifest)));
  writer.finish();
  return totals;
}

// Writes a fresh archive's pages back before it is measured, so that the kernel's write-back of
// it does not run beside (and slow) the step timed next; the pages stay cached.
void write_back(const fs::path& path) {
  const base::UniqueFd file = base::open_file(path, O_RDONLY);
  base::sync_fd(file.get());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Prints and returns the rate in MB/s.
double report(const char* what, std::uint64_t bytes, double seconds) {
  const double rate = static_cast<double>(bytes) / 1e6 / seconds;
  std::printf("%-44s %9.1f MB/s  (%.2f s)\n", what, rate, seconds);
  return rate;
}

std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) out.push_back(item.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The step's peak, and how far it rose above what was resident when the step began (the bound the
// restore states is on that rise: its chunk memory, the chunks in flight and the digest queue).
void report_memory(double start_mib) {
  const double peak = bench::peak_mib();
  std::printf("%-44s %9.0f MiB  (%.0f MiB above the start)\n", "  peak RSS", peak,
              peak - start_mib);
}

// The machine is shared: the load average says how much of it the figures above had.
void print_load_average(const char* when) {
  if (const std::string load = bench::load_average(); load != "unknown") {
    std::printf("load average %s: %s\n", when, load.c_str());
  }
}

// Verification decodes every chunk of an intact archive once: more means a base decoded again.
void report_decodes(std::uint64_t decoded, std::uint64_t chunks) {
  std::printf("%-44s %9llu  (%lld more than the %llu chunks)\n", "  chunks decoded",
              static_cast<unsigned long long>(decoded),
              static_cast<long long>(decoded) - static_cast<long long>(chunks),
              static_cast<unsigned long long>(chunks));
}

bool flag_given(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

std::uint64_t mib_requested(int argc, char** argv) {
  std::uint64_t mib = 1024;
  if (const char* env = std::getenv("VELLOX_RESTORE_BENCH_MIB"))
    mib = std::strtoull(env, nullptr, 10);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--mib=")) mib = std::strtoull(argv[i] + 6, nullptr, 10);
  }
  return std::max<std::uint64_t>(mib, 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t target = mib_requested(argc, argv) << 20;
  const bool verify_only = flag_given(argc, argv, "--verify-only");
  const fs::path work = fs::temp_directory_path() / ("vellox-restore-bench-" + base::random_hex(4));
  fs::create_directories(work);
  const fs::path archive = work / "bench.vellox";

  Clock::time_point start = Clock::now();
  const Generated generated = write_archive(archive, target);
  write_back(archive);
  std::printf(
      "archive: %.0f MiB raw in %zu-MiB chunks, %.0f MiB stored, %llu of %llu chunks "
      "delta (written in %.1f s)\n",
      static_cast<double>(generated.raw_bytes) / (1 << 20), CHUNK >> 20,
      static_cast<double>(generated.stored_bytes) / (1 << 20),
      static_cast<unsigned long long>(generated.delta_chunks),
      static_cast<unsigned long long>(generated.raw_bytes / CHUNK), seconds_since(start));

  // Verification and the restore on one thread, then on every core; the tree of the last
  // restore stays for the baselines below.
  const std::size_t cores =
      static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
  const fs::path restored = work / "restored";
  double verify_one_core = 0;
  double verify_all_cores = 0;
  print_load_average("before");
  for (const std::size_t workers : {std::size_t{1}, cores}) {
    namespace restore = vellox::runtime_restore;
    restore::set_worker_count(workers);
    const std::string threads = workers == 1 ? "1 thread" : std::to_string(workers) + " threads";
    bench::reset_peak();
    double start_mib = bench::resident_mib();
    std::uint64_t decoded = restore::decoded_chunk_count();
    start = Clock::now();
    restore::verify_archive(archive);
    const double verify_rate =
        report(("verify_archive, " + threads).c_str(), generated.raw_bytes, seconds_since(start));
    (workers == 1 ? verify_one_core : verify_all_cores) = verify_rate;
    report_memory(start_mib);
    report_decodes(restore::decoded_chunk_count() - decoded, generated.chunks);
    if (verify_only) continue;

    if (fs::exists(restored)) base::remove_tree(restored);
    bench::reset_peak();
    start_mib = bench::resident_mib();
    decoded = restore::decoded_chunk_count();
    start = Clock::now();
    restore::restore_archive(archive, restored);
    report(("restore_archive (synced, verified), " + threads).c_str(), generated.raw_bytes,
           seconds_since(start));
    report_memory(start_mib);
    report_decodes(restore::decoded_chunk_count() - decoded, generated.chunks);
  }

  // Verification of one file as large as the whole archive, on every core: one digest stream.
  double verify_one_file = 0;
  {
    const fs::path single = work / "single.vellox";
    const Generated one = write_archive(single, target, true);
    write_back(single);
    bench::reset_peak();
    const double start_mib = bench::resident_mib();
    const std::uint64_t decoded = vellox::runtime_restore::decoded_chunk_count();
    start = Clock::now();
    vellox::runtime_restore::verify_archive(single);
    verify_one_file =
        report(("verify_archive, one file, " + std::to_string(cores) + " threads").c_str(),
               one.raw_bytes, seconds_since(start));
    report_memory(start_mib);
    report_decodes(vellox::runtime_restore::decoded_chunk_count() - decoded, one.chunks);
    base::remove_file(single);
  }

  // (a) zstd decoding of every stored payload in memory; reading the members is not timed.
  if (!verify_only) {
    const base::ZipReader reader(archive);
    double decode_seconds = 0;
    std::uint64_t decoded = 0;
    for (const base::ZipEntry& entry : reader.entries()) {
      if (!entry.name.starts_with(vellox::format::CHUNK_PREFIX)) continue;
      const Bytes stored = reader.read(entry);
      const Clock::time_point t = Clock::now();
      const Bytes raw = base::zstd_decompress_frame(stored, CHUNK);
      decode_seconds += seconds_since(t);
      decoded += raw.size();
    }
    report("(a) zstd decompression in memory", decoded, decode_seconds);
  }

  // (b) a plain copy of the restored files, each synced as the restore syncs them.
  if (!verify_only) {
    const fs::path copy = work / "copy";
    fs::create_directories(copy);
    Bytes buffer(CHUNK);
    std::uint64_t copied = 0;
    start = Clock::now();
    for (const fs::path& file : files_below(restored)) {
      const base::UniqueFd in = base::open_file(file, O_RDONLY);
      base::UniqueFd out =
          base::open_file(copy / file.filename(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      for (std::size_t got; (got = base::read_some(in.get(), buffer)) != 0;) {
        base::write_all(out.get(), base::ByteView(buffer.data(), got));
        copied += got;
      }
      base::sync_fd(out.get());
      out.close();
    }
    base::sync_directory(copy);
    report("(b) read+write copy of the restored tree", copied, seconds_since(start));
  }

  // (c) SHA-256 on one core over the restored bytes (the archive's, when nothing was restored;
  // the cost does not depend on the bytes); reading them is not timed. OpenSSL's own interface,
  // so that the baseline stays a peer library whatever the code base's digest becomes.
  {
    Bytes buffer(CHUNK);
    double hash_seconds = 0;
    std::uint64_t hashed = 0;
    const std::vector<fs::path> sources =
        verify_only ? std::vector<fs::path>{archive} : files_below(restored);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (const fs::path& file : sources) {
      const base::UniqueFd in = base::open_file(file, O_RDONLY);
      EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
      for (std::size_t got; (got = base::read_some(in.get(), buffer)) != 0;) {
        const Clock::time_point t = Clock::now();
        EVP_DigestUpdate(context, buffer.data(), got);
        hash_seconds += seconds_since(t);
        hashed += got;
      }
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(context, digest, &length);
    }
    EVP_MD_CTX_free(context);
    const double sha = report("(c) SHA-256, one core", hashed, hash_seconds);
    std::printf(
        "verify / (c): 1 thread %.2fx; every core %.2fx (goal 3x); one file, every core %.2fx "
        "(goal 0.9x)\n",
        verify_one_core / sha, verify_all_cores / sha, verify_one_file / sha);
  }
  print_load_average("after");

  base::remove_tree(work);
  return 0;
}
