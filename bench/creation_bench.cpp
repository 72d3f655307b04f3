// Packs generated models with an in-process planner that picks the smallest measured recipe and
// reports, per model, MB/s end to end beside `xz -6 -T8` of the same files run right after it (the
// baseline: its ratio to creation, both peak resident sizes, the load average before each pair),
// per phase (read and hash, encode per opcode, the re-read of a related chunk, the write of stored
// members) and the ceiling that measuring every offered recipe on MAX_RECIPE_WORKERS threads
// allows, with the archive's ratios. Optionally also `zstd -3 -T8` and `zstd -19 -T8`. The models:
// a SafeTensors folder of two BF16 checkpoints of one model (the second can be stored as
// differences) and a GGUF file of Q8_0 tensors.
//
//   build/bench/bench/creation_bench [--mib=N] [--gguf-mib=M] [--model=safetensors|gguf|both]
//                                    [--sample=K] [--runs=R] [--dir=PATH] [--zstd]
//
// N (default 512) is the size of each checkpoint in MiB, M (default 1024) the GGUF's; the phase
// figures run on one thread over K (default 8) spans of 4 MiB of each file; R (default 3) pairs of
// creation and xz run back to back. Creation's peak resident size is the process's so far: run one
// model at a time to read it per model.
#include <libdeflate.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "bench/machine_figures.hpp"
#include "bench/smoke.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/creation/testing/gguf_writer.hpp"

extern char** environ;

namespace {

using bench::load_average;
using bench::peak_rss_mib;

namespace fs = std::filesystem;
using base::Json;
using namespace vellox::planning;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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

// Q8_0 blocks (a half-float scale and 32 signed codes) of normal weights, as a converted model
// holds them, in tensors of 4096 x 4096.
void write_gguf(const fs::path& path, std::uint64_t mib) {
  const std::uint64_t ROWS = bench::sized<std::uint64_t>(4096, 256);
  const std::uint64_t COLS = bench::sized<std::uint64_t>(4096, 256);
  constexpr std::uint64_t BLOCK = 34;
  const std::uint64_t tensor_bytes = ROWS * COLS / 32 * BLOCK;
  const std::uint64_t count = std::max<std::uint64_t>(1, mib * 1048576 / tensor_bytes);
  std::vector<vellox::testing::GgufWriterTensor> tensors;
  for (std::uint64_t t = 0; t < count; ++t) {
    tensors.push_back({.name = "blk." + std::to_string(t) + ".ffn_up.weight",
                       .type = 8,
                       .shape = {COLS, ROWS},
                       .length = tensor_bytes});
  }
  const auto layout = vellox::testing::gguf_layout(
      {{"general.architecture", std::string("llama")}, {"general.name", std::string("bench")}},
      tensors);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(layout.header.data(), 1, layout.header.size(), file);
  std::mt19937 random(13);
  std::normal_distribution<float> code(0.0f, 40.0f);
  std::normal_distribution<float> scale(0.0008f, 0.0001f);
  std::vector<std::uint8_t> block(tensor_bytes);
  std::uint64_t written = layout.header.size();
  for (std::uint64_t t = 0; t < count; ++t) {
    while (written < layout.offsets[t]) {
      std::fputc(0, file);
      ++written;
    }
    for (std::uint64_t b = 0; b < tensor_bytes; b += BLOCK) {
      const float value = scale(random);
      std::uint32_t bits;
      std::memcpy(&bits, &value, 4);
      // A binary16 unit of the scale: normal magnitudes only, which is all a scale is.
      const std::uint16_t half = static_cast<std::uint16_t>(((bits >> 16) & 0x8000u) |
                                                            ((((bits >> 23) & 0xFF) - 112) << 10) |
                                                            ((bits >> 13) & 0x3FF));
      std::memcpy(&block[b], &half, 2);
      for (std::uint64_t i = 0; i < 32; ++i) {
        block[b + 2 + i] = static_cast<std::uint8_t>(
            static_cast<std::int8_t>(std::clamp(std::lround(code(random)), -127L, 127L)));
      }
    }
    std::fwrite(block.data(), 1, block.size(), file);
    written += block.size();
  }
  std::fclose(file);
}

struct Child {
  double seconds = 0;
  double peak_rss_mib = 0;
};

// Runs `command` through the shell; its own wall time and peak resident size.
Child run(const std::string& command) {
  const auto start = Clock::now();
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot run: %s\n", command.c_str());
    return {};
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Child child{.seconds = seconds_since(start),
              .peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
  }
  return child;
}

std::string quoted_paths(const std::vector<fs::path>& files) {
  std::string out;
  for (const fs::path& file : files) out += " '" + file.string() + "'";
  return out;
}

// Single-thread figures of what creation does to every span, on a sample of the model's spans:
// reading and hashing (the whole model), each recipe of the planner's challenge, the re-read of a
// related chunk, and the write of the stored members. Returns the seconds that measuring every
// offered recipe of every span takes on MAX_RECIPE_WORKERS threads, by the sample's cost per byte
// of each file: the ceiling of creation's speed.
double phase_figures(const std::vector<fs::path>& files, std::size_t sample, const fs::path& work) {
  constexpr std::uint64_t SPAN = vellox::local_executor::DEFAULT_CHUNK_SIZE;
  std::uint64_t total = 0;
  const auto hash_start = Clock::now();
  std::vector<vellox::local_executor::PendingTarget> targets;
  for (const fs::path& path : files) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    base::Sha256 whole;
    base::Bytes bytes(SPAN);
    std::uint64_t offset = 0;
    std::size_t sampled = 0;
    for (std::size_t n; (n = std::fread(bytes.data(), 1, SPAN, file)) > 0; offset += n) {
      const base::ByteView span(bytes.data(), n);
      whole.update(span);
      const std::string digest = vellox::format::sha256_bytes(span);
      total += n;
      // Spans from the middle of the file, where the tensors are.
      if (n == SPAN && sampled < sample && offset > 0) {
        ++sampled;
        targets.push_back({.identifier = "target_" + std::to_string(targets.size()),
                           .digest = digest,
                           .raw_size = n,
                           .raw = base::Bytes(span.begin(), span.end()),
                           .dtype_bucket = "float16",
                           .rank_bucket = "1",
                           .element_count_bucket = 1,
                           .bases = {},
                           .source = path,
                           .offset = offset});
      }
    }
    whole.finish_hex();
    std::fclose(file);
  }
  const double hash_seconds = seconds_since(hash_start);
  std::printf("  phase read+hash (1 thread)   %8.1f MB/s\n", total / 1e6 / hash_seconds);

