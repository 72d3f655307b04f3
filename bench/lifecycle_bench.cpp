// The cost of one inventory page and of a presence probe of 1M digests, per catalog object, for
// catalogs of 10k and 100k objects measured in the same run. Every page reads the whole catalog
// afresh, so the per-object cost of a page should stay flat as the catalog grows; the probe's
// cost follows its request (1M digests, of which the catalog's own objects are present).
//
//   build/release/bench/lifecycle_bench [--dir=PATH] [--repeat=N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "bench/smoke.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using Clock = std::chrono::steady_clock;

// Writes a catalog to disk for each size, then times inventory pages and probes against it,
// keeping the fastest of several rounds. The digests returned while the objects are written become
// the present part of the probe request, which is padded with absent ones to a fixed length. Both
// sizes are measured before anything is printed, because the closing ratios divide the second
// result by the first.
const std::size_t PROBE_DIGESTS = bench::sized<std::size_t>(1000000, 100);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives a repeatable digest per number, so stored objects and absent ones are kept apart simply by
// using different number ranges.
std::string digest_of(std::uint64_t n) {
  const std::string text = "object-" + std::to_string(n);
  return vellox::format::sha256_bytes(text);
}

// Objects laid out as the catalog stores them, each a 16-byte raw payload with its metadata.
std::vector<std::string> make_catalog(const fs::path& root, std::uint64_t objects) {
  vellox::catalog::catalog_root(root, {.create = true});
  std::vector<std::string> digests;
  digests.reserve(objects);
  const std::string payload(16, 'p');
  const std::string metadata = vellox::format::canonical_json(
      JsonObject{{"codec", "raw"}, {"raw_size", 16}, {"stored_size", 16}});
  for (std::uint64_t i = 0; i < objects; ++i) {
    std::string digest = digest_of(i);
    // Objects are spread over subfolders by the first two characters of the digest, so one
    // starting with ab lands in objects/ab/. The digest hashes the object's number text, not its
    // payload, so this catalog suits listing and probing but not content checks.
    const fs::path folder = root / "objects" / digest.substr(0, 2) / digest;
    fs::create_directories(folder);
    std::ofstream(folder / "metadata.json", std::ios::binary) << metadata;
    std::ofstream(folder / "payload", std::ios::binary) << payload;
    digests.push_back(std::move(digest));
  }
  return digests;
}

struct Figures {
  double page_seconds = 0;
  double probe_seconds = 0;
};

// Expects repeat to be at least 1, otherwise the 1e30 starting values come back as results. The
// two minima are kept separately and may come from different rounds.
Figures measure(const fs::path& root, const std::vector<std::string>& digests, int repeat) {
  Figures best{1e30, 1e30};
  JsonArray requested;
  requested.reserve(PROBE_DIGESTS);
  for (const std::string& digest : digests) requested.emplace_back(digest);
  // Tops the request up to the fixed length: 10000 stored digests are followed by 990000 absent
  // ones. The catalog must not hold more objects than that length, or the count check on the
  // answer aborts.
  for (std::uint64_t n = digests.size(); requested.size() < PROBE_DIGESTS; ++n) {
    requested.emplace_back(digest_of(1000000000 + n));  // absent
  }
  const Json request = JsonObject{{"protocol", vellox::lifecycle::PROBE_PROTOCOL},
                                  {"artifacts", JsonArray{}},
                                  {"objects", std::move(requested)}};
  for (int i = 0; i < repeat; ++i) {
    auto start = Clock::now();
    const Json page = vellox::lifecycle::catalog_inventory_page(root);
    best.page_seconds = std::min(best.page_seconds, seconds_since(start));
    // Checked after the time is taken, so the comparison is not measured; a page that missed
    // objects ends the run.
    if (page.at("object_count").to_uint64() != digests.size()) std::abort();
    start = Clock::now();
    const Json answer = vellox::lifecycle::catalog_probe(root, request);
    best.probe_seconds = std::min(best.probe_seconds, seconds_since(start));
    // This count is compared with the number of digests requested, not with the number present.
    if (answer.at("object_count").to_uint64() != PROBE_DIGESTS) std::abort();
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = fs::temp_directory_path();
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) folder = argv[i] + 6;
    // atoi yields 0 for text that is not a number, which max raises to one round. Unknown
    // arguments are ignored.
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(1, std::atoi(argv[i] + 9));
  }
  const fs::path work = folder / ("lifecycle-bench-" + std::to_string(::getpid()));
  std::vector<std::pair<std::uint64_t, Figures>> results;
  // The smaller catalog must come first, since the ratios below rely on index 0 being small and
  // index 1 large.
  for (const std::uint64_t objects :
       {bench::sized<std::uint64_t>(10000, 20), bench::sized<std::uint64_t>(100000, 40)}) {
    const fs::path root = work / std::to_string(objects);
    const std::vector<std::string> digests = make_catalog(root, objects);
    results.emplace_back(objects, measure(root, digests, repeat));
  }

  std::printf("%-10s %14s %18s %14s %18s\n", "objects", "page (s)", "page / object", "probe (s)",
              "probe / digest");
  for (const auto& [objects, figures] : results) {
    std::printf("%-10llu %14.4f %15.2f us %14.4f %15.2f us\n",
                static_cast<unsigned long long>(objects), figures.page_seconds,
                figures.page_seconds / static_cast<double>(objects) * 1e6, figures.probe_seconds,
                figures.probe_seconds / static_cast<double>(PROBE_DIGESTS) * 1e6);
  }
  // Divides by the object count so the sizes compare fairly: 0.05 s over 10000 objects is 5
  // microseconds each.
  const auto page_per_object = [&](std::size_t i) {
    return results[i].second.page_seconds / static_cast<double>(results[i].first);
  };
  std::printf("page per-object cost, 100k / 10k: %.2f\n", page_per_object(1) / page_per_object(0));
  // Both probes ask for the same number of digests, so total times are compared directly.
  std::printf("probe of %zu digests, 100k / 10k catalog: %.2f\n", PROBE_DIGESTS,
              results[1].second.probe_seconds / results[0].second.probe_seconds);
  // Shows the figures before the slow removal of the many small object folders begins.
  std::fflush(stdout);
  fs::remove_all(work);
  return 0;
}
