// Materializes a GGUF family archive of one Q8_0 model (1 GiB by default) into a fresh cache,
// next to a plain copy of the restored tree in the same run (each file read, written and synced,
// as the restore syncs its own). Materializing includes hashing the whole archive for its
// identity and writing the registry. Each of R runs (default 3) materializes into a fresh cache
// and copies right after; it reports MB/s of model bytes, the ratio (goal 0.75), the phases alone
// (the archive's identity hash and the member restore, each beside the copy), the peak RSS and
// the load average.
//   materialization_bench [--mib=N] [--dir=PATH] [--keep] [--runs=R]
// (data in a fresh folder under PATH)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "base/sha256_read_ahead.hpp"
#include "bench/machine_figures.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/testing/gguf_writer.hpp"
#include "vellox/library/materialization/materialization.hpp"

namespace {

using bench::load_average;
using bench::peak_mib;
using bench::reset_peak;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr std::uint32_t GGML_Q8_0 = 8;
constexpr std::uint64_t BLOCK_BYTES = 34;         // one binary16 scale and 32 quants
constexpr std::uint64_t TENSOR_BLOCKS = 1 << 19;  // 17 MiB a tensor

// A GGUF of Q8_0 tensors of random quants, written tensor by tensor so memory stays small.
void write_model(const fs::path& path, std::uint64_t mib) {
  const std::uint64_t tensors =
      (mib * 1048576 + TENSOR_BLOCKS * BLOCK_BYTES - 1) / (TENSOR_BLOCKS * BLOCK_BYTES);
  std::vector<vellox::testing::GgufWriterTensor> layout_tensors;
  for (std::uint64_t i = 0; i < tensors; ++i) {
    layout_tensors.push_back({"blk." + std::to_string(i) + ".weight",
                              GGML_Q8_0,
                              {32 * 1024, TENSOR_BLOCKS / 1024},
                              TENSOR_BLOCKS * BLOCK_BYTES});
  }
  const vellox::testing::GgufWriterLayout layout = vellox::testing::gguf_layout({}, layout_tensors);
  base::UniqueFd fd = base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  base::write_all_at(fd.get(), layout.header, 0);
  std::mt19937_64 random(7);
  base::Bytes data(TENSOR_BLOCKS * BLOCK_BYTES);
  for (std::uint64_t i = 0; i < tensors; ++i) {
    for (std::uint64_t b = 0; b < TENSOR_BLOCKS; ++b) {
      std::uint8_t* block = data.data() + b * BLOCK_BYTES;
      const std::uint16_t scale = static_cast<std::uint16_t>(0x2000 + random() % 0x800);
      block[0] = static_cast<std::uint8_t>(scale);
      block[1] = static_cast<std::uint8_t>(scale >> 8);
      for (int q = 0; q < 32; q += 8) {
        const std::uint64_t bits = random();
        for (int k = 0; k < 8; ++k) block[2 + q + k] = static_cast<std::uint8_t>(bits >> (8 * k));
      }
    }
    base::write_all_at(fd.get(), data, layout.offsets[i]);
  }
  base::truncate_fd(fd.get(), layout.file_size);
  base::sync_fd(fd.get());
}

std::uint64_t copy_tree(const fs::path& from, const fs::path& to) {
  std::uint64_t bytes = 0;
  if (fs::is_regular_file(from)) {
    base::copy_file(from, to);
    base::UniqueFd fd = base::open_file(to, O_RDONLY);
    base::sync_fd(fd.get());
    return fs::file_size(from);
  }
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.is_regular_file()) {
      base::copy_file(entry.path(), target);
      base::UniqueFd fd = base::open_file(target, O_RDONLY);
      base::sync_fd(fd.get());
      bytes += entry.file_size();
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  fs::path base_dir = "/tmp";
  bool keep = false;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mib=", 0) == 0) mib = std::stoull(arg.substr(6));
    if (arg.rfind("--dir=", 0) == 0) base_dir = arg.substr(6);
    if (arg == "--keep") keep = true;
    if (arg.rfind("--runs=", 0) == 0) runs = std::max(1, std::stoi(arg.substr(7)));
  }
  const fs::path work = base_dir / ("materialization-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  int status = 0;
  try {
    write_model(work / "model.gguf", mib);
    const fs::path archive = work / "model.gguffamily.vellox";
    const auto pack_start = Clock::now();
    vellox::gguf_family::pack_gguf_family({{"q8_0", work / "model.gguf"}}, archive, "q8_0");
    const double pack_seconds = seconds_since(pack_start);
    fs::remove(work / "model.gguf");

    std::printf("model archive %.0f MB (packed in %.1f s)\n",
                static_cast<double>(fs::file_size(archive)) / 1e6, pack_seconds);
    for (int run = 1; run <= runs; ++run) {
      const std::string load_before = load_average();
      const fs::path cache_root = work / ("cache-" + std::to_string(run));
      const vellox::materialization::MaterializationCache cache(cache_root, std::int64_t{1} << 40);
      reset_peak();
      const auto materialize_start = Clock::now();
      const base::Json result = cache.materialize(archive, "q8_0");
      const double materialize_seconds = seconds_since(materialize_start);
      const double materialize_peak = peak_mib();

      const auto copy_start = Clock::now();
      const std::uint64_t bytes = copy_tree(result.at("path").as_string(), work / "copy");
      const double copy_seconds = seconds_since(copy_start);
      fs::remove_all(work / "copy");

      // Where the time goes: the identity hash of the archive and the member restore on their
      // own.
      const auto hash_start = Clock::now();
      (void)base::sha256_file_read_ahead(archive, base::Links::Refuse);
      const double hash_seconds = seconds_since(hash_start);
      reset_peak();
      const auto restore_start = Clock::now();
      vellox::gguf_family::restore_gguf_member(archive, "q8_0", work / "restored.gguf");
      const double restore_seconds = seconds_since(restore_start);
      const double restore_peak = peak_mib();
      fs::remove(work / "restored.gguf");
      fs::remove_all(cache_root);

      const double mb = static_cast<double>(bytes) / 1e6;
      std::printf("run %d of %d: model %.0f MB, load average %s\n", run, runs, mb,
                  load_before.c_str());
      std::printf(
          "  materialize (archive hashed, member restored and synced, registry written): "
          "%.0f MB/s, peak RSS %.0f MiB\n",
          mb / materialize_seconds, materialize_peak);
      std::printf("  plain copy of the restored tree (read, write, fsync): %.0f MB/s\n",
                  mb / copy_seconds);
      std::printf("  ratio materialize / copy: %.2f (goal 0.75)\n",
                  copy_seconds / materialize_seconds);
      std::printf(
          "  phases: archive SHA-256 alone %.0f MB/s (%.2f s), member restore alone %.0f MB/s "
          "(%.2fx the copy, peak RSS %.0f MiB); load average after %s\n",
          static_cast<double>(fs::file_size(archive)) / 1e6 / hash_seconds, hash_seconds,
          mb / restore_seconds, copy_seconds / restore_seconds, restore_peak,
          load_average().c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    status = 1;
  }
  if (!keep) fs::remove_all(work);
  return status;
}
