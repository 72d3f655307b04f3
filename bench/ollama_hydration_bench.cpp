// Hydrates one member of a generic GGUF family archive (1 GiB by default) into a fake Ollama
// server on loopback that keeps its blobs on disk, as the hydration job does once the original
// tag is gone: the archive hashed for its identity, the member streamed out of the archive into
// the blob upload, the cache model created and read back. Beside it, in the same run, a plain
// copy of the same blob file (read, write, fsync). Reports MB/s of member bytes for both and the
// ratio. A benchmark only: nothing here is a test.
//   ollama_hydration_bench [--mib=N] [--dir=PATH] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "bench/smoke.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/testing/gguf_writer.hpp"
#include "vellox/library/ollama_hydration.hpp"
#include "vellox/tools/ollama_inventory.hpp"
#include "vellox/tools/ollama_repository.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"
#include "vellox/tools/testing/fake_ollama_server.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;

constexpr std::uint32_t GGML_Q8_0 = 8;
// A two-byte scale followed by 32 one-byte values.
constexpr std::uint64_t BLOCK_BYTES = 34;
// 524288 blocks of 34 bytes make each tensor exactly 17 MiB.
constexpr std::uint64_t TENSOR_BLOCKS = 1 << 19;

// Both settings are read when the stage is first built, so main must set them before any benchmark
// runs.
std::uint64_t g_mib = 1024;
fs::path g_dir = "/tmp";

void write_model(const fs::path& path, std::uint64_t mib) {
  // Rounds up to whole tensors: 1024 MiB needs 61 tensors of 17 MiB, so the default model holds
  // 1037 MiB of data, and a request for 1 MiB still gives 17.
  const std::uint64_t tensors =
      (mib * 1048576 + TENSOR_BLOCKS * BLOCK_BYTES - 1) / (TENSOR_BLOCKS * BLOCK_BYTES);
  std::vector<vellox::testing::GgufWriterTensor> layout_tensors;
  for (std::uint64_t i = 0; i < tensors; ++i) {
    // The shape must agree with the byte count: 32768 by 512 elements is 16777216, which is 524288
    // blocks of 32.
    layout_tensors.push_back({"blk." + std::to_string(i) + ".weight",
                              GGML_Q8_0,
                              {32 * 1024, TENSOR_BLOCKS / 1024},
                              TENSOR_BLOCKS * BLOCK_BYTES});
  }
  // The layout fixes the header and all offsets before any data exists, so the tensors can be
  // written one at a time from a single 17 MiB buffer.
  const vellox::testing::GgufWriterLayout layout = vellox::testing::gguf_layout({}, layout_tensors);
  base::UniqueFd fd = base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  base::write_all_at(fd.get(), layout.header, 0);
  // The fixed seed gives the same file on every run. The buffer is refilled for each tensor, so
  // the tensors differ from one another.
  std::mt19937_64 random(7);
  base::Bytes data(TENSOR_BLOCKS * BLOCK_BYTES);
  for (std::uint64_t i = 0; i < tensors; ++i) {
    for (std::uint64_t b = 0; b < data.size(); b += 8) {
      // One 64-bit draw fills eight bytes, lowest byte first.
      const std::uint64_t bits = random();
      for (std::uint64_t k = 0; k < 8 && b + k < data.size(); ++k) {
        data[b + k] = static_cast<std::uint8_t>(bits >> (8 * k));
      }
    }
    // Overwrites the random scale of each block, which could otherwise be infinite or not a
    // number. The bytes 00 20 read as 0x2000, exponent 8 with no fraction, so 2^(8-15) =
    // 0.0078125. Block 1 has its scale at bytes 34 and 35.
    for (std::uint64_t b = 0; b < TENSOR_BLOCKS; ++b) {
      data[b * BLOCK_BYTES] = 0x00;
      data[b * BLOCK_BYTES + 1] = 0x20;  // a small binary16 scale
    }
    base::write_all_at(fd.get(), data, layout.offsets[i]);
  }
  // Sets the exact length the layout promises, including any padding after the last tensor that no
  // write reached.
  base::truncate_fd(fd.get(), layout.file_size);
  base::sync_fd(fd.get());
}

// One Ollama store with the model pulled, its family archive and its registration.
struct Stage {
  fs::path work;
  fs::path store;
  fs::path archive;
  std::string registration_id;
  std::string blob;
  std::uint64_t bytes = 0;
  std::unique_ptr<vellox::testing::FakeOllamaServer> server;
  std::unique_ptr<vellox::ollama_runtime_database::OllamaRuntimeDatabase> database;

