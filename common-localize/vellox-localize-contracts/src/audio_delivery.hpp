// The validated audio unit: one delivered piece of dubbed audio (a whole-file mono 16-bit PCM WAV
// object), where it goes, its size and geometry and the digests that tie it to the carrier
// exchange that made it; and the portable relative path rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vellox_localize_contracts::audio_delivery {

inline constexpr std::string_view AUDIO_UNIT_FORMAT = "vellox-localize-validated-audio-unit-v1";
inline constexpr std::string_view AUDIO_ADAPTER_KIND = "whole-file-mono-pcm16-wav-v1";

struct LocalizeValidatedAudioUnit {
  std::string format;
  std::uint64_t version = 0;
  std::string adapter_kind;
  std::string input_carrier_sha256;
  std::string output_carrier_sha256;
  std::string exact_build_sha256;
  std::string placement_plan_sha256;
  std::string policy_sha256;
  std::string original_job_set_sha256;
  std::uint64_t original_cardinality = 0;
  std::uint64_t original_ordinal = 0;
  std::string segment_id;
  std::string source_audio_sha256;
  std::string output_binding_sha256;
  std::string audio_object_sha256;
  std::uint64_t audio_object_bytes = 0;
  std::string audio_relative_path;
  std::uint64_t frames = 0;
  std::uint64_t sample_rate = 0;

  friend bool operator==(const LocalizeValidatedAudioUnit&,
                         const LocalizeValidatedAudioUnit&) = default;

  // The strict object reader (no rule of the record is applied); throws detail::RecordRefused.
  static LocalizeValidatedAudioUnit from_json(const base::Json& value);
  base::Json to_json() const;
};

// Throws pipeline::LocalizePipelineFailure (InvalidBinding) at the first rule broken.
void validate_audio_unit(const LocalizeValidatedAudioUnit& unit);

bool portable_path(std::string_view path) noexcept;

}  // namespace vellox_localize_contracts::audio_delivery
