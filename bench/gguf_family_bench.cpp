// GGUF family archive: pack, verify and member restore on a family made from one F16 model,
// quantized to Q8_0, Q5_0 and Q5_1 each from the F16 weights (as quantizing tools do), next to
// zstd -19 of the same files (separately and as one tar with a long window) and a plain copy.
//
//   gguf_family_bench [--mib=N] [--dir=PATH] [--keep] [--no-zstd] [--runs=R]
//
// N: MiB of F16 weights (default 1024). The generated files live in PATH (default a new folder
// under /tmp) and are removed at the end unless --keep. Each member restore is measured R times
// (default 3) right after a synced copy of the same member file, its baseline; each pair prints
// the rebuild alone (hashed, nothing written), the whole restore, their ratios to the copy, the
// peak RSS and the load average.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "base/zip.hpp"
#include "bench/machine_figures.hpp"
#include "bench/smoke.hpp"
#include "vellox/archive/gguf.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/gguf_family/internal.hpp"
#include "vellox/creation/testing/gguf_writer.hpp"
#include "vellox/models/gguf_quant.hpp"

namespace {

using bench::load_average;
using bench::peak_mib;
using bench::reset_peak;

using Clock = std::chrono::steady_clock;
namespace q = vellox::gguf_quant;
namespace family = vellox::gguf_family;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows per weight tensor, reduced through bench::sized. With 4096 rows a tensor has 4096 * 512 =
// 2,097,152 weights, which is 4 MiB as F16. COLUMNS must stay a multiple of 32, the block length
// of all three quantized formats.
const std::uint64_t ROWS = bench::sized<std::uint64_t>(4096, 64);
constexpr std::uint64_t COLUMNS = 512;  // weights per tensor: ROWS * COLUMNS
const std::uint64_t WEIGHTS = ROWS * COLUMNS;

// Weights of tensor `t`, rounded to F16 as the source model stores them: Gaussian rows with
// their own scale, and a few outliers.
std::vector<float> f16_weights(std::uint64_t t) {
  // The seed depends on the tensor number alone, so a tensor gets the same weights whichever
  // worker makes it and however many workers run.
  std::mt19937_64 random(0x9e3779b97f4a7c15ull ^ t);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(WEIGHTS);
  for (std::uint64_t r = 0; r < ROWS; ++r) {
    // The factor is drawn once per row and is always positive: a normal draw of 1 gives 0.02 *
    // e^0.3, about 0.027.
    const float scale = 0.02f * std::exp(0.3f * normal(random));
    for (std::uint64_t c = 0; c < COLUMNS; ++c) {
      float value = normal(random) * scale;
      // Hits one weight in 2048 on average, so about every fourth row of 512 has an outlier. It
      // widens the range of its block and makes the other weights there quantize more coarsely.
      if (random() % 2048 == 0) value *= 8.0f;
      // Going to half precision and back drops what F16 cannot hold, so each quantizer starts from
      // the very values an F16 file would give it.
      out[r * COLUMNS + c] = q::detail::half_to_float(q::detail::float_to_half(value));
    }
  }
  return out;
}

// Turns each block of 32 weights into 34 bytes: a half-precision scale and 32 signed bytes. The
// input length must be a multiple of 32, since the inner loops read whole blocks without a check.
base::Bytes quantize_q8_0(const std::vector<float>& values) {
  base::Bytes out;
  out.reserve(values.size() / 32 * 34);
  for (std::size_t b = 0; b < values.size(); b += 32) {
    float amax = 0;
    for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(values[b + j]));
    // The largest magnitude maps to 127. With a maximum of 0.254 the step is 0.002, and a weight
    // of -0.1 becomes -50. The bytes are computed from this unrounded step, while the block stores
    // it rounded to half precision.
    const float d = amax / 127.0f;
    // A block of zeros has no step; the inverse 0 gives zero bytes instead of a division by zero.
    const float id = d != 0 ? 1.0f / d : 0.0f;
    const std::uint16_t half = q::detail::float_to_half(d);
    out.push_back(static_cast<std::uint8_t>(half));
    out.push_back(static_cast<std::uint8_t>(half >> 8));
    for (int j = 0; j < 32; ++j) {
      out.push_back(
          static_cast<std::uint8_t>(static_cast<std::int8_t>(std::round(values[b + j] * id))));
    }
  }
  return out;
}

