/*
 * Reads the record of an audio unit from JSON, writes it back, and holds it to its rules. The
 * steps are separate: from_json settles the shape alone, so a caller that will act on the unit
 * must also pass it to validate_audio_unit. That check covers the numbers, the digests and,
 * through portable_path, the path. portable_path goes over the text twice, first by code point for
 * malformed UTF-8 and barred characters, then by component for barred names.
 */
#include "common-localize/vellox-localize-contracts/src/audio_delivery.hpp"

#include <algorithm>
#include <array>

#include "common-localize/vellox-localize-contracts/src/documents.hpp"
#include "common-localize/vellox-localize-contracts/src/errors.hpp"

namespace vellox_localize_contracts::audio_delivery {

using base::Json;
using base::JsonObject;
using namespace detail;

// A new member has to be entered in the name list, in a read below and in to_json, or the record
// no longer survives a round trip.
LocalizeValidatedAudioUnit LocalizeValidatedAudioUnit::from_json(const Json& value) {
  const Fields f(
      value,
      {"format", "version", "adapter_kind", "input_carrier_sha256", "output_carrier_sha256",
       "exact_build_sha256", "placement_plan_sha256", "policy_sha256", "original_job_set_sha256",
       "original_cardinality", "original_ordinal", "segment_id", "source_audio_sha256",
       "output_binding_sha256", "audio_object_sha256", "audio_object_bytes", "audio_relative_path",
       "frames", "sample_rate"},
      false);
  LocalizeValidatedAudioUnit unit;
  unit.format = read_text(f.need("format"));
  unit.version = read_u64(f.need("version"));
  unit.adapter_kind = read_text(f.need("adapter_kind"));
  unit.input_carrier_sha256 = read_text(f.need("input_carrier_sha256"));
  unit.output_carrier_sha256 = read_text(f.need("output_carrier_sha256"));
  unit.exact_build_sha256 = read_text(f.need("exact_build_sha256"));
  unit.placement_plan_sha256 = read_text(f.need("placement_plan_sha256"));
  unit.policy_sha256 = read_text(f.need("policy_sha256"));
  unit.original_job_set_sha256 = read_text(f.need("original_job_set_sha256"));
  unit.original_cardinality = read_u64(f.need("original_cardinality"));
  unit.original_ordinal = read_u64(f.need("original_ordinal"));
  unit.segment_id = read_text(f.need("segment_id"));
  unit.source_audio_sha256 = read_text(f.need("source_audio_sha256"));
  unit.output_binding_sha256 = read_text(f.need("output_binding_sha256"));
  unit.audio_object_sha256 = read_text(f.need("audio_object_sha256"));
  unit.audio_object_bytes = read_u64(f.need("audio_object_bytes"));
  unit.audio_relative_path = read_text(f.need("audio_relative_path"));
  unit.frames = read_u64(f.need("frames"));
  unit.sample_rate = read_u64(f.need("sample_rate"));
  return unit;
}

Json LocalizeValidatedAudioUnit::to_json() const {
  return JsonObject{{"format", format},
                    {"version", version},
                    {"adapter_kind", adapter_kind},
                    {"input_carrier_sha256", input_carrier_sha256},
                    {"output_carrier_sha256", output_carrier_sha256},
                    {"exact_build_sha256", exact_build_sha256},
                    {"placement_plan_sha256", placement_plan_sha256},
                    {"policy_sha256", policy_sha256},
                    {"original_job_set_sha256", original_job_set_sha256},
                    {"original_cardinality", original_cardinality},
                    {"original_ordinal", original_ordinal},
                    {"segment_id", segment_id},
                    {"source_audio_sha256", source_audio_sha256},
                    {"output_binding_sha256", output_binding_sha256},
                    {"audio_object_sha256", audio_object_sha256},
                    {"audio_object_bytes", audio_object_bytes},
                    {"audio_relative_path", audio_relative_path},
                    {"frames", frames},
                    {"sample_rate", sample_rate}};
}

void validate_audio_unit(const LocalizeValidatedAudioUnit& unit) {
  const auto refuse = [] {
    throw pipeline::LocalizePipelineFailure(pipeline::LocalizePipelineError::InvalidBinding);
  };
  if (unit.format != AUDIO_UNIT_FORMAT || unit.version != 1 ||
      unit.adapter_kind != AUDIO_ADAPTER_KIND) {
    refuse();
  }
  // Ordinals count from zero: a set of 3 has 0, 1 and 2.
  if (unit.original_cardinality < 1 || unit.original_cardinality > 1024 ||
      unit.original_ordinal >= unit.original_cardinality) {
    refuse();
  }
  if (unit.sample_rate < 8000 || unit.sample_rate > 192000) refuse();
  if (unit.frames < 1) refuse();
  if (unit.audio_object_bytes < 44 || unit.audio_object_bytes > 67'108'848) refuse();
  // 2 x frames + 44 without overflow.
  if (unit.frames > (UINT64_MAX - 44) / 2 || 2 * unit.frames + 44 > unit.audio_object_bytes) {
    // 44 is the length of the plain WAV header and a mono 16-bit frame takes 2 bytes, so 1 frame
    // needs 46. The object may be longer than its frames need, but not shorter.
    refuse();
  }
  if (!portable_path(unit.audio_relative_path)) refuse();
  // The size must match the list: with a name removed and the 10 left standing, the last pointer
  // would be null and the loop would dereference it. segment_id is held to the digest form too.
  const std::array<const std::string*, 10> digests = {&unit.input_carrier_sha256,
                                                      &unit.output_carrier_sha256,
                                                      &unit.exact_build_sha256,
                                                      &unit.placement_plan_sha256,
                                                      &unit.policy_sha256,
                                                      &unit.original_job_set_sha256,
                                                      &unit.segment_id,
                                                      &unit.source_audio_sha256,
                                                      &unit.output_binding_sha256,
                                                      &unit.audio_object_sha256};
  for (const std::string* digest : digests) {
    if (!hex64(*digest)) refuse();
  }
}

namespace {

// The next code point of valid UTF-8 at `i`, or nullopt for a byte sequence that is not one.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  // `i` must be below the size of the text. It moves past the sequence on success and stays put on
  // failure.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  char32_t value = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xe0) == 0xc0) {
    length = 2;
    value = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    length = 3;
    value = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    length = 4;
    value = b0 & 0x07;
  } else {
    // A continuation byte (0x80 to 0xbf) cannot open a sequence and ends here, as do 0xf8 and
    // above.
    return std::nullopt;
  }
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    // The bytes 0xc3 0xa9 give 3 << 6 | 0x29 = 0xe9.
    value = (value << 6) | (b & 0x3f);
  }
  static constexpr char32_t MINIMUM[5] = {0, 0, 0x80, 0x800, 0x10000};
  // The minimum for the length refuses a value spelled in more bytes than it needs: 0xc0 0xaf
  // would give 0x2f, a slash that the later search for '/' bytes does not see.
  if (value < MINIMUM[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return std::nullopt;
  }
  i += length;
  return value;
}

// The name is judged up to its first dot and without regard to ASCII case, so "con.tar.gz" counts
// as CON. COM and LPT need one digit from 1 to 9: "COM0" and "com10" are not matched. Windows
// reserves these names.
bool device_name(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool portable_path(std::string_view path) noexcept {
  if (path.empty() || path.size() > 4096) return false;
  for (std::size_t i = 0; i < path.size();) {
    const std::optional<char32_t> c = next_code_point(path, i);
    if (!c) return false;
    if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) return false;
    // Windows bars these characters in file names; refusing ':' also rules out drive prefixes such
    // as "C:/". '/' is left out of the list because it parts the components.
    switch (*c) {
      case '"':
      case '*':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        return false;
      default:
        break;
    }
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty component comes from a leading, doubled or trailing slash ("/a", "a//b", "a/"), so
    // absolute paths fall here as well. The test must stay ahead of the back() calls, which need a
    // character.
    if (component.empty() || component == "." || component == "..") return false;
    // Windows drops a trailing space or dot from a name, so "a." and "a" would meet in one file.
    if (component.back() == ' ' || component.back() == '.') return false;
    if (device_name(component)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace vellox_localize_contracts::audio_delivery
