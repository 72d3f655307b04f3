/*
 * Converts the two prepared state-6 records, a header and a claim summary, between C++ values and
 * JSON. Reading runs in two stages: members_of splits the object into one pointer per member, then
 * each pointer goes through a typed reader, and a record is returned only when every reader
 * succeeded. A failure comes back as a plain nullopt that doesn't tell which member was at fault.
 * The limits text and the RAM amount travel as strings and are not parsed here.
 */
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/prepared_state6.hpp"

#include <utility>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/record_reading.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::prepared_state6 {

using reading::count_of;
using reading::members_of;
using reading::text_of;

base::Json Header::to_json() const {
  return base::JsonObject{
      {"epoch", epoch},
      {"boot_sha256", reading::optional_text_json(boot_sha256)},
      {"preferences", preferences.to_json()},
      {"raw_limits_json", raw_limits_json},
  };
}

std::optional<Header> Header::from_json(const base::Json& value) {
  const base::Json* epoch = nullptr;
  const base::Json* boot = nullptr;
  const base::Json* preferences = nullptr;
  const base::Json* raw = nullptr;
  // The preferences pointer is tested here because it is dereferenced below; text_of copes with a
  // null pointer itself by returning nullopt.
  if (!members_of(value, {"epoch", "boot_sha256", "preferences", "raw_limits_json"},
                  {&epoch, &boot, &preferences, &raw}) ||
      !preferences) {
    return std::nullopt;
  }
  bool ok = true;
  Header header;
  std::optional<std::string> epoch_text = text_of(epoch);
  std::optional<std::string> raw_text = text_of(raw);
  std::optional<CommonResourcePreferences> limits =
      CommonResourcePreferences::from_json(*preferences);
  header.boot_sha256 = reading::optional_text(boot, ok);
  // An empty boot_sha256 is a valid result, so a bad one shows up only in `ok`, while the other
  // three report failure through their own optionals.
  if (!ok || !epoch_text || !raw_text || !limits) return std::nullopt;
  header.epoch = std::move(*epoch_text);
  header.preferences = *limits;
  header.raw_limits_json = std::move(*raw_text);
  return header;
}

base::Json Complete::to_json() const {
  return base::JsonObject{
      {"source_fingerprint_sha256", source_fingerprint_sha256},
      {"total_claims", total_claims},
      {"released_claims", released_claims},
      {"held_claims", held_claims},
      {"held_cpu_threads", held_cpu_threads},
      {"held_ram_bytes", held_ram_bytes},
      {"held_gpu_slots", held_gpu_slots},
      {"preferences_generation", preferences_generation},
  };
}

std::optional<Complete> Complete::from_json(const base::Json& value) {
  const base::Json* fingerprint = nullptr;
  const base::Json* total = nullptr;
  const base::Json* released = nullptr;
  const base::Json* held = nullptr;
  const base::Json* threads = nullptr;
  const base::Json* ram = nullptr;
  const base::Json* gpus = nullptr;
  const base::Json* generation = nullptr;
  // Names and pointers pair up by position. Swapping two count names without their pointers would
  // still compile and would silently exchange the values.
  if (!members_of(
          value,
          {"source_fingerprint_sha256", "total_claims", "released_claims", "held_claims",
           "held_cpu_threads", "held_ram_bytes", "held_gpu_slots", "preferences_generation"},
          {&fingerprint, &total, &released, &held, &threads, &ram, &gpus, &generation})) {
    return std::nullopt;
  }
  std::optional<std::string> fingerprint_text = text_of(fingerprint);
  std::optional<std::string> ram_text = text_of(ram);
  // The order here fixes the indices used below: total is 0, released 1, held 2, threads 3, gpus 4
  // and generation 5. RAM is text and so has no slot, which is why held_gpu_slots takes index 4
  // although it follows held_ram_bytes in the record.
  const auto counts = {count_of(total),   count_of(released), count_of(held),
                       count_of(threads), count_of(gpus),     count_of(generation)};
  if (!fingerprint_text || !ram_text) return std::nullopt;
  for (const std::optional<std::uint64_t>& count : counts) {
    if (!count) return std::nullopt;
  }
  // Dereferencing the entries relies on the loop above having refused every empty one.
  const auto* at = counts.begin();
  return Complete{.source_fingerprint_sha256 = std::move(*fingerprint_text),
                  .total_claims = *at[0],
                  .released_claims = *at[1],
                  .held_claims = *at[2],
                  .held_cpu_threads = *at[3],
                  .held_ram_bytes = std::move(*ram_text),
                  .held_gpu_slots = *at[4],
                  .preferences_generation = *at[5]};
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::prepared_state6
