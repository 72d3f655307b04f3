// Size and speed of the intramodel pack and restore on model files, next to zstd -19 of the same
// blocks and to the order-0 entropy bound of their coded fields, all measured in one run.
//
// usage: zediduradi_pack_bench [--zstd-level=N] [--bf16-mvalues=N] [--runs=N] [--only=NAME]
//                              [MODEL_FILE...]
//
// Without arguments it packs synthetic weights only; give it the files that
// bench/zediduradi_weights.py writes to add real trained weights. For each file: the archive's
// size as a fraction of the source; the same for zstd -19 over the same blocks; the bound (per
// block: for floats the order-0 entropy of sign and exponent plus the raw mantissa bits, for
// Q8_0 the order-0 entropy of the codes plus the raw scales, other bytes raw); pack MB/s per
// encoding thread and zstd -19 MB/s per thread (its blocks are compressed on every core, each
// timed on its own, so that the run stays short); the in-process restore's MB/s on one thread and
// on every core, each with its peak resident memory above what was resident before it, next to
// zstd -d of the zstd -19 copy on one core. Every restore writes its file and syncs it; each
// timing is the best of --runs runs (three by default), and the load average of the run is printed
// with the table.
// Beside them, what bounds the restore on every core: the number of records (and the largest),
// decoding and digesting every record on one thread (and the slowest record alone), and writing
// the same bytes in one call and syncing them. --bf16-mvalues=N adds a synthetic BF16 file of N
// million values (the default files hold 6), whose records are as large but more in number;
// --only=NAME measures only the files whose names hold NAME.
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "bench/machine_figures.hpp"
#include "bench/smoke.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace {

namespace fs = std::filesystem;
namespace zc = vellox::zediduradi_codec;
using base::Bytes;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Weights of a trained layer's scale, in the float forms `dtypes`, as one-tensor SafeTensors files
// named `stem` and the form.
void write_synthetic(const fs::path& dir, const std::string& stem, std::size_t count,
                     const std::vector<std::string>& dtypes) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> values(count);
  for (float& v : values) v = normal(random);
  for (const std::string& dtype : dtypes) {
    Bytes data;
    for (const float v : values) {
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
      if (dtype == "F32") {
        base::store_le<std::uint32_t>(data, bits);
      } else if (dtype == "BF16") {
        base::store_le<std::uint16_t>(
            data, static_cast<std::uint16_t>((bits + 0x7fff + ((bits >> 16) & 1)) >> 16));
      } else {
        base::store_le<std::uint16_t>(data, std::bit_cast<std::uint16_t>(static_cast<_Float16>(v)));
      }
    }
    std::string header = R"({"w":{"dtype":")" + dtype + R"(","shape":[)" + std::to_string(count) +
                         R"(],"data_offsets":[0,)" + std::to_string(data.size()) + "]}}";
    header.append((8 - header.size() % 8) % 8, ' ');
    Bytes file;
    base::store_le<std::uint64_t>(file, header.size());
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), data.begin(), data.end());
    std::string name = dtype;
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    write_file(dir / (stem + "." + name + ".safetensors"), file);
  }
}

// The machine is shared: the load beside the figures says how much they are to be trusted.
void print_load(const char* when) {
  std::printf("%s: %s\n\n", when, bench::load_average().c_str());
}

struct Timed {
  double seconds = 0;
  double peak_rise_mib = 0;
};

// One in-process restore on `workers` threads of the pool, checked against `raw`.
Timed timed_restore(const fs::path& archive, const fs::path& restored, const Bytes& raw,
                    std::size_t workers) {
  fs::remove(restored);
  vellox::runtime_restore::set_worker_count(workers);
  bench::reset_peak();
  const double start_mib = bench::resident_mib();
  const auto start = Clock::now();
  zc::restore_archive(archive, restored);
  Timed timed{seconds_since(start), bench::peak_mib() - start_mib};
  vellox::runtime_restore::set_worker_count(0);
  if (read_file(restored) != raw) {
    std::fprintf(stderr, "%s: restore differs\n", archive.c_str());
    std::exit(1);
  }
  fs::remove(restored);
  return timed;
}

// Each timing is the best of a few runs (--runs=N, default 3): the machine is shared, and another
// process's burst slows one run, never speeds one up. The peak is the largest of the runs.
int runs = 3;

Timed best_restore(const fs::path& archive, const fs::path& restored, const Bytes& raw,
                   std::size_t workers) {
  Timed best = timed_restore(archive, restored, raw, workers);
  for (int run = 1; run < runs; ++run) {
    const Timed timed = timed_restore(archive, restored, raw, workers);
    best.seconds = std::min(best.seconds, timed.seconds);
    best.peak_rise_mib = std::max(best.peak_rise_mib, timed.peak_rise_mib);
  }
  return best;
}

