// Restore speed of the native intramodel restore tool, run as its own process at 1, 4 and all
// workers, next to the service's in-process restore of the same payload file and a plain copy of
// the restored file, all measured in one run. Figures are ratios to the in-process restore.
//
// usage: intramodel_restore_bench [MODEL_FILE...]
//
// Without arguments it packs a synthetic GGUF file of float and Q8_0 weights; give it the files
// that bench/zediduradi_weights.py writes to measure real trained weights.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "bench/smoke.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

// Packs each model once, restores the archive in process, copies the restored file, then has a
// spawned tool restore the same archive at each worker count. The order inside measure matters:
// the in-process restore leaves the file that the plain copy reads, and its time is the numerator
// of each printed ratio, so a figure above 1.00x means faster than the service. Scratch files
// share one directory named after the process id, and reused names are removed before they are
// written again.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace zc = vellox::zediduradi_codec;
using base::Bytes;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Appends the low bytes of v, lowest first: put(out, 3, 4) adds 03 00 00 00. The count must not
// exceed 8, since a shift by 64 is undefined.
void put(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Rebiases the exponent from 127 to 15, hence 112, and cuts the mantissa to 10 bits without
// rounding: 1.0f has exponent 127, giving 15 and 0x3C00. Magnitudes below 2^-14 become signed
// zero; inputs must stay below 65536 or the exponent overflows its five bits.
std::uint16_t half_of(float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 112;
  if (exponent <= 0) return static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  return static_cast<std::uint16_t>(((bits >> 16) & 0x8000) | (exponent << 10) |
                                    ((bits >> 13) & 0x3FF));
}

// A GGUF file (no metadata) with one F16 and one Q8_0 tensor of normal weights.
void write_synthetic(const fs::path& path) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  // Both sizes are multiples of 32, so the Q8_0 blocks below cover exactly as many weights as the
  // F16 tensor holds.
  const std::uint64_t count = bench::sized<std::uint64_t>(24u << 20, 64u << 10);
  Bytes f16, q8;
  for (std::uint64_t i = 0; i < count; ++i) put(f16, half_of(normal(random)), 2);
  for (std::uint64_t b = 0; b < count / 32; ++b) {
    float values[32], top = 0;
    // The assignment inside abs stores each draw while the largest magnitude is tracked. With top
    // 0.0635 the block's scale is 0.0005, and a weight of -0.02 is stored as -40.
    for (float& v : values) top = std::max(top, std::abs(v = normal(random)));
    put(q8, half_of(top / 127), 2);
    for (const float v : values)
      q8.push_back(static_cast<std::uint8_t>(std::lround(v / top * 127)));
  }
  Bytes out = base::to_bytes("GGUF");
  // Version 3, then two tensors and zero metadata entries.
  put(out, 3, 4);
  put(out, 2, 8);
  put(out, 0, 8);
  const std::pair<std::string, std::uint32_t> tensors[] = {{"f16", 1}, {"q8", 8}};
  std::uint64_t offset = 0;
  for (const auto& [name, type] : tensors) {
    put(out, name.size(), 8);
    out.insert(out.end(), name.begin(), name.end());
    put(out, 1, 4);
    put(out, count, 8);
    put(out, type, 4);
    put(out, offset, 8);
    // Offsets count from the start of the data section, after the padding. The F16 data is a
    // multiple of 32 bytes long, so the second tensor is aligned without padding of its own.
    offset += type == 1 ? f16.size() : q8.size();
  }
  while (out.size() % 32) out.push_back(0);
  out.insert(out.end(), f16.begin(), f16.end());
  out.insert(out.end(), q8.begin(), q8.end());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

// Runs the tool as a child process and returns its wall time; exits on failure.
double run_tool(const fs::path& archive, const fs::path& destination, unsigned workers) {
  const std::string tool = VELLOX_INTRAMODEL_TOOL, a = archive.string(), d = destination.string(),
                    w = std::to_string(workers);
  // These pointers borrow from the strings above, which must outlive the spawn call.
  const char* argv[] = {tool.c_str(), "restore", a.c_str(), d.c_str(),
                        "--workers",  w.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Drops the tool's standard output so it cannot mix with the report; its standard error still
  // shows.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Started before the spawn, so process startup counts towards the tool's time.
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    std::fprintf(stderr, "cannot start %s\n", tool.c_str());
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  // A child killed by a signal has not exited normally, so it counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the tool failed on %s\n", a.c_str());
    std::exit(1);
  }
  return seconds;
}

void measure(const fs::path& model, const fs::path& dir) {
  const fs::path archive = dir / "model.vxi";
  fs::remove(archive);
  const auto packed = zc::pack_archive(model, archive, {.zstd_level = 3});
  std::uint64_t records = 0;
  for (const auto& [codec, count] : packed.codec_counts) records += count;
  const double mb = static_cast<double>(fs::file_size(model)) / 1e6;
  const auto fresh = [&](const std::string& name) {
    fs::remove(dir / name);
    return dir / name;
  };
  auto start = Clock::now();
  zc::restore_archive(archive, fresh("service"));
  const double service = seconds_since(start);
  start = Clock::now();
  fs::copy_file(dir / "service", fresh("copy"));
  const double copy = seconds_since(start);
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
  // worker. On a four-thread machine this equals 4, and that row is measured twice.
  const unsigned all = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  std::printf("%s: %.1f MB in %llu records\n", model.filename().c_str(), mb,
              static_cast<unsigned long long>(records));
  std::printf("  %-28s %8.1f MB/s  1.00x\n", "service in-process restore", mb / service);
  for (const unsigned workers : {1u, 4u, all}) {
    // The old output is deleted while the arguments are evaluated, before run_tool starts its
    // clock.
    const double t = run_tool(archive, fresh("tool"), workers);
    std::printf("  tool, %2u workers %11s %8.1f MB/s  %.2fx\n", workers, "", mb / t, service / t);
  }
  std::printf("  %-28s %8.1f MB/s  %.2fx\n", "plain copy of the file", mb / copy, service / copy);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      fs::temp_directory_path() / ("intramodel-restore-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<fs::path> models(argv + 1, argv + argc);
  if (models.empty()) {
    write_synthetic(dir / "synthetic.gguf");
    models.push_back(dir / "synthetic.gguf");
  }
  for (const auto& model : models) measure(model, dir);
  // Setting the variable to any value, even an empty one, keeps the scratch directory.
  if (!std::getenv("INTRAMODEL_BENCH_KEEP")) fs::remove_all(dir);
  return 0;
}