  // With two files (the checkpoints), each sampled span of the second has the same span of the
  // first as its base.
  if (files.size() == 2) {
    const std::size_t half = targets.size() / 2;
    for (std::size_t i = 0; i < half && half + i < targets.size(); ++i) {
      const auto& base = targets[i];
      targets[half + i].bases.push_back({.source = base.source,
                                         .offset = base.offset,
                                         .length = base.raw_size,
                                         .digest = base.digest,
                                         .target_id = base.identifier,
                                         .depth = 0});
    }
  }
  std::vector<DiscoveryTarget> discovery;
  for (const auto& target : targets) {
    DiscoveryTarget entry;
    entry.target_id = target.identifier;
    for (const auto& base : target.bases) {
      entry.relations.push_back(
          {.relation_id = "relation", .base_target_id = base.target_id, .base_depth = base.depth});
    }
    discovery.push_back(std::move(entry));
  }
  const auto [document, challenge] = SmallestPlanner().discover(discovery, "max", "bench");
  struct Figure {
    double seconds = 0;
    std::uint64_t raw = 0;
    std::uint64_t encoded = 0;
  };
  std::vector<std::pair<std::string, Figure>> figures;
  std::vector<base::Bytes> payloads;
  std::vector<double> file_seconds(files.size());
  std::vector<std::uint64_t> file_raw(files.size());
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const std::size_t file_index = static_cast<std::size_t>(
        std::find(files.begin(), files.end(), targets[t].source) - files.begin());
    file_raw[file_index] += targets[t].raw_size;
    std::uint64_t smallest = UINT64_MAX;
    base::Bytes chosen;
    for (const ChallengeRecipe& recipe : challenge.targets[t].second) {
      const std::string name =
          recipe.opcode + (recipe.level ? " " + std::to_string(*recipe.level) : "");
      const auto start = Clock::now();
      auto candidate = vellox::local_executor::encode_recipe_candidate(targets[t], recipe);
      const double taken = seconds_since(start);
      file_seconds[file_index] += taken;
      auto found = std::find_if(figures.begin(), figures.end(),
                                [&](const auto& figure) { return figure.first == name; });
      if (found == figures.end()) found = figures.insert(figures.end(), {name, Figure{}});
      found->second.seconds += taken;
      found->second.raw += targets[t].raw_size;
      found->second.encoded += candidate.payload.size();
      if (candidate.payload.size() < smallest) {
        smallest = candidate.payload.size();
        chosen = std::move(candidate.payload);
      }
    }
    payloads.push_back(std::move(chosen));
  }
  for (const auto& [name, figure] : figures) {
    std::printf("  phase encode %-22s %8.1f MB/s  stored/raw %.4f\n", name.c_str(),
                figure.raw / 1e6 / figure.seconds,
                static_cast<double>(figure.encoded) / static_cast<double>(figure.raw));
  }
  // The same zlib streams from libdeflate, the faster encoder the build already links: what the
  // deflate recipes would cost with it.
  for (const int level : {1, 6}) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    base::Bytes out;
    std::uint64_t raw = 0;
    std::uint64_t encoded = 0;
    const auto start = Clock::now();
    for (const auto& target : targets) {
      out.resize(libdeflate_zlib_compress_bound(compressor, target.raw.size()));
      encoded += libdeflate_zlib_compress(compressor, target.raw.data(), target.raw.size(),
                                          out.data(), out.size());
      raw += target.raw.size();
    }
    const double taken = seconds_since(start);
    libdeflate_free_compressor(compressor);
    std::printf(
        "  phase encode %-22s %8.1f MB/s  stored/raw %.4f\n",
        ("libdeflate zlib " + std::to_string(level)).c_str(), raw / 1e6 / taken,
        static_cast<double>(encoded) / static_cast<double>(std::max<std::uint64_t>(raw, 1)));
  }

  const auto reread_start = Clock::now();
  std::uint64_t reread = 0;
  for (const auto& target : targets) {
    reread += vellox::local_executor::read_local_base({.source = target.source,
                                                       .offset = target.offset,
                                                       .length = target.raw_size,
                                                       .digest = target.digest,
                                                       .target_id = target.identifier,
                                                       .depth = 0})
                  .size();
  }
  std::printf("  phase re-read (1 thread)     %8.1f MB/s\n",
              reread / 1e6 / seconds_since(reread_start));

  const auto write_start = Clock::now();
  std::uint64_t stored = 0;
  {
    base::ZipWriter zip(work / "phase.zip");
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      zip.add(vellox::format::zip_info("chunks/" + std::to_string(i)), payloads[i]);
      stored += payloads[i].size();
    }
    zip.finish();
  }
  std::printf("  phase write (stored members) %8.1f MB/s\n",
              stored / 1e6 / seconds_since(write_start));
  fs::remove(work / "phase.zip");

  double ceiling = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (file_raw[f] == 0) continue;
    ceiling += static_cast<double>(fs::file_size(files[f])) * file_seconds[f] /
               static_cast<double>(file_raw[f]);
  }
  return ceiling / static_cast<double>(vellox::local_executor::MAX_RECIPE_WORKERS);
}

