// The built-in catalogue of creative (image, video, voice, music and audio) generation models that
// the console compares for this machine, with each category's presentation settings. Constant
// program data: built once on first use, never changed, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vellox::console::creative_model_discovery {

inline constexpr std::int64_t GIB = 1073741824;

enum class Category { image, video, voice, music, audio };
enum class MetricKind { image_seconds, video_seconds, realtime, hardware_tier, duration };
enum class Access { public_, gated };
enum class RuntimeStatus { integrated, storage_integrated, external };

std::string_view category_id(Category category);           // "image", ...
std::string_view metric_kind_id(MetricKind kind);          // "image_seconds", ...
std::string_view access_id(Access access);                 // "public" or "gated"
std::string_view runtime_status_id(RuntimeStatus status);  // "storage_integrated", ...

struct Fact {
  std::string label;
  std::string value;
  std::string note;
  friend bool operator==(const Fact&, const Fact&) = default;
};

struct CreativeModel {
  std::string id;
  Category category = Category::image;
  std::string name;
  std::string repository;
  std::string summary;
  std::string license;
  Access access = Access::public_;
  double runtime_gib = 0;
  double package_gib = 0;
  std::string format;
  std::string variant_label;
  MetricKind metric_kind = MetricKind::duration;
  // (low, high) for the speed kinds only: seconds per 1024 x 1024 image, seconds per 5-second
  // clip, or multiple of realtime.
  std::optional<std::pair<double, double>> metric_range;
  std::string metric_value;
  std::string metric_note;
  std::vector<Fact> facts;
  std::vector<std::string> capabilities;
  std::vector<std::string> compatible_runtimes;
  RuntimeStatus runtime_status = RuntimeStatus::external;
  std::string runtime_label;
  std::string runtime_note;
  int quality = 0;
  int speed = 0;
  int range_score = 0;
  int control = 0;
  std::vector<int> profile_scores;  // four, in the category's profile order
  std::optional<std::string> warning = std::nullopt;
  friend bool operator==(const CreativeModel&, const CreativeModel&) = default;
};

// The five category lists, in their fixed order.
const std::vector<CreativeModel>& image_models();
const std::vector<CreativeModel>& video_models();
const std::vector<CreativeModel>& voice_models();
const std::vector<CreativeModel>& music_models();
const std::vector<CreativeModel>& audio_models();
const std::vector<CreativeModel>& models_of(Category category);

struct CategoryMeta {
  std::string label;
  std::string description;
  std::vector<std::pair<std::string, std::string>> profiles;  // four (id, label), in order
  std::vector<std::pair<std::string, std::string>> radar;     // five (axis id, label), in order
  std::string notice;
  std::optional<std::string> safety_notice;  // "voice" only
};

const CategoryMeta& category_meta(Category category);

// ---- Hardware fit ----------------------------------------------------------------------------

// The five category documents ("image", "video", "voice", "music", "audio") for a machine
// described by `hardware`: "inference_budget_bytes", "memory_bytes", "chip", "accelerator"
// ({"backend", optional "name"}) and, for a backend other than "Metal", "CUDA" and "ROCm",
// "logical_cores". Numbers are read as integers (fractions cut toward zero). A missing entry or
// a value that is no number throws (std::out_of_range, std::invalid_argument). Pure: new
// documents on every call.
base::JsonArray creative_categories(const base::Json& hardware);

// The parts it is built from.
std::string_view fit_level(std::int64_t runtime_bytes, const base::Json& hardware);
std::pair<double, double> speed_scale(const base::Json& hardware);
std::string hardware_tier_label(const base::Json& hardware);

}  // namespace vellox::console::creative_model_discovery
