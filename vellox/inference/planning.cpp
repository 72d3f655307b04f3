/*
 * Decides how large a context and answer a text turn gets and whether it runs on the CPU, Metal or
 * CUDA. plan_text_turn drives the work: it estimates the prompt's tokens, limits the context by
 * the model's training and by system memory, then takes the largest output band that fits and asks
 * for a placement. An already approved plan is checked against the same limits instead. Probe data
 * arrives as loose JSON: unusable accelerator data leads to CPU placement, while unusable CPU
 * memory data stops planning with an AutoPlanningError.
 */
#include "vellox/inference/planning.hpp"

#include <algorithm>
#include <bit>
#include <set>
#include <vector>

namespace vellox::inference::planning {
namespace {

using base::Json;

// Keeps only the highest set bit: 3000 has a bit width of 12, giving 1 << 11 = 2048. Values below
// 1 give 0, which also keeps the shift count from going negative.
std::int64_t floor_power_of_two(std::int64_t value) {
  if (value < 1) return 0;
  return std::int64_t{1} << (std::bit_width(static_cast<std::uint64_t>(value)) - 1);
}

// Doubles from 512 until the value fits, so 513 gives 1024. The result stops at 8192 even for a
// larger value, so callers must compare the need with their limit first.
std::int64_t context_bucket(std::int64_t value) {
  std::int64_t bucket = MINIMUM_CONTEXT_TOKENS;
  while (bucket < value && bucket < MAXIMUM_CONTEXT_TOKENS) bucket *= 2;
  return bucket;
}

}  // namespace

std::optional<std::int64_t> bounded_memory(const Json* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  const std::optional<std::int64_t> number = value->to_int64();
  if (!number || *number <= 0) return std::nullopt;
  return number;
}

namespace {

// Both figures must be usable and free may not exceed total; otherwise the device counts as having
// no known memory.
std::optional<std::pair<std::int64_t, std::int64_t>> device_memory(const Json& device) {
  const std::optional<std::int64_t> free = bounded_memory(device.find("memory_free_bytes"));
  const std::optional<std::int64_t> total = bounded_memory(device.find("memory_total_bytes"));
  if (!free || !total || *free > *total) return std::nullopt;
  return std::pair{*free, *total};
}

bool device_class_is(const Json& device, std::initializer_list<std::string_view> classes) {
  const Json* kind = device.find("class");
  return kind && kind->is_string() &&
         std::find(classes.begin(), classes.end(), kind->as_string_view()) != classes.end();
}

std::int64_t model_bytes(const capsules::RegisteredTextCapsule& registration) {
  std::int64_t total = 0;
  for (const contracts::TextCapsuleFileV0& file : registration.capsule.files) total += file.bytes;
  return total;
}

std::string choose_placement(const capsules::RegisteredTextCapsule& registration, const Json& probe,
                             const std::optional<Json>& backend_classes,
                             std::int64_t context_tokens) {
  // CPU is the answer whenever the input is incomplete. One entry that is not a string discards
  // the whole class list, and accelerators are considered only if "cpu" is listed too.
  if (!backend_classes || !backend_classes->is_array()) return "cpu-v0";
  std::set<std::string> supported;
  for (const Json& entry : backend_classes->as_array()) {
    if (!entry.is_string()) return "cpu-v0";
    supported.insert(entry.as_string());
  }
  if (!supported.contains("cpu")) return "cpu-v0";
  const Json* devices = probe.find("devices");
  if (devices == nullptr || !devices->is_array()) return "cpu-v0";
  const std::int64_t model = model_bytes(registration);
  if (supported.contains("metal")) {
    // A 4 GiB model with 2048 context tokens needs 4 GiB + 768 MiB runtime + 1 GiB context + 2 GiB
    // reserve, so 7.75 GiB must be free.
    const std::int64_t required = model + std::max(METAL_RUNTIME_MEMORY_ALLOWANCE, model / 10) +
                                  context_tokens * CONTEXT_TOKEN_MEMORY_ALLOWANCE +
                                  MINIMUM_METAL_MEMORY_RESERVE;
    for (const Json& device : devices->as_array()) {
      if (!device.is_object() || !device_class_is(device, {"gpu", "integrated-gpu"})) continue;
      const auto memory = device_memory(device);
      if (memory && memory->first >= required) return "metal-full-v0";
    }
  }
  if (!supported.contains("cuda")) return "cpu-v0";
  for (const Json& device : devices->as_array()) {
    if (!device.is_object() || !device_class_is(device, {"gpu"})) continue;
    const auto memory = device_memory(device);
    if (!memory) continue;
    // The reserve grows with the card and the scratch space with the model. A 4 GiB model with
    // 2048 tokens on an 8 GiB card needs 4096 + 512 + 512 + 819 MiB, about 5.8 GiB free.
    const std::int64_t reserve = std::max(CUDA_MINIMUM_DEVICE_RESERVE, memory->second / 10);
    const std::int64_t scratch = std::max(CUDA_MINIMUM_SCRATCH_ALLOWANCE, model / 20);
    const std::int64_t context = context_tokens * CUDA_CONTEXT_TOKEN_MEMORY_ALLOWANCE;
    if (memory->first >= model + scratch + context + reserve) return "cuda-full-v0";
  }
  return "cpu-v0";
}

std::int64_t cpu_context_cap(const capsules::RegisteredTextCapsule& registration,
                             const Json& probe) {
  const auto memory = cpu_memory(probe);
  if (!memory) throw AutoPlanningError("insufficient_memory");
  const auto [free, total] = *memory;
  const std::int64_t model = model_bytes(registration);
  const std::int64_t resident = model + std::max(FIXED_RUNTIME_MEMORY_ALLOWANCE, model / 20);
  const std::int64_t reserve = std::max(MINIMUM_SYSTEM_MEMORY_RESERVE, total / 8);
  const std::int64_t usable = free - resident - reserve;
  // Usable memory may be negative here. Requiring 256 MiB, enough for 512 tokens, means the cap
  // returned is never below the minimum context.
  if (usable < MINIMUM_CONTEXT_TOKENS * CONTEXT_TOKEN_MEMORY_ALLOWANCE) {
    throw AutoPlanningError("insufficient_memory");
  }
  return std::min(floor_power_of_two(usable / CONTEXT_TOKEN_MEMORY_ALLOWANCE),
                  MAXIMUM_CONTEXT_TOKENS);
}

std::optional<std::int64_t> band_tokens(std::string_view band) {
  for (const auto& [name, tokens] : OUTPUT_RESERVE_BANDS) {
    if (name == band) return tokens;
  }
  return std::nullopt;
}

}  // namespace

Json AutoExecutionPlanV0::to_worker_dict() const {
  return Json(base::JsonObject{{"profile", Json(execution_plan_profile(output_tokens))},
                               {"context_tokens", Json(context_tokens)},
                               {"output_tokens", Json(output_tokens)},
                               {"output_reserve_band", Json(output_reserve_band)},
                               {"placement_profile", Json(placement_profile)}});
}

bool text_capacity_is_valid(const Json& context_tokens, const Json& output_tokens) {
  if (!context_tokens.is_integer() || !output_tokens.is_integer()) return false;
  const std::optional<std::int64_t> context = context_tokens.to_int64();
  const std::optional<std::int64_t> output = output_tokens.to_int64();
  if (!context || !output) return false;
  if (*context < MINIMUM_CONTEXT_TOKENS || *context > MAXIMUM_CONTEXT_TOKENS ||
      floor_power_of_two(*context) != *context) {
    return false;
  }
  bool is_band = false;
  for (const auto& [name, tokens] : OUTPUT_RESERVE_BANDS) is_band = is_band || tokens == *output;
  if (!is_band) return false;
  // The rolling output of 16384 exceeds the largest context, so it cannot be compared with it like
  // the other bands and needs a minimum context of 2048 instead.
  if (*output == ROLLING_OUTPUT_TOKENS) return *context >= 2048;
  return *output < *context;
}

std::string execution_plan_profile(std::int64_t output_tokens) {
  return output_tokens == ROLLING_OUTPUT_TOKENS ? "auto-text-rolling-v1" : "auto-text-v0";
}

std::int64_t estimate_prompt_tokens(std::string_view user_text) {
  if (user_text.empty() || user_text.find('\0') != std::string_view::npos) {
    throw AutoPlanningError("input_too_large");
  }
  // Counts one token per three bytes, rounded up, plus a fixed 96: a 10-byte text gives 4 + 96 =
  // 100. The size is in bytes, not characters.
  return (static_cast<std::int64_t>(user_text.size()) + 2) / 3 + 96;
}

bool text_profile_fits_prompt(std::string_view user_text, const Json& context_tokens,
                              const Json& output_tokens) {
  if (!text_capacity_is_valid(context_tokens, output_tokens)) return false;
  // The values can be dereferenced only because the capacity check above confirmed that both are
  // integers in range.
  const std::int64_t output = *output_tokens.to_int64();
  const std::int64_t reserve =
      output == ROLLING_OUTPUT_TOKENS ? ROLLING_CONTEXT_RESERVE : output + 32;
  return estimate_prompt_tokens(user_text) + reserve <= *context_tokens.to_int64();
}

std::pair<std::int64_t, std::int64_t> preferred_text_buckets(std::string_view user_text) {
  const std::int64_t estimated = estimate_prompt_tokens(user_text);
  // Tries the largest band first and ignores memory. For 300 bytes the estimate is 196; the
  // rolling band is too large, and 7168 needs 7396 tokens, giving a context of 8192. Beyond 24000
  // bytes not even the 64-token band fits.
  for (auto band = std::rbegin(OUTPUT_RESERVE_BANDS); band != std::rend(OUTPUT_RESERVE_BANDS);
       ++band) {
    const std::int64_t needed = estimated + band->second + 32;
    if (needed <= MAXIMUM_CONTEXT_TOKENS) return {context_bucket(needed), band->second};
  }
  throw AutoPlanningError("input_too_large");
}

std::optional<std::pair<std::int64_t, std::int64_t>> cpu_memory(const Json& probe) {
  const Json* devices = probe.find("devices");
  if (devices == nullptr || !devices->is_array()) return std::nullopt;
  // Identical readings collapse into one, so repeated CPU entries are harmless, but two different
  // readings leave no single answer and give nullopt.
  std::set<std::pair<std::int64_t, std::int64_t>> unique;
  for (const Json& device : devices->as_array()) {
    if (!device.is_object() || !device_class_is(device, {"cpu"})) continue;
    if (const auto memory = device_memory(device)) unique.insert(*memory);
  }
  if (unique.size() != 1) return std::nullopt;
  return *unique.begin();
}

AutoExecutionPlanV0 plan_text_turn(const capsules::RegisteredTextCapsule& registration,
                                   std::string_view user_text, const Json& probe,
                                   const std::optional<Json>& backend_classes,
                                   const std::optional<AutoExecutionPlanV0>& approved_plan) {
  registration.validate();
  const std::int64_t estimated = estimate_prompt_tokens(user_text);
  const std::int64_t trained_cap =
      std::min(floor_power_of_two(registration.capsule.training_context), MAXIMUM_CONTEXT_TOKENS);
  // System memory limits the context even when the turn later lands on an accelerator.
  const std::int64_t context_cap = std::min(trained_cap, cpu_context_cap(registration, probe));
  if (context_cap < MINIMUM_CONTEXT_TOKENS) throw AutoPlanningError("insufficient_memory");
  if (!approved_plan) {
    // With a cap of 4096 and an estimate of 196, the 4096 band needs 4324 and is skipped; the 2048
    // band needs 2276, so the plan is a 4096 context with 2048 output tokens.
    for (auto band = std::rbegin(OUTPUT_RESERVE_BANDS); band != std::rend(OUTPUT_RESERVE_BANDS);
         ++band) {
      const std::int64_t needed = estimated + band->second + 32;
      if (needed > context_cap) continue;
      const std::int64_t context = context_bucket(needed);
      if (context > context_cap) continue;
      return {context, band->second, std::string(band->first),
              choose_placement(registration, probe, backend_classes, context)};
    }
    throw AutoPlanningError("input_too_large");
  }
  const AutoExecutionPlanV0& plan = *approved_plan;
  const std::optional<std::int64_t> band = band_tokens(plan.output_reserve_band);
  // Tests the approved plan against itself before the machine or the text is considered. The band
  // must be known before it is dereferenced, so the order of these conditions matters.
  const bool sound =
      plan.context_tokens >= MINIMUM_CONTEXT_TOKENS &&
      plan.context_tokens <= MAXIMUM_CONTEXT_TOKENS &&
      floor_power_of_two(plan.context_tokens) == plan.context_tokens && band &&
      *band == plan.output_tokens &&
      text_capacity_is_valid(Json(plan.context_tokens), Json(plan.output_tokens)) &&
      (plan.placement_profile == "cuda-full-v0" || plan.placement_profile == "metal-full-v0" ||
       plan.placement_profile == "cpu-v0");
  if (!sound) throw AutoPlanningError("runtime_unavailable");
  if (plan.context_tokens > context_cap) throw AutoPlanningError("insufficient_memory");
  if (!text_profile_fits_prompt(user_text, Json(plan.context_tokens), Json(plan.output_tokens))) {
    throw AutoPlanningError("input_too_large");
  }
  std::string placement =
      choose_placement(registration, probe, backend_classes, plan.context_tokens);
  // An approved plan may move down to the CPU but never to another accelerator: if Metal was
  // approved and no longer fits, or CUDA fits where CPU was approved, the result is "cpu-v0".
  // Context and output stay as approved.
  if (placement != plan.placement_profile) placement = "cpu-v0";
  return {plan.context_tokens, plan.output_tokens, plan.output_reserve_band, placement};
}

}  // namespace vellox::inference::planning
