// Execution planning of local text turns: the context buckets, the output reserve bands, the
// prompt-fit judges, and the memory placement that picks context, band and CPU, Metal or CUDA
// placement from what the worker's probe reports. Pure computation.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "vellox/inference/capsules.hpp"

namespace vellox::inference::planning {

// Band name -> the output tokens reserved for the answer.
inline constexpr std::pair<std::string_view, std::int64_t> OUTPUT_RESERVE_BANDS[] = {
    {"instant-short-v0", 64},      {"interactive-medium-v0", 256}, {"deliberate-long-v0", 512},
    {"deep-reasoning-v0", 1024},   {"extended-text-2k-v1", 2048},  {"extended-text-4k-v1", 4096},
    {"extended-text-6k-v1", 6144}, {"extended-text-7k-v1", 7168},  {"rolling-text-16k-v1", 16384}};

inline constexpr std::int64_t MINIMUM_CONTEXT_TOKENS = 512;
inline constexpr std::int64_t MAXIMUM_CONTEXT_TOKENS = 8192;
inline constexpr std::int64_t ROLLING_OUTPUT_TOKENS = 16384;
inline constexpr std::int64_t ROLLING_CONTEXT_RESERVE = 256;
inline constexpr std::int64_t CONTEXT_TOKEN_MEMORY_ALLOWANCE = 524288;
inline constexpr std::int64_t CUDA_CONTEXT_TOKEN_MEMORY_ALLOWANCE = 262144;
inline constexpr std::int64_t FIXED_RUNTIME_MEMORY_ALLOWANCE = 536870912;
inline constexpr std::int64_t METAL_RUNTIME_MEMORY_ALLOWANCE = 805306368;
inline constexpr std::int64_t MINIMUM_SYSTEM_MEMORY_RESERVE = 1073741824;
inline constexpr std::int64_t MINIMUM_METAL_MEMORY_RESERVE = 2147483648;
inline constexpr std::int64_t CUDA_MINIMUM_DEVICE_RESERVE = 536870912;
inline constexpr std::int64_t CUDA_MINIMUM_SCRATCH_ALLOWANCE = 536870912;

// The plan cannot be made; `public_error()` is the code a job reports ("input_too_large",
// "insufficient_memory", "runtime_unavailable"). The message never names it.
class AutoPlanningError : public std::runtime_error {
 public:
  explicit AutoPlanningError(std::string public_error)
      : std::runtime_error("the private automatic inference plan is unavailable"),
        public_error_(std::move(public_error)) {}
  const std::string& public_error() const noexcept { return public_error_; }

 private:
  std::string public_error_;
};

struct AutoExecutionPlanV0 {
  std::int64_t context_tokens = 0;
  std::int64_t output_tokens = 0;
  std::string output_reserve_band;
  std::string placement_profile;

  // {"profile", "context_tokens", "output_tokens", "output_reserve_band", "placement_profile"}.
  base::Json to_worker_dict() const;
  friend bool operator==(const AutoExecutionPlanV0&, const AutoExecutionPlanV0&) = default;
};

bool text_capacity_is_valid(const base::Json& context_tokens, const base::Json& output_tokens);
std::string execution_plan_profile(std::int64_t output_tokens);
std::int64_t estimate_prompt_tokens(std::string_view user_text);
bool text_profile_fits_prompt(std::string_view user_text, const base::Json& context_tokens,
                              const base::Json& output_tokens);
std::pair<std::int64_t, std::int64_t> preferred_text_buckets(std::string_view user_text);

// A memory figure of a probe: an integer (never a boolean) from 1 to 2^63-1, or nullopt.
std::optional<std::int64_t> bounded_memory(const base::Json* value);
// The one system-memory reading of a probe as (free, total), or nullopt.
std::optional<std::pair<std::int64_t, std::int64_t>> cpu_memory(const base::Json& probe);

// Plans one turn from the registration, the text, the worker's probe and backend classes; an
// approved plan is checked instead of choosing one. AutoPlanningError when nothing fits.
AutoExecutionPlanV0 plan_text_turn(
    const capsules::RegisteredTextCapsule& registration, std::string_view user_text,
    const base::Json& probe, const std::optional<base::Json>& backend_classes = std::nullopt,
    const std::optional<AutoExecutionPlanV0>& approved_plan = std::nullopt);

}  // namespace vellox::inference::planning
