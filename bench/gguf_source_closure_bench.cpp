// The GGUF source-closure reader beside a plain read of the same file: opening (both inputs
// hashed), the full restore (both inputs hashed again, the target rebuilt, synced, verified and
// parsed) and the restore of the largest tensor alone, on a synthetic closure of BF16 source
// tensors derived as Q8_0, F32 with and without corrections, plus stored tensors. Figures are MB/s
// of target bytes and ratios to a plain read (with SHA-256) of the restored file measured in the
// same run, beside a synced plain copy of it (a restore writes and syncs the whole target), with
// the process's peak RSS.
//
// usage: gguf_source_closure_bench [--mib=N] [--dir=PATH] [--chunk=BYTES]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "bench/machine_figures.hpp"
#include "vellox/models/gguf_source_closure/gguf_source_closure.hpp"
#include "vellox/models/testing/gguf_closure_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace closure = vellox::gguf_source_closure;
namespace fx = vellox::testing::gguf_closure;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads the whole file in 1 MiB blocks, hashing them when `hash`.
double plain_read(const fs::path& path, bool hash) {
  const Clock::time_point start = Clock::now();
  const base::ReadableFile file = base::open_regular_file(path, base::Links::Refuse);
  std::vector<std::uint8_t> block(1 << 20);
  base::Sha256 digest;
  while (const std::size_t got = base::read_some(file.fd.get(), block)) {
    if (hash) digest.update(base::ByteView(block.data(), got));
  }
  if (hash) digest.finish_hex();
  return seconds_since(start);
}