double order0_bits(const std::vector<std::uint64_t>& counts) {
  std::uint64_t total = 0;
  for (const std::uint64_t c : counts) total += c;
  double bits = 0;
  for (const std::uint64_t c : counts) {
    if (c) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / total);
  }
  return bits;
}

// Bytes the bound allows for one block of `dtype`.
double bound_bytes(base::ByteView block, const std::string& dtype) {
  if (dtype == "F32" || dtype == "F16" || dtype == "BF16") {
    const std::size_t width = dtype == "F32" ? 4 : 2;
    const int exponent_bits = dtype == "F16" ? 5 : 8;
    const int mantissa_bits = static_cast<int>(width * 8) - 1 - exponent_bits;
    std::vector<std::uint64_t> counts(std::size_t{1} << (1 + exponent_bits));
    const std::size_t n = block.size() / width;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t value = 0;
      for (std::size_t b = 0; b < width; ++b)
        value |= std::uint32_t{block[i * width + b]} << (8 * b);
      ++counts[value >> mantissa_bits];
    }
    return (order0_bits(counts) + static_cast<double>(n) * mantissa_bits) / 8 +
           static_cast<double>(block.size() % width);
  }
  if (dtype == "Q8_0" && block.size() % 34 == 0) {
    std::vector<std::uint64_t> counts(256);
    for (std::size_t k = 0; k < block.size(); k += 34) {
      for (std::size_t j = 2; j < 34; ++j) ++counts[block[k + j]];
    }
    return order0_bits(counts) / 8 + static_cast<double>(block.size() / 34 * 2);
  }
  return static_cast<double>(block.size());
}

