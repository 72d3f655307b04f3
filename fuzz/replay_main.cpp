// The entry point of a fuzz target in the test build, where libFuzzer is not linked: runs the
// target's LLVMFuzzerTestOneInput over a few fixed inputs and then over every file of the seed
// folders and files named on the command line, so that the tests keep every target compiling and
// its seeds passing. A target with a custom mutator also gets each seed's mutants, made with a
// fixed seed. A named folder without a single file fails: its seed maker wrote nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data,
                                                                     std::size_t size,
                                                                     std::size_t max_size,
                                                                     unsigned int seed);

// libFuzzer's own mutation, which custom mutators fall back on: here the input stays as it is.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t*, std::size_t size, std::size_t) {
  return size;
}

namespace {

constexpr std::size_t MUTANTS_PER_SEED = 4;
constexpr std::size_t MAX_MUTANT_BYTES = 1 << 20;

void run(const std::vector<std::uint8_t>& input) {
  // A copy of exactly the input's size, so that the sanitizers see any read past its end.
  std::vector<std::uint8_t> exact(input);
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void run_seed(const std::vector<std::uint8_t>& seed) {
  run(seed);
  if (LLVMFuzzerCustomMutator == nullptr) return;
  for (unsigned int i = 0; i < MUTANTS_PER_SEED; ++i) {
    std::vector<std::uint8_t> mutant(seed);
    mutant.resize(std::max(MAX_MUTANT_BYTES, seed.size()));
    const std::size_t size = LLVMFuzzerCustomMutator(mutant.data(), seed.size(), mutant.size(), i);
    mutant.resize(std::min(size, mutant.size()));
    run(mutant);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  const std::vector<std::vector<std::uint8_t>> fixed = {
      {},
      {0},
      std::vector<std::uint8_t>(64, 0xff),
      std::vector<std::uint8_t>(4096, 0),
      {'{', '}'},
      {'\r', '\n', '\r', '\n'},
  };
  for (const auto& input : fixed) run(input);
  std::size_t seeds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path named = argv[i];
    if (!std::filesystem::is_directory(named)) {
      run_seed(read_file(named));
      ++seeds;
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(named)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (files.empty()) {
      std::fprintf(stderr, "replay: no seed in %s\n", named.c_str());
      return 1;
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) run_seed(read_file(file));
    seeds += files.size();
  }
  std::printf("replayed %zu fixed inputs and %zu seeds\n", fixed.size(), seeds);
  return 0;
}