struct Generated {
  std::filesystem::path q8_0, q5_0, q5_1;
  std::uint64_t child_tensor_bytes_q5_0 = 0, child_tensor_bytes_q5_1 = 0;
};

// Works in two passes. The first lays out each file, writes its header and sets its final size;
// the second lets threads fill in the tensor data at the known offsets. A tensor's weights are
// made once and quantized into all three formats, which makes the files siblings.
Generated generate(const std::filesystem::path& dir, std::uint64_t tensors) {
  // The order here is shared by names, layouts, fds and the data vector in the workers, which are
  // all indexed by f. A new format has to be added at the same position in each.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> formats = {
      {8, 34}, {6, 22}, {7, 24}};  // Q8_0, Q5_0, Q5_1: type id, bytes per 32 weights
  // The tar command in main spells out these names again, so a rename must be made in both places.
  const std::vector<std::string> names = {"model-Q8_0.gguf", "model-Q5_0.gguf", "model-Q5_1.gguf"};
  const std::vector<std::pair<std::string, vellox::testing::GgufWriterValue>> metadata = {
      {"general.architecture", std::string("bench")},
      {"general.name", std::string("family bench")},
      {"bench.rope.freq_base", 10000.0f},
      {"tokenizer.ggml.tokens", std::vector<std::string>(1000, "token")},
  };
  std::vector<int> fds;
  std::vector<vellox::testing::GgufWriterLayout> layouts;
  for (std::size_t f = 0; f < formats.size(); ++f) {
    std::vector<vellox::testing::GgufWriterTensor> list;
    for (std::uint64_t t = 0; t < tensors; ++t) {
      // Each t adds two tensors, the norm first and the weights second. The workers depend on this
      // order when they read offsets 2 * t and 2 * t + 1.
      list.push_back({"blk." + std::to_string(t) + ".attn_norm.weight", 0, {ROWS}, ROWS * 4});
      // Whole blocks times bytes per block: 2,097,152 weights are 65,536 blocks, which as Q8_0
      // take 2,228,224 bytes.
      list.push_back({"blk." + std::to_string(t) + ".ffn.weight",
                      formats[f].first,
                      {COLUMNS, ROWS},
                      WEIGHTS / 32 * formats[f].second});
    }
    layouts.push_back(vellox::testing::gguf_layout(metadata, list));
    const std::filesystem::path path = dir / names[f];
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Setting the full length now lets the workers write in any order, and padding between tensors
    // that nobody writes reads as zeros.
    if (fd < 0 || ::pwrite(fd, layouts[f].header.data(), layouts[f].header.size(), 0) < 0 ||
        ::ftruncate(fd, static_cast<off_t>(layouts[f].file_size)) != 0) {
      std::perror("write");
      std::exit(1);
    }
    fds.push_back(fd);
  }
  // hardware_concurrency may return 0 when the number is unknown, so at least one thread is used,
  // and at most eight.
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < threads; ++w) {
    // The worker number is captured by value because the loop variable changes while threads
    // start. The rest is captured by reference and stays alive until the join below.
    workers.emplace_back([&, w] {
      // Steps by the thread count: with four threads, worker 1 makes tensors 1, 5, 9 and so on. No
      // tensor is made twice, and each worker holds the data of one tensor at a time.
      for (std::uint64_t t = w; t < tensors; t += threads) {
        const std::vector<float> weights = f16_weights(t);
        std::vector<float> norm(ROWS);
        for (std::uint64_t i = 0; i < ROWS; ++i)
          norm[i] = 1.0f + 0.001f * static_cast<float>(i % 97);
        const std::vector<base::Bytes> data = {quantize_q8_0(weights),
                                               q::detail::quantize_q5_0(weights),
                                               q::detail::quantize_q5_1(weights)};
        for (std::size_t f = 0; f < formats.size(); ++f) {
          const std::uint64_t norm_at = layouts[f].offsets[2 * t];
          const std::uint64_t weight_at = layouts[f].offsets[2 * t + 1];
          // pwrite takes its own offset and leaves the file position alone, so the workers can
          // share the descriptors without a lock as long as their ranges do not overlap.
          if (::pwrite(fds[f], norm.data(), ROWS * 4, static_cast<off_t>(norm_at)) < 0 ||
              ::pwrite(fds[f], data[f].data(), data[f].size(), static_cast<off_t>(weight_at)) < 0) {
            std::perror("pwrite");
            std::exit(1);
          }
        }
      }
    });
  }
  // All workers must finish before the descriptors are closed, because they write through them.
  for (std::thread& worker : workers) worker.join();
  for (int fd : fds) ::close(fd);
  Generated out{dir / names[0], dir / names[1], dir / names[2]};
  out.child_tensor_bytes_q5_0 = tensors * WEIGHTS / 32 * 22;
  out.child_tensor_bytes_q5_1 = tensors * WEIGHTS / 32 * 24;
  return out;
}

