#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/base_records.hpp"

#include <algorithm>
#include <utility>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/record_reading.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper {

std::string_view debug_name(KeeperError error) {
  switch (error) {
    case KeeperError::Invalid:
      return "Invalid";
    case KeeperError::Io:
      return "Io";
    case KeeperError::Custody:
      return "Custody";
    case KeeperError::Inconsistent:
      return "Inconsistent";
    case KeeperError::JournalFull:
      return "JournalFull";
    case KeeperError::OwnerChanged:
      return "OwnerChanged";
    case KeeperError::CapacityStale:
      return "CapacityStale";
    case KeeperError::CapacityUnavailable:
      return "CapacityUnavailable";
    case KeeperError::Conflict:
      return "Conflict";
    case KeeperError::NotFound:
      return "NotFound";
    case KeeperError::InvalidTransition:
      return "InvalidTransition";
    case KeeperError::RecoveryRequired:
      return "RecoveryRequired";
  }
  return "Invalid";
}

ResourceError resource_error(KeeperError error) {
  switch (error) {
    case KeeperError::Invalid:
      return ResourceError::Invalid;
    case KeeperError::Io:
    case KeeperError::Custody:
    case KeeperError::Inconsistent:
    case KeeperError::JournalFull:
      return ResourceError::Storage;
    case KeeperError::OwnerChanged:
      return ResourceError::OwnerChanged;
    case KeeperError::CapacityStale:
      return ResourceError::CapacityStale;
    case KeeperError::CapacityUnavailable:
      return ResourceError::CapacityUnavailable;
    case KeeperError::Conflict:
      return ResourceError::Conflict;
    case KeeperError::NotFound:
      return ResourceError::NotFound;
    case KeeperError::InvalidTransition:
      return ResourceError::InvalidTransition;
    case KeeperError::RecoveryRequired:
      return ResourceError::RecoveryRequired;
  }
  return ResourceError::Storage;
}

PhysicalResources CommonResourceLimits::apply(const PhysicalResources& capacity) const {
  PhysicalResources out = capacity;
  if (maximum_cpu_threads) out.cpu_threads = std::min(out.cpu_threads, *maximum_cpu_threads);
  if (maximum_ram_bytes) out.ram_bytes = std::min(out.ram_bytes, *maximum_ram_bytes);
  if (!gpu_enabled) out.gpu_memory_bytes.clear();
  return out;
}

base::Json CommonResourcePreferences::to_json() const {
  return base::JsonObject{
      {"format", PREFERENCES_FORMAT},
      {"generation", generation},
      {"limits",
       base::JsonObject{
           {"gpu_enabled", limits.gpu_enabled},
           {"maximum_cpu_threads", limits.maximum_cpu_threads
                                       ? base::Json(*limits.maximum_cpu_threads)
                                       : base::Json(nullptr)},
           {"maximum_ram_bytes", reading::optional_count_json(limits.maximum_ram_bytes)},
       }},
      {"version", 1},
  };
}

std::optional<CommonResourcePreferences> CommonResourcePreferences::from_json(
    const base::Json& value) {
  const base::Json* format = nullptr;
  const base::Json* generation = nullptr;
  const base::Json* limits = nullptr;
  const base::Json* version = nullptr;
  if (!reading::members_of(value, {"format", "generation", "limits", "version"},
                           {&format, &generation, &limits, &version}) ||
      !format || !format->is_string() || format->as_string_view() != PREFERENCES_FORMAT ||
      !version || version->to_uint64() != 1u || !limits) {
    return std::nullopt;
  }
  const base::Json* gpu = nullptr;
  const base::Json* threads = nullptr;
  const base::Json* ram = nullptr;
  if (!reading::members_of(*limits, {"gpu_enabled", "maximum_cpu_threads", "maximum_ram_bytes"},
                           {&gpu, &threads, &ram}) ||
      !gpu || !gpu->is_bool() || !threads || !ram) {
    return std::nullopt;
  }
  CommonResourcePreferences preferences;
  const std::optional<std::uint64_t> stored = reading::count_of(generation);
  if (!stored) return std::nullopt;
  preferences.generation = *stored;
  preferences.limits.gpu_enabled = gpu->as_bool();
  bool ok = true;
  const std::optional<std::uint64_t> thread_limit = reading::optional_count(threads, ok);
  preferences.limits.maximum_ram_bytes = reading::optional_count(ram, ok);
  if (!ok || (thread_limit && *thread_limit > MAX_CPU_THREADS)) return std::nullopt;
  if (thread_limit)
    preferences.limits.maximum_cpu_threads = static_cast<std::uint32_t>(*thread_limit);
  return preferences;
}

base::Json Tip::to_json() const {
  base::JsonArray digest;
  for (const std::uint8_t byte : sha256) digest.push_back(base::Json(static_cast<unsigned>(byte)));
  return base::JsonObject{
      {"sequence", sequence},
      {"length", length},
      {"sha256", std::move(digest)},
  };
}

std::optional<Tip> Tip::from_json(const base::Json& value) {
  const base::Json* sequence = nullptr;
  const base::Json* length = nullptr;
  const base::Json* digest = nullptr;
  if (!reading::members_of(value, {"sequence", "length", "sha256"},
                           {&sequence, &length, &digest}) ||
      !digest || !digest->is_array() || digest->as_array().size() != 32) {
    return std::nullopt;
  }
  Tip tip;
  const std::optional<std::uint64_t> number = reading::count_of(sequence);
  const std::optional<std::uint64_t> size = reading::count_of(length);
  if (!number || !size) return std::nullopt;
  tip.sequence = *number;
  tip.length = *size;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::optional<std::uint64_t> byte = digest->as_array()[i].to_uint64();
    if (!byte || *byte > 255) return std::nullopt;
    tip.sha256[i] = static_cast<std::uint8_t>(*byte);
  }
  return tip;
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper
