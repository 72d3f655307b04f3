// Materializes a GGUF family archive of one Q8_0 model (1 GiB by default) into a fresh cache,
// next to a plain copy of the restored tree in the same run (each file read, written and synced,
// as the restore syncs its own). Materializing includes hashing the whole archive for its
// identity and writing the registry. Reports MB/s of model bytes and the ratio (goal 0.8).
//   materialization_bench [--mib=N] [--dir=PATH] [--keep]   (data in a fresh folder under PATH)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/testing/gguf_writer.hpp"
#include "vellox/library/materialization/materialization.hpp"

namespace {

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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mib=", 0) == 0) mib = std::stoull(arg.substr(6));
    if (arg.rfind("--dir=", 0) == 0) base_dir = arg.substr(6);
    if (arg == "--keep") keep = true;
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

    const vellox::materialization::MaterializationCache cache(work / "cache",
                                                              std::int64_t{1} << 40);
    const auto materialize_start = Clock::now();
    const base::Json result = cache.materialize(archive, "q8_0");
    const double materialize_seconds = seconds_since(materialize_start);

    const auto copy_start = Clock::now();
    const std::uint64_t bytes = copy_tree(result.at("path").as_string(), work / "copy");
    const double copy_seconds = seconds_since(copy_start);

    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("model %.0f MB, archive %.0f MB (packed in %.1f s)\n", mb,
                static_cast<double>(fs::file_size(archive)) / 1e6, pack_seconds);
    std::printf(
        "materialize (archive hashed, member restored and synced, registry written): "
        "%.0f MB/s\n",
        mb / materialize_seconds);
    std::printf("plain copy of the restored tree (read, write, fsync): %.0f MB/s\n",
                mb / copy_seconds);
    std::printf("ratio materialize / copy: %.2f (goal 0.8)\n", copy_seconds / materialize_seconds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    status = 1;
  }
  if (!keep) fs::remove_all(work);
  return status;
}