std::uint64_t size_of(const std::filesystem::path& path) {
  return std::filesystem::file_size(path);
}

// Decimal megabytes per second, unlike the sizes and peaks that main prints in MiB.
double mbps(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / 1e6 / seconds;
}

// A read + write copy synced like a restore: the baseline of member restore.
double synced_copy_seconds(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The clock covers the copy, the sync of the file and the sync of its directory, which makes the
  // new name durable too. Without the syncs the copy could end in the page cache and look faster
  // than a restore that reaches the disk.
  const Clock::time_point start = Clock::now();
  base::copy_file(from, to);
  const base::UniqueFd fd = base::open_file(to, O_RDONLY);
  base::sync_fd(fd.get());
  base::sync_directory(to.parent_path());
  return seconds_since(start);
}

// Runs the command through the shell and returns the size of its output, or 0 if the command
// reports failure. An older output is removed first, so the size can only come from this run.
std::uint64_t run_zstd(const std::string& command, const std::filesystem::path& output) {
  std::filesystem::remove(output);
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return 0;
  }
  return size_of(output);
}

}  // namespace

// Runs the stages in a fixed order, since each uses the files of the one before: generate the
// family, time hashing alone, pack, verify, compare correction sizes, restore members against
// copies, and finally run zstd on the same input.
int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::filesystem::path dir;
  bool keep = false;
  bool zstd = true;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mib=", 0) == 0)
      mib = std::stoull(arg.substr(6));
    else if (arg.rfind("--dir=", 0) == 0)
      dir = arg.substr(6);
    else if (arg == "--keep")
      keep = true;
    else if (arg == "--no-zstd")
      zstd = false;
    else if (arg.rfind("--runs=", 0) == 0)
      runs = std::max(1, std::stoi(arg.substr(7)));
    else {
      // An unknown argument ends the run with status 2 before any file is created.
      std::fprintf(stderr, "usage: %s [--mib=N] [--dir=PATH] [--keep] [--no-zstd] [--runs=R]\n",
                   argv[0]);
      return 2;
    }
  }
  if (dir.empty()) {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/gguf-family-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    dir = pattern;
  }
  std::filesystem::create_directories(dir);
  // An F16 weight takes two bytes, so at 4096 rows a tensor is 4 MiB of source and the default
  // 1024 MiB gives 256 tensors. A smaller request still gives one.
  const std::uint64_t tensors = std::max<std::uint64_t>(1, mib * 1048576 / (WEIGHTS * 2));

  Clock::time_point start = Clock::now();
  const Generated files = generate(dir, tensors);
  const std::uint64_t raw = size_of(files.q8_0) + size_of(files.q5_0) + size_of(files.q5_1);
  std::printf(
      "family: %llu tensors, F16 source %.1f MiB; Q8_0 %.1f MiB, Q5_0 %.1f MiB, Q5_1 %.1f MiB "
      "(%.1f MiB raw), generated in %.1f s\n",
      static_cast<unsigned long long>(tensors),
      static_cast<double>(tensors * WEIGHTS * 2) / 1048576.0,
      static_cast<double>(size_of(files.q8_0)) / 1048576.0,
      static_cast<double>(size_of(files.q5_0)) / 1048576.0,
      static_cast<double>(size_of(files.q5_1)) / 1048576.0, static_cast<double>(raw) / 1048576.0,
      seconds_since(start));

  // Phase 1 alone, as the packer runs it: parse and hash every member file.
  reset_peak();
  start = Clock::now();
  for (const auto& path : {files.q8_0, files.q5_0, files.q5_1}) {
    const vellox::gguf::GGUFIndex index = vellox::gguf::parse_gguf(path);
    family::detail::layout_digests(index, family::DEFAULT_IO_CHUNK);
  }
  const double hash_seconds = seconds_since(start);

  const std::filesystem::path archive = dir / "model.gguffamily.vellox";
  // A directory given with --dir may hold the archive of an earlier run with --keep.
  std::filesystem::remove(archive);
  reset_peak();
  start = Clock::now();
  const base::Json summary = family::pack_gguf_family(
      {{"q8_0", files.q8_0}, {"q5_0", files.q5_0}, {"q5_1", files.q5_1}}, archive, "q8_0");
  const double pack_seconds = seconds_since(start);
  const double pack_peak = peak_mib();

  reset_peak();
  start = Clock::now();
  family::verify_gguf_family(archive);
  const double verify_seconds = seconds_since(start);
  const double verify_peak = peak_mib();
  // Derived, not measured: packing includes a hashing and a verifying phase, so the times of their
  // separate runs are subtracted. A pack of 100 s with 20 s of hashing and 30 s of verifying
  // leaves 50 s for storing. As the runs are separate, noise in any of them shifts this figure.
  const double store_seconds = pack_seconds - hash_seconds - verify_seconds;

  const std::uint64_t archive_bytes = size_of(archive);
  std::printf("pack: %.1f s (%.0f MB/s of raw family), peak RSS %.0f MiB\n", pack_seconds,
              mbps(raw, pack_seconds), pack_peak);
  std::printf("  phase hash (parse, file and tensor digests): %.1f s, %.0f MB/s\n", hash_seconds,
              mbps(raw, hash_seconds));
  std::printf("  phase store (ranges, corrections, zlib -1, archive): %.1f s, %.0f MB/s\n",
              store_seconds, mbps(raw, store_seconds));
  std::printf("  phase verify (every member rebuilt): %.1f s, %.0f MB/s\n", verify_seconds,
              mbps(raw, verify_seconds));
  std::printf("verify_gguf_family: %.0f MB/s, peak RSS %.0f MiB\n", mbps(raw, verify_seconds),
              verify_peak);
  std::printf(
      "archive: %llu bytes (%.4f of raw); predicted %lld, exact reuse %lld, fallback %lld\n",
      static_cast<unsigned long long>(archive_bytes),
      static_cast<double>(archive_bytes) / static_cast<double>(raw),
      static_cast<long long>(*summary.at("predicted_tensors").to_int64()),
      static_cast<long long>(*summary.at("exact_reuse_tensors").to_int64()),
      static_cast<long long>(*summary.at("fallback_tensors").to_int64()));

  // Correction bytes stored over the child tensors' bytes.
  {
    const base::ZipReader reader(archive);
    const base::Json manifest = family::read_family_manifest(reader);
    // The second number of each pair is only printed beside the measured ratio for comparison;
    // nothing is checked against it.
    for (const auto& [label, planning] : {std::pair{"q5_0", 0.1309}, std::pair{"q5_1", 0.2153}}) {
      const base::Json& member = family::find_family_member(manifest, label);
      std::uint64_t stored = 0;
      std::uint64_t tensor_bytes = 0;
      for (const base::Json& component : member.at("components").as_array()) {
        // Other transforms are left out of both sums, so the ratio shows the correction bytes per
        // byte of predicted tensor data, not per byte of the member.
        if (component.at("transform").as_string_view() != family::PREDICTOR) continue;
        // A component holds only the key of its correction; the stored size is found under that
        // key in the manifest's objects table.
        stored += *manifest.at("objects")
                       .at(component.at("correction").as_string())
                       .at("stored_size")
                       .to_uint64();
        tensor_bytes += *component.at("length").to_uint64();
      }
      std::printf("correction %s: %llu stored / %llu tensor bytes = %.4f (planning ratio %.4f)\n",
                  label, static_cast<unsigned long long>(stored),
                  static_cast<unsigned long long>(tensor_bytes),
                  static_cast<double>(stored) / static_cast<double>(tensor_bytes), planning);
    }
  }

  // Member restore at several predictor thread counts (at most 8), each right after a synced
  // plain copy of the same file: the pair shares the machine's load.
  const std::filesystem::path out = dir / "restored.gguf";
  const unsigned most = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<unsigned> counts = {1u, 2u, 4u, most};
  // std::unique drops only neighbouring duplicates. With eight hardware threads the counts are 1,
  // 2, 4, 8; with four, the last two entries are equal and 1, 2, 4 remain.
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  for (int run = 1; run <= runs; ++run) {
    std::printf("restore run %d of %d, load average %s\n", run, runs, load_average().c_str());
    // The count is handed over through an environment variable, set before the restores that
    // should use it and cleared after the last run.
    for (const unsigned workers : counts) {
      ::setenv("VELLOX_GGUF_RESTORE_WORKERS", std::to_string(workers).c_str(), 1);
      for (const auto& [label, path] :
           {std::pair{"q5_0", files.q5_0}, std::pair{"q5_1", files.q5_1},
            std::pair{"q8_0", files.q8_0}}) {
        const double copy_seconds = synced_copy_seconds(path, dir / "copy.gguf");
        // Only the time is needed, so the copy is deleted before the restore and does not add to
        // the disk space in use.
        std::filesystem::remove(dir / "copy.gguf");
        const double copy_mbps = mbps(size_of(path), copy_seconds);
        reset_peak();
        start = Clock::now();
        // The sink ignores the bytes, so this times reading and rebuilding without any output
        // file. The difference to the restore below is roughly the cost of writing and syncing.
        family::stream_gguf_member(archive, label, [](base::ByteView) {});
        const double rebuild_seconds = seconds_since(start);
        // Each restore starts without the output of the previous one, and the removal happens
        // before the clock starts.
        std::filesystem::remove(out);
        // Reset a second time so that the printed peak belongs to the restore and not to the
        // rebuild before it.
        reset_peak();
        start = Clock::now();
        family::restore_gguf_member(archive, label, out);
        const double seconds = seconds_since(start);
        // The ratios are speeds relative to the copy, so higher is better: a copy of 2 s and a
        // restore of 4 s print 0.50x.
        std::printf(
            "restore %s, %u workers: copy %.0f MB/s; rebuild alone %.0f MB/s (%.2fx the copy); "
            "restore %.0f MB/s (%.2fx the copy), peak RSS %.0f MiB, load %s\n",
            label, workers, copy_mbps, mbps(size_of(path), rebuild_seconds),
            copy_seconds / rebuild_seconds, mbps(size_of(path), seconds), copy_seconds / seconds,
            peak_mib(), load_average().c_str());
      }
    }
  }
  ::unsetenv("VELLOX_GGUF_RESTORE_WORKERS");
  std::filesystem::remove(out);

  // Ends here without the zstd baselines, so this branch needs its own cleanup.
  if (!zstd) {
    if (!keep) std::filesystem::remove_all(dir);
    return 0;
  }
  // zstd baselines on the same three files.
  std::uint64_t separate = 0;
  start = Clock::now();
  for (const auto& path : {files.q8_0, files.q5_0, files.q5_1}) {
    const std::filesystem::path z = path.string() + ".zst";
    separate += run_zstd("zstd -q -19 -T0 -f '" + path.string() + "' -o '" + z.string() + "'", z);
    // Removed once its size is counted, so the compressed files never pile up beside the
    // originals.
    std::filesystem::remove(z);
  }
  const double separate_seconds = seconds_since(start);
  const std::filesystem::path tar = dir / "family.tar.zst";
  start = Clock::now();
  // The window of 2^31 bytes, 2 GiB, lets zstd find matches in a sibling earlier in the tar, which
  // separate compression cannot do. The -C option lets tar use the bare file names.
  const std::uint64_t tarred =
      run_zstd("tar -C '" + dir.string() +
                   "' -cf - model-Q8_0.gguf model-Q5_0.gguf model-Q5_1.gguf"
                   " | zstd -q --long=31 -19 -T0 -o '" +
                   tar.string() + "'",
               tar);
  const double tar_seconds = seconds_since(start);
  std::filesystem::remove(tar);
  // The archive is compared with the stronger of the two baselines. If that takes 1,500 bytes and
  // the archive 1,000, the last line reports 1.50x.
  const std::uint64_t best = std::min(separate, tarred);
  std::printf("zstd -19 -T0, separate files: %llu bytes (%.4f of raw, %.0f s)\n",
              static_cast<unsigned long long>(separate),
              static_cast<double>(separate) / static_cast<double>(raw), separate_seconds);
  std::printf("tar | zstd --long=31 -19 -T0: %llu bytes (%.4f of raw, %.0f s)\n",
              static_cast<unsigned long long>(tarred),
              static_cast<double>(tarred) / static_cast<double>(raw), tar_seconds);
  std::printf("family archive is %.2fx smaller than the best zstd (goal 1.5x)\n",
              static_cast<double>(best) / static_cast<double>(archive_bytes));

  // Deletes the whole directory and everything in it, also when it was named with --dir.
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