// Copies the file in 1 MiB blocks to `to` and syncs the copy: what any restore must at least do.
double synced_copy(const fs::path& from, const fs::path& to) {
  const Clock::time_point start = Clock::now();
  const base::ReadableFile file = base::open_regular_file(from, base::Links::Refuse);
  base::UniqueFd out = base::open_file(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
  std::vector<std::uint8_t> block(1 << 20);
  while (const std::size_t got = base::read_some(file.fd.get(), block)) {
    base::write_all(out.get(), base::ByteView(block.data(), got));
  }
  base::sync_fd(out.get());
  out.close();
  return seconds_since(start);
}

// Drops the file's cached pages where the kernel allows, so that each reading starts alike.
void drop_cache(const fs::path& path) {
  const base::ReadableFile file = base::open_regular_file(path, base::Links::Refuse);
  ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

// Writes the closure and its source: per group of four tensors, a Q8_0 tensor of 4 MiB of source,
// an F32 one widened exactly and one with a correction from 1 MiB of source each, and 256 KiB
// stored whole (about 6.3 MB of target per group).
void write_closure(std::uint64_t mib, const fs::path& archive, const fs::path& source) {
  fx::ClosureSpec spec;
  const std::uint64_t groups = std::max<std::uint64_t>(1, mib / 6);
  for (std::uint64_t g = 0; g < groups; ++g) {
    const std::string n = std::to_string(g);
    spec.sources.push_back(
        {"q." + n, {2048, 1024}, fx::bf16_ramp(2048 * 1024, static_cast<unsigned>(g))});
    spec.sources.push_back(
        {"e." + n, {512, 1024}, fx::bf16_ramp(512 * 1024, static_cast<unsigned>(g + 1))});
    spec.sources.push_back(
        {"x." + n, {512, 1024}, fx::bf16_ramp(512 * 1024, static_cast<unsigned>(g + 2))});
    base::Bytes stored(256 << 10);
    for (std::size_t i = 0; i < stored.size(); ++i)
      stored[i] = static_cast<std::uint8_t>(i * 31 + g);
    spec.tensors.push_back(
        {.name = "blk." + n + ".q", .codec = closure::CODEC_Q8, .source = "q." + n});
    spec.tensors.push_back(
        {.name = "blk." + n + ".e", .codec = closure::CODEC_F32_EXACT, .source = "e." + n});
    spec.tensors.push_back(
        {.name = "blk." + n + ".x", .codec = closure::CODEC_F32_XOR, .source = "x." + n});
    spec.tensors.push_back({.name = "blk." + n + ".s",
                            .codec = closure::CODEC_INDEPENDENT,
                            .type_id = 24,
                            .independent = stored});
  }
  std::printf("building a closure of %llu tensors...\n",
              static_cast<unsigned long long>(spec.tensors.size()));
  std::fflush(stdout);
  const fx::Closure built = fx::make_closure(spec);
  fx::write_archive(archive, built);
  base::atomic_write_file(source, built.source);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 128;
  fs::path dir = fs::temp_directory_path();
  std::int64_t chunk = closure::IO_CHUNK;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--mib=")) mib = std::stoull(arg.substr(6));
    if (arg.starts_with("--dir=")) dir = arg.substr(6);
    if (arg.starts_with("--chunk=")) chunk = std::stoll(arg.substr(8));
  }
  const fs::path root = base::real_path(dir) / ("gguf-closure-bench-" + std::to_string(::getpid()));
  base::make_directories(root / "out");
  const fs::path archive = root / "model.closure.zip";
  const fs::path source = root / "model.safetensors";
  // Built in a child process, so that the peak RSS printed below is the reader's alone.
  const pid_t child = ::fork();
  if (child == 0) {
    write_closure(mib, archive, source);
    std::_Exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "building the closure failed\n");
    return 1;
  }
  const closure::GGUFSourceClosurePolicy probe{.enabled = true,
                                               .archive_roots = {root},
                                               .source_roots = {root},
                                               .output_roots = {root / "out"},
                                               .limits = {}};
  const std::uint64_t target_bytes = *closure::GGUFSourceClosureReader::open(archive, source, probe)
                                          .manifest()
                                          .find("target")
                                          ->find("bytes")
                                          ->to_uint64();
  const double mb = static_cast<double>(target_bytes) / 1e6;
  std::printf("target %.1f MB, source %.1f MB, archive %.1f MB\n", mb,
              static_cast<double>(fs::file_size(source)) / 1e6,
              static_cast<double>(fs::file_size(archive)) / 1e6);

  const closure::GGUFSourceClosurePolicy policy{
      .enabled = true,
      .archive_roots = {root},
      .source_roots = {root},
      .output_roots = {root / "out"},
      .limits = closure::GGUFSourceClosureLimits({.stream_chunk_bytes = chunk})};
  Clock::time_point start = Clock::now();
  const closure::GGUFSourceClosureReader reader =
      closure::GGUFSourceClosureReader::open(archive, source, policy);
  const double open_seconds = seconds_since(start);

  start = Clock::now();
  reader.restore(root / "out" / "model.gguf");
  const double restore_seconds = seconds_since(start);
  const fs::path restored = root / "out" / "model.gguf";

  std::string largest;
  std::uint64_t largest_bytes = 0;
  for (const auto& [name, record] : reader.records()) {
    const std::uint64_t length = *record->find("length")->to_uint64();
    if (length > largest_bytes) {
      largest_bytes = length;
      largest = name;
    }
  }
  start = Clock::now();
  reader.restore_tensor(largest, root / "out" / "tensor.bin");
  const double tensor_seconds = seconds_since(start);

  drop_cache(restored);
  const double read_cold = plain_read(restored, false);
  const double read_warm = plain_read(restored, false);
  const double read_hashed = plain_read(restored, true);
  const double copied = synced_copy(restored, root / "out" / "copy.gguf");
  const double baseline = read_hashed;

  std::printf("%-34s %9s %8s\n", "step", "MB/s", "x read+sha");
  const auto row = [&](const char* name, double seconds, double bytes) {
    std::printf("%-34s %9.1f %8.2f\n", name, bytes / 1e6 / seconds, seconds / baseline);
  };
  row("plain read (cache dropped)", read_cold, static_cast<double>(target_bytes));
  row("plain read (cached)", read_warm, static_cast<double>(target_bytes));
  row("plain read + SHA-256", read_hashed, static_cast<double>(target_bytes));
  row("plain copy + fsync", copied, static_cast<double>(target_bytes));
  row("open (both inputs hashed)", open_seconds, static_cast<double>(target_bytes));
  row("full restore", restore_seconds, static_cast<double>(target_bytes));
  std::printf("%-34s %9.1f   (%s, %.1f MB)\n", "restore of the largest tensor",
              static_cast<double>(largest_bytes) / 1e6 / tensor_seconds, largest.c_str(),
              static_cast<double>(largest_bytes) / 1e6);
  std::printf("peak RSS %ld MiB; stream chunk %lld bytes\n",
              static_cast<long>(bench::peak_rss_mib()), static_cast<long long>(chunk));
  base::remove_tree(root);
  return 0;
}