void measure(const fs::path& source, const fs::path& scratch, int level) {
  const Bytes raw = read_file(source);
  const fs::path archive = scratch / (source.filename().string() + ".vxi");
  const fs::path restored = scratch / (source.filename().string() + ".restored");
  fs::remove(archive);
  fs::remove(restored);

  auto start = Clock::now();
  const zc::PackResult packed = zc::pack_archive(source, archive, {.zstd_level = level});
  const double pack_seconds = seconds_since(start);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const Timed one = best_restore(archive, restored, raw, 1);
  const Timed all = best_restore(archive, restored, raw, cores);

  // zstd -19 and the bound over the archive's own blocks, compressed on every core.
  const Bytes file = read_file(archive);
  const base::MemorySource bytes(file);
  const zc::IndexRead index = zc::read_zediduradi_index(bytes, file.size());
  const base::JsonArray& blocks = index.manifest.find("records")->as_array();
  const auto block_of = [&](std::size_t at) {
    return base::ByteView(raw.data() + *blocks[at].find("offset")->to_uint64(),
                          *blocks[at].find("size")->to_uint64());
  };
  std::vector<Bytes> frames(blocks.size());
  double zstd_seconds = 0;
  {
    std::mutex mutex;
    std::size_t next = 0;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
      threads.emplace_back([&] {
        for (;;) {
          std::size_t at = 0;
          {
            const std::lock_guard lock(mutex);
            if (next == blocks.size()) return;
            at = next++;
          }
          const auto begun = Clock::now();
          Bytes frame = base::zstd_compress(block_of(at), {.level = 19});
          const double seconds = seconds_since(begun);
          const std::lock_guard lock(mutex);
          frames[at] = std::move(frame);
          zstd_seconds += seconds;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  double zstd_bytes = 0;
  double bound = 0;
  std::string dtypes;
  for (std::size_t at = 0; at < blocks.size(); ++at) {
    const std::string& dtype = blocks[at].find("dtype")->as_string();
    zstd_bytes += static_cast<double>(frames[at].size());
    bound += bound_bytes(block_of(at), dtype);
    if (dtype != "BYTES" && dtypes.find(dtype) == std::string::npos) {
      dtypes += (dtypes.empty() ? "" : "+") + dtype;
    }
  }
  // What bounds the restore on every core: the records it can share out (the slowest one decoded
  // and digested alone on one thread), and the same bytes written in one call and synced.
  const zc::ZstdDecompressor decompressor;
  double decode_seconds = 0;
  double slowest_record = 0;
  std::uint64_t largest_record = 0;
  const base::JsonArray& records = index.manifest.find("records")->as_array();
  for (const base::Json& record : records) {
    if (record.find("codec")->as_string() == "reference-v1") continue;
    const std::uint64_t offset = *record.find("payload_offset")->to_uint64();
    const std::uint64_t size = *record.find("payload_size")->to_uint64();
    const base::ByteView payload(file.data() + index.payload_start + offset, size);
    start = Clock::now();
    const Bytes restored = zc::decode_zediduradi_record(payload, record, decompressor);
    if (zc::bytes_sha256(restored).empty()) std::exit(1);
    const double seconds = seconds_since(start);
    decode_seconds += seconds;
    slowest_record = std::max(slowest_record, seconds);
    largest_record = std::max<std::uint64_t>(largest_record, restored.size());
  }
  double sync_seconds = 0;
  for (int run = 0; run < runs; ++run) {
    start = Clock::now();
    {
      base::UniqueFd out = base::open_file(restored, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      base::write_all(out.get(), raw);
      base::sync_fd(out.get());
    }
    const double seconds = seconds_since(start);
    sync_seconds = run == 0 ? seconds : std::min(sync_seconds, seconds);
    fs::remove(restored);
  }
  // zstd -d of that copy on one core, written and synced as the restore writes its file.
  double unzstd_seconds = 0;
  for (int run = 0; run < runs; ++run) {
    start = Clock::now();
    {
      base::UniqueFd out = base::open_file(restored, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (const Bytes& frame : frames) {
        base::write_all(out.get(), base::zstd_decompress_frame(frame, raw.size()));
      }
      base::sync_fd(out.get());
    }
    const double seconds = seconds_since(start);
    unzstd_seconds = run == 0 ? seconds : std::min(unzstd_seconds, seconds);
    fs::remove(restored);
  }
  const double mb = static_cast<double>(raw.size()) / 1e6;
  std::printf(
      "| %s | %s | %.1f | %.4f | %.4f | %.4f | %.1f | %.1f | %.1f (%.0f MiB) | %.1f (%.0f MiB) | "
      "%.1f | %.2f | %.2f | %zu (%.1f MiB) | %.1f (%.1f ms) | %.1f |\n",
      source.filename().c_str(), dtypes.c_str(), mb,
      static_cast<double>(packed.archive_bytes) / static_cast<double>(raw.size()),
      zstd_bytes / static_cast<double>(raw.size()), bound / static_cast<double>(raw.size()),
      mb / pack_seconds / static_cast<double>(packed.encoding_workers), mb / zstd_seconds,
      mb / one.seconds, one.peak_rise_mib, mb / all.seconds, all.peak_rise_mib, mb / unzstd_seconds,
      unzstd_seconds / one.seconds, unzstd_seconds / all.seconds, records.size(),
      static_cast<double>(largest_record) / 1048576, mb / decode_seconds, slowest_record * 1e3,
      mb / sync_seconds);
  std::fflush(stdout);
  fs::remove(archive);
  fs::remove(restored);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch =
      fs::temp_directory_path() / ("zediduradi-pack-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  write_synthetic(scratch, "synthetic", bench::sized<std::size_t>(6u << 20, 64u << 10),
                  {"F32", "F16", "BF16"});
  std::vector<fs::path> files;
  for (const char* dtype : {"f32", "f16", "bf16"}) {
    files.push_back(scratch / ("synthetic." + std::string(dtype) + ".safetensors"));
  }
  int level = zc::DEFAULT_ZSTD_LEVEL;
  std::string only;  // measures only the files whose names hold this
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--zstd-level=")) {
      level = std::stoi(arg.substr(13));
    } else if (arg.starts_with("--runs=")) {
      runs = std::max(1, std::stoi(arg.substr(7)));
    } else if (arg.starts_with("--only=")) {
      only = arg.substr(7);
    } else if (arg.starts_with("--bf16-mvalues=")) {
      const std::size_t millions = std::stoul(arg.substr(15));
      write_synthetic(scratch, "synthetic-" + std::to_string(millions) + "m", millions << 20,
                      {"BF16"});
      files.push_back(scratch / ("synthetic-" + std::to_string(millions) + "m.bf16.safetensors"));
    } else {
      files.emplace_back(arg);
    }
  }
  std::printf("encoding threads: %zu, pack zstd level %d\n\n", zc::ENCODING_WORKERS, level);
  print_load("load average before");
  std::printf(
      "| file | dtypes | MB | archive / raw | zstd -19 / raw | bound / raw | pack MB/s per thread "
      "| zstd -19 MB/s per thread | restore MB/s, 1 thread (peak RSS rise) | restore MB/s, %zu "
      "threads (peak "
      "RSS rise) | zstd -d MB/s | restore 1 / zstd -d | restore all / zstd -d | records (largest) "
      "| decode and digest MB/s, 1 thread (slowest record) | write and sync MB/s "
      "|\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n",
      static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())));
  for (const fs::path& file : files) {
    if (file.filename().string().find(only) != std::string::npos) measure(file, scratch, level);
  }
  print_load("\nload average after");
  fs::remove_all(scratch);
  return 0;
}
