/*
 * Derives identifiers by hashing labelled text, reads the wall clock in seconds, and picks a GPU
 * with room for a requirement. Both identifier functions build their text and pass it to one
 * shared digest helper; one mixes in random bytes and the other is repeatable. The device choice
 * applies the GPU reserve to each candidate and reports no match as an empty result, without an
 * error code.
 */
#include "vellox-razod-agent/src/resources/common_compute_resources/resource_ids.hpp"

#include <chrono>
#include <exception>

#include "base/crypto.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_resources {
namespace {

constexpr std::uint64_t HALF_GIB = 536870912ULL;

std::string digest_of(std::string_view bytes) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

std::optional<std::string> reservation_id_for(std::string_view a, std::string_view b,
                                              ResourceError& error) {
  base::Bytes salt;
  try {
    salt = base::crypto::random_bytes(32);
  } catch (const std::exception&) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  std::string text = "common-compute-physical-reservation-v1\n";
  text.append(a).append("\n").append(b).append("\n");
  // The salt is appended by pointer and length because random bytes may include zeros, which would
  // end a C string early.
  text.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  return digest_of(text);
}

std::optional<std::string> cpu_codec_reservation_id(std::string_view context,
                                                    ResourceError& error) {
  if (!common_compute_runtime::is_digest_text(context)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  std::string text = "common-compute-cpu-codec-context-v1";
  // The zero byte is pushed separately, since building a string from a literal stops at its
  // terminator. It divides the label from the context.
  text.push_back('\0');
  text.append(context);
  return digest_of(text);
}

std::optional<std::uint64_t> now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The sign is tested before the cast to seconds, which truncates toward zero: half a second
  // before the epoch would otherwise become 0 and pass as valid.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t gpu_reserve(std::uint64_t total_bytes) {
  // The two rules meet at 4 GiB: an 8 GiB device keeps 1 GiB back, while a 2 GiB device keeps 512
  // MiB, not 256 MiB.
  const std::uint64_t eighth = total_bytes / 8;
  return eighth > HALF_GIB ? eighth : HALF_GIB;
}

std::optional<std::string> select_cuda_device(
    const native_gpu_inventory::NativeGpuInventory& inventory,
    const std::map<std::string, std::uint64_t>& available, std::uint64_t bytes,
    native_gpu_inventory::Clock::time_point now) {
  if (bytes == 0 || now < inventory.captured_at()) return std::nullopt;
  const auto* devices = inventory.devices(now);
  if (devices == nullptr) return std::nullopt;
  std::optional<std::string> chosen;
  std::uint64_t chosen_free = 0;
  for (const auto& [id, device] : *devices) {
    if (id.size() < CUDA_PREFIX.size() || !id.starts_with(CUDA_PREFIX)) continue;
    const auto room = available.find(id);
    // The caller's available map only filters; it plays no part in the ranking below.
    if (room == available.end() || room->second < bytes) continue;
    if (!inventory.can_load(id, bytes, now) || !device.dedicated_memory || device.excluded)
      continue;
    const std::uint64_t free = device.dedicated_memory->placeable;
    const std::uint64_t reserve = gpu_reserve(device.dedicated_memory->capacity);
    // The comparison guards the unsigned subtraction, which would wrap when less than the reserve
    // is free. With 8 GiB of capacity and 3 GiB placeable, the reserve is 1 GiB, so a request of 2
    // GiB fits and one byte more does not.
    if ((free > reserve ? free - reserve : 0) < bytes) continue;
    // Ascending ids: a later device with as much free memory wins the tie.
    if (!chosen || free >= chosen_free) {
      chosen = id;
      // Ranking uses placeable memory before the reserve is taken off.
      chosen_free = free;
    }
  }
  return chosen;
}

}  // namespace vellox_razod_agent::common_compute_resources
