// What a common-compute runner needs to run: CPU threads and RAM, and for CUDA runners memory on
// one GPU. Read from the runner's description, or computed from an execution spec for result
// consumption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::common_compute_resources {

inline constexpr std::string_view RUNNER_RESOURCES_FORMAT =
    "vellox-common-compute-runner-resources";
inline constexpr std::string_view NO_PLAN_VARIANT =
    "data did not match any variant of untagged enum CommonComputeRunnerResourcePlan";

struct CommonComputeCpuResourcePlan {
  std::string format;
  std::uint64_t version = 0;
  std::string backend;
  std::uint32_t cpu_threads = 0;
  std::uint64_t runner_ram_bytes = 0;
};

struct LocalizeCudaResourceProfile {
  std::string format;
  std::uint64_t version = 0;
  std::string backend;
  std::uint32_t cpu_threads = 0;
  std::uint64_t runner_ram_bytes = 0;
  std::uint64_t runner_vram_bytes = 0;
};

struct CommonComputeRunnerResourcePlan {
  std::variant<CommonComputeCpuResourcePlan, LocalizeCudaResourceProfile> form;

  // The CPU form, then the CUDA form; none (with NO_PLAN_VARIANT as the reader's message) when
  // neither matches.
  static std::optional<CommonComputeRunnerResourcePlan> read(const base::Json& value);
  bool validate() const;
  const CommonComputeCpuResourcePlan* cpu() const {
    return std::get_if<CommonComputeCpuResourcePlan>(&form);
  }
  const LocalizeCudaResourceProfile* cuda() const {
    return std::get_if<LocalizeCudaResourceProfile>(&form);
  }
  std::uint32_t cpu_threads() const;
  std::uint64_t runner_ram_bytes() const;

  // The CPU plan of a result-consumption run over `input_bytes` of plaintext; Invalid when the
  // sizes overflow.
  static std::optional<CommonComputeRunnerResourcePlan> for_result_consumption(
      const common_compute_runtime::CommonComputeExecutionSpec& spec, std::uint64_t input_bytes,
      physical_resources::ResourceError& error);
};

struct CommonComputeAiConsumerParentMemory {
  std::string spec_sha256;
  std::uint64_t minimum_consumer_ram = 0;
  std::uint64_t parent_memory_bytes = 0;
  // The AI consumption's memory of a version-1 AI spec with 1 to 32 sound inputs of at most
  // 128 MiB in all; none otherwise.
  static std::optional<CommonComputeAiConsumerParentMemory> for_spec(
      const common_compute_runtime::CommonComputeExecutionSpec& spec);
  friend bool operator==(const CommonComputeAiConsumerParentMemory&,
                         const CommonComputeAiConsumerParentMemory&) = default;
};

}  // namespace vellox_razod_agent::common_compute_resources
