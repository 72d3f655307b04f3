/*
 * Turns a JSON description into a CPU or CUDA plan, and computes memory needs from an execution
 * spec. Reading settles only the form and the field types; validate() then checks format, version,
 * backend and ranges, so a plan that was read still needs that call. The computed paths bound
 * their inputs before the arithmetic, and return nothing when a size is out of range.
 */
#include "vellox-razod-agent/src/resources/common_compute_resources/runner_plan.hpp"

#include <array>

#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_resources {
namespace {

namespace detail = common_compute_runtime::detail;
using physical_resources::ResourceError;
using physical_resources::SAFE_LIMIT;

constexpr std::uint64_t MIB = 1048576;

// Reads 64 bits first so that 4294967296 is refused instead of being cut down to 0. On failure out
// is left unchanged.
bool read_u32(const base::Json* value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!detail::read_u64(value, wide) || wide > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

// Looks only at the direct items or members of the value; a null nested deeper is not noticed, and
// a scalar passes.
bool no_nulls(const base::Json& value) {
  if (value.is_array()) {
    for (const base::Json& item : value.as_array()) {
      if (item.is_null()) return false;
    }
  } else if (value.is_object()) {
    for (const base::JsonMember& member : value.as_object().members()) {
      if (member.value.is_null()) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<CommonComputeRunnerResourcePlan> CommonComputeRunnerResourcePlan::read(
    const base::Json& value) {
  static constexpr std::array<std::string_view, 5> CPU_KEYS = {"format", "version", "backend",
                                                               "cpu_threads", "runner_ram_bytes"};
  static constexpr std::array<std::string_view, 6> CUDA_KEYS = {
      "format", "version", "backend", "cpu_threads", "runner_ram_bytes", "runner_vram_bytes"};
  if (!no_nulls(value)) return std::nullopt;
  // The indexes into f follow the order of the key array, so a change to CPU_KEYS or CUDA_KEYS
  // must be matched in the reads. A field of the wrong type does not end the read at once; the
  // CUDA form is still tried.
  if (const auto f = detail::RecordFields::open(value, CPU_KEYS)) {
    CommonComputeCpuResourcePlan plan;
    if (detail::read_text((*f)[0], plan.format) && detail::read_u64((*f)[1], plan.version) &&
        detail::read_text((*f)[2], plan.backend) && read_u32((*f)[3], plan.cpu_threads) &&
        detail::read_u64((*f)[4], plan.runner_ram_bytes)) {
      return CommonComputeRunnerResourcePlan{plan};
    }
  }
  if (const auto f = detail::RecordFields::open(value, CUDA_KEYS)) {
    LocalizeCudaResourceProfile plan;
    if (detail::read_text((*f)[0], plan.format) && detail::read_u64((*f)[1], plan.version) &&
        detail::read_text((*f)[2], plan.backend) && read_u32((*f)[3], plan.cpu_threads) &&
        detail::read_u64((*f)[4], plan.runner_ram_bytes) &&
        detail::read_u64((*f)[5], plan.runner_vram_bytes)) {
      return CommonComputeRunnerResourcePlan{plan};
    }
  }
  return std::nullopt;
}

bool CommonComputeRunnerResourcePlan::validate() const {
  const auto sound = [](std::uint64_t bytes) { return bytes >= 1 && bytes <= SAFE_LIMIT; };
  if (const auto* plan = cpu()) {
    // The version goes with the backend: 1 for cpu, 2 for cuda. A CPU-form record that names
    // another backend can be read but fails here.
    return plan->format == RUNNER_RESOURCES_FORMAT && plan->version == 1 &&
           plan->backend == "cpu" && plan->cpu_threads >= 1 &&
           plan->cpu_threads <= physical_resources::MAX_CPU_THREADS &&
           sound(plan->runner_ram_bytes);
  }
  // The variant has just two forms, so when cpu() is null the CUDA pointer is set.
  const LocalizeCudaResourceProfile& plan = *cuda();
  return plan.format == RUNNER_RESOURCES_FORMAT && plan.version == 2 && plan.backend == "cuda" &&
         plan.cpu_threads >= 1 && plan.cpu_threads <= physical_resources::MAX_CPU_THREADS &&
         sound(plan.runner_ram_bytes) && sound(plan.runner_vram_bytes);
}

std::uint32_t CommonComputeRunnerResourcePlan::cpu_threads() const {
  return cpu() ? cpu()->cpu_threads : cuda()->cpu_threads;
}

std::uint64_t CommonComputeRunnerResourcePlan::runner_ram_bytes() const {
  return cpu() ? cpu()->runner_ram_bytes : cuda()->runner_ram_bytes;
}

std::optional<CommonComputeRunnerResourcePlan>
CommonComputeRunnerResourcePlan::for_result_consumption(
    const common_compute_runtime::CommonComputeExecutionSpec& spec, std::uint64_t input_bytes,
    ResourceError& error) {
  // Without a batch or original compute binding the input counts three times. With one it counts
  // once per unit plus two, so five units give 7 copies and a single unit gives the usual 3.
  std::uint64_t copies = 3;
  if (spec.workload_binding) {
    if (const auto* batch = spec.workload_binding->batch()) {
      copies = batch->units.size() + 2;
    } else if (const auto* original = spec.workload_binding->original_compute()) {
      copies = original->units.size() + 2;
    }
  }
  // Set before the checks so that each failing return carries it. It is also left set on success,
  // so callers must judge by the returned optional.
  error = ResourceError::Invalid;
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(input_bytes, copies, &scaled)) return std::nullopt;
  const std::uint64_t output = spec.limits.maximum_output_bytes;
  // Below 2^62 the product 4 * output stays under 2^64, so the addition that follows is the only
  // step left that needs an overflow check.
  if (output >= (std::uint64_t{1} << 62)) return std::nullopt;
  std::uint64_t ram = 0;
  // The bound is 2^53 - 1 less 64 MiB, so adding the fixed 64 MiB at the end cannot pass 2^53 - 1.
  if (__builtin_add_overflow(scaled, 4 * output, &ram) || ram > 0x1ffffffbffffffULL) {
    return std::nullopt;
  }
  // For example, 10 MiB of input with three copies and a 1 MiB output limit needs 30 + 4 + 64 = 98
  // MiB.
  return CommonComputeRunnerResourcePlan{
      CommonComputeCpuResourcePlan{.format = std::string(RUNNER_RESOURCES_FORMAT),
                                   .version = 1,
                                   .backend = "cpu",
                                   .cpu_threads = 1,
                                   .runner_ram_bytes = ram + 64 * MIB}};
}

std::optional<CommonComputeAiConsumerParentMemory> CommonComputeAiConsumerParentMemory::for_spec(
    const common_compute_runtime::CommonComputeExecutionSpec& spec) {
  if (spec.product_namespace != common_compute_runtime::CommonComputeProduct::Ai ||
      spec.schema_version != 1 ||
      !common_compute_runtime::is_digest_text(spec.execution_spec_sha256) || spec.inputs.empty() ||
      spec.inputs.size() > 32) {
    return std::nullopt;
  }
  std::uint64_t total = 0;
  for (const auto& input : spec.inputs) {
    // The plaintext range is tested first, which keeps the + 16 from wrapping. Ciphertext must be
    // exactly 16 bytes longer, so it is at most 64 MiB.
    if (input.plaintext_bytes < 1 || input.plaintext_bytes > 64 * MIB - 16 ||
        input.ciphertext_bytes != input.plaintext_bytes + 16) {
      return std::nullopt;
    }
    // With at most 32 inputs below 64 MiB each, the sum stays under 2 GiB and cannot overflow
    // before the total is checked.
    total += input.plaintext_bytes;
  }
  if (total > 128 * MIB) return std::nullopt;
  // Both figures take three times the total plaintext plus a fixed part, and the parent's is 4 MiB
  // larger. A total of 1048576 bytes gives 19988480 for the consumer and 24182784 for the parent.
  return CommonComputeAiConsumerParentMemory{.spec_sha256 = spec.execution_spec_sha256,
                                             .minimum_consumer_ram = 3 * total + 16842752,
                                             .parent_memory_bytes = 3 * total + 21037056};
}

}  // namespace vellox_razod_agent::common_compute_resources