void pack(const std::string& title, const std::vector<fs::path>& inputs,
          const std::vector<fs::path>& files, const fs::path& work, std::size_t sample,
          std::size_t runs, bool zstd) {
  std::uint64_t raw = 0;
  for (const fs::path& file : files) raw += fs::file_size(file);
  std::printf("%s: %.0f MiB\n", title.c_str(), raw / 1048576.0);
  const double ceiling_seconds = phase_figures(files, sample, work);
  const double ceiling = raw / 1e6 / ceiling_seconds;
  std::printf("  ceiling: every offered recipe on %zu workers %8.1f MB/s\n",
              vellox::local_executor::MAX_RECIPE_WORKERS, ceiling);
  const SmallestPlanner planner;
  const fs::path xz_out = work / "xz.out";
  for (std::size_t r = 1; r <= runs; ++r) {
    // The pair back to back, so that both see the same load from whatever else runs.
    std::printf("  run %zu  load average %s\n", r, load_average().c_str());
    const auto start = Clock::now();
    const Json summary = vellox::local_executor::create_local_archive(
        inputs, work / (title + ".vellox"), planner, {.profile = "max"});
    const double seconds = seconds_since(start);
    const double speed = raw / 1e6 / seconds;
    std::printf(
        "    create_local_archive         %8.1f MB/s  (%.1f s)  peak RSS %.0f MiB  "
        "%.2fx the ceiling\n",
        speed, seconds, peak_rss_mib(), speed / ceiling);
    std::printf("    compression_ratio %.4f  deduplication_ratio %.4f  delta chunks %lld\n",
                summary.at("compression_ratio").as_float(),
                summary.at("deduplication_ratio").as_float(),
                static_cast<long long>(*summary.at("delta_chunks").to_int64()));
    fs::remove(work / (title + ".vellox"));
    const Child xz = run("xz -6 -T8 -c" + quoted_paths(files) + " > '" + xz_out.string() + "'");
    const double xz_speed = raw / 1e6 / xz.seconds;
    std::printf(
        "    xz -6 -T8                    %8.1f MB/s  (%.1f s)  peak RSS %.0f MiB  ratio %.4f\n",
        xz_speed, xz.seconds, xz.peak_rss_mib,
        static_cast<double>(fs::file_size(xz_out)) / static_cast<double>(raw));
    std::printf("    creation / xz -6 -T8         %8.2fx   (load average after %s)\n",
                speed / xz_speed, load_average().c_str());
    fs::remove(xz_out);
    if (!zstd) continue;
    for (const char* level : {"-3", "-19"}) {
      const fs::path out = work / (std::string("zstd") + level);
      fs::create_directories(out);
      const Child child = run("zstd -q -T8 " + std::string(level) + quoted_paths(files) +
                              " --output-dir-flat '" + out.string() + "'");
      std::uint64_t stored = 0;
      for (const auto& item : fs::directory_iterator(out)) stored += fs::file_size(item.path());
      std::printf(
          "    zstd %-3s -T8                 %8.1f MB/s  (%.1f s)  peak RSS %.0f MiB  ratio %.4f  "
          "(creation at %.2fx its speed)\n",
          level, raw / 1e6 / child.seconds, child.seconds, child.peak_rss_mib,
          static_cast<double>(stored) / raw, speed / (raw / 1e6 / child.seconds));
      fs::remove_all(out);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  std::uint64_t mib = 512;
  std::uint64_t gguf_mib = 1024;
  std::string model = "both";
  std::size_t sample = 8;
  fs::path folder = fs::temp_directory_path();
  bool zstd = false;
  std::size_t runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--mib=")) mib = std::stoull(std::string(arg.substr(6)));
    if (arg.starts_with("--gguf-mib=")) gguf_mib = std::stoull(std::string(arg.substr(11)));
    if (arg.starts_with("--model=")) model = std::string(arg.substr(8));
    if (arg.starts_with("--sample=")) sample = std::stoull(std::string(arg.substr(9)));
    if (arg.starts_with("--dir=")) folder = std::string(arg.substr(6));
    if (arg.starts_with("--runs=")) runs = std::stoull(std::string(arg.substr(7)));
    if (arg == "--zstd") zstd = true;
    if (arg == "--no-zstd") zstd = false;
  }
  const fs::path work = folder / ("vellox-creation-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  if (model == "both" || model == "safetensors") {
    const fs::path checkpoints = work / "model";
    fs::create_directories(checkpoints);
    write_checkpoint(checkpoints / "base.safetensors", mib, false);
    write_checkpoint(checkpoints / "tuned.safetensors", mib, true);
    pack("safetensors-bf16", {checkpoints},
         {checkpoints / "base.safetensors", checkpoints / "tuned.safetensors"}, work, sample, runs,
         zstd);
    fs::remove_all(checkpoints);
  }
  if (model == "both" || model == "gguf") {
    const fs::path gguf = work / "model-q8_0.gguf";
    write_gguf(gguf, gguf_mib);
    pack("gguf-q8_0", {gguf}, {gguf}, work, sample, runs, zstd);
  }
  fs::remove_all(work);
  return 0;
}
