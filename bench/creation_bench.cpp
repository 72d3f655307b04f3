// Packs a generated SafeTensors model (BF16 weights, two checkpoints of one model so that the
// second can be stored as differences) with an in-process planner that picks the smallest
// measured recipe, and reports MB/s end to end, the archive's ratios and the peak resident size,
// next to `zstd -3 -T0` and `zstd -19 -T0` of the same files in the same run.
//
//   build/release/bench/creation_bench [--mib=N] [--dir=PATH] [--no-zstd]
//
// N (default 1024) is the size of each checkpoint in MiB.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace vellox::planning;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Offers store, deflate 1 and 6, xz 6, and xor and bit-plane differences against every base;
// commits the recipe of the fewest encoded bytes. No network: a stand-in for the real planner,
// whose own costs are two small requests per batch.
class SmallestPlanner final : public vellox::local_executor::ArchivePlanner {
 public:
  std::pair<Json, VerifiedChallenge> discover(const std::vector<DiscoveryTarget>& targets,
                                              std::string_view,
                                              const std::string& session_id) const override {
    VerifiedChallenge challenge;
    challenge.session_id = session_id;
    challenge.policy_version = "bench_policy_abcdefgh";
    for (const DiscoveryTarget& target : targets) {
      std::vector<ChallengeRecipe> recipes;
      const auto add = [&](std::string opcode, std::optional<std::int64_t> level,
                           std::optional<std::string> base, std::int64_t depth) {
        recipes.push_back(
            {.recipe_id = "r" + std::to_string(recipes.size()) + "_" + target.target_id,
             .opcode = std::move(opcode),
             .level = level,
             .word_bytes = std::nullopt,
             .base_target_id = std::move(base),
             .dependency_depth = depth});
      };
      add("store", std::nullopt, std::nullopt, 0);
      add("deflate", 1, std::nullopt, 0);
      add("deflate", 6, std::nullopt, 0);
      add("xz", 6, std::nullopt, 0);
      for (const DiscoveryRelation& relation : target.relations) {
        if (recipes.size() >= 7) break;
        add("xor-deflate", 6, relation.base_target_id, relation.base_depth + 1);
        if (recipes.size() < 8) {
          add("xor-bitplane-deflate", 6, relation.base_target_id, relation.base_depth + 1);
        }
      }
      challenge.targets.emplace_back(target.target_id, std::move(recipes));
    }
    return {Json::object(), challenge};
  }
  VerifiedCommit commit(const Json&, const VerifiedChallenge& challenge,
                        const std::vector<TargetMeasurement>& measurements) const override {
    VerifiedCommit commit;
    commit.session_id = challenge.session_id;
    commit.policy_version = challenge.policy_version;
    commit.transcript_sha256 = std::string(64, '0');
    commit.key_id = "bench";
    for (const TargetMeasurement& target : measurements) {
      const auto best =
          std::min_element(target.recipes.begin(), target.recipes.end(),
                           [](const RecipeMeasurement& a, const RecipeMeasurement& b) {
                             return a.encoded_bytes < b.encoded_bytes;
                           });
      commit.choices.emplace_back(target.target_id, best->recipe_id);
    }
    return commit;
  }
};

// BF16 weights of a normal distribution (sigma 0.02), as trained layers hold them; the second
// checkpoint moves a small share of them by one unit in the last place, as a fine-tuning step does.
void write_checkpoint(const fs::path& path, std::uint64_t mib, bool tuned) {
  const std::uint64_t tensors = std::max<std::uint64_t>(1, mib / 16);
  const std::uint64_t elements = mib * 1048576 / 2 / tensors;
  std::string header = "{";
  for (std::uint64_t t = 0; t < tensors; ++t) {
    if (t) header += ",";
    header += "\"layer." + std::to_string(1000 + t) + "\":{\"dtype\":\"BF16\",\"shape\":[" +
              std::to_string(elements) + "],\"data_offsets\":[" + std::to_string(t * elements * 2) +
              "," + std::to_string((t + 1) * elements * 2) + "]}";
  }
  header += "}";
  while (header.size() % 8 != 0) header += ' ';
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
  const std::uint64_t length = header.size();
  std::fwrite(&length, 8, 1, file);
  std::fwrite(header.data(), 1, header.size(), file);
  std::mt19937 random(7);
  std::mt19937 tuning(11);
  std::normal_distribution<float> weight(0.0f, 0.02f);
  std::vector<std::uint16_t> block(1 << 20);
  for (std::uint64_t done = 0; done < tensors * elements;) {
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), tensors * elements - done);
    for (std::uint64_t i = 0; i < n; ++i) {
      const float value = weight(random);
      std::uint32_t bits;
      std::memcpy(&bits, &value, 4);
      std::uint16_t half = static_cast<std::uint16_t>(bits >> 16);
      if (tuned && tuning() % 16 == 0) half ^= 1;
      block[i] = half;
    }
    std::fwrite(block.data(), 2, n, file);
    done += n;
  }
  std::fclose(file);
}

double run(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  fs::path folder = fs::temp_directory_path();
  bool zstd = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--mib=")) mib = std::stoull(std::string(arg.substr(6)));
    if (arg.starts_with("--dir=")) folder = std::string(arg.substr(6));
    if (arg == "--no-zstd") zstd = false;
  }
  const fs::path work = folder / ("vellox-creation-bench-" + std::to_string(::getpid()));
  const fs::path model = work / "model";
  fs::create_directories(model);
  write_checkpoint(model / "base.safetensors", mib, false);
  write_checkpoint(model / "tuned.safetensors", mib, true);
  const std::uint64_t raw = fs::file_size(model / "base.safetensors") * 2;

  const SmallestPlanner planner;
  const auto start = Clock::now();
  const Json summary = vellox::local_executor::create_local_archive(
      std::vector<fs::path>{model}, work / "model.vellox", planner, {.profile = "max"});
  const double seconds = seconds_since(start);
  std::printf("create_local_archive          %8.1f MB/s  (%.1f s)  peak RSS %.0f MiB\n",
              raw / 1e6 / seconds, seconds, peak_rss_mib());
  std::printf("  compression_ratio %.4f  deduplication_ratio %.4f  delta chunks %lld of %lld\n",
              summary.at("compression_ratio").as_float(),
              summary.at("deduplication_ratio").as_float(),
              static_cast<long long>(*summary.at("delta_chunks").to_int64()),
              static_cast<long long>(*summary.at("unique_raw_bytes").to_int64() / 4194304));
  if (zstd) {
    for (const char* level : {"-3", "-19"}) {
      const fs::path out = work / (std::string("zstd") + level);
      fs::create_directories(out);
      const double taken =
          run("zstd -q -T0 " + std::string(level) + " " + (model / "base.safetensors").string() +
              " " + (model / "tuned.safetensors").string() + " --output-dir-flat " + out.string());
      std::uint64_t stored = 0;
      for (const auto& item : fs::directory_iterator(out)) stored += fs::file_size(item.path());
      std::printf("zstd %-3s -T0                  %8.1f MB/s  (%.1f s)  ratio %.4f\n", level,
                  raw / 1e6 / taken, taken, static_cast<double>(stored) / raw);
    }
  }
  fs::remove_all(work);
  return 0;
}
