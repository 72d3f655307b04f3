/*
 * Maps a workload to its product and runner id, decides which input and output roles a product may
 * carry, and reads, writes and bounds usage measurements. The role checks take a product, not a
 * workload, so a caller holding a workload derives the product first. A measurement is handled in
 * two steps: reading checks only its shape, and a separate check then judges its amounts.
 */
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_runtime {
namespace {

// Indexed by the numeric value of the workload, so the order here must follow the enumerators;
// value 0 gives the first entry.
constexpr std::string_view RUNNER_IDS[] = {"quarn.localization.v1", "inference.audio.v1",
                                           "inference.embedding.v1", "inference.text.v1"};
// The reader picks fields up by position in this list, so index 2 is output_units; moving a key
// here means changing the indexes there too.
constexpr std::string_view MEASUREMENT_KEYS[] = {"input_units", "media_duration_ms", "output_units",
                                                 "source_bytes"};

}  // namespace

CommonComputeProduct product_of(CommonComputeWorkload workload) noexcept {
  return workload == CommonComputeWorkload::QuarnLocalization ? CommonComputeProduct::Quarn
                                                              : CommonComputeProduct::Ai;
}

std::string_view runner_id(CommonComputeWorkload workload) noexcept {
  return RUNNER_IDS[static_cast<std::size_t>(workload)];
}

bool input_role_admitted(CommonComputeProduct product, CommonComputeInputRole role) noexcept {
  switch (role) {
    case CommonComputeInputRole::ContextMetadata:
      return true;
    case CommonComputeInputRole::InferenceInput:
      return product == CommonComputeProduct::Ai;
    case CommonComputeInputRole::SourceAudioSegment:
    case CommonComputeInputRole::SourceTextSegment:
      return product == CommonComputeProduct::Quarn;
  }
  // Reached only by a value that matches none of the cases, which is then refused.
  return false;
}

bool output_role_admitted(CommonComputeProduct product, CommonComputeOutputRole role) noexcept {
  switch (role) {
    case CommonComputeOutputRole::ResultMetadata:
      return true;
    case CommonComputeOutputRole::InferenceOutput:
      return product == CommonComputeProduct::Ai;
    case CommonComputeOutputRole::LocalizationAudioSegment:
    case CommonComputeOutputRole::LocalizationIndex:
    case CommonComputeOutputRole::LocalizationNaturalCustody:
    case CommonComputeOutputRole::LocalizationTextSegment:
      return product == CommonComputeProduct::Quarn;
  }
  return false;
}

// Keeps the order of the span and any duplicates in it; an empty span gives an empty array.
base::Json workloads_json(std::span<const CommonComputeWorkload> workloads) {
  base::JsonArray items;
  items.reserve(workloads.size());
  for (const CommonComputeWorkload workload : workloads) items.push_back(wire_json(workload));
  return base::Json(std::move(items));
}

std::optional<CommonComputeMeasurement> CommonComputeMeasurement::read(const base::Json& value) {
  const auto fields = detail::RecordFields::open(value, MEASUREMENT_KEYS);
  CommonComputeMeasurement m;
  if (!fields || !detail::read_u64((*fields)[0], m.input_units) ||
      !detail::read_u64((*fields)[1], m.media_duration_ms) ||
      !detail::read_u64((*fields)[2], m.output_units) ||
      !detail::read_u64((*fields)[3], m.source_bytes))
    return std::nullopt;
  return m;
}

base::Json CommonComputeMeasurement::to_json() const {
  return base::JsonObject{{"input_units", input_units},
                          {"media_duration_ms", media_duration_ms},
                          {"output_units", output_units},
                          {"source_bytes", source_bytes}};
}

bool CommonComputeMeasurement::admissible() const noexcept {
  constexpr std::uint64_t MAX_UNITS = 1000000000000;
  constexpr std::uint64_t MAX_MEDIA_MS = 2592000000;  // 30 days
  constexpr std::uint64_t MAX_SOURCE_BYTES = std::uint64_t{1} << 44;
  // The limits are inclusive: 2592000000 ms of media passes and 2592000001 fails.
  if (input_units > MAX_UNITS || media_duration_ms > MAX_MEDIA_MS || output_units > MAX_UNITS ||
      source_bytes > MAX_SOURCE_BYTES)
    return false;
  // One non-zero amount is enough; an all-zero measurement can be read but is refused here.
  return input_units != 0 || media_duration_ms != 0 || output_units != 0 || source_bytes != 0;
}

}  // namespace vellox_razod_agent::common_compute_runtime