  // The order matters: the model must be in the store before the inventory can describe it, packed
  // and registered while it is still there, and deleted last.
  Stage() {
    // The process id keeps two runs in the same folder apart.
    work = g_dir / ("ollama-hydration-bench-" + std::to_string(::getpid()));
    store = work / "ollama-models";
    fs::create_directories(work / "families");
    ::setenv("VELLOX_OLLAMA_SOURCE_ROOTS", store.c_str(), 1);
    server = std::make_unique<vellox::testing::FakeOllamaServer>();
    server->set_store_root(store);
    write_model(work / "model.gguf", g_mib);
    bytes = fs::file_size(work / "model.gguf");
    {
      // Holds the whole model in memory, more than 1 GiB by default; the enclosing block frees it
      // before packing starts.
      std::string weights(bytes, '\0');
      base::UniqueFd fd = base::open_file(work / "model.gguf", O_RDONLY);
      base::read_at(fd.get(),
                    std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(weights.data()), bytes),
                    0);
      blob = server->add_disk_model("big:q8", weights, JsonObject{{"template", "{{ .Prompt }}"}});
    }
    // The server has its own blob by now, so the source file would only take up disk space.
    fs::remove(work / "model.gguf");
    const vellox::ollama_client::OllamaClient client(server->url());
    // Label, path, hash, recipe and digest below all come from this one entry, so the archive and
    // the registration describe the same member.
    const JsonObject model =
        vellox::ollama_inventory::selected_ollama_models(client, {"big:q8"})[0];
    archive = work / "families" / "big.gguffamily.vellox";
    vellox::gguf_family::pack_gguf_family(
        {{model.find("label")->as_string(), model.find("path")->as_string()}}, archive,
        model.find("label")->as_string());
    database = std::make_unique<vellox::ollama_runtime_database::OllamaRuntimeDatabase>(
        work / "ollama" / "runtime.db");
    const vellox::ollama_repository::OllamaRepository repository(*database, true);
    // The endpoint comes first because the member's registration refers to its id.
    const JsonObject endpoint = repository.observe_endpoint(client.base_url(), client.version(),
                                                            JsonObject{{"inventory", true}});
    registration_id =
        repository
            .register_member({.endpoint_id = endpoint.find("id")->as_string(),
                              .archive_path = archive.string(),
                              .archive_sha256 = base::sha256_file_hex(archive),
                              .family_name = "big",
                              .member_label = model.find("label")->as_string(),
                              .member_sha256 = model.find("sha256")->as_string(),
                              .recipe = model.find("recipe")->as_object(),
                              .public_name = "big:q8",
                              .original_tag_digest = model.find("digest")->as_string()})
            .find("id")
            ->as_string();
    client.delete_model("big:q8");  // compacted: only the archive holds the member now
  }
  // The server stops before its store is deleted. The error code overload keeps a failed removal
  // from throwing out of a destructor.
  ~Stage() {
    server.reset();
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
};

// Built on the first call and shared by both benchmarks, so the costly setup happens once and
// outside the timed loops.
Stage& stage() {
  static Stage instance;
  return instance;
}

// Mean seconds per iteration, left at zero when a filter excludes the benchmark; main then prints
// no ratio.
double g_hydrate_seconds = 0;
double g_copy_seconds = 0;

void BM_HydrateMemberFromArchive(benchmark::State& state) {
  Stage& s = stage();
  vellox::ollama_hydration::OllamaHydrationManager manager(
      vellox::ollama_repository::OllamaRepository(*s.database));
  double total = 0;
  for (auto _ : state) {
    // Timed by hand as well, because main needs the mean after the library has finished.
    const auto start = std::chrono::steady_clock::now();
    const JsonObject result = manager.hydrate(s.registration_id);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    // Without the release the next iteration would find the member already hydrated instead of
    // streaming it again.
    manager.release(s.registration_id, true);  // the blob goes with the cache model
    state.ResumeTiming();
  }
  g_hydrate_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}

void BM_PlainCopyOfTheBlob(benchmark::State& state) {
  Stage& s = stage();
  vellox::ollama_hydration::OllamaHydrationManager manager(
      vellox::ollama_repository::OllamaRepository(*s.database));
  // The setup and each release leave the store without the blob, so it has to be hydrated once,
  // untimed, before there is anything to copy.
  manager.hydrate(s.registration_id);  // the blob on disk to copy
  const fs::path source = s.server->blob_path(s.blob);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    base::copy_file(source, s.work / "copy");
    // Syncing through a second, read-only descriptor still flushes the data the copy wrote, since
    // fsync acts on the file and not on one descriptor's writes.
    base::UniqueFd fd = base::open_file(s.work / "copy", O_RDONLY);
    base::sync_fd(fd.get());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    fs::remove(s.work / "copy");
    state.ResumeTiming();
  }
  // Leaves the store as it was found, so either benchmark can run again.
  manager.release(s.registration_id, true);
  g_copy_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}

BENCHMARK(BM_HydrateMemberFromArchive)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::sized(3, 1));
BENCHMARK(BM_PlainCopyOfTheBlob)->Unit(benchmark::kMillisecond)->Iterations(bench::sized(3, 1));

}  // namespace

int main(int argc, char** argv) {
  // Collects the program name and every flag not handled here, for the benchmark library to parse.
  // The pointers still belong to argv.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mib=", 0) == 0) {
      // The prefix is six characters long, so "--mib=256" leaves "256". Text that is not a number
      // makes stoull throw and ends the program.
      g_mib = std::stoull(arg.substr(6));
    } else if (arg.rfind("--dir=", 0) == 0) {
      g_dir = arg.substr(6);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_hydrate_seconds > 0 && g_copy_seconds > 0) {
    // Both move the same bytes, so the speed ratio is the inverse of the time ratio: a 2 s copy
    // against a 4 s hydration prints 0.50, half the speed.
    std::printf("ratio hydration / plain copy (speed): %.2f\n", g_copy_seconds / g_hydrate_seconds);
  }
  return 0;
}
