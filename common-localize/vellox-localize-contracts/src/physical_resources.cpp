/*
 * Reads, writes and checks the CUDA resource profile. Reading settles only the shape and the
 * integer types; the permitted values are tested by valid(), which a caller must run separately on
 * the result.
 */
#include "common-localize/vellox-localize-contracts/src/physical_resources.hpp"

#include "common-localize/vellox-localize-contracts/src/documents.hpp"

namespace vellox_localize_contracts::physical_resources {

using namespace detail;

LocalizeCudaResourceProfile LocalizeCudaResourceProfile::from_json(const base::Json& value) {
  // Positional reading is off, so an array is refused, and all six keys are required.
  const Fields f(
      value,
      {"format", "version", "backend", "cpu_threads", "runner_ram_bytes", "runner_vram_bytes"},
      false);
  LocalizeCudaResourceProfile p;
  p.format = read_text(f.need("format"));
  p.version = read_u64(f.need("version"));
  p.backend = read_text(f.need("backend"));
  // The bound comes before the narrowing cast, which would otherwise turn 4,294,967,297 into 1, a
  // thread count that valid() accepts.
  p.cpu_threads = static_cast<std::uint32_t>(read_bounded(f.need("cpu_threads"), UINT32_MAX));
  p.runner_ram_bytes = read_u64(f.need("runner_ram_bytes"));
  p.runner_vram_bytes = read_u64(f.need("runner_vram_bytes"));
  return p;
}

base::Json LocalizeCudaResourceProfile::to_json() const {
  return base::JsonObject{{"format", format},
                          {"version", version},
                          {"backend", backend},
                          {"cpu_threads", cpu_threads},
                          {"runner_ram_bytes", runner_ram_bytes},
                          {"runner_vram_bytes", runner_vram_bytes}};
}

bool valid(const LocalizeCudaResourceProfile& p) noexcept {
  // 2^53 - 1, the top of the range in which a double holds every integer exactly.
  constexpr std::uint64_t MAX_SAFE = (std::uint64_t{1} << 53) - 1;
  return p.format == "vellox-common-compute-runner-resources" && p.version == 2 &&
         p.backend == "cuda" && p.cpu_threads >= 1 && p.cpu_threads <= 4096 &&
         p.runner_ram_bytes >= 1 && p.runner_ram_bytes <= MAX_SAFE && p.runner_vram_bytes >= 1 &&
         p.runner_vram_bytes <= MAX_SAFE;
}

}  // namespace vellox_localize_contracts::physical_resources
