// Verification reads of the agent's staging store and model store against `sha256sum` of the same
// cached file, in the same run: a staged asset's check (size, SHA-256 in 1 MiB reads, status
// unchanged), a model file's check and a whole materialized model's verification, each beside
// `sha256sum` (one core) and base's own streaming digest of the file. They read sequentially, so
// each should run within 10% of the single-core figure. Options: --mib=N (default 1024), --dir=D.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = vellox_razod_agent::model_store;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of three runs, in MB/s.
template <typename F>
double rate(std::uint64_t bytes, F&& run) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    run();
    best = std::max(best, static_cast<double>(bytes) / 1e6 / seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  fs::path work =
      fs::temp_directory_path() / ("vellox-staging-bench-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--mib=")) mib = std::strtoull(arg.c_str() + 6, nullptr, 10);
    if (arg.starts_with("--dir=")) work = arg.substr(6);
  }
  base::make_directories(work);
  const std::uint64_t bytes = std::max<std::uint64_t>(mib, 1) << 20;

  // One model file of that size, staged for preparation and then materialized by hard link.
  const std::string content = ms::testing::pattern(bytes, 11);
  const ms::testing::CatalogModel model = ms::testing::catalog_model({{"model.bin", content}});
  const fs::path staged = work / "staged";
  ms::testing::DirectoryOriginFiles::write(staged, model);
  const fs::path file = staged / model.origin.files[0].artifact_id / "model.bin";
  const std::string sha256 = model.origin.files[0].sha256;
  base::make_directory(work / "models", 0700);
  const auto store = ms::ModelStore::open(work / "models");
  store
      ->prepare("0123456789abcdef0123456789abcdef", model.origin,
                ms::testing::DirectoryOriginFiles(staged), nullptr)
      ->commit();
  const fs::path published = store->model_directory(model.origin.origin_plan_id);
  const std::string manifest = ms::model_manifest(model.origin);
  base::sha256_file_hex(file);  // into the page cache

  const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
  const double baseline = rate(bytes, [&] {
    if (std::system(command.c_str()) != 0) std::abort();
  });
  const double in_process = rate(bytes, [&] { base::sha256_file_hex(file); });
  const double staging = rate(bytes, [&] {
    if (!vellox_razod_agent::staging::verified_file(file, bytes, sha256)) std::abort();
  });
  const double model_file = rate(bytes, [&] { ms::verify_regular_file(file, bytes, sha256); });
  const double whole_model =
      rate(bytes, [&] { ms::verify_materialized_model(published, manifest, model.origin); });

  std::printf("one cached file of %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("%-44s %9.1f MB/s\n", "sha256sum (one core, baseline)", baseline);
  const auto row = [&](const char* name, double value) {
    std::printf("%-44s %9.1f MB/s   %.2f x sha256sum\n", name, value, value / baseline);
  };
  row("base::sha256_file_hex", in_process);
  row("staging verified_file", staging);
  row("model store verify_regular_file", model_file);
  row("model store verify_materialized_model", whole_model);
  fs::remove_all(work);
  return 0;
}
